// The machine agent in the data stream's process on a stand-in world: the machine object's
// open enables the job's privilege and a missing one is one line of the job log, the open going
// on; a backup walk that asks for the disaster-recovery image refreshes it (this node has no
// recovery-image service, so the refresh fails) and says so by the machine's name, then walks
// the machine's children; its other commands.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "fresh_world.h"
#include "mac_int.h"
#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "odsxbkp_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

std::mutex g_lock;
std::vector<std::string> g_log;  // "status text" per job-log line
uint32_t g_children = 0;         // child listings the walker asked for

uint32_t LogLine(SVC_HANDLE, uint64_t, uint32_t, uint32_t status, const char* text) {
  const std::lock_guard<std::mutex> hold(g_lock);
  g_log.push_back(std::to_string(status) + " " + text);
  return SVC_OK;
}

uint32_t NoChildren(_tagODSTSK*, uint64_t, const SVC_GUID*, DTBOBJECT*) {
  const std::lock_guard<std::mutex> hold(g_lock);
  ++g_children;
  return ODS_STATUS_NO_MORE;
}

class MacTest : public obj_fixture::OdsTest {
 protected:
  virtual std::string Privileges() const {
    return "privilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n";
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        fresh_world::Open({{"version", "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n"},
                           {"token", "[token]\n" + Privileges()}}));
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      g_log.clear();
      g_children = 0;
    }
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Stop(agent_);
    agent_ = 0;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxmac.msg",
                  ProgramDirectory() / "resource" / "krxxxmac.msg");
    _tagSYSMOD* module = &PrvMacModule()->descriptor;
    ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "mac", "mac1", &mac_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(mac_, 0), SVC_OK);
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
    calls_ = PrvOdsBackupCalls();
    calls_.logStringError = LogLine;
    calls_.firstChild = NoChildren;
    PrvOdsSetBackupCalls(&calls_);
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &job_), SVC_OK);
    ASSERT_EQ(PrvGetOdsTaskEx(job_, &task_), SVC_OK);
    task_->jobLog = 0x10C;
  }

  void TearDown() override {
    if (task_ != nullptr) SUP_IGNORE_STATUS(PrvPutOdsTaskEx(job_, &task_));
    if (job_ != 0) {
      EXPECT_EQ(PrvReleaseDummyOdsTask(job_), SVC_OK);
    }
    PrvOdsSetCatalogCalls(nullptr);
    PrvOdsSetBackupCalls(nullptr);
    if (mac_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(mac_));
    SUP_IGNORE_STATUS(SvcDeregisterModule(&PrvMacModule()->descriptor));
    OdsTest::TearDown();
  }

  uint32_t Call(uint32_t command, void* pointer) {
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = pointer;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[1].value.u32 = mac::kClassMachine;
    return SvcCallDriverByHandle(mac_, command, arguments);
  }

  // The machine's open for a job of the class, its object opened in the mode.
  uint32_t OpenFor(uint32_t jobClass, uint32_t mode) {
    task_->jobClass = jobClass;
    _tagODSOBJECT object{};
    object.task = task_;
    object.classId = mac::kClassMachine;
    object.openMode = mode;
    return Call(IOCMD_ODS_OBJECT_OPEN, &object);
  }

  static std::vector<std::string> Log() {
    const std::lock_guard<std::mutex> hold(g_lock);
    std::vector<std::string> lines;
    lines.swap(g_log);
    return lines;
  }

  SVC_HANDLE mac_ = 0;
  SVC_HANDLE job_ = 0;
  _tagODSTSK* task_ = nullptr;
  ODS_BACKUP_CALLS calls_{};
};

class MacNoPrivilegeTest : public MacTest {
 protected:
  std::string Privileges() const override { return ""; }
};

// Which jobs need a privilege at the machine's open.
struct OpenRow {
  uint32_t jobClass;
  uint32_t mode;
  bool needs;
};
constexpr OpenRow kOpens[] = {
    {mac::kJobRestore, ODS_OPEN_RESTORE, true},
    {mac::kJobBackup, ODS_OPEN_BACKUP, true},
    {mac::kJobVerify, ODS_OPEN_VERIFY, true},
    {mac::kJobBackup, ODS_OPEN_VERIFY, false},
    {0, ODS_OPEN_BACKUP, false},
};

TEST_F(MacNoPrivilegeTest, AMissingPrivilegeIsOneJobLogLineAndTheOpenGoesOn) {
  for (const OpenRow& row : kOpens) {
    EXPECT_EQ(OpenFor(row.jobClass, row.mode), SVC_OK) << row.jobClass << " " << row.mode;
    const std::vector<std::string> lines = Log();
    if (row.needs) {
      EXPECT_EQ(lines, std::vector<std::string>{"3265 drivernode"})
          << row.jobClass << " " << row.mode;
    } else {
      EXPECT_TRUE(lines.empty()) << row.jobClass << " " << row.mode;
    }
  }
}

TEST_F(MacTest, AHeldPrivilegeIsEnabledWithoutALine) {
  for (const OpenRow& row : kOpens) {
    EXPECT_EQ(OpenFor(row.jobClass, row.mode), SVC_OK) << row.jobClass << " " << row.mode;
    EXPECT_TRUE(Log().empty()) << row.jobClass << " " << row.mode;
  }
}

TEST_F(MacTest, TheMachineHasNoDataNoChildrenOfItsOwnAndNoConfiguration) {
  _tagODSOBJECT object{};
  object.task = task_;
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_READ, &object), 3085u);
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_WRITE, &object), 3003u) << "a restore's buffers are refused";
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_CLOSE, &object), 0u);
  ODS_SCAN_HEAD scan{};
  for (uint32_t command : {IOCMD_ODS_SCAN_BEGIN, IOCMD_ODS_SCAN_NEXT, IOCMD_ODS_SCAN_END}) {
    EXPECT_EQ(Call(command, &scan), 2u) << command;
  }
  EXPECT_EQ(scan.current.classId, 0u);
  EXPECT_EQ(Call(IOCMD_CONFIGURATION, nullptr), 36u);
  EXPECT_EQ(Call(IOCMD_AUTODETECT, nullptr), 0u);
}

// The walk of the machine with and without the image option: a line only with it, and the
// machine's children walked either way.
TEST_F(MacTest, ABackupWalkRefreshesTheImageOnlyWhenAskedAndWalksTheChildrenEither) {
  for (const bool refresh : {false, true}) {
    bytes::PutU32(task_->jobOptions, refresh ? uint32_t{mac::kOptionRefreshImage} : 0u);
    task_->jobClass = mac::kJobBackup;
    auto stream = std::make_unique<ODS_BACKUP_STREAM>();
    stream->task = task_;
    stream->current.classId = mac::kClassMachine;
    stream->current.objectId.data[0] = 0x42;
    std::strcpy(stream->current.name, "winhost");
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      g_children = 0;
    }
    EXPECT_EQ(Call(IOCMD_ODS_WALK_OBJECT, stream.get()), SVC_OK) << "a failed refresh walks on";
    const std::vector<std::string> lines = Log();
    if (refresh) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("0 ", 0), std::string::npos) << lines[0] << ": it failed";
      EXPECT_NE(lines[0].find("The disaster recovery image of winhost could not be updated"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_children, 1u) << "the standard walker listed the machine's children";
  }
}

}  // namespace
