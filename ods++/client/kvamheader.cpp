// Readers, converters, renames and dumps of the shadow-copy bundle stream's records. Every
// offset is checked against the bytes given and the record's size field before it is read.
#include "ods++/kvamheader.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

#include "kvam_int.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace ODS {

using namespace VamFormat;

namespace {

// Folds A to Z only, by plain arithmetic: 'C' is 0x43, less 0x41 plus 0x61 gives 0x63, 'c'. Other
// units, accented letters among them, come back unchanged, so the comparison in StartsWithFolded
// doesn't depend on a locale.
char16_t FoldCase(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool IsSeparator(char16_t unit) {
  return unit == u'\\' || unit == u'/';
}

// Removes the whole run of separators at the end, so "C:\" becomes "C:" and a text of separators
// alone becomes empty. ApplyVamRename has to test for that empty result.
std::u16string WithoutTrailingSeparator(std::u16string text) {
  while (!text.empty() && IsSeparator(text.back())) text.pop_back();
  return text;
}

// The length test comes first because the loop indexes `text` by the positions of `lead`. An empty
// `lead` matches every text, so the caller must rule it out.
bool StartsWithFolded(std::u16string const& text, std::u16string const& lead) {
  if (lead.size() > text.size()) return false;
  for (size_t i = 0; i < lead.size(); ++i) {
    if (FoldCase(text[i]) != FoldCase(lead[i])) return false;
  }
  return true;
}

// The record limited to its size field, which may only shorten it.
std::span<uint8_t const> WithinSizeField(std::span<uint8_t const> record) {
  // The caller must already know that the record reaches past its size field. For 200 bytes given,
  // a field of 150 yields the first 150, while a field of 500 yields all 200, so a claimed size
  // can't widen the view.
  uint32_t size = bytes::GetU32(record.data() + OFF_RECORD_SIZE);
  return size < record.size() ? record.first(size) : record;
}

}  // namespace

// The checks in both files end here. Callers go on to read or write straight after the failed
// test, with no return of their own, so this must leave by exception.
void RaiseMalformed(char const* function) {
  KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, function);
}

KVamHeader::KVamHeader() : m_buffer("KVamHeader") {}

// A view into m_buffer, not a copy: it's valid only while the buffer keeps its memory and size.
std::span<uint8_t const> KVamHeader::Bytes() const {
  return {static_cast<uint8_t const*>(m_buffer.GetVoidPtr()), m_buffer.Size()};
}

// A buffer of fewer than 4 bytes gives 0 instead of raising, so a caller can't tell it from a
// stored type of 0.
uint32_t KVamHeader::GetType() const {
  std::span<uint8_t const> bytes = Bytes();
  return bytes.size() < 4 ? 0 : bytes::GetU32(bytes.data());
}

// Reads one entry at `offset`: its units up to the terminator, then the spare unit. Returns the
// offset after the entry, 0 when the entry does not fit.
static size_t ReadEntry(std::span<uint8_t const> record, size_t offset, std::u16string& text) {
  // For "ab" at offset 100, the units at 100 and 102 are text, 104 is the terminator and 106 the
  // spare unit, so the result is 108. A successful result is at least `offset` + 4, which keeps 0
  // free to mean failure. The spare unit is skipped without looking at its value.
  text.clear();
  size_t at = offset;
  while (true) {
    if (at + 2 > record.size()) return 0;
    uint16_t unit = bytes::GetU16(record.data() + at);
    at += 2;
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  if (at + 2 > record.size()) return 0;  // the spare unit
  return at + 2;
}

// Here 0 means that the end mark follows, whereas an entry that doesn't fit raises. The mark is
// looked for only where the next entry would start, so the same unit inside a path doesn't end the
// list. Two bytes must follow each entry, even the last one.
size_t KVamHeader::GetNextString(std::span<uint8_t const> record, size_t offset) {
  std::u16string text;
  size_t next = ReadEntry(record, offset, text);
  if (next == 0 || next + 2 > record.size()) RaiseMalformed("GetNextString");
  if (bytes::GetU16(record.data() + next) == PATH_LIST_END) return 0;
  return next;
}

// Gives at most `count` entries, and fewer when the end mark comes first, so a caller that needs
// an exact number must check the size of the result or run CheckPathList before. A `count` of 0
// reads nothing.
std::vector<VamPathEntry> KVamHeader::ReadPathList(std::span<uint8_t const> record, size_t offset,
                                                   uint32_t count) {
  std::vector<VamPathEntry> entries;
  size_t at = offset;
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string text;
    if (at > record.size() || ReadEntry(record, at, text) == 0) RaiseMalformed("ReadPathList");
    size_t star = text.find(SHORT_PATH_MARK);
    VamPathEntry entry;
    // Splits at the first mark: "C:\data*DATA~1" gives the long path "C:\data" and the short path
    // "DATA~1". Without a mark, `star` is npos, substr takes the whole text and the short path
    // stays empty.
    entry.longPath = text.substr(0, star);
    if (star != std::u16string::npos) entry.shortPath = text.substr(star + 1);
    entries.push_back(std::move(entry));
    // The end mark ends the list; the offset itself may be 0, so it is no end sentinel.
    size_t next = GetNextString(record, at);
    if (next == 0) break;
    at = next;
  }
  return entries;
}

// Returns the view cut to the size field, and readers should use that view, not the record they
// passed in. The minimum is tested twice: on the bytes given, so that type and size can be read at
// all, and after the cut, because a small size field could leave the fixed fields outside the
// view.
std::span<uint8_t const> KVamHeader::CheckFileHeaderV2(std::span<uint8_t const> record) {
  if (record.size() < V2_MIN_SIZE) RaiseMalformed("CheckFileHeaderV2");
  if (bytes::GetU32(record.data()) != FILE_HEADER_V2) RaiseMalformed("CheckFileHeaderV2");
  std::span<uint8_t const> limited = WithinSizeField(record);
  if (limited.size() < V2_MIN_SIZE) RaiseMalformed("CheckFileHeaderV2");
  return limited;
}

// Works as CheckFileHeaderV2 does, for the version-1 type and minimum. It doesn't look at the path
// list, and it accepts a size field larger than the bytes given; CheckWholeFileHeaderV1 adds both
// tests.
std::span<uint8_t const> KVamHeader::CheckFileHeaderV1(std::span<uint8_t const> record) {
  if (record.size() < V1_MIN_SIZE) RaiseMalformed("CheckFileHeaderV1");
  if (bytes::GetU32(record.data()) != FILE_DESCRIPTOR) RaiseMalformed("CheckFileHeaderV1");
  std::span<uint8_t const> limited = WithinSizeField(record);
  if (limited.size() < V1_MIN_SIZE) RaiseMalformed("CheckFileHeaderV1");
  return limited;
}

// The two versions differ by one block of V2_TO_V1_REMOVED bytes that starts at the inode. Cutting
// it out moves the path count and list down to their version-1 offsets, while the fields before it
// stay put. Type and size field must change together with the cut, or the readers would apply the
// wrong offsets. The inode is lost.
void KVamHeader::ConvertToV1FileHeder(std::vector<uint8_t>& record) {
  CheckFileHeaderV2(record);
  uint32_t size = bytes::GetU32(record.data() + OFF_RECORD_SIZE);
  record.erase(record.begin() + OFF_V2_INODE,
               record.begin() + OFF_V2_INODE + static_cast<std::ptrdiff_t>(V2_TO_V1_REMOVED));
  bytes::PutU32(record.data() + OFF_TYPE, FILE_DESCRIPTOR);
  // After the check the size field is at least V2_MIN_SIZE, also when it exceeds the bytes given.
  // It is lowered by the bytes removed, not set from the vector's length, so any difference
  // between the two stays as it was.
  bytes::PutU32(record.data() + OFF_RECORD_SIZE, size - static_cast<uint32_t>(V2_TO_V1_REMOVED));
}

// For "C:\a", 4 units, this is OFF_V1_PATH_LIST + 8 + 2 + 4 + 4. The sum must agree with what
// RebuildFileHeaderV1 appends: one entry with an empty short path, then the end mark.
uint32_t KVamHeader::CalculateFileHdrSize(std::u16string const& path) {
  // The fixed part, the path, "*", its two zero units and the two line-feed units.
  return static_cast<uint32_t>(OFF_V1_PATH_LIST + 2 * path.size() + 2 + 4 + 4);
}

// Grows the record by exactly one entry, then lets the span overload write it. It passes `last` as
// false, so the list stays open until FinalizeAppend is called.
void KVamHeader::AppendString(std::vector<uint8_t>& record, std::u16string const& text) {
  size_t offset = record.size();
  record.resize(offset + 2 * text.size() + PATH_ENTRY_TAIL);
  AppendString(record, offset, false, text);
}

// Call this once, after the last AppendString; an entry appended later would lie behind the end
// mark, where the readers don't look.
void KVamHeader::FinalizeAppend(std::vector<uint8_t>& record) {
  size_t offset = record.size();
  record.resize(offset + PATH_LIST_END_SIZE);
  FinalizeAppend(record, offset);
}

// Writes the text, its terminator and the spare unit, and returns the offset behind them. That
// offset doesn't include the end mark, even when `last` has it written. PATH_ENTRY_TAIL has to
// match the two zero units put here, as FileHeaderV1Size counts on it too.
size_t KVamHeader::AppendString(std::span<uint8_t> record, size_t offset, bool last,
                                std::u16string const& text) {
  size_t end = offset + 2 * text.size() + PATH_ENTRY_TAIL;
  // Both offsets are tested before the first unit is written, so an entry that doesn't fit leaves
  // the record untouched.
  if (offset > record.size() || end > record.size()) RaiseMalformed("AppendString");
  uint8_t* at = record.data() + offset;
  for (char16_t unit : text) {
    bytes::PutU16(at, unit);
    at += 2;
  }
  bytes::PutU16(at, 0);
  bytes::PutU16(at + 2, 0);
  if (last) FinalizeAppend(record, end);
  return end;
}

void KVamHeader::FinalizeAppend(std::span<uint8_t> record, size_t offset) {
  // Subtracting from the size, once `offset` is known not to exceed it, avoids a sum that could
  // wrap for a huge offset.
  if (offset > record.size() || record.size() - offset < PATH_LIST_END_SIZE) {
    RaiseMalformed("FinalizeAppend");
  }
  // The mark is two units long. GetNextString tests the first one and CheckPathList also the
  // second, so a list with one alone is readable by ReadPathList but fails the full check.
  bytes::PutU16(record.data() + offset, PATH_LIST_END);
  bytes::PutU16(record.data() + offset + 2, PATH_LIST_END);
}

// Stricter than ReadPathList: the list must hold exactly `count` entries, at least one, and the
// whole end mark. The result is the offset behind the mark, and bytes after it are left for the
// caller to judge.
size_t KVamHeader::CheckPathList(std::span<uint8_t const> record, size_t offset, uint32_t count) {
  if (count == 0 || offset > record.size()) RaiseMalformed("CheckPathList");
  size_t at = offset;
  for (uint32_t i = 0; i < count; ++i) {
    // With a count of 2, the first entry must give a next offset and the second must give 0. A 0
    // at the first entry means one entry is missing; an offset at the second means there are more
    // than the count says.
    size_t next = GetNextString(record, at);
    bool lastEntry = i + 1 == count;
    // A list that ends early has too few entries; one that goes on has no end mark.
    if ((next == 0) != lastEntry) RaiseMalformed("CheckPathList");
    if (next == 0) {
      std::u16string text;
      // GetNextString's 0 doesn't tell where the last entry ends, so that entry is read once more
      // for its end offset. It can't fail here, since the same entry has just been read.
      at = ReadEntry(record, at, text);
    } else {
      at = next;
    }
  }
  // `at` is now the end of an entry that fitted, so the subtraction can't wrap. GetNextString has
  // already matched the first unit of the mark, which leaves the second to be tested here.
  if (record.size() - at < PATH_LIST_END_SIZE ||
      bytes::GetU16(record.data() + at + 2) != PATH_LIST_END) {
    RaiseMalformed("CheckPathList");
  }
  return at + PATH_LIST_END_SIZE;
}

// The reverse of ConvertToV1FileHeder, but the block comes back as zeros: a header taken to
// version 1 and back has an inode of 0. The raise on a size that would wrap comes before the
// insert, so a refused record is unchanged.
void KVamHeader::ConvertToV2FileHeder(std::vector<uint8_t>& record) {
  CheckFileHeaderV1(record);
  uint32_t size = bytes::GetU32(record.data() + OFF_RECORD_SIZE);
  if (size > UINT32_MAX - V2_TO_V1_REMOVED) RaiseMalformed("ConvertToV2FileHeder");
  record.insert(record.begin() + OFF_V2_INODE, V2_TO_V1_REMOVED, 0);
  bytes::PutU32(record.data() + OFF_TYPE, FILE_HEADER_V2);
  bytes::PutU32(record.data() + OFF_RECORD_SIZE, size + static_cast<uint32_t>(V2_TO_V1_REMOVED));
}

// The result always has one path with an empty short path, however many the source had. It is a
// separate vector, so the source record isn't touched and the caller may assign the result over
// it.
std::vector<uint8_t> KVamHeader::RebuildFileHeaderV1(std::span<uint8_t const> record,
                                                     std::u16string const& path) {
  CheckFileHeaderV1(record);
  static_assert(OFF_V1_PATH_COUNT <= OFF_V1_PATH_LIST);
  // Starting from zeros defines whatever bytes lie between the path count and the list, as the
  // copy stops short of the count.
  std::vector<uint8_t> rebuilt(OFF_V1_PATH_LIST, 0);
  std::memcpy(rebuilt.data(), record.data(), OFF_V1_PATH_COUNT);
  bytes::PutU32(rebuilt.data() + OFF_V1_PATH_COUNT, 1);
  AppendString(rebuilt, path + SHORT_PATH_MARK);
  FinalizeAppend(rebuilt);
  // The size goes in last because the two appends have grown the vector; the value copied from the
  // old header belongs to the old path list.
  bytes::PutU32(rebuilt.data() + OFF_RECORD_SIZE, static_cast<uint32_t>(rebuilt.size()));
  return rebuilt;
}

// ---- whole records ----

namespace VamRecord {

// Only makes sure that the five common fields can be read. Type, marker and size are returned as
// stored, and callers such as GetFileData compare them.
VamBundleFields GetBundleHeader(std::span<uint8_t const> record) {
  if (record.size() < BUNDLE_HDR_SIZE) RaiseMalformed("GetBundleHeader");
  VamBundleFields fields;
  fields.type = bytes::GetU32(record.data() + OFF_TYPE);
  fields.marker = bytes::GetU32(record.data() + OFF_MARKER);
  fields.streamId = bytes::GetU32(record.data() + OFF_STREAM_ID);
  fields.sequenceId = bytes::GetU32(record.data() + OFF_SEQUENCE_ID);
  fields.size = bytes::GetU32(record.data() + OFF_RECORD_SIZE);
  return fields;
}

// Writes the five common fields and leaves the other bytes as they are, so a caller that needs a
// zeroed record has to clear it first, as PutFileHeaderV1 does.
void PutBundleHeader(std::span<uint8_t> record, VamBundleFields const& fields) {
  if (record.size() < BUNDLE_HDR_SIZE) RaiseMalformed("PutBundleHeader");
  bytes::PutU32(record.data() + OFF_TYPE, fields.type);
  bytes::PutU32(record.data() + OFF_MARKER, fields.marker);
  bytes::PutU32(record.data() + OFF_STREAM_ID, fields.streamId);
  bytes::PutU32(record.data() + OFF_SEQUENCE_ID, fields.sequenceId);
  bytes::PutU32(record.data() + OFF_RECORD_SIZE, fields.size);
}

// `record` needs room for the header only, and the data isn't copied or compared with it. For 1000
// data bytes the size field becomes FILE_DATA_HDR_SIZE + 1000; a length for which that sum would
// wrap 32 bits raises.
void PutFileDataHeader(std::span<uint8_t> record, uint32_t streamId, uint32_t sequenceId,
                       uint32_t dataLength) {
  if (record.size() < FILE_DATA_HDR_SIZE || dataLength > UINT32_MAX - FILE_DATA_HDR_SIZE) {
    RaiseMalformed("PutFileDataHeader");
  }
  PutBundleHeader(record, {FILE_DATA, BUNDLE_MARKER, streamId, sequenceId,
                           static_cast<uint32_t>(FILE_DATA_HDR_SIZE + dataLength)});
  bytes::PutU32(record.data() + OFF_DATA_LENGTH, dataLength);
}

// Three lengths must agree: the bytes given, the size field and the data length. A record with
// trailing bytes is therefore refused, and so is a header without its data. The result is a view
// into the record, empty when the length is 0.
std::span<uint8_t const> GetFileData(std::span<uint8_t const> record) {
  VamBundleFields fields = GetBundleHeader(record);
  if (fields.type != FILE_DATA || record.size() < FILE_DATA_HDR_SIZE) RaiseMalformed("GetFileData");
  uint32_t length = bytes::GetU32(record.data() + OFF_DATA_LENGTH);
  // The size field is compared with the header size before the subtraction, since a smaller one
  // would wrap to a huge number.
  if (fields.size < FILE_DATA_HDR_SIZE || fields.size - FILE_DATA_HDR_SIZE != length ||
      record.size() != fields.size) {
    RaiseMalformed("GetFileData");
  }
  return record.subspan(FILE_DATA_HDR_SIZE);
}

// The entry's text as it goes into the list: the long path, "*", the short path.
static std::u16string EntryText(VamPathEntry const& entry) {
  return entry.longPath + SHORT_PATH_MARK + entry.shortPath;
}

// Counts what PutFileHeaderV1 writes: for "C:\a" without a short path, 2 * (4 + 1 + 0) = 10 bytes
// plus PATH_ENTRY_TAIL. Change it together with EntryText and AppendString. An empty list raises,
// because CheckPathList refuses a count of 0.
uint32_t FileHeaderV1Size(std::vector<VamPathEntry> const& entries) {
  if (entries.empty()) RaiseMalformed("FileHeaderV1Size");
  // The sum runs in 64 bits and is tested after each entry, so it is refused before the cast to 32
  // bits could cut it.
  uint64_t size = OFF_V1_PATH_LIST + PATH_LIST_END_SIZE;
  for (VamPathEntry const& entry : entries) {
    size += 2 * (entry.longPath.size() + 1 + entry.shortPath.size()) + PATH_ENTRY_TAIL;
    if (size > UINT32_MAX) RaiseMalformed("FileHeaderV1Size");
  }
  return static_cast<uint32_t>(size);
}

void PutFileHeaderV1(std::span<uint8_t> record, uint32_t streamId, uint32_t sequenceId,
                     VamFileFields const& fields, std::vector<VamPathEntry> const& entries) {
  uint32_t size = FileHeaderV1Size(entries);
  // The span must have exactly the computed size, since that number becomes the size field and the
  // readers below demand that it equal the bytes given.
  if (record.size() != size) RaiseMalformed("PutFileHeaderV1");
  // Clears first, so that bytes no Put call below covers are zero and not left over from the
  // buffer.
  std::fill(record.begin(), record.end(), 0);
  PutBundleHeader(record, {FILE_DESCRIPTOR, BUNDLE_MARKER, streamId, sequenceId, size});
  bytes::PutU64(record.data() + OFF_FILE_SIZE, fields.fileSize);
  bytes::PutU32(record.data() + OFF_ATTRIBUTES, fields.attributes);
  bytes::PutU64(record.data() + OFF_CREATION_TIME, fields.creationTime);
  bytes::PutU64(record.data() + OFF_ACCESS_TIME, fields.lastAccessTime);
  bytes::PutU64(record.data() + OFF_WRITE_TIME, fields.lastWriteTime);
  bytes::PutU32(record.data() + OFF_REPARSE_TYPE, fields.reparseType);
  bytes::PutU32(record.data() + OFF_V1_PATH_COUNT, static_cast<uint32_t>(entries.size()));
  size_t at = OFF_V1_PATH_LIST;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The returned offset carries each entry to the next, and the last one also gets the end mark.
    // With three entries, `last` is true at index 2 alone.
    at = KVamHeader::AppendString(record, at, i + 1 == entries.size(), EntryText(entries[i]));
  }
}

// A version-1 header whose size field is the bytes given and whose list lies whole inside it.
static std::span<uint8_t const> CheckWholeFileHeaderV1(std::span<uint8_t const> record) {
  std::span<uint8_t const> header = KVamHeader::CheckFileHeaderV1(record);
  // CheckFileHeaderV1 lets the size field differ from the bytes given, but here the two must be
  // equal, so `header` covers the whole record. CheckPathList's result isn't used: bytes between
  // the end mark and the end of the record don't raise.
  if (bytes::GetU32(record.data() + OFF_RECORD_SIZE) != record.size()) {
    RaiseMalformed("CheckFileHeaderV1");
  }
  uint32_t count = bytes::GetU32(header.data() + OFF_V1_PATH_COUNT);
  KVamHeader::CheckPathList(header, OFF_V1_PATH_LIST, count);
  return header;
}

// The path list is checked too, though no path is returned, so a record with a broken list yields
// no fields at all.
VamFileFields GetFileFieldsV1(std::span<uint8_t const> record) {
  std::span<uint8_t const> header = CheckWholeFileHeaderV1(record);
  VamFileFields fields;
  fields.fileSize = bytes::GetU64(header.data() + OFF_FILE_SIZE);
  fields.attributes = bytes::GetU32(header.data() + OFF_ATTRIBUTES);
  fields.creationTime = bytes::GetU64(header.data() + OFF_CREATION_TIME);
  fields.lastAccessTime = bytes::GetU64(header.data() + OFF_ACCESS_TIME);
  fields.lastWriteTime = bytes::GetU64(header.data() + OFF_WRITE_TIME);
  fields.reparseType = bytes::GetU32(header.data() + OFF_REPARSE_TYPE);
  return fields;
}

// The check has already proved that exactly `count` entries are present, so ReadPathList can't
// return fewer here.
std::vector<VamPathEntry> GetFilePathsV1(std::span<uint8_t const> record) {
  std::span<uint8_t const> header = CheckWholeFileHeaderV1(record);
  uint32_t count = bytes::GetU32(header.data() + OFF_V1_PATH_COUNT);
  return KVamHeader::ReadPathList(header, OFF_V1_PATH_LIST, count);
}

// Works in place. It sets stream id, sequence id and the inode block to zero, turns the archive
// bit on and copies the write time over the access time. Headers that differ only in these fields
// come out with the same bytes. Size, creation time, write time and paths stay, but
// UniqueFileString gives another result afterwards.
void SetMetadataFieldsV2(std::span<uint8_t> record) {
  KVamHeader::CheckFileHeaderV2(record);
  uint8_t* at = record.data();
  bytes::PutU32(at + OFF_STREAM_ID, 0);
  bytes::PutU32(at + OFF_SEQUENCE_ID, 0);
  bytes::PutU32(at + OFF_ATTRIBUTES, bytes::GetU32(at + OFF_ATTRIBUTES) | ATTR_ARCHIVE);
  bytes::PutU64(at + OFF_ACCESS_TIME, bytes::GetU64(at + OFF_WRITE_TIME));
  std::fill_n(at + OFF_V2_INODE, V2_TO_V1_REMOVED, 0);
}

// The extra byte is the terminator. The test leaves room for it and the header, so the sum fits in
// 32 bits.
uint32_t XmlDocumentSize(std::string_view document) {
  if (document.size() > UINT32_MAX - XML_HDR_SIZE - 1) RaiseMalformed("XmlDocumentSize");
  return static_cast<uint32_t>(XML_HDR_SIZE + document.size() + 1);
}

// The stored count includes the terminator: "<a/>" is stored with a count of 5, in a record of
// XML_HDR_SIZE + 5 bytes. GetXmlDocument relies on that when it takes 1 off.
void PutXmlDocument(std::span<uint8_t> record, std::string_view document) {
  uint32_t size = XmlDocumentSize(document);
  if (record.size() != size) RaiseMalformed("PutXmlDocument");
  bytes::PutU32(record.data(), XML_SIGNATURE);
  bytes::PutU32(record.data() + 4, static_cast<uint32_t>(document.size() + 1));
  std::copy(document.begin(), document.end(), record.begin() + XML_HDR_SIZE);
  record[size - 1] = 0;
}

// Returns a view into the record without the terminator, so the record must outlive it. The length
// comes from the count, not from a search for a zero byte.
std::string_view GetXmlDocument(std::span<uint8_t const> record) {
  if (record.size() < XML_HDR_SIZE + 1 || bytes::GetU32(record.data()) != XML_SIGNATURE) {
    RaiseMalformed("GetXmlDocument");
  }
  // The minimum size above leaves at least one byte behind the header, so a count that passes this
  // test is at least 1 and `count - 1` can't wrap.
  uint32_t count = bytes::GetU32(record.data() + 4);
  if (count != record.size() - XML_HDR_SIZE || record.back() != 0) RaiseMalformed("GetXmlDocument");
  return {reinterpret_cast<char const*>(record.data() + XML_HDR_SIZE), count - 1};
}

}  // namespace VamRecord

// ---- version-2 readers ----

namespace VamFileHeader {

// Like the readers below, it runs the whole header check on each call, so each can be called alone
// and raises on a record of another type or one too short.
uint32_t FileAttributes(std::span<uint8_t const> record) {
  return bytes::GetU32(KVamHeader::CheckFileHeaderV2(record).data() + OFF_ATTRIBUTES);
}
uint64_t FileSize(std::span<uint8_t const> record) {
  return bytes::GetU64(KVamHeader::CheckFileHeaderV2(record).data() + OFF_FILE_SIZE);
}
uint64_t CreationTime(std::span<uint8_t const> record) {
  return bytes::GetU64(KVamHeader::CheckFileHeaderV2(record).data() + OFF_CREATION_TIME);
}
uint64_t LastAccessTime(std::span<uint8_t const> record) {
  return bytes::GetU64(KVamHeader::CheckFileHeaderV2(record).data() + OFF_ACCESS_TIME);
}
uint64_t LastWriteTime(std::span<uint8_t const> record) {
  return bytes::GetU64(KVamHeader::CheckFileHeaderV2(record).data() + OFF_WRITE_TIME);
}
// Gives 0 for a header that went through ConvertToV2FileHeder or SetMetadataFieldsV2, as both
// write zeros there.
uint64_t FileInode(std::span<uint8_t const> record) {
  return bytes::GetU64(KVamHeader::CheckFileHeaderV2(record).data() + OFF_V2_INODE);
}
uint32_t ReparseType(std::span<uint8_t const> record) {
  return bytes::GetU32(KVamHeader::CheckFileHeaderV2(record).data() + OFF_REPARSE_TYPE);
}
// The count as stored, not compared with the entries present; FilePath deals with a list that ends
// earlier.
uint32_t PathCount(std::span<uint8_t const> record) {
  return bytes::GetU32(KVamHeader::CheckFileHeaderV2(record).data() + OFF_V2_PATH_COUNT);
}

// The field has a fixed width and must hold its own terminator. The search stops at that width,
// and a field without a zero byte raises instead of running on into the bytes that follow.
std::string VolumePath(std::span<uint8_t const> record) {
  std::span<uint8_t const> header = KVamHeader::CheckFileHeaderV2(record);
  char const* field = reinterpret_cast<char const*>(header.data() + OFF_V2_VOLUME_PATH);
  size_t length = strnlen(field, V2_VOLUME_PATH_SIZE);
  if (length == V2_VOLUME_PATH_SIZE) RaiseMalformed("ParseFileMetaData_FileVolumePath");
  return std::string(field, length);
}

// Inode 31 on volume "/vol" gives "0x1f-/vol". The buffer is large enough: "0x", at most 16 digits
// and the terminator take 19 of its 24 bytes.
std::string UniqueFileString(std::span<uint8_t const> record) {
  char inode[24];
  snprintf(inode, sizeof inode, "0x%llx", static_cast<unsigned long long>(FileInode(record)));
  return std::string(inode) + "-" + VolumePath(record);
}

// Reads only as far as the entry asked for; `index + 1` can't wrap because `index` is below
// `count`.
std::u16string FilePath(std::span<uint8_t const> record, uint32_t index) {
  std::span<uint8_t const> header = KVamHeader::CheckFileHeaderV2(record);
  uint32_t count = bytes::GetU32(header.data() + OFF_V2_PATH_COUNT);
  if (index >= count) RaiseMalformed("ParseFileMetaData_GetFilePath");
  std::vector<VamPathEntry> entries = KVamHeader::ReadPathList(header, OFF_V2_PATH_LIST, index + 1);
  // The stored count may promise more entries than the list has before its end mark, so the number
  // actually read is tested before indexing.
  if (entries.size() <= index) RaiseMalformed("ParseFileMetaData_GetFilePath");
  return entries[index].longPath;
}

// Compares the compressed and encrypted attributes, the write time, the path count and the first
// long path. A difference in file size, creation time, inode or later paths alone doesn't count as
// a change. Records too short for the common header raise; whatever else can't be compared counts
// as changed.
bool HasFileChanged(std::span<uint8_t const> oldRecord, std::span<uint8_t const> newRecord) {
  if (oldRecord.size() < BUNDLE_HDR_SIZE || newRecord.size() < BUNDLE_HDR_SIZE) {
    RaiseMalformed("ParseFileMetaData_HasFileChanged");
  }
  // Makes the same tests as CheckFileHeaderV2 but answers false instead of raising, so the readers
  // called further down won't raise over the header itself.
  auto isV2 = [](std::span<uint8_t const> record) {
    if (record.size() < V2_MIN_SIZE || bytes::GetU32(record.data()) != FILE_HEADER_V2) return false;
    return WithinSizeField(record).size() >= V2_MIN_SIZE;
  };
  // A record too short to compare counts as changed, as one of another kind does.
  if (!isV2(oldRecord) || !isV2(newRecord)) return true;
  constexpr uint32_t kMasked = ATTR_COMPRESSED | ATTR_ENCRYPTED;
  if ((FileAttributes(oldRecord) & kMasked) != (FileAttributes(newRecord) & kMasked)) return true;
  if (LastWriteTime(oldRecord) != LastWriteTime(newRecord)) return true;
  if (PathCount(oldRecord) != PathCount(newRecord)) return true;
  // Equal counts of 0 leave no path to compare, and asking FilePath for index 0 would raise.
  if (PathCount(oldRecord) == 0) return false;
  // The header tests don't cover the path list, so FilePath can still raise for either record; an
  // unreadable list then means changed.
  try {
    return FilePath(oldRecord, 0) != FilePath(newRecord, 0);
  } catch (KB::KError const&) {
    return true;
  }
}

}  // namespace VamFileHeader

// ---- renames ----

bool ApplyVamRename(std::vector<VamRename> const& renames, std::u16string const& path,
                    std::u16string& renamed) {
  // Rules are tried in order and the first match wins, so a narrower folder has to stand before
  // one that contains it. `renamed` is written only when the result is true.
  std::u16string trimmed = WithoutTrailingSeparator(path);
  for (VamRename const& rename : renames) {
    if (rename.withinPath) {
      std::u16string from = WithoutTrailingSeparator(rename.from);
      // A `from` of separators alone is empty once trimmed and would match every path, so the rule
      // is skipped.
      if (from.empty() || !StartsWithFolded(trimmed, from)) continue;
      // The match must end at a path boundary. With `from` "C:\old", 6 units, "C:\old\a" has a
      // separator at index 6 and passes, while "C:\older" has 'e' there and is skipped. Equal
      // lengths match the folder itself.
      if (trimmed.size() > from.size() && !IsSeparator(trimmed[from.size()])) continue;
      // With `to` "D:\new\" and path "c:\OLD\a.txt", the trimmed target "D:\new" joins the rest
      // "\a.txt". The rest brings its own separator, so the one at the end of `to` must go or it
      // would be doubled.
      renamed = WithoutTrailingSeparator(rename.to) + trimmed.substr(from.size());
      return true;
    }
    // Without `withinPath` the whole path must be equal, including case and any trailing
    // separator, and `to` is used as it stands.
    if (path == rename.from) {
      renamed = rename.to;
      return true;
    }
  }
  return false;
}

bool RenameFileHeaderV1(std::vector<VamRename> const& renames, std::vector<uint8_t>& record) {
  // With no rules the record isn't even checked, so a malformed one raises only when there is
  // something to apply.
  if (renames.empty()) return false;
  std::span<uint8_t const> header = KVamHeader::CheckFileHeaderV1(record);
  uint32_t count = bytes::GetU32(header.data() + OFF_V1_PATH_COUNT);
  std::vector<VamPathEntry> entries = KVamHeader::ReadPathList(header, OFF_V1_PATH_LIST, count);
  for (VamPathEntry const& entry : entries) {
    std::u16string renamed;
    // The search goes over the entries first, then the rules: the first path that any rule matches
    // decides, and later paths aren't tried.
    if (!ApplyVamRename(renames, entry.longPath, renamed)) continue;
    // The rebuilt header keeps only the renamed path; the other paths and the short names are
    // dropped. The assignment ends the use of `header`, which views the old bytes, while `entries`
    // and `renamed` are copies.
    record = KVamHeader::RebuildFileHeaderV1(record, renamed);
    return true;
  }
  return false;
}

// ---- dumps ----

namespace {

using KB::KLogTypes::HEX;
using KB::KLogTypes::SIZE;

// The caller must have checked the record for at least the common header; nothing is tested here.
KB::KLogBase& CommonFields(KB::KLogBase& log, std::span<uint8_t const> record) {
  unsigned int headerSize = bytes::GetU32(record.data() + OFF_RECORD_SIZE);
  unsigned int streamId = bytes::GetU32(record.data() + OFF_STREAM_ID);
  unsigned int sequenceId = bytes::GetU32(record.data() + OFF_SEQUENCE_ID);
  return log << "   Header size: " << std::setw(32) << SIZE << headerSize
             << "   Stream id: " << std::setw(3) << streamId << "   Sequence id: " << std::setw(9)
             << sequenceId;
}

char const* BundleTypeText(uint32_t type) {
  switch (type) {
    case BUNDLE_BEGIN:
      return "Begin";
    case BUNDLE_END:
      return "End";
    case FILE_DESCRIPTOR:
      return "File descriptor";
    case CLASS_DATA_BEGIN:
      return "Class data begin";
    case CLASS_DATA_END:
      return "Class data end";
    default:
      return "Unknown";
  }
}

}  // namespace

// Like the other dumps, it logs nothing for a record that is too short, where the readers above
// would raise, so a damaged record can still be passed to a log line.
KB::KLogBase& DumpBundleHeader(KB::KLogBase& log, std::span<uint8_t const> record) {
  if (record.size() < BUNDLE_HDR_SIZE) return log;
  log << "   Bundle header type: " << BundleTypeText(bytes::GetU32(record.data())) << "\n";
  return CommonFields(log, record) << "\n";
}

// Doesn't look at the record's type, so the caller must know that it holds class data;
// DumpVamRecord doesn't lead here.
KB::KLogBase& DumpClassData(KB::KLogBase& log, std::span<uint8_t const> record) {
  if (record.size() < CLASS_DATA_HDR_SIZE) return log;
  unsigned int dataSize = bytes::GetU32(record.data() + OFF_CLASS_DATA_SIZE);
  unsigned int type = bytes::GetU32(record.data() + OFF_CLASS_TYPE);
  log << "Class data"
      << "\n";
  return CommonFields(log, record) << "   Data size: " << std::setw(32) << SIZE << dataSize
                                   << "   Type: " << HEX << type << "\n";
}

// Prints the lengths as stored, without the agreement that GetFileData demands, so a mismatch
// shows in the log.
KB::KLogBase& DumpFileData(KB::KLogBase& log, std::span<uint8_t const> record) {
  if (record.size() < FILE_DATA_HDR_SIZE) return log;
  unsigned int dataSize = bytes::GetU32(record.data() + OFF_DATA_LENGTH);
  log << "File data"
      << "\n";
  return CommonFields(log, record) << "   Data size: " << std::setw(32) << SIZE << dataSize << "\n";
}

KB::KLogBase& DumpFileHeader(KB::KLogBase& log, std::span<uint8_t const> record) {
  if (record.size() < V1_MIN_SIZE) return log;
  std::span<uint8_t const> header = WithinSizeField(record);
  // A size field below the minimum would cut the view before the fixed part ends. The view then
  // falls back to the fixed part alone, which keeps the path walk from reading far into bytes that
  // the record doesn't claim.
  if (header.size() < V1_MIN_SIZE) header = record.first(V1_MIN_SIZE);
  unsigned long long fileSize = bytes::GetU64(record.data() + OFF_FILE_SIZE);
  unsigned int count = bytes::GetU32(record.data() + OFF_V1_PATH_COUNT);
  log << "File descriptor"
      << "\n";
  CommonFields(log, record) << "   File size: " << std::setw(32) << SIZE << fileSize << "\n";
  log << "   Number of paths: " << std::setw(2) << count << "   Attributes: " << HEX
      << static_cast<unsigned int>(bytes::GetU32(record.data() + OFF_ATTRIBUTES))
      << "   Creation time: " << HEX
      << static_cast<unsigned long long>(bytes::GetU64(record.data() + OFF_CREATION_TIME))
      << "   Access time: " << HEX
      << static_cast<unsigned long long>(bytes::GetU64(record.data() + OFF_ACCESS_TIME))
      << "   Last write time: " << HEX
      << static_cast<unsigned long long>(bytes::GetU64(record.data() + OFF_WRITE_TIME)) << "\n";
  // The walk ends at the first entry that does not fit, at the end mark or at the count.
  size_t at = OFF_V1_PATH_LIST;
  // The stored count may be far too large, but each entry read moves `at` on by at least 4 bytes,
  // so the walk is limited by the length of the view.
  for (unsigned int i = 0; i < count && at != 0; ++i) {
    std::u16string text;
    size_t next = ReadEntry(header, at, text);
    if (next == 0) break;
    size_t star = text.find(SHORT_PATH_MARK);
    std::u16string longPath = text.substr(0, star);
    std::u16string shortPath = star == std::u16string::npos ? u"" : text.substr(star + 1);
    if (i != 0) log << "\n";
    log << " " << i << ": [LONG] " << VamFromUtf16(longPath) << " [SHORT] "
        << VamFromUtf16(shortPath);
    // Missing room for a following unit ends the walk quietly, whereas GetNextString raises for
    // it; the entry just read has already been logged.
    if (next + 2 > header.size() || bytes::GetU16(header.data() + next) == PATH_LIST_END) break;
    at = next;
  }
  return log;
}

// Picks the dump by the type in the first 4 bytes. Types not listed, class data among them, leave
// the log as it was.
KB::KLogBase& DumpVamRecord(KB::KLogBase& log, std::span<uint8_t const> record) {
  if (record.size() < 4) return log;
  switch (bytes::GetU32(record.data())) {
    case FILE_DATA:
      return DumpFileData(log, record);
    case FILE_DESCRIPTOR:
      return DumpFileHeader(log, record);
    case BUNDLE_BEGIN:
    case BUNDLE_END:
      return DumpBundleHeader(log, record);
    default:
      return log;
  }
}

KB::KLogBase& operator<<(KB::KLogBase& log, KVamHeader const& header) {
  return DumpVamRecord(log, header.Bytes());
}

// ---- text edges ----

std::u16string VamToUtf16(KB::KString const& text) {
  // A null pointer gives an empty text; otherwise the units are copied up to the first zero.
  unsigned short const* units = static_cast<unsigned short const*>(text);
  std::u16string result;
  if (units == nullptr) return result;
  for (size_t i = 0; units[i] != 0; ++i) result.push_back(static_cast<char16_t>(units[i]));
  return result;
}

KB::KString VamFromUtf16(std::u16string const& text) {
  // KString receives only a pointer, so the zero appended here is what marks the end of the text.
  std::vector<unsigned short> units(text.begin(), text.end());
  units.push_back(0);
  return KB::KString(units.data());
}

}  // namespace ODS
