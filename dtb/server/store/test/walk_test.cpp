// Tests of the catalog's walks: child walks through links and past hidden children, the
// device ancestry in parts of ten with its walk state kept per cursor, saved cursor positions
// around nested walks and cursors of other connections; over the engine calls and over
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxmove_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "fault_points.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kCmdGetNext = 4;
constexpr uint32_t kCmdCursor = 31;
constexpr uint32_t kCmdAncestry = 47;
constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kPhyLoader = 0x250;
constexpr uint32_t kElementFolder = 0x240;

struct Child {
  std::string name;
  SVC_GUID parent;
};

class ChildWalkTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    SwitchDomainSecurityOn();
  }
  void TearDown() override {
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    StoreTest::TearDown();
  }

  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const std::string& name,
               uint32_t options = 0) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, options | DTB_OPTION_UNCHECKED, classId, 0,
                                    name.c_str(), &id),
              SVC_OK)
        << name;
    return id;
  }

  // A folder of the security container's class below the root holding users of the names.
  SVC_GUID Folder(const std::string& name, const std::vector<std::string>& users) {
    const SVC_GUID folder = Add(root_, kSecurity, name);
    for (const std::string& user : users) Add(folder, OBJ_USER, user);
    return folder;
  }

  // Every child of the walk from the start, through the engine calls.
  std::vector<Child> Walk(const _tagDTBRQU& request, const SVC_GUID& parent, uint32_t options,
                          uint32_t* end = nullptr) {
    std::vector<Child> children;
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      _tagDTBOBJECT child{};
      status = DtbClsGetFirstChildObject(&request, 0, &parent, options, &child);
      while (status == SVC_OK && children.size() < 100) {
        children.push_back({child.name, child.parentObjectId});
        status = DtbClsGetNextChildObject(&request, 0, options, &child);
      }
    }
    if (end != nullptr) *end = status;
    return children;
  }

  static std::vector<std::string> Names(const std::vector<Child>& children) {
    std::vector<std::string> names;
    for (const Child& child : children) names.push_back(child.name);
    return names;
  }

  static std::vector<uint8_t> NextBody(uint32_t operation, uint64_t view, uint64_t cursor,
                                       const SVC_GUID& parent, uint32_t options) {
    std::vector<uint8_t> body(40);
    Put32(body.data(), operation);
    Put64(body.data() + 4, view);
    Put64(body.data() + 12, cursor);
    PutId(body, 20, parent);
    Put32(body.data() + 36, options);
    return body;
  }

  static std::vector<uint8_t> CursorBody(uint32_t operation, uint64_t view, uint64_t cursor) {
    std::vector<uint8_t> body(20);
    Put32(body.data(), operation);
    Put64(body.data() + 4, view);
    Put64(body.data() + 12, cursor);
    return body;
  }

  uint64_t AllocateCursor(SVC_HANDLE connection, uint64_t view) {
    Reply reply = Request(connection, kCmdCursor, CursorBody(0, view, 0));
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, 28u);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }

  static std::string WireName(const Reply& reply) {
    return reply.body.size() > 280 ? std::string(reinterpret_cast<const char*>(&reply.body[280]))
                                   : std::string();
  }
};

TEST_F(ChildWalkTest, ALinkParentWalksItsTargetsChildrenReportingTheLinkAsParent) {
  const SVC_GUID folder = Folder("Folder", {"c", "a", "b"});
  const SVC_GUID link = AddLink(folder, OBJ_USER);
  std::vector<Child> children = Walk(engine_, link, 0);
  EXPECT_EQ(Names(children), (std::vector<std::string>{"a", "b", "c"}));
  for (const Child& child : children) EXPECT_TRUE(Same(child.parent, link)) << child.name;
  for (const Child& child : Walk(engine_, folder, 0)) EXPECT_TRUE(Same(child.parent, folder));

  // Over the request: the first child, then the next ones, then 64 with the header alone.
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  std::vector<std::string> names;
  Reply reply = Request(client, kCmdGetNext, NextBody(0, view, 0, link, 0));
  while (reply.status == SVC_OK && names.size() < 10) {
    ASSERT_GE(reply.body.size(), 281u);
    EXPECT_TRUE(Same(GetId(&reply.body[16]), link));
    names.push_back(WireName(reply));
    reply = Request(client, kCmdGetNext, NextBody(1, view, 0, {}, 0));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reply.status, 64u);
  EXPECT_EQ(reply.length, kHeader);
  EXPECT_EQ(Request(client, kCmdGetNext, NextBody(1, view, 0, {}, 0)).status, 64u)
      << "a finished walk stays finished";
  EXPECT_EQ(Request(client, kCmdGetNext, NextBody(2, view, 0, link, 0)).status, 3u);
  EXPECT_EQ(Request(client, kCmdGetNext, NextBody(0, view, 0, link, 0x10000)).status, 36u);
}

TEST_F(ChildWalkTest, AHiddenChildComesOnlyWithOption0x80) {
  const SVC_GUID folder = Folder("Folder", {"shown"});
  Add(folder, OBJ_USER, "hidden", DTB_ADD_HIDDEN);
  EXPECT_EQ(Names(Walk(engine_, folder, 0)), (std::vector<std::string>{"shown"}));
  EXPECT_EQ(Names(Walk(engine_, folder, DTB_WALK_HIDDEN)),
            (std::vector<std::string>{"hidden", "shown"}));
  uint32_t end = 0;
  Walk(engine_, Add(root_, kSecurity, "Empty"), 0, &end);
  EXPECT_EQ(end, 64u);
}

TEST_F(ChildWalkTest, ChildrenTheCallerMayNotSeeAreSkipped) {
  const SVC_GUID folder = Folder("Folder", {"a", "b"});
  uint64_t view = 0;
  const SVC_HANDLE blind = Client(0, &view);
  Reply reply = Request(blind, kCmdGetNext, NextBody(0, view, 0, folder, 0));
  EXPECT_EQ(reply.status, 64u);
  EXPECT_EQ(reply.length, kHeader);
}

TEST_F(ChildWalkTest, AVirtualViewsOwnChildrenComeFirstAndARewrittenOneOnce) {
  const SVC_GUID folder = Folder("Folder", {"a", "b", "c"});
  SVC_GUID b{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    _tagDTBOBJECT found{};
    ASSERT_EQ(DtbClsGetFirstChildObject(&engine_, 0, &folder, 0, &found), SVC_OK);
    ASSERT_EQ(DtbClsGetNextChildObject(&engine_, 0, 0, &found), SVC_OK);
    b = found.objectId;
  }
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client, view, &request), SVC_OK);
  request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
  SVC_GUID added{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    ASSERT_EQ(DtbClsReadPrimary(&request, &b, &primary), SVC_OK);
    primary.iconId = 77;
    ASSERT_EQ(DtbClsWritePrimary(&request, &b, &primary), SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&request, &folder, 0, OBJ_USER, 0, "v", &added), SVC_OK);
  }
  EXPECT_GE(added.data[3], uint32_t{DTB_VIRTUAL_RECORD_FIRST});
  std::vector<Child> children = Walk(request, folder, 0);
  EXPECT_EQ(Names(children), (std::vector<std::string>{"b", "v", "a", "c"}));
  EXPECT_EQ(Names(Walk(engine_, folder, 0)), (std::vector<std::string>{"a", "b", "c"}))
      << "other views see the catalog's own";
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

// A restore below a folder moves each object into the job's virtual view: a moved child leaves
// its old parent's walk and stands in its new one's, once however often it moved, beside the
// children the view added, in record order.
TEST_F(ChildWalkTest, AVirtualViewsMovedChildrenWalkUnderTheirNewParent) {
  const SVC_GUID from = Folder("From", {"a"});
  const SVC_GUID b = Add(from, OBJ_USER, "b");
  const SVC_GUID c = Add(from, OBJ_USER, "c");
  const SVC_GUID to = Folder("To", {"d"});
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client, view, &request), SVC_OK);
  request.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_GUID added{};
    ASSERT_EQ(DtbClsAddSimpleObject(&request, &from, 0, OBJ_USER, 0, "v", &added), SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&request, &to, 0, OBJ_USER, 0, "w", &added), SVC_OK);
    const struct {
      const SVC_GUID* moved;
      const SVC_GUID* parent;
    } moves[] = {{&b, &to}, {&c, &to}, {&c, &from}};
    for (const auto& m : moves) ASSERT_EQ(DtbClsMoveObject(&request, m.parent, m.moved, 0), SVC_OK);
  }
  EXPECT_EQ(Names(Walk(request, from, 0)), (std::vector<std::string>{"c", "v", "a"}));
  EXPECT_EQ(Names(Walk(request, to, 0)), (std::vector<std::string>{"b", "w", "d"}));
  EXPECT_EQ(Names(Walk(engine_, to, 0)), (std::vector<std::string>{"d"}))
      << "other views see the catalog's own";
  EXPECT_EQ(DtbClsPutRequest(&request), SVC_OK);
}

// Network, two machines: the first with six drives in its devices container, the second with a
// loader whose element folder holds four: fourteen saved objects in all.
class DeviceWalkTest : public ChildWalkTest {
 protected:
  void SetUp() override {
    ChildWalkTest::SetUp();
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    DtbWellKnownIds().network = network_;
    first_ = Add(network_, CNT_DRV_MACHINE, "First");
    firstDevices_ = Add(first_, CNT_DEVICES, "Devices");
    for (int i = 0; i < 6; ++i) Add(firstDevices_, kTapeDrive, "Tape " + std::to_string(i));
    second_ = Add(network_, CNT_DRV_MACHINE, "Second");
    const SVC_GUID moreDevices = Add(second_, CNT_DEVICES, "Devices");
    loader_ = Add(moreDevices, kPhyLoader, "Loader");
    // A new loader comes with its drives folder.
    SVC_GUID folder{};
    uint32_t found{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      found = DtbClsFindObjectEx(&engine_, &loader_, "Drives", kElementFolder, DTB_OPTION_UNCHECKED,
                                 &folder);
    }
    ASSERT_EQ(found, SVC_OK);
    for (int i = 0; i < 4; ++i) Add(folder, kTapeDrive, "Bay " + std::to_string(i));
  }

  // The request's body has the layout of a cursor request's.
  static std::vector<uint8_t> AncestryBody(uint32_t operation, uint64_t view, uint64_t cursor) {
    return CursorBody(operation, view, cursor);
  }

  static std::string EntryName(const Reply& reply, uint32_t entry) {
    return reinterpret_cast<const char*>(&reply.body[8 + 308 * entry + 24]);
  }
  static SVC_GUID EntryParent(const Reply& reply, uint32_t entry) {
    return GetId(&reply.body[8 + 308 * entry + 280]);
  }

  SVC_GUID network_{};
  SVC_GUID first_{};
  SVC_GUID firstDevices_{};
  SVC_GUID second_{};
  SVC_GUID loader_{};
};

TEST_F(DeviceWalkTest, ATreeOfMoreThanTenComesInPartsOfTenThen64) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  Reply first = Request(client, kCmdAncestry, AncestryBody(0, view, 0));
  ASSERT_EQ(first.status, SVC_OK);
  ASSERT_EQ(first.length, 3132u);
  ASSERT_EQ(Get32(first.body.data()), 10u);
  const std::vector<std::string> expected = {"Network", "First",  "Tape 0", "Tape 1", "Tape 2",
                                             "Tape 3",  "Tape 4", "Tape 5", "Second", "Loader"};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(EntryName(first, i), expected[i]) << i;
  // A drive names its host, a loader the machine above its devices container.
  EXPECT_TRUE(Same(EntryParent(first, 2), first_));
  EXPECT_EQ(Get32(&first.body[8 + 308 * 2 + 296]), 1u) << "a device element";
  EXPECT_EQ(Get32(&first.body[8 + 308 * 2 + 20]), 0x100u);
  EXPECT_TRUE(Same(EntryParent(first, 9), second_));
  EXPECT_EQ(Get32(&first.body[8 + 308 * 1 + 296]), 0u);

  // The walk state a client sends back is not what the next part goes on from.
  std::vector<uint8_t> forged = AncestryBody(1, view, 0);
  forged.resize(3112, 0xEE);
  Reply second = Request(client, kCmdAncestry, forged);
  ASSERT_EQ(second.status, SVC_OK);
  ASSERT_EQ(Get32(second.body.data()), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(EntryName(second, i), "Bay " + std::to_string(i));
    EXPECT_TRUE(Same(EntryParent(second, i), loader_)) << "a bay names the loader";
  }
  Reply last = Request(client, kCmdAncestry, AncestryBody(1, view, 0));
  EXPECT_EQ(last.status, 64u);
  EXPECT_EQ(last.length, kHeader);

  // A walk started again starts from the network; another cursor has no walk to go on with.
  EXPECT_EQ(Get32(Request(client, kCmdAncestry, AncestryBody(0, view, 0)).body.data()), 10u);
  const uint64_t other = AllocateCursor(client, view);
  EXPECT_EQ(Request(client, kCmdAncestry, AncestryBody(1, view, other)).status, 64u);
  EXPECT_EQ(Get32(Request(client, kCmdAncestry, AncestryBody(1, view, 0)).body.data()), 4u);
  EXPECT_EQ(Request(client, kCmdAncestry, AncestryBody(5, view, 0)).status, 3u);
}

// Objects of classes the walk does not know, between devices and between machines, are passed
// over without losing the siblings after them.
TEST_F(DeviceWalkTest, AnObjectOfAnUnknownClassIsSkippedAndItsLaterSiblingsListed) {
  constexpr uint32_t kDiskDriver = 0x503;
  Add(firstDevices_, kDiskDriver, "Tape 2 disk");
  Add(network_, kDiskDriver, "Gateway");
  Add(firstDevices_, kElementFolder, "Tape 4 bays");  // an empty element folder
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  std::vector<std::string> names;
  Reply reply = Request(client, kCmdAncestry, AncestryBody(0, view, 0));
  for (int part = 0; reply.status == SVC_OK && part < 5; ++part) {
    const uint32_t count = Get32(reply.body.data());
    ASSERT_LE(count, 10u);
    for (uint32_t i = 0; i < count; ++i) names.push_back(EntryName(reply, i));
    reply = Request(client, kCmdAncestry, AncestryBody(1, view, 0));
  }
  EXPECT_EQ(reply.status, 64u);
  EXPECT_EQ(names, (std::vector<std::string>{"Network", "First", "Tape 0", "Tape 1", "Tape 2",
                                             "Tape 3", "Tape 4", "Tape 5", "Second", "Loader",
                                             "Bay 0", "Bay 1", "Bay 2", "Bay 3"}));
}

TEST_F(DeviceWalkTest, WithoutANetworkContainerTheWalkAnswers64) {
  DtbWellKnownIds().network = SVC_GUID{};
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  Reply reply = Request(client, kCmdAncestry, AncestryBody(0, view, 0));
  EXPECT_EQ(reply.status, 64u);
  EXPECT_EQ(reply.length, kHeader);
}

struct Monitor {
  std::vector<uint32_t> events;
  static uint32_t Seen(uint32_t event, void* data) {
    Monitor* self = nullptr;
    std::memcpy(&self, data, sizeof self);
    self->events.push_back(event);
    return SVC_OK;
  }
};

TEST_F(ChildWalkTest, PushANestedWalkAndPopLeaveTheCursorWhereItWas) {
  const SVC_GUID outer = Folder("Outer", {"a", "b", "c"});
  const SVC_GUID inner = Folder("Inner", {"x", "y"});
  Monitor monitor;
  uint8_t data[24] = {};
  Monitor* self = &monitor;
  std::memcpy(data, &self, sizeof self);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBCUR* cursor = nullptr;
    ASSERT_EQ(DtbClsGetCursor(&engine_, 0, &cursor), SVC_OK);
    ASSERT_EQ(DtbClsSetMonitoredCursorCallback(cursor, Monitor::Seen, data), SVC_OK);
    EXPECT_EQ(DtbClsPopPosition(&engine_, cursor), 65u) << "nothing pushed";
    _tagDTBOBJECT child{};
    ASSERT_EQ(DtbClsGetFirstChildObject(&engine_, 0, &outer, 0, &child), SVC_OK);
    EXPECT_STREQ(child.name, "a");
    ASSERT_EQ(DtbClsPushPosition(&engine_, cursor), SVC_OK);
    ASSERT_EQ(DtbClsGetFirstChildObject(&engine_, 0, &inner, 0, &child), SVC_OK);
    EXPECT_STREQ(child.name, "x");
    EXPECT_EQ(DtbClsGetNextChildObject(&engine_, 0, 0, &child), SVC_OK);
    EXPECT_EQ(DtbClsGetNextChildObject(&engine_, 0, 0, &child), 64u);
    ASSERT_EQ(DtbClsPopPosition(&engine_, cursor), SVC_OK);
    ASSERT_EQ(DtbClsGetNextChildObject(&engine_, 0, 0, &child), SVC_OK);
    EXPECT_STREQ(child.name, "b");
    EXPECT_TRUE(Same(child.parentObjectId, outer));
    EXPECT_EQ(DtbClsSetMonitoredCursorCallback(cursor, nullptr, nullptr), SVC_OK);
    EXPECT_EQ(DtbClsPutCursor(cursor), SVC_OK);
  }
  EXPECT_EQ(monitor.events, (std::vector<uint32_t>{0, 1}));

  // The same over requests, on a cursor of the client's own.
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  const uint64_t mine = AllocateCursor(client, view);
  ASSERT_NE(mine, 0u);
  EXPECT_EQ(WireName(Request(client, kCmdGetNext, NextBody(0, view, 0, inner, 0))), "x");
  EXPECT_EQ(WireName(Request(client, kCmdGetNext, NextBody(0, view, mine, outer, 0))), "a");
  EXPECT_EQ(Request(client, kCmdCursor, CursorBody(2, view, mine)).status, SVC_OK);
  EXPECT_EQ(WireName(Request(client, kCmdGetNext, NextBody(0, view, mine, inner, 0))), "x");
  EXPECT_EQ(Request(client, kCmdCursor, CursorBody(3, view, mine)).status, SVC_OK);
  EXPECT_EQ(WireName(Request(client, kCmdGetNext, NextBody(1, view, mine, {}, 0))), "b");
  // The view's own cursor went on with its own walk meanwhile.
  EXPECT_EQ(WireName(Request(client, kCmdGetNext, NextBody(1, view, 0, {}, 0))), "y");
  Reply pop = Request(client, kCmdCursor, CursorBody(3, view, mine));
  EXPECT_EQ(pop.status, 65u);
  EXPECT_EQ(pop.length, 28u);
  EXPECT_EQ(Request(client, kCmdCursor, CursorBody(7, view, mine)).status, 3u);
  EXPECT_EQ(Request(client, kCmdCursor, CursorBody(1, view, 0)).status, 36u)
      << "the view's own cursor goes with the view";
  EXPECT_EQ(Request(client, kCmdCursor, CursorBody(1, view, mine)).status, SVC_OK);
  EXPECT_NE(Request(client, kCmdGetNext, NextBody(0, view, mine, outer, 0)).status, SVC_OK);
}

TEST_F(ChildWalkTest, AnotherConnectionsCursorGives1001AndStaysAsItWas) {
  const SVC_GUID folder = Folder("Folder", {"a", "b"});
  uint64_t ownerView = 0;
  const SVC_HANDLE owner = Client(kFullRights, &ownerView);
  uint64_t otherView = 0;
  const SVC_HANDLE other = Client(kFullRights, &otherView);
  const uint64_t cursor = AllocateCursor(owner, ownerView);
  EXPECT_EQ(WireName(Request(owner, kCmdGetNext, NextBody(0, ownerView, cursor, folder, 0))), "a");
  for (uint32_t operation : {1u, 2u, 3u}) {
    Reply reply = Request(other, kCmdCursor, CursorBody(operation, otherView, cursor));
    EXPECT_EQ(reply.status, 1001u) << operation;
  }
  EXPECT_EQ(Request(other, kCmdGetNext, NextBody(1, otherView, cursor, {}, 0)).status, 1001u);
  EXPECT_EQ(Request(other, kCmdGetNext, NextBody(0, ownerView, cursor, folder, 0)).status, 1001u)
      << "nor through the owner's view";
  // Still there, still where its owner left it, and nothing pushed onto it.
  EXPECT_EQ(WireName(Request(owner, kCmdGetNext, NextBody(1, ownerView, cursor, {}, 0))), "b");
  EXPECT_EQ(Request(owner, kCmdCursor, CursorBody(3, ownerView, cursor)).status, 65u);
}

// What a walk of children reports of each one: id, class, flags and name.
struct Facts {
  SVC_GUID id;
  uint32_t classId;
  uint32_t flags;
  std::string name;
};

uint32_t CollectFacts(const DTB_OBJECT_FACTS& child, void* data) {
  static_cast<std::vector<Facts>*>(data)->push_back(
      {child.objectId, child.classId, child.flags, child.name});
  return SVC_OK;
}

uint32_t CollectObject(const _tagDTBRQU*, _tagDTBOBJECT* child, SVC_VARIANT* data) {
  static_cast<std::vector<Facts>*>(data->value.pointer)
      ->push_back({child->objectId, child->classId, child->flags, child->name});
  return SVC_OK;
}

class FactsWalkTest : public ChildWalkTest {
 protected:
  // A test that lengthened the hand-over's bound leaves it as it found it, also on a failure.
  void TearDown() override {
    fault_points::SetValue(kDtbHandoverWaitPoint, 0);
    ChildWalkTest::TearDown();
  }

  // The filter's marks, which only the full objects carry.
  static constexpr uint32_t kFilterMarks = 0x0F000000;

  std::vector<Facts> FactsWalk(const SVC_GUID& parent, uint32_t options, uint32_t* end) {
    std::vector<Facts> children;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    *end = PrvEnumChildFacts(&engine_, &parent, options, CollectFacts, &children);
    return children;
  }

  // The same children through the enumeration of whole objects, unfiltered.
  std::vector<Facts> ObjectWalk(const SVC_GUID& parent, uint32_t options, uint32_t* end) {
    std::vector<Facts> children;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &children;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      *end = DtbClsEnumObjectEx(&engine_, 0, &parent,
                                options | DTB_ENUM_DIRECT_CHILDREN | DTB_ENUM_PRIVATE_CURSOR |
                                    DTB_WALK_UNFILTERED | DTB_ENUM_YIELD_25,
                                CollectObject, &data);
    }
    for (Facts& child : children) child.flags &= ~kFilterMarks;
    return children;
  }

  // The names in order, for a comparison that does not hang on the index's order of classes.
  static std::vector<std::string> SortedNames(const std::vector<Facts>& children) {
    std::vector<std::string> names;
    for (const Facts& child : children) names.push_back(child.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static const Facts* Named(const std::vector<Facts>& children, const std::string& name) {
    for (const Facts& child : children) {
      if (child.name == name) return &child;
    }
    return nullptr;
  }
};

// Children of every kind the catalog keeps, under parents of several kinds: the walk of facts
// gives of each child what the walk of whole objects gives, and skips what it skips.
TEST_F(FactsWalkTest, EachChildsFactsAreThoseOfTheWholeObject) {
  const SVC_GUID folder = Folder("Folder", {"plain", "deleted", "toggled"});
  Add(folder, OBJ_USER, "hidden", DTB_ADD_HIDDEN);
  Add(folder, OBJ_COMMAND, "command");
  const SVC_GUID many = Folder("Many", {});
  for (int i = 0; i < 30; ++i) Add(many, OBJ_USER, "user " + std::to_string(i));
  const SVC_GUID linked = Folder("Linked", {});
  const SVC_GUID target = Add(linked, OBJ_USER, "target");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_GUID inFolder{};
    // One child marked deleted (0x400), one with the virtual bit (0x200) turned over.
    for (const char* name : {"deleted", "toggled"}) {
      ASSERT_EQ(DtbClsFindObject(&engine_, &folder, name, 0, &inFolder), SVC_OK) << name;
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &inFolder, &primary), SVC_OK);
      if (std::string(name) == "deleted") {
        primary.flags |= 0x400u;
      } else {
        primary.flags ^= 0x200u;
      }
      ASSERT_EQ(DtbClsWritePrimary(&engine_, &inFolder, &primary), SVC_OK);
    }
  }
  const SVC_GUID linkToFolder = AddLink(folder, OBJ_USER);

  const struct {
    const char* parent;
    SVC_GUID id;
    uint32_t options;
    std::vector<std::string> names;
  } kCases[] = {
      {"folder", folder, 0, {"command", "deleted", "plain", "toggled"}},
      {"folder", folder, DTB_WALK_HIDDEN, {"command", "deleted", "hidden", "plain", "toggled"}},
      {"link to the folder",
       linkToFolder,
       DTB_WALK_HIDDEN,
       {"command", "deleted", "hidden", "plain", "toggled"}},
      // A link child is named and flagged as its target is.
      {"security", security_, 0, {"Folder"}},
      {"root", root_, 0, {}},
      {"many", many, 0, {}},
      {"linked", linked, 0, {"target"}},
      {"user", target, 0, {}},
  };
  for (const auto& c : kCases) {
    uint32_t factsEnd = 1;
    uint32_t objectsEnd = 1;
    const std::vector<Facts> facts = FactsWalk(c.id, c.options, &factsEnd);
    const std::vector<Facts> objects = ObjectWalk(c.id, c.options, &objectsEnd);
    EXPECT_EQ(factsEnd, SVC_OK) << c.parent;
    EXPECT_EQ(objectsEnd, SVC_OK) << c.parent;
    if (!c.names.empty()) {
      EXPECT_EQ(SortedNames(facts), c.names) << c.parent;
    }
    ASSERT_EQ(facts.size(), objects.size()) << c.parent;
    for (size_t i = 0; i < facts.size(); ++i) {
      EXPECT_TRUE(Same(facts[i].id, objects[i].id)) << c.parent << ": " << facts[i].name;
      EXPECT_EQ(facts[i].classId, objects[i].classId) << c.parent << ": " << facts[i].name;
      EXPECT_EQ(facts[i].flags, objects[i].flags) << c.parent << ": " << facts[i].name;
      EXPECT_EQ(facts[i].name, objects[i].name) << c.parent;
    }
  }
  uint32_t end = 1;
  EXPECT_EQ(FactsWalk(many, 0, &end).size(), 30u) << "the walk goes on past its hand-overs";
  const std::vector<Facts> flagged = FactsWalk(folder, 0, &end);
  const Facts* plain = Named(flagged, "plain");
  const Facts* deleted = Named(flagged, "deleted");
  const Facts* toggled = Named(flagged, "toggled");
  const Facts* command = Named(flagged, "command");
  ASSERT_TRUE(plain != nullptr && deleted != nullptr && toggled != nullptr && command != nullptr);
  EXPECT_EQ(deleted->flags & 0x400u, 0x400u);
  EXPECT_EQ(plain->flags & 0x400u, 0u);
  EXPECT_EQ((toggled->flags ^ plain->flags) & 0x600u, 0x200u);
  EXPECT_EQ(command->classId, uint32_t{OBJ_COMMAND});
  // A link is its target as the walk sees it, the link's own id and link bit kept.
  const std::vector<Facts> links = FactsWalk(security_, 0, &end);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(Same(links[0].id, linkToFolder));
  EXPECT_NE(links[0].flags & DTB_OBJECT_FLAG_LINK, 0u);
  EXPECT_NE(links[0].flags & DTB_OBJECT_FLAG_CONTAINER, 0u);
  EXPECT_EQ(links[0].classId, kSecurity);
}

uint32_t CollectKey(const DTB_CHILD_KEY& child, void* data) {
  static_cast<std::vector<Facts>*>(data)->push_back({child.objectId, child.classId, 0, ""});
  return SVC_OK;
}

// The walk of keys meets the children the walk of facts meets, hidden and deleted ones and one
// whose name lies partly in a name record too, in its order, each with its own id and class;
// it reads no child's record, so a damaged one does not end it.
TEST_F(FactsWalkTest, TheKeysWalkMeetsEveryChildWithItsIdAndClass) {
  const std::string longName(DTB_PRIMARY_NAME_BYTES + 20, 'n');
  const SVC_GUID folder = Folder("Keyed", {"plain", "deleted", longName});
  Add(folder, OBJ_USER, "hidden", DTB_ADD_HIDDEN);
  Add(folder, OBJ_COMMAND, "command");
  const SVC_GUID many = Folder("Many keys", {});
  for (int i = 0; i < 30; ++i) Add(many, OBJ_USER, "key user " + std::to_string(i));
  const SVC_GUID linkToFolder = AddLink(folder, OBJ_USER);
  SVC_GUID deleted{};
  uint32_t marked{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    marked = DtbClsFindObject(&engine_, &folder, "deleted", 0, &deleted);
    if (marked == SVC_OK) marked = DtbClsReadPrimary(&engine_, &deleted, &primary);
    primary.flags |= 0x400u;
    if (marked == SVC_OK) marked = DtbClsWritePrimary(&engine_, &deleted, &primary);
  }
  ASSERT_EQ(marked, SVC_OK);

  const auto keysWalk = [&](const SVC_GUID& parent, uint32_t* end) {
    std::vector<Facts> children;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    *end = PrvEnumChildKeys(&engine_, &parent, CollectKey, &children);
    return children;
  };
  for (const SVC_GUID& parent : {folder, linkToFolder, many, root_}) {
    uint32_t keysEnd = 1;
    uint32_t factsEnd = 1;
    const std::vector<Facts> keys = keysWalk(parent, &keysEnd);
    const std::vector<Facts> facts = FactsWalk(parent, DTB_WALK_HIDDEN, &factsEnd);
    EXPECT_EQ(keysEnd, SVC_OK);
    EXPECT_EQ(factsEnd, SVC_OK);
    ASSERT_EQ(keys.size(), facts.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(Same(keys[i].id, facts[i].id)) << facts[i].name;
      EXPECT_EQ(keys[i].classId, facts[i].classId) << facts[i].name;
    }
  }
  uint32_t end = 1;
  EXPECT_EQ(keysWalk(many, &end).size(), 30u) << "the walk goes on past its hand-overs";

  // A child whose primary record is no primary any more is still met by its key.
  uint32_t damaged{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    uint32_t record = 0;
    damaged = DtbClsGetRecordId(&deleted, &record);
    const uint8_t zeros[DTB_OBJECT_RECORD_BYTES] = {};
    if (damaged == SVC_OK) damaged = DtbClsWriteObjectRecord(&engine_, record, zeros);
  }
  ASSERT_EQ(damaged, SVC_OK);
  uint32_t factsEnd = SVC_OK;
  FactsWalk(folder, DTB_WALK_HIDDEN, &factsEnd);
  EXPECT_NE(factsEnd, SVC_OK) << "the facts walk cannot read it";
  EXPECT_EQ(keysWalk(folder, &end).size(), 5u);
  EXPECT_EQ(end, SVC_OK);
}

// A walk that has another request add a child while the walk hands the lock over after its
// first DTB_FACTS_YIELD_EVERY children.
struct AddDuringHandOver {
  std::function<void()> add;
  std::vector<std::string> names;
  std::thread adder;
  bool waiting = false;            // a request waited for the lock before the hand-over
  std::atomic<bool> added{false};  // set by the adder while it holds the lock
  bool addedBeforeLast = false;    // the add was in when the walk met its last child
};

uint32_t AddAtHandOver(const DTB_OBJECT_FACTS& child, void* data) {
  auto* walk = static_cast<AddDuringHandOver*>(data);
  walk->names.push_back(child.name);
  walk->addedBeforeLast = walk->added.load();
  if (walk->names.size() != DTB_FACTS_YIELD_EVERY) return SVC_OK;
  walk->adder = std::thread(walk->add);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DtbGlobals().databaseWaiters.load() == 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  walk->waiting = DtbGlobals().databaseWaiters.load() != 0;
  return SVC_OK;
}

// A child added by a request served during a hand-over, behind the children met before it, is
// met: no key the walk read before a hand-over is used after it. The catalog's own timers also
// take the lock, and one of them may be the waiter the walk hands over to while the adder comes
// in only after the walk: such a round shows nothing, so the walk is tried again.
TEST_F(FactsWalkTest, AChildAddedDuringAHandOverIsMet) {
  // The hand-over's own bound is short; a loaded machine may not run the waiter within it.
  fault_points::SetValue(kDtbHandoverWaitPoint, 20000);
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    // A user's name is the catalog's only one of its kind: each round has names of its own.
    const std::string prefix = "user " + std::to_string(round) + ".";
    std::vector<std::string> users;
    for (int i = 0; i < 30; ++i) users.push_back(prefix + std::to_string(10 + i));
    const SVC_GUID many = Folder("Many " + std::to_string(round), users);
    AddDuringHandOver walk;
    walk.add = [&] {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &many, DTB_OPTION_UNCHECKED, OBJ_USER, 0,
                                      (prefix + "99").c_str(), &id),
                SVC_OK);
      walk.added = true;
    };
    uint32_t end{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      end = PrvEnumChildFacts(&engine_, &many, 0, AddAtHandOver, &walk);
    }
    if (walk.adder.joinable()) walk.adder.join();
    EXPECT_EQ(end, SVC_OK);
    ASSERT_TRUE(walk.waiting) << "the adder did not ask for the lock";
    // The new child's key comes last: added before the walk met its last child, it is met.
    if (walk.addedBeforeLast) users.push_back(prefix + "99");
    EXPECT_EQ(walk.names, users) << "round " << round;
    shown = walk.addedBeforeLast;
  }
  EXPECT_TRUE(shown) << "no round's add came in during the hand-over";
}

uint32_t StopWith(const DTB_OBJECT_FACTS&, void* data) {
  auto* stop = static_cast<std::pair<uint32_t, uint32_t>*>(data);
  ++stop->second;
  return stop->first;
}

TEST_F(FactsWalkTest, ACallbacksStatusEndsTheWalk) {
  const SVC_GUID folder = Folder("Folder", {"a", "b", "c"});
  const struct {
    uint32_t answer;
    uint32_t end;
  } kCases[] = {{SVC_NO_MORE, SVC_OK}, {SVC_NOT_FOUND, SVC_OK}, {36, 36}, {1001, 1001}};
  for (const auto& c : kCases) {
    std::pair<uint32_t, uint32_t> stop{c.answer, 0};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvEnumChildFacts(&engine_, &folder, 0, StopWith, &stop), c.end) << c.answer;
    }
    EXPECT_EQ(stop.second, 1u) << c.answer;
  }
  // A parent that is not there ends both walks alike.
  const SVC_GUID gone{{DTB_ID_KIND_OBJECT, 0, 0, 0x7FFFF}};
  uint32_t factsEnd = SVC_OK;
  uint32_t objectsEnd = SVC_OK;
  EXPECT_TRUE(FactsWalk(gone, 0, &factsEnd).empty());
  EXPECT_TRUE(ObjectWalk(gone, 0, &objectsEnd).empty());
  EXPECT_NE(factsEnd, SVC_OK);
  EXPECT_EQ(factsEnd, objectsEnd);
}

// What a load compares of an object it holds: the state read gives of every kind of object
// what get object gives, and fails where get object fails with its status.
TEST_F(FactsWalkTest, EachObjectsStateIsThatOfTheWholeObject) {
  constexpr uint32_t kVolumeClass = 0x601;
  constexpr uint32_t kFileClass = 0x603;
  const SVC_GUID folder = Folder("Folder", {"plain", "deleted", "long"});
  const SVC_GUID command = Add(folder, OBJ_COMMAND, "command");
  const SVC_GUID hidden = Add(folder, OBJ_USER, "hidden", DTB_ADD_HIDDEN);
  const SVC_GUID volume = Add(root_, kVolumeClass, "Volume");
  const SVC_GUID file = Add(volume, kFileClass, "file.dat");
  const SVC_GUID linkToFolder = AddLink(folder, OBJ_USER);
  const std::string longName = "a name longer than a primary record holds " + std::string(80, 'n');
  const SVC_GUID named = Add(folder, OBJ_USER, longName);
  const SVC_GUID unnamed = Add(folder, OBJ_USER, "unnamed " + std::string(80, 'u'));
  SVC_GUID deleted{};
  SVC_GUID plain{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsFindObject(&engine_, &folder, "plain", 0, &plain), SVC_OK);
    ASSERT_EQ(DtbClsFindObject(&engine_, &folder, "deleted", 0, &deleted), SVC_OK);
    // Every compared word its own value, so that no two can be taken for each other.
    for (const SVC_GUID& id : {plain, file}) {
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
      primary.type = 3;
      primary.attributes = 0x21;
      primary.createTime = 1001;
      primary.modifyTime = 1002;
      primary.dataSizeLow = 1003;
      primary.dataSizeHigh = 4;
      primary.iconId = 1005;
      for (uint32_t i = 0; i < DTB_OBJECT_OTHER_INFO; ++i) primary.otherInfo[i] = 2000 + i;
      primary.flags |= 0x30000u;
      ASSERT_EQ(DtbClsWritePrimary(&engine_, &id, &primary), SVC_OK);
    }
    DTBOBJ_PRI primary{};
    ASSERT_EQ(DtbClsReadPrimary(&engine_, &deleted, &primary), SVC_OK);
    primary.flags |= 0x400u;
    ASSERT_EQ(DtbClsWritePrimary(&engine_, &deleted, &primary), SVC_OK);
    // A name record that is not there: get object fails on the name.
    ASSERT_EQ(DtbClsReadPrimary(&engine_, &unnamed, &primary), SVC_OK);
    ASSERT_NE(primary.firstName, 0u);
    primary.firstName = 0x7FFFF;
    ASSERT_EQ(DtbClsWritePrimary(&engine_, &unnamed, &primary), SVC_OK);
  }

  const struct {
    const char* name;
    SVC_GUID id;
    bool fails;
  } kCases[] = {
      {"plain", plain, false},
      {"deleted", deleted, false},
      {"hidden", hidden, false},
      {"command", command, false},
      {"folder", folder, false},
      {"storage container", volume, false},
      {"storage object", file, false},
      {"link to the folder", linkToFolder, false},
      {"long name", named, false},
      {"root", root_, false},
      {"name record gone", unnamed, true},
      {"not there", SVC_GUID{{DTB_ID_KIND_OBJECT, 0, 0, 0x7FFFF}}, true},
  };
  // The engine's own read, its rights not asked, gives what the checked one gives.
  for (const uint32_t options : {0u, uint32_t{DTB_OPTION_UNCHECKED}}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(options);
      DTB_OBJECT_STATE state{};
      _tagDTBOBJECT object{};
      uint32_t gotten{};
      uint32_t read{};
      {
        const PrvDatabaseGuard lock;
        ASSERT_TRUE(lock.held());
        gotten = DtbClsGetObject(&engine_, &c.id, options, &object);
        read = PrvGetObjectState(&engine_, &c.id, options, &state);
      }
      EXPECT_EQ(read, gotten) << c.name;
      EXPECT_EQ(gotten != SVC_OK, c.fails) << c.name << ": " << gotten;
      if (gotten != SVC_OK) continue;
      EXPECT_EQ(state.classId, object.classId) << c.name;
      EXPECT_EQ(state.kind, object.kind) << c.name;
      EXPECT_EQ(state.flags, object.flags & ~kFilterMarks) << c.name;
      EXPECT_EQ(state.attributes, object.attributes) << c.name;
      EXPECT_EQ(state.createTime, object.createTime) << c.name;
      EXPECT_EQ(state.modifyTime, object.modifyTime) << c.name;
      EXPECT_EQ(state.dataSizeLow, object.dataSizeLow) << c.name;
      EXPECT_EQ(state.dataSizeHigh, object.dataSizeHigh) << c.name;
      EXPECT_EQ(state.iconId, object.iconId) << c.name;
      for (uint32_t i = 0; i < DTB_OBJECT_OTHER_INFO; ++i)
        EXPECT_EQ(state.otherInfo[i], object.otherInfo[i]) << c.name << " " << i;
    }
  }
}

}  // namespace
