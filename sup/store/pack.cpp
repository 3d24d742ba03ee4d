// Pack archives: writing, checking and extracting signed archives of compressed file blocks,
// and the default I/O handler for archives in local files.
#include "sup/pack.h"

#include <cstring>

#include "bytes_int.h"
#include "handle_int.h"
#include "qword_int.h"
#include "sup/compress.h"
#include "sup/digest.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using bytes::GetU32;
using bytes::GetU64;
using bytes::PutU32;
using bytes::PutU64;

constexpr const char* kHandleTag = "Sup: Pack handle";
constexpr const char* kWorkTag = "Sup: Decompression workspace";
constexpr const char* kRecordTag = "Sup: Pack record";

constexpr uint32_t kGivenPathBytes = 512;
constexpr uint32_t kWorkBytes = 2 * SVC_PACK_BLOCK_BYTES;
constexpr uint32_t kHeadBytes = 8;
constexpr uint32_t kMaxStored = uint32_t{SVC_PACK_BLOCK_BYTES} + SVC_COMPRESS_EXPAND_BYTES;
// A stored name holds at most a native path and the two bytes of a removed "./".
constexpr uint32_t kMaxFileRecord = uint32_t{SVC_PACK_FILE_FIXED_BYTES} + SVC_PATH_BYTES + 2;
constexpr uint32_t kMaxBlockRecord = SVC_PACK_BLOCK_FIXED_BYTES + kMaxStored;
constexpr uint32_t kRecordBytes = kMaxBlockRecord;
constexpr uint32_t kSignatureOffset = 12;  // within the end record

struct PackContext {
  char fullPath[SVC_PATH_BYTES];
  SVC_HANDLE file;
  uint64_t position;
  uint32_t write;
  uint32_t finalized;
  SVC_HANDLE compression;
  SVC_HANDLE signing;
  uint32_t digesting;
  PATH_MAP map;
  char path[kGivenPathBytes];
  uint32_t data[SVC_PACK_CALLBACK_WORDS];
  SVC_PACK_IO_CALLBACK callback;
  uint8_t* work;
  char output[SVC_PATH_BYTES];
  uint8_t* record;       // the record read or written last, header included
  uint32_t checked;      // the whole archive and its signature were checked once
  uint32_t checkStatus;  // and this was the result
};

void SetNumber(SVC_VARIANT& variant, uint32_t value) {
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
}

void SetHandle(SVC_VARIANT& variant, SVC_HANDLE value) {
  variant.type = SVC_VT_HANDLE;
  variant.value.handle = value;
}

void SetPointer(SVC_VARIANT& variant, const void* value) {
  variant.type = SVC_VT_POINTER;
  variant.value.pointer = const_cast<void*>(value);
}

void SetText(SVC_VARIANT& variant, const char* value) {
  variant.type = SVC_VT_PUTF8;
  variant.value.text = value;
}

struct IoCall {
  SVC_VARIANT variants[SVC_PACK_IO_VARIANTS] = {};
};

uint32_t CallIo(PackContext& pack, uint32_t operation, IoCall& call) {
  return pack.callback(operation, call.variants, pack.data);
}

uint32_t Transfer(PackContext& pack, uint32_t operation, const void* bytes, uint32_t length) {
  IoCall call;
  SetHandle(call.variants[0], pack.file);
  call.variants[1].type = SVC_VT_UINT64;
  call.variants[1].value.u64 = pack.position;
  SetNumber(call.variants[2], length);
  SetPointer(call.variants[3], bytes);
  uint32_t status = CallIo(pack, operation, call);
  if (status != SVC_OK) return status;
  if (pack.digesting != 0 && SvcSignDigest(pack.signing, length, bytes) != SVC_OK) {
    return SVC_DIGEST_UPDATE;
  }
  pack.position += length;
  return SVC_OK;
}

uint32_t ReadBytes(PackContext& pack, void* buffer, uint32_t length) {
  return Transfer(pack, SVC_PACK_IO_READ, buffer, length);
}

uint32_t WriteBytes(PackContext& pack, const void* data, uint32_t length) {
  return Transfer(pack, SVC_PACK_IO_WRITE, data, length);
}

bool LengthFits(uint32_t magic, uint32_t length) {
  switch (magic) {
    case SVC_PACK_MAGIC_HEADER:
      return length == SVC_PACK_HEADER_BYTES;
    case SVC_PACK_MAGIC_FILE:
      return length > SVC_PACK_FILE_FIXED_BYTES && length <= kMaxFileRecord;
    case SVC_PACK_MAGIC_BLOCK:
      return length > SVC_PACK_BLOCK_FIXED_BYTES && length <= kMaxBlockRecord;
    case SVC_PACK_MAGIC_END:
      return length == SVC_PACK_END_BYTES;
    default:
      return false;
  }
}

struct Record {
  uint32_t magic;
  uint32_t length;
};

// The record lands whole in pack.record; its length is checked before anything is read on.
uint32_t ReadRecord(PackContext& pack, Record& record) {
  uint32_t status = ReadBytes(pack, pack.record, kHeadBytes);
  if (status != SVC_OK) return status;
  record.magic = GetU32(pack.record);
  record.length = GetU32(pack.record + 4);
  if (!LengthFits(record.magic, record.length)) return SVC_NOT_PACK;
  // The signature covers the end record's magic and length, not the signature itself.
  if (record.magic == SVC_PACK_MAGIC_END) pack.digesting = 0;
  return ReadBytes(pack, pack.record + kHeadBytes, record.length - kHeadBytes);
}

struct FileEntry {
  uint32_t attributes;
  uint64_t length;
  const char* name;
};

bool ParseFile(const PackContext& pack, const Record& record, FileEntry& entry) {
  const uint8_t* body = pack.record;
  entry.attributes = GetU32(body + 8);
  entry.length = GetU64(body + 12);
  entry.name = reinterpret_cast<const char*>(body + SVC_PACK_FILE_FIXED_BYTES);
  uint32_t nameBytes = record.length - SVC_PACK_FILE_FIXED_BYTES;
  return entry.name[0] != '\0' && std::memchr(entry.name, 0, nameBytes) != nullptr;
}

struct Block {
  uint32_t compressed;
  uint32_t stored;
  uint32_t uncompressed;
  const uint8_t* bytes;
};

bool ParseBlock(const PackContext& pack, const Record& record, uint64_t remaining, Block& block) {
  const uint8_t* body = pack.record;
  block.compressed = GetU32(body + 8);
  block.stored = GetU32(body + 12);
  block.uncompressed = GetU32(body + 16);
  block.bytes = body + SVC_PACK_BLOCK_FIXED_BYTES;
  if (block.compressed > 1) return false;
  if (block.stored != record.length - SVC_PACK_BLOCK_FIXED_BYTES) return false;
  if (block.uncompressed == 0 || block.uncompressed > SVC_PACK_BLOCK_BYTES) return false;
  if (block.uncompressed > remaining) return false;
  return block.compressed == 1 || block.stored == block.uncompressed;
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Names are taken relative to the target directory: nothing absolute, no ".." entry.
bool IsSafeName(const char* name) {
  if (IsSeparator(name[0])) return false;
  const char* entry = name;
  for (const char* at = name;; ++at) {
    if (*at != '\0' && !IsSeparator(*at)) continue;
    if (at - entry == 2 && entry[0] == '.' && entry[1] == '.') return false;
    if (*at == '\0') return true;
    entry = at + 1;
  }
}

// Reads every record after the header through the digest. Damage of any kind, an archive cut
// short included, is a signature mismatch; a signed archive with a name that would leave the
// target is refused as a whole.
uint32_t VerifyArchive(PackContext& pack) {
  pack.position = SVC_PACK_HEADER_BYTES;
  pack.digesting = 1;
  uint64_t remaining = 0;
  bool unsafeName = false;
  for (;;) {
    Record record{};
    uint32_t status = ReadRecord(pack, record);
    // A changed length runs into the end of the archive or into bytes of another record.
    if (status == SVC_NOT_PACK || status == SVC_SHORT_READ) return SVC_PACK_SIGNATURE;
    if (status != SVC_OK) return status;
    FileEntry entry{};
    Block block{};
    switch (record.magic) {
      case SVC_PACK_MAGIC_HEADER:
        if (remaining != 0) return SVC_PACK_SIGNATURE;
        break;
      case SVC_PACK_MAGIC_FILE:
        if (remaining != 0 || !ParseFile(pack, record, entry)) return SVC_PACK_SIGNATURE;
        unsafeName = unsafeName || !IsSafeName(entry.name);
        remaining = entry.length;
        break;
      case SVC_PACK_MAGIC_BLOCK:
        if (!ParseBlock(pack, record, remaining, block)) return SVC_PACK_SIGNATURE;
        remaining -= block.uncompressed;
        break;
      default:
        if (remaining != 0) return SVC_PACK_SIGNATURE;
        status = SvcSignFinalizeVerification(
            pack.signing, GetU32(pack.record + 8),
            reinterpret_cast<const char*>(pack.record) + kSignatureOffset);
        if (status != SVC_OK) return status;
        return unsafeName ? SVC_NOT_PACK : SVC_OK;
    }
  }
}

uint32_t BuildOutputPath(PackContext& pack, PATH_MAP map, const char* target, const char* name) {
  char joined[SVC_PATH_BYTES];
  uint32_t status = SvcCopyAndAppendPathEntry(target, name, sizeof(joined), joined);
  if (status != SVC_OK) return status;
  for (char* at = joined + std::strlen(target); *at != '\0'; ++at) {
    if (*at == '\\') *at = '/';
  }
  if (map == PATH_MAP_NONE) return SvcGetPathName(map, joined, sizeof(pack.output), pack.output);
  return SvcGetCheckedPathName(map, joined, sizeof(pack.output), pack.output);
}

uint32_t OpenOutput(const PackContext& pack, SVC_HANDLE* file) {
  constexpr uint32_t kFlags = SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE;
  if (SvcOpenFile(PATH_MAP_NONE, pack.output, kFlags, file) == SVC_OK) return SVC_OK;
  uint32_t status = SvcCreateDirectory(PATH_MAP_NONE, pack.output, 0);
  if (status != SVC_OK) return status;
  return SvcOpenFile(PATH_MAP_NONE, pack.output, kFlags, file);
}

uint32_t Decompress(PackContext& pack, const Block& block) {
  IoCall call;
  SetHandle(call.variants[0], pack.compression);
  SetNumber(call.variants[1], block.stored);
  SetPointer(call.variants[2], block.bytes);
  SetNumber(call.variants[3], SVC_PACK_BLOCK_BYTES);
  SetPointer(call.variants[4], pack.work);
  uint32_t status = CallIo(pack, SVC_PACK_IO_DECOMPRESS, call);
  if (status != SVC_OK) return status;
  return call.variants[3].value.u32 == block.uncompressed ? SVC_OK : SVC_PACK_LENGTH;
}

uint32_t WriteBlocks(PackContext& pack, uint64_t length, SVC_HANDLE file) {
  uint64_t offset = 0;
  while (offset < length) {
    Record record{};
    uint32_t status = ReadRecord(pack, record);
    if (status != SVC_OK) return status;
    Block block{};
    if (record.magic != SVC_PACK_MAGIC_BLOCK || !ParseBlock(pack, record, length - offset, block)) {
      return SVC_NOT_PACK;
    }
    const uint8_t* data = block.bytes;
    if (block.compressed == 1) {
      status = Decompress(pack, block);
      if (status != SVC_OK) return status;
      data = pack.work;
    }
    SVC_QWORD at = qword::Make(offset);
    status = SvcWriteFile64(file, &at, block.uncompressed, data);
    if (status != SVC_OK) return status;
    offset += block.uncompressed;
  }
  return SVC_OK;
}

uint32_t OutputEvent(PackContext& pack, uint32_t operation) {
  IoCall call;
  SetText(call.variants[0], pack.output);
  return CallIo(pack, operation, call);
}

uint32_t ExtractFile(PackContext& pack, const Record& record, PATH_MAP map, const char* target) {
  FileEntry entry{};
  if (!ParseFile(pack, record, entry) || !IsSafeName(entry.name)) return SVC_NOT_PACK;
  uint32_t status = BuildOutputPath(pack, map, target, entry.name);
  if (status != SVC_OK) return status;
  status = OutputEvent(pack, SVC_PACK_IO_BEFORE_FILE);
  if (status != SVC_OK) return status;
  SVC_HANDLE file = 0;
  status = OpenOutput(pack, &file);
  if (status != SVC_OK) return status;
  status = WriteBlocks(pack, entry.length, file);
  uint32_t closed = SvcCloseFile(file);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, pack.output));
    return status;
  }
  return OutputEvent(pack, SVC_PACK_IO_AFTER_FILE);
}

uint32_t ExtractArchive(PackContext& pack, PATH_MAP map, const char* target) {
  pack.position = SVC_PACK_HEADER_BYTES;
  pack.digesting = 0;
  for (;;) {
    Record record{};
    uint32_t status = ReadRecord(pack, record);
    if (status != SVC_OK) return status;
    switch (record.magic) {
      case SVC_PACK_MAGIC_HEADER:
        break;
      case SVC_PACK_MAGIC_FILE:
        status = ExtractFile(pack, record, map, target);
        if (status != SVC_OK) return status;
        break;
      case SVC_PACK_MAGIC_END:
        return SVC_OK;
      default:
        return SVC_NOT_PACK;
    }
  }
}

uint32_t WriteFileRecord(PackContext& pack, const char* name, uint32_t attributes,
                         uint64_t length) {
  auto nameBytes = static_cast<uint32_t>(std::strlen(name) + 1);
  const char* stored = std::strncmp(name, "./", 2) == 0 ? name + 2 : name;
  if (stored[0] == '\0' || nameBytes > SVC_PATH_BYTES) return SVC_BAD_ARGUMENT;
  uint32_t total = SVC_PACK_FILE_FIXED_BYTES + nameBytes;
  std::memset(pack.record, 0, total);
  PutU32(pack.record, SVC_PACK_MAGIC_FILE);
  PutU32(pack.record + 4, total);
  PutU32(pack.record + 8, attributes);
  PutU64(pack.record + 12, length);
  std::memcpy(pack.record + SVC_PACK_FILE_FIXED_BYTES, stored, std::strlen(stored));
  return WriteBytes(pack, pack.record, total);
}

// The compressed form is kept only when it is smaller than the block.
uint32_t WriteBlock(PackContext& pack, const uint8_t* bytes, uint32_t length, uint32_t compress) {
  const uint8_t* data = bytes;
  uint32_t stored = length;
  uint32_t flag = 0;
  if (compress != 0) {
    IoCall call;
    SetHandle(call.variants[0], pack.compression);
    SetNumber(call.variants[1], length);
    SetPointer(call.variants[2], bytes);
    SetNumber(call.variants[3], 0);
    SetPointer(call.variants[4], pack.work);
    uint32_t status = CallIo(pack, SVC_PACK_IO_COMPRESS, call);
    if (status != SVC_OK) return status;
    if (call.variants[3].value.u32 < length) {
      data = pack.work;
      stored = call.variants[3].value.u32;
      flag = 1;
    }
  }
  uint8_t head[SVC_PACK_BLOCK_FIXED_BYTES];
  PutU32(head, SVC_PACK_MAGIC_BLOCK);
  PutU32(head + 4, SVC_PACK_BLOCK_FIXED_BYTES + stored);
  PutU32(head + 8, flag);
  PutU32(head + 12, stored);
  PutU32(head + 16, length);
  uint32_t status = WriteBytes(pack, head, sizeof(head));
  if (status != SVC_OK) return status;
  return WriteBytes(pack, data, stored);
}

uint32_t AddFile(PackContext& pack, PATH_MAP map, const char* path, const char* name,
                 uint32_t compress) {
  SVC_HANDLE source = 0;
  uint32_t status = SvcOpenFile(map, path, SVC_OPEN_READ, &source);
  if (status != SVC_OK) return status;
  uint32_t attributes = 0;
  SVC_QWORD size{};
  status = SvcGetEntryAttributes(map, path, &attributes);
  if (status == SVC_OK) status = SvcGetFileLength64(source, &size);
  uint64_t length = size.low | uint64_t{size.high} << 32;
  if (status == SVC_OK) status = WriteFileRecord(pack, name, attributes, length);
  // Blocks are read after the record's bytes so the record buffer can take them.
  uint8_t* buffer = pack.record + SVC_PACK_BLOCK_FIXED_BYTES;
  for (uint64_t offset = 0; status == SVC_OK && offset < length;) {
    uint64_t left = length - offset;
    uint32_t count =
        left < SVC_PACK_BLOCK_BYTES ? static_cast<uint32_t>(left) : uint32_t{SVC_PACK_BLOCK_BYTES};
    SVC_QWORD at = qword::Make(offset);
    status = SvcReadFile64(source, &at, count, buffer);
    if (status == SVC_OK) status = WriteBlock(pack, buffer, count, compress);
    offset += count;
  }
  uint32_t closed = SvcCloseFile(source);
  return status != SVC_OK ? status : closed;
}

uint32_t Finalize(PackContext& pack) {
  uint8_t end[SVC_PACK_END_BYTES];
  PutU32(end, SVC_PACK_MAGIC_END);
  PutU32(end + 4, SVC_PACK_END_BYTES);
  uint32_t status = WriteBytes(pack, end, kHeadBytes);
  if (status != SVC_OK) return status;
  uint32_t length = 0;
  status = SvcSignFinalizeSigning(pack.signing, &length,
                                  reinterpret_cast<char*>(end + kSignatureOffset));
  if (status != SVC_OK) return status;
  pack.digesting = 0;
  PutU32(end + 8, length);
  status = WriteBytes(pack, end + kHeadBytes, SVC_PACK_END_BYTES - kHeadBytes);
  if (status != SVC_OK) return status;
  pack.finalized = 1;
  return SVC_OK;
}

// Releases what opening made; keeps the first failure.
uint32_t Teardown(PackContext& pack) {
  uint32_t result = SVC_OK;
  auto keep = [&result](uint32_t status) {
    if (result == SVC_OK) result = status;
  };
  IoCall call;
  if (pack.file != 0) {
    SetHandle(call.variants[0], pack.file);
    keep(CallIo(pack, SVC_PACK_IO_CLOSE, call));
    pack.file = 0;
    if (pack.write != 0 && pack.finalized == 0) {
      IoCall remove;
      SetNumber(remove.variants[0], pack.map);
      SetText(remove.variants[1], pack.path);
      keep(CallIo(pack, SVC_PACK_IO_DELETE, remove));
    }
  }
  if (pack.compression != 0) {
    SetHandle(call.variants[0], pack.compression);
    keep(CallIo(pack, SVC_PACK_IO_RELEASE, call));
  }
  if (pack.signing != 0) keep(SvcSignRelease(pack.signing));
  if (pack.work != nullptr) keep(SvcReleaseMemory(pack.work));
  if (pack.record != nullptr) keep(SvcReleaseMemory(pack.record));
  return result;
}

uint32_t OpenFile(PackContext& pack) {
  IoCall call;
  SetNumber(call.variants[0], pack.map);
  SetText(call.variants[1], pack.path);
  SetNumber(call.variants[2], pack.write);
  uint32_t status = CallIo(pack, SVC_PACK_IO_OPEN, call);
  if (status != SVC_OK) return status;
  pack.file = call.variants[3].value.handle;
  return SVC_OK;
}

uint32_t StartWriting(PackContext& pack, uint32_t keyLength, const void* key) {
  uint32_t status = SvcSignInitializeForSigning(pack.signing, keyLength, key);
  if (status != SVC_OK) return status;
  uint8_t header[SVC_PACK_HEADER_BYTES];
  PutU32(header, SVC_PACK_MAGIC_HEADER);
  PutU32(header + 4, SVC_PACK_HEADER_BYTES);
  PutU32(header + 8, SVC_PACK_VERSION);
  status = WriteBytes(pack, header, sizeof(header));
  if (status != SVC_OK) return status;
  pack.digesting = 1;
  return SVC_OK;
}

uint32_t StartReading(PackContext& pack, uint32_t keyLength, const void* key) {
  Record record{};
  uint32_t status = ReadRecord(pack, record);
  if (status != SVC_OK) return status;
  if (record.magic != SVC_PACK_MAGIC_HEADER) return SVC_NOT_PACK;
  status = SvcSignInitializeForVerification(pack.signing, keyLength, key);
  if (status != SVC_OK) return status;
  pack.digesting = 1;
  return SVC_OK;
}

uint32_t Prepare(PackContext& pack, uint32_t keyLength, const void* key) {
  void* work = nullptr;
  uint32_t status = SvcAllocateMemory(kWorkBytes, 0, kWorkTag, &work);
  if (status != SVC_OK) return status;
  pack.work = static_cast<uint8_t*>(work);
  void* record = nullptr;
  status = SvcAllocateMemory(kRecordBytes, 0, kRecordTag, &record);
  if (status != SVC_OK) return status;
  pack.record = static_cast<uint8_t*>(record);
  status = SvcGetPathName(pack.map, pack.path, sizeof(pack.fullPath), pack.fullPath);
  if (status != SVC_OK) return status;
  status = SvcSignAllocate(&pack.signing);
  if (status != SVC_OK) return status;
  status = OpenFile(pack);
  if (status != SVC_OK) return status;
  status =
      pack.write != 0 ? StartWriting(pack, keyLength, key) : StartReading(pack, keyLength, key);
  if (status != SVC_OK) return status;
  IoCall call;
  status = CallIo(pack, SVC_PACK_IO_ALLOCATE, call);
  if (status != SVC_OK) return status;
  pack.compression = call.variants[0].value.handle;
  return SVC_OK;
}

template <typename Work>
uint32_t WithArchive(SVC_HANDLE archive, Work work) {
  PrvPinned<PackContext, HANDLE_TYPE_PACK> pack(archive);
  if (pack.status() != SVC_OK) return pack.status();
  return work(*pack.get());
}

uint32_t Open(PATH_MAP map, const char* path, uint32_t write, SVC_PACK_IO_CALLBACK callback,
              const uint32_t* data, uint32_t keyLength, const void* key, SVC_HANDLE* archive) {
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_PACK, sizeof(PackContext), kHandleTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto& pack = *static_cast<PackContext*>(object);
  std::memset(&pack, 0, sizeof(pack));
  pack.write = write != 0 ? 1 : 0;
  pack.callback = callback;
  if (data != nullptr) std::memcpy(pack.data, data, sizeof(pack.data));
  pack.map = map;
  std::memcpy(pack.path, path, std::strlen(path) + 1);
  status = Prepare(pack, keyLength, key);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_PACK, handle);
  if (status != SVC_OK) {
    // Nothing was written that a caller could finish: the half-made archive goes too.
    SUP_IGNORE_STATUS(Teardown(pack));
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_PACK, handle));
    return status;
  }
  *archive = handle;
  return SVC_OK;
}

uint32_t DefaultCompress(SVC_VARIANT* v, bool compress) {
  uint32_t length = v[3].value.u32;
  uint32_t status = compress ? SvcCompress(v[0].value.handle, v[2].value.pointer, v[1].value.u32,
                                           v[4].value.pointer, &length)
                             : SvcDecompress(v[0].value.handle, v[2].value.pointer, v[1].value.u32,
                                             v[4].value.pointer, &length);
  SetNumber(v[3], length);
  return status;
}

uint32_t DefaultHandler(uint32_t operation, SVC_VARIANT* v) {
  SVC_QWORD at = qword::Make(v[1].value.u64);
  SVC_HANDLE handle = 0;
  uint32_t status = SVC_OK;
  switch (operation) {
    case SVC_PACK_IO_OPEN:
      status = SvcOpenFile(
          v[0].value.u32, v[1].value.text,
          v[2].value.u32 != 0 ? SVC_OPEN_WRITE | SVC_OPEN_CREATE_TRUNCATE : uint32_t{SVC_OPEN_READ},
          &handle);
      SetHandle(v[3], handle);
      return status;
    case SVC_PACK_IO_READ:
      return SvcReadFile64(v[0].value.handle, &at, v[2].value.u32, v[3].value.pointer);
    case SVC_PACK_IO_WRITE:
      return SvcWriteFile64(v[0].value.handle, &at, v[2].value.u32, v[3].value.pointer);
    case SVC_PACK_IO_CLOSE:
      return SvcCloseFile(v[0].value.handle);
    case SVC_PACK_IO_DELETE:
      return SvcDeleteFile(v[0].value.u32, v[1].value.text);
    case SVC_PACK_IO_ALLOCATE:
      status = SvcAllocateCompressionContext(&handle);
      SetHandle(v[0], handle);
      return status;
    case SVC_PACK_IO_COMPRESS:
      return DefaultCompress(v, true);
    case SVC_PACK_IO_DECOMPRESS:
      return DefaultCompress(v, false);
    case SVC_PACK_IO_RELEASE:
      return SvcReleaseCompressionContext(v[0].value.handle);
    case SVC_PACK_IO_BEFORE_FILE:
    case SVC_PACK_IO_AFTER_FILE:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

}  // namespace

uint32_t SvcPackDefaultIoHandler(uint32_t operation, SVC_VARIANT* variants, uint32_t* data) {
  static_cast<void>(data);
  if (variants == nullptr) return SVC_BAD_ARGUMENT;
  return DefaultHandler(operation, variants);
}

uint32_t SvcPack2OpenEx(PATH_MAP map, const char* path, uint32_t write,
                        SVC_PACK_IO_CALLBACK callback, const uint32_t* data, uint32_t keyLength,
                        const void* key, SVC_HANDLE* archive) {
  if (archive == nullptr) return SVC_BAD_ARGUMENT;
  *archive = 0;
  if (path == nullptr || callback == nullptr || (key == nullptr && keyLength != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  if (std::strlen(path) >= kGivenPathBytes) return SVC_BAD_ARGUMENT;
  return Open(map, path, write, callback, data, keyLength, key, archive);
}

uint32_t SvcPack2Open(PATH_MAP map, const char* path, uint32_t write, uint32_t keyLength,
                      const void* key, SVC_HANDLE* archive) {
  return SvcPack2OpenEx(map, path, write, SvcPackDefaultIoHandler, nullptr, keyLength, key,
                        archive);
}

uint32_t SvcPack2AddFileEx(SVC_HANDLE archive, PATH_MAP map, const char* path, const char* name,
                           uint32_t compress) {
  if (path == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  return WithArchive(archive, [&](PackContext& pack) -> uint32_t {
    if (pack.write == 0 || pack.finalized != 0) return SVC_BAD_ARGUMENT;
    return AddFile(pack, map, path, name, compress);
  });
}

uint32_t SvcPack2AddFile(SVC_HANDLE archive, PATH_MAP map, const char* path) {
  return SvcPack2AddFileEx(archive, map, path, path, 1);
}

uint32_t SvcPack2Finalize(SVC_HANDLE archive) {
  return WithArchive(archive, [](PackContext& pack) -> uint32_t {
    if (pack.write == 0 || pack.finalized != 0) return SVC_BAD_ARGUMENT;
    return Finalize(pack);
  });
}

uint32_t SvcPack2Extract(SVC_HANDLE archive, PATH_MAP map, const char* target) {
  if (target == nullptr) return SVC_BAD_ARGUMENT;
  return WithArchive(archive, [&](PackContext& pack) -> uint32_t {
    if (pack.write != 0) return SVC_BAD_ARGUMENT;
    // The signing context serves one check; a later extraction relies on the first one.
    if (pack.checked == 0) {
      pack.checkStatus = VerifyArchive(pack);
      pack.checked = 1;
    }
    if (pack.checkStatus != SVC_OK) return pack.checkStatus;
    return ExtractArchive(pack, map, target);
  });
}

uint32_t SvcPack2Close(SVC_HANDLE archive) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_PACK, archive, &object);
  if (status != SVC_OK) return status;
  uint32_t result = Teardown(*static_cast<PackContext*>(object));
  status = SvcReleaseHandle(HANDLE_TYPE_PACK, archive);
  return result != SVC_OK ? result : status;
}
