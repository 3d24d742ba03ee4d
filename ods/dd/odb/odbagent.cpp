// The backup catalog agent's handler (odb_int.h): its probe, the machine's scan that shows the
// catalog object, and the object's open, backup, restore and close. An open for backup begins
// the catalog's continuous mode and exactly one close, or the instance's stop, ends it.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dtb/catalogbackup.h"
#include "dtb/records.h"
#include "odb_int.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "sup/file.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kContainerFlags = 32;
constexpr uint32_t kAttributes = 32;
constexpr uint32_t kNameSpace = 1;
constexpr uint32_t kOpenModeVerify = 2;

static_assert(offsetof(DTBOBJECT, flags) == 76 && offsetof(DTBOBJECT, attributes) == 84 &&
              offsetof(DTBOBJECT, nameSpace) == 276);

// What one open object holds between its open and its close.
struct OdbObject {
  BND_CTX ctx{};
  bool continuous = false;
  uint64_t offset = 0;
  bool wrote = false;
};

struct OdbState {
  std::mutex lock;
  std::map<_tagODSOBJECT*, OdbObject> objects;
  std::string copyDirectory;
};

OdbState& State() {
  static OdbState state;
  return state;
}

uint32_t DatabaseDirectory(std::string* directory) {
  char path[SVC_PATH_BYTES];
  const uint32_t status = SvcGetPathMap(PATH_MAP_DATABASE, sizeof path, path);
  if (status == SVC_OK) *directory = path;
  return status;
}

std::string Join(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

uint32_t Probe() {
  return SvcIsDatabaseServer() != 0 ? uint32_t{SVC_OK} : uint32_t{SVC_NO_MORE};
}

uint32_t Start(_tagSYSINS*) {
  // A restore cut short by a crash leaves its staged files; the previous set stays.
  std::string directory;
  if (DatabaseDirectory(&directory) == SVC_OK) PrvOdbDropStaged(directory.c_str());
  return SVC_OK;
}

void EndContinuous(OdbObject* entry) {
  if (!entry->continuous) return;
  entry->continuous = false;
  Msg(ODB_TRACE, "ODB: Call DtbClsEndBackup");
  const uint32_t status = DtbClsEndBackup();
  if (status != SVC_OK) Msg(ODB_TRACE_CRITICAL, "ODB: DtbClsEndBackup() error [%u]", status);
}

void Stop(_tagSYSINS*) {
  OdbState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (auto& [object, entry] : state.objects) {
    EndContinuous(&entry);
    BndCloseContext(&entry.ctx);
  }
  state.objects.clear();
  if (!state.copyDirectory.empty()) PrvOdbDeleteRestoreFiles(state.copyDirectory.c_str());
  state.copyDirectory.clear();
  std::string directory;
  if (DatabaseDirectory(&directory) == SVC_OK) PrvOdbDropStaged(directory.c_str());
}

uint32_t Scan(uint32_t container, ODS_SCAN_HEAD* head) {
  if (container != ODB_CLASS_MACHINE) return SVC_NO_MORE;
  DTBOBJECT* object = &head->current;
  std::memset(object, 0, sizeof *object);
  object->classId = ODB_CLASS_DATABASE;
  object->flags = kContainerFlags;
  object->attributes = kAttributes;
  object->nameSpace = kNameSpace;
  const char* name = SvcGetMessagePtr(ODB_NAME_MESSAGE);
  std::snprintf(object->name, sizeof object->name, "%s", name != nullptr ? name : "");
  std::string directory;
  std::vector<std::string> names;
  uint64_t size = 0;
  uint32_t status = DatabaseDirectory(&directory);
  if (status == SVC_OK) status = PrvOdbListFiles(directory.c_str(), &names, &size);
  if (status != SVC_OK) {
    Msg(ODB_TRACE_CRITICAL, "ODB: PrvGetMatchSize on [%s] ccode = [%u]", directory.c_str(), status);
    size = 0;
  }
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  Msg(ODB_TRACE, "ODB: Major scan open [%s]", object->name);
  return SVC_OK;
}

uint32_t Open(_tagODSOBJECT* object) {
  Msg(ODB_TRACE, "ODB: ODS_OBJECT_OPEN called Id [%u]", object->classId);
  OdbState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.objects.find(object);
  if (found != state.objects.end()) {
    // An object opened again without a close in between gives up what it held.
    EndContinuous(&found->second);
    BndCloseContext(&found->second.ctx);
    state.objects.erase(found);
  }
  OdbObject entry;
  BndInitContext(&entry.ctx, object, BndDataStreamCalls());
  if (object->readFlag != 0) {
    object->value45 = ODB_ATTRIBUTE_45_READ;
    if (object->openMode != kOpenModeVerify) {
      Msg(ODB_TRACE, "ODB: Call DtbClsBeginBackup");
      const uint32_t status = DtbClsBeginBackup();
      if (status != SVC_OK) {
        Msg(ODB_TRACE_CRITICAL, "ODB: DtbClsBeginBackup() error [%u]", status);
        BndCloseContext(&entry.ctx);
        return status;
      }
      entry.continuous = true;
    }
  }
  object->value20 = 0;
  state.objects.emplace(object, entry);
  return SVC_OK;
}

uint32_t Backup(_tagODSOBJECT* object) {
  OdbState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.objects.find(object);
  if (found == state.objects.end()) return SVC_BAD_ARGUMENT;
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  if (status != SVC_OK) return status;
  Msg(ODB_TRACE, "ODB: Start backing up database directory");
  status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  std::vector<std::string> names;
  status = PrvOdbListFiles(directory.c_str(), &names, nullptr);
  if (status != SVC_OK) {
    Msg(ODB_TRACE_CRITICAL, "ODB: PrvGetMatchSize on [%s] ccode = [%u]", directory.c_str(), status);
    return status;
  }
  uint64_t offset = 0;
  status = PrvOdbBackupBundle(&found->second.ctx, directory.c_str(), names, &offset);
  found->second.offset = offset;
  return status;
}

uint32_t Restore(_tagODSOBJECT* object) {
  OdbState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.objects.find(object);
  if (found == state.objects.end()) return SVC_BAD_ARGUMENT;
  OdbObject& entry = found->second;
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  if (status != SVC_OK) return status;
  Msg(ODB_TRACE, "ODB: Start restoring database directory");
  uint64_t offset = 0;
  status = PrvOdbRestoreStage(&entry.ctx, directory.c_str(), &offset);
  if (status != SVC_OK) Msg(ODB_TRACE_CRITICAL, "ODB: PrvRestoreBundle failed [%u]", status);
  Msg(ODB_TRACE, "ODB: Total restore size low [%u]", static_cast<uint32_t>(offset));
  Msg(ODB_TRACE, "ODB: Total restore size hi [%u]", static_cast<uint32_t>(offset >> 32));
  entry.wrote = true;
  entry.ctx.work.restoreStatus = status;
  return status;
}

// The close of a restore: a completed one puts the staged set in place as "rst " files and
// copies them into "Temp"; any other drops what was staged.
uint32_t CloseRestore(_tagODSOBJECT* object, OdbObject* entry, OdbState* state) {
  std::string directory;
  uint32_t status = DatabaseDirectory(&directory);
  if (status != SVC_OK) return status;
  Msg(ODB_TRACE, "ODB: LC_DATABASE path [%s]", directory.c_str());
  Msg(ODB_TRACE, "ODB: DR mode or restore to same location - BasePath [%s]", directory.c_str());
  const std::string copies = Join(directory, OdbCopyDirectory);
  state->copyDirectory = copies;
  const bool completed = (object->objectFlags & ODB_CLOSE_RST_COMPLETED) != 0;
  if (!completed || entry->ctx.work.restoreStatus != SVC_OK) {
    Msg(ODB_TRACE, "ODB: OF_CLOSE_RST_COMPLETED is NOT set");
    PrvOdbDropStaged(directory.c_str());
    return SVC_OK;
  }
  Msg(ODB_TRACE, "ODB: OF_CLOSE_RST_COMPLETED is set");
  status = PrvOdbCommitRestore(directory.c_str());
  if (status == SVC_OK) status = SvcCreateDirectory(PATH_MAP_NONE, copies.c_str(), 1);
  if (status == SVC_OK) status = PrvOdbCopyRestoreFiles(directory.c_str(), copies.c_str());
  entry->ctx.work.restoreStatus = status;
  if (status == SVC_OK) object->restoreEndFlags |= ODB_RESTORED_FLAG;
  return status;
}

uint32_t Close(_tagODSOBJECT* object) {
  Msg(ODB_TRACE, "ODB: ODS_OBJECT_CLOSE called Id [%u]", object->classId);
  OdbState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.objects.find(object);
  if (found == state.objects.end()) return SVC_OK;
  OdbObject& entry = found->second;
  BndCloseContext(&entry.ctx);
  uint32_t status = SVC_OK;
  if (entry.continuous) {
    entry.continuous = false;
    Msg(ODB_TRACE, "ODB: Call DtbClsEndBackup");
    status = DtbClsEndBackup();
    if (status != SVC_OK) Msg(ODB_TRACE_CRITICAL, "ODB: DtbClsEndBackup() error [%u]", status);
  }
  if (object->readFlag != 0) {
    Msg(ODB_TRACE, "ODB: Total backup size low [%u]", static_cast<uint32_t>(entry.offset));
    Msg(ODB_TRACE, "ODB: Total backup size high [%u]", static_cast<uint32_t>(entry.offset >> 32));
  } else if (entry.wrote) {
    status = CloseRestore(object, &entry, &state);
  }
  state.objects.erase(found);
  return status;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return SVC_OK;
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      const uint32_t container = arguments[0].value.u32;
      if (command == IOCMD_ODS_SCAN_BEGIN) {
        if (arguments[1].type != SVC_VT_POINTER) return SVC_BAD_ARGUMENT;
        return Scan(container, static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer));
      }
      if (container != ODB_CLASS_MACHINE) return SVC_NO_MORE;
      Msg(ODB_TRACE,
          command == IOCMD_ODS_SCAN_NEXT ? "ODB: Major scan read" : "ODB: Major scan close");
      return command == IOCMD_ODS_SCAN_NEXT ? uint32_t{SVC_NO_MORE} : uint32_t{SVC_OK};
    }
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr) return SVC_BAD_ARGUMENT;
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(object);
      if (command == IOCMD_ODS_SERVICE_READ) return Backup(object);
      if (command == IOCMD_ODS_SERVICE_WRITE) return Restore(object);
      return Close(object);
    }
    case IOCMD_ODS_OBJECT_READ:
      Msg(ODB_TRACE_CRITICAL, "ODB: Error: IOCMD_ODS_OBJECT_READ should never be called");
      return SVC_OK;
    case IOCMD_ODS_OBJECT_WRITE:
      Msg(ODB_TRACE_CRITICAL, "ODB: Error: IOCMD_ODS_OBJECT_WRITE should never be called");
      return SVC_OK;
    default:
      Msg(ODB_TRACE, "ODB: Unsupported IOCMD [%x]", command);
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {ODB_CLASS_DATABASE};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "odb", MODULE_FLAG_REENTRANT,
     "$product$ Catalog Agent", "", "", AgtEntry<&g_module>, nullptr, nullptr, ODB_MODULE_VALUE,
     nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    false,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

AGENT_MODULE* PrvOdbModule() {
  return &g_module;
}
