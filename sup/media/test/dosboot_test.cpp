// Tests of the DOS boot disk: the built-in sector's fixed bytes, the three steps through a
// disk stand-in over an image file (the boot-sector merge, the partition style, the order of
// failures, the system files), the Linux result, and real boots in an emulator of volumes
// the FAT engine made, carrying the merged sector and a self-checking IBMBIO.COM; hard disks
// boot through the engine's own master boot record, whose refusals are booted too.
#include "sup/dosboot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes_int.h"
#include "dosboot_int.h"
#include "fat_fixture.h"
#include "file_int.h"
#include "sup/fat.h"
#include "sup/file.h"
#include "sup/status.h"

extern char** environ;

namespace dosboot_test {
extern const uint8_t kIbmbio[];
extern const size_t kIbmbioBytes;
}  // namespace dosboot_test

namespace {

namespace fs = std::filesystem;
using dosboot_test::kIbmbio;
using dosboot_test::kIbmbioBytes;

constexpr uint32_t kSector = SVC_BOOT_SECTOR_BYTES;
constexpr uint32_t kSignatureAt = 38;

// `count` bytes at `at` (all from `at` on when 0); empty when the file holds fewer.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t at = 0, size_t count = 0) {
  std::error_code error;
  const uint64_t size = fs::file_size(path, error);
  if (error || at > size) return {};
  if (count == 0) count = static_cast<size_t>(size - at);
  if (at + count > size) return {};
  std::vector<uint8_t> data(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count));
  return in ? data : std::vector<uint8_t>{};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data, uint64_t at = 0) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(path, std::ios::binary | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// --- The disk stand-in: "disk" sector 0 is the image file's byte `base`; one partition with
// an information record held here. Each call is logged; a named call can be made to fail.

enum class Call {
  kOpenPartition,
  kGetInfo,
  kSetInfo,
  kClosePartition,
  kOpenDisk,
  kRead,
  kWrite,
  kCloseDisk
};

struct StandIn {
  std::string image;
  uint64_t base = 0;
  SVC_PARTITION_INFO info{};
  bool failing = false;
  Call failCall = Call::kOpenDisk;
  uint32_t failStatus = 0;
  std::vector<Call> calls;
  int open = 0;
};

StandIn* g_standIn = nullptr;

bool Fails(Call call) {
  g_standIn->calls.push_back(call);
  return g_standIn->failing && g_standIn->failCall == call;
}

uint32_t OpenPartition(uint32_t, uint32_t, uint32_t flags, SVC_HANDLE* handle) {
  if (Fails(Call::kOpenPartition)) return g_standIn->failStatus;
  EXPECT_EQ(flags, 0x80Fu);
  ++g_standIn->open;
  *handle = 7;
  return SVC_OK;
}
uint32_t GetInfo(SVC_HANDLE, SVC_PARTITION_INFO* info) {
  if (Fails(Call::kGetInfo)) return g_standIn->failStatus;
  *info = g_standIn->info;
  return SVC_OK;
}
uint32_t SetInfo(SVC_HANDLE, const SVC_PARTITION_INFO* info) {
  if (Fails(Call::kSetInfo)) return g_standIn->failStatus;
  g_standIn->info = *info;
  return SVC_OK;
}
uint32_t ClosePartition(SVC_HANDLE) {
  --g_standIn->open;
  return Fails(Call::kClosePartition) ? g_standIn->failStatus : SVC_OK;
}
uint32_t OpenDisk(uint32_t, uint32_t flags, SVC_HANDLE* handle) {
  if (Fails(Call::kOpenDisk)) return g_standIn->failStatus;
  EXPECT_EQ(flags, 0x80Fu);
  ++g_standIn->open;
  *handle = 9;
  return SVC_OK;
}
uint32_t ReadDisk(SVC_HANDLE, SVC_QWORD* offset, uint32_t count, void* buffer) {
  if (Fails(Call::kRead)) return g_standIn->failStatus;
  const std::vector<uint8_t> data =
      ReadBytes(g_standIn->image, g_standIn->base + offset->low, count);
  if (data.size() != count) return SVC_SHORT_READ;
  std::memcpy(buffer, data.data(), count);
  offset->low += count;
  return SVC_OK;
}
uint32_t WriteDisk(SVC_HANDLE, SVC_QWORD* offset, uint32_t count, const void* buffer) {
  if (Fails(Call::kWrite)) return g_standIn->failStatus;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  WriteBytes(g_standIn->image, {bytes, bytes + count}, g_standIn->base + offset->low);
  offset->low += count;
  return SVC_OK;
}
uint32_t CloseDisk(SVC_HANDLE) {
  --g_standIn->open;
  return Fails(Call::kCloseDisk) ? g_standIn->failStatus : SVC_OK;
}

constexpr dosboot::DiskAccess kStandInAccess = {OpenDisk,      CloseDisk,      ReadDisk, WriteDisk,
                                                OpenPartition, ClosePartition, GetInfo,  SetInfo};

// The steps' fixture: the file layer, the FAT engine (for the boot images), a program
// directory with the three system files and an empty target directory.
class DosBootTest : public fat_fixture::FatTest {
 protected:
  void SetUp() override {
    FatTest::SetUp();
    g_standIn = &standIn_;
    standIn_.image = folder_ / "volume.img";
    program_ = folder_ / "program";
    target_ = folder_ / "target";
    fs::create_directories(program_);
    fs::create_directories(target_);
    ASSERT_EQ(PrvSetFixedPathMap(PATH_MAP_PROGRAM, program_.c_str()), SVC_OK);
    for (const char* name : {"krdrmbio.sys", "krdrmdos.sys", "krdrmcmd.sys"}) {
      file_fixture::WriteFile(program_ + "/" + name, std::string("contents of ") + name);
    }
  }
  void TearDown() override {
    EXPECT_EQ(standIn_.open, 0) << "a disk or partition was left open";
    g_standIn = nullptr;
    EXPECT_EQ(PrvSetFixedPathMap(PATH_MAP_PROGRAM, ""), SVC_OK);
    FatTest::TearDown();
  }

  // A volume's first sector: distinct bytes everywhere, the signature byte as given.
  void WriteVolumeSector(uint8_t signature) {
    std::vector<uint8_t> sector(kSector);
    for (uint32_t i = 0; i < kSector; ++i) sector[i] = static_cast<uint8_t>(i * 7 + 1);
    sector[kSignatureAt] = signature;
    WriteBytes(standIn_.image, sector);
    volumeSector_ = sector;
  }

  void FailOn(Call call, uint32_t status) {
    standIn_.failing = true;
    standIn_.failCall = call;
    standIn_.failStatus = status;
  }

  std::vector<std::string> TargetNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  StandIn standIn_;
  std::string program_, target_;
  std::vector<uint8_t> volumeSector_;
};

TEST_F(DosBootTest, BuiltInSectorHoldsTheFloppyParametersAndTheLoader) {
  const uint8_t* s = dosboot::kBootSector;
  EXPECT_EQ(std::vector<uint8_t>(s, s + 3), (std::vector<uint8_t>{0xEB, 0x56, 0x90}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s) + 3, 8), "DRDOS  7");
  EXPECT_EQ(bytes::GetU16(s + 11), 512u);
  EXPECT_EQ(s[13], 1u);
  EXPECT_EQ(bytes::GetU16(s + 14), 1u);
  EXPECT_EQ(s[16], 2u);
  EXPECT_EQ(bytes::GetU16(s + 17), 224u);
  EXPECT_EQ(bytes::GetU16(s + 19), 2880u);
  EXPECT_EQ(s[21], 0xF0u);
  EXPECT_EQ(bytes::GetU16(s + 22), 9u);
  EXPECT_EQ(bytes::GetU16(s + 24), 18u);
  EXPECT_EQ(bytes::GetU16(s + 26), 2u);
  EXPECT_EQ(bytes::GetU32(s + 28), 0u);
  EXPECT_EQ(bytes::GetU32(s + 32), 0u);
  EXPECT_EQ(s[36], 0u);
  EXPECT_EQ(s[37], 0u);
  EXPECT_EQ(s[38], 0x29u);
  EXPECT_EQ(bytes::GetU32(s + 39), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s) + 43, 11), "NO NAME    ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s) + 54, 8), "FAT12   ");
  EXPECT_EQ(s[510], 0x55u);
  EXPECT_EQ(s[511], 0xAAu);
  const std::string loader(reinterpret_cast<const char*>(s) + SVC_BOOT_LOADER_OFFSET,
                           SVC_BOOT_LOADER_BYTES);
  EXPECT_NE(loader.find("IBMBIO  COM"), std::string::npos);
  EXPECT_NE(loader.find("Cannot load DOS press key to retry"), std::string::npos);
}

struct MergeCase {
  const char* name;
  uint8_t diskSignature;
  uint32_t keptThrough;  // last offset taken from the disk
};

class BootSectorMerge : public DosBootTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(BootSectorMerge, KeepsTheVolumesOwnParameters) {
  WriteVolumeSector(GetParam().diskSignature);
  ASSERT_EQ(dosboot::LclWriteBoot(kStandInAccess, 0), SVC_OK);
  const std::vector<uint8_t> written = ReadBytes(standIn_.image, 0, kSector);
  ASSERT_EQ(written.size(), kSector);
  for (uint32_t i = 0; i < kSector; ++i) {
    const bool kept = i >= 3 && i <= GetParam().keptThrough;
    EXPECT_EQ(written[i], kept ? volumeSector_[i] : dosboot::kBootSector[i]) << "offset " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Signatures, BootSectorMerge,
                         ::testing::Values(MergeCase{"Extended", 0x29, 61},
                                           MergeCase{"Classic", 0x28, 37}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DosBootTest, AllStepsMakeTheVolumeBootable) {
  WriteVolumeSector(0x29);
  ASSERT_EQ(dosboot::CreateDosBootDisk(kStandInAccess, 0, 1, target_.c_str()), SVC_OK);
  EXPECT_EQ(standIn_.info.active, 1u);
  const std::vector<uint8_t> written = ReadBytes(standIn_.image, 0, kSector);
  ASSERT_EQ(written.size(), kSector);
  EXPECT_EQ(written[0], 0xEBu);
  EXPECT_EQ(written[1], 0x56u);
  EXPECT_EQ(written[510], 0x55u);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"command.com", "ibmbio.com", "ibmdos.com"}));
  EXPECT_EQ(file_fixture::ReadFile(target_ + "/ibmbio.com"), "contents of krdrmbio.sys");
  EXPECT_EQ(file_fixture::ReadFile(target_ + "/ibmdos.com"), "contents of krdrmdos.sys");
  EXPECT_EQ(file_fixture::ReadFile(target_ + "/command.com"), "contents of krdrmcmd.sys");
}

TEST_F(DosBootTest, OtherPartitionStyleIsRefusedBeforeAnythingIsWritten) {
  WriteVolumeSector(0x29);
  standIn_.info.style = 1;
  EXPECT_EQ(dosboot::CreateDosBootDisk(kStandInAccess, 0, 1, target_.c_str()), SVC_NOT_SUPPORTED);
  EXPECT_EQ(standIn_.calls,
            (std::vector<Call>{Call::kOpenPartition, Call::kGetInfo, Call::kClosePartition}));
  EXPECT_EQ(standIn_.info.active, 0u);
  EXPECT_EQ(ReadBytes(standIn_.image), volumeSector_);
  EXPECT_TRUE(TargetNames().empty());
}

struct FailureCase {
  const char* name;
  Call call;
  uint32_t status;
  bool activeAfter;    // the first step's work stays
  bool sectorWritten;  // the second step's work stays
};

class StepFailure : public DosBootTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StepFailure, EndsTheOperationAndKeepsWhatWasDone) {
  WriteVolumeSector(0x29);
  FailOn(GetParam().call, GetParam().status);
  EXPECT_EQ(dosboot::CreateDosBootDisk(kStandInAccess, 0, 1, target_.c_str()), GetParam().status);
  EXPECT_EQ(standIn_.info.active, GetParam().activeAfter ? 1u : 0u);
  const std::vector<uint8_t> sector = ReadBytes(standIn_.image, 0, kSector);
  EXPECT_EQ(sector[0] == 0xEB, GetParam().sectorWritten);
  EXPECT_EQ(sector == volumeSector_, !GetParam().sectorWritten);
  EXPECT_TRUE(TargetNames().empty()) << "no system file is copied after a failed step";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailure,
    ::testing::Values(FailureCase{"PartitionOpen", Call::kOpenPartition, 105, false, false},
                      FailureCase{"PartitionRead", Call::kGetInfo, 21, false, false},
                      FailureCase{"PartitionWrite", Call::kSetInfo, 22, false, false},
                      FailureCase{"PartitionClose", Call::kClosePartition, 83, true, false},
                      FailureCase{"DiskOpen", Call::kOpenDisk, 105, true, false},
                      FailureCase{"SectorRead", Call::kRead, 18, true, false},
                      FailureCase{"SectorWrite", Call::kWrite, 19, true, false},
                      FailureCase{"DiskClose", Call::kCloseDisk, 83, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DosBootTest, MissingSystemFileEndsTheCopyWithItsStatus) {
  WriteVolumeSector(0x29);
  fs::remove(program_ + "/krdrmdos.sys");
  EXPECT_EQ(dosboot::CreateDosBootDisk(kStandInAccess, 0, 1, target_.c_str()), SVC_OS_NO_ENTRY);
  EXPECT_EQ(standIn_.info.active, 1u);
  EXPECT_EQ(ReadBytes(standIn_.image, 0, 1), std::vector<uint8_t>{0xEB});
  EXPECT_EQ(TargetNames(), std::vector<std::string>{"ibmbio.com"}) << "copies stop at the failure";
}

TEST_F(DosBootTest, EntryWithoutCommaCopiesUnderItsOwnName) {
  file_fixture::WriteFile(program_ + "/krsingle.sys", "single");
  ASSERT_EQ(dosboot::CopySystemFile("$prefix$single.sys", target_.c_str()), SVC_OK);
  EXPECT_EQ(TargetNames(), std::vector<std::string>{"krsingle.sys"});
  EXPECT_EQ(file_fixture::ReadFile(target_ + "/krsingle.sys"), "single");
}

TEST_F(DosBootTest, OnLinuxNothingIsChanged) {
  EXPECT_EQ(SvcCreateDosBootDisk(0, 1, target_.c_str()), SVC_NOT_SUPPORTED);
  EXPECT_TRUE(TargetNames().empty());
  for (uint32_t type : {HANDLE_TYPE_DISK, HANDLE_TYPE_PARTITION}) {
    uint32_t count = 1;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    EXPECT_EQ(count, 0u) << "no handle is left behind";
  }
}

// --- Boots in the emulator.

constexpr char kEmulator[] = "qemu-system-x86_64";
constexpr auto kBootWait = std::chrono::seconds(90);
constexpr char kBooted[] = "IBMBIO OK ";
constexpr char kBadChecksum[] = "IBMBIO BAD";
constexpr char kCannotLoad[] = "Cannot load DOS press key to retry";
constexpr char kInvalidTable[] = "Invalid partition table";
constexpr char kErrorLoading[] = "Error loading operating system";
constexpr char kMissingSystem[] = "Missing operating system";
constexpr uint32_t kMbrEntry = 446;
constexpr uint32_t kMbrEntryBytes = 16;

// IBMBIO.COM: the test program, then bytes that depend on their position, the header filled
// with the length and the two sums the program checks.
std::string IbmbioImage(uint32_t length) {
  std::vector<uint8_t> file(kIbmbio, kIbmbio + kIbmbioBytes);
  for (uint32_t i = static_cast<uint32_t>(file.size()); i < length; ++i) {
    file.push_back(static_cast<uint8_t>((i * 131) ^ (i >> 7) ^ (i >> 12)));
  }
  uint16_t a = 0, b = 0;
  for (uint32_t i = 8; i < length; ++i) {
    a = static_cast<uint16_t>(a + file[i]);
    b = static_cast<uint16_t>(b + a);
  }
  bytes::PutU16(file.data() + 2, static_cast<uint16_t>(length));
  bytes::PutU16(file.data() + 4, a);
  bytes::PutU16(file.data() + 6, b);
  return {file.begin(), file.end()};
}

// Characters of an 80x25 text screen dump (every other byte).
std::string ScreenText(const std::vector<uint8_t>& dump) {
  std::string text;
  for (size_t i = 0; i < dump.size(); i += 2) text.push_back(static_cast<char>(dump[i]));
  return text;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class Emulator {
 public:
  ~Emulator() { Stop(); }

  bool Start(const std::vector<std::string>& arguments, std::string* error) {
    // An emulator that ends early closes the monitor: writing to it must fail, not kill us.
    signal(SIGPIPE, SIG_IGN);
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return Failed("pipe", error);
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return Failed("pipe", error);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    std::vector<std::string> all = {kEmulator,    "-display", "none", "-nic",     "none",
                                    "-no-reboot", "-accel",   "tcg",  "-monitor", "stdio"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, kEmulator, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    monitor_ = input[1];
    replies_ = output[0];
    if (spawned != 0) {
      pid_ = 0;
      *error = std::string(kEmulator) + " cannot be started: " + std::strerror(spawned);
      return false;
    }
    return true;
  }

  // Dumps the text screen through the monitor until one of the texts shows `times` times or
  // the time is up; the emulator's own exit ends the wait at once.
  std::string WaitForScreen(const std::string& dumpPath, const std::vector<std::string>& texts,
                            size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kBootWait;
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Command("pmemsave 0xb8000 4000 \"" + dumpPath + "\"", deadline)) return screen;
      screen = ScreenText(ReadBytes(dumpPath));
      for (const std::string& text : texts) {
        if (Occurrences(screen, text) >= times) return screen;
      }
      if (!Pace()) return screen;
    }
    return screen;
  }

  bool PressEnter() { return Command("sendkey ret", std::chrono::steady_clock::now() + kBootWait); }

  const std::string& Output() const { return output_; }

  // Quits the emulator (killed when it does not end in time), reaps it, closes the pipes.
  void Stop() {
    if (pid_ != 0) {
      static constexpr char kQuit[] = "quit\n";
      SUP_IGNORE_STATUS(write(monitor_, kQuit, sizeof kQuit - 1));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ReadSome(deadline)) {
      }
      if (!exited_) kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (monitor_ >= 0) close(monitor_);
    if (replies_ >= 0) close(replies_);
    monitor_ = replies_ = -1;
  }

 private:
  static bool Failed(const char* what, std::string* error) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  // Sends a monitor command and waits for the prompt that follows its completion.
  bool Command(const std::string& command, std::chrono::steady_clock::time_point deadline) {
    const size_t prompts = Prompts();
    const std::string line = command + "\n";
    if (write(monitor_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    while (Prompts() <= prompts) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  size_t Prompts() const { return Occurrences(output_, "(qemu)"); }

  // Between two dumps: waits up to 100 ms for the emulator to say or end something.
  bool Pace() {
    pollfd descriptor{replies_, POLLIN, 0};
    if (poll(&descriptor, 1, 100) <= 0) return true;
    return ReadSome(std::chrono::steady_clock::now());
  }

  // Reads what the emulator wrote; false at its end or when the deadline passed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (replies_ < 0 || exited_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd descriptor{replies_, POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(replies_, buffer, sizeof buffer);
    if (got <= 0) {
      exited_ = true;
      return false;
    }
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = 0;
  int monitor_ = -1;
  int replies_ = -1;
  bool exited_ = false;
  std::string output_;
};

enum class Medium { kFloppy, kHardDisk };

// What a hard-disk case spoils after the engine and step two wrote the disk.
enum class Spoil {
  kNothing,
  kNoActiveEntry,  // entry 1's boot flag cleared
  kStrayFlag,      // entry 2 carries a flag neither 0 nor 80h beside the active entry 1
  kSecondActive,   // entry 2 is active too
  kBootSignature,  // the partition's first sector loses its 55 AA
  kPastTheDisk,    // entry 1's first sector lies past the disk's end
  // The code asks for an unknown int 13h function where it checks for the packet interface
  // (AH=41h), which fails as on a BIOS without it, so that it reads by the table's cylinder,
  // head and sector; the emulator is given the engine's geometry for those to be right.
  kNoPacketInterface,
};

struct BootCase {
  const char* name;
  Medium medium;
  uint32_t sectors;  // of the image the FAT engine makes
  uint32_t fatType;
  uint32_t floppySectors;    // a floppy's size, 1.44 or 2.88 MB
  uint16_t sectorsPerTrack;  // and its track length, as its parameter block states it
  bool fragmented;           // IBMBIO.COM written into a hole before a large file
  uint32_t ibmbio;           // IBMBIO.COM's length, 0 for none; the program checks below 64 KB
  std::string expected;
  bool retry;                    // a key press after the message starts the BIOS bootstrap again
  uint32_t partitionOffset = 0;  // where the engine is asked to start the partition
  Spoil spoil = Spoil::kNothing;
};

// FAT12 cluster chain from the first cluster, read from the first table at `table`.
std::vector<uint32_t> Fat12Chain(const std::vector<uint8_t>& image, uint64_t table,
                                 uint32_t first) {
  std::vector<uint32_t> chain;
  for (uint32_t cluster = first; cluster >= 2 && cluster < 0xFF8 && chain.size() < 4096;) {
    chain.push_back(cluster);
    const uint64_t at = table + cluster + cluster / 2;
    const uint32_t word = bytes::GetU16(image.data() + at);
    cluster = (cluster & 1) != 0 ? word >> 4 : word & 0xFFF;
  }
  return chain;
}

class DosBoot : public DosBootTest, public ::testing::WithParamInterface<BootCase> {
 protected:
  // The volume's files through the FAT engine; the engine's tables are written at release.
  void FillVolume() {
    const BootCase& c = GetParam();
    ASSERT_EQ(Init(c.sectors, 0, "FAT", 0, c.partitionOffset), SVC_OK);
    ASSERT_EQ(DpbField(fat_fixture::kDpbFatType), c.fatType);
    partitionStart_ = DpbField(fat_fixture::kDpbHidden);
    partitionEnd_ = partitionStart_ + DpbField(fat_fixture::kDpbPartitionSectors);
    if (c.partitionOffset != 0) {
      ASSERT_EQ(partitionStart_, c.partitionOffset);
    }
    if (c.fragmented) {
      ASSERT_EQ(WriteFile("Z:\\HOLE.BIN", std::string(4096, 'h')), SVC_OK);
      // The filler ends just before cluster 340, so that the chain runs through the table
      // entry of cluster 341, which straddles two table sectors.
      ASSERT_EQ(WriteFile("Z:\\FILLER.BIN", std::string(337 * 4096, 'f')), SVC_OK);
      ASSERT_EQ(SvcFatDeleteFile(fat_, PATH_MAP_NONE, "Z:\\HOLE.BIN"), SVC_OK);
    }
    if (c.ibmbio != 0) {
      ASSERT_EQ(WriteFile("Z:\\IBMBIO.COM", IbmbioImage(c.ibmbio)), SVC_OK);
    }
    ASSERT_EQ(WriteFile("Z:\\README.TXT", "not the system file"), SVC_OK);
    ASSERT_EQ(SvcFatRelease(fat_), SVC_OK);
    fat_ = 0;
  }

  // The chain of IBMBIO.COM must really be broken up, through the straddling entry.
  void ExpectFragmented() {
    const std::vector<uint8_t> image = ReadBytes(ImagePath());
    const uint64_t volume = uint64_t{partitionStart_} * kSector;
    const uint64_t root = volume + (1 + 2 * bytes::GetU16(image.data() + volume + 22)) * kSector;
    uint32_t first = 0;
    for (uint64_t entry = root; entry < root + 512 * 32; entry += 32) {
      if (std::memcmp(image.data() + entry, "IBMBIO  COM", 11) == 0) {
        first = bytes::GetU16(image.data() + entry + 26);
      }
    }
    const std::vector<uint32_t> chain = Fat12Chain(image, volume + kSector, first);
    ASSERT_EQ(chain.size(), (GetParam().ibmbio + 4095) / 4096);
    EXPECT_EQ(chain[0], 2u);
    EXPECT_EQ(chain[1], 340u) << "the chain jumps over the filler";
    EXPECT_EQ(chain[2], 341u);
  }

  // The boot medium. A floppy holds the engine's volume lifted out of its partition, with the
  // floppy's geometry in its parameter block (as a floppy format sets it). A hard disk is the
  // engine's whole image as it wrote it, master boot record included, as long as its
  // partition. The emulator's BIOS gives such a disk a geometry of its own, not the engine's.
  std::string BootMedium() {
    if (GetParam().medium == Medium::kHardDisk) {
      const uint64_t end = uint64_t{partitionEnd_} * kSector;
      if (fs::file_size(ImagePath()) < end) fs::resize_file(ImagePath(), end);
      return ImagePath();
    }
    const std::string floppy = folder_ / "floppy.img";
    std::vector<uint8_t> volume = ReadBytes(ImagePath(), uint64_t{partitionStart_} * kSector);
    volume.resize(uint64_t{GetParam().floppySectors} * kSector);
    bytes::PutU16(volume.data() + 24, GetParam().sectorsPerTrack);
    bytes::PutU16(volume.data() + 26, 2);
    bytes::PutU32(volume.data() + 28, 0);
    WriteBytes(floppy, volume);
    return floppy;
  }

  // The case's damage to the master boot record or the partition's first sector.
  void SpoilDisk(const std::string& medium) {
    std::vector<uint8_t> mbr = ReadBytes(medium, 0, kSector);
    ASSERT_EQ(mbr.size(), kSector);
    uint8_t* second = mbr.data() + kMbrEntry + kMbrEntryBytes;
    switch (GetParam().spoil) {
      case Spoil::kNothing:
        return;
      case Spoil::kNoActiveEntry:
        mbr[kMbrEntry] = 0;
        break;
      case Spoil::kStrayFlag:
        second[0] = 0x01;
        break;
      case Spoil::kSecondActive:
        std::copy(mbr.data() + kMbrEntry, second, second);
        break;
      case Spoil::kBootSignature:
        WriteBytes(medium, {0, 0}, uint64_t{partitionStart_} * kSector + 510);
        return;
      case Spoil::kPastTheDisk:
        bytes::PutU32(mbr.data() + kMbrEntry + 8, 0xFFFFFF00u);
        break;
      case Spoil::kNoPacketInterface: {
        static constexpr uint8_t kCheck[] = {0xB4, 0x41, 0xBB, 0xAA, 0x55};  // AH=41h, BX=55AAh
        const auto at =
            std::search(mbr.begin(), mbr.begin() + kMbrEntry, std::begin(kCheck), std::end(kCheck));
        ASSERT_NE(at, mbr.begin() + kMbrEntry) << "the code checks for the packet interface";
        at[1] = 0x7F;
        break;
      }
    }
    WriteBytes(medium, mbr);
  }

  // The drive for the medium; a disk read by cylinder, head and sector gets the engine's
  // geometry of 64 heads and 32 sectors a track.
  std::vector<std::string> EmulatorArguments(const std::string& medium) const {
    const std::string file = "file=" + medium + ",format=raw";
    if (GetParam().medium == Medium::kFloppy) {
      return {"-drive", file + ",if=floppy", "-boot", "a"};
    }
    if (GetParam().spoil != Spoil::kNoPacketInterface) {
      return {"-drive", file + ",if=ide", "-boot", "c"};
    }
    const std::string cylinders = std::to_string(partitionEnd_ / (64 * 32));
    return {"-drive",  file + ",if=none,id=disk",
            "-device", "ide-hd,drive=disk,lcyls=" + cylinders + ",lheads=64,lsecs=32",
            "-boot",   "c"};
  }

  uint32_t partitionStart_ = 0;
  uint32_t partitionEnd_ = 0;
};

TEST_P(DosBoot, StartsIbmbioFromTheRootDirectory) {
  const BootCase& c = GetParam();
  FillVolume();
  if (HasFatalFailure()) return;
  if (c.fragmented) ExpectFragmented();
  const std::string medium = BootMedium();
  // Step two writes the sector over the volume's first sector, keeping its parameters.
  standIn_.image = medium;
  standIn_.base = c.medium == Medium::kHardDisk ? uint64_t{partitionStart_} * kSector : 0;
  const std::vector<uint8_t> before = ReadBytes(medium, standIn_.base, kSector);
  ASSERT_EQ(dosboot::LclWriteBoot(kStandInAccess, 0), SVC_OK);
  const std::vector<uint8_t> after = ReadBytes(medium, standIn_.base, kSector);
  ASSERT_EQ(std::vector<uint8_t>(after.begin() + 3, after.begin() + 62),
            std::vector<uint8_t>(before.begin() + 3, before.begin() + 62));
  SpoilDisk(medium);
  if (HasFatalFailure()) return;

  Emulator emulator;
  std::string error;
  ASSERT_TRUE(emulator.Start(EmulatorArguments(medium), &error)) << error;
  const std::string dump = folder_ / "screen.bin";
  std::string screen = emulator.WaitForScreen(
      dump, {kBooted, kBadChecksum, kCannotLoad, kInvalidTable, kErrorLoading, kMissingSystem});
  if (c.retry && screen.find(kCannotLoad) != std::string::npos) {
    ASSERT_TRUE(emulator.PressEnter());
    screen = emulator.WaitForScreen(dump, {std::string(kCannotLoad)}, 2);
    EXPECT_EQ(Occurrences(screen, kCannotLoad), 2u) << "the key press tries again";
  }
  emulator.Stop();
  EXPECT_NE(screen.find(c.expected), std::string::npos)
      << "screen:\n"
      << screen << "\nemulator's last words:\n"
      << emulator.Output().substr(emulator.Output().size() -
                                  std::min<size_t>(emulator.Output().size(), 300));
}

// IBMBIO.COM of 40,000 bytes takes several clusters and reaches past 7C00 when loaded; one of
// 65,000 bytes on a floppy reaches past linear 10000h, which no floppy transfer may cross.
const BootCase kBootCases[] = {
    {"Fat12Floppy", Medium::kFloppy, 2048, 12, 2880, 18, false, 40000, "IBMBIO OK 00", false},
    {"Fat16HardDisk", Medium::kHardDisk, 32768, 16, 0, 0, false, 40000, "IBMBIO OK 80", false},
    {"NoIbmbio", Medium::kFloppy, 2048, 12, 2880, 18, false, 0, kCannotLoad, true},
    {"FragmentedFat12HardDisk", Medium::kHardDisk, 20000, 12, 0, 0, true, 40000, "IBMBIO OK 80",
     false},
    // Read by cylinder, head and sector with the block's track length, not the 1.44 MB one.
    {"Fat12Floppy288", Medium::kFloppy, 2048, 12, 5760, 36, false, 40000, "IBMBIO OK 00", false},
    {"LargeIbmbioOnFloppy", Medium::kFloppy, 2048, 12, 2880, 18, false, 65000, "IBMBIO OK 00",
     false},
    // The partition starts far into the disk, off any cylinder of either geometry.
    {"PartitionFarIntoTheDisk", Medium::kHardDisk, 1200000, 16, 0, 0, false, 40000, "IBMBIO OK 80",
     false, 1100003},
    {"NoActivePartition", Medium::kHardDisk, 20000, 12, 0, 0, false, 40000, kInvalidTable, false, 0,
     Spoil::kNoActiveEntry},
    {"StrayBootFlag", Medium::kHardDisk, 20000, 12, 0, 0, false, 40000, kInvalidTable, false, 0,
     Spoil::kStrayFlag},
    {"TwoActivePartitions", Medium::kHardDisk, 20000, 12, 0, 0, false, 40000, kInvalidTable, false,
     0, Spoil::kSecondActive},
    {"BootSectorWithoutSignature", Medium::kHardDisk, 20000, 12, 0, 0, false, 40000, kMissingSystem,
     false, 0, Spoil::kBootSignature},
    {"FirstSectorPastTheDisk", Medium::kHardDisk, 20000, 12, 0, 0, false, 40000, kErrorLoading,
     false, 0, Spoil::kPastTheDisk},
    // Past cylinder 255, so that the cylinder's high bits in the sector byte count.
    {"ReadByCylinderHeadSector", Medium::kHardDisk, 600000, 16, 0, 0, false, 40000, "IBMBIO OK 80",
     false, 530000, Spoil::kNoPacketInterface},
};

INSTANTIATE_TEST_SUITE_P(Volumes, DosBoot, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
