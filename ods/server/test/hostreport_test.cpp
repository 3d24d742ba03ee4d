// The task class of agents and its host reports: the request bytes of the host's state and of
// the filter totals and deltas, nothing sent for a task that speaks for no job, refusals raised,
// and the task left to the data stream when the class lets go of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handle_int.h"
#include "ods/kodstask.h"
#include "ods_fixture.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "task_catalog.h"

namespace {

using ods_fixture::OdsTest;

constexpr SVC_HANDLE kCatalogTask = 0x1122334455667788ull;
constexpr SVC_GUID kHost{{0x1002, 0xA1B2C3D4, 0x05060708, 0x90}};
constexpr SVC_GUID kJob{{0x1002, 8, 8, 8}};

struct Sent {
  SVC_HANDLE view;
  uint32_t command;
  std::vector<uint8_t> packet;
};

std::vector<Sent>& Reports() {
  static std::vector<Sent> reports;
  return reports;
}
uint32_t& Answer() {
  static uint32_t answer = SVC_OK;
  return answer;
}

uint32_t Capture(SVC_HANDLE view, uint32_t command, const uint8_t* packet, uint32_t length) {
  Reports().push_back({view, command, {packet, packet + length}});
  return Answer();
}

void PutLe(std::vector<uint8_t>& bytes, uint32_t at, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The request as the catalog reads it: header left zero, the task handle, the host id's words,
// the count and, for the filter figures, the 64-bit total.
std::vector<uint8_t> Expected(uint32_t length, uint32_t count, uint64_t total) {
  std::vector<uint8_t> bytes(length, 0);
  PutLe(bytes, 20, kCatalogTask, 8);
  for (uint32_t word = 0; word < 4; ++word) PutLe(bytes, 28 + 4 * word, kHost.data[word], 4);
  PutLe(bytes, 44, count, 4);
  if (length == 56) PutLe(bytes, 48, total, 8);
  return bytes;
}

class HostReportTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    Reports().clear();
    Answer() = SVC_OK;
    catalog_ = task_catalog::kCalls;
    catalog_.hostReport = Capture;
    PrvOdsSetCatalogCalls(&catalog_);
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
    ASSERT_EQ(support.status(), SVC_OK);
    support->objectId = kHost;
  }

  void TearDown() override {
    for (SVC_HANDLE task : tasks_) SUP_IGNORE_STATUS(PrvReleaseOdsTask(task, 0));
    for (SVC_HANDLE task : dummies_) SUP_IGNORE_STATUS(PrvReleaseDummyOdsTask(task));
    PrvOdsSetCatalogCalls(nullptr);
    OdsTest::TearDown();
  }

  SVC_HANDLE Task(SVC_HANDLE catalogTask) {
    _tagDTBTKT ticket{};
    SVC_HANDLE task = 0;
    EXPECT_EQ(PrvAllocateOdsTask(0, &kJob, catalogTask, 0x99, 0, 0, &ticket, &task), SVC_OK);
    tasks_.push_back(task);
    return task;
  }

  SVC_HANDLE Dummy() {
    _tagDTBTKT ticket{};
    SVC_HANDLE task = 0;
    EXPECT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &task), SVC_OK);
    dummies_.push_back(task);
    return task;
  }

  ODS_CATALOG_CALLS catalog_{};
  std::vector<SVC_HANDLE> tasks_;
  std::vector<SVC_HANDLE> dummies_;
};

struct ReportCase {
  const char* name;
  std::function<void(KOdsBackupTask&)> send;
  uint32_t command;
  uint32_t length;
  uint32_t count;
  uint64_t total;
};

const ReportCase kReports[] = {
    {"state", [](KOdsBackupTask& task) { task.SignalHostState(62); }, 70, 48, 62, 0},
    {"totals", [](KOdsBackupTask& task) { task.SignalFilterTotals(12, KB::KQword(34567ull)); }, 71,
     56, 12, 34567},
    {"delta",
     [](KOdsBackupTask& task) {
       task.SignalFilterDelta(0xFFFFFFFFu, KB::KQword(0x0123456789ABCDEFull));
     },
     72, 56, 0xFFFFFFFFu, 0x0123456789ABCDEFull},
};

TEST_F(HostReportTest, AValidTaskSendsEachReportWithItsFields) {
  const SVC_HANDLE handle = Task(kCatalogTask);
  KOdsBackupTask task(handle, "KOdsBackupTask");
  ASSERT_TRUE(task.IsTaskValid());
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(c.name);
    Reports().clear();
    c.send(task);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].command, c.command);
    EXPECT_EQ(Reports()[0].view, task_catalog::kTaskView);
    EXPECT_EQ(Reports()[0].packet, Expected(c.length, c.count, c.total));
  }
}

// A dummy task, one without a catalog task and an empty object speak for no job.
TEST_F(HostReportTest, ATaskThatSpeaksForNoJobSendsNothing) {
  const struct {
    const char* name;
    SVC_HANDLE handle;
  } cases[] = {
      {"dummy", Dummy()},
      {"no catalog task", Task(0)},
      {"empty", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KOdsBackupTask task(c.handle, "KOdsBackupTask");
    EXPECT_FALSE(task.IsTaskValid());
    for (const ReportCase& report : kReports) report.send(task);
    EXPECT_TRUE(Reports().empty());
  }
}

TEST_F(HostReportTest, ARefusedReportIsRaisedWithTheCatalogsStatus) {
  KOdsBackupTask task(Task(kCatalogTask), "KOdsBackupTask");
  Answer() = 1001;
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(c.name);
    try {
      c.send(task);
      ADD_FAILURE() << "no error raised";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), 1001u);
    }
  }
  EXPECT_EQ(Reports().size(), std::size(kReports));
}

TEST_F(HostReportTest, BindingAReleasedTaskIsRaised) {
  const SVC_HANDLE handle = Task(kCatalogTask);
  ASSERT_EQ(PrvReleaseOdsTask(handle, 0), SVC_OK);
  tasks_.clear();
  EXPECT_THROW(KOdsTask(handle, "KOdsTask"), KB::KError);
  KOdsTask empty("KOdsTask");
  EXPECT_THROW(empty = handle, KB::KError);
  EXPECT_FALSE(empty.IsTaskValid());
}

// The class never makes a task, and letting go of one leaves it to the data stream.
TEST_F(HostReportTest, TheClassNeitherMakesNorReleasesATask) {
  {
    KOdsTask task("KOdsTask");
    try {
      task.Allocate();
      ADD_FAILURE() << "a task was made";
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), 105u);
    }
  }
  const SVC_HANDLE handle = Task(kCatalogTask);
  {
    KOdsBackupTask first(handle, "KOdsBackupTask");
    KOdsTask second("KOdsTask");
    second = handle;
    EXPECT_TRUE(second.IsTaskValid());
    second = 0;
    EXPECT_FALSE(second.IsTaskValid());
  }
  _tagODSTSK* record = nullptr;
  ASSERT_EQ(PrvGetOdsTaskEx(handle, &record), SVC_OK);
  EXPECT_EQ(record->catalogTask, kCatalogTask);
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(handle, &record));
}

// The client side of the request refuses what it cannot send without raising out of it.
TEST_F(HostReportTest, TheRequestRefusesAnUnknownViewOrLength) {
  const std::vector<uint8_t> packet(64, 0);
  const struct {
    SVC_HANDLE view;
    uint32_t length;
  } cases[] = {{0x5151, 48}, {0x5151, 56}, {task_catalog::kTaskView, 50}, {0x5151, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(PrvOdsHostReportRequest(c.view, 70, packet.data(), c.length), SVC_BAD_ARGUMENT);
  }
}

}  // namespace
