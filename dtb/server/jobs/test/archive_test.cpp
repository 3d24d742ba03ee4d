// Tests of archive scheduling on a running backup task of the in-process catalog: signal 112
// noted on the medium's entry (with its option bits moved and only for the task's devices),
// and at the end a virtual-library copy job below each marked medium with the copy record's
// bytes, the device's records and a schedule of type 2 at now plus the delay; continuations,
// starts past 2106 and existing jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxarch_int.h"
#include "dbsxclass_int.h"
#include "dbsxfind_int.h"
#include "dtb/schedule.h"
#include "sup/datetime.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kVirtualTape = 0x251;
constexpr uint32_t kLoader = 0x250;
// The archive property of the source drive carries this id, and the copy record is expected to
// repeat it at offset 528. No object with this id is added to the catalog here.
constexpr SVC_GUID kDestination{{0x1002, 0x44, 0x44, 0x44}};

// The catalog built here has a loader below the machine's devices, a drive below the loader and a
// medium below home. The archive property and the job options are stored on the drive alone, so
// naming the loader as the archive source gives a request that finds no archive record.
class ArchiveTest : public bvr_fixture::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // code below would go on with a fixture that is half built.
    if (HasFatalFailure()) return;
    const SVC_GUID machine = Add(home_, CNT_DRV_MACHINE, "alpha");
    const SVC_GUID devices = Add(machine, CNT_DEVICES, "Devices");
    loader_ = Add(devices, kLoader, "Library");
    source_ = Add(loader_, kVirtualTape, "Virtual drive");
    medium_ = Add(home_, OBJ_MEDIA, "Weekly:4");
    std::vector<uint8_t> archive(DTB_ARCHIVE_PROPERTY_BYTES);
    DtbPutObjectId(archive.data() + DTB_ARCHIVE_DEVICE_AT, kDestination);
    for (uint32_t i = 0; i < DTB_ARCHIVE_ENCRYPTION_BYTES; ++i)
      archive[DTB_ARCHIVE_ENCRYPTION_AT + i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_EQ(Put(engine_, source_, DTB_ARCHIVE_PROPERTY, archive, DTB_PUT_NO_CONFIGURATION),
              SVC_OK);
    options_ = Pattern(DTB_ARCHIVE_JOB_OPTIONS_BYTES, 9);
    ASSERT_EQ(Put(engine_, source_, DTB_ARCHIVE_JOB_OPTIONS, options_), SVC_OK);

    // This text is expected again at offset 1056 of the copy record, which shows that the record
    // takes it from the mount and not from the medium's entry.
    std::strcpy(runner_->mount.mediaText, "Monthly set");
    // Setting the loader on the device item is what lets a signal that names the loader pass as
    // one for this device.
    AddItem<DTBTSK_DEVICE>(&runner_->devices, source_)->loader = loader_;
    entry_ = AddItem<DTBTSK_MEDIA>(&runner_->media, medium_, "Weekly:4");
    As(CNT_JOB_BACKUP, 0, true);
  }

  // Builds the signal by hand and delivers it straight to the handler, whose status is returned.
  // Each argument lands in the place the handler reads, so a test can vary one of them and leave
  // the rest valid.
  uint32_t Signal(const SVC_GUID& medium, const SVC_GUID& device, uint64_t block, uint32_t options,
                  uint32_t delay) {
    DTBTSK_SIG signal{};
    signal.code = DTB_SIGNAL_ARCHIVE;
    DtbPutObjectId(signal.specific68, medium);
    signal.currentObjectId = device;
    // The block travels as two words, low half first: 0x123456789 becomes 0x23456789 in words[0]
    // and 1 in words[1].
    signal.words[0] = static_cast<uint32_t>(block);
    signal.words[1] = static_cast<uint32_t>(block >> 32);
    signal.words[4] = options;
    signal.words[7] = delay;
    return Locked([&] { return PrvCatch_Archive(task_, &signal); });
  }

  // The copy job below the medium, or the invalid id.
  SVC_GUID JobOf(const SVC_GUID& medium, const char* name = "Archive Weekly:4") {
    SVC_GUID found{};
    uint32_t status = 0;
    {
      // The guard covers the lookup alone and is released before the function returns, so callers
      // may go on to scheduling calls or take the guard themselves.
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsFindObject(&engine_, &medium, name, 0, &found);
    }
    return status == SVC_OK ? found : SVC_GUID{};
  }

  // A job that isn't found comes back from JobOf as the all-zero id, which EntCheckObjectId is
  // relied on to reject.
  bool HasJob(const SVC_GUID& medium, const char* name = "Archive Weekly:4") {
    const SVC_GUID job = JobOf(medium, name);
    return EntCheckObjectId(&job) == SVC_OK;
  }

  // A failed read is recorded with the property id in hex, and the buffer is still returned, so
  // the caller's own comparison runs as well.
  std::vector<uint8_t> Read(const SVC_GUID& id, uint32_t property, uint32_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK) << std::hex << property;
    return data;
  }

  SVC_GUID loader_{};
  SVC_GUID source_{};
  SVC_GUID medium_{};
  std::vector<uint8_t> options_;
  // Points at the item in the runner's media list, so a change made by the signal handler is
  // visible through it at once.
  DTBTSK_MEDIA* entry_ = nullptr;
};

// With all 32 option bits set, the handler keeps 0x20, 0x40, 0x80, 0x100 and 0x200, together
// 0x3E0, and shifts them left by three to get 0x1F00. The 33-bit block number shows that both
// halves are put together again.
TEST_F(ArchiveTest, TheSignalNotesTheRequestOnTheMediumsEntry) {
  EXPECT_EQ(Signal(medium_, source_, 0x123456789ull, 0xFFFFFFFF, 600), SVC_OK);
  EXPECT_EQ(entry_->archiveRequested, 1u);
  EXPECT_TRUE(DtbSameObjectId(entry_->archiveSource, source_));
  EXPECT_EQ(entry_->archiveBlock, 0x123456789ull);
  EXPECT_EQ(entry_->archiveOptions, 0x1F00u);  // 0x20 to 0x200 only, moved up three places
  EXPECT_EQ(entry_->archiveDelay, 600u);
  // The last of two signals holds; the loader of a task's device is accepted as its device.
  EXPECT_EQ(Signal(medium_, loader_, 0, 0x20 | 0x200 | 0x10 | 0x400, 5), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(entry_->archiveSource, loader_));
  EXPECT_EQ(entry_->archiveBlock, 0u);
  // The options sent are 0x630. The mask drops 0x10 and 0x400 and leaves 0x220, which moved up
  // three places is 0x1100. Nothing of the first signal's 0x1F00 may remain.
  EXPECT_EQ(entry_->archiveOptions, 0x1100u);
  EXPECT_EQ(entry_->archiveDelay, 5u);
}

TEST_F(ArchiveTest, TheSignalIsRefusedForWhatTheTaskDoesNotHold) {
  // This drive hangs below the same loader as the source but isn't on the task's device list, so
  // sharing a loader is not enough to be accepted.
  const SVC_GUID stranger = Add(loader_, kVirtualTape, "Someone else's drive");
  EXPECT_EQ(Signal(medium_, stranger, 0, 0x20, 5), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(Signal(medium_, SVC_GUID{}, 0, 0x20, 5), uint32_t{SVC_BAD_ARGUMENT});
  const SVC_GUID unlisted = Add(home_, OBJ_MEDIA, "Unlisted");
  // A medium missing from the task's list has its own status, distinct from the one for a foreign
  // or zero device.
  EXPECT_EQ(Signal(unlisted, source_, 0, 0x20, 5), uint32_t{SVC_LIST_EMPTY});
  EXPECT_EQ(entry_->archiveRequested, 0u);
  {
    // The guard's scope ends before the next signal is sent. That signal has a valid medium and
    // device, so the job class alone accounts for the refusal.
    const PrvTaskGuard lock(task_);
    task_->jobClass = OBJ_JOB_OF_JOBS;
  }
  EXPECT_EQ(Signal(medium_, source_, 0, 0x20, 5), uint32_t{SVC_NOT_HANDLED});
}

TEST_F(ArchiveTest, AMarkedMediumGetsAScheduledCopyJobBelowIt) {
  ASSERT_EQ(Signal(medium_, source_, 0, 0x40, 600), SVC_OK);
  // The clock is read before and after scheduling because the time used inside can't be known
  // exactly. The start must then lie between before + 600 and after + 600, which holds even if a
  // second passes during the call.
  uint32_t before = 0;
  ASSERT_EQ(SvcGetTime(&before), SVC_OK);
  EXPECT_EQ(PrvMNTScheduleArchives(&runner_->mount, &runner_->media), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetTime(&after), SVC_OK);
  const SVC_GUID job = JobOf(medium_);
  ASSERT_EQ(EntCheckObjectId(&job), SVC_OK);

  // The vector starts out zeroed and the whole record is compared, so a byte not set below must be
  // zero in the stored record too.
  std::vector<uint8_t> golden(DTB_ARCHIVE_COPY_RECORD_BYTES);
  // The value is 2 because the signal gave block 0. A request with another block has 0 here, as
  // the partial copy test shows.
  Put32(golden.data() + 0, 2);          // the whole medium
  Put32(golden.data() + 4, 0x200 | 1);  // 0x40 moved up, and bit 0x1
  DtbPutObjectId(golden.data() + 16, source_);
  // The medium's id is expected twice, here and at offset 784, with the destination's id between
  // them at 528.
  DtbPutObjectId(golden.data() + 272, medium_);
  DtbPutObjectId(golden.data() + 528, kDestination);
  DtbPutObjectId(golden.data() + 784, medium_);
  std::strcpy(reinterpret_cast<char*>(golden.data() + 800), "Archive copy of Weekly:4");
  std::strcpy(reinterpret_cast<char*>(golden.data() + 1056), "Monthly set");
  Put32(golden.data() + 1184, 0x1F00);
  Put32(golden.data() + 1248, 0x1F00);
  EXPECT_EQ(Read(job, DTB_ARCHIVE_COPY_RECORD, DTB_ARCHIVE_COPY_RECORD_BYTES), golden);
  // The options come over unchanged from the source device's own property, not from the option
  // bits of the signal.
  EXPECT_EQ(Read(job, DTB_ARCHIVE_JOB_OPTIONS, DTB_ARCHIVE_JOB_OPTIONS_BYTES), options_);

  const std::vector<uint8_t> queue = Read(job, DTB_PRP_QUEUE, DTB_QUEUE_BYTES);
  _tagDTBPRP_QUEUE schedule{};
  // The bytes are copied into a real structure instead of casting the vector's data, which avoids
  // any question of alignment.
  std::memcpy(&schedule, queue.data(), sizeof schedule);
  uint32_t type = 0;
  uint32_t start = 0;
  EXPECT_EQ(EntQueueGetQueueType(&schedule, &type), SVC_OK);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(EntQueueGetStartTime(&schedule, &start), SVC_OK);
  EXPECT_GE(start, before + 600);
  EXPECT_LE(start, after + 600);
  EXPECT_TRUE(DtbSameObjectId(schedule.ownerId, task_->userId));
}

TEST_F(ArchiveTest, APartialCopyNamesItsBlock) {
  // Block 0x1000000001 splits into a low word of 1 and a high word of 0x10, expected at offsets 8
  // and 12. With no options in the signal, the word at offset 4 is left with bit 0x1 alone.
  ASSERT_EQ(Signal(medium_, source_, 0x1000000001ull, 0, 1), SVC_OK);
  EXPECT_EQ(PrvMNTScheduleArchives(&runner_->mount, &runner_->media), SVC_OK);
  const SVC_GUID job = JobOf(medium_);
  ASSERT_EQ(EntCheckObjectId(&job), SVC_OK);
  const std::vector<uint8_t> record =
      Read(job, DTB_ARCHIVE_COPY_RECORD, DTB_ARCHIVE_COPY_RECORD_BYTES);
  EXPECT_EQ(Get32(record.data()), 0u);
  EXPECT_EQ(Get32(record.data() + 4), 1u);
  EXPECT_EQ(Get32(record.data() + 8), 1u);
  EXPECT_EQ(Get32(record.data() + 12), 0x10u);
}

TEST_F(ArchiveTest, NoJobForAContinuationOrAStartPast2106) {
  struct Case {
    const char* what;
    bool continuation;
    uint32_t delay;
    uint32_t expected;
  };
  // A continuation is passed over with SVC_OK. A delay of 0xFFFFFFFF seconds added to the current
  // time exceeds 32 bits, and this must be refused, since a wrapped sum would give a start in the
  // past.
  const Case cases[] = {
      {"continuation", true, 5, SVC_OK},
      {"past 2106", false, 0xFFFFFFFF, SVC_BAD_ARGUMENT},
      {"unmarked", false, 5, SVC_OK},
  };
  for (const Case& c : cases) {
    DTBTSK_MEDIA entry{};
    entry.head.item.tag = medium_;
    std::strcpy(entry.head.name, "Weekly:4");
    entry.archiveRequested = std::strcmp(c.what, "unmarked") != 0 ? 1 : 0;
    entry.archiveSource = source_;
    entry.archiveDelay = c.delay;
    // A previous medium that isn't zero is what makes the entry a continuation.
    if (c.continuation) entry.previousMedium = SVC_GUID{{0x1002, 3, 3, 3}};
    if (entry.archiveRequested != 0) {
      EXPECT_EQ(LclScheduleArchive(&runner_->mount, &entry), c.expected) << c.what;
    }
    EXPECT_FALSE(HasJob(medium_)) << c.what;
  }
  // The whole list: an unmarked medium and one whose device has no archive record.
  const SVC_GUID other = Add(home_, OBJ_MEDIA, "Other");
  void* item = nullptr;
  ASSERT_EQ(SvcAddTaggedItemToLockedList(&runner_->media, &other, &item), SVC_OK);
  auto* failing = static_cast<DTBTSK_MEDIA*>(item);
  std::strcpy(failing->head.name, "Other");
  failing->archiveRequested = 1;
  // The loader has no archive property, so scheduling for this entry can't succeed. The other
  // entry in the list, set up by the fixture, got no signal in this test and is still unmarked.
  failing->archiveSource = loader_;
  // The walk reports success although one medium failed, so a medium that can't be scheduled
  // doesn't fail the caller.
  EXPECT_EQ(PrvMNTScheduleArchives(&runner_->mount, &runner_->media), SVC_OK);
  EXPECT_FALSE(HasJob(medium_));
  EXPECT_FALSE(HasJob(other, "Archive Other"));
}

TEST_F(ArchiveTest, AnExistingJobOfTheNameIsScheduledAgain) {
  SVC_GUID existing{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The job is made directly, with the name the scheduler would choose and below the same
    // medium, so that its lookup by name finds it.
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &medium_, DTB_OPTION_UNCHECKED,
                                    DTB_CLASS_JOB_VLD_COPY, 0, "Archive Weekly:4", &existing),
              SVC_OK);
  }
  ASSERT_EQ(Signal(medium_, source_, 0, 0, 30), SVC_OK);
  EXPECT_EQ(LclScheduleArchive(&runner_->mount, entry_), SVC_OK);
  // The id is unchanged, so the job was used again. The record read below shows that the new
  // request was written into it.
  EXPECT_TRUE(DtbSameObjectId(JobOf(medium_), existing));
  const std::vector<uint8_t> record =
      Read(existing, DTB_ARCHIVE_COPY_RECORD, DTB_ARCHIVE_COPY_RECORD_BYTES);
  EXPECT_EQ(Get32(record.data() + 1184), 0x1F00u);
}

// The copy job's property slot refusing the n-th of the four writes, as a full catalog would.
struct RefusedWrite {
  // The class slot holds a plain function pointer without an object, so the saved operation and
  // the refused id have to be static. Two of these guards at once would overwrite each other's
  // saved pointer.
  static inline DTB_CLASS_OPERATION engine = nullptr;
  static inline uint32_t refused = 0;  // the property id refused
  static uint32_t Put(void* block) {
    const auto* call = static_cast<DTB_PUT_CALL*>(block);
    // 19 is the status the tests expect back unchanged from LclScheduleArchive. Writes of other
    // properties go through to the engine's operation.
    if (call->propertyId == refused) return 19;
    return engine(block);
  }
  // Puts the slot in place for the scope, and the engine's back whatever the test does.
  explicit RefusedWrite(_tagDTBCLS* descriptor) : descriptor_(descriptor) {
    // The engine's operation has to be saved before the slot is replaced, or Put would end up
    // calling itself.
    engine = descriptor->PutProperty;
    descriptor->PutProperty = &RefusedWrite::Put;
  }
  ~RefusedWrite() { descriptor_->PutProperty = engine; }
  _tagDTBCLS* descriptor_;
};

TEST_F(ArchiveTest, AFailedWriteDeletesOnlyAJobMadeHere) {
  _tagDTBCLS* descriptor = EntGetClassEx(DTB_CLASS_JOB_VLD_COPY);
  ASSERT_NE(descriptor, nullptr);
  const RefusedWrite slot(descriptor);
  ASSERT_EQ(Signal(medium_, source_, 0, 0, 30), SVC_OK);
  const uint32_t writes[] = {DTB_ARCHIVE_JOB_OPTIONS, DTB_ARCHIVE_COPY_RECORD,
                             DTB_ARCHIVE_ENCRYPTION_PROPERTY, DTB_PRP_QUEUE};
  // Each pass refuses a different write and then checks that no job is left. This also gives the
  // next pass a clean start, since a leftover job would be taken for an existing one and be kept.
  for (uint32_t property : writes) {
    RefusedWrite::refused = property;
    EXPECT_EQ(LclScheduleArchive(&runner_->mount, entry_), 19u) << std::hex << property;
    EXPECT_FALSE(HasJob(medium_)) << std::hex << property;
  }
  // A job that was there before stays, whichever write fails.
  SVC_GUID existing{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &medium_, DTB_OPTION_UNCHECKED,
                                    DTB_CLASS_JOB_VLD_COPY, 0, "Archive Weekly:4", &existing),
              SVC_OK);
  }
  // The same four refusals are run against a job that was there first. The id is compared, not
  // just the presence, so deleting the job and making it anew would be noticed.
  for (uint32_t property : writes) {
    RefusedWrite::refused = property;
    EXPECT_EQ(LclScheduleArchive(&runner_->mount, entry_), 19u) << std::hex << property;
    EXPECT_TRUE(DtbSameObjectId(JobOf(medium_), existing)) << std::hex << property;
  }
}

}  // namespace
