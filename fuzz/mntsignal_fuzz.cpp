// Fuzzes the device controller's media signals into a running backup, restore or verify:
// any sequence of end of data (48), end of media (49), position update (50), device error (51),
// bootable-media result (52) and archive request (112), naming the task's devices, their
// loader, its media or strangers, with any words. Each answers with a status; a media change
// runs on its own thread and ends (its calls out fail), after which a device never holds both
// the finished and the failed mark and keeps a medium it had. A boot result is recorded once
// per medium; an archive request changes only the named entry, from one of the task's
// devices or their loader, with options inside their field, and gives the copy job's record
// its fields and a media text cut after a whole character. The media cut of 50 and 51 is
// marked on the ended medium's entry and the chain of continuations always ends.
//
// Input: byte 0 the set-up (bit 0 spanning, 1 bootable, 2 read mode, 3 automatic verify,
// 4-5 job class, 6 all devices finally released), bytes 1 to 4 each device's state before the
// first signal (a change finished or failed, dead, dropped); then per signal 72 bytes: kind,
// device,
// first and second medium selectors, and the record's words from offset 156 to 224.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbsxarch_int.h"
#include "dbsxcut_int.h"
#include "dbsxeom_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxtsk_int.h"
#include "dcs/stream.h"
#include "fault_int.h"
#include "fuzz_runner.h"
#include "sup/bytes.h"

namespace {

using fuzz_files::Require;
using fuzz_runner::Backup;
using fuzz_runner::Each;

constexpr size_t kSetupBytes = 1 + fuzz_runner::kDevices;
constexpr size_t kSignalBytes = 4 + 4 * DTB_TSK_SIG_WORDS;
// The device states a run may start from; a change that is running has its thread.
constexpr uint32_t kStartStates[] = {0, DTB_DEV_CHANGED, DTB_DEV_CHANGE_FAILED, DTB_DEV_DEAD,
                                     DTB_DEV_DROPPED};
constexpr uint32_t kKeptFailure = 4008;
constexpr size_t kMaxSignals = 24;
constexpr uint32_t kKinds[] = {DTB_SIG_END_OF_DATA,      DTB_SIG_END_OF_MEDIA,
                               DTB_SIG_UPDATE_POSITIONS, DTB_SIG_DEVICE_ERROR,
                               DTB_SIGNAL_BOOT_RESULT,   DTB_SIGNAL_ARCHIVE};
constexpr uint32_t kClasses[] = {CNT_JOB_BACKUP, CNT_JOB_RESTORE, CNT_JOB_VERIFY, CNT_JOB_BACKUP};
constexpr uint32_t kArchiveOptions = DTB_ARCHIVE_SIGNAL_OPTIONS << DTB_ARCHIVE_OPTION_SHIFT;

char g_folder[] = "/tmp/krmntsignalXXXXXX";

// A retry of the change thread stands for the operator's stop: the next check ends the change.
// The probe of the retry wait, which it takes in the wait's place.
uint64_t StopOnRetry(void*, uint64_t taskAddress, uint64_t, uint64_t) {
  auto* task = reinterpret_cast<DTBTASK*>(static_cast<uintptr_t>(taskAddress));
  {
    const PrvTaskGuard lock(task);
    task->flags |= DTB_TASK_FLAG_STOP;
  }
  return 1;
}

// Device selector: the four devices, their loader, or a stranger.
SVC_GUID DeviceOf(uint8_t selector) {
  const uint32_t n = selector % (fuzz_runner::kDevices + 2);
  if (n < fuzz_runner::kDevices) return fuzz_runner::DeviceId(n);
  return n == fuzz_runner::kDevices ? fuzz_runner::kLoader : fuzz_runner::kStranger;
}
SVC_GUID MediumOf(uint8_t selector) {
  const uint32_t n = selector % (fuzz_runner::kMedia + 1);
  return n < fuzz_runner::kMedia ? fuzz_runner::MediumId(n) : fuzz_runner::kStranger;
}

struct MediaSnapshot {
  DTBTSK_MEDIA entries[fuzz_runner::kMedia];
};

MediaSnapshot Snapshot(Backup& backup) {
  MediaSnapshot snapshot{};
  for (uint32_t m = 0; m < fuzz_runner::kMedia; ++m) snapshot.entries[m] = *backup.Medium(m);
  return snapshot;
}

bool SameArchive(const DTBTSK_MEDIA& a, const DTBTSK_MEDIA& b) {
  return a.archiveRequested == b.archiveRequested &&
         DtbSameObjectId(a.archiveSource, b.archiveSource) && a.archiveBlock == b.archiveBlock &&
         a.archiveDelay == b.archiveDelay && a.archiveOptions == b.archiveOptions;
}

void CheckArchive(Backup& backup, const MediaSnapshot& before, const DTBTSK_SIG& signal,
                  uint32_t status) {
  const SVC_GUID named = DtbGetObjectId(signal.specific68);
  for (uint32_t m = 0; m < fuzz_runner::kMedia; ++m) {
    const DTBTSK_MEDIA& now = *backup.Medium(m);
    const bool isNamed = DtbSameObjectId(now.head.item.tag, named);
    if (status != SVC_OK || !isNamed) {
      Require(SameArchive(now, before.entries[m]));
      continue;
    }
    Require(now.archiveRequested == 1);
    Require((now.archiveOptions & ~kArchiveOptions) == 0);
    bool known = DtbSameObjectId(now.archiveSource, fuzz_runner::kLoader);
    for (uint32_t d = 0; d < fuzz_runner::kDevices; ++d)
      known = known || DtbSameObjectId(now.archiveSource, fuzz_runner::DeviceId(d));
    Require(known);
  }
}

// The media text the job gives, whole characters of one to four bytes chosen by the record's
// last words, filling the context's field (terminated only when it is not full).
void SetMediaText(DTBMNT_CTX* mount, const DTBTSK_SIG& signal) {
  static constexpr const char* kCharacters[] = {"a", "\xC3\xA9", "\xE2\x82\xAC",
                                                "\xF0\x9F\x98\x80"};
  std::memset(mount->mediaText, 0, sizeof mount->mediaText);
  size_t length = 0;
  const auto* seed = reinterpret_cast<const uint8_t*>(&signal.words[8]);
  for (size_t i = 0; i < 4 * (DTB_TSK_SIG_WORDS - 8); ++i) {
    const char* character = kCharacters[seed[i] % 4];
    const size_t bytes = std::strlen(character);
    if (length + bytes > sizeof mount->mediaText) break;
    std::memcpy(mount->mediaText + length, character, bytes);
    length += bytes;
  }
}

// The copy job's record of an entry an archive request marked: the fields the entry and the
// context give, the media text cut after a whole character inside its field.
void CheckCopyRecord(Backup& backup, const DTBTSK_SIG& signal) {
  DTBTSK_MEDIA* entry =
      fuzz_runner::Find<DTBTSK_MEDIA>(&backup.Runner()->media, DtbGetObjectId(signal.specific68));
  Require(entry != nullptr);
  std::vector<uint8_t> record(DTB_ARCHIVE_COPY_RECORD_BYTES, 0xEE);
  const DTBMNT_CTX* mount = backup.Mount();
  PrvArchiveFillCopyRecord(mount, *entry, fuzz_runner::kStranger, record.data());
  Require(bytes::GetU32(record.data()) == (entry->archiveBlock == 0 ? 2u : 0u));
  Require(bytes::GetU32(record.data() + 4) == (entry->archiveOptions | 1));
  Require(bytes::GetU64(record.data() + 8) == entry->archiveBlock);
  Require(DtbSameObjectId(DtbGetObjectId(record.data() + 16), entry->archiveSource));
  Require(DtbSameObjectId(DtbGetObjectId(record.data() + 528), fuzz_runner::kStranger));
  for (uint32_t at : {272u, 784u})
    Require(DtbSameObjectId(DtbGetObjectId(record.data() + at), entry->head.item.tag));
  Require(bytes::GetU32(record.data() + 1184) == DTB_ARCHIVE_DEVICE_KINDS &&
          bytes::GetU32(record.data() + 1248) == DTB_ARCHIVE_DEVICE_KINDS);
  Require(std::memchr(record.data() + 800, 0, 256) != nullptr);
  const auto* field = reinterpret_cast<const char*>(record.data() + 1056);
  constexpr size_t kField = DTB_MNT_MEDIA_TEXT_BYTES;
  Require(std::memchr(field, 0, kField) != nullptr);
  const size_t source = strnlen(mount->mediaText, kField);
  const size_t kept = std::strlen(field);
  Require(std::memcmp(field, mount->mediaText, kept) == 0);
  if (source < kField) {
    Require(kept == source);
  } else {
    Require((static_cast<uint8_t>(mount->mediaText[kept]) & 0xC0) != 0x80);
    Require(kept + 4 > kField - 1);
  }
}

void CheckBoot(Backup& backup, const MediaSnapshot& before) {
  for (uint32_t m = 0; m < fuzz_runner::kMedia; ++m) {
    const DTBTSK_MEDIA& was = before.entries[m];
    const DTBTSK_MEDIA& now = *backup.Medium(m);
    if ((was.bootFlags & DTB_MNT_BOOT_RECORDED) != 0) {
      Require(now.bootFlags == was.bootFlags && now.bootResult == was.bootResult);
    } else if (now.bootResult != was.bootResult) {
      Require((now.bootFlags & DTB_MNT_BOOT_RECORDED) != 0);
    }
  }
}

// The cut the record reports, marked on its medium's entry, and any position carried along
// the chain: the walk ends, on a listed medium or with the lookup's or the loop's status.
void CheckCut(Backup& backup, const DTBTSK_SIG& signal) {
  DTB_MEDIA_CUT cut{};
  PrvGetMediaCut(signal, &cut);
  const uint32_t marked = PrvEOMMarkMediaCut(backup.Mount(), cut, signal.words[14]);
  DTBTSK_MEDIA* ended = fuzz_runner::Find<DTBTSK_MEDIA>(&backup.Runner()->media, cut.endedMedium);
  Require((marked == SVC_OK) == (ended != nullptr));
  if (ended != nullptr)
    Require(ended->failurePosition == cut.end &&
            DtbSameObjectId(ended->nextMedium, cut.continuationMedium));
  uint64_t start = uint64_t{signal.words[10]} << 32 | signal.words[11];
  uint64_t end = uint64_t{signal.words[12]} << 32 | signal.words[13];
  SVC_GUID medium = MediumOf(static_cast<uint8_t>(signal.words[15]));
  const SVC_GUID first = medium;
  const uint32_t status = PrvEOMCorrectSpannedObject(backup.Mount(), &start, &end, &medium);
  if (status == SVC_OK)
    Require(fuzz_runner::Find<DTBTSK_MEDIA>(&backup.Runner()->media, medium) != nullptr);
  else
    Require(DtbSameObjectId(medium, first));
}

// After the change threads ended: a device is finished or failed, never both, and a device
// that had a medium still names one.
void CheckDevices(Backup& backup, const bool (&hadMedium)[fuzz_runner::kDevices]) {
  for (uint32_t d = 0; d < fuzz_runner::kDevices; ++d) {
    const DTBTSK_DEVICE& device = *backup.Device(d);
    Require((device.state & DTB_DEV_CHANGED) == 0 || (device.state & DTB_DEV_CHANGE_FAILED) == 0);
    if (hadMedium[d]) Require(EntCheckObjectId(&device.currentMedium) == SVC_OK);
  }
  Require(backup.Mount()->reservations == 0);
}

// The answer to 49 that the named device's bits decide alone (a finished change, a kept
// failure), for a running backup with spanning; 0 where the change itself decides.
uint32_t ExpectedEndOfMedia(Backup& backup, const DTBTSK_SIG& signal) {
  DTBTASK* task = backup.Task();
  if (signal.code != DTB_SIG_END_OF_MEDIA || task->jobClass != CNT_JOB_BACKUP ||
      (task->flags & DTB_TASK_FLAG_STOP) != 0 || backup.Mount()->finalRelease != 0 ||
      (backup.Mount()->options & DTB_SPAN_SPLIT) == 0)
    return SVC_OK;
  const DTBTSK_DEVICE* device =
      fuzz_runner::Find<DTBTSK_DEVICE>(&backup.Runner()->devices, signal.streamId);
  if (device == nullptr) return SVC_OK;
  if ((device->state & (DTB_DEV_CHANGE_FAILED | DTB_DEV_DEAD | DTB_DEV_DROPPED)) != 0)
    return device->alertCode != 0 ? device->alertCode : uint32_t{SVC_STOP_REQUESTED};
  if ((device->state & DTB_DEV_CHANGED) != 0) return DCS_STATUS_CONTINUE;
  return SVC_OK;
}

uint32_t Deliver(DTBTASK* task, DTBTSK_SIG* signal) {
  switch (signal->code) {
    case DTB_SIG_END_OF_DATA:
      return PrvCatch_LtfEndOfData(task, signal);
    case DTB_SIG_END_OF_MEDIA:
      return PrvCatch_LtfEndOfMedia(task, signal);
    case DTB_SIG_UPDATE_POSITIONS:
      return PrvCatch_LtfUpdatePositions(task, signal);
    case DTB_SIG_DEVICE_ERROR:
      return PrvCatch_LtfDeviceError(task, signal);
    case DTB_SIGNAL_BOOT_RESULT:
      return PrvCatch_LtfBootPreperationResult(task, signal);
    default:
      return PrvCatch_Archive(task, signal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_runner::Start(g_folder);
  PrvSetTestProbe(kDtbEomRetryWaitPoint, StopOnRetry, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSetupBytes || size > kSetupBytes + kSignalBytes * kMaxSignals) return 0;
  Backup backup;
  const uint8_t setup = data[0];
  const PrvTaskGuard lock(backup.Task());
  DTBTASK* task = backup.Task();
  DTBTSK_BVR* runner = backup.Runner();
  task->jobClass = kClasses[(setup >> 4) & 0x3];
  if ((setup & 0x1) != 0) {
    runner->mount.options |= DTB_SPAN_SPLIT;
    bytes::PutU32(runner->jobOptions, DTB_SPAN_SPLIT);
  }
  if ((setup & 0x2) != 0) runner->mount.options |= DTB_MNT_OPTION_BOOTABLE;
  if ((setup & 0x4) != 0) runner->mount.mode = 1;
  runner->autoVerifyPhase = (setup >> 3) & 0x1;
  runner->mount.finalRelease = (setup >> 6) & 0x1;
  for (uint32_t d = 0; d < fuzz_runner::kDevices; ++d) {
    DTBTSK_DEVICE* device = backup.Device(d);
    device->state |= kStartStates[data[1 + d] % (sizeof kStartStates / sizeof kStartStates[0])];
    if ((device->state & DTB_DEV_CHANGE_FAILED) != 0) device->alertCode = kKeptFailure;
  }
  for (size_t at = kSetupBytes; at + kSignalBytes <= size; at += kSignalBytes) {
    const uint8_t* in = data + at;
    DTBTSK_SIG signal{};
    signal.code = kKinds[in[0] % (sizeof kKinds / sizeof kKinds[0])];
    signal.task = task->handle;
    const SVC_GUID device = DeviceOf(in[1]);
    const SVC_GUID first = MediumOf(in[2]);
    const SVC_GUID second = MediumOf(in[3]);
    signal.streamId = device;
    // The archive request names its device at 100, where a cut names the ended medium.
    signal.currentObjectId = signal.code == DTB_SIGNAL_ARCHIVE ? device : first;
    DtbPutObjectId(signal.specific68, first);
    signal.signalObjectId2 = second;
    for (uint32_t w = 0; w < DTB_TSK_SIG_WORDS; ++w)
      signal.words[w] = bytes::GetU32(in + 4 + 4 * w);
    bool hadMedium[fuzz_runner::kDevices] = {};
    for (uint32_t d = 0; d < fuzz_runner::kDevices; ++d)
      hadMedium[d] = EntCheckObjectId(&backup.Device(d)->currentMedium) == SVC_OK;
    const MediaSnapshot before = Snapshot(backup);
    if (signal.code == DTB_SIGNAL_ARCHIVE) SetMediaText(&runner->mount, signal);
    const uint32_t expected = ExpectedEndOfMedia(backup, signal);
    const uint32_t status = Deliver(task, &signal);
    if (expected != SVC_OK) Require(status == expected);
    backup.Settle();
    switch (signal.code) {
      case DTB_SIGNAL_ARCHIVE:
        CheckArchive(backup, before, signal, status);
        if (status == SVC_OK) CheckCopyRecord(backup, signal);
        break;
      case DTB_SIGNAL_BOOT_RESULT:
        CheckBoot(backup, before);
        break;
      case DTB_SIG_UPDATE_POSITIONS:
      case DTB_SIG_DEVICE_ERROR:
        CheckCut(backup, signal);
        break;
      default:
        break;
    }
    CheckDevices(backup, hadMedium);
  }
  return 0;
}
