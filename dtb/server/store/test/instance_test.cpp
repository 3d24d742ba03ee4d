// Instances and media sessions: where an object's instance ids go, how records of a session
// chain and fill, when instances are readable, the checks on ids from clients, retiring media,
// the removal scan, handle ownership and what a restart keeps of an open session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbsxins_int.h"
#include "dbsxsess_int.h"
#include "dbsxval_int.h"
#include "dbsxwalk_int.h"
#include "store_fixture.h"
#include "sup/guid.h"
#include "sup/handle.h"
#include "sup/record.h"

namespace {

using store_fixture::Get32;
using store_fixture::Get64;
using store_fixture::GetId;
using store_fixture::Put32;
using store_fixture::Put64;
using store_fixture::PutId;
using store_fixture::Same;

// Numbers of the commands that the tests below send through Request(); the matching body builders
// of the fixture lay out the bytes for them.
constexpr uint32_t kCmdGetInstance = 33;
constexpr uint32_t kCmdGetNextInstance = 34;
constexpr uint32_t kCmdAddInstance = 37;
constexpr uint32_t kCmdDelInstance = 38;
constexpr uint32_t kCmdOpenSession = 39;
constexpr uint32_t kCmdCloseSession = 40;
constexpr uint32_t kControlContainer = 0x230;
// Both ways of opening a session, Open() and OpenBody(), pass this time, so a read instance must
// carry it as backupTime.
constexpr uint32_t kSessionTime = 0x5F000000;

// Each test gets a started catalog with two media, A and B. The helpers that call the engine take
// PrvDatabaseGuard for that call alone. A test that calls the engine directly takes the guard in a
// block of its own and drops it before it sends a request.
class InstanceTest : public store_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the media would be added to a catalog that may not have started.
    if (HasFatalFailure()) return;
    // The start made the catalog's own sessions container; its id is what every start finds.
    sessions_ = DtbWellKnownIds().sessions;
    ASSERT_EQ(EntCheckObjectId(&sessions_), SVC_OK);
    mediaA_ = AddMedium("A");
    mediaB_ = AddMedium("B");
  }
  // The well-known ids are process-wide. They are cleared so that the next test does not begin
  // with ids of this catalog, and cleared last so that they still stand while the base stops
  // things.
  void TearDown() override {
    StoreTest::TearDown();
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  // Checks with EXPECT because a function that returns a value cannot use ASSERT; after a failure
  // the caller goes on with whatever handle was left, 0 at first. The default connection 0 ties
  // the session to no client.
  SVC_HANDLE Open(const SVC_GUID& medium, SVC_HANDLE connection = 0) {
    SVC_HANDLE session = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsOpenSession(connection, &medium, kSessionTime, &session), SVC_OK);
    return session;
  }
  // Hands the status back unchecked, so the calling test decides whether a failure ends it.
  uint32_t Close(SVC_HANDLE session) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsCloseSession(session);
    return status;
  }
  // Writes what the session has gathered but leaves it open, which lets a test look at stored
  // slots and records before the close.
  uint32_t Flush(SVC_HANDLE session) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = PrvFlushSession(session);
    return status;
  }

  // Derives the fields from position so that a read can be checked against it: position 4242 gives
  // location 4242 and dataSize 42420. Position must not be 0, because a zero media position in a
  // live entry counts as damage.
  static DTBINSTANCE Instance(const SVC_GUID& medium, uint64_t position) {
    DTBINSTANCE instance{};
    instance.mediumObjectId = medium;
    instance.firstVersion = 0x10002;  // only the low 16 bits are kept
    instance.secondVersion = 7;
    instance.location = position;
    instance.dataSize = position * 10;
    instance.writerWord1 = 11;
    instance.writerWord2 = 12;
    return instance;
  }

  // The returned id is also the entry's address: its first word is the record number, and its
  // second word has the entry index in the low half and the media index in the high half.
  SVC_GUID Add(SVC_HANDLE session, const SVC_GUID& object, const SVC_GUID& medium,
               uint64_t position) {
    const DTBINSTANCE instance = Instance(medium, position);
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    return id;
  }

  // Fetches the stored bytes of the property and decodes them, so tests see what the catalog holds
  // and not what an open session has in memory.
  DTB_SESSION_PROPERTY_DATA SessionProperty(const SVC_GUID& sessionId) {
    std::vector<uint8_t> bytes(DTB_SESSION_PROPERTY_BYTES);
    EXPECT_EQ(Get(engine_, sessionId, DTB_SESSION_PROPERTY, &bytes), SVC_OK);
    DTB_SESSION_PROPERTY_DATA property{};
    PrvGetSessionProperty(bytes.data(), &property);
    return property;
  }
  // Returns the undecoded bytes, so that a test can compare a whole record or change one field and
  // write it back.
  std::vector<uint8_t> InstanceRecord(uint32_t record) {
    std::vector<uint8_t> bytes(DTB_INSTANCE_RECORD_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReadInstanceRecord(&engine_, record, bytes.data()), SVC_OK);
    return bytes;
  }
  // Reads one record of an object's overflow chain. The inner block drops the guard before
  // decoding, which works on the local copy alone.
  DTBOBJ_INS Overflow(uint32_t record) {
    uint8_t bytes[DTB_OBJECT_RECORD_BYTES];
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsReadObjectRecord(&engine_, record, bytes), SVC_OK);
    }
    DTBOBJ_INS overflow{};
    PrvGetInstanceOverflow(bytes, &overflow);
    return overflow;
  }
  // Asks the engine with the fixture's own request, so no client view or client rights play a part
  // in the answer.
  uint32_t EngineGet(const SVC_GUID& id, DTBINSTANCE* instance) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsGetInstance(&engine_, &id, instance);
    return status;
  }
  // Counts instances in use, which differs from readable ones: those of an open session or an
  // unreadable medium count too. The primary record is fetched before the guard is taken, and the
  // engine goes on from that copy to the overflow records.
  uint32_t Count(const SVC_GUID& object) {
    const DTBOBJ_PRI primary = Primary(object);
    uint32_t count = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetNumberOfInstances(&engine_, &primary, &count), SVC_OK);
    return count;
  }
  // The only session object below the container, or an invalid id.
  std::vector<SVC_GUID> SessionObjects() {
    // Keeps those children of the container whose id passes EntCheckObjectId, in cursor order. The
    // list is empty once the scan has removed the sessions.
    std::vector<SVC_GUID> ids;
    for (const SVC_GUID& id : AllSessionIds())
      if (Valid(id)) ids.push_back(id);
    return ids;
  }
  // Walks the children of the container under one guard, so the set cannot change between two
  // steps of the cursor. The walk ends at the first status other than SVC_OK, and the cursor is
  // released after it.
  std::vector<SVC_GUID> AllSessionIds() {
    std::vector<SVC_GUID> ids;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE cursor = 0;
    EXPECT_EQ(DtbClsAllocateCursor(engine_.connection, &cursor), SVC_OK);
    _tagDTBOBJECT child{};
    for (uint32_t status = DtbClsGetFirstChildObject(&engine_, cursor, &sessions_, 0, &child);
         status == SVC_OK; status = DtbClsGetNextChildObject(&engine_, cursor, 0, &child))
      ids.push_back(child.objectId);
    SUP_IGNORE_STATUS(DtbClsReleaseCursor(cursor));
    return ids;
  }
  static bool Valid(const SVC_GUID& id) { return EntCheckObjectId(&id) == SVC_OK; }

  // 24 bytes: the view at 0 and the instance id at 8.
  std::vector<uint8_t> GetBody(uint64_t view, const SVC_GUID& id) {
    std::vector<uint8_t> body(24);
    Put64(body.data(), view);
    PutId(body, 8, id);
    return body;
  }
  // 132 bytes, with the view at 108 and the instance id at 116. The 108 bytes before them stay
  // zero.
  std::vector<uint8_t> DelBody(uint64_t view, const SVC_GUID& id) {
    std::vector<uint8_t> body(132);
    Put64(body.data() + 108, view);
    PutId(body, 116, id);
    return body;
  }
  // 28 bytes: the view at 0, the object at 8 and the position at 24. Position 0 starts a listing;
  // later calls pass the position from the last reply.
  std::vector<uint8_t> NextBody(uint64_t view, const SVC_GUID& object, uint32_t position) {
    std::vector<uint8_t> body(28);
    Put64(body.data(), view);
    PutId(body, 8, object);
    Put32(body.data() + 24, position);
    return body;
  }
  // 140 bytes: the session handle at 0, the encoded instance from 8 and the object id at 124.
  std::vector<uint8_t> AddBody(uint64_t session, const SVC_GUID& object, const DTBINSTANCE& in) {
    std::vector<uint8_t> body(140);
    Put64(body.data(), session);
    EXPECT_EQ(DtbClsPut_DTBINSTANCE(&in, DTB_INSTANCE_BYTES, body.data() + 8), SVC_OK);
    PutId(body, 124, object);
    return body;
  }
  // 36 bytes, with the time at 16 and the medium at 20; the first 16 stay zero.
  std::vector<uint8_t> OpenBody(const SVC_GUID& medium) {
    std::vector<uint8_t> body(36);
    Put32(body.data() + 16, kSessionTime);
    PutId(body, 20, medium);
    return body;
  }
  // The handle takes the first 8 of the 16 bytes, and the rest stay zero.
  std::vector<uint8_t> CloseBody(uint64_t session) {
    std::vector<uint8_t> body(16);
    Put64(body.data(), session);
    return body;
  }

  // Container below which SessionObjects() looks for sessions. A restart must find the same id
  // again.
  SVC_GUID sessions_{};
  SVC_GUID mediaA_{};
  SVC_GUID mediaB_{};
};

// ---- Object slots ----

TEST_F(InstanceTest, SixteenthGoesToOverflowAndFortySixthToASecondThatStandsFirst) {
  const SVC_GUID object = AddUser("Ada");
  const uint32_t before = Primary(security_).childInsCount;
  const SVC_HANDLE session = Open(mediaA_);
  std::vector<SVC_GUID> ids;
  // 46 is the smallest number that needs two overflow records: 15 ids fill the primary record, 30
  // the first overflow record, and the last one starts another.
  for (uint32_t i = 0; i < 46; ++i) ids.push_back(Add(session, object, mediaA_, 100 + i));
  // The slots are read while the session is still open, so the flush is what brings them to the
  // object's records.
  ASSERT_EQ(Flush(session), SVC_OK);

  const DTBOBJ_PRI primary = Primary(object);
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i)
    EXPECT_TRUE(Same(primary.instanceIds[i], ids[i])) << i;
  // A new overflow record goes in at the head of the chain, so the walk is primary, second, first.
  // The newest id, ids[45], is therefore found in the record that firstOverflow names.
  ASSERT_NE(primary.firstOverflow, DTB_NO_RECORD);
  const DTBOBJ_INS second = Overflow(primary.firstOverflow);
  EXPECT_EQ(second.kind, DTB_KIND_INSTANCE_OVERFLOW);
  EXPECT_TRUE(Same(second.objectId, object));
  EXPECT_TRUE(Same(second.instanceIds[0], ids[45]));
  ASSERT_NE(second.next, DTB_NO_RECORD);
  const DTBOBJ_INS first = Overflow(second.next);
  EXPECT_EQ(first.next, DTB_NO_RECORD);
  // The older record is full and in order: its slot 0 holds ids[15] and its slot 29 holds ids[44].
  for (uint32_t i = 0; i < DTB_OVERFLOW_INSTANCE_SLOTS; ++i)
    EXPECT_TRUE(Same(first.instanceIds[i], ids[15 + i])) << i;

  // Both counts already include all 46 before the close: the object's own, and the one its parent
  // keeps for instances of its children.
  EXPECT_EQ(Count(object), 46u);
  EXPECT_EQ(Primary(security_).childInsCount, before + 46);
  ASSERT_EQ(Close(session), SVC_OK);
}

TEST_F(InstanceTest, SlotOfARemovedSessionIsReusedBeforeAnOverflowRecord) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE first = Open(mediaA_);
  // Fills every slot of the primary record, so that one more id needs either a freed slot or an
  // overflow record.
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i) Add(first, object, mediaA_, 1 + i);
  ASSERT_EQ(Close(first), SVC_OK);
  EXPECT_EQ(Count(object), 15u);

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Medium A is the session's only one, so taking it out leaves none of the 15 instances in use,
    // although this test starts no removal scan.
    ASSERT_EQ(PrvRemoveMediaSessions(&mediaA_), SVC_OK);
  }
  EXPECT_EQ(Count(object), 0u);

  const SVC_HANDLE second = Open(mediaB_);
  const SVC_GUID id = Add(second, object, mediaB_, 500);
  ASSERT_EQ(Close(second), SVC_OK);
  const DTBOBJ_PRI primary = Primary(object);
  // The new id has taken over slot 0 from an id that is no longer in use. Without that reuse it
  // would be the sixteenth id and firstOverflow would name a record.
  EXPECT_TRUE(Same(primary.instanceIds[0], id));
  EXPECT_EQ(primary.firstOverflow, DTB_NO_RECORD);
  EXPECT_EQ(Count(object), 1u);
}

// ---- Records of a session ----

TEST_F(InstanceTest, SixtyEighthEntryStartsARecordNamingTheFullOne) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  std::vector<SVC_GUID> ids;
  // A record holds 67 entries, so ids[0] to ids[66] get indexes 0 to 66 in one record, and ids[67]
  // gets index 0 in the next.
  for (uint32_t i = 0; i < 68; ++i) ids.push_back(Add(session, object, mediaA_, 1 + i));
  const uint32_t full = PrvInstanceRecord(ids[0]);
  EXPECT_EQ(PrvInstanceRecord(ids[66]), full);
  EXPECT_EQ(PrvInstanceEntryIndex(ids[66]), 66u);
  const uint32_t next = PrvInstanceRecord(ids[67]);
  EXPECT_NE(next, full);
  EXPECT_EQ(PrvInstanceEntryIndex(ids[67]), 0u);
  ASSERT_EQ(Close(session), SVC_OK);

  DTB_INSTANCE_HEADER header{};
  PrvGetInstanceHeader(InstanceRecord(next).data(), &header);
  EXPECT_EQ(header.kind, DTB_KIND_INSTANCE);
  // The chain of a session runs backwards: a newer record names the one before it, and its
  // sequence is one higher. The oldest ends the chain with DTB_NO_RECORD and has sequence 0.
  EXPECT_EQ(header.previous, full);
  EXPECT_EQ(header.sequence, 1u);
  PrvGetInstanceHeader(InstanceRecord(full).data(), &header);
  EXPECT_EQ(header.previous, DTB_NO_RECORD);
  EXPECT_EQ(header.sequence, 0u);
  EXPECT_EQ(Count(object), 68u);
}

TEST_F(InstanceTest, EachMediumChangeStartsARecord) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  // The record for A has room for 66 more entries when B comes, and so has B's when A returns. The
  // change of medium alone starts the new records.
  const SVC_GUID onA = Add(session, object, mediaA_, 1);
  const SVC_GUID onB = Add(session, object, mediaB_, 2);
  const SVC_GUID backOnA = Add(session, object, mediaA_, 3);
  ASSERT_EQ(Close(session), SVC_OK);
  EXPECT_NE(PrvInstanceRecord(onA), PrvInstanceRecord(onB));
  EXPECT_NE(PrvInstanceRecord(onB), PrvInstanceRecord(backOnA));
  EXPECT_NE(PrvInstanceRecord(onA), PrvInstanceRecord(backOnA));
  EXPECT_EQ(PrvInstanceMediaIndex(onA), 0u);
  EXPECT_EQ(PrvInstanceMediaIndex(onB), 1u);
  // Coming back to A starts a third record but no third media index: A keeps index 0 in this
  // session, and B keeps 1.
  EXPECT_EQ(PrvInstanceMediaIndex(backOnA), 0u);
  DTBINSTANCE read{};
  ASSERT_EQ(EngineGet(onB, &read), SVC_OK);
  // The medium of an instance is found through the media index, so a mix-up of 0 and 1 would show
  // here as medium A.
  EXPECT_TRUE(Same(read.mediumObjectId, mediaB_));
  EXPECT_EQ(read.location, 2u);
}

// ---- Reading ----

TEST_F(InstanceTest, UnreadableWhileOpenAndReadableAfterClose) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  const SVC_GUID id = Add(session, object, mediaA_, 4242);
  // With the entry written out, the refusal below can only come from the session being open and
  // not from a record that is yet to be stored.
  ASSERT_EQ(Flush(session), SVC_OK);

  auto reply = Request(client, kCmdGetInstance, GetBody(view, id));
  EXPECT_EQ(reply.status, DTB_STATUS_INSTANCE_UNAVAILABLE);
  // The length counts 20 bytes besides the 108 bytes of body, and a refused read answers with the
  // full length too.
  EXPECT_EQ(reply.length, 128u);
  EXPECT_EQ(Count(object), 1u);  // in use all the same

  ASSERT_EQ(Close(session), SVC_OK);
  reply = Request(client, kCmdGetInstance, GetBody(view, id));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.body.size(), 108u);
  DTBINSTANCE read{};
  ASSERT_EQ(DtbClsGet_DTBINSTANCE(reply.body.data(), 108, &read), SVC_OK);
  EXPECT_TRUE(Same(read.instanceId, id));
  EXPECT_TRUE(Same(read.objectId, object));
  // Instance() passes 0x10002, of which the low 16 bits, 2, are stored.
  EXPECT_EQ(read.firstVersion, 2u);
  EXPECT_EQ(read.secondVersion, 7u);
  EXPECT_EQ(read.location, 4242u);
  EXPECT_EQ(read.dataSize, 42420u);
  EXPECT_EQ(read.writerWord1, 11u);
  EXPECT_EQ(read.writerWord2, 12u);
  // Instance() leaves this field zero, so the value is filled in on the server's side and not
  // taken from the writer.
  EXPECT_EQ(read.mediumWord, 0x1234u);
  EXPECT_TRUE(Same(read.mediumObjectId, mediaA_));
  EXPECT_EQ(read.backupTime, kSessionTime);
  ASSERT_EQ(SessionObjects().size(), 1u);
  // The session object's id was never passed to Add(); the read supplies it from the session that
  // owns the record.
  EXPECT_TRUE(Same(read.sessionObjectId, SessionObjects()[0]));
}

TEST_F(InstanceTest, UnreadableMediumKeepsItsSlots) {
  const SVC_GUID dim = AddMedium("dim", DTB_MEDIA_FLAG_UNREADABLE);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(dim);
  const SVC_GUID id = Add(session, object, dim, 9);
  ASSERT_EQ(Close(session), SVC_OK);
  DTBINSTANCE read{};
  EXPECT_EQ(EngineGet(id, &read), DTB_STATUS_INSTANCE_UNAVAILABLE);
  // Being unreadable does not free a slot. If it did, a later instance could take the slot and
  // this one would be lost to the object for good.
  EXPECT_EQ(Count(object), 1u);
}

TEST_F(InstanceTest, NextInstanceListsReadableOnesInSlotOrder) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  std::vector<SVC_GUID> ids;
  // 20 ids are more than the 15 slots of the primary record, so the listing has to carry on into
  // an overflow record.
  for (uint32_t i = 0; i < 20; ++i) ids.push_back(Add(session, object, mediaA_, 1 + i));
  ASSERT_EQ(Close(session), SVC_OK);

  std::vector<SVC_GUID> listed;
  uint32_t position = 0;
  // Bounds the loop in case the position stops advancing; 20 ids and the closing answer need 21
  // rounds.
  for (int guard = 0; guard < 40; ++guard) {
    const auto reply = Request(client, kCmdGetNextInstance, NextBody(view, object, position));
    ASSERT_EQ(reply.length, 132u);
    // The position is taken before the status is looked at, because the last reply carries one as
    // well: DTB_NO_RECORD, the mark for the end.
    position = Get32(reply.body.data());
    if (reply.status != SVC_OK) {
      EXPECT_EQ(reply.status, SVC_NOT_FOUND) << listed.size();
      break;
    }
    listed.push_back(GetId(reply.body.data() + 4));
  }
  EXPECT_EQ(position, DTB_NO_RECORD);
  ASSERT_EQ(listed.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(Same(listed[i], ids[i])) << i;

  // Sending the end mark back must answer not found again and must not start the listing from the
  // first slot.
  const auto done = Request(client, kCmdGetNextInstance, NextBody(view, object, DTB_NO_RECORD));
  EXPECT_EQ(done.status, SVC_NOT_FOUND);
}

// ---- Ids from clients ----

TEST_F(InstanceTest, BadIdsAnswer1004AndChangeNothing) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  const SVC_GUID good = Add(session, object, mediaA_, 1);
  ASSERT_EQ(Close(session), SVC_OK);

  // A record of another kind in the instance file.
  uint32_t foreignRecord = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateInstanceRecord(&engine_, &foreignRecord), SVC_OK);
    std::vector<uint8_t> foreign(DTB_INSTANCE_RECORD_BYTES, 0);
    // The kind is the first word of a record, so this word alone makes the record foreign; the
    // rest stays zero.
    Put32(foreign.data(), 0x67110005);
    ASSERT_EQ(DtbClsWriteInstanceRecord(&engine_, foreignRecord, foreign.data()), SVC_OK);
  }

  struct Case {
    const char* name;
    SVC_GUID id;
  };
  // Each case starts from the good id, which is entry 0 with media index 0, and spoils one part.
  // Entry 67 is one past the last index, 66. Media index 100 sits in the high half of the second
  // word, so 100 << 16 keeps entry 0. The third word belongs to the session key, and flipping its
  // lowest bit makes it another session's.
  const uint32_t record = PrvInstanceRecord(good);
  const Case cases[] = {
      {"entry index 67", SVC_GUID{{record, 67, good.data[2], good.data[3]}}},
      {"media index 100", SVC_GUID{{record, 100u << 16, good.data[2], good.data[3]}}},
      {"foreign kind", SVC_GUID{{foreignRecord, 0, good.data[2], good.data[3]}}},
      {"foreign session key", SVC_GUID{{record, 0, good.data[2] ^ 1, good.data[3]}}},
  };
  const std::vector<uint8_t> recordBefore = InstanceRecord(record);
  // The primary record is encoded to bytes so that one comparison covers all its fields, whichever
  // of them a wrong delete might touch.
  const std::vector<uint8_t> objectBefore = [&] {
    DTBOBJ_PRI primary = Primary(object);
    std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES);
    EXPECT_EQ(PrvPutPrimary(primary, bytes.data()), SVC_OK);
    return bytes;
  }();
  // A bad id is the client's mistake and no sign of damage in the catalog, so none of the eight
  // requests may raise the number of repair requests.
  const uint32_t repairs = PrvGetRepairRequests();
  for (const Case& c : cases) {
    EXPECT_EQ(Request(client, kCmdGetInstance, GetBody(view, c.id)).status, DTB_STATUS_BAD_OBJECT)
        << c.name;
    EXPECT_EQ(Request(client, kCmdDelInstance, DelBody(view, c.id)).status, DTB_STATUS_BAD_OBJECT)
        << c.name;
  }
  EXPECT_EQ(InstanceRecord(record), recordBefore);
  std::vector<uint8_t> objectAfter(DTB_OBJECT_RECORD_BYTES);
  ASSERT_EQ(PrvPutPrimary(Primary(object), objectAfter.data()), SVC_OK);
  EXPECT_EQ(objectAfter, objectBefore);
  EXPECT_EQ(PrvGetRepairRequests(), repairs);
  // The good id shares its record with three of the bad ones and must still be readable after
  // their deletes were refused.
  EXPECT_EQ(Request(client, kCmdGetInstance, GetBody(view, good)).status, SVC_OK);
}

TEST_F(InstanceTest, DeletedEntryAnswers64AndDamagedOne1408WithARepair) {
  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  const SVC_GUID kept = Add(session, object, mediaA_, 1);
  const SVC_GUID gone = Add(session, object, mediaA_, 2);
  ASSERT_EQ(Close(session), SVC_OK);
  // Taken after both adds and the close, so one delete must lower it by exactly one.
  const uint32_t parentBefore = Primary(security_).childInsCount;

  EXPECT_EQ(Request(client, kCmdDelInstance, DelBody(view, gone)).status, SVC_OK);
  EXPECT_EQ(Count(object), 1u);
  EXPECT_EQ(Primary(security_).childInsCount, parentBefore - 1);
  const uint32_t repairs = PrvGetRepairRequests();
  // The id still names an existing record and a valid index, so the answer is not found and not a
  // bad object.
  EXPECT_EQ(Request(client, kCmdGetInstance, GetBody(view, gone)).status, SVC_NOT_FOUND);
  // Deleting twice answers SVC_OK both times, but the second call must not count down again; the
  // parent's number stays at one less.
  EXPECT_EQ(Request(client, kCmdDelInstance, DelBody(view, gone)).status, SVC_OK);
  EXPECT_EQ(Primary(security_).childInsCount, parentBefore - 1);
  EXPECT_EQ(PrvGetRepairRequests(), repairs);

  // A zero media position in a live entry is damage.
  std::vector<uint8_t> record = InstanceRecord(PrvInstanceRecord(kept));
  DTB_INSTANCE_ENTRY entry{};
  PrvGetInstanceEntry(record.data(), PrvInstanceEntryIndex(kept), &entry);
  // Decodes the entry, changes this one field and encodes it again, so that everything else in the
  // record stays valid and the damage can only be the zero position.
  entry.position = 0;
  PrvPutInstanceEntry(entry, PrvInstanceEntryIndex(kept), record.data());
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsWriteInstanceRecord(&engine_, PrvInstanceRecord(kept), record.data()), SVC_OK);
  }
  EXPECT_EQ(Request(client, kCmdGetInstance, GetBody(view, kept)).status,
            DTB_STATUS_INSTANCE_DAMAGED);
  // One damaged read asks for one repair, unlike the deleted entry above, which asked for none.
  EXPECT_EQ(PrvGetRepairRequests(), repairs + 1);
}

TEST_F(InstanceTest, DeleteNeedsTheDeleteRightAndReadsTheVisibleOne) {
  uint64_t readerView = 0;
  // These rights are enough for reading but not for deleting. The second client has no rights at
  // all, so even the listing is refused to it.
  const SVC_HANDLE reader = Client(0x01, &readerView);
  uint64_t blindView = 0;
  const SVC_HANDLE blind = Client(0, &blindView);
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  const SVC_GUID id = Add(session, object, mediaA_, 1);
  ASSERT_EQ(Close(session), SVC_OK);
  EXPECT_EQ(Request(reader, kCmdGetInstance, GetBody(readerView, id)).status, SVC_OK);
  EXPECT_EQ(Request(reader, kCmdDelInstance, DelBody(readerView, id)).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Request(blind, kCmdGetInstance, GetBody(blindView, id)).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Request(blind, kCmdGetNextInstance, NextBody(blindView, object, 0)).status,
            DTB_STATUS_NO_RIGHTS);
  // The refused delete must not have touched the entry.
  EXPECT_EQ(Count(object), 1u);
}

// ---- Sessions over requests ----

TEST_F(InstanceTest, SessionHandleBelongsToTheConnectionThatOpenedIt) {
  uint64_t view = 0;
  const SVC_HANDLE owner = Client(store_fixture::kFullRights, &view);
  // Has the same full rights as the owner, so the refusals below come from the handle's owner and
  // not from missing rights.
  const SVC_HANDLE other = Client(store_fixture::kFullRights);
  const SVC_GUID object = AddUser("Ada");

  auto reply = Request(owner, kCmdOpenSession, OpenBody(mediaA_));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, 56u);
  // The reply starts with the session handle as 64 bits, and AddBody() and CloseBody() send it
  // back in that form.
  const uint64_t session = Get64(reply.body.data());

  const DTBINSTANCE instance = Instance(mediaA_, 77);
  EXPECT_EQ(Request(other, kCmdAddInstance, AddBody(session, object, instance)).status,
            DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(Request(other, kCmdCloseSession, CloseBody(session)).status, DTB_STATUS_NO_RIGHTS);

  // Also shows that the refused close from the other connection left the session open, since the
  // owner can still add to it.
  reply = Request(owner, kCmdAddInstance, AddBody(session, object, instance));
  ASSERT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.length, 160u);
  const SVC_GUID id = GetId(reply.body.data());
  EXPECT_EQ(Request(owner, kCmdCloseSession, CloseBody(session)).status, SVC_OK);
  DTBINSTANCE read{};
  ASSERT_EQ(EngineGet(id, &read), SVC_OK);
  EXPECT_EQ(read.location, 77u);

  SVC_HANDLE anonymous = 0;
  // A connection allocated directly, without the steps Client() takes, is refused when it tries to
  // open a session.
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &anonymous), SVC_OK);
  EXPECT_EQ(Request(anonymous, kCmdOpenSession, OpenBody(mediaA_)).status, DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(PrvReleaseConnection(anonymous), SVC_OK);
}

// ---- Retiring media and removing sessions ----

TEST_F(InstanceTest, SessionIsMarkedWhenItsLastMediumGoesAndTheScanRemovesIt) {
  const SVC_GUID object = AddUser("Ada");
  const uint32_t parentBefore = Primary(security_).childInsCount;
  const SVC_HANDLE session = Open(mediaA_);
  std::vector<SVC_GUID> ids;
  // Alternating the media makes every entry a change of medium, so the 70 entries take 70 records:
  // 35 for A and 35 for B.
  for (uint32_t i = 0; i < 70; ++i)
    ids.push_back(Add(session, object, i % 2 == 0 ? mediaA_ : mediaB_, 1 + i));
  ASSERT_EQ(Close(session), SVC_OK);
  EXPECT_EQ(Primary(security_).childInsCount, parentBefore + 70);
  ASSERT_EQ(SessionObjects().size(), 1u);
  const SVC_GUID sessionId = SessionObjects()[0];

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvRemoveMediaSessions(&mediaA_), SVC_OK);
  }
  // otherInfo[0] is the mark for removal. It stays 0 as long as one medium is left, and B still
  // is.
  EXPECT_EQ(Read(sessionId).otherInfo[0], 0u);
  EXPECT_EQ(Count(object), 35u);  // those on B stay in use

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvRemoveMediaSessions(&mediaB_), SVC_OK);
  }
  EXPECT_EQ(Read(sessionId).otherInfo[0], 1u);
  // The count falls to 0 before any scan is asked for; the mark and the taken-out media are enough
  // for the ids to be out of use.
  EXPECT_EQ(Count(object), 0u);

  const uint32_t records = SessionProperty(sessionId).recordCount;
  EXPECT_EQ(records, 70u);
  // The number of scans is read before the tick. Read after it, a scan that had already finished
  // would be in the number, and the wait would look for one more.
  const uint32_t scans = PrvGetSessionScans();
  ASSERT_EQ(PrvSessionDeletionTick(), SVC_OK);
  ASSERT_EQ(PrvWaitSessionScans(scans, 60000), SVC_OK);
  EXPECT_TRUE(SessionObjects().empty());
  // The parent's count is back where it was before the 70 instances.
  EXPECT_EQ(Primary(security_).childInsCount, parentBefore);
  // Its records were released: the file hands them out again.
  std::vector<uint32_t> released;
  for (const SVC_GUID& id : ids) released.push_back(PrvInstanceRecord(id));
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  // The 70 instances had 70 different records, so each of the 70 allocations must return one of
  // them; a number outside the list would mean that a record was not released. The guard is held
  // over the whole loop so that nothing else takes a record in between.
  for (size_t i = 0; i < released.size(); ++i) {
    uint32_t record = DTB_NO_RECORD;
    ASSERT_EQ(DtbClsAllocateInstanceRecord(&engine_, &record), SVC_OK);
    EXPECT_NE(std::find(released.begin(), released.end(), record), released.end()) << record;
  }
}

// A client deleting the media goes through the media class, which takes them out of their
// sessions first: the session is marked once its last medium is gone, the scan frees it, and
// the object's slots take new instances without an overflow record.
TEST_F(InstanceTest, DeletingBothMediaMarksTheSessionAndTheScanFreesItsSlots) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  // 15 ids fill the primary record exactly, with 8 on A and 7 on B.
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i)
    Add(session, object, i % 2 == 0 ? mediaA_ : mediaB_, 1 + i);
  ASSERT_EQ(Close(session), SVC_OK);
  ASSERT_EQ(SessionObjects().size(), 1u);
  const SVC_GUID sessionId = SessionObjects()[0];

  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  const auto deleteBody = [&](const SVC_GUID& id) {
    // 28 bytes: the view at 0 and the object id at 12, with the 4 bytes between them left zero.
    std::vector<uint8_t> body(28);
    Put64(body.data(), view);
    PutId(body, 12, id);
    return body;
  };
  constexpr uint32_t kCmdDeleteObject = 8;
  ASSERT_EQ(Request(client, kCmdDeleteObject, deleteBody(mediaA_)).status, SVC_OK);
  EXPECT_EQ(Read(sessionId).otherInfo[0], 0u) << "medium B still holds the session";
  ASSERT_EQ(Request(client, kCmdDeleteObject, deleteBody(mediaB_)).status, SVC_OK);
  EXPECT_FALSE(Exists(mediaA_));
  EXPECT_FALSE(Exists(mediaB_));
  EXPECT_EQ(Read(sessionId).otherInfo[0], 1u) << "marked for removal";
  EXPECT_EQ(Count(object), 0u);

  const uint32_t scans = PrvGetSessionScans();
  ASSERT_EQ(PrvSessionDeletionTick(), SVC_OK);
  ASSERT_EQ(PrvWaitSessionScans(scans, 60000), SVC_OK);
  EXPECT_TRUE(SessionObjects().empty());

  // A and B no longer exist, so the next session needs a medium of its own.
  const SVC_GUID mediaC = AddMedium("C");
  const SVC_HANDLE next = Open(mediaC);
  std::vector<SVC_GUID> ids;
  for (uint32_t i = 0; i < DTB_PRIMARY_INSTANCE_SLOTS; ++i)
    ids.push_back(Add(next, object, mediaC, 100 + i));
  ASSERT_EQ(Close(next), SVC_OK);
  const DTBOBJ_PRI primary = Primary(object);
  // 15 new ids fit into the primary record only if all 15 old ones gave up their slots; a single
  // one left over would push a new id into an overflow record.
  EXPECT_EQ(primary.firstOverflow, DTB_NO_RECORD) << "the freed slots were taken again";
  // Each id is searched for among all slots, since the order in which freed slots are taken again
  // does not matter here.
  for (const SVC_GUID& id : ids)
    EXPECT_NE(std::find_if(std::begin(primary.instanceIds), std::end(primary.instanceIds),
                           [&](const SVC_GUID& slot) { return Same(slot, id); }),
              std::end(primary.instanceIds));
  EXPECT_EQ(Count(object), uint32_t{DTB_PRIMARY_INSTANCE_SLOTS});
}

TEST_F(InstanceTest, ParentCountsSaturateAtZeroOnRemoval) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  for (uint32_t i = 0; i < 3; ++i) Add(session, object, mediaA_, 1 + i);
  ASSERT_EQ(Close(session), SVC_OK);
  DTBOBJ_PRI parent = Primary(security_);
  // Sets the parent's count below the truth: three instances are about to go, but it holds 1.
  // Plain unsigned subtraction would give 1 - 3 = 4294967294, so the count has to stop at 0.
  parent.childInsCount = 1;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsWritePrimary(&engine_, &security_, &parent), SVC_OK);
    ASSERT_EQ(PrvRemoveMediaSessions(&mediaA_), SVC_OK);
  }
  const uint32_t scans = PrvGetSessionScans();
  ASSERT_EQ(PrvSessionDeletionTick(), SVC_OK);
  ASSERT_EQ(PrvWaitSessionScans(scans, 60000), SVC_OK);
  EXPECT_EQ(Primary(security_).childInsCount, 0u);
}

// ---- Restart ----

TEST_F(InstanceTest, OpenSessionAtStopIsLoadedClosedWithItsWrittenInstances) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_HANDLE session = Open(mediaA_);
  std::vector<SVC_GUID> ids;
  // 67 entries fill the first record, and the 5 after them start a second one that is still partly
  // empty when the catalog stops.
  for (uint32_t i = 0; i < 67; ++i) ids.push_back(Add(session, object, mediaA_, 1 + i));
  for (uint32_t i = 0; i < 5; ++i) ids.push_back(Add(session, object, mediaA_, 100 + i));
  // The session is still open here, so the stop itself has to write the 5 entries of the unfilled
  // record and let go of the session handle.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_DTB_SESSION), 0u);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The request belongs to the run of the catalog that has ended, so it is fetched anew before any
  // helper uses engine_.
  engine_ = DtbGlobals().globalRequest;
  ASSERT_TRUE(store_fixture::Same(DtbWellKnownIds().sessions, sessions_));

  EXPECT_EQ(Count(object), 72u);
  // Instances of an open session cannot be read, so 72 successful reads show that the session came
  // back closed.
  for (const SVC_GUID& id : ids) {
    DTBINSTANCE read{};
    EXPECT_EQ(EngineGet(id, &read), SVC_OK);
  }
}

}  // namespace

// ---- A killed service ----

// The child runs the catalog, closes one session of 20 instances and leaves a second open with
// one written record of 67 and 40 entries not yet written, reports the ids and waits to be
// killed. The parent then starts the catalog on the same files.
class InstanceCrashTest : public InstanceTest {
 protected:
  static constexpr uint32_t kClosed = 20;
  static constexpr uint32_t kWritten = DTB_INSTANCE_ENTRIES;
  // Fewer than the 67 entries of a record, so these never fill one and stay in the session's
  // memory.
  static constexpr uint32_t kUnwritten = 40;
  // Bounds both sides: each wait of the parent for the report, and the child's wait for its end.
  static constexpr int kReportWaitMs = 120000;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The fork comes before either process starts a catalog, because a forked child gets only the
    // thread that called fork and could not use a service that was already running.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunChild(fds[1]);
    }
    // The parent must give up its own write end. Otherwise a child that died early would not show
    // as the end of the pipe, and the read would wait for its full limit.
    close(fds[1]);
    std::string report;
    const bool reported = ReadReport(fds[0], &report);
    // The kill and the wait come before any check of the report, so that a failed report leaves no
    // child behind.
    kill(child, SIGKILL);
    int waitStatus = 0;
    ASSERT_EQ(waitpid(child, &waitStatus, 0), child);
    close(fds[0]);
    ASSERT_TRUE(reported) << "the child gave no report";
    // A child that left through _exit(1) fails here. The test counts only if the process was cut
    // off by the signal.
    ASSERT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL);
    ASSERT_EQ(
        std::sscanf(report.c_str(), "%x %x %x %x %x %x %x %x", &object_.data[0], &object_.data[1],
                    &object_.data[2], &object_.data[3], &childSessions_.data[0],
                    &childSessions_.data[1], &childSessions_.data[2], &childSessions_.data[3]),
        8);
    // The child's install tree goes; its catalog files stay for this start.
    for (const auto& entry : std::filesystem::directory_iterator(tree_.path()))
      if (entry.path().filename() != "database") std::filesystem::remove_all(entry.path());
    // The container was made by the child's catalog, so this process does not know its id and sets
    // it before the start on the same files.
    DtbWellKnownIds().sessions = childSessions_;
    // Read before the start, so that a repair asked for while the catalog loads is noticed too.
    repairsBefore_ = PrvGetRepairRequests();
    // Goes to the base directly, because InstanceTest::SetUp() would add media to the catalog
    // under test. mediaA_ and mediaB_ therefore stay null in the parent.
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    engine_ = DtbGlobals().globalRequest;
  }

  [[noreturn]] void RunChild(int out) {
    InstanceTest::SetUp();
    // Test failures in the child do not reach the parent's results. The child leaves without a
    // report instead, and _exit skips any orderly shutdown.
    if (HasFailure()) _exit(1);
    const SVC_GUID object = AddUser("Ada");
    const SVC_HANDLE closed = Open(mediaA_);
    for (uint32_t i = 0; i < kClosed; ++i) Add(closed, object, mediaA_, 1 + i);
    if (Close(closed) != SVC_OK) _exit(1);
    const SVC_HANDLE open = Open(mediaB_);
    for (uint32_t i = 0; i < kWritten; ++i) Add(open, object, mediaB_, 100 + i);
    // What the caches hold reaches the files, as the catalog's write-back does in time; the
    // entries after it exist only in the session.
    if (SvcFlushAllRecordCaches() != SVC_OK) _exit(1);
    for (uint32_t i = 0; i < kUnwritten; ++i) Add(open, object, mediaB_, 500 + i);
    // The object file's cache may be written back at any time, the open record still unwritten.
    if (SvcFlushRecordCache(DtbGlobals().fileObject) != SVC_OK) _exit(1);
    if (HasFailure()) _exit(1);
    char line[160];
    const int length =
        std::snprintf(line, sizeof line, "%x %x %x %x %x %x %x %x\n", object.data[0],
                      object.data[1], object.data[2], object.data[3], sessions_.data[0],
                      sessions_.data[1], sessions_.data[2], sessions_.data[3]);
    if (write(out, line, static_cast<size_t>(length)) != length) _exit(1);
    // No events are asked for, so this serves as a wait, which also ends early if the parent's end
    // of the pipe closes.
    pollfd never{out, 0, 0};
    poll(&never, 1, kReportWaitMs);  // bounded: the parent kills long before
    _exit(1);
  }

  static bool ReadReport(int in, std::string* report) {
    // The report may arrive in pieces, so chunks are gathered until the newline. A timeout, an
    // error or a pipe closed before that gives false.
    for (;;) {
      pollfd ready{in, POLLIN, 0};
      if (poll(&ready, 1, kReportWaitMs) != 1) return false;
      char chunk[256];
      const ssize_t got = read(in, chunk, sizeof chunk);
      if (got <= 0) return false;
      report->append(chunk, static_cast<size_t>(got));
      if (report->find('\n') != std::string::npos) return true;
    }
  }

  // Every id in the object's slots, in slot order.
  std::vector<SVC_GUID> Slots(const SVC_GUID& object) {
    // Reads the raw slots without asking whether an id is in use, unlike Count(). A slot that
    // names a lost entry therefore shows up here.
    std::vector<SVC_GUID> slots;
    const DTBOBJ_PRI primary = Primary(object);
    for (const SVC_GUID& id : primary.instanceIds)
      if (SvcIsNullGuid(&id) == 0) slots.push_back(id);
    // Ends the walk if damaged links make the chain run in a circle.
    uint32_t guard = 0;
    for (uint32_t next = primary.firstOverflow; next != DTB_NO_RECORD && ++guard < 100;) {
      const DTBOBJ_INS overflow = Overflow(next);
      for (const SVC_GUID& id : overflow.instanceIds)
        if (SvcIsNullGuid(&id) == 0) slots.push_back(id);
      next = overflow.next;
    }
    return slots;
  }

  SVC_GUID object_{};
  SVC_GUID childSessions_{};
  uint32_t repairsBefore_ = 0;
};

TEST_F(InstanceCrashTest, KilledWithUnwrittenEntriesRestartsWithoutDanglingSlotsOrRepair) {
  DtbWellKnownIds().sessions = childSessions_;
  DTBOBJ_PRI primary{};
  uint32_t found{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    found = DtbClsReadPrimary(&engine_, &object_, &primary);
  }
  ASSERT_EQ(found, SVC_OK);
  const std::vector<SVC_GUID> slots = Slots(object_);
  // 127 ids were added, but only 20 + 67 = 87 have an entry in the files. The start must have
  // cleared the 40 slots whose entries died with the process.
  EXPECT_EQ(slots.size(), kClosed + kWritten);
  for (const SVC_GUID& id : slots) {
    DTBINSTANCE read{};
    // The second session was open at the kill and never closed by its writer, so its 67 instances
    // are readable only because the start loads it as closed.
    EXPECT_EQ(EngineGet(id, &read), SVC_OK)
        << PrvInstanceRecord(id) << "/" << PrvInstanceEntryIndex(id);
    EXPECT_TRUE(Same(read.objectId, object_));
  }
  EXPECT_EQ(Count(object_), kClosed + kWritten);

  uint64_t view = 0;
  const SVC_HANDLE client = Client(store_fixture::kFullRights, &view);
  uint32_t listed = 0;
  uint32_t position = 0;
  // Allows 254 rounds, well above the 87 ids and the closing answer, so a listing that does not
  // advance ends in a failed count and not in a hang.
  for (uint32_t guard = 0; guard < 2 * (kClosed + kWritten + kUnwritten); ++guard) {
    const auto reply = Request(client, kCmdGetNextInstance, NextBody(view, object_, position));
    position = Get32(reply.body.data());
    if (reply.status != SVC_OK) {
      EXPECT_EQ(reply.status, SVC_NOT_FOUND);
      break;
    }
    ++listed;
  }
  EXPECT_EQ(listed, kClosed + kWritten);
  // Entries lost in a kill are an expected state and not damage, so neither the start nor the
  // reads above may ask for a repair.
  EXPECT_EQ(PrvGetRepairRequests(), repairsBefore_);
}
