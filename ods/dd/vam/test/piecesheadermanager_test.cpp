// The pieces header manager and its contexts, the pieces caught as they are handed over: the
// contexts' numbering and hashes, the cutting of the attribute record, a document, a file's
// metadata and data and an encrypted file into chunks of at most 1 MiB, a file error's group,
// the client's refusal passed on, and several streams at once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kbase_fixture.h"
#include "kpiecescontext.h"
#include "kpiecesheadermanager.h"
#include "ods++/kvamheader.h"
#include "ods++/kvampieces.h"
#include "ods/classdrv.h"
#include "odsxobj_int.h"
#include "sup++/kzelhash.h"
#include "sup/bytes.h"
#include "sup/pinned.h"
#include "vam_caught_pieces.h"
#include "vam_fixture.h"
#include "vam_int.h"
#include "vam_memory_io.h"

namespace {

// Registers the environment during static initialisation, which is before RUN_ALL_TESTS reads the
// list. The framework takes ownership of the object, so it must not be deleted here, and the
// constant exists only to make the registration run.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using kbase_fixture::RaisedBy;
using vam_caught_pieces::Bytes;
using vam_caught_pieces::CaughtManager;
using vam_caught_pieces::FileSeen;
using vam_caught_pieces::HashOf;
using vam_caught_pieces::Pattern;
using vam_caught_pieces::Piece;
using vam_caught_pieces::Read;
using vam_caught_pieces::Stream;
namespace Pieces = ODS::VamPieces;

// The largest chunk the manager is expected to cut. Sizes around it, such as kMiB + 1 and 2 * kMiB
// + 5, are chosen to show where a new chunk starts.
constexpr uint32_t kMiB = 1048576;
// The code the refusing hooks raise. The tests expect exactly this value back from WriteFileData,
// so a refusal may not be turned into another error on its way to the producer.
constexpr uint32_t kDeclined = 5117;
// The stream id of a context made without one. It also stands as fileId in the object's own
// pieces, which keeps them apart from those of files on streams 0, 1, 2.
constexpr uint32_t kObjectStream = 0xFFFFFFFF;
// The hash text expected when no byte has been hashed, be it after a reset or for an empty
// attribute record. An empty stream thus ends with a real hash and not with an empty text.
constexpr char kEmptyHash[] =
    "d41d8cd98f00b204e9800998ecf8427e-da39a3ee5e6b4b0d3255bfef95601890afd80709";

// An object record whose attribute buffer holds the payload.
struct ObjectRecord {
  // Lays the header and the payload out in one block. Both size fields of the header get the
  // payload size, and the copy is skipped for an empty payload, whose data() may be null.
  explicit ObjectRecord(Bytes const& payload)
      : block(sizeof(SVC_ATTRIBUTE_BUFFER) + payload.size()) {
    SVC_ATTRIBUTE_BUFFER head{static_cast<uint32_t>(payload.size()),
                              static_cast<uint32_t>(payload.size()), 0};
    std::memcpy(block.data(), &head, sizeof head);
    if (!payload.empty()) std::memcpy(block.data() + sizeof head, payload.data(), payload.size());
    // The record points into this object's own block. A copy of an ObjectRecord would still point
    // into the block of the source, and the object has to outlive the manager's use of the record.
    record.attributes = reinterpret_cast<SVC_ATTRIBUTE_BUFFER*>(block.data());
  }
  std::vector<uint8_t> block;
  _tagODSOBJECT record{};
};

class PiecesHeaderManagerTest : public kbase_fixture::ClassLayerTest {
 protected:
  // The base layer comes up before the manager is made, and TearDown goes the other way round, so
  // the manager never outlives the layer it was made on.
  void SetUp() override {
    ClassLayerTest::SetUp();
    manager_ = std::make_unique<CaughtManager>();
  }
  void TearDown() override {
    manager_.reset();
    ClassLayerTest::TearDown();
  }

  // The types of the pieces in order.
  static std::vector<uint32_t> Types(std::vector<Piece> const& pieces) {
    std::vector<uint32_t> types;
    for (auto const& piece : pieces) types.push_back(piece.header.type);
    return types;
  }

  std::unique_ptr<CaughtManager> manager_;
};

// ---- contexts ----

TEST_F(PiecesHeaderManagerTest, AContextIsNumberedFromItsFirstResetOn) {
  // A context built directly has no group yet: both ids read 0xFFFFFFFF until Reset. Each Reset
  // takes the next group and sets the sub group back to 0, so after one NextSubGroup the ids go
  // from (0, 1) to (1, 0).
  vam::KPiecesGroupContext context(*manager_, std::nullopt, "KFileContext");
  EXPECT_EQ(context.GetGroupId(), 0xFFFFFFFFu);
  EXPECT_EQ(context.GetSubGroupId(), 0xFFFFFFFFu);
  EXPECT_EQ(context.GetStreamId(), kObjectStream);
  context.Reset();
  EXPECT_EQ(context.GetGroupId(), 0u);
  EXPECT_EQ(context.GetSubGroupId(), 0u);
  context.NextSubGroup();
  EXPECT_EQ(context.GetSubGroupId(), 1u);
  context.Reset();
  EXPECT_EQ(context.GetGroupId(), 1u);
  EXPECT_EQ(context.GetSubGroupId(), 0u);
  vam::KPiecesFileContext file(*manager_, 2, "KVamPiecesFileContext");
  EXPECT_EQ(file.GetStreamId(), 2u);
}

TEST_F(PiecesHeaderManagerTest, ChunksHaveTheirOwnHashesAndTheStreamOneOfThemAll) {
  vam::KPiecesGroupContext context(*manager_, std::nullopt, "KFileContext");
  context.Reset();
  const Bytes ten = Pattern(10, 3);
  // The same ten bytes cut in three ways. With {1, 8, 1} the offsets after the chunks are 1, 9 and
  // 10, while the hash of the whole stays the same for every row.
  const struct { std::vector<size_t> cuts; } rows[] = {{{10}}, {{5, 5}}, {{1, 8, 1}}};
  for (auto const& row : rows) {
    size_t at = 0;
    for (size_t cut : row.cuts) {
      const Bytes chunk(ten.begin() + static_cast<std::ptrdiff_t>(at),
                        ten.begin() + static_cast<std::ptrdiff_t>(at + cut));
      // HashChunk does three things at once: it returns the hash of this chunk alone, feeds the
      // same bytes to the stream hash and moves the offset on by the chunk's size.
      EXPECT_EQ(static_cast<char const*>(
                    context.HashChunk(chunk.data(), static_cast<uint32_t>(chunk.size()))),
                HashOf(chunk));
      at += cut;
      EXPECT_EQ(context.GetOffset().GetDword64(), at);
    }
    // No Reset runs between the rows, so the next row only matches if the stream hash has started
    // afresh by then. The offset is put back to 0 by ResetOffset.
    EXPECT_EQ(static_cast<char const*>(context.FinalizeGroupHash()), HashOf(ten));
    context.ResetOffset();
    EXPECT_EQ(context.GetOffset().GetDword64(), 0u);
  }
  // A reset drops what the stream hash held.
  (void)context.HashChunk(ten.data(), 4);
  context.Reset();
  EXPECT_EQ(static_cast<char const*>(context.FinalizeGroupHash()), std::string(kEmptyHash));
}

TEST_F(PiecesHeaderManagerTest, GroupIdsAreHandedOutInTurnAndContextsTakeOneWhenMade) {
  EXPECT_EQ(manager_->NextGroupId(), 0u);
  EXPECT_EQ(manager_->NextGroupId(), 1u);
  // Unlike a context built directly, one fetched from the manager already has a group. It draws
  // from the same counter as NextGroupId, hence 2 after the ids 0 and 1.
  vam::KPiecesFileContext& file = manager_->GetFileContext(0);
  EXPECT_EQ(file.GetGroupId(), 2u);
  // Asking again for the same stream gives the same context and uses up no group, which is why the
  // object's context gets 3 next and stream 1 gets 4.
  EXPECT_EQ(&manager_->GetFileContext(0), &file);
  EXPECT_EQ(manager_->GetGroupContext().GetGroupId(), 3u);
  EXPECT_EQ(manager_->GetFileContext(1).GetGroupId(), 4u);
}

// ---- the object's own groups ----

// The attribute record cut into chunks: their sizes and end offsets.
struct CutRow {
  // The payload size in bytes. The chunks listed for it must add up to this size, and a size of 0
  // has no chunk at all.
  size_t size;
  std::vector<uint32_t> chunks;
};

class AttributeCutTest : public PiecesHeaderManagerTest,
                         public ::testing::WithParamInterface<CutRow> {};

TEST_P(AttributeCutTest, TheAttributeRecordIsOneGroupOfChunksOfAtMostOneMiB) {
  const Bytes payload = Pattern(GetParam().size, 11);
  ObjectRecord object(payload);
  manager_->Initialize(&object.record, 0);
  EXPECT_EQ(manager_->binds, 1);
  manager_->SignalBegin();
  const std::vector<Piece> pieces = manager_->Taken();
  const std::vector<uint32_t> chunks = GetParam().chunks;
  // Begin, end and group end are there for any size, and each chunk adds a hash piece and a data
  // piece. For 2 * kMiB + 5 bytes that makes 3 + 2 * 3 = 9 pieces. The assertion is fatal because
  // the indexing below relies on the count.
  ASSERT_EQ(pieces.size(), 3 + 2 * chunks.size());
  std::vector<uint32_t> expected = {Pieces::DATA_BEGIN};
  for (size_t i = 0; i < chunks.size(); ++i) {
    expected.push_back(Pieces::DATA_HASH);
    expected.push_back(Pieces::DATA_DATA);
  }
  expected.push_back(Pieces::DATA_END);
  expected.push_back(Pieces::INFO_GROUP_END);
  EXPECT_EQ(Types(pieces), expected);
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    ODS::VamPieceHeader const& header = pieces[i].header;
    EXPECT_EQ(header.sequenceId, i);
    EXPECT_EQ(header.fileId, kObjectStream);
    // Making the object's context took group 0.
    EXPECT_EQ(header.groupId, 1u);
    // The group end belongs to the group as a whole and not to the data stream in it, so it
    // carries sub group 0 and no data type, where the pieces before it have sub group 1.
    const bool last = i + 1 == pieces.size();
    EXPECT_EQ(header.subGroupId, last ? 0u : 1u);
    EXPECT_EQ(header.dataType, last ? Pieces::NO_DATA_TYPE : Pieces::DATA_OBJECT);
    EXPECT_EQ(header.streamType, 0u);
    EXPECT_EQ(header.skip, 0u);
  }
  EXPECT_EQ(pieces[0].header.length, 60u);
  EXPECT_EQ(pieces[0].header.offset, 0u);
  uint64_t at = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    // Piece 0 is the begin, so chunk c has its hash at 1 + 2c and its data at 2 + 2c. For the
    // third chunk these are pieces 5 and 6.
    Piece const& hash = pieces[1 + 2 * c];
    Piece const& data = pieces[2 + 2 * c];
    const Bytes chunk(payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + chunks[c]));
    // The offset moves on before it is compared, because pieces carry the end of their chunk and
    // not its start. With 2 * kMiB + 5 bytes the three chunks have 1048576, 2097152 and 2097157.
    at += chunks[c];
    EXPECT_EQ(hash.header.length, 135u);
    EXPECT_EQ(hash.ChunkSize(), chunks[c]);
    EXPECT_EQ(hash.header.offset, at);
    EXPECT_EQ(hash.Hash(), HashOf(chunk));
    // A data piece is as long as the hash piece plus the chunk's bytes, and it repeats the chunk's
    // hash. The receiver can therefore match the data to the hash announced before it.
    EXPECT_EQ(data.header.length, 135u + chunks[c]);
    EXPECT_EQ(data.header.offset, at);
    EXPECT_EQ(data.Hash(), hash.Hash());
    EXPECT_EQ(data.header.sequenceId, hash.header.sequenceId + 1);
    EXPECT_TRUE(data.Data() == chunk);
  }
  // The end piece sums up the stream: the total size as its offset and the hash over all chunks
  // together, which differs from the chunk hashes once there is more than one chunk.
  Piece const& end = pieces[pieces.size() - 2];
  EXPECT_EQ(end.header.length, 131u);
  EXPECT_EQ(end.header.offset, payload.size());
  EXPECT_EQ(end.EndHash(), HashOf(payload));
  EXPECT_EQ(pieces.back().header.length, 56u);
}

// The sizes sit on the edges of the cut: nothing, less than a chunk, exactly one chunk without an
// empty second one, one byte over, and two full chunks with a tail.
INSTANTIATE_TEST_SUITE_P(Sizes, AttributeCutTest,
                         ::testing::Values(CutRow{0, {}}, CutRow{10, {10}}, CutRow{kMiB, {kMiB}},
                                           CutRow{kMiB + 1, {kMiB, 1}},
                                           CutRow{2 * kMiB + 5, {kMiB, kMiB, 5}}));

TEST_F(PiecesHeaderManagerTest, AnEmptyAttributeRecordEndsWithTheHashOfNoBytes) {
  // A null record is taken like a record with an empty payload: the group is still opened and
  // closed, just without chunks.
  manager_->Initialize(nullptr, 0);
  manager_->SignalBegin();
  const std::vector<Piece> pieces = manager_->Taken();
  ASSERT_EQ(Types(pieces),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  EXPECT_EQ(pieces[1].EndHash(), kEmptyHash);
  EXPECT_EQ(pieces[1].header.offset, 0u);
}

TEST_F(PiecesHeaderManagerTest, ADocumentGoesWithItsTerminatingZeroAsAnObjectGroup) {
  manager_->Initialize(nullptr, 0);
  manager_->SignalBegin();
  // Taken gives all pieces caught so far and does not empty the list, so the count from before
  // marks where the document's pieces begin.
  const size_t before = manager_->Taken().size();
  manager_->WriteXml(KB::KString("<doc/>"));
  const std::vector<Piece> all = manager_->Taken();
  const std::vector<Piece> pieces(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(Types(pieces),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  const Bytes text = {'<', 'd', 'o', 'c', '/', '>', 0};
  EXPECT_TRUE(pieces[2].Data() == text);
  for (auto const& piece : pieces) {
    // The object's context took group 0 when it was made, the attribute record took 1, and so the
    // document has 2. Sequence ids do not start again with a new group, hence the comparison with
    // the last earlier piece.
    EXPECT_EQ(piece.header.groupId, 2u);
    EXPECT_EQ(piece.header.fileId, kObjectStream);
    EXPECT_GT(piece.header.sequenceId, all[before - 1].header.sequenceId);
  }
  // The stream type tells the object's groups apart, as both have the data type DATA_OBJECT in
  // common: the attribute record has 0 and the document 1.
  EXPECT_EQ(pieces[0].header.streamType, 1u);
  EXPECT_EQ(pieces[3].header.offset, text.size());
  EXPECT_EQ(pieces[3].EndHash(), HashOf(text));
}

TEST_F(PiecesHeaderManagerTest, InitializeStartsTheGroupsAndTheSequencesAgain) {
  manager_->Initialize(nullptr, 0);
  (void)manager_->NextGroupId();
  (void)manager_->NextGroupId();
  // The second call puts the counter back after two ids were taken. That 0 is still free
  // afterwards also shows that Initialize itself takes no group; the contexts do so when they are
  // first needed.
  manager_->Initialize(nullptr, 0);
  EXPECT_EQ(manager_->NextGroupId(), 0u);
  manager_->WriteXml(KB::KString(""));
  EXPECT_EQ(manager_->Taken().front().header.sequenceId, 0u);
}

// ---- files ----

ODS::VamFileFields FileFields(unsigned long attributes, uint64_t size) {
  // The three times get different small values so that a mix-up between them would change the
  // descriptor. The attributes decide later how the file's data is cut.
  ODS::VamFileFields fields;
  fields.fileSize = size;
  fields.attributes = static_cast<uint32_t>(attributes);
  fields.creationTime = 1;
  fields.lastAccessTime = 2;
  fields.lastWriteTime = 3;
  return fields;
}

TEST_F(PiecesHeaderManagerTest, AnEncryptedFileIsItsMetadataAndOneRawStreamCutAsItComes) {
  manager_->Initialize(nullptr, 0);
  const KB::KString path("C:\\Secret.bin");
  const std::vector<ODS::VamPathEntry> entries = {{u"C:\\Secret.bin", u""}};
  const unsigned long encrypted = vam::KPiecesHeaderManager::ATTRIBUTE_ENCRYPTED;
  manager_->WriteFileHeader(1, path, FileFields(encrypted, kMiB + 3), entries);
  const Bytes raw = Pattern(kMiB + 3, 5);
  // Two buffers: a full chunk goes at once, the 3 bytes left wait for the end of the file.
  const Bytes first(raw.begin(), raw.begin() + 700000);
  const Bytes second(raw.begin() + 700000, raw.end());
  manager_->WriteFileData(1, path, encrypted, first);
  const size_t afterFirst = manager_->Taken().size();
  manager_->WriteFileData(1, path, encrypted, second);
  const size_t afterSecond = manager_->Taken().size();
  // The begin of the raw stream has gone before the second buffer, so this buffer adds just the
  // hash and the data of the one full chunk.
  EXPECT_EQ(afterSecond, afterFirst + 2);
  // An empty buffer marks the end of the file. It sends the 3 waiting bytes as the last chunk,
  // then the end of the stream and the end of the group; without it the tail would stay behind.
  manager_->WriteFileData(1, path, encrypted, {});
  const std::vector<Piece> pieces = manager_->Taken();
  ASSERT_EQ(Types(pieces),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::DATA_BEGIN, Pieces::DATA_HASH,
                                   Pieces::DATA_DATA, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  // The metadata: the version-2 descriptor with stream and sequence 0.
  EXPECT_EQ(pieces[0].header.dataType, Pieces::DATA_FILE);
  const Bytes descriptor = pieces[2].Data();
  // The fields read below reach up to byte 20, so a shorter descriptor has to stop the test here.
  // The field at offset 16 holds the size of the whole descriptor, itself included.
  ASSERT_GE(descriptor.size(), 20u);
  EXPECT_EQ(bytes::GetU32(descriptor.data()), ODS::VamFormat::FILE_HEADER_V2);
  EXPECT_EQ(bytes::GetU32(descriptor.data() + 8), 0u);
  EXPECT_EQ(bytes::GetU32(descriptor.data() + 12), 0u);
  EXPECT_EQ(bytes::GetU32(descriptor.data() + 16), descriptor.size());
  // The raw stream's pieces are 4 to 9. Pieces 0 to 3 are the metadata, and piece 10 is the group
  // end, which has no sub group of its own to check here.
  for (int i : {4, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(pieces[i].header.dataType, Pieces::DATA_WIN32_ENCRYPTED) << i;
    EXPECT_EQ(pieces[i].header.subGroupId, 2u) << i;
  }
  EXPECT_TRUE(pieces[6].Data() == Bytes(raw.begin(), raw.begin() + kMiB));
  EXPECT_TRUE(pieces[8].Data() == Bytes(raw.begin() + kMiB, raw.end()));
  EXPECT_EQ(pieces[8].header.offset, kMiB + 3u);
  EXPECT_EQ(pieces[9].header.offset, kMiB + 3u);
  EXPECT_EQ(pieces[9].EndHash(), HashOf(raw));
  // Metadata and contents share one group, which is why no group end follows the metadata and only
  // the last piece closes the file.
  for (auto const& piece : pieces) {
    EXPECT_EQ(piece.header.fileId, 1u);
    EXPECT_EQ(piece.header.groupId, pieces[0].header.groupId);
  }
}

TEST_F(PiecesHeaderManagerTest, AFileThatCannotBeReadIsAnErrorGroupOfItsOwn) {
  manager_->Initialize(nullptr, 0);
  const KB::KError error(static_cast<KB::TRACE_MESSAGE>(vam::kTraceCritical), 5,
                         KB::KErrorBase::KB_ERROR, 1, "test", "Open", nullptr);
  // The path has a character of two UTF-8 bytes, so its length is counted in bytes: 16 here, which
  // with the terminating zero makes a piece of 316 + 17 = 333 bytes.
  const std::string path = "C:\\Locked \xC3\xA9.txt";
  manager_->WriteFileError(2, KB::KString(path.c_str()), error);
  manager_->WriteFileError(2, KB::KString(path.c_str()), error);
  const std::vector<Piece> pieces = manager_->Taken();
  // An error is a single piece: it has no begin, no end and no group end, and it carries sub group
  // 0 and no data type.
  ASSERT_EQ(Types(pieces),
            (std::vector<uint32_t>{Pieces::INFO_FILE_ERROR, Pieces::INFO_FILE_ERROR}));
  Piece const& piece = pieces[0];
  EXPECT_EQ(piece.header.length, 316u + path.size() + 1);
  EXPECT_EQ(piece.header.fileId, 2u);
  EXPECT_EQ(piece.header.subGroupId, 0u);
  EXPECT_EQ(piece.header.dataType, Pieces::NO_DATA_TYPE);
  EXPECT_EQ(piece.header.streamType, 0u);
  EXPECT_EQ(bytes::GetU32(piece.bytes.data() + Pieces::OFF_ERROR_CODE), 5u);
  EXPECT_EQ(piece.Text(Pieces::OFF_SUMMARY), static_cast<char const*>(error.GetSummary()));
  EXPECT_EQ(piece.Text(Pieces::OFF_ERROR_PATH), path);
  // Each error opens a group of its own.
  EXPECT_EQ(pieces[1].header.groupId, piece.header.groupId + 1);
}

TEST_F(PiecesHeaderManagerTest, TheClientsRefusalOfAFileReachesTheProducer) {
  manager_->Initialize(nullptr, 0);
  const KB::KString path("C:\\Secret.bin");
  const unsigned long encrypted = vam::KPiecesHeaderManager::ATTRIBUTE_ENCRYPTED;
  manager_->refuse = [](Piece const& piece) {
    // The data type has to be checked too, because the metadata also goes with a hash piece, and
    // refusing that one would already stop WriteFileHeader.
    if (piece.header.type == Pieces::DATA_HASH &&
        piece.header.dataType == Pieces::DATA_WIN32_ENCRYPTED) {
      vam::Raise(vam::kTraceVamExc, kDeclined, __LINE__, "test", "KPiecesManager::AddHeader");
    }
  };
  manager_->WriteFileHeader(0, path, FileFields(encrypted, kMiB), {{u"C:\\Secret.bin", u""}});
  // Exactly one full chunk, so that its hash is handed over within this very call. Fewer bytes
  // would wait for the empty buffer, and the refusal would not show up here.
  const Bytes raw = Pattern(kMiB, 1);
  EXPECT_EQ(RaisedBy([&] { manager_->WriteFileData(0, path, encrypted, raw); }).code, kDeclined);
  // The next file of the stream starts clean: nothing of the declined one is carried into it.
  manager_->refuse = nullptr;
  manager_->WriteFileHeader(0, path, FileFields(encrypted, 4), {{u"C:\\Secret.bin", u""}});
  const Bytes small = {1, 2, 3, 4};
  manager_->WriteFileData(0, path, encrypted, small);
  manager_->WriteFileData(0, path, encrypted, {});
  const std::vector<Piece> pieces = manager_->Taken();
  ASSERT_GE(pieces.size(), 3u);
  // Counted from the end, since the pieces the declined file left behind do not matter. The last
  // three are the data, the end and the group end of the small file.
  Piece const& data = pieces[pieces.size() - 3];
  ASSERT_EQ(data.header.type, Pieces::DATA_DATA);
  EXPECT_TRUE(data.Data() == small);
  // An offset of 4 and the hash of just these four bytes show that the chunk buffer, the offset
  // and the stream hash were all started afresh after the refusal.
  EXPECT_EQ(pieces[pieces.size() - 2].header.offset, 4u);
  EXPECT_EQ(pieces[pieces.size() - 2].EndHash(), HashOf(small));
}

// Three streams at once: each stream's pieces keep their order, a chunk's data follows its
// hash by one sequence id, and no sequence id is used twice.
TEST_F(PiecesHeaderManagerTest, StreamsWritingAtOnceKeepTheirOwnOrderAndNumbering) {
  manager_->Initialize(nullptr, 0);
  const unsigned long encrypted = vam::KPiecesHeaderManager::ATTRIBUTE_ENCRYPTED;
  constexpr int kFiles = 4;
  std::vector<std::thread> threads;
  for (uint32_t stream = 0; stream < 3; ++stream) {
    // The stream number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds as the threads are joined before the test
    // leaves this scope.
    threads.emplace_back([&, stream] {
      const KB::KString path("C:\\f");
      for (int file = 0; file < kFiles; ++file) {
        manager_->WriteFileHeader(stream, path, FileFields(encrypted, 3000), {{u"C:\\f", u""}});
        const Bytes raw = Pattern(3000, static_cast<uint8_t>(stream));
        // The 3000 bytes come in two buffers but stay below a full chunk, so they go as a single
        // chunk once the empty buffer ends the file.
        manager_->WriteFileData(stream, path, encrypted, {raw.data(), 1000});
        manager_->WriteFileData(stream, path, encrypted, {raw.data() + 1000, 2000});
        manager_->WriteFileData(stream, path, encrypted, {});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<Piece> pieces = manager_->Taken();
  std::map<uint32_t, std::vector<Piece>> byStream;
  std::map<uint32_t, int> sequences;
  for (auto const& piece : pieces) {
    byStream[piece.header.fileId].push_back(piece);
    // The sequence ids are shared by all streams, so the check runs over all pieces together: the
    // counter of an id may reach 1 but not 2.
    EXPECT_EQ(++sequences[piece.header.sequenceId], 1) << piece.header.sequenceId;
  }
  ASSERT_EQ(byStream.size(), 3u);
  for (auto const& [stream, own] : byStream) {
    SCOPED_TRACE(stream);
    // Each file gives nine pieces: four for the metadata, four for the raw stream and the group
    // end. Four files make 36 per stream.
    ASSERT_EQ(own.size(), static_cast<size_t>(kFiles * 9));
    for (size_t i = 0; i < own.size(); ++i) {
      const uint32_t type = own[i].header.type;
      // The type pattern of one file, repeated for every file. Position 6 in it is the data of the
      // raw stream; position 2 is the metadata's.
      EXPECT_EQ(type, (std::vector<uint32_t>{0, 2, 3, 1, 0, 2, 3, 1, 5})[i % 9]) << i;
      if (type == Pieces::DATA_DATA) {
        // Neighbours within a stream need not have neighbouring ids, as other streams write in
        // between. Only a hash and its data must be numbered together.
        EXPECT_EQ(own[i].header.sequenceId, own[i - 1].header.sequenceId + 1);
      }
      if (i % 9 == 6) {
        EXPECT_TRUE(own[i].Data() == Pattern(3000, static_cast<uint8_t>(stream)));
      }
    }
  }
}

// ---- a file's Win32 streams ----

// One stream record of a Windows backup read: id, attributes, 64-bit size, name size, the
// UTF-16 name, then the data.
Bytes Record(uint32_t id, std::u16string const& name, Bytes const& data) {
  // Twenty zeroed bytes for the fixed header: the id at 0, the attributes at 4, which stay 0, the
  // data size at 8 and the name size at 16.
  Bytes record(20);
  bytes::PutU32(record.data(), id);
  bytes::PutU64(record.data() + 8, data.size());
  // The name size is in bytes and not in characters: the name ":a" gives 4. Each character is then
  // written low byte first.
  bytes::PutU32(record.data() + 16, static_cast<uint32_t>(name.size() * 2));
  for (char16_t c : name) {
    record.push_back(static_cast<uint8_t>(c & 0xFF));
    record.push_back(static_cast<uint8_t>(c >> 8));
  }
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

Bytes Join(std::vector<Bytes> const& parts) {
  Bytes all;
  for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class Win32StreamTest : public PiecesHeaderManagerTest {
 protected:
  void SetUp() override {
    PiecesHeaderManagerTest::SetUp();
    manager_->Initialize(nullptr, 0);
  }
  // The file's header, then its backup data in the buffers given, then the empty one.
  void Backup(std::vector<Bytes> const& buffers) {
    // With the attributes 0x20 the data is parsed as stream records, where ATTRIBUTE_ENCRYPTED
    // makes it one raw stream. The size of 10 goes into the metadata only as given here; tests
    // also send data of other lengths through it.
    manager_->WriteFileHeader(0, path_, FileFields(0x20, 10), {{u"C:\\File.txt", u""}});
    for (auto const& buffer : buffers) manager_->WriteFileData(0, path_, 0x20, buffer);
    manager_->WriteFileData(0, path_, 0x20, {});
  }
  const KB::KString path_{"C:\\File.txt"};
};

TEST_F(Win32StreamTest, AFileIsItsMetadataThenEachStreamThenAGroupEnd) {
  const Bytes data = Pattern(10, 1);
  const Bytes ads = Pattern(5, 2);
  const Bytes security = Pattern(3, 3);
  Backup({Join({Record(3, u"", security), Record(1, u"", data), Record(4, u":ads:$DATA", ads),
                Record(9, u"", {})})});
  const FileSeen file = Read(manager_->Taken());
  EXPECT_TRUE(file.closed);
  // The metadata counts as the first stream, so the four records follow at index 1 to 4, in the
  // order in which they were written.
  ASSERT_EQ(file.streams.size(), 5u);
  EXPECT_EQ(file.streams[0].dataType, Pieces::DATA_FILE);
  // The record's id comes back as the stream type and its name as UTF-8. The last record has
  // neither name nor data and still gets a begin and an end, with offset 0 and the hash of no
  // bytes.
  const std::vector<std::tuple<uint32_t, std::string, Bytes>> expected = {
      {3, "", security}, {1, "", data}, {4, ":ads:$DATA", ads}, {9, "", {}}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    Stream const& stream = file.streams[i + 1];
    EXPECT_EQ(stream.dataType, Pieces::DATA_WIN32_STREAM);
    EXPECT_EQ(stream.streamType, std::get<0>(expected[i]));
    EXPECT_EQ(stream.name, std::get<1>(expected[i]));
    EXPECT_TRUE(stream.data == std::get<2>(expected[i]));
    EXPECT_EQ(stream.endHash, HashOf(std::get<2>(expected[i])));
    EXPECT_EQ(stream.endOffset, std::get<2>(expected[i]).size());
  }
  // Every piece of the file is of its group, on its stream.
  for (auto const& piece : manager_->Taken()) {
    EXPECT_EQ(piece.header.groupId, manager_->Taken().front().header.groupId);
    EXPECT_EQ(piece.header.fileId, 0u);
  }
}

TEST_F(Win32StreamTest, AStreamOverSeveralBuffersGoesInFullChunksAndItsTailAtTheEnd) {
  const Bytes data = Pattern(kMiB + 100, 4);
  const Bytes all = Join({Record(1, u"", data), Record(4, u":a", {7})});
  // The data record's header and part of its data, then the rest and the next record.
  const size_t cut = 20 + kMiB + 40;
  manager_->WriteFileHeader(0, path_, FileFields(0x20, data.size()), {{u"C:\\File.txt", u""}});
  const size_t metadata = manager_->Taken().size();
  manager_->WriteFileData(0, path_, 0x20, Bytes(all.begin(), all.begin() + cut));
  // One full chunk went; its 40 bytes more wait.
  std::vector<Piece> pieces = manager_->Taken();
  ASSERT_EQ(Types({pieces.begin() + static_cast<std::ptrdiff_t>(metadata), pieces.end()}),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA}));
  manager_->WriteFileData(0, path_, 0x20, Bytes(all.begin() + cut, all.end()));
  manager_->WriteFileData(0, path_, 0x20, {});
  pieces = manager_->Taken();
  // The tail of 100 bytes goes when its record is complete, ahead of the begin of the next one.
  // Chunks are never filled up with data of another stream.
  ASSERT_EQ(Types({pieces.begin() + static_cast<std::ptrdiff_t>(metadata), pieces.end()}),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_HASH, Pieces::DATA_DATA, Pieces::DATA_END,
                                   Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  const FileSeen file = Read(pieces);
  ASSERT_EQ(file.streams.size(), 3u);
  EXPECT_TRUE(file.streams[1].data == data);
  EXPECT_EQ(file.streams[1].endHash, HashOf(data));
  EXPECT_TRUE(file.streams[2].data == Bytes{7});
}

TEST_F(Win32StreamTest, CutsAnywhereGiveTheSamePieces) {
  const Bytes all = Join({Record(1, u"", Pattern(300, 9)), Record(4, u":x", Pattern(70, 8)),
                          Record(9, u"", Pattern(16, 7))});
  Backup({all});
  const std::vector<Piece> whole = manager_->Taken();
  const FileSeen expected = Read(whole);
  // The records start at 0, 320 and 414, and the whole is 450 bytes long. So 1 and 19 split the
  // first header, 20 falls right behind it, 21 and 23 lie in its data, 320 is the border between
  // two records, 323 and 324 split the second header, and 449 leaves one byte.
  for (size_t cut : {1ul, 19ul, 20ul, 21ul, 23ul, 320ul, 323ul, 324ul, all.size() - 1}) {
    SCOPED_TRACE(cut);
    // A new manager for each cut, so that Taken holds the pieces of this round alone and nothing
    // parsed before can have an effect.
    manager_ = std::make_unique<CaughtManager>();
    manager_->Initialize(nullptr, 0);
    Backup({Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)),
            Bytes(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end())});
    const FileSeen file = Read(manager_->Taken());
    ASSERT_EQ(file.streams.size(), expected.streams.size());
    for (size_t i = 0; i < file.streams.size(); ++i) {
      EXPECT_EQ(file.streams[i].streamType, expected.streams[i].streamType);
      EXPECT_EQ(file.streams[i].name, expected.streams[i].name);
      EXPECT_TRUE(file.streams[i].data == expected.streams[i].data);
    }
    EXPECT_TRUE(file.closed);
  }
}

TEST_F(Win32StreamTest, AFileWithoutStreamRecordsIsItsMetadataAndAGroupEnd) {
  // Only the metadata and the empty buffer are sent. The end of the file then closes the group
  // without opening a stream.
  Backup({});
  const std::vector<Piece> pieces = manager_->Taken();
  ASSERT_EQ(Types(pieces),
            (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH, Pieces::DATA_DATA,
                                   Pieces::DATA_END, Pieces::INFO_GROUP_END}));
}

TEST_F(Win32StreamTest, ABrokenStreamRecordIsTracedWithTheFileAndPassedOn) {
  Bytes broken = Record(4, u":a", {1});
  // The true size is 4 for two UTF-16 characters; 3 cannot hold whole characters, and the record
  // is rejected for it.
  bytes::PutU32(broken.data() + 16, 3);  // an odd name size
  manager_->WriteFileHeader(0, path_, FileFields(0x20, 1), {{u"C:\\File.txt", u""}});
  const size_t before = manager_->Taken().size();
  SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceCritical));
  Mark();
  auto raised = RaisedBy([&] { manager_->WriteFileData(0, path_, 0x20, broken); });
  EXPECT_EQ(raised.code, static_cast<unsigned>(SVC_BAD_ARGUMENT));
  std::vector<handle_fixture::TraceLine> lines =
      Lines("KPiecesHeaderManager Failed to parse stream data for file C:\\File.txt GroupId-");
  EXPECT_EQ(lines.size(), 1u);
  // The record fails on its header, so not even the begin of its stream was handed over. The count
  // therefore also marks where the next file's pieces start.
  EXPECT_EQ(manager_->Taken().size(), before);
  // The next file of the stream parses again from its start.
  Backup({Record(1, u"", {5})});
  const std::vector<Piece> all = manager_->Taken();
  const FileSeen file = Read({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
  EXPECT_TRUE(file.closed);
  ASSERT_EQ(file.streams.size(), 2u);
  EXPECT_TRUE(file.streams[1].data == Bytes{5});
}

TEST_F(Win32StreamTest, ARefusedPieceStopsTheFileAndTheNextFileStartsClean) {
  manager_->refuse = [](Piece const& piece) {
    // The metadata opens with a begin as well, but with another data type, so WriteFileHeader
    // passes and the refusal hits the first piece of the record's stream.
    if (piece.header.type == Pieces::DATA_BEGIN &&
        piece.header.dataType == Pieces::DATA_WIN32_STREAM) {
      vam::Raise(vam::kTraceVamExc, kDeclined, __LINE__, "test", "KPiecesManager::AddHeader");
    }
  };
  manager_->WriteFileHeader(0, path_, FileFields(0x20, 3), {{u"C:\\File.txt", u""}});
  EXPECT_EQ(RaisedBy([&] {
              manager_->WriteFileData(0, path_, 0x20, Join({Record(1, u"", {1, 2, 3})}));
            }).code,
            kDeclined);
  manager_->refuse = nullptr;
  // Counted only after the refusal, which leaves out whatever the stopped file had handed over.
  // From here on the pieces are those of the second file.
  const size_t before = manager_->Taken().size();
  Backup({Record(1, u"", {9})});
  const std::vector<Piece> all = manager_->Taken();
  const FileSeen file = Read({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
  ASSERT_EQ(file.streams.size(), 2u);
  EXPECT_TRUE(file.streams[1].data == Bytes{9});
}

// ---- with the object's own pieces manager ----

// The manager's service on a node of its own: an object opened in pieces has its pieces
// manager, which the header manager finds by the object and fills; the client fetches the
// pieces over the service (hash-announced data once asked for) and, once it has them all, the
// run's end lets SignalEnd return and the next request answers 5118.
class PiecesServiceTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base only leaves the base's SetUp, so the failure has to be asked
    // for before going on.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_EQ(PrvAllocateObjectHandleFor(0, 0, &handle_), SVC_OK);
    object_ = std::make_unique<PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject>>(handle_);
    ASSERT_NE(object_->get(), nullptr);
    (*object_)->objectFlags = vam::kOpenInPieces;
    (*object_)->openMode = ODS_OPEN_BACKUP;
    // The argument holds the address of the pinned record and serves the open here and the close
    // in TearDown, so both the pin and this vector have to stay in place until then.
    arguments_.resize(1);
    arguments_[0].type = SVC_VT_POINTER;
    arguments_[0].value.pointer = object_->get();
    ASSERT_EQ(Command(IOCMD_ODS_OBJECT_OPEN, &arguments_), SVC_OK);
  }
  void TearDown() override {
    // Without a pinned record SetUp stopped before the open and there is nothing to close.
    // Otherwise the close comes first, as it still uses the record, then the pin is dropped and
    // last the handle released.
    if (object_ != nullptr) {
      EXPECT_EQ(Command(IOCMD_ODS_OBJECT_CLOSE, &arguments_), SVC_OK);
      object_.reset();
      EXPECT_EQ(PrvReleaseObjectHandle(handle_), SVC_OK);
    }
    VamTest::TearDown();
  }

  // One GET_PIECES: its status and the pieces of its reply.
  uint32_t Get(SVC_HANDLE connection, uint32_t phase, Bytes const& entries,
               std::vector<ODS::VamPiece>* pieces, Bytes* reply) {
    const uint32_t status =
        Service(connection, vam::kServiceGetPieces, ODS::EncodeGetPieces(phase, handle_, entries));
    // On any other status the pieces and the reply keep what the caller had in them, so the status
    // has to be looked at first.
    if (status != SVC_OK) return status;
    uint8_t* packet = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    // Non-fatal checks, since the fatal ones cannot be used in a function that returns a value.
    EXPECT_EQ(SvcGetConnectionBuffer(connection, &capacity, &packet), SVC_OK);
    EXPECT_EQ(SvcGetCommandLength(packet, &length), SVC_OK);
    // The reply is stored with the caller because the pieces' records are read after this returns.
    // The next request overwrites it, so what is needed longer must be copied before.
    reply->assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
    *pieces = ODS::SplitVamPieces(*reply);
    return status;
  }

  SVC_HANDLE handle_ = 0;
  std::unique_ptr<PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject>> object_;
  std::vector<SVC_VARIANT> arguments_;
};

TEST_F(PiecesServiceTest, TheObjectsPiecesReachTheClientAndTheRunEnds) {
  vam::KPiecesHeaderManager writer(nullptr, "KPiecesHeaderManager");
  // No SignalBegin follows, so the attribute record is not sent and the document's five pieces are
  // all there is: two in the meta phase and three in the data phase.
  writer.Initialize(object_->get(), 0);
  writer.WriteXml(KB::KString("<components/>"));
  const SVC_HANDLE client = Local();
  std::vector<ODS::VamPiece> pieces;
  Bytes reply;
  // The meta phase: the begin, then the hash of the document's one chunk.
  std::vector<uint32_t> types;
  Bytes asked;
  // How the pieces are spread over replies is left open, so requests go on until both have come.
  // The limit of four makes a missing piece fail the comparison below instead of looping on.
  for (int request = 0; request < 4 && types.size() < 2; ++request) {
    ASSERT_EQ(Get(client, Pieces::PHASE_META, {}, &pieces, &reply), SVC_OK);
    for (auto const& piece : pieces) {
      types.push_back(bytes::GetU32(piece.record + Pieces::OFF_TYPE));
      // The entry for the hash is what asks for its data in the next phase; it is built at once,
      // while the reply still holds the piece.
      if (types.back() == Pieces::DATA_HASH) ODS::AppendGiveBackEntry(asked, piece);
    }
  }
  ASSERT_EQ(types, (std::vector<uint32_t>{Pieces::DATA_BEGIN, Pieces::DATA_HASH}));
  // The data phase, the hash's data asked for: the data, the end, the group end.
  std::vector<Bytes> data;
  types.clear();
  for (int request = 0; request < 4 && types.size() < 3; ++request) {
    // The entries go with the first request only. Later ones just fetch what is still to come and
    // do not ask for the same data again.
    ASSERT_EQ(Get(client, Pieces::PHASE_DATA, request == 0 ? asked : Bytes{}, &pieces, &reply),
              SVC_OK);
    for (auto const& piece : pieces) {
      types.push_back(bytes::GetU32(piece.record + Pieces::OFF_TYPE));
      if (types.back() == Pieces::DATA_DATA) {
        // The chunk runs from the data offset to the end of the piece and is copied, as the next
        // request replaces the reply.
        data.emplace_back(piece.record + Pieces::OFF_DATA, piece.record + piece.length);
      }
    }
  }
  ASSERT_EQ(types,
            (std::vector<uint32_t>{Pieces::DATA_DATA, Pieces::DATA_END, Pieces::INFO_GROUP_END}));
  ASSERT_EQ(data.size(), 1u);
  const std::string text = "<components/>";
  // The text has 13 characters, and 14 bytes are expected because the document is sent with its
  // terminating zero.
  EXPECT_TRUE(data[0] == Bytes(text.c_str(), text.c_str() + text.size() + 1));
  // Nothing is left: the end returns, and the client hears the run is over.
  writer.SignalEnd();
  EXPECT_EQ(Get(client, Pieces::PHASE_META, {}, &pieces, &reply), Pieces::STATUS_NO_MORE_PIECES);
  writer.Flush();
}

TEST_F(PiecesServiceTest, AnObjectWithoutAPiecesManagerIsRefused) {
  // This record was never opened, so no pieces manager can be found for its address. Initialize
  // has to raise here and not leave a writer without a place for its pieces.
  _tagODSOBJECT other{};
  vam::KPiecesHeaderManager writer(nullptr, "KPiecesHeaderManager");
  EXPECT_EQ(RaisedBy([&] { writer.Initialize(&other, 0); }).code,
            static_cast<unsigned>(SVC_NOT_FOUND));
}

}  // namespace
