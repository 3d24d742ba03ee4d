// The mount manager's client: its request bytes, its reading of answers (damaged ones refused),
// the identifier forms both ways, and the links of a stand-in machine's volumes listed, deleted,
// renamed and given drive letters.
#include "sup++/win/kwinmountmgrapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kwinmountmgr_int.h"
#include "w32sim/disk.h"
#include "w32sim/volume.h"
#include "world_env_fixture.h"

namespace {

namespace fs = std::filesystem;
using Points = std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO>;

constexpr char kC[] = "{c0000000-0000-0000-0000-00000000000c}";
constexpr char kE[] = "{e0000000-0000-0000-0000-00000000000e}";
constexpr char kSource[] = "{5ac0ce00-0000-0000-0000-000000000001}";
const char kDeviceC[] = "\\Device\\HarddiskVolume1";
const char kDeviceE[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2";

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}
std::string Le(uint32_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}
std::string Utf16(const std::string& ascii) {
  std::string bytes;
  for (const char c : ascii) bytes += {c, '\0'};
  return bytes;
}
// An answer of points, each (link, id, device), pieces behind the records in that order.
std::string Answer(const std::vector<std::array<std::string, 3>>& points) {
  std::string records;
  std::string pieces;
  const size_t base = 8 + 24 * points.size();
  for (const auto& point : points) {
    for (const std::string& piece : point) {
      records += Le(static_cast<uint32_t>(base + pieces.size()), 4) +
                 Le(static_cast<uint32_t>(piece.size()), 2) + Le(0, 2);
      pieces += piece;
    }
  }
  const std::string body = records + pieces;
  return Le(static_cast<uint32_t>(8 + body.size()), 4) +
         Le(static_cast<uint32_t>(points.size()), 4) + body;
}
// A text that is no "DMIO:ID:" identifier: 105, nothing appended.
void ExpectUnsupported(const char* text) {
  std::vector<unsigned char> bytes;
  ThrownErrors::ExpectError(ThrownErrors::Thrown([&] {
                              KB::KWinMountMgrApi::ConvertStringIdentifierToBinary(text, bytes);
                            }),
                            KB::TRACE_CRITICAL, 105, KB::KErrorBase::KB_ERROR);
  EXPECT_TRUE(bytes.empty());
}
const unsigned char* U(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// The class layer's managers, for the texts and errors the records make.
class MountManagerRecords : public kbase_fixture::ClassLayerTest {};

TEST_F(MountManagerRecords, QueryAndCreateInputsHaveTheirBytes) {
  struct Case {
    bool isLink;
    size_t offsetAt;
  };
  for (const Case c : {Case{true, 0}, Case{false, 16}}) {
    SCOPED_TRACE(c.isLink);
    std::vector<unsigned char> input;
    ASSERT_TRUE(KB::MountMgr::PointInput(u"\\DosDevices\\C:", c.isLink, &input));
    std::string golden(1000, '\0');
    golden.replace(c.offsetAt, 6, Le(24, 4) + Le(28, 2));
    golden.replace(24, 28, Utf16("\\DosDevices\\C:"));
    EXPECT_EQ(std::string(input.begin(), input.end()), golden);
  }
  // An empty name asks for every point; a long name gets the room it needs.
  std::vector<unsigned char> input;
  ASSERT_TRUE(KB::MountMgr::PointInput(u"", true, &input));
  EXPECT_EQ(std::string(input.begin(), input.end()), std::string(1000, '\0'));
  ASSERT_TRUE(KB::MountMgr::PointInput(std::u16string(600, u'x'), false, &input));
  EXPECT_EQ(input.size(), 24u + 1200u);
  EXPECT_FALSE(KB::MountMgr::PointInput(std::u16string(40000, u'x'), true, &input));

  ASSERT_TRUE(KB::MountMgr::CreateInput(u"\\DosDevices\\Z:", u"\\Device\\V1", &input));
  EXPECT_EQ(std::string(input.begin(), input.end()), Le(8, 2) + Le(28, 2) + Le(38, 2) + Le(20, 2) +
                                                         Utf16("\\DosDevices\\Z:") + Bytes({0, 0}) +
                                                         Utf16("\\Device\\V1") + Bytes({0, 0}));
}

TEST_F(MountManagerRecords, AnAnswerIsReadOnlyWhereItHoldsItsPoints) {
  const std::string dmio = "DMIO:ID:" + Bytes({0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88,
                                               0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  const std::string answer =
      Answer({{Utf16("\\DosDevices\\C:"), Bytes({1, 2, 3, 4, 5}), Utf16("\\Device\\V1")},
              {Utf16("\\??\\Volume{x}"), dmio, Utf16("\\Device\\V2")},
              {Utf16("\\DosDevices\\E:"), "", Utf16("\\Device\\V3")}});
  Points points(1);
  ASSERT_TRUE(KB::MountMgr::ParsePoints(U(answer), answer.size(), &points));
  ASSERT_EQ(points.size(), 4u);
  EXPECT_STREQ(static_cast<char const*>(points[1].symbolicName), "\\DosDevices\\C:");
  EXPECT_STREQ(static_cast<char const*>(points[1].deviceName), "\\Device\\V1");
  EXPECT_STREQ(static_cast<char const*>(points[1].identifier), "0102030405");
  EXPECT_STREQ(static_cast<char const*>(points[2].identifier),
               "DMIO:ID:00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_STREQ(static_cast<char const*>(points[3].deviceName), "\\Device\\V3");

  // Every truncation is refused and appends nothing.
  for (size_t size = 0; size < answer.size(); ++size) {
    Points none;
    EXPECT_FALSE(KB::MountMgr::ParsePoints(U(answer), size, &none)) << size;
    EXPECT_TRUE(none.empty()) << size;
  }
  struct Damage {
    const char* what;
    size_t at;
    std::string bytes;
  };
  const Damage damages[] = {
      {"count past the bytes", 4, Le(0x0AAAAAAB, 4)},
      {"name inside the records", 8, Le(16, 4)},
      {"id past the end", 8 + 8, Le(static_cast<uint32_t>(answer.size() - 2), 4)},
      {"device length past the end", 8 + 24 * 2 + 20, Le(0xFFFF, 2)},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string damaged = answer;
    damaged.replace(d.at, d.bytes.size(), d.bytes);
    Points none;
    EXPECT_FALSE(KB::MountMgr::ParsePoints(U(damaged), damaged.size(), &none));
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(MountManagerRecords, IdentifiersHaveOneTextEach) {
  const std::string guid = Bytes({0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  struct Case {
    std::string id;
    const char* text;
  };
  const Case cases[] = {
      {"DMIO:ID:" + guid, "DMIO:ID:00112233-4455-6677-8899-AABBCCDDEEFF"},
      {guid, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {guid + "tail", "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {Utf16("\\??\\USBSTOR#Disk"), "\\??\\USBSTOR#Disk"},
      {Bytes({1, 2, 3, 4, 0xAB}), "01020304AB"},
      {Bytes({0x5C}), "5C"},
      {"DMIO:ID:" + guid.substr(0, 12),
       "444D494F3A49443A3322110055447766"
       "8899AABB"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(static_cast<char const*>(KB::MountMgr::IdentifierText(U(c.id), c.id.size())),
                 c.text);
  }
  const KB::KString dmio = KB::MountMgr::IdentifierText(U(cases[0].id), 24);
  EXPECT_EQ(std::string(static_cast<char const*>(dmio)).size(), 44u);

  // Back to bytes: the prefix in any case and braces or none give the same 24 bytes, appended.
  for (const char* text : {"DMIO:ID:00112233-4455-6677-8899-AABBCCDDEEFF",
                           "dmio:id:{00112233-4455-6677-8899-aabbccddeeff}"}) {
    SCOPED_TRACE(text);
    std::vector<unsigned char> bytes{7};
    KB::KWinMountMgrApi::ConvertStringIdentifierToBinary(text, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\x07" + cases[0].id);
  }
  for (const char* text : {"", "00112233-4455-6677-8899-AABBCCDDEEFF", "DMIO:ID"}) {
    SCOPED_TRACE(text);
    ExpectUnsupported(text);
  }
}

class MountManagerTest : public WorldEnvironmentTest {
 protected:
  void SetUp() override {
    WorldEnvironmentTest::SetUp();
    if (HasFatalFailure()) return;
    // The volumes' disks, whose packs the disk service finds them in.
    std::filesystem::create_directories(world_ / "images");
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    const W32SimPartition c[] = {{1 << 20, 8 << 20, 0x07, TRUE}};
    const W32SimPartition e[] = {{2 << 20, 4 << 20, 0x07, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/0", 16 << 20, FALSE, c, 1, BusTypeAta, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/1", 16 << 20, FALSE, e, 1, BusTypeAta, FALSE), 0u);
    W32SimCloseWorld();
    Open(std::string("[") + kC + "]\nletter=C\nextent=0,1048576,8388608\n[" + kE +
         "]\nletter=E\nextent=1,2097152,4194304\nname={e0000000-0000-0000-0000-0000000000ee}\n");
  }
  void Open(const std::string& volumes) {
    Write("volumeset", volumes);
    StartWorld();
  }
  static std::vector<std::string> Links(const Points& points) {
    std::vector<std::string> links;
    for (const auto& point : points)
      links.emplace_back(static_cast<char const*>(point.symbolicName));
    return links;
  }
  std::vector<std::string> LinksOfE() const {
    Points points;
    Api().QueryMountPaths_DeviceName(kDeviceE, points);
    return Links(points);
  }

  static KB::KWinMountMgrApi Api() { return KB::KWinMountMgrApi(); }
};

}  // namespace

namespace {

TEST_F(MountManagerTest, PointsAreListedAllByLinkOrByDevice) {
  Points all(1);
  Api().QueryMountPaths_All(all);
  EXPECT_EQ(Links(all),
            (std::vector<std::string>{"", std::string("\\??\\Volume") + kC,
                                      "\\DosDevices\\C:", std::string("\\??\\Volume") + kE,
                                      "\\??\\Volume{e0000000-0000-0000-0000-0000000000ee}",
                                      "\\DosDevices\\E:"}));
  EXPECT_STREQ(static_cast<char const*>(all[1].deviceName), kDeviceC);
  // The default id: the first extent's disk and offset.
  EXPECT_STREQ(static_cast<char const*>(all[4].identifier), "010000000000200000000000");

  Points byLink;
  Api().QueryMountPaths_SymbolicLink("E:\\", byLink);
  EXPECT_EQ(Links(byLink), (std::vector<std::string>{"\\DosDevices\\E:"}));
  Api().QueryMountPaths_SymbolicLink(std::string("\\\\?\\Volume") + kC + "\\", byLink);
  EXPECT_EQ(byLink.size(), 2u);
  EXPECT_EQ(LinksOfE().size(), 3u);
  Points empty;
  Api().QueryMountPaths_DeviceName("", empty);
  EXPECT_EQ(empty.size(), all.size() - 1);
}

TEST_F(MountManagerTest, TextsOfNoKnownFormAreRefusedBeforeAnythingIsSent) {
  Points points;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"folder path", [&] { Api().AddVolumeMountPath(kDeviceE, "F:\\folder"); }},
      {"link form", [&] { Api().QueryMountPaths_SymbolicLink("\\DosDevices\\C:", points); }},
      {"no volume", [&] { Api().DeleteVolumeMountPath("C:\\", "\\DosDevices\\E:"); }},
      {"no mount path", [&] { Api().AddVolumeMountPath(kDeviceE, "folder"); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    ExpectError(Thrown(call), KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  }
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(LinksOfE().size(), 3u);
}

TEST_F(MountManagerTest, AVolumeGuidPathIsResolvedToItsDeviceThroughTheDiskService) {
  Points points;
  Api().QueryMountPaths_DeviceName(std::string("\\\\?\\Volume") + kE, points);
  EXPECT_EQ(Links(points), LinksOfE());
  EXPECT_EQ(points.size(), 3u);
  // A GUID name that names no volume: its resolving fails, and the failure comes back as it is.
  ExpectError(Thrown([&] {
                Api().QueryMountPaths_DeviceName(
                    "\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\", points);
              }),
              KB::TRACE_CRITICAL, ERROR_INVALID_NAME, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(MountManagerTest, AVolumeTakesItsSourceGuidNameAlone) {
  const std::string source = std::string("\\\\?\\Volume") + kSource + "\\";
  Api().SetVolumeGuid(kDeviceE, source);
  EXPECT_EQ(LinksOfE(), (std::vector<std::string>{std::string("\\??\\Volume") + kSource}));
  Points byName;
  Api().QueryMountPaths_SymbolicLink(source, byName);
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_STREQ(static_cast<char const*>(byName[0].deviceName), "\\Device\\HarddiskVolume2");
  // The other volume keeps its links.
  Points all;
  Api().QueryMountPaths_All(all);
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(MountManagerTest, AFailedRenameGivesTheVolumeItsLinksBack) {
  const std::vector<std::string> before = LinksOfE();
  // The query and three deletes pass; the create fails.
  W32SimFailCallAfter("DeviceIoControl", 4, ERROR_ACCESS_DENIED);
  ExpectError(
      Thrown([&] { Api().SetVolumeGuid(kDeviceE, std::string("\\\\?\\Volume") + kSource); }),
      KB::TRACE_CRITICAL, ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR);
  std::vector<std::string> after = LinksOfE();
  std::sort(after.begin(), after.end());
  std::vector<std::string> sorted = before;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(after, sorted);
}

TEST_F(MountManagerTest, EveryLinkIsTriedAndTheLastFailureThrown) {
  // The query and the first delete pass; the second delete fails.
  W32SimFailCallAfter("DeviceIoControl", 2, ERROR_ACCESS_DENIED);
  ExpectError(Thrown([&] { Api().DeleteAllVolumeMountPaths(kDeviceE); }), KB::TRACE_CRITICAL,
              ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(LinksOfE(),
            (std::vector<std::string>{"\\??\\Volume{e0000000-0000-0000-0000-0000000000ee}"}));
}

TEST_F(MountManagerTest, AnAnswerLargerThanTheFirstBufferIsAskedForOnceMore) {
  // Each volume's points take some 180 bytes: 80 of them do not fit 10,000.
  StopWorld();
  std::string volumes;
  for (int i = 0; i < 80; ++i) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "{00000000-0000-0000-0000-%012d}", i);
    volumes +=
        std::string("[") + guid + "]\nextent=0," + std::to_string(i * 1048576) + ",1048576\n";
  }
  Open(volumes);
  const uint64_t before = W32SimCallCount("DeviceIoControl");
  Points points;
  Api().QueryMountPaths_All(points);
  EXPECT_EQ(W32SimCallCount("DeviceIoControl"), before + 2);
  ASSERT_EQ(points.size(), 80u);
  EXPECT_STREQ(static_cast<char const*>(points[79].symbolicName),
               "\\??\\Volume{00000000-0000-0000-0000-000000000079}");
  EXPECT_STREQ(static_cast<char const*>(points[79].deviceName), "\\Device\\HarddiskVolume80");
}

TEST_F(MountManagerTest, DriveLettersAreGivenFromZDown) {
  struct Case {
    std::string letters;
    const char* assigned;
  };
  const Case cases[] = {{"CE", "Z:\\"}, {"CZY", "X:\\"}, {"Cz", "Y:\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    StopWorld();
    std::string volumes;
    for (size_t i = 0; i < c.letters.size(); ++i) {
      volumes += "[{00000000-0000-0000-0000-00000000000" + std::to_string(i) +
                 "}]\nletter=" + c.letters[i] + "\nextent=0," + std::to_string(i * 1048576) +
                 ",1048576\n";
    }
    volumes += std::string("[") + kSource + "]\nextent=1,0,1048576\n";
    Open(volumes);
    const std::string device = "\\Device\\HarddiskVolume" + std::to_string(c.letters.size() + 1);
    EXPECT_STREQ(static_cast<char const*>(Api().AssignDriveLetter(device)), c.assigned);
    Points points;
    Api().QueryMountPaths_DeviceName(device, points);
    EXPECT_EQ(Links(points).back(), std::string("\\DosDevices\\") + c.assigned[0] + ":");
  }
  // With C to Z all taken there is none to give.
  StopWorld();
  std::string volumes;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    volumes += std::string("[{00000000-0000-0000-0000-0000000000") +
               std::to_string(10 + letter - 'C') + "}]\nletter=" + letter + "\nextent=0," +
               std::to_string((letter - 'C') * 1048576) + ",1048576\n";
  }
  volumes += std::string("[") + kSource + "]\nextent=1,0,1048576\n";
  Open(volumes);
  ExpectError(Thrown([&] { (void)Api().AssignDriveLetter("\\Device\\HarddiskVolume25"); }),
              KB::TRACE_CRITICAL, 178, KB::KErrorBase::KB_ERROR);
}

}  // namespace
