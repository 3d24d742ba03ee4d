// The bundle writer: the begin, section, file, part and hive records, and files and
// directories backed up into a bundle through the object's data stream.
#include <algorithm>
#include <cstring>

#include "bnd_int.h"
#include "bndmatch.h"
#include "sup/file.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace bnd {

namespace {
constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
}

uint64_t ToFileTime(uint64_t unixNanoseconds) {
  return unixNanoseconds / 100 + kEpochDifference;
}

uint64_t FromFileTime(uint64_t fileTime) {
  return fileTime < kEpochDifference ? 0 : (fileTime - kEpochDifference) * 100;
}

}  // namespace bnd

void BndInitContext(BND_CTX* ctx, void* object, const BND_STREAM_CALLS* stream) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->object = object;
  ctx->stream = stream;
}

uint32_t BndGetBuffer(BND_CTX* ctx, uint32_t size, uint8_t** buffer) {
  if (ctx == nullptr || buffer == nullptr) return BND_STATUS_BAD_ARGUMENT;
  if (size > BND_MAX_BUFFER) return BND_STATUS_BUFFER_TOO_BIG;
  if (ctx->work.buffer != nullptr && ctx->work.bufferSize >= size) {
    *buffer = ctx->work.buffer;
    return SVC_OK;
  }
  BndReleaseBuffer(ctx);
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(size, 0, "Bnd: Bundle buffer", &block);
  if (status != SVC_OK) return status;
  ctx->work.buffer = static_cast<uint8_t*>(block);
  ctx->work.bufferSize = size;
  *buffer = ctx->work.buffer;
  return SVC_OK;
}

void BndReleaseBuffer(BND_CTX* ctx) {
  if (ctx == nullptr || ctx->work.buffer == nullptr) return;
  SUP_IGNORE_STATUS(SvcReleaseMemory(ctx->work.buffer));
  ctx->work.buffer = nullptr;
  ctx->work.bufferSize = 0;
}

uint32_t BndPutData(BND_CTX* ctx, uint32_t size, const void* data, uint64_t* offset) {
  if (ctx == nullptr || ctx->stream == nullptr || offset == nullptr) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  *offset += size;
  return ctx->stream->put(ctx->object, size, data);
}

uint32_t BndFinish(BND_CTX* ctx) {
  if (ctx == nullptr || ctx->stream == nullptr) return BND_STATUS_BAD_ARGUMENT;
  uint32_t status = ctx->stream->flush(ctx->object);
  BndReleaseBuffer(ctx);
  return status;
}

uint32_t PrvWriteBundleCountHeader(BND_CTX* ctx, uint32_t sections, uint64_t* offset) {
  uint8_t record[bnd::kBeginBytes];
  bnd::EncodeBegin(sections, record);
  return BndPutData(ctx, sizeof record, record, offset);
}

uint32_t PrvWriteBundleHeader(BND_CTX* ctx, uint16_t type, uint32_t count, uint32_t flags,
                              uint32_t status, const char* name1, const char* name2,
                              uint64_t* offset) {
  bnd::SectionRecord section;
  section.header = bnd::SectionHeader(type, count, flags);
  section.status = status;
  if (name1 != nullptr) std::strncpy(section.name1, name1, sizeof section.name1 - 1);
  if (name2 != nullptr) std::strncpy(section.name2, name2, sizeof section.name2 - 1);
  if ((name1 != nullptr && std::strlen(name1) >= sizeof section.name1) ||
      (name2 != nullptr && std::strlen(name2) >= sizeof section.name2)) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  uint8_t record[bnd::kSectionBytes];
  uint32_t result = bnd::EncodeSection(section, record);
  if (result != SVC_OK) return result;
  return BndPutData(ctx, sizeof record, record, offset);
}

bool BndHasSections(uint64_t offset) {
  return offset >= bnd::kSectionsWrittenBytes;
}

uint32_t BndEndSection(BND_CTX* ctx, uint16_t type, uint32_t status, uint64_t* offset) {
  if (offset == nullptr) return BND_STATUS_BAD_ARGUMENT;
  if (!BndHasSections(*offset)) return SVC_OK;
  return PrvWriteBundleHeader(ctx, type, 0, bnd::kFlagEnd, status, nullptr, nullptr, offset);
}

uint32_t BndWriteFileRecord(BND_CTX* ctx, uint16_t type, const char* path, uint32_t partSize,
                            uint32_t stub, uint32_t attributes, const BND_FILE_TIMES* times,
                            uint64_t* offset) {
  if (path == nullptr || times == nullptr || std::strlen(path) >= bnd::kFilePathBytes) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  bnd::FileRecord file;
  file.header = bnd::FileHeader();
  file.header.type = type;
  file.attributes = attributes;
  file.creationTime = times->creation;
  file.accessTime = times->access;
  file.writeTime = times->write;
  file.stub = stub;
  file.partSize = partSize;
  std::memcpy(file.path, path, std::strlen(path));
  uint8_t record[bnd::kFileBytes];
  uint32_t status = bnd::EncodeFile(file, record);
  if (status != SVC_OK) return status;
  return BndPutData(ctx, sizeof record, record, offset);
}

uint32_t BndWritePart(BND_CTX* ctx, uint32_t size, uint32_t status, uint32_t flags,
                      uint64_t* offset) {
  bnd::PartRecord part;
  part.header = bnd::PartHeader(size, flags);
  part.status = status;
  uint8_t record[bnd::kPartBytes];
  bnd::EncodePart(part, record);
  return BndPutData(ctx, sizeof record, record, offset);
}

uint32_t BndWriteHiveRecord(BND_CTX* ctx, uint64_t root, const char* keyName, const char* hivePath,
                            uint64_t* offset) {
  if (keyName == nullptr || hivePath == nullptr) return BND_STATUS_BAD_ARGUMENT;
  bnd::HiveRecord hive;
  hive.header = bnd::HiveHeader();
  hive.root = root;
  if (std::strlen(keyName) >= sizeof hive.keyName ||
      std::strlen(hivePath) >= sizeof hive.hivePath) {
    return BND_STATUS_BAD_ARGUMENT;
  }
  std::memcpy(hive.keyName, keyName, std::strlen(keyName));
  std::memcpy(hive.hivePath, hivePath, std::strlen(hivePath));
  uint8_t record[bnd::kHiveBytes];
  uint32_t status = bnd::EncodeHive(hive, record);
  if (status != SVC_OK) return status;
  return BndPutData(ctx, sizeof record, record, offset);
}

uint32_t BndAddDirectory(BND_CTX* ctx, uint32_t flags, const char* dir, const char* filterList,
                         uint32_t* count, uint64_t* offset) {
  if (dir == nullptr || offset == nullptr || count == nullptr) return BND_STATUS_BAD_ARGUMENT;
  *count = 0;
  uint64_t size = 0;
  uint32_t isDirectory = 0;
  uint32_t status = BndGetEntrySize(dir, &size, &isDirectory);
  if (status != SVC_OK) {
    Msg(BND_TRACE_CRITICAL, "Bnd: Failed to\tfind any files for directory:  %s", dir);
    return status;
  }
  Msg(BND_TRACE, "Bnd: Backing up directory to bundle: %s", dir);
  status = BndAddFile(ctx, dir, nullptr, filterList, offset);
  if (status != SVC_OK) return status;
  *count = 1;
  return BndForEachEntry(dir, [&](const char* entry, bool directory) -> uint32_t {
    bool taken = false;
    uint32_t added = BndTakesEntry(flags, entry, filterList, &taken);
    if (added != SVC_OK || !taken) return added;
    if (directory && (flags & BND_DIRECTORY_RECURSE) != 0) {
      uint32_t below = 0;
      added = BndAddDirectory(ctx, flags, entry, filterList, &below, offset);
      *count += below;
      return added;
    }
    added = BndAddFile(ctx, entry, nullptr, filterList, offset);
    if (added == SVC_OK) ++*count;
    return added;
  });
}

uint32_t BndAddDirectoryTree(BND_CTX* ctx, const char* dir, const char* filterList, uint32_t* count,
                             uint64_t* offset) {
  return BndAddDirectory(ctx, BND_DIRECTORY_TREE, dir, filterList, count, offset);
}
