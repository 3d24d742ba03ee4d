// The optical driver's blocking factors and track table: transfer units, the logical block
// space over a disc's recorded areas, and the positions reads and writes are moved to.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_services.h"
#include "smm_int.h"
#include "sup/status.h"

namespace {

// Length comes before mode here, while Raw takes the mode first because that is the order of the
// two words inside a BlockingFactor.
struct Factor {
  uint32_t length;
  uint32_t mode;
};

BlockingFactor Make(Factor f) {
  return BlockingFactor(f.length, f.mode);
}

// A factor as two raw words, as a damaged or unset record would hold them.
BlockingFactor Raw(uint32_t mode, uint32_t length) {
  BlockingFactor factor;
  const uint32_t words[2] = {mode, length};
  static_assert(sizeof factor == sizeof words);
  // The bytes go in past the constructor, which would turn mode 0 or 5 into mode 1 with length 16
  // and so could not produce the damaged records these tests need.
  std::memcpy(static_cast<void*>(&factor), words, sizeof words);
  return factor;
}

TEST(BlockingFactorTest, ConstructionNormalisesLengthAndMode) {
  struct Case {
    Factor in;
    Factor out;
  };
  // Lengths of 4 and 256 stay as given, while 2 and 257 lie outside the range and fall back to 16.
  // Mode 1 has the length 16 whatever is asked, so {32, 1} becomes {16, 1}. Modes 0 and 5 are
  // invalid and become mode 1, which takes the length to 16 as well.
  const Case cases[] = {
      {{2, 3}, {16, 3}},    {{32, 1}, {16, 1}},  {{32, 2}, {32, 2}}, {{4, 4}, {4, 4}},
      {{256, 3}, {256, 3}}, {{257, 3}, {16, 3}}, {{64, 0}, {16, 1}}, {{64, 5}, {16, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.length << "/" << c.in.mode);
    const BlockingFactor factor = Make(c.in);
    EXPECT_EQ(factor.GetMode(), c.out.mode);
    EXPECT_EQ(factor.GetLength(), c.out.length);
  }
  const BlockingFactor initial;
  EXPECT_EQ(initial.GetMode(), MEDIA_BLOCKING_MODE_NONE);
  EXPECT_EQ(initial.GetLength(), 16u);
}

// Merging keeps the strictest mode and the largest packet, and assignment merges.
TEST(BlockingFactorTest, MergingKeepsTheStrictestModeAndTheLargestPacket) {
  struct Case {
    Factor into;
    Factor other;
    Factor out;
  };
  // The other factor's length counts when its mode is at least as strict: {16, 3} with {8, 4}
  // takes mode 4 and keeps the larger length, 16. A looser factor changes nothing, not even the
  // length, so {32, 3} with {64, 2} stays {32, 3}.
  const Case cases[] = {
      {{16, 2}, {32, 3}, {32, 3}}, {{32, 3}, {64, 2}, {32, 3}}, {{16, 1}, {64, 4}, {64, 4}},
      {{16, 1}, {64, 1}, {16, 1}}, {{8, 4}, {16, 4}, {16, 4}},  {{16, 4}, {64, 3}, {16, 4}},
      {{64, 2}, {16, 2}, {64, 2}}, {{16, 3}, {8, 4}, {16, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.into.length << "/" << c.into.mode << " + "
                                    << c.other.length << "/" << c.other.mode);
    BlockingFactor factor = Make(c.into);
    // This has to be a statement of its own. Written as an initialiser it would construct the
    // factor from the other one, and the merging assignment operator would never run.
    factor = Make(c.other);
    EXPECT_EQ(factor.GetMode(), c.out.mode);
    EXPECT_EQ(factor.GetLength(), c.out.length);
  }
  // A record whose own mode is invalid takes nothing from the other factor: the result is the
  // fixed mode with length 16, neither the 64 it held nor the 128 it was offered.
  for (uint32_t badMode : {0u, 5u}) {
    BlockingFactor factor = Raw(badMode, 64);
    factor.BlockFactorMerge(Make({128, 4}));
    EXPECT_EQ(factor.GetMode(), MEDIA_BLOCKING_MODE_FIXED);
    EXPECT_EQ(factor.GetLength(), 16u);
  }
}

TEST(BlockingFactorTest, SetMergesAFactorOfTheGivenOrOwnMode) {
  BlockingFactor factor(32, MEDIA_BLOCKING_MODE_FIXED);
  EXPECT_EQ(factor.Set(64, 0), SVC_OK);  // mode 0: this factor's own mode
  EXPECT_EQ(factor.GetMode(), MEDIA_BLOCKING_MODE_FIXED);
  EXPECT_EQ(factor.GetLength(), 64u);
  // The invalid mode is refused before anything is merged, so the length is still 64 afterwards.
  EXPECT_EQ(factor.Set(128, 5), SMM_ST_BAD_ARGUMENT);
  EXPECT_EQ(factor.GetLength(), 64u);
  EXPECT_EQ(factor.Set(128, MEDIA_BLOCKING_MODE_PREFERRED), SVC_OK);  // a looser mode: no change
  EXPECT_EQ(factor.GetMode(), MEDIA_BLOCKING_MODE_FIXED);
  EXPECT_EQ(factor.GetLength(), 64u);
  // The stricter mode is taken over, but the length stays 64 because merging never shrinks a
  // packet.
  EXPECT_EQ(factor.Set(2, MEDIA_BLOCKING_MODE_SINGLE), SVC_OK);
  EXPECT_EQ(factor.GetMode(), MEDIA_BLOCKING_MODE_SINGLE);
  EXPECT_EQ(factor.GetLength(), 64u);
}

TEST(BlockingFactorTest, AdjustIoBlocksCutsTransfersToTheMode) {
  struct Case {
    // Held as a finished BlockingFactor, not as a Factor, so that the table can carry the Raw
    // entry; Make would normalise its mode 0 away.
    BlockingFactor factor;
    uint32_t count;
    uint32_t usable;
    uint32_t remainder;
  };
  // With packets of 16, mode 1 passes any count. Mode 2 cuts 40 to 32 and leaves 8, but lets a
  // count below one packet, such as 10, through whole. Mode 3 moves whole packets and nothing
  // less, so 10 gives 0 with 10 left. Mode 4 moves exactly one packet: 40 gives 16 with 24 left.
  // An invalid mode gives 0 for both numbers, so there the two do not add up to the count.
  const Case cases[] = {
      {Make({16, 1}), 40, 40, 0}, {Make({16, 2}), 40, 32, 8}, {Make({16, 2}), 10, 10, 0},
      {Make({16, 3}), 10, 0, 10}, {Make({16, 3}), 48, 48, 0}, {Make({16, 4}), 40, 16, 24},
      {Make({16, 4}), 15, 0, 15}, {Make({16, 4}), 16, 16, 0}, {Raw(0, 16), 40, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.factor.GetMode() << " count " << c.count);
    // A start value that no case expects shows that the call writes the remainder even when it is
    // 0.
    uint32_t remainder = 0xFFFF;
    EXPECT_EQ(c.factor.AdjustIoBlocks(c.count, &remainder), c.usable);
    EXPECT_EQ(remainder, c.remainder);
    EXPECT_EQ(c.factor.AdjustIoBlocks(c.count, nullptr), c.usable);
  }
}

class TrackTableTest : public ::testing::Test {
 protected:
  // The tables are locals of the test bodies, so they are built after this start and destroyed
  // before TearDown stops the services.
  void SetUp() override { KernelServices::Start(); }
  void TearDown() override { KernelServices::Stop(); }

  // The free blocks are the tail of the track's length. {110, 50, 20} therefore holds data in
  // blocks 110 to 139 and is open from 140 on.
  struct Track {
    uint32_t start;
    uint32_t length;
    uint32_t free;
  };
  // Appends to whatever the table already holds. It returns void because ASSERT_NE needs that, and
  // a failed assertion leaves this helper, not the calling test.
  static void Fill(TrackTable& table, const std::vector<Track>& tracks) {
    for (const Track& t : tracks) {
      _tagTRACK_INFO* entry = table.AllocateTrack();
      ASSERT_NE(entry, nullptr);
      entry->startPba = t.start;
      entry->length = t.length;
      entry->freeBlocks = t.free;
    }
    // Has to follow the loop, since the logical addresses are sums over the lengths and free
    // counts just written.
    table.SetUpLbaEntries();
  }
};

TEST_F(TrackTableTest, CapacityAndChunksFollowTheWantedTracks) {
  struct Case {
    uint32_t wanted;
    uint32_t capacity;
    uint32_t perChunk;
  };
  // The capacity is the wanted count kept within 2 and 2000. A chunk holds a sixteenth of the
  // capacity, rounded up, and at least 32 entries: 999 / 16 gives 63, 99 / 16 would give 7 and is
  // raised to 32, and 5000 is cut to 2000, which gives 125.
  const Case cases[] = {{999, 999, 63}, {1024, 1024, 64},  {99, 99, 32},
                        {0, 2, 32},     {5000, 2000, 125}, {2000, 2000, 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    TrackTable table(c.wanted);
    EXPECT_EQ(table.Capacity(), c.capacity);
    EXPECT_EQ(table.EntriesPerChunk(), c.perChunk);
    // Filling to the last entry crosses the chunk boundaries. The assertion is fatal because the
    // lines below dereference entries by index.
    for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_NE(table.AllocateTrack(), nullptr) << i;
    EXPECT_EQ(table.AllocateTrack(), nullptr);
    EXPECT_EQ(table.GetNumberOfTracks(), c.capacity);
    // Every entry is its own: writing one leaves the others as they were.
    table.IndexTrack(c.capacity - 1)->startPba = 7;
    EXPECT_EQ(table.IndexTrack(0)->startPba, 0u);
    EXPECT_EQ(table.IndexTrack(0)->mode, TRACK_MODE_UNSET);
    EXPECT_EQ(table.IndexTrack(c.capacity), nullptr);
  }
}

TEST_F(TrackTableTest, InitEmptiesTheTableAndResetsTheLeadIn) {
  TrackTable table(10);
  table.LeadInTrack()->startPba = 9;
  Fill(table, {{0, 100, 0}, {150, 50, 50}});
  EXPECT_EQ(table.GetNumberOfDataBlocks(), 100u);
  EXPECT_EQ(table.GetNumberOfFreeDataBlocks(), 50u);
  table.Init();
  EXPECT_EQ(table.GetNumberOfTracks(), 0u);
  EXPECT_EQ(table.LeadInTrack()->startPba, 0u);
  EXPECT_EQ(table.LeadInTrack()->mode, TRACK_MODE_UNSET);
  // The chunks stay: the table fills again.
  Fill(table, {{0, 10, 0}});
  EXPECT_EQ(table.GetNumberOfDataBlocks(), 10u);
}

TEST_F(TrackTableTest, SortOrdersByStartAndLogicalAddressesSkipGaps) {
  TrackTable table(10);
  Fill(table, {{300, 40, 10}, {0, 100, 0}, {150, 50, 0}});
  table.Sort();
  // Fill numbered the entries while the track at 300 still came first, so the addresses are set up
  // again after sorting. Each one is the sum of the data before it: 0, then 100, then 100 + 50 =
  // 150.
  table.SetUpLbaEntries();
  const uint32_t starts[] = {0, 150, 300};
  const uint32_t lbas[] = {0, 100, 150};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table.IndexTrack(i)->startPba, starts[i]);
    EXPECT_EQ(table.IndexTrack(i)->startLba, lbas[i]);
  }
  // The ten free blocks of the last track are left out: 100 + 50 + (40 - 10) = 180.
  EXPECT_EQ(table.GetNumberOfDataBlocks(), 180u);
}

TEST_F(TrackTableTest, AnEntryWithMoreFreeBlocksThanLengthIsRepaired) {
  TrackTable table(10);
  // In the first entry the free count is cut from 120 to the length 100. In the second the length
  // is 0, so it is raised to the 30 free blocks instead.
  Fill(table, {{0, 100, 120}, {200, 0, 30}, {300, 10, 0}});
  EXPECT_EQ(table.IndexTrack(0)->freeBlocks, 100u);
  EXPECT_EQ(table.IndexTrack(1)->length, 30u);
  EXPECT_EQ(table.IndexTrack(2)->startLba, 0u);  // neither repaired entry holds data
}

TEST_F(TrackTableTest, ReadPositionsSkipGapsAndStopAtTheEndOfData) {
  struct Case {
    std::vector<Track> tracks;
    uint32_t pba;
    uint32_t status;
    int entry;  // index, -1 for none
    uint32_t address;
  };
  const std::vector<Track> gapToOpen = {{0, 100, 0}, {150, 50, 50}};
  const std::vector<Track> gapToData = {{0, 100, 0}, {110, 50, 20}};
  // Block 105 lies in the gap between 100 and 110 and moves on to 110. Data there ends at 110 + 50
  // - 20 = 140, so 139 is readable and 140 is not. When the track after the gap is empty, the
  // answer is the end of data at its start, 150. A position before the first track gives address
  // 0, not that track's start of 20.
  const Case cases[] = {
      {{}, 5, SMM_ST_NO_TRACKS, -1, 0},
      {{{0, 50, 50}}, 5, SMM_ST_BLANK_MEDIUM, -1, 0},
      {gapToOpen, 100, SMM_ST_END_OF_DATA, 1, 150},
      {gapToOpen, 99, SVC_OK, 0, 99},
      {gapToData, 105, SVC_OK, 1, 110},
      {gapToData, 139, SVC_OK, 1, 139},
      {gapToData, 140, SMM_ST_END_OF_DATA, 1, 140},
      {{{20, 100, 0}}, 10, SMM_ST_BEGINNING, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tracks.size() << " tracks, pba " << c.pba);
    TrackTable table(10);
    Fill(table, c.tracks);
    // A pointer that is neither null nor an entry shows that the call sets it to null itself; it
    // is compared, never dereferenced.
    _tagTRACK_INFO* entry = reinterpret_cast<_tagTRACK_INFO*>(1);
    uint32_t address = 0xFFFF;
    EXPECT_EQ(table.AdjustPbaForRead(c.pba, &entry, &address), c.status);
    EXPECT_EQ(entry, c.entry < 0 ? nullptr : table.IndexTrack(static_cast<uint32_t>(c.entry)));
    EXPECT_EQ(address, c.address);
  }
}

TEST_F(TrackTableTest, WritesGoToTheFirstTrackWithFreeBlocks) {
  struct Case {
    std::vector<Track> tracks;
    uint32_t status;
    int entry;
    uint32_t address;
  };
  // The write address is the start plus the recorded part, 0 + 100 - 30 = 70, and the first open
  // track wins although the second is wholly free. With no free blocks left, neither an entry nor
  // an address is given.
  const Case cases[] = {
      {{}, SMM_ST_NO_TRACKS, -1, 0},
      {{{0, 100, 0}, {150, 50, 50}}, SVC_OK, 1, 150},
      {{{0, 100, 30}, {150, 50, 50}}, SVC_OK, 0, 70},
      {{{0, 100, 0}, {150, 50, 0}}, SMM_ST_END_OF_MEDIUM, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracks.size());
    TrackTable table(10);
    Fill(table, c.tracks);
    _tagTRACK_INFO* entry = nullptr;
    uint32_t address = 0xFFFF;
    EXPECT_EQ(table.AdjustPbaForWrite(&entry, &address), c.status);
    EXPECT_EQ(entry, c.entry < 0 ? nullptr : table.IndexTrack(static_cast<uint32_t>(c.entry)));
    EXPECT_EQ(address, c.address);
  }
}

TEST_F(TrackTableTest, LogicalPositionsMapOntoTheRecordedAreas) {
  struct Case {
    std::vector<Track> tracks;
    uint32_t lba;
    uint32_t status;
    uint32_t pba;
  };
  const std::vector<Track> two = {{0, 100, 0}, {110, 50, 20}};
  // The logical space closes the gap: 120 lies 20 blocks into the second track, whose logical
  // start is 100, so it maps to 110 + 20 = 130. The data holds 100 + 30 blocks, and 130 or
  // anything beyond it is held at the end of data, 140.
  const Case cases[] = {
      {{}, 0, SMM_ST_NO_TRACKS, 0},
      {{{0, 10, 10}}, 0, SMM_ST_BLANK_MEDIUM, 0},
      {two, 0, SVC_OK, 0},
      {two, 99, SVC_OK, 99},
      {two, 100, SVC_OK, 110},
      {two, 120, SVC_OK, 130},
      {two, 130, SMM_ST_END_OF_DATA, 140},
      {two, 5000, SMM_ST_END_OF_DATA, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tracks.size() << " tracks, lba " << c.lba);
    TrackTable table(10);
    Fill(table, c.tracks);
    uint32_t pba = 0xFFFF;
    EXPECT_EQ(table.SetPbaFromLba(c.lba, &pba), c.status);
    EXPECT_EQ(pba, c.pba);
  }
}

// A READ TRACK INFORMATION answer, read within its declared length and the bytes moved.
TEST_F(TrackTableTest, TrackInformationIsReadWithinTheAnswer) {
  std::vector<uint8_t> answer(40, 0);
  answer[1] = 38;  // data length: 38 bytes follow the length field
  answer[2] = 0x05;
  answer[3] = 0x02;
  answer[8] = 0x00, answer[9] = 0x01, answer[10] = 0x02, answer[11] = 0x03;
  answer[19] = 0x40;
  // Bytes 32 and 33 are the high bytes of the track number and session whose low bytes are 2 and
  // 3, which gives 0x105 and 0x202 when all 40 bytes have moved.
  answer[32] = 0x01;
  answer[33] = 0x02;
  TrackTable table(4);
  _tagTRACK_INFO* entry = table.AllocateTrack();
  ASSERT_EQ(table.SaveScsiTrackInfo(entry, TRACK_MODE_PACKET, answer.data(), 40), SVC_OK);
  EXPECT_EQ(entry->trackNumber, 0x105u);
  EXPECT_EQ(entry->session, 0x202u);
  EXPECT_EQ(entry->startPba, 0x10203u);
  EXPECT_EQ(entry->freeBlocks, 0x40u);
  EXPECT_EQ(entry->mode, TRACK_MODE_PACKET);
  // Only 32 bytes moved: the high bytes are not read; no free blocks makes it complete.
  answer[19] = 0;
  ASSERT_EQ(table.SaveScsiTrackInfo(entry, TRACK_MODE_PACKET, answer.data(), 32), SVC_OK);
  EXPECT_EQ(entry->trackNumber, 0x05u);
  EXPECT_EQ(entry->session, 0x02u);
  EXPECT_EQ(entry->mode, TRACK_MODE_COMPLETE);
  // An answer too short for its fields, by what moved or by what it declares, is refused.
  EXPECT_EQ(table.SaveScsiTrackInfo(entry, TRACK_MODE_PACKET, answer.data(), 19),
            SMM_ST_BAD_ARGUMENT);
  // Now 10 + 2 = 12 bytes are declared, which ends before the free block count at byte 19. The 40
  // bytes moved do not make up for that.
  answer[1] = 10;
  EXPECT_EQ(table.SaveScsiTrackInfo(entry, TRACK_MODE_PACKET, answer.data(), 40),
            SMM_ST_BAD_ARGUMENT);
  EXPECT_EQ(table.SaveScsiTrackInfo(entry, TRACK_MODE_PACKET, nullptr, 40), SMM_ST_NO_MEMORY);
}

}  // namespace
