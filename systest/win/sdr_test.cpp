// The Windows build's service program beside krlinsdr as the catalog server: krwinsdr started
// from its install tree on a stand-in world registers its node with the catalog, bound to the
// node's own key at the first start and proving it after a restart, and stops cleanly on SIGTERM
// or Ctrl-C; a tree it cannot start from is told in one line with the status in words and what
// it concerns; its options answer without starting the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "kernel_tree.h"
#include "sup/identity.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Launch;
using program_tree::Process;
using win_node::Matching;
using win_node::WaitForLog;
using win_node::WindowsNode;

constexpr char kService[] = "krwinsdr";
constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;
// A setting for this run only, which also shows that the kernel takes the command line.
constexpr char kTraceRegistration[] = "-debug.debugOutput=REGISTRAR";
constexpr char kCompleted[] = "Reg: Registration completed";
constexpr char kRefused[] = "Reg: Registration failed (1001)";
constexpr char kTrusted[] = "DtbReg: Trusting the key of node win-node at";
constexpr char kUnproven[] = "did not prove its key";

// The one line of the service's own name among its output.
std::string ServiceLine(const std::vector<std::string>& lines) {
  std::string found;
  for (const std::string& line : lines) {
    if (!line.starts_with(std::string(kService) + ": ")) continue;
    EXPECT_TRUE(found.empty()) << "a second line: " << line;
    found = line;
  }
  return found;
}

// The node's world with the service in its install tree; its catalog at the port.
class ServiceNode {
 public:
  explicit ServiceNode(uint32_t catalogPort) : node_(catalogPort, "") {
    fs::copy_file(KR_WIN_SDR, node_.Bin() / kService);
  }

  WindowsNode& node() { return node_; }
  fs::path Log() const { return node_.Tree() / "log"; }
  fs::path KeyFile() const { return node_.Tree() / "config" / "node.key"; }

  Launch LaunchFrom(const fs::path& directory, const fs::path& program) const {
    Launch launch;
    launch.program = program;
    launch.directory = directory;
    launch.environment = {"KR_W32SIM_WORLD=" + node_.World().string()};
    return launch;
  }

  // Starts the service by its full path and waits for its running line.
  void Start(Process* process, const std::vector<std::string>& arguments) {
    ASSERT_TRUE(process->Start(LaunchFrom(node_.World(), node_.Bin() / kService), arguments));
    ASSERT_EQ(process->WaitForLine(std::string(kService) + ":"), "krwinsdr: running")
        << testing::PrintToString(process->Seen());
  }

  // Ends the service with the signal; it stops the kernel and says so.
  void Stop(Process* process, int signal) {
    ASSERT_EQ(kill(process->Pid(), signal), 0);
    process->ReadToEnd();
    EXPECT_EQ(process->WaitForExit(), kExitStopped) << testing::PrintToString(process->Seen());
    ASSERT_FALSE(process->Seen().empty());
    EXPECT_EQ(process->Seen().back(), "krwinsdr: stopped")
        << testing::PrintToString(process->Seen());
    EXPECT_FALSE(kernel_tree::AcceptsConnections(node_.port()));
  }

  // Runs the service, started from its own folder, to its end; its exit status.
  int RunToEnd(const std::vector<std::string>& arguments, std::vector<std::string>* lines) {
    Process process;
    EXPECT_TRUE(process.Start(LaunchFrom(node_.Bin(), fs::path(".") / kService), arguments));
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

 private:
  WindowsNode node_;
};

class WindowsServiceTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    catalog_client::CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<ServiceNode>(catalog_.port());
  }

  fs::path CatalogLog() { return catalog_.tree().Path() / "log"; }

  // Runs the service until its log holds one more line with the text than before.
  void RunUntil(const char* text, int signal = SIGTERM) {
    const fs::path log = service_->Log();
    const size_t before = Matching(log, text).size();
    Process process;
    ASSERT_NO_FATAL_FAILURE(service_->Start(&process, {kTraceRegistration}));
    EXPECT_TRUE(kernel_tree::AcceptsConnections(service_->node().port()));
    EXPECT_TRUE(WaitForLog(log, text, before + 1)) << testing::PrintToString(Matching(log, "Reg:"));
    service_->Stop(&process, signal);
  }

  std::unique_ptr<ServiceNode> service_;
};

TEST_F(WindowsServiceTest, RegistersWithItsOwnKeyProvesItAfterARestartAndStopsOnEitherSignal) {
  ASSERT_NO_FATAL_FAILURE(RunUntil(kCompleted, SIGTERM));
  const fs::path key = service_->KeyFile();
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0) << "the node made no key in its tree";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Matching(CatalogLog(), kTrusted).size(), 1u) << "a first use, traced";

  // Restarted and stopped by Ctrl-C, it proves the key it made at its first start.
  ASSERT_NO_FATAL_FAILURE(RunUntil(kCompleted, SIGINT));
  EXPECT_EQ(Matching(CatalogLog(), kTrusted).size(), 1u) << "no second first use";
  EXPECT_TRUE(Matching(CatalogLog(), kUnproven).empty());

  // Its key lost, the node makes another, which the catalog refuses.
  ASSERT_TRUE(fs::remove(key));
  const size_t completed = Matching(service_->Log(), kCompleted).size();
  ASSERT_NO_FATAL_FAILURE(RunUntil(kRefused));
  EXPECT_FALSE(Matching(CatalogLog(), kUnproven).empty());
  EXPECT_EQ(Matching(service_->Log(), kCompleted).size(), completed);
}

// The data stream service of the Windows build, krwinods.dll beside the kernel, loaded from
// the profile as its instance "ods", started, and unloaded at the stop.
TEST_F(WindowsServiceTest, LoadsTheDataStreamServiceOfItsTreeAndUnloadsItAtTheStop) {
  WindowsNode& node = service_->node();
  fs::copy_file(KR_WIN_ODS, node.Bin() / fs::path(KR_WIN_ODS).filename());
  fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxods.msg",
                node.Bin() / "resource" / "krxxxods.msg");
  std::ofstream(node.Tree() / "config" / "krconfig.ini", std::ios::app)
      << "[modules]\nsup.ods=ods,ods\n";
  const fs::path log = service_->Log();
  Process process;
  ASSERT_NO_FATAL_FAILURE(service_->Start(&process, {"-debug.debugOutput=MODULE"}));
  EXPECT_TRUE(WaitForLog(log, "Ins: Instance ods of driver ods has been started", 1))
      << testing::PrintToString(Matching(log, "Mod: "))
      << testing::PrintToString(Matching(log, "Ins: "));
  // The Windows build's own library, not the fallback a library that cannot be loaded gets.
  EXPECT_EQ(Matching(log, "Mod: Driver ods has been loaded").size(), 1u);
  EXPECT_TRUE(Matching(log, "Mod: Driver unk").empty());
  service_->Stop(&process, SIGTERM);
  EXPECT_EQ(Matching(log, "Mod: Driver ods has been unloaded").size(), 1u)
      << testing::PrintToString(Matching(log, "Mod: "));
  EXPECT_TRUE(Matching(log, "Ods: Start failed").empty());
}

// The device controller and the pass-through controller of the Windows build, krwindcs.dll and
// krwinioc.dll beside the kernel, loaded from the profile as their instances, started, and
// unloaded at the stop.
TEST_F(WindowsServiceTest, RunsTheDeviceControllerAndThePassThroughControllerOfItsTree) {
  WindowsNode& node = service_->node();
  const fs::path built = fs::path(KR_WIN_ODS).parent_path();
  for (const char* name : {"dcs", "ioc"}) {
    const std::string module = std::string("krwin") + name + ".dll";
    const std::string catalog = std::string("krxxx") + name + ".msg";
    fs::copy_file(built / module, node.Bin() / module);
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, node.Bin() / "resource" / catalog);
  }
  std::ofstream(node.Tree() / "config" / "krconfig.ini", std::ios::app)
      << "[modules]\nsup.dcs=dcs,dcs\nsup.ioc=ioc,ioc\n";
  const fs::path log = service_->Log();
  Process process;
  ASSERT_NO_FATAL_FAILURE(service_->Start(&process, {"-debug.debugOutput=MODULE"}));
  for (const char* name : {"dcs", "ioc"}) {
    SCOPED_TRACE(name);
    const std::string started =
        std::string("Ins: Instance ") + name + " of driver " + name + " has been started";
    EXPECT_TRUE(WaitForLog(log, started, 1)) << testing::PrintToString(Matching(log, "Mod: "))
                                             << testing::PrintToString(Matching(log, "Ins: "));
    EXPECT_EQ(Matching(log, std::string("Mod: Driver ") + name + " has been loaded").size(), 1u);
  }
  EXPECT_TRUE(Matching(log, "Mod: Driver unk").empty());
  service_->Stop(&process, SIGTERM);
  for (const char* name : {"dcs", "ioc"}) {
    EXPECT_EQ(Matching(log, std::string("Mod: Driver ") + name + " has been unloaded").size(), 1u)
        << testing::PrintToString(Matching(log, "Mod: "));
  }
}

// ---- A tree the kernel cannot start from ----

enum class Damage { kProfileIsADirectory, kNoResourceFolder, kPortTaken };

struct FailureCase {
  Damage damage;
  const char* name;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

// No catalog: the service does not come so far.
class WindowsServiceFailureTest : public testing::TestWithParam<FailureCase> {
 protected:
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  // Damages the tree; the start line's expected text after "krwinsdr: ", which names the file
  // or folder where the volume keeps it.
  std::string Break(Damage damage) {
    const fs::path profile = service_.node().Tree() / "config" / "krconfig.ini";
    switch (damage) {
      case Damage::kProfileIsADirectory:
        fs::remove(profile);
        fs::create_directory(profile);
        return "the kernel did not start: Cannot read profile (status 32): " + profile.string();
      case Damage::kNoResourceFolder:
        fs::remove_all(service_.node().Bin() / "resource");
        return "the kernel did not start: Cannot open message catalog (status 29): " +
               (service_.node().Bin() / "resource").string();
      case Damage::kPortTaken:
        Listen();
        return "the kernel did not start: Primary active (status 165): port " +
               std::to_string(service_.node().port()) +
               "; another process already serves this node as its primary, and the service "
               "does not run as a secondary";
    }
    return "";
  }

  // Another process's listener on the node's port.
  void Listen() {
    listener_ = kernel_tree::ListenOn(service_.node().port());
    ASSERT_GE(listener_, 0);
  }

  ServiceNode service_{kernel_tree::FreePort()};
  int listener_ = -1;
};

TEST_P(WindowsServiceFailureTest, SaysInOneLineWhichStatusAndWhatItConcernsAndExitsWith1) {
  const std::string expected = std::string(kService) + ": " + Break(GetParam().damage);
  std::vector<std::string> lines;
  EXPECT_EQ(service_.RunToEnd({}, &lines), kExitStartFailed);
  EXPECT_EQ(ServiceLine(lines), expected) << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WindowsServiceFailureTest,
    testing::Values(FailureCase{Damage::kProfileIsADirectory, "ProfileIsADirectory"},
                    FailureCase{Damage::kNoResourceFolder, "NoResourceFolder"},
                    FailureCase{Damage::kPortTaken, "PortTaken"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- Options ----

struct OptionCase {
  std::vector<std::string> arguments;
  int exitCode;
  std::vector<std::string> texts;
  const char* name;
};

void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowsServiceOptionTest : public testing::TestWithParam<OptionCase> {
 protected:
  ServiceNode service_{kernel_tree::FreePort()};
};

TEST_P(WindowsServiceOptionTest, AnswersWithoutStartingTheKernel) {
  const OptionCase& c = GetParam();
  std::vector<std::string> lines;
  EXPECT_EQ(service_.RunToEnd(c.arguments, &lines), c.exitCode);
  std::string output;
  for (const std::string& line : lines) output += line + "\n";
  for (const std::string& text : c.texts) {
    EXPECT_NE(output.find(text), std::string::npos) << text << " in\n" << output;
  }
  EXPECT_EQ(output.find("running"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(service_.Log())) << "the kernel started";
  EXPECT_FALSE(fs::exists(service_.KeyFile())) << "the kernel started";
}

std::vector<OptionCase> OptionCases() {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  const std::string version = std::string("krwinsdr (") + identity->product + ") " +
                              std::to_string(identity->vermajor) + "." +
                              std::to_string(identity->verminor / 100) + ".";
  return {
      {{"--help"},
       kExitStopped,
       {"usage: krwinsdr ", "--version", "bin\\win\\resource\\", "config\\krconfig.ini",
        "Exit status: 0 clean stop, 1 the kernel did not start, 2 usage."},
       "Help"},
      {{"--version"},
       kExitStopped,
       {version, "build " + std::to_string(identity->buildnumber)},
       "Version"},
      {{"--verbose"},
       kExitUsage,
       {"krwinsdr: unknown option '--verbose'", "usage: krwinsdr ", "Try 'krwinsdr --help'."},
       "UnknownOption"},
      {{"-port=1", "stray"},
       kExitUsage,
       {"krwinsdr: unknown option 'stray'", "usage: krwinsdr "},
       "StrayArgumentAfterASetting"},
  };
}

INSTANTIATE_TEST_SUITE_P(Options, WindowsServiceOptionTest, testing::ValuesIn(OptionCases()),
                         [](const testing::TestParamInfo<OptionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
