// Tests of the system manager's support instance and of the catalog server address: the
// instance that carries the node's identity and diagnostics while the manager runs, and the
// address read once from the profile, kept until invalidated, and not kept after a failed check.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diag_int.h"
#include "driver_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "install_fixture.h"
#include "kernel_stop.h"
#include "osux_fixture.h"
#include "socket_int.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sysmgr_int.h"

namespace {

// Gives each test its own install tree and a profile without a catalog server. A test that needs
// one rewrites the profile before it first asks for the address, since that is when the entry is
// read and kept.
class SupportInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from the helper alone; this wrapper ends the set-up
    // as well.
    ASSERT_NO_FATAL_FAILURE(install_fixture::PrepareInstallTree(tree_.path()));
    WriteProfile("");
  }

  void TearDown() override {
    // The address is kept for the process, not for the fixture, so it is dropped here before the
    // next test can see it. A test that failed early may get here without a started kernel, hence
    // the ignored status.
    SUP_IGNORE_STATUS(SvcInvalidateDomainGuid());
    kernel_stop::StopKernelFully();
  }

  // Replaces the whole file. The extra lines land in the [configuration] section because it comes
  // last, and they must bring their own line ends.
  void WriteProfile(const std::string& configuration) {
    std::ofstream(tree_.path() / "config/krconfig.ini")
        << "[debug]\ndebugOutput=\n[configuration]\nnodeName=alpha\n"
        << configuration;
  }

  // The program path lies in the test's tree, and its folder is what the node later reports as its
  // program directory. Call this through ASSERT_NO_FATAL_FAILURE, as a failed start would
  // otherwise not end the test.
  void Start() {
    const char* arguments[] = {program_.c_str()};
    ASSERT_EQ(SvcInitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM, 1, arguments), SVC_OK);
  }

  static _tagSVCGLOBALDATA& Global() { return *SvcGetGlobalDataEx(); }

  osux_fixture::TempDir tree_;
  // Must stay below tree_: members are initialized in the order of declaration, and this one reads
  // the tree's path.
  std::string program_ = tree_ / "lin/x86_64/sysmgr_support_test";
};

TEST_F(SupportInstanceTest, CarriesTheNodesIdentityWhileTheManagerRuns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A copy, because the global is reset to 0 at the stop while the old handle is still needed to
  // show that it has become invalid.
  SVC_HANDLE handle = Global().supInstance;
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(SvcIsInstanceRunningByHandle(handle), 1u);
  {
    // The block keeps the pinned object from living on into the stop of the manager below.
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(handle);
    ASSERT_EQ(instance.status(), SVC_OK);
    EXPECT_STREQ(instance->name, "alpha");
    EXPECT_EQ(instance->instanceType, uint32_t{DRIVER_TYPE_SUPPORT});
    EXPECT_EQ(instance->registration[SUP_WORD_BUILD_NUMBER], SvcGetBuildVersion(nullptr));
    EXPECT_EQ(instance->registration[SUP_WORD_OS_VERSION], SvcGetOSVersion());
    EXPECT_EQ(std::memcmp(&instance->objectId, &Global().nodeGuid, sizeof(SVC_GUID)), 0);
    SVC_HANDLE served = 0;
    // The lookup by service number must lead to the same instance as the global handle.
    ASSERT_EQ(SvcGetServiceInstance(SVC_SERVICE_SUPPORT, &served), SVC_OK);
    EXPECT_EQ(served, handle);
  }
  ASSERT_EQ(SvcDeinitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM), SVC_OK);
  EXPECT_EQ(SvcIsInstanceHandleValid(handle), 0u);
  EXPECT_EQ(Global().supInstance, 0u);
}

TEST_F(SupportInstanceTest, ListsItsDiagnosticItemsInOrderAndKeepsThemAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  SVC_HANDLE handle = Global().supInstance;
  // Restarts the instance alone while the manager keeps running, so the list read below is the one
  // that has been through a stop and a start.
  ASSERT_EQ(SvcStopInstance(handle), SVC_OK);
  ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(handle);
  ASSERT_EQ(instance.status(), SVC_OK);
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (SVC_LIST_ITEM* item = instance->diagnostics.first; item != nullptr; item = item->next) {
    char name[DIAG_NAME_BYTES];
    char value[DIAG_VALUE_BYTES];
    uint8_t kind = 0;
    // The list links are walked as plain items; the cast relies on the link standing at the start
    // of the diagnostic element.
    ASSERT_EQ(LclFormatDiagnosticElement(reinterpret_cast<_tagSYSDIAG*>(item), sizeof name,
                                         sizeof value, &kind, name, value),
              SVC_OK);
    names.push_back(name);
    values.push_back(value);
  }
  // The order counts: the labels are compared as a sequence, and the value checks below use
  // positions in this table, such as 2 for the node name and 10 for the blocks in use.
  const uint32_t labels[] = {
      MSG_DIAG_SYSTEM,
      MSG_DIAG_NODE_GUID,
      MSG_DIAG_NODE_NAME,
      MSG_DIAG_PROGRAM_DIRECTORY,
      MSG_DIAG_LANGUAGE,
      MSG_DIAG_OS_TYPE,
      MSG_DIAG_OS_MAJOR_VERSION,
      MSG_DIAG_OS_MINOR_VERSION,
      MSG_DIAG_OS_FLAGS,
      MSG_DIAG_MEMORY,
      MSG_DIAG_BLOCKS_IN_USE,
      MSG_DIAG_PEAK_BLOCKS_IN_USE,
      MSG_DIAG_PEAK_BYTES_IN_USE,
      MSG_DIAG_BYTES_IN_USE,
      MSG_DIAG_FAILED_ALLOCATIONS,
      MSG_DIAG_INVALID_RELEASES,
  };
  std::vector<std::string> expected;
  for (uint32_t label : labels) expected.push_back(SvcGetMessagePtr(label));
  // The node's items follow the standard items of every instance.
  ASSERT_GE(names.size(), expected.size());
  // The 16 labels are matched against the end of the list: with 20 items the node's own would
  // begin at 4. The check before this line keeps the unsigned subtraction from wrapping.
  const size_t first = names.size() - expected.size();
  ASSERT_EQ(std::vector<std::string>(names.begin() + first, names.end()), expected);
  EXPECT_EQ(values[first + 2], "alpha");
  EXPECT_EQ(values[first + 3], (tree_.path() / "lin/x86_64").string());
  EXPECT_EQ(values[first + 5], "8");
  EXPECT_NE(values[first + 10], "0") << "blocks are in use while the node runs";
  // Compared as numbers, because as text "9" would rank above "10". A peak can't be lower than the
  // present count.
  EXPECT_GE(std::stoull(values[first + 11]), std::stoull(values[first + 10]));
}

TEST_F(SupportInstanceTest, DomainAddressWithoutAConfiguredServer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  _tagSYSADR address{};
  // A marker that a failing call must leave alone.
  address.port = 77;
  // Without a configured server there is nobody to ask, so the status is the same with and without
  // the check.
  for (uint32_t check : {0u, 1u}) {
    EXPECT_EQ(SvcGetDomainAddressEx(check, &address), SVC_NO_CATALOG_SERVER) << check;
    EXPECT_EQ(address.port, 77u) << "not written on failure";
  }
  // Unlike the address record, the text buffer is written on failure: the "x" must give way to an
  // empty string.
  char text[32] = "x";
  EXPECT_EQ(SvcGetDomainAddressString(sizeof text, text), SVC_NO_CATALOG_SERVER);
  EXPECT_STREQ(text, "");
}

TEST_F(SupportInstanceTest, DomainAddressIsKeptUntilInvalidated) {
  WriteProfile("databaseServerAddress=127.0.0.1:4567\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  _tagSYSADR address{};
  ASSERT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  char text[32];
  ASSERT_EQ(SvcGetStringFromAddress(&address, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "127.0.0.1:4567");
  // Changes the profile under a running kernel; the new entry must go unnoticed until the kept
  // address is dropped.
  WriteProfile("databaseServerAddress=127.0.0.2:4568\n");
  ASSERT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  ASSERT_EQ(SvcGetStringFromAddress(&address, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "127.0.0.1:4567") << "kept";
  // A cached address is not checked again.
  ASSERT_EQ(SvcGetDomainAddressString(sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "127.0.0.1:4567");
  ASSERT_EQ(SvcInvalidateDomainGuid(), SVC_OK);
  // A null output is accepted: the call succeeds without handing the address back.
  ASSERT_EQ(SvcGetDomainAddressEx(0, nullptr), SVC_OK);
  ASSERT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  ASSERT_EQ(SvcGetStringFromAddress(&address, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "127.0.0.2:4568");
}

// A process that starts the kernel again may name another catalog server: the address is read
// again and the domain is learnt again.
TEST_F(SupportInstanceTest, ARestartReadsTheCatalogServerAgainAndForgetsItsDomain) {
  WriteProfile("databaseServerAddress=127.0.0.1:4567\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  _tagSYSADR address{};
  ASSERT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  const SVC_GUID learnt{0x1001, 0x2002, 0x3003, 0x4004};
  // The domain is written straight into the shared global data, as if it had been learnt, so the
  // write is done under the global lock.
  ASSERT_EQ(SvcLockGlobalData(), SVC_OK);
  Global().domainGuid = learnt;
  ASSERT_EQ(SvcUnlockGlobalData(), SVC_OK);
  SVC_GUID guid{};
  // Shows that the planted domain is visible; without this the empty one after the restart would
  // prove nothing.
  ASSERT_EQ(SvcGetDomainGuid(&guid), SVC_OK);
  ASSERT_EQ(std::memcmp(&guid, &learnt, sizeof guid), 0);
  // No invalidation is called here, so the stop and the new start must drop both the address and
  // the domain by themselves.
  ASSERT_EQ(SvcDeinitialize(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM), SVC_OK);

  WriteProfile("databaseServerAddress=127.0.0.2:4568\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  char text[32];
  ASSERT_EQ(SvcGetStringFromAddress(&address, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "127.0.0.2:4568");
  const SVC_GUID kUnknown{};
  // An unknown domain is not an error: the call succeeds and gives a GUID of zeros.
  ASSERT_EQ(SvcGetDomainGuid(&guid), SVC_OK);
  EXPECT_EQ(std::memcmp(&guid, &kUnknown, sizeof guid), 0);
}

TEST_F(SupportInstanceTest, AnAddressThatDoesNotParseIsTheAddressLayersStatus) {
  WriteProfile("databaseServerAddress=0.0.0.0:4567\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  _tagSYSADR parsed{};
  // The expected status is taken from the parser itself, so the test holds the pass-through and
  // not one particular code.
  const uint32_t expected = SvcGetAddressFromString("0.0.0.0:4567", &parsed);
  ASSERT_NE(expected, SVC_OK);
  _tagSYSADR address{};
  EXPECT_EQ(SvcGetDomainAddressEx(0, &address), expected);
}

// A server that cannot be asked fails the check every time: the address is not kept.
TEST_F(SupportInstanceTest, AFailedCheckDoesNotKeepTheAddress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  _tagSYSSOCK closed{};
  ASSERT_EQ(SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &closed), SVC_OK);
  // Port 0 lets the system pick a free port. The socket is bound but does not listen, so
  // connections are refused while no other program can take the port.
  ASSERT_EQ(SvcBindSocket(&closed, "127.0.0.1", 0), SVC_OK);
  _tagSYSADR unused{};
  ASSERT_EQ(OsdGetLocalSocketAddress(&closed, &unused), SVC_OK);
  // Written after the start because the port is not known earlier; that is in time, as no address
  // has been asked for yet.
  WriteProfile("databaseServerAddress=127.0.0.1:" + std::to_string(unused.port) + "\n");
  _tagSYSADR address{};
  const uint32_t first = SvcGetDomainAddressEx(1, &address);
  EXPECT_NE(first, SVC_OK);
  // Had the first call kept the address, this one would succeed, since a kept address is not
  // checked again.
  EXPECT_EQ(SvcGetDomainAddressEx(1, &address), first);
  // Without the check the same entry is accepted, so the failures above came from asking the
  // server and not from the text.
  EXPECT_EQ(SvcGetDomainAddressEx(0, &address), SVC_OK);
  EXPECT_EQ(address.port, unused.port);
  // Released last, so the port stays occupied through the calls above.
  SUP_IGNORE_STATUS(SvcReleaseSocket(&closed));
}

}  // namespace
