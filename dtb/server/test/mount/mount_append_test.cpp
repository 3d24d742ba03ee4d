// Appending to a medium the catalog holds instances on: the device's end of data must lie past
// the furthest position of the newest session's instances there. Where it does not, the
// records of those instances never reached the medium, so it counts as full (in the catalog,
// for the task, with one job-log line), goes out of the drive and the next medium is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbsxmntmed_int.h"
#include "dbsxsess_int.h"
#include "dtb/util.h"
#include "joblog_records.h"
#include "mount_fixture.h"

namespace {

using namespace mount_fixture;

constexpr uint32_t kTime = 0x60000000;

class AppendTest : public MountTest {
 protected:
  uint32_t Flags(const SVC_GUID& medium) {
    uint32_t flags = 0;
    if (view_ == 0) view_ = View();
    EXPECT_EQ(EntGetMediaFlags(view_, &medium, &flags), SVC_OK);
    return flags;
  }

  // The device's end of data after an append open.
  void ScriptEndOfData(uint64_t end) {
    standIn_.Script(DCS_CONTROL_GET_POSITION, {SVC_OK, {end}, {}, 0, 0, 0});
  }
};

TEST_F(AppendTest, AMediumIsAppendedToOnlyPastTheLastPositionOfItsNewestSession) {
  const struct {
    const char* what;
    std::vector<std::vector<uint64_t>> sessions;  // oldest first
    uint64_t end;                                 // the device's end of data
    bool appended;
  } kCases[] = {
      {"past the last instance", {{Frame(100, 8)}}, Frame(101, 0), true},
      {"within the frame, past the last instance", {{Frame(100, 8)}}, Frame(100, 9), true},
      {"at the last instance", {{Frame(100, 8)}}, Frame(100, 8), false},
      {"before the last instance", {{Frame(100, 8)}}, Frame(90, 0), false},
      {"past the newest session, before an older one",
       {{Frame(500, 0)}, {Frame(100, 8), Frame(120, 4), Frame(110, 0)}},
       Frame(121, 0),
       true},
      {"at the furthest of the newest session, completed before a nearer one",
       {{Frame(10, 0)}, {Frame(100, 8), Frame(120, 4), Frame(110, 0)}},
       Frame(120, 4),
       false},
  };
  uint32_t k = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Weekly " + std::to_string(++k);
    const SVC_GUID medium = Medium(name.c_str());
    const SVC_GUID next = Medium(("Spare " + std::to_string(k)).c_str());
    for (size_t s = 0; s < c.sessions.size(); ++s)
      RecordSession(medium, kTime + static_cast<uint32_t>(s), c.sessions[s]);
    run_.plan.devices = {tape_};
    run_.plan.media = {medium, next};
    run_.plan.hold = true;
    ScriptPreparation(medium);
    ScriptEndOfData(c.end);
    if (!c.appended) {
      // The full medium goes out; the operator's next one is taken.
      standIn_.Script(DCS_CONTROL_CLOSE, {});
      standIn_.Script(DCS_CONTROL_DISMOUNT, {});
      standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
      standIn_.Script(DCS_CONTROL_EJECT, {});
      standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
      standIn_.Script(DCS_CONTROL_MEDIA_NOT_CHANGED, {});
      ScriptMount(next);
      standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
      standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
      standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
    }
    ScriptRelease();
    MarkCalls();
    RunPrepared(c.what);
    ASSERT_EQ(run_.outcome.devices.size(), 1u);
    EXPECT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
    std::vector<uint32_t> calls = CallIds();
    const auto open = std::find(calls.begin(), calls.end(), uint32_t{DCS_CONTROL_OPEN});
    ASSERT_NE(open, calls.end());
    std::vector<uint32_t> after(open, calls.end());
    after.resize(std::min<size_t>(after.size(), c.appended ? 3 : 6));
    const std::vector<uint32_t> appended = {DCS_CONTROL_OPEN, DCS_CONTROL_GET_POSITION,
                                            DCS_CONTROL_LTF_BEGIN_SESSION};
    const std::vector<uint32_t> refused = {DCS_CONTROL_OPEN,         DCS_CONTROL_GET_POSITION,
                                           DCS_CONTROL_CLOSE,        DCS_CONTROL_DISMOUNT,
                                           DCS_CONTROL_UNLOCK_MEDIA, DCS_CONTROL_EJECT};
    EXPECT_EQ(after, c.appended ? appended : refused);
    // The next medium holds nothing the catalog knows of: it is opened without the check.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), uint32_t{DCS_CONTROL_GET_POSITION}), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), uint32_t{DCS_CONTROL_LTF_BEGIN_SESSION}), 1);
    EXPECT_TRUE(Same(run_.outcome.devices[0].medium, c.appended ? medium : next));
    EXPECT_EQ(Flags(medium) & DTB_MNT_CATALOG_FULL,
              c.appended ? 0u : uint32_t{DTB_MNT_CATALOG_FULL});
    size_t lines = 0;
    for (const joblog_records::Line& line :
         joblog_records::Lines(HiveBytes(job_, Task()->logNumber))) {
      if ((line.type & 0xFFFFFF) != DTB_LOG_ERROR_STRING || line.value != DTB_MNT_END_OF_MEDIA)
        continue;
      ++lines;
      EXPECT_EQ(line.first, name);
      EXPECT_EQ(line.type & DTB_LOG_SECTION_MASK, uint32_t{DTB_MNT_LOG_MEDIA});
    }
    EXPECT_EQ(lines, c.appended ? 0u : 1u);
    Finish();
  }
}

// A medium the catalog holds no instance on is opened for appending as it stands.
TEST_F(AppendTest, AMediumWithoutInstancesIsAppendedToWithoutAskingItsEndOfData) {
  const SVC_GUID medium = Medium("Weekly");
  run_.plan.devices = {tape_};
  run_.plan.media = {medium};
  run_.plan.hold = true;
  ScriptPreparation(medium);
  ScriptRelease();
  RunPrepared();
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_GET_POSITION).size(), 0u);
  EXPECT_EQ(Flags(medium) & DTB_MNT_CATALOG_FULL, 0u);
  Finish();
}

}  // namespace
