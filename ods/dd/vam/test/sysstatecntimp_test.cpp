// The system-state container's restore selection beside a running catalog: a restore that selects
// the system state below this container and also below the older agents' system-state container
// of the same name is refused (5119); where the older container is missing or holds no
// selection, the writers' container's selection runs; nothing selected below this container
// checks nothing and selects nothing.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dtb/records.h"
#include "dtb/view.h"
#include "ksysstatecntimp.h"
#include "vam_catalog.h"
#include "vam_objects.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::Entry;
using vam_test::StatusOf;

constexpr uint32_t kSelected = 0x4000000;
constexpr uint32_t kSelectionBits = 0x4000000 | 0x8000000;
constexpr uint32_t kSelectedTwice = 5119;
constexpr uint32_t kBackupTime = 0x5F000000;
constexpr char kContainerName[] = "System State";

// The tree's object, of no writer.
class PlainObject : public vam_test::QuietObject<vam::KSysObjImp> {
 public:
  PlainObject(vam::KManager* manager, vam::KSysCntImp* owner, KB::KString const& name)
      : QuietObject(manager, owner, name, "PlainObject") {}
};

std::unique_ptr<vam::KSysObjImp> MakeObject(vam::KManager* manager, vam::KSysCntImp* owner,
                                            vam::ObjectEntry const&, KB::KString const& name) {
  return std::make_unique<PlainObject>(manager, owner, name);
}

// The root holds the system-state container of one object.
std::unique_ptr<vam::KSysCntImp> MakeContainer(vam::KManager* manager, vam::KSysCntImp* owner,
                                               vam::ContainerEntry const& entry) {
  if (owner == nullptr) {
    vam::ObjectEntry row;
    row.name = "Registry";
    row.className = "KEvtLogObjImp";
    return std::make_unique<vam::KRootCntImp>(
        manager, nullptr,
        Entry("", "KRootCntImp", {}, {Entry(kContainerName, "KSysStateCntImp", {row})}));
  }
  return vam::BuiltInContainer(manager, owner, entry);
}

// The catalog: Host / System State (1814) / Registry, and, where the case has it, Host /
// System State (1808) / Registry.
class SystemStateSelectionTest : public CatalogVamTest {
 protected:
  void SetUp() override {
    CatalogVamTest::SetUp();
    if (HasFatalFailure()) return;
    host_ = Add(root_, CNT_DRV_MACHINE, "Host");
    container_ = Add(host_, vam::kClassContainer, kContainerName);
    registry_ = Add(container_, vam::kClassObject, "Registry");
    ASSERT_NO_FATAL_FAILURE(Connect());
    {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = host_;
    }
    manager_ = std::make_unique<vam::KManager>(MakeObject, MakeContainer);
    manager_->Initialize();
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    task_->taskView = view_;
  }
  void TearDown() override {
    manager_.reset();
    CatalogVamTest::TearDown();
  }

  vam::KSysCntImp& Container() {
    return *manager_->GetRootContainer().FindSysContainer(kContainerName);
  }
  uint32_t Flags(SVC_GUID const& id) {
    _tagDTBOBJECT record{};
    EXPECT_EQ(EntGetObject(view_, &id, 0, &record), SVC_OK);
    return record.flags;
  }
  void Select(SVC_GUID const& id) { ASSERT_EQ(EntSelectObject(view_, &id, kBackupTime), SVC_OK); }

  SVC_GUID host_{}, container_{}, registry_{};
  std::unique_ptr<vam::KManager> manager_;
  _tagODSTSK* task_ = nullptr;
};

struct OlderCase {
  char const* name;
  bool older;          // the older container is there
  bool olderSelected;  // and the system state is selected below it
  uint32_t status;
};

class OlderContainerTest : public SystemStateSelectionTest,
                           public ::testing::WithParamInterface<OlderCase> {};

TEST_P(OlderContainerTest, ASelectionHereAndUnderTheOlderContainerIsRefused) {
  OlderCase const& c = GetParam();
  if (c.older) {
    const SVC_GUID older =
        Add(host_, vam::KSysStateCntImp::kClassLegacySystemState, kContainerName);
    const SVC_GUID olderRegistry = Add(older, vam::kClassObject, "Registry");
    if (c.olderSelected) {
      ASSERT_NO_FATAL_FAILURE(Select(olderRegistry));
    }
  }
  ASSERT_NO_FATAL_FAILURE(Select(registry_));
  ASSERT_NE(Flags(container_) & kSelectionBits, 0u);
  const uint32_t before = Flags(container_);
  EXPECT_EQ(StatusOf([&] { Container().RestoreSelection(task_); }), c.status);
  _tagDTBOBJECT record{};
  ASSERT_EQ(EntGetObject(view_, &container_, 0, &record), SVC_OK);
  if (c.status != SVC_OK) {
    EXPECT_EQ(record.flags, before);
    return;
  }
  // The writers' container's selection ran: the container itself is selected now.
  EXPECT_EQ(before & kSelected, 0u);
  EXPECT_NE(record.flags & kSelected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OlderContainerTest,
                         ::testing::Values(OlderCase{"NoOlderContainer", false, false, SVC_OK},
                                           OlderCase{"OlderContainerUnselected", true, false,
                                                     SVC_OK},
                                           OlderCase{"SelectedInBoth", true, true, kSelectedTwice}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(SystemStateSelectionTest, NothingSelectedHereChecksAndSelectsNothing) {
  const SVC_GUID older = Add(host_, vam::KSysStateCntImp::kClassLegacySystemState, kContainerName);
  ASSERT_NO_FATAL_FAILURE(Select(Add(older, vam::kClassObject, "Registry")));
  ASSERT_EQ(Flags(container_) & kSelectionBits, 0u);
  EXPECT_EQ(StatusOf([&] { Container().RestoreSelection(task_); }), SVC_OK);
  EXPECT_EQ(Flags(container_) & kSelectionBits, 0u);
  EXPECT_EQ(Flags(registry_) & kSelectionBits, 0u);
}

}  // namespace
