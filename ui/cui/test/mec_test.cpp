// The media-encryption menus against the catalog service served in the test's process: the
// data modes, the software algorithms with a duplicate skipped, the single option of a catalog
// that lists none, and a failing catalog request.
#include "cui/mec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "catalog_service.h"
#include "cui/menu.h"
#include "cui/win.h"
#include "dbsxoid_int.h"
#include "dtb/class.h"
#include "dtb/crypto.h"
#include "memory_driver.h"
#include "sup/message.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kControl = 0x230;

// Lays out the property bytes of one driver by hand: kind at 0, level at 4, id at 12 and the name
// from 16. Bytes 8 to 11 stay zero. The name's terminator is not copied but comes from the zero
// fill, so a name must be shorter than DTB_CRS_INFO_BYTES minus 16.
std::vector<uint8_t> Algorithm(uint32_t kind, uint32_t level, uint32_t id, const char* name) {
  std::vector<uint8_t> record(DTB_CRS_INFO_BYTES, 0);
  bytes::PutU32(record.data(), kind);
  bytes::PutU32(record.data() + 4, level);
  bytes::PutU32(record.data() + 12, id);
  std::memcpy(record.data() + 16, name, std::strlen(name));
  return record;
}

// Joins two set-ups: the catalog service of the base class and the window library on the memory
// screen. A test puts driver objects into the catalog with Driver(), lets a populate call fill
// menu_ and compares what Options() reads back.
class MecTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so without this
    // check the rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // copy_file throws when the target exists or its directory is absent, so the base class must
    // hand over a resource directory without this file.
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krcuiwin.msg",
                  ProgramDirectory() / "resource" / "krcuiwin.msg");
    // The screen is one object for the whole process, so size, status and keys left by an earlier
    // test are overwritten before WinInitialize reads them.
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = 25;
    screen.columns = 80;
    screen.initStatus = 0;
    screen.keys.clear();
    WinUseScreenDriver(memory_driver::Driver());
    ASSERT_EQ(WinInitialize(), SVC_OK);
    // Set only once the library has started, so that TearDown does not deinitialize one that never
    // did.
    started_ = true;
    ASSERT_EQ(WinAllocateMenu("Encryption", 0, &menu_), SVC_OK);
    // The well-known ids are shared beyond this fixture. Driver() adds its objects below this
    // container, and TearDown sets the id back to zero.
    DtbWellKnownIds().cryptoDrivers = Add(root_, kControl, "Crypto drivers");
  }
  void TearDown() override {
    // The menu goes before the library that holds it. EXPECT rather than ASSERT lets the remaining
    // cleanup run when the release fails.
    if (menu_ != 0) {
      EXPECT_EQ(WinReleaseMenu(menu_), SVC_OK);
    }
    if (started_) SUP_IGNORE_STATUS(WinDeinitialize());
    WinUseScreenDriver(nullptr);
    DtbWellKnownIds().cryptoDrivers = SVC_GUID{};
    ServiceTest::TearDown();
  }
  // Adds a driver object and then its record. An ASSERT failing here leaves only this helper, and
  // the calling test goes on.
  void Driver(const char* name, const std::vector<uint8_t>& record) {
    const SVC_GUID id = Add(DtbWellKnownIds().cryptoDrivers, OBJ_DRV_ENCRYPTION, name);
    ASSERT_EQ(Put(engine_, id, DTB_PROPERTY_CRS_INFO, record, 0x200), SVC_OK) << name;
  }
  // The menu's options in order: value and text.
  std::vector<std::pair<uint32_t, std::string>> Options() {
    std::vector<std::pair<uint32_t, std::string>> options;
    WinItemData data = {};
    // Any status but SVC_OK ends the walk, so a failing read looks the same as the end of the
    // options.
    for (uint32_t index = 0; WinGetMenuOptionValue(menu_, index, &data) == SVC_OK; ++index) {
      char text[600] = "";
      EXPECT_EQ(WinGetMenuOptionText(menu_, &data, text, sizeof text), SVC_OK);
      options.emplace_back(data.value.u32, text);
    }
    return options;
  }
  // Asks the catalog client for the text, so the tests don't repeat its format. The name must fit
  // info.name with its terminator. The check is an EXPECT because ASSERT can't be used in a
  // function that returns a value.
  static std::string DisplayName(uint32_t level, const char* name) {
    DTB_CRS_INFO info = {DTB_CRS_KIND_SOFTWARE, level, 0, 0, {}};
    std::strcpy(info.name, name);
    char text[600] = "";
    EXPECT_EQ(EntCrsGetDisplayName(&info, sizeof text, text), SVC_OK);
    return text;
  }

  // Zero means there is no menu to release.
  SVC_HANDLE menu_ = 0;
  bool started_ = false;
};

TEST_F(MecTest, TheDataModesAreTheCatalogsFourInItsOrder) {
  ASSERT_EQ(WinMecPopulateDataModes(View(), menu_), SVC_OK);
  std::vector<std::pair<uint32_t, std::string>> expected;
  for (uint32_t mode :
       {DTB_CRS_MODE_NONE, DTB_CRS_MODE_SOFTWARE, DTB_CRS_MODE_HARDWARE, DTB_CRS_MODE_AUTOMATIC}) {
    char name[DTB_CRS_MODE_NAME_BYTES] = "";
    ASSERT_EQ(EntCrsMapCrsDataModeToName(mode, sizeof name, name), SVC_OK);
    expected.emplace_back(mode, name);
  }
  EXPECT_EQ(Options(), expected);
  EXPECT_EQ(WinMenuCreateError(menu_), 0u);
}

TEST_F(MecTest, TheSoftwareAlgorithmsAreOptionsOnceEach) {
  Driver("A", Algorithm(DTB_CRS_KIND_SOFTWARE, 2, 21, "Twofold"));
  Driver("B", Algorithm(2, 0, 22, "Drive"));
  Driver("C", Algorithm(DTB_CRS_KIND_SOFTWARE, 3, 23, "Threefold"));
  Driver("D", Algorithm(DTB_CRS_KIND_SOFTWARE, 2, 21, "Twofold"));
  ASSERT_EQ(WinMecPopulateEncryptionAlgorithms(View(), menu_), SVC_OK);
  // The hardware driver is no software algorithm; the second driver of id 21 is skipped.
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {21, DisplayName(2, "Twofold")}, {23, DisplayName(3, "Threefold")}};
  EXPECT_EQ(Options(), expected);
  // The populate call itself succeeded. The repeated id 21 is visible only in the error the menu
  // keeps.
  EXPECT_EQ(WinMenuCreateError(menu_), WIN_MENU_DUPLICATE);
}

TEST_F(MecTest, WithoutAnAlgorithmTheMenuHoldsOnlyItsNoneOption) {
  const std::string none = SvcGetMessagePtr(WIN_MEC_NO_ALGORITHM);
  ASSERT_FALSE(none.empty());
  const std::vector<std::pair<uint32_t, std::string>> expected = {{0, none}};
  struct {
    const char* name;
    bool hardware;
  } cases[] = {{"no encryption driver", false}, {"only a hardware driver", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing removes the driver again, so the case without any driver has to run first.
    if (c.hardware) Driver("B", Algorithm(2, 0, 22, "Drive"));
    // What the menu held before goes.
    ASSERT_EQ(WinAddMenuOption(menu_, "old", "", 7), SVC_OK);
    EXPECT_EQ(WinMecPopulateEncryptionAlgorithms(View(), menu_), SVC_OK);
    EXPECT_EQ(Options(), expected);
  }
}

TEST_F(MecTest, AFailingCatalogRequestIsReturned) {
  Driver("A", Algorithm(DTB_CRS_KIND_SOFTWARE, 2, 21, "Twofold"));
  const SVC_HANDLE view = View();
  // A view that is no view: the catalog client's status comes back; the data modes add
  // nothing and the algorithms leave the menu its none option.
  const SVC_HANDLE none = 0;
  DTB_CRS_MODE_CHOICE choice = {};
  // The expected status is taken from the client itself, not from a constant. The check that it is
  // no SVC_OK keeps the comparison from passing on two successes.
  const uint32_t refused = EntCrsGetDataModeComboBoxOptionInfo(none, &choice);
  ASSERT_NE(refused, SVC_OK);
  EXPECT_EQ(WinMecPopulateDataModes(none, menu_), refused);
  EXPECT_TRUE(Options().empty());
  const uint32_t walk = EntCrsGetFirstSoftwareAlgorithm(none, 0, 0, nullptr, nullptr);
  ASSERT_NE(walk, SVC_OK);
  // A catalog with no algorithm is a success for the populate call, as the test before shows, so
  // "not found" here would not prove that a real failure is passed on.
  ASSERT_NE(walk, SVC_NOT_FOUND);
  EXPECT_EQ(WinMecPopulateEncryptionAlgorithms(none, menu_), walk);
  EXPECT_EQ(
      Options(),
      (std::vector<std::pair<uint32_t, std::string>>{{0, SvcGetMessagePtr(WIN_MEC_NO_ALGORITHM)}}));
  // A menu that is no menu: the first add's status.
  EXPECT_EQ(WinMecPopulateDataModes(view, 0), WinAddMenuOption(0, "x", "", 0));
  EXPECT_EQ(WinMecPopulateEncryptionAlgorithms(view, 0), WinAddMenuOption(0, "x", "", 0));
}

}  // namespace
