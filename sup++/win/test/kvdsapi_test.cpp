// The disk service's client on a machine of the stand-in: a basic MBR boot disk, a removable
// USB disk, a GPT disk, a blank disk, a superfloppy, a dynamic pack with a mirrored and a
// shadow-copy volume, an offline pack, and an empty GPT disk. The service's loading, the
// lookups, the volume type, the mapping tables, the reserved space, formatting, the disk
// questions and operations, and a failure of each call the operations make.
#include "sup++/win/kvdsapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "boot_media_world.h"
#include "fault_points.h"
#include "global_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinmountmgrapi.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "w32sim/disk.h"
#include "w32sim/vds.h"
#include "w32sim/volume.h"
#include "world_env_fixture.h"

namespace KB {

// The private members the tests reach.
struct KVdsApiTestAccess {
  static void FindProvider(KVdsApi const& api, GUID const& id) {
    CComPtr<IVdsSwProvider> out;
    api.FindProvider(KWinUtil::KWinGuid(id), out);
  }
  static uint32_t FileSystem(KVdsApi const& api, char const* name) {
    return api.GetFilesystemTypeFromString(KString(name));
  }
  static unsigned long long Adjust(KVdsApi const& api, KDisk const& disk, unsigned long long offset,
                                   unsigned long long length) {
    return api.AdjustForReservedSpace(disk, offset, length);
  }
  static std::vector<KVolumePlex::_tagEXTENT_INFO> Extents(KVdsApi const& api,
                                                           unsigned long number) {
    CComPtr<IVdsDisk> disk;
    api.FindDiskInterface(number, disk);
    std::vector<KVolumePlex::_tagEXTENT_INFO> extents;
    api.GetVolumePlexExtentList(disk, extents);
    return extents;
  }
  static unsigned long RoundTrip(KVdsApi const& api, unsigned long number) {
    return api.GetDiskIndex(api.GetDiskId(number));
  }
  // The name of the dynamic pack found, and the disk numbers in it.
  static std::pair<std::string, std::vector<unsigned long>> DynamicPack(KVdsApi const& api) {
    CComPtr<IVdsPack> pack;
    api.FindDynamicPackInterface(pack);
    return Described(api, pack);
  }
  static std::pair<std::string, std::vector<unsigned long>> BasicPack(KVdsApi const& api) {
    CComPtr<IVdsPack> pack;
    api.FindBasicProviderPackInterface(pack);
    return Described(api, pack);
  }
  static std::pair<std::string, std::vector<unsigned long>> Described(KVdsApi const& api,
                                                                      IVdsPack* pack) {
    VDS_PACK_PROP properties{};
    EXPECT_EQ(pack->GetProperties(&properties), S_OK);
    const std::string name =
        properties.pwszName == nullptr
            ? std::string()
            : static_cast<char const*>(
                  KString(reinterpret_cast<unsigned short const*>(properties.pwszName)));
    CoTaskMemFree(properties.pwszName);
    CComPtr<IEnumVdsObject> disks;
    EXPECT_EQ(pack->QueryDisks(&disks), S_OK);
    std::vector<unsigned long> numbers;
    api.GetDiskList(disks, numbers);
    return {name, numbers};
  }
  // The numbers of the disks the service lists as in no pack.
  static std::vector<unsigned long> Unallocated(KVdsApi const& api) {
    CComPtr<IEnumVdsObject> disks;
    EXPECT_EQ(api.Service("test")->QueryUnallocatedDisks(&disks), S_OK);
    std::vector<unsigned long> numbers;
    api.GetDiskList(disks, numbers);
    return numbers;
  }
  static void DismountAll(KVdsApi const& api, KDisk const& disk) {
    api.DismountAllDiskVolumes(disk);
  }
  static void Format(KVdsApi const& api, GUID const& volumeId, KVolume const& volume) {
    CComPtr<IVdsVolume> found;
    api.FindVolumeInterface(KWinUtil::KWinGuid(volumeId), found);
    CComPtr<IVdsVolumeMF> formatting;
    ASSERT_EQ(found.QueryInterface(IID_IVdsVolumeMF, &formatting), S_OK);
    api.FormatVolume(formatting, volume, true);
  }
};

}  // namespace KB

namespace {

namespace fs = std::filesystem;
using KB::KVdsApiTestAccess;

constexpr uint64_t kMiB = 1 << 20;
constexpr char kMirror[] = "{C0000000-0000-0000-0000-00000000000C}";
constexpr char kShadow[] = "{D0000000-0000-0000-0000-00000000000D}";
constexpr char kBoot[] = "{A0000000-0000-0000-0000-00000000000A}";
constexpr GUID kBootId = {0xA0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0A}};
constexpr HRESULT kLoadRefused = static_cast<HRESULT>(0x80042401);

std::string VolumeName(const char* guid) {
  return std::string("\\\\?\\Volume") + guid + "\\";
}

class VdsTest : public WorldEnvironmentTest {
 protected:
  void SetUp() override {
    WorldEnvironmentTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(world_ / "images");
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    const W32SimPartition boot[] = {{kMiB, 8 * kMiB, 0x07, TRUE}};
    const W32SimPartition usb[] = {{2 * kMiB, 4 * kMiB, 0x0C, FALSE}};
    const W32SimPartition gpt[] = {{kMiB, kMiB, 0, FALSE}, {2 * kMiB, 2 * kMiB, 0, FALSE}};
    const W32SimPartition ldm[] = {{kMiB, 14 * kMiB, 0x42, FALSE}};
    const W32SimPartition offline[] = {{kMiB, 6 * kMiB, 0x42, FALSE}};
    ASSERT_EQ(W32SimCreateDisk(0, "images/0", 16 * kMiB, FALSE, boot, 1, BusTypeAta, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(1, "images/1", 16 * kMiB, FALSE, usb, 1, BusTypeUsb, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(2, "images/2", 8 * kMiB, TRUE, gpt, 2, BusTypeSata, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(3, "images/3", 16 * kMiB, FALSE, nullptr, 0, BusTypeAta, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(4, "images/4", 16 * kMiB, FALSE, nullptr, 0, BusTypeUsb, TRUE), 0u);
    ASSERT_EQ(W32SimCreateDisk(5, "images/5", 16 * kMiB, FALSE, ldm, 1, BusTypeSata, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(6, "images/6", 8 * kMiB, TRUE, nullptr, 0, BusTypeSata, FALSE), 0u);
    ASSERT_EQ(W32SimCreateDisk(7, "images/7", 8 * kMiB, FALSE, offline, 1, BusTypeSata, FALSE), 0u);
    W32SimCloseWorld();
    Write("volumeset", std::string("[") + kBoot + "]\nletter=C\nextent=0,1048576,8388608\n" +
                           "[{B0000000-0000-0000-0000-00000000000B}]\nextent=4,0,16777216\n" + "[" +
                           kMirror + "]\nextent=5,1048576,4194304\nvdstype=13\n" + "[" + kShadow +
                           "]\nextent=5,6291456,1048576\nvdstype=13\nvdsflags=0x100000\n" +
                           "[{E0000000-0000-0000-0000-00000000000E}]\nextent=7,1048576,1048576\n"
                           "vdstype=12\n");
    Write("vds",
          "[{0FF00000-0000-0000-0000-0000000000FF}]\nprovider=dynamic\nname=Gone\nstatus=4\n"
          "disk=7\n"
          "[{DD000000-0000-0000-0000-0000000000DD}]\nprovider=dynamic\nname=Pack1\ndisk=5\n");
    StartWorld();
    points_.Clear(KB::kVdsFormatPausePoint);
    fault_points::SetValue(KB::kVdsFormatPausePoint, 1);
  }
  void TearDown() override {
    SvcGetGlobalDataEx()->startFlags.store(0);
    WorldEnvironmentTest::TearDown();
  }
  // A disk's partitions as its table now holds them.
  static std::vector<std::pair<uint64_t, uint64_t>> Partitions(unsigned long number) {
    std::vector<KB::KDisk::_tagPART_INFO> partitions;
    KB::KDisk(number).GetPartitions(partitions);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (auto const& one : partitions) {
      spans.emplace_back(one.offset.GetDword64(), one.length.GetDword64());
    }
    return spans;
  }
  // A disk record of the recovery manager's, as a source or a target's wanted style.
  static KB::KDisk Recorded(_PARTITION_STYLE style, unsigned long index, uint32_t signature,
                            GUID const& id) {
    KB::KDisk::_tagDISK_INFO info;
    info.style = style;
    info.index = index;
    info.bytesPerSector = 512;
    info.tracksPerCylinder = 255;
    info.sectorsPerTrack = 63;
    info.size = 16 * kMiB;
    if (style == PARTITION_STYLE_MBR) {
      info.mbrSignature = signature;
    } else {
      info.gptId = id;
    }
    return KB::KDisk(info);
  }
  std::string DiskImage(unsigned long number) const {
    return ReadBytes(world_ / "images" / std::to_string(number));
  }
  static std::string ReadBytes(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  fault_points::Guard points_;
};

TEST_F(VdsTest, EachDiskSaysWhetherItIsFixedAndWhetherItIsASuperfloppy) {
  struct Case {
    unsigned long disk;
    bool fixed;
    bool superFloppy;
  };
  // The boot disk's first data extent begins at 1 MiB; the blank disk is not initialised; the
  // empty GPT disk has only free space; the superfloppy's file system begins in sector 0.
  const Case cases[] = {{0, true, false}, {1, false, false}, {2, true, false}, {3, true, false},
                        {4, false, true}, {5, true, false},  {6, true, false}};
  const KB::KVdsApi vds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(vds.IsDiskFixed(c.disk), c.fixed);
    EXPECT_EQ(vds.IsDiskSuperFloppy(c.disk), c.superFloppy);
    EXPECT_EQ(vds.IsDiskSuperFloppy(KB::KDisk(c.disk)), c.superFloppy);
  }
  // A number no disk has.
  ExpectError(Thrown([&] { static_cast<void>(vds.IsDiskFixed(9)); }), KB::TRACE_SUP_EXC, 64,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(VdsTest, ALiveDiskTakesItsFixedAndSuperfloppyFlagsFromTheService) {
  EXPECT_TRUE(KB::KDisk(0ul).IsFixed());
  EXPECT_FALSE(KB::KDisk(0ul).IsSuperFloppy());
  EXPECT_FALSE(KB::KDisk(1ul).IsFixed());
  const KB::KDisk floppy(4ul);
  EXPECT_EQ(floppy.GetIndex(), 4u);
  EXPECT_TRUE(floppy.IsSuperFloppy());
  // A service that does not answer leaves the disk filled up to it, without its number.
  W32SimFailCalls("IVdsDisk::QueryExtents", 1, static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(KB::KDisk(0ul).GetIndex(), 0xFFFFFFFFu);
}

TEST_F(VdsTest, AnExtentListTheServiceRefusesMakesNoSuperfloppyUnlessTheErrorIsAnother) {
  struct Case {
    HRESULT error;
    bool thrown;
  };
  const Case cases[] = {{static_cast<HRESULT>(0x80042519), false},
                        {static_cast<HRESULT>(0x80042444), false},
                        {E_FAIL, true}};
  const KB::KVdsApi vds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    W32SimFailCalls("IVdsDisk::QueryExtents", 1, static_cast<DWORD>(c.error));
    const KB::KError error = Thrown([&] { EXPECT_FALSE(vds.IsDiskSuperFloppy(4)); });
    if (c.thrown) {
      ExpectError(error, KB::TRACE_CRITICAL, static_cast<unsigned int>(c.error),
                  KB::KErrorBase::COM_ERROR);
    } else {
      EXPECT_FALSE(error.IsErrorSet());
    }
  }
}

TEST_F(VdsTest, ADisksExtentsComeInTheServicesOrderWithTheirDiskNumbers) {
  const KB::KVdsApi vds;
  struct Expected {
    uint32_t type;
    uint64_t offset;
    uint64_t size;
  };
  const Expected boot[] = {{VDS_DET_FREE, 512, kMiB - 512},
                           {VDS_DET_DATA, kMiB, 8 * kMiB},
                           {VDS_DET_FREE, 9 * kMiB, 7 * kMiB}};
  const auto extents = KVdsApiTestAccess::Extents(vds, 0);
  ASSERT_EQ(extents.size(), std::size(boot));
  for (size_t i = 0; i < extents.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(extents[i].diskIndex, 0u);
    EXPECT_EQ(extents[i].type, boot[i].type);
    EXPECT_EQ(extents[i].offset, boot[i].offset);
    EXPECT_EQ(extents[i].size, boot[i].size);
  }
  for (const unsigned long disk : {0ul, 3ul, 5ul}) {
    EXPECT_EQ(KVdsApiTestAccess::RoundTrip(vds, disk), disk);
  }
  // A disk whose number cannot be found for an extent: the error comes after the array is
  // freed (the sanitizer sees any leak).
  W32SimFailCallAfter("IVdsDisk::GetProperties", 3, static_cast<DWORD>(E_FAIL));
  ExpectError(Thrown([&] { KVdsApiTestAccess::Extents(vds, 0); }), KB::TRACE_CRITICAL,
              static_cast<unsigned int>(E_FAIL), KB::KErrorBase::COM_ERROR);
}

TEST_F(VdsTest, TheServiceLoadsOnceAndAFailedLoadIsTriedAgain) {
  const KB::KVdsApi vds;
  W32SimFailCalls("IVdsServiceLoader::LoadService", 1, static_cast<DWORD>(kLoadRefused));
  ExpectError(Thrown([&] { vds.Initialize(); }), KB::TRACE_CRITICAL,
              static_cast<unsigned int>(kLoadRefused), KB::KErrorBase::COM_ERROR);
  vds.Initialize();
  EXPECT_TRUE(vds.IsDiskFixed(0));
  vds.Initialize();
  EXPECT_EQ(W32SimCallCount("CoCreateInstanceEx"), 2u);
  EXPECT_EQ(W32SimCallCount("IVdsServiceLoader::LoadService"), 2u);
  // A copy shares the loaded service.
  const KB::KVdsApi copy(vds);
  EXPECT_TRUE(copy.IsDiskFixed(0));
  EXPECT_EQ(W32SimCallCount("CoCreateInstanceEx"), 2u);
}

TEST_F(VdsTest, ThreadsThatStartTogetherLoadTheServiceOnce) {
  const KB::KVdsApi vds;
  std::atomic<int> ready{0};
  std::atomic<int> fixed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      if (vds.IsDiskFixed(0)) ++fixed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(fixed.load(), 4);
  EXPECT_EQ(W32SimCallCount("IVdsServiceLoader::LoadService"), 1u);
}

TEST_F(VdsTest, WithoutALoadedServiceTheMembersThrowInsteadOfCallingThroughNothing) {
  SvcGetGlobalDataEx()->startFlags.store(SVC_START_DR_MODE);
  const KB::KVdsApi vds;
  vds.Initialize();
  EXPECT_EQ(W32SimCallCount("CoCreateInstanceEx"), 0u);
  const std::vector<std::function<void()>> calls = {
      [&] { static_cast<void>(vds.IsDiskFixed(0)); },
      [&] { static_cast<void>(vds.GetVolumeType(KB::KString(VolumeName(kMirror).c_str()))); },
      [&] { vds.CleanDisk(KB::KDisk(1ul)); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectError(Thrown(calls[i]), KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  }
}

TEST_F(VdsTest, AProviderIsFoundByItsIdOrNotAtAll) {
  const KB::KVdsApi vds;
  KVdsApiTestAccess::FindProvider(vds, VDS_SIM_BASIC_PROVIDER);
  KVdsApiTestAccess::FindProvider(vds, VDS_SIM_DYNAMIC_PROVIDER);
  const GUID none = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ExpectError(Thrown([&] { KVdsApiTestAccess::FindProvider(vds, none); }), KB::TRACE_SUP_EXC, 64,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(VdsTest, TheDynamicPackIsTheFirstOnlineOneAndABasicPackIsMadeWhereNoneIs) {
  const KB::KVdsApi vds;
  using Pack = std::pair<std::string, std::vector<unsigned long>>;
  EXPECT_EQ(KVdsApiTestAccess::DynamicPack(vds), (Pack{"Pack1", {5}}));
  // The boot disk's pack comes first of the basic ones.
  EXPECT_EQ(KVdsApiTestAccess::BasicPack(vds), (Pack{"", {0}}));
  // Cleaned fixed disks leave their packs; removable media keep a table, so those go.
  for (const unsigned long disk : {0ul, 2ul, 6ul}) vds.CleanDisk(KB::KDisk(disk));
  ASSERT_EQ(W32SimRemoveDisk(1), 0u);
  ASSERT_EQ(W32SimRemoveDisk(4), 0u);
  EXPECT_EQ(KVdsApiTestAccess::BasicPack(vds), (Pack{"", {}}));
  EXPECT_EQ(W32SimCallCount("IVdsSwProvider::CreatePack"), 1u);
  // No pack online.
  StopWorld();
  std::string packs = Read("vds");
  packs.insert(packs.find("name=Pack1\n") + 11, "status=4\n");
  Write("vds", packs);
  StartWorld();
  ExpectError(Thrown([&] { KVdsApiTestAccess::DynamicPack(vds); }), KB::TRACE_CRITICAL, 64,
              KB::KErrorBase::KB_ERROR);
}

TEST_F(VdsTest, ThePackListHoldsTheOnlineDynamicPacksWithTheirDisks) {
  std::vector<KB::KLdmPack> packs(1);
  KB::KLdmPack::BuildLdmPackList(packs);
  ASSERT_EQ(packs.size(), 2u);
  const KB::KLdmPack::_tagPACK_INFO info = packs[1].GetPackInfo();
  EXPECT_STREQ(static_cast<char const*>(info.name), "Pack1");
  EXPECT_EQ(KB::KWinUtil::KWinGuid(info.id).GetString(),
            KB::KString("DD000000-0000-0000-0000-0000000000DD"));
  ASSERT_EQ(packs[1].GetDiskCount(), 1u);
  EXPECT_EQ(packs[1].GetDisk(0), 5u);
  // With the pack offline, no dynamic pack is listed.
  StopWorld();
  std::string file = Read("vds");
  file.insert(file.find("name=Pack1\n") + 11, "status=4\n");
  Write("vds", file);
  StartWorld();
  packs.clear();
  KB::KVdsApi().GetLdmPackList(packs);
  EXPECT_TRUE(packs.empty());
}

TEST_F(VdsTest, ALiveVolumeTakesItsPlexesFromTheService) {
  struct Case {
    const char* guid;
    uint32_t type;
    uint32_t disk;
    uint64_t offset;
    uint64_t size;
    unsigned long stripe;
  };
  const Case cases[] = {
      {kBoot, VDS_VT_SIMPLE, 0, kMiB, 8 * kMiB, 0},
      {kMirror, VDS_VT_MIRROR, 5, kMiB, 4 * kMiB, 0},
      {"{E0000000-0000-0000-0000-00000000000E}", VDS_VT_STRIPE, 7, kMiB, kMiB, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    const KB::KVolume volume{KB::KString(VolumeName(c.guid).c_str())};
    EXPECT_EQ(KB::KVdsApi().GetVolumeType(volume.GetGuidPath()), c.type);
    ASSERT_EQ(volume.GetPlexCount(), 1u);
    const KB::KVolumePlex plex = volume.GetPlex(0);
    EXPECT_EQ(plex.GetSize(), c.size);
    EXPECT_EQ(plex.GetStripeSize(), c.stripe);
    ASSERT_EQ(plex.GetExtentCount(), 1u);
    EXPECT_EQ(plex.GetExtent(0).diskIndex, c.disk);
    EXPECT_EQ(plex.GetExtent(0).type, VDS_DET_DATA);
    EXPECT_EQ(plex.GetExtent(0).offset, c.offset);
    EXPECT_EQ(plex.GetExtent(0).size, c.size);
  }
  // A service that cannot answer leaves the volume without plexes, and asks once.
  W32SimFailCalls("IVdsVolume::QueryPlexes", 1, static_cast<DWORD>(E_FAIL));
  const KB::KVolume failed{KB::KString(VolumeName(kBoot).c_str())};
  EXPECT_EQ(failed.GetPlexCount(), 0u);
  EXPECT_EQ(failed.GetPlexCount(), 0u);
  EXPECT_EQ(W32SimCallCount("IVdsVolume::QueryPlexes"), 4u);
}

TEST_F(VdsTest, AVolumeObjectFindsItsDeviceButNeverAShadowCopy) {
  const KB::KVdsApi vds;
  EXPECT_STREQ(static_cast<char const*>(
                   vds.GetVolumeDeviceName(KB::KVolume(KB::KString(VolumeName(kMirror).c_str())))),
               "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3");
  // The shadow copy's own name resolves to itself, yet the service's shadow copies never match.
  ExpectError(Thrown([&] {
                static_cast<void>(
                    vds.GetVolumeDeviceName(KB::KVolume(KB::KString(VolumeName(kShadow).c_str()))));
              }),
              KB::TRACE_SUP_EXC, 64, KB::KErrorBase::KB_ERROR);
}

TEST_F(VdsTest, AVolumesTypeIsThatOfTheDynamicVolumeOfItsWholeName) {
  struct Case {
    std::string path;
    uint32_t type;
  };
  std::string upper = VolumeName(kMirror);
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {upper, VDS_VT_MIRROR},
      {lower, VDS_VT_MIRROR},
      {upper.substr(0, upper.size() - 1), VDS_VT_MIRROR},
      // The mirror's name inside a longer path names no volume of the pack.
      {"C:\\mnt\\" + upper, VDS_VT_SIMPLE},
      {VolumeName(kBoot), VDS_VT_SIMPLE},
      // A shadow copy is never matched, nor a volume of an offline pack's type taken wrongly.
      {VolumeName(kShadow), VDS_VT_SIMPLE},
      {"", VDS_VT_SIMPLE},
  };
  const KB::KVdsApi vds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vds.GetVolumeType(KB::KString(c.path.c_str())), c.type);
  }
}

TEST_F(VdsTest, PartitionStylesAndFileSystemsMapToTheServicesValues) {
  const KB::KVdsApi vds;
  EXPECT_EQ(vds.GetVdsPartitionStyle(PARTITION_STYLE_MBR), VDS_PST_MBR);
  EXPECT_EQ(vds.GetVdsPartitionStyle(PARTITION_STYLE_GPT), VDS_PST_GPT);
  ExpectError(Thrown([&] { static_cast<void>(vds.GetVdsPartitionStyle(PARTITION_STYLE_RAW)); }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  struct Case {
    const char* name;
    uint32_t type;  // 0: refused
  };
  const Case cases[] = {{"NTFS", VDS_FST_NTFS},
                        {"ntfs", VDS_FST_NTFS},
                        {"Fat16", VDS_FST_FAT},
                        {"FAT32", VDS_FST_FAT32},
                        {"FAT", 0},
                        {"exFAT", 0},
                        {"ntfsx", 0},
                        {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type != 0) {
      EXPECT_EQ(KVdsApiTestAccess::FileSystem(vds, c.name), c.type);
    } else {
      ExpectError(Thrown([&] { KVdsApiTestAccess::FileSystem(vds, c.name); }), KB::TRACE_CRITICAL,
                  36, KB::KErrorBase::KB_ERROR);
    }
  }
}

TEST_F(VdsTest, APartitionAtTheEndOfADiskKeepsACylinderOrAMebibyteFree) {
  constexpr uint64_t kSize = 100 * kMiB;
  constexpr uint64_t kBigCylinder = 255 * 63 * 512;  // 8,225,280
  struct Case {
    uint32_t tracks;
    uint64_t offset;
    uint64_t length;
    uint64_t adjusted;  // 0: refused with 36
  };
  const Case cases[] = {
      // Enough left behind: unchanged.
      {255, kMiB, 50 * kMiB, 50 * kMiB},
      {255, kMiB, kSize - kMiB - kBigCylinder, kSize - kMiB - kBigCylinder},
      // Too little: ends exactly the minimum before the end.
      {255, kMiB, kSize - kMiB, kSize - kBigCylinder - kMiB},
      {16, kMiB, kSize - kMiB, kSize - 2 * kMiB},
      {16, 10 * kMiB, kSize - 10 * kMiB - kMiB + 512, kSize - kMiB - 10 * kMiB},
      // A recorded partition longer than the target disk is shortened too.
      {16, kMiB, 2 * kSize, kSize - 2 * kMiB},
      // No length keeps the minimum free: refused rather than wrapped.
      {255, kSize - kBigCylinder, kMiB, 0},
      {16, kSize - kMiB, 512, 0},
      {16, kSize, 512, 0},
      {16, 2 * kSize, 512, 0},
  };
  const KB::KVdsApi vds;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tracks << " " << c.offset << " " << c.length);
    KB::KDisk::_tagDISK_INFO info;
    info.bytesPerSector = 512;
    info.sectorsPerTrack = 63;
    info.tracksPerCylinder = c.tracks;
    info.size = kSize;
    const KB::KDisk disk(info);
    if (c.adjusted != 0) {
      EXPECT_EQ(KVdsApiTestAccess::Adjust(vds, disk, c.offset, c.length), c.adjusted);
    } else {
      ExpectError(Thrown([&] { KVdsApiTestAccess::Adjust(vds, disk, c.offset, c.length); }),
                  KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
    }
  }
}

TEST_F(VdsTest, AFormatRecordsItsFileSystemLabelAndClusterSize) {
  const KB::KVdsApi vds;
  KB::KVolume::_tagVOL_INFO info;
  info.guid = VolumeName(kBoot).c_str();
  info.fsType = "NTFS";
  info.label = "System";
  info.clusterSize = 4096;
  KVdsApiTestAccess::Format(vds, kBootId, KB::KVolume(info));
  StopWorld();
  const std::string volumes = Read("volumeset");
  EXPECT_NE(volumes.find(std::string("[") + kBoot +
                         "]\nletter=C\nextent=0,1048576,8388608\nfilesystem=NTFS\nlabel=System\n"
                         "clustersize=4096\n"),
            std::string::npos)
      << volumes;
  StartWorld();
  // A file system outside the table formats nothing and is no error.
  info.fsType = "exFAT";
  info.label = "Other";
  KVdsApiTestAccess::Format(vds, kBootId, KB::KVolume(info));
  EXPECT_EQ(W32SimCallCount("IVdsVolumeMF::Format"), 0u);
  // A failed format reaches the caller.
  info.fsType = "FAT32";
  W32SimFailCalls("IVdsAsync.operation", 1, static_cast<DWORD>(E_FAIL));
  ExpectError(Thrown([&] { KVdsApiTestAccess::Format(vds, kBootId, KB::KVolume(info)); }),
              KB::TRACE_CRITICAL, static_cast<unsigned int>(E_FAIL), KB::KErrorBase::COM_ERROR);
  StopWorld();
  EXPECT_EQ(Read("volumeset").find("FAT32"), std::string::npos);
}

TEST_F(VdsTest, ASignatureIsCopiedOntoATargetOfTheSameStyleOnly) {
  const KB::KVdsApi vds;
  const GUID id = {0x11223344, 0x5566, 0x7788, {9, 10, 11, 12, 13, 14, 15, 16}};
  const KB::KDisk mbr = Recorded(PARTITION_STYLE_MBR, 9, 0x12345678, {});
  const KB::KDisk gpt = Recorded(PARTITION_STYLE_GPT, 9, 0, id);
  vds.SetDiskSignature(KB::KDisk(1ul), mbr);
  EXPECT_EQ(KB::KDisk(1ul).GetMbrSignature(), 0x12345678u);
  EXPECT_EQ(DiskImage(1).substr(440, 4), std::string("\x78\x56\x34\x12", 4));
  vds.SetDiskSignature(KB::KDisk(2ul), gpt);
  EXPECT_EQ(KB::KDisk(2ul).GetGptDiskIdentifier().GetString(),
            KB::KWinUtil::KWinGuid(id).GetString());
  // The other style: refused, and the target is as it was.
  const std::string before = DiskImage(0);
  ExpectError(Thrown([&] { vds.SetDiskSignature(KB::KDisk(0ul), gpt); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { vds.SetDiskSignature(KB::KDisk(2ul), mbr); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  EXPECT_TRUE(DiskImage(0) == before);
}

TEST_F(VdsTest, ACleanedDiskIsInitialisedAsABasicDiskInTheStyleAsked) {
  const KB::KVdsApi vds;
  vds.CleanDisk(KB::KDisk(0ul));
  EXPECT_TRUE(Partitions(0).empty());
  EXPECT_EQ(KB::KDisk(0ul).GetPartitionStyle(), PARTITION_STYLE_RAW);
  // The volume on it went with it.
  EXPECT_EQ(vds.GetVolumeType(KB::KString(VolumeName(kBoot).c_str())), VDS_VT_SIMPLE);
  StopWorld();
  EXPECT_EQ(Read("volumeset").find(kBoot), std::string::npos);
  StartWorld();
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_GPT, 0, 0, {}));
  const KB::KDisk initialised(0ul);
  EXPECT_TRUE(initialised.IsGpt());
  EXPECT_EQ(initialised.GetPartitionCount(), 0u);
  // A disk already in a basic pack stays as it is.
  const std::string before = DiskImage(0);
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 0, 0, {}));
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 1, 0, {}));
  EXPECT_TRUE(DiskImage(0) == before);
  EXPECT_EQ(Partitions(1), (std::vector<std::pair<uint64_t, uint64_t>>{{2 * kMiB, 4 * kMiB}}));
  // A dynamic disk is refused.
  ExpectError(Thrown([&] { vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 5, 0, {})); }),
              KB::TRACE_SUP_EXC, 36, KB::KErrorBase::KB_ERROR);
  // An MBR initialisation of the blank disk.
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 3, 0, {}));
  EXPECT_TRUE(KB::KDisk(3ul).IsMbr());
  EXPECT_EQ(DiskImage(3).substr(510, 2), "\x55\xAA");
}

// A disk's table comes and goes in its image alone, through the disk's own device, the
// service's files staying as they were: the service sees each change at its next call.
TEST_F(VdsTest, ADiskMovesBetweenTheUnallocatedOnesAndAPackOfItsOwnAsItsTableComesAndGoes) {
  const KB::KVdsApi vds;
  const auto unallocated = [&vds](unsigned long number) {
    const std::vector<unsigned long> disks = KVdsApiTestAccess::Unallocated(vds);
    return std::find(disks.begin(), disks.end(), number) != disks.end();
  };
  const auto writeSector = [](const std::string& sector) {
    const HANDLE device =
        CreateFileW(u"\\\\.\\PhysicalDrive3", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(device, sector.data(), 512, &written, nullptr));
    CloseHandle(device);
  };
  const std::string files = Read("disks") + Read("vds") + Read("volumeset");
  // An initialised table without partitions: a signature and the boot mark.
  std::string mbr(512, '\0');
  mbr[440] = '\x44';
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(unallocated(3));
    writeSector(mbr);
    EXPECT_FALSE(unallocated(3));
    EXPECT_TRUE(KB::KDisk(3ul).IsMbr());
    writeSector(std::string(512, '\0'));
  }
  EXPECT_TRUE(unallocated(3));
  EXPECT_EQ(Read("disks") + Read("vds") + Read("volumeset"), files);
}

TEST_F(VdsTest, AStyleConversionTheServiceRefusesLeavesTheDiskAsItWas) {
  const KB::KVdsApi vds;
  vds.SetDiskStyle(KB::KDisk(6ul), PARTITION_STYLE_MBR);
  EXPECT_TRUE(KB::KDisk(6ul).IsMbr());
  const std::string before = DiskImage(0);
  vds.SetDiskStyle(KB::KDisk(0ul), PARTITION_STYLE_GPT);
  EXPECT_TRUE(DiskImage(0) == before);
  ExpectError(Thrown([&] { vds.SetDiskStyle(KB::KDisk(6ul), PARTITION_STYLE_RAW); }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
}

TEST_F(VdsTest, TheHotPlugFlagChangesAloneAndTheMediaFlagsGoBackAsRead) {
  struct Case {
    const char* media;  // the device's media hot-plug flag
    bool requested;
  };
  const Case cases[] = {{"0", false}, {"0", true}, {"1", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.media << " " << c.requested);
    StopWorld();
    std::string disks = Read("disks");
    const size_t at = disks.find("[1]\n");
    ASSERT_NE(at, std::string::npos);
    disks.insert(at + 4, std::string("mediahotplug=") + c.media +
                             "\ndevicehotplug=" + (c.requested ? "0" : "1") + "\n");
    Write("disks", disks);
    StartWorld();
    const KB::KVdsApi vds;
    vds.SetDiskHotplugFlag(KB::KDisk(1ul), c.requested);
    StopWorld();
    disks = Read("disks");
    const std::string section = disks.substr(disks.find("[1]\n"));
    EXPECT_NE(section.find(std::string("mediahotplug=") + c.media +
                           "\ndevicehotplug=" + (c.requested ? "1" : "0") + "\n"),
              std::string::npos)
        << section;
    // The next case starts from the file as it was.
    disks.erase(disks.find("mediahotplug="), disks.find("[2]") - disks.find("mediahotplug="));
    Write("disks", disks);
    StartWorld();
  }
}

// Each call the clean makes fails in turn: the error comes back, and the disk keeps its table.
TEST_F(VdsTest, AFailureOfEachCallOfACleanLeavesTheDiskWhole) {
  const char* calls[] = {"CoCreateInstanceEx",
                         "IVdsServiceLoader::LoadService",
                         "IVdsService::QueryUnallocatedDisks",
                         "IVdsService::QueryProviders",
                         "IEnumVdsObject::Next",
                         "IVdsSwProvider::QueryPacks",
                         "IVdsPack::QueryDisks",
                         "IVdsDisk::GetProperties",
                         "IVdsAdvancedDisk::Clean",
                         "IVdsAsync.operation"};
  constexpr HRESULT kError = static_cast<HRESULT>(0x80042400);
  const std::string before = DiskImage(1);
  const KB::KDisk target(1ul);
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const KB::KVdsApi vds;
    W32SimFailCalls(call, 1, static_cast<DWORD>(kError));
    ExpectError(Thrown([&] { vds.CleanDisk(target); }), KB::TRACE_CRITICAL,
                static_cast<unsigned int>(kError), KB::KErrorBase::COM_ERROR);
    W32SimFailCalls(call, 0, 0);
    EXPECT_TRUE(DiskImage(1) == before);
  }
  // A wait that fails after the clean was done reports the failure; the disk is clean.
  {
    const KB::KVdsApi vds;
    W32SimFailCalls("IVdsAsync::Wait", 1, static_cast<DWORD>(kError));
    ExpectError(Thrown([&] { vds.CleanDisk(target); }), KB::TRACE_CRITICAL,
                static_cast<unsigned int>(kError), KB::KErrorBase::COM_ERROR);
    EXPECT_TRUE(Partitions(1).empty());
  }
  EXPECT_EQ(W32SimComObjectCount(), 0u);
}

// The recovery manager's rebuild of basic disks on blank ones of 64 MiB (255 tracks of 63
// sectors: 8,225,280 bytes stay free at the end).
class VdsRebuildTest : public VdsTest {
 protected:
  static constexpr uint64_t kTargetSize = 64 * kMiB;
  static constexpr uint64_t kReserved = 255 * 63 * 512;
  void SetUp() override {
    VdsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(W32SimCreateDisk(8, "images/8", kTargetSize, FALSE, nullptr, 0, BusTypeSata, FALSE),
              0u);
    ASSERT_EQ(W32SimCreateDisk(9, "images/9", kTargetSize, FALSE, nullptr, 0, BusTypeSata, FALSE),
              0u);
  }
  static KB::KDisk::_tagPART_INFO MbrPartition(uint32_t index, uint64_t offset, uint64_t length,
                                               uint8_t type, uint32_t boot) {
    KB::KDisk::_tagPART_INFO part;
    part.index = index;
    part.style = PARTITION_STYLE_MBR;
    part.offset = offset;
    part.length = length;
    part.mbr.type = type;
    part.mbr.bootIndicator = boot;
    return part;
  }
  // A basic data partition of a GPT disk.
  static KB::KDisk::_tagPART_INFO GptPartition(uint32_t index, uint64_t offset, uint64_t length) {
    KB::KDisk::_tagPART_INFO part;
    part.index = index;
    part.style = PARTITION_STYLE_GPT;
    part.offset = offset;
    part.length = length;
    part.gpt.type = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
    return part;
  }
  // The volume record of a rebuilt volume and of its source.
  static KB::KVolume Volume(const char* guid, const char* fs, const char* label) {
    KB::KVolume::_tagVOL_INFO info;
    info.guid = VolumeName(guid).c_str();
    info.fsType = fs;
    info.label = label;
    info.clusterSize = 4096;
    return KB::KVolume(info);
  }
  // The recovery manager's order: clean, initialise, the partitions, the signature last.
  void Rebuild(const KB::KVdsApi& vds, const KB::KDisk& source,
               const std::vector<KB::KDisk::_tagPART_INFO>& partitions, unsigned long target) {
    vds.CleanDisk(KB::KDisk(target));
    vds.InitializeBasicDisk(Recorded(source.GetPartitionStyle(), target, 0, {}));
    for (const auto& part : partitions) vds.CreatePartition(KB::KDisk(target), part);
    vds.SetDiskSignature(KB::KDisk(target), source);
  }
};

TEST_F(VdsRebuildTest, ABasicMbrDiskIsRebuiltWithItsLastPartitionShortenedAndItsSignature) {
  const KB::KVdsApi vds;
  const KB::KDisk source = Recorded(PARTITION_STYLE_MBR, 20, 0x12345678, {});
  const std::vector<KB::KDisk::_tagPART_INFO> partitions = {
      MbrPartition(1, kMiB, 4 * kMiB, 0x07, 0x80), MbrPartition(2, 5 * kMiB, 4 * kMiB, 0x0C, 0),
      MbrPartition(3, 9 * kMiB, kTargetSize - 9 * kMiB, 0x07, 0)};
  Rebuild(vds, source, partitions, 8);
  const KB::KDisk rebuilt(8ul);
  EXPECT_EQ(rebuilt.GetMbrSignature(), 0x12345678u);
  EXPECT_EQ(
      Partitions(8),
      (std::vector<std::pair<uint64_t, uint64_t>>{
          {kMiB, 4 * kMiB}, {5 * kMiB, 4 * kMiB}, {9 * kMiB, kTargetSize - kReserved - 9 * kMiB}}));
  std::vector<KB::KDisk::_tagPART_INFO> read;
  rebuilt.GetPartitions(read);
  ASSERT_EQ(read.size(), 3u);
  // Any non-zero boot indicator makes the partition active.
  EXPECT_EQ(read[0].mbr.bootIndicator, 1u);
  EXPECT_EQ(read[1].mbr.bootIndicator, 0u);
  EXPECT_EQ(read[1].mbr.type, 0x0C);
  const std::string sector = DiskImage(8).substr(0, 512);
  EXPECT_EQ(sector.substr(440, 4), std::string("\x78\x56\x34\x12", 4));
  EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sector[446 + 16]), 0);

  // The volumes are formatted where the partitions lie, the last one by its adjusted length.
  const KB::KWinUtil::KWinGuid first =
      vds.FormatBasicVolume(rebuilt, partitions[0], Volume(kBoot, "NTFS", "System"), true);
  const KB::KWinUtil::KWinGuid last =
      vds.FormatBasicVolume(rebuilt, partitions[2], Volume(kBoot, "FAT32", "Data"), true);
  EXPECT_NE(first.GetString(), last.GetString());
  // The source's GUID name goes to the first volume's device alone.
  const KB::KVolume sourceVolume = Volume("{50000000-0000-0000-0000-000000000005}", "NTFS", "");
  vds.SetVolumeGuid(first, sourceVolume);
  StopWorld();
  const std::string volumes = Read("volumeset");
  const std::string firstSection = volumes.substr(volumes.find("extent=8,1048576,4194304"));
  EXPECT_EQ(firstSection.find("extent=8,1048576,4194304\nfilesystem=NTFS\nlabel=System\n"
                              "clustersize=4096\n"),
            0u)
      << volumes;
  EXPECT_NE(volumes.find("filesystem=FAT32\nlabel=Data\nclustersize=4096\n"), std::string::npos);
  StartWorld();
  KB::KWinMountMgrApi mounts;
  std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> points;
  mounts.QueryMountPaths_SymbolicLink(VolumeName("{50000000-0000-0000-0000-000000000005}").c_str(),
                                      points);
  ASSERT_EQ(points.size(), 1u);
  std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> ofDevice;
  mounts.QueryMountPaths_DeviceName(points[0].deviceName, ofDevice);
  ASSERT_EQ(ofDevice.size(), 1u);
  EXPECT_STREQ(static_cast<char const*>(ofDevice[0].symbolicName),
               "\\??\\Volume{50000000-0000-0000-0000-000000000005}");
}

// Targets of 4,096-byte sectors: the partitions land where recorded, the last one keeps a
// cylinder of such sectors free, the signature and identifier are copied, and a partition that
// starts inside one of the target's sectors is refused with the table as it was.
TEST_F(VdsRebuildTest, DisksOfLargeSectorsAreRebuiltInWholeSectors) {
  constexpr uint64_t kSize = 128 * kMiB;
  constexpr uint64_t kLargeReserved = 255 * 63 * 4096;
  ASSERT_EQ(W32SimCreateDiskOfSectors(10, "images/10", kSize, 4096, FALSE, nullptr, 0, BusTypeSata,
                                      FALSE),
            0u);
  ASSERT_EQ(W32SimCreateDiskOfSectors(11, "images/11", kSize, 4096, FALSE, nullptr, 0, BusTypeSata,
                                      FALSE),
            0u);
  const KB::KVdsApi vds;
  const GUID id = {0x0A0B0C0D, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* what;
    unsigned long target;
    KB::KDisk source;
    std::vector<KB::KDisk::_tagPART_INFO> partitions;
  };
  // GPT entries of the partitions, each with an id of its own.
  std::vector<KB::KDisk::_tagPART_INFO> gpt = {GptPartition(1, kMiB, 4 * kMiB),
                                               GptPartition(2, 9 * kMiB, kSize - 9 * kMiB)};
  for (auto& part : gpt) part.gpt.id = {0xAB00 + part.index, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Case cases[] = {
      {"mbr",
       10,
       Recorded(PARTITION_STYLE_MBR, 20, 0x12345678, {}),
       {MbrPartition(1, kMiB, 4 * kMiB, 0x07, 0x80), MbrPartition(2, 5 * kMiB, 4 * kMiB, 0x0C, 0),
        MbrPartition(3, 9 * kMiB, kSize - 9 * kMiB, 0x07, 0)}},
      {"gpt", 11, Recorded(PARTITION_STYLE_GPT, 21, 0, id), gpt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild(vds, c.source, c.partitions, c.target);
    const KB::KDisk rebuilt(c.target);
    EXPECT_EQ(rebuilt.GetSectorSize(), 4096ul);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& part : c.partitions) {
      spans.emplace_back(part.offset.GetDword64(), part.length.GetDword64());
    }
    spans.back().second = kSize - kLargeReserved - 9 * kMiB;
    EXPECT_EQ(Partitions(c.target), spans);
    std::ifstream in(world_ / "images" / std::to_string(c.target), std::ios::binary);
    std::string sector(4096, '\0');
    in.read(sector.data(), 4096);
    if (rebuilt.IsMbr()) {
      EXPECT_EQ(rebuilt.GetMbrSignature(), 0x12345678u);
      EXPECT_EQ(static_cast<uint8_t>(sector[446]), 0x80);
      EXPECT_EQ(rebuilt.GetPartition(1ul).mbr.hiddenSectors, 5 * kMiB / 4096);
    } else {
      EXPECT_EQ(rebuilt.GetGptDiskIdentifier().GetString(), KB::KWinUtil::KWinGuid(id).GetString());
    }

    // 63 sectors of 512 bytes: whole sectors on the source, inside one of the target's.
    const KB::KDisk::_tagPART_INFO inside =
        c.source.IsMbr() ? MbrPartition(4, 63 * 512, 512 * kMiB / 1024, 0x07, 0)
                         : GptPartition(3, 6 * kMiB + 512, kMiB);
    const KB::KError refused = Thrown([&] { vds.CreatePartition(KB::KDisk(c.target), inside); });
    // The disk refuses the entry when the operation runs.
    EXPECT_EQ(refused.GetOriginalCcode(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Partitions(c.target), spans);
  }
}

TEST_F(VdsRebuildTest, AGptDiskIsRebuiltWithItsNamesCutTo35Characters) {
  const KB::KVdsApi vds;
  const GUID id = {0x11223344, 0x5566, 0x7788, {9, 10, 11, 12, 13, 14, 15, 16}};
  const KB::KDisk source = Recorded(PARTITION_STYLE_GPT, 20, 0, id);
  KB::KDisk::_tagPART_INFO part = GptPartition(1, kMiB, 8 * kMiB);
  part.gpt.id = {0xAB, 0xCD, 0xEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  part.gpt.attributes = 0x8000000000000001ull;
  // The record's whole field, 36 units without a terminator.
  const std::u16string name = u"A partition name of thirty-six units";
  ASSERT_EQ(name.size(), std::size(part.gpt.name));
  std::copy(name.begin(), name.end(), part.gpt.name);
  Rebuild(vds, source, {part}, 9);
  const KB::KDisk rebuilt(9ul);
  ASSERT_TRUE(rebuilt.IsGpt());
  EXPECT_EQ(rebuilt.GetGptDiskIdentifier().GetString(), KB::KWinUtil::KWinGuid(id).GetString());
  std::vector<KB::KDisk::_tagPART_INFO> read;
  rebuilt.GetPartitions(read);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(std::u16string(read[0].gpt.name), name.substr(0, 35));
  EXPECT_EQ(read[0].gpt.attributes, part.gpt.attributes);
  EXPECT_EQ(KB::KWinUtil::KWinGuid(read[0].gpt.id).GetString(),
            KB::KWinUtil::KWinGuid(part.gpt.id).GetString());
  EXPECT_EQ(read[0].length.GetDword64(), 8 * kMiB);
}

// Each call a partition's creation makes fails in turn: its error comes back, and no partition
// is made.
TEST_F(VdsRebuildTest, AFailureOfEachCallOfAPartitionsCreationLeavesTheDiskEmpty) {
  const KB::KVdsApi vds;
  vds.CleanDisk(KB::KDisk(8ul));
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 8, 0, {}));
  const KB::KDisk target(8ul);
  const char* calls[] = {"IVdsService::QueryUnallocatedDisks",
                         "IVdsService::QueryProviders",
                         "IVdsSwProvider::QueryPacks",
                         "IVdsPack::QueryDisks",
                         "IVdsDisk::GetProperties",
                         "IEnumVdsObject::Next",
                         "IVdsCreatePartitionEx::CreatePartitionEx",
                         "IVdsAsync.operation"};
  constexpr HRESULT kError = static_cast<HRESULT>(0x80042400);
  const KB::KDisk::_tagPART_INFO part = MbrPartition(1, kMiB, 4 * kMiB, 0x07, 1);
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    W32SimFailCalls(call, 1, static_cast<DWORD>(kError));
    ExpectError(Thrown([&] { vds.CreatePartition(target, part); }), KB::TRACE_CRITICAL,
                static_cast<unsigned int>(kError), KB::KErrorBase::COM_ERROR);
    W32SimFailCalls(call, 0, 0);
    EXPECT_TRUE(Partitions(8).empty());
  }
  // A partition that leaves no room for the reserved end is refused before anything is made.
  const uint64_t creations = W32SimCallCount("IVdsCreatePartitionEx::CreatePartitionEx");
  ExpectError(Thrown([&] {
                vds.CreatePartition(target, MbrPartition(1, kTargetSize - kMiB, kMiB / 2, 0x07, 0));
              }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(W32SimCallCount("IVdsCreatePartitionEx::CreatePartitionEx"), creations);
  vds.CreatePartition(target, part);
  EXPECT_EQ(Partitions(8), (std::vector<std::pair<uint64_t, uint64_t>>{{kMiB, 4 * kMiB}}));
}

TEST_F(VdsRebuildTest, AVolumeIsFoundByItsOnePlexAndEveryDiskVolumeDismounted) {
  const KB::KVdsApi vds;
  // A partition whose volume is elsewhere, or no volume at all, finds none.
  ExpectError(Thrown([&] {
                static_cast<void>(vds.FormatBasicVolume(KB::KDisk(0ul),
                                                        MbrPartition(1, 2 * kMiB, kMiB, 7, 0),
                                                        Volume(kBoot, "NTFS", "X"), true));
              }),
              KB::TRACE_CRITICAL, 64, KB::KErrorBase::KB_ERROR);
  // A rebuilt disk's volume, mounted by an open, is dismounted with the disk's others; the boot
  // disk's volume reaches into the disk's reserved end, matches no partition and stays mounted.
  vds.CleanDisk(KB::KDisk(8ul));
  vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 8, 0, {}));
  const KB::KDisk::_tagPART_INFO part = MbrPartition(1, kMiB, 4 * kMiB, 0x07, 0);
  vds.CreatePartition(KB::KDisk(8ul), part);
  const std::string rebuilt =
      "{" +
      std::string(static_cast<char const*>(
          vds.FormatBasicVolume(KB::KDisk(8ul), part, Volume(kBoot, "NTFS", "New"), true)
              .GetString())) +
      "}";
  for (const std::string& guid : {rebuilt, std::string(kBoot)}) {
    const std::string name = "\\\\.\\Volume" + guid;
    const HANDLE device =
        CreateFileW(std::u16string(name.begin(), name.end()).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << guid;
    CloseHandle(device);
  }
  for (const unsigned long disk : {0ul, 8ul}) KVdsApiTestAccess::DismountAll(vds, KB::KDisk(disk));
  DWORD state = 0;
  ASSERT_EQ(W32SimVolumeState(rebuilt.c_str(), &state), 0u);
  EXPECT_EQ(state & W32SIM_VOLUME_MOUNTED, 0u);
  ASSERT_EQ(W32SimVolumeState(kBoot, &state), 0u);
  EXPECT_NE(state & W32SIM_VOLUME_MOUNTED, 0u);
  EXPECT_EQ(W32SimCallCount("IVdsVolumeMF::Dismount"), 1u);
  // A failed dismount is the caller's to see.
  W32SimFailCalls("IVdsVolumeMF::Dismount", 1, static_cast<DWORD>(E_FAIL));
  ExpectError(Thrown([&] { KVdsApiTestAccess::DismountAll(vds, KB::KDisk(8ul)); }),
              KB::TRACE_CRITICAL, static_cast<unsigned int>(E_FAIL), KB::KErrorBase::COM_ERROR);
  // A disk without data extents has nothing to dismount.
  KVdsApiTestAccess::DismountAll(vds, KB::KDisk(6ul));
}

TEST_F(VdsRebuildTest, ADynamicPackTakesEachMappedTargetOnceIntoTheOnlinePack) {
  const KB::KVdsApi vds;
  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  const KB::KDisk b = Recorded(PARTITION_STYLE_GPT, 21, 0, {});
  const KB::KDisk unmapped = Recorded(PARTITION_STYLE_MBR, 22, 2, {});
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  using Pack = std::pair<std::string, std::vector<unsigned long>>;
  // Refused before any disk is touched: two sources on one target, or no source mapped.
  const std::string boot = DiskImage(0);
  ExpectError(Thrown([&] {
                vds.CreateLdmPack({a, b}, Map{{a, KB::KDisk(0ul)}, {b, KB::KDisk(0ul)}});
              }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] {
                vds.CreateLdmPack({unmapped}, Map{{a, KB::KDisk(0ul)}});
              }),
              KB::TRACE_CRITICAL, 64, KB::KErrorBase::KB_ERROR);
  EXPECT_TRUE(DiskImage(0) == boot);
  EXPECT_EQ(W32SimCallCount("IVdsAdvancedDisk::Clean"), 0u);

  // A source named twice still makes one target; the online pack takes both targets.
  const KB::KWinUtil::KWinGuid id =
      vds.CreateLdmPack({a, a, b}, Map{{a, KB::KDisk(8ul)}, {b, KB::KDisk(9ul)}});
  EXPECT_STREQ(static_cast<char const*>(id.GetString()), "DD000000-0000-0000-0000-0000000000DD");
  EXPECT_EQ(W32SimCallCount("IVdsAdvancedDisk::Clean"), 2u);
  EXPECT_EQ(W32SimCallCount("IVdsPack::AddDisk"), 2u);
  EXPECT_EQ(KVdsApiTestAccess::DynamicPack(vds), (Pack{"Pack1", {5, 8, 9}}));
  EXPECT_TRUE(KB::KDisk(8ul).IsMbr());
  EXPECT_TRUE(KB::KDisk(8ul).IsDynamic());
  EXPECT_TRUE(KB::KDisk(9ul).IsGpt());
  EXPECT_TRUE(KB::KDisk(9ul).IsDynamic());
}

TEST_F(VdsRebuildTest, WithoutAnOnlinePackADynamicPackIsMade) {
  StopWorld();
  std::string packs = Read("vds");
  packs.insert(packs.find("name=Pack1\n") + 11, "status=4\n");
  Write("vds", packs);
  StartWorld();
  const KB::KVdsApi vds;
  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  const KB::KWinUtil::KWinGuid id = vds.CreateLdmPack({a}, Map{{a, KB::KDisk(8ul)}});
  EXPECT_STRNE(static_cast<char const*>(id.GetString()), "DD000000-0000-0000-0000-0000000000DD");
  using Pack = std::pair<std::string, std::vector<unsigned long>>;
  EXPECT_EQ(KVdsApiTestAccess::DynamicPack(vds), (Pack{"", {8}}));
  // The provider keeps one online pack: a second creation finds the one made.
  EXPECT_EQ(vds.CreateLdmPack({a}, Map{{a, KB::KDisk(9ul)}}).GetString(), id.GetString());
  EXPECT_EQ(KVdsApiTestAccess::DynamicPack(vds), (Pack{"", {8, 9}}));
  // A creation that fails otherwise reaches the caller, after the targets were cleaned.
  StopWorld();
  packs = Read("vds");
  Write("vds", packs.substr(0, packs.find("[", packs.find("name=Pack1"))));
  StartWorld();
  W32SimFailCalls("IVdsSwProvider::CreatePack", 1, static_cast<DWORD>(E_FAIL));
  ExpectError(Thrown([&] {
                vds.CreateLdmPack({a}, Map{{a, KB::KDisk(3ul)}});
              }),
              KB::TRACE_SUP_EXC, static_cast<unsigned int>(E_FAIL), KB::KErrorBase::COM_ERROR);
}

// A recorded dynamic volume of the source machine: its type, boot flag and plexes of extents on
// source disks 20 and 21.
KB::KVolume DynamicSource(
    uint32_t type, bool boot,
    std::vector<std::vector<KB::KVolumePlex::_tagEXTENT_INFO>> const& plexes) {
  KB::KVolume::_tagVOL_INFO info;
  info.guid = "\\\\?\\Volume{70000000-0000-0000-0000-000000000007}\\";
  info.fsType = "NTFS";
  info.label = "Dyn";
  info.clusterSize = 4096;
  info.volumeType = type;
  info.bootVolume = boot;
  KB::KVolume volume(info);
  for (auto const& extents : plexes) {
    uint64_t size = 0;
    for (auto const& one : extents) size += one.size;
    KB::KVolumePlex plex(KB::KVolumePlex::_tagPLEX_INFO{size, 0});
    for (auto const& one : extents) plex.AddExtent(one);
    volume.AddPlex(plex);
  }
  return volume;
}

TEST_F(VdsRebuildTest, APackOfTwoDisksTakesAMirroredAStripedAndASimpleBootVolume) {
  const KB::KVdsApi vds;
  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  const KB::KDisk b = Recorded(PARTITION_STYLE_MBR, 21, 2, {});
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  const Map map{{a, KB::KDisk(8ul)}, {b, KB::KDisk(9ul)}};
  const KB::KWinUtil::KWinGuid pack = vds.CreateLdmPack({a, b}, map);
  using Extent = KB::KVolumePlex::_tagEXTENT_INFO;
  const KB::KVolume mirror = DynamicSource(
      VDS_VT_MIRROR, false,
      {{Extent{20, VDS_DET_DATA, kMiB, 4 * kMiB}}, {Extent{21, VDS_DET_DATA, kMiB, 4 * kMiB}}});
  const KB::KVolume stripe = DynamicSource(VDS_VT_STRIPE, false,
                                           {{Extent{20, VDS_DET_DATA, 5 * kMiB, 2 * kMiB},
                                             Extent{21, VDS_DET_DATA, 5 * kMiB, 2 * kMiB}}});
  const KB::KVolume boot =
      DynamicSource(VDS_VT_SIMPLE, true, {{Extent{20, VDS_DET_DATA, 7 * kMiB, 8 * kMiB}}});
  // A pack id that names no online pack: the volume goes to the online one.
  const GUID unknown = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  const std::string ids[] = {
      static_cast<char const*>(vds.CreateAndFormatDynamicVolume(pack, mirror, map).GetString()),
      static_cast<char const*>(
          vds.CreateAndFormatDynamicVolume(KB::KWinUtil::KWinGuid(unknown), stripe, map)
              .GetString()),
      static_cast<char const*>(vds.CreateAndFormatDynamicVolume(pack, boot, map).GetString())};
  const uint32_t types[] = {VDS_VT_MIRROR, VDS_VT_STRIPE, VDS_VT_SIMPLE};
  const unsigned long stripes[] = {0, 65536, 0};
  const unsigned long extents[] = {2, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string name = VolumeName(("{" + ids[i] + "}").c_str());
    const KB::KVolume made{KB::KString(name.c_str())};
    ASSERT_EQ(made.GetPlexCount(), 1u);
    EXPECT_EQ(made.GetPlex(0).GetStripeSize(), stripes[i]);
    EXPECT_EQ(made.GetPlex(0).GetExtentCount(), extents[i]);
    if (i < 2) {
      EXPECT_EQ(vds.GetVolumeType(KB::KString(name.c_str())), types[i]);
    }
  }
  // The packs' disks hold the volumes; the boot volume alone is installable, and its partition
  // is the first disk's only active one.
  using Pack = std::pair<std::string, std::vector<unsigned long>>;
  EXPECT_EQ(KVdsApiTestAccess::DynamicPack(vds), (Pack{"Pack1", {5, 8, 9}}));
  StopWorld();
  const std::string volumes = Read("volumeset");
  const auto section = [&volumes](const std::string& id) {
    const size_t from = volumes.find("[{" + id + "}]");
    return from == std::string::npos ? std::string()
                                     : volumes.substr(from, volumes.find("\n[", from) - from);
  };
  const std::string bootSection = section(ids[2]);
  EXPECT_NE(bootSection.find("vdsflags=0x400\nfilesystem=NTFS\nlabel=Dyn\n"), std::string::npos)
      << bootSection;
  for (const std::string& id : {ids[0], ids[1]}) {
    EXPECT_NE(section(id).find("filesystem=NTFS"), std::string::npos) << volumes;
    EXPECT_EQ(section(id).find("vdsflags"), std::string::npos) << volumes;
  }
  const size_t at = bootSection.find("extent=8,");
  ASSERT_NE(at, std::string::npos);
  const uint64_t bootOffset = std::stoull(bootSection.substr(at + 9));
  StartWorld();
  std::vector<KB::KDisk::_tagPART_INFO> parts;
  KB::KDisk(8ul).GetPartitions(parts);
  int active = 0;
  for (auto const& one : parts) {
    if (one.mbr.bootIndicator == 0) continue;
    ++active;
    EXPECT_EQ(one.offset.GetDword64(), bootOffset);
  }
  EXPECT_EQ(active, 1);
  std::vector<KB::KDisk::_tagPART_INFO> second;
  KB::KDisk(9ul).GetPartitions(second);
  for (auto const& one : second) EXPECT_EQ(one.mbr.bootIndicator, 0u);
  // An extent on a disk the map lacks, and a volume without plexes, are refused.
  ExpectError(
      Thrown([&] {
        vds.CreateAndFormatDynamicVolume(
            pack, DynamicSource(VDS_VT_SIMPLE, false, {{Extent{22, VDS_DET_DATA, 0, kMiB}}}), map);
      }),
      KB::TRACE_CRITICAL, 64, KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] {
                vds.CreateAndFormatDynamicVolume(pack, DynamicSource(VDS_VT_SIMPLE, false, {}),
                                                 map);
              }),
              KB::TRACE_CRITICAL, 36, KB::KErrorBase::KB_ERROR);
}

// Two online dynamic packs: a volume goes to the one named though it is not the first; a named
// pack that is offline gives way to the first online one. The stand-in places extents only on
// disks of the pack asked, so a volume made in another pack than the one wanted fails.
TEST_F(VdsRebuildTest, AVolumeGoesToTheNamedOnlinePackElseToTheFirstOnlineOne) {
  // Dynamic disks: the database's last mebibyte, the volumes' area before it.
  const W32SimPartition ldm[] = {{15 * kMiB, kMiB, 0x42, FALSE}};
  for (const DWORD disk : {10u, 11u}) {
    ASSERT_EQ(W32SimCreateDisk(disk, ("images/" + std::to_string(disk)).c_str(), 16 * kMiB, FALSE,
                               ldm, 1, BusTypeSata, FALSE),
              0u);
  }
  StopWorld();
  Write("vds",
        "[{0FF00000-0000-0000-0000-0000000000FF}]\nprovider=dynamic\nname=Gone\nstatus=4\n"
        "disk=7\n"
        "[{DD000000-0000-0000-0000-0000000000DD}]\nprovider=dynamic\nname=Pack1\ndisk=5\n"
        "disk=11\n"
        "[{DE000000-0000-0000-0000-0000000000DE}]\nprovider=dynamic\nname=Pack2\ndisk=10\n");
  StartWorld();
  const KB::KVdsApi vds;
  const GUID first = {0xDD000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xDD}};
  const GUID second = {0xDE000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xDE}};
  const GUID offline = {0x0FF00000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xFF}};
  const struct {
    const char* what;
    GUID pack;
    unsigned long target;
  } cases[] = {
      {"the second online pack", second, 10},
      {"an offline pack", offline, 11},
      {"the first online pack", first, 11},
  };
  using Extent = KB::KVolumePlex::_tagEXTENT_INFO;
  const KB::KDisk source = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::list<std::pair<KB::KDisk, KB::KDisk>> map{{source, KB::KDisk(c.target)}};
    const KB::KVolume simple =
        DynamicSource(VDS_VT_SIMPLE, false, {{Extent{20, VDS_DET_DATA, 0, kMiB}}});
    const KB::KWinUtil::KWinGuid made =
        vds.CreateAndFormatDynamicVolume(KB::KWinUtil::KWinGuid(c.pack), simple, map);
    const KB::KVolume read{
        KB::KString(VolumeName(("{" + std::string(made.GetString()) + "}").c_str()).c_str())};
    ASSERT_EQ(read.GetPlexCount(), 1u);
    ASSERT_EQ(read.GetPlex(0).GetExtentCount(), 1u);
    EXPECT_EQ(read.GetPlex(0).GetExtent(0).diskIndex, c.target);
  }
}

// A dynamic pack on targets of 4,096-byte sectors, MBR and GPT: the LDM partitions lie in whole
// sectors of the target (the database's last mebibyte; the GPT's usable sectors behind its
// header and entries of such sectors), and a mirrored and a simple boot volume are placed in
// whole sectors, the boot volume's entry the MBR disk's only active one.
TEST_F(VdsRebuildTest, ADynamicPackOnLargeSectorDisksKeepsToTheirSectors) {
  constexpr uint64_t kSize = 64 * kMiB;
  constexpr uint64_t kSector = 4096;
  for (const unsigned long target : {10ul, 11ul}) {
    ASSERT_EQ(W32SimCreateDiskOfSectors(static_cast<DWORD>(target),
                                        ("images/" + std::to_string(target)).c_str(), kSize,
                                        kSector, FALSE, nullptr, 0, BusTypeSata, FALSE),
              0u);
  }
  const KB::KVdsApi vds;
  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  const KB::KDisk b = Recorded(PARTITION_STYLE_GPT, 21, 0, {});
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  const Map map{{a, KB::KDisk(10ul)}, {b, KB::KDisk(11ul)}};
  const KB::KWinUtil::KWinGuid pack = vds.CreateLdmPack({a, b}, map);
  using Extent = KB::KVolumePlex::_tagEXTENT_INFO;
  const KB::KVolume mirror = DynamicSource(
      VDS_VT_MIRROR, false,
      {{Extent{20, VDS_DET_DATA, kMiB, 4 * kMiB}}, {Extent{21, VDS_DET_DATA, kMiB, 4 * kMiB}}});
  const KB::KVolume boot =
      DynamicSource(VDS_VT_SIMPLE, true, {{Extent{20, VDS_DET_DATA, 7 * kMiB, 8 * kMiB}}});
  for (const KB::KVolume& volume : {mirror, boot}) {
    const KB::KWinUtil::KWinGuid made = vds.CreateAndFormatDynamicVolume(pack, volume, map);
    const KB::KVolume read{
        KB::KString(VolumeName(("{" + std::string(made.GetString()) + "}").c_str()).c_str())};
    ASSERT_EQ(read.GetPlexCount(), 1u);
    const KB::KVolumePlex plex = read.GetPlex(0);
    for (unsigned long i = 0; i < plex.GetExtentCount(); ++i) {
      const Extent extent = plex.GetExtent(i);
      EXPECT_EQ(extent.offset % kSector, 0u) << extent.offset;
      EXPECT_EQ(extent.size % kSector, 0u) << extent.size;
    }
  }
  struct Expected {
    unsigned long disk;
    uint64_t ldmOffset;
    uint64_t ldmLength;
  };
  const Expected expected[] = {{10, kSize - kMiB, kMiB},
                               {11, 6 * kSector, kSize - 6 * kSector - 5 * kSector}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.disk);
    const KB::KDisk disk(e.disk);
    EXPECT_TRUE(disk.IsDynamic());
    EXPECT_EQ(disk.GetSectorSize(), kSector);
    std::vector<KB::KDisk::_tagPART_INFO> parts;
    disk.GetPartitions(parts);
    ASSERT_FALSE(parts.empty());
    const auto ldm = std::find_if(parts.begin(), parts.end(), [&](auto const& one) {
      return one.offset.GetDword64() == e.ldmOffset;
    });
    ASSERT_NE(ldm, parts.end());
    EXPECT_EQ(ldm->length.GetDword64(), e.ldmLength);
    int active = 0;
    for (auto const& one : parts) {
      EXPECT_EQ(one.offset.GetDword64() % kSector, 0u);
      EXPECT_EQ(one.length.GetDword64() % kSector, 0u);
      if (disk.IsMbr()) {
        EXPECT_EQ(one.mbr.hiddenSectors, one.offset.GetDword64() / kSector);
        active += one.mbr.bootIndicator != 0 ? 1 : 0;
      }
    }
    EXPECT_EQ(active, disk.IsMbr() ? 1 : 0);
  }
}

// A recorded machine of sixteen disks and sixty-four volumes rebuilt in the recovery manager's
// order on blank targets: fourteen basic disks, MBR and GPT in turn, of four partitions each, then
// a dynamic pack of two disks with two mirrored, two striped and four simple volumes. Each volume
// comes back with its type and extents and answers to its source's GUID name; the pauses between
// formats come from the test clock.
class VdsMachineRebuildTest : public VdsRebuildTest {
 protected:
  static constexpr unsigned long kFirstTarget = 10;
  static constexpr unsigned long kBasicDisks = 14;
  static constexpr unsigned long kDynamicA = kFirstTarget + kBasicDisks;
  static constexpr unsigned long kDynamicB = kDynamicA + 1;
  static constexpr uint64_t kPartition = 8 * kMiB;
  void SetUp() override {
    VdsRebuildTest::SetUp();
    if (HasFatalFailure()) return;
    for (unsigned long disk = kFirstTarget; disk <= kDynamicB; ++disk) {
      const std::string image = "images/" + std::to_string(disk);
      ASSERT_EQ(
          W32SimCreateDisk(disk, image.c_str(), kTargetSize, FALSE, nullptr, 0, BusTypeSata, FALSE),
          0u);
    }
  }
  // The source GUID name of volume `n` of the machine.
  static std::string SourceGuid(unsigned long n) {
    char text[40];
    std::snprintf(text, sizeof text, "{5%07lX-0000-0000-0000-%012lX}", n, n);
    return text;
  }
  // What a rebuilt volume must show: its type, stripe size and extents (disk, size; the offset
  // too where it is the recorded one).
  struct Expected {
    std::string id;
    std::string source;
    uint32_t type;
    unsigned long stripe;
    std::vector<KB::KVolumePlex::_tagEXTENT_INFO> extents;
    bool offsetKept;
  };
};

TEST_F(VdsMachineRebuildTest, SixteenDisksAndSixtyFourVolumesAreRebuiltWithTheirNames) {
  const KB::KVdsApi vds;
  using Extent = KB::KVolumePlex::_tagEXTENT_INFO;
  std::vector<Expected> expected;
  unsigned long n = 0;
  for (unsigned long i = 0; i < kBasicDisks; ++i) {
    const unsigned long target = kFirstTarget + i;
    const bool gpt = i % 2 == 1;
    const GUID diskId = {0x60000000u + static_cast<uint32_t>(i), 0, 0, {0, 0, 0, 0, 0, 0, 0, 6}};
    const KB::KDisk source = Recorded(gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR, 30 + i,
                                      0x70000000u + static_cast<uint32_t>(i), diskId);
    std::vector<KB::KDisk::_tagPART_INFO> partitions;
    for (uint32_t p = 0; p < 4; ++p) {
      const uint64_t offset = kMiB + p * kPartition;
      if (!gpt) {
        partitions.push_back(MbrPartition(p + 1, offset, kPartition, 0x07, p == 0 ? 0x80 : 0));
        continue;
      }
      KB::KDisk::_tagPART_INFO part = GptPartition(p + 1, offset, kPartition);
      part.gpt.id = {
          0xAB000000u + static_cast<uint32_t>(i * 4 + p), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
      partitions.push_back(part);
    }
    Rebuild(vds, source, partitions, target);
    const KB::KDisk rebuilt(target);
    ASSERT_EQ(rebuilt.IsGpt(), gpt) << target;
    if (gpt) {
      EXPECT_EQ(rebuilt.GetGptDiskIdentifier().GetString(),
                KB::KWinUtil::KWinGuid(diskId).GetString());
    } else {
      EXPECT_EQ(rebuilt.GetMbrSignature(), 0x70000000u + i);
    }
    for (const auto& part : partitions) {
      const std::string sourceGuid = SourceGuid(++n);
      const KB::KWinUtil::KWinGuid id =
          vds.FormatBasicVolume(rebuilt, part, Volume(sourceGuid.c_str(), "NTFS", "Basic"), true);
      vds.SetVolumeGuid(id, Volume(sourceGuid.c_str(), "NTFS", "Basic"));
      expected.push_back({static_cast<char const*>(id.GetString()),
                          sourceGuid,
                          VDS_VT_SIMPLE,
                          0,
                          {Extent{static_cast<uint32_t>(target), VDS_DET_DATA,
                                  part.offset.GetDword64(), kPartition}},
                          true});
    }
  }

  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 50, 1, {});
  const KB::KDisk b = Recorded(PARTITION_STYLE_MBR, 51, 2, {});
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  const Map map{{a, KB::KDisk(kDynamicA)}, {b, KB::KDisk(kDynamicB)}};
  const KB::KWinUtil::KWinGuid pack = vds.CreateLdmPack({a, b}, map);
  struct Dynamic {
    uint32_t type;
    std::vector<std::vector<Extent>> plexes;
  };
  std::vector<Dynamic> dynamics;
  for (uint64_t k = 0; k < 2; ++k) {
    const uint64_t at = kMiB + k * 4 * kMiB;
    dynamics.push_back(
        {VDS_VT_MIRROR,
         {{Extent{50, VDS_DET_DATA, at, 4 * kMiB}}, {Extent{51, VDS_DET_DATA, at, 4 * kMiB}}}});
    dynamics.push_back({VDS_VT_STRIPE,
                        {{Extent{50, VDS_DET_DATA, 9 * kMiB + at, 2 * kMiB},
                          Extent{51, VDS_DET_DATA, 9 * kMiB + at, 2 * kMiB}}}});
    for (const uint32_t disk : {50u, 51u}) {
      dynamics.push_back({VDS_VT_SIMPLE, {{Extent{disk, VDS_DET_DATA, 20 * kMiB + at, 4 * kMiB}}}});
    }
  }
  for (const Dynamic& one : dynamics) {
    const std::string sourceGuid = SourceGuid(++n);
    KB::KVolume source = DynamicSource(one.type, false, one.plexes);
    const KB::KWinUtil::KWinGuid id = vds.CreateAndFormatDynamicVolume(pack, source, map);
    vds.SetVolumeGuid(id, Volume(sourceGuid.c_str(), "NTFS", "Dyn"));
    // The rebuilt volume lies on the targets the map names, its plexes' extents in one.
    std::vector<Extent> extents;
    for (const auto& plex : one.plexes) {
      for (const Extent& e : plex) {
        extents.push_back({e.diskIndex == 50 ? static_cast<uint32_t>(kDynamicA)
                                             : static_cast<uint32_t>(kDynamicB),
                           VDS_DET_DATA, e.offset, e.size});
      }
    }
    expected.push_back({static_cast<char const*>(id.GetString()), sourceGuid, one.type,
                        one.type == VDS_VT_STRIPE ? 65536ul : 0ul, extents, false});
  }
  ASSERT_EQ(n, 64u);
  ASSERT_EQ(expected.size(), 64u);

  KB::KWinMountMgrApi mounts;
  for (const Expected& one : expected) {
    SCOPED_TRACE(one.source);
    const std::string name = VolumeName(one.source.c_str());
    const KB::KVolume made{KB::KString(name.c_str())};
    EXPECT_EQ(vds.GetVolumeType(KB::KString(name.c_str())), one.type);
    ASSERT_EQ(made.GetPlexCount(), 1u);
    const KB::KVolumePlex plex = made.GetPlex(0);
    EXPECT_EQ(plex.GetStripeSize(), one.stripe);
    ASSERT_EQ(plex.GetExtentCount(), one.extents.size());
    for (unsigned long e = 0; e < plex.GetExtentCount(); ++e) {
      const Extent got = plex.GetExtent(e);
      EXPECT_EQ(got.diskIndex, one.extents[e].diskIndex);
      EXPECT_EQ(got.size, one.extents[e].size);
      if (one.offsetKept) {
        EXPECT_EQ(got.offset, one.extents[e].offset);
      }
    }
    // The rebuilt device answers to its source's GUID name alone.
    std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> points;
    mounts.QueryMountPaths_SymbolicLink(VolumeName(one.source.c_str()).c_str(), points);
    ASSERT_EQ(points.size(), 1u);
    std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> ofDevice;
    mounts.QueryMountPaths_DeviceName(points[0].deviceName, ofDevice);
    ASSERT_EQ(ofDevice.size(), 1u);
    EXPECT_EQ(std::string(static_cast<char const*>(ofDevice[0].symbolicName)),
              "\\??\\Volume" + one.source);
  }
  // Each volume was formatted through the service once.
  EXPECT_EQ(W32SimCallCount("IVdsVolumeMF::Format"), 64u);
}

// A countdown over the service's calls for each member: the first call fails, then the second,
// and so on, until the member runs through without reaching the failure. After each failure the
// injected error is the one thrown, no service object is left, the world opens again from its
// directory with each disk's table readable, and each disk the member changes is as it was
// before or as a whole run leaves it (or, for members of several steps, emptied on the way).
class VdsSweepTest : public VdsRebuildTest {
 protected:
  static constexpr HRESULT kError = static_cast<HRESULT>(0x80042400);
  // Where the member's changes to an image lie: its tables and boot code at the start, the
  // dynamic packs' data and a GPT's copy at the end.
  static constexpr uint64_t kHead = 256 * 1024;
  static constexpr uint64_t kTail = kMiB;
  // The machine's system partition named in its registry, as a removable disk's preparation
  // asks which disks to refuse.
  struct Setup : BootMediaWorldTest {
    using BootMediaWorldTest::SetupValue;
  };
  void SetUp() override {
    VdsRebuildTest::SetUp();
    if (HasFatalFailure()) return;
    StopWorld();
    Write("registry", Setup::SetupValue("SystemPartition", "\\Device\\HarddiskVolume1"));
    StartWorld();
  }
  using Run = std::function<void(const KB::KVdsApi&)>;
  struct Member {
    const char* name;
    // Makes the member's call with its arguments read from the world (a disk's record reads
    // through a service client of its own), before any failure is armed.
    std::function<Run()> bind;
    std::vector<unsigned long> disks;  // the disks it may change
    bool files;                        // whether it may change the service's files
    bool steps;                        // several operations: a disk may be left empty
    bool passesOver = false;  // the one failure the member passes over leaves things as before
  };
  // The world's files whole, and its images' first and last parts, with the images' sizes.
  std::map<fs::path, std::pair<uint64_t, std::string>> Save() const {
    std::map<fs::path, std::pair<uint64_t, std::string>> saved;
    for (const auto& item : fs::recursive_directory_iterator(world_)) {
      if (!item.is_regular_file()) continue;
      const std::string bytes = ReadBytes(item.path());
      const bool image = item.path().parent_path().filename() == "images";
      saved[item.path()] = {
          bytes.size(),
          image ? bytes.substr(0, kHead) + bytes.substr(bytes.size() - kTail) : bytes};
    }
    return saved;
  }
  void Restore(const std::map<fs::path, std::pair<uint64_t, std::string>>& saved) {
    for (const auto& item : fs::recursive_directory_iterator(world_)) {
      if (item.is_regular_file() && saved.count(item.path()) == 0) fs::remove(item.path());
    }
    for (const auto& [path, kept] : saved) {
      const bool image = path.parent_path().filename() == "images";
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      if (!image) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << kept.second;
        continue;
      }
      // Most steps change no image: those are read, not written again.
      scratch_.resize(kHead + kTail);
      out.read(scratch_.data(), kHead);
      out.seekg(static_cast<std::streamoff>(kept.first - kTail));
      out.read(scratch_.data() + kHead, kTail);
      if (out.good() && scratch_ == kept.second && fs::file_size(path) == kept.first) continue;
      out.clear();
      out.seekp(0);
      out.write(kept.second.data(), kHead);
      out.seekp(static_cast<std::streamoff>(kept.first - kTail));
      out.write(kept.second.data() + kHead, kTail);
      ASSERT_TRUE(out.good()) << path;
      out.close();
      fs::resize_file(path, kept.first);
    }
  }
  std::string scratch_;  // an image's parts as Restore finds them
  // A disk as the class layer reads it: style, identity and partitions.
  static std::string Described(unsigned long number) {
    std::string text;
    const KB::KError error = Thrown([&] {
      const KB::KDisk disk(number);
      text = std::to_string(disk.GetPartitionStyle()) + (disk.IsDynamic() ? " dynamic" : "");
      if (disk.IsMbr()) text += " " + std::to_string(disk.GetMbrSignature());
      if (disk.IsGpt()) {
        text +=
            std::string(" ") + static_cast<char const*>(disk.GetGptDiskIdentifier().GetString());
      }
      std::vector<KB::KDisk::_tagPART_INFO> parts;
      disk.GetPartitions(parts);
      for (const auto& one : parts) {
        text += " " + std::to_string(one.offset.GetDword64()) + "+" +
                std::to_string(one.length.GetDword64()) + ":" + std::to_string(one.mbr.type) + "/" +
                std::to_string(one.mbr.bootIndicator);
      }
    });
    EXPECT_FALSE(error.IsErrorSet()) << "disk " << number << " cannot be read";
    return text;
  }
  // The service's files, the ids of packs and volumes left out: one made gets a new one each
  // time.
  std::string Files() const {
    std::string files = Read("vds") + Read("volumeset");
    for (size_t at = files.find("[{"); at != std::string::npos; at = files.find("[{", at + 1)) {
      files.replace(at, files.find(']', at) - at + 1, "[id]");
    }
    return files;
  }
  void Sweep(const Member& member) {
    SCOPED_TRACE(member.name);
    fault_points::SetValue(KB::kVdsRemovablePausePoint, 1);
    StopWorld();
    const auto start = Save();
    StartWorld();
    // A whole run first: what the member leaves.
    std::map<unsigned long, std::string> before;
    std::string filesBefore;
    {
      const KB::KVdsApi vds;
      const Run run = member.bind();
      for (const unsigned long disk : member.disks) before[disk] = Described(disk);
      filesBefore = Files();
      const KB::KError error = Thrown([&] { run(vds); });
      ASSERT_FALSE(error.IsErrorSet())
          << error.GetFunction() << ":" << error.GetLine() << " " << error.GetOriginalCcode();
    }
    StopWorld();
    StartWorld();
    std::map<unsigned long, std::string> after;
    for (const unsigned long disk : member.disks) after[disk] = Described(disk);
    const std::string filesAfter = Files();
    StopWorld();
    Restore(start);
    StartWorld();
    for (uint64_t step = 0;; ++step) {
      SCOPED_TRACE(step);
      ASSERT_LT(step, 1000u) << "the member never ran through";
      KB::KError error;
      bool reached = false;
      {
        const KB::KVdsApi vds;
        vds.Initialize();
        const Run run = member.bind();
        W32SimFailCallsAfter("I", step, static_cast<DWORD>(kError));
        error = Thrown([&] { run(vds); });
        reached = W32SimCountdownArmed() == FALSE;
        W32SimFailCallsAfter(nullptr, 0, 0);
      }
      EXPECT_EQ(W32SimComObjectCount(), 0u);
      if (!reached) {
        EXPECT_FALSE(error.IsErrorSet());
        StopWorld();
        Restore(start);
        StartWorld();
        break;
      }
      if (error.IsErrorSet()) {
        EXPECT_EQ(error.GetOriginalCcode(), static_cast<unsigned int>(kError))
            << error.GetFunction() << ":" << error.GetLine();
      }
      // Reopened from what was saved: whole, and before or after, never between.
      StopWorld();
      StartWorld();
      for (const unsigned long disk : member.disks) {
        const std::string now = Described(disk);
        // Between the steps a disk may be left without partitions, cleaned or initialised.
        const bool cleaned = member.steps && now.find('+') == std::string::npos;
        EXPECT_TRUE(now == before[disk] || now == after[disk] || cleaned)
            << "disk " << disk << ": " << now << "\nbefore: " << before[disk]
            << "\nafter: " << after[disk];
        // A failure the member passed over must not show as a success.
        if (!error.IsErrorSet() && !member.passesOver) {
          EXPECT_EQ(now, after[disk]) << "disk " << disk;
        }
      }
      const std::string files = Files();
      if (!member.files || !member.steps) {
        EXPECT_TRUE(files == filesBefore || files == filesAfter) << files;
      }
      if (!error.IsErrorSet() && !member.passesOver) {
        EXPECT_EQ(files, filesAfter);
      }
      StopWorld();
      Restore(start);
      StartWorld();
    }
  }
};

TEST_F(VdsSweepTest, AFailureAtEachCallOfAMemberLeavesTheWorldWholeAndThrowsItsError) {
  using Extent = KB::KVolumePlex::_tagEXTENT_INFO;
  using Map = std::list<std::pair<KB::KDisk, KB::KDisk>>;
  const KB::KDisk a = Recorded(PARTITION_STYLE_MBR, 20, 1, {});
  const KB::KDisk b = Recorded(PARTITION_STYLE_MBR, 21, 2, {});
  const Map map{{a, KB::KDisk(8ul)}, {b, KB::KDisk(9ul)}};
  const KB::KVolume mirror = DynamicSource(
      VDS_VT_MIRROR, false,
      {{Extent{20, VDS_DET_DATA, kMiB, 4 * kMiB}}, {Extent{21, VDS_DET_DATA, kMiB, 4 * kMiB}}});
  const KB::KVolume existing{KB::KString(VolumeName(kMirror).c_str())};
  const auto disk = [](unsigned long number) { return KB::KDisk(number); };
  // Target 8 cleaned and initialised in a style, as a rebuild leaves it before its partitions.
  const auto blank = [this](_PARTITION_STYLE style) {
    const KB::KVdsApi vds;
    vds.CleanDisk(KB::KDisk(8ul));
    vds.InitializeBasicDisk(Recorded(style, 8, 0, {}));
    return KB::KDisk(8ul);
  };
  const KB::KDisk::_tagPART_INFO gptPart = GptPartition(1, kMiB, 8 * kMiB);
  const Member members[] = {
      {"IsDiskFixed",
       [] { return Run([](auto& vds) { (void)vds.IsDiskFixed(1); }); },
       {1},
       false,
       false},
      {"IsDiskSuperFloppy",
       [] { return Run([](auto& vds) { (void)vds.IsDiskSuperFloppy(4); }); },
       {4},
       false,
       false},
      {"GetVolumeType",
       [] {
         return Run(
             [](auto& vds) { (void)vds.GetVolumeType(KB::KString(VolumeName(kMirror).c_str())); });
       },
       {5},
       false,
       false},
      {"GetVolumeDeviceName",
       [&existing] { return Run([&](auto& vds) { (void)vds.GetVolumeDeviceName(existing); }); },
       {5},
       false,
       false},
      {"GetVolumePlexes",
       [&existing] {
         return Run([&](auto& vds) {
           std::vector<KB::KVolumePlex> plexes;
           vds.GetVolumePlexes(existing, plexes);
         });
       },
       {5},
       false,
       false},
      {"GetLdmPackList",
       [] {
         return Run([](auto& vds) {
           std::vector<KB::KLdmPack> packs;
           vds.GetLdmPackList(packs);
         });
       },
       {5},
       false,
       false},
      {"SetDiskHotplugFlag",
       [&] { return Run([one = disk(1)](auto& vds) { vds.SetDiskHotplugFlag(one, false); }); },
       {1},
       false,
       false},
      {"SetDiskStyle",
       [&] {
         return Run([one = disk(6)](auto& vds) { vds.SetDiskStyle(one, PARTITION_STYLE_MBR); });
       },
       {6},
       false,
       false,
       true},
      {"SetDiskSignature",
       [&] {
         return Run([one = disk(1)](auto& vds) {
           vds.SetDiskSignature(one, Recorded(PARTITION_STYLE_MBR, 9, 0x12345678, {}));
         });
       },
       {1},
       false,
       false},
      {"CleanDisk",
       [&] { return Run([one = disk(1)](auto& vds) { vds.CleanDisk(one); }); },
       {1},
       true,
       false},
      {"InitializeBasicDisk",
       [] {
         return Run(
             [](auto& vds) { vds.InitializeBasicDisk(Recorded(PARTITION_STYLE_MBR, 3, 0, {})); });
       },
       {3},
       true,
       true},
      {"CreatePartition",
       [&] {
         return Run([&, one = blank(PARTITION_STYLE_MBR)](auto& vds) {
           vds.CreatePartition(one, MbrPartition(1, kMiB, 4 * kMiB, 0x07, 0x80));
         });
       },
       {8},
       false,
       false},
      {"FormatBasicVolume",
       [&] {
         const KB::KDisk one = blank(PARTITION_STYLE_GPT);
         KB::KVdsApi().CreatePartition(one, gptPart);
         return Run([&, one](auto& vds) {
           (void)vds.FormatBasicVolume(one, gptPart, Volume(kBoot, "NTFS", "New"), true);
         });
       },
       {8},
       true,
       false},
      {"SetVolumeGuid",
       [] {
         return Run([](auto& vds) {
           const GUID mirrorId = {0xC0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0C}};
           vds.SetVolumeGuid(KB::KWinUtil::KWinGuid(mirrorId),
                             Volume("{50000000-0000-0000-0000-000000000005}", "NTFS", ""));
         });
       },
       {5},
       true,
       false},
      {"CreateLdmPack",
       [&] {
         return Run([&, targets = Map{{a, disk(8)}, {b, disk(9)}}](auto& vds) {
           (void)vds.CreateLdmPack({a, b}, targets);
         });
       },
       {8, 9},
       true,
       true},
      {"InitializeRemovableDiskDevice",
       [&] {
         return Run(
             [one = disk(4)](auto& vds) { vds.InitializeRemovableDiskDevice(one, "RESCUE"); });
       },
       {4},
       true,
       true},
  };
  for (const Member& member : members) Sweep(member);
  // A dynamic volume, in the pack made first.
  KB::KWinUtil::KWinGuid pack;
  {
    const KB::KVdsApi vds;
    pack = vds.CreateLdmPack({a, b}, map);
  }
  Sweep({"CreateAndFormatDynamicVolume",
         [&] {
           return Run([&, targets = Map{{a, disk(8)}, {b, disk(9)}}](auto& vds) {
             (void)vds.CreateAndFormatDynamicVolume(pack, mirror, targets);
           });
         },
         {8, 9},
         true,
         true});
}

}  // namespace
