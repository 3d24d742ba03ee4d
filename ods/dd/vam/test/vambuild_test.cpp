// What tells the manager's builds apart, run in each build's own test program: which systems its
// probe accepts, the name it loads under, which test stands for the recovery environment, and
// the names its logs give to writer states and restore methods.
#include <cstring>
#include <string>

#include "global_int.h"
#include "kclientctx.h"
#include "kglobal.h"
#include "kwriter.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/identity.h"
#include "vam_fixture.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// ---- The probe ----

struct Build {
  char const* shortName;
  char const* driverClass;
  // Versions are packed as major in the high byte and minor in the low one, so 0x601 is 6.1.
  uint32_t accepted[3];  // the versions it serves among the table's, 0 for none
};

#if KR_VAM_VSS == 51
constexpr Build kBuild{"v51", "KV51Driver", {0x501, 0, 0}};
#elif KR_VAM_VSS == 52
// This build shares its driver class with the v60 build, so only the short name and the accepted
// version tell the two rows apart.
constexpr Build kBuild{"v52", "KV60Driver", {0x502, 0, 0}};
#else
constexpr Build kBuild{"v60", "KV60Driver", {0x600, 0x601, 0x602}};
#endif

// Unused slots hold 0 and are skipped, so a version of 0 would not count as accepted merely by
// matching the padding.
bool Accepted(uint32_t version) {
  for (uint32_t accepted : kBuild.accepted) {
    if (accepted != 0 && accepted == version) return true;
  }
  return false;
}

class VamBuildDetectTest : public VamTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Splits the packed parameter for the world's version: 0x502 gives major 0x502 >> 8 = 5 and
  // minor 0x502 & 0xFF = 2.
  std::string WorldVersion() const override {
    return Version(static_cast<int>(GetParam() >> 8), static_cast<int>(GetParam() & 0xFF));
  }
};

// The expectation comes from the build's own table, so the same six versions serve every build; a
// refused version ends after the probe, an accepted one must also yield a manager.
TEST_P(VamBuildDetectTest, OnlyTheBuildsOwnVersionsGetAnInstance) {
  SVC_VARIANT arguments[8]{};
  const bool accepted = Accepted(GetParam());
  EXPECT_EQ(vam::IoEntry(nullptr, IOCMD_AUTODETECT, arguments),
            accepted ? SVC_OK : SVC_NOT_SUPPORTED);
  if (!accepted) return;
  ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, kBuild.shortName, "vam", &v60_), SVC_OK);
  EXPECT_NE(Manager(), nullptr);
}

// Takes the versions the test above leaves early, calling Detect directly because the error's
// function and file can be checked only on the thrown KError, not on a status.
TEST_P(VamBuildDetectTest, ARefusalNamesTheBuildsDriver) {
  if (Accepted(GetParam())) GTEST_SKIP() << "accepted here";
  try {
    vam::Driver()->Detect();
    // Reached only when Detect returns normally; it records the failure without throwing, so the
    // catch below does not hide it.
    ADD_FAILURE() << "accepted";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), SVC_NOT_SUPPORTED);
    EXPECT_EQ(std::string(error.GetFunction()), std::string(kBuild.driverClass) + "::Detect");
#if KR_VAM_VSS == 51
    EXPECT_NE(std::strstr(error.GetFile(), "kv51driver"), nullptr) << error.GetFile();
    // The line is matched exactly, so an edit that moves the reported line in the driver's source
    // must change this number too.
    EXPECT_EQ(error.GetLine(), 40u);
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, VamBuildDetectTest,
                         ::testing::Values(0x500u, 0x501u, 0x502u, 0x600u, 0x601u, 0x602u));

class VamBuildTest : public VamTest {};

TEST_F(VamBuildTest, TheModuleLoadsUnderItsBuildsName) {
  EXPECT_STREQ(vam::kShortName, kBuild.shortName);
  EXPECT_STREQ(vam::Driver()->GetDerivedName(), kBuild.driverClass);
}

// ---- The recovery environment ----

struct RecoveryRow {
  bool drMode;
  bool winpe;
};

class VamRecoveryTest : public VamTest, public ::testing::WithParamInterface<RecoveryRow> {
 protected:
  // Clears only the disaster-recovery bit in the kernel's shared start flags, leaving the others,
  // so that a row that set it does not affect later tests.
  void TearDown() override {
    SvcGetGlobalDataEx()->startFlags.fetch_and(~uint32_t{SVC_START_DR_MODE});
    VamTest::TearDown();
  }
};

// The newer builds ask Windows PE; the older one the kernel's disaster-recovery mode, and never
// Windows PE.
TEST_P(VamRecoveryTest, TheBuildsOwnTestDecides) {
  if (GetParam().drMode) SvcGetGlobalDataEx()->startFlags.fetch_or(SVC_START_DR_MODE);
  if (GetParam().winpe) SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
#if KR_VAM_VSS == 51
  EXPECT_EQ(vam::IsWinpe(), GetParam().drMode);
#else
  EXPECT_EQ(vam::IsWinpe(), GetParam().winpe);
#endif
}

// The two mixed rows decide the matter: with drMode alone the older build must say true and the
// newer ones false, and with winpe alone the reverse.
INSTANTIATE_TEST_SUITE_P(Modes, VamRecoveryTest,
                         ::testing::Values(RecoveryRow{false, false}, RecoveryRow{true, false},
                                           RecoveryRow{false, true}, RecoveryRow{true, true}));

// ---- Names in the logs ----

#if KR_VAM_VSS == 51
constexpr char const* kCountAt15 = "VSS_WS_COUNT";
// The older build's count sits at 15, so 16 is already outside its names and gives an empty
// string.
constexpr char const* kCountAt16 = "";
constexpr char const* kMethod6 = "Custom";
constexpr char const* kMethod7 = "Unknown";
#else
constexpr char const* kCountAt15 = "";
constexpr char const* kCountAt16 = "VSS_WS_COUNT";
// The newer builds have one more method here, which moves "Custom" from 6 to 7.
constexpr char const* kMethod6 = "Restore at reboot if cannot replace";
constexpr char const* kMethod7 = "Custom";
#endif

// States beyond the count and negative ones must give an empty string, not a null pointer, which
// EXPECT_STREQ would tell apart.
TEST(VamBuildNames, WriterStatesEndWithTheInterfacesCount) {
  const struct {
    int32_t state;
    char const* name;
  } rows[] = {{0, "VSS_WS_UNKNOWN"},
              {1, "VSS_WS_STABLE"},
              {6, "VSS_WS_FAILED_AT_IDENTIFY"},
              {11, "VSS_WS_FAILED_AT_POST_SNAPSHOT"},
              {14, "VSS_WS_FAILED_AT_POST_RESTORE"},
              {15, kCountAt15},
              {16, kCountAt16},
              {17, ""},
              {-1, ""}};
  for (auto const& row : rows) {
    EXPECT_STREQ(static_cast<char const*>(vam::KClientCtx::GetWriterStateName(row.state)), row.name)
        << row.state;
  }
}

// Unlike writer states, a method out of range has a text, "Unknown"; 0xFFFFFFFF checks the top of
// the unsigned range.
TEST(VamBuildNames, RestoreMethodsEndWithTheInterfacesCustomMethod) {
  const struct {
    uint32_t method;
    char const* name;
  } rows[] = {{0, "Undefined"},
              {1, "Restore if not there"},
              {5, "Restore at reboot"},
              {6, kMethod6},
              {7, kMethod7},
              {8, "Unknown"},
              {0xFFFFFFFF, "Unknown"}};
  for (auto const& row : rows) {
    EXPECT_STREQ(static_cast<char const*>(vam::RestoreMethodName(row.method)), row.name)
        << row.method;
  }
}

}  // namespace
