// Background work on kernel threads, and the start/stop protocol and run-error capture that
// work threads and timers share.
#include "sup++/kthread.h"

#include <chrono>
#include <new>

#include "sup++/kstring.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace KB {

namespace {

// How often a wait for a run to end says that it still waits.
constexpr std::chrono::milliseconds kRunWaitReport{5000};
constexpr char kEndedByException[] = "Sup++: Thread \"%s\" ended by an exception";

// The object whose run the current thread is executing, so that a Stop from inside the run
// does not wait for itself.
thread_local KThread const* t_currentRun = nullptr;

class CurrentRun {
 public:
  explicit CurrentRun(KThread const* run) : m_previous(t_currentRun) { t_currentRun = run; }
  ~CurrentRun() { t_currentRun = m_previous; }
  CurrentRun(CurrentRun const&) = delete;
  CurrentRun& operator=(CurrentRun const&) = delete;

 private:
  KThread const* m_previous;
};

// The raising convention, without the throw: the error is kept, not thrown.
KError LoggedError(unsigned int code, char const* function) {
  KError error(TRACE_CRITICAL, code, KErrorBase::KB_ERROR, __LINE__, __FILE__, function, nullptr);
  Msg(TRACE_CRITICAL, "%s", static_cast<char const*>(error.GetSummary()));
  return error;
}

}  // namespace

KThread::KThread(char const* name)
    : KBase(name, true),
      m_lock("KCriticalSection"),
      m_runError(),
      m_runThreadId(0),
      m_active(false),
      m_terminate(false) {}

KThread::~KThread() {
  KThread::Stop(true);
}

void KThread::Start() {
  if (IsActive()) return;
  SetActive(true);
  SetTerminate(false);
  try {
    StartInternal();
  } catch (...) {
    SetActive(false);
    throw;
  }
}

void KThread::StartInternal() {
  _tagVariant self = SelfVariant();
  uint32_t status = SvcAllocateThread(EntryPoint, GetDerivedName(), STACK_SIZE, 1, &self);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "StartInternal");
}

// RunInternal keeps what Run throws; only a failure to take the object's lock gets this far.
uint32_t KThread::EntryPoint(uint32_t, _tagVariant* args) {
  auto* self = static_cast<KThread*>(args[0].value.pointer);
  try {
    self->RunInternal();
  } catch (...) {
    Msg(TRACE_CRITICAL, kEndedByException, self->GetDerivedName());
    self->SetActive(false);
  }
  return SVC_OK;
}

_tagVariant KThread::SelfVariant() {
  _tagVariant self{};
  self.type = SVC_VT_POINTER;
  self.value.pointer = this;
  return self;
}

void KThread::RunInternal() {
  {
    KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    m_runError = 0;
  }
  m_runThreadId.store(SvcGetCurrentThreadIdEx());
  try {
    CurrentRun current(this);
    Run();
  } catch (KError const& error) {
    StoreRunError(error);
  } catch (std::bad_alloc const&) {
    StoreRunError(LoggedError(SVC_NO_MEMORY, "RunInternal"));
  } catch (...) {
    Msg(TRACE_CRITICAL, kEndedByException, GetDerivedName());
    StoreRunError(LoggedError(SVC_BAD_ARGUMENT, "RunInternal"));
  }
  try {
    RunEnding();
  } catch (...) {
    Msg(TRACE_CRITICAL, kEndedByException, GetDerivedName());
  }
  // The owner may destroy the object as soon as it sees the run ended, so this is the last
  // touch.
  SetActive(false);
}

void KThread::RunEnding() {}

void KThread::StoreRunError(KError const& error) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_runError = error;
  m_runThreadId.store(0);
}

void KThread::Run() {}

void KThread::Stop(bool wait) {
  SetTerminate(true);
  if (!wait || IsCurrentRun()) return;
  WaitForRunEnd();
}

void KThread::Stop() {
  Stop(true);
}

bool KThread::IsCurrentRun() const {
  return t_currentRun == this;
}

// Always takes the state mutex, so that a run which has just cleared active has also let go
// of it before the caller can destroy the object.
void KThread::WaitForRunEnd() const {
  std::unique_lock<std::mutex> hold(m_stateMutex);
  while (!m_stateChanged.wait_for(hold, kRunWaitReport, [this] { return !IsActive(); })) {
    Msg(TRACE_RESOURCE, "Sup++: Still waiting for thread \"%s\" to end", GetDerivedName());
  }
}

bool KThread::IsTerminated() const {
  return m_terminate.load();
}

bool KThread::IsActive() const {
  return m_active.load();
}

void KThread::SetActive(bool active) {
  std::lock_guard<std::mutex> hold(m_stateMutex);
  m_active.store(active);
  m_stateChanged.notify_all();
}

void KThread::SetTerminate(bool terminate) {
  std::lock_guard<std::mutex> hold(m_stateMutex);
  m_terminate.store(terminate);
  m_stateChanged.notify_all();
}

void KThread::SignalStateChange() const {
  std::lock_guard<std::mutex> hold(m_stateMutex);
  m_stateChanged.notify_all();
}

bool KThread::IsThreadActive() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return IsActive();
}

bool KThread::IsThreadTerminated() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return IsTerminated();
}

void KThread::CheckRunError() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_runError.IsErrorSet()) throw KError(m_runError);
}

unsigned int KThread::GetRunThreadId() const {
  return m_runThreadId.load();
}

}  // namespace KB
