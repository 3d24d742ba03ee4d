// Whole runs of pieces from the pieces header manager through an object's pieces manager to a
// client in memory that asks for the data of every hash it is given: a run whose group and
// sequence counters pass their wrap past 0xFFFFFFFF, and a run of more files than requests may
// wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kpiecesmanager.h"
#include "ods++/kvampieces.h"
#include "odsxobj_int.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/lockguard.h"
#include "sup/pinned.h"
#include "vam_caught_pieces.h"
#include "vam_fixture.h"
#include "vam_int.h"
#include "vam_pieces_command.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_caught_pieces::Bytes;
using vam_caught_pieces::Pattern;
namespace P = ODS::VamPieces;

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kNone = 0xFFFFFFFF;
// Requests a run may take before its client is done: each reply non-empty but the last.
constexpr int kMostRequests = 400;

// One stream record of a Windows backup read: id, attributes, 64-bit size, no name, the data.
Bytes UnnamedRecord(uint32_t id, Bytes const& data) {
  Bytes record(20);
  bytes::PutU32(record.data(), id);
  bytes::PutU64(record.data() + 8, data.size());
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

ODS::VamFileFields PlainFile(uint64_t size) {
  ODS::VamFileFields fields;
  fields.fileSize = size;
  fields.attributes = 0x20;
  return fields;
}

uint32_t Get32(Bytes const& piece, size_t offset) {
  return bytes::GetU32(piece.data() + offset);
}

// The header manager handing its pieces to the run's pieces manager, each kept as it was made.
class RunWriter : public vam_caught_pieces::CaughtManager {
 public:
  explicit RunWriter(vam::KPiecesManager& pieces) : m_pieces(pieces) {}
  using KPiecesHeaderManager::StartCountersAt;

 protected:
  void HandOver(std::span<uint8_t const> bytes) override {
    CaughtManager::HandOver(bytes);
    m_pieces.AddHeader(bytes);
  }

 private:
  vam::KPiecesManager& m_pieces;
};

class PiecesRunTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    _tagODSTSK* task = NewTask();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(PrvAllocateObjectHandleFor(0, task->handle, &handle_), SVC_OK);
    object_ = std::make_unique<PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject>>(handle_);
    ASSERT_NE(object_->get(), nullptr);
    SetOpenMode(1);  // open for a backup: the run is active
    pieces_ = std::make_unique<vam::KPiecesManager>(object_->get());
    writer_ = std::make_unique<RunWriter>(*pieces_);
    writer_->Initialize(nullptr, 0);
  }
  void TearDown() override {
    writer_.reset();
    pieces_.reset();
    if (object_ != nullptr) {
      SetOpenMode(0);
      object_.reset();
      EXPECT_EQ(PrvReleaseObjectHandle(handle_), SVC_OK);
    }
    VamTest::TearDown();
  }

  void SetOpenMode(uint32_t mode) {
    const SvcLockGuard guard((*object_)->lockHandle, (*object_)->lock);
    ASSERT_TRUE(guard.held());
    (*object_)->openMode = mode;
  }

  // One GET_PIECES giving back `entries`: its status; the reply's pieces appended to what the
  // client got, and the entries that give them back in `entries`, the data of every hash asked
  // for but the one of sequence `declined`.
  uint32_t Get(uint32_t phase, Bytes* entries, uint32_t declined = kNone) {
    vam_pieces_command::MemoryCommand command(ODS::EncodeGetPieces(phase, handle_, *entries));
    entries->clear();
    try {
      pieces_->GetPieces(command);
    } catch (KB::KError const& error) {
      return error.GetCcode();
    }
    for (ODS::VamPiece const& piece : ODS::SplitVamPieces(command.Reply())) {
      got_.emplace_back(piece.record, piece.record + piece.length);
      const size_t at = entries->size();
      ODS::AppendGiveBackEntry(*entries, piece);
      const bool hash = Get32(got_.back(), P::OFF_TYPE) == P::DATA_HASH;
      if (hash && Get32(got_.back(), P::OFF_SEQUENCE_ID) == declined) {
        bytes::PutU32(entries->data() + at + P::OFF_SKIP, 1);
      }
    }
    return SVC_OK;
  }

  // Meta and data requests in turn, each giving back the last reply, until nothing is queued
  // and the last entries are given back; false when a request failed.
  bool FetchAll(uint32_t declined = kNone) {
    Bytes entries;
    for (int request = 0; request < kMostRequests; ++request) {
      if (!pieces_->HasPendingPieces() && entries.empty()) return true;
      const uint32_t phase = request % 2 == 0 ? P::PHASE_META : P::PHASE_DATA;
      const uint32_t status = Get(phase, &entries, declined);
      if (status != SVC_OK) {
        ADD_FAILURE() << "GET_PIECES failed with " << status;
        return false;
      }
    }
    ADD_FAILURE() << "the run did not end within " << kMostRequests << " requests";
    return false;
  }

  // A file of stream 0 whose one Win32 stream holds `data`, in one buffer and the empty one.
  void BackUp(std::string const& name, Bytes const& data) {
    const KB::KString path(name.c_str());
    writer_->WriteFileHeader(0, path, PlainFile(data.size()), {{u"C:\\File.bin", u""}});
    writer_->WriteFileData(0, path, 0x20, UnnamedRecord(1, data));
    writer_->WriteFileData(0, path, 0x20, {});
  }

  SVC_HANDLE handle_ = 0;
  std::unique_ptr<PrvPinned<_tagODSOBJECT, vam::kHandleStreamObject>> object_;
  std::unique_ptr<vam::KPiecesManager> pieces_;
  std::unique_ptr<RunWriter> writer_;
  std::vector<Bytes> got_;
};

// ---- the counters' wrap ----

// Where the counters start: the group counter, the sequence counter, and whether the client
// declines the data of the hash made last before the sequence wrap.
struct WrapRow {
  uint32_t group;
  uint32_t sequence;
  bool declineLastHash;
};

class CountersWrapTest : public PiecesRunTest, public testing::WithParamInterface<WrapRow> {};

// A document and a file of two chunks and a tail, made with the counters near their top, reach
// the client whole: no piece is numbered 0xFFFFFFFF in either counter, the numbers go on from
// 0, each chunk's data follows its hash as its next number, and every piece made reaches the
// client once (but the declined data, which never comes).
TEST_P(CountersWrapTest, PiecesPastTheWrapAreNumberedOnFromZeroAndNoneIsLost) {
  const WrapRow row = GetParam();
  writer_->StartCountersAt(row.group, row.sequence);
  writer_->WriteXml(KB::KString("<components/>"));
  const Bytes data = Pattern(2 * kMiB + 5, 3);
  BackUp("C:\\File.bin", data);
  const std::vector<vam_caught_pieces::Piece> made = writer_->Taken();
  ASSERT_FALSE(made.empty());

  // The numbering as made: the wrap is inside the run.
  std::set<uint32_t> sequences;
  std::set<uint32_t> groups;
  uint32_t declined = kNone;
  bool wrapped = false;
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    ODS::VamPieceHeader const& header = made[i].header;
    EXPECT_NE(header.sequenceId, kNone);
    EXPECT_NE(header.groupId, kNone);
    EXPECT_TRUE(sequences.insert(header.sequenceId).second) << header.sequenceId;
    groups.insert(header.groupId);
    if (i > 0 && header.sequenceId < made[i - 1].header.sequenceId) {
      // Numbers go on from 0 past 0xFFFFFFFE; a file header may take one of its own.
      EXPECT_LE(header.sequenceId, 1u);
      EXPECT_GE(made[i - 1].header.sequenceId, 0xFFFFFFFDu);
      wrapped = true;
    }
    if (header.type == P::DATA_DATA) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(made[i - 1].header.type, static_cast<uint32_t>(P::DATA_HASH));
      EXPECT_EQ(header.sequenceId, vam::DataSequenceOf(made[i - 1].header.sequenceId));
    }
    if (row.declineLastHash && header.type == P::DATA_HASH &&
        (header.sequenceId == 0xFFFFFFFE || header.sequenceId == 0xFFFFFFFD) &&
        header.dataType == P::DATA_WIN32_STREAM) {
      declined = header.sequenceId;
    }
  }
  EXPECT_TRUE(wrapped);
  // The document's group and the file's, neither 0xFFFFFFFF.
  EXPECT_EQ(groups.size(), 2u);
  if (row.declineLastHash) {
    ASSERT_NE(declined, kNone) << "no hash of the file at the wrap";
  }

  ASSERT_TRUE(FetchAll(declined));
  pieces_->SignalComplete();
  Bytes none;
  EXPECT_EQ(Get(P::PHASE_META, &none), static_cast<uint32_t>(vam::kStatusNoPiecesLeft));
  EXPECT_EQ(pieces_->GetRequestedCount(), 0u);

  // Every piece made came once, but the declined data; the file's stream is whole without it.
  std::multiset<uint32_t> came;
  Bytes stream;
  for (Bytes const& piece : got_) {
    came.insert(Get32(piece, P::OFF_SEQUENCE_ID));
    if (Get32(piece, P::OFF_TYPE) == P::DATA_DATA &&
        Get32(piece, P::OFF_DATA_TYPE) == P::DATA_WIN32_STREAM) {
      stream.insert(stream.end(), piece.begin() + P::OFF_DATA, piece.end());
    }
  }
  std::multiset<uint32_t> expected(sequences.begin(), sequences.end());
  if (declined != kNone) expected.erase(vam::DataSequenceOf(declined));
  EXPECT_EQ(came, expected);
  if (declined == kNone) {
    EXPECT_TRUE(stream == data) << stream.size();
  } else {
    EXPECT_LT(stream.size(), data.size());
  }
}

std::vector<WrapRow> WrapRows() {
  std::vector<WrapRow> rows;
  // Every piece of the run lands on the sequence wrap once; the groups wrap at the document,
  // between it and the file, and at the file.
  for (uint32_t before = 1; before <= 18; ++before) {
    rows.push_back({0xFFFFFFFF - 1 - before % 3, 0xFFFFFFFF - before, false});
  }
  for (uint32_t before : {14u, 15u, 16u, 17u}) {
    rows.push_back({0xFFFFFFFD, 0xFFFFFFFF - before, true});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(AtEveryPiece, CountersWrapTest, testing::ValuesIn(WrapRows()));

// ---- the requests of a long run ----

// A file's metadata goes whole in the meta phase, its hash and then its data; the client asks
// for that data as for any hash's. The request is used up as the data goes, so a run of more
// files than requests may wait at once (4,096) goes on.
TEST_F(PiecesRunTest, ARequestForAFilesMetadataIsUsedUpAsTheMetadataGoes) {
  const KB::KString path("C:\\File.bin");
  Bytes entries;
  for (uint32_t file = 0; file <= vam::kPiecesMaxRequested; ++file) {
    writer_->WriteFileHeader(0, path, PlainFile(10), {{u"C:\\File.bin", u""}});
    // Its begin, hash, data and end, one a reply; the hash given back with the next request.
    for (uint32_t type : {P::DATA_BEGIN, P::DATA_HASH, P::DATA_DATA, P::DATA_END}) {
      ASSERT_EQ(Get(P::PHASE_META, &entries), SVC_OK) << file;
      ASSERT_EQ(Get32(got_.back(), P::OFF_TYPE), type) << file;
    }
    ASSERT_EQ(pieces_->GetRequestedCount(), 0u) << file;
  }
  EXPECT_EQ(got_.size(), 4u * (vam::kPiecesMaxRequested + 1));
}

}  // namespace
