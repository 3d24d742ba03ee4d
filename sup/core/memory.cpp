// Tagged memory: every block carries its owner's tag, the place it was allocated, guard
// signatures, and sits on a live list so that what is left at shut-down can be named.
//
// Block layout, one allocation from the OS layer:
//   header (BlockHeader, tag text, file name, back pointer; rounded up to 16 bytes)
//   user area (the requested size rounded up to the OS alignment)
//   trailer signature (rounded up to the OS alignment)
// The back pointer, directly before the user area, leads from an address to its header.
//
// Locks: the live blocks are spread over shards, each with its own list and lock, so that
// threads allocating at the same time do not queue on one lock. A thread keeps to one
// shard for its allocations; a block records its shard so any thread can release it. A
// shard lock is a short spin lock rather than a system semaphore: it is taken once per
// call and held for a few list and counter updates only (the shut-down walk aside), so an
// uncontended allocation or release costs one atomic exchange. At most one shard lock is
// held at a time and nothing else is taken under it. A shard's list is a ring through
// the shard's own link, so that linking and unlinking a block test nothing.
//
// Statistics: each shard gathers its changes to blocks and bytes in use under its lock
// and adds them to the process-wide atomics in batches, together with the highest point
// it reached since its last batch, from which the peaks are raised. Reading the
// statistics first hands in every shard's batch, so the figures in use are exact and the
// peaks are exact for allocations from one thread; with several threads allocating at
// once a peak can miss at most one batch per shard.
#include "sup/memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include "kernel_int.h"
#include "memory_int.h"
#include "sup/fault.h"
#include "sup/list.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kBlockSignature = 0x11223344;
constexpr uint64_t kUserAreaAlignment = 16;
constexpr uint64_t kTextAlignment = 4;
constexpr uint32_t kShardCount = 64;
// No block of ours lives in the first page; an address there is refused before reading.
constexpr uintptr_t kLowestAddress = 4096;
constexpr const char* kDefaultTag = "Sup: Unknown";
// A thread finding a shard lock held spins this often before it starts to yield.
constexpr uint32_t kSpinsBeforeYield = 128;

struct BlockHeader {
  SVC_LIST_ITEM link;  // first: the block's place in its shard's ring
  uint32_t signature;
  uint32_t shard;
  uint32_t* trailer;
  uint32_t size;  // requested size rounded up to the alignment
  uint32_t requestedSize;
  uint32_t kind;
  uint32_t line;  // 0 in the release family
};

// Changes of one shard not yet added to the process-wide figures, and the highest
// point they reached since.
struct PendingUsage {
  int64_t blocks;
  int64_t bytes;
  int64_t highBlocks;
  int64_t highBytes;
};

// A batch goes out once it reaches either size; churn around a level never sends one.
constexpr int64_t kBatchBlocks = 64;
constexpr int64_t kBatchBytes = 1 << 20;

struct alignas(64) Shard {
  std::atomic<uint32_t> held;  // the shard's lock: 1 while a thread holds it
  SVC_LIST_ITEM blocks;        // guarded by held; the ring's own link, to itself when empty
  PendingUsage pending;        // guarded by held
};

struct alignas(64) Statistics {
  std::atomic<uint64_t> blocks;
  std::atomic<uint64_t> bytes;
  std::atomic<uint64_t> peakBlocks;
  std::atomic<uint64_t> peakBytes;
  std::atomic<uint32_t> failedAllocations;  // failed allocations and invalid resizes
  std::atomic<uint32_t> invalidReleases;
};

struct MemoryState {
  Shard shards[kShardCount];
  Statistics statistics;
  std::atomic<uint32_t> nextShard;
  std::atomic<PRV_OS_ALLOCATE> allocate;
  // Between the manager's start and its stop; read under a shard lock, so a block is
  // either linked before the stop takes that shard's list or refused.
  std::atomic<bool> running;
};

MemoryState g_memory;

// Alignments are powers of two.
uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The high bit of every byte of the word that is zero, and no other bit.
uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7F;
  return ~(((word & kLowSeven) + kLowSeven) | word | kLowSeven);
}

uint64_t Repeated(char c) {
  return 0x0101010101010101 * static_cast<uint8_t>(c);
}

// One past the last separator among the 8 bytes at path + at, or 0 when there is none.
size_t SeparatorEndInWord(const char* path, size_t at) {
  uint64_t word;
  std::memcpy(&word, path + at, sizeof word);
  uint64_t found = ZeroBytes(word ^ Repeated('/')) | ZeroBytes(word ^ Repeated('\\'));
  if (found == 0) return 0;
  int skipped = std::endian::native == std::endian::little ? std::countl_zero(found)
                                                           : std::countr_zero(found);
  return at + sizeof word - static_cast<size_t>(skipped) / 8;
}

// One past the last separator of a path of the given length, or 0 when there is none.
// Searched a word at a time from the end, the first word overlapping its neighbour; file
// names are searched on every debug-family allocation.
size_t SeparatorEnd(const char* path, size_t length) {
  if (length < sizeof(uint64_t)) {
    while (length != 0 && !IsSeparator(path[length - 1])) --length;
    return length;
  }
  size_t at = length - sizeof(uint64_t);
  size_t end = SeparatorEndInWord(path, at);
  while (end == 0 && at != 0) {
    at = at > sizeof(uint64_t) ? at - sizeof(uint64_t) : 0;
    end = SeparatorEndInWord(path, at);
  }
  return end;
}

// The part of a path after its last "/" or "\\", and that part's length.
const char* BaseName(const char* path, size_t* length) {
  if (path == nullptr) path = "";
  size_t total = std::strlen(path);
  size_t cut = SeparatorEnd(path, total);
  *length = total - cut;
  return path + cut;
}

// Copies a head and a tail piece of the same width, overlapping in the middle; for
// Width to 2 * Width bytes.
template <size_t Width>
void CopyEnds(char* to, const char* from, size_t length) {
  char head[Width];
  char tail[Width];
  std::memcpy(head, from, Width);
  std::memcpy(tail, from + length - Width, Width);
  std::memcpy(to, head, Width);
  std::memcpy(to + length - Width, tail, Width);
}

// Tags and file names are short: copied inline, as a library call costs more than the copy.
void CopyText(char* to, const char* from, size_t length) {
  if (length > 32 || length < 4) {
    std::memcpy(to, from, length);
  } else if (length > 16) {
    CopyEnds<16>(to, from, length);
  } else if (length >= 8) {
    CopyEnds<8>(to, from, length);
  } else {
    CopyEnds<4>(to, from, length);
  }
}

char* TagOf(BlockHeader* header) {
  return reinterpret_cast<char*>(header + 1);
}

const char* FileOf(BlockHeader* header) {
  const char* tag = TagOf(header);
  return tag + RoundUp(std::strlen(tag) + 1, kTextAlignment);
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void Lock(Shard& shard) {
  uint32_t spins = 0;
  while (shard.held.exchange(1, std::memory_order_acquire) != 0) {
    while (shard.held.load(std::memory_order_relaxed) != 0) {
      if (++spins < kSpinsBeforeYield) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void Unlock(Shard& shard) {
  shard.held.store(0, std::memory_order_release);
}

bool Running() {
  return g_memory.running.load(std::memory_order_relaxed);
}

void EmptyRing(Shard& shard) {
  shard.blocks.next = &shard.blocks;
  shard.blocks.previous = &shard.blocks;
}

void LinkAtEnd(Shard& shard, BlockHeader* header) {
  SVC_LIST_ITEM* last = shard.blocks.previous;
  header->link.next = &shard.blocks;
  header->link.previous = last;
  last->next = &header->link;
  shard.blocks.previous = &header->link;
}

// Takes every block off the shard's ring as a chain ending in null.
SVC_LIST_ITEM* TakeRing(Shard& shard) {
  SVC_LIST_ITEM* first = shard.blocks.next;
  if (first == nullptr || first == &shard.blocks) return nullptr;  // never started, or empty
  shard.blocks.previous->next = nullptr;
  EmptyRing(shard);
  return first;
}

void Unlink(BlockHeader* header) {
  header->link.previous->next = header->link.next;
  header->link.next->previous = header->link.previous;
}

uint32_t CurrentShard() {
  // Initial-exec: the library is loaded with its programs, and a shared object's default
  // model would cost a call on every allocation.
  [[gnu::tls_model("initial-exec")]] thread_local uint32_t shard = 0;  // index + 1; 0 at first
  if (shard == 0) {
    shard = g_memory.nextShard.fetch_add(1, std::memory_order_relaxed) % kShardCount + 1;
  }
  return shard - 1;
}

void RaisePeak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Adds the shard's batch to the process-wide figures; called under the shard's lock.
// A shard's figures never fall below 0 (every block is released into the shard that
// counted it), so neither do the sums.
void SendBatch(Shard& shard) {
  PendingUsage& pending = shard.pending;
  Statistics& statistics = g_memory.statistics;
  uint64_t blocks =
      statistics.blocks.fetch_add(static_cast<uint64_t>(pending.blocks), std::memory_order_relaxed);
  RaisePeak(statistics.peakBlocks, blocks + static_cast<uint64_t>(pending.highBlocks));
  uint64_t bytes =
      statistics.bytes.fetch_add(static_cast<uint64_t>(pending.bytes), std::memory_order_relaxed);
  RaisePeak(statistics.peakBytes, bytes + static_cast<uint64_t>(pending.highBytes));
  pending = PendingUsage{};
}

// Called under the shard's lock. Only a rise can reach a new high point or the upper
// batch limit, and only a fall the lower one.
void CountAllocation(Shard& shard, uint32_t bytes) {
  PendingUsage& pending = shard.pending;
  pending.blocks += 1;
  pending.bytes += bytes;
  pending.highBlocks = std::max(pending.highBlocks, pending.blocks);
  pending.highBytes = std::max(pending.highBytes, pending.bytes);
  if (pending.blocks >= kBatchBlocks || pending.bytes >= kBatchBytes) SendBatch(shard);
}

// Called under the shard's lock.
void CountRelease(Shard& shard, uint32_t bytes) {
  PendingUsage& pending = shard.pending;
  pending.blocks -= 1;
  pending.bytes -= bytes;
  if (pending.blocks <= -kBatchBlocks || pending.bytes <= -kBatchBytes) SendBatch(shard);
}

void CountFailure() {
  g_memory.statistics.failedAllocations.fetch_add(1, std::memory_order_relaxed);
}

uint32_t OsAllocate(uint64_t size, uint32_t kind, void** pointer) {
  PRV_OS_ALLOCATE allocate = g_memory.allocate.load(std::memory_order_relaxed);
  return allocate != nullptr ? allocate(size, kind, pointer)
                             : OsdAllocateMemory(size, kind, pointer);
}

// Follows the back pointer of an address; null when it does not lead to a live header.
BlockHeader* FindHeader(const void* address) {
  uintptr_t user = reinterpret_cast<uintptr_t>(address);
  if (user < kLowestAddress || user % kUserAreaAlignment != 0) return nullptr;
  BlockHeader* header;
  std::memcpy(&header, static_cast<const char*>(address) - sizeof header, sizeof header);
  uintptr_t at = reinterpret_cast<uintptr_t>(header);
  if (at == 0 || at % kUserAreaAlignment != 0 || at >= user || user - at < sizeof(BlockHeader)) {
    return nullptr;
  }
  if (header->signature != kBlockSignature || header->shard >= kShardCount) return nullptr;
  if (reinterpret_cast<uintptr_t>(header->trailer) != user + header->size) return nullptr;
  return header;
}

uint32_t Alignment(uint32_t size, uint32_t kind, uint64_t* alignment) {
  uint32_t value = 0;
  uint32_t status = OsdGetMemoryAlignment(size, kind, &value);
  *alignment = value;
  return status;
}

// The texts a block carries, with their lengths.
struct BlockTexts {
  const char* tag;
  size_t tagLength;
  const char* name;
  size_t nameLength;
};

// Where the parts of a block lie, from its start.
struct BlockLayout {
  uint64_t tagBytes;     // tag text with terminator and padding
  uint64_t headerBytes;  // everything before the user area
  uint64_t rounded;      // the user area
  uint64_t totalBytes;   // with the trailer
};

BlockTexts TextsOf(const char* file, const char* tag) {
  BlockTexts texts{};
  texts.tag = tag != nullptr ? tag : kDefaultTag;
  texts.tagLength = std::strlen(texts.tag);
  texts.name = BaseName(file, &texts.nameLength);
  return texts;
}

// Texts measured by the caller's compiler; the file name is already cut.
BlockTexts MeasuredTexts(const char* file, uint32_t fileLength, const char* tag,
                         uint32_t tagLength) {
  BlockTexts texts{};
  if (tag == nullptr) {
    texts.tag = kDefaultTag;
    texts.tagLength = std::strlen(kDefaultTag);
  } else {
    texts.tag = tag;
    texts.tagLength = tagLength != SUP_TEXT_UNMEASURED ? tagLength : std::strlen(tag);
  }
  texts.name = file != nullptr ? file : "";
  texts.nameLength = file != nullptr ? fileLength : 0;
  return texts;
}

uint32_t MeasureBlock(uint32_t size, uint32_t kind, const BlockTexts& texts, BlockLayout* layout) {
  uint64_t alignment = 0;
  uint32_t status = Alignment(size, kind, &alignment);
  if (status != SVC_OK) return status;
  layout->rounded = RoundUp(size, alignment);
  if (layout->rounded > UINT32_MAX) {
    CountFailure();
    return SVC_NO_MEMORY;
  }
  layout->tagBytes = RoundUp(texts.tagLength + 1, kTextAlignment);
  uint64_t nameBytes = RoundUp(texts.nameLength + 1, kTextAlignment);
  layout->headerBytes =
      RoundUp(sizeof(BlockHeader) + layout->tagBytes + nameBytes + sizeof(BlockHeader*),
              kUserAreaAlignment);
  layout->totalBytes = layout->headerBytes + layout->rounded + RoundUp(sizeof(uint32_t), alignment);
  return SVC_OK;
}

// Writes header, texts, back pointer and trailer into a zero-filled block; returns the
// user area.
char* FillBlock(void* raw, const BlockLayout& layout, const BlockTexts& texts, uint32_t size,
                uint32_t kind, uint32_t line) {
  auto* header = static_cast<BlockHeader*>(raw);
  char* user = static_cast<char*>(raw) + layout.headerBytes;
  header->signature = kBlockSignature;
  header->shard = CurrentShard();
  header->trailer = reinterpret_cast<uint32_t*>(user + layout.rounded);
  header->size = static_cast<uint32_t>(layout.rounded);
  header->requestedSize = size;
  header->kind = kind;
  header->line = line;
  CopyText(TagOf(header), texts.tag, texts.tagLength);
  CopyText(TagOf(header) + layout.tagBytes, texts.name, texts.nameLength);
  std::memcpy(user - sizeof header, &header, sizeof header);
  *header->trailer = kBlockSignature;
  return user;
}

// Puts a filled block on its shard's list and counts it; refused once the manager stopped.
[[gnu::always_inline]] inline uint32_t LinkBlock(BlockHeader* header) {
  Shard& shard = g_memory.shards[header->shard];
  Lock(shard);
  if (!Running()) {
    Unlock(shard);
    return SVC_BAD_ARGUMENT;
  }
  LinkAtEnd(shard, header);
  CountAllocation(shard, header->size);
  Unlock(shard);
  return SVC_OK;
}

// Inlined into each entry, so that the texts stay in registers.
[[gnu::always_inline]] inline uint32_t AllocateBlock(const BlockTexts& texts, uint32_t line,
                                                     uint32_t size, uint32_t kind, void** address) {
  *address = nullptr;
  BlockLayout layout;
  uint32_t status = MeasureBlock(size, kind, texts, &layout);
  if (status != SVC_OK) return status;
  void* raw = nullptr;
  status = OsAllocate(layout.totalBytes, kind, &raw);
  if (status != SVC_OK) {
    CountFailure();
    return status;
  }
  char* user = FillBlock(raw, layout, texts, size, kind, line);
  status = LinkBlock(static_cast<BlockHeader*>(raw));
  if (status != SVC_OK) {
    OsdReleaseMemory(kind, raw);
    CountFailure();
    return status;
  }
  *address = user;
  return SVC_OK;
}

uint32_t Allocate(const char* file, uint32_t line, uint32_t size, uint32_t kind, const char* tag,
                  void** address) {
  return AllocateBlock(TextsOf(file, tag), line, size, kind, address);
}

uint32_t ReleaseBlock(BlockHeader* header) {
  // The user area ends where the trailer begins.
  const char* user = reinterpret_cast<const char*>(header->trailer) - header->size;
  static_cast<void>(PrvProbeAt(kPrvMemoryReleasePoint, reinterpret_cast<uintptr_t>(user),
                               header->requestedSize, 0));
  Shard& shard = g_memory.shards[header->shard];
  Lock(shard);
  if (!Running()) {
    Unlock(shard);
    return SVC_BAD_ARGUMENT;
  }
  header->signature = 0;
  Unlink(header);
  CountRelease(shard, header->size);
  Unlock(shard);
  OsdReleaseMemory(header->kind, header);
  return SVC_OK;
}

uint32_t Release(void* address) {
  if (address == nullptr) return SVC_OK;
  BlockHeader* header = FindHeader(address);
  if (header == nullptr) {
    Msg(TRACE_RESOURCE, "Sup: Attempt to release invalid memory block at %p", address);
    g_memory.statistics.invalidReleases.fetch_add(1, std::memory_order_relaxed);
    return SVC_INVALID_BLOCK;
  }
  return ReleaseBlock(header);
}

uint32_t Resize(const char* file, uint32_t line, uint32_t size, uint32_t kind, const char* tag,
                void** address, bool expandOnly) {
  BlockHeader* header = nullptr;
  if (*address != nullptr) {
    header = FindHeader(*address);
    if (header == nullptr) {
      Msg(TRACE_RESOURCE, "Sup: Attempt to resize invalid memory block at %p", *address);
      CountFailure();
      return SVC_INVALID_BLOCK;
    }
  }
  uint64_t current = header != nullptr ? header->size : 0;
  uint64_t alignment = 0;
  uint32_t status = Alignment(size, kind, &alignment);
  if (status != SVC_OK) return status;
  uint64_t rounded = RoundUp(size, alignment);
  bool keep = (rounded != 0 && rounded == current) || (expandOnly && current >= rounded);
  if (keep) {
    if (header != nullptr) header->requestedSize = size;
    return SVC_OK;
  }
  void* moved = nullptr;
  status = Allocate(file, line, size, kind, tag, &moved);
  if (status != SVC_OK) return status;
  if (header != nullptr) {
    std::memcpy(moved, *address, std::min<uint64_t>(current, size));
    SUP_IGNORE_STATUS(ReleaseBlock(header));
  }
  *address = moved;
  return SVC_OK;
}

void ReportLeak(BlockHeader* header) {
  if (header->line != 0) {
    Msg(TRACE_RESOURCE,
        "Sup: The memory block '%s' of %d bytes was not released (allocated in %s, line %d)",
        TagOf(header), header->size, FileOf(header), header->line);
  } else {
    Msg(TRACE_RESOURCE, "Sup: The memory block '%s' of %d bytes was not released", TagOf(header),
        header->size);
  }
}

// Takes the shard's blocks off its list under the lock, then names and frees them with
// the lock given back: a trace line goes to sinks, which may call the manager.
void ReleaseShard(Shard& shard) {
  Lock(shard);
  SVC_LIST_ITEM* left = TakeRing(shard);
  for (SVC_LIST_ITEM* item = left; item != nullptr; item = item->next) {
    auto* header = reinterpret_cast<BlockHeader*>(item);
    header->signature = 0;
    CountRelease(shard, header->size);
  }
  SendBatch(shard);
  Unlock(shard);
  while (left != nullptr) {
    auto* header = reinterpret_cast<BlockHeader*>(left);
    left = left->next;
    ReportLeak(header);
    OsdReleaseMemory(header->kind, header);
  }
}

}  // namespace

uint32_t PrvInitMemoryManager(void) {
  for (Shard& shard : g_memory.shards) {
    Lock(shard);
    EmptyRing(shard);
    Unlock(shard);
  }
  g_memory.running.store(true, std::memory_order_relaxed);
  return SVC_OK;
}

uint32_t PrvDeinitMemoryManager(void) {
  g_memory.running.store(false, std::memory_order_relaxed);
  for (Shard& shard : g_memory.shards) ReleaseShard(shard);
  return SVC_OK;
}

void PrvGetMemoryStatistics(PRV_MEMORY_STATISTICS* statistics) {
  for (Shard& shard : g_memory.shards) {
    Lock(shard);
    SendBatch(shard);
    Unlock(shard);
  }
  const Statistics& figures = g_memory.statistics;
  statistics->blocksInUse = static_cast<uint32_t>(figures.blocks.load(std::memory_order_relaxed));
  statistics->peakBlocksInUse =
      static_cast<uint32_t>(figures.peakBlocks.load(std::memory_order_relaxed));
  statistics->bytesInUse = figures.bytes.load(std::memory_order_relaxed);
  statistics->peakBytesInUse = figures.peakBytes.load(std::memory_order_relaxed);
  statistics->failedAllocations = figures.failedAllocations.load(std::memory_order_relaxed);
  statistics->invalidReleases = figures.invalidReleases.load(std::memory_order_relaxed);
}

void PrvSetOsAllocate(PRV_OS_ALLOCATE allocate) {
  g_memory.allocate.store(allocate, std::memory_order_relaxed);
}

uint32_t Rel_SvcAllocateMemory(uint32_t size, uint32_t kind, const char* tag, void** address) {
  return Allocate(nullptr, 0, size, kind, tag, address);
}

uint32_t Dbg_SvcAllocateMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                               const char* tag, void** address) {
  return Allocate(file, line, size, kind, tag, address);
}

uint32_t PrvAllocateMeasuredMemory(const char* file, uint32_t fileLength, uint32_t line,
                                   uint32_t size, uint32_t kind, const char* tag,
                                   uint32_t tagLength, void** address) {
  return AllocateBlock(MeasuredTexts(file, fileLength, tag, tagLength), line, size, kind, address);
}

uint32_t Rel_SvcResizeMemory(uint32_t size, uint32_t kind, const char* tag, void** address) {
  return Resize(nullptr, 0, size, kind, tag, address, false);
}

uint32_t Dbg_SvcResizeMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                             const char* tag, void** address) {
  return Resize(file, line, size, kind, tag, address, false);
}

uint32_t Rel_SvcExpandMemory(uint32_t size, uint32_t kind, const char* tag, void** address) {
  return Resize(nullptr, 0, size, kind, tag, address, true);
}

uint32_t Dbg_SvcExpandMemory(const char* file, uint32_t line, uint32_t size, uint32_t kind,
                             const char* tag, void** address) {
  return Resize(file, line, size, kind, tag, address, true);
}

uint32_t Rel_SvcReleaseMemory(void* address) {
  return Release(address);
}

uint32_t Dbg_SvcReleaseMemory(void* address) {
  return Release(address);
}

uint32_t SvcDuplicateMemory(const void* address, void** copy) {
  *copy = nullptr;
  if (address == nullptr) return SVC_OK;
  BlockHeader* header = FindHeader(address);
  if (header == nullptr) return SVC_INVALID_BLOCK;
  uint32_t status = Allocate(nullptr, 0, header->size, 0, TagOf(header), copy);
  if (status != SVC_OK) return status;
  std::memcpy(*copy, address, header->size);
  return SVC_OK;
}

uint32_t SvcGetMemorySize(const void* address, uint32_t* size) {
  *size = 0;
  if (address == nullptr) return SVC_OK;
  BlockHeader* header = FindHeader(address);
  if (header == nullptr) return SVC_INVALID_BLOCK;
  *size = header->requestedSize;
  return SVC_OK;
}

uint32_t SvcGetMemoryDescription(const void* address, uint32_t textSize, char* text,
                                 uint32_t* size) {
  if (address == nullptr) return SVC_OK;
  BlockHeader* header = FindHeader(address);
  if (header == nullptr) {
    Msg(TRACE_RESOURCE, "Sup: Attempt to obtain description for invalid block at %p", address);
    return SVC_INVALID_BLOCK;
  }
  if (text != nullptr) Utf8ncpy(text, TagOf(header), textSize);
  if (size != nullptr) *size = header->size;
  return SVC_OK;
}

uint32_t SvcCheckHeap(void) {
  return SVC_OK;
}
