// Tests of parent instance counts: a change along a chain with saturation at both ends, a chain
// written all or not at all, the parent tree that gathers and flushes changes, and the counts a
// delete takes away.
#include <gtest/gtest.h>

#include <vector>

#include "dbsxcount_int.h"
#include "dbsxdel_int.h"
#include "fault_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;

// Sets the instance counts along one chain of five objects, changes them from some point in the
// chain, and compares the whole chain afterwards. A change is written at once through Adjust, or
// gathered in a parent tree until that is flushed or released. An armed write fault stands in for
// a failing disk and shows what has been written at that moment. The expected lists follow the
// order of chain_, which runs from the leaf to the root and may name only objects that exist.
constexpr uint32_t kFolder = 0x240;

class CountTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    box_ = Add(security_, kFolder, "Box");
    mid_ = Add(box_, kFolder, "Mid");
    leaf_ = Add(mid_, OBJ_USER, "Leaf");
    chain_ = {leaf_, mid_, box_, security_, root_};
  }
  // Disarms the fault first, as a test that leaves early on an ASSERT could otherwise pass it on
  // to later writes.
  void TearDown() override {
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    StoreTest::TearDown();
  }

  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK);
    return id;
  }
  // The counts from the leaf up to the root.
  std::vector<uint32_t> Counts() {
    std::vector<uint32_t> counts;
    for (const SVC_GUID& id : chain_) counts.push_back(Primary(id).childInsCount);
    return counts;
  }
  // Expects at least one count for each object in chain_. The whole record is read and written
  // back, so that its other fields keep their values.
  void SetCounts(const std::vector<uint32_t>& counts) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (size_t i = 0; i < chain_.size(); ++i) {
      DTBOBJ_PRI primary{};
      ASSERT_EQ(DtbClsReadPrimary(&engine_, &chain_[i], &primary), SVC_OK);
      primary.childInsCount = counts[i];
      ASSERT_EQ(DtbClsWritePrimary(&engine_, &chain_[i], &primary), SVC_OK);
    }
  }
  uint32_t Adjust(const SVC_GUID& id, int64_t change) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsAdjustParentCount(&engine_, &id, change);
    return status;
  }

  SVC_GUID box_{};
  SVC_GUID mid_{};
  SVC_GUID leaf_{};
  std::vector<SVC_GUID> chain_;
};

TEST_F(CountTest, AChangeReachesEveryAncestorAndSaturatesAtBothEnds) {
  // Each count saturates by itself. Taking 5 from 3 or 4 stops at 0, yet the objects above still
  // lose the full 5: 10 becomes 5 and 7 becomes 2.
  SetCounts({3, 10, 4, 0xFFFFFFFE, 7});
  EXPECT_EQ(Adjust(leaf_, -5), SVC_OK);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 5, 0, 0xFFFFFFF9, 2}));
  // A change applies to the named object and those above it, so the leaf below Mid keeps its 0.
  // 0xFFFFFFF9 plus 10 would pass 32 bits and stops at 0xFFFFFFFF.
  EXPECT_EQ(Adjust(mid_, 10), SVC_OK);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 15, 10, 0xFFFFFFFF, 12}));
  EXPECT_EQ(Adjust(leaf_, 0), SVC_OK);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 15, 10, 0xFFFFFFFF, 12}));
}

// The nth record write of the chain fails: the writes before it are undone.
TEST_F(CountTest, AChainIsWrittenAllOrNotAtAll) {
  SetCounts({1, 2, 3, 4, 5});
  // The chain has five records, so the fault meets the first write, one in the middle and the last
  // one.
  for (uint32_t nth : {1u, 2u, 5u}) {
    SCOPED_TRACE(nth);
    PrvArmNthTestFault(kDtbStoreWriteFault, nth, SVC_SHORT_WRITE);
    EXPECT_EQ(Adjust(leaf_, 10), uint32_t{SVC_SHORT_WRITE});
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    EXPECT_EQ(Counts(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  }
  const SVC_GUID gone = Add(box_, OBJ_USER, "Gone");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &gone, 0), SVC_OK);
  }
  // Adjusting an object that no longer exists is an error and does not reach the box it stood in.
  EXPECT_EQ(Adjust(gone, 1), uint32_t{DTB_STATUS_BAD_OBJECT});
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(CountTest, ATreeGathersChangesAndWritesThemOnceWhenFlushed) {
  SetCounts({0, 0, 0, 0, 0});
  SVC_BTREE* tree = nullptr;
  ASSERT_EQ(PrvAllocateParentTree(&tree), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The two changes add up to zero for the same object, which leaves the tree with nothing to
    // write.
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &leaf_, 2), SVC_OK);
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &leaf_, -2), SVC_OK);
    // Changes that cancel write nothing: a write would meet the fault.
    PrvArmNthTestFault(kDtbStoreWriteFault, 1, SVC_SHORT_WRITE);
    EXPECT_EQ(PrvFlushParentTree(&engine_, tree), SVC_OK);
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &leaf_, 3), SVC_OK);
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &mid_, 1), SVC_OK);
  }
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 0, 0, 0, 0})) << "nothing before the flush";

  // A flush that fails midway changes nothing and keeps the tree for the next.
  PrvArmNthTestFault(kDtbStoreWriteFault, 3, SVC_SHORT_WRITE);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The fault hits the third write, when two counts of the chain have already been written; they
    // have to be put back.
    EXPECT_EQ(PrvFlushParentTree(&engine_, tree), uint32_t{SVC_SHORT_WRITE});
  }
  PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Releasing the tree also writes what it still holds. No flush runs in between, so the new
    // counts below come from this call.
    EXPECT_EQ(PrvReleaseParentTree(&engine_, tree), SVC_OK);
  }
  // The leaf gets its own 3; Mid and the objects above it get 3 from the leaf plus 1 from Mid.
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{3, 4, 4, 4, 4}));
}

TEST_F(CountTest, AnObjectGoneBeforeItsEntryContributesNothing) {
  const SVC_GUID doomed = Add(box_, OBJ_USER, "Doomed");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &doomed, 0), SVC_OK);
    SVC_BTREE* tree = nullptr;
    ASSERT_EQ(PrvAllocateParentTree(&tree), SVC_OK);
    // Unlike a direct adjustment, the tree accepts an object that is already gone. Its 5 and 5 are
    // dropped, and Mid's 1 is still written.
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &doomed, 5), SVC_OK);
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &doomed, 5), SVC_OK);
    EXPECT_EQ(PrvAdjustParentCount(&engine_, tree, &mid_, 1), SVC_OK);
    EXPECT_EQ(PrvReleaseParentTree(&engine_, tree), SVC_OK);
  }
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{0, 1, 1, 1, 1}));
}

// A delete takes the object's count from its ancestors, and only once its key is gone.
TEST_F(CountTest, ADeleteTakesItsCountFromTheAncestors) {
  SetCounts({0, 0, 0, 0, 0});
  ASSERT_EQ(Adjust(leaf_, 4), SVC_OK);
  ASSERT_EQ(Adjust(box_, 2), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The property gives the delete something to remove, and the fault then fails its first write.
    // The counts must stay in the ancestors as long as the leaf does.
    ASSERT_EQ(DtbClsPutProperty(&engine_, &leaf_, 0x10200, 2, 0, "x"), SVC_OK);
    PrvArmNthTestFault(kDtbStoreWriteFault, 1, SVC_SHORT_WRITE);
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &leaf_, 0), uint32_t{SVC_SHORT_WRITE});
    PrvArmNthTestFault(kDtbStoreWriteFault, 0, 0);
  }
  // The leaf's 4 reached the whole chain and Box's 2 the upper three, hence 4, 4, 6, 6, 6.
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{4, 4, 6, 6, 6}));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Mid's 4 already contains the leaf's 4, so the ancestors lose 4 and not 8 although both
    // objects go: 6 - 4 = 2.
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &mid_, 0), SVC_OK);
  }
  // Leaf and Mid are gone, and Counts reads the record of each id in the chain.
  chain_ = {box_, security_, root_};
  EXPECT_EQ(Counts(), (std::vector<uint32_t>{2, 2, 2}));
}

}  // namespace
