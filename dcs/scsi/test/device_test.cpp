// The SCSI device base class: settings through the profile's sections, device access through
// the controller, the identity read at start and the binding to a controller port.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "osux_fixture.h"
#include "scsi_fixture.h"
#include "scsisim.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "thread_int.h"

namespace {

// Drives a SCSI device record through the library's settings, identity, access and bind calls,
// then checks the record, the CDBs that reached a scripted controller and the commands that a port
// instance logged. The settings tests write a small profile and load it into the record. The
// binding tests let the library find the port by name, and its calls land in PortEntry, which logs
// them in g_port. The driver tests start a whole instance whose DriveEntry passes its calls to the
// base class for the record behind g_drive. Entry functions get no context argument, so both
// globals must be set before an instance is started.
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kTestUnitReady = 0x00;

// The settings need the kernel's profiles: a device on the table-driven controller beside it.
class ScsiSettings : public crs_fixture::KernelTest {
 protected:
  // An ASSERT in the base SetUp returns from that function alone, so the fatal failure has to be
  // tested here before the kernel is used any further.
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
    device_ = std::make_unique<SCS_DEVICE>();
    ScsInitDevice(device_.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
    controller_.Attach(device_.get());
  }
  // The profile is closed and the sleep hook taken out while the kernel is still up; the base
  // teardown therefore comes last.
  void TearDown() override {
    Close();
    PrvSetKernelSleep(nullptr, nullptr);
    KernelTest::TearDown();
  }
  // A zero handle means that no profile is open, so this may be called repeatedly: Profile calls
  // it before opening the next file and TearDown calls it once more.
  void Close() {
    if (profile_ == 0) return;
    EXPECT_EQ(SvcCloseProfile(profile_), SVC_OK);
    profile_ = 0;
  }
  // Replaces the open profile with one holding the given text. The same file is rewritten, so the
  // old handle is closed first. The unnamed ofstream is destroyed at the end of its statement,
  // which flushes and closes the file before the kernel opens it. The ASSERT leaves only this
  // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Profile(const std::string& text) {
    Close();
    const std::string path = (dir_.path() / "devices.ini").string();
    std::ofstream(path) << text;
    ASSERT_EQ(SvcOpenProfile(0, path.c_str(), nullptr, &profile_), SVC_OK);
  }
  // Scripts a command that ends in CHECK CONDITION with the given sense. Check(kTestUnitReady, 2,
  // 0x3A, 0), for instance, is a drive that is not ready because it has no medium.
  static scsistandin::Reply Check(int opcode, uint8_t key, uint8_t asc, uint8_t ascq) {
    scsistandin::Reply reply;
    reply.opcode = opcode;
    reply.statusByte = SCS_STATUS_CHECK_CONDITION;
    reply.senseKey = key;
    reply.asc = asc;
    reply.ascq = ascq;
    return reply;
  }
  // Scripts an answer that carries data; the status byte keeps the default of Reply.
  static scsistandin::Reply Data(int opcode, std::vector<uint8_t> data) {
    scsistandin::Reply reply;
    reply.opcode = opcode;
    reply.data = std::move(data);
    return reply;
  }

  // Declared before controller_, so it is destroyed after it and the record outlives the
  // controller it is attached to.
  std::unique_ptr<SCS_DEVICE> device_;
  scsistandin::Controller controller_;
  osux_fixture::TempDir dir_;
  SVC_HANDLE profile_ = 0;
};

// Each row sets one section against another, so a wrong search order shows up as the other
// section's number: with 200 in [class.scsi] and 400 in [ACME T100], a result of 200 would mean
// that the model section was read too early. No row puts the class section against the model
// section.
TEST_F(ScsiSettings, LaterSectionsOverrideEarlierOnesAndMissingKeysTakeTheDefault) {
  // No inquiry runs in this test, so the model that names a profile section is filled in by hand.
  std::snprintf(device_->model, sizeof device_->model, "ACME T100");
  struct Case {
    const char* what;
    std::string profile;
    uint32_t expected;  // timeoutCommand after the load
  };
  const Case cases[] = {
      {"nowhere", "[root]\nother=1\n", 60000},
      {"root only", "[root]\ntimeoutCommand=100\n", 100},
      {"class.scsi over root", "[root]\ntimeoutCommand=100\n[class.scsi]\ntimeoutCommand=200\n",
       200},
      {"class section over class.scsi",
       "[class.scsi]\ntimeoutCommand=200\n[class.tape]\ntimeoutCommand=300\n", 300},
      {"model over class.scsi",
       "[class.scsi]\ntimeoutCommand=200\n[ACME T100]\ntimeoutCommand=400\n", 400},
      {"instance over model", "[ACME T100]\ntimeoutCommand=400\n[Tape 0]\ntimeoutCommand=500\n",
       500},
      {"another class's section is not read", "[class.loader]\ntimeoutCommand=700\n", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Profile(c.profile));
    device_->timeoutCommand = 12345;  // a value loaded before is replaced, not kept
    ASSERT_EQ(ScsLoadSettings(profile_, device_.get()), SVC_OK);
    EXPECT_EQ(device_->timeoutCommand, c.expected);
  }
}

// Missing keys have two outcomes. The numbers are overwritten with their defaults, so
// maxCommandRetry goes from 9 to 5, while scsiTrace stays 2 and the options stay 1. The preset
// values differ from the defaults, so a field that the load skipped would be noticed.
TEST_F(ScsiSettings, NumbersTakeTheirDefaultsAndTraceAndOptionsKeepTheirValues) {
  ASSERT_NO_FATAL_FAILURE(Profile("[root]\nunrelated=1\n"));
  device_->scsiTrace = 2;
  device_->timeoutImmediate = 1;
  device_->timeoutShortMove = 1;
  device_->timeoutLongMove = 1;
  device_->timeoutLongErase = 1;
  device_->maxCommandRetry = 9;
  // Set to 1 rather than 0, because a load that cleared the options could not be told from one
  // that kept them if they began at 0.
  for (uint32_t& option : device_->options) option = 1;
  ASSERT_EQ(ScsLoadSettings(profile_, device_.get()), SVC_OK);
  EXPECT_EQ(device_->scsiTrace, 2u);
  EXPECT_EQ(device_->timeoutImmediate, 30000u);
  EXPECT_EQ(device_->timeoutCommand, 60000u);
  EXPECT_EQ(device_->timeoutShortMove, 600000u);
  EXPECT_EQ(device_->timeoutLongMove, 1200000u);
  EXPECT_EQ(device_->timeoutLongErase, 14400000u);
  EXPECT_EQ(device_->maxCommandRetry, 5u);
  for (uint32_t option : device_->options) EXPECT_EQ(option, 1u);
}

TEST_F(ScsiSettings, EachYesNoKeyLandsInItsOwnOptionIndex) {
  struct Case {
    const char* key;
    uint32_t index;
  };
  // The indexes are positions in the options array and are not contiguous: 5 and 8 to 12 have no
  // key in this table. Keys must match the spelling that the load looks up, letter for letter.
  const Case cases[] = {
      {"disableReserveRelease", 0},
      {"disableModeSenseSelect10", 1},
      {"disableReadWrite10", 2},
      {"disableTapeAlert", 3},
      {"disableImmeadiateMotion", 4},
      {"disableMam", 6},
      {"disableMic", 7},
      {"disableSelComp", 13},
      {"disableSecurityProtocol", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_NO_FATAL_FAILURE(Profile(std::string("[class.scsi]\n") + c.key + "=yes\n"));
    // A load keeps an option whose key is missing, so without this reset the option set by the
    // previous row would still be 1.
    for (uint32_t& option : device_->options) option = 0;
    ASSERT_EQ(ScsLoadSettings(profile_, device_.get()), SVC_OK);
    // The whole array is compared, so a key that also changed a neighbouring option would fail
    // too.
    for (uint32_t index = 0; index < SCS_OPTION_COUNT; ++index) {
      EXPECT_EQ(device_->options[index], index == c.index ? 1u : 0u) << "index " << index;
    }
  }
}

// A "no" in a later section is a value in its own right and writes 0; it is not treated like a
// missing key.
TEST_F(ScsiSettings, AnOptionSetInClassScsiIsTurnedOffAgainByTheModelSection) {
  std::snprintf(device_->model, sizeof device_->model, "ACME T100");
  ASSERT_NO_FATAL_FAILURE(
      Profile("[class.scsi]\ndisableMam=yes\n[ACME T100]\ndisableMam=no\n[root]\ndisableMic=1\n"));
  // Starts at 1, so the 0 expected below has to be written by the call; an untouched option would
  // still read 1.
  device_->options[SCS_OPT_DISABLE_MAM] = 1;
  ASSERT_EQ(ScsGetValue(profile_, device_.get(), "disableMam", SCS_OPT_DISABLE_MAM), SVC_OK);
  EXPECT_EQ(device_->options[SCS_OPT_DISABLE_MAM], 0u);
  // This key stands in [root] alone and is spelled "1", which turns the option on just as "yes"
  // does.
  ASSERT_EQ(ScsGetValue(profile_, device_.get(), "disableMic", SCS_OPT_DISABLE_MIC), SVC_OK);
  EXPECT_EQ(device_->options[SCS_OPT_DISABLE_MIC], 1u);
}

// SCS_OPTION_COUNT is the first index beyond the array. The key exists and says yes, so the
// refusal comes from the index and not from a missing value.
TEST_F(ScsiSettings, AnOptionIndexPastTheOptionsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Profile("[root]\nx=yes\n"));
  EXPECT_EQ(ScsGetValue(profile_, device_.get(), "x", SCS_OPTION_COUNT), SVC_BAD_ARGUMENT);
}

// The instance section wins where both have a key: bind changes from port 0 to port 1. Adapter,
// bus and device keep 1, 2 and 3 from the first section, and the lun 4 comes from [Tape 0]. The
// address array holds them in the order adapter, bus, device, lun.
TEST_F(ScsiSettings, BindSettingsComeFromTheEmptySectionThenTheInstances) {
  ASSERT_NO_FATAL_FAILURE(
      Profile("[]\nbind=scsi port 0\nadapter=1\nbus=2\ndevice=3\n[Tape 0]\nbind=scsi port 1\n"
              "lun=4\n"));
  // A stale lun, so the 4 checked below must have come from the profile.
  device_->address[3] = 9;
  ASSERT_EQ(ScsReadBindSettings(profile_, device_.get()), SVC_OK);
  EXPECT_STREQ(device_->bindName, "scsi port 1");
  EXPECT_EQ(std::vector<uint32_t>(device_->address, device_->address + 4),
            (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(ScsiSettings, IdentityIsReadFromTheInquiryAndTheSerialFromTheProfile) {
  ASSERT_NO_FATAL_FAILURE(Profile("[]\nserial=HU123\n"));
  // Standard INQUIRY data: the version in byte 2, the vendor in bytes 8 to 15, the product in
  // bytes 16 to 31 and the revision in bytes 32 to 35. The fields are blank-padded and have no
  // terminating null, hence the memcpy with exact lengths.
  std::vector<uint8_t> inquiry(96, 0);
  inquiry[0] = 0x01;
  inquiry[2] = 6;
  // Blanks are removed at both ends, which leaves "ABC".
  std::memcpy(&inquiry[8], "  ABC   ", 8);
  // Slash and backslash each turn into a blank. The backslash already has a blank after it, so two
  // blanks stand before the X in the result: inner runs are not squeezed.
  std::memcpy(&inquiry[16], "Tape/Drive\\ X   ", 16);
  // The trailing tab is trimmed like a blank.
  std::memcpy(&inquiry[32], "B1 \t", 4);
  controller_.Add(Check(kTestUnitReady, 2, 0x3A, 0));  // not ready: the start goes on
  controller_.Add(Data(kInquiry, inquiry));
  ASSERT_EQ(ScsIdentifyDevice(profile_, device_.get()), SVC_OK);
  EXPECT_STREQ(device_->vendor, "ABC");
  EXPECT_STREQ(device_->product, "Tape Drive  X");
  EXPECT_STREQ(device_->revision, "B1");
  // The model is vendor, one blank and product. The same string names the model's section in the
  // profile, so a change in the trimming also changes which section is found.
  EXPECT_STREQ(device_->model, "ABC Tape Drive  X");
  EXPECT_STREQ(device_->serial, "HU123");
  EXPECT_EQ(device_->scsiLevel, 6u);
  // The unit is tested first and the inquiry is sent second, even though the first command ended
  // with a check condition.
  ASSERT_EQ(controller_.sent().size(), 2u);
  // Byte 4 is the allocation length. It asks for 128 bytes while the answer has 96, so a shorter
  // answer is accepted.
  EXPECT_EQ(controller_.sent()[1].cdb, (std::vector<uint8_t>{kInquiry, 0, 0, 0, 128, 0}));
}

// Sense key 4 is a hardware error and comes back as the status of the call. The serial stays empty
// although the profile has one, so a failed inquiry leaves no half-filled identity.
TEST_F(ScsiSettings, AFailedInquiryFailsTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(Profile("[]\nserial=HU123\n"));
  controller_.Add(Check(kInquiry, 4, 0x44, 0));
  EXPECT_EQ(ScsIdentifyDevice(profile_, device_.get()), SCS_ST_HARDWARE_ERROR);
  EXPECT_STREQ(device_->vendor, "");
  EXPECT_STREQ(device_->serial, "");
}

using ScsiAccess = scsitest::ScsiDevice;

// The token travels from the controller into the record as a handle variant and goes back
// unchanged at the stop. Afterwards the record holds the number 0, which is how it looks when no
// access is held.
TEST_F(ScsiAccess, StartKeepsTheTokenAndTransferSizeAndStopHandsTheTokenBack) {
  device_->address[0] = 1;
  device_->address[3] = 2;
  // Wider than 32 bits, so a token cut down to a 32-bit number on its way would be noticed.
  controller_.access.token = 0xABCDEF0123;
  controller_.access.maximumTransfer = 262144;
  ASSERT_EQ(ScsStartDeviceAccess(device_.get(), SCS_ACCESS_EXCLUSIVE), SVC_OK);
  EXPECT_EQ(controller_.access.modes, std::vector<uint32_t>{SCS_ACCESS_EXCLUSIVE});
  EXPECT_EQ(controller_.access.address, (std::vector<uint32_t>{1, 0, 0, 2}));
  EXPECT_EQ(device_->accessToken.type, SVC_VT_HANDLE);
  EXPECT_EQ(device_->accessToken.value.handle, 0xABCDEF0123u);
  EXPECT_EQ(device_->maximumTransferSize, 262144u);

  ASSERT_EQ(ScsStopDeviceAccess(device_.get()), SVC_OK);
  ASSERT_EQ(controller_.access.returned.size(), 1u);
  EXPECT_EQ(controller_.access.returned[0].type, SVC_VT_HANDLE);
  EXPECT_EQ(controller_.access.returned[0].value.handle, 0xABCDEF0123u);
  EXPECT_EQ(device_->accessToken.type, SVC_VT_NUMBER);
  EXPECT_EQ(device_->accessToken.value.u32, 0u);
}

// A refused start copies nothing: the transfer size stays 1024 although the controller offers
// 65536. A failed stop returns its error but drops the token all the same, so the record does not
// go on claiming access.
TEST_F(ScsiAccess, ARefusedStartKeepsTheRecordAndAFailedStopStillClearsTheToken) {
  controller_.access.startStatus = SCS_ST_RESERVED_KEY;
  controller_.access.token = 77;
  controller_.access.maximumTransfer = 65536;
  device_->maximumTransferSize = 1024;
  EXPECT_EQ(ScsStartDeviceAccess(device_.get(), SCS_ACCESS_SHARED), SCS_ST_RESERVED_KEY);
  EXPECT_EQ(device_->accessToken.type, SVC_VT_NUMBER);
  EXPECT_EQ(device_->maximumTransferSize, 1024u);

  // The same record is started again, which shows that a refusal does not block a later start.
  controller_.access.startStatus = SVC_OK;
  controller_.access.stopStatus = SCS_ST_TRANSPORT;
  ASSERT_EQ(ScsStartDeviceAccess(device_.get(), SCS_ACCESS_SHARED), SVC_OK);
  EXPECT_EQ(ScsStopDeviceAccess(device_.get()), SCS_ST_TRANSPORT);
  EXPECT_EQ(device_->accessToken.type, SVC_VT_NUMBER);
  EXPECT_EQ(device_->accessToken.value.u32, 0u);
}

// A controller port instance that binds every address but lun 7.
struct Port {
  std::vector<uint32_t> commands;
  // Gets an entry for a bind or an unbind but not for a forwarded command, so it can be shorter
  // than commands.
  std::vector<uint32_t> luns;
  SVC_HANDLE lastDevice = 0;
};
// Lives across tests, so the fixture assigns a fresh Port in SetUp.
Port g_port;

constexpr uint32_t kRefusedLun = 7;
// Distinct from the forwarded status below, so a test can tell which branch of PortEntry answered.
constexpr uint32_t kRefusal = 4040;
// Deliberately not SVC_OK: seeing it in a caller's result proves that the call reached the port
// and that its status came back unchanged.
constexpr uint32_t kForwarded = 4045;

// Start and stop report the new load state to the kernel. Bind and unbind carry a pointer to the
// four address words, with the lun last, in the first argument and the device's instance handle in
// the second.
uint32_t PortEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case SCS_IOCMD_BIND_PORT:
    case SCS_IOCMD_UNBIND_PORT: {
      const auto* address = static_cast<const uint32_t*>(arguments[0].value.pointer);
      g_port.commands.push_back(code);
      g_port.luns.push_back(address[3]);
      g_port.lastDevice = arguments[1].value.handle;
      // The lun is refused for a bind only; an unbind of the same address succeeds. The call is
      // logged before the answer is chosen, so refused binds appear in the log too.
      return code == SCS_IOCMD_BIND_PORT && address[3] == kRefusedLun ? kRefusal : SVC_OK;
    }
    case DCS_IOCMD_EXECUTE_SCSI:
    case SCS_IOCMD_START_ACCESS:
    case SCS_IOCMD_STOP_ACCESS:
      g_port.commands.push_back(code);
      return kForwarded;
    default:
      return SVC_NOT_HANDLED;
  }
}

class ScsiBinding : public crs_fixture::KernelTest {
 protected:
  // The port is allocated and started first, under the name that bindName carries, since the bind
  // finds its port by that name.
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    g_port = Port{};
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "scsi port 0", 0x502, 0, PortEntry, &port_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(port_, 0), SVC_OK);
    ScsInitDevice(&device_, DCS_CLASS_PHY_TAPE, "Tape 0");
    // An arbitrary number with no instance behind it. The port merely records it, so a test can
    // check that the device's own handle was passed.
    device_.instanceHandle = 0x1234;
    std::snprintf(device_.bindName, sizeof device_.bindName, "scsi port 0");
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
  }
  // TearDown runs even when SetUp failed, so the port may not exist. Its stop status is ignored
  // because the port may never have started, but the release has to succeed.
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    if (port_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(port_));
      EXPECT_EQ(SvcReleaseInstance(port_), SVC_OK);
    }
    KernelTest::TearDown();
  }

  SVC_HANDLE port_ = 0;
  SCS_DEVICE device_{};
  scsistandin::Controller controller_;
};

using ScsiBaseClass = ScsiBinding;

// Binding finds the port, stores its handle and pin in the record and sends the address; unbinding
// sends the same address again and clears both fields. Pins are compared with the count taken
// beforehand, so other holders of the instance do not matter.
TEST_F(ScsiBinding, BindPinsThePortUntilUnbind) {
  const uint32_t pins = PinsOf(HANDLE_TYPE_INSTANCE, port_);
  device_.address[3] = 1;
  ASSERT_EQ(ScsBindPort(&device_), SVC_OK);
  EXPECT_EQ(device_.controller, port_);
  EXPECT_NE(device_.controllerPin, nullptr);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins + 1);
  EXPECT_EQ(g_port.commands, std::vector<uint32_t>{SCS_IOCMD_BIND_PORT});
  EXPECT_EQ(g_port.lastDevice, 0x1234u);

  EXPECT_EQ(ScsUnbindPort(&device_), SVC_OK);
  EXPECT_EQ(g_port.commands, (std::vector<uint32_t>{SCS_IOCMD_BIND_PORT, SCS_IOCMD_UNBIND_PORT}));
  EXPECT_EQ(g_port.luns, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(device_.controller, 0u);
  EXPECT_EQ(device_.controllerPin, nullptr);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins);
}

// The port is found by name but refuses the address, so whatever the bind had taken must be given
// back: handle and pin are empty and the count is where it began.
TEST_F(ScsiBinding, ARefusedAddressLeavesTheDeviceUnboundAndThePortUnpinned) {
  const uint32_t pins = PinsOf(HANDLE_TYPE_INSTANCE, port_);
  device_.address[3] = kRefusedLun;
  EXPECT_EQ(ScsBindPort(&device_), kRefusal);
  EXPECT_EQ(device_.controller, 0u);
  EXPECT_EQ(device_.controllerPin, nullptr);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins);
}

// The lookup fails before a port is involved, which is why the log stays empty.
TEST_F(ScsiBinding, ABindNameOfNoInstanceFailsWithoutAnyCall) {
  std::snprintf(device_.bindName, sizeof device_.bindName, "scsi port 9");
  EXPECT_NE(ScsBindPort(&device_), SVC_OK);
  EXPECT_EQ(device_.controller, 0u);
  EXPECT_TRUE(g_port.commands.empty());
}

// An unbind without a binding succeeds silently, so cleanup code may call it without knowing how
// far a start got.
TEST_F(ScsiBinding, UnbindOfADeviceNeverBoundSendsNothing) {
  EXPECT_EQ(ScsUnbindPort(&device_), SVC_OK);
  EXPECT_TRUE(g_port.commands.empty());
}

TEST_F(ScsiBaseClass, DeviceCommandsBecomeTheirScsiCommands) {
  controller_.Attach(&device_);
  struct Case {
    const char* what;
    uint32_t command;
    uint32_t argument;
    std::vector<uint8_t> cdb;  // the first command sent
  };
  // Load and unload share one command and differ in the IOPB argument, which ends up in byte 4 of
  // the CDB: 1 loads, 0 unloads. The 0x01 in byte 1 is the immediate bit. Prevent and allow share
  // opcode 0x1E in the same way, with 1 in byte 4 to lock.
  const std::vector<Case> cases = {
      {"unload", DCS_IOCMD_PHY_LOAD, 0, {0x1B, 0x01, 0, 0, 0x00, 0}},
      {"load", DCS_IOCMD_PHY_LOAD, 1, {0x1B, 0x01, 0, 0, 0x01, 0}},
      {"test unit ready", DCS_IOCMD_PHY_TEST_UNIT_READY, 0, {0x00, 0, 0, 0, 0, 0}},
      {"lock", DCS_IOCMD_PREVENT_REMOVAL, 0, {0x1E, 0, 0, 0, 0x01, 0}},
      {"unlock", DCS_IOCMD_ALLOW_REMOVAL, 0, {0x1E, 0, 0, 0, 0x00, 0}},
      {"reserve", DCS_IOCMD_RESERVE_UNIT, 0, {0x16, 0, 0, 0, 0, 0}},
      {"release", DCS_IOCMD_RELEASE_UNIT, 0, {0x17, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the list of sent commands, so that entry 0 belongs to this row.
    controller_.Clear();
    DCS_IOPB iopb{};
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, c.argument);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_POINTER;
    argument.value.pointer = &iopb;
    EXPECT_EQ(ScsGenericClassIoCommand(&device_, c.command, &argument), SVC_OK);
    // An ASSERT, because the next line indexes the vector and must not run when it is empty.
    ASSERT_FALSE(controller_.sent().empty());
    EXPECT_EQ(controller_.sent()[0].cdb, c.cdb);
  }
}

// Sense 2/0x3A says that no medium is present, which is the state an unload aims for, so it counts
// as success. The count of 1 shows that the command is not repeated.
TEST_F(ScsiBaseClass, AnUnloadEndingWithNoMediumSucceeds) {
  controller_.Attach(&device_);
  scsistandin::Reply noMedium;
  noMedium.opcode = 0x1B;
  noMedium.statusByte = SCS_STATUS_CHECK_CONDITION;
  noMedium.senseKey = 2;
  noMedium.asc = 0x3A;
  controller_.Add(noMedium);
  // Zeroed, so the argument is 0 and the load command means unload.
  DCS_IOPB iopb{};
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &iopb;
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_PHY_LOAD, &argument), SVC_OK);
  EXPECT_EQ(controller_.CountOf(0x1B), 1u);
}

// Two routes are told apart here. The DCS access commands are carried out by the base class for
// the device itself, with exclusive access as the mode. The SCSI execute command and the SCS
// access commands are passed on to the bound port, whose status is returned.
TEST_F(ScsiBaseClass, AccessCommandsAndTheBoundPortsCommands) {
  controller_.Attach(&device_);
  ASSERT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_START_ACCESS, nullptr), SVC_OK);
  EXPECT_EQ(controller_.access.modes, std::vector<uint32_t>{SCS_ACCESS_EXCLUSIVE});
  ASSERT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_STOP_ACCESS, nullptr), SVC_OK);
  EXPECT_EQ(controller_.access.returned.size(), 1u);

  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &device_.command;
  // Unbound, there is no port to carry them.
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_EXECUTE_SCSI, &argument),
            SVC_BAD_ARGUMENT);
  ASSERT_EQ(ScsGenericClassIoCommand(&device_, SCS_IOCMD_BIND_PORT, nullptr), SVC_OK);
  for (uint32_t command : std::vector<uint32_t>{DCS_IOCMD_EXECUTE_SCSI, SCS_IOCMD_START_ACCESS,
                                                SCS_IOCMD_STOP_ACCESS}) {
    EXPECT_EQ(ScsGenericClassIoCommand(&device_, command, &argument), kForwarded) << command;
  }
  // The log starts with the bind, so the execute command tried before it never reached the port.
  EXPECT_EQ(g_port.commands,
            (std::vector<uint32_t>{SCS_IOCMD_BIND_PORT, DCS_IOCMD_EXECUTE_SCSI,
                                   SCS_IOCMD_START_ACCESS, SCS_IOCMD_STOP_ACCESS}));
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, SCS_IOCMD_UNBIND_PORT, nullptr), SVC_OK);
  EXPECT_EQ(device_.controller, 0u);
}

// Uses a device class without a handler, so the answers are those of the base class alone: not
// handled for autodetect, success for the stopping notice and a bad argument for a read. None of
// them sends a SCSI command.
TEST_F(ScsiBaseClass, WhatNoClassHandlerTakesIsRefused) {
  ScsInitDevice(&device_, 0x999, "Odd 0");
  controller_.Attach(&device_);
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, IOCMD_AUTODETECT, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_STOPPING, nullptr), SVC_OK);
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_READ, nullptr), SVC_BAD_ARGUMENT);
  // The class's own configuration fails first: no SCSI key is read.
  device_.timeoutCommand = 7;
  EXPECT_EQ(ScsGenericClassIoCommand(&device_, DCS_IOCMD_LOAD_SETTINGS, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(device_.timeoutCommand, 7u);
  EXPECT_TRUE(controller_.sent().empty());
}

TEST_F(ScsiBaseClass, AStartFailingBeforeTheClassStartLeavesTheDeviceUnbound) {
  controller_.Attach(&device_);
  const uint32_t pins = PinsOf(HANDLE_TYPE_INSTANCE, port_);
  struct Case {
    const char* what;
    const char* bind;
    uint32_t startStatus;
    bool inquiryFails;
    uint32_t expected;
    std::vector<uint32_t> portCommands;
    size_t accessStops;
  };
  // The rows fail one step later each time: finding the port, gaining access, reading the inquiry.
  // What was done before the failure is undone. The refused access therefore leads to an unbind
  // but no stop, while the failed inquiry also hands one token back.
  const Case cases[] = {
      {"no such port", "scsi port 9", SVC_OK, false, 64, {}, 0},
      {"access refused",
       "scsi port 0",
       SCS_ST_RESERVED_KEY,
       false,
       SCS_ST_RESERVED_KEY,
       {SCS_IOCMD_BIND_PORT, SCS_IOCMD_UNBIND_PORT},
       0},
      {"inquiry fails",
       "scsi port 0",
       SVC_OK,
       true,
       SCS_ST_HARDWARE_ERROR,
       {SCS_IOCMD_BIND_PORT, SCS_IOCMD_UNBIND_PORT},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one device and one controller, so the port log, the scripted replies and the
    // access record are all reset; otherwise the counts of an earlier row would be added in.
    g_port = Port{};
    controller_.Clear();
    controller_.access = scsistandin::Access{};
    controller_.access.startStatus = c.startStatus;
    if (c.inquiryFails) {
      scsistandin::Reply fault;
      fault.opcode = 0x12;
      fault.statusByte = SCS_STATUS_CHECK_CONDITION;
      fault.senseKey = 4;
      fault.asc = 0x44;
      controller_.Add(fault);
    }
    // No profile: the bind settings keep the record's values.
    std::snprintf(device_.bindName, sizeof device_.bindName, "%s", c.bind);
    // A handle variant with the value 0, which stands for no profile.
    SVC_VARIANT profile{};
    profile.type = SVC_VT_HANDLE;
    EXPECT_EQ(ScsGenericClassIoCommand(&device_, IOCMD_START, &profile), c.expected);
    EXPECT_EQ(g_port.commands, c.portCommands);
    EXPECT_EQ(controller_.access.returned.size(), c.accessStops);
    EXPECT_EQ(device_.controller, 0u);
    EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins);
  }
}

// A tape driver that leaves everything to the base class, on the table-driven controller and
// bound to the port instance above.
struct ScsiDrive {
  SCS_DEVICE device{};
  scsistandin::Controller controller;
};
// Must point to the fixture's drive before the instance is started, because DriveEntry
// dereferences it unconditionally.
ScsiDrive* g_drive = nullptr;

uint32_t DriveEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  SCS_DEVICE* device = &g_drive->device;
  switch (code) {
    case IOCMD_START: {
      // Stored before the base class runs, since the class start calls back into this driver to
      // load the settings.
      device->instance = instance;
      uint32_t status = ScsGenericClassIoCommand(device, code, arguments);
      // The instance is reported as running only after the whole base start succeeded; otherwise
      // the error is returned and the state is left alone.
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    case IOCMD_STOP:
      // The result is ignored so that the instance reaches the stopped state even when the cleanup
      // reports an error.
      SUP_IGNORE_STATUS(ScsGenericClassIoCommand(device, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      return ScsGenericClassIoCommand(device, code, arguments);
  }
}

class ScsiDriverStart : public ScsiBinding {
 protected:
  // Adds a driver on top of the port fixture. The tests look at drive_.device; the inherited
  // device_ is a separate record. The message catalog is copied into the test installation before
  // it is loaded, and the profile is written before a test opens it.
  void SetUp() override {
    ScsiBinding::SetUp();
    if (HasFatalFailure()) return;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
                               resource / "krxxxdcs.msg");
    ASSERT_EQ(SvcLoadMessage(0x20, "xxxdcs"), SVC_OK);
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini")
        << "[]\nbind=scsi port 0\nlun=3\nserial=SN-77\n[class.scsi]\ntimeoutCommand=4321\n"
        << "[ACME T100]\ndisableMam=yes\n";
    g_drive = &drive_;
    ScsInitDevice(&drive_.device, DCS_CLASS_PHY_TAPE, "Scsi tape");
    drive_.controller.Attach(&drive_.device);
    drive_.controller.access.token = 99;
    std::vector<uint8_t> inquiry(96, 0);
    // The removable medium bit of the standard INQUIRY data.
    inquiry[1] = 0x80;
    inquiry[2] = 5;
    std::memcpy(&inquiry[8], "ACME    ", 8);
    std::memcpy(&inquiry[16], "T100            ", 16);
    std::memcpy(&inquiry[32], "0042", 4);
    scsistandin::Reply reply;
    reply.opcode = 0x12;
    reply.data = inquiry;
    drive_.controller.Add(reply);
  }
  // The drive is stopped and released before the base teardown removes the port, since a started
  // drive holds a pin on the port and calls it to unbind. g_drive is cleared last because the stop
  // still runs through DriveEntry.
  void TearDown() override {
    if (drive_instance_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(drive_instance_));
      EXPECT_EQ(SvcReleaseInstance(drive_instance_), SVC_OK);
    }
    ScsiBinding::TearDown();
    g_drive = nullptr;
  }

  ScsiDrive drive_;
  SVC_HANDLE drive_instance_ = 0;
};

TEST_F(ScsiDriverStart, TheStartBindsIdentifiesAndHandsAccessBackAndTheStopUnbinds) {
  const uint32_t pins = PinsOf(HANDLE_TYPE_INSTANCE, port_);
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "Scsi tape", DCS_CLASS_PHY_TAPE,
                                       DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &drive_instance_),
            SVC_OK);
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "krdevices.ini", nullptr, &profile), SVC_OK);
  const uint32_t started = SvcStartInstance(drive_instance_, profile);
  // Closed before the start status is asserted, so a failed start does not leave the profile open.
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);
  ASSERT_EQ(started, SVC_OK);
  const SCS_DEVICE& device = drive_.device;
  EXPECT_EQ(device.controller, port_);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins + 1);
  EXPECT_EQ(g_port.luns, std::vector<uint32_t>{3});
  // The start takes shared access, unlike the start access command, which takes exclusive access.
  EXPECT_EQ(drive_.controller.access.modes, std::vector<uint32_t>{SCS_ACCESS_SHARED});
  // The token is already back when the start returns: access is held for the identity read and not
  // for as long as the driver runs.
  ASSERT_EQ(drive_.controller.access.returned.size(), 1u);
  EXPECT_EQ(drive_.controller.access.returned[0].value.handle, 99u);
  EXPECT_EQ(device.accessToken.type, SVC_VT_NUMBER);
  EXPECT_STREQ(device.model, "ACME T100");
  EXPECT_STREQ(device.revision, "0042");
  EXPECT_STREQ(device.serial, "SN-77");
  EXPECT_EQ(device.scsiLevel, 5u);
  // The class handler's start loads the settings through the driver, the model's section too.
  EXPECT_EQ(device.timeoutCommand, 4321u);
  // This key stands in the model's section, so it can only be found if the inquiry has filled in
  // the model before the settings are loaded.
  EXPECT_EQ(device.options[SCS_OPT_DISABLE_MAM], 1u);
  EXPECT_EQ(drive_.controller.CountOf(0x12), 1u);

  // With the access already returned, the stop has the binding left to undo: one unbind, and the
  // pin count is back to its first value.
  ASSERT_EQ(SvcStopInstance(drive_instance_), SVC_OK);
  EXPECT_EQ(g_port.commands, (std::vector<uint32_t>{SCS_IOCMD_BIND_PORT, SCS_IOCMD_UNBIND_PORT}));
  EXPECT_EQ(device.controller, 0u);
  EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, port_), pins);
}

TEST_F(ScsiDriverStart, OverTheSimulatedTargetTheStartedDriverCarriesDeviceCommands) {
  scsisim::Tape tape("SIM", "TAPE1", "ST-9");
  // Takes the place of the scripted controller from SetUp; the model "SIM TAPE1" read below
  // confirms that the inquiry was answered by the simulated tape.
  tape.Attach(&drive_.device);
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "Scsi tape", DCS_CLASS_PHY_TAPE,
                                       DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &drive_instance_),
            SVC_OK);
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, "krdevices.ini", nullptr, &profile), SVC_OK);
  const uint32_t started = SvcStartInstance(drive_instance_, profile);
  EXPECT_EQ(SvcCloseProfile(profile), SVC_OK);
  ASSERT_EQ(started, SVC_OK);
  EXPECT_STREQ(drive_.device.model, "SIM TAPE1");
  EXPECT_STREQ(drive_.device.revision, "0100");
  EXPECT_EQ(drive_.device.scsiLevel, 5u);

  DCS_IOPB iopb{};
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &iopb;
  // Calls through the kernel by handle, so the command passes DriveEntry's default branch before
  // it reaches the base class.
  auto testUnitReady = [&] {
    return SvcCallDriverByHandle(drive_instance_, DCS_IOCMD_PHY_TEST_UNIT_READY, &argument);
  };
  EXPECT_EQ(testUnitReady(), SCS_ST_NO_MEDIUM);
  // A newly inserted medium raises a unit attention that is reported once: the first test returns
  // it and the second finds the drive ready.
  tape.Insert({});
  EXPECT_EQ(testUnitReady(), SCS_ST_UNIT_ATTENTION);
  EXPECT_EQ(testUnitReady(), SVC_OK);
  // Argument 0 turns the load command into an unload, and the tape's own state confirms it.
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, 0);
  EXPECT_EQ(SvcCallDriverByHandle(drive_instance_, DCS_IOCMD_PHY_LOAD, &argument), SVC_OK);
  EXPECT_FALSE(tape.Loaded());
}

}  // namespace
