// HTTP client against a loopback server of the test's own: the request bytes, retries on 504,
// header loading across buffer steps, header field parsing, bodies by length or to the close,
// and the refusals of what the server gets wrong.
#include "sup/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault_points.h"
#include "handle_fixture.h"
#include "http_int.h"
#include "kernel_tree.h"
#include "script_server.h"
#include "sup/handle.h"
#include "sup/kernel.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace {

using script_server::Connection;
using script_server::Server;

class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 3000);
    fault_points::SetValue(kPrvHttpRetryPausePoint, 20);
    ASSERT_EQ(SvcHttpAllocateContext(&http_), SVC_OK);
  }

  void TearDown() override {
    if (http_ != 0) {
      EXPECT_EQ(SvcHttpReleaseContext(http_), SVC_OK);
    }
    uint32_t contexts = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_HTTP, &contexts), SVC_OK);
    EXPECT_EQ(contexts, 0u);
    server_.reset();
    fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 0);
    fault_points::SetValue(kPrvHttpRetryPausePoint, 0);
    tree_.Stop();
  }

  // A server answering each connection with the next reply; the context connected to it.
  void Serve(std::vector<std::string> replies, size_t connections = 1) {
    server_ =
        std::make_unique<Server>(connections, script_server::HttpAnswering(std::move(replies)));
    ASSERT_EQ(SvcHttpConnect(http_, server_->address().c_str()), SVC_OK);
  }

  std::string Header() {
    const char* header = nullptr;
    EXPECT_EQ(SvcHttpGetResponseBuffer(http_, HTTP_BUFFER_HEADER, &header), SVC_OK);
    return header != nullptr ? header : "";
  }

  static std::string UserAgent() {
    char text[HTTP_ADDRESS_BYTES] = "$product$";
    EXPECT_EQ(SvcExpandString(sizeof text, text), SVC_OK);
    return text;
  }

  kernel_tree::KernelTree tree_;
  SVC_HANDLE http_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpTest, RequestsGoOutByteForByte) {
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    const char* body;
    std::string tail;  // after the User-Agent line
  };
  const Case cases[] = {
      {"GET", "/x", nullptr, nullptr, "\r\n"},
      {"POST", "/p?q=1", "application/x-qtv", "hello world!",
       "Content-Type: application/x-qtv\r\nContent-Length: 12\r\n\r\nhello world!"},
      {"PUT", "/t", "text/plain", nullptr, "Content-Type: text/plain\r\n\r\n"},
  };
  ASSERT_EQ(UserAgent().find('$'), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Serve({"HTTP/1.0 200 OK\r\n\r\n"});
    uint32_t length = c.body != nullptr ? static_cast<uint32_t>(strlen(c.body)) : 0;
    ASSERT_EQ(SvcHttpRequest(http_, c.method, c.path, c.type, length, c.body), SVC_OK);
    server_->Finish();
    std::string expected = std::string(c.method) + " " + c.path +
                           " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nUser-Agent: " + UserAgent() + "\r\n" + c.tail;
    ASSERT_EQ(server_->records().size(), 1u);
    EXPECT_EQ(server_->records()[0], expected);
  }
}

TEST_F(HttpTest, GetAndPostSendTheDocumentedLines) {
  Serve({"HTTP/1.0 200 OK\r\n\r\n"}, 2);
  std::string host = "Host: " + server_->address() + "\r\nUser-Agent: " + UserAgent() + "\r\n";
  ASSERT_EQ(SvcHttpGet(http_, "/x"), SVC_OK);
  ASSERT_EQ(SvcHttpConnect(http_, nullptr), SVC_OK);
  ASSERT_EQ(SvcHttpPost(http_, "/p", 12, "hello world!"), SVC_OK);
  uint32_t code = 0;
  EXPECT_EQ(SvcHttpGetResponseCode(http_, &code), SVC_OK);
  EXPECT_EQ(code, 200u);
  server_->Finish();
  std::vector<std::string> requests = server_->records();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /x HTTP/1.0\r\n" + host + "\r\n");
  EXPECT_EQ(requests[1], "POST /p HTTP/1.0\r\n" + host +
                             "Content-Type: application/x-qtv\r\nContent-Length: 12\r\n\r\n"
                             "hello world!");
}

TEST_F(HttpTest, RequestsThatCouldBreakTheirLinesAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    uint32_t length;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/x\r\nX-Injected: 1", nullptr, 0, nullptr},
      {"GET\n", "/x", nullptr, 0, nullptr},
      {"POST", "/x", "text/plain\r\nX: 1", 0, nullptr},
      {"POST", "/x", nullptr, 5, "four"},  // the length must be the body's
      {"POST", "/x", nullptr, 4, nullptr},
      {"GET", nullptr, nullptr, 0, nullptr},
  };
  Serve({"HTTP/1.0 200 OK\r\n\r\n"});
  for (const Case& c : cases) {
    EXPECT_EQ(SvcHttpRequest(http_, c.method, c.path, c.type, c.length, c.body), SVC_BAD_ARGUMENT);
  }
  ASSERT_EQ(SvcHttpRequest(http_, "GET", "/ok", nullptr, 0, nullptr), SVC_OK);
  server_->Finish();
  ASSERT_EQ(server_->records().size(), 1u);
  EXPECT_EQ(server_->records()[0].rfind("GET /ok HTTP/1.0\r\n", 0), 0u);
}

TEST_F(HttpTest, RetriesWhileTheGatewayTimesOut) {
  struct Case {
    size_t timeouts;
    uint32_t code;
    size_t asked;
  };
  const Case cases[] = {{5, 200, 6}, {6, 504, 6}, {0, 200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeouts);
    std::vector<std::string> replies(c.timeouts, "HTTP/1.0 504 Gateway Timeout\r\n\r\n");
    replies.push_back("HTTP/1.0 200 OK\r\n\r\n");
    Serve(replies, c.asked);
    EXPECT_EQ(SvcHttpGet(http_, "/r"), SVC_OK);
    uint32_t code = 0;
    EXPECT_EQ(SvcHttpGetResponseCode(http_, &code), SVC_OK);
    EXPECT_EQ(code, c.code);
    server_->Finish();
    EXPECT_EQ(server_->records().size(), c.asked);
  }
}

TEST_F(HttpTest, HeaderEndsAreFoundAcrossBufferSteps) {
  for (size_t length : {511u, 512u, 513u, 1023u, 1024u, 1025u, 1536u}) {
    SCOPED_TRACE(length);
    std::string header = "HTTP/1.0 200 OK\r\nX-Pad: ";
    header += std::string(length - header.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(header.size(), length);
    Serve({header + "BODY"});
    ASSERT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
    EXPECT_EQ(Header(), header);
    char body[5] = {};
    EXPECT_EQ(SvcHttpReadBody(http_, 4, body), SVC_OK);
    EXPECT_STREQ(body, "BODY");
  }
}

TEST_F(HttpTest, OversizeHeaderIsRefused) {
  std::string endless = "HTTP/1.0 200 OK\r\n";
  while (endless.size() <= PRV_HTTP_HEADER_LIMIT) endless += "X-Filler: 0123456789abcdef\r\n";
  Serve({endless});
  EXPECT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_REPLY_TOO_LONG);
  const char* header = nullptr;
  EXPECT_EQ(SvcHttpGetResponseBuffer(http_, HTTP_BUFFER_HEADER, &header), SVC_BAD_ARGUMENT);
  EXPECT_EQ(header, nullptr);
}

TEST_F(HttpTest, ServerThatClosesOrNeverAnswers) {
  // Closed without a word: the request loads an empty header whose code is missing.
  Serve({""}, 7);
  EXPECT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
  uint32_t code = 7;
  EXPECT_EQ(SvcHttpGetResponseCode(http_, &code), SVC_HTTP_MISSING);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(SvcHttpConnect(http_, nullptr), SVC_OK);
  EXPECT_EQ(SvcHttpGet(http_, "/"), SVC_HTTP_MISSING);
  server_->Finish();
  EXPECT_EQ(server_->records().size(), 7u);

  // Never answering: the receive time-out ends the request.
  fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 200);
  fault_points::SetValue(kPrvHttpRetryPausePoint, 20);
  Server silent(1, [](Connection& connection, size_t) {
    std::string request;
    connection.Drain(&request);
  });
  ASSERT_EQ(SvcHttpConnect(http_, silent.address().c_str()), SVC_OK);
  EXPECT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_TIMEOUT);
  EXPECT_EQ(SvcHttpGetResponseCode(http_, &code), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpReleaseContext(http_), SVC_OK);  // closes, so the server's wait ends
  http_ = 0;
}

TEST_F(HttpTest, RefusedConnectIsTriedSixTimes) {
  std::string address = "127.0.0.1:" + std::to_string(kernel_tree::FreePort());
  fault_points::SetValue(kPrvHttpSocketTimeoutPoint, 3000);
  fault_points::SetValue(kPrvHttpRetryPausePoint, 60);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SvcHttpConnect(http_, address.c_str()), SVC_CONNECT_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 60));

  SVC_HANDLE other = 99;
  EXPECT_EQ(SvcHttpAllocateContextEx(address.c_str(), &other), SVC_CONNECT_FAILED);
  EXPECT_EQ(other, 0u);
  uint32_t contexts = 0;
  EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_HTTP, &contexts), SVC_OK);
  EXPECT_EQ(contexts, 1u) << "the failed context stays allocated";
  EXPECT_EQ(SvcHttpConnect(http_, nullptr), SVC_BAD_ARGUMENT) << "no address stored yet";
}

TEST_F(HttpTest, RedirectsGiveTheirLocation) {
  struct Case {
    const char* reply;
    uint32_t status;
    const char* location;
  };
  const Case cases[] = {
      {"HTTP/1.0 302 Found\r\nlocation:  http://b/y \r\n\r\n", SVC_OK, "http://b/y"},
      {"HTTP/1.0 301 Moved\r\nX-Note: Location: /z\r\nLocation: /a\r\n\r\n", SVC_OK, "/a"},
      {"HTTP/1.0 200 OK\r\nLocation: /c\r\n\r\n", SVC_BAD_ARGUMENT, ""},
      {"HTTP/1.0 404 Not Found\r\nLocation: /c\r\n\r\n", SVC_BAD_ARGUMENT, ""},
      {"HTTP/1.0 302 Found\r\nX-Note: Location: /z\r\n\r\n", SVC_HTTP_MISSING, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve({c.reply});
    ASSERT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
    char location[64] = "stale";
    EXPECT_EQ(SvcHttpGetRedirectUrl(http_, sizeof location, location), c.status);
    EXPECT_STREQ(location, c.location);
  }
}

TEST_F(HttpTest, NoHeaderLoadedGives36) {
  uint32_t code = 0;
  char text[8];
  const char* buffer = nullptr;
  EXPECT_EQ(SvcHttpGetResponseCode(http_, &code), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpGetHeaderTokenString(http_, "Server", sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpGetRedirectUrl(http_, sizeof text, text), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpGetResponseBuffer(http_, HTTP_BUFFER_HEADER, &buffer), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpLoadResponseBody(http_), SVC_BAD_ARGUMENT);
  EXPECT_NE(SvcHttpGetResponseCode(0x1234, &code), SVC_OK);
}

TEST_F(HttpTest, BodiesByLengthOrToTheClose) {
  struct Case {
    const char* name;
    std::string reply;
    uint32_t status;
    std::string body;
  };
  const Case cases[] = {
      {"counted", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789extra", SVC_OK,
       "0123456789"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nline one\r\n\r\nline two", SVC_OK,
       "line one\r\n\r\nline two"},
      {"empty", "HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", SVC_OK, ""},
      {"large", "HTTP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'),
       SVC_OK, std::string(70000, 'b')},
      {"short", "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nfive.", SVC_PEER_CLOSED, ""},
      {"chunked", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       SVC_NOT_SUPPORTED, ""},
      {"beyond the limit", "HTTP/1.0 200 OK\r\nContent-Length: 4000000000\r\n\r\nx",
       SVC_REPLY_TOO_LONG, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.reply});
    ASSERT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
    EXPECT_EQ(SvcHttpLoadResponseBody(http_), c.status);
    const char* body = nullptr;
    EXPECT_EQ(SvcHttpGetResponseBuffer(http_, HTTP_BUFFER_BODY, &body),
              c.status == SVC_OK ? SVC_OK : SVC_BAD_ARGUMENT);
    EXPECT_EQ(body != nullptr ? std::string(body) : "", c.body);
  }
}

TEST_F(HttpTest, ReadBodyKeepsToTheAnnouncedLength) {
  Serve({"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"});
  ASSERT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
  uint32_t length = 0;
  ASSERT_EQ(SvcHttpGetHeaderTokenNumber(http_, "Content-Length", &length), SVC_OK);
  ASSERT_EQ(length, 6u);
  char part[8] = {};
  EXPECT_EQ(SvcHttpReadBody(http_, 7, part), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcHttpReadBody(http_, 4, part), SVC_OK);
  EXPECT_STREQ(part, "abcd");
  EXPECT_EQ(SvcHttpReadBody(http_, 3, part), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcHttpLoadResponseBody(http_), SVC_OK);
  const char* rest = nullptr;
  ASSERT_EQ(SvcHttpGetResponseBuffer(http_, HTTP_BUFFER_BODY, &rest), SVC_OK);
  EXPECT_STREQ(rest, "ef");
  EXPECT_EQ(SvcHttpGetResponseBuffer(http_, 2, &rest), SVC_BAD_ARGUMENT);
}

TEST_F(HttpTest, LogResponseWritesTheHeaderWhenEnabled) {
  constexpr TRACE_MESSAGE kClass = 1949;
  handle_fixture::TraceLines lines;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &lines);
  Serve({"HTTP/1.0 200 OK\r\nServer: loop\r\n\r\n"});
  ASSERT_EQ(SvcHttpRequest(http_, "GET", "/", nullptr, 0, nullptr), SVC_OK);
  EXPECT_EQ(SvcHttpLogResponse(kClass, http_, "Reply %s%s%n"), SVC_OK);
  EXPECT_TRUE(lines.Matching("Server: loop").empty()) << "class not enabled";
  EXPECT_EQ(SvcEnableMessage(kClass), SVC_OK);
  EXPECT_EQ(SvcHttpLogResponse(kClass, http_, "Reply %s%s%n"), SVC_OK);
  EXPECT_EQ(lines.Matching("Reply %s%s%n").size(), 1u) << "the text is not a format";
  EXPECT_EQ(lines.Matching("Server: loop").size(), 1u);
  EXPECT_EQ(SvcDisableMessage(kClass), SVC_OK);
  PrvSetTraceSink(nullptr, nullptr);
}

// ---- The header parsers on their own ----

TEST(HttpHeaderParse, ResponseCodes) {
  struct Case {
    const char* header;
    uint32_t status;
    uint32_t code;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", SVC_OK, 200},
      {"HTTP/1.1   302\r\n\r\n", SVC_OK, 302},
      {"HTTP/1.0 504", SVC_OK, 504},
      {"HTTX/1.0 200 OK\r\n", SVC_HTTP_MISSING, 0},
      {"HTTP/1.0 20\r\n", SVC_HTTP_MISSING, 0},
      {"HTTP/1.0 2000 OK\r\n", SVC_HTTP_MISSING, 0},
      {"HTTP/1.0 000 Zero\r\n", SVC_HTTP_MISSING, 0},
      {"HTTP/1.0\r\n200 OK\r\n", SVC_HTTP_MISSING, 0},
      {"junk\r\nHTTP/1.0 200 OK\r\n", SVC_HTTP_MISSING, 0},
      {"", SVC_HTTP_MISSING, 0},
  };
  for (const Case& c : cases) {
    uint32_t code = 77;
    EXPECT_EQ(PrvHttpParseResponseCode(c.header, &code), c.status) << c.header;
    EXPECT_EQ(code, c.code) << c.header;
  }
}

TEST(HttpHeaderParse, FieldsAreMatchedByNameAtLineStart) {
  const char* header =
      "HTTP/1.0 200 OK\r\n"
      "X-Note: Server: hidden\r\n"
      "SERVER:  loop server \r\n"
      "Empty:\r\n"
      "Accents: h\xC3\xA9llo\r\n"
      "Content-Length: 4294967295\r\n"
      "Big: 4294967296\r\n"
      "Mixed: 12a\r\n"
      "\r\n"
      "After: body\r\n";
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t status;
    const char* value;
  };
  const Case cases[] = {
      {"server", 64, SVC_OK, "loop server"}, {"X-Note", 64, SVC_OK, "Server: hidden"},
      {"Accents", 3, SVC_OK, "h"},  // not a half character
      {"Accents", 4, SVC_OK, "h\xC3\xA9"},   {"Empty", 64, SVC_HTTP_MISSING, ""},
      {"After", 64, SVC_HTTP_MISSING, ""},  // past the empty line
      {"OK", 64, SVC_HTTP_MISSING, ""},     // the status line is no field
      {"Serv", 64, SVC_HTTP_MISSING, ""},    {"Server:", 64, SVC_BAD_ARGUMENT, ""},
      {"", 64, SVC_BAD_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    char value[64] = "stale";
    EXPECT_EQ(PrvHttpParseHeaderValue(header, c.name, c.size, value), c.status) << c.name;
    EXPECT_STREQ(value, c.value) << c.name;
  }
  struct Number {
    const char* name;
    uint32_t status;
    uint32_t value;
  };
  const Number numbers[] = {
      {"content-length", SVC_OK, 4294967295u}, {"Big", SVC_HTTP_MISSING, 0},
      {"Mixed", SVC_HTTP_MISSING, 0},          {"Server", SVC_HTTP_MISSING, 0},
      {"Missing", SVC_HTTP_MISSING, 0},
  };
  for (const Number& n : numbers) {
    uint32_t value = 5;
    EXPECT_EQ(PrvHttpParseHeaderNumber(header, n.name, &value), n.status) << n.name;
    EXPECT_EQ(value, n.value) << n.name;
  }
}

}  // namespace
