// The catalog files: the swap-in of a restored catalog (whole sets only, with the hives they
// bring, other files left alone, a crash after any rename completed by the next start), a new
// catalog on request, and the key orders of the two indexes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dbsxcvt_int.h"
#include "server_fixture.h"
#include "sup/index.h"
#include "sup/list.h"
#include "sup/profile.h"
#include "syscall_faults.h"

namespace {

using server_fixture::CatalogNames;
using server_fixture::Get32;
using server_fixture::Put32;
using server_fixture::ServerTest;
namespace fs = std::filesystem;

constexpr uint32_t kRestoredStamp = 0x11223344;

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class SwapTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartCatalog(), SVC_OK);
    liveStamp_ = CatalogId().data[1];
    ASSERT_EQ(StopCatalog(), SVC_OK);
    ASSERT_NE(liveStamp_, kRestoredStamp);
    std::ofstream(database_ / "x.dat") << "other";
    std::ofstream(database_ / "rstless.dat") << "no blank";
  }

  // A restored copy of the catalog files whose control file carries its own stamp.
  void PlaceRestoredSet(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string name = CatalogNames()[i] + ".rec";
      fs::copy_file(database_ / name, database_ / ("rst " + name));
    }
    if (count == 0) return;
    fs::path control = database_ / "rst krcontrol.dat.rec";
    std::vector<uint8_t> bytes = ReadAll(control);
    Put32(&bytes[DTB_HEADER_CREATION], kRestoredStamp);
    Put32(&bytes[DTB_HEADER_CREATION + 8], ~kRestoredStamp);
    WriteAll(control, bytes);
  }

  // The hive files of a restored set beside the live ones, each with its own content.
  void PlaceRestoredHives() {
    for (const char* name : kHives) {
      std::ofstream(database_ / name) << "live " << name;
      std::ofstream(database_ / (std::string("rst ") + name)) << "restored " << name;
    }
  }

  void ExpectRestoredHives() {
    for (const char* name : kHives) {
      std::ifstream in(database_ / name);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(text, std::string("restored ") + name);
    }
  }

  static constexpr const char* kHives[] = {"h000000C9_F05.dat", "r000004B6_F02.dat.rec"};

  void ExpectRestoredAndClean() {
    EXPECT_EQ(CatalogId().data[1], kRestoredStamp);
    EXPECT_EQ(DtbGlobals().databaseRestored, 1u);
    for (const std::string& name : DatabaseFiles()) {
      EXPECT_NE(name.rfind("rst ", 0), 0u) << name;
      EXPECT_NE(name.rfind("old ", 0), 0u) << name;
    }
    EXPECT_TRUE(fs::exists(database_ / "x.dat"));
    EXPECT_TRUE(fs::exists(database_ / "rstless.dat"));
  }

  uint32_t liveStamp_ = 0;
};

TEST_F(SwapTest, AFullSetIsSwappedInAndOtherFilesStay) {
  PlaceRestoredSet(6);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  ExpectRestoredAndClean();
  EXPECT_EQ(ReadAll(database_ / "x.dat"), (std::vector<uint8_t>{'o', 't', 'h', 'e', 'r'}));
}

// The objects of the restored catalog name their hives as they were at its backup.
TEST_F(SwapTest, TheHivesOfAFullSetReplaceTheLiveOnes) {
  PlaceRestoredSet(6);
  PlaceRestoredHives();
  std::ofstream(database_ / "h000000CA_F05.dat") << "made since";
  ASSERT_EQ(StartCatalog(), SVC_OK);
  ExpectRestoredAndClean();
  ExpectRestoredHives();
  EXPECT_TRUE(fs::exists(database_ / "h000000CA_F05.dat")) << "a file the set does not bring";
}

TEST_F(SwapTest, APartialSetIsRefusedAndTheLiveCatalogStays) {
  PlaceRestoredSet(5);
  PlaceRestoredHives();
  const std::vector<std::string> before = DatabaseFiles();
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(CatalogId().data[1], liveStamp_);
  EXPECT_EQ(DtbGlobals().databaseRestored, 0u);
  EXPECT_EQ(Lines("Dtb: The restored catalog is not complete", TRACE_CRITICAL).size(), 1u);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(DatabaseFiles(), before) << "nothing was renamed or removed";
}

TEST_F(SwapTest, ASetThatDoesNotOpenAsACatalogIsRefused) {
  PlaceRestoredSet(6);
  std::vector<uint8_t> bytes = ReadAll(database_ / "rst krobjidx.dat.rec");
  bytes.resize(100);
  WriteAll(database_ / "rst krobjidx.dat.rec", bytes);
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(CatalogId().data[1], liveStamp_);
  EXPECT_TRUE(fs::exists(database_ / "rst krcontrol.dat.rec"));
}

// The n-th rename fails as a crash there would stop the swap; the start fails, and the next
// one completes the swap from where it stopped.
TEST_F(SwapTest, ACrashAfterEachRenameIsCompletedByTheNextStart) {
  uint32_t crashes = 0;
  for (uint64_t renames = 0; renames < 64; ++renames) {
    SCOPED_TRACE(renames);
    ASSERT_NO_FATAL_FAILURE(PlaceRestoredSet(6));
    PlaceRestoredHives();
    uint32_t status = SVC_OK;
    {
      syscall_faults::Guard faults;
      faults.FailNth(syscall_faults::Call::kRename, renames + 1, EIO);
      status = StartCatalog();
    }
    if (status == SVC_OK) {
      ExpectRestoredAndClean();
      ExpectRestoredHives();
      break;
    }
    ++crashes;
    EXPECT_EQ(status, DTB_STATUS_INIT_FAILED);
    SUP_IGNORE_STATUS(SvcSetFatalError(0));
    ASSERT_EQ(StartCatalog(), SVC_OK);
    ExpectRestoredAndClean();
    ExpectRestoredHives();
    ASSERT_EQ(StopCatalog(), SVC_OK);
    // The next round swaps the restored stamp back in over a live set of the same stamp, so
    // the live one gets its own again first.
    fs::path control = database_ / "krcontrol.dat.rec";
    std::vector<uint8_t> bytes = ReadAll(control);
    Put32(&bytes[DTB_HEADER_CREATION], liveStamp_);
    Put32(&bytes[DTB_HEADER_CREATION + 8], ~liveStamp_);
    WriteAll(control, bytes);
    DtbGlobals().databaseRestored = 0;
  }
  EXPECT_GE(crashes, 16u) << "six files and two hives aside, and their restored ones moved in";
}

TEST_F(SwapTest, ANewCatalogOnRequestSetsTheOldOneAsideOnce) {
  SVC_HANDLE profile = 0;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  ASSERT_EQ(SvcPutProfileYesNo(profile, "configuration", "createNewDatabase", 1), SVC_OK);
  ASSERT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  const std::vector<uint8_t> oldControl = ReadAll(database_ / "krcontrol.dat.rec");
  ASSERT_EQ(StartCatalog(), SVC_OK);
  EXPECT_EQ(DtbGlobals().databaseCreated, 1u);
  EXPECT_EQ(ReadAll(database_ / "prev krcontrol.dat.rec"), oldControl) << "set aside, not lost";
  uint32_t flag = 1;
  ASSERT_EQ(SvcOpenSystemProfile(&profile), SVC_OK);
  EXPECT_EQ(SvcGetProfileYesNo(profile, "configuration", "createNewDatabase", 1, &flag), SVC_OK);
  EXPECT_EQ(SvcCloseSystemProfile(profile), SVC_OK);
  EXPECT_EQ(flag, 0u) << "the request is taken back in the same start";
  // Stamped with 10; the start's object conversion raises the object file to the current
  // object version.
  for (const char* name : {"krcontrol.dat", "krproperty.dat", "krinstance.dat"}) {
    EXPECT_EQ(Get32(&ReadAll(database_ / (std::string(name) + ".rec"))[DTB_HEADER_VERSION]),
              DTB_FORMAT_VERSION);
  }
  EXPECT_EQ(Get32(&ReadAll(database_ / "krobject.dat.rec")[DTB_HEADER_VERSION]),
            DTB_OBJECT_VERSION_CURRENT);
}

TEST_F(SwapTest, APartOfTheLiveCatalogMissingStopsTheStart) {
  fs::remove(database_ / "krproperty.dat.rec");
  EXPECT_EQ(StartCatalog(), DTB_STATUS_INIT_FAILED);
  EXPECT_FALSE(fs::exists(database_ / "krproperty.dat.rec")) << "no half catalog is made up";
  EXPECT_EQ(Lines("Dtb: Catalog files are missing", TRACE_CRITICAL).size(), 1u);
}

// ---- Index keys ----

std::vector<uint8_t> ObjectKey(uint32_t parent, uint16_t flags, uint32_t classId,
                               const std::string& name) {
  std::vector<uint8_t> key(14 + name.size() + 1);
  Put32(&key[0], parent);
  Put32(&key[4], 0xABCD);
  key[8] = static_cast<uint8_t>(flags);
  key[9] = static_cast<uint8_t>(flags >> 8);
  Put32(&key[10], classId);
  std::memcpy(&key[14], name.c_str(), name.size() + 1);
  return key;
}

uint32_t CompareKeys(SVC_INDEX_COMPARE handler, std::vector<uint8_t> a, std::vector<uint8_t> b,
                     int32_t* order) {
  a.resize(std::max<size_t>(a.size(), 300));
  b.resize(std::max<size_t>(b.size(), 300));
  SVC_VARIANT arguments[3]{};
  arguments[0].value.pointer = a.data();
  arguments[1].value.pointer = b.data();
  arguments[2].value.pi32 = order;
  return handler(SVC_INDEX_COMPARE_KEYS, arguments);
}

int32_t Compare(SVC_INDEX_COMPARE handler, std::vector<uint8_t> a, std::vector<uint8_t> b) {
  int32_t order = 99;
  EXPECT_EQ(CompareKeys(handler, std::move(a), std::move(b), &order), SVC_OK);
  return order;
}

TEST(ObjectKeys, OrderByParentContainersFirstClassThenNameUnderTheCaseRule) {
  const struct {
    std::vector<uint8_t> a, b;
    int32_t order;
  } cases[] = {
      {ObjectKey(1, 0, 0x300, "z"), ObjectKey(2, 1, 0x100, "a"), -1},
      {ObjectKey(0x80000000, 0, 1, "a"), ObjectKey(1, 0, 1, "a"), 1},  // unsigned
      {ObjectKey(5, 1, 0x300, "z"), ObjectKey(5, 0, 0x100, "a"), -1},  // containers first
      {ObjectKey(5, 0, 0x100, "z"), ObjectKey(5, 0, 0x300, "a"), -1},
      {ObjectKey(5, 0, 0x100, "Name"), ObjectKey(5, 0, 0x100, "name"), 0},
      {ObjectKey(5, 2, 0x100, "Name"), ObjectKey(5, 0, 0x100, "name"), 0},  // both must carry it
      {ObjectKey(5, 2, 0x100, "Name"), ObjectKey(5, 2, 0x100, "name"), -1},
      {ObjectKey(5, 0, 0x100, "b"), ObjectKey(5, 0, 0x100, "a"), 1},
      // Capitals fold to small letters, so they sort behind the signs between the two ranges.
      {ObjectKey(5, 0, 0x100, "A"), ObjectKey(5, 0, 0x100, "_"), 1},
      {ObjectKey(5, 2, 0x100, "A"), ObjectKey(5, 2, 0x100, "_"), -1},
      {ObjectKey(5, 0, 0x100, "file 1"), ObjectKey(5, 0, 0x100, "FILE 10"), -1},  // a prefix
      {ObjectKey(5, 0, 0x100, "\xC3\xA9"), ObjectKey(5, 0, 0x100, "z"), 1},       // bytes unsigned
      {ObjectKey(5, 0, 0x100, "\xC3\x89"), ObjectKey(5, 0, 0x100, "\xC3\xA9"), -1},  // ASCII only
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Compare(PrvObjectIndexHandler, cases[i].a, cases[i].b), cases[i].order);
    EXPECT_EQ(Compare(PrvObjectIndexHandler, cases[i].b, cases[i].a), -cases[i].order);
  }
}

TEST(ObjectKeys, LengthsAndDamagedKeys) {
  uint32_t length = 0;
  std::vector<uint8_t> key = ObjectKey(1, 0, 1, "abc");
  SVC_VARIANT arguments[2]{};
  arguments[0].value.pointer = key.data();
  arguments[1].value.pu32 = &length;
  EXPECT_EQ(PrvObjectIndexHandler(SVC_INDEX_KEY_LENGTH, arguments), SVC_OK);
  EXPECT_EQ(length, 18u);
  std::vector<uint8_t> unterminated(DTB_OBJECT_KEY_MAX, 'x');
  arguments[0].value.pointer = unterminated.data();
  EXPECT_EQ(PrvObjectIndexHandler(SVC_INDEX_KEY_LENGTH, arguments), SVC_DAMAGED);
  EXPECT_EQ(PrvObjectIndexHandler(7, arguments), SVC_NOT_HANDLED);
  EXPECT_EQ(PrvPropertyIndexHandler(7, arguments), SVC_NOT_HANDLED);
  // Names that agree to the end of their field are refused, not read beyond it.
  std::vector<uint8_t> damaged = ObjectKey(1, 0, 1, "");
  damaged.resize(DTB_OBJECT_KEY_MAX);
  std::fill(damaged.begin() + DTB_OBJECT_KEY_NAME, damaged.end(), uint8_t{'x'});
  int32_t order = 99;
  EXPECT_EQ(CompareKeys(PrvObjectIndexHandler, damaged, damaged, &order), SVC_DAMAGED);
  EXPECT_EQ(order, 99) << "no order for a damaged key";
}

std::vector<uint8_t> PropertyKey(std::array<uint32_t, 4> id, uint32_t property) {
  std::vector<uint8_t> key(20);
  for (int i = 0; i < 4; ++i) Put32(&key[4 * i], id[i]);
  Put32(&key[16], property);
  return key;
}

TEST(PropertyKeys, AreTwentyBytesOrderedByObjectThenProperty) {
  uint32_t length = 0;
  std::vector<uint8_t> key = PropertyKey({0x1002, 1, 2, 3}, 7);
  SVC_VARIANT arguments[2]{};
  arguments[0].value.pointer = key.data();
  arguments[1].value.pu32 = &length;
  EXPECT_EQ(PrvPropertyIndexHandler(SVC_INDEX_KEY_LENGTH, arguments), SVC_OK);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(Compare(PrvPropertyIndexHandler, PropertyKey({0x1002, 1, 2, 3}, 0x90000000),
                    PropertyKey({0x1002, 1, 2, 4}, 1)),
            -1);
  EXPECT_EQ(Compare(PrvPropertyIndexHandler, PropertyKey({0x1002, 1, 2, 3}, 0x90000000),
                    PropertyKey({0x1002, 1, 2, 3}, 1)),
            1);
  EXPECT_EQ(Compare(PrvPropertyIndexHandler, PropertyKey({0x1002, 1, 2, 3}, 5),
                    PropertyKey({0x1002, 1, 2, 3}, 5)),
            0);
}

}  // namespace

namespace {

std::string Row(uint32_t code, uint32_t* status) {
  char text[256] = "unchanged";
  *status = LclDiagCallback(nullptr, code, sizeof text, text);
  return text;
}

TEST_F(ServerTest, TheCatalogFilesPublishTheirDiagnostics) {
  uint32_t before = 0;
  uint32_t after = 0;
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance_);
    ASSERT_EQ(SvcGetNumberOfItemsInList(&record->diagnostics, &before), SVC_OK);
  }
  ASSERT_EQ(StartCatalog(), SVC_OK);
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance_);
    ASSERT_EQ(SvcGetNumberOfItemsInList(&record->diagnostics, &after), SVC_OK);
  }
  EXPECT_EQ(after - before, 2u + 6u * 14u) << "a directory section and one section per file";
  uint32_t status = 0;
  EXPECT_EQ(Row(0, &status), database_.string());
  EXPECT_EQ(status, SVC_OK);
  const struct {
    uint32_t code;
    std::string text;
  } rows[] = {{0x10009, "1024"}, {0x20009, "512"},  {0x30009, "2048"}, {0x40009, "4096"},
              {0x50009, "2048"}, {0x60009, "4072"}, {0x10000, "No"},   {0x10001, "No"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(Row(row.code, &status), row.text);
    EXPECT_EQ(status, SVC_OK);
  }
  const std::string cache = Row(0x20004, &status);
  EXPECT_NE(cache.find(" KB"), std::string::npos) << cache;
  ASSERT_EQ(DtbClsBeginBackup(), SVC_OK);
  EXPECT_EQ(Row(0x60000, &status), "Yes") << "continuous mode";
  EXPECT_EQ(DtbClsEndBackup(), SVC_OK);
  for (uint32_t code : {1u, 0x1000Du, 0x70000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    Row(code, &status);
    EXPECT_EQ(status, SVC_BAD_ARGUMENT);
  }
}

}  // namespace
