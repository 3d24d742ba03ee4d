// Tests of the registration of a node's instances with the catalog, against the catalog
// stand-in module: hosts before the devices that hang from them, devices deferred while the
// machine is not registered, what the drivers are told around it, instances that are skipped,
// and the state a check leaves behind.
#include "sup/register.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bytes_int.h"
#include "catalog_int.h"
#include "conn_int.h"
#include "driver_fixture.h"
#include "driver_int.h"
#include "dtb/client.h"
#include "register_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kLoader = 0x250;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kService = 0x500;
constexpr uint32_t kAgent = 0x7101;

struct Command {
  uint32_t code;
  uint32_t status;  // of a post-register command
  SVC_HANDLE connection;
};

std::mutex g_lock;
std::map<std::string, std::vector<Command>> g_commands;

uint32_t RecordingEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_PRE_REGISTER:
    case IOCMD_POST_REGISTER: {
      Command seen{command, 0, 0};
      if (command == IOCMD_POST_REGISTER) {
        seen.status = arguments[0].value.u32;
        seen.connection = arguments[1].value.handle;
      }
      std::lock_guard<std::mutex> hold(g_lock);
      g_commands[instance->name].push_back(seen);
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

class RegistrationTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_commands.clear();
    }
    fs::copy_file(catalog_fixture::ProgramDirectory() / "libkrlinzqc.so",
                  ProgramDirectory() / "libkrlinzqc.so");
    ASSERT_NO_FATAL_FAILURE(StartModules());
    ASSERT_NE(Machine(), 0u);
    uint32_t type = 0;
    ASSERT_EQ(SvcGetInstanceTypeByHandle(Machine(), &type), SVC_OK);
    ASSERT_EQ(type, kMachine);
    ASSERT_EQ(SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, "zqc", "catalog", &catalog_), SVC_OK);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection_), SVC_OK);
  }

  void TearDown() override {
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it) {
      EXPECT_EQ(SvcReleaseInstance(it->second), SVC_OK);
    }
    if (catalog_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(catalog_), SVC_OK);
    }
    if (machineHeld_) RecordOf(Machine())->stateWord.fetch_and(~uint32_t{INSTANCE_FLAG_REMOVED});
    PrvSetRegistrationState({0, 0, 0});
    DriverTest::TearDown();
  }

  void Add(const char* name, uint32_t type) {
    SVC_HANDLE handle = 0;
    ASSERT_EQ(SvcAllocateVirtualInstance(0, name, type, 0, RecordingEntry, &handle), SVC_OK);
    ASSERT_EQ(SvcStartInstance(handle, 0), SVC_OK);
    instances_.emplace_back(name, handle);
  }

  SVC_HANDLE Handle(const std::string& name) {
    for (const auto& [known, handle] : instances_) {
      if (known == name) return handle;
    }
    ADD_FAILURE() << "no instance " << name;
    return 0;
  }

  static _tagSYSINS* RecordOf(SVC_HANDLE handle) {
    void* object = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object), SVC_OK);
    auto* record = static_cast<_tagSYSINS*>(object);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object), SVC_OK);
    return record;
  }

  _tagSYSINS* Record(const std::string& name) { return RecordOf(Handle(name)); }

  // The node's machine instance is the kernel's support instance.
  static SVC_HANDLE Machine() { return Global().supInstance; }

  // Keeps the machine from registering: a removed instance is never sent.
  void HoldMachineBack() {
    RecordOf(Machine())->stateWord.fetch_or(INSTANCE_FLAG_REMOVED);
    machineHeld_ = true;
  }

  // Instances the stand-in accepted, in order, among those the test made.
  std::vector<std::string> Registered() {
    std::vector<std::string> names;
    for (const std::string& line : Lines("Zqc: Registered ")) {
      std::string name = line.substr(line.find("Zqc: Registered ") + 16);
      for (const auto& [known, handle] : instances_) {
        if (known == name) names.push_back(name);
      }
    }
    return names;
  }

  std::vector<Command> Commands(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_commands[name];
  }

  SVC_HANDLE catalog_ = 0;
  SVC_HANDLE connection_ = 0;
  bool machineHeld_ = false;
  std::vector<std::pair<std::string, SVC_HANDLE>> instances_;
};

TEST_F(RegistrationTest, HostsBeforeTheirDevices) {
  ASSERT_NO_FATAL_FAILURE(Add("agent", kAgent));
  ASSERT_NO_FATAL_FAILURE(Add("service", kService));
  ASSERT_NO_FATAL_FAILURE(Add("tape", kTape));
  ASSERT_NO_FATAL_FAILURE(Add("loader", kLoader));
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"loader", "tape", "service", "agent"}));
  std::string machineLine = std::string("Zqc: Registered ") + RecordOf(Machine())->name;
  std::vector<std::string> accepted = Lines("Zqc: Registered ");
  ASSERT_FALSE(accepted.empty());
  EXPECT_NE(accepted.front().find(machineLine), std::string::npos) << "the machine comes first";
  std::vector<uint32_t> records;
  for (const auto& [name, handle] : instances_) {
    _tagSYSINS* record = Record(name);
    ASSERT_NE(record, nullptr) << name;
    EXPECT_EQ(EntCheckObjectId(&record->objectId), 0u) << name;
    EXPECT_NE(record->stateWord.load() & INSTANCE_FLAG_OBJECT_ID_VALID, 0u) << name;
    for (uint32_t seen : records) EXPECT_NE(seen, record->objectId.data[3]) << name;
    records.push_back(record->objectId.data[3]);
    std::vector<Command> commands = Commands(name);
    ASSERT_GE(commands.size(), 2u) << name;
    EXPECT_EQ(commands.front().code, uint32_t{IOCMD_PRE_REGISTER}) << name;
    EXPECT_EQ(commands[1].code, uint32_t{IOCMD_POST_REGISTER}) << name;
    EXPECT_EQ(commands[1].status, 0u) << name;
    EXPECT_EQ(commands[1].connection, connection_) << name;
  }
}

TEST_F(RegistrationTest, DevicesWaitForTheirMachine) {
  ASSERT_NO_FATAL_FAILURE(Add("loader", kLoader));
  ASSERT_NO_FATAL_FAILURE(Add("tape", kTape));
  HoldMachineBack();
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  EXPECT_TRUE(Lines("Zqc: Registered ").empty());
  for (const char* name : {"loader", "tape"}) {
    std::string deferred = std::string("Reg: Deferred object ") + name;
    EXPECT_EQ(Lines(deferred).size(), 2u) << "a second sweep deferring as many ends the run";
    EXPECT_TRUE(Lines(std::string("Reg: Successfully registered object ") + name).empty());
    EXPECT_EQ(EntCheckObjectId(&Record(name)->objectId), DTB_STATUS_INVALID_OBJECT_ID);
    std::vector<Command> commands = Commands(name);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().code, uint32_t{IOCMD_POST_REGISTER});
    EXPECT_EQ(commands.back().status, uint32_t{SVC_DEFERRED});
  }
}

TEST_F(RegistrationTest, EveryRunRegistersAgainWithTheSameIds) {
  ASSERT_NO_FATAL_FAILURE(Add("tape", kTape));
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  SVC_GUID first = Record("tape")->objectId;
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  EXPECT_EQ(Registered(), (std::vector<std::string>{"tape", "tape"}));
  EXPECT_EQ(std::memcmp(&first, &Record("tape")->objectId, sizeof first), 0);
}

TEST_F(RegistrationTest, DeregistrationOnlyClearsTheMarks) {
  ASSERT_NO_FATAL_FAILURE(Add("agent", kAgent));
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  ASSERT_NE(Record("agent")->stateWord.load() & INSTANCE_FLAG_OBJECT_ID_VALID, 0u);
  ASSERT_EQ(PrvRegisterOverConnection(connection_, true), SVC_OK);
  EXPECT_EQ(Record("agent")->stateWord.load() & INSTANCE_FLAG_OBJECT_ID_VALID, 0u);
  EXPECT_EQ(Registered().size(), 1u);
}

TEST_F(RegistrationTest, InstanceChangingStateIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(Add("stuck", kAgent));
  std::atomic<uint32_t>& state = Record("stuck")->stateWord;
  uint32_t saved = state.load();
  state.store((saved & ~uint32_t{INSTANCE_LOAD_STATE_MASK}) | INSTANCE_STOPPING);
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  state.store((state.load() & ~uint32_t{INSTANCE_LOAD_STATE_MASK}) | INSTANCE_RUNNING);
  EXPECT_EQ(Lines("Reg: Failed to complete pre-register routine for instance stuck").size(), 1u);
  EXPECT_TRUE(Commands("stuck").empty()) << "neither pre- nor post-register for a changing one";
  EXPECT_TRUE(Registered().empty());
}

TEST_F(RegistrationTest, RemovedInstanceIsNeverSent) {
  ASSERT_NO_FATAL_FAILURE(Add("agent", kAgent));
  ASSERT_EQ(EntRegisterInstance(connection_, Machine()), SVC_OK);
  _tagSYSINS* record = Record("agent");
  record->stateWord.fetch_or(INSTANCE_FLAG_REMOVED | 0x00800000);
  EXPECT_EQ(EntRegisterInstance(connection_, Handle("agent")), SVC_OK);
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(record->stateWord.load() & 0xFFFF0000u, 0u);
  record->stateWord.fetch_and(~uint32_t{INSTANCE_FLAG_REMOVED});
}

TEST_F(RegistrationTest, RegisteredInstanceIsNotSentAgainUntilFlagged) {
  ASSERT_NO_FATAL_FAILURE(Add("agent", kAgent));
  SVC_HANDLE agent = Handle("agent");
  EXPECT_EQ(EntRegisterInstance(connection_, agent), SVC_DEFERRED);
  ASSERT_EQ(EntRegisterInstance(connection_, Machine()), SVC_OK);
  ASSERT_EQ(EntRegisterInstance(connection_, agent), SVC_OK);
  ASSERT_EQ(EntRegisterInstance(connection_, agent), SVC_OK);
  EXPECT_EQ(Registered().size(), 1u);
  ASSERT_EQ(SvcUpdateRegistrationInfo(Record("agent"), 6, 42), SVC_OK);
  ASSERT_EQ(EntRegisterInstance(connection_, agent), SVC_OK);
  EXPECT_EQ(Registered().size(), 2u);
  EXPECT_EQ(Record("agent")->stateWord.load() & INSTANCE_FLAG_UPDATE_PENDING, 0u);
}

TEST_F(RegistrationTest, UpgradeDirectoriesOfThisBuildOrOlderGo) {
  fs::path temp = tree_.path() / "temp";
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temp.c_str()), SVC_OK);
  uint32_t build = SvcGetBuildVersion(nullptr);
  ASSERT_GT(build, 0u);
  struct Entry {
    std::string name;
    bool directory;
    bool kept;
  };
  const Entry entries[] = {
      {"upgrade-" + std::to_string(build), true, false},
      {"upgrade-" + std::to_string(build - 1), true, false},
      {"upgrade-" + std::to_string(build + 1), true, true},
      {"upgrade-" + std::to_string(build - 1) + "x", true, false},
      {"upgrade-next", true, true},
      {"upgrade-1", false, true},
      {"other-1", true, true},
  };
  for (const Entry& entry : entries) {
    if (entry.directory) {
      fs::create_directories(temp / entry.name / "inside");
      std::ofstream(temp / entry.name / "inside" / "file") << "x";
    } else {
      fs::create_directories(temp);
      std::ofstream(temp / entry.name) << "x";
    }
  }
  ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
  for (const Entry& entry : entries)
    EXPECT_EQ(fs::exists(temp / entry.name), entry.kept) << entry.name;
  ASSERT_EQ(PrvRegisterOverConnection(connection_, true), SVC_OK);
  EXPECT_TRUE(fs::exists(temp / ("upgrade-" + std::to_string(build + 1))));
}

// ---- The upgrade check after each run ----

struct UpgradeCalls {
  uint32_t count = 0;
  uint32_t setsFlag = 0;
  uint32_t answer = SVC_OK;
} g_upgrade;

uint32_t CountedUpgrade(uint32_t* processed) {
  ++g_upgrade.count;
  if (g_upgrade.setsFlag != 0) *processed = 1;
  return g_upgrade.answer;
}

// The catalog client's calls with the upgrade check counted, put back at the end.
class SwappedUpgrade {
 public:
  SwappedUpgrade() : saved_(PrvGetCatalogCalls()) {
    if (saved_ != nullptr) calls_ = *saved_;
    calls_.upgrade = CountedUpgrade;
    g_upgrade = UpgradeCalls{};
    PrvSetCatalogCalls(&calls_);
  }
  ~SwappedUpgrade() { PrvSetCatalogCalls(saved_); }
  SwappedUpgrade(const SwappedUpgrade&) = delete;
  SwappedUpgrade& operator=(const SwappedUpgrade&) = delete;

 private:
  const PRV_CATALOG_CALLS* saved_;
  PRV_CATALOG_CALLS calls_{};
};

TEST_F(RegistrationTest, TheUpgradeCheckRunsUntilItHasFetchedAnUpgradeAndItsFolderIsThenKept) {
  const SwappedUpgrade swapped;
  const fs::path temp = tree_.path() / "temp";
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, temp.c_str()), SVC_OK);
  const fs::path fetched = temp / ("upgrade-" + std::to_string(SvcGetBuildVersion(nullptr)));
  struct Step {
    uint32_t setsFlag;
    uint32_t answer;
    uint32_t calls;   // the upgrade checks made so far
    bool folderKept;  // an upgrade folder of this build survives the next run
  };
  const Step steps[] = {
      {0, SVC_OK, 1, false},  // nothing on offer: asked again next time
      {1, 1628, 2, true},     // fetched, though a later step failed
      {0, SVC_OK, 2, true},   // never asked again in this process
  };
  PrvSetRegistrationState({SVC_REGISTRATION_ACTIVE, 1, 0});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.calls);
    g_upgrade.setsFlag = step.setsFlag;
    g_upgrade.answer = step.answer;
    // Setting a new state would forget the fetched upgrade: only the need is re-armed.
    ASSERT_EQ(SvcUpdateRegistrationEx(0), SVC_OK);
    PrvRegistrationCheck();
    EXPECT_EQ(g_upgrade.count, step.calls);
    fs::create_directories(fetched / "lin");
    ASSERT_EQ(PrvRegisterOverConnection(connection_, false), SVC_OK);
    EXPECT_EQ(fs::exists(fetched), step.folderKept);
  }
  EXPECT_FALSE(Lines("Reg: Not checking for upgrade, upgrade already processed").empty());
}

// ---- The stand-in's ticket check, which the remote shell and file requests rely on ----

uint32_t SendCatalog(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
  uint8_t* packet = nullptr;
  uint32_t length = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_CATALOG, command, length, &packet);
  if (status != SVC_OK) return status;
  if (!body.empty()) std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  status = SvcSubmitRequest(connection, &packet);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> body;
  for (uint32_t word : words) {
    body.resize(body.size() + 4);
    bytes::PutU32(&body[body.size() - 4], word);
  }
  return body;
}

TEST_F(RegistrationTest, StandInGrantsTheConfiguredRightsToTheConfiguredTicketOnly) {
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  ASSERT_EQ(SvcPutProfileString(profile, "zqc", "ticket", "{00000001-00000002-00000003-00000004}"),
            SVC_OK);
  ASSERT_EQ(SvcPutProfileDword(profile, "zqc", "rights", 1, 0x41), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  std::vector<uint8_t> check = Words({0, 0x1002, 1, 2, 3, 0x40});
  EXPECT_EQ(SendCatalog(connection_, 62, check), 1001u) << "no login yet";
  EXPECT_EQ(SendCatalog(connection_, 30, Words({1, 2, 3, 5})), 1023u);
  EXPECT_EQ(SendCatalog(connection_, 62, check), 1001u) << "a refused ticket logs nobody in";
  ASSERT_EQ(SendCatalog(connection_, 30, Words({1, 2, 3, 4})), SVC_OK);
  struct Case {
    uint32_t mask;
    uint32_t expected;
  };
  for (const Case& c : {Case{0x40, 0}, Case{0x41, 0}, Case{0x42, 1001}, Case{0x80, 1001}}) {
    EXPECT_EQ(SendCatalog(connection_, 62, Words({0, 0x1002, 1, 2, 3, c.mask})), c.expected)
        << std::hex << c.mask;
  }
  EXPECT_EQ(SendCatalog(connection_, 62, Words({0, 0x1002})), uint32_t{SVC_BAD_ARGUMENT});
  ASSERT_EQ(SendCatalog(connection_, 25, {}), SVC_OK);
  EXPECT_EQ(SendCatalog(connection_, 62, check), 1001u) << "logged out";
}

// ---- State ----

TEST_F(RegistrationTest, CheckWithNothingRequestedArmsTheRefresh) {
  PrvSetRegistrationState({SVC_REGISTRATION_ACTIVE, 0, 0});
  EXPECT_EQ(SvcIsRegistrationActive(), 1u);
  PrvRegistrationCheck();
  PRV_REGISTRATION_STATE state = PrvGetRegistrationState();
  EXPECT_EQ(state.state, uint32_t{SVC_REGISTRATION_REFRESH});
  EXPECT_EQ(state.needToRegister, 1u);
  EXPECT_EQ(state.delay, uint32_t{SVC_REGISTRATION_REFRESH_DELAY});
  EXPECT_EQ(SvcIsRegistrationActive(), 0u);
  EXPECT_TRUE(Lines("Reg: Registration successful").empty()) << "nothing ran";
  PrvRegistrationCheck();
  EXPECT_EQ(Lines("Reg: Registration check started").size(), 1u)
      << "a second check before the delay must do nothing";
}

// A pass that fails (the catalog not serving yet, say) is run again once the retry delay has
// passed, never left for the refresh as if it had gone through.
TEST_F(RegistrationTest, AFailedPassKeepsItsNeedForTheRetry) {
  const SwappedUpgrade swapped;
  g_upgrade.setsFlag = 0;
  g_upgrade.answer = 1628;
  PrvSetRegistrationState({SVC_REGISTRATION_ACTIVE, 1, 0});
  PrvRegistrationCheck();
  PRV_REGISTRATION_STATE state = PrvGetRegistrationState();
  EXPECT_EQ(state.state, uint32_t{SVC_REGISTRATION_FAILED});
  EXPECT_EQ(state.needToRegister, 1u);
  EXPECT_LT(state.delay, uint32_t{SVC_REGISTRATION_REFRESH_DELAY});
  EXPECT_EQ(g_upgrade.count, 1u);
  // The retry registers again.
  g_upgrade.answer = SVC_OK;
  PrvSetRegistrationState({SVC_REGISTRATION_FAILED, state.needToRegister, 0});
  PrvRegistrationCheck();
  EXPECT_EQ(g_upgrade.count, 2u) << "the retry ran no registration";
}

TEST_F(RegistrationTest, UpdateRequestSetsDelayAndNeed) {
  PrvSetRegistrationState({SVC_REGISTRATION_REFRESH, 0, 300});
  // The fixture's own instance starts asked for updates already: count from here.
  const size_t before = Lines("Reg: Need to register in 5 seconds").size();
  EXPECT_EQ(SvcUpdateRegistration(), SVC_OK);
  PRV_REGISTRATION_STATE state = PrvGetRegistrationState();
  EXPECT_EQ(state.needToRegister, 1u);
  EXPECT_EQ(state.delay, uint32_t{SVC_REGISTRATION_DEFAULT_DELAY});
  EXPECT_EQ(Lines("Reg: Need to register in 5 seconds").size(), before + 1);
}

TEST_F(RegistrationTest, StatusTextFollowsTheState) {
  struct Case {
    uint32_t state;
    uint32_t message;
  };
  const Case cases[] = {{0, 0x280023}, {2, 0x280024}, {3, 0x280025}, {7, 0x280026}};
  for (const Case& c : cases) {
    PrvSetRegistrationState({c.state, 0, 0});
    uint32_t state = 99;
    char text[256];
    ASSERT_EQ(SvcGetRegistrationStatus(&state, sizeof text, text), SVC_OK);
    EXPECT_EQ(state, c.state);
    EXPECT_STREQ(text, SvcGetMessagePtr(c.message)) << c.state;
    char small[4];
    ASSERT_EQ(SvcGetRegistrationStatus(nullptr, sizeof small, small), SVC_OK);
    EXPECT_LT(std::strlen(small), sizeof small);
  }
}

}  // namespace
