// Drivers that serve a network service: registration of the service id while an instance runs
// and the hand-over of its requests.
#include "sup++/kservicedriver.h"

#include "sup++/kinstance.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/status.h"

namespace KB {

namespace {

// The registration's argument word: the service is served by class-layer dispatch.
constexpr uint32_t kServiceArgument = 1;

}  // namespace

KServiceDriver::KServiceDriver(TRACE_MESSAGE traceClass, KString const& logText,
                               unsigned int reserved, unsigned int driverType,
                               KString const& shortName, KString const& description,
                               KString const& notice1, KString const& notice2,
                               unsigned int serviceId, KString const& serviceName,
                               char const* traceName)
    : KDriver(traceClass, logText, reserved, driverType, shortName, description, notice1, notice2,
              traceName),
      m_serviceId(serviceId),
      m_serviceName(serviceName) {}

KServiceDriver::~KServiceDriver() = default;

void KServiceDriver::Start(KInstance* instance) const {
  KDriverBase::Start(instance);
  uint32_t status = SvcRegisterService(*instance, m_serviceName, m_serviceId, kServiceArgument);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Start");
}

void KServiceDriver::Stop(KInstance* instance) const {
  // 36 only says the instance served nothing (its start failed at the registration).
  SUP_IGNORE_STATUS(SvcDeregisterService(*instance));
  KDriverBase::Stop(instance);
}

void KServiceDriver::IoHandler(KInstance* instance, unsigned int command,
                               _tagVariant* arguments) const {
  if (command != SVC_IOCMD_SERVICE_REQUEST) {
    KDriverBase::IoHandler(instance, command, arguments);
    return;
  }
  if (arguments == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "IoHandler");
  KConnection connection(arguments[SVC_REQUEST_ARG_CONNECTION].value.handle, "KConnection");
  ServiceDispatch(instance, arguments[SVC_REQUEST_ARG_COMMAND].value.u32, connection);
}

}  // namespace KB
