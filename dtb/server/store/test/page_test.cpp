// Page lists: the list edits (add, remove, replace, place after) and request GET_PAGE_INFO
// with the pages the engine adds for audited objects and domain security.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "dbsxfixed_int.h"
#include "dbsxpage_int.h"
#include "store_fixture.h"
#include "sup/sysmgr.h"

namespace {

using namespace store_fixture;

// The body sent with this number is 24 bytes, an 8-byte view followed by a 16-byte object id.
// PageInfo builds it in full, while the short-request test sends a cut one.
constexpr uint32_t kCmdGetPageInfo = 18;

// Each page's mode is the low four bits of its id, so a test can see whether modes move together
// with their ids: 0x303 gets mode 3, 0x100 gets 0. The list starts zeroed, so places past count
// hold zero. The ids passed in must fit the list's 32 places.
DTBPAGE List(const std::vector<uint32_t>& ids) {
  DTBPAGE pages{};
  for (uint32_t id : ids) {
    pages.ids[pages.count] = id;
    pages.modes[pages.count] = id & 0xF;
    ++pages.count;
  }
  return pages;
}

// Copies only the first count places. What lies behind them needs its own check, as the removal
// test makes.
std::vector<uint32_t> Ids(const DTBPAGE& pages) {
  return std::vector<uint32_t>(pages.ids, pages.ids + pages.count);
}

// Counting(3) gives 0x100, 0x200, 0x300, and Counting(32) ends at 0x2000. The low four bits are
// zero, so List gives these pages mode 0.
std::vector<uint32_t> Counting(uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= count; ++i) ids.push_back(0x100 * i);
  return ids;
}

// The result of an add tells which way it went: the new count after an append (3 for a third
// page), 1 for an id already listed, the unchanged count of 32 for a full list, and the id itself
// when it carries bit 0x800000.
TEST(PageListTest, AddAppendsUpdatesOrLeavesTheListAsItWas) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t id;
    uint32_t value;
    uint32_t result;
    std::vector<uint32_t> after;
  };
  const std::vector<uint32_t> full = Counting(32);
  const Case cases[] = {
      {"appends to an empty list", {}, 0x500, 1, 1, {0x500}},
      {"appends after the others", {0x100, 0x200}, 0x300, 1, 3, {0x100, 0x200, 0x300}},
      {"a listed id keeps its place", {0x100, 0x200, 0x300}, 0x200, 3, 1, {0x100, 0x200, 0x300}},
      {"a 33rd page is not added", full, 0x9900, 1, 32, full},
      {"bit 0x800000 is never listed", {0x100}, 0x800100, 1, 0x800100, {0x100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTBPAGE pages = List(c.before);
    const DTBPAGE before = pages;
    EXPECT_EQ(DtbClsAddPage(&pages, c.value, c.id), c.result);
    EXPECT_EQ(Ids(pages), c.after);
    // The full list and the 0x800000 id must leave the whole structure alone, modes included. The
    // listed id also keeps the same ids, but its mode goes from 0 to 3, so its result of 1 keeps
    // it out of this comparison.
    if (c.after == c.before && c.result != 1) {
      EXPECT_EQ(std::memcmp(&pages, &before, sizeof pages), 0) << "values unchanged as well";
    }
  }
  DTBPAGE pages = List({0x100, 0x200});
  // List gave 0x200 the mode 0, so a 7 in the second place can only come from this call.
  EXPECT_EQ(DtbClsAddPage(&pages, 7, 0x200), 1u);
  EXPECT_EQ(pages.modes[1], 7u) << "the listed page takes the new value";
}

// Removal returns the count that remains. Ids and modes have to shift as pairs: once 0x101 is
// gone, 0x202 stands first with its mode 2, and the freed third place is zero in both arrays.
TEST(PageListTest, RemovingClosesTheGapAndClearsTheLastPlace) {
  DTBPAGE pages = List({0x101, 0x202, 0x303});
  EXPECT_EQ(DtbClsRemovePage(&pages, 0x101), 2u);
  EXPECT_EQ(Ids(pages), (std::vector<uint32_t>{0x202, 0x303}));
  EXPECT_EQ(pages.modes[0], 0x2u);
  EXPECT_EQ(pages.modes[1], 0x3u);
  EXPECT_EQ(pages.ids[2], 0u);
  EXPECT_EQ(pages.modes[2], 0u);
  EXPECT_EQ(DtbClsRemovePage(&pages, 0x999), 2u) << "an id not listed changes nothing";
  EXPECT_EQ(Ids(pages), (std::vector<uint32_t>{0x202, 0x303}));
  DTBPAGE full = List(Counting(32));
  // 0x2000 is the 32nd id, so no later entry can move down over it. Its place has to be cleared
  // explicitly, and 0x1F00 becomes the last page.
  EXPECT_EQ(DtbClsRemovePage(&full, 0x2000), 31u);
  EXPECT_EQ(full.ids[30], 0x1F00u);
  EXPECT_EQ(full.ids[31], 0u);
}

// The new id takes over the old one's place and brings its own mode. By the second call 0x200 is
// no longer listed, so that call reports not found and must not append 0x800 instead.
TEST(PageListTest, ReplaceTakesTheFirstEntryOfTheOldId) {
  DTBPAGE pages = List({0x100, 0x200, 0x300});
  EXPECT_EQ(DtbClsReplacePage(&pages, 0x200, 9, 0x700), SVC_OK);
  EXPECT_EQ(Ids(pages), (std::vector<uint32_t>{0x100, 0x700, 0x300}));
  EXPECT_EQ(pages.modes[1], 9u);
  EXPECT_EQ(DtbClsReplacePage(&pages, 0x200, 9, 0x800), SVC_NOT_FOUND);
  EXPECT_EQ(Ids(pages), (std::vector<uint32_t>{0x100, 0x700, 0x300}));
}

TEST(PageListTest, PlacingAfterAPageMovesInsertsOrAppends) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t after;
    uint32_t id;
    std::vector<uint32_t> result;
  };
  std::vector<uint32_t> thirtyOne = Counting(31);
  const std::vector<uint32_t> full = Counting(32);
  std::vector<uint32_t> fullLessMoved = full;
  // Index 4 holds 0x500, the page the full-list case tries to move.
  fullLessMoved.erase(fullLessMoved.begin() + 4);
  std::vector<uint32_t> thirtyOnePlusEnd = thirtyOne;
  thirtyOnePlusEnd.push_back(0x9900);
  const Case cases[] = {
      {"inserted after the listed page",
       {0x100, 0x200, 0x300},
       0x100,
       0x900,
       {0x100, 0x900, 0x200, 0x300}},
      {"after the last page", {0x100, 0x200}, 0x200, 0x900, {0x100, 0x200, 0x900}},
      {"an existing page moves",
       {0x100, 0x200, 0x300, 0x400},
       0x100,
       0x300,
       {0x100, 0x300, 0x200, 0x400}},
      {"an unlisted after id appends", {0x100, 0x200}, 0x777, 0x900, {0x100, 0x200, 0x900}},
      {"31 pages take none after a listed one", thirtyOne, 0x100, 0x9900, thirtyOne},
      {"a full list loses the page it cannot move", full, 0x100, 0x500, fullLessMoved},
      {"the 32nd place is filled only at the end", thirtyOne, 0x777, 0x9900, thirtyOnePlusEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTBPAGE pages = List(c.before);
    // A page already listed is taken out before it is placed again, and a place after a listed
    // page is given only while fewer than 31 pages remain. With 32 pages, taking out 0x500 leaves
    // 31, so it cannot go back in and the list ends one shorter. An unlisted after id appends
    // instead, and that way the 32nd place can be used.
    DtbClsAddPageAfterPage(&pages, c.after, 5, c.id);
    EXPECT_EQ(Ids(pages), c.result);
    for (uint32_t i = 0; i < pages.count; ++i) {
      // In the cases where the page finds no place nothing matches here, and the comparison of ids
      // above is the whole check.
      if (pages.ids[i] == c.id) {
        EXPECT_EQ(pages.modes[i], 5u);
      }
    }
  }
}

class PageInfoTest : public class_fixture::ClassHandlerTest {
 protected:
  // The setting lives in the shared globals, not in the fixture, so a 1 stored by one test would
  // otherwise still hold in the next.
  void TearDown() override {
    DtbGlobals().domainSecuritySettings.store(0);
    ClassHandlerTest::TearDown();
  }

  // The view goes into bytes 0 to 7 and the object id into bytes 8 to 23.
  Reply PageInfo(SVC_HANDLE connection, uint64_t view, const SVC_GUID& id) {
    std::vector<uint8_t> body(24);
    Put64(body.data(), view);
    PutId(body, 8, id);
    return Request(connection, kCmdGetPageInfo, body);
  }

  // Pairs each page id with its mode. The body holds the count at 0, the ids from 4 and the modes
  // from 132, which is 4 + 32 * 4. A body too short for a page list gives an empty result, so an
  // empty list means "no pages" only beside a check of status or length.
  static std::vector<std::pair<uint32_t, uint32_t>> Pages(const Reply& reply) {
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    if (reply.body.size() < DTB_PAGE_BYTES) return pages;
    const uint32_t count = Get32(reply.body.data());
    for (uint32_t i = 0; i < count && i < DTB_PAGES; ++i) {
      pages.emplace_back(Get32(reply.body.data() + 4 + 4 * i),
                         Get32(reply.body.data() + 132 + 4 * i));
    }
    return pages;
  }

  // Also false for a reply too short to hold a page list, since Pages then returns nothing.
  static bool HasRightsPage(const Reply& reply) {
    for (const auto& page : Pages(reply)) {
      if (page.first == DTB_PAGE_RIGHTS) return true;
    }
    return false;
  }

  // Stores a container under the root and makes sure its stored record carries the audited flag.
  // The checks are EXPECT because an ASSERT can only be used in a function that returns void.
  SVC_GUID AuditedContainer() {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &root_, 0, kSecurity, DTB_OBJECT_FLAG_AUDITED,
                                      "Audited", &id),
                SVC_OK);
    }
    DTBOBJ_PRI primary = Primary(id);
    // The flag is written into the record if the add did not keep it, so the audit tests do not
    // depend on how the add treats its flags argument.
    if ((primary.flags & DTB_OBJECT_FLAG_AUDITED) == 0) {
      primary.flags |= DTB_OBJECT_FLAG_AUDITED;
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(PrvWriteStorePrimary(&engine_, &id, &primary), SVC_OK);
    }
    return id;
  }
};

TEST_F(PageInfoTest, TheReplyIsAlways280BytesAndAHiddenObjectGives1001) {
  uint64_t seeing = 0;
  const SVC_HANDLE reader = Client(kFullRights, &seeing);
  Reply reply = PageInfo(reader, seeing, security_);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, 280u);
  EXPECT_TRUE(Pages(reply).empty()) << "the root class adds no page";
  uint64_t blind = 0;
  const SVC_HANDLE stranger = Client(0, &blind);
  // A caller without rights still gets a reply of full length. The status alone tells a refusal
  // from an object that simply has no pages, since both lists are empty.
  reply = PageInfo(stranger, blind, security_);
  EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(reply.length, 280u);
  EXPECT_TRUE(Pages(reply).empty());
}

TEST_F(PageInfoTest, AnAuditedObjectGetsTheAuditPageOnlyWithTheAuditRight) {
  const SVC_GUID audited = AuditedContainer();
  uint64_t view = 0;
  const SVC_HANDLE auditor = Client(DTB_RIGHT_AUDIT, &view);
  Reply reply = PageInfo(auditor, view, audited);
  ASSERT_EQ(reply.status, SVC_OK);
  // The whole list is compared, so the audit page with mode 2 must be the only page the container
  // gets.
  EXPECT_EQ(Pages(reply), (std::vector<std::pair<uint32_t, uint32_t>>{{DTB_PAGE_AUDIT, 2}}));
  uint64_t other = 0;
  const SVC_HANDLE modifier = Client(DTB_RIGHT_MODIFY, &other);
  reply = PageInfo(modifier, other, audited);
  ASSERT_EQ(reply.status, SVC_OK);
  EXPECT_TRUE(Pages(reply).empty());
}

TEST_F(PageInfoTest, DomainSecurityAddsTheRightsPageButNeverToUsers) {
  DtbWellKnownIds().security = security_;
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE admin = Client(kFullRights, &view);
  EXPECT_FALSE(HasRightsPage(PageInfo(admin, view, root_))) << "off: no rights page";
  // The client and its view were opened while the setting was off, so the change has to take
  // effect for views that are already open.
  DtbGlobals().domainSecuritySettings.store(1);
  const auto rootPages = Pages(PageInfo(admin, view, root_));
  ASSERT_FALSE(rootPages.empty());
  // The rights page is expected last, behind the pages the root's own class lists.
  EXPECT_EQ(rootPages.back(), (std::pair<uint32_t, uint32_t>{DTB_PAGE_RIGHTS, 2}));
  EXPECT_FALSE(HasRightsPage(PageInfo(admin, view, user)));
  uint64_t limited = 0;
  const SVC_HANDLE modifier = Client(DTB_RIGHT_MODIFY, &limited);
  EXPECT_FALSE(HasRightsPage(PageInfo(modifier, limited, root_))) << "needs the audit right";
  // A link answers with its target's pages.
  const SVC_GUID link = AddLink(root_, OBJ_USER);
  // The list includes the rights page, which the same caller was just refused on a user, so the
  // link must be judged by its target.
  EXPECT_EQ(Pages(PageInfo(admin, view, link)), rootPages);
}

// Each class's own pages for callers of different rights; "M" marks the request's page mode,
// which is 1 here since no caller holds the object's lock.
TEST_F(PageInfoTest, EachClassListsItsOwnPagesForTheCallersRights) {
  DtbWellKnownIds().security = security_;
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID group = Add(security_, OBJ_GROUP, "Staff", DTB_OPTION_UNCHECKED);
  const SVC_GUID script = Add(root_, OBJ_SCRIPT, "Script", DTB_OPTION_UNCHECKED);
  const SVC_GUID report = Add(root_, OBJ_REPORT, "Report", DTB_OPTION_UNCHECKED);
  const SVC_GUID printer = Add(root_, OBJ_PRINTER, "Printer", DTB_OPTION_UNCHECKED);
  const SVC_GUID volume = Add(root_, CNT_VOLUME, "data", DTB_OPTION_UNCHECKED);
  const SVC_GUID agent = Add(root_, CNT_VOLUME, "agent's", DTB_OPTION_UNCHECKED);
  constexpr uint32_t kAgentPage = 0x40010777;
  DTBOBJ_PRI primary = Primary(agent);
  // A page id stored in otherInfo[2] joins the volume's own list, as the last case shows: it comes
  // after 0x4001010C and before 0x20010400. The other volume has no such id set here and lists
  // only three pages.
  primary.otherInfo[2] = kAgentPage;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvWriteStorePrimary(&engine_, &agent, &primary), SVC_OK);
  }
  constexpr uint32_t M = 1;
  // The root lists 0x10224 only for OS classes 1 and 3, so the expected list is built at run time.
  // The page is pushed between the two halves because the order counts.
  const bool nodes = SvcGetOSClass() == 1 || SvcGetOSClass() == 3;
  std::vector<std::pair<uint32_t, uint32_t>> supervisorRoot = {
      {0x10221, 0}, {0x10223, 0}, {0x4001021E, M}, {0x10222, M}};
  if (nodes) supervisorRoot.push_back({0x10224, M});
  for (const auto& page :
       {std::pair<uint32_t, uint32_t>{0x1022B, M}, {0x1022C, M}, {0x20010602, 1}})
    supervisorRoot.push_back(page);
  // Neighbouring cases differ in one input, so a failure points at its cause. A user read with the
  // audit right lists 0x22010107 only under domain security, while a group lists it without. A
  // volume's first page has mode 0 with the modify right and 1 with the audit right.
  const struct {
    const char* name;
    SVC_GUID id;
    uint32_t rights;
    uint32_t domainSecurity;
    std::vector<std::pair<uint32_t, uint32_t>> pages;
  } kCases[] = {
      {"user, modify", user, DTB_RIGHT_MODIFY, 0, {{0x2001010E, M}, {0x20010B00, M}}},
      {"user, all, no domain security", user, kFullRights, 0, {{0x2001010E, M}, {0x20010B00, M}}},
      {"user, all, domain security",
       user,
       kFullRights,
       1,
       {{0x2001010E, M},
        {0x20010B00, M},
        {0x10010116, 0},
        {0x24010108, 0},
        {0x22010109, 0},
        {0x22010107, 0}}},
      {"user, read, domain security", user, DTB_RIGHT_AUDIT, 1, {{0x22010107, 0}}},
      {"user, read, no domain security", user, DTB_RIGHT_AUDIT, 0, {}},
      {"group, all", group, kFullRights, 0, {{0x22010108, 0}, {0x22010107, 0}}},
      {"group, read", group, DTB_RIGHT_AUDIT, 0, {{0x22010107, 0}}},
      {"group, modify", group, DTB_RIGHT_MODIFY, 0, {}},
      {"root, supervisor", root_, kFullRights, 0, supervisorRoot},
      {"root, modify: no mail nor upgrade page", root_, DTB_RIGHT_MODIFY, 0, {{0x20010602, 1}}},
      {"script", script, DTB_RIGHT_MODIFY, 0, {{0x20010C00, M}}},
      {"report, after the script's",
       report,
       DTB_RIGHT_MODIFY,
       0,
       {{0x20010C00, M}, {0x20010C01, M}}},
      {"printer", printer, DTB_RIGHT_MODIFY, 0, {{0x20010B00, 0}}},
      {"storage, modify",
       volume,
       DTB_RIGHT_MODIFY,
       0,
       {{0x40010100, 0}, {0x4001010C, M}, {0x20010400, M}}},
      {"storage, read",
       volume,
       DTB_RIGHT_AUDIT,
       0,
       {{0x40010100, 1}, {0x4001010C, M}, {0x20010400, M}}},
      {"storage with its agent's page",
       agent,
       DTB_RIGHT_MODIFY,
       0,
       {{0x40010100, 0}, {0x4001010C, M}, {kAgentPage, M}, {0x20010400, M}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DtbGlobals().domainSecuritySettings.store(c.domainSecurity);
    uint64_t view = 0;
    // Rights are fixed when a client is opened, so each case opens its own.
    const SVC_HANDLE caller = Client(c.rights, &view);
    const Reply reply = PageInfo(caller, view, c.id);
    ASSERT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(Pages(reply), c.pages);
  }
}

TEST_F(PageInfoTest, AShortRequestIsRefused) {
  uint64_t view = 0;
  const SVC_HANDLE reader = Client(kFullRights, &view);
  // Twelve bytes hold the view and only 4 of the id's 16, so the request must be refused before an
  // object is looked up.
  std::vector<uint8_t> body(12);
  Put64(body.data(), view);
  const Reply reply = Request(reader, kCmdGetPageInfo, body);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
}

}  // namespace
