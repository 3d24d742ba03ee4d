// A local shell command run on a class-layer thread of its own: Execute starts it, stopping
// the thread (or destroying the object) kills it. The command's end is the run's result, so a
// non-zero exit code, a command the shell cannot find or a kill shows as the run error.
#pragma once

#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"
#include "sup++/kthread.h"
#include "sup/variant.h"

namespace KB {

class KB_EXPORT KShellCommand : public KThread {
 public:
  explicit KShellCommand(char const* name = "KShellCommand");
  // A failed start leaves the constructor.
  KShellCommand(KString const& command, char const* name = "KShellCommand");
  // Stops and waits; a kill of a running command ends its run with 171. Throws nothing.
  ~KShellCommand() override;
  KShellCommand(KShellCommand const&) = delete;
  KShellCommand& operator=(KShellCommand const&) = delete;

  // Stores the text and starts the thread; while it is active only the text changes. The text
  // goes to "/bin/sh -c" as it is: it must be the product's own, never text from outside.
  void Execute(KString const& command);

 protected:
  void Start() override;
  void Stop(bool wait) override;
  // Raises SUP_EXC with the shell layer's status: the exit code, 16, 171 or a system failure.
  void Run() override;
  // Asked by the shell layer about every 500 ms: 66 (kill) once the thread is told to stop.
  static unsigned int CancellationCallback(_tagVariant* context);

 private:
  KString Command() const;

  // Guards the command text, which Execute may change while a run reads it.
  KCriticalSection m_lock;
  KString m_command;
};

}  // namespace KB
