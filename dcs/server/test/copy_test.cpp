// Tests of the media copy task against a scripted source medium, a recording target drive and
// catalog: what each source record becomes on the target, the media sessions and instances of
// the copied objects, how a failure of the target, the catalog or the medium ends the copy, and
// who may ask for one.
#include <gtest/gtest.h>

#include <string>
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

TEST_F(CopyTest, AFailedTargetConnectionIsTheStatusAndLeavesNothingBehind) {
  world_.connectTarget = 4015;
  const uint32_t pins = PinCount(drive1_);
  EXPECT_EQ(Start(), 4015u);
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_LE(PinCount(drive1_), pins) << "no pin is left behind";
  EXPECT_EQ(world_.disconnects, 0u);
  ASSERT_EQ(world_.signals.size(), 1u);
  EXPECT_EQ(world_.signals[0].code, uint32_t{DCS_SIG_ICR_SOURCE_END});
  EXPECT_EQ(world_.signals[0].status, 4015u);
}

TEST_F(CopyTest, TheRequestIsServedOnlyToTheDrivesHolderAndWhole) {
  std::vector<uint8_t> body(uint32_t{DCS_COPY_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  const SVC_HANDLE stranger = Remote();
  EXPECT_EQ(Send(stranger, DCS_REQUEST_COPY, body).status, DTB_STATUS_NO_RIGHTS);
  for (size_t cut : {size_t{0}, size_t{1}, body.size() - 1}) {
    std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_COPY, shorter).status, SVC_BAD_ARGUMENT) << cut;
  }
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_TRUE(world_.signals.empty());
  EXPECT_EQ(world_.connects, 0u);
}

}  // namespace
