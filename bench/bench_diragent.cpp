// A bench-only agent module (libkrlinzbd.so) that serves a real directory of the disk through
// the class driver calls, for the whole-job benchmark: below the machine one file system
// container, "Bench Files", whose directories and files are those below the folder that
// KR_E1_BENCH_ROOT names. A backup reads each file from disk into the data stream's buffers;
// a restore writes the buffers at their offsets, starting the write-back of a file past its
// first MiB 8 MiB at a time as it goes; the flush is left to the end of the restore, as `tar -xf`
// and `cp` leave it to `sync`, and the benchmark times the restore to the end of that flush. Never
// installed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "frame.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

enum : uint32_t {
  CLASS_MACHINE = 0x403,
  CLASS_FILE_SYSTEM = 0x600,
  CLASS_DIRECTORY = 0x602,
  CLASS_FILE = 0x603,
  CONTAINER_FLAGS = 32,
  NAME_SPACE = 5,
  DATA_STREAM = 1,
  READ_GRAIN = 4096,
};

constexpr char kRootName[] = "Bench Files";
constexpr char kRootVariable[] = "KR_E1_BENCH_ROOT";
// The bytes of a file whose write-back waits for the restore's closing flush.
constexpr uint64_t kEarlyWriteBackBytes = 1 << 20;
// The bytes of a big file whose write-back one call starts.
constexpr uint64_t kWriteBackStep = 8 << 20;

struct Entry {
  std::string name;
  bool directory = false;
  uint64_t size = 0;
};
using Listing = std::vector<Entry>;

// The listings of the directories being scanned, by relative path: a scan of 100,000 files
// reads its directory once, not once per entry.
struct Listings {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Listing>> byPath;
};

Listings& Cache() {
  static Listings* listings = new Listings;
  return *listings;
}

// The folder below which the bench's files lie; empty when the variable is unset.
fs::path Root() {
  const char* root = std::getenv(kRootVariable);
  return root != nullptr ? fs::path(root) : fs::path();
}

// The path below the root that a catalog path names: the components after "Bench Files".
// False for a path outside it, or with a component that would leave the root.
bool RelativeOf(const _tagDTBPATH* path, fs::path* relative) {
  if (path == nullptr) return false;
  bool inside = false;
  *relative = fs::path();
  for (uint32_t at = 0; at < path->count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(path, at, &component) != SVC_OK) return false;
    const std::string name = component->name;
    if (!inside) {
      inside = name == kRootName && component->classId == CLASS_FILE_SYSTEM;
      continue;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return false;
    *relative /= name;
  }
  return inside;
}

std::shared_ptr<const Listing> List(const fs::path& relative) {
  auto listing = std::make_shared<Listing>();
  std::error_code error;
  for (const fs::directory_entry& item : fs::directory_iterator(Root() / relative, error)) {
    Entry entry;
    entry.name = item.path().filename().string();
    entry.directory = item.is_directory(error);
    if (!entry.directory && item.is_regular_file(error)) entry.size = item.file_size(error);
    if (entry.directory || item.is_regular_file(error)) listing->push_back(std::move(entry));
  }
  std::sort(listing->begin(), listing->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Listings& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  cache.byPath[relative.string()] = listing;
  return listing;
}

std::shared_ptr<const Listing> Listed(const fs::path& relative) {
  Listings& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  auto found = cache.byPath.find(relative.string());
  return found != cache.byPath.end() ? found->second : nullptr;
}

void Fill(DTBOBJECT* object, uint32_t classId, uint32_t flags, const std::string& name,
          uint64_t size) {
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->flags = flags;
  object->nameSpace = NAME_SPACE;
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  std::snprintf(object->name, sizeof object->name, "%s", name.c_str());
}

// The scan's place in its listing, in the scan record's scratch.
uint32_t LoadIndex(const ODS_SCAN_HEAD* head) {
  uint32_t index = 0;
  std::memcpy(&index, head->scratch, sizeof index);
  return index;
}

void StoreIndex(ODS_SCAN_HEAD* head, uint32_t index) {
  std::memcpy(head->scratch, &index, sizeof index);
}

uint32_t Next(ODS_SCAN_HEAD* head, const Listing* listing) {
  const uint32_t index = LoadIndex(head);
  if (listing == nullptr || index >= listing->size()) return SVC_NO_MORE;
  const Entry& entry = (*listing)[index];
  if (entry.directory) {
    Fill(&head->current, CLASS_DIRECTORY, CONTAINER_FLAGS, entry.name, 0);
  } else {
    Fill(&head->current, CLASS_FILE, 0, entry.name, entry.size);
  }
  StoreIndex(head, index + 1);
  return SVC_OK;
}

uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* head) {
  StoreIndex(head, 0);
  if (container == CLASS_MACHINE) {
    if (Root().empty()) return SVC_NO_MORE;
    Fill(&head->current, CLASS_FILE_SYSTEM, CONTAINER_FLAGS, kRootName, 0);
    StoreIndex(head, UINT32_MAX);
    return SVC_OK;
  }
  fs::path relative;
  if (!RelativeOf(OdsClsGetScanPath(head), &relative)) return SVC_NO_MORE;
  const std::shared_ptr<const Listing> listing = List(relative);
  return Next(head, listing.get());
}

uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* head) {
  if (container == CLASS_MACHINE) return SVC_NO_MORE;
  fs::path relative;
  if (!RelativeOf(OdsClsGetScanPath(head), &relative)) return SVC_NO_MORE;
  const std::shared_ptr<const Listing> listing = Listed(relative);
  return Next(head, listing.get());
}

uint32_t ScanEnd(ODS_SCAN_HEAD* head) {
  fs::path relative;
  if (head != nullptr && RelativeOf(OdsClsGetScanPath(head), &relative)) {
    Listings& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.mutex);
    cache.byPath.erase(relative.string());
  }
  return SVC_OK;
}

bool Served(uint32_t classId) {
  return classId == CLASS_FILE_SYSTEM || classId == CLASS_DIRECTORY || classId == CLASS_FILE;
}

uint32_t Open(_tagODSOBJECT* object) {
  if (!Served(object->classId)) return SVC_BAD_ARGUMENT;
  fs::path relative;
  return RelativeOf(&object->path, &relative) ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// A file's bytes from disk, buffer by buffer in logical stream 1.
uint32_t ReadFile(_tagODSOBJECT* object, const fs::path& file) {
  Descriptor source;
  source.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0) return SVC_NOT_FOUND;
  posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint32_t status = OdsClsReadPutAttributes(object);
  for (uint64_t done = 0; status == SVC_OK;) {
    _tagSYSIO* buffer = nullptr;
    status = OdsClsReadGetBuffer(object, &buffer);
    if (status != SVC_OK) break;
    SYSDATA header = PrvGetHeader(buffer);
    const uint32_t capacity = header.uncSize / READ_GRAIN * READ_GRAIN;
    const ssize_t got =
        capacity == 0 ? -1
                      : pread(source.fd, PrvBufferData(buffer), capacity, static_cast<off_t>(done));
    if (got <= 0) {
      SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, buffer));
      return got == 0 ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
    }
    header = SYSDATA{};
    header.logStrId = DATA_STREAM;
    header.uncSize = static_cast<uint32_t>(got);
    header.offset = done;
    PrvSetHeader(buffer, header);
    status = OdsClsReadPutBuffer(object, buffer);
    done += static_cast<uint64_t>(got);
  }
  return status;
}

uint32_t Read(_tagODSOBJECT* object) {
  fs::path relative;
  if (!RelativeOf(&object->path, &relative)) return SVC_BAD_ARGUMENT;
  if (object->classId != CLASS_FILE) return OdsClsReadPutAttributes(object);
  return ReadFile(object, Root() / relative);
}

// Writes one buffer at its offset. In a file that grows past its first MiB the write-back of
// each whole step of 8 MiB starts as the buffer that completes it is written: the disk then
// works while the next buffers arrive, and the flush at the restore's end finds little left. A
// call per 1 MiB buffer cost the writing thread more than one per step, and that thread bounds
// a big restore.
// A small file's write-back is left to that flush, as `tar -xf` and `sync` leave it: starting
// it file by file costs the writing thread more than the flush of them together.
bool WriteAt(int fd, const uint8_t* data, uint32_t length, uint64_t offset) {
  if (pwrite(fd, data, length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
    return false;
  const uint64_t end = offset + length;
  if (end <= kEarlyWriteBackBytes || end / kWriteBackStep == offset / kWriteBackStep) return true;
  const uint64_t stepEnd = end / kWriteBackStep * kWriteBackStep;
  return sync_file_range(fd, static_cast<off_t>(stepEnd - kWriteBackStep), kWriteBackStep,
                         SYNC_FILE_RANGE_WRITE) == 0;
}

// Takes the object's buffers to their end; a file's data stream goes to the descriptor.
uint32_t Drain(_tagODSOBJECT* object, int fd) {
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    const uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
    if (status != SVC_OK) return status;
    const SYSDATA header = PrvGetHeader(buffer);
    bool good = true;
    if (fd >= 0 && header.logStrId == DATA_STREAM && header.uncSize != 0)
      good = WriteAt(fd, PrvBufferData(buffer), header.uncSize, header.offset);
    const uint32_t put = OdsClsWritePutBuffer(object, buffer);
    if (!good) return SVC_BAD_ARGUMENT;
    if (put != SVC_OK) return put;
  }
}

// The restore: a container becomes a directory, a file is written.
uint32_t Write(_tagODSOBJECT* object) {
  fs::path relative;
  if (!RelativeOf(&object->path, &relative)) return SVC_BAD_ARGUMENT;
  const fs::path target = Root() / relative;
  std::error_code error;
  if (object->classId != CLASS_FILE) {
    fs::create_directories(target, error);
    return error ? uint32_t{SVC_BAD_ARGUMENT} : Drain(object, -1);
  }
  fs::create_directories(target.parent_path(), error);
  Descriptor file;
  file.fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.fd < 0) return SVC_BAD_ARGUMENT;
  return Drain(object, file.fd);
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

ODS_SCAN_HEAD* ScanOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[1].type != SVC_VT_POINTER) return nullptr;
  return static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
}

uint32_t Configure(SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  const uint32_t kind = arguments[0].value.u32;
  return kind == 1 || kind == 2 ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_HANDLED};
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT: {
      ODS_SCAN_HEAD* head = ScanOf(arguments);
      if (head == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      const uint32_t container = arguments[0].value.u32;
      return command == IOCMD_ODS_SCAN_BEGIN ? ScanBegin(container, head)
                                             : ScanNext(container, head);
    }
    case IOCMD_ODS_SCAN_END:
      return ScanEnd(ScanOf(arguments));
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr) return SVC_BAD_ARGUMENT;
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(object);
      if (command == IOCMD_ODS_SERVICE_READ) return Read(object);
      if (command == IOCMD_ODS_SERVICE_WRITE) return Write(object);
      return Served(object->classId) ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {CLASS_FILE_SYSTEM, CLASS_DIRECTORY, CLASS_FILE};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "zbd", MODULE_FLAG_REENTRANT,
     "Bench directory agent", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    3,
    0,
    nullptr,
    false,
    nullptr,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_module, instance, command, arguments);
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(&g_module);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return AgtUnloadModule(&g_module);
}
