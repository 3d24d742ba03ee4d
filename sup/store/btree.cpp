// AVL search and insertion with a head node whose right link holds the root (Knuth,
// The Art of Computer Programming, vol. 3, 6.2.3, Algorithm A). Nodes are laid out one
// after another in buckets that a reset keeps for reuse.
#include "sup/btree.h"

#include <cstddef>
#include <cstring>

#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kControlTag = "Sup: Btr Control";
constexpr const char* kBucketTag = "Sup: Btr Bucket";
constexpr uint32_t kNodeAlignment = 8;
constexpr uint32_t kNodeHeaderBytes = offsetof(SVC_BTREE_NODE, item);
// The longest item whose node still ends before the bucket's last byte.
constexpr uint32_t kMaxItemLength = BTREE_BUCKET_BYTES - kNodeAlignment - kNodeHeaderBytes;
static_assert(kMaxItemLength <= UINT16_MAX);

uint32_t NodeBytes(uint32_t itemLength) {
  return (kNodeHeaderBytes + itemLength + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;
}

uint32_t NewNode(SVC_BTREE* tree, uint32_t itemLength, const void* item, SVC_BTREE_NODE** node) {
  uint32_t size = NodeBytes(itemLength);
  uint32_t bucket = tree->currentBucket;
  uint32_t fill = tree->bucketFill;
  if (fill + size >= BTREE_BUCKET_BYTES) {
    if (bucket == BTREE_BUCKET_COUNT - 1) return SVC_TABLE_FULL;
    ++bucket;
    fill = 0;
  }
  if (tree->buckets[bucket] == nullptr) {
    uint32_t status = SvcAllocateMemory(BTREE_BUCKET_BYTES, 0, kBucketTag, &tree->buckets[bucket]);
    if (status != SVC_OK) return status;
  }
  auto* created =
      reinterpret_cast<SVC_BTREE_NODE*>(static_cast<char*>(tree->buckets[bucket]) + fill);
  created->left = nullptr;
  created->right = nullptr;
  created->balance = 0;
  created->flags = BTREE_NODE_NEW;
  created->itemLength = static_cast<uint16_t>(itemLength);
  if (itemLength != 0) std::memcpy(created->item, item, itemLength);
  tree->currentBucket = bucket;
  tree->bucketFill = fill + size;
  ++tree->nodeCount;
  *node = created;
  return SVC_OK;
}

// -1, 0 or +1 from the sign of the whole result, however large the callback's answer.
int Order(SVC_BTREE* tree, uint32_t itemLength, const void* item, const SVC_BTREE_NODE* node) {
  int32_t result = tree->compare(itemLength, item, node->itemLength, node->item);
  return (result > 0) - (result < 0);
}

SVC_BTREE_NODE*& Link(SVC_BTREE_NODE* node, int side) {
  return side < 0 ? node->left : node->right;
}

// S is out of balance on side a after the insertion below R = Link(S, a); returns the new
// root of S's subtree.
SVC_BTREE_NODE* Rebalance(SVC_BTREE_NODE* s, int a) {
  SVC_BTREE_NODE* r = Link(s, a);
  if (r->balance == a) {
    Link(s, a) = Link(r, -a);
    Link(r, -a) = s;
    s->balance = 0;
    r->balance = 0;
    return r;
  }
  SVC_BTREE_NODE* p = Link(r, -a);
  Link(r, -a) = Link(p, a);
  Link(p, a) = r;
  Link(s, a) = Link(p, -a);
  Link(p, -a) = s;
  s->balance = static_cast<int8_t>(p->balance == a ? -a : 0);
  r->balance = static_cast<int8_t>(p->balance == -a ? a : 0);
  p->balance = 0;
  return p;
}

uint32_t EnumNodes(SVC_BTREE_NODE* node, SVC_BTREE_CALLBACK callback, void* userData) {
  if (node == nullptr) return SVC_OK;
  uint32_t result = EnumNodes(node->left, callback, userData);
  if (result != SVC_OK) return result;
  result = callback(node, userData);
  if (result != SVC_OK) return result;
  return EnumNodes(node->right, callback, userData);
}

}  // namespace

uint32_t SvcAllocateBtree(SVC_BTREE_COMPARE compare, SVC_BTREE** tree) {
  void* control = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(SVC_BTREE), 0, kControlTag, &control);
  *tree = static_cast<SVC_BTREE*>(control);
  if (status != SVC_OK) return status;
  (*tree)->compare = compare;
  return SVC_OK;
}

uint32_t SvcInsertBtree(SVC_BTREE* tree, uint32_t itemLength, const void* item,
                        SVC_BTREE_NODE** node) {
  *node = nullptr;
  if (itemLength > kMaxItemLength) return SVC_BAD_ARGUMENT;
  if (tree->head == nullptr) {
    uint32_t status = NewNode(tree, 0, nullptr, &tree->head);
    if (status != SVC_OK) return status;
  }
  SVC_BTREE_NODE* head = tree->head;
  if (head->right == nullptr) {
    uint32_t status = NewNode(tree, itemLength, item, &head->right);
    if (status == SVC_OK) *node = head->right;
    return status;
  }

  // Search, remembering the last unbalanced node S on the path and its parent T.
  SVC_BTREE_NODE* t = head;
  SVC_BTREE_NODE* s = head->right;
  SVC_BTREE_NODE* p = s;
  SVC_BTREE_NODE* q = nullptr;
  for (;;) {
    int order = Order(tree, itemLength, item, p);
    if (order == 0) {
      p->flags &= static_cast<uint8_t>(~BTREE_NODE_NEW);
      *node = p;
      return SVC_OK;
    }
    SVC_BTREE_NODE*& next = Link(p, order);
    if (next == nullptr) {
      uint32_t status = NewNode(tree, itemLength, item, &next);
      if (status != SVC_OK) return status;
      q = next;
      break;
    }
    if (next->balance != 0) {
      t = p;
      s = next;
    }
    p = next;
  }

  // The nodes between S and the new node lean towards the side the path took.
  int a = Order(tree, itemLength, item, s);
  for (p = Link(s, a); p != q;) {
    int order = Order(tree, itemLength, item, p);
    p->balance = static_cast<int8_t>(order);
    p = Link(p, order);
  }

  *node = q;
  if (s->balance == 0) {
    s->balance = static_cast<int8_t>(a);
    ++tree->height;
    return SVC_OK;
  }
  if (s->balance == -a) {
    s->balance = 0;
    return SVC_OK;
  }
  SVC_BTREE_NODE* top = Rebalance(s, a);
  Link(t, s == t->right ? 1 : -1) = top;
  return SVC_OK;
}

uint32_t SvcEnumBtree(SVC_BTREE* tree, SVC_BTREE_CALLBACK callback, void* userData) {
  if (tree->head == nullptr) return SVC_OK;
  return EnumNodes(tree->head->right, callback, userData);
}

uint32_t SvcResetBtree(SVC_BTREE* tree) {
  tree->nodeCount = 0;
  tree->currentBucket = 0;
  tree->bucketFill = 0;
  tree->height = 0;
  tree->head = nullptr;
  return SVC_OK;
}

uint32_t SvcReleaseBtree(SVC_BTREE* tree) {
  if (tree == nullptr) return SVC_OK;
  for (void* bucket : tree->buckets) SUP_IGNORE_STATUS(SvcReleaseMemory(bucket));
  SUP_IGNORE_STATUS(SvcReleaseMemory(tree));
  return SVC_OK;
}
