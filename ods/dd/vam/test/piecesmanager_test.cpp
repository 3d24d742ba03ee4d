// The pieces manager and its streams over a data-stream object record of a task, with the
// service commands' packets in memory: the two phase tables and the replies they give, the
// client's requests and refusals of data and groups, the producer's flow control, the room of
// a reply, the run's end, and the bodies refused before anything of them is applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kpiecesmanager.h"
#include "kpiecesstream.h"
#include "ods++/kvampieces.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/lockguard.h"
#include "vam_fixture.h"
#include "vam_int.h"
#include "vam_pieces_command.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

namespace P = ODS::VamPieces;
using Bytes = std::vector<uint8_t>;
using vam_pieces_command::MemoryCommand;

constexpr uint32_t kObjectStream = 0xFFFFFFFF;
constexpr auto kBound = std::chrono::seconds(20);

// A piece of the kind, its texts empty, its data of `dataBytes` zero bytes.
struct Piece {
  uint32_t type;
  uint32_t stream;
  uint32_t group;
  uint32_t sequence;
  uint32_t dataType;
  uint32_t dataBytes = 0;
};

uint32_t SizeOf(Piece const& piece) {
  switch (piece.type) {
    case P::DATA_BEGIN:
      return 60;
    case P::DATA_END:
      return 131;
    case P::DATA_HASH:
      return 135;
    case P::DATA_DATA:
      return 135 + piece.dataBytes;
    case P::INFO_FILE_ERROR:
      return 317;
    default:
      return 56;
  }
}

Bytes Make(Piece const& piece) {
  Bytes bytes(SizeOf(piece), 0);
  bytes::PutU32(bytes.data() + P::OFF_SIGNATURE, P::GIVE_BACK_SIGNATURE);
  bytes::PutU32(bytes.data() + P::OFF_TYPE, piece.type);
  bytes::PutU32(bytes.data() + P::OFF_LENGTH, static_cast<uint32_t>(bytes.size()));
  bytes::PutU32(bytes.data() + P::OFF_FILE_ID, piece.stream);
  bytes::PutU32(bytes.data() + P::OFF_GROUP_ID, piece.group);
  bytes::PutU32(bytes.data() + P::OFF_SEQUENCE_ID, piece.sequence);
  bool info = piece.type == P::INFO_FILE_ERROR || piece.type == P::INFO_GROUP_END;
  bytes::PutU32(bytes.data() + P::OFF_DATA_TYPE, info ? 0xFFFFFFFF : piece.dataType);
  if (piece.type == P::DATA_HASH || piece.type == P::DATA_DATA) {
    bytes::PutU32(bytes.data() + P::OFF_DATA_SIZE, piece.dataBytes);
  }
  return bytes;
}

// The entry a client gives a piece back with.
Bytes Entry(Piece const& piece, bool skip) {
  Bytes entry = Make(piece);
  entry.resize(P::ENTRY_SIZE);
  bytes::PutU32(entry.data() + P::OFF_LENGTH, P::ENTRY_SIZE);
  bytes::PutU32(entry.data() + P::OFF_SKIP, skip ? 1 : 0);
  return entry;
}

Bytes Join(std::vector<Bytes> const& parts) {
  Bytes joined;
  for (Bytes const& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// The reply's pieces, checked by the client's own reader.
std::vector<ODS::VamPiece> PiecesOf(MemoryCommand const& command) {
  return ODS::SplitVamPieces(command.Reply());
}

Bytes GetBody(uint32_t phase, std::vector<Bytes> const& entries = {}) {
  Bytes body(12, 0);
  bytes::PutU32(body.data(), phase);
  Bytes joined = Join(entries);
  body.insert(body.end(), joined.begin(), joined.end());
  return body;
}

Bytes SendBody(std::vector<Bytes> const& entries) {
  Bytes body(8, 0);
  Bytes joined = Join(entries);
  body.insert(body.end(), joined.begin(), joined.end());
  return body;
}

uint32_t CodeOf(std::function<void()> const& call) {
  try {
    call();
  } catch (KB::KError const& error) {
    return error.GetCcode();
  }
  return SVC_OK;
}

std::vector<uint32_t> SequencesOf(std::vector<ODS::VamPiece> const& pieces) {
  std::vector<uint32_t> sequences;
  for (ODS::VamPiece const& piece : pieces) {
    sequences.push_back(bytes::GetU32(piece.record + P::OFF_SEQUENCE_ID));
  }
  return sequences;
}

class PiecesManagerTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    ASSERT_EQ(PrvAllocateObjectHandleFor(0, task_->handle, &object_), SVC_OK);
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, vam::kHandleStreamObject, object_,
                              reinterpret_cast<void**>(&record_)),
              SVC_OK);
    // Open for a backup: the run is active.
    SetObjectState(1, 0, 0);
    manager_ = std::make_unique<vam::KPiecesManager>(record_);
  }
  void TearDown() override {
    manager_.reset();
    if (record_ != nullptr) {
      SetObjectState(0, 0, 0);
      void* record = record_;
      EXPECT_EQ(SvcPutPointerEx(nullptr, 0, vam::kHandleStreamObject, object_, &record), SVC_OK);
    }
    if (object_ != 0) {
      EXPECT_EQ(PrvReleaseObjectHandle(object_), SVC_OK);
    }
    VamTest::TearDown();
  }

  void SetObjectState(uint32_t openMode, uint32_t stopFlags, uint32_t completion) {
    const SvcLockGuard guard(record_->lockHandle, record_->lock);
    ASSERT_TRUE(guard.held());
    record_->openMode = openMode;
    record_->stopFlags = stopFlags;
    record_->completion = completion;
  }

  void CancelTask() { LclTaskCancel(task_); }

  void Add(Piece const& piece) {
    const Bytes bytes = Make(piece);
    manager_->AddHeader(bytes);
  }

  // One GET_PIECES: the sequences of its reply.
  std::vector<uint32_t> Get(uint32_t phase, std::vector<Bytes> const& entries = {},
                            uint32_t maxSize = SVC_PACKET_MAX_LENGTH) {
    MemoryCommand command(GetBody(phase, entries), maxSize);
    manager_->GetPieces(command);
    EXPECT_LE(command.GetLength(), maxSize - SVC_PACKET_HEADER_BYTES);
    return SequencesOf(PiecesOf(command));
  }

  void Send(std::vector<Bytes> const& entries) {
    MemoryCommand command(SendBody(entries));
    manager_->PutPieces(command);
    EXPECT_EQ(command.GetLength(), SVC_PACKET_HEADER_BYTES);
  }

  size_t Queued(uint32_t stream) {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    return manager_->GetStream(stream).GetQueuedCount();
  }

  _tagODSTSK* task_ = nullptr;
  SVC_HANDLE object_ = 0;
  _tagODSOBJECT* record_ = nullptr;
  std::unique_ptr<vam::KPiecesManager> manager_;
};

// A file of stream 0, group 1: its metadata in one chunk, one Win32 stream of one chunk, group end.
std::vector<Piece> FileOfStream(uint32_t stream, uint32_t group, uint32_t first) {
  return {{P::DATA_BEGIN, stream, group, first, P::DATA_FILE},
          {P::DATA_HASH, stream, group, first + 1, P::DATA_FILE, 10},
          {P::DATA_DATA, stream, group, first + 2, P::DATA_FILE, 10},
          {P::DATA_END, stream, group, first + 3, P::DATA_FILE},
          {P::DATA_BEGIN, stream, group, first + 4, P::DATA_WIN32_STREAM},
          {P::DATA_HASH, stream, group, first + 5, P::DATA_WIN32_STREAM, 20},
          {P::DATA_DATA, stream, group, first + 6, P::DATA_WIN32_STREAM, 20},
          {P::DATA_END, stream, group, first + 7, P::DATA_WIN32_STREAM},
          {P::INFO_GROUP_END, stream, group, first + 8, 0}};
}

// ---- Phase tables ----

TEST_F(PiecesManagerTest, ThePhaseTablesHoldElevenAndSevenPositions) {
  const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
  vam::KPiecesStream& stream = manager_->GetStream(0);
  struct Row {
    uint32_t phase;
    std::vector<vam::KPiecesStream::PhaseEntry> table;
  };
  const uint32_t any = vam::kPiecesAnyDataType;
  const Row rows[] = {
      {vam::kPiecesPhaseMeta,
       {{P::DATA_BEGIN, P::DATA_OBJECT},
        {P::DATA_HASH, P::DATA_OBJECT},
        {P::DATA_BEGIN, P::DATA_FILE},
        {P::DATA_HASH, P::DATA_FILE},
        {P::DATA_DATA, P::DATA_FILE},
        {P::DATA_END, P::DATA_FILE},
        {P::DATA_BEGIN, P::DATA_WIN32_STREAM},
        {P::DATA_HASH, P::DATA_WIN32_STREAM},
        {P::DATA_BEGIN, P::DATA_WIN32_ENCRYPTED},
        {P::DATA_HASH, P::DATA_WIN32_ENCRYPTED},
        {P::INFO_FILE_ERROR, any}}},
      {vam::kPiecesPhaseData,
       {{P::DATA_DATA, P::DATA_OBJECT},
        {P::DATA_END, P::DATA_OBJECT},
        {P::DATA_DATA, P::DATA_WIN32_STREAM},
        {P::DATA_END, P::DATA_WIN32_STREAM},
        {P::DATA_DATA, P::DATA_WIN32_ENCRYPTED},
        {P::DATA_END, P::DATA_WIN32_ENCRYPTED},
        {P::INFO_GROUP_END, any}}},
  };
  for (Row const& row : rows) {
    stream.ResetCursor(row.phase);
    for (size_t i = 0; i < row.table.size(); ++i) {
      const vam::KPiecesStream::PhaseEntry entry = stream.GetCursorEntry(row.phase);
      EXPECT_EQ(entry.type, row.table[i].type) << row.phase << " " << i;
      EXPECT_EQ(entry.dataType, row.table[i].dataType) << row.phase << " " << i;
      // Past the last position the cursor wraps to 0.
      EXPECT_EQ(stream.AdvanceCursor(row.phase), i + 1 == row.table.size()) << row.phase << i;
    }
    EXPECT_EQ(stream.GetCursorEntry(row.phase).type, row.table[0].type);
  }
  // Apple data stands in neither table.
  const Bytes apple = Make({P::DATA_BEGIN, 0, 1, 0, P::DATA_APPLE});
  for (uint32_t phase : {vam::kPiecesPhaseMeta, vam::kPiecesPhaseData}) {
    stream.ResetCursor(phase);
    do {
      EXPECT_FALSE(stream.IsValidForPhase(phase, apple.data()));
    } while (!stream.AdvanceCursor(phase));
  }
}

// A file's pieces: the metadata whole in the meta phase, then the Win32 stream's beginning and
// hash; its data only once asked for, then its end and the group end in the data phase. Each
// reply carries the pieces of one position of the table.
TEST_F(PiecesManagerTest, RepliesFollowThePhaseTables) {
  for (Piece const& piece : FileOfStream(0, 1, 0)) Add(piece);
  const Bytes hash = Entry(FileOfStream(0, 1, 0)[5], false);
  struct Step {
    uint32_t phase;
    std::vector<Bytes> entries;
    std::vector<uint32_t> expected;
  };
  const Step steps[] = {
      {vam::kPiecesPhaseMeta, {}, {0}},
      {vam::kPiecesPhaseMeta, {}, {1}},
      {vam::kPiecesPhaseMeta, {}, {2}},
      {vam::kPiecesPhaseMeta, {}, {3}},
      {vam::kPiecesPhaseMeta, {}, {4}},
      {vam::kPiecesPhaseMeta, {}, {5}},
      // Nothing more of the meta phase; the data is neither asked for nor declined.
      {vam::kPiecesPhaseMeta, {}, {}},
      {vam::kPiecesPhaseData, {}, {}},
      {vam::kPiecesPhaseData, {hash}, {6}},
      {vam::kPiecesPhaseData, {}, {7}},
      {vam::kPiecesPhaseData, {}, {8}},
      {vam::kPiecesPhaseData, {}, {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(Get(steps[i].phase, steps[i].entries), steps[i].expected) << i;
  }
  EXPECT_FALSE(manager_->HasPendingPieces());
  EXPECT_EQ(manager_->GetRequestedCount(), 0u);
}

TEST_F(PiecesManagerTest, PiecesOfOnePositionFillOneReplyInQueueOrder) {
  for (uint32_t i = 0; i < 5; ++i) Add({P::DATA_BEGIN, 0, i, 10 + i, P::DATA_FILE});
  Add({P::DATA_BEGIN, 0, 9, 20, P::DATA_WIN32_STREAM});
  Add({P::DATA_BEGIN, 0, 9, 21, P::DATA_FILE});
  EXPECT_EQ(Get(vam::kPiecesPhaseMeta), (std::vector<uint32_t>{10, 11, 12, 13, 14, 21}));
  EXPECT_EQ(Get(vam::kPiecesPhaseMeta), (std::vector<uint32_t>{20}));
}

TEST_F(PiecesManagerTest, UnrequestedDataHoldsItsStreamOnlyAndIsFetchedOnce) {
  Add({P::DATA_DATA, 0, 1, 2, P::DATA_WIN32_STREAM, 4});
  Add({P::DATA_DATA, 1, 1, 6, P::DATA_WIN32_STREAM, 4});
  Add({P::INFO_GROUP_END, 2, 1, 9, 0});
  // Stream 0's first data-data was neither asked for nor declined; stream 2 still gives.
  const Bytes other = Entry({P::DATA_HASH, 1, 1, 5, P::DATA_WIN32_STREAM}, false);
  EXPECT_EQ(Get(vam::kPiecesPhaseData, {other}), (std::vector<uint32_t>{6, 9}));
  EXPECT_EQ(Queued(0), 1u);
  // Asked for: given once, and the request used up.
  const Bytes hash = Entry({P::DATA_HASH, 0, 1, 1, P::DATA_WIN32_STREAM}, false);
  EXPECT_EQ(manager_->GetRequestedCount(), 0u);
  EXPECT_EQ(Get(vam::kPiecesPhaseData, {hash}), (std::vector<uint32_t>{2}));
  EXPECT_EQ(manager_->GetRequestedCount(), 0u);
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{}));
}

// A request waits for its data when it comes later, and is used by nothing else.
TEST_F(PiecesManagerTest, ARequestMadeBeforeTheDataIsQueuedWaitsForIt) {
  Send({Entry({P::DATA_HASH, 0, 1, 1, P::DATA_OBJECT}, false)});
  EXPECT_EQ(manager_->GetRequestedCount(), 1u);
  Add({P::DATA_DATA, 0, 1, 7, P::DATA_OBJECT, 3});
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{}));
  Add({P::DATA_DATA, 0, 1, 2, P::DATA_OBJECT, 3});
  EXPECT_EQ(Queued(0), 2u);
  // The stream's first data-data (7) was not asked for: its stream gives nothing yet.
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{}));
  Send({Entry({P::DATA_HASH, 0, 1, 6, P::DATA_OBJECT}, false)});
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{7, 2}));
  EXPECT_EQ(manager_->GetRequestedCount(), 0u);
}

// The sequence counter passes from 0xFFFFFFFE to 0: a hash made last before the wrap has its
// data at 0.
TEST_F(PiecesManagerTest, TheDataOfTheLastHashBeforeTheWrapIsSequenceZero) {
  EXPECT_EQ(vam::DataSequenceOf(0xFFFFFFFE), 0u);
  EXPECT_EQ(vam::DataSequenceOf(4), 5u);
  Add({P::DATA_DATA, 0, 1, 0, P::DATA_WIN32_STREAM, 1});
  const Bytes hash = Entry({P::DATA_HASH, 0, 1, 0xFFFFFFFE, P::DATA_WIN32_STREAM}, false);
  EXPECT_EQ(Get(vam::kPiecesPhaseData, {hash}), (std::vector<uint32_t>{0}));
  Add({P::DATA_DATA, 0, 2, 0, P::DATA_WIN32_STREAM, 1});
  Send({Entry({P::DATA_HASH, 0, 2, 0xFFFFFFFE, P::DATA_WIN32_STREAM}, true)});
  EXPECT_EQ(Queued(0), 0u);
}

// ---- Declined data and groups ----

TEST_F(PiecesManagerTest, DeclinedDataGoesOrIsDroppedWhenItComes) {
  Add({P::DATA_DATA, 0, 1, 6, P::DATA_WIN32_STREAM, 8});
  Send({Entry({P::DATA_HASH, 0, 1, 5, P::DATA_WIN32_STREAM}, true)});
  EXPECT_EQ(Queued(0), 0u);
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    EXPECT_EQ(manager_->GetStream(0).GetSkippedSequence(), vam::kPiecesNoSequence);
  }
  // Not queued yet: flagged, and a second decline replaces the first.
  Send({Entry({P::DATA_HASH, 0, 1, 7, P::DATA_WIN32_STREAM}, true),
        Entry({P::DATA_HASH, 0, 1, 9, P::DATA_WIN32_STREAM}, true)});
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    EXPECT_EQ(manager_->GetStream(0).GetSkippedSequence(), 10u);
  }
  Add({P::DATA_DATA, 0, 1, 8, P::DATA_WIN32_STREAM, 8});
  Add({P::DATA_DATA, 0, 1, 10, P::DATA_WIN32_STREAM, 8});
  // The flagged piece is dropped without an error, the flag then gone.
  EXPECT_EQ(Queued(0), 1u);
  Add({P::DATA_DATA, 0, 1, 10, P::DATA_WIN32_STREAM, 8});
  EXPECT_EQ(Queued(0), 2u);
}

struct GroupRow {
  const char* what;
  std::vector<Piece> queued;
  size_t left;
  bool marked;
};

class DeclinedGroupTest : public PiecesManagerTest,
                          public ::testing::WithParamInterface<GroupRow> {};

TEST_P(DeclinedGroupTest, ItsQueuedPiecesGoAndAGroupThatMayGrowIsMarked) {
  for (Piece const& piece : GetParam().queued) Add(piece);
  // Declined after its metadata's beginning: any entry of the group but a hash.
  Send({Entry({P::DATA_BEGIN, 0, 4, 0, P::DATA_FILE}, true)});
  EXPECT_EQ(Queued(0), GetParam().left);
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    EXPECT_EQ(manager_->GetStream(0).GetSkippedGroups(),
              GetParam().marked ? std::vector<uint32_t>{4} : std::vector<uint32_t>{});
  }
  if (!GetParam().marked) return;
  // The group's next piece is refused; the mark is gone with it.
  EXPECT_EQ(CodeOf([&] {
              Add({P::DATA_END, 0, 4, 30, P::DATA_FILE});
            }),
            vam::kStatusPiecesDeclined);
  EXPECT_EQ(Queued(0), GetParam().left);
  Add({P::DATA_END, 0, 4, 31, P::DATA_FILE});
  EXPECT_EQ(Queued(0), GetParam().left + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, DeclinedGroupTest,
    ::testing::Values(GroupRow{"whole, others behind",
                               {{P::DATA_BEGIN, 0, 4, 0, P::DATA_FILE},
                                {P::INFO_GROUP_END, 0, 4, 1, 0},
                                {P::DATA_BEGIN, 0, 5, 2, P::DATA_FILE}},
                               1,
                               false},
                      GroupRow{"its tail queued last",
                               {{P::DATA_BEGIN, 0, 3, 0, P::DATA_FILE},
                                {P::DATA_BEGIN, 0, 4, 1, P::DATA_FILE},
                                {P::DATA_HASH, 0, 4, 2, P::DATA_FILE}},
                               1,
                               true},
                      GroupRow{"nothing queued", {{P::DATA_BEGIN, 0, 3, 0, P::DATA_FILE}}, 1, true},
                      GroupRow{"empty stream", {}, 0, true}),
    [](auto const& info) {
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(PiecesManagerTest, AMarkIsForgottenAtTheStreamsNextPieceOfAnyGroup) {
  Send({Entry({P::DATA_BEGIN, 0, 4, 0, P::DATA_FILE}, true)});
  Add({P::DATA_BEGIN, 0, 5, 1, P::DATA_FILE});
  // The group comes back after another's piece: taken.
  Add({P::DATA_END, 0, 4, 2, P::DATA_FILE});
  EXPECT_EQ(Queued(0), 2u);
}

// A skip entry of a stream not seen yet makes its queue and acts on it.
TEST_F(PiecesManagerTest, AnEntryOfAnUnknownStreamGetsAnEmptyQueue) {
  Send({Entry({P::DATA_BEGIN, 7, 2, 0, P::DATA_FILE}, true)});
  EXPECT_FALSE(manager_->HasPendingPieces());
  EXPECT_EQ(CodeOf([&] {
              Add({P::DATA_HASH, 7, 2, 1, P::DATA_FILE});
            }),
            vam::kStatusPiecesDeclined);
  // Entries without skip ask nothing.
  Send({Entry({P::DATA_BEGIN, 8, 2, 0, P::DATA_FILE}, false)});
  Add({P::DATA_HASH, 8, 2, 1, P::DATA_FILE});
  EXPECT_EQ(Queued(8), 1u);
}

// ---- Flow control and room ----

TEST_F(PiecesManagerTest, FortyFiveQueuedPiecesHoldTheirProducer) {
  for (uint32_t i = 0; i < vam::kPiecesStreamBuffers; ++i) {
    Add({P::DATA_BEGIN, 0, i, i, P::DATA_FILE});
  }
  // Another stream has buffers of its own.
  Add({P::DATA_BEGIN, 1, 0, 100, P::DATA_FILE});
  std::promise<uint32_t> added;
  std::future<uint32_t> done = added.get_future();
  std::thread producer([&] {
    added.set_value(CodeOf([&] { Add({P::DATA_BEGIN, 0, 99, 99, P::DATA_FILE}); }));
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(Queued(0), vam::kPiecesStreamBuffers);
  // One piece fetched frees one buffer.
  MemoryCommand command(GetBody(vam::kPiecesPhaseMeta), 20 + 20 + 60);
  manager_->GetPieces(command);
  EXPECT_EQ(PiecesOf(command).size(), 1u);
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  producer.join();
  EXPECT_EQ(done.get(), SVC_OK);
  EXPECT_EQ(Queued(0), vam::kPiecesStreamBuffers);
}

TEST_F(PiecesManagerTest, AWaitingProducerGetsNothingOnceTheRunEnds) {
  for (uint32_t i = 0; i < vam::kPiecesStreamBuffers; ++i) {
    Add({P::DATA_BEGIN, 0, i, i, P::DATA_FILE});
  }
  std::promise<uint32_t> added;
  std::future<uint32_t> done = added.get_future();
  std::thread producer([&] {
    added.set_value(CodeOf([&] { Add({P::DATA_BEGIN, 0, 99, 99, P::DATA_FILE}); }));
  });
  CancelTask();
  // The cancel is read within the wait's step.
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  producer.join();
  EXPECT_EQ(done.get(), SVC_STOP_REQUESTED);
  EXPECT_EQ(Queued(0), vam::kPiecesStreamBuffers);
}

// Once complete, no buffer is handed out, free or not.
TEST_F(PiecesManagerTest, ACompleteRunRefusesEveryProducer) {
  struct Row {
    const char* what;
    uint32_t openMode;
    uint32_t stopFlags;
    bool cancel;
  };
  const Row rows[] = {
      {"closed", 0, 0, false},
      {"buffers torn down", 1, 1, false},
      {"task cancelled", 1, 0, true},
  };
  for (Row const& row : rows) {
    SetObjectState(row.openMode, row.stopFlags, 0);
    if (row.cancel) CancelTask();
    EXPECT_EQ(CodeOf([&] {
                Add({P::DATA_BEGIN, 0, 1, 0, P::DATA_FILE});
              }),
              SVC_STOP_REQUESTED)
        << row.what;
    EXPECT_EQ(Queued(0), 0u) << row.what;
    SetObjectState(1, 0, 0);
  }
}

TEST_F(PiecesManagerTest, FindNextWithLittleRoomFindsALaterPieceThatFits) {
  Add({P::DATA_DATA, 0, 1, 1, P::DATA_FILE, 500});
  Add({P::DATA_BEGIN, 0, 1, 2, P::DATA_FILE});
  Add({P::DATA_DATA, 0, 1, 3, P::DATA_FILE, 10});
  Add({P::DATA_DATA, 0, 1, 4, P::DATA_FILE, 5});
  const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
  vam::KPiecesStream& stream = manager_->GetStream(0);
  stream.ResetCursor(vam::kPiecesPhaseMeta);
  while (stream.GetCursorEntry(vam::kPiecesPhaseMeta).type != P::DATA_DATA) {
    ASSERT_FALSE(stream.AdvanceCursor(vam::kPiecesPhaseMeta));
  }
  struct Row {
    uint32_t room;
    int sequence;  // -1: none
  };
  const Row rows[] = {
      {vam::kPiecesNoLimit, 1}, {635, 1}, {634, 3}, {145, 3}, {144, 4}, {140, 4}, {139, -1}};
  for (Row const& row : rows) {
    vam::KPieceBuffer* found = stream.FindNext(vam::kPiecesPhaseMeta, row.room);
    if (row.sequence < 0) {
      EXPECT_EQ(found, nullptr) << row.room;
      continue;
    }
    ASSERT_NE(found, nullptr) << row.room;
    EXPECT_EQ(bytes::GetU32(static_cast<uint8_t const*>(found->GetVoidPtr()) + P::OFF_SEQUENCE_ID),
              static_cast<uint32_t>(row.sequence))
        << row.room;
  }
  EXPECT_EQ(stream.GetQueuedCount(), 4u);
}

// A reply stays within MaxSize - 20; a piece larger than the room left waits for the next one.
TEST_F(PiecesManagerTest, NoReplyGrowsBeyondTheConnectionsRoom) {
  Add({P::DATA_DATA, 0, 1, 1, P::DATA_WIN32_STREAM, 100});  // 235 bytes
  Add({P::DATA_DATA, 0, 1, 2, P::DATA_WIN32_STREAM, 300});  // 435 bytes
  Add({P::DATA_DATA, 0, 1, 3, P::DATA_WIN32_STREAM, 100});
  Add({P::DATA_DATA, 1, 1, 5, P::DATA_WIN32_STREAM, 100});
  std::vector<Bytes> asked;
  for (uint32_t hash : {0u, 1u, 2u}) {
    asked.push_back(Entry({P::DATA_HASH, 0, 1, hash, P::DATA_WIN32_STREAM}, false));
  }
  asked.push_back(Entry({P::DATA_HASH, 1, 1, 4, P::DATA_WIN32_STREAM}, false));
  Send(asked);
  struct Row {
    uint32_t maxSize;
    std::vector<uint32_t> expected;
  };
  const Row rows[] = {
      // 20 + 235 + 235 <= 530 - 20: stream 0's second piece does not fit, its third does; then
      // nothing of stream 1 fits.
      {530, {1, 3}},
      // Stream 0's 435 bytes do not fit: the stream is passed over, stream 1's piece fits.
      {400, {5}},
      {475, {2}},
      {475, {}},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(Get(vam::kPiecesPhaseData, {}, row.maxSize), row.expected) << row.maxSize;
  }
}

// ---- The run's end ----

TEST_F(PiecesManagerTest, AfterTheProducerSignalsCompleteTheClientIsToldNothingIsLeft) {
  Add({P::INFO_GROUP_END, 0, 1, 0, 0});
  std::promise<void> signalled;
  std::future<void> done = signalled.get_future();
  std::thread producer([&] {
    manager_->SignalComplete();
    signalled.set_value();
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Pieces queued: GET_PIECES still answers.
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{0}));
  // The drained queue wakes the producer.
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  producer.join();
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    EXPECT_TRUE(manager_->IsComplete());
  }
  for (uint32_t phase : {vam::kPiecesPhaseMeta, vam::kPiecesPhaseData}) {
    EXPECT_EQ(CodeOf([&] { (void)Get(phase); }), vam::kStatusNoPiecesLeft) << phase;
  }
  EXPECT_EQ(CodeOf([&] { Add({P::INFO_GROUP_END, 0, 2, 1, 0}); }), SVC_STOP_REQUESTED);
}

TEST_F(PiecesManagerTest, SignalCompleteReturnsWhenTheTaskIsCancelled) {
  Add({P::INFO_GROUP_END, 0, 1, 0, 0});
  std::promise<void> signalled;
  std::future<void> done = signalled.get_future();
  std::thread producer([&] {
    manager_->SignalComplete();
    signalled.set_value();
  });
  CancelTask();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  producer.join();
  // Still queued: an empty reply, not the end.
  EXPECT_EQ(Get(vam::kPiecesPhaseMeta), (std::vector<uint32_t>{}));
}

TEST_F(PiecesManagerTest, TheRunsCompletionCodeEndsItsRequests) {
  struct Row {
    uint32_t completion;
    uint32_t status;
  };
  // 3085 is the run's end without an error; another code is the run's error.
  const Row rows[] = {{0, vam::kStatusNoPiecesLeft},
                      {vam::kStatusRunEnded, vam::kStatusNoPiecesLeft},
                      {4055, 4055}};
  for (Row const& row : rows) {
    manager_ = std::make_unique<vam::KPiecesManager>(record_);
    Add({P::INFO_GROUP_END, 0, 1, 0, 0});
    SetObjectState(1, 0, row.completion);
    if (row.completion == 0 || row.completion == vam::kStatusRunEnded) {
      EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{0})) << row.completion;
      manager_->SignalComplete();
    }
    EXPECT_EQ(CodeOf([&] { (void)Get(vam::kPiecesPhaseData); }), row.status) << row.completion;
    SetObjectState(1, 0, 0);
  }
}

TEST_F(PiecesManagerTest, AnEmptyRequestWaitsAFewRoundsOrUntilAPieceIsQueued) {
  EXPECT_EQ(Get(vam::kPiecesPhaseMeta), (std::vector<uint32_t>{}));
  std::promise<void> started;
  std::thread producer([&] {
    started.set_value();
    Add({P::DATA_BEGIN, 0, 1, 3, P::DATA_FILE});
  });
  started.get_future().wait();
  // Either this request or the next one gets the piece.
  std::vector<uint32_t> got = Get(vam::kPiecesPhaseMeta);
  producer.join();
  if (got.empty()) got = Get(vam::kPiecesPhaseMeta);
  EXPECT_EQ(got, (std::vector<uint32_t>{3}));
}

// A producer of two streams and a client meet until the run's end: the client asks for the data
// of every hash it is given, alternating phases; every piece reaches it once, though the
// producer runs far ahead of the 45 buffers of each stream, and the run then ends with 5118.
TEST_F(PiecesManagerTest, AProducerAndAClientMeetUntilTheRunsEnd) {
  constexpr uint32_t kFiles = 120;
  std::vector<Bytes> made;
  uint32_t sequence = 0;
  for (uint32_t file = 0; file < kFiles; ++file) {
    for (Piece const& piece : FileOfStream(file % 2, file, sequence)) made.push_back(Make(piece));
    sequence += 9;
  }
  std::promise<uint32_t> produced;
  std::future<uint32_t> done = produced.get_future();
  std::thread producer([&] {
    produced.set_value(CodeOf([&] {
      for (Bytes const& piece : made) manager_->AddHeader(piece);
      manager_->SignalComplete();
    }));
  });
  std::vector<uint32_t> received;
  std::vector<Bytes> asks;
  uint32_t status = SVC_OK;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (uint32_t phase = vam::kPiecesPhaseMeta; status == SVC_OK;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    MemoryCommand command(GetBody(phase, asks));
    asks.clear();
    status = CodeOf([&] { manager_->GetPieces(command); });
    if (status != SVC_OK) break;
    for (ODS::VamPiece const& piece : PiecesOf(command)) {
      received.push_back(bytes::GetU32(piece.record + P::OFF_SEQUENCE_ID));
      if (bytes::GetU32(piece.record + P::OFF_TYPE) == P::DATA_HASH &&
          bytes::GetU32(piece.record + P::OFF_DATA_TYPE) == P::DATA_WIN32_STREAM) {
        std::vector<uint8_t> entry;
        ODS::AppendGiveBackEntry(entry, piece);
        asks.push_back(entry);
      }
    }
    phase = phase == vam::kPiecesPhaseMeta ? vam::kPiecesPhaseData : vam::kPiecesPhaseMeta;
  }
  EXPECT_EQ(status, vam::kStatusNoPiecesLeft);
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  producer.join();
  EXPECT_EQ(done.get(), SVC_OK);
  std::sort(received.begin(), received.end());
  std::vector<uint32_t> all(made.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(received, all);
}

// ---- Request bodies ----

TEST_F(PiecesManagerTest, SendPiecesWithoutEntriesOnlySetsTheLength) {
  Add({P::DATA_BEGIN, 0, 1, 0, P::DATA_FILE});
  MemoryCommand command(SendBody({}));
  EXPECT_EQ(command.GetLength(), 28u);
  manager_->PutPieces(command);
  EXPECT_EQ(command.GetLength(), 20u);
  EXPECT_EQ(Queued(0), 1u);
}

// Each refused with 36 before any of its entries is applied: the group of the first entry stays
// queued and no request is recorded.
TEST_F(PiecesManagerTest, MalformedBodiesAreRefusedWholeBeforeAnyEntryIsApplied) {
  Add({P::DATA_BEGIN, 0, 1, 0, P::DATA_FILE});
  const Bytes decline = Entry({P::DATA_BEGIN, 0, 1, 0, P::DATA_FILE}, true);
  const Bytes ask = Entry({P::DATA_HASH, 0, 1, 5, P::DATA_FILE}, false);
  Bytes forty = ask;
  bytes::PutU32(forty.data() + P::OFF_LENGTH, 40);
  Bytes zero = ask;
  bytes::PutU32(zero.data() + P::OFF_LENGTH, 0);
  Bytes twice = Join({ask, ask});
  bytes::PutU32(twice.data() + P::OFF_LENGTH, 112);
  struct Row {
    const char* what;
    bool get;
    Bytes body;
    uint32_t length;  // 0: the body's
  };
  const Row rows[] = {
      {"get of 31 bytes", true, GetBody(0), 31},
      {"get of 32 + 55", true, GetBody(0, {decline}), 87},
      {"send of 27 bytes", false, SendBody({}), 27},
      {"send of 28 + 57", false, SendBody({decline, decline}), 85},
      {"entry of size 40", true, GetBody(0, {decline, forty}), 0},
      {"entry of size 0", false, SendBody({decline, zero}), 0},
      {"entry of size 112", false, SendBody({decline, twice}), 0},
  };
  for (Row const& row : rows) {
    MemoryCommand real(row.body);
    if (row.length != 0) real.SetLength(row.length);
    const uint32_t code = CodeOf([&] {
      if (row.get) {
        manager_->GetPieces(real);
      } else {
        manager_->PutPieces(real);
      }
    });
    EXPECT_EQ(code, SVC_BAD_ARGUMENT) << row.what;
    EXPECT_EQ(Queued(0), 1u) << row.what;
    EXPECT_EQ(manager_->GetRequestedCount(), 0u) << row.what;
  }
}

// At most 4,096 requests wait at once; a body that would add one more is refused whole.
TEST_F(PiecesManagerTest, TheRequestThatWouldBeThe4097thWaitingIsRefused) {
  std::vector<Bytes> entries;
  for (uint32_t i = 0; i < vam::kPiecesMaxRequested - 1; ++i) {
    entries.push_back(Entry({P::DATA_HASH, 0, 1, 2 * i, P::DATA_FILE}, false));
  }
  Send(entries);
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested - 1);
  const Bytes decline = Entry({P::DATA_BEGIN, 0, 1, 0, P::DATA_FILE}, true);
  const Bytes two[] = {Entry({P::DATA_HASH, 0, 2, 90001, P::DATA_FILE}, false),
                       Entry({P::DATA_HASH, 0, 2, 90003, P::DATA_FILE}, false)};
  MemoryCommand over(SendBody({decline, two[0], two[1]}));
  EXPECT_EQ(CodeOf([&] { manager_->PutPieces(over); }), SVC_BAD_ARGUMENT);
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested - 1);
  {
    const KB::KCritSecScopeLock hold(manager_->GetLock(), "KCritSecScopeLock");
    EXPECT_TRUE(manager_->GetStream(0).GetSkippedGroups().empty());
  }
  // The 4,096th is taken; a used-up request frees its slot for the next.
  Send({two[0]});
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested);
  Add({P::DATA_DATA, 0, 1, 1, P::DATA_FILE, 1});
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{}));
  EXPECT_EQ(Get(vam::kPiecesPhaseMeta), (std::vector<uint32_t>{1}));
  // The metadata went whole in the meta phase and used up its request too.
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested - 1);
  Add({P::DATA_DATA, 0, 1, 3, P::DATA_WIN32_STREAM, 1});
  EXPECT_EQ(Get(vam::kPiecesPhaseData), (std::vector<uint32_t>{3}));
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested - 2);
  Send({two[1]});
  EXPECT_EQ(manager_->GetRequestedCount(), vam::kPiecesMaxRequested - 1);
}

}  // namespace
