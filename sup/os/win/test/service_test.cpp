// Windows services through the Windows layer, on a test clock that the kernel's waits and the
// stand-in's pending times share: stops and starts with their time-outs, dependents stopped
// before their service and started again, start types and privileges.
#include "w32sim/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "kernel_int.h"
#include "service_clock.h"
#include "sup/osdwin.h"
#include "thread_int.h"
#include "world_fixture.h"

namespace {

// The token holds two privileges only, so a test can ask for one that is held (shutdown, backup)
// and one that is not (debug) and tell the two outcomes apart.
constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-1\nprivilege=SeShutdownPrivilege\nprivilege=SeBackupPrivilege\n";

class ServiceTest : public ServiceClockFixture {
 protected:
  void OpenWith(const std::string& services) { Open({{"services", services}, {"token", kToken}}); }
  // The state the stand-in reports for a service now.
  DWORD State(const char16_t* name) {
    // Neither open is checked here, because a null handle shows up as a failed query below. The
    // status then stays zeroed and 0 is returned, which is no SERVICE_ state, so the caller's
    // comparison fails as well.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    // Both handles must be closed here: the fixture's TearDown expects no open service handles, so
    // a leak in this helper would fail whichever test used it.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status.dwCurrentState;
  }
};

// Each wait is 100 ms, so the time waited is the pending time rounded up to the next hundred: 450
// takes 5 waits and gives 500. At 60000 the call gives up after 299 waits, which is 29900, and
// still returns 0 with the service left in SERVICE_STOP_PENDING. Callers therefore cannot take a 0
// as proof that the service has stopped.
TEST_F(ServiceTest, AStopWaitsForTheServiceAndGivesUpWithoutAnErrorAfter299Waits) {
  const struct {
    const char* services;
    uint32_t status;
    uint32_t sent;
    uint64_t waited;  // milliseconds of the test clock
    DWORD state;
  } cases[] = {
      {"[Svc]\nstate=stopped\n", 0, 0, 0, SERVICE_STOPPED},
      {"[Svc]\nstate=running\n", 0, 1, 100, SERVICE_STOPPED},  // one wait after the control
      {"[Svc]\nstate=running\npending=450\n", 0, 1, 500, SERVICE_STOPPED},
      {"[Svc]\nstate=running\npending=60000\n", 0, 1, 29900, SERVICE_STOP_PENDING},
  };
  for (const auto& c : cases) {
    OpenWith(c.services);
    // The clock is set back in SetUp only and runs on from row to row, so each row measures from
    // its own start.
    const uint64_t start = milliseconds_;
    // The 7 is a value no row expects, which shows that the call writes the count even when it
    // sends nothing.
    uint32_t sent = 7;
    // The name is given in lower case while the world says Svc, so this also checks that service
    // names match regardless of case.
    EXPECT_EQ(SvcExtStopWindowsService(nullptr, "svc", &sent), c.status) << c.services;
    EXPECT_EQ(sent, c.sent) << c.services;
    EXPECT_EQ(milliseconds_ - start, c.waited) << c.services;
    EXPECT_EQ(State(u"Svc"), c.state) << c.services;
    // Three rows each expect exactly one control, so this relies on the call counts starting again
    // with each world.
    EXPECT_EQ(W32SimCallCount("ControlService"), c.sent) << c.services;
    W32SimCloseWorld();
  }
}

// Unlike a stop, a start that runs out of waits is an error: 599 waits of 100 ms make 59900, short
// of the 120000 pending, and the status is 112. The control still counts as sent, since Windows
// accepted the start.
TEST_F(ServiceTest, AStartThatNeverRunsIs112After599WaitsThatTakeNoRealTime) {
  OpenWith("[Slow]\nstate=stopped\npending=120000\n[Quick]\nstart=2\npending=250\n");
  const auto realStart = std::chrono::steady_clock::now();
  uint64_t start = milliseconds_;
  uint32_t sent = 0;
  EXPECT_EQ(SvcExtStartWindowsService(nullptr, "Slow", &sent), 112u);
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(milliseconds_ - start, 59900u);
  // Nearly a minute of test time must pass in under a second of real time. This fails if a wait
  // really sleeps instead of going through the kernel's sleep hook.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
  start = milliseconds_;
  EXPECT_EQ(SvcExtStartWindowsService(nullptr, "Quick", &sent), 0u);
  // A pending time of 250 needs three waits: after two the clock has moved 200 and the service is
  // still pending.
  EXPECT_EQ(milliseconds_ - start, 300u);
  // The world's file shows what was stored: Slow keeps its stopped state although its start was
  // accepted, and Quick, which had no state line, gets one after its other keys.
  EXPECT_EQ(
      Read("services"),
      "[Slow]\nstate=stopped\npending=120000\n[Quick]\nstart=2\npending=250\nstate=running\n");
}

// The same Windows error can give different statuses: ERROR_INVALID_PARAMETER is 109 from a stop
// but 112 from a start. Failing to reach the machine, the manager or the service is 59 in each row
// that tries it.
TEST_F(ServiceTest, ARefusedControlOrAMissingServiceIsAnErrorAndSendsNothingMore) {
  OpenWith("[Svc]\nstate=running\n[Off]\nstart=4\n");
  const struct {
    const char* fault;
    DWORD error;
    const char* machine;
    const char* name;
    bool stop;
    uint32_t status;
  } cases[] = {
      {"ControlService", ERROR_ACCESS_DENIED, nullptr, "Svc", true, 99},
      {"ControlService", ERROR_INVALID_PARAMETER, nullptr, "Svc", true, 109},
      {"StartServiceW", ERROR_INVALID_PARAMETER, nullptr, "Off", false, 112},
      {nullptr, 0, nullptr, "Off", false,
       112},  // disabled: ERROR_SERVICE_DISABLED maps to the default
      {nullptr, 0, nullptr, "Missing", true, 59},
      {nullptr, 0, "elsewhere", "Svc", true, 59},
      {"OpenSCManagerW", ERROR_ACCESS_DENIED, nullptr, "Svc", false, 59},
  };
  for (const auto& c : cases) {
    // The failure is armed for one call, so the row must use it up. A row that never reached the
    // named function would leave it waiting for a later one.
    if (c.fault != nullptr) W32SimFailCalls(c.fault, 1, c.error);
    uint32_t sent = 7;
    const uint32_t status = c.stop ? SvcExtStopWindowsService(c.machine, c.name, &sent)
                                   : SvcExtStartWindowsService(c.machine, c.name, &sent);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(sent, 0u) << c.name;
  }
  // After refused stops and failed opens the service must still run, which shows that no control
  // took effect along the way.
  EXPECT_EQ(State(u"Svc"), SERVICE_RUNNING);
}

// Top depends on Mid and Mid on Base, so Top has to stop first and the records come back as Top,
// Mid. Idle was already stopped: it is not counted, and so it is not started later either.
TEST_F(ServiceTest, DependentsStopFirstInTheirOrderAndStartAgainAfterTheService) {
  OpenWith(
      "[Base]\nstate=running\n[Mid]\nstate=running\ndepends=Base\n"
      "[Top]\nstate=running\ndepends=Mid\n[Idle]\nstate=stopped\ndepends=Base\n");
  // The buffer is read as ENUM_SERVICE_STATUSW records, which hold pointers, hence the alignment.
  // The same buffer and count are handed to the start, so it must outlive both calls unchanged.
  alignas(8) unsigned char buffer[SVC_DEPENDENTS_BYTES];
  uint32_t count = 9;
  uint32_t sent = 9;
  ASSERT_EQ(SvcExtStopWindowsServiceAndDep(nullptr, "Base", &count, buffer, &sent), 0u);
  EXPECT_EQ(count, 2u);
  // Only the control to Base is reported in sent; the two dependents show up in count instead.
  EXPECT_EQ(sent, 1u);
  const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buffer);
  EXPECT_EQ(std::u16string(records[0].lpServiceName), u"Top");
  EXPECT_EQ(std::u16string(records[1].lpServiceName), u"Mid");
  for (const char16_t* name : {u"Base", u"Mid", u"Top", u"Idle"}) {
    EXPECT_EQ(State(name), SERVICE_STOPPED);
  }
  ASSERT_EQ(SvcExtStartWindowsServiceAndDep(nullptr, "Base", count, buffer, &sent), 0u);
  EXPECT_EQ(sent, 1u);
  for (const char16_t* name : {u"Base", u"Mid", u"Top"}) EXPECT_EQ(State(name), SERVICE_RUNNING);
  EXPECT_EQ(State(u"Idle"), SERVICE_STOPPED);
}

// The listing comes before any control. If it fails nothing may be stopped, otherwise dependents
// could be down with no record from which to start them again. Both outputs are set to 0 from
// their 9.
TEST_F(ServiceTest, ARefusedListingOfDependentsStopsNothing) {
  OpenWith("[Base]\nstate=running\n[Mid]\nstate=running\ndepends=Base\n");
  W32SimFailCalls("EnumDependentServicesW", 1, ERROR_ACCESS_DENIED);
  alignas(8) unsigned char buffer[SVC_DEPENDENTS_BYTES];
  uint32_t count = 9;
  uint32_t sent = 9;
  EXPECT_EQ(SvcExtStopWindowsServiceAndDep(nullptr, "Base", &count, buffer, &sent), 99u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(W32SimCallCount("ControlService"), 0u);
  EXPECT_EQ(State(u"Base"), SERVICE_RUNNING);
}

// Setting the type already stored takes no lock, so the count stays 0 for 2 over 2 and becomes 1
// for the change to 4.
TEST_F(ServiceTest, StartTypesChangeUnderTheDatabaseLockOnlyWhenTheyDiffer) {
  OpenWith("[Svc]\nstart=2\nstate=stopped\n");
  uint32_t type = 9;
  ASSERT_EQ(SvcExtGetServiceStartType("Svc", &type), 0u);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(SvcExtSetServiceStartType("Svc", 2), 0u);
  EXPECT_EQ(W32SimCallCount("LockServiceDatabase"), 0u);
  EXPECT_EQ(SvcExtSetServiceStartType("Svc", 4), 0u);
  EXPECT_EQ(W32SimCallCount("LockServiceDatabase"), 1u);
  EXPECT_EQ(Read("services"), "[Svc]\nstart=4\nstate=stopped\n");
  W32SimFailCalls("ChangeServiceConfigW", 1, ERROR_ACCESS_DENIED);
  // The first try fails after the lock was taken. The second can succeed only if the failing path
  // released it.
  EXPECT_EQ(SvcExtSetServiceStartType("Svc", 3), 99u);
  // The database is unlocked again after the failure.
  EXPECT_EQ(SvcExtSetServiceStartType("Svc", 3), 0u);
  EXPECT_EQ(SvcExtGetServiceStartType("Missing", &type), 122u);
}

TEST_F(ServiceTest, AServiceIsThereOrRunsAndPrivilegesAreEnabledOnlyWhereHeld) {
  OpenWith("[Stopped]\nstate=stopped\n[Running]\nstate=running\n");
  // With 0 the call asks only whether the service exists, so a stopped one gives 1; with 1 it must
  // also be running. A missing service gives 0, not an error.
  EXPECT_EQ(SvcExtIsServiceRunning(0, "Stopped"), 1u);
  EXPECT_EQ(SvcExtIsServiceRunning(1, "Stopped"), 0u);
  EXPECT_EQ(SvcExtIsServiceRunning(1, "Running"), 1u);
  EXPECT_EQ(SvcExtIsServiceRunning(0, "Missing"), 0u);
  EXPECT_EQ(SvcExtAdjustPrivilege(u"SeShutdownPrivilege", 2), 0u);
  EXPECT_EQ(SvcExtAdjustPrivilege(u"SeShutdownPrivilege", 0), 0u);
  // A privilege the token lacks and a name Windows does not know both give 97, so a caller cannot
  // tell them apart.
  EXPECT_EQ(SvcExtAdjustPrivilege(u"SeDebugPrivilege", 2), 97u);
  EXPECT_EQ(SvcExtAdjustPrivilege(u"NoSuchPrivilege", 2), 97u);
}

TEST_F(ServiceTest, TheWindows95FamilyHasNoServices) {
  Open({{"version", "[version]\nmajor=4\nminor=10\nplatform=1\n"},
        {"services", "[Svc]\nstate=running\n"}});
  // The manager is started after the world is open, so that it sees this version and not another.
  ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  uint32_t sent = 9;
  EXPECT_EQ(SvcExtStopWindowsService(nullptr, "Svc", &sent), 3u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(SvcExtStartWindowsService(nullptr, "Svc", &sent), 3u);
  uint32_t count = 9;
  // A null buffer is accepted here because the family is refused before any dependents are listed;
  // count and sent are still set to 0.
  EXPECT_EQ(SvcExtStopWindowsServiceAndDep(nullptr, "Svc", &count, nullptr, &sent), 3u);
  EXPECT_EQ(count, 0u);
  // On this family there is nothing to enable, so the call succeeds for the privilege that gives
  // 97 on NT.
  EXPECT_EQ(SvcExtAdjustPrivilege(u"SeDebugPrivilege", 2), 0u);
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
}

// A product of 2 marks a domain controller only on the NT platform: the third row has the same
// product on platform 1 and expects 0.
TEST_F(ServiceTest, TheEnvironmentManagerEnablesTheTokensPrivilegesAndFindsADomainController) {
  const struct {
    const char* version;
    uint32_t controller;
    bool nt;
  } cases[] = {
      {"[version]\nmajor=5\nminor=2\nplatform=2\nproduct=2\n", 1, true},
      {"[version]\nmajor=5\nminor=2\nplatform=2\nproduct=3\n", 0, true},
      {"[version]\nmajor=4\nminor=10\nplatform=1\nproduct=2\n", 0, false},
  };
  for (const auto& c : cases) {
    Open(
        {{"version", c.version}, {"token", kToken}, {"registry", "[key]\npath=HKEY_USERS\\\\K\n"}});
    // Opening a key with REG_OPTION_BACKUP_RESTORE works only while the backup privilege is
    // enabled, so this probe shows the token's real state before and after the start.
    const auto open = [] {
      HKEY key = nullptr;
      const LSTATUS error = RegCreateKeyExW(HKEY_USERS, u"K", 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                                            KEY_READ, nullptr, &key, nullptr);
      if (key != nullptr) {
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
      }
      return error;
    };
    ASSERT_EQ(open(), static_cast<LSTATUS>(ERROR_PRIVILEGE_NOT_HELD));
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
    EXPECT_EQ(SvcExtIsDomainController(), c.controller) << c.version;
    // The token holds the backup privilege, which the start enabled on the NT family alone.
    EXPECT_EQ(open(), c.nt ? ERROR_SUCCESS : static_cast<LSTATUS>(ERROR_PRIVILEGE_NOT_HELD));
    // Five privileges: the debug privilege is left to the calls that need it.
    EXPECT_EQ(W32SimCallCount("AdjustTokenPrivileges"), c.nt ? 5u : 0u);
    ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
    W32SimCloseWorld();
  }
}

// An accepted shutdown leaves its flags in the world's power file, where EWX_REBOOT appears as
// 0x2. A refusal by ExitWindowsEx and a token without the privilege both end in 36.
TEST_F(ServiceTest, AShutdownEnablesItsPrivilegeAndIs36WhereWindowsRefuses) {
  Open({{"token", kToken}});
  EXPECT_EQ(SvcExtShutdown(EWX_REBOOT), 0u);
  EXPECT_EQ(Read("power"), "[power]\nshutdown=0x2\n");
  W32SimFailCalls("ExitWindowsEx", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(SvcExtShutdown(EWX_SHUTDOWN), 36u);
  W32SimCloseWorld();
  // A token without the privilege cannot shut Windows down.
  Open({{"token", "[token]\nuser=S-1-5-21-1\n"}, {"power", ""}});
  EXPECT_EQ(SvcExtShutdown(EWX_REBOOT), 36u);
  EXPECT_EQ(Read("power"), "");
}

}  // namespace
