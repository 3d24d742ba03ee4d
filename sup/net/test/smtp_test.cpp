// Mail client against a loopback SMTP server of the test's own: the dialogue in its order, the
// header lines, dot-stuffing, the status of a refusal at each step, time-outs, and the texts
// that are refused before any connection is made.
#include "sup/smtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_points.h"
#include "global_int.h"
#include "handle_fixture.h"
#include "kernel_tree.h"
#include "mailbox.h"
#include "script_server.h"
#include "smtp_int.h"
#include "sup/datetime.h"
#include "sup/format.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

using mailbox::Accepting;
using mailbox::Mailbox;
using mailbox::Replies;
using script_server::Server;

// Gives each test a started kernel tree on a free loopback port and a set mail time-out. Tests
// pair it with a scripted server whose records show what arrived: a complete dialogue leaves
// seven, namely HELO, MAIL, RCPT, DATA, the mail text, QUIT and the close, so index 4 is the mail
// itself.
class SmtpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 3000);
  }

  void TearDown() override {
    // The fault point lives outside the fixture and would keep its value for whatever test runs
    // next, so it goes back to 0. GoogleTest calls TearDown even when an ASSERT in SetUp failed.
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 0);
    tree_.Stop();
  }

  uint32_t Send(Server& server, const char* recipients, const char* subject, const char* body,
                const char* sender = "ops@example.test") {
    return SvcSendEmail("127.0.0.1", server.port(), sender, recipients, subject, body);
  }

  // Finds the first base64 encoded word in a mail and returns its bytes, which is how the tests
  // read the subject back. The mail must contain such a word. The 10 is the length of the
  // "=?UTF-8?B?" that opens it.
  static std::string Decoded(const std::string& data) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t begin = data.find("=?UTF-8?B?") + 10;
    size_t end = data.find("?=", begin);
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = begin; i < end && data[i] != '='; ++i) {
      // Each character adds six bits and a byte leaves once eight are there. For "V2": V is 21 and
      // 2 is 54, giving twelve bits; shifting right by 4 yields 0x57, "W", and four bits stay for
      // the next round. Old bits running off the top of the unsigned word do no harm, since at
      // most twelve are ever in use.
      bits = bits << 6 | static_cast<uint32_t>(kAlphabet.find(data[i]));
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>(bits >> count & 0xFF));
      }
    }
    return out;
  }

  kernel_tree::KernelTree tree_;
};

// The recipient list is split at semicolons, blanks and tabs around a name are trimmed and the
// empty entry in the middle is dropped. Each of the two names left gets a whole dialogue, hence 14
// records, with the second dialogue starting at record 7.
TEST_F(SmtpTest, OneDialoguePerRecipientInOrder) {
  Server server(2, Mailbox(Accepting()));
  ASSERT_EQ(Send(server, "  a@one.test ; ;\tb@two.test  ", "Weekly", "line 1\r\nline 2"), SVC_OK);
  server.Finish();
  std::vector<std::string> records = server.records();
  ASSERT_EQ(records.size(), 14u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string recipient = i == 0 ? "a@one.test" : "b@two.test";
    const std::string* r = &records[7 * i];
    // The HELO name is the part of the sender after the at sign.
    EXPECT_EQ(r[0], "HELO example.test\r\n");
    EXPECT_EQ(r[1], "MAIL FROM:<ops@example.test>\r\n");
    EXPECT_EQ(r[2], "RCPT TO:<" + recipient + ">\r\n");
    EXPECT_EQ(r[3], "DATA\r\n");
    EXPECT_EQ(r[5], "QUIT\r\n");
    EXPECT_EQ(r[6], "closed");
    const std::string& data = r[4];
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // Date is the first header.
    EXPECT_EQ(data.rfind("Date: ", 0), 0u) << data;
    char headers[1024];
    Txtsnprintf(headers, sizeof headers, "From: ops@example.test\r\nTo: %s\r\n", recipient.c_str());
    EXPECT_NE(data.find(headers), std::string::npos) << data;
    EXPECT_NE(data.find(SvcGetMessagePtr(0x28003C)), std::string::npos) << data;
    char id[128];
    SVC_GUID node = SvcGetGlobalDataEx()->nodeGuid;
    // The %g of Txtsnprintf takes a pointer to a GUID here, not a floating-point number as in
    // printf. The text built runs from the end of the message id over the blank line and the body
    // to the closing dot, so it also proves that nothing stands between them.
    Txtsnprintf(id, sizeof id, "@%g>\r\n\r\nline 1\r\nline 2\r\n.\r\n", &node);
    EXPECT_NE(data.find(id), std::string::npos) << data;
    // The start of the id line is checked apart from its end because the part between the bracket
    // and the at sign is not known to the test.
    EXPECT_NE(data.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_EQ(Decoded(data), "Weekly");
  }
}

// SMTP ends a mail with a line holding a single dot, so a body line that starts with a dot is sent
// with a second one in front. The third case shows that a bare line feed also begins a new line
// and is passed on unchanged; dots inside a line stay as they are.
TEST_F(SmtpTest, BodyLinesBeginningWithADotAreStuffed) {
  struct Case {
    const char* body;
    const char* sent;
  };
  const Case cases[] = {
      {".", "..\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {".x\n.y", "..x\n..y\r\n.\r\n"},
      {"no.dot.at start", "no.dot.at start\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Server server(1, Mailbox(Accepting()));
    ASSERT_EQ(Send(server, "a@one.test", "s", c.body), SVC_OK);
    server.Finish();
    std::vector<std::string> records = server.records();
    ASSERT_EQ(records.size(), 7u);
    const std::string& data = records[4];
    // The first blank line ends the headers; skipping its four bytes leaves the body as sent,
    // terminator included.
    std::string sent = data.substr(data.find("\r\n\r\n") + 4);
    EXPECT_EQ(sent, c.sent);
  }
}

// A sender without an at sign serves whole as the HELO name. The greeting has two lines, the first
// marked by "220-" as continued; a client that stopped there would take the second line for the
// answer to HELO.
TEST_F(SmtpTest, SenderWithoutAtSignIsTheHeloDomainAndTwoLineGreeting) {
  Replies replies = Accepting();
  replies["greeting"] = "220-first greeting line\r\n220 second greeting line\r\n";
  Server server(1, Mailbox(replies));
  ASSERT_EQ(Send(server, "a@one.test", "s", "b", "backup-node"), SVC_OK);
  server.Finish();
  ASSERT_GE(server.records().size(), 2u);
  EXPECT_EQ(server.records()[0], "HELO backup-node\r\n");
  EXPECT_EQ(server.records()[1], "MAIL FROM:<backup-node>\r\n");
}

// Replaces one reply of an accepting server at a time. Code 552 has a status of its own, both
// after RCPT and after the mail text, while the other refusals share one. The whole send ends at
// the first refusal, so the second recipient never gets a connection.
TEST_F(SmtpTest, RefusalAtEachStepGivesItsStatus) {
  struct Case {
    const char* step;
    const char* reply;
    uint32_t status;
    // A refused RCPT counts 3, for HELO, MAIL and RCPT; a refusal at END counts 5, because the
    // mail text is a record too.
    size_t commands;  // command records before the close
  };
  const Case cases[] = {
      {"greeting", "554 go away\r\n", SVC_SMTP_UNEXPECTED, 0},
      {"HELO", "501 bad domain\r\n", SVC_SMTP_UNEXPECTED, 1},
      {"MAIL", "451 try later\r\n", SVC_SMTP_UNEXPECTED, 2},
      {"RCPT", "550 no such user\r\n", SVC_SMTP_UNEXPECTED, 3},
      {"RCPT", "552 mailbox full\r\n", SVC_MAIL_552, 3},
      {"DATA", "421 closing\r\n", SVC_SMTP_UNEXPECTED, 4},
      {"END", "552 too large\r\n", SVC_MAIL_552, 5},
      {"END", "554 rejected\r\n", SVC_SMTP_UNEXPECTED, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.reply);
    Replies replies = Accepting();
    replies[c.step] = c.reply;
    Server server(2, Mailbox(replies));
    EXPECT_EQ(Send(server, "a@one.test;b@two.test", "s", "body"), c.status);
    // Stop takes the place of Finish here, as the second of the two connections the server is set
    // up for never comes.
    server.Stop();
    std::vector<std::string> records = server.records();
    EXPECT_EQ(server.accepted(), 1u) << "the second recipient is not tried";
    ASSERT_EQ(records.size(), c.commands + 1);
    EXPECT_EQ(records.back(), "closed") << "no QUIT after a refusal";
  }
}

// A port without a listener, a server that never greets and a dialogue that breaks off at MAIL all
// give the same connect status. The first also has to leave exactly one failure line in the trace.
TEST_F(SmtpTest, BrokenOrSilentServerGives203) {
  handle_fixture::TraceLines lines;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines);
  uint32_t port = kernel_tree::FreePort();
  EXPECT_EQ(SvcSendEmail("127.0.0.1", port, "ops@example.test", "a@one.test", "s", "b"),
            SVC_MAIL_CONNECT);
  EXPECT_EQ(lines.Matching("Sup: Failed to send email").size(), 1u);

  // Lowered from the fixture's 3000 so that the waits for a silent server end soon.
  fault_points::SetValue(kPrvSmtpTimeoutPoint, 200);
  Server silent(1, Mailbox({}));
  EXPECT_EQ(Send(silent, "a@one.test", "s", "b"), SVC_MAIL_CONNECT);

  Replies closing = Accepting();
  closing["MAIL"] = "";
  Server early(1, Mailbox(closing));
  EXPECT_EQ(Send(early, "a@one.test", "s", "b"), SVC_MAIL_CONNECT);
  // The sink points at the local trace lines, so it must be taken off before they go out of scope.
  // The checks above are all EXPECTs, which do not leave the test early.
  PrvSetTraceSink(nullptr, nullptr);
}

// A missing server, port or sender is a setup error, whereas null recipients or a null body count
// as success with nothing sent. Line breaks in sender, recipients or subject are refused because
// they would let a text add commands or headers of its own, and so are a 256-character recipient
// and a 313-character sender.
TEST_F(SmtpTest, TextsThatCouldBreakALineAreRefusedBeforeConnecting) {
  struct Case {
    const char* server;
    uint32_t port;
    const char* sender;
    const char* recipients;
    const char* subject;
    const char* body;
    uint32_t status;
  };
  std::string longList(256, 'x');
  std::string longSender = std::string(300, 's') + "@example.test";
  const Case cases[] = {
      {"", 25, "a@b", "c@d", "s", "b", SVC_MAIL_SETUP},
      {nullptr, 25, "a@b", "c@d", "s", "b", SVC_MAIL_SETUP},
      {"127.0.0.1", 0, "a@b", "c@d", "s", "b", SVC_MAIL_SETUP},
      {"127.0.0.1", 25, "", "c@d", "s", "b", SVC_MAIL_SETUP},
      {"127.0.0.1", 25, "a@b", nullptr, "s", "b", SVC_OK},
      {"127.0.0.1", 25, "a@b", "c@d", "s", nullptr, SVC_OK},
      {"127.0.0.1", 25, "a@b\r\nRCPT TO:<x@y>", "c@d", "s", "b", SVC_BAD_ARGUMENT},
      {"127.0.0.1", 25, "a@b", "c@d>\r\nDATA", "s", "b", SVC_BAD_ARGUMENT},
      {"127.0.0.1", 25, "a@b", "c@d", "s\nBcc: x@y", "b", SVC_BAD_ARGUMENT},
      {"127.0.0.1", 25, "a@b", longList.c_str(), "s", "b", SVC_BAD_ARGUMENT},
      {"127.0.0.1", 25, longSender.c_str(), "c@d", "s", "b", SVC_BAD_ARGUMENT},
  };
  handle_fixture::TraceLines lines;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines);
  for (const Case& c : cases) {
    EXPECT_EQ(SvcSendEmail(c.server, c.port, c.sender, c.recipients, c.subject, c.body), c.status);
  }
  // The statuses alone do not tell whether a dialogue was begun; the empty trace does, for the
  // successful cases as well.
  EXPECT_TRUE(lines.Matching("Smt: Send").empty()) << "nothing may have been sent";
  PrvSetTraceSink(nullptr, nullptr);
}

// One single-byte letter and 450 two-byte ones make 901 bytes. The mail keeps 749 of them, the
// letter and 374 whole pairs; one byte more would split a pair and leave invalid UTF-8.
TEST_F(SmtpTest, LongSubjectIsCutAtAWholeCharacter) {
  std::string subject = "a";
  while (subject.size() < 900) subject += "\xC3\xA9";  // two bytes each
  Server server(1, Mailbox(Accepting()));
  ASSERT_EQ(Send(server, "a@one.test", subject.c_str(), "b"), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 7u);
  std::string decoded = Decoded(server.records()[4]);
  EXPECT_EQ(decoded, subject.substr(0, 749));
  // The encoded word must still be closed after the cut.
  EXPECT_NE(server.records()[4].find("?=\r\n"), std::string::npos);
}

TEST_F(SmtpTest, StreamIsMailedWithItsTitle) {
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream), SVC_OK);
  ASSERT_EQ(SvcSetStreamTitle(stream, "Nightly job \xE2\x9C\x93"), SVC_OK);
  ASSERT_EQ(SvcStreamOutput(stream, "%s", "all files saved"), SVC_OK);
  const char* text = nullptr;
  ASSERT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
  // Copied while the stream exists, since the stream is released before the comparison.
  std::string expected = text;
  Server server(1, Mailbox(Accepting()));
  EXPECT_EQ(
      SvcSendEmailStream("127.0.0.1", server.port(), "ops@example.test", "a@one.test", stream),
      SVC_OK);
  EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 7u);
  const std::string data = server.records()[4];
  EXPECT_EQ(Decoded(data), "Nightly job \xE2\x9C\x93");
  EXPECT_NE(data.find("\r\n\r\n" + expected), std::string::npos) << data;
  // The handle was released above, so the call has to fail.
  EXPECT_NE(SvcSendEmailStream("127.0.0.1", server.port(), "a@b", "c@d", stream), SVC_OK);
}

// Runs without the fixture, since the line reader and the reply check work only on the caller's
// buffer. The check accepts a continued line as well as a final one. The 300-digit line is stored
// cut to 255 characters, yet it ends only at its line feed.
TEST(SmtpReply, LinesAndCodes) {
  struct Case {
    std::string bytes;
    const char* code;
    std::string line;
    uint32_t status;
  };
  const Case cases[] = {
      {"250 ok\r\n", "250", "250 ok\r\n", SVC_OK},
      {"250-more\r\n", "250", "250-more\r\n", SVC_OK},
      {"552 full\r\n", "250", "552 full\r\n", SVC_MAIL_552},
      {"25\r\n", "250", "25\r\n", SVC_SMTP_UNEXPECTED},
      {"", "220", "", SVC_SMTP_UNEXPECTED},
      {std::string(300, '2') + "\n", "222", std::string(255, '2'), SVC_OK},
  };
  for (const Case& c : cases) {
    PRV_SMTP_LINE line;
    PrvSmtpLineStart(&line);
    bool ended = false;
    // Each byte overwrites the answer, so what counts is whether the last one ended the line.
    for (char byte : c.bytes) ended = PrvSmtpLineAdd(&line, static_cast<uint8_t>(byte));
    EXPECT_EQ(ended, !c.bytes.empty());
    EXPECT_EQ(std::string(line.text), c.line);
    EXPECT_EQ(PrvSmtpCheckReply(line.text, c.code), c.status);
  }
  PRV_SMTP_LINE endless;
  PrvSmtpLineStart(&endless);
  size_t count = 0;
  while (!PrvSmtpLineAdd(&endless, 'x')) ++count;
  // The loop counts the bytes that did not end the line; the one that did makes up the difference.
  // A peer that never sends a line feed is thus stopped at the limit.
  EXPECT_EQ(count + 1, PRV_SMTP_REPLY_LIMIT);
}

// The fields are local time, converted to a time value and formatted from that alone, so the
// weekday is worked out from the date: 5 March 2024 was a Tuesday. Day, hour, minute and second
// are padded to two digits.
TEST_F(SmtpTest, DateLineFollowsTheMailForm) {
  struct Case {
    _tagSYSDATETIME fields;
    const char* expected;
  };
  const Case cases[] = {
      {{2024, 3, 5, 7, 8, 9, 0, 0}, "Date: Tue, 05 Mar 2024 07:08:09 "},
      {{1999, 12, 31, 23, 59, 58, 0, 0}, "Date: Fri, 31 Dec 1999 23:59:58 "},
      {{2023, 1, 1, 0, 0, 0, 0, 0}, "Date: Sun, 01 Jan 2023 00:00:00 "},
  };
  char zone[16];
  // The offset is fetched once and expected on each line, whatever its date. Its five characters
  // are a sign and four digits.
  ASSERT_EQ(SvcGetUtcBiasTimeString(sizeof zone, zone), SVC_OK);
  ASSERT_EQ(strlen(zone), 5u);
  for (const Case& c : cases) {
    uint32_t time = 0;
    ASSERT_EQ(SvcConvertFromLocalTime(&c.fields, &time), SVC_OK);
    char line[128];
    ASSERT_EQ(PrvSmtpFormatDate(time, sizeof line, line), SVC_OK);
    EXPECT_EQ(std::string(line), std::string(c.expected) + zone + "\r\n");
  }
}

}  // namespace
