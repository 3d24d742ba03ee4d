// The bundle writer's files in the Windows build (bnd.h, bndmatch.h): entries searched and
// measured through Windows, each file opened with backup semantics, never through a reparse
// point, and its data taken through the backup-read interface with its security, so the bundle
// carries the file's streams as Windows gives them.
#include <cstring>
#include <string>

#include "bnd_int.h"
#include "bndmatch.h"
#include "bndwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/backup.h"

// Calls `visit` with the full path of each entry, "." and ".." excepted, until the search ends or
// a status other than 0 comes back. An empty directory is a success. A visitor must not report a
// failure as 2, since that value is taken for the end of the search.
uint32_t BndForEachEntry(const char* dir,
                         const std::function<uint32_t(const char* entry, bool directory)>& visit) {
  // Cleared to zero as the search requires; the empty pattern stands for "*".
  UTL_ENTRY found{};
  uint32_t status = UtlFindFirst(dir, &found);
  while (status == SVC_OK) {
    SUP_IGNORE_STATUS(SvcDispatch());
    std::string entry = dir;
    // Keeps a root from getting a second separator: "X:\" and "a" give "X:\a".
    if (!entry.empty() && entry.back() != '\\' && entry.back() != '/') entry += '\\';
    entry += found.name;
    status = visit(entry.c_str(), (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    // The search moves on only after a successful visit, so a visitor's failure is not
    // overwritten.
    if (status == SVC_OK) status = UtlFindNext(&found);
  }
  // Needed for a walk the visitor stopped, whose search is still open.
  UtlFindClose(&found);
  return status == UTL_STATUS_NO_MORE_ENTRIES ? SVC_OK : status;
}

// The outputs are written only on success; a directory reports size 0.
uint32_t BndGetEntrySize(const char* path, uint64_t* size, uint32_t* isDirectory) {
  if (path == nullptr || size == nullptr || isDirectory == nullptr) return BND_STATUS_BAD_ARGUMENT;
  char expanded[UTL_PATH_BYTES];
  uint32_t status = UtlExpandEnvironment(path, sizeof expanded, expanded);
  UTL_ENTRY entry{};
  if (status == SVC_OK) status = UtlGetEntryInfo(expanded, &entry);
  if (status != SVC_OK) return status;
  *isDirectory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
  *size = *isDirectory != 0 ? 0 : entry.size;
  return SVC_OK;
}

namespace {

// The handle the bundle engine passes between its calls.
HANDLE HandleOf(SVC_HANDLE file) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file));
}

}  // namespace

// Writes each block read as a part header followed by its data, then an end part of size 0. Reads
// of 100, 50 and 0 bytes give parts of 100 and 50, the end part and a total of 150. The object's
// size is not used: the reads alone decide the length, as the backup stream also carries stream
// headers and security. The first failure is the one returned.
uint32_t BndWriteObjectData(BND_CTX* ctx, SVC_HANDLE file, uint64_t, uint32_t partSize,
                            uint8_t* buffer, uint64_t* offset) {
  if (ctx == nullptr || buffer == nullptr || offset == nullptr || partSize == 0) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  const HANDLE handle = HandleOf(file);
  Msg(BND_TRACE_DATA, "Bnd: Begining to backup object at offset: %lu",
      static_cast<unsigned long>(*offset));
  // BackupRead keeps its position here between calls; it must start as null and be closed on each
  // way out of the loop.
  void* context = nullptr;
  uint64_t total = 0;
  uint32_t readStatus = SVC_OK;
  for (;;) {
    DWORD got = 0;
    if (!BackupRead(handle, buffer, partSize, &got, FALSE, TRUE, &context)) {
      // A failed read does not return at once: its status goes into the end part below, so the
      // bundle itself records that the data is incomplete.
      readStatus = UtlMapOsError(GetLastError(), 0);
      break;
    }
    // Success with zero bytes is how BackupRead reports the end of the data.
    if (got == 0) break;
    uint32_t status = BndWritePart(ctx, got, SVC_OK, 0, offset);
    if (status == SVC_OK) status = BndPutData(ctx, got, buffer, offset);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed to backup object with error: %lu",
          static_cast<unsigned long>(status));
      // The status of the close is dropped so that the caller gets the write's failure.
      SUP_IGNORE_STATUS(bndwin::CloseStreamContext(handle, false, &context));
      return status;
    }
    total += got;
  }
  uint32_t status = BndWritePart(ctx, 0, readStatus, bnd::kFlagEnd, offset);
  // A failure to write the end part takes precedence over the read's failure, and both over the
  // close's.
  if (status == SVC_OK) status = readStatus;
  const uint32_t closed = bndwin::CloseStreamContext(handle, false, &context);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) {
    // A requested stop is no error of the file, so it is traced at the ordinary class.
    Msg(status == SVC_STOP_REQUESTED ? BND_TRACE : BND_TRACE_CRITICAL,
        "Bnd: Failed to backup object with error: %lu", static_cast<unsigned long>(status));
    return status;
  }
  Msg(BND_TRACE_DATA, "Bnd: Backed up\tobject. New offset/total bytes: %lu/%lu",
      static_cast<unsigned long>(*offset), static_cast<unsigned long>(total));
  return SVC_OK;
}

namespace {

// Opens the file for its backup: read with the right to write attributes (to put its last-access
// time back), else read alone; shared for read, write and delete.
HANDLE OpenForBackup(const std::u16string& name, bool* attributesWritable) {
  // Full sharing lets the open succeed beside programs that have the file open for writing or
  // deleting.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // CreateFileW gives a handle to a directory only with backup semantics.
  constexpr DWORD kFlags =
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShare, nullptr,
                              OPEN_EXISTING, kFlags, nullptr);
  *attributesWritable = handle != INVALID_HANDLE_VALUE;
  // When this second open fails too, the last error the caller reads is this one's.
  if (handle == INVALID_HANDLE_VALUE) {
    handle =
        CreateFileW(name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  return handle;
}

// Reading moved the last-access time; the backup leaves it as it found it, through a second
// open where the first could not write attributes.
void KeepAccessTime(HANDLE handle, bool attributesWritable, const std::u16string& name,
                    const FILETIME& access) {
  if (attributesWritable) {
    // The null pointers leave the creation and write times as they are.
    SetFileTime(handle, nullptr, &access, nullptr);
    return;
  }
  const HANDLE again = CreateFileW(
      name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Keeping the time is a best effort: a failure here does not fail the file's backup.
  if (again == INVALID_HANDLE_VALUE) return;
  SetFileTime(again, nullptr, &access, nullptr);
  CloseHandle(again);
}

}  // namespace

// Writes a file record under the expanded `path`, then the data read from `openPath`, or from that
// same path when `openPath` is null. `*offset` moves only when the whole file succeeded.
uint32_t BndAddFile(BND_CTX* ctx, const char* path, const char* openPath, const char* filterList,
                    uint64_t* offset) {
  if (ctx == nullptr || offset == nullptr || path == nullptr) return BND_STATUS_BAD_ARGUMENT;
  char recorded[UTL_PATH_BYTES];
  uint32_t status = UtlExpandEnvironment(path, sizeof recorded, recorded);
  if (status != SVC_OK) return status;
  size_t length = std::strlen(recorded);
  // Checked before trailing separators are dropped, so these count towards the limit.
  if (length >= bnd::kFilePathBytes) return BND_STATUS_BAD_ARGUMENT;
  // "X:\dir\" is recorded as "X:\dir", while "X:\" keeps its separator because "X:" alone would
  // name the drive's current directory.
  while (length > 1 && (recorded[length - 1] == '\\' || recorded[length - 1] == '/') &&
         UtlIsRootPath(recorded) == 0) {
    recorded[--length] = '\0';
  }
  Msg(BND_TRACE, "Bnd: Adding file to bundle:  %s", recorded);
  const char* opened = openPath != nullptr ? openPath : recorded;
  Msg(BND_TRACE, "Bnd: Opening file:  %s", opened);
  std::u16string name;
  // OpenName may throw; the exception becomes a status here, before there is a handle to close.
  try {
    name = bndwin::OpenName(opened);
  } catch (...) {
    status = bndwin::StatusOfException();
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed to open file %s (%lu)", opened,
        static_cast<unsigned long>(status));
    return status;
  }
  bool attributesWritable = false;
  const HANDLE handle = OpenForBackup(name, &attributesWritable);
  if (handle == INVALID_HANDLE_VALUE) {
    status = UtlMapOsError(GetLastError(), 0);
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed to open file %s (%lu)", opened,
        static_cast<unsigned long>(status));
    return status;
  }
  UTL_ENTRY entry{};
  // Taken before any data is read, so the last-access time put back at the end is the earlier one.
  status = UtlGetEntryInfo(opened, &entry);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed to find actual file-dir, Er:%lu",
        static_cast<unsigned long>(status));
    CloseHandle(handle);
    return status;
  }
  // A path the filter list names is recorded as a stub: its record, no data.
  const uint32_t match = BndMatchFilterList(recorded, filterList);
  // No match is the normal case of a file with data; any other failure of the match ends the call
  // before anything is written.
  if (match != SVC_OK && match != BND_STATUS_NO_FILTER_MATCH) {
    CloseHandle(handle);
    return match;
  }
  const uint32_t stub = match == SVC_OK ? 1 : 0;
  const BND_FILE_TIMES times{bndwin::FileTimeOf(entry.find.ftCreationTime),
                             bndwin::FileTimeOf(entry.find.ftLastAccessTime),
                             bndwin::FileTimeOf(entry.find.ftLastWriteTime)};
  uint8_t* buffer = nullptr;
  // The writers advance this copy, so after a failure the caller's offset still marks where the
  // record began.
  uint64_t at = *offset;
  status = BndGetBuffer(ctx, bnd::kPartSize, &buffer);
  if (status == SVC_OK) {
    // The record has to precede the data parts. The archive attribute is set in it whatever the
    // file has.
    status = BndWriteFileRecord(ctx, bnd::kTypeFile, recorded, bnd::kPartSize, stub,
                                entry.attributes | FILE_ATTRIBUTE_ARCHIVE, &times, &at);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed to write bundle header, Er:%lu Off:%lu",
          static_cast<unsigned long>(status), static_cast<unsigned long>(at));
    }
  }
  // A stub gets no parts at all, not even the end part.
  if (status == SVC_OK && stub != 0) {
    Msg(BND_TRACE, "Bnd: Outputing a file stub for this file.");
  } else if (status == SVC_OK) {
    status = BndWriteObjectData(ctx, static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(handle)),
                                entry.size, bnd::kPartSize, buffer, &at);
  }
  if (status == SVC_OK) *offset = at;
  // Runs after failures too, since a broken-off read may also have moved the time, and before the
  // close because it may use this handle.
  KeepAccessTime(handle, attributesWritable, name, entry.find.ftLastAccessTime);
  CloseHandle(handle);
  return status;
}
