// Tests of the copy job a backup with a copy policy leaves: the start time under the policy's
// delay and start-after time, the copy log name, the next copy set over existing copy jobs and
// their schedule stamps, and the scheduling itself on a running task: the copy job's records
// byte for byte, its schedule, reuse of an existing job (held while configured), rotation
// media sets, and what the job log says.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxcpy_int.h"
#include "dbsxfind_int.h"
#include "dbsxlock_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "joblog_records.h"
#include "sup/datetime.h"
#include "sup/message.h"

namespace {

using store_fixture::Get32;
using store_fixture::Put32;

constexpr uint32_t kNow = 1'700'000'000;

std::vector<uint8_t> Policy(uint32_t delayFlag, uint32_t delay, uint32_t afterFlag,
                            uint32_t after) {
  std::vector<uint8_t> policy(DTB_BVR_COPY_POLICY_BYTES);
  Put32(policy.data() + DTB_CPY_POLICY_DELAY_FLAG_AT, delayFlag);
  Put32(policy.data() + DTB_CPY_POLICY_DELAY_AT, delay);
  Put32(policy.data() + DTB_CPY_POLICY_AFTER_FLAG_AT, afterFlag);
  Put32(policy.data() + DTB_CPY_POLICY_AFTER_AT, after);
  return policy;
}

TEST(CopyStartTime, DelayThenNoEarlierThanTheStartAfterTime) {
  struct Case {
    const char* what;
    uint32_t delayFlag, delay, afterFlag, after;
    uint32_t status, start;
  };
  const Case cases[] = {
      {"no flags", 0, 30, 0, kNow + 3600, SVC_OK, kNow},
      {"delay 30 min", 1, 30, 0, 0, SVC_OK, kNow + 1800},
      {"start-after an hour ahead wins", 1, 30, 1, kNow + 3600, SVC_OK, kNow + 3600},
      {"start-after 10 min ahead loses", 1, 30, 1, kNow + 600, SVC_OK, kNow + 1800},
      {"start-after alone", 0, 0, 1, kNow + 600, SVC_OK, kNow + 600},
      {"start-after time 0", 0, 0, 1, 0, SVC_OK, kNow},
      {"start-after in the past", 0, 0, 1, kNow - 5, SVC_OK, kNow},
      {"past 2106", 1, 0xFFFFFFFF, 0, 0, SVC_BAD_ARGUMENT, 7},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> policy = Policy(c.delayFlag, c.delay, c.afterFlag, c.after);
    uint32_t start = 7;
    EXPECT_EQ(LclCopyStartTime(policy.data(), kNow, &start), c.status) << c.what;
    EXPECT_EQ(start, c.start) << c.what;
  }
}

class CopyJobTest : public bvr_fixture::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (HasFatalFailure()) return;
    As(CNT_JOB_BACKUP, 7, true);
    backupJob_ = Add(home_, CNT_JOB_BACKUP, "Daily");
    {
      const PrvTaskGuard lock(task_);
      ownJob_ = task_->jobId;
      task_->jobId = backupJob_;
    }
    suffix_ = SvcGetMessagePtr(DTB_MSG_CPY_LOG_SUFFIX);
    ASSERT_FALSE(suffix_.empty());
    // The policy on, copy set entry 0 with three copy sets.
    uint8_t* policy = runner_->copyPolicy;
    Put32(policy + DTB_CPY_POLICY_SETS_AT, 1);
    Put32(policy + DTB_CPY_POLICY_SETS_AT + 4, 1);
    Put32(policy + DTB_CPY_POLICY_SETS_AT + 4 + 12, 3);
    // The job holds the policy the runner read.
    ASSERT_EQ(Put(engine_, backupJob_, DTB_CPY_COPY_SETS,
                  std::vector<uint8_t>(policy + DTB_CPY_POLICY_SETS_AT,
                                       policy + DTB_CPY_POLICY_SETS_AT + DTB_CPY_COPY_SETS_BYTES)),
              SVC_OK);
  }

  void TearDown() override {
    if (task_ != nullptr) {
      const PrvTaskGuard lock(task_);
      task_->jobId = ownJob_;
    }
    RunnerTest::TearDown();
  }

  void SetInfo(uint32_t at, const char* name, uint32_t runTime = 0, uint32_t index = 0,
               const char* main = "", const char* set = "") {
    std::vector<uint8_t> info(DTB_CPY_SET_INFO_BYTES);
    std::strcpy(reinterpret_cast<char*>(info.data() + at), name);
    Put32(info.data(), runTime);
    Put32(info.data() + 4, index);
    std::strcpy(reinterpret_cast<char*>(info.data() + 16), main);
    std::strcpy(reinterpret_cast<char*>(info.data() + 272), set);
    ASSERT_EQ(Put(engine_, backupJob_, DTB_PROPERTY_ROTATION_STATE, info), SVC_OK);
  }

  SVC_GUID Find(const SVC_GUID& parent, const std::string& name) {
    SVC_GUID found{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsFindObject(&engine_, &parent, name.c_str(), 0, &found);
    }
    return status == SVC_OK ? found : SVC_GUID{};
  }

  SVC_GUID AddCopyJob(const SVC_GUID& parent, const std::string& name, uint32_t stamp) {
    const SVC_GUID id = Add(parent, CNT_JOB_COPY, name.c_str());
    if (stamp != 0) {
      std::vector<uint8_t> header(DTB_QUEUE_HEADER_BYTES);
      Put32(header.data() + 332, stamp);
      EXPECT_EQ(Put(engine_, id, DTB_PROPERTY_SCHEDULE_HEADER, header), SVC_OK);
    }
    return id;
  }

  std::string NextCopySet(uint32_t count, const char* main = nullptr, const char* set = nullptr) {
    std::string name = "unset";
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          LclDetermineNextCopySet(&engine_, &backupJob_, main != nullptr ? "Copy sets" : nullptr,
                                  main, set, count, &name),
          SVC_OK);
    }
    return name;
  }

  uint32_t Schedule() {
    return Locked([&] { return PrvBkpCpyScheduleCopy(runner_.get()); });
  }

  std::vector<uint8_t> Read(const SVC_GUID& id, uint32_t property, uint32_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK) << std::hex << property;
    return data;
  }

  bool HasCopyJob(const SVC_GUID& parent, const std::string& name) {
    const SVC_GUID found = Find(parent, name);
    return EntCheckObjectId(&found) == SVC_OK;
  }

  // The backup job rotates: a weekly schedule with a rotation preset, written by the engine.
  void RotationSchedule() {
    std::vector<uint8_t> queue(DTB_QUEUE_BYTES);
    auto* record = reinterpret_cast<_tagDTBPRP_QUEUE*>(queue.data());
    record->rotationAllowed = 1;
    ASSERT_EQ(EntQueueSetQueueType(record, DTB_CPY_QUEUE_TYPE_REPEATEDLY), SVC_OK);
    ASSERT_EQ(EntQueueSetRotationType(record, DTB_ROTATION_SIMPLE4), SVC_OK);
    ASSERT_NE(EntQueueIsQueueRotation(record), 0u);
    ASSERT_EQ(Put(engine_, backupJob_, DTB_PRP_QUEUE, queue), SVC_OK);
  }

  std::vector<joblog_records::Line> LogLines() {
    std::vector<joblog_records::Line> copy;
    for (const auto& line : joblog_records::Lines(HiveBytes(ownJob_, task_->logNumber)))
      if ((line.type & 0xFF000000) == DTB_CPY_LOG_SECTION) copy.push_back(line);
    return copy;
  }

  SVC_GUID backupJob_{};
  SVC_GUID ownJob_{};
  std::string suffix_;
};

TEST_F(CopyJobTest, TheCopyLogNameTakesTheSuffixBeforeTheExtension) {
  struct Case {
    std::string name, expected;
  };
  const std::string longName(511 - suffix_.size(), 'x');
  const Case cases[] = {
      {"logs/backup.log", "logs/backup" + suffix_ + ".log"},
      {"a.b/c", "a.b/c" + suffix_},
      {"c:\\logs.d\\run.1.txt", "c:\\logs.d\\run.1" + suffix_ + ".txt"},
      {"plain", "plain" + suffix_},
      {"", ""},
      {longName, longName + suffix_},  // 511 bytes and the end: fits
      {longName + "y", ""},            // one more does not
  };
  for (const Case& c : cases) EXPECT_EQ(LclGenerateCopyJobLogName(c.name.c_str()), c.expected);
}

TEST_F(CopyJobTest, TheNextCopySetIsTheFirstMissingThenTheOneAfterTheNewest) {
  EXPECT_EQ(NextCopySet(3), "Copy set 1");
  const SVC_GUID first = AddCopyJob(backupJob_, "Copy set 1", 0);
  AddCopyJob(backupJob_, "Copy set 2", 0);
  EXPECT_EQ(NextCopySet(3), "Copy set 3");
  const SVC_GUID third = AddCopyJob(backupJob_, "Copy set 3", 0);
  // No stamp yet anywhere: set 2 (set 1 when there is only one).
  EXPECT_EQ(NextCopySet(3), "Copy set 2");
  EXPECT_EQ(NextCopySet(1), "Copy set 1");
  struct Step {
    SVC_GUID job;
    uint32_t stamp;
    const char* next;
  };
  const Step steps[] = {
      {Find(backupJob_, "Copy set 2"), 500, "Copy set 3"},  // set 2 most recent
      {third, 900, "Copy set 1"},                           // set 3 most recent: wraps
      {first, 900, "Copy set 2"},  // a tie with set 3 keeps the earlier set, 1
  };
  std::vector<uint8_t> header(DTB_QUEUE_HEADER_BYTES);
  for (const Step& step : steps) {
    Put32(header.data() + 332, step.stamp);
    ASSERT_EQ(Put(engine_, step.job, DTB_PROPERTY_SCHEDULE_HEADER, header), SVC_OK);
    EXPECT_EQ(NextCopySet(3), step.next) << step.stamp;
  }
}

TEST_F(CopyJobTest, ARotationsCopySetsAreLookedUpInItsMediaSetFolder) {
  EXPECT_EQ(NextCopySet(2, "Rotation", "Weekly"), "Copy set 1");
  SVC_GUID parent = backupJob_;
  for (const char* folder : {"Copy sets", "Rotation", "Weekly"}) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(PrvRotAddRotationComponent(&engine_, &parent, folder, &id), SVC_OK);
    }
    parent = id;
  }
  AddCopyJob(parent, "Weekly - Copy set 1", 10);
  // A copy set of the plain name in the folder is not the media set's.
  AddCopyJob(parent, "Copy set 2", 20);
  EXPECT_EQ(NextCopySet(2, "Rotation", "Weekly"), "Copy set 2");
  AddCopyJob(parent, "Weekly - Copy set 2", 5);
  EXPECT_EQ(NextCopySet(2, "Rotation", "Weekly"), "Copy set 2");
}

TEST_F(CopyJobTest, TheCopyJobIsConfiguredFromThePolicyAndTheBackup) {
  SetInfo(1056, "Copy set 2");
  uint8_t* policy = runner_->copyPolicy;
  Put32(policy + DTB_CPY_POLICY_DELAY_FLAG_AT, 1);
  Put32(policy + DTB_CPY_POLICY_DELAY_AT, 15);
  uint8_t* devices = policy + DTB_CPY_POLICY_DEVICES_AT;
  Put32(devices + 0, 0x2);  // media options
  DtbPutObjectId(devices + 660, SVC_GUID{{0x1002, 9, 9, 9}});
  Put32(devices + 916, 0x200);
  Put32(devices + 984, 1);  // rename on overwrite
  for (uint32_t i = 0; i < DTB_CPY_ENCRYPTION_BYTES; ++i)
    policy[DTB_CPY_POLICY_ENCRYPTION_AT + i] = static_cast<uint8_t>(i * 3 + 1);
  Put32(policy + DTB_CPY_POLICY_ENCRYPTION_AT + 904, 1);
  std::strcpy(runner_->deviceOptions.mediaName, "Daily media");
  std::strcpy(runner_->deviceOptions.secondText, "second");
  std::vector<uint8_t> log(DTB_LOG_OPTIONS_BYTES);
  Put32(log.data(), 0x100);
  std::strcpy(reinterpret_cast<char*>(log.data() + 4), "logs/backup.log");
  ASSERT_EQ(Put(engine_, backupJob_, DTB_PROPERTY_LOG_OPTIONS, log), SVC_OK);
  const std::vector<uint8_t> filter = Pattern(DTB_CPY_BARCODE_FILTER_BYTES, 4);
  ASSERT_EQ(Put(engine_, backupJob_, DTB_CPY_BARCODE_FILTER, filter), SVC_OK);
  // Media: one written, one only listed, one written; a drive of the backup.
  const SVC_GUID written = AddMedium("Tape 1");
  const SVC_GUID unused = AddMedium("Tape 2");
  const SVC_GUID also = AddMedium("Tape 3");
  AddItem<DTBTSK_MEDIA>(&runner_->media, written, "Tape 1")->state = DTB_MEDIA_USED;
  AddItem<DTBTSK_MEDIA>(&runner_->media, unused, "Tape 2")->state = DTB_MEDIA_COUNTED;
  AddItem<DTBTSK_MEDIA>(&runner_->media, also, "Tape 3")->state = DTB_MEDIA_USED | 1;
  const SVC_GUID machine = Add(root_, CNT_DRV_MACHINE, "Host");
  const SVC_GUID drive = Add(machine, bvr_fixture::kTapeDrive, "Drive");
  AddItem<DTBTSK_DEVICE>(&runner_->devices, drive, "Drive");

  uint32_t before = 0;
  ASSERT_EQ(SvcGetTime(&before), SVC_OK);
  ASSERT_EQ(Schedule(), SVC_OK);
  uint32_t after = 0;
  ASSERT_EQ(SvcGetTime(&after), SVC_OK);
  const SVC_GUID copy = Find(backupJob_, "Copy set 2");
  ASSERT_EQ(EntCheckObjectId(&copy), SVC_OK);

  std::vector<uint8_t> golden(DTB_CPY_OPTIONS_BYTES);
  Put32(golden.data() + 0, 0x8002);
  Put32(golden.data() + 4, 0x2);
  DtbPutObjectId(golden.data() + 16, drive);
  DtbPutObjectId(golden.data() + 272, written);
  DtbPutObjectId(golden.data() + 288, also);
  DtbPutObjectId(golden.data() + 528, SVC_GUID{{0x1002, 9, 9, 9}});
  DtbPutObjectId(golden.data() + 784, copy);
  std::strcpy(reinterpret_cast<char*>(golden.data() + 800), "Daily media");
  std::strcpy(reinterpret_cast<char*>(golden.data() + 1056), "second");
  Put32(golden.data() + 1184, 0x100);  // a tape drive's kind
  Put32(golden.data() + 1248, 0x200);
  Put32(golden.data() + 1312, 1);
  Put32(golden.data() + 1316, 1);
  EXPECT_EQ(Read(copy, DTB_CPY_OPTIONS, DTB_CPY_OPTIONS_BYTES), golden);

  const std::vector<uint8_t> copyLog = Read(copy, DTB_PROPERTY_LOG_OPTIONS, DTB_LOG_OPTIONS_BYTES);
  EXPECT_EQ(Get32(copyLog.data()), 0x107u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copyLog.data() + 4)),
            "logs/backup" + suffix_ + ".log");
  const std::vector<uint8_t> encryption = Read(copy, DTB_CPY_ENCRYPTION, DTB_CPY_ENCRYPTION_BYTES);
  EXPECT_EQ(0, std::memcmp(encryption.data(), policy + DTB_CPY_POLICY_ENCRYPTION_AT, 904));
  EXPECT_EQ(Read(copy, DTB_CPY_BARCODE_FILTER, DTB_CPY_BARCODE_FILTER_BYTES), filter);
  std::vector<uint8_t> sets(DTB_CPY_COPY_SETS_BYTES);
  std::memcpy(sets.data(), policy + DTB_CPY_POLICY_SETS_AT, sets.size());
  EXPECT_EQ(Read(backupJob_, DTB_CPY_COPY_SETS, DTB_CPY_COPY_SETS_BYTES), sets);

  // The copy job's schedule: once, from the start, for the backup's starter, stamped now.
  const std::vector<uint8_t> queue = Read(copy, DTB_PRP_QUEUE, DTB_QUEUE_BYTES);
  const uint32_t start = Get32(queue.data() + offsetof(_tagDTBPRP_QUEUE, startTime));
  EXPECT_EQ(Get32(queue.data() + offsetof(_tagDTBPRP_QUEUE, queueType)), 2u);
  EXPECT_GE(start, before + 900);
  EXPECT_LE(start, after + 900);
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(queue.data() + 8), task_->userId));
  const uint32_t stamp = Get32(queue.data() + 332);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].first.find("Copy set 2"), std::string::npos) << lines[0].first;
  EXPECT_EQ(lines[1].first, SvcGetMessagePtr(DTB_MSG_CPY_START));
  EXPECT_EQ(lines[1].value, start);
}

TEST_F(CopyJobTest, ThePolicysOwnBarcodeFilterIsWrittenInsteadOfTheBackups) {
  SetInfo(1056, "Copy set 1");
  ASSERT_EQ(
      Put(engine_, backupJob_, DTB_CPY_BARCODE_FILTER, Pattern(DTB_CPY_BARCODE_FILTER_BYTES, 4)),
      SVC_OK);
  const std::vector<uint8_t> own = [] {
    std::vector<uint8_t> data = Pattern(DTB_CPY_BARCODE_FILTER_BYTES, 9);
    Put32(data.data(), 0x1);
    return data;
  }();
  std::memcpy(runner_->copyPolicy + DTB_CPY_POLICY_FILTER_AT, own.data(), own.size());
  ASSERT_EQ(Schedule(), SVC_OK);
  const SVC_GUID copy = Find(backupJob_, "Copy set 1");
  ASSERT_EQ(EntCheckObjectId(&copy), SVC_OK);
  EXPECT_EQ(Read(copy, DTB_CPY_BARCODE_FILTER, DTB_CPY_BARCODE_FILTER_BYTES), own);
}

// The copy job's property slot watching the configuration: whether the job was held at each
// write, and refusing one property when asked.
struct WatchedWrite {
  static inline DTB_CLASS_OPERATION engine = nullptr;
  static inline uint32_t refused = 0;
  static inline std::vector<bool> held;
  static uint32_t Put(void* block) {
    const auto* call = static_cast<DTB_PUT_CALL*>(block);
    held.push_back(PrvIsObjectLocked(*call->objectId));
    if (call->propertyId == refused) return 19;
    return engine(block);
  }
  explicit WatchedWrite(_tagDTBCLS* descriptor) : descriptor_(descriptor) {
    engine = descriptor->PutProperty;
    refused = 0;
    held.clear();
    descriptor->PutProperty = &WatchedWrite::Put;
  }
  ~WatchedWrite() { descriptor_->PutProperty = engine; }
  _tagDTBCLS* descriptor_;
};

TEST_F(CopyJobTest, AnExistingCopyJobIsReusedAndHeldWhileConfigured) {
  SetInfo(1056, "Copy set 3");
  const SVC_GUID existing = AddCopyJob(backupJob_, "Copy set 3", 0);
  _tagDTBCLS* descriptor = EntGetClassEx(CNT_JOB_COPY);
  ASSERT_NE(descriptor, nullptr);
  {
    const WatchedWrite slot(descriptor);
    ASSERT_EQ(Schedule(), SVC_OK);
    ASSERT_FALSE(WatchedWrite::held.empty());
    for (bool held : WatchedWrite::held) EXPECT_TRUE(held);
  }
  EXPECT_TRUE(DtbSameObjectId(Find(backupJob_, "Copy set 3"), existing));
  EXPECT_FALSE(PrvIsObjectLocked(existing));
  EXPECT_EQ(Get32(Read(existing, DTB_CPY_OPTIONS, DTB_CPY_OPTIONS_BYTES).data() + 1316), 1u);
}

TEST_F(CopyJobTest, AFailedWriteIsTheStatusAndTheLogSaysSo) {
  SetInfo(1056, "Copy set 1");
  _tagDTBCLS* descriptor = EntGetClassEx(CNT_JOB_COPY);
  ASSERT_NE(descriptor, nullptr);
  const WatchedWrite slot(descriptor);
  WatchedWrite::refused = DTB_PRP_QUEUE;
  EXPECT_EQ(Schedule(), 19u);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, SvcGetMessagePtr(DTB_MSG_CPY_NOT_SCHEDULED));
  EXPECT_EQ(lines[1].value, 19u);
}

TEST_F(CopyJobTest, NothingIsScheduledWithoutAPolicyASetNameOrAnEntry) {
  struct Case {
    const char* what;
    uint32_t policyOn;
    const char* name;
    uint32_t runTime;
    uint32_t index;
    bool rotation;
  };
  const Case cases[] = {
      {"policy off", 0, "Copy set 1", 0, 0, false},
      {"empty copy set name", 1, "", 0, 0, false},
      {"rotation, no run recorded", 1, "Copy set 1", 0, 0, true},
      {"rotation, media set index 9", 1, "Copy set 1", kNow, 9, true},
      {"rotation, entry not in use", 1, "Copy set 1", kNow, 3, true},
  };
  for (const Case& c : cases) {
    Put32(runner_->copyPolicy + DTB_CPY_POLICY_SETS_AT, c.policyOn);
    if (c.rotation) RotationSchedule();
    // A manual rotation run takes the current copy set name, any other the next.
    SetInfo(c.rotation ? 1312 : 1056, c.name, c.runTime, c.index, "Rotation", "Weekly");
    EXPECT_EQ(Schedule(), SVC_OK) << c.what;
    EXPECT_FALSE(HasCopyJob(backupJob_, "Copy set 1")) << c.what;
    EXPECT_FALSE(HasCopyJob(backupJob_, "Copy sets")) << c.what;
    EXPECT_TRUE(LogLines().empty()) << c.what;
  }
}

TEST_F(CopyJobTest, AManualRotationRunCopiesIntoItsMediaSetsFolder) {
  RotationSchedule();
  // The next name would be the scheduled run's: a manual run takes the current one.
  SetInfo(1312, "Copy set 1", kNow, 0, "Rotation", "Weekly");
  ASSERT_EQ(Schedule(), SVC_OK);
  SVC_GUID parent = backupJob_;
  for (const char* folder : {"Copy sets", "Rotation", "Weekly"}) {
    parent = Find(parent, folder);
    ASSERT_EQ(EntCheckObjectId(&parent), SVC_OK) << folder;
  }
  const SVC_GUID copy = Find(parent, "Weekly - Copy set 1");
  ASSERT_EQ(EntCheckObjectId(&copy), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(
      DtbGetObjectId(Read(copy, DTB_CPY_OPTIONS, DTB_CPY_OPTIONS_BYTES).data() + 784), copy));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].first, SvcGetMessagePtr(DTB_MSG_CPY_MEDIA_SET));
  EXPECT_EQ(lines[2].second, "Weekly");
}

TEST_F(CopyJobTest, TheNextCopySetIsStoredInTheSetInformation) {
  AddCopyJob(backupJob_, "Copy set 1", 0);
  AddCopyJob(backupJob_, "Copy set 2", 0);
  SetInfo(1056, "stale");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvBkpCpyUpdateNextCopySet(&engine_, &backupJob_, nullptr), SVC_OK);
  }
  const std::vector<uint8_t> info =
      Read(backupJob_, DTB_PROPERTY_ROTATION_STATE, DTB_CPY_SET_INFO_BYTES);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 1056), "Copy set 3");
  // With the policy off nothing is computed and nothing written.
  std::vector<uint8_t> off(DTB_CPY_COPY_SETS_BYTES);
  ASSERT_EQ(Put(engine_, backupJob_, DTB_CPY_COPY_SETS, off), SVC_OK);
  SetInfo(1056, "kept");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvBkpCpyUpdateNextCopySet(&engine_, &backupJob_, nullptr), SVC_OK);
  }
  EXPECT_STREQ(
      reinterpret_cast<const char*>(
          Read(backupJob_, DTB_PROPERTY_ROTATION_STATE, DTB_CPY_SET_INFO_BYTES).data() + 1056),
      "kept");
}

TEST_F(CopyJobTest, ARunByHandOfABackupNamesTheNextCopySetAtItsEnd) {
  // A job run by hand has no queued object; only a backup job's end moves its copy set on.
  struct Case {
    const char* what;
    uint32_t classId;
    const char* next;
  };
  const Case cases[] = {
      {"a backup job", CNT_JOB_BACKUP, "Copy set 2"},
      {"a restore job", 0x341, "kept"},
  };
  AddCopyJob(backupJob_, "Copy set 1", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetInfo(1056, "kept");
    DTB_QUEUE_TASK ended{};
    ended.jobId = backupJob_;
    ended.classId = c.classId;
    ended.request = &engine_;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvCompleteQueueTask(&ended), SVC_OK);
    }
    EXPECT_STREQ(
        reinterpret_cast<const char*>(
            Read(backupJob_, DTB_PROPERTY_ROTATION_STATE, DTB_CPY_SET_INFO_BYTES).data() + 1056),
        c.next);
  }
}

}  // namespace
