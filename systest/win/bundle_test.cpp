// The bundle format through both nodes: krlinsdr as the catalog server with its virtual
// library, krwinsdr from the laid-out Windows tree with the data stream service, the file-system
// agent and the bundle test agent (krwinzvb.dll, never installed). krlinjob backs the test
// agent's one object up: 2,000 generated files written on three threads through the
// shadow-copy manager's header manager. Its restore hands the stream back to the agent, whose
// reader yields header for header and byte for byte what the backup wrote; both nodes stop
// cleanly at SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle_files.h"
#include "e1/large_tree.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using large_tree::Completion;

constexpr char kObject[] = "%Network%/win-node/Bundle Test/Generated Files";
constexpr char kJob[] = "Bundle";
constexpr char kAgentRegistered[] = "Reg: Successfully registered object zvb";
// The header lines' type field.
constexpr char kBegin[] = "47454242";
constexpr char kEnd[] = "444e4542";
constexpr char kDescriptor[] = "41454446";
constexpr char kData[] = "41414446";

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (const char c : line + " ") {
    if (c != ' ') {
      field += c;
    } else if (!field.empty()) {
      fields.push_back(field);
      field.clear();
    }
  }
  return fields;
}

class WindowsBundleTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {}, [this] { win_node::AddAgentModule(WindowsTree(), KR_WIN_BUNDLE_AGENT, "zvb"); }));
    ASSERT_TRUE(win_node::WaitForLog(WindowsTree() / "log", kAgentRegistered, 1))
        << testing::PrintToString(win_node::Matching(WindowsTree() / "log", "Reg: "));
  }
};

TEST_F(WindowsBundleTest, TwoThousandFilesOnThreeStreamsComeBackHeaderForHeader) {
  using namespace bundle_files;
  std::vector<std::string> lines;
  ASSERT_EQ(Job({"backup", kJob, kObject}, &lines), 0) << testing::PrintToString(lines);
  // The object, and its container, which has no data.
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 2 selected, 1 completed, 0 failed, 1 not attempted")
      << testing::PrintToString(lines);

  // The stream as it went out: begin first, end last, every sequence id in order, each file's
  // descriptor before its data on its own stream and its data ended by an empty header.
  const std::vector<std::string> written = Lines(World() / "bundle-written.log");
  ASSERT_EQ(written.size(), TotalHeaders());
  std::vector<uint32_t> perStream(kStreams + 1, 0);
  std::vector<uint32_t> descriptors(kStreams + 1, 0);
  for (size_t i = 0; i < written.size(); ++i) {
    const std::vector<std::string> f = Fields(written[i]);
    ASSERT_EQ(f.size(), 5u) << written[i];
    ASSERT_EQ(f[2], std::to_string(i)) << written[i];
    if (i == 0) {
      EXPECT_EQ(f[0], kBegin);
      EXPECT_EQ(f[1] + " " + f[3], "0 20");
    } else if (i + 1 == written.size()) {
      EXPECT_EQ(f[0], kEnd);
      EXPECT_EQ(f[1] + " " + f[3], "0 20");
    } else {
      ASSERT_TRUE(f[0] == kDescriptor || f[0] == kData) << written[i];
      const uint32_t stream = static_cast<uint32_t>(std::stoul(f[1]));
      ASSERT_GE(stream, 1u);
      ASSERT_LE(stream, kStreams);
      ++perStream[stream];
      if (f[0] == kDescriptor) ++descriptors[stream];
    }
  }
  // The streams took turns: each wrote its third of the files.
  for (uint32_t stream = 1; stream <= kStreams; ++stream) {
    uint32_t headers = 0;
    uint32_t files = 0;
    for (uint32_t file = stream - 1; file < kFiles; file += kStreams) {
      headers += 1 + DataHeadersOf(file);
      ++files;
    }
    EXPECT_EQ(perStream[stream], headers) << "stream " << stream;
    EXPECT_EQ(descriptors[stream], files) << "stream " << stream;
  }

  ASSERT_EQ(Job({"restore", kJob}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(Completion(lines),
            "Completion code 0: 1 selected, 1 completed, 0 failed, 0 not attempted")
      << testing::PrintToString(lines);
  // The reader yields the same headers with the same bytes, and every file is whole.
  EXPECT_EQ(Lines(World() / "bundle-check.txt"),
            std::vector<std::string>{"files " + std::to_string(kFiles) + ", bytes " +
                                     std::to_string(TotalBytes()) + ", headers " +
                                     std::to_string(TotalHeaders())});
  const std::vector<std::string> read = Lines(World() / "bundle-read.log");
  EXPECT_EQ(read.size(), written.size());
  EXPECT_TRUE(read == written) << "the restore's headers differ from the backup's";

  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
}

}  // namespace
