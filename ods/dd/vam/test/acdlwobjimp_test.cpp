// The lightweight directory's object over a world writer of a selectable and an unselectable
// component: a backup takes both with their volumes, a restore and a listing take none.
#include <memory>
#include <string>
#include <vector>

#include "kacdlwobjimp.h"
#include "kclientctx.h"
#include "kvssobjctx.h"
#include "kwriter.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

using vam_test::WriterSection;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{dd846aaa-a1b6-42a8-aaf8-03dcb6114bfd}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000a1}";
constexpr char kAddComponent[] = "IVssBackupComponents::AddComponent";

// The instance's database, and its logs, offered for restore only.
const char kComponents[] =
    "[component]\ntype=1\nname=inst1\nselectable=yes\nfile=C:\\\\Adam\\t*.dit\\tno\\t0\n"
    "[component]\ntype=2\nname=logs\nselectable=no\nfile=C:\\\\AdamLogs\\t*\\tno\\t0\n";

// What the world's writers were told at a restore.
std::string RestoreRecord() {
  std::vector<char> buffer(1 << 16);
  W32SimVssRestoreRecord(buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::string(buffer.data());
}

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

class LightweightObject : public vam_test::QuietObject<vam::KAcdLwObjImp> {
 public:
  explicit LightweightObject(vam::KManager* manager)
      : QuietObject(manager, nullptr, KB::KString("inst1"), Id(kWriterId)) {}
};

class AcdLwObjImpTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kInstance, kWriterId, "ADAM (inst1) Writer") + kComponents}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
    object_ = std::make_unique<LightweightObject>(manager_.get());
    object_->Bind(Id(kInstance), vam::KComponentRef());
  }
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  std::unique_ptr<vam::KManager> manager_;
  std::unique_ptr<LightweightObject> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  std::unique_ptr<vam::KVssObjCtx> context_;
};

TEST_F(AcdLwObjImpTest, ABackupTakesTheUnselectableComponentToo) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForBackup({object_.get()});
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  ASSERT_NE(context_->GetWriter(), nullptr);
  ASSERT_EQ(context_->GetWriter()->GetComponents().size(), 2u);
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(W32SimCallCount(kAddComponent), added + 2);
  ASSERT_EQ(context_->GetVolumes().size(), 1u);
  EXPECT_TRUE(context_->GetVolumes()[0] == KB::KVolume(KB::KString("C:\\")));
}

TEST_F(AcdLwObjImpTest, AListingTakesNoComponent) {
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForListing();
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  ASSERT_NE(context_->GetWriter(), nullptr);
  const uint64_t added = W32SimCallCount(kAddComponent);
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(W32SimCallCount(kAddComponent), added);
  EXPECT_TRUE(context_->GetVolumes().empty());
}

// The restore of a document that holds both components selects neither for the writer.
TEST_F(AcdLwObjImpTest, ARestoreTakesNoComponent) {
  KB::KString document;
  {
    vam::KClientCtx backup(manager_.get(), 0);
    backup.InitializeForBackup({object_.get()});
    ASSERT_EQ(backup.GetWriters().size(), 1u);
    vam::KWriter const* writer = backup.GetWriters()[0].get();
    for (vam::KComponentRef const& component : writer->GetComponents()) {
      backup.AddComponent(writer, component);
      backup.SetBackupSucceededOrFailed(writer, component, true);
    }
    document = backup.SaveBackupComponentsDocument();
  }
  client_ = std::make_unique<vam::KClientCtx>(manager_.get(), 0);
  client_->InitializeForRestore_Stage1({object_.get()});
  client_->InitializeForRestore_Stage2(document);
  context_ = std::make_unique<vam::KVssObjCtx>(client_.get(), object_.get(), Id(kInstance));
  ASSERT_NE(context_->GetWriter(), nullptr);
  const std::string before = RestoreRecord();
  object_->AddSelectedComponents(context_.get());
  EXPECT_EQ(RestoreRecord(), before);
  // A writer's object of the base kind would have selected it.
  object_->KVssObjImp::AddComponent(context_.get(), context_->GetWriter()->GetComponents().at(0));
  EXPECT_NE(RestoreRecord().find("\tinst1\tyes"), std::string::npos) << RestoreRecord();
}

}  // namespace
