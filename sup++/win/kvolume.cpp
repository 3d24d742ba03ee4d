// A volume by its unique volume name, found from a path beneath it or rebuilt from a record,
// its mount paths through the volume path-name call, and the lookups between paths, mount
// points, unique volume names and disks; the disk service gives a volume's type and plexes.
#include "sup++/win/kvolume.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "kglobal.h"
#include "kwin_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/kutil.h"
#include "sup++/win/kwinmountmgrapi.h"
#include "sup++/win/kwinutil.h"
#include "sup/osdwindisk.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace KB {

namespace {

// Identifies a Windows volume and answers questions about it from a cache filled on demand. An
// Initialize overload comes first: given a path it settles just the name, drive type and snapshot
// flag, given a record it marks every part as loaded. The loaders for volume information, mount
// paths and plexes return at once when their flag is set; otherwise they ask Windows or the disk
// service and store the answer, so even const getters can change the object. The remaining
// functions translate between paths, mount points and unique names, or list what the system has.
constexpr char kSourceFile[] = "sup++/win/kvolume";
constexpr DWORD kPathUnits = 260;
// VDS_VOLUME_TYPE values.
constexpr uint32_t kSimpleVolume = 10;
constexpr uint32_t kSpannedVolume = 11;
constexpr uint32_t kStripedVolume = 12;
constexpr uint32_t kMirroredVolume = 13;
constexpr uint32_t kParityVolume = 14;

// The label and file-system name buffers, in UTF-16 units.
constexpr DWORD kInfoUnits = 261;
// The path map of the Windows directory.
constexpr unsigned int kWindowsPathMap = 12;
// Windows XP's version (major 5, minor 1): the disk service came after it.
constexpr uint32_t kWindowsXp = 0x501;
// The first request's size of the path-name list, in UTF-16 units.
constexpr DWORD kPathNameUnits = 256;
// The result buffer of a mount point's volume name, in bytes.
constexpr uint32_t kMountNameBytes = 512;
// The volume search's name buffer, in bytes.
constexpr uint32_t kVolumeNameBytes = 4096;

// __LINE__ expands here, so errors raised through this helper all carry the same line number; the
// function name is what tells the callers apart.
[[noreturn]] void Raise(unsigned int code, KErrorBase::ERROR_TYPE type, char const* function) {
  RaiseWin(TRACE_CRITICAL, code, type, kSourceFile, function, __LINE__);
}

// Byte order of the names with ASCII letters folded to lower case.
int CompareFolded(KString const& left, KString const& right) {
  char const* a = left;
  char const* b = right;
  for (;; ++a, ++b) {
    // The casts to unsigned char keep bytes above 127 from comparing as negative numbers where
    // char is signed.
    const auto x = static_cast<unsigned char>(FoldedUnit(static_cast<unsigned char>(*a)));
    const auto y = static_cast<unsigned char>(FoldedUnit(static_cast<unsigned char>(*b)));
    // The terminator takes part in the comparison, so a prefix sorts first: for "C:" and "c:\" the
    // first two bytes fold equal, then 0 meets the backslash and the result is -1.
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// The list's entry `number`; 36 at or beyond its count.
template <typename List>
typename List::value_type const& Nth(List const& list, unsigned long number, char const* function) {
  // The check must come before std::advance, because moving a list iterator past the end is
  // undefined. An empty list refuses number 0 as well.
  if (number >= list.size()) Raise(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function);
  auto at = list.begin();
  std::advance(at, number);
  return *at;
}

}  // namespace

// The other constructors delegate to this one, so m_mountPaths points to a list before Initialize
// or CopyFrom dereferences it without a check.
KVolume::KVolume(char const* name)
    : KBase(name, true), m_mountPaths(std::make_unique<std::list<MountPath>>()) {}

KVolume::KVolume(KString const& path, char const* name) : KVolume(name) {
  Initialize(path);
}

KVolume::KVolume(_tagVOL_INFO const& info, char const* name) : KVolume(name) {
  Initialize(info);
}

KVolume::KVolume(KVolume const& other, char const* name) : KVolume(name) {
  CopyFrom(other);
}

KVolume& KVolume::operator=(KVolume const& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

KVolume::~KVolume() = default;

// The flags travel with the data, so a copy of a loaded volume does not ask Windows again. The
// mount path list is copied by content, not by pointer, which lets the two objects change
// independently afterwards.
void KVolume::CopyFrom(KVolume const& other) {
  m_info = other.m_info;
  m_plexes = other.m_plexes;
  m_kernelPaths = other.m_kernelPaths;
  m_volumeInfoLoaded = other.m_volumeInfoLoaded;
  m_mountPathsLoaded = other.m_mountPathsLoaded;
  m_plexesLoaded = other.m_plexesLoaded;
  m_kernelPathsLoaded = other.m_kernelPathsLoaded;
  m_initialized = other.m_initialized;
  *m_mountPaths = *other.m_mountPaths;
}

void KVolume::RequireInitialized(char const* function) const {
  if (!m_initialized) Raise(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, function);
}

// Puts the object back into the state where RequireInitialized refuses it. The overloads start
// here and set m_initialized last, so an error on the way leaves an unusable object rather than a
// mix of old and new data.
void KVolume::Initialize() {
  m_info = _tagVOL_INFO();
  m_plexes.clear();
  m_kernelPaths.clear();
  m_mountPaths->clear();
  SetLoaded(false);
  m_initialized = false;
}

void KVolume::SetLoaded(bool loaded) {
  m_volumeInfoLoaded = loaded;
  m_mountPathsLoaded = loaded;
  m_plexesLoaded = loaded;
  m_kernelPathsLoaded = loaded;
}

void KVolume::Initialize(KString const& path) {
  Initialize();
  // An empty path is no error here: the object stays uninitialized, and the first method that
  // calls RequireInitialized raises SVC_BAD_ARGUMENT.
  if (path.IsEmpty()) return;
  KString expanded = AppendWinPathSep(path);
  if (expanded.Find(static_cast<unsigned char>('%')) != KString::NOT_FOUND) {
    expanded = KWinUtil::ExpandEnvironmentMacros(expanded);
  }
  bool snapshot = false;
  const KString volume = KWinUtil::GetVolumeFromPath(expanded, &snapshot);
  // A snapshot skips both lookups below: it counts as a fixed drive and keeps the name
  // GetVolumeFromPath gave as its identity.
  unsigned long type = DRIVE_FIXED;
  KString guid = volume;
  if (!snapshot) {
    type = ::GetDriveTypeW(WideText(AppendWinPathSep(volume)).c_str());
    // A network drive is known by its designation; every other volume by its unique name.
    if (type != DRIVE_REMOTE) guid = GetUniqueVolumeNameForPath(expanded);
  }
  // The members are written after the lookups that can raise, so no half-filled record is left
  // behind.
  m_info.guid = guid;
  m_info.driveType = static_cast<uint32_t>(type);
  m_info.isSnapshot = snapshot;
  m_initialized = true;
}

void KVolume::Initialize(_tagVOL_INFO const& info) {
  Initialize();
  m_info = info;
  // With every flag set, the loaders do not replace the record's values, nor the plexes and paths
  // that the caller adds afterwards.
  SetLoaded(true);
  m_initialized = true;
}

void KVolume::AddPlex(KVolumePlex const& plex) {
  m_plexes.push_back(plex);
}

void KVolume::AddKernelPath(_tagKERNEL_PATH const& path) {
  RequireInitialized("KB::KVolume::AddKernelPath");
  m_kernelPaths.push_back(path);
}

void KVolume::AddMountPath(MountPath const& path) {
  m_mountPaths->push_back(path);
}

unsigned long KVolume::GetDriveTypeW() const {
  RequireInitialized("KB::KVolume::GetDriveTypeW");
  return m_info.driveType;
}

// Works in two steps: the path leads to the mount point it lies beneath, and that mount point
// leads to the volume's unique name.
KString KVolume::GetUniqueVolumeNameForPath(KString const& path) {
  std::u16string wide = WideText(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // The error is read straight away because the GetDriveTypeW call in the next condition may
  // overwrite it.
  const DWORD missing = GetLastError();
  // Failing attributes alone do not stop the lookup: a path that does not exist still goes on to
  // the mount point call, unless its drive type is unknown too.
  if (attributes == INVALID_FILE_ATTRIBUTES && ::GetDriveTypeW(wide.c_str()) == DRIVE_UNKNOWN) {
    const DWORD error = missing;
    Msg(TRACE_CRITICAL, "Failed to get unique volume name for path %s",
        static_cast<char const*>(path));
    Raise(error, KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test, so it is ruled out
  // first. A directory may itself be a mount point and is handed on with a trailing backslash; a
  // file name stays as it is.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (wide.empty() || wide.back() != u'\\')) {
    wide += u'\\';
  }
  Msg(TRACE_SOFTBUS, "Getting path name %s", static_cast<char const*>(path));
  std::vector<WCHAR> mountPoint(kPathUnits);
  if (!::GetVolumePathNameW(wide.c_str(), mountPoint.data(), kPathUnits)) {
    Raise(GetLastError(), KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  std::vector<WCHAR> name(kPathUnits);
  // This call requires a mount point that ends in a backslash, which is the form
  // GetVolumePathNameW returns.
  if (!::GetVolumeNameForVolumeMountPointW(mountPoint.data(), name.data(), kPathUnits)) {
    const DWORD error = GetLastError();
    Msg(TRACE_CRITICAL, "Failed to get unique volume name for mount point: %s %lu",
        static_cast<char const*>(TextOfUnits(mountPoint.data(), kPathUnits)),
        static_cast<unsigned long>(error));
    Raise(error, KErrorBase::WIN32_ERROR, "KB::KVolume::GetUniqueVolumeNameForPath");
  }
  return TextOfUnits(name.data(), kPathUnits);
}

void KVolume::LoadVolumeInfo() const {
  constexpr char kFunction[] = "KB::KVolume::LoadVolumeInfo";
  RequireInitialized(kFunction);
  if (m_volumeInfoLoaded) return;
  // Removable, network and other drives that are not fixed keep the fields Initialize gave them;
  // they are marked as loaded without a query for label, file system or type.
  if (m_info.driveType != DRIVE_FIXED) {
    m_volumeInfoLoaded = true;
    return;
  }
  const std::u16string root = WideText(m_info.guid);
  // Label, file system and cluster size are stored after both calls have succeeded. Raise serves
  // as the jump to the handler, which blanks all three, so a volume Windows cannot read still gets
  // through the rest of the load.
  try {
    std::vector<WCHAR> label(kInfoUnits);
    std::vector<WCHAR> fsType(kInfoUnits);
    if (!::GetVolumeInformationW(root.c_str(), label.data(), kInfoUnits, nullptr, nullptr, nullptr,
                                 fsType.data(), kInfoUnits)) {
      Raise(GetLastError(), KErrorBase::WIN32_ERROR, kFunction);
    }
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, nullptr, nullptr)) {
      Raise(GetLastError(), KErrorBase::WIN32_ERROR, kFunction);
    }
    m_info.label = TextOfUnits(label.data(), kInfoUnits);
    m_info.fsType = TextOfUnits(fsType.data(), kInfoUnits);
    // For example, 8 sectors per cluster of 512 bytes each give 4096.
    m_info.clusterSize = sectorsPerCluster * bytesPerSector;
  } catch (KError const& error) {
    Msg(TRACE_SOFTBUS, "[KB::KVolume] Failed to get volume information %s",
        static_cast<char const*>(error.GetSummary()));
    m_info.label.Empty();
    m_info.fsType.Empty();
    m_info.clusterSize = 0;
  }
  // The names compared below lose their trailing separator on both sides, so that a difference
  // there does not hide a match.
  const KString own = KUtil::RemovePathSep(m_info.guid);
  // Where Windows cannot name its boot volume, this volume is not known as it.
  try {
    m_info.bootVolume = KUtil::RemovePathSep(KWinUtil::GetBootVolume()) == own;
  } catch (KError const&) {
    m_info.bootVolume = false;
  }
  // Unlike the boot volume lookup, an error here leaves the method. The loaded flag is then still
  // false, and the next getter runs the whole query again.
  m_info.systemVolume =
      KUtil::RemovePathSep(GetUniqueVolumeNameForPath(KUtil::GetPathMap(kWindowsPathMap))) == own;
  // Windows before Vista has no disk service to ask; one that cannot answer leaves the type 0.
  m_info.volumeType = 0;
  // The major version sits in the byte above the minor one: 6.1 is 0x601 and passes, while 5.1 is
  // 0x501 and does not.
  if (SvcGetOSVersion() > kWindowsXp) {
    try {
      const KVdsApi local("KVdsApi");
      m_info.volumeType = VdsClient(local).GetVolumeType(m_info.guid);
    } catch (KError const&) {
      m_info.volumeType = 0;
    }
  }
  m_volumeInfoLoaded = true;
}

KVolume::_tagVOL_INFO KVolume::GetVolumeInfo() const {
  LoadVolumeInfo();
  return m_info;
}

KString KVolume::GetLabel() const {
  LoadVolumeInfo();
  return m_info.label;
}

KString KVolume::GetFsType() const {
  LoadVolumeInfo();
  return m_info.fsType;
}

unsigned long KVolume::GetClusterSize() const {
  LoadVolumeInfo();
  return m_info.clusterSize;
}

bool KVolume::IsBoot() const {
  LoadVolumeInfo();
  return m_info.bootVolume;
}

bool KVolume::IsSystem() const {
  LoadVolumeInfo();
  return m_info.systemVolume;
}

bool KVolume::IsCompressed() const {
  LoadVolumeInfo();
  return m_info.compressed;
}

uint32_t KVolume::GetVolumeType() const {
  LoadVolumeInfo();
  return m_info.volumeType;
}

uint64_t KVolume::GetVolumeSize() const {
  LoadVolumeInfo();
  if (m_plexes.empty()) return 0;
  // One plex is enough, since the plexes of a mirrored volume are copies of each other: two plexes
  // with one extent of 100 bytes each count as 100, not 200.
  KVolumePlex const& first = m_plexes.front();
  uint64_t size = 0;
  // GetExtentCount raises for a plex that was never given an extent, so such a front plex ends in
  // an error and not in a size of 0.
  for (unsigned long i = 0; i < first.GetExtentCount(); ++i) size += first.GetExtent(i).size;
  return size;
}

void KVolume::LoadMountPaths() const {
  constexpr char kFunction[] = "KB::KVolume::LoadMountPaths";
  RequireInitialized(kFunction);
  if (m_mountPathsLoaded) return;
  // Paths that AddMountPath put on a volume initialized from a path are dropped at the first load;
  // the system's list replaces them.
  m_mountPaths->clear();
  KGlobal* global = SvcGetGlobal();
  if (global == nullptr) Raise(SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kFunction);
  const std::u16string volume = WideText(m_info.guid);
  std::vector<WCHAR> names(kPathNameUnits);
  DWORD returned = 0;
  // At most two requests are made. If the first offers 256 units and fails with ERROR_MORE_DATA
  // and 300 returned, the buffer grows to 300 and the call is repeated. A second failure, or a
  // returned size that would not enlarge the buffer, is raised, which keeps the loop from running
  // on.
  for (int attempt = 0;; ++attempt) {
    if (global->GetV6Api().GetVolumePathNamesForVolumeNameW(
            volume.c_str(), names.data(), static_cast<DWORD>(names.size()), &returned)) {
      break;
    }
    const DWORD error = GetLastError();
    // One second request at the size the call asked for.
    if (error != ERROR_MORE_DATA || attempt != 0 || returned <= names.size()) {
      Raise(error, KErrorBase::WIN32_ERROR, kFunction);
    }
    names.assign(returned, u'\0');
  }
  // Names up to the empty one, each within what the call returned.
  const size_t end = std::min<size_t>(returned != 0 ? returned : names.size(), names.size());
  // Each name ends in a 0 unit and an empty name ends the list. With "C:\" and "D:\m\" the first
  // name stops at 3, the second starts at 4 and stops at 9, and the 0 at 10 ends the loop. The
  // bound is tested before the unit is read, so a list without its final 0 stays inside the
  // buffer.
  for (size_t start = 0; start < end && names[start] != u'\0';) {
    size_t stop = start;
    while (stop < end && names[stop] != u'\0') ++stop;
    const KString name = TextOfUnits(names.data() + start, stop - start);
    try {
      // The destination is looked up before the pair is built, so an error there adds nothing to
      // the list and the loop goes on with the next name.
      m_mountPaths->emplace_back(name, GetMountPathDestination(name));
    } catch (KError const&) {
      // A path that resolves to no volume is no mount path of it.
    }
    start = stop + 1;
  }
  m_mountPathsLoaded = true;
}

unsigned long KVolume::GetMountPathCount() const {
  LoadMountPaths();
  return static_cast<unsigned long>(m_mountPaths->size());
}

KVolume::MountPath KVolume::GetMountPath(unsigned long number) const {
  LoadMountPaths();
  return Nth(*m_mountPaths, number, "KB::KVolume::GetMountPath");
}

KString KVolume::GetDriveLetterPath() const {
  LoadMountPaths();
  // A drive letter's root, not just any path with a colon: a folder mount point on a drive
  // ("C:\mnt\f\") is no drive letter of the volume.
  for (MountPath const& path : *m_mountPaths) {
    if (IsPathDriveLetter(path.first)) return path.first;
  }
  // A volume mounted just in folders, or nowhere, has no drive letter; callers get SVC_NOT_FOUND
  // and not an empty path.
  Raise(SVC_NOT_FOUND, KErrorBase::KB_ERROR, "KB::KVolume::GetDriveLetterPath");
}

// The mount manager is asked by the volume's kernel device, which its GUID name leads to through
// the volume service's client, not built yet: the kernel paths are those a record's caller adds.
void KVolume::LoadKernelPaths() const {
  RequireInitialized("KB::KVolume::LoadKernelPaths");
  m_kernelPathsLoaded = true;
}

unsigned long KVolume::GetKernelPathCount() const {
  LoadKernelPaths();
  return static_cast<unsigned long>(m_kernelPaths.size());
}

KVolume::_tagKERNEL_PATH KVolume::GetKernelPath(unsigned long number) const {
  return Nth(m_kernelPaths, number, "KB::KVolume::GetKernelPath");
}

// The disk service gives the plexes; a volume it cannot answer for has none.
void KVolume::LoadPlexes() const {
  RequireInitialized("KB::KVolume::LoadPlexes");
  if (m_plexesLoaded) return;
  try {
    const KVdsApi local("KVdsApi");
    VdsClient(local).GetVolumePlexes(*this, m_plexes);
  } catch (KError const&) {
    // The client may have appended some plexes before it failed, so a partial set is thrown away.
    m_plexes.clear();
  }
  // A failure counts as an answer too: the service is not asked again until Initialize resets the
  // flag.
  m_plexesLoaded = true;
}

unsigned long KVolume::GetPlexCount() const {
  LoadPlexes();
  return static_cast<unsigned long>(m_plexes.size());
}

KVolumePlex KVolume::GetPlex(unsigned long number) const {
  LoadPlexes();
  return Nth(m_plexes, number, "KB::KVolume::GetPlex");
}

// Identity is the name alone, without regard to ASCII case; no load is triggered, and differing
// labels or mount paths do not matter.
bool KVolume::operator==(KVolume const& other) const {
  return CompareFolded(m_info.guid, other.m_info.guid) == 0;
}

bool KVolume::operator<(KVolume const& other) const {
  return CompareFolded(m_info.guid, other.m_info.guid) > 0;
}

KString KVolume::GetVolumeTypeString() const {
  const uint32_t type = GetVolumeType();
  // Parity gets its text here because GetVolumeTypeDescription has no case for 14 and would answer
  // "Unknown".
  return type == kParityVolume ? KString("Striped with parity") : GetVolumeTypeDescription(type);
}

KString KVolume::GetVolumeTypeDescription(uint32_t volumeType) {
  switch (volumeType) {
    case kSimpleVolume:
      return "Simple";
    case kSpannedVolume:
      return "Spanned";
    case kStripedVolume:
      return "Striped";
    case kMirroredVolume:
      return "Mirrored";
    // This also covers type 0, which LoadVolumeInfo leaves when the disk service gave no answer.
    default:
      return "Unknown";
  }
}

KString KVolume::GetVolumePath(KString const& path) {
  std::vector<WCHAR> mountPoint(kPathUnits);
  if (!::GetVolumePathNameW(WideText(path).c_str(), mountPoint.data(), kPathUnits)) {
    Raise(GetLastError(), KErrorBase::WIN32_ERROR, "KB::KVolume::GetVolumePath");
  }
  return TextOfUnits(mountPoint.data(), kPathUnits);
}

KString KVolume::GetMountPathDestination(KString const& mountPath) {
  char name[kMountNameBytes] = {};
  const uint32_t status = SvcExtGetVolumeNameForVolumeMountPoint(mountPath, sizeof name, name);
  if (status == 0) return KString(name);
  // The error is built first and thrown last so that its summary can be traced in between.
  // LoadMountPaths relies on the throw to skip a name.
  const KError error = MakeWinError(TRACE_CRITICAL, status, KErrorBase::KB_ERROR, kSourceFile,
                                    "KB::KVolume::GetMountPathDestination", __LINE__);
  Msg(TRACE_SOFTBUS, "Failed to get volume name for mount path %s %s",
      static_cast<char const*>(mountPath), static_cast<char const*>(error.GetSummary()));
  throw error;
}

bool KVolume::IsPathDriveLetter(KString const& path) {
  const std::u16string text = WideText(path);
  const size_t colon = text.find(u':');
  // A colon at position 0 has no letter before it, and colon - 1 would wrap around. A unique
  // volume name without a colon is turned away here as well.
  if (colon == std::u16string::npos || colon == 0) return false;
  const char16_t letter = FoldedUnit(text[colon - 1]);
  if (letter < u'a' || letter > u'z') return false;
  // The letter test alone would also accept a folder such as C:\mnt\, so IsPathVolume has the last
  // word.
  return KWinUtil::IsPathVolume(path);
}

unsigned long KVolume::GetFirstVolumeDiskId(KString const& volumePath) {
  uint32_t disk = 0;
  if (const uint32_t status = SvcExtGetDiskIndexByPath(volumePath, &disk)) {
    Raise(status, KErrorBase::KB_ERROR, "KB::KVolume::GetFirstVolumeDiskId");
  }
  return disk;
}

KString KVolume::GetPathForUniqueVolumeName(KString const& path, bool mustMap) {
  // A temporary volume finds the mount paths, and the first of them then replaces the volume part
  // of the path. An empty path leaves this volume uninitialized, so the load raises
  // SVC_BAD_ARGUMENT.
  const KVolume volume(path);
  volume.LoadMountPaths();
  if (volume.m_mountPaths->empty()) {
    // Without a mount path, mustMap decides between handing the path back unchanged and raising
    // SVC_NOT_FOUND.
    if (!mustMap) return path;
    RaiseWin(TRACE_SUP_EXC, SVC_NOT_FOUND, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KVolume::GetPathForUniqueVolumeName", __LINE__);
  }
  return AppendWinPathSep(volume.m_mountPaths->front().first) +
         KWinUtil::RemoveVolumeFromPath(path);
}

void KVolume::BuildVolumeList(std::vector<KVolume>& volumes) {
  char name[kVolumeNameBytes] = {};
  SVC_FILE_HANDLE search = nullptr;
  uint32_t status = SvcExtFindFirstVolume(sizeof name, name, &search);
  // Remembered separately because status changes in the loop, while the search handle must be
  // closed whenever the first call succeeded.
  const bool opened = status == 0;
  while (status == 0) {
    try {
      KVolume volume("KVolume");
      volume.Initialize(KString(name));
      // Loaded before the copy goes into the vector, so the listed volumes carry their mount paths
      // and need no further query for them.
      volume.LoadMountPaths();
      volumes.push_back(volume);
    } catch (KError const& error) {
      // The first volume that fails ends the search. Its code is kept and raised after the handle
      // is closed, and the volumes found so far stay in the caller's vector.
      status = error.GetCcode();
      break;
    }
    status = SvcExtFindNextVolume(search, sizeof name, name);
  }
  if (opened) (void)SvcExtFindVolumeClose(search);
  // SVC_NOT_FOUND is taken as the end of the search, so a system that lists no volume gives an
  // empty result and no error.
  if (status != 0 && status != SVC_NOT_FOUND) {
    Raise(status, KErrorBase::KB_ERROR, "KB::KVolume::BuildVolumeList");
  }
}

void KVolume::BuildKernelPathList(std::vector<_tagKERNEL_PATH>& paths) {
  std::vector<KWinMountMgrApi::_tagMOUNT_INFO> points;
  KWinMountMgrApi("KWinMountMgrApi").QueryMountPaths_All(points);
  for (KWinMountMgrApi::_tagMOUNT_INFO const& point : points) {
    // The braces fill the record by position, so these three values must keep the order of its
    // members. Entries already in the vector are kept.
    paths.push_back({point.deviceName, point.symbolicName, point.identifier});
  }
}

}  // namespace KB
