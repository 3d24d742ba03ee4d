// The test form of the managed-code driver: runners listed by their instance.
#include "mgddriver.h"

#include <algorithm>
#include <atomic>

#include "sup++/kerror.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace mgd_test {

namespace {

constexpr unsigned int kDriverType = 0x7019;

// The one driver the module entry reaches: in-process there is no library of its own.
std::atomic<KMgdDriver const*> g_driver{nullptr};

uint32_t IoEntry(_tagSYSINS* record, uint32_t command, SVC_VARIANT* arguments) {
  return KB::KDriverBase::CallIoEntry(g_driver.load(), record, command, arguments);
}

// A runner that its instance lists from its construction to its destruction.
class ListedRunner : public KMgd::KPowerShell {
 public:
  explicit ListedRunner(KMgdInstance* instance) : KPowerShell(instance), m_owner(instance) {
    m_owner->StorePowerShell(this);
  }
  ~ListedRunner() override { m_owner->RemovePowerShell(this); }

 private:
  KMgdInstance* m_owner;
};

}  // namespace

KMgdInstance::KMgdInstance() : KB::KInstance("KMgdInstance") {}

KMgdInstance::~KMgdInstance() {
  for (;;) {
    KMgd::KPowerShell* runner = nullptr;
    {
      KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
      if (m_runners.empty()) return;
      runner = m_runners.front();
      m_runners.erase(m_runners.begin());
    }
    delete runner;
  }
}

void KMgdInstance::StorePowerShell(KMgd::KPowerShell* runner) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_runners.push_back(runner);
}

void KMgdInstance::RemovePowerShell(KMgd::KPowerShell* runner) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_runners.erase(std::remove(m_runners.begin(), m_runners.end(), runner), m_runners.end());
}

std::size_t KMgdInstance::RunnerCount() const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_runners.size();
}

KMgdDriver::KMgdDriver()
    : KB::KDriver(static_cast<KB::TRACE_MESSAGE>(19), "mgd", 0, kDriverType, "mgd",
                  "Managed Code Driver", "$copyright1$", "$copyright2$", "KMgdDriver") {}

KMgdDriver::~KMgdDriver() = default;

void KMgdDriver::Load() {
  g_driver.store(this);
  SetIoHandler(IoEntry);
  unsigned int status = ModuleLoad();
  // As the loader does for a module without a library: findable by its name from now on, and
  // its handle cleared when the kernel lets it go.
  auto* module = const_cast<_tagSYSMOD*>(GetModule());
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "KMgdDriver::Load");
  module->flags |= MODULE_FLAG_BUILT_IN;
}

void KMgdDriver::Unload() {
  SUP_IGNORE_STATUS(ModuleUnload());
  SetIoHandler(nullptr);
  g_driver.store(nullptr);
}

void KMgdDriver::Detect() const {
  if (m_refuseDetection.load()) KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_HANDLED, "Detect");
}

void KMgdDriver::IoHandler(KB::KInstance* instance, unsigned int command,
                           _tagVariant* arguments) const {
  if (command != KMgd::KPowerShell::IOCMD_ALLOCATE_POWERSHELL) {
    KDriver::IoHandler(instance, command, arguments);
    return;
  }
  if (arguments == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
  arguments[0].type = SVC_VT_POINTER;
  if (m_answer.load() == Answer::OTHER_OBJECT) {
    arguments[0].value.pointer = const_cast<KB::KBase*>(&m_other);
    return;
  }
  auto* owner = dynamic_cast<KMgdInstance*>(instance);
  if (owner == nullptr) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
  arguments[0].value.pointer = static_cast<KB::KBase*>(new ListedRunner(owner));
}

KB::KInstance* KMgdDriver::AllocateInstance() const {
  return new KMgdInstance();
}

}  // namespace mgd_test
