// Virtual cartridges of a virtual loader, as the device controller's client lists and changes
// them: the list is a kernel tagged list of 428-byte cartridge records filed by GUID, each
// item keeping its own list header in front of the record's fields.
#include <new>

#include "dccx_int.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/semaphore.h"
#include "sup/sysctl.h"
#include "sup/taglist.h"
#include "sup/thread.h"

namespace {

constexpr char kListTag[] = "Dcs: Client side vtc list";
constexpr char kWaitEvent[] = "Dcs: Vtc busy wait";
// A record's bytes before this offset are the sender's list item header: the item's own stays.
constexpr uint32_t kRecordStart = 44;
constexpr uint32_t kBusyTries = 15;
constexpr uint32_t kBusyWaitMs = 1000;
static_assert(kRecordStart >= offsetof(SVC_TAGGED_ITEM, tag) + sizeof(SVC_GUID));

// Waits on the kernel clock, so a test clock runs the wait fast.
uint32_t WaitKernelClock(uint32_t milliseconds) {
  SVC_HANDLE event = 0;
  uint32_t status = SvcAllocateSignalEvent(kWaitEvent, &event);
  if (status != SVC_OK) return status;
  uint32_t start = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&start));
  for (;;) {
    uint32_t now = 0;
    SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
    const uint32_t spent = now - start;
    if (spent >= milliseconds) break;
    status = SvcWaitForEventTimeout(event, milliseconds - spent);
    if (status != SVC_OK && status != SVC_TIMEOUT) break;
    status = SVC_OK;
  }
  SUP_IGNORE_STATUS(SvcReleaseSignalEvent(event));
  return status;
}

// One record of the reply into the list: the item of its GUID, added when there is none.
uint32_t Merge(SVC_TAGGED_LIST* list, const uint8_t* record) {
  SVC_GUID cartridge{};
  for (uint32_t i = 0; i < 4; ++i) cartridge.data[i] = bytes::GetU32(record + 300 + 4 * i);
  SvcByteOrder_Guid(&cartridge);
  void* item = nullptr;
  const uint32_t status = SvcAddTaggedItemToListEx(list, &cartridge, kListTag, &item);
  if (status != SVC_OK) return status;
  std::memcpy(static_cast<uint8_t*>(item) + kRecordStart, record + kRecordStart,
              DCS_VTCINFO_BYTES - kRecordStart);
  return SVC_OK;
}

uint32_t Fill(SVC_HANDLE device, SVC_TAGGED_LIST* list) {
  return DcsContextExchange(
      device, DCS_REQUEST_ENUM_VTC_INFO, DCS_DEVICE_REQUEST_BYTES, DcsSecret::kNone,
      [](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_DEVICE_REQUEST body{handle};
        return DcsPutRequest_Device(&body, DCS_DEVICE_REQUEST_BYTES, packet, length);
      },
      [&](const DcsReply& reply) -> uint32_t { return PrvDcsFillVtcList(reply, list); });
}

uint32_t Cartridge(SVC_HANDLE device, uint32_t request, uint32_t flags, const SVC_GUID* id) {
  if (id == nullptr) return SVC_BAD_ARGUMENT;
  const bool withFlags = request == DCS_REQUEST_DELETE_VTC;
  const uint32_t bytes = withFlags ? DCS_DELETE_VTC_REQUEST_BYTES : DCS_VTC_REQUEST_BYTES;
  return DcsContextExchange(
      device, request, bytes, DcsSecret::kNone,
      [&](SVC_HANDLE handle, uint8_t* packet, uint32_t* length) -> uint32_t {
        const DCS_VTC_REQUEST body{handle, flags, *id};
        return withFlags ? DcsPutRequest_DELETE_VTC(&body, bytes, packet, length)
                         : DcsPutRequest_Vtc(&body, bytes, packet, length);
      },
      DcsStatusOnly);
}

}  // namespace

uint32_t PrvDcsFillVtcList(const DcsReply& reply, SVC_TAGGED_LIST* list) {
  if (reply.status != SVC_OK) return reply.status;
  uint32_t count = 0;
  uint32_t status = DcsGetReply_ENUM_VTC_INFO(reply.packet, reply.length, &count);
  for (uint32_t i = 0; status == SVC_OK && i < count; ++i) {
    status = Merge(list, reply.packet + DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES +
                             size_t{i} * DCS_VTCINFO_BYTES);
  }
  return status;
}

SUP_STATUS EntDcsVldRefreshVtcList(SVC_HANDLE device, SVC_TAGGED_LIST* list) {
  if (list == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcReleaseTaggedList(list);
  if (status != SVC_OK) return status;
  for (uint32_t attempt = 1;; ++attempt) {
    status = Fill(device, list);
    if (status != DCS_STATUS_DEVICE_BUSY || attempt == kBusyTries) return status;
    const uint32_t waited = WaitKernelClock(kBusyWaitMs);
    if (waited != SVC_OK) return waited;
  }
}

SUP_STATUS EntDcsVldAllocateVtcList(SVC_HANDLE device, SVC_TAGGED_LIST** out) {
  if (out == nullptr) return SVC_BAD_ARGUMENT;
  *out = nullptr;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_TAGGED_LIST), 0, kListTag, &block);
  if (status != SVC_OK) return status;
  auto* list = static_cast<SVC_TAGGED_LIST*>(block);
  status = SvcInitializeTaggedList(0, DCS_VTCINFO_BYTES, list);
  if (status == SVC_OK) {
    status = Fill(device, list);
    if (status == SVC_OK) {
      *out = list;
      return SVC_OK;
    }
    SUP_IGNORE_STATUS(SvcReleaseTaggedList(list));
    SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(list));
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

SUP_STATUS EntDcsVldReleaseVtcList(SVC_TAGGED_LIST** list) {
  if (list == nullptr || *list == nullptr) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseTaggedList(*list));
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(*list));
  SUP_IGNORE_STATUS(SvcReleaseMemory(*list));
  *list = nullptr;
  return SVC_OK;
}

SUP_STATUS EntDcsVldImportVtc(SVC_HANDLE device, const SVC_GUID* cartridge) {
  return Cartridge(device, DCS_REQUEST_IMPORT_VTC, 0, cartridge);
}
SUP_STATUS EntDcsVldExportVtc(SVC_HANDLE device, const SVC_GUID* cartridge) {
  return Cartridge(device, DCS_REQUEST_EXPORT_VTC, 0, cartridge);
}
SUP_STATUS EntDcsVldRepairVtc(SVC_HANDLE device, const SVC_GUID* cartridge) {
  return Cartridge(device, DCS_REQUEST_REPAIR_VTC, 0, cartridge);
}
SUP_STATUS EntDcsVldDeleteVtc(SVC_HANDLE device, uint32_t flags, const SVC_GUID* cartridge) {
  return Cartridge(device, DCS_REQUEST_DELETE_VTC, flags, cartridge);
}
