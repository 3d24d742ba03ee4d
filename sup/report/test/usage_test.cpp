// Usage statistics report: the enciphered hex form and its DES known answers, the request
// target, and the report posted to an HTTP endpoint of the test's own with each kind of answer.
#include "sup/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_points.h"
#include "handle_fixture.h"
#include "http_int.h"
#include "kernel_tree.h"
#include "script_server.h"
#include "sup/des.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "usage_int.h"

namespace {

using script_server::Connection;
using script_server::Server;

using Key = uint8_t[PRV_STATS_KEY_BYTES];
const Key kDefaultKey = {'T', 'e', 'l', 'v', 'R', 'B', 'o', 'k'};

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// The expected cipher text: blank padding to a multiple of 8, at least one blank, block by block.
std::string Expected(const Key& key, std::string text) {
  text.append(8 - text.size() % 8, ' ');
  std::string out;
  for (size_t at = 0; at < text.size(); at += 8) {
    uint8_t block[8];
    SvcEncryptDes(key, reinterpret_cast<const uint8_t*>(text.data() + at), block);
    out += Hex(block, 8);
  }
  return out;
}

std::string Encrypted(const Key& key, const std::string& text) {
  char* hex = nullptr;
  EXPECT_EQ(PrvStatsEncrypt(key, text.c_str(), &hex), SVC_OK);
  std::string out = hex != nullptr ? hex : "";
  EXPECT_EQ(SvcReleaseMemory(hex), SVC_OK);
  return out;
}

class UsageTest : public testing::Test {
 protected:
  void SetUp() override {
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines_);
    fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 3000);
    fault_points::SetValue(kPrvHttpRetryPausePoint, 10);
    const uint8_t address[PRV_STATS_HARDWARE_BYTES] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
    PrvSetStatsHardwareAddress(address);
  }

  void TearDown() override {
    ExpectNoContexts();
    tree_.Stop();
    fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 0);
    fault_points::SetValue(kPrvHttpRetryPausePoint, 0);
    const uint8_t none[PRV_STATS_HARDWARE_BYTES] = {};
    PrvSetStatsHardwareAddress(none);
    PrvSetTraceSink(nullptr, nullptr);
  }

  static void ExpectNoContexts() {
    uint32_t contexts = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_HTTP, &contexts), SVC_OK);
    EXPECT_EQ(contexts, 0u);
  }

  void Start(const std::string& server, const std::string& more = "") {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort()) +
                              "[statistics]\nserver=" + server + "\n" + more),
              SVC_OK);
  }

  static std::string Target(const Key& key) {
    return "/cgi-bin/stats.cgi?product=" + Expected(key, "qtv") +
           "&mac_addr=" + Expected(key, "00:1b:21:3c:4d:5e");
  }

  kernel_tree::KernelTree tree_;
  handle_fixture::TraceLines lines_;
};

TEST_F(UsageTest, DesKnownAnswerAndPadding) {
  Start("127.0.0.1:1");
  const Key key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const std::string block = "\x01\x23\x45\x67\x89\xAB\xCD\xEF";
  uint8_t blanks[8];
  const uint8_t eight[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  SvcEncryptDes(key, eight, blanks);
  EXPECT_EQ(Encrypted(key, block), "85e813540f0ab405" + Hex(blanks, 8));

  struct Case {
    size_t length;
    size_t digits;
  };
  const Case cases[] = {{0, 16}, {3, 16}, {7, 16}, {8, 32}, {16, 48}, {17, 48}};
  for (const Case& c : cases) {
    std::string text(c.length, 'r');
    std::string hex = Encrypted(kDefaultKey, text);
    EXPECT_EQ(hex.size(), c.digits) << c.length;
    EXPECT_EQ(hex, Expected(kDefaultKey, text)) << c.length;
  }
}

TEST_F(UsageTest, RequestTargetNamesProductAndHardwareAddress) {
  Start("127.0.0.1:1");
  char target[PRV_STATS_TARGET_BYTES];
  ASSERT_EQ(PrvStatsRequestTarget(kDefaultKey, sizeof target, target), SVC_OK);
  EXPECT_EQ(target, Target(kDefaultKey));
  EXPECT_EQ(Expected(kDefaultKey, "qtv").size(), 16u);
  char small[64] = "stale";
  EXPECT_EQ(PrvStatsRequestTarget(kDefaultKey, sizeof small, small), SVC_BUFFER_TOO_SMALL);
  EXPECT_STREQ(small, "");
}

TEST_F(UsageTest, ReportIsPostedEnciphered) {
  Server server(1, script_server::HttpAnswering({"HTTP/1.0 200 OK\r\n\r\n"}));
  Start(server.address());
  ASSERT_EQ(SvcEnableMessage(PRV_TRACE_STATS), SVC_OK);
  const std::string report = "jobs=12;bytes=34";
  ASSERT_EQ(report.size(), 16u);
  EXPECT_EQ(SvcSendStatsString(report.c_str()), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 1u);
  const std::string request = server.records()[0];
  std::string hex = Expected(kDefaultKey, report);
  ASSERT_EQ(hex.size(), 48u);
  EXPECT_EQ(
      request.rfind("POST " + Target(kDefaultKey) + " HTTP/1.0\r\nHost: " + server.address(), 0),
      0u)
      << request;
  EXPECT_NE(request.find("Content-Type: application/x-qtv\r\nContent-Length: 48\r\n\r\n" + hex),
            std::string::npos)
      << request;
  EXPECT_EQ(lines_.Matching("Stats: Stats request " + Target(kDefaultKey)).size(), 1u);
  EXPECT_EQ(lines_.Matching("Encrypted statistics to be sent:").size(), 1u);
  EXPECT_EQ(lines_.Matching(hex).size(), 1u);
  EXPECT_TRUE(lines_.Matching("TelvRBok").empty());
}

TEST_F(UsageTest, LargeReportIsTracedOnlyByItsNotice) {
  Server server(1, script_server::HttpAnswering({"HTTP/1.0 200 OK\r\n\r\n"}));
  Start(server.address());
  ASSERT_EQ(SvcEnableMessage(PRV_TRACE_STATS), SVC_OK);
  std::string report(16260, 'z');  // 16264 enciphered bytes: exactly the limit in digits
  ASSERT_EQ(Expected(kDefaultKey, report).size(), PRV_STATS_LOG_LIMIT + 15u);
  EXPECT_EQ(SvcSendStatsString(report.c_str()), SVC_OK);
  EXPECT_EQ(lines_.Matching("Encrypted Stats are too large to log").size(), 1u);
  EXPECT_TRUE(lines_.Matching("Encrypted statistics to be sent:").empty());
}

TEST_F(UsageTest, AnswersOtherThan200Give189) {
  const char* replies[] = {"HTTP/1.0 204 No Content\r\n\r\n", "HTTP/1.0 500 Oops\r\n\r\n"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    if (reply != replies[0]) tree_.Stop();
    Server server(1, script_server::HttpAnswering({reply}));
    Start(server.address());
    EXPECT_EQ(SvcSendStatsString("r"), SVC_STATS_REFUSED);
    std::string code = std::string(reply).substr(9, 3);
    EXPECT_EQ(lines_.Matching("Stats: Failed to interpret valid 200 response code " + code).size(),
              1u);
  }
}

TEST_F(UsageTest, StatisticsKeyIsASetting) {
  Server server(1, script_server::HttpAnswering({"HTTP/1.0 200 OK\r\n\r\n"}));
  Start(server.address(), "key=OtherKey\n");
  const Key other = {'O', 't', 'h', 'e', 'r', 'K', 'e', 'y'};
  EXPECT_EQ(SvcSendStatsString("report"), SVC_OK);
  server.Finish();
  ASSERT_EQ(server.records().size(), 1u);
  EXPECT_NE(server.records()[0].find("\r\n\r\n" + Expected(other, "report")), std::string::npos);
  EXPECT_NE(server.records()[0].find(Target(other)), std::string::npos);
  ExpectNoContexts();
  tree_.Stop();

  Server unused(1, script_server::HttpAnswering({"HTTP/1.0 200 OK\r\n\r\n"}));
  Start(unused.address(), "key=short\n");
  EXPECT_EQ(SvcSendStatsString("report"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(unused.accepted(), 0u);
}

TEST_F(UsageTest, UnreachableServerGivesTheConnectStatus) {
  Start("127.0.0.1:" + std::to_string(kernel_tree::FreePort()));
  EXPECT_EQ(SvcSendStatsString("report"), SVC_CONNECT_FAILED);
}

TEST_F(UsageTest, NothingIsSentWhileNoServerIsSet) {
  Start("");
  EXPECT_EQ(SvcSendStatsString("report"), SVC_NOT_HANDLED);
  EXPECT_EQ(lines_.Matching("No statistics server is set").size(), 1u);
  EXPECT_TRUE(lines_.Matching("Stats: Stats request").empty());
  ExpectNoContexts();
}

}  // namespace
