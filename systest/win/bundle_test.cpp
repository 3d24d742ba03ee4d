// The bundle format through both nodes: krlinsdr as the catalog server with its virtual
// library, krwinsdr from the laid-out Windows tree with the data stream service, the file-system
// agent and the bundle test agent (krwinzvb.dll, never installed). krlinjob backs the test
// agent's one object up: 2,000 generated files written on three threads through the
// shadow-copy manager's header manager. The library's medium, read back here record by record
// and decoded with the class library's bundle codec and its file-metadata readers, holds
// the object's attribute record and every header and byte as written, in order. Its restore
// hands the stream back to the agent, whose reader yields header for header and byte for byte
// what the backup wrote; both nodes stop cleanly at SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bundle_files.h"
#include "e1/large_tree.h"
#include "ods++/kvamheader.h"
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

// An object's data as the virtual library's storage holds it: each extent file a 512-byte
// header and then the tape format's records, each a 64-byte block header ("F700") and its body
// padded to 64 bytes; an object record ("OHDR") of kind "DATU" carries stored bytes of a
// logical stream at an offset. Zeros lie between the tape's blocks.
struct MediumObject {
  std::string attributes;  // stream 0
  std::string stream;      // stream 1, the bundle
  std::string fault;
};

constexpr uint32_t kExtentHeaderBytes = 512;
constexpr uint32_t kBlockHeaderBytes = 64;

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

void ReadExtent(const std::string& extent, MediumObject* object) {
  for (size_t at = kExtentHeaderBytes; at + kBlockHeaderBytes <= extent.size();) {
    if (extent.compare(at, 4, "F700") != 0) {
      at += kBlockHeaderBytes;
      continue;
    }
    const bool record = extent.compare(at + 8, 4, "OHDR") == 0;
    const uint32_t length = record ? Word(extent, at + 36) : Word(extent, at + 12);
    const size_t body = at + kBlockHeaderBytes;
    if (body + length > extent.size()) {
      object->fault = "a record cut at " + std::to_string(at);
      return;
    }
    if (record && extent.compare(at + 16, 4, "DATC") == 0) {
      object->fault = "a compressed record at " + std::to_string(at);
      return;
    }
    if (record && extent.compare(at + 16, 4, "DATU") == 0) {
      const uint32_t stream = Word(extent, at + 20);
      const uint64_t offset = Word(extent, at + 44) | uint64_t{Word(extent, at + 48)} << 32;
      std::string& into = stream == 0 ? object->attributes : object->stream;
      if (stream == 1 && offset != into.size()) {
        object->fault = "stream offset " + std::to_string(offset) + " after " +
                        std::to_string(into.size()) + " bytes";
        return;
      }
      into.append(extent, body, length);
    }
    at = body + (length + kBlockHeaderBytes - 1) / kBlockHeaderBytes * kBlockHeaderBytes;
  }
}

MediumObject ReadMedium(const fs::path& library) {
  MediumObject object;
  std::vector<fs::path> extents;
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    if (entry.is_regular_file() && entry.path().filename().string().find('-') != std::string::npos)
      extents.push_back(entry.path());
  }
  std::sort(extents.begin(), extents.end());
  for (const fs::path& extent : extents) {
    ReadExtent(win_node::ReadBytes(extent), &object);
    if (!object.fault.empty()) break;
  }
  return object;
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
  std::vector<uint32_t> perStream(kStreams, 0);
  std::vector<uint32_t> descriptors(kStreams, 0);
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
      ASSERT_LT(stream, kStreams);
      ++perStream[stream];
      if (f[0] == kDescriptor) ++descriptors[stream];
    }
  }
  // The streams took turns: each wrote its third of the files.
  for (uint32_t stream = 0; stream < kStreams; ++stream) {
    uint32_t headers = 0;
    uint32_t files = 0;
    for (uint32_t file = stream; file < kFiles; file += kStreams) {
      headers += 1 + DataHeadersOf(file);
      ++files;
    }
    EXPECT_EQ(perStream[stream], headers) << "stream " << stream;
    EXPECT_EQ(descriptors[stream], files) << "stream " << stream;
  }

  // The medium holds the attribute record and, decoded with the class library's codec, the same
  // records in the same order with the same bytes.
  const MediumObject medium = ReadMedium(tree_ / "d2d");
  ASSERT_EQ(medium.fault, "");
  EXPECT_FALSE(medium.attributes.empty());
  const std::span<uint8_t const> stream(reinterpret_cast<const uint8_t*>(medium.stream.data()),
                                        medium.stream.size());
  std::map<std::u16string, uint32_t> byPath;
  for (uint32_t file = 0; file < kFiles; ++file) byPath[LongPath(file)] = file;
  std::vector<std::string> onMedium;
  uint64_t dataBytes = 0;
  for (size_t at = 0; at < stream.size();) {
    const ODS::VamBundleFields prefix = ODS::VamRecord::GetBundleHeader(stream.subspan(at));
    ASSERT_GE(prefix.size, ODS::VamFormat::BUNDLE_HDR_SIZE) << "at " << at;
    ASSERT_LE(prefix.size, stream.size() - at) << "at " << at;
    const std::span<uint8_t const> record = stream.subspan(at, prefix.size);
    onMedium.push_back(Line(record));
    if (prefix.type == ODS::VamFormat::FILE_DATA) {
      dataBytes += ODS::VamRecord::GetFileData(record).size();
    } else if (prefix.type == ODS::VamFormat::FILE_DESCRIPTOR) {
      // The readers of a file's metadata header that the client's shadow-copy objects answer
      // with, over this descriptor made version 2.
      const auto found = byPath.find(ODS::VamRecord::GetFilePathsV1(record).at(0).longPath);
      ASSERT_NE(found, byPath.end()) << "at " << at;
      const uint32_t file = found->second;
      std::vector<uint8_t> converted(record.begin(), record.end());
      ODS::KVamHeader::ConvertToV2FileHeder(converted);
      EXPECT_EQ(ODS::VamFileHeader::PathCount(converted), 1 + LinksOf(file));
      EXPECT_EQ(ODS::VamFileHeader::FileSize(converted), SizeOf(file));
      EXPECT_EQ(ODS::VamFileHeader::FileAttributes(converted), AttributesOf(file));
      EXPECT_EQ(ODS::VamFileHeader::CreationTime(converted), CreationTimeOf(file));
      EXPECT_TRUE(ODS::VamFileHeader::FilePath(converted, 0) == LongPath(file)) << file;
      if (LinksOf(file) != 0) {
        EXPECT_TRUE(ODS::VamFileHeader::FilePath(converted, 2) == LinkPath(file, 1)) << file;
      }
    }
    at += prefix.size;
  }
  EXPECT_EQ(dataBytes, TotalBytes());
  EXPECT_EQ(onMedium.size(), written.size());
  EXPECT_TRUE(onMedium == written) << "the medium's records differ from those written";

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

  // SIGTERM stops both nodes cleanly, the catalog server leaving nothing unreleased.
  ASSERT_NO_FATAL_FAILURE(StopWindowsNode());
  StopNodeLeavingNothing();
}

}  // namespace
