// What the tape driver reports of the drive and its cartridge: media parameters with the
// density name and native capacities, the write-once detection by vendor, SET CAPACITY, the
// tape alerts and the media label kept in the cartridge's memory (MAM) or, on drives without
// it, in the cartridge's vendor memory through log page 0x3E (MIC). Every reply is read only
// as far as the drive transferred it.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/record.h"
#include "scsdrv.h"
#include "std_int.h"
#include "stdpage.h"
#include "sup/base.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

constexpr uint32_t kMediaFamilyTape = 1;
constexpr uint32_t kMediaKindTape = 75;
constexpr uint32_t kDensityBytes = 55;
constexpr uint32_t kDensityHeader = 4;
constexpr uint32_t kCapacityLogBytes = 64;
constexpr uint8_t kCapacityLogPage = 0x31;
constexpr uint32_t kAlertBase = 4071;
constexpr uint8_t kMicModePage = 0x31;
constexpr uint32_t kMicModeBytes = 22;
constexpr uint8_t kMicLogPage = 0x3E;
constexpr uint32_t kMicBytes = 256;
constexpr uint32_t kMicGuid = 10;
constexpr uint8_t kCompressionPage = 0x0F;
constexpr uint8_t kDeviceConfigurationPage = 0x10;
constexpr uint8_t kVendorWormPage = 0xC0;
constexpr uint32_t kInquiryPageBytes = 256;
constexpr uint32_t kAttributeMediumType = 0x0408;
constexpr uint32_t kAttributeSerial = 0x0401;
constexpr uint32_t kAttributeBytes = DRV_SCS_ATTRIBUTE_BYTES;
constexpr uint32_t kAttributeItemHeader = DRV_SCS_ATTRIBUTE_ITEM_HEADER;
constexpr uint8_t kActionValues = 0x00;
constexpr uint8_t kWormMediumType = 0x80;
constexpr uint32_t kTavorWormBase = 0x10000000;

struct DensityName {
  const char* name;
  const char* text;
};
// StdDensityText looks names up here. A name without a row is shown as it is, while the row for
// UNKNOWN turns that name into an empty text.
constexpr DensityName kDensityNames[] = {
    {"U-18", "LTO-1"},  {"U-28", "LTO-2"},  {"U-316", "LTO-3"},
    {"U-416", "LTO-4"}, {"U-516", "LTO-5"}, {"UNKNOWN", ""},
};

// No code stands in both lists, so the order in which StdCapacityMultiplier searches them does not
// matter.
constexpr uint8_t kKibibyteDensities[] = {0x13, 0x24, 0x25, 0x26, 0x32, 0x33,
                                          0x34, 0x35, 0x47, 0x48, 0xB3};
constexpr uint8_t kMebibyteDensities[] = {0x30, 0x31, 0x38, 0x39, 0x3A,
                                          0x40, 0x42, 0x44, 0x46, 0x58};

// Severity 1 flags first, then 2, 3 and 0, each ascending; the alert list follows this order.
constexpr DRV_SCS_ALERT kAlertTable[] = {
    {10, 1}, {11, 1}, {12, 1}, {19, 1}, {1, 2},  {2, 2},  {3, 2},  {7, 2},  {8, 2},  {15, 2},
    {17, 2}, {18, 2}, {21, 2}, {24, 2}, {25, 2}, {26, 2}, {27, 2}, {28, 2}, {29, 2}, {32, 2},
    {34, 2}, {35, 2}, {36, 2}, {37, 2}, {39, 2}, {42, 2}, {46, 2}, {50, 2}, {51, 2}, {59, 2},
    {60, 2}, {4, 3},  {5, 3},  {6, 3},  {9, 3},  {13, 3}, {14, 3}, {16, 3}, {20, 3}, {22, 3},
    {23, 3}, {30, 3}, {31, 3}, {33, 3}, {38, 3}, {40, 3}, {41, 3}, {43, 3}, {44, 3}, {45, 3},
    {52, 3}, {53, 3}, {54, 3}, {47, 0}, {48, 0}, {49, 0}, {55, 0}, {56, 0}, {57, 0}, {58, 0},
    {61, 0}, {62, 0}, {63, 0}, {64, 0},
};
// StdTapeAlerts passes the table on without a count, so its size is fixed here; adding or dropping
// a row stops the build.
static_assert(sizeof kAlertTable / sizeof kAlertTable[0] == DCS_IOPB_ALERT_ENTRIES);

// An illegal request means the drive does not know the command or page. Callers treat that as a
// lasting trait and set a switch or try another way, while other failures may pass.
bool Refused(uint32_t status) {
  return status == SCS_ST_ILLEGAL_REQUEST;
}

// Takes at most four bytes, as more would push the first ones out of the 32-bit value. The bytes
// 0x12 0x34 give 0x1234.
uint32_t BigEndian(const uint8_t* p, uint32_t bytes) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

bool Starts(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The count belongs to the drive's latest command, so it has to be read before the next one is
// sent.
uint32_t Transferred(STD_DRIVE& drive) {
  return ScsTransferred(&drive.scsi.command);
}

// ---- WORM detection ----

// The medium type of the 10-byte mode header with page 0x10; its low five bits.
uint32_t MediumType(STD_DRIVE& drive, uint32_t* type) {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  // The 10-byte form is forced because the medium type is then at byte 2 of the header; in the
  // 6-byte form it is at byte 1.
  const uint32_t status = ScsGetModePage(&drive.scsi, kDeviceConfigurationPage, SCS_MODE_FORCE10,
                                         &length, &buffer, nullptr);
  if (status != SVC_OK) return status;
  *type = buffer[2] & 0x1F;
  SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
  return SVC_OK;
}

// A failing page or attribute read: the switch is set; 4030 and 4024 are then no failure.
uint32_t ReadFailed(STD_DRIVE& drive, uint32_t status) {
  // Set for every failure, before the status is looked at. From then on StdDetectWorm sends this
  // drive no more queries and takes its media as rewritable.
  drive.record->disableWormMedia = 1;
  return status == SCS_ST_ILLEGAL_REQUEST || status == SCS_ST_TRANSPORT ? uint32_t{SVC_OK} : status;
}

// The first value byte of attribute 0x0408, or the first four of another.
uint32_t AttributeValue(STD_DRIVE& drive, uint32_t id, uint32_t bytes, uint32_t* value) {
  std::vector<uint8_t> data(kAttributeBytes);
  uint32_t status =
      ScsReadAttribute(&drive.scsi, kActionValues, 0, 0, 0, 0, id, kAttributeBytes, data.data());
  if (status != SVC_OK) return status;
  const uint8_t* item = nullptr;
  // The search is bounded by the bytes that moved, so the zeros behind a short reply are not taken
  // for attributes.
  status = ScsGetServiceActionAtt(data.data(), Transferred(drive), id, &item);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  SUP_IGNORE_STATUS(ScsGet2(item + 3, &length));
  // A value shorter than asked for is an error, since reading on would take in bytes that do not
  // belong to it.
  if (length < bytes) return SCS_ST_INCORRECT_LENGTH;
  *value = BigEndian(item + kAttributeItemHeader, bytes);
  return SVC_OK;
}

// Inquiry page 0xC0 byte 2 bit 0: the drive reports write-once media.
uint32_t VendorPageSaysWorm(STD_DRIVE& drive, bool* reports) {
  std::vector<uint8_t> page(kInquiryPageBytes);
  const uint32_t status = ScsInquiry(&drive.scsi, kVendorWormPage, kInquiryPageBytes, page.data());
  if (status != SVC_OK) return status;
  *reports = Transferred(drive) > 2 && (page[2] & 0x01) != 0;
  return SVC_OK;
}

uint32_t MediumTypeAttributeWorm(STD_DRIVE& drive, uint32_t* flag) {
  uint32_t type = 0;
  const uint32_t status = AttributeValue(drive, kAttributeMediumType, 1, &type);
  // May return success without touching the flag, so callers have to start it at 0.
  if (status != SVC_OK) return ReadFailed(drive, status);
  *flag = type == kWormMediumType ? 1 : 0;
  return SVC_OK;
}

// Asks in three steps: whether the drive reports write-once media, whether this cartridge is one,
// and what its serial is. The switch is set when the first answer is no, as that depends on the
// drive and not on the cartridge.
uint32_t DetectQuantum(STD_DRIVE& drive, uint32_t* flag) {
  bool reports = false;
  uint32_t status = VendorPageSaysWorm(drive, &reports);
  if (status != SVC_OK) return ReadFailed(drive, status);
  if (!reports) {
    drive.record->disableWormMedia = 1;
    return SVC_OK;
  }
  // Leaves both on a failure and on an ordinary cartridge, where the status is success and the
  // flag is 0.
  if ((status = MediumTypeAttributeWorm(drive, flag)) != SVC_OK || *flag == 0) return status;
  uint32_t serial = 0;
  // A serial that cannot be read does not undo the detection: the flag stays 1 and the value stays
  // at the 0 set by StdDetectWorm. Otherwise the value is the serial's first four characters as
  // one big-endian number, so "1234" gives 0x31323334.
  if (AttributeValue(drive, kAttributeSerial, 4, &serial) == SVC_OK) drive.wormValue = serial;
  return SVC_OK;
}

uint32_t DetectTavor(STD_DRIVE& drive, uint32_t* flag) {
  const uint8_t* inquiry = drive.scsi.inquiry;
  if ((inquiry[40] & 0x01) == 0) {
    drive.record->disableWormMedia = 1;
    return SVC_OK;
  }
  uint32_t type = 0;
  const uint32_t status = MediumType(drive, &type);
  if (Refused(status)) {
    drive.record->disableWormMedia = 1;
    return SVC_OK;
  }
  // Unlike a refusal, other errors leave the switch clear, so the next detection asks again.
  if (status != SVC_OK) return status;
  if (type == 1) {
    *flag = 1;
    // The integer division drops the lowest bit of the inquiry byte: 0x20 and 0x21 both give
    // 0x10000010.
    drive.wormValue = kTavorWormBase + inquiry[39] / 2;
  }
  return SVC_OK;
}

// Tries the medium type of the mode header first, if inquiry byte 40 announces it. A refusal
// there, or another medium type, falls through to the vendor page and the attribute.
uint32_t DetectOther(STD_DRIVE& drive, uint32_t* flag) {
  if ((drive.scsi.inquiry[40] & 0x01) != 0) {
    uint32_t type = 0;
    const uint32_t status = MediumType(drive, &type);
    if (status != SVC_OK && !Refused(status)) return status;
    if (status == SVC_OK && type == 1) {
      *flag = 1;
      return SVC_OK;
    }
  }
  bool reports = false;
  const uint32_t status = VendorPageSaysWorm(drive, &reports);
  if (status != SVC_OK) return ReadFailed(drive, status);
  return reports ? MediumTypeAttributeWorm(drive, flag) : uint32_t{SVC_OK};
}

// ---- Density and capacity ----

void ReadDensity(STD_DRIVE& drive, DCSMED* media) {
  uint8_t data[kDensityBytes] = {};
  // The density is extra information: on a failure the media record and the drive's density code
  // stay as they were, and the caller is not told.
  if (ScsReportDensitySupport(&drive.scsi, 1, sizeof data, data) != SVC_OK) return;
  const uint32_t moved = Transferred(drive);
  uint32_t listed = 0;
  SUP_IGNORE_STATUS(ScsGet2(data, &listed));
  // The first descriptor's code, capacity and name: bytes 0, 12-15 and 24-31 of it.
  if (moved < kDensityHeader + 32 || listed + 2 < kDensityHeader + 32) return;
  const uint8_t* descriptor = data + kDensityHeader;
  // Kept on the drive because ReadCapacities picks its multiplier by this code, also in later
  // calls made while the drive is open.
  drive.densityCode = descriptor[0];
  // The descriptor counts in units of 2^20 bytes, and widening before the shift keeps the upper
  // bits: 102400 units become 107374182400 bytes, which 32 bits could not hold.
  media->capacity = uint64_t{BigEndian(descriptor + 12, 4)} << 20;
  char name[9] = {};
  SUP_IGNORE_STATUS(ScsGetString(name, sizeof name, descriptor + 24, 8, 1));
  StdDensityText(name, media->mediaTypeText, sizeof media->mediaTypeText);
}

void TraceSize(const char* format, uint64_t bytes) {
  // The low half goes first. 5 GiB is 0x140000000, split into 0x40000000 and 1.
  const SVC_QWORD value{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)};
  char text[64] = "";
  if (SvcGetSizeStringFromQword(&value, sizeof text, text) != SVC_OK) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  }
  Msg(STD_TRACE, format, text);
}

void ReadCapacities(STD_DRIVE& drive, DCSMED* media) {
  uint8_t data[kCapacityLogBytes] = {};
  if (ScsLogSense(&drive.scsi, kCapacityLogPage, 0, 0x40, sizeof data, data) != SVC_OK) return;
  const uint32_t moved = Transferred(drive);
  const uint64_t multiplier = StdCapacityMultiplier(drive.densityCode);
  const uint8_t* parameter = nullptr;
  // Byte 3 of a log parameter is the length of its value, so a value of another size is skipped,
  // not misread. The two parameters are looked up separately, and one may be missing without
  // losing the other.
  if (ScsGetLogPageParam(data, moved, 3, &parameter) == SVC_OK && parameter[3] == 4) {
    // Replaces the capacity taken from the density descriptor. With a multiplier of 1024, 800000
    // units are 819200000 bytes; the 64-bit multiplier keeps the product from wrapping.
    media->capacity = BigEndian(parameter + 4, 4) * multiplier;
    TraceSize("Std: Native total capacity %s", media->capacity);
  }
  if (ScsGetLogPageParam(data, moved, 1, &parameter) == SVC_OK && parameter[3] == 4) {
    media->remainingCapacity = BigEndian(parameter + 4, 4) * multiplier;
    TraceSize("Std: Native remaining capacity %s", media->remainingCapacity);
  }
}

// ---- Label ----

// MODE SENSE(6) page 0x31: byte 16 bit 7 of the returned data while the cartridge has MIC.
uint32_t MicSupported(STD_DRIVE& drive) {
  if (drive.scsi.options[SCS_OPT_DISABLE_MIC] != 0) return SVC_NOT_HANDLED;
  uint8_t mode[kMicModeBytes] = {};
  const uint32_t status = ScsModeSense6(&drive.scsi, kMicModePage, sizeof mode, 0, mode);
  // A refusal belongs to the drive and is remembered. A missing bit 7 below belongs to the
  // cartridge and is not, so the next cartridge is asked again.
  if (Refused(status)) drive.scsi.options[SCS_OPT_DISABLE_MIC] = 1;
  if (status != SVC_OK) return status;
  if (Transferred(drive) <= 16 || (mode[16] & 0x80) == 0) return SVC_NO_MORE;
  return SVC_OK;
}

uint32_t GetMicLabel(STD_DRIVE& drive, SVC_GUID* guid) {
  if (uint32_t status = MicSupported(drive)) return status;
  uint8_t page[kMicBytes] = {};
  if (uint32_t status = ScsLogSense(&drive.scsi, kMicLogPage, 1, 0, sizeof page, page)) {
    return status;
  }
  // The GUID starts at byte 10, so the reply has to reach past its end before it is copied out.
  if (Transferred(drive) < kMicGuid + sizeof(SVC_GUID)) return SCS_ST_INCORRECT_LENGTH;
  DrvScsGetGuid(page + kMicGuid, guid);
  return SVC_OK;
}

uint32_t SetMicLabel(STD_DRIVE& drive, const SVC_GUID* guid) {
  if (uint32_t status = MicSupported(drive)) return status;
  uint8_t page[kMicBytes] = {};
  page[0] = kMicLogPage;
  // Both lengths count what follows them: 256 - 4 = 252 bytes after the page header, and 256 - 10
  // = 246 after the parameter header, where the GUID begins. A change to kMicBytes has to be
  // carried into both.
  SUP_IGNORE_STATUS(ScsPut2(252, page + 2));
  SUP_IGNORE_STATUS(ScsPut2(1, page + 4));
  page[6] = 0x81;
  SUP_IGNORE_STATUS(ScsPut2(246, page + 8));
  DrvScsPutGuid(guid, page + kMicGuid);
  return ScsLogSelect(&drive.scsi, 0, 0x40, sizeof page, page);
}

}  // namespace

void StdDensityText(const char* name, char* text, uint32_t capacity) {
  // With no room at all, not even the terminator could be written. In any other case snprintf cuts
  // a long text and still ends it.
  if (capacity == 0) return;
  for (const DensityName& entry : kDensityNames) {
    if (strcasecmp(entry.name, name) == 0) {
      std::snprintf(text, capacity, "%s", entry.text);
      return;
    }
  }
  std::snprintf(text, capacity, "%s", name);
}

uint64_t StdCapacityMultiplier(uint32_t densityCode) {
  for (uint8_t code : kKibibyteDensities) {
    if (code == densityCode) return 1024;
  }
  for (uint8_t code : kMebibyteDensities) {
    if (code == densityCode) return 1024 * 1024;
  }
  Msg(STD_TRACE, "Std: Capacity Multipiler could not be found for ");
  Msg(STD_TRACE, "Std:  densityPri=%d, using 1024", static_cast<int>(densityCode));
  return 1024;
}

uint32_t StdAlertSeverity(uint32_t flag) {
  for (const DRV_SCS_ALERT& entry : kAlertTable) {
    if (entry.flag == flag) return entry.severity;
  }
  // An unknown flag cannot be told from one listed with severity 0: 47 and 65 both give 0.
  return 0;
}

uint32_t StdDetectWorm(STD_DRIVE& drive) {
  uint32_t flag = 0;
  drive.wormValue = 0;
  uint32_t status = SVC_OK;
  // With the switch set no command is sent, and the medium counts as rewritable with a successful
  // status.
  if (drive.record->disableWormMedia == 0) {
    const char* vendor = drive.scsi.vendor;
    if (Starts(vendor, "QUANTUM") || Starts(drive.scsi.product, "SDLT")) {
      status = DetectQuantum(drive, &flag);
    } else if (Starts(vendor, "Tavor") || Starts(vendor, "tavor")) {
      status = DetectTavor(drive, &flag);
    } else {
      status = DetectOther(drive, &flag);
    }
  }
  // Runs whatever the status is, so a failed detection also clears the flag, and nothing is
  // carried over from the previous cartridge.
  if (flag != 0) {
    drive.scsi.mediaFlags |= SCS_MEDIA_WRITE_ONCE;
  } else {
    drive.scsi.mediaFlags &= ~uint32_t{SCS_MEDIA_WRITE_ONCE};
    drive.wormValue = 0;
  }
  return status;
}

uint32_t StdMediaParameters(STD_DRIVE& drive, DCSMED* media) {
  Msg(STD_TRACE, "Std: Get std media parameters");
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = kMediaFamilyTape;
  media->mediaKind = kMediaKindTape;
  media->bootBlock = drive.bootPosition;
  media->mediaType = drive.bootKind;
  // The write-once, compression and density queries are sent while the drive is closed. Once it is
  // open, just the capacity log page is read, with the density code found earlier.
  if (drive.openMode == 0) {
    // The one query here whose failure ends the call; without compression, density or capacities
    // the result is still a success.
    if (uint32_t status = StdDetectWorm(drive)) return status;
    if (drive.record->disableCompression == 0) {
      uint32_t length = 0;
      uint8_t* buffer = nullptr;
      uint8_t* page = nullptr;
      const uint32_t status =
          ScsGetModePage(&drive.scsi, kCompressionPage, 0, &length, &buffer, &page);
      // Makes sure byte 2 of the page lies within the reply: a page at offset 12 needs a length of
      // at least 15.
      if (status == SVC_OK && uint64_t(page - buffer) + 3 <= length) {
        media->compression = (page[2] & 0x80) != 0 ? 1 : 2;
      } else if (Refused(status)) {
        drive.record->disableCompression = 1;
      }
      // Comes last because the page pointer points into this buffer.
      SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
    }
    ReadDensity(drive, media);
  }
  ReadCapacities(drive, media);
  return SVC_OK;
}

uint32_t StdSetMediaCapacity(STD_DRIVE& drive, uint32_t percentage) {
  Msg(STD_TRACE, "Std: Set media capacity");
  // The status does not matter, as the rewind reports a drive that cannot work. A unit attention
  // left by a cartridge change is used up here and does not fail the rewind.
  SUP_IGNORE_STATUS(ScsTestUnitReady(&drive.scsi));
  if (uint32_t status = ScsRewind(&drive.scsi)) return status;
  // Scales percent to the command's range of 0 to 65535: 50 gives 32767, 100 gives 65535, and
  // anything above is held there. The 64-bit product cannot overflow for any 32-bit percentage.
  const uint64_t proportion = std::min<uint64_t>(uint64_t{percentage} * 65535 / 100, 65535);
  return ScsSetCapacity(&drive.scsi, static_cast<uint32_t>(proportion));
}

uint32_t StdTapeAlerts(STD_DRIVE& drive, uint8_t* entries) {
  Msg(STD_TRACE, "Std: Get tape alerts");
  return DrvScsTapeAlerts(&drive.scsi, kAlertTable, kAlertBase, entries);
}

uint32_t StdGetMediaLabel(STD_DRIVE& drive, SVC_GUID* guid) {
  Msg(STD_TRACE, "Std: Get std media label");
  // Cartridge memory is asked before the vendor memory, the same order in which StdSetMediaLabel
  // writes. Why either one failed is not passed on; the caller sees SVC_NOT_HANDLED.
  if (DrvScsGetMamLabel(&drive.scsi, DRV_SCS_ELEMENT{}, guid) == SVC_OK) return SVC_OK;
  if (GetMicLabel(drive, guid) == SVC_OK) return SVC_OK;
  return SVC_NOT_HANDLED;
}

uint32_t StdSetMediaLabel(STD_DRIVE& drive, const SVC_GUID* guid) {
  Msg(STD_TRACE, "Std: Set std media label");
  // Ends at the first place that takes the label, so the vendor memory is not written when the
  // cartridge memory accepted it.
  if (DrvScsSetMamLabel(&drive.scsi, DRV_SCS_ELEMENT{}, guid) == SVC_OK) return SVC_OK;
  if (SetMicLabel(drive, guid) == SVC_OK) return SVC_OK;
  return SVC_NOT_HANDLED;
}
