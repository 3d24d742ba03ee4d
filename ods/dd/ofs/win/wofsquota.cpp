// Volume quotas of the Windows file-system agent (wofs_int.h): a quota volume's entries read
// whole through the system's native query at the first read of stream 4 and handed out buffer by
// buffer, and at restore collected whole and checked (wofsquota.h) before one set call writes
// them back.
#include "wofsquota.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ods/classdrv.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "w32sim/backup.h"
#include "w32sim/quota.h"
#include "w32sim/system.h"
#include "w32sim/volume.h"
#include "wofs_int.h"

namespace {

using namespace wofs;

using QueryCall = NTSTATUS (*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, BOOLEAN, void*, ULONG, void*,
                               BOOLEAN);
using SetCall = NTSTATUS (*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG);

constexpr char kNativeLibrary[] = "ntdll.dll";
constexpr uint32_t kWindows2000 = 0x500;
constexpr uint32_t kStatusOptedOut = 3018;
constexpr uint32_t kStatusNotApplicable = 59;
constexpr uint32_t kStatusNoFunction = 40;
constexpr uint32_t kStatusNoQuotas = 3053;
constexpr uint32_t kStatusNoContext = 3005;
constexpr uint32_t kStatusReadDefault = 3064;
constexpr uint32_t kStatusWriteDefault = 3063;
constexpr uint32_t kStatusBadQuotaData = 3136;
constexpr DWORD kErrorNotARoot = 144;
constexpr UINT kDriveFixed = 3;
constexpr UINT kDriveRemote = 4;
constexpr uint32_t kFirstGrowth = 4096;

// Units of 0x80 and above become '?', one for each UTF-16 unit, so the result is plain ASCII. That
// loses nothing for a volume name of the form \\?\Volume{GUID}\, while a device name with other
// characters is only approximated in the trace.
std::string Narrow(const char16_t* wide) {
  std::string out;
  for (; *wide != 0; ++wide) out += *wide < 0x80 ? static_cast<char>(*wide) : '?';
  return out;
}

}  // namespace

namespace wofs {

// One volume object's stream 4, from its open to its close.
struct QuotaStream {
  // Either member may be unset, so a stream whose open stopped halfway can simply be deleted. The
  // two function pointers point into the library and must not be called once it is freed here.
  ~QuotaStream() {
    if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
  }
  void* library = nullptr;
  QueryCall query = nullptr;
  SetCall set = nullptr;
  HANDLE volume = INVALID_HANDLE_VALUE;
  std::string root;  // "X:\" or the volume's name, for the trace
  // Backup: the stream's bytes once read, and how many were handed out.
  bool read = false;
  // Laid out as the header followed by the entries as the system returned them. After a successful
  // Collect its size is the exact length of the stream.
  std::vector<uint8_t> data;
  // Runs from 0 to data.size(); the stream is at its end when the two are equal.
  size_t position = 0;
  // Restore.
  QuotaReader reader;
};

}  // namespace wofs

namespace {

// The volume a quota open works on: its root for the volume calls and the device it opens.
struct QuotaVolume {
  std::string root;
  std::u16string rootWide;
  std::u16string device;
};

// Whether the object's volume keeps quotas the job wants: 0, or the reason it has no stream 4.
uint32_t Applicable(uint32_t classId, bool plain, uint32_t jobOptions, const std::string& io,
                    QuotaVolume* volume) {
  // The job's options, the class and the system version are settled before any call touches the
  // volume, so an object that is opted out or of another class costs no disk access.
  if ((jobOptions & kJobNoVolRestricts) != 0 || plain) return kStatusOptedOut;
  if (classId != kClassVolume && classId != kClassMountPoint) return kStatusNotApplicable;
  if (SvcGetOSVersion() < kWindows2000) return kStatusNotApplicable;
  if (classId == kClassVolume) {
    volume->root = VolumeRootOf(io);
  } else {
    std::u16string point;
    // The Windows call below needs the trailing backslash on a mount point's path, so it is added
    // where the path lacks one.
    if (WideName(io.back() == '\\' ? io : io + "\\", &point) != SVC_OK) return kStatusBadRecord;
    WCHAR name[201] = {};
    if (!GetVolumeNameForVolumeMountPointW(reinterpret_cast<LPCWSTR>(point.c_str()), name, 201)) {
      return kStatusNotApplicable;
    }
    volume->root = Narrow(name);
  }
  if (WideName(volume->root, &volume->rootWide) != SVC_OK) return kStatusBadRecord;
  const auto* root = reinterpret_cast<LPCWSTR>(volume->rootWide.c_str());
  const UINT type = GetDriveTypeW(root);
  // Removable, optical and RAM drives, and roots Windows cannot identify, end here and count as
  // volumes without quotas.
  if (type != kDriveFixed && type != kDriveRemote) return kStatusNoQuotas;
  DWORD flags = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    const DWORD error = GetLastError();
    // A path that is no volume root is an ordinary "no quotas" answer, so it returns without the
    // trace that other errors get.
    if (error == kErrorNotARoot) return kStatusNoQuotas;
    const uint32_t status = UtlMapOsError(error, kStatusNoQuotas);
    Msg(kTraceOfs, "Ofs: Quota enabled check (GetVolumeInfo) failed, (%ld) %s",
        static_cast<long>(status), volume->root.c_str());
    return status;
  }
  // The flag tells that the file system supports quotas, not that quota tracking is switched on
  // for this volume.
  if ((flags & FILE_VOLUME_QUOTAS) == 0) {
    Msg(kTraceOfs, "Ofs: Skipping volume, no FS Quota support, flags:%08X (%ld) %s", flags,
        static_cast<long>(kStatusNoQuotas), volume->root.c_str());
    return kStatusNoQuotas;
  }
  // A fixed drive's device is "\\.\X:" or "\\.\Volume{GUID}"; a remote one is its root.
  if (type != kDriveFixed) {
    // The remote root keeps its trailing backslash, so the open gets a directory; the
    // backup-semantics flag in OpenQuotaStream is what lets CreateFileW open one.
    volume->device = volume->rootWide;
  } else if (volume->root.size() >= 2 && volume->root[1] == ':') {
    // The backslash after the colon is dropped on purpose: "\\.\C:" names the volume itself,
    // whereas "\\.\C:\" would name its root directory.
    volume->device = u"\\\\.\\" + volume->rootWide.substr(0, 2);
  } else {
    // For "\\?\Volume{GUID}\" the search back from index 3 finds the backslash at 3, so the first
    // four characters go and "Volume{GUID}\" remains. The next line takes off the final backslash
    // and the device becomes "\\.\Volume{GUID}". A name with no backslash at index 3 is kept from
    // its start.
    std::u16string name = volume->rootWide.substr(volume->rootWide.rfind(u'\\', 3) == 3 ? 4 : 0);
    if (!name.empty() && name.back() == u'\\') name.pop_back();
    volume->device = u"\\\\.\\" + name;
  }
  return SVC_OK;
}

// A function a module exports, as its own type.
template <typename Function>
Function Bound(HMODULE module, const char* name) {
  // GetProcAddress gives null for a name the module does not export, and the casts keep it null,
  // which is what Bind tests for. The step through a plain function pointer type avoids a direct
  // cast between unrelated signatures.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The two native calls, from ntdll.dll.
uint32_t Bind(QuotaStream* quota) {
  // On success the library stays loaded for as long as the QuotaStream lives, because both
  // pointers lead into it; the destructor releases it.
  uint32_t status = SvcExtLoadLibrary(kTraceOfs, kNativeLibrary, &quota->library);
  if (status == SVC_OK && quota->library != nullptr) {
    auto* module = static_cast<HMODULE>(quota->library);
    quota->query = Bound<QueryCall>(module, "NtQueryQuotaInformationFile");
    quota->set = Bound<SetCall>(module, "NtSetQuotaInformationFile");
  }
  // Both functions are required although a backup only queries and a restore only sets, so one
  // check serves both directions.
  if (quota->query != nullptr && quota->set != nullptr) return SVC_OK;
  // The load's own status is kept for the trace line; the caller gets kStatusNoFunction whichever
  // step failed.
  if (status == SVC_OK) status = kStatusNoFunction;
  Msg(kTraceOfs, "Ofs: Unable to get module API: (%ld) %s", static_cast<long>(status),
      kNativeLibrary);
  if (quota->library != nullptr && !FreeLibrary(static_cast<HMODULE>(quota->library))) {
    Msg(kTraceCritical, "Ofs: Unable to unload module: (%ld) %s",
        static_cast<long>(UtlMapOsError(GetLastError(), 0)), kNativeLibrary);
  }
  // Cleared because the library was released just above: the destructor runs next when
  // OpenQuotaStream deletes the stream, and would otherwise free it a second time.
  quota->library = nullptr;
  quota->query = nullptr;
  quota->set = nullptr;
  return kStatusNoFunction;
}

// The whole quota table of the volume behind the header, the buffer growing fourfold a round up
// to its bound.
uint32_t Collect(QuotaStream* quota) {
  std::vector<uint8_t>& data = quota->data;
  try {
    // Room for the header is set aside first and filled last, since the header carries the total
    // length, known only when the queries end.
    data.assign(kQuotaHeaderBytes, 0);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  size_t used = kQuotaHeaderBytes;
  size_t growth = kFirstGrowth;
  // Stays 1 until a query succeeds, so a first query that found the buffer too small starts again
  // at the first entry. After a success it is 0 and the scan goes on behind the entries already
  // held.
  BOOLEAN restart = 1;
  for (;;) {
    const size_t size = std::min<size_t>(data.size() + growth, kQuotaLargestData);
    try {
      data.resize(size);
    } catch (const std::bad_alloc&) {
      return SVC_NO_MEMORY;
    }
    // Adding three times the current size makes the next buffer four times as large. With a header
    // of H bytes the sizes run H + 4096, 4 * (H + 4096), 16 * (H + 4096), until kQuotaLargestData
    // caps them.
    growth = 3 * size;
    // Zeroed each round so that a call which fails without filling the block counts as having
    // returned no bytes.
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        quota->query(quota->volume, &io, data.data() + used, static_cast<ULONG>(size - used), 0,
                     nullptr, 0, nullptr, restart);
    // Capped at the space offered, so that used cannot pass the end of the buffer.
    const size_t got = std::min<size_t>(io.Information, size - used);
    used += got;
    // Two answers end the scan: the explicit one, and a success that brought no bytes, which would
    // otherwise loop without progress. A volume without entries ends here too and yields a stream
    // of the header alone.
    if (status == STATUS_NO_MORE_ENTRIES || (status == STATUS_SUCCESS && got == 0)) break;
    if (status == STATUS_SUCCESS) {
      restart = 0;
      continue;
    }
    // The next entry does not fit: a larger buffer, unless it is as large as it may grow.
    if (status == STATUS_BUFFER_TOO_SMALL && size < kQuotaLargestData) continue;
    // At the size limit the whole read fails instead of passing off a partial table as complete.
    if (status == STATUS_BUFFER_TOO_SMALL) {
      Msg(kTraceOfs,
          "Ofs: Read quota(general error) RequestedSize:%ld Size:%ld DataSize:%ld "
          "Buffer:%ld Grow:%ld",
          static_cast<long>(size - used), static_cast<long>(got), static_cast<long>(used),
          static_cast<long>(size), static_cast<long>(growth));
      return kStatusReadDefault;
    }
    if (status == STATUS_INVALID_DEVICE_REQUEST) {
      Msg(kTraceCritical, "Ofs: Read quota unsupported drive(%08X) Sz:%ld DataSz:%ld BufSz:%ld",
          static_cast<uint32_t>(status), static_cast<long>(size - used), static_cast<long>(used),
          static_cast<long>(size));
    }
    Msg(kTraceOfs, "Ofs: Read quota(general error) :%08X", static_cast<uint32_t>(status));
    Msg(kTraceOfs,
        "Ofs: Read quota(general error) RequestedSize:%ld Size:%ld DataSize:%ld Buffer:%ld "
        "Grow:%ld",
        static_cast<long>(size - used), static_cast<long>(got), static_cast<long>(used),
        static_cast<long>(size), static_cast<long>(growth));
    return UtlMapNtStatus(static_cast<uint32_t>(status), kStatusReadDefault);
  }
  // Cuts the unused tail, since ReadQuotaStream takes data.size() as the stream's length.
  data.resize(used);
  PutQuotaHeader(data.data(), static_cast<uint32_t>(used));
  return SVC_OK;
}

// Sets the stream's entries once it is whole and checked; anything else is logged and not set.
uint32_t Apply(QuotaStream* quota) {
  const QuotaReader& reader = quota->reader;
  const long size = static_cast<long>(reader.entries.size());
  std::vector<uint8_t> chain;
  size_t count = 0;
  // The chain is built only from a stream that came whole. The set call receives this rebuilt
  // chain, not the bytes as they arrived.
  if (reader.status != kQuotaWhole ||
      !ChainQuotaEntries(reader.entries.data(), reader.entries.size(), &chain, &count)) {
    Msg(kTraceOfs, "Ofs: Write quota(general error) SizeToWrt:%ld DataSz:%ld BufSz:%ld", size,
        static_cast<long>(reader.total), size);
    Msg(kTraceOfs,
        "Ofs: Write volume quota data failed to complete, ccode:%ld Data:%08X "
        "DataSz:%ld %s",
        static_cast<long>(kStatusBadQuotaData), kQuotaMagic, static_cast<long>(reader.total),
        quota->root.c_str());
    return kStatusBadQuotaData;
  }
  // A whole stream with no entries makes no set call: the volume's quotas stay as they are and the
  // restore counts as successful.
  if (count != 0) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        quota->set(quota->volume, &io, chain.data(), static_cast<ULONG>(chain.size()));
    if (status != STATUS_SUCCESS) {
      if (status == STATUS_BUFFER_TOO_SMALL) {
        Msg(kTraceOfs, "Ofs: Write quota(more buffer) SizeToWrt:%ld DataSz:%ld BufSz:%ld",
            static_cast<long>(chain.size()), static_cast<long>(reader.total), size);
      }
      Msg(kTraceOfs, "Ofs: Write quota(general error) SizeToWrt:%ld DataSz:%ld BufSz:%ld",
          static_cast<long>(chain.size()), static_cast<long>(reader.total), size);
      Msg(kTraceOfs, "Ofs: Write quota(general error) status:%08X iostatus:%ld info:%ld",
          static_cast<uint32_t>(status), static_cast<long>(io.Status),
          static_cast<long>(io.Information));
      const uint32_t mapped = UtlMapNtStatus(static_cast<uint32_t>(status), kStatusWriteDefault);
      Msg(kTraceOfs,
          "Ofs: Write volume quota data failed to complete, ccode:%ld Data:%08X "
          "DataSz:%ld %s",
          static_cast<long>(mapped), kQuotaMagic, static_cast<long>(reader.total),
          quota->root.c_str());
      return mapped;
    }
  }
  Msg(kTraceOfs, "Ofs: Write volume quota data succeeded, Data:%08X DataSz:%ld %s", kQuotaMagic,
      static_cast<long>(reader.total), quota->root.c_str());
  return SVC_OK;
}

}  // namespace

namespace wofs {

// On success *out belongs to the caller, who must end it with CloseQuotaStream; on failure it is
// null and everything acquired has been released. *applicable turns true once the volume qualifies
// and the native calls are bound, so a caller can tell a volume that could not be opened from one
// that has no quota stream.
uint32_t OpenQuotaStream(uint32_t classId, bool plain, uint32_t jobOptions, const std::string& io,
                         bool* applicable, QuotaStream** out) {
  *out = nullptr;
  *applicable = false;
  QuotaVolume volume;
  uint32_t status = Applicable(classId, plain, jobOptions, io, &volume);
  if (status != SVC_OK) return status;
  auto* quota = new (std::nothrow) QuotaStream;
  if (quota == nullptr) {
    Msg(kTraceCritical, "Ofs: Memory allocation failed for quota context");
    return SVC_NO_MEMORY;
  }
  quota->root = volume.root;
  status = Bind(quota);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Ofs: Disk volume quota, api not valid:%ld", static_cast<long>(status));
    delete quota;
    return status;
  }
  *applicable = true;
  quota->volume =
      CreateFileW(reinterpret_cast<LPCWSTR>(volume.device.c_str()), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_NO_BUFFERING | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (quota->volume == INVALID_HANDLE_VALUE) {
    // Taken at once, because the conversion, the traces and the delete that follow may each change
    // the thread's last error.
    const DWORD error = GetLastError();
    const std::string device = Narrow(volume.device.c_str());
    Msg(kTraceCritical, "Ofs: Unable to open %s or disk quotas (%ld)", device.c_str(),
        static_cast<long>(error));
    Msg(kTraceOfs, "Ofs: Disk quota on volume not allowed:%s", device.c_str());
    delete quota;
    return UtlMapOsError(error, 0);
  }
  *out = quota;
  return SVC_OK;
}

// Each call copies at most room bytes and moves the position on. A stream of 10000 bytes read with
// a room of 4096 gives 4096, 4096 and 1808 bytes, and the fourth call returns kStatusEndOfStream
// with *got at 0.
uint32_t ReadQuotaStream(QuotaStream* quota, uint8_t* data, uint32_t room, uint32_t* got) {
  *got = 0;
  if (quota == nullptr || quota->volume == INVALID_HANDLE_VALUE) {
    Msg(kTraceCritical, "Ofs: Reading quota, handle not set sid:%ld er:%ld %s",
        static_cast<long>(kStreamQuota), static_cast<long>(kStatusNoContext), "");
    return kStatusNoContext;
  }
  if (!quota->read) {
    // Set before the attempt, so a failed collection is reported once and not repeated; with the
    // data cleared below, the next call finds the end of the stream.
    quota->read = true;
    const uint32_t status = Collect(quota);
    if (status != SVC_OK) {
      Msg(kTraceOfs, "Ofs: Read volume quota failed, ccode:%ld Data:%08X DataSz:%ld %s",
          static_cast<long>(status), kQuotaMagic, 0L, quota->root.c_str());
      quota->data.clear();
      return status;
    }
    Msg(kTraceOfs, "Ofs: Read volume quota data completed, Data:%08X DataSz:%ld %s", kQuotaMagic,
        static_cast<long>(quota->data.size()), quota->root.c_str());
  }
  if (quota->position >= quota->data.size()) return kStatusEndOfStream;
  const size_t step = std::min<size_t>(room, quota->data.size() - quota->position);
  std::memcpy(data, quota->data.data() + quota->position, step);
  quota->position += step;
  *got = static_cast<uint32_t>(step);
  return SVC_OK;
}

// The first call opens the stream, and *prepared is set before that attempt so it is made only
// once. If the open fails, that call returns the reason and later ones return kStatusNoContext.
// The caller keeps both *stream and *prepared between calls, starting with null and false.
uint32_t WriteQuotaStream(QuotaStream** stream, bool* prepared, uint32_t classId, bool plain,
                          uint32_t jobOptions, const std::string& io, const uint8_t* data,
                          uint32_t length) {
  if (!*prepared) {
    *prepared = true;
    bool applicable = false;
    const uint32_t status = OpenQuotaStream(classId, plain, jobOptions, io, &applicable, stream);
    if (status != SVC_OK) return status;
  }
  QuotaStream* quota = *stream;
  if (quota == nullptr) {
    Msg(kTraceCritical, "Ofs: Reading quota, handle not set sid:%ld er:%ld %s",
        static_cast<long>(kStreamQuota), static_cast<long>(kStatusNoContext), io.c_str());
    return kStatusNoContext;
  }
  // The state before this buffer is kept so that bad data is reported only by the call that
  // discovers it. Later buffers of the same stream return SVC_OK, and Apply then declines to set
  // anything.
  const uint32_t before = quota->reader.status;
  // The entries are set at the close, once nothing past their total came.
  const uint32_t read = ReadQuota(&quota->reader, data, length);
  return read == kQuotaBadData && before != kQuotaBadData ? uint32_t{kStatusBadQuotaData}
                                                          : uint32_t{SVC_OK};
}

// Null is accepted, so a stream that never opened can be closed as well.
void CloseQuotaStream(QuotaStream* quota) {
  if (quota == nullptr) return;
  // A restore's stream sets its entries now where it came whole, and nothing where it was cut
  // short or held bytes that are no quota stream.
  if (quota->reader.have != 0) SUP_IGNORE_STATUS(Apply(quota));
  delete quota;
}

}  // namespace wofs
