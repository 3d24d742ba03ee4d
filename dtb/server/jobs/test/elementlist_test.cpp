// Tests of the element lists of element jobs: each job class's row, and the list a job's
// selections make on a library with 2 drives, 6 slots and 2 ports beside a stand-alone drive:
// which entries there are, which get a device thread, which count as the job's selected
// objects, and when the job would run no device thread at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbsxbkpsig_int.h"
#include "dbsxctl_int.h"
#include "dbsxelem_int.h"
#include "dbsxelmrun_int.h"
#include "dbsxldr_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxsel_int.h"
#include "dbsxstor_int.h"
#include "dbsxtskdev_int.h"
#include "store_fixture.h"
#include "sup/semaphore.h"
#include "trace_int.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kSelectionView = 133;
constexpr SVC_HANDLE kTask = 0xA000100000043;

// The rows fall into three groups, one for each operation, and in a group only the flags differ:
// import has 1 and identify 2. Implied is part of categories or zero: 6 goes with 2, 5 with 1. The
// list tests below show its effect, as drives are uncounted for a format (implied 2) but counted
// for an eject (implied 0).
TEST(ElementJobClasses, EachClassRunsWithItsFlagsCategoriesTargetsAndOperation) {
  const struct {
    uint32_t jobClass, flags, categories, implied, targetKind;
    DTB_ELEMENT_OPERATION operation;
  } kRows[] = {
      {DTB_JOB_FORMAT, 0, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_ERASE, 0, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_RESTORE_CATALOG, 0, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_RETENSION, 0, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_IMPORT, 1, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_IDENTIFY, 2, 6, 2, 2, PrvPerformStrOps},
      {DTB_JOB_EJECT, 0, 2, 0, 1, PrvPerformDevOp},
      {DTB_JOB_CLEAN, 0, 2, 0, 1, PrvPerformDevOp},
      {DTB_JOB_MOVE, 0, 5, 1, 3, PrvPerformArmOp},
      {DTB_JOB_INSERT, 0, 5, 1, 3, PrvPerformArmOp},
      {DTB_JOB_REMOVE, 0, 5, 1, 3, PrvPerformArmOp},
      // Sort and the test jobs have no operation here.
      {DTB_JOB_SORT, 0, 0, 0, 0, nullptr},
      {0x35B, 0, 0, 0, 0, nullptr},
      {0x35C, 0, 0, 0, 0, nullptr},
  };
  // A class without an operation must come back all zero with a null pointer, not with the values
  // of some other row.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.jobClass);
    const DTBELJ_CLASS got = PrvClassifyElementJob(row.jobClass);
    EXPECT_EQ(got.flags, row.flags);
    EXPECT_EQ(got.categories, row.categories);
    EXPECT_EQ(got.implied, row.implied);
    EXPECT_EQ(got.targetKind, row.targetKind);
    EXPECT_EQ(got.operation, row.operation);
  }
}

// The task trace lines that report the list's figures.
struct FigureLines {
  // Guards lines, so that trace calls from more than one thread cannot damage the vector.
  std::mutex mutex;
  std::vector<std::string> lines;
  // A static member, so it can be installed as a plain function; the object to fill arrives as the
  // context given to PrvSetTraceSink.
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<FigureLines*>(context);
    const std::string text(line);
    // The line is kept from "Tsk: " onwards, which drops whatever the trace puts before it and
    // lets the tests compare whole lines such as "Tsk: Creating 2 streams".
    const size_t at = text.find("Tsk: ");
    if (traceClass != DTB_TASK_TRACE || at == std::string::npos) return;
    if (text.find("streams") == std::string::npos && text.find("Selected") == std::string::npos)
      return;
    std::lock_guard<std::mutex> hold(self->mutex);
    self->lines.push_back(text.substr(at));
  }
};

// What an entry of the list came out as.
struct Entry {
  // 1 for an entry that gets a device thread.
  uint32_t target;
  // 1 for an entry that is in the list but left out of the job's selectedCount.
  uint32_t notCounted;
  uint32_t inLoader;
  uint32_t address;
  // Lets the tests compare whole maps of entries in one expectation.
  bool operator==(const Entry&) const = default;
};

class ElementListTest : public StoreTest {
 protected:
  // Builds the tree and then the two things a list is made from: a request bound to a selection
  // view, and a task with its own lock. No runner is started; the tests call the list functions
  // directly.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, kNetwork, "Network");
    // This id is global to the process, so TearDown sets it back to zero and later tests do not
    // find an object of this store.
    DtbWellKnownIds().network = network_;
    const SVC_GUID host = Add(network_, kMachine, "Host");
    loader_ = Add(host, CNT_PHY_LOADER, "Library");
    // The registered library makes its slots and ports; its drives come with the host.
    DTB_LOADER_REGISTRATION registration{};
    registration.objectId = loader_;
    registration.parentId = host;
    registration.classId = CNT_PHY_LOADER;
    registration.instanceId = 0x7E1;
    std::strcpy(registration.description, "Library");
    // Must agree with the two drives added by hand further down; the six slots and two ports are
    // made by the registration itself.
    registration.words[DTB_LOADER_DRIVES_WORD] = 2;
    registration.words[DTB_LOADER_SLOTS_WORD] = 6;
    registration.words[DTB_LOADER_PORTS_WORD] = 2;
    registration.words[DTB_LOADER_FLAGS_WORD] = 1;  // ports of the import/export classes
    uint32_t flags = 0;
    uint32_t registered = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      registered = PrvRegisterLoader(&registration, 1, &flags);
    }
    ASSERT_EQ(registered, SVC_OK);
    // Set only once the registration has succeeded, so TearDown never deregisters a library that
    // was not registered.
    registered_ = true;
    for (uint32_t i = 0; i < 2; ++i)
      drives_.push_back(Element(loader_, OBJ_PHY_TAPE, "Drive " + std::to_string(i), i, loader_));
    // Drives of a running device controller are live objects.
    for (const SVC_GUID& drive : drives_) MarkRegistered(drive);
    // The loader is marked as live like its drives, because a move job takes the loader itself as
    // its target.
    MarkRegistered(loader_);
    // Named() looks up elements that already exist, so this has to follow the registration. The
    // slots come out at addresses 100 to 105 and the ports at 1300 and 1301.
    for (uint32_t i = 0; i < 6; ++i)
      slots_.push_back(Named(DTB_ELEMENT_FIRST_SLOT + i, "Slot " + std::to_string(i)));
    for (uint32_t i = 0; i < 2; ++i)
      ports_.push_back(Named(DTB_ELEMENT_FIRST_PORT + i, "Port " + std::to_string(i)));
    // Elements of a loader that is still initialising are left out of the list, so this library
    // has to be in the done state for the tests to find anything.
    SetInitState(loader_, DTB_LOADER_INIT_DONE);
    // A second library still initialising.
    busy_ = Add(host, CNT_PHY_LOADER, "Busy library");
    busySlot_ = Element(busy_, OBJ_PHY_SLOT, "Busy slot", 100, busy_);
    // Its id is not kept: the drive is there so that the busy library does have a drive, and a
    // refusal cannot be put down to the lack of one.
    Element(busy_, OBJ_PHY_TAPE, "Busy drive", 0, busy_);
    SetInitState(busy_, DTB_LOADER_INIT_RUNNING);
    // Added without an address or loader words, which is why its entry shows inLoader 0 and
    // address 0.
    lone_ = Add(host, OBJ_PHY_TAPE, "Lone drive");
    MarkRegistered(lone_);

    // A job's request context is a selection view: objects read through it show their selection.
    connection_ = Client(kFullRights);
    // The reply's body starts with the view's handle, which the next call turns into the job's
    // request.
    const Reply reply = Request(connection_, 2, ViewBody(0, 0, kSelectionView));
    ASSERT_EQ(reply.status, SVC_OK);
    ASSERT_EQ(DtbClsGetRequest(connection_, Get64(reply.body.data()), &context_.jobRequest),
              SVC_OK);
    // Writes through the request's pointer, so it can only come after DtbClsGetRequest has filled
    // the request in.
    std::memset(context_.jobRequest.pointer->filter.includeClasses, 0,
                sizeof context_.jobRequest.pointer->filter.includeClasses);
    // The record is a move job in every test; the class that matters to the list is the one
    // Build() puts into the task.
    job_ = Add(home_, DTB_JOB_MOVE, "Move job");
    task_.handle = kTask;
    task_.request = engine_;
    task_.jobId = job_;
    task_.flags = DTB_TASK_FLAGS_CREATED;
    // PrvTaskGuard takes this lock in Build(), so it must be allocated before the first list is
    // built.
    ASSERT_EQ(SvcAllocateResourceLockEx("Test task lock", &task_.mutex, &task_.pMutex), SVC_OK);
    context_.task = &task_;
  }
  // Runs even when SetUp stopped half way, hence the checks on registered_ and on the mutex. The
  // list goes first, while the task, the request and the library it was built from still exist.
  void TearDown() override {
    PrvDeleteElementList(&context_);
    if (registered_) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&loader_));
    }
    if (task_.mutex != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task_.mutex, &task_.pMutex));
    SUP_IGNORE_STATUS(DtbClsPutRequest(&context_.jobRequest));
    DtbWellKnownIds().network = SVC_GUID{};
    StoreTest::TearDown();
  }

  SVC_GUID Element(const SVC_GUID& parent, uint32_t classId, const std::string& name,
                   uint32_t address, const SVC_GUID& loader) {
    const SVC_GUID id = Add(parent, classId, name.c_str());
    // The offset constants count bytes from the start of the record while SetInfo() wants a word
    // of otherInfo, so the 180 bytes before it are taken off and the rest is divided by 4.
    SetInfo(id, (DTB_OBJECT_ADDRESS_AT - kOtherInfoAt) / 4, address);
    for (uint32_t w = 0; w < 4; ++w)
      SetInfo(id, (DTB_OBJECT_LOADER_AT - kOtherInfoAt) / 4 + w, loader.data[w]);
    return id;
  }
  // The library's element object at the address, known to the test by the label.
  SVC_GUID Named(uint32_t address, const std::string& label) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetElementObjectId(&engine_, &loader_, address, &id), SVC_OK) << label;
    }
    // The library gives its elements their names itself; the label lets the expected tables use
    // names the test has chosen.
    labels_[Key(id)] = label;
    return id;
  }
  // The id's raw bytes as a string. The length is passed because an id may contain zero bytes,
  // which would otherwise end the string early.
  static std::string Key(const SVC_GUID& id) {
    return std::string(reinterpret_cast<const char*>(id.data), sizeof id.data);
  }
  void SetInfo(const SVC_GUID& id, uint32_t word, uint32_t value) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, word, value), SVC_OK);
  }
  void SetInitState(const SVC_GUID& loader, uint32_t state) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvSetLoaderInitState(&loader, state, 0), SVC_OK);
  }
  // Selections add up in the view and outlast a build, so a test that builds twice still has its
  // first selection the second time.
  void Select(const std::vector<SVC_GUID>& ids) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (const SVC_GUID& id : ids)
      EXPECT_EQ(DtbClsSelectObject(&context_.jobRequest, &id, 0), SVC_OK);
  }
  // Each id takes 16 bytes, so the third starts at byte 32; unused places stay zero, which reads
  // as empty ids. The ids must fit into DTB_MOVE_TABLE_BYTES, as the loop does not check.
  void PutMoveTable(const std::vector<SVC_GUID>& ids) {
    std::vector<uint8_t> table(DTB_MOVE_TABLE_BYTES);
    for (size_t i = 0; i < ids.size(); ++i)
      for (uint32_t w = 0; w < 4; ++w) Put32(table.data() + 16 * i + 4 * w, ids[i].data[w]);
    ASSERT_EQ(Put(engine_, job_, DTB_PROPERTY_MOVE_TABLE, table), SVC_OK);
  }

  // Builds the list as the runner does for a job of the class: task lock held.
  uint32_t Build(uint32_t jobClass) {
    // The class's row is copied into the context first, since PrvGetJobSelections is handed
    // nothing but the context. An earlier list is not cleared here: a test that builds again
    // deletes the list and resets the figures itself.
    const DTBELJ_CLASS row = PrvClassifyElementJob(jobClass);
    task_.jobClass = jobClass;
    context_.flags = row.flags;
    context_.categories = row.categories;
    context_.implied = row.implied;
    context_.targetKind = row.targetKind;
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(&task_);
      status = PrvGetJobSelections(&context_);
    }
    return status;
  }
  // Entries with the same label fall together in the map, so a doubled entry would not show here;
  // the selectedCount checks are what catch it.
  std::map<std::string, Entry> Entries() {
    std::map<std::string, Entry> entries;
    for (const DTBELJ_ELEMENT* at = context_.elements; at != nullptr; at = at->next) {
      const DTBELJ_ELEMENT& e = *at;
      const auto label = labels_.find(Key(e.key));
      entries[label != labels_.end() ? label->second : e.name] =
          Entry{e.target, e.notCounted, e.inLoader, e.address};
    }
    return entries;
  }

  // Byte offset of otherInfo in an object record.
  static constexpr uint32_t kOtherInfoAt = 180;
  SVC_GUID network_{}, loader_{}, busy_{}, busySlot_{}, lone_{}, job_{};
  std::vector<SVC_GUID> drives_, slots_, ports_;
  std::map<std::string, std::string> labels_;
  bool registered_ = false;
  SVC_HANDLE connection_ = 0;
  DTBTASK task_{};
  DTBELJ_CTX context_{};
};

TEST_F(ElementListTest, SlotsOfAFormatBringTheirLoadersDrivesAsUncountedTargets) {
  // The first slot is selected twice: one entry.
  Select({slots_[0], slots_[1], slots_[2], slots_[0]});
  FigureLines traced;
  // The sink is installed only around the build and removed again while traced still exists, as
  // the trace would otherwise write into a dead object.
  PrvSetTraceSink(FigureLines::Sink, &traced);
  EXPECT_EQ(Build(DTB_JOB_FORMAT), SVC_OK);
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_EQ(traced.lines,
            (std::vector<std::string>{"Tsk: Creating 2 streams", "Tsk: Selected 3 objects"}));
  const std::map<std::string, Entry> expected = {
      {"Slot 0", {0, 0, 1, 100}}, {"Slot 1", {0, 0, 1, 101}}, {"Slot 2", {0, 0, 1, 102}},
      {"Drive 0", {1, 1, 1, 0}},  {"Drive 1", {1, 1, 1, 1}},
  };
  // The drives were not selected; they come with their slots' loader. Two targets and three
  // counted slots give two streams, and the slot selected twice counts once.
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(task_.figures.selectedCount, 3u);
}

TEST_F(ElementListTest, ASelectedDriveOfTheLoaderIsTheOnlyOneTaken) {
  Select({slots_[3], drives_[1]});
  EXPECT_EQ(Build(DTB_JOB_ERASE), SVC_OK);
  // Drive 0 is missing although it is in the same loader: picking one drive narrows the targets to
  // it. Even when selected, the drive stays uncounted, so the count is 1.
  const std::map<std::string, Entry> expected = {
      {"Slot 3", {0, 0, 1, 103}},
      {"Drive 1", {1, 1, 1, 1}},
  };
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(task_.figures.selectedCount, 1u);
}

TEST_F(ElementListTest, NoMoreStreamsThanSelectedObjects) {
  // Both drives are targets; the one slot is the only selected object.
  Select({slots_[0], drives_[0], drives_[1]});
  FigureLines traced;
  PrvSetTraceSink(FigureLines::Sink, &traced);
  EXPECT_EQ(Build(DTB_JOB_FORMAT), SVC_OK);
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_EQ(traced.lines,
            (std::vector<std::string>{"Tsk: Creating 1 streams", "Tsk: Selected 1 objects"}));
  // The stream count is the smaller of targets and selected objects, here 2 drives against 1 slot;
  // a second thread would have no slot to work on.
  EXPECT_EQ(PrvCountElementStreams(&context_), 1u);
}

TEST_F(ElementListTest, AStandAloneDriveIsTargetAndCounted) {
  Select({lone_});
  EXPECT_EQ(Build(DTB_JOB_FORMAT), SVC_OK);
  // With no loader around it the drive is both device and selected object, so notCounted is 0
  // where a library drive in a format has 1.
  const std::map<std::string, Entry> expected = {{"Lone drive", {1, 0, 0, 0}}};
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(task_.figures.selectedCount, 1u);
}

TEST_F(ElementListTest, ElementsOfALoaderStillInitialisingTakeNoPart) {
  Select({busySlot_});
  // The slot is dropped without an error of its own; the failure comes from the list ending up
  // without a device.
  EXPECT_EQ(Build(DTB_JOB_FORMAT), uint32_t{DTB_STATUS_NO_DEVICE});
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(task_.figures.selectedCount, 0u);
}

TEST_F(ElementListTest, JobsThatWouldRunNoDeviceThreadEndWith1040) {
  const struct {
    const char* what;
    uint32_t jobClass;
  } kCases[] = {
      // Only drives are the eject job's elements.
      {"an eject of slots", DTB_JOB_EJECT},
      // Sort has no categories and no target kind.
      {"a sort", DTB_JOB_SORT},
  };
  Select({slots_[0], slots_[1]});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The list and the figures of the case before are cleared, or its entries and counts would be
    // mixed into this one.
    PrvDeleteElementList(&context_);
    task_.figures = DTB_TASK_FIGURES{};
    EXPECT_EQ(Build(c.jobClass), uint32_t{DTB_STATUS_NO_DEVICE});
    // Leaves open whether the list holds any entries; what counts is that none of them is a
    // target.
    for (const auto& [name, entry] : Entries()) EXPECT_EQ(entry.target, 0u) << name;
    EXPECT_EQ(task_.figures.selectedCount, 0u);
  }
}

TEST_F(ElementListTest, AnEjectTakesItsSelectedDrivesAsCountedTargets) {
  Select({drives_[0], lone_, slots_[0]});
  EXPECT_EQ(Build(DTB_JOB_EJECT), SVC_OK);
  // The slot is ignored, and the library's drive is counted here, unlike in a format, because an
  // eject acts on the drive itself.
  const std::map<std::string, Entry> expected = {
      {"Drive 0", {1, 0, 1, 0}},
      {"Lone drive", {1, 0, 0, 0}},
  };
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(task_.figures.selectedCount, 2u);
}

TEST_F(ElementListTest, AMoveTakesItsTablesElementsAndTheirLoader) {
  // Empty ids and an object that is no element add nothing and fail nothing.
  PutMoveTable({SVC_GUID{}, slots_[4], SVC_GUID{}, job_, ports_[1]});
  EXPECT_EQ(Build(DTB_JOB_MOVE), SVC_OK);
  // The table names a slot and a port; their loader joins as the only target and is not counted.
  // The library's drives stay out. Port 1 has address 1301, the first port's 1300 plus 1.
  const std::map<std::string, Entry> expected = {
      {"Slot 4", {0, 0, 1, 104}},
      {"Port 1", {0, 0, 1, 1301}},
      {"Library", {1, 1, 0, 0}},
  };
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(task_.figures.selectedCount, 2u);
}

TEST_F(ElementListTest, AMoveTableOfEmptyIdsAddsNothingAndFailsNothing) {
  PutMoveTable({SVC_GUID{}, SVC_GUID{}});
  // The view's selection is used beside the table, so the slot arrives although the table holds
  // only empty ids.
  Select({slots_[5]});
  EXPECT_EQ(Build(DTB_JOB_MOVE), SVC_OK);
  const std::map<std::string, Entry> expected = {
      {"Slot 5", {0, 0, 1, 105}},
      {"Library", {1, 1, 0, 0}},
  };
  EXPECT_EQ(Entries(), expected);
}

// The task status entries of the list: a drive's from its object record, a loader's from its
// inventory's loader action.
TEST_F(ElementListTest, TheTaskStatusShowsTheListsDrivesAndLoaders) {
  Select({slots_[0], drives_[1]});
  ASSERT_EQ(Build(DTB_JOB_FORMAT), SVC_OK);
  // The list's loader comes with a move job's list; here it is added as the runner's builder
  // adds an element.
  std::vector<uint8_t> record(DTB_TASK_STATUS_RECORD_HEAD + 4 * DTB_TASK_ACTION_BYTES);
  DTBTSK_STATUS status{record.data(), static_cast<uint32_t>(record.size())};
  // The status function gets only the task, so the list has to be reachable through runnerData. It
  // is set back to null after each call.
  task_.runnerData = &context_;
  {
    const PrvTaskGuard lock(&task_);
    EXPECT_EQ(PrvGetTaskStatus_Element(&task_, &status), SVC_OK);
  }
  task_.runnerData = nullptr;
  // One action for a list of two entries: the drive reports one, the slot does not.
  ASSERT_EQ(Get32(record.data() + DTB_TASK_ACTIONS_AT), 1u);
  const uint8_t* entry = record.data() + DTB_TASK_STATUS_RECORD_HEAD;
  // An entry starts with a 4-byte word followed by 24-byte cells whose value sits 8 bytes in, so
  // cell(1) is 4 + 24 + 8 = 36 bytes into the entry.
  const auto cell = [&](uint32_t k) { return entry + 4 + 24 * k + 8; };
  EXPECT_EQ(Get32(entry), 0u);
  // The word at 252 of the drive's record as its class shows it: its element action.
  _tagDTBOBJECT drive{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &drives_[1], 0, &drive), SVC_OK);
  }
  // Byte 252 of the record is word (252 - 180) / 4 = 18 of otherInfo.
  EXPECT_EQ(Get32(cell(0)), drive.otherInfo[(252 - kOtherInfoAt) / 4]);
  EXPECT_EQ(std::memcmp(cell(1), drives_[1].data, 16), 0);
  EXPECT_EQ(std::memcmp(cell(2), loader_.data, 16), 0);
  EXPECT_EQ(Get32(cell(4)), 0u);

  PrvDeleteElementList(&context_);
  task_.figures = DTB_TASK_FIGURES{};
  PutMoveTable({slots_[2]});
  ASSERT_EQ(Build(DTB_JOB_MOVE), SVC_OK);
  // Without this, values left from the drive's entry could pass for the loader's. The buffer keeps
  // its place, so entry and cell stay valid.
  std::fill(record.begin(), record.end(), 0);
  task_.runnerData = &context_;
  {
    const PrvTaskGuard lock(&task_);
    EXPECT_EQ(PrvGetTaskStatus_Element(&task_, &status), SVC_OK);
  }
  task_.runnerData = nullptr;
  ASSERT_EQ(Get32(record.data() + DTB_TASK_ACTIONS_AT), 1u);
  // The inventory's action version, then no pending action.
  EXPECT_EQ(Get32(cell(0)), uint32_t{DTB_INV_ACTION_VERSION});
  EXPECT_EQ(Get32(cell(1)), 0u);
}

}  // namespace
