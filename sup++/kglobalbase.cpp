// The global object's common part: its members, its kernel event handler and the
// once-per-process machine-information check.
#include "sup++/kglobalbase.h"

#include "sup/environment.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

// Reads the machine's memory figures; a failure leaves 0.
KQword ReadMemory(bool total) {
  SVC_QWORD value{};
  uint32_t status =
      total ? OsdGetSystemResources(&value, nullptr) : OsdGetSystemResources(nullptr, &value);
  if (status != SVC_OK) return KQword();
  return KQword(value);
}

}  // namespace

KGlobalBase::KGlobalBase(char const* name)
    : KBase(name, true),
      m_logger(TRACE_SOFTBUS, "Sup++", "KLog"),
      m_globalData(nullptr),
      m_userSettings("KUserSettings"),
      m_lock("KCriticalSection"),
      m_handleManager("KHandleManager"),
      m_totalMemory(),
      m_machineInfoChecked(false) {
  m_globalData = SvcGetGlobalDataEx();
  m_totalMemory = ReadMemory(true);
}

// Events stop before the members go.
KGlobalBase::~KGlobalBase() {
  ReleaseEventHandler();
}

void KGlobalBase::Initialize() {
  m_machineInfoChecked = false;
  AllocateEventHandler(SVC_EVENT_MASK_ALL);
}

bool KGlobalBase::EventHandler(unsigned int event, _tagVariant const*) {
  if (event == EVENT_TRACE_CLASS_ENABLED) ProcessMessageMacros();
  return false;
}

bool KGlobalBase::IsNativeProcess() const {
  return true;
}

// At most once per process, from the first time MACHINE_INFO is found on. The library has no
// work pool and no machine-information dump yet, so there is no dump to submit.
void KGlobalBase::ProcessMessageMacros() {
  if (m_machineInfoChecked) return;
  if (SvcIsMessageEnabled(::TRACE_MACHINE_INFO) == 0) return;
  m_machineInfoChecked = true;
}

KQword KGlobalBase::GetFreePhysicalMemory() const {
  return ReadMemory(false);
}

KQword KGlobalBase::GetTotalPhysicalMemory() const {
  return m_totalMemory;
}

}  // namespace KB
