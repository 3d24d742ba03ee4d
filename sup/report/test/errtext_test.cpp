// Error texts of status codes: without a catalog, from small catalogs built for the test, and
// from the library's own error catalog for every code it holds.
#include "sup/errtext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "catalog_fixture.h"
#include "kernel_int.h"
#include "message_int.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "xxxerr_texts.h"

namespace {

namespace fs = std::filesystem;

// A plain TEST with no fixture, so no manager is started and no catalog loaded. Id 0 gives the
// empty string, while the other ids, among them two built by SvcMessageId, give the "*BADGRP*"
// placeholder for a group that is not loaded.
TEST(ErrText, MessageIdZeroIsEmptyAndOtherIdsNameAnUnloadedGroup) {
  EXPECT_STREQ(SvcGetMessagePtr(0), "");
  const uint32_t ids[] = {SvcMessageId(MSG_GROUP_SUPPORT, 181), SvcMessageId(MSG_GROUP_ERROR, 64),
                          0x0000FFFF, 0x01000000};
  for (uint32_t id : ids) EXPECT_STREQ(SvcGetMessagePtr(id), "*BADGRP*") << id;
}

// A code without a text of its own falls back to a generic message in the support group. Here that
// group is missing as well, so the fallback itself ends in "*BADGRP*". With the support catalog
// loaded the same call gives "Unknown error".
TEST(ErrText, ErrorMessagesAreTheGenericTextWhichIsAlsoUnloaded) {
  const uint32_t codes[] = {0, 14, 64, 0x7FFF};
  for (uint32_t code : codes) EXPECT_STREQ(SvcGetErrorMessage(code), "*BADGRP*") << code;
}

// Message 183 is the generic text that SvcGetErrorMessage falls back to, so this single entry is
// all a test needs to see "Unknown error" in place of "*BADGRP*".
constexpr char kSupportSource[] =
    "group 0x28\n"
    "language eng\n"
    "183\tUnknown error\n";

// Code 99 has a catalog placeholder for its short message and no description; code 5 has
// neither; 64's description has two-byte characters.
constexpr char kErrorSource[] =
    "group 0x29\n"
    "language eng\n"
    "0\tSuccess\n"
    "0 loadable\tThe operation completed successfully.\n"
    "64\tNot found 100%\n"
    "64 loadable\t\xC3\x84\xC3\x96\xC3\x9C not found\n"
    "99\t*placeholder\n";

// Starts the managers the message functions rest on and points the resource directory at the
// test's own folder, so that catalogs compiled there are the ones loaded. No catalog is loaded by
// SetUp; a test picks LoadSupport, LoadErrors or CompileAndLoadBoth, and TearDown gives back
// whatever is still loaded.
class ErrorCatalogTest : public catalog_fixture::CatalogFolderTest {
 protected:
  // The managers are started from the lowest up: semaphores, memory, then messages. A failed
  // ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    CatalogFolderTest::SetUp();
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMessageManager(), SVC_OK);
    PrvSetResourceDirectory(folder_.c_str());
  }
  // Goes backwards through SetUp. The catalogs must be unloaded while the message manager still
  // runs, and the resource directory is taken off the folder before the base class cleans up.
  void TearDown() override {
    // Gives back exactly the loads still counted, because the error catalog stays loaded until
    // each load has been matched by an unload.
    for (; loads_ > 0; --loads_) PrvErrUnloadMessage();
    if (supportLoaded_) SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
    PrvSetResourceDirectory(nullptr);
    PrvDeinitMessageManager();
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    CatalogFolderTest::TearDown();
  }

  void LoadSupport() {
    ASSERT_EQ(Compile("xxxsup", kSupportSource).exitCode, 0);
    ASSERT_EQ(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup"), SVC_OK);
    // Reached only after a successful load, since a failed ASSERT returns from the helper first;
    // TearDown therefore does not unload a group that was not loaded.
    supportLoaded_ = true;
  }
  // PrvErrLoadMessage takes no name: it looks for the error catalog in the current resource
  // directory, so the catalog must have been compiled there or the directory changed beforehand.
  // The count rises only when the load succeeded.
  void LoadErrors() {
    ASSERT_EQ(PrvErrLoadMessage(), SVC_OK);
    ++loads_;
  }
  void CompileAndLoadBoth() {
    ASSERT_EQ(Compile("xxxerr", kErrorSource).exitCode, 0);
    LoadErrors();
    LoadSupport();
  }

  // Fetches a description through a buffer of the given size and checks that the function returns
  // that same buffer. The buffer is filled with 'u' instead of zeros, so a text written without
  // its terminator would not be hidden by zero bytes that happened to follow it.
  static std::string Description(uint32_t code, uint32_t size = 512) {
    std::vector<char> buffer(size, 'u');
    char* result = SvcGetErrorDescription(code, size, buffer.data());
    EXPECT_EQ(result, buffer.data());
    return result;
  }

  // Loads of the error catalog not yet undone. A test that calls PrvErrUnloadMessage itself must
  // lower this too, or TearDown would unload once too often.
  uint32_t loads_ = 0;
  bool supportLoaded_ = false;
};

struct CodeCase {
  uint32_t code;
  const char* message;
  const char* description;  // null: a placeholder beginning with "*"
};

class ErrorCodeTest : public ErrorCatalogTest, public ::testing::WithParamInterface<CodeCase> {};

// Messages are compared in full, with "Unknown error" as the fallback. Descriptions have no
// generic text, so for a null expectation only the leading '*' of the placeholder is checked and
// not its wording.
TEST_P(ErrorCodeTest, CodeGivesItsMessageAndDescriptionOrTheFallbacks) {
  CompileAndLoadBoth();
  const CodeCase& c = GetParam();
  EXPECT_STREQ(SvcGetErrorMessage(c.code), c.message);
  std::string description = Description(c.code);
  if (c.description != nullptr) {
    EXPECT_EQ(description, c.description);
  } else {
    // Must be an ASSERT: the next check reads the first character, which an empty text does not
    // have.
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(description[0], '*') << description;
  }
}

// Code 99 shows that a stored message beginning with '*' is treated like a missing one. Code 64
// shows that a percent sign passes through unchanged. 0x10040 has 0x40, which is 64, in its low 16
// bits; a lookup that dropped the upper bits would wrongly answer "Not found 100%".
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorCodeTest,
    ::testing::Values(CodeCase{0, "Success", "The operation completed successfully."},
                      CodeCase{64, "Not found 100%", "\xC3\x84\xC3\x96\xC3\x9C not found"},
                      CodeCase{99, "Unknown error", nullptr}, CodeCase{5, "Unknown error", nullptr},
                      CodeCase{0x7FFF, "Unknown error", nullptr},
                      // Beyond the message numbers: never another group's or a description's.
                      CodeCase{0x8000, "Unknown error", nullptr},
                      CodeCase{0x10040, "Unknown error", nullptr}));

// The description begins with three characters of two bytes each, and the size includes the
// terminator. Size 4 leaves three bytes: the first character fits and half of the second is
// dropped. Size 3 holds the first character exactly. Size 2 leaves one byte, too little for a
// character, so the text is empty. Size 0 with no buffer returns null.
TEST_F(ErrorCatalogTest, DescriptionIsCutAtAWholeCharacter) {
  CompileAndLoadBoth();
  EXPECT_EQ(Description(64, 4), "\xC3\x84");
  EXPECT_EQ(Description(64, 3), "\xC3\x84");
  EXPECT_EQ(Description(64, 2), "");
  EXPECT_EQ(SvcGetErrorDescription(64, 0, nullptr), nullptr);
}

// Only the support catalog is loaded, which separates the two fallbacks: the message finds its
// generic text there, while the description reports the unloaded error group.
TEST_F(ErrorCatalogTest, UnloadedErrorCatalogGivesTheGenericTextAndAPlaceholder) {
  LoadSupport();
  EXPECT_STREQ(SvcGetErrorMessage(64), "Unknown error");
  EXPECT_EQ(Description(64), "*BADGRP*");
}

// Two loads need two unloads. After the first unload the texts are still there; after the second,
// code 0 falls back to the generic text of the support catalog, which stays loaded. loads_ is
// lowered by hand beside each unload so that TearDown has nothing left to undo.
TEST_F(ErrorCatalogTest, LoadsAreCountedAndTheLastUnloadFreesTheTexts) {
  CompileAndLoadBoth();
  LoadErrors();
  PrvErrUnloadMessage();
  --loads_;
  EXPECT_STREQ(SvcGetErrorMessage(0), "Success");
  PrvErrUnloadMessage();
  --loads_;
  EXPECT_STREQ(SvcGetErrorMessage(0), "Unknown error");
}

// Nothing was compiled into the folder, so there is no file to open. The load is called directly
// and not through LoadErrors, because it is meant to fail and must not be counted.
TEST_F(ErrorCatalogTest, MissingCatalogFileFailsToLoad) {
  EXPECT_EQ(PrvErrLoadMessage(), SVC_CATALOG_OPEN);
  EXPECT_STREQ(SvcGetErrorMessage(0), "*BADGRP*");
}

// The catalog source of the library, as a map from code to short message and description.
struct SourceTexts {
  std::map<uint32_t, std::string> messages;
  std::map<uint32_t, std::string> descriptions;
};

// Reads the catalog's text form independently of the catalog compiler, so the tests can compare
// the two. A file that cannot be opened gives two empty maps and no error of its own; a number
// given twice keeps its last text.
SourceTexts ReadErrorSource() {
  SourceTexts texts;
  std::ifstream in(fs::path(KR_SOURCE_DIR) / "sup" / "msg" / "xxxerr.txt");
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    // Entries begin with a digit and have a tab before their text; the "group" and "language"
    // lines and blank lines are passed over here.
    if (line.empty() || line[0] < '0' || line[0] > '9' || tab == std::string::npos) continue;
    // Base 0 also accepts numbers with a 0x prefix, and reads a leading zero as octal. Conversion
    // stops at the first character that is no digit, so "64 loadable" gives 64.
    uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(0, tab), nullptr, 0));
    // The whole part before the tab must be the decimal code followed by " loadable", as in "64
    // loadable", to count as a description. Anything else is filed as a short message.
    bool loadable = line.compare(0, tab, std::to_string(code) + " loadable") == 0;
    (loadable ? texts.descriptions : texts.messages)[code] = line.substr(tab + 1);
  }
  return texts;
}

TEST_F(ErrorCatalogTest, LibraryCatalogHoldsBothTextsOfEveryCode) {
  // Leaves the test's folder for the directory with the built catalogs; this has to come before
  // LoadErrors, which reads from whatever directory is set.
  PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  LoadErrors();
  SourceTexts source = ReadErrorSource();
  // With an empty map the loop over the messages would check nothing and the test would pass.
  ASSERT_FALSE(source.messages.empty());
  for (uint32_t code :
       {0u, 2u, 14u, 36u, 64u, 96u, 105u, 122u, 3011u, 3056u, 4054u, 4055u, 4056u}) {
    EXPECT_EQ(source.messages.count(code), 1u) << code;
  }
  for (const auto& [code, message] : source.messages) {
    EXPECT_EQ(SvcGetErrorMessage(code), message) << code;
    // The size of 1024 leaves room for descriptions of up to 1023 bytes without a cut. The []
    // operator adds an empty text for a code that has no description, which then differs from the
    // placeholder returned and fails the check; it also means the map cannot be const.
    EXPECT_EQ(Description(code, 1024), source.descriptions[code]) << code;
  }
}

// The status codes an enum of a status header names ("NAME = value,"), by name.
std::map<std::string, uint32_t> HeaderStatuses(const fs::path& header) {
  std::map<std::string, uint32_t> codes;
  std::ifstream in(fs::path(KR_SOURCE_DIR) / header);
  // An entry counts only with an explicit decimal or hexadecimal value and a comma after it, so
  // "NAME = 0x24," gives 36. Enumerators without a value, or a last one without a comma, are not
  // seen.
  const std::regex entry(R"(^\s*([A-Z][A-Z0-9_]+)\s*=\s*(0x[0-9A-Fa-f]+|[0-9]+)\s*,)");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, entry))
      codes[match[1].str()] = static_cast<uint32_t>(std::stoul(match[2].str(), nullptr, 0));
  }
  return codes;
}

// Every status the services can return into a job log, an alert or a console line is told in
// words: each code the public status headers name, and the codes of the drivers and agents
// that reach a job log through the device controller and the data stream.
TEST_F(ErrorCatalogTest, EveryStatusThatReachesAUserHasBothTexts) {
  const SourceTexts source = ReadErrorSource();
  std::map<std::string, uint32_t> codes;
  for (const char* header :
       {"sup/include/sup/status.h", "dtb/include/dtb/status.h", "dcs/include/dcs/status.h"}) {
    const std::map<std::string, uint32_t> named = HeaderStatuses(header);
    // A header that was moved or written in another form would give no names, and its statuses
    // would silently go unchecked.
    EXPECT_FALSE(named.empty()) << header;
    // insert keeps the entry already there when two headers use the same name.
    codes.insert(named.begin(), named.end());
  }
  const std::pair<const char*, uint32_t> drivers[] = {
      {"a virtual library's pool without a cluster", 4067},
      {"end of data on a medium", 4042},
      {"an unreadable medium", 4056},
      {"a short read of a library's storage file", 4436},
      {"a verify that found other bytes", 4410},
      {"a malformed name in a catalog agent's data", 3136},
      // What an identification, a mount or an element job meets on a cartridge or a drive.
      {"a cartridge fault", 4012},
      {"a medium the system cannot use", 4014},
      {"an empty source element", 4019},
      {"a full destination element", 4020},
      {"a drive becoming ready", 4029},
      {"a drive's unit attention", 4031},
      {"a drive that needs initialising", 4036},
      {"a drive cleaned", 4037},
      {"a medium error", 4039},
      {"a drive's hardware error", 4040},
      {"a damaged medium", 4409},
      {"a refused barcode", 4467},
      {"a medium no job of the kind may use", 4468},
      {"a cartridge without a barcode", 4469},
      {"an excluded element", 4470},
      {"a full medium", 4008},
      {"a medium that was not changed", 4417},
  };
  // The alerts a job raises while it waits for an operator, and the media rules' answers
  // that end up in its job log.
  const std::pair<const char*, uint32_t> jobs[] = {
      {"another medium requested", 1400},
      {"insert a medium", 1401},
      {"a wrong predecessor", 1402},
      {"insert the requested medium to read", 1403},
      {"a failed medium, verified", 1410},
      {"a failed medium", 1411},
      {"a full medium, insert another", 1412},
      {"insert the requested medium to write", 1413},
      {"change the medium", 1414},
      {"an unlisted medium", 1415},
      {"a medium not changed", 1416},
      {"an unlisted medium refused", 1417},
      {"a device still preparing", 1043},
      {"a missing parameter flag", 1044},
      {"a skipped medium", 1045},
      {"a medium already used", 1046},
      {"no medium to append to", 1047},
      {"an expired medium", 1049},
      {"a machine without a recovery image", 1054},
      {"an entry an agent leaves out", 3027},
      {"a name or path too long to back up or restore", 3266},
      {"the restart a catalog restore asks for", 3255},
      {"the restart a restore of a machine's files asks for", 3254},
  };
  // The phrases share one map with the header names and appear in the failure text in place of a
  // name. Each must be unique across both lists, because a repeated phrase would replace the
  // earlier code and leave it unchecked.
  for (const auto& [what, code] : jobs) codes[what] = code;
  for (const auto& [what, code] : drivers) codes[what] = code;
  for (const auto& [name, code] : codes) {
    const auto message = source.messages.find(code);
    // EXPECT lets the loop go on, so one run lists all the codes that lack a text. A short message
    // must be present and not empty; the description is checked for presence alone.
    EXPECT_TRUE(message != source.messages.end() && !message->second.empty())
        << name << " (" << code << ") has no text";
    EXPECT_EQ(source.descriptions.count(code), 1u) << name << " (" << code << ")";
  }
}

// The built-in texts that programs show while no catalog can be loaded are generated from the
// same source: one entry per short message, each equal to the catalog's.
TEST_F(ErrorCatalogTest, BuiltInTextsAreTheLibraryCatalogsShortMessages) {
  PrvSetResourceDirectory(catalog_fixture::ProgramDirectory().c_str());
  LoadErrors();
  SourceTexts source = ReadErrorSource();
  std::map<uint32_t, std::string> builtIn;
  for (const msgc_xxxerr::Text& text : msgc_xxxerr::kTexts) {
    // emplace returns false for a number already present, which catches a code that stands twice
    // in the built-in table.
    EXPECT_TRUE(builtIn.emplace(text.number, text.text).second) << text.number;
    EXPECT_STREQ(SvcGetErrorMessage(text.number), text.text) << text.number;
  }
  // Comparing the whole maps works in both directions: it finds messages missing from the built-in
  // table as well as entries the source does not have.
  EXPECT_EQ(builtIn, source.messages);
}

// The HTML error block, with the memory and handle managers that report streams need.
class RenderErrorTest : public ErrorCatalogTest {
 protected:
  // The stream can be allocated only after the handle manager has started, since it is reached
  // through a handle.
  void SetUp() override {
    ErrorCatalogTest::SetUp();
    ASSERT_EQ(PrvInitHandleManager(), SVC_OK);
    ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_HTML_FRAGMENT, 0, &stream_), SVC_OK);
  }
  // The stream goes before the handle manager that holds its handle. Tests must leave stream_
  // unreleased, as a second release here would fail the check.
  void TearDown() override {
    EXPECT_EQ(SvcReleaseMemoryStream(stream_), SVC_OK);
    PrvDeinitHandleManager();
    ErrorCatalogTest::TearDown();
  }
  // Cuts the error block out of the surrounding page: from the first "<p><b>" up to the last
  // "</div>". Without the opening mark the whole text is returned, so a failing comparison shows
  // what was really there; without the closing mark the block runs to the end of the text.
  std::string Block() {
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream_, &text), SVC_OK);
    std::string all = text != nullptr ? text : "";
    size_t start = all.find("<p><b>");
    size_t end = all.rfind("</div>");
    return start == std::string::npos ? all : all.substr(start, end - start);
  }
  SVC_HANDLE stream_ = 0;
};

// Compares the block byte for byte, line ends included, and then checks that rendering also made
// the short message the title of the stream.
TEST_F(RenderErrorTest, BlockHoldsMessageDescriptionAndCode) {
  CompileAndLoadBoth();
  ASSERT_EQ(SvcRenderError(stream_, 64), SVC_OK);
  EXPECT_EQ(Block(),
            "<p><b><font size=4 color=#FF0000>\r\nNot found 100%</font></b></p>\r\n<hr>\r\n"
            "<p>\r\n\xC3\x84\xC3\x96\xC3\x9C not found</p>\r\n"
            "<p align=right><font color=#FF0000>\r\n<br><b>(Error Code 64)</b></font></p>\r\n");
  char title[64];
  ASSERT_EQ(SvcGetStreamTitle(stream_, sizeof title, title), SVC_OK);
  EXPECT_STREQ(title, "Not found 100%");
}

// The error catalog is not loaded, so the block carries the generic message and, as its
// description, the "*BADGRP*" placeholder. The code itself is still printed, which leaves the
// reader something to look up.
TEST_F(RenderErrorTest, UnknownCodeGivesTheGenericTextAndAPlaceholder) {
  LoadSupport();
  ASSERT_EQ(SvcRenderError(stream_, 5), SVC_OK);
  std::string block = Block();
  EXPECT_NE(block.find("Unknown error</font>"), std::string::npos) << block;
  EXPECT_NE(block.find("<p>\r\n*BADGRP*</p>"), std::string::npos) << block;
  EXPECT_NE(block.find("(Error Code 5)"), std::string::npos);
}

// Uses a second stream of its own, because stream_ must stay valid for TearDown. The check asks
// only for some failure status, not for a particular one.
TEST_F(RenderErrorTest, ReleasedStreamFailsTheBlock) {
  SVC_HANDLE gone = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_HTML, 0, &gone), SVC_OK);
  ASSERT_EQ(SvcReleaseMemoryStream(gone), SVC_OK);
  EXPECT_NE(SvcRenderError(gone, 64), SVC_OK);
}

}  // namespace
