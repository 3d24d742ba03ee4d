// Access to the managed-code driver: its instance found once, kept behind the callers'
// instances in the driver manager's list, and asked for PowerShell runners.
#include "sup++/win/kmgdmgr.h"

#include "driver_int.h"
#include "kernel_int.h"
#include "mgd/kpowershell.h"
#include "sup++/kdriverbase.h"
#include "sup++/khandleptr.h"
#include "sup++/kinstance.h"
#include "sup++/kutil.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kmgdmgr";
constexpr TRACE_MESSAGE kMgdTrace = static_cast<TRACE_MESSAGE>(19);
constexpr char kModuleName[] = "mgd";
constexpr char kDescription[] = "Windows Managed Code Driver";
constexpr unsigned int kNoInstance = 40;
constexpr unsigned int kNoPowerShell = 206;

[[noreturn]] void RaiseMgd(unsigned int code, char const* function, unsigned int line) {
  KError error(kMgdTrace, code, KErrorBase::KB_ERROR, line, kSourceFile, function, nullptr);
  Msg(kMgdTrace, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

void Report(char const* what, KError const& error) {
  Msg(kMgdTrace, "KMgdMgr %s%s", what, static_cast<char const*>(error.GetSummary()));
}

// The driver object of a class-based module's instance.
KDriverBase const* DriverOf(_tagSYSINS* record) {
  void* driver = record->descriptor != nullptr ? record->descriptor->driverObject : nullptr;
  if (driver == nullptr || KInstance::FromRecord(record) == nullptr) {
    KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "KB::KInstance::GetDriver");
  }
  return static_cast<KDriverBase const*>(driver);
}

}  // namespace

KMgdMgr::KMgdMgr(char const* name) : KBase(name, true), m_instance(0) {}

KMgdMgr::~KMgdMgr() = default;

unsigned long long KMgdMgr::GetInstance(unsigned long long caller) {
  try {
    if (m_instance.load() == 0) {
      uint32_t detected = SvcAutodetect(0, 0, kModuleName, kDescription);
      m_instance.store(KUtil::FindInstanceByDriver(KString(kModuleName)));
      if (detected != SVC_OK) {
        KError error(kMgdTrace, detected, KErrorBase::KB_ERROR, __LINE__, kSourceFile,
                     "KB::KMgdMgr::GetInstance", nullptr);
        throw error;
      }
    }
    // 64 says the order already holds or a caller is not listed: nothing to do either way.
    SUP_IGNORE_STATUS(PrvKeepInstanceBehind(caller, m_instance.load()));
  } catch (KError const& error) {
    Report("Failed to get the MGD instance: ", error);
  }
  unsigned long long instance = m_instance.load();
  if (instance == 0) RaiseMgd(kNoInstance, "KB::KMgdMgr::GetInstance", __LINE__);
  return instance;
}

KMgd::KPowerShell* KMgdMgr::AllocatePowerShell(unsigned long long caller) {
  try {
    unsigned long long instance = GetInstance(caller);
    KHandlePtr<_tagSYSINS> pin(HANDLE_TYPE_INSTANCE, instance, "KHandlePtr<_tagSYSINS>");
    _tagSYSINS* record = pin.operator->();
    KDriverBase const* driver = DriverOf(record);
    _tagVariant answer{};
    driver->IoHandler(KInstance::FromRecord(record), KMgd::KPowerShell::IOCMD_ALLOCATE_POWERSHELL,
                      &answer);
    auto* object =
        answer.type == SVC_VT_POINTER ? static_cast<KBase*>(answer.value.pointer) : nullptr;
    auto* shell = dynamic_cast<KMgd::KPowerShell*>(object);
    if (shell == nullptr) RaiseMgd(kNoPowerShell, "KB::KMgdMgr::AllocatePowerShell", __LINE__);
    return shell;
  } catch (KError const& error) {
    Report("Failed to allocate KPowerShell: ", error);
    throw;
  }
}

}  // namespace KB
