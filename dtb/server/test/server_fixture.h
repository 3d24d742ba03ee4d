// Test fixture for the catalog service: a kernel started from an install tree of the test's
// own (with the catalog's message catalog), a database directory of its own, and the catalog
// module's I/O entry behind a virtual instance, started and stopped as the kernel does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "dbsx_int.h"
#include "dbsxcls_int.h"
#include "dbsxmod_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "fault_points.h"
#include "service_request.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/pathmap.h"
#include "sup/record.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace server_fixture {

namespace fs = std::filesystem;

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr uint32_t kCatalogType = 0x7A01;

// The six catalog names of the message catalog, in the order of their messages.
inline const std::vector<std::string>& CatalogNames() {
  static const std::vector<std::string> names = {"krcontrol.dat", "krobject.dat",
                                                 "krobjidx.dat",  "krproperty.dat",
                                                 "krprpidx.dat",  "krinstance.dat"};
  return names;
}

inline uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline uint64_t Get64(const uint8_t* at) {
  return uint64_t{Get32(at)} | uint64_t{Get32(at + 4)} << 32;
}

inline void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void Put64(uint8_t* at, uint64_t value) {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

struct Reply {
  uint32_t status;
  uint32_t length;
  std::vector<uint8_t> body;
};

// Calls a request handler in-process as the dispatch calls it, on a packet of the test's own
// rather than the connection's buffer, which a running task may be using: the header claims the
// packet's length and the body follows it. The reply is what the handler left there.
inline Reply CallHandler(SVC_REQUEST_HANDLER handler, SVC_HANDLE connection,
                         const std::vector<uint8_t>& body) {
  std::vector<uint8_t> packet(kHeader + body.size(), 0);
  const auto total = static_cast<uint32_t>(packet.size());
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet.data(), total));
  std::copy(body.begin(), body.end(), packet.begin() + kHeader);
  Reply reply{handler(nullptr, connection, total, packet.data()), 0, {}};
  SUP_IGNORE_STATUS(SvcGetCommandLength(packet.data(), &reply.length));
  if (reply.length >= kHeader && reply.length <= total)
    reply.body.assign(packet.begin() + kHeader, packet.begin() + reply.length);
  return reply;
}

// Events 0x10016 seen, with the status each carried.
class FailureEvents {
 public:
  static uint32_t Handler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
    if (eventId != DTB_EVENT_INIT_FAILED || arguments == nullptr) return SVC_NOT_HANDLED;
    auto* self = static_cast<FailureEvents*>(user->value.pointer);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->statuses_.push_back(arguments[0].type == SVC_VT_STATUS ? arguments[0].value.u32 : 0);
    return SVC_NOT_HANDLED;
  }
  std::vector<uint32_t> Statuses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> statuses_;
};

class ServerTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override { SetUpNode(true); }

  void SetUpNode(bool catalogServer, const std::string& sections = "") {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                  ProgramDirectory() / "resource" / "krxxxdtb.msg");
    WriteSystemProfile(std::string("isDatabaseServer=") + (catalogServer ? "yes" : "no") + "\n" +
                       sections);
    ASSERT_NO_FATAL_FAILURE(StartModules());
    // The module's flags live as long as the module, which is the test program here.
    DtbGlobals().databaseRestored = 0;
    DtbGlobals().databaseCreated = 0;
    database_ = tree_.path() / "database";
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_DATABASE, database_.c_str()), SVC_OK);
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = &failures_;
    ASSERT_EQ(SvcAllocateEventHandler(&FailureEvents::Handler, "Test: Catalog failures", 0, &user,
                                      &failureHandler_),
              SVC_OK);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "catalog", kCatalogType, 0, CatalogEntry(), &instance_),
              SVC_OK);
  }

  void TearDown() override {
    fault_points::FailOnly(kDtbStartFault, 0, 0);
    if (instance_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(instance_));
      EXPECT_EQ(SvcReleaseInstance(instance_), SVC_OK);
    }
    if (failureHandler_ != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(failureHandler_));
    SUP_IGNORE_STATUS(SvcSetFatalError(0));
    DriverTest::TearDown();
  }

  // The I/O entry behind the instance; a test may put a recorder in front of the module's.
  virtual SVC_IO_ENTRY CatalogEntry() { return PrvDtbIoCommand; }

  uint32_t StartCatalog() { return SvcStartInstance(instance_, 0); }
  uint32_t StopCatalog() { return SvcStopInstance(instance_); }

  uint32_t LoadState() {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance_);
    return record.status() == SVC_OK ? (record->stateWord.load() & INSTANCE_LOAD_STATE_MASK)
                                     : 0xFFFFFFFF;
  }

  SVC_GUID CatalogId() {
    SVC_GUID id{};
    EXPECT_EQ(SvcGetCatalogId(&id), SVC_OK);
    return id;
  }

  uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  std::vector<std::string> DatabaseFiles() {
    std::vector<std::string> names;
    if (!fs::exists(database_)) return names;
    for (const auto& entry : fs::directory_iterator(database_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends the request through the module's I/O entry as the kernel's dispatch does.
  Reply Request(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
    const service_request::ServiceReply sent =
        service_request::Dispatch(instance_, connection, SVC_SERVICE_CATALOG, command, body);
    Reply reply{sent.status, sent.length, {}};
    if (sent.packet.size() >= kHeader)
      reply.body.assign(sent.packet.begin() + kHeader, sent.packet.end());
    return reply;
  }

  static std::vector<uint8_t> ViewBody(uint32_t operation, uint64_t view, uint32_t kind) {
    std::vector<uint8_t> body(16);
    Put32(body.data(), operation);
    Put64(body.data() + 4, view);
    Put32(body.data() + 12, kind);
    return body;
  }

  // A connection holding a login, as the login request will leave it.
  void LogIn(SVC_HANDLE connection, uint32_t rootRights = 0) {
    DTB_LOGIN login{};
    login.connection = connection;
    login.user = SVC_GUID{{0x1002, 1, 2, 3}};
    login.rootRights = rootRights;
    ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  }

  fs::path database_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE failureHandler_ = 0;
  FailureEvents failures_;
};

}  // namespace server_fixture
