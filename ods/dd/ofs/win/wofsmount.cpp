// The Windows file-system agent's reparse points (wofs_int.h): their targets read from the disk,
// the classes of listed junctions, the walk that enters each volume mounted in a folder once
// (a volume with an enabled drive letter is walked under its letter, one mounted in several
// folders under the first reached), and a mount point taken away before a restore writes a
// directory in its place.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sup/osdwin.h"
#include "sup/osdwindisk.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "wofs_int.h"
#include "wofsreparse.h"

namespace {

using namespace wofs;

constexpr char kVolumeNamePrefix[] = "\\\\?\\Volume{";
constexpr uint32_t kStatusNoFunction = 59;
constexpr uint32_t kStatusAgain = 62;
constexpr uint32_t kLocusOpenReparse = 0x47350045;
constexpr uint32_t kLocusReadReparse = 0x4735004F;
constexpr uint32_t kLocusOpenFinal = 0x473600C4;
constexpr DWORD kFinalNormalized = 0x0;
constexpr DWORD kFinalOpened = 0x8;

// DeleteVolumeMountPointW, bound from kernel32.dll at the agent's start.
void* g_deleteMountPoint = nullptr;
SVC_IMPORT g_imports[] = {
    {u"kernel32.dll", nullptr, nullptr, SVC_IMPORT_NOT_LOADED},
    {nullptr, "DeleteVolumeMountPointW", &g_deleteMountPoint, 0},
};
constexpr uint32_t kImportRows = sizeof g_imports / sizeof g_imports[0];

void TraceReparseFailure(uint32_t status, uint32_t locus, const std::string& path) {
  Msg(kTraceCritical, "Ofs: Failed to get windows reparse attributes,(%e) locus:%08X path:%s",
      status, locus, path.c_str());
}

HANDLE OpenEntry(const std::string& path, DWORD flags) {
  std::u16string wide;
  if (WideName(path, &wide) != SVC_OK) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// The target in the reparse data of the entry itself, read into the 0x4400-byte buffer.
uint32_t ReadReparseData(const std::string& path, std::string* target) {
  const HANDLE handle = OpenEntry(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    const uint32_t status = UtlMapOsError(GetLastError(), 0);
    TraceReparseFailure(status, kLocusOpenReparse, path);
    return status;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReparseBufferBytes]);
  if (buffer == nullptr) {
    CloseHandle(handle);
    Msg(kTraceCritical, "Ofs: Failed to allocate windows reparse attributes memory, size:%ld (%e)",
        static_cast<long>(kReparseBufferBytes), uint32_t{SVC_NO_MEMORY});
    return SVC_NO_MEMORY;
  }
  DWORD returned = 0;
  const BOOL read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                                    kReparseBufferBytes, &returned, nullptr);
  const DWORD error = read ? 0 : GetLastError();
  CloseHandle(handle);
  if (!read) {
    const uint32_t status = UtlMapOsError(error, 0);
    TraceReparseFailure(status, kLocusReadReparse, path);
    return status;
  }
  // Never more than the buffer, whatever the call claims.
  const size_t held = returned < kReparseBufferBytes ? returned : kReparseBufferBytes;
  return ReparseTarget(buffer.get(), held, kNativePathBytes, target);
}

// A symbolic link's final path, the link followed; false where it cannot be had.
bool FinalPath(const std::string& path, std::string* target) {
  const HANDLE handle = OpenEntry(path, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    TraceReparseFailure(UtlMapOsError(GetLastError(), 0), kLocusOpenFinal, path);
    return false;
  }
  std::vector<char> buffer(kNativePathBytes + 1, '\0');
  bool got = false;
  for (DWORD form : {kFinalNormalized, kFinalOpened}) {
    if (SvcExtGetFinalPathNameByHandle(handle, buffer.data(), kNativePathBytes + 1, form) ==
        SVC_OK) {
      got = true;
      break;
    }
  }
  CloseHandle(handle);
  if (got) *target = buffer.data();
  return got && !target->empty();
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t at = 0; at < a.size(); ++at) {
    if ((a[at] | 0x20) != (b[at] | 0x20) && a[at] != b[at]) return false;
  }
  return true;
}

std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  return path;
}

std::string WithoutSeparator(std::string path) {
  if (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// The volume name mounted at `point` (a folder with its separator); empty for none.
std::string MountedVolume(const std::string& point) {
  char name[kNativePathBytes + 1] = {};
  if (SvcExtGetVolumeNameForVolumeMountPoint(PlainPath(point).c_str(), sizeof name, name) !=
      SVC_OK) {
    return {};
  }
  return name;
}

// The entry of a path: its attributes and reparse tag, by a search of its parent (the long
// prefix kept, which the utility library's lookup takes for a wildcard).
uint32_t EntryAt(const std::string& path, uint32_t* attributes, uint32_t* tag) {
  std::u16string wide;
  if (WideName(WithoutSeparator(path), &wide) != SVC_OK) return kStatusBadRecord;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), &found);
  if (search == INVALID_HANDLE_VALUE) return UtlMapOsError(GetLastError(), 0);
  FindClose(search);
  const EntryInfo entry = EntryOf(found);
  *attributes = entry.attributes;
  *tag = entry.reparseTag;
  return SVC_OK;
}

// Step 4 of the walk, under the drive table's lock: 2 where a letter or another mount point
// reaches the volume, 62 for the same mount point again, else the volume registered and 0.
uint32_t Register(const std::vector<std::string>& letters, std::vector<MountEntry>* mounts,
                  const MountEntry& wanted) {
  for (const std::string& letter : letters) {
    if (!letter.empty() && SameName(letter, wanted.volume)) return SVC_NO_MORE;
  }
  for (MountEntry& entry : *mounts) {
    if (!entry.present) continue;
    uint32_t attributes = 0;
    uint32_t tag = 0;
    const bool same = SameName(MountedVolume(entry.mountPath), entry.volume) &&
                      EntryAt(entry.mountPath, &attributes, &tag) == SVC_OK && tag == entry.tag;
    if (!same) entry.present = false;
  }
  for (const MountEntry& entry : *mounts) {
    if (!entry.present || !SameName(entry.volume, wanted.volume)) continue;
    return SameName(entry.mountPath, wanted.mountPath) ? kStatusAgain : uint32_t{SVC_NO_MORE};
  }
  // Names the list's fields do not hold are not registered, and nothing is listed below.
  if (wanted.volume.size() > kNativePathBytes || wanted.mountPath.size() > kNativePathBytes) {
    Msg(kTraceOfs, "Ofs: Mount point names too long, volume:%ld path:%ld",
        static_cast<long>(wanted.volume.size()), static_cast<long>(wanted.mountPath.size()));
    return SVC_NO_MORE;
  }
  for (MountEntry& entry : *mounts) {
    if (entry.present) continue;
    entry = wanted;
    return SVC_OK;
  }
  mounts->push_back(wanted);
  return SVC_OK;
}

void TraceScanFailure(uint32_t status, uint32_t tag, const std::string& path) {
  Msg(kTraceCritical,
      "Ofs: Failed to scan reparse point (%ld) classId:%08X, repase type:%08X, path:%s",
      static_cast<long>(status), uint32_t{kClassMountPoint}, tag, path.c_str());
}

}  // namespace

namespace wofs {

uint32_t ReparseTargetOf(const std::string& path, uint32_t tag, std::string* target) {
  if (tag == kReparseMountPoint) return ReadReparseData(path, target);
  if (tag != kReparseSymbolicLink) return kStatusOtherReparse;
  if (SvcGetOSVersion() >= kVersionLinks && FinalPath(path, target)) return SVC_OK;
  return ReadReparseData(path, target);
}

uint32_t ResolveLink(uint32_t classId, const std::string& live, bool readTargets,
                     std::string* target, uint32_t* flags) {
  uint32_t attributes = classId == kClassFileLink
                            ? uint32_t{kAttributeReparse}
                            : uint32_t{kAttributeReparse | kAttributeDirectory};
  uint32_t tag = classId == kClassMountPoint || classId == kClassJunction ? kReparseMountPoint
                                                                          : kReparseSymbolicLink;
  std::string read = classId == kClassMountPoint ? kSampleVolumeName : kSampleLinkTarget;
  if (readTargets) {
    const uint32_t status = EntryAt(live, &attributes, &tag);
    if (status != SVC_OK) return status;
    // No reparse point (any longer): nothing to resolve.
    if ((attributes & kAttributeReparse) == 0) {
      *target = live;
      *flags = 0;
      return SVC_OK;
    }
    const uint32_t readStatus = ReparseTargetOf(WithoutSeparator(live), tag, &read);
    if (readStatus != SVC_OK) return readStatus;
  }
  *flags = ResolutionFlags(attributes, tag, read, UtlIsRootPath(read.c_str()) != 0);
  *target = std::move(read);
  return SVC_OK;
}

bool IsJunctionAt(const std::string& io, const EntryInfo& entry) {
  if ((entry.attributes & (kAttributeDirectory | kAttributeReparse)) !=
          (kAttributeDirectory | kAttributeReparse) ||
      entry.reparseTag != kReparseMountPoint) {
    return false;
  }
  std::string target;
  if (ReparseTargetOf(io, entry.reparseTag, &target) != SVC_OK) return false;
  const uint32_t flags =
      ResolutionFlags(entry.attributes, entry.reparseTag, target, UtlIsRootPath(target.c_str()));
  return (flags & kResolvedJunction) != 0;
}

uint32_t MountPointWalk(ODS_SCAN_HEAD* scan) {
  uint8_t page[kPageBytes];
  uint32_t status = CopyPage(page);
  if (status != SVC_OK) return status;
  if (PageWord(page, kPageEnumerateOnce) == 0) return SVC_OK;
  NativePaths paths;
  status = ResolvePaths(OdsClsGetScanPath(scan), kModeWalk, OdsClsGetScanTask(scan), true, &paths);
  if (status != SVC_OK) {
    TraceScanFailure(status, 0, paths.live);
    return SVC_NO_MORE;
  }
  uint32_t attributes = 0;
  uint32_t tag = 0;
  if (EntryAt(paths.live, &attributes, &tag) != SVC_OK || (attributes & kAttributeDirectory) == 0) {
    return SVC_NO_MORE;
  }
  if (!IsMountPointEntry(SvcGetOSVersion(), attributes, tag) ||
      (paths.flags & kResolvedJunction) != 0) {
    return SVC_OK;
  }
  // The volume behind it: the one holding a target that is no root, a root other than a
  // volume name itself, else the volume mounted at the mount point.
  std::string volumePath;
  if ((paths.flags & kResolvedRoot) == 0) {
    char root[kNativePathBytes + 1] = {};
    if (SvcExtGetVolumePathName(PlainPath(paths.target).c_str(), sizeof root, root) != SVC_OK) {
      return SVC_OK;
    }
    volumePath = root;
  } else if (paths.target.rfind(kVolumeNamePrefix, 0) != 0) {
    volumePath = paths.target;
  } else {
    volumePath = paths.live;
  }
  MountEntry wanted;
  if (!RootEnabled(WithSeparator(volumePath), &wanted.volume)) return SVC_NO_MORE;
  if (wanted.volume.empty()) return SVC_OK;
  wanted.present = true;
  wanted.registered = true;
  wanted.mountPath = WithSeparator(paths.live);
  wanted.flags = paths.flags;
  wanted.tag = tag;
  wanted.classId = kClassMountPoint;
  status =
      WithDriveTable([&](const std::vector<std::string>& letters, std::vector<MountEntry>* mounts) {
        return Register(letters, mounts, wanted);
      });
  if (status == SVC_OK || status == kStatusAgain) return SVC_OK;
  if (status != SVC_NO_MORE) TraceScanFailure(status, tag, paths.live);
  Msg(kTraceOfs, "Ofs: Volume %s of mount point %s walked elsewhere", wanted.volume.c_str(),
      paths.live.c_str());
  return SVC_NO_MORE;
}

uint32_t RemoveMountPoint(const std::string& path) {
  using Delete = BOOL (*)(LPCWSTR);
  const auto remove = reinterpret_cast<Delete>(g_deleteMountPoint);
  if (remove == nullptr) return kStatusNoFunction;
  std::u16string wide;
  if (WideName(WithSeparator(PlainPath(path)), &wide) != SVC_OK) return kStatusBadRecord;
  if (remove(reinterpret_cast<LPCWSTR>(wide.c_str()))) return SVC_OK;
  const DWORD error = GetLastError();
  Msg(kTraceOfs, "Ofs: Delete mountpoint error, winEr:%ld %s", static_cast<long>(error),
      path.c_str());
  return UtlMapOsError(error, 0);
}

uint32_t ReparseDataTarget(const std::string& path, std::string* target) {
  return ReadReparseData(path, target);
}

uint32_t ClearMountPoint(const std::string& path, uint32_t existing, uint32_t jobOptions) {
  const uint32_t mountLike = kAttributeDirectory | kAttributeReparse;
  if (existing == kUnknownAttributes || (existing & mountLike) != mountLike ||
      (jobOptions & kJobNoReparseMount) != 0) {
    return SVC_OK;
  }
  uint32_t attributes = 0;
  uint32_t tag = 0;
  if (EntryAt(path, &attributes, &tag) != SVC_OK ||
      !IsMountPointEntry(SvcGetOSVersion(), attributes, tag)) {
    return SVC_OK;
  }
  std::string target;
  if (ReparseTargetOf(path, tag, &target) != SVC_OK) return SVC_OK;
  const uint32_t flags = ResolutionFlags(attributes, tag, target, UtlIsRootPath(target.c_str()));
  if ((flags & kResolvedJunction) != 0) return SVC_OK;
  return RemoveMountPoint(path);
}

uint32_t InitMounts() {
  return SvcExtImportTable(g_imports, kImportRows);
}

void DeinitMounts() {
  SUP_IGNORE_STATUS(SvcExtUnimportTable(g_imports, kImportRows));
}

}  // namespace wofs
