// Validation and repair of the catalog files: each fault is planted by hand in a small catalog
// made through the engine, and the report or the repaired files are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.h"
#include "dbsxalert_int.h"
#include "dbsxins_int.h"
#include "dbsxval_int.h"
#include "dtb/alert.h"
#include "fault_points.h"
#include "store_fixture.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/record.h"

namespace {

using store_fixture::Get32;
using store_fixture::Put32;
using store_fixture::Same;

constexpr uint32_t kSessionTime = 0x5F000000;
// The tests that follow the name into its further records expect it to fill exactly one, so
// changing the length can break the chain-size checks and the index into NameChain.
constexpr char kLongName[] =
    "A name long enough to need a second record of the object file, beyond the head";

// Tests plant a fault by reading a whole record, changing a few bytes and writing it back below
// the catalog's own logic, so that indexes, links and counters keep their former values. They then
// run the validation or the repair and judge it by the trace lines or by reading the records
// again. The record helpers take the database guard themselves; the tests therefore end their own
// guard blocks before calling them.
class RepairTest : public store_fixture::StoreTest {
 protected:
  // A fatal failure inside the base SetUp only returns from that function, so it has to be checked
  // here before going on. The healing state is cleared because it outlives a test: damage reported
  // by an earlier one would otherwise suppress the single alert that the healing tests count.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    PrvResetHealingNotified();
  }
  // The fault point and the well-known ids are process-wide. An armed pass left behind would fail
  // the repair of a later test, and the database id that one test overwrites would reach the next.
  void TearDown() override {
    fault_points::FailOnly(kDtbRepairPassFault, 0, 0);
    StoreTest::TearDown();
    DtbWellKnownIds() = DTB_WELL_KNOWN_IDS{};
  }

  // The read is given no length, so the size must be the record size of that file. Checks here are
  // EXPECT because ASSERT cannot be used in a function that returns a value; after a failed read
  // the caller still gets a buffer of full size and can index it.
  std::vector<uint8_t> Raw(SVC_HANDLE file, uint32_t record, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(SvcReadRecord(file, record, bytes.data()), SVC_OK);
    }
    return bytes;
  }
  // The write takes no length either, so the bytes must cover a whole record. A failed ASSERT
  // leaves only this helper, not the calling test.
  void PutRaw(SVC_HANDLE file, uint32_t record, const std::vector<uint8_t>& bytes) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(SvcWriteRecord(file, record, bytes.data()), SVC_OK);
  }
  std::vector<uint8_t> Object(uint32_t record) {
    return Raw(DtbGlobals().fileObject, record, DTB_OBJECT_RECORD_BYTES);
  }
  void PutObject(uint32_t record, const std::vector<uint8_t>& bytes) {
    PutRaw(DtbGlobals().fileObject, record, bytes);
  }
  std::vector<uint8_t> Instance(uint32_t record) {
    return Raw(DtbGlobals().fileInstance, record, DTB_INSTANCE_RECORD_BYTES);
  }
  // Replaces the primary record alone. The name index is not touched, so after a changed name or
  // parent the old key still stands and only a repair brings the two together. The last word of an
  // object id is its record number, which is how the place to write is found.
  void WritePrimary(const SVC_GUID& id, const DTBOBJ_PRI& primary) {
    std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES);
    ASSERT_EQ(PrvPutPrimary(primary, bytes.data()), SVC_OK);
    PutObject(id.data[3], bytes);
  }

  // The numbers of the first line that starts with `label` in the latest report.
  std::vector<uint32_t> Figures(const std::string& label) {
    // The trace may hold several reports. Each 79-dash rule empties the collection, so what
    // remains begins at the last rule. A line made of the label and "1 1 0" gives {1, 1, 0}; a
    // label that does not occur gives an empty vector.
    std::vector<std::string> report;
    for (const std::string& line : Lines("", DTB_TRACE)) {
      if (line.find(std::string(79, '-')) != std::string::npos) report.clear();
      report.push_back(line);
    }
    for (const std::string& line : report) {
      if (line.rfind(label, 0) != 0) continue;
      std::vector<uint32_t> numbers;
      unsigned value = 0;
      int used = 0;
      // %u skips leading blanks and %n stores how many characters were consumed without counting
      // as a conversion, so a result of 1 means one more number was read. The loop stops at the
      // first text that is not a number.
      for (const char* at = line.c_str() + label.size();
           std::sscanf(at, "%u%n", &value, &used) == 1; at += used) {
        numbers.push_back(value);
      }
      return numbers;
    }
    return {};
  }
  // Unlike Figures this is not limited to the latest report: a line from an earlier run in the
  // same test also counts, which makes a negative check cover the entire trace so far.
  bool Reported(const std::string& text) { return !Lines(text, DTB_TRACE).empty(); }

  // A session on the medium with one version of the object on each of `records` instance
  // records, the media alternating so each version starts a record; the session's object id.
  SVC_GUID Session(const SVC_GUID& object, const SVC_GUID& mediumA, const SVC_GUID& mediumB,
                   uint32_t records) {
    SVC_HANDLE session = 0;
    SVC_GUID sessionId{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsOpenSession(0, &mediumA, kSessionTime, &session), SVC_OK);
      for (uint32_t i = 0; i < records; ++i) {
        DTBINSTANCE instance{};
        instance.mediumObjectId = i % 2 == 0 ? mediumA : mediumB;
        instance.firstVersion = 0x10002;
        instance.secondVersion = 7;
        instance.location = 100 + i;
        instance.dataSize = 10;
        SVC_GUID id{};
        EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
      }
      // The id is taken from the context while the session is still open, and the context is given
      // back before the close.
      DTB_SESSION_CONTEXT* context = nullptr;
      EXPECT_EQ(PrvGetSession(0, session, &context), SVC_OK);
      if (context != nullptr) {
        sessionId = context->sessionId;
        SUP_IGNORE_STATUS(PrvPutSession(session, context));
      }
      EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
    }
    return sessionId;
  }
  DTB_SESSION_PROPERTY_DATA SessionProperty(const SVC_GUID& sessionId) {
    std::vector<uint8_t> bytes(DTB_SESSION_PROPERTY_BYTES);
    EXPECT_EQ(Get(engine_, sessionId, DTB_SESSION_PROPERTY, &bytes), SVC_OK);
    DTB_SESSION_PROPERTY_DATA property{};
    PrvGetSessionProperty(bytes.data(), &property);
    return property;
  }
  // The session's records from the newest down its chain.
  std::vector<uint32_t> Chain(const SVC_GUID& sessionId) {
    std::vector<uint32_t> chain;
    // Offset 4 of an instance record links to the next older one, so element 0 is the newest
    // record. The limit of 16 ends the walk if a damaged link leads back into the chain; the tests
    // make at most 5 records.
    for (uint32_t link = SessionProperty(sessionId).lastRecord;
         link != DTB_NO_RECORD && chain.size() < 16; link = Get32(&Instance(link)[4])) {
      chain.push_back(link);
    }
    return chain;
  }
};

// ---- Validation ----

TEST_F(RepairTest, ACleanCatalogValidatesWithEqualPrimaryAndKeyCounts) {
  AddUser(kLongName);
  const SVC_GUID medium = AddMedium("Tape");
  Session(AddUser("Ada"), medium, AddMedium("Disk"), 2);

  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
  EXPECT_FALSE(Reported("!!!"));
  EXPECT_FALSE(Reported("The previous"));
  const std::vector<uint32_t> primaries = Figures("   Primary:   ");
  const std::vector<uint32_t> keys = Figures("   Index:     ");
  ASSERT_EQ(primaries.size(), 3u);
  ASSERT_EQ(keys.size(), 3u);
  // The test itself adds two users, two media and one session object, which is already five, so
  // more than four must be counted whatever else the fixture created.
  EXPECT_GT(primaries[0], 4u);
  EXPECT_EQ(primaries[0], keys[0]);
  // The third figure of a line counts the records that failed their check.
  EXPECT_EQ(primaries[2], 0u);
  EXPECT_EQ(keys[2], 0u);
  const std::vector<uint32_t> names = Figures("   Name:      ");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_GE(names[0], 1u) << "the long name's segment";
  EXPECT_EQ(names[1], names[0]);
  EXPECT_EQ(Figures("   Active sessions count            "), std::vector<uint32_t>{1});
  EXPECT_EQ(Figures("   Corrupt sessions count           "), std::vector<uint32_t>{0});
}

TEST_F(RepairTest, AnOrphanNameSegmentFailsItsOwnersCheckAndItsOwn) {
  const SVC_GUID owner = AddUser(kLongName);
  const std::vector<uint32_t> chain = NameChain(owner);
  ASSERT_EQ(chain.size(), 1u);
  std::vector<uint8_t> segment = Object(chain[0]);
  // Only the serial is changed; the record number in the owner id stays right and the owner still
  // links to the segment. The fault is thus met from both sides: by the owner walking its name
  // chain, and by the segment comparing its owner.
  Put32(&segment[4 + 8], Get32(&segment[4 + 8]) ^ 0x55);  // the owner id's serial
  PutObject(chain[0], segment);

  EXPECT_EQ(DtbClsValidateDatabase(), DTB_VAL_FAILED);
  EXPECT_TRUE(
      Reported("        Orphaned name record " + std::to_string(chain[0]) + " in name linkage"));
  EXPECT_TRUE(Reported("        Name record is orphaned.  Does not belong to primary record: " +
                       std::to_string(owner.data[3])));
  EXPECT_EQ(Figures("   # of incorrect name linkages:    "), std::vector<uint32_t>{1});
  EXPECT_EQ(Figures("   Name:      ")[2], 1u);
  EXPECT_TRUE(Reported("!!!Object file is corrupt!!!"));
}

TEST_F(RepairTest, ADeletedRecordOffTheChainRemainsCounted) {
  uint32_t record = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Allocating takes the record out of the engine's hands first. Marking it deleted by hand then
    // leaves it unreachable from the head of the deleted chain, so the walk down the chain never
    // accounts for it and exactly one remains.
    ASSERT_EQ(DtbClsAllocateObjectRecord(&engine_, &record), SVC_OK);
  }
  std::vector<uint8_t> bytes(DTB_OBJECT_RECORD_BYTES);
  Put32(&bytes[0], DTB_VAL_DELETED);
  Put32(&bytes[4], DTB_NO_RECORD);
  PutObject(record, bytes);

  EXPECT_EQ(DtbClsValidateDatabase(), DTB_VAL_FAILED);
  EXPECT_TRUE(Reported("1 deleted records remain"));
  EXPECT_TRUE(Reported("Error in deleted record chain"));
}

TEST_F(RepairTest, AMissingKeyIsAnObjectAndIndexMismatch) {
  const DTBOBJ_PRI primary = Primary(AddUser("Ada"));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Only the key goes, the primary record stays whole. No single record or key is wrong then,
    // and the fault shows only in the comparison of totals: one more primary than keys.
    ASSERT_EQ(PrvDeleteObjectKey(PrvKeyObject(primary, "Ada")), SVC_OK);
  }

  EXPECT_EQ(DtbClsValidateDatabase(), DTB_VAL_FAILED);
  EXPECT_TRUE(Reported("!!!Object and index mismatch!!!"));
  EXPECT_EQ(Figures("   Index:     ")[2], 0u) << "every key it has checks out";
  EXPECT_EQ(Figures("   Primary:   ")[0], Figures("   Index:     ")[0] + 1);
}

TEST_F(RepairTest, ASecondControlContainerOfOneCategoryFailsItsClassCheck) {
  // The catalog may already have a devices container. If so, one addition makes the pair; if not,
  // two are added under different parents. Either way a single object is counted as incorrect, not
  // both.
  const bool fixed = !store_fixture::Same(DtbWellKnownIds().devices, SVC_GUID{});
  Add(root_, DTB_CLASS_CONTROL_CONTAINER, "Devices");
  if (!fixed) Add(home_, DTB_CLASS_CONTROL_CONTAINER, "Devices");

  EXPECT_EQ(DtbClsValidateDatabase(), DTB_VAL_FAILED);
  EXPECT_EQ(Figures("   # of incorrect classes:          "), std::vector<uint32_t>{1});
}

TEST_F(RepairTest, ASessionWhoseMediaWereAllDeletedIsCorrupt) {
  const SVC_GUID medium = AddMedium("Tape");
  const SVC_GUID sessionId = Session(AddUser("Ada"), medium, medium, 1);
  const std::vector<uint32_t> chain = Chain(sessionId);
  ASSERT_EQ(chain.size(), 1u);
  // The record names a medium whose object is gone.
  std::vector<uint8_t> record = Instance(chain[0]);
  // Offset 12 holds the medium's id and 8 more bytes lead to its serial. With the serial changed
  // the id matches no object, and as this is the session's only record, no valid medium is left to
  // it.
  Put32(&record[12 + 8], Get32(&record[12 + 8]) ^ 0x55);
  PutRaw(DtbGlobals().fileInstance, chain[0], record);

  EXPECT_EQ(DtbClsValidateDatabase(), DTB_VAL_FAILED);
  EXPECT_EQ(Figures("   Corrupt sessions count           "), std::vector<uint32_t>{1});
  EXPECT_TRUE(Reported("Error in instance record chain"));
}

// ---- Repair ----

TEST_F(RepairTest, ARepairOfASoundCatalogKeepsEveryObjectKeyAndProperty) {
  const SVC_GUID named = AddUser(kLongName);
  ASSERT_EQ(Put(engine_, named, 0x10777, {9, 8, 7, 6}), SVC_OK);
  uint32_t property = 0;
  // The record number is kept to show later that the repair rebuilds the index around the property
  // record without moving it.
  ASSERT_EQ(PropertyRecord(named, 0x10777, &property), SVC_OK);
  const SVC_GUID object = AddUser("Ada");
  Session(object, AddMedium("A"), AddMedium("B"), 2);
  ASSERT_EQ(DtbClsValidateDatabase(), SVC_OK);
  const std::vector<uint32_t> keysBefore = Figures("   Index:     ");

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_EQ(FullName(named), kLongName);
  uint32_t record = 0;
  // Finding the object by its full name shows that the rebuilt key took in the part of the name
  // held in the further record, not just the head.
  ASSERT_EQ(FindKey(security_, OBJ_USER, kLongName, 0, &record), SVC_OK);
  EXPECT_EQ(record, named.data[3]);
  // The property index is rebuilt with its 20-byte keys.
  ASSERT_EQ(PropertyRecord(named, 0x10777, &record), SVC_OK);
  EXPECT_EQ(record, property);
  std::vector<uint8_t> data(4);
  ASSERT_EQ(Get(engine_, named, 0x10777, &data), SVC_OK);
  EXPECT_EQ(data, (std::vector<uint8_t>{9, 8, 7, 6}));
  const DTBOBJ_PRI primary = Primary(object);
  uint32_t versions = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetNumberOfInstances(&engine_, &primary, &versions), SVC_OK);
  }
  EXPECT_EQ(versions, 2u);
  // This run also writes the report that the next line reads; without it Figures would return the
  // numbers from before the repair and the comparison would prove nothing.
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
  const std::vector<uint32_t> keysAfter = Figures("   Index:     ");
  EXPECT_EQ(keysAfter, keysBefore);
}

TEST_F(RepairTest, TwoSameNameSiblingsBothSurviveTheSecondKeyWithTheUniqueSuffix) {
  const SVC_GUID first = AddUser("Twin");
  const SVC_GUID second = AddUser("Other");
  // The outcome depends on record order: the lower record is met first and keeps the plain key,
  // the higher one gets the suffix. The precondition is checked so that a change in allocation
  // fails here and not in a misleading place below.
  ASSERT_GT(second.data[3], first.data[3]);
  DTBOBJ_PRI primary = Primary(second);
  std::strcpy(primary.name, "Twin");
  WritePrimary(second, primary);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_TRUE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_STREQ(Primary(second).name, "Twin") << "the record keeps its name";
  uint32_t record = 0;
  ASSERT_EQ(FindKey(security_, OBJ_USER, "Twin", 0, &record), SVC_OK);
  EXPECT_EQ(record, first.data[3]);
  ASSERT_EQ(FindKey(security_, OBJ_USER, "Twin (1)", 0, &record), SVC_OK);
  EXPECT_EQ(record, second.data[3]);
  // The old key of the renamed record must be gone as well, which shows that the index was built
  // anew from the records and not merely added to.
  EXPECT_EQ(FindKey(security_, OBJ_USER, "Other", 0, &record), SVC_NOT_FOUND);
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
}

TEST_F(RepairTest, ABrokenParentChainRemovesTheSubtree) {
  const SVC_GUID branch = Add(root_, kSecurity, "Branch");
  SVC_GUID leaf{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &branch, DTB_OPTION_UNCHECKED, OBJ_USER, 0, kLongName,
                                    &leaf),
              SVC_OK);
  }
  ASSERT_EQ(Put(engine_, leaf, 0x10777, {1, 2, 3, 4}), SVC_OK);
  // The places of the leaf's property and name records are noted before the repair, since
  // afterwards the leaf no longer exists to look them up through.
  uint32_t leafProperty = 0;
  ASSERT_EQ(PropertyRecord(leaf, 0x10777, &leafProperty), SVC_OK);
  const uint32_t leafName = NameChain(leaf).at(0);
  const SVC_GUID kept = AddUser("Kept");
  DTBOBJ_PRI primary = Primary(branch);
  // Only the branch is damaged. The leaf's own parent id is still correct, so its removal shows
  // that the repair follows the chain of parents up to the root and does not stop at the direct
  // parent.
  primary.parentObjectId.data[2] ^= 0x55;
  WritePrimary(branch, primary);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_FALSE(Exists(branch));
  EXPECT_FALSE(Exists(leaf));
  EXPECT_TRUE(Exists(kept));
  EXPECT_EQ(Get32(Object(leafName).data()), DTB_VAL_DELETED);
  EXPECT_EQ(Get32(Raw(DtbGlobals().fileProperty, leafProperty, DTB_PROPERTY_RECORD_BYTES).data()),
            DTB_VAL_DELETED);
  uint32_t record = 0;
  EXPECT_EQ(PropertyRecord(leaf, 0x10777, &record), SVC_NOT_FOUND);
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
}

// The hive files of the objects a repair removes go with them, whether it frees their records
// in the first pass (a broken parent chain) or deletes them later (a session without
// records); another object's stay whole.
TEST_F(RepairTest, TheObjectsARepairRemovesTakeTheirHiveFiles) {
  const SVC_GUID branch = Add(root_, kSecurity, "Branch");
  const SVC_GUID leaf = Add(branch, OBJ_USER, "Leaf");
  const SVC_GUID kept = AddUser("Kept");
  const SVC_GUID medium = AddMedium("Tape");
  const SVC_GUID session = Session(kept, medium, medium, 1);
  const std::vector<uint32_t> chain = Chain(session);
  ASSERT_EQ(chain.size(), 1u);
  std::vector<uint8_t> record = Instance(chain[0]);
  Put32(&record[28], Get32(&record[28]) ^ 0x55);  // no session's key any more
  PutRaw(DtbGlobals().fileInstance, chain[0], record);
  // This is called again after the repair for objects that are gone and must still succeed, so the
  // name has to follow from the id and the hive number without the object.
  auto file = [&](const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    return database_ / name;
  };
  // The branch and the leaf fall to the broken parent chain, the session to its lost record. The
  // leaf has two hives, so removing just one per object would be noticed. The kept user guards
  // against deleting too much.
  const struct {
    SVC_GUID id;
    uint32_t hive;
    bool stays;
  } kHives[] = {{branch, 1, false},
                {leaf, 2, false},
                {leaf, 0xF01, false},
                {session, 3, false},
                {kept, 1, true}};
  for (const auto& h : kHives) {
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      SVC_HANDLE handle = 0;
      ASSERT_EQ(DtbClsOpenHive(&engine_, &h.id, h.hive, 0x86F, &handle), SVC_OK) << h.hive;
      uint32_t length = 3;
      EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0, &length, "abc"), SVC_OK);
      EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
    }
    ASSERT_TRUE(std::filesystem::exists(file(h.id, h.hive)));
  }
  DTBOBJ_PRI primary = Primary(branch);
  // The parent link is broken only now, after the hives have been created and written through
  // objects that were still intact.
  primary.parentObjectId.data[2] ^= 0x55;
  WritePrimary(branch, primary);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_FALSE(Exists(branch));
  EXPECT_FALSE(Exists(leaf));
  EXPECT_FALSE(Exists(session));
  for (const auto& h : kHives)
    EXPECT_EQ(std::filesystem::exists(file(h.id, h.hive)), h.stays) << h.hive;
  // The surviving file must also keep its content, not just its name in the directory.
  EXPECT_EQ(HiveBytes(kept, 1), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(RepairTest, ASessionBrokenAfterItsThirdRecordKeepsTheRecordsFromTheBreakUp) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_GUID sessionId = Session(object, AddMedium("A"), AddMedium("B"), 5);
  const std::vector<uint32_t> chain = Chain(sessionId);
  ASSERT_EQ(chain.size(), 5u);
  // The third record from the newest names a record of the wrong sequence as its next.
  std::vector<uint8_t> third = Instance(chain[2]);
  // The sequences from the newest are 4, 3, 2, 1, 0. The third record, sequence 2, should lead to
  // 1 but now leads to 0. The link points at a real record of the same session, so only the
  // sequence check can detect the break.
  Put32(&third[4], chain[4]);
  PutRaw(DtbGlobals().fileInstance, chain[2], third);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_EQ(Chain(sessionId), (std::vector<uint32_t>{chain[0], chain[1], chain[2]}));
  for (uint32_t i = 0; i < 3; ++i) {
    // The kept records hold 4, 3 and 2: the repair cuts off the older end and does not renumber
    // what remains.
    EXPECT_EQ(Get32(&Instance(chain[i])[8]), 4 - i) << "sequence from the newest";
  }
  EXPECT_EQ(Get32(&Instance(chain[2])[4]), DTB_NO_RECORD) << "the last good record ends it";
  EXPECT_EQ(Get32(Instance(chain[3]).data()), DTB_VAL_DELETED);
  EXPECT_EQ(Get32(Instance(chain[4]).data()), DTB_VAL_DELETED);
  const DTBOBJ_PRI primary = Primary(object);
  uint32_t versions = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetNumberOfInstances(&engine_, &primary, &versions), SVC_OK);
  }
  // Each record of this session carries one version, so three kept records make three versions.
  EXPECT_EQ(versions, 3u) << "the kept versions are linked again";
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
}

// A process killed after the instance file was written back and before the property file was
// leaves the new record beside the session property of before: the next start finds that file
// unclean, repairs, and the catalog validates.
TEST_F(RepairTest, AKillBetweenTwoFilesWriteBacksIsRepairedAtTheNextStart) {
  namespace fs = std::filesystem;
  const SVC_GUID object = AddUser("Ada");
  const SVC_GUID mediumA = AddMedium("A");
  const SVC_GUID mediumB = AddMedium("B");
  DTBINSTANCE instance{};
  instance.firstVersion = 0x10002;
  instance.secondVersion = 7;
  instance.dataSize = 10;
  SVC_HANDLE session = 0;
  SVC_GUID id{};
  std::vector<std::pair<fs::path, std::vector<uint8_t>>> killed;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsOpenSession(0, &mediumA, kSessionTime, &session), SVC_OK);
    instance.mediumObjectId = mediumA;
    instance.location = 100;
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    // Brings all files to a consistent state with one record. What differs in the copies taken
    // below then comes from the second instance alone.
    EXPECT_EQ(SvcFlushAllRecordCaches(), SVC_OK);
    // The other medium starts a second record and rewrites the session property.
    instance.mediumObjectId = mediumB;
    instance.location = 101;
    EXPECT_EQ(DtbClsAddInstance(session, &object, &instance, &id), SVC_OK);
    // Only the instance file is written back. On disk it now has the second record, while the
    // changed session property is still in the cache of its own file.
    EXPECT_EQ(SvcFlushRecordCache(DtbGlobals().fileInstance), SVC_OK);
    // The files are copied while the catalog still runs, before closing the session or stopping
    // writes the remaining caches and makes the files agree again.
    for (const auto& entry : fs::directory_iterator(database_)) {
      if (entry.is_regular_file())
        killed.emplace_back(entry.path(), catalog_fixture::ReadBytes(entry.path()));
    }
    EXPECT_EQ(DtbClsCloseSession(session), SVC_OK);
  }

  ASSERT_EQ(StopCatalog(), SVC_OK);
  // The regular stop has left a sound set of files. All of them are removed first, so that none
  // created or completed by the stop survives beside the copies.
  for (const auto& entry : fs::directory_iterator(database_)) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  for (const auto& [path, bytes] : killed) catalog_fixture::WriteBytes(path, bytes);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  // The restart made a new global request, and the helpers called through engine_ need the current
  // one.
  engine_ = DtbGlobals().globalRequest;

  // The repair must have run by itself during the start and exactly once; the test never calls it.
  EXPECT_EQ(Lines("Repairing database is completed", TRACE_CRITICAL).size(), 1u);
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
}

TEST_F(RepairTest, ASessionWithoutRecordsLosesItsControlObject) {
  const SVC_GUID medium = AddMedium("Tape");
  const SVC_GUID sessionId = Session(AddUser("Ada"), medium, medium, 1);
  const std::vector<uint32_t> chain = Chain(sessionId);
  ASSERT_EQ(chain.size(), 1u);
  std::vector<uint8_t> record = Instance(chain[0]);
  Put32(&record[28], Get32(&record[28]) ^ 0x55);  // no session's key any more
  PutRaw(DtbGlobals().fileInstance, chain[0], record);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  // The loss goes both ways: the session has no record left and loses its object, and the record,
  // otherwise intact, matches no session and is freed.
  EXPECT_FALSE(Exists(sessionId));
  EXPECT_EQ(Get32(Instance(chain[0]).data()), DTB_VAL_DELETED);
}

// A repair while the catalog runs leaves the session list as it left the sessions: a session
// it deleted is gone from the list, one it shortened shows its new count and newest record.
TEST_F(RepairTest, ARepairWhileRunningReloadsTheSessionList) {
  const SVC_GUID object = AddUser("Ada");
  const SVC_GUID gone = Session(object, AddMedium("Tape"), AddMedium("Tape 2"), 1);
  const SVC_GUID shortened = Session(object, AddMedium("A"), AddMedium("B"), 3);
  const std::vector<uint32_t> goneChain = Chain(gone);
  const std::vector<uint32_t> chain = Chain(shortened);
  ASSERT_EQ(goneChain.size(), 1u);
  ASSERT_EQ(chain.size(), 3u);
  const std::vector<uint8_t> empty(DTB_INSTANCE_RECORD_BYTES, 0);
  // One session loses its only record and so has nothing to keep. The other loses the newest of
  // three, so its stored last record now points at an emptied one and must move to the next older.
  PutRaw(DtbGlobals().fileInstance, goneChain[0], empty);
  PutRaw(DtbGlobals().fileInstance, chain[0], empty);
  DTB_SESSION_ENTRY* entry = nullptr;
  ASSERT_EQ(LclFindSessionByObjectId(&shortened, &entry), SVC_OK);
  // Confirms that the list in memory holds the old count, so that a list left as it was would fail
  // the checks below.
  ASSERT_EQ(entry->property.recordCount, 3u);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  EXPECT_FALSE(Exists(gone));
  EXPECT_EQ(LclFindSessionByObjectId(&gone, &entry), SVC_NOT_FOUND);
  const DTB_SESSION_PROPERTY_DATA stored = SessionProperty(shortened);
  // Of chain[0] to chain[2] the first was emptied: two records remain and chain[1] is the newest.
  EXPECT_EQ(stored.recordCount, 2u);
  EXPECT_EQ(stored.lastRecord, chain[1]);
  // The entry is looked up afresh because the repair reloads the list; the pointer obtained before
  // it must not be used any more.
  ASSERT_EQ(LclFindSessionByObjectId(&shortened, &entry), SVC_OK);
  EXPECT_EQ(entry->open, 0u);
  EXPECT_EQ(entry->property.recordCount, stored.recordCount);
  EXPECT_EQ(entry->property.lastRecord, stored.lastRecord);
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
}

TEST_F(RepairTest, ARepairRebuildsTheCountersAndTheDeletedChain) {
  uint32_t record = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAllocateObjectRecord(&engine_, &record), SVC_OK);
  }
  std::vector<uint8_t> stray(DTB_OBJECT_RECORD_BYTES);
  Put32(&stray[0], DTB_KIND_INSTANCE_OVERFLOW);  // no owner leads to it
  PutObject(record, stray);

  ASSERT_EQ(DtbClsRepairDatabase(), SVC_OK);
  // Being marked deleted is not enough. The validation that follows also requires the record to be
  // on the deleted chain, or it would report it as remaining.
  EXPECT_EQ(Get32(Object(record).data()), DTB_VAL_DELETED);
  EXPECT_EQ(DtbClsValidateDatabase(), SVC_OK);
  EXPECT_FALSE(Reported("deleted records remain"));
}

TEST_F(RepairTest, AFailingPassIsReturnedAndTheLaterPassesStillRun) {
  // Pass 3 is made to fail. The name clash planted below is settled in pass 2 and the traced
  // instance pass comes later, so the test sees both sides of the failure.
  fault_points::FailOnly(kDtbRepairPassFault, 3, SVC_SHORT_WRITE);
  const SVC_GUID first = AddUser("Twin");
  const SVC_GUID second = AddUser("Other");
  DTBOBJ_PRI primary = Primary(second);
  std::strcpy(primary.name, "Twin");
  WritePrimary(second, primary);

  // The status of the failed pass must come back even though later passes succeed and could
  // overwrite it.
  EXPECT_EQ(DtbClsRepairDatabase(), SVC_SHORT_WRITE);
  EXPECT_EQ(Lines("Repairing instance file pass 2/2", TRACE_CRITICAL).size(), 1u);
  uint32_t record = 0;
  EXPECT_EQ(FindKey(security_, OBJ_USER, "Twin (1)", 0, &record), SVC_OK) << "pass 2 ran";
  EXPECT_TRUE(Exists(first));
}

// The progress line's lock is made before the run's thread starts and released after it, also
// when a pass fails: a repair leaves no semaphore behind.
TEST_F(RepairTest, ARepairReleasesTheLockOfItsProgressLine) {
  const struct {
    uint32_t pass;  // the pass made to fail; 0: none
    uint32_t status;
  } cases[] = {{0, SVC_OK}, {3, SVC_SHORT_WRITE}};
  AddUser("Ada");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    fault_points::FailOnly(kDtbRepairPassFault, c.pass, c.status);
    uint32_t before = 0;
    // The catalog may hold semaphores of its own, so the count is compared before and after each
    // repair and not against zero.
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SEM, &before), SVC_OK);
    EXPECT_EQ(DtbClsRepairDatabase(), c.status);
    uint32_t after = 0;
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_SEM, &after), SVC_OK);
    EXPECT_EQ(after, before);
  }
}

// ---- Run-time healing ----

TEST_F(RepairTest, TheFirstDamagedRecordSchedulesARepairAndAlertsOnce) {
  DtbWellKnownIds().database = security_;  // stands for the catalog server's node object
  uint32_t flag = 0;
  SVC_HANDLE alert = 0;
  std::vector<uint32_t> codes;
  _tagDTBALERT_RQU record{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // Two different damage codes are reported, so the second is held back because healing was
    // already notified, not because the code is the same.
    PrvHealDatabase(SVC_DAMAGED);
    PrvHealDatabase(DTB_STATUS_INSTANCE_DAMAGED);
    flag = 0;
    ASSERT_EQ(PrvValHeaderField(DtbGlobals().fileControl, DTB_HEADER_REPAIR, &flag), SVC_OK);
    alert = 0;
    // The handle starts at 0 and is moved on by each call; the loop ends with the first status
    // other than success, so codes holds every alert in order.
    while (DtbClsGetNextAlertRequest(&engine_, &alert, &record) == SVC_OK) {
      codes.push_back(record.code);
      EXPECT_EQ(record.flags & 0x40001u, 0x40001u);
      EXPECT_TRUE(Same(record.objectIds[0], security_));
    }
  }
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(codes, std::vector<uint32_t>{1409}) << "a second damaged record raises no alert";
  EXPECT_EQ(Lines("Scheduling repair database on next restart.", TRACE_CRITICAL).size(), 1u);
}

TEST_F(RepairTest, AnAllocationOverADamagedDeletedChainSchedulesARepair) {
  const SVC_GUID user = AddUser("Ada");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The release puts the user's record at the head of the deleted chain, where the next
    // allocation will look first.
    ASSERT_EQ(DtbClsReleaseObjectRecord(&engine_, user.data[3]), SVC_OK);
  }
  // The chain's head no longer holds a deleted record.
  std::vector<uint8_t> bytes = Object(user.data[3]);
  // With the kind of a live record at the head, handing it out could overwrite an object. The
  // allocation must refuse with SVC_DAMAGED and ask for a repair.
  Put32(&bytes[0], DTB_KIND_PRIMARY);
  PutObject(user.data[3], bytes);
  // The request counter is compared with its earlier value, since it may already have been raised
  // before this point.
  const uint32_t before = PrvGetRepairRequests();

  uint32_t record = 0;
  uint32_t flag = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAllocateObjectRecord(&engine_, &record), SVC_DAMAGED);
    flag = 0;
    EXPECT_EQ(PrvValHeaderField(DtbGlobals().fileControl, DTB_HEADER_REPAIR, &flag), SVC_OK);
  }
  EXPECT_EQ(PrvGetRepairRequests(), before + 1);
  EXPECT_EQ(flag, 1u);
}

}  // namespace
