// A driver module for the kernel's tests written against the class layer: a service driver
// whose instances are objects of its own and whose requests are served by command id.
//
// Commands of its service (kZqkService):
//   1  echo: the reply body is the number of requests this instance served before (4 bytes,
//      little-endian), then the request body in reverse order
//   2  throws an exception that is no KError
//   3  runs out of memory
//   4  raises a KError with code 127
//   any other: not handled (3)
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "bytes_int.h"
#include "sup++/kinstance.h"
#include "sup++/kservicedriver.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

using bytes::PutU32;

constexpr uint32_t kDriverType = 0x7002;
constexpr uint32_t kZqkService = 0x39717171;
constexpr uint32_t kHeaderBytes = SVC_PACKET_HEADER_BYTES;

enum : unsigned int {
  kCommandEcho = 1,
  kCommandForeignException = 2,
  kCommandExhaustion = 3,
  kCommandRaise = 4,
};

class ZqkInstance : public KB::KInstance {
 public:
  ZqkInstance() : KB::KInstance("ZqkInstance") {}
  // Requests run on several work-pool threads at once.
  std::atomic<uint32_t> served{0};
};

void Check(uint32_t status, char const* function) {
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, function);
}

class ZqkDriver : public KB::KServiceDriver {
 public:
  ZqkDriver()
      : KB::KServiceDriver(KB::TRACE_SOFTBUS, ZQK_NAME, 0, kDriverType, ZQK_NAME,
                           "Zqk class-layer test driver", "$copyright1$", "$copyright2$",
                           kZqkService, "Zqk test service", "ZqkDriver") {}

  KB::KInstance* AllocateInstance() const override { return new ZqkInstance(); }

  void ServiceDispatch(KB::KInstance* instance, unsigned int commandId,
                       KB::KConnection const& connection) const override {
    switch (commandId) {
      case kCommandEcho:
        Echo(static_cast<ZqkInstance*>(instance), connection);
        return;
      case kCommandForeignException:
        throw std::runtime_error("zqk foreign exception");
      case kCommandExhaustion:
        throw std::bad_alloc();
      case kCommandRaise:
        KB_RAISE(KB::TRACE_SUP_EXC, SVC_DISK_SPACE_LOW, "ServiceDispatch");
      default:
        KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_HANDLED, "ServiceDispatch");
    }
  }

 private:
  static void Echo(ZqkInstance* instance, SVC_HANDLE connection) {
    uint8_t* packet = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    Check(SvcGetConnectionBuffer(connection, &capacity, &packet), "Echo");
    Check(SvcGetCommandLength(packet, &length), "Echo");
    if (length < kHeaderBytes || length > capacity) Check(SVC_BAD_ARGUMENT, "Echo");
    std::vector<uint8_t> body(packet + kHeaderBytes, packet + length);
    uint32_t replyLength = kHeaderBytes + 4 + static_cast<uint32_t>(body.size());
    Check(SvcResizeConnectionBufferAndSetCommandLength(connection, replyLength, &packet), "Echo");
    PutU32(packet + kHeaderBytes, instance->served.fetch_add(1));
    std::copy(body.rbegin(), body.rend(), packet + kHeaderBytes + 4);
  }
};

ZqkDriver* g_driver = nullptr;

uint32_t IoEntry(_tagSYSINS* record, uint32_t command, SVC_VARIANT* arguments) {
  return KB::KDriverBase::CallIoEntry(g_driver, record, command, arguments);
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return KB::StatusOf("_ModuleLoad", [] {
    auto* driver = new ZqkDriver();
    driver->SetIoHandler(IoEntry);
    g_driver = driver;
    unsigned int status = driver->ModuleLoad();
    if (status != SVC_OK) {
      g_driver = nullptr;
      delete driver;
    }
    return status;
  });
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  if (g_driver == nullptr) return SVC_OK;
  g_driver->SetIoHandler(nullptr);
  SUP_IGNORE_STATUS(g_driver->ModuleUnload());
  ZqkDriver* driver = g_driver;
  g_driver = nullptr;
  delete driver;
  return SVC_OK;
}
