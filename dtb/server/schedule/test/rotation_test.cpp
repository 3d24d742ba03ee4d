// Tests of media rotation: a set group's advance after a run, the set folders a rotating backup
// job keeps below itself, the folder work when its schedule changes, the reset of a job whose
// schedule stops rotating, and the backup job's schedule write with its copy-set record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxcpy_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxjob_int.h"
#include "dbsxque_int.h"
#include "dbsxrot_int.h"
#include "dbsxtsk_int.h"
#include "dtb/schedule.h"
#include "store_fixture.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/timer.h"
#include "task_standin.h"

namespace {

using namespace store_fixture;

// The class ids that AddJob takes. Jobs of the first are set up for rotation; the second gives the
// counterexample that is left alone even with a rotating schedule.
constexpr uint32_t kBackup = 0x340;
constexpr uint32_t kRestore = 0x341;

using Record = std::vector<uint8_t>;
// Views the record's bytes in place, so a write through the pointer changes the vector. The
// pointer holds only as long as the vector is neither resized nor destroyed, and the record must
// be DTB_QUEUE_BYTES long.
_tagDTBPRP_QUEUE* Q(Record& record) {
  return reinterpret_cast<_tagDTBPRP_QUEUE*>(record.data());
}
uint32_t StartOf(const Record& record) {
  return reinterpret_cast<const _tagDTBPRP_QUEUE*>(record.data())->startTime;
}

// Works on records in memory, without a store. An advance adds one and wraps at the count: with 3
// sets, 0 becomes 1, and 2 becomes 0 because 3 is no valid index. A count of 0 or 1 leaves the
// index at 0, and a group whose enabled word is 0 keeps its index.
TEST(RotationSetTest, AGroupAdvancesToItsNextSetAndWrapsAtItsCount) {
  struct Case {
    uint32_t group;
    uint32_t enabled;
    uint32_t count;
    uint32_t current;
    uint32_t after;
  };
  const Case cases[] = {
      {3, 1, 3, 0, 1}, {3, 1, 3, 2, 0}, {4, 1, 5, 4, 0},
      {5, 1, 0, 0, 0}, {6, 1, 1, 0, 0}, {2, 0, 3, 1, 1},  // a group not in use stays
  };
  for (const Case& c : cases) {
    Record record(DTB_QUEUE_BYTES, 0);
    // A reference into the record's own bytes: the three values set here are part of the copy
    // taken below.
    _tagDTBQUEUE_SET_INFO& set = Q(record)->mediaSetInfo[c.group];
    set.enabled = c.enabled;
    set.setCount = c.count;
    set.currentSet = c.current;
    const Record before = record;
    PrvRotAdvanceSet(record.data(), c.group);
    EXPECT_EQ(set.currentSet, c.after) << "group " << c.group << " count " << c.count;
    // Putting the old index back takes out the one change that is allowed, so comparing the whole
    // record shows a stray write anywhere else.
    set.currentSet = c.current;
    EXPECT_EQ(record, before) << "nothing else changes";
  }
  Record record(DTB_QUEUE_BYTES, 0);
  const Record before = record;
  // Group numbers outside the table, one just past the end and one at the top of the range, must
  // leave the whole record as it was.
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
    tasks_.reset();
    StoreTest::TearDown();
  }
  // Adds the job below home_ and returns its id. The checks inside are EXPECTs, so a failed add
  // marks the test as failed but still returns an id. Names should differ between jobs of one
  // test, as they share the same parent.
  SVC_GUID AddJob(uint32_t classId, const char* name) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(
          DtbClsAddSimpleObject(&engine_, &home_, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
          SVC_OK);
    }
    return id;
  }
  // Builds a rotating schedule in memory. Nothing is stored, so a test can hand it to Setup alone
  // or write it to a job first.
  static Record Rotating() {
    Record record(DTB_QUEUE_BYTES, 0);
    Q(record)->rotationAllowed = 1;
    EXPECT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_REPEATEDLY), SVC_OK);
    EXPECT_EQ(EntQueueSetRotationType(Q(record), DTB_ROTATION_SIMPLE4), SVC_OK);
    return record;
  }
  // Calls the rotation setup directly, as a run at the given time would need it, without writing
  // the schedule to the job. The set group comes back through the pointer, and 0xFFFFFFFF there
  // means that the job does not rotate.
  uint32_t Setup(const SVC_GUID& job, uint32_t time, const Record& schedule, uint32_t* group) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = PrvRotSetupRotationEx(&engine_, time, schedule.data(), &job, group);
    }
    return status;
  }
  // Every object below the job, depth first.
  std::vector<SVC_GUID> Below(const SVC_GUID& job) {
    // The enumeration hands its variant on to Collect, so the address of this vector travels in it
    // as a plain pointer. The vector outlives the call, which ends before the method returns.
    std::vector<SVC_GUID> found;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &found;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsEnumObject(&engine_, &job, DTB_ENUM_NO_ROOT | 0x8, Collect, &data), SVC_OK);
    }
    return found;
  }
  // The callback for Below: it casts the pointer back to the vector's type, which must stay the
  // same in both places, and returns SVC_OK so that the walk goes on.
  static uint32_t Collect(const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* data) {
    static_cast<std::vector<SVC_GUID>*>(data->value.pointer)->push_back(object->objectId);
    return SVC_OK;
  }
  // Reads with the engine's own request. A client's read of the rotation state can differ from it,
  // as AClientReadsNoNextRunOfAJobATaskRuns shows. The length must be the property's full size,
  // since the tests index into the result by fixed offsets.
  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t property, size_t length) {
    std::vector<uint8_t> data(length);
    EXPECT_EQ(Get(engine_, id, property, &data), SVC_OK) << std::hex << property;
    return data;
  }

  std::optional<task_standin::TaskClassStandIn> tasks_;
};

// Sets the same run up twice. The first call has to make the folder chain and point the job's
// media settings at its end; the second has to find that chain and return the same group.
TEST_F(RotationTest, TwoRunsInOneSetFindTheFoldersTheFirstMade) {
  const SVC_GUID job = AddJob(kBackup, "Rotating");
  const Record schedule = Rotating();
  const uint32_t first = StartOf(schedule);
  uint32_t group = 0;
  ASSERT_EQ(Setup(job, first, schedule, &group), SVC_OK);
  EXPECT_NE(group, 0xFFFFFFFFu);
  const std::vector<SVC_GUID> folders = Below(job);
  EXPECT_EQ(folders.size(), 3u) << "main, group and set folder";
  const std::vector<uint8_t> media = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  // The set folder's id stands in two places of the media settings, at byte 4 and at byte 404, and
  // both must agree.
  const SVC_GUID folder = GetId(media.data() + 404);
  EXPECT_TRUE(Same(GetId(media.data() + 4), folder));
  // Each folder here has one child, so the depth-first list runs main, group, set, and its last
  // entry is the deepest one.
  EXPECT_TRUE(Same(folder, folders.back())) << "the set folder is the job's media folder";
  const std::vector<uint8_t> options = Property(job, DTB_PROPERTY_BVR_OPTIONS, 31);
  EXPECT_EQ(Get32(options.data()) & 0x2, 0x2u) << "media from the rotation folder";
  // The state begins with the run it was set up for: the run time in the first word and the set
  // group in the second.
  const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  EXPECT_EQ(Get32(state.data()), first);
  EXPECT_EQ(Get32(state.data() + 4), group);

  uint32_t again = 0;
  ASSERT_EQ(Setup(job, first, schedule, &again), SVC_OK);
  EXPECT_EQ(again, group);
  EXPECT_EQ(Below(job).size(), folders.size()) << "the second run creates no folder";
}

// Setup must succeed and do nothing in two cases: a job class that does not rotate, and a backup
// job whose schedule does not. The group starts at 0, so the 0xFFFFFFFF checked below must have
// been written by the call.
TEST_F(RotationTest, JobsThatDoNotRotateAreLeftAlone) {
  const SVC_GUID restore = AddJob(kRestore, "Restore");
  const SVC_GUID plain = AddJob(kBackup, "Plain");
  Record daily(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(EntQueueSetQueueType(Q(daily), DTB_QUEUE_SELECTED), SVC_OK);
  const std::vector<uint8_t> kState(1568, 0x5A);
  struct Case {
    SVC_GUID job;
    Record schedule;
  };
  // A restore job with a rotating schedule, and a backup job whose schedule does not rotate.
  for (const Case& c : {Case{restore, Rotating()}, Case{plain, daily}}) {
    const SVC_GUID& job = c.job;
    // The schedule is stored as well as passed to Setup, because reading a backup job's state
    // works out the next run from the stored one.
    ASSERT_EQ(Put(engine_, job, DTB_PRP_QUEUE, c.schedule), SVC_OK);
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, kState), SVC_OK);
    uint32_t group = 0;
    EXPECT_EQ(Setup(job, StartOf(c.schedule), c.schedule, &group), SVC_OK);
    EXPECT_EQ(group, 0xFFFFFFFFu);
    EXPECT_TRUE(Below(job).empty());
    // A backup job's read fills in the next run; the run's own words and names stay.
    const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
    // Bytes 0 to 527 belong to the run itself, and 1056 to 1311 hold the next copy set's name. The
    // ranges between and after them are filled in or cleared by a read, so they are left out of
    // the comparison.
    EXPECT_TRUE(std::equal(state.begin(), state.begin() + 528, kState.begin()))
        << "the rotation state is untouched";
    EXPECT_TRUE(std::equal(state.begin() + 1056, state.begin() + 1312, kState.begin() + 1056));
  }
}

// First sets a rotation up, so that there is a folder and a state to forget, then changes three
// fields that a user can set and stops the rotation. Those fields must survive, while the media
// target goes back to the job.
TEST_F(RotationTest, StoppingTheRotationKeepsWhatTheUserSetAndForgetsTheFolder) {
  const SVC_GUID job = AddJob(kBackup, "Stopping");
  const Record schedule = Rotating();
  uint32_t group = 0;
  ASSERT_EQ(Setup(job, StartOf(schedule), schedule, &group), SVC_OK);
  std::vector<uint8_t> media = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  // Three fields far apart, at bytes 0, 276 and 980, show that the reset changes the settings in
  // place and doesn't write a fresh block.
  Put32(media.data(), 0x1234);
  std::strcpy(reinterpret_cast<char*>(media.data() + 276), "kept text");
  Put32(media.data() + 980, 3);
  ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, media), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvRotSetupNonRotation(&engine_, &job), SVC_OK);
  }
  const std::vector<uint8_t> reset = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  EXPECT_EQ(Get32(reset.data()), 0x1234u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reset.data() + 276), "kept text");
  EXPECT_EQ(Get32(reset.data() + 980), 3u);
  EXPECT_TRUE(Same(GetId(reset.data() + 404), job)) << "media target 0 is the job again";
  const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  // Just the run's own 528 bytes are compared, since the read fills in bytes from 528 on by
  // itself.
  EXPECT_EQ(std::vector<uint8_t>(state.begin(), state.begin() + 528), std::vector<uint8_t>(528, 0));
}

// ---- Folder work ----

using SetName = std::pair<std::string, std::string>;  // group folder, set folder

// A rotating schedule whose daily group has `dailySets` sets (the preset's count for 0).
Record RotatingWith(uint32_t dailySets) {
  Record record(DTB_QUEUE_BYTES, 0);
  Q(record)->rotationAllowed = 1;
  EXPECT_EQ(EntQueueSetQueueType(Q(record), DTB_QUEUE_REPEATEDLY), SVC_OK);
  EXPECT_EQ(EntQueueSetRotationType(Q(record), DTB_ROTATION_SIMPLE4), SVC_OK);
  // Reads the group's settings, changes the count and writes them back, so that the other values
  // of the preset stay. With 0 the preset is not touched at all.
  if (dailySets != 0) {
    _tagDTBQUEUE_SET_INFO info{};
    EXPECT_EQ(EntQueueGetMediaSetInfo(Q(record), DTB_QUEUE_KIND_DAY, &info), SVC_OK);
    info.setCount = dailySets;
    EXPECT_EQ(EntQueueSetMediaSetInfo(Q(record), DTB_QUEUE_KIND_DAY, &info), SVC_OK);
  }
  return record;
}

// The set folders the schedule's runs use, as the schedule functions name them.
std::set<SetName> SetsOf(const Record& record) {
  std::set<SetName> sets;
  // A zeroed state starts the enumeration at its beginning; each call moves it on until the
  // function returns something other than SVC_OK.
  _tagDTBQUEUE_SET_ENUM state{};
  while (EntQueueEnumSets(reinterpret_cast<const _tagDTBPRP_QUEUE*>(record.data()), &state) ==
         SVC_OK) {
    // Entries marked as appending are left out. The std::set also folds repeated names into one,
    // so its size can be used as a number of folders.
    if (state.append != 1) sets.emplace(state.setKindName, state.setName);
  }
  return sets;
}

// Asks the schedule function for the name, so the tests follow whatever text it gives and don't
// hold a copy of it.
std::string MainFolder() {
  char name[256] = {};
  EntQueueGetMainRotationFolderName(sizeof name, name);
  return name;
}

// The schedule's next run and the media set it uses, as the schedule functions give them.
struct NextRun {
  uint32_t time = 0;
  uint32_t group = 0;
  uint32_t index = 0;
  uint32_t kind = 0;
  uint32_t append = 0;
  char groupName[256] = {};
  char setName[256] = {};
};
// The time found first is the input of the second call, so all the values describe the same run.
// Tests compare stored state and folder names with this result.
NextRun NextRunOf(const Record& schedule) {
  const auto* record = reinterpret_cast<const _tagDTBPRP_QUEUE*>(schedule.data());
  NextRun run;
  EXPECT_EQ(EntQueueGetNextRunTime(record, &run.time), SVC_OK);
  EXPECT_EQ(EntQueueGetMediaSetNames(record, run.time, &run.group, &run.index, &run.kind,
                                     &run.append, sizeof run.groupName, run.groupName,
                                     sizeof run.setName, run.setName),
            SVC_OK);
  return run;
}

// Adds a client's request beside the engine's, because the two kinds of schedule write differ: a
// client's write starts folder work, an engine's does not. Folder work goes on after the write
// returns, so tests call Settle before they look at the full set of folders.
class RotationFolderTest : public RotationTest {
 protected:
  void SetUp() override {
    RotationTest::SetUp();
    if (!HasFatalFailure()) client_ = ClientRequestWithView(kFullRights);
  }
  // A schedule write as a client's request makes it, or as the engine's own.
  uint32_t Write(const SVC_GUID& job, const Record& schedule, bool network = true) {
    // The client's write differs in two ways, in the request it uses and in DTB_OPTION_CLIENT; the
    // engine's write passes neither.
    return network ? Put(client_, job, DTB_PRP_QUEUE, schedule, DTB_OPTION_CLIENT)
                   : Put(engine_, job, DTB_PRP_QUEUE, schedule);
  }
  // Waits until the queued folder work is done. The ASSERT sits in a helper, so a timeout marks
  // the test as failed but leaves only this method, and the test itself runs on.
  void Settle() { ASSERT_EQ(PrvRotWaitForRotationFolders(60000), SVC_OK); }
  // The object at the names below the parent, if there is one.
  std::optional<SVC_GUID> At(const SVC_GUID& parent, const std::vector<std::string>& names) {
    // Goes down one level per name, with the id just found as the parent of the next search. An
    // empty list gives the parent itself. A search that fails for whatever reason counts as a
    // missing object.
    SVC_GUID at = parent;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    for (const std::string& name : names) {
      if (DtbClsFindObject(&engine_, &at, name.c_str(), 0, &at) != SVC_OK) return std::nullopt;
    }
    return at;
  }
  // A set folder lies three levels below its job: main folder, group folder, set folder.
  std::optional<SVC_GUID> Folder(const SVC_GUID& job, const SetName& set) {
    return At(job, {MainFolder(), set.first, set.second});
  }
  // The id at byte 404 of the media settings is where the job takes its media from: a set folder
  // while it rotates, the job itself when it does not.
  static SVC_GUID Target(const std::vector<uint8_t>& media) { return GetId(media.data() + 404); }

  _tagDTBRQU client_{};
};

// Shrinks the daily group from three sets to two, once with the dropped folder empty and once with
// a medium in it. The empty folder must go, and the one in use must stay although no set uses it
// any longer.
TEST_F(RotationFolderTest, AGroupGoingFromThreeSetsToTwoRemovesTheThirdFolderOnlyWhenEmpty) {
  const std::set<SetName> three = SetsOf(RotatingWith(3));
  const std::set<SetName> two = SetsOf(RotatingWith(2));
  std::vector<SetName> dropped;
  // The dropped folder is found by comparing the names of both schedules, so the test need not
  // know which of the names goes.
  for (const SetName& set : three)
    if (two.count(set) == 0) dropped.push_back(set);
  ASSERT_EQ(dropped.size(), 1u) << "one daily set goes";
  for (const bool holdsMedium : {false, true}) {
    SCOPED_TRACE(holdsMedium ? "the third set's folder holds a medium" : "it holds nothing");
    // Both passes run in the same store, so each gets a job name of its own.
    const SVC_GUID job = AddJob(kBackup, holdsMedium ? "Kept" : "Emptied");
    ASSERT_EQ(Write(job, RotatingWith(3)), SVC_OK);
    Settle();
    for (const SetName& set : three) EXPECT_TRUE(Folder(job, set).has_value()) << set.second;
    const std::optional<SVC_GUID> third = Folder(job, dropped.front());
    ASSERT_TRUE(third.has_value());
    // The medium goes in after the folder work has settled and before the smaller schedule is
    // written, so the removal is what meets it.
    if (holdsMedium) Add(*third, DTB_CLASS_MEDIA_CONTAINER, "Medium");

    ASSERT_EQ(Write(job, RotatingWith(2)), SVC_OK);
    Settle();
    for (const SetName& set : two) EXPECT_TRUE(Folder(job, set).has_value()) << set.second;
    EXPECT_EQ(Folder(job, dropped.front()).has_value(), holdsMedium);
    EXPECT_TRUE(At(job, {MainFolder(), dropped.front().first}).has_value())
        << "the group folder holds the other sets";
  }
}

// Puts a medium into one set folder and then stops the rotation. What remains must be exactly the
// path to that medium; every other set folder, and each group folder without the medium, must be
// gone.
TEST_F(RotationFolderTest, AJobThatStopsRotatingKeepsOnlyTheFoldersThatHoldSomething) {
  const SVC_GUID job = AddJob(kBackup, "Stopping");
  const Record rotating = RotatingWith(0);
  ASSERT_EQ(Write(job, rotating), SVC_OK);
  Settle();
  const std::set<SetName> sets = SetsOf(rotating);
  // With several sets the loops below check removed folders as well as the kept one; a single set
  // would leave nothing to remove.
  ASSERT_GE(sets.size(), 3u);
  const SetName used = *sets.begin();
  const std::optional<SVC_GUID> folder = Folder(job, used);
  ASSERT_TRUE(folder.has_value());
  Add(*folder, DTB_CLASS_MEDIA_CONTAINER, "Medium");

  // Neither rotationAllowed nor a rotation type is set here, which makes this a plain repeating
  // schedule.
  Record daily(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(EntQueueSetQueueType(Q(daily), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(Write(job, daily), SVC_OK);
  Settle();
  for (const SetName& set : sets)
    EXPECT_EQ(Folder(job, set).has_value(), set == used) << set.first << "/" << set.second;
  // A group folder stays only because it holds the used set folder, so groups are compared by name
  // with that of the used set.
  for (const SetName& set : sets)
    EXPECT_EQ(At(job, {MainFolder(), set.first}).has_value(), set.first == used.first)
        << "group " << set.first;
  EXPECT_TRUE(At(job, {MainFolder(), used.first, used.second, "Medium"}).has_value());
  EXPECT_TRUE(Same(Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992)), job))
      << "the media come from the job again";
}

// Writes the same schedule to two jobs, by the engine and by a client. Only the second gets
// folders, first the one for its next run and then, once the folder work is done, those of the
// other sets.
TEST_F(RotationFolderTest,
       ANetworkWriteSetsTheRotationUpForTheNextRunAndAnEngineWriteBuildsNothing) {
  const Record schedule = RotatingWith(0);
  const SVC_GUID quiet = AddJob(kBackup, "Engine");
  ASSERT_EQ(Write(quiet, schedule, false), SVC_OK);
  Settle();
  EXPECT_TRUE(Below(quiet).empty()) << "only a client's schedule builds folders";

  const SVC_GUID job = AddJob(kBackup, "Client");
  ASSERT_EQ(Write(job, schedule), SVC_OK);
  const NextRun next = NextRunOf(schedule);
  // The run's folder is made at once, before the folder work gets to it.
  const std::optional<SVC_GUID> folder = Folder(job, {next.groupName, next.setName});
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(Same(Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992)), *folder));
  const std::vector<uint8_t> state = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  EXPECT_EQ(Get32(state.data()), next.time);
  EXPECT_EQ(Get32(state.data() + 4), next.group);
  EXPECT_EQ(Get32(state.data() + 8), next.index);
  Settle();
  // One main folder and three group folders come on top of the set folders, so a schedule with 10
  // sets would give 14 objects.
  EXPECT_EQ(Below(job).size(), 1 + 3 + SetsOf(schedule).size())
      << "main folder, three group folders and a folder per set";
}

// ---- Schedule write of a backup job ----

constexpr uint32_t kCopyPolicyWords = 0x2001022A;
// The property through which the schedule write reads the header of the stored schedule. The test
// of failing steps names it to make that read fail.
constexpr uint32_t kScheduleHeader = 0xA001087F;

// The base class's store of the schedule fails while installed.
class FailingScheduleStore {
 public:
  // Swaps the PutProperty slot of the base class descriptor and keeps the old function to call and
  // to put back. Just one object may be installed at a time: a second would take Put itself for
  // the original, and Put would then call itself without end.
  explicit FailingScheduleStore(uint32_t status) {
    descriptor_ = EntGetClassEx(OBJ_PUR_BVR_JOB);
    original_ = descriptor_->PutProperty;
    g_original = original_;
    g_status = status;
    descriptor_->PutProperty = Put;
  }
  ~FailingScheduleStore() { descriptor_->PutProperty = original_; }
  FailingScheduleStore(const FailingScheduleStore&) = delete;
  FailingScheduleStore& operator=(const FailingScheduleStore&) = delete;

 private:
  // Fails the schedule's write alone; writes of other properties go on to the original function,
  // so the remaining steps behave as usual.
  static uint32_t Put(void* block) {
    auto* call = static_cast<DTB_PUT_CALL*>(block);
    if (call->propertyId == DTB_PRP_QUEUE) return g_status;
    return g_original(block);
  }
  // The slot takes a plain function with no object behind it, so Put has to find the original and
  // the status in statics.
  static inline DTB_CLASS_OPERATION g_original = nullptr;
  static inline uint32_t g_status = 0;
  _tagDTBCLS* descriptor_;
  DTB_CLASS_OPERATION original_;
};

constexpr uint32_t kCopyPolicyId = 0x20010224;  // a part of the whole copy policy
// One bit for each of the eight entries that CopyPolicyWords walks through.
constexpr uint32_t kEveryEntry = 0xFF;

// Copy policy words: the policy on or off; the copy set entries of the mask in use, each with
// `sets` copy sets.
std::vector<uint8_t> CopyPolicyWords(uint32_t on, uint32_t entries, uint32_t sets) {
  // The block is 132 bytes: the on word, then eight entries of 16 bytes. Entry 3 starts at 4 + 48
  // = 52, with its in-use word there and its number of copy sets at 64; entry 7 ends exactly at
  // byte 132. Entries not in the mask stay zero.
  std::vector<uint8_t> words(132, 0);
  Put32(words.data(), on);
  for (uint32_t entry = 0; entry < 8; ++entry) {
    if ((entries & (1u << entry)) == 0) continue;
    Put32(words.data() + 4 + 16 * entry, 1);
    Put32(words.data() + 4 + 16 * entry + 12, sets);
  }
  return words;
}

// Adds helpers for the copy-set record, which shares the rotation state's 1568 bytes: the current
// entry is the set group at byte 4, and the next copy set's name starts at byte 1056.
class BackupScheduleTest : public RotationFolderTest {
 protected:
  // The copy policy on, with the entries of the mask in use (entry 0 alone by default), the
  // copy-set record's current entry `current`, and a next copy set named.
  void NameNextCopySet(const SVC_GUID& job, const char* name, uint32_t entries = 1,
                       uint32_t current = 0, uint32_t sets = 0) {
    // The words go first because their write can itself name or empty the next copy set. Writing
    // the record afterwards makes the given name the one that stays.
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, CopyPolicyWords(1, entries, sets)), SVC_OK);
    std::vector<uint8_t> record = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
    Put32(record.data() + 4, current);
    // Clears the whole name field, so that no tail of a longer name is left behind the new one.
    // The name must fit in 256 bytes with its end mark.
    std::memset(record.data() + 1056, 0, 256);
    std::strcpy(reinterpret_cast<char*>(record.data() + 1056), name);
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, record), SVC_OK);
  }
  // Gives an empty string when no next copy set is named, which several tests expect as a result.
  std::string NextCopySet(const SVC_GUID& job) {
    const std::vector<uint8_t> record = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
    return reinterpret_cast<const char*>(record.data() + 1056);
  }
};

// The update of the next copy set ends the write; with it failing, the steps before it show:
// the name is forgotten only when the rotation is set up anew, and the copy policy's write then
// names the next run's copy set afresh.
TEST_F(BackupScheduleTest, TheNextCopySetIsForgottenOnlyWhenTheRotationIsSetUpAnew) {
  const SVC_GUID job = AddJob(kBackup, "Copies");
  Record schedule = RotatingWith(0);
  ASSERT_EQ(Write(job, schedule), SVC_OK);

  struct Step {
    const char* what;
    Record schedule;
    bool network;
    bool forgotten;
  };
  Record events = schedule;
  // A changed event alone, with the same media sets, must already count as a new rotation setup.
  ASSERT_EQ(EntQueueSetEvent(Q(events), 40, DTB_QUEUE_KIND_WEEK), SVC_OK);
  // A slot count beyond the map compares the whole map: an event in its last byte counts.
  Record wide = events;
  Q(wide)->slotCount = 0xFFFFFFFF;
  Record lastByte = wide;
  // Flips one bit in the very last byte. A comparison that ended one byte early would take this
  // schedule for the one before it.
  lastByte[DTB_QUEUE_BYTES - 1] ^= 0x10;
  // The order matters, as each step is compared with the schedule the step before it stored. The
  // engine's write in the second step keeps the name but stores other media sets; that is why the
  // client's write of the first schedule in the third step counts as a change, and the same write
  // in the fourth does not.
  const Step steps[] = {
      {"the same schedule again", schedule, true, false},
      {"other media sets from the engine", RotatingWith(3), false, false},
      {"the first media sets back from a client", schedule, true, true},
      {"the same schedule from a client", schedule, true, false},
      {"a changed event", events, true, true},
      {"a slot count beyond the map", wide, true, false},
      {"a change in the map's last byte", lastByte, true, true},
  };
  // The update reads the whole copy policy, and its id part fails.
  tasks_->Fail(kCopyPolicyId, 1001);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Names the copy set anew in each pass, since a step that forgets it would otherwise change
    // the start of the next one.
    NameNextCopySet(job, "Copy set 2", kEveryEntry);
    // The status of the last step comes back although the schedule itself was stored, and the next
    // pass relies on that stored schedule.
    EXPECT_EQ(Write(job, step.schedule, step.network), 1001u) << "the update's failure";
    // No copy job exists yet: the run's set starts with its first copy set.
    EXPECT_EQ(NextCopySet(job), step.forgotten ? "Copy set 1" : "Copy set 2");
  }
  tasks_->Fail(kCopyPolicyId, 0);
  Settle();
}

// The last step names the copy set of the new schedule's next run, whatever name was there.
TEST_F(BackupScheduleTest, TheScheduleWriteEndsNamingTheCopySetOfItsNextRun) {
  const Record rotating = RotatingWith(0);
  const uint32_t group = NextRunOf(rotating).group;
  // The group is used as a shift count and as an entry number below, so it must lie within the
  // eight entries.
  ASSERT_LT(group, 8u);
  // Another entry than the next run's, with 7 wrapping to 0. It serves as the record's current
  // entry when the run's own is switched off.
  const uint32_t other = (group + 1) % 8;
  Record plain(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(EntQueueSetQueueType(Q(plain), DTB_QUEUE_NONE), SVC_OK);
  struct Case {
    const char* what;
    Record schedule;
    uint32_t entries;  // in use; the record's current entry is always one of them
    uint32_t current;
    bool firstCopyJob;  // "Copy set 1" exists below the job
    const char* next;
  };
  // Each entry in use has two copy sets. With copy set 1 already made the next is 2, without it
  // the next is 1. In the last case the current entry is in use but the next run's is not, so an
  // empty name shows that the next run's entry decides.
  const Case cases[] = {
      {"no rotation, copy set 1 made", plain, 1, 0, true, "Copy set 2"},
      {"no rotation, none made", plain, 1, 0, false, "Copy set 1"},
      {"rotation, its set's first", rotating, kEveryEntry, 0, false, "Copy set 1"},
      {"rotation, the next run's entry not in use", rotating, kEveryEntry & ~(1u << group), other,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = AddJob(kBackup, c.what);
    // The first write sets the media up; the second one is the write under test.
    ASSERT_EQ(Write(job, c.schedule, false), SVC_OK);
    // The copy job lies directly below the job, because a job without rotation has no set folder
    // to hold it.
    if (c.firstCopyJob) Add(job, CNT_JOB_COPY, "Copy set 1");
    // Has to follow the first schedule write, which would replace the name. The stale text lets a
    // write that leaves the name alone be told from one that finds it again.
    NameNextCopySet(job, "stale", c.entries, c.current, 2);
    ASSERT_EQ(Write(job, c.schedule, false), SVC_OK);
    EXPECT_EQ(NextCopySet(job), c.next);
  }
}

// The copy policy words name an empty next copy set from the run the record last holds, with
// the words stored before them: a job without rotation has no run to take it from.
TEST_F(BackupScheduleTest, EmptyCopyPolicyWordsNameTheCopySetOfTheLastRun) {
  // The folder's name comes from the message text, so the path built below matches the one the
  // code looks up.
  const std::string base = SvcGetMessagePtr(DTB_MSG_CPY_ROTATION_FOLDER);
  struct Case {
    const char* what;
    const char* main;   // the last run's set group; empty for a job without rotation
    uint32_t stored;    // entries in use before the write
    bool firstCopyJob;  // the run's set has its "Copy set 1" copy job
    const char* next;
  };
  // The mask is the one stored before the write under test, which itself switches every entry on.
  // The last case has entry 0 alone in use while the run's group is 3, so the name must stay empty
  // even though the new words include entry 3.
  const Case cases[] = {
      {"the run's set has its first copy job", "Daily", kEveryEntry, true, "Copy set 2"},
      {"the run's set has none", "Daily", kEveryEntry, false, "Copy set 1"},
      {"no run recorded", "", kEveryEntry, false, ""},
      {"the run's entry was not in use", "Daily", 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = AddJob(kBackup, c.what);
    if (c.firstCopyJob) {
      // Builds the path of the run's set by hand: copy folder, set group, set. The copy job's name
      // carries the set's name in front, unlike that of a job without rotation.
      const SVC_GUID sets = Add(job, DTB_CLASS_JOB_MEDIA, base.c_str());
      const SVC_GUID main = Add(sets, DTB_CLASS_JOB_MEDIA, c.main);
      const SVC_GUID set = Add(main, DTB_CLASS_JOB_MEDIA, "Monday");
      Add(set, CNT_JOB_COPY, "Monday - Copy set 1");
    }
    // The last run: set group 3 named main, its set "Monday"; no next copy set named.
    std::vector<uint8_t> record(1568, 0);
    // Group 3 makes entry 3 of the copy policy the one that counts for this run.
    Put32(record.data() + 4, 3);
    // The group's name starts at byte 16 and the set's at 272. In the case without a run just the
    // group's name is empty; the set still reads Monday, so the group's name is what tells.
    std::strcpy(reinterpret_cast<char*>(record.data() + 16), c.main);
    std::strcpy(reinterpret_cast<char*>(record.data() + 272), "Monday");
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, record), SVC_OK);
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, CopyPolicyWords(1, c.stored, 2)), SVC_OK);
    ASSERT_EQ(NextCopySet(job), "") << "words stored before had none to go by";
    const std::vector<uint8_t> words = CopyPolicyWords(1, kEveryEntry, 2);
    // The second write is the one under test: it finds the words of the first one stored and an
    // empty name in the record.
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, words), SVC_OK);
    EXPECT_EQ(NextCopySet(job), c.next);
    EXPECT_EQ(Property(job, kCopyPolicyWords, 132), words) << "the words are stored";
  }
}

// Setting a run up names the run's next copy set, over whatever name the record held.
TEST_F(BackupScheduleTest, SettingARunUpNamesItsNextCopySet) {
  const Record rotating = RotatingWith(0);
  const uint32_t time = NextRunOf(rotating).time;
  const uint32_t group = NextRunOf(rotating).group;
  ASSERT_LT(group, 8u);
  struct Case {
    const char* what;
    uint32_t on;
    uint32_t entries;
    const char* next;
  };
  // The stale name must go in all three cases: replaced by the run's first copy set when its entry
  // is in use, emptied when the entry or the whole policy is off.
  const Case cases[] = {
      {"the run's entry in use", 1, 1u << group, "Copy set 1"},
      {"the run's entry not in use", 1, kEveryEntry & ~(1u << group), ""},
      {"the policy off", 0, kEveryEntry, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = AddJob(kBackup, c.what);
    ASSERT_EQ(Put(engine_, job, DTB_PRP_QUEUE, rotating), SVC_OK);
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, CopyPolicyWords(c.on, c.entries, 2)), SVC_OK);
    // Goes in after the schedule and the words, so neither write can touch the stale name before
    // Setup runs.
    std::vector<uint8_t> record(1568, 0);
    std::strcpy(reinterpret_cast<char*>(record.data() + 1056), "stale");
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, record), SVC_OK);
    uint32_t set = 0;
    // Calls the setup itself and no schedule write, so the name found afterwards comes from this
    // step.
    ASSERT_EQ(Setup(job, time, rotating, &set), SVC_OK);
    EXPECT_EQ(set, group);
    EXPECT_EQ(NextCopySet(job), c.next);
  }
  Settle();
}

TEST_F(BackupScheduleTest, TheCopyPolicyWordsNameANextCopySetOnlyWhileOnAndInUse) {
  const SVC_GUID job = AddJob(kBackup, "Policy words");
  ASSERT_EQ(Write(job, RotatingWith(0), false), SVC_OK);
  struct Case {
    uint32_t on;
    uint32_t entryInUse;
    uint32_t current;
    bool kept;
  };
  // The name stays only if the policy is on and the record's current entry is in use. The last
  // case points at entry 9, outside the eight entries, which must count as not in use.
  const Case cases[] = {
      {1, 1, 0, true},
      {0, 1, 0, false},
      {1, 0, 0, false},
      {1, 1, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "on " << c.on << " in use " << c.entryInUse << " entry " << c.current);
    // Puts entry 0 in the record; the lines below then replace it with the case's entry, which the
    // helper could take too but which is set here beside the words.
    NameNextCopySet(job, "Copy set 5");
    std::vector<uint8_t> record = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
    Put32(record.data() + 4, c.current);
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, record), SVC_OK);
    std::vector<uint8_t> words(132, 0);
    Put32(words.data(), c.on);
    Put32(words.data() + 4, c.entryInUse);
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, words), SVC_OK);
    EXPECT_EQ(NextCopySet(job), c.kept ? "Copy set 5" : "");
    EXPECT_EQ(Property(job, kCopyPolicyWords, 132), words) << "the words are stored";
  }
}

TEST_F(BackupScheduleTest, TheCopySetRecordShowsTheNextRunAndItsMediaSet) {
  const SVC_GUID job = AddJob(kBackup, "Next run");
  const Record schedule = RotatingWith(0);
  ASSERT_EQ(Write(job, schedule, false), SVC_OK);
  // A pattern that is not zero makes both kinds of change visible on reading: bytes filled in with
  // the next run and bytes cleared.
  std::vector<uint8_t> stored(1568, 0x5A);
  ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, stored), SVC_OK);

  const NextRun next = NextRunOf(schedule);
  for (const uint32_t policyOn : {0u, 1u}) {
    SCOPED_TRACE(policyOn != 0 ? "copy policy on" : "copy policy off");
    std::vector<uint8_t> words(132, 0);
    Put32(words.data(), policyOn);
    ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, words), SVC_OK);
    // Stored again in each pass because the write of the words can change the next copy set's name
    // in the record.
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, stored), SVC_OK);
    const std::vector<uint8_t> read = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + 528, stored.begin()))
        << "the run's own words are the record's";
    // The next run's part starts at byte 528: time, group, index and kind in four words, then the
    // group's name at 544 and the set's at 800. All of it is worked out on reading, since the
    // stored bytes there are the pattern.
    EXPECT_EQ(Get32(read.data() + 528), next.time);
    EXPECT_EQ(Get32(read.data() + 532), next.group);
    EXPECT_EQ(Get32(read.data() + 536), next.index);
    EXPECT_EQ(Get32(read.data() + 540), next.kind);
    EXPECT_STREQ(reinterpret_cast<const char*>(read.data() + 544), next.groupName);
    EXPECT_STREQ(reinterpret_cast<const char*>(read.data() + 800), next.setName);
    EXPECT_TRUE(std::equal(read.begin() + 1056, read.begin() + 1312, stored.begin() + 1056))
        << "the next copy set's name is the record's";
    // The last 256 bytes come from the record while the copy policy is on and read as zeros while
    // it is off.
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 1312, read.end()),
              std::vector<uint8_t>(256, policyOn != 0 ? 0x5A : 0));
  }
}

// A backup job's runner that holds its task running until the test lets it go.
class HeldBackupRunner {
 public:
  // Replaces the backup class's ControlObject slot and reaches the object from the plain function
  // through a static pointer. One runner at a time may exist, and it must outlive the task that
  // runs in Control.
  HeldBackupRunner() {
    descriptor_ = EntGetClassEx(CNT_JOB_BACKUP);
    original_ = descriptor_->ControlObject;
    g_original = original_;
    g_runner = this;
    descriptor_->ControlObject = Control;
  }
  ~HeldBackupRunner() {
    descriptor_->ControlObject = original_;
    g_runner = nullptr;
  }
  HeldBackupRunner(const HeldBackupRunner&) = delete;
  HeldBackupRunner& operator=(const HeldBackupRunner&) = delete;
  // The flag is tested under the mutex, so a start that came before this call is not missed.
  // Returns false if the task has not started within 20 seconds.
  bool WaitForStart() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return started_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static uint32_t Control(void* block) {
    auto* call = static_cast<DTB_CONTROL_CALL*>(block);
    // Control codes other than the task start go to the original function, so the rest of the
    // job's control works as usual.
    if (call->code != DTB_CONTROL_TASK_START) return g_original(block);
    // The task class takes the start; the runner the backup family would call stands here.
    const uint32_t taken = PrvCallBaseClass(OBJ_PUR_BVR_JOB, dtb_slot::CONTROL_OBJECT, call);
    if (taken != SVC_OK) return taken;
    auto* task = static_cast<DTBTASK*>(call->variants[0].value.pointer);
    HeldBackupRunner& runner = *g_runner;
    // Control holds the database lock when it is called. It has to be given up while the task
    // waits, or the test could not take the lock for its reads.
    PrvDatabaseUnlocked unlocked;
    std::unique_lock<std::mutex> hold(runner.mutex_);
    runner.started_ = true;
    runner.changed_.notify_all();
    // Ends on Release or when the task is cancelled. A cancel does not signal changed_, so the
    // wait wakes every 20 milliseconds to ask for it.
    while (!runner.released_ && DtbClsCheckTaskCancelled(task) == SVC_OK)
      runner.changed_.wait_for(hold, std::chrono::milliseconds(20));
    // Lets the mutex go before the database lock is taken back at the end of the scope, so the two
    // are not held together.
    hold.unlock();
    return SVC_OK;
  }
  static inline DTB_CLASS_OPERATION g_original = nullptr;
  static inline HeldBackupRunner* g_runner = nullptr;
  _tagDTBCLS* descriptor_;
  DTB_CLASS_OPERATION original_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// Holds a started job in the runner and reads its state twice. The client must see zeros where the
// next run would stand, while the engine's read still shows it. The name of the next copy set is
// shown to the client as stored.
TEST_F(BackupScheduleTest, AClientReadsNoNextRunOfAJobATaskRuns) {
  const SVC_GUID job = AddJob(kBackup, "Running");
  ASSERT_EQ(Write(job, RotatingWith(0), false), SVC_OK);
  std::vector<uint8_t> words(132, 0);
  Put32(words.data(), 1);
  ASSERT_EQ(Put(engine_, job, kCopyPolicyWords, words), SVC_OK);
  const std::vector<uint8_t> stored(1568, 0x5A);
  ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, stored), SVC_OK);
  HeldBackupRunner runner;
  SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsControlObject(&client_, &job, DTB_CONTROL_RUN, none), SVC_OK);
  }
  ASSERT_TRUE(runner.WaitForStart());

  // Filled with a third value, so that zeros in the result must have been written by the read and
  // were not simply left over.
  std::vector<uint8_t> seen(1568, 0xEE);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&client_, &job, DTB_PROPERTY_ROTATION_STATE, 1568,
                                DTB_OPTION_CLIENT, seen.data()),
              SVC_OK);
  }
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 528, seen.begin() + 1056),
            std::vector<uint8_t>(528, 0))
      << "no next run while the job runs";
  // The copy policy is on, so these zeros come from the running job, and the engine's read below
  // still shows the stored bytes.
  EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 1312, seen.end()), std::vector<uint8_t>(256, 0));
  EXPECT_TRUE(std::equal(seen.begin() + 1056, seen.begin() + 1312, stored.begin() + 1056));
  const std::vector<uint8_t> engine = Property(job, DTB_PROPERTY_ROTATION_STATE, 1568);
  EXPECT_NE(Get32(engine.data() + 528), 0u) << "the engine's own read shows the next run";
  EXPECT_EQ(std::vector<uint8_t>(engine.begin() + 1312, engine.end()),
            std::vector<uint8_t>(256, 0x5A));

  runner.Release();
  // The stop waits for the task, so the runner's slot goes back only after it.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    tasks_.reset();
  }
  PutClientRequests();
  ASSERT_EQ(StopCatalog(), SVC_OK);
}

TEST_F(BackupScheduleTest, AFailingStepReturnsItsStatusAndTheStepsAfterItDoNotRun) {
  enum Fault { kHeaderRead, kStore, kMediaSetup };
  struct Case {
    const char* what;
    Fault fault;
    bool stored;
  };
  // The cases follow the order of the write's steps. Just the last one fails after the schedule
  // was stored, so it alone leaves a schedule and folder work behind.
  const Case cases[] = {
      {"the stored header cannot be read", kHeaderRead, false},
      {"the schedule cannot be stored", kStore, false},
      {"the media cannot be set up", kMediaSetup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SVC_GUID job = AddJob(kBackup, c.what);
    // A zeroed record gives the job a known state, with no run in it, before the helper adds the
    // name.
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_ROTATION_STATE, std::vector<uint8_t>(1568, 0)),
              SVC_OK);
    NameNextCopySet(job, "Copy set 3");
    const Record schedule = RotatingWith(0);
    std::optional<FailingScheduleStore> store;
    if (c.fault == kHeaderRead) tasks_->Fail(kScheduleHeader, 1001);
    if (c.fault == kStore) store.emplace(1001);
    if (c.fault == kMediaSetup) tasks_->Fail(DTB_PROPERTY_DEVICE_OPTIONS, 1001);
    EXPECT_EQ(Write(job, schedule), 1001u);
    // The faults are taken away before the checks, whose own reads of the job would otherwise fail
    // too.
    store.reset();
    tasks_->Fail(kScheduleHeader, 0);
    tasks_->Fail(DTB_PROPERTY_DEVICE_OPTIONS, 0);
    Settle();
    // The queue writes its next run into the record it is handed.
    Record stored = tasks_->Stored(job);
    // Takes over bytes 40 to 43, the next run the queue wrote, so that the rest can be compared
    // whole. The size check keeps the copy within bounds when nothing was stored and the record is
    // empty.
    if (stored.size() == schedule.size()) std::memcpy(stored.data() + 40, schedule.data() + 40, 4);
    EXPECT_EQ(stored == schedule, c.stored) << "a step done stays done";
    if (!c.stored) {
      EXPECT_TRUE(tasks_->Stored(job).empty());
    }
    EXPECT_EQ(NextCopySet(job), "Copy set 3") << "the copy set is forgotten only after the setup";
    // Folders appear even though the media setup failed, as the schedule was stored by then; the
    // two earlier faults must leave none.
    EXPECT_EQ(Below(job).empty(), c.fault != kMediaSetup)
        << "folder work only for a stored schedule";
  }
}

// Goes through three cases: a target that still exists is kept, one that was deleted gives way to
// the job itself, and a rotating job gets a set folder back.
TEST_F(BackupScheduleTest, MediaSettingsThatLeadNowhereAreSetUpAgain) {
  const SVC_GUID job = AddJob(kBackup, "Lost media");
  const SVC_GUID gone = Add(home_, DTB_CLASS_MEDIA_CONTAINER, "Gone");
  std::vector<uint8_t> media = Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  // Points media target 0 at an object outside the job, as a user's own choice of media could.
  PutId(media, 404, gone);
  ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, media), SVC_OK);
  Record daily(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(EntQueueSetQueueType(Q(daily), DTB_QUEUE_REPEATEDLY), SVC_OK);
  ASSERT_EQ(Write(job, daily, false), SVC_OK);
  EXPECT_TRUE(Same(Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992)), gone))
      << "an existing target is left alone";

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &gone, 0), SVC_OK);
  }
  ASSERT_EQ(Write(job, daily, false), SVC_OK);
  EXPECT_TRUE(Same(Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992)), job));

  // A rotating job whose set folder went gets it back from the next write.
  ASSERT_EQ(Write(job, RotatingWith(0)), SVC_OK);
  Settle();
  const SVC_GUID folder = Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992));
  // Makes sure that the rotation had moved the target to a folder; without this the deletion below
  // would remove the job.
  ASSERT_FALSE(Same(folder, job));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &folder, 0), SVC_OK);
  }
  // Written by the engine, so no folder work is queued and the folder found next was made within
  // the write itself.
  ASSERT_EQ(Write(job, RotatingWith(0), false), SVC_OK);
  const SVC_GUID again = Target(Property(job, DTB_PROPERTY_DEVICE_OPTIONS, 992));
  _tagDTBOBJECT object{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &again, 0, &object), SVC_OK);
  }
  // The new target must be an existing media folder. The class is checked because falling back to
  // the job would also give an object that exists.
  EXPECT_EQ(object.classId, DTB_CLASS_JOB_MEDIA);
}

// ---- Start and stop ----

SVC_HANDLE FolderTimer() {
  // Walks the timer handles from 0 on and picks the one with the folder timer's description.
  // Returns 0 when there is none, which the test uses to see that a stop removed it.
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_TIMER, &handle) == SVC_OK && handle != 0) {
    SVC_HANDLE_INFO info{};
    if (SvcGetHandleInfo(HANDLE_TYPE_TIMER, handle, &info) == SVC_OK &&
        std::string(info.description) == "Dtb: Rotation folder timer")
      return handle;
  }
  return 0;
}

// Stops the catalog right after a burst of client writes, then starts it again. The stop must end
// the timer and leave no work queued, and the new start must build folders for a new job as
// before.
TEST_F(RotationFolderTest, AStopWithWorkQueuedEndsTheFolderThreadAndTheNextStartWorks) {
  const SVC_GUID job = AddJob(kBackup, "Busy");
  EXPECT_NE(FolderTimer(), 0u);
  // The count changes with each write, so each one asks for folder work again; there is no Settle
  // in between, so work can still be waiting at the stop.
  for (uint32_t sets : {3u, 2u, 3u, 2u, 3u, 2u}) ASSERT_EQ(Write(job, RotatingWith(sets)), SVC_OK);
  // The stand-in leaves the classes before they go, while the folder thread is kept out.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    tasks_.reset();
  }
  PutClientRequests();
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(FolderTimer(), 0u);
  // With a wait of 0 the call has no time to let work finish, so success means that the queue was
  // already empty.
  EXPECT_EQ(PrvRotWaitForRotationFolders(0), SVC_OK) << "no work is left queued";

  ASSERT_EQ(StartCatalog(), SVC_OK);
  engine_ = DtbGlobals().globalRequest;
  EXPECT_NE(FolderTimer(), 0u);
  tasks_.emplace();
  client_ = ClientRequestWithView(kFullRights);
  const SVC_GUID later = AddJob(kBackup, "Later");
  ASSERT_EQ(Write(later, RotatingWith(2)), SVC_OK);
  Settle();
  for (const SetName& set : SetsOf(RotatingWith(2)))
    EXPECT_TRUE(Folder(later, set).has_value()) << set.second;
}

}  // namespace
