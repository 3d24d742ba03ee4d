// Throughput of the library's MD5 and SHA-1 contexts against libcrypto driven directly (one reused
// context) on the same buffers, at the block sizes `openssl speed` reports: a whole digest per
// block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "bench_kernel.h"
#include "sup/digest.h"
#include "sup/md5.h"
#include "sup/status.h"

namespace {

// Each benchmark pairs one shared loop with one algorithm: the library side goes through a table
// of function pointers, the libcrypto side through an EVP_MD. Both loops build their input and
// context before timing starts, then run init, update and finalize once per iteration. A failing
// step marks the run as an error and leaves the loop, so the context is still released. BlockSizes
// supplies the buffer length that the loops read as range(0).
struct Kernel {
  SVC_HANDLE (*allocate)();
  uint32_t (*reset)(SVC_HANDLE);
  uint32_t (*update)(SVC_HANDLE, const void*, uint32_t);
  uint32_t (*finalize)(SVC_HANDLE, char*);
  uint32_t (*release)(SVC_HANDLE);
};

// Folds the status into the handle, so zero is the one failure value KernelDigest has to test.
SVC_HANDLE AllocateMd5() {
  SVC_HANDLE handle = 0;
  return SvcMd5Allocate(&handle) == SVC_OK ? handle : 0;
}

SVC_HANDLE AllocateSha1() {
  SVC_HANDLE handle = 0;
  return SvcSha1Allocate(&handle) == SVC_OK ? handle : 0;
}

const Kernel kMd5 = {AllocateMd5, SvcMd5Reset, SvcMd5Update, SvcMd5Finalize, SvcMd5Release};
const Kernel kSha1 = {AllocateSha1, SvcSha1Reset, SvcSha1Update, SvcSha1Finalize, SvcSha1Release};

std::vector<uint8_t> Data(size_t size) {
  std::vector<uint8_t> data(size);
  // The cast keeps the low eight bits: i = 0, 1, 2 give 7, 138 and 13 (269 - 256). As 131 is odd,
  // the pattern repeats only after 256 bytes.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void KernelDigest(benchmark::State& state, const Kernel& kernel) {
  std::vector<uint8_t> data = Data(static_cast<size_t>(state.range(0)));
  SVC_HANDLE handle = kernel.allocate();
  if (handle == 0) {
    state.SkipWithError("context allocation failed");
    return;
  }
  // Both kernels write here, so the SHA-1 size must also cover the MD5 text.
  char text[SVC_SHA1_TEXT_BYTES];
  for (auto _ : state) {
    // Reset comes first because the handle is reused, and && stops at the first failing call. The
    // length cast loses nothing at the registered sizes, 16384 at most.
    bool ok = kernel.reset(handle) == SVC_OK &&
              kernel.update(handle, data.data(), static_cast<uint32_t>(data.size())) == SVC_OK &&
              kernel.finalize(handle, text) == SVC_OK;
    if (!ok) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  SUP_IGNORE_STATUS(kernel.release(handle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  std::vector<uint8_t> data = Data(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    // Finalizing ends the digest but keeps the context, so each iteration must initialize it
    // again.
    bool ok = EVP_DigestInit_ex(context, md, nullptr) == 1 &&
              EVP_DigestUpdate(context, data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(context, digest, &size) == 1;
    if (!ok) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5Kernel(benchmark::State& state) {
  KernelDigest(state, kMd5);
}
void BM_Md5OpenSsl(benchmark::State& state) {
  OpenSslDigest(state, EVP_md5());
}
void BM_Sha1Kernel(benchmark::State& state) {
  KernelDigest(state, kSha1);
}
void BM_Sha1OpenSsl(benchmark::State& state) {
  OpenSslDigest(state, EVP_sha1());
}

void BlockSizes(benchmark::internal::Benchmark* bench) {
  for (int64_t size : {16, 64, 256, 1024, 8192, 16384}) bench->Arg(size);
}

BENCHMARK(BM_Md5Kernel)->Apply(BlockSizes);
BENCHMARK(BM_Md5OpenSsl)->Apply(BlockSizes);
BENCHMARK(BM_Sha1Kernel)->Apply(BlockSizes);
BENCHMARK(BM_Sha1OpenSsl)->Apply(BlockSizes);

// Must name the same manager set as Stop.
bool Start() {
  return bench_kernel::Start(bench_kernel::Managers::kHandles);
}
void Stop() {
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, Start, Stop);
}
