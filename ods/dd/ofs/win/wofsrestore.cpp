// Restore of one file-system object (wofs_int.h): the open checks the object's path and its
// attribute record and prepares the target (its directories made, an existing file left whole
// until the new one is complete), the writes put stream 1 back through the backup-write
// interface or as plain bytes, and a complete close sets the recorded times and attributes and
// puts the new file in place, while an incomplete one removes only what this restore wrote.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kglobal.h"
#include "ods/classdrv.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/volume.h"
#include "wofs_int.h"
#include "wofsquota.h"
#include "wofsraw.h"
#include "wofsstream.h"

namespace {

using namespace wofs;

constexpr uint32_t kMissing = kUnknownAttributes;
constexpr uint32_t kFormatPlain = 0;
constexpr uint32_t kFormatNative = 1;
constexpr uint32_t kCloseRestoredCompletely = 0x400;
constexpr uint32_t kStatusBadFormat = 3010;
constexpr uint32_t kStatusKindMismatch = 82;
constexpr uint32_t kStatusShortWrite = 19;
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeHidden = 0x2;
constexpr uint32_t kPlainDropped = 0x4A00;    // encrypted, compressed, sparse
constexpr DWORD kSecurityAccess = 0x10C0000;  // write owner, write DAC, system security
constexpr DWORD kSystemSecurity = 0x01000000;
constexpr DWORD kVolumeFlags = 0x0A000080;
constexpr DWORD kEntryFlags = 0x0A200084;
// A lookup of the entry itself, of exactly its name where case tells names apart.
constexpr DWORD kExactLookupFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_POSIX_SEMANTICS;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
// A restored file's free name beside its target: "Ofs<counter>.Rst", or for a target in use,
// which moves onto it at the system's next start, "Ofs<counter>.InUse.Tmp.Rst" where the path
// stays short.
constexpr char kTemporaryPrefix[] = "Ofs";
constexpr char kTemporaryExtension[] = "Rst";
constexpr char kInUseExtension[] = "InUse.Tmp.Rst";
constexpr size_t kInUsePathBytes = 259;
constexpr uint32_t kOpenRestoreInUse = 0x10000;
constexpr uint32_t kStatusReplacePending = 3014;
constexpr uint32_t kStatusDeferredFailed = 3015;
constexpr uint32_t kStatusTooManyPending = 156;
constexpr uint32_t kRestartNeeded = 0x4;
constexpr UINT kDriveRemovable = 2;
constexpr UINT kDriveFixed = 3;
constexpr uint32_t kAttributeSparse = 0x200;
constexpr uint32_t kStatusCompressionFailed = 3038;
// The systems that first had compression, and sparse files.
constexpr uint32_t kWindowsNt4 = 0x400;
constexpr uint32_t kWindows2000 = 0x500;

static_assert(kStreamHeaderBytes == W32SIM_STREAM_HEADER_SIZE);
static_assert(kStreamReparseData == BACKUP_REPARSE_DATA);

struct RestoreState : OpenObject {
  ~RestoreState() override;
  uint32_t Close(_tagODSOBJECT* object) override;
  // A complete close: the volume's label, the file put in place, the recorded attributes.
  uint32_t Finish(_tagODSOBJECT* object);
  uint32_t classId = 0;
  bool plain = false;
  bool noData = false;
  bool directory = false;
  BOOL processSecurity = FALSE;
  uint32_t existing = kMissing;  // the target's attributes before the restore
  Recorded recorded;
  uint32_t attributes = kMissing;  // the recorded Windows attributes
  std::string target;              // the I/O path of the object
  std::string written;             // where the data goes: the target, or a free name beside it
  bool filterReparse = false;      // stream 8 of the backup stream is dropped
  StreamFilter filter;
  bool madeLink = false;     // the object came back as a link made from its record
  bool inUse = false;        // held open: the free name moves onto the target at the next start
  bool exact = false;        // names of the target's directory are told apart by case
  uint32_t failedWrite = 0;  // the first write's failure: the data is not whole
  HANDLE data = INVALID_HANDLE_VALUE;
  void* context = nullptr;
  RawStream* raw = nullptr;      // the raw import of stream 5
  QuotaStream* quota = nullptr;  // the volume's quota entries of stream 4
  bool quotaPrepared = false;
};

bool Wide(const std::string& path, std::u16string* wide) {
  return WideName(path, wide) == SVC_OK;
}

LPCWSTR W(const std::u16string& wide) {
  return reinterpret_cast<LPCWSTR>(wide.c_str());
}

// Every component below the volume is one name of its directory: nothing that steps out of it
// or names a path of more than one entry.
uint32_t CheckComponents(const _tagDTBPATH& path) {
  bool below = false;
  for (uint32_t at = 0; at < path.count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(&path, at, &component) != SVC_OK) return kStatusBadRecord;
    if (!below) {
      below = component->classId == kClassVolume;
      continue;
    }
    const std::string_view name(component->name, strnlen(component->name, sizeof component->name));
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string_view::npos) {
      return kStatusBadRecord;
    }
  }
  return SVC_OK;
}

// A catalog time (local seconds since 1970) as a file time in UTC.
uint64_t FileTimeOfCatalog(uint32_t seconds, int32_t biasMinutes) {
  const int64_t utc = int64_t{seconds} + int64_t{biasMinutes} * 60;
  return static_cast<uint64_t>((utc + kSecondsFrom1601To1970) * kFileTimeUnitsPerSecond);
}

// Where names are told apart by case, the entry of exactly this name: "a" is not "A" there.
uint32_t AttributesOf(const std::string& path, bool exact) {
  std::u16string wide;
  if (!Wide(path, &wide)) return kMissing;
  if (!exact) {
    const DWORD attributes = GetFileAttributesW(W(wide));
    return attributes == INVALID_FILE_ATTRIBUTES ? kMissing : attributes;
  }
  const HANDLE handle = CreateFileW(W(wide), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, kExactLookupFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kMissing;
  FILE_BASIC_INFO information{};
  const bool read = GetFileInformationByHandleEx(handle, FileBasicInfo, &information,
                                                 sizeof information) != FALSE;
  CloseHandle(handle);
  return read ? information.FileAttributes : kMissing;
}

// The directories of the path that do not exist yet, from the volume down, each beneath the
// one before it.
uint32_t MakeDirectories(const std::string& path, size_t volumeEnd, bool exact) {
  for (size_t at = path.find('\\', volumeEnd); at != std::string::npos;
       at = path.find('\\', at + 1)) {
    const std::string step = path.substr(0, at);
    if (AttributesOf(step, exact) != kMissing) continue;
    std::u16string wide;
    if (!Wide(step, &wide)) return kStatusBadRecord;
    if (!CreateDirectoryW(W(wide), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return UtlMapOsError(GetLastError(), 0);
    }
  }
  return SVC_OK;
}

// Where the volume's part of a native path ends: after "\\?\X:\" or the volume name.
size_t VolumeEnd(const std::string& path) {
  const size_t prefix = path.rfind("\\\\?\\", 0) == 0 ? 4 : 0;
  const size_t end = path.find('\\', prefix);
  return end == std::string::npos ? path.size() : end + 1;
}

// Whether the entries of the target's directory are told apart by case: the deepest
// directory of its path that exists says so (a new directory takes its parent's), from the
// target's parent up to the volume's root.
bool CaseSensitiveAt(const std::string& target) {
  const size_t volumeEnd = VolumeEnd(target);
  std::string directory = target;
  for (;;) {
    const size_t cut = directory.find_last_of('\\');
    if (cut == std::string::npos || cut + 1 < volumeEnd) return false;
    const bool root = cut + 1 == volumeEnd;
    directory.resize(root ? volumeEnd : cut);
    std::u16string wide;
    if (!Wide(directory, &wide)) return false;
    const HANDLE handle = CreateFileW(W(wide), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, kExactLookupFlags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      FILE_CASE_SENSITIVE_INFO information{};
      const bool read = GetFileInformationByHandleEx(handle, FileCaseSensitiveInfo, &information,
                                                     sizeof information) != FALSE;
      CloseHandle(handle);
      return read && (information.Flags & FILE_CS_FLAG_CASE_SENSITIVE_DIR) != 0;
    }
    if (root) return false;
  }
}

uint32_t OpenTarget(RestoreState* state) {
  std::u16string wide;
  if (!Wide(state->written, &wide)) return kStatusBadRecord;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  if (state->processSecurity) access |= kSecurityAccess;
  DWORD share = 0;
  DWORD disposition = state->noData ? OPEN_ALWAYS : CREATE_ALWAYS;
  if (state->directory) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    disposition = OPEN_EXISTING;
  }
  DWORD flags = state->classId == kClassVolume ? kVolumeFlags : kEntryFlags;
  if (state->exact) flags |= FILE_FLAG_POSIX_SEMANTICS;
  const uint32_t recorded = state->attributes;
  if (!state->plain && recorded != kMissing) {
    flags |= recorded & ~uint32_t{kAttributeReadOnly | kAttributeHidden};
  }
  auto open = [&] {
    return CreateFileW(W(wide), access, share, nullptr, disposition, flags, nullptr);
  };
  HANDLE handle = open();
  // A read-only file or one the system marks is opened once its attributes are plain.
  if (handle == INVALID_HANDLE_VALUE && state->written == state->target &&
      state->existing != kMissing) {
    SetFileAttributesW(W(wide), FILE_ATTRIBUTE_NORMAL);
    handle = open();
  }
  if (handle == INVALID_HANDLE_VALUE && (access & kSystemSecurity) != 0) {
    access &= ~kSystemSecurity;
    handle = open();
  }
  if (handle == INVALID_HANDLE_VALUE) {
    access &= ~DWORD{GENERIC_READ};
    handle = open();
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const uint32_t status = UtlMapOsError(error, 0);
    Msg(kTraceOfs, "Ofs: Write open failed, os Err:%ld access:%08X (%ld) %s",
        static_cast<long>(error), static_cast<uint32_t>(access), static_cast<long>(status),
        state->written.c_str());
    if (state->written == state->target && state->existing != kMissing) {
      SetFileAttributesW(W(wide), state->existing);
    }
    return status;
  }
  state->data = handle;
  return SVC_OK;
}

// Whether another holds the file open so that it could not be replaced now.
bool HeldOpen(const std::string& path, bool exact) {
  std::u16string wide;
  if (!Wide(path, &wide)) return false;
  const DWORD flags = kEntryFlags | (exact ? FILE_FLAG_POSIX_SEMANTICS : 0);
  const HANDLE probe =
      CreateFileW(W(wide), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return UtlMapOsError(GetLastError(), 0) == kStatusInUse;
}

// A target in use is restored beside it only where the job allows it and no replacement of the
// system's hive waits for the next start already.
uint32_t AllowInUse(const _tagODSOBJECT* object, const RestoreState& state) {
  if ((object->objectFlags & kOpenRestoreInUse) == 0) {
    Msg(kTraceOfs, "Ofs: Restore in use disabled, options:%08X %s", object->objectFlags,
        state.target.c_str());
    return kStatusInUse;
  }
  return UtlIsHiveReplacePending() != 0 ? uint32_t{kStatusReplacePending} : uint32_t{SVC_OK};
}

// The data of a file that exists already goes to a free name in its directory first, so that
// the file stays whole until the new one is.
uint32_t ChooseWritten(const _tagODSOBJECT* object, RestoreState* state) {
  state->written = state->target;
  if (state->directory || state->madeLink) return SVC_OK;
  if (state->existing != kMissing && HeldOpen(state->target, state->exact)) {
    const uint32_t allowed = AllowInUse(object, *state);
    if (allowed != SVC_OK) return allowed;
    state->inUse = true;
  }
  if (state->existing == kMissing) return SVC_OK;
  const size_t cut = state->target.rfind('\\');
  if (cut == std::string::npos) return kStatusBadRecord;
  const std::string directory = state->target.substr(0, cut);
  const char* extension = kTemporaryExtension;
  if (state->inUse && directory.size() + sizeof kInUseExtension + 10 <= kInUsePathBytes) {
    extension = kInUseExtension;
  }
  char name[UTL_PATH_BYTES] = {};
  const uint32_t status =
      UtlMakeTempName(nullptr, directory.c_str(), kTemporaryPrefix, extension, sizeof name, name);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Ofs: Failed to get temp file, id:%ld ccode:%ld dir:%s %s", 0L,
        static_cast<long>(status), directory.c_str(), state->target.c_str());
    return status;
  }
  state->written = name;
  return SVC_OK;
}

// The recorded attributes as this restore sets them: the plain format has no encrypted,
// compressed or sparse data.
uint32_t AppliedAttributes(const RestoreState& state) {
  if (state.attributes == kMissing) return kMissing;
  return state.plain ? state.attributes & ~kPlainDropped : state.attributes;
}

// The recorded compression state on the data handle: none, or tag 38's format (else the
// default) for a compressed file. A failure is logged alone.
void SetCompression(const RestoreState& state) {
  const uint32_t attributes = AppliedAttributes(state);
  if (attributes == kMissing || (attributes & kAttributeEncrypted) != 0 ||
      SvcGetOSVersion() < kWindowsNt4) {
    return;
  }
  uint16_t format = COMPRESSION_FORMAT_NONE;
  if ((attributes & kAttributeCompressed) != 0) {
    format = state.recorded.compression ? state.recorded.compressionFormat
                                        : uint16_t{COMPRESSION_FORMAT_DEFAULT};
  }
  DWORD returned = 0;
  if (!DeviceIoControl(state.data, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                       &returned, nullptr)) {
    const DWORD error = GetLastError();
    Msg(kTraceOfs, "Ofs: Set compression error winEr:%ld ccode:%ld path:%s",
        static_cast<long>(error), static_cast<long>(UtlMapOsError(error, kStatusCompressionFailed)),
        state.written.c_str());
  }
}

// A file recorded as sparse is marked so; a failure is logged alone.
void SetSparse(const RestoreState& state) {
  const uint32_t attributes = AppliedAttributes(state);
  if (attributes == kMissing || (attributes & kAttributeSparse) == 0 || state.directory ||
      SvcGetOSVersion() < kWindows2000) {
    return;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(state.data, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    const DWORD error = GetLastError();
    Msg(kTraceCritical, "Ofs: Failed to mark sparse, winEr:%ld ccode:%ld %s",
        static_cast<long>(error), static_cast<long>(UtlMapOsError(error, 0)),
        state.written.c_str());
  }
}

uint32_t Prepare(_tagODSOBJECT* object, RestoreState* state) {
  if (state->classId == kClassFileSystem) return SVC_OK;
  uint32_t status = CheckComponents(object->path);
  if (status != SVC_OK) return status;
  std::string live;
  status = ResolvePath(&object->path, 0, object->task, &state->target, &live);
  if (status != SVC_OK) return status;
  status = ReadRecorded(object->attributes, &state->recorded);
  if (status != SVC_OK) return status;
  const uint32_t format = object->value20;
  if (format != kFormatPlain && format != kFormatNative && format != kFormatNativeWindows) {
    return kStatusBadFormat;
  }
  state->plain = format == kFormatPlain;
  state->attributes = RecordedAttributes(state->recorded, format);
  state->exact = CaseSensitiveAt(state->target);
  state->existing = AttributesOf(state->target, state->exact);
  // A mount point in the way goes before anything comes back in its place.
  status = ClearMountPoint(state->target, state->existing, JobOptionsWord(object));
  if (status != SVC_OK) return status;
  state->existing = AttributesOf(state->target, state->exact);
  // The plain format's links, and a Unix agent's, come back from their link record.
  const bool link =
      state->classId == kClassUnixLink ||
      (state->plain && (state->classId == kClassFileLink || state->classId == kClassDirectoryLink));
  if (link) {
    status = MakeDirectories(state->target, VolumeEnd(state->target), state->exact);
    if (status == SVC_OK) {
      status = MakeLink(state->classId, state->recorded, state->target, state->existing,
                        &state->attributes);
    }
    if (status != SVC_OK) return status;
    state->madeLink = true;
    state->existing = AttributesOf(state->target, state->exact);
  }
  const uint32_t recorded = state->attributes;
  if (recorded != kMissing) {
    state->directory = (recorded & kAttributeDirectory) != 0;
  } else {
    state->directory = state->classId != kClassFile && state->classId != kClassFileLink;
  }
  if (state->existing != kMissing &&
      ((state->existing & kAttributeDirectory) != 0) != state->directory) {
    return kStatusKindMismatch;
  }
  state->noData =
      state->madeLink || (state->plain && (state->directory || state->classId == kClassFileLink));
  if (!state->plain) {
    const uint32_t jobOptions = JobOptionsWord(object);
    const uint32_t noTrustees = state->directory ? kJobNoParentTrustees : kJobNoChildTrustees;
    state->processSecurity = (jobOptions & noTrustees) == 0 ? TRUE : FALSE;
    // Reparse data the job does not want back is dropped from the backup stream.
    const bool reparse = recorded != kMissing && (recorded & kAttributeReparse) != 0;
    state->filterReparse =
        (state->classId == kClassMountPoint && (jobOptions & kJobNoReparseMount) != 0) ||
        (reparse && (jobOptions & kJobNoReparsePoints) != 0);
  }
  const std::string& made = state->target;
  status = MakeDirectories(state->directory ? made + "\\" : made, VolumeEnd(made), state->exact);
  if (status == SVC_OK) {
    status = SetEncryptionState(made, state->directory, state->plain, recorded, &state->existing);
  }
  if (status != SVC_OK) return status;
  status = ChooseWritten(object, state);
  if (status == SVC_OK) status = OpenTarget(state);
  // A file that is or was compressed takes its compression state before any data.
  const uint32_t compressed =
      (recorded != kMissing ? recorded : 0) | (state->existing != kMissing ? state->existing : 0);
  if (status == SVC_OK && (compressed & kAttributeCompressed) != 0) SetCompression(*state);
  return status;
}

void EndData(RestoreState* state) {
  if (state->data == INVALID_HANDLE_VALUE) return;
  if (state->context != nullptr) {
    SUP_IGNORE_STATUS(BackupWrite(state->data, nullptr, 0, nullptr, TRUE, FALSE, &state->context));
    state->context = nullptr;
  }
  CloseHandle(state->data);
  state->data = INVALID_HANDLE_VALUE;
}

// The recorded times, tag 46's, else tag 8's, else tag 7's local catalog times made UTC; false
// for none.
bool TimesOf(const RestoreState& state, EntryTimes* times) {
  if (state.recorded.windows) {
    times->creation = FileTimeFrom(state.recorded.entry.creation);
    times->access = FileTimeFrom(state.recorded.entry.access);
    times->write = FileTimeFrom(state.recorded.entry.write);
    return true;
  }
  if (state.recorded.times) {
    times->creation = FileTimeFrom(state.recorded.creation);
    times->access = FileTimeFrom(state.recorded.access);
    times->write = FileTimeFrom(state.recorded.write);
    return true;
  }
  if (!state.recorded.catalog) return false;
  int32_t bias = 0;
  SUP_IGNORE_STATUS(SvcGetUtcBiasTime(&bias));
  times->creation = FileTimeFrom(FileTimeOfCatalog(state.recorded.catalogCreation, bias));
  times->access = FileTimeFrom(FileTimeOfCatalog(state.recorded.catalogAccess, bias));
  times->write = FileTimeFrom(FileTimeOfCatalog(state.recorded.catalogWrite, bias));
  return true;
}

void SetTimes(const RestoreState& state) {
  EntryTimes times;
  if (!TimesOf(state, &times)) return;
  if (!SetFileTime(state.data, &times.creation, &times.access, &times.write)) {
    Msg(kTraceOfs, "Ofs: Set file times failed, winErr:%ld %s", static_cast<long>(GetLastError()),
        state.written.c_str());
  }
}

// An entry made, renamed or removed in a restored directory moved the directory's times: they
// are set back to the recorded ones after each.
void PutBackParentTimes(const RestoreState& state, bool complete) {
  EntryTimes own;
  const bool directory = complete && state.directory && state.classId != kClassVolume;
  const bool timed = directory && TimesOf(state, &own);
  std::string path = state.target;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) return;
  const std::string parent = path.substr(0, cut);
  EntryTimes times;
  if (!RestoredDirectory(path, parent, timed ? &own : nullptr, &times)) return;
  std::u16string wide;
  if (!Wide(parent, &wide)) return;
  const HANDLE handle = CreateFileW(W(wide), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE ||
      !SetFileTime(handle, &times.creation, &times.access, &times.write)) {
    Msg(kTraceOfs, "Ofs: Set directory times failed, winErr:%ld %s",
        static_cast<long>(GetLastError()), parent.c_str());
  }
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The new file's data reaches the disk before it takes the old one's name: else a crash after
// the rename could leave a file whose blocks were never written in place of a good one.
uint32_t FlushWritten(const RestoreState& state) {
  // A directory, or a link restored as a link, holds no file data of its own.
  const bool link = (state.classId == kClassFileLink || state.classId == kClassDirectoryLink) &&
                    !state.plain && !state.filterReparse;
  if (state.directory || link || state.madeLink || FlushFileBuffers(state.data)) return SVC_OK;
  const DWORD error = GetLastError();
  Msg(kTraceCritical, "Ofs: Flush of restored file failed, OS Error:%ld '%s'",
      static_cast<long>(error), state.written.c_str());
  return error != 0 ? UtlMapOsError(error, kStatusShortWrite) : kStatusShortWrite;
}

// The new file takes the old one's name in one rename, written through before the close
// reports success; a failed rename leaves the old file as it was and removes the new one.
uint32_t PutInPlace(const RestoreState& state) {
  std::u16string from;
  std::u16string to;
  if (!Wide(state.written, &from) || !Wide(state.target, &to)) return kStatusBadRecord;
  const uint32_t now = AttributesOf(state.target, state.exact);
  if (now != kMissing && (now & kAttributeReadOnly) != 0) {
    SetFileAttributesW(W(to), now & ~uint32_t{kAttributeReadOnly});
  }
  if (MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return SVC_OK;
  const DWORD error = GetLastError();
  Msg(kTraceCritical, "Ofs: Move of restored file failed, OS Error:%ld '%s'",
      static_cast<long>(error), state.target.c_str());
  if (now != kMissing) SetFileAttributesW(W(to), now);
  DeleteFileW(W(from));
  return UtlMapOsError(error, 0);
}

// A text of the multibyte code page in UTF-16; empty where it does not convert.
std::u16string FromCodePage(const std::string& text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 1) return {};
  std::u16string wide(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(wide.data()),
                          units) != units) {
    return {};
  }
  wide.resize(static_cast<size_t>(units - 1));
  return wide;
}

// A volume root on a removable or fixed drive takes its recorded label back: tag 42's, else
// tag 35's.
void SetLabel(const RestoreState& state) {
  std::u16string root;
  const std::u16string label =
      !state.recorded.label.empty() ? state.recorded.label : FromCodePage(state.recorded.labelText);
  if (label.empty() || !Wide(VolumeRootOf(state.target), &root)) return;
  const UINT type = GetDriveTypeW(W(root));
  if (type != kDriveRemovable && type != kDriveFixed) return;
  if (!SetVolumeLabelW(W(root), reinterpret_cast<LPCWSTR>(label.c_str()))) {
    Msg(kTraceOfs, "Ofs: Unable to set volume label %s (%ld)", state.target.c_str(),
        static_cast<long>(GetLastError()));
  }
}

// The recorded short name, tag 43's, else tag 25's, goes to the process's list of short names,
// which sets it at the end of the task's restore where the file's own differs (the file's name
// in its directory is final by then). A failure is logged alone.
void AddShortName(const _tagODSOBJECT* object, const RestoreState& state) {
  const std::u16string name = !state.recorded.shortName.empty()
                                  ? state.recorded.shortName
                                  : FromCodePage(state.recorded.shortNameText);
  KB::KGlobal* global = SvcGetGlobal();
  if (name.empty() || state.classId == kClassVolume || global == nullptr) return;
  const std::string text = CatalogText(reinterpret_cast<const uint16_t*>(name.data()), name.size());
  try {
    global->GetShortPathManager().AddShortPath(state.target.c_str(), text.c_str(),
                                               object->taskHandle, INVALID_HANDLE_VALUE);
  } catch (const KB::KError& error) {
    Msg(kTraceCritical, "Ofs: Failed to add short file path %s %s (%ld)", text.c_str(),
        state.target.c_str(), static_cast<long>(error.GetCcode()));
  } catch (...) {
    Msg(kTraceCritical, "Ofs: Failed to add short file path %s %s", text.c_str(),
        state.target.c_str());
  }
}

// The target in use gets the new file at the system's next start; the restore tells that a
// restart finishes it. The recorded attributes are the new file's already.
uint32_t MoveAtNextStart(_tagODSOBJECT* object, const RestoreState& state) {
  std::u16string wide;
  const uint32_t attributes = AppliedAttributes(state);
  if (attributes != kMissing && Wide(state.written, &wide)) SetFileAttributesW(W(wide), attributes);
  uint32_t status = UtlDeferredMoveFile(kTraceOfs, state.written.c_str(), state.target.c_str(), 1);
  if (status == SVC_OK) {
    Msg(kTraceOfs, "Ofs: Defer move %s=>%s", state.written.c_str(), state.target.c_str());
    object->restoreEndFlags |= kRestartNeeded;
    return SVC_OK;
  }
  Msg(kTraceCritical, "Ofs: OS Deferred move of busy file failed, OS Error:%ld (%ld) '%s'",
      static_cast<long>(GetLastError()), static_cast<long>(status), state.target.c_str());
  if (status == kStatusTooManyPending) status = kStatusDeferredFailed;
  if (Wide(state.written, &wide)) DeleteFileW(W(wide));
  return status;
}

// Only what this restore made goes: its free name, or a file that was not there before.
void RemoveWritten(RestoreState* state) {
  EndData(state);
  std::u16string wide;
  if (state->directory || (state->written == state->target && state->existing != kMissing) ||
      !Wide(state->written, &wide)) {
    return;
  }
  SetFileAttributesW(W(wide), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(W(wide));
}

RestoreState::~RestoreState() {
  CloseRawStream(raw);
  CloseQuotaStream(quota);
  EndData(this);
}

uint32_t RestoreState::Close(_tagODSOBJECT* object) {
  if (classId == kClassFileSystem) return SVC_OK;
  // The raw import's file is whole once the system lets it go.
  CloseRawStream(raw);
  raw = nullptr;
  CloseQuotaStream(quota);
  quota = nullptr;
  // A close that calls the object whole after one of its writes failed still leaves the old
  // file alone: what was written is not the recorded data.
  const bool complete = (object->objectFlags & kCloseRestoredCompletely) != 0;
  if (complete && failedWrite != SVC_OK) {
    RemoveWritten(this);
    return failedWrite;
  }
  uint32_t flushed = SVC_OK;
  if (complete && data != INVALID_HANDLE_VALUE) {
    SetCompression(*this);
    SetSparse(*this);
    SetTimes(*this);
    flushed = FlushWritten(*this);
  }
  if (flushed != SVC_OK) {
    RemoveWritten(this);
    return flushed;
  }
  EndData(this);
  const uint32_t status = complete ? Finish(object) : (RemoveWritten(this), uint32_t{SVC_OK});
  PutBackParentTimes(*this, complete && status == SVC_OK);
  return status;
}

uint32_t RestoreState::Finish(_tagODSOBJECT* object) {
  if (classId == kClassVolume) SetLabel(*this);
  if (inUse) {
    AddShortName(object, *this);
    return MoveAtNextStart(object, *this);
  }
  if (written != target) {
    const uint32_t status = PutInPlace(*this);
    if (status != SVC_OK) return status;
  }
  AddShortName(object, *this);
  const uint32_t attributes = AppliedAttributes(*this);
  std::u16string wide;
  if (attributes == kMissing || !Wide(target, &wide)) return SVC_OK;
  if (!SetFileAttributesW(W(wide), attributes)) {
    Msg(kTraceOfs, "Ofs: Set attributes failed, winErr:%ld %s", static_cast<long>(GetLastError()),
        target.c_str());
  }
  return SVC_OK;
}

uint32_t PassOn(RestoreState* state, uint8_t* data, uint32_t length) {
  DWORD written = 0;
  if (BackupWrite(state->data, data, length, &written, FALSE, state->processSecurity,
                  &state->context) &&
      written == length) {
    return SVC_OK;
  }
  const DWORD error = GetLastError();
  const uint32_t status = error != 0 ? UtlMapOsError(error, kStatusShortWrite) : kStatusShortWrite;
  Msg(kTraceCritical, "Ofs: Restore write failed, winEr:%ld ccode:%ld actual:%ld %s",
      static_cast<long>(error), static_cast<long>(status), static_cast<long>(written),
      state->written.c_str());
  SUP_IGNORE_STATUS(BackupWrite(state->data, nullptr, 0, nullptr, TRUE, FALSE, &state->context));
  state->context = nullptr;
  return status;
}

// The filter's sink: what it keeps goes on to the backup-write interface.
uint32_t PassOnKept(void* context, uint8_t* data, uint32_t length) {
  return PassOn(static_cast<RestoreState*>(context), data, length);
}

uint32_t WriteData(RestoreState* state, const SYSDATA& header, uint8_t* data) {
  if (!state->plain) {
    return state->filterReparse
               ? FilterStream(&state->filter, data, header.uncSize, PassOnKept, state)
               : PassOn(state, data, header.uncSize);
  }
  DWORD written = 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<int64_t>(header.offset);
  if (!SetFilePointerEx(state->data, at, nullptr, FILE_BEGIN) ||
      !WriteFile(state->data, data, header.uncSize, &written, nullptr)) {
    const DWORD error = GetLastError();
    Msg(kTraceOfs, "Ofs: Data fork write error:%ld actual_transfer:%ld %s",
        static_cast<long>(error), static_cast<long>(written), state->written.c_str());
    return UtlMapOsError(error, 0);
  }
  return written == 0 && header.uncSize != 0 ? uint32_t{kStatusShortWrite} : uint32_t{SVC_OK};
}

}  // namespace

namespace wofs {

uint32_t RestoreOpen(_tagODSOBJECT* object) {
  auto* state = new (std::nothrow) RestoreState;
  if (state == nullptr) return SVC_NO_MEMORY;
  state->classId = object->classId;
  uint32_t status = Prepare(object, state);
  if (status == SVC_OK) status = KeepObject(object, state);
  if (status != SVC_OK) {
    if (state->data != INVALID_HANDLE_VALUE) RemoveWritten(state);
    delete state;
  }
  return status;
}

uint32_t RestoreWrite(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  auto* state = dynamic_cast<RestoreState*>(FindObject(object));
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  SYSDATA header = PrvGetHeader(buffer);
  // The quota entries' errors are logged, never the object's.
  if (header.logStrId == kStreamQuota && state->classId != kClassFileSystem) {
    const uint32_t status = WriteQuotaStream(&state->quota, &state->quotaPrepared, state->classId,
                                             state->plain, JobOptionsWord(object), state->target,
                                             PrvBufferData(buffer), header.uncSize);
    if (status != SVC_OK) {
      Msg(kTraceCritical, "Ofs: Write stream failed, stream:%ld (%ld) %s",
          static_cast<long>(header.logStrId), static_cast<long>(status), state->written.c_str());
    }
    return SVC_OK;
  }
  // Streams this agent does not restore, and data an object does not take, are passed over.
  const bool raw = header.logStrId == kStreamRaw;
  if (state->classId == kClassFileSystem || state->noData || (header.logStrId != 1 && !raw) ||
      (header.uncSize == 0 && !raw)) {
    return SVC_OK;
  }
  const uint32_t status = raw ? WriteRawStream(&state->raw, object, state->written, state->classId,
                                               state->attributes, buffer)
                              : WriteData(state, header, PrvBufferData(buffer));
  if (status != SVC_OK) {
    if (state->failedWrite == SVC_OK) state->failedWrite = status;
    Msg(kTraceCritical, "Ofs: Write stream failed, stream:%ld (%ld) %s",
        static_cast<long>(header.logStrId), static_cast<long>(status), state->written.c_str());
  }
  return status;
}

}  // namespace wofs
