// The bundle writer's files in the Linux build (bnd.h, bndmatch.h): entries listed and measured
// by the support library, and a file's data as its backup stream of one data stream.
#include <algorithm>
#include <cstring>

#include "bnd_int.h"
#include "bndmatch.h"
#include "sup/file.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

uint32_t BndForEachEntry(const char* dir,
                         const std::function<uint32_t(const char* entry, bool directory)>& visit) {
  SVC_FIND find{};
  uint32_t status = SvcFindFirst(PATH_MAP_NONE, dir, "", &find);
  while (status == SVC_OK) {
    SUP_IGNORE_STATUS(SvcDispatch());
    char entry[SVC_PATH_BYTES];
    status = SvcCopyAndAppendPathEntry(dir, find.name, sizeof entry, entry);
    if (status == SVC_OK) status = visit(entry, (find.attributes & SVC_ATTRIBUTE_DIRECTORY) != 0);
    if (status == SVC_OK) status = SvcFindNext(&find);
  }
  SUP_IGNORE_STATUS(SvcFindClose(&find));
  return status == SVC_NOT_FOUND ? SVC_OK : status;
}

uint32_t BndGetEntrySize(const char* path, uint64_t* size, uint32_t* isDirectory) {
  if (path == nullptr || size == nullptr || isDirectory == nullptr) return BND_STATUS_BAD_ARGUMENT;
  OSD_ENTRY_STATUS entry{};
  const uint32_t status = OsdGetEntryStatus(path, &entry);
  if (status != SVC_OK) return status;
  *isDirectory = entry.kind == SVC_ENTRY_DIRECTORY ? 1 : 0;
  *size = entry.kind == SVC_ENTRY_FILE ? entry.size : 0;
  return SVC_OK;
}

namespace {

// Fills the part after `used` bytes already in the buffer with the file's bytes from `at`,
// up to `want` more: the bytes read (0 at the end of the file).
uint32_t ReadSome(SVC_HANDLE file, uint64_t at, uint32_t want, uint8_t* into, uint32_t* got) {
  *got = 0;
  while (*got < want) {
    SVC_QWORD position{static_cast<uint32_t>(at + *got), static_cast<uint32_t>((at + *got) >> 32)};
    uint32_t count = want - *got;
    uint32_t status = SvcReadFile64Ex(file, &position, &count, into + *got);
    if (status != SVC_OK) return status;
    if (count == 0) break;
    *got += count;
  }
  return SVC_OK;
}

}  // namespace

uint32_t BndWriteObjectData(BND_CTX* ctx, SVC_HANDLE file, uint64_t size, uint32_t partSize,
                            uint8_t* buffer, uint64_t* offset) {
  if (ctx == nullptr || buffer == nullptr || offset == nullptr ||
      partSize <= bnd::kStreamHeaderBytes) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  Msg(BND_TRACE_DATA, "Bnd: Begining to backup object at offset: %lu",
      static_cast<unsigned long>(*offset));
  uint64_t done = 0;
  uint32_t readStatus = SVC_OK;
  bool header = size != 0;
  while (done < size || header) {
    uint32_t used = 0;
    if (header) {
      bnd::StreamHeader stream;
      stream.id = bnd::kStreamData;
      stream.size = size;
      bnd::EncodeStreamHeader(stream, buffer);
      used = bnd::kStreamHeaderBytes;
      header = false;
    }
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(partSize - used, size - done));
    uint32_t got = 0;
    readStatus = ReadSome(file, done, want, buffer + used, &got);
    // A file that shrank since it was measured cannot give the bytes its stream announced.
    if (readStatus == SVC_OK && got < want) readStatus = SVC_SHORT_READ;
    done += got;
    if (used + got != 0) {
      uint32_t status = BndWritePart(ctx, used + got, SVC_OK, 0, offset);
      if (status == SVC_OK) status = BndPutData(ctx, used + got, buffer, offset);
      if (status != SVC_OK) {
        Msg(BND_TRACE_CRITICAL, "Bnd: Failed to backup object with error: %lu",
            static_cast<unsigned long>(status));
        return status;
      }
    }
    if (readStatus != SVC_OK) break;
  }
  uint32_t status = BndWritePart(ctx, 0, readStatus, bnd::kFlagEnd, offset);
  if (status == SVC_OK) status = readStatus;
  if (status != SVC_OK) {
    Msg(status == SVC_STOP_REQUESTED ? BND_TRACE : BND_TRACE_CRITICAL,
        "Bnd: Failed to backup object with error: %lu", static_cast<unsigned long>(status));
    return status;
  }
  Msg(BND_TRACE_DATA, "Bnd: Backed up\tobject. New offset/total bytes: %lu/%lu",
      static_cast<unsigned long>(*offset), static_cast<unsigned long>(size));
  return SVC_OK;
}

uint32_t BndAddFile(BND_CTX* ctx, const char* path, const char* openPath, const char* filterList,
                    uint64_t* offset) {
  if (ctx == nullptr || offset == nullptr || path == nullptr) return BND_STATUS_BAD_ARGUMENT;
  char recorded[bnd::kFilePathBytes + 1];
  if (std::strlen(path) >= bnd::kFilePathBytes) return BND_STATUS_BAD_ARGUMENT;
  std::strcpy(recorded, path);
  size_t length = std::strlen(recorded);
  while (length > 1 && recorded[length - 1] == '/') recorded[--length] = '\0';
  Msg(BND_TRACE, "Bnd: Adding file to bundle:  %s", recorded);
  const char* opened = openPath != nullptr ? openPath : recorded;
  Msg(BND_TRACE, "Bnd: Opening file:  %s", opened);

  OSD_ENTRY_STATUS entry{};
  uint32_t status = OsdGetEntryStatus(opened, &entry);
  if (status == SVC_OK && entry.kind != SVC_ENTRY_FILE && entry.kind != SVC_ENTRY_DIRECTORY) {
    status = BND_STATUS_BAD_ARGUMENT;
  }
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed to find actual file-dir, Er:%lu",
        static_cast<unsigned long>(status));
    return status;
  }
  // A path the filter list names is recorded as a stub: its record, no data.
  const uint32_t match = BndMatchFilterList(recorded, filterList);
  if (match != SVC_OK && match != BND_STATUS_NO_FILTER_MATCH) return match;
  const uint32_t stub = match == SVC_OK ? 1 : 0;
  const bool directory = entry.kind == SVC_ENTRY_DIRECTORY;
  SVC_HANDLE file = 0;
  uint64_t size = 0;
  if (!directory && stub == 0) {
    status = SvcOpenFile(PATH_MAP_NONE, opened, SVC_OPEN_READ | SVC_OPEN_NO_FOLLOW, &file);
    SVC_QWORD length{};
    if (status == SVC_OK) status = SvcGetFileLength64(file, &length);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed to open file %s (%lu)", opened,
          static_cast<unsigned long>(status));
      if (file != 0) SUP_IGNORE_STATUS(SvcCloseFile(file));
      return status;
    }
    size = uint64_t{length.high} << 32 | length.low;
  }
  uint32_t attributes = 0;
  SUP_IGNORE_STATUS(SvcGetEntryAttributes(PATH_MAP_NONE, opened, &attributes));
  attributes =
      (attributes & (bnd::kAttributeReadOnly | bnd::kAttributeDirectory)) | bnd::kAttributeArchive;
  // This system keeps no creation time; the last write stands in for it.
  const BND_FILE_TIMES times{bnd::ToFileTime(entry.modifyTime), bnd::ToFileTime(entry.accessTime),
                             bnd::ToFileTime(entry.modifyTime)};
  uint8_t* buffer = nullptr;
  uint64_t at = *offset;
  status = BndGetBuffer(ctx, bnd::kPartSize, &buffer);
  if (status == SVC_OK) {
    status = BndWriteFileRecord(ctx, bnd::kTypeFile, recorded, bnd::kPartSize, stub, attributes,
                                &times, &at);
    if (status != SVC_OK) {
      Msg(BND_TRACE_CRITICAL, "Bnd: Failed to write bundle header, Er:%lu Off:%lu",
          static_cast<unsigned long>(status), static_cast<unsigned long>(at));
    }
  }
  if (status == SVC_OK && stub != 0) {
    Msg(BND_TRACE, "Bnd: Outputing a file stub for this file.");
    *offset = at;
    return SVC_OK;
  }
  if (status == SVC_OK) status = BndWriteObjectData(ctx, file, size, bnd::kPartSize, buffer, &at);
  if (status == SVC_OK) *offset = at;
  if (file != 0) SUP_IGNORE_STATUS(SvcCloseFile(file));
  // Reading moved the last-access time; the backup leaves it as it found it.
  SUP_IGNORE_STATUS(OsdSetEntryTimes(opened, entry.accessTime, SVC_ENTRY_TIME_KEEP));
  return status;
}
