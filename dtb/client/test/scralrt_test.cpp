// Tests of the script module and class "alrtObj" against the catalog service in the test's
// process: alerts raised through the catalog client's own calls are listed by a script,
// read, and answered with the responses they offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtb/alert.h"
#include "dtb/class.h"
#include "scr/status.h"
#include "script_fixture.h"

namespace {

// Each test raises alerts from C++ through CatalogView(), then runs a script that works on them
// through the connection "c". What the script notes comes back as strings and is compared in
// order, so one added or missing note shifts the later ones.
class AlertScriptTest : public script_fixture::ScriptClassTest {
 protected:
  // An alert naming "Ada" alone, which the catalog's login may see.
  SVC_HANDLE Raise(uint32_t code, uint32_t flags) {
    // Zeroed, so the second and third object ids stay 0; the test of the entry's objects relies on
    // that to read empty names.
    _tagDTBALERT_RQU record{};
    record.code = code;
    record.flags = flags;
    record.objectIds[0] = ada_;
    SVC_HANDLE alert = 0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A failed raise is reported and the test goes on with whatever handle was left.
    EXPECT_EQ(EntRaiseAlert(CatalogView(), &record, &alert), SVC_OK);
    return alert;
  }

  // Runs the body after "a" has been made and given the connection.
  std::vector<std::string> Script(const std::string& body, const std::string& declarations = "") {
    // The st() after use() notes a status of its own, so the expected list of every Script() call
    // starts with an extra "0".
    return Notes("a = new(); a.use(c); st();\n" + body, declarations);
  }

  // Only declares "a"; Script() constructs it. Tests that need more variables wrap this in
  // std::string first, because an array and a literal cannot be joined with +.
  static constexpr char kAlert[] = "object a(\"alrtObj\");";
};

TEST_F(AlertScriptTest, TheListHoldsTheFirst256AlertsThatAreNotInternal) {
  // Status of use(), status of generateAlertList(), then the count.
  std::vector<std::string> expected = {"0", "0", "256"};
  uint32_t listed = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    // Of the 300 alerts, 43 are internal (i = 3, 10, ... 297), which leaves 257. That is one more
    // than the list holds: the last code listed is 5298 and 5299 is dropped.
    const bool internal = i % 7 == 3;
    Raise(5000 + i, DTB_ALERT_WARNING | (internal ? uint32_t{DTB_ALERT_SILENT} : 0u));
    if (!internal && listed < 256) {
      expected.push_back(std::to_string(5000 + i));
      ++listed;
    }
  }
  // One refusal for index 256, just past the last entry, and one for the negative index.
  expected.push_back(std::to_string(SCR_BAD_ADDRESS));
  expected.push_back(std::to_string(SCR_BAD_ADDRESS));
  EXPECT_EQ(Script("a.generateAlertList(); st(); num(a.getAlertCount());"
                   " while (i < a.getAlertCount()) { num(a.getAlertCode(i)); i++; }"
                   " a.getAlertCode(256); st(); a.getAlertFlags(0 - 1); st();",
                   std::string(kAlert) + " number i;"),
            expected);
}

TEST_F(AlertScriptTest, AnEntryCarriesTheAlertsFlagsTimeAndObjects) {
  const uint32_t flags = DTB_ALERT_ERROR | DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_CANCEL;
  const SVC_HANDLE alert = Raise(4242, flags);
  // Flags and time are read back from the catalog, so the script is compared with what is stored
  // there and not with what was passed in.
  _tagDTBALERT_RQU raised{};
  ASSERT_EQ(EntGetAlertRequest(CatalogView(), alert, &raised), SVC_OK);
  // "name" and "kind" are set to "x" and 7 before the second object is read, so "[]" and 0 prove
  // that the call overwrote them. The brackets make an empty name visible. The calls without
  // "kind" show that this argument may be left out.
  EXPECT_EQ(Script("a.generateAlertList(); num(a.getAlertFlags(0)); num(a.getAlertTime(0));"
                   " a.getAlertObject1(0, name, kind); st(); note(name); num(kind);"
                   " a.getAlertObject1(0, name); st(); note(name);"
                   " name = \"x\"; kind = 7; a.getAlertObject2(0, name, kind); st(); note(\"[\" + "
                   "name + \"]\");"
                   " num(kind); a.getAlertObject3(0, name); st(); note(\"[\" + name + \"]\");",
                   std::string(kAlert) + " string name; number kind;"),
            (std::vector<std::string>{"0", std::to_string(static_cast<int32_t>(raised.flags)),
                                      std::to_string(raised.timeRaised), "0", "Ada",
                                      std::to_string(CNT_WORKGROUP), "0", "Ada", "0", "[]", "0",
                                      "0", "[]"}));
  // Without this, a time of 0 on both sides would pass the comparison above.
  EXPECT_NE(raised.timeRaised, 0u);
}

TEST_F(AlertScriptTest, OnlyAnOfferedResponseAnswersAndOnlyOnce) {
  const SVC_HANDLE alert =
      Raise(4243, DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_CONTINUE | DTB_ALERT_CANCEL);
  _tagDTBALERT_RQU none{};
  // The status for identity 0 is taken from the catalog itself; the second respond() to an
  // answered entry is expected to return the same one.
  const uint32_t identityZero = EntGetAlertRequest(CatalogView(), 0, &none);
  ASSERT_NE(identityZero, SVC_OK) << "identity 0 names no alert";
  const uint32_t repliesBefore = Served(DTB_REQUEST_ALERT_REPLY);
  // The alert offers continue and cancel, so AF_RETRY is not among its responses, yet respond()
  // still reports 0. Only the request counter and the missing reply show that nothing was sent.
  ASSERT_EQ(Script("a.generateAlertList(); num(a.getAlertCount()); a.respond(0, AF_RETRY); st();",
                   kAlert),
            (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(Served(DTB_REQUEST_ALERT_REPLY), repliesBefore)
      << "a response not offered sends nothing";
  DTBALERT_RPL reply{};
  // This read raises the same counter, so it has to come after the check above, and the next
  // baseline has to be taken after it.
  EXPECT_EQ(EntGetAlertReply(CatalogView(), alert, &reply), DTB_STATUS_NO_REPLY_YET);
  // The catalog serves replies and reads of a reply through one request.
  const uint32_t readsBefore = Served(DTB_REQUEST_ALERT_REPLY);
  // The three statuses are the accepted answer, the repeat on the same entry, and index 1 in a
  // list of one.
  EXPECT_EQ(Script("a.generateAlertList(); a.respond(0, AF_CANCEL); st();"
                   " a.respond(0, AF_CANCEL); st(); a.respond(1, AF_CANCEL); st();",
                   kAlert),
            (std::vector<std::string>{"0", "0", std::to_string(identityZero),
                                      std::to_string(SCR_BAD_ADDRESS)}));
  EXPECT_EQ(Served(DTB_REQUEST_ALERT_REPLY), readsBefore + 1) << "one reply for two responds";
  ASSERT_EQ(EntGetAlertReply(CatalogView(), alert, &reply), SVC_OK);
  EXPECT_EQ(reply.value, uint32_t{DTB_ALERT_CANCEL});
  EXPECT_EQ(Script("a.generateAlertList(); st(); num(a.getAlertCount());", kAlert),
            (std::vector<std::string>{"0", "0", "0"}))
      << "an answered alert is no longer open";
}

// Two lists of the same alert: the second "respond" reads the request, sees it answered, and
// sends nothing.
TEST_F(AlertScriptTest, AnAlertAnsweredThroughAnotherListGetsNoSecondReply) {
  const SVC_HANDLE alert = Raise(4244, DTB_ALERT_EXPECTS_REPLY | DTB_ALERT_RETRY);
  const uint32_t repliesBefore = Served(DTB_REQUEST_ALERT_REPLY);
  // Both lists are built before the first respond(), so "b" still holds the alert as open and its
  // count stays 1 after "a" has answered.
  EXPECT_EQ(Script("b = new(); b.use(c); a.generateAlertList(); b.generateAlertList();"
                   " a.respond(0, AF_RETRY); st(); num(b.getAlertCount()); b.respond(0, AF_RETRY);"
                   " st();",
                   std::string(kAlert) + " object b(\"alrtObj\");"),
            (std::vector<std::string>{"0", "0", "1", "0"}));
  // Compared before EntGetAlertReply below, which would add to the counter.
  EXPECT_EQ(Served(DTB_REQUEST_ALERT_REPLY), repliesBefore + 1);
  DTBALERT_RPL reply{};
  ASSERT_EQ(EntGetAlertReply(CatalogView(), alert, &reply), SVC_OK);
  EXPECT_EQ(reply.value, uint32_t{DTB_ALERT_RETRY});
}

TEST_F(AlertScriptTest, EveryMemberButUseNeedsAConnection) {
  const char* members[] = {
      "a.generateAlertList();",   "a.refreshAlertList();",    "a.getAlertCode(0);",
      "a.getAlertFlags(0);",      "a.getAlertObject1(0, n);", "a.getAlertObject2(0, n, k);",
      "a.getAlertObject3(0, n);", "a.getAlertTime(0);",       "a.getAlertCount();",
      "a.respond(0, 1);",
  };
  for (const char* member : members) {
    // Each member gets a fresh script whose use() without an argument succeeds but leaves no
    // connection, so the only failure noted can come from the member itself.
    EXPECT_EQ(Run(std::string("error main() { object a(\"alrtObj\") = new(); string n; number k;"
                              " a.use(); st(); ") +
                      member + " st(); return 0; }",
                  false),
              SVC_OK)
        << member;
    EXPECT_EQ(notes_, (std::vector<std::string>{"0", "2540"})) << member;
  }
  // Notes() is called directly because Script() would already have given "a" the connection. The
  // count fails after the refused use(o), and again once use() has dropped "c".
  EXPECT_EQ(Notes("a = new(); a.use(o); st(); a.getAlertCount(); st();"
                  " a.use(c); st(); a.use(); a.getAlertCount(); st();",
                  kAlert),
            (std::vector<std::string>{std::to_string(SCR_BAD_ADDRESS), "2540", "0", "2540"}))
      << "use takes only a catalog connection; without an argument it lets it go";
}

TEST_F(AlertScriptTest, TheModuleNamesTheFlagsAndResponses) {
  EXPECT_EQ(Run("error main() { num(AF_OK); num(AF_RETRY); num(AF_CANCEL); num(AF_INFO);"
                " num(AF_WARNING); num(AF_ERROR); num(AF_NEEDS_RESPONSE);"
                " num(AF_RESPONSE_AVAILABLE); num(AF_INTERNAL); return 0; }",
                false),
            SVC_OK);
  // Responses take bits 0 to 2, severities bits 16 to 18 and the remaining flags bits 24 to 26, so
  // they can be combined without overlap. The numbers are written out, so a changed constant fails
  // here even if script and catalog still agree.
  EXPECT_EQ(notes_, (std::vector<std::string>{"1", "2", "4", "65536", "131072", "262144",
                                              "16777216", "33554432", "67108864"}));
}

}  // namespace
