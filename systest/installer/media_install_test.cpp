// The product's own install script end to end in a real terminal: krlincin runs from media laid
// out from the build (scripts/lay-media), in a tmux pane of 80 x 24 on a private server, and
// reaches the system beneath a root of the test's own (KR_SERVICE_ROOT). The test answers the
// screens as a user does and compares the final screens with golden texts, the test's folders
// masked; then it looks at what the installation laid down, at the running node, and at what
// is left after a removal or a failed step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "catalog_fixture.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "pane.h"
#include "program_tree.h"
#include "service_root.h"
#include "svcblock_fixture.h"

namespace {

namespace fs = std::filesystem;
using pane::Joined;
using program_tree::Launch;
using program_tree::Process;

constexpr char kService[] = "KRBackup";
constexpr char kProduct[] = "korrinserverbackup";
constexpr char kPassword[] = "First-Pass-42";
constexpr char kOtherPassword[] = "Other-Pass-7";
// Copying the programs, starting the node and its catalog's first start take a while under the
// sanitizers; every wait is bounded by this.
constexpr auto kRunBound = std::chrono::minutes(4);
constexpr auto kJobBound = std::chrono::minutes(4);

using service_root::Digest;
using service_root::Ended;
using service_root::ReadAll;
using service_root::WriteAll;

// Every entry below the folder, file for file: a file's digest, a link's target, a folder.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const std::string relative = fs::relative(walk->path(), folder).string();
    if (walk->is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(walk->path()).string();
      walk.disable_recursion_pending();
    } else if (walk->is_directory()) {
      entries[relative + "/"] = "";
    } else {
      entries[relative] = Digest(ReadAll(walk->path()));
    }
  }
  return entries;
}

// The machine's own folders that the service calls would reach if nothing rooted them, entry
// by entry with kind, size and change time.
std::map<std::string, std::string> MachineListing() {
  std::map<std::string, std::string> listing;
  for (const char* folder : {"/etc/init.d", "/etc/rc.d", "/etc/rc0.d", "/etc/rc2.d", "/etc/rc3.d",
                             "/etc/rc5.d", "/etc/rc6.d", "/var/run", "/var/lock"}) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    listing[folder] = error ? "absent" : "";
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      struct stat info {};
      if (lstat(walk->path().c_str(), &info) != 0) continue;
      listing[walk->path().string()] =
          std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
          std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    }
  }
  return listing;
}

std::vector<std::string> Golden(const std::string& name) {
  return pane::Lines(pane::ReadFile(fs::path(KR_SYSTEST_GOLDEN) / "installer" / name));
}

// The pane with every occurrence of the text replaced by the mark. The text's length varies
// from run to run: on a line that held it the blanks before the frame's right edge become one.
std::vector<std::string> Masked(std::vector<std::string> lines, const std::string& text,
                                const std::string& mark) {
  static const std::string kEdge = "\u2502";
  for (std::string& line : lines) {
    bool masked = false;
    for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at)) {
      line.replace(at, text.size(), mark);
      at += mark.size();
      masked = true;
    }
    const size_t edge = line.rfind(kEdge);
    if (!masked || edge == std::string::npos) continue;
    const size_t end = line.find_last_not_of(' ', edge - 1);
    if (end != std::string::npos) line.replace(end + 1, edge - end - 1, " ");
  }
  return lines;
}

// One run of the installer from a medium in a pane of its own.
class InstallerRun {
 public:
  InstallerRun(const fs::path& folder, const fs::path& media, const fs::path& root)
      : folder_(folder) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                         << "set -g status off\n"
                                         << "set -g remain-on-exit on\n";
    // The inner shell names the installer's process before it becomes the installer.
    std::ofstream(folder_ / "run.sh")
        << "KR_SERVICE_ROOT='" << root.string() << "' sh -c 'echo $$ > pid; exec \""
        << (media / "lin" / "x86_64" / "krlincin").string() << "\"'\n"
        << "echo $? > status\n"
        << "tmux wait-for -S ended\n";
    pane_ = std::make_unique<pane::Pane>(
        folder_, "krins" + std::to_string(getpid()) + "-" + folder_.filename().string());
  }
  ~InstallerRun() {
    if (pane_->Started()) pane_->Stop();
    // The kernel blocks SIGTERM, and a run a failed test left waits on a screen.
    std::string pid = ReadAll(folder_ / "pid");
    if (!pid.empty()) {
      const pid_t installer = static_cast<pid_t>(std::stol(pid));
      if (installer > 1 && !Ended(installer)) {
        kill(installer, SIGKILL);
        handle_fixture::WaitUntil([&] { return Ended(installer); });
      }
    }
  }

  bool Start() { return pane_->Start(folder_ / "tmux.conf", 80, 24, "sh run.sh"); }
  // Waits for the text, then presses the keys.
  bool Answer(const std::string& shown, const std::vector<std::string>& keys) {
    if (!pane_->Shows(shown)) {
      ADD_FAILURE() << "waiting for \"" << shown << "\":\n" << Joined(pane_->Shown());
      return false;
    }
    return pane_->Keys(keys);
  }
  bool Type(const std::string& shown, const std::string& text) {
    return Answer(shown, {"-l", text});
  }
  bool Shows(const std::string& text, std::chrono::steady_clock::duration bound = pane::kBound) {
    return pane_->Shows(text, bound);
  }
  const std::vector<std::string>& Shown() const { return pane_->Shown(); }
  template <typename Done>
  bool WaitFor(Done done, std::chrono::steady_clock::duration bound = pane::kBound) {
    return pane_->WaitFor(done, bound);
  }
  bool Keys(const std::vector<std::string>& keys) { return pane_->Keys(keys); }
  // The installer's exit status once it has ended.
  std::string Status() {
    if (!pane_->Tmux({"wait-for", "ended"})) return "no end";
    return ReadAll(folder_ / "status");
  }

 private:
  fs::path folder_;
  std::unique_ptr<pane::Pane> pane_;
};

class MediaInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path() / "root";
    media_ = folder_.path() / "media";
    parent_ = folder_.path() / "opt";
    product_ = parent_ / kProduct;
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    ASSERT_NO_FATAL_FAILURE(LayMedia(media_));
    ASSERT_NO_FATAL_FAILURE(MakeRoot());
    // The folder installed into holds a file of its own, which every run leaves alone.
    WriteAll(parent_ / "notes.txt", "kept\n");
    // The started service leaves its starter behind; as subreaper this test reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    machine_ = MachineListing();
    rootBefore_ = Tree(root_);
    parentBefore_ = Tree(parent_);
  }

  void TearDown() override {
    // A test that failed half-way must not leave a node running.
    for (const auto& [program, block] : svcblock_fixture::Blocks(root_ / "var/run")) {
      const pid_t pid = static_cast<pid_t>(block.processId);
      if (pid <= 1 || pid == getpid() || Ended(pid)) continue;
      kill(pid, SIGKILL);
      handle_fixture::WaitUntil([&] { return Ended(pid); });
    }
    svcblock_fixture::RemoveBlocks(root_ / "var/run");
  }

  // Media of the build, with the installed node's port and address in the installer's profile.
  void LayMedia(const fs::path& media) {
    Process layout;
    ASSERT_TRUE(layout.Start(Launch{KR_LAY_MEDIA, {}, {}},
                             {catalog_fixture::ProgramDirectory().string(), media.string()}));
    layout.CloseInput();
    layout.ReadToEnd();
    ASSERT_EQ(layout.WaitForExit(), 0) << testing::PrintToString(layout.Seen());
    WriteAll(media / "config" / "krconfig.ini",
             "[install]\nport=" + std::to_string(port_) + "\nbindTo=localhost\n");
  }

  // The system folders service control reaches beneath the root.
  void MakeRoot() { service_root::Make(root_, folder_.path(), folder_.path() / "service.out"); }

  std::unique_ptr<InstallerRun> NewRun(const fs::path& media) {
    auto run = std::make_unique<InstallerRun>(folder_.path() / ("run" + std::to_string(++runs_)),
                                              media, root_);
    EXPECT_TRUE(run->Start());
    return run;
  }

  // The screens of a new installation up to the confirmation, as a user answers them.
  // With `mismatch` the first two entries of the password differ and it is asked again.
  void AnswerInstall(InstallerRun* run, bool mismatch = false) {
    ASSERT_TRUE(run->Answer("English", {"Enter"}));
    ASSERT_TRUE(run->Answer("Licence Agreement", {"F10"}));
    ASSERT_TRUE(run->Answer("Install the product", {"Enter"}));
    ASSERT_TRUE(run->Type("Install to:", parent_.string()));
    ASSERT_TRUE(run->Answer(parent_.string(), {"F10"}));
    ASSERT_TRUE(run->Answer("Create a new backup domain", {"Enter"}));
    if (mismatch) {
      ASSERT_NO_FATAL_FAILURE(EnterPassword(run, "first password", kPassword));
      ASSERT_NO_FATAL_FAILURE(EnterPassword(run, "same password again", kOtherPassword));
      ASSERT_TRUE(run->Answer("The two passwords differ", {"F10"}));
    }
    ASSERT_NO_FATAL_FAILURE(EnterPassword(run, "first password", kPassword));
    ASSERT_NO_FATAL_FAILURE(EnterPassword(run, "same password again", kPassword));
    ASSERT_TRUE(run->Answer("Standard", {"Enter"}));
  }

  // Types a password into the masked entry that asks for it: the pane shows a mask of its
  // length, never the password.
  void EnterPassword(InstallerRun* run, const std::string& asked, const std::string& password) {
    ASSERT_TRUE(run->Type(asked, password));
    ASSERT_TRUE(run->Answer(std::string(password.size(), '*'), {}));
    for (const std::string& secret : {std::string(kPassword), std::string(kOtherPassword)}) {
      EXPECT_EQ(Joined(run->Shown()).find(secret), std::string::npos) << Joined(run->Shown());
    }
    ASSERT_TRUE(run->Keys({"F10"}));
  }

  // Waits until the pane, the test's folder masked, is the golden text of that name: a screen
  // is drawn in pieces.
  void ExpectScreen(InstallerRun* run, const std::string& name) {
    const std::vector<std::string> golden = Golden(name);
    const std::string folder = folder_.path().string();
    EXPECT_TRUE(run->WaitFor([&](const std::vector<std::string>& lines) {
      return Masked(lines, folder, "<test>") == golden;
    })) << Joined(Masked(run->Shown(), folder, "<test>"))
        << "is not\n"
        << Joined(golden);
  }

  // Waits for a final screen, which must have the title, and compares it with its golden text.
  void ExpectFinal(InstallerRun* run, const std::string& title, const std::string& golden) {
    ASSERT_TRUE(run->WaitFor(
        [](const std::vector<std::string>& lines) {
          const std::string shown = Joined(lines);
          for (const char* action : {"Installation", "Upgrade", "Removal"}) {
            for (const char* end : {" Complete ", " Failed "}) {
              if (shown.find(std::string(action) + end) != std::string::npos) return true;
            }
          }
          return false;
        },
        kRunBound))
        << Joined(run->Shown()) << ReadAll(folder_.path() / "service.out");
    ASSERT_NE(Joined(run->Shown()).find(title), std::string::npos)
        << Joined(run->Shown()) << ReadAll(folder_.path() / "service.out");
    ExpectScreen(run, golden);
  }

  // A whole installation, to its end.
  void Install(bool mismatch = false) {
    std::unique_ptr<InstallerRun> run = NewRun(media_);
    ASSERT_NO_FATAL_FAILURE(AnswerInstall(run.get(), mismatch));
    ASSERT_TRUE(run->Answer("Ready to Install", {}));
    ExpectScreen(run.get(), "ready.txt");
    ASSERT_TRUE(run->Keys({"F10"}));
    ASSERT_NO_FATAL_FAILURE(ExpectFinal(run.get(), "Installation Complete", "installed.txt"));
    ASSERT_TRUE(run->Keys({"F10"}));
    EXPECT_EQ(run->Status(), "0\n");
  }

  fs::path Programs() const { return product_ / "lin" / "x86_64"; }

  // krlinjob of the installation as the administrator, to its end.
  int Job(const std::vector<std::string>& command, std::vector<std::string>* lines) {
    return service_root::Job(Programs(), root_, folder_.path() / "password", kPassword, command,
                             kJobBound, lines);
  }

  // The service's block beneath the root, naming the installation's program.
  bool Block(SERVICE_CONTROL_BLOCK* block) const {
    const auto blocks = svcblock_fixture::Blocks(root_ / "var/run");
    const auto found = blocks.find((Programs() / "krlinsdr").string());
    if (found == blocks.end()) return false;
    *block = found->second;
    return true;
  }

  osux_fixture::TempDir folder_;
  fs::path root_;
  fs::path media_;
  fs::path parent_;
  fs::path product_;
  uint32_t port_ = 0;
  int runs_ = 0;
  std::map<std::string, std::string> machine_;
  std::map<std::string, std::string> rootBefore_;
  std::map<std::string, std::string> parentBefore_;
};

TEST_F(MediaInstallTest, InstallsTheProductWithARunningNodeUnderServiceControl) {
  ASSERT_NO_FATAL_FAILURE(Install(true));

  // The service's start script beneath the root is the installed program, with its run-level
  // links beside it.
  EXPECT_EQ(fs::read_symlink(root_ / "etc/init.d" / kService), Programs() / "krlinsdr");
  for (const char* link : {"rc0.d/K10", "rc2.d/S99", "rc2.d/K10", "rc3.d/S99", "rc3.d/K10",
                           "rc5.d/S99", "rc5.d/K10", "rc6.d/K10"}) {
    const fs::path path = root_ / "etc" / (link + std::string(kService));
    EXPECT_TRUE(fs::is_symlink(path)) << path;
  }
  for (const char* program : {"krlinsdr", "krlinkrn", "krlinjob", "krlincin", "libkrlinsup.so"}) {
    EXPECT_EQ(fs::status(Programs() / program).permissions() & fs::perms::all, fs::perms(0755))
        << program;
    EXPECT_EQ(Digest(ReadAll(Programs() / program)),
              Digest(ReadAll(media_ / "lin" / "x86_64" / program)))
        << program;
  }
  EXPECT_EQ(Digest(ReadAll(Programs() / "resource" / "krxxxkit.msg")),
            Digest(ReadAll(media_ / "lin" / "x86_64" / "resource" / "krxxxkit.msg")));
  EXPECT_EQ(ReadAll(product_ / "scripts" / "install.scr"),
            ReadAll(media_ / "scripts" / "install.scr"));
  // The profile is its owner's only; the node took the first password out of it.
  EXPECT_EQ(fs::status(product_ / "config/krconfig.ini").permissions() & fs::perms::all,
            fs::perms(0600));
  const std::string profile = ReadAll(product_ / "config/krconfig.ini");
  EXPECT_NE(profile.find("port=" + std::to_string(port_) + "\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("bindTo=localhost\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("lastInstallTime="), std::string::npos) << profile;
  // No temporary file of a copy is left.
  for (const auto& [entry, digest] : Tree(product_)) {
    EXPECT_EQ(entry.find(".~copy"), std::string::npos) << entry;
  }

  // The node runs from the installation and its administrator logs in with the password given.
  SERVICE_CONTROL_BLOCK block{};
  ASSERT_TRUE(Block(&block));
  EXPECT_GT(block.processId, 1u);
  std::vector<std::string> lines;
  EXPECT_EQ(Job({"show", "history"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Logged in as admin") != std::string::npos;
  })) << testing::PrintToString(lines);
  EXPECT_EQ(profile.find(kPassword), std::string::npos);
  EXPECT_EQ(ReadAll(product_ / "config/krconfig.ini").find(kPassword), std::string::npos);
  // Nor does any trace or other file of the installation, the media or the installer's run.
  for (const fs::path& top : {product_, media_, folder_.path() / "run1"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(ReadAll(entry.path()).find(kPassword), std::string::npos) << entry.path();
    }
  }

  // Nothing of the machine's own service folders changed; the key file is the root's.
  EXPECT_EQ(MachineListing(), machine_);
  bool keyFile = false;
  for (const auto& entry : fs::directory_iterator(root_ / "var/run")) {
    keyFile = keyFile || entry.path().filename().string().rfind("krservice-", 0) == 0;
  }
  EXPECT_TRUE(keyFile);
}

}  // namespace

// A removal asks first whether the catalog and the virtual libraries' data go too: with yes the
// root and the folder are as they were before the installation; with no only the folders of
// that data are left of the installation.
TEST_F(MediaInstallTest, ARemovalTakesTheDataTooOrLeavesOnlyTheData) {
  const struct {
    const char* name;
    std::vector<std::string> answer;
    std::vector<std::string> left;  // of the installation's folder
  } cases[] = {
      {"yes", {"Enter"}, {}},
      {"no", {"Down", "Enter"}, {"d2d", "database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Install());
    SERVICE_CONTROL_BLOCK block{};
    ASSERT_TRUE(Block(&block));
    const pid_t service = static_cast<pid_t>(block.processId);

    std::unique_ptr<InstallerRun> run = NewRun(media_);
    ASSERT_TRUE(run->Answer("English", {"Enter"}));
    ASSERT_TRUE(run->Answer("Licence Agreement", {"F10"}));
    ASSERT_TRUE(run->Answer("Earlier Installation", {"Down", "Enter"}));
    ASSERT_TRUE(run->Answer("virtual libraries' data too?", {}));
    ExpectScreen(run.get(), "remove_data.txt");
    ASSERT_TRUE(run->Keys(c.answer));
    ASSERT_NO_FATAL_FAILURE(ExpectFinal(run.get(), "Removal Complete", "removed.txt"));
    ASSERT_TRUE(run->Keys({"F10"}));
    EXPECT_EQ(run->Status(), "0\n");

    EXPECT_TRUE(handle_fixture::WaitUntil([&] { return Ended(service); }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "etc/init.d" / kService)));
    EXPECT_EQ(Tree(root_), rootBefore_);
    EXPECT_EQ(MachineListing(), machine_);
    std::vector<std::string> left;
    std::error_code absent;
    for (const auto& entry : fs::directory_iterator(product_, absent)) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    if (!c.left.empty()) {
      EXPECT_FALSE(fs::is_empty(product_ / "database"));
      fs::remove_all(product_);
    }
    EXPECT_EQ(Tree(parent_), parentBefore_);
  }
}

// Media of a newer build: the same programs, the service program's file told apart by bytes
// after its end, which its loader never reads.
class NewerMediaTest : public MediaInstallTest {
 protected:
  void SetUp() override {
    MediaInstallTest::SetUp();
    if (HasFatalFailure()) return;
    newer_ = folder_.path() / "newer";
    ASSERT_NO_FATAL_FAILURE(LayMedia(newer_));
    std::ofstream(newer_ / "lin/x86_64/krlinsdr", std::ios::binary | std::ios::app)
        << "newer build";
    ASSERT_NO_FATAL_FAILURE(Install());
    // The node has no device: the job is made, and its run fails for want of one.
    std::vector<std::string> lines;
    Job({"backup", "Before", "%databaseMachine%/Catalog database"}, &lines);
    ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Backup job Before selects") != std::string::npos;
    })) << testing::PrintToString(lines);
    SERVICE_CONTROL_BLOCK block{};
    ASSERT_TRUE(Block(&block));
    earlierService_ = static_cast<pid_t>(block.processId);
    earlierPrograms_ = Tree(Programs());
    key_ = ReadAll(product_ / "config/node.key");
    ASSERT_FALSE(key_.empty());
  }

  // The upgrade's screens, up to its final screen.
  void AnswerUpgrade(InstallerRun* run) {
    ASSERT_TRUE(run->Answer("English", {"Enter"}));
    ASSERT_TRUE(run->Answer("Licence Agreement", {"F10"}));
    ASSERT_TRUE(run->Answer("Earlier Installation", {}));
    ExpectScreen(run, "earlier.txt");
    ASSERT_TRUE(run->Keys({"Enter"}));
  }

  // The service that runs after the earlier one ended, with the program file it runs.
  void ExpectServiceRuns(const std::string& program) {
    EXPECT_TRUE(handle_fixture::WaitUntil([&] { return Ended(earlierService_); }));
    SERVICE_CONTROL_BLOCK block{};
    ASSERT_TRUE(Block(&block));
    const pid_t service = static_cast<pid_t>(block.processId);
    EXPECT_NE(service, earlierService_);
    struct stat installed {};
    struct stat running {};
    ASSERT_EQ(stat((Programs() / "krlinsdr").c_str(), &installed), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(service) + "/exe").c_str(), &running), 0);
    EXPECT_EQ(running.st_ino, installed.st_ino);
    EXPECT_EQ(Digest(ReadAll(Programs() / "krlinsdr")), Digest(program));
    // The catalog kept its jobs, and the node still holds its key.
    std::vector<std::string> lines;
    EXPECT_EQ(Job({"show", "history"}, &lines), 0) << testing::PrintToString(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Before") != std::string::npos;
    })) << testing::PrintToString(lines);
    EXPECT_EQ(ReadAll(product_ / "config/node.key"), key_);
  }

  fs::path newer_;
  pid_t earlierService_ = -1;
  std::map<std::string, std::string> earlierPrograms_;
  std::string key_;
};

TEST_F(NewerMediaTest, UpgradeTheInstallationInPlaceKeepingItsCatalogAndKey) {
  std::unique_ptr<InstallerRun> run = NewRun(newer_);
  ASSERT_NO_FATAL_FAILURE(AnswerUpgrade(run.get()));
  ASSERT_NO_FATAL_FAILURE(ExpectFinal(run.get(), "Upgrade Complete", "upgraded.txt"));
  ASSERT_TRUE(run->Keys({"F10"}));
  EXPECT_EQ(run->Status(), "0\n");

  ASSERT_NO_FATAL_FAILURE(ExpectServiceRuns(ReadAll(newer_ / "lin/x86_64/krlinsdr")));
  Process version;
  ASSERT_TRUE(version.Start(Launch{Programs() / "krlinsdr", {}, root_}, {"--version"}));
  version.CloseInput();
  const std::vector<std::string> seen = version.ReadToEnd();
  EXPECT_EQ(version.WaitForExit(), 0) << testing::PrintToString(seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].rfind("krlinsdr (", 0), 0u) << seen[0];
  // The node registered again with a proof of its old key: its key was trusted once, at the
  // installation, and never refused.
  std::vector<std::string> traced;
  for (const auto& entry : fs::directory_iterator(product_ / "log")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) traced.push_back(line);
  }
  const auto count = [&](const char* text) {
    return std::count_if(traced.begin(), traced.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("on its first use"), 1) << testing::PrintToString(traced);
  EXPECT_EQ(count("did not prove its key"), 0) << testing::PrintToString(traced);
  // Nothing of the upgrade's own folders is left.
  for (const char* folder : {"upgrade", "earlier"}) {
    EXPECT_FALSE(fs::exists(product_ / folder)) << folder;
  }
  EXPECT_EQ(MachineListing(), machine_);
}

// A media file that cannot be read (a dangling link in its place) fails the copy: the upgrade
// keeps the earlier programs whole and starts the earlier service again.
TEST_F(NewerMediaTest, AFailedCopyKeepsTheEarlierBuildAndStartsItAgain) {
  fs::remove(newer_ / "lin/x86_64/krlinjob");
  fs::create_symlink(folder_.path() / "gone", newer_ / "lin/x86_64/krlinjob");
  std::unique_ptr<InstallerRun> run = NewRun(newer_);
  ASSERT_NO_FATAL_FAILURE(AnswerUpgrade(run.get()));
  ASSERT_NO_FATAL_FAILURE(ExpectFinal(run.get(), "Upgrade Failed", "upgrade_failed.txt"));
  ASSERT_TRUE(run->Keys({"F10"}));
  EXPECT_NE(run->Status(), "0\n");

  EXPECT_EQ(Tree(Programs()), earlierPrograms_);
  ASSERT_NO_FATAL_FAILURE(ExpectServiceRuns(ReadAll(media_ / "lin/x86_64/krlinsdr")));
  for (const char* folder : {"upgrade", "earlier"}) {
    EXPECT_FALSE(fs::exists(product_ / folder)) << folder;
  }
}

// The same fault in a new installation names its step and leaves the root and the folder as
// they were.
TEST_F(MediaInstallTest, AFailedCopyNamesItsStepAndRemovesWhatTheRunLaidDown) {
  fs::remove(media_ / "lin/x86_64/krlinjob");
  fs::create_symlink(folder_.path() / "gone", media_ / "lin/x86_64/krlinjob");
  std::unique_ptr<InstallerRun> run = NewRun(media_);
  ASSERT_NO_FATAL_FAILURE(AnswerInstall(run.get()));
  ASSERT_TRUE(run->Answer("Ready to Install", {"F10"}));
  ASSERT_NO_FATAL_FAILURE(ExpectFinal(run.get(), "Installation Failed", "install_failed.txt"));
  ASSERT_TRUE(run->Keys({"F10"}));
  EXPECT_NE(run->Status(), "0\n");

  EXPECT_EQ(Tree(root_), rootBefore_);
  EXPECT_EQ(Tree(parent_), parentBefore_);
  EXPECT_EQ(MachineListing(), machine_);
}

// Escape on the folder screen gives the script 118: it says that setup stopped and ends with
// that status, having laid down nothing.
TEST_F(MediaInstallTest, EscapeOnTheFolderScreenStopsTheRunWithItsStatus) {
  std::unique_ptr<InstallerRun> run = NewRun(media_);
  ASSERT_TRUE(run->Answer("English", {"Enter"}));
  ASSERT_TRUE(run->Answer("Licence Agreement", {"F10"}));
  ASSERT_TRUE(run->Answer("Install the product", {"Enter"}));
  ASSERT_TRUE(run->Answer("Install to:", {"Escape"}));
  ASSERT_TRUE(run->Answer("Setup Stopped", {}));
  ExpectScreen(run.get(), "stopped.txt");
  ASSERT_TRUE(run->Keys({"F10"}));
  EXPECT_EQ(run->Status(), "118\n");
  EXPECT_EQ(Tree(root_), rootBefore_);
  EXPECT_EQ(Tree(parent_), parentBefore_);
}
