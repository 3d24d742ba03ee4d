// The device controller's stream against the system calls it stands on, in one run and file
// system:
// - writing a pass of 1 MiB units in transfers of 1 MiB and 128 KiB through DcsClsWriteEx and
//   the pump to the file drive, the flush, one fdatasync of the medium and the close timed,
//   against a pwrite loop of the same bytes and transfer size with one fdatasync;
// - reading the pass back through DcsClsReadEx against a pread loop, the medium's pages dropped
//   before each pass;
// - writing to the null device against one memcpy of each 1 MiB into one of four 1 MiB frames;
// - the same passes as tape-format records through the version 7 formatter: a session of DATU
//   records of 1 MiB or 128 KiB sent as LTF_WRITE requests on a local connection holding the
//   file drive, against the pwrite loop of that transfer size; read back by LTF_READ requests
//   after a seek to the first record, against the pread loop; and written to the null device
//   by DcsClsLtfWrite, the call LTF_WRITE makes, against the memcpy: whole sessions, and the
//   records alone inside one open session;
// - a control call's time in the handler, p50 and p99;
// - a 1 GiB pass in transfers of 1 MiB and 64 KiB to a simulated SCSI tape drive run by the
//   tape driver module behind a stand-in controller port, beside the same pass to the file
//   drive and the pwrite loop;
// - a 1 GiB session in the same transfers to a simulated DVD+RW recorder run by the optical
//   driver module behind another stand-in port, appended behind a first session as a backup's
//   is behind the formatter's header;
// - 1 GiB tape-format sessions of 1 MiB and 128 KiB records by LTF_WRITE to the file drive,
//   beside the pwrite loop of those sizes;
// - the tape-format sessions, written and read back, each in turn with its loop's pass in every
//   iteration (bench/paired.h), for ratios that a file system's changing state between rows
//   does not make.
// Each pass's CPU seconds per GB (user and system, the pump's thread included) are counters.
// A timed write pass to a file overwrites blocks the file system has already given it: the
// medium and the baseline's file are written once before the timing.
// The device controller runs in this process with the unit tests' fixture: a kernel of its own
// install tree, the file drive and the null device's handler registered in process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bench_stage.h"
#include "catalog_fixture.h"
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "dcsxltf_int.h"
#include "dcsxstrm_int.h"
#include "drvframe.h"
#include "formatter_rig.h"
#include "install_fixture.h"
#include "lf7mod.h"
#include "ltfstream.h"
#include "nll_int.h"
#include "paired.h"
#include "scsisim.h"
#include "simport.h"
#include "smm_int.h"
#include "std_int.h"
#include "stream_fixture.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/iobuf.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUnit = 1 << 20;
constexpr uint32_t kPassUnits = 32;  // 32 MiB a pass
constexpr uint64_t kPassBytes = uint64_t{kPassUnits} * kUnit;
constexpr uint32_t kGiBUnits = 1024;
constexpr uint32_t kDiscBlock = 2048;
constexpr uint32_t kDvdPlusRwBlocks = 2295104;  // a single-layer disc, 4.7 GB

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
class Rig : public formatter_rig::FormatterRig {
 public:
  bool Up() {
    if (!FormatterUp({"krxxxnll.msg", "krxxx7xx.msg"})) return false;
    if (!SimDrivesUp()) return false;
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
    if (status != SVC_OK || null_ == nullptr) return false;
    // The fixture's trace capture formats every line, also those of classes not enabled; a
    // service runs without one.
    PrvSetTraceSink(nullptr, nullptr);
    // The tape-format requests come from a local connection that holds the file drive.
    client_ = Local();
    SetObjectId(drive_, Object("A"));
    const uint32_t fileHeld =
        Allocate(client_, DCS_ALLOCATE_DRIVE, Object("A"), _tagDTBTKT{}).status;
    // The stream buffer is made once, by a first open, as a drive's is at its allocation: no
    // timed pass pays for it, whichever runs first.
    return fileHeld == SVC_OK && OpenStream(file_, DCS_STREAM_WRITE) == SVC_OK &&
           CloseStream() == SVC_OK;
  }

  void Down() {
    for (_tagDCSDEV* device : {null_, tape_.device, disc_.device}) {
      if (device == nullptr || device->streamMode == DCS_STREAM_NONE) continue;
      Use(device);
      SUP_IGNORE_STATUS(Close());
    }
    SimDrivesDown();
    Use(file_);
    FormatterDown();
    if (nullInstance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(nullInstance_));
    if (PrvNllModule()->descriptor.moduleHandle != 0) {
      SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvNllModule()->descriptor));
    }
    TearDown();
  }

  void Use(_tagDCSDEV* device) { device_ = device; }

  uint32_t OpenStream(_tagDCSDEV* device, uint32_t mode, uint32_t writeOpen = DCS_OPEN_OVERWRITE) {
    Use(device);
    return Open(mode, 4, 0, false, writeOpen);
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
  _tagDCSDEV* tape() const { return tape_.device; }
  _tagDCSDEV* disc() const { return disc_.device; }
  const scsisim::Optical& simDisc() const { return *simDisc_; }
  // The data bytes on the simulated cartridge.
  uint64_t TapeBytes() const {
    uint64_t bytes = 0;
    for (int64_t object : simDrive_->Layout()) bytes += object > 0 ? uint64_t(object) : 0;
    return bytes;
  }
  _tagDCSDEV* null() const { return null_; }
  SVC_HANDLE formatter() const { return formatter_; }
  SVC_HANDLE HandleOf(const _tagDCSDEV* device) const {
    return device == file_ ? drive_ : nullInstance_;
  }

  // One request through the device controller's handler on the local connection, its body
  // copied into the connection buffer as a receive puts it there; the reply stays where the
  // handler left it.
  uint32_t Request(uint32_t command, const uint8_t* body, uint32_t size, uint8_t** reply,
                   uint32_t* replyLength) {
    const uint32_t total = SVC_PACKET_HEADER_BYTES + size;
    uint8_t* packet = nullptr;
    uint32_t status = SvcResizeConnectionBuffer(client_, total, &packet);
    if (status != SVC_OK) return status;
    std::memset(packet, 0, SVC_PACKET_HEADER_BYTES);
    SUP_IGNORE_STATUS(SvcSetCommandHeader(packet, SVC_SERVICE_DCS, command));
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, total));
    std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body, size);
    SVC_VARIANT arguments[SVC_REQUEST_ARGUMENTS]{};
    arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
    arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = client_;
    arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
    arguments[SVC_REQUEST_ARG_LENGTH].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_LENGTH].value.u32 = total;
    arguments[SVC_REQUEST_ARG_PACKET].type = SVC_VT_POINTER;
    arguments[SVC_REQUEST_ARG_PACKET].value.pointer = packet;
    status = SvcCallDriverByHandle(dcs_, SVC_IOCMD_SERVICE_REQUEST, arguments);
    if (status != SVC_OK) return status;
    uint32_t capacity = 0;
    status = SvcGetConnectionBuffer(client_, &capacity, reply);
    if (status == SVC_OK) status = SvcGetCommandLength(*reply, replyLength);
    if (status == SVC_OK && *replyLength > capacity) status = SVC_BAD_ARGUMENT;
    return status;
  }

 private:
  // A simulated target behind its own stand-in controller port ("Port <n>", n its place among
  // the targets), its driver's instance under the device controller, bound to that port, and
  // its access started as an allocation starts it.
  struct SimDevice {
    SVC_HANDLE port = 0;
    SVC_HANDLE instance = 0;
    _tagDCSDEV* device = nullptr;
  };
  bool SimUp(scsisim::Target* target, DRV_MODULE* module, const char* name, SimDevice* sim) {
    std::error_code ignored;
    const std::string catalog = std::string("kr") + module->catalog + ".msg";
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                  ProgramDirectory() / "resource" / catalog, ignored);
    const std::string port = "Port " + std::to_string(simport::g_targets.size());
    simport::g_targets.push_back(target);
    if ((simport::g_port.moduleHandle == 0 &&
         memdrive::RegisterInProcess(&simport::g_port) != SVC_OK) ||
        memdrive::RegisterInProcess(&module->descriptor) != SVC_OK ||
        SvcAllocateInstance(0, INSTANCE_ANY, "simport", port.c_str(), &sim->port) != SVC_OK ||
        SvcStartInstance(sim->port, 0) != SVC_OK) {
      return false;
    }
    const std::string config = std::string(module->descriptor.shortName) + "sim.ini";
    WriteConfig(config, "[]\nbind=" + port + "\nadapter=1\n");
    SVC_HANDLE profile = 0;
    if (SvcOpenProfile(PATH_MAP_CONFIG, config.c_str(), nullptr, &profile) != SVC_OK) {
      return false;
    }
    uint32_t status =
        SvcAllocateInstance(dcs_, INSTANCE_ANY, module->descriptor.shortName, name, &sim->instance);
    if (status == SVC_OK) status = SvcStartInstance(sim->instance, profile);
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
    if (status != SVC_OK || Rel_DcsClsGetDEV(sim->instance, &sim->device) != SVC_OK) return false;
    DCS_IOPB iopb;
    SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_START_ACCESS));
    return DcsClsExecute(sim->device, &iopb) == SVC_OK;
  }

  void SimDown(SimDevice* sim) {
    if (sim->device != nullptr) SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&sim->device));
    for (SVC_HANDLE* instance : {&sim->instance, &sim->port}) {
      if (*instance != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(*instance));
      *instance = 0;
    }
  }

  // The simulated tape drive with a cartridge of 4 GiB in it, and the simulated DVD+RW
  // recorder with a formatted single-layer disc.
  bool SimDrivesUp() {
    simDrive_ = std::make_unique<scsisim::Tape>("ACME", "T100", "HU1234");
    scsisim::Tape::Medium medium;
    medium.capacity = uint64_t{4} << 30;
    simDrive_->Insert(medium);
    if (!SimUp(simDrive_.get(), PrvStdModule(), "Tape 0", &tape_)) return false;
    simDisc_ = std::make_unique<scsisim::Optical>("ACME", "DVDRW 16X", "OP0001");
    simDisc_->Insert({scsisim::Optical::Kind::kDvdPlusRw, kDvdPlusRwBlocks, true, 0});
    return SimUp(simDisc_.get(), PrvSmmModule(), "Optical 0", &disc_);
  }

  void SimDrivesDown() {
    SimDown(&disc_);
    SimDown(&tape_);
    for (_tagSYSMOD* module :
         {&PrvSmmModule()->descriptor, &PrvStdModule()->descriptor, &simport::g_port}) {
      if (module->moduleHandle != 0) SUP_IGNORE_STATUS(SvcDeregisterModule(module));
    }
    simport::g_targets.clear();
    simDisc_.reset();
    simDrive_.reset();
  }

  std::unique_ptr<scsisim::Tape> simDrive_;
  SimDevice tape_;
  std::unique_ptr<scsisim::Optical> simDisc_;
  SimDevice disc_;
  _tagDCSDEV* null_ = nullptr;
  SVC_HANDLE nullInstance_ = 0;
  SVC_HANDLE client_ = 0;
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

void Finish(benchmark::State& state, const CpuMeter& cpu, uint64_t passBytes = kPassBytes) {
  const uint64_t bytes = static_cast<uint64_t>(state.iterations()) * passBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  cpu.Report(state, bytes);
}

// One pass of writes through the stream: open, the transfers, flush and close, one fdatasync.
bool StreamWritePass(_tagDCSDEV* device, uint32_t transfer, const char** failed,
                     uint32_t units = kPassUnits, uint32_t writeOpen = DCS_OPEN_OVERWRITE) {
  Rig& rig = *g_rig;
  if (rig.OpenStream(device, DCS_STREAM_WRITE, writeOpen) != SVC_OK) {
    *failed = "open failed";
    return false;
  }
  const uint8_t* data = Data().data();
  for (uint32_t unit = 0; unit < units; ++unit) {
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

// Arguments: the transfer size, the MiB of a pass.
void StreamWrite(benchmark::State& state, _tagDCSDEV* device) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const auto units = static_cast<uint32_t>(state.range(1));
  CpuMeter cpu;
  const char* failed = nullptr;
  // As for the pwrite loop: the medium's first pass is on the file system before the timing.
  if (device == g_rig->file() && !StreamWritePass(device, kUnit, &failed, units)) {
    state.SkipWithError(failed);
    return;
  }
  for (auto _ : state) {
    cpu.Begin();
    const bool ok = StreamWritePass(device, transfer, &failed, units);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
  }
  Finish(state, cpu, uint64_t{units} * kUnit);
}

void StreamWriteFile(benchmark::State& state) {
  StreamWrite(state, g_rig->file());
}

void StreamWriteSimTape(benchmark::State& state) {
  StreamWrite(state, g_rig->tape());
  if (g_rig->TapeBytes() != static_cast<uint64_t>(state.range(1)) * kUnit) {
    state.SkipWithError("the cartridge holds other than the pass");
  }
}

// The first session of a DVD+RW, as the formatter's header leaves one before the backups append
// theirs: an overwrite that formats the disc anew (and lets go of the previous pass), then 16
// blocks: the first track's 12, the 2 of the record area, which take only the fill byte, and 2
// behind it. The appended session then begins at block 16.
constexpr uint32_t kHeaderBlocks = 16;
constexpr uint32_t kRecordBlock = 12;
constexpr uint32_t kRecordBlocks = 2;

bool DiscHeaderSession(const char** failed) {
  Rig& rig = *g_rig;
  std::vector<uint8_t> header(Data().begin(), Data().begin() + kHeaderBlocks * kDiscBlock);
  std::memset(header.data() + kRecordBlock * kDiscBlock, 0, kRecordBlocks * kDiscBlock);
  if (rig.OpenStream(rig.disc(), DCS_STREAM_WRITE) != SVC_OK) {
    *failed = "header open failed";
    return false;
  }
  const bool written =
      rig.WriteBytes(header.data(), static_cast<uint32_t>(header.size())) == SVC_OK;
  if (rig.CloseStream() != SVC_OK || !written) {
    *failed = "header session failed";
    return false;
  }
  return true;
}

// The sessions the disc's session record counts (big-endian at byte 68 of the record block).
uint32_t RecordedSessions() {
  const std::vector<uint8_t> record = g_rig->simDisc().Block(kRecordBlock);
  return SmmGet2(record.data() + 68);
}

// Whether the disc holds the appended pass: its first and last blocks where they belong, and
// nothing behind it.
bool DiscHoldsPass(uint32_t units) {
  const scsisim::Optical& disc = g_rig->simDisc();
  const uint32_t blocks = units * (kUnit / kDiscBlock);
  const uint8_t* data = Data().data();
  const std::vector<uint8_t> first = disc.Block(kHeaderBlocks);
  const std::vector<uint8_t> last = disc.Block(kHeaderBlocks + blocks - 1);
  const std::vector<uint8_t> behind = disc.Block(kHeaderBlocks + blocks);
  return std::equal(first.begin(), first.end(), data) &&
         std::equal(last.begin(), last.end(), data + kUnit - kDiscBlock) &&
         std::all_of(behind.begin(), behind.end(), [](uint8_t b) { return b == 0; });
}

// A session of the pass appended to the simulated DVD+RW behind its first session, timed from
// the open to the close that writes the disc's session record and closes the session. Each
// repetition formats the disc again before the timing.
void StreamWriteSimOptical(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const auto units = static_cast<uint32_t>(state.range(1));
  CpuMeter cpu;
  const char* failed = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    const bool headed = DiscHeaderSession(&failed);
    const uint32_t sessions = RecordedSessions();
    state.ResumeTiming();
    if (!headed) {
      state.SkipWithError(failed);
      return;
    }
    cpu.Begin();
    const bool ok = StreamWritePass(g_rig->disc(), transfer, &failed, units, DCS_OPEN_APPEND);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
    if (RecordedSessions() <= sessions || !DiscHoldsPass(units)) {
      state.SkipWithError("the disc holds other than the session");
      return;
    }
  }
  Finish(state, cpu, uint64_t{units} * kUnit);
}

// One pwrite pass over the file, then one fdatasync.
bool PwritePass(const std::string& path, uint32_t transfer, uint64_t passBytes) {
  const uint8_t* data = Data().data();
  // As the file drive: the medium is overwritten in place, not cut and grown again.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  bool ok = fd >= 0;
  for (uint64_t at = 0; ok && at < passBytes; at += transfer) {
    ok = pwrite(fd, data + at % kUnit, transfer, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(transfer);
  }
  ok = ok && fdatasync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

void PwriteLoop(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const uint64_t passBytes = uint64_t{static_cast<uint32_t>(state.range(1))} * kUnit;
  const std::string path = g_folder + "/pwrite.bin";
  // The pass's first MiBs are on the file system before the timing, as the medium's are: a
  // timed pass that also allocates the file's blocks is no baseline for an overwrite.
  if (!PwritePass(path, kUnit, passBytes)) {
    state.SkipWithError("pwrite failed");
    return;
  }
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Begin();
    const bool ok = PwritePass(path, transfer, passBytes);
    cpu.End();
    if (!ok) {
      state.SkipWithError("pwrite failed");
      return;
    }
  }
  Finish(state, cpu, passBytes);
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

// The pread loop's file: a pass of the data, written once.
bool LayPreadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ok = fd >= 0;
  for (uint64_t at = 0; ok && at < kPassBytes; at += kUnit) {
    ok = pwrite(fd, Data().data(), kUnit, static_cast<off_t>(at)) == kUnit;
  }
  if (fd >= 0) close(fd);
  return ok;
}

// One pass of the pread loop into `buffer`, in transfers of its size, each checked.
bool PreadPass(const std::string& path, std::vector<uint8_t>& buffer) {
  const auto transfer = static_cast<uint32_t>(buffer.size());
  const int fd = open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0;
  for (uint64_t at = 0; ok && at < kPassBytes; at += transfer) {
    ok = pread(fd, buffer.data(), transfer, static_cast<off_t>(at)) ==
             static_cast<ssize_t>(transfer) &&
         std::memcmp(buffer.data(), Data().data() + at % kUnit, 16) == 0;
  }
  if (fd >= 0) close(fd);
  return ok;
}

void PreadLoop(benchmark::State& state) {
  const auto transfer = static_cast<uint32_t>(state.range(0));
  const std::string path = g_folder + "/pread.bin";
  if (!LayPreadFile(path)) {
    state.SkipWithError("cannot write the file");
    return;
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
    const bool ok = PreadPass(path, buffer);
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

// ---- Tape-format records through the version 7 formatter ----

// A record's fields in its packet (the data header of the device controller's protocol).
constexpr uint32_t kAtDevice = 20;
constexpr uint32_t kAtPosition = 28;
constexpr uint32_t kAtOptions = 56;
constexpr uint32_t kAtTag = 60;
constexpr uint32_t kAtCmpSize = 76;
constexpr uint32_t kAtUncSize = 80;

// The records of a pass as LTF_WRITE carries them, packet header included: one for each place
// in the pass's 1 MiB of data a record of `size` starts at.
std::vector<std::vector<uint8_t>> WritePackets(SVC_HANDLE drive, uint32_t size) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t at = 0; at < kUnit; at += size) {
    std::vector<uint8_t>& packet = packets.emplace_back(DCS_LTF_DATA_AT + size, 0);
    bytes::PutU64(packet.data() + kAtDevice, drive);
    bytes::PutU32(packet.data() + kAtOptions, 0);
    bytes::PutU32(packet.data() + kAtTag, LtfTag("DATU"));
    bytes::PutU32(packet.data() + kAtCmpSize, size);
    bytes::PutU32(packet.data() + kAtUncSize, size);
    std::memcpy(packet.data() + DCS_LTF_DATA_AT, Data().data() + at, size);
  }
  return packets;
}

// How a pass hands its records to the formatter: as LTF_WRITE requests on the local connection
// (the file drive), or by the call those requests make, DcsClsLtfWrite, with buffers of the
// program's own filled once (the null device, which no allocation reaches in this rig).
class RecordWriter {
 public:
  RecordWriter(_tagDCSDEV* device, uint32_t size, bool byRequest)
      : device_(device),
        byRequest_(byRequest),
        packets_(WritePackets(g_rig->HandleOf(device), size)) {
    if (byRequest_) return;
    for (const std::vector<uint8_t>& packet : packets_) {
      _tagSYSIO* record = nullptr;
      if (SvcAllocateIOBuffer(static_cast<uint32_t>(packet.size()), &record) != SVC_OK) return;
      std::memcpy(record + 1, packet.data(), packet.size());
      records_.push_back(record);
    }
  }
  ~RecordWriter() {
    for (_tagSYSIO* record : records_) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(record));
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  bool ok() const { return byRequest_ || records_.size() == packets_.size(); }

  // Writes the record of the pass's byte `at`; *position gets the position its reply gives.
  uint32_t Write(uint64_t at, DCS_POSITION* position) {
    const size_t index = (at % kUnit) / (kUnit / packets_.size());
    const std::vector<uint8_t>& packet = packets_[index];
    const uint8_t* reply = nullptr;
    if (byRequest_) {
      uint8_t* answer = nullptr;
      uint32_t length = 0;
      const uint32_t status = g_rig->Request(
          DCS_REQUEST_LTF_WRITE, packet.data() + SVC_PACKET_HEADER_BYTES,
          static_cast<uint32_t>(packet.size()) - SVC_PACKET_HEADER_BYTES, &answer, &length);
      if (status != SVC_OK) return status;
      if (length != DCS_LTF_WRITE_REPLY_BYTES) return SVC_BAD_ARGUMENT;
      reply = answer;
    } else {
      const uint32_t status = DcsClsLtfWrite(device_, records_[index]);
      if (status != SVC_OK) return status;
      reply = reinterpret_cast<const uint8_t*>(records_[index] + 1);
    }
    position->first = bytes::GetU32(reply + kAtPosition);
    position->second = bytes::GetU32(reply + kAtPosition + 4);
    return SVC_OK;
  }

 private:
  _tagDCSDEV* device_;
  bool byRequest_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<_tagSYSIO*> records_;
};

void ReleaseLtfLock(_tagDCSDEV* device) {
  SUP_IGNORE_STATUS(SvcReleaseResourceLock(device->ltfLock));
  device->ltfLock = 0;
  device->formatter = 0;
}

uint32_t LtfClose(_tagDCSDEV* device, uint32_t mode) {
  const uint32_t closed =
      DcsClsLtfClose(device, mode == DCS_STREAM_READ ? DCS_OPEN_READ : DCS_OPEN_OVERWRITE);
  const uint32_t status = g_rig->CloseStream();
  ReleaseLtfLock(device);
  return closed != SVC_OK ? closed : status;
}

// Opens the stream with the formatter as the device controller's open does: the tape-format
// lock and the stream, then the formatter's open (its lead-in of zeros on a write).
bool LtfOpen(_tagDCSDEV* device, uint32_t mode, const char** failed) {
  Rig& rig = *g_rig;
  device->formatter = rig.formatter();
  if (SvcAllocateResourceLock("Dcs: Ltf Lock", &device->ltfLock) != SVC_OK) {
    *failed = "no tape-format lock";
    return false;
  }
  if (rig.OpenStream(device, mode) != SVC_OK) {
    ReleaseLtfLock(device);
    *failed = "open failed";
    return false;
  }
  uint32_t result = 0;
  const uint32_t openMode = mode == DCS_STREAM_READ ? DCS_OPEN_READ : DCS_OPEN_OVERWRITE;
  if (DcsClsLtfOpen(device, openMode, &result) != SVC_OK) {
    SUP_IGNORE_STATUS(LtfClose(device, mode));
    *failed = "formatter open failed";
    return false;
  }
  return true;
}

// One session of records of `size` bytes making up a pass: begin, the records, end, the
// formatter's flush and close, the stream's close and, on the file drive, one fdatasync.
// `first` (may be null) gets the position the first record's reply gave.
bool LtfWritePass(_tagDCSDEV* device, uint32_t size, RecordWriter& writer, const char** failed,
                  DCS_POSITION* first = nullptr, uint64_t passBytes = kPassBytes) {
  if (!LtfOpen(device, DCS_STREAM_WRITE, failed)) return false;
  bool ok = DcsClsLtfBeginSession(device, 1700000000) == SVC_OK;
  *failed = "session begin failed";
  for (uint64_t at = 0; ok && at < passBytes; at += size) {
    DCS_POSITION position{};
    ok = writer.Write(at, &position) == SVC_OK;
    if (!ok) *failed = "record write failed";
    if (ok && at == 0 && first != nullptr) *first = position;
  }
  if (ok) {
    ok = DcsClsLtfEndSession(device) == SVC_OK && DcsClsLtfFlush(device) == SVC_OK;
    if (!ok) *failed = "session end failed";
  }
  const bool closed = LtfClose(device, DCS_STREAM_WRITE) == SVC_OK;
  if (ok && !closed) *failed = "close failed";
  ok = ok && closed;
  if (ok && device == g_rig->file() && !SyncFile(g_rig->MediumPath())) {
    *failed = "fdatasync failed";
    ok = false;
  }
  return ok;
}

// A pass of `units` MiB in sessions of records of the row's size.
void LtfWrite(benchmark::State& state, _tagDCSDEV* device, bool byRequest, uint32_t units) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint64_t passBytes = uint64_t{units} * kUnit;
  RecordWriter writer(device, size, byRequest);
  if (!writer.ok()) {
    state.SkipWithError("no record buffer");
    return;
  }
  const char* failed = nullptr;
  // As for the pwrite loop: the medium's first pass is on the file system before the timing.
  if (device == g_rig->file() && !StreamWritePass(device, kUnit, &failed, units)) {
    state.SkipWithError(failed);
    return;
  }
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.Begin();
    const bool ok = LtfWritePass(device, size, writer, &failed, nullptr, passBytes);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
  }
  Finish(state, cpu, passBytes);
}

// Arguments: the record size, the MiB of a pass.
void LtfWriteFile(benchmark::State& state) {
  LtfWrite(state, g_rig->file(), true, static_cast<uint32_t>(state.range(1)));
}

void LtfWriteNull(benchmark::State& state) {
  LtfWrite(state, g_rig->null(), false, kPassUnits);
}

// The formatter's records to the null device in one session opened before the timing: each
// pass is the records alone, as in the body of a long session, without the open's lead-in and
// signals.
void LtfRecordsNull(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  _tagDCSDEV* device = g_rig->null();
  RecordWriter writer(device, size, false);
  const char* failed = "no record buffer";
  if (!writer.ok() || !LtfOpen(device, DCS_STREAM_WRITE, &failed)) {
    state.SkipWithError(failed);
    return;
  }
  bool ok = DcsClsLtfBeginSession(device, 1700000000) == SVC_OK;
  CpuMeter cpu;
  for (auto _ : state) {
    if (!ok) break;
    cpu.Begin();
    for (uint64_t at = 0; ok && at < kPassBytes; at += size) {
      DCS_POSITION position{};
      ok = writer.Write(at, &position) == SVC_OK;
    }
    cpu.End();
  }
  ok = ok && DcsClsLtfEndSession(device) == SVC_OK && DcsClsLtfFlush(device) == SVC_OK;
  ok = LtfClose(device, DCS_STREAM_WRITE) == SVC_OK && ok;
  if (!ok) {
    state.SkipWithError("record write failed");
    return;
  }
  Finish(state, cpu);
}

// Reads a pass back as a restore does: a seek to the position the first record's write reply
// gave, then LTF_READ requests, each giving the next DATU record of the size written with the
// pass's bytes at its start.
bool LtfReadPass(_tagDCSDEV* device, uint32_t size, const DCS_POSITION& first,
                 const char** failed) {
  if (!LtfOpen(device, DCS_STREAM_READ, failed)) return false;
  bool ok = DcsClsSetPosition(device, &first) == SVC_OK;
  *failed = "seek failed";
  std::vector<uint8_t> body(uint32_t{DCS_READ_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES, 0);
  bytes::PutU64(body.data(), g_rig->HandleOf(device));
  uint64_t total = 0;
  while (ok && total < kPassBytes) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    DCS_DATA_HEADER header{};
    ok = g_rig->Request(DCS_REQUEST_LTF_READ, body.data(), static_cast<uint32_t>(body.size()),
                        &reply, &length) == SVC_OK &&
         DcsGetReply_LTF_READ(reply, length, &header) == SVC_OK;
    if (!ok) {
      *failed = "record read failed";
      break;
    }
    ok = header.data.tag == LtfTag("DATU") && header.data.cmpSize == size &&
         std::memcmp(reply + DCS_LTF_DATA_AT, Data().data() + total % kUnit, 16) == 0;
    if (!ok) *failed = "record read back wrong";
    total += size;
  }
  const bool closed = LtfClose(device, DCS_STREAM_READ) == SVC_OK;
  if (ok && !closed) *failed = "close failed";
  return ok && closed;
}

void LtfReadFile(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  _tagDCSDEV* device = g_rig->file();
  RecordWriter writer(device, size, true);
  const char* failed = nullptr;
  DCS_POSITION first{};
  if (!LtfWritePass(device, size, writer, &failed, &first)) {
    state.SkipWithError(failed);
    return;
  }
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    const bool dropped = DropPages(g_rig->MediumPath());
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError("cannot drop pages");
      return;
    }
    cpu.Begin();
    const bool ok = LtfReadPass(device, size, first, &failed);
    cpu.End();
    if (!ok) {
      state.SkipWithError(failed);
      return;
    }
  }
  Finish(state, cpu);
}

// ---- The tape-format rows paired with their loops ----

// The rows above run one after the other, and a file system's state (its dirty pages, its
// writeback) changes between them by more than the difference they are to show. Here each
// iteration takes a session and its loop's pass in turn (bench/paired.h), each timed on its
// own; the row's counters give both rates and the session's as a share of the loop's.
void ReportPaired(benchmark::State& state, const paired::Seconds& seconds, uint64_t passBytes) {
  const auto bytes = static_cast<double>(passBytes);
  state.counters["ltf_GB_per_s"] = paired::Rate(state, bytes, seconds.product, 1e9);
  state.counters["loop_GB_per_s"] = paired::Rate(state, bytes, seconds.yardstick, 1e9);
  state.counters["ltf_share"] = seconds.Share();
}

// Arguments: the record size and the MiB of a pass. Sessions of LTF_WRITE records to the file
// drive, each to its fdatasync, against the pwrite loop of that transfer size.
void LtfWriteFilePaired(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint64_t passBytes = uint64_t{static_cast<uint32_t>(state.range(1))} * kUnit;
  _tagDCSDEV* device = g_rig->file();
  RecordWriter writer(device, size, true);
  const std::string path = g_folder + "/pwrite.bin";
  const char* failed = "no record buffer";
  // Both files hold the pass before the timing, as for the rows above.
  if (writer.ok() && LtfWritePass(device, size, writer, &failed, nullptr, passBytes)) {
    failed = PwritePass(path, kUnit, passBytes) ? nullptr : "pwrite failed";
  }
  if (failed != nullptr) {
    state.SkipWithError(failed);
    return;
  }
  const paired::Pass session = [&](paired::Stopwatch&) -> std::string {
    if (LtfWritePass(device, size, writer, &failed, nullptr, passBytes)) return {};
    return failed;
  };
  const paired::Pass loop = [&](paired::Stopwatch&) -> std::string {
    return PwritePass(path, size, passBytes) ? std::string() : "pwrite failed";
  };
  paired::Seconds seconds;
  if (paired::Run(state, session, loop, &seconds)) ReportPaired(state, seconds, passBytes);
}

// Argument: the record size. The session read back by LTF_READ against the pread loop, the
// pages of each pass's file dropped before it (not timed).
void LtfReadFilePaired(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  _tagDCSDEV* device = g_rig->file();
  RecordWriter writer(device, size, true);
  const std::string path = g_folder + "/pread.bin";
  const char* failed = "no record buffer";
  DCS_POSITION first{};
  if (writer.ok() && LtfWritePass(device, size, writer, &failed, &first)) {
    failed = LayPreadFile(path) ? nullptr : "cannot write the file";
  }
  if (failed != nullptr) {
    state.SkipWithError(failed);
    return;
  }
  std::vector<uint8_t> buffer(size);
  const paired::Pass session = [&](paired::Stopwatch& watch) -> std::string {
    watch.Pause();
    const bool dropped = DropPages(g_rig->MediumPath());
    watch.Resume();
    if (!dropped) return "cannot drop pages";
    return LtfReadPass(device, size, first, &failed) ? std::string() : failed;
  };
  const paired::Pass loop = [&](paired::Stopwatch& watch) -> std::string {
    watch.Pause();
    const bool dropped = DropPages(path);
    watch.Resume();
    if (!dropped) return "cannot drop pages";
    return PreadPass(path, buffer) ? std::string() : "pread failed";
  };
  paired::Seconds seconds;
  if (paired::Run(state, session, loop, &seconds)) ReportPaired(state, seconds, kPassBytes);
}

// One control call after the other on the held file drive (CONTROL_OBJECT, get block size)
// through the device controller's handler, each timed: the handler's part of a control call's
// round trip, as p50 and p99 in microseconds.
void ControlCall(benchmark::State& state) {
  std::vector<uint8_t> body(uint32_t{DCS_CONTROL_OBJECT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES,
                            0);
  bytes::PutU64(body.data(), g_rig->HandleOf(g_rig->file()));
  bytes::PutU32(body.data() + 8, DCS_CONTROL_GET_BLOCK_SIZE);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const uint32_t status = g_rig->Request(DCS_REQUEST_CONTROL_OBJECT, body.data(),
                                           static_cast<uint32_t>(body.size()), &reply, &length);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (status != SVC_OK || length != DCS_CONTROL_OBJECT_REPLY_BYTES) {
      state.SkipWithError("control call failed");
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t k128KiB = 128 << 10;
constexpr int64_t k64KiB = 64 << 10;

BENCHMARK(StreamWriteFile)
    ->Args({kMiB, kPassUnits})
    ->Args({k128KiB, kPassUnits})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PwriteLoop)
    ->Args({kMiB, kPassUnits})
    ->Args({k128KiB, kPassUnits})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StreamReadFile)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PreadLoop)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamWriteNull)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LtfWriteFile)
    ->Args({kMiB, kPassUnits})
    ->Args({k128KiB, kPassUnits})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LtfReadFile)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LtfWriteNull)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ControlCall)->UseRealTime();
BENCHMARK(LtfRecordsNull)->Arg(kMiB)->Arg(k128KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
// One pass of 1 GiB in each of the given transfers.
void GiBRows(benchmark::internal::Benchmark* row, std::initializer_list<int64_t> transfers) {
  for (int64_t transfer : transfers) row->Args({transfer, kGiBUnits});
  row->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
// The 1 GiB rows: the simulated tape and the simulated DVD+RW beside the file drive and the
// pwrite loop, one pass each.
void GiBPass(benchmark::internal::Benchmark* row) {
  GiBRows(row, {kMiB, k64KiB});
}
BENCHMARK(StreamWriteSimTape)->Apply(GiBPass);
BENCHMARK(StreamWriteSimOptical)->Apply(GiBPass);
BENCHMARK(StreamWriteFile)->Apply(GiBPass);
BENCHMARK(PwriteLoop)->Apply(GiBPass);
// A backup's session is far longer than the 32 MiB rows above, where what a session costs once
// (its open, the pipeline's fill and drain, its close) weighs more: 1 GiB sessions of records
// of 1 MiB and 128 KiB against the pwrite loop of those sizes.
BENCHMARK(LtfWriteFile)->Apply([](benchmark::internal::Benchmark* row) {
  GiBRows(row, {kMiB, k128KiB});
});
BENCHMARK(PwriteLoop)->Apply([](benchmark::internal::Benchmark* row) { GiBRows(row, {k128KiB}); });
// The session and its loop in turn: sessions of 32 MiB and of 1 GiB written, and 32 MiB read.
void PairedRows(benchmark::internal::Benchmark* row, uint32_t units, int64_t iterations) {
  for (int64_t size : {kMiB, k128KiB}) row->Args({size, units});
  row->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(LtfWriteFilePaired)->Apply([](benchmark::internal::Benchmark* row) {
  PairedRows(row, kPassUnits, 30);
});
BENCHMARK(LtfWriteFilePaired)->Apply([](benchmark::internal::Benchmark* row) {
  PairedRows(row, kGiBUnits, 6);
});
BENCHMARK(LtfReadFilePaired)
    ->Arg(kMiB)
    ->Arg(k128KiB)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_stage::RunOnRig(argc, argv, "krstreambench", &g_folder, &g_rig);
}
