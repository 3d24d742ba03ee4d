// The global object's common part: its members, its kernel event handler and the
// once-per-process machine-information check.
#include "sup++/kglobalbase.h"

#include "sup++/kerror.h"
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
      m_machineInfoChecked(false),
      m_eventHandler(0),
      m_hasEventHandler(false) {
  m_globalData = SvcGetGlobalDataEx();
  m_totalMemory = ReadMemory(true);
}

KGlobalBase::~KGlobalBase() {
  ReleaseEventHandler();
}

void KGlobalBase::Initialize() {
  m_machineInfoChecked = false;
  if (m_hasEventHandler) return;
  _tagVariant self{};
  self.type = SVC_VT_POINTER;
  self.value.pointer = this;
  uint32_t status = SvcAllocateEventHandlerEx(EventHandlerCallback, GetDerivedName(),
                                              SVC_EVENT_MASK_ALL, 0, 0, &self, &m_eventHandler);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "AllocateEventHandler");
  m_hasEventHandler = true;
}

// A handler registered before the event manager ran sits in the kernel's built-in slot,
// which handle 0 empties.
void KGlobalBase::ReleaseEventHandler() {
  if (!m_hasEventHandler) return;
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(m_eventHandler));
  m_eventHandler = 0;
  m_hasEventHandler = false;
}

uint32_t KGlobalBase::EventHandlerCallback(uint32_t event, _tagVariant const* args,
                                           _tagVariant* context) {
  auto* self = static_cast<KGlobalBase*>(context->value.pointer);
  try {
    return self->EventHandler(event, args) ? SVC_OK : SVC_NOT_HANDLED;
  } catch (KError const& error) {
    return error.GetCcode();
  }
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
