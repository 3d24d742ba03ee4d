// The device scan an administrator starts on hosts: each host's device controller rescans its
// buses, and the scan waits until every host has finished and registered what it found. A host
// on another node is shown the caller's ticket before it is asked.
//
// Device controller requests (service 0x34050505), offsets from the packet's start:
//   RESCAN_DEVICES (19): 20 u32 1; length 24, no reply body.
//   GET_DEVICE_RESCAN_STATUS (8): no body; reply 20 u32, 1 while a bus rescan runs.
// Waits run on the kernel clock, so tests can run them fast.
#include <cstring>
#include <new>
#include <vector>

#include "dtb/context.h"
#include "dbcx_int.h"
#include "dtb/host.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/register.h"
#include "sup/secret.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/thread.h"
#include "sup/ticket.h"

namespace {

enum : uint32_t {
  DCS_SERVICE = 0x34050505,
  DCS_RESCAN_DEVICES = 19,
  DCS_GET_DEVICE_RESCAN_STATUS = 8,
  RESCAN_RUNNING = 1,
  POLL_MS = 250,
  REGISTRATION_WAIT_LIMIT_S = 300,
};

constexpr char kPurpose[] = "Dtb: Device rescan connection";
constexpr char kWaitEvent[] = "Dtb: Device rescan wait";
constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

uint32_t SendRescan(SVC_HANDLE connection) {
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, DCS_SERVICE, DCS_RESCAN_DEVICES, kHeader + 4, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + kHeader, 1);
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t ReadRescanStatus(SVC_HANDLE connection, uint32_t* running) {
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcAllocateCommand(connection, DCS_SERVICE, DCS_GET_DEVICE_RESCAN_STATUS, kHeader, &packet);
  if (status != SVC_OK) return status;
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
  if (status == SVC_OK && length < kHeader + 4) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) *running = bytes::GetU32(packet + kHeader);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

uint32_t WaitForRescan(SVC_HANDLE connection, SVC_HANDLE event, DTB_RESCAN_CALLBACK callback,
                       void* user) {
  for (;;) {
    uint32_t running = 0;
    uint32_t status = ReadRescanStatus(connection, &running);
    if (status != SVC_OK) return status;
    if (running != RESCAN_RUNNING) return SVC_OK;
    if (callback != nullptr) {
      status = callback(0, user);
      if (status != SVC_OK) return status;
    }
    status = PrvWaitKernelClock(event, POLL_MS);
    if (status != SVC_OK) return status;
  }
}

// A node that reports no delay is asked again after one poll, not at once.
uint32_t WaitForRegistration(SVC_HANDLE connection, SVC_HANDLE event) {
  for (;;) {
    SVC_VARIANT variants[SYS_CONTROL_VARIANTS] = {};
    uint32_t status = SvcControl(connection, SYS_CONTROL_REGISTRATION_STATE, variants);
    if (status != SVC_OK) return status;
    const uint32_t state = variants[0].value.u32;
    const uint32_t pending = variants[1].value.u32;
    const uint32_t delay = variants[2].value.u32;
    const bool running = state == SVC_REGISTRATION_ACTIVE;
    if (!running && (pending == 0 || delay >= REGISTRATION_WAIT_LIMIT_S)) return SVC_OK;
    status = PrvWaitKernelClock(event, delay != 0 ? delay * 1000 : uint32_t{POLL_MS});
    if (status != SVC_OK) return status;
  }
}

// A host on another node rescans only for a caller its catalog vouches for: the connection
// shows the view's ticket first, so the host checks this login's rights on its machine.
uint32_t Authenticate(SVC_HANDLE view, SVC_HANDLE connection) {
  uint32_t flags = 0;
  uint32_t status = SvcGetConnectionFlags(connection, &flags);
  if (status != SVC_OK || (flags & SVC_CONNECTION_LOCAL) != 0) return status;
  _tagDTBTKT ticket{};
  status = EntGetViewTicket(view, &ticket);
  if (status == SVC_OK) status = SvcAuthenticateConnection(connection, &ticket);
  PrvWipeSecret(&ticket, sizeof ticket);
  return status;
}

uint32_t Scan(SVC_HANDLE view, uint32_t count, const SVC_GUID* hosts, SVC_HANDLE event,
              DTB_RESCAN_CALLBACK callback, void* user, std::vector<SVC_HANDLE>* connections) {
  for (uint32_t host = 0; host < count; ++host) {
    SVC_HANDLE connection = 0;
    uint32_t status = EntAllocateObjectConnection(view, &hosts[host], kPurpose, &connection);
    if (status != SVC_OK) return status;
    connections->push_back(connection);
    status = Authenticate(view, connection);
    if (status != SVC_OK) return status;
  }
  for (SVC_HANDLE connection : *connections) {
    const uint32_t status = SendRescan(connection);
    if (status != SVC_OK) return status;
  }
  for (SVC_HANDLE connection : *connections) {
    uint32_t status = WaitForRescan(connection, event, callback, user);
    if (status == SVC_OK) status = WaitForRegistration(connection, event);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

uint32_t PrvWaitKernelClock(SVC_HANDLE event, uint32_t milliseconds) {
  uint32_t start = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&start));
  for (;;) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    const uint32_t spent = now - start;
    if (spent >= milliseconds) return SVC_OK;
    const uint32_t status = SvcWaitForEventTimeout(event, milliseconds - spent);
    if (status != SVC_OK && status != SVC_TIMEOUT) return status;
  }
}

uint32_t EntScanForNewDevicesOnHost(SVC_HANDLE view, uint32_t count, const SVC_GUID* hosts,
                                    DTB_RESCAN_CALLBACK callback, void* user) {
  if (count == 0) return SVC_OK;
  if (hosts == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE event = 0;
  uint32_t status = SvcAllocateSignalEvent(kWaitEvent, &event);
  if (status != SVC_OK) return status;
  std::vector<SVC_HANDLE> connections;
  try {
    status = Scan(view, count, hosts, event, callback, user, &connections);
  } catch (const std::bad_alloc&) {
    status = SVC_NO_MEMORY;
  }
  for (SVC_HANDLE connection : connections)
    SUP_IGNORE_STATUS(EntReleaseObjectConnection(connection));
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(event));
  return status;
}
