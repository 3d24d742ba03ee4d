// The manager's lookups by catalog object id beside a running catalog: the object of an id
// found through the id's catalog path (in the tree, else among the objects the task's context
// made), the catalog's refusals passed on as the lookup's failure, and the selection bits read
// at the catalog path the found object gives for itself.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb/path.h"
#include "kclientctx.h"
#include "vam_catalog.h"
#include "vam_objects.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr uint32_t kSelected = 0x4000000;
constexpr uint32_t kBelowSelected = 0x8000000;
constexpr uint32_t kCatalogFailure = 5080;
constexpr SVC_GUID kUnknownId{{0x1003, 0x0BADF00D, 7, 7}};

// While non-zero, the catalog answers every path request with this status.
std::atomic<uint32_t> g_pathFailure{0};

uint32_t Catalog(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command == SVC_IOCMD_SERVICE_REQUEST &&
      arguments[SVC_REQUEST_ARG_COMMAND].value.u32 == DTB_REQUEST_GET_PATH) {
    const uint32_t failure = g_pathFailure.load();
    if (failure != 0) return failure;
  }
  return PrvDtbIoCommand(instance, command, arguments);
}

// An object of the tree whose catalog path is the one the test gives it.
class PathObject : public vam_test::NamedObject {
 public:
  explicit PathObject(char const* name) : NamedObject(name) {}
  void GetCatalogPath(SVC_HANDLE, _tagDTBPATH* path, uint32_t size) const override {
    EXPECT_EQ(EntCopyPath(path, &path_, size), SVC_OK);
  }
  _tagDTBPATH path_{};
};

using vam_test::StatusOf;

// The catalog's objects: Catalog / Host / Writers / {First, Second, Stray} and
// Catalog / Host / Elsewhere / Made. The manager's tree holds Writers with First and Second;
// the task's context made an object named Made.
class ObjectByIdTest : public CatalogVamTest {
 protected:
  SVC_IO_ENTRY CatalogEntry() const override { return Catalog; }

  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    writers_ = Add(host_, vam::kClassContainer, "Writers");
    first_ = Add(writers_, vam::kClassObject, "First");
    second_ = Add(writers_, vam::kClassObject, "Second");
    stray_ = Add(writers_, vam::kClassObject, "Stray");
    made_ = Add(Add(host_, vam::kClassContainer, "Elsewhere"), vam::kClassObject, "Made");
    ASSERT_NO_FATAL_FAILURE(Connect());

    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    ASSERT_NE(vam_test::MadeRoot(), nullptr);
    auto& writers = vam_test::MadeRoot()->AddChild("Writers");
    firstObject_ = &writers.AddObject<PathObject>("First");
    secondObject_ = &writers.AddObject<PathObject>("Second");
    firstObject_->path_ = PathOf(first_);
    secondObject_->path_ = PathOf(second_);
    context_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
    context_->AddObjectHandle(std::make_unique<vam_test::NamedObject>("Made"));
  }

  void TearDown() override {
    g_pathFailure.store(0);
    context_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    CatalogVamTest::TearDown();
  }

  // A selection of the view's job: the object included, or excluded below a selected parent.
  void Select(SVC_GUID const& id) { ASSERT_EQ(EntSelectObject(view_, &id, 0), SVC_OK); }
  void Deselect(SVC_GUID const& id) { ASSERT_EQ(EntDeselectObject(view_, &id), SVC_OK); }

  SVC_GUID host_{}, writers_{}, first_{}, second_{}, stray_{}, made_{};
  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<vam::KClientCtx> context_;
  PathObject* firstObject_ = nullptr;
  PathObject* secondObject_ = nullptr;
};

enum class Id { kFirst, kSecond, kStray, kMade, kUnknown };
enum class View { kOpen, kNone, kFailing };

struct LookupRow {
  char const* name;
  Id id;
  bool withContext;
  View view;
  char const* found;  // the object's name, or null when the lookup fails
  uint32_t status;
};

class FindByIdTest : public ObjectByIdTest, public ::testing::WithParamInterface<LookupRow> {
 protected:
  SVC_GUID IdOf(Id id) const {
    switch (id) {
      case Id::kFirst:
        return first_;
      case Id::kSecond:
        return second_;
      case Id::kStray:
        return stray_;
      case Id::kMade:
        return made_;
      case Id::kUnknown:
        break;
    }
    return kUnknownId;
  }
};

TEST_P(FindByIdTest, TheObjectOfAnIdIsFoundThroughItsCatalogPath) {
  const LookupRow& row = GetParam();
  const SVC_HANDLE view = row.view == View::kNone ? 0 : view_;
  if (row.view == View::kFailing) g_pathFailure.store(kCatalogFailure);
  vam::KSysObjImp* found = nullptr;
  const uint32_t status = StatusOf([&] {
    found =
        manager_->FindSysObjectById(view, IdOf(row.id), row.withContext ? context_.get() : nullptr);
  });
  EXPECT_EQ(status, row.status);
  if (row.found == nullptr) {
    EXPECT_EQ(found, nullptr);
    return;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(static_cast<char const*>(found->GetName()), row.found);
  if (row.id == Id::kFirst) {
    EXPECT_EQ(found, firstObject_);
  }
  if (row.id == Id::kSecond) {
    EXPECT_EQ(found, secondObject_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, FindByIdTest,
    ::testing::Values(
        LookupRow{"AnObjectOfTheTree", Id::kFirst, false, View::kOpen, "First", SVC_OK},
        LookupRow{"ItsNeighbourByItsOwnName", Id::kSecond, true, View::kOpen, "Second", SVC_OK},
        LookupRow{"OneTheContextMade", Id::kMade, true, View::kOpen, "Made", SVC_OK},
        LookupRow{"OneTheContextMadeAskedWithoutIt", Id::kMade, false, View::kOpen, nullptr,
                  SVC_NOT_FOUND},
        LookupRow{"ACatalogObjectNobodyKnows", Id::kStray, true, View::kOpen, nullptr,
                  SVC_NOT_FOUND},
        LookupRow{"AnIdTheCatalogLacks", Id::kUnknown, true, View::kOpen, nullptr, SVC_NOT_FOUND},
        LookupRow{"NoView", Id::kFirst, true, View::kNone, nullptr, SVC_TYPE_MISMATCH},
        LookupRow{"ACatalogFailure", Id::kFirst, true, View::kFailing, nullptr, kCatalogFailure}),
    [](auto const& info) { return std::string(info.param.name); });

enum class Selection { kNone, kFirst, kWritersButNotSecond };
enum class Place { kItsOwn, kWriters, kSecond, kNowhere };

struct BitsRow {
  char const* name;
  Selection selection;
  // Where the object found for First's id says it lies in the catalog.
  Place path;
  uint32_t bits;
};

class SelectionBitsTest : public ObjectByIdTest, public ::testing::WithParamInterface<BitsRow> {};

TEST_P(SelectionBitsTest, TheBitsAreReadAtTheFoundObjectsOwnPath) {
  const BitsRow& row = GetParam();
  if (row.selection == Selection::kFirst) {
    ASSERT_NO_FATAL_FAILURE(Select(first_));
  }
  if (row.selection == Selection::kWritersButNotSecond) {
    ASSERT_NO_FATAL_FAILURE(Select(writers_));
    ASSERT_NO_FATAL_FAILURE(Deselect(second_));
  }
  if (row.path == Place::kWriters) firstObject_->path_ = PathOf(writers_);
  if (row.path == Place::kSecond) firstObject_->path_ = PathOf(second_);
  if (row.path == Place::kNowhere) {
    _tagDTBPATH path = PathOf(writers_);
    _tagDTBCOMP leaf{};
    leaf.classId = vam::kClassObject;
    std::strcpy(leaf.name, "Gone");
    ASSERT_EQ(EntAppendPathComponent(&path, &leaf, sizeof path), SVC_OK);
    firstObject_->path_ = path;
  }
  uint32_t bits = 0xFFFFFFFF;
  EXPECT_EQ(StatusOf([&] { bits = manager_->GetObjectSelectionBits(view_, first_); }), SVC_OK);
  EXPECT_EQ(bits, row.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, SelectionBitsTest,
    ::testing::Values(
        BitsRow{"NothingSelected", Selection::kNone, Place::kItsOwn, 0},
        BitsRow{"Selected", Selection::kFirst, Place::kItsOwn, kSelected},
        BitsRow{"AContainerHoldingASelection", Selection::kFirst, Place::kWriters, kBelowSelected},
        BitsRow{"ASelectedContainerHoldingAnExclusion", Selection::kWritersButNotSecond,
                Place::kWriters, kSelected | kBelowSelected},
        BitsRow{"TheObjectsPathNotTheIds", Selection::kFirst, Place::kSecond, 0},
        BitsRow{"TheObjectsPathExcluded", Selection::kWritersButNotSecond, Place::kSecond, 0},
        BitsRow{"APathTheCatalogDoesNotHold", Selection::kFirst, Place::kNowhere, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ObjectByIdTest, SelectionBitsOfAnIdWithoutAnObjectFailWithTheLookup) {
  ASSERT_NO_FATAL_FAILURE(Select(stray_));
  ASSERT_NO_FATAL_FAILURE(Select(made_));
  struct Row {
    char const* name;
    SVC_HANDLE view;
    SVC_GUID id;
    uint32_t failure;
    uint32_t status;
  };
  const Row rows[] = {
      {"NoObjectOfTheTree", view_, stray_, 0, SVC_NOT_FOUND},
      // The context's objects are not asked: only the tree's count.
      {"OnlyTheContextsName", view_, made_, 0, SVC_NOT_FOUND},
      {"AnIdTheCatalogLacks", view_, kUnknownId, 0, SVC_NOT_FOUND},
      {"NoView", 0, first_, 0, SVC_TYPE_MISMATCH},
      {"ACatalogFailure", view_, first_, kCatalogFailure, kCatalogFailure},
  };
  for (Row const& row : rows) {
    g_pathFailure.store(row.failure);
    uint32_t bits = 0;
    EXPECT_EQ(StatusOf([&] { bits = manager_->GetObjectSelectionBits(row.view, row.id); }),
              row.status)
        << row.name;
    EXPECT_EQ(bits, 0u) << row.name;
  }
}

}  // namespace
