// Block compressor speed on one core and its ratio, against zlib at level 1 on the same data:
// 32 KiB blocks (the block size of compressed copy files) of text, code-like text, this
// program's own machine code, random bytes, a mix of those four, and zeros. Bytes per second
// count the uncompressed data both ways; "ratio" is uncompressed bytes over compressed bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "sup/compress.h"
#include "sup/status.h"

namespace {

constexpr size_t kBlockBytes = 0x8000;
// 4 MiB, which PackAll cuts into 128 full blocks.
constexpr size_t kCorpusBytes = 4 << 20;

// The order matters: the mixed corpus loops over the kinds before kMixed, CorpusName indexes its
// table by these values, and the benchmarks run the range from kText to kZero.
enum Corpus : int64_t { kText, kCode, kBinary, kRandom, kMixed, kZero };

const char* g_program = nullptr;  // argv[0], whose bytes are the machine-code corpus
SVC_HANDLE g_context = 0;
void* g_work = nullptr;

// Picks words at random and ends a line after about one word in twelve. The loop may run past the
// wanted size, and the resize cuts it back exactly, possibly in the middle of a word.
std::string ProseLike(std::mt19937& generator, size_t bytes) {
  static const char* const kWords[] = {"the",    "backup", "server", "node",  "catalog",
                                       "file",   "copy",   "media",  "is",    "of",
                                       "writes", "tape",   "job",    "after", "with"};
  std::string text;
  while (text.size() < bytes) {
    text += kWords[generator() % std::size(kWords)];
    text += generator() % 12 == 0 ? ".\n" : " ";
  }
  text.resize(bytes);
  return text;
}

// Repeats two statement shapes with changing numbers, so long matches are broken up by short
// differences. With n = 500 the second line declares count7, since 500 % 17 is 7, and reads
// table[500].
std::string CodeLike(std::mt19937& generator, size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    uint32_t n = generator() % 1000;
    text += "  if (status != SVC_OK) return Release(handle" + std::to_string(n) + ", &item);\n";
    text += "  uint32_t count" + std::to_string(n % 17) + " = table[" + std::to_string(n) +
            "].length + " + std::to_string(generator() % 64) + ";\n";
  }
  text.resize(bytes);
  return text;
}

std::string MachineCode(size_t bytes) {
  std::ifstream file(g_program, std::ios::binary);
  std::string code((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An unreadable program file gives an empty string, which the callers report as no corpus.
  // Without this return the loop below would append nothing and never end.
  if (code.empty()) return code;
  std::string text;
  while (text.size() < bytes) text += code;
  text.resize(bytes);
  return text;
}

std::string RandomBytes(std::mt19937& generator, size_t bytes) {
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(generator());
  return text;
}

std::string MakeCorpus(int64_t kind) {
  // The fixed seed gives both compressors, and every run, the same generated data.
  std::mt19937 generator(1952);
  switch (kind) {
    case kText:
      return ProseLike(generator, kCorpusBytes);
    case kCode:
      return CodeLike(generator, kCorpusBytes);
    case kBinary:
      return MachineCode(kCorpusBytes);
    case kRandom:
      return RandomBytes(generator, kCorpusBytes);
    case kZero:
      return std::string(kCorpusBytes, '\0');
    default: {
      std::string mixed;
      // Takes the first 1 MiB of each of the four kinds before kMixed. Each piece comes from a
      // recursive call with its own freshly seeded generator, and the recursion stops there
      // because none of those kinds reaches this case.
      for (int64_t part = kText; part < kMixed; ++part) {
        std::string piece = MakeCorpus(part);
        mixed.append(piece, 0, kCorpusBytes / 4);
      }
      return mixed;
    }
  }
}

// The kind is used directly as an index, so the names must stay in the order of the Corpus values.
const char* CorpusName(int64_t kind) {
  static const char* const kNames[] = {"text", "code", "binary", "random", "mixed", "zero"};
  return kNames[kind];
}

// One compressed block per 32 KiB of the corpus.
struct Blocks {
  std::vector<std::vector<uint8_t>> packed;
  size_t packedBytes = 0;
};

using Packer = bool (*)(const uint8_t* data, size_t length, std::vector<uint8_t>* block);

// Sizes the block for the input plus the allowed expansion, then trims it to the length the
// compressor reported, so that block->size() is the true compressed size PackAll adds up.
bool SupPack(const uint8_t* data, size_t length, std::vector<uint8_t>* block) {
  block->resize(length + SVC_COMPRESS_EXPAND_BYTES);
  uint32_t blockLength = 0;
  if (SvcCompressEx(0, g_work, data, static_cast<uint32_t>(length), block->data(), &blockLength) !=
      SVC_OK) {
    return false;
  }
  block->resize(blockLength);
  return true;
}

bool ZlibPack(const uint8_t* data, size_t length, std::vector<uint8_t>* block) {
  // blockLength goes in as the room available and comes back as the bytes written; compressBound
  // gives enough room for any input of this length.
  uLongf blockLength = compressBound(length);
  block->resize(blockLength);
  if (compress2(block->data(), &blockLength, data, length, 1) != Z_OK) return false;
  block->resize(blockLength);
  return true;
}

// The length goes in as the room in out. Decompress passes the block's original length, not the
// full buffer size.
bool SupUnpack(const std::vector<uint8_t>& block, uint8_t* out, size_t capacity) {
  uint32_t length = static_cast<uint32_t>(capacity);
  return SvcDecompressEx(0, g_work, block.data(), static_cast<uint32_t>(block.size()), out,
                         &length) == SVC_OK;
}

bool ZlibUnpack(const std::vector<uint8_t>& block, uint8_t* out, size_t capacity) {
  uLongf length = capacity;
  return uncompress(out, &length, block.data(), block.size()) == Z_OK;
}

using Unpacker = bool (*)(const std::vector<uint8_t>& block, uint8_t* out, size_t capacity);

// Replaces whatever blocks held, so the same object can be reused for each iteration. Stops at the
// first block that fails, leaving the earlier ones in place, so the result is usable only when
// this returns true.
bool PackAll(const std::string& corpus, Packer pack, Blocks* blocks) {
  const auto* data = reinterpret_cast<const uint8_t*>(corpus.data());
  blocks->packed.clear();
  blocks->packedBytes = 0;
  for (size_t offset = 0; offset < corpus.size(); offset += kBlockBytes) {
    blocks->packed.emplace_back();
    // The last block takes what is left, so a corpus that is not a multiple of 32 KiB still packs
    // completely.
    size_t length = std::min(kBlockBytes, corpus.size() - offset);
    if (!pack(data + offset, length, &blocks->packed.back())) return false;
    blocks->packedBytes += blocks->packed.back().size();
  }
  return true;
}

// Times whole passes over the corpus, including the allocation of the block vectors, which PackAll
// clears and rebuilds each time for either compressor.
void Compress(benchmark::State& state, Packer pack) {
  std::string corpus = MakeCorpus(state.range(0));
  if (corpus.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  state.SetLabel(CorpusName(state.range(0)));
  Blocks blocks;
  for (auto _ : state) {
    if (!PackAll(corpus, pack, &blocks)) {
      state.SkipWithError("compression failed");
      return;
    }
    benchmark::DoNotOptimize(blocks.packed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  // PackAll resets packedBytes on each pass, so this is the size from the last pass alone and is
  // not multiplied by the iterations.
  state.counters["ratio"] = static_cast<double>(corpus.size()) / blocks.packedBytes;
}

// Packs the corpus once before timing starts, so only unpacking and checking are measured. pack
// and unpack must belong to the same format.
void Decompress(benchmark::State& state, Packer pack, Unpacker unpack) {
  std::string corpus = MakeCorpus(state.range(0));
  Blocks blocks;
  if (corpus.empty() || !PackAll(corpus, pack, &blocks)) {
    state.SkipWithError("no corpus");
    return;
  }
  state.SetLabel(CorpusName(state.range(0)));
  std::vector<uint8_t> out(kBlockBytes);
  for (auto _ : state) {
    size_t offset = 0;
    for (const std::vector<uint8_t>& block : blocks.packed) {
      size_t length = std::min(kBlockBytes, corpus.size() - offset);
      // Every block is compared with its part of the corpus inside the timed loop, so the
      // comparison is part of the reported speed for both libraries.
      if (!unpack(block, out.data(), length) ||
          std::memcmp(out.data(), corpus.data() + offset, length) != 0) {
        state.SkipWithError("decompression failed");
        return;
      }
      offset += length;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.counters["ratio"] = static_cast<double>(corpus.size()) / blocks.packedBytes;
}

void BM_SupCompress(benchmark::State& state) {
  Compress(state, SupPack);
}
void BM_ZlibCompress(benchmark::State& state) {
  Compress(state, ZlibPack);
}
void BM_SupDecompress(benchmark::State& state) {
  Decompress(state, SupPack, SupUnpack);
}
void BM_ZlibDecompress(benchmark::State& state) {
  Decompress(state, ZlibPack, ZlibUnpack);
}

// DenseRange includes both ends, so each benchmark runs six times, once per corpus, and
// state.range(0) is the Corpus value.
BENCHMARK(BM_SupCompress)->DenseRange(kText, kZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->DenseRange(kText, kZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SupDecompress)->DenseRange(kText, kZero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDecompress)->DenseRange(kText, kZero)->Unit(benchmark::kMillisecond);

// The context is requested only once the kernel has started. StopKernel undoes the two in reverse,
// giving the context back while the kernel is still running.
bool StartKernel() {
  return bench_kernel::Start(bench_kernel::Managers::kHandles) &&
         SvcAllocateCompressionContextEx(&g_context, &g_work) == SVC_OK;
}

void StopKernel() {
  SUP_IGNORE_STATUS(SvcReleaseCompressionContextEx(g_context, &g_work));
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before Run, because the corpora are built while the benchmarks execute and
  // MachineCode opens this path then. A relative path is resolved against the current directory.
  g_program = argv[0];
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}
