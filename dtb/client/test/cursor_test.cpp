// Tests of the client's cursors and child walks against the catalog service: first and next end
// with 64, cursors of one view walk apart from each other and from the view's own, a pushed
// position comes back after a nested walk, and a cursor released or owned by another
// connection serves nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/class.h"
#include "dtb/task.h"
#include "dtb/walk.h"

namespace {

using catalog_service::ServiceTest;

// Written into a record's name before a call that must not produce a record. Reading the same text
// back afterwards shows that the call left the caller's buffer alone.
constexpr char kUntouched[] = "untouched";

// Helpers for building small trees under root_ and walking them. The order in which siblings come
// is not laid down, so the tests either sort the names or compare with an order taken from an
// earlier walk.
class CursorTest : public ServiceTest {
 protected:
  // A container under the root with the given children.
  SVC_GUID Parent(const char* name, const std::vector<std::string>& children) {
    const SVC_GUID parent = Add(root_, CNT_WORKGROUP, name);
    // An empty list leaves a childless container, which a walk must end at its first call.
    for (const std::string& child : children) Add(parent, CNT_WORKGROUP, child.c_str());
    return parent;
  }

  // The names of a whole walk over the parent and the status that ended it.
  static std::vector<std::string> Walk(SVC_HANDLE view, uint64_t cursor, const SVC_GUID& parent,
                                       uint32_t* end) {
    std::vector<std::string> names;
    _tagDTBOBJECT child{};
    uint32_t status = EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child);
    // The cap of 50 stops a walk that would go round for ever. Such a walk leaves the loop with
    // the status still SVC_OK, so the caller's check for SVC_NOT_FOUND fails instead of the test
    // hanging.
    while (status == SVC_OK && names.size() < 50) {
      names.push_back(child.name);
      // The next call names no parent: the cursor alone knows which list it stands in, which is
      // why a nested walk on the same cursor needs a push first.
      status = EntGetNextChildObjectEx(view, cursor, 0, &child);
    }
    *end = status;
    return names;
  }

  // Outer with three children and Inner with two; the view's new cursor stands on Outer's first
  // child, and `order` is Outer's walk.
  void OnOuter(SVC_HANDLE view, SVC_GUID* outer, SVC_GUID* inner, uint64_t* cursor,
               std::vector<std::string>* order) {
    *outer = Parent("Outer", {"O1", "O2", "O3"});
    *inner = Parent("Inner", {"I1", "I2"});
    // A failed ASSERT leaves this helper and not the test that called it, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(EntAllocateCursor(view, cursor), SVC_OK);
    uint32_t end = 0;
    *order = Walk(view, *cursor, *outer, &end);
    ASSERT_EQ(end, SVC_NOT_FOUND);
    ASSERT_EQ(order->size(), 3u);
    _tagDTBOBJECT child{};
    // The walk above has used the cursor up. This first puts it back on order[0], so the child due
    // next is order[1].
    ASSERT_EQ(EntGetFirstChildObjectEx(view, *cursor, outer, 0, &child), SVC_OK);
    ASSERT_EQ(std::string(child.name), (*order)[0]);
  }

  // Works on a copy, so the caller's vector keeps the order of the walk.
  static std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Uses the calls without a cursor argument, which move the view's own position.
TEST_F(CursorTest, FirstAndNextHandOutEveryChildOnceAndEndWith64) {
  const std::vector<std::string> children = {"Alpha", "Bravo", "Charlie", "Delta"};
  const SVC_GUID parent = Parent("Parent", children);
  const SVC_GUID empty = Parent("Empty", {});
  const SVC_HANDLE view = View();

  _tagDTBOBJECT child{};
  std::vector<std::string> names;
  uint32_t status = EntGetFirstChildObject(view, &parent, 0, &child);
  while (status == SVC_OK && names.size() < 50) {
    names.push_back(child.name);
    EXPECT_EQ(child.classId, uint32_t{CNT_WORKGROUP});
    status = EntGetNextChildObject(view, 0, &child);
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  // The expected names are already in alphabetical order. A child left out or handed out twice
  // changes the length, so equality proves that each came exactly once.
  EXPECT_EQ(Sorted(names), children);
  std::strcpy(child.name, kUntouched);
  EXPECT_EQ(EntGetNextChildObject(view, 0, &child), SVC_NOT_FOUND) << "the end stays the end";
  EXPECT_STREQ(child.name, kUntouched) << "no record is written at the end";

  // With no children the first call itself gives the end status, so callers need no separate case
  // for an empty list.
  EXPECT_EQ(EntGetFirstChildObject(view, &empty, 0, &child), SVC_NOT_FOUND);
  EXPECT_STREQ(child.name, kUntouched);

  // A new first starts the walk over.
  ASSERT_EQ(EntGetFirstChildObject(view, &parent, 0, &child), SVC_OK);
  // Also pins that an unchanged list is walked in the same order again.
  EXPECT_EQ(std::string(child.name), names.front());

  // A null argument has a status of its own, so it cannot be mistaken for the end of a list.
  EXPECT_EQ(EntGetFirstChildObject(view, nullptr, 0, &child), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetFirstChildObject(view, &parent, 0, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntGetNextChildObject(view, 0, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntAllocateCursor(view, nullptr), SVC_BAD_ARGUMENT);
}

// The parents have 3, 2 and 4 children, so the walks end in different rounds, and each has its own
// letter, so a position taken from the wrong cursor shows up as a foreign name.
TEST_F(CursorTest, CursorsOfOneViewWalkIndependently) {
  const SVC_GUID first = Parent("First", {"F1", "F2", "F3"});
  const SVC_GUID second = Parent("Second", {"S1", "S2"});
  const SVC_GUID third = Parent("Third", {"T1", "T2", "T3", "T4"});
  const SVC_HANDLE view = View();
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_EQ(EntAllocateCursor(view, &a), SVC_OK);
  ASSERT_EQ(EntAllocateCursor(view, &b), SVC_OK);
  // Zero stands for the view's own cursor in the calls that take one, so an allocated cursor must
  // never be zero.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);

  // Three walks, one step of each in turn: the view's own cursor, a and b.
  const uint64_t cursors[] = {0, a, b};
  // Matched by index with the cursors: the view's own walks Third, a walks First and b walks
  // Second.
  const SVC_GUID parents[] = {third, first, second};
  std::vector<std::string> names[3];
  uint32_t ends[3] = {SVC_OK, SVC_OK, SVC_OK};
  _tagDTBOBJECT child{};
  // All three firsts are sent before any next, so from here on each next depends on its cursor
  // having kept its own place.
  for (int walk = 0; walk < 3; ++walk) {
    ends[walk] = EntGetFirstChildObjectEx(view, cursors[walk], &parents[walk], 0, &child);
    if (ends[walk] == SVC_OK) names[walk].push_back(child.name);
  }
  // Ten rounds are ample. The longest walk, over Third, needs four: three for the remaining
  // children and one for the end.
  for (int round = 0; round < 10; ++round) {
    for (int walk = 0; walk < 3; ++walk) {
      // A finished walk is not asked again, so the status that ended it is still there for the
      // check below.
      if (ends[walk] != SVC_OK) continue;
      ends[walk] = EntGetNextChildObjectEx(view, cursors[walk], 0, &child);
      if (ends[walk] == SVC_OK) names[walk].push_back(child.name);
    }
  }
  for (uint32_t end : ends) EXPECT_EQ(end, SVC_NOT_FOUND);
  EXPECT_EQ(Sorted(names[0]), (std::vector<std::string>{"T1", "T2", "T3", "T4"}));
  EXPECT_EQ(Sorted(names[1]), (std::vector<std::string>{"F1", "F2", "F3"}));
  EXPECT_EQ(Sorted(names[2]), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(EntReleaseCursor(view, a), SVC_OK);
  EXPECT_EQ(EntReleaseCursor(view, b), SVC_OK);
}

TEST_F(CursorTest, APoppedCursorGoesOnAfterThePushedPosition) {
  const SVC_HANDLE view = View();
  SVC_GUID outer{}, inner{};
  uint64_t cursor = 0;
  std::vector<std::string> order;
  ASSERT_NO_FATAL_FAILURE(OnOuter(view, &outer, &inner, &cursor, &order));
  uint32_t end = 0;
  _tagDTBOBJECT child{};
  // Saves the place on order[0]. The walk over Inner then moves this same cursor, and without the
  // push Outer's position would be lost.
  ASSERT_EQ(EntPushCursor(view, cursor), SVC_OK);
  EXPECT_EQ(Sorted(Walk(view, cursor, inner, &end)), (std::vector<std::string>{"I1", "I2"}));
  EXPECT_EQ(end, SVC_NOT_FOUND) << "the nested walk ends on its own";
  ASSERT_EQ(EntPopCursor(view, cursor), SVC_OK);
  std::vector<std::string> rest;
  uint32_t status = EntGetNextChildObjectEx(view, cursor, 0, &child);
  while (status == SVC_OK && rest.size() < 50) {
    rest.push_back(child.name);
    status = EntGetNextChildObjectEx(view, cursor, 0, &child);
  }
  EXPECT_EQ(status, SVC_NOT_FOUND);
  // The pop returns to order[0] without handing it out again: the next calls give order[1],
  // order[2] and then the end.
  EXPECT_EQ(rest, (std::vector<std::string>{order[1], order[2]}));

  // One push allows one pop. The extra pop is refused but leaves the cursor allocated, as the
  // release after it shows.
  EXPECT_EQ(EntPopCursor(view, cursor), SVC_NOT_POSITIONED) << "nothing is pushed any more";
  EXPECT_EQ(EntReleaseCursor(view, cursor), SVC_OK);
}

// Next children asked for without waiting. Each answer reaches its own sender in the order the
// requests went: one sent before a push and a nested walk is answered with the child the
// cursor stood before, the walk's own requests coming after it; the last one ends with the
// walk's end status and no record.
struct PostedNext {
  // Must stay the first member: the callback gets a pointer to it and casts that to the whole
  // struct, which holds only while both have the same address.
  DTB_NEXT_OBJECT_ANSWER answer{Answered};
  uint32_t calls = 0;
  // Starts away from SVC_OK, so an answer that never came cannot pass for a success.
  uint32_t status = ~0u;
  bool record = false;
  std::string name;

  static void Answered(DTB_NEXT_OBJECT_ANSWER* answer, uint32_t status,
                       const _tagDTBOBJECT* record) {
    auto* self = reinterpret_cast<PostedNext*>(answer);
    // Counted rather than flagged, so that a second answer to the same request is noticed.
    ++self->calls;
    self->status = status;
    self->record = record != nullptr;
    // The name is copied during the call, so the test needs nothing of the record once the
    // callback has returned.
    if (record != nullptr) self->name = record->name;
  }
};

TEST_F(CursorTest, APostedNextIsAnsweredInTheOrderSentAroundANestedWalk) {
  const SVC_HANDLE view = View();
  SVC_GUID outer{}, inner{};
  uint64_t cursor = 0;
  std::vector<std::string> order;
  ASSERT_NO_FATAL_FAILURE(OnOuter(view, &outer, &inner, &cursor, &order));
  uint32_t end = 0;
  _tagDTBOBJECT child{};
  // The answers are written into these locals, so they have to stay alive until the requests are
  // settled.
  PostedNext ahead;
  PostedNext last;
  PostedNext beyond;
  // Sent while the cursor stands on order[0], so it is due order[1] and moves the cursor there.
  // The push that follows saves that place, which leaves order[2] for last and the end for beyond.
  ASSERT_EQ(EntPostNextChildObjectEx(view, cursor, 0, &ahead.answer), SVC_OK);
  ASSERT_EQ(EntPushCursor(view, cursor), SVC_OK);
  EXPECT_EQ(Sorted(Walk(view, cursor, inner, &end)), (std::vector<std::string>{"I1", "I2"}));
  ASSERT_EQ(EntPopCursor(view, cursor), SVC_OK);
  ASSERT_EQ(EntPostNextChildObjectEx(view, cursor, 0, &last.answer), SVC_OK);
  ASSERT_EQ(EntPostNextChildObjectEx(view, cursor, 0, &beyond.answer), SVC_OK);
  // The results may be read only after this call, which brings in the answers still outstanding.
  ASSERT_EQ(EntSettleViewRequests(view), SVC_OK);
  EXPECT_EQ(ahead.calls, 1u);
  EXPECT_EQ(ahead.status, SVC_OK);
  EXPECT_EQ(ahead.name, order[1]);
  EXPECT_EQ(last.calls, 1u);
  EXPECT_EQ(last.name, order[2]);
  EXPECT_EQ(beyond.calls, 1u);
  EXPECT_EQ(beyond.status, SVC_NOT_FOUND);
  EXPECT_FALSE(beyond.record);
  // With no function to call there is nobody to answer, so the post itself is refused, just as it
  // is for a null pointer.
  DTB_NEXT_OBJECT_ANSWER none{nullptr};
  EXPECT_EQ(EntPostNextChildObjectEx(view, cursor, 0, &none), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntPostNextChildObjectEx(view, cursor, 0, nullptr), SVC_BAD_ARGUMENT);

  // A released cursor's next is refused as the waited one is, with no record.
  ASSERT_EQ(EntReleaseCursor(view, cursor), SVC_OK);
  // The waited call's status serves as the yardstick for the posted one, so the test ties the two
  // together without fixing a value.
  const uint32_t waited = EntGetNextChildObjectEx(view, cursor, 0, &child);
  EXPECT_NE(waited, SVC_OK);
  PostedNext released;
  // Here the post succeeds and the refusal comes with the answer, so a caller has to look at both.
  ASSERT_EQ(EntPostNextChildObjectEx(view, cursor, 0, &released.answer), SVC_OK);
  ASSERT_EQ(EntSettleViewRequests(view), SVC_OK);
  EXPECT_EQ(released.calls, 1u);
  EXPECT_EQ(released.status, waited);
  EXPECT_FALSE(released.record);
}

TEST_F(CursorTest, ACursorReleasedOrOfAnotherConnectionIsRefused) {
  const SVC_GUID parent = Parent("Parent", {"C1", "C2"});
  const SVC_HANDLE view = View();
  const SVC_HANDLE other = View();  // a context of its own: another connection
  uint64_t foreign = 0;
  ASSERT_EQ(EntAllocateCursor(other, &foreign), SVC_OK);
  _tagDTBOBJECT child{};
  std::strcpy(child.name, kUntouched);
  EXPECT_EQ(EntGetFirstChildObjectEx(view, foreign, &parent, 0, &child), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(EntPushCursor(view, foreign), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(EntReleaseCursor(view, foreign), DTB_STATUS_NO_RIGHTS);
  // The refused first, push and release must not have touched the cursor: its owner can still use
  // it.
  ASSERT_EQ(EntGetFirstChildObjectEx(other, foreign, &parent, 0, &child), SVC_OK)
      << "the owner's cursor still serves it";

  uint64_t cursor = 0;
  ASSERT_EQ(EntAllocateCursor(view, &cursor), SVC_OK);
  ASSERT_EQ(EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child), SVC_OK);
  ASSERT_EQ(EntReleaseCursor(view, cursor), SVC_OK);
  std::strcpy(child.name, kUntouched);
  // The calls run while this list is initialised, from top to bottom, so all five are made before
  // the first check.
  const struct {
    const char* what;
    uint32_t status;
  } kRefused[] = {
      {"first", EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child)},
      {"next", EntGetNextChildObjectEx(view, cursor, 0, &child)},
      {"push", EntPushCursor(view, cursor)},
      {"pop", EntPopCursor(view, cursor)},
      {"release", EntReleaseCursor(view, cursor)},
  };
  for (const auto& c : kRefused) {
    EXPECT_NE(c.status, SVC_OK) << c.what;
    EXPECT_NE(c.status, SVC_NOT_FOUND) << c.what << ": not the end of a list";
  }
  EXPECT_STREQ(child.name, kUntouched);
  EXPECT_EQ(EntReleaseCursor(view, 0), SVC_BAD_ARGUMENT) << "the view's own cursor stays";
  // The refused release of cursor 0 has not disturbed the view's own walk.
  EXPECT_EQ(EntGetFirstChildObject(view, &parent, 0, &child), SVC_OK);
}

// Served counts add up over the test. A request sent again after the drop raises its count by two,
// one that is given up raises it by one.
TEST_F(CursorTest, AfterALostConnectionAFirstIsSentAgainButANextIsNot) {
  const SVC_GUID parent = Parent("Parent", {"C1", "C2", "C3"});
  const SVC_HANDLE view = View();
  _tagDTBOBJECT child{};
  DropAfter(DTB_REQUEST_GET_NEXT_OBJECT);
  ASSERT_EQ(EntGetFirstChildObject(view, &parent, 0, &child), SVC_OK) << "a first starts afresh";
  EXPECT_EQ(Served(DTB_REQUEST_GET_NEXT_OBJECT), 2u);
  const std::string first = child.name;

  // The next would ask the new server view's cursor, which holds no position.
  DropAfter(DTB_REQUEST_GET_NEXT_OBJECT);
  std::strcpy(child.name, kUntouched);
  EXPECT_EQ(EntGetNextChildObject(view, 0, &child), uint32_t{DTB_STATUS_CONNECTION_LOST});
  // One more than the two above: the next went out once and was not repeated.
  EXPECT_EQ(Served(DTB_REQUEST_GET_NEXT_OBJECT), 3u);
  EXPECT_STREQ(child.name, kUntouched);

  uint64_t cursor = 0;
  DropAfter(DTB_REQUEST_CURSOR);
  // An allocation depends on no earlier position, so it can be repeated on the new connection: it
  // is served twice.
  ASSERT_EQ(EntAllocateCursor(view, &cursor), SVC_OK) << "the new cursor is the new connection's";
  EXPECT_EQ(Served(DTB_REQUEST_CURSOR), 2u);
  ASSERT_EQ(EntGetFirstChildObjectEx(view, cursor, &parent, 0, &child), SVC_OK);
  DropAfter(DTB_REQUEST_CURSOR);
  // A push needs the place held by the lost connection, so it is given up after one request, which
  // takes the count from 2 to 3.
  EXPECT_EQ(EntPushCursor(view, cursor), uint32_t{DTB_STATUS_CONNECTION_LOST});
  EXPECT_EQ(Served(DTB_REQUEST_CURSOR), 3u);
  EXPECT_NE(EntPopCursor(view, cursor), SVC_OK) << "the cursor went with its connection";
}

}  // namespace
