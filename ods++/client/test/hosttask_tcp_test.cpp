// A login's tasks and objects on a host's own data over TCP: krlinsdr from an install tree of
// its own as the catalog server with the data stream module, and this test's kernel as a client
// node of it. Two users hold every right on the node's machine, one of them without the
// supervisor right (0x40). Each gets its dummy task on its context's connection; an object on
// task 0 or on that dummy task is the host's own data, which only the supervisor reaches, and a
// released dummy task serves nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_client.h"
#include "dtb++/kentcontext.h"
#include "kbase_fixture.h"
#include "kernel_tree.h"
#include "ods++/kentodsobject.h"
#include "ods++/kentodstask.h"
#include "sup/connection.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;
using catalog_client::Line;
using kbase_fixture::RaisedBy;

constexpr auto kLogBound = std::chrono::seconds(90);
constexpr auto kLogPoll = std::chrono::milliseconds(50);
constexpr char kNodeName[] = "node-hosttask";
constexpr char kRegistered[] = "Reg: Registration completed";
constexpr char kPassword[] = "Host-data-9";
constexpr uint32_t kNoRights = 1001;

class HostTaskTcpTest : public catalog_client::CatalogClientTest {
 protected:
  void SetUp() override {
    program_tree::InstallTree& tree = catalog_.tree();
    const fs::path built = catalog_fixture::ProgramDirectory();
    fs::copy_file(built / "libkrlinods.so", tree.Bin() / "libkrlinods.so");
    fs::copy_file(built / "krxxxods.msg", tree.Bin() / "resource" / "krxxxods.msg");
    // The registrar's lines tell when the node's machine is in the catalog.
    std::stringstream read;
    read << std::ifstream(tree.Profile()).rdbuf();
    std::string text = read.str();
    const size_t debug = text.find("debugOutput=");
    ASSERT_NE(debug, std::string::npos) << text;
    text.insert(text.find('\n', debug), ",REGISTRAR");
    const size_t port = text.find("port=");
    ASSERT_NE(port, std::string::npos) << text;
    text.insert(text.find('\n', port) + 1, std::string("nodeName=") + kNodeName + "\n");
    std::ofstream(tree.Profile()) << text << "sup.ods=ods,ods\n";
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLog(kRegistered)) << testing::PrintToString(catalog_.Matching("Reg:"));
    const std::string password = std::string("::") + kPassword;
    // Both see the node's machine and hold every right on it; one lacks the supervisor right.
    const std::vector<Line> made =
        Run({catalog_client::FirstAdminLogin(), "detach",
             std::string("find:network:") + kNodeName + ":0", "add:security:271:Without",
             "password:@3" + password, "grant:@3:@2:4000003f", "add:security:271:With",
             "password:@6" + password, "grant:@6:@2:4000007f"});
    ASSERT_EQ(made.size(), 9u) << testing::PrintToString(catalog_.Matching("Dtb:"));
    for (const Line& line : made) EXPECT_EQ(line.status, 0u) << line.step << line.value;
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(client_.Start(SVC_START_CONSOLE_PROGRAM,
                            "[configuration]\nport=" + std::to_string(kernel_tree::FreePort()) +
                                "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" +
                                std::to_string(catalog_.port()) + "\n[debug]\ndebugOutput=\n"),
              SVC_OK);
  }

  void TearDown() override {
    client_.Stop();
    CatalogClientTest::TearDown();
  }

  bool WaitForLog(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kLogBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!catalog_.Matching(text).empty()) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  // The status an object allocated on the task is answered; a made object is released.
  static uint32_t AllocateObject(SVC_HANDLE connection, unsigned long long task) {
    ODS::KEntOdsObject object("KEntOdsObject");
    const kbase_fixture::Raised raised =
        RaisedBy([&] { object.Allocate(KB::KConnection(connection), DTB::KObjId(), task); });
    EXPECT_EQ(object.IsAllocated(), raised.code == SVC_OK);
    if (raised.code != SVC_OK) {
      EXPECT_EQ(raised.function, "Allocate");
    }
    object.Release();
    EXPECT_FALSE(object.IsAllocated());
    return raised.code;
  }

  kernel_tree::KernelTree client_;
};

TEST_F(HostTaskTcpTest, HostObjectsNeedTheSupervisorRightOnTheHostsMachine) {
  const struct {
    const char* user;
    uint32_t hostData;  // the answer to an object on task 0 or on the dummy task
  } cases[] = {{"With", SVC_OK}, {"Without", kNoRights}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    DTB::KEntContext context(KB::KString(""), KB::KString(c.user), KB::KString(kPassword), 0,
                             "KEntContext");
    const SVC_HANDLE connection = context.GetConnection();
    uint32_t flags = 0;
    ASSERT_EQ(SvcGetConnectionFlags(connection, &flags), SVC_OK);
    ASSERT_EQ(flags & SVC_CONNECTION_LOCAL, 0u) << "the catalog's connection is a socket";

    // The dummy task is served to either login: its ticket is all it needs.
    ODS::KEntOdsBackupTask dummy("KEntOdsTask");
    dummy.AllocateDummyTask(context);
    const unsigned long long handle = dummy;
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(dummy.GetConnection(), connection);

    // Its ticket now stands for the connection, so the host data the login reaches is the
    // login's rights' to say.
    EXPECT_EQ(AllocateObject(connection, 0), c.hostData) << "task 0";
    EXPECT_EQ(AllocateObject(connection, handle), c.hostData) << "the dummy task";

    // Given back, the dummy task is gone on the host.
    dummy.Release();
    EXPECT_FALSE(dummy.IsAllocated());
    EXPECT_EQ(AllocateObject(connection, handle), kNoRights) << "the released dummy task";
  }
}

}  // namespace
