// Tests of the client's clipboard and selections against the catalog service. The service does
// not serve moves and copies yet: the hook answers them, refusing the objects a test names
// with 1001 as a move without the rights would be, so pastes with failures can be shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "client_view.h"
#include "dtb/clipboard.h"
#include "sup/memory.h"

namespace {

using namespace client_view;

enum : uint32_t {
  MOVE_OBJECT_ID = 8,
  MOVE_PARENT = 24,
  COPY_SOURCE = 24,
};

class ClientClipboardTest : public ClientViewTest {
 protected:
  void SetUp() override {
    ClientViewTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"Ann", "Ben", "Cid"}) users_.push_back(AddUser(name));
    SetAnswer([this](uint32_t id, SVC_HANDLE connection, uint8_t* packet, uint32_t,
                     uint32_t* status) {
      if (id != DTB_REQUEST_MOVE_OBJECT && id != DTB_REQUEST_COPY_OBJECT) return false;
      const uint32_t at = id == DTB_REQUEST_MOVE_OBJECT ? MOVE_OBJECT_ID : COPY_SOURCE;
      const SVC_GUID object = GetId(packet + kHeader + at);
      if (refused_.count(object.data[3]) != 0) {
        *status = SetReply(connection, {});
        if (*status == SVC_OK) *status = DTB_STATUS_NO_RIGHTS;
        return true;
      }
      *status = SetReply(connection, std::vector<uint8_t>(id == DTB_REQUEST_COPY_OBJECT ? 16 : 0));
      return true;
    });
  }

  std::vector<SVC_GUID> Clipboard() {
    DtbPinnedContext record(context_);
    EXPECT_EQ(record.status(), SVC_OK);
    if (record.get() == nullptr) return {};
    return {record->clipboard, record->clipboard + record->clipboardCount};
  }
  uint32_t Capacity() {
    DtbPinnedContext record(context_);
    return record.get() != nullptr ? record->clipboardCapacity : 0;
  }
  // The objects each paste request of the kind named, in order.
  std::vector<uint32_t> Pasted(uint32_t request) {
    std::vector<uint32_t> objects;
    const uint32_t at = request == DTB_REQUEST_MOVE_OBJECT ? MOVE_OBJECT_ID : COPY_SOURCE;
    for (const auto& sent : Sent(request)) objects.push_back(GetId(sent.body.data() + at).data[3]);
    return objects;
  }
  static std::vector<uint32_t> Numbers(const std::vector<SVC_GUID>& ids) {
    std::vector<uint32_t> numbers;
    for (const auto& id : ids) numbers.push_back(id.data[3]);
    return numbers;
  }

  std::vector<SVC_GUID> users_;
  std::set<uint32_t> refused_;
};

TEST_F(ClientClipboardTest, FillingSkipsInvalidAndRepeatedIdsAndGrowsByTen) {
  SVC_GUID invalid{};
  ASSERT_EQ(EntInvalidateObjectId(&invalid), SVC_OK);
  const SVC_GUID ids[] = {users_[0], users_[0], invalid, users_[1]};
  ASSERT_EQ(EntClipboardCopy(view_, 4, ids), SVC_OK);
  EXPECT_EQ(Numbers(Clipboard()), Numbers({users_[0], users_[1]}));
  EXPECT_EQ(Capacity(), 10u);
  uint32_t empty = 9;
  ASSERT_EQ(EntClipboardCheckEmpty(view_, &empty), SVC_OK);
  EXPECT_EQ(empty, 0u);

  std::vector<SVC_GUID> many;
  for (uint32_t i = 0; i < 11; ++i) many.push_back(SVC_GUID{{users_[0].data[0], 0x77, 0, i + 1}});
  ASSERT_EQ(EntClipboardCut(view_, 11, many.data()), SVC_OK);
  EXPECT_EQ(Clipboard().size(), 11u) << "a new cut empties the clipboard first";
  EXPECT_EQ(Capacity(), 20u);
  ASSERT_EQ(EntClipboardCopy(view_, 0, nullptr), SVC_OK);
  ASSERT_EQ(EntClipboardCheckEmpty(view_, &empty), SVC_OK);
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(Capacity(), 20u) << "emptied, its memory kept";
}

TEST_F(ClientClipboardTest, APartialPasteOfACutKeepsExactlyTheEntriesThatFailed) {
  ASSERT_EQ(EntClipboardCut(view_, 3, users_.data()), SVC_OK);
  refused_ = {users_[1].data[3]};
  uint32_t failures = 9;
  ASSERT_EQ(EntClipboardPaste(view_, &home_, &failures), SVC_OK);
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(Pasted(DTB_REQUEST_MOVE_OBJECT), Numbers(users_));
  for (const auto& sent : Sent(DTB_REQUEST_MOVE_OBJECT)) {
    EXPECT_TRUE(Same(GetId(sent.body.data() + MOVE_PARENT), home_));
  }
  EXPECT_EQ(Numbers(Clipboard()), Numbers({users_[1]}));

  // Pasting again moves only what is left; once all are moved the clipboard is released.
  refused_.clear();
  ForgetSent();
  ASSERT_EQ(EntClipboardPaste(view_, &home_, &failures), SVC_OK);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(Pasted(DTB_REQUEST_MOVE_OBJECT), Numbers({users_[1]}));
  EXPECT_TRUE(Clipboard().empty());
  EXPECT_EQ(Capacity(), 0u);

  ForgetSent();
  ASSERT_EQ(EntClipboardPaste(view_, &home_, &failures), SVC_OK);
  EXPECT_EQ(failures, 0u);
  EXPECT_TRUE(Sent(DTB_REQUEST_MOVE_OBJECT).empty()) << "a cut is pasted once";
}

TEST_F(ClientClipboardTest, ACopyIsPastedWholeEveryTime) {
  ASSERT_EQ(EntClipboardCopy(view_, 3, users_.data()), SVC_OK);
  refused_ = {users_[2].data[3]};
  uint32_t failures = 9;
  ASSERT_EQ(EntClipboardPaste(view_, &home_, &failures), SVC_OK);
  EXPECT_EQ(failures, 1u);
  refused_.clear();
  ASSERT_EQ(EntClipboardPaste(view_, &home_, &failures), SVC_OK);
  EXPECT_EQ(failures, 0u);
  std::vector<uint32_t> twice = Numbers(users_);
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(Pasted(DTB_REQUEST_COPY_OBJECT), twice);
  EXPECT_TRUE(Sent(DTB_REQUEST_MOVE_OBJECT).empty());
  EXPECT_EQ(Numbers(Clipboard()), Numbers(users_));
}

TEST_F(ClientClipboardTest, TheParentCheckFollowsTheClassTable) {
  ASSERT_EQ(EntClipboardCopy(view_, 2, users_.data()), SVC_OK);
  const struct {
    const char* name;
    SVC_GUID parent;
    uint32_t allowed;
  } cases[] = {
      {"users below the security container", security_, 1},
      {"a user below a user", user_, 0},
      {"a clipboard object itself", users_[1], 0},
  };
  for (const auto& c : cases) {
    uint32_t allowed = 9;
    ASSERT_EQ(EntClipboardCheckParent(view_, &c.parent, &allowed), SVC_OK) << c.name;
    EXPECT_EQ(allowed, c.allowed) << c.name;
  }
  SVC_GUID missing{{root_.data[0], root_.data[1], root_.data[2], 0xFFFF0}};
  uint32_t allowed = 9;
  EXPECT_NE(EntClipboardCheckParent(view_, &missing, &allowed), SVC_OK) << "a failed read";
}

TEST_F(ClientClipboardTest, SelectionsAndExclusionsComeBackAsPoints) {
  // Ann stands below the security container: selecting the container covers her, and her
  // deselect is an exclusion below it.
  ASSERT_EQ(EntSelectObjectEx(view_, 2, std::vector<SVC_GUID>{security_, home_}.data(), 0), SVC_OK);
  ASSERT_EQ(EntSelectObject(view_, &users_[1], 5), SVC_OK);
  ASSERT_EQ(EntDeselectObjectEx(view_, 1, &users_[0]), SVC_OK);
  _tagDTBSELPOINT* points = nullptr;
  ASSERT_EQ(EntGetSelectionPoints(view_, &points), SVC_OK);
  ASSERT_NE(points, nullptr);
  uint32_t size = 0;
  ASSERT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  for (uint32_t i = 0; i < size / DTB_SELECTION_POINT_WIRE_BYTES; ++i) {
    seen.emplace_back(points[i].objectId.data[3], points[i].flags, points[i].value);
  }
  EXPECT_EQ(Rel_SvcReleaseMemory(points), SVC_OK);
  std::sort(seen.begin(), seen.end());
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> expected = {
      {security_.data[3], DTB_SELECTION_SELECTED, 0xFFFFFFFF},
      {home_.data[3], DTB_SELECTION_SELECTED, 0xFFFFFFFF},
      {users_[0].data[3], 0, 0},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << "Ben is covered by his selected parent";

  ASSERT_EQ(
      EntDeselectObjectEx(view_, 3, std::vector<SVC_GUID>{security_, home_, users_[0]}.data()),
      SVC_OK);
  points = reinterpret_cast<_tagDTBSELPOINT*>(&size);
  ASSERT_EQ(EntGetSelectionPoints(view_, &points), SVC_OK);
  EXPECT_EQ(points, nullptr) << "no point: no buffer";

  // A failing select ends the loop: the objects after it stay unselected.
  const SVC_GUID missing{{root_.data[0], root_.data[1], root_.data[2], 0xFFFF0}};
  EXPECT_NE(EntSelectObjectEx(view_, 3, std::vector<SVC_GUID>{home_, missing, security_}.data(), 1),
            SVC_OK);
  ASSERT_EQ(EntGetSelectionPoints(view_, &points), SVC_OK);
  ASSERT_NE(points, nullptr);
  ASSERT_EQ(SvcGetMemorySize(points, &size), SVC_OK);
  EXPECT_EQ(size, uint32_t{DTB_SELECTION_POINT_WIRE_BYTES});
  EXPECT_TRUE(Same(points[0].objectId, home_));
  EXPECT_EQ(Rel_SvcReleaseMemory(points), SVC_OK);
}

}  // namespace
