// Path maps and path texts: the directories behind the path map numbers, the native paths
// built from them, and the small helpers that cut and join path entries.
#include <cstring>
#include <type_traits>

#include "file_int.h"
#include "fileq_int.h"
#include "mutex_int.h"
#include "sup/status.h"
#include "sup/utf8.h"
#include "trace_int.h"

namespace {

// Keeps the process-wide directories behind the path map numbers and builds native paths from
// them. Setters store into g_paths, either in a fixed buffer or as an owned heap copy, and
// ReadPathMap copies a directory out under the lock, so no caller holds a pointer into shared
// state. SvcGetPathName and SvcGetCheckedPathName read a directory that way and join the entry in
// the caller's buffer. PrvSetPathMapsFromProgramPath derives the start-up directories from the
// program's own path, and PrvDeinitFileManager releases the heap copies. The cutting and joining
// helpers work only on their arguments and take no lock.
constexpr char kSeparator = '/';
constexpr char kOtherSeparator = '\\';

// Numbers whose directory is a fixed text of its own; the others are table copies.
constexpr PATH_MAP kFixedMaps[] = {
    PATH_MAP_INSTALL_PARENT, PATH_MAP_INSTALL, PATH_MAP_PROGRAM, PATH_MAP_RESOURCE,
    PATH_MAP_CONFIG,         PATH_MAP_LOG,     PATH_MAP_HELP};
constexpr size_t kFixedCount = sizeof kFixedMaps / sizeof kFixedMaps[0];

// The table is filled at start-up, before other threads run, and changed later by the log
// and the system manager while other threads read it, so readers copy out under the lock.
// It is the innermost lock: nothing else is taken while it is held, memory excepted.
// Lock order: logSetter, then lock (released again), then the log's lock. The setter lock
// keeps the log's directory in step with path map 7 when two threads set it at once.
struct PathMapState {
  PrvMutex logSetter SUP_ACQUIRED_BEFORE(lock);
  PrvMutex lock;
  // Indexed by position in kFixedMaps, not by map number; go through FixedIndex.
  char fixed[kFixedCount][SVC_PATH_BYTES] SUP_GUARDED_BY(lock);
  // Indexed by map number. A non-null entry is a Utf8dup copy owned by the table and released with
  // Utf8free; null means no directory is set.
  char* table[PATH_MAP_COUNT] SUP_GUARDED_BY(lock);
};
// With a trivial destructor nothing tears g_paths down at process exit, so a thread still running
// then can take the lock.
static_assert(std::is_trivially_destructible_v<PrvMutex>);

// Constant initialization makes the state usable before any dynamic initializer runs. Until set, a
// fixed number reads as an empty text with SVC_OK, while a table number gives SVC_BAD_ARGUMENT.
constinit PathMapState g_paths{};

// Returns -1 for a number kept in the table. Callers that use the result directly as an index pass
// only numbers listed in kFixedMaps.
int FixedIndex(PATH_MAP map) {
  for (size_t index = 0; index < kFixedCount; ++index) {
    if (kFixedMaps[index] == map) return static_cast<int>(index);
  }
  return -1;
}

// Native paths know only "/", so a backslash is an ordinary name character here; IsEitherSeparator
// serves texts from outside.
bool IsSeparator(char c) {
  return c == kSeparator;
}

// Copies the directory of a number into the buffer; with `exact` a directory that does not
// fit is 96 instead of being cut.
uint32_t ReadPathMap(PATH_MAP map, uint32_t size, char* buffer, bool exact) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  if (map >= PATH_MAP_COUNT) return SVC_BAD_ARGUMENT;
  if (map == PATH_MAP_NONE) {
    buffer[0] = 0;
    return SVC_OK;
  }
  PrvMutexLock hold(g_paths.lock);
  int fixed = FixedIndex(map);
  const char* text = fixed >= 0 ? g_paths.fixed[fixed] : g_paths.table[map];
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  // The terminator needs a byte too: a 10-byte directory needs a size of 11. The buffer is left
  // untouched on this failure.
  if (exact && std::strlen(text) >= size) return SVC_BUFFER_TOO_SMALL;
  Utf8ncpy(buffer, text, size);
  return SVC_OK;
}

void StoreFixed(int index, const char* text) SUP_REQUIRES(g_paths.lock) {
  Utf8ncpy(g_paths.fixed[index], text, SVC_PATH_BYTES);
}

// The log moves its file to the new directory with its next line.
uint32_t SetLogPathMap(const char* text) {
  PrvMutexLock setter(g_paths.logSetter);
  char cut[SVC_PATH_BYTES];
  // Cutting first means the comparison below sees the form that is stored; otherwise an overlong
  // text set twice would look like a change each time.
  Utf8ncpy(cut, text, sizeof cut);
  {
    PrvMutexLock hold(g_paths.lock);
    char* current = g_paths.fixed[FixedIndex(PATH_MAP_LOG)];
    if (std::strcmp(current, cut) == 0) return SVC_OK;
    std::memcpy(current, cut, sizeof cut);
  }
  // The path lock is released by now because the log takes its own lock; logSetter is still held,
  // so two setters reach the log in the order they stored.
  PrvSetLogDirectory(cut);
  return SVC_OK;
}

// The copy is made before the lock is taken, so the lock never waits for the allocator.
uint32_t SetTablePathMap(PATH_MAP map, const char* text) {
  char* copy = nullptr;
  if (text != nullptr) {
    copy = Utf8dup(text);
    if (copy == nullptr) return SVC_NO_MEMORY;
  }
  // Receives whichever text is no longer needed, the replaced one or the unused new copy, so that
  // it is freed after the lock is released.
  char* old = nullptr;
  {
    PrvMutexLock hold(g_paths.lock);
    char*& slot = g_paths.table[map];
    // Two nulls count as equal, so clearing an empty slot changes nothing and leaves nothing to
    // free.
    bool same = slot == nullptr ? text == nullptr : text != nullptr && std::strcmp(slot, text) == 0;
    if (same) {
      old = copy;
    } else {
      old = slot;
      slot = copy;
    }
  }
  if (old != nullptr) Utf8free(old);
  return SVC_OK;
}

const char* SkipBlanks(const char* text) {
  while (*text == ' ') ++text;
  return text;
}

// Position of the last separator of the first `length` bytes, or null.
const char* LastSeparator(const char* path, size_t length, const char* separators) {
  for (size_t index = length; index > 0; --index) {
    if (std::strchr(separators, path[index - 1]) != nullptr) return path + index - 1;
  }
  return nullptr;
}

// Copies the first `length` bytes of the text, cut at a whole character to the buffer.
uint32_t CopyPrefix(const char* text, size_t length, uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  size_t kept = 0;
  while (kept < length) {
    size_t next = kept + Utf8chrsize(text + kept);
    // A character is taken whole or not at all. With size 4 and a text of "a", "b" and a two-byte
    // character, kept reaches 2, the next step would be 4 > 3, and "ab" is the result.
    if (next > length || next > size - 1) break;
    kept = next;
  }
  // memmove allows the buffer to overlap the text, as when a path is cut in place.
  std::memmove(buffer, text, kept);
  buffer[kept] = 0;
  return SVC_OK;
}

// The separator itself is dropped: "/a/b/c" gives "/a/b" and "/a/" gives "/a". A path without a
// separator, or with its only one in front, gives an empty text.
uint32_t ParseDirectory(const char* path, const char* separators, size_t length, uint32_t size,
                        char* buffer) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  const char* last = LastSeparator(path, length, separators);
  return CopyPrefix(path, last == nullptr ? 0 : static_cast<size_t>(last - path), size, buffer);
}

bool IsEitherSeparator(char c) {
  return c == kSeparator || c == kOtherSeparator;
}

// Outside paths may use either separator; neither may make them absolute or climb.
bool EscapesDirectory(const char* path) {
  if (IsEitherSeparator(path[0])) return true;
  const char* entry = path;
  for (const char* p = path;; ++p) {
    // Falls through at a separator or at the terminator, so a ".." at the very end is tested too.
    // "a/../b" is caught with an entry length of 2, while "a/..b" has length 3 and passes.
    if (*p != 0 && !IsEitherSeparator(*p)) continue;
    if (p - entry == 2 && entry[0] == '.' && entry[1] == '.') return true;
    if (*p == 0) return false;
    entry = p + 1;
  }
}

}  // namespace

// A directory that does not fit is cut and still reported as SVC_OK, unlike in SvcGetPathName.
uint32_t SvcGetPathMap(PATH_MAP map, uint32_t size, char* buffer) {
  return ReadPathMap(map, size, buffer, false);
}

uint32_t SvcSetPathMap(PATH_MAP map, const char* text) {
  switch (map) {
    case PATH_MAP_NONE:
    case PATH_MAP_INSTALL:
    case PATH_MAP_PROGRAM:
      return SVC_BAD_ARGUMENT;
    case PATH_MAP_CONFIG:
    case PATH_MAP_HELP: {
      // A fixed buffer has no unset state, so null is refused here, while a table slot takes null
      // as a request to clear it.
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      PrvMutexLock hold(g_paths.lock);
      StoreFixed(FixedIndex(map), text);
      return SVC_OK;
    }
    case PATH_MAP_LOG:
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      return SetLogPathMap(text);
    default:
      if (map >= PATH_MAP_COUNT) return SVC_BAD_ARGUMENT;
      return SetTablePathMap(map, text);
  }
}

// The joined path is built locally first, so a leaf that does not fit leaves the map unchanged. A
// null or empty leaf sets the directory alone.
uint32_t SvcSetPathMapWithLeaf(PATH_MAP map, const char* directory, const char* leaf) {
  if (directory == nullptr) return SvcSetPathMap(map, nullptr);
  char path[SVC_PATH_BYTES];
  Utf8ncpy(path, directory, sizeof path);
  uint32_t status = SvcAppendPathEntry(leaf, sizeof path, path);
  if (status != SVC_OK) return status;
  return SvcSetPathMap(map, path);
}

// Stores the directories that SvcSetPathMap does not write to the fixed buffers; any other number
// is refused.
uint32_t PrvSetFixedPathMap(PATH_MAP map, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  switch (map) {
    case PATH_MAP_INSTALL_PARENT:
    case PATH_MAP_INSTALL:
    case PATH_MAP_PROGRAM:
    case PATH_MAP_RESOURCE: {
      PrvMutexLock hold(g_paths.lock);
      StoreFixed(FixedIndex(map), text);
      return SVC_OK;
    }
    default:
      return SVC_BAD_ARGUMENT;
  }
}

// For "/opt/x/bin/linux/prog" the program directory is "/opt/x/bin/linux", two entries removed
// give the install root "/opt/x", and from it come "/opt/x/resource", the parent "/opt" and leaves
// such as "/opt/x/log".
uint32_t PrvSetPathMapsFromProgramPath(const char* programPath) {
  if (programPath == nullptr) return SVC_BAD_ARGUMENT;
  char directory[SVC_PATH_BYTES];
  SUP_IGNORE_STATUS(
      ParseDirectory(programPath, "/", std::strlen(programPath), sizeof directory, directory));
  SUP_IGNORE_STATUS(PrvSetFixedPathMap(PATH_MAP_PROGRAM, directory));
  char root[SVC_PATH_BYTES];
  std::memcpy(root, directory, sizeof root);
  SvcRemovePathEntry(0, root);
  SvcRemovePathEntry(0, root);
  SUP_IGNORE_STATUS(PrvSetFixedPathMap(PATH_MAP_INSTALL, root));
  char derived[SVC_PATH_BYTES];
  uint32_t status = SvcCopyAndAppendPathEntry(root, "resource", sizeof derived, derived);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(PrvSetFixedPathMap(PATH_MAP_RESOURCE, derived));
  std::memcpy(derived, root, sizeof derived);
  SvcRemovePathEntry(0, derived);
  SUP_IGNORE_STATUS(PrvSetFixedPathMap(PATH_MAP_INSTALL_PARENT, derived));
  struct Leaf {
    PATH_MAP map;
    const char* name;
  };
  static constexpr Leaf kLeaves[] = {{PATH_MAP_LOG, "log"},
                                     {PATH_MAP_HELP, "help"},
                                     {PATH_MAP_CONFIG, "config"},
                                     {PATH_MAP_SCRIPTS, "scripts"}};
  // SvcGetPathName reads the install directory back from the map, so it must be set before this
  // loop. The log's leaf goes through SvcSetPathMap, which also tells the log. A failure stops the
  // loop and keeps the maps already set.
  for (const Leaf& leaf : kLeaves) {
    status = SvcGetPathName(PATH_MAP_INSTALL, leaf.name, sizeof derived, derived);
    if (status == SVC_OK) status = SvcSetPathMap(leaf.map, derived);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The queues of asynchronous file operations start and stop with this manager (the kernel
// start-up adds the serving side of remote files around it).
uint32_t PrvInitFileManager(void) {
  return PrvInitAsyncManager();
}

uint32_t PrvDeinitFileManager(void) {
  PrvDeinitAsyncManager();
  // Each slot is emptied under the lock and freed after it, so a reader finds either a whole text
  // or null. The fixed directories stay readable.
  for (PATH_MAP map = 0; map < PATH_MAP_COUNT; ++map) {
    char* old = nullptr;
    {
      PrvMutexLock hold(g_paths.lock);
      old = g_paths.table[map];
      g_paths.table[map] = nullptr;
    }
    if (old != nullptr) Utf8free(old);
  }
  return SVC_OK;
}

// Blanks are skipped only when a map is given; with PATH_MAP_NONE the path is copied as it stands.
// A path that begins with "/" ignores the map.
uint32_t SvcGetPathName(PATH_MAP map, const char* path, uint32_t size, char* buffer) {
  if (path == nullptr || buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  if (map != PATH_MAP_NONE) {
    path = SkipBlanks(path);
    if (IsSeparator(path[0])) map = PATH_MAP_NONE;
  }
  if (map == PATH_MAP_NONE) {
    if (std::strlen(path) >= size) return SVC_BUFFER_TOO_SMALL;
    std::memcpy(buffer, path, std::strlen(path) + 1);
    return SVC_OK;
  }
  uint32_t status = ReadPathMap(map, size, buffer, true);
  if (status != SVC_OK) return status;
  // If the entry does not fit, the buffer already holds the directory alone, so its content counts
  // only with SVC_OK.
  return SvcAppendPathEntry(path, size, buffer);
}

uint32_t SvcGetCheckedPathName(PATH_MAP map, const char* path, uint32_t size, char* buffer) {
  if (path == nullptr || buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  if (map == PATH_MAP_NONE) return SVC_BAD_ARGUMENT;
  char directory[SVC_PATH_BYTES];
  // One private copy serves both the join and the link check, so a map changed meanwhile by
  // another thread cannot make them disagree.
  uint32_t status = ReadPathMap(map, sizeof directory, directory, true);
  if (status != SVC_OK) return status;
  // Without a directory the joined path would be just the entry, with nothing for it to lie
  // beneath.
  if (directory[0] == 0) return SVC_BAD_ARGUMENT;
  // Blanks are skipped as SvcGetPathName skips them, so that none can hide a leading "/".
  path = SkipBlanks(path);
  if (EscapesDirectory(path)) return SVC_BAD_ARGUMENT;
  status = SvcCopyAndAppendPathEntry(directory, path, size, buffer);
  if (status != SVC_OK) return status;
  // The text check cannot see links on disk, so the finished path is checked as well. The buffer
  // is filled even when this fails; callers must go by the status.
  return OsdCheckLinksBeneath(directory, buffer);
}

uint32_t SvcAppendPathEntry(const char* entry, uint32_t size, char* path) {
  // Nothing to append is a success, decided even before `path` is checked for null.
  if (entry == nullptr || entry[0] == 0) return SVC_OK;
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  size_t pathLength = std::strlen(path);
  size_t entryLength = std::strlen(entry);
  bool pathEnds = pathLength > 0 && IsSeparator(path[pathLength - 1]);
  bool entryBegins = IsSeparator(entry[0]);
  // An empty path gets no separator, so a relative entry stays relative instead of becoming
  // rooted.
  size_t separatorLength = pathLength > 0 && !pathEnds && !entryBegins ? 1 : 0;
  // Counted before doubled separators are dropped, so it can ask for more than the result needs:
  // "/a/" with "/b" asks for 6 bytes although "/a/b" takes 5.
  if (size < separatorLength + pathLength + entryLength + 1) return SVC_BUFFER_TOO_SMALL;
  if (separatorLength != 0) path[pathLength++] = kSeparator;
  // When both sides bring a separator, the entry's is kept and all trailing ones of the path go:
  // "/a//" with "/b" gives "/a/b".
  if (pathEnds && entryBegins) {
    while (pathLength > 0 && IsSeparator(path[pathLength - 1])) --pathLength;
  }
  std::memcpy(path + pathLength, entry, entryLength + 1);
  return SVC_OK;
}

uint32_t SvcCopyAndAppendPathEntry(const char* source, const char* entry, uint32_t size,
                                   char* buffer) {
  if (source == nullptr || buffer == nullptr) return SVC_BAD_ARGUMENT;
  size_t length = std::strlen(source);
  if (size < length + 1) return SVC_BUFFER_TOO_SMALL;
  // memmove lets source and buffer be the same or overlap. If the append then fails, the buffer
  // holds the source alone.
  std::memmove(buffer, source, length + 1);
  return SvcAppendPathEntry(entry, size, buffer);
}

// Cuts in place at the last "/": "/a/b" becomes "/a", while "name" and "/a" both become empty. A
// trailing separator counts as an entry of its own, so "/a/" only loses that.
uint32_t SvcRemovePathEntry(uint32_t unused, char* path) {
  static_cast<void>(unused);
  if (path == nullptr) return SVC_OK;
  const char* last = LastSeparator(path, std::strlen(path), "/");
  path[last == nullptr ? 0 : last - path] = 0;
  return SVC_OK;
}

uint32_t SvcParseFileName(const char* path, uint32_t size, char* buffer) {
  if (path == nullptr || buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  const char* last = LastSeparator(path, std::strlen(path), "/");
  // A path that ends in "/" has an empty file name.
  Utf8ncpy(buffer, last == nullptr ? path : last + 1, size);
  return SVC_OK;
}

uint32_t SvcParsePath(const char* path, uint32_t size, char* buffer) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  return ParseDirectory(path, "/", std::strlen(path), size, buffer);
}

uint32_t SvcParsePathEx(const char* path, const char* separators, uint32_t size, char* buffer) {
  if (path == nullptr || separators == nullptr) return SVC_BAD_ARGUMENT;
  size_t length = std::strlen(path);
  // Only the first SVC_PATH_BYTES - 1 bytes are searched; a separator behind them is not seen.
  if (length > SVC_PATH_BYTES - 1) length = SVC_PATH_BYTES - 1;
  return ParseDirectory(path, separators, length, size, buffer);
}

// Returns 1 or 0, not a status. `*separator` points into the caller's path, and is null when there
// is no trailing separator.
uint32_t SvcHasTrailingPathSep(const char* path, char** separator) {
  if (separator != nullptr) *separator = nullptr;
  if (path == nullptr || path[0] == 0) return 0;
  size_t length = std::strlen(path);
  if (!IsSeparator(path[length - 1])) return 0;
  if (separator != nullptr) *separator = const_cast<char*>(path + length - 1);
  return 1;
}

uint32_t SvcHasLeadingPathSep(const char* path) {
  return path != nullptr && IsSeparator(path[0]) ? 1 : 0;
}

// Removes the whole run of trailing separators, so "/" becomes empty; SVC_NOT_FOUND means there
// was none and the text is unchanged.
uint32_t SvcRemovePathSep(char* path) {
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  size_t length = std::strlen(path);
  size_t kept = length;
  while (kept > 0 && IsSeparator(path[kept - 1])) --kept;
  if (kept == length) return SVC_NOT_FOUND;
  path[kept] = 0;
  return SVC_OK;
}

uint32_t SvcAddPathSep(uint32_t size, char* path) {
  if (path == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  if (SvcHasTrailingPathSep(path, nullptr) != 0) return SVC_ALREADY_PRESENT;
  size_t length = std::strlen(path);
  // Two bytes more than the text: the separator and the terminator. An empty path becomes "/".
  if (size < length + 2) return SVC_BUFFER_TOO_SMALL;
  path[length] = kSeparator;
  path[length + 1] = 0;
  return SVC_OK;
}

uint32_t SvcHasPathSeperator(const char* text) {
  if (text == nullptr) return 0;
  return std::strpbrk(text, "/\\") != nullptr ? 1 : 0;
}

uint32_t SvcConvertToDefinedPathSeperators(char* text, uint32_t character) {
  if (text == nullptr) return SVC_OK;
  for (char* p = text; *p != 0; ++p) {
    // Only the low byte is used. With 0 each separator becomes a terminator, and the loop still
    // reaches the original end because it steps on before testing the next byte.
    if (IsEitherSeparator(*p)) *p = static_cast<char>(character & 0xFF);
  }
  return SVC_OK;
}

uint32_t SvcConvertToNativePathSeperators(char* text) {
  return SvcConvertToDefinedPathSeperators(text, kSeparator);
}

uint32_t SvcRemoveLeadingCwd(char* path) {
  if (path == nullptr) return SVC_OK;
  size_t length = std::strlen(path);
  // The count length - 1 includes the terminator: "./a" moves 2 bytes and leaves "a". Only one
  // "./" is removed, so "././a" becomes "./a".
  if (length > 1 && path[0] == '.' && path[1] == '/') std::memmove(path, path + 2, length - 1);
  return SVC_OK;
}
