// The filter library, one backup's context over it and the registry of the running backups'
// contexts (tqz_int.h).
#include <cstring>
#include <string>

#include "sup++/kerror.h"
#include "sup/convert.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "tqz_int.h"

namespace tqz {

namespace {

// Asks an external filter library, for one backup at a time, whether a file is protected. A
// context loads the library, checks that its core library loads too, and obtains a policies
// pointer that accompanies each question. The registry keys contexts by their own address and also
// notes the task, so a question finds its context by number and an end or release event by task.
// Contexts are shared references: removal drops the registry's one, and the policies go back when
// the last holder lets go. One lock guards the map, and contexts are destroyed outside it.
constexpr char kLibrarySource[] = "ktqzlib";
constexpr char kContextSource[] = "ktqzbackupcontext";

// Traces the error's summary before raising it, so a catch site can drop the exception without
// losing the message.
[[noreturn]] void Throw(TRACE_MESSAGE traceClass, unsigned int code,
                        KB::KErrorBase::ERROR_TYPE type, unsigned line, char const* source,
                        char const* method) {
  KB::KError error(static_cast<KB::TRACE_MESSAGE>(traceClass), code, type, line, source, method,
                   nullptr);
  Msg(traceClass, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

[[noreturn]] void NoFunction(unsigned line, char const* method) {
  Throw(kTraceSupExc, kStatusNotSupported, KB::KErrorBase::KB_ERROR, line, kLibrarySource, method);
}

// A library of the program directory by its file name, as a UTF-16 path; false where the
// path does not fit or is no valid text.
bool ProgramFile(char const* name, std::u16string* wide) {
  char path[SVC_PATH_BYTES];
  if (SvcGetPathName(PATH_MAP_PROGRAM, name, sizeof path, path) != SVC_OK) return false;
  // One UTF-16 unit per UTF-8 byte plus the terminator is always enough: a 4-byte path gets 5
  // units, and a two-byte character fills just one of its two.
  std::u16string converted(std::strlen(path) + 1, u'\0');
  Utf8ToUtf16(reinterpret_cast<uint16_t*>(converted.data()), path,
              static_cast<uint32_t>(converted.size()));
  // Cuts the zero units left over where characters took several bytes; a conversion that wrote
  // nothing leaves an empty string, which counts as failure.
  converted.resize(std::char_traits<char16_t>::length(converted.c_str()));
  if (converted.empty()) return false;
  *wide = std::move(converted);
  return true;
}

template <typename Function>
Function Bind(FARPROC address) {
  // The cast only changes the pointer's type, so Function must match the export's real signature
  // and calling convention. A null address stays null, which the callers below test for.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

KTvFilterLib::KTvFilterLib(const char16_t* path) : KLibrary(path, "KTvFilterLib") {
  // A missing export does not fail the construction; its pointer stays null and the method that
  // needs it raises kStatusNotSupported when called.
  m_isProtected = Bind<IsProtectedFn>(Lookup("fnIsProtected"));
  m_policiesInit = Bind<PoliciesInitFn>(Lookup("fnPoliciesInit"));
  m_policiesRelease = Bind<PoliciesReleaseFn>(Lookup("fnPoliciesRelease"));
}

void* KTvFilterLib::PoliciesInit() const {
  if (m_policiesInit == nullptr) NoFunction(__LINE__, "KTvFilterLib::PoliciesInit");
  return m_policiesInit();
}

int32_t KTvFilterLib::IsProtected(const char16_t* path, void* policies) const {
  if (m_isProtected == nullptr) NoFunction(__LINE__, "KTvFilterLib::IsProtected");
  return m_isProtected(path, policies);
}

void KTvFilterLib::PoliciesRelease(void* policies) const {
  if (m_policiesRelease == nullptr) NoFunction(__LINE__, "KTvFilterLib::PoliciesRelease");
  m_policiesRelease(policies);
}

// Any failure leaves the context without library and policies: its files count as not
// protected.
KTqzBackupContext::KTqzBackupContext() : KBase("KTqzBackupContext", true) {
  try {
    std::u16string filter;
    std::u16string core;
    if (!ProgramFile(kFilterLibrary, &filter) || !ProgramFile(kCoreLibrary, &core)) {
      Throw(kTraceCritical, SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR, __LINE__, kContextSource,
            "KTqzBackupContext::KTqzBackupContext");
    }
    // From here on m_library is set, so each later failure has to reset it or the context would
    // keep a library without policies.
    m_library = std::make_unique<KTvFilterLib>(filter.c_str());
    // The filter library needs its core library beside it; only whether it loads matters.
    HMODULE probe = LoadLibraryW(core.c_str());
    if (probe == nullptr) {
      Throw(kTraceCritical, GetLastError(), KB::KErrorBase::WIN32_ERROR, __LINE__, kContextSource,
            "KTqzBackupContext::KTqzBackupContext");
    }
    FreeLibrary(probe);
    // Runs after the probe, so a missing core library ends the construction before the filter
    // library is asked for policies.
    m_policies = m_library->PoliciesInit();
    // Null policies raise no error, so the library is dropped here to reach the same state as the
    // catch below.
    if (m_policies == nullptr) m_library.reset();
  } catch (KB::KError const&) {
    m_library.reset();
    m_policies = nullptr;
  }
}

KTqzBackupContext::~KTqzBackupContext() {
  if (m_library != nullptr && m_policies != nullptr) {
    try {
      // The policies must go back while the library is still loaded, hence before the reset below.
      m_library->PoliciesRelease(m_policies);
    } catch (KB::KError const&) {
      // Traced where raised; the library goes all the same.
    }
  }
  m_policies = nullptr;
  m_library.reset();
}

int32_t KTqzBackupContext::Ask(const char16_t* path) const {
  // Nothing is checked here: on a context that failed to set up m_library is null, so callers test
  // Usable() first.
  return m_library->IsProtected(path, m_policies);
}

KTqzContexts::KTqzContexts() : KBase("KTqzContexts", true) {}

KTqzContexts::~KTqzContexts() {
  StopListening();
}

void KTqzContexts::Add(uint64_t task, std::shared_ptr<KTqzBackupContext> context) {
  // A task has at most one entry. The old context is held in a local declared before the lock, so
  // it is destroyed after the lock is released.
  std::shared_ptr<KTqzBackupContext> previous = Remove(task);
  // The address is read before the move below empties the pointer.
  const auto address = reinterpret_cast<uint64_t>(context.get());
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_entries[address] = Entry{task, std::move(context)};
}

std::shared_ptr<KTqzBackupContext> KTqzContexts::Find(uint64_t address) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The number is only compared with the keys, never dereferenced, so a stale or made-up one
  // yields null. A hit returns a counted reference that outlives a concurrent Remove.
  const auto found = m_entries.find(address);
  return found == m_entries.end() ? nullptr : found->second.context;
}

// The reference is handed out, so the policies are released outside the lock.
std::shared_ptr<KTqzBackupContext> KTqzContexts::Remove(uint64_t task) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // The map is keyed by address, so finding a task takes a walk through the entries.
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->second.task != task) continue;
    std::shared_ptr<KTqzBackupContext> context = std::move(it->second.context);
    m_entries.erase(it);
    return context;
  }
  return nullptr;
}

size_t KTqzContexts::Count() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_entries.size();
}

bool KTqzContexts::EventHandler(unsigned int event, _tagVariant const* args) {
  // Catches tasks released without an end of backup; after a regular end Remove finds no entry and
  // does nothing.
  if (event == kEventTaskReleased && args != nullptr) Remove(args[0].value.handle);
  // Every other handler sees the event too.
  return false;
}

void KTqzContexts::Listen() {
  AllocateEventHandler(kEventGroupTask);
}

// Runs from the driver's Stop, from a failed Start and from the destructor, so it can run more
// than once; a later call finds the map empty.
void KTqzContexts::StopListening() {
  ReleaseEventHandler();
  // Declared outside the locked block so that the swapped-out contexts are destroyed after the
  // lock is released.
  std::map<uint64_t, Entry> left;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    left.swap(m_entries);
  }
}

}  // namespace tqz
