// Whether a task's job selects a system object, beside a running catalog: the selection read at
// the object's own catalog path (the host's path, then the containers below the manager's root
// and the object) on the view of the task, selected directly or through its container, an
// exclusion below a selected container, an object the catalog does not hold, and a task without
// a view or without a record.
#include <memory>
#include <string>
#include <vector>

#include "ksysobjimp.h"
#include "odsxtask_int.h"
#include "vam_catalog.h"
#include "vam_objects.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

// A container below the parent the test gives it.
class ChildContainer : public vam_test::NamedContainer {
 public:
  ChildContainer(vam::KSysCntImp* parent, std::string const& name)
      : NamedContainer(name), parent_(parent) {}
  vam::KSysCntImp* GetParent() const override { return parent_; }

 private:
  vam::KSysCntImp* parent_;
};

// A system object as it stands in the tree: only the catalog's answer is asked of it.
class TreeObject : public vam::KSysObjImp {
 public:
  TreeObject(vam::KManager* manager, vam::KSysCntImp* parent, char const* name)
      : KSysObjImp(manager, parent, KB::KString(name), "TreeObject") {}
};

// The catalog holds Host / Writers / {First, Second}; the tree holds Writers with First, Second
// and Third, which the catalog does not know.
class ObjectSelectedTest : public CatalogVamTest {
 protected:
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    writers_ = Add(host_, vam::kClassContainer, "Writers");
    first_ = Add(writers_, vam::kClassObject, "First");
    second_ = Add(writers_, vam::kClassObject, "Second");
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(SetHost(host_));
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    container_ = std::make_unique<ChildContainer>(vam_test::MadeRoot(), "Writers");
    for (char const* name : {"First", "Second", "Third"}) {
      objects_.push_back(std::make_unique<TreeObject>(manager_.get(), container_.get(), name));
    }
    task_ = std::make_unique<_tagODSTSK>();
    task_->taskView = view_;
  }
  void TearDown() override {
    objects_.clear();
    container_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    CatalogVamTest::TearDown();
  }

  // Which of First, Second and Third the task's job selects.
  std::string Selected() {
    std::string selected;
    for (auto const& object : objects_) {
      bool chosen = false;
      EXPECT_EQ(StatusOf([&] { chosen = object->IsObjectSelected(task_.get()); }), SVC_OK)
          << static_cast<char const*>(object->GetName());
      selected += chosen ? "1" : "0";
    }
    return selected;
  }

  SVC_GUID host_{}, writers_{}, first_{}, second_{};
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<ChildContainer> container_;
  std::vector<std::unique_ptr<TreeObject>> objects_;
  std::unique_ptr<_tagODSTSK> task_;
};

// The catalog objects by name: the container and its two objects.
enum class Node { kWriters, kFirst, kSecond };

struct SelectionRow {
  char const* name;
  std::vector<Node> selectedNodes;
  std::vector<Node> deselectedNodes;
  char const* selected;  // First, Second, Third
};

class ObjectSelectionTest : public ObjectSelectedTest,
                            public ::testing::WithParamInterface<SelectionRow> {
 protected:
  SVC_GUID const* IdOf(Node node) const {
    switch (node) {
      case Node::kWriters:
        return &writers_;
      case Node::kFirst:
        return &first_;
      case Node::kSecond:
        break;
    }
    return &second_;
  }
};

TEST_P(ObjectSelectionTest, TheJobsSelectionIsReadAtTheObjectsOwnCatalogPath) {
  for (Node node : GetParam().selectedNodes) {
    ASSERT_EQ(EntSelectObject(view_, IdOf(node), 0), SVC_OK);
  }
  for (Node node : GetParam().deselectedNodes) {
    ASSERT_EQ(EntDeselectObject(view_, IdOf(node)), SVC_OK);
  }
  EXPECT_EQ(Selected(), GetParam().selected);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, ObjectSelectionTest,
    ::testing::Values(SelectionRow{"NothingSelected", {}, {}, "000"},
                      SelectionRow{"TheFirst", {Node::kFirst}, {}, "100"},
                      SelectionRow{"TheSecond", {Node::kSecond}, {}, "010"},
                      SelectionRow{"TheirContainer", {Node::kWriters}, {}, "110"},
                      SelectionRow{
                          "TheContainerButTheSecond", {Node::kWriters}, {Node::kSecond}, "100"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ObjectSelectedTest, ATaskWithoutAViewOrWithoutARecordIsRefused) {
  ASSERT_EQ(EntSelectObject(view_, &first_, 0), SVC_OK);
  vam::KSysObjImp& first = *objects_.front();
  EXPECT_EQ(StatusOf([&] { static_cast<void>(first.IsObjectSelected(nullptr)); }),
            SVC_BAD_ARGUMENT);
  task_->taskView = 0;
  EXPECT_EQ(StatusOf([&] { static_cast<void>(first.IsObjectSelected(task_.get())); }),
            SVC_BAD_ARGUMENT);
  // The view given back, the same object is selected.
  task_->taskView = view_;
  EXPECT_EQ(Selected(), "100");
}

}  // namespace
