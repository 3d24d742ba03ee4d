// The shadow-copy manager's platform alert beside a running catalog: a registration pass on a
// world whose shadow-copy service cannot be used raises the alert once and holds it, later
// passes raise no second one, a usable world raises none, and an alert the catalog refuses is
// traced and not held, so the next pass tries again.
#include "dtb/alert.h"

#include <string>
#include <vector>

#include "dbcxalert_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/records.h"
#include "local_catalog.h"
#include "vam_fixture.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr uint32_t kFullRights = 0x7F;

std::string VersionOf(int major, int minor, int product, int servicePack) {
  return "[version]\nmajor=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
         "\nbuild=6001\nplatform=2\nproduct=" + std::to_string(product) +
         "\nservicePackMajor=" + std::to_string(servicePack) + "\n";
}

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A raise that reached the catalog: the record as the catalog decodes it, and its answer.
struct Raised {
  _tagDTBALERT_RQU record;
  uint32_t status;
};

std::vector<Raised>* gRaised = nullptr;

// The catalog's entry with every alert raise it serves written down.
uint32_t Recorder(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST || gRaised == nullptr ||
      arguments[SVC_REQUEST_ARG_COMMAND].value.u32 != DTB_REQUEST_ALERT_REQUEST) {
    return PrvDtbIoCommand(instance, command, arguments);
  }
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const auto* packet = static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  const uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
  const bool raise = length >= uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_ALERT_REQUEST_BODY_BYTES &&
                     bytes::GetU32(body) == DTB_ALERT_RAISE;
  _tagDTBALERT_RQU record{};
  if (raise) {
    record = DtbGetAlertRecord(body + DTB_ALERT_BODY_RECORD);
    DtbClsByteOrder_DTBALERT_RQU(&record);
  }
  const uint32_t status = PrvDtbIoCommand(instance, command, arguments);
  if (raise) gRaised->push_back({record, status});
  return status;
}

// How the registration pass's connection stands with the catalog.
enum class Login { kNone, kNoRights, kFullRights };

class AlertTest : public VamTest {
 protected:
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(
        local_catalog::Start(ProgramDirectory(), tree_.path() / "database", Recorder, &catalog_));
    gRaised = &raised_;
    // The node's machine and the manager's instance below it, as registration leaves them.
    _tagDTBRQU engine = DtbGlobals().globalRequest;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      const SVC_GUID none{};
      SVC_GUID root{};
      ASSERT_EQ(DtbClsAddSimpleObject(&engine, &none, DTB_OPTION_UNCHECKED, CNT_ROOT, 0, "Catalog",
                                      &root),
                SVC_OK);
      ASSERT_EQ(DtbClsAddSimpleObject(&engine, &root, DTB_OPTION_UNCHECKED, CNT_DRV_MACHINE, 0,
                                      "Host", &node_),
                SVC_OK);
      ASSERT_EQ(DtbClsAddSimpleObject(&engine, &node_, DTB_OPTION_UNCHECKED, OBJ_VAM, 0, "v601",
                                      &instance_),
                SVC_OK);
    }
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = node_;
  }

  void TearDown() override {
    gRaised = nullptr;
    local_catalog::Stop(catalog_);
    VamTest::TearDown();
  }

  // Starts the module and gives its instance its catalog object, as registration does.
  void StartModule() {
    ASSERT_NO_FATAL_FAILURE(StartManager());
    MarkRegistered();
  }
  void MarkRegistered() {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(v60_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->objectId = instance_;
    record->stateWord.fetch_or(INSTANCE_FLAG_OBJECT_ID_VALID);
  }

  SVC_HANDLE Connection(Login login) {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
    connections_.push_back(connection);
    if (login == Login::kNone) return connection;
    DTB_LOGIN record{};
    record.connection = connection;
    record.user = SVC_GUID{{0x1002, 1, 2, 3}};
    record.rootRights = login == Login::kFullRights ? kFullRights : 0;
    EXPECT_EQ(PrvSetConnectionLogin(record), SVC_OK);
    return connection;
  }

  // The kernel's post-registration call of the module, on the catalog connection.
  uint32_t PostRegister(SVC_HANDLE connection) {
    SVC_VARIANT arguments[2]{};
    arguments[0].type = SVC_VT_STATUS;
    arguments[0].value.u32 = SVC_OK;
    arguments[1].type = SVC_VT_HANDLE;
    arguments[1].value.handle = connection;
    return SvcCallDriverByHandle(v60_, IOCMD_POST_REGISTER, arguments);
  }

  // Every alert the catalog holds, as an operator with every right lists them.
  std::vector<std::pair<SVC_HANDLE, _tagDTBALERT_RQU>> Held() {
    const SVC_HANDLE reader = Connection(Login::kFullRights);
    std::vector<std::pair<SVC_HANDLE, _tagDTBALERT_RQU>> held;
    SVC_HANDLE at = 0;
    _tagDTBALERT_RQU record{};
    uint32_t status = SVC_OK;
    while ((status = LclGetNextAlert(reader, &at, &record)) == SVC_OK && held.size() < 16) {
      held.emplace_back(at, record);
    }
    EXPECT_EQ(status, SVC_NOT_FOUND);
    return held;
  }

  SVC_HANDLE catalog_ = 0;
  SVC_GUID node_{};
  SVC_GUID instance_{};
  std::vector<Raised> raised_;
};

// A 6.0 workstation without a service pack.
class UnusableAlertTest : public AlertTest {
 protected:
  std::string WorldVersion() const override { return VersionOf(6, 0, 1, 0); }
};

TEST_F(UnusableAlertTest, TheFirstPassRaisesThePlatformAlertAndLaterPassesRaiseNoSecond) {
  ASSERT_NO_FATAL_FAILURE(StartModule());
  const SVC_HANDLE connection = Connection(Login::kFullRights);
  ASSERT_EQ(PostRegister(connection), SVC_OK);
  ASSERT_EQ(raised_.size(), 1u);
  const _tagDTBALERT_RQU& sent = raised_[0].record;
  EXPECT_EQ(raised_[0].status, SVC_OK);
  EXPECT_EQ(sent.code, vam::kAlertPlatform);
  EXPECT_EQ(sent.code, 5115u);
  EXPECT_EQ(sent.flags, 0x18040001u);
  EXPECT_TRUE(Same(sent.objectIds[0], node_));
  EXPECT_TRUE(Same(sent.objectIds[1], instance_));
  EXPECT_TRUE(Same(sent.objectIds[2], SVC_GUID{}));
  EXPECT_TRUE(Same(sent.objectIds[3], SVC_GUID{}));
  EXPECT_EQ(sent.timeRaised, 0u);
  EXPECT_EQ(std::vector<uint8_t>(std::begin(sent.data), std::end(sent.data)),
            std::vector<uint8_t>(DTB_ALERT_DATA_BYTES, 0));

  // The manager holds the handle of the one alert the catalog keeps.
  const SVC_HANDLE alert = Manager()->PlatformAlert();
  EXPECT_NE(alert, 0u);
  auto held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, alert);
  EXPECT_EQ(held[0].second.code, 5115u);
  EXPECT_TRUE(Same(held[0].second.objectIds[0], node_));
  EXPECT_TRUE(Same(held[0].second.objectIds[1], instance_));

  // A second pass on the same or another connection, and one after the module was stopped and
  // started again, while the first alert is held.
  EXPECT_EQ(PostRegister(connection), SVC_OK);
  EXPECT_EQ(PostRegister(Connection(Login::kFullRights)), SVC_OK);
  ASSERT_EQ(SvcStopInstance(v60_), SVC_OK);
  ASSERT_EQ(SvcStartInstance(v60_, 0), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(MarkRegistered());
  EXPECT_EQ(PostRegister(connection), SVC_OK);
  EXPECT_EQ(raised_.size(), 1u);
  EXPECT_EQ(Manager()->PlatformAlert(), alert);
  held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, alert);
}

struct RefusalRow {
  const char* name;
  Login login;
};

class RefusedAlertTest : public UnusableAlertTest,
                         public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusedAlertTest, ARefusedAlertIsTracedAndNotHeldSoTheNextPassRaisesIt) {
  ASSERT_NO_FATAL_FAILURE(StartModule());
  const uint32_t status = PostRegister(Connection(GetParam().login));
  ASSERT_EQ(raised_.size(), 1u);
  EXPECT_NE(raised_[0].status, SVC_OK);
  // The catalog's answer is the pass's failure, traced as critical where the manager raised it.
  EXPECT_EQ(status, raised_[0].status);
  const std::vector<std::string> lines = Lines("KManager::PostRegister", vam::kTraceCritical);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Original: " + std::to_string(status) + " "), std::string::npos)
      << lines[0];
  EXPECT_EQ(Manager()->PlatformAlert(), 0u);
  EXPECT_TRUE(Held().empty());

  // Nothing was held back: a pass on a connection the catalog serves raises it.
  ASSERT_EQ(PostRegister(Connection(Login::kFullRights)), SVC_OK);
  ASSERT_EQ(raised_.size(), 2u);
  EXPECT_EQ(raised_[1].status, SVC_OK);
  EXPECT_EQ(raised_[1].record.code, 5115u);
  const auto held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, Manager()->PlatformAlert());
}

INSTANTIATE_TEST_SUITE_P(Catalogs, RefusedAlertTest,
                         ::testing::Values(RefusalRow{"NotLoggedIn", Login::kNone},
                                           RefusalRow{"NoRightOnTheNodeOrInstance",
                                                      Login::kNoRights}),
                         [](auto const& info) { return std::string(info.param.name); });

struct UsableRow {
  const char* name;
  int minor;
  int servicePack;
};

class UsableAlertTest : public AlertTest, public ::testing::WithParamInterface<UsableRow> {
 protected:
  std::string WorldVersion() const override {
    return VersionOf(6, GetParam().minor, 1, GetParam().servicePack);
  }
};

TEST_P(UsableAlertTest, AUsableShadowCopyServiceRaisesNoAlert) {
  ASSERT_NO_FATAL_FAILURE(StartModule());
  const SVC_HANDLE connection = Connection(Login::kFullRights);
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(PostRegister(connection), SVC_OK) << pass;
  EXPECT_TRUE(raised_.empty());
  EXPECT_EQ(Manager()->PlatformAlert(), 0u);
  EXPECT_TRUE(Held().empty());
}

INSTANTIATE_TEST_SUITE_P(Worlds, UsableAlertTest,
                         ::testing::Values(UsableRow{"SixZeroWithServicePack", 0, 1},
                                           UsableRow{"SixOne", 1, 0}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
