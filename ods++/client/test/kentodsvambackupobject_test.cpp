// The shadow-copy backup object over scripted pieces services (one per connection), with the
// object itself allocated and opened on the stand-in module serving the data stream: the first
// request, batches given back with their skip flags, empty replies (one in a reused entry), the
// end of the object, a meta reply against the worker's end, and records refused.
#include "ods++/kentodsvambackupobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "kbase_fixture.h"
#include "ods/protocol.h"
#include "standin_object.h"
#include "sup/status.h"
#include "vam_records.h"

namespace {

using kbase_fixture::RaisedBy;
using vam_records::Bytes;
using vam_records::Piece;
namespace P = ODS::VamPieces;

using standin_object::kObject;
using standin_object::Stream;

struct Answer {
  uint32_t status;
  Bytes records;
};

struct Sent {
  uint32_t command;
  uint32_t phase;
  uint64_t object;
  Bytes entries;
};

// A pieces service answering from its script, 5118 once the script is used up.
class ScriptedPieces : public ODS::VamPiecesTransport {
 public:
  uint32_t GetPieces(uint32_t phase, uint64_t object, std::span<uint8_t const> entries,
                     Bytes& reply) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back({P::CMD_GET_PIECES, phase, object, Bytes(entries.begin(), entries.end())});
    if (script.empty()) return P::STATUS_NO_MORE_PIECES;
    Answer answer = script.front();
    script.pop_front();
    reply = answer.records;
    return answer.status;
  }
  uint32_t SendPieces(uint64_t object, std::span<uint8_t const> entries) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back({P::CMD_SEND_PIECES, 0, object, Bytes(entries.begin(), entries.end())});
    return SVC_OK;
  }
  uint32_t Authenticate(_tagDTBTKT const& ticket) override {
    std::lock_guard<std::mutex> hold(lock);
    tickets.push_back(ticket);
    return ticketStatus;
  }
  std::vector<Sent> Taken() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }

  // Set by the worker of an object on this service once its run has ended whole.
  void MarkWorkerEnded() {
    std::lock_guard<std::mutex> hold(lock);
    workerEnded = true;
    ended.notify_all();
  }
  bool WaitForWorkerEnd() {
    std::unique_lock<std::mutex> hold(lock);
    return ended.wait_for(hold, std::chrono::seconds(10), [this] { return workerEnded; });
  }

  std::mutex lock;
  std::condition_variable ended;
  bool workerEnded = false;
  std::deque<Answer> script;
  std::vector<Sent> sent;
  std::vector<_tagDTBTKT> tickets;
  uint32_t ticketStatus = SVC_OK;
};

// The object with the scripted services in place of its connections' transports.
class ScriptedBackupObject : public ODS::KEntOdsVamBackupObject {
 public:
  ScriptedBackupObject(ScriptedPieces& main, ScriptedPieces& pieces)
      : KEntOdsVamBackupObject("KEntOdsVamBackupObject"), m_main(main), m_pieces(pieces) {}

 protected:
  // Marked from the run's end, not after RunInternal: once active clears, the test may
  // destroy this object while the worker thread is still returning.
  void RunEnding() override {
    KEntOdsVamBackupObject::RunEnding();
    m_main.MarkWorkerEnded();
  }
  std::unique_ptr<ODS::VamPiecesTransport> MakeTransport(KB::KConnection const&,
                                                         bool second) override {
    return std::make_unique<Forward>(second ? m_pieces : m_main);
  }

 private:
  struct Forward : ODS::VamPiecesTransport {
    explicit Forward(ScriptedPieces& to) : target(to) {}
    uint32_t GetPieces(uint32_t phase, uint64_t object, std::span<uint8_t const> entries,
                       Bytes& reply) override {
      return target.GetPieces(phase, object, entries, reply);
    }
    uint32_t SendPieces(uint64_t object, std::span<uint8_t const> entries) override {
      return target.SendPieces(object, entries);
    }
    uint32_t Authenticate(_tagDTBTKT const& ticket) override { return target.Authenticate(ticket); }
    ScriptedPieces& target;
  };
  ScriptedPieces& m_main;
  ScriptedPieces& m_pieces;
};

Bytes Join(std::vector<Bytes> const& records) {
  Bytes joined;
  for (Bytes const& record : records) joined.insert(joined.end(), record.begin(), record.end());
  return joined;
}

Bytes HashPiece(uint32_t sequence, uint32_t size) {
  Bytes record = Piece(P::DATA_HASH, 64, sequence);
  bytes::PutU32(record.data() + 56, size);
  std::memcpy(record.data() + 60, "h1", 3);
  return record;
}

Bytes MetadataEnd(uint32_t sequence) {
  Bytes record = Piece(P::DATA_END, 60, sequence);
  bytes::PutU32(record.data() + 28, P::DATA_FILE);
  bytes::PutU32(record.data() + 32, 0);
  std::memcpy(record.data() + 56, "e", 2);
  return record;
}

class KEntOdsVamBackupTest : public standin_object::StandInObjectTest<ScriptedBackupObject> {
 protected:
  void SetUp() override {
    StandInKernelTest::SetUp();
    if (HasFatalFailure()) return;
    Allocate(std::make_unique<ScriptedBackupObject>(main_, pieces_), "/Host/C:/vss");
  }
  void Open(uint32_t prefetched) {
    if (object_->IsOpen()) Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);  // its close
    Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
    object_->Open(0, *path_, prefetched);
    EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_OBJECT)).back().words[4], P::OPEN_FLAG_PIECES);
  }
  std::vector<uint32_t> Sequences() {
    std::vector<uint32_t> seen;
    while (object_->GetNextPiece()) seen.push_back(object_->GetPieceSequenceId());
    return seen;
  }

  ScriptedPieces main_;
  ScriptedPieces pieces_;
};

TEST_F(KEntOdsVamBackupTest, BatchesAreAskedForAndGivenBackWithTheirSkipFlags) {
  pieces_.script = {{SVC_OK, Join({HashPiece(1, 4096), MetadataEnd(2)})},
                    {SVC_OK, {}},
                    {SVC_OK, Join({HashPiece(3, 10)})}};
  Open(0);
  ASSERT_TRUE(object_->GetNextPiece());
  EXPECT_EQ(object_->GetDataHash_Size(), 4096u);
  object_->SkipData();
  EXPECT_EQ(object_->GetSizeSkipped().GetDword64(), 4096u);
  EXPECT_EQ(object_->GetSizeTotal().GetDword64(), 4096u);
  ASSERT_TRUE(object_->GetNextPiece());
  // A version-1 header is refused before the flag is set.
  Bytes v1 = vam_records::FileHeaderV2();
  bytes::PutU32(v1.data(), 0x41454446);
  EXPECT_EQ(RaisedBy([&] {
              object_->SkipFile(
                  KB::KHeapPtr<unsigned char>(v1.data(), static_cast<uint32_t>(v1.size()), "h"));
            }).code,
            SVC_BAD_ARGUMENT);
  ASSERT_TRUE(object_->GetNextPiece());  // after an empty reply, another request
  EXPECT_EQ(object_->GetPieceSequenceId(), 3u);
  EXPECT_FALSE(object_->GetNextPiece());

  std::vector<Sent> sent = pieces_.Taken();
  ASSERT_EQ(sent.size(), 4u);
  for (Sent const& s : sent) {
    EXPECT_EQ(s.command, P::CMD_GET_PIECES);
    EXPECT_EQ(s.phase, P::PHASE_META);
    EXPECT_EQ(s.object, kObject);
  }
  EXPECT_TRUE(sent[0].entries.empty());
  ASSERT_EQ(sent[1].entries.size(), 112u);
  for (size_t at : {size_t{0}, size_t{56}}) {
    EXPECT_EQ(bytes::GetU32(sent[1].entries.data() + at), 0xFAEFBACAu);
    EXPECT_EQ(bytes::GetU32(sent[1].entries.data() + at + 8), 56u);
  }
  EXPECT_EQ(bytes::GetU32(sent[1].entries.data() + 52), 1u);       // the data skipped
  EXPECT_EQ(bytes::GetU32(sent[1].entries.data() + 56 + 52), 0u);  // the file not
  EXPECT_TRUE(sent[2].entries.empty());
  EXPECT_EQ(sent[3].entries.size(), 56u);
  EXPECT_TRUE(main_.Taken().empty());
}

// The host serves the pieces connection only once it has shown the task's ticket; the object's
// own connection made the object and needs none. A refusal fails the caller with its status.
TEST_F(KEntOdsVamBackupTest, OnlyThePiecesConnectionShowsTheTicketAndARefusalRaises) {
  const _tagDTBTKT ticket{0x1122334455667788ull, 0x99, 0xAABBCCDDu, 0x01020304u};
  for (const uint32_t status : {uint32_t{SVC_OK}, uint32_t{1001}}) {
    SCOPED_TRACE(status);
    pieces_.tickets.clear();
    pieces_.ticketStatus = status;
    kbase_fixture::Raised raised = RaisedBy([&] { object_->AuthenticatePieces(ticket); });
    EXPECT_EQ(raised.code, status);
    ASSERT_EQ(pieces_.tickets.size(), 1u);
    EXPECT_EQ(pieces_.tickets[0].issuer, ticket.issuer);
    EXPECT_EQ(pieces_.tickets[0].connection, ticket.connection);
    EXPECT_EQ(pieces_.tickets[0].check1, ticket.check1);
    EXPECT_EQ(pieces_.tickets[0].check2, ticket.check2);
    EXPECT_TRUE(main_.tickets.empty());
  }
}

TEST_F(KEntOdsVamBackupTest, AccessorsNeedACurrentPieceOfTheirType) {
  Bytes begin = Piece(P::DATA_BEGIN, 64, 1);
  pieces_.script = {{SVC_OK, begin}};
  Open(0);
  EXPECT_EQ(RaisedBy([&] { (void)object_->GetPieceType(); }).code, SVC_BAD_ARGUMENT);
  ASSERT_TRUE(object_->GetNextPiece());
  EXPECT_EQ(object_->GetPieceType(), P::DATA_BEGIN);
  EXPECT_EQ(object_->GetPieceGroupId(), 3u);
  EXPECT_EQ(object_->GetPieceOffset().GetDword64(), 0x1000u);
  EXPECT_TRUE(object_->GetDataBegin_StreamName().IsEmpty());
  EXPECT_EQ(RaisedBy([&] { (void)object_->GetDataHash_Size(); }).code, SVC_BAD_ARGUMENT);
  EXPECT_EQ(RaisedBy([&] { object_->SkipData(); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KEntOdsVamBackupTest, DamagedRecordsAreRefused) {
  Bytes shortOne = Piece(P::INFO_GROUP_END, 56, 1);
  bytes::PutU32(shortOne.data() + 8, 55);
  Bytes pastEnd = Piece(P::DATA_DATA, 140, 2);
  bytes::PutU32(pastEnd.data() + 56, 6);
  for (Bytes const& bad : {shortOne, pastEnd}) {
    pieces_.script = {{SVC_OK, bad}};
    Open(0);
    EXPECT_EQ(RaisedBy([&] { (void)object_->GetNextPiece(); }).code, SVC_BAD_ARGUMENT);
  }
}

TEST_F(KEntOdsVamBackupTest, PrefetchedBatchesAndAMetaReplyAgainstTheWorkersEndLoseNothing) {
  // The worker brings one batch and ends with 5118; the caller's own request brings another.
  main_.script = {{SVC_OK, Join({HashPiece(1, 1), HashPiece(2, 1)})}};
  pieces_.script = {{SVC_OK, Join({HashPiece(3, 1)})}};
  Open(2);
  std::vector<uint32_t> seen = Sequences();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  for (Sent const& s : main_.Taken()) EXPECT_EQ(s.phase, P::PHASE_DATA);
}

TEST_F(KEntOdsVamBackupTest, AnEmptyReplyInAReusedEntryShowsNoEarlierBatch) {
  // One entry: the empty reply lands in the entry the first batch came in.
  main_.script = {{SVC_OK, Join({HashPiece(1, 1), HashPiece(2, 1)})},
                  {SVC_OK, {}},
                  {SVC_OK, Join({HashPiece(3, 1)})}};
  Open(1);
  std::vector<uint32_t> seen;
  EXPECT_EQ(RaisedBy([&] { seen = Sequences(); }).code, 0u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(KEntOdsVamBackupTest, AWorkerThatEndedBeforeTheCallerAsksLeavesTheManagersRecordsToCome) {
  // The worker's queue is complete and empty before the first call: the caller still takes
  // the worker's batch, then the manager's, and then ends.
  main_.script = {{SVC_OK, Join({HashPiece(1, 1)})}};
  pieces_.script = {{SVC_OK, Join({HashPiece(2, 1)})}};
  Open(2);
  ASSERT_TRUE(main_.WaitForWorkerEnd());
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(KEntOdsVamBackupTest, AnEndedObjectEndsAgainOnEveryCallWithOneRequest) {
  // Once ended, the finished (or never filled) queue must not keep a call going: each call
  // after the end asks the manager once and gives false again.
  struct {
    char const* name;
    uint32_t prefetched;
  } const cases[] = {{"no worker", 0}, {"a worker that ended", 2}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    main_.script = {{SVC_OK, Join({HashPiece(1, 1)})}};
    pieces_.script = {{SVC_OK, Join({HashPiece(2, 1)})}};
    Open(c.prefetched);
    if (c.prefetched != 0) {
      ASSERT_TRUE(main_.WaitForWorkerEnd());
    }
    std::vector<uint32_t> expected{2};
    if (c.prefetched != 0) expected.insert(expected.begin(), 1);
    EXPECT_EQ(Sequences(), expected);
    for (int again = 0; again < 3; ++again) {
      size_t before = pieces_.Taken().size();
      EXPECT_FALSE(object_->GetNextPiece());
      std::vector<Sent> sent = pieces_.Taken();
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().phase, P::PHASE_META);
    }
    std::lock_guard<std::mutex> hold(main_.lock);
    main_.workerEnded = false;
  }
}

TEST_F(KEntOdsVamBackupTest, AFailingWorkerFailsTheObjectOnceNothingIsLeft) {
  main_.script = {{66 + 1000, {}}};
  Open(1);
  EXPECT_EQ(RaisedBy([&] { (void)object_->GetNextPiece(); }).code, 1066u);
}

}  // namespace

namespace {

// Without a pieces service on the node, the caller's request over the object's second
// connection comes back with the dispatcher's status, and the object fails with it.
class KEntOdsVamBackupServiceTest
    : public standin_object::StandInObjectTest<ODS::KEntOdsVamBackupObject> {
 protected:
  void SetUp() override {
    StandInKernelTest::SetUp();
    if (HasFatalFailure()) return;
    Allocate(std::make_unique<ODS::KEntOdsVamBackupObject>("KEntOdsVamBackupObject"),
             "/Host/C:/vss");
  }
};

TEST_F(KEntOdsVamBackupServiceTest, WithoutThePiecesServiceTheRequestFailsWithItsStatus) {
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  object_->Open(0, *path_, 0);
  kbase_fixture::Raised raised = RaisedBy([&] { (void)object_->GetNextPiece(); });
  EXPECT_EQ(raised.code, SVC_NO_SERVICE);
  EXPECT_EQ(raised.function, "GetNextPieces");
}

}  // namespace
