// Drive encryption of the tape driver against the simulated drive: the algorithm choice, the
// pages that load a key or turn encryption off, the switching around transfers and the watch
// for encrypted blocks on a medium without encryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dcs/crs.h"
#include "std_fixture.h"

namespace {

using stdtest::DriveTest;
using Bytes = std::vector<uint8_t>;
using Algorithm = scsisim::Tape::Algorithm;

constexpr uint32_t kOpenOverwrite = 3;
constexpr SVC_HANDLE kSomeContext = 0x5A5A;

class EncryptionTest : public DriveTest {
 protected:
  // A medium set up for drive encryption, opened for writing, with the algorithm detected.
  void OpenEncrypted() {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(StdDetectEncryption(*drive_, false), SVC_OK);
    record_->media.encryptionMode = CRS_MODE_HARDWARE;
    record_->encryptionContext = kSomeContext;
    ASSERT_EQ(StdOpen(*drive_, kOpenOverwrite), SVC_OK);
    recorder_.Clear();
  }
  std::vector<Bytes> SecurityPages() const {
    std::vector<Bytes> pages;
    for (const auto& sent : recorder_.Of(0xB5)) pages.push_back(sent.data);
    return pages;
  }
  static Bytes DisablePage(uint8_t index) {
    return Bytes{0x00, 0x10, 0x00, 0x10, 0x21, 0x04, 0, 0, index, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
};

TEST_F(EncryptionTest, TheLaterOfTwoEqualCapableAlgorithmsIsChosen) {
  tape_.SetAlgorithms({Algorithm{1, 0x0A, 32, 0x00010014}, Algorithm{3, 0x02, 64, 0x1},
                       Algorithm{2, 0x0A, 32, 0x00010015}});
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(StdDetectEncryption(*drive_, false), SVC_OK);
  EXPECT_EQ(drive_->algorithmIndex, 2u);
  EXPECT_EQ(drive_->keyBits, 256u);
  EXPECT_EQ(drive_->algorithmCode, 0x00010015u);
  // The detection ends with the drive turned off, the key length 0.
  const auto pages = SecurityPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], DisablePage(2));
}

TEST_F(EncryptionTest, DetectionAnswersByWhatTheDriveAndMediumOffer) {
  struct Case {
    bool loaded;
    bool encryptable;
    std::vector<Algorithm> algorithms;
    bool refuse;
    uint32_t status;
    bool chosen;
  } cases[] = {
      {true, false, {Algorithm{}}, false, STD_ST_MEDIUM_NOT_ENCRYPTABLE, false},
      {false, false, {Algorithm{}}, false, SVC_OK, true},
      {true, true, {Algorithm{1, 0x02, 32, 1}}, false, STD_ST_NO_DRIVE_ENCRYPTION, false},
      {true, true, {Algorithm{}}, true, STD_ST_NO_DRIVE_ENCRYPTION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    drive_->scsi.options[SCS_OPT_DISABLE_SECURITY_PROTOCOL] = 0;
    drive_->algorithmIndex = STD_NO_ALGORITHM;
    drive_->keyBits = 0;
    tape_.SetAlgorithms(c.algorithms);
    tape_.SetRefuseSecurityProtocol(c.refuse);
    scsisim::Tape::Medium medium;
    medium.encryptable = c.encryptable;
    tape_.Remove();
    if (c.loaded) {
      ASSERT_NO_FATAL_FAILURE(Load(medium));
    }
    EXPECT_EQ(StdDetectEncryption(*drive_, false), c.status);
    EXPECT_EQ(drive_->algorithmIndex != STD_NO_ALGORITHM, c.chosen);
    EXPECT_EQ(drive_->scsi.options[SCS_OPT_DISABLE_SECURITY_PROTOCOL],
              c.status == STD_ST_NO_DRIVE_ENCRYPTION ? 1u : 0u);
  }
  // Once switched off, nothing is asked.
  recorder_.Clear();
  EXPECT_EQ(StdDetectEncryption(*drive_, false), STD_ST_NO_DRIVE_ENCRYPTION);
  EXPECT_TRUE(recorder_.sent.empty());
}

TEST_F(EncryptionTest, CapabilityPagesAreReadWithinTheirLength) {
  struct Case {
    uint32_t pageLength;
    uint32_t moved;
    uint32_t status;
  } cases[] = {
      {16 + 24, 20 + 24, SVC_OK},
      {16 + 24, 20 + 23, STD_ST_NO_DRIVE_ENCRYPTION},  // the descriptor was cut
      {16 + 23, 20 + 24, STD_ST_NO_DRIVE_ENCRYPTION},  // the page does not hold it whole
      {0xFFFF, 20 + 24, SVC_OK},                       // a length past the data: what came
      {16 + 24, 3, STD_ST_NO_DRIVE_ENCRYPTION},        // not even the page's header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    Bytes page(20 + 24, 0);
    page[1] = 0x10;
    page[2] = static_cast<uint8_t>(c.pageLength >> 8);
    page[3] = static_cast<uint8_t>(c.pageLength);
    page[20] = 7;
    page[24] = 0x8A;
    page[31] = 32;
    drive_->algorithmIndex = STD_NO_ALGORITHM;
    drive_->keyBits = 0;
    EXPECT_EQ(StdChooseAlgorithm(*drive_, page.data(), c.moved, true), c.status);
    EXPECT_EQ(drive_->algorithmIndex, c.status == SVC_OK ? 7u : STD_NO_ALGORITHM);
  }
}

TEST_F(EncryptionTest, WritesLoadAFreshKeyAndARawWriteTurnsTheDriveOffFirst) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  Bytes data = Pattern(2 * 4096, 1);
  ASSERT_EQ(Write(4096, data), SVC_OK);
  auto pages = SecurityPages();
  ASSERT_EQ(pages.size(), 1u);
  // 00 10, 16 + k, 21, 04, modes 2 and 3, the index, key format 0, 8 zeros, k, the key.
  const uint8_t key = pages[0][20];
  Bytes expected = {0x00, 0x10, 0x00, 0x30, 0x21, 0x04, 0x02, 0x03, 0x01, 0x00,
                    0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x20};
  expected.insert(expected.end(), 32, key);
  EXPECT_EQ(pages[0], expected);
  EXPECT_EQ(stdtest::g_keysAsked, 1u);
  EXPECT_TRUE(drive_->encryptionActive);
  const uint64_t first = tape_.KeyFingerprint();

  // Raw: the disable page goes before the data, with no key in it.
  recorder_.Clear();
  ASSERT_EQ(Write(4096, data, DCS_XFER_BYPASS_ENCRYPTION), SVC_OK);
  ASSERT_GE(recorder_.sent.size(), 2u);
  pages = SecurityPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], DisablePage(1));
  const auto opcodes = [&] {
    Bytes codes;
    for (const auto& sent : recorder_.sent) codes.push_back(sent.cdb[0]);
    return codes;
  }();
  const auto security = std::find(opcodes.begin(), opcodes.end(), 0xB5);
  const auto write = std::find(opcodes.begin(), opcodes.end(), 0x0A);
  EXPECT_LT(security, write);
  EXPECT_FALSE(drive_->encryptionActive);
  EXPECT_EQ(stdtest::g_keysAsked, 1u);

  // The next ordinary write asks for a key again.
  ASSERT_EQ(Write(4096, data), SVC_OK);
  EXPECT_EQ(stdtest::g_keysAsked, 2u);
  const uint64_t second = tape_.KeyFingerprint();
  EXPECT_NE(second, first);
  EXPECT_EQ(tape_.BlockKeys(), (std::vector<uint64_t>{first, first, 0, 0, second, second}));
}

TEST_F(EncryptionTest, WithoutAContextNoKeyIsLoadedAndNothingWritten) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  drive_->nextKey = nullptr;
  Bytes data = Pattern(4096, 1);
  uint32_t written = 9;
  EXPECT_EQ(Write(4096, data, 0, &written), STD_ST_NO_KEY);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(tape_.Layout().empty());
}

TEST_F(EncryptionTest, AnEncryptedBlockOnAMediumWithoutEncryptionReadsAsTheEnd) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  Bytes data = Pattern(4096, 1);
  ASSERT_EQ(Write(4096, data, DCS_XFER_BYPASS_ENCRYPTION), SVC_OK);
  ASSERT_EQ(Write(4096, data), SVC_OK);
  // The medium is now taken as one without encryption.
  record_->media.encryptionMode = CRS_MODE_NONE;
  record_->encryptionContext = 0;
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  ASSERT_EQ(StdOpen(*drive_, 1), SVC_OK);
  ASSERT_EQ(StdSetBlockSize(*drive_, 4096, false), SVC_OK);
  Bytes buffer(4 * 4096);
  DCS_IOPB_TRANSFER result{};
  // One block per READ while the driver watches.
  ASSERT_EQ(Read(4096, buffer, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 1u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4096), data);
  EXPECT_EQ(tape_.Position(), 1u);
  EXPECT_EQ(Read(4096, buffer, &result), SCS_ST_BLANK);
  EXPECT_EQ(result.blocks, 0u);
  EXPECT_EQ(tape_.Position(), 1u);
}

// The watch holds while the drive's block size is found by trial reads: the read that found
// it gives back that one block, and the encrypted block behind it is never read.
TEST_F(EncryptionTest, AReadThatFindsTheBlockSizeStillStopsBeforeAnEncryptedBlock) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  constexpr uint32_t kBlock = 8192;
  Bytes data = Pattern(kBlock, 3);
  ASSERT_EQ(Write(kBlock, data, DCS_XFER_BYPASS_ENCRYPTION), SVC_OK);
  ASSERT_EQ(Write(kBlock, data), SVC_OK);
  record_->media.encryptionMode = CRS_MODE_NONE;
  record_->encryptionContext = 0;
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  ASSERT_EQ(StdOpen(*drive_, 1), SVC_OK);
  // A block size the medium was not written with: the first READ finds it wrong.
  ASSERT_EQ(StdSetBlockSize(*drive_, 4096, false), SVC_OK);
  Bytes buffer(4 * kBlock);
  DCS_IOPB_TRANSFER result{};
  ASSERT_EQ(Read(0, buffer, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 1u);
  EXPECT_EQ(result.blockSize, kBlock);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kBlock), data);
  EXPECT_EQ(Read(kBlock, buffer, &result), SCS_ST_BLANK);
  EXPECT_EQ(result.blocks, 0u);
  EXPECT_EQ(tape_.Position(), 1u);
}

// On a medium set up for drive encryption a read turns the drive on in mixed mode with the
// medium's key, so the plain blocks before a session and the encrypted ones in it read alike;
// without an algorithm a read asks the drive nothing about encryption.
TEST_F(EncryptionTest, AReadOfADriveEncryptedMediumTurnsTheDriveOnForPlainAndEncryptedBlocks) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  const uint8_t mediumKey = stdtest::g_keyByte;
  Bytes plain = Pattern(4096, 5);
  Bytes secret = Pattern(4096, 6);
  ASSERT_EQ(Write(4096, plain, DCS_XFER_BYPASS_ENCRYPTION), SVC_OK);
  ASSERT_EQ(Write(4096, secret), SVC_OK);
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  EXPECT_FALSE(drive_->encryptionActive);
  // The encryption services give the medium's key again.
  stdtest::g_keyByte = mediumKey;
  ASSERT_EQ(StdOpen(*drive_, 1), SVC_OK);
  ASSERT_EQ(StdSetBlockSize(*drive_, 4096, false), SVC_OK);
  recorder_.Clear();
  Bytes buffer(2 * 4096);
  DCS_IOPB_TRANSFER result{};
  ASSERT_EQ(Read(4096, buffer, &result), SVC_OK);
  EXPECT_EQ(result.blocks, 2u) << "no block-by-block watch on an encrypted medium";
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4096), plain);
  EXPECT_EQ(Bytes(buffer.begin() + 4096, buffer.end()), secret);
  const auto pages = SecurityPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0][6], 2) << "encrypt";
  EXPECT_EQ(pages[0][7], 3) << "mixed";
  EXPECT_TRUE(drive_->encryptionActive);
  EXPECT_TRUE(recorder_.Of(0xA2).empty()) << "no next-block status asked";

  drive_->algorithmIndex = STD_NO_ALGORITHM;
  record_->media.encryptionMode = CRS_MODE_NONE;
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  ASSERT_EQ(StdOpen(*drive_, 1), SVC_OK);
  ASSERT_EQ(StdSetBlockSize(*drive_, 4096, false), SVC_OK);
  recorder_.Clear();
  Bytes one(4096);
  EXPECT_EQ(Read(4096, one, &result), SVC_OK);
  EXPECT_EQ(one, plain);
  EXPECT_TRUE(recorder_.Of(0xA2).empty());
  EXPECT_TRUE(recorder_.Of(0xB5).empty());
}

// Close turns the drive off and clears the active flag only when the drive took the page;
// open clears it whatever the drive answers.
TEST_F(EncryptionTest, CloseAndOpenTurnTheDriveOff) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  Bytes data = Pattern(4096, 1);
  ASSERT_EQ(Write(4096, data), SVC_OK);
  ASSERT_TRUE(drive_->encryptionActive);
  scsisim::Fault refused;
  refused.opcode = 0xB5;
  refused.times = 1;
  refused.sense = scsisim::Sense{0x5, 0x26, 0x00};
  tape_.AddFault(refused);
  EXPECT_EQ(StdClose(*drive_), SVC_OK);
  EXPECT_TRUE(drive_->encryptionActive) << "the drive may still encrypt";
  recorder_.Clear();
  ASSERT_EQ(StdClose(*drive_), SVC_OK);
  EXPECT_EQ(SecurityPages(), std::vector<Bytes>{DisablePage(1)});
  EXPECT_FALSE(drive_->encryptionActive);

  drive_->encryptionActive = true;
  tape_.AddFault(refused);
  EXPECT_NE(StdOpen(*drive_, 1), SVC_OK);
  EXPECT_FALSE(drive_->encryptionActive);
}

TEST_F(EncryptionTest, NoKeyByteIsKeptForDiagnostics) {
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  Bytes data = Pattern(4096, 1);
  ASSERT_EQ(Write(4096, data), SVC_OK);
  const uint8_t key = SecurityPages().at(0)[20];
  // The last command kept is the write; the key load before it left no data behind.
  ASSERT_EQ(ScsSecurityProtocolOut(&drive_->scsi, 0x20, 0x10, 20, DisablePage(1).data()), SVC_OK);
  std::lock_guard<std::mutex> hold(drive_->scsi.snapshotLock);
  EXPECT_EQ(drive_->scsi.lastCommand.dataCount, 0u);
  const uint8_t* kept = drive_->scsi.lastCommand.data;
  EXPECT_EQ(std::count(kept, kept + SCS_SNAPSHOT_DATA_BYTES, key), 0);
}

TEST_F(EncryptionTest, TheDriversOwnSenseCodes) {
  struct Case {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
    uint32_t status;
  } cases[] = {
      {7, 0x74, 0x01, 4450},
      {7, 0x74, 0x02, 4444},
      {7, 0x74, 0x03, 4445},
      {7, 0x74, 0x04, 4446},
      {6, 0x2A, 0x11, 4447},
      {6, 0x2A, 0x12, 4448},
      {7, 0x2A, 0x13, 4449},
      {6, 0x2A, 0x13, SVC_NOT_HANDLED},
      {7, 0x74, 0x05, SVC_NOT_HANDLED},
  };
  for (const Case& c : cases) {
    uint8_t sense[18] = {0x70, 0, c.key};
    sense[12] = c.asc;
    sense[13] = c.ascq;
    EXPECT_EQ(StdDecodeSense(sense, sizeof sense), c.status);
  }
  uint8_t shortSense[13] = {0x70, 0, 7};
  EXPECT_EQ(StdDecodeSense(shortSense, sizeof shortSense), SVC_NOT_HANDLED);
  // Through the command path: an encrypted block read without its key.
  ASSERT_NO_FATAL_FAILURE(OpenEncrypted());
  Bytes data = Pattern(4096, 1);
  ASSERT_EQ(Write(4096, data), SVC_OK);
  ASSERT_EQ(StdDisableEncryption(*drive_), SVC_OK);
  ASSERT_EQ(ScsRewind(&drive_->scsi), SVC_OK);
  EXPECT_EQ(ScsReadBlock6(&drive_->scsi, 0, 1, 4096, data.data()), 4450u);
}

}  // namespace
