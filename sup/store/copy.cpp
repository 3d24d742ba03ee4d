// Copying file contents through read and write callbacks, whole files by path and directory
// trees.
#include "sup/copy.h"

#include <cstdio>
#include <cstring>

#include "file_int.h"
#include "qword_int.h"
#include "sup/compress.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr char kCopyBufferTag[] = "Sup: File Copy Buffer";
constexpr char kDecompressWorkTag[] = "Sup: Copy decompression context";
constexpr char kDecompressBlockTag[] = "Sup: Copy decompression buffer";
constexpr char kTreeCopyTag[] = "Sup: Directory Copy";

constexpr uint8_t kBlockSignature[4] = {'C', 'F', 'S', 'Z'};

// Open flags of a whole-file copy: the source for reading, shared for reading and, on a
// second try, for writing too; the new file read-write, created and truncated.
constexpr uint32_t kSourceFlags = uint32_t{SVC_OPEN_READ} | SVC_OPEN_SHARE_READ;
constexpr uint32_t kSourceSharedFlags = kSourceFlags | SVC_OPEN_SHARE_WRITE;
constexpr uint32_t kDestinationFlags =
    uint32_t{SVC_OPEN_NO_DATA_ACCESS} | SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_CREATE |
    SVC_OPEN_SHARE_WRITE | SVC_OPEN_SHARE_READ | SVC_OPEN_WRITE | SVC_OPEN_READ;
static_assert(kDestinationFlags == 0x86F);

enum : uint32_t {
  kArgumentFile = 0,
  kArgumentOffset = 1,
  kArgumentCount = 2,
  kArgumentBuffer = 3,
  kArgumentProduced = 4,
};

void SetArguments(SVC_VARIANT* arguments, SVC_HANDLE file, uint64_t offset, uint32_t* count,
                  void* buffer) {
  arguments[kArgumentFile] = SVC_VARIANT{SVC_VT_HANDLE, 0, {}};
  arguments[kArgumentFile].value.handle = file;
  arguments[kArgumentOffset] = SVC_VARIANT{SVC_VT_UINT64, 0, {}};
  arguments[kArgumentOffset].value.u64 = offset;
  arguments[kArgumentCount] = SVC_VARIANT{SVC_VT_PNUMBER, 0, {}};
  arguments[kArgumentCount].value.pu32 = count;
  arguments[kArgumentBuffer] = SVC_VARIANT{SVC_VT_POINTER, 0, {}};
  arguments[kArgumentBuffer].value.pointer = buffer;
}

SVC_QWORD OffsetOf(const SVC_VARIANT* arguments) {
  return qword::Make(arguments[kArgumentOffset].value.u64);
}

uint32_t PlainRead(SVC_VARIANT* arguments) {
  SVC_QWORD offset = OffsetOf(arguments);
  uint32_t* count = arguments[kArgumentCount].value.pu32;
  uint32_t status = SvcReadFile64Ex(arguments[kArgumentFile].value.handle, &offset, count,
                                    arguments[kArgumentBuffer].value.pointer);
  if (status == SVC_OK) *arguments[kArgumentProduced].value.pu32 = *count;
  return status;
}

uint32_t PlainWrite(SVC_VARIANT* arguments) {
  SVC_QWORD offset = OffsetOf(arguments);
  return SvcWriteFile64Ex(arguments[kArgumentFile].value.handle, &offset,
                          arguments[kArgumentCount].value.pu32,
                          arguments[kArgumentBuffer].value.pointer);
}

uint32_t PlainCallback(uint32_t operation, SVC_VARIANT* arguments, void* user) {
  static_cast<void>(user);
  if (operation == SVC_COPY_READ) return PlainRead(arguments);
  if (operation == SVC_COPY_WRITE) return PlainWrite(arguments);
  return SVC_BAD_ARGUMENT;
}

// Reads until `size` bytes arrived or the file ended; *count becomes the bytes read.
uint32_t ReadUpTo(SVC_HANDLE file, uint64_t offset, uint32_t size, uint8_t* buffer,
                  uint32_t* count) {
  *count = 0;
  while (*count < size) {
    SVC_QWORD at = qword::Make(offset + *count);
    uint32_t got = size - *count;
    uint32_t status = SvcReadFile64Ex(file, &at, &got, buffer + *count);
    if (status != SVC_OK) return status;
    if (got == 0) return SVC_OK;
    *count += got;
  }
  return SVC_OK;
}

uint32_t GetLittle32(const uint8_t* bytes) {
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

struct Decompression {
  void* workArea;
  uint8_t* block;
};

uint32_t DecompressRead(SVC_VARIANT* arguments, const Decompression& state) {
  SVC_HANDLE file = arguments[kArgumentFile].value.handle;
  uint64_t offset = arguments[kArgumentOffset].value.u64;
  uint32_t* consumed = arguments[kArgumentCount].value.pu32;
  uint32_t* produced = arguments[kArgumentProduced].value.pu32;
  uint32_t chunk = *consumed;
  *consumed = 0;
  *produced = 0;
  if (chunk < SVC_COPY_MIN_DECOMPRESS_CHUNK) return SVC_SHORT_READ;
  uint8_t header[SVC_COPY_BLOCK_HEADER_BYTES];
  uint32_t count = 0;
  uint32_t status = ReadUpTo(file, offset, sizeof header, header, &count);
  if (status != SVC_OK) return status;
  if (count < sizeof header) {
    // A record header cut short is the end of the data.
    *consumed = count;
    return SVC_OK;
  }
  if (std::memcmp(header, kBlockSignature, sizeof kBlockSignature) != 0) {
    return SVC_NO_BLOCK_SIGNATURE;
  }
  uint32_t length = GetLittle32(header + sizeof kBlockSignature);
  if (length > SVC_COPY_MAX_BLOCK_BYTES) return SVC_SHORT_READ;
  status = ReadUpTo(file, offset + sizeof header, length, state.block, &count);
  if (status != SVC_OK) return status;
  if (count < length) return SVC_SHORT_READ;
  uint32_t decoded = chunk;
  status = SvcDecompressEx(0, state.workArea, state.block, length,
                           arguments[kArgumentBuffer].value.pointer, &decoded);
  if (status != SVC_OK) return status;
  *consumed = sizeof header + length;
  *produced = decoded;
  return SVC_OK;
}

uint32_t DecompressCallback(uint32_t operation, SVC_VARIANT* arguments, void* user) {
  if (operation == SVC_COPY_READ) {
    return DecompressRead(arguments, *static_cast<const Decompression*>(user));
  }
  if (operation == SVC_COPY_WRITE) return PlainWrite(arguments);
  return SVC_BAD_ARGUMENT;
}

uint32_t CopyChunks(SVC_HANDLE source, uint64_t sourceOffset, SVC_HANDLE destination,
                    uint64_t destinationOffset, uint32_t length, SVC_COPY_CALLBACK callback,
                    void* user, uint8_t* buffer) {
  bool whole = length == SVC_COPY_WHOLE_SOURCE;
  uint64_t copied = 0;
  SVC_VARIANT arguments[SVC_COPY_ARGUMENT_COUNT] = {};
  uint32_t produced = 0;
  arguments[kArgumentProduced] = SVC_VARIANT{SVC_VT_PNUMBER, 0, {}};
  arguments[kArgumentProduced].value.pu32 = &produced;
  while (whole || copied < length) {
    uint32_t chunk = SVC_COPY_BUFFER_BYTES;
    if (!whole && length - copied < chunk) chunk = static_cast<uint32_t>(length - copied);
    uint32_t consumed = chunk;
    produced = 0;
    SetArguments(arguments, source, sourceOffset, &consumed, buffer);
    uint32_t status = callback(SVC_COPY_READ, arguments, user);
    if (status != SVC_OK) return status;
    if (consumed == 0) break;
    if (produced > chunk) return SVC_BAD_ARGUMENT;
    uint32_t written = produced;
    SetArguments(arguments, destination, destinationOffset, &written, buffer);
    status = callback(SVC_COPY_WRITE, arguments, user);
    if (status != SVC_OK) return status;
    if (written != produced) return SVC_SHORT_WRITE;
    copied += consumed;
    sourceOffset += consumed;
    destinationOffset += written;
  }
  return whole || copied == length ? SVC_OK : SVC_SHORT_READ;
}

uint32_t OpenSource(SVC_HANDLE connection, PATH_MAP map, const char* path, SVC_HANDLE* file) {
  if (SvcOpenFileEx(connection, map, path, kSourceFlags, file) == SVC_OK) return SVC_OK;
  return SvcOpenFileEx(connection, map, path, kSourceSharedFlags, file);
}

// Copies the whole source into the new file and forces it to disk.
uint32_t FillFile(SVC_HANDLE source, const char* path, uint32_t decompress) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_NONE, path, kDestinationFlags, &file);
  if (status != SVC_OK) return status;
  status = decompress != 0
               ? SvcCopyAndDecompressFileToFileEx(source, 0, file, 0, SVC_COPY_WHOLE_SOURCE)
               : SvcCopyFileToFile(source, file);
  if (status == SVC_OK) status = SvcFlushFile(file);
  uint32_t closed = SvcCloseFile(file);
  return status != SVC_OK ? status : closed;
}

// A new, empty file beside the destination, writable whatever the file it will replace was.
uint32_t CreateBeside(const char* destination, char (&temporary)[SVC_PATH_BYTES]) {
  int32_t descriptor = 0;
  uint32_t status = OsdCreateUniqueFile(destination, sizeof temporary, temporary, &descriptor);
  if (status != SVC_OK) return status;
  status = OsdCloseFile(descriptor, 0);
  if (status == SVC_OK) status = OsdSetEntryAttributes(temporary, 0);
  if (status != SVC_OK) SUP_IGNORE_STATUS(OsdDeleteFile(temporary));
  return status;
}

uint32_t CopyOpenSource(SVC_HANDLE source, const char* destination, uint32_t decompress) {
  SUP_IGNORE_STATUS(SvcCreateDirectory(PATH_MAP_NONE, destination, 0));
  char temporary[SVC_PATH_BYTES];
  uint32_t status = CreateBeside(destination, temporary);
  if (status != SVC_OK) return status;
  status = FillFile(source, temporary, decompress);
  if (status == SVC_OK) status = PrvPlaceFile(temporary, destination);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(OsdDeleteFile(temporary));
    return status;
  }
  return PrvFlushParent(destination);
}

}  // namespace

uint32_t PrvFlushParent(const char* path) {
  char parent[SVC_PATH_BYTES];
  uint32_t status = SvcParsePath(path, sizeof parent, parent);
  if (status != SVC_OK) return status;
  return OsdFlushDirectory(parent[0] != 0 ? parent : ".");
}

uint32_t PrvPlaceFile(const char* temporary, const char* destination) {
  uint32_t attributes = 0;
  if (OsdGetEntryAttributes(destination, &attributes) == SVC_OK &&
      (attributes & SVC_ATTRIBUTE_DIRECTORY) != 0) {
    SUP_IGNORE_STATUS(OsdRemoveDirectory(destination));
  }
  return OsdRenameEntry(temporary, destination);
}

namespace {

// A copy's new file beneath a map: a link in its place is refused, never written through.
constexpr uint32_t kBeneathNewFileFlags =
    uint32_t{SVC_OPEN_WRITE} | SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_NO_FOLLOW;
constexpr char kBeneathCopySuffix[] = ".~copy";

// The new file of a copy keeps who may read the file it replaces; a first one takes the
// source's permission bits, so that a program laid down stays runnable.
uint32_t GiveCopyMode(SVC_HANDLE source, PATH_MAP map, const char* destination, SVC_HANDLE to) {
  SVC_HANDLE replaced = 0;
  if (PrvOpenFileAt(map, destination, SVC_OPEN_READ, &replaced) != SVC_OK) {
    return PrvCopyFileMode(source, to);
  }
  const uint32_t status = PrvCopyFileMode(replaced, to);
  SUP_IGNORE_STATUS(SvcCloseFile(replaced));
  return status;
}

// The destination's missing parents, made as its place makes directories.
uint32_t MakeParents(PATH_MAP map, const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return SVC_OK;
  char parent[SVC_PATH_BYTES];
  const auto length = static_cast<size_t>(slash - path);
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  return PrvCreateDirectoryAt(map, parent);
}

struct TreeCopy {
  char sourceRoot[SVC_PATH_BYTES];
  char destinationRoot[SVC_PATH_BYTES];
  char destination[SVC_PATH_BYTES];
  SVC_COPY_ENTRY_CALLBACK callback;
  void* value;
};

uint32_t CopyTreeEntry(PATH_MAP map, const char* directory, const char* fullPath, SVC_FIND* find,
                       void* user) {
  static_cast<void>(map);
  static_cast<void>(directory);
  TreeCopy& tree = *static_cast<TreeCopy*>(user);
  size_t rootLength = std::strlen(tree.sourceRoot);
  if (std::strncmp(fullPath, tree.sourceRoot, rootLength) != 0) return SVC_BAD_PATH;
  uint32_t status = SvcCopyAndAppendPathEntry(tree.destinationRoot, fullPath + rootLength,
                                              sizeof tree.destination, tree.destination);
  if (status != SVC_OK) return status;
  // The walk sees no links in the source, but one in the destination could lead elsewhere.
  status = OsdCheckLinksBeneath(tree.destinationRoot, tree.destination);
  if (status != SVC_OK) return status;
  if (tree.callback != nullptr) {
    status = tree.callback(fullPath, tree.destination, tree.value);
    if (status != SVC_OK) return status;
  }
  if ((find->attributes & SVC_ATTRIBUTE_DIRECTORY) != 0) {
    return SvcCreateDirectory(PATH_MAP_NONE, tree.destination, 1);
  }
  return SvcCopyFile(PATH_MAP_NONE, fullPath, PATH_MAP_NONE, tree.destination);
}

}  // namespace

uint32_t SvcCopyFileToFileExEx(SVC_HANDLE source, uint32_t sourceOffset, SVC_HANDLE destination,
                               uint32_t destinationOffset, uint32_t length,
                               SVC_COPY_CALLBACK callback, void* user) {
  if (callback == nullptr) return SVC_BAD_ARGUMENT;
  void* buffer = nullptr;
  uint32_t status = SvcAllocateMemory(SVC_COPY_BUFFER_BYTES, 0, kCopyBufferTag, &buffer);
  if (status != SVC_OK) return status;
  status = CopyChunks(source, sourceOffset, destination, destinationOffset, length, callback, user,
                      static_cast<uint8_t*>(buffer));
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return status;
}

uint32_t SvcCopyFileToFileEx(SVC_HANDLE source, uint32_t sourceOffset, SVC_HANDLE destination,
                             uint32_t destinationOffset, uint32_t length) {
  return SvcCopyFileToFileExEx(source, sourceOffset, destination, destinationOffset, length,
                               PlainCallback, nullptr);
}

uint32_t SvcCopyFileToFile(SVC_HANDLE source, SVC_HANDLE destination) {
  return SvcCopyFileToFileEx(source, 0, destination, 0, SVC_COPY_WHOLE_SOURCE);
}

uint32_t SvcCopyAndDecompressFileToFileEx(SVC_HANDLE source, uint32_t sourceOffset,
                                          SVC_HANDLE destination, uint32_t destinationOffset,
                                          uint32_t length) {
  Decompression state{};
  uint32_t status =
      SvcAllocateMemory(SVC_COMPRESS_WORK_BYTES, 0, kDecompressWorkTag, &state.workArea);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(SVC_COPY_MAX_BLOCK_BYTES, 0, kDecompressBlockTag, &block);
  if (status == SVC_OK) {
    state.block = static_cast<uint8_t*>(block);
    status = SvcCopyFileToFileExEx(source, sourceOffset, destination, destinationOffset, length,
                                   DecompressCallback, &state);
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(state.workArea));
  return status;
}

uint32_t SvcCopyFileEx(SVC_HANDLE sourceConnection, PATH_MAP sourceMap, const char* sourcePath,
                       SVC_HANDLE destinationConnection, PATH_MAP destinationMap,
                       const char* destinationPath, uint32_t decompress) {
  // The layer cannot write files of another node.
  if (destinationConnection != 0) return SVC_NOT_SUPPORTED;
  if (sourcePath == nullptr || destinationPath == nullptr) return SVC_BAD_ARGUMENT;
  char destination[SVC_PATH_BYTES];
  uint32_t status =
      SvcGetPathName(destinationMap, destinationPath, sizeof destination, destination);
  if (status != SVC_OK) return status;
  SVC_HANDLE source = 0;
  status = OpenSource(sourceConnection, sourceMap, sourcePath, &source);
  if (status != SVC_OK) return status;
  status = CopyOpenSource(source, destination, decompress);
  uint32_t closed = SvcCloseFile(source);
  return status != SVC_OK ? status : closed;
}

uint32_t SvcCopyFile(PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                     const char* destinationPath) {
  return SvcCopyFileEx(0, sourceMap, sourcePath, 0, destinationMap, destinationPath, 0);
}

uint32_t PrvCopyFileBeneath(PATH_MAP sourceMap, const char* sourcePath, PATH_MAP destinationMap,
                            const char* destinationPath, uint32_t decompress) {
  if (sourcePath == nullptr || destinationPath == nullptr) return SVC_BAD_ARGUMENT;
  char temporary[SVC_PATH_BYTES];
  const int written =
      std::snprintf(temporary, sizeof temporary, "%s%s", destinationPath, kBeneathCopySuffix);
  if (written < 0 || static_cast<size_t>(written) >= sizeof temporary) return SVC_BAD_ARGUMENT;
  uint32_t status = MakeParents(destinationMap, destinationPath);
  SVC_HANDLE from = 0;
  if (status == SVC_OK) status = PrvOpenFileAt(sourceMap, sourcePath, SVC_OPEN_READ, &from);
  if (status != SVC_OK) return status;
  SVC_HANDLE to = 0;
  status = PrvOpenFileAt(destinationMap, temporary, kBeneathNewFileFlags, &to);
  if (status == SVC_OK) {
    status = GiveCopyMode(from, destinationMap, destinationPath, to);
    if (status == SVC_OK) {
      status = decompress != 0
                   ? SvcCopyAndDecompressFileToFileEx(from, 0, to, 0, SVC_COPY_WHOLE_SOURCE)
                   : SvcCopyFileToFile(from, to);
    }
    if (status == SVC_OK) status = SvcFlushFile(to);
    const uint32_t closed = SvcCloseFile(to);
    if (status == SVC_OK) status = closed;
    if (status == SVC_OK) status = PrvRenameEntryAt(destinationMap, temporary, destinationPath);
    if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeleteFileAt(destinationMap, temporary));
  }
  SUP_IGNORE_STATUS(SvcCloseFile(from));
  return status;
}

uint32_t SvcCopyDirectoryEx(PATH_MAP sourceMap, const char* sourceDirectory,
                            PATH_MAP destinationMap, const char* destinationDirectory,
                            const char* pattern, uint32_t flags, SVC_COPY_ENTRY_CALLBACK callback,
                            void* value) {
  if (sourceDirectory == nullptr || destinationDirectory == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = SvcCreateDirectory(destinationMap, destinationDirectory, 1);
  if (status != SVC_OK) return status;
  TreeCopy* tree = nullptr;
  status = SvcAllocateMemory(sizeof *tree, 0, kTreeCopyTag, reinterpret_cast<void**>(&tree));
  if (status != SVC_OK) return status;
  tree->callback = callback;
  tree->value = value;
  status = SvcGetPathName(sourceMap, sourceDirectory, sizeof tree->sourceRoot, tree->sourceRoot);
  if (status == SVC_OK) {
    status = SvcGetPathName(destinationMap, destinationDirectory, sizeof tree->destinationRoot,
                            tree->destinationRoot);
  }
  if (status == SVC_OK) {
    uint32_t walk = (flags & SVC_COPY_SUBDIRECTORIES) != 0 ? uint32_t{SVC_ENUM_RECURSIVE} : 0u;
    status = SvcEnumDirectory(sourceMap, sourceDirectory, pattern, walk, CopyTreeEntry, tree);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(tree));
  return status;
}

uint32_t SvcCopyDirectory(PATH_MAP sourceMap, const char* sourceDirectory, PATH_MAP destinationMap,
                          const char* destinationDirectory, uint32_t flags) {
  return SvcCopyDirectoryEx(sourceMap, sourceDirectory, destinationMap, destinationDirectory,
                            nullptr, flags, nullptr, nullptr);
}
