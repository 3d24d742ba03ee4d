// The installer's copy rule against the tools: a 1 GiB file copied by a "copy" rule (64 KiB
// blocks into a new file beside the destination, fsync, rename over the old destination)
// against `cp` of the same file over a destination of its own followed by `sync` of that file.
// Each iteration takes both in turn (paired.h); both destinations exist before every pass, and
// the source stays in the page cache, so the figures compare the writes and their flush.
// Counters: each side's MiB/s and the rule's share of the tools' rate. Goal: a share of 0.9.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "paired.h"
#include "service_tree.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileBytes = 1024 * kMiB;
constexpr char kFile[] = "payload.bin";
// The path-map entries of the rule's "doc" and "config".
constexpr unsigned int kDocMap = 45;
constexpr unsigned int kConfigMap = 42;

// The rule's manager outside an installer: nothing stops the run.
class BenchManager : public KINS::KInstallRuleManagerBase {
 public:
  BenchManager() : KINS::KInstallRuleManagerBase(nullptr, "KInstallRuleManager") {}
  bool IsCancelled() const override { return false; }
};

struct World {
  fs::path root;
  fs::path source;      // the doc folder: the rule's source
  fs::path ruleFolder;  // the config folder: the rule's destination
  fs::path toolTarget;
  std::unique_ptr<BenchManager> manager;
  bool kernel = false;
  std::string failure;
};
World g;

bool Spawn(std::vector<std::string> const& arguments) {
  std::vector<char*> vector;
  for (std::string const& argument : arguments)
    vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, vector[0], nullptr, nullptr, vector.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file of the size with bytes that vary, on disk.
bool WritePayload(fs::path const& path) {
  std::vector<char> block(kMiB);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  {
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < kFileBytes && out; written += kMiB) {
      block[0] = static_cast<char>(written / kMiB);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) return false;
  }
  return Spawn({"sync", path.string()});
}

std::string Start() {
  g.root = fs::temp_directory_path() / ("kr_install_copy_bench_" + std::to_string(getpid()));
  fs::path const self = fs::read_symlink("/proc/self/exe");
  fs::path const tree = g.root / "tree";
  fs::path const bin = service_tree::MakeTree(
      tree, service_tree::ProgramDirectory(self), {}, {"krxxxsup.msg", "krxxxerr.msg"},
      "[configuration]\nport=" + std::to_string(loopback::FreePort()) +
          "\nbindTo=localhost\n[debug]\ndebugOutput=\n");
  if (SvcSetPathMap(PATH_MAP_CONFIG, (tree / "config").c_str()) != SVC_OK) return "profile folder";
  std::string const program = (bin / self.filename()).string();
  char const* arguments[] = {program.c_str()};
  uint32_t const status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, arguments);
  if (status != SVC_OK) return "the kernel gave " + std::to_string(status);
  g.kernel = true;
  g.source = g.root / "doc";
  g.ruleFolder = g.root / "config";
  fs::path const toolFolder = g.root / "tools";
  for (fs::path const& folder : {g.source, g.ruleFolder, toolFolder})
    fs::create_directories(folder);
  g.toolTarget = toolFolder / kFile;
  if (!WritePayload(g.source / kFile)) return "the source file could not be written";
  // Both passes replace a destination that is there already.
  for (fs::path const& target : {g.ruleFolder / kFile, g.toolTarget}) {
    if (!Spawn({"cp", (g.source / kFile).string(), target.string()}) ||
        !Spawn({"sync", target.string()})) {
      return "the first destinations could not be made";
    }
  }
  KB::KUtil::SetPathMap(kDocMap, g.source.c_str());
  KB::KUtil::SetPathMap(kConfigMap, g.ruleFolder.c_str());
  g.manager = std::make_unique<BenchManager>();
  return "";
}

void Stop() {
  g.manager.reset();
  if (g.kernel) SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  std::error_code ignored;
  fs::remove_all(g.root, ignored);
}

std::string RulePass(paired::Stopwatch&) {
  KINS::KCopyRule rule(g.manager.get(), 1, KB::KString(kFile) + ",doc,config", "KCopyRule");
  try {
    rule.Execute();
  } catch (KB::KError const& error) {
    return "the copy rule gave " + std::to_string(error.GetCcode());
  }
  if (fs::file_size(g.ruleFolder / kFile) != kFileBytes) return "the rule's copy is short";
  return "";
}

std::string ToolPass(paired::Stopwatch&) {
  if (!Spawn({"cp", (g.source / kFile).string(), g.toolTarget.string()}) ||
      !Spawn({"sync", g.toolTarget.string()})) {
    return "cp or sync failed";
  }
  return "";
}

void BM_CopyRuleAgainstCpAndSync(benchmark::State& state) {
  if (!g.failure.empty()) {
    state.SkipWithError(g.failure.c_str());
    return;
  }
  paired::Seconds seconds;
  if (!paired::Run(state, RulePass, ToolPass, &seconds)) return;
  double const bytes = static_cast<double>(kFileBytes);
  state.counters["rule_MiB_per_s"] = paired::Rate(state, bytes, seconds.product, kMiB);
  state.counters["cp_sync_MiB_per_s"] = paired::Rate(state, bytes, seconds.yardstick, kMiB);
  state.counters["rule_share"] = seconds.Share();
}
BENCHMARK(BM_CopyRuleAgainstCpAndSync)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    g.failure = Start();
  } catch (fs::filesystem_error const& error) {
    g.failure = std::string("the install tree: ") + error.what();
  } catch (KB::KError const& error) {
    g.failure = "the path maps gave " + std::to_string(error.GetCcode());
  }
  if (!g.failure.empty()) std::fprintf(stderr, "no copy rule: %s\n", g.failure.c_str());
  benchmark::RunSpecifiedBenchmarks();
  Stop();
  benchmark::Shutdown();
  return 0;
}
