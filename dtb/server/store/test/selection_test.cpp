// Tests of selection lists: the include and exclude rules over a small tree, the derived flags
// and their gates, the stored list in the selection hive, and requests SELDES_OBJECT and
// GET_SELECTION_POINTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxsel_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// One selection point in the order of its 24-byte record: flags at 0, value at 4 and the id at 8.
// Flags of kInclude mark an include point and flags of 0 an exclude point.
struct Point {
  uint32_t flags;
  uint32_t value;
  SVC_GUID id;
};

bool operator==(const Point& a, const Point& b) {
  return a.flags == b.flags && a.value == b.value && Same(a.id, b.id);
}

// Lets a failed comparison print its points. Only the last word of the id is shown, which is
// enough to tell the objects of a test apart.
std::ostream& operator<<(std::ostream& out, const Point& p) {
  return out << std::hex << p.flags << "/" << p.value << "/" << p.id.data[3];
}

constexpr uint32_t kCmdSeldes = 22;
constexpr uint32_t kCmdPoints = 64;
constexpr uint32_t kInclude = DTB_SELECT_INCLUDE;

// A job's tree below the security container: folder F with C1 (holding G) and C2.
class SelectionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base only returns from the base's own SetUp, so without this check
    // the tree would be built on a store that did not come up.
    if (HasFatalFailure()) return;
    folder_ = Add(security_, kSecurity, "F");
    c1_ = Add(folder_, kSecurity, "C1");
    c2_ = Add(folder_, OBJ_USER, "C2");
    g_ = Add(c1_, OBJ_USER, "G");
    connection_ = Client(kFullRights, &view_);
  }

  // Adds an object under the parent while holding the database guard and returns its id. On
  // failure the test is marked as failed but goes on, with whatever the call left in the id.
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK);
    return id;
  }

  // Sends one SELDES_OBJECT request. The 32-byte body holds the action at 0, the view at 4, the
  // object id at 12 and the value at 28. Action 0 selects and 1 deselects. A view of 0 stands for
  // the fixture's own view, so a test passes one only to address another view.
  Reply Seldes(uint32_t action, const SVC_GUID& id, uint32_t value, uint64_t view = 0) {
    std::vector<uint8_t> body(32);
    Put32(body.data(), action);
    Put64(body.data() + 4, view != 0 ? view : view_);
    PutId(body, 12, id);
    Put32(body.data() + 28, value);
    return Request(connection_, kCmdSeldes, body);
  }
  // Selects the object and checks that the reply echoes the value as it was sent. This holds for 0
  // too, although the point then keeps 0xFFFFFFFF.
  void Select(const SVC_GUID& id, uint32_t value = 1) {
    const Reply reply = Seldes(0, id, value);
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, 24u);
    ASSERT_EQ(reply.body.size(), 4u);
    EXPECT_EQ(Get32(reply.body.data()), value);
  }
  void Deselect(const SVC_GUID& id) { EXPECT_EQ(Seldes(1, id, 0).status, SVC_OK); }

  // Asks for the view's points and returns them in the order of the reply, which the tests compare
  // as well. The body has the count first and then 24 bytes for each point. Zero arguments stand
  // for the fixture's connection and view.
  std::vector<Point> Points(SVC_HANDLE connection = 0, uint64_t view = 0) {
    std::vector<uint8_t> body(8);
    Put64(body.data(), view != 0 ? view : view_);
    const Reply reply = Request(connection != 0 ? connection : connection_, kCmdPoints, body);
    EXPECT_EQ(reply.status, SVC_OK);
    std::vector<Point> points;
    if (reply.body.size() < 4) return points;
    const uint32_t count = Get32(reply.body.data());
    // An empty list has a length of its own that the formula for points does not give. With one
    // point the length is 152 + 24 = 176.
    EXPECT_EQ(reply.length, count == 0 ? kHeader + 8 : 152 + 24 * count);
    // The second condition stops at the last point that lies whole within the body, so a count
    // that is too high gives a failed comparison and not a read past the end. Point 0 needs 4 + 24
    // = 28 bytes.
    for (uint32_t i = 0; i < count && 28 + 24 * i <= reply.body.size(); ++i) {
      const uint8_t* at = reply.body.data() + 4 + 24 * i;
      points.push_back({Get32(at), Get32(at + 4), GetId(at + 8)});
    }
    return points;
  }

  // The derived flags of the object read through the view, with the filter's gates given.
  uint32_t Flags(const SVC_GUID& id, uint32_t gates, uint32_t* value = nullptr) {
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(connection_, view_, &request), SVC_OK);
    _tagDTBOBJECT object{};
    uint32_t found{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&request, &id, 0, &object), SVC_OK);
      const uint32_t gateBits = DTB_OBJECT_SELECTABLE | DTB_OBJECT_MAY_HOLD_SELECTED;
      // The object's own gates are replaced by the ones under test, and both result flags are set
      // beforehand. A flag missing from the answer was therefore cleared by the call and not
      // merely left unset.
      object.flags =
          (object.flags & ~gateBits) | gates | DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED;
      found = 0;
      EXPECT_EQ(PrvGetSelectionFlags(&request, &object, &found), SVC_OK);
    }
    // The request is given back after the guard's scope has ended, and on the same path whether or
    // not the checks above passed.
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
    if (value != nullptr) *value = found;
    return object.flags & (DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED);
  }

  // Runs the call on the view's request with its selection hive open.
  template <typename Call>
  uint32_t WithHive(SVC_HANDLE connection, uint64_t view, Call call) {
    _tagDTBRQU request{};
    EXPECT_EQ(DtbClsGetRequest(connection, view, &request), SVC_OK);
    uint32_t status{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // The hive is opened only when the view has none yet, so a second call on the same view uses
      // the handle already there. It is opened for folder_ whatever the view, which lets one view
      // load the list that another has saved.
      if (request.pointer->hive == 0) {
        EXPECT_EQ(DtbClsOpenHive(&engine_, &folder_, DTB_HIVE_SELECTION, 0x86F & ~0x40u,
                                 &request.pointer->hive),
                  SVC_OK);
      }
      // The call runs while the guard is still held, as the save, load and write calls passed in
      // work on the open hive.
      status = call(&request);
    }
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
    return status;
  }

  // Reads the hive's file from the database directory and not through the hive calls, so the
  // layout and the size are checked as they are on disk. The view may still have the hive open, so
  // a save must already have reached the file.
  std::vector<uint8_t> HiveBytes() {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&folder_, DTB_HIVE_SELECTION, sizeof name, name), SVC_OK);
    std::ifstream file(database_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  SVC_GUID folder_{};
  SVC_GUID c1_{};
  SVC_GUID c2_{};
  SVC_GUID g_{};
  SVC_HANDLE connection_ = 0;
  uint64_t view_ = 0;
};

TEST_F(SelectionTest, IncludesAndExcludesFollowTheTree) {
  using Member = const SVC_GUID*;
  struct Expected {
    Member object;
    uint32_t flags;
    uint32_t value;
  };
  const Member f = &folder_;
  const Member c1 = &c1_;
  const Member c2 = &c2_;
  const Member g = &g_;
  const Member security = &security_;
  // The steps run on one view and build on each other, so a row lists the whole list after its
  // step and cannot be moved alone. For example, the deselect of the security container finds the
  // folder's include from the row before and takes it away, as the folder lies below the
  // container. The next row then starts from an empty list.
  const struct {
    const char* step;
    bool select;
    Member object;
    uint32_t value;
    std::vector<Expected> points;
  } steps[] = {
      {"include the folder", true, f, 7, {{f, kInclude, 7}}},
      {"a select below it adds no point", true, c1, 3, {{f, kInclude, 7}}},
      {"a deselect below it adds an exclude point", false, c1, 0, {{f, kInclude, 7}, {c1, 0, 0}}},
      {"selecting again removes it", true, c1, 3, {{f, kInclude, 7}}},
      {"a deselect outside any include adds nothing", false, security, 0, {}},
      {"value 0 is kept as none", true, g, 0, {{g, kInclude, 0xFFFFFFFF}}},
      {"a second include", true, c2, 5, {{g, kInclude, 0xFFFFFFFF}, {c2, kInclude, 5}}},
      {"an include above takes the points below", true, f, 9, {{f, kInclude, 9}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.select) {
      Select(*s.object, s.value);
    } else {
      Deselect(*s.object);
    }
    std::vector<Point> expected;
    // Points are compared as a vector, so the order counts: a new point goes behind the ones
    // already there.
    for (const Expected& e : s.points) expected.push_back({e.flags, e.value, *e.object});
    EXPECT_EQ(Points(), expected);
  }
  // An action other than select and deselect is answered with a status of its own, in a reply as
  // long as that of a select.
  const Reply unknown = Seldes(2, c1_, 4);
  EXPECT_EQ(unknown.status, SVC_NOT_HANDLED);
  EXPECT_EQ(unknown.length, 24u);
}

TEST_F(SelectionTest, TheDerivedFlagsAndTheirGates) {
  const uint32_t both = DTB_OBJECT_SELECTABLE | DTB_OBJECT_MAY_HOLD_SELECTED;
  const uint32_t selected = DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED;
  EXPECT_EQ(Flags(folder_, both), 0u) << "no point: the flags are cleared";
  // Leaves an include point at C1 with value 4 and an exclude point at G below it, the state from
  // which the table's answers follow.
  Select(c1_, 4);
  Deselect(g_);
  // Each result flag passes only through its own gate, and a gate never sets a flag by itself. C1
  // has both flags, G has none because of its exclude, and C2 has none because the point is on its
  // sibling. The folder and the security container hold a selected object without being selected,
  // so their value is 0.
  const struct {
    const SVC_GUID* object;
    uint32_t gates;
    uint32_t flags;
    uint32_t value;
  } cases[] = {
      {&c1_, both, selected, 4},
      {&c1_, DTB_OBJECT_SELECTABLE, DTB_OBJECT_SELECTED, 4},
      {&c1_, DTB_OBJECT_MAY_HOLD_SELECTED, DTB_OBJECT_HOLDS_SELECTED, 4},
      {&g_, both, 0, 0},
      {&folder_, both, DTB_OBJECT_HOLDS_SELECTED, 0},
      {&folder_, DTB_OBJECT_SELECTABLE, 0, 0},
      {&security_, both, DTB_OBJECT_HOLDS_SELECTED, 0},
      {&c2_, both, 0, 0},
  };
  for (const auto& c : cases) {
    // The start value of 99 is none of the expected ones, so it shows up if the helper does not
    // hand a value back.
    uint32_t value = 99;
    EXPECT_EQ(Flags(*c.object, c.gates, &value), c.flags)
        << c.object->data[3] << " " << std::hex << c.gates;
    EXPECT_EQ(value, c.value);
  }
  // A parent list built again from the points gives the same answers.
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(connection_, view_, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The parent list is derived from the points. Rebuilding it must neither lose the folder's
    // entry nor add one for C2, which has no point below it.
    EXPECT_EQ(PrvRebuildParentSelectList(&request), SVC_OK);
  }
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  EXPECT_EQ(Flags(folder_, both), uint32_t{DTB_OBJECT_HOLDS_SELECTED});
  EXPECT_EQ(Flags(c2_, both), 0u);
  // This drops the last include, so the folder and the container above it must both lose their
  // flag. An entry left in the parent list would show here.
  Deselect(c1_);
  EXPECT_EQ(Flags(folder_, both), 0u) << "the parent entries went with the points";
  EXPECT_EQ(Flags(security_, both), 0u);
}

// A restore's selection: many points, each taken, dropped and taken again one by one, keep the
// list's order and are each found with their own value, and an include above them takes them
// all; the model is the list as the steps leave it.
TEST_F(SelectionTest, ManyPointsAreFoundAndReplacedOneByOne) {
  constexpr uint32_t kChildren = 120;
  const SVC_GUID holder = Add(security_, kSecurity, "Many");
  std::vector<SVC_GUID> children;
  for (uint32_t i = 0; i < kChildren; ++i)
    children.push_back(Add(holder, OBJ_USER, ("m" + std::to_string(i)).c_str()));
  std::vector<Point> model;
  // Adds the point to the store's list and to the end of the model. It is meant for a child
  // without a point, as the model does not look for an older entry of the same child.
  const auto take = [&](uint32_t i, uint32_t value) {
    Select(children[i], value);
    model.push_back({kInclude, value, children[i]});
  };
  // No include lies above the children at this stage, so a deselect just removes the child's point
  // and leaves no exclude behind. The model erases the entry and keeps the order of the rest.
  const auto drop = [&](uint32_t i) {
    Deselect(children[i]);
    std::erase_if(model, [&](const Point& p) { return Same(p.id, children[i]); });
  };
  // Of the 120 points 40 are dropped and 20 of those taken again, which leaves 100. Child 6 goes
  // from value 7 at its old place to 1006 near the end, child 3 ends without a point, and child 1
  // keeps value 2 throughout. A lookup that kept old positions after a removal would return a
  // neighbour's value.
  for (uint32_t i = 0; i < kChildren; ++i) take(i, i + 1);
  for (uint32_t i = 0; i < kChildren; i += 3) drop(i);
  for (uint32_t i = 0; i < kChildren; i += 6) take(i, 1000 + i);
  ASSERT_EQ(Points(), model);
  const uint32_t both = DTB_OBJECT_SELECTABLE | DTB_OBJECT_MAY_HOLD_SELECTED;
  for (uint32_t i = 0; i < kChildren; ++i) {
    const auto point = std::find_if(model.begin(), model.end(),
                                    [&](const Point& p) { return Same(p.id, children[i]); });
    uint32_t value = 0;
    const uint32_t flags = Flags(children[i], both, &value);
    // The holder has no point of its own yet, so a dropped child inherits nothing and must read as
    // not selected.
    if (point == model.end()) {
      EXPECT_EQ(flags, 0u) << i;
    } else {
      EXPECT_EQ(flags, uint32_t{DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED}) << i;
      EXPECT_EQ(value, point->value) << i;
    }
  }
  EXPECT_EQ(Flags(holder, both), uint32_t{DTB_OBJECT_HOLDS_SELECTED});
  Select(holder, 7);
  EXPECT_EQ(Points(), (std::vector<Point>{{kInclude, 7, holder}}));
  uint32_t value = 0;
  // Child 1 had value 2 from its own point. It is now selected only through the holder above it
  // and has to report that point's value.
  EXPECT_EQ(Flags(children[1], both, &value),
            uint32_t{DTB_OBJECT_SELECTED | DTB_OBJECT_HOLDS_SELECTED});
  EXPECT_EQ(value, 7u) << "the holder's point, not a child's left behind";
  Deselect(holder);
  EXPECT_TRUE(Points().empty());
  EXPECT_EQ(Flags(children[1], both), 0u);
  EXPECT_EQ(Flags(security_, both), 0u) << "no parent entry is left";
}

TEST_F(SelectionTest, TheStoredListHasItsLayoutAndAShorterOneReadsShorter) {
  const SVC_GUID extra[] = {Add(security_, OBJ_USER, "X1"), Add(security_, OBJ_USER, "X2")};
  // Selecting G adds no point, as C1 above it is already included. The five points are thus C1,
  // C2, X1, the exclude at G and X2, in that order.
  for (const SVC_GUID& id : {c1_, c2_, g_}) Select(id, 0);
  Select(extra[0], 11);
  Deselect(g_);
  Select(extra[1], 12);
  // c1 holds g: deselecting g under c1 adds an exclude point.
  std::vector<Point> five = Points();
  ASSERT_EQ(five.size(), 5u);
  ASSERT_EQ(WithHive(connection_, view_, DtbClsSaveSelectionList), SVC_OK);
  std::vector<uint8_t> bytes = HiveBytes();
  // The file is a head of 24 bytes and a record of 24 bytes for each point, here 24 + 120 = 144.
  // In the head the word at 4 is the count and the others are 0.
  ASSERT_EQ(bytes.size(), 24u + 24 * 5);
  EXPECT_EQ(Get32(bytes.data()), 0u);
  EXPECT_EQ(Get32(bytes.data() + 4), 5u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 24), std::vector<uint8_t>(16));
  for (uint32_t i = 0; i < 5; ++i) {
    const uint8_t* at = bytes.data() + 24 + 24 * i;
    EXPECT_EQ((Point{Get32(at), Get32(at + 4), GetId(at + 8)}), five[i]) << i;
  }

  // Takes away X1 and X2. G is already excluded, and deselecting it again neither adds a second
  // exclude point nor removes the first, so three points remain.
  for (const SVC_GUID& id : {extra[0], extra[1]}) Deselect(id);
  Deselect(g_);
  std::vector<Point> three = Points();
  ASSERT_EQ(three.size(), 3u);
  ASSERT_EQ(WithHive(connection_, view_, DtbClsSaveSelectionList), SVC_OK);
  bytes = HiveBytes();
  EXPECT_EQ(bytes.size(), 24u + 24 * 5) << "the file is not cut";
  // As the file keeps its old size, two stale records lie behind the third. The count in the head
  // alone tells the loader where the list ends.
  EXPECT_EQ(Get32(bytes.data() + 4), 3u);

  uint64_t fresh = 0;
  const SVC_HANDLE other = Client(kFullRights, &fresh);
  ASSERT_EQ(WithHive(other, fresh, DtbClsLoadSelectionList), SVC_OK);
  EXPECT_EQ(Points(other, fresh), three);
  // Loading adds to what the view holds.
  ASSERT_EQ(WithHive(other, fresh, DtbClsLoadSelectionList), SVC_OK);
  // The points loaded again are already in the view and are not listed twice, so the second load
  // changes nothing.
  EXPECT_EQ(Points(other, fresh), three);
}

TEST_F(SelectionTest, ADamagedHeadLoadsAsEmpty) {
  Select(c1_);
  ASSERT_EQ(WithHive(connection_, view_, DtbClsSaveSelectionList), SVC_OK);
  // Each row spoils one word of a head that would otherwise be valid for the single stored point.
  // A count of 2 asks for 72 bytes where 48 were written. With a count of 0xFFFFFFFF the size 24 +
  // 24 * count wraps to 0 in 32 bits, so a check done in that width would let it pass.
  const struct {
    uint32_t offset;
    uint32_t word;
  } damage[] = {{0, 1}, {4, 2}, {4, 0xFFFFFFFF}, {12, 5}};
  for (const auto& d : damage) {
    // Each pass takes a new view, as points left from an earlier pass would hide what this load
    // added.
    uint64_t fresh = 0;
    const SVC_HANDLE other = Client(kFullRights, &fresh);
    const uint32_t status = WithHive(other, fresh, [&](const _tagDTBRQU* request) {
      uint8_t head[24] = {};
      // Sets the valid count first, so that the damaged word can replace it when the row's offset
      // is 4.
      Put32(head + 4, 1);
      Put32(head + d.offset, d.word);
      uint32_t length = sizeof head;
      EXPECT_EQ(DtbClsWriteHive(request, request->pointer->hive, 0, &length, head), SVC_OK);
      return DtbClsLoadSelectionList(request);
    });
    // A damaged head is not reported as an error: the load succeeds and adds no points.
    EXPECT_EQ(status, SVC_OK) << d.offset;
    EXPECT_TRUE(Points(other, fresh).empty()) << d.offset << " " << d.word;
  }
  // Without a hive both do nothing.
  uint64_t bare = 0;
  const SVC_HANDLE other = Client(kFullRights, &bare);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(other, bare, &request), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(request.pointer->hive, 0u);
    EXPECT_EQ(DtbClsSaveSelectionList(&request), SVC_OK);
    EXPECT_EQ(DtbClsLoadSelectionList(&request), SVC_OK);
  }
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  EXPECT_TRUE(Points(other, bare).empty());
}

TEST_F(SelectionTest, PointsBelongToTheirView) {
  EXPECT_TRUE(Points().empty());
  Select(folder_);
  uint64_t otherView = 0;
  const SVC_HANDLE other = Client(kFullRights, &otherView);
  EXPECT_TRUE(Points(other, otherView).empty());
  std::vector<uint8_t> body(8);
  Put64(body.data(), otherView);
  // The connection names a view that belongs to another client. Reading its points is refused, and
  // so is the select below.
  EXPECT_EQ(Request(connection_, kCmdPoints, body).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Seldes(0, c2_, 1, otherView).status, DTB_STATUS_NO_RIGHTS);
  // The refused select must also have left the other view's list alone, which its status does not
  // show.
  EXPECT_TRUE(Points(other, otherView).empty());
}

}  // namespace
