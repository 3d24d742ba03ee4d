// Encrypted files of the Windows file-system agent (wofs_int.h): the engine's check at start,
// the raw export of a backup and the raw import of a restore connected to the object's buffers
// (the copy in wofsraw.h), and the encryption state a restore gives its target before any data.
#include <atomic>
#include <new>
#include <string>

#include "ods/classdrv.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/loader.h"
#include "wofs_int.h"
#include "wofsraw.h"

namespace {

using namespace wofs;

constexpr char kEngineLibrary[] = "advapi32.dll";
constexpr const char* kEngineCalls[] = {"EncryptFileW",          "DecryptFileW",
                                        "OpenEncryptedFileRawW", "ReadEncryptedFileRaw",
                                        "WriteEncryptedFileRaw", "CloseEncryptedFileRaw"};
constexpr uint32_t kWindows2000 = 0x500;
constexpr uint32_t kSupportsEncryption = 0x20000;
constexpr uint32_t kStatusOpenDefault = 17;
constexpr uint32_t kStatusEncryptDefault = 3038;
constexpr uint32_t kStatusNoFunction = 40;
constexpr uint32_t kRawImportFile = CREATE_FOR_IMPORT | OVERWRITE_HIDDEN;
constexpr uint32_t kRawImportDirectory = kRawImportFile | CREATE_FOR_DIR;
constexpr uint32_t kNotRestoredBits = 0x7;  // read-only, hidden, system

// Set at each start, read by every object after it.
std::atomic<bool> g_engine{false};

// The export's buffers: the object's free ones, filled and handed on in order.
class ObjectSink : public RawSink {
 public:
  explicit ObjectSink(_tagODSOBJECT* object) : object_(object) {}
  uint32_t Take(uint8_t** data, uint32_t* room) override {
    const uint32_t status = OdsClsReadGetBuffer(object_, &buffer_);
    if (status != SVC_OK) return Failed(status);
    SYSDATA header = PrvGetHeader(buffer_);
    *room = header.uncSize;
    header.logStrId = kStreamRaw;
    header.compType = 0;
    header.offset = 0;
    header.uncSize = 0;
    PrvSetHeader(buffer_, header);
    *data = PrvBufferData(buffer_);
    return SVC_OK;
  }
  uint32_t Hand(uint32_t length) override {
    SYSDATA header = PrvGetHeader(buffer_);
    header.uncSize = length;
    PrvSetHeader(buffer_, header);
    _tagSYSIO* filled = buffer_;
    buffer_ = nullptr;
    const uint32_t status = OdsClsReadPutBuffer(object_, filled);
    return status == SVC_OK ? status : Failed(status);
  }
  void Drop() override {
    if (buffer_ != nullptr) SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object_, buffer_));
    buffer_ = nullptr;
  }

 private:
  static uint32_t Failed(uint32_t status) {
    if (status == kRawEndOfStream || status == kRawEndOfObject) {
      Msg(kTraceCritical, "Efs: Encrypted read error (%ld)", static_cast<long>(status));
    }
    return status;
  }
  _tagODSOBJECT* object_;
  _tagSYSIO* buffer_ = nullptr;
};

// The import's buffers: the object's next ones, as the restore's data stream hands them.
class ObjectSource : public RawSource {
 public:
  explicit ObjectSource(_tagODSOBJECT* object) : object_(object) {}
  uint32_t Take(uint32_t* stream, const uint8_t** data, uint32_t* length) override {
    const uint32_t status = OdsClsWriteGetBuffer(object_, &buffer_);
    if (status != SVC_OK) {
      buffer_ = nullptr;
      return status;
    }
    const SYSDATA header = PrvGetHeader(buffer_);
    *stream = header.logStrId;
    *data = PrvBufferData(buffer_);
    *length = header.uncSize;
    return SVC_OK;
  }
  void GiveBack() override {
    if (buffer_ != nullptr) SUP_IGNORE_STATUS(OdsClsWritePutBuffer(object_, buffer_));
    buffer_ = nullptr;
  }

 private:
  _tagODSOBJECT* object_;
  _tagSYSIO* buffer_ = nullptr;
};

// Whether the volume of a native path can hold encrypted files; the volume calls take the path
// without its long-path prefix.
uint32_t VolumeEncrypts(const std::string& path) {
  const bool prefixed = path.rfind("\\\\?\\", 0) == 0;
  return UtlVolumeSupports((prefixed ? path.substr(4) : path).c_str(), kSupportsEncryption);
}

// Each call of the system's callbacks reaches the copy through this.
struct Callback {
  RawStream* raw;
  RawSink* sink;
  RawSource* source;
};

}  // namespace

namespace wofs {

// One object's stream 5, from its open to its close.
struct RawStream {
  void* system = nullptr;  // the system's raw context
  bool restore = false;
  RawExport exported;
  RawImport imported;
  std::string path;
};

}  // namespace wofs

namespace {

DWORD ExportCallback(BYTE* data, void* context, ULONG length) {
  auto* call = static_cast<Callback*>(context);
  return ExportChunk(&call->raw->exported, call->sink, data, length);
}

DWORD ImportCallback(BYTE* data, void* context, ULONG* length) {
  auto* call = static_cast<Callback*>(context);
  if (length == nullptr) return kRawBadArgument;
  uint32_t filled = 0;
  const uint32_t answer = ImportFill(&call->raw->imported, call->source, data, *length, &filled);
  if (answer != SVC_OK && answer != kRawBadArgument) {
    Msg(kTraceCritical, "Efs: Encrypted read error (%ld)", static_cast<long>(answer));
  }
  *length = filled;
  return answer;
}

uint32_t OpenRaw(const std::string& path, uint32_t flags, RawStream** out) {
  auto* raw = new (std::nothrow) RawStream;
  if (raw == nullptr) {
    Msg(kTraceCritical, "Efs: Unable to allocate memory for encrypted file buffer (%ld)",
        static_cast<long>(SVC_NO_MEMORY));
    return SVC_NO_MEMORY;
  }
  raw->restore = (flags & CREATE_FOR_IMPORT) != 0;
  raw->path = path;
  std::u16string wide;
  if (WideName(path, &wide) != SVC_OK) {
    delete raw;
    return kStatusBadRecord;
  }
  const DWORD error =
      OpenEncryptedFileRawW(reinterpret_cast<LPCWSTR>(wide.c_str()), flags, &raw->system);
  if (error != ERROR_SUCCESS) {
    delete raw;
    return UtlMapOsError(error, kStatusOpenDefault);
  }
  *out = raw;
  return SVC_OK;
}

}  // namespace

namespace wofs {

void CheckEncryptionEngine() {
  if (SvcGetOSVersion() < kWindows2000) {
    g_engine.store(false);
    return;
  }
  void* library = nullptr;
  uint32_t status = SvcExtLoadLibrary(kTraceOfs, kEngineLibrary, &library);
  bool usable = status == SVC_OK && library != nullptr;
  for (const char* call : kEngineCalls) {
    usable = usable && GetProcAddress(static_cast<HMODULE>(library), call) != nullptr;
  }
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
  if (!usable) {
    if (status == SVC_OK) status = kStatusNoFunction;
    Msg(kTraceOfs, "Efs: Unable to load advapi32.dll (%ld)", static_cast<long>(status));
    Msg(kTraceCritical, "Efs: Unable to properly setup the encryption engine");
    Msg(kTraceCritical, "Efs: Make sure that advapi32.dll is in your path.");
  }
  g_engine.store(usable);
}

bool EncryptionEngine() {
  return g_engine.load();
}

uint32_t OpenRawExport(const std::string& path, RawStream** raw) {
  return OpenRaw(path, 0, raw);
}

uint32_t ReadRawStream(RawStream* raw, _tagODSOBJECT* object) {
  if (raw == nullptr || raw->system == nullptr) return kStatusBadArgument;
  if (raw->exported.ran) return kRawEndOfStream;
  ObjectSink sink(object);
  Callback call{raw, &sink, nullptr};
  Msg(kTraceOfs, "Efs: Encrypted callback thread active");
  const DWORD error = ReadEncryptedFileRaw(ExportCallback, &call, raw->system);
  Msg(kTraceOfs, "Efs: Encrypted callback thread inactive");
  const uint32_t mapped = error == ERROR_SUCCESS ? uint32_t{SVC_OK} : UtlMapOsError(error, 0);
  return ExportEnd(&raw->exported, &sink, mapped);
}

uint32_t WriteRawStream(RawStream** stream, _tagODSOBJECT* object, const std::string& path,
                        uint32_t classId, uint32_t attributes, _tagSYSIO* buffer) {
  if (!EncryptionEngine()) return kStatusNoFunction;
  if (*stream == nullptr) {
    if (const uint32_t status = VolumeEncrypts(path)) {
      Msg(kTraceOfs, "Efs: Open encrypt, no volume support (%ld) %s", static_cast<long>(status),
          path.c_str());
      return status;
    }
    if (attributes != kUnknownAttributes) {
      SUP_IGNORE_STATUS(UtlSetFileAttributes(path.c_str(), attributes & ~kNotRestoredBits));
    }
    const uint32_t status =
        OpenRaw(path, classId == kClassFile ? kRawImportFile : kRawImportDirectory, stream);
    if (status != SVC_OK) return status;
  }
  RawStream* raw = *stream;
  // One import per object: it took every buffer of the object that came after its first.
  if (raw->imported.ran) return kRawBadStream;
  const SYSDATA header = PrvGetHeader(buffer);
  ImportBegin(&raw->imported, PrvBufferData(buffer), header.uncSize);
  ObjectSource source(object);
  Callback call{raw, nullptr, &source};
  Msg(kTraceOfs, "Efs: Encrypted callback thread active");
  const DWORD error = WriteEncryptedFileRaw(ImportCallback, &call, raw->system);
  Msg(kTraceOfs, "Efs: Encrypted callback thread inactive");
  // A status the callback gave the system comes back as the import's own.
  const uint32_t mapped = error == ERROR_SUCCESS || error == raw->imported.latched
                              ? uint32_t{SVC_OK}
                              : UtlMapOsError(error, 0);
  return ImportEnd(&raw->imported, &source, mapped);
}

void CloseRawStream(RawStream* raw) {
  if (raw == nullptr) return;
  if (raw->system != nullptr) CloseEncryptedFileRaw(raw->system);
  if (raw->restore) {
    Msg(kTraceOfs, "Efs: Wrote %ld for file %s", static_cast<long>(raw->imported.taken),
        raw->path.c_str());
  } else {
    Msg(kTraceOfs, "Efs: Read %ld for file %s", static_cast<long>(raw->exported.handed),
        raw->path.c_str());
  }
  delete raw;
}

uint32_t SetEncryptionState(const std::string& target, bool directory, bool plain,
                            uint32_t recorded, uint32_t* existing) {
  if (!EncryptionEngine()) return SVC_OK;
  const uint32_t wanted = plain || recorded == kUnknownAttributes ? 0 : recorded;
  const uint32_t was = *existing == kUnknownAttributes ? 0 : *existing;
  if (((wanted | was) & kAttributeEncrypted) == 0) return SVC_OK;
  const bool encrypt = (wanted & kAttributeEncrypted) != 0;
  uint32_t status = SVC_OK;
  std::u16string wide;
  if (encrypt) status = VolumeEncrypts(target);
  if (status != SVC_OK) {
    // The volume cannot hold what was recorded.
  } else if (directory) {
    if (WideName(target, &wide) != SVC_OK) return kStatusBadRecord;
    const auto* name = reinterpret_cast<LPCWSTR>(wide.c_str());
    if (!(encrypt ? EncryptFileW(name) : DecryptFileW(name, 0))) {
      status = UtlMapOsError(GetLastError(), kStatusEncryptDefault);
    }
  } else if (!encrypt && (was & kAttributeEncrypted) != 0) {
    // A file that is encrypted cannot take plain data in place: it goes first, and only its being
    // in use stops the restore.
    status = UtlDeleteFile(target.c_str(), 1);
    if (status == SVC_OK) *existing = kUnknownAttributes;
    if (status != kStatusInUse) status = SVC_OK;
  }
  if (directory || status == SVC_OK) return SVC_OK;
  Msg(kTraceOfs, "Ofs: Set encrypt attribute error, over:%ld attributes:%08X (%ld) %s", 1L,
      recorded, static_cast<long>(status), target.c_str());
  return status;
}

}  // namespace wofs
