// A Windows 2000 domain controller's system state through both nodes: krlinsdr as the catalog
// server with its virtual library, and krwinsdr on a world laid out by scripts/lay-win-tree
// whose machine is a domain controller with a certificate authority and an indexing catalog, the
// node running the file-system, system-state, directory, certificate services and indexing
// agents; the world's databases change with the node stopped, through its own tool. krlinjob
// backs "System State" up and verifies it with nothing failed, the catalog's files read while it
// was read-only (the indexing service holds a writable catalog's files) and the catalog writable
// again after; the databases and a catalog file change, the machine enters Directory Services
// Restore Mode, and the restore puts both backed-up databases and the catalog's files back
// byte-equal, the certificate service left stopped; leaving that mode and starting the service,
// each registered restore replays its logs and both databases hold the backed-up content. A restore
// selecting the directory outside that mode asks the operator at its task's start; the operator's
// cancel stops it with the mode's status and the database stays as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e1/large_tree.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using program_tree::Launch;
using program_tree::Process;

constexpr char kContainer[] = "%Network%/win-node/System State";
// The container and its nine components.
constexpr size_t kObjects = 10;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A job's closing counts: a backup's also holds the machine, walked for its children and
// written with no data of its own (not attempted); restores and verifies select what the
// medium holds.
std::string BackedUp(size_t objects) {
  return "Completion code 0: " + std::to_string(objects + 1) + " selected, " +
         std::to_string(objects) + " completed, 0 failed, 1 not attempted";
}
std::string Whole(size_t objects) {
  const std::string n = std::to_string(objects);
  return "Completion code 0: " + n + " selected, " + n + " completed, 0 failed, 0 not attempted";
}

class WindowsDomainControllerTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path tree = WindowsTree();
    fs::create_directories(tree / "config");
    fs::create_directories(tree / "bin" / "win" / "resource");
    fs::create_directories(Volume("c") / "WINNT" / "System32");
    std::ofstream(World() / "version")
        << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\nproduct=3\n";
    std::ofstream(World() / "identity") << "[machine]\nname=WIN-NODE\nsystemRoot=C:\\\\WINNT\n";
    std::ofstream(World() / "environment") << "[variables]\nSystemRoot=C:\\\\WINNT\n";
    std::ofstream(World() / "token") << "[token]\nuser=S-1-5-18\ngroup=S-1-5-32-544\n"
                                     << "privilege=SeBackupPrivilege\nprivilege="
                                     << "SeRestorePrivilege\nenabled=SeBackupPrivilege\n"
                                     << "enabled=SeRestorePrivilege\n";
    std::ofstream(World() / "modules")
        << "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n";
    // The machine's hives, which the registry agent saves and restores.
    std::ofstream(World() / "registry") << sysstate_world::Hives();
    std::ofstream(World() / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                         << "device=\\\\Device\\\\HarddiskVolume1\n";
    fs::create_directories(System() / "CONFIG");
    fs::create_directories(Volume("c") / "Documents and Settings" / "ann");
    std::ofstream(World() / "ntms") << Objects("Drive 0");
    std::ofstream(tree / "config" / "krconfig.ini")
        << "[configuration]\nbindTo=localhost\nisDatabaseServer=no\nnodeName=win-node\n"
        << "[debug]\ndebugOutput=\n"
        << "[modules]\nsup.ods=ods,ods\nods.1=ofs,ofs\nods.2=sys,sys\nods.3=acd,acd\n"
        << "ods.4=crt,crt\nods.5=cis,cis\nods.6=reg,reg\nods.7=svl,svl\nods.8=wmi,wmi\n"
        << "ods.9=rsm,rsm\nods.10=trm,trm\nods.11=dhc,dhc\n";
    for (const char* module : {KR_WIN_SYS, KR_WIN_ACD, KR_WIN_CRT, KR_WIN_CIS, KR_WIN_REG,
                               KR_WIN_SVL, KR_WIN_WMI, KR_WIN_RSM, KR_WIN_TRM, KR_WIN_DHC}) {
      fs::copy_file(module, tree / "bin" / "win" / fs::path(module).filename(),
                    fs::copy_options::overwrite_existing);
    }
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsys.msg",
                  tree / "bin" / "win" / "resource" / "krxxxsys.msg",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(IndexFile().parent_path());
    std::ofstream(IndexFile(), std::ios::binary) << "the catalog's index";
    // The components' files before their services take them: the system volume's tree, the
    // WMI repository, the licensing database and the DHCP server's folder.
    for (const auto& [file, bytes] : ComponentFiles()) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] { Tool({"lay", "64"}); }));
  }

  // The world's tool, with the node stopped: what it printed.
  std::string Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {World().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Process tool;
    EXPECT_TRUE(tool.Start(Launch{KR_WIN_DCTOOL, {}, {}}, all));
    tool.CloseInput();
    tool.ReadToEnd();
    EXPECT_EQ(tool.WaitForExit(), 0) << testing::PrintToString(tool.Seen());
    std::string text;
    for (const std::string& line : tool.Seen()) text += line;
    return text;
  }

  // The handle of the first open alert the administrator sees, asked until one is open or the
  // job's bound passes; empty when none came.
  std::string OpenAlert() {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kJobBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<node_fixture::Line> lines = Catalog(port_, {"detach", "nextalert"});
      const node_fixture::Line* next = Find(lines, "nextalert");
      if (next != nullptr && next->status == 0 && !next->value.empty()) return next->value;
    }
    return {};
  }

  fs::path Ntds() const { return Volume("c") / "WINNT" / "NTDS" / "ntds.dit"; }
  fs::path System() const { return Volume("c") / "WINNT" / "System32"; }
  fs::path Sysvol() const { return Volume("c") / "WINNT" / "SYSVOL" / "domain"; }
  fs::path Repository() const { return System() / "wbem" / "Repository"; }
  fs::path Licensing() const { return System() / "LServer" / "TLSLic.edb"; }
  fs::path Dhcp() const { return System() / "dhcp"; }

  // The removable storage service's database as the world keeps it, its drive named `drive`.
  static std::string Objects(const std::string& drive) {
    return "[object {11111111-2222-3333-4444-555555555555}]\ntype=1\nname=Changer\n"
           "[object {11111111-2222-3333-4444-666666666666}]\ntype=2\nname=" +
           drive + "\n";
  }

  std::vector<std::pair<fs::path, std::string>> ComponentFiles() const {
    return {
        {Sysvol() / "scripts" / "logon.cmd", "net use h: \\\\files\\home"},
        {Sysvol() / "Policies" / "{31B2F340-016D-11D2-945F-00C04FB984F9}" / "GPT.INI",
         std::string(3000, 'g')},
        {Repository() / "FS" / "OBJECTS.DATA", std::string(5000, 'o')},
        {Repository() / "FS" / "INDEX.BTR", "the repository's index"},
        {Licensing(), std::string(4000, 'l')},
        {Dhcp() / "dhcp.mdb", std::string(6000, 'd')},
        {Dhcp() / "j50.log", "the DHCP server's log"},
    };
  }

  // Every file beneath `folder` with its bytes.
  static std::map<std::string, std::string> Tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), folder).string()] = ContentOf(entry.path());
      }
    }
    return files;
  }
  fs::path IndexFile() const { return Volume("c") / "Inetpub" / "catalog.wci" / "00010002.ci"; }
  fs::path Authority() const {
    return Volume("c") / "WINNT" / "System32" / "CertLog" / "WIN-NODE-CA.edb";
  }

  std::string Run(const std::vector<std::string>& command) {
    std::vector<std::string> lines;
    EXPECT_EQ(Job(command, &lines), 0) << Joined(lines);
    return Completion(lines);
  }
};

TEST_F(WindowsDomainControllerTest, EveryComponentComesBackInTheRestoreMode) {
  const std::string directory = ContentOf(Ntds());
  const std::string authority = ContentOf(Authority());
  ASSERT_GE(directory.size(), 64u * 1024);
  ASSERT_GE(authority.size(), 64u * 1024);
  const std::string catalog = ContentOf(IndexFile());
  const auto sysvol = Tree(Sysvol());
  const auto repository = Tree(Repository());
  const std::string licensing = ContentOf(Licensing());
  const auto dhcp = Tree(Dhcp());
  const std::string storage = ContentOf(World() / "ntms");
  EXPECT_EQ(Run({"backup", "Controller", kContainer}), BackedUp(kObjects))
      << "the container, the directory, the authority, the catalog, the registry, the system "
         "volume, WMI, removable storage, licensing, DHCP";
  EXPECT_EQ(Run({"verify", "Controller"}), Whole(kObjects));

  // Changed, then the machine in the directory's restore mode.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(Tool({"state", "DHCPServer"}), "running") << "started again after the backup";
  ASSERT_NO_FATAL_FAILURE(Tool({"change", "ntds", "100", "after the backup"}));
  ASSERT_NO_FATAL_FAILURE(Tool({"change", "ca", "200", "after the backup"}));
  EXPECT_EQ(Tool({"catalog"}), "4") << "writable again after the backup";
  std::ofstream(IndexFile(), std::ios::binary | std::ios::trunc) << "changed";
  for (const auto& [file, bytes] : ComponentFiles()) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "changed " << bytes.size();
  }
  std::ofstream(World() / "ntms", std::ios::trunc) << Objects("Drive 1");
  ASSERT_NO_FATAL_FAILURE(Tool({"restoremode", "on"}));
  ASSERT_FALSE(ContentOf(Ntds()) == directory);
  ASSERT_FALSE(ContentOf(Authority()) == authority);
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  EXPECT_EQ(Run({"restore", "Controller"}), Whole(kObjects));
  EXPECT_TRUE(ContentOf(IndexFile()) == catalog) << "the catalog's file is back";
  EXPECT_TRUE(ContentOf(Ntds()) == directory) << "the backed-up directory is in place";
  EXPECT_TRUE(ContentOf(Authority()) == authority) << "the backed-up authority is in place";
  EXPECT_TRUE(Tree(Sysvol()) == sysvol) << "the system volume's tree is back";
  EXPECT_TRUE(Tree(Repository()) == repository) << "the repository is imported";
  EXPECT_TRUE(ContentOf(Licensing()) == licensing) << "the licensing database is imported";
  EXPECT_TRUE(ContentOf(World() / "ntms") == storage) << "removable storage is imported";
  EXPECT_TRUE(Tree(Dhcp()) == dhcp) << "the DHCP server's folder is back";

  // Leaving the mode starts the directory, and starting the certificate service starts the
  // authority: each takes its registered restore.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  EXPECT_EQ(Tool({"state", "DHCPServer"}), "running") << "started again after the restore";
  ASSERT_NO_FATAL_FAILURE(Tool({"restoremode", "off"}));
  ASSERT_NO_FATAL_FAILURE(Tool({"start", "CertSvc"}));
  EXPECT_TRUE(ContentOf(Ntds()) == directory) << "the directory holds the backed-up content";
  EXPECT_TRUE(ContentOf(Authority()) == authority) << "the authority holds the backed-up content";

  // The replication restore left its kind for the service's next start in the live registry;
  // the world's restart puts the restored hives in place, and the registry agent kept that key.
  EXPECT_EQ(Tool({"burflags"}), "CA") << "a non-authoritative restore";
  const std::string liveSystem = ContentOf(System() / "CONFIG" / "SYSTEM");
  ASSERT_TRUE(fs::exists(System() / "CONFIG" / "SYSTEM.NEW"));
  ASSERT_NO_FATAL_FAILURE(RebootWorld());
  EXPECT_TRUE(ContentOf(System() / "CONFIG" / "SYSTEM.OLD") == liveSystem) << "SYSTEM was swapped";
  EXPECT_EQ(Tool({"burflags"}), "CA") << "kept through the registry's restore";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
}

TEST_F(WindowsDomainControllerTest, ARestoreOutsideTheRestoreModeAsksAndItsCancelStopsIt) {
  EXPECT_EQ(Run({"backup", "Controller", kContainer}), BackedUp(kObjects));
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  ASSERT_NO_FATAL_FAILURE(Tool({"change", "ntds", "100", "after the backup"}));
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());
  const std::string changed = ContentOf(Ntds());

  Process job;
  ASSERT_TRUE(StartJob({"restore", "Controller"}, &job));
  const std::string alert = OpenAlert();
  ASSERT_FALSE(alert.empty()) << "the restore asks the operator";
  const std::vector<node_fixture::Line> answered =
      Catalog(port_, {"detach", "answer:" + alert + ":4"});
  const node_fixture::Line* answer = Find(answered, "answer");
  ASSERT_TRUE(answer != nullptr && answer->status == 0) << Describe(answered);
  std::vector<std::string> lines;
  Finish(&job, std::chrono::steady_clock::now() + node_fixture::kJobBound, &lines);
  const std::string errors = Joined(win_nodes::JobLogErrors(lines));
  EXPECT_NE(errors.find("status 3128"), std::string::npos) << Joined(lines);
  EXPECT_EQ(win_node::Matching(WindowsTree() / "log",
                               "Acd: The restore of Active Directory was cancelled by the operator")
                .size(),
            1u);
  EXPECT_TRUE(ContentOf(Ntds()) == changed) << "nothing was written";
}

}  // namespace
