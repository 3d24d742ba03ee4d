// The utility library's notices to other parties: the registry agent's keys not to restore
// (class 1864) and the backup filters broadcast to the data stream (module kind 0x500), seen by
// recorders of the test's own and by the data stream's own filter lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxflt_int.h"
#include "utl.h"

#if defined(KR_WIN_BUILD)
#include <filesystem>
#include <fstream>
#include <iterator>

#include "utlwin.h"
#include "w32sim/file.h"
#include "win_world.h"

namespace {
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace
#endif

namespace {

// A path that names an entry, as the build's calls name it.
#if defined(KR_WIN_BUILD)
constexpr char kExistingPath[] = "T:\\";
#else
constexpr char kExistingPath[] = "/";
#endif

struct Call {
  uint32_t command = 0;
  std::vector<uint32_t> types;
  std::vector<std::string> texts;
  uint32_t number = 0;
  SVC_HANDLE handle = 0;
};
std::vector<Call>* g_calls = nullptr;

// Records every command but the instance's own start and stop.
uint32_t Recorder(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (command == IOCMD_STOP) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  Call call{command, {}, {}, 0, 0};
  const uint32_t count = command == UTL_IOCMD_PROTECT_VALUE ? 2 : 3;
  for (uint32_t at = 0; arguments != nullptr && at < count; ++at) {
    call.types.push_back(arguments[at].type);
    if (arguments[at].type == SVC_VT_PUTF8) call.texts.push_back(arguments[at].value.text);
    if (arguments[at].type == SVC_VT_NUMBER) call.number = arguments[at].value.u32;
    if (arguments[at].type == SVC_VT_HANDLE) call.handle = arguments[at].value.handle;
  }
  g_calls->push_back(call);
  return SVC_OK;
}

// The data stream's own handler of the filter commands, on an instance the test runs.
uint32_t DataStream(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (command == IOCMD_STOP) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  return PrvDataStreamIoControl(instance, command, arguments);
}

class NotifyTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    g_calls = &calls_;
  }
  void TearDown() override {
    for (SVC_HANDLE instance : instances_) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
    g_calls = nullptr;
    OdsTest::TearDown();
  }
  SVC_HANDLE Instance(const char* name, uint32_t type, SVC_IO_ENTRY entry) {
    SVC_HANDLE instance = 0;
    EXPECT_EQ(SvcAllocateVirtualInstance(0, name, type, 0, entry, &instance), SVC_OK);
    EXPECT_EQ(SvcStartInstance(instance, 0), SVC_OK);
    instances_.push_back(instance);
    return instance;
  }
  std::vector<Call> calls_;
  std::vector<SVC_HANDLE> instances_;
};

TEST_F(NotifyTest, TheRegistryAgentGetsBothTextsOnceAndNoAgentIsNoFailure) {
  EXPECT_EQ(UtlNotifyRegistryAgent(UTL_TRACE_OFS, "Pending Rename Operations",
                                   "CurrentControlSet\\Control\\Session Manager\\X"),
            SVC_OK);
  EXPECT_TRUE(calls_.empty());
  SVC_HANDLE registry = Instance("reg", ODS_AGENT_INSTANCE_TYPE, Recorder);
  ASSERT_EQ(OdsClsRegisterClass(&registry, UTL_CLASS_REGISTRY), SVC_OK);
  EXPECT_EQ(UtlNotifyRegistryAgent(UTL_TRACE_OFS, "Pending Rename Operations",
                                   "CurrentControlSet\\Control\\Session Manager\\X"),
            SVC_OK);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].command, UTL_IOCMD_PROTECT_VALUE);
  EXPECT_EQ(calls_[0].types, (std::vector<uint32_t>{SVC_VT_PUTF8, SVC_VT_PUTF8}));
  EXPECT_EQ(calls_[0].texts,
            (std::vector<std::string>{"Pending Rename Operations",
                                      "CurrentControlSet\\Control\\Session Manager\\X"}));
  SUP_IGNORE_STATUS(OdsClsDeregisterClass(&registry, UTL_CLASS_REGISTRY));
}

TEST_F(NotifyTest, ABackupFilterReachesTheDataStreamAsTypePathAndOwner) {
  const SVC_HANDLE stream = Instance("odsrec", UTL_DATA_STREAM_KIND, Recorder);
  const SVC_HANDLE owner = 0x1234;
  EXPECT_EQ(UtlAddBackupFilter("/var/krdb/*.dat", 0, 0), SVC_OK);  // no instance: nothing
  EXPECT_EQ(UtlAddBackupFilter("", 0, owner), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlAddBackupFilter("/no/such/krdb/file", UTL_FILTER_EXISTING_ONLY, owner),
            UTL_STATUS_NO_PATH);
  EXPECT_TRUE(calls_.empty());
  const struct {
    const char* path;
    uint32_t flags;
    uint32_t type;
    const char* sent;
  } cases[] = {
      {"/var/krdb/*.dat /s", 0, 6, "/var/krdb/*.dat"},
      {"/var/krdb/control.dat", 0, 1, "/var/krdb/control.dat"},
      {"/var/krdb/x /S", 2, 2, "/var/krdb/x"},
      {kExistingPath, UTL_FILTER_EXISTING_ONLY, 1, kExistingPath},
  };
  for (const auto& c : cases) {
    calls_.clear();
    EXPECT_EQ(UtlAddBackupFilter(c.path, c.flags, owner), SVC_OK) << c.path;
    ASSERT_EQ(calls_.size(), 1u) << c.path;
    EXPECT_EQ(calls_[0].command, UTL_IOCMD_ADD_FILTER);
    EXPECT_EQ(calls_[0].types, (std::vector<uint32_t>{SVC_VT_NUMBER, SVC_VT_PUTF8, SVC_VT_HANDLE}));
    EXPECT_EQ(calls_[0].number, c.type) << c.path;
    EXPECT_EQ(calls_[0].texts, std::vector<std::string>{c.sent});
    EXPECT_EQ(calls_[0].handle, owner);
  }
  (void)stream;
}

#if defined(KR_WIN_BUILD)
TEST_F(NotifyTest, AMoveAtTheNextStartKeepsBothPendingRenameValuesFromARegistryRestore) {
  const std::string folder = win_world::VolumeFolder();
  std::ofstream(folder + "/defer.new") << "new";
  std::ofstream(folder + "/defer.dat") << "old";
  std::ofstream(folder + "/gone.dat") << "gone";
  EXPECT_EQ(UtlDeferredMoveFile(252, "", "T:\\defer.dat", 0), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlDeferredMoveFile(252, "T:\\defer.new", nullptr, 0), UTL_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(UtlDeferredDeleteFile(252, ""), UTL_STATUS_BAD_ARGUMENT);
  // Without the registry agent the move is still scheduled.
  ASSERT_EQ(UtlDeferredMoveFile(252, "T:\\defer.new", "T:\\defer.dat", 1), SVC_OK);
  EXPECT_TRUE(calls_.empty());
  SVC_HANDLE registry = Instance("reg", ODS_AGENT_INSTANCE_TYPE, Recorder);
  ASSERT_EQ(OdsClsRegisterClass(&registry, UTL_CLASS_REGISTRY), SVC_OK);
  ASSERT_EQ(UtlDeferredDeleteFile(252, "T:\\gone.dat"), SVC_OK);
  // Both values of the live system, in their order, each once.
  ASSERT_EQ(calls_.size(), 2u);
  const char* const values[] = {
      "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations",
      "CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations2"};
  const char* const labels[] = {"Pending Rename Operations", "Pending Rename Operations2"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(calls_[i].command, UTL_IOCMD_PROTECT_VALUE);
    EXPECT_EQ(calls_[i].texts, (std::vector<std::string>{labels[i], values[i]}));
  }
  SUP_IGNORE_STATUS(OdsClsDeregisterClass(&registry, UTL_CLASS_REGISTRY));
  // Nothing moved before the next start; then both are done.
  EXPECT_EQ(FileBytes(folder + "/defer.dat"), "old");
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(folder + "/defer.dat"), "new");
  EXPECT_FALSE(std::filesystem::exists(folder + "/defer.new"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/gone.dat"));
  std::filesystem::remove(folder + "/defer.dat");
}
#endif

TEST_F(NotifyTest, TheDataStreamLeavesAnAnnouncedFileOutOfBackups) {
  ASSERT_EQ(PrvInitFilters(0), SVC_OK);
  Instance("ods", UTL_DATA_STREAM_KIND, DataStream);
  const auto excluded = [](const std::vector<std::string>& directories, const char* name) {
    _tagDTBPATH parent{};
    std::vector<std::pair<uint32_t, std::string>> components{{0x180, "host"},
                                                             {ODS_FILTER_TEXT_ANCHOR, "root"}};
    for (const std::string& directory : directories) components.push_back({0x602, directory});
    for (const auto& [classId, text] : components) {
      _tagDTBCOMP component{};
      component.classId = classId;
      std::snprintf(component.name, sizeof component.name, "%s", text.c_str());
      EXPECT_EQ(EntAppendPathComponent(&parent, &component, sizeof parent), SVC_OK);
    }
    return OdsClsCheckPathFilter(nullptr, &parent, name, 0x603);
  };
  EXPECT_EQ(excluded({"var", "krdb", "sub"}, "a.dat"), 0u);
  EXPECT_EQ(UtlAddBackupFilter("/var/krdb/*.dat /s", 0, 0x4321), SVC_OK);
  EXPECT_EQ(excluded({"var", "krdb", "sub"}, "a.dat"), 1u);
  EXPECT_EQ(excluded({"var", "krdb"}, "b.dat"), 1u);
  EXPECT_EQ(excluded({"var", "krdb"}, "b.log"), 0u);
  EXPECT_EQ(excluded({"var"}, "a.dat"), 0u);
  SUP_IGNORE_STATUS(PrvDeinitFilters());
}

}  // namespace
