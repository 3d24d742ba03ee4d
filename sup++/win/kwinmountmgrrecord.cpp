// The mount manager's records built and read field by field: a query's, delete's and create's
// input, an answer's points, and the unique ids' text and binary forms.
#include <algorithm>
#include <cstring>
#include <string>

#include "kwin_int.h"
#include "kwinmountmgr_int.h"
#include "sup++/win/kwinutil.h"

namespace KB {

namespace {

constexpr size_t kRecordBytes = 24;
constexpr size_t kInputBytes = 1000;
constexpr char kDmioPrefix[] = "DMIO:ID:";
constexpr size_t kDmioBytes = 8;
constexpr size_t kGuidBytes = 16;

void Put16(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<unsigned char>(value);
  bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}
void Put32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value);
  Put16(bytes, at + 2, value >> 16);
}
uint32_t Get16(unsigned char const* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
}
uint32_t Get32(unsigned char const* bytes) {
  return Get16(bytes) | (Get16(bytes + 2) << 16);
}
void PutName(std::vector<unsigned char>& bytes, size_t at, std::u16string const& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(bytes, at + 2 * i, name[i]);
}
KString TextOfBytes(unsigned char const* bytes, size_t size) {
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(Get16(bytes + 2 * i));
  return TextOfUnits(units.data(), units.size());
}
GUID GuidAt(unsigned char const* bytes) {
  GUID guid{};
  guid.Data1 = Get32(bytes);
  guid.Data2 = static_cast<uint16_t>(Get16(bytes + 4));
  guid.Data3 = static_cast<uint16_t>(Get16(bytes + 6));
  std::memcpy(guid.Data4, bytes + 8, sizeof guid.Data4);
  return guid;
}

}  // namespace

namespace MountMgr {

uint32_t AnswerSize(unsigned char const* answer) {
  return Get32(answer);
}

void SetAnswerSize(std::vector<unsigned char>* output) {
  Put32(*output, 0, static_cast<uint32_t>(output->size()));
}

std::vector<unsigned char> DmioIdentifier(GUID const& guid) {
  std::vector<unsigned char> id(kDmioPrefix, kDmioPrefix + kDmioBytes);
  id.resize(kDmioBytes + kGuidBytes);
  Put32(id, 8, guid.Data1);
  Put16(id, 12, guid.Data2);
  Put16(id, 14, guid.Data3);
  std::memcpy(id.data() + 16, guid.Data4, sizeof guid.Data4);
  return id;
}

bool PointInput(std::u16string const& name, bool isLink, std::vector<unsigned char>* input) {
  const size_t bytes = name.size() * 2;
  if (bytes > 0xFFFF) return false;
  input->assign(std::max(kInputBytes, kRecordBytes + bytes), 0);
  if (name.empty()) return true;
  const size_t field = isLink ? 0 : 16;
  Put32(*input, field, kRecordBytes);
  Put16(*input, field + 4, static_cast<uint32_t>(bytes));
  PutName(*input, kRecordBytes, name);
  return true;
}

bool CreateInput(std::u16string const& link, std::u16string const& device,
                 std::vector<unsigned char>* input) {
  const size_t linkBytes = link.size() * 2;
  const size_t deviceBytes = device.size() * 2;
  const size_t deviceAt = 8 + linkBytes + 2;
  if (deviceAt + deviceBytes + 2 > 0xFFFF) return false;
  input->assign(deviceAt + deviceBytes + 2, 0);
  Put16(*input, 0, 8);
  Put16(*input, 2, static_cast<uint32_t>(linkBytes));
  Put16(*input, 4, static_cast<uint32_t>(deviceAt));
  Put16(*input, 6, static_cast<uint32_t>(deviceBytes));
  PutName(*input, 8, link);
  PutName(*input, deviceAt, device);
  return true;
}

bool ParsePoints(unsigned char const* answer, size_t size,
                 std::vector<KWinMountMgrApi::_tagMOUNT_INFO>* points) {
  if (answer == nullptr || size < 8) return false;
  const uint64_t count = Get32(answer + 4);
  const uint64_t records = 8 + kRecordBytes * count;
  if (records > size) return false;
  // Each piece lies behind the records and inside the answer.
  const auto piece = [&](size_t at, unsigned char const** bytes, size_t* length) {
    const uint64_t offset = Get32(answer + at);
    *length = Get16(answer + at + 4);
    if (*length == 0) {
      *bytes = answer;
      return true;
    }
    if (offset < records || offset > size || *length > size - offset) return false;
    *bytes = answer + offset;
    return true;
  };
  std::vector<KWinMountMgrApi::_tagMOUNT_INFO> found;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(8 + kRecordBytes * i);
    unsigned char const* link = nullptr;
    unsigned char const* id = nullptr;
    unsigned char const* device = nullptr;
    size_t linkBytes = 0;
    size_t idBytes = 0;
    size_t deviceBytes = 0;
    if (!piece(at, &link, &linkBytes) || !piece(at + 8, &id, &idBytes) ||
        !piece(at + 16, &device, &deviceBytes)) {
      return false;
    }
    KWinMountMgrApi::_tagMOUNT_INFO point;
    point.deviceName = TextOfBytes(device, deviceBytes);
    point.symbolicName = TextOfBytes(link, linkBytes);
    point.identifier = IdentifierText(id, idBytes);
    found.push_back(point);
  }
  points->insert(points->end(), found.begin(), found.end());
  return true;
}

KString IdentifierText(unsigned char const* id, size_t size) {
  const bool dmio = size >= kDmioBytes && std::memcmp(id, kDmioPrefix, kDmioBytes) == 0;
  if (dmio && size >= kDmioBytes + kGuidBytes) {
    return KString(kDmioPrefix) + KWinUtil::GuidToString(GuidAt(id + kDmioBytes));
  }
  if (!dmio && size >= 2 && size % 2 == 0 && id[0] == '\\') return TextOfBytes(id, size);
  if (!dmio && size >= kGuidBytes) return KWinUtil::GuidToString(GuidAt(id));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) hex += {kDigits[id[i] >> 4], kDigits[id[i] & 15]};
  return KString(hex);
}

}  // namespace MountMgr

}  // namespace KB
