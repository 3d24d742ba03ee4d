// The installer kernel's Windows build on worlds of the stand-in: the product found through
// the registry's "RootPath", the installation paths in lower case, and the file-system
// redirection of a process under WOW64 switched off around a command and back after it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "ins++/kinstaller.h"
#include "ins++/kinstallpathmanager.h"
#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "kernel_int.h"
#include "message_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/kutil.h"
#include "sup++/win/kregistry.h"
#include "sup/identity.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "system_modules.h"
#include "trace_int.h"
#include "w32sim/system.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

// The file layer's manager and its start-up setter of the program's directories (file_int.h,
// whose Linux file calls clash with this build's Windows ones).
[[nodiscard]] uint32_t PrvInitFileManager(void);
uint32_t PrvDeinitFileManager(void);
[[nodiscard]] uint32_t PrvSetPathMapsFromProgramPath(const char* programPath);

namespace {

namespace fs = std::filesystem;

constexpr char kKernel32[] = "[C:\\Windows\\System32\\kernel32.dll]\n";
constexpr char kRedirection[] =
    "export=IsWow64Process\nexport=Wow64DisableWow64FsRedirection\n"
    "export=Wow64RevertWow64FsRedirection\n";
constexpr char kVista[] = "[version]\nmajor=6\nminor=0\nbuild=6002\nplatform=2\nproduct=1\n";
constexpr char kXp[] = "[version]\nmajor=5\nminor=1\nbuild=2600\nplatform=2\nproduct=1\n";
constexpr unsigned int kNotInstalled = 7001;

// What a call threw: its code, 0 when it threw nothing.
unsigned int CodeOf(std::function<void()> const& call) {
  return ThrownErrors::Thrown(call).GetCcode();
}

std::string Expanded(KINS::KInstallPathManager const& paths, char const* text) {
  return std::string(static_cast<char const*>(paths.ExpandMacros(text)));
}

class WindowsInstallerTest : public WorldClassLayerTest {
 protected:
  void TearDown() override {
    if (global_) {
      EXPECT_EQ(SvcDeinitializeGlobal(), SVC_OK);
      StartTracker(false);
    }
    PrvSetResourceDirectory(nullptr);
    if (files_) {
      EXPECT_EQ(PrvDeinitFileManager(), SVC_OK);
    }
    if (environment_) {
      EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    }
    WorldClassLayerTest::TearDown();
  }

  // A world with volume C:, the system's DLLs (kernel32.dll with the WOW64 calls), the
  // process's identity and the Windows version; the kernel's view of it and the Windows form
  // of the global object.
  void OpenWorld(std::string const& identity, std::string const& version) {
    fs::create_directories(world_ / "c");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::string modules = Modules({}, {});
    size_t const at = modules.find(kKernel32);
    ASSERT_NE(at, std::string::npos);
    modules.insert(at + sizeof kKernel32 - 1, kRedirection);
    for (char const* dll : {"ntdll.dll", "fmifs.dll"}) {
      std::string const section = std::string("[C:\\Windows\\System32\\") + dll + "]\n";
      if (modules.find(section) == std::string::npos) modules += section;
    }
    std::ofstream(world_ / "modules") << modules;
    std::ofstream(world_ / "identity") << identity;
    std::ofstream(world_ / "version") << version;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    environment_ = true;
    StopTracker();
    ASSERT_EQ(SvcInitializeGlobal(), SVC_OK);
    global_ = true;
    ASSERT_EQ(PrvInitFileManager(), SVC_OK);
    files_ = true;
    // The installer's catalog is the build's; it runs from the medium's program directory.
    PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
    medium_ = world_ / "media" / "CD";
    ASSERT_EQ(PrvSetPathMapsFromProgramPath((medium_ / "win" / "x86_64" / "krwininst").c_str()),
              SVC_OK);
  }

  // The product's key with its "RootPath".
  void SetRootPath(std::string const& value) {
    KB::KRegistry key;
    key.Create(HKEY_LOCAL_MACHINE,
               KB::KString((std::string("SOFTWARE\\") + SvcGetOEMDataEx()->mfgRegistry + "\\" +
                            SvcGetOEMDataEx()->productRegistry)
                               .c_str()),
               0, 0xF003F);
    key.SetValueString("RootPath", KB::KString(value.c_str()));
  }

  // An installation on volume C: at `directory` (beneath the volume's root).
  void Install(std::string const& directory) {
    fs::create_directories(world_ / "c" / directory / "config");
    std::ofstream(world_ / "c" / directory / "config" / "krconfig.ini") << "[configuration]\n";
  }

  bool environment_ = false;
  bool files_ = false;
  fs::path medium_;
  bool global_ = false;
};

TEST_F(WindowsInstallerTest, TheRootPathWithOrWithoutATrailingSeparatorGivesTheProductsRoot) {
  OpenWorld("[process]\nwow64=no\n", kVista);
  Install("Backup");
  KINS::KInstaller installer;
  KINS::KInstallPathManager paths(&installer, "KInstallPathManager");
  for (char const* value : {"C:\\Backup\\win\\x86_64", "C:\\Backup\\win\\x86_64\\"}) {
    SCOPED_TRACE(value);
    SetRootPath(value);
    EXPECT_STREQ(static_cast<char const*>(paths.GetInstalledProductPath()), "C:\\Backup\\");
    paths.SetupInstallationPaths(nullptr);
    EXPECT_EQ(Expanded(paths, "$config$"), "c:\\backup\\config");
    EXPECT_EQ(Expanded(paths, "$appRoot$"), "c:\\backup\\");
    EXPECT_EQ(Expanded(paths, "$root$"),
              "c:\\backup\\win\\" +
                  std::string(static_cast<char const*>(KB::KUtil::ExpandMacros("$osproc$"))) +
                  "\\");
  }
}

TEST_F(WindowsInstallerTest, NoProductWhereTheKeyTheValueOrTheProfileIsMissing) {
  OpenWorld("[process]\nwow64=no\n", kVista);
  KINS::KInstaller installer;
  KINS::KInstallPathManager paths(&installer, "KInstallPathManager");
  // No key at all.
  EXPECT_EQ(CodeOf([&] { paths.SetupInstallationPaths(nullptr); }), kNotInstalled);
  // A root whose profile is missing.
  SetRootPath("C:\\Elsewhere\\win\\x86_64");
  EXPECT_EQ(CodeOf([&] { paths.GetInstalledProductPath(); }), SVC_PROFILE_UNREADABLE);
  EXPECT_EQ(CodeOf([&] { paths.SetupInstallationPaths(nullptr); }), kNotInstalled);
  // Nothing was set up.
  char entry[SVC_PATH_BYTES];
  EXPECT_NE(SvcGetPathMap(42, sizeof entry, entry), SVC_OK);
}

// The profile is looked for where Windows sees the path: on the world's volume.
TEST_F(WindowsInstallerTest, AGivenPathIsAnInstallationOnlyWithItsProfileAndARefusalKeepsTheSetup) {
  OpenWorld("[process]\nwow64=no\n", kVista);
  Install("Backup");
  fs::create_directories(world_ / "c" / "Empty" / "config");
  KINS::KInstaller installer;
  KINS::KInstallPathManager paths(&installer, "KInstallPathManager");
  paths.SetInstallPath("C:\\Backup");
  EXPECT_EQ(Expanded(paths, "$config$"), "c:\\backup\\config");
  for (char const* refused : {"C:\\Empty", "C:\\Missing\\", "D:\\Backup"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(CodeOf([&] { paths.SetInstallPath(refused); }), SVC_PROFILE_UNREADABLE);
    EXPECT_EQ(Expanded(paths, "$config$"), "c:\\backup\\config");
    EXPECT_EQ(Expanded(paths, "$appRoot$"), "c:\\backup");
  }
}

TEST_F(WindowsInstallerTest, EveryInstallationPathIsLowerCaseButTheProgramsDirectory) {
  OpenWorld("[process]\nwow64=no\n", kVista);
  KINS::KInstaller installer;
  KINS::KInstallPathManager paths(&installer, "KInstallPathManager");
  paths.SetupInstallationPaths(reinterpret_cast<unsigned char const*>("/opt/Backup"));
  struct Case {
    char const* macro;
    char const* value;
  };
  Case const cases[] = {
      {"$config$", "/opt/backup/config"},         {"$appRoot$", "/opt/backup"},
      {"$rootWinX86$", "/opt/backup/win/x86"},    {"$rootx86$", "/opt/backup/win/x86"},
      {"$rootx86_64$", "/opt/backup/win/x86_64"},
  };
  for (Case const& c : cases) EXPECT_EQ(Expanded(paths, c.macro), c.value) << c.macro;
  // The source root in lower case too; the program's directory as the kernel holds it.
  std::string source = medium_.string();
  for (char& letter : source) letter = static_cast<char>(std::tolower(letter));
  EXPECT_EQ(Expanded(paths, "$installRootWinx86$"), source + "/win/x86");
  EXPECT_EQ(Expanded(paths, "$installRootx86$"), source + "/win/x86");
  EXPECT_EQ(Expanded(paths, "$installRootx86_64$"), source + "/win/x86_64");
  EXPECT_EQ(Expanded(paths, "$installRoot$"), (medium_ / "win" / "x86_64").string());
  char entry[SVC_PATH_BYTES];
  ASSERT_EQ(SvcGetPathMap(42, sizeof entry, entry), SVC_OK);
  EXPECT_STREQ(entry, "/opt/backup/config");
  // A trailing separator is not doubled, and the root keeps it.
  paths.SetupInstallationPaths(reinterpret_cast<unsigned char const*>("D:\\Data\\"));
  EXPECT_EQ(Expanded(paths, "$config$"), "d:\\data\\config");
  EXPECT_EQ(Expanded(paths, "$appRoot$"), "d:\\data\\");
}

struct RedirectionCase {
  char const* what;
  char const* identity;
  char const* version;
  bool switches;
};

class RedirectionTest : public WindowsInstallerTest,
                        public ::testing::WithParamInterface<RedirectionCase> {
 protected:
  // Where the command's failure is written: whether the redirection was off at that moment.
  static void Sink(uint32_t, char const* line, void* context) {
    if (std::string(line).find("exit 3") == std::string::npos) return;
    static_cast<std::vector<bool>*>(context)->push_back(W32SimIsFsRedirectionDisabled() != FALSE);
  }
};

// A command that fails runs between the switch and its undoing: its lines are written with the
// redirection off, the failure leaves the rule, and the redirection is on again with the value
// the switch handed out.
TEST_P(RedirectionTest, IsOffAroundACommandUnderWow64AndBackAfterItsFailure) {
  RedirectionCase const& c = GetParam();
  OpenWorld(c.identity, c.version);
  std::vector<bool> offWhileRunning;
  {
    KINS::KInstaller installer;
    KINS::KInstallRuleManager rules(&installer, "KInstallRuleManager");
    KINS::KExecRule rule(&rules, 10, "exit 3", "KExecRule");
    PrvSetTraceSink(&Sink, &offWhileRunning);
    unsigned int const code = CodeOf([&] { rule.Execute(); });
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace_);
    // The command's own exit code is the failure.
    EXPECT_EQ(code, 3u);
  }
  ASSERT_FALSE(offWhileRunning.empty());
  for (bool off : offWhileRunning) EXPECT_EQ(off, c.switches);
  uint64_t const calls = c.switches ? 1 : 0;
  EXPECT_EQ(W32SimCallCount("Wow64DisableWow64FsRedirection"), calls);
  EXPECT_EQ(W32SimCallCount("Wow64RevertWow64FsRedirection"), calls);
  EXPECT_FALSE(W32SimIsFsRedirectionDisabled());
}

RedirectionCase const kRedirectionCases[] = {
    {"Wow64OnWindows6", "[process]\nwow64=yes\n", kVista, true},
    {"NativeProcess", "[process]\nwow64=no\n", kVista, false},
    {"Wow64BeforeWindows6", "[process]\nwow64=yes\n", kXp, false},
};
INSTANTIATE_TEST_SUITE_P(Worlds, RedirectionTest, ::testing::ValuesIn(kRedirectionCases),
                         [](auto const& info) { return std::string(info.param.what); });

}  // namespace
