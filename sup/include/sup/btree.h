// In-memory balanced search trees (AVL) of fixed items ordered by the caller's compare
// function. Nodes are carved from large buckets and never freed one by one: there is no
// deletion, only a reset of the whole tree.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  BTREE_BUCKET_BYTES = 32000,
  BTREE_BUCKET_COUNT = 2048,
  BTREE_NODE_NEW = 0x1,  // node flag: created by the last insertion of its item
};

struct SVC_BTREE_NODE {
  SVC_BTREE_NODE* left;   // smaller items
  SVC_BTREE_NODE* right;  // greater items
  int8_t balance;         // height of the right subtree minus that of the left
  uint8_t flags;
  uint16_t itemLength;
  uint8_t item[];  // copied in at creation; callers may change what the compare ignores
};

// Negative when A orders before B, 0 when equal, positive when after. The tree passes the
// new item as A and a stored item as B.
typedef int32_t (*SVC_BTREE_COMPARE)(uint32_t lengthA, const void* itemA, uint32_t lengthB,
                                     const void* itemB);
// Returns 0 to go on; anything else ends the walk and is its result.
typedef uint32_t (*SVC_BTREE_CALLBACK)(SVC_BTREE_NODE* node, void* userData);

// The control record ("Sup: Btr Control").
struct SVC_BTREE {
  SVC_BTREE_COMPARE compare;
  uint32_t nodeCount;  // nodes created, the head node included
  uint32_t currentBucket;
  uint32_t bucketFill;  // bytes used in the current bucket
  uint32_t height;
  void* buckets[BTREE_BUCKET_COUNT];  // "Sup: Btr Bucket", allocated on demand
  SVC_BTREE_NODE* head;               // its right link is the root
};

SUP_STATUS SvcAllocateBtree(SVC_BTREE_COMPARE compare, SVC_BTREE** tree);
SUP_STATUS SvcInsertBtree(SVC_BTREE* tree, uint32_t itemLength, const void* item,
                          SVC_BTREE_NODE** node);
SUP_STATUS SvcEnumBtree(SVC_BTREE* tree, SVC_BTREE_CALLBACK callback, void* userData);
SUP_STATUS SvcResetBtree(SVC_BTREE* tree);
SUP_STATUS SvcReleaseBtree(SVC_BTREE* tree);
