// The stand-in's reparse points, hard-link names and short names: symbolic links and the world's
// junctions as reparse records, folder mount points as junctions to their volume, every name of
// a file's links found beneath its volume, and the world's table of 8.3 names, which the long
// and short forms of a path read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "file_int.h"
#include "volume_int.h"
#include "w32sim/backup.h"
#include "w32sim/system.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

// Both tables are world files with one section per drive letter, whose rows are keyed by the
// volume-relative path with '/' between entries. A row belongs to a path, not to a file, so it has
// to be dropped or moved along with the entry (ForgetEntryRows, MoveEntryRows).
constexpr char kJunctions[] = "junctions";
constexpr char kShortNames[] = "shortnames";
// Four units long, just as "\\?\" is; ReparseRecord relies on that to swap one prefix for the
// other.
constexpr std::u16string_view kNtPrefix = u"\\??\\";
constexpr size_t kSymlinkFixed = 12;  // the offsets, lengths and flags after the header
// The same four 16-bit offsets and lengths as a symbolic link's, but without the 32-bit flags, so
// the names start four bytes earlier.
constexpr size_t kMountFixed = 8;

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The value of a row of a per-drive table (world lock held); empty for none.
std::string TableValue(std::string_view file, char16_t drive, const std::string& relative) {
  // The table is looked up with find, so that reading does not add an empty one to the world. A
  // missing table, drive or row gives the same empty string, and the first row with the key wins;
  // the writers below erase the old row before adding a new one.
  const World& world = CurrentWorld();
  const auto table = world.files.find(std::string(file));
  if (table == world.files.end()) return {};
  const Section* section = table->second.Find(std::string(1, static_cast<char>(drive)));
  if (section == nullptr) return {};
  for (const Entry& entry : section->entries) {
    if (entry.key == relative) return entry.value;
  }
  return {};
}

// The two values of a row in the junctions table. A path without a row is an ordinary file link,
// if it is a link at all.
constexpr char kJunctionRow[] = "yes";
constexpr char kDirectoryLinkRow[] = "directory";

// Takes the world lock itself. The lock is a plain std::mutex, so a caller that already holds it
// must use TableValue instead or it would deadlock.
bool IsJunction(char16_t drive, const std::string& relative) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return TableValue(kJunctions, drive, relative) == kJunctionRow;
}

// Volume-relative bytes ("a/b") as Windows entries ("a\b"), and back.
std::u16string WindowsEntries(std::string_view bytes) {
  std::u16string out;
  // The bound is "<=" so that the piece after the last separator is handled too, even an empty
  // one: "/etc/x" is cut into "", "etc" and "x" and comes out as "\etc\x". After the last piece
  // start is size + 1, which ends the loop.
  for (size_t start = 0; start <= bytes.size();) {
    size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (start > 0) out.push_back(u'\\');
    out += WindowsName(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Fails on the first entry LinuxName refuses, and *bytes then holds just the entries before it, so
// a caller must not use it after false.
bool LinuxEntries(std::u16string_view text, std::string* bytes) {
  bytes->clear();
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(u'\\', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::string name;
    if (!LinuxName(text.substr(start, end - start), &name)) return false;
    if (start > 0) bytes->push_back('/');
    *bytes += name;
    start = end + 1;
  }
  return true;
}

// An empty relative path gives the volume's root with its separator, "C:\".
std::u16string WindowsPathOf(char16_t drive, const std::string& relative) {
  return std::u16string(1, drive) + u":\\" + WindowsEntries(relative);
}

// Turns the bytes stored in a Linux link into the names Windows would read, in three forms: a
// relative target (flagged), a path on one of the world's volumes (substitute with the kernel
// prefix) and any other host path (neither flag nor prefix). LinkTargetPath tells the forms apart
// by exactly these marks, and LinkBytesOf goes the other way.
LinkTarget TargetOf(const std::string& target) {
  LinkTarget out;
  if (target.empty() || target.front() != '/') {
    out.substitute = out.print = WindowsEntries(target);
    out.flags = SYMLINK_FLAG_RELATIVE;
    return out;
  }
  for (const auto& [drive, directory] : VolumeHostDirectories()) {
    // The character after the directory must be '/', or a volume at "/w/c" would also claim
    // "/w/cd/x". Equality is tested first, so the index is reached with a longer target.
    if (target == directory || (target.starts_with(directory) && target[directory.size()] == '/')) {
      const std::string rest = target.substr(std::min(target.size(), directory.size() + 1));
      out.print = WindowsPathOf(drive, rest);
      out.substitute = std::u16string(kNtPrefix) + out.print;
      return out;
    }
  }
  out.substitute = out.print = WindowsEntries(target);
  return out;
}

// Little-endian, as reparse records are, and just the low 16 bits of the value; a larger length
// would be cut here, which is why ReparseRecord checks a link's whole record size afterwards.
void Put16(std::string* bytes, size_t at, size_t value) {
  (*bytes)[at] = static_cast<char>(value & 0xFF);
  (*bytes)[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher ones: 0C 00 00 A0 reads as 0xA000000C, the symbolic link tag. It checks no bounds;
// ParseReparseRecord does so before it calls.
uint32_t Get(std::string_view bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The text's UTF-16 units as raw bytes in the machine's own order, two per unit and without a
// terminator.
std::string Units(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// A symbolic link's record: the names follow each other without terminators; a mount point's
// each with its terminator, which the lengths leave out.
std::string MakeRecord(DWORD tag, const LinkTarget& target) {
  const bool link = tag == IO_REPARSE_TAG_SYMLINK;
  const size_t fixed = link ? kSymlinkFixed : kMountFixed;
  const size_t terminator = link ? 0 : sizeof(char16_t);
  const std::string substitute = Units(target.substitute);
  const std::string print = Units(target.print);
  // Zero-filled, so the reserved 16 bits at offset 6 need no write of their own.
  std::string record(W32SIM_REPARSE_HEADER_SIZE + fixed, '\0');
  Put32(&record, 0, tag);
  // Name offsets count from the start of the name area, not of the record, so the substitute name
  // is at 0.
  Put16(&record, 8, 0);
  Put16(&record, 10, substitute.size());
  Put16(&record, 12, substitute.size() + terminator);
  Put16(&record, 14, print.size());
  if (link) Put32(&record, 16, target.flags);
  record += substitute;
  record.append(terminator, '\0');
  record += print;
  record.append(terminator, '\0');
  // Written last, because the length covers everything after the header and the names have only
  // now been added.
  Put16(&record, 4, record.size() - W32SIM_REPARSE_HEADER_SIZE);
  return record;
}

}  // namespace

// Expects a status taken without following links, or no link would be seen here. A link is a
// symbolic link unless the junctions table marks its path; a directory counts where a volume is
// mounted on it; anything else gives 0. IsJunction takes the world lock, so it must not be held by
// the caller.
DWORD ReparseTag(char16_t drive, const std::string& relative, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) {
    return IsJunction(drive, relative) ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  }
  std::u16string volume;
  // The empty path is the volume's own root, which is left out: a mount point is a folder inside
  // another volume.
  if (S_ISDIR(status.st_mode) && !relative.empty() &&
      VolumeMountedAt(WindowsPathOf(drive, relative), &volume)) {
    return IO_REPARSE_TAG_MOUNT_POINT;
  }
  return 0;
}

// Builds the record of the entry `name` in the open directory `parent`; `drive` and `relative`
// must name the same entry, since they are the keys to the tables and to the mounted volumes.
// *record is set once the tag is known and the target read, so most failures leave it alone.
DWORD ReparseRecord(char16_t drive, const std::string& relative, int parent,
                    const std::string& name, std::string* record) {
  struct stat status {};
  if (fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrorFromErrno(errno);
  }
  const DWORD tag = ReparseTag(drive, relative, status);
  if (tag == 0) return ERROR_NOT_A_REPARSE_POINT;
  if (S_ISDIR(status.st_mode)) {
    std::u16string volume;
    // ReparseTag says only that a volume is mounted here, so its name is asked for again. If the
    // mount has gone in between, the folder is an ordinary one and is reported as such.
    if (!VolumeMountedAt(WindowsPathOf(drive, relative), &volume)) return ERROR_NOT_A_REPARSE_POINT;
    // "\\?\Volume{...}\" in its kernel form.
    LinkTarget target;
    target.substitute = std::u16string(kNtPrefix) + volume.substr(kNtPrefix.size());
    *record = MakeRecord(tag, target);
    return ERROR_SUCCESS;
  }
  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
  const ssize_t length = readlinkat(parent, name.c_str(), bytes.data(), bytes.size());
  if (length < 0) return ErrorFromErrno(errno);
  // readlinkat writes no terminator and returns the count, so the buffer is cut to that; otherwise
  // the spare zero byte would become part of the target.
  bytes.resize(static_cast<size_t>(length));
  LinkTarget target = TargetOf(bytes);
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) target.flags = 0;
  *record = MakeRecord(tag, target);
  // Checked on the finished record. A name too long for the 16-bit length fields also makes the
  // record exceed this limit, so a link record with cut lengths is refused here.
  if (record->size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Gives the full Windows path a link leads to, one step only: the result may itself be a link. It
// covers entries that are links on disk, symbolic links and junctions alike; a folder with a
// volume mounted on it is refused as no reparse point, and so is an entry that cannot be read.
DWORD LinkTargetPath(const ResolvedPath& link, std::u16string* path) {
  struct stat status {};
  // The root test comes first because a root is no entry of a parent folder, and the rest of the
  // test looks the link up by name in its parent.
  if (link.IsRoot() || fstatat(link.parent, link.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(status.st_mode)) {
    return ERROR_NOT_A_REPARSE_POINT;
  }
  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');
  const ssize_t length = readlinkat(link.parent, link.name.c_str(), bytes.data(), bytes.size());
  if (length < 0) return ErrorFromErrno(errno);
  bytes.resize(static_cast<size_t>(length));
  const LinkTarget target = TargetOf(bytes);
  if ((target.flags & SYMLINK_FLAG_RELATIVE) == 0) {
    // A host path on none of the world's volumes names nothing Windows could reach.
    if (!target.substitute.starts_with(kNtPrefix)) return ERROR_PATH_NOT_FOUND;
    *path = target.print;
    return ERROR_SUCCESS;
  }
  // Taken from the link's folder as Windows does, by names alone: ".." above the volume's root
  // leads nowhere.
  const auto depth =
      static_cast<size_t>(std::count(link.relative.begin(), link.relative.end(), '/')) + 1;
  // Steps back over one separator per entry to find where the volume's root ends. For "C:\a\b\l"
  // with the relative path "a/b/l" the depth is 3 and root moves from 8 to 6, 4 and 2, the
  // backslash after "C:". Counting from the end leaves whatever prefix the path has untouched. The
  // test root > 0 keeps root - 1 from wrapping.
  size_t root = link.windows.size();
  for (size_t i = 0; i < depth && root != std::u16string::npos && root > 0; ++i) {
    root = link.windows.rfind(u'\\', root - 1);
  }
  if (root == std::u16string::npos) return ERROR_PATH_NOT_FOUND;
  std::vector<std::u16string> entries;
  // Adds the names of `text` to entries, passing over empty ones and ".". Only with `climbs` does
  // ".." remove the entry before it, and only then can the result be false, when there is nothing
  // left to remove.
  const auto split = [&entries](std::u16string_view text, bool climbs) {
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find(u'\\', start);
      if (end == std::u16string_view::npos) end = text.size();
      const std::u16string_view entry = text.substr(start, end - start);
      // Moved on before the tests below, so that their continue cannot repeat the same entry.
      start = end + 1;
      if (entry.empty() || entry == u".") continue;
      if (climbs && entry == u"..") {
        if (entries.empty()) return false;
        entries.pop_back();
        continue;
      }
      entries.emplace_back(entry);
    }
    return true;
  };
  // The link's own path is taken literally and this call cannot fail, so its result is not looked
  // at.
  split(std::u16string_view(link.windows).substr(root + 1), false);
  // Drops the link's own name, since a relative target counts from the folder that holds the link.
  entries.pop_back();
  // For the link "C:\a\b\l" entries is now a, b. The target "..\..\x" removes both and adds x,
  // giving "C:\x"; one more ".." finds entries empty and fails.
  if (!split(target.substitute, true)) return ERROR_PATH_NOT_FOUND;
  *path = link.windows.substr(0, root);
  for (const std::u16string& entry : entries) *path += u"\\" + entry;
  // Without an entry the path would end as "C:", which Windows reads as the current folder of that
  // drive rather than its root.
  if (entries.empty()) path->push_back(u'\\');
  return ERROR_SUCCESS;
}

// Answers from the path the file was opened by, resolved anew, not from the open descriptor.
// *returned is written when bytes are copied, that is with ERROR_SUCCESS or ERROR_MORE_DATA, and
// must not be null.
DWORD FileControl(const OpenFileFacts& file, DWORD code, void* out, DWORD outSize,
                  DWORD* returned) {
  if (code != FSCTL_GET_REPARSE_POINT) return ERROR_INVALID_FUNCTION;
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(file.path.c_str(), &parsed);
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, false, &entry);
  if (error != ERROR_SUCCESS) return error;
  if (entry.IsRoot()) return ERROR_NOT_A_REPARSE_POINT;
  std::string record;
  if (const DWORD failed =
          ReparseRecord(entry.drive, entry.relative, entry.parent, entry.name, &record)) {
    return failed;
  }
  // Less than a header is refused outright, as the caller could not even read the record's length
  // from it.
  if (out == nullptr || outSize < W32SIM_REPARSE_HEADER_SIZE) return ERROR_INSUFFICIENT_BUFFER;
  // A short buffer still gets what fits: of a 44-byte record, 20 bytes go into a buffer of 20,
  // with ERROR_MORE_DATA. The header is among them, so the caller can work out the full size from
  // its length field.
  const auto copied = static_cast<DWORD>(std::min<size_t>(outSize, record.size()));
  std::memcpy(out, record.data(), copied);
  *returned = copied;
  return copied < record.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// The reverse of MakeRecord, for records from a caller. On false the outputs may be partly set:
// *tag once a whole header is there, the substitute name if just the print name is bad.
bool ParseReparseRecord(std::string_view record, DWORD* tag, LinkTarget* target) {
  if (record.size() < W32SIM_REPARSE_HEADER_SIZE) return false;
  *tag = Get(record, 0, 4);
  const size_t length = Get(record, 4, 2);
  // The length must match exactly; neither a cut record nor trailing bytes are accepted.
  if (W32SIM_REPARSE_HEADER_SIZE + length != record.size()) return false;
  const bool link = *tag == IO_REPARSE_TAG_SYMLINK;
  if (!link && *tag != IO_REPARSE_TAG_MOUNT_POINT) return false;
  const size_t fixed = link ? kSymlinkFixed : kMountFixed;
  // With this and the check above, the fixed fields read below, up to the flags at 16 to 19 of a
  // link, lie within the record.
  if (length < fixed) return false;
  const std::string_view names = record.substr(W32SIM_REPARSE_HEADER_SIZE + fixed);
  const size_t offsets[2] = {Get(record, 8, 2), Get(record, 12, 2)};
  const size_t lengths[2] = {Get(record, 10, 2), Get(record, 14, 2)};
  std::u16string* texts[2] = {&target->substitute, &target->print};
  for (int i = 0; i < 2; ++i) {
    // Offsets and lengths are in bytes and the names in two-byte units, so both must be even. The
    // offset is tested before it is subtracted, which keeps the unsigned difference from wrapping.
    // The names may lie in any order, as only their own bounds count.
    if (offsets[i] % 2 != 0 || lengths[i] % 2 != 0 || offsets[i] > names.size() ||
        lengths[i] > names.size() - offsets[i]) {
      return false;
    }
    texts[i]->resize(lengths[i] / 2);
    // Copied rather than read through a char16_t pointer, since the record's bytes need not be
    // aligned for one.
    std::memcpy(texts[i]->data(), names.data() + offsets[i], lengths[i]);
  }
  // A mount point has no flags; its names already begin at offset 16.
  target->flags = link ? Get(record, 16, 4) : 0;
  return true;
}

// The bytes to store in a Linux link, the reverse of TargetOf. It goes by the substitute name and
// the flags; the print name is not read.
DWORD LinkBytesOf(const LinkTarget& target, std::string* bytes) {
  std::u16string_view name = target.substitute;
  if ((target.flags & SYMLINK_FLAG_RELATIVE) != 0) {
    return LinuxEntries(name, bytes) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
  }
  if (name.starts_with(kNtPrefix)) {
    name.remove_prefix(kNtPrefix.size());
    // A drive's path; a volume's own name is no target a link of this machine can hold.
    if (name.size() < 3 || name[1] != u':' || name[2] != u'\\') return ERROR_NOT_SUPPORTED;
    // Clearing bit 0x20 turns an ASCII letter to upper case, 'c' (0x63) to 'C' (0x43), to match
    // the volumes' letters.
    const auto drive = static_cast<char16_t>(name[0] & ~0x20);
    for (const auto& [letter, directory] : VolumeHostDirectories()) {
      if (letter != drive) continue;
      std::string rest;
      if (!LinuxEntries(name.substr(3), &rest)) return ERROR_INVALID_DATA;
      *bytes = rest.empty() ? directory : directory + "/" + rest;
      return ERROR_SUCCESS;
    }
    return ERROR_PATH_NOT_FOUND;
  }
  // Without flag or prefix, the name must have the rooted form TargetOf gives to host paths on no
  // volume, such as "\etc\x".
  if (!name.starts_with(u"\\")) return ERROR_INVALID_DATA;
  return LinuxEntries(name, bytes) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// A Linux link does not say whether it is meant for a file or a directory, so the row written by
// MarkLink keeps that. This reads the row alone and does not look at the disk. It takes the world
// lock itself.
bool IsDirectoryLink(char16_t drive, const std::string& relative) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return TableValue(kJunctions, drive, relative) == kDirectoryLinkRow;
}

// Records the kind of the link at a path. kFile is the kind without a row, so for it an existing
// row is removed, which keeps a new file link from inheriting the mark of an earlier link at the
// same path. Takes the world lock, which must not be held.
DWORD MarkLink(char16_t drive, const std::string& relative, LinkKind kind) {
  const bool marked = kind != LinkKind::kFile;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& table = world.files[kJunctions];
  const std::string name(1, static_cast<char>(drive));
  Section* section = nullptr;
  for (Section& one : table.sections) {
    if (one.name == name) section = &one;
  }
  if (section == nullptr) {
    if (!marked) return ERROR_SUCCESS;
    table.sections.push_back({name, {}});
    // Taken after the push_back, as growing the vector may move its sections.
    section = &table.sections.back();
  }
  const size_t before = section->entries.size();
  // Removed before a new one is added, so a path marked again has one row with its latest kind.
  std::erase_if(section->entries, [&](const Entry& entry) { return entry.key == relative; });
  // Nothing was there to remove, so the world file need not be written again.
  if (!marked && section->entries.size() == before) return ERROR_SUCCESS;
  if (marked) {
    section->entries.push_back(
        {relative, kind == LinkKind::kJunction ? kJunctionRow : kDirectoryLinkRow});
  }
  return SaveWorldFile(world, kJunctions);
}

namespace {

// Rewrites the rows of `relative` and beneath it in both per-drive tables: to `to` (and its
// entries beneath), or away where `to` is null.
void RewriteEntryRows(char16_t drive, const std::string& relative, const std::string* to) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  for (const char* name : {kJunctions, kShortNames}) {
    const auto table = world.files.find(name);
    if (table == world.files.end()) continue;
    bool changed = false;
    for (Section& section : table->second.sections) {
      if (section.name != std::string(1, static_cast<char>(drive))) continue;
      std::vector<Entry> kept;
      for (Entry& row : section.entries) {
        // The '/' after the prefix marks a real child: for "a/b" the rows "a/b" and "a/b/c" match,
        // but "a/bc" does not.
        const bool beneath = row.key == relative ||
                             (row.key.starts_with(relative) && row.key.size() > relative.size() &&
                              row.key[relative.size()] == '/');
        if (!beneath) {
          kept.push_back(std::move(row));
          continue;
        }
        changed = true;
        // Only the leading part is exchanged: moving "a/b" to "x" turns "a/b/c" into "x/c", and
        // "a/b" itself into "x", since its remainder is empty.
        if (to != nullptr) kept.push_back({*to + row.key.substr(relative.size()), row.value});
      }
      section.entries = std::move(kept);
    }
    // A table without a matching row is not written again.
    if (changed) (void)SaveWorldFile(world, name);
  }
}

}  // namespace

// Takes away the junction marks and short names of an entry and of what lies beneath it. Rows left
// behind would apply to whatever is later created at the same path.
void ForgetEntryRows(char16_t drive, const std::string& relative) {
  RewriteEntryRows(drive, relative, nullptr);
}

// Carries the rows over to the new path. One drive serves both paths, so this fits a move within a
// volume. Takes the world lock.
void MoveEntryRows(char16_t drive, const std::string& from, const std::string& to) {
  RewriteEntryRows(drive, from, &to);
}

// The table's short name for an entry, or empty if it has none. Takes the world lock itself, for
// the lookup alone; the value is a copy and is converted after the lock is released.
std::u16string ShortNameOf(char16_t drive, const std::string& relative) {
  std::string value;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    value = TableValue(kShortNames, drive, relative);
  }
  std::u16string name;
  // Twelve units are eight, a dot and three. A row that is longer or does not convert counts as no
  // short name.
  return Utf16FromWtf8(value, &name) && name.size() <= 12 ? name : std::u16string();
}

}  // namespace w32sim

namespace {

using namespace w32sim;

// The path as given up to its entries (a long-path prefix kept, a trailing separator too), with
// the entries given.
std::u16string RebuiltPath(const std::u16string& given, char16_t drive,
                           const std::vector<std::u16string>& entries) {
  // The drive and ":\" are written in any case, and separators come out as single backslashes:
  // "\\?\C:/a/" with the entry "a" gives "\\?\C:\a\".
  std::u16string text =
      given.starts_with(u"\\\\?\\") ? std::u16string(u"\\\\?\\") : std::u16string();
  text.push_back(drive);
  text += u":\\";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text.push_back(u'\\');
    text += entries[i];
  }
  // Not for a bare root, whose "C:\" already ends with the separator.
  if (!given.empty() && (given.back() == u'\\' || given.back() == u'/') && !entries.empty()) {
    text.push_back(u'\\');
  }
  return text;
}

// The path into the buffer: its length, or the size it needs (its end included) where it does
// not fit whole.
DWORD CopiedPath(const std::u16string& text, LPWSTR buffer, DWORD size) {
  const auto units = static_cast<DWORD>(text.size());
  // For "C:\a" (4 units) a size of 4 returns 5 and writes nothing, while a size of 5 returns 4. A
  // result greater than the size given therefore means that the path did not fit.
  if (buffer == nullptr || size <= units) return units + 1;
  std::copy(text.begin(), text.end(), buffer);
  buffer[units] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return units;
}

// A search's names of a file's links, handed out one by one; FindClose ends it.
class LinkNameSearch : public ServedObject {
 public:
  explicit LinkNameSearch(std::vector<std::u16string> names) : names(std::move(names)) {}
  bool EndsWithFindClose() const override { return true; }
  std::mutex lock;
  std::vector<std::u16string> names;
  // Index of the name to hand out next; equal to names.size() once the search is at its end.
  size_t next = 0;  // guarded by lock
};

// Every volume-relative path of an entry with the device and inode, beneath the directory
// `root` holds open (relative "" for the volume's own), depth first, links not followed.
void FindLinks(int root, dev_t device, ino_t inode, std::vector<std::string>* found) {
  std::vector<std::pair<int, std::string>> pending;
  // Opening "." anew gives a descriptor with its own read position. closedir below closes it,
  // while `root` belongs to the caller and has to stay open.
  const int first = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (first >= 0) pending.emplace_back(first, std::string());
  while (!pending.empty()) {
    // Moved out before pop_back, which destroys the element.
    auto [descriptor, relative] = std::move(pending.back());
    pending.pop_back();
    DIR* stream = fdopendir(descriptor);
    if (stream == nullptr) {
      // From here on a successful fdopendir owns the descriptor and closedir releases it; after a
      // failed one it is still this function's to close.
      close(descriptor);
      continue;
    }
    while (const dirent* entry = readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status {};
      if (fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path =
          relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      if (S_ISDIR(status.st_mode)) {
        const int next =
            openat(dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) pending.emplace_back(next, path);
      } else if (status.st_dev == device && status.st_ino == inode) {
        found->push_back(path);
      }
    }
    closedir(stream);
  }
}

// "\dir\name" of a volume-relative path. Appended piece by piece: GCC 12 at -O3 takes
// literal + std::u16string for an overlapping copy.
std::u16string RootedName(const std::string& relative) {
  std::u16string name(1, u'\\');
  name += WindowsEntries(relative);
  return name;
}

// On entry *length is the buffer's size in characters, on return the size needed or used,
// terminator included in both cases: "\a\b" needs 5. A null buffer asks for the size and fails
// with ERROR_MORE_DATA.
BOOL HandName(const std::u16string& name, DWORD* length, LPWSTR out) {
  const auto needed = static_cast<DWORD>(name.size() + 1);
  if (out == nullptr || *length < needed) {
    *length = needed;
    return FailWith(ERROR_MORE_DATA);
  }
  std::memcpy(out, name.c_str(), needed * sizeof(WCHAR));
  *length = needed;
  return TRUE;
}

// An 8.3 name, upper case: one to eight characters, then a dot and one to three.
bool ShortForm(std::u16string_view name, std::u16string* upper) {
  // The first dot divides the name, and the loop below allows a dot at that place alone.
  // "readme.txt" has a base of 6 and an extension of 3 and becomes "README.TXT"; "a.b.c" passes
  // the length test with 1 and 3 but fails at its second dot.
  const size_t dot = name.find(u'.');
  const size_t base = dot == std::u16string_view::npos ? name.size() : dot;
  const size_t extension = dot == std::u16string_view::npos ? 0 : name.size() - dot - 1;
  // Refuses an empty base as in ".txt" and a dot with nothing after it as in "name.".
  if (base == 0 || base > 8 || extension > 3 ||
      (dot != std::u16string_view::npos && extension == 0)) {
    return false;
  }
  upper->clear();
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t unit = name[i];
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    const bool allowed =
        (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
        std::u16string_view(u"!#$%&'()-@^_`{}~").find(unit) != std::u16string_view::npos ||
        (i == dot);
    if (!allowed) return false;
    upper->push_back(unit);
  }
  return true;
}

}  // namespace

HANDLE FindFirstFileNameW(LPCWSTR path, DWORD flags, DWORD* length, LPWSTR name) {
  {
    // The world lock is held for EnterCall alone and released before the file system is touched.
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindFirstFileNameW")) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (path == nullptr || length == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(path, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, &entry);
  struct stat status {};
  if (error == ERROR_SUCCESS &&
      fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = ErrorFromErrno(errno);
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The name asked for comes first whatever order the walk finds the links in, and is left out of
  // the names added below so that it appears once.
  std::vector<std::u16string> names{RootedName(entry.relative)};
  // The walk reads the whole volume, so it is made only for a file whose link count says there are
  // more names.
  if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
    std::vector<std::string> found;
    FindLinks(entry.volume->descriptor, status.st_dev, status.st_ino, &found);
    for (const std::string& other : found) {
      if (other != entry.relative) names.push_back(RootedName(other));
    }
  }
  // The first name is handed over before any handle exists. If the buffer is too small, the call
  // fails with the needed size and leaves nothing to close, and the caller simply starts again.
  if (!HandName(names.front(), length, name)) return INVALID_HANDLE_VALUE;
  auto search = std::make_shared<LinkNameSearch>(std::move(names));
  // Name 0 has just been given out.
  search->next = 1;
  return AddServedHandle(std::move(search));
}

BOOL FindNextFileNameW(HANDLE find, DWORD* length, LPWSTR name) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("FindNextFileNameW")) return FailWith(error);
  }
  // A handle of another kind casts to null and is refused like an unknown one. The shared pointer
  // keeps the search alive during this call even if another thread closes the handle.
  const auto search = std::dynamic_pointer_cast<LinkNameSearch>(FindServed(find));
  if (search == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  if (length == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  const std::lock_guard<std::mutex> lock(search->lock);
  if (search->next >= search->names.size()) return FailWith(ERROR_HANDLE_EOF);
  // The position moves on only after success, so a caller whose buffer was too small gets the same
  // name on the next call.
  if (!HandName(search->names[search->next], length, name)) return FALSE;
  ++search->next;
  return TRUE;
}

// Sets, replaces or, with an empty string, removes the short name in the world's table; nothing
// changes on disk. It needs the restore privilege and a handle opened with delete access.
BOOL SetFileShortNameW(HANDLE file, LPCWSTR shortName) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("SetFileShortNameW")) return FailWith(error);
    if (!PrivilegeEnabled(CurrentWorld(), "SeRestorePrivilege")) {
      return FailWith(ERROR_PRIVILEGE_NOT_HELD);
    }
  }
  OpenFileFacts facts;
  if (!FindOpenFile(file, &facts)) return FailWith(ERROR_INVALID_HANDLE);
  if (!facts.deleteAccess) return FailWith(ERROR_ACCESS_DENIED);
  if (shortName == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  std::u16string upper;
  const std::u16string_view given = shortName;
  // An empty name skips the check and leaves `upper` empty, which means removal in the steps
  // below.
  if (!given.empty() && !ShortForm(given, &upper)) return FailWith(ERROR_INVALID_PARAMETER);
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(facts.path.c_str(), &parsed);
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, false, &entry);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if (entry.IsRoot()) return FailWith(ERROR_INVALID_PARAMETER);
  // The folder's part of the path with its trailing slash, "a/b/" for "a/b/c", or empty at the top
  // of the volume, so that it can serve as a prefix of the siblings' rows.
  const size_t cut = entry.relative.rfind('/');
  const std::string directory =
      cut == std::string::npos ? std::string() : entry.relative.substr(0, cut + 1);
  if (!upper.empty()) {
    // Another entry of the directory holding the name, long or short.
    std::string linux;
    std::string found;
    // Compared without regard to case against the folder's entries on disk. Finding the entry
    // itself is no conflict: a file may have its own name as its short name.
    if (LinuxName(upper, &linux) && FindFolded(entry.parent, linux, &found) &&
        found != entry.name) {
      return FailWith(ERROR_ALREADY_EXISTS);
    }
  }
  // Held from here to the save, so that no other call can add the same short name between the
  // check and the write.
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  TextFile& table = world.files[kShortNames];
  const std::string drive(1, static_cast<char>(entry.drive));
  Section* section = nullptr;
  for (Section& one : table.sections) {
    if (one.name == drive) section = &one;
  }
  if (section == nullptr) {
    table.sections.push_back({drive, {}});
    section = &table.sections.back();
  }
  const std::string value = Wtf8FromUtf16(upper);
  for (const Entry& row : section->entries) {
    const bool sibling =
        row.key.starts_with(directory) && row.key.find('/', directory.size()) == std::string::npos;
    struct stat status {};
    const std::string rowName = row.key.substr(directory.size());
    if (!upper.empty() && sibling && row.key != entry.relative &&
        FoldBytes(row.value) == FoldBytes(value) &&
        fstatat(entry.parent, rowName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return FailWith(ERROR_ALREADY_EXISTS);
    }
  }
  // The old row goes first, so an entry has one short name; for an empty name this is the whole
  // change.
  std::erase_if(section->entries, [&](const Entry& row) { return row.key == entry.relative; });
  if (!upper.empty()) section->entries.push_back({entry.relative, value});
  error = SaveWorldFile(world, kShortNames);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("GetLongPathNameW")) {
      SetLastError(error);
      return 0;
    }
  }
  WindowsPath parsed;
  DWORD error =
      shortPath == nullptr ? ERROR_INVALID_PARAMETER : ParseWindowsPath(shortPath, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  // Entry by entry: the name as the volume holds it, else the entry whose short name it is.
  WindowsPath walked;
  walked.drive = parsed.drive;
  std::string relative;
  for (size_t i = 0; i < parsed.entries.size(); ++i) {
    // Each round resolves the path up to this entry, and the entry is then replaced by its stored
    // name, so that the next round starts from real folders. With the row "Program Files" =
    // "PROGRA~1", "C:\PROGRA~1\app" becomes "C:\Program Files" in round one, and round two looks
    // for app in there.
    walked.entries.push_back(parsed.entries[i]);
    ResolvedPath entry;
    error = ResolvePath(walked, true, &entry);
    struct stat status {};
    bool found = error == ERROR_SUCCESS &&
                 fstatat(entry.parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (found) {
      // Takes the spelling on the volume, which may differ from the given one in case.
      walked.entries.back() = WindowsName(entry.name);
    } else if (error == ERROR_SUCCESS) {
      // The parent's part of the path with its slash: "a/PROGRA~1" less the 8 characters of its
      // name leaves "a/".
      const std::string directory =
          entry.relative.substr(0, entry.relative.size() - entry.name.size());
      const std::lock_guard<std::mutex> lock(WorldLock());
      const World& world = CurrentWorld();
      const auto table = world.files.find(kShortNames);
      const Section* section =
          table == world.files.end()
              ? nullptr
              : table->second.Find(std::string(1, static_cast<char>(parsed.drive)));
      for (const Entry& row : section != nullptr ? section->entries : std::vector<Entry>()) {
        // Only direct children of this folder count; the same short name may be in use in another
        // folder.
        if (!row.key.starts_with(directory) ||
            row.key.find('/', directory.size()) != std::string::npos ||
            FoldBytes(row.value) != FoldBytes(Wtf8FromUtf16(parsed.entries[i]))) {
          continue;
        }
        const std::string name = row.key.substr(directory.size());
        // A row left from an entry that is gone is passed over, and a later row may still match.
        if (fstatat(entry.parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        walked.entries.back() = WindowsName(name);
        found = true;
        break;
      }
    }
    if (!found) {
      // As Windows does, a missing last entry is a missing file and a missing earlier one a
      // missing path. This replaces any error ResolvePath gave.
      SetLastError(i + 1 < parsed.entries.size() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
      return 0;
    }
  }
  const std::u16string text = RebuiltPath(shortPath, parsed.drive, walked.entries);
  return CopiedPath(text, longPath, size);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
  if (longPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The path must exist; the failing call has already set the last error.
  if (GetFileAttributesW(longPath) == INVALID_FILE_ATTRIBUTES) return 0;
  WindowsPath parsed;
  if (ParseWindowsPath(longPath, &parsed) != ERROR_SUCCESS || parsed.drive == 0) {
    // Without a drive there is no table section to look in, so the path is returned as given.
    return CopiedPath(longPath, shortPath, size);
  }
  // Entry by entry: the short name the world's table gives it, else the name as given (the
  // volumes make no 8.3 names of their own, as where their making is switched off).
  WindowsPath walked;
  walked.drive = parsed.drive;
  for (const std::u16string& name : parsed.entries) {
    walked.entries.push_back(name);
    ResolvedPath entry;
    if (ResolvePath(walked, true, &entry) != ERROR_SUCCESS) continue;
    // ShortNameOf takes the world lock, so it is not held across this loop.
    const std::u16string shortName = ShortNameOf(parsed.drive, entry.relative);
    if (!shortName.empty()) walked.entries.back() = shortName;
  }
  return CopiedPath(RebuiltPath(longPath, parsed.drive, walked.entries), shortPath, size);
}

BOOL CreateHardLinkW(LPCWSTR link, LPCWSTR existing, SECURITY_ATTRIBUTES*) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CreateHardLinkW")) return FailWith(error);
  }
  if (link == nullptr || existing == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  WindowsPath parsedLink;
  WindowsPath parsedExisting;
  ResolvedPath to;
  ResolvedPath from;
  DWORD error = ParseWindowsPath(link, &parsedLink);
  if (error == ERROR_SUCCESS) error = ParseWindowsPath(existing, &parsedExisting);
  if (error == ERROR_SUCCESS && (parsedLink.drive == 0 || parsedExisting.drive == 0)) {
    error = ERROR_FILE_NOT_FOUND;
  }
  // Hard links cannot cross volumes; the drives are compared before either path is resolved.
  if (error == ERROR_SUCCESS && parsedLink.drive != parsedExisting.drive) {
    error = ERROR_NOT_SAME_DEVICE;
  }
  if (error == ERROR_SUCCESS) error = ResolvePath(parsedExisting, true, &from);
  if (error == ERROR_SUCCESS) error = ResolvePath(parsedLink, true, &to);
  if (error != ERROR_SUCCESS) return FailWith(error);
  struct stat status {};
  if (fstatat(from.parent, from.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWith(ErrorFromErrno(errno));
  }
  // Directories cannot be given hard links, and a root has no name to create.
  if (S_ISDIR(status.st_mode) || to.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  // The order is the reverse of this function's own: the existing file first, then the new name.
  // With flags 0, linkat does not follow a symbolic link but links the link itself.
  if (linkat(from.parent, from.name.c_str(), to.parent, to.name.c_str(), 0) != 0) {
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) {
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CreateSymbolicLinkW")) return FailWith(error);
  }
  if (link == nullptr || target == nullptr ||
      (flags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) !=
          0) {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  std::u16string_view text = target;
  // "\\?\C:\a" is thereby handled like "C:\a". The emptiness test follows because the prefix may
  // have been the whole text.
  if (text.starts_with(u"\\\\?\\")) text.remove_prefix(4);
  if (text.empty()) return FailWith(ERROR_INVALID_PARAMETER);
  WindowsPath parsed;
  ResolvedPath entry;
  DWORD error = ParseWindowsPath(link, &parsed);
  if (error == ERROR_SUCCESS && parsed.drive == 0) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS) error = ResolvePath(parsed, true, &entry);
  if (error != ERROR_SUCCESS) return FailWith(error);
  // A drive's path is absolute, "\\dir" one of the link's own drive; anything else is taken
  // from the link's folder.
  LinkTarget named;
  // Any text with a colon in second place counts as a drive's path. "C:x", without the backslash,
  // also comes here and is refused by LinkBytesOf with ERROR_NOT_SUPPORTED.
  if (text.size() >= 2 && text[1] == u':') {
    named.print = std::u16string(text);
  } else if (text.front() == u'\\') {
    // On a link of drive C, "\dir" becomes "C:\dir".
    named.print = std::u16string(1, parsed.drive) + u":" + std::u16string(text);
  } else {
    named.substitute = named.print = std::u16string(text);
    named.flags = SYMLINK_FLAG_RELATIVE;
  }
  if (named.flags == 0) named.substitute = std::u16string(kNtPrefix) + named.print;
  std::string bytes;
  // Converted before anything is created, so a target that cannot be stored leaves no link behind.
  // The target itself need not exist.
  if (const DWORD failed = LinkBytesOf(named, &bytes)) return FailWith(failed);
  if (entry.IsRoot()) return FailWith(ERROR_ACCESS_DENIED);
  if (symlinkat(bytes.c_str(), entry.parent, entry.name.c_str()) != 0) {
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno));
  }
  // The kind comes from the caller's flag, not from what the target is. The other permitted flag
  // passes the check above and has no further effect.
  const LinkKind kind =
      (flags & SYMBOLIC_LINK_FLAG_DIRECTORY) != 0 ? LinkKind::kDirectory : LinkKind::kFile;
  // The row can only follow the link it describes. If it cannot be saved, the link is removed
  // again, so that no directory link is left that reads as a file link.
  if (const DWORD failed = MarkLink(entry.drive, entry.relative, kind)) {
    (void)unlinkat(entry.parent, entry.name.c_str(), 0);
    return FailWith(failed);
  }
  return TRUE;
}
