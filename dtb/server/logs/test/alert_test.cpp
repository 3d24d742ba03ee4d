// Tests of the catalog's alerts: the root's switches choosing what reaches the system log (seen
// through the log's seam), client texts logged as data, answers and cancels, visibility by
// the caller's rights, the unrestricted flag that only the engine sets, the pending counts of
// the connections, and the two requests' forms and lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxalert_int.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/handle.h"
#include "syslog_int.h"

namespace {

using store_fixture::Get32;
using store_fixture::Get64;
using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::Reply;

// Alerts are driven along two paths: direct engine calls made under the catalog lock, and requests
// sent over a client connection. The fixture hangs a sink on the system log that collects records
// into log_, and points the well-known root at the fixture's own root so that switches stored
// there are the ones consulted. Many tests contrast a client with full rights and one with none.
// Most raise with the silent flag, which keeps system-log events and pending counts out of the
// result.
constexpr uint32_t kCmdAlertRequest = 26;
constexpr uint32_t kCmdAlertReply = 27;
constexpr uint32_t kCode = 1001;

// One record as the sink received it, with the text copied so that it outlives the call.
struct LogRecord {
  int32_t level;
  std::string text;
};

// The context is the fixture's log_ vector, as passed when the sink is set.
void Collect(const char*, int32_t level, const char* record, void* context) {
  static_cast<std::vector<LogRecord>*>(context)->push_back({level, record});
}

class AlertTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so this one has to
    // stop by itself before it uses root_.
    if (HasFatalFailure()) return;
    PrvSetSystemLogSink(&Collect, &log_);
    // As the fixed objects name it once the catalog has them.
    DtbWellKnownIds().root = root_;
  }
  void TearDown() override {
    // The sink holds a pointer to log_, so it is removed before the rest of the fixture is taken
    // down.
    PrvSetSystemLogSink(nullptr, nullptr);
    DtbWellKnownIds().root = SVC_GUID{};
    StoreTest::TearDown();
  }

  // The stored order is error, information, warning, which is also the argument order; the fourth
  // word stays 0. For example (0, 0, 1) turns on warnings alone. A failed assertion leaves only
  // this helper, and the calling test goes on.
  void SetSwitches(uint32_t error, uint32_t information, uint32_t warning) {
    std::vector<uint8_t> words(16);
    Put32(words.data(), error);
    Put32(words.data() + 4, information);
    Put32(words.data() + 8, warning);
    ASSERT_EQ(Put(engine_, root_, 0x10224, words), SVC_OK);
  }

  // Only the first object id is filled in. The data bytes get a pattern so that a test can tell
  // carried data from zeros.
  static _tagDTBALERT_RQU Record(uint32_t flags, const SVC_GUID& object) {
    _tagDTBALERT_RQU record{};
    record.code = kCode;
    record.flags = flags;
    record.objectIds[0] = object;
    std::memset(record.data, 0x5A, sizeof record.data);
    return record;
  }

  // Takes the record by value, so the time written by the raise is lost to the caller. A test that
  // needs it calls DtbClsRaiseAlert itself.
  uint32_t EngineRaise(_tagDTBALERT_RQU record, SVC_HANDLE* alert) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsRaiseAlert(&engine_, &record, alert);
    return status;
  }

  // Holds the lock for one call and gives it up before the caller checks the result. EXPECT is
  // used because ASSERT cannot return from a function that has a result.
  template <typename Call>
  uint32_t Locked(Call call) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = call();
    return status;
  }

  // Builds the body with literal offsets, form at 0, handle at 4 and record at 12, so a change to
  // the server's layout constants shows up as a failure here.
  Reply AlertRequest(SVC_HANDLE connection, uint32_t form, SVC_HANDLE alert,
                     const _tagDTBALERT_RQU& record) {
    std::vector<uint8_t> body(DTB_ALERT_REQUEST_BODY_BYTES);
    Put32(body.data(), form);
    Put64(body.data() + 4, alert);
    DtbPutAlertRecord(body.data() + 12, record);
    return Request(connection, kCmdAlertRequest, body);
  }

  // The value matters only when answering. The form that fetches a reply does not read it and
  // writes the stored answer at the same offset, 12.
  Reply AlertReply(SVC_HANDLE connection, uint32_t form, SVC_HANDLE alert, uint32_t value) {
    std::vector<uint8_t> body(DTB_ALERT_REPLY_BODY_BYTES);
    Put32(body.data(), form);
    Put64(body.data() + 4, alert);
    Put32(body.data() + 12, value);
    return Request(connection, kCmdAlertReply, body);
  }

  // The connection's count of pending alerts.
  static uint32_t Pending(SVC_HANDLE connection) {
    // A failed pin is recorded as a test failure as well as reading as 0, so a bad handle cannot
    // pass for a connection with nothing pending.
    PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> record(connection);
    EXPECT_EQ(record.status(), SVC_OK);
    return record.status() == SVC_OK ? record->alertPending.load() : 0;
  }

  // Grows over the whole test; a test that raises several logged alerts clears it between them.
  std::vector<LogRecord> log_;
};

TEST_F(AlertTest, RootSwitchesChooseWhatReachesTheSystemLog) {
  // The switches are in the order of SetSwitches: error, information, warning. The level is
  // compared only when the case is logged.
  struct Case {
    const char* name;
    uint32_t switches[3];
    uint32_t flags;
    bool logged;
    int32_t level;
  };
  const Case cases[] = {
      {"error with error switch", {1, 0, 0}, DTB_ALERT_ERROR, true, PRV_SYSLOG_ERROR},
      {"silent error", {1, 0, 0}, DTB_ALERT_ERROR | DTB_ALERT_SILENT, false, 0},
      {"information without its switch", {1, 0, 0}, DTB_ALERT_INFORMATION, false, 0},
      {"warning without its switch", {1, 0, 0}, DTB_ALERT_WARNING, false, 0},
      {"warning with its switch", {0, 0, 1}, DTB_ALERT_WARNING, true, PRV_SYSLOG_WARNING},
      {"information with its switch",
       {0, 1, 0},
       DTB_ALERT_INFORMATION,
       true,
       PRV_SYSLOG_INFORMATIONAL},
      {"error and information: error priority",
       {1, 1, 0},
       DTB_ALERT_ERROR | DTB_ALERT_INFORMATION,
       true,
       PRV_SYSLOG_ERROR},
      {"everything off", {0, 0, 0}, DTB_ALERT_ERROR, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSwitches(c.switches[0], c.switches[1], c.switches[2]);
    // Records of the previous case would otherwise satisfy or spoil the checks of this one.
    log_.clear();
    SVC_HANDLE alert = 0;
    ASSERT_EQ(EngineRaise(Record(c.flags, security_), &alert), SVC_OK);
    // The switches decide only about the log: the alert is raised in the unlogged cases too.
    EXPECT_NE(alert, 0u);
    // The predicate is checked beside the sink, so the two cannot drift apart unnoticed.
    EXPECT_EQ(Locked([&] { return DtbShouldAlertBeLogged(c.flags); }), c.logged ? 1u : 0u);
    if (!c.logged) {
      EXPECT_TRUE(log_.empty());
    } else {
      ASSERT_FALSE(log_.empty());
      // One event may arrive as several records. Each must carry the expected level, while the
      // texts are joined because the wanted words may be in any of them.
      std::string all;
      for (const LogRecord& record : log_) {
        EXPECT_EQ(record.level, c.level);
        all += record.text + "\n";
      }
      EXPECT_NE(all.find(SvcGetErrorMessage(kCode)), std::string::npos) << all;
      EXPECT_NE(all.find("Security"), std::string::npos) << all;
    }
    // Cancelled so that no case leaves its alert open for the next.
    EXPECT_EQ(Locked([&] { return DtbClsCancelAlert(&engine_, alert); }), SVC_OK);
  }
}

// No switches are set here, so the answers come from the root as the fixture provides it. The last
// two checks hold whatever the switches: silent wins over error, and a flag that names no category
// is not logged.
TEST_F(AlertTest, TheRootsDefaultSwitchesLogEveryCategory) {
  EXPECT_EQ(Locked([] { return DtbShouldAlertBeLogged(DTB_ALERT_ERROR); }), 1u);
  EXPECT_EQ(Locked([] { return DtbShouldAlertBeLogged(DTB_ALERT_WARNING); }), 1u);
  EXPECT_EQ(Locked([] { return DtbShouldAlertBeLogged(DTB_ALERT_INFORMATION); }), 1u);
  EXPECT_EQ(Locked([] { return DtbShouldAlertBeLogged(DTB_ALERT_SILENT | DTB_ALERT_ERROR); }), 0u);
  EXPECT_EQ(Locked([] { return DtbShouldAlertBeLogged(DTB_ALERT_EXPECTS_REPLY); }), 0u);
}

TEST_F(AlertTest, ObjectNamesReachTheLogAsData) {
  SetSwitches(1, 0, 0);
  // A name full of format conversions. Were it used as a format, the conversions would be replaced
  // and the search below for the exact text would fail.
  const SVC_GUID user = AddUser("50%s %n%x");
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_ERROR, user), &alert), SVC_OK);
  std::string all;
  for (const LogRecord& record : log_) all += record.text + "\n";
  EXPECT_NE(all.find("50%s %n%x"), std::string::npos) << all;
}

TEST_F(AlertTest, AnAlertWhoseEventCannotBeWrittenIsStillRaised) {
  SetSwitches(1, 0, 0);
  // The event's object lines read each object; one that is gone ends the rendering.
  SVC_GUID gone = security_;
  // Alters the copied id so that it no longer names the object it came from.
  gone.data[3] += 1000;
  SVC_HANDLE alert = 0;
  // The unrestricted flag keeps rights on the missing object out of the matter, so only the
  // rendering can fail.
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_ERROR | DTB_ALERT_UNRESTRICTED, gone), &alert), SVC_OK);
  ASSERT_NE(alert, 0u);
  // Nothing of the half-rendered event reaches the log, although the error switch is on.
  EXPECT_TRUE(log_.empty());
  _tagDTBALERT_RQU read{};
  EXPECT_EQ(Locked([&] { return DtbClsGetAlertRequest(&engine_, alert, &read); }), SVC_OK);
  const SVC_HANDLE client = Client(store_fixture::kFullRights);
  // A client can read the alert as well, so the failed event did not leave it half made.
  EXPECT_EQ(AlertRequest(client, DTB_ALERT_GET, alert, read).status, SVC_OK);
}

TEST_F(AlertTest, TheRaiseStampsTheTimeAndKeepsTheRecord) {
  _tagDTBALERT_RQU record = Record(DTB_ALERT_SILENT, security_);
  // A value the raise must replace, whoever the caller is.
  record.timeRaised = 7;
  SVC_HANDLE alert = 0;
  // Called without EngineRaise, which would stamp its own copy and leave this record at 7.
  ASSERT_EQ(Locked([&] { return DtbClsRaiseAlert(&engine_, &record, &alert); }), SVC_OK);
  uint32_t now = 0;
  ASSERT_EQ(SvcGetLocalSystemTime(&now), SVC_OK);
  // The subtraction is unsigned, so a stamp later than now fails as well: 100 - 101 wraps to
  // 4294967295, far above 5.
  EXPECT_LE(now - record.timeRaised, 5u);
  _tagDTBALERT_RQU read{};
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertRequest(&engine_, alert, &read); }), SVC_OK);
  // The stored record must equal the caller's after stamping, time and data bytes included.
  EXPECT_EQ(std::memcmp(&read, &record, sizeof read), 0);
}

TEST_F(AlertTest, ReplyingToAnAlertThatExpectsNoneRemovesIt) {
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT, security_), &alert), SVC_OK);
  // Counted after the raise, so the new alert is included and its removal shows as exactly one
  // fewer.
  const uint32_t before = HandleCount(HANDLE_TYPE_ALERT);
  DTBALERT_RPL reply{};
  reply.value = DTB_ALERT_CONTINUE;
  EXPECT_EQ(Locked([&] { return DtbClsReplyToAlert(&engine_, alert, &reply); }), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ALERT), before - 1);
  _tagDTBALERT_RQU read{};
  // Only failure is required, not a particular status for a handle that is gone.
  EXPECT_NE(Locked([&] { return DtbClsGetAlertRequest(&engine_, alert, &read); }), SVC_OK);
}

TEST_F(AlertTest, CancellingAnUnansweredAlertStoresCancelAndKeepsIt) {
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_SILENT, security_), &alert),
            SVC_OK);
  DTBALERT_RPL reply{};
  // Shows that no answer exists yet, so the one read below must come from the cancel.
  EXPECT_EQ(Locked([&] { return DtbClsGetAlertReply(&engine_, alert, &reply); }),
            DTB_STATUS_NO_REPLY_YET);
  // With a reply expected, a cancel acts as an answer: the alert stays so that its raiser can
  // still fetch the result.
  EXPECT_EQ(Locked([&] { return DtbClsCancelAlert(&engine_, alert); }), SVC_OK);
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertReply(&engine_, alert, &reply); }), SVC_OK);
  EXPECT_EQ(reply.value, DTB_ALERT_CANCEL);
  // A later answer leaves the first in place.
  DTBALERT_RPL retry{};
  retry.value = DTB_ALERT_RETRY;
  // The late answer is accepted with success yet changes nothing, so the status alone does not
  // tell a caller that its answer was the one kept.
  EXPECT_EQ(Locked([&] { return DtbClsReplyToAlert(&engine_, alert, &retry); }), SVC_OK);
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertReply(&engine_, alert, &reply); }), SVC_OK);
  EXPECT_EQ(reply.value, DTB_ALERT_CANCEL);
  _tagDTBALERT_RQU read{};
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertRequest(&engine_, alert, &read); }), SVC_OK);
  // The answered flag appears in the stored record, though the alert was raised without it.
  EXPECT_NE(read.flags & DTB_ALERT_ANSWERED, 0u);
}

TEST_F(AlertTest, EnumerationSkipsAnsweredAndInvisibleAlertsAndEnds) {
  const SVC_HANDLE seer = Client(store_fixture::kFullRights);
  const SVC_HANDLE blind = Client(0);
  SVC_HANDLE open = 0;
  SVC_HANDLE answered = 0;
  SVC_HANDLE unrestricted = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT, security_), &open), SVC_OK);
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_EXPECTS_REPLY, security_), &answered),
            SVC_OK);
  // This alert names no object, so the flag alone makes it visible to the client without rights.
  ASSERT_EQ(
      EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_UNRESTRICTED, SVC_GUID{}), &unrestricted),
      SVC_OK);
  DTBALERT_RPL reply{};
  reply.value = DTB_ALERT_RETRY;
  // Since it expects a reply, the answered alert still exists; the listing must skip it and not
  // merely fail to find it.
  ASSERT_EQ(Locked([&] { return DtbClsReplyToAlert(&engine_, answered, &reply); }), SVC_OK);

  // Walks the list as a client would: the position starts at 0, and each successful call moves it
  // to the alert found, which is then the point to continue from. The walk must end with the
  // not-found status and no other.
  auto list = [&](SVC_HANDLE connection) {
    std::vector<SVC_HANDLE> seen;
    const _tagDTBRQU request = ClientRequest(connection);
    SVC_HANDLE at = 0;
    _tagDTBALERT_RQU record{};
    uint32_t status = SVC_OK;
    while ((status = Locked([&] { return DtbClsGetNextAlertRequest(&request, &at, &record); })) ==
           SVC_OK)
      seen.push_back(at);
    EXPECT_EQ(status, SVC_NOT_FOUND);
    return seen;
  };
  // Of the three alerts the answered one drops out, leaving the other two in the order they were
  // raised. The client without rights also loses the one tied to the object.
  EXPECT_EQ(list(seer), (std::vector<SVC_HANDLE>{open, unrestricted}));
  EXPECT_EQ(list(blind), (std::vector<SVC_HANDLE>{unrestricted}));
}

TEST_F(AlertTest, AConnectionThatCannotSeeTheObjectsGetsNoRights) {
  const SVC_HANDLE blind = Client(0);
  const SVC_HANDLE seer = Client(store_fixture::kFullRights);
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_EXPECTS_REPLY, security_), &alert),
            SVC_OK);
  const _tagDTBALERT_RQU record = Record(DTB_ALERT_SILENT, security_);
  // Raising is held to the same rule as reading: a caller may not raise an alert it could not see.
  EXPECT_EQ(AlertRequest(blind, DTB_ALERT_RAISE, 0, record).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(AlertRequest(blind, DTB_ALERT_GET, alert, record).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(AlertRequest(blind, DTB_ALERT_CANCEL_FORM, alert, record).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(AlertReply(blind, DTB_ALERT_REPLY_FORM, alert, 1).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(AlertReply(blind, DTB_ALERT_GET_REPLY, alert, 0).status, DTB_STATUS_NO_RIGHTS);
  // Listing differs from the direct forms: an alert the caller may not see is passed over, so the
  // answer is that nothing was found, not that rights are missing.
  EXPECT_EQ(AlertRequest(blind, DTB_ALERT_GET_NEXT, 0, record).status, SVC_NOT_FOUND);
  // Untouched by the refusals: the seer answers it.
  EXPECT_EQ(AlertReply(seer, DTB_ALERT_GET_REPLY, alert, 0).status, DTB_STATUS_NO_REPLY_YET);
  // Succeeds only if the refused cancel and reply above stored no answer; had either done so, the
  // earlier value would be kept and the final check would not read retry.
  EXPECT_EQ(AlertReply(seer, DTB_ALERT_REPLY_FORM, alert, DTB_ALERT_RETRY).status, SVC_OK);
  const Reply got = AlertReply(seer, DTB_ALERT_GET_REPLY, alert, 0);
  ASSERT_EQ(got.status, SVC_OK);
  EXPECT_EQ(Get32(got.body.data() + 12), DTB_ALERT_RETRY);
}

TEST_F(AlertTest, AClientsUnrestrictedAndAnsweredFlagsAreCleared) {
  const SVC_HANDLE client = Client(store_fixture::kFullRights);
  // Without the flag an alert naming no object is seen by nobody, so it is not raised.
  EXPECT_EQ(AlertRequest(client, DTB_ALERT_RAISE, 0,
                         Record(DTB_ALERT_SILENT | DTB_ALERT_UNRESTRICTED, SVC_GUID{}))
                .status,
            DTB_STATUS_NO_RIGHTS);
  // The same flags with an object the client can see: the raise succeeds, and the flag is dropped
  // without an error.
  const Reply raised = AlertRequest(client, DTB_ALERT_RAISE, 0,
                                    Record(DTB_ALERT_SILENT | DTB_ALERT_UNRESTRICTED, security_));
  ASSERT_EQ(raised.status, SVC_OK);
  const SVC_HANDLE alert = Get64(raised.body.data() + 4);
  _tagDTBALERT_RQU read{};
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertRequest(&engine_, alert, &read); }), SVC_OK);
  // Compared for equality, not by testing one bit, so a flag added on the way would be noticed
  // too.
  EXPECT_EQ(read.flags, uint32_t{DTB_ALERT_SILENT});
  // Nor can a raiser mark its alert answered.
  const Reply early = AlertRequest(
      client, DTB_ALERT_RAISE, 0,
      Record(DTB_ALERT_SILENT | DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_ANSWERED, security_));
  ASSERT_EQ(early.status, SVC_OK);
  // The handler masks only the unrestricted flag, so this depends on the raise itself dropping the
  // answered one. Were it kept, the alert would look settled before anyone replied.
  EXPECT_EQ(AlertReply(client, DTB_ALERT_GET_REPLY, Get64(early.body.data() + 4), 0).status,
            DTB_STATUS_NO_REPLY_YET);
  // A login without rights on the object cannot see it.
  const SVC_HANDLE blind = Client(0);
  EXPECT_EQ(AlertRequest(blind, DTB_ALERT_GET, alert, read).status, DTB_STATUS_NO_RIGHTS);
}

TEST_F(AlertTest, RequestsRaiseReadListAndCancelOverTheWire) {
  const SVC_HANDLE client = Client(store_fixture::kFullRights);
  const Reply raised =
      AlertRequest(client, DTB_ALERT_RAISE, 0, Record(DTB_ALERT_SILENT, security_));
  ASSERT_EQ(raised.status, SVC_OK);
  // The full fixed length, although the raise puts only a handle into the reply.
  EXPECT_EQ(raised.length, 556u);
  const SVC_HANDLE alert = Get64(raised.body.data() + 4);
  ASSERT_NE(alert, 0u);
  // An empty record is sent, so the values checked below can only have come from the server.
  const Reply got = AlertRequest(client, DTB_ALERT_GET, alert, _tagDTBALERT_RQU{});
  ASSERT_EQ(got.status, SVC_OK);
  const _tagDTBALERT_RQU record = DtbGetAlertRecord(got.body.data() + 12);
  EXPECT_EQ(record.code, kCode);
  EXPECT_TRUE(store_fixture::Same(record.objectIds[0], security_));
  // A byte far into the data, to show that more than the start of the record made the trip.
  EXPECT_EQ(record.data[447], 0x5A);
  const Reply next = AlertRequest(client, DTB_ALERT_GET_NEXT, 0, _tagDTBALERT_RQU{});
  ASSERT_EQ(next.status, SVC_OK);
  EXPECT_EQ(Get64(next.body.data() + 4), alert);
  // Continuing after the only alert ends the list, which shows that the given handle is excluded
  // from the search.
  EXPECT_EQ(AlertRequest(client, DTB_ALERT_GET_NEXT, alert, _tagDTBALERT_RQU{}).status,
            SVC_NOT_FOUND);
  EXPECT_EQ(AlertRequest(client, DTB_ALERT_CANCEL_FORM, alert, _tagDTBALERT_RQU{}).status, SVC_OK);
  // The alert expects no reply, so the cancel removed it, unlike the case where a stored answer
  // keeps it.
  EXPECT_NE(AlertRequest(client, DTB_ALERT_GET, alert, _tagDTBALERT_RQU{}).status, SVC_OK);

  // The length is the one each command must report even when it fails.
  struct Case {
    uint32_t command;
    uint32_t form;
    uint32_t length;
  };
  // Forms 4 and 2 are ones the two handlers do not know. They are refused before the handle is
  // used, so 0 will do for it.
  for (const Case& c : {Case{kCmdAlertRequest, 4, 556}, Case{kCmdAlertReply, 2, 484}}) {
    const Reply unknown = c.command == kCmdAlertRequest
                              ? AlertRequest(client, c.form, 0, _tagDTBALERT_RQU{})
                              : AlertReply(client, c.form, 0, 0);
    EXPECT_EQ(unknown.status, SVC_NOT_HANDLED);
    EXPECT_EQ(unknown.length, c.length);
    // Twenty bytes hold the form and the handle but not the whole record. The request is refused
    // for its length, and the reply still has the full size.
    const Reply shortened = Request(client, c.command, std::vector<uint8_t>(20));
    EXPECT_EQ(shortened.status, SVC_BAD_ARGUMENT);
    EXPECT_EQ(shortened.length, c.length);
  }
}

TEST_F(AlertTest, PendingCountsFollowTheOpenAlertsAConnectionMaySee) {
  const SVC_HANDLE seer = Client(store_fixture::kFullRights);
  const SVC_HANDLE blind = Client(0);
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_EXPECTS_REPLY, security_), &alert), SVC_OK);
  SVC_HANDLE second = 0;
  // No flags at all: it has no category and expects no reply, yet it counts as pending because it
  // is not silent.
  ASSERT_EQ(EngineRaise(Record(0, security_), &second), SVC_OK);
  EXPECT_EQ(Pending(seer), 2u);
  EXPECT_EQ(Pending(blind), 0u);
  ASSERT_EQ(Locked([&] { return DtbClsCancelAlert(&engine_, second); }), SVC_OK);
  // Cancelling the second alert takes the count from 2 to 1; the first still waits for its answer.
  EXPECT_EQ(Pending(seer), 1u);
  // A login made later counts the alert once.
  const SVC_HANDLE late = Client(store_fixture::kFullRights);
  // The fixture's client does not run the login step that counts open alerts, so the count is 0
  // until the next call makes it.
  EXPECT_EQ(Pending(late), 0u);
  EXPECT_EQ(Locked([&] { return PrvSetNewConnectionAlerts(late); }), SVC_OK);
  EXPECT_EQ(Pending(late), 1u);
  DTBALERT_RPL reply{};
  reply.value = DTB_ALERT_CONTINUE;
  // One answer lowers the count on both connections, including the one whose count was set up
  // after the raise.
  ASSERT_EQ(Locked([&] { return DtbClsReplyToAlert(&engine_, alert, &reply); }), SVC_OK);
  EXPECT_EQ(Pending(seer), 0u);
  EXPECT_EQ(Pending(late), 0u);
  // A silent alert counts on nobody.
  SVC_HANDLE silent = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT, security_), &silent), SVC_OK);
  EXPECT_EQ(Pending(seer), 0u);
}

// The security object plays the host, since the match is made on the first object id. The three
// alerts differ in the host-cancel mark and in whether they expect a reply, which gives the three
// outcomes checked: removed, untouched, and kept with a cancel answer.
TEST_F(AlertTest, AHostsAlertsMarkedForItAreCancelledWithIt) {
  SVC_HANDLE marked = 0;
  SVC_HANDLE unmarked = 0;
  SVC_HANDLE waiting = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_HOST_CANCEL, security_), &marked),
            SVC_OK);
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT, security_), &unmarked), SVC_OK);
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_HOST_CANCEL | DTB_ALERT_EXPECTS_REPLY,
                               security_),
                        &waiting),
            SVC_OK);
  EXPECT_EQ(Locked([&] { return DtbClsAutoCancelAlertsForHost(&security_); }), SVC_OK);
  _tagDTBALERT_RQU read{};
  EXPECT_NE(Locked([&] { return DtbClsGetAlertRequest(&engine_, marked, &read); }), SVC_OK);
  EXPECT_EQ(Locked([&] { return DtbClsGetAlertRequest(&engine_, unmarked, &read); }), SVC_OK);
  DTBALERT_RPL reply{};
  ASSERT_EQ(Locked([&] { return DtbClsGetAlertReply(&engine_, waiting, &reply); }), SVC_OK);
  EXPECT_EQ(reply.value, DTB_ALERT_CANCEL);
}

// The alert is left unanswered on purpose: the stop must release it even though a reply is still
// awaited.
TEST_F(AlertTest, TheCatalogsStopReleasesEveryAlert) {
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EngineRaise(Record(DTB_ALERT_SILENT | DTB_ALERT_EXPECTS_REPLY, security_), &alert),
            SVC_OK);
  // Makes sure there is something to release, so the zero below is not met by an empty table.
  ASSERT_EQ(HandleCount(HANDLE_TYPE_ALERT), 1u);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ALERT), 0u);
}

}  // namespace
