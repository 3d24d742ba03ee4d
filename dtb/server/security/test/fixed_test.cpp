// The catalog's fixed objects: what a fresh start creates, that a second start finds it all
// again and creates nothing, that a lost fixed container comes back with a new id, and the
// administrator's password that the set-up stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conn_int.h"
#include "dbsxfixed_int.h"
#include "dbsxlogin_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpwd_int.h"
#include "dbsxrec_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "server_fixture.h"
#include "sup/bytes.h"
#include "sup/event.h"
#include "sup/index.h"
#include "sup/message.h"

namespace {

namespace fs = std::filesystem;
using server_fixture::ServerTest;
using Slot = SVC_GUID DTB_WELL_KNOWN_IDS::*;

constexpr char kLoading[] = "Dtb: Loading media server objects";
constexpr char kCreating[] = "Dtb: Creating media server objects";
// A low iteration count keeps password digests quick. The text ends with a newline because each
// test's own settings are appended directly to it.
constexpr char kFastDigests[] = "passwordIterations=1000\n";

// One expected container. The slots are member pointers, not ids, because the ids exist only after
// a start has filled the well-known table.
struct Container {
  const char* name;
  Slot id;
  uint32_t classId;
  Slot parent;  // null: no parent
  uint32_t nameMessage;
  bool hidden;
};

// Six containers lie below control, which is the only hidden one, and the rest below the root. The
// second-start test also relies on the position: it pairs the i-th saved id with the i-th row.
const Container kContainers[] = {
    {"root", &DTB_WELL_KNOWN_IDS::root, 0x180, nullptr, 0x1E009F, false},
    {"templates", &DTB_WELL_KNOWN_IDS::templates, 0x200, &DTB_WELL_KNOWN_IDS::root, 0x1E00A6,
     false},
    {"control", &DTB_WELL_KNOWN_IDS::control, 0x230, &DTB_WELL_KNOWN_IDS::root, 0x1E00A9, true},
    {"nodes", &DTB_WELL_KNOWN_IDS::nodes, 0x230, &DTB_WELL_KNOWN_IDS::control, 0x1E00AA, false},
    {"inventory", &DTB_WELL_KNOWN_IDS::inventory, 0x230, &DTB_WELL_KNOWN_IDS::control, 0x1E00B2,
     false},
    {"devices", &DTB_WELL_KNOWN_IDS::devices, 0x230, &DTB_WELL_KNOWN_IDS::control, 0x1E00B3, false},
    {"loaders", &DTB_WELL_KNOWN_IDS::loaders, 0x230, &DTB_WELL_KNOWN_IDS::control, 0x1E00B4, false},
    {"sessions", &DTB_WELL_KNOWN_IDS::sessions, 0x230, &DTB_WELL_KNOWN_IDS::control, 0x1E00B5,
     false},
    {"crypto drivers", &DTB_WELL_KNOWN_IDS::cryptoDrivers, 0x230, &DTB_WELL_KNOWN_IDS::control,
     0x1E00B6, false},
    {"home", &DTB_WELL_KNOWN_IDS::home, 0x300, &DTB_WELL_KNOWN_IDS::root, 0x1E00A0, false},
    {"network", &DTB_WELL_KNOWN_IDS::network, 0x401, &DTB_WELL_KNOWN_IDS::root, 0x1E00A4, false},
    {"security", &DTB_WELL_KNOWN_IDS::security, 0x270, &DTB_WELL_KNOWN_IDS::root, 0x1E00A5, false},
    {"tasks", &DTB_WELL_KNOWN_IDS::tasks, 0x210, &DTB_WELL_KNOWN_IDS::root, 0x1E00AE, false},
    {"printers", &DTB_WELL_KNOWN_IDS::printers, 0x290, &DTB_WELL_KNOWN_IDS::root, 0x1E00B0, false},
    {"reports", &DTB_WELL_KNOWN_IDS::reports, 0x2A2, &DTB_WELL_KNOWN_IDS::root, 0x1E00B1, false},
};

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

bool Valid(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// SetUp prepares a node but starts no catalog, so each test decides when StartCatalog runs and
// what happened before it. Afterwards the helpers read back what the start left: Find goes through
// the object index, while Primary and Property read by id. Each of these takes the database lock
// itself, and tests that lock directly do so in a short block of their own.
class FixedObjectsTest : public ServerTest {
 protected:
  void SetUp() override { SetUpWith(""); }

  // Settings must be in the profile before the node is set up, so derived fixtures override SetUp
  // and call this with their own lines.
  void SetUpWith(const std::string& configuration) {
    SetUpNode(true, kFastDigests + configuration);
    // A fatal assertion inside SetUpNode only leaves that function, so its failure has to be
    // looked for here.
    if (HasFatalFailure()) return;
    // The well-known ids are shared by the whole process; they are cleared so that ids from an
    // earlier test cannot pass for ones this start has found.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  void TearDown() override {
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    ServerTest::TearDown();
  }

  const _tagDTBRQU* Engine() { return &DtbGlobals().globalRequest; }

  // The object below the parent with the class and name, through the object index; an
  // invalid id when there is none.
  SVC_GUID Find(const SVC_GUID& parent, uint32_t classId, const char* name, bool container) {
    _tagDTBOBJECT key{};
    key.parentObjectId = parent;
    key.classId = classId;
    // The container flag is part of what the key is built from, so callers must say whether they
    // look for a container.
    key.flags = container ? uint32_t{DTB_OBJECT_FLAG_CONTAINER} : 0u;
    // The key is zeroed above and the last byte is left alone, so even a name that fills the field
    // stays terminated.
    std::strncpy(key.name, name, sizeof key.name - 1);
    uint8_t bytes[SVC_INDEX_MAX_KEY] = {};
    uint32_t length = 0;
    EXPECT_EQ(PrvBuildObjectKey(key, bytes, &length), SVC_OK);
    uint32_t record = 0;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_GUID id{};
    if (SvcFindKey(DtbGlobals().indexObject, bytes, &record) == SVC_OK) {
      SVC_GUID any{};
      // The index gives only a record number, while a full id also holds the serial number. An id
      // with the any-serial value is enough to read the primary; the real id is then formed from
      // the serial found there. If either step fails, the zeroed id is returned.
      SUP_IGNORE_STATUS(DtbClsSetRecordId(record, DTB_ANY_SERIAL, &any));
      DTBOBJ_PRI primary{};
      if (DtbClsReadPrimary(Engine(), &any, &primary) == SVC_OK)
        SUP_IGNORE_STATUS(DtbClsSetRecordId(record, primary.serialNumber, &id));
    }
    return id;
  }

  DTBOBJ_PRI Primary(const SVC_GUID& id) {
    DTBOBJ_PRI primary{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsReadPrimary(Engine(), &id, &primary), SVC_OK);
    return primary;
  }

  std::vector<uint8_t> Property(const SVC_GUID& id, uint32_t propertyId, uint32_t length) {
    // The length must be the one the property is stored with, as each caller passes the full size
    // and reads from offset 0.
    std::vector<uint8_t> data(length);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetProperty(Engine(), &id, propertyId, length, 0, data.data()), SVC_OK)
        << std::hex << propertyId;
    return data;
  }

  // Every key of the object index, in index order.
  std::vector<std::vector<uint8_t>> Keys() {
    std::vector<std::vector<uint8_t>> keys;
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    SVC_HANDLE cursor = 0;
    EXPECT_EQ(SvcAllocateIndexCursor(DtbGlobals().indexObject, &cursor), SVC_OK);
    uint8_t key[SVC_INDEX_MAX_KEY] = {};
    uint32_t value = 0;
    for (uint32_t status = SvcFindFirstIndexKey(cursor, key, &value); status == SVC_OK;
         status = SvcFindNextIndexKey(cursor, key, &value)) {
      // Each entry is copied at the full key size, so that two lists can be compared with a plain
      // ==.
      keys.emplace_back(key, key + DTB_OBJECT_KEY_MAX);
      // Clearing the buffer keeps the tail of a longer key out of a shorter one that follows.
      // Without it, equal indexes could give different lists.
      std::memset(key, 0, sizeof key);
    }
    EXPECT_EQ(SvcReleaseIndexCursor(cursor), SVC_OK);
    return keys;
  }

  // The id is returned by value, so one saved before Restart still holds the old id after the
  // table has been cleared and filled again.
  SVC_GUID Known(Slot slot) { return DtbWellKnownIds().*slot; }

  SVC_GUID Group() {
    // The default group and the administrator have no well-known slot; they are found below
    // security by the name in the message catalog.
    return Find(Known(&DTB_WELL_KNOWN_IDS::security), OBJ_GROUP, SvcGetMessagePtr(0x1E0093), false);
  }
  SVC_GUID Administrator() {
    return Find(Known(&DTB_WELL_KNOWN_IDS::security), OBJ_USER, SvcGetMessagePtr(0x2803AD), false);
  }

  uint32_t Restart() {
    const uint32_t stopped = StopCatalog();
    if (stopped != SVC_OK) return stopped;
    // With the table cleared, ids seen after the restart can only come from the new start, not
    // from the one before.
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
    return StartCatalog();
  }

  // The members of a rights assignment set with their rights, in slot order.
  struct Assignment {
    SVC_GUID object;
    uint32_t rights;
  };
  std::vector<Assignment> Assignments(const SVC_GUID& trustee) {
    const std::vector<uint8_t> set = Property(trustee, DTB_PROPERTY_RIGHTS_SET, DTB_SET_BYTES);
    std::vector<Assignment> found;
    for (uint32_t slot = 0; slot < DTB_SET_MEMBERS; ++slot) {
      // Ids and values lie in two separate arrays of the set: slot 2 has its id at byte 32 and its
      // value at DTB_SET_VALUES plus twice DTB_SET_VALUE_BYTES.
      const uint8_t* value = set.data() + DTB_SET_VALUES + DTB_SET_VALUE_BYTES * slot;
      const SVC_GUID member = DtbGetObjectId(set.data() + 16 * slot);
      // Unused slots hold no valid id and are passed over, so positions in the result can differ
      // from slot numbers.
      if (!Valid(member)) continue;
      EXPECT_EQ(bytes::GetU32(value), DTB_SET_NUMBER_KIND) << "slot " << slot;
      found.push_back({member, bytes::GetU32(value + DTB_SET_VALUE_RIGHTS)});
    }
    return found;
  }
};

TEST_F(FixedObjectsTest, AFreshStartCreatesEveryFixedContainerInItsPlace) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The two trace lines tell the paths apart: a catalog without objects is created, an existing
  // one is loaded.
  EXPECT_FALSE(Lines(kCreating, DTB_TRACE).empty());
  EXPECT_TRUE(Lines(kLoading, DTB_TRACE).empty());
  EXPECT_TRUE(DtbIsNewCatalog());
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.name);
    const SVC_GUID id = Known(c.id);
    ASSERT_TRUE(Valid(id));
    const DTBOBJ_PRI primary = Primary(id);
    EXPECT_EQ(primary.classId, c.classId);
    // The root has no parent, and its record must then hold an all-zero parent id.
    const SVC_GUID parent = c.parent != nullptr ? Known(c.parent) : SVC_GUID{};
    EXPECT_TRUE(Same(primary.parentObjectId, parent));
    EXPECT_EQ((primary.flags & DTB_OBJECT_FLAG_HIDDEN) != 0, c.hidden);
    EXPECT_EQ((primary.flags & DTB_OBJECT_FLAG_CONTAINER) != 0, true);
    // Looking the container up by parent, class and name must lead to the id in the table, which
    // shows that index and record agree.
    EXPECT_TRUE(Same(Find(parent, c.classId, SvcGetMessagePtr(c.nameMessage), true), id));
  }
  // The fixed ids of the well-known containers name them.
  SVC_GUID fixed{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The fixed id at offset 3 from the base stands for the security container; the call turns it
    // into the real id.
    EXPECT_EQ(DtbClsGetFixedObjectId(Engine(), DTB_FIXED_ID_BASE + 3, &fixed), SVC_OK);
  }
  EXPECT_TRUE(Same(fixed, Known(&DTB_WELL_KNOWN_IDS::security)));
}

TEST_F(FixedObjectsTest, ANewCatalogGetsTheDefaultGroupWithItsRights) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_GUID group = Group();
  ASSERT_TRUE(Valid(group));
  const std::vector<Assignment> rights = Assignments(group);
  // The order matters, as the rights are compared with the end of the set position by position.
  const std::vector<std::pair<Slot, uint32_t>> expected = {
      {&DTB_WELL_KNOWN_IDS::tasks, 0x34},
      {&DTB_WELL_KNOWN_IDS::printers, 0x34},
      {&DTB_WELL_KNOWN_IDS::reports, 0x34},
      {&DTB_WELL_KNOWN_IDS::security, 0x30},
  };
  // The group class grants the group's rights on its own home first; the set-up's follow.
  ASSERT_GE(rights.size(), expected.size());
  // With one entry for the group's home and four from the set-up, the size is 5 and the comparison
  // starts at index 1.
  const size_t first = rights.size() - expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(Same(rights[first + i].object, Known(expected[i].first))) << i;
    EXPECT_EQ(rights[first + i].rights, expected[i].second) << i;
  }
}

TEST_F(FixedObjectsTest, ANewCatalogGetsThreeReportsWithTheirScriptsScopeAndTexts) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // Each row holds the messages for the report's name, the info texts at bytes 0, 256 and 320, and
  // the script. The numbers are not in sequence: in the first row 0x1E00BE comes before 0x1E00BD.
  const uint32_t rows[3][5] = {{0x1E00BC, 0x1E00BE, 0x1E00BD, 0x1E00BF, 0x1E00C0},
                               {0x1E00C1, 0x1E00C3, 0x1E00C2, 0x1E00C4, 0x1E00C5},
                               {0x1E00C6, 0x1E00C8, 0x1E00C7, 0x1E00C9, 0x1E00CA}};
  for (const auto& row : rows) {
    SCOPED_TRACE(SvcGetMessagePtr(row[0]));
    const SVC_GUID report =
        Find(Known(&DTB_WELL_KNOWN_IDS::reports), OBJ_REPORT, SvcGetMessagePtr(row[0]), false);
    ASSERT_TRUE(Valid(report));
    const std::vector<uint8_t> script = Property(report, 0x20010C00, 1664);
    EXPECT_STREQ(reinterpret_cast<const char*>(script.data()), SvcGetMessagePtr(row[4]));
    const std::vector<uint8_t> scope = Property(report, 0x20010C01, 32);
    EXPECT_TRUE(Same(DtbGetObjectId(scope.data()), SVC_GUID{{0x1002, 0, 0, 0xFFFF0000}}));
    const uint32_t words[] = {2, 1, 1, 10};
    // After the 16-byte id, four words fill the 32 bytes, at offsets 16, 20, 24 and 28.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes::GetU32(scope.data() + 16 + 4 * i), words[i]);
    const std::vector<uint8_t> texts = Property(report, DTB_PROPERTY_INFO_TEXTS, 576);
    EXPECT_STREQ(reinterpret_cast<const char*>(texts.data()), SvcGetMessagePtr(row[1]));
    EXPECT_STREQ(reinterpret_cast<const char*>(texts.data() + 256), SvcGetMessagePtr(row[2]));
    EXPECT_STREQ(reinterpret_cast<const char*>(texts.data() + 320), SvcGetMessagePtr(row[3]));
  }
}

TEST_F(FixedObjectsTest, ANewCatalogGetsTheThreeJobTemplates) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  struct Job {
    uint32_t classId;
    uint32_t nameMessage;
    bool container;
  };
  // Only the first template is a container. Find needs this flag to build the right key, so a
  // wrong value here would look like a missing template.
  const Job jobs[] = {{0x340, 0x280122, true}, {0x342, 0x280123, false}, {0x341, 0x280124, false}};
  for (const Job& job : jobs) {
    EXPECT_TRUE(Valid(Find(Known(&DTB_WELL_KNOWN_IDS::templates), job.classId,
                           SvcGetMessagePtr(job.nameMessage), job.container)))
        << std::hex << job.classId;
  }
}

TEST_F(FixedObjectsTest, TheAdministratorNeedsAPasswordAndHoldsEveryRightOnTheRoot) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_GUID admin = Administrator();
  ASSERT_TRUE(Valid(admin));
  const std::vector<uint8_t> record =
      Property(admin, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  EXPECT_EQ(bytes::GetU32(record.data() + DTB_UR_REQUIRED), 1u);
  // The stored password is text, so a first byte of 0 means it is empty.
  EXPECT_EQ(record[DTB_UR_PASSWORD], 0) << "no initial password is set";
  // Beside what the user class grants every user on its own objects, all rights on the root.
  const std::vector<Assignment> rights = Assignments(admin);
  ASSERT_FALSE(rights.empty());
  // The root assignment is the last one made, so it is looked for at the end, whatever number of
  // entries the user class has put before it.
  EXPECT_TRUE(Same(rights.back().object, Known(&DTB_WELL_KNOWN_IDS::root)));
  EXPECT_EQ(rights.back().rights, 0x7Fu);
  // Without an initial password the first login must set one.
  SVC_HANDLE connection = 0;
  ASSERT_EQ(PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection), SVC_OK);
  PrvSecret empty;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The empty password matches the empty field, yet the login is refused, because the record
    // requires a password.
    EXPECT_EQ(PrvLogin(connection, admin, &empty), DTB_STATUS_PASSWORD_REQUIRED);
  }
  DTB_LOGIN login{};
  // The refusal must also leave the connection without a login.
  EXPECT_EQ(PrvGetConnectionLogin(connection, &login), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(PrvReleaseConnection(connection), SVC_OK);
}

TEST_F(FixedObjectsTest, ASecondStartFindsEverythingAndCreatesNothing) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  std::vector<SVC_GUID> first;
  for (const Container& c : kContainers) first.push_back(Known(c.id));
  // The whole index is saved before the restart. Comparing it afterwards catches an object that
  // was added, lost or made again under another parent, class or name.
  const auto keys = Keys();
  const SVC_GUID group = Group();
  const size_t granted = Assignments(group).size();
  ASSERT_EQ(Restart(), SVC_OK);
  // Only the loading line is checked, since the creating line of the first start is still in the
  // trace.
  EXPECT_FALSE(Lines(kLoading, DTB_TRACE).empty());
  EXPECT_FALSE(DtbIsNewCatalog());
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(Same(Known(kContainers[i].id), first[i])) << kContainers[i].name;
  EXPECT_EQ(Keys(), keys);
  // Granting again could pass the key comparison unnoticed, because rights live in the group's
  // property and not in the object index.
  EXPECT_EQ(Assignments(group).size(), granted) << "the group's rights are not granted again";
}

TEST_F(FixedObjectsTest, ALostFixedContainerComesBackWithANewIdAndNothingElseIsRecreated) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_GUID printers = Known(&DTB_WELL_KNOWN_IDS::printers);
  const SVC_GUID group = Group();
  // The container goes as a delete leaves it: no key, no record.
  const DTBOBJ_PRI primary = Primary(printers);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(PrvDeleteObjectKey(PrvKeyObject(primary, SvcGetMessagePtr(0x1E00B0))), SVC_OK);
    // The last word of the id is the record number.
    ASSERT_EQ(DtbClsReleaseObjectRecord(Engine(), printers.data[3]), SVC_OK);
  }
  // The keys are counted after the delete, so the restart must add exactly one: the container and
  // nothing besides.
  const auto keys = Keys();
  ASSERT_EQ(Restart(), SVC_OK);
  const SVC_GUID again = Known(&DTB_WELL_KNOWN_IDS::printers);
  ASSERT_TRUE(Valid(again));
  // The new container has an id of its own, so the old id does not name it.
  EXPECT_FALSE(Same(again, printers));
  EXPECT_EQ(Primary(again).classId, 0x290u);
  EXPECT_EQ(Keys().size(), keys.size() + 1) << "only the container is made again";
  // A lost container does not turn the catalog into a new one: the default group keeps its id and
  // is not set up a second time.
  EXPECT_TRUE(Same(Group(), group));
}

TEST_F(FixedObjectsTest, TheDomainSecurityWordIsReadAtEveryStart) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(DtbGlobals().domainSecuritySettings.load(), 0u);
  const SVC_GUID root = Known(&DTB_WELL_KNOWN_IDS::root);
  uint8_t word[4];
  bytes::PutU32(word, 1);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The word is written straight to the root's property, which leaves the setting in memory as
    // it was.
    ASSERT_EQ(DtbClsPutProperty(Engine(), &root, DTB_PROPERTY_DOMAIN_SECURITY, 4, 0, word), SVC_OK);
  }
  // The value in memory is forced to 0, so the 1 seen after the restart can only have been read
  // from the property.
  DtbGlobals().domainSecuritySettings.store(0);
  ASSERT_EQ(Restart(), SVC_OK);
  EXPECT_EQ(DtbGlobals().domainSecuritySettings.load(), 1u);
  // The setting belongs to the process and would otherwise carry over into the next test.
  DtbGlobals().domainSecuritySettings.store(0);
}

// The setting has to be in the profile when the catalog is first made, hence a fixture of its own.
class InitialPasswordTest : public FixedObjectsTest {
 protected:
  void SetUp() override { SetUpWith("initialAdminPassword=Tr0ub4dor\n"); }
};

TEST_F(InitialPasswordTest, TheInitialPasswordIsStoredAsADigestAndNeverTraced) {
  ASSERT_EQ(StartCatalog(), SVC_OK);
  const SVC_GUID admin = Administrator();
  ASSERT_TRUE(Valid(admin));
  std::vector<uint8_t> record = Property(admin, DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  const std::string field(reinterpret_cast<const char*>(record.data() + DTB_UR_PASSWORD));
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // field begins with the digest's scheme.
  EXPECT_EQ(field.rfind("$pbkdf2-sha256$", 0), 0u) << field;
  EXPECT_EQ(field.find("Tr0ub4dor"), std::string::npos);
  PrvSecret right;
  ASSERT_EQ(PrvPasswordFromText("Tr0ub4dor", &right), SVC_OK);
  PrvSecret wrong;
  // It differs from the right password only in the case of its first letter, which shows that case
  // counts.
  ASSERT_EQ(PrvPasswordFromText("tr0ub4dor", &wrong), SVC_OK);
  EXPECT_TRUE(PrvPasswordMatches(record.data() + DTB_UR_PASSWORD, right, nullptr));
  EXPECT_FALSE(PrvPasswordMatches(record.data() + DTB_UR_PASSWORD, wrong, nullptr));
  EXPECT_TRUE(Lines("Tr0ub4dor").empty());
}

// The system profile's key lines of the section, as the file on disk holds them.
std::vector<std::string> SectionLines(const fs::path& profile, const std::string& section) {
  std::ifstream in(profile);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
    } else if (inside && !line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

constexpr char kRemoved[] = "initial administrator password was removed from the system profile";

// The end of the kernel's start, which comes after every module's start in a node.
uint32_t CompleteStart() {
  SVC_VARIANT flags{};
  flags.type = SVC_VT_NUMBER;
  return SvcRaiseEvent(SVC_EVENT_STARTUP_COMPLETE, &flags);
}

TEST_F(InitialPasswordTest, TheStoredPasswordLeavesTheProfileAndStillLogsInAfterARestart) {
  const fs::path profile = install_fixture::ConfigDirectory(tree_.path()) / "krconfig.ini";
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The start walks the profile's lines: the setting stays until the start is complete.
  EXPECT_EQ(SectionLines(profile, "configuration").back(), "initialAdminPassword=Tr0ub4dor");
  SUP_IGNORE_STATUS(CompleteStart());
  const std::vector<std::string> left = SectionLines(profile, "configuration");
  for (const std::string& line : left)
    EXPECT_EQ(line.find("initialAdminPassword"), std::string::npos) << line;
  // Removal must take out one line only and leave the neighbouring settings as they were.
  for (const char* kept : {"isDatabaseServer=yes", "passwordIterations=1000"})
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
  EXPECT_EQ(Lines(kRemoved, TRACE_CRITICAL).size(), 1u);
  EXPECT_TRUE(Lines("Tr0ub4dor").empty());

  // The digest stored from it is the catalog's: a restart without the setting keeps it.
  ASSERT_EQ(Restart(), SVC_OK);
  SUP_IGNORE_STATUS(CompleteStart());
  // The trace still holds the first start's line, so a count of 1 means that the second start
  // removed nothing.
  EXPECT_EQ(Lines(kRemoved, TRACE_CRITICAL).size(), 1u) << "nothing is left to remove";
  PrvSecret right;
  ASSERT_EQ(PrvPasswordFromText("Tr0ub4dor", &right), SVC_OK);
  const std::vector<uint8_t> record =
      Property(Administrator(), DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  // With the setting gone from the profile, the password can match only through the digest kept in
  // the catalog.
  EXPECT_TRUE(PrvPasswordMatches(record.data() + DTB_UR_PASSWORD, right, nullptr));
}

TEST_F(FixedObjectsTest, ASettingLeftInTheProfileOfACatalogMadeBeforeGoesAndSetsNothing) {
  const fs::path profile = install_fixture::ConfigDirectory(tree_.path()) / "krconfig.ini";
  ASSERT_EQ(StartCatalog(), SVC_OK);
  SUP_IGNORE_STATUS(CompleteStart());
  EXPECT_TRUE(Lines(kRemoved, TRACE_CRITICAL).empty()) << "the profile had no such setting";
  const std::vector<uint8_t> before =
      Property(Administrator(), DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES);
  // The catalog is stopped and started by hand, not through Restart, because the profile is edited
  // in between.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  std::stringstream text;
  text << std::ifstream(profile).rdbuf();
  std::string lines = text.str();
  const size_t section = lines.find("[configuration]\n");
  ASSERT_NE(section, std::string::npos) << lines;
  // The line goes directly below the header, so it belongs to this section whatever sections
  // follow.
  lines.insert(section + std::strlen("[configuration]\n"), "initialAdminPassword=L4te-one\n");
  // The temporary stream replaces the file and closes at the end of the statement, so the text is
  // on disk before the start reads it.
  std::ofstream(profile) << lines;
  DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  ASSERT_EQ(StartCatalog(), SVC_OK);
  SUP_IGNORE_STATUS(CompleteStart());
  for (const std::string& line : SectionLines(profile, "configuration"))
    EXPECT_EQ(line.find("initialAdminPassword"), std::string::npos) << line;
  EXPECT_EQ(Lines(kRemoved, TRACE_CRITICAL).size(), 1u);
  // The full login record is compared byte by byte, so a change to any field would show, not just
  // one to the password.
  EXPECT_EQ(Property(Administrator(), DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES), before)
      << "a catalog made before takes no initial password";
}

class LongPasswordTest : public FixedObjectsTest {
 protected:
  void SetUp() override { SetUpWith("initialAdminPassword=" + std::string(64, 'p') + "\n"); }
};

TEST_F(LongPasswordTest, AnInitialPasswordTooLongToStoreFailsTheStart) {
  // A password of 64 characters stops the whole start; it is neither cut short nor skipped.
  EXPECT_NE(StartCatalog(), SVC_OK);
  EXPECT_FALSE(Lines("initial administrator password is too long").empty());
  // The refusal is traced, but the text of the password must not appear with it.
  EXPECT_TRUE(Lines(std::string(64, 'p')).empty());
}

}  // namespace
