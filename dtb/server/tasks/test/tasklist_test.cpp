// Tests of a task's working lists: the host list from the network container with its
// workgroup and catalog-node fields, the device list's classes, exclusions, removable kinds
// and loader fields, an object reached twice listed once, the media list's labels, and the
// device list's withdrawal while a device thread pins an entry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dbsxsel_int.h"
#include "dbsxtsklist_int.h"
#include "store_fixture.h"
#include "sup/handle.h"
#include "sup/semaphore.h"
#include "sup/sysmgr.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kFolder = 0x240;
constexpr uint32_t kNetwork = 0x401;
constexpr uint32_t kWorkgroup = 0x402;
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kDevices = 0x405;
constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kOptical = 0x252;
constexpr uint32_t kRemovable = 0x256;
constexpr uint32_t kSelectionView = 133;
// No running task stands behind this handle. SetUp stores it in task_, and the tests expect each
// host and device entry they look at to carry it in its task field.
constexpr SVC_HANDLE kTask = 0xA000100000042;

// Builds one catalog tree, a bound request and a bare DTBTASK, so that the list functions can be
// called directly without starting a job. Network holds Office, beta and gamma; Office holds
// alpha; alpha holds Devices; Devices holds the loader with its drive and the loose drives. stray
// lies outside Network, below Elsewhere.
class TaskListTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure is
    // looked up here before the catalog is used.
    if (HasFatalFailure()) return;
    network_ = Add(root_, kNetwork, "Network");
    // The id is stored outside the fixture, so TearDown clears it again; otherwise it would name
    // an object of a catalog that is gone.
    DtbWellKnownIds().network = network_;
    office_ = Add(network_, kWorkgroup, "Office");
    alpha_ = Add(office_, kMachine, "alpha");
    // beta and gamma stand directly below the network container with no workgroup between, so
    // beta's entry is expected with an empty workgroup name. gamma is never selected and has to be
    // missing from the host list.
    beta_ = Add(network_, kMachine, "beta");
    gamma_ = Add(network_, kMachine, "gamma");
    const SVC_GUID elsewhere = Add(root_, kFolder, "Elsewhere");
    stray_ = Add(elsewhere, kMachine, "stray");
    devices_ = Add(alpha_, kDevices, "Devices");
    loader_ = Add(devices_, kLoader, "Loader");
    inLoader_ = Add(loader_, kTape, "Tape in loader");
    // Words 8 and 9 come back in the drive's device entry: the 3 as the low half of loaderLink,
    // the 257 as driveElement.
    SetInfo(inLoader_, 8, 3);
    SetInfo(inLoader_, 9, 257);
    // The loader's id is written as four 32-bit words into info words 12 to 15. This is what gives
    // the drive's entry its loader; tape_ gets no such words and is expected without one.
    for (uint32_t w = 0; w < 4; ++w) SetInfo(inLoader_, 12 + w, loader_.data[w]);
    tape_ = Add(devices_, kTape, "Tape");
    optical_ = Add(devices_, kOptical, "Optical");
    removable0_ = Add(devices_, kRemovable, "Removable 0");
    removable1_ = Add(devices_, kRemovable, "Removable 1");
    // Word 17 tells the two removable drives apart: it is not set on Removable 0, which
    // DTB_DEVICE_REMOVABLE finds, and is 1 on Removable 1, which DTB_DEVICE_REMOVABLE_KIND finds.
    SetInfo(removable1_, 17, 1);
    for (const SVC_GUID* id : {&alpha_, &beta_, &gamma_, &stray_, &loader_, &inLoader_, &tape_,
                               &optical_, &removable0_, &removable1_})
      MarkRegistered(*id);

    // A task's view is a selection view: objects read through it show their selection.
    connection_ = Client(kFullRights);
    const Reply reply = Request(connection_, 2, ViewBody(0, 0, kSelectionView));
    // The status is asserted before the body is read, because the view id is taken from its first
    // 8 bytes.
    ASSERT_EQ(reply.status, SVC_OK);
    view_ = Get64(reply.body.data());
    ASSERT_EQ(DtbClsGetRequest(connection_, view_, &request_), SVC_OK);
    // The job's filter lets every class through.
    std::memset(request_.pointer->filter.includeClasses, 0,
                sizeof request_.pointer->filter.includeClasses);
    task_.handle = kTask;
    ASSERT_EQ(SvcAllocateResourceLockEx("Test task lock", &task_.mutex, &task_.pMutex), SVC_OK);
    // The runner holds its task's lock while it builds and deletes its lists.
    taskLock_.emplace(&task_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so the lock may never have been allocated;
    // the mutex handle being 0 tells that case.
    if (task_.mutex != 0) {
      // The guard is dropped by hand before the lock itself is released. Left to the member's
      // destructor, it would let go of a lock that no longer exists.
      taskLock_.reset();
      SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(task_.mutex, &task_.pMutex));
    }
    // The request is given back before the base class takes the store down.
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request_));
    DtbWellKnownIds().network = SVC_GUID{};
    StoreTest::TearDown();
  }

  // Takes the database lock for this one update. A failed ASSERT_TRUE leaves only the helper: the
  // failure is recorded, but the caller goes on.
  void SetInfo(const SVC_GUID& id, uint32_t word, uint32_t value) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, word, value), SVC_OK);
  }
  // Selects through request_, so the selection lands in the view that the list functions are later
  // given.
  void Select(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsSelectObject(&request_, &id, 0), SVC_OK);
  }
  void PutWord(const SVC_GUID& id, uint32_t property, uint32_t value) {
    std::vector<uint8_t> data(4);
    Put32(data.data(), value);
    ASSERT_EQ(Put(engine_, id, property, data), SVC_OK);
  }

  // Maps each entry by its name. The cast relies on the list link being the first thing in an
  // Item. Names are the keys, so the objects of the tree all have different names. The pointers
  // are good only until the list is deleted.
  template <typename Item>
  static std::map<std::string, Item*> Entries(SVC_TAGGED_LIST& list) {
    std::map<std::string, Item*> entries;
    for (SVC_LIST_ITEM* at = list.list.first; at != nullptr; at = at->next) {
      auto* item = reinterpret_cast<Item*>(at);
      entries[item->head.name] = item;
    }
    return entries;
  }
  // Returns the names in the map's sorted order, not in list order, so the expected names in the
  // tests are written in ascending byte order.
  template <typename Item>
  static std::vector<std::string> Names(SVC_TAGGED_LIST& list) {
    std::vector<std::string> names;
    for (const auto& [name, item] : Entries<Item>(list)) names.push_back(name);
    return names;
  }

 public:
  // The ids are public because TEST_F derives a class from this one, and C++ does not let a
  // derived class form &TaskListTest::devices_ for a protected member, as the case table of the
  // device list test does.
  SVC_GUID network_{}, office_{}, alpha_{}, beta_{}, gamma_{}, stray_{};
  SVC_GUID devices_{}, loader_{}, inLoader_{}, tape_{}, optical_{}, removable0_{}, removable1_{};
  SVC_HANDLE connection_ = 0;
  uint64_t view_ = 0;
  _tagDTBRQU request_{};
  DTBTASK task_{};
  // The runner's hold of the task's lock, from the set-up to the tear-down.
  std::optional<PrvTaskGuard> taskLock_;
};

TEST_F(TaskListTest, HostListHoldsTheSelectedMachinesBelowTheNetwork) {
  // The value 7 is put on the workgroup, not on the machine, and alpha's entry must pick it up
  // from its parent. The flags 0x55 are put on alpha itself.
  PutWord(office_, DTB_PROPERTY_WORKGROUP_VALUE, 7);
  PutWord(alpha_, DTB_PROPERTY_HOST_FLAGS, 0x55);
  SVC_GUID node{};
  ASSERT_EQ(SvcGetNodeGuid(&node), SVC_OK);
  // beta gets the node id of the computer the test runs on, which is why its entry is expected
  // with catalogNode 1 while alpha's stays 0.
  for (uint32_t w = 0; w < 4; ++w) SetInfo(beta_, DTB_HOST_NODE_WORD + w, node.data[w]);
  // The job selects a machine outside the network container as well: it is not a host.
  for (const SVC_GUID& id : {alpha_, beta_, stray_}) Select(id);

  SVC_TAGGED_LIST list{};
  ASSERT_EQ(PrvTSKInitHostList(&task_, &request_, 0, &list), SVC_OK);
  EXPECT_EQ(task_.state, uint32_t{DTB_TSK_STATE_HOST_LIST});
  EXPECT_EQ(Names<DTBTSK_HOST>(list), (std::vector<std::string>{"alpha", "beta"}));
  auto hosts = Entries<DTBTSK_HOST>(list);
  const struct {
    const char* name;
    const char* workgroup;
    uint32_t workgroupValue;
    uint32_t flags;
    uint32_t catalogNode;
  } kExpected[] = {{"alpha", "Office", 7, 0x55, 0}, {"beta", "", 0, 0, 1}};
  for (const auto& e : kExpected) {
    // operator[] adds a null pointer for a name that is not in the list, so this check has to come
    // before the entry is dereferenced.
    ASSERT_NE(hosts[e.name], nullptr) << e.name;
    const DTBTSK_HOST& host = *hosts[e.name];
    EXPECT_EQ(host.task, kTask) << e.name;
    EXPECT_EQ(host.state, uint32_t{DTB_TSK_HOST_BUILT}) << e.name;
    EXPECT_STREQ(host.workgroup, e.workgroup) << e.name;
    EXPECT_EQ(host.workgroupValue, e.workgroupValue) << e.name;
    EXPECT_EQ(host.flags, e.flags) << e.name;
    EXPECT_EQ(host.catalogNode, e.catalogNode) << e.name;
    EXPECT_EQ(host.head.classId, kMachine) << e.name;
  }
  EXPECT_EQ(PrvTSKDeinitHostList(&list), SVC_OK);
}

TEST_F(TaskListTest, DeviceListFollowsTheSelectionsAndTheirFlags) {
  // The bits of the low byte ask for a kind of drive, and the same bit shifted left by 8 excludes
  // it. In "the nearest selection decides" the container asks for tape, but the loader both asks
  // for and excludes it, so the drive in the loader drops out and only "Tape" remains.
  const struct {
    const char* what;
    std::vector<SVC_GUID TaskListTest::*> selected;
    std::vector<uint32_t> flags;  // one for all when a single value and several selections
    // When false, the first flags value is passed for the whole call and the array pointer is
    // null. When true, the array is passed too, with one value for each selection.
    bool perSelection;
    std::vector<std::string> expected;
  } kCases[] = {
      {"tape drives below the container",
       {&TaskListTest::devices_},
       {DTB_DEVICE_TAPE},
       false,
       {"Tape", "Tape in loader"}},
      {"a drive selected directly and through its loader",
       {&TaskListTest::loader_, &TaskListTest::inLoader_},
       {DTB_DEVICE_TAPE},
       false,
       {"Tape in loader"}},
      {"tape enabled and excluded below the same selection",
       {&TaskListTest::devices_},
       {DTB_DEVICE_TAPE | DTB_DEVICE_TAPE << 8},
       true,
       {}},
      {"the nearest selection decides",
       {&TaskListTest::devices_, &TaskListTest::loader_},
       {DTB_DEVICE_TAPE, DTB_DEVICE_TAPE | DTB_DEVICE_TAPE << 8},
       true,
       {"Tape"}},
      {"optical drives", {&TaskListTest::devices_}, {DTB_DEVICE_OPTICAL}, false, {"Optical"}},
      {"removable drives of kind 0",
       {&TaskListTest::devices_},
       {DTB_DEVICE_REMOVABLE},
       false,
       {"Removable 0"}},
      {"removable drives of another kind",
       {&TaskListTest::devices_},
       {DTB_DEVICE_REMOVABLE_KIND},
       false,
       {"Removable 1"}},
      {"removable drives of both kinds",
       {&TaskListTest::devices_},
       {DTB_DEVICE_REMOVABLE | DTB_DEVICE_REMOVABLE_KIND},
       false,
       {"Removable 0", "Removable 1"}},
  };
  for (const auto& c : kCases) {
    std::vector<SVC_GUID> ids;
    for (auto member : c.selected) ids.push_back(this->*member);
    ids.push_back(SVC_GUID{});  // an invalid id among the selections is passed over
    std::vector<uint32_t> flags = c.flags;
    // The array runs parallel to ids and must be as long. One selection plus the invalid id makes
    // two ids, so a single tape value grows to {tape, 0}.
    flags.resize(ids.size(), 0);
    SVC_TAGGED_LIST list{};
    ASSERT_EQ(
        PrvTSKInitDeviceList(&task_, &request_, 1, static_cast<uint32_t>(ids.size()), ids.data(),
                             c.flags[0], c.perSelection ? flags.data() : nullptr, 0, &list),
        SVC_OK)
        << c.what;
    EXPECT_EQ(Names<DTBTSK_DEVICE>(list), c.expected) << c.what;
    for (const auto& [name, device] : Entries<DTBTSK_DEVICE>(list)) {
      EXPECT_EQ(device->task, kTask) << c.what;
      // The host is found above the drive at differing depths: two levels up for a loose drive,
      // three for the one in the loader.
      EXPECT_TRUE(Same(device->host, alpha_)) << c.what << " " << name;
      void* pinned = nullptr;
      EXPECT_EQ(
          SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, device->head.item.handle, &pinned),
          SVC_OK)
          << "the entry's handle is ready";
      EXPECT_EQ(pinned, device);
      // The pin must be given back before the list is deleted, because the deletion waits for
      // pinned entries and would not end here.
      EXPECT_EQ(
          SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, device->head.item.handle, &pinned),
          SVC_OK);
    }
    EXPECT_EQ(PrvTSKDeinitDeviceList(&task_, &list), SVC_OK);
  }
}

TEST_F(TaskListTest, DeviceInALoaderCarriesItsLoader) {
  const SVC_GUID ids[] = {devices_};
  SVC_TAGGED_LIST list{};
  ASSERT_EQ(PrvTSKInitDeviceList(&task_, &request_, 1, 1, ids, DTB_DEVICE_TAPE, nullptr, 0, &list),
            SVC_OK);
  EXPECT_EQ(task_.state, uint32_t{DTB_TSK_STATE_DEVICE_LIST});
  auto devices = Entries<DTBTSK_DEVICE>(list);
  ASSERT_NE(devices["Tape in loader"], nullptr);
  ASSERT_NE(devices["Tape"], nullptr);
  const DTBTSK_DEVICE& inLoader = *devices["Tape in loader"];
  // The low 32 bits are the 3 that SetUp wrote into info word 8. A drive outside a loader has 0 in
  // the whole field.
  EXPECT_EQ(inLoader.loaderLink, uint64_t{0x10001} << 32 | 3);
  EXPECT_TRUE(Same(inLoader.loader, loader_));
  EXPECT_EQ(inLoader.driveElement, 257u);
  EXPECT_EQ(inLoader.state, uint32_t{DTB_TSK_DEVICE_IN_LOADER});
  const DTBTSK_DEVICE& alone = *devices["Tape"];
  EXPECT_EQ(alone.loaderLink, 0u);
  // A drive without a loader holds an id that does not pass the object id check, so code using the
  // entry can test the id itself.
  EXPECT_NE(EntCheckObjectId(&alone.loader), SVC_OK);
  EXPECT_EQ(alone.state, 0u);
  EXPECT_EQ(PrvTSKDeinitDeviceList(&task_, &list), SVC_OK);
}

TEST_F(TaskListTest, DeviceListDeletionWaitsWithTheTaskLockGivenUp) {
  const SVC_GUID ids[] = {tape_};
  SVC_TAGGED_LIST list{};
  ASSERT_EQ(PrvTSKInitDeviceList(&task_, &request_, 1, 1, ids, DTB_DEVICE_TAPE, nullptr, 0, &list),
            SVC_OK);
  auto* device = reinterpret_cast<DTBTSK_DEVICE*>(list.list.first);
  ASSERT_NE(device, nullptr);
  // The handle is copied out because it is used after the deletion, when the entry must no longer
  // be touched.
  const SVC_HANDLE handle = device->head.item.handle;
  void* pinned = nullptr;
  // The pin is taken before the thread starts, so the deletion meets a pinned entry however the
  // two threads are scheduled.
  ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, handle, &pinned), SVC_OK);
  // A device thread that lets go of its entry only once it holds the task lock: the deletion
  // can end only by giving the lock up while it waits.
  std::thread deviceThread([&] {
    // Blocks here while the test thread holds the task lock through taskLock_, and goes on once
    // the deletion lets the lock go.
    const PrvTaskGuard lock(&task_);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, handle, &pinned), SVC_OK);
  });
  EXPECT_EQ(PrvTSKDeinitDeviceList(&task_, &list), SVC_OK);
  // The thread uses handle, pinned and the task by reference, so it has to end before these go out
  // of scope.
  deviceThread.join();
  void* gone = nullptr;
  EXPECT_NE(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_TASK_DEVICE, handle, &gone), SVC_OK);
}

TEST_F(TaskListTest, MediaListReadsEachMediumsLabel) {
  const SVC_GUID medium = Add(devices_, OBJ_MEDIA, "Monday");
  // The buffer starts zeroed and only three fields are filled: the text at byte 68, copied as 7
  // bytes to include its terminator, and two 64-bit values side by side at 324 and 332.
  std::vector<uint8_t> label(DTB_MEDIA_LABEL_BYTES);
  std::memcpy(label.data() + 68, "MON-01", 7);
  Put64(label.data() + 324, 0x1122334455667788);
  Put64(label.data() + 332, 42);
  ASSERT_EQ(Put(engine_, medium, DTB_PROPERTY_MEDIA_LABEL, label), SVC_OK);
  const SVC_GUID ids[] = {alpha_, devices_};  // reached twice, listed once
  SVC_TAGGED_LIST list{};
  ASSERT_EQ(PrvTSKInitMediaList(&task_, &request_, 1, 2, ids, 0, &list), SVC_OK);
  EXPECT_EQ(task_.state, uint32_t{DTB_TSK_STATE_MEDIA_LIST});
  ASSERT_EQ(Names<DTBTSK_MEDIA>(list), std::vector<std::string>{"Monday"});
  // The names were asserted just before, so the list has a first entry to cast.
  const DTBTSK_MEDIA& entry = *reinterpret_cast<DTBTSK_MEDIA*>(list.list.first);
  EXPECT_STREQ(entry.text, "MON-01");
  EXPECT_EQ(entry.values[0], 0x1122334455667788u);
  EXPECT_EQ(entry.values[1], 42u);
  EXPECT_EQ(PrvTSKDeinitMediaList(&list), SVC_OK);
}

}  // namespace
