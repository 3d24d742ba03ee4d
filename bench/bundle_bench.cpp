// The agents' bundle engine against the plain tools: bundling 256 MiB in six files against a
// 32 KiB pread loop over the same files and `tar -cf`, and restoring the bundle with every file
// flushed against `cp` followed by `sync`. The files stay in the page cache between runs, so
// the figures compare the engines' own cost, not the disk's. Each also gives the CPU seconds it
// spent per GiB, the tools' own included.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kernel.h"
#include "bnd.h"
#include "cpu_meter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
// File i is named "f" plus its index: MakeWorld writes it and BM_PreadLoop32KiB opens it by the
// same number. Sizes are whole MiB because MakeWorld writes in chunks of that length.
constexpr uint64_t kSizes[] = {96 * kMiB, 64 * kMiB, 48 * kMiB, 32 * kMiB, 12 * kMiB, 4 * kMiB};
constexpr uint64_t kTotal = 256 * kMiB;
// Every pass is checked against kTotal and reported as that many bytes, so the sum must hold: 96 +
// 64 + 48 + 32 + 12 + 4 = 256.
static_assert(kSizes[0] + kSizes[1] + kSizes[2] + kSizes[3] + kSizes[4] + kSizes[5] == kTotal);

// Everything on disk lives below `folder`, the restore and copy targets included, so removing it
// cleans up all of it. `bundle` is the one restored in each pass.
struct World {
  std::string folder;
  std::string source;
  std::vector<uint8_t> bundle;
};
// Points at main's local World, since benchmark functions receive only their State; it must be set
// before the benchmarks run.
World* g_world = nullptr;

struct Sink {
  std::vector<uint8_t>* keep;  // null: count only
  uint64_t bytes;
  // Offset in `keep` of the next byte Get hands out; a new Sink starts at 0 and so reads the
  // bundle from its beginning.
  size_t read;
  static uint32_t Put(void* object, uint32_t length, const void* data) {
    auto* self = static_cast<Sink*>(object);
    if (self->keep != nullptr) {
      const auto* from = static_cast<const uint8_t*>(data);
      self->keep->insert(self->keep->end(), from, from + length);
    }
    self->bytes += length;
    return 0;
  }
  static uint32_t Get(void* object, uint32_t length, void* destination) {
    auto* self = static_cast<Sink*>(object);
    // `read` never passes the size, so the subtraction cannot wrap. A request beyond the rest
    // copies nothing: with 100 bytes, 90 of them read, asking for 20 finds 10 left and returns the
    // end status, `read` staying at 90. Needs a non-null `keep`.
    if (self->keep->size() - self->read < length) return bnd::kStatusEndOfObject;
    std::memcpy(destination, self->keep->data() + self->read, length);
    self->read += length;
    return 0;
  }
  static uint32_t Flush(void*) { return 0; }
};
constexpr BND_STREAM_CALLS kCalls{Sink::Put, Sink::Get, Sink::Flush, nullptr};

// Writes the tree below `source` as one bundle into a Sink. The first nonzero status skips the
// remaining steps and is returned; `bytes` is set even then, to what was written so far.
uint32_t Bundle(const std::string& source, std::vector<uint8_t>* keep, uint64_t* bytes) {
  Sink sink{keep, 0, 0};
  BND_CTX ctx;
  BndInitContext(&ctx, &sink, &kCalls);
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t status = PrvWriteBundleCountHeader(&ctx, 1, &offset);
  if (status == 0) {
    status = PrvWriteBundleHeader(&ctx, 610, bnd::kCountUnknown, 0, 0, source.c_str(), "", &offset);
  }
  if (status == 0) status = BndAddDirectoryTree(&ctx, source.c_str(), nullptr, &count, &offset);
  if (status == 0) status = BndEndSection(&ctx, 610, 0, &offset);
  if (status == 0) status = BndFinish(&ctx);
  BndCloseContext(&ctx);
  *bytes = sink.bytes;
  return status;
}

// Returns the raw wait status, which is 0 only if the program exited with code 0, or -1 if it
// could not be spawned. A negative `outputFd` leaves the child this process's standard output.
int Run(const std::vector<const char*>& arguments, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  std::vector<char*> vector;
  for (const char* argument : arguments) vector.push_back(const_cast<char*>(argument));
  // posix_spawnp finds the end of the arguments by this null pointer.
  vector.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, vector[0], &actions, nullptr, vector.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return -1;
  if (outputFd >= 0) close(outputFd);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The bytes of every pass, as throughput and as CPU seconds per GiB.
void Report(benchmark::State& state, const cpu_meter::CpuMeter& cpu) {
  // Counts file contents only, so bundle and tar headers do not raise the figures: 3 iterations
  // give 768 MiB for each engine.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  cpu.Report(state, state.iterations() * kTotal);
}

void BM_BundleBackup(benchmark::State& state) {
  cpu_meter::CpuMeter cpu;
  cpu.Begin();
  for (auto _ : state) {
    uint64_t bytes = 0;
    // The bundle carries headers beside the file data, so a complete one may exceed kTotal but
    // never fall below it.
    if (Bundle(g_world->source, nullptr, &bytes) != 0 || bytes < kTotal) {
      state.SkipWithError("bundle failed");
      return;
    }
  }
  cpu.End();
  Report(state, cpu);
}

void BM_PreadLoop32KiB(benchmark::State& state) {
  std::vector<uint8_t> buffer(32768);
  cpu_meter::CpuMeter cpu;
  cpu.Begin();
  for (auto _ : state) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      const int fd =
          open((g_world->source + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      off_t at = 0;
      // Stops at 0 (end of file) or -1 (error). A failed open or read adds no bytes and shows up
      // in the total below. The 96 MiB file takes 3072 full reads and one empty one.
      for (ssize_t got; (got = pread(fd, buffer.data(), buffer.size(), at)) > 0; at += got)
        bytes += got;
      close(fd);
    }
    if (bytes != kTotal) {
      state.SkipWithError("short read");
      return;
    }
  }
  cpu.End();
  Report(state, cpu);
}

// tar writes into a pipe that this process drains, as the bundle goes to its stream.
void BM_TarCreate(benchmark::State& state) {
  std::vector<uint8_t> buffer(1 << 20);
  cpu_meter::CpuMeter cpu;
  cpu.Begin();
  for (auto _ : state) {
    int pipes[2];
    // Close-on-exec keeps the pipe's own two descriptors out of tar; the copy made by dup2 as its
    // standard output stays open.
    if (pipe2(pipes, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
    const char* argv[] = {"tar", "-cf", "-", "-C", g_world->source.c_str(), ".", nullptr};
    pid_t pid = 0;
    const int result =
        posix_spawnp(&pid, "tar", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, read never reports the end and the loop below would
    // hang. If the spawn failed, no writer is left and the loop ends at once.
    close(pipes[1]);
    uint64_t bytes = 0;
    // Drained before waitpid: tar blocks once the pipe is full, so waiting for it first would
    // deadlock.
    for (ssize_t got; (got = read(pipes[0], buffer.data(), buffer.size())) > 0;) bytes += got;
    close(pipes[0]);
    int status = 0;
    if (result == 0) waitpid(pid, &status, 0);
    if (result != 0 || status != 0 || bytes < kTotal) {
      state.SkipWithError("tar failed");
      return;
    }
  }
  cpu.End();
  Report(state, cpu);
}

// The bytes of the regular files below the folder: a restore that wrote less is no figure.
uint64_t BytesBelow(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  // A missing folder or a failed step sets `error` and ends the walk; the result is then 0, which
  // no caller takes for a full tree.
  for (fs::recursive_directory_iterator at(folder, error), end; !error && at != end;
       at.increment(error)) {
    if (at->is_regular_file(error)) bytes += at->file_size(error);
  }
  return error ? 0 : bytes;
}

// An empty target folder for the next pass, made outside the timing.
void FreshTarget(benchmark::State& state, const std::string& target, bool make) {
  state.PauseTiming();
  std::error_code ignored;
  fs::remove_all(target, ignored);
  // cp -r makes its target itself; into an existing folder it would put the tree one level deeper,
  // as copied/source.
  if (make) fs::create_directory(target, ignored);
  state.ResumeTiming();
}

void BM_BundleRestoreFsync(benchmark::State& state) {
  const std::string target = g_world->folder + "/restored";
  cpu_meter::CpuMeter cpu;
  for (auto _ : state) {
    FreshTarget(state, target, true);
    // Begun after FreshTarget, so that deleting the previous pass's files stays out of the CPU
    // figure as it does out of the timing.
    cpu.Begin();
    Sink sink{&g_world->bundle, 0, 0};
    BND_CTX ctx;
    BndInitContext(&ctx, &sink, &kCalls);
    std::strcpy(ctx.restoreRoot, target.c_str());
    uint64_t offset = 0;
    const uint32_t status = PrvRestoreBundle(&ctx, nullptr, BND_RESTORE_OVERWRITE, &offset);
    BndCloseContext(&ctx);
    cpu.End();
    if (status != 0) {
      state.SkipWithError("restore failed");
      return;
    }
  }
  // Checks the last pass only: each pass empties the target before it starts, so no earlier files
  // can make up for missing ones.
  if (BytesBelow(target) != kTotal) {
    state.SkipWithError("the restore did not give every byte");
    return;
  }
  Report(state, cpu);
}

void BM_CopyThenSync(benchmark::State& state) {
  const std::string target = g_world->folder + "/copied";
  cpu_meter::CpuMeter cpu;
  for (auto _ : state) {
    FreshTarget(state, target, false);
    cpu.Begin();
    // sync runs only if cp succeeded, and both count towards the pass.
    const bool done = Run({"cp", "-r", g_world->source.c_str(), target.c_str()}, -1) == 0 &&
                      Run({"sync"}, -1) == 0;
    cpu.End();
    if (!done) {
      state.SkipWithError("cp or sync failed");
      return;
    }
  }
  if (BytesBelow(target) != kTotal) {
    state.SkipWithError("cp did not give every byte");
    return;
  }
  Report(state, cpu);
}

BENCHMARK(BM_BundleBackup)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PreadLoop32KiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
// The work is done in a child, which this process's own CPU time leaves out; the CpuMeter counters
// are reported separately.
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
// A pass flushes 256 MiB: one is enough for the short run, repetitions give the spread.
BENCHMARK(BM_BundleRestoreFsync)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_CopyThenSync)->Unit(benchmark::kMillisecond)->UseRealTime();

bool MakeWorld(World* world) {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
  // the real name.
  std::string pattern = (fs::temp_directory_path() / "krbundlebenchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  world->folder = pattern;
  world->source = pattern + "/source";
  fs::create_directory(world->source);
  std::vector<char> chunk(kMiB);
  // The fixed seed gives the same contents in every run; x carries on across chunks and files, so
  // they do not start alike.
  uint32_t x = 12345;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    const std::string name = world->source + "/f" + std::to_string(i);
    std::ofstream out(name, std::ios::binary);
    for (uint64_t written = 0; written < kSizes[i]; written += kMiB) {
      // Takes the top byte because the low bits of such a generator repeat quickly: the lowest one
      // merely alternates. The unsigned product wraps at 32 bits.
      for (auto& c : chunk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    // Tested after close, so that a failure to write out the last buffered data is caught as well
    // as a failed open or write.
    if (!out) return false;
    // On disk before the first pass: the first `sync` would write them too.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!flushed) return false;
  }
  uint64_t bytes = 0;
  // Comes last, when all six files are complete; this kept bundle is the input of
  // BM_BundleRestoreFsync.
  return Bundle(world->source, &world->bundle, &bytes) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_kernel::Start(bench_kernel::Managers::kWork)) return 1;
  World world;
  g_world = &world;
  int result = 1;
  // The kernel is already started here because MakeWorld itself runs the bundle engine. A
  // benchmark that skips with an error still leaves the exit code 0.
  if (MakeWorld(&world)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    result = 0;
  }
  // Also runs when MakeWorld gave up halfway, removing the files written until then; errors are
  // dropped instead of thrown.
  std::error_code ignored;
  fs::remove_all(world.folder, ignored);
  world.bundle.clear();
  // clear alone keeps the capacity; this asks for the memory back before the kernel stops, rather
  // than when `world` is destroyed after it.
  world.bundle.shrink_to_fit();
  bench_kernel::Stop(bench_kernel::Managers::kWork);
  return result;
}
