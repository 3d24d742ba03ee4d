// Tests of the device base class over a memory drive that implements the physical commands
// and defers the rest: unknown codes, transfer sizes, the maximum block position, one-block
// transfers, unload without eject, tape alerts, command counters under load, and the medium's
// software encryption around open, write, read and close with the stand-in encryption driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crsfixture.h"
#include "crsstandin.h"
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxrec_int.h"
#include "diag_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kAes256 = 0x80000004;
constexpr uint32_t kBlock = 512;
// The fault the memory drive reports for a short write and, where a test asks for it, a failed
// open or start; the tests expect it back from the base class unchanged.
constexpr uint32_t kDriveFault = 4021;

// The physical layer of a drive in memory: blocks by position, with switches per command.
struct MemoryDrive {
  // Held by Write and Read while they touch the blocks and the last counts. The tests look at
  // those without it, once the transfer has returned or its thread is joined.
  std::mutex mutex;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  // The call counters run on for the life of the fixture, so a test with several cases takes the
  // value before a command and checks the difference.
  std::atomic<uint32_t> writeCalls{0};
  std::atomic<uint32_t> readCalls{0};
  std::atomic<uint32_t> loadCalls{0};
  std::atomic<uint32_t> openCalls{0};
  // The block count the base class asked for in its last physical write, even when fewer blocks
  // were stored.
  uint32_t lastWriteBlocks = 0;
  uint32_t lastReadBlocks = 0;
  uint32_t failWriteAfter = UINT32_MAX;  // blocks written before the write fails
  uint32_t extraReadBlocks = 0;          // claimed beyond what was asked
  uint32_t openStatus = SVC_OK;
  uint32_t startStatus = SVC_OK;
  std::atomic<uint32_t> stopCalls{0};
  // Alerts copies every code here into the command block without a bounds check, so a test's list
  // has to fit between DCS_IOPB_ALERTS and the end of the block.
  std::vector<uint32_t> alerts;

  // Stores at most failWriteAfter blocks and reports the number stored in the command block, on
  // failure too. With failWriteAfter 3, a write of 8 blocks at 10 stores 10, 11 and 12, puts back
  // a count of 3 and returns kDriveFault.
  uint32_t Write(DCS_IOPB* iopb) {
    DCS_IOPB_TRANSFER t{};
    if (DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
    std::lock_guard<std::mutex> hold(mutex);
    ++writeCalls;
    lastWriteBlocks = t.blocks;
    const uint32_t count = std::min(t.blocks, failWriteAfter);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* from = t.data + uint64_t{i} * t.blockSize;
      // The bytes are copied, so the stored block keeps what the drive was given even if the base
      // class changes the caller's buffer afterwards. The position is summed in 64 bits and cannot
      // wrap.
      blocks[uint64_t{t.blockPosition} + i].assign(from, from + t.blockSize);
    }
    t.blocks = count;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&t, iopb));
    // By now t.blocks holds the count done, so the count asked for has to come from
    // lastWriteBlocks.
    return count == lastWriteBlocks ? SVC_OK : kDriveFault;
  }

  uint32_t Read(DCS_IOPB* iopb) {
    DCS_IOPB_TRANSFER t{};
    if (DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
    std::lock_guard<std::mutex> hold(mutex);
    ++readCalls;
    lastReadBlocks = t.blocks;
    for (uint32_t i = 0; i < t.blocks; ++i) {
      // Looking up a position that was never written adds an empty block to the map: nothing is
      // copied for it, the caller's bytes stay as they were, and blocks.size() grows by one.
      const std::vector<uint8_t>& block = blocks[uint64_t{t.blockPosition} + i];
      std::copy(block.begin(), block.end(), t.data + uint64_t{i} * t.blockSize);
    }
    // Only the reported count is raised, after the copy, so the false claim never makes the drive
    // write past the caller's buffer.
    t.blocks += extraReadBlocks;
    SUP_IGNORE_STATUS(DcsClsPutIopbTransfer(&t, iopb));
    return SVC_OK;
  }

  // Fills one entry per configured code: the code first, then 100 plus the index at offset 4. That
  // second value lets a test see whether an entry was kept, moved or emptied.
  uint32_t Alerts(DCS_IOPB* iopb) {
    for (size_t i = 0; i < alerts.size(); ++i) {
      bytes::PutU32(iopb->bytes + DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES, alerts[i]);
      bytes::PutU32(iopb->bytes + DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES + 4, 100 + i);
    }
    return SVC_OK;
  }
};

// DriveEntry is a plain function with no link to the fixture, so it finds the drive here. All
// instances a test allocates share this one drive.
MemoryDrive* g_drive = nullptr;

DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  return arguments != nullptr ? static_cast<DCS_IOPB*>(arguments[0].value.pointer) : nullptr;
}

// Answers most physical codes from the memory drive and hands the rest to the device class. A
// logical command such as DCS_IOCMD_WRITE thus takes the default branch, and the class comes back
// here with the physical code.
uint32_t DriveEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START: {
      uint32_t status = DcsClsDeviceClassIoCommand(instance, code, arguments);
      // The instance is marked running only after the class has started the device; a failed start
      // returns the class's status and leaves the load state alone.
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    // The class's status is dropped so that the instance reaches the stopped state whatever the
    // class answers.
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(DcsClsDeviceClassIoCommand(instance, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_PHY_WRITE:
      return g_drive->Write(IopbOf(arguments));
    case DCS_IOCMD_PHY_READ:
      return g_drive->Read(IopbOf(arguments));
    case DCS_IOCMD_PHY_TAPE_ALERTS:
      return g_drive->Alerts(IopbOf(arguments));
    case DCS_IOCMD_PHY_LOAD:
      ++g_drive->loadCalls;
      return SVC_OK;
    case DCS_IOCMD_PHY_OPEN:
      ++g_drive->openCalls;
      return g_drive->openStatus;
    case DCS_IOCMD_PHY_START:
      return g_drive->startStatus;
    // Unlike load and open, the stop is only counted here and still goes on to the class.
    case DCS_IOCMD_PHY_STOP:
      ++g_drive->stopCalls;
      return DcsClsDeviceClassIoCommand(instance, code, arguments);
    case DCS_IOCMD_PHY_CLOSE:
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
      return SVC_OK;
    default:
      return DcsClsDeviceClassIoCommand(instance, code, arguments);
  }
}

// Byte i is i * 13 + seed modulo 256, so seed 1 gives 1, 14, 27 and so on. Buffers with different
// seeds differ in every byte, while the sequence repeats every 256 bytes and so is the same in
// each 512-byte block.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 13 + seed);
  return data;
}

// Starts one memory drive under the test kernel and keeps pointers to its instance record and
// device record, so that tests can set device fields directly and then run commands through the
// base class.
class BaseClassTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure inside the parent's SetUp ends only that function, so it has to be checked
    // here before its installation tree is used.
    if (HasFatalFailure()) return;
    g_drive = &drive_;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
                               resource / "krxxxdcs.msg");
    ASSERT_EQ(SvcLoadMessage(DCS_MESSAGE_GROUP, "xxxdcs"), SVC_OK);
    // The temporary stream is closed at the end of this statement, so the profile is complete on
    // disk before the instance starts and its settings are loaded.
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini")
        << DeviceProfile();
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "Memory drive", DCS_CLASS_PHY_TAPE,
                                         DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &instance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    void* object = nullptr;
    // The handle is pinned only long enough to get the record and its facts. record_ and device_
    // are used after the pin is returned, which relies on the instance staying allocated until
    // TearDown.
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
    record_ = static_cast<_tagSYSINS*>(object);
    SVC_INSTANCE_FACTS facts{};
    ASSERT_EQ(SvcGetInstanceFacts(record_, &facts), SVC_OK);
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
    device_ = static_cast<_tagDCSDEV*>(facts.data);
    // Checks that the instance data really is a device record before any test works through the
    // cast pointer.
    ASSERT_EQ(device_->common.magic, DCS_RECORD_MAGIC_DEVICE);
  }
  // Runs even when SetUp stopped halfway, hence the tests for 0. The instance goes first, while
  // g_drive is still set, because DriveEntry dereferences it on any call the release may cause.
  void TearDown() override {
    if (instance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(instance_));
    if (crs_ != 0) crs_standin::Release(crs_);
    SUP_IGNORE_STATUS(SvcUnloadMessage(DCS_MESSAGE_GROUP));
    g_drive = nullptr;
    KernelTest::TearDown();
  }

  // Called from SetUp, when the object is fully built, so a derived fixture's override takes
  // effect before the drive starts.
  virtual std::string DeviceProfile() const { return ""; }

  // The drive's diagnostic rows as "name=value", in list order.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (SVC_LIST_ITEM* item = record_->diagnostics.first; item != nullptr; item = item->next) {
      uint8_t kind = 0;
      char name[DIAG_NAME_BYTES];
      char value[DIAG_VALUE_BYTES];
      // A list entry the formatter refuses is left out of the result, so a missing row can mean
      // either no entry or one that could not be formatted.
      if (LclFormatDiagnosticElement(reinterpret_cast<_tagSYSDIAG*>(item), sizeof name,
                                     sizeof value, &kind, name, value) == SVC_OK) {
        rows.push_back(std::string(name) + "=" + value);
      }
    }
    return rows;
  }
  static bool Has(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }

  // Calls the driver entry directly instead of going through DcsClsExecute, which shows the raw
  // answer of the class chain to a code.
  uint32_t Command(uint32_t code, DCS_IOPB* iopb) {
    SVC_VARIANT arguments[1] = {};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = iopb;
    return SvcCallDriver(record_, code, arguments);
  }
  // Sets the command block up anew, so whatever an earlier command left in it has to be checked
  // first. The result stays in the block for the caller.
  uint32_t Simple(uint32_t code, uint32_t argument, DCS_IOPB* iopb) {
    EXPECT_EQ(DcsClsSetupIopb(iopb, code), SVC_OK);
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, argument);
    return DcsClsExecute(device_, iopb);
  }
  // A write or read of `blocks` blocks at `position`; the blocks done come back in `done`.
  uint32_t Transfer(uint32_t code, uint32_t position, uint32_t blocks, uint8_t* data,
                    uint32_t* done, uint32_t options = 0) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    const DCS_IOPB_TRANSFER t{options, position, kBlock, blocks, blocks * kBlock, data};
    EXPECT_EQ(DcsClsPutIopbTransfer(&t, &iopb), SVC_OK);
    // The count is fetched whatever the status, because a failed or shortened transfer still
    // reports how many blocks were done.
    uint32_t status = DcsClsExecute(device_, &iopb);
    DCS_IOPB_TRANSFER result{};
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, &result), SVC_OK);
    *done = result.blocks;
    return status;
  }

  // Mounts an encrypted medium whose algorithm the stand-in driver offers.
  void MountEncrypted() {
    crsSettings_.algorithm = kAes256;
    ASSERT_EQ(crs_standin::Create("Encryption Driver (256-bit AES)", &crsSettings_, &crs_), SVC_OK);
    device_->mediaMounted = 1;
    device_->media.encryptionMode = CRS_MODE_SOFTWARE;
    device_->media.encryptionAlgorithm = kAes256;
    std::strcpy(device_->media.keyText, "drive passphrase");
  }

  MemoryDrive drive_;
  SVC_HANDLE instance_ = 0;
  _tagSYSINS* record_ = nullptr;
  _tagDCSDEV* device_ = nullptr;
  crs_standin::Settings crsSettings_;
  SVC_HANDLE crs_ = 0;
};

TEST_F(BaseClassTest, CodesNoClassHandlesAnswer3) {
  const uint32_t codes[] = {DCS_IOCMD_SCAN, DCS_IOCMD_RETENSION,        DCS_IOCMD_ERASE,
                            DCS_IOCMD_MOVE, DCS_IOCMD_PHY_LOAD + 0x100, 0x3000099u};
  for (uint32_t code : codes) {
    DCS_IOPB iopb;
    ASSERT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    EXPECT_EQ(Command(code, &iopb), SVC_NOT_HANDLED) << std::hex << code;
    // The arguments are null here, so a class has to reject an unknown code before it looks at any
    // command block.
    EXPECT_EQ(DcsClsGenericClassIoCommand(record_, code, nullptr), SVC_NOT_HANDLED) << code;
  }
}

// The size is held between 512 bytes and 1 MiB. Asking for 100 stores 512 and pulls a 0x10000
// block size down to 512; asking for 4 MiB stores 0x100000 and leaves that block size alone.
TEST_F(BaseClassTest, TheMaximumTransferIsClampedAndLowersALargerBlockSize) {
  struct Case {
    uint32_t asked;
    uint32_t blockSize;
    uint32_t stored;
    uint32_t blockAfter;
  };
  const Case cases[] = {
      {100, 0x10000, 512, 512},
      {4 * 1024 * 1024, 0x10000, 0x100000, 0x10000},
      {256 * 1024, 0x100000, 256 * 1024, 256 * 1024},
      {0x20000, 0x10000, 0x20000, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // Set again for each case because the command before may have lowered it.
    device_->blockSize = c.blockSize;
    DCS_IOPB iopb;
    ASSERT_EQ(Simple(DCS_IOCMD_MAXIMUM_TRANSFER, c.asked, &iopb), SVC_OK);
    EXPECT_EQ(device_->maximumTransferSize, c.stored);
    EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT), c.stored);
    EXPECT_EQ(device_->blockSize, c.blockAfter);
  }
}

// The limit is the first position that may not be written. With limit 100, 8 blocks at 96 write 96
// to 99 and report 4; at 100 or beyond the drive is not called at all. Four blocks at 96 all fit,
// yet the answer is end of media because the write reaches the limit, whereas 90 to 93 end below
// it and answer SVC_OK.
TEST_F(BaseClassTest, WritesStopAtTheMaximumBlockPositionAndAnswer4034) {
  struct Case {
    uint64_t limit;
    uint32_t position;
    uint32_t blocks;
    uint32_t status;
    uint32_t written;
    uint32_t driverCalls;
  };
  const Case cases[] = {
      {100, 96, 8, DCS_STATUS_END_OF_MEDIA, 4, 1},
      {100, 100, 8, DCS_STATUS_END_OF_MEDIA, 0, 0},
      {100, 120, 8, DCS_STATUS_END_OF_MEDIA, 0, 0},
      {100, 96, 4, DCS_STATUS_END_OF_MEDIA, 4, 1},
      {100, 90, 4, SVC_OK, 4, 1},
      // Position and count summed in 64 bits: no wrap past the top of the block numbers.
      {0xFFFFFFFFu, 0xFFFFFFF8u, 0x10, DCS_STATUS_END_OF_MEDIA, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << "+" << c.blocks);
    device_->maximumBlockPosition = c.limit;
    drive_.blocks.clear();
    const uint32_t calls = drive_.writeCalls;
    std::vector<uint8_t> data = Pattern(uint64_t{c.blocks} * kBlock, 1);
    uint32_t written = 99;
    EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, c.position, c.blocks, data.data(), &written), c.status);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(drive_.writeCalls - calls, c.driverCalls);
    EXPECT_EQ(drive_.blocks.size(), c.written);
    for (const auto& [position, block] : drive_.blocks) EXPECT_LT(position, c.limit);
  }
}

// A request for 8 blocks succeeds with a count of 1, so the caller must go by the count and not by
// the status to know what is left. The flag is looked at per command: once cleared, the next write
// moves all 8.
TEST_F(BaseClassTest, OneBlockTransfersMoveOneBlockPerCommand) {
  device_->limit1BlockTransfers = 1;
  std::vector<uint8_t> data = Pattern(8 * kBlock, 2);
  uint32_t done = 0;
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, 0, 8, data.data(), &done), SVC_OK);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(drive_.lastWriteBlocks, 1u);
  std::vector<uint8_t> back(8 * kBlock);
  EXPECT_EQ(Transfer(DCS_IOCMD_READ, 0, 8, back.data(), &done), SVC_OK);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(drive_.lastReadBlocks, 1u);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data(), kBlock));
  device_->limit1BlockTransfers = 0;
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, 0, 8, data.data(), &done), SVC_OK);
  EXPECT_EQ(done, 8u);
}

// Argument 0 is the unload and 1 the load. Only the unload with eject disabled is swallowed; the
// other two cases reach the drive once, and all three answer SVC_OK.
TEST_F(BaseClassTest, AnUnloadWithEjectDisabledDoesNothingAndAnswers0) {
  struct Case {
    uint32_t disableEject;
    uint32_t argument;
    uint32_t physicalCalls;
  };
  const Case cases[] = {{1, 0, 0}, {1, 1, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disableEject << " " << c.argument);
    device_->disableEject = c.disableEject;
    const uint32_t before = drive_.loadCalls;
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(DCS_IOCMD_LOAD, c.argument, &iopb), SVC_OK);
    EXPECT_EQ(drive_.loadCalls - before, c.physicalCalls);
  }
}

// Codes 4091 and 4092 ask for cleaning. They are zeroed where they stand and later entries are not
// moved up: 4091, 7, 4092, 9 becomes 0, 7, 0, 9, with second fields 0, 101, 0, 103.
TEST_F(BaseClassTest, CleaningAlertsAreEmptiedInPlaceAndSetTheNeedsCleaningFlag) {
  const struct {
    const char* what;
    std::vector<uint32_t> alerts;
    std::vector<uint32_t> left;  // the codes by index afterwards
    uint32_t cleaning;
  } cases[] = {
      {"requests among others keep every index", {4091, 7, 4092, 9}, {0, 7, 0, 9}, 1},
      {"4091 at index 5 leaves 5 empty", {1, 2, 3, 4, 5, 4091, 6}, {1, 2, 3, 4, 5, 0, 6}, 1},
      {"a request last", {8, 4092}, {8, 0}, 1},
      {"no request", {8, 9}, {8, 9}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_->needsCleaning = 0;
    drive_.alerts = c.alerts;
    DCS_IOPB iopb;
    ASSERT_EQ(Simple(DCS_IOCMD_TAPE_ALERTS, 0, &iopb), SVC_OK);
    for (size_t i = 0; i < c.left.size(); ++i) {
      const uint8_t* entry = iopb.bytes + DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES;
      EXPECT_EQ(bytes::GetU32(entry), c.left[i]) << i;
      // An emptied entry is empty in every field; a kept one keeps its own.
      EXPECT_EQ(bytes::GetU32(entry + 4), c.left[i] == 0 ? 0u : 100u + i) << i;
    }
    // Everything behind the last entry must be zero, which would show an entry that was moved or
    // copied further down.
    for (uint32_t i = DCS_IOPB_ALERTS + uint32_t(c.left.size()) * DCS_IOPB_ALERT_BYTES;
         i < DCS_IOPB_BYTES; ++i)
      ASSERT_EQ(iopb.bytes[i], 0u) << i;
    ASSERT_EQ(Simple(DCS_IOCMD_NEEDS_CLEANING, 0, &iopb), SVC_OK);
    EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_RESULT_FLAG), c.cleaning);
  }
}

// The status comes from the cleaning alert wherever it stands in the list: 4010 followed by 4093
// gives 4307, while 4010 alone gives SVC_OK.
TEST_F(BaseClassTest, TheDetectCleaningCommandReadsTheDrivesAlerts) {
  const struct {
    const char* what;
    std::vector<uint32_t> alerts;
    uint32_t status;
  } cases[] = {
      {"cartridge used up", {4010, 4093}, 4307},
      {"drive cleaned", {4082}, 4037},
      {"nothing of cleaning", {4010}, SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The device record holds alerts of its own, so they are emptied under the device lock to keep
    // one case's alerts from deciding the next.
    PrvDcsLockDevice(&device_->common);
    std::fill(std::begin(device_->common.alerts), std::end(device_->common.alerts),
              DCS_TAPE_ALERT{});
    PrvDcsUnlockDevice(&device_->common);
    drive_.alerts = c.alerts;
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(DCS_IOCMD_DETECT_CLEANING, 0, &iopb), c.status);
  }
}

// The 16 threads issue 1,600,000 commands in all. An increment lost between threads would leave
// one of the two differences short of that number.
TEST_F(BaseClassTest, EveryCommandIssuedIsCompletedUnderSixteenThreads) {
  const uint32_t issued = device_->commandsIssued;
  const uint32_t completed = device_->commandsCompleted;
  constexpr uint32_t kThreads = 16;
  constexpr uint32_t kCommands = 100000;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> failures{0};
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own command block, set up once and executed again and again, so the
      // threads share only the device.
      DCS_IOPB iopb;
      SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_TEST_UNIT_READY));
      for (uint32_t i = 0; i < kCommands; ++i) {
        if (DcsClsExecute(device_, &iopb) != SVC_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0u);
  // The physical test unit ready behind each is not counted.
  EXPECT_EQ(device_->commandsIssued - issued, kThreads * kCommands);
  EXPECT_EQ(device_->commandsCompleted - completed, kThreads * kCommands);
}

// The write encrypts the caller's buffer in place. When the drive stores 3 of 8 blocks, blocks 0
// to 2 stay encrypted in the buffer and 3 to 7 must be plain again, or a retry would encrypt them
// twice.
TEST_F(BaseClassTest, AFailedEncryptedWriteGivesTheUnwrittenBlocksBackPlain) {
  ASSERT_NO_FATAL_FAILURE(MountEncrypted());
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3, &iopb), SVC_OK);
  ASSERT_NE(device_->encryptionContext, 0u);
  const std::vector<uint8_t> plain = Pattern(8 * kBlock, 3);
  std::vector<uint8_t> data = plain;
  drive_.failWriteAfter = 3;
  uint32_t written = 0;
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, 10, 8, data.data(), &written), kDriveFault);
  EXPECT_EQ(written, 3u);
  for (uint32_t block = 0; block < 8; ++block) {
    const bool same =
        std::memcmp(data.data() + block * kBlock, plain.data() + block * kBlock, kBlock) == 0;
    EXPECT_EQ(same, block >= 3) << block;
  }
  // What reached the medium is ciphertext.
  ASSERT_EQ(drive_.blocks.size(), 3u);
  EXPECT_NE(0, std::memcmp(drive_.blocks[10].data(), plain.data(), kBlock));
  // The rest is written again from the first unwritten block.
  drive_.failWriteAfter = UINT32_MAX;
  // The retry starts at 10 + 3 = 13 with the remaining 5 blocks, under the context of the same
  // open.
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, 13, 5, data.data() + 3 * kBlock, &written), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 3, &iopb), SVC_OK);
  EXPECT_EQ(device_->encryptionContext, 0u);
  EXPECT_EQ(crsSettings_.contexts.load(), 0u);

  // Read back with a read context: every block decrypts in place.
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1, &iopb), SVC_OK);
  std::vector<uint8_t> back(8 * kBlock);
  uint32_t read = 0;
  // One read covers blocks stored by two separate writes, and does so under a new context, so
  // decryption may not depend on how the writes were split.
  EXPECT_EQ(Transfer(DCS_IOCMD_READ, 10, 8, back.data(), &read), SVC_OK);
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(back, plain);
  // Bypassing the encryption hands the stored bytes as they are.
  EXPECT_EQ(Transfer(DCS_IOCMD_READ, 10, 1, back.data(), &read, DCS_XFER_BYPASS_ENCRYPTION),
            SVC_OK);
  EXPECT_EQ(0, std::memcmp(back.data(), drive_.blocks[10].data(), kBlock));
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1, &iopb), SVC_OK);
}

// The gate holds the write inside the encryption driver while a second thread closes the device.
// The close must make the context unreachable for newcomers but may not finish until the held
// write has let go of it.
TEST_F(BaseClassTest, ACloseWaitsForTheEncryptedWriteInFlight) {
  ASSERT_NO_FATAL_FAILURE(MountEncrypted());
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 2, &iopb), SVC_OK);
  const std::vector<uint8_t> plain = Pattern(4 * kBlock, 7);
  std::vector<uint8_t> data = plain;
  crsSettings_.gate.Arm();
  uint32_t writeStatus = 99;
  std::thread writer([&] {
    uint32_t written = 0;
    writeStatus = Transfer(DCS_IOCMD_WRITE, 0, 4, data.data(), &written);
  });
  // The closer starts only once the write is known to be held; otherwise the close could win and
  // the write would find no context.
  ASSERT_TRUE(crsSettings_.gate.WaitHeld(handle_fixture::kTestWait));
  std::atomic<bool> closed{false};
  uint32_t closeStatus = 99;
  std::thread closer([&] {
    DCS_IOPB close;
    closeStatus = Simple(DCS_IOCMD_CLOSE, 2, &close);
    closed = true;
  });
  // The close withdraws the context at once and then waits for the write's pin.
  ASSERT_TRUE(handle_fixture::WaitUntil([&] {
    void* object = nullptr;
    // The closing thread may clear this field while the poll reads it, so the read has to be
    // atomic.
    const SVC_HANDLE context = std::atomic_ref<SVC_HANDLE>(device_->encryptionContext).load();
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object) != SVC_OK) return true;
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object), SVC_OK);
    return false;
  }));
  EXPECT_FALSE(closed.load());
  crsSettings_.gate.Open();
  writer.join();
  closer.join();
  // The two statuses are plain variables; the joins above make them safe to read here.
  EXPECT_EQ(writeStatus, SVC_OK);
  EXPECT_EQ(closeStatus, SVC_OK);
  EXPECT_EQ(device_->encryptionContext, 0u);
  EXPECT_EQ(crsSettings_.contexts.load(), 0u);
  ASSERT_EQ(drive_.blocks.size(), 4u);
  EXPECT_NE(0, std::memcmp(drive_.blocks[0].data(), plain.data(), kBlock));  // it went encrypted
}

// The drive is asked for 2 blocks and claims 3, one more than the buffer holds. The count has to
// be checked before decryption starts, so no transform runs and the buffer keeps the stored bytes.
TEST_F(BaseClassTest, AReadClaimingMoreThanItsSpaceGives36AndDecryptsNothing) {
  ASSERT_NO_FATAL_FAILURE(MountEncrypted());
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1, &iopb), SVC_OK);
  drive_.blocks[0] = Pattern(kBlock, 4);
  drive_.blocks[1] = Pattern(kBlock, 5);
  drive_.extraReadBlocks = 1;
  std::vector<uint8_t> back(2 * kBlock);
  uint32_t read = 0;
  EXPECT_EQ(Transfer(DCS_IOCMD_READ, 0, 2, back.data(), &read), SVC_BAD_ARGUMENT);
  EXPECT_EQ(0, std::memcmp(back.data(), drive_.blocks[0].data(), kBlock));
  EXPECT_EQ(crsSettings_.transforms.load(), 0u);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1, &iopb), SVC_OK);
}

// The encryption context is made before the physical open, so the first two cases fail without
// reaching the drive. In the third the drive refuses, and the context already made must be taken
// down again.
TEST_F(BaseClassTest, AnOpenThatCannotEncryptOrOpenLeavesNoContext) {
  struct Case {
    const char* name;
    uint32_t algorithm;
    uint32_t mode;
    uint32_t openStatus;
    uint32_t status;
    uint32_t physicalOpens;
  };
  const Case cases[] = {
      {"algorithm not offered", 0x80000002, 3, SVC_OK, CRS_STATUS_NO_ALGORITHM, 0},
      {"open mode 4", kAes256, 4, SVC_OK, CRS_STATUS_BAD_ARGUMENT, 0},
      {"physical open fails", kAes256, 2, kDriveFault, kDriveFault, 1},
  };
  ASSERT_NO_FATAL_FAILURE(MountEncrypted());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->media.encryptionAlgorithm = c.algorithm;
    drive_.openStatus = c.openStatus;
    const uint32_t opens = drive_.openCalls;
    const uint32_t contexts = HandlesOf(HANDLE_TYPE_CRS);
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(DCS_IOCMD_OPEN, c.mode, &iopb), c.status);
    EXPECT_EQ(drive_.openCalls - opens, c.physicalOpens);
    EXPECT_EQ(device_->encryptionContext, 0u);
    EXPECT_EQ(HandlesOf(HANDLE_TYPE_CRS), contexts);
    EXPECT_EQ(crsSettings_.contexts.load(), 0u);
    // The encryption driver must not stay pinned after a failed open either.
    EXPECT_EQ(PinsOf(HANDLE_TYPE_INSTANCE, crs_), 0u);
  }
}

TEST_F(BaseClassTest, TheDriveShowsItsIdentityCountersAndBlockSizes) {
  std::strcpy(device_->vendor, "ACME");
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_TEST_UNIT_READY, 0, &iopb), SVC_OK);
  const std::vector<std::string> rows = Rows();
  EXPECT_TRUE(Has(rows, "Vendor=ACME"));
  // The expected text is built after the rows were taken, which works because no command runs in
  // between.
  EXPECT_TRUE(Has(rows, "Commands issued=" + std::to_string(device_->commandsIssued.load())));
  EXPECT_TRUE(Has(rows, "Commands completed=" + std::to_string(device_->commandsCompleted.load())));
  EXPECT_TRUE(Has(rows, "Block size=1048576"));
  EXPECT_TRUE(Has(rows, "Unit size=4096"));
  EXPECT_TRUE(Has(rows, "Minimum block size=512"));
  // No maximum block position is set, so none is shown.
  for (const std::string& row : rows)
    EXPECT_EQ(row.find("Maximum block position"), std::string::npos) << row;
}

// A second instance is started on the shared drive after the first is already running. The drive's
// fault must come back from the start, with one physical stop and the count of DCS allocations
// where it was.
TEST_F(BaseClassTest, AFailedStartStopsThePhysicalLayerAndLeavesNoRecord) {
  const uint32_t allocations = HandlesOf(HANDLE_TYPE_DCS_ALLOC);
  const uint32_t stops = drive_.stopCalls;
  drive_.startStatus = kDriveFault;
  SVC_HANDLE second = 0;
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "Failing drive", DCS_CLASS_PHY_TAPE,
                                       DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &second),
            SVC_OK);
  EXPECT_EQ(SvcStartInstance(second, 0), kDriveFault);
  EXPECT_EQ(drive_.stopCalls - stops, 1u);
  EXPECT_EQ(HandlesOf(HANDLE_TYPE_DCS_ALLOC), allocations);
  // The instance was allocated although its start failed, so it still has to be released.
  EXPECT_EQ(SvcReleaseInstance(second), SVC_OK);
}

class BaseClassProfileTest : public BaseClassTest {
 protected:
  std::string DeviceProfile() const override {
    // The second section carries the instance name given in SetUp, and the drive takes settings
    // from both it and the root section.
    return "[root]\nmaximumBlockPosition=100\nlimit1BlockTransfers=yes\n"
           "[Memory drive]\ndisableEject=yes\nmaximumTransferSize=256\n";
  }
};

TEST_F(BaseClassProfileTest, TheDriveStartLoadsItsSettingsFromTheDeviceProfile) {
  EXPECT_EQ(device_->maximumBlockPosition, 100u);
  EXPECT_EQ(device_->limit1BlockTransfers, 1u);
  EXPECT_EQ(device_->disableEject, 1u);
  // The profile gives this size in units of 1024 bytes, so 256 becomes 262144.
  EXPECT_EQ(device_->maximumTransferSize, 256u * 1024);
  DCS_IOPB iopb;
  EXPECT_EQ(Simple(DCS_IOCMD_LOAD, 0, &iopb), SVC_OK);
  EXPECT_EQ(drive_.loadCalls.load(), 0u);
  std::vector<uint8_t> data = Pattern(8 * kBlock, 6);
  uint32_t written = 0;
  // Both limits from the root section apply: position 99 is the last one below 100, so 1 of the 8
  // blocks is written and the answer is end of media.
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, 99, 8, data.data(), &written), DCS_STATUS_END_OF_MEDIA);
  EXPECT_EQ(written, 1u);
  bool shown = false;
  for (const std::string& row : Rows()) shown = shown || row == "Maximum block position=100";
  EXPECT_TRUE(shown);
}

// The shift starts at 77, which no valid result can be, so the failing cases also show that the
// output is left untouched. 0 has no bit set, and 3 and 0x100001 have two, so all three are
// refused.
TEST(BaseShiftTest, TheShiftOfAPowerOfTwoIsItsBitNumber) {
  struct Case {
    uint32_t value;
    uint32_t status;
    uint32_t shift;
  };
  const Case cases[] = {{1, SVC_OK, 0},
                        {512, SVC_OK, 9},
                        {0x80000000u, SVC_OK, 31},
                        {0, SVC_BAD_ARGUMENT, 77},
                        {3, SVC_BAD_ARGUMENT, 77},
                        {0x100001, SVC_BAD_ARGUMENT, 77}};
  for (const Case& c : cases) {
    uint32_t shift = 77;
    EXPECT_EQ(PrvGetShift(c.value, &shift), c.status) << c.value;
    EXPECT_EQ(shift, c.shift) << c.value;
  }
}

}  // namespace
