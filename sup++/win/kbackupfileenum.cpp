// The threaded enumerator's front end: the walk's settings, the caller's current entry and the
// wait for the worker's next one or for the end of its walk.
#include "sup++/win/kbackupfileenum.h"

#include "kwin_int.h"
#include "sup++/win/kbackupfileenumthread.h"
#include "sup/status.h"

namespace KB {

namespace {

// The current entry's holder answers as an empty owning pointer does.
constexpr char kHolderSource[] = "sup++/kautoptr";

}  // namespace

KBackupFileEnum::KBackupFileEnum(char const* name)
    : KQueueProcessorBase<KBackupFileEnumEntry>(name) {}

KBackupFileEnum::KBackupFileEnum(KString const& rootPath, KString const& pattern, bool recurse,
                                 bool includeFolders, char const* name)
    : KQueueProcessorBase<KBackupFileEnumEntry>(name) {
  Begin(rootPath, pattern, recurse, includeFolders);
}

KBackupFileEnum::~KBackupFileEnum() {
  GiveBackCurrent();
  // The worker calls into this object: it stops while the object is still whole.
  try {
    StopAllThreads(true);
  } catch (KError const&) {
  }
}

void KBackupFileEnum::Begin(KString const& rootPath, KString const& pattern, bool recurse,
                            bool includeFolders) {
  GiveBackCurrent();
  // Stops a walk still running, so its settings change under no reader.
  Reset();
  m_rootPath = rootPath;
  m_pattern = pattern;
  m_recurse = recurse;
  m_includeFolders = includeFolders;
  {
    const KCritSecScopeLock lock(m_processorSection, "KCritSecScopeLock");
    m_walkError = KError();
  }
  Initialize(QUEUE_ENTRIES, 1, true);
  for (unsigned int i = 0; i < GetThreadCount(); ++i) {
    static_cast<KBackupFileEnumThread*>(ThreadAt(i))->Initialize(this);
  }
  m_walking = true;
  StartAllThreads();
}

bool KBackupFileEnum::Enum() {
  GiveBackCurrent();
  if (!m_walking) return false;
  try {
    // Null once the worker has completed the queue and every entry it filled was taken.
    m_current = GetUsedEntry(true);
  } catch (KError const&) {
    // Cancelled: the walk was stopped.
    m_current = nullptr;
  }
  if (m_current != nullptr) return true;
  KError failure;
  {
    const KCritSecScopeLock lock(m_processorSection, "KCritSecScopeLock");
    failure = m_walkError;
    m_walkError = KError();
  }
  End();
  if (failure.IsErrorSet()) throw failure;
  return false;
}

void KBackupFileEnum::End() {
  Reset();
}

void KBackupFileEnum::Reset() {
  GiveBackCurrent();
  m_walking = false;
  KQueueProcessorBase<KBackupFileEnumEntry>::Reset();
}

void KBackupFileEnum::FinishWalk(KError const& error) {
  {
    const KCritSecScopeLock lock(m_processorSection, "KCritSecScopeLock");
    m_walkError = error;
  }
  SetComplete();
}

KThread* KBackupFileEnum::AllocateThread() {
  return new KBackupFileEnumThread(this, "KBackupFileEnumThread");
}

KBackupFileEnumEntry const& KBackupFileEnum::Current() const {
  if (m_current == nullptr) {
    RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kHolderSource,
             "KB::KAutoPtr::operator->", __LINE__);
  }
  return *m_current;
}

void KBackupFileEnum::GiveBackCurrent() {
  if (m_current == nullptr) return;
  SubmitFreeEntry(m_current, false);
  m_current = nullptr;
}

KString KBackupFileEnum::GetFilePath() const {
  return Current().path;
}

KQword KBackupFileEnum::GetFileSize() const {
  WIN32_FIND_DATAW const& found = Current().findData;
  return KQword((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
}

WIN32_FIND_DATAW const& KBackupFileEnum::GetWin32FindData() const {
  return Current().findData;
}

KString KBackupFileEnum::GetReparsePath() const {
  return Current().reparseTarget;
}

unsigned long KBackupFileEnum::GetReparseType() const {
  return Current().reparseTag;
}

}  // namespace KB
