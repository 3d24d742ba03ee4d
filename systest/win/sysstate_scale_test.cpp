// The system state of a Windows 2000 machine at the size of a real one, through both nodes:
// krlinsdr as the catalog server with its virtual library, krwinsdr on a generated world with
// five machine hives (10,000 values), two user profiles, three event logs (5,000 records), 500
// protected files (40 MiB), the boot files, the web server's metabase and the COM+ database. The
// backup of "System State" and the machine verifies clean; after 100 values, records and files
// change, the restore touches nothing live but the boot files and asks for the restart; the
// world's restart, the node stopped, brings back what was backed up: every hive key by key
// (the keys the machine keeps live excepted), each hive file as restored, the logs, the
// protected files and the COM+ database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using sysstate_world::Escaped;
using sysstate_world::Joined;
using sysstate_world::WideHex;

constexpr char kContainer[] = "%Network%/win-node/System State";
constexpr char kJob[] = "Scale";
constexpr char kHklm[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kConfig[] = "\\Device\\HarddiskVolume1\\WINNT\\System32\\CONFIG\\";
// Services and control keys are written under this set itself; SYSTEM\CurrentControlSet is a link
// that leads here.
constexpr char kSet[] = "SYSTEM\\ControlSet001";
// The key the machine keeps live over a restore, by its keep list.
constexpr char kKept[] = "SYSTEM\\ControlSet001\\Services\\Kept";
constexpr int kKeysPerHive = 20;
// Must be at least kChanges: the test uses the change's number as the value's number, so change 99
// needs a Value99 to exist.
constexpr int kValuesPerKey = 100;
constexpr int kRecords = 5000;
// Must be at least five times kChanges, as the test changes every fifth file: 99 * 5 = 495 is the
// last one it touches.
constexpr int kProtected = 500;
// 41,943,040 / 500 rounds down to 83,886 bytes a file, so the set is 40 bytes short of 40 MiB.
constexpr size_t kProtectedBytes = (40u << 20) / kProtected;
constexpr int kChanges = 100;
constexpr const char* kLogs[] = {"Application", "Security", "System"};

struct Profile {
  const char* sid;
  const char* user;
};
constexpr Profile kProfiles[] = {{"S-1-5-21-7-1001", "ann"}, {"S-1-5-21-7-1002", "bob"}};

// A machine hive: its key beneath HKEY_LOCAL_MACHINE or HKEY_USERS, and its file's name in
// the system's CONFIG folder.
struct Hive {
  const char* key;
  const char* file;
};
// The test picks a hive with change % 5 and expects at least 5 * 20 * 100 dumped values, so both
// fives there must follow the length of this list.
constexpr Hive kMachineHives[] = {{"HKEY_LOCAL_MACHINE\\SAM", "SAM"},
                                  {"HKEY_LOCAL_MACHINE\\SECURITY", "SECURITY"},
                                  {"HKEY_LOCAL_MACHINE\\SOFTWARE", "SOFTWARE"},
                                  {"HKEY_LOCAL_MACHINE\\SYSTEM", "SYSTEM"},
                                  {"HKEY_USERS\\.DEFAULT", "DEFAULT"}};

// Writes the world's "registry" file: a key per call, values appended to the last key.
class RegistryFile {
 public:
  // Opening truncates, so a registry file already in the world is replaced. The text is sure to be
  // on disk once the object is destroyed, which happens when Registry() returns, before the node
  // starts.
  explicit RegistryFile(const fs::path& file) : out_(file) {}
  RegistryFile& Key(const std::string& path, bool link = false) {
    out_ << "[key]\npath=" << Escaped(path) << "\n" << (link ? "link=1\n" : "");
    return *this;
  }
  // The type is the number Windows gives a registry type: 1 is REG_SZ, 2 REG_EXPAND_SZ, 4
  // REG_DWORD, 6 REG_LINK and 7 REG_MULTI_SZ. The data comes as hex, so a caller can write bytes
  // that Text() and Dword() cannot.
  RegistryFile& Value(uint32_t type, const std::string& hex, const std::string& name) {
    // The separators are a backslash and a letter t, two characters, not a tab; they are part of
    // the file's escaped form, like the name that Escaped() prepares.
    out_ << "value=" << type << "\\t" << hex << "\\t" << Escaped(name) << "\n";
    return *this;
  }
  RegistryFile& Text(const std::string& name, const std::string& text) {
    return Value(1, WideHex(text), name);
  }
  RegistryFile& Dword(const std::string& name, uint32_t value) {
    return Value(4, sysstate_world::DwordHex(value), name);
  }

 private:
  std::ofstream out_;
};

// DataKey("HKEY_LOCAL_MACHINE\\SAM", 3) gives HKEY_LOCAL_MACHINE\SAM\Data\Key3. Registry() creates
// the keys by this and the test changes them by it, so the two cannot drift apart.
std::string DataKey(const std::string& hive, int key) {
  return hive + "\\Data\\Key" + std::to_string(key);
}

std::string ValueName(int value) {
  return "Value" + std::to_string(value);
}

// The test builds the same text again to find a record in its log. The colon after the number
// keeps a search for record 3 from stopping at record 33.
std::string Record(const char* log, int record) {
  return std::string(log) + " record " + std::to_string(record) + ": an event of the machine\n";
}

using Dump = win_nodes::RegistryDump;

// Generates the world before the node starts on it and names the host files behind the Windows
// paths in the registry. Registry() and Files() must agree with the path helpers here: a file
// moved in one has to move in the other.
class WindowsSystemStateAtScaleTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone, so without this
    // check the world would be laid on a half-made fixture.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(GenerateWorld());
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode());
  }

  fs::path SystemFolder() const { return Volume("c") / "WINNT" / "System32"; }
  fs::path Config() const { return SystemFolder() / "CONFIG"; }
  // The folder is "config" here and "CONFIG" in Config(), each spelled as in the registry paths
  // written for logs and hives. On a host whose file names are case-sensitive these are two
  // folders.
  fs::path LogFile(const char* log) const {
    return SystemFolder() / "config" / (std::string(log) + ".Evt");
  }
  fs::path ProtectedFile(int file) const {
    return SystemFolder() / "prot" / ("p" + std::to_string(file) + ".dll");
  }
  fs::path ProfileFolder(const Profile& profile) const {
    return Volume("c") / "Documents and Settings" / profile.user;
  }
  fs::path Database() const { return Volume("c") / "WINNT" / "Registration" / "R000000000001.clb"; }
  std::vector<fs::path> BootFiles() const {
    return {Volume("c") / "ntldr", Volume("c") / "boot.ini", Volume("c") / "ntdetect.com"};
  }
  // Every live hive file: the machine's and the profiles'.
  std::vector<fs::path> HiveFiles() const {
    std::vector<fs::path> files;
    for (const Hive& hive : kMachineHives) files.push_back(Config() / hive.file);
    for (const Profile& profile : kProfiles) files.push_back(ProfileFolder(profile) / "ntuser.dat");
    return files;
  }
  // The files a restore must leave alone until the restart. Boot files are written in place, and
  // the COM+ database is compared on its own, so neither is listed.
  std::vector<fs::path> LiveFiles() const {
    std::vector<fs::path> files = HiveFiles();
    for (const char* log : kLogs) files.push_back(LogFile(log));
    for (int file = 0; file < kProtected; ++file) files.push_back(ProtectedFile(file));
    return files;
  }
  // Reads whole files into memory, keyed by path, so that the contents at one stage of the test
  // can be compared with those at a later one.
  std::map<fs::path, std::string> Snapshot(const std::vector<fs::path>& files) const {
    std::map<fs::path, std::string> bytes;
    for (const fs::path& file : files) bytes[file] = win_node::ReadBytes(file);
    return bytes;
  }

  void Registry() {
    RegistryFile registry(World() / "registry");
    const std::string profiles =
        std::string(kHklm) + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    registry.Key(std::string(kHklm) + "SYSTEM\\Select").Dword("Default", 1).Dword("Current", 1);
    // Windows builds the HARDWARE hive in memory at each start, so it is not among kMachineHives
    // and gets no data keys.
    registry.Key(std::string(kHklm) + "HARDWARE").Text("v", "memory");
    for (const Hive& hive : kMachineHives) {
      registry.Key(hive.key).Text("v", hive.file);
      registry.Key(hive.key + std::string("\\Data"));
      for (int key = 0; key < kKeysPerHive; ++key) {
        registry.Key(DataKey(hive.key, key));
        for (int value = 0; value < kValuesPerKey; ++value) {
          // The text names its hive, key and value, as in "SAM 3.17", so data restored to the
          // wrong place shows up as a difference.
          registry.Text(ValueName(value), std::string(hive.file) + " " + std::to_string(key) + "." +
                                              std::to_string(value));
        }
      }
    }
    // The keys between the SOFTWARE hive and ProfileList, which hold no values of their own.
    for (const char* key : {"SOFTWARE\\Microsoft", "SOFTWARE\\Microsoft\\Windows NT",
                            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"}) {
      registry.Key(kHklm + std::string(key));
    }
    registry.Key(profiles);
    for (const Profile& profile : kProfiles) {
      registry.Key(profiles + "\\" + profile.sid)
          .Text("ProfileImagePath", std::string("C:\\Documents and Settings\\") + profile.user);
      registry.Key(std::string("HKEY_USERS\\") + profile.sid).Text("v", profile.user);
      registry.Key(std::string("HKEY_USERS\\") + profile.sid + "\\Data");
      // A profile's hive gets a single data key, Key0, with 100 values; the 10,000 values of the
      // machine hives make up the bulk.
      registry.Key(DataKey(std::string("HKEY_USERS\\") + profile.sid, 0));
      for (int value = 0; value < kValuesPerKey; ++value) {
        registry.Text(ValueName(value), std::string(profile.user) + " " + std::to_string(value));
      }
    }
    const std::string set = kHklm + std::string(kSet);
    // The empty string stands for the control set's own key.
    for (const char* key : {"", "\\Control", "\\Services", "\\Control\\Session Manager",
                            "\\Control\\BackupRestore", "\\Services\\EventLog"}) {
      registry.Key(set + key);
    }
    // The current control set is the link the system makes to the set it started with.
    registry.Key(std::string(kHklm) + "SYSTEM\\CurrentControlSet", true)
        .Value(6, WideHex("\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001", false),
               "SymbolicLinkValue");
    // A REG_MULTI_SZ ends with an empty string, hence the extra UTF-16 null "0000". The entry
    // names the key through CurrentControlSet while its values lie under ControlSet001, so it
    // matches kKept only by way of the link above.
    registry.Key(set + "\\Control\\BackupRestore\\KeysNotToRestore")
        .Value(7, WideHex("CurrentControlSet\\Services\\Kept\\") + "0000", "Kept");
    registry.Key(kHklm + std::string(kKept));
    // Ten values, one for each change the test makes in this key: changes 0, 10, ... 90 go to
    // Value0 to Value9.
    for (int value = 0; value < 10; ++value) {
      registry.Text(ValueName(value), "kept " + std::to_string(value));
    }
    registry.Key(set + "\\Control\\hivelist").Text("\\REGISTRY\\MACHINE\\HARDWARE", "");
    for (const Hive& hive : kMachineHives) {
      const std::string key = hive.key;
      // The hive list uses native names: HKEY_LOCAL_MACHINE\SAM becomes \REGISTRY\MACHINE\SAM, and
      // HKEY_USERS\.DEFAULT becomes \REGISTRY\USER\.DEFAULT.
      const std::string native = key.rfind(kHklm, 0) == 0
                                     ? "\\REGISTRY\\MACHINE\\" + key.substr(std::strlen(kHklm))
                                     : "\\REGISTRY\\USER\\" + key.substr(key.find('\\') + 1);
      registry.Text(native, kConfig + std::string(hive.file));
    }
    for (const Profile& profile : kProfiles) {
      registry.Text(std::string("\\REGISTRY\\USER\\") + profile.sid,
                    std::string("\\Device\\HarddiskVolume1\\Documents and Settings\\") +
                        profile.user + "\\ntuser.dat");
    }
    registry.Key(std::string(kHklm) + "SYSTEM\\Setup")
        .Text("SystemPartition", "\\Device\\HarddiskVolume1");
    for (const char* log : kLogs) {
      registry.Key(set + "\\Services\\EventLog\\" + log)
          .Text("File", std::string("C:\\WINNT\\System32\\config\\") + log + ".Evt");
    }
    registry.Key(std::string(kHklm) + "SOFTWARE\\Microsoft\\INetStp").Dword("MajorVersion", 6);
    registry.Key(set + "\\Services\\Msdtc")
        .Value(2, WideHex("%SystemRoot%\\System32\\msdtc.exe"), "ImagePath");
  }

  void Files() {
    const fs::path c = Volume("c");
    std::ofstream list(World() / "sfc");
    list << "[protected]\n";
    for (int file = 0; file < kProtected; ++file) {
      // Four backslashes in the source put two in the file, the escaped form of one in the Windows
      // path.
      list << "file=C:\\\\WINNT\\\\System32\\\\prot\\\\p" << file << ".dll\n";
      // The fill letter repeats after 26 files, so the file's number is written over the start:
      // files 0 and 26 are both filled with "a" but begin with "0" and "26". Replacing as many
      // characters as the number has keeps the size.
      std::string bytes(kProtectedBytes, static_cast<char>('a' + file % 26));
      bytes.replace(0, std::to_string(file).size(), std::to_string(file));
      fs::create_directories(ProtectedFile(file).parent_path());
      std::ofstream(ProtectedFile(file), std::ios::binary) << bytes;
    }
    std::map<const char*, std::string> logs;
    for (int record = 0; record < kRecords; ++record) {
      // Records are dealt out in turn: Application and Security get 1,667 each, System 1,666.
      const char* log = kLogs[record % 3];
      logs[log] += Record(log, record);
    }
    const std::vector<std::pair<fs::path, std::string>> files = {
        {c / "ntldr", std::string(4000, 'n')},
        {c / "boot.ini", "[boot loader]\ntimeout=30\n"},
        {c / "ntdetect.com", std::string(3000, 'd')},
        {SystemFolder() / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}" / "nt5.cat", "cat"},
        {SystemFolder() / "perfh009.dat", "help"},
        {SystemFolder() / "inetsrv" / "metabase.xml", "<metabase/>"},
        {SystemFolder() / "inetsrv" / "mbschema.xml", "<schema/>"},
        {LogFile("Application"), logs["Application"]},
        {LogFile("Security"), logs["Security"]},
        {LogFile("System"), logs["System"]},
        {Database(), "registration database"},
    };
    for (const auto& [path, bytes] : files) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    }
    // Just the folders are made here; the hive files that go into them are not written by this
    // method.
    fs::create_directories(Config());
    for (const Profile& profile : kProfiles) fs::create_directories(ProfileFolder(profile));
  }

  void GenerateWorld() {
    // Comes first because the steps after it open "volumeset", "registry" and "sfc" truncating:
    // their contents must be the ones that last.
    sysstate_world::LayWindows2000(World(), WindowsTree(), SystemFolder(), true, true);
    // Ties drive C to \Device\HarddiskVolume1, the device named in the hive list and in
    // SystemPartition, so that those native paths lead to the files on Volume("c").
    std::ofstream(World() / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
                                         << "device=\\\\Device\\\\HarddiskVolume1\n";
    Registry();
    Files();
  }
};

TEST_F(WindowsSystemStateAtScaleTest, ARestartBringsBackTheWholeSystemStateButTheKeysKeptLive) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kContainer}, &lines), 0) << Joined(lines);
  const std::string backedUp = Completion(lines);
  // rfind from position 0 can match at the start only, so this is a test for a prefix. In the
  // search below, the leading space keeps "15 completed" from passing for 5.
  EXPECT_EQ(backedUp.rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  // The container, the registry, the event logs, COM+ and the boot and protected files.
  EXPECT_NE(backedUp.find(" 5 completed, 0 failed"), std::string::npos) << Joined(lines);
  ASSERT_EQ(Job({"verify", kJob}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Completion(lines).rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  // What was backed up, read with the node stopped.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  Dump backup;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&backup));
  ASSERT_GE(backup.size(), static_cast<size_t>(5 * kKeysPerHive * kValuesPerKey));
  const std::map<fs::path, std::string> original = Snapshot(LiveFiles());
  const std::map<fs::path, std::string> boot = Snapshot(BootFiles());
  const std::string database = win_node::ReadBytes(Database());

  // 100 values (ten of them in the key kept live), records and files change.
  std::string changes;
  std::set<std::string> changedKept;
  // Change 10 goes to Value1 of the kept key. Change 7 goes to hive 7 % 5 = 2, SOFTWARE, as Value7
  // of Key7; change 29 goes to hive 4, .DEFAULT, as Value29 of Key9. No value is changed twice.
  for (int change = 0; change < kChanges; ++change) {
    const bool kept = change % 10 == 0;
    const Hive& hive = kMachineHives[change % 5];
    std::string key =
        kept ? std::string("HKLM\\") + kKept : DataKey(hive.key, change % kKeysPerHive);
    // The registry tool and the dump use the short root names, so the long ones are replaced; 11
    // is the length of "HKEY_USERS\".
    if (!kept && key.rfind(kHklm, 0) == 0) key = "HKLM\\" + key.substr(std::strlen(kHklm));
    if (!kept && key.rfind("HKEY_USERS\\", 0) == 0) key = "HKU\\" + key.substr(11);
    const std::string name = ValueName(kept ? change / 10 : change);
    changes += key + "\t" + name + "\tchanged " + std::to_string(change) + "\n";
    // The dump's own form of an entry, key, tab and name, so that it can be looked up there after
    // the restart.
    if (kept) changedKept.insert(key + "\t" + name);
  }
  ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REGTOOL, {"set"}, changes, &lines));
  for (const char* log : kLogs) {
    std::string records = win_node::ReadBytes(LogFile(log));
    for (int record = 0; record < kChanges; ++record) {
      // Comparing pointers is enough, as both sides come from kLogs. Of the first 100 records, 34
      // are in Application and 33 in each of the others.
      if (kLogs[record % 3] != log) continue;
      const std::string was = Record(log, record);
      const size_t at = records.find(was);
      ASSERT_NE(at, std::string::npos) << was;
      records.replace(at, was.size(), "a changed record\n");
    }
    std::ofstream(LogFile(log), std::ios::binary | std::ios::trunc) << records;
  }
  for (int file = 0; file < kChanges; ++file) {
    std::ofstream(ProtectedFile(file * 5), std::ios::binary | std::ios::trunc)
        << "changed " << file;
  }
  for (const fs::path& file : BootFiles()) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "changed boot file";
  }
  std::ofstream(Database(), std::ios::binary | std::ios::trunc) << "changed database";
  Dump changed;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&changed));
  // Without a real difference here, the comparison after the restart would pass even if the
  // restore had done nothing.
  ASSERT_NE(changed, backup) << "the values changed";
  ASSERT_NO_FATAL_FAILURE(RestartWindowsNode());

  // The restore on the running world: nothing live changes but the boot files.
  const std::map<fs::path, std::string> live = Snapshot(LiveFiles());
  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << Joined(lines);
  const std::string restored = Completion(lines);
  EXPECT_EQ(restored.rfind("Completion code 0: ", 0), 0u) << Joined(lines);
  EXPECT_NE(restored.find(" 5 completed, 0 failed"), std::string::npos) << Joined(lines);
  EXPECT_NE(Joined(lines).find("Alert: "), std::string::npos)
      << "the restore asks for a restart: " << Joined(lines);
  for (const auto& [file, bytes] : Snapshot(LiveFiles())) {
    // Compared inside EXPECT_TRUE, so that a mismatch does not print whole binary files.
    EXPECT_TRUE(bytes == live.at(file)) << file << ": the live file stays";
  }
  for (const auto& [file, bytes] : Snapshot(BootFiles())) {
    EXPECT_TRUE(bytes == boot.at(file)) << file << ": boot files are written in place";
  }
  std::map<fs::path, std::string> saved;
  for (const fs::path& file : HiveFiles()) {
    fs::path replacement = file;
    // SAM waits as SAM.NEW, and ntuser.dat as ntuser.NEW, since the extension is replaced. The
    // bytes are read now because the restart is to move them into place.
    replacement.replace_extension(".NEW");
    ASSERT_TRUE(fs::exists(replacement)) << replacement << ": its replacement waits";
    saved[file] = win_node::ReadBytes(replacement);
  }

  // The world's restart with the node stopped.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  ASSERT_NO_FATAL_FAILURE(RunOnWorld(KR_WIN_REBOOT, {}, "", &lines));
  Dump after;
  ASSERT_NO_FATAL_FAILURE(DumpRegistry(&after));
  const std::string keptKey = std::string("HKLM\\") + kKept;
  // Kept entries must equal the changed dump, the rest the backup. This loop finds missing or
  // wrong entries and the next one finds extra ones, so together they demand the same set.
  for (const auto& [entry, value] : backup) {
    const bool kept = entry.rfind(keptKey, 0) == 0;
    const auto found = after.find(entry);
    ASSERT_NE(found, after.end()) << entry;
    EXPECT_EQ(found->second, kept ? changed.at(entry) : value) << entry;
  }
  for (const auto& [entry, value] : after) {
    EXPECT_TRUE(backup.contains(entry)) << entry << ": not backed up";
  }
  // Guards the check above: were a kept value the same in both dumps, it could not tell a key left
  // alone from one restored.
  for (const std::string& entry : changedKept) {
    EXPECT_NE(after.at(entry), backup.at(entry)) << entry << " stays as it is live";
  }
  // SYSTEM is the restored hive but for the restart's pending renames, which the restart
  // carries out and takes out of it; its keys are compared above.
  const fs::path system = Config() / "SYSTEM";
  for (const auto& [file, bytes] : saved) {
    if (file == system) continue;
    EXPECT_TRUE(win_node::ReadBytes(file) == bytes) << file << ": the restored hive is in place";
  }
  for (const auto& [file, bytes] : original) {
    // Hives were compared with their replacements above, which leaves the event logs and protected
    // files to match their contents at the backup.
    if (saved.contains(file)) continue;
    EXPECT_TRUE(win_node::ReadBytes(file) == bytes) << file << " after the restart";
  }
  EXPECT_TRUE(win_node::ReadBytes(Database()) == database) << "the COM+ database";
}

}  // namespace
