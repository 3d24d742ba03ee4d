// Processes found by their program's module name through the Windows layer: the whole name or
// it with ".exe", never a prefix, in a session or any, never the caller itself, and nothing
// where "psapi.dll" or its functions are missing or Windows is older than 2000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "machine_world.h"
#include "w32sim/spawn.h"
#include "sup/environment.h"
#include "sup/osdwinproc.h"

namespace {

const char kPsapi[] =
    "[C:\\Windows\\System32\\psapi.dll]\nexport=EnumProcesses\nexport=EnumProcessModules\n"
    "export=GetModuleBaseNameW\n";

// Simulated ids lie above 4,194,304, the highest id Linux gives a process, so none can be the
// caller's own (which the stand-in always lists under its real id).
std::string Processes() {
  return "[9004100]\nimage=C:\\\\Windows\\\\System32\\\\svchost.exe\nsession=0\n"
         "[9004200]\nimage=antivirus.exe\nsession=2\n"
         "[9004300]\nimage=SvcHost.exe\nsession=3\n"
         "[9004400]\nimage=" +
         std::string(program_invocation_short_name) + ".exe\nsession=1\n";
}

using WindowsProcessTest = MachineWorldFixture;

TEST_F(WindowsProcessTest, AProcessMatchesByItsWholeModuleName) {
  Start({{"processes", Processes()}, {"modules", Modules({}, {}) + kPsapi}}, {});
  struct Case {
    const char* name;
    uint32_t session;
    uint32_t found;
    uint32_t id;
  };
  const Case cases[] = {
      {"a", 0, 0, 0},
      {"antivirus", 0, 1, 9004200},
      {"ANTIVIRUS.EXE", 0, 1, 9004200},
      {"antivirus.ex", 0, 0, 0},
      {"svchost", 0, 1, 9004100},
      {"svchost", 3, 1, 9004300},
      {"svchost", 2, 0, 0},
      {"antivirus", 2, 1, 9004200},
      {program_invocation_short_name, 0, 1, 9004400},  // another process of the caller's program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in session " << c.session);
    uint32_t id = 0;
    EXPECT_EQ(SvcExtFindProcessByName(c.name, c.session, &id), c.found);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(SvcExtFindProcessByName(c.name, c.session, nullptr), c.found);
  }
}

TEST_F(WindowsProcessTest, TheCallerAloneIsNeverFound) {
  Start({{"modules", Modules({}, {}) + kPsapi}}, {});
  uint32_t id = 0;
  EXPECT_EQ(SvcExtFindProcessByName(program_invocation_short_name, 0, &id), 0u);
  EXPECT_EQ(id, 0u);
}

TEST_F(WindowsProcessTest, WithoutTheProcessFunctionsNothingIsFound) {
  struct Case {
    const char* what;
    std::string modules;
    std::string version;
  };
  // Windows NT 4 names its product type in the registry alone.
  const std::string productType = RegistryString(
      "SYSTEM\\\\CurrentControlSet\\\\Control\\\\ProductOptions", "ProductType", "WinNT");
  const Case cases[] = {
      {"no psapi.dll", Modules({}, {}), "[version]\nplatform=2\nmajor=6\nminor=1\n"},
      {"no module names",
       Modules({}, {}) + "[C:\\Windows\\System32\\psapi.dll]\nexport=EnumProcesses\n"
                         "export=EnumProcessModules\n",
       "[version]\nplatform=2\nmajor=6\nminor=1\n"},
      {"Windows NT 4", Modules({}, {}) + kPsapi, "[version]\nplatform=2\nmajor=4\nminor=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({{"processes", Processes()},
           {"modules", c.modules},
           {"version", c.version},
           {"registry", productType}},
          {});
    EXPECT_EQ(SvcExtFindProcessByName("antivirus", 0, nullptr), 0u);
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    started_ = false;
    W32SimCloseWorld();
  }
}

// Another copy runs in the caller's own session, or in any: the caller's session is that of
// its own record, and a caller whose session cannot be read finds nothing in its own.
TEST_F(WindowsProcessTest, AnInstanceRunsInTheCallersSessionOrAny) {
  const std::string self = "[" + std::to_string(getpid()) +
                           "]\nimage=" + std::string(program_invocation_short_name) +
                           ".exe\nsession=3\n";
  Start({{"processes", Processes() + self}, {"modules", Modules({}, {}) + kPsapi}}, {});
  struct Case {
    const char* name;
    uint32_t sameSession;
    uint32_t running;
  };
  const Case cases[] = {
      {"svchost", 1, 1},    // 9004300 shares session 3
      {"antivirus", 1, 0},  // session 2 alone
      {"antivirus", 0, 1},
      {"notthere", 0, 0},
      // 9004400, another copy of the caller's program, runs in session 1; the caller never counts.
      {program_invocation_short_name, 1, 0},
      {program_invocation_short_name, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " own session " << c.sameSession);
    EXPECT_EQ(OsdIsInstanceRunning(c.name, c.sameSession), c.running);
  }
  W32SimFailCalls("ProcessIdToSessionId", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(OsdIsInstanceRunning("svchost", 1), 0u);
  EXPECT_EQ(OsdIsInstanceRunning("svchost", 1), 1u);
}

// Starts a child of the spawn program's file at `program` that waits to be ended.
HANDLE StartWaiting(const std::string& program) {
  std::u16string line;
  EXPECT_EQ(oswin::WideFromUtf8(("\"" + program + "\" wait").c_str(), &line), 0u);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return nullptr;
  }
  CloseHandle(started.hThread);
  return started.hProcess;
}

TEST_F(WindowsProcessTest, ForceCloseEndsEachProcessOfTheNameAndWaitsForItsEnd) {
  Start({{"modules", Modules({}, {}) + kPsapi}}, {});
  const std::string alike = directory_ + "/w32sim_spawn_childx";
  std::filesystem::copy_file(W32SIM_SPAWN_CHILD, alike);
  std::filesystem::permissions(alike, std::filesystem::perms::owner_all);
  const HANDLE first = StartWaiting(W32SIM_SPAWN_CHILD);
  const HANDLE second = StartWaiting(W32SIM_SPAWN_CHILD);
  const HANDLE spared = StartWaiting(alike);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(spared, nullptr);
  const char* name = "w32sim_spawn_child";

  EXPECT_EQ(OsdForceCloseOfInstance(name, 0), 0u);
  // Both had ended when the call returned, terminated with 1; the one whose name only begins
  // alike runs on.
  for (const HANDLE process : {first, second}) {
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 1u);
  }
  EXPECT_EQ(WaitForSingleObject(spared, 0), WAIT_TIMEOUT);
  EXPECT_EQ(SvcExtFindProcessByName(name, 0, nullptr), 0u);
  // Nothing of the name left: nothing to do.
  EXPECT_EQ(OsdForceCloseOfInstance(name, 0), 0u);

  EXPECT_TRUE(TerminateProcess(spared, 0));
  for (const HANDLE process : {first, second, spared}) CloseHandle(process);
  EXPECT_EQ(W32SimWaitChildrenReaped(60000), WAIT_OBJECT_0);
}

}  // namespace
