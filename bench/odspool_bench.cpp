// One client's requests to a data stream while another client restores 128 objects interleaved
// to a slowed agent, over loopback, against a krlinsdr of the program's own install tree
// (catalog server, data stream, the test agent as a module whose every buffer read or written
// costs it loopback_objects::kSlowDataCallMs first, as a slow disk's agent):
// - the load client, on a connection and a task outside a job of its own, opens the 128 objects
//   for restore, hands each the attribute block a backup of a 4 KiB file gave, then a 4 KiB data
//   buffer to each in turn, as a device controller's restore of interleaved objects does, until
//   the measurement ends, and closes them;
// - the other client, on a connection and a task of its own, asks one cheap request after
//   another: the close of an object it never opened (probe 0), or a task message, verify's begin
//   and end in turn, which every class driver sees (probe 1);
// - each iteration takes the probe's round trips first with the data stream idle, then under
//   the load once every object holds data; counters: p50 and p99 of both (µs), the loaded p99
//   over the idle one, and the load's data buffers per second.
// KR_BIN_DIR names the build's program directory (default: ../bin beside this program); the
// agent's module is the one built beside this program. When the service cannot be started, the
// benchmark is skipped with the reason.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dtb/context.h"
#include "dtb/path.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "loopback.h"
#include "loopback_objects.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "service_tree.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/sysdata.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartBoundMs = 120000;
constexpr uint32_t kViewType = 7;             // the enterprise view
constexpr uint32_t kObjectBuffer = 0x100074;  // the size of the data stream's pooled buffers
constexpr uint32_t kPlain = 0;                // no compression
constexpr uint32_t kSysdataAt = uint32_t{ODS_DATA_HEADER_BYTES} - SYSDATA_BYTES;
constexpr uint32_t kInterleaved = 128;
constexpr uint32_t kProbes = 2000;  // round trips a phase takes
// How long the load may take to give every object its first data buffer.
constexpr auto kLoadReadyBound = std::chrono::seconds(60);

enum class Probe { kObject, kTask };

// A connection of the client's own, authenticated with the login's ticket, and a task outside
// a job on it.
struct Side {
  SVC_HANDLE stream = 0;
  SVC_HANDLE task = 0;
};

struct Rig {
  fs::path self;
  fs::path root;
  loopback::Child service;
  std::string failure;  // why the benchmark is skipped
  service_tree::Client client;
  Side load;
  Side probe;
  std::vector<SVC_HANDLE> objects;  // the load's, on its task
  SVC_HANDLE idleObject = 0;        // the probe's, never opened
  _tagSYSIO* buffer = nullptr;      // the load's requests
  // What a backup of a 4 KiB file gave, each from its SYSDATA on: the attribute block's
  // buffers, and its data buffer, which every data write sends at its own offset.
  std::vector<std::vector<uint8_t>> attributes;
  std::vector<uint8_t> data;
};

Rig g;

uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

bool Fail(const std::string& step, uint32_t status) {
  g.failure = step + " gave " + std::to_string(status);
  return false;
}

uint32_t OpenSide(const _tagDTBTKT& ticket, Side* side) {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status == SVC_OK)
    status = SvcAllocateConnection(&primary, "Bench: Data stream", &side->stream);
  if (status == SVC_OK) status = EntOdsAuthenticate(side->stream, &ticket);
  if (status == SVC_OK)
    status = EntOdsAllocateDummyTask(side->stream, g.client.view, &ticket, &side->task);
  return status;
}

void CloseSide(Side* side) {
  if (side->task != 0) SUP_IGNORE_STATUS(EntOdsReleaseDummyTask(side->stream, side->task));
  if (side->stream != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(side->stream));
  *side = Side{};
}

// The buffers of a backup of the file, kept apart by stream: the attribute block's and the
// first data buffer.
uint32_t CaptureBackup(const std::string& name) {
  const _tagDTBPATH path = loopback_objects::FilePath(name);
  const SVC_HANDLE object = g.objects.front();
  uint32_t status = EntOdsOpenObject(g.load.stream, object, ODS_OPEN_BACKUP, 0, kPlain, 0, &path);
  if (status != SVC_OK) return status;
  for (;;) {
    status = EntOdsReadBuffer(g.load.stream, object, &g.buffer);
    if (status != SVC_OK) break;
    const uint8_t* packet = PacketOf(g.buffer);
    uint32_t length = 0;
    ODS_DATA_HEADER reply{};
    status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) status = OdsGetReply_READ_OBJECT(packet, length, &reply);
    if (status != SVC_OK) break;
    std::vector<uint8_t> piece(packet + kSysdataAt,
                               packet + ODS_DATA_HEADER_BYTES + reply.data.cmpSize);
    if (reply.data.logStrId == 0) {
      g.attributes.push_back(std::move(piece));
    } else if (g.data.empty()) {
      g.data = std::move(piece);
    }
  }
  const uint32_t closed = EntOdsCloseObject(g.load.stream, object, 0);
  if (status != ODS_STATUS_END_OF_OBJECT) return status;
  if (closed != SVC_OK) return closed;
  return g.attributes.empty() || g.data.empty() ? uint32_t{SVC_NOT_FOUND} : uint32_t{SVC_OK};
}

bool Start() {
  g.failure = service_tree::StartDataStreamNode(g.self, g.root, "odspooltest", kStartBoundMs,
                                                kViewType, &g.service, &g.client);
  if (!g.failure.empty()) return false;

  // The view is made on the catalog at its first use, and the tasks name it there: a walk of
  // the catalog's devices, whatever it finds, makes it.
  _tagDTBDEVICEANCESTRY walk{};
  _tagDTBDEVICE device{};
  SUP_IGNORE_STATUS(EntGetFirstDtbDevice(g.client.view, &walk, &device));
  _tagDTBTKT ticket{};
  uint32_t status = EntGetContextTicket(g.client.context, &ticket);
  if (status == SVC_OK) status = OpenSide(ticket, &g.load);
  if (status != SVC_OK) {
    std::memset(&ticket, 0, sizeof ticket);
    return Fail("the load's connection and task", status);
  }
  status = OpenSide(ticket, &g.probe);
  std::memset(&ticket, 0, sizeof ticket);
  if (status != SVC_OK) return Fail("the probe's connection and task", status);
  while (g.objects.size() < kInterleaved) {
    SVC_HANDLE object = 0;
    status = EntOdsAllocateObject(g.load.stream, g.load.task, &object);
    if (status != SVC_OK) return Fail("the load's objects", status);
    g.objects.push_back(object);
  }
  status = EntOdsAllocateObject(g.probe.stream, g.probe.task, &g.idleObject);
  if (status != SVC_OK) return Fail("the probe's object", status);
  status = SvcAllocateIOBuffer(kObjectBuffer, &g.buffer);
  if (status != SVC_OK) return Fail("the load's I/O buffer", status);
  status = CaptureBackup(loopback_objects::SmallName(0));
  if (status != SVC_OK) return Fail("the backup the restores replay", status);
  return true;
}

void Stop() {
  if (g.buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.buffer));
  for (SVC_HANDLE object : g.objects) SUP_IGNORE_STATUS(EntOdsReleaseObject(g.load.stream, object));
  if (g.idleObject != 0) SUP_IGNORE_STATUS(EntOdsReleaseObject(g.probe.stream, g.idleObject));
  CloseSide(&g.load);
  CloseSide(&g.probe);
  service_tree::StopNode(g.root, &g.service, &g.client);
}

// Sends a captured buffer as it came, at the offset given for data; the reply lands over the
// buffer, so every send copies the piece in anew.
uint32_t Send(SVC_HANDLE object, const std::vector<uint8_t>& piece, uint64_t offset) {
  uint8_t* packet = PacketOf(g.buffer);
  std::memcpy(packet + kSysdataAt, piece.data(), piece.size());
  SYSDATA header{};
  uint32_t status = OdsClsGet_SYSDATA(packet + kSysdataAt, SYSDATA_BYTES, &header);
  if (status != SVC_OK) return status;
  if (header.logStrId != 0) {
    header.offset = offset;
    status = OdsClsPut_SYSDATA(&header, SYSDATA_BYTES, packet + kSysdataAt);
    if (status != SVC_OK) return status;
  }
  return EntOdsWriteBuffer(g.load.stream, object, &g.buffer);
}

// The interleaved restore on the load's connection; runs on a thread of its own until `stop`.
class Load {
 public:
  explicit Load(const std::atomic<bool>* stop) : stop_(stop) {}

  // 0 once every object holds data, else the load's failure.
  std::future<uint32_t> Ready() { return ready_.get_future(); }

  void Run() {
    uint32_t status = OpenAll();
    for (uint64_t round = 0; status == SVC_OK; ++round) {
      for (size_t at = 0; at < g.objects.size() && status == SVC_OK; ++at) {
        status = Send(g.objects[at], g.data, round * loopback_objects::kSmallBytes);
        if (status == SVC_OK) ++buffers_;
      }
      if (round == 0) Tell(status);
      if (stop_->load()) break;
    }
    Tell(status);
    for (size_t at = 0; at < opened_; ++at) {
      const uint32_t closed = EntOdsCloseObject(g.load.stream, g.objects[at], 0);
      if (status == SVC_OK) status = closed;
    }
    status_ = status;
  }

  uint32_t Status() const { return status_; }
  uint64_t Buffers() const { return buffers_; }

 private:
  uint32_t OpenAll() {
    for (SVC_HANDLE object : g.objects) {
      const _tagDTBPATH path = loopback_objects::FilePath("pool-" + std::to_string(opened_));
      uint32_t status =
          EntOdsOpenObject(g.load.stream, object, ODS_OPEN_RESTORE, 0, kPlain, 0, &path);
      if (status != SVC_OK) return status;
      ++opened_;
      for (const std::vector<uint8_t>& piece : g.attributes) {
        status = Send(object, piece, 0);
        if (status != SVC_OK) return status;
      }
    }
    return SVC_OK;
  }

  void Tell(uint32_t status) {
    if (told_) return;
    told_ = true;
    ready_.set_value(status);
  }

  const std::atomic<bool>* stop_;
  std::promise<uint32_t> ready_;
  bool told_ = false;
  size_t opened_ = 0;
  uint64_t buffers_ = 0;
  uint32_t status_ = SVC_OK;
};

// One probe request, timed; its status.
uint32_t TimedProbe(Probe probe, uint32_t turn, std::vector<double>* micros) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t status = SVC_OK;
  if (probe == Probe::kObject) {
    status = EntOdsCloseObject(g.probe.stream, g.idleObject, 0);
  } else if (turn % 2 == 0) {
    status = EntOdsVerifyBegin(g.probe.stream, g.probe.task);
  } else {
    status = EntOdsVerifyEnd(g.probe.stream, g.probe.task);
  }
  micros->push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return status;
}

// The probe's turns continue across phases, so that verify's begin and end keep alternating.
uint32_t ProbePhase(Probe probe, uint32_t* turn, std::vector<double>* micros) {
  for (uint32_t done = 0; done < kProbes; ++done, ++*turn) {
    const uint32_t status = TimedProbe(probe, *turn, micros);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

double Percentile(std::vector<double>* values, uint32_t percent) {
  std::sort(values->begin(), values->end());
  return (*values)[values->size() * percent / 100];
}

// Argument: the probe, 0 for the idle object's close, 1 for the task message.
void BM_PoolStarvation(benchmark::State& state) {
  if (!g.failure.empty()) {
    state.SkipWithError(g.failure.c_str());
    return;
  }
  const Probe probe = state.range(0) == 0 ? Probe::kObject : Probe::kTask;
  std::vector<double> idle;
  std::vector<double> loaded;
  uint64_t buffers = 0;
  double loadSeconds = 0;
  uint32_t turn = 0;
  std::string failure;
  for (auto _ : state) {
    uint32_t status = ProbePhase(probe, &turn, &idle);
    if (status != SVC_OK) {
      failure = "the idle probe gave " + std::to_string(status);
      break;
    }
    std::atomic<bool> stop{false};
    Load load(&stop);
    std::future<uint32_t> ready = load.Ready();
    const auto begun = std::chrono::steady_clock::now();
    std::thread runner([&load] { load.Run(); });
    if (ready.wait_for(kLoadReadyBound) != std::future_status::ready) {
      failure = "the load held no data within the bound";
    } else if ((status = ready.get()) != SVC_OK) {
      failure = "the load gave " + std::to_string(status);
    } else if ((status = ProbePhase(probe, &turn, &loaded)) != SVC_OK) {
      failure = "the probe under load gave " + std::to_string(status);
    }
    stop.store(true);
    runner.join();
    loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    buffers += load.Buffers();
    if (failure.empty() && load.Status() != SVC_OK)
      failure = "the load gave " + std::to_string(load.Status());
    if (!failure.empty()) break;
  }
  // A begin left without its end is ended, so the task holds no activity past the run.
  if (probe == Probe::kTask && turn % 2 == 1)
    SUP_IGNORE_STATUS(EntOdsVerifyEnd(g.probe.stream, g.probe.task));
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double idleP99 = Percentile(&idle, 99);
  const double loadedP99 = Percentile(&loaded, 99);
  state.counters["idle_p50_us"] = Percentile(&idle, 50);
  state.counters["idle_p99_us"] = idleP99;
  state.counters["load_p50_us"] = Percentile(&loaded, 50);
  state.counters["load_p99_us"] = loadedP99;
  state.counters["p99_ratio"] = idleP99 > 0 ? loadedP99 / idleP99 : 0;
  state.counters["load_buffers_per_s"] = loadSeconds > 0 ? double(buffers) / loadSeconds : 0;
  state.counters["agent_delay_ms"] = loopback_objects::kSlowDataCallMs;
}
BENCHMARK(BM_PoolStarvation)->ArgName("probe")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return service_tree::RunOnNode(argc, argv, "odspool_bench", &g.self, &g.root, &g.failure, Start,
                                 Stop);
}
