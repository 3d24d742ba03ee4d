// Windows paths onto the world's volumes: names mapped reversibly between UTF-16 and a volume's
// bytes, paths resolved entry by entry beneath the volume's directory without "..", without
// following a link and folding letter case, and the side table of attributes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "file_int.h"
#include "volume_int.h"
#include "w32sim/backup.h"
#include "w32sim/world.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

constexpr char16_t kRawByteBase = 0xDC00;   // + a byte that is not UTF-8
constexpr char16_t kReservedBase = 0xF000;  // + a character Windows keeps out of names
constexpr std::string_view kReservedCharacters = "<>:\"/\\|?*";
constexpr std::string_view kAttributeKey = "file";
// The attributes the side table keeps; the rest are the volume's own.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED;

bool IsReserved(uint32_t c) {
  return (c > 0 && c < 0x20) ||
         (c < 0x80 && kReservedCharacters.find(static_cast<char>(c)) != std::string_view::npos);
}

// The UTF-8 character at `i`: its code point and length, or 0 for a byte that starts none.
size_t DecodeUtf8(std::string_view bytes, size_t i, uint32_t* point) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  size_t length = 0;
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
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
  if (bytes.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *point = (*point << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && *point < 0x800) || (length == 4 && *point < 0x10000);
  const bool surrogate = *point >= 0xD800 && *point < 0xE000;
  if (overlong || surrogate || *point > 0x10FFFF) return 0;
  return length;
}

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

bool IsSeparator(char16_t c) {
  return c == u'\\' || c == u'/';
}

// The volume directory of a drive, beneath the world's own (world lock held); empty for none.
std::string VolumeRoot(char16_t drive) {
  const World& world = CurrentWorld();
  if (IsShadowDrive(drive)) return ShadowDirectory(world, drive);
  const auto drives = world.files.find("drives");
  if (world.directory.empty() || drives == world.files.end()) return {};
  const Section* section = drives->second.Find("drives");
  if (section == nullptr) return {};
  for (const Entry& entry : section->entries) {
    if (entry.key.size() != 1 || (entry.key[0] & ~0x20) != drive) continue;
    const std::string_view value = entry.value;
    if (value.empty() || value.front() == '/') return {};
    for (size_t start = 0; start <= value.size();) {
      size_t end = value.find('/', start);
      if (end == std::string_view::npos) end = value.size();
      if (value.substr(start, end - start) == "..") return {};
      start = end + 1;
    }
    return world.directory + "/" + entry.value;
  }
  return {};
}

}  // namespace

std::vector<std::pair<char16_t, std::string>> VolumeHostDirectories() {
  std::vector<std::pair<char16_t, std::string>> found;
  const std::lock_guard<std::mutex> lock(WorldLock());
  const World& world = CurrentWorld();
  const auto drives = world.files.find("drives");
  const Section* section = drives == world.files.end() ? nullptr : drives->second.Find("drives");
  for (const Entry& entry : section != nullptr ? section->entries : std::vector<Entry>()) {
    if (entry.key.size() != 1) continue;
    const auto drive = static_cast<char16_t>(entry.key[0] & ~0x20);
    const std::string directory = VolumeRoot(drive);
    char* real = directory.empty() ? nullptr : realpath(directory.c_str(), nullptr);
    if (real == nullptr) continue;
    found.emplace_back(drive, real);
    free(real);
  }
  return found;
}

namespace {

// Whether two names of a volume fold to the same Windows name. Folding changes only the ASCII
// letters, each of which is its own byte in either form, so the bytes compare as they are, with
// nothing made per entry of a folder that may hold thousands.
bool FoldToTheSame(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

bool FoldsCase(char16_t drive) {
  if (drive == 0 || IsShadowDrive(drive)) return false;
  const std::lock_guard<std::mutex> lock(WorldLock());
  const World& world = CurrentWorld();
  const auto drives = world.files.find("drives");
  const Section* section = drives == world.files.end() ? nullptr : drives->second.Find("case");
  if (section == nullptr) return false;
  for (const Entry& entry : section->entries) {
    if (entry.key.size() == 1 && (entry.key[0] & ~0x20) == drive) {
      return entry.value == "insensitive";
    }
  }
  return false;
}

bool FindFolded(int directory, const std::string& name, std::string* found) {
  const int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return false;
  DIR* stream = fdopendir(readable);
  if (stream == nullptr) {
    close(readable);
    return false;
  }
  // Names that differ only by case can both be on the host: the one of exactly the name given
  // wins, else the first in byte order, so every call names the same entry whatever order the
  // host lists them in.
  bool matched = false;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view candidate = entry->d_name;
    if (candidate == name) {
      *found = name;
      matched = true;
      break;
    }
    if ((!matched || candidate < *found) && FoldToTheSame(candidate, name)) {
      *found = candidate;
      matched = true;
    }
  }
  closedir(stream);
  return matched;
}

namespace {

// Opens the directory `name` of `directory`, never through a link; folds case when asked.
int OpenDirectoryEntry(int directory, std::string* name, bool foldCase) {
  int opened = openat(directory, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string found;
  if (opened < 0 && errno == ENOENT && foldCase && FindFolded(directory, *name, &found)) {
    *name = found;
    opened = openat(directory, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return opened;
}

// The directory above a path's last entry in one call, where each entry above it is there by
// the name given, none is a link and none leads out; -1 for anything else, which the entry by
// entry walk then resolves or names the error of. `names` gets the volume's names of the
// entries above the last.
int OpenParentAsNamed(int volume, const std::vector<std::u16string>& entries,
                      std::vector<std::string>* names) {
  std::string joined;
  names->resize(entries.size() - 1);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    std::string& name = (*names)[i];
    if (!LinuxName(entries[i], &name)) return -1;
    if (i > 0) joined.push_back('/');
    joined += name;
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, volume, joined.c_str(), &how, sizeof how));
}

}  // namespace

std::u16string WindowsName(std::string_view bytes) {
  std::u16string out;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t point = 0;
    const size_t length = DecodeUtf8(bytes, i, &point);
    // A private-use unit that would read back as a reserved character keeps its bytes raw.
    const bool ambiguous =
        point >= kReservedBase && point < kReservedBase + 0x80 && IsReserved(point - kReservedBase);
    if (length == 0 || ambiguous) {
      const size_t raw = length == 0 ? 1 : length;
      for (size_t k = 0; k < raw; ++k) {
        out.push_back(
            static_cast<char16_t>(kRawByteBase + static_cast<unsigned char>(bytes[i + k])));
      }
      i += raw;
      continue;
    }
    if (IsReserved(point)) {
      out.push_back(static_cast<char16_t>(kReservedBase + point));
    } else if (point >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return out;
}

bool LinuxName(std::u16string_view name, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit >= kRawByteBase + 0x80 && unit < kRawByteBase + 0x100) {
      bytes->push_back(static_cast<char>(unit - kRawByteBase));
    } else if (unit >= kReservedBase && unit < kReservedBase + 0x80 &&
               IsReserved(unit - kReservedBase)) {
      bytes->push_back(static_cast<char>(unit - kReservedBase));
    } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
               name[i + 1] < 0xE000) {
      AppendUtf8(0x10000 + ((unit - 0xD800u) << 10) + (name[i + 1] - 0xDC00u), bytes);
      ++i;
    } else if ((unit >= 0xD800 && unit < 0xE000) || unit == 0 || IsReserved(unit)) {
      return false;
    } else {
      AppendUtf8(unit, bytes);
    }
  }
  // Raw bytes that form a character, or the bytes of a unit that stands for a reserved one,
  // would name the entry another name also names: only a name that comes back is taken.
  return WindowsName(*bytes) == name;
}

// The entries of a path after its drive, each checked.
DWORD ParseEntries(std::u16string_view text, WindowsPath* out);

DWORD ParseWindowsPath(LPCWSTR path, WindowsPath* out) {
  *out = WindowsPath{};
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string_view text = path;
  std::u16string lettered;
  if (text.starts_with(kShadowDevicePrefix)) {
    // A shadow copy's device: its entries are those of the copy's own drive.
    out->drive = DriveOfPath(text);
    if (out->drive == 0) return ERROR_PATH_NOT_FOUND;
    text.remove_prefix(kShadowDevicePrefix.size());
    while (!text.empty() && text.front() >= u'0' && text.front() <= u'9') text.remove_prefix(1);
    if (!text.empty() && !IsSeparator(text.front())) return ERROR_PATH_NOT_FOUND;
    return ParseEntries(text, out);
  }
  if (text.starts_with(u"\\\\?\\")) {
    text.remove_prefix(4);
    // Unparsed, a drive without a path and a volume's GUID name are the volumes' devices.
    const bool drive = text.size() == 2 && text[1] == u':';
    const bool volume = text.starts_with(u"Volume{") && text.find(u'\\') == text.npos;
    if (drive || volume) {
      out->device = u"\\\\.\\" + std::u16string(text);
      return ERROR_SUCCESS;
    }
    // A path beneath a volume's GUID name is one beneath its drive letter.
    const size_t separator = text.find(u'\\');
    char16_t letter = 0;
    if (text.starts_with(u"Volume{") &&
        LetterOfVolumeName(u"\\\\?\\" + std::u16string(text.substr(0, separator + 1)), &letter)) {
      lettered = std::u16string(1, letter) + u":" + std::u16string(text.substr(separator));
      text = lettered;
    }
  }
  if (text.starts_with(u"\\\\.\\")) {
    if (text.size() == 4) return ERROR_INVALID_NAME;
    out->device = std::u16string(text);
    return ERROR_SUCCESS;
  }
  if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) return ERROR_BAD_NETPATH;
  const bool letter =
      text.size() >= 2 && text[1] == u':' &&
      ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
  // Without a current directory of its own, the stand-in holds no relative path.
  if (!letter || (text.size() > 2 && !IsSeparator(text[2]))) return ERROR_PATH_NOT_FOUND;
  out->drive = static_cast<char16_t>(text[0] & ~0x20);
  text.remove_prefix(2);
  return ParseEntries(text, out);
}

DWORD ParseEntries(std::u16string_view text, WindowsPath* out) {
  while (!text.empty()) {
    while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
    size_t end = 0;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::u16string_view entry = text.substr(0, end);
    text.remove_prefix(end);
    if (entry.empty() || entry == u".") continue;
    if (entry == u"..") return ERROR_INVALID_NAME;
    out->entries.emplace_back(entry);
  }
  return ERROR_SUCCESS;
}

VolumeDirectory::~VolumeDirectory() {
  if (descriptor >= 0) close(descriptor);
}

ResolvedPath::~ResolvedPath() {
  if (ownsParent) close(parent);
}

void ResolvedPath::TakeName(const std::string& found) {
  relative.resize(relative.size() - name.size());
  windows.resize(windows.size() - WindowsName(name).size());
  name = found;
  relative += name;
  windows += WindowsName(name);
}

DWORD ResolvePath(const WindowsPath& path, bool foldCase, ResolvedPath* out, bool lastAsGiven) {
  if (path.drive == 0) return ERROR_PATH_NOT_FOUND;
  {
    // Opened once per world; a call holds it, so a world closed meanwhile never closes it
    // beneath the call.
    const std::lock_guard<std::mutex> lock(WorldLock());
    World& world = CurrentWorld();
    std::shared_ptr<const VolumeDirectory>& volume = world.volumes[path.drive];
    if (volume == nullptr) {
      const std::string directory = VolumeRoot(path.drive);
      auto opened = std::make_shared<VolumeDirectory>();
      if (!directory.empty()) {
        opened->descriptor = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      if (opened->descriptor < 0) {
        world.volumes.erase(path.drive);
        return ERROR_PATH_NOT_FOUND;
      }
      volume = std::move(opened);
    }
    out->volume = volume;
  }
  out->drive = path.drive;
  out->windows = IsShadowDrive(path.drive)
                     ? std::u16string(kShadowDevicePrefix) +
                           [](const std::string& digits) {
                             return std::u16string(digits.begin(), digits.end());
                           }(std::to_string(path.drive - kShadowDriveBase))
                     : std::u16string(1, path.drive) + u":";
  out->parent = out->volume->descriptor;
  out->name.assign(1, '.');
  if (path.entries.empty()) out->windows += u"\\";
  // Two folders or more above the last entry: one call instead of the walk's open and close of
  // each of them.
  size_t walked = 0;
  if (path.entries.size() > 2) {
    std::vector<std::string> names;
    const int parent = OpenParentAsNamed(out->parent, path.entries, &names);
    if (parent >= 0) {
      out->parent = parent;
      out->ownsParent = true;
      for (; walked + 1 < path.entries.size(); ++walked) {
        if (walked > 0) out->relative.push_back('/');
        out->relative += names[walked];
        out->windows.push_back(u'\\');
        out->windows += WindowsName(names[walked]);
      }
    }
  }
  for (size_t i = walked; i < path.entries.size(); ++i) {
    std::string name;
    if (!LinuxName(path.entries[i], &name)) return ERROR_INVALID_NAME;
    if (i + 1 < path.entries.size()) {
      const int next = OpenDirectoryEntry(out->parent, &name, foldCase);
      if (next < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? ERROR_PATH_NOT_FOUND
                                                                     : ErrorFromErrno(errno);
      }
      if (out->ownsParent) close(out->parent);
      out->parent = next;
      out->ownsParent = true;
    } else {
      struct stat status;
      std::string found;
      if (!lastAsGiven && foldCase &&
          fstatat(out->parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT && FindFolded(out->parent, name, &found)) {
        name = found;
      }
      out->name = name;
    }
    if (i > 0) out->relative.push_back('/');
    out->relative += name;
    out->windows.push_back(u'\\');
    out->windows += WindowsName(name);
  }
  return ERROR_SUCCESS;
}

namespace {

// A row the table no longer holds: its path, after which the file's earlier rows of it count
// for nothing.
constexpr std::string_view kRemovedKey = "none";
// Appended rows beyond the table's own before the file is written whole again, so that each
// change costs the same however large the table grows.
constexpr size_t kAppendSlack = 256;

std::string FormatEntry(DWORD attributes, std::string_view path) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", attributes & kStoredAttributes);
  return std::string(hex) + " " + std::string(path);
}

// The table's rows as its file holds them, the later of two rows of a path winning (world
// lock held).
void ReadRows(World& world) {
  if (world.attributeRowsValid) return;
  world.attributeRows.clear();
  world.attributeAppends = 0;
  const auto file = world.files.find(std::string(kAttributeTable));
  if (file != world.files.end()) {
    for (const Section& section : file->second.sections) {
      if (section.name.size() != 1) continue;
      auto& rows = world.attributeRows[static_cast<unsigned char>(section.name[0])];
      for (const Entry& entry : section.entries) {
        ++world.attributeAppends;
        if (entry.key == kRemovedKey) {
          rows.erase(entry.value);
          continue;
        }
        const size_t space = entry.value.find(' ');
        uint32_t value = 0;
        if (entry.key == kAttributeKey && space != std::string::npos &&
            ParseNumber(std::string_view(entry.value).substr(0, space), &value)) {
          rows[entry.value.substr(space + 1)] = value & kStoredAttributes;
        }
      }
    }
  }
  world.attributeRowsValid = true;
}

size_t RowCount(const World& world) {
  size_t count = 0;
  for (const auto& [drive, rows] : world.attributeRows) count += rows.size();
  return count;
}

}  // namespace

void RefreshAttributeTable(World& world) {
  if (!world.attributeRowsValid) return;
  TextFile table;
  for (const auto& [drive, rows] : world.attributeRows) {
    if (rows.empty()) continue;
    Section section{std::string(1, static_cast<char>(drive)), {}};
    std::vector<const std::pair<const std::string, DWORD>*> sorted;
    sorted.reserve(rows.size());
    for (const auto& row : rows) sorted.push_back(&row);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* row : sorted) {
      section.entries.push_back({std::string(kAttributeKey), FormatEntry(row->second, row->first)});
    }
    table.sections.push_back(std::move(section));
  }
  world.files[std::string(kAttributeTable)] = std::move(table);
  world.attributeAppends = RowCount(world);
}

namespace {

// The table written whole, one section a drive, its rows in path order.
DWORD WriteWholeTable(World& world) {
  RefreshAttributeTable(world);
  return SaveWorldFile(world, std::string(kAttributeTable));
}

// The changed rows appended to the table's file and flushed, as one write; the whole table
// where the file is missing or its appended rows have grown past the table's own.
DWORD AppendRows(World& world, char16_t drive, const std::vector<Entry>& changes) {
  if (world.directory.empty()) return ERROR_SUCCESS;
  world.attributeAppends += changes.size();
  if (world.attributeAppends > RowCount(world) + kAppendSlack) return WriteWholeTable(world);
  const std::string path = world.directory + "/" + std::string(kAttributeTable);
  const int descriptor = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT ? WriteWholeTable(world) : ErrorFromErrno(errno);
  // A file whose last row was cut short is written whole, so no row joins onto the cut one.
  struct stat status {};
  char last = '\n';
  if (fstat(descriptor, &status) != 0 ||
      (status.st_size > 0 && pread(descriptor, &last, 1, status.st_size - 1) != 1) ||
      last != '\n') {
    close(descriptor);
    return WriteWholeTable(world);
  }
  TextFile appended;
  appended.sections.push_back({std::string(1, static_cast<char>(drive)), changes});
  const std::string bytes = FormatTextFile(appended);
  return WriteAndFlush(descriptor, bytes);
}

bool IsAtOrBeneath(std::string_view path, std::string_view root) {
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

DWORD StoredAttributes(char16_t drive, const std::string& relative, DWORD fallback) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  if (IsShadowDrive(drive)) {
    // A copy's entries have the attributes their live entries had at the freeze.
    ShadowEntry frozen;
    return FindShadowEntry(world, drive, relative, &frozen) && frozen.stored ? frozen.attributes
                                                                             : fallback;
  }
  ReadRows(world);
  const auto rows = world.attributeRows.find(drive);
  if (rows == world.attributeRows.end()) return fallback;
  const auto row = rows->second.find(relative);
  return row == rows->second.end() ? fallback : row->second;
}

DWORD StoreAttributes(char16_t drive, const std::string& relative, DWORD attributes, bool keep) {
  if (IsShadowDrive(drive)) return ERROR_WRITE_PROTECT;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  ReadRows(world);
  auto& rows = world.attributeRows[drive];
  const auto row = rows.find(relative);
  // A file with plain attributes that had no row changes nothing.
  if (!keep && row == rows.end()) return ERROR_SUCCESS;
  const DWORD stored = attributes & kStoredAttributes;
  if (keep && row != rows.end() && row->second == stored) return ERROR_SUCCESS;
  if (keep) {
    rows[relative] = stored;
    return AppendRows(world, drive, {{std::string(kAttributeKey), FormatEntry(stored, relative)}});
  }
  rows.erase(row);
  return AppendRows(world, drive, {{std::string(kRemovedKey), relative}});
}

DWORD MoveAttributes(char16_t drive, const std::string& from, const std::string& to) {
  if (IsShadowDrive(drive)) return ERROR_WRITE_PROTECT;
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  ReadRows(world);
  const auto found = world.attributeRows.find(drive);
  if (found == world.attributeRows.end()) return ERROR_SUCCESS;
  auto& rows = found->second;
  std::vector<std::pair<std::string, DWORD>> moved;
  for (auto row = rows.begin(); row != rows.end();) {
    if (!IsAtOrBeneath(row->first, from)) {
      ++row;
      continue;
    }
    moved.emplace_back(to + row->first.substr(from.size()), row->second);
    row = rows.erase(row);
  }
  if (moved.empty()) return ERROR_SUCCESS;
  std::vector<Entry> changes;
  for (const auto& [path, value] : moved) {
    changes.push_back({std::string(kRemovedKey), from + path.substr(to.size())});
    changes.push_back({std::string(kAttributeKey), FormatEntry(value, path)});
  }
  // Rows that land on paths the table held already replace them.
  for (auto& [path, value] : moved) rows[path] = value;
  return AppendRows(world, drive, changes);
}

bool TakeFault(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  const DWORD error = EnterCall(call);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error == W32SIM_FAIL_WITHOUT_ERROR ? ERROR_SUCCESS : error);
  return true;
}

}  // namespace w32sim

namespace {

// The drive whose volume directory (canonical) holds the canonical `place`, and the entries of
// `place` beneath it; 0 for none.
char16_t DriveHolding(const std::vector<std::pair<char16_t, std::string>>& volumes,
                      const std::filesystem::path& place, std::vector<std::string>* rest) {
  for (const auto& [drive, root] : volumes) {
    const std::filesystem::path volume(root);
    auto [end, at] = std::mismatch(volume.begin(), volume.end(), place.begin(), place.end());
    if (end != volume.end()) continue;
    rest->clear();
    for (; at != place.end(); ++at) {
      if (!at->empty()) rest->push_back(at->native());
    }
    return drive;
  }
  return 0;
}

}  // namespace

DWORD W32SimWindowsPathOf(const char* hostPath, WCHAR* buffer, DWORD units) {
  if (hostPath == nullptr || hostPath[0] != '/' || (buffer == nullptr && units > 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (units > 0) buffer[0] = u'\0';
  // Links are followed only until the path reaches a volume: from there each entry is named as
  // given, as Windows names a path through a link on its volume, never by the place the link
  // leads to (which may lie beneath no volume at all). The last entry is never followed.
  std::vector<std::string> names;
  for (const std::filesystem::path& name : std::filesystem::path(hostPath).lexically_normal()) {
    if (!name.empty() && name != "/") names.push_back(name.native());
  }
  const auto volumes = w32sim::VolumeHostDirectories();
  std::filesystem::path place = "/";
  std::vector<std::string> rest;
  char16_t drive = DriveHolding(volumes, place, &rest);
  size_t named = 0;
  for (; drive == 0 && named < names.size(); ++named) {
    place /= names[named];
    drive = DriveHolding(volumes, place, &rest);
    if (drive != 0 || named + 1 == names.size()) continue;
    struct stat status;
    if (lstat(place.c_str(), &status) != 0) return ERROR_PATH_NOT_FOUND;
    if (!S_ISLNK(status.st_mode)) continue;
    std::error_code error;
    place = std::filesystem::canonical(place, error);
    if (error) return ERROR_PATH_NOT_FOUND;
    drive = DriveHolding(volumes, place, &rest);
  }
  if (drive == 0) return ERROR_PATH_NOT_FOUND;
  rest.insert(rest.end(), names.begin() + static_cast<std::ptrdiff_t>(named), names.end());
  std::u16string windows = std::u16string(1, drive) + u":";
  for (const std::string& name : rest) {
    windows.push_back(u'\\');
    windows += w32sim::WindowsName(name);
  }
  if (rest.empty()) windows.push_back(u'\\');
  if (windows.size() >= units) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(windows.begin(), windows.end(), buffer);
  buffer[windows.size()] = u'\0';
  return ERROR_SUCCESS;
}
