// Device discovery through the Windows layer over the stand-in's world of devices: interfaces
// walked to their end with their paths and devices, instances walked with records the caller
// left dirty, device nodes' parents, ids and driver keys, and the failures the callers tell apart.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "machine_world.h"
#include "sup/osdwin.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "w32sim/world.h"

namespace {

// Each class is written twice, as text for the world's file and as a GUID for the calls. The two
// forms must name the same value, or the walks find no interfaces.
constexpr char kTapeClass[] = "{53F5630B-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr char kChangerClass[] = "{53F56310-B6BF-11D0-94F2-00A0C91EFB8B}";

// The last eight bytes are passed as one number in reading order and split from the top: for
// 0x94F200A0C91EFB8B, i = 0 shifts by 56 and gives 0x94, and i = 7 shifts by 0 and gives 0x8B. A
// plain copy of the number would reverse them on a little-endian machine.
SVC_GUID Guid(uint32_t first, uint16_t second, uint16_t third, uint64_t last) {
  GUID guid{first, second, third, {}};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(last >> (56 - 8 * i));
  SVC_GUID out;
  // The bytes are copied rather than the pointer cast, so this depends on SVC_GUID having the same
  // size and layout as GUID.
  std::memcpy(&out, &guid, sizeof out);
  return out;
}
const SVC_GUID kTape = Guid(0x53F5630B, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull);
const SVC_GUID kChanger = Guid(0x53F56310, 0xB6BF, 0x11D0, 0x94F200A0C91EFB8Bull);

// A text as the world's file holds it: each backslash doubled.
std::string InWorld(const std::string& text) {
  // For example ROOT\0 becomes ROOT\\0. Text that goes through here must not be doubled already,
  // whereas the registry paths below are written doubled by hand.
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// A root, a SCSI adapter beneath it, two tape drives and a changer on the adapter; the changer
// has no driver key.
std::string Devices() {
  // The section numbers are the device instances the tests expect, and the order of the sections
  // is the order of the walk: 9 stands before 8 on purpose, so index 3 is the changer and index 4
  // the second tape drive. Moving or inserting a section shifts the indexes used throughout these
  // tests.
  return InWorld(
      std::string("[1]\nid=HTREE\\ROOT\\0\n") +
      "[4]\nid=PCI\\VEN_1000&DEV_0030\\3&1\nparent=1\ndriver={4D36E97B}\\0001\n" +
      "[7]\nid=SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&2\nparent=4\ndriver={6D807884}\\0000\n"
      "driverDescription=Simulated tape drive\nmanufacturer=KRSIM\nprovider=Kr\n"
      "section=TapeInstall\ninf=tape.inf\nhardwareId=SCSI\\SequentialKRSIM\n" +
      "interface=" + kTapeClass + " \\\\?\\scsi#sequential#5&1&0&2#" + kTapeClass + "\n" +
      "[9]\nid=SCSI\\CHANGER&VEN_KRSIM\\5&1&0&1\nparent=4\n" + "interface=" + kChangerClass +
      " \\\\?\\scsi#changer#5&1&0&1#" + kChangerClass + "\n" +
      "[8]\nid=SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&3\nparent=4\ndriver={6D807884}\\0001\n" +
      "interface=" + kTapeClass + " \\\\?\\scsi#sequential#5&1&0&3#" + kTapeClass + "\n");
}

// Tests start a world, take a set from Set(), walk it by index and pass the records they get to
// the calls that want more detail. The set belongs to the test, which destroys it at the end.
class WindowsSetupTest : public MachineWorldFixture {
 protected:
  // The functions named in missing are left out of the modules the world offers, so calls that
  // depend on them find them absent.
  void StartDevices(const std::vector<std::string>& missing = {}) {
    Start({{"devices", Devices()}, {"modules", Modules({}, missing)}}, {});
  }
  // No class is given, so the set also holds devices without an interface, such as the root. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  void* Set() {
    void* list = nullptr;
    EXPECT_EQ(SvcExtSetDiGetClassDevs(nullptr, 0x12, &list), SVC_OK);
    return list;
  }
};

// The index counts within one class: the changer is index 0 of its own class although it stands
// between the tape drives in the world.
TEST_F(WindowsSetupTest, InterfacesOfAClassComeInOrderWithTheirDevicesUntil164) {
  StartDevices();
  void* list = Set();
  struct Case {
    const SVC_GUID* guid;
    uint32_t index;
    uint32_t status;
    std::string path;
    uint32_t instance;
    std::string id;
  };
  const Case cases[] = {
      {&kTape, 0, SVC_OK, std::string("\\\\?\\scsi#sequential#5&1&0&2#") + kTapeClass, 7,
       "SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&2"},
      {&kTape, 1, SVC_OK, std::string("\\\\?\\scsi#sequential#5&1&0&3#") + kTapeClass, 8,
       "SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&3"},
      {&kTape, 2, SVC_WIN_NO_MORE_ITEMS, "", 0, ""},
      {&kChanger, 0, SVC_OK, std::string("\\\\?\\scsi#changer#5&1&0&1#") + kChangerClass, 9,
       "SCSI\\CHANGER&VEN_KRSIM\\5&1&0&1"},
      {&kChanger, 1, SVC_WIN_NO_MORE_ITEMS, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char path[256] = "";
    // A record the caller left dirty: the call sets its size itself.
    SP_DEVINFO_DATA device;
    std::memset(&device, 0xFF, sizeof device);
    ASSERT_EQ(SvcExtSetDiEnumDeviceInterfaces(list, c.guid, c.index, sizeof path, path, &device),
              c.status);
    // Past the end there is no path or device to compare, so the row ends with its status.
    if (c.status != SVC_OK) continue;
    EXPECT_EQ(path, c.path);
    // SP_DEVINFO_DATA is 32 bytes on 64-bit Windows: 4 for the size, 16 for the class GUID, 4 for
    // the instance and 8 for the reserved pointer-sized field. Any other value means the dirty
    // 0xFF bytes or a different layout got through.
    EXPECT_EQ(device.cbSize, 32u);
    EXPECT_EQ(device.DevInst, c.instance);
    char id[128] = "";
    // The record just filled serves as input here, so this also proves that it is good enough to
    // identify its device.
    ASSERT_EQ(SvcExtSetDiGetDeviceInstanceId(list, &device, sizeof id, id), SVC_OK);
    EXPECT_EQ(id, c.id);
  }
  // Without device data the path still comes, cut to whole characters of a small buffer.
  char small[9] = "";
  // Nine bytes hold the eight characters of \\?\scsi and the terminator. A short buffer gives
  // SVC_OK and a cut path, not an error, so a caller has to size its buffer generously.
  ASSERT_EQ(SvcExtSetDiEnumDeviceInterfaces(list, &kTape, 1, sizeof small, small, nullptr), SVC_OK);
  EXPECT_EQ(std::string(small), "\\\\?\\scsi");
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
  // A set destroyed is gone: destroying it again fails, walking it too.
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_INVALID_HANDLE);
  char path[64];
  EXPECT_NE(SvcExtSetDiEnumDeviceInterfaces(list, &kTape, 0, sizeof path, path, nullptr), SVC_OK);
}

// The records are filled with 0xA5 anew for each index, so no field can look right merely because
// an earlier call set it.
TEST_F(WindowsSetupTest, InstancesComeInTheWorldsOrderFromDirtyRecords) {
  StartDevices();
  void* list = Set();
  std::vector<uint32_t> instances;
  uint32_t status = SVC_OK;
  // The limit of 16 keeps a walk that never ends from hanging the test; status would then still be
  // SVC_OK and fail the check below. With five devices the loop leaves at index 5.
  for (uint32_t index = 0; index < 16; ++index) {
    SP_DEVINFO_DATA device;
    std::memset(&device, 0xA5, sizeof device);
    status = SvcExtSetDiEnumDeviceInfo(list, index, &device);
    if (status != SVC_OK) break;
    EXPECT_EQ(device.Reserved, 0u);
    instances.push_back(device.DevInst);
  }
  EXPECT_EQ(status, SVC_WIN_NO_MORE_ITEMS);
  EXPECT_EQ(instances, (std::vector<uint32_t>{1, 4, 7, 9, 8}));
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

TEST_F(WindowsSetupTest, DeviceNodesGiveParentsIdsAndDriverKeysElse122) {
  StartDevices();
  uint32_t parent = 0;
  ASSERT_EQ(SvcExtCMGetParent(8, &parent), SVC_OK);
  EXPECT_EQ(parent, 4u);
  // One variable serves as the node asked about and as the result, the way a caller climbs the
  // tree: 8 gives 4, and 4 gives 1.
  ASSERT_EQ(SvcExtCMGetParent(parent, &parent), SVC_OK);
  EXPECT_EQ(parent, 1u);
  // The root has no parent; an unknown node neither.
  EXPECT_EQ(SvcExtCMGetParent(1, &parent), SVC_OS_ERROR);
  EXPECT_EQ(SvcExtCMGetParent(99, &parent), SVC_OS_ERROR);
  // The failed calls left the output alone, so it still holds the last parent found.
  EXPECT_EQ(parent, 1u);

  char text[128] = "";
  ASSERT_EQ(SvcExtCMGetDeviceId(7, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&2");
  EXPECT_EQ(SvcExtCMGetDeviceId(99, sizeof text, text), SVC_OS_ERROR);

  ASSERT_EQ(SvcExtCMGetDeviceDriverKey(8, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "{6D807884}\\0001");
  // Node 9 exists but has no driver key, and node 99 does not exist; both give the same status.
  EXPECT_EQ(SvcExtCMGetDeviceDriverKey(9, sizeof text, text), SVC_OS_ERROR);
  EXPECT_EQ(SvcExtCMGetDeviceDriverKey(99, sizeof text, text), SVC_OS_ERROR);
}

// Each call checks for the functions it needs itself: taking the set and destroying it still work,
// while the three calls whose function is absent return SVC_NOT_SUPPORTED. The interface walk is
// refused for want of the detail function alone.
TEST_F(WindowsSetupTest, MissingFunctionsGive105) {
  StartDevices({"SetupDiGetDeviceInterfaceDetailW", "SetupDiEnumDeviceInfo", "CM_Get_Parent"});
  void* list = Set();
  char path[64];
  EXPECT_EQ(SvcExtSetDiEnumDeviceInterfaces(list, &kTape, 0, sizeof path, path, nullptr),
            SVC_NOT_SUPPORTED);
  SP_DEVINFO_DATA device{};
  EXPECT_EQ(SvcExtSetDiEnumDeviceInfo(list, 0, &device), SVC_NOT_SUPPORTED);
  uint32_t parent = 0;
  EXPECT_EQ(SvcExtCMGetParent(7, &parent), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

TEST_F(WindowsSetupTest, ASetWindowsRefusesGives36AndAFailedStepItsMappedError) {
  StartDevices();
  W32SimFailCalls("SetupDiGetClassDevsW", 1, ERROR_NOT_ENOUGH_MEMORY);
  void* list = nullptr;
  EXPECT_EQ(SvcExtSetDiGetClassDevs(&kTape, 0x12, &list), SVC_BAD_ARGUMENT);
  // A refused set must leave the pointer null, so that the caller does not hold on to something it
  // would later destroy.
  EXPECT_EQ(list, nullptr);
  // The failure was armed for one call only, so this second request succeeds and gives the rows
  // below a working set.
  list = Set();
  struct Case {
    const char* call;
    uint32_t status;
  };
  // The walk's failure is mapped; a detail call that gives no size is refused (36).
  const Case cases[] = {
      {"SetupDiEnumDeviceInterfaces", SvcExtMapOsError(ERROR_ACCESS_DENIED, SVC_OS_ERROR)},
      {"SetupDiGetDeviceInterfaceDetailW", SVC_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, ERROR_ACCESS_DENIED);
    char path[64] = "unchanged";
    EXPECT_EQ(SvcExtSetDiEnumDeviceInterfaces(list, &kTape, 0, sizeof path, path, nullptr),
              c.status);
    // The caller's path buffer is untouched on either failure.
    EXPECT_STREQ(path, "unchanged");
  }
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

TEST_F(WindowsSetupTest, ADevicesClassDriverAndItsDetailComeFromDirtyRecords) {
  StartDevices();
  void* list = Set();
  SP_DEVINFO_DATA tape{};
  // Index 2 is the first tape drive, after the root and the adapter. The instance is asserted
  // next, because the rest of the test is meaningless on another device.
  ASSERT_EQ(SvcExtSetDiEnumDeviceInfo(list, 2, &tape), SVC_OK);
  ASSERT_EQ(tape.DevInst, 7u);
  // The list of drivers is built for the device before it is walked; the walk then gives one
  // driver at index 0 and ends at index 1.
  ASSERT_EQ(SvcExtSetDiBuildDriverInfoList(list, &tape, 0, 0), SVC_OK);
  SP_DRVINFO_DATA_W driver;
  std::memset(&driver, 0xFF, sizeof driver);
  ASSERT_EQ(SvcExtSetDiEnumDriverInfo(list, &tape, 0, &driver), SVC_OK);
  // The size is that of the 64-bit layout: 16 bytes of header, three texts of 256 two-byte
  // characters (1536), and 8 each for date and version make 1568.
  EXPECT_EQ(driver.cbSize, 1568u);
  EXPECT_EQ(std::u16string(driver.Description), u"Simulated tape drive");
  EXPECT_EQ(std::u16string(driver.MfgName), u"KRSIM");
  EXPECT_EQ(std::u16string(driver.ProviderName), u"Kr");
  SP_DRVINFO_DATA_W past{};
  EXPECT_EQ(SvcExtSetDiEnumDriverInfo(list, &tape, 1, &past), SVC_WIN_NO_MORE_ITEMS);

  // Asked without room: the size it needs, the size field and the id list's two terminators.
  uint32_t size = 0;
  EXPECT_EQ(SvcExtSetDiGetDriverInfoDetail(list, &tape, &driver, &size, nullptr),
            SVC_WIN_BUFFER_TOO_SMALL);
  const std::u16string hardwareId = u"SCSI\\SequentialKRSIM";
  // The hardware id has 20 characters, so with two terminators it needs 44 bytes. They start at
  // the HardwareID field, not at the end of the structure, whose own size includes room for one
  // character and padding.
  ASSERT_EQ(size, offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + (hardwareId.size() + 2) * 2);
  // Units of eight bytes give the alignment the structure needs, and the count is rounded up so
  // that the room is never less than size. The bits are all set, so bytes the call does not write
  // are noticed.
  std::vector<uint64_t> room((size + 7) / 8, ~uint64_t{0});
  auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(room.data());
  ASSERT_EQ(SvcExtSetDiGetDriverInfoDetail(list, &tape, &driver, &size, detail), SVC_OK);
  // The size field names the fixed structure, 1584 bytes on 64-bit Windows, and not the larger
  // buffer that was passed.
  EXPECT_EQ(detail->cbSize, 1584u);
  EXPECT_EQ(std::u16string(detail->SectionName), u"TapeInstall");
  EXPECT_EQ(std::u16string(detail->InfFileName), u"tape.inf");
  EXPECT_EQ(std::u16string(detail->DrvDescription), u"Simulated tape drive");
  EXPECT_EQ(std::u16string(detail->HardwareID), hardwareId);
  // This is the list's second terminator; the first, just after the id, is already proved by the
  // comparison above.
  EXPECT_EQ(detail->HardwareID[hardwareId.size() + 1], u'\0');
  // The buffer was cleared before the call: the fields' tails hold no bytes of before.
  EXPECT_EQ(detail->SectionName[255], u'\0');

  // The changer has no class driver.
  SP_DEVINFO_DATA changer{};
  ASSERT_EQ(SvcExtSetDiEnumDeviceInfo(list, 3, &changer), SVC_OK);
  ASSERT_EQ(changer.DevInst, 9u);
  // Having no driver looks like the end of a walk at index 0 and not like a failure.
  EXPECT_EQ(SvcExtSetDiEnumDriverInfo(list, &changer, 0, &driver), SVC_WIN_NO_MORE_ITEMS);
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

// The key type picks one of two places: 2 opens the key the device's driver entry names under
// Control\Class, and 1 opens Device Parameters under the device's id in Enum. Each holds a
// different value, so opening the wrong one is noticed.
TEST_F(WindowsSetupTest, ADevicesKeysOpenInTheRegistryAndAMissingOneIsAnError) {
  Start({{"devices", Devices()},
         {"registry", RegistryString("SYSTEM\\\\CurrentControlSet\\\\Control\\\\Class\\\\{"
                                     "6D807884}\\\\0000",
                                     "DriverName", "krtape") +
                          RegistryString("SYSTEM\\\\CurrentControlSet\\\\Enum\\\\SCSI\\\\"
                                         "SEQUENTIAL&VEN_KRSIM\\\\5&1&0&2\\\\Device Parameters",
                                         "Port", "2")}},
        {});
  void* list = Set();
  SP_DEVINFO_DATA tape{};
  ASSERT_EQ(SvcExtSetDiEnumDeviceInfo(list, 2, &tape), SVC_OK);
  struct Case {
    uint32_t keyType;
    const char* name;
    const char* value;
  };
  const Case cases[] = {{2, "DriverName", "krtape"}, {1, "Port", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HKEY key = nullptr;
    // An opened key belongs to the caller, who closes it below once the value is read.
    ASSERT_EQ(SvcExtSetDiOpenDevRegKey(list, &tape, c.keyType, KEY_READ, &key), SVC_OK);
    char text[32] = "";
    EXPECT_EQ(SvcExtRegGetValueString(9, key, c.name, sizeof text, text), SVC_OK);
    EXPECT_STREQ(text, c.value);
    EXPECT_EQ(SvcExtRegCloseKey(9, key), SVC_OK);
  }
  // The second tape drive's driver key is not in the registry; the changer has none at all.
  SP_DEVINFO_DATA other{};
  for (const uint32_t index : {3u, 4u}) {
    ASSERT_EQ(SvcExtSetDiEnumDeviceInfo(list, index, &other), SVC_OK);
    SVC_HKEY key = nullptr;
    EXPECT_EQ(SvcExtSetDiOpenDevRegKey(list, &other, 2, KEY_READ, &key), SVC_OS_ERROR) << index;
    // The key starts out null and must stay so after a failure, leaving nothing to close.
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

TEST_F(WindowsSetupTest, ADeviceOpensByIdAndAnswersItsProperties) {
  StartDevices();
  void* list = Set();
  SP_DEVINFO_DATA tape;
  std::memset(&tape, 0xFF, sizeof tape);
  // Here the caller has to set the size itself before the call, unlike the walks above, which
  // accept a wholly dirty record.
  tape.cbSize = sizeof tape;
  ASSERT_EQ(SvcExtSetDiOpenDeviceInfo(list, "SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1&0&2", 0, &tape),
            SVC_OK);
  EXPECT_EQ(tape.DevInst, 7u);
  SP_DEVINFO_DATA none{};
  none.cbSize = sizeof none;
  // The expected value comes from the same mapping the layer uses, so the test checks that the
  // Windows error reaches it, not which number it becomes.
  EXPECT_EQ(SvcExtSetDiOpenDeviceInfo(list, "SCSI\\NONE\\1", 0, &none),
            SvcExtMapOsError(ERROR_NO_SUCH_DEVINST, SVC_OS_ERROR));

  uint32_t type = 0;
  uint32_t needed = 0;
  EXPECT_EQ(
      SvcExtSetDiGetDeviceRegistryProperty(list, &tape, SPDRP_DRIVER, &type, nullptr, 0, &needed),
      SVC_WIN_BUFFER_TOO_SMALL);
  const std::u16string driver = u"{6D807884}\\0000";
  // The size is in bytes and includes the terminator: 15 characters and one more make 32. The
  // vector below therefore gets needed / 2 = 16 characters.
  EXPECT_EQ(needed, (driver.size() + 1) * 2);
  std::vector<char16_t> value(needed / 2, u'x');
  ASSERT_EQ(SvcExtSetDiGetDeviceRegistryProperty(list, &tape, SPDRP_DRIVER, &type,
                                                 reinterpret_cast<uint8_t*>(value.data()), needed,
                                                 &needed),
            SVC_OK);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(value.data()), driver);
  // The hardware id comes as a list: the id, its terminator and the list's.
  std::vector<char16_t> ids(64, u'x');
  ASSERT_EQ(SvcExtSetDiGetDeviceRegistryProperty(list, &tape, SPDRP_HARDWAREID, &type,
                                                 reinterpret_cast<uint8_t*>(ids.data()),
                                                 static_cast<uint32_t>(ids.size() * 2), &needed),
            SVC_OK);
  EXPECT_EQ(type, REG_MULTI_SZ);
  const std::u16string hardwareId = u"SCSI\\SequentialKRSIM";
  EXPECT_EQ(std::u16string(ids.data()), hardwareId);
  EXPECT_EQ(ids[hardwareId.size() + 1], u'\0');
  EXPECT_EQ(needed, (hardwareId.size() + 2) * 2);
  EXPECT_EQ(SvcExtSetDiDestroyDeviceInfoList(list), SVC_OK);
}

// One row of the rescan test: failing names the call to refuse, or is null for none, and the last
// two fields are how often the root is looked up and re-enumerated.
struct RescanCase {
  const char* name;
  const char* major;
  const char* failing;
  uint32_t status;
  uint64_t locates, reenumerations;
};

class WindowsRescanTest : public WindowsSetupTest,
                          public ::testing::WithParamInterface<RescanCase> {};

TEST_P(WindowsRescanTest, ReenumeratesTheRootButNotOnNT4) {
  const RescanCase& c = GetParam();
  // Windows NT 4 names its product type in the registry alone.
  Start({{"devices", Devices()},
         {"version", std::string("[version]\nplatform=2\nmajor=") + c.major + "\nminor=0\n"},
         {"registry", RegistryString("SYSTEM\\\\CurrentControlSet\\\\Control\\\\ProductOptions",
                                     "ProductType", "WinNT")}},
        {});
  // These functions return their error directly as a CR_ code, so the failure armed is one of
  // those and not an ERROR_ value.
  if (c.failing != nullptr) W32SimFailCalls(c.failing, 1, CR_NO_SUCH_DEVNODE);
  // On major version 4 the call reports success without touching the device tree, so SVC_OK does
  // not prove that a rescan took place.
  EXPECT_EQ(SvcExtRescanForDevices(), c.status);
  EXPECT_EQ(W32SimCallCount("CM_Locate_DevNodeW"), c.locates);
  EXPECT_EQ(W32SimCallCount("CM_Reenumerate_DevNode"), c.reenumerations);
}

// The last two rows separate the steps: if the root is not found, re-enumeration is never tried
// (1, 0); if re-enumeration is refused, both calls were made (1, 1). The names become part of the
// test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, WindowsRescanTest,
    ::testing::Values(RescanCase{"Windows7", "6", nullptr, SVC_OK, 1, 1},
                      RescanCase{"WindowsNT4", "4", nullptr, SVC_OK, 0, 0},
                      RescanCase{"NoRoot", "6", "CM_Locate_DevNodeW", SVC_OS_ERROR, 1, 0},
                      RescanCase{"Refused", "6", "CM_Reenumerate_DevNode", SVC_OS_ERROR, 1, 1}),
    [](const ::testing::TestParamInfo<RescanCase>& info) { return std::string(info.param.name); });

}  // namespace
