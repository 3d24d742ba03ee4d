// The service status reports of the Windows build: nothing without a stored handle, and with one
// the record the service control manager receives, its accepted controls and check points.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sup/osdwinsvc.h"
#include "w32sim/service.h"
#include "world_fixture.h"

namespace {

void IgnoreControl(DWORD) {}

class ServiceStatusTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"services", "[KRBackup]\nstate=stopped\n"}});
  }
  void TearDown() override {
    SvcExtSetServiceStatusHandle(nullptr, 0);
    WorldFixture::TearDown();
  }
  // The reports the world's record holds, each as its five numbers.
  std::vector<std::vector<uint32_t>> Reports() const {
    std::vector<std::vector<uint32_t>> reports;
    std::istringstream lines(Read("services"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("reported=")) continue;
      std::istringstream numbers(line.substr(9));
      std::vector<uint32_t> report;
      for (uint32_t number = 0; numbers >> number;) report.push_back(number);
      reports.push_back(report);
    }
    return reports;
  }
};

TEST_F(ServiceStatusTest, WithoutAStoredHandleAReportSendsNothing) {
  EXPECT_EQ(SvcExtReportServiceStatus(SERVICE_RUNNING, 0, 0), 0u);
  EXPECT_EQ(Read("services"), "[KRBackup]\nstate=stopped\n");
}

TEST_F(ServiceStatusTest, ReportsCarryTheirControlsAndACheckPointOnlyWhilePending) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(u"KRBackup", IgnoreControl);
  ASSERT_NE(handle, nullptr);
  SvcExtSetServiceStatusHandle(handle, SERVICE_WIN32_OWN_PROCESS);
  const struct {
    uint32_t state, exitCode, waitHint;
  } sent[] = {{2, 0, 150000}, {2, 0, 150000}, {4, 0, 0}, {3, 0, 30000}, {3, 0, 30000}, {1, 7, 0}};
  for (const auto& report : sent) {
    EXPECT_EQ(SvcExtReportServiceStatus(report.state, report.exitCode, report.waitHint), 0u);
  }
  const std::vector<std::vector<uint32_t>> reports = Reports();
  ASSERT_EQ(reports.size(), std::size(sent));
  // The counter is the process's, never reset: the first pending report's value is n.
  const uint32_t n = reports[0][3];
  EXPECT_GE(n, 1u);
  const std::vector<std::vector<uint32_t>> expected = {
      {2, 0, 0, n, 150000}, {2, 0, 0, n + 1, 150000}, {4, 5, 0, 0, 0},
      {3, 5, 0, n + 2, 30000}, {3, 5, 0, n + 3, 30000}, {1, 5, 7, 0, 0}};
  EXPECT_EQ(reports, expected);
  EXPECT_NE(Read("services").find("state=stopped\n"), std::string::npos);
}

}  // namespace
