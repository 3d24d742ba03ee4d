// The managed-code driver "mgd" as the tests meet it: a class-based driver whose instances
// list the PowerShell runners they hand out (I/O command 0xC000000) until their owners delete
// them, and destroy those still listed when they go. Its runners run their commands in the
// world's Exchange management shell (w32sim/exchangeshell.h): a test fills the world's Exchange
// table with W32SimExchangeSetServer and W32SimExchangeAddDatabase, and reads each command and
// parameter the code under test ran with W32SimExchangeCommandLog (shell_log.h). Tests can make
// the driver refuse its autodetection probe, or answer the command with an object that is no
// runner.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "mgd/kpowershell.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kdriver.h"
#include "sup++/kinstance.h"

namespace mgd_test {

class KMgdInstance : public KB::KInstance {
 public:
  KMgdInstance();
  // Destroys the runners still listed, each taken out of the list first.
  ~KMgdInstance() override;

  // A new runner of this instance, listed until it is deleted; the caller owns it.
  KMgd::KPowerShell* AllocatePowerShell();
  void StorePowerShell(KMgd::KPowerShell* runner);
  // Removes every entry of the runner.
  void RemovePowerShell(KMgd::KPowerShell* runner);
  std::size_t RunnerCount() const;

 private:
  KB::KCriticalSection m_lock{"KCriticalSection"};
  std::vector<KMgd::KPowerShell*> m_runners;  // under m_lock, in creation order
};

class KMgdDriver : public KB::KDriver {
 public:
  enum class Answer { RUNNER, OTHER_OBJECT };

  KMgdDriver();
  ~KMgdDriver() override;

  // Registers the module with the kernel, as the entry of its loaded library does.
  void Register();
  // Registers the module in this process and marks it as the loader marks a module without a
  // library of its own.
  void Load();
  void Unload();

  void Detect() const override;
  void IoHandler(KB::KInstance* instance, unsigned int command,
                 _tagVariant* arguments) const override;
  KB::KInstance* AllocateInstance() const override;

  void RefuseDetection(bool refuse) { m_refuseDetection.store(refuse); }
  void AnswerWith(Answer answer) { m_answer.store(answer); }

 private:
  std::atomic<bool> m_refuseDetection{false};
  std::atomic<Answer> m_answer{Answer::RUNNER};
  // What the driver answers in place of a runner; it stays the driver's.
  KB::KBase m_other{"not a runner", true};
};

}  // namespace mgd_test
