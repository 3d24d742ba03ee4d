// Tests of the wizard pages: what the machine and device pages choose into the wizard's record
// and when they leave it alone, the image-file switch showing its path field, the status page's
// lines for recording and for an image file, the image file written from the machine's stored
// recovery image (and a stop by Enter leaving none and no error box), the media content page's
// filter set at every edit, and the recovery disc wizard run from its first page to its file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dbcxrimg_int.h"
#include "dtb/class.h"
#include "dtb/filter.h"
#include "dtb/hive.h"
#include "dtb/image.h"
#include "dtb/object.h"
#include "dtb/query.h"
#include "dtb/util.h"
#include "dtb/wizard.h"
#include "link_standin.h"
#include "page_fixture.h"
#include "sup/bytes.h"
#include "sup/guid.h"

namespace {

namespace fs = std::filesystem;
using cad_fixture::Step;
using page_fixture::Bytes;

constexpr uint32_t kMachinePage = 0x40010305;
constexpr uint32_t kDevicePage = 0x40010306;
constexpr uint32_t kStatusPage = 0x40010307;
constexpr uint32_t kContentPage = 0x4001030B;
constexpr uint32_t kRecoveryDisc = 0xFF8300;
constexpr uint32_t kOpticalDrive = 0x252;
constexpr uint32_t kMediumClass = 0x361;
constexpr uint32_t kNoConnection = 1037;
constexpr uint32_t kDataStart = 2048;
// Opens the switch's menu, goes up from No to Yes and takes it.
const std::vector<uint32_t> kToYes = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};

// Every test works on one wizard record, which stands for what the wizard carries from page to
// page. A test sets the fields that earlier pages would have filled, runs a page with
// EditWizardPage and then looks at the record, the screen or the file.
class WizardPageTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // The lines below take the last context and the open view, which are there only if the base
    // SetUp got through.
    if (HasFatalFailure()) return;
    // The pane views' filters are the service's to answer.
    ServiceFilters();
    hContext = contexts_.back();
    hDatabaseView = view_;
    network_ = EntGetFixedObjectIdEx(2);
    ASSERT_EQ(EntNormalizeObjectId(view_, &network_), SVC_OK);
    // The tree the pages show is the network folder, then the machine Disks, then its drive
    // Burner. The scripts count their Down keys by this order.
    machine_ = Add(network_, "Disks", CNT_DRV_MACHINE);
    drive_ = Add(machine_, "Burner", kOpticalDrive);
    // make_unique clears the record, so the image switch starts off and the path empty.
    wizard_ = std::make_unique<_tagDTBWIZ>();
    wizard_->view = view_;
    // Both ids start as invalid ones, which the tests take as nothing chosen yet.
    EntInvalidateObjectId(&wizard_->objectId);
    EntInvalidateObjectId(&wizard_->deviceId);
    // The test's name is part of the path, so no two tests in this fixture share a folder, and a
    // file left by one cannot pass for another's result.
    folder_ = fs::temp_directory_path() /
              ("cadwiz-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    // The host's live image is out of reach: the image functions take the stored copy.
    link_standin::Answer(kNoConnection);
  }
  void TearDown() override {
    link_standin::Reset();
    std::error_code ignored;
    // With an error code given, remove_all does not throw, so a folder that cannot be removed does
    // not break the rest of the teardown.
    fs::remove_all(folder_, ignored);
    hContext = 0;
    hDatabaseView = 0;
    PageTest::TearDown();
  }

  // The page over the test's wizard record, edited by the script; the edit's status.
  uint32_t EditWizardPage(uint32_t pageId, std::vector<Step> steps,
                          const std::function<void(SVC_HANDLE)>& before = nullptr) {
    SVC_VARIANT args{};
    args.type = 107;
    args.value.pointer = wizard_.get();
    void* page = nullptr;
    const uint32_t made = PrvCreatePage(view_, &object_, pageId, &args, CAD_PAGE_WIZARD, &page);
    EXPECT_EQ(made, SVC_OK) << std::hex << pageId;
    // A page pointer that is still null counts as a failure even if the creation said SVC_OK, so
    // the caller never gets SVC_OK for an edit that did not take place.
    if (page == nullptr) return made != SVC_OK ? made : SVC_INVALID_HANDLE;
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    // Lets a test look at or change the form after its creation and before the first key.
    if (before) before(form);
    Play(std::move(steps));
    const uint32_t edited = WinEditForm(form);
    ExpectPlayed();
    // The page is destroyed with save 1 even after Escape. The tests that cancel therefore show
    // that the page itself leaves the wizard's record alone, not that the caller told it to.
    EXPECT_EQ(PrvDestroyPage(view_, &object_, pageId, 1, page), SVC_OK);
    return edited;
  }

  // A stored recovery image of the machine: its image data after the header.
  Bytes StoreImage(uint32_t length) {
    // The image data starts 2048 bytes into the stored hive, after a header whose words give its
    // start and its length.
    Bytes hive(kDataStart + length);
    // The first term alone repeats every 256 bytes. The quotient by 509 shifts the pattern as it
    // goes on, so a block copied twice or to the wrong place does not look right by chance.
    for (size_t at = kDataStart; at < hive.size(); ++at)
      hive[at] = static_cast<uint8_t>(at * 31 + at / 509);
    bytes::PutU32(hive.data() + DTB_IMAGE_DATA_START, kDataStart);
    bytes::PutU32(hive.data() + DTB_IMAGE_DATA_LENGTH, length);
    bytes::PutU32(hive.data() + DTB_IMAGE_BOOT_SECTOR, 0xFFFFF000);
    uint64_t handle = 0;
    EXPECT_EQ(EntOpenObjectHive(view_, &machine_, DTB_HIVE_IMAGE, DTB_IMAGE_OPEN_WRITE, &handle),
              SVC_OK);
    // Header and data go in as one write from offset 0, between the open for writing and the
    // close.
    EXPECT_EQ(EntWriteObjectHive(view_, &machine_, handle, 0, static_cast<uint32_t>(hive.size()),
                                 hive.data()),
              SVC_OK);
    EXPECT_EQ(EntCloseObjectHive(view_, &machine_, handle), SVC_OK);
    uint8_t time[4] = {};
    bytes::PutU32(time, 0x12345678);
    EXPECT_EQ(EntPutProperty(view_, &machine_, DTB_PROPERTY_IMAGE_TIME, 4, 0, time), SVC_OK);
    // Returns the data without the header, since that is all an image file may contain.
    return Bytes(hive.begin() + kDataStart, hive.end());
  }

  // Stands for the two pages before the status page: the machine is chosen, the switch is on and
  // the path is typed. A path longer than the field would be cut by snprintf.
  void ToImageFile(const fs::path& file) {
    wizard_->objectId = machine_;
    wizard_->imageWord = 1;
    std::snprintf(wizard_->imagePath, sizeof wizard_->imagePath, "%s", file.c_str());
  }

  // A file that does not exist reads as empty bytes, so comparing it with a stored image fails
  // instead of crashing.
  static Bytes Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Same(const SVC_GUID& a, const SVC_GUID& b) { return SvcCompareGuid(&a, &b) == 0; }

  SVC_GUID network_{};
  SVC_GUID machine_{};
  SVC_GUID drive_{};
  // The pages get this record by its plain pointer, so it has to outlive every page made over it.
  std::unique_ptr<_tagDTBWIZ> wizard_;
  fs::path folder_;
};

// The tree starts on the network folder and one Down reaches Disks. F10 on the folder does not end
// the edit, which is why that case needs Escape to get out.
TEST_F(WizardPageTest, TheMachinePageChoosesOnlyAMachineLeftWithF10) {
  const struct {
    const char* name;
    std::vector<uint32_t> keys;
    bool chosen;
  } cases[] = {
      {"F10 on the machine", {WIN_KEY_DOWN, WIN_KEY_F10}, true},
      {"Escape on the machine", {WIN_KEY_DOWN, WIN_KEY_ESCAPE}, false},
      {"F10 on the folder, then Escape", {WIN_KEY_F10, WIN_KEY_ESCAPE}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A choice made by the case before would otherwise still be in the record and hide what this
    // case does.
    EntInvalidateObjectId(&wizard_->objectId);
    EditWizardPage(kMachinePage, {{"Disks", c.keys}});
    SVC_GUID none{};
    EntInvalidateObjectId(&none);
    EXPECT_TRUE(Same(wizard_->objectId, c.chosen ? machine_ : none));
  }
}

TEST_F(WizardPageTest, TheDevicePageChoosesTheDriveAndItsSwitchShowsThePath) {
  // Both flags start as the opposite of what is expected, so a step that never ran its hook fails
  // the test.
  bool pathBefore = true;
  bool pathAfter = false;
  // Down goes to Disks, plus opens it and Down reaches Burner. Tab leaves the tree for the switch,
  // with Burner still the current line, and that is the drive F10 chooses.
  EXPECT_EQ(
      EditWizardPage(kDevicePage,
                     {{"Disks", {WIN_KEY_DOWN, '+', WIN_KEY_DOWN}},
                      {"Burner", {WIN_KEY_TAB}, [&] { pathBefore = Shows(Message(0xB0016)); }},
                      {Message(0xB0017), kToYes},
                      {"", {WIN_KEY_F10}, [&] { pathAfter = Shows(Message(0xB0016)); }}}),
      SVC_OK);
  EXPECT_FALSE(pathBefore) << "the path field starts hidden";
  EXPECT_TRUE(pathAfter) << "switched on, the path field shows";
  EXPECT_EQ(wizard_->imageWord, 1u);
  EXPECT_TRUE(Same(wizard_->deviceId, drive_)) << "the tree's current drive is chosen";

  // Back on the page the switch starts on, so the path shows at once; switched off it hides,
  // and F10 on the folder keeps the drive chosen before.
  bool shownAtStart = false;
  bool hiddenAfter = false;
  // The tree opens on the folder again and the script does not move in it, so F10 finds no drive
  // there to choose. The page must then keep the id already in the record.
  EditWizardPage(kDevicePage,
                 {{"Disks", {WIN_KEY_TAB}, [&] { shownAtStart = Shows(Message(0xB0016)); }},
                  {Message(0xB0017), {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER}},
                  {"", {WIN_KEY_TAB}, [&] { hiddenAfter = !Shows(Message(0xB0016)); }},
                  {"", {WIN_KEY_F10}}});
  EXPECT_TRUE(shownAtStart);
  EXPECT_TRUE(hiddenAfter);
  EXPECT_EQ(wizard_->imageWord, 0u);
  EXPECT_TRUE(Same(wizard_->deviceId, drive_));
}

// The switch is turned on and an x is typed into the path before Escape. None of this may reach
// the record, and the drive set beforehand must stay although the tree stood elsewhere.
TEST_F(WizardPageTest, EscapeOnTheDevicePageKeepsTheWizardsChoices) {
  wizard_->deviceId = drive_;
  std::snprintf(wizard_->imagePath, sizeof wizard_->imagePath, "%s", "/kept/path.iso");
  EXPECT_EQ(EditWizardPage(kDevicePage, {{"Disks", {WIN_KEY_TAB}},
                                         {Message(0xB0017), kToYes},
                                         {"", {'x', WIN_KEY_TAB}},
                                         {"", {WIN_KEY_ESCAPE}}}),
            66u);
  EXPECT_EQ(wizard_->imageWord, 0u);
  EXPECT_STREQ(wizard_->imagePath, "/kept/path.iso");
  EXPECT_TRUE(Same(wizard_->deviceId, drive_));
}

TEST_F(WizardPageTest, TheStatusPageSaysWhatItWillDo) {
  // The path has 70 characters. The page is expected to show exactly the first 50, so the first 50
  // must be on the screen and the first 51 must not.
  const std::string longPath = "/" + std::string(60, 'p') + "/tail.iso";
  const struct {
    uint32_t imageWord;
    const char* link;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    // Whether the page should read the drive's record at all: recording names the drive, writing a
    // file has no use for it.
    bool deviceRead;
  } cases[] = {
      {0,
       "Record the recovery disc",
       {"Records the recovery disc of Disks", "onto the media in Burner."},
       {"image file"},
       true},
      {1,
       "Write the image file",
       {"Writes the recovery image of Disks", "into the image file", longPath.substr(0, 50)},
       {"Burner", longPath.substr(0, 51)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    wizard_->objectId = machine_;
    wizard_->deviceId = drive_;
    wizard_->imageWord = c.imageWord;
    std::snprintf(wizard_->imagePath, sizeof wizard_->imagePath, "%s", longPath.c_str());
    std::string screen;
    bool deviceRead = false;
    // The hook is handed object records as they are read, and the flag stays set once the drive's
    // has been among them.
    record_standin::ChangeObjects(
        [&](_tagDTBOBJECT* object) { deviceRead = deviceRead || Same(object->objectId, drive_); });
    EditWizardPage(kStatusPage, {{c.link, {WIN_KEY_F10}, [&] { screen = Screen(); }}});
    // The hook refers to variables of this round of the loop, so it has to go before they do.
    record_standin::ChangeObjects(nullptr);
    EXPECT_EQ(deviceRead, c.deviceRead);
    for (const std::string& text : c.shown) EXPECT_NE(screen.find(text), std::string::npos) << text;
    for (const std::string& text : c.absent)
      EXPECT_EQ(screen.find(text), std::string::npos) << text;
  }
}

TEST_F(WizardPageTest, AMachineThatCannotBeReadShowsItsErrorAndNoLines) {
  wizard_->objectId = drive_;
  // The drive lies below the machine and is deleted first.
  Delete(drive_);
  Delete(machine_);
  std::string screen;
  // The first step meets the error box and closes it with Escape. The second finds the link on the
  // page, which is still there although the lines about the machine are not.
  EditWizardPage(kStatusPage, {{"", {WIN_KEY_ESCAPE}, [&] { screen = Screen(); }},
                               {"Record the recovery disc", {WIN_KEY_F10}}});
  EXPECT_EQ(seen_.size(), 2u) << "an error box came first";
  EXPECT_EQ(screen.find("Records the recovery disc of"), std::string::npos);
}

TEST_F(WizardPageTest, EnterOnTheLinkWritesTheStoredImageIntoTheFile) {
  // Three full copy blocks and 100 bytes more, so the copy must also write a last, shorter block
  // and stop at the right length.
  const Bytes image = StoreImage(3 * DTB_IMAGE_COPY_BLOCK + 100);
  const fs::path file = folder_ / "disc.iso";
  ToImageFile(file);
  // The script has no step for the progress text, so it is named here. The test that stops the run
  // answers that text with a step of its own and leaves busy_ alone.
  busy_ = "Writing the image file";
  EXPECT_EQ(EditWizardPage(kStatusPage, {{"Write the image file", {WIN_KEY_ENTER}},
                                         {"Recovery image file written", {WIN_KEY_F10}}}),
            SVC_OK);
  EXPECT_EQ(Read(file), image);
}

TEST_F(WizardPageTest, EnterWhileTheFileIsWrittenStopsItWithoutAnErrorBox) {
  // Several blocks, so that there is still something left to write when the Enter of the second
  // step arrives.
  StoreImage(3 * DTB_IMAGE_COPY_BLOCK);
  const fs::path file = folder_ / "disc.iso";
  ToImageFile(file);
  // The run's last reports still poll the keyboard: the script's F10 may reach the page
  // through them, the way a user's key would.
  EXPECT_EQ(EditWizardPage(kStatusPage, {{"Write the image file", {WIN_KEY_ENTER}},
                                         {"Writing the image file", {WIN_KEY_ENTER}},
                                         {"", {WIN_KEY_F10}}}),
            SVC_OK);
  // Three steps saw three screens; an error box would have been one of them or one more.
  EXPECT_EQ(seen_.size(), 3u) << "no error box";
  EXPECT_FALSE(fs::exists(file)) << "the stopped run leaves no file";
}

TEST_F(WizardPageTest, AFailingImageShowsItsStatusAndTheLinkComesBack) {
  // The machine has no stored image to write; the drive has no device controller behind it.
  const struct {
    uint32_t imageWord;
    const char* link;
    const char* busy;
  } cases[] = {{1, "Write the image file", "Writing the image file"},
               {0, "Record the recovery disc", "Recording the recovery disc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path file = folder_ / "disc.iso";
    ToImageFile(file);
    // ToImageFile has just switched the image file on, so this must come after it for the
    // recording case to record.
    wizard_->imageWord = c.imageWord;
    wizard_->deviceId = drive_;
    busy_ = c.busy;
    bool reported = false;
    EditWizardPage(kStatusPage,
                   {{c.link, {WIN_KEY_ENTER}},
                    {"", {WIN_KEY_ESCAPE}},
                    {c.link, {WIN_KEY_F10}, [&] { reported = Shows("was not completed"); }}});
    // The three screens are the link, the error box closed with Escape, and the page with its link
    // again.
    EXPECT_EQ(seen_.size(), 3u) << "an error box between the two";
    EXPECT_TRUE(reported) << seen_[2];
    EXPECT_FALSE(fs::exists(file));
  }
}

// The medium is filtered each time the page is edited, not just once at its creation: the test
// clears the filter after the first edit and expects it back after the second.
TEST_F(WizardPageTest, TheMediaContentPageFiltersItsMediumAtEveryEdit) {
  const SVC_GUID medium = Add(top_, "Tape 1", kMediumClass);
  wizard_->subjectKind = DTB_WIZARD_SUBJECT_OBJECT;
  wizard_->subjectId = medium;
  SVC_VARIANT args{};
  args.type = 107;
  args.value.pointer = wizard_.get();
  void* page = nullptr;
  ASSERT_EQ(PrvCreatePage(view_, &object_, kContentPage, &args, CAD_PAGE_WIZARD, &page), SVC_OK);
  ASSERT_NE(page, nullptr);
  const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
  // The tree field keeps its control as a pointer in slot 0, and that control holds the view whose
  // filter is looked at.
  SVC_VARIANT slot{};
  ASSERT_EQ(WinGetFieldOtherInfo(form, CAD_TREE_FIELD, 0, &slot), SVC_OK);
  const SVC_HANDLE paneView = static_cast<ViewCtl*>(slot.value.pointer)->view;
  for (int edit = 0; edit < 2; ++edit) {
    SCOPED_TRACE(edit);
    Play({{"", {WIN_KEY_ESCAPE}}});
    EXPECT_EQ(WinEditForm(form), 66u);
    ExpectPlayed();
    DTBFILTER filter{};
    ASSERT_EQ(EntGetViewFilter(paneView, &filter), SVC_OK);
    EXPECT_TRUE(Same(filter.mediaIds[0], medium));
    // Another page's view work clears it between the edits.
    std::memset(filter.mediaIds, 0, sizeof filter.mediaIds);
    // After this the second round can pass only if the edit sets the medium again.
    ASSERT_EQ(EntSetViewFilter(paneView, &filter), SVC_OK);
  }
  EXPECT_EQ(PrvDestroyPage(view_, &object_, kContentPage, 1, page), SVC_OK);
}

// Runs the three pages in a row through the real wizard, so the machine, the switch and the path
// must travel from page to page in its own record, not in the fixture's.
TEST_F(WizardPageTest, TheRecoveryDiscWizardWritesTheImageFileItWasGiven) {
  // Two blocks and 7 bytes, again with a short last block.
  const Bytes image = StoreImage(2 * DTB_IMAGE_COPY_BLOCK + 7);
  const fs::path file = folder_ / "typed.iso";
  const std::string typed = file.string();
  SVC_GUID made{};
  busy_ = "Writing the image file";
  // The first step is the machine page. The next five are the device page: go to the drive, turn
  // the switch on, type the path and leave with F10. The last two are the status page, where Enter
  // writes the file and F10 ends the wizard.
  Play({{"Disks", {WIN_KEY_DOWN, WIN_KEY_F10}},
        {"Disks", {WIN_KEY_DOWN, '+', WIN_KEY_DOWN}},
        {"Burner", {WIN_KEY_TAB}},
        {Message(0xB0017), kToYes},
        {Message(0xB0016), cad_fixture::Typed(typed)},
        {"", {WIN_KEY_F10}},
        {"Writes the recovery image of Disks", {WIN_KEY_ENTER}},
        {"Recovery image file written", {WIN_KEY_F10}}});
  // The wizard makes and edits its pages within this call, so the whole script has to be queued
  // beforehand.
  EXPECT_EQ(PrvWizard(view_, kRecoveryDisc, 0, nullptr, &made), SVC_OK);
  ExpectPlayed();
  EXPECT_TRUE(Same(made, machine_)) << "the wizard's result is the machine";
  EXPECT_EQ(Read(file), image);
}

}  // namespace
