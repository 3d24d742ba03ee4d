// Storage operations: the per-drive loop of the format, import, erase, identify, catalog
// restore and retension jobs, the medium's way into the drive and back, the wait for an
// asynchronous operation, the job-log lines of a medium, and the task signals of import and
// catalog restore.
#include <cstring>

#include "dbsxalert_int.h"
#include "dbsxelem_int.h"
#include "dbsxjlog_int.h"
#include "dbsxlogin_int.h"
#include "dbsxmnt_int.h"
#include "dbsxpath_int.h"
#include "dbsxreg_int.h"
#include "dbsxstor_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsklist_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/hive.h"
#include "dtb/object.h"
#include "dtb/status.h"
#include "dtb/texts.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

using bytes::GetU32;

enum : uint32_t {
  kTraceIcr = 110,
  // Job properties.
  kFormatOptions = 0x10212,
  kFormatOptionsBytes = 416,
  kFormatLabel = 0x20010218,
  kFormatLabelBytes = 904,
  kEraseOption = 0x1020B,
  kImportSettings = 0x10214,
  kImportSettingsBytes = 528,
  kImportPasswordAt = 16,
  kImportPasswordBytes = 64,
  kImportTextAt = 144,
  kRestoreSettings = 0x20010219,
  kRestoreSettingsBytes = 512,
  kRestorePasswordBytes = 128,
  kRestoreTextAt = 128,
  kPassphraseBytes = 384,
  kMediaRecord = 0x10111,
  kMediaRecordBytes = 2880,
  kMediaHintAt = 1584,
  // Device controller arguments.
  kFormatFlag = 0x2,
  kIdentifyOption = 14,
  kImportOpenFlag = 0x400000,
  kMountModeRead = 1,
  kDeviceListFlags = 0x1F00,
  kDeviceAttributes = 32,
  kDeviceReady = 0x24FC,
  kDeviceChanging = 0x8000,
  kRunningState = 2,
  kLoggedHome = 0xFFFF0006,
  kFixedKind = 0x1002,
  // Paths and lines.
  kMediaPathClass = 0x300,
  kObjectPathClass = 0x600,
  kStatusParts = 6,
  kStatusWithPath = 1,
  kSectionMedia = 0x8000000,
  kSectionObjects = 0xC000000,
  kSectionRestart = 0x2000000,
  kSectionErrors = 0xC000000,
  kMsgTime = 0x28024E,
  kMsgSize = 0x28020B,
  kMsgHint = 0x2802E4,
  kAlertFlags = 0x01020001,
  kLogObjectsOption = 0x2,
  kVirtualTape = 0x261,
  kObjectLive = 0x40000000,
};

constexpr uint32_t kDriveClasses[] = {0x251, 0x252, 0x256, 0x261, 0x503};

bool IsDrive(uint32_t classId) {
  return PrvIsOneOf(classId, kDriveClasses);
}

bool ValidId(const SVC_GUID& id) {
  return id.data[0] != 0 && id.data[0] != 0xFFFFFFFF;
}

// Secrets leave memory as soon as they are used.
template <size_t N>
void Wipe(char (&text)[N]) {
  explicit_bzero(text, N);
}

// A text of the record at `at` cut to its field.
void CopyText(const uint8_t* record, uint32_t at, uint32_t field, char* out) {
  std::memcpy(out, record + at, field);
  out[field - 1] = '\0';
}

// The job's settings through the task's own request: the passwords and passphrases in them
// are hidden from every client, the task's client context included.
uint32_t ReadJobProperty(DTBELJ_CTX* context, uint32_t id, uint32_t size, void* buffer) {
  DTBTASK* task = context->task;
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(&task->request, &task->jobId, id, size, 0, buffer);
  });
}

// The logged home a job names its media folder by is the home of the job's user. The task's
// context logs that user in without the user's own folders, so the device controller, reading
// the id with the task's client view, would find no folder: the home is taken from the user's
// login record here. A user without a readable home (the root) keeps the id as it is. Database
// lock held.
void LclResolveJobFolder(DTBTASK* task, SVC_GUID* folder) SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID& id = *folder;
  if (id.data[0] != kFixedKind || id.data[1] != 0 || id.data[2] != 0 || id.data[3] != kLoggedHome)
    return;
  // The record carries the password digests: wiped once the home is taken.
  uint8_t record[DTB_USER_RECORD_BYTES] = {};
  if (DtbClsGetProperty(&task->request, &task->userId, DTB_USER_RECORD_PROPERTY, sizeof record, 0,
                        record) == SVC_OK) {
    const SVC_GUID home = DtbGetObjectId(record + DTB_UR_CONTAINER);
    if (EntCheckObjectId(&home) == SVC_OK) *folder = home;
  }
  explicit_bzero(record, sizeof record);
}

void ResolveJobFolder(DTBELJ_CTX* context, SVC_GUID* folder) {
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    LclResolveJobFolder(context->task, folder);
    return uint32_t{SVC_OK};
  }));
}

// ---- The medium's log lines ----

void TraceLogFailure(uint32_t status) {
  Msg(TRACE_CRITICAL, "Tsk: Unable to write to log (%lu)", status);
}

// The medium's hint from its control record; empty when it cannot be read or does not fit.
void LclGetMediaHint(DTBTASK* task, const SVC_GUID& media, char (&hint)[DTB_STR_HINT_BYTES])
    SUP_REQUIRES(PrvDatabaseLock()) {
  hint[0] = '\0';
  uint8_t record[kMediaRecordBytes] = {};
  if (DtbClsGetProperty(&task->request, &media, kMediaRecord, kMediaRecordBytes, 0, record) !=
      SVC_OK)
    return;
  const char* letters = reinterpret_cast<const char*>(record + kMediaHintAt);
  const size_t length = strnlen(letters, kMediaRecordBytes - kMediaHintAt);
  // Two letters a byte: a longer hint than the buffer holds is not cut into a wrong one.
  if (length == kMediaRecordBytes - kMediaHintAt || length > 2 * (DTB_STR_HINT_BYTES - 1)) {
    Msg(DTB_TASK_TRACE, "Tsk: Media hint does not fit");
    return;
  }
  SUP_IGNORE_STATUS(SvcDecrypt2(hint, letters, DTB_STR_HINT_BYTES));
}

// "<loader> - <drive> - <element>" as far as they apply, each step within the label's size.
void BuildLabel(DTBTASK* task, const DTBELJ_ELEMENT* element, const DTBELJ_ELEMENT* drive,
                char (&label)[DTB_STR_LABEL_BYTES]) SUP_REQUIRES(PrvDatabaseLock()) {
  SUP_IGNORE_STATUS(Txtsnprintf(label, sizeof label, "%s", drive->name));
  _tagDTBOBJECT loader{};
  if (drive->inLoader != 0 && drive->classId != kVirtualTape && ValidId(drive->loader) &&
      DtbClsGetObject(&task->request, &drive->loader, 0, &loader) == SVC_OK) {
    char joined[DTB_STR_LABEL_BYTES];
    SUP_IGNORE_STATUS(Txtsnprintf(joined, sizeof joined, "%s - %s", loader.name, label));
    std::memcpy(label, joined, sizeof label);
  }
  if (element != nullptr) {
    char joined[DTB_STR_LABEL_BYTES];
    SUP_IGNORE_STATUS(Txtsnprintf(joined, sizeof joined, "%s - %s", label, element->name));
    std::memcpy(label, joined, sizeof label);
  }
}

// The lines of one medium in the media section; every failed line is traced, and the last
// failure once more after the entry. Task lock held, database lock not held.
void PrvStrLogLockedMediaEx(DTBTASK* task, const DTBELJ_ELEMENT* element,
                            const DTBELJ_ELEMENT* drive, const char* heading, const char* hint,
                            uint64_t size, uint32_t time) {
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const _tagDTBRQU* request = &task->request;
    char label[DTB_STR_LABEL_BYTES];
    BuildLabel(task, element, drive, label);
    uint32_t last = SVC_OK;
    const auto note = [&](uint32_t status) {
      if (status == SVC_OK) return true;
      TraceLogFailure(status);
      last = status;
      return false;
    };
    if (heading[0] == '\0') return uint32_t{SVC_OK};
    bool written = note(DtbClsLogSubsectionHeading(request, task->log, kSectionMedia, heading));
    written = note(DtbClsLogStringString(request, task->log, kSectionMedia, "", label)) && written;
    if (written) {
      if (time != 0)
        note(DtbClsLogStringDate(request, task->log, kSectionMedia, time,
                                 SvcGetMessagePtr(kMsgTime)));
      if (size != 0 && size != ~uint64_t{0})
        note(DtbClsLogStringSize(request, task->log, kSectionMedia, size,
                                 SvcGetMessagePtr(kMsgSize)));
      if (hint[0] != '\0')
        note(DtbClsLogStringString(request, task->log, kSectionMedia, SvcGetMessagePtr(kMsgHint),
                                   hint));
    }
    if (last != SVC_OK) TraceLogFailure(last);
    return uint32_t{SVC_OK};
  }));
}

// The medium by its display path and hint. Task lock held.
void PrvStrLogLockedMedia(DTBTASK* task, const DTBELJ_ELEMENT* element, const DTBELJ_ELEMENT* drive,
                          const SVC_GUID& media) {
  char path[DTB_STR_PATH_BYTES];
  char hint[DTB_STR_HINT_BYTES];
  const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t found =
        DtbClsGetDisplayPath(&task->request, &media, kMediaPathClass, sizeof path, path);
    if (found == SVC_OK) LclGetMediaHint(task, media, hint);
    return found;
  });
  if (status != SVC_OK) return;
  PrvStrLogLockedMediaEx(task, element, drive, path, hint, 0, 0);
}

// ---- The medium's way in and out ----

// The next medium for the drive, marked taken; null when none is left. Task lock held.
DTBELJ_ELEMENT* LclStrGetNextElement(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive) {
  if (drive->inLoader == 0) return (drive->flags & DTB_ELEMENT_DONE) == 0 ? drive : nullptr;
  for (DTBELJ_ELEMENT* at = PrvFirstElement(context); at != nullptr; at = PrvNextElement(at)) {
    if (IsDrive(at->classId) || at->streamState != 0) continue;
    if ((at->flags & (DTB_ELEMENT_DONE | DTB_ELEMENT_TAKEN)) != 0) continue;
    if (!DtbSameObjectId(at->loader, drive->loader)) continue;
    at->flags |= DTB_ELEMENT_TAKEN;
    return at;
  }
  return nullptr;
}

void SetFlag(DTBTASK* task, DTBELJ_ELEMENT* element, uint32_t flag) {
  PrvTaskGuard lock(task);
  element->flags |= flag;
}

uint32_t LclStrPrepareMedia(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive) {
  if (element != drive) {
    if ((context->flags & DTB_ELJ_IDENTIFY) != 0) return SVC_OK;
    const uint32_t moved = EntDcsMoveMedia(drive->device, element->address, drive->address);
    if (moved != SVC_OK) return moved;
    SetFlag(context->task, element, DTB_ELEMENT_MOVED_IN);
  }
  const uint32_t locked = EntDcsLockMedia(drive->device);
  if (locked == SVC_OK) SetFlag(context->task, element, DTB_ELEMENT_LOCKED);
  return locked;
}

// An error line of the release in the job log; the element's result stays as it is.
void LogReleaseFailure(DTBTASK* task, const DTBELJ_ELEMENT* element, uint32_t status) {
  Msg(DTB_TASK_TRACE, "Tsk: Unable to release the medium of %s (%lu)", element->name, status);
  PrvTaskGuard lock(task);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    const uint32_t written =
        DtbClsLogStringError(&task->request, task->log, kSectionErrors, status, element->name);
    if (written != SVC_OK) TraceLogFailure(written);
    return uint32_t{SVC_OK};
  }));
}

// The medium goes back where the one now in the drive came from: the element's own slot, or,
// after an operation that ended on a medium no entry holds, that medium's slot.
void LclStrReleaseMedia(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive) {
  uint32_t marks = 0;
  uint32_t back = 0;
  {
    PrvTaskGuard lock(context->task);
    marks = element->flags & (DTB_ELEMENT_MOVED_IN | DTB_ELEMENT_LOCKED);
    element->flags &= ~marks;
    back = drive->loadedElement;
  }
  if ((marks & DTB_ELEMENT_LOCKED) != 0) {
    const uint32_t status = EntDcsUnlockMedia(drive->device);
    if (status != SVC_OK) LogReleaseFailure(context->task, element, status);
  }
  if ((marks & DTB_ELEMENT_MOVED_IN) != 0) {
    const uint32_t status = EntDcsMoveMedia(drive->device, drive->address, back);
    if (status != SVC_OK) LogReleaseFailure(context->task, element, status);
  }
}

// ---- The operations ----

uint32_t PrvStrFormat(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive) {
  uint8_t options[kFormatOptionsBytes] = {};
  uint8_t label[kFormatLabelBytes] = {};
  uint32_t status = ReadJobProperty(context, kFormatOptions, sizeof options, options);
  if (status == SVC_OK) status = ReadJobProperty(context, kFormatLabel, sizeof label, label);
  if (status == SVC_OK) {
    char passphrase[kPassphraseBytes];
    char hint[512];
    char name[256];
    CopyText(label, 8, sizeof passphrase, passphrase);
    CopyText(label, 392, sizeof hint, hint);
    CopyText(options, 32, sizeof name, name);
    SVC_GUID folder = DtbGetObjectId(options + 16);
    const SVC_GUID mediaSet = DtbGetObjectId(options + 288);
    SVC_GUID media{};
    ResolveJobFolder(context, &folder);
    status = EntDcsFormatMedia(drive->device, GetU32(options) | kFormatFlag, GetU32(options + 4),
                               GetU32(options + 8), GetU32(label), GetU32(label + 4), passphrase,
                               hint, &folder, name, nullptr, &mediaSet, &media);
    Wipe(passphrase);
    if (status == SVC_OK) {
      PrvTaskGuard lock(context->task);
      PrvStrLogLockedMedia(context->task, element, drive, media);
    }
  }
  explicit_bzero(label, sizeof label);
  return status;
}

uint32_t PrvStrErase(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive) {
  uint32_t option = 0;
  const uint32_t status = ReadJobProperty(context, kEraseOption, sizeof option, &option);
  if (status != SVC_OK) return status;
  return EntDcsEraseMedia(drive->device, option != 0 ? 0 : 1);
}

// The text of the medium this identification found. The drive's stored state follows the
// device controller's signals, which may not have reached the catalog yet and would name the
// drive's previous medium or error; the text is built from the identification's own result over
// the identified element's stored state, which keeps that cartridge's tag.
uint32_t IdentifiedText(DTBTASK* task, const DTBELJ_ELEMENT* element, const SVC_GUID& media,
                        char (&text)[DTB_STR_PATH_BYTES]) {
  uint8_t state[DTB_ELEMENT_STATE_BYTES] = {};
  uint32_t status = EntGetProperty(task->clientView, &PrvElementKey(*element),
                                   DTB_PRP_ELEMENT_STATE, sizeof state, 0, state);
  if (status != SVC_OK) return status;
  bytes::PutU32(state + DTB_INV_STATUS_AT, DTB_ELEMENT_STATE_MEDIA);
  bytes::PutU32(state + DTB_INV_REASON_AT, 0);
  std::memset(state + DTB_INV_MEDIUM_AT, 0, DTB_INV_MEDIUM_BYTES);
  DtbPutObjectId(state + DTB_INV_MEDIUM_AT, media);
  _tagDTBOBJECT medium{};
  status = EntGetObject(task->clientView, &media, 0, &medium);
  if (status != SVC_OK) return status;
  std::memcpy(state + DTB_INV_MEDIUM_AT + DTB_ELEMENT_MEDIA_NAME_AT, medium.name,
              strnlen(medium.name, sizeof medium.name - 1));
  return EntGetElementStatusStringEx(task->clientView, state, &PrvElementKey(*element),
                                     kStatusParts, kStatusWithPath, sizeof text, text);
}

uint32_t PrvStrIdentify(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  SVC_GUID media{};
  uint32_t word = 0;
  uint32_t elementStatus = 0;
  uint32_t status = EntDcsIdentifyElement(drive->device, element->address, kIdentifyOption, &media,
                                          &word, &elementStatus);
  DCSMED parameters{};
  char text[DTB_STR_PATH_BYTES] = {};
  if (status == SVC_OK) status = EntDcsGetMediaParameters(drive->device, &parameters);
  // The parameters' own password block is not needed here and does not stay.
  explicit_bzero(parameters.password, sizeof parameters.password);
  explicit_bzero(parameters.keyText, sizeof parameters.keyText);
  if (status == SVC_OK) status = IdentifiedText(task, element, media, text);
  // A cartridge the identification loaded goes back to its slot whatever the later steps gave,
  // so that neither the next slot nor the next job finds the drive full.
  if (word != 0) {
    const uint32_t back = EntDcsMoveMedia(drive->device, drive->address, element->address);
    if (back != SVC_OK && status != SVC_OK) LogReleaseFailure(task, element, back);
    if (status == SVC_OK) status = back;
  }
  PrvTaskGuard lock(task);
  if (text[0] != '\0') {
    char hint[DTB_STR_HINT_BYTES] = {};
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      LclGetMediaHint(task, media, hint);
      return uint32_t{SVC_OK};
    }));
    PrvStrLogLockedMediaEx(task, element, drive, text, hint, parameters.capacity,
                           parameters.formatTime);
  }
  return status;
}

// ---- Asynchronous operations ----

struct AsyncMount {
  DTBMNT_CTX context;
  SVC_TAGGED_LIST media;
  SVC_TAGGED_LIST devices;
};

constexpr char kMountTag[] = "Dtb: Swap Mount";

// The mount context and one-drive device list that media changes of the running operation
// use. Task lock held.
uint32_t PrvStrCreateMount(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive, const SVC_GUID& folder,
                           const char* passphrase) SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(AsyncMount), 0, kMountTag, &block);
  if (status != SVC_OK) return status;
  auto* mount = static_cast<AsyncMount*>(block);
  std::memset(mount, 0, sizeof *mount);
  DTBMNT_CTX& mnt = mount->context;
  mnt.task = task;
  mnt.mode =
      kMountModeRead | ((context->flags & DTB_ELJ_IMPORT) != 0 ? uint32_t{kImportOpenFlag} : 0u);
  mnt.mediaList = &mount->media;
  mnt.rules.acceptUnlisted = 1;
  mnt.rules.checkPredecessor = 1;
  mnt.rules.importForeign = 1;
  mnt.mediaFolder = folder;
  // Cut to the field, which the clear above leaves terminated.
  std::memcpy(mnt.encryption.passphrase, passphrase,
              strnlen(passphrase, sizeof mnt.encryption.passphrase - 1));
  status = SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &mount->media);
  if (status == SVC_OK) {
    status = PrvTSKInitDeviceList(task, &task->request, 1, 1, &PrvElementKey(*drive),
                                  kDeviceListFlags, nullptr, kDeviceAttributes, &mount->devices);
    if (status != SVC_OK) SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&mount->media));
  }
  if (status != SVC_OK) {
    explicit_bzero(mount, sizeof *mount);
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, kRunningState));
  DTBTSK_DEVICE* device = nullptr;
  if (SvcFindTaggedItemInLockedList(&mount->devices, &PrvElementKey(*drive),
                                    reinterpret_cast<void**>(&device)) == SVC_OK) {
    device->state |= kDeviceReady;
    device->deviceHandle = drive->device;
    device->loadedElement = drive->loadedElement;
  }
  drive->mount = &mnt;
  drive->devices = &mount->devices;
  return SVC_OK;
}

// Task lock held; given up while a media change of the drive runs.
void PrvStrReleaseMount(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive)
    SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  if (drive->mount == nullptr) return;
  auto* mount = reinterpret_cast<AsyncMount*>(drive->mount);
  DTBTSK_DEVICE* device = nullptr;
  if (SvcFindTaggedItemInLockedList(&mount->devices, &PrvElementKey(*drive),
                                    reinterpret_cast<void**>(&device)) == SVC_OK) {
    while ((device->state & kDeviceChanging) != 0) PrvMNTWaitForChangeLocked(task, 1000);
    drive->loadedElement = device->loadedElement;
  }
  drive->mount = nullptr;
  drive->devices = nullptr;
  SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&mount->media));
  SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &mount->devices));
  explicit_bzero(mount, sizeof *mount);
  SUP_IGNORE_STATUS(SvcReleaseMemory(mount));
}

// The registration check of the mends: a drive whose machine is gone is not waited for.
uint32_t CheckDriveMachine(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  SVC_GUID host{};
  uint32_t status = EntGetHostObjectId(task->clientView, &PrvElementKey(*drive), &host);
  _tagDTBOBJECT object{};
  if (status == SVC_OK) status = EntGetObject(task->clientView, &host, 0, &object);
  if (status == SVC_OK && (object.flags & kObjectLive) == 0)
    status = DTB_STATUS_MACHINE_UNREACHABLE;
  if (status != SVC_OK) return status;
  // The registration table is the catalog's: read under its lock.
  SVC_HANDLE entry = 0;
  const uint32_t found = PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvRegFindByObjectId(&host, &entry); });
  return found == SVC_OK ? SVC_OK : uint32_t{DTB_STATUS_MACHINE_UNREACHABLE};
}

}  // namespace

uint32_t PrvStrWaitForAsyncFinished(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  for (;;) {
    bool finished = false;
    uint32_t finishedStatus = SVC_OK;
    {
      PrvTaskGuard lock(task);
      finished = drive->finished != 0;
      finishedStatus = drive->finishedStatus;
    }
    if (finished) return finishedStatus;
    if (EntDcsIsConnectionDead(drive->device) == SVC_CONNECTION_DEAD) return SVC_CONNECTION_DEAD;
    const uint32_t machine = CheckDriveMachine(context, drive);
    if (machine != SVC_OK) {
      SUP_IGNORE_STATUS(EntDcsMarkConnectionDead(drive->device));
      return machine;
    }
    if (DtbClsCheckTaskCancelled(task) != SVC_OK) {
      // Other waits of the task learn of the stop from the same wake.
      SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
      return SVC_STOP_REQUESTED;
    }
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, DTB_STR_WAIT_STEP_MS));
  }
}

namespace {

// The element whose medium the drive holds now takes over the marks of the one it began with.
DTBELJ_ELEMENT* PrvStrSwapSpannedElement(DTBELJ_CTX* context, DTBELJ_ELEMENT* element,
                                         DTBELJ_ELEMENT* drive) {
  for (DTBELJ_ELEMENT* at = PrvFirstElement(context); at != nullptr; at = PrvNextElement(at)) {
    if (at == drive || IsDrive(at->classId) || at->address != drive->loadedElement) continue;
    if (!DtbSameObjectId(at->loader, drive->loader)) continue;
    const uint32_t marks = element->flags & (DTB_ELEMENT_MOVED_IN | DTB_ELEMENT_LOCKED);
    element->flags &= ~marks;
    at->flags |= marks | DTB_ELEMENT_TAKEN;
    return at;
  }
  return nullptr;
}

struct AsyncSettings {
  SVC_GUID folder{};
  char password[kRestorePasswordBytes] = {};
  char passphrase[kPassphraseBytes] = {};
  ~AsyncSettings() {
    Wipe(password);
    Wipe(passphrase);
  }
};

uint32_t ReadAsyncSettings(DTBELJ_CTX* context, AsyncSettings* settings) {
  const bool import = (context->flags & DTB_ELJ_IMPORT) != 0;
  uint8_t record[kImportSettingsBytes] = {};
  const uint32_t size = import ? kImportSettingsBytes : kRestoreSettingsBytes;
  uint32_t status =
      ReadJobProperty(context, import ? kImportSettings : kRestoreSettings, size, record);
  if (status == SVC_OK) {
    if (import) {
      settings->folder = DtbGetObjectId(record);
      // The stored password is scrambled: decoded within its own field.
      char letters[kImportPasswordBytes + 1] = {};
      std::memcpy(letters, record + kImportPasswordAt, kImportPasswordBytes);
      status = SvcDecrypt2(settings->password, letters, kImportPasswordBytes);
      Wipe(letters);
      CopyText(record, kImportTextAt, kPassphraseBytes, settings->passphrase);
    } else {
      settings->folder = SVC_GUID{{kFixedKind, 0, 0, kLoggedHome}};
      CopyText(record, 0, kRestorePasswordBytes, settings->password);
      CopyText(record, kRestoreTextAt, kPassphraseBytes, settings->passphrase);
    }
  }
  explicit_bzero(record, sizeof record);
  return status;
}

uint32_t StartAsync(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive,
                    const AsyncSettings& settings) {
  DTBTASK* task = context->task;
  if ((context->flags & DTB_ELJ_IMPORT) != 0)
    return EntDcsImportMedia(drive->device, task->handle, task->log, &task->jobId,
                             settings.password, settings.passphrase, &settings.folder, 0,
                             DTB_ELEMENT_TEXT_BYTES, element->resultText);
  return EntDcsRestoreDatabase(drive->device, task->handle, &task->jobId, 0, settings.password,
                               settings.passphrase, DTB_ELEMENT_TEXT_BYTES, element->resultText);
}

// Import and catalog restore: started in the device controller, ended by its signal 68 or by
// the wait. `element` becomes the element the operation ended on.
uint32_t PrvStrAsync(DTBELJ_CTX* context, DTBELJ_ELEMENT** element, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  AsyncSettings settings;
  uint32_t status = ReadAsyncSettings(context, &settings);
  if (status != SVC_OK) return status;
  ResolveJobFolder(context, &settings.folder);
  {
    PrvTaskGuard lock(context->task);
    PrvTaskLockHeld(task);
    drive->finished = 0;
    drive->finishedStatus = 0;
    task->traceClass = kTraceIcr;
    status = PrvStrCreateMount(context, drive, settings.folder, settings.passphrase);
  }
  if (status != SVC_OK) return status;
  status = StartAsync(context, *element, drive, settings);
  explicit_bzero(&settings.password, sizeof settings.password);
  if (status == SVC_OK) status = PrvStrWaitForAsyncFinished(context, drive);
  PrvTaskGuard lock(context->task);
  PrvTaskLockHeld(task);
  drive->finished = 1;
  drive->finishedStatus = status;
  PrvStrReleaseMount(context, drive);
  if ((*element)->address != drive->loadedElement && *element != drive) {
    DTBELJ_ELEMENT* spanned = PrvStrSwapSpannedElement(context, *element, drive);
    if (spanned != nullptr) *element = spanned;
  }
  // A copy this drive was restoring ends with it, so another drive's copy goes on.
  if (context->copyDrive == drive) {
    context->currentCopy = 0;
    context->copyDrive = nullptr;
    SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
  }
  return status;
}

uint32_t RunOperation(DTBELJ_CTX* context, DTBELJ_ELEMENT** element, DTBELJ_ELEMENT* drive) {
  switch (context->task->jobClass) {
    case DTB_JOB_FORMAT:
      return PrvStrFormat(context, *element, drive);
    case DTB_JOB_ERASE:
      return PrvStrErase(context, drive);
    case DTB_JOB_IDENTIFY:
      return PrvStrIdentify(context, *element, drive);
    case DTB_JOB_RETENSION:
      return EntDcsRetensionMedia(drive->device);
    case DTB_JOB_IMPORT:
    case DTB_JOB_RESTORE_CATALOG:
      return PrvStrAsync(context, element, drive);
    default:
      return SVC_NOT_HANDLED;
  }
}

void LclPerformStrOp(DTBELJ_CTX* context, DTBELJ_ELEMENT* element, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  Msg(DTB_TASK_TRACE, "Tsk: Starting operation on %s with %s", element->name, drive->name);
  uint32_t status = LclStrPrepareMedia(context, element, drive);
  if (status == SVC_OK) {
    {
      PrvTaskGuard lock(task);
      drive->loadedElement = element->address;
    }
    status = RunOperation(context, &element, drive);
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvSignalElementFailed(context, element, status));
  } else {
    SUP_IGNORE_STATUS(PrvSignalElementComplete(context, element));
  }
  LclStrReleaseMedia(context, element, drive);
  Msg(DTB_TASK_TRACE, "Tsk: Ending operation on %s (%lu)", element->name, status);
}

bool KnownClass(uint32_t jobClass) {
  switch (jobClass) {
    case DTB_JOB_FORMAT:
    case DTB_JOB_IMPORT:
    case DTB_JOB_ERASE:
    case DTB_JOB_IDENTIFY:
    case DTB_JOB_RESTORE_CATALOG:
    case DTB_JOB_RETENSION:
      return true;
    default:
      return false;
  }
}

DTBELJ_CTX* ContextOf(DTBTASK* task) {
  return KnownClass(task->jobClass) ? static_cast<DTBELJ_CTX*>(task->runnerData) : nullptr;
}

// The restart alert after a catalog restore; nothing in recovery mode. Task lock not held.
void LclAlertBackupProductReboot(DTBTASK* task) {
  if (SvcIsDrMode() != 0) return;
  SVC_GUID node{};
  _tagDTBOBJECT object{};
  const bool known = SvcGetNodeObjectId(&node) == SVC_OK &&
                     EntGetObject(task->clientView, &node, 0, &object) == SVC_OK;
  PrvTaskGuard lock(task);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    if (known) {
      const uint32_t written = DtbClsLogStringError(&task->request, task->log, kSectionRestart,
                                                    DTB_STR_RESTART_ALERT, object.name);
      if (written != SVC_OK) TraceLogFailure(written);
    }
    _tagDTBALERT_RQU alert{};
    alert.code = DTB_STR_RESTART_ALERT;
    alert.flags = kAlertFlags;
    // The job names the alert for its user, who may not see the node's object.
    alert.objectIds[0] = task->runJobId;
    alert.objectIds[1] = node;
    SVC_HANDLE raised = 0;
    const uint32_t status = DtbClsRaiseAlert(&task->request, &alert, &raised);
    if (status != SVC_OK)
      Msg(DTB_TASK_TRACE, "Tsk: Unable to raise the restart alert (%lu)", status);
    return uint32_t{SVC_OK};
  }));
}

uint64_t SignalBytes(const DTBTSK_SIG* signal) {
  return uint64_t{signal->words[8]} | uint64_t{signal->words[9]} << 32;
}

}  // namespace

// ---- The drive's loop ----

uint32_t PrvPerformStrOps(DTBELJ_CTX* context, DTBELJ_ELEMENT* drive) {
  DTBTASK* task = context->task;
  if (!KnownClass(task->jobClass)) return SVC_NOT_HANDLED;
  for (;;) {
    DTBELJ_ELEMENT* element = nullptr;
    {
      PrvTaskGuard lock(task);
      element = LclStrGetNextElement(context, drive);
    }
    if (element == nullptr) return SVC_OK;
    const uint32_t status = DtbClsCheckTaskFlags(task);
    if (status != SVC_OK) return status;
    {
      PrvTaskGuard lock(task);
      element->streamState = 2;
    }
    LclPerformStrOp(context, element, drive);
  }
}

DTBELJ_ELEMENT* PrvStrFindDrive(DTBELJ_CTX* context, const SVC_GUID& driveId) {
  for (DTBELJ_ELEMENT* at = PrvFirstElement(context); at != nullptr; at = PrvNextElement(at))
    if (IsDrive(at->classId) && DtbSameObjectId(PrvElementKey(*at), driveId)) return at;
  return nullptr;
}

// ---- Signals ----

uint32_t PrvCatch_ImpRstDtbMediaChange(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_NOT_HANDLED;
  DTBELJ_ELEMENT* drive = PrvStrFindDrive(context, signal->streamId);
  if (drive == nullptr) return SVC_OK;
  PrvStrLogLockedMedia(task, nullptr, drive, signal->signalObjectId2);
  return SVC_OK;
}

uint32_t PrvCatch_ImpCompletedObject(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_NOT_HANDLED;
  DTBELJ_ELEMENT* drive = PrvStrFindDrive(context, signal->streamId);
  if (drive == nullptr) return SVC_NOT_FOUND;
  const uint64_t bytes = SignalBytes(signal);
  drive->secondId = signal->currentObjectId;
  drive->importedBytes += bytes;
  task->currentObject = signal->currentObjectId;
  const uint32_t status = DtbClsAddLockedTaskCompletion(task, 1, &bytes);
  if ((task->logOptions[0] & kLogObjectsOption) == 0) return status;
  const SVC_GUID object = signal->currentObjectId;
  char path[DTB_STR_PATH_BYTES];
  PrvTaskUnlocked unlocked(task);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    uint32_t written =
        DtbClsGetDisplayPath(&task->request, &object, kObjectPathClass, sizeof path, path);
    if (written == SVC_OK)
      written = DtbClsLogStringString(&task->request, task->log, kSectionObjects, "", path);
    if (written != SVC_OK) TraceLogFailure(written);
    return uint32_t{SVC_OK};
  }));
  return status;
}

uint32_t PrvCatch_ImpRstDtbFinished(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_NOT_HANDLED;
  DTBELJ_ELEMENT* drive = PrvStrFindDrive(context, signal->streamId);
  if (drive == nullptr) return SVC_OK;
  drive->finished = 1;
  drive->finishedStatus = signal->words[14];
  SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
  return SVC_OK;
}

uint32_t PrvCatch_RstDtbBegin(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_NOT_HANDLED;
  DTBELJ_ELEMENT* drive = PrvStrFindDrive(context, signal->streamId);
  // A copy is held by the drive restoring it, whose end clears it; one that no drive of the
  // job held would keep every other drive's copy waiting until the task stops.
  if (drive == nullptr) return SVC_NOT_FOUND;
  // A drive restores one copy at a time: its own begin ends a copy it never reported ended.
  while (context->currentCopy != 0 && context->copyDrive != drive) {
    const uint32_t status = DtbClsCheckLockedTaskFlags(task);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
      return status;
    }
    PrvTaskUnlocked unlocked(task);
    SUP_IGNORE_STATUS(SvcWaitForEventTimeout(task->wakeEvent, DTB_STR_WAIT_STEP_MS));
  }
  const uint32_t sequence = signal->deviceStream;
  if (sequence < context->lastCopy) return DTB_STR_NOTHING_FOUND;
  context->currentCopy = sequence;
  context->copyDrive = drive;
  return SVC_OK;
}

uint32_t PrvCatch_RstDtbEnd(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBELJ_CTX* context = ContextOf(task);
  if (context == nullptr) return SVC_NOT_HANDLED;
  const uint32_t sequence = signal->deviceStream;
  // With no copy begun there is nothing to end: the last whole copy must not go back to 0.
  if (context->currentCopy == 0 || sequence != context->currentCopy) return SVC_OK;
  if (signal->words[14] == SVC_OK) context->lastCopy = sequence;
  context->currentCopy = 0;
  context->copyDrive = nullptr;
  SUP_IGNORE_STATUS(SvcSignalEvent(task->wakeEvent));
  if ((signal->words[4] & DTB_STR_RESTART_FLAG) != 0) {
    PrvTaskUnlocked unlocked(task);
    LclAlertBackupProductReboot(task);
  }
  return SVC_OK;
}

uint32_t PrvCatch_StrSignal(DTBTASK* task, DTBTSK_SIG* signal) {
  switch (signal->code) {
    case DTB_SIG_IMP_COMPLETED_OBJECT:
      return PrvCatch_ImpCompletedObject(task, signal);
    case DTB_SIG_IMP_RSTDTB_FINISHED:
      return PrvCatch_ImpRstDtbFinished(task, signal);
    case DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE:
      return PrvCatch_ImpRstDtbMediaChange(task, signal);
    case DTB_SIG_RSTDTB_BEGIN:
      return PrvCatch_RstDtbBegin(task, signal);
    case DTB_SIG_RSTDTB_END:
      return PrvCatch_RstDtbEnd(task, signal);
    default:
      return SVC_NOT_HANDLED;
  }
}
