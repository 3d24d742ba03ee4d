// Tests of the job classes: the records a job reads before anything is stored, the virtual
// options that cannot touch what the media encryption page owns, the device options' target,
// the media encryption records whose passphrase a client never reads, the copy policy made of
// its parts, the schedule write of a backup job, the copy job's parent job, and the pages.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbsxctl_int.h"
#include "dbsxjob_int.h"
#include "dbsxmove_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxque_int.h"
#include "dbsxsecret_int.h"
#include "dbsxsel_int.h"
#include "store_fixture.h"
#include "sup/profile.h"
#include "task_standin.h"

namespace {

using namespace store_fixture;

// The class ids up to kJobOfJobs are handed to AddJob. Classes used just once or twice appear as
// plain numbers in the tests, such as 0x35A or 0x403.
constexpr uint32_t kBackup = 0x340;
constexpr uint32_t kRestore = 0x341;
constexpr uint32_t kVerify = 0x342;
constexpr uint32_t kFormat = 0x350;
constexpr uint32_t kImport = 0x351;
constexpr uint32_t kErase = 0x352;
constexpr uint32_t kMove = 0x355;
constexpr uint32_t kCopy = 0x35D;
constexpr uint32_t kJobOfJobs = 0x330;
// Property ids. The records behind kMediaEncryption and kDestinationEncryption are handled as 912
// bytes, the one behind kStoredEncryption as 904: it has the same start but lacks the last two
// words, at offsets 904 and 908.
constexpr uint32_t kMediaEncryption = 0x40010217;
constexpr uint32_t kStoredEncryption = 0x20810216;
constexpr uint32_t kCopyPolicy = 0x40010229;
// Size of the whole copy policy. The tests below rely on an encryption record of 912 bytes inside
// it, from offset 1144 up to 2056.
constexpr uint32_t kCopyPolicyBytes = 10204;
constexpr uint32_t kDestinationEncryption = 0x4001021A;

// The offset counts bytes, not words, and is not checked: at + 4 must not exceed the size of the
// data.
uint32_t Word(const std::vector<uint8_t>& data, size_t at) {
  return Get32(data.data() + at);
}

// AddJob, Read and Pages each hold the database guard for just their own call and let it go before
// they return, so a test needs no guard around them. Direct calls to the DtbCls functions that
// work on an object take the guard in the test itself.
class JobClassTest : public StoreTest {
 protected:
  // Names repeat across the cases of a table: the later ones get a number.
  SVC_GUID AddJob(uint32_t classId, const char* given, const SVC_GUID* parent = nullptr) {
    // The map entry starts at 0, so the first "Nightly" keeps its plain name, the second becomes
    // "Nightly 1" and the third "Nightly 2". The count starts afresh in each test, since gtest
    // builds a new fixture object for each.
    const uint32_t uses = names_[given]++;
    const std::string name = uses == 0 ? given : given + std::string(" ") + std::to_string(uses);
    SVC_GUID id{};
    {
      // The checks in this helper are EXPECTs because a gtest ASSERT returns without a value and
      // cannot stand in a function that returns one. After a failure the test therefore goes on,
      // and later checks on the same id may fail too.
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // Without a parent the job goes directly under home_. The copy job test passes a backup job
      // here to get a job below a job.
      EXPECT_EQ(DtbClsAddSimpleObject(&engine_, parent != nullptr ? parent : &home_,
                                      DTB_OPTION_UNCHECKED, classId, 0, name.c_str(), &id),
                SVC_OK)
          << name;
    }
    return id;
  }
  std::vector<uint8_t> Read(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t property,
                            size_t length, uint32_t options = 0, uint32_t* status = nullptr) {
    // The buffer is filled with 0xEE, so bytes that the read does not write show up as 0xEE and
    // cannot pass for an expected zero.
    std::vector<uint8_t> data(length, 0xEE);
    uint32_t result = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      result = DtbClsGetProperty(&request, &id, property, static_cast<uint32_t>(length), options,
                                 data.data());
    }
    // A caller that passes a status pointer takes over the check of the result. The copy policy
    // test does so to look at the data of a read that fails in one part; without the pointer any
    // status but SVC_OK fails the test.
    if (status != nullptr) {
      *status = result;
    } else {
      EXPECT_EQ(result, SVC_OK) << std::hex << property;
    }
    return data;
  }
  // Returns the status unchecked, because some tests expect a write to be refused and compare the
  // code.
  uint32_t Write(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t property,
                 const std::vector<uint8_t>& data, uint32_t options = 0) {
    return Put(request, id, property, data, options);
  }
  DTBPAGE Pages(const SVC_GUID& id) {
    DTBPAGE pages{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetPages(&engine_, &id, &pages), SVC_OK);
    }
    return pages;
  }
  // The loop is bound by DTB_PAGES as well as by the count, so a count larger than the array
  // cannot lead it past the end of ids.
  static bool Lists(const DTBPAGE& pages, uint32_t id) {
    for (uint32_t i = 0; i < pages.count && i < DTB_PAGES; ++i)
      if (pages.ids[i] == id) return true;
    return false;
  }
  _tagDTBRQU ClientOf(uint32_t rights) { return ClientRequestWithView(rights); }

  // How often each given name was used in the current test; AddJob turns this into the number
  // behind the name.
  std::map<std::string, uint32_t> names_;
};

// What a job reads while nothing is stored, by class and property.
struct DefaultCase {
  // One row checks one 32-bit word: a record of `length` bytes is read and the word at byte offset
  // `at` compared. Several rows may look at different words of the same record.
  uint32_t classId;
  uint32_t property;
  uint32_t length;
  uint32_t at;
  uint32_t expected;
};

TEST_F(JobClassTest, AbsentRecordsReadTheirClassDefaults) {
  // The first word for a verify job differs from that for backup and restore in two bits: 0x8B094
  // has 0x4 set and 0x8 clear, 0x8B098 the reverse. Both contain 0x8000, the bit the encryption
  // tests below work with.
  const DefaultCase cases[] = {
      {kVerify, DTB_PROPERTY_BVR_OPTIONS, 31, 0, 0x8B094},
      {kBackup, DTB_PROPERTY_BVR_OPTIONS, 31, 0, 0x8B098},
      {kRestore, DTB_PROPERTY_BVR_OPTIONS, 31, 0, 0x8B098},
      {kVerify, DTB_PROPERTY_BVR_OPTIONS, 31, 4, 0x10040},
      {kBackup, DTB_PROPERTY_BVR_OPTIONS, 31, 4, 0x10040},
      {kRestore, DTB_PROPERTY_VIRTUAL_BVR_OPTIONS, 31, 4, 0x10040},
      {kVerify, DTB_PROPERTY_VIRTUAL_BVR_OPTIONS, 31, 0, 0x8B094},
      {kBackup, DTB_PROPERTY_BVR_OPTIONS, 31, 8, 3},
      {kBackup, DTB_PROPERTY_BVR_OPTIONS, 31, 12, 90},
      {kBackup, DTB_PROPERTY_LOG_OPTIONS, 800, 0, 1},
      {kVerify, DTB_PROPERTY_LOG_OPTIONS, 800, 796, 9999},
      {kImport, DTB_PROPERTY_LOG_OPTIONS, 800, 0, 1},
      {kImport, DTB_PROPERTY_LOG_OPTIONS, 800, 796, 9999},
      {kErase, DTB_PROPERTY_LOG_OPTIONS, 800, 0, 7},
      {kErase, DTB_PROPERTY_LOG_OPTIONS, 800, 788, 1},
      {kFormat, 0x10212, 416, 4, 255},
      {kFormat, 0x10212, 416, 8, 255},
      {kFormat, 0x10212, 416, 16, 0x1002},
      {kFormat, 0x10212, 416, 28, 0xFFFF0014},
      {kImport, 0x10214, 528, 12, 0xFFFF0015},
      {kErase, 0x1020B, 4, 0, 1},
      {kErase, 0x1020C, 8, 0, 1},
      {kJobOfJobs, DTB_PROPERTY_LOG_OPTIONS, 800, 0, 7},
      {kJobOfJobs, 0x10207, 4, 0, 0},
      {kCopy, DTB_PROPERTY_LOG_OPTIONS, 800, 0, 7},
      {kCopy, 0x10215, 1320, 0, 0x8002},
      {kCopy, 0x10230, 1320, 4, 0xB01},
      {kCopy, 0x10231, 1320, 1316, 1},
  };
  for (const DefaultCase& c : cases) {
    // Each row gets a job of its own that nothing has been written to, so the value read can only
    // be a default.
    const SVC_GUID job = AddJob(c.classId, "Nightly");
    const std::vector<uint8_t> data = Read(engine_, job, c.property, c.length);
    EXPECT_EQ(Word(data, c.at), c.expected)
        << std::hex << "class " << c.classId << " property " << c.property << " at " << c.at;
  }
}

// Writes records through the engine's request and reads them back, to show that a stored record
// replaces the default as a whole, except for the word at offset 4, which is worked out from the
// options word.
TEST_F(JobClassTest, AStoredRecordWinsOverTheDefaultAndKeepsItsDerivedWordInStep) {
  const SVC_GUID job = AddJob(kBackup, "Stored");
  std::vector<uint8_t> options(31, 0);
  Put32(options.data(), 0x800 | 0x2000);
  // A value that must not survive: the read below expects 0x10060 at this offset, not 0xDEAD.
  Put32(options.data() + 4, 0xDEAD);
  ASSERT_EQ(Write(engine_, job, DTB_PROPERTY_BVR_OPTIONS, options), SVC_OK);
  const std::vector<uint8_t> read = Read(engine_, job, DTB_PROPERTY_BVR_OPTIONS, 31);
  EXPECT_EQ(Word(read, 0), 0x2800u);
  EXPECT_EQ(Word(read, 4), 0x10060u) << "the derived word follows the options word";
  // The default for this word is 3. Reading 0 shows that a zero in a stored record counts as a
  // value and is not filled up from the defaults.
  EXPECT_EQ(Word(read, 8), 0u);

  // The same for another class and record: an import job's log options start with 1 by default,
  // and with 42 once that is stored.
  const SVC_GUID import = AddJob(kImport, "Import");
  std::vector<uint8_t> log(800, 0);
  Put32(log.data(), 42);
  ASSERT_EQ(Write(engine_, import, DTB_PROPERTY_LOG_OPTIONS, log), SVC_OK);
  EXPECT_EQ(Word(Read(engine_, import, DTB_PROPERTY_LOG_OPTIONS, 800), 0), 42u);
}

TEST_F(JobClassTest, TheOptionsPageCannotChangeWhatTheEncryptionPageOwns) {
  struct Case {
    uint32_t storedWord;
    uint32_t writtenWord;
  };
  for (const Case& c : {Case{0x8B098, 0x0B098}, Case{0x0B098, 0x8B098}}) {
    const SVC_GUID job = AddJob(kBackup, "Owned");
    std::vector<uint8_t> stored(31, 0);
    Put32(stored.data(), c.storedWord);
    // The page below writes 0x99 to the same word, so finding 0x55 afterwards proves that the
    // client's value was dropped and the stored one kept.
    Put32(stored.data() + 16, 0x55);
    ASSERT_EQ(Write(engine_, job, DTB_PROPERTY_BVR_OPTIONS, stored), SVC_OK);
    std::vector<uint8_t> page(31, 0);
    Put32(page.data(), c.writtenWord);
    // Words 8 and 24 are zero in the stored record. They must come back as 7 and 12, which shows
    // that the write was carried out for the fields the page may change and not ignored as a
    // whole.
    Put32(page.data() + 8, 7);
    Put32(page.data() + 16, 0x99);
    Put32(page.data() + 24, 12);
    const _tagDTBRQU client = ClientOf(kFullRights);
    // The client writes through the virtual property, while the record was stored, and is read
    // back, through the plain one. Both lead to the same stored options.
    ASSERT_EQ(Write(client, job, DTB_PROPERTY_VIRTUAL_BVR_OPTIONS, page, DTB_OPTION_CLIENT),
              SVC_OK);
    const std::vector<uint8_t> read = Read(engine_, job, DTB_PROPERTY_BVR_OPTIONS, 31);
    EXPECT_EQ(Word(read, 0) & 0x8000, c.storedWord & 0x8000) << "bit 0x8000 stays as stored";
    EXPECT_EQ(Word(read, 0) & ~0x8000u, c.writtenWord & ~0x8000u);
    EXPECT_EQ(Word(read, 16), 0x55u) << "word 16 stays as stored";
    EXPECT_EQ(Word(read, 8), 7u);
    EXPECT_EQ(Word(read, 24), 12u);
  }
}

// Reads the 992 bytes of device options for three classes with nothing stored and checks the parts
// that depend on the job: its own id at offset 4, the name at 20 and the target in the first slot
// at 404.
TEST_F(JobClassTest, DeviceOptionsTargetTheBackupJobItselfAndTheHomeForOthers) {
  for (uint32_t classId : {kBackup, kRestore, kVerify}) {
    const SVC_GUID job = AddJob(classId, "Weekly");
    const std::vector<uint8_t> data = Read(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
    // Two tables of sixteen 16-byte ids follow each other: 404 + 256 = 660 and 660 + 256 = 916.
    // Slot 0 of the first one holds the target.
    const SVC_GUID target = GetId(data.data() + 404);
    EXPECT_TRUE(Same(target, classId == kBackup ? job : home_))
        << std::hex << classId << " " << target.data[0] << " " << target.data[3];
    EXPECT_TRUE(Same(GetId(data.data() + 4), job));
    SVC_GUID invalid{};
    // The unused slots are compared with an id made by EntInvalidateObjectId, so the test does not
    // depend on what an invalid id looks like.
    ASSERT_EQ(EntInvalidateObjectId(&invalid), SVC_OK);
    // Starts at 1 because slot 0 of each table is in use: here the target, and in the second table
    // an id that the profile test at the end checks.
    for (uint32_t i = 1; i < 16; ++i) {
      EXPECT_TRUE(Same(GetId(data.data() + 404 + 16 * i), invalid)) << "media target " << i;
      EXPECT_TRUE(Same(GetId(data.data() + 660 + 16 * i), invalid)) << "device " << i;
    }
    EXPECT_EQ(Word(data, 988), 1u);
    EXPECT_EQ(Word(data, 984), 0u);
    const std::string name(reinterpret_cast<const char*>(data.data() + 20));
    // The Read of this fixture hides the one of StoreTest, so the base class must be named to read
    // the object record. The three jobs are called "Weekly", "Weekly 1" and "Weekly 2", which
    // gives names such as "Weekly 1 - Media".
    EXPECT_EQ(name, std::string(StoreTest::Read(job).name) + " - Media");
  }
}

// A media encryption record with a passphrase and a hint, as an encryption page sends it.
std::vector<uint8_t> EncryptionRecord(const char* passphrase, const char* hint, uint32_t on) {
  // Layout: two words, the passphrase in the 384 bytes from 8 to 391, the hint from 392, and two
  // words at 904 and 908. The texts are copied without a length check, so a passphrase must be
  // shorter than 384 characters and a hint must end before 904.
  std::vector<uint8_t> record(912, 0);
  Put32(record.data(), 1);
  // A field that is not secret; the tests look for this 7 again in what a client reads.
  Put32(record.data() + 4, 7);
  std::strcpy(reinterpret_cast<char*>(record.data() + 8), passphrase);
  std::strcpy(reinterpret_cast<char*>(record.data() + 392), hint);
  // The word at 904 stays zero here. Tests that need it set it in the returned record.
  Put32(record.data() + 908, on);
  return record;
}
// Reads up to the first zero byte, so the data must contain one at or after the offset. Bytes
// behind that zero are not seen, which is why hidden fields are compared in full length elsewhere.
std::string TextAt(const std::vector<uint8_t>& data, size_t at) {
  return std::string(reinterpret_cast<const char*>(data.data() + at));
}

TEST_F(JobClassTest, AClientNeverReadsAMediaPassphraseAndAnEmptyOneKeepsTheStored) {
  const SVC_GUID job = AddJob(kBackup, "Secret");
  const _tagDTBRQU client = ClientOf(kFullRights);
  // Nothing is stored yet, so the 1 comes from the options: their default 0x8B098 contains bit
  // 0x8000, and the word at 908 reports that bit.
  EXPECT_EQ(Word(Read(client, job, kMediaEncryption, 912, DTB_OPTION_CLIENT), 908), 1u)
      << "a new backup job's default options have the encryption bit";
  ASSERT_EQ(Write(client, job, kMediaEncryption, EncryptionRecord("open sesame", "the cave", 1),
                  DTB_OPTION_CLIENT),
            SVC_OK);
  // The record can be reached through two properties, and both must hide the passphrase from a
  // client. The engine's read after the loop shows that it was hidden in the answer and not lost
  // in the store.
  for (uint32_t property : {kMediaEncryption, kStoredEncryption}) {
    const uint32_t length = property == kMediaEncryption ? 912 : 904;
    const std::vector<uint8_t> seen = Read(client, job, property, length, DTB_OPTION_CLIENT);
    // Compares the full 384 bytes with zeros. Comparing text would already be satisfied by a
    // single zero at the start.
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 8, seen.begin() + 392),
              std::vector<uint8_t>(384, 0))
        << std::hex << property;
    EXPECT_EQ(TextAt(seen, 392), "the cave");
    EXPECT_EQ(Word(seen, 4), 7u);
  }
  EXPECT_EQ(TextAt(Read(engine_, job, kStoredEncryption, 904), 8), "open sesame");

  // The page writes back what it was shown: the empty passphrase keeps the stored one.
  ASSERT_EQ(Write(client, job, kMediaEncryption, EncryptionRecord("", "a new hint", 1),
                  DTB_OPTION_CLIENT),
            SVC_OK);
  // The write is merged field by field: the empty passphrase leaves the stored one alone, while
  // the hint sent with it takes effect.
  std::vector<uint8_t> stored = Read(engine_, job, kStoredEncryption, 904);
  EXPECT_EQ(TextAt(stored, 8), "open sesame");
  EXPECT_EQ(TextAt(stored, 392), "a new hint");
  // The same rule has to hold when a client writes the stored property directly, with the record
  // cut to the 904 bytes of that form.
  const std::vector<uint8_t> direct = EncryptionRecord("", "direct", 0);
  ASSERT_EQ(Write(client, job, kStoredEncryption,
                  std::vector<uint8_t>(direct.begin(), direct.begin() + 904), DTB_OPTION_CLIENT),
            SVC_OK);
  EXPECT_EQ(TextAt(Read(engine_, job, kStoredEncryption, 904), 8), "open sesame");
  // The counterpart: a passphrase that is not empty replaces the stored one, so keeping applies
  // just to empty fields.
  ASSERT_EQ(
      Write(client, job, kMediaEncryption, EncryptionRecord("changed", "h", 1), DTB_OPTION_CLIENT),
      SVC_OK);
  EXPECT_EQ(TextAt(Read(engine_, job, kStoredEncryption, 904), 8), "changed");
}

// The media jobs' settings hold the media passwords and the passphrases: a client reads them
// zeroed (the hint and the other fields stay), the engine reads them whole, and a client's
// write that leaves them empty keeps what is stored.
struct SecretCase {
  const char* name;
  uint32_t classId;
  uint32_t property;
  uint32_t length;
  std::vector<std::pair<uint32_t, uint32_t>> secrets;  // (offset, bytes)
  // Zero stands for "no such field to check", so a field at offset 0 cannot be named here.
  uint32_t keptAt;                                     // a field that is not secret
};

TEST_F(JobClassTest, AClientNeverReadsAMediaJobsSecretsAndAnEmptyOneKeepsTheStored) {
  // The secret ranges must match the records exactly. For the import job they join up to the
  // record's end: 16 + 64 = 80, 80 + 64 = 144 and 144 + 384 = 528.
  const SecretCase cases[] = {
      {"Import", kImport, 0x10214, 528, {{16, 64}, {80, 64}, {144, 384}}, 0},
      {"Format", kFormat, 0x20010218, 904, {{8, 384}}, 392},
      {"CatalogRestore", 0x35A, 0x20010219, 512, {{0, 128}, {128, 384}}, 0},
      {"Identify", 0x359, 0x2001021C, 512, {{0, 128}, {128, 384}}, 0},
      {"FormatPassword", kFormat, 0x10212, 416, {{288, 128}}, 32},
      {"CopyPassword", kCopy, 0x10215, 1320, {{1056, 128}}, 800},
      {"AutoFormatPassword", kBackup, 0x1021D, 992, {{276, 128}}, 20},
  };
  const _tagDTBRQU client = ClientOf(kFullRights);
  for (const SecretCase& c : cases) {
    // Adds the row's name to failure messages, which would otherwise carry the same source line
    // for each row.
    SCOPED_TRACE(c.name);
    const SVC_GUID job = AddJob(c.classId, c.name);
    std::vector<uint8_t> record(c.length);
    // A long secret's scrambled form runs to its field's end: the tail is as secret as the head.
    for (const auto& [at, bytes] : c.secrets) {
      // Eight bytes are the seven characters and the closing zero, so TextAt stops there.
      std::memcpy(record.data() + at, "secret!", 8);
      // A marker behind the text's closing zero, in the last byte but one: for the range {16, 64}
      // that is offset 78. Hiding a secret only as far as its text goes would leave the marker
      // visible to the client. The last byte stays zero.
      record[at + bytes - 2] = 'T';
    }
    if (c.keptAt != 0) std::memcpy(record.data() + c.keptAt, "a hint", 7);
    ASSERT_EQ(Write(client, job, c.property, record, DTB_OPTION_CLIENT), SVC_OK);
    const std::vector<uint8_t> seen = Read(client, job, c.property, c.length, DTB_OPTION_CLIENT);
    ASSERT_EQ(seen.size(), c.length);
    // Each range must be zero over its full length, which covers the marker near its end as well
    // as the text.
    for (const auto& [at, bytes] : c.secrets)
      EXPECT_EQ(std::vector<uint8_t>(seen.begin() + at, seen.begin() + at + bytes),
                std::vector<uint8_t>(bytes, 0))
          << at;
    if (c.keptAt != 0) {
      EXPECT_EQ(TextAt(seen, c.keptAt), "a hint");
    }
    // The engine's read must still contain both text and marker: the first write was stored
    // unchanged and the client's read changed nothing.
    const std::vector<uint8_t> stored = Read(engine_, job, c.property, c.length);
    for (const auto& [at, bytes] : c.secrets) {
      EXPECT_EQ(TextAt(stored, at), "secret!") << at;
      EXPECT_EQ(stored[at + bytes - 2], 'T') << at;
    }
    // The page writes back what it was shown: the secrets stay.
    ASSERT_EQ(Write(client, job, c.property, seen, DTB_OPTION_CLIENT), SVC_OK);
    // The record just written had zeros in each secret range, so the text can come only from what
    // was stored before.
    const std::vector<uint8_t> after = Read(engine_, job, c.property, c.length);
    for (const auto& [at, bytes] : c.secrets) EXPECT_EQ(TextAt(after, at), "secret!") << at;
    // A new one replaces the stored one; the others stay.
    std::vector<uint8_t> changed = seen;
    // Starts from the client's view, in which the secrets are empty, and fills in just the first
    // one. This shows that keeping or replacing is decided for each secret by itself: for the
    // import job the one at 16 changes while those at 80 and 144 stay.
    std::memcpy(changed.data() + c.secrets[0].first, "changed", 8);
    ASSERT_EQ(Write(client, job, c.property, changed, DTB_OPTION_CLIENT), SVC_OK);
    const std::vector<uint8_t> last = Read(engine_, job, c.property, c.length);
    EXPECT_EQ(TextAt(last, c.secrets[0].first), "changed");
    for (size_t i = 1; i < c.secrets.size(); ++i)
      EXPECT_EQ(TextAt(last, c.secrets[i].first), "secret!");
  }
}

// The agents' login records hold the passwords their agents log in to a database with; a
// client's read of one, relayed from the agent's node, hides them and keeps every other byte.
TEST_F(JobClassTest, AClientsReadOfAnAgentsLoginRecordHidesItsPassword) {
  // `at` and `bytes` give the one range of the record that has to be hidden.
  const struct {
    const char* name;
    uint32_t property;
    uint32_t length;
    uint32_t at;
    uint32_t bytes;
  } cases[] = {
      {"SqlServerLogin", 0x08101501, 1320, 272, 256},
      {"DatabaseInstance", 0x080FF501, 768, 256, 256},
      {"DatabaseInstanceWithoutOsUser", 0x08100501, 768, 256, 256},
      {"ExchangeContainer", 0x280C0006, 256, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is called directly on a buffer, without a job or an agent. The fill of 0x5A
    // makes both errors visible: a secret byte left alone and another byte overwritten.
    std::vector<uint8_t> record(c.length, 0x5A);
    PrvHideSecretFields(c.property, record.data(), c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      // The range includes its start and excludes its end: for the first row bytes 272 to 527
      // become zero, while 271 and 528 keep 0x5A.
      const bool secret = i >= c.at && i < c.at + c.bytes;
      // An ASSERT, so a wrong range stops at its first bad byte and does not report hundreds of
      // them.
      ASSERT_EQ(record[i], secret ? 0 : 0x5A) << i;
    }
  }
}

TEST_F(JobClassTest, TheEncryptionWordSetsClearsOrLeavesTheOptionsBit) {
  struct Case {
    uint32_t stored;
    uint32_t written;
    uint32_t expected;
  };
  // In the record's last word 0 clears the options bit, 1 sets it and 2 leaves it. The 2 is tried
  // against both states, since against one alone it could not be told from setting or clearing.
  const Case cases[] = {{0x8000, 0, 0}, {0, 1, 0x8000}, {0x8000, 2, 0x8000}, {0, 2, 0}};
  for (const Case& c : cases) {
    const SVC_GUID job = AddJob(kBackup, "Bit");
    std::vector<uint8_t> options(31, 0);
    Put32(options.data(), c.stored | 0x98);
    ASSERT_EQ(Write(engine_, job, DTB_PROPERTY_BVR_OPTIONS, options), SVC_OK);
    std::vector<uint8_t> record = EncryptionRecord("p", "h", c.written);
    // The word at 904 is carried over into the options record at offset 16, the same word that the
    // options page may not change.
    Put32(record.data() + 904, 0x31);
    ASSERT_EQ(Write(engine_, job, kMediaEncryption, record), SVC_OK);
    const std::vector<uint8_t> read = Read(engine_, job, DTB_PROPERTY_BVR_OPTIONS, 31);
    EXPECT_EQ(Word(read, 0) & 0x8000, c.expected) << "written " << c.written;
    EXPECT_EQ(Word(read, 16), 0x31u);
    // A read reports the state of the bit as 1 or 0. A written 2 is a request and does not come
    // back.
    EXPECT_EQ(Word(Read(engine_, job, kMediaEncryption, 912), 908), c.expected != 0 ? 1u : 0u);
  }
}

// The stand-in goes in once the catalog's classes are wired, and out before they are undone.
class BackupStandInTest : public JobClassTest {
 protected:
  void SetUp() override {
    JobClassTest::SetUp();
    if (!HasFatalFailure()) tasks_.emplace();
  }
  void TearDown() override {
    tasks_.reset();
    JobClassTest::TearDown();
  }
  std::optional<task_standin::TaskClassStandIn> tasks_;
};

std::vector<uint8_t> PolicyPattern() {
  std::vector<uint8_t> policy(kCopyPolicyBytes);
  // Since 7 is odd, the bytes take all 256 values before they repeat: 3, 10, 17 and so on. A part
  // that is stored or read at a slightly wrong offset therefore does not match.
  for (size_t i = 0; i < policy.size(); ++i) policy[i] = static_cast<uint8_t>(i * 7 + 3);
  Put32(policy.data(), 1);
  // The copy's encryption record carries a passphrase of its own.
  std::memset(policy.data() + 1144 + 8, 0, 384);
  // The record at 1144 has its passphrase at offset 8, as in EncryptionRecord. The field was
  // zeroed first, so that no bytes of the pattern remain behind the text.
  std::strcpy(reinterpret_cast<char*>(policy.data() + 1144 + 8), "copy secret");
  return policy;
}

// Writes the policy as one record and reads it back whole, first as the engine and then as a
// client. The client's copy may differ in the passphrase alone.
TEST_F(BackupStandInTest, TheCopyPolicyRoundTripsThroughItsParts) {
  const SVC_GUID job = AddJob(kBackup, "Policy");
  std::vector<uint8_t> schedule(DTB_QUEUE_BYTES, 0);
  ASSERT_EQ(Write(engine_, job, DTB_PRP_QUEUE, schedule), SVC_OK);
  const std::vector<uint8_t> policy = PolicyPattern();
  ASSERT_EQ(Write(engine_, job, kCopyPolicy, policy), SVC_OK);
  EXPECT_EQ(Read(engine_, job, kCopyPolicy, kCopyPolicyBytes), policy);
  // The policy's bytes from offset 4 on start a property of their own, so its first word has to
  // equal the policy's second.
  EXPECT_EQ(Word(Read(engine_, job, DTB_PROPERTY_COPY_POLICY_WORDS, 132), 0), Word(policy, 4))
      << "the policy words are stored as their own property";

  const _tagDTBRQU client = ClientOf(kFullRights);
  std::vector<uint8_t> seen = Read(client, job, kCopyPolicy, kCopyPolicyBytes, DTB_OPTION_CLIENT);
  EXPECT_EQ(TextAt(seen, 1144 + 8), "") << "no passphrase for a client";
  // The expected client view is the policy with the 384 passphrase bytes zeroed. Comparing the
  // whole record also shows that nothing else was hidden.
  std::vector<uint8_t> expected = policy;
  std::memset(expected.data() + 1144 + 8, 0, 384);
  EXPECT_EQ(seen, expected);
  // Sends the client's view back unchanged. If the empty passphrase were taken as a new value, the
  // engine's read would lose "copy secret" and the comparison would fail.
  ASSERT_EQ(Write(client, job, kCopyPolicy, seen, DTB_OPTION_CLIENT), SVC_OK);
  EXPECT_EQ(Read(engine_, job, kCopyPolicy, kCopyPolicyBytes), policy)
      << "writing back what a client saw keeps the copy's passphrase";
}

TEST_F(BackupStandInTest, EveryPartOfTheCopyPolicyIsTriedAndTheLastFailureAnswers) {
  const SVC_GUID job = AddJob(kBackup, "Partial");
  ASSERT_EQ(Write(engine_, job, DTB_PRP_QUEUE, std::vector<uint8_t>(DTB_QUEUE_BYTES)), SVC_OK);
  const std::vector<uint8_t> policy = PolicyPattern();
  // Two parts are made to fail with different codes, so the answer tells which failure was
  // reported: 62 belongs to the second, and 1001 would mean that the first one had won.
  tasks_->Fail(0x20010224, 1001);
  tasks_->Fail(0x20010227, 62);
  EXPECT_EQ(Write(engine_, job, kCopyPolicy, policy), 62u);
  // A status of 0 takes the failures away again, so the read below shows what the failed write
  // left behind.
  tasks_->Fail(0x20010224, 0);
  tasks_->Fail(0x20010227, 0);
  const std::vector<uint8_t> read = Read(engine_, job, kCopyPolicy, kCopyPolicyBytes);
  // Compares just stretches whose parts were not made to fail; the rest of the policy is not
  // checked here.
  EXPECT_TRUE(std::equal(policy.begin() + 152, policy.begin() + 1144, read.begin() + 152))
      << "the parts after the failed one are written";
  EXPECT_TRUE(std::equal(policy.begin() + 2056, policy.begin() + 2060, read.begin() + 2056));
  EXPECT_TRUE(std::equal(policy.begin() + 6132, policy.end(), read.begin() + 6132));

  // Now a part fails on reading. The status pointer keeps Read from demanding success, and the
  // comparison covers the 912 bytes of the encryption record, which must be filled in all the
  // same.
  tasks_->Fail(0x10225, 1001);
  uint32_t status = 0;
  const std::vector<uint8_t> partial =
      Read(engine_, job, kCopyPolicy, kCopyPolicyBytes, 0, &status);
  EXPECT_EQ(status, 1001u);
  EXPECT_TRUE(std::equal(policy.begin() + 1144, policy.begin() + 2056, partial.begin() + 1144))
      << "the part after the failed one is read";
}

TEST_F(BackupStandInTest, ABackupScheduleKeepsEveryUsedSetsCurrentIndexBelowItsCount) {
  struct Case {
    uint32_t enabled;
    uint32_t count;
    uint32_t current;
    uint32_t stored;
  };
  // For an enabled set, a current index at or above the count becomes the count less one: 9 of 5
  // is stored as 4, while 3 of 5 stays 3. A count of 0 gives 0 and not a wrapped value. 0xFFFFFFFF
  // is treated as a large number, not as -1. A disabled set keeps its 9.
  const Case cases[] = {
      {1, 5, 5, 4}, {1, 5, 9, 4}, {1, 5, 3, 3}, {1, 0, 0, 0},
      {1, 0, 4, 0}, {1, 1, 0, 0}, {0, 5, 9, 9}, {1, 5, 0xFFFFFFFF, 4},
  };
  const SVC_GUID job = AddJob(kBackup, "Rotating");
  std::vector<uint8_t> schedule(DTB_QUEUE_BYTES, 0);
  for (size_t set = 0; set < 8; ++set) {
    // Eight records of 32 bytes start at offset 72, one for each row above. Set 2, for example,
    // starts at 136 and has its current index at 148.
    uint8_t* record = schedule.data() + 72 + 32 * set;
    Put32(record, cases[set].enabled);
    Put32(record + 8, cases[set].count);
    Put32(record + 12, cases[set].current);
  }
  ASSERT_EQ(Write(engine_, job, DTB_PRP_QUEUE, schedule), SVC_OK);
  const std::vector<uint8_t> stored = tasks_->Stored(job);
  ASSERT_EQ(stored.size(), size_t{DTB_QUEUE_BYTES});
  for (size_t set = 0; set < 8; ++set) {
    EXPECT_EQ(Word(stored, 72 + 32 * set + 12), cases[set].stored)
        << "count " << cases[set].count << " current " << cases[set].current;
    // The count is left as written; the index alone is adjusted.
    EXPECT_EQ(Word(stored, 72 + 32 * set + 8), cases[set].count);
  }
}

TEST_F(JobClassTest, ACopyJobNamesTheNearestJobAboveIt) {
  const SVC_GUID backup = AddJob(kBackup, "Payroll");
  const SVC_GUID copy = AddJob(kCopy, "Offsite", &backup);
  _tagDTBOBJECT object{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetObject(&engine_, &copy, 0, &object), SVC_OK);
  }
  SVC_GUID parent{};
  // The first 16 bytes of the reserved area carry the parent job's id. They are copied out, which
  // avoids reading them through a pointer of another type.
  std::memcpy(&parent, object.reserved, sizeof parent);
  EXPECT_TRUE(Same(parent, backup)) << "the backup job's id at offset 32";
  EXPECT_STREQ(object.name, "Offsite");
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // With the flag 0x1000 the name is made of the parent job's and the job's own. The read above
    // without it gave "Offsite" alone.
    ASSERT_EQ(DtbClsGetObject(&engine_, &copy, 0x1000, &object), SVC_OK);
  }
  EXPECT_STREQ(object.name, "Payroll - Offsite");

  // This copy job lies directly under home_, so there is no job above it. The same flag then
  // leaves the name as it is, and the id field stays zero.
  const SVC_GUID alone = AddJob(kCopy, "Loose");
  _tagDTBOBJECT plain{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &alone, 0x1000, &plain), SVC_OK);
  }
  EXPECT_STREQ(plain.name, "Loose");
  EXPECT_EQ(std::vector<uint8_t>(plain.reserved, plain.reserved + 16), std::vector<uint8_t>(16, 0));
}

TEST_F(JobClassTest, TheDestinationEncryptionFollowsTheCopyMediaBit) {
  const SVC_GUID copy = AddJob(kCopy, "Vault");
  const _tagDTBRQU client = ClientOf(kFullRights);
  std::vector<uint8_t> record = EncryptionRecord("vault key", "hint", 0);
  // For a copy job's destination the encryption word is the one at 904, not the one at 908 that a
  // backup job uses.
  Put32(record.data() + 904, 1);
  EXPECT_EQ(Word(Read(engine_, copy, kDestinationEncryption, 912, 0, nullptr), 904), 1u)
      << "a new copy job's media record has the encryption bit";
  // Here just 1 sets the bit; 2 and 0 both end with it clear, unlike in a backup job's record,
  // where 2 leaves it. The order matters: the 2 comes first and meets the bit still set from the
  // default 0x8002, then 1 sets it again and 0 clears it.
  for (uint32_t word : {2u, 1u, 0u}) {
    Put32(record.data() + 904, word);
    ASSERT_EQ(Write(client, copy, kDestinationEncryption, record, DTB_OPTION_CLIENT), SVC_OK);
    EXPECT_EQ(Word(Read(engine_, copy, 0x10215, 1320), 0) & 0x8000, word == 1 ? 0x8000u : 0u)
        << "word " << word;
  }
  const std::vector<uint8_t> seen =
      Read(client, copy, kDestinationEncryption, 912, DTB_OPTION_CLIENT);
  EXPECT_EQ(TextAt(seen, 8), "");
  EXPECT_EQ(TextAt(seen, 392), "hint");
  // The client's view has an empty passphrase. Writing it back must not clear the stored one,
  // which the engine then reads through another property.
  ASSERT_EQ(Write(client, copy, kDestinationEncryption, seen, DTB_OPTION_CLIENT), SVC_OK);
  EXPECT_EQ(TextAt(Read(engine_, copy, 0x2081021B, 912), 8), "vault key");
}

// Looks for single pages in the list and not for the full list or its order, so a page added to a
// class does not break the test.
TEST_F(JobClassTest, PagesFollowTheJobClass) {
  const DTBPAGE move = Pages(AddJob(kMove, "Move"));
  EXPECT_TRUE(Lists(move, 0x10210)) << "a move job without the media list page still gets it";
  const DTBPAGE format = Pages(AddJob(kFormat, "Format"));
  EXPECT_TRUE(Lists(format, 0x10212));
  EXPECT_TRUE(Lists(format, 0x20010218));
  EXPECT_FALSE(Lists(format, 0x40010801)) << "a media job lists only its own pages";
  const DTBPAGE group = Pages(AddJob(kJobOfJobs, "Group"));
  EXPECT_TRUE(Lists(group, 0x24010205));
  EXPECT_FALSE(Lists(group, 0x4001021E));
  const DTBPAGE backup = Pages(AddJob(kBackup, "Backup"));
  for (uint32_t page :
       {0x40010201u, 0x1021Du, 0x40010208u, 0x10203u, 0x20010400u, kMediaEncryption, kCopyPolicy})
    EXPECT_TRUE(Lists(backup, page)) << std::hex << page;
}

TEST_F(JobClassTest, AJobOfJobsOpensWithoutAView) {
  const SVC_GUID group = AddJob(kJobOfJobs, "Group");
  // Starts with a value that is not zero, so the 0 expected below must have been written by the
  // call.
  SVC_HANDLE handle = 0xABC;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsOpenObject(&engine_, &group, &handle), SVC_OK);
  }
  EXPECT_EQ(handle, 0u);
}

}  // namespace

namespace {

// A job opened for editing: a view of the caller's own, kept selections, and a close that only
// the view's connection may make.
class JobEditTest : public JobClassTest {
 protected:
  // The variants serve as input and output: an open returns the view in the first one, a close
  // takes it from there. The array must have DTB_CONTROL_VARIANTS entries, as at each call here.
  uint32_t Control(const _tagDTBRQU& request, const SVC_GUID& job, uint32_t code,
                   SVC_VARIANT* variants) {
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsControlObject(&request, &job, code, variants);
    }
    return status;
  }
  // The variants start zeroed, and the callers check the returned view against 0 before they use
  // it.
  SVC_HANDLE Open(const _tagDTBRQU& request, const SVC_GUID& job) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    EXPECT_EQ(Control(request, job, DTB_CONTROL_OPEN, variants), SVC_OK);
    EXPECT_EQ(variants[0].type, uint32_t{SVC_VT_HANDLE});
    return variants[0].value.u64;
  }
  // Returns the status because a refused close is one of the expected results.
  uint32_t Close(const _tagDTBRQU& request, const SVC_GUID& job, SVC_HANDLE view) {
    SVC_VARIANT variants[DTB_CONTROL_VARIANTS] = {};
    variants[0].type = SVC_VT_HANDLE;
    variants[0].value.u64 = view;
    return Control(request, job, DTB_CONTROL_CLOSE, variants);
  }
  // The view's pointer is borrowed: the kind is copied before the view is put back, and the
  // pointer is not used afterwards.
  uint32_t KindOf(SVC_HANDLE connection, SVC_HANDLE view) {
    DTBVIEW* pointer = nullptr;
    EXPECT_EQ(DtbClsGetView(connection, view, &pointer), SVC_OK);
    const uint32_t kind = pointer != nullptr ? pointer->kind : 0;
    SUP_IGNORE_STATUS(DtbClsPutView(connection, view, pointer));
    return kind;
  }
};

TEST_F(JobEditTest, OpenSaveAndCloseKeepTheSelectionsAndOnlyTheOwnerCloses) {
  const SVC_GUID job = AddJob(kBackup, "Edited");
  const SVC_GUID machine = AddJob(0x403, "Host");
  // Both connections have the same rights, so when the second one's close is refused the reason
  // can only be that the view is not its own.
  const SVC_HANDLE owner = Client(kFullRights);
  const SVC_HANDLE other = Client(kFullRights);
  const _tagDTBRQU ownerRequest = ClientRequest(owner);
  const SVC_HANDLE view = Open(ownerRequest, job);
  ASSERT_NE(view, 0u);
  EXPECT_EQ(KindOf(owner, view), 128u) << "a backup job's view";

  _tagDTBRQU bound{};
  // Binds a request to the open view, so the selection and the save below work on that view. It is
  // given back with DtbClsPutRequest before the view is closed.
  ASSERT_EQ(DtbClsGetRequest(owner, view, &bound), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The selection is made with the value 0. After the view is opened again it is expected as
    // 0xFFFFFFFF, so that a selected object can be told from one with no value.
    EXPECT_EQ(DtbClsSelectObject(&bound, &machine, 0), SVC_OK);
  }
  SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
  EXPECT_EQ(Control(bound, job, DTB_CONTROL_SAVE, none), SVC_OK);
  SUP_IGNORE_STATUS(DtbClsPutRequest(&bound));
  std::vector<uint8_t> filter(3378);
  EXPECT_EQ(Get(engine_, job, 0x1031F, &filter), SVC_OK) << "the view's filter is stored";

  EXPECT_EQ(Close(ClientRequest(other), job, view), 1001u) << "another connection's view";
  EXPECT_EQ(KindOf(owner, view), 128u) << "and the view stays open";
  EXPECT_EQ(Close(ownerRequest, job, view), SVC_OK);
  DTBVIEW* gone = nullptr;
  EXPECT_NE(DtbClsGetView(owner, view, &gone), SVC_OK);

  // A new view of the same job. The first one is gone, so a selection found in it must come from
  // what the save stored with the job.
  const SVC_HANDLE again = Open(ownerRequest, job);
  _tagDTBRQU reopened{};
  ASSERT_EQ(DtbClsGetRequest(owner, again, &reopened), SVC_OK);
  _tagDTBOBJECT object{};
  uint32_t value = 0;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The machine's record is read through the engine's request because the selection lookup takes
    // the whole object and not its id.
    ASSERT_EQ(DtbClsGetObject(&engine_, &machine, 0, &object), SVC_OK);
    EXPECT_EQ(PrvGetSelectionFlags(&reopened, &object, &value), SVC_OK);
  }
  EXPECT_EQ(value, 0xFFFFFFFFu) << "the saved selection, its value 0 kept as 0xFFFFFFFF";
  SUP_IGNORE_STATUS(DtbClsPutRequest(&reopened));
  EXPECT_EQ(Close(ownerRequest, job, again), SVC_OK);
}

// What a user moves in a restore or verify job's view of virtual objects is kept with the job:
// a later view of the job, such as its run's, finds the objects where the user put them.
TEST_F(JobEditTest, AMoveInARestoreOrVerifyJobsViewHoldsInItsLaterViews) {
  for (uint32_t classId : {kRestore, kVerify}) {
    SCOPED_TRACE(testing::Message() << std::hex << classId);
    const SVC_GUID job = AddJob(classId, "Redirected");
    const SVC_GUID drive = AddJob(0x600, "Drive", &root_);
    const SVC_HANDLE owner = Client(kFullRights);
    const _tagDTBRQU ownerRequest = ClientRequest(owner);
    const SVC_HANDLE view = Open(ownerRequest, job);
    ASSERT_NE(view, 0u);
    _tagDTBRQU edited{};
    ASSERT_EQ(DtbClsGetRequest(owner, view, &edited), SVC_OK);
    // Set on the view's own filter before the objects are added, so that the view works with
    // virtual objects while they are added and moved.
    edited.pointer->filter.filterFlags |= DTB_FILTER_VIRTUAL_OBJECTS;
    SVC_GUID target{};
    SVC_GUID moved{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // The three steps depend on each other, so each runs only if the one before succeeded; the
      // single check after the block then reports the first failure.
      status = DtbClsAddSimpleObject(&edited, &drive, 0, 0x602, 0, "target", &target);
      if (status == SVC_OK)
        status = DtbClsAddSimpleObject(&edited, &drive, 0, 0x602, 0, "moved", &moved);
      // The first id is the new parent and the second the object that moves: the check at the end
      // expects `target` as the parent of `moved`.
      if (status == SVC_OK) status = DtbClsMoveObject(&edited, &target, &moved, 0);
    }
    ASSERT_EQ(status, SVC_OK);
    SVC_VARIANT none[DTB_CONTROL_VARIANTS] = {};
    EXPECT_EQ(Control(edited, job, DTB_CONTROL_SAVE, none), SVC_OK);
    SUP_IGNORE_STATUS(DtbClsPutRequest(&edited));
    EXPECT_EQ(Close(ownerRequest, job, view), SVC_OK);

    // The test does not set the filter flag again. The second view has to get it and the move from
    // what was saved with the job.
    const SVC_HANDLE again = Open(ownerRequest, job);
    _tagDTBRQU reopened{};
    ASSERT_EQ(DtbClsGetRequest(owner, again, &reopened), SVC_OK);
    _tagDTBOBJECT object{};
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Read through the request bound to the new view and not through the engine's, since the
      // question is where this view shows the object.
      status = DtbClsGetObject(&reopened, &moved, 0, &object);
    }
    EXPECT_EQ(status, SVC_OK);
    EXPECT_TRUE(DtbSameObjectId(object.parentObjectId, target));
    SUP_IGNORE_STATUS(DtbClsPutRequest(&reopened));
    EXPECT_EQ(Close(ownerRequest, job, again), SVC_OK);
  }
}

TEST_F(JobEditTest, TheViewKindFollowsTheJobClass) {
  struct Case {
    uint32_t classId;
    uint32_t kind;
  };
  // The kind tells which sort of view an open creates for a class. All views are opened on one
  // connection, and each is closed before the next is opened.
  const Case cases[] = {{kBackup, 128}, {kVerify, 129}, {kRestore, 130}, {0x354, 131},
                        {0x358, 140},   {0x359, 132},   {0x356, 139},    {kCopy, 7}};
  const SVC_HANDLE owner = Client(kFullRights);
  for (const Case& c : cases) {
    const SVC_GUID job = AddJob(c.classId, "Kind");
    const SVC_HANDLE view = Open(ClientRequest(owner), job);
    ASSERT_NE(view, 0u) << std::hex << c.classId;
    EXPECT_EQ(KindOf(owner, view), c.kind) << std::hex << c.classId;
    EXPECT_EQ(Close(ClientRequest(owner), job, view), SVC_OK);
  }
}

}  // namespace

namespace {

class SmallClassTest : public JobClassTest {};

TEST_F(SmallClassTest, ACommandObjectKeepsItsCommandAndDefaultsToTheRoot) {
  const SVC_GUID command = AddJob(OBJ_COMMAND, "Command");
  const SVC_GUID target = AddJob(kBackup, "Target");
  struct Case {
    uint32_t first;
    uint32_t second;
    bool rootExpected;
  };
  // The first row keeps the given target and the second reads back the root, although both write
  // the same target. The rows differ in the command as well as in the second word.
  for (const Case& c : {Case{0xFFF004, 7, false}, Case{0xFFF006, 0, true}}) {
    // Two words followed by a 16-byte id at offset 8, 24 bytes in all.
    std::vector<uint8_t> info(24, 0);
    Put32(info.data(), c.first);
    Put32(info.data() + 4, c.second);
    PutId(info, 8, target);
    ASSERT_EQ(Write(engine_, command, 0x4001010F, info), SVC_OK);
    const std::vector<uint8_t> read = Read(engine_, command, 0x4001010F, 24);
    EXPECT_EQ(Word(read, 0), c.first);
    EXPECT_EQ(Word(read, 4), c.second);
    EXPECT_TRUE(Same(GetId(read.data() + 8), c.rootExpected ? DtbWellKnownIds().root : target))
        << "second word " << c.second;
    const _tagDTBOBJECT object = StoreTest::Read(command);
    EXPECT_EQ(object.otherInfo[0], c.first) << "kept in the object record";
  }
}

TEST_F(SmallClassTest, OnlyKnownCommandsAreAddedAndGuardedOnesNeedTheModifyRight) {
  _tagDTBOBJECT unknown{};
  unknown.classId = OBJ_COMMAND;
  // A number that is not among the known commands; the add is refused with status 64.
  unknown.otherInfo[0] = 0xFFFFFE;
  std::strcpy(unknown.name, "Unknown");
  SVC_GUID id{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddObject(&engine_, &home_, DTB_OPTION_UNCHECKED, &unknown, &id), 64u);
  }

  const SVC_GUID guarded = AddJob(OBJ_COMMAND, "Guarded");
  _tagDTBOBJECT object = StoreTest::Read(guarded);
  // The command is changed through the object's icon id, written by the engine. Reading this
  // object then depends on the client's rights.
  object.iconId = 0xFF2006;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsUpdateObject(&engine_, &guarded, 0x100, &object), SVC_OK);
  }
  struct Case {
    uint32_t rights;
    uint32_t status;
  };
  // The second row has all rights but the bit 0x04, so the refusal with 1001 can be put down to
  // that one right.
  for (const Case& c : {Case{kFullRights, 0}, Case{DTB_RIGHTS_ALL & ~0x04u, 1001}}) {
    const _tagDTBRQU client = ClientOf(c.rights);
    _tagDTBOBJECT seen{};
    // Declared inside the loop, so the guard is released at the end of each pass, before ClientOf
    // is called again.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&client, &guarded, 0, &seen), c.status) << std::hex << c.rights;
  }
}

TEST_F(SmallClassTest, AShadowCopyAgentsConfigurationStartsWithItsName) {
  const SVC_GUID agent = AddJob(OBJ_VAM, "Writer agent");
  // Nothing has been stored for the agent, so the name in the record must have been taken from the
  // object itself.
  const std::vector<uint8_t> config = Read(engine_, agent, 0x1022E, 644);
  EXPECT_EQ(TextAt(config, 4), "Writer agent");
  EXPECT_EQ(Word(config, 0), 0u);
  // The bytes from 140 to the end must be zero. Those between the name's closing zero and 140 are
  // not checked.
  EXPECT_EQ(std::vector<uint8_t>(config.begin() + 140, config.end()),
            std::vector<uint8_t>(config.size() - 140, 0));
}

}  // namespace

namespace {

class JobObjectTest : public JobClassTest {};

// A job without an image of its own (image flag clear) loses a stale imaged icon bit.
TEST_F(JobObjectTest, AJobsOwnIconFollowsItsImageFlag) {
  struct Case {
    uint32_t classId;
    uint32_t icon;
    uint32_t expected;
  };
  // The bit 0x1000000 goes only if the rest of the icon is the job's own class id. In the second
  // row 0x3000000 becomes 0x2000000, so the other high bit must survive. The third row has nothing
  // to remove.
  const Case cases[] = {
      {kBackup, kBackup | 0x1000000, kBackup},
      {kFormat, kFormat | 0x3000000, kFormat | 0x2000000},
      {kCopy, kCopy, kCopy},
      {kBackup, 0x1234 | 0x1000000, 0x1234 | 0x1000000},       // an icon of its own is left alone
      {kRestore, kRestore | 0x1000000, kRestore | 0x1000000},  // restore jobs have no such icon
  };
  for (const Case& c : cases) {
    const SVC_GUID job = AddJob(c.classId, "Icon");
    _tagDTBOBJECT object = StoreTest::Read(job);
    object.iconId = c.icon;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(DtbClsUpdateObject(&engine_, &job, 0x100, &object), SVC_OK);
    }
    const _tagDTBOBJECT read = StoreTest::Read(job);
    // The expected icons hold just for a job whose image flag is clear, so this is made sure of
    // before they are compared.
    ASSERT_EQ(read.imageFlags & 1, 0u);
    EXPECT_EQ(read.iconId, c.expected) << std::hex << c.classId << " icon " << c.icon;
  }
}

TEST_F(JobObjectTest, AMediaJobAskedForItsFullNameShowsItsExtendedName) {
  const SVC_GUID job = AddJob(kErase, "Erase");
  // The buffer is zeroed and far longer than the text of 318 characters, so the copied name ends
  // in a zero without one being copied.
  std::vector<uint8_t> name(4072, 0);
  const std::string longName = "Erase Host\\Loader\\" + std::string(300, 'x');
  std::memcpy(name.data(), longName.data(), longName.size());
  ASSERT_EQ(Write(engine_, job, 0x10010117, name), SVC_OK);
  _tagDTBOBJECT object{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetObject(&engine_, &job, 0x1000, &object), SVC_OK);
  }
  // The expected text leaves one byte of the name field for the closing zero.
  EXPECT_EQ(std::string(object.name), longName.substr(0, sizeof object.name - 1))
      << "cut to the name field";
  EXPECT_STREQ(StoreTest::Read(job).name, "Erase") << "without the flag, its own name";
  const SVC_GUID plain = AddJob(kErase, "Unnamed");
  // Taken only after AddJob has returned and held until the test ends, as no helper that takes the
  // guard is called after it.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsGetObject(&engine_, &plain, 0x1000, &object), 64u)
      << "no extended name stored: the read's status";
}

}  // namespace

namespace {

TEST_F(JobClassTest, TheDefaultDeviceOptionsComeFromTheProfile) {
  WriteSystemProfile(
      "[defaults.bvr.device]\nautofmt=blank\ndevices=tape,optical\nstreamDistType=2\n"
      "mediaName=Night media\n");
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  // Fills the defaults from the open profile. The handle is closed before they are read, so they
  // must not depend on it any more.
  EXPECT_EQ(PrvInitJobDefaults(profile), SVC_OK);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  const uint8_t* defaults = PrvGetDefaultDevOptions();
  // This word follows from autofmt=blank, and the word at 980 from streamDistType=2.
  EXPECT_EQ(Get32(defaults), 0x2u);
  EXPECT_EQ(Get32(defaults + 916), 0x500u) << "tape and optical";
  EXPECT_EQ(Get32(defaults + 980), 2u);
  // Slot 0 of the device table, which the earlier device options test leaves out.
  EXPECT_TRUE(Same(GetId(defaults + 660), DtbWellKnownIds().network));
  EXPECT_STREQ(reinterpret_cast<const char*>(defaults + 20), "Night media");

  // A job's device options start from them.
  const SVC_GUID job = AddJob(kVerify, "Defaults");
  // Read through a new job to show that the profile's values reach the jobs and do not stay in the
  // default record alone.
  const std::vector<uint8_t> data = Read(engine_, job, DTB_PROPERTY_DEVICE_OPTIONS, 992);
  EXPECT_EQ(Word(data, 0), 0x2u);
  EXPECT_EQ(Word(data, 916), 0x500u);
  EXPECT_EQ(Word(data, 980), 2u);
}

TEST_F(JobClassTest, TheCatalogTakesTheDefaultsFromTheProfileItWasStartedWith) {
  WriteSystemProfile("[defaults.bvr.device]\nmediaName=Started media\n");
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  // The fixture's catalog is already running, so it is stopped and started again with the new
  // profile. PrvInitJobDefaults is not called here: the start itself has to do that work.
  ASSERT_EQ(StopCatalog(), SVC_OK);
  // The status is kept and checked only after the profile is closed, so a failed start does not
  // leave the handle open.
  const uint32_t started = SvcStartInstance(instance_, profile);
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  ASSERT_EQ(started, SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(PrvGetDefaultDevOptions() + 20), "Started media");
}

}  // namespace
