// A catalog tree on a folder of the test's own, in a form the test drives or edits, with the
// catalog changed by the engine as another client would change it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad_fixture.h"
#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "dbsxdel_int.h"
#include "dtb/object.h"
#include "dtb/walk.h"
#include "sup/guid.h"

namespace tree_fixture {

constexpr uint32_t kFolderClass = 0x320;  // a folder that holds folders

class TreeTest : public cad_fixture::CadTest {
 protected:
  void SetUp() override {
    CadTest::SetUp();
    if (HasFatalFailure()) return;
    view_ = View();
    ASSERT_NE(view_, 0u);
    top_ = Add(home_, "Top");
  }
  void TearDown() override {
    if (form_ != 0) {
      EXPECT_EQ(WinReleaseForm(form_), SVC_OK);
    }
    PrvDeinitView(&record_);
    CadTest::TearDown();
  }

  // Catalog changes come from the engine, as another client's would.
  SVC_GUID Add(const SVC_GUID& parent, const char* name, uint32_t classId = kFolderClass) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsAddSimpleObject(&engine_, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id),
              SVC_OK)
        << name;
    return id;
  }
  void Delete(const SVC_GUID& id) {
    const PrvDatabaseGuard lock;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(DtbClsDeleteObject(&engine_, &id, 0), SVC_OK);
  }

  // A tree on the folder, the folder itself as its first item, in a form that is not edited.
  // An information area of the given width stands left of the tree.
  void OpenTree(int32_t infoColumns = 0) {
    PrvInitView(&record_);
    record_.view = view_;
    record_.root = top_;
    record_.showRoot = 1;
    record_.selectionMode = CAD_SELECT_LIST;
    record_.infoColumns = infoColumns;
    record_.infoRows = 15;
    record_.treeColumn = infoColumns;
    record_.treeRows = 15;
    record_.treeColumns = 40;
    ASSERT_EQ(WinAllocateForm("tree", 0, 0, 0, 16, 78, 0, 0, &form_), SVC_OK);
    ASSERT_EQ(PrvAddViewToForm(form_, &record_), SVC_OK);
  }

  // The tree dialog on the folder over the view, 14 rows, marking in the mode; only objects of
  // the class can be marked or chosen (any with 0). Its result.
  uint32_t BrowseTree(std::vector<cad_fixture::Step> steps, SVC_HANDLE view, uint32_t mode,
                      uint32_t selectable, uint32_t instancePick = 0,
                      const SVC_GUID* root = nullptr) {
    PrvInitView(&record_);
    record_.selectable[0] = selectable;
    record_.view = view;
    record_.root = root != nullptr ? *root : top_;
    record_.showRoot = 1;
    record_.selectionMode = mode;
    record_.instancePick = instancePick;
    record_.style = CAD_STYLE_FORM;
    record_.title = "Objects";
    record_.formRow = -1;
    record_.formColumn = -1;
    record_.formRows = 14;
    record_.formColumns = 66;
    record_.treeColumn = 22;
    record_.treeRows = 14;
    record_.treeColumns = 44;
    Play(std::move(steps));
    const uint32_t status = PrvBrowseView(&record_);
    ExpectPlayed();
    return status;
  }

  // Every item of the tree's form (the dialog's while one runs) as its level's indentation and
  // text, with "+" for an expanded one.
  std::vector<std::string> Items() {
    std::vector<std::string> items;
    const SVC_HANDLE form = record_.form != 0 ? record_.form : form_;
    uint32_t count = 0;
    EXPECT_EQ(WinGetNumberOfItems(form, CAD_TREE_FIELD, &count), SVC_OK);
    for (uint32_t item = 0; item < count; ++item) {
      char text[256] = {};
      EXPECT_EQ(WinGetItemText(form, CAD_TREE_FIELD, item, text, sizeof text), SVC_OK);
      uint32_t level = 0;
      uint32_t expanded = 0;
      EXPECT_EQ(WinGetTreeItemLevel(form, CAD_TREE_FIELD, item, &level), SVC_OK);
      EXPECT_EQ(WinIsItemExpanded(form, CAD_TREE_FIELD, item, &expanded), SVC_OK);
      items.push_back(std::string(level * 2, ' ') + text + (expanded != 0 ? "+" : ""));
    }
    return items;
  }

  // Where the object's item stands in a dialog that shows the parent as its first item.
  uint32_t ChildPosition(const SVC_GUID& parent, const SVC_GUID& object) {
    _tagDTBOBJECT child{};
    uint32_t position = 1;
    for (uint32_t status = EntGetFirstChildObject(view_, &parent, 0x100, &child); status == SVC_OK;
         status = EntGetNextChildObject(view_, 0, &child), ++position) {
      if (SvcCompareGuid(&child.objectId, &object) == 0) return position;
    }
    ADD_FAILURE() << "no such child";
    return 0;
  }

  uint32_t IndexOf(const std::string& name) {
    std::vector<std::string> items = Items();
    for (uint32_t item = 0; item < items.size(); ++item) {
      if (items[item].find(name) != std::string::npos) return item;
    }
    ADD_FAILURE() << name << " is no item";
    return 0;
  }

  SVC_HANDLE view_ = 0;
  SVC_GUID top_{};
  ViewCtl record_{};
  SVC_HANDLE form_ = 0;
};

}  // namespace tree_fixture
