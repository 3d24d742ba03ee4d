// The stand-in's SCSI ports over a handler of small fake targets: ports and device names
// opened, the pass-through record read at its 64-bit offsets, commands routed by address,
// sense and lengths clamped to what was asked, the port's faults, and the inquiry data of its
// buses.
#include "w32sim/scsi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "w32sim/volume.h"
#include "world_fixture.h"

namespace {

// Sends SCSI requests through CreateFileW and DeviceIoControl to a handler that plays the targets,
// and checks what comes back. SetUp describes ports and units in the "scsi" file and registers
// Serve with the fixture's targets_ as its context. A request built by MakeRequest goes out
// through Send, and if it is well formed Serve looks its address up among the fakes and answers.
// Tests change the fakes between requests to bring about faults, and read Targets::seen to learn
// which commands arrived and where. A unit listed in the world need not have a fake.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// A fake target: its peripheral type, whether its INQUIRY fails, and the port error every
// other command answers with (0: none).
struct Fake {
  BYTE type = 1;
  bool inquiryFails = false;
  DWORD portError = 0;
  // Answers with status 2 and sense data instead of moving data. A port error, if set, wins over
  // it.
  bool checkCondition = false;
  DWORD overclaim = 0;  // bytes it claims to have moved beyond the asked
};
using Key = std::tuple<DWORD, DWORD, DWORD, DWORD>;

// Shared between the tests and Serve: fakes is keyed by port, path, target and lun, and seen grows
// with every command Serve gets, also those for an address without a fake.
struct Targets {
  std::map<Key, Fake> fakes;
  std::vector<W32SimScsiCommand> seen;
};

// There are two ways to fail: the return value is the port's error, while a target's own trouble
// is ERROR_SUCCESS with a status in the command.
DWORD Serve(W32SimScsiCommand* command, void* context) {
  auto* targets = static_cast<Targets*>(context);
  targets->seen.push_back(*command);
  const auto found =
      targets->fakes.find({command->port, command->path, command->target, command->lun});
  if (found == targets->fakes.end()) return ERROR_DEV_NOT_EXIST;
  const Fake& fake = found->second;
  // INQUIRY is answered ahead of the port error, so a faulty target can still be identified.
  if (command->cdb[0] == 0x12) {
    if (fake.inquiryFails) return ERROR_IO_DEVICE;
    auto* data = static_cast<BYTE*>(command->data);
    // The spaces pad the text fields left unwritten below and come back as such in the storage
    // descriptor. The length has to reach past byte 16, the last one set on its own.
    std::memset(data, ' ', command->length);
    data[0] = fake.type;
    std::memcpy(data + 8, "VENDOR  ", 8);
    // Makes the product text tell targets apart: target 1 gives B, target 2 gives C.
    data[16] = static_cast<BYTE>('A' + command->target);
    command->transferred = command->length;
    return ERROR_SUCCESS;
  }
  if (fake.portError != 0) return fake.portError;
  if (fake.checkCondition) {
    command->status = 2;
    std::memset(command->sense, 0, sizeof command->sense);
    command->sense[0] = 0x70;
    command->sense[2] = 0x02;
    // Byte 7 counts the bytes after it: 8 + 10 makes the 18 of senseLength.
    command->sense[7] = 10;
    command->senseLength = 18;
    return ERROR_SUCCESS;
  }
  if (command->direction == SCSI_IOCTL_DATA_IN) {
    std::memset(command->data, 0x5A, command->length);
  }
  // overclaim raises only the reported count; no byte is written beyond length.
  command->transferred = command->length + fake.overclaim;
  return ERROR_SUCCESS;
}

// A pass-through request with its sense buffer, as the callers lay it out.
struct Request {
  SCSI_PASS_THROUGH_DIRECT record;
  BYTE sense[64];
};
// The record takes 56 bytes and the sense follows without padding, 56 + 64 = 120. The raw offsets
// checked below and SenseInfoOffset rest on this layout.
static_assert(sizeof(Request) == 120 && offsetof(Request, sense) == 56);

// The command bytes must fit the 16 bytes of Cdb; a test that wants a longer length sets CdbLength
// afterwards. Address parts left out are 0, and so are the CDB bytes after the given ones.
Request MakeRequest(std::initializer_list<BYTE> cdb, BYTE direction, void* data, DWORD length,
                    BYTE path = 0, BYTE target = 0, BYTE lun = 0) {
  Request request{};
  request.record.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  request.record.PathId = path;
  request.record.TargetId = target;
  request.record.Lun = lun;
  request.record.CdbLength = static_cast<UCHAR>(cdb.size());
  request.record.SenseInfoLength = sizeof request.sense;
  request.record.DataIn = direction;
  request.record.DataTransferLength = length;
  request.record.TimeOutValue = 30;
  request.record.DataBuffer = data;
  request.record.SenseInfoOffset = offsetof(Request, sense);
  std::copy(cdb.begin(), cdb.end(), request.record.Cdb);
  return request;
}

class ScsiTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // A section is a unit, named port.path.target.lun. Two on path 1 have no device name, so a
    // port is the way to them, and bus=7 marks the USB tapes. Port 2 moves at most 65536 bytes at
    // a time.
    Open({{"scsi",
           "[2.0.1.0]\nname=Changer0\nclaimed=1\n"
           "[2.0.2.0]\nname=Tape0\nclaimed=1\n"
           "[2.1.0.0]\n"
           "[2.1.4.0]\n"
           "[3.0.0.0]\nname=Tape1\nbus=7\n"
           "[2.0.5.0]\nname=Tape2\nbus=7\n"
           "[port 2]\nmaxTransfer=65536\n"}});
    targets_.fakes[{2, 0, 1, 0}] = Fake{8};
    targets_.fakes[{2, 0, 2, 0}] = Fake{1};
    targets_.fakes[{2, 1, 0, 0}] = Fake{1};
    targets_.fakes[{2, 1, 4, 0}] = Fake{1, true};
    // A USB tape that answers, yet is no unit of its port.
    targets_.fakes[{2, 0, 5, 0}] = Fake{1};
    W32SimSetScsiHandler(Serve, &targets_);
  }
  void TearDown() override {
    // Taken out before the fixture goes, as the handler's context points to targets_.
    W32SimSetScsiHandler(nullptr, nullptr);
    WorldFixture::TearDown();
  }
  static HANDLE OpenName(const char16_t* name) {
    return CreateFileW(name, kReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }
  static DWORD Send(HANDLE device, Request* request, DWORD* returned,
                    DWORD inSize = sizeof(Request)) {
    // The one buffer serves as input and output, because the updated record and the sense come
    // back in it. A smaller inSize gives a record cut short.
    return DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, inSize, request,
                           sizeof(Request), returned, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }

  Targets targets_;
};

TEST_F(ScsiTest, APortCarriesARequestToTheAddressItNames) {
  const HANDLE port = OpenName(u"\\\\.\\SCSI2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::vector<BYTE> data(4096);
  Request request =
      MakeRequest({0x08, 0, 0, 0, 8, 0}, SCSI_IOCTL_DATA_IN, data.data(), 4096, 1, 0, 0);
  // The record as the callers' 64-bit layout has it: length, buffer, sense offset and CDB.
  BYTE raw[sizeof(Request)];
  std::memcpy(raw, &request, sizeof raw);
  uint16_t length = 0;
  std::memcpy(&length, raw, 2);
  EXPECT_EQ(length, 56);
  void* buffer = nullptr;
  std::memcpy(&buffer, raw + 24, 8);
  EXPECT_EQ(buffer, data.data());
  uint32_t senseAt = 0;
  std::memcpy(&senseAt, raw + 32, 4);
  EXPECT_EQ(senseAt, 56u);
  EXPECT_EQ(raw[36], 0x08);

  DWORD returned = 0;
  ASSERT_EQ(Send(port, &request, &returned), ERROR_SUCCESS);
  // 56, the record alone: without sense nothing past it comes back.
  EXPECT_EQ(returned, sizeof(SCSI_PASS_THROUGH_DIRECT));
  EXPECT_EQ(request.record.ScsiStatus, 0);
  EXPECT_EQ(request.record.DataTransferLength, 4096u);
  EXPECT_EQ(request.record.SenseInfoLength, 0);
  EXPECT_EQ(data[4095], 0x5A);
  ASSERT_EQ(targets_.seen.size(), 1u);
  const W32SimScsiCommand& seen = targets_.seen.back();
  // The port handle adds port 2; path, target and lun are the record's.
  EXPECT_EQ(std::make_tuple(seen.port, seen.path, seen.target, seen.lun),
            std::make_tuple(2u, 1u, 0u, 0u));
  EXPECT_EQ(seen.cdbLength, 6u);
  EXPECT_EQ(seen.timeoutSeconds, 30u);
  EXPECT_EQ(seen.direction, SCSI_IOCTL_DATA_IN);

  // A device name reaches its own address whatever the record names, and tells it.
  const HANDLE tape = OpenName(u"\\\\.\\tape0");
  ASSERT_NE(tape, INVALID_HANDLE_VALUE);
  Request unitReady =
      MakeRequest({0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, 7, 7, 7);
  ASSERT_EQ(Send(tape, &unitReady, &returned), ERROR_SUCCESS);
  EXPECT_EQ(std::make_tuple(targets_.seen.back().path, targets_.seen.back().target),
            std::make_tuple(0u, 2u));
  SCSI_ADDRESS address{};
  ASSERT_TRUE(DeviceIoControl(tape, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address,
                              &returned, nullptr));
  EXPECT_EQ(address.PortNumber, 2);
  EXPECT_EQ(address.TargetId, 2);
  // A port has no address of its own to tell.
  EXPECT_FALSE(DeviceIoControl(port, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  IO_SCSI_CAPABILITIES capabilities{};
  ASSERT_TRUE(DeviceIoControl(port, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &capabilities,
                              sizeof capabilities, &returned, nullptr));
  EXPECT_EQ(capabilities.MaximumTransferLength, 65536u);
  EXPECT_TRUE(CloseHandle(tape));
  EXPECT_TRUE(CloseHandle(port));

  EXPECT_EQ(OpenName(u"\\\\.\\SCSI4:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenName(u"\\\\.\\Tape9"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ScsiTest, SenseAndLengthsNeverExceedWhatWasAsked) {
  const HANDLE port = OpenName(u"\\\\.\\SCSI2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    bool check;
    DWORD overclaim;
    BYTE senseAsked;
    BYTE senseBack;
    DWORD moved;
  };
  // The fake offers 18 bytes of sense, so 64 asked gives 18, 8 gives 8 and 0 gives 0. In the last
  // row it claims 512 + 4096 bytes moved, and the caller must see 512.
  const Case cases[] = {
      {"check condition", true, 0, 64, 18, 0},
      {"short sense room", true, 0, 8, 8, 0},
      {"no sense room", true, 0, 0, 0, 0},
      {"a target that claims more", false, 4096, 64, 0, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    targets_.fakes[{2, 0, 1, 0}].checkCondition = c.check;
    targets_.fakes[{2, 0, 1, 0}].overclaim = c.overclaim;
    std::vector<BYTE> data(512);
    Request request =
        MakeRequest({0x08, 0, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, data.data(), 512, 0, 1, 0);
    request.record.SenseInfoLength = c.senseAsked;
    // A pattern the fake never writes as sense, so an overrun shows at the first byte behind the
    // returned length: index 18, 8 or 0.
    std::memset(request.sense, 0xEE, sizeof request.sense);
    DWORD returned = 0;
    // A check condition still counts as a successful call; the failure is told by ScsiStatus.
    ASSERT_EQ(Send(port, &request, &returned), ERROR_SUCCESS);
    EXPECT_EQ(request.record.ScsiStatus, c.check ? 2 : 0);
    EXPECT_EQ(request.record.SenseInfoLength, c.senseBack);
    EXPECT_EQ(request.record.DataTransferLength, c.moved);
    if (c.senseBack > 0) {
      EXPECT_EQ(request.sense[2], 0x02);
    }
    EXPECT_EQ(request.sense[c.senseBack], 0xEE);  // nothing past the sense asked for
  }
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(ScsiTest, ThePortsFaultsAndMalformedRequestsAreItsErrors) {
  const HANDLE port = OpenName(u"\\\\.\\SCSI2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  struct Fault {
    DWORD error;
  };
  for (const Fault& c :
       {Fault{ERROR_DEV_NOT_EXIST}, Fault{ERROR_SEM_TIMEOUT}, Fault{ERROR_IO_DEVICE}}) {
    // Set anew for target 2 in each round and still set afterwards; the requests further down go
    // to other addresses.
    targets_.fakes[{2, 0, 2, 0}].portError = c.error;
    Request request =
        MakeRequest({0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, 0, 2, 0);
    DWORD returned = 0;
    EXPECT_EQ(Send(port, &request, &returned), c.error);
  }
  // A target the handler does not know is gone.
  Request nobody =
      MakeRequest({0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0, 0, 9, 0);
  DWORD returned = 0;
  EXPECT_EQ(Send(port, &nobody, &returned), ERROR_DEV_NOT_EXIST);

  std::vector<BYTE> data(128 * 1024);
  struct Bad {
    const char* what;
    Request request;
    DWORD inSize;
  };
  Request wrongLength = MakeRequest({0, 0, 0, 0, 0, 0}, 2, nullptr, 0);
  // The record must state its own size, 56.
  wrongLength.record.Length = 44;
  Request noCdb = MakeRequest({}, 2, nullptr, 0);
  Request longCdb = MakeRequest({0, 0, 0, 0, 0, 0}, 2, nullptr, 0);
  // One more than Cdb holds.
  longCdb.record.CdbLength = 17;
  Request senseOutside = MakeRequest({0, 0, 0, 0, 0, 0}, 2, nullptr, 0);
  // 100 + 64 = 164 lies past the 120 bytes of the request.
  senseOutside.record.SenseInfoOffset = 100;
  // 128 KiB against the port's limit of 65536 bytes; the buffer itself is large enough, so the
  // limit is what refuses it.
  Request tooLong = MakeRequest({0x08, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, data.data(), 128 * 1024);
  Request noBuffer = MakeRequest({0x08, 0, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, nullptr, 512);
  const Bad bad[] = {
      {"length", wrongLength, sizeof(Request)},
      {"no cdb", noCdb, sizeof(Request)},
      {"cdb of 17", longCdb, sizeof(Request)},
      {"sense outside the buffer", senseOutside, sizeof(Request)},
      {"past the port's limit", tooLong, sizeof(Request)},
      {"data without a buffer", noBuffer, sizeof(Request)},
      {"a record cut short", MakeRequest({0, 0, 0, 0, 0, 0}, 2, nullptr, 0), 40},
  };
  const size_t before = targets_.seen.size();
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    Request request = c.request;
    EXPECT_EQ(Send(port, &request, &returned, c.inSize), ERROR_INVALID_PARAMETER);
  }
  // The bad requests were refused before they reached Serve.
  EXPECT_EQ(targets_.seen.size(), before);

  // Without a handler every device is gone.
  W32SimSetScsiHandler(nullptr, nullptr);
  // Target 1 still has its fake, so the missing handler alone makes it gone.
  Request request = MakeRequest({0, 0, 0, 0, 0, 0}, 2, nullptr, 0, 0, 1, 0);
  EXPECT_EQ(Send(port, &request, &returned), ERROR_DEV_NOT_EXIST);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(ScsiTest, InquiryDataListsTheUnitsOfEachBusThatAnswer) {
  const HANDLE port = OpenName(u"\\\\.\\SCSI2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::vector<BYTE> buffer(4096);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(port, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  const auto* info = reinterpret_cast<const SCSI_ADAPTER_BUS_INFO*>(buffer.data());
  ASSERT_EQ(info->NumberOfBuses, 2);
  struct Seen {
    DWORD bus;
    UCHAR target;
    BOOLEAN claimed;
    BYTE type;
  };
  std::vector<Seen> seen;
  for (DWORD bus = 0; bus < info->NumberOfBuses; ++bus) {
    ULONG offset = info->BusData[bus].InquiryDataOffset;
    for (UCHAR unit = 0; unit < info->BusData[bus].NumberOfLogicalUnits; ++unit) {
      // Checked before the record is read, and as an ASSERT, since going on would follow an offset
      // outside the answer.
      ASSERT_LE(offset + offsetof(SCSI_INQUIRY_DATA, InquiryData) + 36, returned);
      const auto* record = reinterpret_cast<const SCSI_INQUIRY_DATA*>(buffer.data() + offset);
      EXPECT_EQ(record->PathId, bus);
      EXPECT_EQ(record->InquiryDataLength, 36u);
      seen.push_back({bus, record->TargetId, record->DeviceClaimed, record->InquiryData[0]});
      offset = record->NextInquiryDataOffset;
    }
    EXPECT_EQ(offset, 0u);
  }
  // The unit whose INQUIRY fails is left out, and so is the USB tape.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::make_tuple(seen[0].bus, seen[0].target, seen[0].claimed, seen[0].type),
            std::make_tuple(0u, UCHAR{1}, BOOLEAN{1}, BYTE{8}));
  EXPECT_EQ(std::make_tuple(seen[1].bus, seen[1].target), std::make_tuple(0u, UCHAR{2}));
  // Its section has no claimed line, hence 0.
  EXPECT_EQ(std::make_tuple(seen[2].bus, seen[2].target, seen[2].claimed),
            std::make_tuple(1u, UCHAR{0}, BOOLEAN{0}));
  // One byte less than the answer needed: the call fails instead of giving a shorter list.
  EXPECT_FALSE(DeviceIoControl(port, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buffer.data(),
                               returned - 1, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(CloseHandle(port));
}

// A USB mass-storage device is reached through its own device only: a port of USB devices alone
// is not there (nor does its port list it among its units, as the inquiry data shows), and its
// commands reach its address.
TEST_F(ScsiTest, AUsbDeviceIsNoUnitOfAPortAndAnswersThroughItsOwnDevice) {
  // With a fake in place the address would answer, so the port is missing because its sole unit is
  // on USB.
  targets_.fakes[{3, 0, 0, 0}] = Fake{1};
  DWORD returned = 0;
  EXPECT_EQ(OpenName(u"\\\\.\\SCSI3:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  struct Case {
    const char16_t* name;
    DWORD port;
    DWORD target;
  };
  for (const Case& c : {Case{u"\\\\.\\Tape1", 3, 0}, Case{u"\\\\.\\Tape2", 2, 5}}) {
    const HANDLE tape = OpenName(c.name);
    ASSERT_NE(tape, INVALID_HANDLE_VALUE);
    Request unitReady = MakeRequest({0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0);
    ASSERT_EQ(Send(tape, &unitReady, &returned), ERROR_SUCCESS);
    EXPECT_EQ(std::make_tuple(targets_.seen.back().port, targets_.seen.back().target),
              std::make_tuple(c.port, c.target));
    EXPECT_TRUE(CloseHandle(tape));
  }
}

// Media-change control and the volume lock are a device open's, counted as their calls; a
// port refuses them, and a malformed control value is refused before it is counted.
TEST_F(ScsiTest, ADeviceAnswersMediaChangeControlAndLocks) {
  const HANDLE tape = OpenName(u"\\\\.\\Tape0");
  const HANDLE port = OpenName(u"\\\\.\\SCSI2:");
  ASSERT_NE(tape, INVALID_HANDLE_VALUE);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  struct Case {
    HANDLE handle;
    DWORD code;
    BYTE value;
    DWORD inSize;
    DWORD error;
    // The call's name in the counts, or null where a refusal is expected and no count is compared.
    const char* call;
  };
  // One byte is the whole input of media-change control: 1 turns it off, 0 turns it on, and 2 or a
  // missing byte is refused.
  const Case cases[] = {
      {tape, IOCTL_STORAGE_MCN_CONTROL, 1, 1, ERROR_SUCCESS, "scsi.mcn.off"},
      {tape, IOCTL_STORAGE_MCN_CONTROL, 0, 1, ERROR_SUCCESS, "scsi.mcn.on"},
      {tape, IOCTL_STORAGE_MCN_CONTROL, 2, 1, ERROR_INVALID_PARAMETER, nullptr},
      {tape, IOCTL_STORAGE_MCN_CONTROL, 1, 0, ERROR_INVALID_PARAMETER, nullptr},
      {tape, FSCTL_LOCK_VOLUME, 0, 0, ERROR_SUCCESS, "scsi.lock"},
      {tape, FSCTL_UNLOCK_VOLUME, 0, 0, ERROR_SUCCESS, "scsi.unlock"},
      {port, IOCTL_STORAGE_MCN_CONTROL, 1, 1, ERROR_INVALID_FUNCTION, nullptr},
      {port, FSCTL_LOCK_VOLUME, 0, 0, ERROR_INVALID_FUNCTION, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const uint64_t before = c.call != nullptr ? W32SimCallCount(c.call) : 0;
    BYTE value = c.value;
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(c.handle, c.code, c.inSize != 0 ? &value : nullptr, c.inSize,
                                      nullptr, 0, &returned, nullptr);
    EXPECT_EQ(done ? ERROR_SUCCESS : GetLastError(), c.error);
    if (c.call != nullptr) {
      EXPECT_EQ(W32SimCallCount(c.call), before + 1);
    }
  }
  // The name that counts the lock also serves to inject its failure.
  W32SimFailCalls("scsi.lock", 1, ERROR_ACCESS_DENIED);
  DWORD returned = 0;
  EXPECT_FALSE(
      DeviceIoControl(tape, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(tape));
  EXPECT_TRUE(CloseHandle(port));
}

// A device open's storage descriptor: the world's bus type, and the peripheral type and texts
// of the INQUIRY data the device answers (none, where it answers none); a port has none.
TEST_F(ScsiTest, ADeviceTellsItsBusAndInquiryTextsInItsStorageDescriptor) {
  struct Case {
    const char16_t* name;
    DWORD error;
    DWORD bus;
    BYTE type;
    const char* vendor;  // null: no text
    const char* product;
    const char* revision;
  };
  // Serve fills the texts: the product is one letter and 15 spaces, the revision 4 spaces. Tape1
  // has no fake, so its bus type 7 still comes from the world while its type is 0 and its texts
  // are absent.
  const Case cases[] = {
      {u"\\\\.\\Tape0", ERROR_SUCCESS, 1, 1, "VENDOR  ", "C               ", "    "},
      {u"\\\\.\\Changer0", ERROR_SUCCESS, 1, 8, "VENDOR  ", "B               ", "    "},
      {u"\\\\.\\Tape1", ERROR_SUCCESS, 7, 0, nullptr, nullptr, nullptr},
      {u"\\\\.\\SCSI2:", ERROR_INVALID_FUNCTION, 0, 0, nullptr, nullptr, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const HANDLE device = OpenName(c.name);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {}};
    BYTE answer[256] = {};
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                      answer, sizeof answer, &returned, nullptr);
    ASSERT_EQ(done ? ERROR_SUCCESS : GetLastError(), c.error);
    if (c.error == ERROR_SUCCESS) {
      // Copied out of the byte array so that the fields are read aligned.
      STORAGE_DEVICE_DESCRIPTOR head{};
      std::memcpy(&head, answer, sizeof head);
      EXPECT_EQ(head.BusType, c.bus);
      EXPECT_EQ(head.DeviceType, c.type);
      EXPECT_EQ(head.Size, returned);
      // An offset of 0 or one past the answer means no text; otherwise the text runs to its zero
      // byte.
      const auto text = [&answer, returned](DWORD at) {
        return at == 0 || at >= returned ? std::string("(none)")
                                         : std::string(reinterpret_cast<const char*>(answer + at));
      };
      EXPECT_EQ(text(head.VendorIdOffset), c.vendor != nullptr ? c.vendor : "(none)");
      EXPECT_EQ(text(head.ProductIdOffset), c.product != nullptr ? c.product : "(none)");
      EXPECT_EQ(text(head.ProductRevisionOffset), c.revision != nullptr ? c.revision : "(none)");
      EXPECT_EQ(head.SerialNumberOffset, 0u);
      // Only the standard device query is answered.
      query.PropertyId = 1;
      EXPECT_FALSE(DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                   answer, sizeof answer, &returned, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
    EXPECT_TRUE(CloseHandle(device));
  }
}

}  // namespace
