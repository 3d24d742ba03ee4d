// Tests of the general page against the catalog: the header names the object's location (the
// object itself for the root), a new name renames the object, and the description record is
// written only where a text is or was, so the catalog's mark of it follows the texts. Tests of
// the rendered pages: each shows its property and none writes anything.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cad_fixture.h"
#include "dtb/render.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using cad_fixture::Step;
using cad_fixture::Typed;

constexpr uint32_t kGeneral = 0x40010100;
constexpr uint32_t kDescription = 0x20010101;
constexpr uint32_t kDescriptionBytes = 576;
constexpr uint32_t kToolTipAt = 256;
constexpr uint32_t kHasDescription = 0x8000;
constexpr uint32_t kAudited = 0x4000;

std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

class GeneralPageTest : public page_fixture::PageTest {
 protected:
  _tagDTBOBJECT Stored(const SVC_GUID& id) {
    _tagDTBOBJECT object{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsGetObject(&engine_, &id, 0, &object), SVC_OK);
    return object;
  }

  // The first row of the page below its title and frame.
  static std::string HeaderRow(const std::string& screen) {
    const std::vector<std::string> rows = Rows(screen);
    for (size_t row = 0; row + 2 < rows.size(); ++row) {
      if (rows[row].find(Message(0xB00DB)) != std::string::npos) return rows[row + 2];
    }
    return "";
  }
};

TEST_F(GeneralPageTest, TheHeaderNamesTheParentOrTheRootItself) {
  const struct {
    const char* what;
    SVC_GUID object;
    std::string named;
  } cases[] = {{"an object", object_, "Top"}, {"the root", root_, Stored(root_).name}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EditPage(c.object, kGeneral, {{"Name:", {WIN_KEY_ESCAPE}}}), CAD_CANCELLED);
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(HeaderRow(seen_[0]).find(std::string("# ") + c.named + " "), 0u) << seen_[0];
  }
}

TEST_F(GeneralPageTest, ANewNameRenamesTheObject) {
  std::vector<uint32_t> keys = Typed("Renamed");
  keys.push_back(WIN_KEY_F10);
  EXPECT_EQ(EditPage(object_, kGeneral, {{"Thing", keys}}), SVC_OK);
  EXPECT_STREQ(Stored(object_).name, "Renamed");
}

// Name, audit, icon and description lie before the tool tip.
std::vector<uint32_t> ToToolTip(std::vector<uint32_t> then) {
  std::vector<uint32_t> keys(4, WIN_KEY_DOWN);
  keys.insert(keys.end(), then.begin(), then.end());
  keys.push_back(WIN_KEY_F10);
  return keys;
}

TEST_F(GeneralPageTest, TheDescriptionIsWrittenWhereATextIsOrWas) {
  EXPECT_EQ(EditPage(object_, kGeneral, {{"Tool tip:", {WIN_KEY_F10}}}), SVC_OK);
  EXPECT_EQ(Stored(object_).flags & kHasDescription, 0u) << "no text, none written";
  std::vector<uint8_t> texts(kDescriptionBytes);
  SUP_IGNORE_STATUS(Get(engine_, object_, kDescription, &texts));
  EXPECT_EQ(texts, std::vector<uint8_t>(kDescriptionBytes)) << "no record stored";

  EXPECT_EQ(EditPage(object_, kGeneral, {{"Tool tip:", ToToolTip(Typed("Tip"))}}), SVC_OK);
  EXPECT_NE(Stored(object_).flags & kHasDescription, 0u);
  ASSERT_EQ(Get(engine_, object_, kDescription, &texts), SVC_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(texts.data() + kToolTipAt), "Tip");

  // Read back and cleared: the empty record still goes out, and the catalog drops its mark.
  EXPECT_EQ(EditPage(object_, kGeneral, {{"Tip", ToToolTip({WIN_KEY_BACKSPACE})}}), SVC_OK);
  EXPECT_EQ(Stored(object_).flags & kHasDescription, 0u);
  ASSERT_EQ(Get(engine_, object_, kDescription, &texts), SVC_OK);
  EXPECT_EQ(texts, std::vector<uint8_t>(kDescriptionBytes));
}

class RenderedPagesTest : public GeneralPageTest {
 protected:
  void SetUp() override {
    GeneralPageTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    bytes::PutU32(theme.data(), 1);
    ASSERT_EQ(Put(engine_, root_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
    hDatabaseView = view_;
  }
  void TearDown() override {
    hDatabaseView = 0;
    GeneralPageTest::TearDown();
  }
};

// The audit switch of the general page turns the catalog's audit of the object on, which the
// audit trail page then shows.
TEST_F(RenderedPagesTest, EachShowsItsPropertyAndASaveWritesNothing) {
  EXPECT_EQ(EditPage(object_, kGeneral,
                     {{"Audit",
                       {WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER, WIN_KEY_F10}}}),
            SVC_OK);
  ASSERT_NE(Stored(object_).flags & kAudited, 0u);
  const uint32_t pages[] = {0x41010001, 0x41010000, 0x40010900, 0x4101FF05};
  for (const uint32_t page : pages) record_standin::Serve(page, {});
  for (const uint32_t page : pages) {
    SCOPED_TRACE(std::to_string(page));
    const _tagDTBOBJECT before = Stored(object_);
    EXPECT_EQ(EditPage(object_, page, {{"Thing", {WIN_KEY_F10}}}), SVC_OK);
    ASSERT_FALSE(seen_.empty());
    EXPECT_NE(seen_[0].find("Thing"), std::string::npos) << seen_[0];
    EXPECT_EQ(Stored(object_).modifyTime, before.modifyTime);
  }
  EXPECT_TRUE(record_standin::Writes().empty());
}

}  // namespace
