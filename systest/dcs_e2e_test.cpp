// The device controller's data path end to end: krlinsdr as the catalog server with the
// device controller, the version 7 formatter and the file tape drive in its install tree; a
// krsysdcs client allocates the drive over TCP, formats its medium, writes tape-format records
// in a session and reads them back after a restart of the service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr char kDrive[] = "file1";

class DcsDataPathTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    const fs::path built = catalog_fixture::ProgramDirectory();
    const fs::path bin = catalog_.tree().Bin();
    for (const char* module : {"libkrlindcs.so", "libkrlinlf7.so", "libkrlindcsfile.so"})
      fs::copy_file(built / module, bin / module);
    for (const char* catalog : {"krxxxdcs.msg", "krxxx7xx.msg"})
      fs::copy_file(built / catalog, bin / "resource" / catalog);
    std::ofstream(catalog_.tree().Profile(), std::ios::app)
        << "sup.dcs=dcs,dcs\ndcs.1=" << kDrive << ",dcsfile\ndcs.2=lf7,lf7\n";
    tapes_ = catalog_.tree().Path() / "tapes";
    fs::create_directories(tapes_);
    // The file drive's module reads its media folder from the service's environment.
    setenv("KR_TEST_TAPE_FOLDER", tapes_.c_str(), 1);
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The catalog's first login sets the administrator's password.
    const std::vector<Line> first = Run({catalog_client::FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);
  }

  void TearDown() override {
    CatalogClientTest::TearDown();
    unsetenv("KR_TEST_TAPE_FOLDER");
  }

  std::unique_ptr<InstallTree> DcsTree() {
    std::unique_ptr<InstallTree> tree = ClientTree();
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysdcs", tree->Bin() / "krsysdcs");
    return tree;
  }

  // Runs a device client to its end: its lines in step order.
  std::vector<Line> RunDcs(const std::vector<std::string>& steps) {
    std::unique_ptr<InstallTree> tree = DcsTree();
    Process client;
    std::vector<std::string> all = {catalog_client::AdminLogin()};
    all.insert(all.end(), steps.begin(), steps.end());
    std::vector<Line> lines;
    if (!client.Start(tree->Bin() / "krsysdcs", all)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }

  static const Line* Find(const std::vector<Line>& lines, const std::string& step, size_t nth = 0) {
    for (const Line& line : lines) {
      if (line.step == step && nth-- == 0) return &line;
    }
    return nullptr;
  }

  static std::string Describe(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines)
      text += line.step + " " + std::to_string(line.status) + " " + line.value + "\n";
    return text;
  }

  void Restart() {
    catalog_.Stop(&service_);
    service_ = Process();
    ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  }

  fs::path tapes_;
};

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
  std::vector<std::string> steps = {std::string("alloc:") + kDrive, "lock", "mount",
                                    "into:6", "format:E2E-1", "buffer", "open:2", "begin"};
  for (const Record& record : records)
    steps.push_back("write:" + std::to_string(record.size) + ":" + std::to_string(record.seed));
  for (const char* step : {"end", "close", "unlock", "release"}) steps.push_back(step);
  const std::vector<Line> written = RunDcs(steps);
  const std::string seen = Describe(written);
  for (const char* step : {"login", "alloc", "lock", "format", "open", "begin", "end", "close",
                           "unlock", "release"}) {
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

  std::vector<std::string> reads = {std::string("alloc:") + kDrive, "lock", "mount", "buffer", "open:1"};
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
    EXPECT_EQ(line->value, std::to_string(records[i].size) + ":" +
                               std::to_string(records[i].seed) + ":" + positions[i])
        << i << "\n" << again;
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
