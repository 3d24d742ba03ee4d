// The upgrade of an earlier product's catalog server, end to end: the tests' installer front end
// runs the installation script beneath a root of the test's own, where the earlier product lies
// under service control with its older catalog and two backup-to-disk volumes. The script finds
// it, sets it aside, lays the new node's system profile and takes the volumes and the catalog
// into the new node; that node then serves the old catalog's jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "catalog_fixture.h"
#include "catalog_service.h"
#include "ins/module.h"
#include "kernel_tree.h"
#include "old_catalog.h"
#include "program_tree.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kPassword[] = "Kept-0ut-Of-Traces";
constexpr char kUser[] = "admin";
constexpr char kService[] = "Reelkeep";
// The earlier product's classes: the root, the home container, a user's home, a backup job and
// its medium.
constexpr uint32_t kOldRoot = 0x100;
constexpr uint32_t kOldHomes = 0x200;
constexpr uint32_t kOldUserHome = 0x205;
constexpr uint32_t kOldBackupJob = 0x501;
constexpr uint32_t kOldMedia = 0x500;
constexpr const char* kJobs[] = {"Nightly", "Weekly"};

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line of the files below the folder.
std::vector<std::string> LinesBelow(const fs::path& folder) {
  std::vector<std::string> lines;
  if (!fs::exists(folder)) return lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// An entry's kind, size and change time, or "absent".
std::string Stamp(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "absent";
  return std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

// The system's own folders that the kit would reach if nothing rooted it, each with every entry
// below it.
std::map<std::string, std::string> SystemListing() {
  std::vector<fs::path> folders = {"/usr/local",       "/etc/init.d", "/etc/rc.d",
                                   "/etc/rc2.d",       "/etc/rc3.d",  "/etc/rc5.d",
                                   "/var/lock/subsys", "/srv",        "/opt"};
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / "Desktop");
  std::map<std::string, std::string> listing;
  for (const fs::path& folder : folders) {
    listing[folder.string()] = Stamp(folder);
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      listing[walk->path().string()] = Stamp(walk->path());
    }
  }
  return listing;
}

// The older catalog: under the administrator's home two backup jobs, each with the medium it
// wrote.
old_catalog::OldCatalog JobsCatalog() {
  old_catalog::OldCatalog c;
  c.Object(0, kOldRoot, DTB_CVT_NONE, "Old root");
  c.Object(1, kOldHomes, 0, "Home");
  c.Object(2, kOldUserHome, 1, std::string("Home of ") + kUser);
  uint32_t next = 3;
  for (const char* job : kJobs) {
    const uint32_t jobRecord = next++;
    c.Object(jobRecord, kOldBackupJob, 2, job);
    const uint32_t medium = next++;
    c.Object(medium, kOldMedia, jobRecord, std::string(job) + " tape");
    c.MediaControl(medium, std::vector<uint8_t>(DTB_CVT_MEDIA_CONTROL_BYTES));
  }
  return c;
}

// The script as an installer runs it over an earlier product: found, begun, its programs
// removed, the new node's profile laid with "filObj" and "prof", the volumes and the catalog
// taken into it, ended. {tree}, {port} and {password} stand for the new node's.
constexpr char kUpgradeScript[] = R"(number main() {
  string folder = "";
  number kind = 0;
  error status = 0;
  object f("filObj") = new();
  object p("prof") = new();
  status = insUpgradeGetDefaultPath(folder);
  echonl("found $1 $2", status, folder);
  status = insGetUpgradeType(folder, kind);
  echonl("kind $1 $2", status, kind);
  status = insUpgradeBegin(folder);
  echonl("begin $1", status);
  status = insUpgradePhase1();
  echonl("phase1 $1", status);
  f.setPathMap(17, "{tree}");
  f.createDirectory(17, "config");
  f.createFile(17, "config/krconfig.ini");
  p.openProfile(17, "config/krconfig.ini");
  p.putProfileString("configuration", "port", "{port}");
  p.putProfileString("configuration", "bindTo", "localhost");
  p.putProfileString("configuration", "isDatabaseServer", "yes");
  p.putProfileString("configuration", "initialAdminPassword", "{password}");
  p.putProfileString("modules", "sup.catalog", "catalog,dtb");
  p.putProfileString("debug", "debugOutput", "DTB,DTBCVT,RESOURCE");
  status = insUpgradePhase2(p.handle(), "{tree}/database");
  echonl("phase2 $1", status);
  p.closeProfile();
  status = insUpgradeEnd();
  echonl("end $1", status);
  return 0;
}
)";

std::string UpgradeScript(const fs::path& tree, uint32_t port) {
  const std::pair<std::string, std::string> fills[] = {
      {"{tree}", tree.string()}, {"{port}", std::to_string(port)}, {"{password}", kPassword}};
  std::string script = kUpgradeScript;
  for (const auto& [mark, value] : fills) {
    for (size_t at = script.find(mark); at != std::string::npos; at = script.find(mark, at)) {
      script.replace(at, mark.size(), value);
      at += value.size();
    }
  }
  return script;
}

class EarlierProductTest : public testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    front_ = std::make_unique<InstallTree>(port, std::vector<std::string>{"krsysins"});
    const fs::path built = catalog_fixture::ProgramDirectory();
    const fs::path bin = front_->Bin();
    // Phase 2 serves the new catalog in the front end's process to convert the old one into it.
    fs::copy_file(built / "libkrlindtb.so", bin / "libkrlindtb.so");
    for (const std::string& catalog :
         {std::string("krxxxdtb.msg"), std::string("kr") + kInsMessageCatalog + ".msg"}) {
      fs::copy_file(built / catalog, bin / "resource" / catalog);
    }
    // The front end runs as the machine's catalog server: the catalog instance that phase 2
    // starts in its process is served there, and takes its first administrator password from
    // the process's own profile.
    std::ofstream(front_->Profile())
        << "[configuration]\nport=" << port
        << "\nbindTo=localhost\nisDatabaseServer=yes\ninitialAdminPassword=" << kPassword
        << "\n[debug]\ndebugOutput=INSTALL,DTB,DTBCVT,PROF,RUNTIME\n";
    // The new node: its programs as the installer copied them, its profile still to be laid.
    node_ = std::make_unique<catalog_service::CatalogService>();
    fs::remove(node_->tree().Profile());
    jobs_ = std::make_unique<InstallTree>(node_->port(), std::vector<std::string>{"krlinjob"});
    fs::copy_file(built / "krxxxdtb.msg", jobs_->Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(jobs_->Profile())
        << "[configuration]\nport=" << node_->port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << node_->port()
        << "\n[debug]\ndebugOutput=\n";
    passwordFile_ = jobs_->Path() / "pw";
    std::ofstream(passwordFile_) << kPassword << "\n";
    fs::permissions(passwordFile_, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_NO_FATAL_FAILURE(LayEarlierProduct());
  }

  // The earlier catalog server beneath the root: its profile with a volume of each record
  // version outside its folder, its catalog, a volume file of its own, its programs and its
  // service's start script with its run-level links.
  void LayEarlierProduct() {
    const fs::path root = front_->Root();
    old_ = root / "usr/local/reelkeep";
    b2d_ = root / "var/b2d";
    vol2_ = root / "srv/vol2";
    WriteFile(old_ / "reelkeep.ini",
              "[configuration]\ncreateZone=yes\n"
              "[modules]\ndevice=b2d1\n[b2d1]\nmodule=DSK.lan\nvolumePath=" +
                  b2d_.string() + "\n[VirtualDiskDevices]\nvdd.1=vol2\n[vol2]\nvolumePath=" +
                  vol2_.string() + "\n");
    WriteFile(old_ / "rktapdev.ini", "");
    WriteFile(old_ / "rkldrdev.ini", "");
    fs::create_directories(old_ / "database");
    JobsCatalog().Write(old_ / "database", 6);
    WriteFile(old_ / "kr$dsk01.dat", "volume one");
    WriteFile(b2d_ / "kr$dsk02.dat", "volume two");
    WriteFile(vol2_ / "kr$dsk03.dat", "volume three");
    WriteFile(old_ / "bin/rkserver", "#!/bin/sh\nexit 0\n");
    fs::permissions(old_ / "bin/rkserver", fs::perms::owner_all);
    WriteFile(old_ / "bin/lib/rkdev.so", "module");
    fs::create_directories(root / "etc/init.d");
    fs::create_directories(root / "etc/rc3.d");
    fs::create_symlink("../../usr/local/reelkeep/bin/rkserver", root / "etc/init.d" / kService);
    fs::create_symlink(std::string("../init.d/") + kService,
                       root / "etc/rc3.d" / (std::string("S99") + kService));
    fs::create_symlink(std::string("../init.d/") + kService,
                       root / "etc/rc3.d" / (std::string("K10") + kService));
  }

  // krlinjob as the administrator to its end: its exit status and its lines.
  int Job(const std::vector<std::string>& command, std::vector<std::string>* lines) {
    std::vector<std::string> arguments{"--user", kUser, "--password-file", passwordFile_.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    Process job;
    EXPECT_TRUE(job.Start(jobs_->Bin() / "krlinjob", arguments));
    job.CloseInput();
    *lines = job.ReadToEnd();
    return job.WaitForExit();
  }

  std::unique_ptr<InstallTree> front_;
  std::unique_ptr<catalog_service::CatalogService> node_;
  std::unique_ptr<InstallTree> jobs_;
  fs::path passwordFile_;
  fs::path old_;
  fs::path b2d_;
  fs::path vol2_;
};

TEST_F(EarlierProductTest, ACatalogServerIsUpgradedAndTheNewNodeServesItsJobs) {
  const std::map<std::string, std::string> before = SystemListing();
  WriteFile(front_->Path() / "scripts" / "install.scr",
            UpgradeScript(node_->tree().Path(), node_->port()));
  Process front;
  ASSERT_TRUE(front.Start(front_->Bin() / "krsysins", {}));
  const std::vector<std::string> lines = front.ReadToEnd();
  ASSERT_EQ(front.WaitForExit(), 0) << testing::PrintToString(lines);
  const std::vector<std::string> expected = {
      "found 0 /usr/local/reelkeep\r",
      "kind 0 1\r",
      "begin 0\r",
      "phase1 0\r",
      "phase2 0\r",
      "end 0\r",
      "event 1",
      "event 2",
  };
  EXPECT_EQ(lines, expected) << testing::PrintToString(LinesBelow(front_->Path() / "log"));

  // Of the earlier product only the volume file in its folder is left; the other volumes'
  // files are where they were, and its service is gone with its run-level links.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(old_)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"kr$dsk01.dat"});
  EXPECT_EQ(ReadFile(old_ / "kr$dsk01.dat"), "volume one");
  EXPECT_EQ(ReadFile(b2d_ / "kr$dsk02.dat"), "volume two");
  EXPECT_EQ(ReadFile(vol2_ / "kr$dsk03.dat"), "volume three");
  const fs::path root = front_->Root();
  for (const fs::path& entry :
       {root / "etc/init.d" / kService, root / "etc/rc3.d" / (std::string("S99") + kService),
        root / "etc/rc3.d" / (std::string("K10") + kService)}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << entry;
  }

  // The new node starts from its tree over the converted catalog.
  Process service;
  ASSERT_NO_FATAL_FAILURE(node_->Start(&service));
  std::vector<std::string> shown;
  EXPECT_EQ(Job({"show", "history"}, &shown), 0) << testing::PrintToString(shown);
  for (const char* job : kJobs) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::string("== ") + job), shown.end())
        << job << ": " << testing::PrintToString(shown);
  }
  node_->Stop(&service);

  // The node's profile lists both volumes under the device controller's modules.
  const std::string profile = ReadFile(node_->tree().Profile());
  for (const std::string& line :
       {"[b2d1]\nvolumePath=" + b2d_.string() + "\n", "[vol2]\nvolumePath=" + vol2_.string() + "\n",
        std::string("dcs.1=b2d1,dsk\n"), std::string("dcs.2=vol2,dsk\n")}) {
    EXPECT_NE(profile.find(line), std::string::npos) << line << " in\n" << profile;
  }

  EXPECT_EQ(SystemListing(), before);
  // The login's password reaches no trace line of either process, nor their output.
  std::vector<std::string> traced = LinesBelow(front_->Path() / "log");
  // The kit traced its work there, the login among it.
  EXPECT_NE(std::find_if(traced.begin(), traced.end(),
                         [](const std::string& line) {
                           return line.find("/usr/local/reelkeep") != std::string::npos;
                         }),
            traced.end());
  const std::vector<std::string> nodeLines = node_->LogLines();
  traced.insert(traced.end(), nodeLines.begin(), nodeLines.end());
  traced.insert(traced.end(), lines.begin(), lines.end());
  traced.insert(traced.end(), service.Seen().begin(), service.Seen().end());
  for (const std::string& line : traced) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

}  // namespace
