// The file class "filObj": path maps, directory searches, one open file per object read and
// written as text, entry operations, copies (decompressing ".KZ" sources) and a queue of
// background copies that runs on while the script goes on. Every path a script names is
// checked first (scrpath_int.h); under a location other than 0 files are opened, created,
// renamed, copied (background copies when they run) and deleted, directories made, searched
// and deleted with their contents, beneath the map's directory, so that no link swapped in
// after a check leads out. Offsets and lengths are 64-bit inside; what a script's 32-bit
// numbers cannot carry is refused, never wrapped.
#include <strings.h>

#include <cstring>

#include "file_int.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrlocal_int.h"
#include "scrpath_int.h"
#include "sup/copy.h"
#include "sup/file.h"
#include "sup/fileq.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/status.h"

namespace {

constexpr char kQueueName[] = "Scr: Script file class allocation";
constexpr char kReadTag[] = "Scr: Read Buffer";
constexpr char kEntryTag[] = "Scr: Async copy entry";
constexpr uint32_t kNewFileFlags = 0x86F;   // IO_NEW: read and write, shared, create, truncate
constexpr uint32_t kOpenFileFlags = 0x82F;  // read and write, shared, created when missing
constexpr uint32_t kDefaultReadEnd = 4096;
constexpr uint64_t kMostReadBytes = 16u << 20;
constexpr uint64_t kScriptNumberLimit = uint64_t{1} << 31;
constexpr char kCompressedExtension[] = ".KZ";
constexpr size_t kExtensionBytes = sizeof kCompressedExtension - 1;

struct FilObject {
  _tagSCR_OBJECT header;
  SVC_HANDLE queue;
  SVC_HANDLE file;
  SVC_FIND find;
  uint32_t open;
};

FilObject* Object(_tagVariant* variants) {
  return static_cast<FilObject*>(variants[0].value.pointer);
}

// A location, the path a script gave under it, and that path checked as a native one.
struct Place {
  int32_t location;
  const char* path;
  char native[SVC_PATH_BYTES];
};

uint32_t PlaceOf(int32_t location, const char* path, Place* place) {
  place->location = location;
  place->path = path;
  return PrvScrNativePath(location, path, place->native);
}

uint32_t PlaceAt(_tagSCR_CONTEXT* context, uint32_t index, Place* place) {
  int32_t location = 0;
  const char* path = nullptr;
  uint32_t status = SeGetNumberParameter(context, index, &location);
  if (status == SVC_OK) status = PrvScrText(context, index + 1, &path);
  return status != SVC_OK ? status : PlaceOf(location, path, place);
}

// A place's map: for location 0 its path is the absolute native one, for any other the file
// layer resolves it beneath the map's directory.
PATH_MAP MapOf(const Place& place) {
  return static_cast<PATH_MAP>(place.location);
}

uint32_t MapDirectory(const Place& place, char (&directory)[SVC_PATH_BYTES]) {
  return SvcGetPathMap(MapOf(place), sizeof directory, directory);
}

// An empty directory, removed beneath the map's directory as a delete there is.
uint32_t RemoveDirectoryPlace(const Place& place) {
  if (place.location == 0) return SvcDeleteDirectory(PATH_MAP_NONE, place.native, 0);
  char directory[SVC_PATH_BYTES];
  const uint32_t status = MapDirectory(place, directory);
  return status != SVC_OK ? status : OsdRemoveDirectoryBeneath(directory, place.path, 1);
}

uint32_t OpenAt(_tagSCR_CONTEXT* context, uint32_t flags, SVC_HANDLE* file) {
  Place place;
  const uint32_t status = PlaceAt(context, 0, &place);
  return status != SVC_OK ? status : PrvOpenFileAt(MapOf(place), place.path, flags, file);
}

uint32_t CloseOpenFile(FilObject* object) {
  const uint32_t status = SvcCloseFile(object->file);
  object->file = 0;
  object->open = 0;
  return status;
}

uint32_t Length(FilObject* object, uint64_t* length) {
  SVC_QWORD size{};
  const uint32_t status = SvcGetFileLength64(object->file, &size);
  *length = uint64_t{size.high} << 32 | size.low;
  return status;
}

SVC_QWORD Qword(uint64_t value) {
  SVC_QWORD quantity{};
  quantity.low = static_cast<uint32_t>(value);
  quantity.high = static_cast<uint32_t>(value >> 32);
  return quantity;
}

bool EndsWithCompressedExtension(const char* path) {
  const size_t length = std::strlen(path);
  return length >= kExtensionBytes &&
         strncasecmp(path + length - kExtensionBytes, kCompressedExtension, kExtensionBytes) == 0;
}

// ---- Members ----

uint32_t CopyFile(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t destinationLocation = 0;
  const char* given = nullptr;
  uint32_t status = SeGetNumberParameter(context, 0, &destinationLocation);
  if (status == SVC_OK) status = PrvScrText(context, 1, &given);
  Place source;
  if (status == SVC_OK) status = PlaceAt(context, 2, &source);
  if (status != SVC_OK) return status;
  // A compressed source is decompressed, and a destination named like it loses the extension.
  const uint32_t decompress = EndsWithCompressedExtension(source.native) ? 1 : 0;
  char destinationPath[SVC_PATH_BYTES];
  const size_t length = std::strlen(given);
  if (length >= sizeof destinationPath) return SVC_BAD_ARGUMENT;
  std::memcpy(destinationPath, given, length + 1);
  if (decompress != 0 && EndsWithCompressedExtension(destinationPath)) {
    destinationPath[length - kExtensionBytes] = '\0';
  }
  Place destination;
  status = PlaceOf(destinationLocation, destinationPath, &destination);
  if (status != SVC_OK) return status;
  // With a side under a location, the copy writes a new file beside the destination and
  // renames it over it, so that a failed copy leaves the old file.
  if (source.location != 0 || destination.location != 0) {
    return PrvCopyFileBeneath(MapOf(source), source.path, MapOf(destination), destination.path,
                              decompress);
  }
  return SvcCopyFileEx(0, PATH_MAP_NONE, source.native, 0, PATH_MAP_NONE, destination.native,
                       decompress);
}

uint32_t SetEntryAttributes(_tagSCR_CONTEXT* context, _tagVariant*) {
  Place place;
  int32_t attributes = 0;
  uint32_t status = PlaceAt(context, 0, &place);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &attributes);
  if (status != SVC_OK) return status;
  const auto bits = static_cast<uint32_t>(attributes);
  if (place.location == 0) return SvcSetEntryAttributes(PATH_MAP_NONE, place.native, bits);
  char directory[SVC_PATH_BYTES];
  status = MapDirectory(place, directory);
  return status != SVC_OK ? status : OsdSetEntryAttributesBeneath(directory, place.path, 1, bits);
}

uint32_t GetEntryAttributes(_tagSCR_CONTEXT* context, _tagVariant*) {
  uint32_t status = SeSetNumberParameter(context, 2, 0);
  Place place;
  if (status == SVC_OK) status = PlaceAt(context, 0, &place);
  if (status != SVC_OK) return status;
  uint32_t attributes = 0;
  char directory[SVC_PATH_BYTES];
  if (place.location == 0) {
    status = SvcGetEntryAttributes(PATH_MAP_NONE, place.native, &attributes);
  } else {
    status = MapDirectory(place, directory);
    if (status == SVC_OK)
      status = OsdGetEntryAttributesBeneath(directory, place.path, 1, &attributes);
  }
  if (status != SVC_OK) return status;
  return SeSetNumberParameter(context, 2, static_cast<int32_t>(attributes));
}

uint32_t PathSep(_tagSCR_CONTEXT* context, _tagVariant*) {
  return SeSetStringResult(context, "/");
}

uint32_t GetPathName(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t location = 0;
  const char* path = nullptr;
  uint32_t status = SeGetNumberParameter(context, 0, &location);
  if (status == SVC_OK) status = PrvScrText(context, 1, &path);
  if (status != SVC_OK) return status;
  char full[SVC_PATH_BYTES] = {};
  status = SvcGetPathName(static_cast<PATH_MAP>(location), path, sizeof full, full);
  if (status != SVC_OK) return status;
  return SeSetStringParameter(context, 2, full);
}

uint32_t GetPathMap(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t location = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &location);
  if (status != SVC_OK) return status;
  char directory[SVC_PATH_BYTES] = {};
  status = SvcGetPathMap(static_cast<PATH_MAP>(location), sizeof directory, directory);
  if (status != SVC_OK) return status;
  return SeSetStringParameter(context, 1, directory);
}

uint32_t SetPathMap(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t location = 0;
  const char* directory = nullptr;
  uint32_t status = SeGetNumberParameter(context, 0, &location);
  if (status == SVC_OK) status = PrvScrText(context, 1, &directory);
  if (status != SVC_OK) return status;
  if (!PrvScrIsPlainAbsolutePath(directory)) return SVC_BAD_ARGUMENT;
  return SvcSetPathMap(static_cast<PATH_MAP>(location), directory);
}

uint32_t CreateFile(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (PrvScrArgumentCount(context) != 2) return SCR_BAD_ADDRESS;
  SVC_HANDLE file = 0;
  const uint32_t status = OpenAt(context, kNewFileFlags, &file);
  return status != SVC_OK ? status : SvcCloseFile(file);
}

uint32_t DeleteFile(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (PrvScrArgumentCount(context) != 2) return SCR_BAD_ADDRESS;
  Place place;
  const uint32_t status = PlaceAt(context, 0, &place);
  return status != SVC_OK ? status : PrvDeleteFileAt(MapOf(place), place.path);
}

uint32_t CreateDirectory(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (PrvScrArgumentCount(context) != 2) return SCR_BAD_ADDRESS;
  Place place;
  const uint32_t status = PlaceAt(context, 0, &place);
  return status != SVC_OK ? status : PrvCreateDirectoryAt(MapOf(place), place.path);
}

// With contents, links inside are removed as links, never what they point at.
uint32_t DeleteDirectory(_tagSCR_CONTEXT* context, _tagVariant*) {
  const uint32_t count = PrvScrArgumentCount(context);
  if (count != 2 && count != 3) return SCR_BAD_ADDRESS;
  Place place;
  int32_t withContents = 0;
  uint32_t status = PlaceAt(context, 0, &place);
  if (status == SVC_OK && count == 3) status = SeGetNumberParameter(context, 2, &withContents);
  if (status != SVC_OK) return status;
  if (withContents == 0) return RemoveDirectoryPlace(place);
  if (place.location == 0) return SvcDeleteDirectory(PATH_MAP_NONE, place.native, 1);
  char directory[SVC_PATH_BYTES];
  status = MapDirectory(place, directory);
  return status != SVC_OK ? status : OsdDeleteDirectoryTreeBeneath(directory, place.path, 1);
}

uint32_t RemoveDeferredDeletePath(_tagSCR_CONTEXT*, _tagVariant*) {
  return SVC_OK;
}

// A file, or else an empty directory, goes at once.
uint32_t DeferredDelete(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (PrvScrArgumentCount(context) != 2) return SCR_BAD_ADDRESS;
  Place place;
  uint32_t status = PlaceAt(context, 0, &place);
  if (status != SVC_OK) return status;
  if (place.location == 0) return SvcDeferredDeleteEntry(PATH_MAP_NONE, place.native);
  status = PrvDeleteFileAt(MapOf(place), place.path);
  return status == SVC_OK || RemoveDirectoryPlace(place) != SVC_OK ? status : uint32_t{SVC_OK};
}

uint32_t Rename(_tagSCR_CONTEXT* context, _tagVariant*) {
  if (PrvScrArgumentCount(context) != 3) return SCR_BAD_ADDRESS;
  Place from;
  Place to;
  const char* newPath = nullptr;
  uint32_t status = PlaceAt(context, 0, &from);
  if (status == SVC_OK) status = PrvScrText(context, 2, &newPath);
  if (status == SVC_OK) status = PlaceOf(from.location, newPath, &to);
  return status != SVC_OK ? status : PrvRenameEntryAt(MapOf(from), from.path, to.path);
}

// A file still open from an earlier call is closed first: the object holds one.
uint32_t OpenFile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (PrvScrArgumentCount(context) != 2) return SCR_BAD_ADDRESS;
  FilObject* object = Object(variants);
  if (object->open != 0) SUP_IGNORE_STATUS(CloseOpenFile(object));
  SVC_HANDLE file = 0;
  const uint32_t status = OpenAt(context, kOpenFileFlags, &file);
  if (status != SVC_OK) return status;
  object->file = file;
  object->open = 1;
  return SVC_OK;
}

uint32_t WriteFile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  FilObject* object = Object(variants);
  if (object->open == 0) return SVC_NOT_HANDLED;
  const uint32_t count = PrvScrArgumentCount(context);
  if (count != 1 && count != 2) return SCR_BAD_ADDRESS;
  uint64_t length = 0;
  uint32_t status = Length(object, &length);
  if (status != SVC_OK) return status;
  const char* text = nullptr;
  status = PrvScrText(context, 0, &text);
  if (status != SVC_OK) return status;
  uint64_t offset = length;
  if (count == 2) {
    int32_t given = 0;
    status = SeGetNumberParameter(context, 1, &given);
    if (status != SVC_OK) return status;
    if (given < 0) return SVC_BAD_ARGUMENT;
    offset = static_cast<uint64_t>(given);
  } else if (length >= kScriptNumberLimit) {
    // A script's offsets end at 2^31: an append beyond them could not be addressed again.
    return SVC_BAD_ARGUMENT;
  }
  const SVC_QWORD at = Qword(offset);
  return SvcWriteFile64(object->file, &at, static_cast<uint32_t>(std::strlen(text)), text);
}

// The range to read: [offset, end), refused unless it lies inside what a script may ask for.
uint32_t ReadRange(_tagSCR_CONTEXT* context, uint32_t count, uint64_t length, uint64_t* offset,
                   uint64_t* end) {
  *offset = 0;
  *end = length < kDefaultReadEnd ? length : kDefaultReadEnd;
  int32_t given = 0;
  if (count >= 1) {
    const uint32_t status = SeGetNumberParameter(context, 0, &given);
    if (status != SVC_OK) return status;
    if (given < 0) return SVC_BAD_ARGUMENT;
    *offset = static_cast<uint64_t>(given);
  }
  if (count == 2) {
    const uint32_t status = SeGetNumberParameter(context, 1, &given);
    if (status != SVC_OK) return status;
    if (given < 0 || static_cast<uint64_t>(given) <= *offset) return SVC_BAD_ARGUMENT;
    *end = static_cast<uint64_t>(given);
  }
  if (*end > *offset + kMostReadBytes) return SVC_BAD_ARGUMENT;
  return SVC_OK;
}

uint32_t ReadFile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  FilObject* object = Object(variants);
  if (object->open == 0) return SVC_NOT_HANDLED;
  const uint32_t count = PrvScrArgumentCount(context);
  if (count > 2) return SCR_BAD_ADDRESS;
  uint64_t length = 0;
  uint32_t status = Length(object, &length);
  if (status != SVC_OK) return status;
  uint64_t offset = 0;
  uint64_t end = 0;
  status = ReadRange(context, count, length, &offset, &end);
  if (status != SVC_OK) return status;
  if (offset >= length) return SVC_NOT_POSITIONED;
  // The default end lies at or before an offset past it: nothing to read there.
  if (end <= offset) return SVC_BAD_ARGUMENT;
  const auto size = static_cast<uint32_t>(end - offset);
  void* buffer = nullptr;
  status = SvcAllocateMemory(size + 1, 0, kReadTag, &buffer);
  if (status != SVC_OK) return status;
  std::memset(buffer, 0, size + 1);
  const SVC_QWORD at = Qword(offset);
  status = SvcReadFile64(object->file, &at, size, buffer);
  if (status == SVC_OK) status = SeSetStringResult(context, static_cast<const char*>(buffer));
  SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return status;
}

uint32_t CloseFile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  FilObject* object = Object(variants);
  if (object->open == 0 || PrvScrArgumentCount(context) != 0) return SCR_BAD_ADDRESS;
  return CloseOpenFile(object);
}

uint32_t FindFirst(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (PrvScrArgumentCount(context) != 3) return SVC_BAD_ARGUMENT;
  FilObject* object = Object(variants);
  Place place;
  const char* pattern = nullptr;
  uint32_t status = PlaceAt(context, 0, &place);
  if (status == SVC_OK) status = PrvScrText(context, 2, &pattern);
  if (status != SVC_OK) return status;
  // The search record holds a pattern whole or not at all.
  if (std::strlen(pattern) >= sizeof object->find.pattern) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(SvcFindClose(&object->find));
  // Under a location the directory is opened beneath the map, and its entries are read from
  // that descriptor.
  status = place.location == 0
               ? SvcFindFirst(PATH_MAP_NONE, place.native, pattern, &object->find)
               : PrvFindFirstBeneath(MapOf(place), place.path, pattern, 1, &object->find);
  return status != SVC_OK ? status : SeSetStringResult(context, object->find.name);
}

uint32_t FindNext(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  FilObject* object = Object(variants);
  const uint32_t status = SvcFindNext(&object->find);
  return status != SVC_OK ? status : SeSetStringResult(context, object->find.name);
}

uint32_t FindClose(_tagSCR_CONTEXT*, _tagVariant* variants) {
  return SvcFindClose(&Object(variants)->find);
}

uint32_t HasTrailingPathSep(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* path = nullptr;
  const uint32_t status = PrvScrText(context, 0, &path);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(SvcHasTrailingPathSep(path, nullptr)));
}

// The entry keeps each location and its path as given: the copy resolves them beneath their
// maps when it runs, not by the paths checked here.
uint32_t AsyncCopyAdd(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  int32_t continueOnError = 0;
  Place destination;
  Place source;
  uint32_t status = SeGetNumberParameter(context, 0, &continueOnError);
  if (status == SVC_OK) status = PlaceAt(context, 1, &destination);
  if (status == SVC_OK) status = PlaceAt(context, 3, &source);
  if (status != SVC_OK) return status;
  return SvcAsyncAddToQueue(Object(variants)->queue, SVC_ASYNC_COPY_BENEATH,
                            static_cast<uint32_t>(continueOnError), MapOf(source), source.path,
                            MapOf(destination), destination.path);
}

// A failed entry's path as the native path it named.
uint32_t SetEntryPath(_tagSCR_CONTEXT* context, uint32_t index, uint32_t map, const char* path) {
  if (path[0] == '\0') return SeSetStringParameter(context, index, path);
  char native[SVC_PATH_BYTES] = {};
  const uint32_t status = SvcGetPathName(static_cast<PATH_MAP>(map), path, sizeof native, native);
  return status != SVC_OK ? status : SeSetStringParameter(context, index, native);
}

uint32_t AsyncCopyIsComplete(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  SVC_ASYNC_ENTRY* failed = nullptr;
  uint32_t status =
      SvcAllocateMemory(sizeof *failed, 0, kEntryTag, reinterpret_cast<void**>(&failed));
  if (status != SVC_OK) return status;
  std::memset(failed, 0, sizeof *failed);
  const uint32_t complete = SvcAsyncIsQueueComplete(Object(variants)->queue, failed);
  status = SeSetErrorParameter(context, 0, static_cast<int32_t>(failed->result));
  if (status == SVC_OK) status = SetEntryPath(context, 1, failed->sourceMap, failed->sourcePath);
  if (status == SVC_OK)
    status = SetEntryPath(context, 2, failed->destinationMap, failed->destinationPath);
  if (status == SVC_OK) status = SeSetNumberResult(context, static_cast<int32_t>(complete));
  SUP_IGNORE_STATUS(SvcReleaseMemory(failed));
  return status;
}

uint32_t AsyncCopyGetCounts(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  uint32_t status = SeSetNumberParameter(context, 0, 0);
  if (status == SVC_OK) status = SeSetNumberParameter(context, 1, 0);
  if (status != SVC_OK) return status;
  uint32_t added = 0;
  uint32_t processed = 0;
  status = SvcAsyncGetAsyncEntryStatistics(Object(variants)->queue, &added, &processed);
  if (status != SVC_OK) return status;
  status = SeSetNumberParameter(context, 0, static_cast<int32_t>(added));
  return status != SVC_OK ? status
                          : SeSetNumberParameter(context, 1, static_cast<int32_t>(processed));
}

uint32_t AsyncCopyResume(_tagSCR_CONTEXT*, _tagVariant* variants) {
  return SvcAsyncResumeQueue(Object(variants)->queue);
}

uint32_t AsyncCopyReset(_tagSCR_CONTEXT*, _tagVariant* variants) {
  return SvcAsyncResetQueue(Object(variants)->queue);
}

// A length of 2^31 or more does not fit the script's number: refused rather than wrapped.
uint32_t Size(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* path = nullptr;
  uint32_t status = PrvScrText(context, 0, &path);
  if (status != SVC_OK) return status;
  if (!PrvScrIsPlainAbsolutePath(path)) return SVC_BAD_ARGUMENT;
  SVC_QWORD size{};
  status = SvcGetFileLengthByPath64(PATH_MAP_NONE, path, &size);
  if (status != SVC_OK) return status;
  const uint64_t length = uint64_t{size.high} << 32 | size.low;
  if (length >= kScriptNumberLimit) return SVC_BAD_ARGUMENT;
  return SeSetNumberResult(context, static_cast<int32_t>(length));
}

// ---- The class ----

// The object's open file is closed and its search ended with it, as well as its queue.
uint32_t FilClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(FilObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      return SvcAsyncAllocateContext(kQueueName, &Object(variants)->queue);
    case SCR_CLASS_DESTRUCT: {
      FilObject* object = Object(variants);
      if (object->open != 0) SUP_IGNORE_STATUS(CloseOpenFile(object));
      SUP_IGNORE_STATUS(SvcFindClose(&object->find));
      return object->queue != 0 ? SvcAsyncReleaseContext(&object->queue) : SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t E = SCR_ARGUMENT_ERROR;
constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

// Five arguments: the fifth's two bits follow the first four's.
constexpr uint32_t Args5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return SeArguments(a, b, c, d) | e << 8;
}

_tagSCR_MEMBER g_filMembers[] = {
    SeClassMethod("copyFile", kErr, Args5(N, S, N, S, N), 4, 5, CopyFile),
    SeClassMethod("setEntryAttributes", kErr, SeArguments(N, S, N), 3, 3, SetEntryAttributes),
    SeClassMethod("getEntryAttributes", kErr, SeArguments(N, S, N), 3, 3, GetEntryAttributes),
    SeClassMethod("pathSep", kStr, 0, 0, 0, PathSep),
    SeClassMethod("getPathName", kErr, SeArguments(N, S, S), 3, 3, GetPathName),
    SeClassMethod("getPathMap", kErr, SeArguments(N, S), 2, 2, GetPathMap),
    SeClassMethod("setPathMap", kErr, SeArguments(N, S), 2, 2, SetPathMap),
    SeClassMethod("createFile", kErr, SeArguments(N, S), 2, 2, CreateFile),
    SeClassMethod("deleteFile", kErr, SeArguments(N, S), 2, 2, DeleteFile),
    SeClassMethod("createDirectory", kErr, SeArguments(N, S), 2, 2, CreateDirectory),
    SeClassMethod("deleteDirectory", kErr, SeArguments(N, S, N), 2, 3, DeleteDirectory),
    SeClassMethod("removeDeferredDeletePath", kErr, SeArguments(N, S), 2, 2,
                  RemoveDeferredDeletePath),
    SeClassMethod("deferredDelete", kErr, SeArguments(N, S), 2, 2, DeferredDelete),
    SeClassMethod("rename", kErr, SeArguments(N, S, S), 3, 3, Rename),
    SeClassMethod("openFile", kErr, SeArguments(N, S, N), 2, 3, OpenFile),
    SeClassMethod("writeFile", kErr, SeArguments(S, N), 1, 2, WriteFile),
    SeClassMethod("readFile", kStr, SeArguments(N, N), 0, 2, ReadFile),
    SeClassMethod("closeFile", kErr, SeArguments(N), 0, 1, CloseFile),
    SeClassMethod("findFirst", kStr, SeArguments(N, S, S), 3, 3, FindFirst),
    SeClassMethod("findNext", kStr, 0, 0, 0, FindNext),
    SeClassMethod("findClose", kErr, 0, 0, 0, FindClose),
    SeClassMethod("hasTrailingPathSep", kNum, SeArguments(S), 1, 1, HasTrailingPathSep),
    SeClassMethod("asyncCopyAdd", kErr, Args5(N, N, S, N, S), 5, 5, AsyncCopyAdd),
    SeClassMethod("asyncCopyIsComplete", kNum, SeArguments(E, S, S), 3, 3, AsyncCopyIsComplete),
    SeClassMethod("asyncCopyGetCounts", kErr, SeArguments(N, N), 2, 2, AsyncCopyGetCounts),
    SeClassMethod("asyncCopyResume", kErr, 0, 0, 0, AsyncCopyResume),
    SeClassMethod("asyncCopyReset", kErr, 0, 0, 0, AsyncCopyReset),
    SeClassMethod("size", kNum, SeArguments(S), 1, 1, Size),
    {},
};

_tagSCR_CLASS g_filClass = {{}, "filObj", FilClass, nullptr, {}};

}  // namespace

uint32_t PrvFil_Init(void) {
  return SeRegisterClass(&g_filClass, g_filMembers);
}

uint32_t PrvFil_Deinit(void) {
  return SeDeregisterClass(&g_filClass);
}
