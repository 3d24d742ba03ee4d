// The stand-in's service control manager: what Windows refuses, the dependents' order, starts
// that bring up what a service depends on, and the configuration record.
#include "w32sim/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world_fixture.h"

namespace {

// Runs service manager calls against small worlds written as text, then checks the results, the
// error codes and often the text saved afterwards. The first tests share a world of five services
// and one manager handle; a helper opens services on it and keeps their handles for the teardown
// to close. The later tests open a world with one service, where a controlled clock, failed saves
// and the service's own reports move its state.
constexpr char kServices[] =
    "[Base]\nstate=running\nstart=2\n[Mid]\nstate=running\ndepends=Base\ndisplay=Middle\n"
    "[Top]\nstate=running\ndepends=Mid\n[Side]\nstate=stopped\ndepends=Base\n"
    "[Off]\nstart=4\n";

// The shared world is a chain, Top on Mid on Base, with all three running. Side also depends on
// Base but is stopped, and Off has start=4, the disabled start type. Mid alone has a display name
// of its own, which the size and configuration tests count on.
class ServiceManagerTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"services", kServices}});
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Service handles go back before the manager's, and the zero count then shows that none is
    // left open. A test that opens a handle without the helper must close it itself.
    for (SC_HANDLE service : opened_) EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager_));
    EXPECT_EQ(W32SimOpenServiceHandleCount(), 0u);
    WorldFixture::TearDown();
  }
  SC_HANDLE Service(const char16_t* name, DWORD access = SERVICE_ALL_ACCESS) {
    SC_HANDLE service = OpenServiceW(manager_, name, access);
    // A null handle is returned but not recorded, so a test can expect an open to fail without the
    // teardown trying to close null.
    if (service != nullptr) opened_.push_back(service);
    return service;
  }
  std::vector<std::u16string> Dependents(const char16_t* name, DWORD state) {
    alignas(8) BYTE buffer[1024];
    DWORD needed = 0;
    DWORD count = 0;
    EXPECT_TRUE(EnumDependentServicesW(Service(name), state,
                                       reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer),
                                       sizeof buffer, &needed, &count));
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < count; ++i) {
      names.emplace_back(reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer)[i].lpServiceName);
    }
    return names;
  }

  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> opened_;
};

TEST_F(ServiceManagerTest, DependentsComeBeforeTheServicesTheyDependOn) {
  // Top depends on Base only through Mid, yet it is listed, and first: stopping services in this
  // order stops each before the one it needs. Side is absent because it is stopped.
  EXPECT_EQ(Dependents(u"Base", SERVICE_ACTIVE), (std::vector<std::u16string>{u"Top", u"Mid"}));
  EXPECT_EQ(Dependents(u"Base", SERVICE_STATE_ALL),
            (std::vector<std::u16string>{u"Top", u"Mid", u"Side"}));
  EXPECT_EQ(Dependents(u"Base", SERVICE_INACTIVE), std::vector<std::u16string>{u"Side"});
  EXPECT_TRUE(Dependents(u"Top", SERVICE_STATE_ALL).empty());
  DWORD needed = 0;
  DWORD count = 0;
  alignas(8) BYTE small[64];
  // The two active dependents need 134 bytes: 2 records of 48 and 19 characters of 2 bytes,
  // terminators included. The 64 bytes offered are too few, so the call fails but still reports
  // the full size.
  EXPECT_FALSE(EnumDependentServicesW(Service(u"Base"), SERVICE_ACTIVE,
                                      reinterpret_cast<ENUM_SERVICE_STATUSW*>(small), sizeof small,
                                      &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 2 * 48 + (4 + 4 + 4 + 7) * 2u);  // "Top" twice, "Mid" and "Middle"
}

TEST_F(ServiceManagerTest, ControlsAreRefusedAsWindowsRefusesThem) {
  SERVICE_STATUS status{};
  // Each row breaks one rule: Base still has Mid running on it, Side is already stopped, Top is
  // already running, and Off is disabled.
  const struct {
    const char16_t* name;
    bool stop;
    DWORD error;
  } cases[] = {
      {u"Base", true, ERROR_DEPENDENT_SERVICES_RUNNING},
      {u"Side", true, ERROR_SERVICE_NOT_ACTIVE},
      {u"Top", false, ERROR_SERVICE_ALREADY_RUNNING},
      {u"Off", false, ERROR_SERVICE_DISABLED},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.stop ? ControlService(Service(c.name), SERVICE_CONTROL_STOP, &status)
                        : StartServiceW(Service(c.name), 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(Service(u"Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Top runs with nothing depending on it, so the refusal comes from the handle: it was opened
  // with SERVICE_QUERY_STATUS alone, which does not allow a stop.
  EXPECT_FALSE(
      ControlService(Service(u"Top", SERVICE_QUERY_STATUS), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ServiceManagerTest, AStartBringsUpWhatTheServiceDependsOnAndIsSaved) {
  SERVICE_STATUS status{};
  // Dependents are stopped first, since a stop of Base would be refused while Mid runs.
  for (const char16_t* name : {u"Top", u"Mid", u"Base"}) {
    ASSERT_TRUE(ControlService(Service(name), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  }
  ASSERT_TRUE(StartServiceW(Service(u"Top"), 0, nullptr));
  for (const char16_t* name : {u"Top", u"Mid", u"Base"}) {
    ASSERT_TRUE(QueryServiceStatus(Service(name), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  }
  // All three state lines are back at running, and Side must still be stopped, so the saved text
  // has to equal the opening text exactly.
  EXPECT_EQ(Read("services"), kServices);
}

TEST_F(ServiceManagerTest, TheConfigurationRecordHoldsItsTextsBehindIt) {
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(Service(u"Mid"), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Whole records are allocated to get their alignment. The division rounds down, and the one
  // added record covers the remainder.
  std::vector<QUERY_SERVICE_CONFIGW> config(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  ASSERT_TRUE(QueryServiceConfigW(Service(u"Mid"), config.data(),
                                  static_cast<DWORD>(config.size() * sizeof config[0]), &needed));
  EXPECT_EQ(config[0].dwStartType, 3u);
  EXPECT_EQ(std::u16string(config[0].lpDisplayName), u"Middle");
  // The list ends with an empty string, so one name takes 6 characters: Base and two nulls.
  // Without the explicit length the string would stop at the first null.
  EXPECT_EQ(std::u16string(config[0].lpDependencies, 6), std::u16string(u"Base\0\0", 6));
  ASSERT_TRUE(ChangeServiceConfigW(Service(u"Mid"), SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_FALSE(ChangeServiceConfigW(Service(u"Mid"), SERVICE_WIN32_OWN_PROCESS, SERVICE_NO_CHANGE,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  SC_LOCK lock = LockServiceDatabase(manager_);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_FALSE(UnlockServiceDatabase(lock));
}

using ServiceStateTest = WorldFixture;

TEST_F(ServiceStateTest, APendingStopEndsOnlyOnceTheWorldHoldsIt) {
  Open({{"services", "[Svc]\nstate=running\npending=100\n"}});
  uint64_t now = 0;
  W32SimSetClock([](void* context) { return *static_cast<uint64_t*>(context); }, &now);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, u"Svc", SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  now = 100;
  // The clock has reached the 100 that the stop takes, but the next save is made to fail once. The
  // query still succeeds and reports the pending state, because the stop could not be stored; the
  // query after it saves the change and reports stopped.
  W32SimFailCalls("save.rename", 1, ERROR_DISK_FULL);
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Read("services"), "[Svc]\nstate=stopped\npending=100\n");
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));
  // The clock holds the address of the local variable now, so it is taken back before that
  // variable goes.
  W32SimSetClock(nullptr, nullptr);
}

void IgnoreControl(DWORD) {}

TEST_F(ServiceStateTest, AServicesOwnReportsBecomeItsStateAndItsRecord) {
  Open({{"services", "[Svc]\nstate=stopped\n"}});
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"None", IgnoreControl), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(u"svc", IgnoreControl);
  ASSERT_NE(handle, nullptr);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, u"Svc", SERVICE_ALL_ACCESS);
  struct Case {
    SERVICE_STATUS report;
    bool saved;  // false: the save fails and the call with it
    std::string state;
  };
  // The report's fields are type, state, accepted controls, exit code, service-specific exit code,
  // checkpoint and wait hint. The third row's save fails, so the state stays running, as the
  // second row left it.
  const Case cases[] = {
      {{16, SERVICE_START_PENDING, 0, 0, 0, 1, 150000}, true, "start pending"},
      {{16, SERVICE_RUNNING, 5, 0, 0, 0, 0}, true, "running"},
      {{16, SERVICE_STOP_PENDING, 5, 0, 0, 2, 30000}, false, "running"},
      {{16, SERVICE_STOP_PENDING, 5, 0, 0, 3, 30000}, true, "stop pending"},
      {{16, SERVICE_STOPPED, 5, 7, 0, 0, 0}, true, "stopped"},
  };
  // Each saved report adds a line below the earlier ones; the first adds "reported=2 0 0 1
  // 150000", without the type and the service-specific exit code. The %s is a plain marker,
  // replaced in a copy so that the record can grow for the next row.
  std::string record = "[Svc]\nstate=%s\n";
  for (Case c : cases) {
    SCOPED_TRACE(c.report.dwCheckPoint);
    if (!c.saved) W32SimFailCalls("save.rename", 1, ERROR_DISK_FULL);
    EXPECT_EQ(SetServiceStatus(handle, &c.report), c.saved ? TRUE : FALSE);
    if (!c.saved) {
      EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    } else {
      record += "reported=" + std::to_string(c.report.dwCurrentState) + " " +
                std::to_string(c.report.dwControlsAccepted) + " " +
                std::to_string(c.report.dwWin32ExitCode) + " " +
                std::to_string(c.report.dwCheckPoint) + " " +
                std::to_string(c.report.dwWaitHint) + "\n";
    }
    std::string expected = record;
    expected.replace(expected.find("%s"), 2, c.state);
    EXPECT_EQ(Read("services"), expected);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, c.saved ? c.report.dwCurrentState : SERVICE_RUNNING);
  }
  SERVICE_STATUS bad{16, 5, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(handle, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  SERVICE_STATUS running{16, SERVICE_RUNNING, 5, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(service), &running));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));
}

}  // namespace
