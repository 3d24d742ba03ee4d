// The shadow-copy agent manager's driver beside the data stream in one process, on a stand-in
// world of a version the test chooses: the fixture that the driver's and the manager's tests
// share.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.h"
#include "conn_int.h"
#include "fresh_world.h"
#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "odsxobj_int.h"
#include "odsxtask_int.h"
#include "sup++/kerror.h"
#include "sup++/kprofile.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "task_catalog.h"
#include "vam_int.h"
#include "w32sim/vss.h"

namespace {

namespace fs = std::filesystem;

std::string Version(int major, int minor) {
  return "[version]\nmajor=" + std::to_string(major) + "\nminor=" + std::to_string(minor) +
         "\nbuild=7601\nplatform=2\nproduct=3\n";
}

// The shadow-copy trace module's texts of the world.
const char kModules[] =
    "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
    "[C:\\Windows\\System32\\vsstrace.dll]\n"
    "message.0x80042301=The writer cannot\\r\\nbe reached.\\r\\n\n";

// The world's modules with the kernel's volume calls bound, for tests that list volumes.
[[maybe_unused]] std::string VolumeModules() {
  std::string modules = kModules;
  modules += "[C:\\Windows\\System32\\kernel32.dll]\n";
  for (char const* name :
       {"GetVersionExA", "GetProductInfo", "FindFirstVolumeW", "FindNextVolumeW", "FindVolumeClose",
        "FindFirstVolumeMountPointW", "FindNextVolumeMountPointW", "FindVolumeMountPointClose",
        "GetVolumeNameForVolumeMountPointW", "GetVolumePathNameW",
        "GetVolumePathNamesForVolumeNameW"}) {
    modules += std::string("export=") + name + "\n";
  }
  return modules;
}

// Holds the manager's initialisation until the test lets it go.
struct InitGate {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
  }
  static bool& Open() {
    static bool open = true;
    return open;
  }
  // How many initialisations have reached the gate.
  static int& Reached() {
    static int reached = 0;
    return reached;
  }
  static void Wait() {
    std::unique_lock<std::mutex> hold(Mutex());
    ++Reached();
    Changed().notify_all();
    EXPECT_TRUE(Changed().wait_for(hold, std::chrono::seconds(30), [] { return Open(); }));
  }
  static int Entered() {
    const std::lock_guard<std::mutex> hold(Mutex());
    return Reached();
  }
  static bool WaitEntered(int count) {
    std::unique_lock<std::mutex> hold(Mutex());
    return Changed().wait_for(hold, std::chrono::seconds(30),
                              [count] { return Reached() >= count; });
  }
  static void Set(bool open) {
    {
      const std::lock_guard<std::mutex> hold(Mutex());
      Open() = open;
    }
    Changed().notify_all();
  }
};

// The catalog of the tasks the tests make: every read succeeds, a task's job options carry the
// mode and option words the test set, and every host report is kept: the filter totals apart
// from the others.
struct VamCatalog {
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static uint32_t& ModeWord() {
    static uint32_t word = 0;
    return word;
  }
  static uint32_t& OptionWord() {
    static uint32_t word = 0;
    return word;
  }
  // The host states reported, in order.
  static std::vector<uint32_t>& States() {
    static std::vector<uint32_t> states;
    return states;
  }
  // The filter totals reported, file count and bytes, in order.
  static std::vector<std::pair<uint32_t, uint64_t>>& Totals() {
    static std::vector<std::pair<uint32_t, uint64_t>> totals;
    return totals;
  }
  static uint32_t Property(SVC_HANDLE view, const SVC_GUID* id, uint32_t property, uint32_t size,
                           void* value) {
    const uint32_t status = task_catalog::CatGetProperty(view, id, property, size, value);
    if (status == SVC_OK && property == ODS_JOB_OPTIONS_PROPERTY && size >= 28) {
      const std::lock_guard<std::mutex> hold(Lock());
      bytes::PutU32(static_cast<uint8_t*>(value), ModeWord());
      bytes::PutU32(static_cast<uint8_t*>(value) + 24, OptionWord());
    }
    return status;
  }
  static uint32_t Report(SVC_HANDLE, uint32_t command, const uint8_t* packet, uint32_t length) {
    if (length < 48) return SVC_BAD_ARGUMENT;
    const std::lock_guard<std::mutex> hold(Lock());
    if (command == ODS_HOST_SET_FILTER_TOTALS) {
      if (length < ODS_HOST_FILTER_BYTES) return SVC_BAD_ARGUMENT;
      Totals().emplace_back(bytes::GetU32(packet + ODS_HOST_REPORT_COUNT_AT),
                            bytes::GetU64(packet + ODS_HOST_REPORT_TOTAL_AT));
      return SVC_OK;
    }
    States().push_back(bytes::GetU32(packet + ODS_HOST_REPORT_COUNT_AT));
    return SVC_OK;
  }
  static std::vector<std::pair<uint32_t, uint64_t>> ReportedTotals() {
    const std::lock_guard<std::mutex> hold(Lock());
    return Totals();
  }
  static std::vector<uint32_t> Reported() {
    const std::lock_guard<std::mutex> hold(Lock());
    return States();
  }
  static ODS_CATALOG_CALLS const& Calls() {
    static ODS_CATALOG_CALLS calls = [] {
      ODS_CATALOG_CALLS made = task_catalog::kCalls;
      made.getProperty = Property;
      made.hostReport = Report;
      return made;
    }();
    return calls;
  }
  static void Reset() {
    const std::lock_guard<std::mutex> hold(Lock());
    ModeWord() = 0;
    OptionWord() = 0;
    States().clear();
    Totals().clear();
  }
};

// Gives back a snapshot's properties as the build's interface does: the older one through its
// library's ordinal.
inline void FreeWorldProperties(VSS_SNAPSHOT_PROP* properties) {
#ifdef W32SIM_VSS51
  HMODULE library = LoadLibraryW(reinterpret_cast<LPCWSTR>(vss51::kVssApi));
  ASSERT_NE(library, nullptr);
  const FARPROC release = GetProcAddress(library, reinterpret_cast<LPCSTR>(vss51::kVssApiRelease));
  EXPECT_NE(release, nullptr);
  if (release != nullptr) {
    reinterpret_cast<vss51::FreeSnapshotProperties>(reinterpret_cast<void (*)()>(release))(
        properties);
  }
  EXPECT_TRUE(FreeLibrary(library));
#else
  VssFreeSnapshotProperties(properties);
#endif
}

// The snapshots the world's shadow-copy service keeps, of every task.
inline size_t WorldSnapshots() {
  IVssBackupComponents* components = nullptr;
  EXPECT_EQ(CreateVssBackupComponents(&components), S_OK);
  if (components == nullptr) return 0;
  IVssEnumObject* found = nullptr;
  size_t count = 0;
  if (components->Query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &found) == S_OK) {
    VSS_OBJECT_PROP prop{};
    ULONG fetched = 0;
    while (found->Next(1, &prop, &fetched) == S_OK && fetched == 1) {
      FreeWorldProperties(&prop.Obj.Snap);
      ++count;
    }
    found->Release();
  }
  components->Release();
  return count;
}

class VamTest : public obj_fixture::OdsTest {
 protected:
  virtual std::string WorldVersion() const { return Version(6, 1); }
  // Further files of the world, by name.
  virtual std::vector<std::pair<std::string, std::string>> WorldFiles() const { return {}; }

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> files = {{"version", WorldVersion()},
                                                              {"modules", VolumeModules()}};
    for (auto const& file : WorldFiles()) files.push_back(file);
    ASSERT_NO_FATAL_FAILURE(fresh_world::Open(files));
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Stop(agent_);
    agent_ = 0;
    ASSERT_EQ(vam::LoadDriver(), SVC_OK);
    auto* module = const_cast<_tagSYSMOD*>(vam::Driver()->GetModule());
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    module->flags |= MODULE_FLAG_BUILT_IN;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxvam.msg",
                  ProgramDirectory() / "resource" / "krxxxvam.msg",
                  fs::copy_options::overwrite_existing);
  }

  void TearDown() override {
    InitGate::Set(true);
    ReleaseTasks();
    vam::SetInitializeHook(nullptr);
    if (v60_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(v60_), SVC_OK);
    }
    for (uint32_t classId : {vam::kClassContainer, vam::kClassObject, vam::kClassPathMapper}) {
      EXPECT_EQ(OdsClsGetClassDriverHandle(classId), 0u) << classId;
    }
    EXPECT_EQ(vam::UnloadDriver(), SVC_OK);
    EXPECT_EQ(vam::Driver(), nullptr);
    OdsTest::TearDown();
  }

  // The event logs, an object of every machine's tree, left out by the system profile: for a
  // test of a tree without objects, whose tasks have no catalog to select them from. Read when
  // the manager builds its tables.
  static void LeaveOutEventLogs() {
    // The catalog's name of the row; the module's texts are not loaded before its instance.
    constexpr char kEventLogsName[] = "Event Logs";
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    // Through the profile's shared context, which a reader may hold open.
    KB::KProfile profile(KB::KString((fs::path(directory) / "krconfig.ini").c_str()));
    profile.PutString("disableVamObjects", kEventLogsName, "");
    profile.Close();
  }

  void StartManager() {
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, vam::kShortName, "v601", &v60_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(v60_, 0), SVC_OK);
    Manager()->JoinInitialize();
  }

  vam::KManager* Manager() {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60_, &record), SVC_OK);
    auto* manager =
        dynamic_cast<vam::KManager*>(KB::KInstance::FromRecord(static_cast<_tagSYSINS*>(record)));
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, v60_, &record), SVC_OK);
    return manager;
  }

  uint32_t Command(uint32_t command, std::vector<SVC_VARIANT>* arguments) {
    arguments->resize(8);
    return SvcCallDriverByHandle(v60_, command, arguments->data());
  }

  // A service request of the command with the body, on the connection.
  uint32_t Service(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
                   uint32_t length = 0) {
    const uint32_t total =
        length != 0 ? length : SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    // The buffer holds the body; a length beyond it is the request's claim.
    const uint32_t room = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
    uint8_t* packet = nullptr;
    EXPECT_EQ(SvcResizeConnectionBuffer(connection, room, &packet), SVC_OK);
    if (packet == nullptr) return SVC_BAD_ARGUMENT;
    std::memset(packet, 0, room);
    EXPECT_EQ(SvcSetCommandHeader(packet, vam::kServiceId, command), SVC_OK);
    EXPECT_EQ(SvcSetCommandLength(packet, total), SVC_OK);
    if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
    SVC_VARIANT arguments[4]{};
    arguments[SVC_REQUEST_ARG_CONNECTION].type = SVC_VT_HANDLE;
    arguments[SVC_REQUEST_ARG_CONNECTION].value.handle = connection;
    arguments[SVC_REQUEST_ARG_COMMAND].type = SVC_VT_NUMBER;
    arguments[SVC_REQUEST_ARG_COMMAND].value.u32 = command;
    return SvcCallDriverByHandle(v60_, SVC_IOCMD_SERVICE_REQUEST, arguments);
  }

  static void Authenticate(SVC_HANDLE connection) {
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record), SVC_OK);
    PrvSetConnectionAuthenticated(static_cast<_tagSYSCON*>(record));
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, connection, &record), SVC_OK);
  }

  SVC_HANDLE Local() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE | PRV_CONNECTION_LOCAL, &connection),
              SVC_OK);
    connections_.push_back(connection);
    return connection;
  }

  // A task of the data stream for a job of that class, with the job's mode and option words;
  // its record stays pinned until the test ends or releases it.
  _tagODSTSK* NewTask(uint32_t jobClass = vam::kJobClassBackup, uint32_t modeWord = 0,
                      uint32_t optionWord = 0) {
    static constexpr SVC_GUID kJob{{0x1004, 6, 6, 6}};
    {
      const std::lock_guard<std::mutex> hold(VamCatalog::Lock());
      VamCatalog::ModeWord() = modeWord;
      VamCatalog::OptionWord() = optionWord;
    }
    PrvOdsSetCatalogCalls(&VamCatalog::Calls());
    {
      // A task is made for the node's own catalog object.
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      EXPECT_EQ(support.status(), SVC_OK);
      SVC_GUID node{};
      if (support.status() == SVC_OK && SvcGetNodeObjectIdEx(0, &node) != SVC_OK) {
        support->objectId = SVC_GUID{{0x1002, 0xA1B2C3D4, 0x05060708, 0x90}};
      }
    }
    _tagDTBTKT ticket{};
    SVC_HANDLE handle = 0;
    EXPECT_EQ(PrvAllocateOdsTask(0, &kJob, 0x5150, 0x99, 0, 0, &ticket, &handle), SVC_OK);
    _tagODSTSK* task = nullptr;
    EXPECT_EQ(PrvGetOdsTaskEx(handle, &task), SVC_OK);
    if (task == nullptr) return nullptr;
    task->jobClass = jobClass;
    tasks_.emplace_back(handle, task);
    return task;
  }
  // The data stream releases the task: its release event reaches the manager.
  void ReleaseTask(_tagODSTSK* task) {
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].second != task) continue;
      auto [handle, record] = tasks_[i];
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(PrvPutOdsTaskEx(handle, &record), SVC_OK);
      EXPECT_EQ(PrvReleaseOdsTask(handle, 0), SVC_OK);
      return;
    }
    ADD_FAILURE() << "not a task of the test";
  }
  void ReleaseTasks() {
    while (!tasks_.empty()) ReleaseTask(tasks_.back().second);
    PrvOdsSetCatalogCalls(nullptr);
    VamCatalog::Reset();
  }

  SVC_HANDLE v60_ = 0;
  std::vector<std::pair<SVC_HANDLE, _tagODSTSK*>> tasks_;
};

}  // namespace
