// A recorded two-disk machine rebuilt on the blank disks of a fresh world (of 512- or of
// 4,096-byte sectors) by krsyswinrebuild in a process of its own: the image files then hold the
// recorded tables as the system's own disk tools read them, and a second process of the world finds
// every volume under its former GUID name and drive letter, and nothing else linked to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_tree.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSector = 512;
constexpr char kProgram[] = "krsyswinrebuild";

// The recorded volumes, as the program rebuilds them: GUID name, drive letter, and the extent
// (disk, offset, length), file system, label and cluster size the format leaves in the world;
// the MBR disk's last volume by its shortened partition.
struct Named {
  const char* guid;
  const char* letter;
  const char* formatted;
};
constexpr Named kVolumes[] = {
    {"{51000000-0000-0000-0000-0000000000C1}",
     "C:", "extent=0,1048576,16777216\nfilesystem=NTFS\nlabel=System\nclustersize=4096\n"},
    {"{52000000-0000-0000-0000-0000000000D2}",
     "D:", "extent=0,17825792,16777216\nfilesystem=NTFS\nlabel=Data\nclustersize=4096\n"},
    {"{53000000-0000-0000-0000-0000000000E3}",
     "E:", "extent=0,34603008,24280576\nfilesystem=FAT32\nlabel=Spare\nclustersize=4096\n"},
    {"{54000000-0000-0000-0000-0000000000F4}",
     "F:", "extent=1,1048576,12582912\nfilesystem=NTFS\nlabel=Archive\nclustersize=4096\n"},
    {"{55000000-0000-0000-0000-0000000000A5}",
     "G:", "extent=1,13631488,10485760\nfilesystem=NTFS\nlabel=Media\nclustersize=4096\n"},
};

struct Outcome {
  int exit = -1;
  std::vector<std::string> lines;
};

class WindowsDiskRebuildTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(KR_WIN_REBUILD, node_.Bin() / kProgram);
    fs::create_directories(node_.World() / "images");
  }

  Outcome Start(const fs::path& program, const std::vector<std::string>& arguments) {
    program_tree::Launch launch;
    launch.program = program;
    launch.environment = {"KR_W32SIM_WORLD=" + node_.World().string()};
    Process process;
    Outcome outcome;
    if (!process.Start(launch, arguments)) return outcome;
    outcome.lines = process.ReadToEnd();
    outcome.exit = process.WaitForExit();
    return outcome;
  }
  Outcome Program(const std::string& command, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {command};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Start(node_.Bin() / kProgram, arguments);
  }

  // A disk tool's lines about an image, the image's path written "IMG".
  Outcome Tool(const char* tool, const std::vector<std::string>& options, const char* image) {
    const std::string path = (node_.World() / "images" / image).string();
    std::vector<std::string> arguments = options;
    arguments.push_back(path);
    Outcome outcome = Start(tool, arguments);
    for (std::string& line : outcome.lines) {
      for (size_t at = line.find(path); at != std::string::npos; at = line.find(path, at)) {
        line.replace(at, path.size(), "IMG");
      }
    }
    return outcome;
  }

  WindowsNode node_{kernel_tree::FreePort(), ""};
};

// The rows of "sgdisk -p": number, first and last sector, type code and name.
std::vector<std::string> GptRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  bool table = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Number")) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream fields(line);
    std::string number, first, last, size, unit, code, name, rest;
    fields >> number >> first >> last >> size >> unit >> code;
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    rows.push_back(number + " " + first + " " + last + " " + code + " " + rest);
  }
  return rows;
}

TEST_F(WindowsDiskRebuildTest,
       TheRebuiltDisksHoldTheRecordedTablesAndASecondProcessFindsTheVolumes) {
  const Outcome rebuild = Program("rebuild");
  ASSERT_EQ(rebuild.exit, 0) << testing::PrintToString(rebuild.lines);
  ASSERT_NE(std::find(rebuild.lines.begin(), rebuild.lines.end(), "rebuilt"), rebuild.lines.end())
      << testing::PrintToString(rebuild.lines);

  // The MBR disk: its signature, the first partition the only active one, the last shortened so
  // that a cylinder of 255 × 63 sectors stays free at the end of the 64 MiB disk.
  const uint64_t lastEnd = (64 * kMiB - 255 * 63 * kSector) / kSector;
  const Outcome mbr = Tool("/usr/sbin/sfdisk", {"--dump"}, "0");
  ASSERT_EQ(mbr.exit, 0) << testing::PrintToString(mbr.lines);
  const std::vector<std::string> wanted = {
      "label: dos",
      "label-id: 0x5ac0ffee",
      "device: IMG",
      "unit: sectors",
      "sector-size: 512",
      "",
      "IMGp1 : start=        2048, size=       32768, type=7, bootable",
      "IMGp2 : start=       34816, size=       32768, type=7",
      "IMGp3 : start=       67584, size=       " + std::to_string(lastEnd - 67584) + ", type=c"};
  EXPECT_EQ(mbr.lines, wanted);

  // The GPT disk: its identifier, both partitions where they lay, of the basic data type, with
  // their names.
  const Outcome gpt = Tool("/usr/sbin/sgdisk", {"-p"}, "1");
  ASSERT_EQ(gpt.exit, 0) << testing::PrintToString(gpt.lines);
  EXPECT_NE(std::find(gpt.lines.begin(), gpt.lines.end(),
                      "Disk identifier (GUID): 6D1A0C3E-2B4F-4E17-9A61-0C5E7B221348"),
            gpt.lines.end())
      << testing::PrintToString(gpt.lines);
  EXPECT_EQ(GptRows(gpt.lines), (std::vector<std::string>{"1 2048 26623 0700 Archive data",
                                                          "2 26624 47103 0700 Media data"}))
      << testing::PrintToString(gpt.lines);
  // Nothing in the tables the tool had to mend or warn of.
  const Outcome verified = Tool("/usr/sbin/sgdisk", {"-v"}, "1");
  EXPECT_EQ(verified.exit, 0) << testing::PrintToString(verified.lines);
  EXPECT_NE(
      std::find_if(verified.lines.begin(), verified.lines.end(),
                   [](const std::string& line) { return line.starts_with("No problems found."); }),
      verified.lines.end())
      << testing::PrintToString(verified.lines);

  // Each volume formatted where its partition lies, with its file system, label and cluster
  // size, as the world records them.
  const std::string volumes = win_node::ReadBytes(node_.World() / "volumeset");
  for (const Named& volume : kVolumes) {
    EXPECT_NE(volumes.find(std::string("[") + volume.guid + "]\n" + volume.formatted +
                           "letter=" + volume.letter[0] + "\n"),
              std::string::npos)
        << volume.guid << "\n"
        << volumes;
  }

  // Another process of the same world: each volume answers to its former GUID name and its
  // letter alone, each on a device of its own.
  const Outcome check = Program("check");
  ASSERT_EQ(check.exit, 0) << testing::PrintToString(check.lines);
  ASSERT_EQ(check.lines.size(), std::size(kVolumes) + 1) << testing::PrintToString(check.lines);
  std::set<std::string> devices;
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    SCOPED_TRACE(kVolumes[i].guid);
    std::istringstream fields(check.lines[i]);
    std::string word, guid, device, links;
    fields >> word >> guid >> device >> links;
    ASSERT_EQ(word, "volume") << check.lines[i];
    EXPECT_EQ(guid, kVolumes[i].guid);
    devices.insert(device);
    std::set<std::string> linked;
    std::istringstream list(links);
    for (std::string link; std::getline(list, link, ',');) linked.insert(link);
    EXPECT_EQ(linked, (std::set<std::string>{std::string("\\DosDevices\\") + kVolumes[i].letter,
                                             std::string("\\??\\Volume") + kVolumes[i].guid}));
  }
  EXPECT_EQ(devices.size(), std::size(kVolumes));
  EXPECT_EQ(check.lines.back(), "checked");
}

// The rows of "fdisk -b 4096 -l" below its table's heading, blanks between fields made one (the
// columns' widths follow the path's length).
std::vector<std::string> LargeSectorRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  bool table = false;
  for (const std::string& line : lines) {
    if (line.starts_with("Device")) {
      table = true;
      continue;
    }
    if (!table || line.empty()) continue;
    std::istringstream fields(line);
    std::string row;
    for (std::string field; fields >> field;) row += (row.empty() ? "" : " ") + field;
    rows.push_back(row);
  }
  return rows;
}

// The same machine rebuilt on blank disks of 4,096-byte sectors: a reader of such disks finds
// the recorded tables in their sectors, the MBR disk's last partition keeping a cylinder of them
// free, and a second process finds each volume by its GUID name.
TEST_F(WindowsDiskRebuildTest, TheMachineIsRebuiltOnDisksOfLargeSectors) {
  constexpr uint64_t kLarge = 4096;
  const Outcome rebuild = Program("rebuild", {"4096"});
  ASSERT_EQ(rebuild.exit, 0) << testing::PrintToString(rebuild.lines);
  ASSERT_NE(std::find(rebuild.lines.begin(), rebuild.lines.end(), "rebuilt"), rebuild.lines.end())
      << testing::PrintToString(rebuild.lines);

  const uint64_t lastEnd = (128 * kMiB - 255 * 63 * kLarge) / kLarge;
  const uint64_t lastStart = 33 * kMiB / kLarge;
  const Outcome mbr = Tool("/usr/sbin/fdisk", {"-b", "4096", "-l"}, "0");
  ASSERT_EQ(mbr.exit, 0) << testing::PrintToString(mbr.lines);
  EXPECT_NE(std::find(mbr.lines.begin(), mbr.lines.end(), "Disk identifier: 0x5ac0ffee"),
            mbr.lines.end())
      << testing::PrintToString(mbr.lines);
  EXPECT_EQ(LargeSectorRows(mbr.lines),
            (std::vector<std::string>{
                "IMGp1 * 256 4351 4096 16M 7 HPFS/NTFS/exFAT",
                "IMGp2 4352 8447 4096 16M 7 HPFS/NTFS/exFAT",
                "IMGp3 " + std::to_string(lastStart) + " " + std::to_string(lastEnd - 1) + " " +
                    std::to_string(lastEnd - lastStart) + " 32.2M c W95 FAT32 (LBA)"}))
      << testing::PrintToString(mbr.lines);
  const Outcome gpt = Tool("/usr/sbin/fdisk", {"-b", "4096", "-l"}, "1");
  ASSERT_EQ(gpt.exit, 0) << testing::PrintToString(gpt.lines);
  EXPECT_NE(std::find(gpt.lines.begin(), gpt.lines.end(),
                      "Disk identifier: 6D1A0C3E-2B4F-4E17-9A61-0C5E7B221348"),
            gpt.lines.end())
      << testing::PrintToString(gpt.lines);
  EXPECT_EQ(LargeSectorRows(gpt.lines),
            (std::vector<std::string>{"IMGp1 256 3327 3072 12M Microsoft basic data",
                                      "IMGp2 3328 5887 2560 10M Microsoft basic data"}))
      << testing::PrintToString(gpt.lines);

  const std::string volumes = win_node::ReadBytes(node_.World() / "volumeset");
  EXPECT_NE(volumes.find("extent=0,34603008," + std::to_string((lastEnd - lastStart) * kLarge) +
                         "\nfilesystem=FAT32\nlabel=Spare\n"),
            std::string::npos)
      << volumes;
  const Outcome check = Program("check");
  ASSERT_EQ(check.exit, 0) << testing::PrintToString(check.lines);
  ASSERT_EQ(check.lines.size(), std::size(kVolumes) + 1) << testing::PrintToString(check.lines);
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    EXPECT_TRUE(check.lines[i].starts_with(std::string("volume ") + kVolumes[i].guid + " "))
        << check.lines[i];
  }
  EXPECT_EQ(check.lines.back(), "checked");
}

TEST_F(WindowsDiskRebuildTest, AWorldNotRebuiltHasNoneOfTheRecordedVolumes) {
  const Outcome check = Program("check");
  ASSERT_EQ(check.exit, 0) << testing::PrintToString(check.lines);
  ASSERT_EQ(check.lines.size(), std::size(kVolumes) + 1) << testing::PrintToString(check.lines);
  for (size_t i = 0; i < std::size(kVolumes); ++i) {
    EXPECT_TRUE(check.lines[i].starts_with(std::string("missing ") + kVolumes[i].guid + " "))
        << check.lines[i];
  }
}

}  // namespace
