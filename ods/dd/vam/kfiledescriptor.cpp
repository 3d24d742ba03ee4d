// The file-descriptor record: what a writer's file specification names, where its volume is
// mounted, and its print-out.
#include "kfiledescriptor.h"

#include <tuple>
#include <vector>

#include "kvsstext.h"
#include "sup/osdwin.h"
#include "winapi.h"

namespace vam {

namespace {

// Fills a descriptor from a writer's file specification or from a plain file path, then finds the
// volume and mount point of its directory. Both routes set the directory first and end in Locate,
// which works from it; only the writer's route expands environment variables and reads a backup
// type mask. The Windows calls write into a fixed buffer, and a result too long for it is raised
// as an error. The print-out reads the finished fields through the getters.
constexpr char kSource[] = "ods/dd/vam/kfiledescriptor";

struct MaskName {
  uint32_t bit;
  char const* name;
};
// The order of the rows is the order in which the names are printed.
constexpr MaskName kMaskNames[] = {
    {0x1, "VSS_FSBT_FULL_BACKUP_REQUIRED"},
    {0x2, "VSS_FSBT_DIFFERENTIAL_BACKUP_REQUIRED"},
    {0x4, "VSS_FSBT_INCREMENTAL_BACKUP_REQUIRED"},
    {0x8, "VSS_FSBT_LOG_BACKUP_REQUIRED"},
    {0x100, "VSS_FSBT_FULL_SNAPSHOT_REQUIRED"},
    {0x200, "VSS_FSBT_DIFFERENTIAL_SNAPSHOT_REQUIRED"},
    {0x400, "VSS_FSBT_INCREMENTAL_SNAPSHOT_REQUIRED"},
    {0x800, "VSS_FSBT_LOG_SNAPSHOT_REQUIRED"},
};
// The four backup bits together, 0x1 | 0x2 | 0x4 | 0x8; the snapshot bits below are the same
// pattern shifted left by eight.
constexpr uint32_t kAllBackup = 0xF;
constexpr uint32_t kAllSnapshot = 0xF00;

[[noreturn]] void RaiseWin32(uint32_t error, char const* method, unsigned line) {
  RaiseOfType(kTraceCritical, error, KB::KErrorBase::WIN32_ERROR, line, kSource, method);
}

// A text that would not fit the call's buffer whole is refused rather than cut.
[[noreturn]] void RaiseTooLong(char const* method, unsigned line) {
  Raise(kTraceCritical, SVC_WIN_BUFFER_TOO_SMALL, line, kSource, method);
}

KB::KString Expanded(KB::KString const& path, char const* method) {
  std::vector<WCHAR> buffer(kPathUnits);
  // A return of 0 is judged by the last error, so an older error must be cleared first or it would
  // be taken for this call's.
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = ExpandEnvironmentStringsW(WideOf(path).c_str(), buffer.data(), kPathUnits);
  if (needed == 0) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) RaiseWin32(error, method, __LINE__);
    return KB::KString();
  }
  // The returned size counts the closing NUL, so a result of exactly kPathUnits still fits.
  if (needed > kPathUnits) RaiseTooLong(method, __LINE__);
  return TextOf(std::u16string(buffer.data()));
}

// Windows may report a buffer that is too short under either of two codes; both become the one
// "too long" refusal. A failure that leaves no error code returns the zero-filled buffer, an empty
// text.
KB::KString MountPathOf(KB::KString const& path, char const* method) {
  std::vector<WCHAR> buffer(kPathUnits);
  SetLastError(ERROR_SUCCESS);
  if (!GetVolumePathNameW(WideOf(path).c_str(), buffer.data(), kPathUnits)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INSUFFICIENT_BUFFER) {
      RaiseTooLong(method, __LINE__);
    }
    if (error != ERROR_SUCCESS) RaiseWin32(error, method, __LINE__);
  }
  return TextOf(std::u16string(buffer.data()));
}

// Flags print as the number 1 or 0.
int Flag(bool flag) {
  return flag ? 1 : 0;
}

}  // namespace

KFileDescriptor::KFileDescriptor(char const* name) : KBase(name, true) {}

KFileDescriptor::~KFileDescriptor() = default;

// The specification and the recursive flag are read before the path is expanded, so that the
// messages of a failed expansion or lookup can show them next to the original path.
void KFileDescriptor::Initialize(KClientCtxBase*, IVssWMFiledesc* descriptor, int32_t type) {
  static constexpr char kMethod[] = "KFileDescriptor::Initialize";
  m_type = type;
  BSTR path = nullptr;
  CheckResult(descriptor->GetPath(&path), kMethod, __LINE__, kSource);
  const KB::KString original = TakeText(path);
  BSTR spec = nullptr;
  CheckResult(descriptor->GetFilespec(&spec), kMethod, __LINE__, kSource);
  m_fileSpec = TakeText(spec);
  bool recursive = false;
  CheckResult(descriptor->GetRecursive(&recursive), kMethod, __LINE__, kSource);
  m_recursive = recursive;
#if KR_VAM_VSS != 51
  // Where this block is compiled out, the mask keeps the 0 it was constructed with.
  DWORD mask = 0;
  CheckResult(descriptor->GetBackupTypeMask(&mask), kMethod, __LINE__, kSource);
  m_backupTypeMask = mask;
#endif
  try {
    m_path = Expanded(original, kMethod);
    Locate(kMethod);
  } catch (KB::KError const& error) {
    // No half-resolved location is left behind: the directory and mount point are emptied before
    // the error goes on to the caller. The messages use the unexpanded path, since the expanded
    // one may not exist.
    m_path.Empty();
    m_mountPath.Empty();
    Msg(kTraceCritical, "KFileDescriptor Failed to construct file descriptor from path %s %s",
        static_cast<char const*>(original), static_cast<char const*>(error.GetSummary()));
    Msg(kTraceCritical,
        "KFileDescriptor    Original descriptor Path:%s Filespec:%s Is recursive: %d",
        static_cast<char const*>(original), static_cast<char const*>(m_fileSpec),
        Flag(m_recursive));
    throw;
  }
}

// The path is taken as it stands, without expanding environment variables. If the lookup fails,
// the directory and specification stay set and only the mount point is emptied.
void KFileDescriptor::Initialize(KB::KString const& filePath) {
  static constexpr char kMethod[] = "KFileDescriptor::Initialize";
  std::tie(m_path, m_fileSpec) = SplitFile(filePath);
  m_recursive = false;
  m_type = kDescriptorFile;
  try {
    Locate(kMethod);
  } catch (KB::KError const&) {
    m_mountPath.Empty();
    throw;
  }
}

void KFileDescriptor::Set(KB::KString const& directory, KB::KString const& specification,
                          bool recursive) {
  // The joined path is split again by Initialize, which also resets the recursive flag to false;
  // the caller's flag must therefore be stored afterwards. If Initialize throws, it is not stored
  // at all.
  Initialize(AppendSep(directory) + specification);
  m_recursive = recursive;
}

// Needs m_path to be set already, since both the volume and the mount point are derived from it.
void KFileDescriptor::Locate(char const* method) {
  m_volume.Initialize(m_path);
  m_mountPath = MountPathOf(m_path, method);
}

KB::KString BackupTypeMaskNames(uint32_t mask) {
  KB::KString names;
#if KR_VAM_VSS == 51
  // The older interface has no mask: the line ends at its label.
  static_cast<void>(mask);
#else
  // A mask of 0x5 gives the full and the incremental backup names, each with its two blanks. With
  // 0xF all four backup names appear, and the combined name is added after them.
  for (MaskName const& row : kMaskNames) {
    if ((mask & row.bit) != 0) names += KB::KString(row.name) + "  ";
  }
  // Comparing with the whole group, not with zero, keeps the combined name for masks that have all
  // four bits set.
  if ((mask & kAllBackup) == kAllBackup) names += "VSS_FSBT_ALL_BACKUP_REQUIRED";
  if ((mask & kAllSnapshot) == kAllSnapshot) names += "VSS_FSBT_ALL_SNAPSHOT_REQUIRED";
#endif
  return names;
}

KB::KLogBase& operator<<(KB::KLogBase& log, KFileDescriptor const& descriptor) {
  log << descriptor.GetPath() << " " << descriptor.GetFileSpec() << "\n";
  log << "    Recursive: " << Flag(descriptor.IsRecursive());
  log << "    Type: " << descriptor.GetType();
  log << "    Backup Type Mask: " << BackupTypeMaskNames(descriptor.GetBackupTypeMask()) << "\n";
  log << "    Snap path: " << descriptor.GetVolume().GetGuidPath();
  log << "    Mount path: " << descriptor.GetMountPath() << "\n";
  return log;
}

}  // namespace vam
