// Tests of a view's layout stored on its detail object through the catalog service: the
// display words and the shown columns go to their properties as they change, and a new view
// on the same object takes them back in place of its filter's.
#include <gtest/gtest.h>

#include <vector>

#include "client_view.h"
#include "dtb/column.h"
#include "dtb/view.h"

namespace {

using namespace store_fixture;

// The type is added to the base number of both stored properties, so the view that writes the
// layout, the reads through Stored and the second view must all use this same value.
constexpr uint32_t kViewType = 7;

class ClientColumnTest : public client_view::ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    detail_ = AddUser("Cleo");
    // The detail object is written straight into the client's record of view_, and this has to
    // happen before the first layout change, or the changes would have no detail object to go to.
    DtbPinnedView record(view_);
    ASSERT_EQ(record.status(), SVC_OK);
    record->detailObjectId = detail_;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // read the test goes on with whatever the buffer holds.
  std::vector<uint8_t> Stored(uint32_t property, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    EXPECT_EQ(Get(engine_, detail_, property, &data), SVC_OK) << std::hex << property;
    return data;
  }

  SVC_GUID detail_{};
};

TEST_F(ClientColumnTest, ChangesAreStoredAndANewViewTakesThemBack) {
  ASSERT_EQ(EntSetViewDisplayMode(view_, 2), SVC_OK);
  ASSERT_EQ(EntSetFolderDisplay(view_, 1, 240), SVC_OK);
  ASSERT_EQ(EntSetColumnSortInfo(view_, 0, 0x20003, 1), SVC_OK);
  const std::vector<uint8_t> display =
      Stored(kViewType + DTB_DETAIL_PROPERTY, DTB_DETAIL_PROPERTY_BYTES);
  uint32_t primary = 0, primaryDirection = 0, secondary = 0, secondaryDirection = 0;
  ASSERT_EQ(
      EntGetColumnSortInfo(view_, &primary, &primaryDirection, &secondary, &secondaryDirection),
      SVC_OK);
  // Word i lies at byte 4 * i, so the folder width 240 is read at byte 8. The primary sort column
  // and direction are read back instead of written out, since only the secondary pair is set
  // above.
  const std::vector<uint32_t> words = {2, 1, 240, primary, 0x20003, primaryDirection, 1};
  for (uint32_t i = 0; i < words.size(); ++i) EXPECT_EQ(Get32(&display[4 * i]), words[i]) << i;

  DTB_COLUMNS before{};
  ASSERT_EQ(EntGetColumns(view_, &before), SVC_OK);
  ASSERT_EQ(EntAddColumn(view_, 0), SVC_OK);
  ASSERT_EQ(EntSetColumnWidth(view_, 0, 33), SVC_OK);
  const std::vector<uint8_t> columns =
      Stored(kViewType + DTB_COLUMNS_PROPERTY, DTB_COLUMNS_PROPERTY_BYTES);
  // The count comes first, then three arrays with room for 64 words: ids from byte 4, flags from 4
  // + 256 = 260, widths from 4 + 512 = 516.
  EXPECT_EQ(Get32(&columns[0]), before.count + 1);
  EXPECT_EQ(Get32(&columns[4]), uint32_t{DTB_COLUMN_NEW});
  EXPECT_EQ(Get32(&columns[4 + 4 * 64]), 0u) << "its flag";
  EXPECT_EQ(Get32(&columns[4 + 4 * 128]), 33u) << "its width";
  EXPECT_EQ(Get32(&columns[8]), before.ids[0]) << "the old first entry moved up";

  SVC_HANDLE again = 0;
  ASSERT_EQ(EntAllocateView(context_, &detail_, kViewType, &again), SVC_OK);
  uint32_t mode = 0;
  ASSERT_EQ(EntGetViewDisplayMode(again, &mode), SVC_OK);
  EXPECT_EQ(mode, 2u);
  DTB_COLUMNS shown{};
  ASSERT_EQ(EntGetColumns(again, &shown), SVC_OK);
  ASSERT_EQ(shown.count, before.count + 1);
  EXPECT_EQ(shown.ids[0], uint32_t{DTB_COLUMN_NEW});
  EXPECT_EQ(shown.widths[0], 33u);
  EXPECT_EQ(EntReleaseView(again), SVC_OK);
}

}  // namespace
