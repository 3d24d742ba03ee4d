// Test fixture of the device controller: the catalog service of this process with its users
// (rights fixture), the "dcs" instance started from a profile of the test's own, which creates
// two memory drives, a memory loader and a drive with a short record, and helpers that send
// device controller requests on connections of the test's choosing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxrec_int.h"
#include "driver_int.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/view.h"
#include "fault_points.h"
#include "memdrive.h"
#include "rights_fixture.h"
#include "service_request.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/profile.h"
#include "sup/service.h"
#include "sup/ticket.h"

namespace dcs_fixture {

using namespace rights_fixture;
namespace fs = std::filesystem;

constexpr char kProfileName[] = "dcstest.ini";
constexpr uint32_t kCmdGetTicket = 29;

using DcsReply = service_request::ServiceReply;

// Declared ahead because TestCatalog hands out a pointer to the fixture, while the fixture in turn
// uses TestCatalog in its SetUp.
class DcsTest;

// The catalog an allocation logs in to: the catalog service of this process, reached through
// its request handlers on server-side connections of its own, so that tickets, logins and
// rights are the catalog's own.
class TestCatalog {
 public:
  // The catalog calls are plain functions without a parameter for the test, so they find the
  // running fixture here. Returning a reference lets SetUp store the pointer and TearDown clear
  // it; outside that span it is null and the functions below must not be called.
  static DcsTest*& Current() {
    static DcsTest* current = nullptr;
    return current;
  }
  // Defined at the end of the header, since the functions in the table need the complete DcsTest.
  static const DCS_CATALOG_CALLS& Calls();
  // Contexts and views the allocations hold now.
  static uint32_t OpenContexts();
  static uint32_t OpenViews();
};

// SetUp registers the modules and opens the device profile but starts nothing; a test calls
// StartDcs or StartDcsWithDrives when it is ready. Requests then go through Send to the instance,
// whose allocations come back into this fixture through the catalog calls.
class DcsTest : public RightsFixture {
 public:
  struct View {
    SVC_HANDLE connection;
    uint64_t serverView;
  };
  // Public, like the views, because the free functions in test_catalog add and remove entries.
  // Whatever an allocation leaves here is released by TearDown.
  std::vector<SVC_HANDLE> catalogContexts_;
  std::vector<View> catalogViews_;  // a view handle is its index plus one; released: zero

  using RightsFixture::OwnView;
  using RightsFixture::Request;

 protected:
  void SetUp() override {
    RightsFixture::SetUp();
    if (HasFatalFailure()) return;
    // Throws if the source is missing or the target already exists, so each test needs a program
    // directory of its own.
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
                  ProgramDirectory() / "resource" / "krxxxdcs.msg");
    // Faults are cleared here as well as in TearDown, so a test does not depend on how the one
    // before it ended.
    memdrive::ClearFaults();
    fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_NONE, SVC_OK);
    // Set before the table is installed, because the functions in the table use this pointer
    // without checking it.
    TestCatalog::Current() = this;
    PrvDcsSetCatalogCalls(&TestCatalog::Calls());
    // Both modules have to be registered before an instance is started from the profile, whose
    // entries name the memory drive classes.
    ASSERT_EQ(memdrive::RegisterInProcess(PrvDcsModuleInfo()), SVC_OK);
    ASSERT_EQ(memdrive::Register(), SVC_OK);
    WriteDeviceProfile(DeviceProfile());
    ASSERT_EQ(SvcOpenProfile(PATH_MAP_CONFIG, kProfileName, nullptr, &profile_), SVC_OK);
  }

  void TearDown() override {
    // Connections go first, while the instance still runs, so that what they hold is given back to
    // a working controller. Then follow the instance, the modules and the profile.
    for (SVC_HANDLE connection : clients_) SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
    // Zero when the test never started the instance, or when the start failed without giving a
    // handle.
    if (dcs_ != 0) {
      SUP_IGNORE_STATUS(SvcStopInstance(dcs_));
      SUP_IGNORE_STATUS(SvcReleaseInstance(dcs_));
    }
    memdrive::Deregister();
    SUP_IGNORE_STATUS(SvcDeregisterModule(PrvDcsModuleInfo()));
    if (profile_ != 0) SUP_IGNORE_STATUS(SvcCloseProfile(profile_));
    fault_points::FailOnly(kDcsAllocateFault, DCS_FAULT_NONE, SVC_OK);
    memdrive::ClearFaults();
    // Contexts that allocations did not release themselves. They are released directly, not
    // through LogOutAndRelease, which would change the vector during this loop.
    for (SVC_HANDLE context : catalogContexts_) SUP_IGNORE_STATUS(PrvReleaseConnection(context));
    // Undoes SetUp in reverse: the table is withdrawn before the pointer its functions rely on is
    // cleared.
    PrvDcsSetCatalogCalls(nullptr);
    TestCatalog::Current() = nullptr;
    RightsFixture::TearDown();
  }

  // The profile lists the drives for the owner "dcs" and one instance for another owner.
  virtual std::string DeviceProfile() {
    return "[modules]\n"
           "dcs.1=drive1,dcsmem\n"
           "dcs.2=drive2,dcsmem\n"
           "dcs.3=loader1,dcsmemldr\n"
           "dcs.4=short1,dcsshort\n"
           "ods.1=foreign1,dcsmem\n";
  }

  void WriteDeviceProfile(const std::string& text) { WriteConfig(kProfileName, text); }

  // Left to the tests, so that a fault can be set or the profile changed before the devices are
  // created.
  uint32_t StartDcs() {
    return SvcAllocateAndStartInstance(profile_, 0, INSTANCE_ANY, "dcs", "dcs", &dcs_);
  }

  // The ASSERTs leave only this helper. A caller that must not go on without drives has to check
  // HasFatalFailure itself.
  void StartDcsWithDrives() {
    ASSERT_EQ(StartDcs(), SVC_OK);
    drive1_ = Instance("drive1");
    drive2_ = Instance("drive2");
    ASSERT_NE(drive1_, 0u);
    ASSERT_NE(drive2_, 0u);
    SetObjectId(drive1_, Object("A"));
    SetObjectId(drive2_, Object("D"));
  }

  // Answers zero when no instance of that name is found, so that tests can also check for absence.
  static SVC_HANDLE Instance(const char* name) {
    SVC_HANDLE found = 0;
    if (SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, INSTANCE_ANY,
                          INSTANCE_ANY, nullptr, 0, &found) != SVC_OK) {
      return 0;
    }
    return found;
  }

  // An instance of the class that makes devices itself, as a pass-through controller or a
  // virtual library does, owned by `owner` and started.
  static void StartDeviceMaker(SVC_HANDLE owner, uint32_t type, SVC_HANDLE* maker) {
    // The lambda captures nothing, which is what lets it convert to a plain entry point. Start and
    // stop must report the new load state; other codes are answered as not handled.
    const SVC_IO_ENTRY entry = [](_tagSYSINS* instance, uint32_t code, SVC_VARIANT*) -> uint32_t {
      if (code == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      if (code == IOCMD_STOP) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
      return SVC_NOT_HANDLED;
    };
    ASSERT_EQ(SvcAllocateVirtualInstance(owner, "maker", type, 0, entry, maker), SVC_OK);
    ASSERT_EQ(SvcStartInstance(*maker, 0), SVC_OK);
  }

  // What registration would do once the catalog made the drive's object.
  static void SetObjectId(SVC_HANDLE instance, const SVC_GUID& id) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance);
    ASSERT_EQ(record.status(), SVC_OK);
    record->objectId = id;
  }

  static uint32_t PinCount(SVC_HANDLE handle, uint32_t type = HANDLE_TYPE_INSTANCE) {
    // Starts at 0xDEAD so that a failed query does not look like a believable count such as 0.
    uint32_t count = 0xDEAD;
    EXPECT_EQ(SvcGetHandleReferenceCount(type, handle, &count), SVC_OK);
    return count;
  }

  // A drive's periodic checks pin it for a moment; a pin left behind stays. A bounded look.
  static bool PinsSettleAt(SVC_HANDLE drive, uint32_t pins) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits only while the count is too high: with pins at 1, a count of 2 keeps looking, while 1
    // or 0 ends the wait with true. After ten seconds the surplus pin is taken to be permanent.
    while (PinCount(drive) > pins) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The connection is noted in clients_, so TearDown releases it unless the test ends it earlier
  // through Close.
  SVC_HANDLE Remote() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
    clients_.push_back(connection);
    return connection;
  }

  SVC_HANDLE Local() {
    SVC_HANDLE connection = 0;
    EXPECT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &connection), SVC_OK);
    clients_.push_back(connection);
    return connection;
  }

  // Ends the connection as the kernel does when its peer goes: its clean-ups run.
  void Close(SVC_HANDLE connection) {
    // Taken off the list before the release, or TearDown would release the same handle a second
    // time. The loop stops right after the erase, which makes the iterator invalid.
    for (auto at = clients_.begin(); at != clients_.end(); ++at) {
      if (*at != connection) continue;
      clients_.erase(at);
      break;
    }
    EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
  }

  // A ticket of a catalog login of the user, as a client hands it on.
  _tagDTBTKT TicketOf(const SVC_GUID& user) {
    SVC_HANDLE issuer = LoggedIn(user);
    const Reply reply = Request(issuer, kCmdGetTicket, {});
    EXPECT_EQ(reply.status, SVC_OK);
    // Decoding reads a ticket of fixed length, so a shorter reply gives an empty ticket instead of
    // a read past the end of the body.
    if (reply.body.size() < DTB_TICKET_WIRE_BYTES) return _tagDTBTKT{};
    return DtbDecodeTicket(reply.body.data());
  }

  DcsReply Send(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
    return service_request::Dispatch(dcs_, connection, SVC_SERVICE_DCS, command, body);
  }

  // Offsets count from the end of the packet header: kind at 0, object at 4, issuer at 20,
  // connection at 28, the two checks at 36 and 40, task at 44 and key at 52. The last field ends
  // at 56, so the body of 76 bytes less the header has to be at least that long.
  static std::vector<uint8_t> AllocateBody(uint32_t kind, const SVC_GUID& object,
                                           const _tagDTBTKT& ticket, uint64_t task = 0,
                                           uint32_t key = 0) {
    std::vector<uint8_t> body(76 - SVC_PACKET_HEADER_BYTES);
    bytes::PutU32(body.data(), kind);
    std::memcpy(body.data() + 4, &object, sizeof object);
    bytes::PutU64(body.data() + 20, ticket.issuer);
    bytes::PutU64(body.data() + 28, ticket.connection);
    bytes::PutU32(body.data() + 36, ticket.check1);
    bytes::PutU32(body.data() + 40, ticket.check2);
    bytes::PutU64(body.data() + 44, task);
    bytes::PutU32(body.data() + 52, key);
    return body;
  }

  // Has the same size as an allocation body, but only the first 12 bytes are filled: the kind,
  // then the handle at 4. The rest stays zero.
  static std::vector<uint8_t> ReleaseBody(uint32_t kind, uint64_t handle) {
    std::vector<uint8_t> body(76 - SVC_PACKET_HEADER_BYTES);
    bytes::PutU32(body.data(), kind);
    bytes::PutU64(body.data() + 4, handle);
    return body;
  }

  // ALLOCATE's status and the handle (kinds 1, 2, 4) or flag (kind 3) of its reply.
  struct Allocation {
    uint32_t status;
    uint32_t length;
    uint64_t handle;
    uint32_t flag;
  };

  Allocation Allocate(SVC_HANDLE connection, uint32_t kind, const SVC_GUID& object,
                      const _tagDTBTKT& ticket) {
    const DcsReply reply =
        Send(connection, DCS_REQUEST_ALLOCATE, AllocateBody(kind, object, ticket));
    Allocation result{reply.status, reply.length, 0, 0};
    // Here offsets count from the start of the packet, header included. The flag occupies bytes 28
    // to 31, so 32 bytes are needed; with a shorter reply, such as a bare status, handle and flag
    // stay zero.
    if (reply.packet.size() >= 32) {
      result.handle = bytes::GetU64(reply.packet.data() + 20);
      result.flag = bytes::GetU32(reply.packet.data() + 28);
    }
    return result;
  }

  DcsReply ReleaseRequest(SVC_HANDLE connection, uint32_t kind, uint64_t handle) {
    return Send(connection, DCS_REQUEST_RELEASE, ReleaseBody(kind, handle));
  }

  // Whether the drive is allocated, asked in-process.
  static uint32_t IsAllocated(SVC_HANDLE drive) {
    _tagDCSDEV* device = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    // The EXPECT above does not stop the function, so a missing device must be caught before it is
    // used. 0xDEAD cannot be mistaken for the flag values 0 and 1.
    if (device == nullptr) return 0xDEAD;
    uint32_t allocated = 0;
    EXPECT_EQ(DcsClsDeviceAllocated(&device->common, &allocated), SVC_OK);
    // Gives back what the get took; without it the drive would stay pinned and spoil the pin
    // counts that tests compare.
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    return allocated;
  }

  static SVC_HANDLE Owner(SVC_HANDLE drive) {
    _tagDCSDEV* device = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    if (device == nullptr) return 0;
    // Flag and owner are read under one lock so that they belong to the same moment. The owner
    // counts only while the device is allocated; otherwise the answer is zero.
    PrvDcsLockDevice(&device->common);
    SVC_HANDLE owner = device->allocated != 0 ? device->ownerConnection : 0;
    PrvDcsUnlockDevice(&device->common);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    return owner;
  }

  static uint32_t Rights(SVC_HANDLE drive) {
    _tagDCSDEV* device = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drive, &device), SVC_OK);
    if (device == nullptr) return 0xDEAD;
    uint32_t rights = device->allocationRights;
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&device));
    return rights;
  }

  SVC_HANDLE profile_ = 0;
  SVC_HANDLE dcs_ = 0;
  SVC_HANDLE drive1_ = 0;
  SVC_HANDLE drive2_ = 0;
  std::vector<SVC_HANDLE> clients_;
};

namespace test_catalog {

inline uint32_t AllocateContext(SVC_HANDLE* context) {
  uint32_t status = PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, context);
  // Only a connection that was really made is noted. OpenContexts counts these entries, and
  // LogOutAndRelease accepts no others.
  if (status == SVC_OK) TestCatalog::Current()->catalogContexts_.push_back(*context);
  return status;
}

// Turns the ticket back into its wire form and sends it as a real login request, so the catalog's
// own handler decides whether it is accepted.
inline uint32_t Authenticate(SVC_HANDLE context, const _tagDTBTKT* ticket) {
  std::vector<uint8_t> body(DTB_TICKET_WIRE_BYTES);
  DtbEncodeTicket(*ticket, body.data());
  return TestCatalog::Current()->Request(context, DTB_REQUEST_AUTHENTICATE, body).status;
}

inline uint32_t AllocateView(SVC_HANDLE context, SVC_HANDLE* view) {
  DcsTest* test = TestCatalog::Current();
  const uint64_t serverView = test->OwnView(context);
  // Zero means that no view was opened, so nothing is recorded and the caller's handle is left
  // untouched.
  if (serverView == 0) return SVC_BAD_ARGUMENT;
  test->catalogViews_.push_back({context, serverView});
  *view = test->catalogViews_.size();
  return SVC_OK;
}

inline uint32_t GetObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                          DTBOBJECT* object) {
  DcsTest* test = TestCatalog::Current();
  // Handles run from 1 to the size of the vector. Zero has to be caught first, because view - 1
  // would wrap around to a huge index.
  if (view == 0 || view > test->catalogViews_.size()) return SVC_BAD_ARGUMENT;
  const DcsTest::View& at = test->catalogViews_[view - 1];
  // The request takes 8 bytes of view, 16 of object id and 4 of options, 28 in all. It goes out on
  // the connection that opened the view, so the rights of that login apply.
  std::vector<uint8_t> body(28);
  bytes::PutU64(body.data(), at.serverView);
  std::memcpy(body.data() + 8, objectId, sizeof *objectId);
  bytes::PutU32(body.data() + 24, options);
  const Reply reply = test->Request(at.connection, DTB_REQUEST_GET_OBJECT, body);
  if (reply.status != SVC_OK) return reply.status;
  return DtbClsGet_DTBOBJECT(reply.body.data(), static_cast<uint32_t>(reply.body.size()), object,
                             nullptr);
}

// Lookups by task are not offered by this catalog, so an allocation that depends on one gets this
// status.
inline uint32_t GetTaskObject(SVC_HANDLE, SVC_HANDLE, DTBOBJECT*) {
  return SVC_NOT_HANDLED;
}

inline uint32_t ReleaseView(SVC_HANDLE view) {
  DcsTest* test = TestCatalog::Current();
  if (view == 0 || view > test->catalogViews_.size()) return SVC_BAD_ARGUMENT;
  // The entry is blanked, not erased. With three views, erasing the first would make handle 2 mean
  // the third one.
  test->catalogViews_[view - 1] = {};
  return SVC_OK;
}

inline uint32_t LogOutAndRelease(SVC_HANDLE context) {
  auto& contexts = TestCatalog::Current()->catalogContexts_;
  for (auto at = contexts.begin(); at != contexts.end(); ++at) {
    if (*at != context) continue;
    // Removed before the release, so TearDown cannot release it again, and the function returns at
    // once because the iterator is no longer valid. A context that is not on the list is refused
    // below.
    contexts.erase(at);
    return PrvReleaseConnection(context);
  }
  return SVC_BAD_ARGUMENT;
}

}  // namespace test_catalog

inline const DCS_CATALOG_CALLS& TestCatalog::Calls() {
  // Filled by position, so the order must follow the members of DCS_CATALOG_CALLS. Being static,
  // the table stays valid for as long as the controller keeps its address.
  static const DCS_CATALOG_CALLS calls = {test_catalog::AllocateContext, test_catalog::Authenticate,
                                          test_catalog::AllocateView,    test_catalog::GetObject,
                                          test_catalog::GetTaskObject,   test_catalog::ReleaseView,
                                          test_catalog::LogOutAndRelease};
  return calls;
}

inline uint32_t TestCatalog::OpenContexts() {
  return static_cast<uint32_t>(Current()->catalogContexts_.size());
}

inline uint32_t TestCatalog::OpenViews() {
  uint32_t open = 0;
  for (const DcsTest::View& view : Current()->catalogViews_) {
    // Released entries stay in the vector with a zero connection, so its size would also count
    // views that are already closed.
    if (view.connection != 0) ++open;
  }
  return open;
}

}  // namespace dcs_fixture
