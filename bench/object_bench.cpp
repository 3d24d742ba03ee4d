// The data stream's objects in process against the yardsticks of their work, in one run:
// - reading a 16 MiB file of the test agent through OBJECT and READ_OBJECT (open for backup,
//   every buffer to 3085, close), compression off and on, for random, text and zero data,
//   against zlib at level 1 and LZ4 compressing the same 1 MiB buffers on one core;
// - restoring the buffers of that read through WRITE_OBJECT (open for restore, every buffer,
//   close keeping the file), against the yardsticks inflating them;
// - objects per second of 4 KiB files, read to 3085 and restored, one after the other;
// - the test data set agent's objects of 1 KiB and 1 MiB read to 3085, beside files of the test
//   agent of the same sizes and zero contents (objects per second, bytes per second and CPU
//   seconds per GiB), on one task of the program's own as a job's objects are.
// Each benchmark allocates one object and opens it for every file in turn.
// Requests go through their handlers on a server-side connection of the program's own, as the
// dispatcher hands them on; the bytes a network would carry are put into the connection buffer
// by the program (one copy per buffer on a write, as a receive would make), not sent.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_stage.h"
#include "cpu_meter.h"
#include "handle_int.h"
#include "obj_fixture.h"
#include "ods/protocol.h"
#include "odt_int.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "task_catalog.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kObjectBytes = 16 << 20;
constexpr uint32_t kSmallBytes = 4 << 10;
constexpr uint32_t kSmallNames = 512;

enum Kind : int64_t { kRandom, kText, kZero };

const char* KindName(int64_t kind) {
  return kind == kRandom ? "random" : kind == kText ? "text" : "zero";
}

// Words in a varied order with punctuation: compresses about as prose does, not as one
// phrase repeated.
std::string Prose(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the",    "backup",  "server",  "node",    "catalog", "file",   "copy",   "media",
      "is",     "of",      "writes",  "tape",    "job",     "after",  "with",   "restore",
      "volume", "session", "stream",  "object",  "drive",   "agent",  "host",   "folder",
      "a",      "and",     "checked", "nightly", "full",    "change", "record", "error"};
  std::mt19937 generator(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[generator() % std::size(kWords)];
    const uint32_t pick = generator() % 24;
    text += pick == 0   ? ".\n"
            : pick == 1 ? ", "
            : pick == 2 ? std::to_string(generator() % 9999)
                        : std::string(" ");
  }
  text.resize(size);
  return text;
}

std::string Content(int64_t kind, size_t size, uint32_t seed) {
  switch (kind) {
    case kRandom:
      return obj_fixture::Random(size, seed);
    case kText:
      return Prose(size, seed);
    default:
      return std::string(size, '\0');
  }
}

// One buffer of a read as the reply carried it.
struct Captured {
  SYSDATA header{};
  std::string data;
};

// The bytes of an object's data streams a read gave, before and after compression.
struct ReadCounts {
  uint64_t plain = 0;
  uint64_t wire = 0;
};

// The object fixture of the unit tests, set up once for the program.
class Rig : public obj_fixture::OdsTest {
 public:
  void TestBody() override {}

  bool Up() {
    SetUp();
    if (HasFailure()) return false;
    // The fixture's trace capture formats every line, also those of classes not enabled; a
    // service runs without one.
    PrvSetTraceSink(nullptr, nullptr);
    connection_ = Remote();
    return connection_ != 0;
  }
  void Down() { TearDown(); }

  SVC_HANDLE connection() const { return connection_; }

  SVC_HANDLE task() const { return task_; }

  uint32_t AllocateObject(SVC_HANDLE* object, SVC_HANDLE task) {
    return Allocate(connection_, object, task);
  }
  uint32_t ReleaseObject(SVC_HANDLE object) { return Release(connection_, object); }
  uint32_t OpenObject(SVC_HANDLE object, uint32_t mode, const std::string& name,
                      uint32_t compType) {
    return OpenPath(object, mode, FilePath(name), compType);
  }
  static _tagDTBPATH FilePath(const std::string& name) {
    return PathOf(testagent::kFileClass, name);
  }
  uint32_t OpenPath(SVC_HANDLE object, uint32_t mode, const _tagDTBPATH& path, uint32_t compType) {
    return Open(connection_, object, mode, path, compType);
  }
  // The test data set agent beside the test agent, as the data stream starts it.
  bool StartOdt() {
    _tagSYSMOD* module = &PrvOdtModule()->descriptor;
    return SvcRegisterModule(module) == SVC_OK &&
           SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle) == SVC_OK &&
           SvcAllocateInstance(0, INSTANCE_ANY, "odt", "odt1", &odt_) == SVC_OK &&
           SvcStartInstance(odt_, 0) == SVC_OK;
  }
  void StopOdt() {
    if (odt_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(odt_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvOdtModule()->descriptor));
  }
  // One task in process, on the tests' catalog that answers every read, as a job's task.
  bool StartTask() {
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    {
      // The node's registration, which a task reads its host by.
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      if (support.status() != SVC_OK) return false;
      support->objectId = SVC_GUID{{0x1002, 9, 9, 9}};
    }
    const SVC_GUID job{{0x1002, 8, 8, 8}};
    const _tagDTBTKT ticket{};
    return PrvAllocateOdsTask(0, &job, 0x55, 0x99, 0, 0, &ticket, &task_) == SVC_OK;
  }
  void StopTask() {
    if (task_ != 0) SUP_IGNORE_STATUS(PrvReleaseOdsTask(task_, 0));
    task_ = 0;
    PrvOdsSetCatalogCalls(nullptr);
  }
  uint32_t CloseObject(SVC_HANDLE object, uint32_t flags) {
    return Close(connection_, object, flags);
  }

  // One READ_OBJECT through its handler; the reply is read where the handler left it, its
  // buffer's header into *header and, when `data` is not null, its bytes.
  uint32_t ReadBuffer(SVC_HANDLE object, SYSDATA* header, std::string* data) {
    uint8_t* packet = nullptr;
    uint32_t status =
        SvcResizeConnectionBuffer(connection_, ODS_READ_OBJECT_REQUEST_BYTES, &packet);
    if (status != SVC_OK) return status;
    std::memset(packet, 0, ODS_READ_OBJECT_REQUEST_BYTES);
    SUP_IGNORE_STATUS(SvcSetCommandHeader(packet, ODS_SERVICE_ID, ODS_REQUEST_READ_OBJECT));
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, ODS_READ_OBJECT_REQUEST_BYTES));
    bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES, object);
    status = PrvRpl_ODS_READ_OBJECT(nullptr, connection_, ODS_READ_OBJECT_REQUEST_BYTES, packet);
    if (status != SVC_OK) return status;
    uint32_t capacity = 0;
    uint32_t length = 0;
    status = SvcGetConnectionBuffer(connection_, &capacity, &packet);
    if (status == SVC_OK) status = SvcGetCommandLength(packet, &length);
    if (status == SVC_OK && length > capacity) status = SVC_BAD_ARGUMENT;
    ODS_DATA_HEADER reply{};
    if (status == SVC_OK) status = OdsGetReply_READ_OBJECT(packet, length, &reply);
    if (status != SVC_OK) return status;
    if (reply.object != object) return SVC_BAD_ARGUMENT;
    *header = reply.data;
    if (data != nullptr) {
      data->assign(reinterpret_cast<const char*>(packet) + ODS_DATA_HEADER_BYTES,
                   reply.data.cmpSize);
    }
    return SVC_OK;
  }

  // Every buffer to the end of the object, kept in `capture` when it is not null; the data
  // streams' bytes before and after compression are added to `counts`.
  uint32_t ReadToEnd(SVC_HANDLE object, ReadCounts* counts, std::vector<Captured>* capture) {
    for (;;) {
      Captured buffer;
      const uint32_t status =
          ReadBuffer(object, &buffer.header, capture != nullptr ? &buffer.data : nullptr);
      if (status == ODS_STATUS_END_OF_OBJECT) return SVC_OK;
      if (status != SVC_OK) return status;
      if (buffer.header.logStrId != 0) {
        counts->plain += buffer.header.uncSize;
        counts->wire += buffer.header.cmpSize;
      }
      if (capture != nullptr) capture->push_back(std::move(buffer));
    }
  }

  // One WRITE_OBJECT of a captured buffer through its handler.
  uint32_t WriteBuffer(SVC_HANDLE object, const Captured& buffer) {
    const uint32_t total = ODS_DATA_HEADER_BYTES + static_cast<uint32_t>(buffer.data.size());
    uint8_t* packet = nullptr;
    uint32_t status = SvcResizeConnectionBuffer(connection_, total, &packet);
    if (status != SVC_OK) return status;
    std::memset(packet, 0, ODS_DATA_HEADER_BYTES);
    SUP_IGNORE_STATUS(SvcSetCommandHeader(packet, ODS_SERVICE_ID, ODS_REQUEST_WRITE_OBJECT));
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, total));
    bytes::PutU64(packet + SVC_PACKET_HEADER_BYTES, object);
    uint8_t* at = packet + ODS_SYSDATA_AT;
    bytes::PutU32(at, buffer.header.tag);
    bytes::PutU32(at + 4, buffer.header.logStrId);
    bytes::PutU32(at + 8, buffer.header.phyStrId);
    bytes::PutU32(at + 12, buffer.header.compType);
    bytes::PutU32(at + 16, buffer.header.cmpSize);
    bytes::PutU32(at + 20, buffer.header.uncSize);
    bytes::PutU64(at + 24, buffer.header.offset);
    std::memcpy(packet + ODS_DATA_HEADER_BYTES, buffer.data.data(), buffer.data.size());
    return PrvRpl_ODS_WRITE_OBJECT(nullptr, connection_, total, packet);
  }

 private:
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE odt_ = 0;
  SVC_HANDLE task_ = 0;
};

Rig* g_rig = nullptr;

std::string BigName(int64_t kind) {
  return std::string("big-") + KindName(kind);
}

std::string SmallName(uint32_t index) {
  return "small-" + std::to_string(index);
}

// The 16 MiB file of each kind, made once.
const std::string& Contents(int64_t kind) {
  static const std::string made[] = {Content(kRandom, kObjectBytes, 7),
                                     Content(kText, kObjectBytes, 7),
                                     Content(kZero, kObjectBytes, 7)};
  return made[kind];
}

// The sizes of the test data sets compared: a "Very Small" and a "Medium" object.
constexpr uint32_t kOdtSet[] = {0, 2};

// How many zero-filled files of a set's size the test agent keeps: a few of the large ones.
uint32_t ZeroNames(uint32_t set) {
  return OdtSets[set].size > kSmallBytes ? 4 : kSmallNames;
}

std::string ZeroName(uint32_t set, uint32_t index) {
  return "zero-" + std::to_string(set) + "-" + std::to_string(index);
}

// The agent's files: one 16 MiB object of each kind, the 4 KiB files and the zero-filled files
// of the test data sets' sizes.
void SetContents() {
  for (int64_t kind : {kRandom, kText, kZero}) testagent::SetContent(BigName(kind), Contents(kind));
  for (uint32_t i = 0; i < kSmallNames; ++i) {
    testagent::SetContent(SmallName(i), Content(kText, kSmallBytes, i));
  }
  for (uint32_t set : kOdtSet) {
    const std::string zeros(OdtSets[set].size, '\0');
    for (uint32_t i = 0; i < ZeroNames(set); ++i) testagent::SetContent(ZeroName(set, i), zeros);
  }
}

// The agent keeps only the count and digest of what a restore gives it, as an agent that
// writes its file keeps no copy: a growing copy of the object would cost a restore more than
// the yardstick's inflating into one buffer.
void PrepareAgent() {
  testagent::KeepWritten(false);
  SetContents();
}

// What the agent keeps of restores grows with every pass: it starts afresh before each.
void ResetAgent() {
  testagent::Reset();
  PrepareAgent();
}

// Whether the last restore of the name gave the agent exactly these bytes.
bool Restored(const std::string& name, const std::string& bytes) {
  const testagent::Seen seen = testagent::SeenOf(name);
  return seen.writtenBytes == bytes.size() && seen.writtenDigest == testagent::Digest(bytes);
}

// An object of the connection, on the task when it is not 0, allocated for one benchmark and
// released after it.
class HeldObject {
 public:
  explicit HeldObject(SVC_HANDLE task = 0) {
    if (g_rig->AllocateObject(&handle_, task) != SVC_OK) handle_ = 0;
  }
  ~HeldObject() {
    if (handle_ != 0) SUP_IGNORE_STATUS(g_rig->ReleaseObject(handle_));
  }
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  SVC_HANDLE handle() const { return handle_; }

 private:
  SVC_HANDLE handle_ = 0;
};

// The object of the path opened for backup, read to 3085 and closed.
bool ReadPathPass(SVC_HANDLE object, const _tagDTBPATH& path, uint32_t compType, ReadCounts* counts,
                  std::vector<Captured>* capture, const char** failed) {
  Rig& rig = *g_rig;
  if (object == 0 || rig.OpenPath(object, ODS_OPEN_BACKUP, path, compType) != SVC_OK) {
    *failed = "open failed";
    return false;
  }
  const uint32_t read = rig.ReadToEnd(object, counts, capture);
  const uint32_t closed = rig.CloseObject(object, 0);
  if (read != SVC_OK || closed != SVC_OK) {
    *failed = read != SVC_OK ? "read failed" : "close failed";
    return false;
  }
  return true;
}

// A file of the test agent opened for backup, read to 3085 and closed.
bool ReadPass(SVC_HANDLE object, const std::string& name, uint32_t compType, ReadCounts* counts,
              std::vector<Captured>* capture, const char** failed) {
  return ReadPathPass(object, Rig::FilePath(name), compType, counts, capture, failed);
}

// The object opened for restore, given every buffer and closed keeping what it made.
bool RestorePass(SVC_HANDLE object, const std::string& name, const std::vector<Captured>& buffers,
                 const char** failed) {
  Rig& rig = *g_rig;
  if (object == 0 || rig.OpenObject(object, ODS_OPEN_RESTORE, name, 0) != SVC_OK) {
    *failed = "open failed";
    return false;
  }
  uint32_t status = SVC_OK;
  for (const Captured& buffer : buffers) {
    status = rig.WriteBuffer(object, buffer);
    if (status != SVC_OK) break;
  }
  const uint32_t closed = rig.CloseObject(object, ODS_CLOSE_KEEP);
  if (status != SVC_OK || closed != SVC_OK) {
    *failed = status != SVC_OK ? "write failed" : "close failed";
    return false;
  }
  return true;
}

void ReadObject(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const auto compType = static_cast<uint32_t>(state.range(1));
  state.SetLabel(std::string(KindName(kind)) + (compType != 0 ? " compressed" : " plain"));
  const char* failed = nullptr;
  ReadCounts total;
  HeldObject object;
  for (auto _ : state) {
    ReadCounts counts;
    if (!ReadPass(object.handle(), BigName(kind), compType, &counts, nullptr, &failed)) {
      state.SkipWithError(failed);
      return;
    }
    if (counts.plain != kObjectBytes) {
      state.SkipWithError("the object's bytes did not all come");
      return;
    }
    total.plain += counts.plain;
    total.wire += counts.wire;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total.plain));
  if (total.wire != 0) {
    state.counters["ratio"] = static_cast<double>(total.plain) / static_cast<double>(total.wire);
  }
}

void WriteObject(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const auto compType = static_cast<uint32_t>(state.range(1));
  state.SetLabel(std::string(KindName(kind)) + (compType != 0 ? " compressed" : " plain"));
  const char* failed = nullptr;
  std::vector<Captured> buffers;
  ReadCounts counts;
  HeldObject object;
  if (!ReadPass(object.handle(), BigName(kind), compType, &counts, &buffers, &failed)) {
    state.SkipWithError(failed);
    return;
  }
  const std::string target = "restored-" + BigName(kind);
  for (auto _ : state) {
    state.PauseTiming();
    ResetAgent();
    state.ResumeTiming();
    if (!RestorePass(object.handle(), target, buffers, &failed)) {
      state.SkipWithError(failed);
      return;
    }
  }
  if (!Restored(target, Contents(kind))) {
    state.SkipWithError("the restore did not give the object's bytes");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kObjectBytes);
}

// The yardsticks on one core: each 1 MiB buffer of the object compressed (direction 0, the
// work of a compressed read) or inflated from its compressed form (direction 1, a restore's).
template <typename Pack, typename Unpack>
void Yardstick(benchmark::State& state, Pack pack, Unpack unpack, const char* name) {
  const int64_t kind = state.range(0);
  const bool inflate = state.range(1) != 0;
  state.SetLabel(std::string(name) + (inflate ? " inflate " : " compress ") + KindName(kind));
  const std::string& data = Contents(kind);
  const size_t room = SYSDATA_MAX_DATA + SYSDATA_MAX_DATA / 8 + 4096;
  std::vector<std::vector<char>> packed;
  uint64_t wire = 0;
  for (size_t at = 0; at < data.size(); at += SYSDATA_MAX_DATA) {
    std::vector<char>& out = packed.emplace_back(room);
    const size_t size = pack(data.data() + at, SYSDATA_MAX_DATA, out.data(), out.size());
    out.resize(size);
    wire += size;
  }
  std::vector<char> plain(SYSDATA_MAX_DATA);
  std::vector<char> scratch(room);
  for (auto _ : state) {
    for (size_t at = 0, index = 0; at < data.size(); at += SYSDATA_MAX_DATA, ++index) {
      const std::vector<char>& compressed = packed[index];
      const bool done = inflate ? unpack(compressed.data(), compressed.size(), plain.data(),
                                         plain.size()) == SYSDATA_MAX_DATA &&
                                      std::memcmp(plain.data(), data.data() + at, 64) == 0
                                : pack(data.data() + at, SYSDATA_MAX_DATA, scratch.data(),
                                       scratch.size()) == compressed.size();
      if (compressed.empty() || !done) {
        state.SkipWithError("the yardstick failed");
        return;
      }
      benchmark::DoNotOptimize(plain.data());
      benchmark::DoNotOptimize(scratch.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  if (wire != 0) {
    state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(wire);
  }
}

void ZlibLevel1(benchmark::State& state) {
  Yardstick(
      state,
      [](const char* source, size_t size, char* out, size_t room) -> size_t {
        uLongf length = room;
        return compress2(reinterpret_cast<Bytef*>(out), &length,
                         reinterpret_cast<const Bytef*>(source), size, 1) == Z_OK
                   ? length
                   : 0;
      },
      [](const char* source, size_t size, char* out, size_t room) -> size_t {
        uLongf length = room;
        return uncompress(reinterpret_cast<Bytef*>(out), &length,
                          reinterpret_cast<const Bytef*>(source), size) == Z_OK
                   ? length
                   : 0;
      },
      "zlib -1");
}

void Lz4(benchmark::State& state) {
  Yardstick(
      state,
      [](const char* source, size_t size, char* out, size_t room) -> size_t {
        const int length =
            LZ4_compress_default(source, out, static_cast<int>(size), static_cast<int>(room));
        return length > 0 ? static_cast<size_t>(length) : 0;
      },
      [](const char* source, size_t size, char* out, size_t room) -> size_t {
        const int length =
            LZ4_decompress_safe(source, out, static_cast<int>(size), static_cast<int>(room));
        return length > 0 ? static_cast<size_t>(length) : 0;
      },
      "lz4");
}

// 4 KiB files one after the other: each allocated, opened, read to 3085, closed, released.
void SmallObjectsRead(benchmark::State& state) {
  const char* failed = nullptr;
  uint32_t next = 0;
  HeldObject object;
  for (auto _ : state) {
    ReadCounts counts;
    if (!ReadPass(object.handle(), SmallName(next), 0, &counts, nullptr, &failed) ||
        counts.plain != kSmallBytes) {
      state.SkipWithError(failed != nullptr ? failed : "the file's bytes did not all come");
      return;
    }
    next = (next + 1) % kSmallNames;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The restore form: the buffers of one 4 KiB file written to a new object each time.
void SmallObjectsRestore(benchmark::State& state) {
  const char* failed = nullptr;
  std::vector<std::vector<Captured>> sources(kSmallNames);
  HeldObject object;
  for (uint32_t i = 0; i < kSmallNames; ++i) {
    ReadCounts counts;
    if (!ReadPass(object.handle(), SmallName(i), 0, &counts, &sources[i], &failed) ||
        counts.plain != kSmallBytes) {
      state.SkipWithError(failed != nullptr ? failed : "the file's bytes did not all come");
      return;
    }
  }
  uint32_t next = 0;
  for (auto _ : state) {
    if (!RestorePass(object.handle(), "restored-" + SmallName(next), sources[next], &failed)) {
      state.SkipWithError(failed);
      return;
    }
    next = (next + 1) % kSmallNames;
  }
  if (!Restored("restored-" + SmallName(0), Content(kText, kSmallBytes, 0))) {
    state.SkipWithError("the restore did not give the file's bytes");
    return;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

_tagDTBPATH OdtPath(uint32_t set, uint32_t index) {
  _tagDTBPATH path{};
  const std::pair<uint32_t, std::string> components[] = {
      {ODT_CLASS_MACHINE, "host"},
      {ODT_CLASS_CONTAINER, OdtRootName},
      {ODT_CLASS_CONTAINER, OdtSets[set].name},
      {ODT_CLASS_OBJECT, OdtSets[set].prefix + std::to_string(index)}};
  for (const auto& [classId, name] : components) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::snprintf(component.name, sizeof component.name, "%s", name.c_str());
    SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &component, sizeof path));
  }
  return path;
}

// Objects of one size read one after the other on the task, from the test data set agent
// (range 1 = 1) or from zero-filled files of the test agent (0).
void ZeroObjectsRead(benchmark::State& state) {
  const uint32_t set = kOdtSet[state.range(0)];
  const bool odt = state.range(1) != 0;
  const uint64_t size = OdtSets[set].size;
  state.SetLabel(std::string(odt ? "odt " : "test agent ") + std::to_string(size) + " bytes");
  const char* failed = nullptr;
  uint32_t next = 0;
  HeldObject object(g_rig->task());
  cpu_meter::CpuMeter cpu;
  cpu.Begin();
  for (auto _ : state) {
    ReadCounts counts;
    const _tagDTBPATH path =
        odt ? OdtPath(set, next) : Rig::FilePath(ZeroName(set, next % ZeroNames(set)));
    if (!ReadPathPass(object.handle(), path, 0, &counts, nullptr, &failed) ||
        counts.plain != size) {
      state.SkipWithError(failed != nullptr ? failed : "the object's bytes did not all come");
      return;
    }
    next = (next + 1) % kSmallNames;
  }
  cpu.End();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  cpu.Report(state, state.iterations() * size);
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void SizesAndAgents(benchmark::internal::Benchmark* b) {
  for (int64_t size : {0, 1}) {
    for (int64_t odt : {0, 1}) b->Args({size, odt});
  }
}

void KindsAndDirection(benchmark::internal::Benchmark* b) {
  for (int64_t direction : {0, 1}) {
    for (int64_t kind : {kRandom, kText, kZero}) b->Args({kind, direction});
  }
}

void KindsAndCompression(benchmark::internal::Benchmark* b) {
  for (int64_t compType : {0, 1}) {
    for (int64_t kind : {kRandom, kText, kZero}) b->Args({kind, compType});
  }
}

BENCHMARK(ReadObject)->Apply(KindsAndCompression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WriteObject)->Apply(KindsAndCompression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibLevel1)->Apply(KindsAndDirection)->Unit(benchmark::kMillisecond);
BENCHMARK(Lz4)->Apply(KindsAndDirection)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallObjectsRead)->UseRealTime();
BENCHMARK(SmallObjectsRestore)->UseRealTime();
BENCHMARK(ZeroObjectsRead)->Apply(SizesAndAgents)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string pattern = (fs::temp_directory_path() / "krobjectbenchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string folder = pattern;
  if (!bench_stage::StageProgramDirectory(fs::path(folder) / "bin")) {
    fs::remove_all(folder);
    return 1;
  }
  int result = 0;
  {
    Rig rig;
    g_rig = &rig;
    if (rig.Up() && rig.StartOdt() && rig.StartTask()) {
      PrepareAgent();
      benchmark::RunSpecifiedBenchmarks();
    } else {
      std::fprintf(stderr, "the data stream's objects did not start\n");
      result = 1;
    }
    rig.StopTask();
    rig.StopOdt();
    rig.Down();
    g_rig = nullptr;
  }
  benchmark::Shutdown();
  fs::remove_all(folder);
  return result;
}
