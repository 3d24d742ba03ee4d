// The system import table bound from the world's DLLs, and the environment manager that binds
// it and takes the operating system's identity from the version record.
#include <gtest/gtest.h>

#include <string>

#include "kernel_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/sysmgr.h"
#include "system_modules.h"
#include "world_fixture.h"

namespace {

using namespace oswin;

const char* const kLibraries[] = {"kernel32.dll", "netapi32.dll", "Advapi32.dll", "Mpr.dll",
                                  "Setupapi.dll", "cfgmgr32.dll", "iphlpapi.dll"};

// The functions whose slots are empty, in row order.
std::vector<std::string> EmptySlots() {
  std::vector<std::string> empty;
  const SVC_IMPORT* table = SystemImportTable();
  uint32_t function = 0;
  for (uint32_t i = 0; i < kSystemImportRows; ++i) {
    if (table[i].library != nullptr) continue;
    if (SystemSlot(static_cast<SystemFunction>(function++)) == nullptr) {
      empty.push_back(table[i].function);
    }
  }
  return empty;
}

class SystemImportTest : public WorldFixture {
 protected:
  void TearDown() override {
    ASSERT_EQ(UnbindSystemImports(), 0u);
    WorldFixture::TearDown();
  }
};

TEST_F(SystemImportTest, TheTableHasSevenLibrariesAndThirtyNineFunctionsInTheirGroups) {
  const SVC_IMPORT* table = SystemImportTable();
  std::vector<std::string> libraries;
  uint32_t functions = 0;
  for (uint32_t i = 0; i < kSystemImportRows; ++i) {
    if (table[i].library != nullptr) {
      EXPECT_EQ(table[i].slot, nullptr);
      libraries.push_back(Narrow(table[i].library));
    } else {
      EXPECT_NE(table[i].slot, nullptr) << table[i].function;
      ++functions;
    }
  }
  EXPECT_EQ(libraries, std::vector<std::string>(std::begin(kLibraries), std::end(kLibraries)));
  EXPECT_EQ(functions, uint32_t{kSystemFunctionCount});
  EXPECT_EQ(table[0].library, std::u16string_view(u"kernel32.dll"));
  EXPECT_EQ(std::string(table[10].function), "GetVolumePathNamesForVolumeNameW");
}

TEST_F(SystemImportTest, AFunctionTheDllLacksLeavesOnlyItsSlotEmpty) {
  Open({{"modules", Modules({}, {"GetVolumePathNamesForVolumeNameW"})}});
  EXPECT_EQ(EmptySlots().size(), size_t{kSystemFunctionCount});
  ASSERT_EQ(BindSystemImports(), 0u);
  EXPECT_EQ(EmptySlots(), std::vector<std::string>{"GetVolumePathNamesForVolumeNameW"});
  EXPECT_EQ(SystemSlot(kGetVolumePathNameW),
            reinterpret_cast<void*>(reinterpret_cast<void (*)()>(&GetVolumePathNameW)));
  EXPECT_EQ(W32SimLoadedModuleCount(), 7u);
}

TEST_F(SystemImportTest, AMissingDllEmptiesItsGroupAlone) {
  Open({{"modules", Modules({"netapi32.dll", "iphlpapi.dll"}, {})}});
  ASSERT_EQ(BindSystemImports(), 0u);
  EXPECT_EQ(EmptySlots(),
            (std::vector<std::string>{"NetShareAdd", "NetShareDel", "NetServerEnum",
                                      "NetApiBufferFree", "GetIfTable", "GetBestInterface",
                                      "GetBestRoute", "GetAdaptersInfo"}));
  EXPECT_EQ(SystemImportTable()[14].module, uintptr_t{0});
  EXPECT_EQ(W32SimLoadedModuleCount(), 5u);
}

TEST_F(SystemImportTest, DllsLoadFromTheSystemDirectoryOnly) {
  Open({{"identity", "[machine]\nsystemRoot=D:\\\\WinNT\n"},
        {"modules",
         "[C:\\Windows\\System32\\kernel32.dll]\nexport=FindFirstVolumeW\n"
         "[D:\\WinNT\\System32\\Mpr.dll]\nexport=WNetGetUniversalNameW\n"}});
  ASSERT_EQ(BindSystemImports(), 0u);
  EXPECT_EQ(SystemSlot(kFindFirstVolumeW), nullptr);
  EXPECT_NE(SystemSlot(kWNetGetUniversalNameW), nullptr);
}

TEST_F(SystemImportTest, UnbindingEmptiesEverySlotAndFreesTheDllsAndBindingRefillsThem) {
  Open({{"modules", Modules({}, {})}});
  ASSERT_EQ(BindSystemImports(), 0u);
  EXPECT_TRUE(EmptySlots().empty());
  ASSERT_EQ(UnbindSystemImports(), 0u);
  EXPECT_EQ(EmptySlots().size(), size_t{kSystemFunctionCount});
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
  for (uint32_t i = 0; i < kSystemImportRows; ++i) {
    if (SystemImportTable()[i].library != nullptr) {
      EXPECT_EQ(SystemImportTable()[i].module, SVC_IMPORT_NOT_LOADED);
    }
  }
  ASSERT_EQ(BindSystemImports(), 0u);
  EXPECT_TRUE(EmptySlots().empty());
  EXPECT_EQ(W32SimLoadedModuleCount(), 7u);
}

using WindowsIdentityTest = SystemImportTest;

TEST_F(WindowsIdentityTest, TheVersionRecordGivesTypeVersionAndServicePack) {
  const struct {
    const char* version;
    uint32_t type;
    uint32_t word;
    const char* servicePack;
  } cases[] = {
      {"[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\ncsd=Service Pack 2\n", 2,
       0x502, "Service Pack 2"},
      {"[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n", 2, 0x601, ""},
      {"[version]\nmajor=4\nminor=90\nbuild=0x045A0BB8\nplatform=1\n", 5, 0x45A, ""},
  };
  for (const auto& c : cases) {
    Open({{"version", c.version}, {"modules", Modules({}, {})}});
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    EXPECT_EQ(SvcGetOSType(), c.type) << c.version;
    EXPECT_EQ(SvcGetOSVersion(), c.word) << c.version;
    EXPECT_STREQ(PrvGetOsIdentity()->osName, "win");
    EXPECT_STREQ(PrvGetOsIdentity()->modulePattern, "$prefix$win%s.dll");
    EXPECT_STREQ(PrvGetOsIdentity()->osIssue, c.servicePack);
    EXPECT_TRUE(EmptySlots().empty());
    ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(EmptySlots().size(), size_t{kSystemFunctionCount});
  }
}

TEST_F(WindowsIdentityTest, AVersionRecordRefusedFailsTheStart) {
  Open({});
  W32SimFailCalls("GetVersionExW", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdInitEnvironmentManager(), 99u);
}

}  // namespace
