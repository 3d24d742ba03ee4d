// Tests of the console administrator's alerts against the catalog service: what the list and
// the view leave out, the answers each key sends by the replies an alert takes, an alert
// answered elsewhere, and the header's sign drawn and erased once per change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "dtb/alert.h"
#include "dtb/status.h"
#include "memory_driver.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kKeyF2 = 0x3C00;
// Outside the replies that these tests expect, which are 1, 2 and 4.
constexpr uint32_t kNoReply = 0;

// Gives each test two named objects to raise alerts for, and points the program's global
// connections at the view of the fixture.
class AlertTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A fatal failure in the base only leaves the base's own function, so it has to be checked
    // before the view is used.
    if (HasFatalFailure()) return;
    drive_ = Add(top_, "Drive");
    secret_ = Add(top_, "Secret");
    hDatabaseView = view_;
    // The alerts connection only needs to be open for the list and the sign.
    hConn = view_;
  }
  void TearDown() override {
    // Both globals are cleared before the base takes down what they refer to.
    hConn = 0;
    hDatabaseView = 0;
    TreeTest::TearDown();
  }

  SVC_HANDLE Raise(uint32_t flags, const SVC_GUID& object, const char* text) {
    _tagDTBALERT_RQU record{};
    record.flags = flags;
    record.objectIds[0] = object;
    // The record starts zeroed and the copy stops one byte short, so a text that is too long is
    // still terminated.
    std::strncpy(reinterpret_cast<char*>(record.data), text, sizeof record.data - 1);
    SVC_HANDLE alert = 0;
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form. A
    // failed raise shows up as a failure of the test.
    EXPECT_EQ(EntRaiseAlert(view_, &record, &alert), SVC_OK);
    return alert;
  }

  // The reply the alert got; 0 for none yet.
  uint32_t Reply(SVC_HANDLE alert) {
    DTBALERT_RPL reply{};
    const uint32_t status = EntGetAlertReply(view_, alert, &reply);
    if (status == DTB_STATUS_NO_REPLY_YET) return kNoReply;
    EXPECT_EQ(status, SVC_OK);
    return reply.value;
  }

  SVC_GUID drive_{}, secret_{};
};

TEST_F(AlertTest, AnInternalAlertIsNeitherListedNorShown) {
  Raise(DTB_ALERT_CONTINUE | DTB_ALERT_EXPECTS_REPLY, drive_, "Insert a medium");
  const SVC_HANDLE internal = Raise(DTB_ALERT_SILENT | DTB_ALERT_CONTINUE, secret_, "Internal");
  // The list is looked at in the one step of the script, before Escape closes it, and the alerts
  // are told apart by the names of their objects.
  Play({{Message(0xB03C2), {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(PrvAlert(WIN_KEY_ALERT), SVC_OK);
  ExpectPlayed();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_NE(seen_[0].find("Drive"), std::string::npos) << seen_[0];
  EXPECT_EQ(seen_[0].find("Secret"), std::string::npos) << seen_[0];
  Play({});
  EXPECT_EQ(PrvViewAlert(internal), SVC_OK);
  // With an empty script, any wait for a key would have recorded a screen, so an empty record
  // proves that the view returned without waiting.
  EXPECT_TRUE(seen_.empty());
}

TEST_F(AlertTest, EachKeySendsOnlyAReplyTheAlertTakes) {
  const struct {
    uint32_t flags;
    uint32_t key;
    uint32_t reply;
    uint32_t status;
  } cases[] = {
      {DTB_ALERT_CONTINUE, 'r', kNoReply, SVC_OK},
      {DTB_ALERT_CONTINUE, WIN_KEY_ESCAPE, kNoReply, SVC_OK},
      {DTB_ALERT_CONTINUE, WIN_KEY_ENTER, 1, SVC_OK},
      {DTB_ALERT_CONTINUE, kKeyF2, kNoReply, SVC_OK},
      {DTB_ALERT_RETRY | DTB_ALERT_CANCEL, 'R', 2, SVC_OK},
      {DTB_ALERT_RETRY | DTB_ALERT_CANCEL, WIN_KEY_ESCAPE, 4, SVC_OK},
      {DTB_ALERT_RETRY | DTB_ALERT_CANCEL, WIN_KEY_ENTER, kNoReply, SVC_OK},
  };
  // Each row raises its own alert, so no reply carries over. The script has a single step: if the
  // key leaves the view open, the next wait gets the fixture's exit key. Play does not reset the
  // count of those, and the fourth in one test is a failure, which limits how many such rows fit
  // here.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " key " << c.key);
    const SVC_HANDLE alert = Raise(c.flags | DTB_ALERT_EXPECTS_REPLY, drive_, "Insert a medium");
    Play({{"Insert a medium", {c.key}}});
    EXPECT_EQ(PrvViewAlert(alert), c.status);
    ExpectPlayed();
    EXPECT_EQ(Reply(alert), c.reply);
  }
}

TEST_F(AlertTest, AnAlertAnsweredElsewhereClosesTheViewAtTheNextKey) {
  const SVC_HANDLE alert =
      Raise(DTB_ALERT_CONTINUE | DTB_ALERT_EXPECTS_REPLY, drive_, "Insert a medium");
  DTBALERT_RPL cancel{};
  cancel.value = 4;
  // The step first checks that the alert is shown, then answers it with 4 through the service, and
  // only then types Enter. Enter alone would have sent 1, so a final reply of 4 shows that the key
  // did not replace the first answer.
  Play({{"Insert a medium", {WIN_KEY_ENTER}, [&] {
           EXPECT_EQ(EntReplyToAlert(view_, alert, &cancel), SVC_OK);
         }}});
  EXPECT_EQ(PrvViewAlert(alert), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(Reply(alert), 4u) << "the other answer stands";
}

TEST_F(AlertTest, TheHeaderSignIsDrawnAndErasedOncePerChange) {
  // The null key procedure is called directly below, so each call is exactly one poll and the test
  // decides what changes between two polls.
  ASSERT_EQ(PrvOpenHeader(), SVC_OK);
  const SVC_HANDLE header = PrvHeaderWindow();
  const std::string sign = Message(CAD_MSG_ALERT_SIGN, 100);
  // Brings the windows to the memory screen first; without that the row would still show the state
  // before the last call.
  const auto row = [] {
    EXPECT_EQ(WinUpdateScreen(), SVC_OK);
    return memory_driver::Current().Row(2);
  };
  // A mark over the sign's place shows whether the next call drew or erased there.
  const auto mark = [&](const char* text) { ASSERT_EQ(WinPutsAt(header, 2, 60, text), SVC_OK); };
  ASSERT_EQ(PrvNullKeyProcedure(0), SVC_OK);
  EXPECT_EQ(row().find(sign), std::string::npos);

  const SVC_HANDLE alert =
      Raise(DTB_ALERT_CONTINUE | DTB_ALERT_EXPECTS_REPLY, drive_, "Insert a medium");
  ASSERT_EQ(PrvNullKeyProcedure(0), SVC_OK);
  EXPECT_NE(row().find(sign), std::string::npos) << row();
  // Overwrites the sign: if the next poll drew it again, the mark would be gone.
  mark("XXXX");
  ASSERT_EQ(PrvNullKeyProcedure(0), SVC_OK);
  EXPECT_NE(row().find("XXXX"), std::string::npos) << "no second drawing while the flag stays";

  DTBALERT_RPL reply{};
  reply.value = 1;
  ASSERT_EQ(EntReplyToAlert(view_, alert, &reply), SVC_OK);
  ASSERT_EQ(PrvNullKeyProcedure(0), SVC_OK);
  EXPECT_EQ(row().find("XXXX"), std::string::npos) << "erased when the flag falls";
  // The same check for the empty place: a second erasing would remove this mark.
  mark("YYYY");
  ASSERT_EQ(PrvNullKeyProcedure(0), SVC_OK);
  EXPECT_NE(row().find("YYYY"), std::string::npos) << "erased once";
  ASSERT_EQ(PrvCloseHeader(), SVC_OK);
}

}  // namespace
