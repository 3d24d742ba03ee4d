// Device rescans: each request re-arms the one-shot device-change timer, so a burst of
// requests gives one scan a moment after the last; the scan runs on the work pool and asks
// every controller driver to look for devices again, with a bus rescan when one is pending.
//
// Bus-rescan requests are counted in BusRescan. A scan takes the count when it starts, so a
// request that arrives during a broadcast is left for the next scan (its timer call brings
// one) and never cleared unserved. Each bus-rescan request gets a serial number; a scan
// covers every serial issued before it took the count, and a waiting caller waits on the
// rescan event until a scan covers its own.
#include <atomic>

#include "dcs/driver.h"
#include "dcs/iopb.h"
#include "dcs/protocol.h"
#include "dcsx_int.h"
#include "dcsxctl_int.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "sup/work.h"

namespace {

constexpr char kScanWorkName[] = "Dcs: Device scan work";
constexpr char kRescanEventName[] = "Dcs: Rescan done";
constexpr uint32_t kWaitSliceMs = 1000;  // a waiter looks whether the service still runs

// Serial numbers of bus-rescan requests: issued, and covered by a finished scan. The event
// is signalled after each scan; its handle lives from the service start to its stop.
constinit std::atomic<uint32_t> g_requested{0};
constinit std::atomic<uint32_t> g_covered{0};
constinit std::atomic<SVC_HANDLE> g_scanned{0};

bool Covered(uint32_t serial) {
  return static_cast<int32_t>(g_covered.load() - serial) >= 0;
}

uint32_t WaitForScan(uint32_t serial) {
  while (!Covered(serial)) {
    const SVC_HANDLE event = g_scanned.load();
    if (event == 0 || DcsGlobals().instance.load() == nullptr) return SVC_NOT_RUNNING;
    const uint32_t status = SvcWaitForEventTimeout(event, kWaitSliceMs);
    if (status != SVC_OK && status != SVC_TIMEOUT) return status;
  }
  return SVC_OK;
}

uint32_t ScanWork(SVC_HANDLE, uint32_t, SVC_VARIANT*) {
  return PrvScanDevicesWork();
}

}  // namespace

uint32_t PrvScanDevicesWork() {
  DCS_GLOBALS& globals = DcsGlobals();
  // The serials first: a request counted after the exchange below has a later serial too.
  const uint32_t upTo = g_requested.load();
  const uint32_t taken = globals.busRescan.exchange(0);
  SVC_VARIANT value[1]{};
  value[0].type = SVC_VT_NUMBER;
  value[0].value.u32 = taken != 0 ? 1 : 0;
  const uint32_t status = SvcBroadcast(DCS_CLASS_CONTROLLER, DCS_IOCMD_SCAN, value);
  if (status != SVC_OK) Msg(DCS_TRACE, "Dcs: Device scan failed (%e)", status);
  g_covered.store(upTo);
  const SVC_HANDLE event = g_scanned.load();
  if (event != 0) SUP_IGNORE_STATUS(SvcSignalEvent(event));
  return status;
}

uint32_t PrvDcsDeviceChangeExpired(SVC_HANDLE timer) {
  if (DcsGlobals().instance.load() == nullptr) return SVC_OK;
  // Idle first: a request from here on re-arms the timer for a scan of its own.
  SUP_IGNORE_STATUS(SvcSetTimerFrequency(timer, 0));
  const uint32_t status = SvcSubmitWork(ScanWork, kScanWorkName, DcsGlobals().instanceHandle.load(),
                                        0, nullptr, nullptr);
  if (status != SVC_OK) Msg(DCS_TRACE, "Dcs: Device scan not queued (%e)", status);
  return SVC_OK;
}

uint32_t DcsClsQueueRescan(uint32_t delay, uint32_t busRescan, uint32_t wait) {
  DCS_GLOBALS& globals = DcsGlobals();
  const SVC_HANDLE timer = globals.deviceChangeTimer.load();
  if (timer == 0 || globals.instance.load() == nullptr) return SVC_NOT_RUNNING;
  const uint32_t status = SvcQueueTimerCall(timer, (delay == 0 ? 1 : delay) * 1000);
  if (status != SVC_OK) return status;
  if (busRescan == 0) return SVC_OK;
  // Counted within the delay of at least a second the timer call just set.
  globals.busRescan.fetch_add(1);
  const uint32_t serial = g_requested.fetch_add(1) + 1;
  if (wait == 0) return SVC_OK;
  return WaitForScan(serial);
}

uint32_t PrvDcsInitRescan() {
  SVC_HANDLE event = 0;
  uint32_t status = SvcAllocateSignalEvent(kRescanEventName, &event);
  if (status != SVC_OK) return status;
  g_scanned.store(event);
  return SVC_OK;
}

void PrvDcsDeinitRescan() {
  const SVC_HANDLE event = g_scanned.exchange(0);
  if (event != 0) SUP_IGNORE_STATUS(SvcReleaseSignalEvent(event));
}

// A rescan changes what devices the node has: in-process callers, or a connection whose
// accepted ticket holds the node-control right.
uint32_t PrvRpl_DCS_RESCAN_DEVICES(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet) {
  DCS_WORD request{};
  uint32_t status = DcsGetRequest_RESCAN_DEVICES(packet, length, &request);
  if (status == SVC_OK) status = PrvDcsCheckNodeControl(connection);
  if (status != SVC_OK) return status;
  status = DcsClsQueueRescan(1, 1, 0);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
  return status;
}

uint32_t PrvRpl_DCS_GET_DEVICE_RESCAN_STATUS(_tagSYSINS*, SVC_HANDLE connection, uint32_t,
                                             uint8_t*) {
  uint8_t* packet = nullptr;
  uint32_t status =
      SvcResizeConnectionBuffer(connection, DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES, &packet);
  if (status != SVC_OK) return status;
  DCS_WORD pending{DcsGlobals().busRescan.load() != 0 ? 1u : 0u};
  uint32_t written = 0;
  status = DcsPutReply_GET_DEVICE_RESCAN_STATUS(&pending, DCS_GET_DEVICE_RESCAN_STATUS_REPLY_BYTES,
                                                packet, &written);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}
