// A custom connector's object read as pieces through both nodes: krlinsdr as the catalog server,
// and krwinsdr on a stand-in world running the data stream service with the file-system agent
// and krwinv60, whose profile defines the connector over files of volume D: (a file one byte
// over a whole chunk, a sparse file, two names of one file, an encrypted file and a plain one).
// krsysjobs reads the object through a backup job as pieces to their end, declining the plain
// file after its metadata: each file comes as its metadata and streams, the declined one with
// nothing after its metadata, and the node's pieces manager saw every piece it gave come back
// once. A restore job then gives what the pieces kept back to the node as a bundle, after a
// command before the restore has emptied the folder: the files come back, less the declined one
// (a backup through the node's own job first puts the object on record, which a restore job's
// selection needs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ods++/kvampieces.h"
#include "snapshot_world.h"
#include "sysstate_world.h"
#include "win_nodes.h"

namespace {

namespace fs = std::filesystem;
using node_fixture::Line;
using sysstate_world::Joined;
using win_nodes::Contents;

constexpr char kNode[] = "%Network%/win-node";
constexpr char kConnector[] = "conn1";
constexpr size_t kChunk = 1024 * 1024;
constexpr uint32_t kEncrypted = 0x4000;
constexpr uint32_t kArchive = 0x20;
// The Win32 stream of a file's own data.
constexpr uint32_t kBackupData = 1;
namespace P = ODS::VamPieces;

// The connector's files below the folder Source of D:.
const std::vector<std::string>& Names() {
  static const auto* names = new std::vector<std::string>{"big.bin", "holes.bin", "linked.txt",
                                                          "linked-too.txt", "secret.txt"};
  return *names;
}
// The declined file lies at the volume's root, apart from the others. The object's three
// streams interleave their files, so the client declines it by its size, which no other has.
constexpr char kDeclinedName[] = "declined.txt";
constexpr char kDeclinedText[] = "left out after its metadata\n";

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at * 131 + seed) % 251);
  return bytes;
}

// One piece as krsysjobs writes it: "TYPE/DATATYPE/STREAMTYPE/GROUP/SUBGROUP/SEQUENCE/OFFSET/...".
struct Piece {
  uint32_t type = ~0u;
  uint32_t dataType = ~0u;
  uint32_t streamType = ~0u;
  std::string group, subGroup, sequence;
};

Piece ParsePiece(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream split(line);
  for (std::string field; std::getline(split, field, '/');) fields.push_back(field);
  Piece piece;
  if (fields.size() < 7) return piece;
  piece.type = static_cast<uint32_t>(std::stoul(fields[0]));
  piece.dataType = static_cast<uint32_t>(std::stoul(fields[1]));
  piece.streamType = static_cast<uint32_t>(std::stoul(fields[2]));
  piece.group = fields[3];
  piece.subGroup = fields[4];
  piece.sequence = fields[5];
  return piece;
}

// "NAME-N" of a trace's ":NAME-N:" field.
std::string TracedField(const std::string& line, const std::string& name) {
  const std::string key = ":" + name + "-";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find(':', from) - from);
}

class WindowsPiecesTest : public win_nodes::WindowsNodesTest {
 protected:
  void SetUp() override {
    WindowsNodesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartWindowsNode(
        {},
        [this] {
          snapshot_world::LayWorld(World());
          ASSERT_NO_FATAL_FAILURE(snapshot_world::AddManager(WindowsTree()));
          ASSERT_NO_FATAL_FAILURE(LaySource());
        },
        "REGISTRAR,VAM_PIECES"));
  }

  fs::path Source() const { return Volume("d") / "Source"; }

  void LaySource() {
    fs::create_directories(Source());
    std::ofstream(Source() / "big.bin", std::ios::binary) << Pattern(kChunk + 1, 7);
    std::ofstream(Source() / "linked.txt") << "one file of two names\n";
    std::ofstream(Source() / "secret.txt") << "kept in its raw form\n";
    std::ofstream(Volume("d") / kDeclinedName) << kDeclinedText;
    fs::create_hard_link(Source() / "linked.txt", Source() / "linked-too.txt");
    // Data at 1 MiB and at the end of 3 MiB, holes between.
    {
      std::ofstream holes(Source() / "holes.bin", std::ios::binary);
      holes.seekp(kChunk);
      holes << "in the middle";
      holes.seekp(3 * kChunk - 3);
      holes << "end";
    }
    ASSERT_EQ(fs::file_size(Source() / "holes.bin"), 3 * kChunk);
    std::ofstream(World() / "attributes", std::ios::app)
        << "[D]\nfile=0x" << std::hex << (kEncrypted | kArchive) << " Source/secret.txt\n";
    // The file names of a file of several names, which a backup of a hard link asks for.
    std::ofstream(World() / "modules", std::ios::app)
        << "export=FindFirstFileNameW\nexport=FindNextFileNameW\n";

    std::string points = std::string("D:\\") + kDeclinedName;
    for (const std::string& name : Names()) points += ",D:\\Source\\" + name;
    // A restore ends by committing its renames under the session manager's key, which every
    // Windows machine has.
    std::ofstream(World() / "registry", std::ios::app) << sysstate_world::Key(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    // A restore's command before empties what the backup read, so what the restore gives back
    // is what comes back. A profile value ends at ";": the line holds none.
    const std::string empty = std::string("\"/bin/rm\" -rf \"") + Source().string() + "\" \"" +
                              (Volume("d") / kDeclinedName).string() + "\"";
    std::ofstream(WindowsTree() / "config" / "krconfig.ini", std::ios::app)
        << "\n[v60]\ncustomConnectors=" << kConnector << "\n[v60." << kConnector
        << "]\nselectionPoints=" << points << "\npreRestoreCommand=" << empty << "\n";
  }

  // The path below the snapshot's volume of each group whose file's metadata the node cut; an
  // earlier backup of the test may have taken the first snapshot.
  std::map<std::string, std::string> GroupPaths() const {
    constexpr char kCut[] = "KPiecesHeaderManager Processing meta data for file ";
    constexpr char kVolume[] = "HarddiskVolumeShadowCopy";
    std::map<std::string, std::string> paths;
    for (const std::string& line : win_node::Matching(WindowsTree() / "log", kCut)) {
      const size_t group = line.rfind(" GroupId-");
      const size_t volume = line.find(kVolume);
      if (group == std::string::npos || volume == std::string::npos) continue;
      const size_t number = line.find('\\', volume);
      if (number == std::string::npos || number > group) continue;
      const size_t from = number + 1;
      paths[line.substr(group + 9)] = line.substr(from, group - from);
    }
    return paths;
  }

  std::vector<Line> Jobs(const std::vector<std::string>& steps) {
    return RunClient("krsysjobs", port_, AsAdministrator(steps));
  }

  // The backup job's steps: the connector's object read as pieces into `read`, the plain file
  // declined after its metadata.
  static std::vector<std::string> BackupSteps(const fs::path& read) {
    return {
        "backup:Pieces Backup",
        std::string("selectvam:") + kNode + ":" + kConnector,
        "start",
        std::string("pieces:") + kConnector + ":" + read.string() + ":" +
            "size=" + std::to_string(std::strlen(kDeclinedText)),
        "stop",
    };
  }

  // What the pieces step wrote into `read` (`count` its value) against the node's trace.
  void CheckPieces(const fs::path& read, const std::string& count) const {
    std::vector<Piece> pieces;
    {
      std::ifstream in(read / (std::string(kConnector) + ".pieces"));
      for (std::string line; std::getline(in, line);) pieces.push_back(ParsePiece(line));
    }
    EXPECT_EQ(count, std::to_string(pieces.size()));
    // The client took every piece the node's replies held, and each stream's data in the order
    // the node gave it. A stream's hashes come in the meta phase's replies, its data in the data
    // phase's, so a later chunk's hash may come before an earlier one's data.
    using Stream = std::pair<std::string, std::string>;
    std::map<Stream, std::vector<std::string>> taken, takenData, replied, repliedData;
    for (const Piece& piece : pieces) {
      taken[{piece.group, piece.subGroup}].push_back(piece.sequence);
      if (piece.type == P::DATA_DATA)
        takenData[{piece.group, piece.subGroup}].push_back(piece.sequence);
    }
    for (const std::string& line :
         win_node::Matching(WindowsTree() / "log", "KPiecesStream Adding pieces to reply ")) {
      const Stream stream{TracedField(line, "Group"), TracedField(line, "SubGroup")};
      replied[stream].push_back(TracedField(line, "SequenceId"));
      if (line.find(" phase) data-data:") != std::string::npos)
        repliedData[stream].push_back(TracedField(line, "SequenceId"));
    }
    EXPECT_EQ(takenData, repliedData);
    for (auto* streams : {&taken, &replied}) {
      for (auto& [stream, sequences] : *streams) std::sort(sequences.begin(), sequences.end());
    }
    EXPECT_EQ(taken, replied);
    // The object's own attribute record, once.
    const auto objectPieces = [&](uint32_t type) {
      return std::count_if(pieces.begin(), pieces.end(), [&](const Piece& piece) {
        return piece.type == type && piece.dataType == P::DATA_OBJECT;
      });
    };
    EXPECT_EQ(objectPieces(P::DATA_BEGIN), 1);
    EXPECT_EQ(objectPieces(P::DATA_END), 1);

    // Each file begins with its metadata, and the node says which file each group is. The
    // declined one gives nothing after it; the others' data streams come, the big file in two
    // chunks, the encrypted one in its raw form only.
    const std::map<std::string, std::string> paths = GroupPaths();
    std::vector<std::string> order;
    std::map<std::string, std::vector<Piece>> files;
    for (const Piece& piece : pieces) {
      if (piece.type == P::DATA_BEGIN && piece.dataType == P::DATA_FILE && piece.streamType == 0) {
        ASSERT_EQ(paths.count(piece.group), 1u) << piece.group;
        order.push_back(paths.at(piece.group));
      }
      if (piece.dataType != P::DATA_OBJECT && paths.count(piece.group) == 1) {
        files[paths.at(piece.group)].push_back(piece);
      }
    }
    // The root, Source, the declined file and Source's files, the two names of one file as one.
    EXPECT_EQ(order.size(), Names().size() + 2) << testing::PrintToString(order);
    ASSERT_EQ(std::count(order.begin(), order.end(), kDeclinedName), 1)
        << testing::PrintToString(order);
    for (const char* name : {"big.bin", "holes.bin", "secret.txt"}) {
      EXPECT_EQ(files.count(std::string("Source\\") + name), 1u) << testing::PrintToString(order);
    }
    EXPECT_EQ(files.count("Source\\linked.txt") + files.count("Source\\linked-too.txt"), 1u)
        << testing::PrintToString(order);
    const auto dataOf = [&](const std::string& path, uint32_t dataType) {
      size_t data = 0;
      for (const Piece& piece : files[path]) {
        data += piece.type == P::DATA_DATA && piece.dataType == dataType &&
                (dataType != P::DATA_WIN32_STREAM || piece.streamType == kBackupData);
      }
      return data;
    };
    EXPECT_EQ(dataOf("Source\\big.bin", P::DATA_WIN32_STREAM), 2u);
    EXPECT_EQ(dataOf(kDeclinedName, P::DATA_WIN32_STREAM), 0u);
    EXPECT_EQ(dataOf(kDeclinedName, P::DATA_WIN32_ENCRYPTED), 0u);
    EXPECT_GE(dataOf("Source\\secret.txt", P::DATA_WIN32_ENCRYPTED), 1u);
    EXPECT_EQ(dataOf("Source\\secret.txt", P::DATA_WIN32_STREAM), 0u);

    // The node's manager took every piece it gave back once, in the client's give-back entries.
    std::map<std::tuple<std::string, std::string, std::string>, int> given;
    for (const Piece& piece : pieces) ++given[{piece.group, piece.subGroup, piece.sequence}];
    std::map<std::tuple<std::string, std::string, std::string>, int> back;
    for (const std::string& line :
         win_node::Matching(WindowsTree() / "log", "KPiecesStream Processing skip entry ")) {
      ++back[{TracedField(line, "Group"), TracedField(line, "SubGroup"),
              TracedField(line, "SequenceId")}];
    }
    EXPECT_EQ(back, given);
    for (const auto& [piece, count] : given) {
      EXPECT_EQ(count, 1) << std::get<0>(piece) << "/" << std::get<2>(piece);
    }
    // The one skip set: the declined file's, at the end of its metadata.
    const std::vector<std::string> declined =
        win_node::Matching(WindowsTree() / "log", "KPiecesStream Removing all pieces for ");
    ASSERT_EQ(declined.size(), 1u) << testing::PrintToString(declined);
    const auto declinedPath = paths.find(TracedField(declined[0], "Group"));
    ASSERT_NE(declinedPath, paths.end()) << declined[0];
    EXPECT_EQ(declinedPath->second, kDeclinedName) << declined[0];
    EXPECT_NE(declined[0].find("data-end:"), std::string::npos) << declined[0];
  }

  // Every step ended well, one line each and the client's own.
  static void ExpectAllWell(const std::vector<Line>& lines, size_t steps) {
    ASSERT_EQ(lines.size(), steps + 1) << Describe(lines);
    for (const Line& line : lines) {
      EXPECT_EQ(line.status, 0u) << Describe(lines);
    }
  }
};

TEST_F(WindowsPiecesTest, AConnectorsFilesComeAsPiecesWithOneDeclinedAndEachGivenBackOnce) {
  const fs::path read = tree_ / "pieces";
  fs::create_directories(read);
  const std::vector<std::string> steps = BackupSteps(read);
  const std::vector<Line> lines = Jobs(steps);
  ASSERT_NO_FATAL_FAILURE(ExpectAllWell(lines, steps.size()));
  CheckPieces(read, lines[4].value);
}

TEST_F(WindowsPiecesTest, AShadowCopyObjectIsReadAsPiecesWithAFileSkippedAndRestoredAsABundle) {
  const std::map<std::string, std::string> laid = Contents(Source());
  ASSERT_EQ(laid.size(), Names().size());
  // A restore job selects an object only where a backup of it is on record, which a client's
  // own read of its pieces does not make: the node's backup job keeps one first.
  std::vector<std::string> said;
  ASSERT_EQ(Job({"backup", "Pieces Kept", std::string(kNode) + "/" + kConnector}, &said), 0)
      << Joined(said);
  const fs::path read = tree_ / "pieces";
  fs::create_directories(read);
  std::vector<std::string> steps = BackupSteps(read);
  for (const std::string& step : {
           std::string("restore:Pieces Restore"),
           std::string("selectvam:") + kNode + ":" + kConnector,
           std::string("start"),
           std::string("bundle:") + kConnector,
           std::string("stop"),
       }) {
    steps.push_back(step);
  }
  const std::vector<Line> lines = Jobs(steps);
  ASSERT_NO_FATAL_FAILURE(ExpectAllWell(lines, steps.size()));
  CheckPieces(read, lines[4].value);

  // The root, Source and Source's files, the two names of one file as one.
  EXPECT_EQ(lines[9].value, std::to_string(Names().size() + 1)) << Describe(lines);
  ASSERT_TRUE(fs::is_directory(Source()));
  EXPECT_EQ(Contents(Source()), laid);
  EXPECT_FALSE(fs::exists(Volume("d") / kDeclinedName));
  EXPECT_TRUE(fs::equivalent(Source() / "linked.txt", Source() / "linked-too.txt"));
  const std::map<std::string, uint32_t> stored = StoredAttributes('D');
  const auto secret = stored.find("Source/secret.txt");
  ASSERT_NE(secret, stored.end()) << testing::PrintToString(stored);
  EXPECT_EQ(secret->second & kEncrypted, kEncrypted);
}

}  // namespace
