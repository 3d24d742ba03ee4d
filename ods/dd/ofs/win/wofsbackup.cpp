// Backup of one file-system object (wofs_int.h): the open records the entry's attributes in the
// object's attribute record and opens its data (the Win32 backup stream in the native format,
// the file's bytes in the plain one), the reads fill the data stream's buffers straight from it,
// and the close puts back on the source what reading changed there.
#include <strings.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/lockguard.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "wofs_int.h"
#include "wofsquota.h"
#include "wofsraw.h"
#include "wofsreparse.h"

namespace {

using namespace wofs;

constexpr uint32_t kSignalValue = 15000;
constexpr uint32_t kSignalReparseMount = 7500;
constexpr uint32_t kKindVolumeRoot = 0x10;
constexpr uint32_t kFormatPlain = 0;
constexpr uint32_t kFormatNative = 1;
constexpr uint32_t kOpenKeepArchive = 0x40;
constexpr uint32_t kCloseReadCompletely = 0x100;
constexpr uint32_t kAttributeSystem = 0x4;
constexpr uint32_t kPlainDropped = 0x4E00;  // encrypted, compressed, reparse point, sparse
constexpr uint32_t kLabelUnits = 261;
constexpr DWORD kSystemSecurity = 0x01000000;
constexpr DWORD kOpenFlags =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
constexpr char kSystemVolumeInformation[] = "System Volume Information";

// What one object open for backup holds between its open and its close.
struct ObjectState : OpenObject {
  ~ObjectState() override;
  uint32_t Close(_tagODSOBJECT* object) override;
  uint32_t classId = 0;
  bool plain = false;
  uint32_t jobOptions = 0;
  uint32_t diskAttributes = kUnknownAttributes;
  uint32_t recorded = kUnknownAttributes;  // as tag 46 holds them
  uint32_t resolutionFlags = 0;
  EntryInfo entry;  // as read at the open, to tell a change at the end of the data
  bool keptAccess = false;
  std::string io;
  std::string live;
  HANDLE data = INVALID_HANDLE_VALUE;
  bool dataOpen = false;
  bool dataOff = false;  // the stream is open but delivers nothing
  void* context = nullptr;
  BOOL processSecurity = FALSE;
  RawStream* raw = nullptr;      // stream 5 in place of stream 1
  QuotaStream* quota = nullptr;  // stream 4 of a quota volume
};

// The open objects by their context, guarded by the lock.
struct ObjectTable {
  SVC_HANDLE lock = 0;
  SVC_SEMAPHORE* pin = nullptr;
  std::map<const _tagODSOBJECT*, OpenObject*>* objects SUP_GUARDED_BY(pin) = nullptr;
  std::map<std::string, EntryTimes>* directories SUP_GUARDED_BY(pin) = nullptr;
};

ObjectTable g_table;

ObjectState* StateOf(const _tagODSOBJECT* object) {
  return dynamic_cast<ObjectState*>(FindObject(object));
}

bool IsLinkClass(uint32_t classId) {
  return classId == kClassDirectoryLink || classId == kClassFileLink;
}

bool IsVolumeRoot(const ObjectState& state) {
  return state.classId == kClassVolume;
}

// A volume root by its recorded attributes: a volume, or a mount point the backup follows
// (its reparse bit not recorded) whose target is a volume's root.
bool CountsAsVolumeRoot(const ObjectState& state) {
  return IsVolumeRootEntry(state.classId, SvcGetOSVersion(), state.recorded, state.entry.reparseTag,
                           state.resolutionFlags);
}

// The entry's facts: a volume's root from its handle, any other entry by a search of its
// parent, so that its wide name is taken as the walk listed it.
uint32_t ReadEntry(const ObjectState& state, std::u16string* shortName, EntryInfo* entry) {
  if (IsVolumeRoot(state)) {
    UTL_ENTRY found{};
    const uint32_t status = UtlGetEntryInfo(state.io.c_str(), &found);
    if (status != SVC_OK) return status;
    entry->attributes = found.attributes;
    entry->creation = FileTimeOf(found.find.ftCreationTime);
    entry->access = FileTimeOf(found.find.ftLastAccessTime);
    entry->write = FileTimeOf(found.find.ftLastWriteTime);
    entry->size = 0;
    return SVC_OK;
  }
  std::u16string wide;
  if (WideName(state.io, &wide) != SVC_OK) return kStatusBadRecord;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), &found);
  if (search == INVALID_HANDLE_VALUE) return UtlMapOsError(GetLastError(), 0);
  // A search by name folds case: where names differ only in case, the entry is the one of
  // exactly this name ("pair" beside "PAIR").
  const std::u16string name = wide.substr(wide.find_last_of(u'\\') + 1);
  WIN32_FIND_DATAW next{};
  while (reinterpret_cast<const char16_t*>(found.cFileName) != name &&
         FindNextFileW(search, &next)) {
    if (reinterpret_cast<const char16_t*>(next.cFileName) == name) found = next;
  }
  FindClose(search);
  *entry = EntryOf(found);
  const auto* alternate = reinterpret_cast<const char16_t*>(found.cAlternateFileName);
  shortName->assign(alternate);
  return SVC_OK;
}

// The resolution flags of a reparse point from the sample target of its kind: a mount point's
// is a volume's root, a junction's and a link's a path beneath one.
uint32_t SampleFlags(const ObjectState& state) {
  const bool mount = state.classId == kClassMountPoint;
  const uint32_t tag =
      state.classId == kClassJunction ? kReparseMountPoint : state.entry.reparseTag;
  return ResolutionFlags(state.diskAttributes, tag, mount ? kSampleVolumeName : kSampleLinkTarget,
                         mount);
}

// Tag 42: a volume root's label, where it can be read and is not empty.
uint32_t PutLabel(_tagODSOBJECT* object, const ObjectState& state) {
  std::u16string root;
  if (WideName(VolumeRootOf(state.io), &root) != SVC_OK) return kStatusBadRecord;
  WCHAR label[kLabelUnits] = {};
  if (!GetVolumeInformationW(reinterpret_cast<LPCWSTR>(root.c_str()), label, kLabelUnits, nullptr,
                             nullptr, nullptr, nullptr, 0)) {
    Msg(kTraceOfs, "Ofs: Failed to get volume label on %s (%d)", state.live.c_str(),
        static_cast<int>(GetLastError()));
    return SVC_OK;
  }
  return PutWideText(&object->attributes, kTagVolumeLabel,
                     std::u16string(reinterpret_cast<const char16_t*>(label)));
}

// Tag 38: a compressed file's format, 1 where the file system does not tell it.
uint32_t PutCompression(_tagODSOBJECT* object, const ObjectState& state) {
  uint16_t format = 1;
  DWORD got = 0;
  if (!DeviceIoControl(state.data, FSCTL_GET_COMPRESSION, nullptr, 0, &format, sizeof format, &got,
                       nullptr)) {
    const DWORD error = GetLastError();
    Msg(kTraceOfs, "Ofs: Get compression error winEr:%ld ccode:%ld path:%s",
        static_cast<long>(error), static_cast<long>(UtlMapOsError(error, 3038)),
        state.live.c_str());
    format = 1;
  }
  uint8_t value[2] = {static_cast<uint8_t>(format), static_cast<uint8_t>(format >> 8)};
  return SvcPutTagBytes(&object->attributes, kTagCompression, sizeof value, value);
}

// A file beneath the volume's "System Volume Information" is opened so that the system's own
// writers may keep it open for deletion.
bool InSystemVolumeInformation(const _tagODSOBJECT* object) {
  uint32_t after = 0;
  for (uint32_t at = 0; at < object->path.count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(&object->path, at, &component) != SVC_OK) return false;
    if (component->classId == kClassVolume || component->classId == kClassMountPoint) {
      after = at + 1;
    }
  }
  const _tagDTBCOMP* next = nullptr;
  if (after >= object->path.count ||
      EntGetPathComponentPtr(&object->path, after, &next) != SVC_OK) {
    return false;
  }
  return strncasecmp(next->name, kSystemVolumeInformation, sizeof next->name) == 0;
}

bool IsDirectoryLike(const ObjectState& state) {
  if (state.diskAttributes != kUnknownAttributes) {
    return (state.diskAttributes & kAttributeDirectory) != 0;
  }
  return state.classId != kClassFile && state.classId != kClassFileLink;
}

bool OpensReparsePoint(const ObjectState& state, bool followLinks) {
  if (state.plain) return true;
  if (state.classId == kClassMountPoint) return (state.jobOptions & kJobNoReparseMount) == 0;
  const bool noReparsePoints = (state.jobOptions & kJobNoReparsePoints) != 0;
  if (IsLinkClass(state.classId)) return !followLinks && !noReparsePoints;
  return (state.diskAttributes & kAttributeReparse) != 0 && !noReparsePoints;
}

// Stream 1: the data handle with backup semantics, asking for less at each refusal.
uint32_t OpenData(const _tagODSOBJECT* object, bool followLinks, ObjectState* state) {
  const bool directory = IsDirectoryLike(*state);
  DWORD share = FILE_SHARE_READ;
  if (directory) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (InSystemVolumeInformation(object)) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  DWORD flags = kOpenFlags;
  if (OpensReparsePoint(*state, followLinks)) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  DWORD access = GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  if (!state->plain) {
    access |= kSystemSecurity;
    const uint32_t noTrustees = directory ? kJobNoParentTrustees : kJobNoChildTrustees;
    state->processSecurity = (state->jobOptions & noTrustees) == 0 ? TRUE : FALSE;
  }
  std::u16string wide;
  if (WideName(state->io, &wide) != SVC_OK) return kStatusBadRecord;
  const auto* name = reinterpret_cast<LPCWSTR>(wide.c_str());
  HANDLE handle = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE && (access & kSystemSecurity) != 0) {
    access &= ~kSystemSecurity;
    handle = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    access &= ~DWORD{FILE_WRITE_ATTRIBUTES};
    handle = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE && share != FILE_SHARE_READ) {
    handle = CreateFileW(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Msg(kTraceOfs, "Ofs: Open data failed winEr:%ld '%s'", static_cast<long>(error),
        state->live.c_str());
    return UtlMapOsError(error, 0);
  }
  state->data = handle;
  state->dataOpen = true;
  state->dataOff = state->plain && (directory || state->classId != kClassFile);
  return SVC_OK;
}

void CloseData(ObjectState* state) {
  if (!state->dataOpen) return;
  if (state->context != nullptr &&
      !BackupRead(state->data, nullptr, 0, nullptr, TRUE, FALSE, &state->context)) {
    const DWORD error = GetLastError();
    Msg(kTraceCritical, "Ofs: Backup read-write close failed (%ld) WinEr:%ld %s",
        static_cast<long>(UtlMapOsError(error, 0)), static_cast<long>(error), state->live.c_str());
  }
  state->context = nullptr;
  if (!CloseHandle(state->data)) {
    Msg(kTraceCritical, "Ofs: Failed to close data handle:%08X, WinErr:%ld",
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state->data)),
        static_cast<long>(GetLastError()));
  }
  state->data = INVALID_HANDLE_VALUE;
  state->dataOpen = false;
}

// The data ended: a file whose size or last write moved since the open was read while it
// changed, and its copy is no file that ever was.
uint32_t EndOfData(const ObjectState& state) {
  if (IsDirectoryLike(state) || (state.diskAttributes & kAttributeReparse) != 0) {
    return kStatusEndOfStream;
  }
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(state.data, &now)) return UtlMapOsError(GetLastError(), 0);
  const uint64_t size = uint64_t{now.nFileSizeHigh} << 32 | now.nFileSizeLow;
  if (size != state.entry.size || FileTimeOf(now.ftLastWriteTime) != state.entry.write) {
    Msg(kTraceCritical, "Ofs: File changed during backup, size %lu to %lu, '%s'",
        static_cast<unsigned long>(state.entry.size), static_cast<unsigned long>(size),
        state.live.c_str());
    return kStatusInUse;
  }
  return kStatusEndOfStream;
}

uint32_t RecordAttributes(_tagODSOBJECT* object, ObjectState* state) {
  std::u16string shortName;
  uint32_t status = ReadEntry(*state, &shortName, &state->entry);
  if (status != SVC_OK) return status;
  state->diskAttributes = state->entry.attributes;
  state->keptAccess = true;
  status = PutWideText(&object->attributes, kTagShortName, shortName);
  if (status != SVC_OK) return status;
  uint32_t recorded = state->diskAttributes;
  if ((object->objectFlags & kOpenKeepArchive) == 0) recorded |= kAttributeArchive;
  if (state->plain) recorded &= ~kPlainDropped;
  const uint32_t noReparse =
      state->classId == kClassMountPoint ? kJobNoReparseMount : kJobNoReparsePoints;
  if ((state->jobOptions & noReparse) != 0) recorded &= ~uint32_t{kAttributeReparse};
  int32_t bias = 0;
  SUP_IGNORE_STATUS(SvcGetUtcBiasTime(&bias));
  status = PutTimes(&object->attributes, recorded, state->entry, bias);
  state->recorded = recorded;
  if (status == SVC_OK && (state->diskAttributes & kAttributeReparse) != 0) {
    state->resolutionFlags = SampleFlags(*state);
    status = PutReparse(&object->attributes, state->entry.reparseTag, state->resolutionFlags);
    // The plain format carries a link as the cross-platform link record.
    if (status == SVC_OK && state->plain && IsLinkClass(state->classId)) {
      status = PutLinkRecord(&object->attributes, state->io, state->live, state->diskAttributes,
                             state->entry.reparseTag);
    }
  }
  if (status == SVC_OK && CountsAsVolumeRoot(*state)) status = PutLabel(object, *state);
  return status;
}

uint32_t OpenForBackup(_tagODSOBJECT* object, ObjectState* state) {
  state->jobOptions = JobOptionsWord(object);
  state->plain = (state->jobOptions & kJobNoNativeData) != 0;
  state->classId = object->classId;
  object->value44 = kSignalValue;
  object->value45 = 0;
  object->value20 = 0;
  if (state->classId == kClassFileSystem) return SVC_OK;
  // A Unix agent's link is restored here, never backed up.
  if (state->classId == kClassUnixLink) return kStatusBadClass;
  uint32_t status = ResolvePath(&object->path, 0, object->task, &state->io, &state->live);
  if (status == SVC_OK) status = RecordAttributes(object, state);
  if (status != SVC_OK) return status;
  uint8_t page[kPageBytes] = {};
  status = CopyPage(page);
  if (status != SVC_OK) return status;
  const bool followLinks = PageWord(page, kPageFollowLinks) != 0;
  object->value20 = state->plain ? kFormatPlain : kFormatNative;
  if (CountsAsVolumeRoot(*state)) object->value45 = kKindVolumeRoot;
  if (state->classId == kClassMountPoint && OpensReparsePoint(*state, followLinks)) {
    object->value44 = kSignalReparseMount;
  }
  // An encrypted file travels in its raw form, where the system can give it.
  if (EncryptionEngine() && !state->plain && !IsDirectoryLike(*state) &&
      (state->diskAttributes & kAttributeEncrypted) != 0) {
    status = OpenRawExport(state->io, &state->raw);
  } else {
    status = OpenData(object, followLinks, state);
  }
  // A volume whose file system keeps no quotas, or a job that wants none, has no stream 4.
  bool quotas = false;
  if (status == SVC_OK && IsVolumeRoot(*state) && !state->plain) {
    status = OpenQuotaStream(state->classId, state->plain, state->jobOptions, state->io, &quotas,
                             &state->quota);
    if (!quotas) status = SVC_OK;
  }
  if (status == SVC_OK && state->dataOpen && (state->diskAttributes & kAttributeCompressed) != 0) {
    status = PutCompression(object, *state);
  }
  return status;
}

uint32_t Open(_tagODSOBJECT* object) {
  if (object->openMode == ODS_OPEN_RESTORE) return RestoreOpen(object);
  auto* state = new (std::nothrow) ObjectState;
  if (state == nullptr) return SVC_NO_MEMORY;
  uint32_t status = OpenForBackup(object, state);
  if (status == SVC_OK) status = KeepObject(object, state);
  if (status != SVC_OK) delete state;
  return status;
}

// The streams after `stream->value.u32` in the order 1, 5, 4, each where it is open.
uint32_t NextStream(_tagODSOBJECT* object, SVC_VARIANT* stream) {
  const ObjectState* state = StateOf(object);
  if (state == nullptr) return ODS_STATUS_END_OF_OBJECT;
  const uint32_t order[] = {0, 1, kStreamRaw, kStreamQuota};
  const bool open[] = {state->dataOpen, state->raw != nullptr, state->quota != nullptr};
  for (size_t after = 0; after < 3; ++after) {
    if (stream->value.u32 != order[after]) continue;
    for (size_t next = after; next < 3; ++next) {
      if (!open[next]) continue;
      stream->type = SVC_VT_NUMBER;
      stream->value.u32 = order[next + 1];
      return SVC_OK;
    }
  }
  return ODS_STATUS_END_OF_OBJECT;
}

uint32_t ReadPlain(ObjectState* state, uint64_t offset, uint8_t* data, uint32_t room, DWORD* got) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<int64_t>(offset);
  if (!SetFilePointerEx(state->data, at, nullptr, FILE_BEGIN)) {
    return UtlMapOsError(GetLastError(), 0);
  }
  if (ReadFile(state->data, data, room, got, nullptr)) return SVC_OK;
  // The end of the file is told the same way as an empty read: its size is looked at then.
  const DWORD error = GetLastError();
  *got = 0;
  return error == ERROR_HANDLE_EOF ? uint32_t{SVC_OK} : UtlMapOsError(error, 0);
}

uint32_t ReadNative(ObjectState* state, uint8_t* data, uint32_t room, DWORD* got) {
  if (BackupRead(state->data, data, room, got, FALSE, state->processSecurity, &state->context)) {
    return SVC_OK;
  }
  const uint32_t status = UtlMapOsError(GetLastError(), 0);
  SUP_IGNORE_STATUS(BackupRead(state->data, nullptr, 0, nullptr, TRUE, FALSE, &state->context));
  state->context = nullptr;
  return status;
}

uint32_t Read(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  ObjectState* state = StateOf(object);
  if (state == nullptr || state->classId == kClassFileSystem) return ODS_STATUS_END_OF_OBJECT;
  SYSDATA header = PrvGetHeader(buffer);
  const uint32_t room = header.uncSize;
  header.compType = 0;
  header.uncSize = 0;
  PrvSetHeader(buffer, header);
  // The raw export fills buffers of its own; the read's buffer stays empty.
  if (header.logStrId == kStreamRaw && state->raw != nullptr) {
    return ReadRawStream(state->raw, object);
  }
  if (header.logStrId == kStreamQuota && state->quota != nullptr) {
    uint32_t got = 0;
    const uint32_t status = ReadQuotaStream(state->quota, PrvBufferData(buffer), room, &got);
    header.uncSize = got;
    PrvSetHeader(buffer, header);
    return status;
  }
  if (header.logStrId != 1 || !state->dataOpen || state->dataOff) return kStatusEndOfStream;
  DWORD got = 0;
  const uint32_t status = state->plain
                              ? ReadPlain(state, header.offset, PrvBufferData(buffer), room, &got)
                              : ReadNative(state, PrvBufferData(buffer), room, &got);
  if (status != SVC_OK) return status;
  if (got == 0) return EndOfData(*state);
  header.uncSize = got;
  PrvSetHeader(buffer, header);
  return SVC_OK;
}

// Reading moved the source's last-access time; it goes back, through a handle of its own
// where the data handle may not write attributes. Not from a shadow copy, whose reads leave
// the live file alone.
void PutBackAccessTime(ObjectState* state) {
  if (!state->dataOpen || state->io != state->live || !state->keptAccess) return;
  const FILETIME access = FileTimeFrom(state->entry.access);
  if (SetFileTime(state->data, nullptr, &access, nullptr)) return;
  const DWORD first = GetLastError();
  CloseData(state);
  std::u16string wide;
  if (WideName(state->live, &wide) != SVC_OK) return;
  const HANDLE again =
      CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool set = again != INVALID_HANDLE_VALUE && SetFileTime(again, nullptr, &access, nullptr);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  if (!set && first != 0) {
    Msg(kTraceOfs, "Ofs: Close SetFileTime failed osEr:%ld '%s'", static_cast<long>(first),
        state->live.c_str());
  }
}

// A source read whole loses its archive bit, and nothing else of its attributes.
void ClearArchive(const _tagODSOBJECT* object, const ObjectState& state) {
  if ((object->objectFlags & kCloseReadCompletely) == 0 ||
      (object->objectFlags & kOpenKeepArchive) != 0) {
    return;
  }
  if (state.diskAttributes == kUnknownAttributes) {
    Msg(kTraceCritical, "Ofs: Unexpected, Cached attributes not set but should be, '%s'",
        state.live.c_str());
    return;
  }
  std::u16string io;
  std::u16string live;
  if (WideName(state.io, &io) != SVC_OK || WideName(state.live, &live) != SVC_OK) return;
  if ((state.diskAttributes & kAttributeSystem) != 0) {
    const DWORD now = GetFileAttributesW(reinterpret_cast<LPCWSTR>(io.c_str()));
    if (now == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      Msg(kTraceOfs,
          "Ofs: Unexpected get disk attributes failed, Os Error:%ld, (%ld) attr:%08X, '%s'",
          static_cast<long>(error), static_cast<long>(UtlMapOsError(error, 0)), now,
          state.live.c_str());
    } else if (now != state.diskAttributes) {
      Msg(kTraceCritical, "Ofs: Unexpected attributes mismatch, disk:%08X, cached:%08X, '%s'",
          static_cast<uint32_t>(now), state.diskAttributes, state.live.c_str());
    }
  }
  if ((state.diskAttributes & kAttributeArchive) == 0) return;
  if (!SetFileAttributesW(reinterpret_cast<LPCWSTR>(live.c_str()),
                          state.diskAttributes & ~uint32_t{kAttributeArchive})) {
    Msg(kTraceOfs, "Ofs: Clear archive bit failed winEr:%ld '%s'",
        static_cast<long>(GetLastError()), state.live.c_str());
  }
}

ObjectState::~ObjectState() {
  CloseData(this);
  CloseRawStream(raw);
  CloseQuotaStream(quota);
}

uint32_t ObjectState::Close(_tagODSOBJECT* object) {
  // The attributes first: a change of them must not move the time put back after it.
  ClearArchive(object, *this);
  PutBackAccessTime(this);
  CloseData(this);
  CloseRawStream(raw);
  raw = nullptr;
  CloseQuotaStream(quota);
  quota = nullptr;
  return SVC_OK;
}

uint32_t Close(_tagODSOBJECT* object) {
  OpenObject* state = TakeObject(object);
  if (state == nullptr) return SVC_OK;
  const uint32_t status = state->Close(object);
  delete state;
  return status;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

}  // namespace

namespace wofs {

uint32_t ServeObject(uint32_t command, SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(object);
    case IOCMD_ODS_NEXT_STREAM:
      return NextStream(object, &arguments[1]);
    case IOCMD_ODS_OBJECT_WRITE:
      return RestoreWrite(object, arguments[1].type == SVC_VT_POINTER
                                      ? static_cast<_tagSYSIO*>(arguments[1].value.pointer)
                                      : nullptr);
    case IOCMD_ODS_OBJECT_READ:
      return Read(object, arguments[1].type == SVC_VT_POINTER
                              ? static_cast<_tagSYSIO*>(arguments[1].value.pointer)
                              : nullptr);
    default:
      return Close(object);
  }
}

uint32_t JobOptionsWord(const _tagODSOBJECT* object) {
  uint8_t options[kJobOptionsBytes] = {};
  if (object->task == nullptr ||
      OdsClsGetJobOptions(object->task, sizeof options, options) != SVC_OK) {
    return 0;
  }
  return bytes::GetU32(options + kJobOptionsWordAt);
}

void LogSkipped(const _tagODSTSK* task, uint32_t status, const _tagDTBPATH* path,
                const std::string& name) {
  char display[kNativePathBytes + 1] = {};
  if (path == nullptr ||
      EntConvertToDisplayPath(path, kClassMachine, sizeof display, display) != SVC_OK) {
    display[0] = 0;
  }
  std::string text = display;
  if (!name.empty()) text += (text.empty() ? "" : "/") + name;
  Msg(kTraceCritical, "Ofs: Skipped, status %ld, '%s'", static_cast<long>(status), text.c_str());
  if (task != nullptr) SUP_IGNORE_STATUS(OdsClsLogStringError(task, status, text.c_str()));
}

OpenObject* FindObject(const _tagODSOBJECT* object) {
  SvcLockGuard hold(g_table.lock, g_table.pin);
  if (!hold.held() || g_table.objects == nullptr) return nullptr;
  const auto found = g_table.objects->find(object);
  return found != g_table.objects->end() ? found->second : nullptr;
}

OpenObject* TakeObject(const _tagODSOBJECT* object) {
  SvcLockGuard hold(g_table.lock, g_table.pin);
  if (!hold.held() || g_table.objects == nullptr) return nullptr;
  const auto found = g_table.objects->find(object);
  if (found == g_table.objects->end()) return nullptr;
  OpenObject* state = found->second;
  g_table.objects->erase(found);
  return state;
}

uint32_t KeepObject(const _tagODSOBJECT* object, OpenObject* state) {
  SvcLockGuard hold(g_table.lock, g_table.pin);
  if (!hold.held()) return hold.status();
  if (g_table.objects == nullptr) return SVC_NOT_RUNNING;
  try {
    (*g_table.objects)[object] = state;
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  }
  return SVC_OK;
}

bool RestoredDirectory(const std::string& path, const std::string& parent, const EntryTimes* own,
                       EntryTimes* times) {
  SvcLockGuard hold(g_table.lock, g_table.pin);
  if (!hold.held() || g_table.directories == nullptr) return false;
  std::map<std::string, EntryTimes>& kept = *g_table.directories;
  const std::string inside = path + "\\";
  for (auto at = kept.begin(); at != kept.end();) {
    const bool ancestor = inside.compare(0, at->first.size() + 1, at->first + "\\") == 0;
    at = ancestor ? std::next(at) : kept.erase(at);
  }
  try {
    if (own != nullptr) kept[path] = *own;
  } catch (const std::bad_alloc&) {
    // The directory's times stay as its close set them; those of the entries come later.
  }
  const auto found = kept.find(parent);
  if (found == kept.end()) return false;
  *times = found->second;
  return true;
}

uint32_t InitBackup() {
  uint32_t status = SvcAllocateResourceLockEx("Ofs: Open Objects", &g_table.lock, &g_table.pin);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(g_table.lock, g_table.pin);
  if (!hold.held()) return hold.status();
  g_table.objects = new (std::nothrow) std::map<const _tagODSOBJECT*, OpenObject*>;
  g_table.directories = new (std::nothrow) std::map<std::string, EntryTimes>;
  return g_table.objects != nullptr && g_table.directories != nullptr ? uint32_t{SVC_OK}
                                                                      : uint32_t{SVC_NO_MEMORY};
}

void DeinitBackup() {
  if (g_table.lock == 0) return;
  {
    SvcLockGuard hold(g_table.lock, g_table.pin);
    if (g_table.objects != nullptr) {
      // Objects the data stream never closed: their handles go with them.
      for (auto& [object, state] : *g_table.objects) delete state;
    }
    delete g_table.objects;
    g_table.objects = nullptr;
    delete g_table.directories;
    g_table.directories = nullptr;
  }
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(g_table.lock, &g_table.pin));
  g_table.lock = 0;
}

}  // namespace wofs
