// A driver that also offers a network service: each instance registers the service id when it
// starts, and every request of that id reaches ServiceDispatch.
#pragma once

#include "sup++/kconnection.h"
#include "sup++/kdriver.h"

namespace KB {

class KB_EXPORT KServiceDriver : public KDriver {
 public:
  KServiceDriver(TRACE_MESSAGE traceClass, KString const& logText, unsigned int reserved,
                 unsigned int driverType, KString const& shortName, KString const& description,
                 KString const& notice1, KString const& notice2, unsigned int serviceId,
                 KString const& serviceName, char const* traceName);
  ~KServiceDriver() override;

  // Marks the instance running, then registers the service: CRITICAL/36 for id 0 or an id
  // already served, CRITICAL/58 when every slot is taken (the instance is running by then).
  void Start(KInstance* instance) const override;
  // Deregisters the service, which returns once no request of it is running on the instance,
  // then marks the instance stopped.
  void Stop(KInstance* instance) const override;
  // Service requests go to ServiceDispatch, every other command to the base.
  void IoHandler(KInstance* instance, unsigned int command, _tagVariant* arguments) const override;
  // Called once per request, on a work-pool thread (several at once for one instance), with the
  // request's command id and the connection it came in on (borrowed, for the call only): the
  // request and the reply are in that connection's buffer. What it throws becomes the reply's
  // status.
  virtual void ServiceDispatch(KInstance* instance, unsigned int commandId,
                               KConnection const& connection) const = 0;

 private:
  unsigned int m_serviceId;
  KString m_serviceName;
};

}  // namespace KB
