// Tests of the null device over the device controller's base class in this process: its
// descriptor, start and stop through the driver frame, the commands it answers alone, the
// header blocks it keeps and the media parameters it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crsfixture.h"
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "memdrive.h"
#include "nll_int.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

// The message group sits in the upper 16 bits and the message number in the lower ones: group 82
// and message 1 give 0x520001.
constexpr uint32_t kCatalogText = (NLL_MESSAGE_GROUP << 16) | 1;
constexpr uint32_t kSlot = NLL_HEADER_BLOCK_BYTES;

// Byte i is i * 7 + seed cut to 8 bits, so seed 1 gives 1, 8, 15 and so on. Patterns of two
// different seeds below 256 differ at every position, which shows whether a slot holds the earlier
// or the later write.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
  return data;
}

// Gives each test a kernel with this program's own null device module registered and one instance
// of it running. The helpers send their commands through DcsClsExecute on device_, so a test
// covers the device class's path as well as the driver's handler.
class NullDeviceTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before tree_ is used.
    if (HasFatalFailure()) return;
    // The catalogs must be in the tree before the first start, because the tests expect a running
    // instance to have its messages loaded.
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    for (const char* catalog : {"krxxxdcs.msg", "krxxxnll.msg"}) {
      std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / catalog, resource / catalog);
    }
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini") << "";
    // Registers the descriptor linked into this program, so that the name "nll" finds it without a
    // driver library in the tree.
    ASSERT_EQ(memdrive::RegisterInProcess(&PrvNllModule()->descriptor), SVC_OK);
    // An ASSERT inside StartNull leaves only StartNull; the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(StartNull("Null Device", &instance_, &device_));
  }

  void TearDown() override {
    // Instances go before their module. The statuses are ignored because a test may have stopped
    // an instance or left one that never started.
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcReleaseInstance(instance));
    // SetUp may have returned before the registration, and one test deregisters the descriptor
    // itself, so this is done only while the descriptor carries a handle.
    if (PrvNllModule()->descriptor.moduleHandle != 0) {
      SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvNllModule()->descriptor));
    }
    KernelTest::TearDown();
  }

  // Looks the record up by handle and pairs the get with a put, so that no use of the handle is
  // left behind. The pointer is good only until the instance is released.
  static _tagSYSINS* RecordOf(SVC_HANDLE instance) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    auto* record = static_cast<_tagSYSINS*>(object);  // the fixture keeps the instance
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance, &object), SVC_OK);
    return record;
  }

  // The facts are a copy taken at the call; a test that stops or starts an instance has to ask
  // again to see the new state.
  static SVC_INSTANCE_FACTS FactsOf(SVC_HANDLE instance) {
    SVC_INSTANCE_FACTS facts{};
    EXPECT_EQ(SvcGetInstanceFacts(RecordOf(instance), &facts), SVC_OK);
    return facts;
  }

  void StartNull(const char* name, SVC_HANDLE* instance, _tagDCSDEV** device) {
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "nll", name, instance), SVC_OK);
    // Noted before the start, so that TearDown releases the instance even when the start fails.
    instances_.push_back(*instance);
    ASSERT_EQ(SvcStartInstance(*instance, 0), SVC_OK);
    *device = static_cast<_tagDCSDEV*>(FactsOf(*instance).data);
    // The magic shows that the start has set up a device record at this address before a test
    // reads fields through it.
    ASSERT_EQ((*device)->common.magic, DCS_RECORD_MAGIC_DEVICE);
  }

  // One message stands for the whole catalog: the answer is true only while the lookup gives
  // exactly this text.
  static bool CatalogLoaded() {
    return std::string(SvcGetMessagePtr(kCatalogText)) == "Null device";
  }

  // The argument is stored after the setup so that the setup cannot overwrite it. The caller owns
  // the packet and finds the command's answer in it afterwards.
  uint32_t Simple(uint32_t code, uint32_t argument, DCS_IOPB* iopb) {
    EXPECT_EQ(DcsClsSetupIopb(iopb, code), SVC_OK);
    DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, argument);
    return DcsClsExecute(device_, iopb);
  }
  // For commands whose answer does not matter: the packet is dropped and only the status comes
  // back.
  uint32_t Simple(uint32_t code, uint32_t argument = 0) {
    DCS_IOPB iopb;
    return Simple(code, argument, &iopb);
  }

  // The driver puts its block index into the same word that carried the argument, so the 0 sent is
  // replaced by the answer.
  uint32_t Position() {
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(DCS_IOCMD_GET_POSITION, 0, &iopb), SVC_OK);
    return DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT);
  }

  // A logical read or write through the device class; the transfer fields as they came back.
  uint32_t Transfer(uint32_t code, uint32_t blockSize, uint32_t blocks, uint8_t* data,
                    uint32_t space, DCS_IOPB_TRANSFER* result = nullptr) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, code), SVC_OK);
    const DCS_IOPB_TRANSFER t{0, 0, blockSize, blocks, space, data};
    EXPECT_EQ(DcsClsPutIopbTransfer(&t, &iopb), SVC_OK);
    const uint32_t status = DcsClsExecute(device_, &iopb);
    DCS_IOPB_TRANSFER back{};
    // The fields are fetched whatever the status was, so a refused transfer must still leave a
    // packet that can be read.
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, &back), SVC_OK);
    if (result != nullptr) *result = back;
    return status;
  }
  // Sends whole blocks only: 8192 bytes at a block size of 2048 go out as 4 blocks in one command.
  // The space is 0 because the driver's write does not look at it.
  uint32_t Write(uint32_t blockSize, std::vector<uint8_t>& data) {
    return Transfer(DCS_IOCMD_WRITE, blockSize, static_cast<uint32_t>(data.size() / blockSize),
                    data.data(), 0);
  }
  // Reads one block into a buffer of exactly `space` bytes filled with 0xEE.
  std::vector<uint8_t> Read(uint32_t blockSize, uint32_t space, uint32_t* status = nullptr,
                            DCS_IOPB_TRANSFER* result = nullptr) {
    // The fill makes untouched bytes visible: whatever is still 0xEE after the read was not
    // written by the driver.
    std::vector<uint8_t> buffer(space, 0xEE);
    const uint32_t got = Transfer(DCS_IOCMD_READ, blockSize, 1, buffer.data(), space, result);
    if (status != nullptr) *status = got;
    // The helper itself demands success; a read that should be refused has to call Transfer
    // directly.
    EXPECT_EQ(got, SVC_OK);
    return buffer;
  }

  // The instance made by SetUp; device_ points into its data and is used again after a stop and a
  // new start of the same instance.
  SVC_HANDLE instance_ = 0;
  _tagDCSDEV* device_ = nullptr;
  // Holds each handle TearDown must release; a test that releases one itself has to take it out.
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(NullDeviceTest, TheDescriptorNamesAReentrantTapeDriveWithItsOwnCatalog) {
  const DRV_MODULE* module = PrvNllModule();
  EXPECT_STREQ(module->descriptor.shortName, "nll");
  EXPECT_EQ(module->descriptor.driverType, uint32_t{DCS_CLASS_PHY_TAPE});
  // Pins the number behind the constant, so that a changed constant does not pass unnoticed.
  EXPECT_EQ(module->descriptor.driverType, 0x251u);
  EXPECT_NE(module->descriptor.flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_STREQ(module->descriptor.description, "$product$ Null Device Driver");
  EXPECT_EQ(module->messageGroup, 82u);
  EXPECT_STREQ(module->catalog, "xxxnll");
  EXPECT_EQ(module->traceClass, 0u);
  EXPECT_EQ(module->base, &DcsClsDeviceClassIoCommand);
  // A lower bound only: the three slots take 12288 bytes behind the device record, and the frame,
  // the lock and the block index need room as well.
  EXPECT_GE(module->descriptor.instanceDataSize,
            DCS_DEVICE_INSTANCE_BYTES + NLL_HEADER_BLOCKS * NLL_HEADER_BLOCK_BYTES);
}

TEST_F(NullDeviceTest, TheKernelLoadsTheLibraryAndDrivesAnInstanceOfIt) {
  // The program's own descriptor must be gone before the name "nll" can lead to the library, and
  // its instance must be released before that. Clearing the list keeps TearDown from releasing the
  // handle a second time.
  ASSERT_EQ(SvcReleaseInstance(instance_), SVC_OK);
  instances_.clear();
  SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvNllModule()->descriptor));
  std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinnll.so",
                             install_fixture::ProgramDirectory(tree_.path()) / "libkrlinnll.so");
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  ASSERT_EQ(SvcAllocateModule("nll", &module, &descriptor), SVC_OK);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_NE(descriptor, &PrvNllModule()->descriptor);  // the library's own
  EXPECT_STREQ(descriptor->shortName, "nll");
  EXPECT_EQ(descriptor->driverType, 0x251u);
  EXPECT_NE(descriptor->flags & MODULE_FLAG_REENTRANT, 0u);
  EXPECT_NE(descriptor->library, nullptr);
  SVC_HANDLE instance = 0;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "nll", "Loaded Null Device", &instance), SVC_OK);
  EXPECT_EQ(SvcStartInstance(instance, 0), SVC_OK);
  EXPECT_TRUE(CatalogLoaded());
  // The driver's switch has no case for this code and defers it; no handler further down takes it
  // either.
  EXPECT_EQ(SvcCallDriverByHandle(instance, 0x3000099, nullptr), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcCallDriverByHandle(instance, DCS_IOCMD_PHY_TEST_UNIT_READY, nullptr), SVC_OK);
  EXPECT_EQ(SvcReleaseInstance(instance), SVC_OK);
  // Checked while the module is still held, which shows that the last instance's end drops the
  // catalog, not the module's release.
  EXPECT_FALSE(CatalogLoaded());
  EXPECT_EQ(SvcReleaseModule(module, &descriptor), SVC_OK);
}

TEST_F(NullDeviceTest, AStartSetsTheNullDevicesBlockSizesAndRuns) {
  EXPECT_EQ(FactsOf(instance_).state & INSTANCE_LOAD_STATE_MASK, uint32_t{INSTANCE_RUNNING});
  // These four values come from the driver's own start, which runs after the device class's start
  // and replaces its sizes.
  EXPECT_EQ(device_->blockSize, 65536u);
  EXPECT_EQ(device_->logicalBlockSize, 65536u);
  EXPECT_EQ(device_->minimumBlockSize, 2048u);
  EXPECT_EQ(device_->maximumBlockSize, 65536u);
  EXPECT_TRUE(CatalogLoaded());
}

TEST_F(NullDeviceTest, TwoInstancesShareTheCatalogUntilTheLastStops) {
  SVC_HANDLE second = 0;
  _tagDCSDEV* secondDevice = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartNull("Null Device 2", &second, &secondDevice));
  EXPECT_NE(secondDevice, device_);
  EXPECT_EQ(SvcStopInstance(instance_), SVC_OK);
  EXPECT_EQ(FactsOf(instance_).state & INSTANCE_LOAD_STATE_MASK, uint32_t{INSTANCE_STOPPED});
  EXPECT_TRUE(CatalogLoaded());
  // The second drive has a lock and header blocks of its own, so stopping the first must not
  // disturb it.
  EXPECT_EQ(SvcCallDriverByHandle(second, DCS_IOCMD_PHY_TEST_UNIT_READY, nullptr), SVC_OK);
  EXPECT_EQ(SvcStopInstance(second), SVC_OK);
  EXPECT_FALSE(CatalogLoaded());
}

// Each case lacks one thing a start needs. The last has room for record and frame but 0 bytes for
// the driver's state, so the driver's start finds no state and answers SVC_BAD_ARGUMENT.
TEST_F(NullDeviceTest, AFailedStartEndsInState0AndAStopAfterItToo) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t dataSize;
  };
  const Case cases[] = {
      {"not a drive's class", DCS_CLASS_FORMATTER, PrvNllModule()->descriptor.instanceDataSize},
      {"no room for the device record", DCS_CLASS_PHY_TAPE, SVC_INSTANCE_RECORD_BYTES + 64},
      {"no room for the frame", DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES},
      {"no room behind the frame", DCS_CLASS_PHY_TAPE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES},
  };
  // Taken while the first instance runs, so its allocations are counted in. It is running again at
  // the start of each case, which keeps the number comparable.
  const uint32_t allocations = HandlesOf(HANDLE_TYPE_DCS_ALLOC);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE instance = 0;
    // A virtual instance takes its class, data size and handler from the call, which allows sizes
    // the registered descriptor would not give.
    ASSERT_EQ(SvcAllocateVirtualInstance(0, c.name, c.type, c.dataSize, PrvNllIoCommand, &instance),
              SVC_OK);
    instances_.push_back(instance);
    EXPECT_EQ(SvcStartInstance(instance, 0), SVC_BAD_ARGUMENT);
    _tagSYSINS* record = RecordOf(instance);
    EXPECT_EQ(FactsOf(instance).state & INSTANCE_LOAD_STATE_MASK, uint32_t{INSTANCE_STOPPED});
    EXPECT_EQ(HandlesOf(HANDLE_TYPE_DCS_ALLOC), allocations);  // no record was left set up
    // The first instance holds the catalog; the failed one gave its use back.
    EXPECT_EQ(SvcStopInstance(instance_), SVC_OK);
    // With the first instance stopped, a catalog still loaded would mean that the failed start had
    // kept its use of it.
    EXPECT_FALSE(CatalogLoaded());
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    // A stop sent after the failed start still ends in state 0.
    SUP_IGNORE_STATUS(SvcUpdateLoadState(record, INSTANCE_STOPPING));
    // Sent straight to the handler with the load state set by hand, as the instance never ran.
    SUP_IGNORE_STATUS(PrvNllIoCommand(record, IOCMD_STOP, nullptr));
    EXPECT_EQ(FactsOf(instance).state & INSTANCE_LOAD_STATE_MASK, uint32_t{INSTANCE_STOPPED});
    // The extra stop must not take away the use of the catalog that belongs to the first instance.
    EXPECT_TRUE(CatalogLoaded());
  }
}

TEST_F(NullDeviceTest, TheProbeAnswers0WithoutAnInstance) {
  EXPECT_EQ(PrvNllIoCommand(nullptr, IOCMD_AUTODETECT, nullptr), SVC_OK);
}

TEST_F(NullDeviceTest, CodesNoClassServesAnswer3) {
  // The driver answers none of these itself, so the status comes back through its deferral to the
  // device class.
  for (uint32_t code : {uint32_t{DCS_IOCMD_SCAN}, 0x3000099u, uint32_t{DCS_IOCMD_MOVE}}) {
    DCS_IOPB iopb;
    EXPECT_EQ(Simple(code, 0, &iopb), SVC_NOT_HANDLED) << std::hex << code;
  }
}

TEST_F(NullDeviceTest, EveryDeviceCommandOfADriveSucceeds) {
  const uint32_t codes[] = {
      DCS_IOCMD_START_ACCESS,
      DCS_IOCMD_STOP_ACCESS,
      DCS_IOCMD_RELEASE_UNIT,
      DCS_IOCMD_RESERVE_UNIT,
      DCS_IOCMD_PREVENT_REMOVAL,
      DCS_IOCMD_ALLOW_REMOVAL,
      DCS_IOCMD_PHY_LOAD,
      DCS_IOCMD_PHY_TEST_UNIT_READY,
      DCS_IOCMD_PHY_READY,
      DCS_IOCMD_PHY_CLOSE,
      DCS_IOCMD_PHY_OPEN,
      DCS_IOCMD_LOAD,
      DCS_IOCMD_TEST_UNIT_READY,
      DCS_IOCMD_WAIT_READY,
      DCS_IOCMD_OPEN,
      DCS_IOCMD_CLOSE,
      DCS_IOCMD_RETENSION,
      DCS_IOCMD_ERASE,
      DCS_IOCMD_GET_POSITION,
      DCS_IOCMD_SET_POSITION,
      DCS_IOCMD_WRITE_PROTECTED,
  };
  for (uint32_t code : codes) {
    DCS_IOPB iopb;
    // The argument 1 is read as the mode by an open and as the block index by a set position;
    // other commands here ignore it in the driver.
    EXPECT_EQ(Simple(code, 1, &iopb), SVC_OK) << std::hex << code;
  }
  DCS_IOPB iopb;
  ASSERT_EQ(Simple(DCS_IOCMD_WRITE_PROTECTED, 0, &iopb), SVC_OK);
  // The driver returns success without touching this word, so the 0 is the one the packet's setup
  // left there.
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_RESULT_FLAG), 0u);  // not protected
}

TEST_F(NullDeviceTest, TheMediaParametersSayANullMediumWithoutBootImage) {
  DCSMED media;
  // A known fill in every byte, padding included, lets the comparison below find a stray write
  // anywhere in the record.
  std::memset(&media, 0xAB, sizeof media);
  DCSMED before = media;
  DCS_IOPB iopb;
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
  // The record's address travels as a 64-bit number in the argument field, where the driver turns
  // it back into a pointer.
  bytes::PutU64(iopb.bytes + DCS_IOPB_ARGUMENT, reinterpret_cast<uintptr_t>(&media));
  ASSERT_EQ(DcsClsExecute(device_, &iopb), SVC_OK);
  EXPECT_EQ(media.physicalFormat, 2u);
  EXPECT_EQ(media.bootBlock, 0xFFFFFFFFu);
  EXPECT_EQ(media.mediaType, 0u);
  EXPECT_EQ(media.mediaKind, 25u);
  // Takes over the four fields that are meant to change; after that the two records must match
  // byte for byte.
  before.physicalFormat = media.physicalFormat;
  before.bootBlock = media.bootBlock;
  before.mediaType = media.mediaType;
  before.mediaKind = media.mediaKind;
  EXPECT_EQ(0, std::memcmp(&before, &media, sizeof media));  // nothing else is written
  // No record to fill.
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ_MEDIA_PARAMETERS), SVC_OK);
  // The fresh setup leaves no address in the argument, which the driver reads as a null pointer
  // and refuses.
  EXPECT_EQ(DcsClsExecute(device_, &iopb), SVC_BAD_ARGUMENT);
}

TEST_F(NullDeviceTest, TheFirstThreeBlocksWrittenAreReadBackAndTheFourthLeavesTheBuffer) {
  // Only mode 2 starts at block 1; mode 3, like any other, puts the index at 0.
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data = Pattern(4 * kSlot, 1);
  ASSERT_EQ(Write(kSlot, data), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 0), SVC_OK);
  for (uint32_t block = 0; block < 3; ++block) {
    DCS_IOPB_TRANSFER result{};
    // Asks for far more than a slot holds: the smallest of 65536, 65536 and 4096 is copied and
    // reported, so the block size comes back as 4096.
    const std::vector<uint8_t> back = Read(65536, 65536, nullptr, &result);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data() + block * kSlot, kSlot)) << block;
    EXPECT_EQ(back[kSlot], 0xEE);  // one header block, no more
    EXPECT_EQ(result.blocks, 1u);
    EXPECT_EQ(result.blockSize, kSlot);
  }
  const std::vector<uint8_t> fourth = Read(65536, 65536);
  // At index 3 the driver copies nothing, yet it reports success and still moves the index on to
  // 4.
  EXPECT_EQ(fourth, std::vector<uint8_t>(65536, 0xEE));
  EXPECT_EQ(Position(), 4u);
}

TEST_F(NullDeviceTest, AnAppendStartsAtBlock1AndKeepsBlock0) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> first = Pattern(2 * kSlot, 2);
  ASSERT_EQ(Write(kSlot, first), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 3), SVC_OK);
  // The open mode's compression bit does not change the mode.
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 0x80000 | 2), SVC_OK);
  // The driver keeps only the low 8 bits of the mode: 0x80002 becomes 2, an append.
  EXPECT_EQ(Position(), 1u);
  std::vector<uint8_t> second = Pattern(kSlot, 3);
  ASSERT_EQ(Write(kSlot, second), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 0), SVC_OK);
  EXPECT_EQ(0, std::memcmp(Read(kSlot, kSlot).data(), first.data(), kSlot));
  // The read before this one moved the index from 0 to 1, so this one gets the appended block; the
  // two checks cannot change places.
  EXPECT_EQ(Read(kSlot, kSlot), second);
}

TEST_F(NullDeviceTest, ThePositionCountsEveryBlockWrittenBeyondTheHeaders) {
  struct Case {
    uint32_t writes;
    uint32_t blocksPerWrite;
  };
  // The cases end inside the slots, exactly at their end and beyond them; two writes of 500 blocks
  // must give position 1000.
  const Case cases[] = {{1, 1}, {1, 3}, {5, 1}, {2, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writes << " x " << c.blocksPerWrite);
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
    std::vector<uint8_t> data = Pattern(uint64_t{c.blocksPerWrite} * 2048, 4);
    for (uint32_t i = 0; i < c.writes; ++i) ASSERT_EQ(Write(2048, data), SVC_OK);
    EXPECT_EQ(Position(), c.writes * c.blocksPerWrite);
    ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 3), SVC_OK);
  }
}

TEST_F(NullDeviceTest, EraseRetensionAndStopClearWhatTheySay) {
  struct Case {
    const char* name;
    uint32_t clearedBytes;
  };
  // Erase clears all three slots, 12288 bytes; retension and stop clear 512 bytes of the first
  // slot and leave everything after them.
  const Case cases[] = {{"erase", 3 * kSlot}, {"retension", 512}, {"stop", 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
    std::vector<uint8_t> data = Pattern(3 * kSlot, 5);
    ASSERT_EQ(Write(kSlot, data), SVC_OK);
    if (std::string(c.name) == "erase") {
      ASSERT_EQ(Simple(DCS_IOCMD_ERASE), SVC_OK);
    }
    if (std::string(c.name) == "retension") {
      ASSERT_EQ(Simple(DCS_IOCMD_RETENSION), SVC_OK);
    }
    if (std::string(c.name) == "stop") {
      // The slots lie in the instance's data, which outlasts a stop, so the blocks can be read
      // again after the new start.
      ASSERT_EQ(SvcStopInstance(instance_), SVC_OK);
      ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
      ASSERT_EQ(device_->common.magic, DCS_RECORD_MAGIC_DEVICE);
    }
    ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 1), SVC_OK);
    std::vector<uint8_t> back;
    for (uint32_t block = 0; block < 3; ++block) {
      const std::vector<uint8_t> one = Read(kSlot, kSlot);
      back.insert(back.end(), one.begin(), one.end());
    }
    for (uint32_t at = 0; at < back.size(); ++at) {
      // For a limit of 512, byte 511 must be 0 and byte 512 must still be the one written.
      ASSERT_EQ(back[at], at < c.clearedBytes ? 0 : data[at]) << at;
    }
    ASSERT_EQ(Simple(DCS_IOCMD_CLOSE, 1), SVC_OK);
  }
}

// Buffers are exactly as long as the transfer, so that a copy past them shows under ASan.
TEST_F(NullDeviceTest, SmallBlocksKeepTheirOwnBytesPerSlotAndReadsStayInTheirBuffer) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data = Pattern(4 * 2048, 6);
  // Block i goes to slot i from offset i * 2048 of the data, so slot 1 gets bytes 2048 to 4095 and
  // zeros in its second half.
  ASSERT_EQ(Write(2048, data), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 0), SVC_OK);
  for (uint32_t block = 0; block < 3; ++block) {
    DCS_IOPB_TRANSFER result{};
    const std::vector<uint8_t> back = Read(2048, 2048, nullptr, &result);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data() + block * 2048, 2048)) << block;
    EXPECT_EQ(result.blockSize, 2048u);
    EXPECT_EQ(result.blocks, 1u);
  }
  // A larger read of a slot filled by a small block shows the block and zeros after it.
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 1), SVC_OK);
  const std::vector<uint8_t> whole = Read(kSlot, kSlot);
  EXPECT_EQ(0, std::memcmp(whole.data(), data.data() + 2048, 2048));
  EXPECT_EQ(std::vector<uint8_t>(whole.begin() + 2048, whole.end()), std::vector<uint8_t>(2048, 0));
  // A write of a single small block reads only its own bytes.
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 2), SVC_OK);
  std::vector<uint8_t> one = Pattern(2048, 9);
  ASSERT_EQ(Write(2048, one), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 2), SVC_OK);
  EXPECT_EQ(Read(2048, 2048), one);
}

TEST_F(NullDeviceTest, TransfersWithoutABufferAreRefusedWhereBytesWouldMove) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  // The refusal comes before the index moves, so the read that follows is also tried at block 0,
  // where bytes would have to be copied.
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, kSlot, 1, nullptr, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(Transfer(DCS_IOCMD_READ, kSlot, 1, nullptr, kSlot), SVC_BAD_ARGUMENT);
  // Beyond the header blocks nothing is copied, so nothing is needed.
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 3), SVC_OK);
  EXPECT_EQ(Transfer(DCS_IOCMD_WRITE, kSlot, 1, nullptr, 0), SVC_OK);
  EXPECT_EQ(Position(), 4u);
}

// Reading the index and storing the advanced one happen under one lock; without it two threads
// could start from the same index and one write would be lost from the count.
TEST_F(NullDeviceTest, WritesFromManyThreadsAreEachCountedOnce) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kWrites = 2000;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> failures{0};
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> data = Pattern(2 * 2048, static_cast<uint8_t>(t));
      for (uint32_t i = 0; i < kWrites; ++i) {
        // Failures are added up in an atomic and judged after the join, so one failing call does
        // not end its thread's run.
        if (Transfer(DCS_IOCMD_WRITE, 2048, 2, data.data(), 0) != SVC_OK) ++failures;
        DCS_IOPB iopb;
        SUP_IGNORE_STATUS(DcsClsSetupIopb(&iopb, DCS_IOCMD_GET_POSITION));
        if (DcsClsExecute(device_, &iopb) != SVC_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0u);
  // 8 threads with 2000 writes of 2 blocks each make 32000; the position queries in between add
  // nothing.
  EXPECT_EQ(Position(), kThreads * kWrites * 2);
}

TEST_F(NullDeviceTest, ThePositionStopsAtTheTopInsteadOfWrappingOntoTheHeaders) {
  ASSERT_EQ(Simple(DCS_IOCMD_OPEN, 3), SVC_OK);
  std::vector<uint8_t> data = Pattern(kSlot, 7);
  ASSERT_EQ(Write(kSlot, data), SVC_OK);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 0xFFFFFFFE), SVC_OK);
  std::vector<uint8_t> other = Pattern(4 * kSlot, 8);
  ASSERT_EQ(Write(kSlot, other), SVC_OK);
  // From 0xFFFFFFFE there is room for one more block, and four are written, so the index is held
  // at the top. Plain addition would have given 2, a header block.
  EXPECT_EQ(Position(), 0xFFFFFFFFu);
  ASSERT_EQ(Simple(DCS_IOCMD_SET_POSITION, 0), SVC_OK);
  // Still the block of seed 7: the write near the top began beyond the slots and copied nothing
  // into them.
  EXPECT_EQ(Read(kSlot, kSlot), data);
}

}  // namespace
