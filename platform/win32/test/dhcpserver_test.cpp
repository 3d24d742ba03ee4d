// The stand-in's DHCP server service: it holds the files beneath its folder while it runs and
// lets them go once it is stopped, through the service calls as through the world builder.
#include <gtest/gtest.h>

#include "w32sim/file.h"
#include "w32sim/service.h"
#include "world_fixture.h"

namespace {

class DhcpServerTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    std::filesystem::create_directories(directory_ + "/c/Windows/System32/dhcp/backup");
    std::filesystem::create_directories(directory_ + "/c/Windows/System32/other");
    Write("c/Windows/System32/dhcp/dhcp.mdb", "leases");
    Write("c/Windows/System32/dhcp/backup/dhcp.mdb", "old leases");
    Write("c/Windows/System32/other/x", "other");
    Open({{"drives", "[drives]\nC=c\n"}});
  }

  DWORD OpenError(const char16_t* path) {
    const HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  }
};

TEST_F(DhcpServerTest, TheRunningServiceHoldsItsFolderAndAStopLetsItGo) {
  const char16_t* const held[] = {u"C:\\Windows\\System32\\dhcp\\dhcp.mdb",
                                  u"c:\\windows\\system32\\DHCP\\backup\\dhcp.mdb"};
  ASSERT_EQ(W32SimAddDhcpServer(TRUE), ERROR_SUCCESS);
  for (const char16_t* path : held) {
    EXPECT_EQ(OpenError(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(OpenError(u"C:\\Windows\\System32\\other\\x"), ERROR_SUCCESS);
  // A stop through the service manager, as an agent sends it.
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const SC_HANDLE service = OpenServiceW(manager, u"DHCPServer", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  for (const char16_t* path : held) EXPECT_EQ(OpenError(path), ERROR_SUCCESS);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(OpenError(held[0]), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_EQ(W32SimAddDhcpServer(FALSE), ERROR_SUCCESS);
  EXPECT_EQ(OpenError(held[0]), ERROR_SUCCESS);
}

}  // namespace
