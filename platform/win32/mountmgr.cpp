// The stand-in's mount manager: the links of the world's volumes listed, created and deleted
// over the "volumeset" file, as volume.h describes. Every length and offset of a request is
// checked against the request's bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file_int.h"
#include "volume_int.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

// Serves three control requests of a mount manager by turning the sections of the "volumeset" file
// into a flat list of points, and turning changes back into entries of those sections. A request's
// bytes are copied out and checked first, and the rest of the work runs under the world lock.
// Query and Delete select points by the same criteria and answer in the same layout, while Create
// compares its link with the whole list before it adds anything. The file's sections are the
// state: the list is built anew for each request.
constexpr char kVolumes[] = "volumeset";
constexpr std::u16string_view kGuidLink = u"\\??\\Volume";
constexpr std::u16string_view kLetterLink = u"\\DosDevices\\";

// One link of one volume. A volume with two GUID names and a letter yields three points that share
// id, device and section. Criteria fills the same type as a search pattern, where an empty link,
// id or device matches anything and the section is not read.
struct Point {
  std::u16string link;
  std::string id;
  std::u16string device;
  size_t section;  // the volume's section in the file
};

// The pointer goes into the file's own vector, so it holds only until sections are added or
// removed. The first section of that name wins.
Section* SectionOf(TextFile& file, const std::string& name) {
  for (Section& section : file.sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// An absent key and a key with an empty value look the same to the caller: both give an empty
// string.
std::string FirstValue(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return {};
}

// Text that does not convert gives an empty string, so a GUID link built from it is just the
// prefix.
std::u16string Wide(const std::string& text) {
  std::u16string wide;
  return Utf16FromWtf8(text, &wide) ? wide : std::u16string();
}

// Takes the "uniqueid" digits where there are any, and otherwise builds 12 bytes: a 4-byte disk
// number and an 8-byte offset, each low byte first. An extent of "1,1048576" gives 01 00 00 00,
// then 00 00 10 00 00 00 00 00.
std::string UniqueId(const Section& section, size_t place) {
  std::string id;
  const std::string hex = FirstValue(section, "uniqueid");
  if (!hex.empty()) {
    // Two digits make one byte, so "0a1B" gives 0A 1B. An odd last digit is left out, and a pair
    // that is not hexadecimal ends the id with the bytes gathered so far.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int high = HexDigit(hex[i]);
      const int low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0) break;
      id += static_cast<char>(high * 16 + low);
    }
    return id;
  }
  // A basic volume's id: the disk and the offset of its first extent; a volume without one
  // takes no disk (all ones) and its place in the file.
  const std::string extent = FirstValue(section, "extent");
  uint32_t disk = 0xFFFFFFFF;
  uint64_t offset = place;
  const size_t comma = extent.find(',');
  if (comma != std::string::npos) {
    (void)ParseNumber(extent.substr(0, comma), &disk);
    offset = std::strtoull(extent.c_str() + comma + 1, nullptr, 10);
  }
  for (int i = 0; i < 4; ++i) id += static_cast<char>(disk >> (8 * i));
  for (int i = 0; i < 8; ++i) id += static_cast<char>(offset >> (8 * i));
  return id;
}

// Every point of the world, volume by volume: its GUID names, then its drive letter.
std::vector<Point> Points(World& world) {
  std::vector<Point> points;
  // Looked up with find rather than the subscript, so listing a world without volumes does not add
  // an empty file to it.
  auto file = world.files.find(kVolumes);
  if (file == world.files.end()) return points;
  for (const auto& [name, device] : VolumeDevices(world)) {
    Section* section = SectionOf(file->second, name);
    if (section == nullptr) continue;
    // The index is kept rather than the name, because Drop may rename a section while later points
    // of the same volume still wait to be dropped.
    const size_t index = static_cast<size_t>(section - file->second.sections.data());
    const std::string id = UniqueId(*section, index + 1);
    // "unnamed" set to 1 marks a section whose name is only its key in the file and not a link.
    // Drop writes the mark and Create clears it.
    if (FirstValue(*section, "unnamed") != "1") {
      points.push_back({std::u16string(kGuidLink) + Wide(name), id, device, index});
    }
    for (const Entry& entry : section->entries) {
      if (entry.key == "name") {
        points.push_back({std::u16string(kGuidLink) + Wide(entry.value), id, device, index});
      }
    }
    const std::string letter = FirstValue(*section, "letter");
    if (letter.size() == 1) {
      points.push_back({std::u16string(kLetterLink) + Wide(letter) + u":", id, device, index});
    }
  }
  return points;
}

// A name of `length` bytes at `offset` of the request; false where it is not all there.
bool NameAt(const char* bytes, DWORD size, uint32_t offset, uint32_t length, std::u16string* name) {
  // The offset is tested first so that size - offset cannot wrap below zero. In a request of 100
  // bytes, offset 90 with length 12 fails because only 10 bytes remain. An odd length cannot be
  // whole UTF-16 units.
  if (length % 2 != 0 || offset > size || length > size - offset) return false;
  name->resize(length / 2);
  std::memcpy(name->data(), bytes + offset, length);
  return true;
}

bool SameFolded(std::u16string_view a, std::u16string_view b) {
  return FoldCase(a) == FoldCase(b);
}

// Keeps no state of its own: the handlers are static and work on the current world, so two open
// objects see the same volumes.
class MountManager : public ServedObject {
 public:
  DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned) override {
    switch (code) {
      case IOCTL_MOUNTMGR_QUERY_POINTS:
        return Query(static_cast<const char*>(in), inSize, out, outSize, returned);
      case IOCTL_MOUNTMGR_CREATE_POINT:
        return Create(static_cast<const char*>(in), inSize);
      case IOCTL_MOUNTMGR_DELETE_POINTS:
        return Delete(static_cast<const char*>(in), inSize, out, outSize, returned);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  // The criteria of a request's point: its link, id and device, each empty where not set.
  static bool Criteria(const char* in, DWORD inSize, Point* wanted) {
    MOUNTMGR_MOUNT_POINT point{};
    if (in == nullptr || inSize < sizeof point) return false;
    // Copied into a local structure, so the caller's bytes need no particular alignment.
    std::memcpy(&point, in, sizeof point);
    std::u16string id;
    if (!NameAt(in, inSize, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength,
                &wanted->link) ||
        !NameAt(in, inSize, point.DeviceNameOffset, point.DeviceNameLength, &wanted->device) ||
        point.UniqueIdOffset > inSize || point.UniqueIdLength > inSize - point.UniqueIdOffset) {
      return false;
    }
    // The id is raw bytes rather than text, so unlike the two names it may have an odd length.
    wanted->id.assign(in + point.UniqueIdOffset, point.UniqueIdLength);
    return true;
  }
  // The criteria that are set must all hold, and with none set every point matches. Names compare
  // without regard to case, ids byte for byte.
  static bool Matches(const Point& point, const Point& wanted) {
    return (wanted.link.empty() || SameFolded(point.link, wanted.link)) &&
           (wanted.device.empty() || SameFolded(point.device, wanted.device)) &&
           (wanted.id.empty() || point.id == wanted.id);
  }

  static DWORD Answer(const std::vector<Point>& points, bool names, void* out, DWORD outSize,
                      DWORD* returned) {
    // The answer is the total size, the count, one record for each point and then the strings,
    // with offsets counted from the start of the answer. The records' room is reserved here so
    // that the first string lands right behind them.
    std::string answer(8 + sizeof(MOUNTMGR_MOUNT_POINT) * points.size(), '\0');
    std::vector<MOUNTMGR_MOUNT_POINT> records(points.size());
    const auto place = [&answer](const void* bytes, size_t size, ULONG* offset) {
      *offset = static_cast<ULONG>(answer.size());
      answer.append(static_cast<const char*>(bytes), size);
    };
    // Without names the records stay zero and no strings follow, so Delete's answer tells how many
    // links went but not which.
    for (size_t i = 0; i < points.size() && names; ++i) {
      const Point& point = points[i];
      MOUNTMGR_MOUNT_POINT& record = records[i];
      place(point.link.data(), point.link.size() * 2, &record.SymbolicLinkNameOffset);
      record.SymbolicLinkNameLength = static_cast<uint16_t>(point.link.size() * 2);
      place(point.id.data(), point.id.size(), &record.UniqueIdOffset);
      record.UniqueIdLength = static_cast<uint16_t>(point.id.size());
      place(point.device.data(), point.device.size() * 2, &record.DeviceNameOffset);
      record.DeviceNameLength = static_cast<uint16_t>(point.device.size() * 2);
    }
    const auto size = static_cast<ULONG>(answer.size());
    const auto count = static_cast<ULONG>(points.size());
    std::memcpy(answer.data(), &size, 4);
    std::memcpy(answer.data() + 4, &count, 4);
    // The records are copied in last, since their offsets are known only once the strings have
    // been appended.
    if (!records.empty()) {
      std::memcpy(answer.data() + 8, records.data(), records.size() * sizeof records[0]);
    }
    if (out == nullptr || outSize < 8) return ERROR_INSUFFICIENT_BUFFER;
    // A buffer that holds the header but not the whole answer still gets the total size and the
    // count, so the caller can ask again with enough room.
    if (outSize < answer.size()) {
      std::memcpy(out, answer.data(), 8);
      *returned = 8;
      return ERROR_MORE_DATA;
    }
    std::memcpy(out, answer.data(), answer.size());
    *returned = size;
    return ERROR_SUCCESS;
  }

  static DWORD Query(const char* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    Point wanted;
    if (!Criteria(in, inSize, &wanted)) return ERROR_INVALID_PARAMETER;
    const std::lock_guard<std::mutex> lock(WorldLock());
    std::vector<Point> found;
    for (Point& point : Points(CurrentWorld())) {
      if (Matches(point, wanted)) found.push_back(std::move(point));
    }
    return Answer(found, true, out, outSize, returned);
  }

  static DWORD Create(const char* in, DWORD inSize) {
    MOUNTMGR_CREATE_POINT_INPUT input{};
    if (in == nullptr || inSize < sizeof input) return ERROR_INVALID_PARAMETER;
    std::memcpy(&input, in, sizeof input);
    std::u16string link;
    std::u16string device;
    if (!NameAt(in, inSize, input.SymbolicLinkNameOffset, input.SymbolicLinkNameLength, &link) ||
        !NameAt(in, inSize, input.DeviceNameOffset, input.DeviceNameLength, &device)) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    const std::vector<Point> points = Points(world);
    // The link must be new across all volumes, not just on the one named by the request.
    for (const Point& point : points) {
      if (SameFolded(point.link, link)) return ERROR_ALREADY_EXISTS;
    }
    TextFile& file = world.files[kVolumes];
    Section* volume = nullptr;
    for (const auto& [name, kernel] : VolumeDevices(world)) {
      if (SameFolded(kernel, device)) volume = SectionOf(file, name);
    }
    if (volume == nullptr) return ERROR_FILE_NOT_FOUND;
    // The min keeps substr from throwing on a link shorter than the prefix. Whether the prefix is
    // really there is tested only in the condition below.
    const std::string value = Wtf8FromUtf16(link.substr(std::min(link.size(), kGuidLink.size())));
    if (link.starts_with(kGuidLink) && value.size() > 2 && value.front() == '{' &&
        value.back() == '}') {
      // An unnamed section takes the new name as its own; a section with a name keeps it and gets
      // a further "name" entry.
      if (FirstValue(*volume, "unnamed") == "1") {
        volume->name = value;
        std::erase_if(volume->entries, [](const Entry& entry) { return entry.key == "unnamed"; });
      } else {
        volume->entries.push_back({"name", value});
      }
    } else if (link.size() == kLetterLink.size() + 2 && link.starts_with(kLetterLink) &&
               link.back() == u':' && FirstValue(*volume, "letter").empty()) {
      // The length test leaves exactly one character between prefix and colon: "\DosDevices\e:"
      // gives 'e', stored as "E". A volume that already has a letter does not get here and ends in
      // ERROR_INVALID_PARAMETER.
      const char16_t letter = link[kLetterLink.size()];
      // Setting bit 0x20 turns A to Z into a to z, so one range test covers both cases.
      if ((letter | 0x20) < u'a' || (letter | 0x20) > u'z') return ERROR_INVALID_PARAMETER;
      volume->entries.push_back({"letter", std::string(1, static_cast<char>(letter & ~0x20))});
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    return SaveWorldFile(world, kVolumes);
  }

  // Drops one link of the volume in section `index`.
  static void Drop(TextFile& file, size_t index, const std::u16string& link) {
    Section& volume = file.sections[index];
    if (link.starts_with(kLetterLink)) {
      std::erase_if(volume.entries, [](const Entry& entry) { return entry.key == "letter"; });
      return;
    }
    // A link that is not a letter link was built by Points with the GUID prefix, so this substr
    // stays in range.
    const std::string name = Wtf8FromUtf16(link.substr(kGuidLink.size()));
    const auto extra = std::find_if(
        volume.entries.begin(), volume.entries.end(),
        [&name](const Entry& entry) { return entry.key == "name" && entry.value == name; });
    if (extra != volume.entries.end()) {
      volume.entries.erase(extra);
      return;
    }
    // The section's own name goes: another name of the volume takes its place, or none.
    const auto other = std::find_if(volume.entries.begin(), volume.entries.end(),
                                    [](const Entry& entry) { return entry.key == "name"; });
    // Dropping both names of section {A} with a further name {B} goes in two steps: {A} goes and
    // the section becomes {B}, then {B} goes and the section is marked unnamed.
    if (other != volume.entries.end()) {
      volume.name = other->value;
      volume.entries.erase(other);
    } else {
      volume.entries.push_back({"unnamed", "1"});
    }
  }

  static DWORD Delete(const char* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    Point wanted;
    if (!Criteria(in, inSize, &wanted)) return ERROR_INVALID_PARAMETER;
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::vector<Point> found;
    for (Point& point : Points(world)) {
      if (Matches(point, wanted)) found.push_back(std::move(point));
    }
    if (found.empty()) return ERROR_FILE_NOT_FOUND;
    TextFile& file = world.files[kVolumes];
    // The points were collected before the first drop, so changes to the entries do not disturb
    // this loop. Drop changes entries and names but removes no section, which keeps the indexes
    // valid.
    for (const Point& point : found) Drop(file, point.section, point.link);
    // Saved before the answer is built, so an error about the output buffer comes after the links
    // are already gone.
    if (const DWORD error = SaveWorldFile(world, kVolumes)) return error;
    return Answer(found, false, out, outSize, returned);
  }
};

}  // namespace

DWORD OpenMountManager(std::shared_ptr<ServedObject>* out) {
  *out = std::make_shared<MountManager>();
  return ERROR_SUCCESS;
}

}  // namespace w32sim
