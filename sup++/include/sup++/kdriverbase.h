// The driver object of a class-based module: it owns the module descriptor, registers it, makes
// and deletes the instance objects the kernel asks for and turns the module's I/O commands into
// virtual operations. Also the adapter that keeps exceptions inside a module's entry points.
#pragma once

#include <cstdint>

#include "sup++/kerror.h"
#include "sup++/klog.h"
#include "sup++/kmodule.h"
#include "sup++/kstring.h"
#include "sup/base.h"
#include "sup/module.h"
#include "sup/variant.h"

struct _tagSYSINS;

namespace KB {

class KConnection;
class KInstance;

// To be called inside a catch handler only: the status the current exception stands for. A
// KError gives its code, exhaustion 14; anything else writes a CRITICAL line naming the
// operation and gives 36.
KB_EXPORT unsigned int CurrentExceptionStatus(char const* operation) noexcept;

// Runs `body` (returning a status) so that nothing it throws leaves: for module entries and
// kernel callbacks.
template <typename Body>
unsigned int StatusOf(char const* operation, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CurrentExceptionStatus(operation);
  }
}

// The driver object is shared by every kernel thread that calls the module and takes no lock;
// a driver with state of its own guards it itself.
class KB_EXPORT KDriverBase : public KBase {
 public:
  // The reserved word is not used.
  KDriverBase(TRACE_MESSAGE traceClass, KString const& logText, unsigned int reserved,
              unsigned int driverType, KString const& shortName, KString const& description,
              KString const& notice1, KString const& notice2, char const* traceName);
  ~KDriverBase() override;
  KDriverBase(KDriverBase const&) = delete;
  KDriverBase& operator=(KDriverBase const&) = delete;

  // Null clears the module's I/O entry.
  void SetIoHandler(SVC_IO_ENTRY entry);
  // Registers the descriptor (from the module's load entry).
  unsigned int ModuleLoad();
  // Stops and releases every instance of the module and frees the module handle.
  unsigned int ModuleUnload();
  KLog& GetLog();
  _tagSYSMOD const* GetModule() const;

  // Both raise SUP_EXC/3 ("not handled"), which pre-registration counts as success. The
  // connection (borrowed, for the call only) is the one to the catalog server.
  virtual void PreRegister(KInstance* instance) const;
  virtual void PostRegister(KInstance* instance, unsigned int status,
                            KConnection const& connection) const;
  // Mark the instance running / stopped; a refused change raises CRITICAL with its status.
  virtual void Start(KInstance* instance) const;
  virtual void Stop(KInstance* instance) const;
  // The autodetection probe: returning says the module applies, a KError that it does not.
  virtual void Detect() const;
  // Start, stop, pre- and post-register; any other command raises SUP_EXC/3.
  virtual void IoHandler(KInstance* instance, unsigned int command, _tagVariant* arguments) const;
  virtual KInstance* AllocateInstance() const;
  virtual void ReleaseInstance(KInstance* instance) const;
  // Translates the code of an error that names this driver; this one has nothing to add to the
  // error's own mapping.
  virtual void MapError(KErrorBase* error) const;

  // The kernel's instance-data callbacks; nothing thrown leaves them.
  static unsigned int AllocateInstanceData_BootStrap(_tagSYSMOD* descriptor, _tagSYSINS** record);
  static unsigned int ReleaseInstanceData_BootStrap(_tagSYSINS* record);

  // The body of every class-based module's I/O entry: the probe goes to Detect, every other
  // command to IoHandler with the record's instance object, under the driver's thread name.
  // Returns 0 or the status of what was thrown.
  static unsigned int CallIoEntry(KDriverBase const* driver, _tagSYSINS* record,
                                  unsigned int command, _tagVariant* arguments) noexcept;

 private:
  KLog m_log;
  KModule m_module;
};

}  // namespace KB
