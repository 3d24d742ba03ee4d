// The walk of a stream's roots: each object is appended to the stream's path, submitted when it
// is selected itself, and a container with selected children is walked by its class driver
// (class command 0x600000a), whose default is the standard walker over the catalog's children.
#include <cstring>

#include "odsx_int.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

bool IsContainer(const DTBOBJECT& object) {
  return (object.flags & ODS_SELECT_CONTAINER) != 0;
}

// The class driver walks the container's children with the stream's cursor saved around it.
uint32_t WalkChildren(ODS_BACKUP_STREAM* stream) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  _tagSYSINS* driver = nullptr;
  const uint32_t classId = stream->current.classId;
  uint32_t status = OdsClsGetClassEx(stream, 0, classId, &driver);
  if (status != SVC_OK) return status;
  status = calls.pushCursor(stream->task->taskView, stream->cursor);
  if (status == SVC_OK) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = stream;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = classId;
    status = SvcCallDriver(driver, IOCMD_ODS_WALK_OBJECT, arguments);
    if (status == SVC_NOT_HANDLED) status = OdsClsStandardObjectWalker(stream);
    SUP_IGNORE_STATUS(calls.popCursor(stream->task->taskView, stream->cursor));
  }
  SUP_IGNORE_STATUS(OdsClsPutClassEx(stream, 0, classId, &driver));
  return status;
}

uint32_t ProcessObject(ODS_BACKUP_STREAM* stream) {
  if ((stream->current.imageFlags & ODS_WALK_SKIP) != 0) return SVC_OK;
  uint32_t status = EntAppendPathObject(&stream->path, &stream->current, sizeof stream->path);
  if (status != SVC_OK) return status;
  if (stream->task->displayPaths != 0) {
    SUP_IGNORE_STATUS(EntConvertToDisplayPath(&stream->path, ODS_CLASS_WALK_DISPLAY_ROOT,
                                              sizeof stream->displayPath, stream->displayPath));
  }
  const uint32_t flags = stream->current.flags;
  if ((flags & ODS_SELECT_OBJECT) != 0 && !IsContainer(stream->current)) {
    status = OdsClsBackupObject(stream);
    if (status != SVC_OK) return status;
  }
  if (!IsContainer(stream->current)) {
    Msg(ODS_TRACE_WALK, "OdsWlk: Not walking not container %s", stream->displayPath);
    return SVC_OK;
  }
  if ((flags & ODS_SELECT_CHILDREN) == 0) {
    Msg(ODS_TRACE_WALK, "OdsWlk: Not walking container no children selected %s",
        stream->displayPath);
    return SVC_OK;
  }
  Msg(ODS_TRACE_WALK, "OdsWlk: Walking container %s", stream->displayPath);
  return WalkChildren(stream);
}

// The children of the current object, each processed in cursor order; 64 ends with 0.
uint32_t WalkEach(ODS_BACKUP_STREAM* stream, bool machine) {
  const ODS_BACKUP_CALLS& calls = PrvOdsBackupCalls();
  const SVC_GUID parent = stream->current.objectId;
  uint32_t status = calls.firstChild(stream->task, stream->cursor, &parent, &stream->current);
  while (status == SVC_OK) {
    status = OdsClsCheckTaskFlags(stream);
    if (status != SVC_OK) return status;
    const uint32_t classId = stream->current.classId;
    const bool skipped = machine && (classId == ODS_CLASS_MACHINE_SKIP_A ||
                                     classId == ODS_CLASS_MACHINE_SKIP_B);
    if (!skipped) {
      status = OdsClsProcessBackupObject(stream);
      if (status != SVC_OK) return status;
    }
    status = calls.nextChild(stream->task, stream->cursor, &stream->current);
  }
  return status == ODS_STATUS_NO_MORE ? uint32_t{SVC_OK} : status;
}

}  // namespace

// Every exit restores the path as it was before the object.
uint32_t OdsClsProcessBackupObject(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t length = stream->path.length;
  const uint32_t count = stream->path.count;
  const uint32_t status = ProcessObject(stream);
  stream->path.length = length;
  stream->path.count = count;
  return status;
}

uint32_t OdsClsStandardObjectWalker(ODS_BACKUP_STREAM* stream) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  if ((stream->current.flags & ODS_SELECT_OBJECT) != 0) {
    const uint32_t status = OdsClsBackupObject(stream);
    if (status != SVC_OK) return status;
  }
  return WalkEach(stream, stream->current.classId == ODS_CLASS_MACHINE);
}
