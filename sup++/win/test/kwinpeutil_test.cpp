// Windows PE mode's restore map: paths unchanged outside the mode, each recorded form mapped in
// it, the longest key at a separator winning, volume GUID paths left alone, and a path no key
// maps failing after the traced second run. The mode's start (the network, the wait for a
// running "wpeutil.exe", the system drive's volume) and the Windows PE tools' command lines.
#include "sup++/win/kwinpeutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "fault_points.h"
#include "global_int.h"
#include "kwin_int.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "system_modules.h"
#include "w32sim/process.h"
#include "w32sim/spawn.h"
#include "world_class_fixture.h"
#include "world_kernel_fixture.h"

namespace {

class WinpeUtilTest : public WorldClassLayerTest {
 protected:
  std::string Mapped(const KB::KWinpeUtil& pe, const char* path) {
    return static_cast<const char*>(pe.MapWinpeRestorePath(path));
  }
};

TEST_F(WinpeUtilTest, OutsideTheModeEveryPathComesBackAsItIs) {
  KB::KWinpeUtil pe;
  EXPECT_FALSE(pe.IsWinpeMode());
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  for (const char* path : {"C:\\Windows", "", "D:\\unmapped", "\\\\server\\share"}) {
    EXPECT_EQ(Mapped(pe, path), path);
  }
}

TEST_F(WinpeUtilTest, RecordedPathsMapToTheirRestoreVolume) {
  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  EXPECT_TRUE(pe.IsWinpeMode());
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  pe.AddWinpeRestoreMap("C:\\Data", "F:\\");
  const std::string volume = "\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}\\dir";
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Windows\\System32\\config\\SYSTEM", "E:\\Windows\\System32\\config\\SYSTEM"},
      {"c:\\data", "F:\\Data"},
      {"C:", "E:"},
      {"\\\\?\\C:\\boot.ini", "E:\\boot.ini"},
      {"C:\\Data\\x", "F:\\Data\\x"},
      {"C:\\DATA\\x\\y", "F:\\Data\\x\\y"},
      // A key ends at a separator or the end: C:\Data is no beginning of C:\Database.
      {"C:\\Database\\y", "E:\\Database\\y"},
      {volume, volume},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(Mapped(pe, path.c_str()), expected) << path;
  // A key's later entry replaces it.
  pe.AddWinpeRestoreMap("C:\\", "G:\\");
  EXPECT_EQ(Mapped(pe, "C:\\Windows"), "G:\\Windows");
}

TEST_F(WinpeUtilTest, AKeyMatchesAtTheStartOnly) {
  KB::KWinpeUtil pe;
  pe.SetWinpeMode();
  pe.AddWinpeRestoreMap("C:\\", "E:\\");
  ExpectError(Thrown([&] { (void)pe.MapWinpeRestorePath("D:\\copy of C:\\x"); }),
              KB::TRACE_CRITICAL, 126, KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(trace_.Matching("No mapping found for path D:\\copy of C:\\x").size(), 1u);
  EXPECT_EQ(trace_.Matching("Trying without path seperator").size(), 1u);
  EXPECT_EQ(trace_.Matching("Looking for replacement string C:\\").size(), 2u);
}

TEST_F(WinpeUtilTest, TheRestoredHiveAndBootDriveAreSetBeforeTheyAreRead) {
  KB::KWinpeUtil pe;
  ExpectError(Thrown([&] { (void)pe.GetRestoredSystemHive(); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  ExpectError(Thrown([&] { (void)pe.GetRestoredBootDrive(); }), KB::TRACE_CRITICAL,
              SVC_BAD_ARGUMENT, KB::KErrorBase::KB_ERROR);
  pe.SetRestoredSystemHive("E:\\Windows\\System32\\config\\SYSTEM");
  pe.SetRestoredBootDrive("E:");
  EXPECT_STREQ(pe.GetRestoredSystemHive(), "E:\\Windows\\System32\\config\\SYSTEM");
  EXPECT_STREQ(pe.GetRestoredBootDrive(), "E:");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

constexpr char kX[] = "\\\\?\\Volume{a0000000-0000-0000-0000-00000000000a}\\";
constexpr DWORD kRunningTool = 9004500;  // above every real process id
constexpr char kPsapi[] =
    "[C:\\Windows\\System32\\psapi.dll]\nexport=EnumProcesses\nexport=EnumProcessModules\n"
    "export=GetModuleBaseNameW\n";

// Windows PE's start and tools on a machine booted from X:, whose tools in the system folder are
// scripts that write their arguments, each in brackets, to a file of the test's.
class WinpeStartTest : public WorldKernelTest {
 protected:
  void SetUp() override {
    WorldKernelTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* folder : {"c/Windows/System32", "x/sources"}) {
      fs::create_directories(world_ / folder);
    }
    Write("drives", "[drives]\nC=c\nX=x\n");
    Write("environment", "[variables]\nSYSTEMDRIVE=X:\n");
    Write("volumeset", "[{a0000000-0000-0000-0000-00000000000a}]\nletter=X\n");
    Write("version", "[version]\nplatform=2\nmajor=6\nminor=1\n");
    Write("modules", Modules({}, {}) + kPsapi);
  }
  void TearDown() override {
    fault_points::SetValue(KB::kWinpeToolReportPoint, 0);
    if (lineSaved_) std::strcpy(SvcGetGlobalDataEx()->commandLine, savedLine_.c_str());
    EXPECT_EQ(W32SimWaitChildrenReaped(20000), WAIT_OBJECT_0);
    WorldKernelTest::TearDown();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(world_ / name, std::ios::binary) << text;
  }
  // The tool of the system folder records its arguments and ends with the code.
  void Tool(const std::string& name, int code = 0) {
    const fs::path file = world_ / "c/Windows/System32" / name;
    fs::copy_file(KR_WIN_TOOL, file, fs::copy_options::overwrite_existing);
    std::ofstream(file.string() + ".exit") << code;
  }
  std::string Recorded() const {
    std::ifstream in(world_ / "c/Windows/System32/tools.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void CommandLine(const char* line) {
    // The process's own line, empty as it may be, goes back at the end.
    if (!lineSaved_) savedLine_ = SvcGetGlobalDataEx()->commandLine;
    lineSaved_ = true;
    std::strcpy(SvcGetGlobalDataEx()->commandLine, line);
  }
  std::string savedLine_;
  bool lineSaved_ = false;
};

TEST_F(WinpeStartTest, TheStartMapsTheSystemDriveToItsVolumeName) {
  StartKernel(0);
  KB::KWinpeUtil pe;
  pe.InitializePE(false);
  EXPECT_TRUE(pe.IsWinpeMode());
  const std::pair<std::string, std::string> cases[] = {
      {"X:\\sources\\boot.wim", std::string(kX) + "sources\\boot.wim"},
      {"x:\\", kX},
      {"X:", kX},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(static_cast<const char*>(pe.MapWinpeRestorePath(path.c_str())), expected) << path;
  }
  ExpectError(Thrown([&] { (void)pe.MapWinpeRestorePath("D:\\data"); }), KB::TRACE_CRITICAL, 126,
              KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(trace_.Matching("Trying without path seperator").size(), 1u);
  // No tool ran.
  EXPECT_EQ(Recorded(), "");
}

TEST_F(WinpeStartTest, TheNetworkStartsFirstAndItsFailureLeavesTheModeOff) {
  StartKernel(0);
  Tool("wpeutil.exe");
  KB::KWinpeUtil pe;
  pe.InitializePE(true);
  EXPECT_EQ(Recorded(), "wpeutil<InitializeNetwork>\n");
  EXPECT_TRUE(pe.IsWinpeMode());

  Tool("wpeutil.exe", 5);
  KB::KWinpeUtil failing;
  ExpectError(Thrown([&] { failing.InitializePE(true); }), KB::TRACE_CRITICAL, 5,
              KB::KErrorBase::WIN32_ERROR);
  EXPECT_FALSE(failing.IsWinpeMode());
}

TEST_F(WinpeStartTest, TheStartWaitsForARunningWpeutilAndReportsTheWait) {
  Write("processes", "[" + std::to_string(kRunningTool) + "]\nimage=wpeutil.exe\n");
  StartKernel(0);
  ASSERT_EQ(SvcEnableMessage(27), SVC_OK);
  fault_points::SetValue(KB::kWinpeToolReportPoint, 1);
  KB::KWinpeUtil pe;
  auto started = std::async(std::launch::async, [&pe] { pe.InitializePE(false); });
  ASSERT_TRUE(trace_.WaitFor("wpeutil.exe still running, waiting"));
  EXPECT_FALSE(pe.IsWinpeMode());
  ASSERT_EQ(W32SimRemoveProcess(kRunningTool), ERROR_SUCCESS);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  started.get();
  EXPECT_TRUE(pe.IsWinpeMode());
}

// A path reaches its tool as one argument, blanks, quotes and "%" as they were.
TEST_F(WinpeStartTest, ToolsGetTheirPathsWholeAndUnexpanded) {
  StartKernel(0);
  ASSERT_EQ(SvcEnableMessage(401), SVC_OK);
  Tool("wpeutil.exe");
  Tool("drvload.exe");
  const KB::KString pagefile("C:\\page dir\\\"q\"\\%PATH%\\pagefile.sys");
  KB::KWinpeUtil::EnablePagefile(pagefile);
  EXPECT_EQ(Recorded(), "");
  CommandLine("krwindrm -drPageFile");
  KB::KWinpeUtil::EnablePagefile(pagefile);
  KB::KWinpeUtil::LoadDriver("C:\\drivers dir\\%SYSTEMDRIVE%.inf");
  KB::KWinpeUtil::Reboot();
  EXPECT_EQ(Recorded(),
            "wpeutil<CreatePageFile></path=C:\\page dir\\\"q\"\\%PATH%\\pagefile.sys></size=1024>\n"
            "drvload<C:\\drivers dir\\%SYSTEMDRIVE%.inf>\n"
            "wpeutil<reboot>\n");
  EXPECT_EQ(trace_.Matching("Successfully loaded driver C:\\drivers dir\\%SYSTEMDRIVE%.inf").size(),
            1u);
}

TEST_F(WinpeStartTest, AFailingToolIsThrownAndAMissingConsoleIsNot) {
  StartKernel(0);
  Tool("drvload.exe", 7);
  ExpectError(Thrown([] { KB::KWinpeUtil::LoadDriver("C:\\a.inf"); }), KB::TRACE_CRITICAL, 7,
              KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(trace_.Matching("Failed to load driver C:\\a.inf").size(), 1u);
  // No wpeutil.exe in the system folder: the start fails with its status.
  CommandLine("krwindrm -drPageFile");
  const KB::KError missing = Thrown([] { KB::KWinpeUtil::EnablePagefile("C:\\p.sys"); });
  EXPECT_TRUE(missing.IsErrorSet());
  EXPECT_EQ(trace_.Matching("Failed to create page file").size(), 1u);
  EXPECT_FALSE(Thrown([] { KB::KWinpeUtil::CreateConsoleBox(); }).IsErrorSet());
  Tool("cmd.exe");
  KB::KWinpeUtil::CreateConsoleBox();
  ASSERT_EQ(W32SimWaitChildrenReaped(20000), WAIT_OBJECT_0);
  EXPECT_EQ(Recorded(), "drvload<C:\\a.inf>\ncmd</c><start>\n");
}

}  // namespace
