// Tests of the root class's renderer, which every class without a renderer of its own uses,
// against the catalog service: the title of every kind of page (the catalog's texts of
// module 0x28 are not installed here, so a titled page shows the message's stand-in text and
// only pages without a title text show the plain name), a job log page rendered
// through the frame with every line once and its hive released with the page, and a render
// step it does not know.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_view.h"
#include "dbcxjlog_int.h"
#include "dbcxrender_int.h"
#include "dbsxjlog_int.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/render.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/stream.h"

namespace {

using namespace client_view;

constexpr uint32_t kFolder = 0x320;

class ClientPageTest : public ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    Put32(theme.data(), 1);
    ASSERT_EQ(Put(engine_, user_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
    ASSERT_EQ(EntAllocateMemoryStream(view_, STREAM_TYPE_TEXT, 0, &stream_), SVC_OK);
  }
  void TearDown() override {
    if (stream_ != 0) {
      EXPECT_EQ(EntReleaseMemoryStream(stream_), SVC_OK);
    }
    ClientViewTest::TearDown();
  }

  _tagDTBRENDERER* Renderer() {
    void* info = nullptr;
    EXPECT_EQ(SvcGetStreamRenderInfo(stream_, &info), SVC_OK);
    return static_cast<_tagDTBRENDERER*>(info);
  }
  std::string Text() {
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream_, &text), SVC_OK);
    return text != nullptr ? text : "";
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++found;
    return found;
  }
  // Hives the client opened and has not closed since the requests were last forgotten.
  int OpenHives() {
    int open = 0;
    for (const SentRequest& sent : Sent(DTB_REQUEST_HIVE_CONTROL)) {
      if (sent.body.size() < 4) continue;
      const uint32_t operation = Get32(sent.body.data());
      open += operation == 0 ? 1 : (operation == 1 ? -1 : 0);
    }
    return open;
  }
  void WriteLog(const SVC_GUID& object, uint32_t hive, const std::vector<std::string>& labels) {
    uint64_t handle = 0;
    ASSERT_EQ(EntOpenObjectHive(view_, &object, hive, DTB_LOG_OPEN_FLAGS, &handle), SVC_OK);
    for (const std::string& label : labels)
      ASSERT_EQ(EntLogStringString(view_, handle, 0x0C000000, label.c_str(), "done"), SVC_OK);
    ASSERT_EQ(EntCloseObjectHive(view_, &object, handle), SVC_OK);
  }

  SVC_HANDLE stream_ = 0;
};

std::string Named(uint32_t text, const char* name) {
  char title[DTB_RENDER_TITLE_BYTES] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(title, sizeof title, SvcGetMessagePtr(text), name));
  return title;
}

TEST_F(ClientPageTest, EveryPageIsTitledByItsKind) {
  const struct {
    uint32_t page;
    std::string title;
  } pages[] = {
      {0x41010000, Named(0x2800CF, "Ops")},
      {0x41010001, Named(0x2800CE, "Ops")},
      {0x41010002, SvcGetMessagePtr(0x2800D1)},
      {0x4101F001, Named(0x2800D3, "Ops")},
      {0x4101F0FB, Named(0x2800D3, "Ops")},
      {0x4101FF05, Named(0x2800D0, "Ops")},
      {0x4101FF07, SvcGetMessagePtr(0x2800D2)},
      {0x4101F000, "Ops"},
      {0x4101F0FC, "Ops"},  // past the last log page: the plain name
      {0x12345678, "Ops"},
  };
  auto r = std::make_unique<_tagDTBRENDERER>();
  std::snprintf(r->object.name, sizeof r->object.name, "Ops");
  for (const auto& p : pages) {
    r->pageId = p.page;
    r->step = DTB_RENDER_STEP_BEGIN_PAGE;
    std::snprintf(r->title, sizeof r->title, "stale");
    EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(r.get()), SVC_OK) << std::hex << p.page;
    EXPECT_EQ(r->title, p.title) << std::hex << p.page;
  }

  // Through the frame the title reaches the stream.
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  ASSERT_EQ(EntRenderProperty(stream_, &ops, 0x12345678, nullptr, 0, nullptr), SVC_OK);
  char title[DTB_RENDER_TITLE_BYTES] = {};
  ASSERT_EQ(SvcGetStreamTitle(stream_, sizeof title, title), SVC_OK);
  EXPECT_STREQ(title, "Ops");
}

TEST_F(ClientPageTest, ALogPageShowsEveryLineOnceAndReleasesItsHiveWithThePage) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  WriteLog(ops, 1, {"First member", "Second member"});
  WriteLog(ops, 2, {"Older run"});
  ForgetSent();
  const int before = 0;

  uint32_t refresh = 0;
  ASSERT_EQ(EntRenderProperty(stream_, &ops, DTB_LOG_ID_FIRST, nullptr, 0, &refresh), SVC_OK);
  std::string text = Text();
  EXPECT_EQ(Count(text, "First member"), 1u) << text;
  EXPECT_EQ(Count(text, "Second member"), 1u) << text;
  EXPECT_EQ(Count(text, "Older run"), 0u) << "another log's line";
  EXPECT_EQ(OpenHives(), before + 1) << "the page keeps its hive open between its pages";

  // Another log of the object releases the first page's hive before it opens its own.
  ASSERT_EQ(EntRenderProperty(stream_, &ops, DTB_LOG_ID_FIRST + 1, nullptr, 0, nullptr), SVC_OK);
  text = Text();
  EXPECT_EQ(Count(text, "Older run"), 1u) << text;
  EXPECT_EQ(OpenHives(), before + 1);

  // A page that is no log closes the log's hive.
  ASSERT_EQ(EntRenderProperty(stream_, &ops, 0x41010001, nullptr, 0, nullptr), SVC_OK);
  EXPECT_EQ(OpenHives(), before);

  // A log that was never written cannot be shown.
  EXPECT_NE(EntRenderProperty(stream_, &ops, DTB_LOG_ID_FIRST + 7, nullptr, 0, nullptr), SVC_OK);
}

// The page shows the media instructions, which the catalog rebuilds at every open.
TEST_F(ClientPageTest, TheRenewedHivePageIsSetUpAgainBeforeEveryBody) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  const std::string nothingScheduled = SvcGetMessagePtr(0x1E0077);
  ASSERT_EQ(EntRenderProperty(stream_, &ops, 0x4101FF07, nullptr, 0, nullptr), SVC_OK);
  EXPECT_EQ(Count(Text(), nothingScheduled), 1u) << Text();
  WriteLog(ops, 0xF07, {"Stale"});
  ASSERT_EQ(EntRenderProperty(stream_, &ops, 0x4101FF07, nullptr, 0, nullptr), SVC_OK);
  EXPECT_EQ(Count(Text(), "Stale"), 0u) << "the second body reads the hive afresh";
  EXPECT_GE(Count(Text(), nothingScheduled), 1u);
}

// The process's support log opens with the kernel's start line, whose further lines come
// without a header of their own.
TEST_F(ClientPageTest, TheMessagesPageShowsTheSupportLog) {
  const SVC_GUID ops = Add(home_, kFolder, "Ops");
  ASSERT_EQ(EntRenderProperty(stream_, &ops, 0x41010002, nullptr, 0, nullptr), SVC_OK);
  const std::string text = Text();
  EXPECT_GE(Count(text, "Sup: "), 1u) << text;
  EXPECT_EQ(Count(text, "Init Version"), 1u) << text;

  _tagDTBRENDERER* r = Renderer();
  r->step = DTB_RENDER_STEP_BODY;
  EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(r), SVC_OK) << "the log was read";
  r->renderOptions = DTB_RENDER_NO_BODY;
  const size_t before = Text().size();
  EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(r), SVC_OK);
  EXPECT_EQ(Text().size(), before) << "nothing without a body";
}

TEST_F(ClientPageTest, AnUnknownRenderStepIsRefused) {
  _tagDTBRENDERER* r = Renderer();
  ASSERT_NE(r, nullptr);
  r->step = 9;
  EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(r), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvRender_OBJ_PUR_ROOT(nullptr), SVC_BAD_ARGUMENT);
}

}  // namespace
