// The block compressor and decompressor, and the contexts that carry their work area.
#include "sup/compress.h"

#include <cstring>

#include "handle_int.h"
#include "sup/handle.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr char kContextTag[] = "Sup: Comp Context";
constexpr char kWorkAreaTag[] = "Sup: Comp Buffer";

constexpr uint32_t kPhraseCount = 4096;
constexpr uint32_t kPhraseMask = kPhraseCount - 1;
constexpr uint32_t kGroupItems = 16;
constexpr uint32_t kControlBytes = 2;
constexpr uint32_t kMinCopy = 3;
constexpr uint32_t kCopyBytes = 2;  // a copy item's phrase number and count
constexpr uint32_t kMaxCopy = 18;
// A run of 16 items consumes at most this much input, so it needs no end checks; a group
// decodes to at most as much.
constexpr uint32_t kRunInput = kGroupItems * kMaxCopy;
// Input behind a group that decodes to at least the 13 bytes a copy of 16 writes past a count
// of 3: at most one control word among them, and at least a byte out for each other byte in.
constexpr uint32_t kCoverInput = 16;
constexpr uint32_t kMaxBlockInput = 0xFFFFFFFFu - SVC_COMPRESS_EXPAND_BYTES;
// How far ahead of the output the decoder asks for lines to write (PrefetchAhead).
constexpr uint32_t kPrefetchAhead = 1024;
constexpr uint32_t kCacheLine = 64;

// The phrase that precedes the first item.
constexpr uint8_t kStartString[kMaxCopy] = {'1', '2', '3', '4', '5', '6', '7', '8', '9',
                                            '0', '1', '2', '3', '4', '5', '6', '7', '8'};
// Phrase-table value naming the start string rather than a position.
constexpr uint32_t kStartPosition = 0xFFFFFFFFu;

// The compressor keeps, beside the phrase table, the most recent phrase of each three-byte
// hash and for every phrase the one before it with the same hash: a chain to search for the
// longest copy. Phrase numbers fit 16 bits, so all three fit the work area.
struct WorkArea {
  uint32_t phrase[kPhraseCount];  // phrase number -> position of its bytes
  uint16_t head[kPhraseCount];    // three-byte hash -> latest phrase (compressor only)
  uint16_t older[kPhraseCount];   // phrase -> the previous phrase of its hash (compressor only)
};
static_assert(sizeof(WorkArea) <= SVC_COMPRESS_WORK_BYTES);

// Candidates looked at for one item: past this the gain in ratio no longer pays its time.
constexpr uint32_t kChainDepth = 10;
// After this many literals in a row the data looks incompressible: one candidate per item,
// and after kSparseAfter literals a search only every kSparseStep items, until a copy is
// found again.
constexpr uint32_t kShallowAfter = 16;
constexpr uint32_t kSparseAfter = 256;
constexpr uint32_t kSparseStep = 4;

// Multiplicative hash of the three bytes; the block format does not depend on it.
uint32_t Hash(const uint8_t* bytes) {
  uint32_t three = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16);
  return (three * 2654435761u) >> 20;
}

uint64_t Word(const uint8_t* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bytes that agree at a and b, at most kMaxCopy; both have kMaxCopy bytes readable.
uint32_t MatchLength(const uint8_t* a, const uint8_t* b) {
  for (uint32_t done = 0; done < 16; done += 8) {
    uint64_t differ = Word(a + done) ^ Word(b + done);
    if (differ != 0) return done + static_cast<uint32_t>(__builtin_ctzll(differ)) / 8;
  }
  if (a[16] != b[16]) return 16;
  return a[17] != b[17] ? 17 : kMaxCopy;
}

void PutHeader(uint8_t* block, uint8_t method) {
  block[0] = method;
  block[1] = 0;
  block[2] = 0;
  block[3] = 0;
}

uint32_t Store(const uint8_t* source, uint32_t length, uint8_t* block) {
  PutHeader(block, SVC_COMPRESS_METHOD_STORED);
  if (length != 0) std::memcpy(block + SVC_COMPRESS_HEADER_BYTES, source, length);
  return length + SVC_COMPRESS_HEADER_BYTES;
}

// The compressor's output side: never writes at or beyond the capacity, remembering instead
// that the block did not fit.
class Encoder {
 public:
  Encoder(WorkArea& work, const uint8_t* source, uint32_t length, uint8_t* block)
      : work_(work),
        source_(source),
        length_(length),
        block_(block),
        capacity_(length + SVC_COMPRESS_EXPAND_BYTES) {
    for (uint16_t& entry : work_.head) entry = 0;
    work_.older[0] = 0;
    work_.phrase[0] = kStartPosition;
    PutHeader(block_, SVC_COMPRESS_METHOD_COMPRESSED);
    control_ = SVC_COMPRESS_HEADER_BYTES;
    written_ = control_ + kControlBytes;
  }

  // The block length, or 0 when the data must be stored instead.
  uint32_t Run() {
    for (;;) {
      if (written_ > length_ || overflow_) return 0;
      if (position_ == length_) break;
      uint32_t left = length_ - position_;
      if (left >= kRunInput) {
        for (uint32_t i = 0; i < kGroupItems; ++i) Item();
      } else if (left >= kMaxCopy) {
        Item();
      } else {
        Literal();
      }
    }
    return Finish();
  }

 private:
  void Put(uint8_t byte) {
    if (written_ >= capacity_) {
      overflow_ = true;
      return;
    }
    block_[written_++] = byte;
  }

  void PutControl(uint32_t at, uint32_t word) {
    block_[at] = static_cast<uint8_t>(word);
    block_[at + 1] = static_cast<uint8_t>(word >> 8);
  }

  void Shift(uint32_t bit) {
    bits_ |= bit << items_;
    if (++items_ < kGroupItems) return;
    PutControl(control_, bits_);
    control_ = written_;
    written_ += kControlBytes;
    items_ = 0;
    bits_ = 0;
    next_ &= kPhraseMask;
  }

  // A literal of the last bytes, which no later item can refer to.
  void Literal() {
    Put(source_[position_++]);
    Shift(0);
  }

  // How many items ago a phrase was made, from 1 to 4,096: the phrase about to be replaced
  // is the oldest one and can still be named.
  uint32_t Age(uint32_t phrase) const { return ((next_ - phrase - 1) & kPhraseMask) + 1; }

  const uint8_t* PhraseBytes(uint32_t phrase) const {
    uint32_t position = work_.phrase[phrase];
    return position == kStartPosition ? kStartString : source_ + position;
  }

  // The longest copy among the chain of the hash, the latest phrase winning a tie. A link to
  // a phrase not older than the one before it means that phrase was made again since: the
  // chain ends there.
  uint32_t LongestCopy(const uint8_t* here, uint32_t candidate, uint32_t* best) const {
    if (literals_ >= kSparseAfter && literals_ % kSparseStep != 0) return 0;
    uint32_t depthLimit = literals_ >= kShallowAfter ? 1 : kChainDepth;
    uint32_t longest = 0;
    uint32_t age = Age(candidate);
    for (uint32_t depth = 0; depth < depthLimit; ++depth) {
      uint32_t length = MatchLength(PhraseBytes(candidate), here);
      if (length > longest) {
        longest = length;
        *best = candidate;
        if (length == kMaxCopy) break;
      }
      uint32_t older = work_.older[candidate];
      uint32_t olderAge = Age(older);
      if (olderAge <= age) break;
      candidate = older;
      age = olderAge;
    }
    return longest;
  }

  void Item() {
    const uint8_t* here = source_ + position_;
    uint32_t hash = Hash(here);
    uint32_t phrase = 0;
    uint32_t match = LongestCopy(here, work_.head[hash], &phrase);
    work_.older[next_] = work_.head[hash];
    work_.head[hash] = static_cast<uint16_t>(next_);
    work_.phrase[next_++] = position_;
    if (match < kMinCopy) {
      ++literals_;
      Put(*here);
      ++position_;
      Shift(0);
      return;
    }
    literals_ = 0;
    Put(static_cast<uint8_t>(((phrase >> 4) & 0xF0) | (match - kMinCopy)));
    Put(static_cast<uint8_t>(phrase));
    position_ += match;
    Shift(1);
  }

  uint32_t Finish() {
    if (items_ == 0) return written_ - kControlBytes;
    PutControl(control_, bits_ | (0xFFFFu << items_));
    return written_;
  }

  WorkArea& work_;
  const uint8_t* source_;
  uint32_t length_;
  uint8_t* block_;
  uint32_t capacity_;
  uint32_t position_ = 0;
  uint32_t written_ = 0;
  uint32_t control_ = 0;  // where the current group's control word goes
  uint32_t bits_ = 0;
  uint32_t items_ = 0;
  uint32_t next_ = 0;      // next phrase number
  uint32_t literals_ = 0;  // literals since the last copy
  bool overflow_ = false;
};

class Decoder {
 public:
  Decoder(WorkArea& work, const uint8_t* block, uint32_t length, uint8_t* output, uint32_t capacity)
      : work_(work), block_(block), length_(length), output_(output), capacity_(capacity) {
    work_.phrase[0] = kStartPosition;
  }

  uint32_t Run(uint32_t* decoded) {
    uint32_t at = SVC_COMPRESS_HEADER_BYTES;
    while (at < length_) {
      if (length_ - at < kControlBytes) return SVC_DAMAGED;
      uint32_t bits = block_[at] | (uint32_t{block_[at + 1]} << 8);
      at += kControlBytes;
      if (next_ == kPhraseCount) {
        next_ = 0;
        wrapped_ = true;
      }
      const bool roomy =
          length_ - at >= kGroupItems * kCopyBytes && capacity_ - written_ >= kRunInput;
      const bool covered = length_ - at >= kGroupItems * kCopyBytes + kCoverInput;
      if (roomy) PrefetchAhead();
      uint32_t status = roomy ? WholeGroup(bits, &at, covered) : Group(bits, &at);
      if (status != SVC_OK) return status;
    }
    *decoded = written_;
    return SVC_OK;
  }

 private:
  // Asks for the output's lines ahead of the group for writing. The decoder stores a few bytes
  // at a time, so only a few lines it has not yet got can be waited for at once; an output
  // buffer that another thread read last (a restore's buffer the agent took) is held in that
  // processor's cache, and every line then waits for it to be given up: a 1 MiB block of zeros
  // decoded at a fifth of its speed. Lines asked for early come in while the decoder works.
  void PrefetchAhead() {
    const uint32_t wanted = written_ + kPrefetchAhead + kRunInput;
    const uint32_t until = wanted < capacity_ ? wanted : capacity_;
    for (; prefetched_ < until; prefetched_ += kCacheLine) {
#if defined(__x86_64__) || defined(__i386__)
      asm volatile("prefetchw %0" : : "m"(output_[prefetched_]));
#else
      __builtin_prefetch(output_ + prefetched_, 1);
#endif
    }
  }

  // A block may end inside its last group only where every remaining item is marked a copy.
  uint32_t Group(uint32_t bits, uint32_t* at) {
    for (uint32_t item = 0; item < kGroupItems; ++item) {
      if (*at == length_) {
        bool missingAreCopies = (bits >> item) == (0xFFFFu >> item);
        return item != 0 && missingAreCopies ? SVC_OK : SVC_DAMAGED;
      }
      uint32_t status = (bits >> item) & 1 ? Copy(at) : Literal(at);
      if (status != SVC_OK) return status;
    }
    return SVC_OK;
  }

  // A group whose items all lie inside the block and whose output fits: no end checks per item.
  // The decoder's state is held in locals, which the output's byte stores cannot alias. When
  // `covered`, enough of the block follows the group that what comes after it writes over any
  // byte a copy of the group wrote past its count.
  uint32_t WholeGroup(uint32_t bits, uint32_t* at, bool covered) {
    const uint8_t* in = block_ + *at;
    uint8_t* const output = output_;
    uint32_t* const phrases = work_.phrase;
    uint32_t written = written_;
    uint32_t next = next_;
    const bool wrapped = wrapped_;
    for (uint32_t item = 0; item < kGroupItems; ++item) {
      if (((bits >> item) & 1) == 0) {
        phrases[next++] = written;
        output[written++] = *in++;
        continue;
      }
      const uint32_t phrase = ((uint32_t{in[0]} & 0xF0) << 4) | in[1];
      const uint32_t count = (in[0] & 0x0F) + kMinCopy;
      in += kCopyBytes;
      if (!IsWritten(phrase, next, wrapped)) return SVC_DAMAGED;
      const uint32_t from = phrases[phrase];
      phrases[next++] = written;
      uint8_t* to = output + written;
      if (from == kStartPosition) {
        std::memcpy(to, kStartString, count);
      } else if (covered && written - from >= kMaxCopy) {
        // A source a whole copy's length behind: 16 bytes (18 for a longer copy) go whatever
        // the count, without a branch on it that the processor would mispredict, into the room
        // the group has; the items that follow write over the bytes past the count.
        CopyPiece<uint64_t>(to, output + from);
        CopyPiece<uint64_t>(to + 8, output + from + 8);
        if (count > 16) CopyPiece<uint16_t>(to + 16, output + from + 16);
      } else if (written - from >= count) {
        CopyApart(to, output + from, count);
      } else {
        for (uint32_t i = 0; i < count; ++i) to[i] = output[from + i];
      }
      written += count;
    }
    *at = static_cast<uint32_t>(in - block_);
    written_ = written;
    next_ = next;
    return SVC_OK;
  }

  // A copy whose source ends before its destination begins, in pieces of 8, 4, 2 and 1 bytes
  // that do not overlap: a copy of the bytes the previous one just wrote then reads each piece
  // as it was stored, which the processor forwards without waiting for the stores to finish.
  static void CopyApart(uint8_t* to, const uint8_t* from, uint32_t count) {
    uint32_t done = 0;
    for (; count - done >= 8; done += 8) CopyPiece<uint64_t>(to + done, from + done);
    if (count - done >= 4) {
      CopyPiece<uint32_t>(to + done, from + done);
      done += 4;
    }
    if (count - done >= 2) {
      CopyPiece<uint16_t>(to + done, from + done);
      done += 2;
    }
    if (done < count) to[done] = from[done];
  }

  template <typename Piece>
  static void CopyPiece(uint8_t* to, const uint8_t* from) {
    Piece piece;
    std::memcpy(&piece, from, sizeof piece);
    std::memcpy(to, &piece, sizeof piece);
  }

  uint32_t Literal(uint32_t* at) {
    if (written_ == capacity_) return SVC_BUFFER_TOO_SMALL;
    work_.phrase[next_++] = written_;
    output_[written_++] = block_[(*at)++];
    return SVC_OK;
  }

  static bool IsWritten(uint32_t phrase, uint32_t next, bool wrapped) {
    return wrapped || phrase < next || (phrase == 0 && next == 0);
  }

  uint32_t Copy(uint32_t* at) {
    if (length_ - *at < 2) return SVC_DAMAGED;
    uint8_t first = block_[*at];
    uint32_t phrase = ((uint32_t{first} & 0xF0) << 4) | block_[*at + 1];
    uint32_t count = (first & 0x0F) + kMinCopy;
    *at += 2;
    if (!IsWritten(phrase, next_, wrapped_)) return SVC_DAMAGED;
    if (capacity_ - written_ < count) return SVC_BUFFER_TOO_SMALL;
    uint32_t from = work_.phrase[phrase];
    work_.phrase[next_++] = written_;
    if (from == kStartPosition) {
      std::memcpy(output_ + written_, kStartString, count);
      written_ += count;
      return SVC_OK;
    }
    // Byte by byte: the source may run into the bytes being written.
    for (uint32_t i = 0; i < count; ++i) output_[written_ + i] = output_[from + i];
    written_ += count;
    return SVC_OK;
  }

  WorkArea& work_;
  const uint8_t* block_;
  uint32_t length_;
  uint8_t* output_;
  uint32_t capacity_;
  uint32_t written_ = 0;
  uint32_t prefetched_ = 0;
  uint32_t next_ = 0;
  bool wrapped_ = false;
};

uint32_t DecodeStored(const uint8_t* block, uint32_t blockLength, uint8_t* output,
                      uint32_t* length) {
  uint32_t count = blockLength - SVC_COMPRESS_HEADER_BYTES;
  if (count > *length) return SVC_BUFFER_TOO_SMALL;
  if (count != 0) std::memcpy(output, block + SVC_COMPRESS_HEADER_BYTES, count);
  *length = count;
  return SVC_OK;
}

using PinnedArea = PrvPinned<void, HANDLE_TYPE_COMPRESS>;

// Runs `work` on the pinned work area of a context.
template <typename Work>
uint32_t WithWorkArea(SVC_HANDLE context, Work work) {
  PinnedArea area(context);
  if (area.status() != SVC_OK) return area.status();
  return work(area.get());
}

}  // namespace

uint32_t SvcAllocateCompressionContext(SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  *context = 0;
  void* work = nullptr;
  uint32_t status = SvcAllocateMemory(SVC_COMPRESS_WORK_BYTES, 0, kWorkAreaTag, &work);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  status = SvcAllocateHandle(HANDLE_TYPE_COMPRESS, 0, kContextTag, &handle, &work);
  if (status == SVC_OK) {
    status = SvcSetHandleReady(HANDLE_TYPE_COMPRESS, handle);
    if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_COMPRESS, handle));
  }
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(work));
    return status;
  }
  *context = handle;
  return SVC_OK;
}

uint32_t SvcAllocateCompressionContextEx(SVC_HANDLE* context, void** workArea) {
  if (context == nullptr || workArea == nullptr) return SVC_BAD_ARGUMENT;
  *workArea = nullptr;
  uint32_t status = SvcAllocateCompressionContext(context);
  if (status != SVC_OK) return status;
  PinnedArea area(*context);
  if (area.status() != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseCompressionContext(*context));
    *context = 0;
    return area.status();
  }
  // The work area stays pinned for the caller until its release.
  *workArea = area.release();
  return SVC_OK;
}

uint32_t SvcReleaseCompressionContext(SVC_HANDLE context) {
  void* work = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_COMPRESS, context, &work);
  if (status != SVC_OK) return status;
  status = SvcReleaseHandle(HANDLE_TYPE_COMPRESS, context);
  if (status != SVC_OK) return status;
  return SvcReleaseMemory(work);
}

uint32_t SvcReleaseCompressionContextEx(SVC_HANDLE context, void** workArea) {
  if (workArea == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = PinnedArea::Adopt(context, *workArea).reset();
  if (status != SVC_OK) return status;
  *workArea = nullptr;
  return SvcReleaseCompressionContext(context);
}

uint32_t SvcCompressEx(SVC_HANDLE unused, void* workArea, const void* source, uint32_t length,
                       void* destination, uint32_t* blockLength) {
  static_cast<void>(unused);
  if (blockLength == nullptr) return SVC_BAD_ARGUMENT;
  *blockLength = 0;
  if (workArea == nullptr || destination == nullptr || (source == nullptr && length != 0) ||
      length > kMaxBlockInput) {
    return SVC_BAD_ARGUMENT;
  }
  const auto* bytes = static_cast<const uint8_t*>(source);
  auto* block = static_cast<uint8_t*>(destination);
  uint32_t compressed = Encoder(*static_cast<WorkArea*>(workArea), bytes, length, block).Run();
  *blockLength = compressed != 0 ? compressed : Store(bytes, length, block);
  return SVC_OK;
}

uint32_t SvcCompress(SVC_HANDLE context, const void* source, uint32_t length, void* destination,
                     uint32_t* blockLength) {
  if (blockLength == nullptr) return SVC_BAD_ARGUMENT;
  *blockLength = 0;
  return WithWorkArea(context, [&](void* work) {
    return SvcCompressEx(context, work, source, length, destination, blockLength);
  });
}

uint32_t SvcDecompressEx(SVC_HANDLE unused, void* workArea, const void* block, uint32_t blockLength,
                         void* destination, uint32_t* length) {
  static_cast<void>(unused);
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t capacity = *length;
  *length = 0;
  if (workArea == nullptr || (block == nullptr && blockLength != 0) ||
      (destination == nullptr && capacity != 0)) {
    return SVC_BAD_ARGUMENT;
  }
  const auto* bytes = static_cast<const uint8_t*>(block);
  if (blockLength < SVC_COMPRESS_HEADER_BYTES || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) {
    return SVC_DAMAGED;
  }
  auto* output = static_cast<uint8_t*>(destination);
  uint32_t decoded = capacity;
  uint32_t status = SVC_DAMAGED;
  if (bytes[0] == SVC_COMPRESS_METHOD_STORED) {
    status = DecodeStored(bytes, blockLength, output, &decoded);
  } else if (bytes[0] == SVC_COMPRESS_METHOD_COMPRESSED) {
    Decoder decoder(*static_cast<WorkArea*>(workArea), bytes, blockLength, output, capacity);
    status = decoder.Run(&decoded);
  }
  if (status == SVC_OK) *length = decoded;
  return status;
}

uint32_t SvcDecompress(SVC_HANDLE context, const void* block, uint32_t blockLength,
                       void* destination, uint32_t* length) {
  if (length == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = WithWorkArea(context, [&](void* work) {
    return SvcDecompressEx(context, work, block, blockLength, destination, length);
  });
  if (status != SVC_OK) *length = 0;
  return status;
}

uint32_t SvcGetCompressionExpandSize(uint32_t* size) {
  if (size == nullptr) return SVC_BAD_ARGUMENT;
  *size = SVC_COMPRESS_EXPAND_BYTES;
  return SVC_OK;
}
