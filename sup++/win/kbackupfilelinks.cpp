// A backup file's other names: on backup its hard links, short names and reparse target,
// gathered at the first question; on restore the links recorded for Close (or made at once
// when the file is closed) and the short names filed for the caller to commit.
#include <vector>

#include "kbackupfile_int.h"
#include "kbackupfiledata.h"
#include "kglobal.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kvolume.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfile";
constexpr DWORD kNameUnits = 260;
constexpr uint32_t kFirstLinkVersion = 0x600;

[[noreturn]] void RaiseIndex(char const* function, unsigned int line) {
  RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile, function, line);
}

}  // namespace

void KBackupFile::OpenForRead_Stage2() const {
  if (m_stageTwoDone || m_openMode == OPEN_NONE || m_openMode == OPEN_WRITE) return;
  if ((m_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && m_openMode != OPEN_STAT) {
    BuildHardLinkList();
  }
  if ((m_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    KFileUtil::GetReparseInfo(m_file, m_reparseTag, m_reparseTarget);
  }
  if (m_openMode != OPEN_STAT) BuildShortPathList();
  m_stageTwoDone = true;
}

void KBackupFile::BuildHardLinkList() const {
  if (m_info.nNumberOfLinks <= 1) return;
  if (SvcGetOSVersion() < kFirstLinkVersion) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Hardlink detected %s",
                  static_cast<char const*>(m_path));
    return;
  }
  KGlobal* global = SvcGetGlobal();
  if (global == nullptr) {
    RaiseWin(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KBackupFile::BuildHardLinkList", __LINE__);
  }
  KV6Api const& api = global->GetV6Api();
  const std::u16string path = WideText(m_path);
  std::u16string name(kNameUnits, u'\0');
  DWORD length = kNameUnits;
  HANDLE search = api.FindFirstFileNameW(path.c_str(), 0, &length, name.data());
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to discover any links for file %s %lu",
                  static_cast<char const*>(m_path), static_cast<unsigned long>(code));
    RaiseWin(TRACE_SUP_EXC, code, KErrorBase::WIN32_ERROR, kSourceFile,
             "KB::KBackupFile::BuildHardLinkList", __LINE__);
  }
  const KString mountPath = KVolume::GetVolumePath(m_path);
  const size_t before = m_lists->hardLinks.size();
  KError held;
  bool more = true;
  while (more) {
    try {
      // Names come relative to the volume's root, with a leading separator.
      const KString relative = TextOfUnits(name.data() + 1, kNameUnits - 1);
      const KString link = AppendWinPathSep(mountPath) + relative;
      if (Utf8incmp(static_cast<char const*>(link), static_cast<char const*>(m_path), UINT32_MAX) !=
          0) {
        m_lists->hardLinks.push_back(link);
      }
    } catch (KError const& error) {
      held = error;
      break;
    }
    length = kNameUnits;
    more = api.FindNextFileNameW(search, &length, name.data()) != FALSE;
  }
  (void)FindClose(search);
  const size_t listed = m_lists->hardLinks.size() - before;
  if (listed != m_info.nNumberOfLinks - 1) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                  "Failed to detect all reported hard links, reported %lu Detected %lu",
                  static_cast<unsigned long>(m_info.nNumberOfLinks - 1),
                  static_cast<unsigned long>(listed));
  }
  if (held.IsErrorSet()) throw held;
}

void KBackupFile::BuildShortPathList() const {
  const auto add = [this](KString const& path) {
    const KString shortName = KFileUtil::GetShortFilePath(path);
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Found short path %s=>",
                  static_cast<char const*>(path));
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "%s", static_cast<char const*>(shortName));
    m_lists->shortPaths.push_back(shortName);
  };
  if (m_volumeRoot) {
    m_lists->shortPaths.push_back(KString());
  } else {
    add(m_path);
  }
  for (KString const& link : m_lists->hardLinks) add(link);
}

unsigned long KBackupFile::GetHardLinkCount() const {
  OpenForRead_Stage2();
  return static_cast<unsigned long>(m_lists->hardLinks.size());
}

KString const& KBackupFile::GetHardLink(unsigned long index) const {
  OpenForRead_Stage2();
  if (index >= m_lists->hardLinks.size()) RaiseIndex("KB::KBackupFile::GetHardLink", __LINE__);
  return m_lists->hardLinks[index];
}

unsigned long KBackupFile::GetShortPathCount() const {
  OpenForRead_Stage2();
  return static_cast<unsigned long>(m_lists->shortPaths.size());
}

KString const& KBackupFile::GetShortPath(unsigned long index) const {
  OpenForRead_Stage2();
  if (index >= m_lists->shortPaths.size()) RaiseIndex("KB::KBackupFile::GetShortPath", __LINE__);
  return m_lists->shortPaths[index];
}

unsigned long KBackupFile::GetReparseType() const {
  OpenForRead_Stage2();
  return m_reparseTag;
}

void KBackupFile::CreateShortFilePath(KString const& shortName) const {
  m_lists->shortPaths.push_back(shortName);
}

void KBackupFile::CreateHardlink(KString const& linkPath, KString const& shortName) {
  if (m_lists->shortPaths.empty()) RaiseIndex("KB::KBackupFile::CreateHardlink", __LINE__);
  if (m_file == INVALID_HANDLE_VALUE) {
    CreateHardlinkInternal(linkPath, shortName);
    return;
  }
  m_lists->hardLinks.push_back(linkPath);
  m_lists->shortPaths.push_back(shortName);
}

void KBackupFile::CreateRecordedLinks() {
  // Copies: making a link at once appends nothing, but the lists are the object's own.
  const std::vector<KString> links = m_lists->hardLinks;
  const std::vector<KString> shortNames = m_lists->shortPaths;
  for (size_t i = 0; i < links.size(); ++i) {
    const KString shortName = i + 1 < shortNames.size() ? shortNames[i + 1] : KString();
    if (shortName.IsEmpty()) {
      BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Creating hardlink at path %s",
                    static_cast<char const*>(links[i]));
    } else {
      BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Creating hardlink at path %s=>%s",
                    static_cast<char const*>(links[i]), static_cast<char const*>(shortName));
    }
    CreateHardlink(links[i], shortName);
  }
  if (shortNames.empty() || shortNames[0].IsEmpty()) return;
  const KString filePath = GetOpenPath();
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Setting short file path %s=>%s",
                static_cast<char const*>(filePath), static_cast<char const*>(shortNames[0]));
  GetShortPathOperations().AddShortPath(filePath, shortNames[0], m_shortNameKey, m_transaction);
}

void KBackupFile::CreateHardlinkInternal(KString const& linkPath, KString const& shortName) {
  const KString target = GetOpenPath();
  try {
    CreateHardlinkInternalInternal(linkPath, target, shortName);
  } catch (KError const& error) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                  "Failed to get rid of target for hardlink/or failed to create hardlink at "
                  "original path %s %s",
                  static_cast<char const*>(linkPath), static_cast<char const*>(error.GetSummary()));
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Moving hardlink at reboot");
    try {
      const KString temporary = GetTempFilePath(linkPath);
      CreateHardlinkInternalInternal(temporary, target, shortName);
      MoveFileAtReboot(temporary, linkPath);
    } catch (KError const& second) {
      BackupFileLog(TRACE_CRITICAL, kBackupFileClass, "Failed to create hardlink internal %s %s",
                    static_cast<char const*>(linkPath),
                    static_cast<char const*>(second.GetSummary()));
      throw;
    }
  }
}

void KBackupFile::CreateHardlinkInternalInternal(KString const& linkPath, KString const& target,
                                                 KString const& shortName) {
  GetRidOfTargetFile(linkPath);
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Creating hardlink ");
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Source: %s",
                static_cast<char const*>(linkPath));
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Target: %s",
                static_cast<char const*>(target));
  KFileUtil::CreateHardlink(linkPath, target, m_transaction);
  if (!shortName.IsEmpty()) {
    GetShortPathOperations().AddShortPath(linkPath, shortName, m_shortNameKey, m_transaction);
  }
}

}  // namespace KB
