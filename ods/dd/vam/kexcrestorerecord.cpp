// The Exchange restore target's record (kexcrestorerecord.h): decoded field by field, its texts
// and folders checked before anything uses them.
#include "kexcrestorerecord.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "sup/bytes.h"
#include "sup/status.h"
#include "vam_int.h"

namespace vam {

namespace {

// Turns the fixed-layout bytes of a restore target into texts and refuses the whole record when
// one of them is malformed. The decoder cuts each field out by its offset, Text ends it at its
// NUL, and Folder adds the path check, which walks the path entry by entry. Each refusal raises
// the same status, so a caller gets either a complete record or none.
constexpr char kSource[] = "ods/dd/vam/kexcrestorerecord";
constexpr char kDecode[] = "KExcRestoreRecord::Decode";

// The search stays inside the field, so a 128-byte name holds at most 127 bytes of text; whatever
// follows the first NUL is ignored.
KB::KString Text(std::span<uint8_t const> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  if (end == field.end()) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kDecode);
  return KB::KString(std::string(field.begin(), end));
}

KB::KString Folder(std::span<uint8_t const> field) {
  KB::KString folder = Text(field);
  // An empty folder means "not given" and has to skip the path check, which would refuse it.
  if (!folder.IsEmpty() && !IsRestoreFolderPath(folder)) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kDecode);
  }
  return folder;
}

// The test of the last character also refuses "." and "..". Without the unsigned cast, UTF-8 bytes
// from 0x80 up could compare as negative and be refused as control characters.
bool IsPlainEntry(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("/:*?\"<>|").find(c) != std::string_view::npos;
  });
}

}  // namespace

bool IsRestoreFolderPath(KB::KString const& path) {
  std::string_view text = static_cast<char const*>(path);
  // More than three characters are needed, so "C:\" alone fails; the length also keeps the indexes
  // 1 and 2 and the later back() in range.
  const bool drive =
      text.size() > 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  if (!drive || text[1] != ':' || text[2] != '\\') return false;
  text.remove_prefix(3);
  // Just one closing separator is dropped: "C:\db\" passes, while "C:\db\\" still ends in an empty
  // entry and is refused.
  if (text.back() == '\\') text.remove_suffix(1);
  while (true) {
    const size_t next = text.find('\\');
    if (!IsPlainEntry(text.substr(0, next))) return false;
    if (next == std::string_view::npos) return true;
    text.remove_prefix(next + 1);
  }
}

KExcRestoreRecord DecodeExcRestoreRecord(std::span<uint8_t const> bytes) {
  // This must come before the subspan calls, which are undefined beyond the end. A longer record
  // is accepted and its extra bytes are not read.
  if (bytes.size() < kExcRestoreRecordBytes) {
    Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, kDecode);
  }
  KExcRestoreRecord record;
  record.kind = bytes::GetU32(bytes.data() + kExcRestoreKindAt);
  record.databaseName = Text(bytes.subspan(kExcRestoreNameAt, kExcRestoreNameBytes));
  record.databaseFolder =
      Folder(bytes.subspan(kExcRestoreDatabaseFolderAt, kExcRestoreFolderBytes));
  record.logFolder = Folder(bytes.subspan(kExcRestoreLogFolderAt, kExcRestoreFolderBytes));
  return record;
}

}  // namespace vam
