// The global object's common part: its members, its kernel event handler and the
// once-per-process machine-information check.
#include "sup++/kglobalbase.h"

#include <new>

#include "sup++/kerror.h"
#include "sup++/kprofile.h"
#include "sup/environment.h"
#include "sup/event.h"
#include "sup/machinfo.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/work.h"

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

constexpr char kDebugSection[] = "debug";
constexpr char kDumpMachineInfoKey[] = "dumpMachineInfo";
constexpr char kDumpWorkName[] = "Dump Machine Info";

uint32_t DumpMachineInfo(SVC_HANDLE, uint32_t, SVC_VARIANT*) {
  return PrvDumpMachineInfo();
}

// A system profile that cannot be read leaves the default.
bool IsDumpWanted() {
  try {
    KProfile profile;
    profile.Open();
    return profile.GetYesNo(kDebugSection, kDumpMachineInfoKey, true);
  } catch (KError const&) {
    return true;
  } catch (std::bad_alloc const&) {
    return true;
  }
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

// At most once per process, from the first time MACHINE_INFO is found on; a debug build and
// a profile that says no get no dump.
void KGlobalBase::ProcessMessageMacros() {
  if (m_machineInfoChecked.load()) return;
  if (SvcIsMessageEnabled(::TRACE_MACHINE_INFO) == 0) return;
  if (m_machineInfoChecked.exchange(true)) return;
  if (!IsDumpWanted() || SvcIsDebugBuild() != 0) return;
  uint32_t status = SvcSubmitWork(DumpMachineInfo, kDumpWorkName, 0, 0, nullptr, nullptr);
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Sup: Failed to submit %s (%u)", kDumpWorkName, status);
  }
}

KQword KGlobalBase::GetFreePhysicalMemory() const {
  return ReadMemory(false);
}

KQword KGlobalBase::GetTotalPhysicalMemory() const {
  return m_totalMemory;
}

}  // namespace KB
