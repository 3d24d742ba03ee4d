// Index files: search, insertion with node splits, deletion, cursors and their position stack,
// and the whole-tree check that an index left unclean by a crash gets at opening.
//
// A change is planned before anything is changed: the plan reads and checks every node it
// will touch, allocates the new records and then brings all of them into the record cache
// (whose size is kept above what one change touches). Only then are the nodes rewritten, all
// in the cache, so a failing read, allocation or write-back leaves the tree as it was.
// Each change is then committed whole through the record file's log (outside continuous mode;
// in it, the end of the mode commits every change of the mode at once), so a process killed
// at any instant leaves the index of the last commit.
#include <algorithm>
#include <cstring>

#include "bytes_int.h"
#include "handle_int.h"
#include "index_int.h"
#include "semaphore_int.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

using bytes::GetU32;
using bytes::PutU32;

constexpr char kStackTag[] = "Sup: Index Key Stack";
constexpr char kCheckTag[] = "Sup: Index Check";
constexpr char kCursorTag[] = "Sup: Index Cursor";
constexpr uint32_t kDefaultCacheKiB = 64;
constexpr uint32_t kStackGrowth = 4096;
constexpr uint32_t kRecordBytes = SVC_INDEX_CALLER_RECORDS * sizeof(SVC_INDEX_CALLER_RECORD);

// Position stack entry: size, leaf, offset, change counter, generation, on-entry flag, key
// length, six caller records, then the key buffer (value and key).
constexpr uint32_t kStackRecords = 28;
constexpr uint32_t kStackKey = kStackRecords + kRecordBytes;

const uint8_t kZeros[INDEX_ENTRY_AREA] = {};

struct NodeRef {
  _tagRECCACHE* entry;
  uint8_t* bytes;
};

uint32_t Field(const uint8_t* node, uint32_t at) {
  return GetU32(node + at);
}

void SetField(uint8_t* node, uint32_t at, uint32_t value) {
  PutU32(node + at, value);
}

uint8_t* EntryAt(uint8_t* node, uint32_t offset) {
  return node + INDEX_AT_ENTRIES + offset;
}

const uint8_t* EntryAt(const uint8_t* node, uint32_t offset) {
  return node + INDEX_AT_ENTRIES + offset;
}

bool IsLeaf(const uint8_t* node) {
  return (Field(node, INDEX_AT_FLAGS) & INDEX_FLAG_LEAF) != 0;
}

// An entry's length: the value and the key padded to a multiple of 4.
uint32_t Padded(uint32_t keyLength) {
  return 4 + ((keyLength + 3) & ~3u);
}

bool IsNode(const _tagSYSIDX* x, uint32_t record) SUP_REQUIRES(x->file) {
  return record != 0 && record < x->file->header.present;
}

bool IsLink(const _tagSYSIDX* x, uint32_t record) SUP_REQUIRES(x->file) {
  return record == INDEX_NONE || IsNode(x, record);
}

// ---- The caller's callback ----

uint32_t KeyLength(const _tagSYSIDX* x, const uint8_t* key, uint32_t* length) {
  uint32_t measured = 0;
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = const_cast<uint8_t*>(key);
  arguments[1].type = SVC_VT_PNUMBER;
  arguments[1].value.pu32 = &measured;
  uint32_t status = x->compare(SVC_INDEX_KEY_LENGTH, arguments);
  if (status != SVC_OK) return status;
  *length = measured;
  return SVC_OK;
}

uint32_t Compare(const _tagSYSIDX* x, const uint8_t* a, const uint8_t* b, int32_t* result) {
  int32_t order = 0;
  SVC_VARIANT arguments[3] = {};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = const_cast<uint8_t*>(a);
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = const_cast<uint8_t*>(b);
  arguments[2].type = SVC_VT_PINT32;
  arguments[2].value.pi32 = &order;
  uint32_t status = x->compare(SVC_INDEX_COMPARE_KEYS, arguments);
  if (status != SVC_OK) return status;
  *result = order;
  return SVC_OK;
}

// The key length of the stored entry at the offset, which must lie inside the entries in use.
uint32_t StoredLength(const _tagSYSIDX* x, const uint8_t* node, uint32_t offset,
                      uint32_t* keyLength) {
  const uint32_t used = Field(node, INDEX_AT_USED);
  if (offset >= used) return SVC_DAMAGED;
  uint32_t length = 0;
  uint32_t status = KeyLength(x, EntryAt(node, offset) + 4, &length);
  if (status != SVC_OK) return status;
  if (length > SVC_INDEX_MAX_KEY || Padded(length) > used - offset) return SVC_DAMAGED;
  *keyLength = length;
  return SVC_OK;
}

// The key buffer: cleared, then the value and the caller's key.
uint32_t Prepare(_tagSYSIDX* x, const void* key, uint32_t value) {
  std::memset(x->key, 0, sizeof x->key);
  uint32_t length = 0;
  uint32_t status = KeyLength(x, static_cast<const uint8_t*>(key), &length);
  if (status != SVC_OK) return status;
  if (length > SVC_INDEX_MAX_KEY) return SVC_BAD_ARGUMENT;
  PutU32(x->key, value);
  std::memcpy(x->key + 4, key, length);
  x->keyLength = length;
  return SVC_OK;
}

uint32_t CopyEntry(const _tagSYSIDX* x, const uint8_t* node, uint32_t offset, uint8_t* buffer,
                   uint32_t* keyLength) {
  uint32_t length = 0;
  uint32_t status = StoredLength(x, node, offset, &length);
  if (status != SVC_OK) return status;
  // Only the padding behind the key is cleared: a cursor copies an entry at every step.
  std::memcpy(buffer, EntryAt(node, offset), 4 + length);
  std::memset(buffer + 4 + length, 0, Padded(length) - 4 - length);
  *keyLength = length;
  return SVC_OK;
}

// ---- Nodes in the cache ----

uint32_t CheckNode(const _tagSYSIDX* x, const uint8_t* node) SUP_REQUIRES(x->file) {
  const uint32_t used = Field(node, INDEX_AT_USED);
  if (used % 4 != 0 || used > INDEX_MAX_USED) return SVC_DAMAGED;
  const uint32_t signature = Field(node, 0);
  if (signature != 0 && signature != INDEX_SIGNATURE) return SVC_DAMAGED;
  if ((Field(node, INDEX_AT_FLAGS) & ~INDEX_FLAG_LEAF) != 0) return SVC_DAMAGED;
  if (!IsLink(x, Field(node, INDEX_AT_PREVIOUS)) || !IsLink(x, Field(node, INDEX_AT_NEXT))) {
    return SVC_DAMAGED;
  }
  const uint32_t child = Field(node, INDEX_AT_CHILD);
  // A leaf emptied by a deletion leaves the tree, so no reachable leaf is empty.
  if (IsLeaf(node) ? child != INDEX_NONE || used == 0 : !IsNode(x, child)) return SVC_DAMAGED;
  if (std::memcmp(EntryAt(node, used), kZeros, INDEX_ENTRY_AREA - used) != 0) return SVC_DAMAGED;
  return SVC_OK;
}

uint32_t GetRecord(_tagSYSIDX* x, uint32_t record, NodeRef* ref) SUP_REQUIRES(x->file) {
  uint32_t status = PrvGetCacheRecord(x->file, record, &ref->entry);
  if (status != SVC_OK) return status;
  ref->bytes = PrvCacheRecordBytes(ref->entry);
  return SVC_OK;
}

uint32_t ReadNode(_tagSYSIDX* x, uint32_t record, NodeRef* ref) SUP_REQUIRES(x->file) {
  if (!IsNode(x, record)) return SVC_DAMAGED;
  uint32_t status = GetRecord(x, record, ref);
  if (status != SVC_OK) return status;
  return CheckNode(x, ref->bytes);
}

uint32_t ReadLeaf(_tagSYSIDX* x, uint32_t record, NodeRef* ref) SUP_REQUIRES(x->file) {
  uint32_t status = ReadNode(x, record, ref);
  if (status != SVC_OK) return status;
  return IsLeaf(ref->bytes) ? SVC_OK : SVC_DAMAGED;
}

IndexOffsets& OffsetSlot(_tagSYSIDX* x, uint32_t record) {
  return x->measured[record % INDEX_OFFSET_SLOTS];
}

// The slot measured for this version of the node, as it sits in the cache since its last
// fill, or null: a node read from the disk again is checked and measured again.
IndexOffsets* Measured(_tagSYSIDX* x, const NodeRef& ref) {
  const uint32_t record = ref.entry->record;
  IndexOffsets& slot = OffsetSlot(x, record);
  if (record == 0 || slot.record != record || slot.load != PrvCacheRecordLoad(ref.entry) ||
      slot.generation != x->generation || slot.counter != Field(ref.bytes, INDEX_AT_COUNTER) ||
      slot.used != Field(ref.bytes, INDEX_AT_USED))
    return nullptr;
  return &slot;
}

void Written(_tagSYSIDX* x, const NodeRef& ref) SUP_REQUIRES(x->file) {
  SetField(ref.bytes, INDEX_AT_COUNTER, Field(ref.bytes, INDEX_AT_COUNTER) + 1);
  PrvMarkCacheRecordDirty(x->file, ref.entry);
  if (ref.entry->record == 0 || !IsLeaf(ref.bytes)) ++x->shape;
  IndexOffsets& slot = OffsetSlot(x, ref.entry->record);
  if (slot.record == ref.entry->record) slot.record = 0;
}

// The node's entry offsets, measured (every entry's length checked) unless this version of the
// node was measured before.
uint32_t MeasureNode(_tagSYSIDX* x, const NodeRef& ref, const IndexOffsets** offsets) {
  if (const IndexOffsets* known = Measured(x, ref)) {
    *offsets = known;
    return SVC_OK;
  }
  const uint8_t* node = ref.bytes;
  const uint32_t record = ref.entry->record;
  IndexOffsets& slot = OffsetSlot(x, record);
  slot.record = 0;
  const uint32_t used = Field(node, INDEX_AT_USED);
  uint32_t count = 0;
  for (uint32_t offset = 0; offset < used; ++count) {
    uint32_t length = 0;
    uint32_t status = StoredLength(x, node, offset, &length);
    if (status != SVC_OK) return status;
    slot.offsets[count] = static_cast<uint16_t>(offset);
    offset += Padded(length);
  }
  slot.offsets[count] = static_cast<uint16_t>(used);
  slot.count = count;
  slot.used = used;
  slot.counter = Field(node, INDEX_AT_COUNTER);
  slot.generation = x->generation;
  slot.load = PrvCacheRecordLoad(ref.entry);
  slot.record = record;
  *offsets = &slot;
  return SVC_OK;
}

// After an entry of `bytes` went in at `insert` of a node whose offsets were measured before:
// the offsets behind it move along, so the next search need not measure the node again.
void MeasuredInsert(_tagSYSIDX* x, IndexOffsets* slot, const NodeRef& ref, uint32_t insert,
                    uint32_t bytes) {
  const uint8_t* node = ref.bytes;
  slot->record = 0;
  uint32_t k = 0;
  while (k <= slot->count && slot->offsets[k] < insert) ++k;
  if (k > slot->count || slot->offsets[k] != insert) return;
  for (uint32_t j = slot->count + 1; j > k; --j)
    slot->offsets[j] = static_cast<uint16_t>(slot->offsets[j - 1] + bytes);
  ++slot->count;
  slot->used = Field(node, INDEX_AT_USED);
  slot->counter = Field(node, INDEX_AT_COUNTER);
  slot->generation = x->generation;
  slot->load = PrvCacheRecordLoad(ref.entry);
  slot->record = ref.entry->record;
}

// ---- Search ----

// The first entry not below the key buffer's key, by halving over the entries' offsets, which
// are gathered first since only the key handler knows an entry's length.
uint32_t SearchNode(_tagSYSIDX* x, const NodeRef& ref, IndexLevel* level, uint32_t* child,
                    bool* found) {
  const uint8_t* node = ref.bytes;
  const IndexOffsets* measured = nullptr;
  const uint32_t status = MeasureNode(x, ref, &measured);
  if (status != SVC_OK) return status;
  const uint16_t* offsets = measured->offsets;
  const uint32_t count = measured->count;
  uint32_t low = 0;
  uint32_t high = count;
  uint32_t equal = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    int32_t order = 0;
    uint32_t status = Compare(x, x->key + 4, EntryAt(node, offsets[middle]) + 4, &order);
    if (status != SVC_OK) return status;
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle;
      if (order == 0) equal = middle;
    }
  }
  *found = equal < count && equal == low;
  // The last entry not greater than the key: the equal one, else the one before.
  const uint32_t behind = *found ? low + 1 : low;
  level->last = behind > 0 ? static_cast<int32_t>(offsets[behind - 1]) : -1;
  level->insert = behind > 0 ? offsets[behind] : 0;
  *child = level->last < 0 ? Field(node, INDEX_AT_CHILD)
                           : GetU32(EntryAt(node, static_cast<uint32_t>(level->last)));
  return SVC_OK;
}

// A node as ReadNode reads it; one whose version was measured since its last fill of the cache
// was checked whole then and has not changed since.
uint32_t ReadSearched(_tagSYSIDX* x, uint32_t record, NodeRef* ref) SUP_REQUIRES(x->file) {
  if (!IsNode(x, record)) return SVC_DAMAGED;
  uint32_t status = GetRecord(x, record, ref);
  if (status != SVC_OK) return status;
  if (Measured(x, *ref) != nullptr) return SVC_OK;
  return CheckNode(x, ref->bytes);
}

// The end of a search in its leaf: found, the stored entry replaces the key buffer.
uint32_t EndInLeaf(_tagSYSIDX* x, const NodeRef& leaf, const IndexLevel& level, bool found)
    SUP_REQUIRES(x->file) {
  if (!found) return SVC_NOT_FOUND;
  return CopyEntry(x, leaf.bytes, static_cast<uint32_t>(level.last), x->key, &x->keyLength);
}

// The leaf the last search ended in serves the next one when the key lies between its first
// and its last entry and no node above it has changed or left the cache since: every key of a
// leaf lies inside the range the entries above it give it, so a search from the root would
// take the same path to the same leaf. The path is then the last search's with this leaf's
// level searched again. *searched is false when the search must start from the root.
uint32_t SearchLastLeaf(_tagSYSIDX* x, bool* searched) SUP_REQUIRES(x->file) {
  *searched = false;
  if (x->lastLevels < 2 || x->lastGeneration != x->generation || x->lastShape != x->shape ||
      x->lastLoads != x->file->loads)
    return SVC_OK;
  IndexLevel& at = x->path[x->lastLevels - 1];
  NodeRef ref{};
  if (ReadSearched(x, at.record, &ref) != SVC_OK || !IsLeaf(ref.bytes)) return SVC_OK;
  IndexLevel level = at;
  uint32_t child = 0;
  bool found = false;
  if (SearchNode(x, ref, &level, &child, &found) != SVC_OK) return SVC_OK;
  // Not found, the key must have an entry of the leaf on either side.
  if (!found && (level.last < 0 || level.insert >= Field(ref.bytes, INDEX_AT_USED))) return SVC_OK;
  *searched = true;
  at = level;
  x->levels = x->lastLevels;
  return EndInLeaf(x, ref, level, found);
}

// Searches for the key buffer's key, recording the path. Found: the stored entry replaces the
// key buffer. The leaf stays the node read last.
uint32_t SearchIndex(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  bool searched = false;
  const uint32_t inLastLeaf = SearchLastLeaf(x, &searched);
  if (searched) return inLastLeaf;
  x->levels = 0;
  x->lastLevels = 0;
  if (x->root == INDEX_NONE) return SVC_NOT_FOUND;
  uint32_t record = x->root;
  for (;;) {
    if (x->levels == INDEX_MAX_LEVELS) return SVC_DAMAGED;
    NodeRef ref{};
    uint32_t status = ReadSearched(x, record, &ref);
    if (status != SVC_OK) return status;
    IndexLevel& level = x->path[x->levels++];
    level.record = record;
    bool found = false;
    status = SearchNode(x, ref, &level, &record, &found);
    if (status != SVC_OK) return status;
    if (!IsLeaf(ref.bytes)) continue;
    x->lastLevels = x->levels;
    x->lastLoads = x->file->loads;
    x->lastGeneration = x->generation;
    x->lastShape = x->shape;
    return EndInLeaf(x, ref, level, found);
  }
}

// ---- Planning a change ----

void Touch(_tagSYSIDX* x, uint32_t record) {
  for (uint32_t i = 0; i < x->touchedCount; ++i) {
    if (x->touched[i] == record) return;
  }
  x->touched[x->touchedCount++] = record;
}

// Gives back the records a failed plan allocated. A release that fails leaves its record
// unused but counted, never in the tree.
void ReleaseFresh(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  for (uint32_t i = 0; i < x->freshCount; ++i) {
    SUP_IGNORE_STATUS(PrvReleaseRecord(x->file, x->fresh[i]));
  }
  x->freshCount = 0;
}

// Brings every touched record into the cache, most recently used last, so that the change
// that follows finds all of them there and writes nothing back on its way.
uint32_t TouchAll(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  if (x->touchedCount > x->file->entries) return SVC_NO_MEMORY;
  for (uint32_t i = 0; i < x->touchedCount; ++i) {
    NodeRef ref{};
    uint32_t status = GetRecord(x, x->touched[i], &ref);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The entry lengths of a node with the pending entry merged in at the insertion offset.
uint32_t MergedLengths(_tagSYSIDX* x, const uint8_t* node, uint32_t insert, uint32_t pending,
                       uint32_t* count) {
  const uint32_t used = Field(node, INDEX_AT_USED);
  uint32_t n = 0;
  bool merged = false;
  uint32_t offset = 0;
  while (offset < used) {
    if (offset == insert && !merged) {
      x->lengths[n++] = static_cast<uint16_t>(pending);
      merged = true;
    }
    uint32_t length = 0;
    uint32_t status = StoredLength(x, node, offset, &length);
    if (status != SVC_OK) return status;
    x->lengths[n++] = static_cast<uint16_t>(Padded(length));
    offset += Padded(length);
  }
  if (!merged) {
    if (insert != used) return SVC_DAMAGED;
    x->lengths[n++] = static_cast<uint16_t>(pending);
  }
  *count = n;
  return SVC_OK;
}

// The left part takes at least one entry, and more while the end taken so far plus the
// length of the entry taken last stays below half of the merged length.
uint32_t LeftBytes(const uint16_t* lengths, uint32_t count, uint32_t total, uint32_t* taken) {
  const uint32_t half = total / 2;
  uint32_t end = lengths[0];
  uint32_t last = lengths[0];
  uint32_t k = 1;
  while (k + 1 < count && end + last < half) {
    last = lengths[k++];
    end += last;
  }
  *taken = k;
  return end;
}

// Reads and checks the sibling a change relinks: its link back must name the node.
uint32_t TouchSibling(_tagSYSIDX* x, uint32_t sibling, uint32_t link, uint32_t record, bool leaf)
    SUP_REQUIRES(x->file) {
  if (sibling == INDEX_NONE) return SVC_OK;
  NodeRef ref{};
  uint32_t status = ReadNode(x, sibling, &ref);
  if (status != SVC_OK) return status;
  if (Field(ref.bytes, link) != record || IsLeaf(ref.bytes) != leaf) return SVC_DAMAGED;
  Touch(x, sibling);
  return SVC_OK;
}

// From the leaf up: which levels split, where, and what they touch. Sets x->freshCount to
// the records the insertion needs.
uint32_t PlanInsert(_tagSYSIDX* x, uint32_t* splits) SUP_REQUIRES(x->file) {
  x->touchedCount = 0;
  uint32_t pending = Padded(x->keyLength);
  *splits = 0;
  for (uint32_t level = x->levels; level-- > 0;) {
    const IndexLevel& at = x->path[level];
    NodeRef ref{};
    uint32_t status = ReadNode(x, at.record, &ref);
    if (status != SVC_OK) return status;
    Touch(x, at.record);
    const uint32_t used = Field(ref.bytes, INDEX_AT_USED);
    if (at.insert > used) return SVC_DAMAGED;
    if (used + pending < INDEX_ENTRY_AREA) {
      x->freshCount = *splits;
      return SVC_OK;
    }
    uint32_t count = 0;
    status = MergedLengths(x, ref.bytes, at.insert, pending, &count);
    if (status != SVC_OK) return status;
    uint32_t taken = 0;
    x->leftBytes[*splits] = LeftBytes(x->lengths, count, used + pending, &taken);
    pending = x->lengths[taken];
    x->separatorBytes[*splits] = pending;
    ++*splits;
    status = TouchSibling(x, Field(ref.bytes, INDEX_AT_NEXT), INDEX_AT_PREVIOUS, at.record,
                          IsLeaf(ref.bytes));
    if (status != SVC_OK) return status;
  }
  Touch(x, 0);
  x->freshCount = *splits + 1;
  return SVC_OK;
}

uint32_t AllocateFresh(_tagSYSIDX* x, uint32_t needed) SUP_REQUIRES(x->file) {
  x->freshCount = 0;
  while (x->freshCount < needed) {
    uint32_t record = 0;
    _tagRECCACHE* entry = nullptr;
    uint32_t status = PrvAllocateRecord(x->file, &record, &entry);
    if (status != SVC_OK) {
      ReleaseFresh(x);
      return status;
    }
    x->fresh[x->freshCount++] = record;
    Touch(x, record);
  }
  return SVC_OK;
}

// ---- Insertion (every record is in the cache) ----

// Splits the node around the pending entry: the new right node is written first, then the
// old node that links to it, then its former next node; the separator becomes pending.
uint32_t SplitNode(_tagSYSIDX* x, const NodeRef& ref, const IndexLevel& at, uint32_t split,
                   uint32_t* pending) SUP_REQUIRES(x->file) {
  uint8_t* node = ref.bytes;
  const uint32_t used = Field(node, INDEX_AT_USED);
  const uint32_t total = used + *pending;
  uint8_t* merged = x->split;
  std::memcpy(merged, EntryAt(node, 0), at.insert);
  std::memcpy(merged + at.insert, x->pending, *pending);
  std::memcpy(merged + at.insert + *pending, EntryAt(node, at.insert), used - at.insert);
  const uint32_t left = x->leftBytes[split];
  const uint32_t separator = x->separatorBytes[split];
  const uint32_t record = x->fresh[split];
  const uint32_t formerNext = Field(node, INDEX_AT_NEXT);
  const bool leaf = IsLeaf(node);

  NodeRef right{};
  uint32_t status = GetRecord(x, record, &right);
  if (status != SVC_OK) return status;
  uint8_t* r = right.bytes;
  std::memset(r, 0, SVC_INDEX_NODE_BYTES);
  SetField(r, INDEX_AT_PREVIOUS, at.record);
  SetField(r, INDEX_AT_NEXT, formerNext);
  SetField(r, INDEX_AT_FLAGS, leaf ? INDEX_FLAG_LEAF : 0);
  const uint32_t moved = leaf ? left : left + separator;
  SetField(r, INDEX_AT_CHILD, leaf ? INDEX_NONE : GetU32(merged + left));
  std::memcpy(EntryAt(r, 0), merged + moved, total - moved);
  SetField(r, INDEX_AT_USED, total - moved);
  Written(x, right);

  std::memset(EntryAt(node, 0), 0, INDEX_ENTRY_AREA);
  std::memcpy(EntryAt(node, 0), merged, left);
  SetField(node, INDEX_AT_USED, left);
  SetField(node, INDEX_AT_FLAGS, leaf ? INDEX_FLAG_LEAF : 0);
  SetField(node, INDEX_AT_NEXT, record);
  Written(x, ref);

  if (formerNext != INDEX_NONE) {
    NodeRef next{};
    status = GetRecord(x, formerNext, &next);
    if (status != SVC_OK) return status;
    SetField(next.bytes, INDEX_AT_PREVIOUS, record);
    Written(x, next);
  }
  std::memcpy(x->pending, merged + left, separator);
  PutU32(x->pending, record);
  *pending = separator;
  return SVC_OK;
}

uint32_t MakeRoot(_tagSYSIDX* x, uint32_t pending, uint32_t record) SUP_REQUIRES(x->file) {
  NodeRef root{};
  uint32_t status = GetRecord(x, record, &root);
  if (status != SVC_OK) return status;
  uint8_t* r = root.bytes;
  std::memset(r, 0, SVC_INDEX_NODE_BYTES);
  SetField(r, 0, INDEX_SIGNATURE);
  SetField(r, INDEX_AT_USED, pending);
  SetField(r, INDEX_AT_PREVIOUS, INDEX_NONE);
  SetField(r, INDEX_AT_NEXT, INDEX_NONE);
  SetField(r, INDEX_AT_CHILD, x->root);
  SetField(r, INDEX_AT_FLAGS, x->root == INDEX_NONE ? INDEX_FLAG_LEAF : 0);
  std::memcpy(EntryAt(r, 0), x->pending, pending);
  Written(x, root);
  NodeRef header{};
  status = GetRecord(x, 0, &header);
  if (status != SVC_OK) return status;
  SetField(header.bytes, INDEX_AT_NEXT, record);
  Written(x, header);
  x->root = record;
  return SVC_OK;
}

uint32_t ApplyInsert(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  uint32_t pending = Padded(x->keyLength);
  std::memcpy(x->pending, x->key, pending);
  uint32_t split = 0;
  for (uint32_t level = x->levels; level-- > 0;) {
    const IndexLevel& at = x->path[level];
    NodeRef ref{};
    uint32_t status = GetRecord(x, at.record, &ref);
    if (status != SVC_OK) return status;
    uint8_t* node = ref.bytes;
    const uint32_t used = Field(node, INDEX_AT_USED);
    if (used + pending < INDEX_ENTRY_AREA) {
      IndexOffsets* measured = Measured(x, ref);
      std::memmove(EntryAt(node, at.insert + pending), EntryAt(node, at.insert), used - at.insert);
      std::memcpy(EntryAt(node, at.insert), x->pending, pending);
      SetField(node, INDEX_AT_USED, used + pending);
      Written(x, ref);
      if (measured != nullptr) MeasuredInsert(x, measured, ref, at.insert, pending);
      return SVC_OK;
    }
    status = SplitNode(x, ref, at, split++, &pending);
    if (status != SVC_OK) return status;
  }
  return MakeRoot(x, pending, x->fresh[split]);
}

// Called after a search that did not find the key buffer's key.
uint32_t Insert(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  uint32_t splits = 0;
  uint32_t status = PlanInsert(x, &splits);
  if (status != SVC_OK) return status;
  status = AllocateFresh(x, x->freshCount);
  if (status != SVC_OK) return status;
  status = TouchAll(x);
  if (status != SVC_OK) {
    ReleaseFresh(x);
    return status;
  }
  x->freshCount = 0;
  return ApplyInsert(x);
}

// ---- Deletion ----

// Whether removing the entry the path names leaves the node without entries and children.
// Stores the bytes that go.
uint32_t PlanRemoval(_tagSYSIDX* x, const uint8_t* node, uint32_t level, bool* empty) {
  const IndexLevel& at = x->path[level];
  const uint32_t used = Field(node, INDEX_AT_USED);
  x->removeBytes[level] = 0;
  if (!IsLeaf(node) && at.last < 0) {
    *empty = used == 0;
    if (used == 0) return SVC_OK;
  }
  const uint32_t offset = at.last < 0 ? 0 : static_cast<uint32_t>(at.last);
  uint32_t length = 0;
  uint32_t status = StoredLength(x, node, offset, &length);
  if (status != SVC_OK) return status;
  x->removeBytes[level] = Padded(length);
  *empty = IsLeaf(node) && used == Padded(length);
  return SVC_OK;
}

uint32_t PlanDelete(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  x->touchedCount = 0;
  for (uint32_t level = x->levels; level-- > 0;) {
    const uint32_t record = x->path[level].record;
    NodeRef ref{};
    uint32_t status = ReadNode(x, record, &ref);
    if (status != SVC_OK) return status;
    Touch(x, record);
    bool empty = false;
    status = PlanRemoval(x, ref.bytes, level, &empty);
    if (status != SVC_OK || !empty) return status;
    if (level == 0) {
      Touch(x, 0);
      return SVC_OK;
    }
    const bool leaf = IsLeaf(ref.bytes);
    const uint32_t previous = Field(ref.bytes, INDEX_AT_PREVIOUS);
    const uint32_t next = Field(ref.bytes, INDEX_AT_NEXT);
    status = TouchSibling(x, previous, INDEX_AT_NEXT, record, leaf);
    if (status == SVC_OK) status = TouchSibling(x, next, INDEX_AT_PREVIOUS, record, leaf);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

void RemoveEntry(uint8_t* node, uint32_t offset, uint32_t bytes) {
  const uint32_t used = Field(node, INDEX_AT_USED);
  std::memmove(EntryAt(node, offset), EntryAt(node, offset + bytes), used - offset - bytes);
  std::memset(EntryAt(node, used - bytes), 0, bytes);
  SetField(node, INDEX_AT_USED, used - bytes);
}

uint32_t GiveBack(_tagSYSIDX* x, uint32_t record) SUP_REQUIRES(x->file) {
  ++x->generation;
  return PrvReleaseRecord(x->file, record);
}

uint32_t Relink(_tagSYSIDX* x, uint32_t sibling, uint32_t link, uint32_t value)
    SUP_REQUIRES(x->file) {
  if (sibling == INDEX_NONE) return SVC_OK;
  NodeRef ref{};
  uint32_t status = GetRecord(x, sibling, &ref);
  if (status != SVC_OK) return status;
  SetField(ref.bytes, link, value);
  Written(x, ref);
  return SVC_OK;
}

uint32_t ApplyDelete(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  for (uint32_t level = x->levels; level-- > 0;) {
    const IndexLevel& at = x->path[level];
    NodeRef ref{};
    uint32_t status = GetRecord(x, at.record, &ref);
    if (status != SVC_OK) return status;
    uint8_t* node = ref.bytes;
    if (IsLeaf(node) || at.last >= 0) {
      RemoveEntry(node, static_cast<uint32_t>(at.last), x->removeBytes[level]);
    } else if (Field(node, INDEX_AT_USED) != 0) {
      SetField(node, INDEX_AT_CHILD, GetU32(EntryAt(node, 0)));
      RemoveEntry(node, 0, x->removeBytes[level]);
    } else {
      SetField(node, INDEX_AT_CHILD, INDEX_NONE);
    }
    Written(x, ref);
    if (Field(node, INDEX_AT_USED) != 0 || Field(node, INDEX_AT_CHILD) != INDEX_NONE) {
      return SVC_OK;
    }
    if (level == 0) {
      status = Relink(x, 0, INDEX_AT_NEXT, INDEX_NONE);
      if (status != SVC_OK) return status;
      x->root = INDEX_NONE;
      return GiveBack(x, at.record);
    }
    const uint32_t previous = Field(node, INDEX_AT_PREVIOUS);
    const uint32_t next = Field(node, INDEX_AT_NEXT);
    status = Relink(x, previous, INDEX_AT_NEXT, next);
    if (status == SVC_OK) status = Relink(x, next, INDEX_AT_PREVIOUS, previous);
    if (status == SVC_OK) status = GiveBack(x, at.record);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Called after a search that found the key buffer's key.
uint32_t Delete(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  uint32_t status = PlanDelete(x);
  if (status == SVC_OK) status = TouchAll(x);
  if (status != SVC_OK) return status;
  return ApplyDelete(x);
}

// ---- Whole-tree check ----

struct CheckFrame {
  uint8_t node[SVC_INDEX_NODE_BYTES];
  uint32_t record;
  uint32_t cursor;      // offset of the entry whose child comes next; INDEX_NONE: the leftmost
  const uint8_t* low;   // keys of the node are not less than this; null: no bound
  const uint8_t* high;  // and less than this
};

struct CheckLevel {
  uint32_t last;  // node seen last on the level
  uint32_t lastNext;
};

struct CheckState {
  CheckFrame frames[INDEX_MAX_LEVELS];
  CheckLevel levels[INDEX_MAX_LEVELS];
  uint32_t leafDepth;
  uint32_t nodes;  // reached so far
  uint8_t* seen;
};

uint32_t CheckEntries(const _tagSYSIDX* x, const CheckFrame& frame) {
  const uint8_t* node = frame.node;
  const uint32_t used = Field(node, INDEX_AT_USED);
  const uint8_t* previous = frame.low;
  bool strict = false;  // the lower bound may equal the first key
  for (uint32_t offset = 0; offset < used;) {
    uint32_t length = 0;
    uint32_t status = StoredLength(x, node, offset, &length);
    if (status != SVC_OK) return status;
    const uint8_t* key = EntryAt(node, offset) + 4;
    if (std::memcmp(key + length, kZeros, Padded(length) - 4 - length) != 0) return SVC_DAMAGED;
    int32_t order = 0;
    if (previous != nullptr) {
      status = Compare(x, key, previous, &order);
      if (status != SVC_OK) return status;
      if (order < 0 || (strict && order == 0)) return SVC_DAMAGED;
    }
    previous = key;
    strict = true;
    offset += Padded(length);
  }
  if (previous == nullptr || frame.high == nullptr || previous == frame.low) return SVC_OK;
  int32_t order = 0;
  uint32_t status = Compare(x, previous, frame.high, &order);
  if (status != SVC_OK) return status;
  return order < 0 ? SVC_OK : SVC_DAMAGED;
}

uint32_t EnterNode(_tagSYSIDX* x, CheckState* s, uint32_t depth, uint32_t record,
                   const uint8_t* low, const uint8_t* high) SUP_REQUIRES(x->file) {
  if (depth == INDEX_MAX_LEVELS || !IsNode(x, record)) return SVC_DAMAGED;
  uint8_t& bit = s->seen[record / 8];
  if ((bit & (1u << (record % 8))) != 0) return SVC_DAMAGED;
  bit = static_cast<uint8_t>(bit | 1u << (record % 8));
  ++s->nodes;
  NodeRef ref{};
  uint32_t status = ReadNode(x, record, &ref);
  if (status != SVC_OK) return status;
  CheckFrame& frame = s->frames[depth];
  std::memcpy(frame.node, ref.bytes, SVC_INDEX_NODE_BYTES);
  frame.record = record;
  frame.cursor = INDEX_NONE;
  frame.low = low;
  frame.high = high;
  CheckLevel& level = s->levels[depth];
  if (Field(frame.node, INDEX_AT_PREVIOUS) != level.last) return SVC_DAMAGED;
  if (level.last != INDEX_NONE && level.lastNext != record) return SVC_DAMAGED;
  level.last = record;
  level.lastNext = Field(frame.node, INDEX_AT_NEXT);
  if (IsLeaf(frame.node)) {
    if (s->leafDepth == INDEX_NONE) s->leafDepth = depth;
    if (s->leafDepth != depth) return SVC_DAMAGED;
  } else if (s->leafDepth != INDEX_NONE && depth >= s->leafDepth) {
    return SVC_DAMAGED;
  }
  return CheckEntries(x, frame);
}

// The next child of the frame and the range of its keys; false when none is left.
uint32_t NextChild(const _tagSYSIDX* x, CheckFrame* frame, uint32_t* child, const uint8_t** low,
                   const uint8_t** high, bool* more) {
  const uint8_t* node = frame->node;
  const uint32_t used = Field(node, INDEX_AT_USED);
  *more = true;
  uint32_t next = 0;
  if (frame->cursor == INDEX_NONE) {
    *child = Field(node, INDEX_AT_CHILD);
    *low = frame->low;
  } else if (frame->cursor < used) {
    uint32_t length = 0;
    uint32_t status = StoredLength(x, node, frame->cursor, &length);
    if (status != SVC_OK) return status;
    *child = GetU32(EntryAt(node, frame->cursor));
    *low = EntryAt(node, frame->cursor) + 4;
    next = frame->cursor + Padded(length);
  } else {
    *more = false;
    return SVC_OK;
  }
  *high = next < used ? EntryAt(node, next) + 4 : frame->high;
  frame->cursor = next;
  return SVC_OK;
}

uint32_t WalkTree(_tagSYSIDX* x, CheckState* s) SUP_REQUIRES(x->file) {
  for (CheckLevel& level : s->levels) level = {INDEX_NONE, INDEX_NONE};
  s->leafDepth = INDEX_NONE;
  uint32_t status = EnterNode(x, s, 0, x->root, nullptr, nullptr);
  uint32_t depth = 1;
  while (status == SVC_OK && depth > 0) {
    CheckFrame& frame = s->frames[depth - 1];
    if (IsLeaf(frame.node)) {
      --depth;
      continue;
    }
    uint32_t child = 0;
    const uint8_t* low = nullptr;
    const uint8_t* high = nullptr;
    bool more = false;
    status = NextChild(x, &frame, &child, &low, &high, &more);
    if (status != SVC_OK) break;
    if (!more) {
      --depth;
      continue;
    }
    status = EnterNode(x, s, depth, child, low, high);
    ++depth;
  }
  if (status != SVC_OK) return status;
  for (const CheckLevel& level : s->levels) {
    if (level.last != INDEX_NONE && level.lastNext != INDEX_NONE) return SVC_DAMAGED;
  }
  return SVC_OK;
}

// With `counted`, every record in use must be the header or a node of the tree.
uint32_t CheckTree(_tagSYSIDX* x, bool counted) SUP_REQUIRES(x->file) {
  const uint32_t active = x->file->header.active;
  if (x->root == INDEX_NONE) return counted && active != 1 ? SVC_DAMAGED : SVC_OK;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(CheckState), 0, kCheckTag, &block);
  if (status != SVC_OK) return status;
  auto* s = static_cast<CheckState*>(block);
  const uint32_t seenBytes = x->file->header.present / 8 + 1;
  void* seen = nullptr;
  status = SvcAllocateMemory(seenBytes, 0, kCheckTag, &seen);
  if (status == SVC_OK) {
    std::memset(seen, 0, seenBytes);
    s->seen = static_cast<uint8_t*>(seen);
    s->nodes = 0;
    status = WalkTree(x, s);
    if (status == SVC_OK && counted && s->nodes + 1 != active) status = SVC_DAMAGED;
    SUP_IGNORE_STATUS(SvcReleaseMemory(seen));
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

// ---- Opening ----

uint32_t CreateHeader(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  uint32_t record = 0;
  NodeRef ref{};
  uint32_t status = PrvAllocateRecord(x->file, &record, &ref.entry);
  if (status != SVC_OK) return status;
  if (record != 0) return SVC_DAMAGED;
  ref.bytes = PrvCacheRecordBytes(ref.entry);
  SetField(ref.bytes, 0, INDEX_SIGNATURE);
  SetField(ref.bytes, INDEX_AT_PREVIOUS, INDEX_NONE);
  SetField(ref.bytes, INDEX_AT_NEXT, INDEX_NONE);
  SetField(ref.bytes, INDEX_AT_CHILD, INDEX_NONE);
  Written(x, ref);
  return SVC_OK;
}

uint32_t LoadHeader(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  const RecordHeader h = x->file->header;
  if (h.recordSize != SVC_INDEX_NODE_BYTES) return SVC_DAMAGED;
  if (h.active == 0) return CreateHeader(x);
  NodeRef ref{};
  uint32_t status = GetRecord(x, 0, &ref);
  if (status != SVC_OK) return status;
  const uint8_t* b = ref.bytes;
  const uint32_t root = Field(b, INDEX_AT_NEXT);
  if (Field(b, 0) != INDEX_SIGNATURE || Field(b, INDEX_AT_USED) != 0 ||
      Field(b, INDEX_AT_PREVIOUS) != INDEX_NONE || Field(b, INDEX_AT_CHILD) != INDEX_NONE ||
      Field(b, INDEX_AT_FLAGS) != 0 || !IsLink(x, root) ||
      std::memcmp(EntryAt(b, 0), kZeros, INDEX_ENTRY_AREA) != 0) {
    return SVC_DAMAGED;
  }
  x->root = root;
  // Changes of more than one node since the last complete write-back may be half on disk.
  return x->file->openedUnclean != 0 ? CheckTree(x, false) : SVC_OK;
}

// Runs one change of the tree and commits it. A commit that cannot be made whole is undone
// with every record it held, so the tree is the committed one again and cursors seek anew.
// The work runs under the caller's lock, which the analysis cannot carry into the work.
template <typename Work>
uint32_t Change(_tagSYSIDX* x, Work work) SUP_REQUIRES(x->file) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = PrvPrepareRecordChange(x->file);
  if (status != SVC_OK) return status;
  status = work(x);
  bool undone = false;
  const uint32_t committed = PrvCommitRecordChanges(x->file, &undone);
  if (undone) {
    x->root = x->committedRoot;
    ++x->generation;
  } else if (committed == SVC_OK) {
    x->committedRoot = x->root;
  }
  return status == SVC_OK || status == SVC_ALREADY_PRESENT
             ? (committed != SVC_OK ? committed : status)
             : status;
}

uint32_t OpenTree(_tagSYSIDX* x) SUP_REQUIRES(x->file) {
  PrvKeepRecordChangesWhole(x->file);
  return Change(x, LoadHeader);
}

using PinnedRecordFile = PrvPinned<_tagSYSREC, HANDLE_TYPE_RECORD>;

void Dismantle(SVC_HANDLE handle, _tagSYSIDX* x, uint32_t* status) {
  if (x->file != nullptr) {
    SUP_IGNORE_STATUS(PinnedRecordFile::Adopt(x->recordFile, x->file).reset());
    x->file = nullptr;
  }
  if (x->recordFile != 0) {
    uint32_t closed = SvcCloseRecordFile(x->recordFile);
    if (*status == SVC_OK) *status = closed;
  }
  uint32_t released = SvcReleaseHandle(HANDLE_TYPE_INDEX, handle);
  if (*status == SVC_OK) *status = released;
}

// The work runs under the lock taken here, which the analysis cannot carry into the work (its
// annotation names the index it is given).
template <typename Work>
uint32_t UnderLock(_tagSYSIDX* x, Work work) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = PrvLockRecordFile(x->file);
  if (status != SVC_OK) return status;
  status = work(x);
  PrvUnlockResourceOrDie(x->file->lock);
  return status;
}

uint32_t FillIndex(_tagSYSIDX* x, uint32_t pathMap, const char* path, const char* title,
                   uint32_t openFlags, uint32_t cacheKiB) {
  uint32_t cache = cacheKiB == 0 ? kDefaultCacheKiB : cacheKiB;
  if (cache < SVC_INDEX_MIN_CACHE_KIB) cache = SVC_INDEX_MIN_CACHE_KIB;
  uint32_t status = SvcOpenRecordFile(pathMap, path, title, openFlags, cache, SVC_INDEX_NODE_BYTES,
                                      &x->recordFile);
  if (status != SVC_OK) return status;
  // The record file stays pinned while the index is open; Dismantle gives the pin back.
  PinnedRecordFile file(x->recordFile);
  if (file.status() != SVC_OK) return file.status();
  x->file = file.release();
  return UnderLock(x, OpenTree);
}

// ---- Handle access ----

template <typename Work>
uint32_t WithIndex(SVC_HANDLE index, Work work) {
  PrvPinned<_tagSYSIDX, HANDLE_TYPE_INDEX> x(index);
  if (x.status() != SVC_OK) return x.status();
  return UnderLock(x.get(), work);
}

template <typename Work>
uint32_t WithCursor(SVC_HANDLE cursor, Work work) {
  PrvPinned<_tagSYSCUR, HANDLE_TYPE_CURSOR> c(cursor);
  if (c.status() != SVC_OK) return c.status();
  _tagSYSCUR* object = c.get();
  // Runs under UnderLock's lock, which the analysis cannot carry into the forwarded work.
  return WithIndex(object->index,
                   [&](_tagSYSIDX* x) SUP_NO_THREAD_SAFETY_ANALYSIS { return work(x, object); });
}

// Calls of the record file that take its lock themselves.
template <typename Call>
uint32_t OnRecordFile(SVC_HANDLE index, Call call) {
  PrvPinned<_tagSYSIDX, HANDLE_TYPE_INDEX> x(index);
  if (x.status() != SVC_OK) return x.status();
  return call(x->recordFile);
}

// ---- Cursors ----

void Place(const _tagSYSIDX* x, _tagSYSCUR* c, uint32_t record, const uint8_t* node,
           uint32_t offset, bool onEntry) {
  c->placed = 1;
  c->leaf = record;
  c->offset = offset;
  c->counter = Field(node, INDEX_AT_COUNTER);
  c->generation = x->generation;
  c->onEntry = onEntry ? 1 : 0;
}

uint32_t PlaceOnEntry(const _tagSYSIDX* x, _tagSYSCUR* c, uint32_t record, const uint8_t* node,
                      uint32_t offset, void* key, uint32_t* value) {
  uint32_t status = CopyEntry(x, node, offset, c->key, &c->keyLength);
  if (status != SVC_OK) return status;
  Place(x, c, record, node, offset, true);
  std::memcpy(key, c->key + 4, c->keyLength);
  *value = GetU32(c->key);
  return SVC_OK;
}

// The offset of the last entry that starts before `end`, which must be an entry boundary.
uint32_t LastBefore(const _tagSYSIDX* x, const uint8_t* node, uint32_t end, uint32_t* last) {
  uint32_t offset = 0;
  while (offset < end) {
    uint32_t length = 0;
    uint32_t status = StoredLength(x, node, offset, &length);
    if (status != SVC_OK) return status;
    *last = offset;
    offset += Padded(length);
  }
  return offset == end ? SVC_OK : SVC_DAMAGED;
}

uint32_t FindEnd(_tagSYSIDX* x, _tagSYSCUR* c, bool first, void* key, uint32_t* value)
    SUP_REQUIRES(x->file) {
  if (x->root == INDEX_NONE) {
    c->placed = 0;
    return SVC_NOT_FOUND;
  }
  uint32_t record = x->root;
  for (uint32_t depth = 0; depth < INDEX_MAX_LEVELS; ++depth) {
    NodeRef ref{};
    uint32_t status = ReadNode(x, record, &ref);
    if (status != SVC_OK) return status;
    const uint8_t* node = ref.bytes;
    const uint32_t used = Field(node, INDEX_AT_USED);
    uint32_t last = 0;
    if (!first && used != 0) {
      status = LastBefore(x, node, used, &last);
      if (status != SVC_OK) return status;
    }
    if (IsLeaf(node)) return PlaceOnEntry(x, c, record, node, last, key, value);
    record = first || used == 0 ? Field(node, INDEX_AT_CHILD) : GetU32(EntryAt(node, last));
  }
  return SVC_DAMAGED;
}

// Places the cursor by the key in its buffer after its leaf changed or may have left the tree.
uint32_t Reseek(_tagSYSIDX* x, _tagSYSCUR* c, NodeRef* leaf) SUP_REQUIRES(x->file) {
  std::memcpy(x->key, c->key, sizeof x->key);
  x->keyLength = c->keyLength;
  uint32_t status = SearchIndex(x);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  if (x->levels == 0) return SVC_NOT_FOUND;
  const bool found = status == SVC_OK;
  const IndexLevel& at = x->path[x->levels - 1];
  status = ReadLeaf(x, at.record, leaf);
  if (status != SVC_OK) return status;
  Place(x, c, at.record, leaf->bytes, found ? static_cast<uint32_t>(at.last) : at.insert,
        found && c->onEntry != 0);
  return SVC_OK;
}

uint32_t Refresh(_tagSYSIDX* x, _tagSYSCUR* c, NodeRef* leaf) SUP_REQUIRES(x->file) {
  if (c->placed == 0) return SVC_NOT_POSITIONED;
  if (c->generation != x->generation) return Reseek(x, c, leaf);
  if (!IsNode(x, c->leaf)) return SVC_DAMAGED;
  uint32_t status = GetRecord(x, c->leaf, leaf);
  if (status != SVC_OK) return status;
  if (Field(leaf->bytes, INDEX_AT_COUNTER) != c->counter) return Reseek(x, c, leaf);
  // The whole node was checked when the cursor was placed on it and has not changed since;
  // what the step reads is still bounded.
  const uint32_t used = Field(leaf->bytes, INDEX_AT_USED);
  if (!IsLeaf(leaf->bytes) || used % 4 != 0 || used > INDEX_MAX_USED) return SVC_DAMAGED;
  return c->offset <= used ? SVC_OK : SVC_DAMAGED;
}

uint32_t Next(_tagSYSIDX* x, _tagSYSCUR* c, void* key, uint32_t* value) SUP_REQUIRES(x->file) {
  NodeRef leaf{};
  uint32_t status = Refresh(x, c, &leaf);
  if (status != SVC_OK) return status;
  uint32_t record = c->leaf;
  uint32_t start = c->offset;
  if (c->onEntry != 0) {
    uint32_t length = 0;
    status = StoredLength(x, leaf.bytes, start, &length);
    if (status != SVC_OK) return status;
    start += Padded(length);
  }
  // Leaves in the tree are never empty, so one step reaches an entry.
  if (start >= Field(leaf.bytes, INDEX_AT_USED)) {
    record = Field(leaf.bytes, INDEX_AT_NEXT);
    if (record == INDEX_NONE) return SVC_NOT_FOUND;
    status = ReadLeaf(x, record, &leaf);
    if (status != SVC_OK) return status;
    start = 0;
  }
  return PlaceOnEntry(x, c, record, leaf.bytes, start, key, value);
}

uint32_t Previous(_tagSYSIDX* x, _tagSYSCUR* c, void* key, uint32_t* value) SUP_REQUIRES(x->file) {
  NodeRef leaf{};
  uint32_t status = Refresh(x, c, &leaf);
  if (status != SVC_OK) return status;
  uint32_t record = c->leaf;
  uint32_t end = c->offset;
  if (end == 0) {
    record = Field(leaf.bytes, INDEX_AT_PREVIOUS);
    if (record == INDEX_NONE) return SVC_NOT_FOUND;
    status = ReadLeaf(x, record, &leaf);
    if (status != SVC_OK) return status;
    end = Field(leaf.bytes, INDEX_AT_USED);
  }
  uint32_t last = 0;
  status = LastBefore(x, leaf.bytes, end, &last);
  if (status != SVC_OK) return status;
  return PlaceOnEntry(x, c, record, leaf.bytes, last, key, value);
}

uint32_t Seek(_tagSYSIDX* x, _tagSYSCUR* c, const void* key) SUP_REQUIRES(x->file) {
  uint32_t status = Prepare(x, key, INDEX_NONE);
  if (status == SVC_OK) status = SearchIndex(x);
  if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
  if (x->levels == 0) {
    c->placed = 0;
    return SVC_NOT_FOUND;
  }
  const bool found = status == SVC_OK;
  const IndexLevel& at = x->path[x->levels - 1];
  NodeRef leaf{};
  status = ReadLeaf(x, at.record, &leaf);
  if (status != SVC_OK) return status;
  std::memcpy(c->key, x->key, sizeof c->key);
  c->keyLength = x->keyLength;
  Place(x, c, at.record, leaf.bytes, found ? static_cast<uint32_t>(at.last) : at.insert, false);
  return SVC_OK;
}

uint32_t StackEntryBytes(const _tagSYSCUR* c) {
  return (kStackKey + 4 + c->keyLength + 3) & ~3u;
}

uint32_t GrowStack(_tagSYSCUR* c, uint32_t needed) {
  if (c->used + needed <= c->capacity) return SVC_OK;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(c->capacity + kStackGrowth, 0, kStackTag, &block);
  if (status != SVC_OK) return status;
  if (c->stack != nullptr) {
    std::memcpy(block, c->stack, c->used);
    SUP_IGNORE_STATUS(SvcReleaseMemory(c->stack));
  }
  c->stack = static_cast<uint8_t*>(block);
  c->capacity += kStackGrowth;
  return SVC_OK;
}

uint32_t Push(_tagSYSCUR* c, uint32_t count, const SVC_INDEX_CALLER_RECORD* records) {
  if (c->placed == 0) return SVC_OK;
  const uint32_t size = StackEntryBytes(c);
  uint32_t status = GrowStack(c, size);
  if (status != SVC_OK) return status;
  uint8_t* e = c->stack + c->used;
  std::memset(e, 0, size);
  const uint32_t head[] = {size,          c->leaf,    c->offset,   c->counter,
                           c->generation, c->onEntry, c->keyLength};
  for (uint32_t i = 0; i < sizeof head / sizeof head[0]; ++i) PutU32(e + 4 * i, head[i]);
  for (uint32_t r = 0; r < count; ++r) {
    for (uint32_t w = 0; w < 6; ++w)
      PutU32(e + kStackRecords + 24 * r + 4 * w, records[r].words[w]);
  }
  std::memcpy(e + kStackKey, c->key, 4 + c->keyLength);
  c->used += size;
  return SVC_OK;
}

uint32_t Pop(_tagSYSCUR* c, uint32_t count, SVC_INDEX_CALLER_RECORD* records) {
  if (c->used == 0) return SVC_OK;
  uint32_t at = 0;
  while (at + GetU32(c->stack + at) < c->used) at += GetU32(c->stack + at);
  const uint8_t* e = c->stack + at;
  c->leaf = GetU32(e + 4);
  c->offset = GetU32(e + 8);
  c->counter = GetU32(e + 12);
  c->generation = GetU32(e + 16);
  c->onEntry = GetU32(e + 20);
  c->keyLength = GetU32(e + 24);
  for (uint32_t r = 0; r < count; ++r) {
    for (uint32_t w = 0; w < 6; ++w)
      records[r].words[w] = GetU32(e + kStackRecords + 24 * r + 4 * w);
  }
  std::memset(c->key, 0, sizeof c->key);
  std::memcpy(c->key, e + kStackKey, 4 + c->keyLength);
  c->placed = 1;
  c->used = at;
  return SVC_OK;
}

uint32_t CheckRecordCount(uint32_t count, const void* records) {
  if (count > SVC_INDEX_CALLER_RECORDS) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return SVC_BAD_ARGUMENT;
  }
  return count != 0 && records == nullptr ? SVC_BAD_ARGUMENT : SVC_OK;
}

}  // namespace

// ---- Exported calls ----

uint32_t SvcOpenIndexFile(uint32_t pathMap, const char* path, const char* title, uint32_t openFlags,
                          uint32_t cacheKiB, SVC_INDEX_COMPARE compare, SVC_HANDLE* index) {
  if (index == nullptr) return SVC_BAD_ARGUMENT;
  *index = 0;
  if (path == nullptr || compare == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_INDEX, sizeof(_tagSYSIDX), path, &handle, &object);
  if (status != SVC_OK) return status;
  auto* x = static_cast<_tagSYSIDX*>(object);
  std::memset(x, 0, sizeof *x);
  x->compare = compare;
  x->root = INDEX_NONE;
  status = FillIndex(x, pathMap, path, title, openFlags, cacheKiB);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_INDEX, handle);
  if (status != SVC_OK) {
    Dismantle(handle, x, &status);
    return status;
  }
  *index = handle;
  return SVC_OK;
}

uint32_t SvcCloseIndexFile(SVC_HANDLE index) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_INDEX, index, &object);
  if (status != SVC_OK) return status;
  Dismantle(index, static_cast<_tagSYSIDX*>(object), &status);
  return status;
}

uint32_t SvcAddKey(SVC_HANDLE index, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithIndex(index, [=](_tagSYSIDX* x) SUP_REQUIRES(x->file) {
    return Change(x, [=](_tagSYSIDX* x) SUP_REQUIRES(x->file) -> uint32_t {
      uint32_t status = Prepare(x, key, *value);
      if (status == SVC_OK) status = SearchIndex(x);
      if (status == SVC_NOT_FOUND) return Insert(x);
      if (status != SVC_OK) return status;
      std::memcpy(key, x->key + 4, x->keyLength);
      *value = GetU32(x->key);
      return SVC_ALREADY_PRESENT;
    });
  });
}

uint32_t SvcFindKey(SVC_HANDLE index, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithIndex(index, [=](_tagSYSIDX* x) SUP_REQUIRES(x->file) -> uint32_t {
    uint32_t status = Prepare(x, key, INDEX_NONE);
    if (status == SVC_OK) status = SearchIndex(x);
    if (status != SVC_OK) return status;
    std::memcpy(key, x->key + 4, x->keyLength);
    *value = GetU32(x->key);
    return SVC_OK;
  });
}

uint32_t SvcDeleteKey(SVC_HANDLE index, const void* key) {
  if (key == nullptr) return SVC_BAD_ARGUMENT;
  return WithIndex(index, [=](_tagSYSIDX* x) SUP_REQUIRES(x->file) {
    return Change(x, [=](_tagSYSIDX* x) SUP_REQUIRES(x->file) -> uint32_t {
      uint32_t status = Prepare(x, key, INDEX_NONE);
      if (status == SVC_OK) status = SearchIndex(x);
      return status == SVC_OK ? Delete(x) : status;
    });
  });
}

uint32_t SvcAllocateIndexCursor(SVC_HANDLE index, SVC_HANDLE* cursor) {
  if (cursor == nullptr) return SVC_BAD_ARGUMENT;
  *cursor = 0;
  PrvPinned<_tagSYSIDX, HANDLE_TYPE_INDEX> x(index);
  if (x.status() != SVC_OK) return x.status();
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_CURSOR, sizeof(_tagSYSCUR), kCursorTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* c = static_cast<_tagSYSCUR*>(object);
  std::memset(c, 0, sizeof *c);
  c->index = index;
  status = SvcSetHandleReady(HANDLE_TYPE_CURSOR, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_CURSOR, handle));
    return status;
  }
  *cursor = handle;
  return SVC_OK;
}

uint32_t SvcReleaseIndexCursor(SVC_HANDLE cursor) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_CURSOR, cursor, &object);
  if (status != SVC_OK) return status;
  auto* c = static_cast<_tagSYSCUR*>(object);
  if (c->stack != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(c->stack));
  c->stack = nullptr;
  return SvcReleaseHandle(HANDLE_TYPE_CURSOR, cursor);
}

uint32_t SvcFindFirstIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithCursor(cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c)
                                SUP_REQUIRES(x->file) { return FindEnd(x, c, true, key, value); });
}

uint32_t SvcFindLastIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithCursor(cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c)
                                SUP_REQUIRES(x->file) { return FindEnd(x, c, false, key, value); });
}

uint32_t SvcFindNextIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithCursor(cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c)
                                SUP_REQUIRES(x->file) { return Next(x, c, key, value); });
}

uint32_t SvcFindNextIndexKeys(SVC_HANDLE cursor, const void* prefix, uint32_t prefixBytes,
                              uint32_t count, uint32_t keyBytes, void* keys, uint32_t* values,
                              uint32_t* found) {
  if (found == nullptr) return SVC_BAD_ARGUMENT;
  *found = 0;
  if ((prefix == nullptr && prefixBytes != 0) || prefixBytes > SVC_INDEX_MAX_KEY ||
      keyBytes > SVC_INDEX_MAX_KEY || (count != 0 && (keys == nullptr || values == nullptr)))
    return SVC_BAD_ARGUMENT;
  const auto* given = static_cast<const uint8_t*>(prefix);
  auto* out = static_cast<uint8_t*>(keys);
  return WithCursor(cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c) SUP_REQUIRES(x->file) -> uint32_t {
    // Each key is compared and handed out as the single step gives it into a cleared buffer.
    const uint32_t cleared = std::max(prefixBytes, keyBytes);
    uint8_t key[SVC_INDEX_MAX_KEY];
    for (uint32_t n = 0; n < count; ++n) {
      std::memset(key, 0, cleared);
      uint32_t value = 0;
      const uint32_t status = Next(x, c, key, &value);
      if (status != SVC_OK) return status;
      if (prefixBytes != 0 && std::memcmp(key, given, prefixBytes) != 0) return SVC_OK;
      std::memcpy(out + static_cast<size_t>(n) * keyBytes, key, keyBytes);
      values[n] = value;
      ++*found;
    }
    return SVC_OK;
  });
}

uint32_t SvcFindPreviousIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value) {
  if (key == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  return WithCursor(cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c)
                                SUP_REQUIRES(x->file) { return Previous(x, c, key, value); });
}

uint32_t SvcFindIndexSeek(SVC_HANDLE cursor, const void* key) {
  if (key == nullptr) return SVC_BAD_ARGUMENT;
  return WithCursor(
      cursor, [=](_tagSYSIDX* x, _tagSYSCUR* c) SUP_REQUIRES(x->file) { return Seek(x, c, key); });
}

uint32_t SvcFindIndexPushPosition(SVC_HANDLE cursor, uint32_t count,
                                  const SVC_INDEX_CALLER_RECORD* records) {
  uint32_t status = CheckRecordCount(count, records);
  if (status != SVC_OK) return status;
  return WithCursor(cursor, [=](_tagSYSIDX*, _tagSYSCUR* c) { return Push(c, count, records); });
}

uint32_t SvcFindIndexPopPosition(SVC_HANDLE cursor, uint32_t count,
                                 SVC_INDEX_CALLER_RECORD* records) {
  uint32_t status = CheckRecordCount(count, records);
  if (status != SVC_OK) return status;
  return WithCursor(cursor, [=](_tagSYSIDX*, _tagSYSCUR* c) { return Pop(c, count, records); });
}

uint32_t SvcFindIndexClearStack(SVC_HANDLE cursor) {
  return WithCursor(cursor, [](_tagSYSIDX*, _tagSYSCUR* c) -> uint32_t {
    c->used = 0;
    c->placed = 0;
    return SVC_OK;
  });
}

uint32_t SvcBeginContinuousIndexMode(SVC_HANDLE index) {
  return OnRecordFile(index, SvcBeginContinuousRecordMode);
}

uint32_t SvcBeginContinuousIndexBatch(SVC_HANDLE index) {
  return OnRecordFile(index, SvcBeginContinuousRecordBatch);
}

uint32_t SvcEndContinuousIndexMode(SVC_HANDLE index) {
  return OnRecordFile(index, SvcEndContinuousRecordMode);
}

uint32_t SvcCommitContinuousIndexMode(SVC_HANDLE index) {
  return OnRecordFile(index, SvcCommitContinuousRecordMode);
}

uint32_t SvcGetIndexInfo(SVC_HANDLE index, _tagRECINFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return OnRecordFile(index, [=](SVC_HANDLE file) { return SvcGetRecordInfo(file, info); });
}

uint32_t PrvCheckIndex(SVC_HANDLE index) {
  return WithIndex(index, [](_tagSYSIDX* x) SUP_REQUIRES(x->file) { return CheckTree(x, true); });
}

uint32_t PrvGetIndexRecordFile(SVC_HANDLE index, SVC_HANDLE* recordFile) {
  if (recordFile == nullptr) return SVC_BAD_ARGUMENT;
  return OnRecordFile(index, [=](SVC_HANDLE file) -> uint32_t {
    *recordFile = file;
    return SVC_OK;
  });
}
