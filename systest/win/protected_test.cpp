// Files that the machine's continuous-protection policies keep, left out of the Windows-build
// node's backups: the node loads the filter plug-in krwintqz from its modules section, with the
// tests' filter library and its core library beside it in the program directory, the library's
// table protecting two files of D:. The job runs once without the option (which makes it), then
// natively with the option and then in the plain format with it; each run with the option leaves
// the two files out, names each in a trace line of class TQZ_INC, and restores into a fresh
// folder of E: with every other entry as the source has it, links as links, a junction as a
// junction from the native run (a folder from the plain one, which carries no reparse data), the
// files the world marks encrypted marked again with their bytes (the native run carries them raw).
// A volume with quotas: its backup carries the entries, and its restore sets each again. A volume
// with a letter and a folder mount point on D: is walked under its letter alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;
using win_nodes::FromHex;
using win_nodes::Hex;

constexpr char kVolumes[] = "%Network%/win-node/File System/";
constexpr char kJob[] = "Protected";
constexpr char kOptionsProperty[] = "10208";
constexpr size_t kOptionsBytes = 31;
constexpr size_t kOptionsWordAt = 24;
constexpr uint32_t kExcludeProtected = 0x4000000;
constexpr uint32_t kNoNativeData = 0x1000;
constexpr char kRunCode[] = "40000";
constexpr char kIncluded[] = "Tqz: Excluding Trovel-protected ";
constexpr uint32_t kEncrypted = 0x4000;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An entry as a restore must give it back: its kind, a file's bytes, a link's text.
std::string Entry(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "missing";
  if (S_ISLNK(info.st_mode)) return "link " + fs::read_symlink(path).string();
  if (S_ISDIR(info.st_mode)) return "directory";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  uint64_t digest = 14695981039346656037u;
  for (const unsigned char c : bytes) digest = (digest ^ c) * 1099511628211u;
  return "file " + std::to_string(bytes.size()) + " " + std::to_string(digest);
}

class WindowsProtectedTest : public win_nodes::WindowsNodesTest {
 protected:
  // The plug-in and the tests' libraries in the node's program directory, the plug-in in its
  // modules section, and the library's table.
  void AddPlugIn() {
    const fs::path bin = WindowsTree() / "bin" / "win";
    const fs::path libraries = KR_TV_DIR;
    fs::copy_file(fs::path(KR_WIN_BIN_DIR) / "krwintqz.dll", bin / "krwintqz.dll");
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxtqz.msg",
                  bin / "resource" / "krxxxtqz.msg");
    fs::copy_file(libraries / "full" / "tvfilter.dll", bin / "tvfilter.dll");
    fs::copy_file(libraries / "core" / "tvcore.dll", bin / "tvcore.dll");
    std::ofstream(bin / "tvfilter.tab") << "1 \\\\?\\D:\\prot\\secret.txt\n"
                                        << "2 \\\\?\\D:\\prot\\folder\\kept.doc\n"
                                        << "-1 \\\\?\\D:\\prot\\folder\\exempt.txt\n0 *\n";
    const fs::path profile = WindowsTree() / "config" / "krconfig.ini";
    std::ifstream in(profile);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t modules = text.find("[modules]\n");
    ASSERT_NE(modules, std::string::npos) << text;
    text.insert(modules + std::string("[modules]\n").size(), "ods.2=tqz,tqz\n");
    std::ofstream(profile, std::ios::trunc) << text;
  }

  // What the world must know as it opens: files it marks encrypted (a file, and a directory with
  // a file in it) and a junction.
  void AddEncryptedAndJunction() {
    const fs::path source = Volume("d") / "prot";
    fs::create_directories(source / "encdir");
    std::ofstream(source / "enc.bin", std::ios::binary) << EncryptedBytes();
    std::ofstream(source / "encdir" / "inner.txt") << "inside an encrypted folder\n";
    std::ofstream(World() / "attributes", std::ios::app)
        << "[D]\nfile=0x4020 prot/enc.bin\nfile=0x4000 prot/encdir\n"
        << "file=0x4020 prot/encdir/inner.txt\n";
    // A junction to a folder of the volume, which the world tells from a directory link.
    fs::create_directories(source / "folder" / "deep");
    ASSERT_EQ(symlink((source / "folder" / "deep").c_str(), (source / "junction").c_str()), 0);
    std::ofstream(World() / "junctions", std::ios::app) << "[D]\nprot/junction=yes\n";
    // The system's encryption engine: the raw and encryption calls of advapi32.dll.
    std::ofstream modules(World() / "modules", std::ios::app);
    modules << "[C:\\Windows\\System32\\advapi32.dll]\n";
    for (const char* call :
         {"EncryptFileW", "DecryptFileW", "OpenEncryptedFileRawW", "ReadEncryptedFileRaw",
          "WriteEncryptedFileRaw", "CloseEncryptedFileRaw"}) {
      modules << "export=" << call << "\n";
    }
  }

  static std::string EncryptedBytes() {
    std::string bytes(150000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 977);
    return bytes;
  }

  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {},
        [this] {
          AddPlugIn();
          AddEncryptedAndJunction();
        },
        "REGISTRAR,TQZ_INC"));
  }

  // The job's options word as stored, changed by `set` and `clear`, and the job run once more:
  // its "ended" value (state/selected/completed/failed/not attempted/...).
  std::string RunWithOptions(uint32_t set, uint32_t clear) {
    std::vector<node_fixture::Line> read =
        Catalog(port_, {"detach", "find:home:admin:0", std::string("find:@2:") + kJob + ":0",
                        std::string("getphex:@3:") + kOptionsProperty});
    EXPECT_EQ(read.size(), 5u);
    if (read.size() != 5u) return "";
    std::string options;
    EXPECT_TRUE(FromHex(read[4].value, &options)) << read[4].value;
    EXPECT_GE(options.size(), kOptionsBytes);
    options.resize(kOptionsBytes);
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i)
      word = word << 8 | static_cast<uint8_t>(options[kOptionsWordAt + i]);
    word = (word | set) & ~clear;
    for (int i = 0; i < 4; ++i) options[kOptionsWordAt + i] = static_cast<char>(word >> (8 * i));
    const std::vector<node_fixture::Line> run =
        Catalog(port_, {"detach", "find:home:admin:0", std::string("find:@2:") + kJob + ":0",
                        std::string("puthex:@3:") + kOptionsProperty + ":" + Hex(options),
                        std::string("control:@3:") + kRunCode, "ended:@3"});
    EXPECT_EQ(run.size(), 7u);
    for (const node_fixture::Line& line : run) {
      EXPECT_EQ(line.status, 0u) << line.step << " " << line.value;
    }
    return run.size() == 7u ? run[6].value : "";
  }

  // The job's last backup restored into a fresh folder of E:; the entries there.
  std::map<std::string, std::string> Restore(const std::string& folder) {
    const fs::path target = Volume("e") / folder;
    fs::create_directory(target);
    std::vector<std::string> lines;
    EXPECT_EQ(Job({"restore", kJob, "--to", std::string(kVolumes) + "E:/" + folder}, &lines), 0)
        << Joined(lines);
    return Entries(target / "prot");
  }

  static std::map<std::string, std::string> Entries(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); ++it) {
      // Lexically: the relative form of a link must not follow it.
      entries[it->path().lexically_relative(root).string()] = Entry(it->path());
    }
    return entries;
  }

  // The lines of the node's trace that name a file left out, without their header.
  std::vector<std::string> LeftOut() {
    std::vector<std::string> lines = win_node::Matching(WindowsTree() / "log", kIncluded);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(WindowsProtectedTest, ProtectedFilesAreLeftOutOfNativeAndPlainBackups) {
  const fs::path source = Volume("d") / "prot";
  fs::create_directories(source / "folder" / "deep");
  const std::map<std::string, std::string> files = {
      {"plain.txt", "plain bytes\n"},
      {"folder/exempt.txt", "exempt from the policies\n"},
      {"folder/deep/inner.bin", std::string(70000, '\x5a')}};
  for (const auto& [name, content] : files) {
    std::ofstream(source / name, std::ios::binary) << content;
  }
  ASSERT_EQ(symlink("plain.txt", (source / "file-link").c_str()), 0);
  ASSERT_EQ(symlink("folder/deep", (source / "folder-link").c_str()), 0);
  const std::map<std::string, std::string> expected = Entries(source);

  // The run that makes the job has no option: everything goes, nothing is asked about. The
  // protected files come only after it, so that no version of them is in the catalog before.
  const std::string path = std::string(kVolumes) + "D:/prot";
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, path}, &lines), 0) << Joined(lines);
  const std::string all = Completion(lines);
  EXPECT_EQ(LeftOut(), std::vector<std::string>{});
  std::ofstream(source / "secret.txt") << "kept by the policies\n";
  std::ofstream(source / "folder" / "kept.doc") << "kept by the other policy\n";

  const std::vector<std::string> named = {
      std::string(kIncluded) + "CFP file \\\\?\\D:\\prot\\secret.txt",
      std::string(kIncluded) + "OFP file \\\\?\\D:\\prot\\folder\\kept.doc"};
  // Natively with the option: two entries fewer, each named once.
  const std::string native = RunWithOptions(kExcludeProtected, 0);
  EXPECT_EQ(native.substr(0, 2), "4/") << native;
  EXPECT_EQ(LeftOut(), named);
  EXPECT_EQ(Restore("native"), expected);
  // The junction came back a junction.
  EXPECT_NE(ReadAll(World() / "junctions").find("native/prot/junction=yes"), std::string::npos)
      << ReadAll(World() / "junctions");
  // The encrypted entries travelled in their raw form: marked encrypted again, the same bytes.
  const std::map<std::string, uint32_t> restored = StoredAttributes('E');
  for (const char* entry :
       {"native/prot/enc.bin", "native/prot/encdir", "native/prot/encdir/inner.txt"}) {
    const auto row = restored.find(entry);
    ASSERT_NE(row, restored.end()) << entry;
    EXPECT_NE(row->second & kEncrypted, 0u) << entry;
  }

  // In the plain format with the option: the same entries, named once more.
  const std::string plain = RunWithOptions(kExcludeProtected | kNoNativeData, 0);
  EXPECT_EQ(plain.substr(0, 2), "4/") << plain;
  std::vector<std::string> twice = {named[0], named[0], named[1], named[1]};
  EXPECT_EQ(LeftOut(), twice);
  // The plain format carries links as link records but a junction's reparse data only in the
  // native stream: it comes back a folder.
  std::map<std::string, std::string> plainExpected = expected;
  plainExpected["junction"] = "directory";
  EXPECT_EQ(Restore("plain"), plainExpected);

  // The selected counts: the first run's, the two files added since left out.
  const auto selected = [](const std::string& ended) {
    const size_t first = ended.find('/');
    return std::stoul(ended.substr(first + 1, ended.find('/', first + 1) - first - 1));
  };
  ASSERT_NE(all.find(" selected"), std::string::npos) << all;
  const size_t comma = all.find(": ");
  const unsigned long before = std::stoul(all.substr(comma + 2));
  EXPECT_EQ(selected(native), before) << all << " / " << native;
  EXPECT_EQ(selected(plain), before) << all << " / " << plain;
}

class WindowsQuotaTest : public win_nodes::WindowsNodesTest {
 protected:
  static constexpr char kVolume[] = "{0000000d-0000-0000-0000-00000000000d}";
  static constexpr char kSetBefore[] = "132000000000000000";

  // D: keeps quotas, with two users' entries last changed long ago; ntdll.dll has the native
  // quota calls.
  void AddQuotas() {
    std::ofstream(World() / "volumeset", std::ios::app)
        << "[" << kVolume << "]\nletter=D\nquotas=yes\n";
    std::ofstream(World() / "quotas", std::ios::app)
        << "[" << kVolume << "]\nS-1-5-21-7-1001=4096,1000000,2000000," << kSetBefore << "\n"
        << "S-1-5-21-7-1002=0,-1,5000000," << kSetBefore << "\n";
    const fs::path modules = World() / "modules";
    std::string text = ReadAll(modules);
    const std::string ntdll = "[C:\\Windows\\System32\\ntdll.dll]\n";
    const size_t at = text.find(ntdll);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + ntdll.size(),
                "export=NtQueryQuotaInformationFile\nexport=NtSetQuotaInformationFile\n");
    std::ofstream(modules, std::ios::trunc) << text;
  }

  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] { AddQuotas(); }));
  }

  // The volume's entries as the world keeps them: each user's threshold and limit, and when the
  // entry was last set.
  struct Entry {
    std::string limits;
    std::string changed;
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, Entry> Entries() {
    std::map<std::string, Entry> entries;
    std::ifstream in(World() / "quotas");
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') {
        inside = line == std::string("[") + kVolume + "]";
        continue;
      }
      const size_t equals = line.find('=');
      if (!inside || equals == std::string::npos) continue;
      const std::string values = line.substr(equals + 1);
      const size_t first = values.find(',');
      const size_t last = values.rfind(',');
      entries[line.substr(0, equals)] =
          Entry{values.substr(first + 1, last - first - 1), values.substr(last + 1)};
    }
    return entries;
  }
};

// The backup of a quota volume carries its entries; krlinjob restores a volume in place, where
// the restore sets every entry again with the recorded threshold and limit.
TEST_F(WindowsQuotaTest, AVolumesQuotaEntriesAreSetAgainByItsRestore) {
  std::ofstream(Volume("d") / "file.txt") << "on a volume with quotas\n";
  const std::map<std::string, Entry> before = Entries();
  ASSERT_EQ(before.size(), 2u) << ReadAll(World() / "quotas");
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Quota", std::string(kVolumes) + "D:"}, &lines), 0) << Joined(lines);
  EXPECT_EQ(Entries(), before) << "a backup changes no entry";
  ASSERT_EQ(Job({"restore", "Quota"}, &lines), 0) << Joined(lines);
  const std::map<std::string, Entry> after = Entries();
  ASSERT_EQ(after.size(), before.size()) << ReadAll(World() / "quotas");
  for (const auto& [user, entry] : before) {
    const auto restored = after.find(user);
    ASSERT_NE(restored, after.end()) << user;
    EXPECT_EQ(restored->second.limits, entry.limits) << user;
    EXPECT_NE(restored->second.changed, entry.changed) << user << ": not set by the restore";
  }
}

class WindowsMountTest : public win_nodes::WindowsNodesTest {
 protected:
  // F: with its own letter and also mounted in a folder of D:; the world's files escape their
  // backslashes.
  void AddMountedVolume() {
    fs::create_directories(Volume("d") / "mp" / "mnt" / "f");
    std::ofstream(Volume("d") / "mp" / "top.txt") << "on D:\n";
    fs::create_directories(Volume("f") / "inner");
    for (const char* name : {"one.txt", "two.txt", "inner/three.txt"}) {
      std::ofstream(Volume("f") / name) << name;
    }
    std::ofstream(World() / "drives", std::ios::app) << "F=volumes/f\n";
    std::ofstream(World() / "volumeset", std::ios::app)
        << "[{0000000c-0000-0000-0000-00000000000c}]\nletter=C\n"
        << "[{0000000d-0000-0000-0000-00000000000d}]\nletter=D\n"
        << "[{0000000e-0000-0000-0000-00000000000e}]\nletter=E\n"
        << "[{0000000f-0000-0000-0000-00000000000f}]\nletter=F\n"
        << "mount=D:\\\\mp\\\\mnt\\\\f\\\\\n";
  }

  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode({}, [this] { AddMountedVolume(); }));
  }
};

// A backup of a D: folder that holds F:'s folder mount point lists the mount point without
// entries: F: has a letter of its own and is walked under it alone.
TEST_F(WindowsMountTest, AVolumeMountedInAFolderIsWalkedUnderItsLetterOnly) {
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", "Mounted", std::string(kVolumes) + "D:/mp"}, &lines), 0)
      << Joined(lines);
  // mp, top.txt, mnt and the mount point f, and the machine, which has no data of its own;
  // none of F:'s three files.
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 5 selected, 4 completed, 0 failed, 1 not attempted")
      << Joined(lines);
  ASSERT_EQ(Job({"backup", "Volume F", std::string(kVolumes) + "F:"}, &lines), 0) << Joined(lines);
  EXPECT_NE(Completion(lines).find(" 0 failed"), std::string::npos) << Joined(lines);

  // Restored into a fresh folder of E:, the mount point comes back a mount point of F:, and
  // nothing of F: beneath it.
  fs::create_directory(Volume("e") / "back");
  ASSERT_EQ(Job({"restore", "Mounted", "--to", std::string(kVolumes) + "E:/back"}, &lines), 0)
      << Joined(lines);
  const std::string mounted = "mount=E:\\\\back\\\\mp\\\\mnt\\\\f\\\\";
  EXPECT_NE(ReadAll(World() / "volumeset").find(mounted), std::string::npos)
      << ReadAll(World() / "volumeset");
  EXPECT_TRUE(fs::is_empty(Volume("e") / "back" / "mp" / "mnt" / "f"));
  EXPECT_TRUE(fs::exists(Volume("e") / "back" / "mp" / "top.txt"));
}

}  // namespace
