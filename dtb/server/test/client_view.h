// Test fixture of the catalog client against the catalog service of this process: a user "Ada"
// whose login a client context holds on a local connection, a view of type 7 bound to a server
// view made on it, and a hook in front of the service that logs every request and may answer
// requests the service does not serve yet.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dbcxctx_int.h"
#include "dbsxlogin_int.h"
#include "dtb/context.h"
#include "dtb/view.h"
#include "store_fixture.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/print.h"
#include "sup/service.h"

namespace client_view {

using namespace store_fixture;

// One request the service was sent: its id and body.
struct SentRequest {
  uint32_t id;
  std::vector<uint8_t> body;
};

// Answers a request in place of the service when it returns true, with the status in *status
// and the reply (header included) left in the connection's buffer.
using Answer = std::function<bool(uint32_t id, SVC_HANDLE connection, uint8_t* packet,
                                  uint32_t length, uint32_t* status)>;

// Sees the service's reply (in the connection's buffer) to a request with the body given.
using Amend =
    std::function<void(uint32_t id, const std::vector<uint8_t>& request, SVC_HANDLE connection)>;

struct Hook {
  std::mutex mutex;
  std::vector<SentRequest> sent;
  Answer answer;
  Amend amend;
};

inline Hook*& CurrentHook() {
  static Hook* hook = nullptr;
  return hook;
}

inline uint32_t Hooked(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  Hook* hook = CurrentHook();
  if (command != SVC_IOCMD_SERVICE_REQUEST || hook == nullptr) {
    return PrvDtbIoCommand(instance, command, arguments);
  }
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  auto* packet = static_cast<uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const SVC_HANDLE connection = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
  Answer answer;
  Amend amend;
  std::vector<uint8_t> body;
  {
    std::lock_guard<std::mutex> hold(hook->mutex);
    if (length >= kHeader) body.assign(packet + kHeader, packet + length);
    hook->sent.push_back({id, body});
    answer = hook->answer;
    amend = hook->amend;
  }
  uint32_t status = SVC_OK;
  if (answer && answer(id, connection, packet, length, &status)) return status;
  status = PrvDtbIoCommand(instance, command, arguments);
  if (amend && status == SVC_OK) amend(id, body, connection);
  return status;
}

// A printer whose print command copies the print file to the path.
inline SVC_PRINTER_SETUP PrinterCopyingTo(const std::string& path) {
  SVC_PRINTER_SETUP printer{};
  printer.printer = 1;
  printer.rowsPerPage = 20;
  printer.charsPerLine = 40;
  const std::string command = "/bin/cp %log " + path;
  std::memcpy(printer.printing + PRINT_COMMAND_OFFSET, command.c_str(), command.size() + 1);
  return printer;
}

// Sets the reply's body (after the header) in the connection's buffer.
inline uint32_t SetReply(SVC_HANDLE connection, const std::vector<uint8_t>& body) {
  uint8_t* reply = nullptr;
  const uint32_t total = kHeader + static_cast<uint32_t>(body.size());
  uint32_t status = SvcResizeConnectionBuffer(connection, total, &reply);
  if (status != SVC_OK) return status;
  if (!body.empty()) std::memcpy(reply + kHeader, body.data(), body.size());
  return SvcSetCommandLength(reply, total);
}

class ClientViewTest : public StoreTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() override { return Hooked; }

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    CurrentHook() = &hook_;
    user_ = AddUser("Ada");
    ASSERT_NO_FATAL_FAILURE(Connect(user_, &connection_, &context_, &view_));
  }

  void TearDown() override {
    for (SVC_HANDLE view : views_) SUP_IGNORE_STATUS(EntReleaseView(view));
    // A context ends its local connection with its logout.
    for (SVC_HANDLE context : contexts_) EXPECT_EQ(EntReleaseContext(context), SVC_OK);
    CurrentHook() = nullptr;
    StoreTest::TearDown();
  }

  // A local connection logged in as the user with every right on the root, a context that
  // holds it and a view of type 7 bound to a server view made on it.
  void Connect(const SVC_GUID& user, SVC_HANDLE* connection, SVC_HANDLE* context,
               SVC_HANDLE* view) {
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, connection), SVC_OK);
    DTB_LOGIN login{};
    login.connection = *connection;
    login.user = user;
    login.rootRights = kFullRights;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
    ASSERT_EQ(EntAllocateContext(context), SVC_OK);
    contexts_.push_back(*context);
    {
      DtbPinnedContext record(*context);
      ASSERT_EQ(record.status(), SVC_OK);
      record->connection = *connection;
      record->state |= DTB_CONTEXT_CONNECTED | DTB_CONTEXT_LOGGED_IN;
    }
    ASSERT_EQ(EntAllocateView(*context, nullptr, 7, view), SVC_OK);
    views_.push_back(*view);
    const uint64_t serverView = ServerView(*connection);
    ASSERT_NE(serverView, 0u);
    // The view takes the server view with the filter it was made with.
    DtbPinnedView record(*view);
    ASSERT_EQ(record.status(), SVC_OK);
    record->serverView = serverView;
    record->state = DTB_VIEW_ALLOCATED | DTB_VIEW_FILTER_READ | DTB_VIEW_FILTER_CURRENT;
  }

  // A server view of type 7 made on the connection.
  static uint64_t ServerView(SVC_HANDLE connection) {
    uint8_t body[DTB_VIEW_BODY_BYTES] = {};
    Put32(body + 12, 7);
    uint8_t reply[8] = {};
    EXPECT_EQ(PrvDtbRequest(connection, DTB_REQUEST_VIEW, body, sizeof body,
                            {reply, sizeof reply, false}),
              SVC_OK);
    return Get64(reply);
  }

  std::vector<SentRequest> Sent(uint32_t id) {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    std::vector<SentRequest> found;
    for (const auto& one : hook_.sent) {
      if (one.id == id) found.push_back(one);
    }
    return found;
  }
  void ForgetSent() {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    hook_.sent.clear();
  }
  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    hook_.answer = std::move(answer);
  }
  void SetAmend(Amend amend) {
    std::lock_guard<std::mutex> hold(hook_.mutex);
    hook_.amend = std::move(amend);
  }

  Hook hook_;
  SVC_GUID user_{};
  SVC_HANDLE connection_ = 0;
  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
  std::vector<SVC_HANDLE> contexts_;
  std::vector<SVC_HANDLE> views_;
};

}  // namespace client_view
