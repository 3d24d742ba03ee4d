// Fuzzes the SCSI page readers over arbitrary device replies and transferred counts: mode pages
// of both widths, log pages and their parameters, READ ATTRIBUTE data and the unit serial
// number page. A reader either fails with its buffer released or hands out a buffer whose
// length and page start lie within what the device sent; nothing is read past the reply.
//
// Input: byte 0 the reader, byte 1 the count the device reports (0xFF: the bytes it copied;
// else that many bytes less), then the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dcs/scsi.h"
#include "scsi_reply.h"
#include "sup/status.h"

namespace {

using scsi_reply::Require;

void CheckModePage(SCS_DEVICE* device, uint8_t page, uint32_t flags) {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  uint8_t* start = nullptr;
  if (ScsGetModePage(device, page, flags, &length, &buffer, &start) != SVC_OK) {
    Require(buffer == nullptr);
    return;
  }
  Require(buffer != nullptr);
  if (start != nullptr) Require(start >= buffer && start < buffer + length);
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; ++i) sink = sink ^ buffer[i];
  Require(ScsPutModePage(&buffer) == SVC_OK && buffer == nullptr);
}

void CheckLogPage(SCS_DEVICE* device) {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  if (ScsGetLogPage(device, 0x2E, 0, 0x40, &length, &buffer) != SVC_OK) {
    Require(buffer == nullptr);
    return;
  }
  for (uint32_t code = 0; code < 4; ++code) {
    const uint8_t* parameter = nullptr;
    if (ScsGetLogPageParam(buffer, length, code, &parameter) == SVC_OK) {
      Require(parameter >= buffer + 4 && parameter + 4 + parameter[3] <= buffer + length);
    }
  }
  Require(ScsPutLogPage(&buffer) == SVC_OK && buffer == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scsi_reply::InitKernel();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scsi_reply::Take(data, size)) return 0;
  const std::vector<uint8_t>& reply = scsi_reply::g_reply.bytes;
  auto device = std::make_unique<SCS_DEVICE>();
  scsi_reply::Attach(device.get(), DCS_CLASS_PHY_TAPE);
  const uint32_t size32 = static_cast<uint32_t>(reply.size());
  switch (data[0] % 6) {
    case 0:
      CheckModePage(device.get(), 0x0F, 0);
      break;
    case 1:
      CheckModePage(device.get(), 0x3E, SCS_MODE_FORCE6 | SCS_MODE_NO_BLOCK_DESCRIPTORS);
      break;
    case 2:
      CheckLogPage(device.get());
      break;
    case 3: {
      const uint8_t* found = nullptr;
      for (uint32_t id = 0; id < 4; ++id) {
        if (ScsGetServiceActionAtt(reply.data(), size32, id, &found) == SVC_OK) {
          Require(found >= reply.data() + 4 && found + 5 <= reply.data() + reply.size());
        }
      }
      break;
    }
    case 4: {
      char serial[32] = {};
      if (ScsIsSerialNumberValid(reply.data(), size32, serial, sizeof serial) == 1) {
        Require(serial[0] != '\0' && std::memchr(serial, 0, sizeof serial) != nullptr);
      }
      break;
    }
    default: {
      uint8_t inquiry[SCS_INQUIRY_BYTES] = {};
      const size_t taken = reply.size() < sizeof inquiry ? reply.size() : sizeof inquiry;
      if (taken != 0) std::memcpy(inquiry, reply.data(), taken);
      const uint32_t address[4] = {1, 2, 3, 4};
      char name[40];
      Require(ScsBuildDeviceName(name, sizeof name, address, inquiry, reply.data(), size32) ==
              SVC_OK);
      Require(std::memchr(name, 0, sizeof name) != nullptr);
      break;
    }
  }
  return 0;
}
