// Tests of the report page: on a property sheet it shows the base object and the type only and
// writes the record back whole; a base that names no object stands for the root; a long path is
// shortened; Escape writes nothing; an object that is not a report gets nothing written.
// Printing a report: without settings for this node it asks for them until they are chosen or
// the form is left; it prints with the record as edited and the settings chosen, never writing
// the record; its progress window shows the run's texts and percentages, Escape stopping it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/printer.h"
#include "dtb/util.h"
#include "memory_driver.h"
#include "print_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kReport = 0x20010C01;
constexpr uint32_t kRecordBytes = 32;

// Builds the 32-byte record by offset: the base object's id fills bytes 0 to 15, then four 32-bit
// numbers follow at 16, 20, 24 and 28. Tests compare whole records, so a new field needs its
// offset here and a larger kRecordBytes.
std::vector<uint8_t> Record(const SVC_GUID& base, uint32_t type, uint32_t copies, uint32_t first,
                            uint32_t last) {
  std::vector<uint8_t> record(kRecordBytes);
  DtbPutObjectId(record.data(), base);
  bytes::PutU32(record.data() + 16, type);
  bytes::PutU32(record.data() + 20, copies);
  bytes::PutU32(record.data() + 24, first);
  bytes::PutU32(record.data() + 28, last);
  return record;
}

class ReportPageTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before view_ and top_ are used.
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
    report_ = Add(top_, "Weekly", OBJ_REPORT);
    print_standin::Reset();
  }
  void TearDown() override {
    print_standin::Reset();
    hDatabaseView = 0;
    TreeTest::TearDown();
  }

  // The page of the object edited with the script, destroyed with save when it was accepted.
  uint32_t EditPage(const SVC_GUID& object, uint32_t flags, std::vector<Step> steps) {
    void* page = nullptr;
    EXPECT_EQ(PrvCreatePage(view_, &object, kReport, nullptr, flags, &page), SVC_OK);
    // EXPECT_EQ doesn't stop the test, so this return keeps a failed creation from being
    // dereferenced below.
    if (page == nullptr) return SVC_INVALID_HANDLE;
    // The script has to be queued before WinEditForm, which runs until the keys end the form.
    Play(std::move(steps));
    const uint32_t edited = WinEditForm(static_cast<UsrForm*>(page)->form);
    ExpectPlayed();
    // The page is destroyed on both paths; only the save argument depends on whether the form was
    // accepted.
    const uint32_t saved = PrvDestroyPage(view_, &object, kReport, edited == SVC_OK ? 1 : 0, page);
    // A form that was left reports its own status, such as CAD_CANCELLED. After an accepted one
    // the caller sees what the save returned.
    return edited != SVC_OK ? edited : saved;
  }
  // Reads the property through the engine, not the page, so it shows what was really stored.
  std::vector<uint8_t> Stored(const SVC_GUID& object) {
    std::vector<uint8_t> record(kRecordBytes);
    EXPECT_EQ(Get(engine_, object, kReport, &record), SVC_OK);
    return record;
  }

  SVC_GUID report_{};
};

TEST_F(ReportPageTest, ASheetShowsTheBaseAndTypeAndWritesTheRecordBackWhole) {
  const SVC_GUID base = Add(top_, "Base");
  // The copies and page numbers 3, 2 and 9 differ from each other, so a page that dropped or
  // swapped the fields it hides would fail the final comparison.
  const std::vector<uint8_t> read = Record(base, 1, 3, 2, 9);
  ASSERT_EQ(Put(engine_, report_, kReport, read), SVC_OK);
  EXPECT_EQ(EditPage(report_, CAD_PAGE_SHEET, {{"Base", {WIN_KEY_F10}}}), SVC_OK);
  ASSERT_FALSE(seen_.empty());
  EXPECT_NE(seen_[0].find(Message(0xB01D6)), std::string::npos) << seen_[0];
  EXPECT_NE(seen_[0].find(Message(0xB01D3)), std::string::npos) << "type 1\n" << seen_[0];
  for (uint32_t hidden : {0xB01D7u, 0xB01D8u, 0xB01D9u, 0xB01DAu})
    EXPECT_EQ(seen_[0].find(Message(hidden)), std::string::npos) << std::hex << hidden;
  EXPECT_EQ(Stored(report_), read);
}

TEST_F(ReportPageTest, AWizardShowsCopiesAndPages) {
  ASSERT_EQ(Put(engine_, report_, kReport, Record(top_, 2, 4, 1, 7)), SVC_OK);
  EXPECT_EQ(EditPage(report_, CAD_PAGE_WIZARD, {{Message(0xB01D8), {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  ASSERT_FALSE(seen_.empty());
  // These texts, with the 0xB01D8 the script waits for, include three that the sheet must leave
  // out.
  for (uint32_t shown : {0xB01D9u, 0xB01DAu, 0xB01D2u})
    EXPECT_NE(seen_[0].find(Message(shown)), std::string::npos) << std::hex << shown;
}

TEST_F(ReportPageTest, ABaseThatNamesNoObjectStandsForTheRoot) {
  ASSERT_EQ(Put(engine_, report_, kReport, Record(SVC_GUID{}, 2, 1, 1, 1)), SVC_OK);
  EXPECT_EQ(EditPage(report_, CAD_PAGE_SHEET, {{Message(0xB01D5), {WIN_KEY_F10}}}), SVC_OK);
  // Accepting the form replaces the empty base with the root's id, while type, copies and pages
  // stay as they were.
  EXPECT_EQ(Stored(report_), Record(EntGetFixedObjectIdEx(0), 2, 1, 1, 1));
}

TEST_F(ReportPageTest, ALongPathIsShortenedToTheLink) {
  const std::string name(60, 'n');
  const SVC_GUID base = Add(top_, name.c_str());
  ASSERT_EQ(Put(engine_, report_, kReport, Record(base, 2, 1, 1, 1)), SVC_OK);
  EXPECT_EQ(EditPage(report_, CAD_PAGE_SHEET, {{"...", {WIN_KEY_ESCAPE}}}), CAD_CANCELLED);
  ASSERT_FALSE(seen_.empty());
  // The name has 60 letters, so finding no run of 33 proves it was cut, not just followed by dots.
  EXPECT_EQ(seen_[0].find(std::string(33, 'n')), std::string::npos) << seen_[0];
}

TEST_F(ReportPageTest, EscapeAndAnObjectThatIsNoReportWriteNothing) {
  // A base naming no object: the page puts the root there, which a write would store.
  const std::vector<uint8_t> read = Record(SVC_GUID{}, 2, 1, 1, 1);
  ASSERT_EQ(Put(engine_, report_, kReport, read), SVC_OK);
  // The same record goes on an object of another class, so only the class can explain the
  // different outcome.
  ASSERT_EQ(Put(engine_, top_, kReport, read), SVC_OK);
  EXPECT_EQ(EditPage(report_, CAD_PAGE_SHEET, {{Message(0xB01D5), {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  EXPECT_EQ(Stored(report_), read);
  // F10 accepts the form here, so CAD_NOT_HANDLED comes from the save in PrvDestroyPage.
  EXPECT_EQ(EditPage(top_, CAD_PAGE_SHEET, {{Message(0xB01D5), {WIN_KEY_F10}}}), CAD_NOT_HANDLED);
  EXPECT_EQ(Stored(top_), read);
}

// Keys that take the report form from its first field to the printer link.
const std::vector<uint32_t> kToPrinter = {WIN_KEY_DOWN, WIN_KEY_DOWN};

// F10 without settings brings up a message, and Enter returns to the form. The script does this
// twice, with a cancelled printer dialog between, to show that the demand repeats until Escape
// ends it.
TEST_F(ReportPageTest, PrintingWithoutSettingsAsksForThemUntilTheFormIsLeft) {
  const std::vector<uint8_t> read = Record(top_, 1, 1, 1, 5);
  ASSERT_EQ(Put(engine_, report_, kReport, read), SVC_OK);
  std::vector<uint32_t> dialogLeft = kToPrinter;
  dialogLeft.push_back(WIN_KEY_ENTER);
  Play({{Message(0xB0075), {WIN_KEY_F10}},
        {Message(0xB000A), {WIN_KEY_ENTER}},
        {Message(0xB01D7), dialogLeft},
        // The dialog left with Escape keeps the settings as they were: none.
        {Message(0xB03D3), {WIN_KEY_ESCAPE}},
        {Message(0xB0075), {WIN_KEY_F10}},
        {Message(0xB000A), {WIN_KEY_ENTER}},
        {Message(0xB01D7), {WIN_KEY_ESCAPE}}});
  EXPECT_EQ(PrvPrintReport(view_, &report_), CAD_CANCELLED);
  ExpectPlayed();
  EXPECT_TRUE(print_standin::Prints().empty());
  EXPECT_EQ(Stored(report_), read);
}

TEST_F(ReportPageTest, APrintTakesTheEditedRecordAndTheChosenSettingsAndShowsItsProgress) {
  const std::vector<uint8_t> read = Record(top_, 1, 3, 1, 5);
  ASSERT_EQ(Put(engine_, report_, kReport, read), SVC_OK);
  const std::string longText(60, 'w');
  std::vector<std::string> shown;
  std::vector<uint32_t> answers;
  // This function plays the print run inside PrvPrintReport, calling the progress callback phase
  // by phase and capturing the screen after some of them.
  print_standin::Run([&](DTB_PRINT_CALLBACK callback, void* user) {
    const auto text = [](const char* value) {
      SVC_VARIANT variant{};
      variant.type = SVC_VT_PUTF8;
      // Only the pointer is stored, so the string has to outlive the callback; longText is
      // declared outside for that.
      variant.value.text = value;
      return variant;
    };
    const auto percent = [](uint32_t value) {
      SVC_VARIANT variant{};
      variant.type = SVC_VT_NUMBER;
      variant.value.u32 = value;
      return variant;
    };
    const SVC_VARIANT title = text("Printing the weekly report");
    // A value above 100 tests the upper limit: the window has to show 100, not 150.
    const SVC_VARIANT much = percent(150);
    const SVC_VARIANT line = text(longText.c_str());
    const SVC_VARIANT some = percent(20);
    answers.push_back(callback(DTB_PRINT_PHASE_START, &title, user));
    answers.push_back(callback(DTB_PRINT_PHASE_PERCENT, &much, user));
    shown.push_back(Screen());
    answers.push_back(callback(DTB_PRINT_PHASE_PROGRESS, &line, user));
    shown.push_back(Screen());
    // The key is queued in the middle of the run, so the next callback finds it and answers
    // CAD_CANCELLED.
    memory_driver::Current().keys.push_back(WIN_KEY_ESCAPE);
    answers.push_back(callback(DTB_PRINT_PHASE_PERCENT, &some, user));
    // The run goes on to its end phase despite the cancel, to check that this phase is still
    // accepted and clears the window.
    answers.push_back(callback(DTB_PRINT_PHASE_END, nullptr, user));
    shown.push_back(Screen());
    return uint32_t{SVC_OK};
  });
  std::vector<uint32_t> toCopies = kToPrinter;
  toCopies.push_back(WIN_KEY_ENTER);
  // Two Downs and Enter open the printer dialog, and F10 accepts what it offers. Back on the form,
  // Down reaches the copies, where 2 replaces the stored 3.
  Play({{Message(0xB0075), toCopies},
        {Message(0xB03D3), {WIN_KEY_F10}},
        {"lpr", {WIN_KEY_DOWN, '2', WIN_KEY_F10}}});
  // The result is the run's own SVC_OK, although one callback answered CAD_CANCELLED.
  EXPECT_EQ(PrvPrintReport(view_, &report_), SVC_OK);
  ExpectPlayed();

  ASSERT_EQ(print_standin::Prints().size(), 1u);
  const print_standin::Print& print = print_standin::Prints()[0];
  EXPECT_EQ(print.report.copies, 2u);
  EXPECT_EQ(print.report.reportType, 1u);
  EXPECT_EQ(print.report.startPage, 1u);
  EXPECT_EQ(print.report.endPage, 5u);
  EXPECT_EQ(SvcCompareGuid(&print.report.baseObjectId, &top_), 0);
  // The script changed nothing in the dialog, so these are the values it offers by itself.
  EXPECT_EQ(print.printer.printer, 1u);
  EXPECT_EQ(print.printer.rowsPerPage, 66u);
  EXPECT_EQ(print.printer.charsPerLine, 88u);
  EXPECT_STREQ(reinterpret_cast<const char*>(print.printer.printing), "lpr");
  EXPECT_EQ(Stored(report_), read) << "the edited record serves the print only";

  EXPECT_EQ(answers, (std::vector<uint32_t>{SVC_OK, SVC_OK, SVC_OK, CAD_CANCELLED, SVC_OK}));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_NE(shown[0].find("Printing the weekly report"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(PrvFilled(0xB005E, {"100"})), std::string::npos) << shown[0];
  // Of the 60 letters exactly 51 fit: a run of 51 is on the screen and a run of 52 is not.
  EXPECT_NE(shown[1].find(longText.substr(0, 51)), std::string::npos) << shown[1];
  EXPECT_EQ(shown[1].find(longText.substr(0, 52)), std::string::npos) << shown[1];
  EXPECT_EQ(shown[2].find("Printing the weekly report"), std::string::npos) << shown[2];
}

}  // namespace
