// The data stream's class client against the procedural calls it wraps, on one connection to
// a krlinsdr of the program's own install tree (catalog server, data stream, the test agent as
// a module holding a 1 GiB file of pseudo-random bytes and 4 KiB files), in one run:
// - the 1 GiB file read to 3085 with EntOdsReadBuffer, and through KEntOdsObject::Read, whole
//   buffers and sized reads of 64 KiB, with 4 and 32 buffers in the object's queue: MB/s, and
//   the program's CPU seconds per GB as a counter;
// - objects per second of the 4 KiB files (open, read to 3085, close), procedural and through
//   the class;
// - both again as pairs: a class pass (or batch of opens) and a procedural one in turn, each
//   timed on its own, the class's rate as a share of the procedural one's as a counter;
// - the piece a sized read hands out, on its own: 64 KiB appended to an empty owned heap
//   buffer, against a tagged block (zero-filled, as every tagged block is) and one copy.
// KR_BIN_DIR names the build's program directory (default: ../bin beside this program); the
// agent's module is the one built beside this program. When the service cannot be started, the
// benchmarks are skipped with the reason.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dtb++/kentpath.h"
#include "dtb++/kobjid.h"
#include "dtb/context.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "loopback.h"
#include "loopback_objects.h"
#include "ods++/kentodsobject.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "paired.h"
#include "service_tree.h"
#include "sup++/kconnection.h"
#include "sup++/kerror.h"
#include "sup++/kiobuffer.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartBoundMs = 120000;
constexpr uint32_t kViewType = 7;             // the enterprise view
constexpr uint32_t kObjectBuffer = 0x100074;  // the size of the data stream's pooled buffers
constexpr uint32_t kPlain = 0;                // no compression
constexpr uint32_t kSizedRead = 64 << 10;

struct Rig {
  fs::path self;
  fs::path root;
  loopback::Child service;
  std::string failure;  // why the benchmarks are skipped
  service_tree::Client client;
  SVC_HANDLE stream = 0;
  SVC_HANDLE object = 0;  // the procedural passes' object, of a private task
  _tagSYSIO* buffer = nullptr;
};

Rig g;

bool Fail(const std::string& step, uint32_t status) {
  g.failure = step + " gave " + std::to_string(status);
  return false;
}

bool Start() {
  g.failure = service_tree::StartDataStreamNode(g.self, g.root, "odsxxtest", kStartBoundMs,
                                                kViewType, &g.service, &g.client);
  if (!g.failure.empty()) return false;

  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status == SVC_OK) status = SvcAllocateConnection(&primary, "Bench: Data stream", &g.stream);
  if (status != SVC_OK) return Fail("the data stream's connection", status);
  _tagDTBTKT ticket{};
  status = EntGetContextTicket(g.client.context, &ticket);
  if (status == SVC_OK) status = EntOdsAuthenticate(g.stream, &ticket);
  std::memset(&ticket, 0, sizeof ticket);
  if (status != SVC_OK) return Fail("the data stream's ticket check", status);
  status = EntOdsAllocateObject(g.stream, 0, &g.object);
  if (status != SVC_OK) return Fail("the object's allocation", status);
  status = SvcAllocateIOBuffer(kObjectBuffer, &g.buffer);
  if (status != SVC_OK) return Fail("the object's I/O buffer", status);
  return true;
}

void Stop() {
  if (g.buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.buffer));
  if (g.object != 0) SUP_IGNORE_STATUS(EntOdsReleaseObject(g.stream, g.object));
  if (g.stream != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.stream));
  service_tree::StopNode(g.root, &g.service, &g.client);
}

bool Ready(benchmark::State& state) {
  if (g.failure.empty()) return true;
  state.SkipWithError(g.failure.c_str());
  return false;
}

DTB::KEntPath ClassPath(const std::string& name) {
  const _tagDTBPATH path = loopback_objects::FilePath(name);
  return DTB::KEntPath(&path, sizeof path, "KEntPath");
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a pass leaves out of its time: the benchmark's timing, a paired row's stopwatch, or none.
struct Untimed {
  benchmark::State* state = nullptr;
  paired::Stopwatch* watch = nullptr;
};

// The test agent digests what an object gave at its close, a second per GiB that a real agent
// does not spend: the 1 GiB passes leave their closes out of the timing (`untimed`).
class UntimedClose {
 public:
  explicit UntimedClose(Untimed untimed) : untimed_(untimed) {
    if (untimed_.state != nullptr) untimed_.state->PauseTiming();
    if (untimed_.watch != nullptr) untimed_.watch->Pause();
  }
  ~UntimedClose() {
    if (untimed_.state != nullptr) untimed_.state->ResumeTiming();
    if (untimed_.watch != nullptr) untimed_.watch->Resume();
  }
  UntimedClose(UntimedClose const&) = delete;
  UntimedClose& operator=(UntimedClose const&) = delete;

 private:
  Untimed untimed_;
};

// The data streams' bytes of the file read to 3085 with the procedural calls.
uint32_t ProceduralPass(const std::string& name, Untimed untimed, uint64_t* bytes) {
  const _tagDTBPATH path = loopback_objects::FilePath(name);
  uint32_t status = EntOdsOpenObject(g.stream, g.object, ODS_OPEN_BACKUP, 0, kPlain, 0, &path);
  if (status != SVC_OK) return status;
  for (;;) {
    status = EntOdsReadBuffer(g.stream, g.object, &g.buffer);
    if (status != SVC_OK) break;
    const uint8_t* packet = reinterpret_cast<const uint8_t*>(g.buffer + 1);
    uint32_t length = 0;
    ODS_DATA_HEADER reply{};
    status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) status = OdsGetReply_READ_OBJECT(packet, length, &reply);
    if (status != SVC_OK) break;
    if (reply.data.logStrId != 0) *bytes += reply.data.uncSize;
  }
  const UntimedClose close(untimed);
  const uint32_t closed = EntOdsCloseObject(g.stream, g.object, 0);
  if (status != ODS_STATUS_END_OF_OBJECT) return status;
  return closed;
}

enum class Form { kBuffers, kSized };

// The same read through the class client: whole buffers, or sized reads of 64 KiB (which take
// the attribute block's bytes too, so only the data streams' buffers are counted for whole
// buffers, and every sized read's bytes for the sized form).
uint32_t ClassPass(ODS::KEntOdsObject& object, KB::KIoBuffer& buffer, const std::string& name,
                   uint32_t bufferCount, Form form, Untimed untimed, uint64_t* bytes) {
  try {
    object.Open(ODS::ODS_MODE_READ, 0, kPlain, 0, ClassPath(name), bufferCount);
    try {
      for (;;) {
        if (form == Form::kSized) {
          *bytes += object.Read(kSizedRead, false).Size();
        } else {
          object.Read(buffer);
          if (buffer.GetLogicalStreamId() != 0) *bytes += buffer.GetUncSize();
        }
      }
    } catch (KB::KError const& error) {
      if (error.GetCcode() != ODS_STATUS_END_OF_OBJECT) {
        object.Close(0);
        return error.GetCcode();
      }
    }
    const UntimedClose close(untimed);
    object.Close(0);
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return SVC_OK;
}

void Report(benchmark::State& state, uint64_t bytes, double cpu) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes != 0) state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
}

void BM_ProceduralRead(benchmark::State& state) {
  if (!Ready(state)) return;
  uint64_t bytes = 0;
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    uint64_t pass = 0;
    const uint32_t status = ProceduralPass(loopback_objects::kHugeName, {&state, nullptr}, &pass);
    if (status != SVC_OK || pass != loopback_objects::kHugeBytes) {
      state.SkipWithError(
          ("read gave " + std::to_string(status) + " after " + std::to_string(pass)).c_str());
      return;
    }
    bytes += pass;
  }
  Report(state, bytes, CpuSeconds() - cpu);
}
BENCHMARK(BM_ProceduralRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs `body(object, buffer, bufferCount)` on one class object on the data stream's connection,
// with a caller's buffer that lasts the row, as the procedural passes' one does, and the
// queue's buffers from the row's first argument. The object is released after the body; a
// class error skips the row.
template <typename Body>
void WithClassObject(benchmark::State& state, Body body) {
  if (!Ready(state)) return;
  const auto bufferCount = static_cast<uint32_t>(state.range(0));
  try {
    ODS::KEntOdsObject object(KB::KConnection(g.stream), DTB::KObjId(), 0, "KEntOdsObject");
    KB::KIoBuffer buffer("KIoBuffer");
    body(object, buffer, bufferCount);
    object.Release();
  } catch (KB::KError const& error) {
    state.SkipWithError(("the object gave " + std::to_string(error.GetCcode())).c_str());
  }
}

// The second argument of the class reads' rows: 0 for whole buffers, 1 for sized reads.
Form FormOf(const benchmark::State& state) {
  return state.range(1) == 0 ? Form::kBuffers : Form::kSized;
}

// Arguments: the queue's buffers, and 0 for whole buffers or 1 for sized reads.
void BM_ClassRead(benchmark::State& state) {
  const Form form = FormOf(state);
  WithClassObject(
      state, [&](ODS::KEntOdsObject& object, KB::KIoBuffer& buffer, uint32_t bufferCount) {
        uint64_t bytes = 0;
        const double cpu = CpuSeconds();
        for (auto _ : state) {
          uint64_t pass = 0;
          const uint32_t status = ClassPass(object, buffer, loopback_objects::kHugeName,
                                            bufferCount, form, {&state, nullptr}, &pass);
          if (status != SVC_OK || pass < loopback_objects::kHugeBytes) {
            state.SkipWithError(
                ("read gave " + std::to_string(status) + " after " + std::to_string(pass)).c_str());
            return;
          }
          bytes += form == Form::kSized ? pass : loopback_objects::kHugeBytes;
        }
        Report(state, bytes, CpuSeconds() - cpu);
      });
}
// The class reads' rows: 4 and 32 buffers, whole buffers and sized reads.
void ClassReadRows(benchmark::internal::Benchmark* row) {
  row->ArgNames({"buffers", "sized"})->Args({4, 0})->Args({32, 0})->Args({4, 1})->Args({32, 1});
  row->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ClassRead)->Apply(ClassReadRows)->UseRealTime();

// The class read and the procedural loop as a pair (bench/paired.h) on the same connection.
// The row's time is the class pass's; its counters give both rates and the class pass's as a
// share of the procedural one's. Arguments as for BM_ClassRead.
void BM_ClassReadPaired(benchmark::State& state) {
  const Form form = FormOf(state);
  WithClassObject(
      state, [&](ODS::KEntOdsObject& object, KB::KIoBuffer& buffer, uint32_t bufferCount) {
        // A pass that reads the whole file; its close is left out of its time.
        const auto pass = [&](bool viaClass) -> paired::Pass {
          return [&, viaClass](paired::Stopwatch& watch) -> std::string {
            uint64_t bytes = 0;
            const uint32_t status =
                viaClass ? ClassPass(object, buffer, loopback_objects::kHugeName, bufferCount, form,
                                     {nullptr, &watch}, &bytes)
                         : ProceduralPass(loopback_objects::kHugeName, {nullptr, &watch}, &bytes);
            if (status == SVC_OK && bytes >= loopback_objects::kHugeBytes) return {};
            return "read gave " + std::to_string(status) + " after " + std::to_string(bytes);
          };
        };
        paired::Seconds seconds;
        if (!paired::Run(state, pass(true), pass(false), &seconds)) return;
        const double bytes = loopback_objects::kHugeBytes;
        state.counters["class_GB_per_s"] = paired::Rate(state, bytes, seconds.product, 1e9);
        state.counters["procedural_GB_per_s"] = paired::Rate(state, bytes, seconds.yardstick, 1e9);
        state.counters["class_share"] = seconds.Share();
      });
}
BENCHMARK(BM_ClassReadPaired)->Apply(ClassReadRows)->UseManualTime();

void BM_ProceduralOpens(benchmark::State& state) {
  if (!Ready(state)) return;
  uint32_t next = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    const uint32_t status = ProceduralPass(loopback_objects::SmallName(next), {}, &bytes);
    if (status != SVC_OK || bytes != loopback_objects::kSmallBytes) {
      state.SkipWithError(("small read gave " + std::to_string(status)).c_str());
      return;
    }
    next = (next + 1) % loopback_objects::kSmallNames;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProceduralOpens)->UseRealTime();

// Argument: the queue's buffers.
void BM_ClassOpens(benchmark::State& state) {
  WithClassObject(
      state, [&](ODS::KEntOdsObject& object, KB::KIoBuffer& buffer, uint32_t bufferCount) {
        uint32_t next = 0;
        for (auto _ : state) {
          uint64_t bytes = 0;
          const uint32_t status = ClassPass(object, buffer, loopback_objects::SmallName(next),
                                            bufferCount, Form::kBuffers, {}, &bytes);
          if (status != SVC_OK || bytes != loopback_objects::kSmallBytes) {
            state.SkipWithError(("small read gave " + std::to_string(status)).c_str());
            return;
          }
          next = (next + 1) % loopback_objects::kSmallNames;
        }
        state.counters["objects_per_s"] = benchmark::Counter(
            static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
      });
}
BENCHMARK(BM_ClassOpens)->ArgName("buffers")->Arg(4)->UseRealTime();

// Opens of the class and of the procedural calls as a pair, batches of kOpenBatch objects.
// The row's time is the class batch's; its counters give both rates and the class's as a
// share of the procedural one's. Argument: the queue's buffers.
constexpr uint32_t kOpenBatch = 200;

void BM_ClassOpensPaired(benchmark::State& state) {
  WithClassObject(
      state, [&](ODS::KEntOdsObject& object, KB::KIoBuffer& buffer, uint32_t bufferCount) {
        uint32_t next = 0;
        // A batch of opens, each of the next 4 KiB file read to 3085 and closed.
        const auto batch = [&](bool viaClass) -> paired::Pass {
          return [&, viaClass](paired::Stopwatch&) -> std::string {
            for (uint32_t i = 0; i < kOpenBatch; ++i) {
              uint64_t bytes = 0;
              const std::string name = loopback_objects::SmallName(next);
              next = (next + 1) % loopback_objects::kSmallNames;
              const uint32_t status = viaClass ? ClassPass(object, buffer, name, bufferCount,
                                                           Form::kBuffers, {}, &bytes)
                                               : ProceduralPass(name, {}, &bytes);
              if (status != SVC_OK || bytes != loopback_objects::kSmallBytes)
                return "small read gave " + std::to_string(status);
            }
            return {};
          };
        };
        paired::Seconds seconds;
        if (!paired::Run(state, batch(true), batch(false), &seconds)) return;
        state.counters["class_objects_per_s"] = paired::Rate(state, kOpenBatch, seconds.product, 1);
        state.counters["procedural_objects_per_s"] =
            paired::Rate(state, kOpenBatch, seconds.yardstick, 1);
        state.counters["class_share"] = seconds.Share();
      });
}
BENCHMARK(BM_ClassOpensPaired)->ArgName("buffers")->Arg(4)->UseManualTime();

// The piece of a sized read: an empty buffer takes 64 KiB, then goes.
void BM_SizedPieceAppend(benchmark::State& state) {
  const std::vector<unsigned char> piece(kSizedRead, 0x5A);
  for (auto _ : state) {
    KB::KHeapPtr<unsigned char> buffer("KHeapPtr");
    buffer.Add(piece.data(), kSizedRead);
    benchmark::DoNotOptimize(buffer.GetVoidPtr());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSizedRead);
}
BENCHMARK(BM_SizedPieceAppend);

// Its yardstick: what the piece cannot do without.
void BM_SizedPieceBlockCopy(benchmark::State& state) {
  const std::vector<unsigned char> piece(kSizedRead, 0x5A);
  for (auto _ : state) {
    void* block = nullptr;
    if (SvcAllocateMemory(kSizedRead, 0, "KHeapPtr", &block) != SVC_OK) {
      state.SkipWithError("the allocation failed");
      return;
    }
    std::memcpy(block, piece.data(), kSizedRead);
    benchmark::DoNotOptimize(block);
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSizedRead);
}
BENCHMARK(BM_SizedPieceBlockCopy);

}  // namespace

int main(int argc, char** argv) {
  return service_tree::RunOnNode(argc, argv, "odsxx_bench", &g.self, &g.root, &g.failure, Start,
                                 Stop);
}
