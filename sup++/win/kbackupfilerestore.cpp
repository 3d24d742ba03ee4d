// Restoring in place: temporary paths in a hidden folder of the object's own on the target's
// volume, unique names, freeing an occupied target, and the restart-time moves and deletions
// that are only gathered for the caller to commit.
#include <cinttypes>
#include <cstdio>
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

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfile";
constexpr unsigned long kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

size_t LastSeparator(std::string const& text) {
  return text.find_last_of("\\/");
}

// The last entry of a Windows path.
KString FileOfPath(KString const& path) {
  const std::string text = static_cast<char const*>(path);
  const size_t last = LastSeparator(text);
  return last == std::string::npos ? path : KString(text.substr(last + 1).c_str());
}

// The folder of a Windows path, with its separator.
KString FolderOfPath(KString const& path) {
  const std::string text = static_cast<char const*>(path);
  const size_t last = LastSeparator(text);
  return last == std::string::npos ? KString() : KString(text.substr(0, last + 1).c_str());
}

}  // namespace

// Unique numbers are per thread, from 0 at a thread's first draw, through the global object's
// counters (36 before it exists). Temporary paths stay apart through each object's folder of
// its own.
KString KBackupFile::GetNextUniqueIdString() {
  KGlobal* global = SvcGetGlobal();
  if (global == nullptr) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KBackupFile::GetNextUniqueIdString", __LINE__);
  }
  KQword& counter = *global->GetUniqueIds();
  const uint64_t value = counter.GetDword64();
  counter += KQword(1ULL);
  m_lastUniqueNumber = value;
  char text[17];
  std::snprintf(text, sizeof(text), "%" PRIx64, value);
  return KString(text);
}

void KBackupFile::AddSavedTempPath(KString const& folder) {
  for (KString const& saved : m_lists->tempFolders) {
    if (std::string(static_cast<char const*>(saved)) == static_cast<char const*>(folder)) return;
  }
  m_lists->tempFolders.push_back(folder);
}

KString KBackupFile::GetTempFilePath(KString const& target) {
  if (m_uniqueFolder.IsEmpty()) m_uniqueFolder = KWinUtil::GetGuidString();
  const KString name = FileOfPath(target);
  // The target itself may be gone (freed for the restore); its folder is there.
  const KVolume volume(FolderOfPath(target), "KVolume");
  const KString folder = AppendWinPathSep(AppendWinPathSep(volume.GetGuidPath()) + m_uniqueFolder);
  KFileUtil::CreateDirectoryW(folder, kHiddenSystem, m_transaction);
  AddSavedTempPath(folder);
  const KString path = folder + GetNextUniqueIdString() + name;
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Generated unique temp file path %s",
                static_cast<char const*>(path));
  return path;
}

unsigned long KBackupFile::GetTempPathCount() const {
  return static_cast<unsigned long>(m_lists->tempFolders.size());
}

KString const& KBackupFile::GetTempPathW(unsigned long index) const {
  if (index >= m_lists->tempFolders.size()) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KBackupFile::GetTempPathW", __LINE__);
  }
  return m_lists->tempFolders[index];
}

void KBackupFile::RenameFile(KString const& source, KString const& destination) {
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Renaming file: %s to:%s",
                static_cast<char const*>(source), static_cast<char const*>(destination));
  KFileUtil::RenameFile(source, destination, m_transaction);
}

KString KBackupFile::RenameFile(KString const& path) {
  const KString renamed = FolderOfPath(path) + GetNextUniqueIdString();
  RenameFile(path, renamed);
  return renamed;
}

void KBackupFile::GetRidOfTargetFile(KString const& path) {
  if (!KFileUtil::DoesFileExist(path, m_transaction)) return;
  TakeOwnershipAndGrantFullRights(path);
  try {
    KFileUtil::DeleteFileW(path, INVALID_HANDLE_VALUE);
  } catch (KError const& error) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to get rid of file by deletetion %s %s",
                  static_cast<char const*>(path), static_cast<char const*>(error.GetSummary()));
    try {
      DeleteFileAtReboot(RenameFile(path));
    } catch (KError const& second) {
      BackupFileLog(TRACE_BKP_FILE, kBackupFileClass,
                    "Failed to get rid of file by rename and deletion on reboot %s %s",
                    static_cast<char const*>(path), static_cast<char const*>(second.GetSummary()));
      throw;
    }
  }
}

// Renamed, not deleted: a restore that fails before its end must leave the old file whole.
void KBackupFile::MoveTargetAside(KString const& path) {
  if (!KFileUtil::DoesFileExist(path, m_transaction)) return;
  TakeOwnershipAndGrantFullRights(path);
  try {
    m_asidePath = RenameFile(path);
  } catch (KError const& error) {
    BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Failed to move file aside %s %s",
                  static_cast<char const*>(path), static_cast<char const*>(error.GetSummary()));
    throw;
  }
}

void KBackupFile::PutTargetBack() {
  if (m_asidePath.IsEmpty()) return;
  const KString aside = m_asidePath;
  RenameFile(aside, m_path);
  m_asidePath.Empty();
}

void KBackupFile::MoveFileAtReboot(KString const& source, KString const& destination) {
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Queueing file to be moved at reboot");
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Source: %s",
                static_cast<char const*>(source));
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Destination: %s",
                static_cast<char const*>(destination));
  m_pendingRenames += std::pair<KString, KString>(source, destination);
}

void KBackupFile::DeleteFileAtReboot(KString const& path) {
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Queueing file to be deleted at reboot");
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "   Source: %s", static_cast<char const*>(path));
  m_pendingRenames += path;
}

void KBackupFile::TakeOwnershipAndGrantFullRights(KString const& path) {
  BackupFileLog(TRACE_BKP_FILE, kBackupFileClass, "Taking ownership of file: %s",
                static_cast<char const*>(path));
  KFileUtil::TakeOwnershipAndGrantFullRights(path, m_transaction);
}

}  // namespace KB
