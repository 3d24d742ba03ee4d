// Remote shell commands: the kernel's remote shell-command requests behind one object.
#include "sup++/kremoteshellcommand.h"

#include "sup++/kerror.h"
#include "sup/shell.h"
#include "sup/status.h"

namespace KB {

namespace {

void Check(uint32_t status, char const* operation) {
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, operation);
}

}  // namespace

KRemoteShellCommand::KRemoteShellCommand(char const* name)
    : KBase(name, true), m_command(0), m_connection(0) {}

KRemoteShellCommand::KRemoteShellCommand(unsigned long long connection, _tagDTBTKT const& ticket,
                                         unsigned int pathMap, KString const& command,
                                         unsigned int waitTime, unsigned int showMode, bool detach,
                                         char const* name)
    : KRemoteShellCommand(name) {
  StartShellCommand(connection, ticket, pathMap, command, waitTime, showMode, detach);
}

KRemoteShellCommand::~KRemoteShellCommand() {
  try {
    Release();
  } catch (KError const&) {
    // Already traced when raised; a destructor has no one to hand it to.
  }
}

void KRemoteShellCommand::StartShellCommand(unsigned long long connection, _tagDTBTKT const& ticket,
                                            unsigned int pathMap, KString const& command,
                                            unsigned int waitTime, unsigned int showMode,
                                            bool detach) {
  try {
    Release();
  } catch (KError const&) {
    // The old command's failure must not stop the new one; it was traced when raised.
  }
  SVC_HANDLE started = 0;
  Check(PrvReiAllocateCommand(connection, &ticket, pathMap, command, waitTime, showMode,
                              detach ? 1 : 0, &started),
        "StartShellCommand");
  m_command = started;
  m_connection = connection;
}

bool KRemoteShellCommand::HasCompleted() const {
  uint32_t completed = 0;
  Check(PrvReiHasCommandCompleted(m_connection, m_command, &completed), "HasCompleted");
  return completed != 0;
}

void KRemoteShellCommand::Kill() {
  Check(PrvReiKillCommand(m_connection, m_command), "Kill");
}

void KRemoteShellCommand::Detach() {
  Check(PrvReiDetachCommand(m_connection, m_command), "Detach");
}

unsigned int KRemoteShellCommand::GetReturnCode() const {
  uint32_t code = 0;
  Check(PrvReiGetCommandReturnCode(m_connection, m_command, &code), "GetReturnCode");
  return code;
}

void KRemoteShellCommand::Release() {
  if (m_command != 0) Check(PrvReiReleaseCommand(m_connection, m_command), "Release");
  m_command = 0;
  m_connection = 0;
}

}  // namespace KB
