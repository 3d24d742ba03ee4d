// Test fixture of the status pages and columns against the catalog service: pages rendered into
// memory streams of the list type without page and header, so that the text is the body's
// lines alone, and the texts the lines are built of, taken from the same places the renderers
// take them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/column.h"
#include "dtb/render.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/stream.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace render_support {

constexpr uint32_t kStatusPage = 0x41010001;
constexpr uint32_t kBodyOnly = DTB_RENDER_NO_HEADER | DTB_RENDER_NO_PAGE;

inline std::string T(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "";
}
inline std::string Date(uint32_t time, uint32_t style) {
  char text[128] = {};
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, style, sizeof text, text));
  return text;
}
inline std::string Elapsed(uint32_t seconds) {
  char text[128] = {};
  SUP_IGNORE_STATUS(SvcGetElapsedTimeString(seconds, sizeof text, text));
  return text;
}
inline std::string Size(uint64_t bytes) {
  SVC_QWORD value{};
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(bytes >> 32), static_cast<uint32_t>(bytes), &value));
  char text[64] = {};
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&value, sizeof text, text));
  return text;
}
// A list stream's line.
inline std::string L(const std::string& label, const std::string& value) {
  if (label.empty() || value.empty()) return label + value + "\n";
  return label + ": " + value + "\n";
}
inline std::string L(uint32_t label, const std::string& value) {
  return L(T(label), value);
}
// A section: its heading, its lines and the blank line that ends it.
inline std::string S(uint32_t heading, const std::string& lines) {
  return T(heading) + "\n" + lines + "\n";
}
// Memory streams end their lines as files do on every platform the reports are read on.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Rendered {
  uint32_t status = 0;
  std::string text;
  std::string title;
  uint32_t refresh = 0;
};

class RenderTest : public catalog_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    store_fixture::Put32(theme.data(), 1);
    ASSERT_EQ(Put(engine_, root_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
    view_ = View();
  }

  // Renders the page once into a fresh stream; the body's status is the frame's answer for
  // the page, which shows what was written.
  Rendered Render(const SVC_GUID& id, uint32_t page = kStatusPage, uint32_t type = STREAM_TYPE_LIST,
                  uint32_t options = kBodyOnly, const uint8_t* pageOptions = nullptr) {
    Rendered out;
    SVC_HANDLE stream = 0;
    EXPECT_EQ(EntAllocateMemoryStream(view_, type, options, &stream), SVC_OK);
    if (stream == 0) return out;
    out.status = EntRenderProperty(stream, &id, page, pageOptions, 0, &out.refresh);
    char title[STREAM_TEXT_BYTES] = {};
    EXPECT_EQ(SvcGetStreamTitle(stream, sizeof title, title), SVC_OK);
    out.title = title;
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
    out.text = text != nullptr ? text : "";
    EXPECT_EQ(EntReleaseMemoryStream(stream), SVC_OK);
    return out;
  }

  struct Column {
    uint32_t status;
    std::string text;
    uint32_t refresh;
  };
  Column ColumnOf(const _tagDTBOBJECT& record, uint32_t column, uint32_t options = 0) {
    char text[1024] = {};
    uint32_t refresh = 0;
    const uint32_t status =
        EntGetColumnData(view_, &record, column, options, sizeof text, &refresh, text);
    return {status, text, refresh};
  }

  _tagDTBOBJECT ReadRecord(const SVC_GUID& id) {
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &record), SVC_OK);
    return record;
  }

  SVC_GUID AddRecord(const SVC_GUID& parent, _tagDTBOBJECT record) {
    SVC_GUID id{};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsAddObject(&engine_, &parent, DTB_OPTION_UNCHECKED, &record, &id), SVC_OK)
          << record.name;
    }
    return id;
  }

  SVC_HANDLE view_ = 0;
};

}  // namespace render_support
