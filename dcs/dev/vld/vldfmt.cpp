// Codecs of the virtual library's records; offsets are in vldfmt.h.
#include "vldfmt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// Turns the records of the inventory, extent files, configuration pages and cartridge lists into
// bytes and back, and GUIDs and extent names into text and back. An encoder fills a buffer the
// caller supplies, placing fields at fixed offsets rather than copying a struct. The matching
// decoder checks the length, then a signature where the record has one, and reads from the same
// offsets. Both directions share helpers for GUIDs, positions, word arrays and texts, so a change
// to a helper has to be made in its counterpart too. The effective-setting functions work on a
// decoded media record and choose between the cartridge's own values and the library's.
constexpr char kControlMagic[4] = {'V', 'C', 'T', 'L'};
constexpr char kExtentMagic[4] = {'V', 'C', 'L', 'S'};

constexpr uint32_t kCtlLibraryId = 4;
constexpr uint32_t kCtlDrives = 20;
constexpr uint32_t kCtlSlots = 24;
constexpr uint32_t kCtlPorts = 28;
constexpr uint32_t kCtlCapabilities = 32;
constexpr uint32_t kCtlCapacity = 36;
constexpr uint32_t kCtlDelay = 40;
constexpr uint32_t kCtlFlags = 44;
constexpr uint32_t kCtlPolicy = 48;
// The policy ends at 960; the bytes from there to 4143 belong to no field and stay zero.
constexpr uint32_t kCtlAssigned = 4144;
constexpr uint32_t kCtlMinimumFree = 4160;
constexpr uint32_t kCtlInUse = 4176;
constexpr uint32_t kCtlLibraryFolder = 4192;
constexpr uint32_t kCtlFolders = 8288;

constexpr uint32_t kMedGuid = 0;
constexpr uint32_t kMedMediumId = 16;
constexpr uint32_t kMedState = 32;
constexpr uint32_t kMedHome = 36;
constexpr uint32_t kMedFirst = 40;
constexpr uint32_t kMedWritten = 44;
constexpr uint32_t kMedRead = 48;
// Eight bytes starting at 52, which is no multiple of 8, so the record cannot simply be overlaid
// with a VLD_MEDIA.
constexpr uint32_t kMedEndBytes = 52;
constexpr uint32_t kMedArchived = 60;
constexpr uint32_t kMedEndOfData = 68;
constexpr uint32_t kMedOwnDelay = 76;
constexpr uint32_t kMedLibraryDelay = 80;
constexpr uint32_t kMedOwnFlags = 84;
constexpr uint32_t kMedLibraryFlags = 88;
constexpr uint32_t kMedOwnCapacity = 92;
constexpr uint32_t kMedLibraryCapacity = 96;
constexpr uint32_t kMedSerial = 336;
// These assertions tie offsets to sizes: 8288 + 4 * 512 = 10336, 4192 + 4096 = 8288, 48 + 912 =
// 960 and 336 + 4 = 340. A changed field size stops the build here instead of silently shifting
// the layout.
static_assert(kCtlFolders + VLD_FOLDERS * VLD_FOLDER_PATH_BYTES == VLD_CONTROL_BYTES);
static_assert(kCtlLibraryFolder + VLD_LIBRARY_PATH_BYTES == kCtlFolders);
static_assert(kCtlPolicy + VLD_POLICY_BYTES == 960);
static_assert(kMedSerial + 4 == VLD_MEDIA_BYTES);

// Stores the four words in order, each low byte first: the word 0x1002 becomes 02 10 00 00.
void PutGuid(uint8_t* at, const SVC_GUID& guid) {
  for (int i = 0; i < 4; ++i) bytes::PutU32(at + 4 * i, guid.data[i]);
}
SVC_GUID GetGuid(const uint8_t* at) {
  SVC_GUID guid{};
  for (int i = 0; i < 4; ++i) guid.data[i] = bytes::GetU32(at + 4 * i);
  return guid;
}
void PutPosition(uint8_t* at, const VLD_POSITION& position) {
  bytes::PutU32(at, position.block);
  bytes::PutU32(at + 4, position.kind);
}
VLD_POSITION GetPosition(const uint8_t* at) {
  return {bytes::GetU32(at), bytes::GetU32(at + 4)};
}
void PutWords(uint8_t* at, const uint32_t (&words)[VLD_FOLDERS]) {
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) bytes::PutU32(at + 4 * i, words[i]);
}
void GetWords(const uint8_t* at, uint32_t (&words)[VLD_FOLDERS]) {
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) words[i] = bytes::GetU32(at + 4 * i);
}
// A text longer than its field loses its tail so that the terminator always fits.
void PutText(uint8_t* at, uint32_t field, const std::string& text) {
  // Copies no terminator: the zero after the text comes from the clearing that the calling encoder
  // does first. A 512-byte field takes at most 511 bytes of text. The field must be at least 1
  // byte, or field - 1 wraps around.
  const size_t n = std::min<size_t>(text.size(), field - 1);
  std::memcpy(at, text.data(), n);
}
bool GetText(const uint8_t* at, uint32_t field, std::string* text) {
  // The search ends with the field, so an unterminated text is refused instead of running into the
  // next field. A zero in the first byte gives an empty text.
  const void* end = std::memchr(at, 0, field);
  if (end == nullptr) return false;
  text->assign(reinterpret_cast<const char*>(at), static_cast<const uint8_t*>(end) - at);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool ParseHex(const char* text, size_t digits, uint32_t* value) {
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return false;
    // Each digit moves the earlier ones up four bits: "1002" goes 1, 0x10, 0x100, 0x1002. Eight
    // digits fill the word exactly; a ninth would push the first one out.
    v = v << 4 | static_cast<uint32_t>(h);
  }
  *value = v;
  return true;
}

}  // namespace

void VldPutControl(const VLD_CONTROL& in, uint8_t* out) {
  // Clearing has to come first: it supplies the gap after the policy and the terminators that
  // PutText leaves out.
  std::memset(out, 0, VLD_CONTROL_BYTES);
  std::memcpy(out, kControlMagic, 4);
  PutGuid(out + kCtlLibraryId, in.libraryId);
  bytes::PutU32(out + kCtlDrives, in.drives);
  bytes::PutU32(out + kCtlSlots, in.slots);
  bytes::PutU32(out + kCtlPorts, in.ports);
  bytes::PutU32(out + kCtlCapabilities, in.capabilities);
  bytes::PutU32(out + kCtlCapacity, in.capacity);
  bytes::PutU32(out + kCtlDelay, in.archiveDelay);
  bytes::PutU32(out + kCtlFlags, in.flags);
  std::memcpy(out + kCtlPolicy, in.policy, VLD_POLICY_BYTES);
  PutWords(out + kCtlAssigned, in.assigned);
  PutWords(out + kCtlMinimumFree, in.minimumFree);
  PutWords(out + kCtlInUse, in.inUse);
  PutText(out + kCtlLibraryFolder, VLD_LIBRARY_PATH_BYTES, in.libraryFolder);
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    PutText(out + kCtlFolders + i * VLD_FOLDER_PATH_BYTES, VLD_FOLDER_PATH_BYTES, in.folders[i]);
  }
}

uint32_t VldGetControl(const uint8_t* in, size_t length, VLD_CONTROL* out) {
  if (in == nullptr || out == nullptr || length < VLD_CONTROL_BYTES) return SVC_BAD_ARGUMENT;
  if (std::memcmp(in, kControlMagic, 4) != 0) return SVC_NO_MORE;
  // Decoding goes into a local, and *out is assigned after the last check, so a failure halfway
  // leaves the caller's record as it was.
  VLD_CONTROL c{};
  c.libraryId = GetGuid(in + kCtlLibraryId);
  c.drives = bytes::GetU32(in + kCtlDrives);
  c.slots = bytes::GetU32(in + kCtlSlots);
  c.ports = bytes::GetU32(in + kCtlPorts);
  // Counts decide which elements are valid: out-of-range ones mean a damaged record.
  if (c.drives < 1 || c.drives > VLD_MAX_DRIVES || c.slots < 1 || c.slots > VLD_MAX_SLOTS ||
      c.ports > VLD_MAX_PORTS) {
    // Import/export slots may be 0, drives and storage slots may not. The upper limits match the
    // element ranges: 100 drives from 0, 1200 slots from 100 and 200 ports from 1300, 1500
    // elements in all.
    return SVC_BAD_ARGUMENT;
  }
  c.capabilities = bytes::GetU32(in + kCtlCapabilities);
  c.capacity = bytes::GetU32(in + kCtlCapacity);
  c.archiveDelay = bytes::GetU32(in + kCtlDelay);
  c.flags = bytes::GetU32(in + kCtlFlags);
  std::memcpy(c.policy, in + kCtlPolicy, VLD_POLICY_BYTES);
  GetWords(in + kCtlAssigned, c.assigned);
  GetWords(in + kCtlMinimumFree, c.minimumFree);
  GetWords(in + kCtlInUse, c.inUse);
  if (!GetText(in + kCtlLibraryFolder, VLD_LIBRARY_PATH_BYTES, &c.libraryFolder)) {
    return SVC_BAD_ARGUMENT;
  }
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    if (!GetText(in + kCtlFolders + i * VLD_FOLDER_PATH_BYTES, VLD_FOLDER_PATH_BYTES,
                 &c.folders[i])) {
      return SVC_BAD_ARGUMENT;
    }
  }
  *out = std::move(c);
  return SVC_OK;
}

// No clearing is needed here: four words and a 16-byte GUID cover all 32 bytes.
void VldPutFatEntry(const VLD_FAT_ENTRY& in, uint8_t* out) {
  bytes::PutU32(out, in.folder);
  bytes::PutU32(out + 4, in.extent);
  bytes::PutU32(out + 8, in.chain);
  bytes::PutU32(out + 12, in.size);
  PutGuid(out + 16, in.owner);
}

// The braces fill VLD_FAT_ENTRY by position, so its members must stay in the order folder, extent,
// chain, size, owner; swapping two words in the struct would still compile. The record has no
// signature, so any 32 bytes decode.
uint32_t VldGetFatEntry(const uint8_t* in, size_t length, VLD_FAT_ENTRY* out) {
  if (in == nullptr || out == nullptr || length < VLD_FAT_ENTRY_BYTES) return SVC_BAD_ARGUMENT;
  *out = {bytes::GetU32(in), bytes::GetU32(in + 4), bytes::GetU32(in + 8), bytes::GetU32(in + 12),
          GetGuid(in + 16)};
  return SVC_OK;
}

void VldPutMedia(const VLD_MEDIA& in, uint8_t* out) {
  // Bytes 100 to 335 belong to no field and get their zeros from this call.
  std::memset(out, 0, VLD_MEDIA_BYTES);
  PutGuid(out + kMedGuid, in.guid);
  PutGuid(out + kMedMediumId, in.mediumId);
  bytes::PutU32(out + kMedState, in.state);
  bytes::PutU32(out + kMedHome, in.home);
  bytes::PutU32(out + kMedFirst, in.firstCluster);
  bytes::PutU32(out + kMedWritten, in.lastWrite);
  bytes::PutU32(out + kMedRead, in.lastRead);
  bytes::PutU64(out + kMedEndBytes, in.endBytes);
  PutPosition(out + kMedArchived, in.archived);
  PutPosition(out + kMedEndOfData, in.endOfData);
  bytes::PutU32(out + kMedOwnDelay, in.ownDelay);
  bytes::PutU32(out + kMedLibraryDelay, in.libraryDelay);
  bytes::PutU32(out + kMedOwnFlags, in.ownFlags);
  bytes::PutU32(out + kMedLibraryFlags, in.libraryFlags);
  bytes::PutU32(out + kMedOwnCapacity, in.ownCapacity);
  bytes::PutU32(out + kMedLibraryCapacity, in.libraryCapacity);
  bytes::PutU32(out + kMedSerial, in.serial);
}

// There is no signature and no range check: a zeroed record decodes with SVC_OK, and
// VldMediaIsEmpty then reports it as empty from the first GUID word.
uint32_t VldGetMedia(const uint8_t* in, size_t length, VLD_MEDIA* out) {
  if (in == nullptr || out == nullptr || length < VLD_MEDIA_BYTES) return SVC_BAD_ARGUMENT;
  VLD_MEDIA m{};
  m.guid = GetGuid(in + kMedGuid);
  m.mediumId = GetGuid(in + kMedMediumId);
  m.state = bytes::GetU32(in + kMedState);
  m.home = bytes::GetU32(in + kMedHome);
  m.firstCluster = bytes::GetU32(in + kMedFirst);
  m.lastWrite = bytes::GetU32(in + kMedWritten);
  m.lastRead = bytes::GetU32(in + kMedRead);
  m.endBytes = bytes::GetU64(in + kMedEndBytes);
  m.archived = GetPosition(in + kMedArchived);
  m.endOfData = GetPosition(in + kMedEndOfData);
  m.ownDelay = bytes::GetU32(in + kMedOwnDelay);
  m.libraryDelay = bytes::GetU32(in + kMedLibraryDelay);
  m.ownFlags = bytes::GetU32(in + kMedOwnFlags);
  m.libraryFlags = bytes::GetU32(in + kMedLibraryFlags);
  m.ownCapacity = bytes::GetU32(in + kMedOwnCapacity);
  m.libraryCapacity = bytes::GetU32(in + kMedLibraryCapacity);
  m.serial = bytes::GetU32(in + kMedSerial);
  *out = m;
  return SVC_OK;
}

void VldPutExtentHeader(const VLD_EXTENT_HEADER& in, uint8_t* out) {
  std::memset(out, 0, VLD_EXTENT_HEADER_BYTES);
  std::memcpy(out, kExtentMagic, 4);
  bytes::PutU32(out + 4, in.cluster);
  PutGuid(out + 8, in.guid);
  bytes::PutU32(out + 24, in.extent);
}

uint32_t VldGetExtentHeader(const uint8_t* in, size_t length, VLD_EXTENT_HEADER* out) {
  if (in == nullptr || out == nullptr || length < VLD_EXTENT_HEADER_BYTES) return SVC_BAD_ARGUMENT;
  // As in VldGetControl, a wrong signature has its own status, so a caller can tell bytes that are
  // no extent header from a buffer that is too short.
  if (std::memcmp(in, kExtentMagic, 4) != 0) return SVC_NO_MORE;
  *out = {bytes::GetU32(in + 4), GetGuid(in + 8), bytes::GetU32(in + 24)};
  return SVC_OK;
}

namespace {
constexpr uint32_t kCfgDrives = 0;
constexpr uint32_t kCfgSlots = 4;
constexpr uint32_t kCfgPorts = 8;
constexpr uint32_t kCfgDelay = 12;
constexpr uint32_t kCfgCapacity = 16;
constexpr uint32_t kCfgFlags = 20;
constexpr uint32_t kCfgLibraryId = 24;
// The library id ends at 40 and this starts at 44; the word between them is written as zero and
// not read.
constexpr uint32_t kCfgInUse = 44;
constexpr uint32_t kCfgClusters = 60;
constexpr uint32_t kCfgMinimumFree = 76;
constexpr uint32_t kCfgFolders = 92;
constexpr uint32_t kCfgDefaultMinimumFree = 2140;
constexpr uint32_t kCfgPolicy = 2144;
static_assert(kCfgFolders + VLD_FOLDERS * VLD_FOLDER_PATH_BYTES == kCfgDefaultMinimumFree);
static_assert(kCfgPolicy + VLD_POLICY_BYTES == VLD_CONFIG_BYTES);
}  // namespace

void VldPutConfig(const VLD_CONFIG& in, uint8_t* out) {
  std::memset(out, 0, VLD_CONFIG_BYTES);
  bytes::PutU32(out + kCfgDrives, in.drives);
  bytes::PutU32(out + kCfgSlots, in.slots);
  bytes::PutU32(out + kCfgPorts, in.ports);
  bytes::PutU32(out + kCfgDelay, in.archiveDelay);
  bytes::PutU32(out + kCfgCapacity, in.capacity);
  bytes::PutU32(out + kCfgFlags, in.flags);
  PutGuid(out + kCfgLibraryId, in.libraryId);
  PutWords(out + kCfgInUse, in.inUse);
  PutWords(out + kCfgClusters, in.clusters);
  PutWords(out + kCfgMinimumFree, in.minimumFree);
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    PutText(out + kCfgFolders + i * VLD_FOLDER_PATH_BYTES, VLD_FOLDER_PATH_BYTES, in.folders[i]);
  }
  bytes::PutU32(out + kCfgDefaultMinimumFree, in.defaultMinimumFree);
  std::memcpy(out + kCfgPolicy, in.policy, VLD_POLICY_BYTES);
}

// The page has no signature, and its counts are passed on as stored; the range test on drives,
// slots and ports is made in VldGetControl. Null pointers, a short buffer or an unterminated
// folder path are refused.
uint32_t VldGetConfig(const uint8_t* in, size_t length, VLD_CONFIG* out) {
  if (in == nullptr || out == nullptr || length < VLD_CONFIG_BYTES) return SVC_BAD_ARGUMENT;
  VLD_CONFIG c{};
  c.drives = bytes::GetU32(in + kCfgDrives);
  c.slots = bytes::GetU32(in + kCfgSlots);
  c.ports = bytes::GetU32(in + kCfgPorts);
  c.archiveDelay = bytes::GetU32(in + kCfgDelay);
  c.capacity = bytes::GetU32(in + kCfgCapacity);
  c.flags = bytes::GetU32(in + kCfgFlags);
  c.libraryId = GetGuid(in + kCfgLibraryId);
  GetWords(in + kCfgInUse, c.inUse);
  GetWords(in + kCfgClusters, c.clusters);
  GetWords(in + kCfgMinimumFree, c.minimumFree);
  for (uint32_t i = 0; i < VLD_FOLDERS; ++i) {
    if (!GetText(in + kCfgFolders + i * VLD_FOLDER_PATH_BYTES, VLD_FOLDER_PATH_BYTES,
                 &c.folders[i])) {
      return SVC_BAD_ARGUMENT;
    }
  }
  c.defaultMinimumFree = bytes::GetU32(in + kCfgDefaultMinimumFree);
  std::memcpy(c.policy, in + kCfgPolicy, VLD_POLICY_BYTES);
  *out = std::move(c);
  return SVC_OK;
}

void VldPutDescriptor(const VLD_DESCRIPTOR& in, uint8_t* out) {
  bytes::PutU32(out, in.code);
  bytes::PutU32(out + 4, in.count);
  bytes::PutU64(out + 8, in.position);
}

uint32_t VldGetDescriptor(const uint8_t* in, size_t length, VLD_DESCRIPTOR* out) {
  if (in == nullptr || out == nullptr || length < VLD_DESCRIPTOR_BYTES) return SVC_BAD_ARGUMENT;
  *out = {bytes::GetU32(in), bytes::GetU32(in + 4), bytes::GetU64(in + 8)};
  return SVC_OK;
}

// As text this id reads {00001002-00000000-00000000-ffff0002}.
SVC_GUID VldDefaultLibraryId() {
  return {{0x1002, 0, 0, 0xFFFF0002}};
}

// The OR is zero when all four words are. VldMediaIsEmpty looks at the first word alone, so {0, 1,
// 0, 0} is empty there but not zero here.
bool VldGuidIsZero(const SVC_GUID& guid) {
  return (guid.data[0] | guid.data[1] | guid.data[2] | guid.data[3]) == 0;
}

std::string VldGuidText(const SVC_GUID& guid) {
  // Two braces, 32 digits, 3 hyphens and the terminator take 38 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%08x-%08x-%08x}", guid.data[0], guid.data[1],
                guid.data[2], guid.data[3]);
  return text;
}

bool VldParseGuidText(const char* text, size_t length, SVC_GUID* guid) {
  // The length is tested before the characters, so the indexes used here stay inside the 37
  // characters and the text needs no terminator.
  if (text == nullptr || length != 37 || text[0] != '{' || text[36] != '}') return false;
  SVC_GUID g{};
  for (size_t i = 0; i < 4; ++i) {
    // The words start at 1, 10, 19 and 28. The fourth is followed by the brace already checked, so
    // the hyphen test stops after i = 2.
    const char* word = text + 1 + 9 * i;
    if (i < 3 && word[8] != '-') return false;
    if (!ParseHex(word, 8, &g.data[i])) return false;
  }
  *guid = g;
  return true;
}

// The number is padded to eight digits: extent 12 gives "-00000012" after the 37-character GUID,
// 46 in all. From 100,000,000 on the name grows longer and VldParseExtentName refuses it.
std::string VldExtentName(const SVC_GUID& guid, uint32_t extent) {
  char number[16];
  std::snprintf(number, sizeof number, "-%08u", extent);
  return VldGuidText(guid) + number;
}

// The eight characters after the hyphen are not looked at, so "-0000abcd" passes here and fails in
// VldParseExtentName.
bool VldParseForeignName(const char* text, size_t length, SVC_GUID* guid) {
  if (text == nullptr || length != 46 || text[37] != '-') return false;
  return VldParseGuidText(text, 37, guid);
}

bool VldParseExtentName(const char* text, size_t length, SVC_GUID* guid, uint32_t* extent) {
  if (text == nullptr || length != 46 || text[37] != '-') return false;
  uint32_t value = 0;
  for (size_t i = 38; i < 46; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Eight decimal digits reach 99,999,999 at most, so the 32-bit value cannot overflow.
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  // Both outputs are written after the GUID has parsed too, so a refused name changes neither.
  SVC_GUID g{};
  if (!VldParseGuidText(text, 37, &g)) return false;
  *guid = g;
  *extent = value;
  return true;
}

// The choice is for the whole word, not bit by bit: own flags 0x80000002 are returned as they are,
// bit 31 included, with nothing of the library's word mixed in.
uint32_t VldEffectiveFlags(const VLD_MEDIA& media) {
  return (media.ownFlags & VLD_FLAG_OWN_SETTINGS) != 0 ? media.ownFlags : media.libraryFlags;
}
// The switch is bit 31 of the own flags, not the delay's value: an own delay of 0 counts as a
// setting and hides the library's.
uint32_t VldEffectiveDelay(const VLD_MEDIA& media) {
  return (media.ownFlags & VLD_FLAG_OWN_SETTINGS) != 0 ? media.ownDelay : media.libraryDelay;
}
// Follows the same bit, so flags, delay and capacity come from one side together.
uint32_t VldEffectiveCapacity(const VLD_MEDIA& media) {
  return (media.ownFlags & VLD_FLAG_OWN_SETTINGS) != 0 ? media.ownCapacity
                                                       : media.libraryCapacity;
}

namespace {
constexpr uint32_t kVtcName = 44;
constexpr uint32_t kVtcGuid = 300;
constexpr uint32_t kVtcExtents = 316;
constexpr uint32_t kVtcSlot = 320;
constexpr uint32_t kVtcForeign = 324;
constexpr uint32_t kVtcDegraded = 328;
constexpr uint32_t kVtcReason = 332;
constexpr uint32_t kVtcFolders = 336;
constexpr uint32_t kVtcFirstFolder = 420;
constexpr uint32_t kVtcFirstCluster = 424;
constexpr uint32_t kVteIndex = 44;
static_assert(kVtcName + VLD_VTC_NAME_BYTES == kVtcGuid);
// Four triples of 12 bytes end at 384, and the 36 bytes of the list head reach to 420. The head is
// written as zeros and skipped on reading.
static_assert(kVtcFolders + 12 * VLD_FOLDERS + 36 == kVtcFirstFolder);
static_assert(kVtcFirstCluster + 4 == VLD_VTC_INFO_BYTES);
static_assert(kVteIndex + 6 * 4 == VLD_VTC_EXTENT_BYTES);
}  // namespace

void VldPutVtcInfo(const VLD_VTC_INFO& in, uint8_t* out) {
  std::memset(out, 0, VLD_VTC_INFO_BYTES);
  PutText(out + kVtcName, VLD_VTC_NAME_BYTES, in.name);
  PutGuid(out + kVtcGuid, in.guid);
  // Written from the field, not from in.extents.size(), so the caller must keep the two in step.
  // The extents themselves are encoded one at a time by VldPutVtcExtent.
  bytes::PutU32(out + kVtcExtents, in.extentCount);
  bytes::PutU32(out + kVtcSlot, in.slot);
  bytes::PutU32(out + kVtcForeign, in.foreign);
  bytes::PutU32(out + kVtcDegraded, in.degraded);
  bytes::PutU32(out + kVtcReason, in.reason);
  for (uint32_t f = 0; f < VLD_FOLDERS; ++f) {
    uint8_t* at = out + kVtcFolders + 12 * f;
    bytes::PutU32(at, in.folders[f].extents);
    bytes::PutU32(at + 4, in.folders[f].degraded);
    bytes::PutU32(at + 8, in.folders[f].reason);
  }
  bytes::PutU32(out + kVtcFirstFolder, in.firstFolder);
  bytes::PutU32(out + kVtcFirstCluster, in.firstCluster);
}

uint32_t VldGetVtcInfo(const uint8_t* in, size_t length, VLD_VTC_INFO* out) {
  if (in == nullptr || length < VLD_VTC_INFO_BYTES) return SVC_BAD_ARGUMENT;
  // v.extents stays empty, and the move into *out drops any list the caller had there, so extents
  // have to be added after this call.
  VLD_VTC_INFO v{};
  if (!GetText(in + kVtcName, VLD_VTC_NAME_BYTES, &v.name)) return SVC_BAD_ARGUMENT;
  v.guid = GetGuid(in + kVtcGuid);
  v.extentCount = bytes::GetU32(in + kVtcExtents);
  v.slot = bytes::GetU32(in + kVtcSlot);
  v.foreign = bytes::GetU32(in + kVtcForeign);
  v.degraded = bytes::GetU32(in + kVtcDegraded);
  v.reason = bytes::GetU32(in + kVtcReason);
  for (uint32_t f = 0; f < VLD_FOLDERS; ++f) {
    const uint8_t* at = in + kVtcFolders + 12 * f;
    v.folders[f] = {bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8)};
  }
  v.firstFolder = bytes::GetU32(in + kVtcFirstFolder);
  v.firstCluster = bytes::GetU32(in + kVtcFirstCluster);
  *out = std::move(v);
  return SVC_OK;
}

void VldPutVtcExtent(const VLD_VTC_EXTENT& in, uint8_t* out) {
  std::memset(out, 0, VLD_VTC_EXTENT_BYTES);
  // The item's tag: words 0, 0, 0 and the index.
  bytes::PutU32(out + kVteIndex, in.index);
  bytes::PutU32(out + kVteIndex + 4, in.folder);
  bytes::PutU32(out + kVteIndex + 8, in.cluster);
  bytes::PutU32(out + kVteIndex + 12, in.size);
  bytes::PutU32(out + kVteIndex + 16, in.degraded);
  bytes::PutU32(out + kVteIndex + 20, in.reason);
}

// The six words from 44 to 64 fill VLD_VTC_EXTENT by position, so the order of its members is part
// of the layout.
uint32_t VldGetVtcExtent(const uint8_t* in, size_t length, VLD_VTC_EXTENT* out) {
  if (in == nullptr || length < VLD_VTC_EXTENT_BYTES) return SVC_BAD_ARGUMENT;
  *out = {bytes::GetU32(in + kVteIndex),      bytes::GetU32(in + kVteIndex + 4),
          bytes::GetU32(in + kVteIndex + 8),  bytes::GetU32(in + kVteIndex + 12),
          bytes::GetU32(in + kVteIndex + 16), bytes::GetU32(in + kVteIndex + 20)};
  return SVC_OK;
}
