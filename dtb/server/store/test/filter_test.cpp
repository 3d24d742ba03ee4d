// Tests of view filters: the class lists, the marks an object gets through a view, the
// normalized filter a set stores, the background query that shows the ancestors of matches,
// its cancel and progress, request FILTER, and the tests that read an object's instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dbsxfilter_int.h"
#include "dbsxins_int.h"
#include "dbsxsel_int.h"
#include "dbsxsess_int.h"
#include "fault_points.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Requests go out under these numbers. kCmdView serves both directions: NewView sends it with
// ViewBody(0, 0, kind) to open a view, and the release test sends it with ViewBody(1, view_, 0) to
// end one.
constexpr uint32_t kCmdView = 2;
constexpr uint32_t kCmdFilter = 35;
// The tree the fixture builds nests in this order: file system, volume (0x601), directory, file. A
// match on a file therefore has a directory, a volume, a file system and the root as its
// ancestors.
constexpr uint32_t kFileSystem = 0x600;
constexpr uint32_t kDirectory = 0x602;
constexpr uint32_t kFile = 0x603;
// Kinds handed to EntSetDefaultFilter and NewView. A view of kind 1 runs the background query when
// a filter is set; one of kind 133 carries the selection bit and runs none.
constexpr uint32_t kClientKind = 1;
constexpr uint32_t kSelectionKind = 133;
// Upper limit of each wait in QueryProbe, on the test's side and on the worker's. A query that
// never reports makes a wait return false instead of hanging the test run.
constexpr auto kBound = std::chrono::seconds(20);

// Fills the type bytes from the front and leaves the rest 0, so {2, 5} gives kinds[0] = 2 and
// kinds[1] = 5. The list is not measured against the array: a caller must pass no more types than
// an entry holds.
DTB_CLASS_ENTRY Entry(uint32_t classId, std::initializer_list<uint8_t> kinds) {
  DTB_CLASS_ENTRY entry{classId, {}};
  uint32_t i = 0;
  for (uint8_t kind : kinds) entry.kinds[i++] = kind;
  return entry;
}

// Sets just the two fields the class lists are compared with; all others stay 0.
_tagDTBOBJECT WireObject(uint32_t classId, uint32_t kind) {
  _tagDTBOBJECT object{};
  object.classId = classId;
  object.kind = kind;
  return object;
}

TEST(FilterClassTest, ClassListsMatchClassesAndTypeBytes) {
  struct Case {
    const char* name;
    std::vector<DTB_CLASS_ENTRY> include;
    std::vector<DTB_CLASS_ENTRY> exclude;
    uint32_t classId;
    uint32_t kind;
    // Both checks answer 0 for "passes" and 2 for "refused".
    uint32_t object;     // DtbClsCheckObjectFilter
    // The class check has no type to compare, so an entry with type bytes does not match on either
    // side: including {2} gives 2 for the class alone, while excluding {2} gives 0. An entry
    // without type bytes matches the class as a whole.
    uint32_t onlyClass;  // DtbClsCheckClassFilter
  } cases[] = {
      {"type 2 of a {2} entry", {Entry(kFile, {2})}, {}, kFile, 2, 0, 2},
      {"type 3 of a {2} entry", {Entry(kFile, {2})}, {}, kFile, 3, 2, 2},
      {"type 0 never matches type bytes", {Entry(kFile, {2})}, {}, kFile, 0, 2, 2},
      {"a later type byte", {Entry(kFile, {2, 5})}, {}, kFile, 5, 0, 2},
      {"another class", {Entry(kFile, {2})}, {}, kDirectory, 2, 2, 2},
      {"an entry without type bytes", {Entry(kFile, {})}, {}, kFile, 9, 0, 0},
      {"empty lists pass", {}, {}, kDirectory, 0, 0, 0},
      {"excluded type", {}, {Entry(kFile, {2})}, kFile, 2, 2, 0},
      {"other type not excluded", {}, {Entry(kFile, {2})}, kFile, 3, 0, 0},
      {"included, then excluded", {Entry(kFile, {})}, {Entry(kFile, {})}, kFile, 1, 2, 2},
  };
  // Each row starts from a zeroed filter, so no entry of an earlier row can let an object pass or
  // refuse it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTBFILTER filter{};
    for (size_t i = 0; i < c.include.size(); ++i) filter.includeClasses[i] = c.include[i];
    for (size_t i = 0; i < c.exclude.size(); ++i) filter.excludeClasses[i] = c.exclude[i];
    const _tagDTBOBJECT object = WireObject(c.classId, c.kind);
    EXPECT_EQ(DtbClsCheckObjectFilter(&filter, &object), c.object);
    EXPECT_EQ(DtbClsCheckClassFilter(&filter, c.classId), c.onlyClass);
  }
}

// What the worker and the cancel report through the query hook, with a gate that holds the
// worker after its lock steps until it is opened.
class QueryProbe {
 public:
  // Static, because the test point takes a plain function and hands the probe back as its
  // argument. Returning the result unchanged keeps the probe an observer: it can delay the worker
  // but does not alter the outcome.
  static uint64_t Hook(void* argument, uint64_t phase, uint64_t value, uint64_t result) {
    static_cast<QueryProbe*>(argument)->Seen(static_cast<uint32_t>(phase),
                                             static_cast<uint32_t>(value));
    return result;
  }
  // The probe on the query's step point; with `stepObjects` above 0 a lock step ends after that
  // many objects.
  void Watch(uint32_t stepObjects) {
    // The test point keeps a bare pointer to this probe, so Unwatch has to run before the probe is
    // destroyed; the fixture's TearDown sees to that.
    PrvSetTestProbe(kDtbQueryStepPoint, Hook, this);
    fault_points::SetValue(kDtbQueryStepObjectsPoint, stepObjects);
  }
  static void Unwatch() {
    PrvClearTestPoint(kDtbQueryStepPoint);
    PrvClearTestPoint(kDtbQueryStepObjectsPoint);
  }
  // Closes the gate for steps reported from now on. It has to come before the request that starts
  // the query, or the worker could pass its first steps unheld.
  void HoldSteps() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = false;
  }
  // Wakes the worker waiting in Seen as well as a test waiting on the probe; each checks its own
  // condition again. The gate then stays open for later queries until HoldSteps is called.
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Lets the cancel itself release the worker. A cancel can come from within a request the test is
  // still waiting for, where the test has no chance to call Open.
  void OpenOnCancel() {
    std::lock_guard<std::mutex> hold(mutex_);
    openOnCancel_ = true;
  }
  // Waits until the worker is held at a step; the containers it had seen.
  bool WaitHeld(uint32_t* containers) {
    // On a timeout the output still gets heldAt_, which is 0 or the value of an earlier hold, so
    // the count means something only when the result is true.
    std::unique_lock<std::mutex> hold(mutex_);
    const bool held = changed_.wait_for(hold, kBound, [&] { return held_; });
    *containers = heldAt_;
    return held;
  }
  // The count covers the probe's whole life, since ends_ is never cleared: a test with two queries
  // waits for 2, not for 1 twice. Comparing with >= also accepts a query that ended before the
  // wait began.
  bool WaitEnds(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kBound, [&] { return ends_.size() >= count; });
  }
  // Returns a copy made under the mutex, because a worker may append while the test compares.
  std::vector<uint32_t> Ends() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ends_;
  }
  uint32_t Cancels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return cancels_;
  }

 private:
  // Sorts the reports by phase: 1 is the end of a query with its status, 2 is a cancel, and any
  // other is a step with the number of containers seen so far. Only a step can block here, so ends
  // and cancels get through while the gate is closed.
  void Seen(uint32_t phase, uint32_t value) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (phase == 1) {
      ends_.push_back(value);
    } else if (phase == 2) {
      ++cancels_;
      // The gate stays open afterwards, so a query that replaces the canceled one runs through
      // without being held.
      if (openOnCancel_) open_ = true;
    } else if (!open_) {
      // The hold is published and notified before the wait, otherwise WaitHeld would sleep until
      // its bound. The wait gives up the mutex, which is what allows Open, or a cancel, to get in
      // and change open_.
      held_ = true;
      heldAt_ = value;
      changed_.notify_all();
      // Bounded as well: a test that fails before opening the gate delays the worker by kBound at
      // most.
      changed_.wait_for(hold, kBound, [&] { return open_; });
      held_ = false;
    }
    changed_.notify_all();
  }

  // Guards all the fields below; the worker's reports and the test's calls come from different
  // threads.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open from the start, so a test that never calls HoldSteps records the ends of its queries
  // without stopping them.
  bool open_ = true;
  bool openOnCancel_ = false;
  bool held_ = false;
  uint32_t heldAt_ = 0;
  uint32_t cancels_ = 0;
  std::vector<uint32_t> ends_;
};

// A file system below the catalog root: a volume of three directories; the first holds a file
// of type 2 and one of type 3, the others a file of type 4 each.
class FilterTest : public StoreTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, hence the check before its
  // store is used. Objects are added from the top down, because each Add needs the identifier of a
  // parent that already exists.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    fileSystem_ = Add(root_, kFileSystem, 0, "fs");
    volume_ = Add(fileSystem_, 0x601, 0, "C");
    for (const char* name : {"docs", "music", "video"})
      directories_.push_back(Add(volume_, kDirectory, 0, name));
    typeTwo_ = Add(directories_[0], kFile, 2, "a.txt");
    typeThree_ = Add(directories_[0], kFile, 3, "b.txt");
    Add(directories_[1], kFile, 4, "c.mp3");
    Add(directories_[2], kFile, 4, "d.avi");
    client_ = Client(kFullRights, &view_);
    // With 0 objects per step and the gate open, the probe just listens. Tests that need a held
    // query call Watch again with their own step size.
    probe_.Watch(0);
  }
  // The order matters. The gate opens first, so that a held worker can finish while its connection
  // is released. The probe is removed only after the releases, since ending queries still report
  // to it, and the base class takes the store down last.
  void TearDown() override {
    probe_.Open();
    for (SVC_HANDLE connection : connections_) EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
    connections_.clear();
    QueryProbe::Unwatch();
    StoreTest::TearDown();
  }

  // Takes the database guard for itself. The name is copied without a length check and must fit
  // the object's name field with its terminating zero. A refused add is recorded as a failure, but
  // the test goes on with whatever identifier came back.
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, uint32_t kind, const char* name) {
    _tagDTBOBJECT object{};
    object.classId = classId;
    object.kind = kind;
    std::strcpy(object.name, name);
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &parent, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK);
    return id;
  }

  // Request layout: the operation in bytes 0 to 3, the view in 4 to 11, the filter from byte 12.
  // The body has its full size even for operations that send no filter, whose part then stays 0; a
  // body one byte shorter is refused.
  static std::vector<uint8_t> FilterBody(uint32_t operation, uint64_t view,
                                         const DTBFILTER* filter) {
    std::vector<uint8_t> body(12 + DTB_FILTER_BYTES);
    Put32(body.data(), operation);
    Put64(body.data() + 4, view);
    if (filter != nullptr) {
      EXPECT_EQ(DtbClsPut_DTBFILTER(filter, DTB_FILTER_BYTES, body.data() + 12), SVC_OK);
    }
    return body;
  }
  // View 0 stands for the client's own view here, so a test that wants to send a real 0 has to
  // build its body with FilterBody.
  Reply Filter(uint32_t operation, const DTBFILTER* filter = nullptr, uint64_t view = 0) {
    return Request(client_, kCmdFilter, FilterBody(operation, view != 0 ? view : view_, filter));
  }
  DTBFILTER ViewFilter(uint64_t view = 0) {
    Reply reply = Filter(DTB_FILTER_OP_GET, nullptr, view);
    EXPECT_EQ(reply.status, SVC_OK);
    DTBFILTER filter{};
    EXPECT_EQ(reply.length, uint32_t{DTB_FILTER_REQUEST_BYTES});
    // Decoding happens only at the exact size, so a reply of another length cannot be read past
    // its end; the caller then gets a zeroed filter.
    if (reply.body.size() == 12 + DTB_FILTER_BYTES) {
      EXPECT_EQ(DtbClsGet_DTBFILTER(reply.body.data() + 12, DTB_FILTER_BYTES, &filter), SVC_OK);
    }
    return filter;
  }
  // The client view's default filter with only the include entry.
  DTBFILTER Including(DTB_CLASS_ENTRY entry, uint32_t kind = kClientKind) {
    DTBFILTER filter{};
    EntSetDefaultFilter(kind, &filter);
    // Clears the default's include list as a whole. Any entry left behind the first would let its
    // class match too and blur what a test expects.
    std::memset(filter.includeClasses, 0, sizeof filter.includeClasses);
    filter.includeClasses[0] = entry;
    return filter;
  }
  // Gives the running flag and the number of containers seen, both read from the area where other
  // replies carry the filter. An idle view gives {0, 0}; a reply that is too short gives {~0, ~0},
  // which equals no pair the tests expect.
  std::pair<uint32_t, uint32_t> QueryStatus(uint64_t view = 0) {
    Reply reply = Filter(DTB_FILTER_OP_STATUS, nullptr, view);
    EXPECT_EQ(reply.status, SVC_OK);
    if (reply.body.size() < 12 + DTB_FILTER_BYTES) return {~0u, ~0u};
    return {Get32(reply.body.data() + 12 + DTB_FILTER_STATUS_RUNNING),
            Get32(reply.body.data() + 12 + DTB_FILTER_STATUS_COUNT)};
  }
  // Whether GET_OBJECT through the view marks the object visible.
  bool Visible(const SVC_GUID& id, uint64_t view = 0) {
    // The 28 bytes are the view (8), the object's identifier (16) and a last word left at 0.
    std::vector<uint8_t> body(28);
    Put64(body.data(), view != 0 ? view : view_);
    PutId(body, 8, id);
    Reply reply = Request(client_, kCmdGetObject, body);
    EXPECT_EQ(reply.status, SVC_OK);
    _tagDTBOBJECT object{};
    EXPECT_EQ(DtbClsGet_DTBOBJECT(reply.body.data(), static_cast<uint32_t>(reply.body.size()),
                                  &object, nullptr),
              SVC_OK);
    return (object.flags & DTB_WIRE_VISIBLE) != 0;
  }
  // Sets a filter of files of the type and holds its query after its first object, until a
  // cancel opens the gate.
  bool StartHeldQuery(uint8_t type) {
    // The gate is closed and tied to the cancel before the filter is set, because the worker may
    // start at once. With steps of one object it stops early, long before it could have completed
    // its list.
    probe_.Watch(1);
    probe_.HoldSteps();
    probe_.OpenOnCancel();
    const DTBFILTER filter = Including(Entry(kFile, {type}));
    if (Filter(DTB_FILTER_OP_SET, &filter).status != SVC_OK) return false;
    uint32_t containers = 0;
    return probe_.WaitHeld(&containers);
  }
  // Opens a further view on the same client, so the tests can compare a selection or application
  // view with view_ over the same objects.
  uint64_t NewView(uint32_t kind) {
    Reply reply = Request(client_, kCmdView, ViewBody(0, 0, kind));
    EXPECT_EQ(reply.status, SVC_OK);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }

  // Lives in the fixture, so the pointer given to the test point stays valid until TearDown
  // removes it.
  QueryProbe probe_;
  SVC_HANDLE client_ = 0;
  uint64_t view_ = 0;
  SVC_GUID fileSystem_{};
  SVC_GUID volume_{};
  // In the order added: 0 is "docs" with the files of type 2 and 3, 1 is "music" and 2 is "video",
  // each with one file of type 4.
  std::vector<SVC_GUID> directories_;
  SVC_GUID typeTwo_{};
  SVC_GUID typeThree_{};
};

// Marks of one object through the client view with a filter changed by the row, the object
// read as a client reads it and then changed by the row.
TEST_F(FilterTest, TheViewAndSelectTestsDecideWhatIsVisible) {
  struct Case {
    const char* name;
    std::function<void(DTBFILTER&)> filter;
    std::function<void(_tagDTBOBJECT&)> object;
    bool visible;
  } cases[] = {
      {"the default filter", [](DTBFILTER&) {}, [](_tagDTBOBJECT&) {}, true},
      {"delete time kind 1, never deleted", [](DTBFILTER& f) { f.deleteTimeRange.kind = 1; },
       [](_tagDTBOBJECT&) {}, false},
      {"delete time kind 1, deleted", [](DTBFILTER& f) { f.deleteTimeRange.kind = 1; },
       [](_tagDTBOBJECT& o) { o.deleteTime = 5; }, true},
      {"delete time kind 0, deleted", [](DTBFILTER&) {}, [](_tagDTBOBJECT& o) { o.deleteTime = 5; },
       true},
      {"modify time outside",
       [](DTBFILTER& f) {
         // Kind 2 asks for times outside the range: 15 lies between 10 and 20, so the object is
         // hidden.
         f.modifyTimeRange = {2, 10, 20};
       },
       [](_tagDTBOBJECT& o) { o.modifyTime = 15; }, false},
      {"modify time 0 passes any range",
       [](DTBFILTER& f) {
         // Kind 1 asks for times inside the range. 0 is not between 10 and 20, yet it passes,
         // because an object without a modify time is not judged by it.
         f.modifyTimeRange = {1, 10, 20};
       },
       [](_tagDTBOBJECT& o) { o.modifyTime = 0; }, true},
      {"instance filter, no instances", [](DTBFILTER& f) { f.filterFlags |= 0x4; },
       [](_tagDTBOBJECT&) {}, false},
      {"instance filter, instances below", [](DTBFILTER& f) { f.filterFlags |= 0x4; },
       [](_tagDTBOBJECT& o) { o.childInsCount = 3; }, true},
      {"instance filter in browse mode",
       [](DTBFILTER& f) { f.filterFlags |= 0x4 | DTB_FILTER_BROWSE; }, [](_tagDTBOBJECT&) {}, true},
      {"instance count at least 1",
       [](DTBFILTER& f) {
         // Kind 4 compares with the low bound: the file has 0 instances and 0 is less than 1. The
         // 9 plays no part.
         f.instanceCountRange = {4, 1, 9};
       },
       [](_tagDTBOBJECT&) {}, false},
      {"instance count at most 0",
       [](DTBFILTER& f) {
         // Kind 3 compares with the high bound, and 0 instances are at most 0.
         f.instanceCountRange = {3, 0, 0};
       },
       [](_tagDTBOBJECT&) {}, true},
      {"no objects shown", [](DTBFILTER& f) { f.showObjects = 0; }, [](_tagDTBOBJECT&) {}, false},
      {"no containers shown, a file", [](DTBFILTER& f) { f.showContainers = 0; },
       [](_tagDTBOBJECT&) {}, true},
      {"size at most 10",
       [](DTBFILTER& f) {
         // Only the high word of the size is changed. The row fails if the range test looks at the
         // low word alone.
         f.sizeRange = {3, 0, 10};
       },
       [](_tagDTBOBJECT& o) { o.dataSizeHigh = 1; }, false},
      {"required select flag missing", [](DTBFILTER& f) { f.requiredFlags = 0x10000; },
       [](_tagDTBOBJECT& o) { o.flags &= ~0x10000u; }, false},
      {"required select flag present", [](DTBFILTER& f) { f.requiredFlags = 0x10000; },
       [](_tagDTBOBJECT& o) { o.flags |= 0x10000; }, true},
      {"excluded select flag present", [](DTBFILTER& f) { f.excludedFlags = 0x10000; },
       [](_tagDTBOBJECT& o) { o.flags |= 0x10000; }, false},
      {"excluded view flag", [](DTBFILTER& f) { f.excludedFlags = 0x2; },
       [](_tagDTBOBJECT& o) { o.flags |= 0x2; }, false},
      {"required attribute missing", [](DTBFILTER& f) { f.requiredAttributes = 0x8; },
       [](_tagDTBOBJECT&) {}, false},
      {"include pattern matches", [](DTBFILTER& f) { std::strcpy(f.includeWildcard, "a*"); },
       [](_tagDTBOBJECT&) {}, true},
      {"include pattern fails", [](DTBFILTER& f) { std::strcpy(f.includeWildcard, "z*"); },
       [](_tagDTBOBJECT&) {}, false},
      {"exclude pattern matches", [](DTBFILTER& f) { std::strcpy(f.excludeWildcard, "*.txt"); },
       [](_tagDTBOBJECT&) {}, false},
      {"instance time range", [](DTBFILTER& f) { f.backupTimeRange.kind = 1; },
       [](_tagDTBOBJECT&) {}, false},
      {"a media list",
       [](DTBFILTER& f) {
         // The file has no instance in this fixture, so no medium in the list can match it,
         // whichever is named.
         f.mediaIds[0] = SVC_GUID{{0x1002, 1, 1, 9}};
       },
       [](_tagDTBOBJECT&) {}, false},
      {"a user while domain security is off", [](DTBFILTER&) {},
       [](_tagDTBOBJECT& o) { o.classId = OBJ_USER; }, false},
      {"a view record of the engine's own", [](DTBFILTER& f) { f.showObjects = 0; },
       [](_tagDTBOBJECT& o) { o.objectId.data[3] = DTB_VIRTUAL_RECORD_FIRST; }, true},
  };
  // The request is taken before the database guard and put back after the guard is gone; in
  // between, its pointer gives direct access to the view's filter.
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client_, view_, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The rows write straight into the view's filter, past request FILTER, so nothing is
    // normalized and no query starts. The original is put back before each row and once more after
    // the last.
    const DTBFILTER original = request.pointer->filter;
    const DTBOBJ_PRI primary = [&] {
      DTBOBJ_PRI p{};
      EXPECT_EQ(DtbClsReadPrimary(&engine_, &typeTwo_, &p), SVC_OK);
      return p;
    }();
    _tagDTBOBJECT read{};
    EXPECT_EQ(DtbClsGetObject(&request, &typeTwo_, 0, &read), SVC_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      request.pointer->filter = original;
      c.filter(request.pointer->filter);
      _tagDTBOBJECT object = read;
      c.object(object);
      // A stale mark is planted on purpose: the marking has to clear it, as the expectation on the
      // selected and matching bits below shows.
      object.flags |= DTB_WIRE_SELECTED;
      EXPECT_EQ(PrvGetFilterFlags(&request, &primary, &object, 0), SVC_OK);
      EXPECT_EQ((object.flags & DTB_WIRE_VISIBLE) != 0, c.visible);
      EXPECT_EQ(object.flags & (DTB_WIRE_SELECTED | DTB_WIRE_MATCHING), 0u);
      // A first word of 0xFFFFFFFF says that no instance was chosen; a client view chooses none.
      EXPECT_EQ(object.imageInstanceId.data[0], 0xFFFFFFFFu);
    }
    request.pointer->filter = original;
  }
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

TEST_F(FilterTest, AMatchMakesItsAncestorsVisibleOnceTheQueryHasRun) {
  const DTBFILTER filter = Including(Entry(kFile, {2}));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  // The list of ancestors is built by the worker after the request has returned. Asking before its
  // end could find the directories still hidden.
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_OK}));
  EXPECT_TRUE(Visible(typeTwo_));
  EXPECT_FALSE(Visible(typeThree_));
  for (const SVC_GUID& id : {directories_[0], volume_, fileSystem_, root_}) {
    EXPECT_TRUE(Visible(id));
  }
  EXPECT_FALSE(Visible(directories_[1])) << "holds no match";
  EXPECT_FALSE(Visible(directories_[2]));

  // A selection view runs no query: the containers of a match stay hidden there.
  const uint64_t selection = NewView(kSelectionKind);
  const DTBFILTER chosen = Including(Entry(kFile, {2}), kSelectionKind);
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &chosen, selection).status, SVC_OK);
  EXPECT_EQ(ViewFilter(selection).filterFlags & DTB_FILTER_SELECTION,
            uint32_t{DTB_FILTER_SELECTION});
  EXPECT_TRUE(Visible(typeTwo_, selection));
  EXPECT_FALSE(Visible(directories_[0], selection));
  EXPECT_EQ(probe_.Ends().size(), 1u);
}

// Setting an equal filter leaves the finished list in place. Were the query started again, the
// status could show it running and a second end would be reported.
TEST_F(FilterTest, TheSameFilterTwiceDoesNotStartTheQueryAgain) {
  const DTBFILTER filter = Including(Entry(kFile, {2}));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  ASSERT_TRUE(probe_.WaitEnds(1));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  EXPECT_EQ(QueryStatus(), std::make_pair(0u, 0u));
  EXPECT_EQ(probe_.Ends().size(), 1u);
  EXPECT_TRUE(Visible(directories_[0])) << "the list of the first run stays";
}

TEST_F(FilterTest, StatusReportsARunningQueryWithTheContainersSeen) {
  // Steps of four objects let the worker pass some containers before its first stop, so the count
  // to compare is above 0.
  probe_.Watch(4);
  probe_.HoldSteps();
  const DTBFILTER filter = Including(Entry(kFile, {3}));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  uint32_t containers = 0;
  ASSERT_TRUE(probe_.WaitHeld(&containers));
  EXPECT_GT(containers, 0u);
  // The two numbers can be compared exactly because the worker stands still at the gate. It is
  // held after its lock step, so the status request can be served meanwhile.
  EXPECT_EQ(QueryStatus(), std::make_pair(1u, containers));
  probe_.Open();
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(QueryStatus(), std::make_pair(0u, 0u));
  EXPECT_TRUE(Visible(directories_[0]));
}

// The first query looks for type 4 and is held; the second filter cancels it. The expected ends
// are therefore the stop first and the success second, with one cancel. The canceled query must
// not touch the filter that replaced its own.
TEST_F(FilterTest, AFilterSetDuringAQueryStaysAndGetsItsOwnQuery) {
  ASSERT_TRUE(StartHeldQuery(4));
  const DTBFILTER second = Including(Entry(kFile, {2}));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &second).status, SVC_OK);
  ASSERT_TRUE(probe_.WaitEnds(2));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_STOP_REQUESTED, SVC_OK}));
  EXPECT_EQ(probe_.Cancels(), 1u);
  const DTBFILTER stored = ViewFilter();
  EXPECT_EQ(stored.includeClasses[0].classId, kFile);
  EXPECT_EQ(stored.includeClasses[0].kinds[0], 2);
  EXPECT_TRUE(Visible(directories_[0]));
  EXPECT_FALSE(Visible(directories_[1])) << "the canceled query's list is gone";
}

// A cancel keeps the filter, unlike a failed query, which puts the default back. "music" holds a
// file of type 4 and would be visible had the query finished; with the list empty it stays hidden.
TEST_F(FilterTest, ACancelEmptiesTheListAndKeepsTheFilter) {
  ASSERT_TRUE(StartHeldQuery(4));
  Reply reply = Filter(DTB_FILTER_OP_CANCEL);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, uint32_t{DTB_FILTER_REQUEST_BYTES});
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_STOP_REQUESTED}));
  EXPECT_EQ(QueryStatus(), std::make_pair(0u, 0u));
  EXPECT_EQ(ViewFilter().includeClasses[0].kinds[0], 4);
  EXPECT_FALSE(Visible(directories_[1]));
}

TEST_F(FilterTest, AFailedQueryLeavesTheDefaultFilter) {
  // The first directory's record is damaged: the walk up from its match cannot read it.
  uint32_t record = 0;
  ASSERT_EQ(DtbClsGetRecordId(&directories_[0], &record), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The record is overwritten with zeros before the filter is set, so the worker is sure to meet
    // the damage. a.txt still matches; the failure comes when its parent is read.
    const uint8_t zeros[DTB_OBJECT_RECORD_BYTES] = {};
    ASSERT_EQ(DtbClsWriteObjectRecord(&engine_, record, zeros), SVC_OK);
  }
  const DTBFILTER filter = Including(Entry(kFile, {2}));
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{DTB_STATUS_BAD_OBJECT}));
  DTBFILTER standard{};
  EntSetDefaultFilter(kClientKind, &standard);
  const DTBFILTER stored = ViewFilter();
  EXPECT_EQ(
      std::memcmp(&stored.includeClasses, &standard.includeClasses, sizeof standard.includeClasses),
      0);
  // The list is looked at directly. With the default filter back, a visible mark on the volume
  // would not have to come from the list.
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client_, view_, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(PrvIsInQueryList(&request, volume_)) << "nothing of the failed list is left";
  }
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

// The held query has to end with a stop, not run on for a view that no longer exists. The gate
// opens through the cancel that the release brings about.
TEST_F(FilterTest, ReleasingAViewEndsItsQueryFirst) {
  ASSERT_TRUE(StartHeldQuery(2));
  EXPECT_EQ(Request(client_, kCmdView, ViewBody(1, view_, 0)).status, SVC_OK);
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_STOP_REQUESTED}));
  EXPECT_NE(Filter(DTB_FILTER_OP_GET).status, SVC_OK) << "the view is gone";
}

// Only the connection's resources are released, so client_ can still send the request that finds
// its view gone. The wait for the end stands outside the guard's block: a worker that needs the
// database lock to finish can then get it.
TEST_F(FilterTest, AClosedConnectionEndsTheQueriesOfItsViews) {
  ASSERT_TRUE(StartHeldQuery(2));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvReleaseConnectionResources(client_), SVC_OK);
  }
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_STOP_REQUESTED}));
  EXPECT_NE(Filter(DTB_FILTER_OP_GET).status, SVC_OK) << "the view is gone";
}

// Entries are set with gaps in front to show that each list is packed to its start: include 3,
// exclude 5, word 4 and medium 2 all end up at index 0 and leave their old places empty. Blanks
// and tabs around a pattern are cut.
TEST_F(FilterTest, ASetKeepsTheViewsFlagsAndNormalizesTheFilter) {
  DTBFILTER filter = Including(Entry(kFile, {2}));
  // Of these bits only the browse bit is taken from the client; the stored flags are otherwise
  // those of the view's default.
  filter.filterFlags = 0x8 | 0x10 | DTB_FILTER_BROWSE;
  filter.includeClasses[0] = DTB_CLASS_ENTRY{};
  filter.includeClasses[3] = Entry(kFile, {2});
  filter.excludeClasses[5] = Entry(kDirectory, {});
  filter.words[4] = 0xFF3004;
  filter.mediaIds[2] = SVC_GUID{{0x1002, 1, 1, 9}};
  std::strcpy(filter.includeWildcard, "  a* \t");
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  const DTBFILTER stored = ViewFilter();
  DTBFILTER standard{};
  EntSetDefaultFilter(kClientKind, &standard);
  EXPECT_EQ(stored.filterFlags, standard.filterFlags | DTB_FILTER_BROWSE)
      << "virtual-object mode and the selection bit stay the view's";
  EXPECT_EQ(stored.includeClasses[0].classId, kFile);
  EXPECT_EQ(stored.includeClasses[3].classId, 0u);
  EXPECT_EQ(stored.excludeClasses[0].classId, kDirectory);
  EXPECT_EQ(stored.words[0], 0xFF3004u);
  EXPECT_EQ(stored.words[4], 0u);
  EXPECT_EQ(stored.mediaIds[0].data[3], 9u);
  EXPECT_EQ(stored.mediaIds[2].data[3], 0u);
  EXPECT_STREQ(stored.includeWildcard, "a*");
  ASSERT_TRUE(probe_.WaitEnds(1));
}

// The client sends application flags, and the set turns them into include entries: the
// application's classes together with the parents they may have.
TEST_F(FilterTest, AnApplicationViewIncludesTheLineagesOfItsClasses) {
  const uint64_t view = NewView(128);
  DTBFILTER filter{};
  EntSetDefaultFilter(128, &filter);
  filter.applicationFlags = 0x2;
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter, view).status, SVC_OK);
  const DTBFILTER stored = ViewFilter(view);
  std::vector<uint32_t> classes;
  for (const DTB_CLASS_ENTRY& entry : stored.includeClasses) {
    // The stored list is packed, so the first entry with class 0 ends it.
    if (entry.classId == 0) break;
    // No type bytes means that the entry matches every type of its class.
    EXPECT_EQ(entry.kinds[0], 0) << entry.classId;
    classes.push_back(entry.classId);
  }
  // Fatal, because the next lines index the list.
  ASSERT_GE(classes.size(), 8u);
  EXPECT_EQ(classes[0], 0x621u);
  EXPECT_EQ(classes[1], uint32_t{CNT_DRV_MACHINE}) << "the allowed parent follows its child";
  for (uint32_t id : {0x621u, 0x622u, 0x623u, 0x624u, 0x625u, 0x626u, 0x403u}) {
    // Exactly one: a parent shared by several classes is entered once, not once for each child.
    EXPECT_EQ(std::count(classes.begin(), classes.end(), id), 1) << id;
  }
  EXPECT_EQ(QueryStatus(view), std::make_pair(0u, 0u)) << "a selection view runs no query";
  EXPECT_TRUE(probe_.Ends().empty());
}

TEST_F(FilterTest, TheRequestRefusesWhatItCannotServe) {
  // An unknown operation is still answered at full length, whereas a body of the wrong size gets
  // nothing but the header.
  Reply reply = Filter(7);
  EXPECT_EQ(reply.status, SVC_NOT_HANDLED);
  EXPECT_EQ(reply.length, uint32_t{DTB_FILTER_REQUEST_BYTES});

  std::vector<uint8_t> shortBody = FilterBody(DTB_FILTER_OP_GET, view_, nullptr);
  shortBody.pop_back();
  reply = Request(client_, kCmdFilter, shortBody);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.length, kHeader);

  uint64_t otherView = 0;
  // A second connection with full rights is still refused: a view can be used only by the client
  // it belongs to.
  const SVC_HANDLE other = Client(kFullRights, &otherView);
  reply = Request(other, kCmdFilter, FilterBody(DTB_FILTER_OP_GET, view_, nullptr));
  EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS});
  EXPECT_EQ(reply.length, uint32_t{DTB_FILTER_REQUEST_BYTES});
  // Built by hand, since Filter would replace 0 with the client's own view.
  reply = Request(other, kCmdFilter, FilterBody(DTB_FILTER_OP_GET, 0, nullptr));
  EXPECT_EQ(reply.status, uint32_t{DTB_STATUS_NO_RIGHTS}) << "view 0 is never the engine's";

  // An unterminated pattern is refused and the view's filter comes back unchanged.
  std::vector<uint8_t> body = FilterBody(DTB_FILTER_OP_SET, view_, nullptr);
  const DTBFILTER before = ViewFilter();
  ASSERT_EQ(DtbClsPut_DTBFILTER(&before, DTB_FILTER_BYTES, body.data() + 12), SVC_OK);
  // The damage is done to the encoded bytes, after a valid filter was written. Filling the whole
  // include pattern, which starts at byte 2352 of the filter, leaves no terminating zero in it.
  std::memset(body.data() + 12 + 2352, 'x', DTB_WILDCARD_BYTES);
  reply = Request(client_, kCmdFilter, body);
  EXPECT_EQ(reply.status, SVC_DAMAGED);
  // The reply carries the view's own empty pattern, not the bytes that were sent.
  EXPECT_EQ(reply.body[12 + 2352], 0);
  EXPECT_EQ(QueryStatus(), std::make_pair(0u, 0u));

  // The engine's own view keeps its filter.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // The filter passed is a valid one, so the refusal is about the engine's view and not about the
  // content.
  EXPECT_EQ(DtbClsSetFilter(&engine_, &before), SVC_BAD_ARGUMENT);
}

// The files of the first directory with instances of finished sessions: a.txt has one on
// medium A at the first time, one on B at the second and one on a medium no longer readable at
// the third; b.txt only one of a session still open; e.txt none. Medium B's information word is
// the smaller one, and "tie.txt" has an instance on each of A and B at the same time.
class FilterInstanceTest : public FilterTest {
 protected:
  // Ascending, so "latest" and the ranges in the tables can be read from the names.
  static constexpr uint32_t kFirst = 0x5F000000;
  static constexpr uint32_t kSecond = 0x5F001000;
  static constexpr uint32_t kThird = 0x5F002000;

  void SetUp() override {
    FilterTest::SetUp();
    if (HasFatalFailure()) return;
    // The sessions container has to be there before the first session is opened.
    ASSERT_EQ(EntCheckObjectId(&DtbWellKnownIds().sessions), SVC_OK);
    mediumA_ = AddMedium("A", 0, 0x2000);
    mediumB_ = AddMedium("B", 0, 0x1000);
    mediumGone_ = AddMedium("gone", DTB_MEDIA_FLAG_UNREADABLE, 0x10);
    mediumUnused_ = AddMedium("unused", 0, 0x10);
    bare_ = Add(directories_[0], kFile, 2, "e.txt");
    tie_ = Add(directories_[0], kFile, 2, "tie.txt");
    // A session stands for one medium and one time, so each pair gets its own. That is why tie.txt
    // needs two sessions, both at kFirst, to have instances on A and B at the same time.
    SVC_HANDLE session = Open(mediumA_, kFirst);
    first_ = AddInstance(session, typeTwo_, mediumA_);
    tieA_ = AddInstance(session, tie_, mediumA_);
    Close(session);
    session = Open(mediumB_, kSecond);
    second_ = AddInstance(session, typeTwo_, mediumB_);
    Close(session);
    session = Open(mediumB_, kFirst);
    tieB_ = AddInstance(session, tie_, mediumB_);
    Close(session);
    session = Open(mediumGone_, kThird);
    AddInstance(session, typeTwo_, mediumGone_);
    Close(session);
    open_ = Open(mediumA_, kThird);
    AddInstance(open_, typeThree_, mediumA_);
    // Taken only here, since the helpers above take the guard themselves.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // After the flush b.txt's instance satisfies the plain instance filter although its session is
    // still open; the tests by time do not accept it.
    ASSERT_EQ(PrvFlushSession(open_), SVC_OK);
  }
  void TearDown() override {
    // open_ is 0 when SetUp stopped early. The session has to be closed while the store still
    // exists.
    if (open_ != 0) Close(open_);
    FilterTest::TearDown();
    // The well-known identifiers are shared by the whole process, so they are cleared for the
    // tests that follow.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  SVC_HANDLE Open(const SVC_GUID& medium, uint32_t time) {
    SVC_HANDLE session = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsOpenSession(0, &medium, time, &session), SVC_OK);
    return session;
  }
  void Close(SVC_HANDLE session) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
  }
  SVC_GUID AddInstance(SVC_HANDLE session, const SVC_GUID& object, const SVC_GUID& medium) {
    DTBINSTANCE instance{};
    instance.mediumObjectId = medium;
    instance.secondVersion = 1;
    // Gives each instance of a test a location of its own.
    instance.location = ++positions_;
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    return id;
  }

  // The object as read through the view, then marked again with the filter the row changed.
  _tagDTBOBJECT Marked(const _tagDTBRQU& request, const SVC_GUID& id,
                       const std::function<void(DTBFILTER&)>& change) {
    const DTBFILTER original = request.pointer->filter;
    _tagDTBOBJECT object{};
    EXPECT_EQ(DtbClsGetObject(&request, &id, 0, &object), SVC_OK);
    DTBOBJ_PRI primary{};
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    // The change comes after the object was read, so it affects the second marking alone. The
    // filter is restored before returning, and the caller holds the database guard throughout.
    change(request.pointer->filter);
    EXPECT_EQ(PrvGetFilterFlags(&request, &primary, &object, 0), SVC_OK);
    request.pointer->filter = original;
    return object;
  }

  SVC_GUID mediumA_{};
  SVC_GUID mediumB_{};
  SVC_GUID mediumGone_{};
  SVC_GUID mediumUnused_{};
  SVC_GUID bare_{};
  SVC_GUID tie_{};
  SVC_GUID first_{};
  SVC_GUID second_{};
  SVC_GUID tieA_{};
  SVC_GUID tieB_{};
  SVC_HANDLE open_ = 0;
  uint64_t positions_ = 0;
};

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(FilterInstanceTest, TheInstanceTestsReadTheObjectsInstances) {
  const auto media = [](std::vector<SVC_GUID> ids) {
    // The identifiers are captured by value, because the function is stored in the table and
    // outlives the argument it was made from.
    return [ids](DTBFILTER& f) {
      uint32_t i = 0;
      for (const SVC_GUID& id : ids) f.mediaIds[i++] = id;
    };
  };
  const auto both = [](std::function<void(DTBFILTER&)> a, std::function<void(DTBFILTER&)> b) {
    return [a, b](DTBFILTER& f) {
      a(f);
      b(f);
    };
  };
  const auto times = [](uint32_t kind, uint32_t low, uint32_t high) {
    return [=](DTBFILTER& f) { f.backupTimeRange = {kind, low, high}; };
  };
  // An instance counts for time and media only if its session is finished and its medium readable,
  // and one instance has to satisfy both: for a.txt, B with kFirst fails, since the instance on B
  // is of kSecond. A time range of "at least 0" still refuses an object that has no such instance.
  struct Case {
    const char* name;
    SVC_GUID object;
    std::function<void(DTBFILTER&)> filter;
    bool visible;
  } cases[] = {
      {"instance filter, finished sessions", typeTwo_, [](DTBFILTER& f) { f.filterFlags |= 0x4; },
       true},
      {"instance filter, a session still open", typeThree_,
       [](DTBFILTER& f) { f.filterFlags |= 0x4; }, true},
      {"instance filter, no instance", bare_, [](DTBFILTER& f) { f.filterFlags |= 0x4; }, false},
      {"instance count exactly 3, the unreadable medium's counted", typeTwo_,
       [](DTBFILTER& f) {
         // a.txt has three instances, on A, B and the unreadable medium; a plain count takes all
         // of them.
         f.instanceCountRange = {1, 3, 3};
       },
       true},
      {"instance count at least 4", typeTwo_,
       [](DTBFILTER& f) {
         // 3 is less than 4, so the object is hidden; with kind 4 the high bound of 0 is not
         // looked at.
         f.instanceCountRange = {4, 4, 0};
       },
       false},
      {"instance count at most 0, no instance", bare_,
       [](DTBFILTER& f) {
         f.instanceCountRange = {3, 0, 0};
       },
       true},
      {"instance time of the first session", typeTwo_, times(1, kFirst, kFirst), true},
      {"instance time only the unreadable medium has", typeTwo_, times(4, kThird, 0), false},
      {"instance time of a session still open", typeThree_, times(4, 0, 0), false},
      {"instance time, no instance", bare_, times(4, 0, 0), false},
      {"media list of A", typeTwo_, media({mediumA_}), true},
      {"media list of an unused medium, then B", typeTwo_, media({mediumUnused_, mediumB_}), true},
      {"media list of a medium without instances", typeTwo_, media({mediumUnused_}), false},
      {"media list of the unreadable medium", typeTwo_, media({mediumGone_}), false},
      {"media list of B, time only A's instance has", typeTwo_,
       both(media({mediumB_}), times(1, kFirst, kFirst)), false},
      {"media list of A, time of A's instance", typeTwo_,
       both(media({mediumA_}), times(1, kFirst, kFirst)), true},
  };
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client_, view_, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const _tagDTBOBJECT object = Marked(request, c.object, c.filter);
      EXPECT_EQ((object.flags & DTB_WIRE_VISIBLE) != 0, c.visible);
      EXPECT_EQ(object.selectedInsTime, 0u) << "only a selection view keeps an instance";
    }
  }
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

TEST_F(FilterInstanceTest, ASelectionViewKeepsTheInstanceItChose) {
  const uint64_t selection = NewView(kSelectionKind);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client_, selection, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The rows rest on the selection bit: without it no instance would be kept in the object.
    ASSERT_NE(request.pointer->filter.filterFlags & DTB_FILTER_SELECTION, 0u);
    request.pointer->filter.filterFlags |= DTB_FILTER_INSTANCES;
    // An empty include list passes every class, so only the instance decides in the rows below.
    std::memset(request.pointer->filter.includeClasses, 0,
                sizeof request.pointer->filter.includeClasses);
    // With a time range, the latest readable instance in it is chosen even if the object is not
    // selected: of kFirst to kThird that is kSecond, because kThird is on the unreadable medium.
    // Without a range the selection point decides. If times are equal, the medium with the smaller
    // information word wins, B with 0x1000 before A with 0x2000.
    struct Case {
      const char* name;
      SVC_GUID object;
      bool select;
      uint32_t pointTime;  // 0: a point without a time
      DTB_RANGE range;
      bool selected;
      // 0 means that no instance is chosen; the identifier then has to be the 0xFFFFFFFF one.
      uint32_t time;
      SVC_GUID instance;
    } cases[] = {
        {"instance time range: the latest readable in it",
         typeTwo_,
         false,
         0,
         {1, kFirst, kThird},
         false,
         kSecond,
         second_},
        {"instance time range of the first only",
         typeTwo_,
         false,
         0,
         {3, 0, kFirst},
         false,
         kFirst,
         first_},
        {"the point's time", typeTwo_, true, kFirst, {}, true, kFirst, first_},
        {"no time: the latest readable", typeTwo_, true, 0, {}, true, kSecond, second_},
        {"equal times: the smaller medium word", tie_, true, 0, {}, true, kFirst, tieB_},
        {"the point's time only the unreadable medium has",
         typeTwo_,
         true,
         kThird,
         {},
         false,
         0,
         {}},
        {"no readable instance", typeThree_, true, 0, {}, false, 0, {}},
        {"the range's instance wins over the point's",
         typeTwo_,
         true,
         kFirst,
         {4, kSecond, 0},
         true,
         kSecond,
         second_},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.select) {
        ASSERT_EQ(DtbClsSelectObject(&request, &c.object, c.pointTime), SVC_OK);
      }
      const _tagDTBOBJECT object =
          Marked(request, c.object, [&](DTBFILTER& f) { f.backupTimeRange = c.range; });
      // Visible in every row, also where no instance was found: a missing instance takes away the
      // selected mark, not the object.
      EXPECT_NE(object.flags & DTB_WIRE_VISIBLE, 0u);
      EXPECT_EQ((object.flags & DTB_WIRE_SELECTED) != 0, c.selected);
      EXPECT_EQ(object.selectedInsTime, c.time);
      if (c.time != 0) {
        EXPECT_TRUE(SameId(object.imageInstanceId, c.instance));
      } else {
        EXPECT_EQ(object.imageInstanceId.data[0], 0xFFFFFFFFu);
      }
      if (c.select) {
        // Several rows use the same object, so the point is removed before the next one sets its
        // own or expects none.
        ASSERT_EQ(DtbClsDeselectObject(&request, &c.object), SVC_OK);
      }
    }
  }
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

// The query applies the instance tests as well as the class lists. The entry takes files of any
// type, but only a.txt has an instance at kSecond, so its directory is shown and "music", whose
// file has no instance, is not.
TEST_F(FilterInstanceTest, TheQueryShowsTheAncestorsOfObjectsWithInstances) {
  DTBFILTER filter = Including(Entry(kFile, {}));
  filter.backupTimeRange = {1, kSecond, kSecond};
  ASSERT_EQ(Filter(DTB_FILTER_OP_SET, &filter).status, SVC_OK);
  ASSERT_TRUE(probe_.WaitEnds(1));
  EXPECT_EQ(probe_.Ends(), (std::vector<uint32_t>{SVC_OK}));
  EXPECT_TRUE(Visible(typeTwo_));
  EXPECT_FALSE(Visible(tie_)) << "its instances are of the first time";
  EXPECT_TRUE(Visible(directories_[0]));
  EXPECT_FALSE(Visible(directories_[1]));
}

}  // namespace
