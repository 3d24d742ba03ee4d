// The machine agent's module (mac_int.h): the machine object's open, which enables the job's
// privilege, and its backup walk, which refreshes the disaster-recovery image first.
#include <cstdio>
#include <cstring>

#include "dtb/image.h"
#include "dtb/records.h"
#include "mac_int.h"
#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

using namespace mac;

constexpr char16_t kBackupPrivilege[] = u"SeBackupPrivilege";
constexpr char16_t kRestorePrivilege[] = u"SeRestorePrivilege";
constexpr uint32_t kPrivilegeEnabled = 2;
constexpr uint32_t kLineBytes = 1024;

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// The privilege the job's open of the machine needs: restore for a restore, backup for a
// backup that reads and for a verify; none otherwise.
const char16_t* NeededPrivilege(const _tagODSOBJECT& object, uint32_t jobClass) {
  if (jobClass == kJobRestore) return kRestorePrivilege;
  if (jobClass == kJobBackup && object.openMode == ODS_OPEN_BACKUP) return kBackupPrivilege;
  if (jobClass == kJobVerify) return kBackupPrivilege;
  return nullptr;
}

// The node's name as its catalog object has it, else as this node calls itself.
void NodeName(_tagODSTSK* task, char* name, uint32_t size) {
  name[0] = '\0';
  SVC_GUID node{};
  DTBOBJECT record{};
  if (SvcGetNodeObjectId(&node) == SVC_OK && OdsClsGetObject(task, &node, &record) == SVC_OK &&
      std::memchr(record.name, 0, sizeof record.name) != nullptr && record.name[0] != '\0') {
    std::snprintf(name, size, "%s", record.name);
    return;
  }
  if (SvcGetNodeName(size, name) != SVC_OK) name[0] = '\0';
}

// A missing privilege is the job log's to tell; the open goes on.
uint32_t Open(_tagODSOBJECT* object) {
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  if (OdsClsGetTaskJob(object->task, &jobClass, &view) != SVC_OK) return SVC_OK;
  const char16_t* privilege = NeededPrivilege(*object, jobClass);
  if (privilege == nullptr || SvcExtAdjustPrivilege(privilege, kPrivilegeEnabled) == SVC_OK) {
    return SVC_OK;
  }
  if (SvcIsDrMode() != 0) return SVC_OK;
  char name[sizeof(DTBOBJECT::name)] = {};
  NodeName(object->task, name, sizeof name);
  Msg(kTraceCritical, "Mac: The job's privilege is missing on %s", name);
  SUP_IGNORE_STATUS(OdsClsLogStringError(object->task, kStatusNoPrivilege, name));
  return SVC_OK;
}

// The image refresh of a backup that asks for it, told in the job log by the machine's name.
void RefreshImage(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return;
  const auto* stream = static_cast<const ODS_BACKUP_STREAM*>(arguments[0].value.pointer);
  _tagODSTSK* task = nullptr;
  DTBOBJECT machine{};
  if (OdsClsGetWalkObject(stream, &task, &machine) != SVC_OK) return;
  uint8_t options[kJobOptionsBytes] = {};
  if (OdsClsGetJobOptions(task, sizeof options, options) != SVC_OK ||
      (bytes::GetU32(options) & kOptionRefreshImage) == 0) {
    return;
  }
  uint32_t jobClass = 0;
  SVC_HANDLE view = 0;
  uint32_t status = OdsClsGetTaskJob(task, &jobClass, &view);
  if (status == SVC_OK) status = EntUpdateDRImage(view, &machine.objectId);
  // The walk's object is the machine's record as the catalog gave it.
  const DTBOBJECT& record = machine;
  if (std::memchr(record.name, 0, sizeof record.name) == nullptr) return;
  const char* format =
      SvcGetMessagePtr(status == SVC_OK ? kMessageImageUpdated : kMessageImageFailed);
  char line[kLineBytes] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(line, sizeof line, format, record.name));
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Mac: Image refresh of %s failed, ccode:%ld", record.name,
        static_cast<long>(status));
  }
  SUP_IGNORE_STATUS(OdsClsLogStringError(task, status, line));
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return kStatusNotSupported;
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return kStatusNoMore;
    case IOCMD_ODS_OBJECT_OPEN: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      return object != nullptr ? Open(object) : uint32_t{SVC_OK};
    }
    case IOCMD_ODS_OBJECT_READ:
      return kStatusEndOfObject;
    case IOCMD_ODS_OBJECT_WRITE:
      return kStatusEndOfStream;
    case IOCMD_ODS_OBJECT_CLOSE:
      return SVC_OK;
    case IOCMD_ODS_WALK_OBJECT:
      // A failed refresh does not fail the walk of the machine's children.
      RefreshImage(arguments);
      return AgtDefer(instance, command, arguments);
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClassMachine};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "mac", MODULE_FLAG_REENTRANT,
     "$product$ File System Connector", "$copyright1$", "$copyright2$", AgtEntry<&g_module>,
     nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    sizeof kClasses / sizeof kClasses[0],
    kMessageGroup,
    "xxxmac",
    false,
    nullptr,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

}  // namespace

AGENT_MODULE* PrvMacModule() {
  return &g_module;
}
