// Tests of the in-memory AVL trees: shapes after each kind of rotation, the balance and
// height bookkeeping over random insertions, bucket layout, and the limits of the tree.
#include "sup/btree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/status.h"

namespace {

// Installed through PrvSetOsAllocate to stand in for the system's allocator. It refuses whatever
// is asked and clears the pointer, so a caller sees both the error status and a null block.
uint32_t RefuseAllocation(uint64_t, uint32_t, void** pointer) {
  *pointer = nullptr;
  return SVC_NO_MEMORY;
}

// Reads just the first four bytes of the item, so it also works for the tests whose items are
// thousands of bytes long with the value at the front. memcpy avoids relying on the item's
// alignment or type.
uint32_t ValueOf(const SVC_BTREE_NODE* node) {
  uint32_t value;
  std::memcpy(&value, node->item, sizeof value);
  return value;
}

// Orders 32-bit values; the answer's size is the tree's to ignore, only its sign counts.
int32_t CompareValues(uint32_t, const void* a, uint32_t, const void* b) {
  // Both lengths are ignored, so items of different sizes are equal when their first four bytes
  // agree. Comparing instead of subtracting keeps the sign right for values far apart, where a
  // 32-bit difference would wrap.
  uint32_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Writes "value(balance)" in pre-order, with "." for an absent link below a node that has
// one child.
void Shape(const SVC_BTREE_NODE* node, std::string* out) {
  *out += std::to_string(ValueOf(node)) + "(" + std::to_string(node->balance) + ")";
  // A leaf ends here without brackets, so "." appears only where a node has exactly one child.
  if (node->left == nullptr && node->right == nullptr) return;
  *out += "[";
  if (node->left != nullptr)
    Shape(node->left, out);
  else
    *out += ".";
  *out += " ";
  if (node->right != nullptr)
    Shape(node->right, out);
  else
    *out += ".";
  *out += "]";
}

// An empty subtree has 0 levels and a leaf has 1, which is one more than the tree's own height
// counts.
struct Checked {
  int levels = 0;
  uint32_t nodes = 0;
};

// Checks order, balance fields and AVL shape below node; returns its levels and nodes.
Checked Check(const SVC_BTREE_NODE* node, const uint32_t* low, const uint32_t* high) {
  // The member initialisers give zero levels and zero nodes, which lets a missing child enter the
  // sums below like any other subtree.
  if (node == nullptr) return {};
  uint32_t value = ValueOf(node);
  // Both bounds are exclusive and a null bound means unlimited, so a duplicate anywhere below its
  // equal fails as well as a misplaced value. The bounds point at locals of the calling frames,
  // which outlive the recursion.
  EXPECT_TRUE(low == nullptr || *low < value) << value;
  EXPECT_TRUE(high == nullptr || value < *high) << value;
  Checked left = Check(node->left, low, &value);
  Checked right = Check(node->right, &value, high);
  // Balance is right levels minus left levels: 5 with only a right child 8 has 1 - 0 = 1, and a
  // left-heavy node is negative.
  EXPECT_EQ(node->balance, right.levels - left.levels) << "at " << value;
  return {std::max(left.levels, right.levels) + 1, left.nodes + right.nodes + 1};
}

// Enumeration goes on while the callback answers 0, so this one visits the whole tree.
uint32_t CollectNode(SVC_BTREE_NODE* node, void* userData) {
  static_cast<std::vector<uint32_t>*>(userData)->push_back(ValueOf(node));
  return 0;
}

// Gives each test a fresh tree ordered by CompareValues, and checks afterwards that releasing it
// returned every block taken since the baseline.
class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    PRV_MEMORY_STATISTICS statistics;
    PrvGetMemoryStatistics(&statistics);
    // Taken after the managers are up but before the tree exists, so the tree's own block and its
    // buckets all count as leaks if they are not given back.
    baseline_ = statistics.blocksInUse;
    ASSERT_EQ(SvcAllocateBtree(&CompareValues, &tree_), SVC_OK);
  }
  void TearDown() override {
    // A test that stops early may leave RefuseAllocation installed; null restores normal
    // allocation for whatever runs next.
    PrvSetOsAllocate(nullptr);
    // The release has to come before the statistics are read, and both before the managers are
    // shut down in the reverse order of their start.
    EXPECT_EQ(SvcReleaseBtree(tree_), SVC_OK);
    PRV_MEMORY_STATISTICS statistics;
    PrvGetMemoryStatistics(&statistics);
    EXPECT_EQ(statistics.blocksInUse, baseline_);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }

  SVC_BTREE_NODE* Insert(uint32_t value) {
    SVC_BTREE_NODE* node = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. After a failure the caller may get null.
    EXPECT_EQ(SvcInsertBtree(tree_, sizeof value, &value, &node), SVC_OK);
    return node;
  }

  // The head is a node without a value; the real root hangs from its right link. There is no head
  // before the first insertion or after a reset.
  SVC_BTREE_NODE* Root() { return tree_->head != nullptr ? tree_->head->right : nullptr; }

  std::string TreeShape() {
    std::string out;
    if (Root() != nullptr) Shape(Root(), &out);
    return out;
  }

  std::vector<uint32_t> InOrder() {
    std::vector<uint32_t> values;
    EXPECT_EQ(SvcEnumBtree(tree_, &CollectNode, &values), SVC_OK);
    return values;
  }

  // Whole-tree invariants: AVL shape, node count with the head, and the height kept.
  void CheckTree(size_t items) {
    Checked checked = Check(Root(), nullptr, nullptr);
    EXPECT_EQ(checked.nodes, items);
    // The head is counted as a node, hence one more than the items.
    EXPECT_EQ(tree_->nodeCount, items + 1);
    if (items == 0) return;
    // The tree's height is one less than the number of levels: three balanced items have two
    // levels and height 1.
    EXPECT_EQ(tree_->height + 1, static_cast<uint32_t>(checked.levels));
  }

  SVC_BTREE* tree_ = nullptr;
  uint32_t baseline_ = 0;
};

TEST_F(BtreeTest, AscendingOneTwoThreeRotatesToTwo) {
  // Inserting 3 leaves 1 with two levels on its right and none on its left, so a single left
  // rotation lifts 2 to the root.
  for (uint32_t value : {1u, 2u, 3u}) Insert(value);
  ASSERT_NE(Root(), nullptr);
  EXPECT_EQ(ValueOf(Root()), 2u);
  EXPECT_EQ(Root()->balance, 0);
  EXPECT_EQ(TreeShape(), "2(0)[1(0) 3(0)]");
  EXPECT_EQ(tree_->height, 1u);
  CheckTree(3);
}

// The name becomes part of the test's name, so it may hold only letters and digits. The values are
// inserted in the order given and must be distinct, since their number is taken as the item count.
struct ShapeCase {
  const char* name;
  std::vector<uint32_t> values;
  const char* shape;
};

class BtreeShapeTest : public BtreeTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BtreeShapeTest, InsertionsGiveTheBalancedShape) {
  const ShapeCase& c = GetParam();
  for (uint32_t value : c.values) Insert(value);
  EXPECT_EQ(TreeShape(), c.shape);
  CheckTree(c.values.size());
}

// In the double rotations with six values, 40 rises between 20 and 50 and its children are shared
// out. With 30 below it, 20 receives 30 and 50 keeps only 80, balance 1; with 45, 50 receives it
// and 20 keeps only 10, balance -1. In SingleRotationBelowTheRoot, 95 turns 80-90-95 into a
// subtree under 90 of its former height, so the root's balance stays 1.
INSTANTIATE_TEST_SUITE_P(
    Rotations, BtreeShapeTest,
    ::testing::Values(
        ShapeCase{"One", {5}, "5(0)"}, ShapeCase{"LeansRight", {5, 8}, "5(1)[. 8(0)]"},
        ShapeCase{"SingleLeft", {1, 2, 3}, "2(0)[1(0) 3(0)]"},
        ShapeCase{"SingleRight", {3, 2, 1}, "2(0)[1(0) 3(0)]"},
        ShapeCase{"DoubleRightLeft", {1, 3, 2}, "2(0)[1(0) 3(0)]"},
        ShapeCase{"DoubleLeftRight", {3, 1, 2}, "2(0)[1(0) 3(0)]"},
        // Double rotations whose middle node leaned one way or the other before.
        ShapeCase{"DoubleMiddleLeanedTowardsS",
                  {50, 20, 80, 10, 40, 30},
                  "40(0)[20(0)[10(0) 30(0)] 50(1)[. 80(0)]]"},
        ShapeCase{"DoubleMiddleLeanedAway",
                  {50, 20, 80, 10, 40, 45},
                  "40(0)[20(-1)[10(0) .] 50(0)[45(0) 80(0)]]"},
        ShapeCase{
            "BalanceBackToZero", {50, 20, 80, 10, 90}, "50(0)[20(-1)[10(0) .] 80(1)[. 90(0)]]"},
        ShapeCase{
            "SingleRotationBelowTheRoot", {50, 20, 80, 90, 95}, "50(1)[20(0) 90(0)[80(0) 95(0)]]"},
        ShapeCase{"AscendingFillsPerfectly",
                  {1, 2, 3, 4, 5, 6, 7},
                  "4(0)[2(0)[1(0) 3(0)] 6(0)[5(0) 7(0)]]"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// A std::set serves as the model. 4000 draws from 5001 possible values bring many repeats, so both
// the inserting and the finding path are exercised; the fixed seed makes a failure repeatable.
TEST_F(BtreeTest, RandomInsertionsKeepEveryInvariant) {
  const uint32_t seed = 77123;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint32_t> values(0, 5000);
  std::set<uint32_t> inserted;
  for (int i = 0; i < 4000; ++i) {
    uint32_t value = values(random);
    bool fresh = inserted.insert(value).second;
    SVC_BTREE_NODE* node = Insert(value);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ValueOf(node), value);
    // The flag tells about the latest insertion only: it must be gone when a value that was once
    // new is drawn again.
    EXPECT_EQ((node->flags & BTREE_NODE_NEW) != 0, fresh);
    // The check walks the whole tree, so it runs on a sample of the steps and once more at the
    // end.
    if (i % 500 == 0) CheckTree(inserted.size());
  }
  CheckTree(inserted.size());
  EXPECT_EQ(InOrder(), std::vector<uint32_t>(inserted.begin(), inserted.end()));
}

TEST_F(BtreeTest, APresentItemIsFoundAndTheTreeStaysAsItWas) {
  for (uint32_t value : {10u, 20u, 30u, 40u}) Insert(value);
  // 30 is already present, so this call is itself a lookup and the state recorded below comes
  // after it.
  SVC_BTREE_NODE* first = Insert(30);
  uint32_t nodes = tree_->nodeCount;
  uint32_t height = tree_->height;
  // An unchanged fill shows that no bucket space is taken for an item that turns out to be
  // present.
  uint32_t fill = tree_->bucketFill;
  std::string shape = TreeShape();
  SVC_BTREE_NODE* again = Insert(30);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->flags & BTREE_NODE_NEW, 0);
  EXPECT_EQ(tree_->nodeCount, nodes);
  EXPECT_EQ(tree_->height, height);
  EXPECT_EQ(tree_->bucketFill, fill);
  EXPECT_EQ(TreeShape(), shape);
}

// Answers as large as the type allows: only their sign may decide the order.
int32_t CompareWithScale(int32_t scale, const void* a, const void* b) {
  uint32_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? -scale : x > y ? scale : 0;
}

// Runs the same insertions under comparison functions that differ only in the size of their
// answers. The tree is allocated in the test body; if that fails, tree_ stays null, which the
// release accepts.
class BtreeCompareSignTest : public ::testing::TestWithParam<SVC_BTREE_COMPARE> {
 protected:
  void SetUp() override {
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SvcReleaseBtree(tree_), SVC_OK);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
  }
  SVC_BTREE* tree_ = nullptr;
};

TEST_P(BtreeCompareSignTest, OnlyTheSignOfTheWholeAnswerCounts) {
  ASSERT_EQ(SvcAllocateBtree(GetParam(), &tree_), SVC_OK);
  SVC_BTREE* tree = tree_;
  const uint32_t values[] = {7, 3, 11, 1, 5};
  for (uint32_t value : values) {
    SVC_BTREE_NODE* node = nullptr;
    ASSERT_EQ(SvcInsertBtree(tree, sizeof value, &value, &node), SVC_OK);
    // An answer cut down to zero would make a different value look present, and the flag would
    // then be missing.
    EXPECT_EQ(node->flags & BTREE_NODE_NEW, BTREE_NODE_NEW) << value;
  }
  std::vector<uint32_t> order;
  EXPECT_EQ(SvcEnumBtree(tree, &CollectNode, &order), SVC_OK);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 5, 7, 11}));
  EXPECT_EQ(tree->nodeCount, 6u);
}

// With 256 the low byte is zero, so an answer narrowed to 8 bits would read as equal.
INSTANTIATE_TEST_SUITE_P(
    Scales, BtreeCompareSignTest,
    ::testing::Values([](uint32_t, const void* a, uint32_t,
                         const void* b) { return CompareWithScale(256, a, b); },
                      [](uint32_t, const void* a, uint32_t, const void* b) {
                        // Here the low 16 bits are zero, which catches narrowing to 16 bits.
                        return CompareWithScale(0x10000, a, b);
                      },
                      [](uint32_t, const void* a, uint32_t, const void* b) {
                        // Close to the largest 32-bit value, yet its negation still fits the type.
                        return CompareWithScale(0x7FFFFF00, a, b);
                      },
                      [](uint32_t, const void* a, uint32_t, const void* b) {
                        return CompareWithScale(0x180, a, b);  // low byte alone would flip the sign
                      }));

TEST_F(BtreeTest, EnumerationStopsAtTheFirstNonZeroAnswer) {
  std::vector<uint32_t> none;
  EXPECT_EQ(SvcEnumBtree(tree_, &CollectNode, &none), SVC_OK);  // no head yet
  EXPECT_TRUE(none.empty());
  // The shape is 4 with children 2 and 6, and 1 and 3 below 2. The stop at 3 therefore has to pass
  // up through 2 and 4 without visiting 4 or 6.
  for (uint32_t value : {4u, 2u, 6u, 1u, 3u}) Insert(value);
  struct Walk {
    std::vector<uint32_t> seen;
  } walk;
  // The lambda captures nothing so that it converts to a plain function pointer; its state travels
  // through userData.
  auto stopAtThree = [](SVC_BTREE_NODE* node, void* userData) -> uint32_t {
    static_cast<Walk*>(userData)->seen.push_back(ValueOf(node));
    return ValueOf(node) == 3 ? 55u : 0u;
  };
  EXPECT_EQ(SvcEnumBtree(tree_, stopAtThree, &walk), 55u);
  EXPECT_EQ(walk.seen, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(BtreeTest, ResetKeepsTheBucketsAndStartsAgainAtTheirBeginning) {
  // Each of these nodes takes 32 bytes, the 4-byte item and the fields before it rounded up to 8,
  // so 3000 need 96000 bytes.
  for (uint32_t value = 0; value < 3000; ++value) Insert(value);  // more than one bucket
  ASSERT_GT(tree_->currentBucket, 0u);
  void* firstBucket = tree_->buckets[0];
  void* secondBucket = tree_->buckets[1];
  PRV_MEMORY_STATISTICS before;
  PrvGetMemoryStatistics(&before);
  EXPECT_EQ(SvcResetBtree(tree_), SVC_OK);
  EXPECT_EQ(tree_->nodeCount, 0u);
  EXPECT_EQ(tree_->height, 0u);
  EXPECT_EQ(tree_->head, nullptr);
  EXPECT_TRUE(InOrder().empty());
  Insert(42);
  // The reset dropped the head too, so this insertion makes a new one first, and it lands at the
  // start of the first bucket.
  EXPECT_EQ(static_cast<void*>(tree_->head), firstBucket);
  EXPECT_EQ(tree_->nodeCount, 2u);
  EXPECT_EQ(tree_->buckets[1], secondBucket);
  // 42 is among these values and is only found, so the tree ends with 3000 items, not 3001.
  for (uint32_t value = 0; value < 3000; ++value) Insert(value);
  PRV_MEMORY_STATISTICS after;
  PrvGetMemoryStatistics(&after);
  EXPECT_EQ(after.blocksInUse, before.blocksInUse);  // no bucket allocated again
  EXPECT_EQ(InOrder().size(), 3000u);
  CheckTree(3000);
}

TEST_F(BtreeTest, NodesNeverCrossTheEndOfABucket) {
  // Nodes of 8024 bytes: three fit a bucket after the head, the fourth starts the next.
  std::vector<uint8_t> item(8000);
  std::vector<SVC_BTREE_NODE*> nodes;
  for (uint32_t value = 0; value < 10; ++value) {
    std::memcpy(item.data(), &value, sizeof value);
    SVC_BTREE_NODE* node = nullptr;
    ASSERT_EQ(SvcInsertBtree(tree_, static_cast<uint32_t>(item.size()), item.data(), &node),
              SVC_OK);
    EXPECT_EQ(node->itemLength, item.size());
    nodes.push_back(node);
  }
  // The size is rounded up to a multiple of 8, which keeps the next node aligned: 24 + 8000 is
  // already 8024 and stays so.
  uint32_t nodeBytes = (offsetof(SVC_BTREE_NODE, item) + 8000 + 7) / 8 * 8;
  for (SVC_BTREE_NODE* node : nodes) {
    bool inside = false;
    for (uint32_t b = 0; b <= tree_->currentBucket; ++b) {
      auto* start = static_cast<uint8_t*>(tree_->buckets[b]);
      auto* at = reinterpret_cast<uint8_t*>(node);
      // The comparison is strict: a node has to end before the bucket's last byte, not merely at
      // its end.
      if (at >= start && at + nodeBytes < start + BTREE_BUCKET_BYTES) inside = true;
    }
    EXPECT_TRUE(inside);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 8, 0u);
  }
  EXPECT_EQ(static_cast<void*>(nodes[3]), tree_->buckets[1]);
  // Three nodes to a bucket put the ten nodes in buckets 0 to 3, the last holding one.
  EXPECT_EQ(tree_->currentBucket, 3u);
  CheckTree(10);
}

TEST_F(BtreeTest, LongestItemFitsAndALongerOneIsRefused) {
  // Leaves 8 bytes of the bucket unused, so that the largest node, still a multiple of 8, ends
  // strictly before the bucket does.
  const uint32_t longest = BTREE_BUCKET_BYTES - 8 - offsetof(SVC_BTREE_NODE, item);
  std::vector<uint8_t> item(longest + 1, 0xAB);
  // A non-null start value, not to be dereferenced, so that the null seen after the refusal must
  // have been written by the call.
  SVC_BTREE_NODE* node = reinterpret_cast<SVC_BTREE_NODE*>(item.data());
  EXPECT_EQ(SvcInsertBtree(tree_, longest + 1, item.data(), &node), SVC_BAD_ARGUMENT);
  EXPECT_EQ(node, nullptr);
  // The length has to be refused before the item is read, as the buffer is shorter than this. Cut
  // to 16 bits, 70000 would become 4464 and seem to fit.
  EXPECT_EQ(SvcInsertBtree(tree_, 70000, item.data(), &node), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcInsertBtree(tree_, longest, item.data(), &node), SVC_OK);
  EXPECT_EQ(node->itemLength, longest);
  EXPECT_EQ(node->item[longest - 1], 0xAB);
}

TEST_F(BtreeTest, AFullTreeRefusesNewItemsButFindsPresentOnes) {
  // The longest items take a bucket each; the head sits alone in the first.
  const uint32_t longest = BTREE_BUCKET_BYTES - 8 - offsetof(SVC_BTREE_NODE, item);
  std::vector<uint8_t> item(longest);
  uint32_t value = 0;
  uint32_t status = SVC_OK;
  // The counter also advances after the insertion that fails, so value - 1 is the number of items
  // that went in.
  for (; status == SVC_OK; ++value) {
    std::memcpy(item.data(), &value, sizeof value);
    SVC_BTREE_NODE* node = nullptr;
    status = SvcInsertBtree(tree_, longest, item.data(), &node);
  }
  EXPECT_EQ(status, SVC_TABLE_FULL);
  EXPECT_EQ(value - 1, BTREE_BUCKET_COUNT - 1);
  uint32_t nodes = tree_->nodeCount;
  // Any value below the number of inserted items would do; finding it needs no space, so a full
  // tree still answers.
  uint32_t present = 100;
  std::memcpy(item.data(), &present, sizeof present);
  SVC_BTREE_NODE* node = nullptr;
  ASSERT_EQ(SvcInsertBtree(tree_, longest, item.data(), &node), SVC_OK);
  EXPECT_EQ(ValueOf(node), present);
  EXPECT_EQ(node->flags & BTREE_NODE_NEW, 0);
  uint32_t small = 5000000;
  // The first bucket has room behind the head for so small an item, but filling only moves forward
  // and does not return to earlier buckets.
  EXPECT_EQ(SvcInsertBtree(tree_, sizeof small, &small, &node), SVC_TABLE_FULL);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree_->nodeCount, nodes);
  CheckTree(BTREE_BUCKET_COUNT - 1);
}

TEST_F(BtreeTest, ABucketThatCannotBeHadIsReturnedAndChangesNothing) {
  // Refusing from the start makes the very first bucket fail, the one that would hold the head, so
  // the tree must remain without a head.
  PrvSetOsAllocate(&RefuseAllocation);
  uint32_t value = 0;
  SVC_BTREE_NODE* node = nullptr;
  EXPECT_EQ(SvcInsertBtree(tree_, sizeof value, &value, &node), SVC_NO_MEMORY);
  EXPECT_EQ(tree_->head, nullptr);
  EXPECT_EQ(tree_->nodeCount, 0u);
  PrvSetOsAllocate(nullptr);

  // Fill the first bucket exactly: the next node needs a second one.
  const uint32_t nodeBytes = (offsetof(SVC_BTREE_NODE, item) + sizeof value + 7) / 8 * 8;
  // Counts the whole nodes that end strictly before the bucket does, less one place for the head.
  const uint32_t fits = (BTREE_BUCKET_BYTES - 1) / nodeBytes - 1;
  for (value = 0; value < fits; ++value) Insert(value);
  ASSERT_EQ(tree_->currentBucket, 0u);
  std::string shape = TreeShape();
  uint32_t fill = tree_->bucketFill;

  PrvSetOsAllocate(&RefuseAllocation);
  // After the loop value equals fits, which is not in the tree yet, so this insertion needs a node
  // and with it a second bucket.
  EXPECT_EQ(SvcInsertBtree(tree_, sizeof value, &value, &node), SVC_NO_MEMORY);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(tree_->currentBucket, 0u);
  EXPECT_EQ(tree_->bucketFill, fill);
  EXPECT_EQ(tree_->nodeCount, fits + 1);
  // The slot stays empty and the current bucket does not advance, so a later attempt can start
  // from the same state.
  EXPECT_EQ(tree_->buckets[1], nullptr);
  EXPECT_EQ(TreeShape(), shape);
  PrvSetOsAllocate(nullptr);

  // The same value goes in once memory can be had, which shows that the refusal left the tree
  // usable.
  Insert(value);
  EXPECT_EQ(tree_->currentBucket, 1u);
  CheckTree(fits + 1);
}

// Uses no fixture, so the call must succeed with neither memory manager started by this test.
TEST(BtreeRelease, AnAbsentTreeIsAccepted) {
  EXPECT_EQ(SvcReleaseBtree(nullptr), SVC_OK);
}

}  // namespace
