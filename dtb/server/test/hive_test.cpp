// Tests of object hives: their file names, the removal of one hive with its bit, and the
// removal of every hive file of a record, over the engine calls.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "dbsxhive_int.h"
#include "store_fixture.h"

namespace {

using namespace store_fixture;
namespace fs = std::filesystem;

// Creates hive files by hand under the names the engine gives them, then lets the engine remove
// them and checks the database directory and the object's hive bitmap. A hive can have a flat
// file, a record hive of several files, or both, and has one bit in the bitmap.
class HiveTest : public StoreTest {
 protected:
  std::string FlatName(const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    return name;
  }
  std::string RecordName(const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(PrvGetRecordHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    return name;
  }
  void Touch(const std::string& name) {
    std::ofstream(database_ / name) << "hive";
    ASSERT_TRUE(fs::exists(database_ / name)) << name;
  }
  // The files a record hive of the record layer leaves: main file, a sub-file and the log.
  void TouchRecordHive(const SVC_GUID& id, uint32_t hive) {
    // The suffix follows the whole name, .dat included: record 5 and hive 0xF01 give
    // r00000005_F01.dat.rec.
    const std::string base = RecordName(id, hive);
    for (const char* suffix : {".rec", ".r00", ".log"}) Touch(base + suffix);
  }
  std::vector<uint8_t> Bitmap(const SVC_GUID& id) {
    std::vector<uint8_t> bitmap(DTB_HIVE_BITMAP_BYTES);
    EXPECT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsGetProperty(&engine_, &id, DTB_PROPERTY_HIVES, DTB_HIVE_BITMAP_BYTES, 0,
                                bitmap.data()),
              SVC_OK);
    Unlock();
    return bitmap;
  }
  // Adds bits and keeps those already set. Hive n is bit n % 8 of byte n / 8: 4095 is 0x80 in byte
  // 511, and 7 is 0x80 in byte 0. Bitmap takes and returns the lock itself, so it is called before
  // the lock is taken for the write.
  void SetBits(const SVC_GUID& id, std::initializer_list<uint32_t> hives) {
    std::vector<uint8_t> bitmap = Bitmap(id);
    for (uint32_t hive : hives) bitmap[hive / 8] |= static_cast<uint8_t>(1u << (hive % 8));
    ASSERT_EQ(Lock(), SVC_OK);
    EXPECT_EQ(DtbClsPutProperty(&engine_, &id, DTB_PROPERTY_HIVES, DTB_HIVE_BITMAP_BYTES, 0,
                                bitmap.data()),
              SVC_OK);
    Unlock();
  }
  uint32_t Remove(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t hive) {
    EXPECT_EQ(Lock(), SVC_OK);
    const uint32_t status = DtbClsRemoveHive(&request, &id, hive);
    Unlock();
    return status;
  }
  std::set<std::string> Files() {
    const std::vector<std::string> names = DatabaseFiles();
    return {names.begin(), names.end()};
  }
  static uint32_t RecordOf(const SVC_GUID& id) { return id.data[3]; }
};

TEST_F(HiveTest, NamesCarryTheRecordAndTheHiveAndDifferByKind) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID other = AddUser("Bea");
  std::set<std::string> names;
  // One set takes both kinds of name for both users, so a name shared between records, hives or
  // kinds makes insert report false.
  for (const SVC_GUID& id : {user, other}) {
    for (uint32_t hive : {0u, 1u, 0xF00u, 0xF01u, 0xFFFu}) {
      EXPECT_TRUE(names.insert(FlatName(id, hive)).second) << hive;
      EXPECT_TRUE(names.insert(RecordName(id, hive)).second) << hive;
    }
  }
  char expected[32];
  std::snprintf(expected, sizeof expected, "h%08X_F05.dat", RecordOf(user));
  EXPECT_EQ(FlatName(user, DTB_HIVE_AUDIT), expected);
  std::snprintf(expected, sizeof expected, "r%08X_F01.dat", RecordOf(user));
  EXPECT_EQ(RecordName(user, DTB_HIVE_JOB_RECORDS), expected);

  char name[DTB_HIVE_NAME_BYTES];
  EXPECT_EQ(DtbClsGetHiveFileName(&user, DTB_HIVE_COUNT, sizeof name, name), SVC_BAD_ARGUMENT);
  // A full name needs 18 bytes: 13 characters, .dat and the terminating zero.
  EXPECT_EQ(DtbClsGetHiveFileName(&user, 0, 8, name), SVC_BUFFER_TOO_SMALL);
  const SVC_GUID notAnObject{{DTB_CATALOG_ID_KIND, 0, 0, 5}};
  EXPECT_NE(DtbClsGetHiveFileName(&notAnObject, 0, sizeof name, name), SVC_OK);
}

TEST_F(HiveTest, EveryHiveFileOfARecordGoesAndNothingElse) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID other = AddUser("Bea");
  // Taken after both users exist, so it holds the catalog's own files, and the final comparison
  // shows a file deleted by mistake as well as one left over.
  const std::set<std::string> before = Files();
  // The test sets no bits for these hives, so the removal has to find the files without the
  // bitmap's help.
  for (uint32_t hive : {0u, 1u, 250u, 0xF00u, 0xF05u, 4088u, 4095u}) Touch(FlatName(user, hive));
  for (uint32_t hive : {0xF01u, 0xF02u, 0xF03u, 0xF04u}) TouchRecordHive(user, hive);
  Touch(FlatName(other, 1));
  TouchRecordHive(other, 0xF01);
  // Names that only look like the record's: another digit count, another suffix.
  const std::string flat = FlatName(user, 1);
  // These are the name of hive 1 with .bak added, with x in front, and without .dat; a match on
  // just part of the name would delete them.
  const std::string lookalikes[] = {flat + ".bak", "x" + flat, flat.substr(0, flat.size() - 4)};
  for (const std::string& name : lookalikes) Touch(name);

  ASSERT_EQ(Lock(), SVC_OK);
  EXPECT_EQ(PrvKillAllObjectHives(&engine_, &user), SVC_OK);
  Unlock();

  std::set<std::string> expected = before;
  expected.insert(FlatName(other, 1));
  for (const char* suffix : {".rec", ".r00", ".log"})
    expected.insert(RecordName(other, 0xF01) + suffix);
  for (const std::string& name : lookalikes) expected.insert(name);
  EXPECT_EQ(Files(), expected);
}

TEST_F(HiveTest, RemovingAHiveDeletesBothKindsAndClearsItsBit) {
  const SVC_GUID user = AddUser("Ada");
  Touch(FlatName(user, 4095));
  TouchRecordHive(user, 4095);
  Touch(FlatName(user, 7));
  SetBits(user, {7, 4095});
  EXPECT_EQ(Remove(engine_, user, 4095), SVC_OK);
  EXPECT_FALSE(fs::exists(database_ / FlatName(user, 4095)));
  EXPECT_FALSE(fs::exists(database_ / (RecordName(user, 4095) + ".rec")));
  EXPECT_FALSE(fs::exists(database_ / (RecordName(user, 4095) + ".log")));
  std::vector<uint8_t> bitmap = Bitmap(user);
  // Hive 4095 was the only bit set in byte 511; hive 7 keeps its 0x80 in byte 0.
  EXPECT_EQ(bitmap[511], 0);
  EXPECT_EQ(bitmap[0], 0x80);
  EXPECT_TRUE(fs::exists(database_ / FlatName(user, 7)));
  // Hive 7 has just a flat file, so the absent record hive must not count as a failure.
  EXPECT_EQ(Remove(engine_, user, 7), SVC_OK);
  bitmap = Bitmap(user);
  EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0), DTB_HIVE_BITMAP_BYTES);

  EXPECT_EQ(Remove(engine_, user, DTB_HIVE_COUNT), SVC_BAD_ARGUMENT);
  // The modify right on the object.
  Touch(FlatName(user, 3));
  SetBits(user, {3});
  EXPECT_EQ(Remove(ClientRequest(Client(0x20)), user, 3), DTB_STATUS_NO_RIGHTS);
  EXPECT_TRUE(fs::exists(database_ / FlatName(user, 3)));
  EXPECT_EQ(Remove(ClientRequest(Client(DTB_RIGHT_MODIFY)), user, 3), SVC_OK);
  EXPECT_FALSE(fs::exists(database_ / FlatName(user, 3)));
}

TEST_F(HiveTest, AFailedDeletionIsReportedAndKeepsTheBit) {
  const SVC_GUID user = AddUser("Ada");
  // A directory in the file's place cannot be deleted as a file.
  fs::create_directory(database_ / FlatName(user, 2));
  fs::create_directory(database_ / FlatName(user, 5));
  // Hive 2 is bit 0x04 of byte 0. It must survive the failure, so that the bitmap still marks a
  // hive whose name is still taken on disk.
  SetBits(user, {2});
  EXPECT_NE(Remove(engine_, user, 2), SVC_OK);
  EXPECT_EQ(Bitmap(user)[0], 0x04);
  ASSERT_EQ(Lock(), SVC_OK);
  EXPECT_NE(PrvKillAllObjectHives(&engine_, &user), SVC_OK);
  EXPECT_NE(PrvKillObjectHive(&engine_, &user, 5), SVC_OK);
  EXPECT_EQ(PrvKillObjectHive(&engine_, &user, DTB_HIVE_COUNT), SVC_BAD_ARGUMENT);
  Unlock();
}

TEST_F(HiveTest, ARecordTakenForANewObjectStartsWithoutHiveFiles) {
  const SVC_GUID first = AddUser("Ada");
  // Files a crash left behind for the records the next adds will take.
  std::vector<std::string> stale;
  // Covers four records because an add need not take the very next one. The range asserted below
  // makes sure the record taken is one with stale files; without that the search would pass having
  // proved nothing.
  for (uint32_t next = 1; next <= 4; ++next) {
    SVC_GUID id = first;
    id.data[3] = RecordOf(first) + next;
    stale.push_back(FlatName(id, 0xF05));
    Touch(stale.back());
    TouchRecordHive(id, 0xF01);
  }
  const SVC_GUID second = AddUser("Bea");
  ASSERT_GT(RecordOf(second), RecordOf(first));
  ASSERT_LE(RecordOf(second), RecordOf(first) + 4);
  for (const std::string& name : Files()) {
    // Ten characters are the letter, the eight record digits and the underscore, so a file of any
    // hive of the new record is found.
    EXPECT_EQ(name.find(FlatName(second, 0xF05).substr(0, 10)), std::string::npos) << name;
    EXPECT_EQ(name.find(RecordName(second, 0xF01).substr(0, 10)), std::string::npos) << name;
  }
  // This file belongs to the record four after the first: cleaning the record that was taken
  // leaves the files of the others alone.
  EXPECT_TRUE(fs::exists(database_ / stale.back()));
}

}  // namespace
