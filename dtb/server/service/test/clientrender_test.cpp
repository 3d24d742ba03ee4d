// Tests of the client's render frame and report streams against the catalog service: the render
// steps a class renderer is driven through, the stream's page and header around them, texts
// from the catalog escaped in markup, streams dressed with the user's theme and name, the job
// log shown through a report stream, and renaming.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client_view.h"
#include "dbcxjlog_int.h"
#include "dbsxjlog_int.h"
#include "dtb/class.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/render.h"
#include "sup/handle.h"

namespace {

using namespace client_view;

// The steps the test renderer was called with; it titles the page with the object's name and
// writes one line with the name and the parent's.
std::vector<uint32_t>* gSteps = nullptr;

// The step is recorded before it is looked at, so steps this renderer does nothing for still
// appear in the list and return SVC_OK. The tests can then compare the whole sequence the frame
// drove.
uint32_t TestRenderer(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (gSteps != nullptr) gSteps->push_back(r->step);
  if (r->step == DTB_RENDER_STEP_BEGIN_PAGE) {
    std::snprintf(r->title, sizeof r->title, "%s", r->object.name);
  } else if (r->step == DTB_RENDER_STEP_BODY) {
    // Set in the body step, which also runs when the same page is rendered again, so
    // EntRenderProperty can hand back 2500 on repeat calls as well as on the first.
    r->refreshInterval = 2500;
    return SvcStreamStringString(r->stream, nullptr, r->parent.name, r->object.name);
  }
  return SVC_OK;
}

// While a test runs, the render function of OBJ_USER is swapped for TestRenderer, so rendering
// user_ or a user made with AddUser goes through it and its steps land in steps_.
class ClientRenderTest : public ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntGetClass(OBJ_USER, &user_class_), SVC_OK);
    saved_ = user_class_->Render;
    user_class_->Render = TestRenderer;
    gSteps = &steps_;
    // The theme is stored on the user before a test allocates its first stream, because the Ent
    // allocation calls dress the stream from the user's data.
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    Put32(theme.data(), 1);
    Put32(theme.data() + DTB_REPORT_THEME_INDEX_OFFSET, 0);
    ASSERT_EQ(Put(engine_, user_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
  }
  void TearDown() override {
    // Recording stops before steps_ is destroyed with the fixture. The null check covers a SetUp
    // that ended before the class was found; in that case there is no saved renderer to put back.
    gSteps = nullptr;
    if (user_class_ != nullptr) user_class_->Render = saved_;
    ClientViewTest::TearDown();
  }

  SVC_HANDLE Stream(uint32_t type, uint32_t options = 0) {
    SVC_HANDLE stream = 0;
    EXPECT_EQ(EntAllocateMemoryStream(view_, type, options, &stream), SVC_OK);
    return stream;
  }
  static std::string Text(SVC_HANDLE stream) {
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
    return text != nullptr ? text : "";
  }
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  static size_t Count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  }
  static uint32_t Streams() {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_STREAM, &count), SVC_OK);
    return count;
  }

  _tagDTBCLS* user_class_ = nullptr;
  DTB_CLASS_OPERATION saved_ = nullptr;
  std::vector<uint32_t> steps_;
};

// The rows share one stream and each expectation depends on the row before it, so their order
// matters. Going from page 1 to page 2 gives 2, 1, 3, 4: the old page is ended, the new one set
// up, then rendered. An unchanged page gives only 3, 4.
TEST_F(ClientRenderTest, StepOneRunsOncePerObjectAndPageAndStepTwoReleasesIt) {
  const SVC_GUID bea = AddUser("Bea");
  const SVC_HANDLE stream = Stream(STREAM_TYPE_TEXT);
  // Null options and an all-zero block count as the same page: the third row passes these zeros
  // after a null and expects no new setup.
  const uint8_t stored[DTB_RENDER_PAGE_OPTIONS_BYTES] = {};
  uint8_t other[DTB_RENDER_PAGE_OPTIONS_BYTES] = {};
  // One differing byte at index 95 has to be enough to make another page, so a comparison that
  // stopped earlier would fail the "other options" row.
  other[95] = 1;
  const struct {
    const char* name;
    SVC_GUID object;
    uint32_t page;
    const uint8_t* options;
    std::vector<uint32_t> steps;
  } pages[] = {
      {"first page", user_, 1, nullptr, {1, 3, 4}},
      {"the same again", user_, 1, nullptr, {3, 4}},
      {"the same with the stored options", user_, 1, stored, {3, 4}},
      {"another page", user_, 2, nullptr, {2, 1, 3, 4}},
      {"other options", user_, 2, other, {2, 1, 3, 4}},
      {"the other options again", user_, 2, other, {3, 4}},
      {"another object", bea, 2, nullptr, {2, 1, 3, 4}},
  };
  for (const auto& p : pages) {
    steps_.clear();
    uint32_t refresh = 0;
    ASSERT_EQ(EntRenderProperty(stream, &p.object, p.page, p.options, 0, &refresh), SVC_OK)
        << p.name;
    EXPECT_EQ(steps_, p.steps) << p.name;
    EXPECT_EQ(refresh, 2500u) << p.name;
  }
  EXPECT_NE(Text(stream).find("Bea"), std::string::npos);
  // Dropping the steps of the last render leaves only what the release itself triggers.
  steps_.clear();
  EXPECT_EQ(EntReleaseMemoryStream(stream), SVC_OK);
  EXPECT_EQ(steps_, std::vector<uint32_t>{2}) << "the release ends the current object";
  EXPECT_EQ(Streams(), 0u);
}

TEST_F(ClientRenderTest, RenderOptionsLeaveOutTheHeaderOrTheBody) {
  const struct {
    uint32_t options;
    bool header;  // the header's rule
    bool body;    // the body's line, the only text with the parent's name
  } cases[] = {
      {0, true, true},
      {DTB_RENDER_NO_PAGE | DTB_RENDER_NO_HEADER, false, true},
      {DTB_RENDER_NO_BODY, true, false},
  };
  for (const auto& c : cases) {
    const SVC_HANDLE stream = Stream(STREAM_TYPE_HTML);
    ASSERT_EQ(EntSetRenderOptions(stream, c.options), SVC_OK);
    // Starts at a nonzero value so the case with options 0 cannot pass if the getter writes
    // nothing.
    uint32_t read = 9;
    ASSERT_EQ(EntGetRenderOptions(stream, &read), SVC_OK);
    EXPECT_EQ(read, c.options);
    steps_.clear();
    ASSERT_EQ(EntRenderProperty(stream, &user_, 1, nullptr, 0, nullptr), SVC_OK) << c.options;
    const std::string text = Text(stream);
    EXPECT_EQ(text.find("<hr") != std::string::npos, c.header) << c.options << "\n" << text;
    EXPECT_EQ(text.find("Security") != std::string::npos, c.body) << c.options << "\n" << text;
    // back() needs at least one recorded step. Each case uses a new stream, for which the object
    // is new, so setup is expected even when the body is left out.
    EXPECT_EQ(steps_.back() == DTB_RENDER_STEP_BODY, c.body) << c.options;
    EXPECT_EQ(EntReleaseMemoryStream(stream), SVC_OK);
  }
}

TEST_F(ClientRenderTest, NamesFromTheCatalogRenderEscaped) {
  const SVC_GUID bold = AddUser("<b>x");
  const SVC_HANDLE stream = Stream(STREAM_TYPE_HTML);
  ASSERT_EQ(EntRenderProperty(stream, &bold, 1, nullptr, 0, nullptr), SVC_OK);
  const std::string text = Text(stream);
  EXPECT_EQ(Count(text, "<b>x"), 0u) << text;
  // The name reaches the markup by two routes, the title that the frame writes and the line from
  // TestRenderer, and both must escape it.
  EXPECT_GE(Count(text, "&lt;b&gt;x"), 2u) << "title and line\n" << text;
  EXPECT_EQ(EntReleaseMemoryStream(stream), SVC_OK);
}

TEST_F(ClientRenderTest, AStreamWithoutRendererIsRefusedAndStillReleased) {
  SVC_HANDLE bare = 0;
  // Allocated through the Svc call, the stream carries no renderer. The render calls must refuse
  // it, yet EntReleaseMemoryStream must still free the handle, which the final count checks.
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &bare), SVC_OK);
  uint32_t options = 0;
  EXPECT_EQ(EntGetRenderOptions(bare, &options), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntRenderProperty(bare, &user_, 1, nullptr, 0, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntReleaseMemoryStream(bare), SVC_OK);
  EXPECT_EQ(Streams(), 0u);
}

TEST_F(ClientRenderTest, StreamsCarryTheUsersThemeAndNameOrAreNotMade) {
  const auto path = tree_.path() / "report.txt";
  const auto printed = tree_.path() / "printed.txt";
  const SVC_PRINTER_SETUP printer = PrinterCopyingTo(printed.string());
  const struct {
    const char* name;
    std::function<uint32_t(SVC_HANDLE, SVC_HANDLE*)> allocate;
    uint32_t (*release)(SVC_HANDLE);
  } kinds[] = {
      {"memory",
       [&](SVC_HANDLE v, SVC_HANDLE* s) {
         return EntAllocateMemoryStream(v, STREAM_TYPE_TEXT, 0x10, s);
       },
       EntReleaseMemoryStream},
      {"file",
       [&](SVC_HANDLE v, SVC_HANDLE* s) {
         return EntAllocateFileStream(v, STREAM_TYPE_TEXT, 0x10, PATH_MAP_NONE, path.c_str(), s);
       },
       EntReleaseFileStream},
      {"printer",
       [&](SVC_HANDLE v, SVC_HANDLE* s) {
         const SVC_PRINT_RANGE pages{1, 1, 0xFFFFFFFF};
         return EntAllocatePrinterStream(v, 0x10, &printer, &pages, s);
       },
       EntReleasePrinterStream},
  };
  for (const auto& k : kinds) {
    SVC_HANDLE stream = 0;
    ASSERT_EQ(k.allocate(view_, &stream), SVC_OK) << k.name;
    char by[STREAM_TEXT_BYTES] = {};
    ASSERT_EQ(SvcGetStreamGeneratedBy(stream, sizeof by, by), SVC_OK);
    EXPECT_STREQ(by, "Ada") << k.name;
    uint32_t options = 0;
    ASSERT_EQ(EntGetRenderOptions(stream, &options), SVC_OK) << k.name;
    EXPECT_EQ(options, 0x10u) << k.name << ": the stream options are the render options";
    EXPECT_EQ(EntUpdateStreamTheme(view_, stream), SVC_OK) << k.name;
    EXPECT_EQ(k.release(stream), SVC_OK) << k.name;
  }
  // Checked after both streams are released, so output that is completed only at release is
  // included.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(printed));

  // A login whose user cannot be read gets no stream.
  SVC_HANDLE connection = 0;
  SVC_HANDLE context = 0;
  SVC_HANDLE stranger = 0;
  // Connect can fail fatally inside its own body; the wrapper ends the test then instead of going
  // on with a zero view.
  ASSERT_NO_FATAL_FAILURE(Connect(SVC_GUID{{0x1002, 1, 2, 3}}, &connection, &context, &stranger));
  for (const auto& k : kinds) {
    // Preset to a nonzero value, so reading 0 afterwards proves that the failed allocation cleared
    // the output.
    SVC_HANDLE stream = 7;
    EXPECT_NE(k.allocate(stranger, &stream), SVC_OK) << k.name;
    EXPECT_EQ(stream, 0u) << k.name;
  }
  EXPECT_EQ(Streams(), 0u);
}

TEST_F(ClientRenderTest, AJobLogShownThroughAReportStreamHasEveryLineOnce) {
  uint64_t hive = 0;
  ASSERT_EQ(EntOpenObjectHive(view_, &user_, 4, DTB_LOG_OPEN_FLAGS, &hive), SVC_OK);
  // Nine lines with 2100 filler characters each make at least 18,900 characters, so a line lost or
  // repeated where a long log is read in pieces would show in the counts.
  const std::string filler(2100, 'f');
  for (int i = 0; i < 9; ++i) {
    const std::string label = "line" + std::to_string(100 + i);
    ASSERT_EQ(EntLogStringString(view_, hive, 0x01000000, label.c_str(), filler.c_str()), SVC_OK);
  }
  ASSERT_EQ(EntCloseObjectHive(view_, &user_, hive), SVC_OK);
  const SVC_HANDLE stream = Stream(STREAM_TYPE_TEXT);
  DTB_RENDER_CONTEXT page{};
  page.view = view_;
  page.stream = stream;
  page.objectId = user_;
  // The page number is 0x4101F000 plus the hive number, here the 4 opened above. ClientPageTest
  // pairs page 0x4101FF07 with hive 0xF07 in the same way.
  page.pageId = 0x4101F004;
  ASSERT_EQ(PrvRenderInit_Hive(&page), SVC_OK);
  // Only the setup is asserted fatally: if the page fails, PrvRenderDeinit_Hive still runs and the
  // stream is still released.
  EXPECT_EQ(PrvRenderPage_Hive(&page), SVC_OK);
  EXPECT_EQ(PrvRenderDeinit_Hive(&page), SVC_OK);
  const std::string text = Text(stream);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(Count(text, "line" + std::to_string(100 + i)), 1u) << i;
  }
  EXPECT_EQ(EntReleaseMemoryStream(stream), SVC_OK);
}

TEST_F(ClientRenderTest, RenameChangesTheNameAndRefusesAnOverlongOne) {
  ASSERT_EQ(EntRenameObject(view_, &user_, 0, "Adele"), SVC_OK);
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetObject(view_, &user_, 0, &record), SVC_OK);
  EXPECT_STREQ(record.name, "Adele");
  // Forgets the request of the successful rename, so the empty list below shows that the overlong
  // name was refused before anything was sent.
  ForgetSent();
  const std::string overlong(256, 'n');
  EXPECT_EQ(EntRenameObject(view_, &user_, 0, overlong.c_str()), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(Sent(DTB_REQUEST_RENAME_OBJECT).empty());
  const std::string longest(255, 'n');
  ASSERT_EQ(EntRenameObject(view_, &user_, 0, longest.c_str()), SVC_OK);
  const auto sent = Sent(DTB_REQUEST_RENAME_OBJECT);
  ASSERT_EQ(sent.size(), 1u);
  // 255 characters and the terminator fill 256 bytes after the 28 that precede the name, 284 in
  // all. One character more is the refused case above.
  EXPECT_EQ(sent[0].body.size(), 28u + 256u) << "the name and its terminator";
}

}  // namespace
