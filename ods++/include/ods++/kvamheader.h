// Records of the shadow-copy bundle stream: the bundle header and the records built on it, the
// version-1 and version-2 file headers with their path lists, their readers, the conversion of a
// version-2 header to version 1, path renames, and the dumps of each record into a trace log.
//
// All fields are little-endian. Byte offsets:
//
//   bundle header (20)   0 type  4 marker 0xFEFFEF01  8 stream id  12 sequence id  16 record size
//   file data            20 data length  24 data
//   class data           20 type  24 data size
//   file header v2       0 signature 0x41333333  8 stream id  12 sequence id  16 record size
//                        20 file size (u64)  28 attributes  32/40/48 creation, access, last write
//                        (u64)  56 reparse type  60 inode (u64)  68 volume path (64 bytes, zero
//                        terminated)  132 path count  136 path list; at least 152 bytes
//   file header v1       type "FDEA"; the v2 layout without 60..131: path count 60, list from 64
//   XML document         0 signature 0x000FAFCE  4 document length  8 document
//
// A path list holds UTF-16 entries, each followed by two zero units (terminator and spare); the
// list ends with two line-feed units. An entry is the long path, "*", the short path.
//
// Writers (VamRecord) put the same layouts field by field into a span the caller sized: bundle
// begin and end are the 20-byte header alone with stream id 0; file data is the 24-byte header
// with record size 24 + data length, the data following it; a version-1 file header is
// 64 + the path list bytes (2 per unit of every entry, 4 zero bytes after each, 4 end-mark bytes).
// A version-2 header is made from a version-1 header by inserting 72 zero bytes at 60.
//
// Every read stays inside the bytes given and the record's own size field; anything that would
// step outside, or a list without terminator or end mark, gives status 36.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sup++/kheapptr.h"
#include "sup++/klogbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup/base.h"

namespace ODS {

namespace VamFormat {

constexpr uint32_t BUNDLE_BEGIN = 0x47454242;      // "BBEG"
constexpr uint32_t BUNDLE_END = 0x444E4542;        // "BEND"
constexpr uint32_t FILE_DESCRIPTOR = 0x41454446;   // "FDEA", version-1 file header
constexpr uint32_t FILE_DATA = 0x41414446;         // "FDAA"
constexpr uint32_t CLASS_DATA_BEGIN = 0x42414443;  // "CDAB"
constexpr uint32_t CLASS_DATA_END = 0x45414443;    // "CDAE"
constexpr uint32_t BUNDLE_MARKER = 0xFEFFEF01;
constexpr uint32_t FILE_HEADER_V2 = 0x41333333;
constexpr uint32_t XML_SIGNATURE = 0x000FAFCE;

constexpr size_t BUNDLE_HDR_SIZE = 20;
constexpr size_t FILE_DATA_HDR_SIZE = 24;
constexpr size_t CLASS_DATA_HDR_SIZE = 28;
constexpr size_t XML_HDR_SIZE = 8;

constexpr size_t OFF_TYPE = 0;
constexpr size_t OFF_MARKER = 4;
constexpr size_t OFF_STREAM_ID = 8;
constexpr size_t OFF_SEQUENCE_ID = 12;
constexpr size_t OFF_RECORD_SIZE = 16;
constexpr size_t OFF_DATA_LENGTH = 20;
constexpr size_t OFF_CLASS_TYPE = 20;
constexpr size_t OFF_CLASS_DATA_SIZE = 24;

constexpr size_t OFF_FILE_SIZE = 20;
constexpr size_t OFF_ATTRIBUTES = 28;
constexpr size_t OFF_CREATION_TIME = 32;
constexpr size_t OFF_ACCESS_TIME = 40;
constexpr size_t OFF_WRITE_TIME = 48;
constexpr size_t OFF_REPARSE_TYPE = 56;
constexpr size_t OFF_V2_INODE = 60;
constexpr size_t OFF_V2_VOLUME_PATH = 68;
constexpr size_t V2_VOLUME_PATH_SIZE = 64;
constexpr size_t OFF_V2_PATH_COUNT = 132;
constexpr size_t OFF_V2_PATH_LIST = 136;
constexpr size_t V2_MIN_SIZE = 152;
constexpr size_t V2_TO_V1_REMOVED = 72;  // the inode and the volume path
constexpr size_t OFF_V1_PATH_COUNT = 60;
constexpr size_t OFF_V1_PATH_LIST = 64;
constexpr size_t V1_MIN_SIZE = V2_MIN_SIZE - V2_TO_V1_REMOVED;

constexpr uint16_t PATH_LIST_END = 10;
constexpr size_t PATH_ENTRY_TAIL = 4;     // the terminator and the spare unit
constexpr size_t PATH_LIST_END_SIZE = 4;  // two line-feed units
constexpr uint32_t ATTR_ARCHIVE = 0x20;
constexpr char16_t SHORT_PATH_MARK = u'*';

// Attribute bits whose change alone makes a file count as changed.
constexpr uint32_t ATTR_COMPRESSED = 0x800;
constexpr uint32_t ATTR_ENCRYPTED = 0x4000;

}  // namespace VamFormat

// One entry of a path list, split at its first "*".
struct VamPathEntry {
  std::u16string longPath;
  std::u16string shortPath;
};

// The bundle header buffer of the shadow-copy stream: one heap viewed as whichever record it
// holds, with the static readers and converters of those records.
class KVamHeader {
 public:
  KVamHeader();

  KB::KHeapPtr<unsigned char>& Buffer() { return m_buffer; }
  KB::KHeapPtr<unsigned char> const& Buffer() const { return m_buffer; }
  std::span<uint8_t const> Bytes() const;
  // The record type at offset 0, 0 when the buffer is shorter than a type.
  uint32_t GetType() const;

  // The entries of a path list that starts at `offset` of `record`, at most `count` of them.
  // Status 36 when an entry has no terminator or spare unit inside the record, or when the
  // list runs to the end of the record without its end mark.
  KB_EXPORT static std::vector<VamPathEntry> ReadPathList(std::span<uint8_t const> record,
                                                          size_t offset, uint32_t count);
  // The offset of the entry after the one at `offset`, or 0 at the end mark of the list.
  KB_EXPORT static size_t GetNextString(std::span<uint8_t const> record, size_t offset);

  // The bytes of a version-2 header limited to its size field; status 36 when shorter than
  // 152 bytes (either way) or of another signature.
  static std::span<uint8_t const> CheckFileHeaderV2(std::span<uint8_t const> record);
  // The same for a version-1 header ("FDEA", at least 80 bytes).
  KB_EXPORT static std::span<uint8_t const> CheckFileHeaderV1(std::span<uint8_t const> record);

  // A version-2 header made version 1 in place: the inode and volume path removed, type
  // "FDEA", size field lowered by 72. Status 36 when it is not a version-2 header.
  KB_EXPORT static void ConvertToV1FileHeder(std::vector<uint8_t>& record);
  // Bytes of a version-1 header holding the single path `path`.
  KB_EXPORT static uint32_t CalculateFileHdrSize(std::u16string const& path);
  // A version-1 header holding the single entry `path` "*": the first 60 bytes of `record`,
  // path count 1, size field the new length.
  static std::vector<uint8_t> RebuildFileHeaderV1(std::span<uint8_t const> record,
                                                  std::u16string const& path);
  // Appends `text` and its two zero units to a path list being built; FinalizeAppend writes
  // the end mark.
  static void AppendString(std::vector<uint8_t>& record, std::u16string const& text);
  static void FinalizeAppend(std::vector<uint8_t>& record);
  // The same into bytes already sized: `text` and its two zero units at `offset`, then the end
  // mark when `last`. Returns the offset after the two zero units; 36 when it does not fit.
  KB_EXPORT static size_t AppendString(std::span<uint8_t> record, size_t offset, bool last,
                                       std::u16string const& text);
  KB_EXPORT static void FinalizeAppend(std::span<uint8_t> record, size_t offset);
  // Walks exactly `count` entries from `offset` and the end mark after the last, all inside
  // `record`; returns the offset after the end mark. Status 36 for a count of 0, an entry
  // without terminator or spare unit, fewer or more entries than `count`, or no end mark.
  KB_EXPORT static size_t CheckPathList(std::span<uint8_t const> record, size_t offset,
                                        uint32_t count);
  // A version-1 header made version 2 in place: 72 zero bytes (inode and volume path) inserted
  // at 60, type 0x41333333, size field raised by 72. Status 36 when it is not a version-1
  // header; the record is then unchanged.
  KB_EXPORT static void ConvertToV2FileHeder(std::vector<uint8_t>& record);

 private:
  KB::KHeapPtr<unsigned char> m_buffer;
};

// The fields of the bundle header every record starts with.
struct VamBundleFields {
  uint32_t type = 0;
  uint32_t marker = VamFormat::BUNDLE_MARKER;
  uint32_t streamId = 0;
  uint32_t sequenceId = 0;
  uint32_t size = 0;
};

// The fixed fields of a file header after its bundle header, as the backup file reports them.
struct VamFileFields {
  uint64_t fileSize = 0;
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint32_t reparseType = 0;
};

// Writers and whole-record readers of the bundle stream's records. Writers fill a span the
// caller sized; every one fails with 36 when the span cannot hold what it writes. Readers fail
// with 36 on a record that is cut, of another type or whose fields disagree with its size.
namespace VamRecord {

KB_EXPORT VamBundleFields GetBundleHeader(std::span<uint8_t const> record);
KB_EXPORT void PutBundleHeader(std::span<uint8_t> record, VamBundleFields const& fields);
// A file data header of `dataLength` data bytes: the first 24 bytes of `record`.
KB_EXPORT void PutFileDataHeader(std::span<uint8_t> record, uint32_t streamId, uint32_t sequenceId,
                                 uint32_t dataLength);
// The data of a whole file data record: type "FDAA", record size 24 + data length, all present.
KB_EXPORT std::span<uint8_t const> GetFileData(std::span<uint8_t const> record);
// The bytes of a version-1 header holding `entries` (each long path "*" short path); 36 when
// there is none or the total passes 32 bits.
KB_EXPORT uint32_t FileHeaderV1Size(std::vector<VamPathEntry> const& entries);
// A version-1 header into `record`, which must be exactly FileHeaderV1Size(entries) bytes.
KB_EXPORT void PutFileHeaderV1(std::span<uint8_t> record, uint32_t streamId, uint32_t sequenceId,
                               VamFileFields const& fields,
                               std::vector<VamPathEntry> const& entries);
// The fixed fields and the entries of a whole version-1 header: its size field equal to the
// bytes given, at least one path, exactly that many entries and the end mark inside it.
KB_EXPORT VamFileFields GetFileFieldsV1(std::span<uint8_t const> record);
KB_EXPORT std::vector<VamPathEntry> GetFilePathsV1(std::span<uint8_t const> record);
// What a version-2 header sent as file metadata holds beyond the conversion: stream and sequence
// 0, the archive bit set, last access equal to last write, inode and volume path zero.
KB_EXPORT void SetMetadataFieldsV2(std::span<uint8_t> record);
// The XML document record of `document` (its bytes and a terminating zero): 8 + size + 1 bytes.
KB_EXPORT uint32_t XmlDocumentSize(std::string_view document);
KB_EXPORT void PutXmlDocument(std::span<uint8_t> record, std::string_view document);
// The document of a whole XML document record, without its terminator; its byte count must
// match the bytes given and end with the terminator.
KB_EXPORT std::string_view GetXmlDocument(std::span<uint8_t const> record);

}  // namespace VamRecord

// Readers of a version-2 file header. Each fails with status 36 on a record that is too short
// or of another signature.
namespace VamFileHeader {

uint32_t FileAttributes(std::span<uint8_t const> record);
uint64_t FileSize(std::span<uint8_t const> record);
uint64_t CreationTime(std::span<uint8_t const> record);
uint64_t LastAccessTime(std::span<uint8_t const> record);
uint64_t LastWriteTime(std::span<uint8_t const> record);
uint64_t FileInode(std::span<uint8_t const> record);
uint32_t ReparseType(std::span<uint8_t const> record);
uint32_t PathCount(std::span<uint8_t const> record);
// The volume path's bytes up to their terminator inside the 64-byte field (36 without one).
std::string VolumePath(std::span<uint8_t const> record);
// "0x" and the inode in lower-case hexadecimal digits, "-", the volume path.
std::string UniqueFileString(std::span<uint8_t const> record);
// The long path of entry `index`; an index at or past the path count gives 36.
std::u16string FilePath(std::span<uint8_t const> record, uint32_t index);
// Unchanged only when attributes (less the compressed and encrypted bits), last write time,
// path count and first path are equal. A record that is not a version-2 header counts as
// changed; one shorter than a bundle header fails with 36.
bool HasFileChanged(std::span<uint8_t const> oldRecord, std::span<uint8_t const> newRecord);

}  // namespace VamFileHeader

// A path rename of the restore side: a within-path rename replaces the lead `from` of every path
// that equals it or continues after it with a separator, compared without regard to case; an
// exact rename replaces only the identical path.
struct VamRename {
  std::u16string from;
  std::u16string to;
  bool withinPath = false;
};

// The path the first applying rename makes of `path`, or false when none applies.
bool ApplyVamRename(std::vector<VamRename> const& renames, std::u16string const& path,
                    std::u16string& renamed);
// Applies the renames to a version-1 header: each path in turn, each rename in order; the first
// that applies rebuilds the header with its result. False when nothing applied.
bool RenameFileHeaderV1(std::vector<VamRename> const& renames, std::vector<uint8_t>& record);

// Dumps into a log statement, lines joined by line breaks: the log writes the first line in
// the statement's class and the others as its continuation lines; the caller ends the
// statement. Each stops at the end of the bytes given: a record too short for its fixed part
// dumps nothing, a path list walk ends at its first fault.
KB_EXPORT KB::KLogBase& DumpVamRecord(KB::KLogBase& log, std::span<uint8_t const> record);
KB_EXPORT KB::KLogBase& DumpBundleHeader(KB::KLogBase& log, std::span<uint8_t const> record);
KB_EXPORT KB::KLogBase& DumpClassData(KB::KLogBase& log, std::span<uint8_t const> record);
KB_EXPORT KB::KLogBase& DumpFileData(KB::KLogBase& log, std::span<uint8_t const> record);
KB_EXPORT KB::KLogBase& DumpFileHeader(KB::KLogBase& log, std::span<uint8_t const> record);
// Dispatches on the record type: file data, file header, bundle begin and end; any other
// type writes nothing.
KB::KLogBase& operator<<(KB::KLogBase& log, KVamHeader const& header);

// UTF-8 and UTF-16 at the edges of the path lists.
KB_EXPORT std::u16string VamToUtf16(KB::KString const& text);
KB_EXPORT KB::KString VamFromUtf16(std::u16string const& text);

}  // namespace ODS
