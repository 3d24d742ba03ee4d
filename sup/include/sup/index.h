// Index files: variable-length keys mapped to 32-bit values in a B+-tree whose nodes are the
// 2048-byte records of a record file, and cursors that walk an index both ways and keep a
// stack of saved positions.
//
// The index knows nothing of its keys: the compare callback given at opening orders two keys
// (operation 0: key A, key B, pointer to the signed result; A is always the key asked for)
// and tells a key's length (operation 1: key, pointer to the length); it answers 3 for any
// other operation. A nonzero answer ends the index operation with that status.
//
// Every node read from the file is checked before use; a damaged node gives 22. An index
// whose record file was not closed cleanly has its whole tree checked at opening, so a file
// left half written by a crash is refused with 22 instead of answering wrongly.
#pragma once

#include "sup/base.h"
#include "sup/record.h"
#include "sup/variant.h"

enum : uint32_t {
  SVC_INDEX_COMPARE_KEYS = 0,
  SVC_INDEX_KEY_LENGTH = 1,
  SVC_INDEX_MAX_KEY = 512,        // bytes of one key; out-key buffers hold at least this
  SVC_INDEX_CALLER_RECORDS = 6,   // caller records a saved position carries at most
  SVC_INDEX_NODE_BYTES = 2048,    // record size of an index file
  SVC_INDEX_MIN_CACHE_KIB = 196,  // one split or unlink from a leaf up to the root fits
};

typedef uint32_t (*SVC_INDEX_COMPARE)(uint32_t operation, SVC_VARIANT* arguments);

// Six 32-bit words the caller saves with a position and gets back when it is restored.
struct SVC_INDEX_CALLER_RECORD {
  uint32_t words[6];
};

// Opens or creates the index. A cache of 0 KiB takes 64; the cache never goes below
// SVC_INDEX_MIN_CACHE_KIB. 22 for a file that is not an index or whose tree is damaged.
// On failure *index is 0.
SUP_STATUS SvcOpenIndexFile(uint32_t pathMap, const char* path, const char* title,
                            uint32_t openFlags, uint32_t cacheKiB, SVC_INDEX_COMPARE compare,
                            SVC_HANDLE* index);
// Closes the record file (its final write-back's failure is the result) and frees the handle.
SUP_STATUS SvcCloseIndexFile(SVC_HANDLE index);

// Keys in and out: an out key receives the key's bytes without terminator. A key longer than
// SVC_INDEX_MAX_KEY is refused with 36. 62 when the key is present: key and value are then
// replaced by the stored ones.
SUP_STATUS SvcAddKey(SVC_HANDLE index, void* key, uint32_t* value);
// 0 with the stored key and its value; 64 when missing.
SUP_STATUS SvcFindKey(SVC_HANDLE index, void* key, uint32_t* value);
SUP_STATUS SvcDeleteKey(SVC_HANDLE index, const void* key);

SUP_STATUS SvcAllocateIndexCursor(SVC_HANDLE index, SVC_HANDLE* cursor);
SUP_STATUS SvcReleaseIndexCursor(SVC_HANDLE cursor);
// 64 for an empty index.
SUP_STATUS SvcFindFirstIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value);
SUP_STATUS SvcFindLastIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value);
// The key after (before) the one returned last, or the first key not less than (the last key
// less than) the key of a seek; 64 at the end, 65 when the cursor is not placed. Every key is
// returned once per direction.
SUP_STATUS SvcFindNextIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value);
// Up to `count` steps of SvcFindNextIndexKey under one hold of the index, for walks over a
// range of keys: the first `keyBytes` bytes of each key (zeros past its end) and its value
// go to `keys` and `values`, and *found counts them. A key that does not begin with the
// `prefixBytes` bytes of `prefix` ends the steps with 0 and is not handed out; so does the
// count. Any other end is the step's status, the keys before it handed out.
SUP_STATUS SvcFindNextIndexKeys(SVC_HANDLE cursor, const void* prefix, uint32_t prefixBytes,
                                uint32_t count, uint32_t keyBytes, void* keys, uint32_t* values,
                                uint32_t* found);
SUP_STATUS SvcFindPreviousIndexKey(SVC_HANDLE cursor, void* key, uint32_t* value);
// Places the cursor before the first key not less than the given one; 64 for an empty index.
SUP_STATUS SvcFindIndexSeek(SVC_HANDLE cursor, const void* key);
// A count above SVC_INDEX_CALLER_RECORDS is 36. An unplaced cursor pushes nothing; an empty
// stack pops nothing.
SUP_STATUS SvcFindIndexPushPosition(SVC_HANDLE cursor, uint32_t count,
                                    const SVC_INDEX_CALLER_RECORD* records);
SUP_STATUS SvcFindIndexPopPosition(SVC_HANDLE cursor, uint32_t count,
                                   SVC_INDEX_CALLER_RECORD* records);
SUP_STATUS SvcFindIndexClearStack(SVC_HANDLE cursor);

SUP_STATUS SvcBeginContinuousIndexMode(SVC_HANDLE index);
// SvcBeginContinuousRecordBatch of the index's record file.
SUP_STATUS SvcBeginContinuousIndexBatch(SVC_HANDLE index);
SUP_STATUS SvcEndContinuousIndexMode(SVC_HANDLE index);
// SvcCommitContinuousRecordMode of the index's record file.
SUP_STATUS SvcCommitContinuousIndexMode(SVC_HANDLE index);
SUP_STATUS SvcGetIndexInfo(SVC_HANDLE index, _tagRECINFO* info);
