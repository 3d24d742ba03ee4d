// The module's one driver of the current interface (Windows 6.0 on, and the build for 5.2), and
// the module's entries every build shares: nothing thrown leaves the I/O entry or an export.
#include <atomic>

#include "sup++/kthreadname.h"
#include "sup/fault.h"
#include "sup/instance.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

std::atomic<KModuleDriver*> g_driver{nullptr};

// The status a command ends with: 0, or the code of the KError that ended it.
template <typename Body>
uint32_t StatusOf(char const* method, Body&& body) noexcept {
  try {
    Guarded(method, body);
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode();
  } catch (...) {
    // Raising the error itself ran out of room.
    return SVC_NO_MEMORY;
  }
}

}  // namespace

#if KR_VAM_VSS != 51
KV60Driver::KV60Driver() : KVamDriver(kShortName, "KV60Driver") {
  if (const uint32_t failed = PrvFaultAt(kDriverConstructPoint, 0)) {
    Raise(kTraceCritical, failed, __LINE__, __FILE__, "KV60Driver::KV60Driver");
  }
}

void KV60Driver::Detect() const {
  DetectVersion("KV60Driver::Detect");
}
#endif

KModuleDriver* Driver() {
  return g_driver.load();
}

uint32_t IoEntry(_tagSYSINS* record, uint32_t command, _tagVariant* arguments) {
  KModuleDriver* driver = Driver();
  if (driver == nullptr) return SVC_NOT_HANDLED;
  return StatusOf("IoEntry", [&] {
    if (command == IOCMD_AUTODETECT) {
      driver->Detect();
      return;
    }
    KB::KInstance* instance = KB::KInstance::FromRecord(record);
    if (instance == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, __FILE__, "IoEntry");
    KB::KThreadName name(driver->GetDerivedName());
    driver->IoHandler(instance, command, arguments);
  });
}

uint32_t LoadDriver() {
  return StatusOf("_ModuleLoad", [] {
    auto driver = std::make_unique<KModuleDriver>();
    driver->SetIoHandler(IoEntry);
    g_driver.store(driver.get());
    const unsigned int status = driver->ModuleLoad();
    if (status != SVC_OK) {
      g_driver.store(nullptr);
      Raise(kTraceCritical, status, __LINE__, __FILE__, "_ModuleLoad");
    }
    driver.release();
  });
}

uint32_t UnloadDriver() {
  SUP_IGNORE_STATUS(StatusOf("_ModuleUnload", [] {
    KModuleDriver* driver = g_driver.load();
    if (driver == nullptr) return;
    driver->SetIoHandler(nullptr);
    SUP_IGNORE_STATUS(driver->ModuleUnload());
    g_driver.store(nullptr);
    delete driver;
  }));
  return SVC_OK;
}

}  // namespace vam
