// The catalog service end to end: krlinsdr from an install tree of its own as the catalog
// server, this process as a client over TCP, and a restart on the same catalog files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "kernel_tree.h"
#include "program_tree.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;

constexpr uint32_t kQuery = 1;
constexpr uint32_t kView = 2;
constexpr uint32_t kGetObject = 3;
// The status the test expects for view and object requests, since the client connects without
// logging in first.
constexpr uint32_t kNoRights = 1001;

// The length counts the whole reply packet, header included, so an 8-byte reply body gives
// SVC_PACKET_HEADER_BYTES + 8.
struct Answer {
  uint32_t status;
  uint32_t length;
};

class CatalogServiceTest : public testing::Test {
 protected:
  // Also runs after a failed assertion has left the test early, so it releases a connection that
  // is still held before stopping the client kernel.
  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    }
    client_.Stop();
  }

  // Start can raise fatal assertions, which end only the function they occur in; callers wrap this
  // in ASSERT_NO_FATAL_FAILURE so that the test ends too.
  void StartService(Process* service) { catalog_.Start(service); }
  void StopService(Process* service) { catalog_.Stop(service); }

  // Needs a started service, because the client's profile is built from the catalog's port. It
  // returns void because the ASSERT macros require that.
  void Connect() {
    ASSERT_EQ(
        client_.Start(SVC_START_CONSOLE_PROGRAM, kernel_tree::LoopbackProfile(catalog_.port())),
        SVC_OK);
    _tagSYSADR primary{};
    ASSERT_EQ(SvcGetPrimaryAddress(&primary), SVC_OK);
    ASSERT_EQ(SvcAllocateConnection(&primary, "Test: Catalog", &connection_), SVC_OK);
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection_, &flags), SVC_OK);
    ASSERT_EQ(flags & SVC_CONNECTION_LOCAL, 0u) << "the request must cross TCP";
  }

  Answer Ask(uint32_t command, const std::vector<uint8_t>& body) {
    uint8_t* packet = nullptr;
    const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    // This preset comes back unchanged if no command can be allocated, and it matches neither
    // SVC_OK nor kNoRights, so the caller's check fails.
    Answer answer{0xFFFFFFFF, 0};
    if (SvcAllocateCommand(connection_, SVC_SERVICE_CATALOG, command, total, &packet) != SVC_OK) {
      return answer;
    }
    std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
    // The call takes the packet pointer's address and may change it, so the length is read through
    // the pointer as it stands afterwards, and before the command is released.
    answer.status = SvcSubmitRequest(connection_, &packet);
    SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &answer.length));
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection_));
    return answer;
  }

  std::vector<std::string> LogLines() { return catalog_.LogLines(); }
  std::vector<std::string> Matching(const std::string& text) { return catalog_.Matching(text); }

  catalog_service::CatalogService catalog_;
  kernel_tree::KernelTree client_;
  // Zero means no connection is held; TearDown relies on this.
  SVC_HANDLE connection_ = 0;
};

TEST_F(CatalogServiceTest, ServesAClientOverTcpAndReopensTheSameCatalog) {
  {
    Process service;
    ASSERT_NO_FATAL_FAILURE(StartService(&service));
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::vector<uint8_t> probe = {1, 2, 3, 4, 5, 6, 7, 8};
    Answer query = Ask(kQuery, probe);
    EXPECT_EQ(query.status, SVC_OK);
    EXPECT_EQ(query.length, SVC_PACKET_HEADER_BYTES + probe.size());
    std::vector<uint8_t> view(16, 0);
    view[12] = 1;  // allocate a view of kind 1
    EXPECT_EQ(Ask(kView, view).status, kNoRights);
    EXPECT_EQ(Ask(kGetObject, std::vector<uint8_t>(40, 0)).status, kNoRights);
    EXPECT_EQ(SvcReleaseConnection(connection_), SVC_OK);
    // Keeps TearDown from releasing the same connection a second time.
    connection_ = 0;
    client_.Stop();
    StopService(&service);
  }
  // Read once the service has stopped, so that the log also holds the deregistration line checked
  // below.
  const std::vector<std::string> firstIds = Matching("Dtb: Catalog id {");
  ASSERT_EQ(firstIds.size(), 1u) << testing::PrintToString(LogLines());
  // rfind with position 0 matches only at the start of the line, making this a prefix check.
  EXPECT_EQ(firstIds[0].rfind("Dtb: Catalog id {00001001-", 0), 0u) << firstIds[0];
  EXPECT_EQ(Matching("Dtb: Registered catalog service").size(), 1u);
  EXPECT_EQ(Matching("Dtb: Deregistered catalog service").size(), 1u);
  EXPECT_TRUE(Matching("not released").empty()) << testing::PrintToString(Matching("not released"));
  for (const char* name : {"krcontrol.dat", "krobject.dat", "krobjidx.dat", "krproperty.dat",
                           "krprpidx.dat", "krinstance.dat"}) {
    EXPECT_TRUE(fs::exists(catalog_.tree().Path() / "database" / (std::string(name) + ".rec")))
        << name;
  }
  {
    Process service;
    ASSERT_NO_FATAL_FAILURE(StartService(&service));
    StopService(&service);
  }
  const std::vector<std::string> ids = Matching("Dtb: Catalog id {");
  // Matching covers the log of both starts, one id line each; the assertion also guards the
  // indexing below.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0]) << "the restart opened the same catalog";
}

}  // namespace
