// Tests of the media copy task against a scripted source medium, a recording target drive and
// catalog: what each source record becomes on the target, the media sessions and instances of
// the copied objects, how a failure of the target, the catalog or the medium ends the copy, and
// who may ask for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dtb/class.h"
#include "dtb/status.h"
#include "icr_world.h"
#include "task_fixture.h"

namespace {

using namespace dcs_fixture;
using namespace icr_world;
using namespace std::chrono_literals;

constexpr uint32_t kFirstTime = 1700000000;
constexpr uint32_t kSecondTime = 1700003600;
constexpr SVC_HANDLE kCopyTask = 0x3300;

// Two backup sessions, an object each; a continuation header between them.
std::vector<SourceRecord> TwoSessions() {
  return {Rec("BSES", 7),
          Rec("SBGN", kFirstTime, 1),
          Rec("OBGN", 0, 1),
          DataRec(1, "one"),
          EndRec(kFirstTime, 1, "first.txt", 0x11),
          Rec("SEND", kFirstTime, 1),
          Rec("ESES"),
          Rec("CSES"),
          Rec("BSES", 9),
          Rec("SBGN", kSecondTime, 2),
          Rec("OBGN", 0, 2),
          DataRec(2, "two"),
          EndRec(kSecondTime, 2, "second.txt", 0x22),
          Rec("SEND", kSecondTime, 2),
          Rec("ESES")};
}

class CopyTest : public task_fixture::AllocatedDriveTest {
 protected:
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntCheckParentClass(kRootClass, kChildClass), SVC_OK);
    world_.endCode = DCS_SIG_ICR_SOURCE_END;
    g_world = &world_;
    PrvDcsSetIcrCalls(&kCalls);
  }

  void TearDown() override {
    if (device_ != nullptr) SUP_IGNORE_STATUS(PrvDcsStopDeviceTasks(device_));
    PrvDcsSetIcrCalls(nullptr);
    g_world = nullptr;
    AllocatedDriveTest::TearDown();
  }

  uint32_t Start() {
    const SVC_GUID job = Object("A");
    const SVC_GUID target = Object("D");
    const DCS_POSITION start{0x40, 0x1000000};
    return DcsClsCopyMedia(device_, kCopyTask, &job, &start, &target, 0, 0);
  }

  // Runs the copy to its end signal.
  void Run() {
    ASSERT_EQ(Start(), SVC_OK);
    {
      std::unique_lock<std::mutex> hold(world_.mutex);
      ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
    }
    ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
    EXPECT_EQ(world_.disconnects, world_.connects) << "the target is let go";
  }

  std::vector<std::string> TargetCalls() {
    std::vector<std::string> calls;
    for (const TargetCall& c : world_.target) {
      std::string text = c.call;
      if (c.tag != 0) {
        const char tag[5] = {static_cast<char>(c.tag), static_cast<char>(c.tag >> 8),
                             static_cast<char>(c.tag >> 16), static_cast<char>(c.tag >> 24), 0};
        text += std::string(" ") + tag;
      }
      calls.push_back(text);
    }
    return calls;
  }

  // Forgets what the last run recorded, for another run in the same test.
  void Forget() {
    std::lock_guard<std::mutex> hold(world_.mutex);
    world_.signals.clear();
    world_.sessions.clear();
    world_.instances.clear();
    world_.paths.clear();
    world_.target.clear();
    world_.catalogCalls.clear();
    world_.positionsSet.clear();
    world_.commands.clear();
    world_.connects = 0;
    world_.disconnects = 0;
    world_.ended = false;
  }

  // Every media session opened was also closed, or its close at least tried.
  void ExpectNoSessionLeftOpen() {
    size_t opened = 0;
    size_t closed = 0;
    for (const std::string& s : world_.sessions) {
      opened += s.starts_with("open") ? 1 : 0;
      closed += s.starts_with("close") ? 1 : 0;
    }
    EXPECT_EQ(opened, closed);
  }

  World world_;
};

TEST_F(CopyTest, EachSourceRecordBecomesItsTargetCallAndContinuationHeadersStayBehind) {
  world_.source = TwoSessions();
  ASSERT_NO_FATAL_FAILURE(Run());
  using S = std::vector<std::string>;
  EXPECT_EQ(TargetCalls(), (S{"begin", "buffer SBGN", "header OBGN", "buffer DATU", "buffer OEND",
                              "buffer SEND", "end", "flush", "begin", "buffer SBGN", "header OBGN",
                              "buffer DATU", "buffer OEND", "buffer SEND", "end", "flush"}));
  EXPECT_EQ(world_.target[0].value, uint32_t{DCS_COPY_SESSION_BEGIN})
      << "never the source's span flags";
  EXPECT_EQ(world_.target[3].data, (std::vector<uint8_t>{'o', 'n', 'e'}));
  ASSERT_EQ(world_.positionsSet.size(), 1u);
  EXPECT_EQ(world_.positionsSet[0].first, 0x40u);
  EXPECT_EQ(world_.positionsSet[0].second, 0x1000000u);
  EXPECT_EQ(world_.commands, (std::vector<uint64_t>{0x500001234}));
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

TEST_F(CopyTest, TwoBackupSessionsGetTwoMediaSessionsTheFirstClosedBeforeTheSecond) {
  world_.source = TwoSessions();
  ASSERT_NO_FATAL_FAILURE(Run());
  using S = std::vector<std::string>;
  EXPECT_EQ(world_.sessions, (S{"open 1700000000", "bind 500", "close 500", "open 1700003600",
                                "bind 501", "close 501"}));
  ASSERT_EQ(world_.instances.size(), 2u);
  EXPECT_EQ(world_.paths, (S{"first.txt", "second.txt"}));
  const uint32_t times[] = {kFirstTime, kSecondTime};
  const uint64_t offsets[] = {0x11, 0x22};
  const uint64_t headerAt[] = {0x7002, 0x700a};  // where the target wrote each "OBGN"
  for (size_t i = 0; i < 2; ++i) {
    const AddedInstance& instance = world_.instances[i];
    EXPECT_EQ(instance.session, 500 + i);
    EXPECT_EQ(instance.record.backupTime, times[i]);
    EXPECT_EQ(instance.record.location, headerAt[i]) << "the copy's position, not the source's";
    EXPECT_EQ(instance.record.mediumObjectId.data[0], 0xC0u);
    EXPECT_EQ(instance.record.dataSize, offsets[i]);
    EXPECT_EQ(instance.record.writerWord1, i + 1) << "phyStrId";
    EXPECT_EQ(instance.record.firstVersion, 45u);
  }
  // Each copied object is reported with its instance and where it lies on the target.
  std::vector<uint64_t> positions;
  for (const Signal& s : world_.signals) {
    if (s.code != DCS_SIG_ICR_COPIED) continue;
    positions.push_back(bytes::GetU64(s.record.data() + 156));
    EXPECT_EQ(bytes::GetU64(s.record.data() + 4), kCopyTask);
    const SVC_GUID target = DtbGetObjectId(s.record.data() + 68);
    const SVC_GUID drive = Object("D");
    EXPECT_EQ(std::memcmp(&target, &drive, sizeof target), 0);
  }
  EXPECT_EQ(positions, (std::vector<uint64_t>{0x7002, 0x700a}));
}

// The copied signal's whole record: the object's catalog path and instance, where the copy
// lies on the target and the tags of its attribute block, every other byte zero.
TEST_F(CopyTest, EachCopiedSignalCarriesItsInstanceInItsBytes) {
  world_.source = TwoSessions();
  ASSERT_NO_FATAL_FAILURE(Run());
  std::vector<const Signal*> copied;
  for (const Signal& s : world_.signals) {
    if (s.code == DCS_SIG_ICR_COPIED) copied.push_back(&s);
  }
  ASSERT_EQ(copied.size(), 2u);
  const uint32_t times[] = {kFirstTime, kSecondTime};
  const uint64_t offsets[] = {0x11, 0x22};
  const uint64_t headerAt[] = {0x7002, 0x700a};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> expected(DCS_SIG_RECORD_BYTES, 0);
    uint8_t* at = expected.data();
    bytes::PutU32(at, DCS_SIG_ICR_COPIED);
    bytes::PutU64(at + 4, kCopyTask);
    DtbPutObjectId(at + 52, PrvDcsObjectId(&device_->common));
    DtbPutObjectId(at + 68, Object("D"));
    DtbPutObjectId(at + 100, SVC_GUID{{i + 1}});  // the path's object
    bytes::PutU32(at + 132, i + 1);               // phyStrId
    DtbPutObjectId(at + 140, SVC_GUID{{0xC0}});   // the target's medium
    bytes::PutU64(at + 156, headerAt[i]);
    bytes::PutU32(at + 172, times[i]);
    bytes::PutU32(at + 176, 45);  // tag 45; the block has no tag 44 or 7
    bytes::PutU64(at + 188, offsets[i]);
    // Instance 0x1001 + i, 0x0003, 0x0002: u32 at 224, the u16s at 200 and 196.
    bytes::PutU32(at + 224, 0x1001 + i);
    bytes::PutU16(at + 200, 0x0003);
    bytes::PutU16(at + 196, 0x0002);
    EXPECT_EQ(copied[i]->record, expected);
  }
}

// Failures end the copy with their status, signalled at its end; an object whose records the
// target refused gets no instance.
struct FailCase {
  const char* name;
  uint32_t targetFailsAt;  // index of the refused target call
  size_t damagedRecord;    // index of a record the walk passes over (npos: none)
  uint32_t status;
  size_t instances;
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class CopyFailTest : public CopyTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CopyFailTest, EndsWithTheStatusAndAddsNoInstanceForTheObjectHit) {
  const FailCase& c = GetParam();
  world_.source = TwoSessions();
  world_.targetFailsAt = c.targetFailsAt;
  if (c.damagedRecord != std::string::npos) world_.source[c.damagedRecord].damaged = true;
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(world_.EndStatus(), c.status);
  EXPECT_EQ(world_.instances.size(), c.instances);
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_COPIED), c.instances);
  EXPECT_TRUE(world_.commands.empty());
  if (!world_.sessions.empty()) {
    EXPECT_EQ(world_.sessions.back().substr(0, 5), "close") << "no session is left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFailTest,
    ::testing::Values(FailCase{"first object's end refused", 4, std::string::npos, 4021, 0},
                      FailCase{"second object's data refused", 11, std::string::npos, 4021, 1},
                      FailCase{"session end's flush refused", 7, std::string::npos, 4021, 1},
                      FailCase{"damaged record in the second object", kNever, 11,
                               DCS_STATUS_DAMAGED_MEDIA, 1}));

// Each target call of a whole copy refused in turn: the copy ends with the refusal, the target
// is let go, no media session stays open, and exactly the objects whose end reached the target
// before the refusal have an instance and a copied signal.
TEST_F(CopyTest, ARefusedTargetCallAtAnyStepEndsTheCopyCleanly) {
  world_.source = TwoSessions();
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_EQ(world_.EndStatus(), SVC_OK);
  const std::vector<std::string> whole = TargetCalls();
  ASSERT_FALSE(whole.empty());
  for (uint32_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE(testing::Message() << "refused at " << at << ": " << whole[at]);
    Forget();
    world_.targetFailsAt = at;
    ASSERT_NO_FATAL_FAILURE(Run());
    const size_t ended = static_cast<size_t>(
        std::count(whole.begin(), whole.begin() + at, std::string("buffer OEND")));
    EXPECT_EQ(world_.EndStatus(), world_.targetFailure);
    EXPECT_EQ(world_.instances.size(), ended);
    EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_COPIED), ended);
    EXPECT_EQ(TargetCalls(), std::vector<std::string>(whole.begin(), whole.begin() + at))
        << "nothing goes to the target after its refusal";
    EXPECT_TRUE(world_.commands.empty()) << "a broken copy is not finished on the drive";
    ExpectNoSessionLeftOpen();
  }
}

// Each catalog call of the copy refused at the call given: the copy ends with the refusal and
// the objects before it keep their instances.
TEST_F(CopyTest, ARefusedCatalogCallEndsTheCopyWithItsStatus) {
  struct Case {
    const char* call;
    uint32_t at;
    size_t instances;
  };
  const Case
      cases[] =
          {
              {"open", 0, 0},  {"open", 1, 1}, {"bind", 0, 0},     {"bind", 1, 1},
              {"path", 0, 0},  {"path", 1, 1}, {"instance", 0, 0}, {"instance", 1, 1},
              {"close", 0, 1},  // the first session's close, as the second begins
          };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " " << c.at);
    Forget();
    world_.source = TwoSessions();
    world_.catalogFails = c.call;
    world_.catalogFailsAt = c.at;
    ASSERT_NO_FATAL_FAILURE(Run());
    EXPECT_EQ(world_.EndStatus(), world_.catalogFailure);
    EXPECT_EQ(world_.instances.size(), c.instances);
    EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_COPIED), c.instances);
    EXPECT_TRUE(world_.commands.empty());
    ExpectNoSessionLeftOpen();
  }
}

// The last session's close comes in the clean-up, after every object was copied and reported.
TEST_F(CopyTest, TheLastSessionsRefusedCloseIsTriedAndTheCopyStands) {
  world_.source = TwoSessions();
  world_.catalogFails = "close";
  world_.catalogFailsAt = 1;
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
  EXPECT_EQ(world_.instances.size(), 2u);
  ExpectNoSessionLeftOpen();
}

TEST_F(CopyTest, AnObjectWithoutItsPathEndsTheCopyWithoutAnInstance) {
  world_.source = TwoSessions();
  world_.source[4].path = "-";
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_NE(world_.EndStatus(), SVC_OK);
  EXPECT_TRUE(world_.instances.empty());
}

TEST_F(CopyTest, AStopFromTheCatalogEndsTheCopyAtItsNextLook) {
  world_.source = {Rec("BSES"), Rec("SBGN", kFirstTime, 1), Rec("OBGN", 0, 1)};
  for (int i = 0; i < 400; ++i) world_.source.push_back(DataRec(1, "x"));
  world_.taskFlags = DCS_ICR_FLAG_STOP;
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(world_.EndStatus(), SVC_STOP_REQUESTED);
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_GET_FLAGS), 1u);
  EXPECT_EQ(world_.target.size(), size_t{DCS_ICR_CHECK_EVERY})
      << "the records before the look are copied, none after";
}

// The flag look and the end, whole: the task, the drive, and the end's status.
TEST_F(CopyTest, TheFlagLookAndTheEndCarryTheirFieldsInTheirBytes) {
  world_.source = {Rec("BSES"), Rec("SBGN", kFirstTime, 1), Rec("OBGN", 0, 1)};
  for (uint32_t i = 0; i < DCS_ICR_CHECK_EVERY + 1; ++i) world_.source.push_back(DataRec(1, "x"));
  world_.taskFlags = DCS_ICR_FLAG_STOP;
  ASSERT_NO_FATAL_FAILURE(Run());
  auto head = [&](uint32_t code) {
    std::vector<uint8_t> record(DCS_SIG_RECORD_BYTES, 0);
    bytes::PutU32(record.data(), code);
    bytes::PutU64(record.data() + 4, kCopyTask);
    DtbPutObjectId(record.data() + 52, PrvDcsObjectId(&device_->common));
    return record;
  };
  std::vector<uint8_t> end = head(DCS_SIG_ICR_SOURCE_END);
  bytes::PutU32(end.data() + 212, SVC_STOP_REQUESTED);
  std::vector<std::vector<uint8_t>> sent;
  for (const Signal& s : world_.signals) sent.push_back(s.record);
  EXPECT_EQ(sent, (std::vector<std::vector<uint8_t>>{head(DCS_SIG_ICR_GET_FLAGS), end}));
}

TEST_F(CopyTest, AFailedTargetConnectionIsTheStatusAndLeavesNothingBehind) {
  world_.connectTarget = 4015;
  const uint32_t pins = PinCount(drive1_);
  EXPECT_EQ(Start(), 4015u);
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_TRUE(PinsSettleAt(drive1_, pins)) << "no pin is left behind";
  EXPECT_EQ(world_.disconnects, 0u);
  ASSERT_EQ(world_.signals.size(), 1u);
  EXPECT_EQ(world_.signals[0].code, uint32_t{DCS_SIG_ICR_SOURCE_END});
  EXPECT_EQ(world_.signals[0].status, 4015u);
}

// The request's body as its bytes lie on the wire (offsets within the packet, less the header).
std::vector<uint8_t> CopyBody(uint64_t device) {
  std::vector<uint8_t> body(uint32_t{DCS_COPY_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  uint8_t* at = body.data() - SVC_PACKET_HEADER_BYTES;
  bytes::PutU64(at + 20, device);
  bytes::PutU64(at + 28, 0x0706050403020100ull);                              // task
  for (uint32_t i = 0; i < 4; ++i) bytes::PutU32(at + 36 + 4 * i, 0xA0 + i);  // job
  bytes::PutU32(at + 52, 0x11223344);  // start position, first word
  bytes::PutU32(at + 56, 0x01000055);  // second word
  for (uint32_t i = 0; i < 4; ++i) bytes::PutU32(at + 60 + 4 * i, 0xD0 + i);  // target drive
  bytes::PutU32(at + 76, 0x9);
  return body;
}

TEST_F(CopyTest, TheRequestsFieldsReachTheCopyFromTheirOffsets) {
  world_.source = TwoSessions();
  ASSERT_EQ(Send(owner_, DCS_REQUEST_COPY, CopyBody(handle_)).status, SVC_OK);
  {
    std::unique_lock<std::mutex> hold(world_.mutex);
    ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
  }
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
  const SVC_GUID drive{{0xD0, 0xD1, 0xD2, 0xD3}};
  EXPECT_TRUE(DtbSameObjectId(world_.connectedDrive, drive));
  ASSERT_EQ(world_.positionsSet.size(), 1u);
  EXPECT_EQ(world_.positionsSet[0].first, 0x11223344u);
  EXPECT_EQ(world_.positionsSet[0].second, 0x01000055u);
  ASSERT_FALSE(world_.signals.empty());
  for (const Signal& s : world_.signals) {
    EXPECT_EQ(bytes::GetU64(s.record.data() + 4), 0x0706050403020100ull) << s.code;
    if (s.code == DCS_SIG_ICR_COPIED) {
      EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(s.record.data() + 68), drive));
    }
  }
}

TEST_F(CopyTest, TheRequestIsServedOnlyToTheDrivesHolderAndWhole) {
  const std::vector<uint8_t> body = CopyBody(handle_);
  const SVC_HANDLE stranger = Remote();
  const uint32_t pins = PinCount(drive1_);
  EXPECT_EQ(Send(stranger, DCS_REQUEST_COPY, body).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(PinsSettleAt(drive1_, pins)) << "a refused source connection leaves no pin";
  EXPECT_NE(Send(owner_, DCS_REQUEST_COPY, CopyBody(handle_ + 0x100)).status, SVC_OK)
      << "a handle the connection does not hold";
  EXPECT_TRUE(PinsSettleAt(drive1_, pins));
  for (size_t cut = 0; cut < body.size(); ++cut) {
    std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_COPY, shorter).status, SVC_BAD_ARGUMENT) << cut;
  }
  EXPECT_TRUE(PinsSettleAt(drive1_, pins));
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_TRUE(world_.signals.empty());
  EXPECT_EQ(world_.connects, 0u);
}

}  // namespace
