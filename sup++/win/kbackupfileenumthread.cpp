// The enumeration worker: a depth-first walk with one directory search open per folder level,
// read into the enumerator's queue entry by entry.
#include "sup++/win/kbackupfileenumthread.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "kwin_int.h"
#include "sup++/kfileutil.h"
#include "sup++/kvariant.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kbackupfileenumthread";
constexpr TRACE_MESSAGE TRACE_BKP_FILE = static_cast<TRACE_MESSAGE>(28);
constexpr DWORD kAttributeDirectory = 0x10;
constexpr DWORD kAttributeReparsePoint = 0x400;
constexpr DWORD kOpenReparsePoint = 0x00200000;
constexpr unsigned long kTagMountPoint = 0xA0000003;
constexpr unsigned long kTagSymbolicLink = 0xA000000C;
constexpr DWORD kErrorCantAccessFile = 1920;

bool IsFolder(WIN32_FIND_DATAW const& found) {
  return (found.dwFileAttributes & kAttributeDirectory) != 0;
}

bool IsDotName(WIN32_FIND_DATAW const& found) {
  const std::u16string_view name(found.cFileName);
  return name == u"." || name == u"..";
}

KString Name(WIN32_FIND_DATAW const& found) {
  return TextOfUnits(found.cFileName, MAX_PATH);
}

// Lines of the worker's trace class are built only while the class is enabled.
bool Tracing() {
  return SvcIsMessageEnabled(TRACE_BKP_FILE) != 0;
}

}  // namespace

// One folder's search: open from its first step until it is finished.
struct KBackupFileEnumThread::Frame {
  explicit Frame(KString folder) : path(std::move(folder)) {}
  Frame(Frame const&) = delete;
  Frame& operator=(Frame const&) = delete;
  ~Frame() { Close(); }
  void Close() {
    if (find != INVALID_HANDLE_VALUE) (void)FindClose(find);
    find = INVALID_HANDLE_VALUE;
  }

  HANDLE find = INVALID_HANDLE_VALUE;
  KString path;  // ends in a separator
  WIN32_FIND_DATAW found{};
};

KBackupFileEnumThread::KBackupFileEnumThread(KBackupFileEnum* owner, char const* name)
    : KWorkThread(name), m_owner(owner) {}

KBackupFileEnumThread::~KBackupFileEnumThread() {
  try {
    Stop();
  } catch (KError const&) {
    // The run's members go next; it has ended or never started.
  }
}

void KBackupFileEnumThread::Initialize(KBackupFileEnum* owner) {
  m_owner = owner;
  m_rootPath = owner->GetRootPath();
  m_pattern = owner->GetPattern();
  m_widePattern = WideText(m_pattern);
  m_recurse = owner->IsRecursive();
  m_includeFolders = owner->IncludesFolders();
}

void KBackupFileEnumThread::Run() {
  KError failure;
  // The entry being filled goes back to the queue on every way out.
  KBackupFileEnumEntry* entry = nullptr;
  try {
    Begin();
    KWinUtil::AdjustPrivileges();
    while (!IsTerminated()) {
      entry = m_owner->GetFreeEntry(true);
      if (entry == nullptr) break;
      if (!Enum(entry)) break;
      m_owner->SubmitUsedEntry(entry, false);
      entry = nullptr;
    }
  } catch (KError const& error) {
    // A stop cancels the queue while the walk waits for an entry: that ends the walk, it is
    // no failure of it.
    if (!m_owner->IsCancelled()) failure = error;
  } catch (std::bad_alloc const&) {
    failure = MakeWinError(TRACE_CRITICAL, SVC_NO_MEMORY, KErrorBase::KB_ERROR, kSourceFile,
                           "KB::KBackupFileEnumThread::Run", __LINE__);
  }
  if (entry != nullptr) m_owner->SubmitFreeEntry(entry, false);
  // Every way out completes the queue, so the caller's wait ends with the walk.
  End();
  m_owner->FinishWalk(failure);
}

void KBackupFileEnumThread::Begin() {
  m_state = SearchState::BEGIN;
  if (m_rootPath.IsEmpty()) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile,
             "KB::KBackupFileEnumThread::Begin", __LINE__);
  }
  m_visited.clear();
  m_stack.clear();
  CreateFindStack(m_rootPath);
}

void KBackupFileEnumThread::End() {
  m_stack.clear();
}

void KBackupFileEnumThread::CreateFindStack(KString const& path) {
  m_stack.push_back(std::make_unique<Frame>(AppendWinPathSep(path)));
}

bool KBackupFileEnumThread::Enum(KBackupFileEnumEntry* entry) {
  while (!m_stack.empty()) {
    Frame& frame = *m_stack.back();
    FindFile(frame, entry);
    if (m_state == SearchState::FINISHED) {
      // The folder is done; the one below goes on with its search.
      m_state = SearchState::CONTINUE;
      m_stack.pop_back();
      continue;
    }
    const bool folder = IsFolder(entry->findData);
    const KString name = Name(frame.found);
    if (folder && m_recurse && ShouldFolderBeEnumerated(entry)) {
      m_state = SearchState::BEGIN;
      CreateFindStack(frame.path + name);
    }
    if ((m_includeFolders || !folder) &&
        PathMatchSpecW(entry->findData.cFileName, m_widePattern.c_str())) {
      return true;
    }
  }
  return false;
}

void KBackupFileEnumThread::FindFile(Frame& frame, KBackupFileEnumEntry* entry) {
  for (;;) {
    if (m_state == SearchState::BEGIN) {
      const KString search = frame.path + (m_recurse ? KString("*") : m_pattern);
      frame.find = FindFirstFileW(WideText(search).c_str(), &frame.found);
      if (frame.find == INVALID_HANDLE_VALUE) {
        HandleFindFirstError(frame, GetLastError());
        m_state = SearchState::FINISHED;
        return;
      }
      m_state = SearchState::CONTINUE;
    } else if (!FindNextFileW(frame.find, &frame.found)) {
      const DWORD error = GetLastError();
      frame.Close();
      m_state = SearchState::FINISHED;
      HandleFindNextError(frame, error);
      return;
    }
    if (TakeFound(frame, entry)) return;
  }
}

bool KBackupFileEnumThread::TakeFound(Frame& frame, KBackupFileEnumEntry* entry) {
  if (IsDotName(frame.found)) return false;
  // A name that does not convert skips itself alone: the folder's other entries still come.
  if (!KWinUtil::IsValidEncoding(frame.found.cFileName)) {
    if (Tracing())
      Msg(TRACE_BKP_FILE,
          "[KB::KBackupFileEnumThread] Invalid character encoding detected for file %s in %s",
          static_cast<char const*>(Name(frame.found)), static_cast<char const*>(frame.path));
    return false;
  }
  PopulateFindInfo(frame, entry);
  return true;
}

void KBackupFileEnumThread::PopulateFindInfo(Frame const& frame,
                                             KBackupFileEnumEntry* entry) const {
  entry->path = frame.path + Name(frame.found);
  entry->findData = frame.found;
  PopulateReparseInfo(entry);
}

void KBackupFileEnumThread::PopulateReparseInfo(KBackupFileEnumEntry* entry) const {
  entry->reparseTag = 0;
  entry->reparseTarget.Empty();
  if ((entry->findData.dwFileAttributes & kAttributeReparsePoint) == 0) return;
  KWinUtil::KWinHandle handle(
      KFileUtil::OpenForStat(entry->path, INVALID_HANDLE_VALUE, kOpenReparsePoint));
  KFileUtil::GetReparseInfo(handle, entry->reparseTag, entry->reparseTarget);
  if (entry->reparseTag != 0) {
    if (Tracing())
      Msg(TRACE_BKP_FILE, "[KB::KBackupFileEnumThread] Discovered reparse point %s %s",
          static_cast<char const*>(entry->path), static_cast<char const*>(entry->reparseTarget));
  }
}

void KBackupFileEnumThread::HandleFindFirstError(Frame const& frame, DWORD error) const {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return;  // an empty folder
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case kErrorCantAccessFile:
      if (Tracing())
        Msg(TRACE_BKP_FILE,
            "[KB::KBackupFileEnumThread] Failed to enumerate into path %s spec %s non-fatal Error: "
            "%lu",
            static_cast<char const*>(frame.path), static_cast<char const*>(m_pattern),
            static_cast<unsigned long>(error));
      return;
    default:
      break;
  }
  if (Tracing())
    Msg(TRACE_BKP_FILE,
        "[KB::KBackupFileEnumThread] Failed to enumerate into path %s spec %s fatal Error: %lu",
        static_cast<char const*>(frame.path), static_cast<char const*>(m_pattern),
        static_cast<unsigned long>(error));
  KError failure(TRACE_SUP_EXC, error, KErrorBase::WIN32_ERROR, __LINE__, kSourceFile,
                 "KB::KBackupFileEnumThread::HandleFindFirstError", nullptr);
  failure.SetInfo(KVariant(frame.path));
  Msg(TRACE_SUP_EXC, "%s", static_cast<char const*>(failure.GetSummary()));
  throw failure;
}

void KBackupFileEnumThread::HandleFindNextError(Frame const& frame, DWORD error) const {
  // The folder's end, or the folder removed meanwhile: the walk goes on in its parent. Every
  // other failure, a lost connection (1232) among them, ends the walk.
  if (error == ERROR_NO_MORE_FILES || error == ERROR_PATH_NOT_FOUND) return;
  KError failure(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, __LINE__, kSourceFile,
                 "KB::KBackupFileEnumThread::HandleFindNextError", nullptr);
  failure.SetInfo(KVariant(frame.path));
  Msg(TRACE_CRITICAL, "%s", static_cast<char const*>(failure.GetSummary()));
  throw failure;
}

bool KBackupFileEnumThread::ShouldFolderBeEnumerated(KBackupFileEnumEntry* entry) {
  if (!IsFolder(entry->findData)) return true;
  if (entry->reparseTag == kTagMountPoint || entry->reparseTag == kTagSymbolicLink) {
    if (Tracing())
      Msg(TRACE_BKP_FILE, "[KB::KBackupFileEnumThread] Skipping pre-walked folder %s",
          static_cast<char const*>(entry->path));
    return false;
  }
  HANDLE opened = INVALID_HANDLE_VALUE;
  try {
    opened = KFileUtil::OpenForStat(entry->path, INVALID_HANDLE_VALUE, kOpenReparsePoint);
  } catch (KError const& error) {
    if (Tracing())
      Msg(TRACE_BKP_FILE, "[KB::KBackupFileEnumThread] Failed to check path %s %s",
          static_cast<char const*>(entry->path), static_cast<char const*>(error.GetSummary()));
    return false;
  }
  const KWinUtil::KWinHandle handle(opened);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(opened, &information)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) {
      RaiseWin(TRACE_CRITICAL, error, KErrorBase::WIN32_ERROR, kSourceFile,
               "KB::KBackupFileEnumThread::ShouldFolderBeEnumerated", __LINE__);
    }
  }
  const uint64_t index =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return m_visited.emplace(information.dwVolumeSerialNumber, index).second;
}

}  // namespace KB
