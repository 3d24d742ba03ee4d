// Registration of a node's driver instances through request DRVREG, as the node's client
// encodes it: the entries a pass keeps and removes, the machine and driver objects it makes,
// who may feed and end a pass, the address taken from the socket, the driver's active state
// and an administrator's stop, and the driver control that a start or stop sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbcx_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxdrive_int.h"
#include "dbsxelem_int.h"
#include "dbsxfind_int.h"
#include "dbsxmenu_int.h"
#include "dbsxmove_int.h"
#include "dbsxnetcls_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxreg_int.h"
#include "dbsxregcall_int.h"
#include "dbsxroot_int.h"
#include "store_fixture.h"
#include "sup/format.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/nodekey.h"
#include "sup/sysmgr.h"

namespace {

using server_fixture::Reply;
using store_fixture::Get32;
using store_fixture::GetId;
using store_fixture::Put32;
using store_fixture::Same;

// One request number carries every step of a registration. The operation at the start of the body
// tells challenge, begin and end apart, and a register record travels under the same number, so
// Pass, Challenge and Send differ in the body they encode and the reply they decode.
constexpr uint32_t kDrvreg = 28;
constexpr uint32_t kControlClass = 0x230;
constexpr uint32_t kServiceDriver = 0x500;
constexpr uint32_t kControllerDriver = 0x502;
// Both bits are needed for an instance to count as active. Enabled alone is neither active nor
// running, and running alone is running but not active, as the table in
// AnInstanceIsActiveOnlyEnabledAndRunning checks.
constexpr uint32_t kRunning = DTB_REG_ENABLED | DTB_REG_RUNNING;
constexpr SVC_GUID kNode{{0x1001, 0xA1, 0xB2, 0xC3}};
// Shares its first word with kNode and differs in the other three, so code that compared just the
// first word of a node id would take the two for one node.
constexpr SVC_GUID kOtherNode{{0x1001, 0xD4, 0xE5, 0xF6}};

// Two results that must not be mixed up. `status` refuses the whole request, for example when the
// connection has no pass open; `outcome` is what became of the registration once the request was
// let in. A node with no usable address gets status SVC_OK and outcome
// DTB_STATUS_BAD_NODE_ADDRESS.
struct Registered {
  uint32_t status;  // the request's
  SVC_GUID objectId;
  uint32_t flags;
  uint32_t outcome;  // the reply's status word
};

// What the driver control calls were asked, in order.
struct DriverLog {
  // Holds the calls that succeeded. A Configure that is told to fail returns before it gets here,
  // but it still shows in `configured`, `takeFromDriver` and `keyReads`, whose entries at one
  // index belong to the same call.
  std::vector<std::string> calls;
  std::vector<uint32_t> takeFromDriver;
  std::vector<SVC_GUID> configured;
  SVC_GUID failConfigure{};        // configuring this object answers kConfigureFailure
  std::vector<uint32_t> keyReads;  // reading the node key of each configured object
};
// A value the tests can recognise, because the registration's outcome has to carry the driver's
// status through unchanged.
constexpr uint32_t kConfigureFailure = 1037;
// The driver calls are plain function pointers without a context argument, so they reach the
// running test's log through this global. While it is null the calls still answer SVC_OK and
// record nothing.
DriverLog* g_log = nullptr;

uint32_t LogCall(const char* name) {
  if (g_log != nullptr) g_log->calls.push_back(name);
  return SVC_OK;
}
// Records first and decides afterwards, so a configuration that fails is still the last one in the
// log. It takes no PrvDatabaseGuard of its own for the property read, unlike the fixture's
// helpers.
uint32_t Configure(const _tagDTBRQU*, const SVC_GUID* objectId, uint32_t takeFromDriver) {
  if (g_log != nullptr) {
    g_log->takeFromDriver.push_back(takeFromDriver);
    g_log->configured.push_back(*objectId);
    uint8_t key[DTB_NODE_KEY_RECORD_BYTES] = {};
    // Just the status is kept: it tells whether the object already held a node key when the
    // catalog made this call, which AFirstUseIsKeptBeforeTheCatalogFirstCallsTheNode relies on.
    g_log->keyReads.push_back(DtbClsGetProperty(&DtbGlobals().globalRequest, objectId,
                                                DTB_PROPERTY_NODE_KEY, sizeof key, 0, key));
    if (store_fixture::Same(*objectId, g_log->failConfigure)) return kConfigureFailure;
  }
  return LogCall("configure");
}
uint32_t Start(const _tagDTBRQU*, const SVC_GUID*) {
  return LogCall("start");
}
uint32_t Stop(const _tagDTBRQU*, const SVC_GUID*) {
  return LogCall("stop");
}
uint32_t Reregister(const _tagDTBRQU*, const SVC_GUID*) {
  return LogCall("reregister");
}
uint32_t Unload(const _tagDTBRQU*, const SVC_GUID*) {
  return LogCall("unload");
}
// Filled by position, so the order must match the members of DTB_DRIVER_CALLS. The last four
// functions share one signature: swapping Start and Stop would still compile and would show up
// just as wrong names in the log.
constexpr DTB_DRIVER_CALLS kRecordingCalls = {Configure, Start, Stop, Reregister, Unload};

// Builds 127.0.0.1. Bytes 1 and 2, and whatever else the structure holds, are zero from the value
// initialisation.
_tagSYSADR Loopback(uint32_t port) {
  _tagSYSADR address{};
  address.address[0] = 127;
  address.address[3] = 1;
  address.family = SYSADR_FAMILY_IPV4;
  address.port = port;
  return address;
}

// Drives the server through encoded DRVREG requests and then looks at the catalog directly as
// engine_. The usual order is Begin, RegisterMachine, Send for each driver, End. The helpers that
// read the catalog take the PrvDatabaseGuard themselves, so the tests call them outside their own
// guarded blocks.
class RegistrationTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    network_ = Add(root_, CNT_NETWORK, "Network");
    const SVC_GUID control = Add(root_, kControlClass, "Control");
    nodes_ = Add(control, kControlClass, "Nodes");
    // These ids outlive a single test while the tree is built anew for each one, so they are
    // pointed at this test's objects before any request is sent and cleared again in TearDown.
    DtbWellKnownIds().root = root_;
    DtbWellKnownIds().network = network_;
    DtbWellKnownIds().nodes = nodes_;
    // The log is in place before the recording calls are installed, so no call made through them
    // goes unrecorded.
    g_log = &log_;
    PrvSetDriverCalls(&kRecordingCalls);
    node_ = NodeConnection(Loopback(0));
  }

  void TearDown() override {
    // Undoes SetUp from the outside in: the driver calls go first, then the log pointer, which
    // would otherwise dangle once the fixture and its log_ are destroyed, then the well-known ids,
    // and the store last.
    PrvSetDriverCalls(nullptr);
    g_log = nullptr;
    DtbWellKnownIds().nodes = SVC_GUID{};
    DtbWellKnownIds().network = SVC_GUID{};
    DtbWellKnownIds().root = SVC_GUID{};
    StoreTest::TearDown();
  }

  // A connection as the master socket makes it for a node at the address.
  SVC_HANDLE NodeConnection(const _tagSYSADR& peer) {
    // The argument is the client's rights. A node's connection has none, so whatever it may do in
    // these tests comes from its pass and its proof and not from a login.
    SVC_HANDLE connection = Client(0);
    // The pin keeps the connection record in place while its peer address is written, and ends
    // when the function returns. If pinning fails, the test is marked failed and the handle is
    // returned with its address unset.
    PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION> record(connection);
    EXPECT_EQ(record.status(), SVC_OK);
    if (record.status() == SVC_OK) record->peerAddress = peer;
    return connection;
  }

  // Begin and end share one body layout, so one helper serves both; an end carries no proof. The
  // reply must have its full length even when the request is refused, because the length is
  // checked before the status is returned.
  uint32_t Pass(SVC_HANDLE connection, uint32_t operation, const SVC_GUID& node,
                uint32_t proofKind = DTB_DRVREG_PROOF_NONE, const uint8_t* proof = nullptr) {
    std::vector<uint8_t> body(DTB_DRVREG_BODY_BYTES);
    PrvDtbEncodeRun(operation, node, proofKind, proof, body.data());
    const Reply reply = Request(connection, kDrvreg, body);
    EXPECT_EQ(reply.length, DTB_REQUEST_DRVREG_REPLY_BYTES);
    return reply.status;
  }

  // The verifier a node's key gives; the catalog never sees the key itself.
  static std::vector<uint8_t> Verifier(const SVC_GUID& node, uint8_t lost = 0) {
    std::vector<uint8_t> verifier(SVC_NODE_VERIFIER_BYTES);
    for (uint32_t i = 0; i < verifier.size(); ++i)
      verifier[i] = static_cast<uint8_t>(node.data[i % 4] * 31 + i + lost);
    return verifier;
  }

  // The answer says whether a key is already bound to the node (`state`), which salt belongs to
  // it, and which nonce a proof must cover. The nonce is good for one begin on the connection that
  // asked, so each begin needs a challenge of its own.
  DTB_REGISTER_CHALLENGE Challenge(SVC_HANDLE connection, const SVC_GUID& node) {
    std::vector<uint8_t> body(DTB_DRVREG_BODY_BYTES);
    PrvDtbEncodeRun(DTB_DRVREG_CHALLENGE, node, DTB_DRVREG_PROOF_NONE, nullptr, body.data());
    const Reply reply = Request(connection, kDrvreg, body);
    EXPECT_EQ(reply.status, SVC_OK);
    EXPECT_EQ(reply.length, uint32_t{SVC_PACKET_HEADER_BYTES} + DTB_DRVREG_CHALLENGE_REPLY_BYTES);
    DTB_REGISTER_CHALLENGE challenge{};
    EXPECT_EQ(PrvDtbDecodeChallengeReply(reply.body.data(),
                                         static_cast<uint32_t>(reply.body.size()), &challenge),
              SVC_OK);
    return challenge;
  }

  // A begin as the node's client sends it: the proof over a fresh challenge, or at the first
  // use the verifier of the node's key (`lost` gives another key).
  uint32_t Begin(SVC_HANDLE connection, const SVC_GUID& node = kNode, uint8_t lost = 0) {
    const DTB_REGISTER_CHALLENGE challenge = Challenge(connection, node);
    const std::vector<uint8_t> verifier = Verifier(node, lost);
    // The state decides which form is sent. An unbound node hands over the verifier itself; for a
    // bound node that form is refused even with the right verifier, so a proof over the nonce has
    // to be computed instead.
    if ((challenge.state & DTB_DRVREG_KEY_BOUND) == 0)
      return Pass(connection, DTB_DRVREG_BEGIN, node, DTB_DRVREG_FIRST_USE, verifier.data());
    uint8_t proof[SVC_NODE_PROOF_BYTES] = {};
    // The proof ties together the verifier, the purpose, the nonce and the node id. BoundNodeTest
    // changes the key, the nonce and the purpose in turn and expects each proof to be refused.
    EXPECT_EQ(SvcComputeNodeProof(verifier.data(), SVC_NODE_PROOF_REGISTRATION, challenge.nonce,
                                  &node, proof),
              SVC_OK);
    return Pass(connection, DTB_DRVREG_BEGIN, node, DTB_DRVREG_PROOF, proof);
  }
  uint32_t End(SVC_HANDLE connection, const SVC_GUID& node = kNode) {
    return Pass(connection, DTB_DRVREG_END, node);
  }

  // A record the server accepts as it stands, which the tests then spoil or extend one field at a
  // time. It names kNode, so a test for another node must overwrite `node`.
  DTB_REGISTER_RECORD Record(SVC_HANDLE instance, uint32_t classId, const char* name) {
    DTB_REGISTER_RECORD record{};
    record.node = kNode;
    record.instance = instance;
    record.machine = kMachineHandle;
    record.classId = classId;
    record.flags = kRunning;
    record.registration[DTB_REG_WORD_OS_TYPE] = 8;
    // The server's own build, so a record passes the equal-build rule unless a test changes this
    // word.
    record.registration[DTB_REG_WORD_BUILD] = SvcGetBuildVersion(nullptr);
    // The server uses just the port from here, as the host address comes from the socket.
    // TheRegisteredAddressIsTheSockets puts other address bytes in and expects them to be ignored.
    record.address = Loopback(port_);
    // Every class other than the machine goes out under the module name "dcs", whatever its class
    // id, which is why the lookups by driver name use that name for a service as well.
    record.moduleName = classId == CNT_DRV_MACHINE ? "sup" : "dcs";
    record.secondText = "";
    record.name = name;
    // Takes machine_ as it is at this moment, so a driver's record must be built after
    // RegisterMachine has succeeded, or have its host filled in later as
    // DriveRegistrationTest::Pass does.
    if (classId != CNT_DRV_MACHINE) record.hostObjectId = machine_;
    return record;
  }

  // The encoder gets a bare pointer and no size, so the buffer has to be measured for this same
  // record, strings included; a name changed between the two calls could overrun it. The reply is
  // decoded even when the request was refused.
  Registered Send(SVC_HANDLE connection, const DTB_REGISTER_RECORD& record) {
    std::vector<uint8_t> body(PrvDtbRegisterBodyBytes(record));
    PrvDtbEncodeRegister(record, body.data());
    const Reply reply = Request(connection, kDrvreg, body);
    EXPECT_EQ(reply.length, DTB_REQUEST_DRVREG_REPLY_BYTES);
    DTB_REGISTER_REPLY decoded{};
    EXPECT_EQ(PrvDtbDecodeRegisterReply(reply.body.data(), static_cast<uint32_t>(reply.body.size()),
                                        &decoded),
              SVC_OK);
    return Registered{reply.status, decoded.objectId, decoded.flags, decoded.status};
  }

  Registered RegisterMachine(const char* name = "alpha", SVC_HANDLE connection = 0) {
    Registered machine =
        Send(connection != 0 ? connection : node_, Record(kMachineHandle, CNT_DRV_MACHINE, name));
    // Kept on success alone, so a refused registration leaves the id of the last good one in place
    // for the records that follow.
    if (machine.outcome == SVC_OK) machine_ = machine.objectId;
    return machine;
  }

  // Counts registry entries and not catalog objects, and the machine has an entry of its own: a
  // machine with one controller gives 2, while its containers and links add nothing.
  uint32_t EntryCount() { return HandleCount(HANDLE_TYPE_REGISTERED_OBJECT); }

  _tagDTBOBJECT Object(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    return object;
  }

  // `options` is what lets a test look at a link's own record, with DTB_OPTION_LINK_ITSELF, and
  // not at the object it leads to.
  uint32_t Find(const SVC_GUID& parent, const char* name, SVC_GUID* found, uint32_t options = 0) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsFindObject(&engine_, &parent, name, options, found);
    return status;
  }

  // Opens a new client with exactly the given rights for each call, so no right carries over from
  // an earlier call in the same test.
  uint32_t Control(const SVC_GUID& id, uint32_t code, uint32_t rights) {
    SVC_HANDLE connection = Client(rights);
    _tagDTBRQU request = ClientRequest(connection);
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsControlObject(&request, &id, code, variants);
    return status;
  }

  // The tests read just the lowest bit of this word, which is set while an administrator's stop is
  // in force.
  uint32_t DriverState(const SVC_GUID& id) {
    uint8_t bytes[4] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetProperty(&engine_, &id, DTB_PROPERTY_DRIVER_STATE, 4, 0, bytes), SVC_OK);
    }
    return Get32(bytes);
  }

  static constexpr SVC_HANDLE kMachineHandle = 0x40001;
  // The port the node says it listens on. It is unlike any port given to a socket here, so a
  // stored address shows which of the two was used.
  uint32_t port_ = 4321;
  SVC_GUID network_{};
  SVC_GUID nodes_{};
  // The id of the machine registered last. Record puts it into drivers' records as their host.
  SVC_GUID machine_{};
  SVC_HANDLE node_ = 0;
  DriverLog log_;
};

TEST_F(RegistrationTest, FirstRegistrationMakesTheMachineItsNodeLinkAndDevicesContainer) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  const Registered machine = RegisterMachine();
  ASSERT_EQ(machine.status, SVC_OK);
  ASSERT_EQ(machine.outcome, SVC_OK);
  EXPECT_NE(machine.flags & DTB_REG_ACCEPTED, 0u);

  SVC_GUID found{};
  ASSERT_EQ(Find(network_, "alpha", &found), SVC_OK);
  EXPECT_TRUE(Same(found, machine.objectId));
  char text[64];
  // In this formatter %g takes a pointer to an id, unlike the standard printf. The text it gives
  // is the name under which the Nodes container holds the link.
  Txtsnprintf(text, sizeof text, "%g", &kNode);
  SVC_GUID link{};
  ASSERT_EQ(Find(nodes_, text, &link, DTB_OPTION_LINK_ITSELF), SVC_OK);
  _tagDTBOBJECT record{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &link, DTB_OPTION_LINK_ITSELF, &record), SVC_OK);
  }
  // The three ways to the machine must agree: its name below the network, the link named after the
  // node id, and the mapping from node id to object id.
  EXPECT_TRUE(Same(record.link, machine.objectId));
  SVC_GUID mapped{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvMapNodeIdToObjId(&kNode, &mapped), SVC_OK);
  }
  EXPECT_TRUE(Same(mapped, machine.objectId));
  SVC_GUID devices{};
  EXPECT_EQ(Find(machine.objectId, "Devices", &devices), SVC_OK);

  const _tagDTBOBJECT object = Object(machine.objectId);
  // Words 8 to 11 of the machine's record carry the node id, one word each.
  for (uint32_t word = 0; word < 4; ++word)
    EXPECT_EQ(object.otherInfo[8 + word], kNode.data[word]) << word;
  EXPECT_EQ(object.otherInfo[5], 8u);  // the node's OS type
  EXPECT_EQ(object.otherInfo[14], SvcGetBuildVersion(nullptr));
  EXPECT_EQ(End(node_), SVC_OK);
  // The end removes nothing, since the machine was registered in this pass. The Devices container
  // and the node link are objects, not entries, so the count is 1.
  EXPECT_EQ(EntryCount(), 1u);
}

// The node is what identifies its machine, not the name it sends: "beta" gives back the object
// made as "alpha", and nothing named "beta" appears in the network tree.
TEST_F(RegistrationTest, ReRegistrationUnderANewNameReusesTheMachine) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  const Registered first = RegisterMachine("alpha");
  ASSERT_EQ(first.outcome, SVC_OK);
  const Registered renamed = RegisterMachine("beta");
  ASSERT_EQ(renamed.outcome, SVC_OK);
  EXPECT_TRUE(Same(first.objectId, renamed.objectId));
  SVC_GUID found{};
  EXPECT_EQ(Find(network_, "beta", &found), SVC_NOT_FOUND);
  EXPECT_EQ(EntryCount(), 1u);
}

// Instance 7 registers twice within one pass. The second time must find both the entry and the
// object of the first, which is checked by comparing ids, by the entry count (machine and
// controller, 2) and by counting the objects in the machine's System folder.
TEST_F(RegistrationTest, SameInstanceTwiceKeepsOneEntryAndOneObject) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const Registered first = Send(node_, Record(7, kControllerDriver, "Device controller"));
  const Registered second = Send(node_, Record(7, kControllerDriver, "Device controller"));
  ASSERT_EQ(first.outcome, SVC_OK);
  ASSERT_EQ(second.outcome, SVC_OK);
  EXPECT_TRUE(Same(first.objectId, second.objectId));
  EXPECT_EQ(EntryCount(), 2u);
  SVC_GUID system{};
  ASSERT_EQ(Find(machine_, "System", &system), SVC_OK);
  uint32_t children = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_VARIANT data{};
    // The callback is a lambda without captures, so it can turn into a plain function pointer; the
    // counter therefore travels through the variant's pointer.
    data.value.pointer = &children;
    EXPECT_EQ(DtbClsEnumObjectChildren(
                  &engine_, &system, 0,
                  [](const _tagDTBRQU*, _tagDTBOBJECT*, SVC_VARIANT* count) {
                    ++*static_cast<uint32_t*>(count->value.pointer);
                    return uint32_t{SVC_OK};
                  },
                  &data),
              SVC_OK);
  }
  EXPECT_EQ(children, 1u);
}

// The instance handle stays 7 while the class changes from controller to service. The old entry is
// replaced rather than reused, and the new class gets an object of its own, so the count stays at
// 2 and the first object id no longer leads to an entry.
TEST_F(RegistrationTest, AnotherClassReplacesTheEntry) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const Registered before = Send(node_, Record(7, kControllerDriver, "Device controller"));
  const Registered after = Send(node_, Record(7, kServiceDriver, "Service"));
  ASSERT_EQ(after.outcome, SVC_OK);
  EXPECT_FALSE(Same(before.objectId, after.objectId));
  EXPECT_EQ(EntryCount(), 2u);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  SVC_HANDLE handle = 0;
  EXPECT_EQ(PrvRegFindByObjectId(&before.objectId, &handle), SVC_NOT_FOUND);
  // Record sent the module name as "dcs", so this lookup also shows that the case of a driver name
  // does not matter.
  EXPECT_EQ(PrvRegFindByNodeAndDriverName(&kNode, "DCS", &handle), SVC_OK);
  DTB_REG_ENTRY* entry = nullptr;
  ASSERT_EQ(PrvRegGetPointerEx(nullptr, 0, handle, &entry), SVC_OK);
  EXPECT_EQ(entry->classId, kServiceDriver);
  // The entry pointer was taken by PrvRegGetPointerEx and has to be given back. The status is of
  // no use here, since the checks are already done.
  SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
}

// Entries are removed at the end of a pass, by what that pass did not mention. The first pass
// leaves machine, 7 and 8; the second names the machine and 7 alone, so its end removes 8 and the
// count goes from 3 to 2.
TEST_F(RegistrationTest, APassWithoutAnInstanceRemovesItsEntry) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const Registered kept = Send(node_, Record(7, kControllerDriver, "Device controller"));
  const Registered gone = Send(node_, Record(8, kServiceDriver, "Service"));
  ASSERT_EQ(End(node_), SVC_OK);
  ASSERT_EQ(EntryCount(), 3u);

  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  ASSERT_EQ(Send(node_, Record(7, kControllerDriver, "Device controller")).outcome, SVC_OK);
  ASSERT_EQ(End(node_), SVC_OK);
  EXPECT_EQ(EntryCount(), 2u);
  SVC_HANDLE handle = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvRegFindByObjectId(&kept.objectId, &handle), SVC_OK);
    EXPECT_EQ(PrvRegFindByObjectId(&gone.objectId, &handle), SVC_NOT_FOUND);
  }
  // The object stays in the catalog, now shown as not registered.
  EXPECT_EQ(Object(gone.objectId).flags & 0x40000008u, 0u);
}

// A pass belongs to the connection that began it and to the node it named.
TEST_F(RegistrationTest, OnlyThePassOwnerFeedsAndEndsIt) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  ASSERT_EQ(End(node_), SVC_OK);
  // The second pass is opened and nothing is fed to it, so the machine's entry is there for a
  // wrongful end to remove. It must survive every refused attempt below and go with the owner's
  // own end.
  ASSERT_EQ(Begin(node_), SVC_OK);

  const SVC_HANDLE stranger = NodeConnection(Loopback(0));
  struct Case {
    const char* what;
    SVC_HANDLE connection;
    SVC_GUID node;
  };
  const Case cases[] = {
      {"end from another connection", stranger, kNode},
      {"end for another node", node_, kOtherNode},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(End(c.connection, c.node), DTB_STATUS_NO_RIGHTS) << c.what;
    EXPECT_EQ(EntryCount(), 1u) << c.what;
  }
  const Registered fed = Send(stranger, Record(kMachineHandle, CNT_DRV_MACHINE, "alpha"));
  EXPECT_EQ(fed.status, DTB_STATUS_NO_RIGHTS);
  // The connection already has a pass open for kNode, so it may not begin one for another node.
  // The open pass is not harmed by the attempt: the end that follows still succeeds.
  EXPECT_EQ(Begin(node_, kOtherNode), DTB_STATUS_NO_RIGHTS);
  // The owner's end still removes what its pass did not register.
  EXPECT_EQ(End(node_), SVC_OK);
  EXPECT_EQ(EntryCount(), 0u);
}

// The refusal comes as the request's status and not as an outcome, because the record is not
// processed at all without a pass; no entry is left behind.
TEST_F(RegistrationTest, RegisteringWithoutABegunPassIsRefused) {
  EXPECT_EQ(RegisterMachine().status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(RegistrationTest, AnInstanceIsActiveOnlyEnabledAndRunning) {
  struct Case {
    uint32_t flags;
    bool active;
    bool running;
  };
  // Active and running are separate results. The last two rows count as running and yet not
  // active, one for want of the enabled bit and one because bit 2 stands in place of
  // DTB_REG_RUNNING.
  const Case cases[] = {
      {DTB_REG_ENABLED | DTB_REG_RUNNING, true, true},
      {DTB_REG_ENABLED, false, false},
      {DTB_REG_RUNNING, false, true},
      {DTB_REG_ENABLED | 2, false, true},
  };
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  SVC_HANDLE handle = 100;
  for (const Case& c : cases) {
    // Each row gets a fresh handle and name, from 101 on, so it makes a new entry and object and
    // no state from the row before can leak into its flags.
    const std::string name = "Controller " + std::to_string(++handle);
    DTB_REGISTER_RECORD record = Record(handle, kControllerDriver, name.c_str());
    record.flags =
        c.flags | DTB_REG_ACTIVE | DTB_REG_ACCEPTED;  // a node's server bits count for nothing
    const Registered registered = Send(node_, record);
    ASSERT_EQ(registered.outcome, SVC_OK) << c.flags;
    EXPECT_EQ((registered.flags & DTB_REG_ACTIVE) != 0, c.active) << c.flags;
    const _tagDTBOBJECT object = Object(registered.objectId);
    // Three bits of the object's flags mirror the registration: 0x80000000 follows active, 0x8
    // follows running, and 0x40000000 is set in every row because each instance is registered.
    EXPECT_EQ((object.flags & 0x80000000u) != 0, c.active) << c.flags;
    EXPECT_EQ((object.flags & 0x8u) != 0, c.running) << c.flags;
    EXPECT_NE(object.flags & 0x40000000u, 0u) << c.flags;
    // The object keeps the flags the server worked out and returned, not those the node sent; the
    // two differ here, since the record claims to be active in all rows.
    EXPECT_EQ(object.otherInfo[4], registered.flags) << c.flags;
  }
}

TEST_F(RegistrationTest, AnAdministratorsStopOutlastsReRegistration) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const DTB_REGISTER_RECORD controller = Record(7, kControllerDriver, "Device controller");
  const Registered first = Send(node_, controller);
  ASSERT_EQ(first.outcome, SVC_OK);

  // Being able to see the object is not enough to stop it. The refusal must come before anything
  // happens, so neither a driver call nor a change of the stored state may follow.
  EXPECT_EQ(Control(first.objectId, DTB_CONTROL_STOP, DTB_RIGHT_VISIBLE), DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(DriverState(first.objectId) & 1u, 0u);

  ASSERT_EQ(Control(first.objectId, DTB_CONTROL_STOP, DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY),
            SVC_OK);
  // The order matters: the driver is stopped first and asked to register again afterwards, so the
  // new registration meets the stop that is already recorded.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"stop", "reregister"}));
  EXPECT_EQ(DriverState(first.objectId) & 1u, 1u);

  const Registered again = Send(node_, controller);
  // The same record that was accepted above, still saying it runs, now gives
  // DTB_STATUS_DRIVER_STOPPED. The stop is stored with the object, so a node cannot lift it by
  // registering again: the run state is cleared in the reply and in the object's flags.
  EXPECT_EQ(again.outcome, DTB_STATUS_DRIVER_STOPPED);
  EXPECT_NE(again.flags & DTB_REG_ADMIN_STOPPED, 0u);
  EXPECT_EQ(again.flags & DTB_REG_RUN_STATE, 0u);
  const _tagDTBOBJECT object = Object(first.objectId);
  EXPECT_EQ(object.flags & 0x80000008u, 0u);

  log_.calls.clear();
  // A run clears the stored stop, sends start and reregister, and the unchanged record is then
  // accepted again.
  ASSERT_EQ(Control(first.objectId, DTB_CONTROL_RUN, DTB_RIGHT_VISIBLE | DTB_RIGHT_MODIFY), SVC_OK);
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"start", "reregister"}));
  EXPECT_EQ(DriverState(first.objectId) & 1u, 0u);
  EXPECT_EQ(Send(node_, controller).outcome, SVC_OK);
}

// The proof does not depend on the address, so the pass begins. The address is checked when the
// machine registers, and the refusal comes before a machine object or an entry is made.
TEST_F(RegistrationTest, ANodeWithoutAUsableAddressIsRefused) {
  const SVC_HANDLE nowhere = NodeConnection(_tagSYSADR{});
  ASSERT_EQ(Begin(nowhere), SVC_OK);
  const Registered machine = RegisterMachine("alpha", nowhere);
  EXPECT_EQ(machine.status, SVC_OK);
  EXPECT_EQ(machine.outcome, DTB_STATUS_BAD_NODE_ADDRESS);
  SVC_GUID found{};
  EXPECT_EQ(Find(network_, "alpha", &found), SVC_NOT_FOUND);
  EXPECT_EQ(End(nowhere), SVC_OK);
  EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(RegistrationTest, EqualBuildsRequiredRefuseAnotherBuildAfterItsDevicesContainer) {
  uint8_t upgrade[16] = {};
  // The last of the property's four words, bytes 12 to 15, switches on the rule that nodes must
  // run the server's build. The others stay zero.
  Put32(upgrade + 12, 1);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsPutProperty(&engine_, &root_, DTB_ROOT_UPGRADE, sizeof upgrade, 0, upgrade),
              SVC_OK);
  }
  ASSERT_EQ(Begin(node_), SVC_OK);
  DTB_REGISTER_RECORD record = Record(kMachineHandle, CNT_DRV_MACHINE, "alpha");
  record.registration[DTB_REG_WORD_BUILD] = SvcGetBuildVersion(nullptr) + 1;
  const Registered machine = Send(node_, record);
  // The refusal comes late on purpose of the rule under test: the machine and its Devices
  // container exist afterwards, but the reply lacks the accepted bit. Once the build word equals
  // the server's, the same record is accepted in the same pass.
  EXPECT_EQ(machine.outcome, DTB_STATUS_OTHER_BUILD);
  EXPECT_EQ(machine.flags & DTB_REG_ACCEPTED, 0u);
  SVC_GUID found{};
  ASSERT_EQ(Find(network_, "alpha", &found), SVC_OK);
  SVC_GUID devices{};
  EXPECT_EQ(Find(found, "Devices", &devices), SVC_OK);
  record.registration[DTB_REG_WORD_BUILD] = SvcGetBuildVersion(nullptr);
  EXPECT_EQ(Send(node_, record).outcome, SVC_OK);
}

// Whatever address the body carries, the machine's node address is the socket's.
TEST_F(RegistrationTest, TheRegisteredAddressIsTheSockets) {
  const SVC_HANDLE seen = NodeConnection(Loopback(61000));
  ASSERT_EQ(Begin(seen), SVC_OK);
  DTB_REGISTER_RECORD record = Record(kMachineHandle, CNT_DRV_MACHINE, "alpha");
  record.address.address[0] = 10;
  record.address.address[1] = 9;
  record.address.address[2] = 8;
  record.address.address[3] = 7;
  const Registered machine = Send(seen, record);
  ASSERT_EQ(machine.outcome, SVC_OK);
  uint8_t property[64] = {};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetProperty(&engine_, &machine.objectId, DTB_PROPERTY_NODE_ADDRESS,
                                sizeof property, 0, property),
              SVC_OK);
  }
  // The property holds the node id in its first 16 bytes, the address from byte 16, the family at
  // 48 and the port at 52.
  EXPECT_TRUE(Same(GetId(property), kNode));
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(property + 16, loopback, 4), 0);
  EXPECT_EQ(Get32(property + 48), uint32_t{SYSADR_FAMILY_IPV4});
  // The node's listening port, which the socket cannot tell.
  EXPECT_EQ(Get32(property + 52), port_);

  // No client writes the node address.
  SVC_HANDLE client = Client(0x7F);
  _tagDTBRQU request = ClientRequest(client);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // The bytes written are the ones just read and the client holds the rights 0x7F, so the refusal
  // is about who writes and not about the contents. DTB_OPTION_CLIENT marks the call as a
  // client's; the read above went through engine_ without it.
  EXPECT_EQ(DtbClsPutProperty(&request, &machine.objectId, DTB_PROPERTY_NODE_ADDRESS,
                              sizeof property, DTB_OPTION_CLIENT, property),
            DTB_STATUS_NO_RIGHTS);
}

TEST_F(RegistrationTest, ConfigurationAppliedForANewEntryWithAPageAndOnTheNodesRequest) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  DTB_REGISTER_RECORD record = Record(7, kControllerDriver, "Device controller");
  // A page in the record is what makes a new entry worth configuring. The machine's record leaves
  // this word zero, so its registration adds nothing to the log.
  record.registration[DTB_REG_WORD_PAGE] = 0x40010950;
  ASSERT_EQ(Send(node_, record).outcome, SVC_OK);
  EXPECT_EQ(log_.takeFromDriver, (std::vector<uint32_t>{0}));
  ASSERT_EQ(Send(node_, record).outcome, SVC_OK);
  // The entry exists by now, so the second registration configures nothing and the log still holds
  // its single 0.
  EXPECT_EQ(log_.takeFromDriver, (std::vector<uint32_t>{0}));
  record.flags |= DTB_REG_CONFIGURE;
  ASSERT_EQ(Send(node_, record).outcome, SVC_OK);
  // With DTB_REG_CONFIGURE the node asks for it even though the entry is old, and the direction
  // turns round: 1 means the configuration is taken from the driver, 0 that the catalog's goes to
  // it.
  EXPECT_EQ(log_.takeFromDriver, (std::vector<uint32_t>{0, 1}));
}

// What a driver object offers: its instance's own commands while active, start or stop to a
// caller with the modify right (never for the catalog's own instance), never delete; its own

// A shadow-copy agent manager's driver, registered anew, pushes the stored configuration of
// each agent container on its host that holds one; nothing else on the host, and nothing at
// a later registration of the same instance or for another data-stream driver.
TEST_F(RegistrationTest, ANewAgentManagerGetsItsAgentsConfigurations) {
  constexpr uint32_t kDataStreamDriver = 0x501;
  constexpr uint32_t kAgentContainer = 0x716;
  constexpr uint32_t kAgentObject = 0x717;
  constexpr char kManager[] = "Windows VSS Agent Manager";
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  // The rows vary class and word 3 of the record. An agent container is configured when that word
  // is not zero, tried with 1 and 7; zero leaves it out, and so does another class, even with the
  // word set.
  struct Child {
    const char* name;
    uint32_t classId;
    uint32_t configured;  // otherInfo3
    bool expected;
  } children[] = {
      {"Agents A", kAgentContainer, 1, true}, {"Agents B", kAgentContainer, 0, false},
      {"Agent", kAgentObject, 1, false},      {"Files", CNT_NETWORK, 1, false},
      {"Agents C", kAgentContainer, 7, true},
  };
  std::vector<SVC_GUID> expected;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (const Child& child : children) {
      _tagDTBOBJECT object{};
      object.classId = child.classId;
      object.otherInfo[3] = child.configured;
      std::strcpy(object.name, child.name);
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddObject(&engine_, &machine_, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK)
          << child.name;
      if (child.expected) expected.push_back(id);
    }
  }
  // The order in which the walk meets the containers is no part of the contract, so both lists are
  // sorted by the bytes of their ids before they are compared.
  auto sorted = [](std::vector<SVC_GUID> ids) {
    std::sort(ids.begin(), ids.end(), [](const SVC_GUID& a, const SVC_GUID& b) {
      return std::memcmp(a.data, b.data, sizeof a.data) < 0;
    });
    return ids;
  };
  auto same = [&](const std::vector<SVC_GUID>& got) {
    const std::vector<SVC_GUID> a = sorted(got), b = sorted(expected);
    // The sizes are compared first because this form of std::equal reads as many elements from the
    // second list as the first one has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), store_fixture::Same);
  };

  // Another data-stream driver configures nothing of the host.
  ASSERT_EQ(Send(node_, Record(8, kDataStreamDriver, "Data stream")).outcome, SVC_OK);
  EXPECT_TRUE(log_.configured.empty());

  const Registered manager = Send(node_, Record(9, kDataStreamDriver, kManager));
  EXPECT_EQ(manager.outcome, SVC_OK);
  EXPECT_TRUE(same(log_.configured)) << log_.configured.size() << " configured";
  EXPECT_EQ(log_.takeFromDriver, std::vector<uint32_t>(log_.configured.size(), 0))
      << "the catalog's configuration goes to the driver";

  // Cleared so that the next check sees just what a repeated registration does. The entry for
  // instance 9 already exists, so the walk must not run again.
  log_.configured.clear();
  ASSERT_EQ(Send(node_, Record(9, kDataStreamDriver, kManager)).outcome, SVC_OK);
  EXPECT_TRUE(log_.configured.empty()) << "only a new entry";
  ASSERT_EQ(End(node_), SVC_OK);
}

// The first configuration that fails ends the walk and the registration with its status.
TEST_F(RegistrationTest, AnAgentConfigurationThatFailsEndsTheManagersRegistration) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  std::vector<SVC_GUID> agents;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    for (const char* name : {"Agents A", "Agents B"}) {
      _tagDTBOBJECT object{};
      object.classId = 0x716;
      object.otherInfo[3] = 1;
      std::strcpy(object.name, name);
      SVC_GUID id{};
      EXPECT_EQ(DtbClsAddObject(&engine_, &machine_, DTB_OPTION_UNCHECKED, &object, &id), SVC_OK);
      agents.push_back(id);
    }
  }
  ASSERT_EQ(agents.size(), 2u);
  // Either agent may be met first. If it is the one that fails, the log holds it alone; if the
  // other comes first, the log holds both with the failing one last. The check on the last entry
  // covers both orders.
  log_.failConfigure = agents[0];
  const Registered failed = Send(node_, Record(9, 0x501, "Windows VSS Agent Manager"));
  EXPECT_EQ(failed.outcome, kConfigureFailure);
  if (!log_.configured.empty()) {
    EXPECT_TRUE(store_fixture::Same(log_.configured.back(), agents[0]))
        << "nothing configured after the failure";
  } else {
    ADD_FAILURE() << "the failing agent was never configured";
  }
}

// page while running and the diagnostics page while registered.
TEST_F(RegistrationTest, ADriversMenuAndPagesFollowItsRegistration) {
  constexpr uint32_t kOwnCommand = 0xFF7001;
  constexpr uint32_t kOwnPage = 0x40010950;
  SVC_HANDLE own = 0;
  // The catalog registers as a driver too, and its own instance must offer neither start nor stop,
  // even to a client with the rights 0x7F. Its handle is needed to build that row.
  ASSERT_EQ(SvcGetInstanceHandle(DtbGlobals().databaseInstance, &own), SVC_OK);
  struct Case {
    const char* what;
    SVC_HANDLE instance;
    uint32_t flags;
    uint32_t page;
    uint32_t rights;
    std::vector<uint32_t> offered;
    std::vector<uint32_t> notOffered;
    std::vector<uint32_t> pages;
  };
  // 0xFFF000 belongs to a running instance and 0xFFF004 to a stopped one, and both need the modify
  // right. Page 0x40010900 is expected in every row, while the driver's own page is expected just
  // for a running instance that does not mark it as never shown.
  const Case cases[] = {
      {"running",
       11,
       kRunning,
       kOwnPage,
       0x7F,
       {kOwnCommand, 0xFFF000},
       {0xFFF004, 0xFF3004},
       {kOwnPage, 0x40010900}},
      {"stopped",
       12,
       DTB_REG_ENABLED,
       kOwnPage,
       0x7F,
       {0xFFF004},
       {kOwnCommand, 0xFFF000},
       {0x40010900}},
      {"without modify",
       13,
       kRunning,
       kOwnPage,
       DTB_RIGHT_VISIBLE | DTB_RIGHT_DELETE,
       {kOwnCommand},
       {0xFFF000, 0xFFF004, 0xFF3004},
       {kOwnPage, 0x40010900}},
      {"the catalog itself",
       own,
       kRunning,
       0,
       0x7F,
       {kOwnCommand},
       {0xFFF000, 0xFFF004},
       {0x40010900}},
      {"page never shown", 14, kRunning, kOwnPage | DTB_PAGE_NEVER, 0x7F, {}, {}, {0x40010900}},
  };
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  for (const Case& c : cases) {
    DTB_REGISTER_RECORD record = Record(c.instance, kControllerDriver, c.what);
    record.flags = c.flags;
    // Placed in slot 3 and not in the first one, so the command must be picked up from the middle
    // of the driver's menu. The checks below search the whole result and fix no position.
    record.contextMenu[3] = kOwnCommand;
    record.registration[DTB_REG_WORD_PAGE] = c.page;
    const Registered registered = Send(node_, record);
    ASSERT_EQ(registered.outcome, SVC_OK) << c.what;
    _tagDTBRQU request = ClientRequest(Client(c.rights));
    _tagDTBCTX context{};
    DTBPAGE pages{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetContextInfo(&request, &registered.objectId, &context), SVC_OK) << c.what;
      EXPECT_EQ(DtbClsGetPages(&request, &registered.objectId, &pages), SVC_OK) << c.what;
    }
    const std::vector<uint32_t> commands(context.commandIds, context.commandIds + DTB_CTX_ENTRIES);
    auto offered = [&](uint32_t command) {
      return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    for (uint32_t command : c.offered)
      EXPECT_TRUE(offered(command)) << c.what << std::hex << command;
    for (uint32_t command : c.notOffered)
      EXPECT_FALSE(offered(command)) << c.what << std::hex << command;
    const std::vector<uint32_t> listed(pages.ids, pages.ids + pages.count);
    for (uint32_t page : c.pages)
      EXPECT_NE(std::find(listed.begin(), listed.end(), page), listed.end())
          << c.what << std::hex << page;
    if ((c.page & DTB_PAGE_NEVER) != 0) {
      // The raw value, flag included, must not reach the list either, which would happen if the
      // page word were copied without looking at DTB_PAGE_NEVER.
      EXPECT_EQ(std::find(listed.begin(), listed.end(), c.page), listed.end()) << c.what;
    }
  }
}

// A machine offers recovery while its node's recovery service is registered and ready: the
// service's id is the one its module published, and only a service module's counts.
TEST_F(RegistrationTest, AMachineIsRecoverableWhileItsNodesRecoveryServiceIsReady) {
  constexpr uint32_t kRecoveryService = 0x36070707;
  struct Case {
    const char* what;
    uint32_t classId;
    uint32_t serviceId;
    uint32_t flags;
    bool recoverable;
  };
  // Each later row changes one thing from the first: the run state, the service id, or the class.
  // A failing row therefore names the condition that is not checked.
  const Case cases[] = {
      {"recovery service running", kServiceDriver, kRecoveryService, kRunning, true},
      {"recovery service stopped", kServiceDriver, kRecoveryService, DTB_REG_ENABLED, false},
      {"another service", kServiceDriver, kRecoveryService + 1, kRunning, false},
      {"a controller with that word", kControllerDriver, kRecoveryService, kRunning, false},
  };
  for (const Case& c : cases) {
    // Each pass registers only the case's instance, so the one before it is gone.
    ASSERT_EQ(Begin(node_), SVC_OK) << c.what;
    ASSERT_EQ(RegisterMachine().outcome, SVC_OK) << c.what;
    DTB_REGISTER_RECORD record = Record(50, c.classId, c.what);
    record.flags = c.flags;
    record.registration[DTB_REG_WORD_SERVICE_ID] = c.serviceId;
    ASSERT_EQ(Send(node_, record).outcome, SVC_OK) << c.what;
    ASSERT_EQ(End(node_), SVC_OK) << c.what;
    _tagDTBRQU request = ClientRequest(Client(0x7F));
    _tagDTBCTX context{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The menu asked for is the machine's and not the service's, since recovery is offered on
      // the machine for what its node has registered.
      EXPECT_EQ(DtbClsGetContextInfo(&request, &machine_, &context), SVC_OK) << c.what;
    }
    const uint32_t* first = context.commandIds;
    const uint32_t* end = first + DTB_CTX_ENTRIES;
    EXPECT_EQ(std::find(first, end, uint32_t{DTB_COMMAND_RECOVER}) != end, c.recoverable) << c.what;
  }
}

// The machine's node flag (word 16 of its record) is 1 only while its node's device controller
// entry holds state 1 and 40 or 41, as the machine's registration finds them; it stays visible
// over the words a driver class shows.
TEST_F(RegistrationTest, TheNodeFlagFollowsTheDeviceControllersStateWords) {
  struct Case {
    const char* what;
    bool controller;
    uint32_t first;
    uint32_t second;
    uint32_t flag;
  };
  const Case cases[] = {
      {"ready", true, 1, 40, 1},
      {"ready, the other state", true, 1, 41, 1},
      {"another second state", true, 1, 42, 0},
      {"another first state", true, 2, 40, 0},
      {"states never set", true, 0, 0, 0},
      {"no device controller", false, 1, 40, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Begin(node_), SVC_OK) << c.what;
    // The first registration in the pass supplies the host id that the controller's record needs.
    // The flag checked below is left to the second one, after the states have been set.
    ASSERT_EQ(RegisterMachine().outcome, SVC_OK) << c.what;
    if (c.controller) {
      ASSERT_EQ(Send(node_, Record(7, kControllerDriver, "Device controller")).outcome, SVC_OK)
          << c.what;
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      SVC_HANDLE handle = 0;
      DTB_REG_ENTRY* entry = nullptr;
      EXPECT_EQ(PrvRegFindByNodeAndDriverName(&kNode, "dcs", &handle), SVC_OK) << c.what;
      if (PrvRegGetPointerEx(nullptr, 0, handle, &entry) == SVC_OK) {
        // The states are written straight into the registry entry, as no registration word in
        // these tests carries them. It happens under the guard, which ends with this block and so
        // is not held when the next request is sent.
        entry->deviceStates[0] = c.first;
        entry->deviceStates[1] = c.second;
        SUP_IGNORE_STATUS(PrvRegPutPointerEx(nullptr, 0, &entry));
      }
    }
    // The machine's next registration in the pass takes the flag from what it finds then.
    ASSERT_EQ(RegisterMachine().outcome, SVC_OK) << c.what;
    ASSERT_EQ(End(node_), SVC_OK) << c.what;
    EXPECT_EQ(Object(machine_).otherInfo[16], c.flag) << c.what;
  }
}

TEST_F(RegistrationTest, MalformedRequestsChangeNothing) {
  // A pass is open, so the refusals below come from the shape of the requests and not from a
  // missing pass.
  ASSERT_EQ(Begin(node_), SVC_OK);
  DTB_REGISTER_RECORD record = Record(kMachineHandle, CNT_DRV_MACHINE, "alpha");
  std::vector<uint8_t> body(PrvDtbRegisterBodyBytes(record));
  PrvDtbEncodeRegister(record, body.data());
  body.back() = 'x';  // the name no longer ends inside the packet
  EXPECT_EQ(Request(node_, kDrvreg, body).status, SVC_BAD_ARGUMENT);
  std::vector<uint8_t> unknown(DTB_DRVREG_BODY_BYTES);
  // The body has its full length but names an operation that does not exist, which gives
  // SVC_NOT_HANDLED. The next request is too short to hold a whole body, which gives
  // SVC_BAD_ARGUMENT before any operation is carried out.
  Put32(unknown.data(), 5);
  EXPECT_EQ(Request(node_, kDrvreg, unknown).status, SVC_NOT_HANDLED);
  EXPECT_EQ(Request(node_, kDrvreg, std::vector<uint8_t>(8)).status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntryCount(), 0u);
}

// A node registered once, with its machine and one driver, whose facts a stranger tries to
// change.
class BoundNodeTest : public RegistrationTest {
 protected:
  // The begin is a first use, so after this pass kNode has a verifier bound to its machine and
  // every later begin has to prove it. The address property is saved as the state that
  // ExpectUnchanged compares with.
  void SetUp() override {
    RegistrationTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Begin(node_), SVC_OK);
    ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
    driver_ = Send(node_, Record(kDriverHandle, kServiceDriver, "catalog")).objectId;
    ASSERT_EQ(End(node_), SVC_OK);
    // The driver's outcome was not looked at, so the count makes sure that both entries exist
    // before a test relies on driver_.
    ASSERT_EQ(EntryCount(), 2u);
    address_ = NodeAddress();
  }

  std::vector<uint8_t> NodeAddress() {
    std::vector<uint8_t> property(64);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(
        DtbClsGetProperty(&engine_, &machine_, DTB_PROPERTY_NODE_ADDRESS, 64, 0, property.data()),
        SVC_OK);
    return property;
  }

  DTB_REG_FACTS Facts(const SVC_GUID& objectId) {
    DTB_REG_FACTS facts{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(PrvRegFindFactsByObjectId(&objectId, &facts), SVC_OK);
    return facts;
  }

  // Both entries and the machine's address as the node's own pass left them.
  void ExpectUnchanged(const char* what) {
    EXPECT_EQ(EntryCount(), 2u) << what;
    // The whole 64-byte property is compared, so a change to any byte of the stored address shows,
    // while the facts below are checked for each entry by first address byte and port.
    EXPECT_EQ(NodeAddress(), address_) << what;
    for (const SVC_GUID& id : {machine_, driver_}) {
      const DTB_REG_FACTS facts = Facts(id);
      EXPECT_EQ(facts.address.address[0], 127) << what;
      EXPECT_EQ(facts.address.port, port_) << what;
      // A refused begin or register must not leave either entry marked as pending.
      EXPECT_EQ(facts.flags & DTB_REG_PENDING, 0u) << what;
    }
  }

  // The pointer returned leads into the caller's vector, so it is valid while that vector lives
  // and is not resized. The record holds the node id, the salt and the verifier at fixed offsets.
  uint8_t* Key(std::vector<uint8_t>* record) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    record->assign(DTB_NODE_KEY_RECORD_BYTES, 0);
    EXPECT_EQ(DtbClsGetProperty(&engine_, &machine_, DTB_PROPERTY_NODE_KEY,
                                DTB_NODE_KEY_RECORD_BYTES, 0, record->data()),
              SVC_OK);
    return record->data();
  }

  static constexpr SVC_HANDLE kDriverHandle = 0x40002;
  SVC_GUID driver_{};
  std::vector<uint8_t> address_;
};

// A connection that never logged in begins and ends a pass for the registered node: refused,
// whatever it shows, and both entries stay.
TEST_F(BoundNodeTest, AStrangerCannotBeginOrEndTheNodesPass) {
  const SVC_HANDLE stranger = NodeConnection(Loopback(0));
  const std::vector<uint8_t> verifier = Verifier(kNode);
  const std::vector<uint8_t> wrong = Verifier(kNode, 1);
  uint8_t proofForOtherNonce[SVC_NODE_PROOF_BYTES] = {};
  // The challenge goes to the node's own connection and the proof is made with the right key, so
  // when the stranger sends it, the nonce is the one thing wrong with it.
  const DTB_REGISTER_CHALLENGE old = Challenge(node_, kNode);
  ASSERT_EQ(SvcComputeNodeProof(verifier.data(), SVC_NODE_PROOF_REGISTRATION, old.nonce, &kNode,
                                proofForOtherNonce),
            SVC_OK);
  struct Case {
    const char* what;
    bool challenge;
    uint32_t kind;
    const uint8_t* bytes;
  };
  // The rows run from nothing at all to material that is correct in itself. Even the true verifier
  // is refused as a first use, since the node is already bound, so knowing the stored verifier and
  // sending it does not open a pass.
  const Case cases[] = {
      {"no proof", false, DTB_DRVREG_PROOF_NONE, nullptr},
      {"no proof after a challenge", true, DTB_DRVREG_PROOF_NONE, nullptr},
      {"a first use for a bound node", true, DTB_DRVREG_FIRST_USE, wrong.data()},
      {"the verifier itself as the first use", true, DTB_DRVREG_FIRST_USE, verifier.data()},
      {"a proof over another connection's nonce", true, DTB_DRVREG_PROOF, proofForOtherNonce},
      {"a proof without a challenge", false, DTB_DRVREG_PROOF, proofForOtherNonce},
  };
  for (const Case& c : cases) {
    if (c.challenge) Challenge(stranger, kNode);
    EXPECT_EQ(Pass(stranger, DTB_DRVREG_BEGIN, kNode, c.kind, c.bytes), DTB_STATUS_NO_RIGHTS)
        << c.what;
    // A refused begin must leave no pass behind, or this end would remove both entries because
    // nothing was registered in it.
    EXPECT_EQ(End(stranger), DTB_STATUS_NO_RIGHTS) << c.what;
    ExpectUnchanged(c.what);
  }
  // A key other than the bound one proves nothing either.
  EXPECT_EQ(Begin(stranger, kNode, 1), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(End(stranger), DTB_STATUS_NO_RIGHTS);
  ExpectUnchanged("another key");
}

// The same stranger registers the node's machine from another address: refused, with the
// address property and the registration facts as they were.
TEST_F(BoundNodeTest, AStrangerCannotRegisterTheNodesMachineFromAnotherAddress) {
  const SVC_HANDLE stranger = NodeConnection(Loopback(0));
  PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>(stranger)->peerAddress.address[3] = 9;
  EXPECT_EQ(Send(stranger, Record(kMachineHandle, CNT_DRV_MACHINE, "alpha")).status,
            DTB_STATUS_NO_RIGHTS);
  // The register is tried before and after a begin with the wrong key, so a failed begin is shown
  // to give the connection nothing.
  EXPECT_EQ(Begin(stranger, kNode, 1), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Send(stranger, Record(kMachineHandle, CNT_DRV_MACHINE, "alpha")).status,
            DTB_STATUS_NO_RIGHTS);
  ExpectUnchanged("a register from another address");
}

// The node itself proves its key on any connection, once per challenge, and moves its address
// only so.
TEST_F(BoundNodeTest, TheNodeProvesItsKeyOncePerChallenge) {
  const SVC_HANDLE moved = NodeConnection(Loopback(0));
  PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>(moved)->peerAddress.address[3] = 2;
  const DTB_REGISTER_CHALLENGE challenge = Challenge(moved, kNode);
  EXPECT_EQ(challenge.state, uint32_t{DTB_DRVREG_KEY_BOUND});
  const std::vector<uint8_t> verifier = Verifier(kNode);
  uint8_t proof[SVC_NODE_PROOF_BYTES] = {};
  ASSERT_EQ(SvcComputeNodeProof(verifier.data(), SVC_NODE_PROOF_REGISTRATION, challenge.nonce,
                                &kNode, proof),
            SVC_OK);
  using PinnedConnection = PrvPinned<_tagSYSCON, HANDLE_TYPE_CONNECTION>;
  // Read before and after the begin: the proof itself marks the connection as identified, with no
  // login involved, and a bare challenge does not.
  EXPECT_EQ(PinnedConnection(moved)->identified.load(), 0u);
  ASSERT_EQ(Pass(moved, DTB_DRVREG_BEGIN, kNode, DTB_DRVREG_PROOF, proof), SVC_OK);
  EXPECT_NE(PinnedConnection(moved)->identified.load(), 0u)
      << "a node that proved its key is no stranger to the kernel's time-out";
  ASSERT_EQ(RegisterMachine("alpha", moved).outcome, SVC_OK);
  ASSERT_EQ(End(moved), SVC_OK);
  // The last byte is now 2, taken from the socket at 127.0.0.2. A proven node may move; the
  // stranger in the test above may not.
  EXPECT_EQ(Facts(machine_).address.address[3], 2);
  // The nonce served that begin only: the same proof again is a replay.
  EXPECT_EQ(Pass(moved, DTB_DRVREG_BEGIN, kNode, DTB_DRVREG_PROOF, proof), DTB_STATUS_NO_RIGHTS);
  // A proof for the host's purpose does not begin a pass.
  const DTB_REGISTER_CHALLENGE next = Challenge(moved, kNode);
  // Key, nonce, node and connection are all right this time and just the purpose differs, so a
  // proof made for the host's purpose cannot be reused to register.
  ASSERT_EQ(SvcComputeNodeProof(verifier.data(), SVC_NODE_PROOF_HOST, next.nonce, &kNode, proof),
            SVC_OK);
  EXPECT_EQ(Pass(moved, DTB_DRVREG_BEGIN, kNode, DTB_DRVREG_PROOF, proof), DTB_STATUS_NO_RIGHTS);
}

// The first use keeps the verifier with the machine, where no client reads, writes or deletes
// it; the salt a challenge names is the kept one.
TEST_F(BoundNodeTest, TheKeptVerifierStaysWithTheCatalog) {
  std::vector<uint8_t> record;
  const uint8_t* kept = Key(&record);
  EXPECT_TRUE(Same(GetId(kept + DTB_NODE_KEY_AT_NODE), kNode));
  EXPECT_EQ(std::vector<uint8_t>(kept + DTB_NODE_KEY_AT_VERIFIER, kept + DTB_NODE_KEY_RECORD_BYTES),
            Verifier(kNode));
  // Asked for before the guard below is taken, as it is a request to the server and not a direct
  // read of the catalog.
  const DTB_REGISTER_CHALLENGE challenge = Challenge(node_, kNode);
  EXPECT_EQ(std::memcmp(challenge.salt, kept + DTB_NODE_KEY_AT_SALT, sizeof challenge.salt), 0);

  SVC_HANDLE client = Client(0x7F);
  _tagDTBRQU request = ClientRequest(client);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  uint8_t bytes[DTB_NODE_KEY_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsGetProperty(&request, &machine_, DTB_PROPERTY_NODE_KEY, sizeof bytes,
                              DTB_OPTION_CLIENT, bytes),
            DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(DtbClsPutProperty(&request, &machine_, DTB_PROPERTY_NODE_KEY, sizeof bytes,
                              DTB_OPTION_CLIENT, bytes),
            DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(DtbClsDeleteProperty(&request, &machine_, DTB_OPTION_CLIENT, DTB_PROPERTY_NODE_KEY),
            DTB_STATUS_NO_RIGHTS);
  // Deleting the whole range of properties succeeds for the client but passes over the key,
  // whereas naming the key alone is refused. The bytes are compared afterwards, because SVC_OK
  // does not tell what was left out.
  EXPECT_EQ(DtbClsDeleteProperties(&request, &machine_, DTB_OPTION_CLIENT, 0, 0xFFFFFFFF), SVC_OK);
  uint8_t still[DTB_NODE_KEY_RECORD_BYTES] = {};
  EXPECT_EQ(DtbClsGetProperty(&engine_, &machine_, DTB_PROPERTY_NODE_KEY, sizeof still, 0, still),
            SVC_OK);
  EXPECT_EQ(std::memcmp(still, kept, sizeof still), 0);
}

// The catalog's first call to a new node (its machine's configuration) asks for a proof of the
// key, so the first use keeps the verifier before the machine's registration goes on.
TEST_F(RegistrationTest, AFirstUseIsKeptBeforeTheCatalogFirstCallsTheNode) {
  ASSERT_EQ(Begin(node_, kOtherNode), SVC_OK);
  DTB_REGISTER_RECORD machine = Record(kMachineHandle, CNT_DRV_MACHINE, "beta");
  // Record fills in kNode, and the pass was begun for the other node, so the record has to name
  // that one to belong to the pass.
  machine.node = kOtherNode;
  // A page that is not zero makes the server configure the new machine during its registration.
  // That reaches Configure, which tries to read the node key at that very moment.
  machine.registration[DTB_REG_WORD_PAGE] = 1;
  ASSERT_EQ(Send(node_, machine).outcome, SVC_OK);
  ASSERT_EQ(log_.keyReads.size(), 1u) << "the new machine is configured";
  EXPECT_EQ(log_.keyReads[0], SVC_OK) << "its key is kept by then";
  EXPECT_EQ(End(node_, kOtherNode), SVC_OK);
}

// A node that lost its key is refused until an administrator deletes its machine; its next
// pass is a first use again.
TEST_F(BoundNodeTest, DeletingTheMachineReadmitsANodeThatLostItsKey) {
  EXPECT_EQ(Begin(node_, kNode, 1), DTB_STATUS_NO_RIGHTS);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The entries are taken out of the registry before the object is deleted, the driver first and
    // its machine after it.
    ASSERT_EQ(DtbClsDeregisterObjectByObjectId(0, &driver_), SVC_OK);
    ASSERT_EQ(DtbClsDeregisterObjectByObjectId(0, &machine_), SVC_OK);
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &machine_, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  // The key was kept with the machine and went with it, so the challenge reports no bound key and
  // Begin sends the new verifier as a first use. The record read at the end must hold the verifier
  // of the new key.
  EXPECT_EQ(Challenge(node_, kNode).state, 0u);
  ASSERT_EQ(Begin(node_, kNode, 1), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  ASSERT_EQ(End(node_), SVC_OK);
  std::vector<uint8_t> record;
  const uint8_t* kept = Key(&record);
  EXPECT_EQ(std::vector<uint8_t>(kept + DTB_NODE_KEY_AT_VERIFIER, kept + DTB_NODE_KEY_RECORD_BYTES),
            Verifier(kNode, 1));
}

}  // namespace

namespace {

// A library registered by its node comes with its element folders and one object per slot,
// and a second pass with fewer slots keeps the library and drops the surplus.
TEST_F(RegistrationTest, ARegisteredLibraryGetsItsElementsFromItsCounts) {
  constexpr uint32_t kVirtualLibrary = 0x260;
  constexpr uint32_t kSlotFolder = 0x240;
  // Builds its record when it is called, so it has to run after RegisterMachine, when machine_ is
  // set. Words 8, 9 and 10 carry the numbers of drives, slots and import/export elements.
  const auto registerLibrary = [&](uint32_t slots) {
    DTB_REGISTER_RECORD record = Record(9, kVirtualLibrary, "Library");
    record.registration[8] = 2;  // drives
    record.registration[9] = slots;
    record.registration[10] = 0;  // no import/export elements
    return Send(node_, record);
  };
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const Registered library = registerLibrary(10);
  ASSERT_EQ(library.outcome, SVC_OK);
  ASSERT_EQ(End(node_), SVC_OK);

  const auto slotNames = [&]() {
    SVC_GUID folder{};
    std::vector<std::string> names;
    uint32_t found{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      found =
          DtbClsFindObjectEx(&engine_, &library.objectId, SvcGetMessagePtr(DTB_MSG_SLOTS_FOLDER),
                             kSlotFolder, DTB_OPTION_UNCHECKED, &folder);
    }
    EXPECT_EQ(found, SVC_OK);
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &names;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(
        DtbClsEnumObjectChildren(
            &engine_, &folder, 0,
            [](const _tagDTBRQU*, _tagDTBOBJECT* object, SVC_VARIANT* list) -> uint32_t {
              // Each child's name is copied into the list, so the names stay usable after the walk
              // and its object record are gone.
              static_cast<std::vector<std::string>*>(list->value.pointer)->push_back(object->name);
              return SVC_OK;
            },
            &data),
        SVC_OK);
    return names;
  };
  SVC_GUID drives{};
  EXPECT_EQ(Find(library.objectId, SvcGetMessagePtr(DTB_MSG_DRIVES_FOLDER), &drives,
                 DTB_OPTION_UNCHECKED),
            SVC_OK);
  EXPECT_EQ(slotNames().size(), 10u);

  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  const Registered again = registerLibrary(8);
  ASSERT_EQ(again.outcome, SVC_OK);
  // The number of slots went from 10 to 8, but the instance and class are the same, so the library
  // object stays and just the two surplus slots go.
  EXPECT_TRUE(store_fixture::Same(again.objectId, library.objectId)) << "the library is kept";
  ASSERT_EQ(End(node_), SVC_OK);
  EXPECT_EQ(slotNames().size(), 8u);
}

}  // namespace

namespace {

constexpr uint32_t kTapeDrive = 0x251;
constexpr uint32_t kPhysicalLibrary = 0x250;
constexpr SVC_HANDLE kDriveHandle = 0x1000100000021ull;
// Wider than 32 bits, whereas a drive names its loader in one registration word. That word carries
// the low half, which is 9 for this handle.
constexpr SVC_HANDLE kLibraryHandle = 0x1000100000009ull;

// Adds whole passes built from a list of records, and access to a drive's state page. Its
// one-argument Pass hides the inherited one within this class; Begin and End still reach the
// inherited one, because they are members of the base class.
class DriveRegistrationTest : public RegistrationTest {
 protected:
  SVC_GUID Parent(const SVC_GUID& id) { return Primary(id).parentObjectId; }

  // The loader id a drive's object record shows (words 12 to 15), as the element jobs read it.
  SVC_GUID LoaderInRecord(const SVC_GUID& drive) {
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetObject(&engine_, &drive, 0, &object), SVC_OK);
    }
    // Read from the object's record and not from its registration, because the server fills these
    // words in itself for a drive in a loader.
    return SVC_GUID{
        {object.otherInfo[12], object.otherInfo[13], object.otherInfo[14], object.otherInfo[15]}};
  }

  std::vector<uint8_t> State(const SVC_GUID& drive) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(&engine_, &drive, DTB_ELEMENT_STATE_PROPERTY, DTB_INV_PAGE_BYTES, 0,
                                page.data()),
              SVC_OK);
    return page;
  }

  void PutState(const SVC_GUID& drive, uint32_t state, const SVC_GUID& medium, uint32_t action) {
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    // The mask names the parts of the page that the write carries: status, medium and action. Each
    // part set below needs its bit here.
    Put32(page.data() + DTB_INV_MASK_AT,
          DTB_INV_PART_STATUS | DTB_INV_PART_MEDIUM | DTB_INV_PART_ACTION);
    Put32(page.data() + DTB_INV_STATUS_AT, state);
    store_fixture::PutId(page, DTB_INV_MEDIUM_AT, medium);
    Put32(page.data() + DTB_INV_ACTION_AT, action);
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &drive, DTB_ELEMENT_STATE_PROPERTY, DTB_INV_PAGE_BYTES, 0,
                                page.data()),
              SVC_OK);
  }

  SVC_GUID Medium(const char* name) {
    const SVC_GUID medium = Add(home_, OBJ_MEDIA, name);
    // The medium gets a record of the right size filled with zeros, so that it has one to be read;
    // the tests need its id and not its contents.
    std::vector<uint8_t> record(DTB_MEDIA_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &medium, DTB_MEDIA_RECORD_PROPERTY,
                                DTB_MEDIA_RECORD_BYTES, DTB_OPTION_UNCHECKED, record.data()),
              SVC_OK);
    return medium;
  }

  // One pass of the machine and the given instances below it; their registrations in order.
  std::vector<Registered> Pass(std::vector<DTB_REGISTER_RECORD> records) {
    std::vector<Registered> done;
    EXPECT_EQ(Begin(node_), SVC_OK);
    EXPECT_EQ(RegisterMachine().outcome, SVC_OK);
    for (DTB_REGISTER_RECORD& record : records) {
      // The records are built before the call, when machine_ may still be unset on a test's first
      // pass, so the host is filled in here, after the machine has registered.
      record.hostObjectId = machine_;
      done.push_back(Send(node_, record));
    }
    // The end removes whatever the list left out. Pass({}) therefore keeps the machine and drops
    // its drivers' entries, which is how the tests make a drive go away.
    EXPECT_EQ(End(node_), SVC_OK);
    return done;
  }

  // Without arguments the drive stands alone: a loader instance of 0 means that it has no loader.
  DTB_REGISTER_RECORD Drive(uint32_t loaderInstance = 0, uint32_t index = 0) {
    DTB_REGISTER_RECORD record = Record(kDriveHandle, kTapeDrive, "Tape 1");
    record.registration[DTB_REG_WORD_LOADER_INSTANCE] = loaderInstance;
    record.registration[DTB_REG_WORD_DRIVE_INDEX] = index;
    return record;
  }
  DTB_REGISTER_RECORD Library() {
    DTB_REGISTER_RECORD record = Record(kLibraryHandle, kPhysicalLibrary, "Library");
    record.registration[8] = 2;
    record.registration[9] = 10;
    record.registration[11] = 1;
    return record;
  }
};

// A stand-alone drive that comes back after its entry went finds its object through its link
// in the devices container, even where it was moved, goes back below its host's devices
// container, and a medium it held when it went is reported seen there (status 7 becomes 8)
// with no action pending. A drive that merely registers again keeps its state.
TEST_F(DriveRegistrationTest, AStandAloneDriveComesBackToItsObjectWithItsMediumSeen) {
  const std::vector<Registered> first = Pass({Drive()});
  ASSERT_EQ(first[0].outcome, SVC_OK);
  const SVC_GUID drive = first[0].objectId;
  SVC_GUID devices{};
  ASSERT_EQ(Find(machine_, "Devices", &devices), SVC_OK);
  EXPECT_TRUE(Same(Parent(drive), devices));
  const SVC_GUID medium = Medium("Tape M");
  PutState(drive, DTB_ELEMENT_STATE_MEDIA, medium, 5);

  // Moved away and its entry gone: the next pass leaves it out.
  const SVC_GUID elsewhere = Add(machine_, kControlClass, "Elsewhere");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Two things change between the passes: the object sits below another container, and the empty
    // pass then removes its entry. The next registration must find the same object all the same
    // and put it back.
    ASSERT_EQ(DtbClsMoveObject(&engine_, &elsewhere, &drive, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  ASSERT_TRUE(Pass({}).empty());

  const std::vector<Registered> again = Pass({Drive()});
  ASSERT_EQ(again[0].outcome, SVC_OK);
  EXPECT_TRUE(Same(again[0].objectId, drive)) << "the earlier object, through its link";
  EXPECT_TRUE(Same(Parent(drive), devices));
  std::vector<uint8_t> page = State(drive);
  // The status goes from 7 to 8 and the pending action from 5 to 0, while the medium's id is kept.
  EXPECT_EQ(Get32(page.data() + DTB_INV_STATUS_AT), uint32_t{DTB_ELEMENT_STATE_MEDIA_SEEN});
  EXPECT_EQ(Get32(page.data() + DTB_INV_ACTION_AT), 0u);
  EXPECT_TRUE(Same(GetId(page.data() + DTB_INV_MEDIUM_AT), medium));

  // The same entry registered again is no return: the state stays as it is.
  PutState(drive, DTB_ELEMENT_STATE_MEDIA, medium, 5);
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  ASSERT_EQ(Send(node_, Drive()).outcome, SVC_OK);
  ASSERT_EQ(Send(node_, Drive()).outcome, SVC_OK);  // machine_ is set: Drive() is below it
  ASSERT_EQ(End(node_), SVC_OK);
  page = State(drive);
  EXPECT_EQ(Get32(page.data() + DTB_INV_STATUS_AT), uint32_t{DTB_ELEMENT_STATE_MEDIA});
  EXPECT_EQ(Get32(page.data() + DTB_INV_ACTION_AT), 5u);
}

// A registered drive holds one class info, whatever its passes, which its handlers pin through
// the device info and which holds the drive's entry; it goes with the entry.
TEST_F(DriveRegistrationTest, ARegisteredDriveHoldsOneClassInfoUntilItsEntryGoes) {
  const SVC_GUID drive = Pass({Drive()})[0].objectId;
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DEVICE_CLASS_INFO), 1u);
  ASSERT_EQ(Pass({Drive()})[0].outcome, SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DEVICE_CLASS_INFO), 1u) << "a registration again keeps it";

  DTB_ELEMENT_INFO info{};
  uint32_t held{};
  uint32_t after{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvGetDeviceInfo(&drive, true, &info), SVC_OK);
    ASSERT_NE(info.deviceClassInfo, nullptr);
    EXPECT_TRUE(Same(info.deviceClassInfo->entry->objectId, drive));
    EXPECT_EQ(info.deviceClassInfo->handle, info.deviceClassInfoHandle);
    // Copied out before the put, which sets the pointer in `info` to null, so that the reference
    // count can be read once more. It has to be exactly one lower then, or the device info would
    // leak its pin.
    const SVC_HANDLE handle = info.deviceClassInfoHandle;
    held = 0;
    EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_DEVICE_CLASS_INFO, handle, &held), SVC_OK);
    EXPECT_EQ(PrvPutDeviceInfo(&info), SVC_OK);
    EXPECT_EQ(info.deviceClassInfo, nullptr);
    after = 0;
    EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_DEVICE_CLASS_INFO, handle, &after), SVC_OK);
  }
  EXPECT_EQ(after + 1, held) << "the device info gives its pin back";

  const uint32_t entries = EntryCount();
  ASSERT_TRUE(Pass({}).empty());
  // The machine keeps its entry in the empty pass, so the count drops by one, for the drive. Its
  // class info must go at the same time, since it holds that entry.
  EXPECT_EQ(EntryCount(), entries - 1);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DEVICE_CLASS_INFO), 0u) << "the entry took its class info";
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // The drive's object is still in the catalog, but with its entry gone there is no device info to
  // be had for it.
  EXPECT_NE(PrvGetDeviceInfo(&drive, false, &info), SVC_OK);
}

// A link in the devices container that leads to an object of another class is stale: it goes,
// and the drive gets an object of its own.
TEST_F(DriveRegistrationTest, AStaleLinkOfAnotherClassIsDropped) {
  ASSERT_EQ(Begin(node_), SVC_OK);
  ASSERT_EQ(RegisterMachine().outcome, SVC_OK);
  ASSERT_EQ(End(node_), SVC_OK);
  const SVC_GUID impostor = Add(machine_, kControlClass, "Not a drive");
  _tagDTBOBJECT link{};
  link.classId = DTB_DRIVE_LINK_CLASS;
  link.flags = DTB_OBJECT_FLAG_LINK;
  link.link = impostor;
  // Machine name, a dot and the drive's name: the name under which a drive's link is looked for.
  // With any other name the registration would not come across this link.
  std::strcpy(link.name, "alpha.Tape 1");
  SVC_GUID linkId{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(
        DtbClsAddObject(&engine_, &DtbWellKnownIds().devices, DTB_OPTION_UNCHECKED, &link, &linkId),
        SVC_OK);
  }
  const std::vector<Registered> done = Pass({Drive()});
  ASSERT_EQ(done[0].outcome, SVC_OK);
  EXPECT_FALSE(Same(done[0].objectId, impostor));
  EXPECT_EQ(Primary(done[0].objectId).classId, kTapeDrive);
  EXPECT_EQ(Primary(impostor).classId, kControlClass) << "the link's target stays";
  SVC_GUID found{};
  // The name is in use again after the stale link was dropped, so the search finds a link either
  // way; what it leads to is what tells the new one from the old.
  ASSERT_EQ(Find(DtbWellKnownIds().devices, "alpha.Tape 1", &found, DTB_OPTION_LINK_ITSELF),
            SVC_OK);
  _tagDTBOBJECT now{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &found, DTB_OPTION_LINK_ITSELF, &now), SVC_OK);
  }
  EXPECT_TRUE(Same(now.link, done[0].objectId)) << "the new drive's own link";
}

// A drive in a loader needs its loader's registration, goes into the loader's drives folder,
// is found there again by the next pass, is the element the loader names for its index, and
// shows its loader's id in its record, which the device controller does not send; a drive
// that registers stand-alone again shows none, whatever its registration holds there.
TEST_F(DriveRegistrationTest, ADriveInALoaderGoesIntoItsDrivesFolder) {
  const uint32_t instance = static_cast<uint32_t>(kLibraryHandle);
  // The order in the list is the order of sending. The first drive comes before its library and is
  // refused, the library registers, and the same drive is then accepted within the same pass; a
  // refusal is not final.
  const std::vector<Registered> first = Pass({Drive(instance, 1), Library(), Drive(instance, 1)});
  EXPECT_EQ(first[0].outcome, uint32_t{DTB_STATUS_LOADER_NOT_READY}) << "its loader came later";
  ASSERT_EQ(first[1].outcome, SVC_OK);
  ASSERT_EQ(first[2].outcome, SVC_OK);
  const SVC_GUID library = first[1].objectId;
  const SVC_GUID drive = first[2].objectId;
  SVC_GUID folder{};
  ASSERT_EQ(Find(library, SvcGetMessagePtr(DTB_MSG_DRIVES_FOLDER), &folder, DTB_OPTION_UNCHECKED),
            SVC_OK);
  EXPECT_TRUE(Same(Parent(drive), folder));

  SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
  // The first variant works in both directions: the element's index goes in as a number, here 1 as
  // in the drive's registration, and the drive's object id comes back in its place.
  variants[0].type = SVC_VT_NUMBER;
  variants[0].value.u32 = 1;
  DTBCTX context{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsControlObject(&engine_, &library, DTB_CONTROL_ELEMENT, variants), SVC_OK);
    EXPECT_EQ(DtbClsGetContextInfo(&engine_, &drive, &context), SVC_OK);
  }
  EXPECT_TRUE(Same(variants[0].value.guid, drive));
  const std::vector<uint32_t> menu(context.commandIds, context.commandIds + DTB_CTX_ENTRIES);
  // The commands are counted rather than searched for, so a cleaning command listed twice would
  // also fail.
  EXPECT_EQ(std::count(menu.begin(), menu.end(), uint32_t{DTB_COMMAND_MEDIA_CLEAN}), 1);
  EXPECT_EQ(std::count(menu.begin(), menu.end(), uint32_t{DTB_COMMAND_MEDIA_FORMAT}), 0)
      << "a loader's drive leaves the media jobs to its loader";

  EXPECT_TRUE(Same(LoaderInRecord(drive), library));

  // Here the library comes first, so the drive is accepted at once and must be found in the folder
  // where the first pass put it, without a second object.
  const std::vector<Registered> again = Pass({Library(), Drive(instance, 1)});
  ASSERT_EQ(again[1].outcome, SVC_OK);
  EXPECT_TRUE(Same(again[1].objectId, drive));
  EXPECT_TRUE(Same(Parent(drive), folder));
  EXPECT_TRUE(Same(LoaderInRecord(drive), library));

  DTB_REGISTER_RECORD standAlone = Drive();
  // Words 12 to 15 are where the object shows its loader's id. Filling them in a registration that
  // names no loader checks that the server does not pass them through: the record has to show an
  // empty id.
  for (uint32_t word = 0; word < 4; ++word) standAlone.registration[12 + word] = library.data[word];
  const std::vector<Registered> alone = Pass({Library(), standAlone});
  ASSERT_EQ(alone[1].outcome, SVC_OK);
  EXPECT_TRUE(Same(LoaderInRecord(alone[1].objectId), SVC_GUID{}));
}

// A virtual library's menu follows its registration's run state: running, it cannot be made
// again on its node (its driver's own command goes); stopped, it may be deleted, which a
// driver's menu otherwise never offers.
TEST_F(DriveRegistrationTest, AVirtualLibrarysMenuFollowsItsRunState) {
  constexpr uint32_t kVirtualLibrary = 0x260;
  constexpr uint32_t kAddAgain = 0xFF2005;
  // Both calls use the same handle, class and name, so the second pass registers the library again
  // with another run state and the two menus differ by that alone.
  const auto menuOf = [&](uint32_t flags) {
    DTB_REGISTER_RECORD record = Record(kLibraryHandle, kVirtualLibrary, "Virtual");
    record.flags = flags;
    record.registration[8] = 2;
    record.registration[9] = 4;
    // The driver itself offers this command, so its absence while running shows that the catalog
    // removes an entry from the driver's menu and does not merely refrain from adding one.
    record.contextMenu[0] = kAddAgain;
    const std::vector<Registered> done = Pass({record});
    EXPECT_EQ(done[0].outcome, SVC_OK);
    DTBCTX context{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetContextInfo(&engine_, &done[0].objectId, &context), SVC_OK);
    }
    return std::vector<uint32_t>(context.commandIds, context.commandIds + DTB_CTX_ENTRIES);
  };
  const auto count = [](const std::vector<uint32_t>& menu, uint32_t command) {
    return std::count(menu.begin(), menu.end(), command);
  };
  const std::vector<uint32_t> running = menuOf(kRunning);
  EXPECT_EQ(count(running, kAddAgain), 0);
  EXPECT_EQ(count(running, DTB_COMMAND_DELETE), 0);
  const std::vector<uint32_t> stopped = menuOf(DTB_REG_ENABLED);
  // Stopping the library is enough to bring the delete command in, once, although the drivers'
  // menus are otherwise built without it.
  EXPECT_EQ(count(stopped, DTB_COMMAND_DELETE), 1);
}

}  // namespace
