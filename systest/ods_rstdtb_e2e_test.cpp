// The catalog restore from a medium between two nodes, end to end: node A, the catalog server,
// runs the data stream with its catalog agent beside the device controller. krlinjob backs up
// the agent's 1,000 files of node B and A's catalog object onto A's file drive; a catalog
// restore job of the catalog then has A's device controller read that medium and hand its
// catalog object, and nothing else, to A's own data stream, whose catalog agent puts the
// catalog's files beside the live ones as the "rst " set for the next start. That set is, byte
// for byte, the one the ordinary restore of the same object gives; that restore brings every
// file back whole, each object reported complete once, and the drive's task ends once at the
// end of the list. A medium guarded by a password or by encryption is refused to a wrong password
// or passphrase with nothing delivered. SIGTERM stops both nodes with nothing left unreleased.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "dtb/catalogbackup.h"
#include "ods_backup_fixture.h"
#include "sup/scramble.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using ods_backup::Ended;
using ods_backup::kFiles;
using ods_backup::kJob;
using ods_backup::ParseEnded;
using program_tree::InstallTree;

constexpr char kCatalogObject[] = "%databaseMachine%/Catalog database";
constexpr char kRestored[] = "rst ";
// The catalog restore job and its settings: the medium's password, then the passphrase.
constexpr char kRestoreCatalogClass[] = "35a";
constexpr char kRestoreSettings[] = "20010219";
constexpr size_t kRestoreSettingsBytes = 512;
constexpr size_t kPasswordBytes = 128;
constexpr char kRun[] = "40000";
constexpr uint32_t kWrongPassword = 4412;
constexpr uint32_t kWrongPassphrase = 6026;
constexpr uint32_t kNoCatalogObject = 4415;
// The device controller traces each signal it sends as "Dcs: Signal CODE" with the code in eight
// hex digits.
constexpr char kSignal[] = "Dcs: Signal ";
constexpr char kCatalogRestoreBegin[] = "00000050";     // 80
constexpr char kCatalogRestoreEnd[] = "00000051";       // 81
constexpr char kTaskFinished[] = "00000044";            // 68
constexpr char kObjectComplete[] = "00000027";          // 39
constexpr char kObjectFailed[] = "00000026";            // 38
constexpr char kDeviceEnd[] = "00000023";               // 35
constexpr char kListEnd[] = "Rst: End of objects (2)";  // the catalog's list ended
constexpr char kCommitted[] = "ODB: OF_CLOSE_RST_COMPLETED is set";

using FileSet = std::map<std::string, std::string>;  // name: bytes

std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// The catalog keeps a medium's password scrambled, as the console stores it.
std::string Scrambled(const std::string& password) {
  if (password.empty()) return "";
  char letters[kPasswordBytes] = {};
  EXPECT_EQ(SvcEncrypt2(letters, password.c_str(), sizeof letters), 0u);
  return std::string(letters, strnlen(letters, sizeof letters));
}

// The task a traced signal went to.
std::string TaskOf(const std::string& line) {
  const size_t at = line.find(" on task ");
  if (at == std::string::npos) return "";
  return line.substr(at, line.find(',', at) - at);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class OdsRstDtbE2ETest : public ods_backup::OdsBackupE2ETest {
 protected:
  // Node A serves the data stream too, with the catalog agent: the catalog restore's only way
  // in. The device controller's restore and catalog restore signals are traced.
  void InstallMore(InstallTree& tree) override {
    InstallBuilt(tree, {"libkrlinods.so", "libkrlinodb.so"}, {"krxxxods.msg"});
    std::ofstream(tree.Profile(), std::ios::app) << "sup.ods=ods,ods\nods.1=odb,odb\n";
    AddTraceClasses(tree, ",ODB,DCSRST,ICR");
  }

  fs::path Database() { return catalog_.tree().Path() / "database"; }

  // The catalog files of A's database directory: neither logs nor a restored set.
  std::set<std::string> CatalogFiles() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Database())) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.rfind("rst", 0) == 0) continue;
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) continue;
      // The running service's lock is its own, not a file of the catalog.
      if (name == DtbDirectoryLockName) continue;
      names.insert(name);
    }
    return names;
  }

  // The "rst " set beside the live files, by the names of the files it replaces.
  FileSet RestoredSet() {
    FileSet set;
    for (const auto& entry : fs::directory_iterator(Database())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.rfind(kRestored, 0) == 0)
        set[name.substr(sizeof kRestored - 1)] = ReadAll(entry.path());
    }
    return set;
  }

  void RemoveRestoredSet() {
    for (const auto& [name, bytes] : RestoredSet())
      ASSERT_TRUE(fs::remove(Database() / (kRestored + name))) << name;
  }

  // The signals of the code A's device controller traced, but for those to the tasks passed over.
  std::vector<std::string> Signals(const char* code,
                                   const std::set<std::string>& passedOver = {}) const {
    std::vector<std::string> found;
    for (const std::string& line : catalog_.Matching(std::string(kSignal) + code + " on task"))
      if (passedOver.count(TaskOf(line)) == 0) found.push_back(line);
    return found;
  }

  // The catalog tasks the device controller signalled so far.
  std::set<std::string> SignalledTasks() const {
    std::set<std::string> tasks;
    for (const std::string& line : catalog_.Matching(kSignal)) tasks.insert(TaskOf(line));
    return tasks;
  }

  std::string DeviceId(const std::string& drive) {
    const std::vector<Line> lines = RunDcs({"device:" + drive});
    const Line* device = Find(lines, "device");
    EXPECT_TRUE(device != nullptr && device->status == 0) << Describe(lines);
    return device != nullptr ? device->value : "";
  }

  // A catalog restore job in the administrator's home of the drive, with the password and the
  // passphrase in its settings: its id.
  std::string AddRestoreCatalogJob(const std::string& name, const std::string& drive,
                                   const std::string& password, const std::string& passphrase) {
    std::string settings(kRestoreSettingsBytes, '\0');
    const std::string letters = Scrambled(password);
    settings.replace(0, letters.size(), letters);
    settings.replace(kPasswordBytes, passphrase.size(), passphrase);
    const std::vector<Line> added =
        Run({catalog_client::AdminLogin(), "detach", "find:home:admin:0",
             "add:@2:" + std::string(kRestoreCatalogClass) + ":" + name,
             "puthex:@3:" + std::string(kRestoreSettings) + ":" + Hex(settings),
             "select:@3:" + DeviceId(drive)});
    EXPECT_EQ(added.size(), 6u);
    if (added.size() != 6) return "";
    for (const Line& line : added) EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
    return added[3].value;
  }

  // The id of the medium of that name in the administrator's home, empty when none.
  std::string MediumInHome(const std::string& name) {
    const std::vector<Line> found = Run(
        {catalog_client::AdminLogin(), "detach", "find:home:admin:0", "find:@2:" + name + ":0"});
    if (found.size() != 4 || found[3].status != 0) return "";
    return found[3].value;
  }

  // Runs the job to its end: its figures.
  Ended RunJob(const std::string& job) {
    const std::vector<Line> ran = Run(
        {catalog_client::AdminLogin(), "detach", "control:" + job + ":" + kRun, "ended:" + job});
    EXPECT_EQ(ran.size(), 4u);
    if (ran.size() != 4) return {};
    EXPECT_EQ(ran[2].status, 0u) << ran[2].value;
    EXPECT_EQ(ran[3].status, 0u) << ran[3].value;
    return ParseEnded(ran[3].value);
  }
};

TEST_F(OdsRstDtbE2ETest, TheCatalogObjectOfABackupReachesTheNodesOwnAgentAsTheRestoreGivesIt) {
  // B's three directories and A's catalog object in one backup.
  std::vector<std::string> backup{"backup", kJob};
  for (uint32_t directory = 0; directory < backup_files::kDirectories; ++directory)
    backup.push_back(Files() + "/" + Directory(directory));
  backup.push_back(kCatalogObject);
  const std::set<std::string> atBackup = CatalogFiles();
  ASSERT_TRUE(atBackup.count("krcontrol.dat.rec") != 0) << testing::PrintToString(atBackup);
  std::vector<std::string> lines;
  ASSERT_EQ(Job(backup, &lines), 0) << Joined(lines);
  ASSERT_TRUE(Has(lines, "Completion code 0")) << Joined(lines);
  ASSERT_TRUE(RestoredSet().empty());

  // The catalog restore hands the medium's one catalog object to A's agent.
  const std::string job = AddRestoreCatalogJob("Catalog from file1", "file1", "", "");
  ASSERT_FALSE(job.empty());
  const Ended ended = RunJob(job);
  EXPECT_EQ(ended.result, 0u) << Joined(catalog_.Matching("Dcs: Restore"));
  EXPECT_EQ(ended.failed, 0u);
  EXPECT_EQ(Signals(kCatalogRestoreBegin).size(), 1u) << "one catalog object, B's passed over";
  EXPECT_EQ(Signals(kCatalogRestoreEnd).size(), 1u);
  EXPECT_EQ(Signals(kTaskFinished).size(), 1u);
  EXPECT_EQ(catalog_.Matching(kCommitted).size(), 1u);
  const FileSet fromCatalogRestore = RestoredSet();
  std::set<std::string> names;
  for (const auto& [name, bytes] : fromCatalogRestore) names.insert(name);
  EXPECT_TRUE(std::includes(names.begin(), names.end(), atBackup.begin(), atBackup.end()))
      << testing::PrintToString(names) << " " << testing::PrintToString(atBackup);
  ASSERT_NO_FATAL_FAILURE(RemoveRestoredSet());

  // The ordinary restore of the same backup: every file of B whole below the empty directory,
  // the catalog object in place as the very same set. The backup's own verify and the catalog
  // restore signalled other tasks before.
  const std::set<std::string> earlier = SignalledTasks();
  const size_t listEnds = catalog_.Matching(kListEnd).size();
  ASSERT_FALSE(fs::exists(restored_));
  const std::string target = Files() + "/" + backup_files::kRestoredName;
  ASSERT_EQ(Job({"restore", kJob, "--to", target}, &lines), 0) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Restored in place: Catalog database")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "Completion code 0: ")) << Joined(lines);
  EXPECT_TRUE(Has(lines, " completed, 0 failed")) << Joined(lines);
  for (uint32_t file = 0; file < kFiles; ++file)
    EXPECT_EQ(Difference(file), "") << RestoredFile(file);
  const FileSet fromRestore = RestoredSet();
  EXPECT_EQ(fromRestore.size(), fromCatalogRestore.size());
  for (const auto& [name, bytes] : fromRestore) {
    const auto other = fromCatalogRestore.find(name);
    ASSERT_NE(other, fromCatalogRestore.end()) << name;
    EXPECT_TRUE(other->second == bytes) << name << " differs";
  }

  // Each object, the files, their directories and the catalog object, was reported complete
  // to the restore's task exactly once and none failed; the drive's one task reached the end of
  // the catalog's list and reported its own end once.
  const std::vector<std::string> complete = Signals(kObjectComplete, earlier);
  std::set<std::string> objects;
  std::set<std::string> tasks;
  for (const std::string& line : complete) {
    const size_t at = line.find(", curr ");
    ASSERT_NE(at, std::string::npos) << line;
    objects.insert(line.substr(at, line.find(',', at + 1) - at));
    tasks.insert(TaskOf(line));
  }
  EXPECT_EQ(complete.size(), kFiles + backup_files::kDirectories + 1);
  EXPECT_EQ(objects.size(), complete.size()) << "an object reported twice";
  EXPECT_EQ(tasks.size(), 1u) << testing::PrintToString(tasks);
  EXPECT_TRUE(Signals(kObjectFailed, earlier).empty()) << Joined(Signals(kObjectFailed, earlier));
  const std::vector<std::string> ends = Signals(kDeviceEnd, earlier);
  ASSERT_EQ(ends.size(), 1u) << Joined(ends);
  EXPECT_EQ(TaskOf(ends[0]), *tasks.begin());
  EXPECT_EQ(catalog_.Matching(kListEnd).size(), listEnds + 1);

  StopBothCleanly();
}

// A medium guarded by a password or by encryption, how it was formatted, and the secrets a
// catalog restore job is given: a wrong one is refused with its code, the right one passes.
struct Guard {
  const char* name;
  const char* format;  // the device client's format step
  const char* secret;  // what the medium was guarded with
  bool passphrase;     // the secret goes as the passphrase, else as the password
  uint32_t refused;
};

void PrintTo(const Guard& guard, std::ostream* os) {
  *os << guard.name;
}

class OdsRstDtbGuardTest : public OdsRstDtbE2ETest, public ::testing::WithParamInterface<Guard> {
 protected:
  void InstallMore(InstallTree& tree) override {
    OdsRstDtbE2ETest::InstallMore(tree);
    InstallEncryption(tree);
  }

  // A catalog restore job of file2 given the secret: its figures.
  Ended RestoreWith(const std::string& name, const std::string& secret) {
    const Guard& guard = GetParam();
    const std::string job = AddRestoreCatalogJob(name, "file2", guard.passphrase ? "" : secret,
                                                 guard.passphrase ? secret : "");
    EXPECT_FALSE(job.empty());
    return job.empty() ? Ended{} : RunJob(job);
  }

  // No secret in any trace line of A, as given or scrambled.
  void ExpectNoSecretTraced(const std::string& secret) {
    EXPECT_TRUE(catalog_.Matching(secret).empty()) << secret;
    EXPECT_TRUE(catalog_.Matching(Scrambled(secret)).empty()) << secret;
  }
};

TEST_P(OdsRstDtbGuardTest, AWrongSecretIsRefusedWithItsCodeBeforeAnythingIsDelivered) {
  const Guard& guard = GetParam();
  const std::vector<Line> formatted =
      RunDcs({"alloc:file2", "lock", "into:6", guard.format, "unlock", "release"});
  const std::string step(guard.format);
  const Line* format = Find(formatted, step.substr(0, step.find(':')));
  ASSERT_TRUE(format != nullptr && format->status == 0) << Describe(formatted);
  const std::string medium = format->value;

  EXPECT_EQ(RestoreWith("Catalog with a wrong secret", "Wrong-Word").result, guard.refused)
      << Joined(catalog_.Matching(kSignal));
  EXPECT_TRUE(Signals(kCatalogRestoreBegin).empty());
  EXPECT_EQ(Signals(kTaskFinished).size(), 1u) << "the refused set-up still reports its end";
  EXPECT_TRUE(RestoredSet().empty());
  EXPECT_EQ(MediumInHome(guard.name), medium) << "a refused set-up puts the medium back";

  // The right one passes the check: the medium holds no catalog object.
  EXPECT_EQ(RestoreWith("Catalog with its secret", guard.secret).result, kNoCatalogObject)
      << Joined(catalog_.Matching(kSignal));
  EXPECT_TRUE(Signals(kCatalogRestoreBegin).empty());
  EXPECT_EQ(Signals(kTaskFinished).size(), 2u);
  EXPECT_TRUE(RestoredSet().empty());
  EXPECT_EQ(MediumInHome(guard.name), medium) << "the task puts the medium back";
  ExpectNoSecretTraced("Wrong-Word");
  ExpectNoSecretTraced(guard.secret);

  StopBothCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Guards, OdsRstDtbGuardTest,
    ::testing::Values(Guard{"Guarded", "pwformat:Guarded:Right-Word", "Right-Word", false,
                            kWrongPassword},
                      Guard{"Sealed", "format:Sealed:80000004:Tape-Key-Alpha-7", "Tape-Key-Alpha-7",
                            true, kWrongPassphrase}),
    [](const ::testing::TestParamInfo<Guard>& info) { return std::string(info.param.name); });

}  // namespace
