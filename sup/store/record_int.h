// Record files inside the library: the header codec, the record file object and the calls the
// index layer makes while it holds a file's lock.
//
// Header layout (1024 bytes, every number u32 little-endian):
//   0 banner (128, NUL-terminated)   128 creation time   132 0x12345678   136 ~creation time
//   140 active records   144 records present   148 free records   152 free chain head
//   156 0xEDCBA987   160 record size   164 header-changed   168 sub-files   172 reserved
//   176 records per sub-file   180 owner's version   184 zeros (64)   248 product major
//   252 product minor * 100 + revision   256 product build   260 owner area (764)
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/base.h"
#include "sup/record.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"

enum : uint32_t {
  RECORD_BANNER_BYTES = 128,
  RECORD_SPARE_BYTES = 64,
  RECORD_OWNER_BYTES = 764,
  RECORD_MIN_SIZE = 8,
  RECORD_MAX_SIZE = 0x80000,  // one growth step must hold at least one record
  RECORD_SUBFILE_LIMIT = 0x7FFFFBFF,
  RECORD_MAGIC_1 = 0x12345678,
  RECORD_MAGIC_2 = 0xEDCBA987,
  RECORD_RELEASED = 0xF00FE00E,
  RECORD_LOG_BLOCK = 256,
  // A continuous batch's begin record: magic, count, a u64 length per sub-file, a u64 digest.
  RECORD_BEGIN_BYTES_MOST = 8 + 8 * RECORD_MAX_SUBFILES + 8,
};

struct RecordHeader {
  char banner[RECORD_BANNER_BYTES];
  uint32_t created;
  uint32_t magic1;
  uint32_t createdComplement;
  uint32_t active;
  uint32_t present;
  uint32_t freeCount;
  uint32_t freeHead;
  uint32_t magic2;
  uint32_t recordSize;
  uint32_t changed;
  uint32_t subFiles;
  uint32_t reserved;
  uint32_t perSubFile;
  uint32_t version;
  uint8_t spare[RECORD_SPARE_BYTES];
  uint32_t productMajor;
  uint32_t productMinor;
  uint32_t productBuild;
  uint8_t owner[RECORD_OWNER_BYTES];
};

void PrvEncodeRecordHeader(const RecordHeader& header, uint8_t* bytes);
// Every field as stored, no check.
void PrvDecodeRecordHeaderFields(const uint8_t* bytes, RecordHeader* header);
// Decodes a header read from a file: 18 when fewer than 1024 bytes are given; 22 when the
// creation time and its complement disagree, the banner is not terminated, or the sizes,
// counts and chain head do not fit together.
[[nodiscard]] uint32_t PrvDecodeRecordHeader(const uint8_t* bytes, uint32_t size,
                                             RecordHeader* header);

// One cache entry. The entries lie in one block and their records' bytes in another, which
// is touched only as records come in, so a large cache costs nothing until it is used.
struct _tagRECCACHE {
  _tagRECCACHE* next;
  _tagRECCACHE* previous;
  _tagRECCACHE* chain;  // the next valid entry of the same hash bucket
  uint8_t* bytes;
  uint32_t record;
  uint32_t load;  // the file's count of cache fills when this one was filled
  uint8_t dirty;
  uint8_t valid;
};

inline uint8_t* PrvCacheRecordBytes(_tagRECCACHE* entry) {
  return entry->bytes;
}

// Changes whenever the entry is filled again, from the disk or for a new record: what a caller
// checked of the bytes before holds only while it stays the same.
inline uint32_t PrvCacheRecordLoad(const _tagRECCACHE* entry) {
  return entry->load;
}

struct _tagRECLOG {
  _tagRECLOG* next;
  uint32_t count;
  uint32_t records[RECORD_LOG_BLOCK];
  uint32_t slots[RECORD_LOG_BLOCK];
};

// The object behind a RECORD handle. Everything below `lock` is guarded by it; the record
// itself names that lock in the annotations.
struct SUP_CAPABILITY("mutex") _tagSYSREC {
  SVC_HANDLE subFiles[RECORD_MAX_SUBFILES];
  uint32_t openedUnclean;
  uint32_t openFlags;
  SVC_HANDLE logFile;
  _tagRECLOG* log;  // newest block first
  uint32_t logSlots;
  // The same (record, slot) pairs by record number, open addressing: record << 32 | slot,
  // all ones for a free place; 2^logTableBits places, at most half of them used.
  uint64_t* logTable;
  uint32_t logTableBits;
  uint32_t logTableUsed;
  // Set once the log's commit block is written: the main file may hold part of it, so the log
  // takes no more records until the write-back has finished.
  uint32_t logCommitted;
  // Set for a file whose changes reach the disk whole (an index): outside continuous mode
  // nothing is written in place but by a commit, and `committed` is the header as the file
  // holds it after the last one.
  uint32_t keepsWhole;
  uint32_t depth;
  // In a batch mode: the first record behind the sub-files' ends at the outermost begin.
  // Records before it go to the log, the mode's growth from it on in place. All ones in a mode
  // for a copy, and once the begin record could not be written: then everything goes to the log.
  uint32_t modeBase;
  // The begin record of a batch mode, made at the outermost begin and written before the first
  // record in place; open from then to the end.
  uint8_t beginRecord[RECORD_BEGIN_BYTES_MOST];
  SVC_HANDLE beginFile;
  // The sub-files (bit i for sub-file i) and the log written since their last sync, all of
  // them at the open: a sync of a file that nothing was written to since has nothing to force.
  uint64_t unsyncedSubFiles;
  uint32_t unsyncedLog;
  // Set by every change, cleared by the rover when it flushes the file.
  std::atomic<uint32_t> unflushed;
  uint32_t misses;
  uint32_t hits;
  uint32_t loads;
  SVC_HANDLE lock;
  // The lock's semaphore, pinned from its allocation to its release: every call on the file
  // takes the lock, and through the pin it does so without two look-ups of the handle.
  SVC_SEMAPHORE* lockPinned;
  _tagRECCACHE* front SUP_GUARDED_BY(this);  // most recently used
  _tagRECCACHE* back SUP_GUARDED_BY(this);
  uint8_t* cacheBlock SUP_GUARDED_BY(this);   // the entries
  uint8_t* recordBlock SUP_GUARDED_BY(this);  // their records
  // Valid entries by record number: 2^bucketBits chains.
  _tagRECCACHE** buckets SUP_GUARDED_BY(this);
  uint32_t bucketBits SUP_GUARDED_BY(this);
  uint32_t entries SUP_GUARDED_BY(this);
  uint32_t cacheKiB SUP_GUARDED_BY(this);
  RecordHeader header SUP_GUARDED_BY(this);
  RecordHeader committed SUP_GUARDED_BY(this);
  uint32_t pathMap;
  char basePath[4096];
  char directory[4096];
  uint8_t* expansion SUP_GUARDED_BY(this);
  uint8_t* run SUP_GUARDED_BY(this);  // changed records leaving the cache, gathered for one write
  // Read-only maps of the sub-files, each as long as a sub-file can grow; of each only the
  // bytes inside the file as its length was last asked are ever read.
  const uint8_t* mapped[RECORD_MAX_SUBFILES] SUP_GUARDED_BY(this);
  uint64_t mappedInside[RECORD_MAX_SUBFILES] SUP_GUARDED_BY(this);
  uint32_t mappedReads SUP_GUARDED_BY(this);  // counted with the files' own reads
};

[[nodiscard]] uint32_t PrvLockRecordFile(_tagSYSREC* file) SUP_ACQUIRE(file);
[[nodiscard]] uint32_t PrvUnlockRecordFile(_tagSYSREC* file) SUP_RELEASE(file);
[[nodiscard]] uint32_t PrvGetCacheRecord(_tagSYSREC* file, uint32_t record, _tagRECCACHE** entry)
    SUP_REQUIRES(file);
void PrvMarkCacheRecordDirty(_tagSYSREC* file, _tagRECCACHE* entry) SUP_REQUIRES(file);
[[nodiscard]] uint32_t PrvAllocateRecord(_tagSYSREC* file, uint32_t* record, _tagRECCACHE** entry)
    SUP_REQUIRES(file);
[[nodiscard]] uint32_t PrvReleaseRecord(_tagSYSREC* file, uint32_t record) SUP_REQUIRES(file);

// From now on the file's changes reach the disk only whole, through the log (see record.cpp).
void PrvKeepRecordChangesWhole(_tagSYSREC* file) SUP_REQUIRES(file);
// Before a change: finishes a commit whose writing in place failed earlier, so that the change
// starts from a file that holds the last commit. Its status when that fails again.
[[nodiscard]] uint32_t PrvPrepareRecordChange(_tagSYSREC* file) SUP_REQUIRES(file);
// After a change: commits every record changed since the last commit, with the header, as one
// (in continuous mode the end of the mode does). A commit that fails before it is whole on
// disk is undone: the changed records leave the cache and the header is the committed one
// again, and *undone is set. Once whole in the log the commit stands: SVC_OK, also when the
// writing in place failed (PrvPrepareRecordChange tries that again).
[[nodiscard]] uint32_t PrvCommitRecordChanges(_tagSYSREC* file, bool* undone) SUP_REQUIRES(file);

// The free-space floor in MiB that growth keeps; PrvInitRecordManager sets it from the profile.
void PrvSetRecordMinimumFreeSpace(uint32_t megabytes);
