// The device controller's stream against the system calls it stands on, in one run and file
// system:
// - writing a pass of 1 MiB units in transfers of 1 MiB and 128 KiB through DcsClsWriteEx and
//   the pump to the file drive, the flush, one fdatasync of the medium and the close timed,
//   against a pwrite loop of the same bytes and transfer size with one fdatasync;
// - reading the pass back through DcsClsReadEx against a pread loop, the medium's pages dropped
//   before each pass;
// - writing to the null device against one memcpy of each 1 MiB into one of four 1 MiB frames.
// Each pass's CPU seconds per GB (user and system, the pump's thread included) are counters.
// The device controller runs in this process with the unit tests' fixture: a kernel of its own
// install tree, the file drive and the null device's handler registered in process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "install_fixture.h"
#include "nll_int.h"
#include "stream_fixture.h"
#include "sup/instance.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnit = 1 << 20;
constexpr uint32_t kPassUnits = 32;  // 32 MiB a pass
constexpr uint64_t kPassBytes = uint64_t{kPassUnits} * kUnit;

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds of the process (every thread) over the passes, reported per GB moved.
class CpuMeter {
 public:
  void Begin() { getrusage(RUSAGE_SELF, &start_); }
  void End() {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    user_ += Seconds(now.ru_utime) - Seconds(start_.ru_utime);
    system_ += Seconds(now.ru_stime) - Seconds(start_.ru_stime);
  }
  void Report(benchmark::State& state, uint64_t bytes) const {
    const double gb = static_cast<double>(bytes) / 1e9;
    if (gb <= 0) return;
    state.counters["user_s_per_GB"] = user_ / gb;
    state.counters["sys_s_per_GB"] = system_ / gb;
    state.counters["cpu_s_per_GB"] = (user_ + system_) / gb;
  }

 private:
  rusage start_{};
  double user_ = 0;
  double system_ = 0;
};

// The unit tests' stream fixture, set up once for the program, with a null device beside the
// file drive.
class Rig : public stream_fixture::StreamTest {
 public:
  void TestBody() override {}

  bool Up() {
    SetUp();
    if (HasFailure() || device_ == nullptr) return false;
    file_ = device_;
    const fs::path resource = ProgramDirectory() / "resource";
    std::error_code ignored;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxnll.msg", resource / "krxxxnll.msg",
                  ignored);
    if (memdrive::RegisterInProcess(&PrvNllModule()->descriptor) != SVC_OK ||
        SvcAllocateInstance(0, INSTANCE_ANY, "nll", "Null Bench", &nullInstance_) != SVC_OK ||
        SvcStartInstance(nullInstance_, 0) != SVC_OK) {
      return false;
    }
    void* object = nullptr;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, nullInstance_, &object) != SVC_OK) {
      return false;
    }
    SVC_INSTANCE_FACTS facts{};
    const uint32_t status = SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, nullInstance_, &object));
    null_ = static_cast<_tagDCSDEV*>(facts.data);  // the instance held keeps it
    return status == SVC_OK && null_ != nullptr;
  }

  void Down() {
    if (null_ != nullptr && null_->streamMode != DCS_STREAM_NONE) {
      Use(null_);
      SUP_IGNORE_STATUS(Close());
    }
    Use(file_);
    if (nullInstance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(nullInstance_));
    if (PrvNllModule()->descriptor.moduleHandle != 0) {
      SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvNllModule()->descriptor));
    }
    TearDown();
  }

  void Use(_tagDCSDEV* device) { device_ = device; }

  uint32_t OpenStream(_tagDCSDEV* device, uint32_t mode) {
    Use(device);
    return Open(mode);
  }
  uint32_t CloseStream() { return Close(); }

  uint32_t WriteBytes(const uint8_t* data, uint32_t length) {
    while (length > 0) {
      uint32_t taken = length;
      const uint32_t status = DcsClsWriteEx(device_, 1, &taken, data);
      if (status != SVC_OK) return status;
      if (taken == 0) return SVC_BAD_ARGUMENT;
      data += taken;
      length -= taken;
    }
    return SVC_OK;
  }

  uint32_t ReadBytes(uint8_t* data, uint32_t length, uint32_t* got) {
    *got = length;
    return DcsClsReadEx(device_, 1, got, data);
  }

  std::string MediumPath() const { return (folder_ / "file1.tape").string(); }

  _tagDCSDEV* file() const { return file_; }
  _tagDCSDEV* null() const { return null_; }

 private:
  _tagDCSDEV* file_ = nullptr;
  _tagDCSDEV* null_ = nullptr;
  SVC_HANDLE nullInstance_ = 0;
};

Rig* g_rig = nullptr;
std::string g_folder;  // the baseline's files

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = stream_fixture::Filled(kUnit, 3);
  return data;
}

bool SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool synced = fdatasync(fd) == 0;
  close(fd);
  return synced;
}

bool DropPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

void Finish(benchmark::State& state, const CpuMeter& cpu) {
  const uint64_t bytes = static_cast<uint64_t>(state.iterations()) * kPassBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  cpu.Report(state, bytes);
}

// One pass of writes through the stream: open, the transfers, flush and close, one fdatasync.
bool StreamWritePass(_tagDCSDEV* device, uint32_t transfer, const char** failed) {
  Rig& rig = *g_rig;
  if (rig.OpenStream(device, DCS_STREAM_WRITE) != SVC_OK) {
    *failed = "open failed";
    return false;
  }
  const uint8_t* data = Data().data();
  for (uint32_t unit = 0; unit < kPassUnits; ++unit) {
    for (uint32_t at = 0; at < kUnit; at += transfer) {
      if (rig.WriteBytes(data + at, transfer) != SVC_OK) {
        SUP_IGNORE_STATUS(rig.CloseStream());
        *failed = "write failed";
        return false;
      }
    }
  }
  if (rig.CloseStream() != SVC_OK) {
    *failed = "flush failed";
    return false;
  }
  if (device == rig.file() && !SyncFile(rig.MediumPath())) {
    *failed = "fdatasync failed";
    return false;
  }
  return true;
}

void StreamWriteFile(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  CpuMeter cpu;
  const char* failed = nullptr;
  for (auto _ : state) {
    cpu.Begin();
    const bool ok = StreamWritePass(g_rig->file(), transfer, &failed);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
  }
  Finish(state, cpu);
}

void PwriteLoop(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const std::string path = g_folder + "/pwrite.bin";
  const uint8_t* data = Data().data();
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Begin();
    // As the file drive: the medium is overwritten in place, not cut and grown again.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    bool ok = fd >= 0;
    for (uint64_t at = 0; ok && at < kPassBytes; at += transfer) {
      ok = pwrite(fd, data + at % kUnit, transfer, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(transfer);
    }
    ok = ok && fdatasync(fd) == 0;
    if (fd >= 0) close(fd);
    cpu.End();
    if (!ok) {
      state.SkipWithError("pwrite failed");
      return;
    }
  }
  Finish(state, cpu);
}

void StreamReadFile(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  Rig& rig = *g_rig;
  const char* failed = nullptr;
  if (!StreamWritePass(rig.file(), transfer, &failed)) {
    state.SkipWithError(failed);
    return;
  }
  std::vector<uint8_t> buffer(transfer);
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const bool dropped = DropPages(rig.MediumPath());
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError("cannot drop pages");
      return;
    }
    cpu.Begin();
    bool ok = rig.OpenStream(rig.file(), DCS_STREAM_READ) == SVC_OK;
    uint64_t total = 0;
    while (ok && total < kPassBytes) {
      uint32_t got = 0;
      ok = rig.ReadBytes(buffer.data(), transfer, &got) == SVC_OK && got == transfer &&
           std::memcmp(buffer.data(), Data().data() + total % kUnit, 16) == 0;
      total += got;
    }
    const bool closed = rig.CloseStream() == SVC_OK;
    cpu.End();
    if (!ok || !closed) {
      state.SkipWithError("read failed");
      return;
    }
  }
  Finish(state, cpu);
}

void PreadLoop(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const std::string path = g_folder + "/pread.bin";
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0;
    for (uint64_t at = 0; ok && at < kPassBytes; at += kUnit) {
      ok = pwrite(fd, Data().data(), kUnit, static_cast<off_t>(at)) == kUnit;
    }
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("cannot write the file");
      return;
    }
  }
  std::vector<uint8_t> buffer(transfer);
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const bool dropped = DropPages(path);
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError("cannot drop pages");
      return;
    }
    cpu.Begin();
    const int fd = open(path.c_str(), O_RDONLY);
    bool ok = fd >= 0;
    for (uint64_t at = 0; ok && at < kPassBytes; at += transfer) {
      ok = pread(fd, buffer.data(), transfer, static_cast<off_t>(at)) ==
               static_cast<ssize_t>(transfer) &&
           std::memcmp(buffer.data(), Data().data() + at % kUnit, 16) == 0;
    }
    if (fd >= 0) close(fd);
    cpu.End();
    if (!ok) {
      state.SkipWithError("pread failed");
      return;
    }
  }
  Finish(state, cpu);
}

void StreamWriteNull(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  CpuMeter cpu;
  const char* failed = nullptr;
  for (auto _ : state) {
    cpu.Begin();
    const bool ok = StreamWritePass(g_rig->null(), transfer, &failed);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
  }
  Finish(state, cpu);
}

// The least a stream can do: each 1 MiB copied once into the next of four 1 MiB frames.
void MemcpyFrames(benchmark::State& state) {
  std::vector<uint8_t> frames(size_t{4} * kUnit);
  for (size_t at = 0; at < frames.size(); at += 4096) frames[at] = 1;  // fault the pages in
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Begin();
    for (uint32_t unit = 0; unit < kPassUnits; ++unit) {
      std::memcpy(frames.data() + size_t{unit % 4} * kUnit, Data().data(), kUnit);
      benchmark::ClobberMemory();
    }
    cpu.End();
  }
  benchmark::DoNotOptimize(frames.data());
  Finish(state, cpu);
}

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t k128KiB = 128 << 10;

BENCHMARK(StreamWriteFile)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PwriteLoop)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamReadFile)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PreadLoop)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamWriteNull)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The fixture copies the build's programs and the kernel tests' modules into its install tree;
// a Release build without tests has no such modules, and the device controller loads none of
// them: empty files stand in beside links to the build's own files.
bool StageProgramDirectory(const fs::path& staged) {
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) {
    std::fprintf(stderr, "KR_BIN_DIR must name the build's program directory\n");
    return false;
  }
  std::error_code error;
  fs::create_directories(staged, error);
  for (const fs::directory_entry& entry : fs::directory_iterator(bin, error)) {
    fs::create_symlink(fs::absolute(entry.path()), staged / entry.path().filename(), error);
    if (error) return false;
  }
  for (const char* module : {"zqt", "zqr", "zqs", "zqb", "zqc"}) {
    const fs::path file = staged / (std::string("libkrlin") + module + ".so");
    if (!fs::exists(file)) std::ofstream(file).put('\n');
  }
  return setenv("KR_BIN_DIR", staged.c_str(), 1) == 0;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string pattern = (fs::temp_directory_path() / "krstreambenchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  if (!StageProgramDirectory(fs::path(g_folder) / "bin")) {
    fs::remove_all(g_folder);
    return 1;
  }
  Rig rig;
  g_rig = &rig;
  int result = 0;
  if (rig.Up()) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "the device controller did not start\n");
    result = 1;
  }
  rig.Down();
  g_rig = nullptr;
  benchmark::Shutdown();
  fs::remove_all(g_folder);
  return result;
}
