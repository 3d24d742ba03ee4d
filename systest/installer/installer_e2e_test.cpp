// The installer over an installed product, end to end: a driver in the order the installation
// wizard calls the installer, running beneath a root of the test's own. The product is a laid
// out node tree with its programs in lin/x86_64, under service control through a link in that
// root's /etc/init.d; the driver finds it by the link, adds files, upgrades its programs with
// the service stopped and started again around the copies, and removes what it added. Every
// path the OS layer writes meanwhile is recorded through the system-call seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "handle_fixture.h"
#include "ins++/kinstaller.h"
#include "kernel_tree.h"
#include "osux_fixture.h"
#include "osuxcall_int.h"
#include "program_tree.h"
#include "service_root.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "svcblock_fixture.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Launch;
using program_tree::Process;

constexpr char kService[] = "KRBackup";
constexpr char kRootVariable[] = "KR_SERVICE_ROOT";
constexpr auto kRunBound = std::chrono::minutes(5);
constexpr auto kJobBound = std::chrono::minutes(10);
// The folders the running node itself writes: its logs, catalog, data and virtual media.
constexpr const char* kNodeFolders[] = {"log", "database", "data", "d2d"};

using service_root::Digest;
using service_root::Ended;
using service_root::ReadAll;
using service_root::WriteAll;

// ---- The paths the OS layer writes, as the system-call seam sees them ----

// Each path made, written, renamed, removed or changed while recording, resolved to where it
// lies (its folder's symbolic links followed), so a path beneath the root prefix that leads
// back out of it shows where it really is.
class WriteRecord {
 public:
  static WriteRecord& Instance() {
    static WriteRecord record;
    return record;
  }

  void Start() {
    std::lock_guard<std::mutex> hold(mutex_);
    paths_.clear();
    table_ = osux::DefaultSystemCalls();
    table_.open = [](const char* path, int flags, mode_t mode) {
      if (Writes(flags)) Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().open(path, flags, mode);
    };
    table_.openat = [](int directory, const char* path, int flags, mode_t mode) {
      if (Writes(flags)) Instance().Add(directory, path);
      return osux::DefaultSystemCalls().openat(directory, path, flags, mode);
    };
    table_.openat2 = [](int directory, const char* path, const open_how* how) {
      if (Writes(static_cast<int>(how->flags))) Instance().Add(directory, path);
      return osux::DefaultSystemCalls().openat2(directory, path, how);
    };
    table_.mkostemp = [](char* pattern, int flags) {
      int made = osux::DefaultSystemCalls().mkostemp(pattern, flags);
      Instance().Add(AT_FDCWD, pattern);
      return made;
    };
    table_.fopen = [](const char* path, const char* mode) {
      if (std::string(mode).find_first_of("wa+") != std::string::npos) {
        Instance().Add(AT_FDCWD, path);
      }
      return osux::DefaultSystemCalls().fopen(path, mode);
    };
    table_.rename = [](const char* from, const char* to) {
      Instance().Add(AT_FDCWD, from);
      Instance().Add(AT_FDCWD, to);
      return osux::DefaultSystemCalls().rename(from, to);
    };
    table_.unlink = [](const char* path) {
      Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().unlink(path);
    };
    table_.unlinkat = [](int directory, const char* path, int flags) {
      Instance().Add(directory, path);
      return osux::DefaultSystemCalls().unlinkat(directory, path, flags);
    };
    table_.mkdir = [](const char* path, mode_t mode) {
      Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().mkdir(path, mode);
    };
    table_.rmdir = [](const char* path) {
      Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().rmdir(path);
    };
    table_.chmod = [](const char* path, mode_t mode) {
      Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().chmod(path, mode);
    };
    table_.symlink = [](const char* target, const char* path) {
      Instance().Add(AT_FDCWD, path);
      return osux::DefaultSystemCalls().symlink(target, path);
    };
    osux::SetSystemCalls(&table_);
  }

  std::vector<fs::path> Stop() {
    osux::RestoreSystemCalls();
    std::lock_guard<std::mutex> hold(mutex_);
    return paths_;
  }

 private:
  static bool Writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

  void Add(int directory, const char* path) {
    if (path == nullptr) return;
    fs::path whole = path;
    if (whole.is_relative()) {
      std::error_code ignored;
      const fs::path base =
          directory == AT_FDCWD
              ? fs::current_path(ignored)
              : fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(directory), ignored);
      whole = base / whole;
    }
    std::error_code ignored;
    fs::path folder = fs::weakly_canonical(whole.parent_path(), ignored);
    if (folder.empty()) folder = whole.parent_path();
    std::lock_guard<std::mutex> hold(mutex_);
    paths_.push_back(folder / whole.filename());
  }

  std::mutex mutex_;
  osux::SystemCalls table_{};
  std::vector<fs::path> paths_;
};

bool Beneath(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// ---- The fixture ----

class InstallerEndToEndTest : public osux_fixture::OsRootTest {
 protected:
  void SetUp() override {
    product_ = folder_.path() / "product";
    root_ = folder_.path() / "root";
    // The driver runs from the installation medium, as the wizard does: its own tree.
    media_ = driver_.Root();
    port_ = kernel_tree::FreePort();
    ASSERT_NE(port_, 0u);
    ASSERT_NO_FATAL_FAILURE(LayProduct());
    ASSERT_NO_FATAL_FAILURE(MakeRoot());
    ASSERT_NO_FATAL_FAILURE(MakeMedia());
    // The started service leaves its starter behind; as subreaper this test reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(setenv(kRootVariable, root_.c_str(), 1), 0);
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxins.msg",
                  driver_.Program().parent_path() / "resource" / "krxxxins.msg");
    const uint32_t ownPort = kernel_tree::FreePort();
    ASSERT_NE(ownPort, 0u);
    ASSERT_EQ(driver_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(ownPort)),
              SVC_OK);
    SetRoot(root_);
  }

  void TearDown() override {
    installer_.reset();
    WriteRecord::Instance().Stop();
    // Every service process the test saw, and the one the block names now: a test that failed
    // half-way must not leave a node running.
    SERVICE_CONTROL_BLOCK block{};
    if (Block(&block) && block.processId > 0) seen_.push_back(static_cast<pid_t>(block.processId));
    for (const pid_t pid : seen_) {
      if (pid <= 0 || pid == getpid() || Ended(pid)) continue;
      kill(pid, SIGKILL);
      handle_fixture::WaitUntil([&] { return Ended(pid); });
    }
    svcblock_fixture::RemoveBlocks(root_ / "var/run");
    unsetenv(kRootVariable);
    OsRootTest::TearDown();
    driver_.Stop();
  }

  fs::path Programs() const { return product_ / "lin" / "x86_64"; }

  // A node tree as scripts/lay-tree makes it.
  void LayProduct() {
    Process layout;
    ASSERT_TRUE(layout.Start(
        Launch{KR_LAY_TREE, {}, {}},
        {catalog_fixture::ProgramDirectory().string(), product_.string(), std::to_string(port_)}));
    layout.CloseInput();
    layout.ReadToEnd();
    ASSERT_EQ(layout.WaitForExit(), 0) << testing::PrintToString(layout.Seen());
    std::getline(std::ifstream(product_ / "admin.password"), password_);
    ASSERT_FALSE(password_.empty());
  }

  // The system folders service control reaches beneath the root.
  void MakeRoot() { service_root::Make(root_, folder_.path(), folder_.path() / "service.out"); }

  // The installation medium's program folder: the new build's programs, a document, a help page
  // and a message catalog.
  void MakeMedia() {
    const fs::path programs = media_ / "lin" / "x86_64";
    fs::create_directories(programs);
    for (const char* file : {"krlinsdr", "libkrlinsup.so", "krxxxins.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / file, programs / file);
    }
    WriteAll(programs / "guide.txt", "How to back up a machine.\n");
    WriteAll(programs / "index.htm", "<h1>Help</h1>\n");
  }

  std::string ServiceOutput() const { return ReadAll(folder_.path() / "service.out"); }

  bool Block(SERVICE_CONTROL_BLOCK* block) const {
    std::error_code ignored;
    if (!fs::exists(root_ / "var/run", ignored)) return false;
    const auto blocks = svcblock_fixture::Blocks(root_ / "var/run");
    const auto found = blocks.find((Programs() / "krlinsdr").string());
    if (found == blocks.end()) return false;
    *block = found->second;
    return true;
  }

  pid_t ServicePid() {
    SERVICE_CONTROL_BLOCK block{};
    if (!Block(&block)) return -1;
    seen_.push_back(static_cast<pid_t>(block.processId));
    return seen_.back();
  }

  uint32_t ServiceState() const {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, kService, &state), SVC_OK);
    return state;
  }

  // The product's files (their digests) and link targets, without what the node itself writes.
  std::map<std::string, std::string> ProductFiles() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(product_);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), product_).string();
      if (it.depth() == 0 && std::find(std::begin(kNodeFolders), std::end(kNodeFolders),
                                       relative) != std::end(kNodeFolders)) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        files[relative] = "-> " + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        files[relative + "/"] = "";
      } else {
        files[relative] = Digest(ReadAll(it->path()));
      }
    }
    return files;
  }

  // Selects the section of the script and runs it to its end: the code its end threw, 0 none.
  // The run is watched as the wizard watches it, by asking whether it is complete, and its
  // rules are cleared after it, since a selection adds to the rules selected before.
  unsigned int RunSection(const char* section) {
    struct Clear {
      KINS::KInstaller* installer;
      ~Clear() { installer->Stop(); }
    } clear{installer_.get()};
    try {
      installer_->SelectSection(section);
      installer_->Start();
      const auto deadline = std::chrono::steady_clock::now() + kRunBound;
      while (!installer_->IsComplete()) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "section " << section << " did not end within its bound";
          installer_->Stop();
          return 0xFFFFFFFF;
        }
        std::this_thread::yield();
      }
    } catch (KB::KError const& error) {
      return error.GetCcode();
    }
    return 0;
  }

  // krlinjob of the product's tree as the administrator, to its end.
  int Job(const std::vector<std::string>& command, std::vector<std::string>* lines) {
    return service_root::Job(Programs(), root_, folder_.path() / "password", password_, command,
                             kJobBound, lines);
  }

  osux_fixture::TempDir folder_;
  fs::path product_;
  fs::path root_;
  fs::path media_;
  uint32_t port_ = 0;
  std::string password_;
  kernel_tree::KernelTree driver_;
  std::unique_ptr<KINS::KInstaller> installer_;
  std::vector<pid_t> seen_;
};

constexpr char kScript[] =
    "[addFiles]\n"
    "copy,10=guide.txt,installrootx86_64,doc\n"
    "copy,20=index.htm,installrootx86_64,help\n"
    "copy,30=krxxxins.msg,installrootx86_64,resource\n"
    "[upgrade]\n"
    "service,10=stop\n"
    "copy,20=krlinsdr,installrootx86_64,rootx86_64\n"
    "copy,30=libkrlinsup.so,installrootx86_64,rootx86_64\n"
    "service,40=startIfStopped\n"
    "[remove]\n"
    "service,10=stop\n"
    "execute,20=rm -r -- $doc$ $help$ $resource$\n";

TEST_F(InstallerEndToEndTest, FindsTheProductAddsUpgradesAndRemovesWithinItsTreeAndRoot) {
  const fs::path program = Programs() / "krlinsdr";
  ASSERT_EQ(SvcCreateService(nullptr, kService, nullptr, nullptr, program.c_str()), SVC_OK);
  ASSERT_EQ(SvcStartService(nullptr, kService), SVC_OK) << ServiceOutput();
  ASSERT_EQ(ServiceState(), uint32_t{SVC_SERVICE_STATE_RUNNING});
  // A job made before the installer runs, which the upgraded service must still know.
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Before", "%databaseMachine%/Catalog database"}, &lines), 0)
      << testing::PrintToString(lines);
  const std::map<std::string, std::string> before = ProductFiles();
  const pid_t oldPid = ServicePid();
  ASSERT_GT(oldPid, 0);
  struct stat oldProgram {};
  ASSERT_EQ(stat(program.c_str(), &oldProgram), 0);

  // The wizard's order: find the product by its service link, then run sections of a script.
  WriteAll(folder_.path() / "install.ini", kScript);
  WriteRecord::Instance().Start();
  installer_ = std::make_unique<KINS::KInstaller>();
  ASSERT_NO_THROW(installer_->LocateInstalledProduct());
  EXPECT_EQ(std::string(static_cast<char const*>(KB::KUtil::GetPathMap(41))),
            Programs().string() + "/");
  ASSERT_NO_THROW(installer_->Load((folder_.path() / "install.ini").c_str()));

  ASSERT_EQ(RunSection("addFiles"), 0u);
  EXPECT_EQ(ReadAll(product_ / "doc" / "guide.txt"), "How to back up a machine.\n");
  EXPECT_EQ(ReadAll(product_ / "help" / "index.htm"), "<h1>Help</h1>\n");
  EXPECT_EQ(Digest(ReadAll(product_ / "resource" / "krxxxins.msg")),
            Digest(ReadAll(media_ / "lin" / "x86_64" / "krxxxins.msg")));
  EXPECT_EQ(ServicePid(), oldPid) << "adding files leaves the service running";

  ASSERT_EQ(RunSection("upgrade"), 0u) << ServiceOutput();
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return Ended(oldPid); }))
      << "the old service process still runs";
  EXPECT_EQ(ServiceState(), uint32_t{SVC_SERVICE_STATE_RUNNING});
  const pid_t newPid = ServicePid();
  ASSERT_GT(newPid, 0);
  EXPECT_NE(newPid, oldPid);
  // The running service is the new build: the file the copy put in place, not the old one.
  struct stat newProgram {};
  struct stat running {};
  ASSERT_EQ(stat(program.c_str(), &newProgram), 0);
  ASSERT_EQ(stat(("/proc/" + std::to_string(newPid) + "/exe").c_str(), &running), 0);
  EXPECT_NE(newProgram.st_ino, oldProgram.st_ino);
  EXPECT_EQ(running.st_ino, newProgram.st_ino);
  EXPECT_EQ(Digest(ReadAll(program)), Digest(ReadAll(media_ / "lin" / "x86_64" / "krlinsdr")));
  {
    Process version;
    ASSERT_TRUE(version.Start(Launch{program, {}, root_}, {"--version"}));
    version.CloseInput();
    const std::vector<std::string> seen = version.ReadToEnd();
    EXPECT_EQ(version.WaitForExit(), 0) << testing::PrintToString(seen);
    EXPECT_FALSE(seen.empty());
  }
  ASSERT_EQ(Job({"show", "history"}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Before") != std::string::npos;
  })) << testing::PrintToString(lines);

  ASSERT_EQ(RunSection("remove"), 0u) << ServiceOutput();
  const std::vector<fs::path> written = WriteRecord::Instance().Stop();
  EXPECT_EQ(ServiceState(), uint32_t{SVC_SERVICE_STATE_STOPPED});
  EXPECT_TRUE(handle_fixture::WaitUntil([&] { return Ended(newPid); }));
  EXPECT_EQ(ProductFiles(), before);

  // Every path written lies in the product's tree, beneath the root, or in the medium's tree
  // the driver runs from (its log); none in the machine's /etc.
  const fs::path product = fs::canonical(product_);
  const fs::path root = fs::canonical(root_);
  const fs::path medium = fs::canonical(media_);
  EXPECT_FALSE(written.empty());
  bool productWritten = false;
  for (const fs::path& path : written) {
    productWritten = productWritten || Beneath(path, product);
    EXPECT_TRUE(Beneath(path, product) || Beneath(path, root) || Beneath(path, medium)) << path;
    EXPECT_FALSE(Beneath(path, "/etc")) << path;
  }
  EXPECT_TRUE(productWritten);
}

}  // namespace
