// Tests of library inventories: the normalising rules a page obeys as it is read (a vanished
// medium, blanks around a tag, a deleted job's reservation), element numbers beyond the last,
// moves, the loader action a written action implies, and a put whose write fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxinv_int.h"
#include "dbsxoid_int.h"
#include "dtb/status.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Keeps one reference to the inventory "Library" in inventory_ for the length of a test, on the
// store that StoreTest opens. A typical check writes a page with PutAll, changes the store with
// Delete and reads the page again with GetAll, since the normalising shows in what a read returns.
// These helpers take the database guard in a scope of their own and let it go before returning; a
// test that calls the inventory functions directly holds the guard itself for those calls.
class InventoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so its failure has to
    // be asked for here before anything is allocated on the store.
    if (HasFatalFailure()) return;
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = PrvInvAllocateInventory(nullptr, "Library", &inventory_);
    }
    ASSERT_EQ(status, SVC_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed SetUp; the pointer is then still null and there is
    // no reference to give back.
    if (inventory_ != nullptr) {
      const PrvDatabaseGuard lock;
      // EXPECT and not ASSERT: a fatal assertion would leave here and skip both the release and
      // the base TearDown.
      EXPECT_TRUE(lock.held());
      // The status decides nothing: AFailedWriteIsReported, for one, has deleted the inventory's
      // object by now.
      SUP_IGNORE_STATUS(PrvInvReleaseInventory(inventory_));
    }
    StoreTest::TearDown();
  }

  // A page with the parts of `mask` set: state, the medium's id and a tag.
  static std::vector<uint8_t> Page(uint32_t mask, uint32_t state, const SVC_GUID& medium,
                                   const char* tag) {
    // The page starts zeroed, so the parts not filled below, such as the reason or the action, are
    // zero. The mask tells the put which parts to take.
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    Put32(page.data() + DTB_INV_MASK_AT, mask);
    Put32(page.data() + DTB_INV_STATUS_AT, state);
    PutId(page, DTB_INV_MEDIUM_AT, medium);
    // The tag and its ending null must fit the page's tag field, as strcpy checks no length.
    std::strcpy(reinterpret_cast<char*>(&page[DTB_INV_TAG_AT]), tag);
    return page;
  }

  uint32_t PutAll(uint32_t element, const std::vector<uint8_t>& page) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      // ASSERT_TRUE needs a function returning void, so the helpers that return a value use
      // EXPECT_TRUE.
      EXPECT_TRUE(lock.held());
      status = PrvInvPutElementAll(inventory_, element, page.data());
    }
    return status;
  }

  // With a status pointer the caller judges the result; without one a failed read fails the test
  // here. The page is returned in both cases.
  std::vector<uint8_t> GetAll(uint32_t element, uint32_t* status = nullptr) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    uint32_t result = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      result = PrvInvGetElementAll(inventory_, element, page.data());
    }
    if (status != nullptr)
      *status = result;
    else
      EXPECT_EQ(result, SVC_OK);
    return page;
  }

  // Goes through the object layer without any inventory call, so a page that names the object
  // keeps naming it until the inventory next handles it.
  void Delete(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &id, DTB_OPTION_UNCHECKED), SVC_OK);
  }

  static std::string Tag(const std::vector<uint8_t>& page) {
    return reinterpret_cast<const char*>(&page[DTB_INV_TAG_AT]);
  }

  DTB_INVENTORY* inventory_ = nullptr;
};

TEST_F(InventoryTest, AStateNamingAVanishedMediumReadsAsAForeignMedium) {
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape 1");
  ASSERT_EQ(PutAll(12, Page(DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM | DTB_INV_PART_TAG, 7, medium,
                            "T1")),
            SVC_OK);
  // This first read is the baseline: while the medium exists, state and id come back as written.
  // The mask names all parts although three were put, because a read delivers the whole page.
  std::vector<uint8_t> page = GetAll(12);
  EXPECT_EQ(Get32(&page[DTB_INV_MASK_AT]), uint32_t{DTB_INV_PARTS_ALL});
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), 7u);
  EXPECT_TRUE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium));

  Delete(medium);
  page = GetAll(12);
  // The same stored page now reads differently: state 7 has become 3, with a reason, and the
  // medium's id is zeroed.
  EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), 3u);
  EXPECT_EQ(Get32(&page[DTB_INV_REASON_AT]), uint32_t{DTB_STATUS_MEDIA_OBJECT_GONE});
  EXPECT_TRUE(Same(GetId(&page[DTB_INV_MEDIUM_AT]), SVC_GUID{}));
  EXPECT_EQ(Tag(page), "T1");  // a foreign medium keeps its barcode
}

TEST_F(InventoryTest, StatesClearTheParts) {
  // This medium exists through all cases, so an id that reads back as zero was cleared by the
  // state and not by a deletion.
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape 2");
  struct Case {
    uint32_t state;
    bool keepsMedium;
    bool keepsTag;
  };
  // Three groups: 5, 0 and 6 lose both medium and tag, 1 and 3 keep the tag, 8 and 9 keep both.
  const Case cases[] = {
      {5, false, false}, {0, false, false}, {6, false, false}, {1, false, true},
      {3, false, true},  {8, true, true},   {9, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Element 30 serves all cases; each put writes state, medium and tag together, so nothing is
    // carried over from the case before.
    ASSERT_EQ(PutAll(30, Page(DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM | DTB_INV_PART_TAG, c.state,
                              medium, "ABC")),
              SVC_OK);
    const std::vector<uint8_t> page = GetAll(30);
    EXPECT_EQ(Get32(&page[DTB_INV_STATUS_AT]), c.state);
    EXPECT_EQ(Same(GetId(&page[DTB_INV_MEDIUM_AT]), medium), c.keepsMedium);
    EXPECT_EQ(Tag(page), c.keepsTag ? "ABC" : "");
  }
}

TEST_F(InventoryTest, ATagIsStoredTrimmedAndUpperCase) {
  // A foreign medium keeps its tag; an empty element would clear it.
  ASSERT_EQ(PutAll(101, Page(DTB_INV_PART_STATUS, 3, SVC_GUID{}, "")), SVC_OK);
  char tag[DTB_INV_TAG_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The blank and tab in front and the two blanks behind are cut off, and the letters are
    // raised: "lto123l4" becomes "LTO123L4".
    EXPECT_EQ(PrvInvPutElementTag(inventory_, 101, " \tlto123l4  "), SVC_OK);
    EXPECT_EQ(PrvInvGetElementTag(inventory_, 101, tag), SVC_OK);
  }
  EXPECT_STREQ(tag, "LTO123L4");
}

TEST_F(InventoryTest, AReservationOfADeletedJobIsCleared) {
  const SVC_GUID kept = Add(home_, CNT_JOB_BACKUP, "Nightly");
  const SVC_GUID gone = Add(home_, CNT_JOB_BACKUP, "Weekly");
  // This object exists but is no job, so the test also shows that existing is not enough for an id
  // to stay reserved.
  const SVC_GUID notJob = Add(home_, OBJ_MEDIA, "Tape 3");
  std::vector<uint8_t> reservation(DTB_INV_RESERVATION_BYTES);
  // Ids lie 16 bytes apart, so these are the first three places of the reservation.
  PutId(reservation, 0, kept);
  PutId(reservation, 16, gone);
  PutId(reservation, 32, notJob);
  reservation[DTB_INV_RESERVED_JOBS * 16] = 0x5A;  // beyond the ids: kept as it is
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvInvPutElementReservation(inventory_, 1300, reservation.data()), SVC_OK);
  }
  // The job is deleted after the put, so its id was valid when stored and has to be found stale by
  // the read below.
  Delete(gone);
  std::vector<uint8_t> read(DTB_INV_RESERVATION_BYTES);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvInvGetElementReservation(inventory_, 1300, read.data()), SVC_OK);
  }
  EXPECT_TRUE(Same(GetId(&read[0]), kept));
  // A cleared id leaves a zeroed place.
  EXPECT_TRUE(Same(GetId(&read[16]), SVC_GUID{}));
  EXPECT_TRUE(Same(GetId(&read[32]), SVC_GUID{}));
  EXPECT_EQ(read[DTB_INV_RESERVED_JOBS * 16], 0x5A);
}

TEST_F(InventoryTest, ElementsBeyondTheLastAreRefused) {
  uint8_t buffer[DTB_INV_PAGE_BYTES] = {};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // Numbers run from 0 to 1499: 1500 is the first one refused, and the last line reads 1499 to fix
  // the limit from the other side.
  EXPECT_EQ(PrvInvGetElementAll(inventory_, 1500, buffer), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(PrvInvPutElementStatus(inventory_, 1500, buffer), uint32_t{SVC_BAD_ARGUMENT});
  // Both ends of a move are checked, once as destination and once as source.
  EXPECT_EQ(PrvInvMoveElement(inventory_, 1500, 10), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(PrvInvMoveElement(inventory_, 10, 1500), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(PrvInvGetElementAll(inventory_, 1499, buffer), SVC_OK);
}

TEST_F(InventoryTest, AMoveTakesStatusTagAndMediumButLeavesTheActionAndEmptiesTheSource) {
  const SVC_GUID medium = Add(home_, OBJ_MEDIA, "Tape 4");
  ASSERT_EQ(PutAll(10, Page(DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM | DTB_INV_PART_TAG, 7, medium,
                            "MOVED")),
            SVC_OK);
  uint8_t action[DTB_INV_ACTION_BYTES] = {};
  // Two marks, one at the start of the action and one 64 bytes in, show that more than its first
  // word survives the move. The low half of the first word is 1, which is no move action.
  Put32(action, 0x00090001);
  Put32(action + 64, 0xABCD);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvInvPutElementAction(inventory_, 20, action), SVC_OK);
    // The destination comes first: the contents of element 10 go to element 20, whose action was
    // put just before.
    ASSERT_EQ(PrvInvMoveElement(inventory_, 20, 10), SVC_OK);
  }
  const std::vector<uint8_t> to = GetAll(20);
  EXPECT_EQ(Get32(&to[DTB_INV_STATUS_AT]), 7u);
  EXPECT_TRUE(Same(GetId(&to[DTB_INV_MEDIUM_AT]), medium));
  EXPECT_EQ(Tag(to), "MOVED");
  EXPECT_EQ(Get32(&to[DTB_INV_ACTION_AT]), 0x00090001u);
  EXPECT_EQ(Get32(&to[DTB_INV_ACTION_AT + 64]), 0xABCDu);
  const std::vector<uint8_t> from = GetAll(10);
  EXPECT_EQ(Get32(&from[DTB_INV_STATUS_AT]), uint32_t{DTB_ELEMENT_STATE_EMPTY});
  EXPECT_TRUE(Same(GetId(&from[DTB_INV_MEDIUM_AT]), SVC_GUID{}));
  EXPECT_EQ(Tag(from), "");
}

TEST_F(InventoryTest, AWrittenMoveActionImpliesThePendingLoaderAction) {
  struct Case {
    uint32_t element;
    uint32_t word;
    uint32_t pending, source, destination;
  };
  // The low half of the word is the kind and the high half the other element. For 7u << 16 | 3 on
  // element 2 the source is 2 and the destination 7; kind 4 turns the direction round. The last
  // row expects the 5 and 110 left by the row before it, so the order of rows matters.
  const Case cases[] = {
      {2, 7u << 16 | 3, 1, 2, 7},      // this element's medium goes to element 7
      {110, 5u << 16 | 4, 1, 5, 110},  // element 5's medium comes here
      {40, 9u << 16 | 1, 0, 5, 110},   // another kind: no move pending, elements as they were
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    uint8_t action[DTB_INV_ACTION_BYTES] = {};
    Put32(action, c.word);
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvInvPutElementAction(inventory_, c.element, action), SVC_OK);
    }
    EXPECT_EQ(inventory_->action[0].value.u32, c.pending);
    EXPECT_EQ(inventory_->action[1].value.u32, c.source);
    EXPECT_EQ(inventory_->action[2].value.u32, c.destination);
  }
}

TEST_F(InventoryTest, AFailedWriteIsReported) {
  // The page's write fails (its object has gone): the put says so, whatever part it writes.
  Delete(inventory_->objectId);
  uint8_t part[DTB_INV_RESERVATION_BYTES] = {};
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_NE(PrvInvPutElementTag(inventory_, 5, "LOST"), SVC_OK);
  EXPECT_NE(PrvInvPutElementStatus(inventory_, 5, part), SVC_OK);
  EXPECT_NE(PrvInvPutElementAction(inventory_, 5, part), SVC_OK);
  EXPECT_NE(PrvInvPutElementForeignMedia(inventory_, 5, part), SVC_OK);
  EXPECT_NE(PrvInvPutElementReservation(inventory_, 5, part), SVC_OK);
}

TEST_F(InventoryTest, TheFirstReferenceSetsTheInventoryUpAndLaterOnesShareIt) {
  ASSERT_EQ(PutAll(7, Page(DTB_INV_PART_STATUS | DTB_INV_PART_TAG, 4, SVC_GUID{}, "SHARED")),
            SVC_OK);
  char tag[DTB_INV_TAG_BYTES] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTB_INVENTORY* second = nullptr;
    ASSERT_EQ(PrvInvAllocateInventory(nullptr, "Library", &second), SVC_OK);
    EXPECT_EQ(second, inventory_);
    // The second allocation under the same name returned the same object and raised its count to
    // 2, so two releases are needed before it is set up anew.
    EXPECT_EQ(second->references, 2u);
    EXPECT_EQ(PrvInvGetElementTag(second, 7, tag), SVC_OK);
    EXPECT_STREQ(tag, "SHARED");
    EXPECT_EQ(PrvInvReleaseInventory(second), SVC_OK);
    EXPECT_EQ(PrvInvReleaseInventory(inventory_), SVC_OK);
    // Set up again from nothing: the old tags are gone.
    ASSERT_EQ(PrvInvAllocateInventory(nullptr, "Library", &second), SVC_OK);
    EXPECT_EQ(PrvInvGetElementTag(second, 7, tag), SVC_OK);
  }
  // The buffer still held "SHARED", so the empty string shows that the read succeeded and wrote an
  // empty tag.
  EXPECT_STREQ(tag, "");
}

}  // namespace
