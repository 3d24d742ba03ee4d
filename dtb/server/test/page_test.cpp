// Page lists: the list edits (add, remove, replace, place after) and request GET_PAGE_INFO
// with the pages the engine adds for audited objects and domain security.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbsxfixed_int.h"
#include "dbsxpage_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kCmdGetPageInfo = 18;

// Builds a list in the given order. The mode is the low four bits of the id, so 0x101 gets mode 1
// and 0x100 gets 0; a test can thus see whether a mode moved along with its id. There is no check
// of the length, so at most 32 ids may be passed.
DTBPAGE List(const std::vector<uint32_t>& ids) {
  DTBPAGE pages{};
  for (uint32_t id : ids) {
    pages.ids[pages.count] = id;
    pages.modes[pages.count] = id & 0xF;
    ++pages.count;
  }
  return pages;
}

// Reads only the first count entries, so leftovers behind the end have to be checked in the arrays
// themselves.
std::vector<uint32_t> Ids(const DTBPAGE& pages) {
  return std::vector<uint32_t>(pages.ids, pages.ids + pages.count);
}

// Gives distinct ids 0x100, 0x200 and so on: entry i, counted from 1, is 0x100 * i, so the 32nd is
// 0x2000.
std::vector<uint32_t> Counting(uint32_t count) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= count; ++i) ids.push_back(0x100 * i);
  return ids;
}

// The result has several meanings: the new count after an append, 1 when a listed id was updated,
// 32 when the list is full, and the id itself when it has bit 0x800000. A result of 1 can
// therefore also mean the first page of an empty list.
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
    // Picks the two refusals, where even the modes must be untouched. The update of a listed id
    // also leaves the ids as they were, but it returns 1 and does change a mode, so it is left out
    // here.
    if (c.after == c.before && c.result != 1) {
      EXPECT_EQ(std::memcmp(&pages, &before, sizeof pages), 0) << "values unchanged as well";
    }
  }
  DTBPAGE pages = List({0x100, 0x200});
  EXPECT_EQ(DtbClsAddPage(&pages, 7, 0x200), 1u);
  EXPECT_EQ(pages.modes[1], 7u) << "the listed page takes the new value";
}

// Ids and modes have to move together: modes 1, 2, 3 become 2, 3, 0 once the first page is gone.
// The result is the number of pages left, whether or not the id was listed.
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
  // The last place of a full list has no entry behind it to move up. Removing 0x2000 leaves 31
  // pages, the last of them 31 * 0x100 = 0x1F00, and clears the 32nd place.
  DTBPAGE full = List(Counting(32));
  EXPECT_EQ(DtbClsRemovePage(&full, 0x2000), 31u);
  EXPECT_EQ(full.ids[30], 0x1F00u);
  EXPECT_EQ(full.ids[31], 0u);
}

TEST(PageListTest, ReplaceTakesTheFirstEntryOfTheOldId) {
  DTBPAGE pages = List({0x100, 0x200, 0x300});
  EXPECT_EQ(DtbClsReplacePage(&pages, 0x200, 9, 0x700), SVC_OK);
  EXPECT_EQ(Ids(pages), (std::vector<uint32_t>{0x100, 0x700, 0x300}));
  EXPECT_EQ(pages.modes[1], 9u);
  // The old id is gone after the first call, so this one finds nothing and must not add 0x800
  // either.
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
  // Index 4 is the fifth page, 0x500, which the full-list case below tries to move.
  fullLessMoved.erase(fullLessMoved.begin() + 4);
  std::vector<uint32_t> thirtyOnePlusEnd = thirtyOne;
  thirtyOnePlusEnd.push_back(0x9900);
  // A page already listed is taken out first and then inserted again. An insert behind a listed
  // page needs fewer than 31 pages, so moving 0x500 in a full list takes it down to 31 and then
  // fails to put it back. An append may still fill the 32nd place, as the last case shows with 31
  // pages and an unlisted 0x777.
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
    DtbClsAddPageAfterPage(&pages, c.after, 5, c.id);
    EXPECT_EQ(Ids(pages), c.result);
    // The ids in the table give mode 0 in List, so 5 shows that the call set it. Where the page
    // did not get into the list, this loop has nothing to compare.
    for (uint32_t i = 0; i < pages.count; ++i) {
      if (pages.ids[i] == c.id) {
        EXPECT_EQ(pages.modes[i], 5u);
      }
    }
  }
}

class PageInfoTest : public StoreTest {
 protected:
  // The setting lives in the globals, outside the fixture, so it is switched off again; otherwise
  // later tests would get the rights page too.
  void TearDown() override {
    DtbGlobals().domainSecuritySettings.store(0);
    StoreTest::TearDown();
  }

  // The request is 24 bytes: the 8-byte view, then the 16-byte object id at offset 8.
  Reply PageInfo(SVC_HANDLE connection, uint64_t view, const SVC_GUID& id) {
    std::vector<uint8_t> body(24);
    Put64(body.data(), view);
    PutId(body, 8, id);
    return Request(connection, kCmdGetPageInfo, body);
  }

  // Turns the reply into pairs of id and mode. The count is at offset 0, the ids start at 4 and
  // the modes at 4 + 32 * 4 = 132. The count comes from the reply, so it is capped at DTB_PAGES. A
  // body that is too short also gives an empty list, so emptiness alone does not prove a complete
  // reply.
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

  SVC_GUID AuditedContainer() {
    SVC_GUID id{};
    EXPECT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &root_, 0, kSecurity, DTB_OBJECT_FLAG_AUDITED,
                                    "Audited", &id),
              SVC_OK);
    Unlock();
    DTBOBJ_PRI primary = Primary(id);
    // The object has to carry the flag whatever the creation made of it, so the stored record is
    // read back and, if the bit is not there, written again with it under the lock.
    if ((primary.flags & DTB_OBJECT_FLAG_AUDITED) == 0) {
      primary.flags |= DTB_OBJECT_FLAG_AUDITED;
      EXPECT_EQ(Lock(), SVC_OK);
      EXPECT_EQ(PrvWriteStorePrimary(&engine_, &id, &primary), SVC_OK);
      Unlock();
    }
    return id;
  }
};

// A refused request still answers with the full 280 bytes, and its page list is empty, so a caller
// can read the same layout in both cases.
TEST_F(PageInfoTest, TheReplyIsAlways280BytesAndAHiddenObjectGives1001) {
  uint64_t seeing = 0;
  const SVC_HANDLE reader = Client(kFullRights, &seeing);
  Reply reply = PageInfo(reader, seeing, security_);
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, 280u);
  EXPECT_TRUE(Pages(reply).empty()) << "the root class adds no page";
  uint64_t blind = 0;
  const SVC_HANDLE stranger = Client(0, &blind);
  reply = PageInfo(stranger, blind, security_);
  EXPECT_EQ(reply.status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(reply.length, 280u);
  EXPECT_TRUE(Pages(reply).empty());
}

// The object is the same for both clients, only the right differs. The modify right is enough for
// a successful answer, but the audit page is left out of it.
TEST_F(PageInfoTest, AnAuditedObjectGetsTheAuditPageOnlyWithTheAuditRight) {
  const SVC_GUID audited = AuditedContainer();
  uint64_t view = 0;
  const SVC_HANDLE auditor = Client(DTB_RIGHT_AUDIT, &view);
  Reply reply = PageInfo(auditor, view, audited);
  ASSERT_EQ(reply.status, SVC_OK);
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
  EXPECT_TRUE(Pages(PageInfo(admin, view, root_)).empty()) << "off: no rights page";
  // The setting is read at each request: the same client and object gave no page just before and
  // give the rights page now.
  DtbGlobals().domainSecuritySettings.store(1);
  const auto rightsPage = std::vector<std::pair<uint32_t, uint32_t>>{{DTB_PAGE_RIGHTS, 2}};
  EXPECT_EQ(Pages(PageInfo(admin, view, root_)), rightsPage);
  EXPECT_TRUE(Pages(PageInfo(admin, view, user)).empty());
  uint64_t limited = 0;
  const SVC_HANDLE modifier = Client(DTB_RIGHT_MODIFY, &limited);
  EXPECT_TRUE(Pages(PageInfo(modifier, limited, root_)).empty()) << "needs the audit right";
  // A link answers with its target's pages.
  const SVC_GUID link = AddLink(root_, OBJ_USER);
  EXPECT_EQ(Pages(PageInfo(admin, view, link)), rightsPage);
}

TEST_F(PageInfoTest, AShortRequestIsRefused) {
  uint64_t view = 0;
  const SVC_HANDLE reader = Client(kFullRights, &view);
  // 12 bytes hold the whole view but only 4 of the 16 bytes of the id, so the request is refused
  // although the client has full rights.
  std::vector<uint8_t> body(12);
  Put64(body.data(), view);
  const Reply reply = Request(reader, kCmdGetPageInfo, body);
  EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT);
}

}  // namespace
