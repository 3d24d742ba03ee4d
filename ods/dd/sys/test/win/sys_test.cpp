// The system-state agent in the data stream's process on a stand-in world of Windows 2000
// (or of Windows Server 2003, or of 6.0): the container under the machine, the listing of its
// components handed to the agents that are loaded in the table's order, and the coordinator's
// state kept with the container at a backup and used at a restore to reset its log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "frame.h"
#include "fresh_world.h"
#include "obj_fixture.h"
#include "ods/classdrv.h"
#include "osd_int.h"
#include "sup/attribute.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sys_int.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

// Drives the system-state agent by its commands in a simulated Windows world. SysTest lays out the
// world, starts the agent and, when a test asks, component agents whose names and received
// commands are kept in g_components; List turns the scan commands into a list of names. MsdtcTest
// adds the coordinator's service, program and registry value, and opens container objects it
// builds itself. Derived fixtures each change one fact of the world by overriding a function that
// SetUp calls, so that fact is settled before the agent starts.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

fs::path SystemFolder() {
  return fresh_world::Environment::Folder() / "c" / "Windows" / "System32";
}

// ---- Component agents of the test: one module per component class, each listing the names a
// test gives it, or failing its scan's open with a status. They record the commands they got.

struct Component {
  std::vector<std::string> names;
  // Zero lets the scan's begin go on to the first name; anything else is returned from the begin
  // as it is.
  uint32_t openStatus = 0;
  std::vector<uint32_t> commands;
};

// Guards g_components. ServeComponent holds it for a whole scan command and it is not recursive,
// so a test must not call the agent while holding it.
std::mutex g_lock;
std::map<uint32_t, Component> g_components;

// Answers the three scan commands and leaves others to the caller as SVC_NOT_HANDLED. A begin
// delivers the first name itself by running on into the code of a next, and 2 means that there are
// no more.
uint32_t ServeComponent(uint32_t classId, uint32_t command, SVC_VARIANT* arguments) {
  if (command != IOCMD_ODS_SCAN_BEGIN && command != IOCMD_ODS_SCAN_NEXT &&
      command != IOCMD_ODS_SCAN_END) {
    return SVC_NOT_HANDLED;
  }
  const std::lock_guard<std::mutex> hold(g_lock);
  Component& component = g_components[classId];
  // Recorded before the container is checked, so a command that names the wrong container shows up
  // in the list too.
  component.commands.push_back(command);
  if (arguments[0].value.u32 != sys::kClassSystemState) return 3000;
  auto* scan = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
  // The component's place: the first scratch word, which the container must leave to it.
  uint32_t at = 0;
  // The component keeps no place of its own between calls. With three names a begin reads 0, gives
  // the first and stores 1; the next after the third name reads 3 and returns 2.
  std::memcpy(&at, scan->scratch, sizeof at);
  if (command == IOCMD_ODS_SCAN_END) return 2;
  if (command == IOCMD_ODS_SCAN_BEGIN) {
    // Returned before `current` or the scratch is touched, so a refused begin leaves the scan as
    // it was.
    if (component.openStatus != 0) return component.openStatus;
    EXPECT_EQ(at, 0u) << "a component begins with a cleared scratch";
    at = 0;
  }
  if (at >= component.names.size()) return 2;
  std::memset(&scan->current, 0, sizeof scan->current);
  scan->current.classId = classId;
  // The copy stops one byte short of the field, and the clearing above leaves that byte zero, so a
  // long name is cut but still terminated.
  std::strncpy(scan->current.name, component.names[at].c_str(), sizeof scan->current.name - 1);
  ++at;
  std::memcpy(scan->scratch, &at, sizeof at);
  return SVC_OK;
}

// The entry functions get no class number among their parameters, so it is a template argument:
// each class has its own functions and its own static module.
template <uint32_t kClass>
struct TestComponent {
  static uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    const uint32_t status = ServeComponent(kClass, command, arguments);
    // Commands the test does not serve itself get the agent frame's default handling.
    return status == SVC_NOT_HANDLED ? AgtDefer(instance, command, arguments) : status;
  }
  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    return AgtIoCommand(Module(), instance, command, arguments);
  }
  // The statics give the same address at each call and live until the process ends, so a module
  // deregistered by one test can be registered again by the next.
  static AGENT_MODULE* Module() {
    static const uint32_t kClasses[] = {kClass};
    // A four-digit class fits: "z1864" takes six of the eight bytes with its terminator.
    static char name[8];
    std::snprintf(name, sizeof name, "z%u", kClass);
    static AGENT_MODULE module = {
        {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, name, MODULE_FLAG_REENTRANT, "Test", "",
         "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
        kClasses,
        1,
        0,
        nullptr,
        false,
        nullptr,
        nullptr,
        nullptr,
        Serve,
        {},
        {0},
    };
    return &module;
  }
};

// These are in the order in which the container lists them. The numbers do not rise in that order,
// as 1832 comes last, so a listing sorted by class number would fail the order test.
constexpr uint32_t kEventLogs = 1844;
constexpr uint32_t kRegistry = 1864;
constexpr uint32_t kComPlus = 1832;

class SysTest : public obj_fixture::OdsTest {
 protected:
  // What the world is: Windows 2000 by default, with the backup and restore privileges held.
  virtual std::string Version() const { return "major=5\nminor=0\nbuild=2195"; }
  virtual std::string Privileges() const {
    return "privilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n";
  }
  virtual std::string Services() const { return ""; }

  // The order matters: the world's files must exist before the base fixture and the agent start,
  // and the catalog must be in place before the agent's own start, which loads it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        fresh_world::Open({{"version", "[version]\n" + Version() + "\nplatform=2\nproduct=3\n"},
                           {"token", "[token]\n" + Privileges()},
                           {"services", Services()}},
                          {"Windows/System32"}));
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      // The map outlives a test, so names, statuses and commands of an earlier one would otherwise
      // carry over.
      g_components.clear();
    }
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    testagent::Stop(agent_);
    agent_ = 0;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxsys.msg",
                  ProgramDirectory() / "resource" / "krxxxsys.msg");
    ASSERT_NO_FATAL_FAILURE(StartAgent(PrvSysModule(), "sys", &sys_));
  }

  // Undone in reverse order of starting, so the components go before the system-state agent. A
  // zero handle marks a module that was registered but whose instance was not obtained; it is only
  // deregistered.
  void TearDown() override {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      if (it->first != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(it->first));
      SUP_IGNORE_STATUS(SvcDeregisterModule(&it->second->descriptor));
    }
    OdsTest::TearDown();
  }

  // Registers the module, marks its handle ready, then allocates and starts an instance named, for
  // example, "sys1". The ASSERT macros need a void function, so the handle goes back through
  // `instance` and callers must check for a fatal failure.
  void StartAgent(AGENT_MODULE* module, const char* name, SVC_HANDLE* instance) {
    ASSERT_EQ(SvcRegisterModule(&module->descriptor), SVC_OK);
    // Noted at once with a zero handle, so that TearDown deregisters the module even if a later
    // step fails.
    started_.push_back({0, module});
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->descriptor.moduleHandle), SVC_OK);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, module->descriptor.shortName,
                                  (std::string(name) + "1").c_str(), instance),
              SVC_OK);
    started_.back().first = *instance;
    ASSERT_EQ(SvcStartInstance(*instance, 0), SVC_OK);
  }

  // The names and the status are stored before the agent starts, so it has them from its first
  // command on.
  template <uint32_t kClass>
  void LoadComponent(std::vector<std::string> names, uint32_t openStatus = 0) {
    {
      const std::lock_guard<std::mutex> hold(g_lock);
      g_components[kClass].names = std::move(names);
      g_components[kClass].openStatus = openStatus;
    }
    SVC_HANDLE instance = 0;
    AGENT_MODULE* module = TestComponent<kClass>::Module();
    ASSERT_NO_FATAL_FAILURE(StartAgent(module, module->descriptor.shortName, &instance));
  }

  static std::vector<uint32_t> CommandsOf(uint32_t classId) {
    // The list is copied under the lock, so the caller can compare it without holding anything.
    const std::lock_guard<std::mutex> hold(g_lock);
    return g_components[classId].commands;
  }

  uint32_t Call(uint32_t command, std::vector<SVC_VARIANT> arguments) {
    // Padded to eight, so a handler that looks at a later argument finds an empty variant and not
    // memory past the end.
    arguments.resize(8);
    return SvcCallDriverByHandle(sys_, command, arguments.data());
  }

  static SVC_VARIANT Number(uint32_t value) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_NUMBER;
    variant.value.u32 = value;
    return variant;
  }
  static SVC_VARIANT Pointer(void* pointer) {
    SVC_VARIANT variant{};
    variant.type = SVC_VT_POINTER;
    variant.value.pointer = pointer;
    return variant;
  }

  // The children of a container as the scan commands give them, and the status that ended
  // the listing (after at most `most` of them, the rest given up).
  std::vector<std::string> List(uint32_t container, uint32_t* end, size_t most = 100) {
    // One head must serve the whole listing, because its scratch carries the place from each
    // command to the next.
    ODS_SCAN_HEAD scan{};
    std::vector<std::string> names;
    uint32_t status = Call(IOCMD_ODS_SCAN_BEGIN, {Number(container), Pointer(&scan)});
    // The next is sent before the count is tested. With `most` 1, one begin and one next are sent,
    // the second name is dropped, and `end` is 0 if that next succeeded.
    while (status == SVC_OK && names.size() < most) {
      names.push_back(scan.current.name);
      last_ = scan.current;
      status = Call(IOCMD_ODS_SCAN_NEXT, {Number(container), Pointer(&scan)});
    }
    *end = status;
    // Sent however the listing ended, even after a refused begin. The two containers the agent
    // serves answer 2, any other 3000.
    EXPECT_EQ(Call(IOCMD_ODS_SCAN_END, {Number(container), Pointer(&scan)}),
              container == sys::kClassSystemState || container == sys::kClassMachine ? 2u : 3000u);
    return names;
  }

  SVC_HANDLE sys_ = 0;
  // The object listed last, for tests that check more than its name; a listing that gives nothing
  // leaves it unchanged.
  DTBOBJECT last_{};
  // Instance handle and module in order of starting; TearDown walks it backwards.
  std::vector<std::pair<SVC_HANDLE, AGENT_MODULE*>> started_;
};

using Names = std::vector<std::string>;

TEST_F(SysTest, TheMachineShowsTheContainerAndAForeignContainerIsNotServed) {
  uint32_t end = 0;
  EXPECT_EQ(List(sys::kClassMachine, &end), Names{"System State"});
  EXPECT_EQ(end, 2u);
  EXPECT_EQ(last_.classId, 1808u);
  EXPECT_EQ(last_.flags, 32u);
  EXPECT_EQ(last_.nameSpace, 5u);
  // 1864 is the registry component's own class: the agent lists that component inside its
  // container but does not serve it as a container.
  for (uint32_t foreign : {1536u, 1864u, 0u}) {
    EXPECT_TRUE(List(foreign, &end).empty()) << foreign;
    EXPECT_EQ(end, 3000u) << foreign;
  }
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 0u) << "Windows 2000 is served";
  EXPECT_EQ(Call(IOCMD_CONFIGURATION, {}), 0u);
}

// The frame's start loads the message catalog before it registers a class, and its stop gives
// both back: without the catalog a start fails with the load's status and serves no class; a
// stop leaves no class served and none of the catalog's texts loaded; the next start serves.
TEST_F(SysTest, TheStartLoadsTheCatalogBeforeItsClassAndTheStopGivesBothBack) {
  // Copied into a string because the stop below unloads the catalog, and the text is compared
  // again after the restart.
  const std::string name = SvcGetMessagePtr(sys::kMessageContainerName);
  EXPECT_EQ(name.find('*'), std::string::npos) << name;
  EXPECT_EQ(OdsClsGetClassDriverHandle(sys::kClassSystemState), sys_);
  ASSERT_EQ(SvcStopInstance(sys_), SVC_OK);
  EXPECT_EQ(OdsClsGetClassDriverHandle(sys::kClassSystemState), 0u);
  EXPECT_NE(std::string(SvcGetMessagePtr(sys::kMessageContainerName)), name);

  const fs::path catalog = ProgramDirectory() / "resource" / "krxxxsys.msg";
  const fs::path aside = ProgramDirectory() / "krxxxsys.msg.aside";
  // With the catalog moved away the start must fail and leave the class unregistered; once it is
  // back, the same instance must start again.
  fs::rename(catalog, aside);
  EXPECT_EQ(SvcStartInstance(sys_, 0), 29u) << "the catalog's open";
  EXPECT_EQ(OdsClsGetClassDriverHandle(sys::kClassSystemState), 0u);
  fs::rename(aside, catalog);
  ASSERT_EQ(SvcStartInstance(sys_, 0), SVC_OK);
  EXPECT_EQ(OdsClsGetClassDriverHandle(sys::kClassSystemState), sys_);
  EXPECT_EQ(std::string(SvcGetMessagePtr(sys::kMessageContainerName)), name);
}

TEST_F(SysTest, WithNoComponentLoadedTheContainerIsEmpty) {
  uint32_t end = 0;
  EXPECT_TRUE(List(sys::kClassSystemState, &end).empty());
  EXPECT_EQ(end, 2u);
}

TEST_F(SysTest, WithOnlyTheRegistryLoadedTheContainerShowsItsObjectAlone) {
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kRegistry>({"Registry"}));
  uint32_t end = 0;
  EXPECT_EQ(List(sys::kClassSystemState, &end), Names{"Registry"});
  EXPECT_EQ(end, 2u);
  // One name takes three commands: the begin gives it, the next answers 2, and the end closes the
  // scan. The end must come exactly once, although List sends its own end as well.
  EXPECT_EQ(CommandsOf(kRegistry),
            (std::vector<uint32_t>{IOCMD_ODS_SCAN_BEGIN, IOCMD_ODS_SCAN_NEXT, IOCMD_ODS_SCAN_END}));
}

TEST_F(SysTest, ComponentsAreListedInTheTablesOrderWhateverTheirLoadOrder) {
  // Loaded in the reverse of the table's order, so a listing in load order would fail.
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kComPlus>({"COM+"}));
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kRegistry>({"Registry"}));
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kEventLogs>({"Application", "System", "Security"}));
  uint32_t end = 0;
  EXPECT_EQ(List(sys::kClassSystemState, &end),
            (Names{"Application", "System", "Security", "Registry", "COM+"}));
  EXPECT_EQ(end, 2u);
  // A second listing starts afresh.
  EXPECT_EQ(List(sys::kClassSystemState, &end).size(), 5u);
}

TEST_F(SysTest, AComponentThatAnswersNothingIsPassedAndOneThatFailsEndsTheListing) {
  // A begin that answers 2 means an empty component, and the container goes on to the registry's.
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kEventLogs>({}, 2));
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kRegistry>({"Registry"}));
  uint32_t end = 0;
  EXPECT_EQ(List(sys::kClassSystemState, &end), Names{"Registry"});
  EXPECT_EQ(end, 2u);

  // This component comes after the registry in the table, so "Registry" is still listed before the
  // 5 ends the listing.
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kComPlus>({"COM+"}, 5));
  EXPECT_EQ(List(sys::kClassSystemState, &end), Names{"Registry"});
  EXPECT_EQ(end, 5u) << "a component's own failure ends the container's listing";
}

TEST_F(SysTest, AListingGivenUpMidwayClosesTheComponentItWasAt) {
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kEventLogs>({"Application", "System"}));
  uint32_t end = 0;
  // Stopped after one name. The next that List had already sent brought "System", hence an end
  // status of 0 and a next among the commands; the container's end must then reach the component
  // still open.
  EXPECT_EQ(List(sys::kClassSystemState, &end, 1), Names{"Application"});
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(CommandsOf(kEventLogs),
            (std::vector<uint32_t>{IOCMD_ODS_SCAN_BEGIN, IOCMD_ODS_SCAN_NEXT, IOCMD_ODS_SCAN_END}));
}

TEST_F(SysTest, TheProbeAnswersFromNt4ToVersion5Point32) {
  // The pairs lie on both sides of each limit: 3.255 and 4.0 at the lower, 5.32 and 5.33 at the
  // upper.
  const struct {
    uint32_t major, minor, status;
  } cases[] = {{3, 255, 59}, {4, 0, 0}, {5, 0, 0}, {5, 2, 0}, {5, 32, 0}, {5, 33, 59}, {6, 0, 59}};
  // The identity belongs to the whole process, so it is changed in place and put back after the
  // loop. The checks inside are EXPECT and not ASSERT, as an early return would leave the false
  // version to later tests.
  auto* identity = const_cast<_tagSVCOSIDENTITY*>(PrvGetOsIdentity());
  const _tagSVCOSIDENTITY saved = *identity;
  for (const auto& c : cases) {
    identity->osMajorVersion = c.major;
    identity->osMinorVersion = c.minor;
    EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), c.status) << c.major << "." << c.minor;
  }
  *identity = saved;
}

class SysServer2003Test : public SysTest {
 protected:
  std::string Version() const override { return "major=5\nminor=2\nbuild=3790"; }
};

TEST_F(SysServer2003Test, TheMachineShowsNoContainer) {
  // The component is loaded so that an empty listing can only come from the version; its empty
  // command list shows that it was not even asked.
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kRegistry>({"Registry"}));
  uint32_t end = 0;
  EXPECT_TRUE(List(sys::kClassMachine, &end).empty());
  EXPECT_EQ(end, 2u);
  EXPECT_TRUE(List(sys::kClassSystemState, &end).empty());
  EXPECT_EQ(end, 2u);
  EXPECT_TRUE(CommandsOf(kRegistry).empty());
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 0u) << "the probe still lets it run";
}

class SysVistaTest : public SysTest {
 protected:
  std::string Version() const override { return "major=6\nminor=0\nbuild=6000"; }
};

TEST_F(SysVistaTest, TheProbeRefusesSixZero) {
  // SetUp has already started the agent on this version without an error; the refusal is the
  // answer to the probe command.
  EXPECT_EQ(Call(IOCMD_AUTODETECT, {}), 59u);
}

// ---- The coordinator's state ----

// The coordinator as a world has it: its service, "ImagePath" and program, and its log.
class MsdtcTest : public SysTest {
 protected:
  // Without the service SetUp also leaves out the program and the registry value, so the machine
  // has no trace of the coordinator.
  virtual bool Installed() const { return true; }
  virtual const char* State() const { return "stopped"; }
  std::string Services() const override {
    return Installed() ? std::string("[MSDTC]\nstart=3\nstate=") + State() + "\n" : "";
  }

  void SetUp() override {
    SysTest::SetUp();
    if (HasFatalFailure() || !Installed()) return;
    // Must land where kProgram points: the world's "c" folder stands for drive C:, and a restore
    // really runs this file.
    fs::copy_file(KR_MSDTC_PROGRAM, SystemFolder() / "msdtc.exe");
    SVC_HKEY key = nullptr;
    ASSERT_EQ(
        SvcExtRegCreateKey(217, HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Msdtc",
                           KEY_ALL_ACCESS, 0, nullptr, &key),
        SVC_OK);
    ASSERT_EQ(SvcExtRegSetValueString(217, key, "ImagePath", kProgram), SVC_OK);
    EXPECT_EQ(SvcExtRegCloseKey(217, key), SVC_OK);
  }

  void TearDown() override {
    // Objects and their attribute buffers belong to the fixture and are released before the base
    // class stops the agents.
    for (_tagODSOBJECT* object : objects_) {
      SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(object->attributes));
      delete object;
    }
    SysTest::TearDown();
  }

  // The agent looks only at whether the file exists, so its content does not matter.
  static void MakeLog() {
    fs::create_directories(SystemFolder() / "msdtc");
    std::ofstream(SystemFolder() / "msdtc" / "msdtc.log") << "log\n";
  }
  static bool LogExists() { return fs::exists(SystemFolder() / "msdtc" / "msdtc.log"); }

  // Sets exactly one of the two flags by which the open chooses between saving and restoring. The
  // object is put in objects_ at once, so tests do not delete it.
  _tagODSOBJECT* Object(bool backup) {
    auto* object = new _tagODSOBJECT{};
    objects_.push_back(object);
    EXPECT_EQ(SvcAllocateAttributeBuffer(&object->attributes), SVC_OK);
    object->classId = sys::kClassSystemState;
    object->openMode = backup ? ODS_OPEN_BACKUP : ODS_OPEN_RESTORE;
    (backup ? object->readFlag : object->writeFlag) = 1;
    return object;
  }

  uint32_t Open(_tagODSOBJECT* object) { return Call(IOCMD_ODS_OBJECT_OPEN, {Pointer(object)}); }

  // Attribute 54 of the object's attributes; empty when it has none.
  static std::vector<uint8_t> Attribute54(_tagODSOBJECT* object) {
    if (SvcSeekToTag(object->attributes, 54) != SVC_OK) return {};
    uint32_t length = 0;
    void* data = nullptr;
    EXPECT_EQ(SvcPeekAtNextTag(object->attributes, nullptr, &length), SVC_OK);
    EXPECT_EQ(SvcGetTagPtr(object->attributes, &data), SVC_OK);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied out, so the result does not depend on the object's buffer.
    return std::vector<uint8_t>(bytes, bytes + length);
  }

  // A restored container carrying the record as the medium gave it.
  _tagODSOBJECT* Restored(const std::vector<uint8_t>& record) {
    _tagODSOBJECT* object = Object(false);
    EXPECT_EQ(SvcPutTagStructure(&object->attributes, 54, static_cast<uint32_t>(record.size()),
                                 record.data()),
              SVC_OK);
    return object;
  }

  // Builds a whole record with the given state bits and this world's own texts: 0x5 is installed
  // with a log, 0x7 the same but running.
  static std::vector<uint8_t> Record(uint32_t state) {
    SYS_MSDTC_STATE stored;
    stored.state = state;
    stored.startType = 3;
    stored.service = "MSDTC";
    stored.program = kProgram;
    stored.log = kLog;
    std::vector<uint8_t> bytes(SYS_MSDTC_BYTES);
    EXPECT_EQ(SysEncodeMsdtc(stored, bytes.data()), SVC_OK);
    return bytes;
  }

  static constexpr char kProgram[] = "C:\\Windows\\System32\\msdtc.exe";
  static constexpr char kLog[] = "C:\\Windows\\System32\\msdtc\\msdtc.log";
  std::vector<_tagODSOBJECT*> objects_;
};

TEST_F(MsdtcTest, ABackupKeepsTheStateOfAnInstalledCoordinatorWithALog) {
  MakeLog();
  _tagODSOBJECT* object = Object(true);
  ASSERT_EQ(Open(object), SVC_OK);
  EXPECT_EQ(object->value20, 0u);
  EXPECT_EQ(object->value45, 16u);
  EXPECT_EQ(object->value44, 15000u);
  const std::vector<uint8_t> record = Attribute54(object);
  ASSERT_EQ(record.size(), 3088u);
  SYS_MSDTC_STATE state;
  ASSERT_EQ(SysDecodeMsdtc(record.data(), 3088, &state), SVC_OK);
  // 1 for installed and 4 for the log; the running bit, 2, is missing because the service is
  // stopped.
  EXPECT_EQ(state.state, 0x5u) << "installed, stopped, with its log";
  EXPECT_EQ(state.startType, 3u);
  EXPECT_EQ(state.service, "MSDTC");
  EXPECT_EQ(state.program, kProgram);
  EXPECT_EQ(state.log, kLog);
  EXPECT_EQ(Record(0x5), record) << "the golden record of this world";
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_READ, {Pointer(object)}), 3085u) << "no data of its own";
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_CLOSE, {Pointer(object)}), 0u);
}

TEST_F(MsdtcTest, ABackupWithoutTheLogKeepsNothing) {
  _tagODSOBJECT* object = Object(true);
  ASSERT_EQ(Open(object), SVC_OK);
  EXPECT_TRUE(Attribute54(object).empty());
}

TEST_F(MsdtcTest, ARestoreOfAStoppedCoordinatorWithoutALogResetsItAndAsksForARestart) {
  // The log must be absent beforehand, or finding it afterwards would not prove that the program
  // ran.
  ASSERT_FALSE(LogExists());
  // The record says the coordinator was running at the backup. That does not hold back the reset:
  // of the stored bits only the log's is tested, and the running bit counts only for the machine
  // as it is now.
  _tagODSOBJECT* object = Restored(Record(0x7));
  ASSERT_EQ(Open(object), SVC_OK);
  EXPECT_TRUE(LogExists()) << "the program ran with -resetlog as its one argument";
  EXPECT_EQ(object->restoreEndFlags & 0x4, 0x4u);
  EXPECT_EQ(Call(IOCMD_ODS_OBJECT_WRITE, {Pointer(object)}), 0u) << "data is ignored";
}

TEST_F(MsdtcTest, ARestoreRunsNothingWhereItHasNoCauseOrTheRecordIsNotWhole) {
  std::vector<uint8_t> unterminated = Record(0x5);
  // Fills the program's field to its last byte and leaves no terminator in it, while the length
  // stays right.
  std::memset(unterminated.data() + 1040, 'x', 1024);
  std::vector<uint8_t> longer = Record(0x5);
  longer.push_back(0);
  std::vector<uint8_t> shorter = Record(0x5);
  shorter.pop_back();
  // `log` serves twice: it says whether a log is made before the open and whether one must be
  // there after it, so a program that ran would show as a changed value.
  const struct {
    const char* what;
    std::vector<uint8_t> record;
    bool present;
    bool log;
    uint32_t status;
  } rows[] = {
      {"no record", {}, false, false, 0},
      {"no log at the backup", Record(0x1), true, false, 0},
      {"the log is there", Record(0x5), true, true, 0},
      {"one byte short", shorter, true, false, 3136},
      {"one byte long", longer, true, false, 3136},
      {"a text not terminated", unterminated, true, false, 3136},
  };
  for (const auto& row : rows) {
    std::error_code ignored;
    // Cleared for each row, because the log made for one row would fail the LogExists check of the
    // rows after it.
    fs::remove_all(SystemFolder() / "msdtc", ignored);
    if (row.log) MakeLog();
    _tagODSOBJECT* object = row.present ? Restored(row.record) : Object(false);
    EXPECT_EQ(Open(object), row.status) << row.what;
    EXPECT_EQ(LogExists(), row.log) << row.what << ": nothing ran";
    EXPECT_EQ(object->restoreEndFlags & 0x4, 0u) << row.what;
  }
}

class RunningMsdtcTest : public MsdtcTest {
 protected:
  const char* State() const override { return "running"; }
};

TEST_F(RunningMsdtcTest, ARunningCoordinatorIsLeftAsItIs) {
  MakeLog();
  _tagODSOBJECT* backup = Object(true);
  ASSERT_EQ(Open(backup), SVC_OK);
  SYS_MSDTC_STATE state;
  ASSERT_EQ(SysDecodeMsdtc(Attribute54(backup).data(), 3088, &state), SVC_OK);
  EXPECT_EQ(state.state, 0x7u);
  // With the log gone and the record good, the running service is the one thing left that can hold
  // back the reset.
  fs::remove_all(SystemFolder() / "msdtc");
  _tagODSOBJECT* restored = Restored(Record(0x7));
  ASSERT_EQ(Open(restored), SVC_OK);
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(restored->restoreEndFlags & 0x4, 0u);
}

class NoMsdtcTest : public MsdtcTest {
 protected:
  bool Installed() const override { return false; }
};

TEST_F(NoMsdtcTest, AMachineWithoutTheCoordinatorKeepsNoStateAndItsRestoreRunsNothing) {
  // The log file is there although the service is not, which shows that the backup asks for the
  // service first and keeps nothing without it.
  MakeLog();
  _tagODSOBJECT* backup = Object(true);
  ASSERT_EQ(Open(backup), SVC_OK);
  EXPECT_TRUE(Attribute54(backup).empty());
  // Removed so that the missing service alone must stop the restore.
  fs::remove_all(SystemFolder() / "msdtc");
  _tagODSOBJECT* restored = Restored(Record(0x5));
  ASSERT_EQ(Open(restored), SVC_OK);
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(restored->restoreEndFlags & 0x4, 0u);
}

class NoBackupPrivilegeTest : public MsdtcTest {
 protected:
  std::string Privileges() const override { return "privilege=SeRestorePrivilege\n"; }
};

TEST_F(NoBackupPrivilegeTest, ABackupOpenWithoutTheBackupPrivilegeIsRefused) {
  MakeLog();
  _tagODSOBJECT* object = Object(true);
  // The privilege is asked for before any state is gathered, so the open fails although service
  // and log are both there, and no attribute is written.
  EXPECT_EQ(Open(object), 3024u);
  EXPECT_TRUE(Attribute54(object).empty());
  uint32_t end = 0;
  ASSERT_NO_FATAL_FAILURE(LoadComponent<kRegistry>({"Registry"}));
  // The listing ends with 2, as for an empty container and not as an error, although a component
  // with a name is loaded.
  EXPECT_TRUE(List(sys::kClassSystemState, &end).empty()) << "nor does the container list";
  EXPECT_EQ(end, 2u);
}

}  // namespace
