// Context information: the menu list edits, request GET_CONTEXT_INFO with the commands that
// rights, flags, locks and the view leave, the classes offered for new children and those that
// may hold the object; and the children check of an object get.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxlock_int.h"
#include "dbsxmenu_int.h"
#include "dbsxrec_int.h"
#include "dbsxwalk_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Most tests here send requests as clients with chosen rights and compare the decoded record with
// lists or words written out in the test. The lists in that record are arrays of fixed length in
// which zero marks an unused place, and they are compared with only the zeros at the end cut off,
// so a gap in the middle still shows. The list edits are tested on a bare array, and the last test
// calls the walk directly under the database guard, because it must put a children check between
// two steps of the walk.
constexpr uint32_t kCmdGetContextInfo = 17;
constexpr uint32_t kScripts = 0x2A0;  // a container class that sets none of the flags read
constexpr uint32_t kScript = 0x2A1;
constexpr uint32_t kReports = 0x2A2;  // holds reports only, no containers
constexpr uint32_t kNoDelete = 0x08;  // object flag

// Only zeros at the end are dropped: {1, 0, 3, 0, ...} becomes {1, 0, 3}, so tests can tell a gap
// from a packed list.
std::vector<uint32_t> Entries(const uint32_t* list) {
  std::vector<uint32_t> entries(list, list + DTB_CTX_ENTRIES);
  while (!entries.empty() && entries.back() == 0) entries.pop_back();
  return entries;
}

// The ids run from 0x101, so Counting(32) ends with 0x120 and Counting(31) with 0x11F.
std::vector<uint32_t> Counting(uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= count; ++i) ids.push_back(0x100 + i);
  return ids;
}

TEST(MenuListTest, AddAndRemoveKeepTheListPackedAndBounded) {
  struct Case {
    const char* name;
    bool add;
    // Must hold no more than DTB_CTX_ENTRIES ids, because it is copied into an array of that
    // length.
    std::vector<uint32_t> before;
    uint32_t command;
    std::vector<uint32_t> after;
  };
  // These 32 ids fill the list completely, which the dropped command and the removal of the last
  // entry depend on.
  const std::vector<uint32_t> full = Counting(32);
  std::vector<uint32_t> fullWithout5 = full;
  // Index 4 holds 0x105, the id that the last case removes.
  fullWithout5.erase(fullWithout5.begin() + 4);
  // Adding takes the first zero place, while removing shifts all later places down by one, zeros
  // included. Taking 1 out of {1, 0, 3} therefore gives {0, 3}: the gap moves along and is not
  // closed.
  const Case cases[] = {
      {"added to an empty list", true, {}, 0xFF3000, {0xFF3000}},
      {"added once only", true, {1, 2, 3}, 2, {1, 2, 3}},
      {"added into the first gap", true, {1, 0, 3}, 9, {1, 9, 3}},
      {"a 33rd command is dropped", true, full, 0xFF2000, full},
      {"removed from the middle, the later ones move down", false, {1, 2, 3, 4}, 2, {1, 3, 4}},
      {"an absent command changes nothing", false, {1, 2, 3}, 7, {1, 2, 3}},
      {"each later entry moves one place", false, {1, 0, 3}, 1, {0, 3}},
      {"the last of a full list", false, full, 0x120, Counting(31)},
      {"the fifth of a full list", false, full, 0x105, fullWithout5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t list[DTB_CTX_ENTRIES] = {};
    std::copy(c.before.begin(), c.before.end(), list);
    DTB_CONTEXT_CALL call{};
    call.commands = list;
    // Both calls answer SVC_OK even when they change nothing, as with a full list, a command
    // already there or one that is absent.
    ASSERT_EQ(c.add ? DtbClsAddContextMenuItem(&call, c.command)
                    : DtbClsRemoveContextMenuItem(&call, c.command),
              SVC_OK);
    EXPECT_EQ(Entries(list), c.after);
  }
}

class ContextInfoTest : public StoreTest {
 protected:
  // The reply of GET_CONTEXT_INFO for the connection and its view.
  Reply Ask(SVC_HANDLE connection, uint64_t view, const SVC_GUID& id, _tagDTBCTX* context) {
    // The body is the view in the first 8 bytes and the object id in the next 16.
    std::vector<uint8_t> body(24);
    Put64(body.data(), view);
    PutId(body, 8, id);
    Reply reply = Request(connection, kCmdGetContextInfo, body);
    EXPECT_EQ(reply.length, kHeader + DTB_CTX_BYTES) << "every answer has its full length";
    // A reply too short to decode leaves the caller's context as it was, and the length check
    // above has already reported it.
    if (reply.body.size() >= DTB_CTX_BYTES) {
      EXPECT_EQ(DtbClsGet_DTBCTX(reply.body.data(), DTB_CTX_BYTES, context), SVC_OK);
    }
    return reply;
  }

  // Each call opens a connection of its own with the given rights, so a lock held by another
  // client counts against it.
  std::vector<uint32_t> Menu(uint32_t rights, const SVC_GUID& id, uint32_t* status = nullptr) {
    uint64_t view = 0;
    const SVC_HANDLE client = Client(rights, &view);
    // Starts cleared, so a reply without a record gives an empty menu and not leftover values.
    _tagDTBCTX context{};
    const Reply reply = Ask(client, view, id, &context);
    if (status != nullptr) *status = reply.status;
    return Entries(context.commandIds);
  }

  // Changes the filter of the connection's view in place.
  template <typename Change>
  void ChangeFilter(SVC_HANDLE connection, uint64_t view, Change change) {
    _tagDTBRQU request{};
    ASSERT_EQ(DtbClsGetRequest(connection, view, &request), SVC_OK);
    ASSERT_NE(request.pointer, nullptr);
    // The change is written through the request's pointer to the view itself, so later requests on
    // the same connection and view see it.
    change(request.pointer->filter);
    SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  }

  void SetObjectFlags(const SVC_GUID& id, uint32_t flags) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    EXPECT_EQ(DtbClsReadPrimary(&engine_, &id, &primary), SVC_OK);
    // The flags are added to those the object already has, and the read and the write share one
    // guard so that nothing changes in between.
    primary.flags |= flags;
    EXPECT_EQ(DtbClsWritePrimary(&engine_, &id, &primary), SVC_OK);
  }
};

TEST_F(ContextInfoTest, TheEditingCommandsFollowRightsFlagsAndLocks) {
  const SVC_GUID free = Add(home_, kScripts, "Free");
  const SVC_GUID locked = Add(home_, kScripts, "Locked");
  const SVC_GUID undeletable = Add(home_, kScripts, "Undeletable");
  SetObjectFlags(undeletable, kNoDelete);
  // The lock is taken for a separate connection, so every client that Menu opens is a stranger to
  // it.
  const _tagDTBRQU other = ClientRequest(Client(kFullRights));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsLockObject(&other, &locked), SVC_OK);
  }

  const uint32_t modify = DTB_RIGHT_MODIFY;
  const struct {
    const char* name;
    uint32_t rights;
    SVC_GUID object;
    // Comparing the cases shows what each command hangs on. 0xFF3002 is always there; 0xFF3003 and
    // 0xFF3005 come with the modify right; 0xFF3000 and 0xFF3004 need the delete right and go when
    // the object may not be deleted. A foreign lock leaves 0xFF3002 alone.
    std::vector<uint32_t> menu;
  } cases[] = {
      {"every right",
       kFullRights,
       free,
       {0xFF3000, 0xFF3001, 0xFF3002, 0xFF3003, 0xFF3004, 0xFF3005}},
      {"modify without delete", modify, free, {0xFF3002, 0xFF3003, 0xFF3005}},
      {"backup and delete",
       DTB_RIGHT_BACKUP | DTB_RIGHT_DELETE,
       free,
       {0xFF3000, 0xFF3001, 0xFF3002, 0xFF3004}},
      {"locked by another connection", kFullRights, locked, {0xFF3002}},
      {"an object that may not be deleted",
       kFullRights,
       undeletable,
       {0xFF3001, 0xFF3002, 0xFF3003, 0xFF3005}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a value other than SVC_OK, so a status that was never set would fail the check
    // below.
    uint32_t status = ~0u;
    EXPECT_EQ(Menu(c.rights, c.object, &status), c.menu);
    EXPECT_EQ(status, SVC_OK);
  }
}

TEST_F(ContextInfoTest, TheViewTakesCommandsAwayAndItsListLeavesGaps) {
  const SVC_GUID id = Add(home_, kScripts, "Scripts");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  _tagDTBCTX context{};

  // This view type alone empties the menu, although the client holds every right.
  ChangeFilter(client, view, [](DTBFILTER& filter) { filter.viewType = 13; });
  ASSERT_EQ(Ask(client, view, id, &context).status, SVC_OK);
  EXPECT_EQ(Entries(context.commandIds), std::vector<uint32_t>{}) << "a view without editing";

  ChangeFilter(client, view, [](DTBFILTER& filter) {
    filter.viewType = 1;
    // The list keeps commands and does not add them. Of the six from 0xFF3000 to 0xFF3005 only
    // 0xFF3003 is named, so the three before it turn to zero and it stays in fourth place;
    // 0xFF2004 is not on the menu and does not appear.
    filter.words[0] = 0xFF3003;
    filter.words[1] = 0xFF2004;
  });
  ASSERT_EQ(Ask(client, view, id, &context).status, SVC_OK);
  EXPECT_EQ(Entries(context.commandIds), (std::vector<uint32_t>{0, 0, 0, 0xFF3003}))
      << "what the view's list names keeps its place";
}

TEST_F(ContextInfoTest, ClassesOfferedForChildrenAndThoseThatMayHoldTheObject) {
  const SVC_GUID folder = Add(home_, CNT_USER, "Ada");
  // The expected classes are worked out from the class table, so the test follows the table when
  // its entries change.
  const _tagDTBCLS* descriptor = EntGetClassEx(CNT_USER);
  ASSERT_NE(descriptor, nullptr);

  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  _tagDTBCTX context{};
  ASSERT_EQ(Ask(client, view, folder, &context).status, SVC_OK);
  std::vector<uint32_t> offered;
  for (uint32_t id : descriptor->childClassIds) {
    const _tagDTBCLS* child = id != 0 ? EntGetClassEx(id) : nullptr;
    // Skips empty places, ids without a class and classes flagged as not offered; the rest keep
    // the order of the descriptor, which the comparison relies on.
    if (child != nullptr && (child->flags & DTB_CLASS_NOT_OFFERED) == 0) offered.push_back(id);
  }
  // With an empty list the comparison below would prove nothing.
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(Entries(context.childClassIds), offered);
  EXPECT_EQ(Entries(context.parentClassIds), std::vector<uint32_t>{0x300});
  const std::vector<uint32_t> menu = Entries(context.commandIds);
  EXPECT_NE(std::find(menu.begin(), menu.end(), 0xFF2000u), menu.end()) << "may create";

  uint64_t readerView = 0;
  // Has every right but create, so a difference from the first client's answer can only come from
  // that one.
  const SVC_HANDLE reader = Client(kFullRights & ~uint32_t{DTB_RIGHT_CREATE}, &readerView);
  ASSERT_EQ(Ask(reader, readerView, folder, &context).status, SVC_OK);
  const std::vector<uint32_t> readerMenu = Entries(context.commandIds);
  EXPECT_EQ(std::find(readerMenu.begin(), readerMenu.end(), 0xFF2000u), readerMenu.end());
  EXPECT_EQ(Entries(context.childClassIds), offered) << "the classes stay, the command goes";
}

TEST_F(ContextInfoTest, ACallerWhoCannotSeeTheObjectOrAShortRequestGetsAClearedRecord) {
  const SVC_GUID id = Add(home_, kScripts, "Hidden");
  uint64_t view = 0;
  const SVC_HANDLE stranger = Client(0, &view);
  _tagDTBCTX context{};
  // Filled with a non-zero pattern, so the empty lists below must have come from the reply and not
  // from the initial zeros.
  std::memset(&context, 0xEE, sizeof context);
  EXPECT_EQ(Ask(stranger, view, id, &context).status, 1001u);
  EXPECT_EQ(Entries(context.commandIds), std::vector<uint32_t>{});
  EXPECT_EQ(Entries(context.childClassIds), std::vector<uint32_t>{});

  uint64_t ownView = 0;
  const SVC_HANDLE client = Client(kFullRights, &ownView);
  // Four bytes short of the full 24, so the object id is cut off. The view is valid, which leaves
  // the length as the only thing wrong.
  std::vector<uint8_t> shortBody(20);
  Put64(shortBody.data(), ownView);
  const Reply reply = Request(client, kCmdGetContextInfo, shortBody);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(reply.length, kHeader) << "no more than arrived";
}

class ChildrenCheckTest : public StoreTest {
 protected:
  // The child-information word a client's get with the options reads.
  uint32_t ChildInfo(const SVC_GUID& id, uint32_t options) {
    uint64_t view = 0;
    const SVC_HANDLE client = Client(kFullRights, &view);
    // The view takes 8 bytes and the id 16, which puts the options at 24 and makes 28 in all.
    std::vector<uint8_t> body(28);
    Put64(body.data(), view);
    PutId(body, 8, id);
    Put32(body.data() + 24, options);
    const Reply reply = Request(client, kCmdGetObject, body);
    EXPECT_EQ(reply.status, SVC_OK);
    _tagDTBOBJECT seen{};
    EXPECT_EQ(DtbClsGet_DTBOBJECT(reply.body.data(), static_cast<uint32_t>(reply.body.size()),
                                  &seen, nullptr),
              SVC_OK);
    // The answer of the children check arrives in this field of the object record.
    return seen.imageFlags;
  }
};

TEST_F(ChildrenCheckTest, TheWordTellsWhetherAContainerHoldsObjectsAndContainers) {
  const SVC_GUID empty = Add(home_, kScripts, "Empty");
  const SVC_GUID withFile = Add(home_, kScripts, "With a script");
  Add(withFile, kScript, "Nightly");
  const SVC_GUID withFolder = Add(home_, kScripts, "With a folder");
  Add(withFolder, kScripts, "Inner");
  // Next to Inner this gives the folder both kinds of child, and it doubles as the object that is
  // no container.
  const SVC_GUID file = Add(withFolder, kScript, "Weekly");
  const SVC_GUID reports = Add(home_, kReports, "Reports");
  Add(reports, OBJ_REPORT, "Monthly");
  const _tagDTBCLS* holder = EntGetClassEx(kReports);
  ASSERT_NE(holder, nullptr);
  // The two reports cases need a class without this flag: only there do the options differ, 0x800
  // giving 0x1 and 0x400 giving 0.
  ASSERT_EQ(holder->flags & DTB_CLASS_HOLDS_CONTAINERS, 0u) << "the fixture's premise";

  const struct {
    const char* name;
    SVC_GUID object;
    uint32_t options;
    // In these cases 0x1 stands for holding any child, and 0x2 is added when a container is among
    // them, so a folder with a script and a container reads 0x3.
    uint32_t word;
  } cases[] = {
      {"no check asked", withFolder, 0, 0},
      {"an empty container", empty, 0x800, 0},
      {"a container holding a script", withFile, 0x800, 0x1},
      {"a container holding a container", withFolder, 0x800, 0x3},
      {"an object that is no container", file, 0x800, 0},
      {"0x800 on a class without container children", reports, 0x800, 0x1},
      {"0x400 on a class without container children", reports, 0x400, 0},
      {"0x400 on a class that may hold containers", withFolder, 0x400, 0x3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChildInfo(c.object, c.options), c.word);
  }
}

TEST_F(ChildrenCheckTest, AWalkOnTheSameViewGoesOnWhereItWas) {
  const SVC_GUID parent = Add(home_, kScripts, "Parent");
  const SVC_GUID first = Add(parent, kScripts, "A first");
  // Gives the check something to find inside the first child, so it really looks below it while
  // the outer walk is under way.
  Add(first, kScript, "Inside");
  Add(parent, kScripts, "B second");
  Add(parent, kScripts, "C third");
  uint64_t view = 0;
  const SVC_HANDLE client = Client(kFullRights, &view);
  _tagDTBRQU request{};
  ASSERT_EQ(DtbClsGetRequest(client, view, &request), SVC_OK);
  std::vector<std::string> names;
  uint32_t status{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    _tagDTBOBJECT child{};
    status = DtbClsGetFirstChildObject(&request, 0, &parent, 0, &child);
    // The limit ends the loop if a check sends the walk back to the start; the names would then
    // repeat and the status would still be SVC_OK.
    while (status == SVC_OK && names.size() < 10) {
      names.push_back(child.name);
      // A separate record keeps the check from overwriting `child`, which is handed on to the next
      // step of the walk.
      _tagDTBOBJECT checked{};
      EXPECT_EQ(DtbClsGetObject(&request, &child.objectId, 0x800, &checked), SVC_OK);
      status = DtbClsGetNextChildObject(&request, 0, 0, &child);
    }
  }
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  // Shows that the walk ran to its end and was not stopped by the limit of ten.
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(names, (std::vector<std::string>{"A first", "B second", "C third"}));
}

}  // namespace
