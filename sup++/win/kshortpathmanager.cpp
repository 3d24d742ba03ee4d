// The short-name list of restored files: recorded per restore task, set or forgotten on the
// data stream's task events.
#include "sup++/kshortpathmanager.h"

#include <cstring>

#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace KB {

namespace {

// A data-stream task changes phase: argument 0 the task's handle, argument 1 its class command.
constexpr unsigned int kTaskPhaseEvent = 0x70001;
// A data-stream task is released: argument 0 the task's handle.
constexpr unsigned int kTaskReleaseEvent = 0x70002;
// The class command that ends a restore task.
constexpr uint32_t kEndRestore = 0x6000010;
constexpr unsigned int kEveryGroup = 0xFFFF0000;
// No short names are set before Windows XP.
constexpr uint32_t kWindowsXp = 0x501;
constexpr TRACE_MESSAGE TRACE_DR = static_cast<TRACE_MESSAGE>(401);
void* const kNoTransaction = reinterpret_cast<void*>(~uintptr_t{0});

}  // namespace

KShortPathManager::KShortPathManager(char const* name)
    : KBase(name, true), m_lock("KShortPathManager") {
  AllocateEventHandler(kEveryGroup);
}

KShortPathManager::~KShortPathManager() {
  ReleaseEventHandler();
}

bool KShortPathManager::CheckIfWeNeedToAdd(KString const& longPath, KString const& shortName,
                                           void* const /*transaction*/) const {
  if (SvcGetOSVersion() < kWindowsXp || shortName.IsEmpty()) return false;
  const KString present = KFileUtil::GetShortFilePath(longPath);
  return std::strcmp(present, shortName) != 0;
}

void KShortPathManager::AddShortPath(KString const& longPath, KString const& shortName,
                                     unsigned long long key, void* const transaction) {
  const KCritSecScopeLock lock(m_lock, "KCritSecScopeLock");
  if (!CheckIfWeNeedToAdd(longPath, shortName, transaction)) return;
  m_records[key].push_back({longPath, shortName, transaction});
}

void KShortPathManager::Commit(unsigned long long key, bool useTransaction) {
  const KCritSecScopeLock lock(m_lock, "KCritSecScopeLock");
  const auto found = m_records.find(key);
  if (found == m_records.end()) return;
  for (Record const& record : found->second) {
    try {
      KFileUtil::CreateShortFilePath(record.longPath, record.shortName,
                                     useTransaction ? record.transaction : kNoTransaction);
    } catch (KError const&) {
      // The other files still get theirs.
    }
  }
  m_records.erase(found);
}

KShortPathManager& KShortPathManager::operator+=(KShortPathManager const& other) {
  if (&other == this) return *this;
  KShortPathManager const* first = this < &other ? this : &other;
  KShortPathManager const* second = this < &other ? &other : this;
  const KCritSecScopeLock lockFirst(first->m_lock, "KCritSecScopeLock");
  const KCritSecScopeLock lockSecond(second->m_lock, "KCritSecScopeLock");
  // Several restore streams of one task each hand their list over under the task's key: a key
  // both lists hold gets the other's records after its own, or the later streams' names would
  // never be set.
  for (auto const& [key, records] : other.m_records) {
    auto& mine = m_records[key];
    mine.insert(mine.end(), records.begin(), records.end());
  }
  return *this;
}

bool KShortPathManager::EventHandler(unsigned int event, _tagVariant const* args) {
  if (args == nullptr) return false;
  const unsigned long long key = args[0].value.handle;
  if (event == kTaskPhaseEvent && args[1].value.u32 == kEndRestore) {
    if (SvcIsMessageEnabled(TRACE_DR) != 0) {
      Msg(TRACE_DR, "[KB::KShortPathManager] Committing short paths");
    }
    Commit(key, false);
  } else if (event == kTaskReleaseEvent) {
    const KCritSecScopeLock lock(m_lock, "KCritSecScopeLock");
    m_records.erase(key);
  }
  // Every other handler sees the event too.
  return false;
}

}  // namespace KB
