// The DVD+RW kind and its session record against a simulated disc: a fresh medium's layout,
// a first session written around the record area, the record's bytes after finalising, the
// next load, and damaged, blank, old and unformatted media.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "kernel_services.h"
#include "mmc_drive.h"
#include "smm_dvdrw.h"
#include "thread_int.h"

namespace {

using mmc_test::Drive;
using mmc_test::Put2;
using mmc_test::Put4;
using mmc_test::Reply;
using mmc_test::Sent;

// Runs MediaDVDPRW and SessionInfo against a Disc that answers drive commands from a map of block
// numbers to bytes. Insert replaces the media object while the disc keeps its contents, so
// whatever one object wrote is what the next has to find. Tests then compare the loaded track
// table, the raw block bytes or the count of format commands. Kernel services must run for as long
// as a media object exists, and the empty delay function keeps kernel sleeps from taking real
// time.
void NoDelay(uint32_t, void*) {}
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kCapacity = 5000;
constexpr char kSignature[] = "Smm: KB-DVDplusRW media status";

uint32_t Be4(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// A DVD+RW in the drive: blocks kept by number, formatted or not.
class Disc {
 public:
  bool formatted = true;
  uint32_t formats = 0;
  // A block absent from the map reads as zeros, so the count of its number tells an unwritten
  // block from one written with zeros.
  std::map<uint32_t, std::vector<uint8_t>> blocks;

  bool Answer(const Sent& sent, Reply* reply) {
    *reply = Reply{};
    const uint8_t* cdb = sent.cdb.data();
    switch (cdb[0]) {
      case 0x23: {  // format capacities: one descriptor of the whole medium
        reply->data.assign(12, 0);
        reply->data[3] = 8;
        Put4(reply->data, 4, kCapacity);
        reply->data[8] = formatted ? (0x26 << 2) : 0x03;
        return true;
      }
      case 0xAD: {  // DVD structures: the list, then physical format information
        reply->data.assign(SMM_DVD_STRUCTURE_BYTES, 0);
        if (cdb[7] == 0xFF) {
          Put2(reply->data, 0, formatted ? 8 : 4);
          reply->data[4] = 0xFF;
          reply->data[5] = 0x40;
          if (formatted) {
            reply->data[8] = 0x00;
            reply->data[9] = 0x40;
            Put2(reply->data, 10, 2048);
          }
        } else {
          Put2(reply->data, 0, 2050);
          reply->data[6] = 0x00;  // one layer
        }
        return true;
      }
      case 0x04:  // FORMAT UNIT
        ++formats;
        formatted = true;
        blocks.clear();
        return true;
      case 0x28: {  // READ(10)
        const uint32_t at = Be4(cdb + 2);
        const uint32_t count = (uint32_t{cdb[7]} << 8) | cdb[8];
        for (uint32_t i = 0; i < count; ++i) {
          auto found = blocks.find(at + i);
          const std::vector<uint8_t> empty(kBlock, 0);
          const std::vector<uint8_t>& block = found != blocks.end() ? found->second : empty;
          reply->data.insert(reply->data.end(), block.begin(), block.end());
        }
        return true;
      }
      case 0x2A: {  // WRITE(10)
        const uint32_t at = Be4(cdb + 2);
        const uint32_t count = (uint32_t{cdb[7]} << 8) | cdb[8];
        for (uint32_t i = 0; i < count; ++i) {
          blocks[at + i].assign(sent.out.begin() + i * kBlock, sent.out.begin() + (i + 1) * kBlock);
        }
        return true;
      }
      default:
        return true;
    }
  }
  // A block of the pattern a test writes: its number, so every block differs.
  static std::vector<uint8_t> Pattern(uint32_t n) {
    // The remainder plus 1 lies in 1 to 251, so no pattern can pass for an unwritten block. Blocks
    // 0 and 251 share the fill byte 1; the number in the first four bytes tells them apart.
    std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(n % 251 + 1));
    Put4(block, 0, n);
    return block;
  }
};

class DvdPlusRwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(NoDelay, nullptr);
    drive_.responder = [this](const Sent& sent, Reply* reply) { return disc_.Answer(sent, reply); };
  }
  void TearDown() override {
    // The medium has to go while the services it was created under still run, and the sleep hook
    // is cleared before they stop.
    media_.reset();
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  // A new media object for the disc in the drive, as the driver makes one for a new medium.
  MediaDVDPRW* Insert() {
    media_.reset();
    media_ = std::make_unique<MediaDVDPRW>();
    _tagMEDIA_FEATURES features{};
    PrvSmm_InitMediaFeatures(drive_.device(), &features);
    features.blockSize = kBlock;
    features.capacity = kCapacity;
    EXPECT_EQ(media_->Init(drive_.device(), &features, buffer_.data()), SVC_OK);
    return media_.get();
  }
  // The first number picks the patterns, not the place: the data goes wherever the medium's
  // position stands after Open or an earlier write.
  uint32_t Write(uint32_t first, uint32_t count, uint32_t* written) {
    data_.clear();
    for (uint32_t n = first; n < first + count; ++n) {
      // The first session's header area holds only zeros at blocks 12 and 13.
      const std::vector<uint8_t> block =
          n == 12 || n == 13 ? std::vector<uint8_t>(kBlock, 0) : Disc::Pattern(n);
      data_.insert(data_.end(), block.begin(), block.end());
    }
    return mmc_test::WriteThrough(*media_, kBlock, count, data_.data(), written);
  }
  struct Entry {
    uint32_t start;
    uint32_t length;
    uint32_t free;
    bool record;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> Table() {
    std::vector<Entry> entries;
    const TrackTable* table = media_->GetTrackTable();
    for (uint32_t i = 0; i < table->GetNumberOfTracks(); ++i) {
      const _tagTRACK_INFO* t = table->IndexTrack(i);
      entries.push_back(
          {t->startPba, t->length, t->freeBlocks, (t->flags & TRACK_FLAG_RECORD) != 0});
    }
    return entries;
  }
  // Writes a first session of 1,000 blocks and closes the medium.
  void FirstSession() {
    Insert();
    ASSERT_EQ(media_->Open(SMM_OPEN_APPEND, buffer_.data()), SVC_OK);
    uint32_t written = 0;
    ASSERT_EQ(Write(0, 1000, &written), SVC_OK);
    ASSERT_EQ(written, 1000u);
    ASSERT_EQ(media_->Close(buffer_.data()), SVC_OK);
  }

  Drive drive_;
  Disc disc_;
  std::unique_ptr<MediaDVDPRW> media_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(SMM_IO_BUFFER_BYTES, 0);
  std::vector<uint8_t> data_;
};

// The layer takes the top 8 bits and the session the low 24. Both are clamped, not wrapped:
// session 0x1000000 becomes 0xFFFFFF and layer 300 becomes 255, so neither spills into the other.
TEST(SessionWordTest, SessionAndLayerShareOneWord) {
  struct Case {
    uint32_t session;
    uint32_t layer;
    uint32_t word;
  };
  const Case cases[] = {{3, 1, 0x01000003},
                        {0xFFFF, 0, 0x0000FFFF},
                        {0x1000000, 2, 0x02FFFFFF},
                        {5, 300, 0xFF000005}};
  for (const Case& c : cases) {
    EXPECT_EQ(SmmEncodeSessionLayer(c.session, c.layer), c.word);
    EXPECT_EQ(SmmDecodeLayer(c.word), std::min(c.layer, 255u));
  }
  // The record spans two blocks, with 16-byte entries from byte 128 on: (2 * 2048 - 128) / 16 =
  // 248.
  EXPECT_EQ(SessionInfo(2048).MaxEntries(), 248u);
}

TEST_F(DvdPlusRwTest, AFreshMediumHasAFirstTrackTheRecordAreaAndTheRest) {
  Insert();
  ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
  // The entries cover the medium without gaps, 12 + 2 + 4986 = 5000 blocks, and with nothing
  // written each is wholly free.
  const std::vector<Entry> expected = {
      {0, 12, 12, false}, {12, 2, 2, true}, {14, kCapacity - 14, kCapacity - 14, false}};
  EXPECT_EQ(Table(), expected);
  EXPECT_EQ(media_->GetInfo()->sessions, 1u);
  EXPECT_FALSE(media_->NeedsFormat());
}

TEST_F(DvdPlusRwTest, AFirstSessionPassesOverTheRecordAreaAndTheRecordDescribesIt) {
  FirstSession();
  // Blocks 0-11 and 14-999 are on the disc; the record sits at 12-13.
  EXPECT_EQ(disc_.blocks.at(0), Disc::Pattern(0));
  EXPECT_EQ(disc_.blocks.at(11), Disc::Pattern(11));
  EXPECT_EQ(disc_.blocks.at(14), Disc::Pattern(14));
  EXPECT_EQ(disc_.blocks.at(999), Disc::Pattern(999));
  EXPECT_EQ(disc_.blocks.count(1000), 0u);
  const std::vector<uint8_t>& record = disc_.blocks.at(12);
  EXPECT_EQ(std::memcmp(record.data(), kSignature, sizeof kSignature - 1), 0);
  // Bytes 32 to 63 repeat bytes 0 to 31 in reverse: byte 63 equals byte 0, byte 32 equals byte 31.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(record[63 - i], record[i]) << i;
  // Big-endian words: the entry count 4 comes first, then its complement, 0xFFFF - 4 = 0xFFFB; the
  // last word is the version, 2.
  const uint8_t counts[8] = {0x00, 0x04, 0xFF, 0xFB, 0x00, 0x02, 0x00, 0x02};
  EXPECT_EQ(std::memcmp(record.data() + 64, counts, sizeof counts), 0);
  struct Golden {
    uint8_t mark;
    uint32_t start;
    uint32_t length;
    uint32_t free;
  };
  // The session's 1000 blocks split into 12 before the record, the record's own 2 and 986 after
  // it, none of them free. The remaining 4000 blocks of the medium form the last entry, all free.
  const Golden golden[] = {
      {0, 0, 12, 0}, {1, 12, 2, 0}, {0, 14, 986, 0}, {0, 1000, kCapacity - 1000, kCapacity - 1000}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint8_t* entry = record.data() + 128 + i * 16;
    SCOPED_TRACE(i);
    EXPECT_EQ(entry[0], 0);  // layer
    EXPECT_EQ(entry[1], golden[i].mark);
    EXPECT_EQ(Be4(entry + 4), golden[i].start);
    EXPECT_EQ(Be4(entry + 8), golden[i].length);
    EXPECT_EQ(Be4(entry + 12), golden[i].free);
  }
  // The next load finds the record: three sessions, the same four entries.
  Insert();
  ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
  EXPECT_EQ(media_->GetInfo()->sessions, 3u);
  EXPECT_EQ(Table().size(), 4u);
  // Reading the session back: blocks 12 and 13 as zeros, the rest as written.
  ASSERT_EQ(media_->SetCurrentPBA(0), 0u);
  // The patterns of blocks 0 to 19 use the fill bytes 1 to 20, so 0xEE left in the buffer would
  // expose a block the read skipped.
  std::vector<uint8_t> read(20 * kBlock, 0xEE);
  DCS_IOPB iopb{};
  ASSERT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_READ), SVC_OK);
  const DCS_IOPB_TRANSFER transfer{0, 0, 0, 0, static_cast<uint32_t>(read.size()), read.data()};
  ASSERT_EQ(DcsClsPutIopbTransfer(&transfer, &iopb), SVC_OK);
  ASSERT_EQ(media_->Read(&iopb), SVC_OK);
  for (uint32_t n = 0; n < 20; ++n) {
    // On the disc, blocks 12 and 13 hold the record by now; the zeros come from the read, which
    // hands back what the stream contained there.
    const std::vector<uint8_t> expected =
        n == 12 || n == 13 ? std::vector<uint8_t>(kBlock, 0) : Disc::Pattern(n);
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + n * kBlock, read.begin() + (n + 1) * kBlock),
              expected)
        << n;
  }
}

TEST_F(DvdPlusRwTest, ADamagedRecordKeepsTheMediumFromBeingAppendedTo) {
  FirstSession();
  for (uint32_t offset : {66u, 70u}) {  // the count's complement; the version
    SCOPED_TRACE(offset);
    std::vector<uint8_t> damaged = disc_.blocks.at(12);
    // One flipped bit is enough: at 66 the complement becomes 0xFEFB and no longer matches the
    // count, and at 70 the version becomes 0x0102.
    damaged[offset] ^= 0x01;
    disc_.blocks[12] = damaged;
    Insert();
    ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
    // A record that fails its checks yields one full-length track with no free blocks, which
    // leaves an append no room to overwrite data.
    EXPECT_EQ(Table(), (std::vector<Entry>{{0, kCapacity, 0, false}}));
    Insert();
    EXPECT_EQ(media_->Open(SMM_OPEN_APPEND, buffer_.data()), uint32_t{SMM_ST_NO_RECORD});
    EXPECT_EQ(disc_.formats, 0u);
    // Flipping the same bit again restores the record, so the next offset is tried alone.
    damaged[offset] ^= 0x01;
    disc_.blocks[12] = damaged;
  }
  // An entry past the medium's end damages the record too.
  std::vector<uint8_t> record = disc_.blocks.at(12);
  // Byte 184 is the length of the fourth entry. That entry starts at 1000, so with length 5000 it
  // would end at 6000, past the capacity.
  Put4(record, 128 + 3 * 16 + 8, kCapacity);
  disc_.blocks[12] = record;
  Insert();
  ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(DvdPlusRwTest, AnOldMediumIsOneCompleteTrack) {
  std::vector<uint8_t> block(kBlock, 0);
  Put4(block, 0, 0x1234);
  // One block that is not zeros, with no record at 12, separates this disc from a fresh one, whose
  // table has three entries.
  disc_.blocks[1] = block;
  Insert();
  ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
  EXPECT_EQ(Table(), (std::vector<Entry>{{0, kCapacity, 0, false}}));
}

TEST_F(DvdPlusRwTest, ALayerOneEntryIsReadAndWrittenAgainWithItsLayer) {
  FirstSession();
  std::vector<uint8_t> record = disc_.blocks.at(12);
  record[128 + 3 * 16] = 1;
  disc_.blocks[12] = record;
  Insert();
  ASSERT_EQ(media_->LoadTrackInfo(buffer_.data()), SVC_OK);
  const TrackTable* table = media_->GetTrackTable();
  ASSERT_EQ(table->GetNumberOfTracks(), 4u);
  EXPECT_EQ(SmmDecodeLayer(table->IndexTrack(3)->session), 1u);
  // A second SessionInfo, bound to the loaded medium, builds the record into a plain buffer. The
  // layer has to pass from the entry into the top byte of the track's session word and back again.
  SessionInfo info(kBlock);
  ASSERT_EQ(info.Bind(media_.get(), 1), SVC_OK);
  std::vector<uint8_t> built(2 * kBlock, 0);
  info.BuildRecord(built.data());
  EXPECT_EQ(built[128 + 3 * 16], 1);
}

TEST_F(DvdPlusRwTest, AnUnformattedMediumIsFormattedOnceForAppending) {
  disc_.formatted = false;
  Insert();
  ASSERT_EQ(media_->Open(SMM_OPEN_APPEND, buffer_.data()), SVC_OK);
  EXPECT_EQ(disc_.formats, 1u);
  EXPECT_FALSE(media_->NeedsFormat());
  EXPECT_EQ(Table().size(), 3u);
  // Formatted, without a record: appending formats nothing.
  Insert();
  ASSERT_EQ(media_->Open(SMM_OPEN_APPEND, buffer_.data()), SVC_OK);
  // The count runs on from the first append, so 1 means that this Open sent no format command.
  EXPECT_EQ(disc_.formats, 1u);
}

TEST_F(DvdPlusRwTest, ARecordCallNeedsABoundMedium) {
  // This object has no medium, so its calls have to return a status before they use one; binding
  // null is refused separately.
  SessionInfo info(kBlock);
  EXPECT_EQ(info.Read(buffer_.data()), uint32_t{SMM_ST_NOT_BOUND});
  EXPECT_EQ(info.Write(1, 0, buffer_.data()), uint32_t{SMM_ST_NOT_BOUND});
  EXPECT_EQ(info.AddSessionTracks(1), uint32_t{SMM_ST_NOT_BOUND});
  EXPECT_EQ(info.Bind(nullptr, 0), uint32_t{SMM_ST_BAD_ARGUMENT});
}

// Runs without the fixture, so it starts and stops the kernel services itself. A medium from the
// factory goes back through PrvFactory_DestroyMedia, which also accepts null. SMM_MEDIA_DVDMR and
// SMM_MEDIA_DVDMRW share one description, so the text does not identify the type.
TEST(MediaFactoryTest, EachTypeGetsItsKind) {
  KernelServices::Start();
  const std::pair<uint32_t, const char*> kinds[] = {
      {SMM_MEDIA_CD, "CD"},     {SMM_MEDIA_CDRW, "CD/RW"},     {SMM_MEDIA_CDR, "CD/R"},
      {SMM_MEDIA_DVDP, "+DVD"}, {SMM_MEDIA_DVDPRW, "+DVD/RW"}, {SMM_MEDIA_DVDPR, "+DVD/R"},
      {SMM_MEDIA_DVDM, "-DVD"}, {SMM_MEDIA_DVDMR, "-DVD/R"},   {SMM_MEDIA_DVDMRW, "-DVD/R"},
  };
  for (const auto& [type, text] : kinds) {
    Media* media = PrvFactory_NewMedia(type);
    ASSERT_NE(media, nullptr) << type;
    EXPECT_STREQ(media->GetDescription(), text);
    PrvFactory_DestroyMedia(media);
  }
  EXPECT_EQ(PrvFactory_NewMedia(SMM_MEDIA_NONE), nullptr);
  PrvFactory_DestroyMedia(nullptr);
  KernelServices::Stop();
}

}  // namespace
