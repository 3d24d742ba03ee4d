// Processes found by their program's module name through the Windows layer: the whole name or
// it with ".exe", never a prefix, in a session or any, never the caller itself, and nothing
// where "psapi.dll" or its functions are missing or Windows is older than 2000. Processes ended
// by their windows' close or by termination, and the user SID of a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "machine_world.h"
#include "w32sim/osinfo.h"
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

bool Listed(DWORD id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  CloseHandle(process);
  return true;
}

// The token's user is S-1-5-21-7; 9005300 runs as the local system.
const char kEnded[] =
    "[9005100]\nimage=editor.exe\nwindow=stays\nwindow=closes\n"
    "[9005200]\nimage=daemon.exe\nwindow=stays\n"
    "[9005210]\nimage=daemon.exe\nwindow=stays\n"
    "[9005220]\nimage=daemon.exe\n"
    "[9005300]\nimage=system.exe\nuser=S-1-5-18\n";
const char kDebugToken[] = "[token]\nuser=S-1-5-21-7\nprivilege=SeDebugPrivilege\n";
const char kPlainToken[] = "[token]\nuser=S-1-5-21-7\n";

struct TerminateCase {
  const char* what;
  DWORD id;
  uint32_t waitMs;
  const char* failing;  // a stand-in call that fails once with ERROR_ACCESS_DENIED
  uint32_t status;
  bool gone;  // not listed after the call
  uint64_t terminations;
};

void Terminate(const TerminateCase& c) {
  SCOPED_TRACE(c.what);
  const uint64_t before = W32SimCallCount("TerminateProcess");
  if (c.failing != nullptr) W32SimFailCalls(c.failing, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SvcExtTerminateProcess(c.id, c.waitMs), c.status);
  EXPECT_EQ(Listed(c.id), !c.gone);
  EXPECT_EQ(W32SimCallCount("TerminateProcess") - before, c.terminations);
  if (c.failing != nullptr) W32SimFailCalls(c.failing, 0, ERROR_SUCCESS);
  // On for the open alone.
  EXPECT_FALSE(W32SimPrivilegeEnabled("SeDebugPrivilege"));
}

// A window that closes at WM_CLOSE ends its process without a termination; a wait of 0 ends a
// process at once; another user's process opens through SeDebugPrivilege.
TEST_F(WindowsProcessTest, TerminateClosesWindowsThenEndsTheProcess) {
  Start({{"processes", kEnded}, {"token", kDebugToken}}, {});
  const uint32_t denied = SvcExtMapOsError(ERROR_ACCESS_DENIED, 122);
  const TerminateCase cases[] = {
      // The wait is long, but the window's close ends the process before it starts.
      {"closes at WM_CLOSE", 9005100, 60000, "TerminateProcess", 0, true, 0},
      {"stays, no wait", 9005200, 0, nullptr, 0, true, 1},
      {"stays, termination fails", 9005210, 0, "TerminateProcess", denied, false, 1},
      {"no window", 9005220, 0, nullptr, 0, true, 1},
      {"another user", 9005300, 0, nullptr, 0, true, 1},
      {"not listed", 9005900, 0, nullptr, SvcExtMapOsError(ERROR_INVALID_PARAMETER, 122), true,
       0},
      {"open fails", 9005210, 0, "OpenProcess", denied, false, 0},
  };
  for (const TerminateCase& c : cases) Terminate(c);
}

// Without SeDebugPrivilege another user's process does not open; one of the caller's own user
// still ends, with the privilege's failure as the result.
TEST_F(WindowsProcessTest, TerminateWithoutTheDebugPrivilege) {
  Start({{"processes", kEnded}, {"token", kPlainToken}}, {});
  const TerminateCase cases[] = {
      {"another user", 9005300, 0, nullptr, SvcExtMapOsError(ERROR_ACCESS_DENIED, 122), false, 0},
      {"own user", 9005200, 0, nullptr, 97, true, 1},
  };
  for (const TerminateCase& c : cases) Terminate(c);
}

// The SID text of the token of the calling process and of another user's process, whole or not
// at all.
TEST_F(WindowsProcessTest, AProcessUserIsItsTokensSidText) {
  Start({{"processes", kEnded}, {"token", kDebugToken}}, {});
  char sid[64];
  ASSERT_EQ(SvcExtGetCurrentProcessUserSID(sizeof sid, sid), 0u);
  EXPECT_STREQ(sid, "S-1-5-21-7");

  ASSERT_EQ(SvcExtAdjustPrivilege(u"SeDebugPrivilege", SE_PRIVILEGE_ENABLED), 0u);
  const HANDLE system = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 9005300);
  const HANDLE terminateOnly = OpenProcess(PROCESS_TERMINATE, FALSE, 9005300);
  ASSERT_EQ(SvcExtAdjustPrivilege(u"SeDebugPrivilege", 0), 0u);
  ASSERT_NE(system, nullptr);
  ASSERT_NE(terminateOnly, nullptr);
  struct Case {
    HANDLE process;
    uint32_t size;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {system, sizeof sid, 0, "S-1-5-18"},
      {system, 9, 0, "S-1-5-18"},
      {system, 0xFFFFFFFFu, 0, "S-1-5-18"},  // the work buffer does not grow with the size
      {system, 8, SVC_BUFFER_TOO_SMALL, ""},
      {system, 1, SVC_BUFFER_TOO_SMALL, ""},
      {terminateOnly, sizeof sid, SvcExtMapOsError(ERROR_ACCESS_DENIED, 122), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    std::strcpy(sid, "");
    EXPECT_EQ(SvcExtGetProcessUserSID(c.process, c.size, sid), c.status);
    EXPECT_STREQ(sid, c.text);
  }
  W32SimFailCalls("OpenProcessToken", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SvcExtGetCurrentProcessUserSID(sizeof sid, sid),
            SvcExtMapOsError(ERROR_ACCESS_DENIED, 122));
  CloseHandle(system);
  CloseHandle(terminateOnly);
}

TEST_F(WindowsProcessTest, WithoutTheSidTextConversionAUserIsNotSupported) {
  Start({{"token", kDebugToken}, {"modules", Modules({}, {"ConvertSidToStringSidW"})}}, {});
  char sid[64] = "";
  EXPECT_EQ(SvcExtGetCurrentProcessUserSID(sizeof sid, sid), 105u);
  EXPECT_STREQ(sid, "");
}

}  // namespace
