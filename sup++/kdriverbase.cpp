// The driver object of class-based modules: descriptor registration, the instance objects the
// kernel asks for, the dispatch of the module's I/O commands, and the exception boundary of the
// module's entry points.
#include "sup++/kdriverbase.h"

#include <exception>
#include <new>

#include "driver_int.h"
#include "sup++/kconnection.h"
#include "sup++/kinstance.h"
#include "sup++/kthreadname.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

// Values of the post-register command: the registration's status, the catalog connection.
constexpr unsigned int kPostRegisterStatus = 0;
constexpr unsigned int kPostRegisterConnection = 1;

void RaiseOnStatus(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, function);
}

}  // namespace

unsigned int CurrentExceptionStatus(char const* operation) noexcept {
  try {
    throw;
  } catch (KError const& error) {
    return error.GetCcode();
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  } catch (std::exception const& error) {
    Msg(TRACE_CRITICAL, "Sup++: %s ended by an unexpected exception: %s", operation, error.what());
  } catch (...) {
    Msg(TRACE_CRITICAL, "Sup++: %s ended by an unexpected exception", operation);
  }
  return SVC_BAD_ARGUMENT;
}

KDriverBase::KDriverBase(TRACE_MESSAGE traceClass, KString const& logText, unsigned int,
                         unsigned int driverType, KString const& shortName,
                         KString const& description, KString const& notice1, KString const& notice2,
                         char const* traceName)
    : KBase(traceName, true),
      m_log(traceClass, logText, "KLog"),
      m_module(this, driverType, shortName, 0, description, notice1, notice2,
               AllocateInstanceData_BootStrap, ReleaseInstanceData_BootStrap) {}

KDriverBase::~KDriverBase() = default;

void KDriverBase::SetIoHandler(SVC_IO_ENTRY entry) {
  m_module.SetIoHandler(entry);
}

unsigned int KDriverBase::ModuleLoad() {
  return SvcRegisterModule(m_module);
}

unsigned int KDriverBase::ModuleUnload() {
  return SvcDeregisterModule(m_module);
}

KLog& KDriverBase::GetLog() {
  return m_log;
}

_tagSYSMOD const* KDriverBase::GetModule() const {
  return m_module;
}

void KDriverBase::PreRegister(KInstance*) const {
  KB_RAISE(TRACE_SUP_EXC, SVC_NOT_HANDLED, "PreRegister");
}

void KDriverBase::PostRegister(KInstance*, unsigned int, KConnection const&) const {
  KB_RAISE(TRACE_SUP_EXC, SVC_NOT_HANDLED, "PostRegister");
}

void KDriverBase::Start(KInstance* instance) const {
  RaiseOnStatus(SvcUpdateLoadState(*instance, INSTANCE_RUNNING), "Start");
}

void KDriverBase::Stop(KInstance* instance) const {
  RaiseOnStatus(SvcUpdateLoadState(*instance, INSTANCE_STOPPED), "Stop");
}

void KDriverBase::Detect() const {}

void KDriverBase::IoHandler(KInstance* instance, unsigned int command,
                            _tagVariant* arguments) const {
  switch (command) {
    case IOCMD_START:
      Start(instance);
      return;
    case IOCMD_STOP:
      Stop(instance);
      return;
    case IOCMD_POST_REGISTER: {
      if (arguments == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
      KConnection connection(arguments[kPostRegisterConnection].value.handle, "KConnection");
      PostRegister(instance, arguments[kPostRegisterStatus].value.u32, connection);
      return;
    }
    case IOCMD_PRE_REGISTER:
      PreRegister(instance);
      return;
    default:
      KB_RAISE(TRACE_SUP_EXC, SVC_NOT_HANDLED, "IoHandler");
  }
}

KInstance* KDriverBase::AllocateInstance() const {
  return new KInstance("KInstance");
}

void KDriverBase::ReleaseInstance(KInstance* instance) const {
  delete instance;
}

// The error's own mapping calls this for an error that names the driver, so asking the error
// to map itself from here would only send it round again.
void KDriverBase::MapError(KErrorBase*) const {}

unsigned int KDriverBase::AllocateInstanceData_BootStrap(_tagSYSMOD* descriptor,
                                                         _tagSYSINS** record) {
  if (descriptor == nullptr || descriptor->driverObject == nullptr || record == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  return StatusOf("AllocateInstanceData_BootStrap", [descriptor, record] {
    auto const* driver = static_cast<KDriverBase const*>(descriptor->driverObject);
    KInstance* instance = driver->AllocateInstance();
    if (instance == nullptr) return static_cast<unsigned int>(SVC_NO_MEMORY);
    *record = *instance;
    return static_cast<unsigned int>(SVC_OK);
  });
}

// A record whose allocation was undone before the kernel filled it has no descriptor yet; its
// object is deleted as the default release does.
unsigned int KDriverBase::ReleaseInstanceData_BootStrap(_tagSYSINS* record) {
  KInstance* instance = KInstance::FromRecord(record);
  if (instance == nullptr) return SVC_OK;
  _tagSYSMOD const* descriptor = record->descriptor;
  SUP_IGNORE_STATUS(StatusOf("ReleaseInstanceData_BootStrap", [descriptor, instance] {
    if (descriptor == nullptr || descriptor->driverObject == nullptr) {
      delete instance;
    } else {
      static_cast<KDriverBase const*>(descriptor->driverObject)->ReleaseInstance(instance);
    }
    return static_cast<unsigned int>(SVC_OK);
  }));
  return SVC_OK;
}

unsigned int KDriverBase::CallIoEntry(KDriverBase const* driver, _tagSYSINS* record,
                                      unsigned int command, _tagVariant* arguments) noexcept {
  if (driver == nullptr) return SVC_NOT_HANDLED;
  return StatusOf("IoEntry", [driver, record, command, arguments] {
    if (command == IOCMD_AUTODETECT) {
      driver->Detect();
      return static_cast<unsigned int>(SVC_OK);
    }
    KInstance* instance = KInstance::FromRecord(record);
    if (instance == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoEntry");
    KThreadName name(driver->GetDerivedName());
    driver->IoHandler(instance, command, arguments);
    return static_cast<unsigned int>(SVC_OK);
  });
}

}  // namespace KB
