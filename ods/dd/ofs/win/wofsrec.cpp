// The Windows file-system agent's records (wofsrec.h).
#include "wofsrec.h"

#include <algorithm>
#include <cstring>

#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/status.h"

namespace wofs {

namespace {

// The bits that sit in the same place in the catalog's word and the Windows word, so they are
// copied by mask alone. The three catalog bits below lie outside this mask, so a moved bit can't
// be taken for a kept one.
constexpr uint32_t kKeptAttributes = 0x37;
constexpr uint32_t kCatalogCompressed = 0x100;
constexpr uint32_t kCatalogOffline = 0x80;
constexpr uint32_t kCatalogEncrypted = 0x40;

constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
// 1980-01-01 00:00:00, the first DOS time; the last time value a DOS time converts to and
// back, 0xFFFFFFFF itself meaning "now" to the converters.
constexpr int64_t kFirstCatalogTime = 315532800;
constexpr int64_t kLastCatalogTime = 0xFFFFFFFE;

// Object record words the agent writes beyond the named fields (otherInfo starts at 180).
constexpr size_t kVolumeMarkWord = (212 - 180) / 4;
// Each constant turns a byte offset in the record into an index of otherInfo's 4-byte words: (216
// - 180) / 4 = 9.
constexpr size_t kSizedWord = (216 - 180) / 4;
constexpr size_t kCapacityWord = (220 - 180) / 4;
constexpr size_t kFreeWord = (224 - 180) / 4;
constexpr size_t kDiskWord = (228 - 180) / 4;
// The indexes above hold only while otherInfo starts at 180; a shifted layout must fail the build
// rather than put values into the wrong words.
static_assert(offsetof(_tagDTBOBJECT, otherInfo) == 180 &&
              offsetof(_tagDTBOBJECT, nameSpace) == 276);

// Takes the whole 32-bit value: 0x1D800 cut to 16 bits would pass for the surrogate 0xD800.
bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit < 0xDC00;
}

bool IsLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit < 0xE000;
}

// Writes the shortest form of the point. A surrogate is not refused but falls into the three-byte
// branch, 0xD800 as ED A0 80, which DecodeCatalogChar reads back. 0x20AC becomes E2 82 AC.
void AppendUtf8(uint32_t point, std::string* out) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// The character at `i` of a catalog name and its length; 0 for bytes that start none. Lone
// surrogates are taken in their three-byte form.
size_t DecodeCatalogChar(std::string_view bytes, size_t i, uint32_t* point) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  size_t length = 0;
  // A zero byte is no character of a name, so WideName refuses a name that holds one.
  if (lead == 0) return 0;
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  // C0 and C1 could lead only overlong two-byte forms. Leaving them out here is why the overlong
  // test below looks at lengths 3 and 4 alone.
  if (lead >= 0xC2 && lead < 0xE0) {
    *point = lead & 0x1F;
    length = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    *point = lead & 0x0F;
    length = 3;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    *point = lead & 0x07;
    length = 4;
  } else {
    return 0;
  }
  // A character cut off by the end of the name is refused before its missing bytes would be read.
  if (bytes.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *point = (*point << 6) | (next & 0x3F);
  }
  // E0 80 80 would decode to 0 and F4 90 80 80 to 0x110000; both are refused, so each character
  // has one byte form and fits a UTF-16 pair at most.
  const bool overlong = (length == 3 && *point < 0x800) || (length == 4 && *point < 0x10000);
  if (overlong || *point > 0x10FFFF) return 0;
  return length;
}

// Puts 12 bytes in the order creation, access, write, which ReadRecorded takes from offsets 4, 8
// and 12 of the catalog tag.
void PutCatalogTimes(uint8_t* at, const EntryInfo& entry, int32_t biasMinutes) {
  bytes::PutU32(at, CatalogTime(entry.creation, biasMinutes));
  bytes::PutU32(at + 4, CatalogTime(entry.access, biasMinutes));
  bytes::PutU32(at + 8, CatalogTime(entry.write, biasMinutes));
}

// A UTF-16LE text and its terminator, of `length` bytes.
bool ReadWideText(const uint8_t* data, uint32_t length, std::u16string* text) {
  // The size tests guard the read of the last unit. Two zero bytes are the shortest good text, an
  // empty one.
  if (length < 2 || length % 2 != 0 || bytes::GetU16(data + length - 2) != 0) return false;
  std::u16string read;
  for (uint32_t at = 0; at + 2 < length; at += 2) {
    const uint16_t unit = bytes::GetU16(data + at);
    // A zero before the terminator would hide the units after it, so the text is refused. `text`
    // is set only after the whole loop and keeps its value on failure.
    if (unit == 0) return false;
    read.push_back(static_cast<char16_t>(unit));
  }
  *text = std::move(read);
  return true;
}

// A text of a byte code page: its terminator inside the tag, nothing beyond it, and at most
// `bound` bytes with it.
bool ReadText(const uint8_t* data, uint32_t length, uint32_t bound, std::string* text) {
  if (length == 0 || length > bound || data[length - 1] != 0) return false;
  const auto* begin = reinterpret_cast<const char*>(data);
  const size_t size = strnlen(begin, length);
  // The first zero must be the last byte: "ab" with its terminator has length 3 and size 2, while
  // "a" with two zeros gives size 1 and is refused.
  if (size + 1 != length) return false;
  text->assign(begin, size);
  return true;
}

// The link record: its header, then the target and its terminator, which end the tag.
bool ReadLinkRecord(const uint8_t* data, uint32_t length, Recorded* read) {
  // Equality is refused too, as even an empty target needs its terminator; past this test the
  // subtraction below can't wrap.
  if (length <= kLinkHeaderBytes) return false;
  if (!ReadText(data + kLinkHeaderBytes, length - kLinkHeaderBytes, kLinkTargetBytes,
                &read->linkTarget)) {
    return false;
  }
  read->linkFlags = bytes::GetU32(data);
  read->linkRecord = true;
  return true;
}

// ReadRecorded shifts a 64-bit one by the tag's number, and a shift by 64 or more is undefined.
static_assert(kTagLinkRecord < 64 && kTagAttributeVersion < 64, "a tag is one bit of a word");

// The first layout's word has its own mask and its own places for the three moved bits, so it must
// not go through WindowsAttributes.
constexpr uint32_t kFirstKept = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x200 | 0x400 | 0x2000;
constexpr uint32_t kFirstCompressed = 0x4000000;
constexpr uint32_t kFirstOffline = 0x400000;
constexpr uint32_t kFirstEncrypted = 0x40;

}  // namespace

// Keeps the common bits and moves three; any other bit is dropped. 0x4000021 gives 0x21 with
// kAttributeCompressed.
uint32_t FirstLayoutAttributes(uint32_t first) {
  uint32_t windows = first & kFirstKept;
  if (first & kFirstCompressed) windows |= kAttributeCompressed;
  if (first & kFirstOffline) windows |= kAttributeOffline;
  if (first & kFirstEncrypted) windows |= kAttributeEncrypted;
  return windows;
}

uint32_t RecordedAttributes(const Recorded& recorded, uint32_t format) {
  // The Windows tag wins over the catalog tag because PutTimes stores the attributes there uncut,
  // while the catalog word has lost the bits it has no place for.
  if (recorded.windows) return recorded.entry.attributes;
  if (!recorded.catalog) return kUnknownAttributes;
  // The format is asked before the version: a native Windows record's catalog word is taken as it
  // stands, whatever its version says.
  if (format == kFormatNativeWindows) return recorded.catalogAttributes;
  if (recorded.version == kFirstLayout) return FirstLayoutAttributes(recorded.catalogAttributes);
  return WindowsAttributes(recorded.catalogAttributes);
}

// Loses every bit that is neither kept nor one of the three moved, so WindowsAttributes brings
// back only those. A new bit must be added to both functions, or it is lost on the way back.
uint32_t CatalogAttributes(uint32_t windows) {
  uint32_t catalog = windows & kKeptAttributes;
  if (windows & kAttributeCompressed) catalog |= kCatalogCompressed;
  if (windows & kAttributeOffline) catalog |= kCatalogOffline;
  if (windows & kAttributeEncrypted) catalog |= kCatalogEncrypted;
  return catalog;
}

uint32_t WindowsAttributes(uint32_t catalog) {
  uint32_t windows = catalog & kKeptAttributes;
  if (catalog & kCatalogCompressed) windows |= kAttributeCompressed;
  if (catalog & kCatalogOffline) windows |= kAttributeOffline;
  if (catalog & kCatalogEncrypted) windows |= kAttributeEncrypted;
  return windows;
}

// Turns a file time into the catalog's local seconds since 1970, limited to what a DOS time can
// carry and then brought to a value that survives that conversion.
uint32_t CatalogTime(uint64_t fileTime, int32_t biasMinutes) {
  // Dividing while still unsigned brings any file time well into the signed range. A file time of
  // 0 gives -11644473600, which the clamp lifts to 1980.
  const int64_t utc =
      static_cast<int64_t>(fileTime / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
  // The bias is what local time lacks to UTC, so it is taken off: 300 minutes make the time 18000
  // seconds earlier. The clamp comes after it, since the bias itself can push a time past either
  // bound, and before the cast to 32 bits.
  const int64_t local =
      std::clamp<int64_t>(utc - int64_t{biasMinutes} * 60, kFirstCatalogTime, kLastCatalogTime);
  uint32_t dos = 0;
  uint32_t time = 0;
  // There and back through the DOS form, which counts in two-second steps, so that the stored time
  // equals one converted from a DOS time.
  SUP_IGNORE_STATUS(SvcConvertTimeToDOS(static_cast<uint32_t>(local), &dos));
  SUP_IGNORE_STATUS(SvcConvertDOSToTime(dos, &time));
  return time;
}

std::string CatalogText(const uint16_t* wide, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t point = wide[i];
    // Only a high unit followed by a low one is joined: D83D DE00 becomes 0x10000 + 0xF400 + 0x200
    // = 0x1F600. A lone half goes on by itself, so that a name that is not valid UTF-16 still
    // comes back the same from WideName.
    if (IsHighSurrogate(point) && i + 1 < units && IsLowSurrogate(wide[i + 1])) {
      point = 0x10000 + ((point - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
    }
    AppendUtf8(point, &out);
  }
  return out;
}

uint32_t CatalogName(const uint16_t* wide, size_t units, std::string* name) {
  std::string out = CatalogText(wide, units);
  // The bound counts encoded bytes, not units: 100 units of three-byte characters take 300. A name
  // too long is refused rather than cut, and `name` stays as it was.
  if (out.size() > kNameBytes) return kStatusTooLong;
  *name = std::move(out);
  return SVC_OK;
}

// The reverse of CatalogText. Any byte that starts no character fails the whole name, and `wide`
// is set only on success.
uint32_t WideName(std::string_view name, std::u16string* wide) {
  std::u16string out;
  bool afterHigh = false;
  for (size_t i = 0; i < name.size();) {
    uint32_t point = 0;
    const size_t length = DecodeCatalogChar(name, i, &point);
    if (length == 0) return kStatusBadRecord;
    // A pair's catalog form is its one four-byte character, never two three-byte surrogates.
    if (afterHigh && IsLowSurrogate(point)) return kStatusBadRecord;
    // Only the character directly before counts, so this is set anew for each one; a point from
    // 0x10000 up clears it.
    afterHigh = IsHighSurrogate(point);
    if (point >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D give D83D, its lower ten 0x200
      // give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  *wide = std::move(out);
  return SVC_OK;
}

// Chooses the class by the directory bit first, then by the reparse tag. `junction` matters only
// for a directory with the mount point tag, which junctions and mounted volumes share.
uint32_t EntryClass(const EntryInfo& entry, bool junction) {
  // The tag counts only with the reparse bit set; without it reparseTag is not looked at.
  const bool reparse = (entry.attributes & kAttributeReparse) != 0;
  const bool link = reparse && entry.reparseTag == kReparseSymbolicLink;
  if ((entry.attributes & kAttributeDirectory) == 0) return link ? kClassFileLink : kClassFile;
  if (reparse && entry.reparseTag == kReparseMountPoint) {
    return junction ? kClassJunction : kClassMountPoint;
  }
  // A directory with any other reparse tag stays a plain directory, just as a file with one stays
  // a plain file.
  return link ? kClassDirectoryLink : kClassDirectory;
}

void FillEntry(const EntryInfo& entry, uint32_t classId, std::string_view name, bool caseSensitive,
               int32_t biasMinutes, _tagDTBOBJECT* record) {
  // Clears the whole record, so fields not set below are 0 and a shorter name is followed by
  // zeros; anything the caller put in before is lost.
  std::memset(record, 0, sizeof *record);
  record->classId = classId;
  const bool container = classId != kClassFile && classId != kClassFileLink;
  record->flags = container ? uint32_t{kContainerFlags} : 0;
  record->attributes = CatalogAttributes(entry.attributes);
  record->createTime = CatalogTime(entry.creation, biasMinutes);
  record->accessTime = CatalogTime(entry.access, biasMinutes);
  record->modifyTime = CatalogTime(entry.write, biasMinutes);
  // The 64-bit size is split over two words: 5 GiB is 0x140000000, low 0x40000000 and high 1.
  record->dataSizeLow = static_cast<uint32_t>(entry.size);
  record->dataSizeHigh = static_cast<uint32_t>(entry.size >> 32);
  if (classId == kClassMountPoint) record->otherInfo[kDiskWord] = kUnknownDisk;
  record->nameSpace = caseSensitive ? kNameSpaceCaseSensitive : kNameSpaceEntry;
  // The copy is bounded whatever the caller passes. A name that came through CatalogName is within
  // the bound and is not cut.
  const size_t length = std::min<size_t>(name.size(), kNameBytes);
  std::memcpy(record->name, name.data(), length);
}

// Unlike FillEntry this does not clear the record: the fields not named here keep what the caller
// had in them, so the caller must have set or zeroed them.
void FillVolume(const VolumeInfo& volume, std::string_view name, _tagDTBOBJECT* record) {
  record->classId = kClassVolume;
  record->flags = kContainerFlags;
  record->nameSpace = kNameSpaceVolume;
  record->otherInfo[kVolumeMarkWord] = kVolumeMark;
  record->otherInfo[kSizedWord] = volume.sized ? 1 : 0;
  // Sizes are kept in KiB, rounded down: 1 GiB is stored as 1048576.
  record->otherInfo[kCapacityWord] = static_cast<uint32_t>(volume.capacityBytes >> 10);
  record->otherInfo[kFreeWord] = static_cast<uint32_t>(volume.freeBytes >> 10);
  record->otherInfo[kDiskWord] = volume.disk;
  // The name field is cleared by itself, or the tail of a longer earlier name would remain behind
  // this one.
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, name.data(), std::min<size_t>(name.size(), kNameBytes));
}

// Puts the same facts twice: the catalog tag with cut attributes and rounded local times, then the
// Windows tag with the full word and exact file times. The attributes are those passed in, not
// entry.attributes. The offsets must match those in ReadRecorded.
uint32_t PutTimes(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t attributes, const EntryInfo& entry,
                  int32_t biasMinutes) {
  uint8_t catalog[kCatalogAttributesBytes];
  bytes::PutU32(catalog, CatalogAttributes(attributes));
  PutCatalogTimes(catalog + 4, entry, biasMinutes);
  uint32_t status = SvcPutTagBytes(buffer, kTagCatalogAttributes, sizeof catalog, catalog);
  // When the second put fails the catalog tag has already been put, so the caller can't treat a
  // failed buffer as unchanged.
  if (status != SVC_OK) return status;
  uint8_t windows[kWindowsAttributesBytes];
  bytes::PutU32(windows, attributes);
  bytes::PutU64(windows + 4, entry.creation);
  bytes::PutU64(windows + 12, entry.access);
  bytes::PutU64(windows + 20, entry.write);
  return SvcPutTagBytes(buffer, kTagWindowsAttributes, sizeof windows, windows);
}

uint32_t PutReparse(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t reparseTag, uint32_t resolutionFlags) {
  uint8_t data[kReparseBytes];
  bytes::PutU32(data, reparseTag);
  bytes::PutU32(data + 4, resolutionFlags);
  return SvcPutTagBytes(buffer, kTagReparse, sizeof data, data);
}

uint32_t PutWideText(SVC_ATTRIBUTE_BUFFER** buffer, uint32_t tag, std::u16string_view text) {
  // An empty text puts no tag, and ReadRecorded then leaves the field at its default.
  if (text.empty()) return SVC_OK;
  // One unit more than the text, zero from the start, is the terminator ReadWideText demands: "AB"
  // takes 6 bytes.
  std::string data((text.size() + 1) * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes::PutU16(reinterpret_cast<uint8_t*>(data.data()) + 2 * i, text[i]);
  }
  return SvcPutTagBytes(buffer, tag, static_cast<uint32_t>(data.size()), data.data());
}

// Reads the agent's tags in any order into a local record, which replaces `recorded` only after
// the last tag proved good; on failure the caller's record is unchanged, though the buffer's
// cursor has moved.
uint32_t ReadRecorded(SVC_ATTRIBUTE_BUFFER* buffer, Recorded* recorded) {
  if (buffer == nullptr) return kStatusBadRecord;
  Recorded read;
  uint64_t seen = 0;  // the agent's tags read so far, one bit each
  if (SvcSeekToStart(buffer) != SVC_OK) return kStatusBadRecord;
  // The attributes follow each other to the used length exactly; bytes short of a header there
  // are a torn record, not its end.
  while (buffer->cursor != buffer->usedLength) {
    uint32_t tag = 0;
    uint32_t length = 0;
    if (SvcPeekAtNextTag(buffer, &tag, &length) != SVC_OK) return kStatusBadRecord;
    void* pointer = nullptr;
    if (SvcGetTagPtr(buffer, &pointer) != SVC_OK) return kStatusBadRecord;
    const auto* data = static_cast<const uint8_t*>(pointer);
    // Tags of other numbers are passed over, whatever their length and however often they come. A
    // tag known here must have its right form and come once, or the whole record is refused.
    bool ours = true;
    bool good = true;
    switch (tag) {
      case kTagCatalogAttributes:
        // The length must match exactly before the fixed offsets are read; the break carries
        // `good` as false to the test after the switch.
        good = length == kCatalogAttributesBytes;
        if (!good) break;
        read.catalog = true;
        read.catalogAttributes = bytes::GetU32(data);
        read.catalogCreation = bytes::GetU32(data + 4);
        read.catalogAccess = bytes::GetU32(data + 8);
        read.catalogWrite = bytes::GetU32(data + 12);
        break;
      case kTagWindowsAttributes:
        good = length == kWindowsAttributesBytes;
        if (!good) break;
        read.windows = true;
        read.entry.attributes = bytes::GetU32(data);
        read.entry.creation = bytes::GetU64(data + 4);
        read.entry.access = bytes::GetU64(data + 12);
        read.entry.write = bytes::GetU64(data + 20);
        break;
      case kTagReparse:
        good = length == kReparseBytes;
        if (!good) break;
        read.reparse = true;
        read.entry.reparseTag = bytes::GetU32(data);
        read.resolutionFlags = bytes::GetU32(data + 4);
        break;
      case kTagFileTimes:
        good = length == kFileTimesBytes;
        if (!good) break;
        read.times = true;
        // These times have fields of their own, apart from those in `entry`, so this tag and the
        // Windows tag can stand in one record in either order.
        read.creation = bytes::GetU64(data);
        read.access = bytes::GetU64(data + 8);
        read.write = bytes::GetU64(data + 16);
        break;
      case kTagAttributeVersion:
        good = length == kAttributeVersionBytes;
        // No flag tells that this tag was there; without it the version keeps its default, which
        // RecordedAttributes compares with kFirstLayout.
        if (good) read.version = bytes::GetU32(data);
        break;
      case kTagCompression:
        good = length == kCompressionBytes;
        if (!good) break;
        read.compression = true;
        read.compressionFormat = bytes::GetU16(data);
        break;
      case kTagShortName:
        good = ReadWideText(data, length, &read.shortName);
        break;
      case kTagVolumeLabel:
        good = ReadWideText(data, length, &read.label);
        break;
      case kTagShortNameText:
        good = ReadText(data, length, kShortNameTextBytes, &read.shortNameText);
        break;
      case kTagLabelText:
        good = ReadText(data, length, kLabelTextBytes, &read.labelText);
        break;
      case kTagLinkRecord:
        good = ReadLinkRecord(data, length, &read);
        break;
      case kTagLinkText:
        good = ReadText(data, length, kLinkTargetBytes, &read.linkTextTarget);
        read.linkText = good;
        break;
      default:
        ours = false;
        break;
    }
    if (ours) {
      // The shift is made only for tags with a case above; an unknown number could be 64 or more.
      const uint64_t bit = uint64_t{1} << tag;
      if (!good || (seen & bit) != 0) return kStatusBadRecord;
      seen |= bit;
    }
    // Runs for unknown tags as well, since the loop ends only when the cursor reaches the used
    // length.
    if (SvcSkipTag(buffer) != SVC_OK) return kStatusBadRecord;
  }
  *recorded = std::move(read);
  return SVC_OK;
}

uint32_t JoinNative(std::string* path, std::string_view name) {
  const bool separator = !path->empty() && path->back() != '\\';
  // The separator counts toward the bound, and the test precedes any change, so a path too long is
  // left as it was. "C:\" and "a" give "C:\a" without a second backslash; an empty path takes the
  // name alone.
  if (path->size() + (separator ? 1 : 0) + name.size() > kNativePathBytes) return kStatusTooLong;
  if (separator) path->push_back('\\');
  path->append(name);
  return SVC_OK;
}

bool FitsCatalogPath(uint32_t pathLength, size_t nameBytes) {
  // A path component takes its header, the name and a terminator, rounded up to 4: a sum of 13
  // counts as 16. The name's own bound is tested before this value is used, so an oversized name
  // is refused whatever the sum came to.
  const size_t component = (DTB_COMPONENT_HEADER_BYTES + nameBytes + 1 + 3) & ~size_t{3};
  return nameBytes <= kNameBytes && pathLength + component <= kCatalogPathBytes;
}

}  // namespace wofs
