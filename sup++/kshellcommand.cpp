// A local shell command on a thread of its own, killed through the shell layer's cancel test
// once the thread is told to stop.
#include "sup++/kshellcommand.h"

#include "sup++/kerror.h"
#include "sup/pathmap.h"
#include "sup/shell.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr uint32_t kShowMode = 2;

}  // namespace

KShellCommand::KShellCommand(char const* name)
    : KThread(name), m_lock("KCriticalSection"), m_command() {}

KShellCommand::KShellCommand(KString const& command, char const* name) : KShellCommand(name) {
  Execute(command);
}

// The run reads the command text, so it must have ended before the text goes.
KShellCommand::~KShellCommand() {
  try {
    KThread::Stop();
  } catch (KError const&) {
    // Traced when raised; a destructor has no one to hand it to.
  }
}

void KShellCommand::Execute(KString const& command) {
  {
    KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    m_command = command;
  }
  Start();
}

void KShellCommand::Start() {
  KThread::Start();
}

void KShellCommand::Stop(bool wait) {
  KThread::Stop(wait);
}

// A copy, so that an Execute during the run cannot free the text the shell is started with.
KString KShellCommand::Command() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_command;
}

void KShellCommand::Run() {
  KString command = Command();
  _tagVariant context{};
  context.type = SVC_VT_POINTER;
  context.value.pointer = this;
  uint32_t status =
      SvcExecuteShellCommandExEx(PATH_MAP_NONE, command, SVC_SHELL_WAIT_FOREVER, kShowMode, nullptr,
                                 &KShellCommand::CancellationCallback, &context, 0, nullptr);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Run");
}

unsigned int KShellCommand::CancellationCallback(_tagVariant* context) {
  auto* self = static_cast<KShellCommand*>(context->value.pointer);
  return self->IsTerminated() ? SVC_STOP_REQUESTED : SVC_OK;
}

}  // namespace KB
