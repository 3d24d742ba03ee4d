// The optical driver's media base class and media identification against a scripted drive:
// classing the medium, loading the track table, reading across tracks and positioning.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel_services.h"
#include "mmc_drive.h"
#include "smm_media.h"
#include "thread_int.h"

namespace {

using mmc_test::Configuration;
using mmc_test::Drive;
using mmc_test::Feature;
using mmc_test::Profiles;
using mmc_test::Put2;
using mmc_test::Put4;
using mmc_test::Reply;

// Installed as the kernel's sleep, so a wait inside the driver returns at once. No clock is
// installed here, so a test that depends on elapsed time needs the hooks of the command layer's
// tests instead.
void NoDelay(uint32_t, void*) {}

// The low bits choose the write ability and the high bits the family. With 0x04 and 0x08 both set
// the rewritable class wins, as in 0x008C and 0x820C. Low bits without a family count for nothing:
// 0x0105 classes as no medium.
TEST(MediaClassTest, TheMaskClassesTheKind) {
  struct Case {
    uint32_t mask;
    SMM_MEDIA_TYPE type;
  };
  const Case cases[] = {
      {0x8208, SMM_MEDIA_DVDPRW}, {0x8204, SMM_MEDIA_DVDPR}, {0x8200, SMM_MEDIA_DVDP},
      {0x8408, SMM_MEDIA_DVDMRW},  // DVD-RAM
      {0x9408, SMM_MEDIA_DVDMRW}, {0x8C04, SMM_MEDIA_DVDMR}, {0x8001, SMM_MEDIA_DVDM},
      {0x8401, SMM_MEDIA_DVDM},   {0x0088, SMM_MEDIA_CDRW},  {0x0084, SMM_MEDIA_CDR},
      {0x0081, SMM_MEDIA_CD},     {0x008C, SMM_MEDIA_CDRW},  // both: rewritable
      {0x820C, SMM_MEDIA_DVDPRW}, {0x0105, SMM_MEDIA_NONE},  {0, SMM_MEDIA_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(SmmClassifyMask(c.mask), c.type) << std::hex << c.mask;
}

// A track information answer of 40 bytes.
struct Track {
  uint32_t number;
  uint32_t start;
  uint32_t size;
  // Blocks not yet recorded, counted from the end of the track: size 50 with 20 free leaves 30
  // blocks that can be read.
  uint32_t free;
  uint8_t bits = 0;  // byte 6: reserved 0x80, blank 0x40, packet 0x20
  bool damaged = false;
  uint32_t packet = 0;
  // 38 is the full 40 bytes less the two of the length field itself. A smaller value makes the
  // answer declare itself short, although 40 bytes are still moved.
  uint32_t dataLength = 38;
};
// Numbers go in big-endian: start at byte 8, free blocks at 16, packet size at 20, track size at
// 24. The declared length comes from the track and not from the vector, so the two can disagree.
std::vector<uint8_t> TrackAnswer(const Track& t) {
  std::vector<uint8_t> answer(40, 0);
  Put2(answer, 0, t.dataLength);
  answer[2] = static_cast<uint8_t>(t.number);
  answer[3] = 1;
  answer[5] = t.damaged ? 0x20 : 0;
  answer[6] = t.bits;
  Put4(answer, 8, t.start);
  Put4(answer, 16, t.free);
  Put4(answer, 20, t.packet);
  Put4(answer, 24, t.size);
  return answer;
}

// The declared 32 leaves out the two length bytes. Only the low bytes of the counts are filled in,
// so sessions and track numbers above 255 would be cut.
std::vector<uint8_t> DiscInfo(uint32_t sessions, uint32_t first, uint32_t last) {
  std::vector<uint8_t> answer(34, 0);
  Put2(answer, 0, 32);
  answer[3] = static_cast<uint8_t>(first);
  answer[4] = static_cast<uint8_t>(sessions);
  answer[6] = static_cast<uint8_t>(last);
  return answer;
}

// A kind that takes each track's size, as the CD kind does.
class SizedMedia : public Media {
 public:
  SizedMedia() : Media(99) {}
  // The base fills the entry first and its refusal is passed on untouched. The size occupies bytes
  // 24 to 27, hence the test for 28 bytes before it is read.
  uint32_t SaveTrackInfo(_tagTRACK_INFO* entry, uint32_t mode, const uint8_t* answer,
                         uint32_t bytes) override {
    const uint32_t status = Media::SaveTrackInfo(entry, mode, answer, bytes);
    if (status == SVC_OK && bytes >= 28) {
      entry->length = (uint32_t{answer[24]} << 24) | (uint32_t{answer[25]} << 16) |
                      (uint32_t{answer[26]} << 8) | answer[27];
    }
    return status;
  }
  // The two accessors open the base's factors to the tests, which compare what loading a track
  // table did to them.
  BlockingFactor& ReadFactor() { return readFactor_; }
  BlockingFactor& WriteFactor() { return writeFactor_; }
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    // This call fills the whole record with starting values, so the block size and capacity the
    // tests rely on are set after it. Init then gets a record that is complete.
    PrvSmm_InitMediaFeatures(drive_.device(), &features_);
    features_.blockSize = 2048;
    features_.capacity = 100000;
    media_ = std::make_unique<SizedMedia>();
    ASSERT_EQ(media_->Init(drive_.device(), &features_, buffer_.data()), SVC_OK);
  }
  void TearDown() override {
    media_.reset();  // its track chunks belong to the kernel's memory
    // The hook is taken out while the kernel services still run, the reverse of the order in
    // SetUp.
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // Scripts a disc of the given tracks and loads its table.
  uint32_t Load(const std::vector<Track>& tracks, uint32_t sessions = 1) {
    // Replies are handed out strictly in the order scripted, so this list must follow the order of
    // the loader's commands: disc information first, then the track answers.
    drive_.Script(
        Reply{SVC_OK, DiscInfo(sessions, 1, static_cast<uint32_t>(tracks.size())), -1, {}});
    // A short answer, declaring 10 bytes, for the request that comes ahead of the listed tracks.
    // Without it each following reply would answer the command before its own.
    drive_.Script(Reply{SVC_OK, TrackAnswer(Track{0, 0, 0, 0, 0, false, 0, 10}), -1, {}});
    for (const Track& t : tracks) drive_.Script(Reply{SVC_OK, TrackAnswer(t), -1, {}});
    return media_->LoadTrackInfo(buffer_.data());
  }
  // A read of `bytes` into `into`; the blocks read come back in `blocks`.
  uint32_t ReadBytes(uint32_t bytes, std::vector<uint8_t>& into, uint32_t* blocks) {
    // The 0xEE filling marks bytes that nothing wrote, so a test can tell an untouched block from
    // one returned as zeros.
    into.assign(bytes, 0xEE);
    DCS_IOPB iopb{};
    EXPECT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ), SVC_OK);
    // Only a byte count is given; block size and block count are zero. The media object works out
    // the blocks and puts its own block size in the record, which is checked below.
    const DCS_IOPB_TRANSFER transfer{0, 0, 0, 0, bytes, into.data()};
    EXPECT_EQ(DcsClsPutIopbTransfer(&transfer, &iopb), SVC_OK);
    const uint32_t status = media_->Read(&iopb);
    DCS_IOPB_TRANSFER result{};
    EXPECT_EQ(DcsClsGetIopbTransfer(&iopb, &result), SVC_OK);
    // A blank medium is refused before a transfer is set up, so no block size is expected in the
    // record.
    if (status != SMM_ST_BLANK_MEDIUM) {
      EXPECT_EQ(result.blockSize, 2048u);
    }
    *blocks = result.blocks;
    return status;
  }
  // The READ(10) commands sent: (address, count).
  std::vector<std::pair<uint32_t, uint32_t>> Reads() const {
    // Loading the tracks goes through the same drive, so the other commands are filtered out by
    // opcode. The address is in CDB bytes 2 to 5 and the count in bytes 7 and 8, both big-endian.
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    for (const mmc_test::Sent& sent : drive_.sent()) {
      if (sent.cdb[0] != 0x28) continue;
      reads.emplace_back((uint32_t{sent.cdb[2]} << 24) | (uint32_t{sent.cdb[3]} << 16) |
                             (uint32_t{sent.cdb[4]} << 8) | sent.cdb[5],
                         (uint32_t{sent.cdb[7]} << 8) | sent.cdb[8]);
    }
    return reads;
  }

  Drive drive_;
  _tagMEDIA_FEATURES features_{};
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(SMM_CONFIG_BYTES, 0);
  std::unique_ptr<SizedMedia> media_;
};

TEST_F(MediaTest, IdentificationClassesTheMediumOrRefusesIt) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    uint32_t status;
    SMM_MEDIA_TYPE type;
  };
  // A profile that is listed but not current does not count: the CD-R case also lists 0x000A and
  // still classes as CD-R. The last case has a current profile, yet ends as not usable with no
  // type.
  const Case cases[] = {
      {"DVD-RAM", {Profiles({{0x0012, true}})}, SVC_OK, SMM_MEDIA_DVDMRW},
      {"DVD-RW restricted overwrite", {Profiles({{0x0013, true}})}, SVC_OK, SMM_MEDIA_DVDMRW},
      {"CD-R", {Profiles({{0x0009, true}, {0x000A, false}})}, SVC_OK, SMM_MEDIA_CDR},
      {"an unknown dual-layer DVD+R",
       {Profiles({{0x0008, false}, {0x002B, true}}), Feature{0x003B, true, {1, 0, 0, 0}}},
       SMM_ST_NOT_USABLE,
       SMM_MEDIA_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    // Identification sends three commands, and the replies stand in that order: format capacities,
    // disc information, configuration.
    drive.Script(Reply{SVC_OK, std::vector<uint8_t>(4, 0), -1, {}});  // no format descriptor
    drive.Script(Reply{SVC_OK, DiscInfo(1, 1, 1), -1, {}});
    // The header names profile 0x0012 in each case while the expected types differ, so the class
    // must come from the current bits in the profile list.
    drive.Script(Reply{SVC_OK, Configuration(0x0012, c.features), -1, {}});
    // Starting from a type that no case expects shows that the call wrote the result, also when
    // the result is no medium.
    SMM_MEDIA_TYPE type = SMM_MEDIA_CD;
    _tagMEDIA_FEATURES features{};
    EXPECT_EQ(PrvFactory_IdentifyMedia(drive.device(), &type, &features, buffer_.data()), c.status);
    EXPECT_EQ(type, c.type);
  }
  // A failing step ends identification with its status.
  Drive failing;
  // The first command already fails. One command sent in all shows that the later steps are not
  // tried.
  failing.Script(4040, 1);
  SMM_MEDIA_TYPE type = SMM_MEDIA_CD;
  _tagMEDIA_FEATURES features{};
  EXPECT_EQ(PrvFactory_IdentifyMedia(failing.device(), &type, &features, buffer_.data()), 4040u);
  EXPECT_EQ(type, SMM_MEDIA_NONE);
  EXPECT_EQ(failing.sent().size(), 1u);
}

TEST_F(MediaTest, TheTrackTableIsLoadedFromTheDisc) {
  // The gap between block 100 and block 150 has no logical addresses: track 2 starts at physical
  // 150 but at logical 100, right after the 100 blocks of track 1. Its 20 free blocks are what
  // remains to be written.
  ASSERT_EQ(Load({{1, 0, 100, 0, 0, false, 32}, {2, 150, 50, 20, 0x40}}), SVC_OK);
  const TrackTable* table = media_->GetTrackTable();
  ASSERT_EQ(table->GetNumberOfTracks(), 2u);
  EXPECT_EQ(table->IndexTrack(0)->mode, TRACK_MODE_COMPLETE);
  EXPECT_EQ(table->IndexTrack(1)->mode, TRACK_MODE_OPEN);
  EXPECT_EQ(table->IndexTrack(1)->startLba, 100u);
  // A complete track's fixed packet joins the read factor.
  EXPECT_EQ(media_->ReadFactor().GetMode(), uint32_t{MEDIA_BLOCKING_MODE_PREFERRED});
  EXPECT_EQ(media_->ReadFactor().GetLength(), 32u);
  EXPECT_EQ(media_->BlocksRemaining(), 20u);
}

TEST_F(MediaTest, TrackModesFollowTheReservedBlankAndPacketBits) {
  struct Case {
    uint8_t bits;
    uint32_t mode;
  };
  // The packet bit wins over the blank bit (0x60 is a packet track), and the reserved bit matters
  // only together with blank: 0xC0 is reserved, 0x80 alone is complete.
  const Case cases[] = {{0x00, TRACK_MODE_COMPLETE}, {0x20, TRACK_MODE_PACKET},
                        {0x40, TRACK_MODE_OPEN},     {0xC0, TRACK_MODE_RESERVED},
                        {0x60, TRACK_MODE_PACKET},   {0x80, TRACK_MODE_COMPLETE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    drive_.Reset();
    // The cases share one media object, so it is initialised again and does not carry over the
    // table of the case before.
    ASSERT_EQ(media_->Init(drive_.device(), &features_, buffer_.data()), SVC_OK);
    ASSERT_EQ(Load({{1, 0, 100, 10, c.bits}}), SVC_OK);
    EXPECT_EQ(media_->GetTrackTable()->IndexTrack(0)->mode, c.mode);
  }
}

TEST_F(MediaTest, DiscsWithoutUsableTracksAreRefused) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    uint32_t sessions;
    uint32_t status;
  };
  const Case cases[] = {
      {"no session", {{1, 0, 100, 0}}, 0, SMM_ST_BLANK_MEDIUM},
      {"the only track damaged", {{1, 0, 100, 0, 0, true}}, 1, SMM_ST_DAMAGED_TRACKS},
      {"a short answer ends the walk",
       {{1, 0, 100, 0, 0, false, 0, 20}},
       1,
       SMM_ST_NO_USABLE_TRACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the script also drops replies that a refused load left unread; they would otherwise
    // answer the next case's commands.
    drive_.Reset();
    ASSERT_EQ(media_->Init(drive_.device(), &features_, buffer_.data()), SVC_OK);
    EXPECT_EQ(Load(c.tracks, c.sessions), c.status);
  }
  // A damaged track among good ones is skipped.
  drive_.Reset();
  ASSERT_EQ(media_->Init(drive_.device(), &features_, buffer_.data()), SVC_OK);
  ASSERT_EQ(Load({{1, 0, 100, 0, 0, true}, {2, 200, 50, 0}}), SVC_OK);
  // The table index is not the track number: with track 1 left out, index 0 holds track 2.
  ASSERT_EQ(media_->GetTrackTable()->GetNumberOfTracks(), 1u);
  EXPECT_EQ(media_->GetTrackTable()->IndexTrack(0)->startPba, 200u);
}

TEST_F(MediaTest, AReadTakesWholeBlocksAndStopsAtTheEndOfData) {
  ASSERT_EQ(Load({{1, 0, 100, 0}}), SVC_OK);
  ASSERT_EQ(media_->SetCurrentPBA(0), 0u);
  std::vector<uint8_t> data;
  uint32_t blocks = 0;
  // 10,000 bytes hold 4 whole blocks of 2,048. The script is used up by now, so the drive reports
  // success without data, and the blocks are counted all the same.
  EXPECT_EQ(ReadBytes(10000, data, &blocks), SVC_OK);
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(data[4 * 2048], 0xEE);  // the last 1,808 bytes stay unread
  EXPECT_EQ(media_->GetCurrentPBA(), 4u);
  // Over the end of the recorded data: the blocks before it are counted.
  ASSERT_EQ(media_->SetCurrentPBA(98), 98u);
  // Blocks 98 and 99 are the last recorded ones. The read is cut to these two before it is sent,
  // and the status tells the caller why fewer than 4 came.
  EXPECT_EQ(ReadBytes(4 * 2048, data, &blocks), SMM_ST_END_OF_DATA);
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(Reads().back(), std::make_pair(98u, 2u));
}

TEST_F(MediaTest, AReadSkipsGapsAndReturnsTheRecordAreaAsZeros) {
  // The recorded parts are blocks 0-11, 12-13 and 20-69; blocks 14-19 belong to no track.
  ASSERT_EQ(Load({{1, 0, 12, 0}, {2, 12, 2, 0}, {3, 20, 100, 50}}), SVC_OK);
  // The track answers scripted here do not mark a record area, so the flag is set by hand after
  // loading.
  media_->GetTrackTable()->IndexTrack(1)->flags |= TRACK_FLAG_RECORD;
  ASSERT_EQ(media_->SetCurrentPBA(10), 10u);
  std::vector<uint8_t> data;
  uint32_t blocks = 0;
  EXPECT_EQ(ReadBytes(8 * 2048, data, &blocks), SVC_OK);
  EXPECT_EQ(blocks, 8u);
  // Blocks 10-11 read, 12-13 are the record area (zeros, not read), then 20-23 after the gap.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{10, 2}, {20, 4}};
  EXPECT_EQ(Reads(), expected);
  EXPECT_EQ(data[2 * 2048], 0);
  EXPECT_EQ(data[4 * 2048 - 1], 0);
  EXPECT_EQ(media_->GetCurrentPBA(), 24u);
}

TEST_F(MediaTest, AnEmptyMediumHasNothingToRead) {
  // All 100 blocks are free, so the track is there but holds nothing recorded.
  ASSERT_EQ(Load({{1, 0, 100, 100, 0x40}}), SVC_OK);
  std::vector<uint8_t> data;
  uint32_t blocks = 7;
  EXPECT_EQ(ReadBytes(2048, data, &blocks), SMM_ST_BLANK_MEDIUM);
  EXPECT_TRUE(Reads().empty());
}

TEST_F(MediaTest, PositionsAreLogicalBlocksOverTheRecordedParts) {
  // The tracks record 100 blocks at 0-99 and 30 at 110-139, which gives 130 logical blocks.
  // Logical 120 is block 20 of the second track, physical 110 + 20 = 130.
  ASSERT_EQ(Load({{1, 0, 100, 0}, {2, 110, 50, 20}}), SVC_OK);
  DCS_IOPB iopb{};
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, 120);
  ASSERT_EQ(media_->SetPosition(&iopb), SVC_OK);
  EXPECT_EQ(media_->GetCurrentPBA(), 130u);
  // Cleared first, so that the 120 read back must come from GetPosition and not from the earlier
  // request.
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, 0);
  ASSERT_EQ(media_->GetPosition(&iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT), 120u);
  // Past the recorded data: 4042, the current block unchanged.
  DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, 130);
  EXPECT_EQ(media_->SetPosition(&iopb), SMM_ST_END_OF_DATA);
  EXPECT_EQ(media_->GetCurrentPBA(), 130u);
  // At the end of data the position is the logical end.
  ASSERT_EQ(media_->SetCurrentPBA(140), 140u);
  ASSERT_EQ(media_->GetPosition(&iopb), SVC_OK);
  EXPECT_EQ(DcsIopbGet32(&iopb, DCS_IOPB_ARGUMENT), 130u);
  // The current block is cut to the capacity; 0 goes to the first track's start.
  EXPECT_EQ(media_->SetCurrentPBA(200000), 100000u);
  EXPECT_EQ(media_->SetCurrentPBA(0), 0u);
}

TEST_F(MediaTest, BlockingFollowsTheSelectedType) {
  // The call returns the type selected before it. The third call still returns the read type, so
  // the unknown type 7 was not taken, and selecting the default leaves the read type in place for
  // the calls below.
  EXPECT_EQ(media_->SetDefaultBlockingType(MEDIA_BLOCKING_READ), uint32_t{MEDIA_BLOCKING_WRITE});
  EXPECT_EQ(media_->SetDefaultBlockingType(7), uint32_t{MEDIA_BLOCKING_READ});
  EXPECT_EQ(media_->SetDefaultBlockingType(MEDIA_BLOCKING_DEFAULT), uint32_t{MEDIA_BLOCKING_READ});
  ASSERT_EQ(media_->SetBlockingFactor(32, MEDIA_BLOCKING_MODE_FIXED, MEDIA_BLOCKING_DEFAULT),
            SVC_OK);
  EXPECT_EQ(media_->GetBlockingMode(MEDIA_BLOCKING_READ), uint32_t{MEDIA_BLOCKING_MODE_FIXED});
  EXPECT_EQ(media_->GetBlockingFactor(MEDIA_BLOCKING_READ), 32u);
  EXPECT_EQ(media_->GetBlockingMode(MEDIA_BLOCKING_WRITE), uint32_t{MEDIA_BLOCKING_MODE_NONE});
  uint32_t remainder = 0;
  // 40 blocks hold one whole packet of 32; the other 8 are handed back as the remainder.
  EXPECT_EQ(media_->AdjustForBlocking(40, &remainder, MEDIA_BLOCKING_DEFAULT), 32u);
  EXPECT_EQ(remainder, 8u);
  // A type past the format factor selects none: the count passes unchanged.
  EXPECT_EQ(media_->AdjustForBlocking(40, &remainder, 9), 40u);
  EXPECT_EQ(media_->GetBlockingFactor(9), 1u);
  EXPECT_EQ(media_->SetBlockingFactor(32, MEDIA_BLOCKING_MODE_FIXED, 9), uint32_t{SMM_NO_FACTOR});
}

TEST_F(MediaTest, LayersAndTheReadOnlyBase) {
  // A medium has 1 to 255 layers, while the current layer counts from 0: with two layers, 1 is the
  // last, and asking for 2 leaves it selected.
  EXPECT_EQ(media_->SetNumberOfLayers(0), uint32_t{SMM_ST_BAD_ARGUMENT});
  EXPECT_EQ(media_->SetNumberOfLayers(256), uint32_t{SMM_ST_BAD_ARGUMENT});
  ASSERT_EQ(media_->SetNumberOfLayers(2), SVC_OK);
  EXPECT_EQ(media_->SetCurrentLayer(1), 1u);
  EXPECT_EQ(media_->SetCurrentLayer(2), 1u);
  DCS_IOPB iopb{};
  EXPECT_EQ(media_->Write(&iopb), uint32_t{SMM_ST_READ_ONLY});
  EXPECT_EQ(media_->Erase(&iopb), uint32_t{SMM_ST_READ_ONLY});
  // Asking clears the request: the second call, with nothing in between, returns false.
  EXPECT_TRUE(media_->IsTrackRefreshNeeded());
  EXPECT_FALSE(media_->IsTrackRefreshNeeded());
  ASSERT_EQ(media_->Deinit(buffer_.data()), SVC_OK);
  EXPECT_EQ(media_->GetInfo(), nullptr);
  EXPECT_EQ(media_->GetTrackTable(), nullptr);
  // Without a medium there is no capacity to cut to, and the position stays 0.
  EXPECT_EQ(media_->SetCurrentPBA(5), 0u);
}

TEST_F(MediaTest, OpeningSetsTheFastestSpeedAndLoadsTheTracksOnce) {
  // The speed table is filled by hand, fastest first, so that opening has a rate to choose.
  drive_.device()->speedCount = 2;
  drive_.device()->speeds[0] = _tagMEDIA_SPEED{400, 7056, 400, 7056, 0};
  drive_.device()->speeds[1] = _tagMEDIA_SPEED{200, 3528, 200, 3528, 0};
  drive_.Script(Reply{});  // SET CD SPEED
  drive_.Script(Reply{});  // the ready check
  drive_.Script(Reply{SVC_OK, DiscInfo(1, 1, 1), -1, {}});
  drive_.Script(Reply{SVC_OK, TrackAnswer(Track{0, 0, 0, 0, 0, false, 0, 10}), -1, {}});
  drive_.Script(Reply{SVC_OK, TrackAnswer(Track{1, 16, 100, 0}), -1, {}});
  ASSERT_EQ(media_->Open(SMM_OPEN_READ, buffer_.data()), SVC_OK);
  EXPECT_EQ(drive_.sent().front().cdb[0], 0xBB);
  EXPECT_EQ(drive_.sent().front().cdb[4], 0x1B);  // 7056 = 0x1B90
  // The first track starts at block 16, and opening leaves the position there instead of at block
  // 0.
  EXPECT_EQ(media_->GetCurrentPBA(), 16u);
  // Commands are counted up to here, so that the loop below looks only at what the second open
  // sent. 0x51 is the disc information that a track load begins with.
  const size_t sent = drive_.sent().size();
  ASSERT_EQ(media_->Open(SMM_OPEN_READ, buffer_.data()), SVC_OK);
  // The second open sets the speed again but loads no tracks.
  for (size_t i = sent; i < drive_.sent().size(); ++i) {
    EXPECT_NE(drive_.sent()[i].cdb[0], 0x51);
  }
}

}  // namespace
