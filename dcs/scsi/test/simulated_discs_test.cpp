// The simulator's optical recorders in a saved world: a disc written through the SCSI generic
// seam (blocks, closed tracks and sessions, a DVD+RW's format) reads back the same from its
// disc image after a reload, and a damaged or inconsistent image is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "scsisim.h"
#include "sup/osdsg.h"
#include "sup/status.h"
#include "world.h"

namespace {

using namespace osux_fixture;

constexpr scsisim::Address kRecorderAddress = {0, 0, 5, 0};
constexpr uint32_t kNode = 4;
constexpr uint32_t kBlock = 2048;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void PutLittle(std::string* image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    (*image)[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

class DiscWorldTest : public OsRootTest {
 protected:
  void SetUp() override {
    SetRoot(root_.path());
    world_ = std::make_unique<scsisim::World>(root_.path().string());
    world_->Attach();
  }
  void TearDown() override {
    world_.reset();
    OsRootTest::TearDown();
  }

  scsisim::Optical* AddRecorder(const scsisim::Optical::Disc& disc) {
    auto recorder = std::make_unique<scsisim::Optical>("ACME", "DVR9", "OP0001");
    recorder->Insert(disc);
    scsisim::Optical* kept = recorder.get();
    int error = -1;
    EXPECT_TRUE(world_->Add(kNode, kRecorderAddress, std::move(recorder), &error));
    EXPECT_EQ(error, 0);
    return kept;
  }

  // One command through the seam; the SCSI status byte it ended with.
  uint8_t Send(std::vector<uint8_t> cdb, uint32_t direction, void* data, uint32_t length) {
    OSD_SG_REQUEST request{};
    std::copy(cdb.begin(), cdb.end(), request.cdb);
    request.cdbLength = static_cast<uint32_t>(cdb.size());
    request.direction = direction;
    request.data = data;
    request.length = length;
    request.timeout = 60000;
    EXPECT_EQ(SvcExtSgExecute(handle_, &request), SVC_OK);
    return request.status;
  }

  void Open() {
    uint32_t limit = 0;
    ASSERT_EQ(SvcExtSgOpen(kNode, &handle_, &limit), SVC_OK);
    // The inserted disc's unit attention.
    SUP_IGNORE_STATUS(Send({0x00, 0, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0));
  }

  // Blocks of `count` 2048-byte blocks at `first`, each filled with its block number's low byte.
  uint8_t Write(uint32_t first, uint16_t count) {
    std::vector<uint8_t> data(size_t{count} * kBlock);
    for (uint32_t i = 0; i < count; ++i)
      std::fill_n(data.begin() + i * kBlock, kBlock, static_cast<uint8_t>(first + i));
    return Send({0x2A, 0, static_cast<uint8_t>(first >> 24), static_cast<uint8_t>(first >> 16),
                 static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), 0,
                 static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0},
                OSD_SG_DIR_OUT, data.data(), static_cast<uint32_t>(data.size()));
  }

  uint8_t Close(uint8_t function, uint8_t track) {
    return Send({0x5B, 0, function, 0, 0, track, 0, 0, 0, 0}, OSD_SG_DIR_NONE, nullptr, 0);
  }

  // READ TRACK INFORMATION of the track: start, free blocks and size (bytes 8, 16, 24).
  std::vector<uint32_t> Track(uint8_t number) {
    std::vector<uint8_t> answer(40, 0);
    EXPECT_EQ(Send({0x52, 0x01, 0, 0, 0, number, 0, 0, 40, 0}, OSD_SG_DIR_IN, answer.data(), 40),
              0);
    const auto get = [&](size_t at) {
      return (uint32_t{answer[at]} << 24) | (uint32_t{answer[at + 1]} << 16) |
             (uint32_t{answer[at + 2]} << 8) | answer[at + 3];
    };
    return {get(8), get(16), get(24)};
  }

  // Closes the node, saves the world and serves a world loaded from the save in its place,
  // with the node open again: its recorder.
  scsisim::Optical* SaveAndReload() {
    EXPECT_EQ(SvcExtSgClose(handle_), SVC_OK);
    EXPECT_EQ(world_->Save(saved_.path().string()), 0);
    world_->Detach();
    world_ = std::make_unique<scsisim::World>(
        (root_.path() / ("reloaded-" + std::to_string(++reloads_))).string());
    EXPECT_EQ(world_->Load(saved_.path().string()), 0);
    world_->Attach();
    Open();
    return dynamic_cast<scsisim::Optical*>(world_->At(kNode));
  }

  static std::vector<uint8_t> Filled(uint32_t block) {
    return std::vector<uint8_t>(kBlock, static_cast<uint8_t>(block));
  }

  TempDir root_;
  TempDir saved_;
  std::unique_ptr<scsisim::World> world_;
  int handle_ = -1;
  int reloads_ = 0;
};

// A CD-R with a closed first track and session and data in the open second track keeps them
// all: the blocks, the tracks' starts, sizes and free blocks, and the closed session; the open
// track goes on where the saved one stopped.
TEST_F(DiscWorldTest, ARecordableDiscReadsBackWithItsTracksAndSessions) {
  AddRecorder({scsisim::Optical::Kind::kCdR, 1000, true, 0});
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(Write(0, 10), 0);
  ASSERT_EQ(Close(1, 1), 0);
  ASSERT_EQ(Close(2, 0), 0);
  ASSERT_EQ(Write(10, 5), 0);
  EXPECT_EQ(Track(1), (std::vector<uint32_t>{0, 0, 10}));
  EXPECT_EQ(Track(2), (std::vector<uint32_t>{10, 985, 990}));

  scsisim::Optical* loaded = SaveAndReload();
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->Loaded());
  EXPECT_EQ(loaded->Sessions(), 1u);
  for (uint32_t block : {0u, 9u, 10u, 14u}) EXPECT_EQ(loaded->Block(block), Filled(block)) << block;
  EXPECT_EQ(loaded->Block(15), std::vector<uint8_t>(kBlock, 0));
  EXPECT_EQ(Track(1), (std::vector<uint32_t>{0, 0, 10}));
  EXPECT_EQ(Track(2), (std::vector<uint32_t>{10, 985, 990}));
  EXPECT_EQ(Write(15, 1), 0);
  EXPECT_NE(Write(17, 1), 0) << "the reloaded track took a write past its next writable block";
  ASSERT_EQ(SvcExtSgClose(handle_), SVC_OK);
}

// An unformatted DVD+RW stays unformatted through a save, and a formatted one keeps its count
// of formats and its blocks.
TEST_F(DiscWorldTest, ADvdPlusRwKeepsItsFormatAcrossAReload) {
  AddRecorder({scsisim::Optical::Kind::kDvdPlusRw, 4000, false, 0});
  ASSERT_NO_FATAL_FAILURE(Open());
  scsisim::Optical* unformatted = SaveAndReload();
  ASSERT_NE(unformatted, nullptr);
  EXPECT_EQ(unformatted->Formats(), 0u);
  EXPECT_NE(Write(0, 1), 0) << "an unformatted disc took a write";

  std::vector<uint8_t> descriptor(12, 0);
  descriptor[1] = 0x02;
  descriptor[3] = 8;
  descriptor[8] = 0x98;  // DVD+RW basic format
  ASSERT_EQ(Send({0x04, 0x11, 0, 0, 0, 0}, OSD_SG_DIR_OUT, descriptor.data(), 12), 0);
  ASSERT_EQ(Write(3000, 2), 0);
  scsisim::Optical* formatted = SaveAndReload();
  ASSERT_NE(formatted, nullptr);
  EXPECT_EQ(formatted->Formats(), 1u);
  EXPECT_EQ(formatted->Block(3001), Filled(3001));
  EXPECT_EQ(Write(0, 1), 0) << "the formatted disc came back unformatted";
  ASSERT_EQ(SvcExtSgClose(handle_), SVC_OK);
}

// A disc image cut short, or one whose tracks or blocks do not fit its disc, is refused whole.
TEST_F(DiscWorldTest, DamagedDiscImagesAreRefused) {
  AddRecorder({scsisim::Optical::Kind::kCdR, 1000, true, 0});
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(Write(0, 3), 0);
  ASSERT_EQ(SvcExtSgClose(handle_), SVC_OK);
  ASSERT_EQ(world_->Save(saved_.path().string()), 0);
  const fs::path image = saved_.path() / ("disc-" + std::to_string(kNode) + ".img");
  const std::string whole = ReadBytes(image);
  // Magic, then u32 flags, kind, capacity, formatted, packet, sessions, formats, u64 tracks,
  // one track (start, size, free), u64 blocks, block number and its bytes.
  ASSERT_EQ(whole.size(), 8 + 7 * 4 + 8 + 12 + 8 + 3 * (4 + kBlock));
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const Damage damages[] = {
      {"an unknown kind", 12, 99},
      {"a formatted flag not 0 or 1", 20, 2},
      {"a track past the capacity", 48, 1001},
      {"more free blocks than the track has", 52, 1001},
      {"a track not where the one before it ends", 44, 1},
      {"a block past the capacity", 64, 1000},
  };
  for (const Damage& damage : damages) {
    std::string bad = whole;
    PutLittle(&bad, damage.at, damage.value);
    WriteBytes(image, bad);
    scsisim::World broken((root_.path() / "broken").string());
    EXPECT_EQ(broken.Load(saved_.path().string()), EINVAL) << damage.what;
  }
  for (size_t cut : {size_t{0}, size_t{7}, size_t{30}, size_t{60}, whole.size() - 1}) {
    WriteBytes(image, whole.substr(0, cut));
    scsisim::World torn((root_.path() / "torn").string());
    EXPECT_EQ(torn.Load(saved_.path().string()), EINVAL) << "cut at " << cut;
  }
  WriteBytes(image, whole);
  scsisim::World intact((root_.path() / "intact").string());
  EXPECT_EQ(intact.Load(saved_.path().string()), 0);
}

}  // namespace
