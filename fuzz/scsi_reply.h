// The simulated SCSI device of the fuzz targets over the SCSI command library and the SCSI
// drivers: every data-in command gets the input's reply, cut to the length asked, and reports
// a transferred count the input chooses. The reply lives in a block of its own size, so that a
// read past it is seen.
//
// Input: byte 0 the operation, byte 1 the count the device reports (0xFF: the bytes it copied;
// else up to 16 bytes more or less than asked), then the reply.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace scsi_reply {

inline constexpr size_t kInputLimit = 70000;

inline void Require(bool condition) {
  if (!condition) std::abort();
}

struct Reply {
  std::vector<uint8_t> bytes;
  uint8_t shortBy = 0xFF;
};

inline Reply g_reply;

// Takes the input's reply; false for an input too short or too long to run.
inline bool Take(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return false;
  g_reply.bytes.assign(data + 2, data + size);
  g_reply.shortBy = data[1];
  return true;
}

// The device's side of an execute; a device may report more than it copied: the library
// clamps to the length asked.
inline uint32_t Answer(void*, uint32_t command, SVC_VARIANT* arguments) {
  if (command != DCS_IOCMD_EXECUTE_SCSI) return SVC_NOT_HANDLED;
  auto* record = static_cast<DCS_IOPB*>(arguments[0].value.pointer);
  const uint32_t asked = bytes::GetU32(record->bytes + SCS_CMD_LENGTH);
  auto* buffer = reinterpret_cast<uint8_t*>(
      static_cast<uintptr_t>(bytes::GetU64(record->bytes + SCS_CMD_BUFFER)));
  uint32_t copied = 0;
  const size_t size = g_reply.bytes.size();
  if (bytes::GetU32(record->bytes + SCS_CMD_DIRECTION) == SCS_DIR_IN && buffer != nullptr) {
    copied = static_cast<uint32_t>(size < asked ? size : asked);
    if (copied != 0) std::memcpy(buffer, g_reply.bytes.data(), copied);
  }
  const uint32_t reported = g_reply.shortBy == 0xFF ? copied : asked + 16 - (g_reply.shortBy % 32);
  bytes::PutU32(record->bytes + SCS_CMD_LENGTH, reported);
  record->bytes[SCS_CMD_STATUS] = 0;
  return SVC_OK;
}

// The kernel parts the SCSI library needs: semaphores, memory and handles.
inline void InitKernel() {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
}

// A SCSI part of the class that talks to the input's device.
inline void Attach(SCS_DEVICE* device, uint32_t classId) {
  ScsInitDevice(device, classId, "fuzz");
  device->driver = Answer;
}

}  // namespace scsi_reply
