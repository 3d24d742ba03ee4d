// The copy runner: source and destination drives paired, a whole medium copied per pair by the
// device controller, the copied objects recorded in the task image, and the media results.
#include <cstring>
#include <new>
#include <string>

#include "dbsxarch_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxcut_int.h"
#include "dbsxjlog_int.h"
#include "dbsxjob_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxsess_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace {

using bytes::GetU32;

// A signal word's index is its byte offset less 156, divided by four: SIG_STATUS is (212 - 156) /
// 4 = 14. The OPT_ and ENC_ values that locate fields are instead byte offsets into the raw option
// and encryption buffers.
enum : uint32_t {
  // Signal words from offset 156.
  SIG_POSITION = 0,    // 156
  SIG_SECOND = 2,      // 164
  SIG_ATTRIBUTE = 5,   // 176
  SIG_ORDER = 6,       // 180
  SIG_EXTRA = 7,       // 184
  SIG_SIZE = 8,        // 188
  SIG_ID_HIGH = 10,    // 196 (low half), 200 (high half of the word)
  SIG_ID_THIRD = 13,   // 208
  SIG_ID_FOURTH = 12,  // 204
  SIG_STATUS = 14,     // 212
  // Options.
  OPT_FLAGS = 0,
  OPT_MEDIA_OPTIONS = 4,
  OPT_START = 8,
  OPT_SOURCE_DEVICES = 16,
  OPT_SOURCE_MEDIA = 272,
  OPT_DESTINATION_DEVICES = 528,
  OPT_MEDIA_FOLDER = 784,
  OPT_MEDIA_NAME = 800,
  OPT_MEDIA_TEXT = 1056,
  OPT_SOURCE_KINDS = 1184,
  OPT_DESTINATION_KINDS = 1248,
  OPT_RENAME = 1312,
  OPT_MOVE = 1316,
  MAX_IDS = 16,
  // Encryption record.
  ENC_TYPE = 0,
  ENC_ALGORITHM = 4,
  ENC_PASSPHRASE = 8,
  ENC_HINT = 392,
  ENC_OVERRIDE = 908,
  LIST_SOURCE = 32,
  LIST_DESTINATION = 16,
  RECORD_COMPLETED = 0x10000000,
  TASK_STATE_CANCELLED = 3,
  TASK_FLAG_THROUGHPUT_LOGGED = 0x10,
  ALERT_KIND_DEVICE = 0x1040005,
  REPLY_MODE_MEDIA = 3,
  ACCESS_READ = 1,
  BOOTABLE = 0x20,
  LOG_FAILED = 0x1,
  LOG_COMPLETED = 0x2,
  LOG_SUMMARY_SECTION = 0x8000000,
  LOG_ERRORS = 0x2000000,
  TRACE_JOB = 101,
  PAIR_STACK = 0x20000,
  PAIR_CELLS = 4,
  // COPY_SET_SESSION's body: task handle, target drive's id, session handle.
  COPYSET_ID = 8,
  COPYSET_SESSION = 24,
  // The body is 32 bytes: an 8-byte task handle, the 16-byte drive id at 8 and an 8-byte session
  // handle at 24.
  COPYSET_REQUEST_BYTES = SVC_PACKET_HEADER_BYTES + 32,
};

constexpr char kPairThread[] = "Dtb: Copy Task";

// runnerData holds a different struct for other job classes, so the class is checked before the
// cast and null tells the caller that the task is not a copy.
DTBTSK_COPY* Runner(DTBTASK* task) {
  return task->jobClass == CNT_JOB_COPY || task->jobClass == DTB_CLASS_JOB_VLD_COPY
             ? static_cast<DTBTSK_COPY*>(task->runnerData)
             : nullptr;
}

// An invalid id is treated like one that is not in the list. The cast is unchecked: the list
// passed in must really hold items of this type.
template <typename Item>
Item* Find(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  void* item = nullptr;
  if (EntCheckObjectId(&id) != SVC_OK) return nullptr;
  if (SvcFindTaggedItemInLockedList(list, &id, &item) != SVC_OK) return nullptr;
  return static_cast<Item*>(item);
}

// The returned pointer stays good until LclDeinitCopy, because the vector is filled once in
// LclInitCopy and not grown afterwards.
DTBCPY_FIGURES* FiguresOf(DTBTSK_COPY* copy, const DTBTSK_DEVICE* device) {
  for (DTBCPY_FIGURES& figures : copy->figures)
    if (figures.device == device) return &figures;
  return nullptr;
}

// The medium mounted on the drive, as its context's media list holds it.
DTBTSK_MEDIA* MountedMedium(SVC_TAGGED_LIST* media, DTBTSK_DEVICE* device) {
  // The direct entry wins; the lookup by currentMedium is the fallback, and null means that
  // neither leads to a medium of this list.
  if (device->mountedEntry != nullptr) return device->mountedEntry;
  return Find<DTBTSK_MEDIA>(media, device->currentMedium);
}

// 66 for a drive whose connection was marked dead, 51 for a dropped one, else 0.
uint32_t DroppedStatus(const DTBTSK_DEVICE& device) {
  if ((device.state & DTB_DEV_CONNECTION_DEAD) != 0) return SVC_STOP_REQUESTED;
  if ((device.state & DTB_DEV_DROPPED) != 0) return DTB_CPY_STATUS_DROPPED;
  return SVC_OK;
}

// The id is scattered over the signal: its first word sits in taskFlags and the other three among
// the signal words, with the last two in swapped order.
SVC_GUID SignalInstanceId(const DTBTSK_SIG& signal) {
  const uint32_t high = signal.words[SIG_ID_HIGH];
  SVC_GUID id{};
  id.data[0] = signal.taskFlags;  // 224: the record's last word carries the id's first
  // The two 16-bit halves change places: 0x12345678 becomes 0x1234 | 0x5678 << 16 = 0x56781234.
  id.data[1] = (high >> 16) | (high & 0xFFFF) << 16;
  id.data[2] = signal.words[SIG_ID_THIRD];
  id.data[3] = signal.words[SIG_ID_FOURTH];
  return id;
}

// The low word comes first: words 0x10 and 0x1 give 0x100000010.
uint64_t Word64(const DTBTSK_SIG& signal, uint32_t word) {
  return signal.words[word] | uint64_t{signal.words[word + 1]} << 32;
}

// The record's mediaId is the destination medium the object was written to, which
// PrvCatch_CpyCompletedObject compares with the mounted one.
void FillRecord(const DTBTSK_SIG& signal, DTB_IMAGE_RECORD* record) {
  *record = DTB_IMAGE_RECORD{};
  record->objectId = signal.currentObjectId;
  record->instanceId = SignalInstanceId(signal);
  // The flags and the restore order keep only the low 16 bits of their signal words.
  record->instanceFlags = static_cast<uint16_t>(signal.words[SIG_ATTRIBUTE]);
  record->restoreOrder = static_cast<uint16_t>(signal.words[SIG_ORDER]);
  record->mediaId = signal.signalObjectId2;
  const uint64_t position = Word64(signal, SIG_POSITION);
  const uint64_t second = Word64(signal, SIG_SECOND);
  record->position =
      DCS_POSITION{static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32)};
  record->secondPosition =
      DCS_POSITION{static_cast<uint32_t>(second), static_cast<uint32_t>(second >> 32)};
  record->time = signal.deviceStream;
  record->attribute = signal.words[SIG_EXTRA];
  record->size = Word64(signal, SIG_SIZE);
  record->flags = RECORD_COMPLETED;
}

// Whether the drive's connection went; a drop is noted and logged once.
uint32_t CheckDeviceDropped(DTBTSK_COPY* copy, DTBTSK_DEVICE* device)
    SUP_REQUIRES(copy->task->pMutex) {
  // A drop already noted returns here, which is what keeps the log entry below from being written
  // again on each polling step.
  const uint32_t dropped = DroppedStatus(*device);
  if (dropped != SVC_OK) return dropped;
  // The handle is copied first because the probe runs with the task lock given up, so a slow
  // connection does not block the signal handlers.
  const SVC_HANDLE handle = device->deviceHandle;
  if (PrvWithoutTaskLock(copy->task, [&] { return EntDcsIsConnectionDead(handle); }) == SVC_OK)
    return SVC_OK;
  device->state |= DTB_DEV_DROPPED;
  DTBTASK* task = copy->task;
  SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogErrorString(&task->request, task->log, LOG_ERRORS, DTB_CPY_STATUS_DROPPED,
                                device->head.name);
  }));
  return DTB_CPY_STATUS_DROPPED;
}

// The record's instance moved onto its medium in the destination drive's session.
uint32_t SplitOntoMedium(DTBTSK_COPY* copy, DTBTSK_DEVICE* destination, DTB_IMAGE_RECORD* record) {
  DTBTASK* task = copy->task;
  const SVC_HANDLE handle = destination->mediaSession;
  DTB_SESSION_CONTEXT* session = nullptr;
  // The database lock is held just for getting and putting the session, not by this function
  // across the split. The session is put back whether or not the split worked.
  uint32_t status = PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvGetSession(0, handle, &session); });
  if (status != SVC_OK) return status;
  status = PrvEOMSplitInstance(task, &task->request, &copy->image, session, record);
  SUP_IGNORE_STATUS(PrvWithDatabaseLock(
      [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvPutSession(handle, session); }));
  return status;
}

// COUNTED keeps the medium out of the not-attempted figures and lets it into the log, so it has to
// be set on failure too. The extra bits are added in the same step, as DTB_MEDIA_USED is for a
// destination medium.
void MarkProcessed(DTBTSK_MEDIA* media, uint32_t extra) {
  media->state = (media->state | DTB_MEDIA_COUNTED | extra) & ~uint32_t{DTB_MEDIA_RUNNING};
}

// The pair's thread: the copy asked for, then its end awaited.
uint32_t LclDeviceProcess(uint32_t count, SVC_VARIANT* cells) {
  if (count < PAIR_CELLS) return SVC_BAD_ARGUMENT;
  auto* copy = static_cast<DTBTSK_COPY*>(cells[0].value.pointer);
  auto* source = static_cast<DTBTSK_DEVICE*>(cells[1].value.pointer);
  auto* destination = static_cast<DTBTSK_DEVICE*>(cells[2].value.pointer);
  auto* medium = static_cast<DTBTSK_MEDIA*>(cells[3].value.pointer);
  DTBTASK* task = copy->task;
  Msg(DTB_CPY_TRACE, "Cpy: Copy media %s on device %s to %s", medium->head.name, source->head.name,
      destination->head.name);
  const SVC_GUID target = destination->head.item.tag;
  // Asked without the task lock. A good status only means that the copy was accepted; its outcome
  // arrives later through PrvCatch_CpyDeviceEnd.
  const uint32_t requested = EntDcsCopyMedia(source->deviceHandle, task->handle, &task->runJobId,
                                             GetU32(copy->options + OPT_FLAGS), &target,
                                             GetU32(copy->options + OPT_START));
  uint32_t status = requested;
  {
    PrvTaskGuard lock(copy->task);
    PrvTaskLockHeld(task);
    PrvTaskLockHeld(copy->source.task);
    // A refused copy sends no end signal: the pair ends with the refusal at once.
    if (status == SVC_OK) {
      // PrvCatch_CpyDeviceEnd sets the flag this loop waits for. The drive is checked after each
      // step because a lost connection would never deliver that signal and the thread would wait
      // forever.
      while ((source->state & DTB_DEV_PROCESS) == 0) {
        PrvMNTWaitForChangeLocked(task, DTB_CPY_STEP_MS);
        status = CheckDeviceDropped(copy, source);
        if (status != SVC_OK) break;
      }
      if (status == SVC_OK) {
        // While the copy runs, alertCode carries its end status rather than an alert, since
        // FindDevice skips drives in use. It is taken and zeroed here so that it is not mistaken
        // for an alert code later.
        status = source->alertCode;
        source->alertCode = 0;
      }
    }
    Msg(DTB_CPY_TRACE, "Cpy: Copy media completed (%ld)", static_cast<long>(status));
    // The figures are settled before the source drive is released, because both media are looked
    // up through their drives.
    SUP_IGNORE_STATUS(PrvCpySignalMediaComplete(copy, source, destination, status));
    SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(&copy->source, source, DTB_CPY_RELEASE_PAIR, 0));
    destination->state &= ~uint32_t{DTB_DEV_IN_USE};
    // DTB_DEV_PROCESS must go before the drive is free again. Left set, the next pair on this
    // drive would count as finished at once and its completed objects would be refused.
    source->state &= ~uint32_t{DTB_DEV_PROCESS | DTB_DEV_IN_USE};
    // LclWaitForAllDevices waits for this count to reach zero before the lists are torn down, so
    // it drops last. After the lock is released the thread touches neither the context nor the
    // drives.
    SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(task));
  }
  PrvMNTSignalChange();
  return status;
}

// Whether every source medium has been taken.
bool AllSourceMediaUsed(DTBTSK_COPY* copy) {
  // An empty list counts as all used, so a job without source media ends instead of waiting for
  // one.
  for (const SVC_LIST_ITEM* at = copy->sourceMedia.list.first; at != nullptr; at = at->next)
    if ((reinterpret_cast<const DTBTSK_MEDIA*>(at)->state & DTB_MEDIA_USED_MASK) == 0) return false;
  return true;
}

// Returns the first medium in list order without reserving it; LclSignalAlert names it in an alert
// as the one to insert.
DTBTSK_MEDIA* FirstUnusedSourceMedium(DTBTSK_COPY* copy) {
  for (SVC_LIST_ITEM* at = copy->sourceMedia.list.first; at != nullptr; at = at->next) {
    auto* media = reinterpret_cast<DTBTSK_MEDIA*>(at);
    if ((media->state & DTB_MEDIA_USED_MASK) == 0) return media;
  }
  return nullptr;
}

// Gives a destination drive the encryption of the medium it is about to copy, unless the job's
// override word is set. For a source drive, or when the medium or the figures are missing, the
// drive is left with no settings of its own.
void InheritEncryption(DTBTSK_COPY* copy, DTBTSK_DEVICE* device, DTBTSK_DEVICE* source) {
  // Cleared first so that settings inherited from the previous pair's medium cannot carry over to
  // this one.
  device->encryption = nullptr;
  if (source == nullptr || GetU32(copy->encryption + ENC_OVERRIDE) != 0) return;
  DTBTSK_MEDIA* medium = MountedMedium(&copy->sourceMedia, source);
  DTBCPY_FIGURES* figures = FiguresOf(copy, device);
  if (medium == nullptr || figures == nullptr) return;
  DTBMNT_ENCRYPTION& inherited = figures->inherited;
  inherited.type = medium->encryptionType;
  inherited.algorithm = medium->encryptionAlgorithm;
  std::memcpy(inherited.passphrase, medium->passphrase, sizeof inherited.passphrase);
  std::memcpy(inherited.hint, medium->hint, sizeof inherited.hint);
  // The drive points into the figures vector, so that vector must not be resized while drives are
  // in use.
  device->encryption = &inherited;
}

// A free drive of the list with a usable medium, for the source (no `source`) or its pair.
uint32_t FindDevice(DTBTSK_COPY* copy, DTBMNT_CTX* context, SVC_TAGGED_LIST* devices,
                    DTBTSK_DEVICE* source, DTBTSK_DEVICE** found) SUP_REQUIRES(copy->task->pMutex) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  PrvTaskLockHeld(context->task);
  // A destination is sought only while the source still has its medium, since the encryption to
  // inherit and the pairing depend on it.
  if (source != nullptr && MountedMedium(&copy->sourceMedia, source) == nullptr)
    return DTB_MNT_STATUS_LOST_MEDIUM;
  for (;;) {
    bool candidate = false;
    for (SVC_LIST_ITEM* at = devices->list.first; at != nullptr; at = at->next) {
      auto* device = reinterpret_cast<DTBTSK_DEVICE*>(at);
      uint32_t status = DtbClsCheckLockedTaskFlags(task);
      if (status != SVC_OK) return status;
      if (device == source || (device->state & DTB_DEV_DEAD) != 0) continue;
      // Any other live drive counts as a candidate, even a busy one, so the search waits for a
      // busy drive to become free and gives up only when no live drive is left.
      candidate = true;
      if ((device->state & DTB_DEV_IN_USE) != 0) continue;
      // Tested after the busy check: with one drive still copying the last medium, the search
      // waits, and reports SVC_NO_MORE once that drive is free.
      if (AllSourceMediaUsed(copy)) return SVC_NO_MORE;
      // SVC_NO_MORE from a pending alert takes this drive out for the rest of the job. Other
      // drives go on, so it is not an error of the search.
      if (device->alert != 0 && PrvMNTProcessDeviceAlert(context, device) == SVC_NO_MORE) {
        device->state |= DTB_DEV_DEAD;
        continue;
      }
      InheritEncryption(copy, device, source);
      status = PrvMNTInitializeDevice(context, device, 0);
      // A drive still being released is neither failed nor ready; it is tried again on the next
      // round.
      if (status == DTB_MNT_STATUS_RELEASING) continue;
      // The alert handler turns a missing medium into the operator's insert alert.
      if (status != SVC_OK) {
        const uint32_t raised = LclSignalAlert(context, device, status, 0);
        if (raised != SVC_OK) return raised;
        // The alert has been raised or was already pending, so the search goes on to the next
        // drive and comes back to this one later.
        continue;
      }
      DTBTSK_MEDIA* medium = MountedMedium(context->mediaList, device);
      if (medium != nullptr && (medium->state & DTB_MEDIA_USED_MASK) == 0) {
        *found = device;
        return SVC_OK;
      }
      // The drive is ready but its medium has been used by this job. An alert is raised, and the
      // drive stays a candidate for when the medium is changed.
      status = LclSignalAlert(context, device, DTB_CPY_STATUS_MEDIA_USED, 0);
      if (status != SVC_OK) return status;
    }
    if (!candidate) return DTB_CPY_STATUS_NO_DEVICE;
    PrvMNTWaitForChangeLocked(task, DTB_CPY_STEP_MS);
  }
}

uint32_t FindPair(DTBTSK_COPY* copy, DTBTSK_DEVICE** source, DTBTSK_DEVICE** destination)
    SUP_REQUIRES(copy->task->pMutex) {
  uint32_t status = FindDevice(copy, &copy->source, &copy->sourceDevices, nullptr, source);
  if (status == SVC_OK)
    status = FindDevice(copy, &copy->destination, &copy->destinationDevices, *source, destination);
  // If the destination search ends with the used-medium status when no source medium is left
  // either, the job is finished rather than failed.
  if (status == DTB_CPY_STATUS_MEDIA_USED && AllSourceMediaUsed(copy)) return SVC_NO_MORE;
  return status;
}

// Starts pairs until something stops it, so it does not return SVC_OK. SVC_NO_MORE is the normal
// end, which PrvRunTask_Copy turns into success; with another status, pairs may still be running
// and the caller must wait for them.
uint32_t StartDevices(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  Msg(DTB_CPY_TRACE, "Cpy: Starting devices");
  for (;;) {
    uint32_t status = DtbClsCheckLockedTaskFlags(task);
    if (status != SVC_OK) return status;
    DTBTSK_DEVICE* source = nullptr;
    DTBTSK_DEVICE* destination = nullptr;
    status = FindPair(copy, &source, &destination);
    if (status == SVC_NO_MORE) {
      uint32_t running = 0;
      SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task, &running));
      // Running pairs hold the loop here. The normal end is reported only when no stream is left.
      if (running == 0) return SVC_NO_MORE;
      PrvMNTWaitForChangeLocked(task, DTB_CPY_START_STEP_MS);
      continue;
    }
    if (status != SVC_OK) return status;
    status = LclStartDevice(copy, source, destination);
    if (status != SVC_OK) return status;
  }
}

// Each source medium is selected as one object. Index 0 of its counts keeps the selected size,
// which is used again if the medium fails or is not attempted; index 1 collects what was really
// copied.
uint32_t AddSelectedCounts(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  return PrvForEachTaskItem<DTBTSK_MEDIA>(
      &copy->sourceMedia, [&](DTBTSK_MEDIA& media) SUP_REQUIRES(task->pMutex) {
        const SVC_GUID id = media.head.item.tag;
        _tagDTBOBJECT object{};
        const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
          return DtbClsGetObject(&task->request, &id, 0, &object);
        });
        if (status != SVC_OK) return status;
        // The size comes in two halves: low 0 and high 2 make 0x200000000 bytes, which is 8 GiB.
        const uint64_t bytes = object.dataSizeLow | uint64_t{object.dataSizeHigh} << 32;
        media.counts.bytes[0] = bytes;
        media.counts.count[0] = 1;
        SUP_IGNORE_STATUS(DtbClsAddLockedTaskSelected(task, 1, &bytes));
        return uint32_t{SVC_OK};
      });
}

// Lists the processed media that the job's log options ask for. The database lock is taken per
// medium, while the caller holds the task lock throughout.
void LogMediaList(DTBTSK_COPY* copy, SVC_TAGGED_LIST* list, uint32_t heading) {
  DTBTASK* task = copy->task;
  const uint32_t options = GetU32(task->logOptions);
  bool headed = false;
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(list, [&](DTBTSK_MEDIA& media) {
    if ((media.state & DTB_MEDIA_COUNTED) == 0) return uint32_t{SVC_OK};
    const bool failed = media.failureStatus != SVC_OK;
    // Failed and completed media have separate switches: with options 0x2, a completed medium is
    // listed and a failed one is skipped.
    if (failed ? (options & LOG_FAILED) == 0 : (options & LOG_COMPLETED) == 0)
      return uint32_t{SVC_OK};
    const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      uint32_t written = SVC_OK;
      // The heading waits for the first medium that passes the filters, so a list with nothing to
      // show leaves no empty section in the log.
      if (!headed)
        written = DtbClsLogSubsectionHeading(&task->request, task->log, LOG_SUMMARY_SECTION,
                                             SvcGetMessagePtr(heading));
      headed = true;
      if (written == SVC_OK)
        written = DtbClsLogStringError(&task->request, task->log, LOG_SUMMARY_SECTION,
                                       media.failureStatus, media.head.name);
      if (written == SVC_OK)
        written = DtbClsLogBlank(&task->request, task->log, LOG_SUMMARY_SECTION);
      return written;
    });
    if (status == SVC_OK) return uint32_t{SVC_OK};
    Msg(TRACE_CRITICAL, "Tsk: Unable to write to log (%ld)", static_cast<long>(status));
    return status;
  }));
}

// Looks at the first source medium only. An empty list or a property that cannot be read counts as
// not bootable, which just leaves out the notice in LclLogMediaResults.
bool FirstSourceBootable(DTBTSK_COPY* copy) {
  const SVC_LIST_ITEM* first = copy->sourceMedia.list.first;
  if (first == nullptr) return false;
  const SVC_GUID id = reinterpret_cast<const DTBTSK_MEDIA*>(first)->head.item.tag;
  std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
  DTBTASK* task = copy->task;
  const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(&task->request, &id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                             property.data());
  });
  return status == SVC_OK && (GetU32(property.data() + DTB_MEDIA_FLAGS_AT) & BOOTABLE) != 0;
}

void SetUpSource(DTBTSK_COPY* copy) {
  DTBMNT_CTX& mount = copy->source;
  mount = DTBMNT_CTX{};
  mount.task = copy->task;
  // Read access is also how LclSignalAlert tells the two contexts apart: this mode marks the
  // source side, and the destination context keeps mode 0.
  mount.mode = ACCESS_READ;
  mount.mediaList = &copy->sourceMedia;
  mount.alertHandler = LclSignalAlert;
}

void SetUpDestination(DTBTSK_COPY* copy) {
  DTBMNT_CTX& mount = copy->destination;
  const uint8_t* options = copy->options;
  mount = DTBMNT_CTX{};
  mount.task = copy->task;
  mount.options = GetU32(options + OPT_FLAGS);
  mount.mediaList = &copy->destinationMedia;
  mount.rules.acceptUnlisted = 1;
  mount.rules.mediaOptions = GetU32(options + OPT_MEDIA_OPTIONS);
  mount.rules.useOnce = 1;
  mount.rules.checkParameterFlag = 1;
  mount.rules.renameOnOverwrite = GetU32(options + OPT_RENAME);
  mount.rules.moveOnOverwrite = GetU32(options + OPT_MOVE);
  mount.alertHandler = LclSignalAlert;
  mount.mediaFolder = DtbGetObjectId(options + OPT_MEDIA_FOLDER);
  PrvMNTSetMediaTexts(&mount, reinterpret_cast<const char*>(options + OPT_MEDIA_NAME),
                      reinterpret_cast<const char*>(options + OPT_MEDIA_TEXT));
  const uint8_t* encryption = copy->encryption;
  mount.encryption.type = GetU32(encryption + ENC_TYPE);
  mount.encryption.algorithm = GetU32(encryption + ENC_ALGORITHM);
  std::memcpy(mount.encryption.passphrase, encryption + ENC_PASSPHRASE,
              sizeof mount.encryption.passphrase);
  std::memcpy(mount.encryption.hint, encryption + ENC_HINT, sizeof mount.encryption.hint);
  // The texts come from a stored record that need not be terminated, so the last byte of each is
  // forced to zero before they are used as strings.
  mount.encryption.passphrase[sizeof mount.encryption.passphrase - 1] = '\0';
  mount.encryption.hint[sizeof mount.encryption.hint - 1] = '\0';
}

// Reads the fixed table of 16 entries: entry 2 has its id at byte 32 and its kind at byte 8 of the
// kinds table. With a null kinds pointer, kindsAt is not read and may be null too.
void Ids(const uint8_t* at, SVC_GUID* ids, uint32_t* kinds, const uint8_t* kindsAt) {
  for (uint32_t i = 0; i < MAX_IDS; ++i) {
    ids[i] = DtbGetObjectId(at + 16 * i);
    if (kinds != nullptr) kinds[i] = GetU32(kindsAt + 4 * i);
  }
}

// The output ends up as the last item and is left untouched for an empty list, so it identifies
// the single drive only when the count is 1.
uint32_t CountDevices(const SVC_TAGGED_LIST& list, const SVC_LIST_ITEM** only) {
  uint32_t count = 0;
  for (const SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next) {
    *only = at;
    ++count;
  }
  return count;
}

// Builds all four lists or none. LclInitCopy sets listsBuilt only after success, so LclDeinitCopy
// will not clean up after a failure in here, and each failing branch must undo the lists built
// before it.
uint32_t BuildLists(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  const uint8_t* options = copy->options;
  SVC_GUID ids[MAX_IDS];
  uint32_t kinds[MAX_IDS];
  Ids(options + OPT_SOURCE_DEVICES, ids, kinds, options + OPT_SOURCE_KINDS);
  uint32_t status = PrvTSKInitDeviceList(task, &task->request, 1, MAX_IDS, ids, 0, kinds,
                                         LIST_SOURCE, &copy->sourceDevices);
  if (status != SVC_OK) return status;
  Ids(options + OPT_SOURCE_MEDIA, ids, nullptr, nullptr);
  status =
      PrvTSKInitMediaList(task, &task->request, 0, MAX_IDS, ids, LIST_SOURCE, &copy->sourceMedia);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &copy->sourceDevices));
    return status;
  }
  Ids(options + OPT_DESTINATION_DEVICES, ids, kinds, options + OPT_DESTINATION_KINDS);
  status = PrvTSKInitDeviceList(task, &task->request, 1, MAX_IDS, ids, 0, kinds, LIST_DESTINATION,
                                &copy->destinationDevices);
  if (status == SVC_OK) {
    const SVC_GUID folder = DtbGetObjectId(options + OPT_MEDIA_FOLDER);
    // The destination media list starts from one entry, the media folder, whereas the source list
    // names up to 16 media.
    status = PrvTSKInitMediaList(task, &task->request, 1, 1, &folder, LIST_DESTINATION,
                                 &copy->destinationMedia);
    if (status != SVC_OK)
      SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &copy->destinationDevices));
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&copy->sourceMedia));
    SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &copy->sourceDevices));
  }
  return status;
}

// Inherited passphrases live in the figures, so this has to run before the vector is cleared;
// afterwards they could no longer be reached.
void WipeSecrets(DTBTSK_COPY* copy) {
  PrvWipe(copy->encryption, sizeof copy->encryption);
  PrvWipe(&copy->destination.encryption, sizeof copy->destination.encryption);
  for (DTBCPY_FIGURES& figures : copy->figures)
    PrvWipe(&figures.inherited, sizeof figures.inherited);
}

// Runs the job from lists to cleanup. Once the lists exist, a failure does not cut the sequence
// short: running pairs are awaited, untouched media counted and results logged before the lists
// go, and the earlier status is returned.
uint32_t CopyProcess(DTBTSK_COPY* copy) SUP_REQUIRES(copy->task->pMutex) {
  uint32_t status = LclInitCopy(copy);
  if (status != SVC_OK) return status;
  status = AddSelectedCounts(copy);
  if (status == SVC_OK) status = StartDevices(copy);
  // This must come before the not-attempted count. A medium still being copied is not yet marked
  // COUNTED and would be counted twice, once as not attempted and once by its pair.
  LclWaitForAllDevices(copy);
  LclSignalAllMediaNotAttempted(copy);
  {
    // LclLogMediaResults takes the task lock itself, so it must be called without it.
    PrvTaskUnlocked unlocked(copy->task);
    LclLogMediaResults(copy);
    SUP_IGNORE_STATUS(PrvMNTScheduleArchives(&copy->destination, &copy->destinationMedia));
  }
  // The two mount contexts work for the copy's task.
  PrvTaskLockHeld(copy->source.task);
  PrvTaskLockHeld(copy->destination.task);
  // Drives are released while their lists still exist; LclDeinitCopy then frees the lists and
  // wipes the secrets.
  SUP_IGNORE_STATUS(
      PrvMNTDeinitializeDevicesLocked(&copy->source, &copy->sourceDevices, DTB_CPY_RELEASE_ALL));
  SUP_IGNORE_STATUS(PrvMNTDeinitializeDevicesLocked(&copy->destination, &copy->destinationDevices,
                                                    DTB_CPY_RELEASE_ALL));
  LclDeinitCopy(copy);
  return status;
}

}  // namespace

uint32_t LclInitCopy(DTBTSK_COPY* copy) {
  SetUpSource(copy);
  SetUpDestination(copy);
  uint32_t status = BuildLists(copy);
  if (status != SVC_OK) return status;
  // This flag opens the signal handlers and the session call, which refuse to touch the lists
  // while it is false.
  copy->listsBuilt = true;
  const SVC_LIST_ITEM* source = nullptr;
  const SVC_LIST_ITEM* destination = nullptr;
  const uint32_t sources = CountDevices(copy->sourceDevices, &source);
  const uint32_t destinations = CountDevices(copy->destinationDevices, &destination);
  // One drive cannot hold the source and the destination medium at once, so a job whose single
  // source drive is also its single destination is refused. With more drives on either side the
  // job goes ahead.
  if (sources == 1 && destinations == 1 &&
      DtbSameObjectId(reinterpret_cast<const DTBTSK_DEVICE*>(source)->head.item.tag,
                      reinterpret_cast<const DTBTSK_DEVICE*>(destination)->head.item.tag)) {
    LclDeinitCopy(copy);
    return DTB_CPY_STATUS_SAME_DEVICE;
  }
  copy->figures.clear();
  // One entry per listed drive, all made before a pair starts. Drives and FiguresOf hand out
  // pointers into this vector, so nothing may be added later.
  copy->figures.reserve(sources + destinations);
  for (SVC_TAGGED_LIST* list : {&copy->sourceDevices, &copy->destinationDevices})
    for (const SVC_LIST_ITEM* at = list->list.first; at != nullptr; at = at->next)
      copy->figures.push_back(
          DTBCPY_FIGURES{reinterpret_cast<const DTBTSK_DEVICE*>(at), SVC_GUID{}, 0, 0, {}});
  return SVC_OK;
}

void LclDeinitCopy(DTBTSK_COPY* copy) {
  // Makes a second call harmless, and a call after a failed BuildLists as well.
  if (!copy->listsBuilt) return;
  copy->listsBuilt = false;
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&copy->sourceMedia));
  SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &copy->sourceDevices));
  SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&copy->destinationMedia));
  SUP_IGNORE_STATUS(PrvTSKDeinitDeviceList(task, &copy->destinationDevices));
  // The drive lists are already gone here, so no drive still points at the inherited settings
  // being wiped.
  WipeSecrets(copy);
  copy->figures.clear();
}

// The caller holds the task lock, so the marks and the stream count are in place before the new
// thread can take that lock to finish the pair.
uint32_t LclStartDevice(DTBTSK_COPY* copy, DTBTSK_DEVICE* source, DTBTSK_DEVICE* destination) {
  DTBTSK_MEDIA* target = MountedMedium(&copy->destinationMedia, destination);
  DTBTSK_MEDIA* medium = MountedMedium(&copy->sourceMedia, source);
  if (target == nullptr || medium == nullptr) return SVC_NOT_FOUND;
  source->state |= DTB_DEV_IN_USE;
  destination->state |= DTB_DEV_IN_USE;
  target->state |= DTB_MEDIA_RUNNING;
  medium->state |= DTB_MEDIA_RUNNING;
  SVC_VARIANT cells[PAIR_CELLS] = {};
  void* pointers[PAIR_CELLS] = {copy, source, destination, medium};
  for (uint32_t i = 0; i < PAIR_CELLS; ++i) {
    cells[i].type = SVC_VT_POINTER;
    cells[i].value.pointer = pointers[i];
  }
  // Counted before the thread exists; otherwise a thread that ended quickly could lower the count
  // before it was raised.
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(copy->task));
  const uint32_t status =
      SvcAllocateThread(LclDeviceProcess, kPairThread, PAIR_STACK, PAIR_CELLS, cells);
  // Without a thread nobody would ever clear these marks: the drives would stay busy and the
  // waiting loops would not end, so all of it is taken back.
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(copy->task));
    source->state &= ~uint32_t{DTB_DEV_IN_USE};
    destination->state &= ~uint32_t{DTB_DEV_IN_USE};
    target->state &= ~uint32_t{DTB_MEDIA_RUNNING};
    medium->state &= ~uint32_t{DTB_MEDIA_RUNNING};
  }
  return status;
}

// Books the whole source medium as one completed or one failed object and marks both media as
// processed. If the destination medium cannot be found, SVC_NOT_FOUND is returned although the
// source has already been counted.
uint32_t PrvCpySignalMediaComplete(DTBTSK_COPY* copy, DTBTSK_DEVICE* source,
                                   DTBTSK_DEVICE* destination, uint32_t status) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  DTBTSK_MEDIA* medium = MountedMedium(&copy->sourceMedia, source);
  if (medium == nullptr) return SVC_NOT_FOUND;
  if (status != SVC_OK) {
    // The first failure is kept, as it is the one shown in the log.
    if (medium->failureStatus == SVC_OK) medium->failureStatus = status;
    // A failed medium is booked with its selected size, a completed one with the bytes copied. A
    // medium of 1,000 bytes that fails after 600 adds 1,000 failed bytes.
    const uint64_t bytes = medium->counts.bytes[0];
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskFailure(task, 1, &bytes));
  } else {
    const uint64_t bytes = medium->counts.bytes[1];
    SUP_IGNORE_STATUS(DtbClsAddLockedTaskCompletion(task, 1, &bytes));
  }
  MarkProcessed(medium, 0);
  DTBTSK_MEDIA* target = MountedMedium(&copy->destinationMedia, destination);
  if (target == nullptr) return SVC_NOT_FOUND;
  MarkProcessed(target, DTB_MEDIA_USED);
  return SVC_OK;
}

void LclSignalAllMediaNotAttempted(DTBTSK_COPY* copy) {
  SUP_IGNORE_STATUS(PrvForEachTaskItem<DTBTSK_MEDIA>(
      &copy->sourceMedia, [&](DTBTSK_MEDIA& m) SUP_REQUIRES(copy->task->pMutex) {
        // Failed media are COUNTED too, so what remains are the media no pair has finished with.
        if ((m.state & DTB_MEDIA_COUNTED) != 0) return uint32_t{SVC_OK};
        const uint64_t bytes = m.counts.bytes[0];
        SUP_IGNORE_STATUS(DtbClsAddLockedTaskNotAttempted(copy->task, 1, &bytes));
        return uint32_t{SVC_OK};
      }));
}

// Needs the task lock and returns only when no pair runs, even after a cancel, because the pair
// threads use the lists and the context.
void LclWaitForAllDevices(DTBTSK_COPY* copy) {
  DTBTASK* task = copy->task;
  PrvTaskLockHeld(task);
  for (;;) {
    if (DtbClsCheckLockedTaskCancelled(task) == SVC_STOP_REQUESTED) {
      SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, TASK_STATE_CANCELLED));
      // This ends the pairs early: CheckDeviceDropped sees the mark on the source drive and
      // returns SVC_STOP_REQUESTED, and the change signal wakes the waiting threads.
      for (SVC_TAGGED_LIST* list : {&copy->destinationDevices, &copy->sourceDevices})
        for (SVC_LIST_ITEM* at = list->list.first; at != nullptr; at = at->next)
          reinterpret_cast<DTBTSK_DEVICE*>(at)->state |= DTB_DEV_CONNECTION_DEAD;
      PrvMNTSignalChange();
    }
    uint32_t running = 0;
    SUP_IGNORE_STATUS(DtbClsGetNumberOfLockedTaskStreams(task, &running));
    if (running == 0) return;
    PrvMNTWaitForChangeLocked(task, DTB_CPY_STEP_MS);
  }
}

void LclLogMediaResults(DTBTSK_COPY* copy) {
  DTBTASK* task = copy->task;
  {
    // The lock covers the two list walks only; the notice on a bootable source is written without
    // it.
    PrvTaskGuard lock(task);
    LogMediaList(copy, &copy->sourceMedia, DTB_MSG_CPY_SOURCE_MEDIA);
    LogMediaList(copy, &copy->destinationMedia, DTB_MSG_CPY_DESTINATION_MEDIA);
  }
  if (!FirstSourceBootable(copy)) return;
  const uint32_t status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsLogStringErrorString(&task->request, task->log, LOG_ERRORS,
                                      SvcGetMessagePtr(DTB_MSG_CPY_BOOTABLE),
                                      SvcGetMessagePtr(DTB_MSG_CPY_NO_BOOT_TRACK));
  });
  if (status != SVC_OK)
    Msg(TRACE_CRITICAL, "Tsk: Unable to write to log (%ld)", static_cast<long>(status));
}

uint32_t LclSignalAlert(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t code,
                        uint32_t replyMode) {
  if (code == 0) return SVC_OK;
  DTBTASK* task = context->task;
  auto* copy = static_cast<DTBTSK_COPY*>(task->runnerData);
  // A drive carries one alert at a time. A second one is dropped, with a trace if its code
  // differs, and success is returned so that the caller simply tries the drive again.
  if (device->alert != 0) {
    if (device->alertCode != code) {
      Msg(TRACE_JOB, "Bvr: Device %s already has alert pending", device->head.name);
      Msg(TRACE_JOB, "Bvr:    Pending alert code %e", device->alertCode);
      Msg(TRACE_JOB, "Bvr:    New alert code %e", code);
    }
    return SVC_OK;
  }
  device->alertCode = code;
  _tagDTBALERT_RQU alert{};
  alert.code = code;
  alert.flags = ALERT_KIND_DEVICE;
  alert.objectIds[0] = task->runJobId;
  alert.objectIds[2] = device->head.item.tag;
  // The drive's own rules come before those of its context when deciding whether one particular
  // medium is wanted.
  const SVC_GUID wanted =
      device->rules != nullptr ? device->rules->requestedMedium : context->rules.requestedMedium;
  const bool wantsMedium = EntCheckObjectId(&wanted) == SVC_OK;
  const bool sourceSide = context->mode == ACCESS_READ;
  bool mediaAlert = false;
  switch (code) {
    case DTB_MNT_STATUS_RELEASING:
    case DTB_MNT_STATUS_PREPARING:
    case SVC_STOP_REQUESTED:
    case 4033:
    case 4034:
      // These codes raise no alert, so the code stored above is taken back and the caller goes on
      // polling.
      device->alertCode = 0;
      return SVC_OK;
    case DTB_MNT_STATUS_NO_MEDIUM:
    case DTB_MNT_STATUS_NOT_CHANGED:
      // With a particular medium wanted, the side decides: 1403 for the source, 1413 for the
      // destination. Otherwise the cause decides: 1401 when there is no medium, 1416 when it was
      // not changed.
      alert.code = wantsMedium ? (sourceSide ? 1403 : 1413)
                               : (code == DTB_MNT_STATUS_NO_MEDIUM ? 1401 : 1416);
      mediaAlert = true;
      break;
    case 1045:
    case 1046:
    case 1403:
    case 1413:
    case 1415:
    case 1416:
    case 1417:
      mediaAlert = true;
      break;
    default: {
      // Other codes go to the common handler, which gets the reply mode and the alert by pointer
      // and may alter both. If it fails, its status goes straight back and nothing is raised.
      const uint32_t status = PrvMNTProcessDefaultAlert(context, device, code, &replyMode, &alert);
      if (status != SVC_OK) return status;
      break;
    }
  }
  if (mediaAlert) {
    // On the source side the alert also names a medium still to be copied, so the operator can be
    // told which one to insert.
    if (sourceSide && copy != nullptr) {
      const DTBTSK_MEDIA* unused = FirstUnusedSourceMedium(copy);
      if (unused != nullptr) alert.objectIds[3] = unused->head.item.tag;
    }
    replyMode = REPLY_MODE_MEDIA;
    // When no particular medium is wanted, the drive is released before the alert is raised.
    if (!wantsMedium)
      SUP_IGNORE_STATUS(PrvMNTDeinitLockedTaskDevice(context, device, DTB_CPY_RELEASE_ALERT, 1));
  }
  // Stored again because the code may have been replaced above: DTB_MNT_STATUS_NO_MEDIUM may have
  // become 1401. A code of 0 means there is nothing left to raise.
  device->alertCode = alert.code;
  if (alert.code == 0) return SVC_OK;
  return PrvMNTRaiseAlert(context, device, replyMode, &alert);
}

uint32_t DtbClsCopySetSession(SVC_HANDLE connection, SVC_HANDLE handle, const SVC_GUID& key,
                              SVC_HANDLE session) {
  PrvTaskPin pin(handle);
  // The pin keeps the task from going away during the call. A handle that cannot be pinned and a
  // connection without rights to the task get the same status.
  if (!pin.held() || !PrvMayConnectionUseTask(connection, pin.get())) return DTB_STATUS_NO_RIGHTS;
  DTBTASK* task = pin.get();
  PrvTaskGuard lock(task);
  DTBTSK_COPY* copy = Runner(task);
  auto* device = copy != nullptr && copy->listsBuilt
                     ? Find<DTBTSK_DEVICE>(&copy->destinationDevices, key)
                     : nullptr;
  if (device == nullptr) return SVC_NOT_FOUND;
  // SplitOntoMedium needs this session. Until it is set, PrvCatch_CpyCompletedObject turns down an
  // object that continues on another medium.
  device->mediaSession = session;
  return SVC_OK;
}

// The reply is the request as it came.
uint32_t PrvRpl_DTB_COPY_SET_SESSION(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet) {
  // The length is checked before the body is touched; the last field read ends exactly at this
  // minimum.
  if (length < COPYSET_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
  return DtbClsCopySetSession(connection, bytes::GetU64(body), DtbGetObjectId(body + COPYSET_ID),
                              bytes::GetU64(body + COPYSET_SESSION));
}

uint32_t PrvCatch_ICRGetTaskFlags(DTBTASK*, DTBTSK_SIG*) {
  return SVC_OK;
}

uint32_t PrvCatch_CpyCompletedObject(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_COPY* copy = Runner(task);
  if (copy == nullptr || !copy->listsBuilt) return SVC_NOT_HANDLED;
  // Everything the record names must be known before anything is written or counted.
  if (EntCheckObjectId(&signal->currentObjectId) != SVC_OK) return SVC_BAD_ARGUMENT;
  auto* source = Find<DTBTSK_DEVICE>(&copy->sourceDevices, DtbSignalDevice(signal));
  const SVC_GUID targetId = DtbGetObjectId(signal->specific68);
  auto* destination = Find<DTBTSK_DEVICE>(&copy->destinationDevices, targetId);
  if (source == nullptr || destination == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t dropped = DroppedStatus(*source);
  if (dropped != SVC_OK) return dropped;
  DTBTSK_MEDIA* medium = MountedMedium(&copy->sourceMedia, source);
  if (medium == nullptr) return SVC_NOT_FOUND;
  // Once the copy's end is in (signal 67, or the pair's result), nothing more is its object.
  if ((source->state & DTB_DEV_PROCESS) != 0 || (medium->state & DTB_MEDIA_COUNTED) != 0)
    return SVC_STOP_REQUESTED;
  DTB_IMAGE_RECORD record{};
  FillRecord(*signal, &record);
  // An object that goes on onto another medium of the destination is split over the two.
  const DTBTSK_MEDIA* mounted = MountedMedium(&copy->destinationMedia, destination);
  // An object is foreign when its medium is not the one mounted in the destination drive, or when
  // none is mounted.
  const bool foreign =
      mounted == nullptr || !DtbSameObjectId(record.mediaId, mounted->head.item.tag);
  // A foreign medium must already be in the destination list, so an unknown id is refused before
  // the image is changed.
  if (foreign && Find<DTBTSK_MEDIA>(&copy->destinationMedia, record.mediaId) == nullptr)
    return SVC_NOT_FOUND;
  if (foreign && destination->mediaSession == 0) return DTB_CPY_STATUS_NO_DEVICE;
  // The split writes the record once the instance has moved, so a failed split writes nothing.
  const uint32_t status =
      foreign ? SplitOntoMedium(copy, destination, &record)
              : PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
                  return PrvWriteTaskImageRecord(&copy->image, task, &record.objectId, &record);
                });
  if (status != SVC_OK) return status;
  const uint64_t size = record.size;
  DTBCPY_FIGURES* figures = FiguresOf(copy, source);
  if (figures != nullptr) {
    figures->currentObject = record.objectId;
    ++figures->objects;
    figures->bytes += size;
  }
  source->throughput = GetU32(signal->specific136);
  // Updated only after the record is written, so a refused or failed object adds nothing to the
  // medium's figures, and PrvCpySignalMediaComplete later books just what the image holds.
  medium->counts.count[1] += 1;
  medium->counts.bytes[1] += size;
  task->currentObject = record.objectId;
  return SVC_OK;
}

uint32_t PrvCatch_CpyDeviceEnd(DTBTASK* task, DTBTSK_SIG* signal) {
  DTBTSK_COPY* copy = Runner(task);
  if (copy == nullptr || !copy->listsBuilt) return SVC_NOT_HANDLED;
  auto* source = Find<DTBTSK_DEVICE>(&copy->sourceDevices, DtbSignalDevice(signal));
  // An end signal for an unknown or dropped drive is accepted and ignored. For a dropped drive,
  // the pair's thread ends by its own connection check.
  if (source == nullptr || DroppedStatus(*source) != SVC_OK) return SVC_OK;
  source->state |= DTB_DEV_PROCESS;
  source->throughput = 0;
  // Hands the copy's result to LclDeviceProcess, which reads it after seeing DTB_DEV_PROCESS. Both
  // are set under one hold of the task lock, so the thread cannot see the flag without the result.
  source->alertCode = signal->words[SIG_STATUS];
  PrvMNTSignalChange();
  return SVC_OK;
}

uint32_t PrvGetTaskStatus_Copy(DTBTASK* task, DTBTSK_STATUS* status) {
  DTBTSK_COPY* copy = Runner(task);
  if (copy == nullptr || status == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t rate = 0;
  uint32_t length = 0;
  uint8_t* entry = nullptr;
  const auto report = [&]() -> uint32_t {
    uint32_t full = DtbClsAllocateTaskActionEntry(status, &entry, &length);
    if (full != SVC_OK) return full;
    bytes::PutU32(entry, DTB_CPY_ACTION);
    const uint32_t words[5] = {
        GetU32(copy->options + OPT_FLAGS), GetU32(copy->options + OPT_MEDIA_OPTIONS),
        GetU32(copy->encryption + ENC_TYPE), GetU32(copy->encryption + ENC_ALGORITHM),
        GetU32(copy->encryption + ENC_OVERRIDE)};
    for (uint32_t cell = 0; cell < 5; ++cell)
      DtbClsPutTaskActionNumber(entry, cell, SVC_VT_NUMBER, words[cell]);
    const auto media = [&](SVC_TAGGED_LIST* list, uint32_t kind, bool shownOnly) {
      return PrvForEachTaskItem<DTBTSK_MEDIA>(list, [&](DTBTSK_MEDIA& m) -> uint32_t {
        // Destination media appear only once they are being written or are finished; source media
        // are all reported, so those still to be copied show up too.
        if (shownOnly && (m.state & (DTB_MEDIA_COUNTED | DTB_MEDIA_RUNNING)) == 0) return SVC_OK;
        DTBTSK_MEDIA_ACTION action{};
        action.objectId = m.head.item.tag;
        action.flags = m.state;
        action.counts = m.counts;
        return DtbClsAddTaskMediaActionEx(status, &action, DTB_CPY_ACTION, kind, &length);
      });
    };
    full = media(&copy->sourceMedia, DTB_CPY_ACTION_SOURCE_MEDIA, false);
    if (full == SVC_OK)
      full = media(&copy->destinationMedia, DTB_CPY_ACTION_DESTINATION_MEDIA, true);
    const auto devices = [&](SVC_TAGGED_LIST* list, uint32_t kind, bool source) {
      return PrvForEachTaskItem<DTBTSK_DEVICE>(list, [&](DTBTSK_DEVICE& d) -> uint32_t {
        DTBTSK_DEVICE_ACTION action{};
        action.objectId = d.head.item.tag;
        action.kbPerMinute = d.throughput;
        // alertCode can also hold a copy's end status for a moment, so it is reported only while
        // an alert is really pending.
        action.alertStatus = d.alert != 0 ? d.alertCode : 0;
        action.flags = d.state;
        // Only source drives add to the rate, so data that is read and written by a pair is not
        // counted twice.
        if (source) rate += d.throughput;
        return DtbClsAddTaskDeviceActionEx(status, &action, DTB_CPY_ACTION, kind, &length);
      });
    };
    if (full == SVC_OK) full = devices(&copy->sourceDevices, DTB_CPY_ACTION_SOURCE_DEVICE, true);
    if (full == SVC_OK)
      full = devices(&copy->destinationDevices, DTB_CPY_ACTION_DESTINATION_DEVICE, false);
    return full;
  };
  // A full table ends the report early; the rate shows what was added up to there.
  SUP_IGNORE_STATUS(report());
  // The sum over the source drives is multiplied by 60: drives at 50 and 70 give 120 * 60 = 7,200.
  task->figures.kbPerMinute = rate * 60;
  return SVC_OK;
}

uint32_t PrvRunTask_Copy(DTBTASK* task) {
  auto* copy = new (std::nothrow) DTBTSK_COPY();
  if (copy == nullptr) return SVC_NO_MEMORY;
  copy->task = task;
  {
    // The context is published before its options are read. Signals that arrive this early find
    // listsBuilt false and are answered with SVC_NOT_HANDLED.
    PrvTaskGuard lock(task);
    task->flags &= ~uint32_t{TASK_FLAG_THROUGHPUT_LOGGED};
    task->traceClass = DTB_CPY_TRACE;
    task->runnerData = copy;
    task->statusFiller = PrvGetTaskStatus_Copy;
  }
  uint32_t status = EntGetProperty(task->clientView, &task->jobId, DTB_CPY_OPTIONS,
                                   DTB_CPY_OPTIONS_BYTES, 0, copy->options);
  if (status == SVC_OK)
    status = EntGetProperty(task->clientView, &task->jobId, DTB_CPY_ENCRYPTION,
                            DTB_CPY_ENCRYPTION_BYTES, 0, copy->encryption);
  if (status == SVC_OK)
    status = PrvWithDatabaseLock(
        [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvAllocateImage(task, &copy->image); });
  {
    PrvTaskGuard lock(copy->task);
    PrvTaskLockHeld(task);
    if (status == SVC_OK) {
      status = CopyProcess(copy);
      // Running out of source media is how a complete copy ends. A medium that failed shows in the
      // figures and the log, not in this status.
      if (status == SVC_NO_MORE) status = SVC_OK;
      // Reached only when the image was allocated, since an earlier failure leaves the status bad
      // and skips the whole block.
      SUP_IGNORE_STATUS(PrvWithDatabaseLock(
          [&]() SUP_REQUIRES(PrvDatabaseLock()) { return PrvReleaseImage(task, &copy->image); }));
    }
    // Signal holds and pair threads end before the context goes.
    while (task->userCount != 0) PrvMNTWaitForChangeLocked(task, DTB_CPY_STEP_MS);
    // Cleared under the same hold of the lock in which userCount was last seen as zero, so no new
    // user can pick up the context before it is deleted.
    task->runnerData = nullptr;
    task->statusFiller = nullptr;
  }
  // LclDeinitCopy has wiped the secrets only if the lists were built. This call covers the runs
  // that failed earlier, after the encryption record had been read.
  WipeSecrets(copy);
  delete copy;
  return status;
}
