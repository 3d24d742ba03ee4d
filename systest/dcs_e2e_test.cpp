// The device controller's data path end to end: krlinsdr as the catalog server with the
// device controller, the version 7 formatter and the file tape drive in its install tree; a
// krsysdcs client allocates the drive over TCP, formats its medium, writes tape-format records
// in a session and reads them back after a restart of the service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dcs_e2e_fixture.h"

namespace {

using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kDrive[] = "file1";

using DcsDataPathTest = dcs_e2e::DcsServiceTest;

// A record of the test: its data size and the seed its bytes are made from.
struct Record {
  uint32_t size;
  uint32_t seed;
};

// The sizes around the edges of the formatter's blocks and frames, then whole records, to
// about 17 MiB in all (seconds under the sanitisers).
std::vector<Record> Records() {
  std::vector<Record> records;
  uint32_t seed = 1;
  for (uint32_t size : {0u, 1u, 63u, 64u, 65u, 4095u, 0x100000u}) records.push_back({size, seed++});
  for (int i = 0; i < 24; ++i) records.push_back({i % 3 == 0 ? 65u : 0x100000u, seed++});
  return records;
}

TEST_F(DcsDataPathTest, RecordsWrittenInASessionReadBackAfterARestart) {
  const std::vector<Record> records = Records();
  std::vector<std::string> steps = {std::string("alloc:") + kDrive,
                                    "lock",
                                    "mount",
                                    "into:6",
                                    "format:E2E-1",
                                    "buffer",
                                    "open:2",
                                    "begin"};
  for (const Record& record : records)
    steps.push_back("write:" + std::to_string(record.size) + ":" + std::to_string(record.seed));
  for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> written = RunDcs(steps);
  const std::string seen = Describe(written);
  for (const char* step :
       {"login", "alloc", "lock", "format", "open", "begin", "end", "close", "unlock", "release"}) {
    const Line* line = Find(written, step);
    ASSERT_NE(line, nullptr) << step << "\n" << seen;
    EXPECT_EQ(line->status, 0u) << step << "\n" << seen;
  }
  const Line* formatted = Find(written, "format");
  ASSERT_NE(formatted, nullptr);
  std::vector<std::string> positions;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line* line = Find(written, "write", i);
    ASSERT_NE(line, nullptr) << i << "\n" << seen;
    ASSERT_EQ(line->status, 0u) << i << "\n" << seen;
    positions.push_back(line->value);
  }

  ASSERT_NO_FATAL_FAILURE(Restart());

  std::vector<std::string> reads = {std::string("alloc:") + kDrive, "lock", "mount", "buffer",
                                    "open:1"};
  for (size_t i = 0; i <= records.size(); ++i) reads.push_back("read");
  for (const char* step : {"close", "unlock", "release"}) reads.push_back(step);
  const std::vector<Line> back = RunDcs(reads);
  const std::string again = Describe(back);
  const Line* mounted = Find(back, "mount");
  ASSERT_NE(mounted, nullptr) << again;
  EXPECT_EQ(mounted->status, 0u) << again;
  // The mount finds the media object the format made.
  EXPECT_EQ(mounted->value, formatted->value) << again;
  for (size_t i = 0; i < records.size(); ++i) {
    const Line* line = Find(back, "read", i);
    ASSERT_NE(line, nullptr) << i << "\n" << again;
    ASSERT_EQ(line->status, 0u) << i << "\n" << again;
    EXPECT_EQ(line->value, std::to_string(records[i].size) + ":" + std::to_string(records[i].seed) +
                               ":" + positions[i])
        << i << "\n"
        << again;
  }
  // Past the last record the stream's end of data.
  const Line* past = Find(back, "read", records.size());
  ASSERT_NE(past, nullptr) << again;
  EXPECT_EQ(past->status, 4042u) << again;
}

TEST_F(DcsDataPathTest, AnotherClientGetsTheDriveOnlyOnceItsHolderIsGone) {
  std::unique_ptr<InstallTree> tree = DcsTree();
  Process holder;
  ASSERT_TRUE(holder.Start(tree->Bin() / "krsysdcs",
                           {catalog_client::AdminLogin(), std::string("alloc:") + kDrive, "hold"}));
  const Line held = catalog_client::Parse(holder.WaitForLine("alloc "));
  ASSERT_EQ(held.status, 0u) << testing::PrintToString(holder.Seen());

  const std::vector<Line> refused = RunDcs({std::string("alloc:") + kDrive});
  const Line* busy = Find(refused, "alloc");
  ASSERT_NE(busy, nullptr) << Describe(refused);
  EXPECT_EQ(busy->status, 4000u) << Describe(refused);

  holder.Kill();
  EXPECT_EQ(holder.WaitForExit(), -1);
  // The service sees the connection drop and releases the drive; the next client gets it.
  uint32_t status = 4000;
  for (int attempt = 0; attempt < 50 && status == 4000; ++attempt) {
    const std::vector<Line> lines = RunDcs({std::string("alloc:") + kDrive, "release"});
    const Line* alloc = Find(lines, "alloc");
    ASSERT_NE(alloc, nullptr) << Describe(lines);
    status = alloc->status;
    if (status == 4000) usleep(100000);
  }
  EXPECT_EQ(status, 0u);
}

}  // namespace
