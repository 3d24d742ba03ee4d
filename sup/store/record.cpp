// Record files: header, free chain, sub-files, write-back cache with misses read through
// read-only maps of the sub-files, growth against the free-space floor, continuous mode, and
// the record manager whose rover writes changed files back. A map is only ever read inside
// the file's length, so a sub-file must not be shortened by anyone else while it is open.
//
// Lock order: a file's lock is the only lock held here; the rover takes one file's lock at a
// time through the public flush.
//
// Continuous mode keeps what the main file held at its start as it was: changes of its records
// go to the side log and header changes stay in memory, so a process that dies in the mode
// leaves the header and records of that moment. In a batch mode, which no copy reads, records
// behind the sub-files' ends (the mode's growth) are written in place, each once instead of into
// the log and again at its write-back; before the first of them a begin record beside the log
// keeps the sub-files' lengths at the start, and an open that finds it without a committed log
// cuts the files back to them. The header reaches the file again once the log is written
// back. Before that write-back starts, the records written in place are forced to disk, and a
// commit block with the final header and the log's index is appended to the log and forced to
// disk; an open that finds a log with a whole commit block finishes the write-back, and one
// without it discards the log. So a process that dies while the main file is being rewritten
// reopens with every record of the mode, never with a header that disagrees with the records.
//
// A file that keeps its changes whole (an index, whose one change rewrites several records)
// uses the same log outside continuous mode for each commit: the records changed since the
// last commit and the header go to the log with its commit block, and only once that is on
// disk are they written in place; the log is emptied when those writes are on disk too, and
// stays open for the next commit until the file is closed. Until
// its commit nothing of a change reaches the file: a changed record is never evicted, and the
// header waits. So a process killed at any instant leaves the last commit, whole.
#include <atomic>
#include <cstring>

#include "bytes_int.h"
#include "file_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "record_int.h"
#include "semaphore_int.h"
#include "sup/datetime.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/timer.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sup/volume.h"

namespace {

using bytes::GetU32;
using bytes::GetU64;
using bytes::PutU32;
using bytes::PutU64;

constexpr char kExpandTag[] = "Sup: File Expand";
constexpr char kCacheTag[] = "Sup: Record Cache";
constexpr char kLogTag[] = "Sup: RecLog";
constexpr char kLockName[] = "Sup: Record File";
constexpr uint32_t kMainName = 0x280040;
constexpr uint32_t kSubFileName = 0x280041;
constexpr uint32_t kLogName = 0x280042;
constexpr uint32_t kBeginName = 0x280043;
constexpr uint32_t kBannerLine1 = 0x2800BA;
constexpr uint32_t kBannerLine2 = 0x2800BB;
constexpr uint32_t kMainOpenExtra = 0x4;
constexpr uint32_t kSubFileOpen = 0x807;
constexpr uint32_t kSubFileCreate = 0x827;
constexpr uint32_t kLogOpen = 0x86F;
constexpr uint32_t kDefaultCacheKiB = 64;
constexpr uint32_t kMinEntries = 3;
constexpr uint32_t kExpansionBytes = 0x80000;
constexpr uint32_t kRunBytes = 0x4000;
constexpr uint32_t kReplayBytes = 0x100000;  // at most one copy step of a log's write-back
constexpr uint32_t kSpareRecords = 10;
constexpr uint32_t kBannerArea = 512;
constexpr uint32_t kNameBytes = 4096;
// Room left in a name for the patterns' own characters.
constexpr uint32_t kBasePathLimit = kNameBytes - 96;
constexpr uint32_t kDefaultMinFreeMiB = 100;
constexpr uint32_t kRoverPeriod = 1000;
constexpr uint32_t kRoverStack = 0x10000;

// Commit block at the end of the log: the encoded header, the entry count, (record, slot)
// pairs, then a trailer of the body's length, an FNV-1a digest of the body and the marker.
constexpr uint8_t kCommitMarker[8] = {'S', 'u', 'p', 'R', 'L', 'o', 'g', 'C'};
constexpr uint32_t kCommitTrailerBytes = 4 + 8 + sizeof kCommitMarker;
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

std::atomic<uint32_t> changedFlag{0};
std::atomic<uint32_t> minFreeMiB{kDefaultMinFreeMiB};

struct RecordManager {
  SVC_HANDLE timer;
  SVC_SERVICE_THREAD rover;
  uint32_t running;
};
RecordManager manager;

uint64_t Fnv1a(const uint8_t* bytes, size_t count) {
  uint64_t hash = kFnvOffset;
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

SVC_QWORD Qword(uint64_t value) {
  SVC_QWORD q{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value), &q));
  return q;
}

uint32_t ReadAt(SVC_HANDLE file, uint64_t offset, uint32_t count, void* buffer) {
  SVC_QWORD at = Qword(offset);
  return SvcReadFile64(file, &at, count, buffer);
}

uint32_t FileLength(SVC_HANDLE file, uint64_t* length) {
  SVC_QWORD quantity{};
  uint32_t status = SvcGetFileLength64(file, &quantity);
  *length = static_cast<uint64_t>(quantity.high) << 32 | quantity.low;
  return status;
}

uint32_t WriteAt(SVC_HANDLE file, uint64_t offset, uint32_t count, const void* data) {
  SVC_QWORD at = Qword(offset);
  return SvcWriteFile64(file, &at, count, data);
}

uint32_t FormatName(uint32_t id, const char* base, uint32_t number, char* name) {
  const char* pattern = SvcGetMessagePtr(id);
  // Without the catalog every name would be the same marker text.
  if (std::strstr(pattern, "%s") == nullptr) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(Txtsnprintf(name, kNameBytes, pattern, base, static_cast<long>(number)));
  return SVC_OK;
}

uint32_t RecordsPerSubFile(uint32_t recordSize) {
  return RECORD_SUBFILE_LIMIT / recordSize;
}

bool ValidRecordSize(uint32_t recordSize) {
  return recordSize >= RECORD_MIN_SIZE && recordSize <= RECORD_MAX_SIZE;
}

// For the rover: this file and some file have changed since they were last flushed.
void NoteChange(_tagSYSREC* f) {
  f->unflushed.store(1, std::memory_order_relaxed);
  changedFlag.store(1, std::memory_order_relaxed);
}

// A file is marked before it is written, and unmarked before its sync, so a write that a
// failed sync may have lost is synced again by the next flush.
void MarkSubFileWritten(_tagSYSREC* f, uint32_t index) {
  f->unsyncedSubFiles |= uint64_t{1} << index;
}

uint32_t SyncSubFile(_tagSYSREC* f, uint32_t index) {
  const uint64_t bit = uint64_t{1} << index;
  if ((f->unsyncedSubFiles & bit) == 0) return SVC_OK;
  f->unsyncedSubFiles &= ~bit;
  const uint32_t status = SvcFlushFile(f->subFiles[index]);
  if (status != SVC_OK) f->unsyncedSubFiles |= bit;
  return status;
}

uint32_t SyncLog(_tagSYSREC* f) {
  if (f->unsyncedLog == 0) return SVC_OK;
  f->unsyncedLog = 0;
  const uint32_t status = SvcFlushFile(f->logFile);
  if (status != SVC_OK) f->unsyncedLog = 1;
  return status;
}

uint32_t WriteHeader(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint8_t bytes[RECORD_HEADER_BYTES];
  PrvEncodeRecordHeader(f->header, bytes);
  MarkSubFileWritten(f, 0);
  return WriteAt(f->subFiles[0], 0, RECORD_HEADER_BYTES, bytes);
}

// Marks the header changed on disk before a change that the header counts is made, so a
// process that dies afterwards leaves a file that opens as unclean. When the mark cannot be
// written the change is not made. In continuous mode the mark waits for the end of the mode.
uint32_t MarkHeaderChanged(_tagSYSREC* f) SUP_REQUIRES(f) {
  if (f->header.changed != 0) return SVC_OK;
  f->header.changed = 1;
  if (f->depth != 0 || f->keepsWhole != 0) return SVC_OK;
  uint32_t status = WriteHeader(f);
  if (status != SVC_OK) f->header.changed = 0;
  return status;
}

// For header fields set from outside: the change is kept in memory even when the mark
// cannot be written (the next flush writes the header), and the failure is reported.
uint32_t SignalHeaderChange(_tagSYSREC* f) SUP_REQUIRES(f) {
  NoteChange(f);
  if (f->header.changed != 0) return SVC_OK;
  uint32_t status = MarkHeaderChanged(f);
  f->header.changed = 1;
  return status;
}

// ---- Sub-files ----

uint32_t CreateSubFile(_tagSYSREC* f, uint32_t index, const char* name) SUP_REQUIRES(f) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(f->pathMap, name, kSubFileCreate, &file);
  if (status != SVC_OK) return status;
  RecordHeader copy = f->header;
  copy.present = 0;
  copy.freeCount = 0;
  copy.freeHead = RECORD_NO_RECORD;
  copy.changed = 0;
  copy.subFiles = index + 1;
  uint8_t bytes[RECORD_HEADER_BYTES];
  PrvEncodeRecordHeader(copy, bytes);
  MarkSubFileWritten(f, index);
  status = WriteAt(file, 0, RECORD_HEADER_BYTES, bytes);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcCloseFile(file));
    return status;
  }
  f->subFiles[index] = file;
  f->header.subFiles = index + 1;
  f->header.changed = 1;
  return SVC_OK;
}

// A record in a sub-file that was never created cannot be read, so reads do not create one.
uint32_t Locate(_tagSYSREC* f, uint32_t record, bool forWrite, SVC_HANDLE* file, uint64_t* offset)
    SUP_REQUIRES(f) {
  const uint32_t perSub = f->header.perSubFile;
  const uint32_t index = record / perSub;
  const uint32_t failure = forWrite ? SVC_SHORT_WRITE : SVC_SHORT_READ;
  if (index >= RECORD_MAX_SUBFILES) return failure;
  if (f->subFiles[index] == 0) {
    if (!forWrite && index >= f->header.subFiles) return SVC_SHORT_READ;
    char name[kNameBytes];
    uint32_t status = FormatName(kSubFileName, f->basePath, index, name);
    if (status != SVC_OK) return status;
    if (index < f->header.subFiles) {
      status = SvcOpenFile(f->pathMap, name, kSubFileOpen, &f->subFiles[index]);
    } else {
      status = CreateSubFile(f, index, name);
    }
    if (status != SVC_OK) return status;
  }
  if (forWrite) MarkSubFileWritten(f, index);
  *file = f->subFiles[index];
  *offset = RECORD_HEADER_BYTES + static_cast<uint64_t>(record % perSub) * f->header.recordSize;
  return SVC_OK;
}

// ---- Continuous-mode log ----

constexpr uint64_t kFreePlace = ~0ull;
constexpr uint32_t kFirstTableBits = 10;

uint32_t Place(uint32_t record, uint32_t bits) {
  return (record * 0x9E3779B1u) >> (32 - bits);
}

bool FindLogSlot(const _tagSYSREC* f, uint32_t record, uint32_t* slot) {
  if (f->logTable == nullptr) return false;
  const uint32_t mask = (1u << f->logTableBits) - 1;
  for (uint32_t at = Place(record, f->logTableBits);; at = (at + 1) & mask) {
    const uint64_t pair = f->logTable[at];
    if (pair == kFreePlace) return false;
    if (static_cast<uint32_t>(pair >> 32) != record) continue;
    *slot = static_cast<uint32_t>(pair);
    return true;
  }
}

void PutLogPlace(uint64_t* table, uint32_t bits, uint64_t pair) {
  const uint32_t mask = (1u << bits) - 1;
  uint32_t at = Place(static_cast<uint32_t>(pair >> 32), bits);
  while (table[at] != kFreePlace) at = (at + 1) & mask;
  table[at] = pair;
}

// Room for one more pair, so that adding it cannot fail.
uint32_t ReserveLogPlace(_tagSYSREC* f) {
  if (f->logTable != nullptr && 2ull * (f->logTableUsed + 1) <= 1ull << f->logTableBits) {
    return SVC_OK;
  }
  const uint32_t bits = f->logTable == nullptr ? kFirstTableBits : f->logTableBits + 1;
  if (bits > 30) return SVC_NO_MEMORY;
  void* block = nullptr;
  uint32_t status =
      SvcAllocateMemory(static_cast<uint32_t>(sizeof(uint64_t) << bits), 0, kLogTag, &block);
  if (status != SVC_OK) return status;
  auto* table = static_cast<uint64_t*>(block);
  std::memset(table, 0xFF, sizeof(uint64_t) << bits);
  if (f->logTable != nullptr) {
    for (uint64_t i = 0; i < 1ull << f->logTableBits; ++i) {
      if (f->logTable[i] != kFreePlace) PutLogPlace(table, bits, f->logTable[i]);
    }
    SUP_IGNORE_STATUS(SvcReleaseMemory(f->logTable));
  }
  f->logTable = table;
  f->logTableBits = bits;
  return SVC_OK;
}

// After ReserveLogPlace.
void AddLogPlace(_tagSYSREC* f, uint32_t record, uint32_t slot) {
  PutLogPlace(f->logTable, f->logTableBits, static_cast<uint64_t>(record) << 32 | slot);
  ++f->logTableUsed;
}

uint64_t SlotOffset(const _tagSYSREC* f, uint32_t slot) SUP_REQUIRES(f) {
  return static_cast<uint64_t>(slot) * f->header.recordSize;
}

// Room in the log's index for one more entry, so that adding it cannot fail.
uint32_t ReserveLogEntry(_tagSYSREC* f) {
  uint32_t status = ReserveLogPlace(f);
  if (status != SVC_OK) return status;
  if (f->log != nullptr && f->log->count < RECORD_LOG_BLOCK) return SVC_OK;
  void* block = nullptr;
  status = SvcAllocateMemory(sizeof(_tagRECLOG), 0, kLogTag, &block);
  if (status != SVC_OK) return status;
  auto* fresh = static_cast<_tagRECLOG*>(block);
  fresh->next = f->log;
  fresh->count = 0;
  f->log = fresh;
  return SVC_OK;
}

// After ReserveLogEntry.
void AddLogEntry(_tagSYSREC* f, uint32_t record, uint32_t slot) {
  f->log->records[f->log->count] = record;
  f->log->slots[f->log->count] = slot;
  ++f->log->count;
  AddLogPlace(f, record, slot);
}

// Records the log holds are rewritten in their slots, a run of them in slots one after another
// (as a growth left them) in one write; a run of records it does not hold yet (a growth, a run
// of new records) takes the slots behind the last one in one write.
uint32_t LogRecords(_tagSYSREC* f, uint32_t first, uint32_t count, const uint8_t* data)
    SUP_REQUIRES(f) {
  if (f->logCommitted != 0) return SVC_NOT_READY;
  f->unsyncedLog = 1;
  const uint32_t size = f->header.recordSize;
  for (uint32_t i = 0; i < count;) {
    const uint8_t* bytes = data + static_cast<uint64_t>(i) * size;
    uint32_t slot = 0;
    if (FindLogSlot(f, first + i, &slot)) {
      uint32_t held = 1;
      uint32_t next = 0;
      while (i + held < count && FindLogSlot(f, first + i + held, &next) && next == slot + held)
        ++held;
      uint32_t status = WriteAt(f->logFile, SlotOffset(f, slot), held * size, bytes);
      if (status != SVC_OK) return status;
      i += held;
      continue;
    }
    if (f->logSlots >= f->header.perSubFile) return SVC_LOG_FULL;
    const uint32_t room = f->header.perSubFile - f->logSlots;
    uint32_t fresh = 1;
    while (i + fresh < count && fresh < room && !FindLogSlot(f, first + i + fresh, &slot)) ++fresh;
    uint32_t status = WriteAt(f->logFile, SlotOffset(f, f->logSlots), fresh * size, bytes);
    if (status != SVC_OK) return status;
    for (uint32_t k = 0; k < fresh; ++k, ++i) {
      status = ReserveLogEntry(f);
      if (status != SVC_OK) return status;
      AddLogEntry(f, first + i, f->logSlots++);
    }
  }
  return SVC_OK;
}

void FreeLogIndex(_tagSYSREC* f) {
  while (f->log != nullptr) {
    _tagRECLOG* next = f->log->next;
    SUP_IGNORE_STATUS(SvcReleaseMemory(f->log));
    f->log = next;
  }
  if (f->logTable != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->logTable));
  f->logTable = nullptr;
  f->logTableBits = 0;
  f->logTableUsed = 0;
  f->logSlots = 0;
  f->logCommitted = 0;
}

uint32_t CountLogEntries(const _tagSYSREC* f) {
  uint32_t count = 0;
  for (const _tagRECLOG* block = f->log; block != nullptr; block = block->next)
    count += block->count;
  return count;
}

// Appends the commit block behind the last slot and forces the log to disk, records first.
uint32_t WriteCommit(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint32_t status = SyncLog(f);
  if (status != SVC_OK) return status;
  const uint32_t entries = CountLogEntries(f);
  const uint64_t body = RECORD_HEADER_BYTES + 4 + 8ull * entries;
  void* block = nullptr;
  status = SvcAllocateMemory(static_cast<uint32_t>(body + kCommitTrailerBytes), 0, kLogTag, &block);
  if (status != SVC_OK) return status;
  auto* bytes = static_cast<uint8_t*>(block);
  PrvEncodeRecordHeader(f->header, bytes);
  PutU32(bytes + RECORD_HEADER_BYTES, entries);
  uint8_t* at = bytes + RECORD_HEADER_BYTES + 4;
  for (const _tagRECLOG* log = f->log; log != nullptr; log = log->next) {
    for (uint32_t i = 0; i < log->count; ++i, at += 8) {
      PutU32(at, log->records[i]);
      PutU32(at + 4, log->slots[i]);
    }
  }
  PutU32(at, static_cast<uint32_t>(body));
  PutU64(at + 4, Fnv1a(bytes, body));
  std::memcpy(at + 12, kCommitMarker, sizeof kCommitMarker);
  f->unsyncedLog = 1;
  status = WriteAt(f->logFile, SlotOffset(f, f->logSlots),
                   static_cast<uint32_t>(body + kCommitTrailerBytes), bytes);
  SUP_IGNORE_STATUS(SvcReleaseMemory(bytes));
  if (status == SVC_OK) status = SyncLog(f);
  if (status == SVC_OK) f->logCommitted = 1;
  return status;
}

// Rebuilds the log index and the final header from a commit block; SVC_NO_MORE when the log
// has no whole block (the mode never ended, so the main file is as it was at its start).
uint32_t ReadCommit(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint64_t size = 0;
  uint32_t status = FileLength(f->logFile, &size);
  if (status != SVC_OK) return status;
  if (size < kCommitTrailerBytes + RECORD_HEADER_BYTES + 4) return SVC_NO_MORE;
  uint8_t trailer[kCommitTrailerBytes];
  status = ReadAt(f->logFile, size - kCommitTrailerBytes, kCommitTrailerBytes, trailer);
  if (status != SVC_OK) return status;
  const uint32_t body = GetU32(trailer);
  if (std::memcmp(trailer + 12, kCommitMarker, sizeof kCommitMarker) != 0 ||
      body < RECORD_HEADER_BYTES + 4 || body > size - kCommitTrailerBytes) {
    return SVC_NO_MORE;
  }
  const uint64_t start = size - kCommitTrailerBytes - body;
  if (start % f->header.recordSize != 0) return SVC_NO_MORE;
  void* block = nullptr;
  status = SvcAllocateMemory(body, 0, kLogTag, &block);
  if (status != SVC_OK) return status;
  auto* bytes = static_cast<uint8_t*>(block);
  status = ReadAt(f->logFile, start, body, bytes);
  RecordHeader header;
  if (status == SVC_OK && Fnv1a(bytes, body) != GetU64(trailer + 4)) status = SVC_NO_MORE;
  if (status == SVC_OK) status = PrvDecodeRecordHeader(bytes, RECORD_HEADER_BYTES, &header);
  const uint32_t entries = status == SVC_OK ? GetU32(bytes + RECORD_HEADER_BYTES) : 0;
  const uint64_t slots = start / f->header.recordSize;
  if (status == SVC_OK &&
      (header.recordSize != f->header.recordSize ||
       8ull * entries != body - RECORD_HEADER_BYTES - 4 || slots > header.perSubFile)) {
    status = SVC_DAMAGED;
  }
  const uint8_t* at = bytes + RECORD_HEADER_BYTES + 4;
  for (uint32_t i = 0; i < entries && status == SVC_OK; ++i, at += 8) {
    const uint32_t record = GetU32(at);
    const uint32_t slot = GetU32(at + 4);
    uint32_t known = 0;
    if (slot >= slots || record >= header.present || FindLogSlot(f, record, &known)) {
      status = SVC_DAMAGED;
      break;
    }
    status = ReserveLogEntry(f);
    if (status != SVC_OK) break;
    AddLogEntry(f, record, slot);
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(bytes));
  if (status != SVC_OK) {
    FreeLogIndex(f);
    return status;
  }
  f->logSlots = static_cast<uint32_t>(slots);
  f->logCommitted = 1;
  f->header = header;
  f->header.changed = 1;
  return SVC_OK;
}

// ---- Records on disk ----

uint64_t SubFileBytes(const _tagSYSREC* f) SUP_REQUIRES(f) {
  return RECORD_HEADER_BYTES + static_cast<uint64_t>(f->header.perSubFile) * f->header.recordSize;
}

void UnmapSubFile(_tagSYSREC* f, uint32_t index) SUP_REQUIRES(f) {
  OsdUnmapFile(f->mapped[index], SubFileBytes(f));
  f->mapped[index] = nullptr;
  f->mappedInside[index] = 0;
}

void UnmapSubFiles(_tagSYSREC* f) SUP_REQUIRES(f) {
  for (uint32_t i = 0; i < RECORD_MAX_SUBFILES; ++i) UnmapSubFile(f, i);
}

// Whether a byte behind `end` in the page that holds byte `end - 1` is not zero: the file then
// reaches past `end`, since the rest of the page that holds a file's end reads as zeros. Pages
// are taken as 4 KiB, which every page size the system uses is a multiple of, so the bytes
// looked at never leave the real page. The copy faults safely if the file was cut meanwhile.
bool ReachesPast(const _tagSYSREC* f, const uint8_t* map, uint64_t end) SUP_REQUIRES(f) {
  constexpr uint64_t kPageBytes = 4096;
  uint64_t pageEnd = (end - 1) / kPageBytes * kPageBytes + kPageBytes;
  if (pageEnd > SubFileBytes(f)) pageEnd = SubFileBytes(f);
  if (pageEnd <= end) return false;
  uint8_t rest[kPageBytes];
  const auto count = static_cast<uint32_t>(pageEnd - end);
  if (OsdCopyFromMap(rest, map + end, count) != SVC_OK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (rest[i] != 0) return true;
  }
  return false;
}

// A record read from the sub-file's map, which saves a call into the system per record. The
// map spans all a sub-file can hold, but only bytes inside the file are read: past the length
// last asked the length is asked again. Another program may still cut the file shorter than
// that length: the copy out of the map then fails with 22 instead of ending the process, and
// the map goes. The rest of the page that holds the cut file's new end reads as zeros instead
// of faulting, so a record whose last byte is zero is checked against the file's length before
// it is trusted, unless a later byte of its page shows the file goes on (the catalog's object
// records mostly end in zeros, and the length call cost each such read a call into the
// system). Not read (3) when the record is not inside the file or no map can be made (a remote
// file): the caller reads it from the file.
uint32_t ReadMapped(_tagSYSREC* f, uint32_t index, SVC_HANDLE file, uint64_t offset, uint32_t size,
                    uint8_t* buffer) SUP_REQUIRES(f) {
  if (offset + size > f->mappedInside[index]) {
    uint64_t length = 0;
    if (FileLength(file, &length) != SVC_OK || offset + size > length) return SVC_NOT_HANDLED;
    if (f->mapped[index] == nullptr &&
        PrvMapFileForReading(file, SubFileBytes(f), &f->mapped[index]) != SVC_OK)
      return SVC_NOT_HANDLED;
    f->mappedInside[index] = length;
  }
  bool read = OsdCopyFromMap(buffer, f->mapped[index] + offset, size) == SVC_OK;
  if (read && buffer[size - 1] == 0 && !ReachesPast(f, f->mapped[index], offset + size)) {
    uint64_t length = 0;
    read = FileLength(file, &length) == SVC_OK && offset + size <= length;
  }
  if (!read) {
    char name[kNameBytes] = "";
    SUP_IGNORE_STATUS(FormatName(index == 0 ? kMainName : kSubFileName, f->basePath, index, name));
    Msg(TRACE_CRITICAL, "Sup: Record file %s was cut short while in use: no record at %lu", name,
        static_cast<unsigned long>(offset));
    UnmapSubFile(f, index);
    return SVC_DAMAGED;
  }
  ++f->mappedReads;
  return SVC_OK;
}

uint32_t ReadOne(_tagSYSREC* f, uint32_t record, uint8_t* buffer) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  uint32_t slot = 0;
  if (f->depth != 0 && FindLogSlot(f, record, &slot)) {
    return ReadAt(f->logFile, SlotOffset(f, slot), size, buffer);
  }
  SVC_HANDLE file = 0;
  uint64_t offset = 0;
  uint32_t status = Locate(f, record, false, &file, &offset);
  if (status != SVC_OK) return status;
  status = ReadMapped(f, record / f->header.perSubFile, file, offset, size, buffer);
  if (status != SVC_NOT_HANDLED) return status;
  return ReadAt(file, offset, size, buffer);
}

// In continuous mode a record inside the sub-files as the mode found them goes to the log, one
// behind their ends in place (in a batch mode only). Once the commit block is written nothing
// more is written in place either: the block promises what the growth holds.
bool ToLog(const _tagSYSREC* f, uint32_t record) {
  return f->depth != 0 && record < f->modeBase;
}

// Before the first record in place: false, and everything to the log from then on, when the
// begin record cannot be written.
bool BeginRecordOnDisk(_tagSYSREC* f) SUP_REQUIRES(f);

uint32_t WriteOne(_tagSYSREC* f, uint32_t record, const uint8_t* data) SUP_REQUIRES(f) {
  if (f->depth != 0 && record >= f->modeBase) static_cast<void>(BeginRecordOnDisk(f));
  if (ToLog(f, record)) return LogRecords(f, record, 1, data);
  if (f->depth != 0 && f->logCommitted != 0) return SVC_NOT_READY;
  SVC_HANDLE file = 0;
  uint64_t offset = 0;
  uint32_t status = Locate(f, record, true, &file, &offset);
  if (status != SVC_OK) return status;
  return WriteAt(file, offset, f->header.recordSize, data);
}

bool InOneFile(const _tagSYSREC* f, uint32_t first, uint32_t count) SUP_REQUIRES(f) {
  const uint32_t perSub = f->header.perSubFile;
  return static_cast<uint64_t>(first % perSub) + count <= perSub;
}

bool RunInOneFile(const _tagSYSREC* f, uint32_t first, uint32_t count) SUP_REQUIRES(f) {
  return f->depth == 0 && InOneFile(f, first, count);
}

uint32_t ReadRun(_tagSYSREC* f, uint32_t first, uint32_t count, uint8_t* buffer) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  if (RunInOneFile(f, first, count)) {
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint32_t status = Locate(f, first, false, &file, &offset);
    if (status != SVC_OK) return status;
    return ReadAt(file, offset, count * size, buffer);
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = ReadOne(f, first + i, buffer + static_cast<uint64_t>(i) * size);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// With `handOver`, a run written into one sub-file goes to the disk's writing-back at once
// (the log's replay and a mode's growth write a file's new records from start to end, and the
// sync that closes them then waits only for the last of them).
uint32_t WriteRun(_tagSYSREC* f, uint32_t first, uint32_t count, const uint8_t* data,
                  bool handOver = false) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  if (f->depth != 0) {
    if (uint64_t{first} + count > f->modeBase) static_cast<void>(BeginRecordOnDisk(f));
    if (ToLog(f, first)) {
      const uint32_t logged = f->modeBase - first < count ? f->modeBase - first : count;
      uint32_t status = LogRecords(f, first, logged, data);
      if (status != SVC_OK || logged == count) return status;
      first += logged;
      count -= logged;
      data += static_cast<uint64_t>(logged) * size;
    }
    if (f->logCommitted != 0) return SVC_NOT_READY;
  }
  if (InOneFile(f, first, count)) {
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint32_t status = Locate(f, first, true, &file, &offset);
    if (status != SVC_OK) return status;
    status = WriteAt(file, offset, count * size, data);
    if (status == SVC_OK && handOver) PrvStartWriteBack(file, offset, count * size);
    return status;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t status = WriteOne(f, first + i, data + static_cast<uint64_t>(i) * size);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Records first + count - 1 must still be numbers.
bool RunFits(uint32_t first, uint32_t count) {
  return static_cast<uint64_t>(first) + count <= 0x100000000ull;
}

// ---- Cache ----

void Unlink(_tagSYSREC* f, _tagRECCACHE* e) SUP_REQUIRES(f) {
  if (e->previous != nullptr) e->previous->next = e->next;
  if (e->next != nullptr) e->next->previous = e->previous;
  if (f->front == e) f->front = e->next;
  if (f->back == e) f->back = e->previous;
  e->next = nullptr;
  e->previous = nullptr;
}

void PushFront(_tagSYSREC* f, _tagRECCACHE* e) SUP_REQUIRES(f) {
  e->previous = nullptr;
  e->next = f->front;
  if (f->front != nullptr) f->front->previous = e;
  f->front = e;
  if (f->back == nullptr) f->back = e;
}

void MoveToFront(_tagSYSREC* f, _tagRECCACHE* e) SUP_REQUIRES(f) {
  if (f->front == e) return;
  Unlink(f, e);
  PushFront(f, e);
}

bool CommitsEachChange(const _tagSYSREC* f) SUP_REQUIRES(f) {
  return f->keepsWhole != 0 && f->depth == 0;
}

_tagRECCACHE** Bucket(_tagSYSREC* f, uint32_t record) SUP_REQUIRES(f) {
  return &f->buckets[(record * 0x9E3779B1u) >> (32 - f->bucketBits)];
}

_tagRECCACHE* FindEntry(_tagSYSREC* f, uint32_t record) SUP_REQUIRES(f) {
  for (_tagRECCACHE* e = *Bucket(f, record); e != nullptr; e = e->chain) {
    if (e->record == record) return e;
  }
  return nullptr;
}

// Only valid entries are in the buckets.
void Remember(_tagSYSREC* f, _tagRECCACHE* e, uint32_t record) SUP_REQUIRES(f) {
  _tagRECCACHE** bucket = Bucket(f, record);
  e->record = record;
  e->valid = 1;
  e->chain = *bucket;
  *bucket = e;
}

void Forget(_tagSYSREC* f, _tagRECCACHE* e) SUP_REQUIRES(f) {
  if (e->valid == 0) return;
  _tagRECCACHE** at = Bucket(f, e->record);
  while (*at != e) at = &(*at)->chain;
  *at = e->chain;
  e->chain = nullptr;
  e->valid = 0;
}

// A changed record that leaves the cache is written with the changed records cached right
// behind it, as one run: records made one after another leave the cache one after another, and
// each would cost a write of its own. Those written with it stay cached, unchanged.
uint32_t WriteLeaving(_tagSYSREC* f, _tagRECCACHE* e) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  const uint32_t most = kRunBytes / size;
  uint32_t count = 1;
  while (count < most && RunFits(e->record, count + 1)) {
    const _tagRECCACHE* behind = FindEntry(f, e->record + count);
    if (behind == nullptr || behind->dirty == 0) break;
    ++count;
  }
  if (count == 1) return WriteOne(f, e->record, PrvCacheRecordBytes(e));
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(f->run + static_cast<uint64_t>(i) * size,
                PrvCacheRecordBytes(FindEntry(f, e->record + i)), size);
  // In continuous mode the growth leaves the cache from start to end and is handed to the disk
  // as it goes, as the log is, so the sync ahead of the commit block waits only for its last part.
  const uint32_t status = WriteRun(f, e->record, count, f->run, f->depth != 0);
  if (status != SVC_OK) return status;
  for (uint32_t i = 1; i < count; ++i) FindEntry(f, e->record + i)->dirty = 0;
  return SVC_OK;
}

// Without `read` the entry is handed out valid and the caller fills all of its bytes.
uint32_t GetEntry(_tagSYSREC* f, uint32_t record, bool read, _tagRECCACHE** out) SUP_REQUIRES(f) {
  _tagRECCACHE* e = FindEntry(f, record);
  if (e != nullptr) {
    ++f->hits;
    MoveToFront(f, e);
    *out = e;
    return SVC_OK;
  }
  ++f->misses;
  e = f->back;
  // A changed record waits for its commit in the cache.
  if (CommitsEachChange(f)) {
    while (e != nullptr && e->valid != 0 && e->dirty != 0) e = e->previous;
    if (e == nullptr) return SVC_NO_MEMORY;
  }
  if (e->valid != 0 && e->dirty != 0) {
    uint32_t status = WriteLeaving(f, e);
    if (status != SVC_OK) return status;
  }
  Forget(f, e);
  e->dirty = 0;
  e->load = ++f->loads;
  if (read) {
    uint32_t status = ReadOne(f, record, PrvCacheRecordBytes(e));
    if (status != SVC_OK) return status;
  }
  Remember(f, e, record);
  MoveToFront(f, e);
  *out = e;
  return SVC_OK;
}

uint32_t FlushFiles(_tagSYSREC* f) {
  uint32_t first = SVC_OK;
  for (uint32_t i = 0; i < RECORD_MAX_SUBFILES; ++i) {
    if (f->subFiles[i] == 0) continue;
    uint32_t status = SyncSubFile(f, i);
    if (first == SVC_OK) first = status;
  }
  if (f->logFile != 0) {
    uint32_t status = SyncLog(f);
    if (first == SVC_OK) first = status;
  }
  return first;
}

// The header is marked clean only once the records it counts are on disk. What fails stays
// dirty for the next flush; the first failure is the result.
uint32_t WriteBack(_tagSYSREC* f, bool invalidate) SUP_REQUIRES(f) {
  uint32_t first = SVC_OK;
  for (_tagRECCACHE* e = f->front; e != nullptr; e = e->next) {
    if (e->valid != 0 && e->dirty != 0) {
      uint32_t status = WriteOne(f, e->record, PrvCacheRecordBytes(e));
      if (status != SVC_OK) {
        if (first == SVC_OK) first = status;
        continue;
      }
      e->dirty = 0;
    }
    if (invalidate) Forget(f, e);
  }
  uint32_t status = FlushFiles(f);
  if (first == SVC_OK) first = status;
  if (first != SVC_OK || f->header.changed == 0 || f->depth != 0) return first;
  f->header.changed = 0;
  status = WriteHeader(f);
  if (status == SVC_OK) status = SyncSubFile(f, 0);
  if (status != SVC_OK) f->header.changed = 1;
  return status;
}

// Every changed record of the cache to its place; the first failure stops, the records not
// written yet staying changed.
uint32_t WriteChangedInPlace(_tagSYSREC* f) SUP_REQUIRES(f) {
  for (_tagRECCACHE* e = f->front; e != nullptr; e = e->next) {
    if (e->valid == 0 || e->dirty == 0) continue;
    uint32_t status = WriteOne(f, e->record, PrvCacheRecordBytes(e));
    if (status != SVC_OK) return status;
    e->dirty = 0;
  }
  return SVC_OK;
}

// The write-back of a log whose commit block is on disk: until the log is deleted an open
// finishes the write-back again, so the header need not wait for the records' sync and each
// file is synced once. A failure leaves the header to be written again with the next try.
uint32_t WriteBackCommitted(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint32_t status = WriteChangedInPlace(f);
  if (status != SVC_OK) return status;
  const uint32_t changed = f->header.changed;
  f->header.changed = 0;
  if (changed != 0) status = WriteHeader(f);
  if (status == SVC_OK) status = FlushFiles(f);
  if (status != SVC_OK) f->header.changed = changed;
  return status;
}

uint32_t FlushCache(_tagSYSREC* f, bool invalidate) SUP_REQUIRES(f);

uint32_t CountDirty(const _tagSYSREC* f) SUP_REQUIRES(f) {
  uint32_t count = 0;
  for (const _tagRECCACHE* e = f->front; e != nullptr; e = e->next) {
    if (e->valid != 0 && e->dirty != 0) ++count;
  }
  return count;
}

uint32_t SetUpCache(_tagSYSREC* f, uint32_t cacheKiB) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  uint64_t entries = static_cast<uint64_t>(cacheKiB) * 1024 / size;
  if (entries < kMinEntries) entries = kMinEntries;
  uint32_t stride = size;
  SUP_IGNORE_STATUS(SvcAlign64(&stride));
  const uint64_t bytes = entries * stride;
  if (bytes > 0x7FFFFFFF) return SVC_NO_MEMORY;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(bytes), 0, kCacheTag, &block);
  if (status != SVC_OK) return status;
  f->recordBlock = static_cast<uint8_t*>(block);
  const size_t headers = static_cast<size_t>(entries) * sizeof(_tagRECCACHE);
  status = SvcAllocateMemory(static_cast<uint32_t>(headers), 0, kCacheTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, headers);
  f->cacheBlock = static_cast<uint8_t*>(block);
  uint32_t bits = 1;
  while ((1ull << bits) < 2 * entries) ++bits;
  status =
      SvcAllocateMemory(static_cast<uint32_t>(sizeof(_tagRECCACHE*) << bits), 0, kCacheTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, sizeof(_tagRECCACHE*) << bits);
  f->buckets = static_cast<_tagRECCACHE**>(block);
  f->bucketBits = bits;
  f->entries = static_cast<uint32_t>(entries);
  f->cacheKiB = static_cast<uint32_t>(entries * size / 1024);
  for (uint32_t i = 0; i < f->entries; ++i) {
    auto* e = reinterpret_cast<_tagRECCACHE*>(f->cacheBlock) + i;
    e->bytes = f->recordBlock + static_cast<uint64_t>(i) * stride;
    e->previous = f->back;
    if (f->back != nullptr) f->back->next = e;
    if (f->front == nullptr) f->front = e;
    f->back = e;
  }
  return SVC_OK;
}

// ---- Growth ----

uint32_t Expand(_tagSYSREC* f, uint32_t count) SUP_REQUIRES(f) {
  uint32_t freeMiB = 0;
  if (SvcGetDiskFreeSpace(0, f->directory, &freeMiB) == SVC_OK && freeMiB < minFreeMiB.load()) {
    return SVC_DISK_SPACE_LOW;
  }
  uint32_t marked = MarkHeaderChanged(f);
  if (marked != SVC_OK) return marked;
  NoteChange(f);
  const uint32_t step = kExpansionBytes / f->header.recordSize;
  uint32_t status = SVC_OK;
  while (count != 0) {
    const uint32_t chunk = count < step ? count : step;
    status = WriteRun(f, f->header.present, chunk, f->expansion);
    if (status != SVC_OK) break;
    f->header.present += chunk;
    count -= chunk;
  }
  // A file that commits each change writes the grown header with the change's commit; in
  // continuous mode the header reaches the file with the end of the mode, whose commit block
  // forces the log to disk, so nothing is written back here.
  if (!CommitsEachChange(f) && f->depth == 0) SUP_IGNORE_STATUS(WriteBack(f, false));
  return status;
}

// ---- Header creation ----

void BuildBanner(const char* title, char* banner) {
  const char* line1 = SvcGetMessagePtr(kBannerLine1);
  const char* line2 = SvcGetMessagePtr(kBannerLine2);
  char area[kBannerArea];
  // Room for the two lines, three CR LF pairs, the trailer and the terminator.
  const size_t fixed = std::strlen(line1) + std::strlen(line2) + 6 + 4;
  char cut[kBannerArea] = {};
  if (fixed < kBannerArea) Utf8ncpy(cut, title != nullptr ? title : "", kBannerArea - fixed);
  SUP_IGNORE_STATUS(Txtsnprintf(area, kBannerArea, "%s\r\n%s\r\n%s\r\n", cut, line1, line2));
  SUP_IGNORE_STATUS(SvcExpandString(kBannerArea, area));
  size_t length = std::strlen(area);
  if (length > kBannerArea - 4) length = kBannerArea - 4;
  area[length++] = 0x1A;
  area[length++] = '\r';
  area[length++] = '\n';
  area[length] = '\0';
  Utf8ncpy(banner, area, RECORD_BANNER_BYTES);
}

void CreateHeader(const char* title, uint32_t recordSize, RecordHeader* h) {
  std::memset(h, 0, sizeof *h);
  BuildBanner(title, h->banner);
  h->created = SvcGetTimeEx();
  h->createdComplement = ~h->created;
  h->magic1 = RECORD_MAGIC_1;
  h->magic2 = RECORD_MAGIC_2;
  h->freeHead = RECORD_NO_RECORD;
  h->subFiles = 1;
  h->recordSize = recordSize;
  h->perSubFile = RecordsPerSubFile(recordSize);
  const _tagOEMDATA* product = SvcGetOEMDataEx();
  h->productMajor = product->vermajor;
  h->productMinor = product->verminor;
  h->productBuild = product->buildnumber;
}

// Only a file shorter than a header (new or empty) gets a fresh one. A header that cannot be
// read is reported: a fresh header over it would lose every record the file holds.
uint32_t ReadOrCreateHeader(_tagSYSREC* f, const char* title, uint32_t recordSize) {
  uint64_t present = 0;
  uint32_t status = FileLength(f->subFiles[0], &present);
  if (status != SVC_OK) return status;
  uint8_t bytes[RECORD_HEADER_BYTES];
  if (present >= RECORD_HEADER_BYTES) {
    status = ReadAt(f->subFiles[0], 0, RECORD_HEADER_BYTES, bytes);
    if (status != SVC_OK) return status;
  } else {
    if (!ValidRecordSize(recordSize)) return SVC_BAD_ARGUMENT;
    RecordHeader fresh;
    CreateHeader(title, recordSize, &fresh);
    PrvEncodeRecordHeader(fresh, bytes);
    status = WriteAt(f->subFiles[0], 0, RECORD_HEADER_BYTES, bytes);
    if (status != SVC_OK) return status;
    status = ReadAt(f->subFiles[0], 0, RECORD_HEADER_BYTES, bytes);
    if (status != SVC_OK) return status;
  }
  return PrvDecodeRecordHeader(bytes, RECORD_HEADER_BYTES, &f->header);
}

uint32_t BuildDirectory(_tagSYSREC* f) {
  uint32_t status = SvcGetPathName(f->pathMap, f->basePath, kNameBytes, f->directory);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcRemovePathEntry(0, f->directory));
  const size_t length = std::strlen(f->directory);
  if (length + 2 > kNameBytes) return SVC_BAD_ARGUMENT;
  f->directory[length] = '/';
  f->directory[length + 1] = '\0';
  return SVC_OK;
}

// Frees what the object holds, closes its files and releases the handle.
// The handle is withdrawn (or never became ready): nobody else reaches the record.
uint32_t Dismantle(SVC_HANDLE handle, _tagSYSREC* f) SUP_NO_THREAD_SAFETY_ANALYSIS {
  uint32_t first = SVC_OK;
  FreeLogIndex(f);
  if (f->logFile != 0) SUP_IGNORE_STATUS(SvcCloseFile(f->logFile));
  if (f->beginFile != 0) SUP_IGNORE_STATUS(SvcCloseFile(f->beginFile));
  if (f->cacheBlock != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->cacheBlock));
  if (f->recordBlock != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->recordBlock));
  if (f->buckets != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->buckets));
  if (f->expansion != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->expansion));
  if (f->run != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(f->run));
  if (f->lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(f->lock, &f->lockPinned));
  UnmapSubFiles(f);
  for (SVC_HANDLE& file : f->subFiles) {
    if (file == 0) continue;
    uint32_t status = SvcCloseFile(file);
    if (first == SVC_OK) first = status;
    file = 0;
  }
  uint32_t status = SvcReleaseHandle(HANDLE_TYPE_RECORD, handle);
  return first != SVC_OK ? first : status;
}

uint32_t RecoverLog(_tagSYSREC* f);

// Before the handle is ready: nobody else reaches the record.
uint32_t FillObject(_tagSYSREC* f, uint32_t pathMap, const char* basePath, const char* title,
                    uint32_t openFlags, uint32_t cacheKiB, uint32_t recordSize,
                    const char* name) SUP_NO_THREAD_SAFETY_ANALYSIS {
  f->pathMap = pathMap;
  // What an earlier holder of the files wrote may not be on disk yet.
  f->unsyncedSubFiles = ~uint64_t{0};
  f->unsyncedLog = 1;
  Utf8ncpy(f->basePath, basePath, kNameBytes);
  uint32_t status = BuildDirectory(f);
  if (status != SVC_OK) return status;
  status = SvcOpenFile(pathMap, name, openFlags | kMainOpenExtra, &f->subFiles[0]);
  if (status != SVC_OK) return status;
  status = ReadOrCreateHeader(f, title, recordSize);
  if (status != SVC_OK) return status;
  f->openFlags = openFlags;
  f->openedUnclean = f->header.changed != 0 ? 1 : 0;
  void* block = nullptr;
  status = SvcAllocateMemory(kExpansionBytes, 0, kExpandTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, kExpansionBytes);
  f->expansion = static_cast<uint8_t*>(block);
  status = SvcAllocateMemory(kRunBytes, 0, kCacheTag, &block);
  if (status != SVC_OK) return status;
  f->run = static_cast<uint8_t*>(block);
  status = SvcAllocateResourceLockEx(kLockName, &f->lock, &f->lockPinned);
  if (status != SVC_OK) return status;
  status = SetUpCache(f, cacheKiB == 0 ? kDefaultCacheKiB : cacheKiB);
  if (status == SVC_OK) status = RecoverLog(f);
  f->committed = f->header;
  return status;
}

// ---- Handle access ----

// The lock is taken on a flag and the work runs under it, which the analysis cannot carry into
// the work (its annotation names the record it is given).
template <typename Work>
uint32_t WithFile(SVC_HANDLE handle, bool locked, Work work) SUP_NO_THREAD_SAFETY_ANALYSIS {
  PrvPinned<_tagSYSREC, HANDLE_TYPE_RECORD> f(handle);
  if (f.status() != SVC_OK) return f.status();
  uint32_t status = locked ? SvcLockResourceEx(f->lock, f->lockPinned) : SVC_OK;
  if (status == SVC_OK) {
    status = work(f.get());
    if (locked) PrvUnlockResourceOrDie(f->lock, f->lockPinned);
  }
  return status;
}

// ---- Continuous mode ----

bool SameHeader(const RecordHeader& a, const RecordHeader& b) {
  uint8_t first[RECORD_HEADER_BYTES];
  uint8_t second[RECORD_HEADER_BYTES];
  PrvEncodeRecordHeader(a, first);
  PrvEncodeRecordHeader(b, second);
  return std::memcmp(first, second, RECORD_HEADER_BYTES) == 0;
}

// A file that commits each change keeps its log open, and empty on disk, between commits.
// Otherwise the log is made empty, and that and its name are forced to disk before anything is
// logged: a commit block is only a promise once the log's entry in the directory is on disk,
// and an emptying that the disk lost would leave an earlier commit block over newer slots. It is
// written sequential: a long mode's log grows from its start, each whole window of it goes to
// the disk while the mode goes on, and the commit's sync waits only for the last of it.
uint32_t OpenLog(_tagSYSREC* f) {
  if (f->logFile != 0) return SVC_OK;
  char name[kNameBytes];
  uint32_t status = FormatName(kLogName, f->basePath, 0, name);
  if (status != SVC_OK) return status;
  f->unsyncedLog = 0;
  status = SvcOpenFile(f->pathMap, name, kLogOpen | SVC_OPEN_SEQUENTIAL, &f->logFile);
  if (status != SVC_OK) return status;
  status = SvcFlushFile(f->logFile);
  if (status == SVC_OK) status = OsdFlushDirectory(f->directory);
  if (status == SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(SvcCloseFile(f->logFile));
  f->logFile = 0;
  SUP_IGNORE_STATUS(SvcDeleteFile(f->pathMap, name));
  return status;
}

// ---- Begin record ----
//
// The sub-files' lengths at the start of the outermost mode: magic, count, a u64 length per
// sub-file, and an FNV-1a digest of those. What lies behind them is the mode's growth. It is
// forced to disk before anything is written in place, and at the end made invalid and forced to
// disk before it and the log are deleted, so a deletion that the disk lost never cuts what a
// finished mode wrote.

constexpr uint32_t kBeginMagic = 0x4E474542;
constexpr uint32_t kNoGrowthInPlace = 0xFFFFFFFF;
uint32_t BeginBytes(uint32_t count) {
  return 8 + 8 * count + 8;
}

// Clears the magic and forces it to disk: an open passes such a record over.
uint32_t InvalidateBeginRecord(SVC_HANDLE file) {
  const uint8_t cleared[4] = {};
  uint32_t status = WriteAt(file, 0, sizeof cleared, cleared);
  if (status == SVC_OK) status = SvcFlushFile(file);
  return status;
}

// The count of sub-files of a whole record read from `file` into `bytes`; 0 for a record that is
// torn, made invalid or not one at all.
uint32_t ReadBeginRecord(SVC_HANDLE file, uint8_t (&bytes)[RECORD_BEGIN_BYTES_MOST]) {
  uint64_t size = 0;
  if (FileLength(file, &size) != SVC_OK || size < BeginBytes(1) || size > sizeof bytes ||
      ReadAt(file, 0, static_cast<uint32_t>(size), bytes) != SVC_OK ||
      GetU32(bytes) != kBeginMagic) {
    return 0;
  }
  const uint32_t count = GetU32(bytes + 4);
  if (count == 0 || count > RECORD_MAX_SUBFILES || size != BeginBytes(count) ||
      Fnv1a(bytes, 8 + 8 * count) != GetU64(bytes + 8 + 8 * count)) {
    return 0;
  }
  return count;
}

// Fills the begin record from the sub-files as they stand and gives the first record number
// behind their ends: the last sub-file's records rounded up, so a record the file holds in part
// is never written in place.
uint32_t PrepareBeginRecord(_tagSYSREC* f, uint32_t* base) SUP_REQUIRES(f) {
  const uint32_t count = f->header.subFiles;
  const uint32_t perSub = f->header.perSubFile;
  const uint32_t size = f->header.recordSize;
  if (count == 0 || count > RECORD_MAX_SUBFILES || uint64_t{count - 1} * perSub > 0xFFFFFFFFull)
    return SVC_BAD_ARGUMENT;
  uint8_t* bytes = f->beginRecord;
  PutU32(bytes, kBeginMagic);
  PutU32(bytes + 4, count);
  uint64_t last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint32_t status = Locate(f, i * perSub, false, &file, &offset);
    if (status == SVC_OK) status = FileLength(file, &last);
    if (status != SVC_OK) return status;
    PutU64(bytes + 8 + 8 * i, last);
  }
  PutU64(bytes + 8 + 8 * count, Fnv1a(bytes, 8 + 8 * count));
  const uint64_t inLast =
      last > RECORD_HEADER_BYTES ? (last - RECORD_HEADER_BYTES + size - 1) / size : 0;
  uint64_t held = uint64_t{count - 1} * perSub + inLast;
  if (held < f->header.present) held = f->header.present;
  *base = held < kNoGrowthInPlace ? static_cast<uint32_t>(held) : kNoGrowthInPlace;
  return SVC_OK;
}

uint32_t WriteBeginRecord(_tagSYSREC* f) SUP_REQUIRES(f) {
  char name[kNameBytes];
  uint32_t status = FormatName(kBeginName, f->basePath, 0, name);
  if (status == SVC_OK) status = SvcOpenFile(f->pathMap, name, kLogOpen, &f->beginFile);
  if (status != SVC_OK) return status;
  status = WriteAt(f->beginFile, 0, BeginBytes(GetU32(f->beginRecord + 4)), f->beginRecord);
  if (status == SVC_OK) status = SvcFlushFile(f->beginFile);
  if (status == SVC_OK) status = OsdFlushDirectory(f->directory);
  if (status == SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(SvcCloseFile(f->beginFile));
  f->beginFile = 0;
  SUP_IGNORE_STATUS(SvcDeleteFile(f->pathMap, name));
  return status;
}

bool BeginRecordOnDisk(_tagSYSREC* f) SUP_REQUIRES(f) {
  if (f->beginFile != 0) return true;
  if (f->modeBase == kNoGrowthInPlace) return false;
  const uint32_t status = WriteBeginRecord(f);
  if (status == SVC_OK) return true;
  Msg(TRACE_RESOURCE, "Sup: Record file %s: its mode's growth goes to the log (status %u)",
      f->basePath, status);
  f->modeBase = kNoGrowthInPlace;
  return false;
}

// Makes the record invalid on disk, then deletes it. A failure keeps it (and the mode) for
// another try.
uint32_t EndBeginRecord(_tagSYSREC* f) {
  if (f->beginFile == 0) return SVC_OK;
  const uint32_t status = InvalidateBeginRecord(f->beginFile);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcCloseFile(f->beginFile));
  f->beginFile = 0;
  char name[kNameBytes];
  // An invalid record that stays is passed over by an open.
  if (FormatName(kBeginName, f->basePath, 0, name) == SVC_OK &&
      SvcDeleteFile(f->pathMap, name) == SVC_OK)
    SUP_IGNORE_STATUS(OsdFlushDirectory(f->directory));
  return SVC_OK;
}

// The sub-files back to the lengths of the begin record, those made since deleted, all of it on
// disk before the record goes.
uint32_t CutGrowth(_tagSYSREC* f, const uint8_t* bytes, uint32_t count) SUP_REQUIRES(f) {
  const uint32_t perSub = f->header.perSubFile;
  uint32_t status = SVC_OK;
  for (uint32_t i = 0; i < count && i < f->header.subFiles && status == SVC_OK; ++i) {
    const uint64_t begun = GetU64(bytes + 8 + 8 * i);
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    status = Locate(f, i * perSub, false, &file, &offset);
    if (status == SVC_OK) status = FileLength(file, &length);
    if (status != SVC_OK || length <= begun) continue;
    const SVC_QWORD end = Qword(begun);
    status = SvcSetEndOfFile64(file, &end);
    if (status == SVC_OK) status = SvcFlushFile(file);
  }
  for (uint32_t i = count; i < RECORD_MAX_SUBFILES && status == SVC_OK; ++i) {
    char name[kNameBytes];
    status = FormatName(kSubFileName, f->basePath, i, name);
    if (status == SVC_OK && f->subFiles[i] == 0 && SvcDoesFileExist(f->pathMap, name) == SVC_OK)
      status = SvcDeleteFile(f->pathMap, name);
  }
  return status;
}

// At an open, once the log is dealt with: a valid begin record without a committed log means the
// mode never ended (or the files are a copy taken during it), so its growth is cut. A reader
// leaves the files as they are: it sees the records of the mode's start.
uint32_t RecoverBegin(_tagSYSREC* f, bool committed) SUP_REQUIRES(f) {
  char name[kNameBytes];
  uint32_t status = FormatName(kBeginName, f->basePath, 0, name);
  if (status != SVC_OK) return status;
  if (SvcDoesFileExist(f->pathMap, name) != SVC_OK) return SVC_OK;
  if ((f->openFlags & SVC_OPEN_ACCESS_MASK) == SVC_OPEN_READ) return SVC_OK;
  SVC_HANDLE file = 0;
  status = SvcOpenFile(f->pathMap, name, SVC_OPEN_READ | SVC_OPEN_WRITE, &file);
  if (status != SVC_OK) return status;
  uint8_t bytes[RECORD_BEGIN_BYTES_MOST];
  const uint32_t count = ReadBeginRecord(file, bytes);
  if (count != 0 && !committed) {
    status = CutGrowth(f, bytes, count);
    if (status == SVC_OK) {
      Msg(TRACE_RESOURCE, "Sup: Record file %s: the growth of a mode that did not end is cut off",
          f->basePath);
    }
  }
  if (status == SVC_OK && count != 0) status = InvalidateBeginRecord(file);
  SUP_IGNORE_STATUS(SvcCloseFile(file));
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Sup: Record file %s: its begin record cannot be dealt with (status %u)",
        f->basePath, status);
    return status;
  }
  if (SvcDeleteFile(f->pathMap, name) == SVC_OK) SUP_IGNORE_STATUS(OsdFlushDirectory(f->directory));
  return SVC_OK;
}

// A batch mode (no copy of the files is taken while it lasts) writes its growth in place; a mode
// for a copy sends everything to the log, so a copy never holds growth. A copy's begin within a
// batch stops the growth in place unless some was written, whose begin record the copy then
// holds.
uint32_t BeginContinuous(_tagSYSREC* f, bool batch) SUP_REQUIRES(f) {
  if (f->depth != 0) {
    ++f->depth;
    if (!batch && f->beginFile == 0) f->modeBase = kNoGrowthInPlace;
    return SVC_OK;
  }
  uint32_t status = FlushCache(f, false);
  if (status == SVC_OK) status = OpenLog(f);
  if (status != SVC_OK) return status;
  // The flush left the header on disk as it stands.
  f->committed = f->header;
  uint32_t base = kNoGrowthInPlace;
  if (batch && PrepareBeginRecord(f, &base) != SVC_OK) base = kNoGrowthInPlace;
  f->modeBase = base;
  f->depth = 1;
  return SVC_OK;
}

// The log's entries oldest first: its blocks are kept newest first, and records made one after
// another sit in blocks one after another.
struct LogWalk {
  const _tagRECLOG** blocks;
  uint32_t count;
  uint32_t block;
  uint32_t index;

  bool Done() const { return block == count; }
  uint32_t Record() const { return blocks[block]->records[index]; }
  uint32_t Slot() const { return blocks[block]->slots[index]; }
  void Skip() {
    while (block < count && index == blocks[block]->count) {
      ++block;
      index = 0;
    }
  }
  void Next() {
    ++index;
    Skip();
  }
};

uint32_t StartLogWalk(const _tagSYSREC* f, LogWalk* walk) {
  uint32_t count = 0;
  for (const _tagRECLOG* log = f->log; log != nullptr; log = log->next) ++count;
  *walk = LogWalk{nullptr, count, 0, 0};
  if (count == 0) return SVC_OK;
  void* block = nullptr;
  const uint32_t status = SvcAllocateMemory(
      static_cast<uint32_t>(count * sizeof(const _tagRECLOG*)), 0, kLogTag, &block);
  if (status != SVC_OK) return status;
  walk->blocks = static_cast<const _tagRECLOG**>(block);
  uint32_t at = count;
  for (const _tagRECLOG* log = f->log; log != nullptr; log = log->next) walk->blocks[--at] = log;
  walk->Skip();
  return SVC_OK;
}

// Runs outside the mode, so every record goes to its sub-file. Entries that name consecutive
// records in consecutive slots are copied as one run, oldest first, so that a file's new records
// are written from start to end. A record that cannot be read back is passed over; a failed
// write stops, leaving log and index whole for another try.
uint32_t ReplayLog(_tagSYSREC* f) SUP_REQUIRES(f) {
  const uint32_t size = f->header.recordSize;
  const uint32_t most = size < kReplayBytes ? kReplayBytes / size : 1;
  void* block = nullptr;
  LogWalk walk{};
  uint32_t status = SvcAllocateMemory(most * size, 0, kExpandTag, &block);
  if (status == SVC_OK) status = StartLogWalk(f, &walk);
  auto* buffer = static_cast<uint8_t*>(block);
  while (status == SVC_OK && !walk.Done()) {
    const uint64_t record = walk.Record();
    const uint64_t slot = walk.Slot();
    LogWalk rest = walk;
    uint32_t run = 1;
    for (rest.Next();
         !rest.Done() && run < most && rest.Record() == record + run && rest.Slot() == slot + run;
         rest.Next())
      ++run;
    const uint64_t offset = SlotOffset(f, walk.Slot());
    if (ReadAt(f->logFile, offset, run * size, buffer) == SVC_OK) {
      status = WriteRun(f, walk.Record(), run, buffer, true);
    } else {
      LogWalk one = walk;
      for (uint32_t k = 0; k < run && status == SVC_OK; ++k, one.Next()) {
        if (ReadAt(f->logFile, SlotOffset(f, one.Slot()), size, buffer) == SVC_OK)
          status = WriteOne(f, one.Record(), buffer);
      }
    }
    walk = rest;
  }
  if (walk.blocks != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(walk.blocks));
  if (buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(buffer));
  return status;
}

// The deletion of a log that holds anything is forced to disk: a log that came back after a
// crash would be written back over what was written in place since. An empty one is discarded
// by an open.
uint32_t DeleteLog(_tagSYSREC* f) {
  uint64_t length = 1;
  if (FileLength(f->logFile, &length) != SVC_OK) length = 1;
  uint32_t status = SvcCloseFile(f->logFile);
  f->logFile = 0;
  FreeLogIndex(f);
  char name[kNameBytes];
  if (FormatName(kLogName, f->basePath, 0, name) == SVC_OK) {
    uint32_t deleted = SvcDeleteFile(f->pathMap, name);
    if (deleted == SVC_OK && length != 0) deleted = OsdFlushDirectory(f->directory);
    if (status == SVC_OK) status = deleted;
  }
  return status;
}

// Empties the log of a file that commits each change for its next commit, and forces that to
// disk for the same reason as a deletion. A log that cannot be emptied goes.
uint32_t ClearLog(_tagSYSREC* f) {
  const SVC_QWORD empty = Qword(0);
  uint32_t status = SvcSetEndOfFile64(f->logFile, &empty);
  if (status == SVC_OK) status = SvcFlushFile(f->logFile);
  if (status != SVC_OK) return DeleteLog(f);
  FreeLogIndex(f);
  f->unsyncedLog = 0;
  return SVC_OK;
}

// ---- Commits of a file that keeps its changes whole ----

// A record the commit promises must have its place in the file.
uint32_t CheckPlaces(_tagSYSREC* f) SUP_REQUIRES(f) {
  for (_tagRECCACHE* e = f->front; e != nullptr; e = e->next) {
    if (e->valid == 0 || e->dirty == 0) continue;
    if (e->record >= f->header.present) return SVC_SHORT_WRITE;
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint32_t status = Locate(f, e->record, true, &file, &offset);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Drops every change since the last commit: the changed records leave the cache and the header
// is the committed one again, but for sub-files made meanwhile, which exist now.
void Undo(_tagSYSREC* f) SUP_REQUIRES(f) {
  for (_tagRECCACHE* e = f->front; e != nullptr; e = e->next) {
    if (e->dirty == 0) continue;
    e->dirty = 0;
    Forget(f, e);
  }
  const uint32_t subFiles = f->header.subFiles;
  f->header = f->committed;
  if (subFiles > f->header.subFiles) {
    f->header.subFiles = subFiles;
    f->header.changed = 1;
  }
  if (f->logFile != 0) SUP_IGNORE_STATUS(ClearLog(f));
}

// The commit is whole in the log: its records and the header are written in place, and the
// log goes once they are on disk. A failure keeps the log and the records still to be written
// for another try; a process that dies meanwhile finishes the commit when the file is opened.
uint32_t FinishCommit(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint32_t status = WriteChangedInPlace(f);
  if (status != SVC_OK) return status;
  status = WriteHeader(f);
  if (status == SVC_OK) status = FlushFiles(f);
  if (status != SVC_OK) return status;
  f->committed = f->header;
  return ClearLog(f);
}

// SVC_OK once the commit is whole in the log, since from then on it holds whatever comes;
// *placing is then the status of writing it in place.
uint32_t Commit(_tagSYSREC* f, bool* undone, uint32_t* placing) SUP_REQUIRES(f) {
  *undone = false;
  *placing = SVC_OK;
  if (f->logCommitted != 0) {
    *placing = FinishCommit(f);
    return SVC_OK;
  }
  if (f->header.changed == 0 && CountDirty(f) == 0) return SVC_OK;
  uint32_t status = CheckPlaces(f);
  if (status == SVC_OK) status = OpenLog(f);
  for (_tagRECCACHE* e = f->front; e != nullptr && status == SVC_OK; e = e->next) {
    if (e->valid != 0 && e->dirty != 0)
      status = LogRecords(f, e->record, 1, PrvCacheRecordBytes(e));
  }
  if (status == SVC_OK) {
    // Every commit leaves a file that needs nothing more, so its header says clean.
    f->header.changed = 0;
    status = WriteCommit(f);
  }
  if (status != SVC_OK) {
    Undo(f);
    *undone = true;
    return status;
  }
  *placing = FinishCommit(f);
  return SVC_OK;
}

uint32_t FlushCache(_tagSYSREC* f, bool invalidate) SUP_REQUIRES(f) {
  if (!CommitsEachChange(f)) return WriteBack(f, invalidate);
  bool undone = false;
  uint32_t placing = SVC_OK;
  uint32_t status = Commit(f, &undone, &placing);
  if (status == SVC_OK) status = placing;
  if (status != SVC_OK || !invalidate) return status;
  for (_tagRECCACHE* e = f->front; e != nullptr; e = e->next) Forget(f, e);
  return SVC_OK;
}

uint32_t EndContinuous(_tagSYSREC* f) SUP_REQUIRES(f) {
  if (f->depth == 0) return SVC_BAD_ARGUMENT;
  // After a failed write-back the log is sealed; records changed since wait in the cache.
  uint32_t status = f->logCommitted != 0 ? SVC_OK : FlushCache(f, false);
  if (status != SVC_OK) return status;
  if (--f->depth != 0) return SVC_OK;
  // The flush forced the records written in place to disk, so the commit block that promises
  // them follows them. A mode that changed nothing has nothing to commit: its empty log goes, as
  // an open would discard it.
  if (f->logCommitted == 0 && f->log == nullptr && SameHeader(f->header, f->committed)) {
    status = EndBeginRecord(f);
    if (status != SVC_OK) {
      f->depth = 1;
      return status;
    }
    return DeleteLog(f);
  }
  status = f->logCommitted != 0 ? SVC_OK : WriteCommit(f);
  if (status == SVC_OK) status = ReplayLog(f);
  if (status == SVC_OK) status = WriteBackCommitted(f);
  if (status == SVC_OK) status = EndBeginRecord(f);
  if (status != SVC_OK) {
    f->depth = 1;
    return status;
  }
  f->committed = f->header;
  return DeleteLog(f);
}

// The commit point of the mode's end, ahead of the end: the changes go to the log and its
// commit block is forced to disk, so that from here an open finishes them whatever comes, and
// the end only writes them back. Nothing is done within a nested begin, nor for a mode that
// changed nothing (its end deletes the empty log).
uint32_t CommitContinuous(_tagSYSREC* f) SUP_REQUIRES(f) {
  if (f->depth == 0) return SVC_BAD_ARGUMENT;
  if (f->depth != 1 || f->logCommitted != 0) return SVC_OK;
  // As at the end: the flush forces the records written in place ahead of the commit block.
  const uint32_t status = FlushCache(f, false);
  if (status != SVC_OK) return status;
  if (f->log == nullptr && SameHeader(f->header, f->committed)) return SVC_OK;
  return WriteCommit(f);
}

// A log left by a process that ended in continuous mode: with a whole commit block its
// write-back is finished now, without one it is discarded.
uint32_t RecoverLog(_tagSYSREC* f) SUP_REQUIRES(f) {
  char name[kNameBytes];
  uint32_t status = FormatName(kLogName, f->basePath, 0, name);
  if (status != SVC_OK) return status;
  if (SvcDoesFileExist(f->pathMap, name) != SVC_OK) return RecoverBegin(f, false);
  const bool readOnly = (f->openFlags & SVC_OPEN_ACCESS_MASK) == SVC_OPEN_READ;
  status = SvcOpenFile(f->pathMap, name, readOnly ? SVC_OPEN_READ : SVC_OPEN_READ | SVC_OPEN_WRITE,
                       &f->logFile);
  if (status != SVC_OK) return status;
  status = ReadCommit(f);
  if (status == SVC_NO_MORE) {
    FreeLogIndex(f);
    if (readOnly) {
      SUP_IGNORE_STATUS(SvcCloseFile(f->logFile));
      f->logFile = 0;
      return SVC_OK;
    }
    status = RecoverBegin(f, false);
    return status == SVC_OK ? DeleteLog(f) : status;
  }
  if (status == SVC_OK && readOnly) status = SVC_NOT_READY;
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "Sup: Record file %s has a log that cannot be written back (status %u)",
        f->basePath, status);
    return status;
  }
  Msg(TRACE_RESOURCE, "Sup: Record file %s: finishing the write-back of its log", f->basePath);
  status = ReplayLog(f);
  if (status == SVC_OK) status = WriteBackCommitted(f);
  if (status == SVC_OK) status = RecoverBegin(f, true);
  if (status != SVC_OK) return status;
  return DeleteLog(f);
}

uint32_t CloseObject(_tagSYSREC* f) SUP_REQUIRES(f) {
  uint32_t first = SVC_OK;
  if (f->depth != 0) {
    f->depth = 1;
    first = EndContinuous(f);
  }
  uint32_t status = FlushCache(f, true);
  if (first == SVC_OK) first = status;
  // The empty log of a file that commits each change goes with the file; one that holds a
  // commit still to be written in place stays for the next open.
  if (f->logFile != 0 && f->logCommitted == 0 && f->depth == 0) {
    status = DeleteLog(f);
    if (first == SVC_OK) first = status;
  }
  const uint32_t lost = CountDirty(f);
  if (lost != 0) {
    Msg(TRACE_CRITICAL, "Sup: Record file %s closed with %u records not written (status %u)",
        f->basePath, lost, first);
  }
  return first;
}

}  // namespace

// ---- Header codec ----

void PrvEncodeRecordHeader(const RecordHeader& h, uint8_t* b) {
  std::memset(b, 0, RECORD_HEADER_BYTES);
  std::memcpy(b, h.banner, RECORD_BANNER_BYTES);
  const uint32_t fields[] = {h.created,    h.magic1,    h.createdComplement, h.active,
                             h.present,    h.freeCount, h.freeHead,          h.magic2,
                             h.recordSize, h.changed,   h.subFiles,          h.reserved,
                             h.perSubFile, h.version};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) PutU32(b + 128 + 4 * i, fields[i]);
  std::memcpy(b + 184, h.spare, RECORD_SPARE_BYTES);
  PutU32(b + 248, h.productMajor);
  PutU32(b + 252, h.productMinor);
  PutU32(b + 256, h.productBuild);
  std::memcpy(b + 260, h.owner, RECORD_OWNER_BYTES);
}

void PrvDecodeRecordHeaderFields(const uint8_t* b, RecordHeader* h) {
  std::memcpy(h->banner, b, RECORD_BANNER_BYTES);
  uint32_t* fields[] = {&h->created,    &h->magic1,    &h->createdComplement, &h->active,
                        &h->present,    &h->freeCount, &h->freeHead,          &h->magic2,
                        &h->recordSize, &h->changed,   &h->subFiles,          &h->reserved,
                        &h->perSubFile, &h->version};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
    *fields[i] = GetU32(b + 128 + 4 * i);
  std::memcpy(h->spare, b + 184, RECORD_SPARE_BYTES);
  h->productMajor = GetU32(b + 248);
  h->productMinor = GetU32(b + 252);
  h->productBuild = GetU32(b + 256);
  std::memcpy(h->owner, b + 260, RECORD_OWNER_BYTES);
}

uint32_t PrvDecodeRecordHeader(const uint8_t* bytes, uint32_t size, RecordHeader* header) {
  if (header == nullptr) return SVC_BAD_ARGUMENT;
  if (size < RECORD_HEADER_BYTES) return SVC_SHORT_READ;
  if (bytes == nullptr) return SVC_BAD_ARGUMENT;
  RecordHeader h;
  PrvDecodeRecordHeaderFields(bytes, &h);
  if (h.createdComplement != ~h.created) return SVC_DAMAGED;
  if (std::memchr(h.banner, 0, RECORD_BANNER_BYTES) == nullptr) return SVC_DAMAGED;
  if (!ValidRecordSize(h.recordSize) || h.perSubFile != RecordsPerSubFile(h.recordSize)) {
    return SVC_DAMAGED;
  }
  if (h.subFiles == 0 || h.subFiles > RECORD_MAX_SUBFILES) return SVC_DAMAGED;
  const uint64_t capacity = static_cast<uint64_t>(RECORD_MAX_SUBFILES) * h.perSubFile;
  if (h.present > capacity || h.active > h.present || h.freeCount > h.present - h.active) {
    return SVC_DAMAGED;
  }
  const bool chainEmpty = h.freeHead == RECORD_NO_RECORD;
  if (chainEmpty != (h.freeCount == 0)) return SVC_DAMAGED;
  if (!chainEmpty && h.freeHead >= h.present) return SVC_DAMAGED;
  *header = h;
  return SVC_OK;
}

// ---- Calls on a locked file ----

// Through the lock's handle, which carries no annotation.
uint32_t PrvLockRecordFile(_tagSYSREC* file) SUP_NO_THREAD_SAFETY_ANALYSIS {
  return SvcLockResourceEx(file->lock, file->lockPinned);
}

uint32_t PrvUnlockRecordFile(_tagSYSREC* file) SUP_NO_THREAD_SAFETY_ANALYSIS {
  return SvcUnlockResourceEx(file->lock, file->lockPinned);
}

uint32_t PrvGetCacheRecord(_tagSYSREC* file, uint32_t record, _tagRECCACHE** entry) {
  if (file == nullptr || entry == nullptr) return SVC_BAD_ARGUMENT;
  return GetEntry(file, record, true, entry);
}

void PrvMarkCacheRecordDirty(_tagSYSREC* file, _tagRECCACHE* entry) {
  MoveToFront(file, entry);
  NoteChange(file);
  entry->dirty = 1;
}

uint32_t PrvAllocateRecord(_tagSYSREC* f, uint32_t* record, _tagRECCACHE** entry) {
  if (f == nullptr || record == nullptr || entry == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t marked = MarkHeaderChanged(f);
  if (marked != SVC_OK) return marked;
  NoteChange(f);
  RecordHeader& h = f->header;
  _tagRECCACHE* e = nullptr;
  uint32_t number = 0;
  if (h.freeHead != RECORD_NO_RECORD) {
    number = h.freeHead;
    uint32_t status = GetEntry(f, number, true, &e);
    if (status != SVC_OK) return status;
    const uint8_t* bytes = PrvCacheRecordBytes(e);
    const uint32_t next = GetU32(bytes + 4);
    if (GetU32(bytes) != RECORD_RELEASED || h.freeCount == 0) return SVC_DAMAGED;
    if (next != RECORD_NO_RECORD ? next >= h.present || h.freeCount == 1 : h.freeCount != 1) {
      return SVC_DAMAGED;
    }
    h.freeHead = next;
    ++h.active;
    --h.freeCount;
  } else {
    if (static_cast<uint64_t>(h.active) + kSpareRecords > h.present) {
      uint32_t status = Expand(f, kExpansionBytes / h.recordSize);
      if (status != SVC_OK) return status;
      // The growth wrote the header back clean: mark it again before the count changes.
      status = MarkHeaderChanged(f);
      if (status != SVC_OK) return status;
    }
    number = h.active;
    uint32_t status = GetEntry(f, number, false, &e);
    if (status != SVC_OK) return status;
    ++h.active;
  }
  std::memset(PrvCacheRecordBytes(e), 0, h.recordSize);
  PrvMarkCacheRecordDirty(f, e);
  *record = number;
  *entry = e;
  return SVC_OK;
}

uint32_t PrvReleaseRecord(_tagSYSREC* f, uint32_t record) {
  if (f == nullptr) return SVC_BAD_ARGUMENT;
  RecordHeader& h = f->header;
  if (h.active == 0 || record >= h.present) return SVC_BAD_ARGUMENT;
  uint32_t status = MarkHeaderChanged(f);
  if (status != SVC_OK) return status;
  NoteChange(f);
  _tagRECCACHE* e = nullptr;
  status = GetEntry(f, record, false, &e);
  if (status != SVC_OK) return status;
  uint8_t* bytes = PrvCacheRecordBytes(e);
  std::memset(bytes, 0, h.recordSize);
  PutU32(bytes, RECORD_RELEASED);
  PutU32(bytes + 4, h.freeHead);
  h.freeHead = record;
  --h.active;
  ++h.freeCount;
  PrvMarkCacheRecordDirty(f, e);
  return SVC_OK;
}

void PrvKeepRecordChangesWhole(_tagSYSREC* f) {
  f->keepsWhole = 1;
}

uint32_t PrvPrepareRecordChange(_tagSYSREC* f) {
  return CommitsEachChange(f) && f->logCommitted != 0 ? FinishCommit(f) : SVC_OK;
}

// A commit that is whole in the log is the change's success; writing it in place is tried
// again before the next change, and its failure is that change's, a flush's or the close's.
uint32_t PrvCommitRecordChanges(_tagSYSREC* f, bool* undone) {
  *undone = false;
  if (!CommitsEachChange(f)) return SVC_OK;
  uint32_t placing = SVC_OK;
  uint32_t status = Commit(f, undone, &placing);
  if (status == SVC_OK && placing != SVC_OK) {
    Msg(TRACE_RESOURCE, "Sup: Record file %s: a commit waits in the log to be written (status %u)",
        f->basePath, placing);
  }
  return status;
}

void PrvSetRecordMinimumFreeSpace(uint32_t megabytes) {
  minFreeMiB.store(megabytes);
}

// ---- Public calls ----

uint32_t SvcOpenRecordFile(uint32_t pathMap, const char* basePath, const char* title,
                           uint32_t openFlags, uint32_t cacheKiB, uint32_t recordSize,
                           SVC_HANDLE* handle) {
  if (handle == nullptr) return SVC_BAD_ARGUMENT;
  *handle = 0;
  if (basePath == nullptr || std::strlen(basePath) >= kBasePathLimit) return SVC_BAD_ARGUMENT;
  char name[kNameBytes];
  uint32_t status = FormatName(kMainName, basePath, 0, name);
  if (status != SVC_OK) return status;
  SVC_HANDLE opened = 0;
  void* object = nullptr;
  status = SvcAllocateHandle(HANDLE_TYPE_RECORD, sizeof(_tagSYSREC), name, &opened, &object);
  if (status != SVC_OK) return status;
  auto* f = static_cast<_tagSYSREC*>(object);
  status = FillObject(f, pathMap, basePath, title, openFlags, cacheKiB, recordSize, name);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_RECORD, opened);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(Dismantle(opened, f));
    return status;
  }
  *handle = opened;
  return SVC_OK;
}

// The lock is held only when it could be taken, which the analysis cannot follow.
uint32_t SvcCloseRecordFile(SVC_HANDLE handle) SUP_NO_THREAD_SAFETY_ANALYSIS {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_RECORD, handle, &object);
  if (status != SVC_OK) return status;
  auto* f = static_cast<_tagSYSREC*>(object);
  status = SvcLockResourceEx(f->lock, f->lockPinned);
  if (status == SVC_OK) {
    status = CloseObject(f);
    PrvUnlockResourceOrDie(f->lock, f->lockPinned);
  }
  uint32_t closed = Dismantle(handle, f);
  return status != SVC_OK ? status : closed;
}

uint32_t SvcReadRecord(SVC_HANDLE handle, uint32_t record, void* buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    _tagRECCACHE* e = nullptr;
    uint32_t status = GetEntry(f, record, true, &e);
    if (status == SVC_OK) std::memcpy(buffer, PrvCacheRecordBytes(e), f->header.recordSize);
    return status;
  });
}

uint32_t SvcWriteRecord(SVC_HANDLE handle, uint32_t record, const void* data) {
  if (data == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    // A record rewritten in place is a change too: files are written back one at a time, so a
    // process killed between two files' write-backs must leave the later file unclean, or its
    // next open would take records that disagree with another file's for sound ones.
    uint32_t status = MarkHeaderChanged(f);
    if (status != SVC_OK) return status;
    _tagRECCACHE* e = nullptr;
    status = GetEntry(f, record, false, &e);
    if (status != SVC_OK) return status;
    std::memcpy(PrvCacheRecordBytes(e), data, f->header.recordSize);
    PrvMarkCacheRecordDirty(f, e);
    return SVC_OK;
  });
}

uint32_t SvcReadMultipleRecords(SVC_HANDLE handle, uint32_t first, uint32_t count, void* buffer) {
  if (buffer == nullptr || !RunFits(first, count)) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    uint32_t status = Locate(f, first, false, &file, &offset);
    if (status != SVC_OK) return SVC_SHORT_READ;
    // Records still dirty after a failed write-back would be read stale from disk.
    status = FlushCache(f, true);
    if (status != SVC_OK) return status;
    return ReadRun(f, first, count, static_cast<uint8_t*>(buffer));
  });
}

uint32_t SvcWriteMultipleRecords(SVC_HANDLE handle, uint32_t first, uint32_t count,
                                 const void* data) {
  if (data == nullptr || !RunFits(first, count)) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    // A dirty entry written back later would overwrite the new records.
    uint32_t status = FlushCache(f, true);
    if (status != SVC_OK) return status;
    SVC_HANDLE file = 0;
    uint64_t offset = 0;
    status = Locate(f, first, true, &file, &offset);
    if (status != SVC_OK) return SVC_SHORT_WRITE;
    return WriteRun(f, first, count, static_cast<const uint8_t*>(data));
  });
}

uint32_t SvcAllocateRecord(SVC_HANDLE handle, uint32_t* record) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    _tagRECCACHE* e = nullptr;
    return PrvAllocateRecord(f, record, &e);
  });
}

uint32_t SvcReleaseRecord(SVC_HANDLE handle, uint32_t record) {
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    return PrvReleaseRecord(f, record);
  });
}

uint32_t SvcFlushRecordCache(SVC_HANDLE handle) {
  return WithFile(handle, true,
                  [](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t { return FlushCache(f, false); });
}

uint32_t SvcFlushAllRecordCaches(void) {
  uint32_t first = SVC_OK;
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_RECORD, &handle) == SVC_OK) {
    uint32_t status = SvcFlushRecordCache(handle);
    // A file being closed cannot be pinned; its close writes it back.
    if (status != SVC_OK && status != SVC_NOT_READY && first == SVC_OK) first = status;
  }
  return first;
}

uint32_t SvcBeginContinuousRecordMode(SVC_HANDLE handle) {
  return WithFile(handle, true,
                  [](_tagSYSREC* f) SUP_REQUIRES(f) { return BeginContinuous(f, false); });
}

uint32_t SvcBeginContinuousRecordBatch(SVC_HANDLE handle) {
  return WithFile(handle, true,
                  [](_tagSYSREC* f) SUP_REQUIRES(f) { return BeginContinuous(f, true); });
}

uint32_t SvcEndContinuousRecordMode(SVC_HANDLE handle) {
  return WithFile(handle, true, EndContinuous);
}

uint32_t SvcCommitContinuousRecordMode(SVC_HANDLE handle) {
  return WithFile(handle, true, CommitContinuous);
}

uint32_t SvcGetRecordFileHeader(SVC_HANDLE handle, void* header) {
  if (header == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    PrvEncodeRecordHeader(f->header, static_cast<uint8_t*>(header));
    return SVC_OK;
  });
}

uint32_t SvcPutRecordFileHeader(SVC_HANDLE handle, const void* header) {
  if (header == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    RecordHeader given;
    PrvDecodeRecordHeaderFields(static_cast<const uint8_t*>(header), &given);
    const RecordHeader kept = f->header;
    given.active = kept.active;
    given.freeCount = kept.freeCount;
    given.freeHead = kept.freeHead;
    given.recordSize = kept.recordSize;
    given.perSubFile = kept.perSubFile;
    given.changed = kept.changed;
    given.subFiles = kept.subFiles;
    given.banner[RECORD_BANNER_BYTES - 1] = '\0';
    // Records present comes from the caller but can never claim more than the file holds.
    const bool fits = given.present <= kept.present &&
                      given.present >= kept.active + kept.freeCount &&
                      (kept.freeHead == RECORD_NO_RECORD || kept.freeHead < given.present);
    if (!fits) given.present = kept.present;
    f->header = given;
    f->header.changed = 0;
    return SignalHeaderChange(f);
  });
}

uint32_t SvcResetRecordCounts(SVC_HANDLE handle) {
  return WithFile(handle, true, [](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    RecordHeader& h = f->header;
    h.active = h.present;
    h.freeCount = 0;
    h.freeHead = RECORD_NO_RECORD;
    return SignalHeaderChange(f);
  });
}

uint32_t SvcSetRecordVersion(SVC_HANDLE handle, uint32_t version) {
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    f->header.version = version;
    return SignalHeaderChange(f);
  });
}

uint32_t SvcGetNumberActiveRecords(SVC_HANDLE handle, uint32_t* count) {
  if (count == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    *count = f->header.active;
    return SVC_OK;
  });
}

uint32_t SvcGetRecordInfo(SVC_HANDLE handle, _tagRECINFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  return WithFile(handle, true, [=](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
    std::memset(info, 0, sizeof *info);
    const RecordHeader h = f->header;
    info->creationTime = h.created;
    info->majorVersion = h.productMajor;
    info->minorVersion = h.productMinor;
    info->buildNumber = h.productBuild;
    info->continuousDepth = f->depth;
    info->openedUnclean = f->openedUnclean;
    for (SVC_HANDLE file : f->subFiles) {
      if (file == 0) continue;
      uint32_t reads = 0;
      uint32_t writes = 0;
      uint32_t status = SvcGetFileInfo(file, &reads, &writes);
      if (status != SVC_OK) return status;
      info->reads += reads;
      info->writes += writes;
    }
    info->reads += f->mappedReads;
    info->cacheKiB = f->cacheKiB;
    info->cacheHits = f->hits;
    info->cacheMisses = f->misses;
    info->subFiles = h.subFiles;
    info->recordsPerSubFile = h.perSubFile;
    info->recordSize = h.recordSize;
    info->freeRecords = h.freeCount;
    info->activeRecords = h.active;
    info->recordsPresent = h.present;
    return SVC_OK;
  });
}

uint32_t SvcLockRecordFile(SVC_HANDLE handle) {
  return WithFile(handle, false, PrvLockRecordFile);
}

uint32_t SvcUnlockRecordFile(SVC_HANDLE handle) {
  return WithFile(handle, false, PrvUnlockRecordFile);
}

uint32_t SvcMarkCacheRecordDirty(SVC_HANDLE handle, _tagRECCACHE* entry) {
  if (entry == nullptr) return SVC_BAD_ARGUMENT;
  // The caller holds the file's lock through SvcLockRecordFile.
  return WithFile(handle, false, [=](_tagSYSREC* f) SUP_NO_THREAD_SAFETY_ANALYSIS -> uint32_t {
    PrvMarkCacheRecordDirty(f, entry);
    return SVC_OK;
  });
}

// ---- Record manager ----

namespace {

// Only the files changed since their last flush; a flush that fails is tried again next time.
void FlushChangedFiles() {
  SVC_HANDLE handle = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_RECORD, &handle) == SVC_OK) {
    SUP_IGNORE_STATUS(WithFile(handle, true, [](_tagSYSREC* f) SUP_REQUIRES(f) -> uint32_t {
      if (f->unflushed.exchange(0) == 0) return SVC_OK;
      uint32_t status = FlushCache(f, false);
      if (status != SVC_OK) NoteChange(f);
      return status;
    }));
  }
}

uint32_t RoverTick(uint32_t, SVC_VARIANT*) {
  SUP_IGNORE_STATUS(SvcSignalServiceThread(&manager.rover));
  return SVC_OK;
}

uint32_t RoverEntry(uint32_t, SVC_VARIANT*) {
  while (SvcWaitForService(&manager.rover) == SVC_OK) {
    if (changedFlag.exchange(0) != 0) FlushChangedFiles();
  }
  SUP_IGNORE_STATUS(SvcTerminateServiceThread(&manager.rover));
  return SVC_OK;
}

}  // namespace

uint32_t PrvInitRecordManager(SVC_HANDLE profile) {
  uint32_t floor = kDefaultMinFreeMiB;
  if (SvcGetProfileDword(profile, "configuration", "minDTBFreeSpace", kDefaultMinFreeMiB, &floor) !=
      SVC_OK) {
    floor = kDefaultMinFreeMiB;
  }
  PrvSetRecordMinimumFreeSpace(floor);
  uint32_t status = SvcAllocateServiceThread(RoverEntry, "Sup: Cache Rover", kRoverStack, 0,
                                             nullptr, &manager.rover);
  if (status != SVC_OK) return status;
  status =
      SvcAllocateTimer(RoverTick, "Sup: Rover Timer", kRoverPeriod, 0, nullptr, &manager.timer);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseServiceThread(&manager.rover));
    manager = RecordManager{};
    return status;
  }
  manager.running = 1;
  return SVC_OK;
}

uint32_t PrvDeinitRecordManager(void) {
  if (manager.running == 0) return SVC_OK;
  SUP_IGNORE_STATUS(SvcReleaseTimer(manager.timer));
  SUP_IGNORE_STATUS(SvcReleaseServiceThread(&manager.rover));
  manager = RecordManager{};
  return SVC_OK;
}
