// Windows layer: the kernel's calls beneath a folder on the world's volumes (deletes, removals,
// attributes, renames, new folders, tree deletes, directory opens), its checks for links on a
// path and its removal of a directory's links. Every Windows call resolves its path from the
// volume and follows no link, so no link swapped in between two calls leads anywhere; a link met
// on the way is told as a refused path (36). A folder beneath no volume keeps the Linux layer's
// calls (their second names, linuxcalls.txt).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file_int.h"
#include "oswinkfile.h"
#include "sup/osdfile.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "winapi.h"

#pragma GCC visibility push(hidden)
extern "C" {
uint32_t PrvLinuxDeleteFileBeneath(const char* directory, const char* path, uint32_t links);
uint32_t PrvLinuxRemoveDirectoryBeneath(const char* directory, const char* path, uint32_t links);
uint32_t PrvLinuxGetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                           uint32_t* attributes);
uint32_t PrvLinuxSetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                           uint32_t attributes);
uint32_t PrvLinuxRenameBeneath(const char* directory, const char* from, const char* to,
                               uint32_t links);
uint32_t PrvLinuxCreateDirectoryBeneath(const char* directory, const char* path, uint32_t links);
uint32_t PrvLinuxDeleteDirectoryTreeBeneath(const char* directory, const char* path,
                                            uint32_t links);
uint32_t PrvLinuxOpenDirectoryBeneath(const char* directory, const char* path, uint32_t links,
                                      void** stream);
uint32_t PrvLinuxCheckLinksBeneath(const char* directory, const char* path);
uint32_t PrvLinuxDeleteLinks(const char* directory);
}
#pragma GCC visibility pop

namespace {

using namespace oswin;

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsDots(const WCHAR* name) {
  return (name[0] == u'.' && name[1] == u'\0') ||
         (name[0] == u'.' && name[1] == u'.' && name[2] == u'\0');
}

// Whether the last entry of a relative path names an entry: neither "." nor empty.
bool NamesAnEntry(const char* path) {
  const char* end = path + std::strlen(path);
  const char* last = end;
  while (last > path && last[-1] != '/' && last[-1] != '\\') --last;
  return last != end && !(end - last == 1 && last[0] == '.');
}

// A path beneath a folder on a world volume whose last entry is one of its own, as
// WorldPathBeneath gives it; 36 also for a last entry "." or empty, which would name the folder
// (or the one above) itself.
bool NamedBeneath(const char* directory, const char* path, std::u16string* windows,
                  uint32_t* status) {
  size_t folder = 0;
  if (!WorldPathBeneath(directory, path, windows, &folder, status)) return false;
  if (*status == SVC_OK && !NamesAnEntry(path)) *status = SVC_BAD_ARGUMENT;
  return true;
}

// A link goes itself: as a folder where Windows counts it one (a junction), else as a file.
bool RemoveLink(const std::u16string& path, DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) != 0
                                                      : DeleteFileW(path.c_str()) != 0;
}

struct Found {
  std::u16string name;
  DWORD attributes;
};

// The entries of a directory other than "." and "..", all read before any is changed; an
// empty one has none. The search is closed on every path.
uint32_t ListEntries(const std::u16string& folder, std::vector<Found>* entries) {
  entries->clear();
  const std::u16string pattern = folder + u"\\*";
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? uint32_t{SVC_OK} : LastError(SVC_NOT_FOUND);
  }
  uint32_t status = SVC_OK;
  for (;;) {
    if (!IsDots(found.cFileName)) entries->push_back({found.cFileName, found.dwFileAttributes});
    if (FindNextFileW(find, &found)) continue;
    if (GetLastError() != ERROR_NO_MORE_FILES) status = LastError(SVC_NOT_FOUND);
    break;
  }
  (void)FindClose(find);
  return status;
}

bool IsGone() {
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND;
}

uint32_t EmptyFolder(const std::u16string& folder);

// One entry of a tree being deleted, as its listing saw it. A folder is emptied and removed; a
// link is removed itself, also one swapped in for a folder since the listing (the searches
// inside it then found no way through).
uint32_t RemoveTreeEntry(const std::u16string& path, DWORD attributes) {
  if (path.size() >= SVC_PATH_BYTES) return SVC_BUFFER_TOO_SMALL;
  if (IsLink(attributes)) {
    return RemoveLink(path, attributes) || IsGone() ? uint32_t{SVC_OK} : LastError(SVC_BAD_PATH);
  }
  // Read-only entries go too, as the kernel's own deletes clear the bit first.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    (void)SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return DeleteFileW(path.c_str()) || IsGone() ? uint32_t{SVC_OK} : LastError(SVC_BAD_PATH);
  }
  const uint32_t status = EmptyFolder(path);
  if (status == SVC_OK && RemoveDirectoryW(path.c_str())) return SVC_OK;
  const DWORD now = GetFileAttributesW(path.c_str());
  if (now == INVALID_FILE_ATTRIBUTES && IsGone()) return SVC_OK;
  if (IsLink(now)) {
    return RemoveLink(path, now) || IsGone() ? uint32_t{SVC_OK} : LastError(SVC_BAD_PATH);
  }
  return status != SVC_OK ? status : uint32_t{SVC_READ_ONLY};
}

uint32_t EmptyFolder(const std::u16string& folder) {
  std::vector<Found> entries;
  uint32_t status = ListEntries(folder, &entries);
  for (size_t i = 0; status == SVC_OK && i < entries.size(); ++i) {
    status = RemoveTreeEntry(folder + u'\\' + entries[i].name, entries[i].attributes);
  }
  return status;
}

// Whether a path has an entry "..", in either separator.
bool HasParentEntry(std::u16string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (path.substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

// Whether `path` is `folder` or lies beneath it, letter case folded as Windows folds it.
bool IsAtOrBeneath(const std::u16string& path, std::u16string folder) {
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (path.size() < folder.size()) return false;
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  if (!std::equal(folder.begin(), folder.end(), path.begin(),
                  [&](char16_t a, char16_t b) { return fold(a) == fold(b); })) {
    return false;
  }
  return path.size() == folder.size() || folder.back() == u'\\' || path[folder.size()] == u'\\';
}

}  // namespace

namespace oswin {

bool WorldPathBeneath(const char* directory, const char* path, std::u16string* windows,
                      size_t* folder, uint32_t* status) {
  *status = SVC_OK;
  if (!WorldPath(directory, windows)) return false;
  const bool absolute =
      path == nullptr || path[0] == '\0' || path[0] == '/' || path[0] == '\\' || HasDrive(path);
  std::u16string relative;
  if (absolute) {
    *status = SVC_BAD_ARGUMENT;
    return true;
  }
  *status = WideFromUtf8(path, &relative);
  if (*status != SVC_OK) return true;
  if (HasParentEntry(relative)) {
    *status = SVC_BAD_ARGUMENT;
    return true;
  }
  std::replace(windows->begin(), windows->end(), u'/', u'\\');
  std::replace(relative.begin(), relative.end(), u'/', u'\\');
  if (windows->back() != u'\\') windows->push_back(u'\\');
  *folder = windows->size() - 1;
  windows->append(relative);
  return true;
}

// After a failure, each entry from the volume's root on is looked at until one is a link or is
// not there. Only the status depends on it; what was opened, made or removed did not.
uint32_t BeneathStatus(uint32_t status, const std::u16string& windows, bool last) {
  if (status == SVC_OK) return status;
  for (size_t end = windows.find(u'\\', 3);; end = windows.find(u'\\', end + 1)) {
    if (end == std::u16string::npos && !last) return status;
    const std::u16string entry = windows.substr(0, end);
    const DWORD attributes = GetFileAttributesW(entry.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return status;
    if (IsLink(attributes)) return SVC_BAD_ARGUMENT;
    if (end == std::u16string::npos) return status;
  }
}

}  // namespace oswin

// A link as the entry is deleted itself.
uint32_t OsdDeleteFileBeneath(const char* directory, const char* path, uint32_t links) {
  std::u16string windows;
  uint32_t status = SVC_OK;
  if (!NamedBeneath(directory, path, &windows, &status)) {
    return PrvLinuxDeleteFileBeneath(directory, path, links);
  }
  if (status != SVC_OK) return status;
  if (DeleteFileW(windows.c_str())) return SVC_OK;
  return BeneathStatus(LastError(SVC_WIN_DELETE_FAILED), windows, false);
}

// A link as the entry is no folder (a junction goes itself, as Windows removes it).
uint32_t OsdRemoveDirectoryBeneath(const char* directory, const char* path, uint32_t links) {
  std::u16string windows;
  uint32_t status = SVC_OK;
  if (!NamedBeneath(directory, path, &windows, &status)) {
    return PrvLinuxRemoveDirectoryBeneath(directory, path, links);
  }
  if (status != SVC_OK) return status;
  if (RemoveDirectoryW(windows.c_str())) return SVC_OK;
  const bool noWay = GetLastError() == ERROR_PATH_NOT_FOUND;
  return BeneathStatus(noWay ? LastError(SVC_READ_ONLY) : uint32_t{SVC_READ_ONLY}, windows, false);
}

// Windows' attribute bits, as OsdGetEntryAttributes gives them on a volume; a link as the entry
// is refused, never followed.
uint32_t OsdGetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                      uint32_t* attributes) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxGetEntryAttributesBeneath(directory, path, links, attributes);
  }
  if (attributes != nullptr) *attributes = 0;
  if (status != SVC_OK) return status;
  const DWORD found = GetFileAttributesW(windows.c_str());
  if (found == INVALID_FILE_ATTRIBUTES)
    return BeneathStatus(LastError(SVC_NO_ENTRY), windows, true);
  if (IsLink(found)) return SVC_BAD_ARGUMENT;
  if (attributes != nullptr) *attributes = found;
  return SVC_OK;
}

// Set as OsdSetEntryAttributes sets them on a volume. A link swapped in after the look is given
// the attributes itself: Windows does not follow it to its target.
uint32_t OsdSetEntryAttributesBeneath(const char* directory, const char* path, uint32_t links,
                                      uint32_t attributes) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxSetEntryAttributesBeneath(directory, path, links, attributes);
  }
  if (status != SVC_OK) return status;
  const DWORD found = GetFileAttributesW(windows.c_str());
  if (found == INVALID_FILE_ATTRIBUTES)
    return BeneathStatus(LastError(SVC_NO_ENTRY), windows, true);
  if (IsLink(found)) return SVC_BAD_ARGUMENT;
  if (SetFileAttributesW(windows.c_str(), attributes)) return SVC_OK;
  return BeneathStatus(LastError(SVC_NO_ENTRY), windows, true);
}

// An entry of the new name is replaced, as this machine's rename beneath a folder replaces it;
// a link as either last entry is moved or replaced itself.
uint32_t OsdRenameBeneath(const char* directory, const char* from, const char* to, uint32_t links) {
  std::u16string source;
  std::u16string target;
  uint32_t status = SVC_OK;
  if (!NamedBeneath(directory, from, &source, &status)) {
    return PrvLinuxRenameBeneath(directory, from, to, links);
  }
  if (status != SVC_OK) return status;
  (void)NamedBeneath(directory, to, &target, &status);
  if (status != SVC_OK) return status;
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return SVC_OK;
  status = LastError(SVC_READ_ONLY);
  return BeneathStatus(BeneathStatus(status, source, false), target, false);
}

// Each entry is made in the one before it; one already there is fine, unless what stands at the
// end is no folder or is a link.
uint32_t OsdCreateDirectoryBeneath(const char* directory, const char* path, uint32_t links) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxCreateDirectoryBeneath(directory, path, links);
  }
  if (status != SVC_OK) return status;
  for (size_t end = windows.find(u'\\', folder + 1);; end = windows.find(u'\\', end + 1)) {
    const std::u16string entry = windows.substr(0, end);
    const bool named = entry.back() != u'\\' && !entry.ends_with(u"\\.");
    if (named && !CreateDirectoryW(entry.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return BeneathStatus(LastError(SVC_MKDIR_FAILED), entry, true);
    }
    if (end == std::u16string::npos) break;
  }
  const DWORD made = GetFileAttributesW(windows.c_str());
  if (made == INVALID_FILE_ATTRIBUTES) {
    return BeneathStatus(LastError(SVC_MKDIR_FAILED), windows, true);
  }
  if (IsLink(made)) return SVC_BAD_ARGUMENT;
  return (made & FILE_ATTRIBUTE_DIRECTORY) != 0
             ? uint32_t{SVC_OK}
             : SvcExtMapOsError(ERROR_DIRECTORY, SVC_MKDIR_FAILED);
}

// Inside, every entry is reached by a path that Windows resolves from the volume without
// following a link: links are removed themselves, and a folder swapped for a link while the
// walk runs is removed as the link it has become.
uint32_t OsdDeleteDirectoryTreeBeneath(const char* directory, const char* path, uint32_t links) {
  std::u16string windows;
  uint32_t status = SVC_OK;
  if (!NamedBeneath(directory, path, &windows, &status)) {
    return PrvLinuxDeleteDirectoryTreeBeneath(directory, path, links);
  }
  if (status != SVC_OK) return status;
  while (windows.back() == u'\\') windows.pop_back();
  const DWORD attributes = GetFileAttributesW(windows.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return BeneathStatus(LastError(SVC_NOT_FOUND), windows, false);
  }
  // A link is no folder to empty: walking it would delete what it leads to.
  if (IsLink(attributes)) return SVC_READ_ONLY;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return SvcExtMapOsError(ERROR_DIRECTORY, SVC_READ_ONLY);
  }
  status = EmptyFolder(windows);
  if (status == SVC_OK && !RemoveDirectoryW(windows.c_str())) status = SVC_READ_ONLY;
  // A folder swapped for a link after the look: the link stays, and the walk found no way in.
  if (status != SVC_OK && IsLink(GetFileAttributesW(windows.c_str()))) return SVC_READ_ONLY;
  return BeneathStatus(status, windows, false);
}

// Read through OsdReadDirectory as a search opened by its path is; "." is the folder itself.
uint32_t OsdOpenDirectoryBeneath(const char* directory, const char* path, uint32_t links,
                                 void** stream) {
  std::u16string windows;
  size_t folder = 0;
  uint32_t status = SVC_OK;
  if (!WorldPathBeneath(directory, path, &windows, &folder, &status)) {
    return PrvLinuxOpenDirectoryBeneath(directory, path, links, stream);
  }
  *stream = nullptr;
  if (status != SVC_OK) return status;
  return BeneathStatus(OpenWorldSearch(windows, stream), windows, true);
}

// On a volume any link after the folder is refused, not only one leading out: Windows follows
// none on the way, so no later call could pass it. The path must lie at or beneath the folder.
uint32_t OsdCheckLinksBeneath(const char* directory, const char* path) {
  std::u16string folder;
  std::u16string full;
  const bool folderOnVolume = WorldPath(directory, &folder);
  const bool fullOnVolume = path != nullptr && WorldPath(path, &full);
  if (!folderOnVolume && !fullOnVolume) return PrvLinuxCheckLinksBeneath(directory, path);
  // The kernel joins a Windows folder and the entries beneath it with either separator.
  std::replace(folder.begin(), folder.end(), u'/', u'\\');
  std::replace(full.begin(), full.end(), u'/', u'\\');
  if (folderOnVolume != fullOnVolume || HasParentEntry(full) || !IsAtOrBeneath(full, folder)) {
    return SVC_BAD_ARGUMENT;
  }
  // A folder that does not exist holds nothing, links included.
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return SVC_OK;
  size_t start = folder.size();
  while (start > 3 && folder[start - 1] == u'\\') --start;
  for (size_t end = full.find(u'\\', start + 1);; end = full.find(u'\\', end + 1)) {
    const std::u16string entry = full.substr(0, end);
    if (entry.size() > start) {
      const DWORD attributes = GetFileAttributesW(entry.c_str());
      // Nothing beneath an entry that is not there can be a link.
      if (attributes == INVALID_FILE_ATTRIBUTES) return SVC_OK;
      if (IsLink(attributes)) return SVC_BAD_ARGUMENT;
    }
    if (end == std::u16string::npos) return SVC_OK;
  }
}

// The links directly in the folder go, never what they lead to; the first failure ends it.
uint32_t OsdDeleteLinks(const char* directory) {
  std::u16string folder;
  if (!WorldPath(directory, &folder)) return PrvLinuxDeleteLinks(directory);
  std::replace(folder.begin(), folder.end(), u'/', u'\\');
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  std::vector<Found> entries;
  const uint32_t status = ListEntries(folder, &entries);
  if (status != SVC_OK) return status;
  for (const Found& entry : entries) {
    if (!IsLink(entry.attributes)) continue;
    const std::u16string link = folder + u'\\' + entry.name;
    if (!RemoveLink(link, entry.attributes) && !IsGone()) return LastError(SVC_BAD_PATH);
  }
  return SVC_OK;
}
