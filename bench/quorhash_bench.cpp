// The combined digest's rate on 1 MiB buffers against libcrypto's MD5 and SHA-1 run one after
// the other on the same buffer, in paired rows; "share" is the yardstick's time over ours (the
// goal is at least 0.9).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bench_kernel.h"
#include "paired.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kquorhash.h"

namespace {

constexpr size_t kBufferBytes = 1 << 20;

// The bytes are the same in every run: 7, 138, 13 (269 mod 256) and so on. As 131 is odd, all 256
// values occur before the pattern repeats.
std::vector<uint8_t> Data() {
  std::vector<uint8_t> data(kBufferBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

// Init resets the context for the given algorithm, so one context serves MD5 and then SHA-1, pass
// after pass. The chain stops at the first step that fails; an empty text means success, as
// paired::Pass wants.
std::string OpenSslDigest(EVP_MD_CTX* context, const EVP_MD* md, const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_DigestInit_ex(context, md, nullptr) == 1 &&
                  EVP_DigestUpdate(context, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest, &size) == 1;
  benchmark::DoNotOptimize(digest);
  return ok ? std::string() : "libcrypto digest failed";
}

void BM_QuorHashAgainstMd5ThenSha1(benchmark::State& state) {
  const std::vector<uint8_t> data = Data();
  KB::KQuorHash hash;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) -> std::string {
    try {
      hash.Update(data.data(), static_cast<unsigned int>(data.size()));
      KB::KString text = hash.Finalize();
      benchmark::DoNotOptimize(text);
    } catch (KB::KError const&) {
      // Turned into a text, the error skips the row through paired::Run instead of unwinding past
      // the release of the context.
      return "KQuorHash failed";
    }
    return {};
  };
  const auto yardstick = [&](paired::Stopwatch&) {
    std::string failed = OpenSslDigest(context, EVP_md5(), data);
    return failed.empty() ? OpenSslDigest(context, EVP_sha1(), data) : failed;
  };
  const bool ran = paired::Run(state, product, yardstick, &total);
  EVP_MD_CTX_free(context);
  if (!ran) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
  state.counters["share"] = total.Share();
  // Each buffer counts once although two digests read it: 100 passes in 0.25 s give 400.
  state.counters["yardstickMBps"] =
      paired::Rate(state, kBufferBytes, total.yardstick, 1024.0 * 1024.0);
}

// Manual time is required, since paired::Run reports the product pass alone through
// SetIterationTime.
BENCHMARK(BM_QuorHashAgainstMd5ThenSha1)->UseManualTime()->MinTime(1.0);

bool Start() {
  if (!bench_kernel::Start(bench_kernel::Managers::kHandles)) return false;
  SupMemoryTracker = new KB::KMemoryTracker(false);
  return true;
}
// Undoes Start in reverse: the tracker goes while the kernel is still up.
void Stop() {
  delete SupMemoryTracker;
  SupMemoryTracker = nullptr;
  bench_kernel::Stop(bench_kernel::Managers::kHandles);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, Start, Stop);
}
