// Tests of media rotation: a set group's advance after a run, the set folders a rotating backup
// job keeps below itself, and the reset of a job whose schedule stops rotating.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxjob_int.h"
#include "dbsxrot_int.h"
#include "dtb/schedule.h"
#include "store_fixture.h"
#include "task_standin.h"

namespace {

using namespace store_fixture;

// Checks media rotation at two levels. The first test advances set groups in a bare schedule
// record held in memory, without a store. The others add job objects to the fixture's store, run
// the rotation setup or reset on them under the database lock, then read the job's properties back
// as raw bytes and list the objects below it, so results are judged by what was stored.
constexpr uint32_t kBackup = 0x340;
constexpr uint32_t kRestore = 0x341;

using Record = std::vector<uint8_t>;
_tagDTBPRP_QUEUE* Q(Record& record) {
  // The record is viewed in place, so the vector needs at least DTB_QUEUE_BYTES bytes and must not
  // be resized while the pointer is in use.
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
}
uint32_t StartOf(const Record& record) {
  return reinterpret_cast<const _tagDTBPRP_QUEUE*>(record.data())->startTime;
}

TEST(RotationSetTest, AGroupAdvancesToItsNextSetAndWrapsAtItsCount) {
  struct Case {
    uint32_t group;
    uint32_t enabled;
    uint32_t count;
    uint32_t current;
    uint32_t after;
  };
  // The current set counts from 0, so with 3 sets a group goes from 0 to 1, and from 2 back to 0.
  // A count of 0 or 1 leaves it at 0.
  const Case cases[] = {
      {3, 1, 3, 0, 1}, {3, 1, 3, 2, 0}, {4, 1, 5, 4, 0},
      {5, 1, 0, 0, 0}, {6, 1, 1, 0, 0}, {2, 0, 3, 1, 1},  // a group not in use stays
  };
  for (const Case& c : cases) {
    Record record(DTB_QUEUE_BYTES, 0);
    _tagDTBQUEUE_SET_INFO& set = Q(record)->mediaSetInfo[c.group];
    set.enabled = c.enabled;
    set.setCount = c.count;
    set.currentSet = c.current;
    // Taken once the inputs are in place. Putting currentSet back after the check lets one
    // comparison of the whole record show that no other byte moved.
    const Record before = record;
    PrvRotAdvanceSet(record.data(), c.group);
    EXPECT_EQ(set.currentSet, c.after) << "group " << c.group << " count " << c.count;
    set.currentSet = c.current;
    EXPECT_EQ(record, before) << "nothing else changes";
  }
  Record record(DTB_QUEUE_BYTES, 0);
  const Record before = record;
  // Group numbers that must leave the record as it is; 0xFFFFFFFF is also what the setup reports
  // for a job that does not rotate.
  PrvRotAdvanceSet(record.data(), 8);
  PrvRotAdvanceSet(record.data(), 0xFFFFFFFF);
  EXPECT_EQ(record, before);
}

class RotationTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!HasFatalFailure()) tasks_.emplace();
  }
  void TearDown() override {
    // Taken down before the store, the reverse of SetUp.
    tasks_.reset();
    StoreTest::TearDown();
  }
  SVC_GUID AddJob(uint32_t classId, const char* name) {
    SVC_GUID id{};
    EXPECT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK);
    Unlock();
    return id;
  }
  // A zeroed record that is allowed to rotate, repeats and uses the SIMPLE4 scheme. Tests take its
  // start time from the record through StartOf instead of assuming a value.
  static Record Rotating() {
    Record record(DTB_QUEUE_BYTES, 0);
    Q(record)->rotationAllowed = 1;
    EXPECT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_REPEATEDLY), SVC_OK);
    EXPECT_EQ(EntQueueSetRotationType(Q(record), DTB_ROTATION_SIMPLE4), SVC_OK);
    return record;
  }
  uint32_t Setup(const SVC_GUID& job, uint32_t time, const Record& schedule, uint32_t* group) {
    EXPECT_EQ(Lock(), SVC_OK);
    // The status is kept and returned after Unlock, so a failed setup reaches the caller's check
    // with the lock already released.
    const uint32_t status = PrvRotSetupRotationEx(&engine_, time, schedule.data(), &job, group);
    Unlock();
    return status;
  }
  // Every object below the job, depth first.
  std::vector<SVC_GUID> Below(const SVC_GUID& job) {
    std::vector<SVC_GUID> found;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    // Collect is a plain function without captures, so the variant carries the address of the
    // local vector to it.
    data.value.pointer = &found;
    EXPECT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsEnumObject(&engine_, &job, DTB_ENUM_NO_ROOT | 0x8, Collect, &data), SVC_OK);
    Unlock();
    return found;
  }
  static uint32_t Collect(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
    static_cast<std::vector<SVC_GUID>*>(data->value.pointer)->push_back(object->objectId);
    return SVC_OK;
  }
  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t property, size_t length) {
    std::vector<uint8_t> data(length);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK) << std::hex << property;
    return data;
  }

  std::optional<task_standin::TaskClassStandIn> tasks_;
};

TEST_F(RotationTest, TwoRunsInOneSetFindTheFoldersTheFirstMade) {
  const SVC_GUID job = AddJob(kBackup, "Rotating");
  const Record schedule = Rotating();
  const uint32_t first = StartOf(schedule);
  uint32_t group = 0;
  ASSERT_EQ(Setup(job, first, schedule, &group), SVC_OK);
  EXPECT_NE(group, 0xFFFFFFFFu);
  // The folders form a chain of main, group and set, and the walk goes depth first, so the last id
  // found is the set folder.
  const std::vector<SVC_GUID> folders = Below(job);
  EXPECT_EQ(folders.size(), 3u) << "main, group and set folder";
  const std::vector<uint8_t> media = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  // The device options hold the media folder's id at offset 404 and again at offset 4; both have
  // to name the new set folder.
  const SVC_GUID folder = GetId(media.data() + 404);
  EXPECT_TRUE(Same(GetId(media.data() + 4), folder));
  EXPECT_TRUE(Same(folder, folders.back())) << "the set folder is the job's media folder";
  const std::vector<uint8_t> options = Property(job, DTB_PROPERTY_BVR_OPTIONS, 31);
  EXPECT_EQ(Get32(options.data()) & 0x2, 0x2u) << "media from the rotation folder";
  const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  // The rotation state begins with the time of the run, followed at offset 4 by the group that was
  // chosen.
  EXPECT_EQ(Get32(state.data()), first);
  EXPECT_EQ(Get32(state.data() + 4), group);

  uint32_t again = 0;
  // The same time falls in the same set, so this run has to return the same group and reuse the
  // three folders.
  ASSERT_EQ(Setup(job, first, schedule, &again), SVC_OK);
  EXPECT_EQ(again, group);
  EXPECT_EQ(Below(job).size(), folders.size()) << "the second run creates no folder";
}

TEST_F(RotationTest, JobsThatDoNotRotateAreLeftAlone) {
  const SVC_GUID restore = AddJob(kRestore, "Restore");
  const SVC_GUID plain = AddJob(kBackup, "Plain");
  Record daily(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(EntQueueSetQueueType(Q(daily), DTB_QUEUE_SELECTED), SVC_OK);
  // A nonzero fill makes any write to the state visible, even one that only clears it.
  const std::vector<uint8_t> kState(1568, 0x5A);
  struct Case {
    SVC_GUID job;
    Record schedule;
  };
  // A restore job with a rotating schedule, and a backup job whose schedule does not rotate.
  for (const Case& c : {Case{restore, Rotating()}, Case{plain, daily}}) {
    const SVC_GUID& job = c.job;
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, kState), SVC_OK);
    // Starts at 0 so that reading 0xFFFFFFFF afterwards proves the setup itself reported that
    // there is no group.
    uint32_t group = 0;
    EXPECT_EQ(Setup(job, StartOf(c.schedule), c.schedule, &group), SVC_OK);
    EXPECT_EQ(group, 0xFFFFFFFFu);
    EXPECT_TRUE(Below(job).empty());
    EXPECT_EQ(Property(job, DTB_PROPERTY_ROTATION_STATE, 1568), kState)
        << "the rotation state is untouched";
  }
}

TEST_F(RotationTest, StoppingTheRotationKeepsWhatTheUserSetAndForgetsTheFolder) {
  const SVC_GUID job = AddJob(kBackup, "Stopping");
  const Record schedule = Rotating();
  uint32_t group = 0;
  ASSERT_EQ(Setup(job, StartOf(schedule), schedule, &group), SVC_OK);
  std::vector<uint8_t> media = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  // Marks three fields, at offsets 0, 276 and 980, after the rotation has been set up. The rest of
  // the property goes back as read, so the folder id at 404 is still the rotation's when the reset
  // runs.
  Put32(media.data(), 0x1234);
  std::strcpy(reinterpret_cast<char*>(media.data() + 276), "kept text");
  Put32(media.data() + 980, 3);
  ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, media), SVC_OK);
  ASSERT_EQ(Lock(), SVC_OK);
  ASSERT_EQ(PrvRotSetupNonRotation(&engine_, &job), SVC_OK);
  Unlock();
  const std::vector<uint8_t> reset = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  EXPECT_EQ(Get32(reset.data()), 0x1234u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reset.data() + 276), "kept text");
  EXPECT_EQ(Get32(reset.data() + 980), 3u);
  // The reset points the target at the job itself instead of clearing it, so the set folder is no
  // longer named there.
  EXPECT_TRUE(Same(GetId(reset.data() + 404), job)) << "media target 0 is the job again";
  const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  // Only the first 528 of the 1568 bytes are compared. They include the run time and group number
  // that the setup stored at offsets 0 and 4.
  EXPECT_EQ(std::vector<uint8_t>(state.begin(), state.begin() + 528), std::vector<uint8_t>(528, 0));
}

}  // namespace
