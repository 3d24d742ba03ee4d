// An installation-style script run end to end by krlincsc beside a running node: it creates
// the product's folders and copies its files in the background beneath the installation
// target, writes the product's profile and reads it back, makes a desktop link, installs a
// service, logs in to the node's catalog, creates a virtual library with two storage folders
// and a weekly job on lib1's drive, and answers the operator question a client of the test
// raised there. The script host runs beneath a root of the test's own, so the service and
// the link land there, never in the machine's own folders.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::NodeTest;
using node_fixture::ReadFile;

constexpr uint32_t kQuestion = 7771;
constexpr uint32_t kRetryOrCancel = 0x2 | 0x4;
constexpr uint32_t kRetry = 0x2;
constexpr char kDrive[] = "lib1 - Device 1";

// Each step that fails tells its number and status and ends the script with the number.
constexpr char kScript[] = R"(error step(error e, number n) {
  if (e) echonl("step $1 failed with $2", n, e);
  return e;
}

number main() {
  object f("filObj"); object p("prof"); object d("dskObj"); object s("svcObj");
  object c("dtbConn"); object al("alrtObj"); object o("dtbObj"); object lib2("vldObj");
  object job("dtbObj"); string m; string lib;
  error e; string a; string b; number t; number added; number done; number v; number i;
  number found;
  f = new(); p = new(); d = new(); s = new(); c = new();
  if (step(f.setPathMap(LC_INSTALL_TO, "@DEST@"), 1)) return 1;
  if (step(f.createDirectory(LC_INSTALL_TO, "bin"), 2)) return 2;
  if (step(f.createDirectory(LC_INSTALL_TO, "config"), 3)) return 3;
  f.asyncCopyAdd(0, LC_INSTALL_TO, "bin/krlincad", LC_ABSOLUTE, "@SOURCE@/krlincad");
  f.asyncCopyAdd(0, LC_INSTALL_TO, "bin/krlinsdr", LC_ABSOLUTE, "@SOURCE@/krlinsdr");
  f.asyncCopyAdd(0, LC_INSTALL_TO, "readme.txt", LC_ABSOLUTE, "@SOURCE@/readme.txt");
  t = now() + 120;
  while (f.asyncCopyIsComplete(e, a, b) == 0 && now() < t) { }
  if (step(e, 4)) return 4;
  f.asyncCopyGetCounts(added, done);
  if (added != 3 || done != 3) { echonl("copies: $1 of $2", done, added); return 5; }
  if (step(f.createFile(LC_INSTALL_TO, "config/product.ini"), 6)) return 6;
  if (step(p.openProfile(LC_INSTALL_TO, "config/product.ini"), 7)) return 7;
  p.putProfileString("product", "installedTo", "@DEST@");
  p.putProfileNumber("product", "version", 255, 1);
  if (step(p.closeProfile(), 8)) return 8;
  p.openProfile(LC_INSTALL_TO, "config/product.ini");
  p.getProfileString("product", "installedTo", a);
  p.getProfileNumber("product", "version", v);
  p.closeProfile();
  if (a != "@DEST@" || v != 255) { echonl("profile read back $1 $2", a, v); return 9; }
  if (step(d.createDesktopLink("@DEST@/bin/krlincad", "@DEST@/resource",
                               "Backup Administrator", "Administer the backup node"), 10))
    return 10;
  if (step(s.createService("krinstall", "Backup", "The backup service",
                           "@DEST@/bin/krlinsdr"), 11))
    return 11;
  if (s.isServiceInstalled("krinstall") != 1) return 12;
  if (step(c.login("", "admin", "@PASSWORD@"), 13)) return 13;
  if (c.isLoggedIn() != 1) return 14;
  // A virtual library with two storage folders, and a weekly job writing to lib1's drive.
  o = new(); o.use(c); o.getObject("/Network"); m = o.findFirstChild(0, i);
  lib = "/Network/" + m + "/Devices/lib2";
  if (step(o.createObjectByClassId(lib, 0x260), 20)) return 20;
  lib2 = new(); lib2.use(c);
  if (step(lib2.getObject(lib), 21)) return 21;
  // The node gives a new library a folder of its own; the script sets the two it wants.
  if (step(lib2.clearStorageFolders(), 28)) return 28;
  if (step(lib2.addStorageFolder("@STORE@1", 100, 10), 22)) return 22;
  if (step(lib2.addStorageFolder("@STORE@2", 200, 20), 23)) return 23;
  if (step(lib2.updateObject(), 24)) return 24;
  job = new(); job.use(c);
  if (step(job.createObjectByClassId("/Home/admin/Weekly", 0x340), 25)) return 25;
  job.queueType("repeatedly"); job.maskDayOfWeek(2);
  if (step(job.clearDeviceList(), 29)) return 29;
  if (step(job.addToDeviceList("/Network/" + m + "/Devices/lib1/Drives/lib1 - Device 1"), 26))
    return 26;
  if (step(job.updateObject(), 27)) return 27;
  // Read back from the catalog through objects of their own.
  lib2 = new(); lib2.use(c); lib2.getObject(lib);
  echonl("folders $1 $2 $3", lib2.getStorageFolderCount(), lib2.getStorageFolderPath(0),
         lib2.getStorageFolderPath(1));
  job = new(); job.use(c); job.getObject("/Home/admin/Weekly");
  echonl("job $1 $2 $3 $4", job.queueType(), job.maskDayOfWeek(), job.getDeviceCount(),
         job.getDeviceName(0));
  // The node's operator question of the test: answered "retry" once it is open.
  al = new();
  if (step(al.use(c), 15)) return 15;
  found = 0 - 1;
  t = now() + 120;
  while (found < 0 && now() < t) {
    al.generateAlertList();
    for (i = 0; i < al.getAlertCount(); i++) if (al.getAlertCode(i) == @CODE@) found = i;
  }
  if (found < 0) return 16;
  if (step(al.respond(found, AF_RETRY), 17)) return 17;
  c.logout();
  return 0;
}
)";

// The node's own program installed as a service beneath the node's root, then stopped by the
// script with one argument: the stop waits until the node has stopped.
constexpr char kStopScript[] = R"(number main() {
  object s("svcObj"); number state;
  s = new();
  if (s.createService("krnode", "Backup", "The backup service", "@PROGRAM@")) return 1;
  if (s.getServiceStatus("krnode", state)) return 2;
  echonl("before $1", state);
  if (s.stopService("krnode")) return 3;
  if (s.getServiceStatus("krnode", state)) return 4;
  echonl("after $1", state);
  return 0;
}
)";

std::string Replaced(std::string text, const std::string& mark, const std::string& value) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), value);
    at += value.size();
  }
  return text;
}

class InstallScriptTest : public NodeTest {};

TEST_F(InstallScriptTest, AnInstallationScriptCopiesWritesLinksAndInstallsBeneathItsTarget) {
  const fs::path source = folder_.path() / "medium";
  const fs::path dest = folder_.path() / "installed";
  fs::create_directories(source);
  for (const char* program : {"krlincad", "krlinsdr"}) {
    fs::copy_file(catalog_fixture::ProgramDirectory() / program, source / program);
  }
  std::ofstream(source / "readme.txt") << "Read me first.\n";

  // The script host is the first program of a tree of its own, on a port of its own, as an
  // installer is on the machine it installs: a program beside a running node writes only the
  // profiles the node lets it.
  const std::unique_ptr<program_tree::InstallTree> host = ClientTree("krlincsc", port_);
  const uint32_t hostPort = kernel_tree::FreePort();
  ASSERT_NE(hostPort, 0u);
  std::ofstream(host->Profile()) << "[configuration]\nport=" << hostPort
                                 << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << port_
                                 << "\n[debug]\ndebugOutput=\n";
  const fs::path root = host->Root();
  fs::create_directories(root / "etc/init.d");
  passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const fs::path home = root / fs::path(user->pw_dir).relative_path();
  fs::create_directories(home / "Desktop");

  std::string script = Replaced(kScript, "@DEST@", dest.string());
  script = Replaced(script, "@SOURCE@", source.string());
  script = Replaced(script, "@PASSWORD@", password_);
  script = Replaced(script, "@CODE@", std::to_string(kQuestion));
  const fs::path store = folder_.path() / "store";
  for (const char* folder : {"1", "2"}) fs::create_directories(store.string() + folder);
  script = Replaced(script, "@STORE@", store.string());
  const fs::path file = folder_.path() / "install.scr";
  std::ofstream(file) << script;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // The question waits for its answer in a client of its own while the script runs.
  const std::unique_ptr<program_tree::InstallTree> asker = ClientTree("krsysnode", port_);
  program_tree::Process question;
  ASSERT_TRUE(question.Start(asker->Bin() / "krsysnode",
                             {"login:admin:" + password_, "ask:" + std::to_string(kQuestion) + ":" +
                                                              std::to_string(kRetryOrCancel)}));
  question.CloseInput();

  program_tree::Process run;
  ASSERT_TRUE(run.Start(program_tree::Launch{host->Bin() / "krlincsc", {}, root},
                        {"-script=" + file.string()}));
  run.CloseInput();
  std::vector<std::string> lines;
  const int ran = Finish(&run, std::chrono::steady_clock::now() + node_fixture::kJobBound, &lines);
  EXPECT_EQ(ran, 0) << testing::PrintToString(lines);
  // A script that ended early never answers: the question's client is not waited for then.
  if (ran != 0) question.Kill();

  // The library and the job as the catalog hands them back to objects read afresh.
  const std::string folders = "folders 2 " + store.string() + "1 " + store.string() + "2\r";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), folders), 1) << testing::PrintToString(lines);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "job repeatedly 2 1 " + std::string(kDrive) + "\r"), 1)
      << testing::PrintToString(lines);
  for (const char* program : {"krlincad", "krlinsdr"}) {
    EXPECT_TRUE(ReadFile(dest / "bin" / program) == ReadFile(source / program)) << program;
  }
  EXPECT_EQ(ReadFile(dest / "readme.txt"), "Read me first.\n");
  const std::string profile = ReadFile(dest / "config/product.ini");
  EXPECT_NE(profile.find("[product]"), std::string::npos) << profile;
  EXPECT_NE(profile.find("installedTo=" + dest.string() + "\n"), std::string::npos) << profile;
  EXPECT_NE(profile.find("version=0xff\n"), std::string::npos) << profile;
  const std::string link = ReadFile(home / "Desktop/Backup Administrator.desktop");
  EXPECT_NE(link.find("Exec=" + (dest / "bin/krlincad").string() + "\n"), std::string::npos)
      << link;
  EXPECT_NE(link.find("Comment=Administer the backup node\n"), std::string::npos) << link;
  EXPECT_EQ(fs::read_symlink(root / "etc/init.d/krinstall"), dest / "bin/krlinsdr");

  std::vector<std::string> asked;
  EXPECT_EQ(Finish(&question, std::chrono::steady_clock::now() + node_fixture::kJobBound, &asked),
            0);
  EXPECT_EQ(asked, (std::vector<std::string>{"login 0", "ask 0 " + std::to_string(kRetry)}));
}

TEST_F(InstallScriptTest, AServiceStopWithOnlyTheServiceNamedWaitsUntilTheServiceHasStopped) {
  const std::unique_ptr<program_tree::InstallTree> host = ClientTree("krlincsc", port_);
  const uint32_t hostPort = kernel_tree::FreePort();
  ASSERT_NE(hostPort, 0u);
  std::ofstream(host->Profile()) << "[configuration]\nport=" << hostPort
                                 << "\nbindTo=localhost\n[debug]\ndebugOutput=\n";
  // On the node's machine: beneath the root the node itself runs in.
  const fs::path root = tree_ / "root";
  fs::create_directories(root / "etc/init.d");
  const fs::path file = folder_.path() / "stop.scr";
  std::ofstream(file) << Replaced(kStopScript, "@PROGRAM@",
                                  (tree_ / "lin" / "x86_64" / "krlinsdr").string());

  program_tree::Process run;
  ASSERT_TRUE(run.Start(program_tree::Launch{host->Bin() / "krlincsc", {}, root},
                        {"-script=" + file.string()}));
  run.CloseInput();
  std::vector<std::string> lines;
  EXPECT_EQ(Finish(&run, std::chrono::steady_clock::now() + node_fixture::kJobBound, &lines), 0)
      << testing::PrintToString(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"before 4\r", "after 1\r"}));
  // The state read right after the stop is "stopped" (1), not "stopping" (3): the stop waited.
  // The node then ends cleanly.
  service_->ReadToEnd();
  EXPECT_EQ(service_->WaitForExit(), 0) << testing::PrintToString(service_->Seen());
}

}  // namespace
