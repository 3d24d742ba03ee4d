// The environment manager's identification of the Windows that runs: version, platform,
// product type, suite, edition and processor; the start-up privileges, the error mode and COM's
// process security; the path maps of the Windows, system and profiles folders.
#include "sup/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "global_int.h"
#include "kernel_int.h"
#include "osd_int.h"
#include "oswin_int.h"
#include "sup/kernel.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "world_fixture.h"

namespace {

constexpr char kProductOptions[] =
    "HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\ProductOptions";
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\nprivilege=SeSecurityPrivilege\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nprivilege=SeTakeOwnershipPrivilege\n"
    "privilege=SeCreateSymbolicLinkPrivilege\nprivilege=SeDebugPrivilege\n";

// A registry value of UTF-16 text as the world's registry holds it: "<type>\t<hex>\t<name>".
std::string TextValue(uint32_t type, const std::string& text, const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    hex += {kHex[byte >> 4], kHex[byte & 0xF], '0', '0'};
  }
  return "value=" + std::to_string(type) + "\\t" + hex + "\\t" + name + "\n";
}

class IdentityTest : public WorldFixture {
 protected:
  void TearDown() override {
    EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    SvcGetGlobalDataEx()->startFlags.store(0);
    WorldFixture::TearDown();
  }
  // Opens a world of `version` and the other files, with the token's six privileges held.
  // Files of an earlier case are removed first.
  void Start(const std::string& version, std::map<std::string, std::string> files = {}) {
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      std::filesystem::remove_all(entry.path());
    }
    files["version"] = "[version]\n" + version;
    files.emplace("token", kToken);
    Open(files);
  }
};

TEST_F(IdentityTest, TheVersionRecordSuiteAndProductTypeGiveTypeFlagsAndEdition) {
  struct Case {
    const char* version;
    uint32_t type;
    uint32_t terminal, enterprise, server, workstation, controller, smallBusiness;
    const char* edition;
    uint32_t build;
  } const cases[] = {
      // Terminal services and enterprise bits together: terminal services, no enterprise.
      {"major=5\nminor=2\nbuild=3790\nproduct=3\nsuite=0x12\n", 2, 1, 0, 1, 0, 0, 0, "", 3790},
      {"major=5\nminor=2\nproduct=3\nsuite=0x2\n", 2, 0, 1, 1, 0, 0, 0, "", 7601},
      {"major=5\nminor=1\nproduct=1\n", 3, 0, 0, 0, 1, 0, 0, "", 7601},
      {"major=5\nminor=0\nproduct=2\n", 2, 0, 0, 1, 0, 1, 0, "", 7601},
      {"major=5\nminor=2\nproduct=3\n", 2, 0, 0, 1, 0, 0, 0, "", 7601},
      {"major=5\nminor=2\nproduct=3\nsuite=0x20\n", 4, 0, 0, 1, 0, 0, 1, "", 7601},
      // Version 6 asks the product type for its edition.
      {"major=6\nminor=1\nproduct=1\nproductInfo=1\n", 3, 0, 0, 0, 1, 0, 0, "Ultimate", 7601},
      {"major=6\nminor=0\nproduct=3\nproductInfo=30\n", 4, 0, 0, 1, 0, 0, 0,
       "Windows Essential Business Server Management Server", 7601},
      {"major=6\nminor=0\nproduct=3\nproductInfo=7\n", 2, 0, 0, 1, 0, 0, 0,
       "Server Standard (full installation)", 7601},
      // A type the table does not list leaves no edition.
      {"major=6\nminor=1\nproduct=1\nproductInfo=19\n", 3, 0, 0, 0, 1, 0, 0, "", 7601},
      {"major=6\nminor=1\nproduct=1\nproductInfo=43\n", 3, 0, 0, 0, 1, 0, 0, "", 7601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Start(c.version);
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    const oswin::WindowsIdentity& windows = oswin::Identity();
    EXPECT_EQ(SvcGetOSType(), c.type);
    EXPECT_EQ(windows.terminalServices, c.terminal);
    EXPECT_EQ(windows.enterprise, c.enterprise);
    EXPECT_EQ(windows.server, c.server);
    EXPECT_EQ(windows.workstationProduct, c.workstation);
    EXPECT_EQ(windows.domainController, c.controller);
    EXPECT_EQ(SvcExtIsDomainController(), c.controller);
    EXPECT_EQ(windows.smallBusiness, c.smallBusiness);
    EXPECT_STREQ(windows.edition, c.edition);
    EXPECT_EQ(windows.buildNumber, c.build);
    EXPECT_EQ(W32SimErrorMode(), SEM_FAILCRITICALERRORS);
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

TEST_F(IdentityTest, TheEssentialBusinessServersAreType4WithTheirFlag) {
  const struct {
    const char* info;
    uint32_t management, security, messaging;
  } cases[] = {{"30", 1, 0, 0}, {"31", 0, 1, 0}, {"32", 0, 0, 1}};
  for (const auto& c : cases) {
    Start(std::string("major=6\nminor=0\nproduct=3\nproductInfo=") + c.info + "\n");
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    EXPECT_EQ(SvcGetOSType(), 4u) << c.info;
    EXPECT_EQ(oswin::Identity().businessManagement, c.management) << c.info;
    EXPECT_EQ(oswin::Identity().businessSecurity, c.security) << c.info;
    EXPECT_EQ(oswin::Identity().businessMessaging, c.messaging) << c.info;
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

TEST_F(IdentityTest, WindowsNt4ReadsItsSuitesAndProductTypeFromTheRegistry) {
  struct Case {
    std::string registry;
    uint32_t status;
    uint32_t type, terminal, smallBusiness, workstation;
  } const cases[] = {
      {std::string("[key]\npath=") + kProductOptions + "\n" +
           TextValue(7, std::string("Terminal Server\0Small Business\0\0", 32), "ProductSuite") +
           TextValue(1, std::string("ServerNT\0", 9), "ProductType"),
       SVC_OK, 4, 1, 1, 0},
      {std::string("[key]\npath=") + kProductOptions + "\n" +
           TextValue(1, std::string("winnt\0", 6), "ProductType"),
       SVC_OK, 3, 0, 0, 1},
      // The suite names compare exactly.
      {std::string("[key]\npath=") + kProductOptions + "\n" +
           TextValue(7, std::string("terminal server\0\0", 17), "ProductSuite") +
           TextValue(1, std::string("LanmanNT\0", 9), "ProductType"),
       SVC_OK, 2, 0, 0, 0},
      // Without the product type, or without the key, the start fails with the registry's
      // status.
      {std::string("[key]\npath=") + kProductOptions + "\n", 85, 0, 0, 0, 0},
      {"", 85, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    Start("major=4\nminor=0\nbuild=1381\n", {{"registry", c.registry}});
    EXPECT_EQ(OsdInitEnvironmentManager(), c.status);
    EXPECT_EQ(SvcGetOSType(), c.type);
    EXPECT_EQ(oswin::Identity().terminalServices, c.terminal);
    EXPECT_EQ(oswin::Identity().smallBusiness, c.smallBusiness);
    EXPECT_EQ(oswin::Identity().workstationProduct, c.workstation);
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

TEST_F(IdentityTest, TheWindows95FamilyTakesItsMemberFromTheMinorVersion) {
  const struct {
    uint32_t minor;
    uint32_t windows95, windows98, windowsMe;
  } cases[] = {{0, 1, 0, 0}, {10, 0, 1, 0}, {89, 0, 1, 0}, {90, 0, 0, 1}};
  for (const auto& c : cases) {
    Start("platform=1\nmajor=4\nbuild=0x045A0BB8\nminor=" + std::to_string(c.minor) + "\n");
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    EXPECT_EQ(SvcGetOSType(), 5u) << c.minor;
    EXPECT_EQ(oswin::Identity().buildNumber, 0x0BB8u) << c.minor;
    EXPECT_EQ(oswin::Identity().windows95, c.windows95) << c.minor;
    EXPECT_EQ(oswin::Identity().windows98, c.windows98) << c.minor;
    EXPECT_EQ(oswin::Identity().windowsMe, c.windowsMe) << c.minor;
    // No privileges on this family.
    EXPECT_EQ(W32SimCallCount("AdjustTokenPrivileges"), 0u);
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

TEST_F(IdentityTest, TheProcessorComesFromTheEnvironmentTheMachinesOwnFirst) {
  struct Case {
    const char* variables;
    uint32_t status;
    const char* processor;
    uint32_t is64;
  } const cases[] = {
      {"", SVC_OK, "x86_64", 1},
      {"PROCESSOR_ARCHITECTURE=em64t\n", SVC_OK, "x86_64", 1},
      {"PROCESSOR_ARCHITECTURE=X86\n", SVC_OK, "x86", 0},
      // A 32-bit process on 64-bit Windows records the machine's processor.
      {"PROCESSOR_ARCHITECTURE=x86\nPROCESSOR_ARCHITEW6432=AMD64\n", SVC_OK, "x86_64", 1},
      {"PROCESSOR_ARCHITECTURE=IA64\n", SVC_OK, "IA64", 0},
      {"PROCESSOR_ARCHITECTURE=ABCDEFGHIJKLMNOPQRS\n", SVC_OK, "ABCDEFGHIJKLMNO", 0},
      {"PROCESSOR_ARCHITECTURE=\n", SVC_OS_ERROR, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables);
    Start("major=6\nproduct=1\n", {{"environment", std::string("[variables]\n") + c.variables}});
    EXPECT_EQ(OsdInitEnvironmentManager(), c.status);
    EXPECT_STREQ(PrvGetOsIdentity()->osProcessor, c.processor);
    if (c.status == SVC_OK) {
      EXPECT_EQ(SvcIsOS64(), c.is64);
    }
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

TEST_F(IdentityTest, TheStartEnablesFivePrivilegesButNotTheDebugPrivilege) {
  Start("major=6\nproduct=1\n");
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  for (const char* privilege : {"SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
                                "SeTakeOwnershipPrivilege", "SeCreateSymbolicLinkPrivilege"}) {
    EXPECT_TRUE(W32SimPrivilegeEnabled(privilege)) << privilege;
  }
  EXPECT_FALSE(W32SimPrivilegeEnabled("SeDebugPrivilege"));
}

TEST_F(IdentityTest, ComSecurityAllowsSystemAdministratorsAndTheUserAndIsSkippedInDrMode) {
  Start("major=6\nproduct=1\n");
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  DWORD level = 0;
  DWORD impersonation = 0;
  char sids[256];
  ASSERT_TRUE(W32SimComSecurity(&level, &impersonation, sids, sizeof sids));
  EXPECT_EQ(level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
  EXPECT_EQ(impersonation, RPC_C_IMP_LEVEL_IDENTIFY);
  EXPECT_STREQ(sids, "S-1-5-18\nS-1-5-32-544\nS-1-5-21-7-1000\n");
  ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
  W32SimCloseWorld();

  // In disaster-recovery mode the rest of the start happens as usual.
  SvcGetGlobalDataEx()->startFlags.store(SVC_START_DR_MODE);
  Start("major=6\nproduct=1\nproductInfo=1\n");
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  EXPECT_FALSE(W32SimComSecurity(nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(W32SimCallCount("CoInitializeSecurity"), 0u);
  EXPECT_STREQ(oswin::Identity().edition, "Ultimate");
}

TEST_F(IdentityTest, AMissingVersionCallFailsTheStartAndAMissingProductCallOnlyTheEdition) {
  const char* const kernel = "[C:\\Windows\\System32\\kernel32.dll]\n";
  Start("major=6\nproduct=3\nproductInfo=7\n", {{"modules", std::string(kernel)}});
  EXPECT_EQ(OsdInitEnvironmentManager(), SVC_BAD_ARGUMENT);
  ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
  W32SimCloseWorld();

  Start("major=6\nproduct=3\nproductInfo=7\n",
        {{"modules", std::string(kernel) + "export=GetVersionExA\n"}});
  ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  EXPECT_STREQ(oswin::Identity().edition, "");
  EXPECT_EQ(SvcGetOSType(), 2u);
  ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
  W32SimCloseWorld();

  Start("major=6\nproduct=3\nproductInfo=7\n");
  W32SimFailCalls("GetVersionExA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdInitEnvironmentManager(), SVC_BAD_ARGUMENT);
  // Nothing of a failed start stays loaded.
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
}

// The path maps need the kernel's memory manager, which runs before the file manager sets them.
class SystemPathMapTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
  }
  void TearDown() override {
    IdentityTest::TearDown();
    for (const PATH_MAP map :
         {PATH_MAP{PATH_MAP_FILE_SYSTEM_ROOT}, PATH_MAP{14}, PATH_MAP{PATH_MAP_OS_PROFILES}}) {
      EXPECT_EQ(SvcSetPathMap(map, nullptr), SVC_OK);
    }
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
  }
  static std::string Map(PATH_MAP map) {
    char text[SVC_PATH_BYTES] = "";
    return SvcGetPathMap(map, sizeof text, text) == SVC_OK ? text : "(none)";
  }
};

TEST_F(SystemPathMapTest, TheWindowsSystemAndProfilesFoldersBecomeMaps12And14And18) {
  struct Case {
    std::map<std::string, std::string> files;
    const char* profiles;
  } const cases[] = {
      // userenv.dll of the system directory names the profiles folder.
      {{{"modules", "[C:\\Windows\\System32\\userenv.dll]\nexport=GetProfilesDirectoryW\n"},
        {"identity", "[machine]\nprofiles=D:\\\\Profiles\n"},
        {"environment", "[variables]\nUSERPROFILE=C:\\\\Users\\\\me\n"}},
       "D:\\Profiles"},
      // A userenv.dll by bare name elsewhere is not taken: the user's profile's parent is.
      {{{"modules", "[C:\\Windows\\userenv.dll]\nexport=GetProfilesDirectoryW\n"},
        {"environment", "[variables]\nUSERPROFILE=C:\\\\Users\\\\me\n"}},
       "C:\\Users"},
      // Neither: the Windows folder.
      {{}, "C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles);
    Start("major=6\nproduct=1\n", c.files);
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
    ASSERT_EQ(OsdSetSystemPathMaps(), SVC_OK);
    EXPECT_EQ(Map(PATH_MAP_FILE_SYSTEM_ROOT), "C:\\Windows");
    EXPECT_EQ(Map(static_cast<PATH_MAP>(14)), "C:\\Windows\\system32");
    EXPECT_EQ(Map(PATH_MAP_OS_PROFILES), c.profiles);
    ASSERT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    W32SimCloseWorld();
  }
}

}  // namespace
