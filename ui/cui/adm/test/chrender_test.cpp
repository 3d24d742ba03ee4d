// Tests of the console administrator's rendered pages: saving in each format into a file of
// that format, a render that fails removing the file it began, e-mail to a loopback mail server
// of the test's own, one message per address, and a refused connection shown, address lists
// refused for control characters before any connection, N and P paging only where there are
// pages, and printing through the printer's command for this node's class of operating system.
#include "chrender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/alert.h"
#include "dtb/class.h"
#include "dtb/printer.h"
#include "dtb/render.h"
#include "kernel_tree.h"
#include "mailbox.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;
using cad_fixture::Step;
using tree_fixture::TreeTest;

constexpr uint32_t kStatusPage = 0x41010001;
// The catalog's e-mail settings on its root: server (256 bytes), port, sender (256 bytes).
constexpr uint32_t kMailSettings = 0x10221;
constexpr size_t kMailSettingsBytes = 516;
constexpr char kSender[] = "cad@example.test";

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RenderPageTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    store_fixture::Put32(theme.data(), 1);
    ASSERT_EQ(Put(engine_, root_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
    page_.view = view_;
    page_.objectId = top_;
    page_.propertyId = kStatusPage;
    page_.renderOptions = 3;
    hDatabaseView = view_;
    folder_ = fs::temp_directory_path() / ("cadrender." + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (mailing_) PrvSetNetworkSupport(0);
    hDatabaseView = 0;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    TreeTest::TearDown();
  }

  // The root's e-mail settings name the loopback server at the port; the kernel's sockets,
  // which the catalog served in the test's process does without, are on for the mail.
  void MailTo(uint32_t port) {
    PrvSetNetworkSupport(1);
    mailing_ = true;
    std::vector<uint8_t> settings(kMailSettingsBytes);
    std::memcpy(settings.data(), "127.0.0.1", sizeof "127.0.0.1");
    bytes::PutU32(settings.data() + 256, port);
    std::memcpy(settings.data() + 260, kSender, sizeof kSender);
    ASSERT_EQ(Put(engine_, root_, kMailSettings, settings), SVC_OK);
  }

  // A printer whose record for one class of operating system runs `command`, the others' records
  // empty; `terminated` false leaves the command without its end in its field.
  SVC_GUID AddPrinter(const SVC_GUID& parent, const char* name, uint32_t osClass,
                      const std::string& command, bool terminated) {
    const SVC_GUID printer = Add(parent, name, OBJ_PRINTER);
    std::vector<uint8_t> settings(DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES);
    uint8_t* record = settings.data() + osClass * DTB_PRINTER_RECORD_BYTES;
    store_fixture::Put32(record, 1);
    store_fixture::Put32(record + DTB_PRINTER_ROWS_AT, 60);
    store_fixture::Put32(record + DTB_PRINTER_COLUMNS_AT, 80);
    uint8_t* field = record + DTB_PRINTER_COMMAND_AT;
    std::memset(field, 'x', DTB_PRINTER_COMMAND_BYTES);
    std::memcpy(field, command.c_str(), command.size() + (terminated ? 1 : 0));
    EXPECT_EQ(Put(engine_, printer, DTB_PRINTER_SETTINGS, settings), SVC_OK);
    return printer;
  }

  RenderPage page_{};
  fs::path folder_;
  bool mailing_ = false;
};

TEST(PageStreams, EachOutputWordGivesItsStreamType) {
  const struct {
    uint32_t output;
    uint32_t save;
    uint32_t mail;
  } cases[] = {{CAD_SAVE_HTML, 0, 1}, {CAD_SAVE_XML, 3, 1},  {CAD_SAVE_CSV, 4, 1},
               {CAD_SAVE_TEXT, 5, 1}, {CAD_MAIL_HTML, 0, 1}, {CAD_MAIL_TEXT, 0, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(PrvSaveStreamType(c.output), c.save) << std::hex << c.output;
    EXPECT_EQ(PrvEmailStreamType(c.output), c.mail) << std::hex << c.output;
  }
}

TEST_F(RenderPageTest, SavingWritesTheWholePageInTheChosenFormat) {
  const struct {
    uint32_t output;
    const char* name;
    bool markup;
    const char* begins;
    bool names;  // the format keeps the page's header, which names the object
  } cases[] = {{CAD_SAVE_HTML, "page.html", true, "<", true},
               {CAD_SAVE_XML, "page.xml", true, "<?xml", false},
               // A status page holds no table: its CSV file is made, with no rows.
               {CAD_SAVE_CSV, "page.csv", false, "", false},
               {CAD_SAVE_TEXT, "page.txt", false, "", true}};
  for (const auto& c : cases) {
    const fs::path path = folder_ / c.name;
    ASSERT_EQ(PrvSavePageAs(&page_, c.output, path.c_str()), SVC_OK) << c.name;
    ASSERT_TRUE(fs::exists(path)) << c.name;
    const std::string text = FileText(path);
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << c.name << ":\n" << text.substr(0, 200);
    EXPECT_EQ(text.find("<") != std::string::npos, c.markup) << c.name;
    EXPECT_EQ(text.find("Top") != std::string::npos, c.names) << c.name;
  }
}

TEST_F(RenderPageTest, ARenderThatFailsRemovesTheFileItBegan) {
  page_.objectId = SVC_GUID{0x1002, 0, 0, 0x7FFFFFF0};
  const fs::path path = folder_ / "page.html";
  const uint32_t status = PrvSavePageAs(&page_, CAD_SAVE_HTML, path.c_str());
  EXPECT_NE(status, SVC_OK);
  EXPECT_FALSE(fs::exists(path)) << "a half-written page stays behind";
}

TEST_F(RenderPageTest, EMailSendsThePageToEachAddressInItsFormat) {
  const struct {
    uint32_t output;
    bool markup;
  } cases[] = {{CAD_MAIL_HTML, true}, {CAD_MAIL_TEXT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    script_server::Server server(2, mailbox::Mailbox(mailbox::Accepting()));
    ASSERT_NO_FATAL_FAILURE(MailTo(server.port()));
    ASSERT_EQ(PrvEmailPageTo(&page_, c.output, "a@x; b@y"), SVC_OK);
    server.Finish();
    const std::vector<std::string> records = server.records();
    ASSERT_EQ(records.size(), 14u) << testing::PrintToString(records);
    for (size_t message = 0; message < 2; ++message) {
      const std::string* r = &records[7 * message];
      const std::string to = message == 0 ? "a@x" : "b@y";
      EXPECT_EQ(r[1], std::string("MAIL FROM:<") + kSender + ">\r\n");
      EXPECT_EQ(r[2], "RCPT TO:<" + to + ">\r\n");
      EXPECT_EQ(r[3], "DATA\r\n");
      EXPECT_EQ(r[5], "QUIT\r\n");
      // The whole page goes, its header naming the object, as markup only in HTML.
      const std::string& data = r[4];
      EXPECT_NE(data.find("\r\nTo: " + to + "\r\n"), std::string::npos) << data;
      const std::string body = data.substr(data.find("\r\n\r\n"));
      EXPECT_NE(body.find("Top"), std::string::npos) << data;
      EXPECT_EQ(body.find("</") != std::string::npos, c.markup) << data;
    }
  }
}

// E typed on a page whose mail server refuses the connection: the page stays and the failure
// is shown with its status.
TEST_F(RenderPageTest, ARefusedMailConnectionIsShown) {
  ASSERT_NO_FATAL_FAILURE(MailTo(kernel_tree::FreePort()));
  page_.rows = page_.virtualRows = 20;
  page_.columns = page_.virtualColumns = 70;
  ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page_.form), SVC_OK);
  ASSERT_EQ(PrvInitRenderPage(&page_), SVC_OK);
  std::vector<uint32_t> keys = cad_fixture::Typed("a@x");
  keys.push_back(WIN_KEY_F10);
  Play({{"Top", {'e'}},
        {Message(0xB03C7), keys},
        {"Error " + std::to_string(SVC_MAIL_CONNECT), {WIN_KEY_ENTER}},
        {"Top", {WIN_KEY_ESCAPE}}});
  SUP_IGNORE_STATUS(WinViewForm(page_.form));
  ExpectPlayed();
  EXPECT_EQ(PrvDeinitRenderPage(&page_), SVC_OK);
  EXPECT_EQ(WinReleaseForm(page_.form), SVC_OK);
}

TEST_F(RenderPageTest, AnAddressListWithAControlCharacterIsRefusedBeforeAnything) {
  for (const char* list : {"a@x\tb@y",
                           "a@x;\x01"
                           "b@y",
                           "a@x\r\nRCPT TO:<c@z>", "a@x\x7f"}) {
    const uint32_t reads = Served(DTB_REQUEST_GET_PROPERTY);
    EXPECT_EQ(PrvEmailPageTo(&page_, CAD_MAIL_HTML, list), SVC_BAD_ARGUMENT);
    EXPECT_EQ(Served(DTB_REQUEST_GET_PROPERTY), reads) << "the mail settings are not even read";
  }
}

TEST_F(RenderPageTest, AnOpenAlertOfThePagesObjectIsShownWhenThePageRenders) {
  _tagDTBALERT_RQU record{};
  record.flags = DTB_ALERT_CONTINUE | DTB_ALERT_EXPECTS_REPLY;
  record.objectIds[0] = top_;
  std::strncpy(reinterpret_cast<char*>(record.data), "Insert a medium", sizeof record.data - 1);
  SVC_HANDLE alert = 0;
  ASSERT_EQ(EntRaiseAlert(view_, &record, &alert), SVC_OK);
  page_.rows = page_.virtualRows = 20;
  page_.columns = page_.virtualColumns = 70;
  ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page_.form), SVC_OK);
  ASSERT_EQ(PrvInitRenderPage(&page_), SVC_OK);
  Play({{"Insert a medium", {WIN_KEY_ENTER}}, {"Top", {WIN_KEY_ESCAPE}}});
  SUP_IGNORE_STATUS(WinViewForm(page_.form));
  ExpectPlayed();
  EXPECT_EQ(PrvDeinitRenderPage(&page_), SVC_OK);
  EXPECT_EQ(WinReleaseForm(page_.form), SVC_OK);
  DTBALERT_RPL reply{};
  ASSERT_EQ(EntGetAlertReply(view_, alert, &reply), SVC_OK);
  EXPECT_EQ(reply.value, 1u) << "Enter continues";
}

TEST_F(RenderPageTest, NAndPPageOnlyWhereThereArePages) {
  for (const uint32_t pageSize : {0u, 250u}) {
    RenderPage page = page_;
    page.pageSize = pageSize;
    page.rows = page.virtualRows = 20;
    page.columns = page.virtualColumns = 70;
    ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page.form), SVC_OK);
    ASSERT_EQ(PrvInitRenderPage(&page), SVC_OK);
    Play({{"Top", {'n', 'N', 'p', 'P', WIN_KEY_ESCAPE}}});
    SUP_IGNORE_STATUS(WinViewForm(page.form));
    ExpectPlayed();
    EXPECT_EQ(page.pageNumber, 0u) << "page size " << pageSize;
    EXPECT_EQ(PrvDeinitRenderPage(&page), SVC_OK);
    EXPECT_EQ(page.stream, 0u);
    EXPECT_EQ(WinReleaseForm(page.form), SVC_OK);
  }
}

TEST_F(RenderPageTest, STypedOnAPageSavesItAsHtmlWhereTheFormSays) {
  page_.rows = page_.virtualRows = 20;
  page_.columns = page_.virtualColumns = 70;
  ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page_.form), SVC_OK);
  ASSERT_EQ(PrvInitRenderPage(&page_), SVC_OK);
  const fs::path path = folder_ / "typed.html";
  std::vector<uint32_t> keys = cad_fixture::Typed(path.string());
  keys.push_back(WIN_KEY_F10);
  Play({{"Top", {'s'}}, {Message(0xB03C4), keys}, {"Top", {WIN_KEY_ESCAPE}}});
  SUP_IGNORE_STATUS(WinViewForm(page_.form));
  ExpectPlayed();
  EXPECT_EQ(PrvDeinitRenderPage(&page_), SVC_OK);
  EXPECT_EQ(WinReleaseForm(page_.form), SVC_OK);
  const std::string text = FileText(path);
  EXPECT_EQ(text.rfind("<", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("Top"), std::string::npos);
}

TEST_F(RenderPageTest, PrintingHandsThePrintFileToThePrintersCommand) {
  const fs::path printed = folder_ / "printed.txt";
  const std::string copy = "/bin/cp %log " + printed.string();
  const uint32_t here = SvcGetOSClassEx(-1);
  const struct {
    const char* name;
    uint32_t osClass;
    bool terminated;
    uint32_t status;
    bool prints;
  } cases[] = {
      {"a command for this node", here, true, SVC_OK, true},
      // The print command's field ends at its own size: the bytes after it are not the command.
      {"a command that runs on past its field", here, false, SVC_BAD_ARGUMENT, false},
      {"a command for another class only", (here + 1) % DTB_PRINTER_CLASSES, true, SVC_NO_PRINTER,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(printed, ignored);
    const SVC_GUID printer = AddPrinter(root_, c.name, c.osClass, copy, c.terminated);
    const SVC_PRINT_RANGE range = {1, 1, 9999};
    EXPECT_EQ(PrvPrintPageOn(&page_, &printer, &range), c.status);
    EXPECT_EQ(fs::exists(printed), c.prints);
    if (c.prints) {
      EXPECT_NE(FileText(printed).find("Top"), std::string::npos) << FileText(printed);
    }
  }
}

TEST_F(RenderPageTest, RTypedOnAPageWithoutChoosingAPrinterPrintsNothingAndShowsNothing) {
  page_.rows = page_.virtualRows = 20;
  page_.columns = page_.virtualColumns = 70;
  ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page_.form), SVC_OK);
  ASSERT_EQ(PrvInitRenderPage(&page_), SVC_OK);
  Play({{"Top", {'r'}}, {Message(0xB03CA), {WIN_KEY_F10}}, {"Top", {WIN_KEY_ESCAPE}}});
  SUP_IGNORE_STATUS(WinViewForm(page_.form));
  ExpectPlayed();
  EXPECT_EQ(seen_.size(), 3u) << "no error box";
  EXPECT_EQ(PrvDeinitRenderPage(&page_), SVC_OK);
  EXPECT_EQ(WinReleaseForm(page_.form), SVC_OK);
}

// The printer is chosen through the form's link, from the printers' container; the page is
// printed on it even when the switch was set to no after the choice.
TEST_F(RenderPageTest, RTypedOnAPagePrintsItOnThePrinterChosenInTheForm) {
  const SVC_GUID printers = Add(root_, "Printers");
  DtbWellKnownIds().printers = printers;
  hContext = contexts_.back();
  const fs::path printed = folder_ / "printed.txt";
  AddPrinter(printers, "Laser", SvcGetOSClassEx(-1), "/bin/cp %log " + printed.string(), true);
  const std::string title = Message(0xB03CA);
  const struct {
    const char* name;
    std::vector<Step> switchSteps;
    bool shown;  // the printer's name stays on the form
  } cases[] = {
      {"switch left on yes", {}, true},
      // Enter opens the switch's menu; Down and Enter pick no, which hides the printer.
      {"switch set to no",
       {{title, {WIN_KEY_UP, WIN_KEY_ENTER}}, {title, {WIN_KEY_DOWN, WIN_KEY_ENTER}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(printed, ignored);
    RenderPage page = page_;
    page.rows = page.virtualRows = 20;
    page.columns = page.virtualColumns = 70;
    ASSERT_EQ(WinAllocateForm("", 0x450, -1, -1, 20, 70, 20, 70, &page.form), SVC_OK);
    ASSERT_EQ(PrvInitRenderPage(&page), SVC_OK);
    std::string form;
    std::vector<Step> steps = {{"Top", {'r'}},
                               {title, {WIN_KEY_DOWN, WIN_KEY_ENTER}},
                               {Message(0xB0034), {WIN_KEY_DOWN, WIN_KEY_F10}}};
    steps.insert(steps.end(), c.switchSteps.begin(), c.switchSteps.end());
    steps.push_back({title, {WIN_KEY_F10}, [&] { form = Screen(); }});
    steps.push_back({"Top", {WIN_KEY_ESCAPE}});
    Play(steps);
    SUP_IGNORE_STATUS(WinViewForm(page.form));
    ExpectPlayed();
    EXPECT_EQ(form.find("Laser") != std::string::npos, c.shown) << form;
    EXPECT_EQ(PrvDeinitRenderPage(&page), SVC_OK);
    EXPECT_EQ(WinReleaseForm(page.form), SVC_OK);
    ASSERT_TRUE(fs::exists(printed));
    EXPECT_NE(FileText(printed).find("Top"), std::string::npos) << FileText(printed);
  }
  hContext = 0;
  DtbWellKnownIds().printers = SVC_GUID{};
}

}  // namespace
