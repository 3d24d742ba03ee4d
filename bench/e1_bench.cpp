// The first whole backup on one node against the system's own tools, on one disk: krlinsdr
// runs from a tree that scripts/lay-tree lays out (catalog server, data stream, device
// controller with its virtual library on disk), in which a bench-only agent (libkrlinzbd.so)
// serves the files of a folder from disk; the jobs are made and run with krlinjob's chains in
// this process.
// - BM_BigFilesBackup: 8 big files, each MiB half random and half pattern, backed up from
//   EntRunObject to the run's end, against `dd bs=1M conv=fsync` of the same files and, where
//   restic is installed, restic's backup into a new repository and `sync`;
// - BM_BigFilesRestore: the restore of that backup into an empty folder, to its files' fsync,
//   against `cp -r` and `sync`; the restored files are compared with their sources;
// - BM_BigFilesBackupCompressed: the backup of the same files with the data stream's software
//   compression, as a figure;
// - BM_BigFilesVerify, BM_BigFilesVerifyQuick: the full verify (media against the live files)
//   and the quick one (media only) of that backup, against reading with dd what each reads
//   (the cartridges' files; for the full one the sources too);
// - BM_SmallFilesBackup: seeded files of 1 to 16 KiB, files per second against `tar -cf` and
//   `sync`, and restic as for the big files;
// - BM_SmallFilesRestore: their restore into an empty folder, files per second against
//   `tar -xf` of a tar made before and `sync`; the restored files are compared with their
//   sources;
// - BM_MediumSetBackup: the test data set agent's medium set, as a figure;
// - BM_Import: the media objects of every backup deleted, the import of the library's written
//   cartridges, objects per second against reading the cartridges' files with dd; it must
//   bring back every object the backups wrote (and their machine once a session).
// - BM_BigFilesBackupOverLoopback, BM_BigFilesBackupCompressedOverLoopback,
//   BM_SmallFilesBackupOverLoopback: the same backups with the host on a second node, a
//   krlinsdr of its own (data stream and bench agent, no device controller) that registers
//   with the first node's catalog and serves the same folder, so that the data stream's
//   requests to the catalog and its buffers to the device controller travel over loopback; they
//   run after the import, which counts the other rows' objects alone;
// - BM_BigFilesRestoreOverLoopback: the restore of the big files' backup over loopback to the
//   host, whose data stream takes the device controller's buffers over loopback, against `cp -r`
//   and `sync`.
// - BM_RestoreEach/n (n = 250, 1,000, 2,000, 4,000): after the others,
//   a backup of n files of 1 KiB, each selected by its own path, restored below another folder
//   (`restore NAME --to PATH`, every object moved there as the job is made) against the same
//   restore in place, the two paired in each iteration and each timed from the restore job's
//   making to its run's end; the time and the service's CPU time per object of each
//   (`to_ms_per_obj`, `to_cpu_ms_per_obj`, `in_place_...`) and their ratios
//   (`to_over_in_place`, `to_over_in_place_cpu`). No baseline runs before and after, no
//   counting pass, and the files' pages stay warm.
// - BM_FileSystemBigFilesBackup, BM_FileSystemBigFilesRestore, BM_FileSystemSmallFilesBackup,
//   BM_FileSystemSmallFilesRestore and their OverLoopback rows (the small files' restore in
//   process only): the same files served by the node's file-system agent ("ofs", which the
//   laid-out tree starts) as any local directory under "File Systems", with its entry records,
//   modes and times; the big files' backup against `dd` and `tar -cf` of the same files, the
//   restores against `cp -a` (which keeps modes and times as the agent does) and `tar -xf`,
//   and since the agent flushes each file it restores, against those tools followed by a
//   flush of each file they wrote too (`cp_fsync`, `tar_fsync`: `sync` of each file).
//   Both agents serve the classes of file systems, directories and files, so a node runs one
//   of them: the bench agent, in the place of the file-system agent, unless
//   KR_E1_BENCH_AGENT=ofs, which runs the file-system agent's rows and skips the others.
// Each baseline runs right before the product's pass and right after it, back to back; the
// faster is the baseline (`<tool>_before_s`, `<tool>_after_s` both reported), since a tool's
// first run can find the machine otherwise than the product's pass does. The rows but the
// compressed ones (warm), the medium set and the import (warm) run twice: "/cold", each
// baseline's reads and the product's sources flushed and their pages dropped before each run
// (the media's files for a restore or verify; inodes and directories stay cached, which only
// the whole machine's drop would drop), and "/warm", the same files read once before each.
// A job's options are the wizard's (a backup verifies its media quickly after the backup pass).
// The run's end is the end its job record shows, polled every 10 ms; the samples split the run
// into the time to the first object counted done, the objects, and the rest (the session's end,
// the verify pass). After the end the virtual library's files are flushed, timed apart
// (`sync_after_s`, `ratio_synced`), since the baselines end with their data on the disk.
// The node runs as the product runs, with no trace class on beyond the registrar's (whose
// lines tell when it is ready), and every row's timed pass runs so. The counts below come from
// the node's trace, which costs it several lines an object: each row but the import runs its
// job once more as a counting pass, with those classes on (set through the administrator's
// view), untimed beside the timed pass; its time is `counted_s`. The import has no counting
// pass, since a second one would need the media deleted again.
// Each reports the service's CPU seconds per GB (/proc/<pid>/stat of krlinsdr; with a host
// over loopback both nodes', and the host's apart) of its timed pass, the nodes' system seconds
// of it (`sys_s`) beside each baseline run's (`<tool>_before_sys_s`, `<tool>_after_sys_s`): on a
// virtual machine that gives pages left free for a few seconds back to its host, a pass whose
// page-cache pages were such pages pays several times the system time of one that reused pages
// freed a moment before, which tells a slow pass of that kind from a slow product; and from its
// counting
// pass the
// requests per object that the catalog received over the network, by service and command, from
// the node's session trace: the catalog keeps no request counters, and the data stream's and
// device controller's requests to it are in-process calls that no trace counts, except those
// of a host over loopback, which are network requests. The task
// signals of the device controller's restore and verify tasks (36 next object, 37 begin, 39
// completed, ...) are counted by code from the lines those tasks trace as they send them, in a
// backup's rows those of its verify pass. Their latency, the time the catalog took to answer
// each (in-process calls), comes from the lines the senders trace with the answer: p50, p99
// and the longest of all, and p99 per sender and code (dcs_36, ...; ods_26, ... for the data
// stream's backup signals).
// The sizes are small (8 x 4 MiB, 1,000 files, 8 medium objects) unless KR_E1_BENCH_FULL=1
// (8 x 256 MiB, 100,000 files, the whole medium set); KR_E1_BENCH_FILES=N makes it N files.
// KR_BIN_DIR names the build's program
// directory; KR_E1_BENCH_DIR the folder the bench's files go to (default: the temporary
// folder). With KR_E1_BENCH_LOG=1 each job's log and the samples of its record go to standard
// error; with KR_E1_BENCH_KEEP=1 the folder (the node's tree and log) stays. With
// KR_E1_BENCH_UNCOUNTED=1 the counting passes are left out, and the rows report rates without
// counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/clipboard.h"
#include "dtb/context.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "dtb/walk.h"
#include "jobchain.h"
#include "laid_tree.h"
// The whole-node tests' paths of local files under the file-system agent.
#include "../systest/e1/file_tree.h"
// The whole-node tests' reader of the virtual library's inventory: which slots hold data.
#include "../systest/e1/library_inventory.h"
#include "loopback.h"
#include "paired.h"
#include "service_tree.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/ticket.h"
#include "sup/trace.h"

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
// The second node, the host whose data stream is reached over loopback.
constexpr char kHostName[] = "bench-host";
constexpr char kHostGuid[] = "{00001001-0000-7a7a-0000-0000000000b2}";
constexpr uint32_t kNetworkFolder = 2;  // fixed object: the machines' container
constexpr char kMediumSet[] = "%databaseMachine%/Test Data Sets/Medium     Data Objects";
constexpr char kMediumPrefix[] = "Medium     Data Object ";
constexpr uint64_t kMediumBytes = kMiB;
constexpr char kBig[] = "big";
constexpr char kSmall[] = "small";
constexpr char kRestore[] = "restore";
constexpr char kBigJob[] = "Big";
constexpr char kSmallJob[] = "Small";
// A backup job's options (31 bytes) and the word of its compression there.
constexpr uint32_t kJobOptionsProperty = 0x10208;
constexpr uint32_t kJobOptionsBytes = 31;
constexpr uint32_t kJobOptionsCompressionAt = 16;
constexpr uint32_t kSoftwareCompression = 1;
// The words of a job's object record with its failed count and its result.
constexpr uint32_t kInfoFailed = 7;
constexpr uint32_t kInfoResult = 13;
// The library that scripts/lay-tree lays out: its slots and the folder of its files.
constexpr char kLibrary[] = "lib1";
constexpr uint32_t kLibrarySlots = 10;
// The catalog's media folder, media, backup jobs and the import job with its settings (528 bytes,
// the folder its media go to first; no password, no passphrase).
constexpr uint32_t kFixedKind = 0x1002;
constexpr uint32_t kMediaFolder = 0xFFFF0006;
constexpr uint32_t kMediumClass = 0x361;
constexpr uint32_t kBackupJobClass = 0x340;
constexpr uint32_t kImportJobClass = 0x351;
constexpr uint32_t kImportSettings = 0x10214;
constexpr uint32_t kImportSettingsBytes = 528;
constexpr uint32_t kJobsFolder = 6;  // fixed object: the user's own home container
constexpr char kImportJob[] = "Import";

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
  // The small files alone, at another count: a run long enough to measure that is not a whole
  // full run.
  const char* files = std::getenv("KR_E1_BENCH_FILES");
  if (files != nullptr && std::strtoul(files, nullptr, 10) != 0)
    sizes.smallFiles = static_cast<uint32_t>(std::strtoul(files, nullptr, 10));
  return sizes;
}

bool Logging() {
  return Set("KR_E1_BENCH_LOG");
}

bool Keeping() {
  return Set("KR_E1_BENCH_KEEP");
}

bool Counting() {
  return !Set("KR_E1_BENCH_UNCOUNTED");
}

// The node's trace classes: the registrar's alone, as the product runs (its lines tell when the
// node is ready), and during a counting pass also those the counts and answer times come from:
// the session trace, the restore and verify tasks' signal traces and the data stream's backup
// trace (its signals).
constexpr char kProductClasses[] = "REGISTRAR";
constexpr char kCountedClasses[] = "SESSION,REGISTRAR,DCSRST,DCSBKP,ODSBKP";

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

void ReadFile(const fs::path& file, std::vector<char>* chunk) {
  std::ifstream in(file, std::ios::binary);
  while (in.read(chunk->data(), static_cast<std::streamsize>(chunk->size()))) {
  }
}

// Reads the file, or every file below the folder, once, so that the baseline and the job find
// the same sources in the page cache.
void ReadOnce(const fs::path& path) {
  std::vector<char> chunk(kMiB);
  if (fs::is_regular_file(path)) return ReadFile(path, &chunk);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) ReadFile(entry.path(), &chunk);
  }
}

// Whether a row's sources start in the page cache (warm) or on the disk alone (cold).
enum class Cache { kWarm, kCold };

// Flushes the file and drops its pages from the page cache, so that its next reader reads the
// disk.
bool DropPages(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

// Puts the files, or every file below the folders, in the row's state: read once when warm;
// flushed and their pages dropped when cold. Inodes and directories stay cached, since only the
// whole machine's drop of its caches drops them, and that would slow every other process on it.
// False when a file could not be dropped.
bool Prime(const std::vector<fs::path>& paths, Cache cache) {
  for (const fs::path& path : paths) {
    if (cache == Cache::kWarm) {
      ReadOnce(path);
      continue;
    }
    if (fs::is_regular_file(path)) {
      if (!DropPages(path)) return false;
      continue;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
      if (entry.is_regular_file() && !DropPages(entry.path())) return false;
    }
  }
  return true;
}

// Whether the program is on the search path.
bool Installed(const char* program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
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

// The service's CPU seconds so far from /proc/<pid>/stat: user and system time, or system time
// alone.
double CpuSeconds(pid_t pid, bool systemOnly = false) {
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
  const double user = systemOnly ? 0 : std::stod(words[11]);
  return (user + std::stod(words[12])) / ticks;
}

// The system seconds of this process's children that ended and were waited for.
double ChildrenSystemSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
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

// Which agent serves a row's files: the bench agent, or the node's file-system agent, which
// shows the same folder as any local directory.
enum class Agent { kBench, kFileSystem };

std::string AgentName(Agent agent) {
  return agent == Agent::kBench ? kAgent : "ofs";
}

// The profile's value that starts the agent: its instance and module names.
std::string AgentModule(Agent agent) {
  return AgentName(agent) + "," + AgentName(agent);
}

struct Rig {
  std::string failure;          // why the benchmarks cannot run, or empty
  Agent agent = Agent::kBench;  // the agent the nodes run
  Sizes sizes;
  fs::path base;
  fs::path built;  // the build's program directory
  fs::path self;   // this program's, which holds the bench agent
  fs::path data;   // the agent's root
  fs::path tree;
  fs::path out;  // the baselines' output
  uint64_t smallBytes = 0;
  loopback::Child service;
  uint32_t port = 0;  // the node's
  pid_t pid = -1;
  service_tree::Client client;
  // The second node, whose data stream serves the same folder over loopback; made by the first
  // row that needs it.
  struct HostNode {
    bool tried = false;
    std::string failure;
    fs::path tree;
    loopback::Child service;
    uint32_t port = 0;
    pid_t pid = -1;
    std::string files;    // the display path of its "Bench Files", with a closing slash
    std::string machine;  // the display path of its machine
  } host;
  bool bigBackedUp = false;
  bool smallBackedUp = false;
  bool bigBackedUpOverLoopback = false;
  // The same backups through the file-system agent.
  bool fileSystemBigBackedUp = false;
  bool fileSystemSmallBackedUp = false;
  bool fileSystemBigBackedUpOverLoopback = false;
  // What the backups so far wrote, by job: a job run again overwrites its media, so its last
  // run's objects and one session stand on them.
  std::map<std::string, uint32_t> written;
};

// A backup run of the job that completed its objects, in a session of its own.
void Wrote(Rig* rig, const std::string& job, uint32_t objects) {
  rig->written[job] = objects;
}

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

// The tree as the whole-node tests lay it out, with the rig's agent beside odt and odb (the
// bench agent in the place of the file-system agent, whose classes it serves too), the
// product's trace classes, and a root of its own through which the service reaches the system.
std::string LayTree(Rig* rig, const fs::path& built, const fs::path& self, uint32_t port) {
  if (!RunTool({KR_LAY_TREE, built.string(), rig->tree.string(), std::to_string(port)}))
    return "scripts/lay-tree failed";
  const fs::path bin = rig->tree / "lin" / "x86_64";
  std::error_code error;
  fs::copy_file(self / ("libkrlin" + std::string(kAgent) + ".so"),
                bin / ("libkrlin" + std::string(kAgent) + ".so"),
                fs::copy_options::overwrite_existing, error);
  if (error) return "the bench agent could not be copied: " + error.message();
  const fs::path profile = rig->tree / "config" / "krconfig.ini";
  std::ifstream in(profile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string ofs = "ods.3=ofs,ofs\n";
  const size_t agentAt = text.find(ofs);
  if (agentAt == std::string::npos) return "the profile starts no file-system agent";
  text.replace(agentAt, ofs.size(), "ods.3=" + AgentModule(rig->agent) + "\n");
  const std::string key = "debugOutput=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "the profile has no debugOutput";
  text.insert(at + key.size(), std::string(kProductClasses) + ",");
  std::ofstream(profile) << text;
  service_tree::MakeRoot(rig->tree / "root", rig->base);
  return "";
}

// Starts the tree's krlinsdr, its bench agent serving the folder, and waits until its log says
// it registered each object; what failed, or empty.
std::string StartNode(const fs::path& tree, const fs::path& data,
                      const std::vector<std::string>& objects, loopback::Child* service,
                      pid_t* pid) {
  const fs::path program = tree / "lin" / "x86_64" / "krlinsdr";
  if (!service->Start(
          {program.string()},
          {"KR_SERVICE_ROOT=" + (tree / "root").string(), "KR_E1_BENCH_ROOT=" + data.string()},
          "krlinsdr: running", kStartBoundMs)) {
    return "krlinsdr did not start: " + service->Seen();
  }
  *pid = PidOf(program);
  if (*pid <= 0) return "krlinsdr's process was not found";
  const auto deadline = Clock::now() + kRegistrationBound;
  for (const std::string& object : objects) {
    const std::string line = "Reg: Successfully registered object " + object;
    while (!LogHas(tree / "log", line)) {
      if (Clock::now() > deadline) return tree.filename().string() + " did not register " + object;
      std::this_thread::sleep_for(kLogStep);
    }
  }
  return "";
}

std::string StartRig(Rig* rig) {
  const char* bin = std::getenv("KR_BIN_DIR");
  rig->self = fs::canonical("/proc/self/exe").parent_path();
  rig->built = bin != nullptr ? fs::path(bin) : rig->self.parent_path() / "bin";
  const fs::path& self = rig->self;
  const fs::path& built = rig->built;
  const char* where = std::getenv("KR_E1_BENCH_DIR");
  std::string pattern =
      ((where != nullptr ? fs::path(where) : fs::temp_directory_path()) / "kr-e1-bench-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr) return "no bench folder";
  rig->base = fs::canonical(pattern);
  rig->data = rig->base / "data";
  rig->tree = rig->base / "tree";
  rig->out = rig->base / "out";
  std::ofstream(rig->base / "restic.password") << "e1 bench\n";
  rig->sizes = ChosenSizes();
  const char* agent = std::getenv("KR_E1_BENCH_AGENT");
  if (agent != nullptr && std::strcmp(agent, "ofs") == 0) rig->agent = Agent::kFileSystem;
  std::string failure = PrepareData(rig);
  if (!failure.empty()) return failure;
  const uint32_t port = loopback::FreePort();
  rig->port = port;
  failure = LayTree(rig, built, self, port);
  if (!failure.empty()) return failure;
  failure =
      StartNode(rig->tree, rig->data, {kDrive, AgentName(rig->agent)}, &rig->service, &rig->pid);
  if (!failure.empty()) return failure;
  return laid_tree::StartClient(rig->base, built, rig->tree, port, "e1_bench", kViewType,
                                &rig->client);
}

// The host node: a tree of its own with the node's programs and the bench agent, whose profile
// makes it a plain node of the first one's catalog that loads the data stream and the agent
// alone (no device controller); started, registered, and its "Bench Files" found below its
// machine in the catalog. What failed, or empty.
std::string StartHost(Rig* rig) {
  Rig::HostNode& host = rig->host;
  host.tree = rig->base / "host";
  host.port = loopback::FreePort();
  if (!RunTool({KR_LAY_TREE, rig->built.string(), host.tree.string()}))
    return "scripts/lay-tree failed for the host";
  const std::string agent = "libkrlin" + std::string(kAgent) + ".so";
  std::error_code error;
  fs::copy_file(rig->self / agent, host.tree / "lin" / "x86_64" / agent,
                fs::copy_options::overwrite_existing, error);
  if (error) return "the bench agent could not be copied: " + error.message();
  {
    const fs::path profile = host.tree / "config" / "krconfig.ini";
    std::ofstream out(profile, std::ios::trunc);
    out << "[configuration]\nport=" << host.port
        << "\nbindTo=localhost\nisDatabaseServer=no\ndatabaseServerAddress=127.0.0.1:" << rig->port
        << "\nnodeName=" << kHostName << "\nnodeGuid=" << kHostGuid
        << "\n[debug]\ndebugOutput=" << kProductClasses
        << "\n[modules]\nsup.catalog=catalog,dtb\nsup.ods=ods,ods\nods.3="
        << AgentModule(rig->agent) << "\n";
    if (!out) return "the host's profile could not be written";
  }
  service_tree::MakeRoot(host.tree / "root", rig->base);
  std::string failure =
      StartNode(host.tree, rig->data, {AgentName(rig->agent)}, &host.service, &host.pid);
  if (!failure.empty()) return failure;
  // The host's machine stands in the network container under its node name.
  const SVC_HANDLE view = rig->client.view;
  const SVC_GUID network = EntGetFixedObjectIdEx(kNetworkFolder);
  SVC_GUID machine{};
  uint32_t status = SVC_NOT_FOUND;
  for (const auto deadline = Clock::now() + kRegistrationBound; Clock::now() < deadline;
       std::this_thread::sleep_for(kLogStep)) {
    status = EntFindObject(view, &network, kHostName, 0, &machine);
    if (status == SVC_OK) break;
  }
  char path[1024] = {};
  if (status == SVC_OK) status = EntGetDisplayPath(view, &machine, 0, sizeof path, path);
  if (status != SVC_OK) return "the host's machine was not found: " + std::to_string(status);
  host.machine = path;
  host.files = std::string(path) + "/Bench Files/";
  return "";
}

// The host, started by the first row that needs it; false, with the row skipped, when it
// could not be.
bool HostReady(benchmark::State& state, Rig* rig) {
  if (!rig->host.tried) {
    rig->host.tried = true;
    rig->host.failure = StartHost(rig);
  }
  if (rig->host.failure.empty()) return true;
  state.SkipWithError(("the host: " + rig->host.failure).c_str());
  return false;
}

void StopRig(Rig* rig) {
  if (rig->host.pid > 0) {
    rig->host.service.Terminate();
    rig->host.service.Stop();
  }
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

// Flushes the whole file system the folder is on, as the baselines' `sync` does; its seconds,
// or a negative number when it failed.
double SyncFileSystemSeconds(const fs::path& folder) {
  const auto start = Clock::now();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int synced = syncfs(fd);
  close(fd);
  if (synced != 0) return -1;
  return Seconds(Clock::now() - start);
}

// What a run cost: its time from EntRunObject to the end its job record shows, the service's
// CPU seconds and the catalog's network requests by kind.
struct Run {
  std::string failure;
  double seconds = 0;
  double cpu = 0;
  double hostCpu = 0;  // the host node's, when it runs
  // The system seconds of the nodes: where the page cache's new pages are paid for.
  double system = 0;
  Requests requests;
  laid_tree::Answers answers;
  std::string history;
  double toFirstObject = 0;
  double objects = 0;
  double afterObjects = 0;
  // The flush of the virtual library's files right after the end: what the library had not
  // yet flushed of the run's writes.
  double syncAfter = 0;
  // A backup's load of its paths before the run; a restore's flush of the restored files after
  // it, which its seconds include.
  double load = 0;
  double restoreSync = 0;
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

// Runs the prepared job and waits, polling its record, until the run has ended.
Run RunToEnd(Rig* rig, const std::string& name, const SVC_GUID& jobId) {
  Run run;
  const SVC_HANDLE view = rig->client.view;
  Sample sample;
  uint32_t status = JobSample(view, jobId, &sample);
  if (status != SVC_OK || sample.state == kTaskEnded) {
    run.failure = "the new job " + name + " is not ready to run: " + std::to_string(status);
    return run;
  }
  const Requests before = ReceivedRequests(rig->tree / "log");
  const laid_tree::LogMark mark = laid_tree::MarkLogs(rig->tree / "log");
  const bool host = rig->host.pid > 0;
  const laid_tree::LogMark hostMark =
      host ? laid_tree::MarkLogs(rig->host.tree / "log") : laid_tree::LogMark{};
  const double cpuBefore = CpuSeconds(rig->pid);
  const double hostCpuBefore = host ? CpuSeconds(rig->host.pid) : 0;
  const double systemBefore =
      CpuSeconds(rig->pid, true) + (host ? CpuSeconds(rig->host.pid, true) : 0);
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
  if (host) run.hostCpu = CpuSeconds(rig->host.pid) - hostCpuBefore;
  run.system =
      CpuSeconds(rig->pid, true) + (host ? CpuSeconds(rig->host.pid, true) : 0) - systemBefore;
  if (status != SVC_OK || sample.state != kTaskEnded) {
    run.failure = "the run of " + name + " did not end: " + std::to_string(status);
    return run;
  }
  Split(samples, &run);
  // The bench's own polls are object reads of the catalog too; they are no cost of the job.
  Requests after = ReceivedRequests(rig->tree / "log");
  run.answers = laid_tree::SignalAnswers(rig->tree / "log", mark);
  // A host over loopback traces its data stream's signals in its own log.
  if (host) {
    for (auto& [kind, micros] : laid_tree::SignalAnswers(rig->host.tree / "log", hostMark))
      run.answers[kind].insert(run.answers[kind].end(), micros.begin(), micros.end());
  }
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
  return run;
}

// Runs the prepared job to its end; then checks its history for completion code 0 with every
// object completed.
Run RunPrepared(Rig* rig, const std::string& name, const SVC_GUID& jobId, uint32_t objects) {
  Run run = RunToEnd(rig, name, jobId);
  if (!run.failure.empty()) return run;
  const SVC_HANDLE view = rig->client.view;
  uint32_t status = SVC_OK;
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

// The value below which the share of the samples lies (100: the largest).
double Percentile(std::vector<uint64_t>* samples, uint32_t share) {
  if (samples->empty()) return 0;
  std::sort(samples->begin(), samples->end());
  const size_t at = std::min(samples->size() - 1, samples->size() * share / 100);
  return static_cast<double>((*samples)[at]);
}

// The timed pass: its time, the services' CPU per GB (both nodes' with a host over loopback,
// and the host's apart) and the run's phases.
void Report(benchmark::State& state, const Run& run, uint64_t bytes) {
  state.SetIterationTime(run.seconds);
  const double gigabytes = static_cast<double>(bytes) / kGB;
  state.counters["cpu_s_per_GB"] = (run.cpu + run.hostCpu) / gigabytes;
  if (run.hostCpu > 0) state.counters["host_cpu_s_per_GB"] = run.hostCpu / gigabytes;
  state.counters["sys_s"] = run.system;
  state.counters["to_first_obj_s"] = run.toFirstObject;
  state.counters["objects_s"] = run.objects;
  state.counters["after_objects_s"] = run.afterObjects;
  state.counters["sync_after_s"] = run.syncAfter;
}

// The counting pass: the catalog's requests per object by kind, the answer times of the task
// signals, and its own time, which the trace lengthens.
void ReportCounts(benchmark::State& state, const Run& run, uint32_t objects) {
  state.counters["counted_s"] = run.seconds;
  uint64_t all = 0;
  for (const auto& [kind, count] : run.requests) {
    state.counters["req_per_obj " + kind] =
        static_cast<double>(count) / static_cast<double>(objects);
    all += count;
  }
  state.counters["req_per_obj"] = static_cast<double>(all) / static_cast<double>(objects);
  // The catalog's answers to the task signals, by sender and code, and all of them together.
  std::vector<uint64_t> every;
  for (auto [kind, micros] : run.answers) {
    every.insert(every.end(), micros.begin(), micros.end());
    state.counters["signal_p99_us " + kind] = Percentile(&micros, 99);
  }
  if (!every.empty()) {
    state.counters["signal_p50_us"] = Percentile(&every, 50);
    state.counters["signal_p99_us"] = Percentile(&every, 99);
    state.counters["signal_max_us"] = Percentile(&every, 100);
  }
}

// Sets the trace classes of the node at the port, as an administrator does: on a connection of
// its own to the node, authenticated with the administrator's ticket, since only such a caller
// may.
uint32_t SetNodeTraceClasses(const Rig& rig, uint32_t port, const char* classes) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  SVC_HANDLE connection = 0;
  uint32_t status =
      SvcAllocateConnectionByString(where.c_str(), "Bench: Trace classes", &connection);
  if (status != SVC_OK) return status;
  _tagDTBTKT ticket{};
  status = EntGetContextTicket(rig.client.context, &ticket);
  if (status == SVC_OK) status = SvcAuthenticateConnection(connection, &ticket);
  if (status == SVC_OK) status = SvcSetMessageMaskEx(connection, classes);
  const uint32_t released = SvcReleaseConnection(connection);
  return status != SVC_OK ? status : released;
}

// The trace classes of the node, and of the host when it runs.
uint32_t SetTraceClasses(const Rig& rig, const char* classes) {
  uint32_t status = SetNodeTraceClasses(rig, rig.port, classes);
  if (status == SVC_OK && rig.host.pid > 0)
    status = SetNodeTraceClasses(rig, rig.host.port, classes);
  return status;
}

// Runs the pass once more as the counting pass, the counts' trace classes on in the node, and
// reports its counts; false, with the row skipped, when it failed.
bool Count(benchmark::State& state, Rig* rig, uint32_t objects, const std::function<Run()>& pass) {
  if (!Counting()) return true;
  const uint32_t status = SetTraceClasses(*rig, kCountedClasses);
  Run run;
  if (status == SVC_OK) run = pass();
  const uint32_t back = SetTraceClasses(*rig, kProductClasses);
  if (status != SVC_OK || back != SVC_OK) {
    state.SkipWithError(("the node's trace classes could not be set: " +
                         std::to_string(status != SVC_OK ? status : back))
                            .c_str());
    return false;
  }
  if (!run.failure.empty()) {
    state.SkipWithError(("the counting pass: " + run.failure).c_str());
    return false;
  }
  ReportCounts(state, run, objects);
  return true;
}

void ClearFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
}

// A baseline: a tool's commands, what they read (primed as the product's sources are), and
// what each run needs made first, untimed (a new repository); set-up false when that failed.
struct Yardstick {
  std::string tool;
  std::vector<std::vector<std::string>> commands;
  std::vector<fs::path> reads;
  std::function<bool()> setUp;
};

// A baseline's runs right before and right after the product's pass. The first run of a tool
// can find the machine otherwise than the pass does (its first dd ran several times slower than
// the same dd a moment later), so the faster of the two is the baseline. Each run's system
// seconds are kept beside it, to be read against the product's.
struct Timed {
  std::string tool;
  double before = -1;
  double after = -1;
  double beforeSystem = 0;
  double afterSystem = 0;
  double best() const { return std::min(before, after); }
};

// One run of the baseline, its reads primed first and its output folder emptied after: its
// seconds, or a negative number when a command failed, and its commands' system seconds.
double TimeTool(const Yardstick& yardstick, Cache cache, const fs::path& out, double* system) {
  *system = 0;
  if (yardstick.setUp && !yardstick.setUp()) return -1;
  if (!Prime(yardstick.reads, cache)) return -1;
  const double systemBefore = ChildrenSystemSeconds();
  const auto start = Clock::now();
  bool good = true;
  for (const std::vector<std::string>& command : yardstick.commands)
    good = good && RunTool(command);
  const double seconds = Seconds(Clock::now() - start);
  *system = ChildrenSystemSeconds() - systemBefore;
  ClearFolder(out);
  return good ? seconds : -1;
}

// Each baseline, then the product's pass from its sources primed alike, then each baseline
// again, back to back; the baselines' times go to `timed`.
Run BetweenBaselines(const std::vector<Yardstick>& yardsticks, const std::vector<fs::path>& sources,
                     Cache cache, const fs::path& out, const std::function<Run()>& pass,
                     std::vector<Timed>* timed) {
  timed->clear();
  for (const Yardstick& yardstick : yardsticks) {
    Timed tool{yardstick.tool};
    tool.before = TimeTool(yardstick, cache, out, &tool.beforeSystem);
    timed->push_back(tool);
  }
  Run run;
  if (!Prime(sources, cache)) {
    run.failure = "the sources' pages could not be dropped";
    return run;
  }
  run = pass();
  for (size_t at = 0; at < yardsticks.size(); ++at)
    (*timed)[at].after = TimeTool(yardsticks[at], cache, out, &(*timed)[at].afterSystem);
  for (const Timed& tool : *timed) {
    if (run.failure.empty() && (tool.before < 0 || tool.after < 0))
      run.failure = tool.tool + " failed";
  }
  return run;
}

// The job's rate per second in the unit, against each tool's (its faster run; both runs'
// seconds too): to the run's end, and to the end of the flush of the library's files after it.
// The first tool's share is "ratio", another's "ratio_<tool>".
void Against(benchmark::State& state, const std::string& unit, double amount, const Run& run,
             const std::vector<Timed>& timed) {
  state.counters[unit] = amount / run.seconds;
  for (size_t at = 0; at < timed.size(); ++at) {
    const Timed& tool = timed[at];
    const double baseline = tool.best();
    state.counters[tool.tool + "_" + unit] = amount / baseline;
    state.counters[tool.tool + "_before_s"] = tool.before;
    state.counters[tool.tool + "_after_s"] = tool.after;
    state.counters[tool.tool + "_before_sys_s"] = tool.beforeSystem;
    state.counters[tool.tool + "_after_sys_s"] = tool.afterSystem;
    const std::string suffix = at == 0 ? "" : "_" + tool.tool;
    state.counters["ratio" + suffix] = baseline / run.seconds;
    state.counters["ratio_synced" + suffix] = baseline / (run.seconds + run.syncAfter);
  }
}

// restic's backup of the folder into a new repository in the baselines' folder (made first,
// untimed), and `sync`; only where restic is installed (`scripts/setup bench`).
std::vector<Yardstick> Restic(const Rig& rig, const fs::path& folder) {
  if (!Installed("restic")) return {};
  const fs::path cache = rig.base / "restic-cache";
  const std::vector<std::string> common{"restic",
                                        "--repo",
                                        (rig.out / "restic").string(),
                                        "--password-file",
                                        (rig.base / "restic.password").string(),
                                        "--cache-dir",
                                        cache.string(),
                                        "--quiet"};
  std::vector<std::string> init = common;
  init.push_back("init");
  std::vector<std::string> backup = common;
  backup.insert(backup.end(), {"backup", folder.string()});
  const auto setUp = [cache, init] {
    std::error_code ignored;
    fs::remove_all(cache, ignored);
    return RunTool(init);
  };
  return {Yardstick{"restic", {backup, {"sync"}}, {folder}, setUp}};
}

// `tar -cf` of the folder into the baselines' folder, and `sync`.
Yardstick Tar(const Rig& rig, const fs::path& folder, const char* archive) {
  return {"tar",
          {{"tar", "-cf", (rig.out / archive).string(), "-C", folder.string(), "."}, {"sync"}},
          {folder},
          {}};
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

// A backup of the paths with the compression given (a job of the name, made or replaced), run
// to its end with every one of its objects completed. A replaced job overwrites its media, so
// a row's counting pass leaves on them what its timed pass wrote, and a row counts it once.
Run BackupPass(Rig* rig, const std::string& name, const std::vector<std::string>& paths,
               uint32_t compression, uint32_t objects) {
  Run run;
  std::string said;
  SVC_GUID jobId{};
  const auto loadStart = Clock::now();
  uint32_t status = krjob::PrepareBackup(rig->client.view, name, paths, &jobId, &said);
  const double load = Seconds(Clock::now() - loadStart);
  if (status == SVC_OK && compression != 0)
    status = SetCompression(rig->client.view, jobId, compression);
  if (status != SVC_OK) {
    run.failure = "the backup job gave " + std::to_string(status) + ": " + said;
    return run;
  }
  run = RunPrepared(rig, name, jobId, objects);
  run.load = load;
  return run;
}

// Where a row's host is: the device controller's node, or the second node over loopback.
enum class Host { kInProcess, kLoopback };

// The display path of the row's files on the row's host, with a closing slash; empty, with the
// row skipped, when the host could not be started.
std::string FilesOf(benchmark::State& state, Rig* rig, Host host, Agent agent = Agent::kBench) {
  if (agent != rig->agent) {
    state.SkipWithError(agent == Agent::kBench ? "the nodes run the file-system agent"
                                               : "the nodes run the bench agent");
    return "";
  }
  const std::string mounted = file_tree::MountedPath(rig->data) + "/";
  if (host == Host::kInProcess)
    return agent == Agent::kBench ? kFiles : "%databaseMachine%/" + mounted;
  if (!HostReady(state, rig)) return "";
  return agent == Agent::kBench ? rig->host.files : rig->host.machine + "/" + mounted;
}

// The flag of the row's agent and host that tells its big files' backup ran.
bool* BigBackedUp(Rig* rig, Host host, Agent agent) {
  if (agent == Agent::kBench)
    return host == Host::kInProcess ? &rig->bigBackedUp : &rig->bigBackedUpOverLoopback;
  return host == Host::kInProcess ? &rig->fileSystemBigBackedUp
                                  : &rig->fileSystemBigBackedUpOverLoopback;
}

// The big files' backup with the compression given, from the host and agent given, against dd
// of the same files (and tar of them for the file-system agent).
void BigFilesBackup(benchmark::State& state, const std::string& name, uint32_t compression,
                    Host host, Cache cache, Agent agent = Agent::kBench) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  const std::string files = FilesOf(state, &rig, host, agent);
  if (files.empty()) return;
  const uint64_t bytes = rig.sizes.bigFiles * rig.sizes.bigBytes;
  // The folder and its files are objects of the job too.
  const uint32_t objects = rig.sizes.bigFiles + 1;
  const auto pass = [&] { return BackupPass(&rig, name, {files + kBig}, compression, objects); };
  const fs::path sources = rig.data / kBig;
  std::vector<Yardstick> yardsticks{{"dd", {}, {sources}, {}}};
  for (uint32_t i = 0; i < rig.sizes.bigFiles; ++i) {
    const std::string file = "big" + std::to_string(i);
    yardsticks[0].commands.push_back({"dd", "if=" + (sources / file).string(),
                                      "of=" + (rig.out / file).string(), "bs=1M", "conv=fsync",
                                      "status=none"});
  }
  if (agent == Agent::kFileSystem) yardsticks.push_back(Tar(rig, sources, "big.tar"));
  for (Yardstick& restic : Restic(rig, sources)) yardsticks.push_back(std::move(restic));
  for (auto _ : state) {
    std::vector<Timed> timed;
    const Run run = BetweenBaselines(yardsticks, {sources}, cache, rig.out, pass, &timed);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Wrote(&rig, name, objects);
    if (compression == 0) *BigBackedUp(&rig, host, agent) = true;
    Report(state, run, bytes);
    Against(state, "MiB_per_s", static_cast<double>(bytes) / kMiB, run, timed);
    if (!Count(state, &rig, rig.sizes.bigFiles, pass)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

constexpr char kBigOverLoopbackJob[] = "Big over loopback";

void BM_BigFilesBackup(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, kBigJob, 0, Host::kInProcess, cache);
}

void BM_BigFilesBackupCompressed(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, "Big compressed", kSoftwareCompression, Host::kInProcess, cache);
}

void BM_BigFilesBackupOverLoopback(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, kBigOverLoopbackJob, 0, Host::kLoopback, cache);
}

void BM_BigFilesBackupCompressedOverLoopback(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, "Big compressed over loopback", kSoftwareCompression, Host::kLoopback,
                 cache);
}

// The files of the virtual library's cartridges (each "{GUID}-<part>", beside the cartridge's
// control file and the library's inventory).
std::vector<fs::path> CartridgeFiles(const fs::path& library) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(library, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().find("}-") != std::string::npos)
      files.push_back(entry.path());
  }
  return files;
}

// Reading the files with dd, as a baseline.
Yardstick DdReads(const std::vector<fs::path>& files) {
  Yardstick dd{"dd_read", {}, files, {}};
  for (const fs::path& file : files)
    dd.commands.push_back({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M", "status=none"});
  return dd;
}

// What a restore row restores: the backup job of the name, the folder it selected below the
// agent's root, the display path of the agent's files (with a closing slash) on the host that
// restores, and the baselines that write the same files into the baselines' folder (the
// first gives "ratio").
struct RestoreRow {
  const char* backup;
  const char* folder;
  uint32_t files;
  std::string agentFiles;
  std::vector<Yardstick> baselines;
  std::string unit;
  double amount;
};

// A command that flushes each file below the folder, as the file-system agent flushes each
// file it restores: a baseline of the same durability.
std::vector<std::string> SyncEachFile(const fs::path& folder) {
  return {"find", folder.string(), "-type", "f", "-exec", "sync", "{}", "+"};
}

// The restore of the row's backup into the empty restore folder, to the flush of its files;
// the restored files are compared with their sources and removed after.
Run RestorePass(Rig* rig, const RestoreRow& row) {
  Run run;
  std::string said;
  SVC_GUID jobId{};
  const uint32_t status =
      krjob::PrepareRestore(rig->client.view, row.backup, row.agentFiles + kRestore, &jobId, &said);
  if (status != SVC_OK) {
    run.failure = "the restore job gave " + std::to_string(status);
    return run;
  }
  // The folder is restored with its files.
  run = RunPrepared(rig, std::string(row.backup) + krjob::kRestoreSuffix, jobId, row.files + 1);
  if (!run.failure.empty()) return run;
  // The agent leaves the flush to the end, as the tools do (and a small file's write-back too):
  // the restore is timed to the end of that flush.
  run.restoreSync = SyncFileSystemSeconds(rig->data / kRestore);
  if (run.restoreSync < 0) {
    run.failure = "the restored files could not be flushed";
    return run;
  }
  run.seconds += run.restoreSync;
  if (!SameTree(rig->data / row.folder, rig->data / kRestore / row.folder, &run.failure))
    return run;
  ClearFolder(rig->data / kRestore);
  return run;
}

// The row's restore between its tool's runs, its media's files primed as the tool's reads,
// then its counting pass.
void Restore(benchmark::State& state, const RestoreRow& row, uint64_t bytes, Cache cache) {
  Rig& rig = *g_rig;
  const auto pass = [&] { return RestorePass(&rig, row); };
  std::vector<Timed> timed;
  const Run run = BetweenBaselines(row.baselines, CartridgeFiles(rig.tree / "d2d"), cache, rig.out,
                                   pass, &timed);
  if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
  state.counters["restore_sync_s"] = run.restoreSync;
  Report(state, run, bytes);
  Against(state, row.unit, row.amount, run, timed);
  Count(state, &rig, row.files, pass);
}

// The big files' restore of the backup job, to the host and agent given, against `cp -r` (`cp
// -a` for the file-system agent, which keeps modes and times as the agent does) and `sync`.
void BigFilesRestore(benchmark::State& state, const char* job, Host host, Cache cache,
                     Agent agent = Agent::kBench) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (!*BigBackedUp(&rig, host, agent))
    return state.SkipWithError("the big files' backup did not run");
  const std::string files = FilesOf(state, &rig, host, agent);
  if (files.empty()) return;
  const uint64_t bytes = rig.sizes.bigFiles * rig.sizes.bigBytes;
  const fs::path sources = rig.data / kBig;
  const char* copy = agent == Agent::kBench ? "-r" : "-a";
  const std::vector<std::string> cp{"cp", copy, sources.string(), (rig.out / kBig).string()};
  RestoreRow row{job,
                 kBig,
                 rig.sizes.bigFiles,
                 files,
                 {{"cp", {cp, {"sync"}}, {sources}, {}}},
                 "MiB_per_s",
                 static_cast<double>(bytes) / kMiB};
  if (agent == Agent::kFileSystem) {
    row.baselines.push_back({"cp_fsync", {cp, SyncEachFile(rig.out / kBig)}, {sources}, {}});
  }
  for (auto _ : state) Restore(state, row, bytes, cache);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BigFilesRestore(benchmark::State& state, Cache cache) {
  BigFilesRestore(state, kBigJob, Host::kInProcess, cache);
}

void BM_BigFilesRestoreOverLoopback(benchmark::State& state, Cache cache) {
  BigFilesRestore(state, kBigOverLoopbackJob, Host::kLoopback, cache);
}

// The verify of the big files' backup, full (the media against the live files) or quick (the
// media only), against reading what it reads with dd: the cartridges' files, and for a full
// verify the sources too.
void BigFilesVerify(benchmark::State& state, bool quick, Cache cache) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (!rig.bigBackedUp) return state.SkipWithError("the big files' backup did not run");
  const uint64_t bytes = rig.sizes.bigFiles * rig.sizes.bigBytes;
  const auto pass = [&] {
    Run run;
    std::string said;
    SVC_GUID jobId{};
    const uint32_t status = krjob::PrepareVerify(rig.client.view, kBigJob, quick, &jobId, &said);
    if (status != SVC_OK) {
      run.failure = "the verify job gave " + std::to_string(status);
      return run;
    }
    return RunPrepared(&rig, std::string(kBigJob) + krjob::kVerifySuffix, jobId,
                       rig.sizes.bigFiles + 1);
  };
  for (auto _ : state) {
    std::vector<fs::path> read = CartridgeFiles(rig.tree / "d2d");
    if (read.empty()) return state.SkipWithError("the library holds no cartridge file");
    if (!quick) {
      for (uint32_t i = 0; i < rig.sizes.bigFiles; ++i)
        read.push_back(rig.data / kBig / ("big" + std::to_string(i)));
    }
    const Yardstick dd = DdReads(read);
    std::vector<Timed> timed;
    const Run run = BetweenBaselines({dd}, read, cache, rig.out, pass, &timed);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Report(state, run, bytes);
    Against(state, "MiB_per_s", static_cast<double>(bytes) / kMiB, run, timed);
    if (!Count(state, &rig, rig.sizes.bigFiles, pass)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BigFilesVerify(benchmark::State& state, Cache cache) {
  BigFilesVerify(state, false, cache);
}

void BM_BigFilesVerifyQuick(benchmark::State& state, Cache cache) {
  BigFilesVerify(state, true, cache);
}

void SmallFilesBackup(benchmark::State& state, const std::string& name, Host host, Cache cache,
                      Agent agent = Agent::kBench) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  const std::string folder = FilesOf(state, &rig, host, agent);
  if (folder.empty()) return;
  const uint32_t files = rig.sizes.smallFiles;
  const auto pass = [&] { return BackupPass(&rig, name, {folder + kSmall}, 0, files + 1); };
  const fs::path sources = rig.data / kSmall;
  std::vector<Yardstick> yardsticks{Tar(rig, sources, "small.tar")};
  for (Yardstick& restic : Restic(rig, sources)) yardsticks.push_back(std::move(restic));
  for (auto _ : state) {
    std::vector<Timed> timed;
    const Run run = BetweenBaselines(yardsticks, {sources}, cache, rig.out, pass, &timed);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Wrote(&rig, name, files + 1);
    if (host == Host::kInProcess) {
      (agent == Agent::kBench ? rig.smallBackedUp : rig.fileSystemSmallBackedUp) = true;
    }
    state.counters["load_s"] = run.load;
    Report(state, run, rig.smallBytes);
    Against(state, "files_per_s", files, run, timed);
    if (!Count(state, &rig, files, pass)) return;
  }
  state.SetItemsProcessed(files);
}

void BM_SmallFilesBackup(benchmark::State& state, Cache cache) {
  SmallFilesBackup(state, kSmallJob, Host::kInProcess, cache);
}

void BM_SmallFilesBackupOverLoopback(benchmark::State& state, Cache cache) {
  SmallFilesBackup(state, "Small over loopback", Host::kLoopback, cache);
}

// ---- The import ----

// The elements of the library's slots whose cartridges hold data, by the library's inventory.
std::vector<uint32_t> WrittenSlots(const fs::path& library) {
  std::vector<uint32_t> slots;
  for (uint32_t slot = library_inventory::kFirstSlot;
       slot < library_inventory::kFirstSlot + kLibrarySlots; ++slot) {
    if (library_inventory::EndOfData(library_inventory::Inventory(library), slot) != 0)
      slots.push_back(slot);
  }
  return slots;
}

uint64_t WrittenBytes(const fs::path& library, const std::vector<uint32_t>& slots) {
  uint64_t bytes = 0;
  for (uint32_t slot : slots)
    bytes += library_inventory::EndOfData(library_inventory::Inventory(library), slot);
  return bytes;
}

// The children of the parent of the class, read whole, since a walk holds the view's one
// cursor.
uint32_t ChildrenOf(SVC_HANDLE view, const SVC_GUID& parent, uint32_t classId,
                    std::vector<SVC_GUID>* children) {
  _tagDTBOBJECT child{};
  uint32_t status = EntGetFirstChildObject(view, &parent, 0, &child);
  while (status == SVC_OK) {
    if (child.classId == classId) children->push_back(child.objectId);
    status = EntGetNextChildObject(view, 0, &child);
  }
  return status == SVC_NO_MORE || status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

// Deletes the medium objects of every backup job (a backup's media stand below its job), as an
// administrator's deletion does: the instances on them go with them.
uint32_t DeleteMedia(SVC_HANDLE view) {
  std::vector<SVC_GUID> jobs;
  uint32_t status = ChildrenOf(view, EntGetFixedObjectIdEx(kJobsFolder), kBackupJobClass, &jobs);
  std::vector<SVC_GUID> media;
  for (size_t at = 0; status == SVC_OK && at < jobs.size(); ++at)
    status = ChildrenOf(view, jobs[at], kMediumClass, &media);
  if (status != SVC_OK) return status;
  if (media.empty()) return SVC_NOT_FOUND;
  for (const SVC_GUID& medium : media) {
    status = EntDeleteObject(view, &medium, 0);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t FindLoader(SVC_HANDLE view, SVC_GUID* loader) {
  _tagDTBDEVICEANCESTRY walk{};
  _tagDTBDEVICE device{};
  for (uint32_t status = EntGetFirstDtbDevice(view, &walk, &device); status == SVC_OK;
       status = EntGetNextDtbDevice(view, &walk, &device)) {
    if (device.classId == CNT_VIR_LOADER && std::strcmp(device.name, kLibrary) == 0) {
      *loader = device.objectId;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

// An import job of the slots in the user's jobs folder, its media going to the media folder.
uint32_t PrepareImport(SVC_HANDLE view, const std::vector<uint32_t>& slots, SVC_GUID* jobId) {
  SVC_GUID loader{};
  uint32_t status = FindLoader(view, &loader);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  record.classId = kImportJobClass;
  std::snprintf(record.name, sizeof record.name, "%s", kImportJob);
  const SVC_GUID jobs = EntGetFixedObjectIdEx(kJobsFolder);
  status = EntAddObject(view, &jobs, 0, &record, jobId);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> settings(kImportSettingsBytes);
  DtbPutObjectId(settings.data(), SVC_GUID{{kFixedKind, 0, 0, kMediaFolder}});
  status = EntPutProperty(view, jobId, kImportSettings, kImportSettingsBytes, 0, settings.data());
  if (status != SVC_OK) return status;
  SVC_HANDLE selection = 0;
  status = EntOpenObject(view, jobId, &selection);
  if (status != SVC_OK) return status;
  for (size_t at = 0; status == SVC_OK && at < slots.size(); ++at) {
    SVC_GUID element{};
    status = EntGetElementObjectId(view, &loader, slots[at], &element);
    if (status == SVC_OK) status = EntSelectObject(selection, &element, 0);
  }
  if (status == SVC_OK) status = EntSaveObject(selection);
  const uint32_t closed = EntCloseObject(view, selection);
  return status != SVC_OK ? status : closed;
}

// Whether the object at the path has an instance on a medium.
bool Placed(SVC_HANDLE view, const std::string& path) {
  SVC_GUID object{};
  if (krjob::FindPath(view, path, false, &object) != SVC_OK) return false;
  uint32_t position = 0;
  _tagDTBINSTANCE instance{};
  return EntGetFirstInstance(view, &object, &position, &instance) == SVC_OK;
}

// The import of the cartridges every backup before wrote, their media objects deleted first,
// against reading the cartridges' files with dd: objects per second. The objects sampled have
// no instance once their media are deleted and one again after the import.
void BM_Import(benchmark::State& state) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (!rig.bigBackedUp || !rig.smallBackedUp)
    return state.SkipWithError("the big and small files' backups did not run");
  const SVC_HANDLE view = rig.client.view;
  const fs::path library = rig.tree / "d2d" / kLibrary;
  const std::vector<std::string> samples{
      std::string(kFiles) + kBig + "/big0",
      std::string(kFiles) + kSmall + "/f000000",
  };
  for (auto _ : state) {
    const std::vector<uint32_t> slots = WrittenSlots(library);
    if (slots.empty()) return state.SkipWithError("no slot of the library holds data");
    uint32_t status = DeleteMedia(view);
    if (status != SVC_OK)
      return state.SkipWithError(("deleting the media gave " + std::to_string(status)).c_str());
    for (const std::string& sample : samples) {
      if (Placed(view, sample)) return state.SkipWithError((sample + " kept its instance").c_str());
    }
    SVC_GUID jobId{};
    status = PrepareImport(view, slots, &jobId);
    if (status != SVC_OK)
      return state.SkipWithError(("the import job gave " + std::to_string(status)).c_str());
    const std::vector<fs::path> cartridges = CartridgeFiles(library);
    std::vector<Timed> timed;
    const Run run = BetweenBaselines(
        {DdReads(cartridges)}, cartridges, Cache::kWarm, rig.out,
        [&] { return RunToEnd(&rig, kImportJob, jobId); }, &timed);
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    _tagDTBOBJECT job{};
    status = EntGetObject(view, &jobId, 0, &job);
    if (status != SVC_OK)
      return state.SkipWithError(
          ("the import job's record gave " + std::to_string(status)).c_str());
    // Every object the backups wrote, and the machine they stand below once a session.
    uint32_t objects = 0;
    for (const auto& [job, written] : rig.written) objects += written + 1;
    if (job.otherInfo[kInfoCompleted] != objects || job.otherInfo[kInfoFailed] != 0 ||
        job.otherInfo[kInfoResult] != 0) {
      return state.SkipWithError(
          ("the import completed " + std::to_string(job.otherInfo[kInfoCompleted]) + " of " +
           std::to_string(objects) + ", failed " + std::to_string(job.otherInfo[kInfoFailed]) +
           ", result " + std::to_string(job.otherInfo[kInfoResult]))
              .c_str());
    }
    for (const std::string& sample : samples) {
      if (!Placed(view, sample))
        return state.SkipWithError((sample + " has no instance after the import").c_str());
    }
    Report(state, run, WrittenBytes(library, slots));
    Against(state, "objects_per_s", objects, run, timed);
    state.counters["media"] = static_cast<double>(slots.size());
  }
}

// The small files' restore against `tar -xf` of a tar of the same files, made before and read
// once, and `sync`.
void SmallFilesRestore(benchmark::State& state, const char* job, Cache cache, Agent agent) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (!(agent == Agent::kBench ? rig.smallBackedUp : rig.fileSystemSmallBackedUp))
    return state.SkipWithError("the small files' backup did not run");
  const std::string files = FilesOf(state, &rig, Host::kInProcess, agent);
  const fs::path tar = rig.base / "small.tar";
  if (!RunTool({"tar", "-cf", tar.string(), "-C", (rig.data / kSmall).string(), "."}))
    return state.SkipWithError("tar failed");
  // Each run unpacks into a new folder, since the baselines' folder is emptied after a run.
  const fs::path unpacked = rig.out / kSmall;
  const auto setUp = [unpacked] {
    std::error_code error;
    fs::create_directories(unpacked, error);
    return !error;
  };
  const std::vector<std::string> untar{"tar", "-xf", tar.string(), "-C", unpacked.string()};
  RestoreRow row{job,
                 kSmall,
                 rig.sizes.smallFiles,
                 files,
                 {{"tar", {untar, {"sync"}}, {tar}, setUp}},
                 "files_per_s",
                 static_cast<double>(rig.sizes.smallFiles)};
  if (agent == Agent::kFileSystem) {
    row.baselines.push_back({"tar_fsync", {untar, SyncEachFile(unpacked)}, {tar}, setUp});
  }
  for (auto _ : state) Restore(state, row, rig.smallBytes, cache);
  std::error_code ignored;
  fs::remove(tar, ignored);
  state.SetItemsProcessed(rig.sizes.smallFiles);
}

// Restores of objects selected one by one: a backup job of the first n files of a folder of
// 1 KiB files, each file a selection of its own, restored in place and restored below another
// folder (`restore NAME --to PATH`), the two passes paired. Each pass is timed from the
// restore job's making (where every object of the restore below the folder is moved there) to
// its run's end; the restore below the folder is the product's pass, the restore in place its
// yardstick, and the files it restored are compared with their sources.
constexpr char kEach[] = "each";
constexpr uint64_t kEachBytes = 1024;

std::string EachName(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "e%u", i);
  return name;
}

// The folder's files; those already there are kept.
bool WriteEachFiles(const fs::path& folder, uint32_t count) {
  std::error_code error;
  fs::create_directories(folder, error);
  const std::string bytes(kEachBytes, 'e');
  for (uint32_t i = 0; i < count && !error; ++i) {
    const fs::path file = folder / EachName(i);
    if (fs::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return !error;
}

// One job for every row: each row replaces it, so its backups overwrite one medium. A job per
// row took a blank cartridge each, and after the rows before them the library's ten slots ran
// out: the last row's backup waited for an operator to insert a medium.
constexpr char kEachJob[] = "Each";

// The most files a row restores.
constexpr uint32_t kMostEach = 4000;

// The backup of the first `count` files, each selected by its path; what failed, or empty. The
// folder holds the largest row's files from the first row on, since the catalog loads it once.
std::string BackUpEach(Rig* rig, uint32_t count) {
  if (!WriteEachFiles(rig->data / kEach, kMostEach)) return "the files could not be written";
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < count; ++i)
    paths.push_back(std::string(kFiles) + kEach + "/" + EachName(i));
  return BackupPass(rig, kEachJob, paths, 0, count).failure;
}

// What one restore pass cost: its seconds from the restore job's making to the run's end, and
// the service's CPU seconds over them, which a busy machine disturbs less.
struct EachCost {
  double seconds = 0;
  double cpu = 0;
};

// One restore of the job's objects, in place (an empty target) or below the target.
std::string RestoreEachPass(Rig* rig, uint32_t count, const std::string& target, EachCost* cost) {
  const std::string backup = kEachJob;
  std::string said;
  SVC_GUID jobId{};
  const double cpu = CpuSeconds(rig->pid);
  const auto start = Clock::now();
  const uint32_t status = krjob::PrepareRestore(rig->client.view, backup, target, &jobId, &said);
  if (status != SVC_OK) return "the restore job gave " + std::to_string(status);
  const Run run = RunPrepared(rig, backup + krjob::kRestoreSuffix, jobId, count);
  cost->seconds = Seconds(Clock::now() - start);
  cost->cpu = CpuSeconds(rig->pid) - cpu;
  return run.failure;
}

// Whether the restore folder holds the first `count` files with their sources' bytes.
std::string CompareEach(const Rig& rig, uint32_t count) {
  const fs::path restored = rig.data / kRestore;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = EachName(i);
    std::error_code error;
    if (fs::file_size(restored / name, error) != kEachBytes || error)
      return name + " was not restored below the folder";
  }
  return "";
}

void BM_RestoreEach(benchmark::State& state) {
  Rig& rig = *g_rig;
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  if (rig.agent != Agent::kBench) return state.SkipWithError("the nodes run the file-system agent");
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::string failure = BackUpEach(&rig, count);
  if (!failure.empty()) return state.SkipWithError(("the backup: " + failure).c_str());
  const std::string target = std::string(kFiles) + kRestore;
  EachCost to;
  EachCost inPlace;
  paired::Seconds total;
  const bool ran = paired::Run(
      state,
      [&](paired::Stopwatch& watch) {
        std::string failed = RestoreEachPass(&rig, count, target, &to);
        watch.Pause();
        if (failed.empty()) failed = CompareEach(rig, count);
        ClearFolder(rig.data / kRestore);
        watch.Resume();
        return failed;
      },
      [&](paired::Stopwatch&) { return RestoreEachPass(&rig, count, "", &inPlace); }, &total);
  if (!ran) return;
  for (const auto& [name, cost] : {std::pair{"to", to}, std::pair{"in_place", inPlace}}) {
    state.counters[std::string(name) + "_s"] = cost.seconds;
    state.counters[std::string(name) + "_ms_per_obj"] = 1000 * cost.seconds / count;
    state.counters[std::string(name) + "_cpu_ms_per_obj"] = 1000 * cost.cpu / count;
  }
  // How many times the restore in place the restore below the folder takes.
  state.counters["to_over_in_place"] = total.Share() > 0 ? 1 / total.Share() : 0;
  state.counters["to_over_in_place_cpu"] = inPlace.cpu > 0 ? to.cpu / inPlace.cpu : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_SmallFilesRestore(benchmark::State& state, Cache cache) {
  SmallFilesRestore(state, kSmallJob, cache, Agent::kBench);
}

// ---- The file-system agent ----

constexpr char kFileSystemBigJob[] = "Files big";
constexpr char kFileSystemBigOverLoopbackJob[] = "Files big over loopback";
constexpr char kFileSystemSmallJob[] = "Files small";

void BM_FileSystemBigFilesBackup(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, kFileSystemBigJob, 0, Host::kInProcess, cache, Agent::kFileSystem);
}

void BM_FileSystemBigFilesBackupOverLoopback(benchmark::State& state, Cache cache) {
  BigFilesBackup(state, kFileSystemBigOverLoopbackJob, 0, Host::kLoopback, cache,
                 Agent::kFileSystem);
}

void BM_FileSystemBigFilesRestore(benchmark::State& state, Cache cache) {
  BigFilesRestore(state, kFileSystemBigJob, Host::kInProcess, cache, Agent::kFileSystem);
}

void BM_FileSystemBigFilesRestoreOverLoopback(benchmark::State& state, Cache cache) {
  BigFilesRestore(state, kFileSystemBigOverLoopbackJob, Host::kLoopback, cache, Agent::kFileSystem);
}

void BM_FileSystemSmallFilesBackup(benchmark::State& state, Cache cache) {
  SmallFilesBackup(state, kFileSystemSmallJob, Host::kInProcess, cache, Agent::kFileSystem);
}

void BM_FileSystemSmallFilesBackupOverLoopback(benchmark::State& state, Cache cache) {
  SmallFilesBackup(state, "Files small over loopback", Host::kLoopback, cache, Agent::kFileSystem);
}

void BM_FileSystemSmallFilesRestore(benchmark::State& state, Cache cache) {
  SmallFilesRestore(state, kFileSystemSmallJob, cache, Agent::kFileSystem);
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
  // The set's container, when it is selected whole, completes beside its objects.
  const uint32_t completed = objects + (rig.sizes.mediumObjects == 0 ? 1 : 0);
  const auto pass = [&] { return BackupPass(&rig, "Medium", paths, 0, completed); };
  for (auto _ : state) {
    const Run run = pass();
    if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
    Wrote(&rig, "Medium", completed);
    Report(state, run, bytes);
    state.counters["MiB_per_s"] = static_cast<double>(bytes) / run.seconds / kMiB;
    state.counters["objects_per_s"] = objects / run.seconds;
    if (!Count(state, &rig, objects, pass)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The rows in the order they run: a restore, verify or import after the backups it needs; the
// rows with the host over loopback after the import, which counts the in-process rows' objects
// alone. The main rows run from cold sources and from warm ones; the compressed ones, figures
// of the compressor, warm.
void Row(const std::string& name, const std::function<void(benchmark::State&)>& row) {
  benchmark::RegisterBenchmark(name.c_str(), row)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void Rows(const std::string& name, void (*row)(benchmark::State&, Cache)) {
  Row(name + "/cold", [row](benchmark::State& state) { row(state, Cache::kCold); });
  Row(name + "/warm", [row](benchmark::State& state) { row(state, Cache::kWarm); });
}

void WarmRow(const std::string& name, void (*row)(benchmark::State&, Cache)) {
  Row(name + "/warm", [row](benchmark::State& state) { row(state, Cache::kWarm); });
}

void RegisterRows() {
  Rows("BM_BigFilesBackup", BM_BigFilesBackup);
  Rows("BM_BigFilesRestore", BM_BigFilesRestore);
  Rows("BM_BigFilesVerify", BM_BigFilesVerify);
  Rows("BM_BigFilesVerifyQuick", BM_BigFilesVerifyQuick);
  WarmRow("BM_BigFilesBackupCompressed", BM_BigFilesBackupCompressed);
  Rows("BM_SmallFilesBackup", BM_SmallFilesBackup);
  Rows("BM_SmallFilesRestore", BM_SmallFilesRestore);
  Row("BM_MediumSetBackup", BM_MediumSetBackup);
  Row("BM_Import", BM_Import);
  Rows("BM_BigFilesBackupOverLoopback", BM_BigFilesBackupOverLoopback);
  WarmRow("BM_BigFilesBackupCompressedOverLoopback", BM_BigFilesBackupCompressedOverLoopback);
  Rows("BM_SmallFilesBackupOverLoopback", BM_SmallFilesBackupOverLoopback);
  Rows("BM_BigFilesRestoreOverLoopback", BM_BigFilesRestoreOverLoopback);
  // After the import, which counts the rows' objects before it alone.
  benchmark::RegisterBenchmark("BM_RestoreEach", BM_RestoreEach)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Arg(250)
      ->Arg(1000)
      ->Arg(2000)
      ->Arg(kMostEach);
  Rows("BM_FileSystemBigFilesBackup", BM_FileSystemBigFilesBackup);
  Rows("BM_FileSystemBigFilesRestore", BM_FileSystemBigFilesRestore);
  Rows("BM_FileSystemSmallFilesBackup", BM_FileSystemSmallFilesBackup);
  Rows("BM_FileSystemSmallFilesRestore", BM_FileSystemSmallFilesRestore);
  Rows("BM_FileSystemBigFilesBackupOverLoopback", BM_FileSystemBigFilesBackupOverLoopback);
  Rows("BM_FileSystemSmallFilesBackupOverLoopback", BM_FileSystemSmallFilesBackupOverLoopback);
  Rows("BM_FileSystemBigFilesRestoreOverLoopback", BM_FileSystemBigFilesRestoreOverLoopback);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterRows();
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
