// Loads of a storage container from the data stream stand-in as this node's host: what the
// scan found is added, unchanged objects stay as they are, vanished ones are marked deleted
// and lose the mark when they come back, rescans are throttled, a callback steers recursion,
// and a damaged scan reply merges nothing of its bad record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "dbsxfind_int.h"
#include "dbsxload_int.h"
#include "dbsxobj_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxrec_int.h"
#include "dbsxwalk_int.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "standin_fixture.h"
#include "sup/index.h"
#include "sup/profile.h"
#include "sup/record.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"

namespace {

using standin_client::Logged;
using standin_fixture::StandInTest;

constexpr uint32_t kVolume = 0x601;
constexpr uint32_t kDirectory = 0x602;
constexpr uint32_t kFile = 0x603;
constexpr uint32_t kUnknownClass = 0x7777;
constexpr SVC_HANDLE kScan = 0x5CA7;

_tagDTBOBJECT Found(uint32_t classId, const char* name, uint32_t modifyTime = 1000,
                    uint32_t accessTime = 1000) {
  _tagDTBOBJECT object{};
  object.classId = classId;
  std::strncpy(object.name, name, sizeof object.name - 1);
  object.createTime = 900;
  object.modifyTime = modifyTime;
  object.accessTime = accessTime;
  object.dataSizeLow = 4096;
  return object;
}

void Append(std::vector<uint8_t>* page, const _tagDTBOBJECT& object) {
  uint8_t record[uint32_t{DTB_OBJECT_MAX_BYTES} + ZSD_SCAN_RECORD_ALIGN] = {};
  uint32_t length = 0;
  ASSERT_EQ(DtbClsPut_DTBOBJECT(&object, DTB_OBJECT_MAX_BYTES, record, &length), SVC_OK);
  length = (length + ZSD_SCAN_RECORD_ALIGN - 1) / ZSD_SCAN_RECORD_ALIGN * ZSD_SCAN_RECORD_ALIGN;
  page->insert(page->end(), record, record + length);
}

// One reply of the host: the count (the records' own unless given) and the records.
std::vector<uint8_t> Page(const std::vector<_tagDTBOBJECT>& objects, int count = -1) {
  std::vector<uint8_t> page(4);
  bytes::PutU32(page.data(), count < 0 ? static_cast<uint32_t>(objects.size()) : count);
  for (const _tagDTBOBJECT& object : objects) Append(&page, object);
  return page;
}

class LoadTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    if (HasFatalFailure()) return;
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &root_, DTB_OPTION_UNCHECKED, CNT_DRV_MACHINE, 0,
                                    "Host", &machine_),
              SVC_OK);
    SVC_GUID node{};
    ASSERT_EQ(SvcGetNodeGuid(&node), SVC_OK);
    for (uint32_t word = 0; word < 4; ++word)
      ASSERT_EQ(
          DtbClsUpdateObjectInfo(&engine_, &machine_, DTB_HOST_NODE_WORD + word, node.data[word]),
          SVC_OK);
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &machine_, DTB_OPTION_UNCHECKED, kVolume, 0, "Data",
                                    &volume_),
              SVC_OK);
  }
  void TearDown() override {
    SetLoadLimit(0);
    StandInTest::TearDown();
  }

  // "maxLoadObjects" of the system profile's "configuration", which each load reads; 0 takes
  // the key out, whether or not a test put it in.
  static void SetLoadLimit(uint32_t limit) {
    SVC_HANDLE profile = 0;
    ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
    if (limit != 0) {
      EXPECT_EQ(SvcPutProfileDword(profile, "configuration", "maxLoadObjects", 0, limit), SVC_OK);
    } else {
      SUP_IGNORE_STATUS(SvcDeleteProfileKey(profile, "configuration", "maxLoadObjects"));
    }
    EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  }

  void Scan(const std::vector<uint8_t>& page, uint32_t status = ODS_STATUS_END_OF_SCAN) {
    standIn_.Script(ZSD_CALL_ODS_SCAN_OBJECTS, {status, {}, page, 0, 0, 0});
  }

  // The objects in replies of a few each, as a host sends a large directory.
  void ScanInPages(const std::vector<_tagDTBOBJECT>& objects) {
    constexpr size_t kPerPage = 16;  // within the stand-in's reply blob
    for (size_t at = 0; at < objects.size(); at += kPerPage) {
      const size_t end = std::min(objects.size(), at + kPerPage);
      Scan(Page({objects.begin() + at, objects.begin() + end}),
           end == objects.size() ? uint32_t{ODS_STATUS_END_OF_SCAN} : uint32_t{SVC_OK});
    }
  }

  // The host's side of one load's connection: the scan handle, the ticket and the release.
  void Connection() {
    standIn_.Script(ZSD_CALL_ODS_ALLOCATE_SCAN, {SVC_OK, {kScan}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_AUTHENTICATE, {SVC_OK, {}, {}, 0, 0, 0});
    standIn_.Script(ZSD_CALL_ODS_RELEASE_SCAN, {SVC_OK, {}, {}, 0, 0, 0});
  }

  uint32_t Load(const SVC_GUID& id, uint32_t options, DTB_LOAD_CALLBACK callback = nullptr,
                void* data = nullptr) {
    Connection();
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsLoadObjectEx(&engine_, 0, 0, &id, options, callback, data);
    }
    return status;
  }

  static uint32_t Collect(const _tagDTBRQU*, _tagDTBOBJECT* child, SVC_VARIANT* data) {
    (*static_cast<std::map<std::string, _tagDTBOBJECT>*>(data->value.pointer))[child->name] =
        *child;
    return SVC_OK;
  }

  // The container's children by name, deleted ones too.
  std::map<std::string, _tagDTBOBJECT> Children(const SVC_GUID& id) {
    std::map<std::string, _tagDTBOBJECT> children;
    SVC_VARIANT data{};
    data.type = SVC_VT_POINTER;
    data.value.pointer = &children;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      const uint32_t status = DtbClsEnumObjectChildren(
          &engine_, &id, DTB_WALK_UNFILTERED | DTB_WALK_HIDDEN, Collect, &data);
      EXPECT_TRUE(status == SVC_OK || status == SVC_NOT_FOUND) << status;
    }
    return children;
  }

  size_t Scans() { return standIn_.CallsOf(ZSD_CALL_ODS_SCAN_OBJECTS).size(); }

  SVC_GUID machine_{};
  SVC_GUID volume_{};
};

TEST_F(LoadTest, ASecondLoadWithinThirtySecondsDoesNotRescanUnlessForced) {
  Scan(Page({Found(kFile, "a.txt")}));
  Scan(Page({Found(kFile, "a.txt"), Found(kFile, "b.txt")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  EXPECT_EQ(Scans(), 1u);
  EXPECT_EQ(Children(volume_).count("a.txt"), 1u);
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  EXPECT_EQ(Scans(), 1u);
  EXPECT_EQ(Children(volume_).count("b.txt"), 0u);
  ASSERT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  EXPECT_EQ(Scans(), 2u);
  EXPECT_EQ(Children(volume_).count("b.txt"), 1u);
}

// The host serves a scan outside a job only on a connection that carries the engine login's
// ticket, handed over before the first scan request: the host gates the scan's allocation too.
TEST_F(LoadTest, TheScanConnectionCarriesTheEngineLoginsTicketBeforeTheFirstScan) {
  Scan(Page({Found(kFile, "a.txt")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  _tagDTBTKT engineTicket{};
  ASSERT_EQ(EntGetContextTicket(DtbGlobals().globalEntContext, &engineTicket), SVC_OK);
  std::vector<uint32_t> order;
  uint64_t ticketConnection = 0;
  uint64_t scanConnection = 0;
  for (const Logged& call : standIn_.Calls()) {
    if (call.id == ZSD_CALL_ODS_AUTHENTICATE) {
      ASSERT_EQ(call.words.size(), 2u);
      scanConnection = call.words[0];
      ticketConnection = call.words[1];
    }
    if (call.id == ZSD_CALL_ODS_AUTHENTICATE || call.id == ZSD_CALL_ODS_ALLOCATE_SCAN ||
        call.id == ZSD_CALL_ODS_SCAN_OBJECTS)
      order.push_back(call.id);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{ZSD_CALL_ODS_AUTHENTICATE, ZSD_CALL_ODS_ALLOCATE_SCAN,
                                          ZSD_CALL_ODS_SCAN_OBJECTS}));
  EXPECT_EQ(ticketConnection, engineTicket.connection & 0xFFFFFFFF);
  const auto scans = standIn_.CallsOf(ZSD_CALL_ODS_SCAN_OBJECTS);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].words[0], scanConnection);
  EXPECT_EQ(scans[0].handle, kScan);
}

TEST_F(LoadTest, AVanishedFileIsMarkedDeletedAndLosesTheMarkWhenItReappears) {
  Scan(Page({Found(kFile, "a.txt"), Found(kFile, "b.txt")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  const SVC_GUID kept = Children(volume_)["b.txt"].objectId;
  // A backup of it remains, so its going marks it instead of deleting it.
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    ASSERT_EQ(DtbClsReadPrimary(&engine_, &kept, &primary), SVC_OK);
    primary.childInsCount = 1;
    ASSERT_EQ(DtbClsWritePrimary(&engine_, &kept, &primary), SVC_OK);
  }

  Scan(Page({Found(kFile, "a.txt")}));
  ASSERT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  auto children = Children(volume_);
  EXPECT_NE(children["b.txt"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
  EXPECT_NE(children["b.txt"].deleteTime, 0u);
  EXPECT_EQ(children["a.txt"].flags & DTB_OBJECT_FLAG_DELETED, 0u);

  Scan(Page({Found(kFile, "a.txt"), Found(kFile, "b.txt")}));
  ASSERT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  children = Children(volume_);
  EXPECT_EQ(children["b.txt"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
  EXPECT_EQ(children["b.txt"].deleteTime, 0u);
  EXPECT_TRUE(DtbGuidEqual{}(children["b.txt"].objectId, kept));
}

// Into an empty container each found object is added without a search for its key first; a
// name the scan repeats (also in another case) then finds the object its first report added,
// updates it, and leaves no record behind of the add it tried.
TEST_F(LoadTest, AFirstLoadsRepeatedNameMergesIntoTheObjectItAdded) {
  _tagRECINFO before{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(SvcGetRecordInfo(DtbGlobals().fileObject, &before), SVC_OK);
  }
  Scan(Page({Found(kFile, "a.txt"), Found(kFile, "b.txt"), Found(kFile, "A.TXT", 2000)}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  const auto children = Children(volume_);
  ASSERT_EQ(children.size(), 2u);
  ASSERT_EQ(children.count("a.txt"), 1u);
  EXPECT_EQ(children.at("a.txt").modifyTime, 2000u);
  EXPECT_EQ(children.at("a.txt").flags & DTB_OBJECT_FLAG_DELETED, 0u);
  EXPECT_EQ(children.count("b.txt"), 1u);
  _tagRECINFO after{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(SvcGetRecordInfo(DtbGlobals().fileObject, &after), SVC_OK);
  }
  // The two objects' primary records; nothing of the third add.
  EXPECT_EQ(after.activeRecords, before.activeRecords + 2);
}

_tagDTBOBJECT InNameSpace(uint32_t nameSpace, _tagDTBOBJECT object) {
  object.nameSpace = nameSpace;
  return object;
}

// Names that differ only in case: two objects where the host's name space keeps case (3 and
// 4). Where an earlier load keyed the container's children without regard to case, an object
// found beside them takes their name space, so the container's keys keep one order, and a
// second name folding onto one object fails the load instead of merging into it.
struct CaseCase {
  const char* name;
  std::vector<_tagDTBOBJECT> earlier;  // a first load's objects; none for a fresh container
  std::vector<_tagDTBOBJECT> found;
  uint32_t status;
  std::map<std::string, uint32_t> nameSpaces;  // every child by name, with its name space
};

class LoadCaseTest : public LoadTest, public ::testing::WithParamInterface<CaseCase> {};

TEST_P(LoadCaseTest, NamesThatDifferOnlyInCaseAreTwoObjectsOrAFailure) {
  const CaseCase& c = GetParam();
  if (!c.earlier.empty()) {
    Scan(Page(c.earlier));
    ASSERT_EQ(Load(volume_, 0), SVC_OK);
  }
  Scan(Page(c.found));
  EXPECT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), c.status);
  const auto children = Children(volume_);
  std::map<std::string, uint32_t> nameSpaces;
  for (const auto& [name, child] : children) nameSpaces[name] = child.nameSpace;
  EXPECT_EQ(nameSpaces, c.nameSpaces);
  // Each child is found again by its own key.
  const PrvDatabaseGuard lock;
  ASSERT_TRUE(lock.held());
  for (const auto& [name, child] : children) {
    _tagDTBOBJECT keyed = child;
    SVC_GUID id{};
    ASSERT_EQ(PrvFindObjectKey(keyed, &id), SVC_OK) << name;
    EXPECT_TRUE(DtbGuidEqual{}(id, child.objectId)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadCaseTest,
    ::testing::Values(
        CaseCase{"KeptCase",
                 {},
                 {InNameSpace(3, Found(kFile, "pair")), InNameSpace(3, Found(kFile, "PAIR"))},
                 SVC_OK,
                 {{"pair", 3}, {"PAIR", 3}}},
        CaseCase{"KeptCaseOfTheOtherNameSpace",
                 {},
                 {InNameSpace(4, Found(kFile, "PAIR")), InNameSpace(4, Found(kFile, "pair"))},
                 SVC_OK,
                 {{"pair", 4}, {"PAIR", 4}}},
        CaseCase{"KeptCaseBesideChildrenThatKeepIt",
                 {InNameSpace(3, Found(kFile, "m"))},
                 {InNameSpace(3, Found(kFile, "m")), InNameSpace(3, Found(kFile, "Z")),
                  InNameSpace(3, Found(kFile, "a")), InNameSpace(3, Found(kFile, "z"))},
                 SVC_OK,
                 {{"a", 3}, {"m", 3}, {"Z", 3}, {"z", 3}}},
        // "Z" and "a" sort one way with regard to case and the other way without it, around
        // "m": in one container their keys of both kinds would not keep one order.
        CaseCase{"AddedBesideCaseBlindChildren",
                 {InNameSpace(1, Found(kFile, "m"))},
                 {InNameSpace(3, Found(kFile, "m")), InNameSpace(3, Found(kFile, "Z")),
                  InNameSpace(3, Found(kFile, "a"))},
                 SVC_OK,
                 {{"a", 1}, {"m", 1}, {"Z", 1}}},
        CaseCase{"APairBesideCaseBlindChildren",
                 {InNameSpace(1, Found(kFile, "other"))},
                 {InNameSpace(3, Found(kFile, "other")), InNameSpace(3, Found(kFile, "pair")),
                  InNameSpace(3, Found(kFile, "PAIR"))},
                 SVC_ALREADY_PRESENT,
                 {{"other", 1}, {"pair", 1}}},
        CaseCase{"APairFoldingOntoACaseBlindChild",
                 {InNameSpace(1, Found(kFile, "pair"))},
                 {InNameSpace(3, Found(kFile, "PAIR")), InNameSpace(3, Found(kFile, "pair"))},
                 SVC_ALREADY_PRESENT,
                 {{"pair", 1}}},
        // Without regard to case a name in another case is the same object, as before.
        CaseCase{"CaseBlindNames",
                 {InNameSpace(1, Found(kFile, "pair"))},
                 {InNameSpace(1, Found(kFile, "PAIR")), InNameSpace(1, Found(kFile, "pair"))},
                 SVC_OK,
                 {{"pair", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The children a merge was not told of, by their primary records: around the bit words'
// edges, a record reported twice, one never met, and a reported record past every one met.
TEST(LoadUnreportedTest, AReportClearsOnlyItsOwnRecord) {
  const auto id = [](uint32_t record) { return SVC_GUID{{0x1002, 7, record + 100, record}}; };
  DtbUnreported unreported;
  for (uint32_t record : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 5000u}) unreported.Add(id(record));
  for (uint32_t record : {1u, 64u, 64u, 127u, 300u, 70000u}) unreported.Report(id(record));
  std::vector<uint32_t> held;
  for (const SVC_GUID& met : unreported.Met())
    if (unreported.Holds(met)) held.push_back(met.data[3]);
  EXPECT_EQ(held, (std::vector<uint32_t>{0, 63, 65, 128, 5000}));
  EXPECT_FALSE(unreported.Holds(id(300)));
  unreported.Clear();
  EXPECT_TRUE(unreported.Met().empty());
  EXPECT_FALSE(unreported.Holds(id(0)));
}

// A machine is loaded from its host like a storage container: the agents' top containers come
// below it, a vanished one without a backup goes, and what its registration put there stays.
TEST_F(LoadTest, AMachineIsFilledFromItsHostAndKeepsItsRegisteredObjects) {
  constexpr uint32_t kServices = 0x404;
  constexpr uint32_t kTestSets = 0x660;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    SVC_GUID services{};
    ASSERT_EQ(DtbClsAddSimpleObject(&engine_, &machine_, DTB_OPTION_UNCHECKED, kServices, 0,
                                    "Services", &services),
              SVC_OK);
  }
  Scan(Page({Found(kVolume, "Data"), Found(kTestSets, "Test Data Sets")}));
  ASSERT_EQ(Load(machine_, 0), SVC_OK);
  EXPECT_EQ(Scans(), 1u);
  auto children = Children(machine_);
  ASSERT_EQ(children.count("Test Data Sets"), 1u);
  EXPECT_EQ(children["Test Data Sets"].classId, kTestSets);
  EXPECT_TRUE(DtbGuidEqual{}(children["Data"].objectId, volume_));

  Scan(Page({Found(kTestSets, "Test Data Sets")}));
  ASSERT_EQ(Load(machine_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  children = Children(machine_);
  EXPECT_EQ(children.count("Data"), 0u);
  EXPECT_EQ(children["Test Data Sets"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
  ASSERT_EQ(children.count("Services"), 1u);
  EXPECT_EQ(children["Services"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
}

// The children met at a load's start are its children by their keys: a vanished one is read
// only at the end, where a virtual one stays as it is, and the catalog database's container
// among them becomes the engine's database object whether the scan reports it or not.
TEST_F(LoadTest, AVanishedVirtualChildStaysAndTheDatabaseContainerIsKnown) {
  Scan(Page({Found(kFile, "a.txt"), Found(kFile, "b.txt"), Found(kFile, "shadow")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  const SVC_GUID shadow = Children(volume_)["shadow"].objectId;
  // Set up under the lock, checked after it: a failed check must not leave the lock held.
  uint32_t made = 0;
  SVC_GUID known{};
  SVC_GUID database{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    DTBOBJ_PRI primary{};
    made = DtbClsReadPrimary(&engine_, &shadow, &primary);
    primary.flags |= DTB_OBJECT_FLAG_VIRTUAL;
    if (made == SVC_OK) made = DtbClsWritePrimary(&engine_, &shadow, &primary);
    if (made == SVC_OK)
      made = DtbClsAddSimpleObject(&engine_, &volume_, DTB_OPTION_UNCHECKED,
                                   DTB_CLASS_CATALOG_DATABASE, 0, "Catalog", &database);
    known = DtbWellKnownIds().database;
    if (made == SVC_OK) DtbWellKnownIds().database = SVC_GUID{};
  }
  ASSERT_EQ(made, SVC_OK);

  Scan(Page({Found(kFile, "a.txt")}));
  const uint32_t status = Load(volume_, DTB_LOAD_FORCE_SCAN);
  SVC_GUID met{};
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    met = DtbWellKnownIds().database;
    DtbWellKnownIds().database = known;
  }
  ASSERT_EQ(status, SVC_OK);
  EXPECT_TRUE(DtbGuidEqual{}(met, database));
  auto children = Children(volume_);
  EXPECT_EQ(children.count("b.txt"), 0u) << "it had no backup: it went";
  ASSERT_EQ(children.count("shadow"), 1u);
  EXPECT_EQ(children["shadow"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
  EXPECT_EQ(children["a.txt"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
}

// Vanished files without a backup go; the marking gives the lock up on the way, past the
// first 25 as well.
TEST_F(LoadTest, VanishedFilesWithoutBackupsGoAllOfThem) {
  std::vector<_tagDTBOBJECT> files;
  for (int i = 0; i < 12; ++i) files.push_back(Found(kFile, ("f" + std::to_string(i)).c_str()));
  std::vector<_tagDTBOBJECT> more;
  for (int i = 12; i < 40; ++i) more.push_back(Found(kFile, ("f" + std::to_string(i)).c_str()));
  Scan(Page(files), SVC_OK);
  Scan(Page(more));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  ASSERT_EQ(Children(volume_).size(), 40u);
  Scan(Page({Found(kFile, "f7")}));
  ASSERT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  const auto children = Children(volume_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children.begin()->first, "f7");
}

// Each found object carries a new access time, which the stored record takes only when the
// object counts as changed.
struct ChangeCase {
  const char* name;
  void (*tweak)(_tagDTBOBJECT* found);
  bool updated;
  uint32_t storedSize;
};

class LoadChangeTest : public LoadTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(LoadChangeTest, OnlyAChangeThatCountsUpdatesTheObject) {
  const ChangeCase& c = GetParam();
  Scan(Page({Found(kFile, "a.txt")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  _tagDTBOBJECT again = Found(kFile, "a.txt", 1000, 5000);
  c.tweak(&again);
  Scan(Page({again}));
  ASSERT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  const _tagDTBOBJECT stored = Children(volume_)["a.txt"];
  EXPECT_EQ(stored.accessTime, c.updated ? 5000u : 1000u);
  EXPECT_EQ(stored.dataSizeLow, c.storedSize);
  if (c.updated) {
    EXPECT_EQ(stored.flags & 0x30000u, 0x30000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LoadChangeTest,
    ::testing::Values(
        ChangeCase{"AccessTimeOnly", [](_tagDTBOBJECT*) {}, false, 4096},
        ChangeCase{"ModifyTime", [](_tagDTBOBJECT* f) { f->modifyTime = 2000; }, true, 4096},
        ChangeCase{"ForcedByTheHost", [](_tagDTBOBJECT* f) { f->imageFlags |= 0x20; }, true, 4096},
        ChangeCase{"ArchiveBitSet", [](_tagDTBOBJECT* f) { f->attributes |= 0x20; }, true, 4096},
        ChangeCase{"NewSize", [](_tagDTBOBJECT* f) { f->dataSizeLow = 10; }, true, 10},
        ChangeCase{"NewSizeTheHostLeavesToTheCatalog",
                   [](_tagDTBOBJECT* f) {
                     f->dataSizeLow = 10;
                     f->imageFlags |= 0x10;
                   },
                   true, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

struct Steer {
  std::vector<std::string> seen;
};

uint32_t SkipFirst(const _tagDTBRQU*, const _tagDTBOBJECT* child, void* data) {
  auto* steer = static_cast<Steer*>(data);
  steer->seen.push_back(child->name);
  return std::strcmp(child->name, "first") == 0 ? uint32_t{DTB_LOAD_SKIP_CHILD} : 0u;
}

TEST_F(LoadTest, ACallbacksSkipKeepsTheLoadOutOfThatDirectory) {
  Scan(Page({Found(kDirectory, "first"), Found(kDirectory, "second")}));
  Scan(Page({Found(kFile, "inside.txt")}));
  Steer steer;
  ASSERT_EQ(Load(volume_, DTB_LOAD_RECURSE, SkipFirst, &steer), SVC_OK);
  // The callback sees each child the load walks, the ones of the directory it entered too.
  EXPECT_EQ(steer.seen, (std::vector<std::string>{"first", "second", "inside.txt"}));
  EXPECT_EQ(Scans(), 2u);
  auto children = Children(volume_);
  EXPECT_TRUE(Children(children["first"].objectId).empty());
  EXPECT_EQ(Children(children["second"].objectId).count("inside.txt"), 1u);
}

// A recursive load walks depth first and calls back for each child before it loads the child's
// own children, on the stack of a job's task: however deep the tree, the load does not grow the
// stack with it (a tree below a whole machine once ran a task out of stack).
uint32_t Note(const _tagDTBRQU*, const _tagDTBOBJECT* child, void* data) {
  static_cast<Steer*>(data)->seen.push_back(child->name);
  return SVC_OK;
}

struct DeepLoad {
  SVC_GUID volume;
  Steer steer;
  std::promise<uint32_t> done;
};

uint32_t LoadOnTaskStack(uint32_t, SVC_VARIANT* arguments) {
  auto* load = static_cast<DeepLoad*>(arguments[0].value.pointer);
  uint32_t status = 0;
  {
    const PrvDatabaseGuard lock;
    status = lock.held() ? DtbClsLoadObjectEx(&DtbGlobals().globalRequest, 0, 0, &load->volume,
                                              DTB_LOAD_RECURSE, Note, &load->steer)
                         : lock.status();
  }
  load->done.set_value(status);
  return 0;
}

TEST_F(LoadTest, ARecursiveLoadOfADeepTreeWalksDepthFirstOnATasksStack) {
  constexpr uint32_t kDepth = 160;
  constexpr uint32_t kTaskStack = 0x20000;  // a job task's, as the task runner asks for it
  std::vector<std::string> expected;
  for (uint32_t level = 0; level < kDepth; ++level) {
    const std::string name = "d" + std::to_string(level);
    Scan(Page({Found(kDirectory, name.c_str()), Found(kFile, ("f" + name).c_str())}));
    expected.push_back(name);
  }
  Scan(Page({}));
  for (uint32_t level = kDepth; level-- > 0;) expected.push_back("fd" + std::to_string(level));
  Connection();
  DeepLoad load{volume_, {}, {}};
  auto ended = load.done.get_future();
  SVC_VARIANT argument{};
  argument.type = SVC_VT_POINTER;
  argument.value.pointer = &load;
  ASSERT_EQ(SvcAllocateThread(LoadOnTaskStack, "Test: Deep load", kTaskStack, 1, &argument),
            SVC_OK);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ended.get(), SVC_OK);
  EXPECT_EQ(load.steer.seen, expected);
  EXPECT_EQ(Scans(), size_t{kDepth} + 1);
  // Every level stands in the catalog below the one above it.
  SVC_GUID at = volume_;
  for (uint32_t level = 0; level < kDepth; ++level) {
    auto children = Children(at);
    const std::string name = "d" + std::to_string(level);
    ASSERT_EQ(children.count(name), 1u) << "level " << level;
    ASSERT_EQ(children.count("f" + name), 1u) << "level " << level;
    at = children[name].objectId;
  }
  EXPECT_TRUE(Children(at).empty());
}

// A record the reply cannot vouch for ends the scan: it is not merged, the load reports it, and
// nothing is marked deleted on the strength of a scan that did not finish.
struct DamageCase {
  const char* name;
  std::vector<uint8_t> page;
};

// The last record's name runs to the end of the reply without a terminator.
std::vector<uint8_t> UnterminatedName() {
  std::vector<uint8_t> page = Page({Found(kFile, "good.txt")}, 2);
  std::vector<uint8_t> bad = Page({Found(kFile, "y")});
  page.insert(page.end(), bad.begin() + 4, bad.begin() + 4 + DTB_OBJECT_FIXED_BYTES);
  page.insert(page.end(), DTB_OBJECT_NAME_BYTES, uint8_t{'x'});
  return page;
}

class LoadDamageTest : public LoadTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(LoadDamageTest, ABadRecordMergesNothingOfItAndTheLoadReportsIt) {
  Scan(Page({Found(kFile, "old.txt")}));
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  Scan(GetParam().page);
  EXPECT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), uint32_t{SVC_DAMAGED});
  auto children = Children(volume_);
  EXPECT_EQ(children.count("good.txt"), 1u);
  EXPECT_EQ(children.size(), 2u);
  EXPECT_EQ(children["old.txt"].flags & DTB_OBJECT_FLAG_DELETED, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, LoadDamageTest,
    ::testing::Values(DamageCase{"UnknownClass",
                                 Page({Found(kFile, "good.txt"), Found(kUnknownClass, "bad")})},
                      DamageCase{"UnterminatedName", UnterminatedName()},
                      DamageCase{"CountBeyondReply", Page({Found(kFile, "good.txt")}, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// Found objects are merged in batches: a scan of several batches' worth merges every object,
// a bad record after them keeps what came before it, and the catalog files are never left in
// the continuous mode a batch's step writes in.
TEST_F(LoadTest, AScanOfManyBatchesMergesAllOfItAndKeepsWhatCameBeforeABadRecord) {
  const uint32_t count = 2 * DTB_LOAD_BATCH_OBJECTS + 7;
  std::vector<_tagDTBOBJECT> found;
  for (uint32_t i = 0; i < count; ++i)
    found.push_back(Found(kFile, ("file " + std::to_string(i)).c_str()));
  ScanInPages(found);
  ASSERT_EQ(Load(volume_, 0), SVC_OK);
  EXPECT_EQ(Children(volume_).size(), count);
  const auto continuous = [] {
    _tagRECINFO info{};
    EXPECT_EQ(SvcGetIndexInfo(DtbGlobals().indexObject, &info), SVC_OK);
    return info.continuousDepth;
  };
  EXPECT_EQ(continuous(), 0u);

  // A rescan: one object changed, more than a batch of new ones, then a bad record.
  found[3].modifyTime = 5000;
  const uint32_t added = DTB_LOAD_BATCH_OBJECTS + 2;
  for (uint32_t i = 0; i < added; ++i)
    found.push_back(Found(kFile, ("new " + std::to_string(i)).c_str()));
  found.push_back(Found(kUnknownClass, "bad"));
  found.push_back(Found(kFile, "after the bad one"));
  ScanInPages(found);
  EXPECT_EQ(Load(volume_, DTB_LOAD_FORCE_SCAN), uint32_t{SVC_DAMAGED});
  auto children = Children(volume_);
  EXPECT_EQ(children.size(), count + added);
  EXPECT_EQ(children.count("after the bad one"), 0u);
  EXPECT_EQ(children["file 3"].modifyTime, 5000u);
  EXPECT_EQ(children.count("new " + std::to_string(added - 1)), 1u);
  EXPECT_EQ(continuous(), 0u);
}

// While a request waits, a step merges for what the step's time leaves after the last writing
// step's end, its commit under the lock; never less than one object's time, however long the
// end took.
TEST(LoadStepTest, AStepLeavesItsEndTheTimeTheLastEndTook) {
  const struct {
    uint32_t lastEndMs;
    uint32_t budgetMs;
  } cases[] = {{0, DTB_LOAD_STEP_MS},
               {2, DTB_LOAD_STEP_MS - 2},
               {DTB_LOAD_STEP_MS - 1, 1},
               {DTB_LOAD_STEP_MS, 1},
               {UINT32_MAX, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(PrvLoadStepBudget(c.lastEndMs), c.budgetMs) << "last end " << c.lastEndMs << " ms";
}

TEST_F(LoadTest, ALoadEndsAtItsLimitAndKeepsWhatItMerged) {
  SetLoadLimit(2);
  Scan(Page({Found(kFile, "a"), Found(kFile, "b"), Found(kFile, "c")}));
  EXPECT_EQ(Load(volume_, 0), uint32_t{DTB_STATUS_LOAD_LIMIT});
  auto children = Children(volume_);
  EXPECT_EQ(children.size(), 2u);
  EXPECT_EQ(children.count("a") + children.count("b"), 2u);
}

// Through the request path: a client's options beyond bits 0 to 15 are refused before any
// scan; a forced load merges the scan.
TEST_F(LoadTest, AClientsLoadRequestMergesTheScanAndRefusesHighOptions) {
  const SVC_HANDLE view = View();
  Connection();
  EXPECT_EQ(EntLoadObject(view, &volume_, 0x10000), uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(Scans(), 0u);
  Scan(Page({Found(kFile, "client.txt")}));
  Connection();
  EXPECT_EQ(EntLoadObject(view, &volume_, DTB_LOAD_FORCE_SCAN), SVC_OK);
  EXPECT_EQ(Scans(), 1u);
  EXPECT_EQ(Children(volume_).count("client.txt"), 1u);
}

}  // namespace
