// The Windows node's backup and restore of whole directories, end to end: krlinsdr from a tree
// scripts/lay-tree lays out (the catalog server with its virtual library), krwinsdr beside it on
// a stand-in world that scripts/lay-win-tree lays out, and krlinjob backing a directory of D: up
// and restoring it into an empty directory of E:, compression off. Each row times the product's
// pass between two runs of each yardstick (the faster of the two taken, both reported), the
// source's pages dropped before every run:
// - BM_BigFiles: eight files, each MiB half random and half a pattern; the backup against the
//   eight written into one file flushed once and against `tar -cf`, the restore against
//   `cp -a` + `sync` and against `tar -xf`;
// - BM_BigFilesPlain: the same eight files in the plain format against the native one;
// - BM_SmallFiles: many files of 1-16 KiB; the backup against `tar -cf`, the restore against
//   `cp -a` and against `tar -xf`.
// The restore is also reported up to a `sync` after the job, as the disk has it then.
// Sizes come from KR_WINAGENT_BENCH_MIB (each big file's MiB, default 4) and
// KR_WINAGENT_BENCH_FILES (the small files, default 1000), so the short pass stays short.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "laid_nodes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr size_t kMiB = size_t{1} << 20;
constexpr int kBigFiles = 8;

uint64_t Setting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  const uint64_t value = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return value > 0 ? value : fallback;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program to its end with extra environment entries, its output into `log`: whether it
// exited with 0.
bool Run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
         const fs::path& log) {
  std::vector<std::string> texts = arguments;
  std::vector<char*> vector;
  for (std::string& text : texts) vector.push_back(text.data());
  vector.push_back(nullptr);
  std::vector<std::string> variables = extra;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, texts[0].c_str(), &actions, nullptr, vector.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source's pages out of the page cache, so each run reads from the disk where it can.
void DropPages(const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const int handle = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) continue;
    fdatasync(handle);
    posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED);
    close(handle);
  }
}

uint64_t BytesBelow(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

size_t FilesBelow(const fs::path& folder) {
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) ++files;
  return files;
}

// Whether every file below `source` is below `copy` with the same bytes.
bool SameFiles(const fs::path& source, const fs::path& copy) {
  std::vector<char> a(kMiB);
  std::vector<char> b(kMiB);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream left(entry.path(), std::ios::binary);
    std::ifstream right(copy / fs::relative(entry.path(), source), std::ios::binary);
    if (!right) return false;
    for (;;) {
      left.read(a.data(), static_cast<std::streamsize>(a.size()));
      right.read(b.data(), static_cast<std::streamsize>(b.size()));
      if (left.gcount() != right.gcount() ||
          !std::equal(a.begin(), a.begin() + left.gcount(), b.begin()))
        return false;
      if (left.gcount() == 0) break;
    }
  }
  return true;
}

// Both nodes, laid out and started once for the program.
struct Rig : laid_nodes::Nodes {
  std::string failure;
  int jobs = 0;

  std::string Start() {
    std::string failed = StartCatalog("kr-winagent-bench");
    if (failed.empty()) failed = LayWindows();
    return failed.empty() ? StartWindows() : failed;
  }

  void Stop() { Nodes::Stop("KR_WINAGENT_BENCH_KEEP"); }

  // krlinjob as the administrator: empty when its job ended with every object done, else what
  // went wrong.
  std::string Job(const std::vector<std::string>& command) {
    const fs::path password = base / "password";
    if (!fs::exists(password)) {
      std::ofstream(password) << ReadText(tree / "admin.password");
      fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<std::string> arguments{(tree / "lin" / "x86_64" / "krlinjob").string(), "--user",
                                       "admin", "--password-file", password.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const fs::path log = base / ("job" + std::to_string(++jobs) + ".txt");
    const bool ended = Run(arguments, {"KR_SERVICE_ROOT=" + (tree / "root").string()}, log);
    const std::string lines = ReadText(log);
    if (!ended || lines.find("Completion code 0: ") == std::string::npos ||
        lines.find(" 0 failed") == std::string::npos)
      return command[0] + " failed: " + lines;
    return "";
  }
};

void MakeBigFiles(const fs::path& source, size_t mibEach);
void MakeSmallFiles(const fs::path& source, size_t files);

// A row that could not run fails the program, so a short pass that shows nothing is not taken
// for one that went through.
bool g_skipped = false;

void Skip(benchmark::State& state, const std::string& why) {
  g_skipped = true;
  state.SkipWithError(why.c_str());
}

// Started by the first row that runs, with both rows' sources (the catalog keeps the listing
// of D: that the first backup read); stopped by main.
Rig* g_rig = nullptr;

Rig* TheRig() {
  if (g_rig == nullptr) {
    g_rig = new Rig;
    g_rig->failure = g_rig->Start();
    if (g_rig->failure.empty()) {
      MakeBigFiles(g_rig->Volume("d") / "big", Setting("KR_WINAGENT_BENCH_MIB", 4));
      MakeSmallFiles(g_rig->Volume("d") / "small", Setting("KR_WINAGENT_BENCH_FILES", 1000));
    }
  }
  return g_rig;
}

// A yardstick's seconds: the faster of its runs before and after the product's, both kept.
struct Yardstick {
  double before = 0;
  double after = 0;
  double Best() const { return std::min(before, after); }
};

using Action = std::function<std::string()>;

// Times `action` after `prepare` (untimed), the source's pages dropped first.
std::string Timed(const fs::path& source, const Action& prepare, const Action& action,
                  double* seconds) {
  std::string failed = prepare ? prepare() : "";
  if (!failed.empty()) return failed;
  DropPages(source);
  const Clock::time_point start = Clock::now();
  failed = action();
  *seconds = SecondsSince(start);
  return failed;
}

std::string Tool(const std::vector<std::string>& arguments, const fs::path& log) {
  return Run(arguments, {}, log) ? "" : arguments[0] + " failed: " + ReadText(log);
}

// The eight files written into one, flushed once at the end.
std::string Concatenate(const fs::path& source, const fs::path& into) {
  const int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "the joined file could not be made";
  std::vector<char> buffer(kMiB);
  for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
    const int in = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "a source file could not be opened";
    for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;) {
      if (write(out, buffer.data(), static_cast<size_t>(got)) != got) return "a short write";
    }
    close(in);
  }
  const bool flushed = fsync(out) == 0;
  close(out);
  return flushed ? "" : "the joined file's flush failed";
}

void MakeBigFiles(const fs::path& source, size_t mibEach) {
  fs::create_directories(source);
  std::mt19937_64 random(7);
  std::vector<uint64_t> mib(kMiB / 8);
  for (int f = 0; f < kBigFiles; ++f) {
    std::ofstream out(source / ("big" + std::to_string(f) + ".bin"), std::ios::binary);
    for (size_t m = 0; m < mibEach; ++m) {
      for (size_t i = 0; i < mib.size() / 2; ++i) mib[i] = random();
      for (size_t i = mib.size() / 2; i < mib.size(); ++i) mib[i] = 0x0123456789abcdefULL + i;
      out.write(reinterpret_cast<const char*>(mib.data()), static_cast<std::streamsize>(kMiB));
    }
  }
}

void MakeSmallFiles(const fs::path& source, size_t files) {
  std::mt19937_64 random(11);
  std::vector<char> bytes(16 * 1024);
  for (size_t f = 0; f < files; ++f) {
    // A hundred files to a directory, as a tree of that many files would be laid out.
    const fs::path folder = source / ("d" + std::to_string(f / 100));
    if (f % 100 == 0) fs::create_directories(folder);
    const size_t size = 1024 + random() % (15 * 1024 + 1);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random());
    std::ofstream(folder / ("f" + std::to_string(f)), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(size));
  }
}

// The job's restore into a new folder `to` of E:, timed.
std::string TimedRestore(Rig* rig, const fs::path& source, const std::string& job,
                         const std::string& to, double* seconds) {
  return Timed(
      source,
      [&] {
        fs::create_directory(rig->Volume("e") / to);
        return std::string();
      },
      [&] {
        return rig->Job({"restore", job, "--to", std::string(kVolumes) + "E:/" + to});
      },
      seconds);
}

// One row: the product's backup and restore of `source` (a folder of D:), each between two runs
// of each of its yardsticks.
struct Yardsticks {
  const char* name;
  Action prepare;  // untimed, before each run
  Action run;
};

void Row(benchmark::State& state, const char* name, const fs::path& source,
         const std::vector<Yardsticks>& backups, const std::vector<Yardsticks>& restores) {
  Rig* rig = TheRig();
  if (!rig->failure.empty()) {
    Skip(state, rig->failure);
    return;
  }
  const double bytes = static_cast<double>(BytesBelow(source));
  const size_t files = FilesBelow(source);
  int pass = 0;
  for (auto _ : state) {
    std::vector<Yardstick> backed(backups.size());
    std::vector<Yardstick> restored(restores.size());
    double backup = 0;
    double restore = 0;
    std::string failed;
    const auto yardsticks = [&](const std::vector<Yardsticks>& list, std::vector<Yardstick>* into,
                                bool before) {
      for (size_t i = 0; i < list.size() && failed.empty(); ++i)
        failed = Timed(source, list[i].prepare, list[i].run,
                       before ? &(*into)[i].before : &(*into)[i].after);
    };
    const std::string job = std::string(name) + std::to_string(++pass);
    const std::string to = "dst" + std::to_string(pass);
    yardsticks(backups, &backed, true);
    if (failed.empty())
      failed = Timed(
          source, {},
          [&] {
            return rig->Job(
                {"backup", job, std::string(kVolumes) + "D:/" + source.filename().string()});
          },
          &backup);
    yardsticks(backups, &backed, false);
    yardsticks(restores, &restored, true);
    if (failed.empty()) failed = TimedRestore(rig, source, job, to, &restore);
    // The job ends before its files reach the disk: the same restore up to a sync, as the
    // `cp -a` + `sync` yardstick has it, beside the job's own time.
    double synced = 0;
    if (failed.empty()) {
      const Clock::time_point start = Clock::now();
      failed = Tool({"sync"}, rig->base / "sync.txt");
      synced = restore + SecondsSince(start);
    }
    yardsticks(restores, &restored, false);
    if (failed.empty() && (BytesBelow(rig->Volume("e") / to) != static_cast<uint64_t>(bytes) ||
                           !SameFiles(source, rig->Volume("e") / to / source.filename())))
      failed = "the restore did not bring every file back as it was";
    if (!failed.empty()) {
      Skip(state, failed);
      return;
    }
    std::error_code ignored;
    fs::remove_all(rig->Volume("e") / to, ignored);
    state.SetIterationTime(backup + restore);
    const double mb = bytes / 1e6;
    state.counters["backup_MBps"] = mb / backup;
    state.counters["restore_MBps"] = mb / restore;
    for (size_t i = 0; i < backups.size(); ++i) {
      const std::string key = std::string("backup_vs_") + backups[i].name;
      state.counters[key + "_MBps"] = mb / backed[i].Best();
      state.counters[key + "_before_s"] = backed[i].before;
      state.counters[key + "_after_s"] = backed[i].after;
    }
    for (size_t i = 0; i < restores.size(); ++i) {
      const std::string key = std::string("restore_vs_") + restores[i].name;
      state.counters[key + "_MBps"] = mb / restored[i].Best();
      state.counters[key + "_before_s"] = restored[i].before;
      state.counters[key + "_after_s"] = restored[i].after;
    }
    state.counters["backup_s"] = backup;
    state.counters["restore_s"] = restore;
    state.counters["restore_synced_s"] = synced;
    state.counters["restore_synced_MBps"] = mb / synced;
    state.counters["files"] = static_cast<double>(files);
    state.counters["backup_files_per_s"] = static_cast<double>(files) / backup;
    state.counters["restore_files_per_s"] = static_cast<double>(files) / restore;
  }
}

// The yardsticks' work folder, emptied before each run.
Action Fresh(const fs::path& folder) {
  return [folder] {
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    return error ? "the yardstick's folder could not be made" : std::string();
  };
}

// `tar -xf` of the row's archive (made untimed by `archived`) into an empty folder.
Yardsticks Unpacked(const fs::path& archive, const fs::path& work, const fs::path& log,
                    const Action& archived) {
  return {"tar_xf",
          [=] {
            std::string f = Fresh(work)();
            return f.empty() ? archived() : f;
          },
          [=] {
            return Tool({"tar", "-xf", archive.string(), "-C", work.string()}, log);
          }};
}

void BM_BigFiles(benchmark::State& state) {
  Rig* rig = TheRig();
  if (!rig->failure.empty()) {
    Skip(state, rig->failure);
    return;
  }
  const fs::path source = rig->Volume("d") / "big";
  const fs::path work = rig->base / "yard";
  const fs::path archive = rig->base / "big.tar";
  const fs::path log = rig->base / "tool.txt";
  const Action archived = [=] {
    return Tool({"tar", "-cf", archive.string(), "-C", source.parent_path().string(), "big"}, log);
  };
  Row(state, "Big", source,
      {{"joined_fsync", Fresh(work), [=] { return Concatenate(source, work / "joined"); }},
       {"tar_cf", {}, archived}},
      {{"cp_a_sync", Fresh(work),
        [=] {
          const std::string failed = Tool({"cp", "-a", source.string(), work.string()}, log);
          return failed.empty() ? Tool({"sync"}, log) : failed;
        }},
       Unpacked(archive, work, log, archived)});
}
BENCHMARK(BM_BigFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same eight files backed up and restored in the plain format (the job option noNativeData:
// the files' bytes alone) against the native format (their Win32 backup streams), same run: a
// native pass, the plain pass, a native pass again, the faster native one taken; every restore
// checked against the source. Counters: each format's MB/s, the plain over the native figure.
void BM_BigFilesPlain(benchmark::State& state) {
  Rig* rig = TheRig();
  if (!rig->failure.empty()) {
    Skip(state, rig->failure);
    return;
  }
  const fs::path source = rig->Volume("d") / "big";
  const double mb = static_cast<double>(BytesBelow(source)) / 1e6;
  int pass = 0;
  for (auto _ : state) {
    struct Timing {
      double backup = 0;
      double restore = 0;
    };
    const auto run = [&](bool plain, Timing* timing) {
      const std::string job =
          std::string(plain ? "BigPlain" : "BigNative") + std::to_string(++pass);
      const std::string to = "plain" + std::to_string(pass);
      std::vector<std::string> backup = {
          "backup", job, std::string(kVolumes) + "D:/" + source.filename().string()};
      if (plain) backup.insert(backup.end(), {"--option", "noNativeData=enabled"});
      std::string failed = Timed(
          source, {}, [&] { return rig->Job(backup); }, &timing->backup);
      if (failed.empty()) failed = TimedRestore(rig, source, job, to, &timing->restore);
      if (failed.empty() && !SameFiles(source, rig->Volume("e") / to / source.filename()))
        failed = "the restore did not bring every file back as it was";
      std::error_code ignored;
      fs::remove_all(rig->Volume("e") / to, ignored);
      return failed;
    };
    Timing before;
    Timing plain;
    Timing after;
    std::string failed = run(false, &before);
    if (failed.empty()) failed = run(true, &plain);
    if (failed.empty()) failed = run(false, &after);
    if (!failed.empty()) {
      Skip(state, failed);
      return;
    }
    const double nativeBackup = std::min(before.backup, after.backup);
    const double nativeRestore = std::min(before.restore, after.restore);
    state.SetIterationTime(plain.backup + plain.restore);
    state.counters["plain_backup_MBps"] = mb / plain.backup;
    state.counters["plain_restore_MBps"] = mb / plain.restore;
    state.counters["native_backup_MBps"] = mb / nativeBackup;
    state.counters["native_restore_MBps"] = mb / nativeRestore;
    state.counters["native_backup_before_s"] = before.backup;
    state.counters["native_backup_after_s"] = after.backup;
    state.counters["backup_plain_over_native"] = nativeBackup / plain.backup;
    state.counters["restore_plain_over_native"] = nativeRestore / plain.restore;
  }
}
BENCHMARK(BM_BigFilesPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SmallFiles(benchmark::State& state) {
  Rig* rig = TheRig();
  if (!rig->failure.empty()) {
    Skip(state, rig->failure);
    return;
  }
  const fs::path source = rig->Volume("d") / "small";
  const fs::path work = rig->base / "yard";
  const fs::path log = rig->base / "tool.txt";
  const fs::path archive = rig->base / "small.tar";
  const Action archived = [=] {
    return Tool({"tar", "-cf", archive.string(), "-C", source.parent_path().string(), "small"},
                log);
  };
  Row(state, "Small", source, {{"tar_cf", {}, archived}},
      {{"cp_a", Fresh(work),
        [=] {
          return Tool({"cp", "-a", source.string(), work.string()}, log);
        }},
       Unpacked(archive, work, log, archived)});
}
BENCHMARK(BM_SmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_rig != nullptr) g_rig->Stop();
  return g_skipped ? 1 : 0;
}
