// The file layer: FILE handles over local descriptors or remote files, entries by path,
// whole-file replacement, secure erasing, wildcard searches, directory walks and trees
// deleted with everything inside.
#include <atomic>
#include <cstring>
#include <new>

#include "file_int.h"
#include "handle_int.h"
#include "replace_int.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/osd.h"
#include "sup/osddefer.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"

namespace {

constexpr char kFileTagPrefix[] = "Sup: File ";
constexpr char kFindDeleteTag[] = "Sup: Find Delete";
constexpr char kEnumTag[] = "Sup: Directory Enum";

// Open flags the layer passes for its own opens by path. Measuring by path shares both ways
// with access 0, which is read and write here.
constexpr uint32_t kFlagsEntrySize = SVC_OPEN_READ;
constexpr uint32_t kFlagsSecureDelete = SVC_OPEN_READ | SVC_OPEN_WRITE;
constexpr uint32_t kFlagsLengthByPath = uint32_t{SVC_OPEN_SHARE_READ} | SVC_OPEN_SHARE_WRITE;
constexpr uint32_t kFlagsEndOfFileByPath =
    uint32_t{SVC_OPEN_NO_DATA_ACCESS} | SVC_OPEN_READ | SVC_OPEN_WRITE;

constexpr uint32_t kEraseChunkBytes = 1024;
// Whole-file replacement writes in pieces of at most this many bytes.

std::atomic<const PRV_REMOTE_FILE_CALLS*> g_remoteCalls{nullptr};
// While this is nonzero, SvcDeleteDirectoryPattern returns SVC_OK without searching or deleting.
// Nothing else below reads it.
std::atomic<uint32_t> g_noCreateDirectories{0};

// Splits a 64-bit value into halves: 0x100000002 becomes low 2 and high 1. The cast to 32 bits
// drops the upper part for low, and the shift brings it down for high.
SVC_QWORD Qword(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// The inverse of Qword. The high half is widened before the shift, since shifting a 32-bit value
// by 32 is undefined.
uint64_t Value(const SVC_QWORD& quantity) {
  return (static_cast<uint64_t>(quantity.high) << 32) | quantity.low;
}

// The connection decides which backend a record belongs to: zero means descriptor and locked are
// in use, nonzero means remoteFile is. It is set in OpenHandle before the file is opened and stays
// fixed, so closing goes to the same side as opening.
bool IsRemote(const SVC_SYSFILE& record) {
  return record.connection != 0;
}

// Runs `work` on the pinned record of an open file.
template <typename Work>
uint32_t WithFile(SVC_HANDLE file, Work work) {
  // The pin lasts until this function returns, so the record stays valid for the whole of `work`.
  // A pointer to the record must not be kept beyond that. When pinning fails, `work` does not run
  // and the pin's status is returned.
  PrvPinned<SVC_SYSFILE, HANDLE_TYPE_FILE> record(file);
  if (record.status() != SVC_OK) return record.status();
  return work(*record.get());
}

uint32_t NativePath(PATH_MAP map, const char* path, char (&buffer)[SVC_PATH_BYTES]) {
  return SvcGetPathName(map, path, sizeof buffer, buffer);
}

void MakeFileTag(const char* path, char (&tag)[256]) {
  // The terminator is left out of the prefix length: 10 characters are copied, and the path starts
  // at tag + 10 with 246 bytes left for it and its terminator. A longer path is cut, which matters
  // little because the tag only labels the handle.
  constexpr size_t prefixLength = sizeof kFileTagPrefix - 1;
  std::memcpy(tag, kFileTagPrefix, prefixLength);
  Utf8ncpy(tag + prefixLength, path, sizeof tag - prefixLength);
}

uint32_t OpenRemote(SVC_SYSFILE& record, const char* path) {
  // The table is loaded once into a local, so the null test and the call see the same pointer even
  // if PrvSetRemoteFileCalls stores another one in between. The other remote branches follow the
  // same pattern.
  const PRV_REMOTE_FILE_CALLS* calls = g_remoteCalls.load();
  if (calls == nullptr) return SVC_NOT_HANDLED;
  return calls->open(record.connection, record.pathMap, path, &record.remoteFile);
}

uint32_t OpenLocal(SVC_SYSFILE& record, const char* path) {
  // The native path is kept in the record rather than in a local buffer because delete-on-close
  // needs it again after the descriptor is gone.
  uint32_t status = NativePath(record.pathMap, path, record.fullPath);
  if (status != SVC_OK) return status;
  return OsdOpenFile(record.fullPath, record.openFlags, &record.descriptor, &record.locked);
}

// Closes the file behind the record but leaves the record itself alone. Callers still read its
// flags and paths afterwards and release the handle on their own.
uint32_t CloseRecord(SVC_SYSFILE& record) {
  if (!IsRemote(record)) return OsdCloseFile(record.descriptor, record.locked);
  const PRV_REMOTE_FILE_CALLS* calls = g_remoteCalls.load();
  if (calls == nullptr) return SVC_NOT_HANDLED;
  return calls->close(record.connection, record.remoteFile);
}

uint32_t ReadRecord(SVC_SYSFILE& record, const SVC_QWORD* offset, uint32_t* count, void* buffer) {
  // Counts attempts, not successes: the counter goes up before the backend is chosen and before
  // the outcome is known. Relaxed order is enough because the number guards no other data.
  record.readCount.fetch_add(1, std::memory_order_relaxed);
  if (!IsRemote(record)) return OsdReadFileAt(record.descriptor, offset, buffer, count);
  const PRV_REMOTE_FILE_CALLS* calls = g_remoteCalls.load();
  if (calls == nullptr) return SVC_NOT_HANDLED;
  return calls->read64(record.connection, record.remoteFile, offset, count, buffer);
}

// `count` goes in as the bytes wanted and comes back as the bytes written, as in ReadRecord.
// Remote files cannot be written, yet the refused attempt still shows in the write counter.
uint32_t WriteRecord(SVC_SYSFILE& record, const SVC_QWORD* offset, uint32_t* count,
                     const void* data) {
  record.writeCount.fetch_add(1, std::memory_order_relaxed);
  if (IsRemote(record)) return SVC_NOT_SUPPORTED;
  const uint32_t status = OsdWriteFileAt(record.descriptor, offset, data, count);
  // For files opened as sequential, write-back starts right after each successful write instead of
  // piling up. The range uses *count after the call, so a short write starts write-back for the
  // bytes that were really written.
  if (status == SVC_OK && (record.openFlags & SVC_OPEN_SEQUENTIAL) != 0) {
    OsdStartWriteBack(record.descriptor, Value(*offset), *count);
  }
  return status;
}

// A recursive delete of these would empty the whole file system or the working directory.
bool IsEmptyOrRoot(const char* path) {
  for (const char* p = path; *p != 0; ++p) {
    if (*p != '/') return false;
  }
  return true;
}

// Deletes everything beneath the native path in the buffer, then the directory itself. The
// buffer is lent to the walk and holds the path again on return. Searches skip symbolic
// links, so they are removed first on their own: never followed, they would otherwise keep
// every directory that holds one.
uint32_t DeleteTree(char (&path)[SVC_PATH_BYTES]) {
  // SVC_NOT_FOUND is let through as nothing to remove. Any other failure ends the delete before
  // the search begins.
  uint32_t status = OsdDeleteLinks(path);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  // The search record holds whole path and pattern buffers, and each directory level needs its own
  // while its children are being deleted. Taking it from the heap keeps the stack frames of this
  // recursion small.
  SVC_FIND* find = nullptr;
  status = SvcAllocateMemory(sizeof *find, 0, kFindDeleteTag, reinterpret_cast<void**>(&find));
  if (status != SVC_OK) return status;
  size_t length = std::strlen(path);
  uint32_t failure = SVC_OK;
  // PATH_MAP_NONE is used because the buffer already holds a native path; mapping it a second time
  // would be wrong. The null pattern makes the search return every entry it can see.
  for (uint32_t searched = SvcFindFirst(PATH_MAP_NONE, path, nullptr, find); searched == SVC_OK;
       searched = SvcFindNext(find)) {
    failure = SvcAppendPathEntry(find->name, sizeof path, path);
    if (failure == SVC_OK) {
      failure = (find->attributes & SVC_ATTRIBUTE_DIRECTORY) != 0
                    ? DeleteTree(path)
                    : SvcDeleteFile(PATH_MAP_NONE, path);
    }
    // Cuts the entry name off again before the failure check, so the buffer names this directory
    // on every way out. With "/t" the length is 2, and "/t/a" becomes "/t" again for the next
    // entry or for the final removal.
    path[length] = 0;
    if (failure != SVC_OK) break;
  }
  // The search is closed before the directory is removed, so no stream is still open on it.
  // Closing is harmless if the search has already closed itself at its end.
  SUP_IGNORE_STATUS(SvcFindClose(find));
  SUP_IGNORE_STATUS(SvcReleaseMemory(find));
  if (failure != SVC_OK) return failure;
  return OsdRemoveDirectory(path);
}

uint32_t ReadEntry(SVC_FIND* find) {
  return OsdReadDirectory(find->stream, sizeof find->name, find->name, &find->attributes,
                          &find->size);
}

// An empty pattern accepts every entry. SvcFindFirst and PrvFindFirstBeneath leave the pattern
// empty when the caller passes null, so null and "" mean the same.
bool EntryMatches(const SVC_FIND* find) {
  return find->pattern[0] == 0 || PrvMatchFileName(find->name, find->pattern) == SVC_OK;
}

// Walks one directory and calls itself for each subdirectory. The callback sees a directory before
// its contents, and the first status other than SVC_OK, from the callback or a deeper level, ends
// the whole walk and is returned.
uint32_t EnumLevel(PATH_MAP map, const char* directory, const char* pattern, uint32_t flags,
                   SVC_ENUM_CALLBACK callback, void* user) {
  SVC_FIND* find = nullptr;
  char* path = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof *find, 0, kEnumTag, reinterpret_cast<void**>(&find));
  if (status != SVC_OK) return status;
  status = SvcAllocateMemory(SVC_PATH_BYTES, 0, kEnumTag, reinterpret_cast<void**>(&path));
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(find));
    return status;
  }
  uint32_t failure = SVC_OK;
  // The search runs without the caller's pattern, which is applied in the loop instead. Otherwise
  // a recursive walk for "*.txt" would miss the subdirectories whose own names do not match, along
  // with the matching files inside them.
  uint32_t searched = SvcFindFirst(map, directory, nullptr, find);
  for (; searched == SVC_OK; searched = SvcFindNext(find)) {
    // The entry path is built from find->directory, which holds the native form, and not from the
    // `directory` argument, which may still be relative to the map. The pattern below is compared
    // with this full path rather than with the bare name.
    failure = SvcCopyAndAppendPathEntry(find->directory, find->name, SVC_PATH_BYTES, path);
    if (failure == SVC_OK &&
        (pattern == nullptr || pattern[0] == 0 || PrvMatchFileName(path, pattern) == SVC_OK)) {
      // The callback gets the live search record. The attribute test below and the next
      // SvcFindNext still use it, so a callback that changes or closes it alters the walk.
      failure = callback(map, directory, path, find, user);
    }
    if (failure == SVC_OK && (find->attributes & SVC_ATTRIBUTE_DIRECTORY) != 0 &&
        (flags & SVC_ENUM_RECURSIVE) != 0) {
      // The path is native by now, so deeper levels run with PATH_MAP_NONE. Their callbacks
      // therefore receive that map and a native directory, while the top level passes on the
      // caller's own map and directory.
      failure = EnumLevel(PATH_MAP_NONE, path, pattern, flags, callback, user);
    }
    if (failure != SVC_OK) break;
  }
  SUP_IGNORE_STATUS(SvcFindClose(find));
  SUP_IGNORE_STATUS(SvcReleaseMemory(path));
  SUP_IGNORE_STATUS(SvcReleaseMemory(find));
  if (failure != SVC_OK) return failure;
  // Running out of entries is the normal end of a walk, so both end statuses become SVC_OK. Other
  // search failures reach the caller.
  return searched == SVC_NOT_FOUND || searched == SVC_NO_MORE ? SVC_OK : searched;
}

// Links the generic erase loop to an open file: the handle travels in the variant that
// SvcSecureEraseData64 fills. Writes go through SvcWriteFile64, so a short write comes back as an
// error and stops the erase.
uint32_t EraseFileCallback(uint32_t operation, const SVC_QWORD* offset, uint32_t size,
                           const void* data, SVC_VARIANT* user) {
  switch (operation) {
    case SVC_ERASE_WRITE:
      return SvcWriteFile64(user->value.handle, offset, size, data);
    case SVC_ERASE_FLUSH:
      return SvcFlushFile(user->value.handle);
    default:
      return SVC_NOT_HANDLED;
  }
}

// Opens a file by native path for one measurement or change, without a handle.
template <typename Work>
uint32_t WithOpenPath(const char* path, uint32_t flags, Work work) {
  // The descriptor is closed whatever `work` returns. A failure of the work takes precedence over
  // one from closing, and a close failure is reported only when the work succeeded.
  int32_t descriptor = 0;
  uint32_t locked = 0;
  uint32_t status = OsdOpenFile(path, flags, &descriptor, &locked);
  if (status != SVC_OK) return status;
  status = work(descriptor);
  uint32_t closed = OsdCloseFile(descriptor, locked);
  return status != SVC_OK ? status : closed;
}

// False also covers a path whose attributes cannot be read. Callers then go on to the file
// operation, which reports the real error.
bool IsDirectory(const char* path) {
  uint32_t attributes = 0;
  return OsdGetEntryAttributes(path, &attributes) == SVC_OK &&
         (attributes & SVC_ATTRIBUTE_DIRECTORY) != 0;
}

uint32_t ChangeAttributes(PATH_MAP map, const char* path, uint32_t set, uint32_t clear) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  uint32_t attributes = 0;
  status = OsdGetEntryAttributes(native, &attributes);
  if (status != SVC_OK) return status;
  // Bits are set first and cleared second, so a bit given in both masks ends up clear. With
  // attributes 5, set 2 and clear 1, the result is (5 | 2) & ~1 = 6.
  return OsdSetEntryAttributes(native, (attributes | set) & ~clear);
}

}  // namespace

// Returns SVC_OK for a match, so the result must be compared with SVC_OK and not tested as a
// boolean. SvcCheckMatch takes the pattern before the name, the reverse of the order here.
uint32_t PrvMatchFileName(const char* name, const char* patterns) {
  return SvcCheckMatch(MATCH_MODE_NO_CASE, patterns, name);
}

// Only the pointer is stored, so the table must stay alive as long as remote files may be used. A
// null table makes remote open, read and close return SVC_NOT_HANDLED.
void PrvSetRemoteFileCalls(const PRV_REMOTE_FILE_CALLS* calls) {
  g_remoteCalls.store(calls);
}

void PrvSetNoCreateDirectories(uint32_t noCreate) {
  g_noCreateDirectories.store(noCreate);
}

namespace {

// A FILE handle around the record that `open` fills in; nothing is left when it fails.
template <typename Open>
uint32_t OpenHandle(SVC_HANDLE connection, PATH_MAP map, const char* path, uint32_t flags,
                    SVC_HANDLE* file, Open open) {
  // The output is zeroed as soon as it is known to be usable, so on later failures the caller
  // holds 0 and not an old handle value.
  if (file == nullptr) return SVC_BAD_ARGUMENT;
  *file = 0;
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  char tag[256];
  MakeFileTag(path, tag);
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status = SvcAllocateHandle(HANDLE_TYPE_FILE, sizeof(SVC_SYSFILE), tag, &handle, &object);
  if (status != SVC_OK) return status;
  // The record is constructed in the memory that came with the handle, because its atomic counters
  // need real initialisation. The braces also zero the fields an opener leaves alone, such as
  // beneathAt, which DeleteClosedFile reads as a marker.
  auto* record = new (object) SVC_SYSFILE{};
  record->pathMap = map;
  record->openFlags = flags;
  record->connection = connection;
  Utf8ncpy(record->relativePath, path, sizeof record->relativePath);
  // The opener runs with map, flags and connection already set, since OpenLocal and OpenRemote
  // read them from the record. The handle is made ready only afterwards, once the record is
  // complete.
  status = open(*record);
  if (status == SVC_OK) {
    status = SvcSetHandleReady(HANDLE_TYPE_FILE, handle);
    // The file is open here but no handle will reach the caller, so it has to be closed now. If
    // `open` itself failed there is nothing to close and only the handle is released.
    if (status != SVC_OK) SUP_IGNORE_STATUS(CloseRecord(*record));
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_FILE, handle));
    return status;
  }
  *file = handle;
  return SVC_OK;
}

}  // namespace

uint32_t SvcOpenFileEx(SVC_HANDLE connection, PATH_MAP map, const char* path, uint32_t flags,
                       SVC_HANDLE* file) {
  return OpenHandle(connection, map, path, flags, file, [&](SVC_SYSFILE& record) {
    return connection != 0 ? OpenRemote(record, path) : OpenLocal(record, path);
  });
}

uint32_t PrvOpenFileBeneath(PATH_MAP map, const char* path, uint32_t flags, uint32_t links,
                            SVC_HANDLE* file) {
  return OpenHandle(0, map, path, flags, file, [&](SVC_SYSFILE& record) {
    char directory[SVC_PATH_BYTES];
    uint32_t status =
        map == PATH_MAP_NONE ? SVC_BAD_ARGUMENT : SvcGetPathMap(map, sizeof directory, directory);
    // An empty map directory gives nothing to stay beneath, so it is refused. This also guarantees
    // that beneathAt is nonzero for every file opened this way.
    if (status == SVC_OK && directory[0] == 0) status = SVC_BAD_ARGUMENT;
    if (status == SVC_OK)
      status = SvcCopyAndAppendPathEntry(directory, path, sizeof record.fullPath, record.fullPath);
    if (status != SVC_OK) return status;
    // The path is appended as it is, after one separator.
    record.beneathAt = static_cast<uint32_t>(std::strlen(record.fullPath) - std::strlen(path));
    record.beneathLinks = links;
    return OsdOpenFileBeneath(directory, path, flags, links, &record.descriptor, &record.locked);
  });
}

namespace {

// A file opened beneath its map is deleted beneath it as well, so that a link swapped in since
// the open cannot make the delete reach outside.
void DeleteClosedFile(const SVC_SYSFILE& record) {
  // Zero means the file was opened by its full path or created as a replacement file, so the full
  // path is used for the delete.
  if (record.beneathAt == 0) {
    SUP_IGNORE_STATUS(OsdDeleteFile(record.fullPath));
    return;
  }
  char directory[SVC_PATH_BYTES];
  // Splits fullPath back into its two parts. For "/data/a/b" with beneathAt 6, the directory
  // becomes "/data/" and the rest is "a/b". The link setting of the open is used again for the
  // delete.
  std::memcpy(directory, record.fullPath, record.beneathAt);
  directory[record.beneathAt] = 0;
  SUP_IGNORE_STATUS(
      OsdDeleteFileBeneath(directory, record.fullPath + record.beneathAt, record.beneathLinks));
}

}  // namespace

uint32_t SvcOpenFile(PATH_MAP map, const char* path, uint32_t flags, SVC_HANDLE* file) {
  return SvcOpenFileEx(0, map, path, flags, file);
}

uint32_t SvcCloseFile(SVC_HANDLE file) {
  void* object = nullptr;
  // Taking the ready state away first claims the handle for closing: if this fails, the record is
  // not touched. The object pointer obtained here stays usable until SvcReleaseHandle below.
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_FILE, file, &object);
  if (status != SVC_OK) return status;
  SVC_SYSFILE& record = *static_cast<SVC_SYSFILE*>(object);
  status = CloseRecord(record);
  // The delete comes after the close and only if that succeeded. It needs the paths in the record,
  // so the handle must not be released before it.
  if (status == SVC_OK && !IsRemote(record) && (record.openFlags & SVC_OPEN_DELETE_ON_CLOSE) != 0) {
    DeleteClosedFile(record);
  }
  uint32_t released = SvcReleaseHandle(HANDLE_TYPE_FILE, file);
  return status != SVC_OK ? status : released;
}

uint32_t SvcReadFile64Ex(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t* count, void* buffer) {
  // A null buffer is accepted for a count of 0, where nothing is to be copied.
  if (offset == nullptr || count == nullptr || (buffer == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  return WithFile(file,
                  [&](SVC_SYSFILE& record) { return ReadRecord(record, offset, count, buffer); });
}

uint32_t SvcReadFileEx(SVC_HANDLE file, uint32_t offset, uint32_t* count, void* buffer) {
  SVC_QWORD at = Qword(offset);
  return SvcReadFile64Ex(file, &at, count, buffer);
}

// The all-or-nothing form of SvcReadFile64Ex. If 100 bytes are asked for and 60 arrive, the result
// is SVC_SHORT_READ, with no word of how many bytes came. Callers that expect to meet the end of
// the file need the Ex form.
uint32_t SvcReadFile64(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t count, void* buffer) {
  uint32_t done = count;
  uint32_t status = SvcReadFile64Ex(file, offset, &done, buffer);
  if (status == SVC_OK && done < count) return SVC_SHORT_READ;
  return status;
}

uint32_t SvcReadFile(SVC_HANDLE file, uint32_t offset, uint32_t count, void* buffer) {
  SVC_QWORD at = Qword(offset);
  return SvcReadFile64(file, &at, count, buffer);
}

uint32_t SvcWriteFile64Ex(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t* count,
                          const void* data) {
  if (offset == nullptr || count == nullptr || (data == nullptr && *count != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  return WithFile(file,
                  [&](SVC_SYSFILE& record) { return WriteRecord(record, offset, count, data); });
}

uint32_t SvcWriteFileEx(SVC_HANDLE file, uint32_t offset, uint32_t* count, const void* data) {
  SVC_QWORD at = Qword(offset);
  return SvcWriteFile64Ex(file, &at, count, data);
}

uint32_t SvcWriteFile64(SVC_HANDLE file, const SVC_QWORD* offset, uint32_t count,
                        const void* data) {
  uint32_t done = count;
  uint32_t status = SvcWriteFile64Ex(file, offset, &done, data);
  // As with reading, success with fewer bytes than asked becomes an error of its own. The bytes
  // already written stay in the file.
  if (status == SVC_OK && done < count) return SVC_SHORT_WRITE;
  return status;
}

uint32_t SvcWriteFile(SVC_HANDLE file, uint32_t offset, uint32_t count, const void* data) {
  SVC_QWORD at = Qword(offset);
  return SvcWriteFile64(file, &at, count, data);
}

uint32_t SvcGetFileLength64(SVC_HANDLE file, SVC_QWORD* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(file, [&](SVC_SYSFILE& record) {
    // The cast gives both return statements of the lambda the type uint32_t. Without it the
    // deduced return types could differ and the lambda would not compile.
    if (IsRemote(record)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
    return OsdGetFileLength(record.descriptor, length);
  });
}

uint32_t PrvMapFileForReading(SVC_HANDLE file, uint64_t length, const uint8_t** bytes) {
  if (bytes == nullptr) return SVC_BAD_ARGUMENT;
  *bytes = nullptr;
  return WithFile(file, [&](SVC_SYSFILE& record) {
    if (IsRemote(record)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
    return OsdMapFileForReading(record.descriptor, length, bytes);
  });
}

uint32_t PrvCopyFileMode(SVC_HANDLE model, SVC_HANDLE file) {
  // The pins are nested, so both records stay valid while the mode is copied from one descriptor
  // to the other.
  return WithFile(model, [&](SVC_SYSFILE& from) {
    if (IsRemote(from)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
    return WithFile(file, [&](SVC_SYSFILE& to) {
      if (IsRemote(to)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
      return OsdCopyFileMode(from.descriptor, to.descriptor);
    });
  });
}

// Only a hint to the system: a bad handle or a remote file is passed over silently, and the caller
// learns nothing of it.
void PrvStartWriteBack(SVC_HANDLE file, uint64_t offset, uint32_t count) {
  SUP_IGNORE_STATUS(WithFile(file, [&](SVC_SYSFILE& record) {
    if (!IsRemote(record)) OsdStartWriteBack(record.descriptor, offset, count);
    return static_cast<uint32_t>(SVC_OK);
  }));
}

uint32_t SvcGetFileLength(SVC_HANDLE file, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  SVC_QWORD full{};
  uint32_t status = SvcGetFileLength64(file, &full);
  // Hands back the low 32 bits, so files of 4 GiB or more need SvcGetFileLength64. On failure
  // *length is left as it was.
  if (status == SVC_OK) *length = full.low;
  return status;
}

uint32_t SvcSetEndOfFile64(SVC_HANDLE file, const SVC_QWORD* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(file, [&](SVC_SYSFILE& record) {
    if (IsRemote(record)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
    return OsdSetEndOfFile(record.descriptor, length);
  });
}

uint32_t SvcSetEndOfFile(SVC_HANDLE file, uint32_t length) {
  SVC_QWORD full = Qword(length);
  return SvcSetEndOfFile64(file, &full);
}

uint32_t SvcFlushFile(SVC_HANDLE file) {
  return WithFile(file, [](SVC_SYSFILE& record) {
    if (IsRemote(record)) return static_cast<uint32_t>(SVC_NOT_SUPPORTED);
    return OsdFlushFile(record.descriptor);
  });
}

// Either output may be null if the caller does not want it. The two counters are loaded
// separately, so under concurrent use they need not belong to the same moment.
uint32_t SvcGetFileInfo(SVC_HANDLE file, uint32_t* reads, uint32_t* writes) {
  return WithFile(file, [&](SVC_SYSFILE& record) {
    if (reads != nullptr) *reads = record.readCount.load(std::memory_order_relaxed);
    if (writes != nullptr) *writes = record.writeCount.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t SvcReplaceFileContents(PATH_MAP map, const char* path, const SVC_QWORD* size,
                                const void* data) {
  if (path == nullptr || size == nullptr || (data == nullptr && Value(*size) != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // No lock: concurrent replacements each write a temporary of their own, the last rename wins.
  const OSD_REPLACE_OPTIONS options{0, 0, 1, &SvcExtMapOsError};
  return OsdReplaceFile(native, data, Value(*size), &options);
}

uint32_t SvcOpenReplacementFile(PATH_MAP map, const char* path, const char* modeFrom,
                                SVC_HANDLE* file) {
  if (file == nullptr) return SVC_BAD_ARGUMENT;
  *file = 0;
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  char model[SVC_PATH_BYTES];
  // Both paths are resolved before the handle and the file are made, so a bad modeFrom leaves
  // nothing to clean up.
  if (modeFrom != nullptr && (status = NativePath(map, modeFrom, model)) != SVC_OK) return status;
  // Delete-on-close: every way out but the commit removes the fresh file.
  constexpr uint32_t kFlags = uint32_t{SVC_OPEN_NO_DATA_ACCESS} | SVC_OPEN_DELETE_ON_CLOSE;
  // The given path serves the handle's tag and relativePath. The name of the file actually created
  // goes into record.fullPath, which both the commit and the delete on close use. Opening under
  // PATH_MAP_NONE fits that, as no map is consulted again.
  return OpenHandle(0, PATH_MAP_NONE, path, kFlags, file, [&](SVC_SYSFILE& record) {
    return OsdCreateUniqueFile(native, sizeof record.fullPath, record.fullPath, &record.descriptor,
                               modeFrom != nullptr ? model : nullptr);
  });
}

// Consumes the handle whether or not the commit succeeds; the one exception is a handle that
// cannot be taken out of the ready state. The caller must not close it again afterwards.
uint32_t SvcCommitReplacementFile(SVC_HANDLE file, PATH_MAP map, const char* path) {
  char native[SVC_PATH_BYTES];
  uint32_t status = path == nullptr ? uint32_t{SVC_BAD_ARGUMENT} : NativePath(map, path, native);
  if (status != SVC_OK) {
    // The ordinary close also removes the temporary file, because it carries the delete-on-close
    // flag.
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    return status;
  }
  void* object = nullptr;
  status = SvcSetHandleNotReady(HANDLE_TYPE_FILE, file, &object);
  if (status != SVC_OK) return status;
  SVC_SYSFILE& record = *static_cast<SVC_SYSFILE*>(object);
  // Delete-on-close marks files made by SvcOpenReplacementFile. A handle without it is refused,
  // but is still closed and released below, while its file is left in place.
  if (IsRemote(record) || (record.openFlags & SVC_OPEN_DELETE_ON_CLOSE) == 0) {
    status = SVC_BAD_ARGUMENT;
  } else {
    // The contents are flushed before the file takes its final name. In the other order, a crash
    // could leave the target name on a file whose data never reached the disk.
    status = OsdFlushFile(record.descriptor);
  }
  const uint32_t closed = CloseRecord(record);
  if (status == SVC_OK) status = closed;
  if (status == SVC_OK) status = PrvPlaceFile(record.fullPath, native);
  if (status == SVC_OK) {
    // Flushing the parent directory makes the new name itself durable. If this fails, the status
    // is returned but nothing is deleted, since the file has already been placed.
    status = PrvFlushParent(native);
  } else if (!IsRemote(record) && (record.openFlags & SVC_OPEN_DELETE_ON_CLOSE) != 0) {
    SUP_IGNORE_STATUS(OsdDeleteFile(record.fullPath));
  }
  const uint32_t released = SvcReleaseHandle(HANDLE_TYPE_FILE, file);
  return status != SVC_OK ? status : released;
}

uint32_t SvcIsSameEntry(PATH_MAP map, const char* first, const char* second) {
  if (first == nullptr || second == nullptr) return SVC_BAD_ARGUMENT;
  char paths[2][SVC_PATH_BYTES];
  uint64_t device[2] = {};
  uint64_t inode[2] = {};
  const char* given[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    uint32_t status = NativePath(map, given[i], paths[i]);
    if (status == SVC_OK) status = OsdGetEntryIdentity(paths[i], &device[i], &inode[i]);
    if (status != SVC_OK) return status;
  }
  // Inode numbers are unique only within one device, so both values must agree. Two hard links to
  // one file compare as the same entry. Different entries give SVC_NOT_FOUND.
  return device[0] == device[1] && inode[0] == inode[1] ? uint32_t{SVC_OK}
                                                        : uint32_t{SVC_NOT_FOUND};
}

uint32_t SvcDeleteFile(PATH_MAP map, const char* path) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // A read-only file loses that attribute first; a writable one is removed as it is, without
  // a change of its mode that the removal would follow at once.
  uint32_t attributes = 0;
  if (OsdGetEntryAttributes(native, &attributes) == SVC_OK &&
      (attributes & SVC_ATTRIBUTE_READ_ONLY) != 0) {
    SUP_IGNORE_STATUS(OsdSetEntryAttributes(native, attributes & ~SVC_ATTRIBUTE_READ_ONLY));
  }
  return OsdDeleteFile(native);
}

uint32_t SvcDeleteDirectory(PATH_MAP map, const char* path, uint32_t recursive) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  if (recursive == 0) return OsdRemoveDirectory(native);
  // Checked on the native path, so a map that resolves to the root is caught as well as a literal
  // "/". The check guards only the recursive form; the plain removal above does not empty
  // anything.
  if (IsEmptyOrRoot(native)) return SVC_BAD_ARGUMENT;
  // A link is no directory to empty: walking it would delete its target's contents.
  if (OsdIsSymbolicLink(native)) return SVC_READ_ONLY;
  return DeleteTree(native);
}

// A best-effort cleanup directly beneath the map's directory: failures are dropped and the result
// is SVC_OK throughout. Matching directories go with all their contents. A null or empty pattern
// matches every entry, so callers must pass a real one.
uint32_t SvcDeleteDirectoryPattern(PATH_MAP map, const char* pattern) {
  if (g_noCreateDirectories.load() != 0) return SVC_OK;
  char native[SVC_PATH_BYTES];
  if (NativePath(map, "", native) != SVC_OK || IsEmptyOrRoot(native)) return SVC_OK;
  SVC_FIND* find = nullptr;
  if (SvcAllocateMemory(sizeof *find, 0, kFindDeleteTag, reinterpret_cast<void**>(&find)) !=
      SVC_OK) {
    return SVC_OK;
  }
  size_t length = std::strlen(native);
  for (uint32_t searched = SvcFindFirst(PATH_MAP_NONE, native, pattern, find); searched == SVC_OK;
       searched = SvcFindNext(find)) {
    if (SvcAppendPathEntry(find->name, sizeof native, native) != SVC_OK) continue;
    if ((find->attributes & SVC_ATTRIBUTE_DIRECTORY) != 0) {
      SUP_IGNORE_STATUS(DeleteTree(native));
    } else {
      SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, native));
    }
    // Restores the searched directory after each entry, as DeleteTree does, so that the next name
    // is not appended to the last one.
    native[length] = 0;
  }
  SUP_IGNORE_STATUS(SvcFindClose(find));
  SUP_IGNORE_STATUS(SvcReleaseMemory(find));
  return SVC_OK;
}

uint32_t SvcDeferredDeleteEntry(PATH_MAP map, const char* path) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  status = OsdDeferredDeleteEntry(native);
  // Where the system defers nothing, the entry goes at once.
  if (status != SVC_NOT_SUPPORTED) return status;
  // This removal is not recursive, unlike SvcDeleteDirectory with its recursive flag.
  if (IsDirectory(native)) return OsdRemoveDirectory(native);
  return SvcDeleteFile(PATH_MAP_NONE, native);
}

uint32_t SvcCreateDirectory(PATH_MAP map, const char* path, uint32_t lastIsDirectory) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // `entry` moves forward through the buffer while `native` keeps pointing at its start. Cutting
  // the string at the end of an entry therefore gives the system the full path up to that entry.
  char* entry = native;
  if (char* colon = std::strchr(native, ':'); colon != nullptr) entry = colon + 1;
  if (entry[0] == '\\' && entry[1] == '\\') {
    // A network path: its server and share entries are there already.
    for (int skipped = 0; skipped < 2; ++skipped) {
      // The first search starts behind the two leading backslashes, the second at the share name.
      // For \\server\share\dir, entry ends up at "dir". If either separator is missing, there is
      // no directory to create.
      char* end = std::strchr(entry + (skipped == 0 ? 2 : 0), '\\');
      if (end == nullptr) return SVC_OK;
      entry = end + 1;
    }
  }
  if (*entry == '/') ++entry;
  while (*entry != 0) {
    char* end = entry;
    while (*end != 0 && *end != '/') ++end;
    // With lastIsDirectory 0 the last entry is taken for a file name and not created. For "/a/b/f"
    // the loop makes "/a" and "/a/b" and then returns here; with 1 it would also make "/a/b/f" as
    // a directory.
    if (*end == 0 && lastIsDirectory == 0) return SVC_OK;
    char kept = *end;
    *end = 0;
    uint32_t attributes = 0;
    if (OsdGetEntryAttributes(native, &attributes) != SVC_OK) {
      // Another thread may create it meanwhile; what counts is that it exists afterwards.
      uint32_t created = OsdCreateDirectory(native);
      // The creation status alone decides nothing: it is returned only if the entry is still
      // absent after the attempt.
      status = OsdGetEntryAttributes(native, &attributes);
      if (status != SVC_OK) return created != SVC_OK ? created : status;
    }
    *end = kept;
    // Runs of slashes are skipped, so "a//b" has two entries and a trailing slash adds no empty
    // one.
    entry = end;
    while (*entry == '/') ++entry;
  }
  return SVC_OK;
}

uint32_t SvcRenameEntry(PATH_MAP map, const char* oldPath, const char* newPath) {
  char from[SVC_PATH_BYTES];
  char to[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, oldPath, from);
  if (status == SVC_OK) status = NativePath(map, newPath, to);
  if (status != SVC_OK) return status;
  return OsdRenameEntry(from, to);
}

uint32_t SvcDoesFileExist(PATH_MAP map, const char* path) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // Every failure to read the attributes is reported as SVC_NO_ENTRY, so a denied lookup looks
  // like a missing entry. Directories count as existing too.
  return OsdGetEntryAttributes(native, nullptr) == SVC_OK ? SVC_OK : SVC_NO_ENTRY;
}

uint32_t SvcDoesFileExistEx(PATH_MAP map, const char* directory, const char* name) {
  char path[SVC_PATH_BYTES];
  // Directory and name are joined first and mapped afterwards, so `directory` may be relative to
  // the map.
  uint32_t status = SvcCopyAndAppendPathEntry(directory, name, sizeof path, path);
  if (status != SVC_OK) return status;
  return SvcDoesFileExist(map, path);
}

uint32_t SvcGetEntryAttributes(PATH_MAP map, const char* path, uint32_t* attributes) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  return OsdGetEntryAttributes(native, attributes);
}

uint32_t SvcSetEntryAttributes(PATH_MAP map, const char* path, uint32_t attributes) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  return OsdSetEntryAttributes(native, attributes);
}

uint32_t SvcAddEntryAttribute(PATH_MAP map, const char* path, uint32_t bits) {
  return ChangeAttributes(map, path, bits, 0);
}

uint32_t SvcClearEntryAttribute(PATH_MAP map, const char* path, uint32_t bits) {
  return ChangeAttributes(map, path, 0, bits);
}

uint32_t SvcGetEntrySize(PATH_MAP map, const char* path, uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  *size = 0;
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  uint32_t attributes = 0;
  status = OsdGetEntryAttributes(native, &attributes);
  // A directory succeeds with size 0, which was stored at the start. An unreadable entry returns
  // its error, also with size 0.
  if (status != SVC_OK || (attributes & SVC_ATTRIBUTE_DIRECTORY) != 0) return status;
  return WithOpenPath(native, kFlagsEntrySize, [&](int32_t descriptor) {
    SVC_QWORD length{};
    uint32_t measured = OsdGetFileLength(descriptor, &length);
    if (measured == SVC_OK) *size = length.low;
    return measured;
  });
}

uint32_t SvcGetFileLengthByPath64(PATH_MAP map, const char* path, SVC_QWORD* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  *length = SVC_QWORD{};
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // Directories report length 0 without being opened. A missing path is not a directory either, so
  // it goes on to the open, which supplies the error.
  if (IsDirectory(native)) return SVC_OK;
  return WithOpenPath(native, kFlagsLengthByPath,
                      [&](int32_t descriptor) { return OsdGetFileLength(descriptor, length); });
}

uint32_t SvcGetFileLengthByPath(PATH_MAP map, const char* path, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  SVC_QWORD full{};
  uint32_t status = SvcGetFileLengthByPath64(map, path, &full);
  *length = full.low;
  return status;
}

uint32_t SvcSetEndOfFile64ByPath(PATH_MAP map, const char* path, const SVC_QWORD* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // The check comes before the open so that a missing file gives SVC_NO_ENTRY, as in
  // SvcDoesFileExist, whatever status the open would have returned.
  if (OsdGetEntryAttributes(native, nullptr) != SVC_OK) return SVC_NO_ENTRY;
  return WithOpenPath(native, kFlagsEndOfFileByPath,
                      [&](int32_t descriptor) { return OsdSetEndOfFile(descriptor, length); });
}

uint32_t SvcSetEndOfFileByPath(PATH_MAP map, const char* path, uint32_t length) {
  SVC_QWORD full = Qword(length);
  return SvcSetEndOfFile64ByPath(map, path, &full);
}

uint32_t SvcSecureEraseData64Ex(const SVC_QWORD* offset, const SVC_QWORD* length, uint32_t passes,
                                SVC_ERASE_CALLBACK callback, SVC_VARIANT* user) {
  if (offset == nullptr || length == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  uint64_t total = Value(*length);
  // Nothing to erase or no passes asked for counts as success: the callback is not called, not
  // even to flush.
  if (total == 0 || passes == 0) return SVC_OK;
  uint64_t start = Value(*offset);
  uint8_t pattern[kEraseChunkBytes];
  // Each pass is two sweeps, one with random bytes and one with their complement. The 64-bit
  // product keeps a large `passes` from wrapping around.
  uint64_t sweeps = 2 * static_cast<uint64_t>(passes);
  for (uint64_t sweep = 0; sweep < sweeps; ++sweep) {
    if (sweep % 2 == 0) {
      uint32_t status = OsdFillRandom(pattern, sizeof pattern);
      if (status != SVC_OK) return status;
    } else {
      // Inverts the bytes of the sweep before, so 0x5A becomes 0xA5. As the chunks fall on the
      // same offsets both times, every bit in the range is written once as 0 and once as 1 in each
      // pass.
      for (uint8_t& byte : pattern) byte = static_cast<uint8_t>(~byte);
    }
    for (uint64_t done = 0; done < total; done += kEraseChunkBytes) {
      uint64_t left = total - done;
      // The last chunk is shortened so that nothing beyond the range is overwritten. A length of
      // 2500 gives chunks of 1024, 1024 and 452 bytes at start, start + 1024 and start + 2048.
      uint32_t chunk = left < kEraseChunkBytes ? static_cast<uint32_t>(left) : kEraseChunkBytes;
      SVC_QWORD at = Qword(start + done);
      uint32_t status = callback(SVC_ERASE_WRITE, &at, chunk, pattern, user);
      if (status != SVC_OK) return status;
    }
    // An erase is only done once it reached the medium.
    uint32_t status = callback(SVC_ERASE_FLUSH, offset, 0, nullptr, user);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t SvcSecureEraseData64(SVC_HANDLE file, const SVC_QWORD* offset, const SVC_QWORD* length,
                              uint32_t passes) {
  SVC_VARIANT user{};
  user.type = SVC_VT_HANDLE;
  user.value.handle = file;
  return SvcSecureEraseData64Ex(offset, length, passes, EraseFileCallback, &user);
}

uint32_t SvcSecureEraseData(SVC_HANDLE file, uint32_t offset, uint32_t length, uint32_t passes) {
  SVC_QWORD at = Qword(offset);
  SVC_QWORD size = Qword(length);
  return SvcSecureEraseData64(file, &at, &size, passes);
}

uint32_t SvcSecureDeleteFile(PATH_MAP map, const char* path, uint32_t passes) {
  char native[SVC_PATH_BYTES];
  uint32_t status = NativePath(map, path, native);
  if (status != SVC_OK) return status;
  // The file is about to be opened for writing, which a read-only attribute could prevent. A
  // failure here is ignored because the open that follows reports what matters.
  SUP_IGNORE_STATUS(ChangeAttributes(PATH_MAP_NONE, native, 0, SVC_ATTRIBUTE_READ_ONLY));
  SVC_HANDLE file = 0;
  status = SvcOpenFile(PATH_MAP_NONE, native, kFlagsSecureDelete, &file);
  if (status != SVC_OK) return status;
  SVC_QWORD length{};
  status = SvcGetFileLength64(file, &length);
  if (status == SVC_OK) {
    SVC_QWORD start{};
    status = SvcSecureEraseData64(file, &start, &length, passes);
  }
  // The file is closed and then deleted even when measuring or erasing failed. The statuses rank
  // in the order of the steps: the erase first, then the close, then the delete.
  uint32_t closed = SvcCloseFile(file);
  uint32_t deleted = SvcDeleteFile(PATH_MAP_NONE, native);
  if (status != SVC_OK) return status;
  return closed != SVC_OK ? closed : deleted;
}

namespace {

// The first matching entry of a search whose stream was just opened.
uint32_t StartSearch(SVC_FIND* find) {
  // The stream is closed directly on failure because find->open is still 0, and SvcFindClose would
  // then do nothing.
  const uint32_t status = ReadEntry(find);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdCloseDirectory(find->stream));
    find->stream = nullptr;
    return status;
  }
  // The flag must be set before SvcFindNext is called, which otherwise answers SVC_NOT_FOUND
  // without reading on.
  find->open = 1;
  if (!EntryMatches(find)) return SvcFindNext(find);
  return SVC_OK;
}

}  // namespace

uint32_t SvcFindFirst(PATH_MAP map, const char* directory, const char* pattern, SVC_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  // Clearing the record before the other checks means that even a failed start leaves open at 0,
  // so SvcFindNext and SvcFindClose can be called on it.
  std::memset(find, 0, sizeof *find);
  if (directory == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcGetPathName(map, directory, sizeof find->directory, find->directory);
  if (status != SVC_OK) return status;
  // A cut pattern would match other entries than the caller's: a pattern delete would take
  // files it was not asked for.
  if (pattern != nullptr) {
    if (std::strlen(pattern) >= sizeof find->pattern) return SVC_BUFFER_TOO_SMALL;
    Utf8ncpy(find->pattern, pattern, sizeof find->pattern);
  }
  status = OsdOpenDirectory(find->directory, &find->stream);
  return status != SVC_OK ? status : StartSearch(find);
}

namespace {

// Fetches the directory that the calls below must stay beneath. No map and an empty map directory
// are both refused, since neither gives a starting point.
uint32_t BeneathDirectory(PATH_MAP map, char (&directory)[SVC_PATH_BYTES]) {
  if (map == PATH_MAP_NONE) return SVC_BAD_ARGUMENT;
  const uint32_t status = SvcGetPathMap(map, sizeof directory, directory);
  return status == SVC_OK && directory[0] == 0 ? uint32_t{SVC_BAD_ARGUMENT} : status;
}

}  // namespace

// With a map, the file is opened beneath the map's directory; with PATH_MAP_NONE the path is used
// as it stands. The delete, rename and create functions that follow make the same choice.
uint32_t PrvOpenFileAt(PATH_MAP map, const char* path, uint32_t flags, SVC_HANDLE* file) {
  if (map == PATH_MAP_NONE) return SvcOpenFile(PATH_MAP_NONE, path, flags, file);
  return PrvOpenFileBeneath(map, path, flags, 1, file);
}

uint32_t PrvDeleteFileAt(PATH_MAP map, const char* path) {
  if (map == PATH_MAP_NONE) return SvcDeleteFile(PATH_MAP_NONE, path);
  char directory[SVC_PATH_BYTES];
  const uint32_t status = BeneathDirectory(map, directory);
  return status != SVC_OK ? status : OsdDeleteFileBeneath(directory, path, 1);
}

uint32_t PrvRenameEntryAt(PATH_MAP map, const char* from, const char* to) {
  if (map == PATH_MAP_NONE) return SvcRenameEntry(PATH_MAP_NONE, from, to);
  char directory[SVC_PATH_BYTES];
  const uint32_t status = BeneathDirectory(map, directory);
  return status != SVC_OK ? status : OsdRenameBeneath(directory, from, to, 1);
}

uint32_t PrvCreateDirectoryAt(PATH_MAP map, const char* path) {
  if (map == PATH_MAP_NONE) return SvcCreateDirectory(PATH_MAP_NONE, path, 1);
  char directory[SVC_PATH_BYTES];
  uint32_t status = BeneathDirectory(map, directory);
  // The map's own directory is created first, by its ordinary path, because the step beneath it
  // needs a directory to start from.
  if (status == SVC_OK) status = SvcCreateDirectory(PATH_MAP_NONE, directory, 1);
  return status != SVC_OK ? status : OsdCreateDirectoryBeneath(directory, path, 1);
}

uint32_t PrvFindFirstBeneath(PATH_MAP map, const char* path, const char* pattern, uint32_t links,
                             SVC_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  std::memset(find, 0, sizeof *find);
  if (path == nullptr) return SVC_BAD_ARGUMENT;
  char directory[SVC_PATH_BYTES];
  uint32_t status = BeneathDirectory(map, directory);
  if (status != SVC_OK) return status;
  // An empty path means the map's directory itself. The open gets "." for it, while
  // find->directory is built from the path as given.
  const char* beneath = path[0] == 0 ? "." : path;
  status = SvcCopyAndAppendPathEntry(directory, path, sizeof find->directory, find->directory);
  if (status != SVC_OK) return status;
  // A cut pattern would match other entries than the caller's: a pattern delete would take
  // files it was not asked for.
  if (pattern != nullptr) {
    if (std::strlen(pattern) >= sizeof find->pattern) return SVC_BUFFER_TOO_SMALL;
    Utf8ncpy(find->pattern, pattern, sizeof find->pattern);
  }
  status = OsdOpenDirectoryBeneath(directory, beneath, links, &find->stream);
  return status != SVC_OK ? status : StartSearch(find);
}

// Reads on until an entry matches. Any failure, the end of the directory included, closes the
// search, so a loop that runs to its end has released the stream already. A loop left early must
// call SvcFindClose itself.
uint32_t SvcFindNext(SVC_FIND* find) {
  if (find == nullptr) return SVC_BAD_ARGUMENT;
  if (find->open == 0) return SVC_NOT_FOUND;
  for (;;) {
    uint32_t status = ReadEntry(find);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcFindClose(find));
      return status;
    }
    if (EntryMatches(find)) return SVC_OK;
  }
}

// May be called repeatedly: after the first time open is 0 and nothing happens. The name,
// attributes and size of the last entry stay in the record, which SvcFindFile relies on.
uint32_t SvcFindClose(SVC_FIND* find) {
  if (find == nullptr || find->open == 0) return SVC_OK;
  SUP_IGNORE_STATUS(OsdCloseDirectory(find->stream));
  find->stream = nullptr;
  find->open = 0;
  return SVC_OK;
}

uint32_t SvcFindFile(PATH_MAP map, const char* path, SVC_FIND* find) {
  if (path == nullptr || find == nullptr) return SVC_BAD_ARGUMENT;
  char copy[SVC_PATH_BYTES];
  // The length is checked before strcpy, which has no limit of its own. A copy is needed because
  // removing the trailing separator changes the string.
  if (std::strlen(path) >= sizeof copy) return SVC_BUFFER_TOO_SMALL;
  std::strcpy(copy, path);
  SUP_IGNORE_STATUS(SvcRemovePathSep(copy));
  char directory[SVC_PATH_BYTES];
  char name[sizeof find->pattern];
  SUP_IGNORE_STATUS(SvcParsePath(copy, sizeof directory, directory));
  SUP_IGNORE_STATUS(SvcParseFileName(copy, sizeof name, name));
  // Looks the entry up by searching its parent directory with the name as pattern. The stream is
  // closed at once, and the caller reads the result from the record.
  uint32_t status = SvcFindFirst(map, directory, name, find);
  SUP_IGNORE_STATUS(SvcFindClose(find));
  return status;
}

uint32_t SvcEnumDirectory(PATH_MAP map, const char* directory, const char* pattern, uint32_t flags,
                          SVC_ENUM_CALLBACK callback, void* user) {
  if (directory == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  return EnumLevel(map, directory, pattern, flags, callback, user);
}
