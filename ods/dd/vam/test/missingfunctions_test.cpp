// The build of Windows 5.2 over worlds whose DLLs do or do not export the event channel and
// kernel transaction functions: bound by name, a missing one is refused with 105 and never
// called, so a 5.2 system makes no transaction and its event logs report no channel paths while
// their backup goes on; where the DLLs export them the build uses them as the newer one does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kclientctx.h"
#include "kevtlogobjimp.h"
#include "kfiledescriptor.h"
#include "ksysobjctx.h"
#include "ktransaction.h"
#include "registry_text.h"
#include "sup++/kerror.h"
#include "vam_fixture.h"
#include "vam_modes.h"
#include "vam_objects.h"
#include "w32sim/ktm.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;
using vam_test::Thrown;

constexpr char kLogKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The DLLs of the two functions' groups, as a system that has them lists them.
const char kTransactionDll[] =
    "[C:\\Windows\\System32\\ktmw32.dll]\nexport=CreateTransaction\nexport=CommitTransaction\n";
const char kChannelDll[] =
    "[C:\\Windows\\System32\\wevtapi.dll]\nexport=EvtOpenChannelConfig\n"
    "export=EvtGetChannelConfigProperty\nexport=EvtClose\n";

std::string Text(KB::KString const& text) {
  char const* bytes = static_cast<char const*>(text);
  return bytes != nullptr ? bytes : "";
}

struct WorldRow {
  char const* name;
  bool exported;
};

class MissingFunctionsTest : public VamTest, public ::testing::WithParamInterface<WorldRow> {
 protected:
  std::string WorldVersion() const override {
    return "[version]\nmajor=5\nminor=2\nbuild=3790\nplatform=2\nproduct=3\n";
  }
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    std::string modules = VolumeModules();
    if (GetParam().exported) modules += std::string(kTransactionDll) + kChannelDll;
    return {
        {"modules", modules},
        {"drives", "[drives]\nC=c\n"},
        {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
        {"registry", registry_text::Key(kLogKey) +
                         registry_text::Key(std::string(kLogKey) + "\\Application",
                                            {registry_text::Text("File", u"C:\\Logs\\App.evt")})}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(fresh_world::Environment::Folder() / "c");
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
  }
  void TearDown() override {
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    VamTest::TearDown();
  }

  std::unique_ptr<vam::KManager> manager_;
};

TEST_P(MissingFunctionsTest, ATransactionIsMadeOnlyWhereTheSystemHasThem) {
  const uint64_t creates = W32SimCallCount("CreateTransaction");
  {
    vam::KTransaction transaction;
    if (GetParam().exported) {
      EXPECT_NE(static_cast<HANDLE>(transaction), INVALID_HANDLE_VALUE);
      EXPECT_EQ(W32SimOpenTransactionCount(), 1u);
      EXPECT_EQ(W32SimCallCount("CreateTransaction"), creates + 1);
    } else {
      const KB::KError error = Thrown([&] { static_cast<void>(static_cast<HANDLE>(transaction)); });
      EXPECT_EQ(error.GetCcode(), SVC_NOT_SUPPORTED);
      EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
      EXPECT_STREQ(error.GetFunction(), "KTransaction::operator void *const ");
      EXPECT_FALSE(transaction.Exists());
      EXPECT_EQ(W32SimCallCount("CreateTransaction"), creates);
    }
    EXPECT_EQ(StatusOf([&] { transaction.Commit(); }), SVC_OK);
  }
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
}

TEST_P(MissingFunctionsTest, TheEventLogsReportTheirPathsOnlyWhereTheSystemHasChannels) {
  vam::ObjectEntry entry;
  vam::KEvtLogObjImp logs(manager_.get(), nullptr, entry, KB::KString("Event Logs"));
  const uint64_t opens = W32SimCallCount("EvtOpenChannelConfig");
  KB::KString path("left");
  EXPECT_EQ(StatusOf([&] { logs.GetEventHivePath(KB::KString("Application"), path); }), SVC_OK);
  EXPECT_EQ(Text(path), GetParam().exported ? "C:\\Logs\\App.evt" : "");
  EXPECT_EQ(W32SimCallCount("EvtOpenChannelConfig"), opens + (GetParam().exported ? 1 : 0));
  vam::KClientCtx client(manager_.get(), 0);
  client.InitializeForBackup({&logs});
  std::unique_ptr<vam::KSysObjCtx> context = logs.CreateObjectCtx(&client, nullptr);
  EXPECT_EQ(StatusOf([&] { logs.BackupBegin(context.get()); }), SVC_OK);
  std::vector<std::string> files;
  for (auto const& descriptor : context->GetBackupList()) {
    files.push_back(Text(descriptor->GetPath()) + "|" + Text(descriptor->GetFileSpec()));
  }
  EXPECT_EQ(files, GetParam().exported ? std::vector<std::string>{"C:\\Logs\\|App.evt"}
                                       : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Worlds, MissingFunctionsTest,
                         ::testing::Values(WorldRow{"A52System", false},
                                           WorldRow{"DllsExportingThem", true}),
                         [](::testing::TestParamInfo<WorldRow> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
