// Self-healing at start-up: whether the catalog repairs itself, asks first or starts as it is,
// from the files' header-changed flags, the profile's "repairDatabase" and "autoRepair", the
// control file's repair flag and the answer to the repair question; and a repair that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "dbsxval_int.h"
#include "fault_points.h"
#include "server_fixture.h"
#include "sup/event.h"
#include "sup/profile.h"

namespace {

using server_fixture::Get32;
using server_fixture::Put32;

constexpr uint32_t kAskRepair = 0x20005;
constexpr int kNoHandler = -1;

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Answers the repair question with its word, counting the questions.
struct Answer {
  uint32_t word;
  uint32_t asked;
  static uint32_t Handler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    if (eventId != kAskRepair || arguments == nullptr) return SVC_NOT_HANDLED;
    auto* self = static_cast<Answer*>(user->value.pointer);
    ++self->asked;
    if (arguments[0].type == SVC_VT_PNUMBER) *arguments[0].value.pu32 = self->word;
    return SVC_OK;
  }
};

struct Case {
  const char* name;
  bool dirty;
  bool repairKey;
  uint32_t repairFlag;
  bool autoRepair;
  int answer;  // kNoHandler: no program takes the question
  uint32_t started;
  bool repaired;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class SelfHealTest : public server_fixture::ServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    if (answerHandler_ != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(answerHandler_));
    fault_points::FailOnly(kDtbRepairPassFault, 0, 0);
    ServerTest::TearDown();
  }

  std::filesystem::path File(const char* name) { return database_ / (std::string(name) + ".rec"); }
  uint32_t HeaderWord(const char* name, uint32_t offset) {
    return Get32(&ReadFile(File(name))[offset]);
  }
  void SetHeaderWord(const char* name, uint32_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = ReadFile(File(name));
    ASSERT_GE(bytes.size(), 1024u);
    Put32(&bytes[offset], value);
    WriteFile(File(name), bytes);
  }
  void SetKey(const char* key, bool value) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    EXPECT_EQ(SvcPutProfileYesNo(profile, "configuration", key, value ? 1 : 0), SVC_OK);
    EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  }
  // The key's value, or 2 when it is not there: only then do both defaults come back.
  uint32_t Key(const char* key) {
    SVC_HANDLE profile = 0;
    EXPECT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    uint32_t withNo = 0;
    uint32_t withYes = 1;
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, "configuration", key, 0, &withNo));
    SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, "configuration", key, 1, &withYes));
    EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
    return withNo != withYes ? 2 : withNo;
  }
  void Answering(uint32_t word) {
    answer_.word = word;
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &answer_;
    ASSERT_EQ(
        SvcAllocateEventHandler(&Answer::Handler, "Test: Repair answer", 0, &user, &answerHandler_),
        SVC_OK);
  }
  size_t Repairs() { return Lines("Repairing database is completed", TRACE_CRITICAL).size(); }

  // A catalog made and closed cleanly, then marked as the case asks.
  void Prepare(const Case& c) {
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ASSERT_EQ(StopCatalog(), SVC_OK);
    ASSERT_EQ(Repairs(), 0u) << "a new catalog needs no repair";
    if (c.dirty) SetHeaderWord("krobject.dat", DTB_VAL_HEADER_CHANGED, 1);
    SetHeaderWord("krcontrol.dat", DTB_HEADER_REPAIR, c.repairFlag);
    SetKey("repairDatabase", c.repairKey);
    SetKey("autoRepair", c.autoRepair);
    if (c.answer != kNoHandler) Answering(static_cast<uint32_t>(c.answer));
  }

  Answer answer_{};
  SVC_HANDLE answerHandler_ = 0;
};

TEST_P(SelfHealTest, TheStartRepairsAsksOrStartsAsItIs) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(c));

  EXPECT_EQ(StartCatalog(), c.started);
  EXPECT_EQ(Repairs(), c.repaired ? 1u : 0u);
  EXPECT_EQ(answer_.asked,
            !c.autoRepair && c.answer != kNoHandler && (c.dirty || c.repairKey || c.repairFlag != 0)
                ? 1u
                : 0u);
  if (c.started == SVC_OK) {
    ASSERT_EQ(StopCatalog(), SVC_OK);
  }
  const bool cleared = c.repaired && c.started == SVC_OK;
  EXPECT_EQ(HeaderWord("krcontrol.dat", DTB_HEADER_REPAIR), cleared ? 0u : c.repairFlag);
  EXPECT_EQ(Key("repairDatabase"), cleared ? 2u : (c.repairKey ? 1u : 0u));
  if (c.started != SVC_OK) {
    EXPECT_EQ(Lines("Rep: Failed to repair database", TRACE_CRITICAL).size(), 1u);
  }
  if (c.repaired) {
    EXPECT_EQ(HeaderWord("krobject.dat", DTB_VAL_HEADER_CHANGED), 0u) << "flushed at the end";
  }
}

constexpr uint32_t kOk = SVC_OK;
constexpr uint32_t kFailed = DTB_STATUS_HEAL_FAILED;

INSTANTIATE_TEST_SUITE_P(
    Decisions, SelfHealTest,
    ::testing::Values(
        Case{"CleanStartsAsItIs", false, false, 0, true, kNoHandler, kOk, false},
        Case{"CleanNeverAsks", false, false, 0, false, 1, kOk, false},
        Case{"DirtyRepairsWithoutAsking", true, false, 0, true, kNoHandler, kOk, true},
        Case{"TheKeyAsksForARepair", false, true, 0, true, kNoHandler, kOk, true},
        Case{"TheRepairFlagAsksForARepair", false, false, 1, true, kNoHandler, kOk, true},
        Case{"NobodyToAskStartsAsItIs", true, false, 0, false, kNoHandler, kOk, false},
        Case{"ADeclinedRepairStopsTheStart", true, false, 0, false, 0, kFailed, false},
        Case{"AnAcceptedRepairRuns", true, false, 0, false, 1, kOk, true},
        Case{"TheFlagAskedAndAccepted", false, false, 1, false, 1, kOk, true},
        Case{"TheKeyAskedAndDeclined", false, true, 0, false, 0, kFailed, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class SelfHealFailureTest : public SelfHealTest {};

TEST_F(SelfHealFailureTest, AFailedRepairKeepsTheRequestUntilARepairFinishes) {
  ASSERT_NO_FATAL_FAILURE(Prepare(Case{"", false, true, 1, true, kNoHandler, kOk, true}));
  fault_points::FailOnly(kDtbRepairPassFault, 2, SVC_SHORT_WRITE);
  EXPECT_EQ(StartCatalog(), DTB_STATUS_HEAL_FAILED);
  EXPECT_EQ(Lines("Rep: Failed to repair database", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(HeaderWord("krcontrol.dat", DTB_HEADER_REPAIR), 1u);
  EXPECT_EQ(Key("repairDatabase"), 1u);

  fault_points::FailOnly(kDtbRepairPassFault, 0, 0);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(Repairs(), 2u);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(HeaderWord("krcontrol.dat", DTB_HEADER_REPAIR), 0u);
  EXPECT_EQ(Key("repairDatabase"), 2u);
}

}  // namespace
