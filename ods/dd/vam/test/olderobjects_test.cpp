// The object layer of the build for the older shadow-copy interface: a transaction handle that
// only the disaster-recovery mode may take and a commit that does nothing, restores that never
// wait for a restart while their stamps are still written, mount points matched by the kernel
// without letter case, an empty container shown only in disaster-recovery mode, and a size
// thread that stops there after one step. Windows PE alone decides none of these here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kclientctx.h"
#include "kfiledescriptor.h"
#include "kglobal.h"
#include "kobjectfiltermanager.h"
#include "krootcntimp.h"
#include "ksysobjctx.h"
#include "ksysobjimp.h"
#include "ktransaction.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/trace.h"
#include "thread_int.h"
#include "timer_int.h"
#include "vam_fixture.h"
#include "vam_modes.h"
#include "vam_objects.h"
#include "w32sim/ktm.h"
#include "w32sim/world.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::kEveryMarks;
using vam_test::MarksName;
using vam_test::RecoveryMarks;
using vam_test::SetRecoveryMarks;
using vam_test::StatusOf;
using vam_test::Thrown;

// The message number whose text names the system-state container in the size thread's fixture.
constexpr uint32_t kSystemStateName = 0x39001D;

// Counts lines and not occurrences: a line that holds the text twice adds 1.
size_t Count(std::vector<std::string> const& lines, std::string const& text) {
  size_t found = 0;
  for (std::string const& line : lines) found += line.find(text) != std::string::npos ? 1 : 0;
  return found;
}

class OlderObjectTest : public VamTest {
 protected:
  // The recovery mode is kept outside the fixture, so it is cleared after each test; otherwise a
  // disaster-recovery row would leak into the next one.
  void TearDown() override {
    vam_test::ClearDrMode();
    VamTest::TearDown();
  }
};

// ---- The transaction ----

class OlderTransactionTest : public OlderObjectTest,
                             public ::testing::WithParamInterface<RecoveryMarks> {};

TEST_P(OlderTransactionTest, OnlyDisasterRecoveryTakesTheInvalidHandleAndNothingIsEverCommitted) {
  // The marks are set before the transaction is built, so its whole life falls under the row's
  // mode.
  SetRecoveryMarks(GetParam());
  osux_fixture::TraceCapture trace;
  vam::KTransaction transaction;
  if (GetParam().drMode) {
    // The cast runs the conversion operator, which is where the two modes part.
    EXPECT_EQ(static_cast<HANDLE>(transaction), INVALID_HANDLE_VALUE);
  } else {
    // The value is thrown away because the conversion itself has to fail; the outer cast to void
    // just keeps the compiler quiet about the unused result.
    const KB::KError error = Thrown([&] { static_cast<void>(static_cast<HANDLE>(transaction)); });
    EXPECT_EQ(error.GetCcode(), SVC_NOT_SUPPORTED);
    EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
    EXPECT_EQ(error.GetLine(), 64u);
    EXPECT_NE(std::strstr(error.GetFile(), "ktransaction"), nullptr) << error.GetFile();
    // The name is compared as a whole, including the blank at its end, so trimming it here would
    // fail the test.
    EXPECT_STREQ(error.GetFunction(), "KTransaction::operator void *const ");
    EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    // The trace text has to appear on exactly one critical line, so a refusal reported twice fails
    // too.
    EXPECT_EQ(Count(trace.Texts(vam::kTraceCritical), "KTransaction::operator void *const"), 1u);
  }
  // Checked in both modes: even after the invalid handle was handed out, no transaction counts as
  // existing.
  EXPECT_FALSE(transaction.Exists());
  EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  // The second commit shows that the first left nothing behind that would make another one fail.
  EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderTransactionTest, ::testing::ValuesIn(kEveryMarks), MarksName);

// ---- The restore's begin and its stamp ----

class OlderRestoreStateTest : public OlderObjectTest,
                              public ::testing::WithParamInterface<RecoveryMarks> {
 protected:
  void SetUp() override {
    OlderObjectTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    // The object is given the manager's bare pointer, so the manager must be built first.
    object_ = std::make_unique<vam::KSysObjImp>(manager_.get(), nullptr, KB::KString("Plain"),
                                                "KSysObjImp");
  }
  void TearDown() override {
    // The reverse of SetUp: the object goes before the manager it points to, and the shared root
    // pointer is cleared once both are gone.
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    OlderObjectTest::TearDown();
  }
  // The key the newer build reads the stamps from.
  static KB::KString Key() {
    KB::KString key("SOFTWARE\\$mfgRegistry$\\$productRegistry$");
    // Expand replaces the names between dollar signs, so the key has to be opened by the expanded
    // text and not by the literal.
    key.Expand();
    return key;
  }
  // The object's stamp; -1 while there is none.
  int64_t Stamp() const {
    // The stamp is a QWORD value named after the object's relative path. A missing key and a
    // missing value both throw and give -1, which no real time stamp equals.
    try {
      KB::KRegistry registry;
      registry.Open(HKEY_LOCAL_MACHINE, Key(), 0, 0x20019);
      return static_cast<int64_t>(
          registry.GetValueQWORD(static_cast<KB::KString>(object_->GetRelativePath())));
    } catch (KB::KError const&) {
      return -1;
    }
  }
  // A restore of the object in a context of its own: its begin, then its stamp.
  uint32_t Restore() {
    // Client and context are new for each call, so a second restore can know of the first through
    // the object or the registry alone.
    vam::KClientCtx client(nullptr, 0);
    vam::KSysObjCtx context(&client, object_.get());
    const uint32_t status = StatusOf([&] { object_->RestoreBegin(&context); });
    // The stamp is saved whatever the begin returned. This call stands outside StatusOf, so an
    // error from it fails the test directly.
    object_->SaveRestoreState(&context);
    return status;
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KSysObjImp> object_;
};

// The stamp of the first restore lies after the system's last start, which the newer build
// refuses a second restore for; this one reads no stamp and begins both.
TEST_P(OlderRestoreStateTest, TwoRestoresWithoutARestartBothBeginAndOnlyTheRunningSystemStamps) {
  SetRecoveryMarks(GetParam());
  // Taken before the first restore to give the stamp a lower bound; the time read at the end is
  // the upper one. With 100 before and 108 at the end, a stamp of 103 or 106 passes and one of 99
  // fails.
  const uint64_t before = SvcGetTimeEx();
  EXPECT_EQ(Restore(), SVC_OK);
  EXPECT_EQ(Restore(), SVC_OK);
  const int64_t stamp = Stamp();
  if (GetParam().drMode) {
    // Both restores reported success, yet there is still no value to read, so in disaster recovery
    // the save wrote nothing.
    EXPECT_EQ(stamp, -1);
  } else {
    EXPECT_GE(stamp, static_cast<int64_t>(before));
    EXPECT_LE(stamp, static_cast<int64_t>(SvcGetTimeEx()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderRestoreStateTest, ::testing::ValuesIn(kEveryMarks), MarksName);

// ---- Mount points ----

struct MountRow {
  char const* name;
  char const* mount;  // where D: is mounted
  char const* specification;
  bool matched;
};

class OlderMountPointTest : public OlderObjectTest, public ::testing::WithParamInterface<MountRow> {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    std::string mount = GetParam().mount;
    std::string escaped;
    for (char c : mount) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return {{"drives", "[drives]\nC=c\nD=d\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{d0000000-0000-0000-0000-00000000000d}]\nletter=D\nmount=" +
                 escaped + "\n"}};
  }
  void SetUp() override {
    OlderObjectTest::SetUp();
    if (HasFatalFailure()) return;
    std::string folder = GetParam().mount + 3;  // past "C:\"
    std::replace(folder.begin(), folder.end(), '\\', '/');
    folder.pop_back();
    // The mount point needs a real folder on C:, and the volume mounted there needs its own folder
    // d.
    fs::create_directories(fresh_world::Environment::Folder() / "c" / folder);
    fs::create_directories(fresh_world::Environment::Folder() / "d");
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<vam::KSysObjImp>(manager_.get(), nullptr, KB::KString("Files"),
                                                "KSysObjImp");
  }
  void TearDown() override {
    // The context points to the client and the object, and the object to the manager, so they are
    // released in that order.
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    OlderObjectTest::TearDown();
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KSysObjImp> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KSysObjCtx> context_;
};

TEST_P(OlderMountPointTest, TheMountPointsNameMatchesTheSpecificationWithoutLetterCase) {
  _tagODSTSK* task = NewTask();
  ASSERT_NE(task, nullptr);
  // The client carries the handle of a real task, so the task has to exist before the context is
  // made.
  client_ = std::make_unique<vam::KClientCtx>(nullptr, task->handle);
  client_->InitializeForBackup({});
  context_ = std::make_unique<vam::KSysObjCtx>(client_.get(), object_.get());
  // The folder is added before BackupBegin, and the list is looked at after it, when the mount
  // points below C:\Top have been matched.
  object_->AddFileToBackup(context_.get(), KB::KString("C:\\Top"),
                           KB::KString(GetParam().specification), true);
  object_->BackupBegin(context_.get());
  auto const& list = context_->GetBackupList();
  // A match puts the mounted volume in the list besides the folder itself, which makes two
  // entries; otherwise the folder stands alone. The assertion also guards the access to list[0]
  // and back().
  ASSERT_EQ(list.size(), GetParam().matched ? 2u : 1u);
  if (GetParam().matched) {
    // The mounted volume is listed by its volume name and not by the folder it is mounted on, and
    // it takes over the specification of the request.
    EXPECT_STRCASEEQ(static_cast<char const*>(list[0]->GetPath()),
                     "\\\\?\\Volume{d0000000-0000-0000-0000-00000000000d}\\");
    EXPECT_EQ(list[0]->GetFileSpec(), KB::KString(GetParam().specification));
  }
  EXPECT_EQ(list.back()->GetPath(), KB::KString("C:\\Top\\"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, OlderMountPointTest,
    ::testing::Values(MountRow{"Everything", "C:\\Top\\Data\\", "*", true},
                      MountRow{"OtherExtension", "C:\\Top\\Data\\", "*.edb", false},
                      MountRow{"OtherCase", "C:\\Top\\data\\", "DATA", true},
                      MountRow{"OtherName", "C:\\Top\\Logs\\", "Data", false}),
    [](::testing::TestParamInfo<MountRow> const& info) { return std::string(info.param.name); });

// ---- An empty container ----

class OlderEmptyContainerTest : public OlderObjectTest,
                                public ::testing::WithParamInterface<RecoveryMarks> {};

TEST_P(OlderEmptyContainerTest, IsFilledInOnlyInDisasterRecovery) {
  SetRecoveryMarks(GetParam());
  vam::ContainerEntry entry;
  entry.name = "Empty";
  // The container gets no child in this test, which is what makes it empty, and two null pointers
  // stand in for its surroundings.
  vam::KRootCntImp empty(nullptr, nullptr, entry, "KRootCntImp");
  // The record is zeroed, so a name found in it afterwards was written by PopulateObject.
  _tagDTBOBJECT record{};
  if (GetParam().drMode) {
    EXPECT_EQ(StatusOf([&] { empty.PopulateObject(&record); }), SVC_OK);
    EXPECT_STREQ(record.name, "Empty");
    EXPECT_TRUE(empty.IsRecordAvailable());
    return;
  }
  const KB::KError error = Thrown([&] { empty.PopulateObject(&record); });
  EXPECT_EQ(error.GetCcode(), SVC_NOT_FOUND);
  // The file and function expected below belong to KSysCntImp although the object is a
  // KRootCntImp, so the refusal is raised in the code the two share.
  EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(error.GetLine(), 286u);
  EXPECT_NE(std::strstr(error.GetFile(), "ksyscntimp"), nullptr) << error.GetFile();
  EXPECT_STREQ(error.GetFunction(), "KSysCntImp::PopulateObject");
  EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceVamExc);
  // After the refusal the container must not pass for one whose record can be used.
  EXPECT_FALSE(empty.IsRecordAvailable());
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderEmptyContainerTest, ::testing::ValuesIn(kEveryMarks),
                         MarksName);

// ---- The size thread ----

class OlderSizeThreadTest : public OlderObjectTest,
                            public ::testing::WithParamInterface<RecoveryMarks> {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"}};
  }
  void SetUp() override {
    OlderObjectTest::SetUp();
    if (HasFatalFailure()) return;
    // The test counts trace lines of this class, so it has to be switched on first; TearDown
    // switches it off again.
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize));
    // A clock standing still: the started size thread never ticks on its own.
    PrvSetKernelClock(StillClock, nullptr);
    // The catalog must be loaded before the container's name can be fetched from it. The null
    // check matters because the name goes straight into AddChild below.
    ASSERT_EQ(SvcLoadMessage(vam::kMessageGroup, vam::kCatalogName), SVC_OK);
    char const* name = SvcGetMessagePtr(kSystemStateName);
    ASSERT_NE(name, nullptr);
    const fs::path temp = fresh_world::Environment::Folder() / "c" / "Temp";
    fs::create_directories(temp);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temp.c_str()), SVC_OK);
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    // The load state is set before Initialize, so the manager is already marked as running when it
    // starts up.
    ASSERT_EQ(SvcUpdateLoadState(*manager_, INSTANCE_RUNNING), SVC_OK);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    // The system-state container, which a pass sizes the objects of.
    vam_test::MadeRoot()->AddChild(name);
    // The lookup comes after AddChild, as there is no system-state container to find before it.
    ASSERT_TRUE(manager_->FindFixedContainer());
  }
  void TearDown() override {
    // The thread is stopped before the manager that owns its filter manager goes away. The null
    // check covers a SetUp that ended at an assertion before the manager was made.
    if (manager_ != nullptr) manager_->GetFilterManager().Stop(true);
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    // The clock is put back after the stop and the manager's end, so time does not start moving
    // while the size thread may still run.
    PrvSetKernelClock(nullptr, nullptr);
    // The statuses are ignored because SetUp may have failed before the catalog was loaded.
    SUP_IGNORE_STATUS(SvcUnloadMessage(vam::kMessageGroup));
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamSize)));
    OlderObjectTest::TearDown();
  }

  static uint64_t StillClock(void*) { return 9000000; }

  std::unique_ptr<vam::KManager> manager_;
};

TEST_P(OlderSizeThreadTest, InDisasterRecoveryOneStepEndsThePassesForGood) {
  // The mode is set before Start, so neither the thread nor the step below sees the other one.
  SetRecoveryMarks(GetParam());
  vam::KObjectFilterManager& filters = manager_->GetFilterManager();
  filters.Start();
  // The normal interval is confirmed first, so the value found after the step is known to come
  // from Run.
  ASSERT_EQ(filters.GetWaitInterval(), vam::kSizeIntervalMs);
  // The capture opens after Start, so the count covers what is traced from the step onwards.
  osux_fixture::TraceCapture trace;
  // The step is made on the test's own thread. With the clock standing still no tick adds another,
  // so the count below is exact.
  filters.Run();
  const size_t active = Count(trace.Texts(vam::kTraceVamSize), "Size thread active");
  if (GetParam().drMode) {
    EXPECT_EQ(filters.GetWaitInterval(), vam::kSizeIntervalNever);
    // No active line means that the step gave up before it began a pass, and the interval tells
    // that no later one is planned.
    EXPECT_EQ(active, 0u);
  } else {
    EXPECT_NE(filters.GetWaitInterval(), vam::kSizeIntervalNever);
    EXPECT_EQ(active, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderSizeThreadTest, ::testing::ValuesIn(kEveryMarks), MarksName);

}  // namespace
