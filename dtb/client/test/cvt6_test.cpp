// Import of a version-6 catalog from hand-made old files: which version's files are read, how
// names are joined, the sessions a media's instances open, the file-system container under
// a machine, and the status of damaged or truncated files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dbcxcvt_int.h"
#include "driver_fixture.h"
#include "dtb/convert.h"
#include "dtb/util.h"
#include "dtb/walk.h"
#include "old_catalog.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

// Class numbers of the old layout, which the import turns into current ones: a media goes in as
// 0x500 and comes out as 0x361, a machine goes in as 0x30B and comes out as 0x403.
constexpr uint32_t kOldRoot = 0x100;
constexpr uint32_t kOldMachine = 0x30B;
constexpr uint32_t kOldVolume = 0x400;
constexpr uint32_t kOldFile = 0x402;
constexpr uint32_t kOldMedia = 0x500;
// Ends a chain or stands for no record: the root's parent, the last cluster's next and the last
// name piece's next. The reader answers it with SVC_NOT_FOUND when it is given as a record number.
constexpr uint32_t kNone = 0xFFFFFFFF;

using old_catalog::OldCatalog;
using old_catalog::OldFile;

// A tree of the old layout: a root with a tape, and a machine whose volume holds one file.
OldCatalog Basic() {
  // The arguments are the record's number, its old class, its parent's number and its name.
  // Numbers matter: clusters, instances and the damage cases below refer to records by them.
  OldCatalog c;
  c.Object(0, kOldRoot, kNone, "Old root");
  c.Object(1, kOldMedia, 0, "Tape 1");
  c.Object(2, kOldMachine, 0, "host");
  c.Object(3, kOldVolume, 2, "C:");
  c.Object(4, kOldFile, 3, "a.txt");
  // The vector starts zeroed, so the words not set here read as 0.
  std::vector<uint8_t> control(128);
  bytes::PutU32(control.data() + 56, 0x7);
  bytes::PutU32(control.data() + 20, 3);
  std::strcpy(reinterpret_cast<char*>(control.data() + 64), "Label one");
  // Belongs to record 1, the tape.
  c.MediaControl(1, control);
  return c;
}

// What the import asked of the catalog.
struct Added {
  // Holds the parent's id next to the id handed out, so tests can check the shape of the imported
  // tree by comparing one entry's parent with another's id.
  SVC_GUID parent;
  _tagDTBOBJECT record;
  SVC_GUID id;
};
// Everything is kept in the order of the calls, so the tests can check sequence as well as
// content. The last two fields work the other way: a test sets them to decide what the import gets
// to see.
struct Recorder {
  std::vector<Added> objects;
  std::vector<std::pair<uint32_t, uint32_t>> properties;  // property id, length
  std::vector<uint32_t> opened;                           // session kinds: the backup times
  std::vector<uint64_t> closed;
  std::vector<std::pair<uint64_t, _tagDTBINSTANCE>> instances;
  // Objects and instances draw from the same counter, so no two ids handed out by one recorder are
  // equal.
  uint32_t next = 100;
  std::vector<std::string> homeFolders;  // the current catalog's
  uint32_t homeStatus = SVC_OK;
};
// The replaced calls are plain functions with no argument for a fixture, so they find the recorder
// here. They use it unchecked: it must be set before an import runs.
Recorder* g_recorder = nullptr;

bool Same(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

uint32_t AddObject(SVC_HANDLE, const SVC_GUID* parent, uint32_t, const _tagDTBOBJECT* record,
                   SVC_GUID* id) {
  // An object is identified by its parent and name. Adding it again returns the id from the first
  // time with SVC_ALREADY_PRESENT, so that a repeated import can carry on below it.
  for (const Added& a : g_recorder->objects) {
    if (Same(a.parent, *parent) && std::strcmp(a.record.name, record->name) == 0) {
      *id = a.id;
      return SVC_ALREADY_PRESENT;
    }
  }
  *id = SVC_GUID{{0x1002, 0, 0, g_recorder->next++}};
  g_recorder->objects.push_back(Added{*parent, *record, *id});
  return SVC_OK;
}
// Keeps the id and length but not the bytes. The content of a property is looked at in the test
// against the catalog service.
uint32_t PutProperty(SVC_HANDLE, const SVC_GUID*, uint32_t property, uint32_t length, uint32_t,
                     const void*) {
  g_recorder->properties.emplace_back(property, length);
  return SVC_OK;
}
uint32_t OpenSession(SVC_HANDLE, const SVC_GUID*, uint32_t kind, uint64_t* session) {
  // The kind is stored before the number is made from the count, so sessions are numbered from
  // 1001 in the order they are opened.
  g_recorder->opened.push_back(kind);
  *session = 1000 + g_recorder->opened.size();
  return SVC_OK;
}
uint32_t CloseSession(SVC_HANDLE, uint64_t session) {
  g_recorder->closed.push_back(session);
  return SVC_OK;
}
uint32_t AddInstance(SVC_HANDLE, uint64_t session, const SVC_GUID*, const _tagDTBINSTANCE* record,
                     SVC_GUID* id) {
  // The session is kept with the record, so a test can tell which instances went into which
  // session. Unlike objects, instances are not checked for duplicates.
  g_recorder->instances.emplace_back(session, *record);
  *id = SVC_GUID{{0x1002, 0, 0, g_recorder->next++}};
  return SVC_OK;
}
uint32_t HomeFolders(SVC_HANDLE, std::vector<std::string>* names) {
  *names = g_recorder->homeFolders;
  // The names are handed over even when a failure is set. By default there are none and the status
  // is SVC_OK, so most tests import as if no home folder existed.
  return g_recorder->homeStatus;
}
// Filled by position, so the functions must stand in the order of the struct's members. The table
// lives as long as the program, and so outlasts each test that passes its address.
constexpr DTB_CVT_CALLS kCalls = {AddObject,    PutProperty, OpenSession,
                                  CloseSession, AddInstance, HomeFolders};

// Runs the import on real files in a temporary directory, with the catalog's calls replaced by the
// recording ones above, so no catalog service is needed.
class ImportTest : public driver_fixture::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A failed ASSERT in the base class returns only from the base's SetUp, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartModules());
    directory_ = tree_.path() / "old";
    fs::create_directories(directory_);
    // Set before the calls are replaced, since these use the pointer as soon as they are called.
    g_recorder = &recorder_;
    PrvCvtSetCalls(&kCalls);
  }
  void TearDown() override {
    // Undone in reverse: the recording calls are taken out before their recorder goes away.
    PrvCvtSetCalls(nullptr);
    g_recorder = nullptr;
    DriverTest::TearDown();
  }
  // A view of 0 will do because the recording calls ignore the handle.
  uint32_t Import() { return EntConvertDatabase(0, directory_.c_str()); }
  // Searches by name alone and returns the first match, so names looked up must be unique in the
  // tree. The pointer leads into the vector and does not survive a later import that adds objects.
  const Added* Named(const char* name) {
    for (const Added& a : recorder_.objects)
      if (std::strcmp(a.record.name, name) == 0) return &a;
    return nullptr;
  }

  fs::path directory_;
  Recorder recorder_;
};

TEST_F(ImportTest, TheFirstVersionWithAnObjectsFileIsUsedForAllFour) {
  OldCatalog c = Basic();
  c.Cluster(0, 1, kNone, {0});
  c.Instance(0, 4, 1, 5000);
  // The only complete set before version 8.
  c.Write(directory_, 7);
  // Version 6 has no objects file, only files that would not read; version 8 comes later.
  std::ofstream(directory_ / "rk6xxins.rkd") << "short";
  // Reading either short file would fail, so a successful import shows that files of different
  // versions are not mixed.
  std::ofstream(directory_ / "rk6xxmed.rkd") << "short";
  OldCatalog later = Basic();
  later.Object(5, kOldMedia, 0, "Only in 8");
  // The object that exists only here would betray an import that took the latest version, or more
  // than one.
  later.Write(directory_, 8);

  ASSERT_EQ(Import(), SVC_OK);
  ASSERT_NE(Named("Tape 1"), nullptr);
  EXPECT_EQ(Named("Only in 8"), nullptr);
  EXPECT_EQ(recorder_.instances.size(), 1u);
  EXPECT_EQ(Import(), SVC_OK) << "a second import finds its objects there and goes on";
}

TEST_F(ImportTest, AMediaRecordsItsControlInformationAndInstances) {
  OldCatalog c = Basic();
  c.Cluster(0, 1, kNone, {0});
  // Record 0 is the instance of object 4, a.txt, on media 1 with backup time 5000 and size 4242.
  // These values are looked for below.
  c.Instance(0, 4, 1, 5000, 4242);
  c.Write(directory_, 6);
  ASSERT_EQ(Import(), SVC_OK);
  const Added* tape = Named("Tape 1");
  ASSERT_NE(tape, nullptr);
  EXPECT_EQ(tape->record.classId, 0x361u);
  // The old root gets no object of its own here: what lay directly under it goes below the fixed
  // object 0.
  EXPECT_TRUE(Same(tape->parent, EntGetFixedObjectIdEx(0)));
  // Compared as a list, so the order in which the two are put is fixed as well. The lengths are
  // those of the current layout and not the 128 bytes of old control information.
  const std::vector<std::pair<uint32_t, uint32_t>> properties{{0x10111, 2880}, {0x10700, 348}};
  EXPECT_EQ(recorder_.properties, properties);
  ASSERT_EQ(recorder_.instances.size(), 1u);
  const _tagDTBINSTANCE& instance = recorder_.instances[0].second;
  EXPECT_EQ(instance.firstVersion, 0x15u);
  EXPECT_EQ(instance.secondVersion, 15000u);
  // The instance must name the tape by its new id, since the old record number means nothing in
  // the current catalog.
  EXPECT_TRUE(Same(instance.mediumObjectId, tape->id));
  EXPECT_EQ(instance.location, 0x0000002200000011u);
  EXPECT_EQ(instance.dataSize, 4242u);
  EXPECT_EQ(instance.writerWord1, 3u);
  EXPECT_EQ(instance.writerWord2, 9u);
  EXPECT_EQ(instance.backupTime, 5000u);
  const Added* file = Named("a.txt");
  ASSERT_NE(file, nullptr);
  // The old object was given no size, so the 4242 comes from its instance.
  EXPECT_EQ(file->record.dataSizeLow, 4242u);
}

// Volumes directly under a machine get the file-system container between them.
TEST_F(ImportTest, AMachinesVolumeGetsTheFileSystemContainer) {
  OldCatalog c = Basic();
  c.Cluster(0, 1, kNone, {0});
  c.Instance(0, 4, 1, 5000);
  c.Write(directory_, 6);
  ASSERT_EQ(Import(), SVC_OK);
  const Added* machine = Named("host");
  // The name is fetched from the message file, as it is text that the old catalog does not
  // contain.
  const Added* container = Named(SvcGetMessagePtr(0x2803AE));
  const Added* volume = Named("C:");
  const Added* file = Named("a.txt");
  // Checked together before the pointers are followed; a missing object would otherwise crash the
  // test.
  ASSERT_TRUE(machine && container && volume && file);
  EXPECT_EQ(machine->record.classId, 0x403u);
  EXPECT_EQ(container->record.classId, 0x600u);
  EXPECT_EQ(container->record.nameSpace, 5u);
  EXPECT_TRUE(Same(container->parent, machine->id));
  // In the old file the volume's parent is the machine itself, record 2. Now the container stands
  // between the two, and the file stays below its volume.
  EXPECT_TRUE(Same(volume->parent, container->id));
  EXPECT_TRUE(Same(file->parent, volume->id));
}

// Each change of backup time closes the open session and opens the next; instances of
// another media and free records are passed over.
// The current catalog's home folders are read before anything is imported; a failure to read
// them is returned and nothing is added.
TEST_F(ImportTest, AFailureToListTheCurrentHomesStopsTheImport) {
  // The files are sound, so the status returned can only come from listing the home folders.
  Basic().Write(directory_, 6);
  recorder_.homeStatus = SVC_NO_MEMORY;
  EXPECT_EQ(Import(), uint32_t{SVC_NO_MEMORY});
  EXPECT_TRUE(recorder_.objects.empty());
  EXPECT_TRUE(recorder_.opened.empty());
}

// Equal backup times share a session only while they follow one another. When 5000 comes back
// after 6000 it opens a new session and does not return to the first.
TEST_F(ImportTest, BackupTimesAABAOpenThreeSessions) {
  OldCatalog c = Basic();
  c.Object(5, kOldMedia, 0, "Tape 2");
  c.MediaControl(5, std::vector<uint8_t>(128));
  // The clusters give the order 0, 1, 4, 2, 5, 3. Without 4, which is on the other tape, and 5,
  // which is free, the times read 5000, 5000, 6000, 5000.
  c.Cluster(0, 1, 1, {0, 1, 4});
  c.Cluster(1, 1, kNone, {2, 5, 3});
  c.Instance(0, 4, 1, 5000);
  c.Instance(1, 4, 1, 5000);
  c.Instance(2, 4, 1, 6000);
  c.Instance(3, 4, 1, 5000);
  c.Instance(4, 4, 5, 7000);                      // another media's
  c.Instance(5, DTB_CVT_FREE_INSTANCE, 1, 8000);  // free
  c.Write(directory_, 6);
  ASSERT_EQ(Import(), SVC_OK);
  EXPECT_EQ(recorder_.opened, (std::vector<uint32_t>{5000, 6000, 5000}));
  // As many closed as opened: the last session has no later change of time to close it and is
  // closed all the same.
  EXPECT_EQ(recorder_.closed, (std::vector<uint64_t>{1001, 1002, 1003}));
  std::vector<uint64_t> sessions;
  for (const auto& [session, record] : recorder_.instances) sessions.push_back(session);
  // Instances 0 and 1 share 1001, instance 2 goes into 1002 and instance 3 into 1003.
  EXPECT_EQ(sessions, (std::vector<uint64_t>{1001, 1001, 1002, 1003}));
}

// A damaged or truncated old catalog ends the import with its status, never 0.
TEST_F(ImportTest, DamagedFilesGiveTheirStatus) {
  // Each case spoils one thing in a catalog that would otherwise import, so the status belongs to
  // that fault. Put takes the record, the offset in it and the new value.
  const struct {
    const char* fault;
    void (*damage)(OldCatalog&);
    uint32_t status;
  } kCases[] = {
      {"a child beyond the objects file's end", [](OldCatalog& c) { c.objects.Put(1, 20, 40); },
       SVC_SHORT_READ},
      {"an objects header cut short", [](OldCatalog& c) { c.objects.bytes.resize(100); },
       SVC_SHORT_READ},
      {"a record size too small for an object",
       [](OldCatalog& c) { bytes::PutU32(c.objects.bytes.data() + 168, 40); }, SVC_DAMAGED},
      {"a wrong magic", [](OldCatalog& c) { c.objects.Put(3, 0, 0x12345678); },
       DTB_STATUS_INVALID_OBJECT_ID},
      {"siblings in a circle", [](OldCatalog& c) { c.objects.Put(2, 4, 1); }, SVC_DAMAGED},
      {"a cluster count beyond its record", [](OldCatalog& c) { c.media.Put(0, 12, 200); },
       SVC_DAMAGED},
      {"a cluster chain in a circle", [](OldCatalog& c) { c.media.Put(0, 8, 0); }, SVC_DAMAGED},
      {"a property chain in a circle",
       [](OldCatalog& c) {
         // The object's property chain now starts at property record 0, whose link leads back to
         // record 0. A search that follows it without a limit would never end.
         c.objects.Put(1, 24, 0);
         c.properties.Put(0, 8, 0x99);
         c.properties.Put(0, 12, 0);
       },
       SVC_DAMAGED},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.fault);
    // Empties the directory so that no file from the case before is left to be read.
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    OldCatalog c = Basic();
    c.Cluster(0, 1, kNone, {0});
    c.Instance(0, 4, 1, 5000);
    // Comes after all records are laid down, so nothing overwrites the damage, and before the
    // files are written.
    k.damage(c);
    c.Write(directory_, 6);
    EXPECT_EQ(Import(), k.status);
  }
  fs::remove_all(directory_);
  fs::create_directories(directory_);
  // With no objects file of any version there is nothing to import, and that has its own status,
  // apart from damage.
  EXPECT_EQ(Import(), uint32_t{SVC_NO_ENTRY});
}

// ---- The reader over files in memory ----

uint32_t ReadVector(void* source, uint64_t offset, uint32_t count, uint8_t* buffer, uint32_t* got) {
  // Acts like a file: a read beyond the end succeeds with fewer bytes, so the reader must look at
  // the count. From 1000 bytes, 200 asked for at offset 900 give 100, and at offset 1000 none. The
  // offset is compared first, so the subtraction cannot wrap.
  const auto& bytes = *static_cast<const std::vector<uint8_t>*>(source);
  *got = offset >= bytes.size()
             ? 0
             : static_cast<uint32_t>(std::min<uint64_t>(count, bytes.size() - offset));
  // An empty vector may have a null data pointer, which memcpy must not be given even for no
  // bytes.
  if (*got != 0) std::memcpy(buffer, bytes.data() + offset, *got);
  return SVC_OK;
}

// The result points into the catalog's vectors and notes their sizes. The catalog must therefore
// outlive it, and records added later call for a new one.
DTB_CVT_DATABASE InMemory(OldCatalog& c) {
  DTB_CVT_DATABASE db{};
  // Listed by kind number, since the index becomes the file's kind below.
  OldFile* files[DTB_CVT_KINDS] = {&c.objects, &c.instances, &c.media, &c.properties};
  for (uint32_t kind = 0; kind < DTB_CVT_KINDS; ++kind) {
    db.files[kind] =
        DTB_CVT_FILE{ReadVector, &files[kind]->bytes, files[kind]->bytes.size(), 0, kind};
    // ASSERT cannot be used in a function that returns a value, so a failure to open is noted and
    // the test goes on.
    EXPECT_EQ(PrvCvtOpenDatabaseFile(&db.files[kind]), SVC_OK);
  }
  return db;
}

// The name's pieces are joined in chain order, not record order, and cut to the name field.
TEST(OldReader, ANameOverThreeContinuationsIsJoinedInChainOrderAndCut) {
  OldCatalog c = Basic();
  // The name starts at offset 94 of a 128-byte record, so 34 letters fill it to the end and leave
  // no room for a terminating zero.
  const std::string first(34, 'a');
  std::memcpy(c.objects.Record(1) + 94, first.data(), first.size());
  const struct {
    uint32_t record;
    char letter;
    // The links run 7, 5, 6. A reader taking the pieces by record number would put C before B.
    uint32_t next;
  } kPieces[] = {{7, 'B', 5}, {5, 'C', 6}, {6, 'D', kNone}};
  c.objects.Put(1, 28, 7);
  for (const auto& p : kPieces) {
    uint8_t* r = c.objects.Record(p.record);
    // The letters go in first, then the magic and the link over them. The text starts at offset
    // 16, which leaves 112 letters in each piece.
    std::memset(r, p.letter, 128);
    bytes::PutU32(r, DTB_CVT_NAME_MAGIC);
    bytes::PutU32(r + 12, p.next);
  }
  DTB_CVT_DATABASE db = InMemory(c);
  DTB_CVT_OBJECT object{};
  ASSERT_EQ(PrvCvtGetObject(db, 1, &object), SVC_OK);
  // 34 and 112 make 146 letters. The name field holds 255, so 109 of the 112 C's still fit and
  // nothing of the D piece does.
  const std::string expected = first + std::string(112, 'B') + std::string(109, 'C');
  EXPECT_EQ(std::string(object.object.name), expected);
  EXPECT_EQ(std::strlen(object.object.name), 255u);

  // Spoils the piece in the middle of the chain. The whole read has to fail; a name cut off at
  // that point would look like a proper one.
  c.objects.Put(5, 0, 0x11223344);
  DTB_CVT_DATABASE broken = InMemory(c);
  EXPECT_EQ(PrvCvtGetObject(broken, 1, &object), uint32_t{DTB_STATUS_INVALID_OBJECT_ID});
}

TEST(OldReader, RecordsAreHeldToTheirKindsSizeAndTheFile) {
  OldCatalog c = Basic();
  // A record size beyond what the reader holds: only the held part is read.
  OldFile wide(1000);
  uint8_t* r = wide.Record(0);
  // The media number lies at offset 12, within the part that is held, and is read back as 77
  // below.
  bytes::PutU32(r + 12, 77);
  std::memset(r + 40, 0xEE, 960);
  c.instances = wide;
  DTB_CVT_DATABASE db = InMemory(c);
  DTB_CVT_INSTANCE instance{};
  ASSERT_EQ(PrvCvtReadInstanceRecord(db, 0, &instance), SVC_OK);
  EXPECT_EQ(instance.media, 77u);
  // The file has just record 0, so record 1 lies past its end. The end-of-chain mark is not a
  // position in the file and gets a different status.
  EXPECT_EQ(PrvCvtReadInstanceRecord(db, 1, &instance), uint32_t{SVC_SHORT_READ});
  EXPECT_EQ(PrvCvtReadInstanceRecord(db, kNone, &instance), uint32_t{SVC_NOT_FOUND});
  DTB_CVT_OBJECT object{};
  ASSERT_EQ(PrvCvtGetObject(db, 1, &object), SVC_OK);
  uint8_t data[128];
  EXPECT_EQ(PrvCvtGetProperty(db, object, 0x1234, 0, sizeof data, data), uint32_t{SVC_NOT_FOUND});
  // Filled with another value first, so the zeros found afterwards must have been written by the
  // call. The first and last bytes stand for the full length.
  std::memset(data, 0xAB, sizeof data);
  EXPECT_EQ(PrvCvtGetProperty(db, object, 0x1234, DTB_CVT_ZERO_WHEN_MISSING, sizeof data, data),
            SVC_OK);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[127], 0);
}

}  // namespace

namespace {

// ---- Against the catalog service itself ----

class ImportServiceTest : public catalog_service::ServiceTest {};

// An old catalog laid out as the old releases kept it: the tape in a user's media folder, the
// backed-up file below a machine of the network.
TEST_F(ImportServiceTest, AnImportedTapeHasItsSessionAndInstanceInTheCatalog) {
  OldCatalog c;
  c.Object(0, kOldRoot, kNone, "Old root");
  c.Object(1, 0x200, 0, "Home");
  c.Object(2, 0x205, 1, "ada");
  c.Object(3, 0x203, 2, "Media");
  c.Object(4, kOldMedia, 3, "Tape 1");
  c.Object(5, 0x201, 0, "Network");
  c.Object(6, kOldMachine, 5, "host");
  c.Object(7, kOldVolume, 6, "C:");
  c.Object(8, kOldFile, 7, "a.txt");
  c.MediaControl(4, std::vector<uint8_t>(128));
  c.Cluster(0, 4, kNone, {0});
  // Object 8 is a.txt and media 4 is the tape. The size 77 comes back at the end as the size of
  // the file's object.
  c.Instance(0, 8, 4, 5000, 77);
  const fs::path directory = tree_.path() / "old";
  fs::create_directories(directory);
  c.Write(directory, 6);
  SVC_HANDLE view = View();
  ASSERT_EQ(EntConvertDatabase(view, directory.c_str()), SVC_OK)
      << ::testing::PrintToString(Lines("Dtb: Unable"));
  SVC_GUID id = root_;
  // Goes down one name at a time, each id found being the parent of the next search. A failure
  // names the step that is missing.
  for (const char* name : {"Home", "ada", "Media", "Tape 1"}) {
    SVC_GUID child{};
    ASSERT_EQ(EntFindObject(view, &id, name, 0, &child), SVC_OK) << name;
    id = child;
  }
  uint8_t control[2880] = {};
  ASSERT_EQ(EntGetProperty(view, &id, 0x10111, sizeof control, 0, control), SVC_OK);
  EXPECT_EQ(bytes::GetU32(control + 1048), 0x1005u);
  SVC_GUID file = root_;
  // The old path had C: directly below host. The file-system container, named by the message, is
  // now a step of its own.
  for (const char* name : {"Network", "host", SvcGetMessagePtr(0x2803AE), "C:", "a.txt"}) {
    SVC_GUID child{};
    ASSERT_EQ(EntFindObject(view, &file, name, 0, &child), SVC_OK) << name;
    file = child;
  }
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetObject(view, &file, 0, &record), SVC_OK);
  EXPECT_EQ(record.dataSizeLow, 77u);
}

// An old home folder named in the old way after a home folder of the current catalog takes
// that folder's name, so the media below it land in the existing folder; an old home named
// after no current one keeps its name.
TEST_F(ImportServiceTest, OldHomeFoldersTakeTheNamesOfTheCurrentOnes) {
  SVC_HANDLE view = View();
  const SVC_GUID home = EntGetFixedObjectIdEx(1);
  _tagDTBOBJECT container{};
  // The container's name is read from the catalog and given to the old home container too, so that
  // the two are the same folder for the import.
  ASSERT_EQ(EntGetObject(view, &home, 0, &container), SVC_OK);
  _tagDTBOBJECT current{};
  current.classId = 0x301;
  std::strcpy(current.name, "ada");
  // The new id is written into the record that was passed in and kept there for the comparison at
  // the end.
  ASSERT_EQ(EntAddObject(view, &home, 0, &current, &current.objectId), SVC_OK);
  const std::string owner = current.name;
  const char* format = SvcGetMessagePtr(DTB_CVT_MSG_OLD_HOME);
  // Without a place for the name the old folder would not mention its owner, and the test would
  // prove nothing.
  ASSERT_NE(std::strstr(format, "%s"), nullptr);
  char oldName[256];
  std::snprintf(oldName, sizeof oldName, format, owner.c_str());
  OldCatalog c;
  c.Object(0, kOldRoot, kNone, "Old root");
  c.Object(1, 0x200, 0, container.name);
  // Record 2 carries the owner's name in the old form and record 5 a name with no current
  // counterpart, so both outcomes come from one import.
  c.Object(2, 0x205, 1, oldName);
  c.Object(3, 0x203, 2, "Old media");
  c.Object(4, kOldMedia, 3, "Tape 1");
  c.Object(5, 0x205, 1, "Nobody's");
  c.Object(6, kOldMedia, 5, "Tape 2");
  // No clusters or instances are laid down: this test looks only at where the folders and tapes
  // end up.
  for (uint32_t tape : {4u, 6u}) c.MediaControl(tape, std::vector<uint8_t>(128));
  const fs::path directory = tree_.path() / "old";
  fs::create_directories(directory);
  c.Write(directory, 6);
  ASSERT_EQ(EntConvertDatabase(view, directory.c_str()), SVC_OK)
      << ::testing::PrintToString(Lines("Dtb: Unable"));
  SVC_GUID found{};
  // The old form of the name must not appear beside the current folder.
  EXPECT_EQ(EntFindObject(view, &home, oldName, 0, &found), SVC_NOT_FOUND);
  const struct {
    std::vector<std::string> path;
  } kPaths[] = {{{owner, "Old media", "Tape 1"}}, {{"Nobody's", "Tape 2"}}};
  for (const auto& p : kPaths) {
    SVC_GUID id = home;
    for (const std::string& name : p.path) {
      SVC_GUID child{};
      ASSERT_EQ(EntFindObject(view, &id, name.c_str(), 0, &child), SVC_OK) << name;
      id = child;
    }
  }
  SVC_GUID ownerFolder{};
  // Finding the name would not be enough, since a folder made anew could bear it as well; the id
  // tells the two apart.
  ASSERT_EQ(EntFindObject(view, &home, owner.c_str(), 0, &ownerFolder), SVC_OK);
  EXPECT_EQ(std::memcmp(&ownerFolder, &current.objectId, sizeof ownerFolder), 0)
      << "the existing folder, not a new one";
}

}  // namespace
