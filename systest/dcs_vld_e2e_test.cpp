// The virtual library of a whole node end to end: krlinsdr from the tree scripts/lay-tree makes
// (its own catalog server, the device controller, lf7 and the library "lib1" on disk, here with
// two drives and a cartridge recorded in drive element 0, which the catalog's initialisation of
// the library takes back to the first free slot), and krsysdcs clients over TCP that allocate
// the library's first drive, move the cartridge into it, format it, write a session of 1.5 GiB
// (two extents of the cartridge) and read it back byte for byte; kill -9 leaves the cartridge
// recorded in drive 0, the restart takes it home again with the same bytes, and SIGTERM leaves
// it recorded in the drive it was read in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr char kDrive[] = "lib1 - Device 1";
constexpr uint32_t kMiB = 0x100000;
// 1.5 GiB of 1 MiB records: the session runs over the cartridge's first 1 GiB extent into its
// second.
constexpr uint32_t kRecords = 1536;
constexpr uint64_t kExtentBytes = uint64_t{1} << 30;
// The inventory's layout: its media records from this offset on, one per element; a record's
// first 16 bytes are its cartridge's GUID. Element 0 is the first drive, 100 the first slot.
constexpr uint64_t kMediaOffset = 33564768;
constexpr uint32_t kMediaBytes = 340;
constexpr uint32_t kHomeOffset = 36;
constexpr uint32_t kFirstSlot = 100;
constexpr char kAes256[] = "80000004";
constexpr char kKeyText[] = "Library-Key-Alpha-7";

std::string MediaRecord(const fs::path& inventory, uint32_t element) {
  std::ifstream in(inventory, std::ios::binary);
  std::string record(kMediaBytes, '\0');
  in.seekg(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  in.read(record.data(), kMediaBytes);
  return in ? record : std::string();
}

void PutMediaRecord(const fs::path& inventory, uint32_t element, const std::string& record) {
  std::fstream out(inventory, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
}

bool Empty(const std::string& record) {
  return record.find_first_not_of('\0') == std::string::npos;
}

class VldNodeTest : public node_fixture::NodeTest {
 protected:
  virtual bool Encrypted() const { return false; }

  // The library is made with two drives; the encryption driver's instances come where the
  // media are encrypted.
  void BeforeLayTree() override {
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    fs::create_directories(profile.parent_path());
    const mode_t old = umask(077);
    std::ofstream(profile) << "[lib1]\nvirtualTapeDrives=2\nvirtualStorageSlots=10\n";
    umask(old);
  }
  void BeforeStart() override {
    if (Encrypted())
      std::ofstream(tree_ / "config" / "krdetect.ini") << "[generic]\nsup.crs=crs probe,crs\n";
  }

  // The first start makes the library; the cartridge of its first slot then goes into drive
  // element 0 behind the library's back (as a crash in mid-move may leave it), and the next
  // start takes it home.
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive))
        << testing::PrintToString(Matching("Reg:"));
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

    ASSERT_NO_FATAL_FAILURE(StartAndAwaitDrive());
    ASSERT_TRUE(AwaitCartridgeHome()) << "the cartridge left in drive 0 goes back to its slot";
  }

  std::string TraceClasses() const override { return "MODULE,REGISTRAR,RESOURCE,DCS,CRS,LF7"; }

  fs::path Inventory() const { return tree_ / "d2d" / "lib1" / "inventory.control"; }

  // Starts the stopped node with its log emptied, until the drive has registered (and, with
  // encryption, the probe's instances, which come later, have started).
  void StartAndAwaitDrive() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tree_ / "log", ignored))
      fs::remove_all(entry.path(), ignored);
    ASSERT_NO_FATAL_FAILURE(StartNode());
    ASSERT_TRUE(WaitForLog(std::string("Reg: Successfully registered object ") + kDrive))
        << testing::PrintToString(Matching("Reg:"));
    if (Encrypted()) {
      ASSERT_TRUE(WaitForLog(
          "Ins: Instance Encryption Driver (256-bit AES) of driver crs has been started"))
          << testing::PrintToString(Matching("Ins:"));
    }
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

  // kill -9 of the node: the cartridge stays recorded in drive 0; then a start of it again.
  void KillAndRestart() {
    ASSERT_EQ(kill(service_->Pid(), SIGKILL), 0);
    service_->ReadToEnd();
    EXPECT_EQ(service_->WaitForExit(), -1);
    ASSERT_NO_FATAL_FAILURE(ExpectCartridgeInDriveZero());
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitDrive());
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

  // Formats drive 0's cartridge and writes the session: the positions its writes were given.
  std::vector<std::string> WriteSession() {
    std::vector<std::string> steps = {
        std::string("alloc:") + kDrive,
        Load(),
        "lock",
        "into:6",
        Encrypted() ? std::string("format:VLD-E2E:") + kAes256 + ":" + kKeyText
                    : std::string("format:VLD-E2E"),
        "buffer",
        "open:2",
        "begin"};
    for (uint32_t seed = 1; seed <= kRecords; ++seed)
      steps.push_back("write:" + std::to_string(kMiB) + ":" + std::to_string(seed));
    for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> positions;
    [&] {
      ExpectAllOk(lines, {"login", "alloc", "move", "lock", "format", "buffer", "open", "begin",
                          "end", "close", "unlock", "release"});
      for (uint32_t i = 0; i < kRecords; ++i) {
        const Line* line = FindNth(lines, "write", i);
        ASSERT_NE(line, nullptr) << i << "\n" << Describe(lines);
        ASSERT_EQ(line->status, 0u) << i;
        positions.push_back(line->value);
      }
    }();
    return positions;
  }

  // The cartridge from its slot into drive element 0.
  static std::string Load() { return "move:" + std::to_string(kFirstSlot) + ":0"; }

  // Every record reads back whole at its position, then the session's end and the end of data;
  // a cartridge at home is moved into the drive first.
  void ExpectSessionReadsBack(const std::vector<std::string>& positions, bool fromSlot) {
    std::vector<std::string> steps = {std::string("alloc:") + kDrive};
    if (fromSlot) steps.push_back(Load());
    for (const char* step : {"lock", "mount", "buffer", "open:1"}) steps.push_back(step);
    for (size_t i = 0; i < positions.size(); ++i) steps.push_back("read");
    for (const char* step : {"tail", "close", "unlock", "release"}) steps.push_back(step);
    const std::vector<Line> lines = RunDcs(steps);
    std::vector<std::string> ok = {"login", "alloc", "lock", "mount", "open"};
    if (fromSlot) ok.push_back("move");
    ASSERT_NO_FATAL_FAILURE(ExpectAllOk(lines, ok));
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

  // The cartridge's extent files below the library's folder: its data is in two of them.
  size_t ExtentsHolding(uint64_t atLeast) const {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(tree_ / "d2d" / "lib1", ignored)) {
      if (!entry.is_regular_file() || entry.path() == Inventory()) continue;
      if (entry.file_size() >= atLeast) ++count;
    }
    return count;
  }

  void ExpectCartridgeInDriveZero() {
    const std::string drive = MediaRecord(Inventory(), 0);
    ASSERT_FALSE(drive.empty());
    EXPECT_EQ(drive.substr(0, 16), cartridge_) << "the same cartridge in drive element 0";
    EXPECT_TRUE(Empty(MediaRecord(Inventory(), kFirstSlot)));
  }

  void WriteKillRestartAndStop() {
    const std::vector<std::string> positions = WriteSession();
    ASSERT_EQ(positions.size(), kRecords);
    ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions, false));
    // The first extent is full, the second holds the rest of the session.
    EXPECT_EQ(ExtentsHolding(kExtentBytes), 1u);
    EXPECT_EQ(ExtentsHolding(kExtentBytes / 4), 2u);

    ASSERT_NO_FATAL_FAILURE(KillAndRestart());
    ASSERT_NO_FATAL_FAILURE(ExpectSessionReadsBack(positions, true));

    StopNode();
    ASSERT_NO_FATAL_FAILURE(ExpectCartridgeInDriveZero());
  }

  std::string cartridge_;
};

class VldNodeAesTest : public VldNodeTest {
 protected:
  bool Encrypted() const override { return true; }
};

TEST_F(VldNodeTest, ASessionOverTwoExtentsOutlivesKillNineAndStaysInItsDrive) {
  WriteKillRestartAndStop();
}

TEST_F(VldNodeAesTest, AnAesSessionOverTwoExtentsOutlivesKillNineAndStaysInItsDrive) {
  WriteKillRestartAndStop();
}

}  // namespace
