// The SCSI driver modules' shared frame (scsdrv.h).
#include "scsdrv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/loader.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Gives the SCSI driver modules their common services: medium labels kept as an attribute, tape
// alerts, unit lookup, the configuration record and the fallback for unserved codes. Reading and
// writing a label both go through ReadLabelAttribute, and the write puts the existing attribute
// back with a new GUID. A device that refuses attributes or the alert page gets an option set in
// its SCS_DEVICE, and later calls then return SVC_NOT_HANDLED without a command. DrvScsFindUnit
// sends other instances the identity code, which DrvScsDefault answers from the device's serial
// and address.
constexpr uint8_t kAlertLogPage = 0x2E;
constexpr uint32_t kAlertLogBytes = 4096;
constexpr uint32_t kAttributeLabel = 0x0803;
constexpr uint32_t kAttributeBytes = DRV_SCS_ATTRIBUTE_BYTES;
constexpr uint32_t kAttributeItemHeader = DRV_SCS_ATTRIBUTE_ITEM_HEADER;
constexpr uint32_t kAttributeListHeader = DRV_SCS_ATTRIBUTE_LIST_HEADER;
constexpr uint32_t kAttributeProbe = kAttributeListHeader + kAttributeItemHeader;
constexpr uint32_t kAttributeLargest = 64 * 1024;
constexpr uint32_t kLabelValueBytes = 160;
// A label built from nothing takes 4 + 5 + 160 = 169 bytes.
constexpr uint32_t kLabelListBytes = kAttributeListHeader + kAttributeItemHeader + kLabelValueBytes;
constexpr uint8_t kActionValues = 0x00;
constexpr uint8_t kActionList = 0x01;
constexpr uint8_t kTextFormat = 0x02;

uint32_t Identity(const SCS_DEVICE* scsi, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
      arguments[0].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* identity = static_cast<DRV_SCS_IDENTITY*>(arguments[0].value.pointer);
  *identity = DRV_SCS_IDENTITY{};
  // The precision bounds the read to the serial field, so a serial that fills it without a
  // terminator is not read beyond its end.
  std::snprintf(identity->serial, sizeof identity->serial, "%.*s",
                static_cast<int>(sizeof scsi->serial), scsi->serial);
  for (uint32_t part = 0; part < 4; ++part) identity->address[part] = scsi->address[part];
  return SVC_OK;
}

// The vector's size is the length asked of the device, so callers size it before each read.
uint32_t Read(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, uint8_t action, uint32_t first,
              std::vector<uint8_t>* data) {
  return ScsReadAttribute(scsi, action, where.address, where.type, 0, 0, first,
                          static_cast<uint32_t>(data->size()), data->data());
}

// Attribute 0x0803 whole: a probe of 9 bytes for its length, then one read of all of it, at
// most 64 KiB. `item` points at its header inside `data`.
uint32_t ReadLabelAttribute(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, std::vector<uint8_t>* data,
                            const uint8_t** item) {
  data->assign(kAttributeBytes, 0);
  uint32_t status = Read(scsi, where, kActionList, 0, data);
  // A device that fails the plain attribute list this way is taken to have no attribute memory,
  // and the option spares it further tries. Other errors are returned without setting it, so a
  // later call asks again.
  if (status == SCS_ST_TRANSPORT || status == SCS_ST_ILLEGAL_REQUEST) {
    scsi->options[SCS_OPT_DISABLE_MAM] = 1;
    return SVC_NOT_HANDLED;
  }
  if (status != SVC_OK) return status;
  data->assign(kAttributeProbe, 0);
  if ((status = Read(scsi, where, kActionValues, kAttributeLabel, data))) return status;
  // A shorter answer would leave the identifier and length below partly made of the zeros from
  // assign.
  if (ScsTransferred(&scsi->command) < kAttributeProbe) return SCS_ST_INCORRECT_LENGTH;
  uint32_t id = 0;
  uint32_t length = 0;
  SUP_IGNORE_STATUS(ScsGet2(data->data() + kAttributeListHeader, &id));
  SUP_IGNORE_STATUS(ScsGet2(data->data() + kAttributeListHeader + 3, &length));
  // The device lists attributes from the requested identifier upwards, so a different one in front
  // means that the label is absent.
  if (id != kAttributeLabel) return SVC_NO_MORE;
  // A value of 160 bytes gives a read of 169; a length of 65535 would give 65544 and is cut to
  // 65536.
  data->assign(std::min(length + kAttributeProbe, kAttributeLargest), 0);
  if ((status = Read(scsi, where, kActionValues, kAttributeLabel, data))) return status;
  return ScsGetServiceActionAtt(data->data(), ScsTransferred(&scsi->command), kAttributeLabel,
                                item);
}

uint32_t ValueLength(const uint8_t* item) {
  uint32_t length = 0;
  SUP_IGNORE_STATUS(ScsGet2(item + 3, &length));
  return length;
}

}  // namespace

void DrvScsPutGuid(const SVC_GUID* guid, uint8_t* to) {
  for (uint32_t word = 0; word < 4; ++word) {
    // A null GUID writes 16 zero bytes, which is how DrvScsSetMamLabel blanks a label.
    SUP_IGNORE_STATUS(ScsPut4(guid != nullptr ? guid->data[word] : 0, to + 4 * word));
  }
}

void DrvScsGetGuid(const uint8_t* from, SVC_GUID* guid) {
  for (uint32_t word = 0; word < 4; ++word) {
    SUP_IGNORE_STATUS(ScsGet4(from + 4 * word, &guid->data[word]));
  }
}

uint32_t DrvScsGetMamLabel(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, SVC_GUID* guid) {
  if (scsi->options[SCS_OPT_DISABLE_MAM] != 0) return SVC_NOT_HANDLED;
  std::vector<uint8_t> data;
  const uint8_t* item = nullptr;
  if (uint32_t status = ReadLabelAttribute(scsi, where, &data, &item)) return status;
  // The value may be longer than a GUID; just its leading bytes are taken.
  if (ValueLength(item) < sizeof(SVC_GUID)) return SCS_ST_INCORRECT_LENGTH;
  DrvScsGetGuid(item + kAttributeItemHeader, guid);
  return SVC_OK;
}

uint32_t DrvScsSetMamLabel(SCS_DEVICE* scsi, DRV_SCS_ELEMENT where, const SVC_GUID* guid) {
  if (scsi->options[SCS_OPT_DISABLE_MAM] != 0) return SVC_NOT_HANDLED;
  std::vector<uint8_t> data;
  // Points into `data` after the read, so `data` must not be resized or reassigned while the item
  // is in use.
  const uint8_t* item = nullptr;
  std::vector<uint8_t> list;
  const uint32_t read = ReadLabelAttribute(scsi, where, &data, &item);
  // Stops only where attributes are unavailable. Other failures, such as SVC_NO_MORE for an absent
  // label, go on to the freshly built list below.
  if (read == SVC_NOT_HANDLED) return read;
  if (read == SVC_OK && ValueLength(item) >= sizeof(SVC_GUID)) {
    // The old item is copied whole so that its format and the bytes behind the GUID survive the
    // write. With a 160-byte value the item is 165 bytes and the list 169; the list header holds
    // 165, as it does not count itself.
    const uint32_t itemBytes = kAttributeItemHeader + ValueLength(item);
    list.assign(kAttributeListHeader + itemBytes, 0);
    SUP_IGNORE_STATUS(ScsPut4(itemBytes, list.data()));
    std::memcpy(list.data() + kAttributeListHeader, item, itemBytes);
  } else {
    list.assign(kLabelListBytes, 0);
    SUP_IGNORE_STATUS(ScsPut4(kLabelListBytes - kAttributeListHeader, list.data()));
    SUP_IGNORE_STATUS(ScsPut2(kAttributeLabel, list.data() + 4));
    list[6] = kTextFormat;
    SUP_IGNORE_STATUS(ScsPut2(kLabelValueBytes, list.data() + 7));
  }
  // Both branches leave room for the GUID at the start of the value: the first checked the length,
  // the second reserved 160 bytes.
  DrvScsPutGuid(guid, list.data() + kAttributeListHeader + kAttributeItemHeader);
  return ScsWriteAttribute(scsi, where.address, where.type, 0, 0,
                           static_cast<uint32_t>(list.size()), list.data());
}

DCS_IOPB* DrvScsIopbOf(SVC_VARIANT* arguments) {
  return PrvLdrIopbOf(arguments);
}

uint32_t DrvScsArgument(const DCS_IOPB* iopb) {
  return iopb != nullptr ? DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) : 0;
}

DCSMED* DrvScsMediaOf(const DCS_IOPB* iopb) {
  if (iopb == nullptr) return nullptr;
  // The same argument field is read here as a 64-bit pointer and in DrvScsArgument as a 32-bit
  // number; the command code decides which reader applies.
  return reinterpret_cast<DCSMED*>(
      static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT)));
}

void DrvScsDelay(uint32_t milliseconds) {
  SUP_IGNORE_STATUS(SvcDelay(milliseconds));
}

uint32_t DrvScsFindUnit(const uint32_t* types, uint32_t typeCount,
                        const std::function<bool(const DRV_SCS_IDENTITY&)>& match,
                        SVC_HANDLE* handle) {
  SVC_HANDLE next = 0;
  // `next` is both the result and the place to continue from, so it must stay unchanged within the
  // loop.
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK) {
    uint32_t type = 0;
    // Filtering by type first keeps the identity code from drivers that were not asked for.
    if (SvcGetInstanceTypeByHandle(next, &type) != SVC_OK ||
        std::find(types, types + typeCount, type) == types + typeCount) {
      continue;
    }
    DRV_SCS_IDENTITY identity{};
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = &identity;
    if (SvcCallDriverByHandle(next, DRV_SCS_IOCMD_IDENTITY, &argument) != SVC_OK ||
        !match(identity)) {
      continue;
    }
    if (handle != nullptr) *handle = next;
    return SVC_OK;
  }
  return SVC_NOT_FOUND;
}

uint32_t DrvScsDefault(const DRV_MODULE* module, SCS_DEVICE* scsi, uint32_t code,
                       SVC_VARIANT* arguments, const char* prefix) {
  switch (code) {
    case DCS_IOCMD_STOPPING:
      // The link to the device record is dropped before the class handler runs, so the handler no
      // longer finds it in the device.
      scsi->dcsRecord = nullptr;
      return ScsGenericClassIoCommand(scsi, code, arguments);
    case DCS_IOCMD_PHY_STOP:
      // The class handler gets its chance to stop the device, but its failure is not passed on.
      SUP_IGNORE_STATUS(ScsGenericClassIoCommand(scsi, code, arguments));
      return SVC_OK;
    case DRV_SCS_IOCMD_IDENTITY:
      return Identity(scsi, arguments);
    default: {
      const uint32_t status = ScsGenericClassIoCommand(scsi, code, arguments);
      if (status == SVC_NOT_HANDLED && prefix != nullptr) {
        Msg(module->traceClass, "%s: Unknown %ld", prefix, static_cast<long>(code));
      }
      return status;
    }
  }
}

uint32_t DrvScsTapeAlerts(SCS_DEVICE* scsi, const DRV_SCS_ALERT (&table)[DCS_IOPB_ALERT_ENTRIES],
                          uint32_t base, uint8_t* entries) {
  if (scsi->options[SCS_OPT_DISABLE_TAPE_ALERT] != 0) return SVC_NOT_HANDLED;
  uint32_t length = kAlertLogBytes;
  uint8_t* page = nullptr;
  const uint32_t status = ScsGetLogPage(scsi, kAlertLogPage, 0, 0x40, &length, &page);
  // Refusal of the page is remembered in the device's options; other failures leave the next call
  // free to try again.
  if (status == SCS_ST_ILLEGAL_REQUEST) {
    scsi->options[SCS_OPT_DISABLE_TAPE_ALERT] = 1;
    return SVC_NOT_HANDLED;
  }
  if (status != SVC_OK) return status;
  for (uint32_t index = 0; index < DCS_IOPB_ALERT_ENTRIES; ++index) {
    const DRV_SCS_ALERT& alert = table[index];
    const uint8_t* parameter = nullptr;
    // Byte 3 of a log parameter is its value length and byte 4 the first value byte, the flag
    // itself. Flags that are missing or clear leave their entry untouched, so the caller must
    // preset `entries`.
    if (ScsGetLogPageParam(page, length, alert.flag, &parameter) != SVC_OK || parameter[3] < 1 ||
        parameter[4] == 0) {
      continue;
    }
    // The entry's place follows the table index, not the flag number: flag 3 at index 0 with a
    // base of 100 writes 103 into the first entry.
    uint8_t* entry = entries + index * DCS_IOPB_ALERT_BYTES;
    bytes::PutU32(entry, base + alert.flag);
    bytes::PutU32(entry + 4, alert.severity);
  }
  SUP_IGNORE_STATUS(ScsPutLogPage(&page));
  return SVC_OK;
}

namespace {

// The configuration record, little-endian: a word not used, the buffer size in bytes, the
// boot-mode flag, the vendor (9 bytes) and product (17 bytes) identification.
enum : uint32_t {
  CONFIG_OPERATION_GET = 1,
  CONFIG_OPERATION_SET = 2,
  CONFIG_BUFFER = 4,
  CONFIG_BOOT_MODE = 8,
  CONFIG_VENDOR = 12,
  CONFIG_PRODUCT = 21,
  CONFIG_RECORD_BYTES = DRV_SCS_CONFIG_RECORD_BYTES,
  CONFIG_DEFAULT_BUFFERS = 4,
  CONFIG_MINIMUM_BUFFERS = 2,
  CONFIG_MAXIMUM_BUFFERS = 256,
};
// The vendor takes bytes 12 to 20 and the product 21 to 37, so the record is 38 bytes.
static_assert(CONFIG_PRODUCT + 17 == CONFIG_RECORD_BYTES);

}  // namespace

uint32_t DrvScsConfiguration(_tagDCSDEV& record, const SCS_DEVICE& scsi, bool bootMode,
                             SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t operation = arguments[0].value.u32;
  if (operation != CONFIG_OPERATION_GET && operation != CONFIG_OPERATION_SET) {
    return SVC_NOT_HANDLED;
  }
  auto* bytesOf = static_cast<uint8_t*>(arguments[3].value.pointer);
  // Needed for both operations, as a set also writes the resulting configuration back into the
  // caller's record.
  if (arguments[3].type != SVC_VT_POINTER || bytesOf == nullptr ||
      arguments[2].value.u32 < CONFIG_RECORD_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  if (operation == CONFIG_OPERATION_SET) {
    // One frame per 1024 bytes: 65536 gives 64. Anything below 1024 gives 0 and so the default of
    // 4, 1024 is raised to 2 frames, and 1 MiB is held at 256.
    uint32_t count = bytes::GetU32(bytesOf + CONFIG_BUFFER) / 1024;
    if (count == 0) count = CONFIG_DEFAULT_BUFFERS;
    count = std::clamp<uint32_t>(count, CONFIG_MINIMUM_BUFFERS, CONFIG_MAXIMUM_BUFFERS);
    // Setting the count already in force succeeds even on a device in use; only a real change is
    // refused.
    if (count != record.frameCount && (record.allocated != 0 || record.bufferAllocated != 0)) {
      return SCS_ST_BUSY;  // 4000: the device is in use
    }
    record.frameCount = count;
  }
  // The default count reads back as 0, which a later set turns into 4 again. A set of 1024 reads
  // back as 2048 because of the lower limit.
  bytes::PutU32(bytesOf + CONFIG_BUFFER,
                record.frameCount == CONFIG_DEFAULT_BUFFERS ? 0 : record.frameCount * 1024);
  bytes::PutU32(bytesOf + CONFIG_BOOT_MODE, bootMode ? 1 : 0);
  // Clearing both fields first leaves a terminator behind each text, since at most 8 of 9 and 16
  // of 17 bytes are copied.
  std::memset(bytesOf + CONFIG_VENDOR, 0, CONFIG_RECORD_BYTES - CONFIG_VENDOR);
  std::memcpy(bytesOf + CONFIG_VENDOR, scsi.vendor, std::min<size_t>(std::strlen(scsi.vendor), 8));
  std::memcpy(bytesOf + CONFIG_PRODUCT, scsi.product,
              std::min<size_t>(std::strlen(scsi.product), 16));
  return SVC_OK;
}
