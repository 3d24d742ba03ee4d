// Test fixture of the catalog client: a kernel started in the test's own process from an
// install tree of the test's own, with the catalog stand-in module serving the catalog's service
// id in this process (every connection is served in-process), and the stand-in's report of what
// it received.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bytes_int.h"
#include "catalog_fixture.h"
#include "conn_int.h"
#include "dbcxctx_int.h"
#include "dtb/view.h"
#include "global_int.h"
#include "kernel_tree.h"
#include "modules/zqc.h"
#include "socket_int.h"
#include "sup/connection.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/thread.h"
#include "trace_int.h"

namespace standin {

namespace fs = std::filesystem;

constexpr SVC_GUID kAlice{{0x1002, 0x5A51, 0x100, 0x100}};
constexpr SVC_GUID kOtherUser{{0x1002, 0x5A51, 0x100, 0x101}};
constexpr SVC_GUID kObject{{0x1002, 0x5A51, 9, 9}};

// What the stand-in received of one request id.
struct Report {
  uint32_t count;
  uint32_t total;  // of every id
  std::vector<uint8_t> last;
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          "[debug]\ndebugOutput=\n[configuration]\nnodeName=catnode\n"
                          "nodeGuid={00001001-12345678-9ABCDEF0-0BADF00D}\n"
                          "databaseServerAddress=127.0.0.1:4101\nisDatabaseServer=yes\n"
                          "databaseServerName=Domain Z\n"
                          "[zqc]\nuser=alice\npassword=secret\nrights=0x40\n"),
              SVC_OK);
    PrvSetNetworkSupport(0);
    fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzqc.so",
                  tree_.Program().parent_path() / "libkrlinzqc.so");
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zqc", "catalog", &catalog_), SVC_OK);
  }

  void TearDown() override {
    ReleaseContexts();
    PrvSetTraceSink(nullptr, nullptr);
    if (catalog_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(catalog_), SVC_OK);
    }
    PrvSetNetworkSupport(1);
    tree_.Stop();
  }

  static _tagSVCGLOBALDATA& Global() { return *SvcGetGlobalDataEx(); }

  // Asked on a connection of its own, made for the question.
  standin::Report Report(uint32_t request) {
    standin::Report received{0, 0, {}};
    SVC_HANDLE probe = 0;
    uint8_t* packet = nullptr;
    if (PrvAllocateConnection(PRV_CONNECTION_LOCAL, &probe) != SVC_OK ||
        SvcAllocateCommand(probe, SVC_SERVICE_CATALOG, ZQC_REQUEST_REPORT,
                           SVC_PACKET_HEADER_BYTES + 4, &packet) != SVC_OK) {
      ADD_FAILURE() << "no report";
      SUP_IGNORE_STATUS(PrvReleaseConnection(probe));
      return received;
    }
    bytes::PutU32(packet + SVC_PACKET_HEADER_BYTES, request);
    EXPECT_EQ(SvcSubmitRequest(probe, &packet), SVC_OK);
    const uint8_t* body = packet + SVC_PACKET_HEADER_BYTES;
    received.count = bytes::GetU32(body);
    received.total = bytes::GetU32(body + 4);
    received.last.assign(body + 12, body + 12 + bytes::GetU32(body + 8));
    EXPECT_EQ(SvcReleaseCommand(probe), SVC_OK);
    EXPECT_EQ(PrvReleaseConnection(probe), SVC_OK);
    return received;
  }

  void SetStandIn(const char* key, const std::string& value) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    EXPECT_EQ(SvcPutProfileString(profile, "zqc", key, value.c_str()), SVC_OK);
    ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  }

  SVC_HANDLE NewContext() {
    SVC_HANDLE context = 0;
    EXPECT_EQ(EntAllocateContext(&context), SVC_OK);
    contexts_.push_back(context);
    return context;
  }

  // A view of type 7 on the context whose server view is allocated.
  SVC_HANDLE ActiveView(SVC_HANDLE context) {
    SVC_HANDLE view = 0;
    EXPECT_EQ(EntAllocateView(context, nullptr, 7, &view), SVC_OK);
    _tagDTBTKT ticket{};
    EXPECT_EQ(EntGetViewTicket(view, &ticket), SVC_OK);
    return view;
  }

  // A context logged in as the stand-in's user.
  SVC_HANDLE LoggedIn() {
    SVC_HANDLE context = NewContext();
    EXPECT_EQ(EntLogin(context, "", "alice", "secret"), SVC_OK);
    return context;
  }

  static SVC_HANDLE ConnectionOf(SVC_HANDLE context) {
    DtbPinnedContext record(context);
    EXPECT_EQ(record.status(), SVC_OK);
    return record.get() != nullptr ? record->connection : 0;
  }

  static uint32_t HandleCount(uint32_t type) {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(type, &count), SVC_OK);
    return count;
  }

  void ReleaseContexts() {
    for (SVC_HANDLE context : contexts_) SUP_IGNORE_STATUS(EntReleaseContext(context));
    contexts_.clear();
  }

  kernel_tree::KernelTree tree_;
  std::string program_ = tree_.Program().string();
  SVC_HANDLE catalog_ = 0;
  std::vector<SVC_HANDLE> contexts_;
};

}  // namespace standin
