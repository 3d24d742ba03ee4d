// Tests of object ids and the object utilities on a running catalog: fixed ids replaced by the
// objects they name, the request that does it for a client, ids built with the catalog's
// stamp, and the walks up to an object's host, through links, over a tree stored in the
// catalog's own object file and index.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxrec_int.h"
#include "dbsxstore_int.h"
#include "node_fixture.h"
#include "server_fixture.h"
#include "sup/datetime.h"
#include "sup/iobuf.h"

namespace {

using server_fixture::kHeader;
using server_fixture::ServerTest;

// The form of a fixed id: words 1 and 2 are zero and the record number is 0xFFFF0000 plus n, so
// Fixed(2) ends in 0xFFFF0002.
SVC_GUID Fixed(uint32_t n) {
  return SVC_GUID{{0x1002, 0, 0, 0xFFFF0000 + n}};
}

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A running catalog with one server-side connection and a request made on it. Add stores objects
// directly as records and index keys, without going through a client request, so a test can lay
// out the tree it needs, damaged ones included.
class ObjectUtilityTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function alone, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ASSERT_NE(EntGetClassEx(CNT_DRV_MACHINE), nullptr);
    ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection_), SVC_OK);
    request_.connection = connection_;
  }
  void TearDown() override {
    // The well-known ids are global; without this reset a later test would resolve fixed ids to
    // objects of this one.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    if (connection_ != 0) {
      EXPECT_EQ(PrvReleaseConnection(connection_), SVC_OK);
    }
    ServerTest::TearDown();
  }

  // Stores an object under the parent (with its index key) and returns its id.
  SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name, uint32_t flags = 0,
               const SVC_GUID& link = SVC_GUID{}) {
    uint32_t record = 0;
    // Held to the end of the function, so the record and its index key are written under one hold
    // of the catalog's lock.
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAllocateObjectRecord(&request_, &record), SVC_OK);
    SVC_GUID id{};
    // The serial goes up before it is used: the first object gets 0x4001, and no two objects of a
    // test share one.
    EXPECT_EQ(DtbClsSetRecordId(record, ++serial_, &id), SVC_OK);
    DTBOBJ_PRI primary{};
    primary.kind = DTB_KIND_PRIMARY;
    primary.serialNumber = serial_;
    primary.classId = classId;
    primary.parentObjectId = parent;
    primary.link = link;
    primary.firstOverflow = DTB_NO_RECORD;
    primary.firstName = DTB_NO_RECORD;
    primary.flags = flags;
    primary.iconId = classId;
    // Each word tells its own index, so word 8 holds 0x908. Tests use this to see which words a
    // call read or changed.
    for (uint32_t i = 0; i < 24; ++i) primary.otherInfo[i] = 0x900 + i;
    std::strcpy(primary.name, name);
    EXPECT_EQ(DtbClsWritePrimary(&request_, &id, &primary), SVC_OK);
    // The key is built from the wire form of an object, so the fields it needs are copied from the
    // stored form.
    _tagDTBOBJECT wire{};
    wire.parentObjectId = parent;
    wire.classId = classId;
    wire.flags = flags;
    wire.serialNumber = serial_;
    std::strcpy(wire.name, name);
    // A copy, because a colliding add overwrites the id it is given with the holder's.
    SVC_GUID keyed = id;
    EXPECT_EQ(PrvAddObjectKey(wire, &keyed), SVC_OK);
    return id;
  }

  SVC_GUID Catalog() { return CatalogId(); }

  SVC_HANDLE connection_ = 0;
  _tagDTBRQU request_{};
  uint32_t serial_ = 0x4000;
};

TEST_F(ObjectUtilityTest, IdsCarryTheCatalogsStamp) {
  const SVC_GUID catalog = Catalog();
  ASSERT_EQ(catalog.data[0], 0x1001u);
  SVC_GUID id{};
  ASSERT_EQ(DtbClsSetRecordId(77, 0x1234, &id), SVC_OK);
  // The second word comes from the catalog's own id, the first is 0x1002 for an object, and serial
  // and record are the caller's.
  EXPECT_TRUE(Same(id, SVC_GUID{{0x1002, catalog.data[1], 0x1234, 77}}));
  // Replaces the serial alone; the record number read further down is still 77.
  ASSERT_EQ(DtbClsSetSerialNumber(0x99, &id), SVC_OK);
  uint32_t serial = 0;
  ASSERT_EQ(DtbClsGetSerialNumber(&id, &serial), SVC_OK);
  EXPECT_EQ(serial, 0x99u);
  uint32_t record = 0;
  ASSERT_EQ(DtbClsGetRecordId(&id, &record), SVC_OK);
  EXPECT_EQ(record, 77u);
}

TEST_F(ObjectUtilityTest, FixedIdsNameTheWellKnownObjectsAndTheLogin) {
  DTB_WELL_KNOWN_IDS& known = DtbWellKnownIds();
  const std::pair<uint32_t, SVC_GUID*> table[] = {
      {0, &known.root},      {1, &known.home},     {2, &known.network},   {3, &known.security},
      {4, &known.templates}, {12, &known.tasks},   {14, &known.printers}, {15, &known.reports},
      {16, &known.database}, {17, &known.devices}, {18, &known.loaders},
  };
  // Every entry gets its own serial and record, so an id resolved to the wrong neighbour is
  // noticed.
  for (const auto& [n, id] : table) *id = SVC_GUID{{0x1002, 0xCA7, 0x500 + n, 0x600 + n}};
  for (const auto& [n, id] : table) {
    SVC_GUID normalized = Fixed(n);
    ASSERT_EQ(DtbClsNormalizeObjectId(&request_, &normalized), SVC_OK) << n;
    EXPECT_TRUE(Same(normalized, *id)) << n;
    SVC_GUID fixed{};
    // The direct lookup takes just the record number of the fixed id and must agree with the
    // normalizing call.
    ASSERT_EQ(DtbClsGetFixedObjectId(&request_, 0xFFFF0000 + n, &fixed), SVC_OK);
    EXPECT_TRUE(Same(fixed, *id)) << n;
  }
  // Ids no object stands for, and ids that are not fixed, stay as they are.
  const SVC_GUID unchanged[] = {Fixed(9),
                                Fixed(10),
                                Fixed(11),
                                Fixed(13),
                                Fixed(22),
                                Fixed(0xFFFF),
                                {{0x1002, 0xCA7, 0, 0xFFFF0000}},
                                {{0x1001, 0, 0, 0xFFFF0000}},
                                {{0x1002, 0, 0, 5}}};
  // The last three each break one part of the fixed form: a second word that is not zero, a first
  // word of 0x1001, and a record number below 0xFFFF0000.
  for (const SVC_GUID& id : unchanged) {
    SVC_GUID normalized = id;
    ASSERT_EQ(DtbClsNormalizeObjectId(&request_, &normalized), SVC_OK);
    EXPECT_TRUE(Same(normalized, id)) << std::hex << id.data[1] << " " << id.data[3];
  }
  // Not logged in: the login's objects are none.
  for (uint32_t n : {5u, 6u, 7u, 8u, 19u, 20u, 21u}) {
    SVC_GUID normalized = Fixed(n);
    // The call succeeds and the id becomes all zero. It does not stay fixed, as the ids above do.
    ASSERT_EQ(DtbClsNormalizeObjectId(&request_, &normalized), SVC_OK);
    EXPECT_TRUE(Same(normalized, SVC_GUID{})) << n;
  }
  // Logged in: each names the login's own object.
  DTB_LOGIN login{};
  // Ties the login to the connection that request_ names, which is how the normalizing call gets
  // from a request to its user.
  login.connection = connection_;
  login.user = SVC_GUID{{0x1002, 1, 2, 3}};
  login.userContainer = SVC_GUID{{0x1002, 1, 2, 6}};
  login.guiProfile = SVC_GUID{{0x1002, 1, 2, 7}};
  login.consoleProfile = SVC_GUID{{0x1002, 1, 2, 8}};
  login.jobMedia = SVC_GUID{{0x1002, 1, 2, 19}};
  login.actionMedia[0] = SVC_GUID{{0x1002, 1, 2, 20}};
  login.actionMedia[1] = SVC_GUID{{0x1002, 1, 2, 21}};
  ASSERT_EQ(PrvSetConnectionLogin(login), SVC_OK);
  for (uint32_t n : {5u, 6u, 7u, 8u, 19u, 20u, 21u}) {
    SVC_GUID normalized = Fixed(n);
    ASSERT_EQ(DtbClsNormalizeObjectId(&request_, &normalized), SVC_OK);
    // The login's ids were given the fixed number as their last word, apart from the user, who is
    // 5 as a fixed id and 3 here.
    const SVC_GUID expected{{0x1002, 1, 2, n == 5 ? 3u : n}};
    EXPECT_TRUE(Same(normalized, expected)) << n;
  }
}

TEST_F(ObjectUtilityTest, TheNormalizeRequestAnswersOnTheCallersView) {
  DtbWellKnownIds().network = SVC_GUID{{0x1002, 0xCA7, 8, 9}};
  LogIn(connection_);
  const server_fixture::Reply view = Request(connection_, 2, ViewBody(0, 0, 1));
  ASSERT_EQ(view.status, SVC_OK);
  const uint64_t handle = server_fixture::Get64(view.body.data());
  const auto normalize = [&](uint64_t viewHandle, const SVC_GUID& id, uint32_t bodyBytes,
                             std::vector<uint8_t>* reply) {
    // The body is the view handle in 8 bytes and the id in 16. A size of 23 cuts off the id's last
    // byte, which makes the request too short.
    std::vector<uint8_t> body(24);
    server_fixture::Put64(body.data(), viewHandle);
    DtbPutObjectId(body.data() + 8, id);
    body.resize(bodyBytes);
    const server_fixture::Reply answer =
        server_fixture::CallHandler(PrvRpl_DTB_NORMALIZE_OBJECTID, connection_, body);
    // The reply's length follows from the request's length and not from the status: the refused
    // view 0 below still gets the full 36 bytes.
    EXPECT_EQ(answer.length, bodyBytes >= 24 ? 36u : kHeader)
        << "a short request gets a bare header";
    *reply = answer.body;
    return answer.status;
  };
  std::vector<uint8_t> reply;
  ASSERT_EQ(normalize(handle, Fixed(2), 24, &reply), SVC_OK);
  EXPECT_TRUE(Same(DtbGetObjectId(reply.data()), SVC_GUID{{0x1002, 0xCA7, 8, 9}}));
  EXPECT_EQ(normalize(0, Fixed(2), 24, &reply), DTB_STATUS_NO_RIGHTS);  // view 0 from the wire
  EXPECT_EQ(normalize(handle, Fixed(2), 23, &reply), SVC_BAD_ARGUMENT);
}

TEST_F(ObjectUtilityTest, HostsAreFoundThroughParentsAndLinks) {
  // The tree is network, machine, devices, drive on one side and network, folder, link, below on
  // the other. The link has flag 0x800 beside the container's 0x20, and its target is the machine.
  const SVC_GUID network = Add(SVC_GUID{}, CNT_NETWORK, "Network");
  const SVC_GUID machine = Add(network, CNT_DRV_MACHINE, "node-7", 0x20);
  const SVC_GUID devices = Add(machine, CNT_DEVICES, "Devices", 0x20);
  const SVC_GUID drive = Add(devices, 0x251, "Tape 0");
  const SVC_GUID folder = Add(network, CNT_WORKGROUP, "Group", 0x20);
  const SVC_GUID link = Add(folder, CNT_DRV_MACHINE, "node-7 link", 0x820, machine);
  const SVC_GUID below = Add(link, 0x602, "share", 0x20);

  // A machine is its own host. The object below the link has no machine among its stored parents
  // and gets there through the link's target.
  for (const SVC_GUID& start : {machine, devices, drive, below}) {
    _tagDTBOBJECT host{};
    ASSERT_EQ(DtbClsGetHostObject(&request_, &start, &host), SVC_OK) << start.data[3];
    EXPECT_TRUE(Same(host.objectId, machine)) << start.data[3];
    EXPECT_STREQ(host.name, "node-7");
    // The record stores 0x20; the two top bits are added when the object is handed out.
    EXPECT_EQ(host.flags, 0xC0000020u);
    EXPECT_EQ(host.msgIdClassName, 0x2804BFu);
    EXPECT_EQ(host.rights, 127u);
  }
  SVC_GUID hostId{{1, 2, 3, 4}};
  ASSERT_EQ(DtbClsGetHostObjectId(&request_, &drive, &hostId), SVC_OK);
  EXPECT_TRUE(Same(hostId, machine));
  // Filled with other values again to show that a failed search clears the result. The folder's
  // way up leads over the network to the root and meets no machine.
  hostId = SVC_GUID{{1, 2, 3, 4}};
  EXPECT_EQ(DtbClsGetHostObjectId(&request_, &folder, &hostId), SVC_NOT_FOUND);
  EXPECT_TRUE(Same(hostId, SVC_GUID{}));
  // Room for four letters and the zero byte: "node-7" is cut to "node", and the call still
  // succeeds.
  char text[5];
  ASSERT_EQ(DtbClsGetHostNameByObjectId(&request_, &drive, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "node");
  ASSERT_EQ(DtbClsGetObjectNameByObjectId(&request_, &drive, 0, sizeof text, text), SVC_OK);
  EXPECT_STREQ(text, "Tape");
  SVC_GUID node{};
  ASSERT_EQ(DtbClsGetHostNodeGuidByObjectId(&request_, &below, &node), SVC_OK);
  // The node's id is words 8 to 11 of the machine's other information, which Add filled with 0x900
  // plus the index.
  EXPECT_TRUE(Same(node, SVC_GUID{{0x908, 0x909, 0x90A, 0x90B}}));

  SVC_GUID target{};
  ASSERT_EQ(DtbClsGetLinkObjectId(&request_, &link, &target), SVC_OK);
  EXPECT_TRUE(Same(target, machine));
  // An object that is no link answers with its own id.
  ASSERT_EQ(DtbClsGetLinkObjectId(&request_, &drive, &target), SVC_OK);
  EXPECT_TRUE(Same(target, drive));

  // The way up from an object under a link goes on at the link's target. So the machine is above
  // "below", while the folder that holds the link is not.
  const struct {
    SVC_GUID parent;
    SVC_GUID object;
    uint32_t flag;
  } ancestry[] = {
      {machine, drive, 1}, {network, drive, 1}, {drive, machine, 0},
      {machine, below, 1}, {folder, below, 0},  {devices, folder, 0},
  };
  for (const auto& c : ancestry) {
    // Neither 0 nor 1, so both answers have to be written by the call.
    uint32_t flag = 7;
    ASSERT_EQ(DtbClsCheckChildObjectId(&request_, &c.parent, &c.object, &flag), SVC_OK);
    EXPECT_EQ(flag, c.flag) << c.parent.data[3] << " above " << c.object.data[3];
  }

  SVC_GUID found{};
  ASSERT_EQ(DtbClsGetDeviceContainerOnHost(&request_, &machine, &found), SVC_OK);
  EXPECT_TRUE(Same(found, devices));
  EXPECT_EQ(DtbClsGetDeviceContainerOnHost(&request_, &folder, &found), SVC_NOT_FOUND);

  // A value the call must replace with 0 when it fails. For the drive a host is found but cannot
  // be reached; for the folder there is no host at all, and the status tells the two apart.
  SVC_HANDLE connection = 5;
  EXPECT_EQ(DtbClsAllocateObjectConnection(&request_, &drive, "Test", &connection),
            DTB_STATUS_HOST_UNREACHABLE);
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(DtbClsAllocateObjectConnection(&request_, &folder, "Test", &connection), SVC_NOT_FOUND);
}

// A node's registration rewrites its entries in place under the catalog's lock, so a caller
// without the lock (a runner starting a host) looks its host up only once it has the lock.
TEST_F(ObjectUtilityTest, AnObjectConnectionLooksItsHostUpUnderTheCatalogsLock) {
  const SVC_GUID network = Add(SVC_GUID{}, CNT_NETWORK, "Network");
  const SVC_GUID machine = Add(network, CNT_DRV_MACHINE, "node-7", 0x20);
  const SVC_GUID drive = Add(machine, 0x251, "Tape 0");
  std::promise<void> held;
  std::promise<void> release;
  // The lock is taken on a thread of its own, so that the call under test meets a lock held by
  // somebody else.
  std::thread holder([&] {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    held.set_value();
    release.get_future().wait();
  });
  // The call starts only once the lock is surely taken; otherwise it could get in first and the
  // test would show nothing.
  held.get_future().wait();
  SVC_HANDLE connection = 5;
  // Starts true, so the check at the end passes only if the call ran to its end and found the lock
  // given back.
  bool heldAfter = true;
  auto call = std::async(std::launch::async, [&] {
    const uint32_t status = DtbClsAllocateObjectConnection(&request_, &drive, "Test", &connection);
    // Asked on the calling thread, because that is the thread whose hold matters.
    heldAfter = PrvHoldsDatabaseLock();
    return status;
  });
  // An EXPECT and not an ASSERT: leaving here would destroy the holder thread before it is joined,
  // which ends the whole program.
  EXPECT_TRUE(node_fixture::Eventually([] { return PrvDatabaseWanted(); }))
      << "the call never asked for the lock";
  // The call has asked for the lock and must still be waiting. An answer by now would mean it had
  // not waited for the lock.
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_EQ(call.get(), DTB_STATUS_HOST_UNREACHABLE);
  EXPECT_EQ(connection, 0u);
  EXPECT_FALSE(heldAfter) << "the lock it took is given back";
  // A caller that holds the lock keeps it through a failed lookup.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsAllocateObjectConnection(&request_, &drive, "Test", &connection),
            DTB_STATUS_HOST_UNREACHABLE);
  EXPECT_TRUE(PrvHoldsDatabaseLock());
}

uint32_t g_ticketsShown = 0;
// Stands in for the step that presents the ticket. It counts its calls and accepts, so the counter
// tells whether the ticket got as far as being shown.
uint32_t CountTicket(SVC_HANDLE, const _tagDTBTKT*) {
  ++g_ticketsShown;
  return SVC_OK;
}

// A host on another node is shown the engine's ticket only once it proved the key its node
// bound to the machine: a machine without a kept key, or a peer that does not answer the
// challenge, gets 1001 and no ticket. A connection served in the process needs no proof.
TEST_F(ObjectUtilityTest, AHostThatCannotProveItsNodesKeyIsNeverShownTheEngineTicket) {
  const SVC_GUID network = Add(SVC_GUID{}, CNT_NETWORK, "Network");
  const SVC_GUID machine = Add(network, CNT_DRV_MACHINE, "node-7", 0x20);
  g_ticketsShown = 0;
  // No key has been stored for the machine yet, which is the first of the two refusals.
  EXPECT_EQ(PrvAuthenticateHostConnection(connection_, machine, CountTicket), DTB_STATUS_NO_RIGHTS);
  {
    std::vector<uint8_t> record(DTB_NODE_KEY_RECORD_BYTES, 0x5A);
    // The braces end the guard, so the lock is given back before the connection is tried again.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsPutProperty(&DtbGlobals().globalRequest, &machine, DTB_PROPERTY_NODE_KEY,
                                DTB_NODE_KEY_RECORD_BYTES, 0, record.data()),
              SVC_OK);
  }
  // A key is on record now, but the peer on this connection does not answer the challenge, so the
  // result is the same and the counter stays at 0.
  EXPECT_EQ(PrvAuthenticateHostConnection(connection_, machine, CountTicket), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(g_ticketsShown, 0u);

  SVC_HANDLE local = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_LOCAL, &local), SVC_OK);
  EXPECT_EQ(PrvAuthenticateHostConnection(local, machine, CountTicket), SVC_OK);
  EXPECT_EQ(g_ticketsShown, 1u);
  EXPECT_EQ(PrvReleaseConnection(local), SVC_OK);
}

TEST_F(ObjectUtilityTest, WalksStopAtDamage) {
  // Two objects that name each other as parent never reach a host.
  const SVC_GUID first = Add(SVC_GUID{}, 0x602, "first", 0x20);
  const SVC_GUID second = Add(first, 0x602, "second", 0x20);
  DTBOBJ_PRI primary{};
  ASSERT_EQ(DtbClsReadPrimary(&request_, &first, &primary), SVC_OK);
  // Closes the ring: second already has first as its parent. A walk that just followed parents
  // would not end.
  primary.parentObjectId = second;
  ASSERT_EQ(DtbClsWritePrimary(&request_, &first, &primary), SVC_OK);
  _tagDTBOBJECT host{};
  EXPECT_EQ(DtbClsGetHostObject(&request_, &second, &host), SVC_DAMAGED);
  // An id outside the ring, so the walk cannot stop early on a match.
  const SVC_GUID elsewhere{{0x1002, 1, 1, 1}};
  uint32_t flag = 0;
  EXPECT_EQ(DtbClsCheckChildObjectId(&request_, &elsewhere, &second, &flag), SVC_DAMAGED);

  // A stale id is refused where its record is read.
  SVC_GUID stale = second;
  stale.data[2] += 1;
  EXPECT_EQ(DtbClsGetHostObject(&request_, &stale, &host), DTB_STATUS_BAD_OBJECT);
}

TEST_F(ObjectUtilityTest, OtherInformationWords) {
  const SVC_GUID id = Add(SVC_GUID{}, 0x603, "file");
  // 23 is the last of the 24 words and 24 the first index out of range.
  ASSERT_EQ(DtbClsUpdateObjectInfo(&request_, &id, 23, 0xABCD), SVC_OK);
  EXPECT_EQ(DtbClsUpdateObjectInfo(&request_, &id, 24, 0x1111), SVC_BAD_ARGUMENT);
  DTBOBJ_PRI primary{};
  ASSERT_EQ(DtbClsReadPrimary(&request_, &id, &primary), SVC_OK);
  EXPECT_EQ(primary.otherInfo[23], 0xABCDu);
  // The neighbouring word keeps the value Add gave it, 0x900 + 22 = 0x916.
  EXPECT_EQ(primary.otherInfo[22], 0x916u);
  SVC_GUID stale = id;
  stale.data[2] ^= 1;
  EXPECT_EQ(DtbClsUpdateObjectInfo(&request_, &stale, 1, 1), DTB_STATUS_BAD_OBJECT);
}

TEST(CheckObjectTest, FlagsNamesTimesAndIconFollowTheClass) {
  // Taken before the calls, so a time set to now cannot be smaller.
  const uint32_t before = SvcGetTimeEx();
  // The object's bits 0x20 and 0x200 are replaced by what the class says, whatever came in, while
  // 0x1000 is kept: in the last row 0x1220 becomes 0x1000. Names lose their outer blanks and tabs
  // only in the rows with a virtual class, and those rows also get new times.
  const struct {
    uint32_t classFlags;
    uint32_t flagsIn;
    uint32_t flagsOut;
    const char* nameIn;
    const char* nameOut;
    bool fresh;  // the times are set to now
  } cases[] = {
      {0x2824, 0x200, 0x20, "  dir  ", "  dir  ", false},  // container, not virtual
      {0xC02, 0x20, 0x200, " Admin\t", "Admin", true},     // virtual, not a container
      {0x1E26, 0x1000, 0x1220, "\tRoot ", "Root", true},   // both
      {0x820, 0x1220, 0x1000, " f ", " f ", false},        // neither
  };
  for (const auto& c : cases) {
    _tagDTBCLS descriptor{};
    descriptor.classId = 0x271;
    descriptor.flags = c.classFlags;
    _tagDTBOBJECT object{};
    object.flags = c.flagsIn;
    std::strcpy(object.name, c.nameIn);
    object.createTime = object.accessTime = object.modifyTime = 5;
    object.deleteTime = 6;
    ASSERT_EQ(DtbClsCheckObject(nullptr, &descriptor, &object), SVC_OK);
    EXPECT_EQ(object.flags, c.flagsOut) << std::hex << c.classFlags;
    EXPECT_STREQ(object.name, c.nameOut);
    if (c.fresh) {
      EXPECT_GE(object.createTime, before);
    } else {
      EXPECT_EQ(object.createTime, 5u);
    }
    // The three times move together, all new or all left at 5; the delete time is not touched in
    // either case.
    EXPECT_EQ(object.accessTime, object.createTime);
    EXPECT_EQ(object.modifyTime, object.createTime);
    EXPECT_EQ(object.deleteTime, 6u);
    // An icon of 0 is replaced by the class id; one that is already set stays, as the object
    // further down shows.
    EXPECT_EQ(object.iconId, 0x271u);
  }
  _tagDTBCLS descriptor{};
  _tagDTBOBJECT object{};
  object.iconId = 0x1000340;
  ASSERT_EQ(DtbClsCheckObject(nullptr, &descriptor, &object), SVC_OK);
  EXPECT_EQ(object.iconId, 0x1000340u);
  // A name without its zero byte has to be refused before anything looks for its end.
  std::memset(object.name, 'x', sizeof object.name);
  EXPECT_EQ(DtbClsCheckObject(nullptr, &descriptor, &object), SVC_BAD_ARGUMENT);
}

}  // namespace
