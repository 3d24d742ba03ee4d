// A drive and a data stream of another process over loopback against raw TCP between two
// processes, in one run:
// - tape-format records of 1 MiB written in place (EntDcsLtfWriteBuffer) to the file drive of
//   a device controller that krlinsdr serves from an install tree of the program's own, as
//   the catalog server with the version 7 formatter, over a medium formatted anew every GiB;
// - pwrites of the same 1 MiB blocks over a laid-down file in the drive's folder: what its
//   medium takes;
// - the same 1 MiB blocks pumped to a raw TCP peer, each answered with the 116 bytes of the
//   write's reply, and unanswered; and 16 distinct blocks sent in turn into 16 of the peer's,
//   answered, as the yardstick of a restore of the 16 MiB object below, whose buffers are
//   distinct bytes on both sides as one block sent again and again is not;
// - the copying EntDcsWriteToDevice of 1 MiB pieces, and a control call's round trip (p50 and
//   p99 as counters);
// - READ_OBJECT of a 16 MiB file of the data stream's test agent (open for backup, every
//   buffer to 3085, close) and WRITE_OBJECT of the buffers that read gave (open for restore),
//   compression off, against the same raw pump, and against 1 MiB blocks fetched with a
//   request of READ_OBJECT's size, from one block and from 16 in turn;
// - objects per second of 4 KiB files through one private task, read and restored, and the
//   raw exchanges of such a read's five round trips.
// KR_BIN_DIR names the build's program directory (default: ../bin beside this program); the
// file drive's and the agent's modules are the ones built beside this program. When the service
// cannot be started, the drive's and the data stream's benchmarks are skipped with the reason;
// the raw pump still runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dcs/crs.h"
#include "dcs/device.h"
#include "dcs/protocol.h"
#include "dtb/context.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "loopback.h"
#include "loopback_objects.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "paired.h"
#include "service_tree.h"
#include "sup/connection.h"
#include "sup/event.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "testagent.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRawKey[] = "--kr-raw=";
constexpr uint32_t kRecord = 1 << 20;
constexpr uint32_t kWriteReply = 116;
constexpr int kStartBoundMs = 60000;
constexpr auto kRegistrationBound = std::chrono::seconds(60);
constexpr auto kRegistrationStep = std::chrono::milliseconds(50);
constexpr char kDrive[] = "file1";
constexpr uint32_t kViewType = 7;  // the enterprise view
constexpr uint32_t kDefaultFormat = 255;
constexpr uint32_t kMediaFolder = 6;          // the catalog's fixed folder the format files into
constexpr uint32_t kTag = 0x41544144;         // "DATA"
constexpr uint32_t kObjectBuffer = 0x100074;  // the size of the data stream's pooled buffers
constexpr uint32_t kPlain = 0;                // no compression
constexpr uint32_t kSysdataAt =
    uint32_t{ODS_DATA_HEADER_BYTES} - SYSDATA_BYTES;  // a buffer's SYSDATA

uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

struct Rig {
  fs::path self;
  fs::path root;
  loopback::Child raw;
  loopback::Child service;
  loopback::RawClient rawClient;
  bool rawReady = false;
  std::string failure;  // why the drive's benchmarks are skipped
  service_tree::Client client;
  SVC_HANDLE device = 0;
  bool session = false;
  uint32_t records = 0;  // written since the medium's last format
  _tagSYSIO* buffer = nullptr;
  // The data stream: a connection of its own, authenticated with the login's ticket, and
  // one object of a private task that every pass opens anew.
  std::string objectFailure;
  SVC_HANDLE stream = 0;
  SVC_HANDLE object = 0;
  _tagSYSIO* objectBuffer = nullptr;
  // A task outside a job that objects share, as a device controller's restore makes one.
  SVC_HANDLE sharedTask = 0;
  std::string sharedTaskFailure;
};

Rig g;

fs::path ProgramDirectory() {
  if (const char* bin = std::getenv("KR_BIN_DIR")) return bin;
  return g.self.parent_path().parent_path() / "bin";
}

// The drive's catalog object once the device controller registered it, within the bound.
bool FindDrive(SVC_GUID* objectId) {
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
  while (std::chrono::steady_clock::now() < deadline) {
    _tagDTBDEVICEANCESTRY state{};
    _tagDTBDEVICE device{};
    for (uint32_t status = EntGetFirstDtbDevice(g.client.view, &state, &device); status == SVC_OK;
         status = EntGetNextDtbDevice(g.client.view, &state, &device)) {
      if (std::strcmp(device.name, kDrive) == 0) {
        *objectId = device.objectId;
        return true;
      }
    }
    std::this_thread::sleep_for(kRegistrationStep);
  }
  return false;
}

bool Fail(const std::string& step, uint32_t status) {
  g.failure = step + " gave " + std::to_string(status);
  return false;
}

bool StartService() {
  const fs::path tapes = g.root / "tapes";
  fs::create_directories(tapes);
  service_tree::Node node;
  node.files = {"krlinsdr",
                "libkrlindtb.so",
                "libkrlindcs.so",
                "libkrlinlf7.so",
                "libkrlinods.so",
                g.self.parent_path() / "libkrlindcsfile.so",
                g.self.parent_path() / "libkrlinodstest.so"};
  node.catalogs = {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg",
                   "krxxxdcs.msg", "krxxx7xx.msg", "krxxxods.msg"};
  node.modules =
      "sup.catalog=catalog,dtb\nsup.dcs=dcs,dcs\ndcs.1=file1,dcsfile\ndcs.2=lf7,lf7\n"
      "sup.ods=ods,ods\nods.1=odstest,odstest\n";
  node.environment = {"KR_TEST_TAPE_FOLDER=" + tapes.string()};
  g.failure = service_tree::StartNode(g.root, ProgramDirectory(), node, kStartBoundMs,
                                      "loopback_bench", kViewType, &g.service, &g.client);
  return g.failure.empty();
}

// Formats the mounted medium and opens it for writing at the end of the format's header.
uint32_t FormatAndOpen(std::string* step) {
  const SVC_GUID folder{{0x1002, 0, 0, 0xFFFF0000 + kMediaFolder}};
  SVC_GUID media{};
  *step = "the format";
  uint32_t status =
      EntDcsFormatMedia(g.device, 0, kDefaultFormat, kDefaultFormat, CRS_MODE_NONE, 0, nullptr,
                        nullptr, &folder, "BENCH-1", nullptr, nullptr, &media);
  if (status != SVC_OK) return status;
  *step = "the open for writing";
  return EntDcsOpenDevice(g.device, 2);
}

// The file drive keeps its medium in a file that grows with every record, and each page a
// growing file takes is one the kernel hands out afresh: on a virtual machine that gave free
// pages back to its host (as it does once another program ends), the zeroing of each faults
// it in again there, and the drive's write of a frame took ten times its copy, bounding the
// whole transfer. A medium is therefore formatted anew once kMediumRecords records follow its
// format, so that the drive writes over its file's first GiB as it stands, which a pass at
// the start lays down once. The write-behind drains within the time; the format is set-up.
constexpr uint32_t kMediumRecords = 1024;

uint32_t Reformat(std::string* step, bool session) {
  *step = "the session's end";
  uint32_t status = g.session ? EntDcsLtfEndSession(g.device) : SVC_OK;
  g.session = false;
  if (status == SVC_OK) {
    *step = "the close";
    status = EntDcsCloseDevice(g.device);
  }
  if (status == SVC_OK) status = FormatAndOpen(step);
  if (status == SVC_OK && session) {
    *step = "the session's begin";
    status = EntDcsLtfBeginSession(g.device, 0);
    g.session = status == SVC_OK;
  }
  g.records = 0;
  return status;
}

// Once the medium holds kMediumRecords records: the write-behind drained (timed), then the
// medium formatted anew, with or without a session (not timed).
uint32_t NextMedium(benchmark::State& state, bool session, std::string* step) {
  if (g.records < kMediumRecords) return SVC_OK;
  *step = "the flush";
  uint32_t status = EntDcsFlushWrite(g.device);
  state.PauseTiming();
  if (status == SVC_OK) status = Reformat(step, session);
  state.ResumeTiming();
  return status;
}

uint32_t PutRecord() {
  DCS_DATA_HEADER header{};
  header.data = SYSDATA{kTag, 1, 1, 0, kRecord, kRecord, 0};
  uint32_t length = 0;
  uint32_t status =
      DcsPutRequest_LTF_WRITE(&header, g.buffer->capacity, PacketOf(g.buffer), &length);
  if (status == SVC_OK) status = EntDcsLtfWriteBuffer(g.device, &g.buffer, nullptr);
  ++g.records;
  return status;
}

bool StartDrive() {
  SVC_GUID drive{};
  if (!FindDrive(&drive)) return Fail("the drive's registration", SVC_TIMEOUT);
  uint32_t status = EntDcsAllocateDevice(g.client.view, &drive, 0, 0, &g.device);
  if (status != SVC_OK) return Fail("the allocation", status);
  status = EntDcsLockMedia(g.device);
  if (status != SVC_OK) return Fail("the media lock", status);
  SVC_GUID media{};
  // A blank medium mounts as nothing readable; the format makes it one.
  SUP_IGNORE_STATUS(EntDcsMountMedia(g.device, &media));
  status = EntDcsAllocateStreamBuffer(g.device);
  if (status != SVC_OK) return Fail("the stream buffer", status);
  std::string step;
  status = FormatAndOpen(&step);
  if (status != SVC_OK) return Fail(step, status);
  status = EntDcsLtfBeginSession(g.device, 0);
  if (status != SVC_OK) return Fail("the session's begin", status);
  g.session = true;
  status = SvcAllocateIOBuffer(DCS_DATA_HEADER_BYTES + kRecord, &g.buffer);
  if (status != SVC_OK) return Fail("the I/O buffer", status);
  std::memset(PacketOf(g.buffer) + DCS_DATA_HEADER_BYTES, 0x5A, kRecord);
  while (status == SVC_OK && g.records < kMediumRecords) status = PutRecord();
  if (status != SVC_OK) return Fail("the medium's first pass", status);
  status = Reformat(&step, true);
  if (status != SVC_OK) return Fail(step, status);
  return true;
}

bool FailObjects(const std::string& step, uint32_t status) {
  g.objectFailure = step + " gave " + std::to_string(status);
  return false;
}

bool StartObjects() {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status == SVC_OK) status = SvcAllocateConnection(&primary, "Bench: Data stream", &g.stream);
  if (status != SVC_OK) return FailObjects("the data stream's connection", status);
  _tagDTBTKT ticket{};
  status = EntGetContextTicket(g.client.context, &ticket);
  if (status == SVC_OK) status = EntOdsAuthenticate(g.stream, &ticket);
  if (status != SVC_OK) return FailObjects("the data stream's ticket check", status);
  status = EntOdsAllocateObject(g.stream, 0, &g.object);
  if (status != SVC_OK) return FailObjects("the object's allocation", status);
  status = SvcAllocateIOBuffer(kObjectBuffer, &g.objectBuffer);
  if (status != SVC_OK) return FailObjects("the object's I/O buffer", status);
  status = EntOdsAllocateDummyTask(g.stream, g.client.view, &ticket, &g.sharedTask);
  if (status != SVC_OK) g.sharedTaskFailure = "the shared task gave " + std::to_string(status);
  return true;
}

void StartAll() {
  g.root = fs::temp_directory_path() / ("kr_loopback_bench_" + std::to_string(getpid()));
  fs::create_directories(g.root);
  const uint32_t rawPort = loopback::FreePort();
  g.rawReady = g.raw.Start({g.self.string(), kRawKey + std::to_string(rawPort)}, {}, "ready",
                           kStartBoundMs) &&
               g.rawClient.Connect(rawPort);
  try {
    if (StartService()) {
      StartDrive();
      StartObjects();
    } else {
      g.objectFailure = g.failure;
    }
  } catch (const fs::filesystem_error& error) {
    g.failure = std::string("the install tree: ") + error.what();
    g.objectFailure = g.failure;
  }
}

void StopAll() {
  if (g.objectBuffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.objectBuffer));
  if (g.object != 0) SUP_IGNORE_STATUS(EntOdsReleaseObject(g.stream, g.object));
  if (g.sharedTask != 0) SUP_IGNORE_STATUS(EntOdsReleaseDummyTask(g.stream, g.sharedTask));
  if (g.stream != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.stream));
  if (g.buffer != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(g.buffer));
  if (g.device != 0) {
    if (g.session) SUP_IGNORE_STATUS(EntDcsLtfEndSession(g.device));
    SUP_IGNORE_STATUS(EntDcsCloseDevice(g.device));
    SUP_IGNORE_STATUS(EntDcsUnlockMedia(g.device));
    SUP_IGNORE_STATUS(EntDcsReleaseDevice(g.device));
  }
  if (g.client.view != 0) SUP_IGNORE_STATUS(EntReleaseView(g.client.view));
  if (g.client.context != 0) SUP_IGNORE_STATUS(EntReleaseContext(g.client.context));
  if (g.client.kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  g.service.Terminate();
  if (!g.service.Stop()) std::fprintf(stderr, "krlinsdr did not stop cleanly\n");
  g.rawClient.Close();
  if (!g.raw.Stop()) std::fprintf(stderr, "the raw pump's peer did not stop cleanly\n");
  std::error_code ignored;
  fs::remove_all(g.root, ignored);
}

bool DriveReady(benchmark::State& state) {
  if (g.failure.empty()) return true;
  state.SkipWithError(("no drive over loopback: " + g.failure).c_str());
  return false;
}

// The drive's session open, reformatted when there is none, and the record's bytes in the
// buffer lent to each write; false (the row skipped) when the format fails.
bool SessionReady(benchmark::State& state) {
  if (!g.session) {
    std::string step;
    const uint32_t status = Reformat(&step, true);
    if (status != SVC_OK) {
      state.SkipWithError((step + " gave " + std::to_string(status)).c_str());
      return false;
    }
  }
  std::memset(PacketOf(g.buffer) + DCS_DATA_HEADER_BYTES, 0x5A, kRecord);
  return true;
}

// Each record's header is put anew: the buffer that comes back holds the reply, and may be
// another (grown) one than the one lent.
void BM_LtfWriteBufferLoopback(benchmark::State& state) {
  if (!DriveReady(state) || !SessionReady(state)) return;
  std::string step;
  for (auto _ : state) {
    uint32_t status = PutRecord();
    step = "LTF write";
    if (status == SVC_OK) status = NextMedium(state, true, &step);
    if (status != SVC_OK) {
      state.SkipWithError((step + " gave " + std::to_string(status)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_LtfWriteBufferLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the drive's medium takes: pwrites of 1 MiB from one buffer over the first GiB of a file
// in the drive's folder, laid down once before the timing, as the drive writes over its medium
// above. No sync, as above: the drive's write-behind drains into the page cache.
void BM_MediumPwriteLoop(benchmark::State& state) {
  const fs::path path = g.root / "tapes" / "pwrite-yardstick";
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    state.SkipWithError("the yardstick's file cannot be made");
    return;
  }
  const std::vector<uint8_t> block(kRecord, 0x5A);
  const auto write = [&](uint32_t at) {
    return pwrite(descriptor, block.data(), kRecord, off_t{at} * kRecord) == ssize_t{kRecord};
  };
  bool ok = true;
  for (uint32_t at = 0; ok && at < kMediumRecords; ++at) ok = write(at);
  uint32_t at = 0;
  for (auto _ : state) {
    if (!ok) break;
    ok = write(at);
    at = (at + 1) % kMediumRecords;
  }
  close(descriptor);
  std::error_code ignored;
  fs::remove(path, ignored);
  if (!ok) {
    state.SkipWithError("pwrite failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_MediumPwriteLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arguments: the reply's length; the blocks sent in turn, 1 or loopback::kRotatedBlocks (the
// yardstick of a restore of the 16 MiB object, whose buffers are distinct bytes on both sides).
void BM_RawBlockPump(benchmark::State& state) {
  if (!g.rawReady) {
    state.SkipWithError("the raw pump's peer did not start");
    return;
  }
  const auto answer = static_cast<uint32_t>(state.range(0));
  const auto count = static_cast<uint32_t>(state.range(1));
  std::vector<std::vector<uint8_t>> blocks(count, std::vector<uint8_t>(8 + kRecord));
  for (uint32_t i = 0; i < count; ++i) std::memset(blocks[i].data() + 8, int(i + 1), kRecord);
  uint32_t next = 0;
  for (auto _ : state) {
    if (!g.rawClient.Exchange(kRecord, answer, blocks[next], count > 1)) {
      state.SkipWithError("exchange failed");
      return;
    }
    next = (next + 1) % count;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_RawBlockPump)
    ->Args({kWriteReply, 1})
    ->Args({0, 1})
    ->Args({kWriteReply, loopback::kRotatedBlocks})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The yardstick of a read: a request of READ_OBJECT's 100 bytes answered with a full buffer;
// the argument is the blocks the peer answers from and the client receives into in turn, as
// for the pump.
void BM_RawBlockFetch(benchmark::State& state) {
  if (!g.rawReady) {
    state.SkipWithError("the raw pump's peer did not start");
    return;
  }
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<std::vector<uint8_t>> blocks(
      count, std::vector<uint8_t>(8 + kRecord + ODS_DATA_HEADER_BYTES));
  uint32_t next = 0;
  for (auto _ : state) {
    if (!g.rawClient.Exchange(ODS_READ_OBJECT_REQUEST_BYTES, ODS_DATA_HEADER_BYTES + kRecord,
                              blocks[next], count > 1)) {
      state.SkipWithError("exchange failed");
      return;
    }
    next = (next + 1) % count;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_RawBlockFetch)
    ->Arg(1)
    ->Arg(loopback::kRotatedBlocks)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The yardstick of a 4 KiB object's read: its five round trips with their sizes, as raw
// exchanges (open with the file's path, the attribute buffer, the data buffer, the end and the
// close), so objects per second over loopback can be held against what the round trips allow.
void BM_RawSmallObjectFetch(benchmark::State& state) {
  if (!g.rawReady) {
    state.SkipWithError("the raw pump's peer did not start");
    return;
  }
  const _tagDTBPATH path = loopback_objects::FilePath(loopback_objects::SmallName(0));
  const uint32_t pathBytes = EntGetPathLength(&path);
  // The attribute block holds the path, and beside it the tagged words and the agent's bytes.
  constexpr uint32_t kBesidePath = 64;
  const std::pair<uint32_t, uint32_t> kSteps[] = {
      {ODS_OBJECT_REQUEST_BYTES + pathBytes, ODS_OBJECT_REPLY_BYTES},
      {ODS_READ_OBJECT_REQUEST_BYTES, ODS_DATA_HEADER_BYTES + pathBytes + kBesidePath},
      {ODS_READ_OBJECT_REQUEST_BYTES, ODS_DATA_HEADER_BYTES + loopback_objects::kSmallBytes},
      {ODS_READ_OBJECT_REQUEST_BYTES, ODS_DATA_HEADER_BYTES},
      {ODS_OBJECT_CLOSE_REQUEST_BYTES, ODS_OBJECT_REPLY_BYTES},
  };
  std::vector<uint8_t> buffer(8 + ODS_DATA_HEADER_BYTES + loopback_objects::kSmallBytes +
                              ODS_PATH_MAX_BYTES);
  for (auto _ : state) {
    for (const auto& [request, reply] : kSteps) {
      if (!g.rawClient.Exchange(request, reply, buffer)) {
        state.SkipWithError("exchange failed");
        return;
      }
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSmallObjectFetch)->UseRealTime();

// Plain data behind the session's records: the session ends first.
void BM_WriteToDeviceLoopback(benchmark::State& state) {
  if (!DriveReady(state)) return;
  if (g.session) {
    const uint32_t status = EntDcsLtfEndSession(g.device);
    g.session = false;
    if (status != SVC_OK) {
      state.SkipWithError(("the session's end gave " + std::to_string(status)).c_str());
      return;
    }
  }
  std::vector<uint8_t> data(kRecord, 0xA5);
  for (auto _ : state) {
    uint32_t written = 0;
    uint32_t status = EntDcsWriteToDevice(g.device, 0, kRecord, data.data(), &written, nullptr);
    if (status != SVC_OK || written != kRecord) {
      state.SkipWithError(
          ("write gave " + std::to_string(status) + " after " + std::to_string(written) + " bytes")
              .c_str());
      return;
    }
    ++g.records;
    std::string step;
    status = NextMedium(state, false, &step);
    if (status != SVC_OK) {
      state.SkipWithError((step + " gave " + std::to_string(status)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_WriteToDeviceLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ControlCallLoopback(benchmark::State& state) {
  if (!DriveReady(state)) return;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint32_t size = 0;
    const uint32_t status = EntDcsGetLogicalBlockSize(g.device, &size);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (status != SVC_OK) {
      state.SkipWithError(("control call gave " + std::to_string(status)).c_str());
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_ControlCallLoopback)->UseRealTime();

bool ObjectsReady(benchmark::State& state) {
  if (g.objectFailure.empty()) return true;
  state.SkipWithError(("no data stream over loopback: " + g.objectFailure).c_str());
  return false;
}

// One buffer of a read from its SYSDATA on: what a restore sends back.
using Captured = std::vector<uint8_t>;

// Opens the file for backup and reads every buffer to 3085; the data streams' bytes are
// added to *bytes, the buffers kept in `capture` when it is not null.
uint32_t ReadPass(const std::string& name, uint64_t* bytes, std::vector<Captured>* capture) {
  const _tagDTBPATH path = loopback_objects::FilePath(name);
  uint32_t status = EntOdsOpenObject(g.stream, g.object, ODS_OPEN_BACKUP, 0, kPlain, 0, &path);
  if (status != SVC_OK) return status;
  for (;;) {
    status = EntOdsReadBuffer(g.stream, g.object, &g.objectBuffer);
    if (status != SVC_OK) break;
    const uint8_t* packet = PacketOf(g.objectBuffer);
    uint32_t length = 0;
    ODS_DATA_HEADER reply{};
    status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK) status = OdsGetReply_READ_OBJECT(packet, length, &reply);
    if (status != SVC_OK) break;
    if (reply.data.logStrId != 0) *bytes += reply.data.uncSize;
    if (capture != nullptr) {
      capture->emplace_back(packet + kSysdataAt,
                            packet + ODS_DATA_HEADER_BYTES + reply.data.cmpSize);
    }
  }
  const uint32_t closed = EntOdsCloseObject(g.stream, g.object, 0);
  if (status != ODS_STATUS_END_OF_OBJECT) return status;
  return closed;
}

// The buffers a read gave, each in an I/O buffer of its own filled once, as a restore's reads
// from a medium leave them: a pass sends them as they stand, like the raw pump its block. The
// reply lands in the buffer it answers, over the SYSDATA and the data's first bytes, which are
// put back before the next send.
class RestoreSet {
 public:
  RestoreSet() = default;
  RestoreSet(const RestoreSet&) = delete;
  RestoreSet& operator=(const RestoreSet&) = delete;
  ~RestoreSet() {
    for (_tagSYSIO* buffer : buffers_) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(buffer));
  }

  uint32_t Fill(std::vector<Captured> captured) {
    for (const Captured& piece : captured) {
      _tagSYSIO* buffer = nullptr;
      const uint32_t status = SvcAllocateIOBuffer(kSysdataAt + uint32_t(piece.size()), &buffer);
      if (status != SVC_OK) return status;
      std::memcpy(PacketOf(buffer) + kSysdataAt, piece.data(), piece.size());
      buffers_.push_back(buffer);
    }
    captured_ = std::move(captured);
    return SVC_OK;
  }

  // Opens the file for restore and writes the buffers.
  uint32_t Pass(const std::string& name) {
    const _tagDTBPATH path = loopback_objects::FilePath(name);
    uint32_t status = EntOdsOpenObject(g.stream, g.object, ODS_OPEN_RESTORE, 0, kPlain, 0, &path);
    if (status != SVC_OK) return status;
    for (size_t at = 0; at < buffers_.size() && status == SVC_OK; ++at) {
      const Captured& piece = captured_[at];
      std::memcpy(PacketOf(buffers_[at]) + kSysdataAt, piece.data(),
                  std::min<size_t>(piece.size(), kOverwritten));
      status = EntOdsWriteBuffer(g.stream, g.object, &buffers_[at]);
    }
    const uint32_t closed = EntOdsCloseObject(g.stream, g.object, 0);
    return status != SVC_OK ? status : closed;
  }

 private:
  static constexpr size_t kOverwritten = ODS_WRITE_OBJECT_REPLY_BYTES - kSysdataAt;
  std::vector<Captured> captured_;
  std::vector<_tagSYSIO*> buffers_;
};

void BM_ReadObjectLoopback(benchmark::State& state) {
  if (!ObjectsReady(state)) return;
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint64_t passBytes = 0;
    const uint32_t status = ReadPass(loopback_objects::kBigName, &passBytes, nullptr);
    if (status != SVC_OK || passBytes != loopback_objects::kBigBytes) {
      state.SkipWithError(
          ("read gave " + std::to_string(status) + " after " + std::to_string(passBytes) + " bytes")
              .c_str());
      return;
    }
    bytes += passBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadObjectLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

// The agent keeps what every restore gave it, so a pass costs the host one append more than
// a real agent's write would.
void BM_WriteObjectLoopback(benchmark::State& state) {
  if (!ObjectsReady(state)) return;
  std::vector<Captured> captured;
  uint64_t bytes = 0;
  uint32_t status = ReadPass(loopback_objects::kBigName, &bytes, &captured);
  RestoreSet buffers;
  if (status == SVC_OK) status = buffers.Fill(std::move(captured));
  if (status != SVC_OK) {
    state.SkipWithError(("the restore's buffers gave " + std::to_string(status)).c_str());
    return;
  }
  const std::string target = std::string("restored-") + loopback_objects::kBigName;
  for (auto _ : state) {
    status = buffers.Pass(target);
    if (status != SVC_OK) {
      state.SkipWithError(("restore gave " + std::to_string(status)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * loopback_objects::kBigBytes);
}
BENCHMARK(BM_WriteObjectLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

// Open, read to 3085 and close of the 4 KiB files in turn; objects per second as the rate.
void BM_SmallObjectsReadLoopback(benchmark::State& state) {
  if (!ObjectsReady(state)) return;
  uint32_t next = 0;
  for (auto _ : state) {
    uint64_t bytes = 0;
    const uint32_t status = ReadPass(loopback_objects::SmallName(next), &bytes, nullptr);
    if (status != SVC_OK || bytes != loopback_objects::kSmallBytes) {
      state.SkipWithError(("small read gave " + std::to_string(status)).c_str());
      return;
    }
    next = (next + 1) % loopback_objects::kSmallNames;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallObjectsReadLoopback)->UseRealTime();

// The restore form: the buffers of one 4 KiB file written to a new object each time.
void BM_SmallObjectsRestoreLoopback(benchmark::State& state) {
  if (!ObjectsReady(state)) return;
  std::vector<Captured> captured;
  uint64_t bytes = 0;
  uint32_t status = ReadPass(loopback_objects::SmallName(0), &bytes, &captured);
  RestoreSet buffers;
  if (status == SVC_OK) status = buffers.Fill(std::move(captured));
  if (status != SVC_OK) {
    state.SkipWithError(("the restore's buffers gave " + std::to_string(status)).c_str());
    return;
  }
  uint32_t next = 0;
  for (auto _ : state) {
    status = buffers.Pass("restored-" + loopback_objects::SmallName(next));
    if (status != SVC_OK) {
      state.SkipWithError(("small restore gave " + std::to_string(status)).c_str());
      return;
    }
    next = (next + 1) % loopback_objects::kSmallNames;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmallObjectsRestoreLoopback)->UseRealTime();

// What an object costs its connection beside the files it serves: an allocation (its pool
// of buffers, its service thread) and its release, over loopback, on a private task of its
// own (0) and on a task that objects share (1); objects per second.
void BM_ObjectAllocationLoopback(benchmark::State& state) {
  if (!ObjectsReady(state)) return;
  const bool shared = state.range(0) != 0;
  if (shared && g.sharedTask == 0) {
    state.SkipWithError(g.sharedTaskFailure.c_str());
    return;
  }
  for (auto _ : state) {
    SVC_HANDLE object = 0;
    uint32_t status = EntOdsAllocateObject(g.stream, shared ? g.sharedTask : 0, &object);
    if (status == SVC_OK) status = EntOdsReleaseObject(g.stream, object);
    if (status != SVC_OK) {
      state.SkipWithError(("an allocation and release gave " + std::to_string(status)).c_str());
      return;
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ObjectAllocationLoopback)->Arg(0)->Arg(1)->UseRealTime();

// ---- Pairs: the product's pass and its yardstick's in turn (bench/paired.h) ----

// A pair of passes of `passBytes` each; its counters give both rates and the product's as a
// share of the raw one's.
void Paired(benchmark::State& state, uint64_t passBytes, const paired::Pass& product,
            const paired::Pass& raw) {
  paired::Seconds seconds;
  if (!paired::Run(state, product, raw, &seconds)) return;
  const auto bytes = static_cast<double>(passBytes);
  state.counters["product_GB_per_s"] = paired::Rate(state, bytes, seconds.product, 1e9);
  state.counters["raw_GB_per_s"] = paired::Rate(state, bytes, seconds.yardstick, 1e9);
  state.counters["product_share"] = seconds.Share();
}

// The raw exchanges of a pass of the 16 MiB object's 16 blocks: requests of `request` bytes
// answered with `reply`, from one block or from the peer's and this program's blocks in turn.
paired::Pass RawPass(uint32_t request, uint32_t reply, bool rotate) {
  auto blocks = std::make_shared<std::vector<std::vector<uint8_t>>>(
      rotate ? loopback::kRotatedBlocks : 1, std::vector<uint8_t>(8 + std::max(request, reply)));
  for (size_t i = 0; i < blocks->size(); ++i)
    std::memset((*blocks)[i].data() + 8, int(i + 1), (*blocks)[i].size() - 8);
  return [blocks, request, reply, rotate](paired::Stopwatch&) -> std::string {
    for (uint32_t i = 0; i < loopback_objects::kBigBytes / kRecord; ++i) {
      if (!g.rawClient.Exchange(request, reply, (*blocks)[i % blocks->size()], rotate))
        return "exchange failed";
    }
    return {};
  };
}

bool PairReady(benchmark::State& state, bool objects) {
  if (!g.rawReady) {
    state.SkipWithError("the raw pump's peer did not start");
    return false;
  }
  return objects ? ObjectsReady(state) : DriveReady(state);
}

// 16 records of EntDcsLtfWriteBuffer against the pump of one block answered with the write's
// reply, as the rows above.
void BM_PairedLtfWriteBuffer(benchmark::State& state) {
  if (!PairReady(state, false) || !SessionReady(state)) return;
  const paired::Pass records = [&state](paired::Stopwatch& watch) -> std::string {
    for (uint32_t i = 0; i < loopback_objects::kBigBytes / kRecord; ++i) {
      std::string step = "LTF write";
      uint32_t status = PutRecord();
      watch.Pause();
      if (status == SVC_OK) status = NextMedium(state, true, &step);
      watch.Resume();
      if (status != SVC_OK) return step + " gave " + std::to_string(status);
    }
    return {};
  };
  Paired(state, loopback_objects::kBigBytes, records, RawPass(kRecord, kWriteReply, false));
}
BENCHMARK(BM_PairedLtfWriteBuffer)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 16 MiB object read (READ_OBJECT), against 16 blocks fetched from the peer's blocks in
// turn into this program's.
void BM_PairedReadObject(benchmark::State& state) {
  if (!PairReady(state, true)) return;
  const paired::Pass read = [](paired::Stopwatch&) -> std::string {
    uint64_t bytes = 0;
    const uint32_t status = ReadPass(loopback_objects::kBigName, &bytes, nullptr);
    if (status != SVC_OK || bytes != loopback_objects::kBigBytes)
      return "read gave " + std::to_string(status) + " after " + std::to_string(bytes);
    return {};
  };
  Paired(state, loopback_objects::kBigBytes, read,
         RawPass(ODS_READ_OBJECT_REQUEST_BYTES, ODS_DATA_HEADER_BYTES + kRecord, true));
}
BENCHMARK(BM_PairedReadObject)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 16 MiB object restored (WRITE_OBJECT) from the buffers a read gave, against 16 distinct
// blocks pumped into the peer's in turn, answered with WRITE_OBJECT's reply.
void BM_PairedWriteObject(benchmark::State& state) {
  if (!PairReady(state, true)) return;
  std::vector<Captured> captured;
  uint64_t bytes = 0;
  uint32_t status = ReadPass(loopback_objects::kBigName, &bytes, &captured);
  auto buffers = std::make_shared<RestoreSet>();
  if (status == SVC_OK) status = buffers->Fill(std::move(captured));
  if (status != SVC_OK) {
    state.SkipWithError(("the restore's buffers gave " + std::to_string(status)).c_str());
    return;
  }
  const std::string target = std::string("restored-") + loopback_objects::kBigName;
  const paired::Pass write = [buffers, target](paired::Stopwatch&) -> std::string {
    const uint32_t passed = buffers->Pass(target);
    if (passed != SVC_OK) return "restore gave " + std::to_string(passed);
    return {};
  };
  Paired(state, loopback_objects::kBigBytes, write,
         RawPass(ODS_DATA_HEADER_BYTES + kRecord, ODS_WRITE_OBJECT_REPLY_BYTES, true));
}
BENCHMARK(BM_PairedWriteObject)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], kRawKey, sizeof kRawKey - 1) == 0) {
    return loopback::RawServe(
        static_cast<uint32_t>(std::strtoul(argv[1] + sizeof kRawKey - 1, nullptr, 10)),
        DCS_DATA_HEADER_BYTES + kRecord);
  }
  signal(SIGPIPE, SIG_IGN);
  g.self = fs::read_symlink("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StartAll();
  if (!g.failure.empty()) std::fprintf(stderr, "no drive over loopback: %s\n", g.failure.c_str());
  if (!g.objectFailure.empty()) {
    std::fprintf(stderr, "no data stream over loopback: %s\n", g.objectFailure.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  StopAll();
  benchmark::Shutdown();
  return 0;
}
