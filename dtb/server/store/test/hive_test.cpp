// Tests of object hives: their file names, opening with the rights and free-space checks, the
// bitmap, reading and writing, script files, the removal of one hive with its bit and of every
// hive file of a record; over the engine calls and over HIVE_CONTROL, HIVE_READ and HIVE_WRITE.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "dbsxdel_int.h"
#include "dbsxhive_int.h"
#include "store_fixture.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"

namespace {

// Exercises the files kept per object and hive number, both by calling the engine under a
// PrvDatabaseGuard and by sending packets on client connections. The fixture's helpers build file
// names, plant files, read and set the hive bitmap, and wrap the requests, so that a test can
// compare three things: the status, the bitmap property and the directory. Helpers that call the
// engine take the guard themselves, and tests take their own only around direct calls. Planted
// files that the engine must find through its own directory listing need a Restart first.
constexpr uint32_t kElementFolder = 0x240;  // a container with no handlers of its own

using namespace store_fixture;
namespace fs = std::filesystem;

class HiveTest : public StoreTest {
 protected:
  std::string FlatName(const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(DtbClsGetHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    return name;
  }
  // The result is a base name that already ends in .dat; the record layer's files add a suffix to
  // it. Record 10 and hive 0xF01 give r0000000A_F01.dat, and on disk r0000000A_F01.dat.rec.
  std::string RecordName(const SVC_GUID& id, uint32_t hive) {
    char name[DTB_HIVE_NAME_BYTES] = {};
    EXPECT_EQ(PrvGetRecordHiveFileName(&id, hive, sizeof name, name), SVC_OK);
    return name;
  }
  void Touch(const std::string& name) {
    // The stream is a temporary, closed at the end of this statement, so the file is written and
    // free again before the check.
    std::ofstream(database_ / name) << "hive";
    ASSERT_TRUE(fs::exists(database_ / name)) << name;
  }
  // The files a record hive of the record layer leaves: main file, a sub-file and the log.
  void TouchRecordHive(const SVC_GUID& id, uint32_t hive) {
    const std::string base = RecordName(id, hive);
    for (const char* suffix : {".rec", ".r00", ".log"}) Touch(base + suffix);
  }
  std::vector<uint8_t> Bitmap(const SVC_GUID& id) {
    std::vector<uint8_t> bitmap(DTB_HIVE_BITMAP_BYTES);
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    // SVC_OK is expected for an object without the property too, as after its last hive is
    // removed. The buffer starts zeroed, so such an object reads as having no hives, and SetBits
    // can begin from there.
    EXPECT_EQ(DtbClsGetProperty(&engine_, &id, DTB_PROPERTY_HIVES, DTB_HIVE_BITMAP_BYTES, 0,
                                bitmap.data()),
              SVC_OK);
    return bitmap;
  }
  void SetBits(const SVC_GUID& id, std::initializer_list<uint32_t> hives) {
    std::vector<uint8_t> bitmap = Bitmap(id);
    // Hive n is bit n % 8 of byte n / 8: hive 7 is 0x80 in byte 0, hive 4095 is 0x80 in byte 511.
    // The bits are added to those already read, so earlier hives stay marked.
    for (uint32_t hive : hives) bitmap[hive / 8] |= static_cast<uint8_t>(1u << (hive % 8));
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &id, DTB_PROPERTY_HIVES, DTB_HIVE_BITMAP_BYTES, 0,
                                bitmap.data()),
              SVC_OK);
  }
  uint32_t Remove(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t hive) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsRemoveHive(&request, &id, hive);
    return status;
  }
  std::set<std::string> Files() {
    const std::vector<std::string> names = DatabaseFiles();
    return {names.begin(), names.end()};
  }
  // The same but the logs of the catalog's own files, which come and go with its open files.
  std::set<std::string> FilesBesideTheCatalogsLogs() {
    std::set<std::string> files = Files();
    std::erase_if(files, [](const std::string& name) {
      // Both conditions are needed: the logs of record hives begin with r, not kr, and stay in the
      // set, so a test can still see them vanish or survive.
      return name.starts_with("kr") && name.ends_with(".log");
    });
    return files;
  }
  static uint32_t RecordOf(const SVC_GUID& id) { return id.data[3]; }

  // Files made behind the engine's back are found as a new start of the catalog finds them.
  void Restart() {
    ASSERT_EQ(StopCatalog(), SVC_OK);
    ASSERT_EQ(StartCatalog(), SVC_OK);
    // engine_ is a copy of the global request, so it has to be taken again after a new start
    // before any further engine call uses it.
    engine_ = DtbGlobals().globalRequest;
  }

  uint32_t Open(const _tagDTBRQU& request, const SVC_GUID& id, uint32_t hive, uint32_t flags,
                SVC_HANDLE* handle) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    const uint32_t status = DtbClsOpenHive(&request, &id, hive, flags, handle);
    return status;
  }

  // HIVE_CONTROL; the reply's handle and size come back through the pointers.
  Reply Control(SVC_HANDLE connection, uint32_t code, uint64_t view, SVC_HANDLE hive,
                const SVC_GUID& id, uint32_t flags, uint32_t number) {
    // Body layout: code at 0, view at 4, hive handle at 12, object id at 20, flags at 36, hive
    // number at 40. The codes used here are 0 open, 1 close, 2 size, 3 remove and 4 replace. A
    // replace carries the source hive number in flags and the target in number.
    std::vector<uint8_t> body(44);
    Put32(body.data(), code);
    Put64(body.data() + 4, view);
    Put64(body.data() + 12, hive);
    PutId(body, 20, id);
    Put32(body.data() + 36, flags);
    Put32(body.data() + 40, number);
    return Request(connection, kCmdHiveControl, body);
  }
  SVC_HANDLE OpenByRequest(SVC_HANDLE connection, uint64_t view, const SVC_GUID& id,
                           uint32_t number, uint32_t flags, uint32_t expected = SVC_OK) {
    const Reply reply = Control(connection, 0, view, 0, id, flags, number);
    EXPECT_EQ(reply.status, expected) << number << " " << std::hex << flags;
    // The length is the same for success and refusal: 20 bytes of header, 8 of handle and 4 of
    // size. Callers that expect a refusal also check that the handle returned is 0.
    EXPECT_EQ(reply.length, 32u);
    return reply.body.size() >= 8 ? Get64(reply.body.data()) : 0;
  }
  Reply ReadHive(SVC_HANDLE connection, uint64_t view, SVC_HANDLE hive, uint32_t length,
                 uint32_t offset) {
    std::vector<uint8_t> body(24);
    Put64(body.data(), view);
    Put64(body.data() + 8, hive);
    Put32(body.data() + 16, length);
    Put32(body.data() + 20, offset);
    return Request(connection, kCmdHiveRead, body);
  }
  Reply WriteHive(SVC_HANDLE connection, uint64_t view, SVC_HANDLE hive, uint32_t offset,
                  const std::string& data) {
    std::vector<uint8_t> body(24 + data.size());
    Put64(body.data(), view);
    Put64(body.data() + 8, hive);
    // The count sent is the true size of data. The test of a count larger than the bytes that
    // follow has to build its body by hand.
    Put32(body.data() + 16, static_cast<uint32_t>(data.size()));
    Put32(body.data() + 20, offset);
    std::memcpy(body.data() + 24, data.data(), data.size());
    return Request(connection, kCmdHiveWrite, body);
  }
  static std::string Data(const Reply& reply) {
    // A read reply's body starts with a 4-byte count, and the bytes follow. A refused read has no
    // body, which gives an empty string here.
    if (reply.body.size() < 4) return "";
    return std::string(reply.body.begin() + 4, reply.body.end());
  }

  static constexpr uint32_t kCmdHiveControl = 19;
  static constexpr uint32_t kCmdHiveRead = 20;
  static constexpr uint32_t kCmdHiveWrite = 21;
  static constexpr uint32_t kRead = 0x20;
  // The longest read that fits one reply: the packet limit less the header and the 4-byte count
  // before the data.
  static constexpr uint32_t kMaxBodyRead() { return SVC_PACKET_MAX_LENGTH - kHeader - 4; }
};

TEST_F(HiveTest, NamesCarryTheRecordAndTheHiveAndDifferByKind) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID other = AddUser("Bea");
  std::set<std::string> names;
  for (const SVC_GUID& id : {user, other}) {
    for (uint32_t hive : {0u, 1u, 0xF00u, 0xF01u, 0xFFFu}) {
      // insert reports whether the name was new, so one set proves that the names differ by
      // object, by hive and by kind.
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
  // A name such as h00000005_F05.dat has 17 characters and cannot fit into 8 bytes; the call
  // refuses instead of cutting it short.
  EXPECT_EQ(DtbClsGetHiveFileName(&user, 0, 8, name), SVC_BUFFER_TOO_SMALL);
  // The last field would do as record number 5, but the id is not one of an object and must be
  // refused before a name is made from it.
  const SVC_GUID notAnObject{{DTB_CATALOG_ID_KIND, 0, 0, 5}};
  EXPECT_NE(DtbClsGetHiveFileName(&notAnObject, 0, sizeof name, name), SVC_OK);
}

TEST_F(HiveTest, EveryHiveFileOfARecordGoesAndNothingElse) {
  const SVC_GUID user = AddUser("Ada");
  const SVC_GUID other = AddUser("Bea");
  // Taken after both users exist, so that files their creation may leave count as part of the
  // expected rest.
  const std::set<std::string> before = FilesBesideTheCatalogsLogs();
  for (uint32_t hive : {0u, 1u, 250u, 0xF00u, 0xF05u, 4088u, 4095u}) Touch(FlatName(user, hive));
  for (uint32_t hive : {0xF01u, 0xF02u, 0xF03u, 0xF04u}) TouchRecordHive(user, hive);
  Touch(FlatName(other, 1));
  TouchRecordHive(other, 0xF01);
  // Names that only look like the record's: another digit count, another suffix.
  const std::string flat = FlatName(user, 1);
  // A suffix more, a prefix more, and the .dat cut off: each contains most of a real name, so
  // matching by a part of the name would delete them.
  const std::string lookalikes[] = {flat + ".bak", "x" + flat, flat.substr(0, flat.size() - 4)};
  for (const std::string& name : lookalikes) Touch(name);
  Restart();

  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvKillAllObjectHives(&engine_, &user), SVC_OK);
  }

  std::set<std::string> expected = before;
  expected.insert(FlatName(other, 1));
  for (const char* suffix : {".rec", ".r00", ".log"})
    expected.insert(RecordName(other, 0xF01) + suffix);
  for (const std::string& name : lookalikes) expected.insert(name);
  EXPECT_EQ(FilesBesideTheCatalogsLogs(), expected);
}

TEST_F(HiveTest, RemovingAHiveDeletesBothKindsAndClearsItsBit) {
  const SVC_GUID user = AddUser("Ada");
  Touch(FlatName(user, 4095));
  TouchRecordHive(user, 4095);
  Touch(FlatName(user, 7));
  SetBits(user, {7, 4095});
  // No Restart comes before this: removal by number deletes files planted since the start, unlike
  // the removal of all hives of a record.
  EXPECT_EQ(Remove(engine_, user, 4095), SVC_OK);
  EXPECT_FALSE(fs::exists(database_ / FlatName(user, 4095)));
  EXPECT_FALSE(fs::exists(database_ / (RecordName(user, 4095) + ".rec")));
  EXPECT_FALSE(fs::exists(database_ / (RecordName(user, 4095) + ".log")));
  std::vector<uint8_t> bitmap = Bitmap(user);
  EXPECT_EQ(bitmap[511], 0);
  // Hive 7's bit is untouched by the removal of hive 4095, just as its file is.
  EXPECT_EQ(bitmap[0], 0x80);
  EXPECT_TRUE(fs::exists(database_ / FlatName(user, 7)));
  EXPECT_EQ(Remove(engine_, user, 7), SVC_OK);
  bitmap = Bitmap(user);
  EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0), DTB_HIVE_BITMAP_BYTES);
  // The last bit took the property with it: nothing is left to delete.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteProperty(&engine_, &user, DTB_OPTION_UNCHECKED, DTB_PROPERTY_HIVES),
              SVC_NOT_FOUND);
  }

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
  Restart();
  SetBits(user, {2});
  EXPECT_NE(Remove(engine_, user, 2), SVC_OK);
  // 0x04 is the bit of hive 2. It must outlast the failed deletion, or the object would no longer
  // show a hive whose name is still taken on disk.
  EXPECT_EQ(Bitmap(user)[0], 0x04);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_NE(PrvKillAllObjectHives(&engine_, &user), SVC_OK);
  EXPECT_NE(PrvKillObjectHive(&engine_, &user, 5), SVC_OK);
  EXPECT_EQ(PrvKillObjectHive(&engine_, &user, DTB_HIVE_COUNT), SVC_BAD_ARGUMENT);
}

TEST_F(HiveTest, ARecordTakenForANewObjectStartsWithoutHiveFiles) {
  // Folders take one record each; a user's add takes several more for its home.
  const auto addFolder = [this](const char* name) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &security_, DTB_OPTION_UNCHECKED, kElementFolder, 0,
                                    name, &id),
              SVC_OK);
    return id;
  };
  const SVC_GUID first = addFolder("Ada");
  // Files a crash left behind for the records the next adds will take.
  std::vector<std::string> stale;
  for (uint32_t next = 1; next <= 4; ++next) {
    SVC_GUID id = first;
    // Only the record number changes, so the id stays one that names can be made from, though no
    // object holds that record yet.
    id.data[3] = RecordOf(first) + next;
    stale.push_back(FlatName(id, 0xF05));
    Touch(stale.back());
    TouchRecordHive(id, 0xF01);
  }
  Restart();
  const SVC_GUID second = addFolder("Bea");
  // The new folder has to land on one of the four prepared records. Otherwise there would have
  // been no stale files to clear, and the checks below would pass without proving anything.
  ASSERT_GT(RecordOf(second), RecordOf(first));
  ASSERT_LE(RecordOf(second), RecordOf(first) + 4);
  for (const std::string& name : Files()) {
    // The first 10 characters are the kind letter, 8 digits of the record and the underscore, so
    // this covers every hive number of the record and not just the one planted.
    EXPECT_EQ(name.find(FlatName(second, 0xF05).substr(0, 10)), std::string::npos) << name;
    EXPECT_EQ(name.find(RecordName(second, 0xF01).substr(0, 10)), std::string::npos) << name;
  }
  // The last file belongs to the record 4 past the first. It is still there because an add clears
  // the record it takes and leaves the others alone.
  EXPECT_TRUE(fs::exists(database_ / stale.back()));
}

TEST_F(HiveTest, OpeningSetsTheBitAndRefusesANumberBeyondTheLast) {
  const SVC_GUID user = AddUser("Ada");
  // Starts nonzero so that the check after the refused open shows the handle being reset to 0.
  SVC_HANDLE handle = 7;
  EXPECT_EQ(Open(engine_, user, DTB_HIVE_COUNT, 0x86F, &handle), SVC_BAD_ARGUMENT);
  EXPECT_EQ(handle, 0u);
  ASSERT_EQ(Open(engine_, user, DTB_HIVE_LAST, 0x86F, &handle), SVC_OK);
  // The upper 32 bits of a handle hold its type, which tells a flat hive from a record hive.
  EXPECT_EQ(handle >> 32, HANDLE_TYPE_FILE);
  std::vector<uint8_t> bitmap = Bitmap(user);
  EXPECT_EQ(bitmap[DTB_HIVE_BITMAP_BYTES - 1], 0x80);
  EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0), DTB_HIVE_BITMAP_BYTES - 1);
  EXPECT_TRUE(fs::exists(database_ / FlatName(user, DTB_HIVE_LAST)));
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    uint32_t length = 5;
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, DTB_HIVE_APPEND, &length, "12345"), SVC_OK);
    length = 2;
    // A write at an offset overlays and does not insert: "ab" at 2 turns "12345" into "12ab5" and
    // the size stays 5.
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 2, &length, "ab"), SVC_OK);
    EXPECT_EQ(length, 2u);
    uint32_t size = 0;
    EXPECT_EQ(DtbClsGetHiveSize(&engine_, handle, &size), SVC_OK);
    EXPECT_EQ(size, 5u);
    char text[8] = {};
    EXPECT_EQ(DtbClsReadHive(&engine_, handle, 0, 5, text), SVC_OK);
    EXPECT_STREQ(text, "12ab5");
    length = 1;
    // One byte at 0xFFFFFFFE is refused: an offset this close to the top of the range is neither
    // an append nor a position to write to.
    EXPECT_EQ(DtbClsWriteHive(&engine_, handle, 0xFFFFFFFE, &length, "x"), SVC_BAD_ARGUMENT);
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
    // A record hive shares the bitmap and has names of its own.
    SVC_HANDLE records = 0;
    ASSERT_EQ(DtbClsOpenRecordHive(&engine_, &user, DTB_HIVE_JOB_RECORDS, 0x86F, 0, 300, &records),
              SVC_OK);
    EXPECT_EQ(records >> 32, HANDLE_TYPE_RECORD);
    EXPECT_EQ(DtbClsCloseRecordHive(&engine_, records), SVC_OK);
  }
  EXPECT_TRUE(fs::exists(database_ / (RecordName(user, DTB_HIVE_JOB_RECORDS) + ".rec")));
  // Hive 0xF01 is 3841, which is bit 1 of byte 480, so the byte reads 0x02.
  EXPECT_EQ(Bitmap(user)[DTB_HIVE_JOB_RECORDS / 8], 1u << (DTB_HIVE_JOB_RECORDS % 8));
  // Hives opened in this run are known without a new look at the directory.
  const std::set<std::string> before = Files();
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(PrvKillAllObjectHives(&engine_, &user), SVC_OK);
  }
  // Collects what disappeared and leaves out what may have appeared meanwhile. Exactly the two
  // hives' files must go; any other lost file fails the comparison.
  std::set<std::string> gone;
  for (const std::string& name : before) {
    if (!fs::exists(database_ / name)) gone.insert(name);
  }
  EXPECT_EQ(gone, (std::set<std::string>{FlatName(user, DTB_HIVE_LAST),
                                         RecordName(user, DTB_HIVE_JOB_RECORDS) + ".rec"}));
}

TEST_F(HiveTest, OpenFlagsThatChangeTheFileNeedModify) {
  const SVC_GUID user = AddUser("Ada");
  SVC_HANDLE handle = 0;
  ASSERT_EQ(Open(engine_, user, 9, 0x86F, &handle), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
  }
  const struct {
    uint32_t flags;
    bool modifies;
  } cases[] = {{SVC_OPEN_READ, false},
               {uint32_t{SVC_OPEN_READ} | SVC_OPEN_SHARE_READ, false},
               {SVC_OPEN_WRITE, true},
               {SVC_OPEN_READ | SVC_OPEN_WRITE, true},
               {SVC_OPEN_READ | SVC_OPEN_CREATE, true},
               {SVC_OPEN_READ | SVC_OPEN_CREATE_TRUNCATE, true},
               {SVC_OPEN_READ | SVC_OPEN_DELETE_ON_CLOSE, true},
               {SVC_OPEN_NO_DATA_ACCESS, true},
               {0, true}};
  for (const auto& c : cases) {
    for (uint32_t rights : {kRead, uint32_t{DTB_RIGHT_MODIFY}, kRead | DTB_RIGHT_MODIFY}) {
      // The two rights do not stand in for each other: a plain read needs kRead and is refused
      // with the modify right alone, while any row marked as modifying is refused with kRead
      // alone. Even flags of 0 count as modifying.
      const bool allowed = (rights & (c.modifies ? DTB_RIGHT_MODIFY : kRead)) != 0;
      // A delete on close takes the file with it.
      Touch(FlatName(user, 9));
      handle = 0;
      const _tagDTBRQU request = ClientRequest(Client(rights));
      EXPECT_EQ(Open(request, user, 9, c.flags, &handle),
                allowed ? SVC_OK : uint32_t{DTB_STATUS_NO_RIGHTS})
          << std::hex << c.flags << " " << rights;
      // A refused open leaves no handle, so there is no owner to check and no hive to close.
      if (handle == 0) continue;
      // The handle belongs to the client's connection.
      EXPECT_EQ(SvcCheckOwner(HANDLE_TYPE_FILE, handle, HANDLE_TYPE_CONNECTION, request.connection),
                SVC_OK);
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(DtbClsCloseHive(&request, handle), SVC_OK);
    }
  }
}

TEST_F(HiveTest, TooLittleFreeSpaceRefusesTheOpen) {
  const SVC_GUID user = AddUser("Ada");
  WriteSystemProfile("isDatabaseServer=yes\nminDTBFreeSpace=1000000000\n");
  SVC_HANDLE handle = 0;
  EXPECT_EQ(Open(engine_, user, 1, 0x86F, &handle), SVC_DISK_SPACE_LOW);
  // The space check comes before the file is made, so a refused open leaves no empty file behind.
  EXPECT_FALSE(fs::exists(database_ / FlatName(user, 1)));
  // The new limit holds for the very next open, without a restart of the catalog.
  WriteSystemProfile("isDatabaseServer=yes\nminDTBFreeSpace=0\n");
  EXPECT_EQ(Open(engine_, user, 1, 0x86F, &handle), SVC_OK);
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(DtbClsCloseHive(&engine_, handle), SVC_OK);
}

TEST_F(HiveTest, AppendsLandInOrderAndReadsStopAtTheEnd) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(kRead | DTB_RIGHT_MODIFY, &view);
  const SVC_HANDLE hive = OpenByRequest(connection, view, user, 1, 0x86F);
  ASSERT_NE(hive, 0u);
  Reply reply = WriteHive(connection, view, hive, DTB_HIVE_APPEND, "first;");
  EXPECT_EQ(reply.status, SVC_OK);
  EXPECT_EQ(reply.length, kHeader);
  EXPECT_EQ(WriteHive(connection, view, hive, DTB_HIVE_APPEND, "second").status, SVC_OK);
  // The size request goes by the handle alone; the object id is left zero. The reply repeats the
  // handle at 0 and puts the size at 8, here 6 + 6 = 12.
  reply = Control(connection, 2, view, hive, SVC_GUID{}, 0, 0);
  EXPECT_EQ(reply.status, SVC_OK);
  ASSERT_EQ(reply.body.size(), 12u);
  EXPECT_EQ(Get64(reply.body.data()), hive);
  EXPECT_EQ(Get32(reply.body.data() + 8), 12u);

  // Reads are cut to what is there: 100 bytes from offset 10 of 12 give the last 2. An offset at
  // the end or far past it is no error but an empty read with a count of 0.
  const struct {
    uint32_t length;
    uint32_t offset;
    const char* data;
  } reads[] = {
      {100, 0, "first;second"}, {4, 3, "st;s"}, {100, 10, "nd"}, {5, 12, ""}, {5, 500, ""}};
  for (const auto& r : reads) {
    reply = ReadHive(connection, view, hive, r.length, r.offset);
    EXPECT_EQ(reply.status, SVC_OK) << r.offset;
    ASSERT_GE(reply.body.size(), 4u);
    EXPECT_EQ(Get32(reply.body.data()), std::strlen(r.data));
    EXPECT_EQ(reply.length, 24 + std::strlen(r.data));
    EXPECT_EQ(Data(reply), r.data);
  }
  // A length beyond the bytes that came is refused.
  std::vector<uint8_t> body(24 + 2);
  Put64(body.data(), view);
  Put64(body.data() + 8, hive);
  Put32(body.data() + 16, 3);
  Put32(body.data() + 20, 0);
  EXPECT_EQ(Request(connection, kCmdHiveWrite, body).status, SVC_BAD_ARGUMENT);
  EXPECT_EQ(Control(connection, 1, view, hive, SVC_GUID{}, 0, 0).status, SVC_OK);
  // A closed handle gets the same answer as one that belongs to someone else, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(ReadHive(connection, view, hive, 5, 0).status, DTB_STATUS_NO_RIGHTS);
}

TEST_F(HiveTest, AReplaceNeedsTheModifyRightAndTakesTheTargetsPlace) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t readView = 0;
  const SVC_HANDLE reader = Client(kRead, &readView);
  EXPECT_EQ(Control(reader, 4, readView, 0, user, 0x123, 0x124).status, DTB_STATUS_NO_RIGHTS);
  uint64_t view = 0;
  const SVC_HANDLE writer = Client(kRead | DTB_RIGHT_MODIFY, &view);
  const SVC_HANDLE hive = OpenByRequest(writer, view, user, 0x123, 0x86F);
  ASSERT_EQ(WriteHive(writer, view, hive, 0, {1, 2, 3}).status, SVC_OK);
  // Closed first, so the replace acts on a finished file that the test no longer holds open.
  ASSERT_EQ(Control(writer, 1, view, hive, user, 0, 0).status, SVC_OK);
  EXPECT_EQ(Control(writer, 4, view, 0, user, 0x123, 0x124).status, SVC_OK);
  EXPECT_EQ(HiveBytes(user, 0x124), (std::vector<uint8_t>{1, 2, 3}));
  // The first replace moved the file and did not copy it, so nothing is left under 0x123 for a
  // second one.
  EXPECT_EQ(Control(writer, 4, view, 0, user, 0x123, 0x124).status, SVC_NO_MORE);
}

TEST_F(HiveTest, AnUnknownCodeOrALongReadIsRefusedAsItCame) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(kRead | DTB_RIGHT_MODIFY, &view);
  const Reply unknown = Control(connection, 5, view, 0, user, 0, 1);
  EXPECT_EQ(unknown.status, SVC_NOT_HANDLED);
  EXPECT_EQ(unknown.length, 32u);
  const Reply shortOne = Request(connection, kCmdHiveControl, std::vector<uint8_t>(8));
  EXPECT_EQ(shortOne.status, SVC_BAD_ARGUMENT);
  // A body too short to hold the request still gets the full 32-byte reply, so a client can read
  // every control reply the same way.
  EXPECT_EQ(shortOne.length, 32u);

  const SVC_HANDLE hive = OpenByRequest(connection, view, user, 1, 0x86F);
  uint32_t before = 0;
  uint8_t* packet = nullptr;
  ASSERT_EQ(SvcGetConnectionBuffer(connection, &before, &packet), SVC_OK);
  // 6 MB, one byte over the limit, and the largest 32-bit value. Adding the 24 bytes of header and
  // count to the last one would wrap to 23 in 32 bits, so it must not pass as a small request.
  for (uint32_t length : {6u << 20, kMaxBodyRead() + 1, 0xFFFFFFFFu}) {
    const Reply reply = ReadHive(connection, view, hive, length, 0);
    EXPECT_EQ(reply.status, SVC_BAD_ARGUMENT) << length;
    EXPECT_EQ(reply.length, kHeader);
    uint32_t after = 0;
    ASSERT_EQ(SvcGetConnectionBuffer(connection, &after, &packet), SVC_OK);
    // The connection's buffer keeps its size, so a refused length has not made the server set
    // memory aside for it.
    EXPECT_EQ(after, before) << length;
  }
  const Reply largest = ReadHive(connection, view, hive, kMaxBodyRead(), 0);
  EXPECT_EQ(largest.status, SVC_OK);
  // The limit itself is accepted. The hive is empty, so the reply is just the header and a count
  // of 0.
  EXPECT_EQ(largest.length, 24u);
}

TEST_F(HiveTest, AHiveHandleServesOnlyTheConnectionThatOpenedIt) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  uint64_t otherView = 0;
  const SVC_HANDLE owner = Client(kRead | DTB_RIGHT_MODIFY, &view);
  const SVC_HANDLE other = Client(kRead | DTB_RIGHT_MODIFY, &otherView);
  const SVC_HANDLE hive = OpenByRequest(owner, view, user, 1, 0x86F);
  ASSERT_EQ(WriteHive(owner, view, hive, 0, "mine").status, SVC_OK);
  // The engine's own hive, opened without a connection, is no client's either.
  SVC_HANDLE engineHive = 0;
  ASSERT_EQ(Open(engine_, user, DTB_HIVE_AUDIT, 0x20, &engineHive), SVC_OK);
  for (SVC_HANDLE foreign : {hive, engineHive}) {
    // These clients hold the same rights on the object as the owner, so the refusal can come only
    // from the handle's ownership. Size and close are refused along with read and write.
    EXPECT_EQ(ReadHive(other, otherView, foreign, 4, 0).status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(WriteHive(other, otherView, foreign, 0, "gone").status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(Control(other, 2, otherView, foreign, user, 0, 0).status, DTB_STATUS_NO_RIGHTS);
    EXPECT_EQ(Control(other, 1, otherView, foreign, user, 0, 0).status, DTB_STATUS_NO_RIGHTS);
  }
  EXPECT_EQ(ReadHive(owner, view, engineHive, 4, 0).status, DTB_STATUS_NO_RIGHTS);
  // The owner's data and handle are intact, so neither the foreign write nor the foreign close had
  // any effect.
  EXPECT_EQ(Data(ReadHive(owner, view, hive, 4, 0)), "mine");
  uint32_t files{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsCloseHive(&engine_, engineHive), SVC_OK);
    // The connection's end closes what it left open.
    files = HandleCount(HANDLE_TYPE_FILE);
    EXPECT_EQ(PrvReleaseConnectionResources(owner), SVC_OK);
  }
  EXPECT_EQ(HandleCount(HANDLE_TYPE_FILE), files - 1);
}

TEST_F(HiveTest, TheAuditTrailOpensReadOnlyFromTheWire) {
  const SVC_GUID user = AddUser("Ada");
  SVC_HANDLE trail = 0;
  ASSERT_EQ(Open(engine_, user, DTB_HIVE_AUDIT, 0x20, &trail), SVC_OK);
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    uint32_t length = 5;
    EXPECT_EQ(DtbClsWriteHive(&engine_, trail, 0, &length, "audit"), SVC_OK);
    EXPECT_EQ(DtbClsCloseHive(&engine_, trail), SVC_OK);
  }
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(kFullRights, &view);
  // The connection has full rights, so each refusal comes from the hive number together with the
  // flags. SVC_OPEN_READ alone is accepted further down.
  for (uint32_t flags : {0x40u, 0x41u, 0x2u, 0x3u, 0x21u, 0x801u, 0x81u, 0x86Fu}) {
    EXPECT_EQ(OpenByRequest(connection, view, user, DTB_HIVE_AUDIT, flags, DTB_STATUS_NO_RIGHTS),
              0u);
  }
  EXPECT_EQ(Control(connection, 3, view, 0, user, 0, DTB_HIVE_AUDIT).status, DTB_STATUS_NO_RIGHTS);
  const SVC_HANDLE hive = OpenByRequest(connection, view, user, DTB_HIVE_AUDIT, SVC_OPEN_READ);
  EXPECT_EQ(Data(ReadHive(connection, view, hive, 16, 0)), "audit");
  // The handle was opened for reading, and a write through it must fail. The read after it shows
  // that the content is unchanged.
  EXPECT_NE(WriteHive(connection, view, hive, 0, "forged").status, SVC_OK);
  EXPECT_EQ(Data(ReadHive(connection, view, hive, 16, 0)), "audit");
}

TEST_F(HiveTest, ControlRemovesAHiveWithItsFile) {
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE connection = Client(kRead | DTB_RIGHT_MODIFY, &view);
  const SVC_HANDLE hive = OpenByRequest(connection, view, user, 4088, 0x86F);
  EXPECT_EQ(Control(connection, 1, view, hive, user, 0, 0).status, SVC_OK);
  // 4088 is 511 * 8, so its bit is the lowest of the last byte.
  EXPECT_EQ(Bitmap(user)[511], 1);
  EXPECT_EQ(Control(connection, 3, view, 0, user, 0, 4088).status, SVC_OK);
  EXPECT_EQ(Bitmap(user)[511], 0);
  EXPECT_FALSE(fs::exists(database_ / FlatName(user, 4088)));
  EXPECT_EQ(Control(connection, 3, view, 0, user, 0, 4096).status, SVC_BAD_ARGUMENT);
}

TEST_F(HiveTest, AScriptNameIsAPlainFileBeneathTheScriptDirectory) {
  const fs::path scripts = tree_.path() / "scripts";
  fs::create_directories(scripts);
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_SCRIPTS, scripts.c_str()), SVC_OK);
  std::ofstream(scripts / "nightly.scr") << "run";
  std::ofstream(tree_.path() / "outside.scr") << "secret";
  // Two links with opposite targets: leak.scr leads out of the script directory and must be
  // refused, alias.scr stays inside it and must open. What counts is where the link ends, not that
  // it is a link.
  fs::create_symlink(tree_.path() / "outside.scr", scripts / "leak.scr");
  fs::create_symlink(scripts / "nightly.scr", scripts / "alias.scr");
  const SVC_GUID user = AddUser("Ada");
  uint64_t view = 0;
  const SVC_HANDLE reader = Client(kRead, &view);
  uint64_t writerView = 0;
  const SVC_HANDLE writer = Client(kRead | DTB_RIGHT_MODIFY, &writerView);
  const auto setName = [&](const std::string& name) {
    // The property has a fixed size and the rest is zero-filled, which ends a shorter name. A name
    // of exactly DTB_SCRIPT_BYTES fills it completely and leaves no closing zero.
    std::vector<uint8_t> property(DTB_SCRIPT_BYTES);
    std::memcpy(property.data(), name.data(), name.size());
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsPutProperty(&engine_, &user, DTB_PROPERTY_SCRIPT, DTB_SCRIPT_BYTES, 0,
                                property.data()),
              SVC_OK);
  };
  // The writer holds both read and modify rights, so SVC_BAD_ARGUMENT speaks about the name and
  // not about rights.
  for (const char* refused : {"../x", "/etc/x", "a/b", "..\\x", "", "..", "leak.scr"}) {
    setName(refused);
    EXPECT_EQ(OpenByRequest(writer, writerView, user, DTB_HIVE_SCRIPT, 1, SVC_BAD_ARGUMENT), 0u)
        << refused;
  }
  setName(std::string(DTB_SCRIPT_BYTES, 'n'));
  EXPECT_EQ(OpenByRequest(writer, writerView, user, DTB_HIVE_SCRIPT, 1, SVC_BAD_ARGUMENT), 0u);

  setName("alias.scr");
  SVC_HANDLE script = OpenByRequest(reader, view, user, DTB_HIVE_SCRIPT, SVC_OPEN_READ);
  ASSERT_NE(script, 0u);
  EXPECT_EQ(Data(ReadHive(reader, view, script, 16, 0)), "run");
  // The text runs with the rights of whoever runs it: without the supervisor right, the modify
  // right included, an open for writing is refused and the file stays.
  EXPECT_EQ(OpenByRequest(reader, view, user, DTB_HIVE_SCRIPT, 0x3, DTB_STATUS_NO_RIGHTS), 0u);
  EXPECT_EQ(OpenByRequest(writer, writerView, user, DTB_HIVE_SCRIPT, 0x3, DTB_STATUS_NO_RIGHTS),
            0u);
  EXPECT_EQ(OpenByRequest(writer, writerView, user, DTB_HIVE_SCRIPT,
                          SVC_OPEN_READ | SVC_OPEN_CREATE_TRUNCATE, DTB_STATUS_NO_RIGHTS),
            0u);
  // Read straight from disk: the refused open with SVC_OPEN_CREATE_TRUNCATE must not have emptied
  // the file before the rights were checked.
  std::ifstream kept(scripts / "nightly.scr");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "run");
  uint64_t supervisorView = 0;
  const SVC_HANDLE supervisor =
      Client(kRead | DTB_RIGHT_MODIFY | uint32_t{DTB_RIGHT_SUPERVISOR}, &supervisorView);
  script = OpenByRequest(supervisor, supervisorView, user, DTB_HIVE_SCRIPT, 0x3);
  EXPECT_EQ(WriteHive(supervisor, supervisorView, script, 0, "ran").status, SVC_OK);
  EXPECT_EQ(Data(ReadHive(supervisor, supervisorView, script, 16, 0)), "ran");
  // script now holds the supervisor's handle, so the reader is refused although it may open the
  // same script itself.
  EXPECT_EQ(ReadHive(reader, view, script, 16, 0).status, DTB_STATUS_NO_RIGHTS);
}

}  // namespace
