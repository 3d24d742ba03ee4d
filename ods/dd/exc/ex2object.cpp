// The Exchange 2000/2003 agent's objects (ex2_int.h): the map of open objects and their
// transfers, the open, the close with the object's byte total, and the backup open's choice
// of method.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ex2_int.h"
#include "ex2xfer.h"
#include "sup/bytes.h"
#include "sup/lockguard.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

using namespace ex2;

// Object words of the backup methods (attributes 45 and 44), and the mark added to the first.
constexpr uint32_t kValue45Full = 256;
constexpr uint32_t kValue45Incremental = 1024;
constexpr uint32_t kValue45Differential = 512;
constexpr uint32_t kValue45Mark = 16;
constexpr uint32_t kValue44Full = 15000;
constexpr uint32_t kValue44Partial = 15001;
// The backup level as the job's options hold it (their first word): the catalog's backup modes.
constexpr uint32_t kJobOptionsBytes = 31;
constexpr uint32_t kJobModeIncremental = 0x400;
constexpr uint32_t kJobModeDifferential = 0x800;

uint32_t JobMode(const _tagODSOBJECT* object) {
  uint8_t options[kJobOptionsBytes] = {};
  if (object->task == nullptr || OdsClsGetJobOptions(object->task, sizeof options, options) != 0) {
    return 0;
  }
  return bytes::GetU32(options);
}

// The open objects and their transfers. The lock guards the map alone: a transfer belongs to
// its object's command thread.
struct OPEN_OBJECTS {
  SVC_HANDLE lockHandle = 0;
  SVC_SEMAPHORE* lock = nullptr;
  std::map<_tagODSOBJECT*, std::unique_ptr<TRANSFER>> open SUP_GUARDED_BY(lock);
};

std::atomic<OPEN_OBJECTS*> g_objects{nullptr};

TRANSFER* NewTransfer(_tagODSOBJECT* object) {
  OPEN_OBJECTS* objects = g_objects.load();
  if (objects == nullptr) return nullptr;
  SvcLockGuard hold(objects->lockHandle, objects->lock);
  if (!hold.held()) return nullptr;
  std::unique_ptr<TRANSFER>& slot = objects->open[object];
  slot = std::make_unique<TRANSFER>();
  return slot.get();
}

void DropTransfer(_tagODSOBJECT* object) {
  OPEN_OBJECTS* objects = g_objects.load();
  if (objects == nullptr) return;
  std::unique_ptr<TRANSFER> dropped;
  SvcLockGuard hold(objects->lockHandle, objects->lock);
  if (!hold.held()) return;
  const auto found = objects->open.find(object);
  if (found == objects->open.end()) return;
  dropped = std::move(found->second);
  objects->open.erase(found);
}

uint32_t Open(_tagODSOBJECT* object) {
  Msg(kTrace, "EX2: ODS_OBJECT_OPEN called Id [%d]", static_cast<int>(object->classId));
  TRANSFER* transfer = NewTransfer(object);
  if (transfer == nullptr) return kStatusNoMemory;
  transfer->classId = object->classId;
  transfer->reading = object->readFlag;
  if (object->classId != kClassStorageGroup && object->classId != kClassMta) return SVC_OK;
  if (object->classId == kClassMta) return OpenMta(object, transfer);
  if (object->readFlag != 0) return OpenForBackup(object, transfer);
  return OpenForRestore(object, transfer);
}

uint32_t Close(_tagODSOBJECT* object) {
  Msg(kTrace, "EX2: ODS_OBJECT_CLOSE called Id [%d]", static_cast<int>(object->classId));
  TRANSFER* transfer = TransferOf(object);
  if (transfer != nullptr && transfer->reading != 0) {
    object->counters[0] = static_cast<uint32_t>(transfer->byteTotal);
    object->counters[1] = static_cast<uint32_t>(transfer->byteTotal >> 32);
    Msg(kTrace, "EX2: Total backup size low [%d]", static_cast<int>(object->counters[0]));
    Msg(kTrace, "EX2: Total backup size high [%d]", static_cast<int>(object->counters[1]));
  }
  if (object->classId == kClassStorageGroup) {
    Msg(kTrace, object->readFlag != 0 ? "EX2: Backup Close" : "EX2: Restore Close");
  }
  uint32_t status = SVC_OK;
  if (object->classId == kClassMta && transfer != nullptr) status = CloseMta(object, transfer);
  DropTransfer(object);
  return status;
}

// The standard write object: the whole restore of a storage group or the MTA; a buffer the
// stream reader still holds goes back whatever the class.
uint32_t WriteObject(_tagSYSINS* instance, _tagODSOBJECT* object, SVC_VARIANT* arguments) {
  TRANSFER* transfer = TransferOf(object);
  uint32_t status = SVC_OK;
  if (transfer != nullptr && object->classId == kClassMta) {
    status = RestoreMta(object, transfer);
  } else if (transfer != nullptr && object->classId == kClassStorageGroup) {
    status = RestoreStorageGroup(object, transfer);
  } else {
    status = OdsClsClassIoCommand(instance, IOCMD_ODS_SERVICE_WRITE, arguments);
  }
  ReleaseHeld(object, transfer);
  return status;
}

}  // namespace

namespace ex2 {

uint32_t InitObjects() {
  auto* objects = new OPEN_OBJECTS;
  const uint32_t status =
      SvcAllocateResourceLockEx("EX2: Open objects", &objects->lockHandle, &objects->lock);
  if (status != SVC_OK) {
    delete objects;
    return status;
  }
  delete g_objects.exchange(objects);
  return SVC_OK;
}

void FreeObjects() {
  OPEN_OBJECTS* objects = g_objects.exchange(nullptr);
  if (objects == nullptr) return;
  SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(objects->lockHandle, &objects->lock));
  delete objects;
}

TRANSFER* TransferOf(_tagODSOBJECT* object) {
  OPEN_OBJECTS* objects = g_objects.load();
  if (objects == nullptr) return nullptr;
  SvcLockGuard hold(objects->lockHandle, objects->lock);
  if (!hold.held()) return nullptr;
  const auto found = objects->open.find(object);
  return found == objects->open.end() ? nullptr : found->second.get();
}

uint32_t StorageGroupName(const _tagODSOBJECT* object, std::string* name) {
  if (object->path.count == 0) return kStatusBadArgument;
  const _tagDTBCOMP* last = nullptr;
  const uint32_t status = EntGetPathComponentPtr(&object->path, object->path.count - 1, &last);
  if (status != SVC_OK) return status;
  *name = std::string(last->name, strnlen(last->name, sizeof last->name));
  return SVC_OK;
}

uint32_t OpenForBackup(_tagODSOBJECT* object, TRANSFER* transfer) {
  const uint32_t classId = transfer->classId;
  const uint32_t reading = transfer->reading;
  *transfer = TRANSFER{};
  transfer->classId = classId;
  transfer->reading = reading;
  const AGENT_DEFAULTS defaults = Defaults();
  uint32_t incremental = defaults.incremental;
  uint32_t differential = defaults.differential;
  if (object->classId != kClassMta) {
    std::string name;
    SG_SETTINGS settings;
    if (StorageGroupName(object, &name) != SVC_OK || !FindSettings(name, &settings)) {
      Msg(kTrace, "EX2: Unable to open Storage Group [%s] for Backup", name.c_str());
      return kStatusNotFound;
    }
    if (settings.ownSettings != 0) {
      incremental = settings.incremental;
      differential = settings.differential;
    }
  }
  transfer->method = kMethodFull;
  // The backup level is the catalog's backup mode in the job's options (the word the object's
  // flags start from); its bits 0x10 and 0x20 are other options of every job.
  const uint32_t mode = JobMode(object) | object->objectFlags;
  const bool incrementalAsked = (mode & kJobModeIncremental) != 0;
  const bool differentialAsked = (mode & kJobModeDifferential) != 0;
  if (incrementalAsked) {
    if (incremental != 0) {
      transfer->method = kMethodIncremental;
    } else {
      Msg(kTrace, "EX2: Reset Incremental mode to FULL_BACKUP");
    }
  } else if (differentialAsked) {
    if (differential != 0) {
      transfer->method = kMethodDifferential;
    } else {
      Msg(kTrace, "EX2: Reset differential mode to FULL_BACKUP");
    }
  }
  switch (transfer->method) {
    case kMethodIncremental:
      object->value45 = kValue45Incremental;
      object->value44 = kValue44Partial;
      break;
    case kMethodDifferential:
      object->value45 = kValue45Differential;
      object->value44 = kValue44Partial;
      break;
    default:
      object->value45 = kValue45Full;
      object->value44 = kValue44Full;
      break;
  }
  object->value45 |= kValue45Mark;
  transfer->writeOffset = 0;
  return SVC_OK;
}

uint32_t ServeObject(_tagSYSINS* instance, uint32_t command, _tagODSOBJECT* object,
                     SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(object);
    case IOCMD_ODS_OBJECT_CLOSE:
      return Close(object);
    case IOCMD_ODS_SERVICE_WRITE:
      return WriteObject(instance, object, arguments);
    case IOCMD_ODS_SERVICE_READ:
      if (object->classId == kClassMta) {
        TRANSFER* transfer = TransferOf(object);
        if (transfer != nullptr) return BackupMta(object, transfer);
      }
      if (object->classId == kClassStorageGroup) {
        TRANSFER* transfer = TransferOf(object);
        if (transfer == nullptr) return kStatusBadArgument;
        StreamWriter writer(object, transfer);
        const RESULT attributes = writer.PutAttributes();
        if (!attributes.Ok()) return attributes.code;
        return BackupTransfer(object, transfer, writer);
      }
      return OdsClsClassIoCommand(instance, command, arguments);
    default:
      return OdsClsClassIoCommand(instance, command, arguments);
  }
}

}  // namespace ex2
