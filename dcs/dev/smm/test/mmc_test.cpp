// The optical driver's MMC command layer against a scripted drive: the CDBs it sends, how it
// reads capabilities, disc, format and track information and write speeds, and the retry
// rules of its block transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kernel_services.h"
#include "mmc_drive.h"
#include "thread_int.h"

namespace {

using mmc_test::Configuration;
using mmc_test::Drive;
using mmc_test::Feature;
using mmc_test::Profiles;
using mmc_test::Put2;
using mmc_test::Put4;
using mmc_test::Reply;

// The test clock: time passes only by the pauses of the driver and its command library.
uint32_t g_now = 0;
// The length of each pause in order; the retry test adds them up to compare the time waited.
std::vector<uint32_t> g_pauses;
uint64_t TestNow(void*) {
  return g_now;
}
// Moving the clock by the pause lets time limits of 30 s and 90 s run out without real waiting. If
// the clock stood still, a loop that ends by elapsed time would not reach its limit.
void TestDelay(uint32_t milliseconds, void*) {
  g_pauses.push_back(milliseconds);
  g_now += milliseconds;
}

class MmcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    // The hooks go in once the kernel services run and come out before they stop. The clock and
    // the sleep belong together, because the second moves what the first reports.
    PrvSetKernelClock(TestNow, nullptr);
    PrvSetKernelSleep(TestDelay, nullptr);
    // Both are globals of this file, so they are set back for each test.
    g_now = 1000;
    g_pauses.clear();
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    PrvSetKernelClock(nullptr, nullptr);
    KernelServices::Stop();
  }
  _tagSmmDevice* dev() { return drive_.device(); }
  // Needs at least one command sent; on an empty list back() is undefined.
  const mmc_test::Sent& Last() { return drive_.sent().back(); }
  Drive drive_;
};

// Takes plain integers so that the tables below can write CDB bytes without a cast for each one.
std::vector<uint8_t> Cdb(std::initializer_list<int> bytes) {
  std::vector<uint8_t> cdb;
  for (int b : bytes) cdb.push_back(static_cast<uint8_t>(b));
  return cdb;
}

TEST_F(MmcTest, EachRoutineSendsItsCommand) {
  struct Case {
    const char* name;
    std::function<uint32_t(_tagSmmDevice*)> call;
    // Only as many bytes as listed here are compared, so a case may leave out the tail of the CDB.
    std::vector<uint8_t> cdb;  // the leading CDB bytes
    uint32_t timeout;
    uint32_t retry;
    uint32_t direction;
    uint32_t length;
  };
  // Static, so that the lambdas without a capture can use it, and large enough for the longest
  // answer asked for.
  static uint8_t buffer[SMM_CONFIG_BYTES];
  _tagMEDIA_FEATURES features{};
  // The answer length stands in the CDB too: 8192 is 0x2000, 162 is 0xA2, 2052 is 0x0804. Write
  // speeds ask for a number of descriptors instead: 0x3C is 60, and 8 + 60 * 16 = 968 bytes.
  // Commands that change the medium or the drive carry retry 0. A blank type of 9 is sent as 1 and
  // has half the time-out of a full blank.
  const Case cases[] = {
      {"capabilities", [](_tagSmmDevice* d) { return LclGetDeviceFeatures(d); },
       Cdb({0x46, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0}), 60000, 0, SCS_DIR_IN, 8192},
      {"medium capabilities",
       [&](_tagSmmDevice* d) { return PrvSmm_GetMediaFeatures(d, &features); },
       Cdb({0x46, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0}), 60000, 1, SCS_DIR_IN, 8192},
      {"disc information", [&](_tagSmmDevice* d) { return PrvSmm_GetMediaInfo(d, &features); },
       Cdb({0x51, 0, 0, 0, 0, 0, 0, 0x00, 0xA2, 0}), 60000, 1, SCS_DIR_IN, 162},
      {"format capacities", [&](_tagSmmDevice* d) { return PrvSmm_GetMediaFormat(d, &features); },
       Cdb({0x23, 0, 0, 0, 0, 0, 0, 0x00, 0xFC, 0}), 60000, 1, SCS_DIR_IN, 252},
      {"track information",
       [](_tagSmmDevice* d) {
         // The length goes in as the buffer size and comes back as what was read, so it has to be
         // a variable.
         uint32_t length = 48;
         return PrvSmm_GetTrackInfo(d, 0x0102, buffer, &length);
       },
       Cdb({0x52, 1, 0, 0, 0x01, 0x02, 0, 0x00, 0x30, 0}), 60000, 1, SCS_DIR_IN, 48},
      {"DVD structure",
       [](_tagSmmDevice* d) { return PrvSmm_ReadDvdStructure(d, 0xFF, 7, 1, buffer); },
       Cdb({0xAD, 0, 0, 0, 0, 7, 1, 0xFF, 0x08, 0x04, 0, 0}), 60000, 1, SCS_DIR_IN, 2052},
      {"full blank", [](_tagSmmDevice* d) { return PrvSmm_Blank(d, 0, 0); },
       Cdb({0xA1, 0, 0, 0, 0, 0}), 3600000, 0, SCS_DIR_NONE, 0},
      {"minimal blank", [](_tagSmmDevice* d) { return PrvSmm_Blank(d, 9, 0x10); },
       Cdb({0xA1, 1, 0, 0, 0, 0x10}), 1800000, 0, SCS_DIR_NONE, 0},
      {"format unit",
       [](_tagSmmDevice* d) {
         _tagFORMAT_MM_DESCRIPTOR descriptor{};
         // The descriptor is sent as 12 bytes of data; the CDB itself does not carry the block
         // count.
         SmmSetFormatDescriptor(&descriptor, 1000, 0x26, 0);
         return PrvSmm_FormatUnit(d, &descriptor);
       },
       Cdb({0x04, 0x11, 0, 0, 0, 0}), 3600000, 0, SCS_DIR_OUT, 12},
      {"close track", [](_tagSmmDevice* d) { return PrvSmm_CloseTrack(d, 7); },
       Cdb({0x5B, 0, 1, 0, 0, 7, 0, 0, 0, 0}), 300000, 0, SCS_DIR_NONE, 0},
      {"close session", [](_tagSmmDevice* d) { return PrvSmm_CloseSession(d); },
       Cdb({0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}), 1800000, 0, SCS_DIR_NONE, 0},
      {"synchronize cache", [](_tagSmmDevice* d) { return PrvSmm_FlushCache(d); },
       Cdb({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 300000, 1, SCS_DIR_NONE, 0},
      {"write speeds", [](_tagSmmDevice* d) { return PrvSmm_GetDeviceSpeeds(d, buffer, 176); },
       Cdb({0xAC, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x3C, 3, 0}), 60000, 1, SCS_DIR_IN, 968},
      {"set speed",
       [](_tagSmmDevice* d) {
         // The rate 7056 goes out as 0x1B90, and the fastest setting as 0xFFFF in place of its
         // zero rate.
         const _tagMEDIA_SPEED_PAIR pair{SMM_SPEED_FASTEST, 0, 40, 7056, 0};
         return PrvSmm_SpeedSetInDevice(d, &pair);
       },
       Cdb({0xBB, 0, 0x1B, 0x90, 0xFF, 0xFF}), 60000, 0, SCS_DIR_NONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new drive for each case, because some routines leave marks on the device record that would
    // change later commands.
    Drive drive;
    // The script is empty, so the drive reports success without data and some routines may reject
    // that answer. Only the command sent is compared, so the status does not matter.
    SUP_IGNORE_STATUS(c.call(drive.device()));
    ASSERT_FALSE(drive.sent().empty());
    const mmc_test::Sent& sent = drive.sent().front();
    EXPECT_EQ(std::vector<uint8_t>(sent.cdb.begin(), sent.cdb.begin() + c.cdb.size()), c.cdb);
    EXPECT_EQ(sent.timeout, c.timeout);
    EXPECT_EQ(sent.retry, c.retry);
    EXPECT_EQ(sent.direction, c.direction);
    EXPECT_EQ(sent.length, c.length);
  }
}

TEST_F(MmcTest, TheFormatDescriptorCarriesCountTypeAndParameter) {
  _tagFORMAT_MM_DESCRIPTOR descriptor{};
  // The count goes in big-endian at bytes 4 to 7. The type is shifted left by two, so 0x13 becomes
  // 0x4C, and the parameter fills the last three bytes. The 8 in byte 3 is the length of the
  // descriptor that follows the 4-byte header.
  SmmSetFormatDescriptor(&descriptor, 0x01020304, 0x13, 0x000010);
  const uint8_t golden[12] = {0, 0, 0, 8, 1, 2, 3, 4, 0x13 << 2, 0, 0, 0x10};
  EXPECT_EQ(std::memcmp(descriptor.bytes, golden, sizeof golden), 0);
}

TEST_F(MmcTest, DriveCapabilitiesComeFromTheProfilesAndFeatures) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    uint32_t status;
    uint32_t mask;
    uint32_t blockSize;
    uint32_t polling;
  };
  // Bytes 2 and 3 hold the block size: 0x1000 is 4096 and 0x0400 is 1024.
  const std::vector<uint8_t> random4096 = {0, 0, 0x10, 0, 0, 32, 0, 0};
  const std::vector<uint8_t> random1024 = {0, 0, 0x04, 0, 0, 32, 0, 0};
  // A drive's mask joins what all known profiles allow, current or not: 0x0009 is not current here
  // and still adds 0x0084. A reported block size may lower the usual 2048 but not raise it. With
  // no known profile the mask stays 0 and the call fails.
  const Case cases[] = {
      {"only the unknown marker",
       {Profiles({{0xFFFF, false}, {0x001A, true}})},
       SMM_ST_NO_KNOWN_PROFILE,
       0,
       2048,
       0},
      {"unknown profiles", {Profiles({{0x0040, true}})}, SMM_ST_NO_KNOWN_PROFILE, 0, 2048, 0},
      {"a DVD+RW and CD-R writer",
       {Profiles({{0x001A, true}, {0x0009, false}})},
       SVC_OK,
       0x8208 | 0x0084,
       2048,
       0},
      {"DDCD profiles class as CD", {Profiles({{0x0022, false}})}, SVC_OK, 0x0088, 2048, 0},
      {"a reported size of 4096 keeps 2048",
       {Profiles({{0x0012, true}}), Feature{0x0010, true, random4096}},
       SVC_OK,
       0x8408 | 0x2,
       2048,
       0},
      {"a reported size of 1024 is taken",
       {Profiles({{0x0012, true}}), Feature{0x0010, true, random1024}},
       SVC_OK,
       0x8408 | 0x2,
       1024,
       0},
      {"morphing turns media event polling on",
       {Profiles({{0x0008, true}}), Feature{0x0002, true, {0, 0, 0, 0}}},
       SVC_OK,
       0x0081,
       2048,
       1},
      {"a DVD+R dual-layer writer",
       {Profiles({{0x001B, true}}), Feature{0x003B, true, {1, 0, 0, 0}}},
       SVC_OK,
       0x8204 | 0x8101 | 0x0004,
       2048,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    drive.Script(Reply{SVC_OK, Configuration(0x001A, c.features), -1, {}});
    EXPECT_EQ(LclGetDeviceFeatures(drive.device()), c.status);
    EXPECT_EQ(drive.device()->capabilityMask, c.mask);
    EXPECT_EQ(drive.device()->logicalBlockSize, c.blockSize);
    EXPECT_EQ(drive.device()->mediaEventPolling, c.polling);
    // The record keeps the complement of the profile named in the answer's header, and does so
    // even when the list holds no known profile.
    EXPECT_EQ(drive.device()->lastProfile, ~uint32_t{0x001A});
    // The shared I/O buffer must be given back on the failing paths too, or the next command that
    // wants it could not have it.
    EXPECT_FALSE(drive.device()->ioBufferInUse.load());
  }
}

TEST_F(MmcTest, ADriveWithoutConfigurationIsACdReaderAndIsNotAskedAgain) {
  // Both refusals mean that the drive does not know the command. This is turned into success with
  // a fixed mask, so callers need no special case.
  for (uint32_t refusal : {uint32_t{SMM_ST_NOT_SUPPORTED}, uint32_t{SMM_ST_ILLEGAL_REQUEST}}) {
    SCOPED_TRACE(refusal);
    Drive drive;
    drive.Script(refusal, 1);
    EXPECT_EQ(LclGetDeviceFeatures(drive.device()), SVC_OK);
    EXPECT_EQ(drive.device()->capabilityMask, uint32_t{SMM_MASK_UNIDENTIFIED});
    EXPECT_TRUE(drive.device()->noGetConfiguration);
    // The second call and the medium query are both answered from the mark on the device, which is
    // why one command is sent in all.
    EXPECT_EQ(LclGetDeviceFeatures(drive.device()), SVC_OK);
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive.device(), &features);
    EXPECT_EQ(PrvSmm_GetMediaFeatures(drive.device(), &features), SVC_OK);
    EXPECT_EQ(features.mask, uint32_t{SMM_MASK_UNIDENTIFIED});
    EXPECT_EQ(drive.sent().size(), 1u);
  }
  // Another failure is passed on and marks nothing.
  Drive drive;
  // 4040 does not say that the command is unknown, so the drive must be asked again next time; a
  // mark here would fix the capabilities for good.
  drive.Script(4040, 1);
  EXPECT_EQ(LclGetDeviceFeatures(drive.device()), 4040u);
  EXPECT_FALSE(drive.device()->noGetConfiguration);
  // Without the I/O buffer nothing is sent.
  Drive unbuffered;
  unbuffered.device()->ioBuffer = nullptr;
  EXPECT_EQ(LclGetDeviceFeatures(unbuffered.device()), uint32_t{SMM_ST_NO_IO_BUFFER});
  EXPECT_TRUE(unbuffered.sent().empty());
}

TEST_F(MmcTest, AnAnswerWithoutAUsableListMarksTheCommand) {
  struct Case {
    std::vector<uint8_t> answer;
    int32_t moved;
  };
  std::vector<uint8_t> header(8, 0);
  std::vector<uint8_t> declaresLittle = Configuration(0x1A, {Profiles({{0x1A, true}})});
  // The declared length is set to the 8 header bytes, so the list that follows is present in the
  // data but does not count.
  Put4(declaresLittle, 0, 8);
  // Three ways to have no list: only half the header moved, a length that ends at the header, and
  // 20 of 28 bytes moved, which leaves 12 after the header, too few for the walk.
  const Case cases[] = {{header, 4}, {declaresLittle, -1}, {Configuration(0x1A, {}), 20}};
  for (const Case& c : cases) {
    Drive drive;
    drive.Script(Reply{SVC_OK, c.answer, c.moved, {}});
    EXPECT_EQ(LclGetDeviceFeatures(drive.device()), uint32_t{SMM_ST_NO_KNOWN_PROFILE});
    // Unlike a refusal, this fails and leaves the mask at 0, but it marks the command as not worth
    // sending again in the same way.
    EXPECT_TRUE(drive.device()->noGetConfiguration);
    EXPECT_EQ(drive.device()->capabilityMask, 0u);
  }
}

TEST_F(MmcTest, MediumCapabilitiesTakeCurrentFeaturesAndTheirFamilies) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    uint32_t status;
    uint32_t mask;
    BlockingFactor write;
    uint32_t layers;
  };
  // Byte 5 gives the packet length, 32 blocks.
  const std::vector<uint8_t> packet32 = {0, 0, 0, 0, 0, 32, 0, 0};
  // For a medium only the current profile counts, unlike for a drive: a CD-R in a CD-RW drive
  // gives 0x0084, without the 0x08 of profile 0x000A. Feature 0x0026 sets fixed packets and 0x002C
  // single ones, both 32 blocks long. A list without a current profile means that no medium is in,
  // which is a different status from a list with no known profile.
  const Case cases[] = {
      {"a CD-R in a CD-RW drive",
       {Profiles({{0x000A, false}, {0x0009, true}})},
       SVC_OK,
       0x0084,
       BlockingFactor(),
       1},
      {"a DDCD-R classes as CD-R",
       {Profiles({{0x0021, true}})},
       SVC_OK,
       0x0084,
       BlockingFactor(),
       1},
      {"restricted overwrite sets fixed packets",
       {Profiles({{0x0013, true}}), Feature{0x0026, true, packet32}},
       SVC_OK,
       0x9408,
       BlockingFactor(32, MEDIA_BLOCKING_MODE_FIXED),
       1},
      {"rigid restricted overwrite sets single packets",
       {Profiles({{0x0013, true}}), Feature{0x002C, true, packet32}},
       SVC_OK,
       0x9408,
       BlockingFactor(32, MEDIA_BLOCKING_MODE_SINGLE),
       1},
      {"a feature neither current nor of the medium's family is skipped",
       {Profiles({{0x001A, true}}), Feature{0x0026, false, packet32}},
       SVC_OK,
       0x8208,
       BlockingFactor(),
       1},
      {"a dual-layer DVD+R",
       {Profiles({{0x001B, true}}), Feature{0x003B, true, {1, 0, 0, 0}}},
       SVC_OK,
       0x8204 | 0x0100 | 0x0001 | 0x0004,
       BlockingFactor(),
       2},
      {"no current profile: no medium",
       {Profiles({{0x001A, false}})},
       SMM_ST_NO_MEDIUM,
       0,
       BlockingFactor(),
       1},
      {"no known profile",
       {Profiles({{0x0050, true}})},
       SMM_ST_NO_KNOWN_PROFILE,
       0,
       BlockingFactor(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    // The last profile seen is set to 0x0009 and the answer's header names 0x0013, so each case
    // must report a change, including the two that fail.
    drive.device()->lastProfile = ~uint32_t{0x0009};
    _tagMEDIA_FEATURES features{};
    // Sets the starting values, such as one layer and no write blocking, that the expectations
    // rely on where no feature changes them.
    PrvSmm_InitMediaFeatures(drive.device(), &features);
    drive.Script(Reply{SVC_OK, Configuration(0x0013, c.features), -1, {}});
    EXPECT_EQ(PrvSmm_GetMediaFeatures(drive.device(), &features), c.status);
    EXPECT_EQ(features.mask, c.mask);
    EXPECT_EQ(features.writeFactor.GetMode(), c.write.GetMode());
    EXPECT_EQ(features.writeFactor.GetLength(), c.write.GetLength());
    EXPECT_EQ(features.layers, c.layers);
    EXPECT_EQ(features.profileChanged, 1u);
    EXPECT_EQ(drive.device()->lastProfile, ~uint32_t{0x0013});
  }
}

TEST_F(MmcTest, DiscInformationIsReadWithinTheAnswer) {
  std::vector<uint8_t> answer(34, 0);
  Put2(answer, 0, 32);
  // The counts are split over two separate bytes: 0x01 from byte 9 and 0x02 from byte 4 make
  // 0x102, or 258 sessions. The last track is put together the same way from bytes 11 and 6.
  answer[3] = 1;      // first track
  answer[4] = 0x02;   // sessions, low byte
  answer[9] = 0x01;   // sessions, high byte
  answer[6] = 0x05;   // last track, low
  answer[11] = 0x01;  // last track, high
  answer[7] = 0xC0;   // identification and barcode valid
  Put4(answer, 12, 0xCAFEF00D);
  std::memcpy(answer.data() + 24, "BARCODE8", 8);
  Drive drive;
  _tagMEDIA_FEATURES features{};
  drive.Script(Reply{SVC_OK, answer, -1, {}});
  ASSERT_EQ(PrvSmm_GetMediaInfo(drive.device(), &features), SVC_OK);
  EXPECT_EQ(features.sessions, 0x102u);
  EXPECT_EQ(features.firstTrack, 1u);
  EXPECT_EQ(features.lastTrack, 0x105u);
  EXPECT_EQ(features.discIdValid, 1u);
  EXPECT_EQ(features.discId, 0xCAFEF00Du);
  EXPECT_EQ(features.barcodeValid, 1u);
  EXPECT_EQ(std::memcmp(features.barcode, "BARCODE8", 8), 0);
  // Fewer bytes moved than declared: the barcode is not there, the identification is.
  drive.Script(Reply{SVC_OK, answer, 20, {}});
  // With 20 bytes moved, the identification at bytes 12-15 is inside and the barcode at 24-31 is
  // not. The same record is used again, so its barcode mark must be cleared and not merely left
  // unset.
  ASSERT_EQ(PrvSmm_GetMediaInfo(drive.device(), &features), SVC_OK);
  EXPECT_EQ(features.discIdValid, 1u);
  EXPECT_EQ(features.barcodeValid, 0u);
  // Under 12 bytes following the length: 4024.
  Put2(answer, 0, 11);
  drive.Script(Reply{SVC_OK, answer, -1, {}});
  EXPECT_EQ(PrvSmm_GetMediaInfo(drive.device(), &features), uint32_t{SMM_ST_SHORT_ANSWER});
  // The declared length is made good again, so that this time only the 10 bytes moved are too few.
  Put2(answer, 0, 32);
  drive.Script(Reply{SVC_OK, answer, 10, {}});
  EXPECT_EQ(PrvSmm_GetMediaInfo(drive.device(), &features), uint32_t{SMM_ST_SHORT_ANSWER});
}

// Builds a 4-byte header and 8 bytes for each descriptor: block count, type shifted left by two,
// and a 24-bit parameter. The list length is a single byte, which limits a list to 31 descriptors.
std::vector<uint8_t> FormatList(const std::vector<std::array<uint32_t, 3>>& descriptors) {
  std::vector<uint8_t> answer(4 + descriptors.size() * 8, 0);
  answer[3] = static_cast<uint8_t>(descriptors.size() * 8);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const auto& [blocks, type, parameter] = descriptors[i];
    Put4(answer, 4 + i * 8, blocks);
    answer[4 + i * 8 + 4] = static_cast<uint8_t>(type << 2);
    answer[4 + i * 8 + 5] = static_cast<uint8_t>(parameter >> 16);
    Put2(answer, 4 + i * 8 + 6, parameter & 0xFFFF);
  }
  return answer;
}

TEST_F(MmcTest, FormatCapacitiesSetCapacityBlockSizeAndPackets) {
  struct Case {
    const char* name;
    std::vector<std::array<uint32_t, 3>> descriptors;
    bool mediaOpen;
    uint32_t capacity;
    uint32_t packet;
    uint32_t blockSize;
  };
  // Capacity and block size are chosen apart from each other: 7000 blocks come from the second
  // descriptor, 1024 bytes from the third, since 512 is not taken. When no descriptor is used the
  // capacity keeps its starting value 0xFFFFFFFF. For type 0x13 the parameter is a packet size,
  // and 32 does not replace the larger 256.
  const Case cases[] = {
      {"19 blocks are ignored, 20 taken", {{19, 0, 2048}, {20, 0, 2048}}, false, 20, 256, 2048},
      {"the largest capacity wins",
       {{5000, 0, 2048}, {7000, 0, 512}, {6000, 0, 1024}},
       false,
       7000,
       256,
       1024},
      {"a block length of 4096 keeps 2048", {{5000, 0, 4096}}, false, 5000, 256, 2048},
      {"type 0x26 drops the packet size", {{5000, 0x26, 0}}, false, 5000, 0, 2048},
      {"packets only while a medium is open", {{1000, 0x13, 32}}, false, 1000, 256, 2048},
      {"no packet size change downwards", {{1000, 0x13, 32}}, true, 1000, 256, 2048},
      {"an unknown type is skipped", {{1000, 0x20, 0}}, false, 0xFFFFFFFF, 256, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive.device(), &features);
    // Whether a medium is open is read from this pointer on the device record, and packet sizes
    // count only when it is set.
    if (c.mediaOpen) drive.device()->openMedia = &features;
    drive.Script(Reply{SVC_OK, FormatList(c.descriptors), -1, {}});
    ASSERT_EQ(PrvSmm_GetMediaFormat(drive.device(), &features), SVC_OK);
    EXPECT_EQ(features.capacity, c.capacity);
    EXPECT_EQ(features.packetSize, c.packet);
    EXPECT_EQ(features.blockSize, c.blockSize);
  }
}

TEST_F(MmcTest, APacketSizeOfAnOpenMediumCutsTheCapacityToWholePackets) {
  Drive drive;
  _tagMEDIA_FEATURES features{};
  PrvSmm_InitMediaFeatures(drive.device(), &features);
  // Below the 32 that the drive will report, because a packet size is only ever raised.
  features.packetSize = 16;
  // A medium that takes whole packets where it can: the larger packet joins its factors.
  features.readFactor = BlockingFactor(16, MEDIA_BLOCKING_MODE_PREFERRED);
  features.writeFactor = BlockingFactor(16, MEDIA_BLOCKING_MODE_FIXED);
  drive.device()->openMedia = &features;
  drive.Script(Reply{SVC_OK, FormatList({{1000, 0x10, 32}}), -1, {}});
  ASSERT_EQ(PrvSmm_GetMediaFormat(drive.device(), &features), SVC_OK);
  EXPECT_EQ(features.packetSize, 32u);
  // 1000 blocks hold 31 whole packets of 32, which is 992; the last 8 could not be written as a
  // full packet. The factors take the new length and keep their modes.
  EXPECT_EQ(features.capacity, 992u);
  EXPECT_EQ(features.writeFactor.GetLength(), 32u);
  EXPECT_EQ(features.writeFactor.GetMode(), uint32_t{MEDIA_BLOCKING_MODE_FIXED});
  EXPECT_EQ(features.readFactor.GetLength(), 32u);
  EXPECT_EQ(features.readFactor.GetMode(), uint32_t{MEDIA_BLOCKING_MODE_PREFERRED});
  // A descriptor count past what was moved reads only what was.
  std::vector<uint8_t> cut = FormatList({{3000, 0, 2048}, {9000, 0, 2048}});
  // 12 bytes are the header and one descriptor, so the 9000 blocks of the second are not seen
  // although the list length declares them. The descriptor left has type 0 and brings no packet
  // size, so 3000 is not cut to a multiple of 32.
  drive.Script(Reply{SVC_OK, cut, 12, {}});
  ASSERT_EQ(PrvSmm_GetMediaFormat(drive.device(), &features), SVC_OK);
  EXPECT_EQ(features.capacity, 3000u);
}

TEST_F(MmcTest, TrackInformationLengthFollowsTheAnswer) {
  uint8_t buffer[64] = {0xEE, 0xEE};
  Drive drive;
  // One byte under the 40 of a track answer. Nothing is sent, the buffer is cleared and the call
  // still succeeds, so the status alone does not show that a track was read.
  uint32_t length = 39;
  EXPECT_EQ(PrvSmm_GetTrackInfo(drive.device(), 1, buffer, &length), SVC_OK);
  EXPECT_EQ(length, 39u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(drive.sent().empty());
  std::vector<uint8_t> answer(48, 0);
  Put2(answer, 0, 46);
  drive.Script(Reply{SVC_OK, answer, -1, {}});
  length = 48;
  ASSERT_EQ(PrvSmm_GetTrackInfo(drive.device(), 1, buffer, &length), SVC_OK);
  // The length returned does not count the two bytes of the length field: 48 bytes moved give 46.
  EXPECT_EQ(length, 46u);
  drive.Script(Reply{SVC_OK, answer, 30, {}});
  length = 48;
  ASSERT_EQ(PrvSmm_GetTrackInfo(drive.device(), 1, buffer, &length), SVC_OK);
  EXPECT_EQ(length, 28u);  // the bytes after the length field that came
  // Asking for a track that does not exist is how a walk over the tracks finds its end, so the
  // refusal becomes success with length 0.
  drive.Script(SMM_ST_ILLEGAL_REQUEST, 1);
  length = 48;
  EXPECT_EQ(PrvSmm_GetTrackInfo(drive.device(), 99, buffer, &length), SVC_OK);
  EXPECT_EQ(length, 0u);
}

TEST_F(MmcTest, WriteParametersFollowTheChoice) {
  struct Case {
    uint32_t choice;
    uint8_t byte2;
    uint8_t byte3;
    uint32_t packet;  // the open medium's packet size afterwards
  };
  // The low four bits of byte 2 carry the write type: 1, 2 and 0. Only track-at-once leaves the
  // open medium's packet size at 16; the other two take over the 32 that the drive reports in the
  // page.
  const Case cases[] = {{SMM_WRITE_TAO, 0x41, 0xC4, 16},
                        {SMM_WRITE_SAO, 0x62, 0xC4, 32},
                        {SMM_WRITE_PACKET, 0x40, 0xE5, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    Drive drive;
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive.device(), &features);
    features.packetSize = 16;
    drive.device()->openMedia = &features;
    std::vector<uint8_t> sensed(SMM_MODE_PAGE5_BYTES, 0);
    // The page begins after an 8-byte header, so page byte n is answer byte 8 + n. That holds for
    // the page code here and for the bytes compared below.
    sensed[8] = 0x05;
    sensed[9] = 0x32;
    sensed[16] = 0x7F;     // page byte 8, cleared
    Put4(sensed, 18, 32);  // page bytes 10-13: the packet size
    drive.Script(Reply{SVC_OK, sensed, -1, {}});
    ASSERT_EQ(PrvSmm_SelectMediaWriteMode(drive.device(), c.choice), SVC_OK);
    // The page is read first and then sent back changed, so what the drive reported in the other
    // bytes can be kept.
    ASSERT_EQ(drive.sent().size(), 2u);
    EXPECT_EQ(drive.sent()[0].cdb[0], 0x5A);
    // The mask removes the upper two bits, which choose the kind of values asked for and are not
    // part of the page code.
    EXPECT_EQ(drive.sent()[0].cdb[2] & 0x3F, 0x05);
    const mmc_test::Sent& select = drive.sent()[1];
    EXPECT_EQ(select.cdb[0], 0x55);
    ASSERT_EQ(select.out.size(), size_t{SMM_MODE_PAGE5_BYTES});
    EXPECT_EQ(select.out[8 + 2], c.byte2);
    EXPECT_EQ(select.out[8 + 3], c.byte3);
    EXPECT_EQ(select.out[8 + 4], 8);
    EXPECT_EQ(select.out[8 + 8], 0);
    EXPECT_EQ(features.packetSize, c.packet);
  }
  Drive drive;
  // An unknown choice is refused before the page is read, so the drive's settings stay as they
  // were.
  EXPECT_EQ(PrvSmm_SelectMediaWriteMode(drive.device(), 4), uint32_t{SMM_ST_BAD_ARGUMENT});
  EXPECT_TRUE(drive.sent().empty());
}

TEST_F(MmcTest, ARefusedCacheFlushIsNotSentAgain) {
  Drive drive;
  // A drive that does not know the command has nothing to flush, so the refusal counts as success
  // and the second flush sends nothing. 4040 below is a real failure and must be tried again on
  // the next call.
  drive.Script(SMM_ST_NOT_SUPPORTED, 1);
  EXPECT_EQ(PrvSmm_FlushCache(drive.device()), SVC_OK);
  EXPECT_EQ(PrvSmm_FlushCache(drive.device()), SVC_OK);
  EXPECT_EQ(drive.sent().size(), 1u);
  Drive failing;
  failing.Script(4040, 1);
  EXPECT_EQ(PrvSmm_FlushCache(failing.device()), 4040u);
  EXPECT_FALSE(failing.device()->noSynchronizeCache);
}

// ---- Speeds ----

struct Descriptor {
  // 0x08 marks a rotation-control descriptor, which is left out of the table; 0x02 comes back as
  // the entry's rdd value.
  uint8_t flags;
  uint32_t read;
  uint32_t write;
};
// The count only goes into the declared length and may be larger than the list, so an answer can
// claim descriptors it does not hold. That length leaves out its own four bytes: one descriptor
// gives 4 + 16 = 20.
std::vector<uint8_t> Performance(const std::vector<Descriptor>& descriptors, uint32_t count) {
  std::vector<uint8_t> answer(8 + descriptors.size() * 16, 0);
  Put4(answer, 0, 4 + count * 16);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    answer[8 + i * 16] = descriptors[i].flags;
    Put4(answer, 8 + i * 16 + 8, descriptors[i].read);
    Put4(answer, 8 + i * 16 + 12, descriptors[i].write);
  }
  return answer;
}

TEST_F(MmcTest, SpeedSettingsAreTenthsOfTheOneXRate) {
  struct Case {
    uint32_t rate;
    uint32_t oneX;
    uint32_t setting;
  };
  // Tenths are cut off, not rounded: 70560 / 176 is 400.9 and gives 400. A rate of 0 counts as one
  // times the base rate and gives 10, and a base rate of 0 is taken as 1, which avoids dividing by
  // zero.
  const Case cases[] = {{0, 176, 10},   {7056, 176, 400}, {1352, 1352, 10}, {5540, 1352, 40},
                        {264, 176, 15}, {50, 1, 500},     {50, 0, 500}};
  for (const Case& c : cases) {
    EXPECT_EQ(PrvSmm_SpeedCalculateSetting(c.rate, c.oneX), c.setting) << c.rate << "/" << c.oneX;
  }
}

TEST_F(MmcTest, TheSpeedTableTakesUsableWriteSpeedsFastestFirst) {
  uint8_t buffer[968];
  Drive drive;
  _tagSmmDevice* device = drive.device();
  // Two equal speeds give one entry; rotation-control descriptors and zero rates are not used;
  // a zero read rate copies the write rate.
  drive.Script(Reply{SVC_OK,
                     Performance({{0, 7056, 7056},
                                  {0, 0, 7056},
                                  {0x08, 0, 9999},
                                  {0, 0, 0},
                                  {0x02, 0, 1760},
                                  {0, 3528, 3528}},
                                 6),
                     -1,
                     {}});
  ASSERT_EQ(PrvSmm_GetDeviceSpeeds(device, buffer, 176), SVC_OK);
  ASSERT_EQ(device->speedCount, 3u);
  // 9999 would be the fastest but belongs to a rotation-control descriptor. 3528 comes last in the
  // answer and still stands before 1760, so the table is sorted and does not follow the drive's
  // order.
  EXPECT_EQ(device->speeds[0].writeSetting, 400u);
  EXPECT_EQ(device->speeds[1].writeSetting, 200u);
  EXPECT_EQ(device->speeds[2].writeSetting, 100u);
  EXPECT_EQ(device->speeds[2].readRate, 1760u);
  EXPECT_EQ(device->speeds[2].readSetting, 100u);
  EXPECT_EQ(device->speeds[2].rdd, 1u);
  // All write rates zero: the table stays.
  drive.Script(Reply{SVC_OK, Performance({{0, 100, 0}}, 1), -1, {}});
  // An answer without a usable write rate is a success that changes nothing, so speeds found
  // earlier stay valid.
  ASSERT_EQ(PrvSmm_GetDeviceSpeeds(device, buffer, 176), SVC_OK);
  EXPECT_EQ(device->speedCount, 3u);
  // Choosing: fastest, the first at or below the wish, else the slowest.
  struct Choice {
    uint32_t wanted;
    uint32_t setting;
  };
  // For 250 the entry of 400 is too fast, so 200 is chosen. For 50 no entry is slow enough, and
  // the slowest, 100, stands in.
  for (const Choice& c :
       {Choice{SMM_SPEED_FASTEST, 400}, Choice{250, 200}, Choice{400, 400}, Choice{50, 100}}) {
    _tagMEDIA_SPEED_PAIR pair{};
    PrvSmm_SpeedSelect(device, c.wanted, &pair);
    EXPECT_EQ(pair.writeSetting, c.setting) << c.wanted;
  }
  // 61 descriptors or more: speeds are no longer read, the table is emptied.
  drive.Script(Reply{SVC_OK, Performance({{0, 7056, 7056}}, 61), -1, {}});
  // The request asks for at most 60 descriptors, so a declared 61 does not fit what was asked. The
  // drive is then marked, and later calls return at once without a command.
  ASSERT_EQ(PrvSmm_GetDeviceSpeeds(device, buffer, 176), SVC_OK);
  EXPECT_TRUE(device->noGetPerformance);
  EXPECT_EQ(device->speedCount, 0u);
  const size_t sent = drive.sent().size();
  ASSERT_EQ(PrvSmm_GetDeviceSpeeds(device, buffer, 176), SVC_OK);
  EXPECT_EQ(drive.sent().size(), sent);
  _tagMEDIA_SPEED_PAIR pair{};
  // With an empty table the wish for 100 cannot be met, and both directions fall back to the
  // fastest setting.
  PrvSmm_SpeedSelect(device, 100, &pair);
  EXPECT_EQ(pair.writeSetting, uint32_t{SMM_SPEED_FASTEST});
  EXPECT_EQ(pair.readSetting, uint32_t{SMM_SPEED_FASTEST});
}

TEST_F(MmcTest, ADescriptorCountPastTheBytesMovedReadsOnlyWhatCame) {
  uint8_t buffer[968];
  Drive drive;
  std::vector<uint8_t> answer = Performance({{0, 7056, 7056}, {0, 3528, 3528}}, 2);
  // 24 bytes are the header and one descriptor. The declared length still speaks of two, and the
  // second must not be read from bytes that did not come.
  drive.Script(Reply{SVC_OK, answer, 8 + 16, {}});
  ASSERT_EQ(PrvSmm_GetDeviceSpeeds(drive.device(), buffer, 176), SVC_OK);
  EXPECT_EQ(drive.device()->speedCount, 1u);
}

// ---- Media events ----

TEST_F(MmcTest, MediaEventsAreReadWithinTheBytesMoved) {
  // Header (event data length 6, the class, the classes supported: operational and media)
  // and one descriptor.
  auto answer = [](uint8_t kind, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
    // The kind is the event class: 1 for operational changes, 4 for media, 6 for a busy drive. The
    // next two bytes are the event and, for media, the state, where 2 means that a medium is
    // present.
    return std::vector<uint8_t>{0, 6, kind, 0x12, b4, b5, b6, b7};
  };
  struct Case {
    const char* name;
    Reply reply;
    uint32_t events;
    uint32_t polling;
  };
  // The declared length 2 covers only the rest of the header. The four zero bytes after it are
  // moved but are not a descriptor; read as one they would mean no medium.
  std::vector<uint8_t> headerOnly = answer(4, 0, 0, 0, 0);
  headerOnly[1] = 2;
  // An answer that cannot be trusted to be whole counts as a new medium, 0x10, so the medium is
  // looked at again and a change is not missed. Polling goes on after a cut answer, because the
  // next one may be complete. It is turned off only when the drive refuses the command or reports
  // that it has no events.
  const Case cases[] = {
      {"a new medium", {SVC_OK, answer(4, 2, 2, 0, 0), -1, {}}, 0x10, 1},
      {"a medium changed", {SVC_OK, answer(4, 4, 2, 0, 0), -1, {}}, 0x10, 1},
      {"a medium removed", {SVC_OK, answer(4, 3, 2, 0, 0), -1, {}}, 0x04, 1},
      {"no medium present", {SVC_OK, answer(4, 0, 0, 0, 0), -1, {}}, 0x04, 1},
      {"the medium is there, nothing changed", {SVC_OK, answer(4, 0, 2, 0, 0), -1, {}}, 0, 1},
      {"features changed", {SVC_OK, answer(1, 2, 0, 0, 1), -1, {}}, 0x08, 1},
      {"the drive is busy", {SVC_OK, answer(6, 1, 0, 0, 0), -1, {}}, 0x02, 1},
      {"no media class", {SVC_OK, {0, 6, 0, 0x02, 0, 0, 0, 0}, -1, {}}, 0x10, 1},
      {"no event available", {SVC_OK, {0, 2, 0x80, 0, 0, 0, 0, 0}, -1, {}}, 0x10, 0},
      {"not supported", {SMM_ST_ILLEGAL_REQUEST, {}, -1, {}}, 0x10, 0},
      // A descriptor the drive did not move is not read as "no medium" or "unchanged".
      {"the descriptor cut after its first bytes", {SVC_OK, answer(4, 0, 0, 0, 0), 6, {}}, 0x10, 1},
      {"only the header moved", {SVC_OK, answer(4, 0, 2, 0, 0), 4, {}}, 0x10, 1},
      {"a header declaring no descriptor", {SVC_OK, headerOnly, -1, {}}, 0x10, 1},
      {"a cut header", {SVC_OK, answer(4, 0, 2, 0, 0), 3, {}}, 0x10, 1},
      {"a cut operational event", {SVC_OK, answer(1, 2, 0, 0, 0), 5, {}}, 0x10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    drive.device()->mediaEventPolling = 1;
    drive.Script(c.reply);
    // No case expects 0xFF, so a call that left the value alone would be noticed.
    uint32_t events = 0xFF;
    ASSERT_EQ(LclCheckMediaEvent(drive.device(), &events), SVC_OK);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(drive.device()->mediaEventPolling, c.polling);
    ASSERT_EQ(drive.sent().size(), 1u);
    const mmc_test::Sent& sent = drive.sent()[0];
    // 0x52 asks for three classes, one bit for each: bit 1 operational, bit 4 media, bit 6 busy.
    EXPECT_EQ(std::vector<uint8_t>(sent.cdb.begin(), sent.cdb.begin() + 10),
              Cdb({0x4A, 0x01, 0, 0, 0x52, 0, 0, 0, 8, 0}));
    EXPECT_EQ(sent.length, 8u);
  }
}

TEST_F(MmcTest, ADriveWithoutMediaEventsIsNotAskedAndReadsAsANewMedium) {
  Drive drive;
  drive.device()->mediaEventPolling = 0;
  uint32_t events = 0;
  ASSERT_EQ(LclCheckMediaEvent(drive.device(), &events), SVC_OK);
  // The caller sees the same result as for a changed medium, so it checks the medium each time,
  // which costs time but cannot miss an exchange.
  EXPECT_EQ(events, 0x10u);
  EXPECT_TRUE(drive.sent().empty());
}

// ---- Block transfers ----

class BlockIoTest : public MmcTest {
 protected:
  _tagSmmBlockIoControl control_{};
  // Room for 16 sectors; the transfers below ask for at most 10.
  std::vector<uint8_t> data_ = std::vector<uint8_t>(2048 * 16, 0x5A);
  void SetUp() override {
    // The base must run first, since it starts the kernel services and installs the test clock
    // that the retry loops depend on.
    MmcTest::SetUp();
    PrvSmm_InitBlockIoControl(&control_, dev(), 3, 2048);
  }
};

TEST_F(BlockIoTest, ATransferNeedsADeviceAndWholeSectors) {
  _tagSmmBlockIoControl control{};
  // 256 bytes is less than a whole sector, so the transfer is refused before a command is built. A
  // missing device gives the same status.
  PrvSmm_InitBlockIoControl(&control, dev(), 3, 256);
  EXPECT_EQ(PrvSmm_ReadBlocks(&control, 0, 1, data_.data()), uint32_t{SMM_ST_NO_TRANSFER});
  PrvSmm_InitBlockIoControl(&control, nullptr, 3, 2048);
  EXPECT_EQ(PrvSmm_WriteBlocks(&control, 0, 1, data_.data()), uint32_t{SMM_ST_NO_TRANSFER});
  EXPECT_TRUE(drive_.sent().empty());
}

TEST_F(BlockIoTest, ASuccessCountsEveryBlockAndAdvances) {
  drive_.Script(Reply{SVC_OK, std::vector<uint8_t>(4 * 2048, 1), -1, {}});
  ASSERT_EQ(PrvSmm_ReadBlocks(&control_, 100, 4, data_.data()), SVC_OK);
  EXPECT_EQ(control_.blocksDone, 4u);
  // The position moves on by the bytes of the finished blocks, 4 * 2048 = 8192, so a caller can go
  // on from there.
  EXPECT_EQ(control_.position, data_.data() + 4 * 2048);
  EXPECT_EQ(Last().cdb[0], 0x28);
  ASSERT_EQ(PrvSmm_WriteBlocks(&control_, 100, 2, data_.data()), SVC_OK);
  EXPECT_EQ(Last().cdb[0], 0x2A);
  // Writes run under the device's long time-out.
  EXPECT_EQ(Last().timeout, dev()->scsi.timeoutLongMove);
}

TEST_F(BlockIoTest, RefusalsAndRetries) {
  struct Case {
    const char* name;
    bool write;
    std::vector<uint32_t> statuses;  // what the drive answers, the last repeated
    uint32_t status;
    size_t attempts;
    // Adds up the driver's own pauses and those of its command library, since both use the same
    // test sleep.
    uint32_t paused;  // milliseconds waited in all
  };
  // Attempts include the first one: three retries give 4. A busy drive is asked again after pauses
  // of 1 s until the limit has passed: 31 pauses make 32 attempts for a read, and 91 make 92 for a
  // write. A write that stays busy ends as 4030 and not with the drive's last status.
  const Case cases[] = {
      {"write 4030 five times, three retries", true, {4030}, 4030, 4, 2000},
      {"read 4030 without sense information ends as end of data", false, {4030}, 4042, 1, 0},
      // 4024 and 4043 come back at once from the loop, after the library's own five retries
      // and their six pauses of 2 s.
      {"4024 at once", true, {4024}, 4024, 6, 12000},
      {"4043 at once", false, {4043}, 4043, 6, 12000},
      {"4027 at once", true, {4027}, 4027, 1, 0},
      {"read medium errors count retries", false, {4039}, 4039, 4, 0},
      {"write medium errors count retries", true, {4039}, 4039, 4, 0},
      {"a busy read recovers", false, {4000, 4029, 4419, 0}, SVC_OK, 4, 3000},
      {"a busy read ends after 30 s", false, {4000}, 4000, 32, 31000},
      {"a busy write ends after 90 s with 4030", true, {4419}, 4030, 92, 91000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    // Only the list of pauses is cleared. The clock runs on from case to case, so the limits have
    // to be measured from the start of each transfer.
    g_pauses.clear();
    _tagSmmBlockIoControl control{};
    PrvSmm_InitBlockIoControl(&control, drive.device(), 3, 2048);
    // More replies than the 92 attempts of the longest case. If the script ran out, the drive
    // would report success and end the loop early.
    for (size_t i = 0; i < 200; ++i) {
      drive.Script(c.statuses[std::min(i, c.statuses.size() - 1)], 1);
    }
    const uint32_t status = c.write ? PrvSmm_WriteBlocks(&control, 10, 2, data_.data())
                                    : PrvSmm_ReadBlocks(&control, 10, 2, data_.data());
    EXPECT_EQ(status, c.status);
    // Only READ(10) and WRITE(10) count as attempts; other commands sent during a transfer are
    // left out.
    const size_t attempts = std::count_if(
        drive.sent().begin(), drive.sent().end(),
        [](const mmc_test::Sent& sent) { return sent.cdb[0] == 0x28 || sent.cdb[0] == 0x2A; });
    EXPECT_EQ(attempts, c.attempts);
    uint32_t paused = 0;
    for (uint32_t ms : g_pauses) paused += ms;
    EXPECT_EQ(paused, c.paused);
  }
}

// A failed transfer counts the blocks before the failing one from the sense information
// field, never the failing block and never more than asked.
TEST_F(BlockIoTest, AFailureCountsTheBlocksBeforeIt) {
  struct Case {
    bool write;
    uint32_t information;
    bool valid;
    uint32_t status;
    uint32_t done;
  };
  // The transfer starts at block 100, so information 105 means that 5 blocks were done. 500 lies
  // past the end and is cut to the 10 asked for. 50 lies before the start and gives 0, where an
  // unsigned subtraction would wrap to a huge count. Without a valid field a read ends as 4042,
  // the end of data, while a write keeps its 4040.
  const Case cases[] = {
      {true, 105, true, 4040, 5},  {false, 105, true, 4040, 5}, {true, 100, true, 4040, 0},
      {true, 500, true, 4040, 10}, {true, 50, true, 4040, 0},   {false, 0, false, 4042, 0},
      {true, 0, false, 4040, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.information);
    Drive drive;
    _tagSmmBlockIoControl control{};
    PrvSmm_InitBlockIoControl(&control, drive.device(), 3, 2048);
    std::vector<uint8_t> sense = mmc_test::SenseWithInformation(c.information);
    // 0x70 is the same fixed format as 0xF0 with the top bit, which marks the information field as
    // valid, cleared.
    if (!c.valid) sense[0] = 0x70;
    // Because sense bytes are given, the drive reports a check condition and returns 4040 only
    // when the driver asks for the sense to be decoded.
    drive.Script(Reply{4040, {}, -1, sense});
    const uint32_t status = c.write ? PrvSmm_WriteBlocks(&control, 100, 10, data_.data())
                                    : PrvSmm_ReadBlocks(&control, 100, 10, data_.data());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(control.blocksDone, c.done);
    // The position must agree with the count: for 5 blocks done it stands 10,240 bytes in, at the
    // block that failed.
    EXPECT_EQ(control.position, data_.data() + uint64_t{c.done} * 2048);
  }
}

}  // namespace
