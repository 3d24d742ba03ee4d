// The first whole backup on one node against the system's own tools, on one disk: krlinsdr
// runs from a tree that scripts/lay-tree lays out (catalog server, data stream, device
// controller with its virtual library on disk), in which a bench-only agent (libkrlinzbd.so)
// serves the files of a folder from disk; the jobs are made and run with krlinjob's chains in
// this process.
// - BM_BigFilesBackup: 8 big files, each MiB half random and half pattern, backed up from
//   EntRunObject to the run's end, against `dd bs=1M conv=fsync` of the same files;
// - BM_BigFilesRestore: the restore of that backup into an empty folder, to its files' fsync,
//   against `cp -r` and `sync`; the restored files are compared with their sources;
// - BM_BigFilesBackupCompressed: the backup of the same files with the data stream's software
//   compression, as a figure;
// - BM_SmallFilesBackup: seeded files of 1 to 16 KiB, files per second against `tar -cf` and
//   `sync`;
// - BM_MediumSetBackup: the test data set agent's medium set, as a figure.
// A job's options are the wizard's (a backup verifies its media quickly after the backup pass).
// The run's end is the end its job record shows, polled every 10 ms; the samples split the run
// into the time to the first object counted done, the objects, and the rest (the session's end,
// the verify pass). After the end the virtual library's files are flushed, timed apart
// (`sync_after_s`, `ratio_synced`), since the baselines end with their data on the disk.
// Each reports the service's CPU seconds per GB (/proc/<pid>/stat of krlinsdr) and the
// requests per object that the catalog received over the network, by service and command, from
// the node's session trace: the catalog keeps no request counters, and the data stream's and
// device controller's requests to it are in-process calls that no trace counts.
// The sizes are small (8 x 4 MiB, 1,000 files, 8 medium objects) unless KR_E1_BENCH_FULL=1
// (8 x 256 MiB, 100,000 files, the whole medium set). KR_BIN_DIR names the build's program
// directory; KR_E1_BENCH_DIR the folder the bench's files go to (default: the temporary
// folder). With KR_E1_BENCH_LOG=1 each job's log and the samples of its record go to standard
// error; with KR_E1_BENCH_KEEP=1 the folder (the node's tree and log) stays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "jobchain.h"
#include "laid_tree.h"
#include "loopback.h"
#include "service_tree.h"
#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using laid_tree::KindOf;
using laid_tree::LogHas;
using laid_tree::ReceivedRequests;
using laid_tree::Requests;
using laid_tree::RunTool;

constexpr uint32_t kViewType = 7;  // the enterprise view
constexpr int kStartBoundMs = 120000;
constexpr auto kRegistrationBound = std::chrono::seconds(120);
constexpr auto kLogStep = std::chrono::milliseconds(100);
constexpr auto kEndStep = std::chrono::milliseconds(10);
constexpr auto kJobBound = std::chrono::minutes(60);
// The word of a job's object record that holds its task's state, and the state of a run that
// has ended.
constexpr uint32_t kInfoState = 0;
constexpr uint32_t kTaskEnded = 4;
constexpr uint32_t kInfoCompleted = 5;
constexpr uint32_t kInfoPercent = 20;
constexpr uint64_t kMiB = 1 << 20;
constexpr double kGB = 1e9;
constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kAgent[] = "zbd";
constexpr char kFiles[] = "%databaseMachine%/Bench Files/";
constexpr char kMediumSet[] = "%databaseMachine%/Test Data Sets/Medium     Data Objects";
constexpr char kMediumPrefix[] = "Medium     Data Object ";
constexpr uint64_t kMediumBytes = kMiB;
constexpr char kBig[] = "big";
constexpr char kSmall[] = "small";
constexpr char kRestore[] = "restore";
constexpr char kBigJob[] = "Big";
// A backup job's options (31 bytes) and the word of its compression there.
constexpr uint32_t kJobOptionsProperty = 0x10208;
constexpr uint32_t kJobOptionsBytes = 31;
constexpr uint32_t kJobOptionsCompressionAt = 16;
constexpr uint32_t kSoftwareCompression = 1;

struct Sizes {
  uint32_t bigFiles = 8;
  uint64_t bigBytes = 4 * kMiB;
  uint32_t smallFiles = 1000;
  uint32_t mediumObjects = 8;  // 0: the whole set
};

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

Sizes ChosenSizes() {
  Sizes sizes;
  if (Set("KR_E1_BENCH_FULL")) {
    sizes.bigBytes = 256 * kMiB;
    sizes.smallFiles = 100000;
    sizes.mediumObjects = 0;
  }
  return sizes;
}

bool Logging() {
  return Set("KR_E1_BENCH_LOG");
}

bool Keeping() {
  return Set("KR_E1_BENCH_KEEP");
}

// ---- Files and the system's tools ----

// Each MiB: its first half random, its second a repeating pattern.
bool WriteBigFile(const fs::path& file, uint64_t bytes, uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<uint64_t> mib(kMiB / sizeof(uint64_t));
  std::ofstream out(file, std::ios::binary);
  for (uint64_t done = 0; done < bytes && out; done += kMiB) {
    const size_t half = mib.size() / 2;
    for (size_t at = 0; at < half; ++at) mib[at] = generator();
    for (size_t at = half; at < mib.size(); ++at) mib[at] = 0x0123456789ABCDEFull + at % 61;
    out.write(reinterpret_cast<const char*>(mib.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(kMiB, bytes - done)));
  }
  return static_cast<bool>(out);
}

bool WriteSmallFiles(const fs::path& folder, uint32_t count, uint64_t* total) {
  std::mt19937 generator(20261230);
  std::uniform_int_distribution<uint32_t> size(1024, 16384);
  std::string bytes;
  *total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bytes.resize(size(generator));
    for (char& byte : bytes) byte = static_cast<char>(generator());
    char name[32];
    std::snprintf(name, sizeof name, "f%06u", i);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
    *total += bytes.size();
  }
  return true;
}

// Reads every file below the folder once, so that the baseline and the job find the same
// sources in the page cache.
void ReadOnce(const fs::path& folder) {
  std::vector<char> chunk(kMiB);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
}

// Whether the two folders hold the same files with the same bytes.
bool SameTree(const fs::path& expected, const fs::path& got, std::string* why) {
  uint32_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    const fs::path other = got / fs::relative(entry.path(), expected);
    std::ifstream a(entry.path(), std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    std::vector<char> left(kMiB);
    std::vector<char> right(kMiB);
    for (;;) {
      a.read(left.data(), static_cast<std::streamsize>(left.size()));
      b.read(right.data(), static_cast<std::streamsize>(right.size()));
      if (a.gcount() != b.gcount() ||
          std::memcmp(left.data(), right.data(), static_cast<size_t>(a.gcount())) != 0) {
        *why = "restored " + other.string() + " differs from its source";
        return false;
      }
      if (a.gcount() == 0) break;
    }
    ++files;
  }
  uint32_t restored = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(got))
    restored += entry.is_regular_file() ? 1 : 0;
  if (restored != files) {
    *why = std::to_string(restored) + " files restored of " + std::to_string(files);
    return false;
  }
  return true;
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// ---- The node ----

// The service's CPU seconds so far: user and system time from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  // Fields 14 and 15 of the line; the words start at field 3.
  if (words.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(words[11]) + std::stod(words[12])) / ticks;
}

// The process running the program file.
pid_t PidOf(const fs::path& program) {
  std::error_code error;
  const fs::path wanted = fs::canonical(program, error);
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == wanted)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Puts the line into the section of the profile, right below its heading.
bool AddToSection(const fs::path& profile, const std::string& section, const std::string& line) {
  std::ifstream in(profile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string heading = "[" + section + "]\n";
  const size_t at = text.find(heading);
  if (at == std::string::npos) return false;
  text.insert(at + heading.size(), line + "\n");
  std::ofstream(profile) << text;
  return true;
}

struct Rig {
  std::string failure;  // why the benchmarks cannot run, or empty
  Sizes sizes;
  fs::path base;
  fs::path data;  // the agent's root
  fs::path tree;
  fs::path out;  // the baselines' output
  uint64_t smallBytes = 0;
  loopback::Child service;
  pid_t pid = -1;
  service_tree::Client client;
  bool bigBackedUp = false;
};

Rig* g_rig = nullptr;

std::string PrepareData(Rig* rig) {
  fs::create_directories(rig->data / kBig);
  fs::create_directories(rig->data / kSmall);
  fs::create_directories(rig->data / kRestore);
  fs::create_directories(rig->out);
  for (uint32_t i = 0; i < rig->sizes.bigFiles; ++i) {
    if (!WriteBigFile(rig->data / kBig / ("big" + std::to_string(i)), rig->sizes.bigBytes, i))
      return "the big files could not be written";
  }
  if (!WriteSmallFiles(rig->data / kSmall, rig->sizes.smallFiles, &rig->smallBytes))
    return "the small files could not be written";
  return "";
}

// The tree as the whole-node tests lay it out, with the bench's agent beside odt and odb, the
// session trace on, and a root of its own through which the service reaches the system.
std::string LayTree(Rig* rig, const fs::path& built, const fs::path& self, uint32_t port) {
  if (!RunTool({KR_LAY_TREE, built.string(), rig->tree.string(), std::to_string(port)}))
    return "scripts/lay-tree failed";
  const fs::path bin = rig->tree / "bin" / "lin";
  std::error_code error;
  fs::copy_file(self / ("libkrlin" + std::string(kAgent) + ".so"),
                bin / ("libkrlin" + std::string(kAgent) + ".so"),
                fs::copy_options::overwrite_existing, error);
  if (error) return "the bench agent could not be copied: " + error.message();
  const fs::path profile = rig->tree / "config" / "krconfig.ini";
  if (!AddToSection(profile, "modules", "ods.3=" + std::string(kAgent) + "," + kAgent))
    return "the profile has no modules section";
  std::ifstream in(profile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string key = "debugOutput=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "the profile has no debugOutput";
  text.insert(at + key.size(), "SESSION,REGISTRAR,");
  std::ofstream(profile) << text;
  service_tree::MakeRoot(rig->tree / "root", rig->base);
  return "";
}

std::string StartRig(Rig* rig) {
  const char* bin = std::getenv("KR_BIN_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const fs::path built = bin != nullptr ? fs::path(bin) : self.parent_path() / "bin";
  const char* where = std::getenv("KR_E1_BENCH_DIR");
  std::string pattern =
      ((where != nullptr ? fs::path(where) : fs::temp_directory_path()) / "kr-e1-bench-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr) return "no bench folder";
  rig->base = fs::canonical(pattern);
  rig->data = rig->base / "data";
  rig->tree = rig->base / "tree";
  rig->out = rig->base / "out";
  rig->sizes = ChosenSizes();
  std::string failure = PrepareData(rig);
  if (!failure.empty()) return failure;
  const uint32_t port = loopback::FreePort();
  failure = LayTree(rig, built, self, port);
  if (!failure.empty()) return failure;
  const fs::path program = rig->tree / "bin" / "lin" / "krlinsdr";
  if (!rig->service.Start({program.string()},
                          {"KR_SERVICE_ROOT=" + (rig->tree / "root").string(),
                           "KR_E1_BENCH_ROOT=" + rig->data.string()},
                          "krlinsdr: running", kStartBoundMs)) {
    return "krlinsdr did not start: " + rig->service.Seen();
  }
  rig->pid = PidOf(program);
  if (rig->pid <= 0) return "krlinsdr's process was not found";
  const auto deadline = Clock::now() + kRegistrationBound;
  for (const std::string& object : {std::string(kDrive), std::string(kAgent)}) {
    const std::string line = "Reg: Successfully registered object " + object;
    while (!LogHas(rig->tree / "log", line)) {
      if (Clock::now() > deadline) return "the node did not register " + object;
      std::this_thread::sleep_for(kLogStep);
    }
  }
  return laid_tree::StartClient(rig->base, built, rig->tree, port, "e1_bench", kViewType,
                                &rig->client);
}

void StopRig(Rig* rig) {
  laid_tree::Stop(&rig->client, &rig->service, rig->base, Keeping());
}

// ---- A job's run ----

// Flushes every file below the folder: what it costs is what was not yet on the disk.
double SyncSeconds(const fs::path& folder) {
  const auto start = Clock::now();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int synced = fsync(fd);
    close(fd);
    if (synced != 0) return -1;
  }
  return Seconds(Clock::now() - start);
}

// What a run cost: its time from EntRunObject to the end its job record shows, the service's
// CPU seconds and the catalog's network requests by kind.
struct Run {
  std::string failure;
  double seconds = 0;
  double cpu = 0;
  Requests requests;
  std::string history;
  double toFirstObject = 0;
  double objects = 0;
  double afterObjects = 0;
  // The flush of the virtual library's files right after the end: what the library had not
  // yet flushed of the run's writes.
  double syncAfter = 0;
};

// What the job's record shows of its run at one moment.
struct Sample {
  double seconds = 0;
  uint32_t state = 0;
  uint32_t completed = 0;
  uint32_t percent = 0;
  bool operator==(const Sample& other) const {
    return state == other.state && completed == other.completed && percent == other.percent;
  }
};

uint32_t JobSample(SVC_HANDLE view, const SVC_GUID& jobId, Sample* sample) {
  _tagDTBOBJECT job{};
  const uint32_t status = EntGetObject(view, &jobId, 0, &job);
  if (status != SVC_OK) return status;
  sample->state = job.otherInfo[kInfoState];
  sample->completed = job.otherInfo[kInfoCompleted];
  sample->percent = job.otherInfo[kInfoPercent];
  return SVC_OK;
}

// The run's phases from its samples: until the record first counts an object done (the
// mount and the first object), until it first counts all it ends with (the objects), and the
// rest (the session's end and the job's verify pass).
void Split(const std::vector<Sample>& samples, Run* run) {
  if (samples.empty()) return;
  const uint32_t most = samples.back().completed;
  double first = run->seconds;
  double all = run->seconds;
  for (auto sample = samples.rbegin(); sample != samples.rend(); ++sample) {
    if (sample->completed != 0) first = sample->seconds;
  }
  for (const Sample& sample : samples) {
    if (sample.completed == most) {
      all = sample.seconds;
      break;
    }
  }
  run->toFirstObject = first;
  run->objects = all - first;
  run->afterObjects = run->seconds - all;
}

// Runs the prepared job and waits, polling its record, until the run has ended; then checks
// its history for completion code 0 with every object completed.
Run RunPrepared(Rig* rig, const std::string& name, const SVC_GUID& jobId, uint32_t objects) {
  Run run;
  const SVC_HANDLE view = rig->client.view;
  Sample sample;
  uint32_t status = JobSample(view, jobId, &sample);
  if (status != SVC_OK || sample.state == kTaskEnded) {
    run.failure = "the new job " + name + " is not ready to run: " + std::to_string(status);
    return run;
  }
  const Requests before = ReceivedRequests(rig->tree / "log");
  const double cpuBefore = CpuSeconds(rig->pid);
  const auto start = Clock::now();
  status = EntRunObject(view, &jobId);
  std::vector<Sample> samples;
  uint64_t polls = 0;
  while (status == SVC_OK && sample.state != kTaskEnded && Clock::now() - start < kJobBound) {
    std::this_thread::sleep_for(kEndStep);
    Sample now;
    status = JobSample(view, jobId, &now);
    ++polls;
    now.seconds = Seconds(Clock::now() - start);
    if (status == SVC_OK && (samples.empty() || !(now == samples.back()))) samples.push_back(now);
    sample = now;
  }
  run.seconds = Seconds(Clock::now() - start);
  run.syncAfter = SyncSeconds(rig->tree / "d2d");
  run.cpu = CpuSeconds(rig->pid) - cpuBefore;
  if (status != SVC_OK || sample.state != kTaskEnded) {
    run.failure = "the run of " + name + " did not end: " + std::to_string(status);
    return run;
  }
  Split(samples, &run);
  // The bench's own polls are object reads of the catalog too; they are no cost of the job.
  Requests after = ReceivedRequests(rig->tree / "log");
  uint64_t& reads = after[KindOf(DTB_SERVICE, DTB_REQUEST_GET_OBJECT)];
  reads -= std::min(reads, polls);
  for (const auto& [kind, count] : after) {
    const auto earlier = before.find(kind);
    const uint64_t delta = count - (earlier != before.end() ? earlier->second : 0);
    if (delta != 0) run.requests[kind] = delta;
  }
  if (Logging()) {
    for (const Sample& seen : samples) {
      std::fprintf(stderr, "%s %.3f s: state %u, completed %u, %u %%\n", name.c_str(), seen.seconds,
                   seen.state, seen.completed, seen.percent);
    }
  }
  if (Logging()) {
    std::string log;
    SUP_IGNORE_STATUS(krjob::ShowJobs(view, krjob::Show::kLog, name, &log));
    std::fprintf(stderr, "%s\n", log.c_str());
  }
  // The history is written as the run ends; its entry may follow the state by a moment.
  const std::string wanted = ": completion code 0, ";
  const std::string completed = " " + std::to_string(objects) + " completed (";
  for (int attempt = 0; attempt < 100; ++attempt) {
    run.history.clear();
    status = krjob::ShowJobs(view, krjob::Show::kHistory, name, &run.history);
    if (status == SVC_OK && run.history.find(wanted) != std::string::npos &&
        run.history.find(completed) != std::string::npos) {
      return run;
    }
    std::this_thread::sleep_for(kLogStep);
  }
  run.failure = "the run of " + name + " did not complete every object: " + run.history;
  return run;
}

void Report(benchmark::State& state, const Run& run, uint64_t bytes, uint32_t objects) {
  state.SetIterationTime(run.seconds);
  state.counters["cpu_s_per_GB"] = run.cpu / (static_cast<double>(bytes) / kGB);
  uint64_t all = 0;
  for (const auto& [kind, count] : run.requests) {
    state.counters["req_per_obj " + kind] =
        static_cast<double>(count) / static_cast<double>(objects);
    all += count;
  }
  state.counters["req_per_obj"] = static_cast<double>(all) / static_cast<double>(objects);
  state.counters["to_first_obj_s"] = run.toFirstObject;
  state.counters["objects_s"] = run.objects;
  state.counters["after_objects_s"] = run.afterObjects;
  state.counters["sync_after_s"] = run.syncAfter;
}

void ClearFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
}

// Times the tool's commands (a baseline), whose output folder is emptied after: their seconds,
// or a negative number when one failed.
double TimeTool(const std::vector<std::vector<std::string>>& commands, const fs::path& out) {
  const auto start = Clock::now();
  bool good = true;
  for (const std::vector<std::string>& command : commands) good = good && RunTool(command);
  const double seconds = Seconds(Clock::now() - start);
  ClearFolder(out);
  return good ? seconds : -1;
}

// The job's rate against the tool's, per second, in the unit: to the run's end, and to the
// end of the flush of the library's files after it.
void Against(benchmark::State& state, const std::string& unit, double amount, const Run& run,
             const std::string& tool, double baseline) {
  state.counters[unit] = amount / run.seconds;
  state.counters[tool + "_" + unit] = amount / baseline;
  state.counters["ratio"] = baseline / run.seconds;
  state.counters["ratio_synced"] = baseline / (run.seconds + run.syncAfter);
}

// Sets the job's compression (0 none, 1 the data stream's software compression) in its
// options, as the job's options page does.
uint32_t SetCompression(SVC_HANDLE view, const SVC_GUID& jobId, uint32_t mode) {
  SVC_HANDLE jobView = 0;
  uint32_t status = EntOpenObject(view, &jobId, &jobView);
  if (status != SVC_OK) return status;
  uint8_t options[kJobOptionsBytes] = {};
  status = EntGetProperty(jobView, &jobId, kJobOptionsProperty, sizeof options, 0, options);
  if (status == SVC_OK) {
    bytes::PutU32(options + kJobOptionsCompressionAt, mode);
    status = EntPutProperty(jobView, &jobId, kJobOptionsProperty, sizeof options, 0, options);
  }
  if (status == SVC_OK) status = EntSaveObject(jobView);
  const uint32_t closed = EntCloseObject(view, jobView);
  return status != SVC_OK ? status : closed;
}

// ---- The benchmarks ----

// The big files' backup with the compression given, against dd of the same files.
void BigFilesBackup(benchmark::State& state, const std::string& name, uint32_t compression) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  const uint64_t bytes = rig.sizes.bigFiles * rig.sizes.bigBytes;
  for (auto _ : state) {
    std::string said;
    SVC_GUID jobId{};
    uint32_t status =
        krjob::PrepareBackup(rig.client.view, name, {std::string(kFiles) + kBig}, &jobId, &said);
    if (status == SVC_OK && compression != 0)
      status = SetCompression(rig.client.view, jobId, compression);
    if (status != SVC_OK)
      return state.SkipWithError(("the backup job gave " + std::to_string(status)).c_str());
    ReadOnce(rig.data / kBig);
    std::vector<std::vector<std::string>> dd;
    for (uint32_t i = 0; i < rig.sizes.bigFiles; ++i) {
      const std::string file = "big" + std::to_string(i);
      dd.push_back({"dd", "if=" + (rig.data / kBig / file).string(),
                    "of=" + (rig.out / file).string(), "bs=1M", "conv=fsync", "status=none"});
    }
    const double baseline = TimeTool(dd, rig.out);
    if (baseline < 0) return state.SkipWithError("dd failed");
    // The folder and its files are objects of the job too.
    const Run run = RunPrepared(&rig, name, jobId, rig.sizes.bigFiles + 1);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    if (compression == 0) rig.bigBackedUp = true;
    Report(state, run, bytes, rig.sizes.bigFiles);
    Against(state, "MiB_per_s", static_cast<double>(bytes) / kMiB, run, "dd", baseline);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BigFilesBackup(benchmark::State& state) {
  BigFilesBackup(state, kBigJob, 0);
}

void BM_BigFilesBackupCompressed(benchmark::State& state) {
  BigFilesBackup(state, "Big compressed", kSoftwareCompression);
}

void BM_BigFilesRestore(benchmark::State& state) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (!rig.bigBackedUp) return state.SkipWithError("the big files' backup did not run");
  const uint64_t bytes = rig.sizes.bigFiles * rig.sizes.bigBytes;
  for (auto _ : state) {
    std::string said;
    SVC_GUID jobId{};
    const uint32_t status = krjob::PrepareRestore(rig.client.view, kBigJob,
                                                  std::string(kFiles) + kRestore, &jobId, &said);
    if (status != SVC_OK)
      return state.SkipWithError(("the restore job gave " + std::to_string(status)).c_str());
    ReadOnce(rig.data / kBig);
    const double baseline = TimeTool(
        {{"cp", "-r", (rig.data / kBig).string(), (rig.out / kBig).string()}, {"sync"}}, rig.out);
    if (baseline < 0) return state.SkipWithError("cp failed");
    const Run run = RunPrepared(&rig, std::string(kBigJob) + krjob::kRestoreSuffix, jobId,
                                rig.sizes.bigFiles + 1);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    std::string why;
    if (!SameTree(rig.data / kBig, rig.data / kRestore / kBig, &why))
      return state.SkipWithError(why.c_str());
    ClearFolder(rig.data / kRestore);
    Report(state, run, bytes, rig.sizes.bigFiles);
    Against(state, "MiB_per_s", static_cast<double>(bytes) / kMiB, run, "cp", baseline);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SmallFilesBackup(benchmark::State& state) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  const uint32_t files = rig.sizes.smallFiles;
  for (auto _ : state) {
    std::string said;
    SVC_GUID jobId{};
    const auto loadStart = Clock::now();
    const uint32_t status = krjob::PrepareBackup(rig.client.view, "Small",
                                                 {std::string(kFiles) + kSmall}, &jobId, &said);
    if (status != SVC_OK)
      return state.SkipWithError(("the backup job gave " + std::to_string(status)).c_str());
    state.counters["load_s"] = Seconds(Clock::now() - loadStart);
    ReadOnce(rig.data / kSmall);
    const double baseline = TimeTool(
        {{"tar", "-cf", (rig.out / "small.tar").string(), "-C", (rig.data / kSmall).string(), "."},
         {"sync"}},
        rig.out);
    if (baseline < 0) return state.SkipWithError("tar failed");
    const Run run = RunPrepared(&rig, "Small", jobId, files + 1);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Report(state, run, rig.smallBytes, files);
    Against(state, "files_per_s", files, run, "tar", baseline);
  }
  state.SetItemsProcessed(files);
}

void BM_MediumSetBackup(benchmark::State& state) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  // The whole set, or its first objects; the set's 1,000 objects when whole.
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < rig.sizes.mediumObjects; ++i)
    paths.push_back(std::string(kMediumSet) + "/" + kMediumPrefix + std::to_string(i));
  if (paths.empty()) paths.push_back(kMediumSet);
  const uint32_t objects = rig.sizes.mediumObjects != 0 ? rig.sizes.mediumObjects : 1000;
  const uint64_t bytes = objects * kMediumBytes;
  for (auto _ : state) {
    std::string said;
    SVC_GUID jobId{};
    const uint32_t status = krjob::PrepareBackup(rig.client.view, "Medium", paths, &jobId, &said);
    if (status != SVC_OK)
      return state.SkipWithError(("the backup job gave " + std::to_string(status)).c_str());
    // The set's container, when it is selected whole, completes beside its objects.
    const Run run =
        RunPrepared(&rig, "Medium", jobId, objects + (rig.sizes.mediumObjects == 0 ? 1 : 0));
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Report(state, run, bytes, objects);
    state.counters["MiB_per_s"] = static_cast<double>(bytes) / run.seconds / kMiB;
    state.counters["objects_per_s"] = objects / run.seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_BigFilesBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFilesRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFilesBackupCompressed)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFilesBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediumSetBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig rig;
  g_rig = &rig;
  rig.failure = StartRig(&rig);
  if (!rig.failure.empty()) std::fprintf(stderr, "e1_bench: %s\n", rig.failure.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopRig(&rig);
  g_rig = nullptr;
  return 0;
}
