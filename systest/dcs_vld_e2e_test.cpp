// Disk media of a whole node end to end: krlinsdr from the tree scripts/lay-tree makes (its own
// catalog server, the device controller, lf7 and the library "lib1" on disk, here with two
// drives, ten slots and two storage folders, and for the removable disk a folder made a tape
// beside it), and krsysdcs clients over TCP that allocate a drive, format its medium, write a
// session of 1.5 GiB over two of its files and read it back byte for byte, plain and with AES.
//
// The library's cartridge is recorded in drive element 0 behind the library's back (as a crash
// in mid-move may leave it), which the catalog's initialisation of the library takes back to
// the first free slot; the session runs over two extents, one in each storage folder. kill -9
// leaves the cartridge recorded in drive 0, the restart takes it home again with the same
// bytes, and SIGTERM leaves it recorded in the drive it was read in.
//
// The removable disk's session runs over its first data file into its second; kill -9 and
// SIGTERM leave its media control record and data files as the session's close put them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_fixture.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using program_tree::InstallTree;
using program_tree::Launch;
using program_tree::Process;

constexpr char kLibrary[] = "lib1";
constexpr char kDrive[] = "lib1 - Device 1";
constexpr char kSecondDrive[] = "lib1 - Device 2";
constexpr char kDisk[] = "disk1";
constexpr uint32_t kMiB = 0x100000;
// 1.5 GiB of 1 MiB records: the session runs over the cartridge's first 1 GiB extent into its
// second, and over the removable disk's first data file (1 GiB less 32 KiB) into its second.
constexpr uint32_t kRecords = 1536;
constexpr uint64_t kExtentBytes = uint64_t{1} << 30;
constexpr uint64_t kExtentHeaderBytes = 512;
// The inventory's layout: the control record first (drive and slot counts, per storage folder
// the clusters assigned and in use, and the folder paths), its media records from
// kMediaOffset on, one per element; a record's first 16 bytes are its cartridge's GUID.
// Element 0 is the first drive, 100 the first slot.
constexpr uint64_t kControlDrives = 20;
constexpr uint64_t kControlSlots = 24;
constexpr uint64_t kControlAssigned = 4144;
constexpr uint64_t kControlInUse = 4176;
constexpr uint64_t kControlFolders = 8288;
constexpr uint32_t kFolderBytes = 512;
constexpr uint64_t kMediaOffset = 33564768;
constexpr uint32_t kMediaBytes = 340;
constexpr uint32_t kHomeOffset = 36;
constexpr uint32_t kFirstSlot = 100;
// The removable disk's media control file: its block count at 16; data files of 262,136 blocks.
constexpr char kRemovableFolder[] = "Removable Device Backup Data";
constexpr char kRemovableControl[] = "$rmdct.dat";
constexpr uint64_t kRecordBlockCount = 16;
constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kBlocksPerDataFile = 262136;
constexpr char kAes256[] = "80000004";
constexpr char kKeyText[] = "Library-Key-Alpha-7";

std::string ReadAt(const fs::path& file, uint64_t offset, uint32_t length) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), length);
  return in ? bytes : std::string();
}

uint32_t WordAt(const fs::path& file, uint64_t offset) {
  const std::string bytes = ReadAt(file, offset, 4);
  if (bytes.size() != 4) return 0xFFFFFFFF;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

std::string MediaRecord(const fs::path& inventory, uint32_t element) {
  return ReadAt(inventory, kMediaOffset + uint64_t{element} * kMediaBytes, kMediaBytes);
}

void PutMediaRecord(const fs::path& inventory, uint32_t element, const std::string& record) {
  std::fstream out(inventory, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
}

bool Empty(const std::string& record) {
  return record.find_first_not_of('\0') == std::string::npos;
}

// "{xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx}-nnnnnnnn": a cartridge's extent file, from the GUID's
// 16 bytes as the media record holds them.
std::string ExtentName(const std::string& guid, uint32_t extent) {
  std::string text = "{";
  for (int word = 0; word < 4; ++word) {
    char hex[16];
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(guid[4 * word + i]);
    std::snprintf(hex, sizeof hex, "%s%08x", word == 0 ? "" : "-", value);
    text += hex;
  }
  char number[16];
  std::snprintf(number, sizeof number, "}-%08u", extent);
  return text + number;
}

struct Case {
  const char* name;
  bool removable;  // the removable disk, else the library's first drive
  bool encrypted;
};

// The case's name where gtest shows its parameter.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Each case writes 1.5 GiB: side by side under ctest the four would want 6 GiB of the machine's
// disk at once, and a disk that runs low fails every test beside them that writes. Two cases at a
// time run, each holding one of two locks on files of the temporary folder from before its node
// is laid out until its folders are gone (the first base is made first and goes last).
class TwoCasesAtATime {
 public:
  TwoCasesAtATime() {
    for (;;) {
      for (int slot = 0; slot < kSlots; ++slot) {
        const fs::path name =
            fs::temp_directory_path() / ("krsys-disk-media-" + std::to_string(slot) + ".lock");
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;  // no lock to be had: the case runs unbounded
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        close(fd_);
        fd_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ~TwoCasesAtATime() {
    if (fd_ >= 0) close(fd_);
  }
  TwoCasesAtATime(const TwoCasesAtATime&) = delete;
  TwoCasesAtATime& operator=(const TwoCasesAtATime&) = delete;

 private:
  static constexpr int kSlots = 2;
  int fd_ = -1;
};

class DiskNodeTest : private TwoCasesAtATime,
                     public node_fixture::NodeTest,
                     public testing::WithParamInterface<Case> {
 protected:
  bool Removable() const { return GetParam().removable; }
  bool Encrypted() const { return GetParam().encrypted; }
  std::string Device() const { return Removable() ? kDisk : kDrive; }

  // The library is made with two drives and ten slots.
  void BeforeLayTree() override {
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    fs::create_directories(profile.parent_path());
    const mode_t old = umask(077);
    std::ofstream(profile) << "[" << kLibrary << "]\nvirtualTapeDrives=2\nvirtualStorageSlots=10\n";
    umask(old);
  }

  // The removable disk is the device controller's instance after the formatter, with its
  // volume in the test's folder; the encryption driver's instances come where the media are
  // encrypted.
  void BeforeStart() override {
    if (Removable()) {
      volume_ = folder_.path() / "volume";
      fs::create_directories(volume_);
      const fs::path profile = tree_ / "config" / "krconfig.ini";
      std::string text = node_fixture::ReadFile(profile);
      const std::string formatter = "dcs.1=lf7,lf7\n";
      const size_t at = text.find(formatter);
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(at + formatter.size(), std::string("dcs.2=") + kDisk + ",rmd\n");
      text += std::string("[") + kDisk + "]\nvolumePath=" + volume_.string() + "\n";
      std::ofstream(profile) << text;
    }
    if (Encrypted())
      std::ofstream(tree_ / "config" / "krdetect.ini") << "[generic]\nsup.crs=crs probe,crs\n";
  }

  // The first start makes the library with both drives; its second storage folder is set
  // through the library's catalog object. Its folder keeps one cluster and the new one gets
  // one: clusters are taken first fit, and the new folder's is the lower, so a session's first
  // extent goes there and its second into the library's folder. The cartridge of the first
  // slot then goes into drive element 0 behind the library's back, and the next start takes
  // it home.
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* drive : {kDrive, kSecondDrive}) {
      ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + drive))
          << drive << testing::PrintToString(Matching("Reg:"));
    }
    EXPECT_EQ(WordAt(Inventory(), kControlDrives), 2u);
    EXPECT_EQ(WordAt(Inventory(), kControlSlots), 10u);
    if (Removable()) {
      ASSERT_NO_FATAL_FAILURE(AwaitDevice());
      return;
    }
    store_ = folder_.path() / "store2";
    fs::create_directories(store_);
    store_ = fs::canonical(store_);
    const std::vector<Line> set =
        RunDcs({std::string("library:") + kLibrary + ":1:" + store_.string() + ":1"});
    const Line* library = Find(set, "library");
    ASSERT_NE(library, nullptr) << Describe(set);
    ASSERT_EQ(library->status, 0u) << Describe(set);
    EXPECT_EQ(library->value, "1/0,1/0");
    ASSERT_NO_FATAL_FAILURE(ExpectFolders());

    StopNode();
    std::string slot = MediaRecord(Inventory(), kFirstSlot);
    ASSERT_FALSE(slot.empty()) << Inventory();
    ASSERT_FALSE(Empty(slot)) << "the new library's first slot holds a cartridge";
    ASSERT_TRUE(Empty(MediaRecord(Inventory(), 0)));
    cartridge_ = slot.substr(0, 16);
    const uint32_t home = kFirstSlot;
    std::memcpy(slot.data() + kHomeOffset, &home, sizeof home);
    PutMediaRecord(Inventory(), 0, slot);
    PutMediaRecord(Inventory(), kFirstSlot, std::string(kMediaBytes, '\0'));

    ASSERT_NO_FATAL_FAILURE(StartAndAwaitDevice());
    ASSERT_TRUE(AwaitCartridgeHome()) << "the cartridge left in drive 0 goes back to its slot";
  }

  std::string TraceClasses() const override { return "MODULE,REGISTRAR,RESOURCE,DCS,CRS,LF7"; }

  fs::path LibraryFolder() const { return tree_ / "d2d" / kLibrary; }
  fs::path Inventory() const { return LibraryFolder() / "inventory.control"; }
  fs::path Medium() const { return volume_ / kRemovableFolder; }

  // The inventory names both storage folders, each with its one cluster.
  void ExpectFolders() const {
    const std::vector<fs::path> folders = {LibraryFolder(), store_};
    for (uint32_t i = 0; i < folders.size(); ++i) {
      const std::string path =
          ReadAt(Inventory(), kControlFolders + i * kFolderBytes, kFolderBytes);
      EXPECT_EQ(std::string(path.c_str()), folders[i].string()) << i;
      EXPECT_EQ(WordAt(Inventory(), kControlAssigned + 4 * i), 1u) << i;
    }
  }

  // Until the device has registered (and, with encryption, the probe's instances, which come
  // later, have started).
  void AwaitDevice() const {
    ASSERT_TRUE(WaitForLog("Reg: Successfully registered object " + Device()))
        << Device() << testing::PrintToString(Matching("Reg:"));
    if (Encrypted()) {
      ASSERT_TRUE(WaitForLog(
          "Ins: Instance Encryption Driver (256-bit AES) of driver crs has been started"))
          << testing::PrintToString(Matching("Ins:"));
    }
  }

  // Starts the stopped node with its log emptied, until the device is there.
  void StartAndAwaitDevice() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tree_ / "log", ignored))
      fs::remove_all(entry.path(), ignored);
    ASSERT_NO_FATAL_FAILURE(StartNode());
    ASSERT_NO_FATAL_FAILURE(AwaitDevice());
  }

  // The catalog's initialisation of the library restows what a start finds in its drives: the
  // cartridge is back in the first slot, drive 0 empty.
  bool AwaitCartridgeHome() const {
    const auto deadline = std::chrono::steady_clock::now() + node_fixture::kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string slot = MediaRecord(Inventory(), kFirstSlot);
      if (slot.substr(0, 16) == cartridge_ && Empty(MediaRecord(Inventory(), 0))) return true;
      std::this_thread::sleep_for(node_fixture::kLogPoll);
    }
    return false;
  }

  // kill -9 of the node: what it wrote stays recorded; then a start of it again.
  void KillAndRestart() {
    ASSERT_EQ(kill(service_->Pid(), SIGKILL), 0);
    service_->ReadToEnd();
    EXPECT_EQ(service_->WaitForExit(), -1);
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded());
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitDevice());
    if (Removable()) return;
    ASSERT_TRUE(AwaitCartridgeHome()) << "the restart takes the cartridge home";
  }

  // Runs a device client to its end, logged in as the administrator: its lines in step order.
  std::vector<Line> RunDcs(const std::vector<std::string>& steps) {
    InstallTree client(port_, {"krsysdcs"});
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  client.Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(client.Profile())
        << "[configuration]\nport=" << port_
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << port_
        << "\n[debug]\ndebugOutput=\n";
    std::vector<std::string> all = {"login:admin:" + password_};
    all.insert(all.end(), steps.begin(), steps.end());
    Process process;
    std::vector<Line> lines;
    if (!process.Start(client.Bin() / "krsysdcs", all)) return lines;
    process.CloseInput();
    for (const std::string& text : process.ReadToEnd()) lines.push_back(node_fixture::Parse(text));
    EXPECT_EQ(process.WaitForExit(), 0) << testing::PrintToString(process.Seen());
    return lines;
  }

  static const Line* FindNth(const std::vector<Line>& lines, const std::string& step, size_t nth) {
    for (const Line& line : lines) {
      if (line.step == step && nth-- == 0) return &line;
    }
    return nullptr;
  }

  static void ExpectAllOk(const std::vector<Line>& lines, const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      const Line* line = Find(lines, step);
      ASSERT_NE(line, nullptr) << step << "\n" << Describe(lines);
      EXPECT_EQ(line->status, 0u) << step << "\n" << Describe(lines);
    }
  }

  // The library's cartridge from its slot into drive element 0.
  static std::string Load() { return "move:" + std::to_string(kFirstSlot) + ":0"; }

  // The device and, for the library, its cartridge moved in from its slot.
  std::vector<std::string> Take(bool fromSlot) const {
    std::vector<std::string> steps = {"alloc:" + Device()};
    if (fromSlot && !Removable()) steps.push_back(Load());
    return steps;
  }

  std::vector<std::string> OkSteps(std::vector<std::string> steps, bool fromSlot) const {
    if (fromSlot && !Removable()) steps.push_back("move");
    return steps;
  }

  // Formats the device's medium and writes the session: the positions its writes were given.
  std::vector<std::string> WriteSession() {
    std::vector<std::string> steps = Take(true);
    for (const std::string& step :
         {std::string("lock"), std::string("into:6"),
          Encrypted() ? std::string("format:DISK-E2E:") + kAes256 + ":" + kKeyText
                      : std::string("format:DISK-E2E"),
          std::string("buffer"), std::string("open:2"), std::string("begin")})
      steps.push_back(step);
    for (uint32_t seed = 1; seed <= kRecords; ++seed)
      steps.push_back("write:" + std::to_string(kMiB) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> positions;
    [&] {
      ExpectAllOk(lines, OkSteps({"login", "alloc", "lock", "format", "buffer", "open", "begin",
                                  "end", "close", "unlock", "release"},
                                 true));
      for (uint32_t i = 0; i < kRecords; ++i) {
        const Line* line = FindNth(lines, "write", i);
        ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
        ASSERT_EQ(line->status, 0u) << i;
        positions.push_back(line->value);
      }
    }();
    return positions;
  }

  // Every record reads back whole at its position, then the session's end and the end of data;
  // a cartridge at home is moved into the drive first.
  void ExpectSessionReadsBack(const std::vector<std::string>& positions, bool fromSlot) {
    std::vector<std::string> steps = Take(fromSlot);
    for (const char* step : {"lock", "mount", "buffer", "open:1"}) steps.push_back(step);
    for (size_t i = 0; i < positions.size(); ++i) steps.push_back("read");
    for (const char* step : {"tail", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    ASSERT_NO_FATAL_FAILURE(
        ExpectAllOk(lines, OkSteps({"login", "alloc", "lock", "mount", "open"}, fromSlot)));
    for (size_t i = 0; i < positions.size(); ++i) {
      const Line* line = FindNth(lines, "read", i);
      ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
      ASSERT_EQ(line->status, 0u) << i;
      ASSERT_EQ(line->value,
                std::to_string(kMiB) + ":" + std::to_string(i + 1) + ":" + positions[i])
          << i;
    }
    const Line* tail = Find(lines, "tail");
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->status, 4042u);
    EXPECT_EQ(tail->value, "ESES");
  }

  // The cartridge's extent files, one in each storage folder: the first (full) in the new
  // folder, whose cluster is the lower, the second in the library's folder; both clusters in
  // use.
  void ExpectExtentsInBothFolders() const {
    const fs::path first = store_ / ExtentName(cartridge_, 0);
    const fs::path second = LibraryFolder() / ExtentName(cartridge_, 1);
    ASSERT_TRUE(fs::exists(first)) << first;
    ASSERT_TRUE(fs::exists(second)) << second;
    EXPECT_EQ(fs::file_size(first), kExtentHeaderBytes + kExtentBytes);
    EXPECT_GT(fs::file_size(second), kExtentHeaderBytes + kExtentBytes / 4);
    EXPECT_FALSE(fs::exists(LibraryFolder() / ExtentName(cartridge_, 0)));
    EXPECT_FALSE(fs::exists(store_ / ExtentName(cartridge_, 1)));
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(WordAt(Inventory(), kControlInUse + 4 * i), 1u) << i;
  }

  // The removable disk's session fills its first data file and goes on in the second, as far
  // as the media control record's block count says.
  void ExpectDataFiles() const {
    const uint32_t blocks = WordAt(Medium() / kRemovableControl, kRecordBlockCount);
    ASSERT_GT(blocks, kBlocksPerDataFile);
    ASSERT_LT(blocks, 2 * kBlocksPerDataFile);
    EXPECT_EQ(fs::file_size(Medium() / "0000$rmd.dat"), kBlocksPerDataFile * kBlockBytes);
    EXPECT_GE(fs::file_size(Medium() / "0001$rmd.dat"),
              (blocks - kBlocksPerDataFile) * kBlockBytes);
    EXPECT_FALSE(fs::exists(Medium() / "0002$rmd.dat"));
  }

  // What a stopped or killed node leaves: the library's cartridge in drive element 0 and its
  // folders as set, or the removable disk's record as the session's close wrote it.
  void ExpectRecorded() {
    if (Removable()) {
      EXPECT_EQ(ReadAt(Medium() / kRemovableControl, 0, 8192), record_);
      ASSERT_NO_FATAL_FAILURE(ExpectDataFiles());
      return;
    }
    const std::string drive = MediaRecord(Inventory(), 0);
    ASSERT_FALSE(drive.empty());
    EXPECT_EQ(drive.substr(0, 16), cartridge_) << "the same cartridge in drive element 0";
    EXPECT_TRUE(Empty(MediaRecord(Inventory(), kFirstSlot)));
    ASSERT_NO_FATAL_FAILURE(ExpectFolders());
    ASSERT_NO_FATAL_FAILURE(ExpectExtentsInBothFolders());
  }

  void WriteKillRestartAndStop() {
    const std::vector<std::string> positions = WriteSession();
    ASSERT_EQ(positions.size(), kRecords);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions, false));
    if (Removable()) {
      ASSERT_NO_FATAL_FAILURE(ExpectDataFiles());
      record_ = ReadAt(Medium() / kRemovableControl, 0, 8192);
      ASSERT_FALSE(record_.empty());
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectExtentsInBothFolders());
    }

    ASSERT_NO_FATAL_FAILURE(KillAndRestart());
    ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions, true));

    StopNode();
    ASSERT_NO_FATAL_FAILURE(ExpectRecorded());
  }

  fs::path store_;   // the library's second storage folder
  fs::path volume_;  // the removable disk's volume
  std::string cartridge_;
  std::string record_;  // the removable disk's media control record after the session
};

TEST_P(DiskNodeTest, ASessionOutlivesKillNineAndStaysRecorded) {
  WriteKillRestartAndStop();
}

INSTANTIATE_TEST_SUITE_P(Media, DiskNodeTest,
                         testing::Values(Case{"Library", false, false},
                                         Case{"LibraryAes", false, true},
                                         Case{"RemovableDisk", true, false},
                                         Case{"RemovableDiskAes", true, true}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
