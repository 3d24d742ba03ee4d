// Tests of the class client's catalog walks against the catalog service itself: depth-first
// order with containers first, walks that are not recursive, skipped containers, walks begun
// again mid-way, failures thrown from Enum and from a pop in End, a link cycle, the typed
// walks over machines, Exchange and SQL Server objects and a job's selections, and snapshots
// of an object's open alerts.
#include "dtb++/kentenum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb++/kentutil.h"
#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/query.h"
#include "dtb/walk.h"
#include "sup++/kerror.h"
#include "sup/handle.h"

namespace {

using catalog_service::ServiceTest;

constexpr uint32_t kFileSystem = 1536;
constexpr uint32_t kFolder = CNT_WORKGROUP;

unsigned int RaisedCode(std::function<void()> const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return 0;
}

// Network / Node1 (machine) / { Afs (file-system root) / f1, Bdir / sub / s1 }, Network / Node2.
// The catalog lists the folder before the file-system root.
class KEntEnumTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    node1_ = Add(network_, CNT_DRV_MACHINE, "Node1");
    fs_ = Add(node1_, kFileSystem, "Afs");
    Add(fs_, kFolder, "f1");
    dir_ = Add(node1_, kFolder, "Bdir");
    sub_ = Add(dir_, kFolder, "sub");
    Add(sub_, kFolder, "s1");
    node2_ = Add(network_, CNT_DRV_MACHINE, "Node2");
    view_ = View();
  }
  void TearDown() override {
    DtbWellKnownIds().network = SVC_GUID{};
    ServiceTest::TearDown();
  }

  static std::vector<std::string> Names(DTB::KEntObjectEnum& walk, size_t most = 100) {
    std::vector<std::string> names;
    while (names.size() < most && walk.Enum()) names.push_back(walk.GetCurrentObject().name);
    return names;
  }
  uint32_t ChildRequests() { return Served(DTB_REQUEST_GET_NEXT_OBJECT); }

  SVC_GUID network_{}, node1_{}, fs_{}, dir_{}, sub_{}, node2_{};
  SVC_HANDLE view_ = 0;
};

TEST_F(KEntEnumTest, ContainersComeBeforeTheirContents) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntObjectEnum walk(view, network_, 0, true, "KEntObjectEnum");
  EXPECT_EQ(Names(walk),
            (std::vector<std::string>{"Node1", "Bdir", "sub", "s1", "Afs", "f1", "Node2"}));
  EXPECT_EQ(walk.GetCursorPushCount(), 0u) << "every level entered was left";
  EXPECT_FALSE(walk.Enum());
  DTB::KEntObjectEnum flat(view, node1_, 0, false, "KEntObjectEnum");
  EXPECT_EQ(Names(flat), (std::vector<std::string>{"Bdir", "Afs"}));
  DTB::KEntObjectEnum empty(view, node2_, 0, true, "KEntObjectEnum");
  EXPECT_FALSE(empty.Enum());
  EXPECT_EQ(empty.GetCursorPushCount(), 0u);
}

TEST_F(KEntEnumTest, SkipKeepsTheWalkOutOfAContainerWithoutAskingForItsChildren) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntObjectEnum walk(view, node1_, 0, true, "KEntObjectEnum");
  ASSERT_TRUE(walk.Enum());
  EXPECT_STREQ(walk.GetCurrentObject().name, "Bdir");
  const uint32_t before = ChildRequests();
  walk.Skip();
  ASSERT_TRUE(walk.Enum());
  EXPECT_STREQ(walk.GetCurrentObject().name, "Afs");
  EXPECT_EQ(ChildRequests(), before + 1) << "only the next sibling was asked for";
  EXPECT_EQ(Names(walk), (std::vector<std::string>{"f1"}));
}

TEST_F(KEntEnumTest, BeginMidWalkLeavesEveryLevelOfTheOldWalk) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntObjectEnum walk(view, network_, 0, true, "KEntObjectEnum");
  EXPECT_EQ(Names(walk, 4), (std::vector<std::string>{"Node1", "Bdir", "sub", "s1"}));
  EXPECT_GT(walk.GetCursorPushCount(), 1u);
  walk.Begin(view, dir_, 0, true);
  EXPECT_EQ(walk.GetCursorPushCount(), 1u) << "only the new walk's first level";
  EXPECT_EQ(Names(walk), (std::vector<std::string>{"sub", "s1"}));
  walk.End();
  EXPECT_EQ(walk.GetLevelCount(), 0u);
  EXPECT_EQ(walk.GetCursorPushCount(), 0u);
}

TEST_F(KEntEnumTest, AFailedChildRequestIsThrownFromEnum) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntObjectEnum walk(view, network_, 0, true, "KEntObjectEnum");
  ASSERT_TRUE(walk.Enum());
  // The catalog refuses the next request: the view's connection is cut after it.
  DropAfter(DTB_REQUEST_GET_NEXT_OBJECT);
  unsigned int code = 0;
  for (int i = 0; i < 10 && code == 0; ++i) code = RaisedCode([&] { (void)walk.Enum(); });
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, uint32_t{SVC_NOT_FOUND});
  DropAfter(0);
  walk.End();
  EXPECT_EQ(walk.GetLevelCount(), 0u) << "End empties the stack even when pops fail";
}

TEST_F(KEntEnumTest, AStartThatIsNoObjectIsThrownFromBegin) {
  DTB::KEntView view(view_, "KEntView");
  EXPECT_NE(RaisedCode([&] {
              DTB::KEntObjectEnum(view, DTB::KEntUtil::GetFixedObjectId(0x7777), 0, true, "w");
            }),
            0u);
}

TEST_F(KEntEnumTest, HostWalksListMachinesAndStayOutOfFileSystems) {
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntHostEnum hosts(view, "KEntHostEnum");
  const uint32_t before = ChildRequests();
  EXPECT_EQ(Names(hosts), (std::vector<std::string>{"Node1", "Node2"}));
  const uint32_t asked = ChildRequests() - before;
  // What a walk costs inside the file-system root, and what the whole tree costs.
  DTB::KEntObjectEnum inside(view, fs_, 0, true, "KEntObjectEnum");
  uint32_t start = ChildRequests();
  (void)Names(inside);
  const uint32_t insideCost = ChildRequests() - start;
  DTB::KEntObjectEnum all(view, network_, 0, true, "KEntObjectEnum");
  start = ChildRequests();
  (void)Names(all);
  EXPECT_GT(insideCost, 0u);
  EXPECT_EQ(asked, ChildRequests() - start - insideCost)
      << "the root's children are never asked for";
}

TEST_F(KEntEnumTest, FindHostObjectIdIgnoresCaseAndNeverLooksInsideMachines) {
  DTB::KEntView view(view_, "KEntView");
  EXPECT_TRUE(DtbSameObjectId(DTB::KEntUtil::FindHostObjectId(view, KB::KString("node2")), node2_));
  Add(dir_, CNT_DRV_MACHINE, "Inner");
  EXPECT_EQ(RaisedCode([&] { (void)DTB::KEntUtil::FindHostObjectId(view, KB::KString("inner")); }),
            uint32_t{SVC_NOT_FOUND});
}

}  // namespace

namespace {

TEST_F(KEntEnumTest, ASelectionPointListHasNoCurrentEntryBeforeEnum) {
  DTB::KEntSelectionPointEnum points("KEntSelectionPointEnum");
  EXPECT_FALSE(points.Enum());
  EXPECT_EQ(RaisedCode([&] { (void)points.IsSelected(); }), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(RaisedCode([&] { (void)points.GetPath(); }), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(RaisedCode([&] { (void)points.GetClassId(); }), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_TRUE(points.IsCurrentEntryOnHost()) << "no host filter";
}

}  // namespace

namespace {

// A walk whose cursor pop fails from the n-th pop on, as a pop whose reply is lost does.
class FailingPops : public DTB::KEntObjectEnum {
 public:
  FailingPops(DTB::KEntView const& view, SVC_GUID const& start)
      : KEntObjectEnum(view, start, 0, true, "FailingPops") {}
  ~FailingPops() override { failFrom_ = 0; }
  void FailFrom(unsigned int pop) {
    failFrom_ = pop;
    pops_ = 0;
  }
  void PopFindStack(DTB::_tagFIND_STACK const& entry) override {
    ++pops_;
    if (failFrom_ != 0 && pops_ >= failFrom_) KB_RAISE(KB::TRACE_CRITICAL, SVC_PEER_CLOSED, "pop");
    KEntObjectEnum::PopFindStack(entry);
  }
  unsigned int pops_ = 0;

 private:
  unsigned int failFrom_ = 0;
};

TEST_F(KEntEnumTest, AFailingPopInEndStillEmptiesTheStackAndTheNextWalkIsItsOwn) {
  DTB::KEntView view(view_, "KEntView");
  // The first pop and a later one fail: either way nothing of the old walk is left.
  for (unsigned int failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    FailingPops walk(view, network_);
    EXPECT_EQ(Names(walk, 4), (std::vector<std::string>{"Node1", "Bdir", "sub", "s1"}));
    ASSERT_EQ(walk.GetLevelCount(), 5u) << "the start and the four containers entered";
    walk.FailFrom(failing);
    walk.End();
    EXPECT_EQ(walk.GetLevelCount(), 0u);
    EXPECT_EQ(walk.pops_, failing) << "popping stops at the first failure";
    EXPECT_FALSE(walk.Enum()) << "an ended walk reports nothing";
    walk.FailFrom(0);
    walk.Begin(view, dir_, 0, true);
    EXPECT_EQ(Names(walk), (std::vector<std::string>{"sub", "s1"}));
    EXPECT_EQ(walk.GetCursorPushCount(), 0u);
  }
}

TEST_F(KEntEnumTest, ExchangeAndSqlWalksReportTheirClassesAndStayOutOfFileSystems) {
  constexpr uint32_t kExchange = 0x641, kStorageGroup = 0x642, kGroupObject = 0x643,
                     kInfoStore = 0x644, kSql = 0x621, kSqlInstance = 0x622, kSqlDatabase = 0x623;
  const SVC_GUID exchange = Add(node1_, kExchange, "Mex");
  const SVC_GUID group = Add(exchange, kStorageGroup, "Group");
  Add(group, kInfoStore, "Store");
  Add(exchange, kGroupObject, "GroupObject");
  const SVC_GUID sql = Add(node1_, kSql, "Msql");
  const SVC_GUID instance = Add(sql, kSqlInstance, "Instance");
  Add(instance, kSqlDatabase, "Database");
  // Objects of both kinds inside a file-system root are never reached.
  Add(fs_, kExchange, "MexInFs");
  Add(fs_, kSql, "MsqlInFs");
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntPath machine("KEntPath");
  machine.GetPath(view, node1_, 0);
  struct Case {
    const char* walk;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"exchange", {"Mex", "Group", "Store", "GroupObject"}},
      {"sql", {"Msql", "Instance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.walk);
    std::unique_ptr<DTB::KEntObjectEnum> walk;
    if (std::string(c.walk) == "exchange") {
      walk = std::make_unique<DTB::KEntExchangeEnum>(view, machine, "KEntExchangeEnum");
    } else {
      walk = std::make_unique<DTB::KEntSqlEnum>(view, machine, "KEntSqlEnum");
    }
    EXPECT_EQ(Names(*walk), c.names);
    EXPECT_EQ(walk->GetCursorPushCount(), 0u);
  }
  // A machine without either: both end at once, having walked only its other containers.
  DTB::KEntPath other("KEntPath");
  other.GetPath(view, node2_, 0);
  DTB::KEntExchangeEnum none(view, other, "KEntExchangeEnum");
  EXPECT_FALSE(none.Enum());
  DTB::KEntSqlEnum noSql(view, other, "KEntSqlEnum");
  EXPECT_FALSE(noSql.Enum());
}

TEST_F(KEntEnumTest, ALinkCycleIsReportedButNotEnteredBeyondTheDeepestPath) {
  // sub holds a link back to Bdir: every pass round the cycle goes two levels deeper.
  _tagDTBOBJECT link{};
  link.classId = kFolder;
  link.flags = DTB_OBJECT_FLAG_LINK | DTB::KEntObjectEnum::CONTAINER;
  link.link = dir_;
  std::strcpy(link.name, "back");
  SVC_GUID linkId{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &sub_, 0, &link, &linkId), SVC_OK);
  }
  DTB::KEntView view(view_, "KEntView");
  DTB::KEntObjectEnum walk(view, dir_, 0, true, "KEntObjectEnum");
  size_t deepest = 0;
  std::vector<std::string> names;
  while (names.size() < 4 * DTB::KEntObjectEnum::MAX_LEVELS && walk.Enum()) {
    names.push_back(walk.GetCurrentObject().name);
    deepest = std::max(deepest, walk.GetLevelCount());
  }
  EXPECT_FALSE(walk.Enum()) << "the walk ends";
  EXPECT_EQ(deepest, size_t{DTB::KEntObjectEnum::MAX_LEVELS});
  EXPECT_EQ(walk.GetCursorPushCount(), 0u);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.back(), "s1") << "the way back out reports the rest of every level";
}

}  // namespace

namespace {

constexpr uint32_t kRebootAlert = 3254;

uint32_t Views() {
  uint32_t count = 0;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ENTVIEW, &count), SVC_OK);
  return count;
}

class KEntAlertEnumTest : public KEntEnumTest {
 protected:
  // An open alert with the code, naming the object at the given one of its four ids.
  SVC_HANDLE Raise(uint32_t code, const SVC_GUID& object, uint32_t slot = 0) {
    _tagDTBALERT_RQU record{};
    record.code = code;
    record.flags = DTB_ALERT_SILENT;
    record.objectIds[slot] = object;
    record.data[0] = static_cast<uint8_t>(code);
    SVC_HANDLE alert = 0;
    EXPECT_EQ(EntRaiseAlert(view_, &record, &alert), SVC_OK);
    return alert;
  }
  static std::vector<uint32_t> Codes(DTB::KEntAlertEnum& alerts) {
    std::vector<uint32_t> codes;
    uint64_t last = 0;
    while (codes.size() < 16 && alerts.Enum()) {
      EXPECT_GT(alerts.GetCurrentAlertKey(), last) << "ascending keys";
      last = alerts.GetCurrentAlertKey();
      EXPECT_EQ(alerts.GetCurrentAlert().data[0],
                static_cast<uint8_t>(alerts.GetCurrentAlert().code))
          << "the record is copied whole";
      codes.push_back(alerts.GetCurrentAlert().code);
    }
    return codes;
  }
};

TEST_F(KEntAlertEnumTest, ASnapshotHoldsTheObjectsOpenAlertsInKeyOrder) {
  DTB::KEntAlertEnum none(view_, node1_, "KEntAlertEnum");
  EXPECT_FALSE(none.Enum()) << "no open alert";
  const SVC_HANDLE first = Raise(1001, node1_);
  Raise(1002, node2_);
  Raise(kRebootAlert, node1_, 3);
  Raise(1003, dir_);
  struct Case {
    const char* object;
    SVC_GUID id;
    std::vector<uint32_t> codes;
  };
  const Case cases[] = {
      {"machine", node1_, {1001, kRebootAlert}},
      {"other machine", node2_, {1002}},
      {"folder", dir_, {1003}},
      {"quiet folder", sub_, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    DTB::KEntAlertEnum alerts(view_, c.id, "KEntAlertEnum");
    EXPECT_EQ(Codes(alerts), c.codes);
    EXPECT_FALSE(alerts.Enum()) << "stays at the end";
  }
  // A snapshot: an alert cancelled after Begin is still reported, and the next Begin drops it.
  DTB::KEntAlertEnum alerts(view_, node1_, "KEntAlertEnum");
  ASSERT_EQ(EntCancelAlert(view_, first), SVC_OK);
  EXPECT_EQ(Codes(alerts), (std::vector<uint32_t>{1001, kRebootAlert}));
  alerts.Begin(node1_);
  EXPECT_EQ(Codes(alerts), (std::vector<uint32_t>{kRebootAlert}));
}

TEST_F(KEntAlertEnumTest, ALinksAlertsAreItsTargets) {
  _tagDTBOBJECT link{};
  link.classId = CNT_DRV_MACHINE;
  link.flags = DTB_OBJECT_FLAG_LINK;
  link.link = node2_;
  std::strcpy(link.name, "to Node2");
  SVC_GUID linkId{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &dir_, 0, &link, &linkId), SVC_OK);
  }
  Raise(1004, node2_, 1);
  Raise(1005, node1_);
  DTB::KEntAlertEnum alerts(view_, linkId, "KEntAlertEnum");
  EXPECT_EQ(Codes(alerts), (std::vector<uint32_t>{1004}));
}

TEST_F(KEntAlertEnumTest, AMachineNeedsARestartOnlyWithAnOpenRestartAlert) {
  DTB::KEntContext context(contexts_.back(), "KEntContext");
  const uint32_t views = Views();
  EXPECT_FALSE(DTB::KEntUtil::DoesHostRequireReboot(context, DTB::KObjId(node1_)));
  EXPECT_EQ(Views(), views) << "its view is released";
  Raise(1001, node1_);
  Raise(kRebootAlert, node2_);
  EXPECT_FALSE(DTB::KEntUtil::DoesHostRequireReboot(context, DTB::KObjId(node1_)))
      << "another alert, and another machine's restart";
  const SVC_HANDLE reboot = Raise(kRebootAlert, node1_, 2);
  EXPECT_TRUE(DTB::KEntUtil::DoesHostRequireReboot(context, DTB::KObjId(node1_)));
  EXPECT_EQ(Views(), views) << "its view is released";
  ASSERT_EQ(EntCancelAlert(view_, reboot), SVC_OK);
  EXPECT_FALSE(DTB::KEntUtil::DoesHostRequireReboot(context, DTB::KObjId(node1_)));
}

}  // namespace

namespace {

constexpr uint32_t kDirectory = 0x602, kFile = 0x603, kVssManager = 1814, kVssObject = 0x717;
// A selection view over file systems; the shadow-copy classes are added to its filter.
constexpr uint32_t kSelectionView = 137;

// Below Node1's file-system root: D1 { File1 (selected), File2 }, D2 (selected) { File3 }; beside
// the root: Vss (1814) { Writer (selected) } and Quiet (1814) { Idle }, Bdir as before.
class KEntJobEnumTest : public KEntEnumTest {
 protected:
  void SetUp() override {
    KEntEnumTest::SetUp();
    if (HasFatalFailure()) return;
    ServiceFilters();
    d1_ = Add(fs_, kDirectory, "D1");
    file1_ = Add(d1_, kFile, "File1");
    Add(d1_, kFile, "File2");
    d2_ = Add(fs_, kDirectory, "D2");
    Add(d2_, kFile, "File3");
    vss_ = Add(node1_, kVssManager, "Vss");
    writer_ = Add(vss_, kVssObject, "Writer");
    quiet_ = Add(node1_, kVssManager, "Quiet");
    Add(quiet_, kVssObject, "Idle");
    jobView_ = View(kSelectionView);
    DTBFILTER filter{};
    ASSERT_EQ(EntGetViewFilter(jobView_, &filter), SVC_OK);
    uint32_t free = 0;
    while (free < DTB_FILTER_CLASSES && filter.includeClasses[free].classId != 0) ++free;
    ASSERT_LE(free + 2, uint32_t{DTB_FILTER_CLASSES});
    filter.includeClasses[free].classId = kVssManager;
    filter.includeClasses[free + 1].classId = kVssObject;
    ASSERT_EQ(EntSetViewFilter(jobView_, &filter), SVC_OK);
    for (const SVC_GUID* id : {&file1_, &d2_, &writer_})
      ASSERT_EQ(EntSelectObject(jobView_, id, 1), SVC_OK);
  }

  SVC_GUID d1_{}, file1_{}, d2_{}, vss_{}, writer_{}, quiet_{};
  SVC_HANDLE jobView_ = 0;
};

TEST_F(KEntJobEnumTest, AJobWalkReportsWhatTheJobSelectsAndKeepsOutOfTheRest) {
  DTB::KEntView view(jobView_, "KEntView");
  struct Case {
    const char* start;
    SVC_GUID id;
    bool recursive;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // Afs and D1 hold a selection, File1 is selected and File2 not, D2 is selected with
      // what it holds; Bdir and f1 hold nothing and are not entered; Vss comes after its
      // selected writer, Quiet is entered but neither it nor its idle writer is reported.
      {"machine", node1_, true, {"Afs", "D1", "File1", "D2", "File3", "Writer", "Vss"}},
      {"a selected directory", d2_, true, {"File3"}},
      {"a directory holding a selection", d1_, true, {"File1"}},
      {"the file system, not recursive", fs_, false, {"D1", "D2"}},
      {"a manager without a selection", quiet_, true, {}},
      {"a container holding nothing", dir_, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    DTB::KEntJobEnum walk(view, DTB::KObjId(c.id), c.recursive, "KEntJobEnum");
    EXPECT_EQ(Names(walk), c.names);
    EXPECT_EQ(walk.GetCursorPushCount(), 0u);
  }
}

TEST_F(KEntJobEnumTest, ContainersWithoutASelectionAreNotEntered) {
  DTB::KEntView view(jobView_, "KEntView");
  // What walking the unselected folder Bdir costs on its own.
  DTB::KEntObjectEnum inside(view, dir_, 256, true, "KEntObjectEnum");
  uint32_t start = ChildRequests();
  (void)Names(inside);
  const uint32_t insideCost = ChildRequests() - start;
  ASSERT_GT(insideCost, 0u);
  DTB::KEntObjectEnum all(view, node1_, 256, true, "KEntObjectEnum");
  start = ChildRequests();
  (void)Names(all);
  const uint32_t allCost = ChildRequests() - start;
  DTB::KEntJobEnum walk(view, DTB::KObjId(node1_), true, "KEntJobEnum");
  start = ChildRequests();
  (void)Names(walk);
  EXPECT_LE(ChildRequests() - start, allCost - insideCost) << "Bdir's children never asked for";
}

}  // namespace

namespace {

// A selection point's class and flags come from one object read, made once per entry and
// again for the next entry; a host filter keeps the points of other hosts out.
TEST_F(KEntJobEnumTest, ASelectionPointReadsItsObjectOncePerEntry) {
  DTB::KEntView view(jobView_, "KEntView");
  const struct {
    const char* host;
    SVC_GUID id;
    size_t points;
  } cases[] = {{"every host", SVC_GUID{}, 3}, {"Node1", node1_, 3}, {"Node2", node2_, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DTB::KEntSelectionPointEnum points(view, DTB::KObjId(c.id), "KEntSelectionPointEnum");
    std::vector<unsigned int> classes;
    while (points.Enum()) {
      EXPECT_TRUE(points.IsSelected());
      const uint32_t before = Served(DTB_REQUEST_GET_OBJECT);
      const unsigned int classId = points.GetClassId();
      const unsigned int flags = points.GetFlags();
      EXPECT_EQ(points.GetClassId(), classId);
      EXPECT_EQ(points.GetFlags(), flags);
      EXPECT_EQ(Served(DTB_REQUEST_GET_OBJECT), before + 1) << "one read per entry";
      classes.push_back(classId);
    }
    std::sort(classes.begin(), classes.end());
    if (c.points == 0) {
      EXPECT_TRUE(classes.empty());
    } else {
      EXPECT_EQ(classes, (std::vector<unsigned int>{kDirectory, kFile, kVssObject}))
          << "D2, File1 and Writer";
    }
  }
}

}  // namespace
