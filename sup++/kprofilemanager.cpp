// The process's table of open profile contexts and the rule of which process writes them.
#include "sup++/kprofilemanager.h"

#include <cstring>
#include <map>
#include <new>

#include "global_int.h"
#include "sup++/kerror.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

KB::KProfileManager* SupProfileManager = nullptr;

namespace KB {

namespace {

// Start flag with which every process writes its profiles (installers).
constexpr uint32_t kStartFlagAlwaysCommit = 0x40000000u;
// Support texts naming the profiles that a process other than the node's primary may write.
constexpr uint32_t kSecondaryWritableFirst = 0x280027;
constexpr uint32_t kSecondaryWritableLast = 0x28002A;

struct ByteOrder {
  bool operator()(KString const& a, KString const& b) const {
    return static_cast<std::basic_string<unsigned char> const&>(a).compare(b) < 0;
  }
};

// Keys of contexts beneath a map start with a byte that starts no path.
constexpr char kBeneathKeyMark[] = "\x01";

KString FileOf(KString const& path) {
  char const* text = path;
  char const* slash = std::strrchr(text, '/');
  return KString(slash == nullptr ? text : slash + 1);
}

}  // namespace

class KProfileManager::PrivateData {
 public:
  std::map<KString, std::unique_ptr<KProfileContext>, ByteOrder> contexts;
};

KProfileManager::KProfileManager(char const* name)
    : KBase(name, true), m_private(std::make_unique<PrivateData>()), m_lock("KProfileManager") {}

KProfileManager::~KProfileManager() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  SUP_IGNORE_STATUS(CleanupContexts(true));
}

KProfileContext* KProfileManager::Open(KString const& path) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KProfileContext* context = FindContext(path);
  if (context == nullptr) return CreateOrOpen(path, false);
  context->AddReference();
  return context;
}

KProfileContext* KProfileManager::Create(KString const& path) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (FindContext(path) != nullptr) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "Create");
  return CreateOrOpen(path, true);
}

KProfileContext* KProfileManager::OpenBeneath(KString const& directory, KString const& path,
                                              bool create) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KString const key = KString(kBeneathKeyMark) + directory + kBeneathKeyMark + path;
  if (KProfileContext* context = FindContext(key)) {
    context->AddReference();
    return context;
  }
  Msg(TRACE_PROF, "[KB::KProfileManager] Creating context %s beneath %s",
      static_cast<char const*>(path), static_cast<char const*>(directory));
  return Keep(key, std::make_unique<KProfileContext>(directory, path, create, "KProfileContext"));
}

void KProfileManager::Close(KProfileContext** context) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (context == nullptr || *context == nullptr) return;
  (*context)->RemoveReference();
  *context = nullptr;
  uint32_t status = CleanupContexts(false);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Close");
}

KProfileContext* KProfileManager::FindContext(KString const& path) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  auto found = m_private->contexts.find(path);
  return found == m_private->contexts.end() ? nullptr : found->second.get();
}

bool KProfileManager::EventHandler(unsigned int event, _tagVariant const*) {
  if (event != EVENT_START_COMPLETE) return false;
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  SUP_IGNORE_STATUS(CleanupContexts(false));
  return false;
}

KProfileContext* KProfileManager::CreateOrOpen(KString const& path, bool create) {
  Msg(TRACE_PROF, "[KB::KProfileManager] Creating context %s", static_cast<char const*>(path));
  return Keep(path, std::make_unique<KProfileContext>(path, create, "KProfileContext"));
}

KProfileContext* KProfileManager::Keep(KString const& key,
                                       std::unique_ptr<KProfileContext> context) {
  KProfileContext* opened = context.get();
  try {
    opened->AddReference();
    m_private->contexts.emplace(key, std::move(context));
  } catch (KError const&) {
    m_private->contexts.erase(key);
    throw;
  }
  return opened;
}

uint32_t KProfileManager::CleanupContexts(bool force) {
  uint32_t first = SVC_OK;
  auto& contexts = m_private->contexts;
  for (;;) {
    auto entry = contexts.begin();
    while (entry != contexts.end() && !force && entry->second->GetReferenceCount() != 0) ++entry;
    if (entry == contexts.end()) return first;
    KProfileContext* context = entry->second.get();
    char const* path = context->GetPath();
    uint32_t status = SVC_OK;
    if (IsAllowedToCommit(context)) {
      try {
        context->Commit();
      } catch (KError const& error) {
        Msg(TRACE_CRITICAL, "[KB::KProfileManager] Failed to commit profile %s %s", path,
            static_cast<char const*>(error.GetSummary()));
        status = error.GetCcode();
      } catch (std::bad_alloc const&) {
        Msg(TRACE_CRITICAL, "[KB::KProfileManager] Failed to commit profile %s", path);
        status = SVC_NO_MEMORY;
      }
    } else if (context->IsChanged()) {
      Msg(TRACE_PROF, "[KB::KProfileManager] Changes to profile %s dropped: not written here",
          path);
      status = SVC_PROFILE_UNWRITABLE;
    }
    if (first == SVC_OK) first = status;
    Msg(TRACE_PROF, "[KB::KProfileManager] Deleting context %s", path);
    contexts.erase(entry);
  }
}

// The node's primary writes every profile, and so does any process started in disaster
// recovery or as an installer; other processes write only the profiles the support texts name.
bool KProfileManager::IsAllowedToCommit(KProfileContext* context) const {
  _tagSVCGLOBALDATA* global = SvcGetGlobalDataEx();
  if ((global->startFlags.load() & kStartFlagAlwaysCommit) != 0) return true;
  if (SvcIsDrMode() != 0) return true;
  if (global->isSecondary.load() == 0) return true;
  KString file = FileOf(context->GetPath());
  for (uint32_t id = kSecondaryWritableFirst; id <= kSecondaryWritableLast; ++id) {
    if (file.Compare(SvcGetMessagePtr(id), false) == 0) return true;
  }
  return false;
}

}  // namespace KB
