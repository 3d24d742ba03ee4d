// Index files inside the library: the node format, the objects behind INDEX and CURSOR
// handles, and the whole-tree check.
//
// Node (one 2048-byte record; record 0 is the header), every number u32 little-endian:
//   0 signature 0x66110001 (header and roots; 0 in nodes made by a split)
//   4 bytes of entries in use (multiple of 4, at most 2016)
//   8 previous node on the level, -1 for none
//   12 next node on the level, -1 for none; in the header: the root, -1 while empty
//   16 inner node: child for keys below the first entry; -1 in a leaf and in the header
//   20 flags: bit 0 leaf
//   24 change counter, raised on every write
//   28 entries in ascending key order, then zero bytes
// Entry: value (leaf: the caller's; inner: the child holding keys from this entry's key to the
// next one's), then the key padded with zeros to a multiple of 4.
//
// Locks: every operation holds the record file's lock (the only lock here) from start to end;
// the context's buffers and every cursor's state are used only under it.
#pragma once

#include <cstdint>

#include "record_int.h"
#include "sup/index.h"

constexpr uint32_t INDEX_SIGNATURE = 0x66110001;
constexpr uint32_t INDEX_NONE = 0xFFFFFFFF;
constexpr uint32_t INDEX_AT_USED = 4;
constexpr uint32_t INDEX_AT_PREVIOUS = 8;
constexpr uint32_t INDEX_AT_NEXT = 12;
constexpr uint32_t INDEX_AT_CHILD = 16;
constexpr uint32_t INDEX_AT_FLAGS = 20;
constexpr uint32_t INDEX_AT_COUNTER = 24;
constexpr uint32_t INDEX_AT_ENTRIES = 28;
constexpr uint32_t INDEX_ENTRY_AREA = SVC_INDEX_NODE_BYTES - INDEX_AT_ENTRIES;  // 2020
constexpr uint32_t INDEX_MAX_USED = INDEX_ENTRY_AREA - 4;                       // 2016
constexpr uint32_t INDEX_FLAG_LEAF = 0x1;
constexpr uint32_t INDEX_MAX_LEVELS = 32;
constexpr uint32_t INDEX_KEY_BUFFER = 4 + SVC_INDEX_MAX_KEY;
constexpr uint32_t INDEX_MAX_ENTRIES = INDEX_MAX_USED / 4 + 1;
// Records one change touches at most: per level the node, its new or previous sibling and
// its next sibling, then the header and a new root.
constexpr uint32_t INDEX_MAX_TOUCHED = 3 * INDEX_MAX_LEVELS + 2;
static_assert(INDEX_MAX_TOUCHED * SVC_INDEX_NODE_BYTES <= SVC_INDEX_MIN_CACHE_KIB * 1024);

// The entry offsets of a node measured by a search, kept so that the next search of the node
// halves over them without asking the key handler for every entry's length again. A slot holds
// while the node's change counter, its bytes in use and the index's generation are the ones
// measured; every write of the node drops its slot (an insertion that does not split moves
// the offsets along instead), and record 0, the header, is never a node searched.
constexpr uint32_t INDEX_OFFSET_SLOTS = 32;

struct IndexOffsets {
  uint32_t record;  // 0 for an empty slot
  uint32_t load;    // the cache fill it was measured in: a node read again is checked again
  uint32_t counter;
  uint32_t used;
  uint32_t generation;
  uint32_t count;
  uint16_t offsets[INDEX_MAX_ENTRIES + 1];  // count entries, then `used`
};

struct IndexLevel {
  int32_t last;     // offset of the last entry not greater than the key, -1 for none
  uint32_t insert;  // just behind it, 0 for none
  uint32_t record;
};

// The object of an INDEX handle.
struct _tagSYSIDX {
  SVC_INDEX_COMPARE compare;
  SVC_HANDLE recordFile;
  uint32_t root;
  uint32_t committedRoot;         // the root as the last commit left it
  _tagSYSREC* file;               // pinned from opening to closing
  uint8_t key[INDEX_KEY_BUFFER];  // value, then the key
  uint32_t keyLength;
  IndexLevel path[INDEX_MAX_LEVELS];
  uint32_t levels;
  uint8_t split[INDEX_MAX_USED + INDEX_KEY_BUFFER];
  uint8_t pending[INDEX_KEY_BUFFER];
  uint16_t lengths[INDEX_MAX_ENTRIES + 1];
  uint32_t touched[INDEX_MAX_TOUCHED];
  uint32_t touchedCount;
  // The plan of one change, from the leaf up: per splitting level the bytes the old node
  // keeps and the separator's length, the records allocated, and per level of a deletion
  // the bytes that go.
  uint32_t leftBytes[INDEX_MAX_LEVELS];
  uint32_t separatorBytes[INDEX_MAX_LEVELS];
  uint32_t fresh[INDEX_MAX_LEVELS + 1];
  uint32_t freshCount;
  uint32_t removeBytes[INDEX_MAX_LEVELS];
  // Raised whenever a node's record is given back, so that a cursor never trusts a leaf
  // number that may since name another node.
  uint32_t generation;
  IndexOffsets measured[INDEX_OFFSET_SLOTS];
  // Raised at every write of a node above the leaves or of the header.
  uint32_t shape;
  // The last search that reached a leaf: its depth (0 for none) and what `path` then held was
  // measured under, the record file's count of cache fills, the generation and the shape. While
  // all three stay, every node above that leaf is the one the search read, unchanged.
  uint32_t lastLevels;
  uint32_t lastLoads;
  uint32_t lastGeneration;
  uint32_t lastShape;
};

// The object of a CURSOR handle. On an entry, `offset` is that entry's; between entries (after
// a seek) it is the offset of the entry behind the position.
struct _tagSYSCUR {
  SVC_HANDLE index;
  uint32_t placed;
  uint32_t leaf;
  uint32_t offset;
  uint32_t counter;
  uint32_t generation;
  uint32_t onEntry;
  uint8_t key[INDEX_KEY_BUFFER];
  uint32_t keyLength;
  uint8_t* stack;  // "Sup: Index Key Stack"
  uint32_t capacity;
  uint32_t used;
};

// Checks the whole tree: every node's fields, entries and padding, keys ascending and inside
// the range their parents give them, all leaves at one depth, both links of every level, no
// node reached twice, and every record in use the header or a node of the tree. 22 when
// damaged.
[[nodiscard]] uint32_t PrvCheckIndex(SVC_HANDLE index);
// The record file beneath an open index.
[[nodiscard]] uint32_t PrvGetIndexRecordFile(SVC_HANDLE index, SVC_HANDLE* recordFile);
