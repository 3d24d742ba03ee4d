// Tests of the client's host connections, object monitors, media signals and template rebuild
// against the catalog service: an unreachable machine refused before any connect, a monitor
// that calls back once per change and never without a callback, the SIGNAL_NEW_MEDIA body
// byte for byte, and the requests as the service receives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "client_view.h"
#include "dbcxhost_int.h"
#include "dbsxctl_int.h"
#include "dbsxobj_int.h"
#include "dtb/host.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/variant.h"

namespace {

using namespace store_fixture;

// A request as the catalog's I/O entry saw it: its command, its body and the status it gave.
struct Seen {
  uint32_t command;
  std::vector<uint8_t> body;
  uint32_t status;
};

std::vector<Seen>* gSeen = nullptr;

uint32_t Recorder(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST || gSeen == nullptr)
    return PrvDtbIoCommand(instance, command, arguments);
  const uint32_t id = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
  const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
  const auto* packet = static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
  std::vector<uint8_t> body(packet + kHeader, packet + length);
  const uint32_t status = PrvDtbIoCommand(instance, command, arguments);
  if (id == DTB_REQUEST_SIGNAL_NEW_MEDIA || id == DTB_REQUEST_REBUILD_PROFILE)
    gSeen->push_back({id, std::move(body), status});
  return status;
}

class ClientHostTest : public client_view::ClientViewTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() override { return Recorder; }
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    gSeen = &seen_;
  }
  void TearDown() override {
    gSeen = nullptr;
    ClientViewTest::TearDown();
  }

  uint64_t ServerView() {
    DtbPinnedView record(view_);
    EXPECT_EQ(record.status(), SVC_OK);
    return record.get() != nullptr ? record->serverView : 0;
  }
  // A machine below the root with a drive below its devices container.
  void AddMachine(SVC_GUID* machine, SVC_GUID* drive) {
    SVC_GUID devices{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, CNT_DRV_MACHINE, 0,
                                      "Host", machine),
                SVC_OK);
      ASSERT_EQ(DtbClsAddSimpleObject(&engine_, machine, DTB_OPTION_UNCHECKED, CNT_DEVICES, 0,
                                      "Devices", &devices),
                SVC_OK);
      ASSERT_EQ(
          DtbClsAddSimpleObject(&engine_, &devices, DTB_OPTION_UNCHECKED, 0x251, 0, "Tape", drive),
          SVC_OK);
    }
    MarkRegistered(*machine);
  }
  uint32_t RenameTo(const SVC_GUID& id, const char* name) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsRenameObject(&engine_, &id, 0, 0, name);
    return status;
  }

  std::vector<Seen> seen_;
};

// ---- Host connections ----

TEST_F(ClientHostTest, AMachineThatCannotBeReachedIsRefusedBeforeAnyConnect) {
  SVC_GUID machine{};
  SVC_GUID drive{};
  AddMachine(&machine, &drive);
  // A reachable machine without an address record: the property read's failure comes back.
  SVC_HANDLE connection = 7;
  const uint32_t noAddress = EntAllocateObjectConnection(view_, &drive, "Test", &connection);
  EXPECT_NE(noAddress, SVC_OK);
  EXPECT_NE(noAddress, uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
  EXPECT_EQ(connection, 0u);

  // Its registration gone, the machine is not reachable: 1037, and the address is never read.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsDeregisterObjectByObjectId(0, &machine), SVC_OK);
  }
  connection = 7;
  EXPECT_EQ(EntAllocateObjectConnection(view_, &drive, "Test", &connection),
            uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
  EXPECT_EQ(connection, 0u);
  SYSCONINF info{};
  EXPECT_EQ(EntGetConnectionInfo(view_, &drive, 1, &info),
            uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
  EXPECT_EQ(EntEnumConnections(
                view_, &drive, [](const SYSCONINF*, void*) -> uint32_t { return SVC_OK; }, nullptr),
            uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
  const SVC_GUID missing{{0x1002, 0, 0, 0x7FFF}};
  EXPECT_NE(EntAllocateObjectConnection(view_, &missing, "Test", &connection), SVC_OK);
}

// What the catalog's binding of object connections was asked, and what it answers.
struct Proofs {
  uint32_t answer = SVC_OK;
  std::vector<SVC_GUID> machines;
};
Proofs* gProofs = nullptr;

uint32_t RecordProof(SVC_HANDLE connection, const SVC_GUID* machineId) {
  EXPECT_NE(connection, 0u);
  gProofs->machines.push_back(*machineId);
  return gProofs->answer;
}

// The catalog binds every connection to a host that the client opens in its process, before a
// device allocation or a restore task shows a ticket on it: a machine whose node does not prove
// its key leaves the caller no connection, only the binding's status.
TEST_F(ClientHostTest, AnObjectConnectionIsHandedOutOnlyOnceItsMachineIsProven) {
  Proofs proofs;
  gProofs = &proofs;
  const DTB_HOST_PROVER installed = EntSetHostProver(RecordProof);
  EXPECT_EQ(installed, &PrvProveHostConnection) << "the running catalog binds its connections";
  const SVC_GUID machine{{0x1002, 0x77, 0, 9}};

  struct Case {
    const char* name;
    uint32_t answer;
  };
  const Case cases[] = {
      {"a stranger at the machine's address", DTB_STATUS_NO_RIGHTS},
      {"the binding cannot be asked", DTB_STATUS_CONNECTION_LOST},
      {"the machine's own node", SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proofs = Proofs{c.answer, {}};
    SVC_HANDLE connection = 0;
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test", SVC_CONNECT_LOCAL, &connection), SVC_OK);
    EXPECT_EQ(PrvBindObjectConnection(machine, &connection), c.answer);
    ASSERT_EQ(proofs.machines.size(), 1u);
    EXPECT_TRUE(DtbSameObjectId(proofs.machines[0], machine));
    if (c.answer == SVC_OK) {
      EXPECT_NE(connection, 0u);
      EXPECT_EQ(EntReleaseObjectConnection(connection), SVC_OK);
    } else {
      EXPECT_EQ(connection, 0u);
    }
  }

  // With no prover, as on a node without the catalog, the connection is used as opened.
  EntSetHostProver(nullptr);
  proofs = Proofs{DTB_STATUS_NO_RIGHTS, {}};
  SVC_HANDLE connection = 0;
  ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test", SVC_CONNECT_LOCAL, &connection), SVC_OK);
  EXPECT_EQ(PrvBindObjectConnection(machine, &connection), SVC_OK);
  EXPECT_NE(connection, 0u);
  EXPECT_TRUE(proofs.machines.empty());
  EXPECT_EQ(EntReleaseObjectConnection(connection), SVC_OK);
  EntSetHostProver(installed);
  gProofs = nullptr;
}

// ---- Object monitor ----

struct Changes {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> names;  // last known, fresh
  std::vector<uint32_t> data;
};

uint32_t Note(uint32_t zero, const _tagDTBOBJECT* lastKnown, const _tagDTBOBJECT* fresh,
              void* data) {
  Changes* changes = nullptr;
  std::memcpy(&changes, data, sizeof changes);
  std::lock_guard<std::mutex> hold(changes->lock);
  EXPECT_EQ(zero, 0u);
  changes->names.emplace_back(lastKnown->name, fresh->name);
  changes->arrived.notify_all();
  return SVC_OK;
}

DTB_MONITOR_SETUP SetupFor(Changes* changes) {
  DTB_MONITOR_SETUP setup{};
  setup.callback = Note;
  std::memcpy(setup.data, &changes, sizeof changes);
  return setup;
}

void Tick(SVC_HANDLE monitor) {
  SVC_VARIANT arguments[2] = {};
  arguments[0].type = SVC_VT_HANDLE;
  arguments[0].value.handle = monitor;
  EXPECT_EQ(LclMonitorService(0, arguments), SVC_OK);
}

// A timer of frequency 0 never fires, so ticks come from the test alone: any other frequency
// has its first call at the timer service's next check, which then races with the test's own.
constexpr uint32_t kNeverTicks = 0;

TEST_F(ClientHostTest, AChangedObjectCallsBackOnceOnTheNextTickAndNotAfter) {
  const SVC_GUID ids[] = {AddUser("Cleo"), AddUser("Bob")};
  Changes changes;
  const DTB_MONITOR_SETUP setup = SetupFor(&changes);
  SVC_HANDLE monitor = 0;
  ASSERT_EQ(EntAllocateMonitoredObject(view_, &setup, 2, ids, kNeverTicks, 0, &monitor), SVC_OK);
  ASSERT_NE(monitor, 0u);
  Tick(monitor);
  EXPECT_TRUE(changes.names.empty()) << "nothing changed yet";
  ASSERT_EQ(RenameTo(ids[1], "Bea"), SVC_OK);
  Tick(monitor);
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(changes.names, (Names{{"Bob", "Bea"}}));
  Tick(monitor);
  EXPECT_EQ(changes.names.size(), 1u)
      << "the fresh record became the known one: " << ::testing::PrintToString(changes.names);

  ASSERT_EQ(EntReleaseMonitoredObject(&monitor), SVC_OK);
  EXPECT_EQ(monitor, 0u);
}

TEST_F(ClientHostTest, AMonitorNeedsACallbackAViewAndObjectsThatCanBeRead) {
  const SVC_GUID ids[] = {AddUser("Cleo")};
  Changes changes;
  const DTB_MONITOR_SETUP setup = SetupFor(&changes);
  DTB_MONITOR_SETUP none = setup;
  none.callback = nullptr;
  const SVC_GUID missing[] = {SVC_GUID{{0x1002, 0, 0, 0x7FFF}}};
  uint32_t handles = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ENTMON, &handles), SVC_OK);
  const struct {
    const char* what;
    SVC_HANDLE view;
    const DTB_MONITOR_SETUP* setup;
    uint32_t count;
    const SVC_GUID* ids;
    bool refused36;
  } kCases[] = {
      {"no callback", view_, &none, 1, ids, true},
      {"no set-up", view_, nullptr, 1, ids, true},
      {"no objects", view_, &setup, 0, ids, true},
      {"no view", 0, &setup, 1, ids, true},
      {"an object that cannot be read", view_, &setup, 1, missing, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SVC_HANDLE monitor = 7;
    const uint32_t status =
        EntAllocateMonitoredObject(c.view, c.setup, c.count, c.ids, kNeverTicks, 0, &monitor);
    if (c.refused36) {
      EXPECT_EQ(status, uint32_t{SVC_BAD_ARGUMENT});
    } else {
      EXPECT_NE(status, SVC_OK);
    }
    EXPECT_EQ(monitor, 0u);
    uint32_t now = 0;
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ENTMON, &now), SVC_OK);
    EXPECT_EQ(now, handles) << "no monitor is left behind";
  }
}

// The kernel's timer drives the ticks: a rename reaches the callback within the wait.
TEST_F(ClientHostTest, TheTimerTicksTheMonitor) {
  const SVC_GUID ids[] = {AddUser("Cleo")};
  Changes changes;
  const DTB_MONITOR_SETUP setup = SetupFor(&changes);
  SVC_HANDLE monitor = 0;
  ASSERT_EQ(EntAllocateMonitoredObject(view_, &setup, 1, ids, 20, 0, &monitor), SVC_OK);
  ASSERT_EQ(RenameTo(ids[0], "Ava"), SVC_OK);
  {
    std::unique_lock<std::mutex> hold(changes.lock);
    ASSERT_TRUE(changes.arrived.wait_for(hold, std::chrono::seconds(30),
                                         [&] { return !changes.names.empty(); }));
    EXPECT_EQ(changes.names.front(), (std::pair<std::string, std::string>{"Cleo", "Ava"}));
  }
  ASSERT_EQ(EntReleaseMonitoredObject(&monitor), SVC_OK);
}

// ---- Media signal and template rebuild ----

DCSMED Media(const SVC_GUID& objectId) {
  DCSMED r{};
  r.headerRevision = 0x13121110;
  r.segmentSize = 0x17161514;
  r.mediaType = 1;
  r.logicalFormat = 4;
  r.physicalFormat = 2;
  r.encryptionMode = 2;
  r.encryptionAlgorithm = 0x30;
  std::strcpy(r.keyText, "key");
  std::memset(r.password, 0x5A, sizeof r.password);
  std::memset(r.secondBlock, 0x77, sizeof r.secondBlock);
  std::memset(r.mediaTypeText, 0x77, sizeof r.mediaTypeText);
  r.remainingCapacity = 0x7777777777777777ull;
  r.capacity = 0x7777777777777777ull;
  r.formatValue2 = 0x0102030405060708ull;
  r.formatTime = 0x80000010;
  r.mediaGuid = SVC_GUID{{1, 2, 3, 4}};
  r.mediaSetGuid = SVC_GUID{{5, 6, 7, 8}};
  r.mediaObjectId = objectId;
  std::memset(r.firstBlock, 0x66, sizeof r.firstBlock);
  std::strcpy(r.name, "Tape 1");
  std::strcpy(r.oneTimeText, "new");
  return r;
}

TEST_F(ClientHostTest, SignalNewMediaSendsTheRecordAtBodyOffsetTwelve) {
  const SVC_GUID medium = AddMedium("Tape 1");
  const DCSMED media = Media(medium);
  const uint32_t status = EntSignalNewMediaCreated(view_, DTB_SIGNAL_MEDIA_IMPORTED, &media);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].command, uint32_t{DTB_REQUEST_SIGNAL_NEW_MEDIA});
  EXPECT_EQ(status, seen_[0].status) << "the service's answer";

  // The golden body, written here field by field at the documented offsets.
  std::vector<uint8_t> golden(4552, 0);
  Put64(golden.data(), ServerView());
  Put32(&golden[8], 0x20008);
  uint8_t* m = &golden[12];
  for (uint32_t i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(0x10 + i);
  Put32(m + 8, 1);
  Put32(m + 12, 4);
  Put32(m + 48, 2);
  Put32(m + 52, 2);
  Put32(m + 56, 0x30);
  std::memcpy(m + 72, "key", 3);
  std::memset(m + 456, 0x5A, 512);
  std::memset(m + 968, 0x77, 1072);
  Put32(m + 2044, 0x05060708);
  Put32(m + 2048, 0x01020304);
  Put32(m + 2052, 0x80000010);
  for (uint32_t w = 0; w < 4; ++w) {
    Put32(m + 2056 + 4 * w, w + 1);
    Put32(m + 2072 + 4 * w, w + 5);
    Put32(m + 2092 + 4 * w, medium.data[w]);
  }
  std::memset(m + 2108, 0x66, 2048);
  std::memcpy(m + 4156, "Tape 1", 6);
  std::memcpy(m + 4412, "new", 3);
  ASSERT_EQ(seen_[0].body.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) ASSERT_EQ(seen_[0].body[i], golden[i]) << "byte " << i;

  // The service hands the record to the medium's object with the signal's code.
  std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&media, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = record.data();
  const _tagDTBRQU request = ClientRequest(connection_);
  uint32_t direct{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    direct = DtbClsControlObject(&request, &medium, 0x20008, variants);
  }
  EXPECT_EQ(status, direct);
}

TEST_F(ClientHostTest, OtherSignalsAreRefusedWithoutARequest) {
  const DCSMED media = Media(SVC_GUID{});
  for (uint32_t signal : {0u, 0x20004u, 0x20006u, 0x20007u, 0x20009u}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(EntSignalNewMediaCreated(view_, signal, &media), uint32_t{SVC_BAD_ARGUMENT});
  }
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(EntSignalNewMediaCreated(view_, DTB_SIGNAL_MEDIA_FORMATTED, nullptr),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ClientHostTest, RebuildProfileSendsTheServerView) {
  const uint32_t status = EntRebuildProfile(view_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].command, uint32_t{DTB_REQUEST_REBUILD_PROFILE});
  ASSERT_EQ(seen_[0].body.size(), 8u);
  EXPECT_EQ(Get64(seen_[0].body.data()), ServerView());
  EXPECT_EQ(status, seen_[0].status);
}

}  // namespace
