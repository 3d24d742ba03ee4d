// The EDB run's records and the rules on its names and paths (edbfmt.h).
#include "edbfmt.h"

#include "sup/bytes.h"
#include "utlwide.h"

namespace {

// Converts the run's records to and from bytes and applies the rules for names, paths and sizes,
// without touching files or the library. The backup encodes its headers and names here. The
// restore decodes them, parses the location list and the file names, splits each name, and lets
// EdbLocalTarget settle where a file may go. The functions share no state, and those that check
// input report 3136 for what they refuse.
constexpr size_t kPathUnitsMax = 4096;

bool IsSeparator(char16_t unit) {
  return unit == u'\\' || unit == u'/';
}

// Folds ASCII letters alone, so the result doesn't depend on the locale and other letters compare
// exactly.
char16_t Lower(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Gives 0 to 15, or -1 for a unit that is no hexadecimal digit: 'B' is lowered to 'b' and gives
// 11.
int HexValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  const char16_t lower = Lower(unit);
  if (lower >= u'a' && lower <= u'f') return lower - u'a' + 10;
  return -1;
}

}  // namespace

void EdbEncodeBackupHeader(const EDB_BACKUP_HEADER& header, uint8_t* to) {
  bytes::PutU32(to, header.signature);
  bytes::PutU32(to + 4, header.version);
  bytes::PutU32(to + 8, header.databaseCount);
  bytes::PutU32(to + 12, header.callerValue);
  bytes::PutU32(to + 16, header.locationBytes);
}

// Fields are written one at a time because the record is packed: the name size sits at the odd
// offset 17, and a copy of the struct would bring in padding. The caller supplies room for 21
// bytes.
void EdbEncodeFileHeader(const EDB_FILE_HEADER& header, uint8_t* to) {
  bytes::PutU32(to, header.signature);
  bytes::PutU64(to + 4, header.fileSize);
  bytes::PutU16(to + 12, header.type);
  // These bytes must be zero, since EdbDecodeFileHeader refuses a record where they aren't.
  to[14] = to[15] = to[16] = 0;
  bytes::PutU32(to + 17, header.nameBytes);
}

void EdbEncodeLogHeader(const EDB_LOG_HEADER& header, uint8_t* to) {
  bytes::PutU32(to, header.signature);
  bytes::PutU32(to + 4, header.logCount);
}

// The fields are filled in before they are checked, so that RestoreRun can look at the signature
// after a failure and trace the right reason. The database count isn't limited here; RestoreRun
// holds it against the restore map.
uint32_t EdbDecodeBackupHeader(const uint8_t* from, size_t size, EDB_BACKUP_HEADER* header) {
  if (size < EDB_BACKUP_HEADER_SIZE) return EDB_STATUS_BAD_RUN;
  header->signature = bytes::GetU32(from);
  header->version = bytes::GetU32(from + 4);
  header->databaseCount = bytes::GetU32(from + 8);
  header->callerValue = bytes::GetU32(from + 12);
  header->locationBytes = bytes::GetU32(from + 16);
  if (header->signature != EDB_BACKUP_SIGNATURE) return EDB_STATUS_BAD_RUN;
  // The limit also bounds what ReadLocations allocates for the block, and an odd length can't be
  // whole UTF-16 units.
  if (header->locationBytes > EDB_LOCATION_BLOCK_MAX || header->locationBytes % 2 != 0)
    return EDB_STATUS_BAD_RUN;
  return EDB_STATUS_OK;
}

uint32_t EdbDecodeFileHeader(const uint8_t* from, size_t size, EDB_FILE_HEADER* header) {
  if (size < EDB_FILE_HEADER_SIZE) return EDB_STATUS_BAD_RUN;
  header->signature = bytes::GetU32(from);
  header->fileSize = bytes::GetU64(from + 4);
  header->type = bytes::GetU16(from + 12);
  header->nameBytes = bytes::GetU32(from + 17);
  if (header->signature != EDB_FILE_SIGNATURE) return EDB_STATUS_BAD_RUN;
  if (from[14] != 0 || from[15] != 0 || from[16] != 0) return EDB_STATUS_BAD_RUN;
  // RestoreFile allocates the name buffer from this size, so it has to be in range before it is
  // handed on.
  if (header->nameBytes % 2 != 0 || header->nameBytes < EDB_NAME_BYTES_MIN ||
      header->nameBytes > EDB_NAME_BYTES_MAX)
    return EDB_STATUS_BAD_RUN;
  return EDB_STATUS_OK;
}

uint32_t EdbDecodeLogHeader(const uint8_t* from, size_t size, EDB_LOG_HEADER* header) {
  if (size < EDB_LOG_HEADER_SIZE) return EDB_STATUS_BAD_RUN;
  header->signature = bytes::GetU32(from);
  header->logCount = bytes::GetU32(from + 4);
  return EDB_STATUS_OK;
}

// Example: the units 0x82, "D:\logs", 0, 0 give one entry of type 0x82 with path D:\logs, and the
// second zero ends the list. Size 0 is a valid empty list. After a failure the entries parsed so
// far are still in the vector, so callers must go by the status.
uint32_t EdbParseList(const uint8_t* list, size_t size, std::vector<EDB_ENTRY>* entries) {
  entries->clear();
  if (size % 2 != 0) return EDB_STATUS_BAD_RUN;
  const size_t units = size / 2;
  size_t at = 0;
  while (at < units) {
    const char16_t type = bytes::GetU16(list + 2 * at);
    if (type == 0) break;
    std::u16string path;
    size_t end = at + 1;
    while (end < units && bytes::GetU16(list + 2 * end) != 0) {
      path.push_back(bytes::GetU16(list + 2 * end));
      ++end;
    }
    // Reaching the end of the units means the path had no terminator. The empty path is refused
    // too, which lets TargetOf look at a location's last character without a check.
    if (end == units || path.empty() || path.size() > kPathUnitsMax) return EDB_STATUS_BAD_RUN;
    entries->push_back({type, std::move(path)});
    at = end + 1;
  }
  return EDB_STATUS_OK;
}

uint32_t EdbParseName(const uint8_t* name, size_t size, std::u16string* path) {
  path->clear();
  if (size % 2 != 0 || size < EDB_NAME_BYTES_MIN || size > EDB_NAME_BYTES_MAX)
    return EDB_STATUS_BAD_RUN;
  const size_t units = size / 2;
  // Stops short of the last unit, which has to be the terminator and is checked after the loop.
  // The size check above guarantees at least two units, so units - 1 can't wrap.
  for (size_t at = 0; at + 1 < units; ++at) {
    const char16_t unit = bytes::GetU16(name + 2 * at);
    if (unit == 0) return EDB_STATUS_BAD_RUN;
    path->push_back(unit);
  }
  if (bytes::GetU16(name + 2 * (units - 1)) != 0) return EDB_STATUS_BAD_RUN;
  return EDB_STATUS_OK;
}

std::vector<uint8_t> EdbNameBytes(std::u16string_view path) {
  std::vector<uint8_t> out(2 * (path.size() + 1), 0);
  for (size_t i = 0; i < path.size(); ++i) bytes::PutU16(out.data() + 2 * i, path[i]);
  return out;
}

// D:\logs\EDB0001A.log splits into D:\logs, EDB0001A and .log. Without a separator the directory
// stays empty, and a dot in a folder name is no extension because the search covers the part after
// the last separator.
EDB_PATH_PARTS EdbSplitPath(std::u16string_view path) {
  EDB_PATH_PARTS parts;
  size_t slash = path.size();
  // The index runs one above the unit looked at, since an unsigned counter can't go below zero to
  // end the loop.
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) {
      slash = i - 1;
      break;
    }
  std::u16string_view file = path;
  if (slash != path.size()) {
    parts.directory = std::u16string(path.substr(0, slash));
    file = path.substr(slash + 1);
  }
  const size_t dot = file.rfind(u'.');
  if (dot == std::u16string_view::npos) {
    parts.name = std::u16string(file);
  } else {
    parts.name = std::u16string(file.substr(0, dot));
    parts.extension = std::u16string(file.substr(dot));
  }
  return parts;
}

bool EdbLogNumber(std::u16string_view path, uint32_t* number) {
  const EDB_PATH_PARTS parts = EdbSplitPath(path);
  if (!SameText(parts.extension, u".log")) return false;
  const std::u16string_view name = parts.name;
  // Three units of prefix and one to eight digits make 4 to 11, and eight hexadecimal digits just
  // fit the 32-bit value.
  if (name.size() < 4 || name.size() > 11 || !SameText(name.substr(0, 3), u"EDB")) return false;
  uint32_t value = 0;
  for (const char16_t unit : name.substr(3)) {
    const int digit = HexValue(unit);
    if (digit < 0) return false;
    // EDB0001A.log gives 1 * 16 + 10 = 26.
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *number = value;
  return true;
}

namespace {

// A "." or ".." component would lead a target away from the place the location names.
bool HasDotComponent(std::u16string_view path) {
  size_t start = 0;
  // Runs one past the end so that the last component is examined as well. Whole components are
  // compared, so a name like a..b passes.
  for (size_t at = 0; at <= path.size(); ++at) {
    if (at != path.size() && !IsSeparator(path[at])) continue;
    const std::u16string_view component = path.substr(start, at - start);
    if (component == u"." || component == u"..") return true;
    start = at + 1;
  }
  return false;
}

}  // namespace

uint32_t EdbLocalTarget(std::u16string_view target, std::u16string* local) {
  // Checked before the two forms are told apart, so it covers share paths and local paths alike.
  if (HasDotComponent(target)) return EDB_STATUS_BAD_RUN;
  if (target.size() < 2 || !IsSeparator(target[0]) || !IsSeparator(target[1])) {
    *local = std::u16string(target);
    return EDB_STATUS_OK;
  }
  // \\server\X$\rest: a server name, then a drive letter's administrative share.
  size_t server = 2;
  while (server < target.size() && !IsSeparator(target[server])) ++server;
  // Refuses an empty server name and makes sure the drive, the dollar sign and the separator can
  // be read. For \\srv\D$\db\a.edb server stops at 5, the drive is unit 6 and the rest starts at
  // 9, giving D:\db\a.edb.
  if (server == 2 || server + 4 > target.size()) return EDB_STATUS_BAD_RUN;
  const char16_t drive = Lower(target[server + 1]);
  if (drive < u'a' || drive > u'z' || target[server + 2] != u'$' ||
      !IsSeparator(target[server + 3]))
    return EDB_STATUS_BAD_RUN;
  std::u16string rest(target.substr(server + 4));
  if (rest.empty()) return EDB_STATUS_BAD_RUN;
  *local = std::u16string(1, target[server + 1]) + u":\\" + rest;
  return EDB_STATUS_OK;
}

uint32_t EdbTransferBytes(uint32_t kib) {
  if (kib <= 3) return 4096;
  const uint32_t rounded = kib - kib % 4;
  // 10 KiB gives 8,192 bytes and 2,000 KiB gives 1,048,576. The cap comes before the
  // multiplication, so a huge setting can't overflow.
  return (rounded > 1024 ? 1024 : rounded) * 1024;
}

std::string EdbTraceText(std::u16string_view path) {
  return utl::Narrow(path);
}
