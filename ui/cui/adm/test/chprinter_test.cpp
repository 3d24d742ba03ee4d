// Tests of the printer page on this node's class of operating system: an empty entry shows the
// defaults and a save stores them with the entry's set flag; a stored entry is shown and an edit
// saved; a command that fills its field without an end is shown cut within it; only this
// class's entry changes, its bytes after the command as read; Escape writes nothing. On a
// Windows node the page offers the platform's printer and font choices, shows the names of a
// stored choice and stores the entry as the platform filled it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/class.h"
#include "dtb/printer.h"
#include "print_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kSettingsBytes = DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES;

class PrinterPageTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    print_standin::Reset();
    here_ = SvcGetOSClassEx(-1);
    ASSERT_TRUE(here_ == 3 || here_ == 4) << "a node that prints by command: " << here_;
    printer_ = Add(top_, "Laser", OBJ_PRINTER);
  }

  // Every byte of the record a pattern; this class's entry as given.
  std::vector<uint8_t> Settings(uint32_t valid, uint32_t rows, uint32_t columns,
                                const std::string& command, bool terminated) {
    std::vector<uint8_t> settings(kSettingsBytes);
    for (size_t at = 0; at < settings.size(); ++at) settings[at] = static_cast<uint8_t>(at * 7 + 1);
    uint8_t* entry = settings.data() + here_ * DTB_PRINTER_RECORD_BYTES;
    bytes::PutU32(entry, valid);
    bytes::PutU32(entry + DTB_PRINTER_ROWS_AT, rows);
    bytes::PutU32(entry + DTB_PRINTER_COLUMNS_AT, columns);
    uint8_t* field = entry + DTB_PRINTER_COMMAND_AT;
    std::memset(field, 0, DTB_PRINTER_COMMAND_BYTES);
    std::memcpy(field, command.data(), command.size());
    if (!terminated) std::memset(field, 'x', DTB_PRINTER_COMMAND_BYTES);
    return settings;
  }
  // The record with this class's entry as a save writes it.
  std::vector<uint8_t> Saved(std::vector<uint8_t> settings, uint32_t rows, uint32_t columns,
                             const std::string& command) {
    uint8_t* entry = settings.data() + here_ * DTB_PRINTER_RECORD_BYTES;
    bytes::PutU32(entry, 1);
    bytes::PutU32(entry + DTB_PRINTER_ROWS_AT, rows);
    bytes::PutU32(entry + DTB_PRINTER_COLUMNS_AT, columns);
    uint8_t* field = entry + DTB_PRINTER_COMMAND_AT;
    std::memset(field, 0, DTB_PRINTER_COMMAND_BYTES);
    std::memcpy(field, command.data(), command.size());
    return settings;
  }

  // The page edited with the script and destroyed with save when the edit was accepted.
  uint32_t EditPage(std::vector<Step> steps) {
    void* page = nullptr;
    EXPECT_EQ(PrvCreatePage(view_, &printer_, DTB_PRINTER_SETTINGS, nullptr, CAD_PAGE_SHEET, &page),
              SVC_OK);
    if (page == nullptr) return SVC_INVALID_HANDLE;
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    Play(std::move(steps));
    const uint32_t edited = WinEditForm(form);
    ExpectPlayed();
    const uint32_t saved =
        PrvDestroyPage(view_, &printer_, DTB_PRINTER_SETTINGS, edited == SVC_OK ? 1 : 0, page);
    return edited != SVC_OK ? edited : saved;
  }

  std::vector<uint8_t> Stored() {
    std::vector<uint8_t> settings(kSettingsBytes);
    EXPECT_EQ(Get(engine_, printer_, DTB_PRINTER_SETTINGS, &settings), SVC_OK);
    return settings;
  }

  void TearDown() override {
    print_standin::Reset();
    TreeTest::TearDown();
  }

  uint32_t here_ = 0;
  SVC_GUID printer_{};
};

// The bytes of a platform entry that the stand-in's dialogs write: the chosen flag and a name.
void PutChosen(std::vector<uint8_t>* settings, uint32_t osClass, uint32_t at,
               const std::string& name) {
  uint8_t* entry = settings->data() + osClass * DTB_PRINTER_RECORD_BYTES;
  bytes::PutU32(entry, 1);
  uint8_t* field = entry + DTB_PRINTER_COMMAND_AT + at;
  std::memset(field, 0, 256);
  std::memcpy(field, name.data(), name.size());
}

TEST_F(PrinterPageTest, AnEmptyEntryShowsTheDefaultsAndASaveStoresThem) {
  const std::vector<uint8_t> read = Settings(0, 0, 0, "", true);
  ASSERT_EQ(Put(engine_, printer_, DTB_PRINTER_SETTINGS, read), SVC_OK);
  EXPECT_EQ(EditPage({{Message(0xB03D3), {WIN_KEY_F10}}}), SVC_OK);
  ASSERT_FALSE(seen_.empty());
  for (const char* shown : {"lpr", "66", "88"})
    EXPECT_NE(seen_[0].find(shown), std::string::npos) << shown << "\n" << seen_[0];
  EXPECT_EQ(seen_[0].find(Message(0xB03D4)), std::string::npos) << "no output field\n" << seen_[0];
  EXPECT_EQ(Stored(), Saved(read, 66, 88, "lpr"));
}

TEST_F(PrinterPageTest, AStoredEntryIsShownAndItsEditSaved) {
  const std::vector<uint8_t> read = Settings(1, 60, 80, "print -q %log", true);
  ASSERT_EQ(Put(engine_, printer_, DTB_PRINTER_SETTINGS, read), SVC_OK);
  EXPECT_EQ(EditPage({{"print -q %log", {WIN_KEY_END, ' ', '-', '2', WIN_KEY_F10}}}), SVC_OK);
  for (const char* shown : {"60", "80"})
    EXPECT_NE(seen_[0].find(shown), std::string::npos) << shown << "\n" << seen_[0];
  EXPECT_EQ(Stored(), Saved(read, 60, 80, "print -q %log -2"));
}

TEST_F(PrinterPageTest, ACommandWithoutItsEndIsCutWithinItsFieldAndEscapeWritesNothing) {
  const std::vector<uint8_t> read = Settings(1, 60, 80, "", false);
  ASSERT_EQ(Put(engine_, printer_, DTB_PRINTER_SETTINGS, read), SVC_OK);
  EXPECT_EQ(EditPage({{Message(0xB03D3), {WIN_KEY_ESCAPE}}}), CAD_CANCELLED);
  EXPECT_EQ(Stored(), read);
  EXPECT_EQ(EditPage({{Message(0xB03D3), {WIN_KEY_F10}}}), SVC_OK);
  EXPECT_EQ(Stored(), Saved(read, 60, 80, std::string(DTB_PRINTER_COMMAND_BYTES - 1, 'x')));
}

TEST_F(PrinterPageTest, AWindowsNodeChoosesItsPrinterAndFontThroughThePlatform) {
  constexpr uint32_t kWindows = 1;
  print_standin::SetClass(kWindows);
  print_standin::Choose("Office Laser", "Courier");
  std::vector<uint8_t> read = Settings(0, 0, 0, "", true);
  uint8_t* entry = read.data() + kWindows * DTB_PRINTER_RECORD_BYTES;
  bytes::PutU32(entry, 0);
  ASSERT_EQ(Put(engine_, printer_, DTB_PRINTER_SETTINGS, read), SVC_OK);

  // Nothing chosen yet: the links ask for a choice, and no command, rows or columns are shown.
  EXPECT_EQ(EditPage({{Message(0xB0075), {WIN_KEY_ENTER}}, {"Office Laser", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  ASSERT_FALSE(seen_.empty());
  EXPECT_NE(seen_[0].find(Message(0xB0076)), std::string::npos) << seen_[0];
  for (uint32_t hidden : {0xB03D3u, 0xB03D4u, 0xB03D5u, 0xB03D6u})
    EXPECT_EQ(seen_[0].find(Message(hidden)), std::string::npos) << std::hex << hidden;
  EXPECT_EQ(Stored(), read) << "Escape writes nothing";

  EXPECT_EQ(EditPage({{Message(0xB0075), {WIN_KEY_ENTER}},
                      {"Office Laser", {WIN_KEY_DOWN, WIN_KEY_ENTER}},
                      {"Courier", {WIN_KEY_F10}}}),
            SVC_OK);
  std::vector<uint8_t> chosen = read;
  PutChosen(&chosen, kWindows, print_standin::kPrinterNameAt, "Office Laser");
  PutChosen(&chosen, kWindows, print_standin::kFontNameAt, "Courier");
  EXPECT_EQ(Stored(), chosen) << "only the Windows entry, as the platform filled it";

  // A stored choice is named when the page opens.
  print_standin::Choose("", "");
  EXPECT_EQ(EditPage({{"Office Laser", {WIN_KEY_ESCAPE}}}), CAD_CANCELLED);
  ASSERT_FALSE(seen_.empty());
  EXPECT_NE(seen_[0].find("Courier"), std::string::npos) << seen_[0];
}

}  // namespace
