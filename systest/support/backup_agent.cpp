// The file agent of the two-node backup test (libkrlinzbk.so, never installed): under its
// machine, the file system "files" whose three directories hold 1,000 files of a few KiB each,
// the first of them 3 MiB, beside the empty directory "restored" that restores are sent to.
// Every file's bytes follow from its name (backup_files.h), so that a read hands them out
// through the data stream's standard reader and a restore's writes are checked against them in
// place. With KR_TEST_RESTORE_FOLDER in the node's environment a restore also writes each file
// there, at its path below the file system, for the test to compare byte for byte. Each close
// traces what the object gave or took (its size, its digest and, for a write, whether every
// byte was the file's own), which is how a test outside the node sees the data arrive whole.
// With KR_TEST_CHANGES_FILE the files that file names report a modify time (changed files);
// with KR_TEST_HOLD_FILE a backup's read of one file waits for the test.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup_files.h"
#include "frame.h"
#include "ods/classdrv.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

namespace fs = std::filesystem;
using backup_files::ByteOf;
using backup_files::kDirectoryPrefix;
using backup_files::kFilePrefix;
using backup_files::kFileSystemName;
using backup_files::kRestoredName;
using backup_files::SizeOf;

enum : uint32_t {
  CLASS_MACHINE = 0x403,
  CLASS_FILE_SYSTEM = 0x600,
  CLASS_DIRECTORY = 0x602,
  CLASS_FILE = 0x603,
  STATUS_BAD_CLASS = 64,
  CONTAINER_FLAGS = 32,
  NAME_SPACE = 5,
  DATA_STREAM = 1,
  DIRECTORIES = backup_files::kDirectories,
  FILES = backup_files::kFiles,
  LIST_ROOT = 1,
  LIST_DIRECTORIES = 2,
  LIST_FILES = 3,
};

// The files of directory `d` are those whose index modulo 3 is d.
struct Scan {
  uint32_t list;
  uint32_t directory;
  uint32_t next;
};
static_assert(sizeof(Scan) <= ODS_SCAN_SCRATCH_BYTES);

// The file's index from its name, or false for a name that is not one of the agent's.
bool IndexOf(const char* name, uint32_t* file) {
  const size_t prefix = sizeof kFilePrefix - 1;
  if (std::strncmp(name, kFilePrefix, prefix) != 0 || name[prefix] == '\0') return false;
  uint32_t value = 0;
  for (const char* at = name + prefix; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9' || value >= FILES) return false;
    value = value * 10 + static_cast<uint32_t>(*at - '0');
  }
  if (value >= FILES) return false;
  *file = value;
  return true;
}

const char* LastName(const _tagDTBPATH* path) {
  const _tagDTBCOMP* last = nullptr;
  if (path == nullptr || path->count == 0 ||
      EntGetPathComponentPtr(path, path->count - 1, &last) != SVC_OK) {
    return nullptr;
  }
  return last->name;
}

void Fill(DTBOBJECT* object, uint32_t classId, uint32_t flags, const std::string& name) {
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->flags = flags;
  object->nameSpace = NAME_SPACE;
  std::snprintf(object->name, sizeof object->name, "%s", name.c_str());
}

uint32_t ModifyTimeOf(uint32_t file);
void ReadChanges();
void HoldRead(uint32_t file);

uint32_t Next(ODS_SCAN_HEAD* head, Scan* scan) {
  if (scan->list == LIST_ROOT) {
    if (scan->next++ > 0) return SVC_NO_MORE;
    Fill(&head->current, CLASS_FILE_SYSTEM, CONTAINER_FLAGS, kFileSystemName);
    return SVC_OK;
  }
  if (scan->list == LIST_DIRECTORIES) {
    if (scan->next > DIRECTORIES) return SVC_NO_MORE;
    const uint32_t at = scan->next++;
    Fill(&head->current, CLASS_DIRECTORY, CONTAINER_FLAGS,
         at < DIRECTORIES ? kDirectoryPrefix + std::to_string(at) : std::string(kRestoredName));
    return SVC_OK;
  }
  if (scan->list != LIST_FILES || scan->next >= FILES) return SVC_NO_MORE;
  char name[DTB_OBJECT_NAME_BYTES];
  std::snprintf(name, sizeof name, "%s%04u", kFilePrefix, scan->next);
  Fill(&head->current, CLASS_FILE, 0, name);
  const uint64_t size = SizeOf(scan->next);
  head->current.dataSizeLow = static_cast<uint32_t>(size);
  head->current.dataSizeHigh = static_cast<uint32_t>(size >> 32);
  head->current.modifyTime = ModifyTimeOf(scan->next);
  scan->next += DIRECTORIES;
  return SVC_OK;
}

uint32_t ScanStep(bool begin, uint32_t container, ODS_SCAN_HEAD* head) {
  Scan scan{};
  if (!begin) {
    std::memcpy(&scan, head->scratch, sizeof scan);
  } else if (container == CLASS_MACHINE) {
    scan.list = LIST_ROOT;
  } else {
    const char* name = LastName(OdsClsGetScanPath(head));
    const size_t prefix = sizeof kDirectoryPrefix - 1;
    if (name != nullptr && std::strcmp(name, kFileSystemName) == 0) {
      scan.list = LIST_DIRECTORIES;
    } else if (name != nullptr && std::strncmp(name, kDirectoryPrefix, prefix) == 0 &&
               name[prefix] >= '0' && name[prefix] - '0' < static_cast<int>(DIRECTORIES) &&
               name[prefix + 1] == '\0') {
      ReadChanges();
      scan.list = LIST_FILES;
      scan.directory = static_cast<uint32_t>(name[prefix] - '0');
      scan.next = scan.directory;
    }
  }
  const uint32_t status = Next(head, &scan);
  std::memcpy(head->scratch, &scan, sizeof scan);
  return status;
}

// What a restore gave each object while it is open: its byte count, whether every byte sat
// where the file has it, and the file it is written to (null when the node has no restore
// folder).
struct Taken {
  uint64_t bytes = 0;
  uint64_t digest = 0xCBF29CE484222325ull;
  bool intact = true;
  std::FILE* written = nullptr;
  bool writeFailed = false;
};

struct Restores {
  std::mutex mutex;
  std::unordered_map<const _tagODSOBJECT*, Taken> open;
  fs::path folder;  // empty: restores are checked in place only
};

Restores* g_restores = nullptr;

uint64_t Fold(uint64_t digest, uint8_t byte) {
  return (digest ^ byte) * 0x100000001B3ull;
}

uint32_t FileOf(const _tagODSOBJECT* object, uint32_t* file) {
  const char* name = LastName(&object->path);
  return name != nullptr && IndexOf(name, file) ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_FOUND};
}

// Where the restore folder holds the object: its path below the file system, each name one
// plain component; empty for a path that does not pass through the file system.
fs::path RestoredPathOf(const _tagODSOBJECT* object) {
  fs::path below;
  bool inside = false;
  for (uint32_t at = 0; at < object->path.count; ++at) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(&object->path, at, &component) != SVC_OK) return {};
    const std::string name = component->name;
    if (inside) {
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {};
      below /= name;
    } else {
      inside = name == kFileSystemName;
    }
  }
  return below;
}

// Opens the file a restore writes, its directories made first; null when there is no folder.
uint32_t OpenWritten(const _tagODSOBJECT* object, const fs::path& folder, std::FILE** file) {
  *file = nullptr;
  if (folder.empty()) return SVC_OK;
  const fs::path below = RestoredPathOf(object);
  if (below.empty()) return SVC_BAD_PATH;
  const fs::path target = folder / below;
  std::error_code failed;
  fs::create_directories(target.parent_path(), failed);
  if (failed) return SVC_OPEN_FAILED;
  *file = std::fopen(target.c_str(), "wb");
  return *file == nullptr ? uint32_t{SVC_OPEN_FAILED} : uint32_t{SVC_OK};
}

uint32_t Open(_tagODSOBJECT* object) {
  if (object->classId == CLASS_FILE_SYSTEM || object->classId == CLASS_DIRECTORY) return SVC_OK;
  if (object->classId != CLASS_FILE) return STATUS_BAD_CLASS;
  uint32_t file = 0;
  if (object->readFlag != 0) return FileOf(object, &file);
  // A restore may give any of the agent's names; what it writes is checked at the close.
  if (FileOf(object, &file) != SVC_OK) return SVC_NOT_FOUND;
  std::lock_guard<std::mutex> hold(g_restores->mutex);
  Taken taken;
  const uint32_t status = OpenWritten(object, g_restores->folder, &taken.written);
  if (status != SVC_OK) return status;
  g_restores->open[object] = taken;
  return SVC_OK;
}

// Ends the written file; a failed write or flush is the close's status.
uint32_t CloseWritten(Taken* taken) {
  if (taken->written == nullptr) return SVC_OK;
  const bool flushed = std::fflush(taken->written) == 0;
  const bool closed = std::fclose(taken->written) == 0;
  taken->written = nullptr;
  return flushed && closed && !taken->writeFailed ? uint32_t{SVC_OK} : uint32_t{SVC_SHORT_WRITE};
}

uint32_t Close(_tagODSOBJECT* object) {
  if (object->classId != CLASS_FILE) return SVC_OK;
  uint32_t file = 0;
  if (FileOf(object, &file) != SVC_OK) return SVC_OK;
  if (object->readFlag != 0) {
    uint64_t digest = 0xCBF29CE484222325ull;
    const uint64_t size = SizeOf(file);
    for (uint64_t at = 0; at < size; ++at) digest = Fold(digest, ByteOf(file, at));
    Msg(TRACE_DEVELOPER, "Backup test agent: gave %s%04u %lu bytes, digest %016lx", kFilePrefix,
        file, static_cast<unsigned long>(size), static_cast<unsigned long>(digest));
    return SVC_OK;
  }
  Taken taken;
  {
    std::lock_guard<std::mutex> hold(g_restores->mutex);
    auto found = g_restores->open.find(object);
    if (found == g_restores->open.end()) return SVC_OK;
    taken = found->second;
    g_restores->open.erase(found);
  }
  const uint32_t status = CloseWritten(&taken);
  const bool whole = taken.intact && taken.bytes == SizeOf(file);
  // Where the restore sent it tells whether a redirection reached the host.
  const std::string at = RestoredPathOf(object).string();
  Msg(TRACE_DEVELOPER, "Backup test agent: took %s%04u %lu bytes at %s, digest %016lx, %s%s",
      kFilePrefix, file, static_cast<unsigned long>(taken.bytes), at.c_str(),
      static_cast<unsigned long>(taken.digest), whole ? "identical" : "different",
      status == SVC_OK ? "" : ", not written");
  return status;
}

// The standard reader's buffer: the file's bytes from the buffer's offset, stream 1 only.
uint32_t ReadBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  SYSDATA header = PrvGetHeader(buffer);
  uint32_t file = 0;
  if (header.logStrId != DATA_STREAM || FileOf(object, &file) != SVC_OK) {
    header.uncSize = 0;
    PrvSetHeader(buffer, header);
    return ODS_STATUS_END_OF_OBJECT;
  }
  if (header.offset == 0) HoldRead(file);
  const uint64_t size = SizeOf(file);
  const uint64_t left = header.offset < size ? size - header.offset : 0;
  const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, header.uncSize));
  uint8_t* data = PrvBufferData(buffer);
  for (uint32_t at = 0; at < step; ++at) data[at] = ByteOf(file, header.offset + at);
  header.uncSize = step;
  PrvSetHeader(buffer, header);
  return header.offset + step >= size ? uint32_t{ODS_STATUS_END_OF_OBJECT} : uint32_t{SVC_OK};
}

uint32_t WriteBuffer(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  if (object->classId != CLASS_FILE) return SVC_OK;
  uint32_t file = 0;
  if (FileOf(object, &file) != SVC_OK) return SVC_NOT_FOUND;
  const SYSDATA header = PrvGetHeader(buffer);
  const uint8_t* data = PrvBufferData(buffer);
  std::lock_guard<std::mutex> hold(g_restores->mutex);
  auto found = g_restores->open.find(object);
  if (found == g_restores->open.end()) return SVC_NOT_FOUND;
  Taken& taken = found->second;
  if (header.logStrId != DATA_STREAM) return SVC_OK;
  if (header.offset != taken.bytes) taken.intact = false;
  for (uint32_t at = 0; at < header.uncSize; ++at) {
    if (data[at] != ByteOf(file, header.offset + at)) taken.intact = false;
    taken.digest = Fold(taken.digest, data[at]);
  }
  taken.bytes += header.uncSize;
  if (taken.written != nullptr &&
      (fseeko(taken.written, static_cast<off_t>(header.offset), SEEK_SET) != 0 ||
       std::fwrite(data, 1, header.uncSize, taken.written) != header.uncSize)) {
    taken.writeFailed = true;
    return SVC_SHORT_WRITE;
  }
  return SVC_OK;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

_tagSYSIO* BufferOf(SVC_VARIANT* arguments) {
  if (arguments[1].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagSYSIO*>(arguments[1].value.pointer);
}

uint32_t ServeObject(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  _tagODSOBJECT* object = ObjectOf(arguments);
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(object);
    case IOCMD_ODS_OBJECT_CLOSE:
      return Close(object);
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE: {
      _tagSYSIO* buffer = BufferOf(arguments);
      if (buffer == nullptr) return SVC_BAD_ARGUMENT;
      return command == IOCMD_ODS_OBJECT_READ ? ReadBuffer(object, buffer)
                                              : WriteBuffer(object, buffer);
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER ||
          arguments[1].type != SVC_VT_POINTER) {
        return SVC_BAD_ARGUMENT;
      }
      return ScanStep(command == IOCMD_ODS_SCAN_BEGIN, arguments[0].value.u32,
                      static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer));
    }
    case IOCMD_ODS_SCAN_END:
      return SVC_OK;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
      return ServeObject(instance, command, arguments);
    default:
      return AgtDefer(instance, command, arguments);
  }
}

uint32_t StartAgent(_tagSYSINS*) {
  if (g_restores == nullptr) g_restores = new Restores;
  const char* folder = std::getenv("KR_TEST_RESTORE_FOLDER");
  g_restores->folder = folder != nullptr ? fs::path(folder) : fs::path();
  return SVC_OK;
}

constexpr uint32_t kClasses[] = {CLASS_FILE_SYSTEM, CLASS_DIRECTORY, CLASS_FILE};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "zbk", MODULE_FLAG_REENTRANT,
     "Backup test file agent", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    3,
    0,
    nullptr,
    false,
    nullptr,
    StartAgent,
    nullptr,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_module, instance, command, arguments);
}

// ---- Changed files ----
// With KR_TEST_CHANGES_FILE in the node's environment, the files that file names report its
// modify time at every scan, as files written since the last backup do, so that the catalog
// marks them changed; the others report none. The file holds the time and then the indexes of
// the changed files, separated by blanks; it is read again at the start of each directory's
// scan, so that a test changes files while the node runs. No file, or none readable: nothing
// changed.
struct Changes {
  std::mutex mutex;
  uint32_t time = 0;
  std::vector<bool> changed = std::vector<bool>(FILES, false);
};

Changes g_changes;

void ReadChanges() {
  const char* path = std::getenv("KR_TEST_CHANGES_FILE");
  if (path == nullptr) return;
  uint32_t time = 0;
  std::vector<bool> changed(FILES, false);
  std::ifstream in(path);
  if (in >> time) {
    for (uint32_t file = 0; in >> file;) {
      if (file < FILES) changed[file] = true;
    }
  }
  std::lock_guard<std::mutex> hold(g_changes.mutex);
  g_changes.time = time;
  g_changes.changed.swap(changed);
}

uint32_t ModifyTimeOf(uint32_t file) {
  std::lock_guard<std::mutex> hold(g_changes.mutex);
  return file < FILES && g_changes.changed[file] ? g_changes.time : 0;
}

// ---- A held read ----
// With KR_TEST_HOLD_FILE="INDEX:PATH" in the node's environment, a backup's read of file INDEX
// traces "Backup test agent: holding file-INDEX" before its first buffer and waits there until
// PATH exists, so that a test acts while a run stands at a known point; the wait is bounded,
// and the read then goes on.
constexpr auto kHoldBound = std::chrono::seconds(120);
constexpr auto kHoldPoll = std::chrono::milliseconds(10);

void HoldRead(uint32_t file) {
  const char* hold = std::getenv("KR_TEST_HOLD_FILE");
  if (hold == nullptr) return;
  char* end = nullptr;
  const unsigned long held = std::strtoul(hold, &end, 10);
  if (end == hold || *end != ':' || held != file) return;
  const fs::path release(end + 1);
  std::error_code failed;
  if (fs::exists(release, failed)) return;
  Msg(TRACE_DEVELOPER, "Backup test agent: holding %s%04u", kFilePrefix, file);
  const auto deadline = std::chrono::steady_clock::now() + kHoldBound;
  while (!fs::exists(release, failed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kHoldPoll);
  Msg(TRACE_DEVELOPER, "Backup test agent: released %s%04u", kFilePrefix, file);
}

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return AgtLoadModule(&g_module);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = AgtUnloadModule(&g_module);
  // A restore the node never closed leaves no descriptor behind.
  if (g_restores != nullptr) {
    for (auto& [object, taken] : g_restores->open) SUP_IGNORE_STATUS(CloseWritten(&taken));
  }
  delete g_restores;
  g_restores = nullptr;
  return status;
}
