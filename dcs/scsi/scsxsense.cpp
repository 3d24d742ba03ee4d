// Sense decoding of the SCSI command library: the stream flags of the sense key byte first,
// then the key with its additional sense code, into the device statuses every part of the
// device controller compares against. What the sense means for the medium or a loader's
// inventory comes back as effects, so the caller passes it on to the parts that own them.
#include <algorithm>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

// Turns a block of sense data into one device status and a set of effect bits for the caller.
// ScsDecodeSenseData unpacks the key, codes and flags, asks StreamFlags first, and goes on to
// ByKey if that returns 0. In StreamFlags and WriteOnce, 0 therefore means that the next rule
// decides. The device kind, which ScsDeviceKind derives from a class, selects the tape or loader
// rules within a key.
enum : uint8_t {
  kNoSense = 0,
  kRecovered = 1,
  kNotReady = 2,
  kMediumError = 3,
  kHardwareError = 4,
  kIllegalRequest = 5,
  kUnitAttention = 6,
  kDataProtect = 7,
  kBlankCheck = 8,
  kVendorSpecific = 9,
  kCopyAborted = 10,
  kAborted = 11,
  kEqual = 12,
  kVolumeOverflow = 13,
  kMiscompare = 14,
};

// These three bits share sense byte 2 with the key, which is its low nibble.
constexpr uint8_t kFilemark = 0x80;
constexpr uint8_t kEndOfMedium = 0x40;
constexpr uint8_t kIncorrectLength = 0x20;

struct Sense {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  uint8_t flags;
  bool Is(uint8_t code, uint8_t qualifier) const { return asc == code && ascq == qualifier; }
};

// Write-once conditions: a status, or 0 to go on with the key's row.
uint32_t WriteOnce(uint32_t mediaFlags, const Sense& s) {
  // Code 0x83 is read as a write-once condition just for media marked write-once; the 0x30 codes
  // below count for other media as well.
  if ((mediaFlags & SCS_MEDIA_WRITE_ONCE) != 0 && s.asc == 0x83) {
    if (s.ascq == 0x90 || s.ascq == 0x91) return SCS_ST_WORM_OVERWRITE;
    if (s.ascq == 0x93) return SCS_ST_WORM_INTEGRITY;
    return 0;
  }
  if (s.asc == 0x30) {
    if (s.ascq == 0x0B || s.ascq == 0x0C) return SCS_ST_WORM_OVERWRITE;
    if (s.ascq == 0x0D) return SCS_ST_WORM_INTEGRITY;
  }
  return 0;
}

// The order sets the priority: a filemark beats end of medium, which beats an incorrect length.
// End of medium with a key not named here, such as an illegal request, falls through, and the key
// decides unless the length flag is set.
uint32_t StreamFlags(const Sense& s) {
  if ((s.flags & kFilemark) != 0) return s.ascq == 0x03 ? SCS_ST_SETMARK : SCS_ST_FILEMARK;
  if ((s.flags & kEndOfMedium) != 0) {
    if (s.key == kNoSense && s.ascq == 0x04) return SCS_ST_BEGINNING;
    if (s.key == kMediumError || s.key == kVolumeOverflow) return SCS_ST_END_OF_MEDIUM;
    if (s.key == kNoSense) return SCS_ST_EARLY_WARNING;
  }
  if ((s.flags & kIncorrectLength) != 0) return SCS_ST_INCORRECT_LENGTH;
  return 0;
}

// SCS_ST_BECOMING_READY makes ScsReadyDeviceEx wait and test again, so it is kept apart from
// states that need an initialization or a medium.
uint32_t NotReady(uint32_t kind, const Sense& s, uint32_t* effects) {
  if (s.asc == 0x3E || s.Is(0x04, 0x01)) return SCS_ST_BECOMING_READY;
  if (s.Is(0x04, 0x00) || s.Is(0x04, 0x02)) return SCS_ST_INIT_REQUIRED;
  // The tape conditions with a status of their own return before the medium is marked invalid; the
  // remaining ones mark it and report no medium.
  if (kind == SCS_KIND_TAPE) {
    if (s.Is(0x30, 0x03)) return SCS_ST_CLEANING;
    if (s.Is(0x30, 0x02) || s.Is(0x30, 0x01)) return SCS_ST_UNREADABLE;
    if (s.Is(0x52, 0x00)) return SCS_ST_CARTRIDGE_FAULT;
    *effects |= SCS_EFFECT_MEDIA_INVALID;
  }
  if (kind == SCS_KIND_LOADER && s.asc == 0x3A) *effects |= SCS_EFFECT_OWN_INVENTORY;
  return SCS_ST_NO_MEDIUM;
}

uint32_t UnitAttention(uint32_t kind, uint32_t mediaFlags, const Sense& s, uint32_t* effects) {
  // Returns before an effect is added, so this condition does not count as a media or inventory
  // change.
  if (s.Is(0x5A, 0x03)) return SVC_OK;
  // The media change is recorded before the write-once check, so the caller learns of it whichever
  // status follows.
  if (kind == SCS_KIND_TAPE) {
    *effects |= SCS_EFFECT_MEDIA_CHANGED;
    if (s.Is(0x28, 0x01)) *effects |= SCS_EFFECT_DRIVE_LOADER_INVENTORY;
    if (uint32_t worm = WriteOnce(mediaFlags, s)) return worm;
  }
  if (s.Is(0x5A, 0x01)) return SCS_ST_NO_MEDIUM;
  if (s.Is(0x5A, 0x02)) return SCS_ST_WRITE_PROTECTED;
  if (kind == SCS_KIND_LOADER) *effects |= SCS_EFFECT_OWN_INVENTORY;
  return SCS_ST_UNIT_ATTENTION;
}

// Medium error, illegal request and data protect: a write-once condition on a tape-like
// device wins over the key's own status.
uint32_t WithWriteOnce(uint32_t kind, uint32_t mediaFlags, const Sense& s, uint32_t otherwise) {
  if (kind == SCS_KIND_TAPE) {
    if (uint32_t worm = WriteOnce(mediaFlags, s)) return worm;
  }
  return otherwise;
}

uint32_t ByKey(uint32_t kind, uint32_t mediaFlags, const Sense& s, uint32_t* effects) {
  switch (s.key) {
    case kNoSense:
    case kRecovered:
      return SVC_OK;
    case kNotReady:
      return NotReady(kind, s, effects);
    case kMediumError:
      if ((s.flags & kEndOfMedium) != 0) return SCS_ST_END_OF_MEDIUM;
      if (s.Is(0x30, 0x03)) return SCS_ST_CLEANING;
      return WithWriteOnce(kind, mediaFlags, s, SCS_ST_MEDIUM_ERROR);
    case kHardwareError:
      if (kind == SCS_KIND_TAPE) *effects |= SCS_EFFECT_MEDIA_INVALID;
      return SCS_ST_HARDWARE_ERROR;
    case kIllegalRequest: {
      if (s.Is(0x3B, 0x0E)) return SCS_ST_SOURCE_EMPTY;
      if (s.Is(0x3B, 0x0D)) return SCS_ST_DESTINATION_FULL;
      // Applies to loaders alone. WithWriteOnce then passes it through, as it overrides the status
      // just for the tape kind.
      const uint32_t loaderVendor = kind == SCS_KIND_LOADER && s.Is(0x83, 0x06)
                                        ? SCS_ST_LOADER_VENDOR
                                        : SCS_ST_ILLEGAL_REQUEST;
      return WithWriteOnce(kind, mediaFlags, s, loaderVendor);
    }
    case kUnitAttention:
      return UnitAttention(kind, mediaFlags, s, effects);
    case kDataProtect:
      return WithWriteOnce(kind, mediaFlags, s, SCS_ST_WRITE_PROTECTED);
    case kBlankCheck:
      return SCS_ST_BLANK;
    case kVendorSpecific:
      return SCS_ST_VENDOR;
    case kCopyAborted:
    case kEqual:
    case kMiscompare:
      return SCS_ST_COPY_ABORTED;
    case kAborted:
      return SCS_ST_ABORTED;
    case kVolumeOverflow:
      return SCS_ST_END_OF_MEDIUM;
    default:
      return SCS_ST_RESERVED_KEY;
  }
}

}  // namespace

// Disks, optical and removable drives share the tape kind, so the medium and write-once rules
// apply to them too. Virtual devices decode like physical ones.
uint32_t ScsDeviceKind(uint32_t classId) {
  switch (classId) {
    case DCS_CLASS_PHY_TAPE:
    case DCS_CLASS_PHY_OPTICAL:
    case DCS_CLASS_PHY_REMOVABLE:
    case DCS_CLASS_VIR_TAPE:
    case DCS_CLASS_DISK:
      return SCS_KIND_TAPE;
    case DCS_CLASS_PHY_LOADER:
    case DCS_CLASS_VIR_LOADER:
      return SCS_KIND_LOADER;
    default:
      return SCS_KIND_OTHER;
  }
}

// The effects are cleared first, so they are 0 even when the sense is refused. A null effects
// pointer is allowed; the bits then go to a local.
uint32_t ScsDecodeSenseData(uint32_t kind, uint32_t mediaFlags, const uint8_t* sense,
                            uint32_t length, uint32_t* effects) {
  uint32_t ignored = 0;
  uint32_t* out = effects != nullptr ? effects : &ignored;
  *out = 0;
  if (sense == nullptr || length < SCS_SENSE_MIN_BYTES) return SVC_BAD_ARGUMENT;
  // A byte 2 of 0x43 splits into key 3 and flag 0x40, which StreamFlags reports as
  // SCS_ST_END_OF_MEDIUM.
  const Sense s{static_cast<uint8_t>(sense[2] & 0x0F), sense[12], sense[13],
                static_cast<uint8_t>(sense[2] & 0xE0)};
  // Set before StreamFlags can return, so a stream condition keeps the effect of its key. A
  // filemark with key 0 sets neither bit.
  if (s.key == kRecovered) *out |= SCS_EFFECT_CORRECTED;
  if (s.key >= kNotReady) *out |= SCS_EFFECT_ERROR;
  if (uint32_t stream = StreamFlags(s)) return stream;
  return ByKey(kind, mediaFlags, s, out);
}

// The decoded sense counts only with a check condition. A reservation conflict is reported as
// busy, so callers that wait on busy wait on it too.
uint32_t ScsStatusOfByte(uint8_t statusByte, uint32_t senseStatus) {
  switch (statusByte) {
    case SCS_STATUS_GOOD:
      return SVC_OK;
    case SCS_STATUS_CHECK_CONDITION:
      return senseStatus;
    case SCS_STATUS_BUSY:
    case SCS_STATUS_RESERVATION_CONFLICT:
      return SCS_ST_BUSY;
    default:
      return SCS_ST_UNEXPECTED_STATUS;
  }
}

uint32_t ScsGetSenseInformationCount(const uint8_t* sense, uint32_t* count) {
  // The top bit of byte 0 says that the information field in bytes 3 to 6 is valid. The count is
  // unsigned, so a negative residue comes back as a very large number.
  if (sense == nullptr || count == nullptr || (sense[0] & 0x80) == 0) return SVC_BAD_ARGUMENT;
  return ScsGet4(sense + 3, count);
}

// The high nibble of the opcode selects the length: 0x08 gives 6, 0x28 gives 10 and 0xA5 gives 12.
uint32_t ScsCdbLength(uint8_t opcode) {
  const uint8_t group = opcode >> 4;
  if (group <= 0x1) return 6;
  if (group <= 0x9) return 10;
  return 12;
}

// Limits a length to the smaller of two bounds and to what a one-byte length field can hold: 300
// and 512 give 255.
uint32_t ScsByteLengthLimit(uint32_t a, uint32_t b) {
  return std::min({a, b, uint32_t{0xFF}});
}

// The same for a two-byte length field, where 300 and 512 give 300.
uint32_t ScsWordLengthLimit(uint32_t a, uint32_t b) {
  return std::min({a, b, uint32_t{0xFFFF}});
}
