// The run-time bound functions on a world with no volumes, shares, devices or interfaces.
#include "w32sim/system.h"

#include <gtest/gtest.h>

#include <vector>

#include "world_fixture.h"

namespace {

class EmptyMachineTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"identity", "[machine]\nsystemRoot=D:\\\\WinNT\n"}});
  }
};

TEST_F(EmptyMachineTest, TheSystemDirectoryIsTheRootsSystem32AndMustFit) {
  WCHAR path[32] = {};
  EXPECT_EQ(GetSystemDirectoryW(path, 32), 17u);
  EXPECT_EQ(std::u16string(path), u"D:\\WinNT\\System32");
  EXPECT_EQ(GetSystemDirectoryW(path, 17), 18u);
}

TEST_F(EmptyMachineTest, EnumerationsFindNothing) {
  WCHAR name[64];
  SetLastError(0);
  EXPECT_EQ(FindFirstVolumeW(name, 64), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(FindFirstVolumeMountPointW(u"C:\\", name, 64), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

  BYTE* servers = reinterpret_cast<BYTE*>(1);
  DWORD read = 9;
  DWORD total = 9;
  EXPECT_EQ(NetServerEnum(nullptr, 100, &servers, ~0u, &read, &total, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(servers, nullptr);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(NetApiBufferFree(servers), 0u);
}

// Every machine has its loopback: a world that lists no adapters has it alone, one whose list
// is empty has none.
TEST_F(EmptyMachineTest, WithoutAnAdapterListTheLoopbackIsTheOnlyAdapter) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_EQ(size, sizeof(IP_ADAPTER_INFO));
  IP_ADAPTER_INFO adapter{};
  ASSERT_EQ(GetAdaptersInfo(&adapter, &size), 0u);
  EXPECT_EQ(adapter.Next, nullptr);
  EXPECT_EQ(adapter.Index, 1u);
  EXPECT_EQ(adapter.Type, MIB_IF_TYPE_LOOPBACK);
  EXPECT_STREQ(adapter.Description, "Software Loopback Interface 1");
  EXPECT_STREQ(adapter.IpAddressList.IpAddress, "127.0.0.1");
  EXPECT_STREQ(adapter.IpAddressList.IpMask, "255.0.0.0");
  EXPECT_EQ(adapter.IpAddressList.Next, nullptr);

  size = 0;
  ASSERT_EQ(GetIfTable(nullptr, &size, FALSE), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> table(size);
  ASSERT_EQ(GetIfTable(reinterpret_cast<MIB_IFTABLE*>(table.data()), &size, FALSE), 0u);
  const auto* interfaces = reinterpret_cast<const MIB_IFTABLE*>(table.data());
  ASSERT_EQ(interfaces->dwNumEntries, 1u);
  EXPECT_EQ(interfaces->table[0].dwIndex, 1u);
  EXPECT_EQ(interfaces->table[0].dwType, MIB_IF_TYPE_LOOPBACK);

  Open({{"adapters", ""}});
  size = 0;
  EXPECT_EQ(GetIfTable(nullptr, &size, FALSE), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, sizeof(DWORD));
  DWORD empty = 7;
  EXPECT_EQ(GetIfTable(reinterpret_cast<MIB_IFTABLE*>(&empty), &size, FALSE), 0u);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
}

TEST_F(EmptyMachineTest, ADeviceSetIsEmptyAndLivesUntilDestroyed) {
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, u"ROOT\\X\\0000", nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(EmptyMachineTest, LookupsFindNothingAndArmedFaultsComeFirst) {
  DEVINST parent = 0;
  EXPECT_EQ(CM_Get_Parent(&parent, 1, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(WNetGetUniversalNameW(u"Z:\\x", 1, nullptr, nullptr), ERROR_NOT_CONNECTED);
  EXPECT_EQ(NetShareDel(nullptr, const_cast<LPWSTR>(u"x"), 0), NERR_NetNameNotFound);
  SetLastError(0);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{0}\\", nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  W32SimFailCalls("GetVolumePathNamesForVolumeNameW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{0}\\", nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(W32SimCallCount("GetVolumePathNamesForVolumeNameW"), 2u);
}

}  // namespace
