// Record files: fixed-size records addressed by number, with a chain of released records, growth
// in steps watched against a free-space floor, up to 64 physical files, a write-back cache and a
// continuous mode that diverts record writes to a side log while the files are copied.
//
// Every Svc* call takes a RECORD handle, pins it and (except SvcMarkCacheRecordDirty) works
// under the file's lock, which is not re-entrant: a thread that took it with
// SvcLockRecordFile uses only the Prv* calls of "record_int.h" until SvcUnlockRecordFile.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  RECORD_HEADER_BYTES = 1024,
  RECORD_MAX_SUBFILES = 64,
  RECORD_NO_RECORD = 0xFFFFFFFF,
};

// Filled by SvcGetRecordInfo, in this order.
struct _tagRECINFO {
  uint32_t creationTime;
  uint32_t majorVersion;
  uint32_t minorVersion;  // minor * 100 + revision
  uint32_t buildNumber;
  uint32_t continuousDepth;
  uint32_t openedUnclean;
  uint32_t reads;
  uint32_t writes;
  uint32_t cacheKiB;
  uint32_t cacheHits;
  uint32_t cacheMisses;
  uint32_t subFiles;
  uint32_t recordsPerSubFile;
  uint32_t recordSize;
  uint32_t freeRecords;
  uint32_t activeRecords;
  uint32_t recordsPresent;
};

struct _tagRECCACHE;

// A record size from 8 to 0x80000 bytes is taken only when the file is created; an existing
// file keeps its own. A cache size of 0 means 64 KiB. On failure *handle is 0.
SUP_STATUS SvcOpenRecordFile(uint32_t pathMap, const char* basePath, const char* title,
                             uint32_t openFlags, uint32_t cacheKiB, uint32_t recordSize,
                             SVC_HANDLE* handle);
// The handle is released also when the final write-back fails; that failure is the result.
SUP_STATUS SvcCloseRecordFile(SVC_HANDLE handle);
SUP_STATUS SvcReadRecord(SVC_HANDLE handle, uint32_t record, void* buffer);
SUP_STATUS SvcWriteRecord(SVC_HANDLE handle, uint32_t record, const void* data);
SUP_STATUS SvcReadMultipleRecords(SVC_HANDLE handle, uint32_t first, uint32_t count, void* buffer);
SUP_STATUS SvcWriteMultipleRecords(SVC_HANDLE handle, uint32_t first, uint32_t count,
                                   const void* data);
SUP_STATUS SvcAllocateRecord(SVC_HANDLE handle, uint32_t* record);
SUP_STATUS SvcReleaseRecord(SVC_HANDLE handle, uint32_t record);
// The first write-back failure is the result; what failed stays dirty for the next flush.
SUP_STATUS SvcFlushRecordCache(SVC_HANDLE handle);
SUP_STATUS SvcFlushAllRecordCaches(void);
SUP_STATUS SvcBeginContinuousRecordMode(SVC_HANDLE handle);
// A continuous mode for a batch of changes made whole, during which no copy of the files is
// taken: changes of the records the files hold go to the log, but the records they grow by are
// written in place behind them, once (a begin record beside the log, "<base>.beg", lets an open
// cut them off again when the mode did not end). Ended as any mode; a copy's begin within it
// stops the growth in place.
SUP_STATUS SvcBeginContinuousRecordBatch(SVC_HANDLE handle);
SUP_STATUS SvcEndContinuousRecordMode(SVC_HANDLE handle);
// Makes the end of the outermost continuous mode certain before it is made: the mode's changes
// and the header are in the log and forced to disk, so a process that dies from here on reopens
// with all of them. The mode goes on until its end, which then only writes them back; changes
// made in between wait for that end in the cache. 0 within a nested begin (nothing is done).
SUP_STATUS SvcCommitContinuousRecordMode(SVC_HANDLE handle);
// Header buffers are RECORD_HEADER_BYTES long.
SUP_STATUS SvcGetRecordFileHeader(SVC_HANDLE handle, void* header);
SUP_STATUS SvcPutRecordFileHeader(SVC_HANDLE handle, const void* header);
// For a rebuild of the free chain: every record the file holds counts as active and the chain
// is empty; the caller then releases each record that is free. The header is marked changed.
SUP_STATUS SvcResetRecordCounts(SVC_HANDLE handle);
SUP_STATUS SvcSetRecordVersion(SVC_HANDLE handle, uint32_t version);
SUP_STATUS SvcGetNumberActiveRecords(SVC_HANDLE handle, uint32_t* count);
SUP_STATUS SvcGetRecordInfo(SVC_HANDLE handle, _tagRECINFO* info);
SUP_STATUS SvcLockRecordFile(SVC_HANDLE handle);
SUP_STATUS SvcUnlockRecordFile(SVC_HANDLE handle);
// For a caller that holds the file's lock.
SUP_STATUS SvcMarkCacheRecordDirty(SVC_HANDLE handle, _tagRECCACHE* entry);
