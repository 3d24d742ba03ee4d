// The loader driver's changer operations: the element map and geometry, element status with
// the volume-tag fallback, moves, ejects and finding the drive instance of a drive element.
// Every reply is read within the bytes the changer transferred and the lengths it declares.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "sld_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint8_t kAddressPage = 0x1D;
constexpr uint8_t kCapabilitiesPage = 0x1F;
constexpr uint32_t kStatusBytes = 256;
constexpr uint32_t kFindBytes = 252;
// With the one-second pause below, a changer that stays unready costs up to 30 seconds of pauses,
// plus the time the ready calls take themselves.
constexpr uint32_t kReadyRounds = 30;
constexpr uint32_t kReadyPauseMs = 1000;
// A volume tag field takes 36 bytes in a descriptor, and its text is the first 32 of them. Tags
// sit directly after the 12-byte fixed part, primary first.
constexpr uint32_t kTagBytes = 36;
constexpr uint32_t kTagText = 32;
constexpr uint32_t kDescriptorFixed = 12;
constexpr uint32_t kSerialChars = 64;
// Logical element numbering: first number and the most elements per kind.
constexpr uint32_t kLogicalFirst[4] = {0, SLD_FIRST_STORAGE, SLD_FIRST_PORT, 0};
// Together with the first numbers this gives drives 0 to 99, storage 100 to 1299 and import/export
// 1300 to 1499. The ranges must stay disjoint, since a number's kind is told from its range alone.
// The transport entry only caps the count; it has no logical numbers.
constexpr uint32_t kLogicalMost[4] = {1, SLD_STORAGE_ELEMENTS, SLD_PORT_ELEMENTS,
                                      SLD_DRIVE_ELEMENTS};
// Kinds in the order addresses are mapped back: drives, storage, import/export.
constexpr SLD_KIND kMapOrder[3] = {SLD_DRIVE, SLD_STORAGE, SLD_PORT};
constexpr const char* kKindName[4] = {"transport", "storage", "import/export", "drive"};

// Multi-byte fields in SCSI replies are big-endian, so the bytes are put together by hand,
// whatever the host's order.
uint32_t Get2(const uint8_t* p) {
  return (uint32_t{p[0]} << 8) | p[1];
}

uint32_t Get3(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// A mode page of the changer with at least `need` bytes from its page code on; 4035 shorter.
uint32_t SensePage(SLD_CHANGER& changer, uint8_t code, uint32_t need, uint8_t* page) {
  // Goes in as the size asked for and is then read as the length of the reply, against which the
  // page's end is checked.
  uint32_t length = 24 + 8;
  uint8_t* buffer = nullptr;
  uint8_t* start = nullptr;
  uint32_t status = ScsGetModePage(&changer.scsi, code, 0, &length, &buffer, &start);
  if (status != SVC_OK) return status;
  // The page need not start at the buffer's first byte, so what precedes it counts too: an 18-byte
  // page starting 4 bytes in needs a reply of at least 22.
  if (static_cast<uint32_t>(start - buffer) + need > length) {
    status = SCS_ST_INCORRECT_LENGTH;
  } else {
    std::memcpy(page, start, need);
  }
  // Reached on the short-page path as well, so the buffer is given back either way; the page bytes
  // have been copied out by then.
  SUP_IGNORE_STATUS(ScsPutModePage(&buffer));
  return status;
}

// One element's descriptor in a READ ELEMENT STATUS reply, with its page's tag flags.
struct Descriptor {
  // Points into the caller's reply buffer, so a descriptor must not outlive that array.
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  bool primaryTag = false;
  bool alternateTag = false;
};

// The first descriptor of the reply, read within the transferred bytes and the declared
// lengths; 4035 when the reply holds none whole or its tags do not fit it.
uint32_t FirstDescriptor(const uint8_t* data, uint32_t transferred, Descriptor* found) {
  if (transferred < 16) return SCS_ST_INCORRECT_LENGTH;
  // The reply's own byte count excludes its 8-byte header, hence the 8 added. The smaller of the
  // declared and the transferred end wins, so stale or zero bytes past either are not parsed.
  const uint32_t end = std::min(transferred, 8 + Get3(data + 5));
  if (end < 16) return SCS_ST_INCORRECT_LENGTH;
  const uint8_t* page = data + 8;
  Descriptor d;
  d.primaryTag = (page[1] & 0x80) != 0;
  d.alternateTag = (page[1] & 0x40) != 0;
  d.length = Get2(page + 2);
  // The page's byte count starts after the two 8-byte headers, and it can only narrow the end
  // found above.
  const uint32_t pageEnd = std::min(end, 16 + Get3(page + 5));
  const uint32_t tags = (d.primaryTag ? kTagBytes : 0) + (d.alternateTag ? kTagBytes : 0);
  // This check lets callers index the fixed part and the flagged tags without further tests. With
  // both tags a descriptor needs at least 12 + 72 = 84 bytes; one of 52 bytes must find the page
  // end at 68 or later.
  if (d.length < kDescriptorFixed + tags || 16 + d.length > pageEnd) {
    return SCS_ST_INCORRECT_LENGTH;
  }
  d.bytes = data + 16;
  *found = d;
  return SVC_OK;
}

uint32_t TagsBytes(const Descriptor& d) {
  return (d.primaryTag ? kTagBytes : 0) + (d.alternateTag ? kTagBytes : 0);
}

// Text of a field, blanks and controls trimmed at both ends, at most `most` characters.
std::string Trimmed(const uint8_t* field, uint32_t length, uint32_t most) {
  std::string text(reinterpret_cast<const char*>(field), length);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  // The comparison is unsigned, so bytes from 0x80 up count as text; as signed chars they would be
  // negative and get trimmed.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text = text.substr(start);
  // The cut comes after trimming, so leading blanks do not use up the limit.
  if (text.size() > most) text.resize(most);
  return text;
}

uint32_t StatusOf(SLD_CHANGER& changer, SLD_KIND kind, uint32_t address, bool tags, uint32_t length,
                  uint8_t* data) {
  return ScsReadElementStatus(&changer.scsi, SldTypeCode(kind), tags ? 1 : 0, address, 1, length,
                              data);
}

uint32_t BySerial(SLD_CHANGER& changer, const std::string& serial, SVC_HANDLE* handle) {
  // An empty serial would compare equal to that of an instance that has none, so it is turned away
  // before the look-up.
  if (serial.empty() || changer.lookups.bySerial == nullptr) return SVC_NOT_FOUND;
  return changer.lookups.bySerial(&changer, serial.c_str(), handle);
}

uint32_t ByProfile(SLD_CHANGER& changer, uint32_t index, SVC_HANDLE* handle) {
  if (changer.lookups.profileDevice == nullptr) return SVC_NOT_FOUND;
  return changer.lookups.profileDevice(&changer, index, handle);
}

// The drive's identifier as a serial whole, then from each following blank onward.
uint32_t ByIdentifier(SLD_CHANGER& changer, uint32_t address, SVC_HANDLE* handle) {
  uint8_t data[kFindBytes] = {};
  if (uint32_t status = ScsReadDeviceIdentifier(&changer.scsi, address, 1, sizeof(data), data)) {
    return status;
  }
  Descriptor d;
  if (uint32_t status = FirstDescriptor(data, ScsTransferred(&changer.scsi.command), &d)) {
    return status;
  }
  // The identifier follows the tags: a 4-byte header whose last byte is the length, then the text.
  const uint32_t at = kDescriptorFixed + TagsBytes(d);
  if (at + 4 > d.length) return SVC_NOT_FOUND;
  // The declared length is cut to what the descriptor holds. The test above keeps the subtraction
  // from wrapping; a 52-byte descriptor without tags leaves at most 36 bytes.
  const uint32_t length = std::min<uint32_t>(d.bytes[at + 3], d.length - at - 4);
  std::string text = Trimmed(d.bytes + at + 4, length, kSerialChars);
  // An identifier may carry other words before the serial. "AAA BBB 123" is tried as "AAA BBB
  // 123", then "BBB 123", then "123". Each pass drops at least one blank, so the loop ends.
  while (!text.empty()) {
    if (BySerial(changer, text, handle) == SVC_OK) return SVC_OK;
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) break;
    const std::string rest = text.substr(blank + 1);
    text = Trimmed(reinterpret_cast<const uint8_t*>(rest.data()),
                   static_cast<uint32_t>(rest.size()), kSerialChars);
  }
  return SVC_NOT_FOUND;
}

// The alternate volume tag's text from its fifth byte on, as a serial.
uint32_t ByAlternateTag(SLD_CHANGER& changer, uint32_t address, SVC_HANDLE* handle) {
  uint8_t data[kFindBytes] = {};
  // Tags are asked for even when disableVolumeTag is set, and a refusal here leaves that switch
  // alone; it only ends this strategy.
  if (uint32_t status = StatusOf(changer, SLD_DRIVE, address, true, sizeof(data), data)) {
    return status;
  }
  Descriptor d;
  if (uint32_t status = FirstDescriptor(data, ScsTransferred(&changer.scsi.command), &d)) {
    return status;
  }
  if (!d.alternateTag) return SVC_NOT_FOUND;
  // The alternate tag starts at byte 12, or at 48 behind a primary tag. Its text is read from 4
  // bytes further on and ends with the 36-byte field, at 84 in the second case, which
  // FirstDescriptor has already checked.
  const uint32_t at = kDescriptorFixed + (d.primaryTag ? kTagBytes : 0);
  return BySerial(changer, Trimmed(d.bytes + at + 4, kTagText, kSerialChars), handle);
}

// The drive the element reports by SCSI address, among tape then optical instances.
uint32_t ByAddress(SLD_CHANGER& changer, uint32_t address, SVC_HANDLE* handle) {
  uint8_t data[kFindBytes] = {};
  uint32_t status = StatusOf(changer, SLD_DRIVE, address, false, sizeof(data), data);
  Descriptor d;
  if (status == SVC_OK) status = FirstDescriptor(data, ScsTransferred(&changer.scsi.command), &d);
  if (status != SVC_OK) {
    Msg(SLD_TRACE, "Sld: Failed to find device reported at id: %lu", 0ul);
    return status;
  }
  // Bit 0x80 says the drive is not on the changer's bus, 0x20 that the target is valid and 0x10
  // that the logical unit in the low three bits is. Flags 0x31 with target byte 5 give target 5,
  // unit 1; without 0x10 the unit is taken as 0.
  const uint8_t flags = d.bytes[6];
  const uint32_t target = d.bytes[7];
  const uint32_t lun = (flags & 0x10) != 0 ? (flags & 0x07) : 0;
  if ((flags & 0x80) == 0 && (flags & 0x20) != 0 && changer.lookups.byAddress != nullptr) {
    for (uint32_t classId : {uint32_t{SLD_CLASS_TAPE}, uint32_t{SLD_CLASS_OPTICAL}}) {
      if (changer.lookups.byAddress(&changer, classId, target, lun, handle) == SVC_OK) {
        return SVC_OK;
      }
    }
  }
  Msg(SLD_TRACE, "Sld: Failed to find device reported at id: %lu",
      static_cast<unsigned long>(target));
  return SLD_ST_NO_DRIVE_FOUND;
}

}  // namespace

// Has to succeed once before element numbers can be mapped. The changer's map is written only
// after both pages have been read, so a failed call leaves an earlier map as it was.
uint32_t SldGeometry(SLD_CHANGER& changer, SLD_GEOMETRY* geometry) {
  if (geometry == nullptr) return SVC_BAD_ARGUMENT;
  if (uint32_t status = ScsTestUnitReady(&changer.scsi)) return status;
  uint8_t map[18] = {};
  if (uint32_t status = SensePage(changer, kAddressPage, sizeof(map), map)) return status;
  uint8_t caps[16] = {};
  if (uint32_t status = SensePage(changer, kCapabilitiesPage, sizeof(caps), caps)) return status;
  for (uint32_t kind = 0; kind < 4; ++kind) {
    // Each kind takes four bytes from byte 2 on, address then count. For drives that is bytes 14
    // to 17, the end of the 18-byte page.
    changer.first[kind] = Get2(map + 2 + kind * 4);
    uint32_t count = Get2(map + 4 + kind * 4);
    if (count > kLogicalMost[kind]) {
      Msg(SLD_TRACE, "Sld: %s elements cut from %lu to %lu", kKindName[kind],
          static_cast<unsigned long>(count), static_cast<unsigned long>(kLogicalMost[kind]));
      count = kLogicalMost[kind];
    }
    changer.count[kind] = count;
  }
  changer.mapKnown = true;
  changer.storageFlags = caps[2];
  // Both tables have one byte per source kind, indexed by SLD_KIND.
  std::memcpy(changer.moves, caps + 4, 4);
  std::memcpy(changer.exchanges, caps + 12, 4);
  // Destination bits: 0 transport, 1 storage, 2 import/export, 3 data transfer.
  const auto moves = [&](SLD_KIND from, uint32_t to) {
    return (changer.moves[from] & (1u << to)) != 0;
  };
  uint32_t flags = 0;
  if ((changer.storageFlags & 0x04) != 0) flags |= SLD_GEO_PORTS_STORE;
  if (moves(SLD_PORT, 2)) flags |= SLD_GEO_PORT_TO_PORT;
  if (moves(SLD_STORAGE, 1)) flags |= SLD_GEO_SLOT_TO_SLOT;
  if (moves(SLD_DRIVE, 3)) flags |= SLD_GEO_DRIVE_TO_DRIVE;
  // A flag for two different kinds needs the move in both directions. A storage mask of 0x0A and a
  // drive mask of 0x02, the others zero, give SLD_GEO_SLOT_TO_SLOT and SLD_GEO_SLOT_DRIVE, 0x48.
  if (moves(SLD_STORAGE, 2) && moves(SLD_PORT, 1)) flags |= SLD_GEO_SLOT_PORT;
  if (moves(SLD_STORAGE, 3) && moves(SLD_DRIVE, 1)) flags |= SLD_GEO_SLOT_DRIVE;
  if (moves(SLD_PORT, 3) && moves(SLD_DRIVE, 2)) flags |= SLD_GEO_PORT_DRIVE;
  geometry->drives = changer.count[SLD_DRIVE];
  geometry->slots = changer.count[SLD_STORAGE];
  geometry->ports = changer.count[SLD_PORT];
  geometry->flags = flags;
  return SVC_OK;
}

uint32_t SldElementAddress(const SLD_CHANGER& changer, uint32_t element, uint32_t* address,
                           SLD_KIND* kind) {
  for (SLD_KIND k : kMapOrder) {
    const uint32_t base = kLogicalFirst[k];
    // The first test guards the unsigned subtraction. Element 105 is storage at offset 5, so with
    // storage starting at address 1000 it becomes 1005.
    if (element < base || element - base >= kLogicalMost[k]) continue;
    // A number inside a logical range still fails if the changer has fewer such elements or the
    // map has not been read.
    if (!changer.mapKnown || element - base >= changer.count[k]) return SVC_BAD_ARGUMENT;
    *address = changer.first[k] + (element - base);
    *kind = k;
    return SVC_OK;
  }
  return SVC_BAD_ARGUMENT;
}

bool SldLogicalElement(const SLD_CHANGER& changer, uint32_t address, uint32_t* element) {
  if (!changer.mapKnown) return false;
  for (SLD_KIND k : kMapOrder) {
    // A kind with no elements matches nothing, and if ranges overlap the drives win over storage
    // and import/export.
    if (address >= changer.first[k] && address - changer.first[k] < changer.count[k]) {
      *element = kLogicalFirst[k] + (address - changer.first[k]);
      return true;
    }
  }
  return false;
}

uint32_t SldElementStatus(SLD_CHANGER& changer, uint32_t element, SLD_ELEMENT_STATUS* result) {
  if (result == nullptr) return SVC_BAD_ARGUMENT;
  Msg(SLD_TRACE, "Sld: Getting element %ld status", static_cast<long>(element));
  uint32_t address = 0;
  SLD_KIND kind = SLD_STORAGE;
  if (uint32_t status = SldElementAddress(changer, element, &address, &kind)) return status;
  uint8_t data[kStatusBytes] = {};
  bool tags = !changer.disableVolumeTag;
  uint32_t status = StatusOf(changer, kind, address, tags, sizeof(data), data);
  // The refusal is remembered, so later calls ask without tags from the start. The buffer is
  // cleared so that nothing from the refused attempt is read as part of the second reply.
  if (status == SCS_ST_ILLEGAL_REQUEST && tags) {
    changer.disableVolumeTag = true;
    tags = false;
    std::memset(data, 0, sizeof(data));
    status = StatusOf(changer, kind, address, tags, sizeof(data), data);
  }
  if (status != SVC_OK) return status;
  Descriptor d;
  if ((status = FirstDescriptor(data, ScsTransferred(&changer.scsi.command), &d))) return status;
  *result = SLD_ELEMENT_STATUS{};
  result->full = d.bytes[2] & 0x01;
  result->source = SLD_NO_SOURCE;
  // The source address counts only when its valid bit is set. One that lies outside the map is
  // passed on as the changer's raw address, not a logical number.
  if ((d.bytes[9] & 0x80) != 0) {
    const uint32_t source = Get2(d.bytes + 10);
    if (!SldLogicalElement(changer, source, &result->source)) result->source = source;
  }
  // A tag that begins with a blank or a zero leaves the barcode empty. Otherwise the 32 characters
  // are copied as they are, trailing blanks included.
  if (d.primaryTag && d.bytes[kDescriptorFixed] > ' ') {
    std::memcpy(result->barcode, d.bytes + kDescriptorFixed, kTagText);
    result->barcode[kTagText] = '\0';
  }
  return SVC_OK;
}

uint32_t SldReady(SLD_CHANGER& changer, uint32_t count) {
  if (count == 0) count = 100;
  Msg(SLD_TRACE, "Sld: Readying loader iteration count: %lu", static_cast<unsigned long>(count));
  uint32_t status = SVC_OK;
  for (uint32_t round = 0; round < kReadyRounds; ++round) {
    status = ScsReadyDeviceEx(&changer.scsi, count);
    // Only these two answers are worth waiting out; success or another failure ends the loop at
    // once. After the last round the last answer is returned.
    if (status != SCS_ST_INIT_REQUIRED && status != SCS_ST_NO_MEDIUM) break;
    if (changer.delay != nullptr) changer.delay(kReadyPauseMs);
  }
  Msg(SLD_TRACE, "Sld: Readying loader result: %e", status);
  return status;
}

uint32_t SldMove(SLD_CHANGER& changer, uint32_t source, uint32_t destination) {
  Msg(SLD_TRACE, "Sld: Move sld media");
  if (uint32_t status = SldReady(changer, 0)) return status;
  uint32_t from = 0;
  uint32_t to = 0;
  SLD_KIND kind = SLD_STORAGE;
  // Both numbers are resolved before the command is sent, so a bad one moves nothing. The kinds
  // are not needed here.
  if (uint32_t status = SldElementAddress(changer, source, &from, &kind)) return status;
  if (uint32_t status = SldElementAddress(changer, destination, &to, &kind)) return status;
  return ScsMove(&changer.scsi, 0, from, to);
}

uint32_t SldInitElementStatus(SLD_CHANGER& changer) {
  Msg(SLD_TRACE, "Sld: Initializing element status");
  if (uint32_t status = SldReady(changer, 0)) return status;
  if (uint32_t status = ScsInitializeElementStatus(&changer.scsi)) return status;
  // The changer must be ready again after taking its inventory, and this second wait decides the
  // result.
  return SldReady(changer, 0);
}

uint32_t SldEjectMagazine(SLD_CHANGER& changer) {
  Msg(SLD_TRACE, "Sld: Eject magazine");
  if (uint32_t status = SldReady(changer, 0)) return status;
  if (!changer.disableMagazineEject) {
    const uint32_t status = ScsEject(&changer.scsi, 0);
    // Only an illegal request counts as a refusal of this form and leads on to the second one.
    // Other failures are returned and leave the form enabled for the next call.
    if (status != SCS_ST_ILLEGAL_REQUEST) return status;
    changer.disableMagazineEject = true;
  }
  if (changer.noSecondEject) return SVC_NOT_HANDLED;
  const uint32_t status = ScsEject(&changer.scsi, 0x80);
  if (status != SCS_ST_ILLEGAL_REQUEST) return status;
  // Once both forms are refused, later calls only wait for readiness and answer SVC_NOT_HANDLED.
  changer.noSecondEject = true;
  return SVC_NOT_HANDLED;
}

uint32_t SldFindDevice(SLD_CHANGER& changer, uint32_t index, SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  Msg(SLD_TRACE, "Sld: Find device");
  // The profile comes first and needs no element map, so a configured drive is found even before
  // the geometry has been read.
  if (ByProfile(changer, index, handle) == SVC_OK) return SVC_OK;
  uint32_t address = 0;
  SLD_KIND kind = SLD_DRIVE;
  // Without this bound, index 100 would be mapped as the first storage element.
  if (index >= SLD_DRIVE_ELEMENTS) return SVC_BAD_ARGUMENT;
  if (uint32_t status = SldElementAddress(changer, index, &address, &kind)) return status;
  // A strategy that fails for whatever reason just gives way to the next; only the last one's
  // status reaches the caller.
  if (ByIdentifier(changer, address, handle) == SVC_OK) return SVC_OK;
  if (ByAlternateTag(changer, address, handle) == SVC_OK) return SVC_OK;
  // The changer's own serial is tried as the drive's, for devices where both report the same one.
  // A match also turns on disableMoveEject, which the module copies to the loader record.
  if (BySerial(changer,
               Trimmed(reinterpret_cast<const uint8_t*>(changer.scsi.serial),
                       sizeof(changer.scsi.serial), kSerialChars),
               handle) == SVC_OK) {
    changer.disableMoveEject = true;
    return SVC_OK;
  }
  return ByAddress(changer, address, handle);
}
