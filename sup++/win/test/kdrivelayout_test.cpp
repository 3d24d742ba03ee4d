// Drive layouts on the stand-in's disk images: an MBR disk of four slots (two empty), a GPT
// disk and one with no table. Edits stay in memory until written; what is written is read back
// from the image's own bytes and by the system's partition-table tool; every refusal has its
// status. The device controls' wrappers on the same disks.
#include "sup++/win/kdrivelayout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sup++/win/kwinutil.h"
#include "w32sim/disk.h"
#include "world_env_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
// The drive numbers match the first arguments of the W32SimCreateDisk calls in Open.
const char kMbrDisk[] = "\\\\.\\PhysicalDrive0";
const char kGptDisk[] = "\\\\.\\PhysicalDrive1";
const char kRawDisk[] = "\\\\.\\PhysicalDrive2";
// The MBR disk's slots 0 and 1; 2 and 3 are empty.
constexpr uint64_t kFirstAt = kMiB;
// The first partition takes 4 MiB from 1 MiB, so a gap of 1 MiB lies before this one. In sectors
// this start is 6 MiB / 512 = 12288.
constexpr uint64_t kSecondAt = 6 * kMiB;

// What a partitioning tool run on an image shows, the image's path cut out of its lines; the
// tool must succeed.
std::string ToolOutput(const std::string& command, const fs::path& image) {
  // The path is quoted for the shell, and error output is joined to the text so that a failing
  // tool's message shows in the test's log. If no pipe opens, the text is empty, and it is the
  // caller's comparison that fails.
  const std::string path = image.string();
  std::string text;
  FILE* pipe = popen((command + " '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[512];
  while (const size_t got = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, got);
  EXPECT_EQ(pclose(pipe), 0) << text;
  // A partition is shown as the path with its number added, so "<path>1" becomes "IMG1" and the
  // expected texts do not depend on where the world lies.
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
    text.replace(at, path.size(), "IMG");
  }
  return text;
}

// Tests open the disks through KDriveLayout and check the result outside it, from the image's raw
// sectors or a Linux partitioning tool, so that a mistake shared by the class's reading and
// writing would still show.
class DriveLayoutTest : public WorldEnvironmentTest {
 protected:
  void SetUp() override {
    WorldEnvironmentTest::SetUp();
    if (HasFatalFailure()) return;
    // On version 6.1 the layout answers style, signature and identifier; the test of the older
    // layout opens a 5.0 world instead.
    Open("[version]\nplatform=2\nmajor=6\nminor=1\n");
  }
  // A world of the Windows version given, with the three disks made once.
  void Open(const std::string& version) {
    fs::create_directories(world_ / "images");
    // The version file has to be in place before the world starts.
    Write("version", version);
    StartWorld();
    // A test may call Open again for another version. The images then exist already and are kept
    // as they are, with whatever was written to them.
    if (HasFatalFailure() || fs::exists(world_ / "images" / "mbr")) return;
    const W32SimPartition mbr[] = {{kFirstAt, 4 * kMiB, 0x07, TRUE},
                                   {kSecondAt, 4 * kMiB, 0x0C, FALSE}};
    const W32SimPartition gpt[] = {{kMiB, 2 * kMiB, 0, FALSE}, {3 * kMiB, 2 * kMiB, 0, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/mbr", 16 * kMiB, FALSE, mbr, 2, 3, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/gpt", 8 * kMiB, TRUE, gpt, 2, 11, FALSE), 0u);
    // No partitions at all: the layout read from this disk has the style PARTITION_STYLE_RAW.
    ASSERT_EQ(W32SimCreateDisk(2, "images/raw", 8 * kMiB, FALSE, nullptr, 0, 3, FALSE), 0u);
  }
  std::string Sector(const std::string& image, uint64_t number) const {
    std::ifstream in(world_ / "images" / image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(number * 512));
    std::string bytes(512, '\0');
    in.read(bytes.data(), 512);
    return bytes;
  }
  // What "sfdisk --dump" shows of an image, the image's path cut out of its lines.
  std::string Dump(const std::string& image) const {
    return ToolOutput("/sbin/sfdisk --dump", world_ / "images" / image);
  }
};

// The value's bytes, lowest first, as MBR and GPT fields are stored: 0x12345678 gives 78 56 34 12.
std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST_F(DriveLayoutTest, MbrSignatureAndActiveSlotReachSectorZeroOnlyWhenWritten) {
  const std::string before = Sector("mbr", 0);
  // The partition table starts at byte 446 of sector 0, and the first byte of an entry is its boot
  // flag, 0x80 for active.
  ASSERT_EQ(static_cast<uint8_t>(before[446]), 0x80);
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(kMbrDisk));
  // An MBR layout counts all four slots, the two empty ones too.
  ASSERT_EQ(layout.GetPartitionCount(), 4u);
  EXPECT_EQ(layout.GetMbrDiskSignature(), 0x4B520000u);

  layout.SetMbrDiskSignature(0x12345678);
  // The partition is named by its start in bytes, not by its slot.
  layout.MarkPartitionAsActive(KB::KQword(kSecondAt));
  EXPECT_EQ(layout.GetMbrDiskSignature(), 0x12345678u);
  // Exactly one active entry; each entry that changed is marked for rewriting.
  struct Entry {
    BOOLEAN boot;
    BOOLEAN rewrite;
  };
  // Slot 0 loses the flag and slot 1 gains it, so both are to be rewritten. Slots 2 and 3 keep
  // their values and are left unmarked.
  const Entry expected[] = {{0, 1}, {1, 1}, {0, 0}, {0, 0}};
  for (unsigned long i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const PARTITION_INFORMATION_EX entry = layout.GetPartitionEntry(i);
    EXPECT_EQ(entry.Mbr.BootIndicator, expected[i].boot);
    EXPECT_EQ(entry.RewritePartition, expected[i].rewrite);
  }
  EXPECT_EQ(Sector("mbr", 0), before);

  // SetDriveLayout makes two device calls, the write of the table and then a refresh of the disk's
  // properties.
  const uint64_t refreshes = W32SimCallCount("DeviceIoControl");
  layout.SetDriveLayout(KB::KString(kMbrDisk));
  EXPECT_EQ(W32SimCallCount("DeviceIoControl"), refreshes + 2);
  std::string golden = before;
  // The expected sector is the old one with three edits: the signature at byte 440, and the boot
  // flags of entries 0 and 1, which lie 16 bytes apart at 446 and 462. Comparing the whole sector
  // shows that boot code and empty slots were not touched.
  golden.replace(440, 4, Le32(0x12345678));
  golden[446] = 0;
  golden[446 + 16] = static_cast<char>(0x80);
  EXPECT_EQ(Sector("mbr", 0), golden);
  for (const size_t slot : {0, 2, 3}) EXPECT_EQ(golden[446 + 16 * slot], 0) << slot;

  // In 512-byte sectors: 1 MiB is 2048, 6 MiB is 12288 and each length of 4 MiB is 8192.
  EXPECT_EQ(Dump("mbr"),
            "label: dos\n"
            "label-id: 0x12345678\n"
            "device: IMG\n"
            "unit: sectors\n"
            "sector-size: 512\n"
            "\n"
            "IMG1 : start=        2048, size=        8192, type=7\n"
            "IMG2 : start=       12288, size=        8192, type=c, bootable\n");

  // A fresh read sees what was written; the held layout is unchanged by the write.
  KB::KDriveLayout again;
  again.GetDriveLayout(KB::KString(kMbrDisk));
  EXPECT_EQ(again.GetMbrDiskSignature(), 0x12345678u);
  EXPECT_EQ(again.GetPartitionEntry(1).Mbr.BootIndicator, 1);
  EXPECT_EQ(again.GetPartitionEntry(0).Mbr.BootIndicator, 0);
  // Writing does not clear the rewrite marks in the object; only another GetDriveLayout replaces
  // what it holds.
  EXPECT_EQ(layout.GetPartitionEntry(1).RewritePartition, 1);
}

TEST_F(DriveLayoutTest, ReadingAgainDiscardsEdits) {
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(kMbrDisk));
  layout.SetMbrDiskSignature(0xCAFE);
  layout.MarkPartitionAsActive(KB::KQword(kSecondAt));
  // The same object is read a second time. Nothing was written, so the disk's signature and active
  // slot come back and both edits are gone.
  layout.GetDriveLayout(KB::KString(kMbrDisk));
  EXPECT_EQ(layout.GetMbrDiskSignature(), 0x4B520000u);
  EXPECT_EQ(layout.GetPartitionEntry(0).Mbr.BootIndicator, 1);
  EXPECT_EQ(layout.GetPartitionEntry(1).Mbr.BootIndicator, 0);
}

TEST_F(DriveLayoutTest, GptIdentifierIsWrittenToBothHeaders) {
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(kGptDisk));
  ASSERT_TRUE(layout.IsGpt());
  ASSERT_EQ(layout.GetPartitionCount(), 2u);
  EXPECT_EQ(layout.GetPartitionEntry(1).StartingOffset.QuadPart, static_cast<LONGLONG>(3 * kMiB));
  EXPECT_STREQ(static_cast<char const*>(layout.GetGptDiskIdentifier().GetString()),
               "4B520001-0000-0000-0000-000000000001");
  const std::string dumpBefore = Dump("gpt");

  // The text may be given with braces or without; GetString returns it without them.
  const KB::KWinUtil::KWinGuid id(KB::KString("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  layout.SetGptDiskIdentifier(id);
  EXPECT_STREQ(static_cast<char const*>(layout.GetGptDiskIdentifier().GetString()),
               "00112233-4455-6677-8899-AABBCCDDEEFF");
  layout.SetDriveLayout(KB::KString(kGptDisk));

  // The identifier's on-disk form: its first three fields little-endian, the rest as they are.
  const std::string onDisk("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  // The backup GPT header is in the disk's last sector, here 8 MiB / 512 - 1 = 16383; the main one
  // is in sector 1.
  const uint64_t last = 8 * kMiB / 512 - 1;
  // The disk identifier is at byte 56 of the header. If the two headers differed, the backup would
  // describe another disk than the main one.
  EXPECT_EQ(Sector("gpt", 1).substr(56, 16), onDisk);
  EXPECT_EQ(Sector("gpt", last).substr(56, 16), onDisk);
  // Byte 80 holds the number of entries the table has room for. It stays 128, although the layout
  // written has only two partitions.
  EXPECT_EQ(Sector("gpt", 1).substr(80, 4), Le32(128));

  // The tool reads the new identifier and the same partitions; nothing else changed.
  std::string dumpAfter = Dump("gpt");
  // "label-id: " is 10 characters long and a GUID's text 36, hence the offsets used below.
  const size_t label = dumpAfter.find("label-id: ");
  ASSERT_NE(label, std::string::npos) << dumpAfter;
  EXPECT_EQ(dumpAfter.substr(label + 10, 36), "00112233-4455-6677-8899-AABBCCDDEEFF");
  const size_t labelBefore = dumpBefore.find("label-id: ");
  ASSERT_NE(labelBefore, std::string::npos) << dumpBefore;
  EXPECT_EQ(dumpBefore.substr(labelBefore + 10, 36), "4B520001-0000-0000-0000-000000000001");
  // With the old identifier put back, the two dumps must agree in full, so any other change to the
  // table would show here.
  dumpAfter.replace(label + 10, 36, dumpBefore.substr(labelBefore + 10, 36));
  EXPECT_EQ(dumpAfter, dumpBefore);
  EXPECT_NE(dumpBefore.find("IMG2 : start=        6144, size=        4096"), std::string::npos)
      << dumpBefore;

  KB::KDriveLayout again;
  again.GetDriveLayout(KB::KString(kGptDisk));
  EXPECT_STREQ(static_cast<char const*>(again.GetGptDiskIdentifier().GetString()),
               "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST_F(DriveLayoutTest, QueriesAndEditsRefuseWhatTheLayoutDoesNotHold) {
  // Never read from a disk, so its queries, edits and write are all expected to throw 36.
  KB::KDriveLayout empty;
  KB::KDriveLayout mbr;
  mbr.GetDriveLayout(KB::KString(kMbrDisk));
  KB::KDriveLayout gpt;
  gpt.GetDriveLayout(KB::KString(kGptDisk));
  KB::KDriveLayout raw;
  // Reading a disk without a table succeeds; the layout is neither MBR nor GPT, and the calls that
  // need one of them are refused below.
  raw.GetDriveLayout(KB::KString(kRawDisk));
  EXPECT_FALSE(raw.IsMbr());
  EXPECT_FALSE(raw.IsGpt());
  EXPECT_EQ(raw.GetLayoutStyle(), PARTITION_STYLE_RAW);
  const KB::KWinUtil::KWinGuid id(KB::KString("00112233-4455-6677-8899-AABBCCDDEEFF"));

  struct Case {
    const char* what;
    KB::KDriveLayout* layout;
    std::function<void(KB::KDriveLayout&)> call;
    unsigned int status;
  };
  const auto signature = [](KB::KDriveLayout& l) { (void)l.GetMbrDiskSignature(); };
  const auto setSignature = [](KB::KDriveLayout& l) { l.SetMbrDiskSignature(1); };
  const auto identifier = [](KB::KDriveLayout& l) { (void)l.GetGptDiskIdentifier(); };
  const auto setIdentifier = [&id](KB::KDriveLayout& l) { l.SetGptDiskIdentifier(id); };
  // The offset is copied into the returned function, which outlives this call; a reference to the
  // parameter would dangle.
  const auto mark = [](uint64_t at) {
    return [at](KB::KDriveLayout& l) { l.MarkPartitionAsActive(KB::KQword(at)); };
  };
  // 36 means that the layout is unread, of the wrong style or has no such entry; 64 that no
  // partition starts at the offset; 16 that the disk could not be opened. An offset has to be a
  // partition's exact start: 512 bytes past it is refused.
  const Case cases[] = {
      {"empty count", &empty, [](KB::KDriveLayout& l) { (void)l.GetPartitionCount(); }, 36},
      {"empty style", &empty, [](KB::KDriveLayout& l) { (void)l.GetLayoutStyle(); }, 36},
      {"empty gpt", &empty, [](KB::KDriveLayout& l) { (void)l.IsGpt(); }, 36},
      {"empty write", &empty, [](KB::KDriveLayout& l) { l.SetDriveLayout(kMbrDisk); }, 36},
      {"empty mark", &empty, mark(kFirstAt), 36},
      {"raw signature", &raw, signature, 36},
      {"raw set signature", &raw, setSignature, 36},
      {"raw identifier", &raw, identifier, 36},
      {"raw set identifier", &raw, setIdentifier, 36},
      {"raw mark", &raw, mark(0), 36},
      {"gpt signature", &gpt, signature, 36},
      {"gpt set signature", &gpt, setSignature, 36},
      {"gpt mark", &gpt, mark(kMiB), 36},
      {"mbr identifier", &mbr, identifier, 36},
      {"mbr set identifier", &mbr, setIdentifier, 36},
      {"mbr entry at count", &mbr, [](KB::KDriveLayout& l) { (void)l.GetPartitionEntry(4); }, 36},
      // Offset 0 is where the empty slots' unrecognised entries "start".
      {"mbr mark empty slot", &mbr, mark(0), 64},
      {"mbr mark inside a partition", &mbr, mark(kFirstAt + 512), 64},
      {"write to no disk", &mbr,
       [](KB::KDriveLayout& l) { l.SetDriveLayout("\\\\.\\PhysicalDrive9"); }, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectError(Thrown([&] { c.call(*c.layout); }), KB::TRACE_CRITICAL, c.status,
                KB::KErrorBase::KB_ERROR);
  }
  // The refused marks changed nothing.
  for (unsigned long i = 0; i < 4; ++i) {
    // A refused mark must leave the old active entry in place; clearing it before the search
    // succeeded would show as a 0 for slot 0.
    EXPECT_EQ(mbr.GetPartitionEntry(i).Mbr.BootIndicator, i == 0 ? 1 : 0) << i;
    EXPECT_EQ(mbr.GetPartitionEntry(i).RewritePartition, 0) << i;
  }
}

TEST_F(DriveLayoutTest, TheOlderLayoutAnswersOnlyItsCountAndWritesBack) {
  // The running world is stopped before Open starts one of version 5.0 on the same images.
  StopWorld();
  Open("[version]\nplatform=2\nmajor=5\nminor=0\n");
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(kMbrDisk));
  const auto legacy = [&](const std::function<void()>& call, unsigned int status) {
    ExpectError(Thrown(call), KB::TRACE_CRITICAL, status, KB::KErrorBase::KB_ERROR);
  };
  // On the older layout the style, signature, identifier and active-mark calls throw 105. The
  // count below throws 36, as on a layout never read.
  legacy([&] { (void)layout.IsMbr(); }, 105);
  legacy([&] { (void)layout.IsGpt(); }, 105);
  legacy([&] { (void)layout.GetMbrDiskSignature(); }, 105);
  legacy([&] { layout.SetMbrDiskSignature(1); }, 105);
  legacy([&] { (void)layout.GetGptDiskIdentifier(); }, 105);
  legacy([&] { layout.MarkPartitionAsActive(KB::KQword(kFirstAt)); }, 105);
  legacy([&] { (void)layout.GetPartitionCount(); }, 36);
  const std::string before = Sector("mbr", 0);
  // The held layout can still be written back, and sector 0 comes out byte for byte the same.
  layout.SetDriveLayout(KB::KString(kMbrDisk));
  EXPECT_EQ(Sector("mbr", 0), before);
}

TEST_F(DriveLayoutTest, ARefreshFailingWithoutAnErrorIsIgnoredAndOneWithAnErrorThrown) {
  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString(kMbrDisk));
  layout.SetMbrDiskSignature(0x11111111);
  // The write passes; the refresh after it fails.
  W32SimFailCallAfter("DeviceIoControl", 1, W32SIM_FAIL_WITHOUT_ERROR);
  // The refresh reports failure but leaves no error code, and the call returns normally; the
  // signature is on the disk by then.
  layout.SetDriveLayout(KB::KString(kMbrDisk));
  EXPECT_EQ(Sector("mbr", 0).substr(440, 4), Le32(0x11111111));

  layout.SetMbrDiskSignature(0x22222222);
  W32SimFailCallAfter("DeviceIoControl", 1, ERROR_ACCESS_DENIED);
  // A refresh failing with a real code is thrown on, from Ioctl. The table was written before it,
  // so an error from SetDriveLayout does not mean that the disk is unchanged: the last check of
  // this test finds 0x22222222 there.
  const KB::KError error = Thrown([&] { layout.SetDriveLayout(KB::KString(kMbrDisk)); });
  ExpectError(error, KB::TRACE_CRITICAL, ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR);
  EXPECT_STREQ(error.GetFunction(), "KB::KWinUtil::Ioctl");

  // A write the disk refuses is the Windows layer's 120, and the disk keeps its table.
  W32SimFailCalls("DeviceIoControl", 1, ERROR_WRITE_PROTECT);
  layout.SetMbrDiskSignature(0x33333333);
  // Here the first device call, the write, fails. Its Windows code is replaced by the layer's own
  // 120.
  ExpectError(Thrown([&] { layout.SetDriveLayout(KB::KString(kMbrDisk)); }), KB::TRACE_CRITICAL,
              120, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(Sector("mbr", 0).substr(440, 4), Le32(0x22222222));
}

TEST_F(DriveLayoutTest, DeviceControlsReturnTheBytesOrThrow) {
  KB::KWinUtil::KWinHandle disk(CreateFileW(u"\\\\.\\PhysicalDrive2", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(disk.Value(), INVALID_HANDLE_VALUE);
  LONGLONG length = 0;
  // IoctlIn fills the buffer from the device and returns the bytes received, 8 for this LONGLONG;
  // Ioctl has no buffer and returns 0.
  EXPECT_EQ(KB::KWinUtil::IoctlIn(disk, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof length),
            sizeof length);
  EXPECT_EQ(length, static_cast<LONGLONG>(8 * kMiB));
  EXPECT_EQ(KB::KWinUtil::Ioctl(disk, IOCTL_DISK_UPDATE_PROPERTIES), 0u);

  struct Case {
    const char* function;
    std::function<void()> call;
    DWORD fault;  // 0: the device's own refusal
    unsigned int status;
    KB::KErrorBase::ERROR_TYPE type;
  };
  // Windows' ERROR_INSUFFICIENT_BUFFER is 122 too, so the first case and the last two have the
  // same status. The type tells them apart: WIN32_ERROR for a code the system gave, KB_ERROR for a
  // failure without one.
  const Case cases[] = {
      {"KB::KWinUtil::IoctlIn",
       [&] { (void)KB::KWinUtil::IoctlIn(disk, IOCTL_DISK_GET_LENGTH_INFO, &length, 4); }, 0,
       ERROR_INSUFFICIENT_BUFFER, KB::KErrorBase::WIN32_ERROR},
      {"KB::KWinUtil::IoctlOut", [&] { (void)KB::KWinUtil::IoctlOut(disk, 0x7C0FC, &length, 8); },
       0, ERROR_INVALID_FUNCTION, KB::KErrorBase::WIN32_ERROR},
      {"KB::KWinUtil::Ioctl",
       [&] { (void)KB::KWinUtil::Ioctl(disk, IOCTL_DISK_UPDATE_PROPERTIES); },
       W32SIM_FAIL_WITHOUT_ERROR, 122, KB::KErrorBase::KB_ERROR},
      {"KB::KWinUtil::IoctlIn",
       [&] { (void)KB::KWinUtil::IoctlIn(disk, IOCTL_DISK_GET_LENGTH_INFO, &length, 8); },
       W32SIM_FAIL_WITHOUT_ERROR, 122, KB::KErrorBase::KB_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The fault is set for one call, just before it is made. Cases with 0 leave the refusal to the
    // device: a buffer of 4 bytes for an 8-byte length, or a control code it does not know.
    if (c.fault != 0) W32SimFailCalls("DeviceIoControl", 1, c.fault);
    const KB::KError error = Thrown(c.call);
    ExpectError(error, KB::TRACE_CRITICAL, c.status, c.type);
    EXPECT_STREQ(error.GetFunction(), c.function);
  }
}

}  // namespace

namespace {

// What "fdisk -b 4096 -l" shows of an image's partitions: its disk identifier line and its lines
// from the table's heading on, the image's path cut out and each run of blanks made one (the
// columns' widths follow the path's length).
std::string LargeSectorListing(const fs::path& image) {
  // The image is a plain file and does not tell its sector size, so the tool has to be given 4096;
  // with 512 it would look for the GPT header at the wrong place.
  const std::string text = ToolOutput("/sbin/fdisk -b 4096 -l", image);
  std::string kept;
  const size_t id = text.find("Disk identifier: ");
  // Takes the line with its newline. Either part that is missing from the output is left out, and
  // the caller's comparison then fails.
  if (id != std::string::npos) kept = text.substr(id, text.find('\n', id) + 1 - id);
  const size_t table = text.find("Device");
  if (table != std::string::npos) kept += text.substr(table);
  std::string plain;
  for (const char c : kept) {
    // A blank is dropped only when the last character kept is a blank; newlines stay, so the lines
    // remain apart.
    if (c != ' ' || plain.empty() || plain.back() != ' ') plain += c;
  }
  return plain;
}

// The layout of a disk of 4,096-byte sectors read, changed and written back through the class:
// MBR signature and active entry, GPT identifier; what an outside reader of such a disk shows,
// and a fresh read, are what was written, in 4,096-byte sectors.
TEST_F(DriveLayoutTest, LayoutsOfALargeSectorDiskRoundTrip) {
  const W32SimPartition mbr[] = {{kMiB, 4 * kMiB, 0x07, TRUE}, {8 * kMiB, 4 * kMiB, 0x0C, FALSE}};
  const W32SimPartition gpt[] = {{kMiB, 2 * kMiB, 0, FALSE}, {4 * kMiB, 2 * kMiB, 0, FALSE}};
  // These two disks are added to the running world under the free numbers 3 and 4, for this test
  // alone.
  ASSERT_EQ(W32SimCreateDiskOfSectors(3, "images/mbr4k", 16 * kMiB, 4096, FALSE, mbr, 2, 7, TRUE),
            0u);
  ASSERT_EQ(W32SimCreateDiskOfSectors(4, "images/gpt4k", 16 * kMiB, 4096, TRUE, gpt, 2, 11, FALSE),
            0u);

  KB::KDriveLayout layout;
  layout.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive3"));
  ASSERT_TRUE(layout.IsMbr());
  ASSERT_EQ(layout.GetPartitionCount(), 4u);
  EXPECT_EQ(layout.GetPartitionEntry(1).StartingOffset.QuadPart, static_cast<LONGLONG>(8 * kMiB));
  // Counted in the disk's own sectors: 8 MiB / 4096 = 2048, where a 512-byte disk would have
  // 16384.
  EXPECT_EQ(layout.GetPartitionEntry(1).Mbr.HiddenSectors, 8 * kMiB / 4096);
  layout.SetMbrDiskSignature(0x12345678);
  layout.MarkPartitionAsActive(KB::KQword(8 * kMiB));
  layout.SetDriveLayout(KB::KString("\\\\.\\PhysicalDrive3"));
  // In 4,096-byte sectors the first partition starts at 256 and is 1024 long, so it ends at 256 +
  // 1024 - 1 = 1279. The star has moved to the second.
  EXPECT_EQ(LargeSectorListing(world_ / "images" / "mbr4k"),
            "Disk identifier: 0x12345678\n"
            "Device Boot Start End Sectors Size Id Type\n"
            "IMG1 256 1279 1024 4M 7 HPFS/NTFS/exFAT\n"
            "IMG2 * 2048 3071 1024 4M c W95 FAT32 (LBA)\n");
  KB::KDriveLayout again;
  again.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive3"));
  EXPECT_EQ(again.GetMbrDiskSignature(), 0x12345678u);
  EXPECT_EQ(again.GetPartitionEntry(0).Mbr.BootIndicator, 0);
  EXPECT_EQ(again.GetPartitionEntry(1).Mbr.BootIndicator, 1);
  EXPECT_EQ(again.GetPartitionEntry(1).PartitionLength.QuadPart, static_cast<LONGLONG>(4 * kMiB));

  KB::KDriveLayout table;
  table.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive4"));
  ASSERT_TRUE(table.IsGpt());
  ASSERT_EQ(table.GetPartitionCount(), 2u);
  table.SetGptDiskIdentifier(
      KB::KWinUtil::KWinGuid(KB::KString("{00112233-4455-6677-8899-AABBCCDDEEFF}")));
  table.SetDriveLayout(KB::KString("\\\\.\\PhysicalDrive4"));
  // 2 MiB is 512 sectors here, so the first partition runs from 256 to 767, and the second starts
  // at 4 MiB / 4096 = 1024. Only the identifier was edited.
  EXPECT_EQ(LargeSectorListing(world_ / "images" / "gpt4k"),
            "Disk identifier: 00112233-4455-6677-8899-AABBCCDDEEFF\n"
            "Device Start End Sectors Size Type\n"
            "IMG1 256 767 512 2M Microsoft basic data\n"
            "IMG2 1024 1535 512 2M Microsoft basic data\n");
  KB::KDriveLayout read;
  read.GetDriveLayout(KB::KString("\\\\.\\PhysicalDrive4"));
  EXPECT_STREQ(static_cast<char const*>(read.GetGptDiskIdentifier().GetString()),
               "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(read.GetPartitionEntry(1).StartingOffset.QuadPart, static_cast<LONGLONG>(4 * kMiB));
}

}  // namespace
