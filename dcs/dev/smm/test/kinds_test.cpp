// The optical media kinds against a simulated disc: writing into tracks, padding, finalising
// (cache, track and session closes) and erasing, for CD-R, DVD-R and DVD+R.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel_services.h"
#include "mmc_drive.h"
#include "smm_kinds.h"
#include "thread_int.h"

namespace {

using mmc_test::Drive;
using mmc_test::Put2;
using mmc_test::Put4;
using mmc_test::Reply;
using mmc_test::Sent;

// Writes to, closes and erases media of several kinds, then compares the commands the drive
// received with the expected ones. Answer describes a disc of fixed tracks, Start builds and opens
// a kind on it and empties the command log, and Commands reduces the log to reads, writes,
// flushes, closes, formats and blanks. The described tracks do not change as a test writes, so the
// media object itself has to keep count of what it wrote.
void NoDelay(uint32_t, void*) {}

constexpr uint32_t kBlock = 2048;

enum : uint8_t {
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kSynchronize = 0x35,
  kCloseTrackSession = 0x5B,
  kFormatUnit = 0x04,
  kBlank = 0xA1,
};

// A disc as the drive describes it: its tracks, answered by track number.
struct DiscTrack {
  uint32_t start;
  uint32_t size;
  uint32_t free;
  uint8_t bits;  // reserved 0x80, blank 0x40, packet 0x20
  // Zero for tracks without fixed packets, so those can be listed with four values.
  uint32_t packet = 0;
};

class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    drive_.responder = [this](const Sent& sent, Reply* reply) { return Answer(sent, reply); };
  }
  void TearDown() override {
    media_.reset();
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  bool Answer(const Sent& sent, Reply* reply) {
    *reply = Reply{};
    if (sent.cdb[0] == 0x51) {  // disc information
      reply->data.assign(34, 0);
      Put2(reply->data, 0, 32);
      reply->data[3] = 1;
      reply->data[4] = disc_.empty() ? 0 : 1;
      reply->data[6] = static_cast<uint8_t>(disc_.size());
      return true;
    }
    if (sent.cdb[0] == 0x52) {  // track information, by number
      const uint32_t number = sent.cdb[5];
      reply->data.assign(40, 0);
      Put2(reply->data, 0, number == 0 ? 10 : 38);
      if (number == 0 || number > disc_.size()) return true;
      const DiscTrack& t = disc_[number - 1];
      reply->data[2] = static_cast<uint8_t>(number);
      reply->data[3] = 1;
      reply->data[6] = t.bits;
      Put4(reply->data, 8, t.start);
      Put4(reply->data, 16, t.free);
      Put4(reply->data, 20, t.packet);
      Put4(reply->data, 24, t.size);
      return true;
    }
    // Fails as many cache flushes as the counter says, then lets them succeed again. A test
    // recognises the status 4040 when Close returns it.
    if (sent.cdb[0] == kSynchronize && failSync_ > 0) {
      --failSync_;
      reply->status = 4040;
    }
    return true;
  }
  // The disc is set first because the drive answers from it during Init and Open. The returned
  // pointer is owned by media_ and ends with the next Start or TearDown. The log is emptied last,
  // so tests see just the commands sent after the open.
  template <typename Kind>
  Kind* Start(std::vector<DiscTrack> disc, uint32_t mode, uint32_t capacity = 100000) {
    disc_ = std::move(disc);
    auto media = std::make_unique<Kind>();
    Kind* kind = media.get();
    media_ = std::move(media);
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive_.device(), &features);
    features.blockSize = kBlock;
    features.capacity = capacity;
    features.firstTrack = 1;
    EXPECT_EQ(media_->Init(drive_.device(), &features, buffer_.data()), SVC_OK);
    EXPECT_EQ(media_->Open(mode, buffer_.data()), SVC_OK);
    drive_.Reset();
    return kind;
  }
  // Writes `blocks` blocks of `byte`; the blocks the call reports written come back.
  uint32_t WriteBlocks(uint32_t blocks, uint32_t* written, uint8_t byte = 0x5A) {
    data_.assign(uint64_t{blocks} * kBlock, byte);
    return mmc_test::WriteThrough(*media_, kBlock, blocks, data_.data(), written);
  }
  // The commands sent since the last reset, as (opcode, address or track, count).
  struct Command {
    uint8_t opcode;
    uint32_t address;
    uint32_t count;
    bool operator==(const Command&) const = default;
  };
  // Other commands, such as the speed setting, are left out of the list. A flush, format or blank
  // shows zeros for address and count.
  std::vector<Command> Commands() const {
    std::vector<Command> commands;
    for (const Sent& s : drive_.sent()) {
      uint32_t address = 0;
      uint32_t count = 0;
      if (s.cdb[0] == kRead10 || s.cdb[0] == kWrite10) {
        address = (uint32_t{s.cdb[2]} << 24) | (uint32_t{s.cdb[3]} << 16) |
                  (uint32_t{s.cdb[4]} << 8) | s.cdb[5];
        count = (uint32_t{s.cdb[7]} << 8) | s.cdb[8];
      } else if (s.cdb[0] == kCloseTrackSession) {
        // For a close, the address is the kind of close and the count is the track number: {0x5B,
        // 1, 1} closes track 1 and {0x5B, 2, 0} closes the session.
        address = s.cdb[2];  // 1 track, 2 session
        count = (uint32_t{s.cdb[4]} << 8) | s.cdb[5];
      } else if (s.cdb[0] != kSynchronize && s.cdb[0] != kFormatUnit && s.cdb[0] != kBlank) {
        continue;
      }
      commands.push_back(Command{s.cdb[0], address, count});
    }
    return commands;
  }
  const Sent* LastWrite() const {
    for (auto it = drive_.sent().rbegin(); it != drive_.sent().rend(); ++it) {
      if (it->cdb[0] == kWrite10) return &*it;
    }
    return nullptr;
  }

  Drive drive_;
  std::vector<DiscTrack> disc_;
  uint32_t failSync_ = 0;
  std::unique_ptr<Media> media_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(SMM_IO_BUFFER_BYTES, 0);
  std::vector<uint8_t> data_;
};

TEST_F(KindsTest, AShortFirstCdTrackIsPaddedThenTrackAndSessionAreClosed) {
  Start<MediaCDR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_APPEND);
  uint32_t written = 0;
  ASSERT_EQ(WriteBlocks(10, &written), SVC_OK);
  EXPECT_EQ(written, 10u);
  ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  // Ten data blocks and 54 padding blocks, 10 to 63, sent one at a time, bring the track to 64.
  // The cache is flushed before the closes, and the track is closed before its session.
  std::vector<Command> expected = {{kWrite10, 0, 10}};
  for (uint32_t pba = 10; pba < 64; ++pba) expected.push_back({kWrite10, pba, 1});
  expected.push_back({kSynchronize, 0, 0});
  expected.push_back({kCloseTrackSession, 1, 1});
  expected.push_back({kCloseTrackSession, 2, 0});
  EXPECT_EQ(Commands(), expected);
  ASSERT_NE(LastWrite(), nullptr);
  EXPECT_EQ(LastWrite()->out, std::vector<uint8_t>(kBlock, 0));  // padding holds the fill byte
  // Nothing written since: a second close sends nothing.
  drive_.Reset();
  ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(KindsTest, AFailedCacheFlushLeavesTheMediumOpenForTheNextClose) {
  Start<MediaCDR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_APPEND);
  uint32_t written = 0;
  // 100 blocks are past the 64 that a short track is padded to, so the close has no padding to
  // add.
  ASSERT_EQ(WriteBlocks(100, &written), SVC_OK);
  failSync_ = 1;
  EXPECT_EQ(media_->Close(buffer_.data()), 4040u);
  drive_.Reset();
  ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  const std::vector<Command> expected = {
      {kSynchronize, 0, 0}, {kCloseTrackSession, 1, 1}, {kCloseTrackSession, 2, 0}};
  EXPECT_EQ(Commands(), expected);
}

TEST_F(KindsTest, ACdThatHoldsDataIsNotOverwrittenOrErased) {
  // 900 of the 1000 blocks are used, which makes the disc hold data. Mode 4 is refused as a bad
  // open mode, and a CD-R answers Erase with a read-only status.
  auto* cdr = Start<MediaCDR>({{0, 1000, 100, 0x40}}, SMM_OPEN_READ);
  EXPECT_EQ(cdr->Open(SMM_OPEN_OVERWRITE, buffer_.data()), uint32_t{SMM_ST_HOLDS_DATA});
  EXPECT_EQ(cdr->Open(4, buffer_.data()), uint32_t{SMM_ST_BAD_OPEN_MODE});
  DCS_IOPB iopb{};
  EXPECT_EQ(cdr->Erase(&iopb), uint32_t{SMM_ST_READ_ONLY});
}

TEST_F(KindsTest, ACdRwIsBlankedForOverwritingAndErasedByKind) {
  auto* cdrw = Start<MediaCDRW>({{0, 1000, 100, 0x40}}, SMM_OPEN_READ);
  ASSERT_EQ(cdrw->Open(SMM_OPEN_OVERWRITE, buffer_.data()), SVC_OK);
  ASSERT_FALSE(Commands().empty());
  EXPECT_EQ(Commands().front(), (Command{kBlank, 0, 0}));
  EXPECT_EQ(drive_.sent()[0].cdb[0], 0xBB);  // the speed first
  // Argument 0 sends blanking type 1 and argument 1 sends type 0, the full blank, so the two
  // numberings run opposite ways. Erase sends nothing but that command.
  for (uint32_t kind : {0u, 1u}) {
    drive_.Reset();
    DCS_IOPB iopb{};
    DcsIopbPut32(&iopb, DCS_IOPB_ARGUMENT, kind);
    ASSERT_EQ(cdrw->Erase(&iopb), SVC_OK);
    ASSERT_EQ(drive_.sent().size(), 1u);
    EXPECT_EQ(drive_.sent()[0].cdb[1], kind != 0 ? 0 : 1);  // long erase: full blank
  }
}

// A DVD-R track of fixed packets of 16: whole packets go to the medium, the rest waits in
// the padding buffer, which the close writes out with fill bytes.
TEST_F(KindsTest, ADvdRWritesWholePacketsAndPadsTheLastAtClose) {
  Start<MediaDVDMR>({{0, 10000, 10000, 0x60, 16}}, SMM_OPEN_APPEND);
  uint32_t written = 0;
  ASSERT_EQ(WriteBlocks(20, &written), SVC_OK);
  // All 20 blocks count as written although 4 of them still wait in the padding buffer. The close
  // then sends a whole packet at 16, made of those 4 and 12 blocks of fill.
  EXPECT_EQ(written, 20u);
  EXPECT_EQ(Commands(), (std::vector<Command>{{kWrite10, 0, 16}}));
  drive_.Reset();
  ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  const std::vector<Command> expected = {{kWrite10, 16, 16},
                                         {kSynchronize, 0, 0},
                                         {kCloseTrackSession, 1, 1},
                                         {kCloseTrackSession, 2, 0},
                                         {kSynchronize, 0, 0}};
  EXPECT_EQ(Commands(), expected);
  const Sent* flush = LastWrite();
  ASSERT_NE(flush, nullptr);
  ASSERT_EQ(flush->out.size(), 16u * kBlock);
  EXPECT_EQ(flush->out[4 * kBlock - 1], 0x5A);
  EXPECT_EQ(flush->out[4 * kBlock], 0);  // fill after the four data blocks
}

TEST_F(KindsTest, WritingExactlyTheFreeBlocksEndsTheTrack) {
  Start<MediaDVDMR>({{0, 100, 8, 0x40}}, SMM_OPEN_APPEND);
  uint32_t written = 0;
  // The write that uses the last free block stores everything and still returns the end status, so
  // the count, not the status, tells how much was stored.
  EXPECT_EQ(WriteBlocks(8, &written), uint32_t{SMM_ST_END_OF_MEDIUM});
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(WriteBlocks(1, &written), uint32_t{SMM_ST_END_OF_MEDIUM});
}

TEST_F(KindsTest, ADvdPlusRThatHoldsDataIsNotErased) {
  auto* dvd = Start<MediaDVDPR>({{0, 1000, 100, 0x40}}, SMM_OPEN_READ);
  DCS_IOPB iopb{};
  EXPECT_EQ(dvd->Erase(&iopb), uint32_t{SMM_ST_HOLDS_DATA});
  // Start destroys the previous medium, so dvd must not be used from here on. Erasing a blank disc
  // succeeds without sending a single command.
  auto* blank = Start<MediaDVDPR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_READ);
  EXPECT_EQ(blank->Erase(&iopb), SVC_OK);
  EXPECT_TRUE(drive_.sent().empty());
}

TEST_F(KindsTest, ADvdPlusRClosesTrackAndSessionWithCacheFlushes) {
  Start<MediaDVDPR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_APPEND);
  uint32_t written = 0;
  ASSERT_EQ(WriteBlocks(30, &written), SVC_OK);
  EXPECT_EQ(written, 30u);
  ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  // Unlike on the CD-R, a short track gets no padding. The cache is flushed before the track
  // close, between the two closes and after the session close; the DVD-R sequence has no flush
  // between them.
  const std::vector<Command> expected = {{kWrite10, 0, 30},          {kSynchronize, 0, 0},
                                         {kCloseTrackSession, 1, 1}, {kSynchronize, 0, 0},
                                         {kCloseTrackSession, 2, 0}, {kSynchronize, 0, 0}};
  EXPECT_EQ(Commands(), expected);
}

// Stream blocks that fall on the record area are not stored: they must hold only the fill
// byte, or the write refuses them instead of dropping data unseen.
TEST_F(KindsTest, BlocksOnTheRecordAreaMustHoldOnlyTheFillByte) {
  auto* dvd = Start<MediaDVDPR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_APPEND);
  // Marks the whole track as record area, so the stream's blocks fall on it. Zeros then count as
  // written though no command is sent, while 0x5A is refused with a count of 0.
  dvd->GetTrackTable()->IndexTrack(0)->flags |= TRACK_FLAG_RECORD;
  uint32_t written = 0;
  EXPECT_EQ(WriteBlocks(2, &written, 0x00), SVC_OK);
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(WriteBlocks(2, &written, 0x5A), uint32_t{SMM_ST_BAD_ARGUMENT});
  EXPECT_EQ(written, 0u);
}

TEST_F(KindsTest, AWriteThatLeavesNoWholeUnitEnds) {
  auto* dvd = Start<MediaDVDPR>({{0, 1000, 1000, 0x40}}, SMM_OPEN_APPEND);
  // In units of 16, 20 blocks make one whole unit and leave 4. DVD-R keeps such a rest in its
  // padding buffer; here the write stores 16 and returns an error.
  ASSERT_EQ(dvd->SetBlockingFactor(16, MEDIA_BLOCKING_MODE_FIXED, MEDIA_BLOCKING_WRITE), SVC_OK);
  uint32_t written = 0;
  EXPECT_EQ(WriteBlocks(20, &written), uint32_t{SMM_ST_BAD_ARGUMENT});
  EXPECT_EQ(written, 16u);
  EXPECT_EQ(Commands(), (std::vector<Command>{{kWrite10, 0, 16}}));
}

TEST_F(KindsTest, ADvdRwFormatsForAppendingAndErasing) {
  struct Case {
    uint32_t mode;
    uint8_t typeByte;
  };
  for (const Case& c : {Case{SMM_OPEN_APPEND, 0x4C}, Case{SMM_OPEN_OVERWRITE, 0x54}}) {
    SCOPED_TRACE(c.mode);
    disc_ = {{0, 1000, 1000, 0x40}};
    // Built by hand instead of with Start, which empties the log after Open and would lose the
    // format command checked here.
    auto media = std::make_unique<MediaDVDMRW>();
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive_.device(), &features);
    features.blockSize = kBlock;
    features.capacity = 5000;
    ASSERT_EQ(media->Init(drive_.device(), &features, buffer_.data()), SVC_OK);
    drive_.Reset();
    ASSERT_EQ(media->Open(c.mode, buffer_.data()), SVC_OK);
    const Sent* format = nullptr;
    for (const Sent& s : drive_.sent()) {
      if (s.cdb[0] == kFormatUnit) format = &s;
    }
    ASSERT_NE(format, nullptr);
    // Byte 8 carries the format type in its upper six bits: 0x4C is 0x13 << 2 for appending, 0x54
    // is 0x15 << 2 for overwriting.
    EXPECT_EQ(format->out[8], c.typeByte);
    EXPECT_EQ(format->out[11], 16);
    drive_.Reset();
  }
}

TEST_F(KindsTest, EachKindDescribesItself) {
  // The objects are used without Init, so a description must not depend on a drive.
  const std::pair<std::unique_ptr<Media>, const char*> kinds[] = {
      {std::make_unique<MediaCD>(), "CD"},        {std::make_unique<MediaCDR>(), "CD/R"},
      {std::make_unique<MediaCDRW>(), "CD/RW"},   {std::make_unique<MediaDVDM>(), "-DVD"},
      {std::make_unique<MediaDVDMR>(), "-DVD/R"}, {std::make_unique<MediaDVDMRW>(), "-DVD/R"},
      {std::make_unique<MediaDVDP>(), "+DVD"},    {std::make_unique<MediaDVDPR>(), "+DVD/R"},
  };
  for (const auto& [media, text] : kinds) EXPECT_STREQ(media->GetDescription(), text);
}

}  // namespace
