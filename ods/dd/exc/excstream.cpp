// The Exchange agents' stream records (excstream.h), field by field.
#include "excstream.h"

#include <cstring>

#include "sup/bytes.h"

namespace {

// Field offsets not shared by both forms of a record.
constexpr uint32_t kBackupListAt = 24;
// Each offset follows from the one before it: 28 + 522 = 550, 550 + 522 = 1,072, 1,072 + 16,384 =
// 17,456, and 17,456 + 16,384 = 33,840 leaves the 16 closing zero bytes.
constexpr uint32_t kMtaDatabasePathAt = 28;
constexpr uint32_t kMtaRunDirectoryAt = 550;
constexpr uint32_t kMtaDatabaseListAt = 1072;
constexpr uint32_t kMtaRunListAt = 17456;

// The parts of a backup header that move with the data format. The first 24 bytes and the start of
// the file list are the same in both forms; the texts shift because the list is shorter in format
// 1.
struct BackupLayout {
  uint32_t bytes;
  uint32_t listBytes;
  uint32_t displayAt;
  uint32_t groupAt;
  uint32_t guidAt;
};

// For an unknown format `layout` stays unset, so callers must stop on false before reading it. The
// offsets chain: 24 + 65,536 = 65,560, then 522 bytes per text; in format 1 they start from 24 +
// 4,160 = 4,184.
bool LayoutOf(uint32_t format, BackupLayout* layout) {
  if (format == EXC_FORMAT_CURRENT) {
    *layout = {EXC_BACKUP_HEADER_BYTES, EXC_FILE_LIST_BYTES, 65560, 66082, 66604};
    return true;
  }
  if (format == EXC_FORMAT_V1) {
    *layout = {EXC_BACKUP_HEADER_V1_BYTES, EXC_FILE_LIST_V1_BYTES, 4184, 4706, 5228};
    return true;
  }
  return false;
}

// Writes no terminator of its own: the field must already be zeroed, and the length limit of 260
// units leaves at least one zero unit behind the text. An embedded zero is refused because
// GetText16 would stop there and return a shortened text.
bool PutText16(const std::u16string& text, uint8_t* field) {
  if (text.size() >= EXC_TEXT_CHARS || text.find(u'\0') != std::u16string::npos) return false;
  for (size_t at = 0; at < text.size(); ++at) bytes::PutU16(field + 2 * at, text[at]);
  return true;
}

// The text of a field of `chars` UTF-16 units, terminated inside it.
bool GetText16(const uint8_t* field, uint32_t chars, std::u16string* text) {
  // Collected apart, so `text` is untouched when no terminator turns up within `chars`.
  std::u16string read;
  for (uint32_t at = 0; at < chars; ++at) {
    const char16_t unit = bytes::GetU16(field + 2 * at);
    if (unit == 0) {
      *text = std::move(read);
      return true;
    }
    read.push_back(unit);
  }
  return false;
}

// A run of names packed from the start of a field of `chars` units, each terminated, ending
// exactly at `chars` when `exact`, else after `count` names.
bool ParseNames(const uint8_t* field, uint32_t chars, uint32_t count, bool exact,
                std::vector<std::u16string>* names) {
  std::vector<std::u16string> read;
  uint32_t used = 0;
  // Neither form can run past the field: once `used` reaches `chars`, GetText16 gets zero units
  // and fails. In the exact form `count` is ignored, and zero `chars` gives an empty list at once.
  while (exact ? used < chars : read.size() < count) {
    std::u16string name;
    if (!GetText16(field + 2 * used, chars - used, &name) || name.empty()) return false;
    // The extra unit is the terminator GetText16 found, so `used` never exceeds `chars`. The names
    // "ab" and "c" move it to 3 and then to 5.
    used += static_cast<uint32_t>(name.size()) + 1;
    read.push_back(std::move(name));
  }
  *names = std::move(read);
  return true;
}

// Counts the units the names take with their terminators: "ab" and "c" give 3 + 2 = 5. The sum is
// capped, so an oversized list compares as too long instead of wrapping to a small number.
uint32_t CharsOf(const std::vector<std::u16string>& names) {
  uint64_t chars = 0;
  for (const std::u16string& name : names) chars += name.size() + 1;
  return chars > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(chars);
}

// Lower-case digits are refused, which leaves a GUID one accepted spelling, the one ExcGuidText
// writes.
bool IsHexDigit(char16_t unit, uint8_t* value) {
  if (unit >= u'0' && unit <= u'9') {
    *value = static_cast<uint8_t>(unit - u'0');
    return true;
  }
  if (unit >= u'A' && unit <= u'F') {
    *value = static_cast<uint8_t>(unit - u'A' + 10);
    return true;
  }
  return false;
}

}  // namespace

uint32_t ExcEncodeCountHeader(const EXC_COUNT_HEADER& header, uint8_t* out) {
  // Gives bytes 16 to 31 their zeros; the four words below cover the rest.
  std::memset(out, 0, EXC_COUNT_HEADER_BYTES);
  bytes::PutU32(out, EXC_SIG_COUNT);
  bytes::PutU32(out + 4, header.version);
  bytes::PutU32(out + 8, header.build);
  bytes::PutU32(out + 12, header.count);
  return 0;
}

uint32_t ExcDecodeCountHeader(const uint8_t* bytes, uint32_t size, EXC_COUNT_HEADER* header) {
  if (bytes == nullptr || size != EXC_COUNT_HEADER_BYTES) return EXC_STATUS_BAD_STREAM;
  // The parameter `bytes` does not hide the namespace of the same name: lookup of a name before ::
  // ignores variables.
  if (bytes::GetU32(bytes) != EXC_SIG_COUNT) return EXC_STATUS_BAD_STREAM;
  header->version = bytes::GetU32(bytes + 4);
  header->build = bytes::GetU32(bytes + 8);
  header->count = bytes::GetU32(bytes + 12);
  return 0;
}

// Stops at the first name it refuses. The names already written stay in the field and `fitted`
// counts just those; the two header encoders clear their whole record in that case.
uint32_t ExcPutNames(const std::vector<std::u16string>& names, uint8_t* field, uint32_t fieldBytes,
                     uint32_t* fitted) {
  // These zeros also serve as the terminators, since the loop below writes characters only. With a
  // field of zero bytes an empty list succeeds and any name fails.
  if (fieldBytes > 0) std::memset(field, 0, fieldBytes);
  *fitted = 0;
  uint64_t used = 0;
  for (const std::u16string& name : names) {
    if (name.empty() || name.find(u'\0') != std::u16string::npos) return EXC_STATUS_BAD_ARGUMENT;
    // Computed in 64 bits so that a long name cannot wrap past the check below. "ab" takes 2 × 3 =
    // 6 bytes and "c" takes 4, so "c" starts at byte 6 and `used` ends at 10.
    const uint64_t bytesOf = 2 * (uint64_t{name.size()} + 1);
    if (used + bytesOf > fieldBytes) return EXC_STATUS_BAD_ARGUMENT;
    for (size_t at = 0; at < name.size(); ++at) bytes::PutU16(field + used + 2 * at, name[at]);
    used += bytesOf;
    ++*fitted;
  }
  return 0;
}

uint32_t ExcGetNames(const uint8_t* field, uint32_t fieldBytes, uint32_t count,
                     std::vector<std::u16string>* names) {
  // Every name takes at least two units, so a count the field cannot hold fails at once.
  if (uint64_t{count} * 4 > fieldBytes) return EXC_STATUS_BAD_STREAM;
  // The field's bytes become UTF-16 units here. Whatever follows the last counted name is not
  // looked at.
  return ParseNames(field, fieldBytes / 2, count, false, names) ? 0u
                                                                : uint32_t{EXC_STATUS_BAD_STREAM};
}

uint32_t ExcEncodeBackupHeader(const EXC_BACKUP_HEADER& header, uint32_t format, uint8_t* out) {
  BackupLayout layout;
  if (!LayoutOf(format, &layout)) return EXC_STATUS_BAD_ARGUMENT;
  std::memset(out, 0, layout.bytes);
  uint32_t fitted = 0;
  // The parts that can fail come before the fixed words, so a refused record never gets a
  // signature. PutText16 relies on the zeros set above for its terminators.
  if (ExcPutNames(header.files, out + kBackupListAt, layout.listBytes, &fitted) != 0 ||
      !PutText16(header.displayName, out + layout.displayAt) ||
      !PutText16(header.storageGroup, out + layout.groupAt) ||
      !PutText16(header.guidText, out + layout.guidAt)) {
    // Clears the names and texts that were written before the failing one.
    std::memset(out, 0, layout.bytes);
    return EXC_STATUS_BAD_ARGUMENT;
  }
  bytes::PutU32(out, EXC_SIG_BACKUP);
  bytes::PutU32(out + 4, header.version);
  bytes::PutU32(out + 8, static_cast<uint32_t>(header.files.size()));
  bytes::PutU32(out + 12, header.databaseCount);
  bytes::PutU32(out + 16, header.classId);
  bytes::PutU32(out + 20, header.kind);
  return 0;
}

uint32_t ExcDecodeBackupHeader(const uint8_t* bytes, uint32_t size, uint32_t format,
                               EXC_BACKUP_HEADER* header) {
  BackupLayout layout;
  // The order matters: `layout` is read only after LayoutOf has filled it. The exact size then
  // puts every offset used below inside the buffer.
  if (bytes == nullptr || !LayoutOf(format, &layout) || size != layout.bytes)
    return EXC_STATUS_BAD_STREAM;
  if (bytes::GetU32(bytes) != EXC_SIG_BACKUP) return EXC_STATUS_BAD_STREAM;
  // Decoded into a local and moved out at the end, so a failure in a late field leaves the
  // caller's header as it was.
  EXC_BACKUP_HEADER read;
  read.version = bytes::GetU32(bytes + 4);
  const uint32_t fileCount = bytes::GetU32(bytes + 8);
  read.databaseCount = bytes::GetU32(bytes + 12);
  read.classId = bytes::GetU32(bytes + 16);
  read.kind = bytes::GetU32(bytes + 20);
  // The kind must be one of the two known values; version, class id and database count are passed
  // on as read.
  if (read.kind != EXC_KIND_FULL && read.kind != EXC_KIND_LOGS) return EXC_STATUS_BAD_STREAM;
  if (ExcGetNames(bytes + kBackupListAt, layout.listBytes, fileCount, &read.files) != 0 ||
      !GetText16(bytes + layout.displayAt, EXC_TEXT_CHARS, &read.displayName) ||
      !GetText16(bytes + layout.groupAt, EXC_TEXT_CHARS, &read.storageGroup) ||
      !GetText16(bytes + layout.guidAt, EXC_TEXT_CHARS, &read.guidText))
    return EXC_STATUS_BAD_STREAM;
  *header = std::move(read);
  return 0;
}

void ExcEncodeFileHeader(const EXC_FILE_HEADER& header, uint8_t* out) {
  // Leaves bytes 13 and 14 zero. The name length then starts at the unaligned offset 15, and 15 +
  // 4 gives the record's 19 bytes.
  std::memset(out, 0, EXC_FILE_HEADER_BYTES);
  bytes::PutU32(out, EXC_SIG_FILE);
  bytes::PutU64(out + 4, header.size);
  out[12] = header.directory;
  bytes::PutU32(out + 15, header.nameBytes);
}

uint32_t ExcDecodeFileHeader(const uint8_t* bytes, uint32_t size, bool utf16,
                             EXC_FILE_HEADER* header) {
  if (bytes == nullptr || size != EXC_FILE_HEADER_BYTES) return EXC_STATUS_BAD_STREAM;
  if (bytes::GetU32(bytes) != EXC_SIG_FILE) return EXC_STATUS_BAD_STREAM;
  const uint8_t directory = bytes[12];
  const uint32_t nameBytes = bytes::GetU32(bytes + 15);
  // The length is bounded here, before a caller can use it to read the name that follows. An odd
  // length would split a UTF-16 unit.
  if (directory > 1 || nameBytes < EXC_NAME_MIN_BYTES || nameBytes > EXC_NAME_MAX_BYTES ||
      (utf16 && nameBytes % 2 != 0))
    return EXC_STATUS_BAD_STREAM;
  header->size = bytes::GetU64(bytes + 4);
  header->directory = directory;
  header->nameBytes = nameBytes;
  return 0;
}

void ExcEncodeLogHeader(uint32_t signature, uint32_t count, uint8_t* out) {
  bytes::PutU32(out, signature);
  bytes::PutU32(out + 4, count);
}

uint32_t ExcDecodeLogHeader(const uint8_t* bytes, uint32_t size, uint32_t* signature,
                            uint32_t* count) {
  if (bytes == nullptr || size != EXC_LOG_HEADER_BYTES) return EXC_STATUS_BAD_STREAM;
  const uint32_t read = bytes::GetU32(bytes);
  const uint32_t logs = bytes::GetU32(bytes + 4);
  // The bound on the count is what keeps the product in ExcLogAreaBytes within 32 bits.
  if ((read != EXC_SIG_LOGS && read != EXC_SIG_LOGS_OLD) || logs > EXC_LOG_MAX_COUNT)
    return EXC_STATUS_BAD_STREAM;
  *signature = read;
  *count = logs;
  return 0;
}

uint32_t ExcLogAreaBytes(uint32_t format, uint32_t signature, uint32_t count) {
  // The format is tested first because its log record carries the old signature too, and would
  // otherwise get 522,240 bytes instead of 4,160. With the newer signature the area follows the
  // count: 3 logs give 3 × 520 = 1,560 bytes.
  if (format == EXC_FORMAT_V1) return EXC_LOG_V1_AREA_BYTES;
  if (signature == EXC_SIG_LOGS_OLD) return EXC_LOG_OLD_AREA_BYTES;
  return count * EXC_LOG_NAME_BYTES;  // the count is bounded by EXC_LOG_MAX_COUNT
}

uint32_t ExcEncodeMtaHeader(const EXC_MTA_HEADER& header, uint8_t* out) {
  std::memset(out, 0, EXC_MTA_HEADER_BYTES);
  uint32_t fitted = 0;
  // The lists are measured with CharsOf as well as packed, since the same counts are stored below
  // and the decoder refuses a count over 8,192. As in the backup header, the fixed words wait
  // until everything fits.
  if (!PutText16(header.databasePath, out + kMtaDatabasePathAt) ||
      !PutText16(header.runDirectory, out + kMtaRunDirectoryAt) ||
      CharsOf(header.databaseList) > EXC_MTA_LIST_CHARS ||
      CharsOf(header.runList) > EXC_MTA_LIST_CHARS ||
      ExcPutNames(header.databaseList, out + kMtaDatabaseListAt, EXC_MTA_LIST_BYTES, &fitted) !=
          0 ||
      ExcPutNames(header.runList, out + kMtaRunListAt, EXC_MTA_LIST_BYTES, &fitted) != 0) {
    std::memset(out, 0, EXC_MTA_HEADER_BYTES);
    return EXC_STATUS_BAD_ARGUMENT;
  }
  bytes::PutU32(out, EXC_SIG_MTA);
  bytes::PutU32(out + 4, header.version);
  bytes::PutU32(out + 8, static_cast<uint32_t>(header.databaseList.size() + header.runList.size()));
  bytes::PutU32(out + 12, header.classId);
  bytes::PutU32(out + 16, header.one);
  bytes::PutU32(out + 20, CharsOf(header.databaseList));
  bytes::PutU32(out + 24, CharsOf(header.runList));
  return 0;
}

uint32_t ExcDecodeMtaHeader(const uint8_t* bytes, uint32_t size, bool olderForm,
                            EXC_MTA_HEADER* header) {
  if (bytes == nullptr || size != EXC_MTA_HEADER_BYTES) return EXC_STATUS_BAD_STREAM;
  // Exactly one signature is accepted per form: a header with SIG_MTA fails when `olderForm` is
  // set, and one with SIG_BACKUP fails when it is not.
  if (bytes::GetU32(bytes) != (olderForm ? EXC_SIG_BACKUP : EXC_SIG_MTA))
    return EXC_STATUS_BAD_STREAM;
  EXC_MTA_HEADER read;
  read.version = bytes::GetU32(bytes + 4);
  const uint32_t entries = bytes::GetU32(bytes + 8);
  read.classId = bytes::GetU32(bytes + 12);
  read.one = bytes::GetU32(bytes + 16);
  const uint32_t databaseChars = bytes::GetU32(bytes + 20);
  const uint32_t runChars = bytes::GetU32(bytes + 24);
  // The character counts are checked before ParseNames uses them, as they alone limit how far it
  // reads. Each list must end exactly at its count, and both together must have the stated
  // entries: 2 and 3 names need an entry count of 5.
  if (databaseChars > EXC_MTA_LIST_CHARS || runChars > EXC_MTA_LIST_CHARS ||
      !GetText16(bytes + kMtaDatabasePathAt, EXC_TEXT_CHARS, &read.databasePath) ||
      !GetText16(bytes + kMtaRunDirectoryAt, EXC_TEXT_CHARS, &read.runDirectory) ||
      !ParseNames(bytes + kMtaDatabaseListAt, databaseChars, 0, true, &read.databaseList) ||
      !ParseNames(bytes + kMtaRunListAt, runChars, 0, true, &read.runList) ||
      read.databaseList.size() + read.runList.size() != entries)
    return EXC_STATUS_BAD_STREAM;
  *header = std::move(read);
  return 0;
}

uint32_t ExcDecodeName8(const uint8_t* bytes, uint32_t size, std::string* name) {
  // The size test must come first, because `size - 1` would wrap for zero. A size of 1 is the
  // terminator alone and gives an empty name.
  if (bytes == nullptr || size < 1 || bytes[size - 1] != 0) return EXC_STATUS_BAD_STREAM;
  if (std::memchr(bytes, 0, size - 1) != nullptr) return EXC_STATUS_BAD_STREAM;
  name->assign(reinterpret_cast<const char*>(bytes), size - 1);
  return 0;
}

uint32_t ExcDecodeName16(const uint8_t* bytes, uint32_t size, std::u16string* name) {
  if (bytes == nullptr || size < 2 || size % 2 != 0) return EXC_STATUS_BAD_STREAM;
  std::u16string read;
  // GetText16 stops at the first zero unit, so comparing lengths proves that this unit is the last
  // one: 8 bytes must hold 3 characters and the terminator.
  if (!GetText16(bytes, size / 2, &read) || read.size() + 1 != size / 2)
    return EXC_STATUS_BAD_STREAM;
  *name = std::move(read);
  return 0;
}

std::u16string ExcGuidText(const uint8_t guid[16]) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (int at = 0; at < 16; ++at) {
    // The high half of the byte comes first, so 0x3F becomes "3F".
    text.push_back(kDigits[guid[at] >> 4]);
    text.push_back(kDigits[guid[at] & 0xF]);
  }
  return text;
}

uint32_t ExcGuidFromText(const std::u16string& text, uint8_t guid[16]) {
  if (text.size() != 32) return EXC_STATUS_BAD_STREAM;
  // Filled completely before the copy, so a bad digit late in the text leaves `guid` unchanged.
  uint8_t read[16];
  for (size_t at = 0; at < 16; ++at) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (!IsHexDigit(text[2 * at], &high) || !IsHexDigit(text[2 * at + 1], &low))
      return EXC_STATUS_BAD_STREAM;
    read[at] = static_cast<uint8_t>(high << 4 | low);
  }
  std::memcpy(guid, read, sizeof read);
  return 0;
}

// ---- Exchange 5.5 ----

void Exc5EncodeBackupHeader(const EXC5_BACKUP_HEADER& header, uint8_t* out) {
  // The five words cover all 20 bytes, so no clearing is needed. The location block is not part of
  // this record; Exc5EncodeLocations builds it.
  bytes::PutU32(out, EXC_SIG_BACKUP);
  bytes::PutU32(out + 4, header.version);
  bytes::PutU32(out + 8, header.fileCount);
  bytes::PutU32(out + 12, header.classId);
  bytes::PutU32(out + 16, header.locationBytes);
}

uint32_t Exc5DecodeBackupHeader(const uint8_t* bytes, uint32_t size, EXC5_BACKUP_HEADER* header) {
  if (bytes == nullptr || size != EXC5_BACKUP_HEADER_BYTES) return EXC5_STATUS_BAD_STREAM;
  if (bytes::GetU32(bytes) != EXC_SIG_BACKUP) return EXC5_STATUS_BAD_STREAM;
  const uint32_t files = bytes::GetU32(bytes + 8);
  const uint32_t locationBytes = bytes::GetU32(bytes + 16);
  // Both numbers are checked before any field of `header` is written.
  if (files > EXC5_MAX_DATABASE_FILES || locationBytes > EXC5_LOCATION_MAX_BYTES)
    return EXC5_STATUS_BAD_STREAM;
  header->version = bytes::GetU32(bytes + 4);
  header->fileCount = files;
  header->classId = bytes::GetU32(bytes + 12);
  header->locationBytes = locationBytes;
  return 0;
}

void Exc5EncodeFileHeader(const EXC5_FILE_HEADER& header, uint8_t* out) {
  // Supplies the three zero bytes after the type byte, which put the name length at offset 16 here
  // rather than 15 as in ExcEncodeFileHeader.
  std::memset(out, 0, EXC5_FILE_HEADER_BYTES);
  bytes::PutU32(out, EXC_SIG_FILE);
  bytes::PutU32(out + 4, static_cast<uint32_t>(header.size));
  bytes::PutU32(out + 8, static_cast<uint32_t>(header.size >> 32));
  out[12] = header.type;
  bytes::PutU32(out + 16, header.nameBytes);
}

uint32_t Exc5DecodeFileHeader(const uint8_t* bytes, uint32_t size, EXC5_FILE_HEADER* header) {
  if (bytes == nullptr || size != EXC5_FILE_HEADER_BYTES) return EXC5_STATUS_BAD_STREAM;
  if (bytes::GetU32(bytes) != EXC_SIG_FILE) return EXC5_STATUS_BAD_STREAM;
  const uint32_t nameBytes = bytes::GetU32(bytes + 16);
  if (nameBytes < EXC_NAME_MIN_BYTES || nameBytes > EXC_NAME_MAX_BYTES)
    return EXC5_STATUS_BAD_STREAM;
  // Each half is widened before the shift, because shifting a 32-bit value by 32 is undefined. Low
  // 5 and high 1 give 0x100000005.
  header->size = uint64_t{bytes::GetU32(bytes + 4)} | uint64_t{bytes::GetU32(bytes + 8)} << 32;
  header->type = bytes[12];
  header->nameBytes = nameBytes;
  return 0;
}

void Exc5EncodeLogHeader(uint32_t count, uint8_t* out) {
  bytes::PutU32(out, EXC_SIG_LOGS_OLD);
  bytes::PutU32(out + 4, count);
}

uint32_t Exc5DecodeLogHeader(const uint8_t* bytes, uint32_t size, uint32_t* count) {
  if (bytes == nullptr || size != EXC5_LOG_HEADER_BYTES) return EXC5_STATUS_BAD_STREAM;
  // Only the old log signature belongs to this stream; the newer one is refused.
  if (bytes::GetU32(bytes) != EXC_SIG_LOGS_OLD) return EXC5_STATUS_BAD_STREAM;
  *count = bytes::GetU32(bytes + 4);
  return 0;
}

uint32_t Exc5DecodeName(const uint8_t* bytes, uint32_t size, std::string* name) {
  // Shares the check with the other agent's names but turns its 3201 into this stream's 3005.
  return ExcDecodeName8(bytes, size, name) == 0 ? 0u : uint32_t{EXC5_STATUS_BAD_STREAM};
}

// Walks the block entry by entry. The bytes 01 44 00 00 give one location of type 1 with path "D",
// then the ending entry. Bytes after that ending are not examined.
uint32_t Exc5DecodeLocations(const uint8_t* bytes, uint32_t size,
                             std::vector<EXC5_LOCATION>* locations) {
  if ((bytes == nullptr && size != 0) || size > EXC5_LOCATION_MAX_BYTES)
    return EXC5_STATUS_BAD_STREAM;
  std::vector<EXC5_LOCATION> read;
  uint32_t at = 0;
  while (true) {
    // Catches a block that runs out before its empty entry, including one of size zero, whose
    // pointer may be null.
    if (at >= size) return EXC5_STATUS_BAD_STREAM;
    if (bytes[at] == 0) break;  // the empty entry ends the list
    const void* end = std::memchr(bytes + at, 0, size - at);
    if (end == nullptr) return EXC5_STATUS_BAD_STREAM;
    const uint32_t entryBytes = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - bytes) -
                                at + 1;  // type, path and terminator
    // The least entry is a type byte, one character and the terminator; a length of 2 would mean
    // an empty path.
    if (entryBytes < 3 || entryBytes > EXC_NAME_MAX_BYTES) return EXC5_STATUS_BAD_STREAM;
    EXC5_LOCATION location;
    location.type = bytes[at];
    location.path.assign(reinterpret_cast<const char*>(bytes + at + 1), entryBytes - 2);
    read.push_back(std::move(location));
    at += entryBytes;
  }
  *locations = std::move(read);
  return 0;
}

uint32_t Exc5EncodeLocations(const std::vector<EXC5_LOCATION>& locations,
                             std::vector<uint8_t>* block) {
  std::vector<uint8_t> out;
  for (const EXC5_LOCATION& location : locations) {
    // Refuses what Exc5DecodeLocations could not read back: a zero type would look like the end of
    // the list, and a zero inside the path would cut it short. The 2 counts the type byte and the
    // terminator, so a path has at most 4,094 bytes.
    if (location.type == 0 || location.path.empty() ||
        location.path.find('\0') != std::string::npos ||
        location.path.size() + 2 > EXC_NAME_MAX_BYTES)
      return EXC_STATUS_BAD_ARGUMENT;
    out.push_back(location.type);
    out.insert(out.end(), location.path.begin(), location.path.end());
    out.push_back(0);
  }
  // The ending entry is written even for an empty list, whose block is this single byte. It counts
  // towards the size limit below.
  out.push_back(0);
  if (out.size() > EXC5_LOCATION_MAX_BYTES) return EXC_STATUS_BAD_ARGUMENT;
  *block = std::move(out);
  return 0;
}
