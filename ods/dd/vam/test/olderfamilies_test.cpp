// The object families of the build for the older shadow-copy interface: the replication
// service and BurFlags left alone in disaster-recovery mode, the COM+ import of a 5.1 system
// outside it only, the system recovery restore refused outside it and written onto the restored
// boot drive without a transaction inside it, an event-log object without channels, and the
// system files without the machine key store. Windows PE alone decides none of these here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kasrobjimp.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kcomobjimp.h"
#include "kevtlogobjimp.h"
#include "kfrsobjimp.h"
#include "kglobal.h"
#include "kheadermanager.h"
#include "ksysobjctx.h"
#include "ksysobjtables.h"
#include "kvssobjctx.h"
#include "osux_fixture.h"
#include "registry_text.h"
#include "sup++/kglobalapi.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/svcctl.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_memory_io.h"
#include "vam_modes.h"
#include "vam_objects.h"
#include "w32sim/ktm.h"
#include "w32sim/system.h"
#include "w32sim/world.h"

namespace fs = std::filesystem;

namespace {

// Registering at namespace scope runs before main starts the tests, and googletest takes ownership
// of the environment, so nothing here deletes it. The pointer itself is not read again, hence
// maybe_unused.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::kEveryMarks;
using vam_test::MarksName;
using vam_test::RecoveryMarks;
using vam_test::SetRecoveryMarks;
using vam_test::StatusOf;
using vam_test::Thrown;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so comparing the result with a nonempty text also proves that the file is there.
std::string FileText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path Folder(char const* name) {
  return fresh_world::Environment::Folder() / name;
}

// A std::string must not be built from a null pointer, so a string without bytes becomes the empty
// text here.
std::string Text(KB::KString const& text) {
  char const* bytes = static_cast<char const*>(text);
  return bytes != nullptr ? bytes : "";
}

// A world of version 5.1 with the recovery questions the row asks; a manager of the test's own
// tree.
class OlderFamilyTest : public VamTest, public ::testing::WithParamInterface<RecoveryMarks> {
 protected:
  std::string WorldVersion() const override {
    return "[version]\nmajor=5\nminor=1\nbuild=2600\nplatform=2\nproduct=1\n";
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // manager would be built on a world that was not fully set up.
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<vam::KManager>(nullptr, vam_test::MakeNamedRoot);
    manager_->Initialize();
  }
  void TearDown() override {
    // The manager goes first, while the world and the recovery mode it ran under still stand.
    // MadeRoot lives outside the fixture, so it is set back to null; otherwise the next test could
    // start with a pointer left by this one.
    manager_.reset();
    vam_test::MadeRoot() = nullptr;
    vam_test::ClearDrMode();
    VamTest::TearDown();
  }
  // A bundle of the one file at `path` (a world path below the folder `file`), the file then
  // removed.
  static std::vector<uint8_t> SavedAndRemoved(fs::path const& file, char const* path,
                                              char const* text) {
    // `file` and `path` name the same file in two ways: `file` is where the test's own file system
    // keeps it, `path` is what the world calls it, such as c/boot.ini and C:\boot.ini. A caller
    // must keep the two in step.
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before SaveFile reads it.
    std::ofstream(file, std::ios::binary) << text;
    const vam_bundle::Saved saved = vam_bundle::SaveFile(KB::KString(path));
    // With the source gone, a file found after a restore can only have come from the bundle.
    fs::remove(file);
    vam_bundle::BundleWriter writer;
    writer.File(0, saved, path);
    return writer.End();
  }
  // The context's stream reads the bundle.
  void Open(vam::KSysObjCtx* context, std::vector<uint8_t> const& bundle) {
    // The pointer is kept so that a test can compare readAt with the stream afterwards; the tests
    // do so while the context is still alive.
    io_ = new vam_memory_io::MemoryIo;
    io_->stream = bundle;
    context->GetBundleManager().OpenStream(
        context, &record_, 0, new vam::KHeaderManager(io_, "KHeaderManager"), false, false);
  }

  std::unique_ptr<vam::KManager> manager_;
  vam_memory_io::MemoryIo* io_ = nullptr;
  // Zeroed, and a member rather than a local of Open, because OpenStream is handed its address and
  // the record must still exist once Open has returned.
  _tagODSOBJECT record_{};
};

// ---- The replication service ----

class OlderFrsTest : public OlderFamilyTest {
 protected:
  // The Backup/Restore slash belongs to the key's name, since registry paths are split at
  // backslashes. The key is there without a BurFlags value, so BurFlags() gives -1 until something
  // writes one.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"services", "[ntfrs]\nstate=stopped\n"},
            {"registry",
             "[key]\npath=HKEY_LOCAL_MACHINE\\\\System\\\\CurrentControlSet\\\\Services\\\\NtFrs"
             "\\\\Parameters\\\\Backup/Restore\\\\Process at Startup\n"}};
  }
  // The state starts at 0, so a failed query is reported by the expectation and does not hand back
  // an undefined number.
  static uint32_t State() {
    uint32_t state = 0;
    EXPECT_EQ(SvcGetServiceStatus(nullptr, vam::KFrsObjImp::kService, &state), SVC_OK);
    return state;
  }
  // BurFlags as the service will read it; -1 while there is none.
  static int64_t BurFlags() {
    // A missing key and a missing value both end in the catch. The 64-bit result keeps -1 apart
    // from every DWORD: a stored 0xFFFFFFFF would come back as 4294967295.
    try {
      KB::KRegistry key;
      key.Open(HKEY_LOCAL_MACHINE, KB::KString(vam::KFrsObjImp::kBurFlagsKey), 0, 0x20019);
      return static_cast<int64_t>(key.GetValueDWORD(KB::KString(vam::KFrsObjImp::kBurFlags)));
    } catch (KB::KError const&) {
      return -1;
    }
  }
};

TEST_P(OlderFrsTest, OnlyTheRunningSystemStopsNtfrsAndMarksBurFlags) {
  // The world begins with the service stopped. It is started first so that a stop can be seen, and
  // so that disaster-recovery mode has a running service to leave alone.
  ASSERT_EQ(SvcStartService(nullptr, vam::KFrsObjImp::kService), SVC_OK);
  SetRecoveryMarks(GetParam());
  vam::ObjectEntry entry;
  vam::KFrsObjImp frs(manager_.get(), nullptr, entry, KB::KString("FRS"));
  // The expectation uses drMode and ignores winpe, so a row with winpe alone must behave like the
  // running system.
  const bool running = !GetParam().drMode;
  EXPECT_EQ(StatusOf([&] { frs.StopFrs(); }), SVC_OK);
  // Both modes return SVC_OK, so the status cannot tell a stop from a skipped one; the service's
  // state can.
  EXPECT_EQ(State(),
            running ? uint32_t{SVC_SERVICE_STATE_STOPPED} : uint32_t{SVC_SERVICE_STATE_RUNNING});
  EXPECT_EQ(StatusOf([&] { frs.MarkBurFlagsNonAuthoritative(); }), SVC_OK);
  EXPECT_EQ(BurFlags(), running ? int64_t{vam::KFrsObjImp::kBurFlagsNonAuthoritative} : -1);
  // Outside disaster recovery this brings the stopped service back. Inside it the service has been
  // running since the start of the test, and the call must still succeed.
  EXPECT_EQ(StatusOf([&] { frs.StartFrs(); }), SVC_OK);
  EXPECT_EQ(State(), uint32_t{SVC_SERVICE_STATE_RUNNING});
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderFrsTest, ::testing::ValuesIn(kEveryMarks), MarksName);

// ---- COM+ ----

class OlderComTest : public OlderFamilyTest {
 protected:
  // The catalog's database path lies on C:, whose files the world keeps in the folder c. This is
  // the file the test writes and later reads back.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"complus", "[catalog]\ndatabase=C:\\\\Windows\\\\Registration\\\\R1.clb\n"}};
  }
};

TEST_P(OlderComTest, A51SystemImportsTheRestoredCopyOnlyOutsideDisasterRecovery) {
  const fs::path database = Folder("c/Windows/Registration/R1.clb");
  fs::create_directories(database.parent_path());
  // The live and the saved text differ, so the content at the end tells which copy won.
  std::ofstream(database, std::ios::binary) << "the live registrations";
  const std::vector<uint8_t> bundle = SavedAndRemoved(
      Folder("c/Windows/repair/backup/bootablesystemstate/ComRegistrationDatabase/ComRegDb.bak"),
      "C:\\Windows\\repair\\backup\\bootablesystemstate\\ComRegistrationDatabase\\ComRegDb.bak",
      "the saved registrations");
  SetRecoveryMarks(GetParam());
  if (GetParam().winpe) {
    // The drive is mapped to itself, so under Windows PE the restored file keeps the path it was
    // saved from.
    SvcGetGlobal()->GetWinpeUtil().AddWinpeRestoreMap(KB::KString("C:\\"), KB::KString("C:\\"));
  }
  vam_test::QuietObject<vam::KComObjImp> com(manager_.get(), nullptr, KB::KString("COM+ REGDB"),
                                             KB::KWinUtil::KWinGuid(), "KComObjImp");
  vam::KClientCtx client(manager_.get(), 0);
  client.InitializeForRestore_Stage1({});
  vam::KVssObjCtx context(&client, &com, KB::KWinUtil::KWinGuid());
  // The stream has to be open before RestoreFiles, which takes the saved copy from it.
  Open(&context, bundle);
  // Leaving out the import is a success and not an error, so every row expects SVC_OK here.
  EXPECT_EQ(StatusOf([&] { com.RestoreFiles(&context, 0, 2); }), SVC_OK);
  const bool imports = !GetParam().drMode;
  EXPECT_EQ(FileText(database), imports ? "the saved registrations" : "the live registrations");
  // The complus file starts without a restored= entry. Checking it besides the database shows that
  // the catalog took part, which a plain copy over R1.clb would not.
  EXPECT_EQ(FileText(Folder("complus")).find("restored=") != std::string::npos, imports);
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderComTest, ::testing::ValuesIn(kEveryMarks), MarksName);

// ---- System recovery ----

class OlderAsrTest : public OlderFamilyTest {
 protected:
  // C: is the drive boot.ini was saved from and E: the restored boot drive. Two volumes are needed
  // to tell a redirected restore from one that goes back to the old place.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"drives", "[drives]\nC=c\nE=e\n"},
            {"volumeset",
             "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"
             "[{e0000000-0000-0000-0000-00000000000e}]\nletter=E\n"},
            {"registry",
             registry_text::Key(
                 "HKEY_LOCAL_MACHINE\\SYSTEM\\Setup",
                 {registry_text::Text("SystemPartition", u"\\Device\\HarddiskVolume1")}) +
                 registry_text::Key(
                     "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager")}};
  }
};

TEST_P(OlderAsrTest, OnlyDisasterRecoveryRestoresOntoTheRestoredBootDriveWithoutATransaction) {
  // SavedAndRemoved makes the folder c on its way, but nothing else in this test makes e.
  fs::create_directories(Folder("e"));
  const std::vector<uint8_t> bundle =
      SavedAndRemoved(Folder("c/boot.ini"), "C:\\boot.ini", "[boot loader]");
  SetRecoveryMarks(GetParam());
  KB::KWinpeUtil& winpe = SvcGetGlobal()->GetWinpeUtil();
  // The boot drive and its map are set in every row, so a refusal outside disaster recovery cannot
  // be blamed on a missing target.
  winpe.SetRestoredBootDrive(KB::KString("E:\\"));
  winpe.AddWinpeRestoreMap(KB::KString("E:\\"), KB::KString("E:\\"));
  vam::ObjectEntry entry;
  vam::KAsrObjImp asr(manager_.get(), nullptr, entry, KB::KString("Automated System Recovery"));
  vam::KClientCtx client(manager_.get(), 0);
  client.InitializeForRestore_Stage1({&asr});
  std::unique_ptr<vam::KSysObjCtx> context = asr.CreateObjectCtx(&client, nullptr);
  Open(context.get(), bundle);
  EXPECT_EQ(asr.IsBound(), GetParam().drMode);
  if (GetParam().drMode) {
    EXPECT_EQ(StatusOf([&] { asr.RestoreObject(context.get()); }), SVC_OK);
    EXPECT_EQ(FileText(Folder("e/boot.ini")), "[boot loader]");
    // Reading stops exactly at the end of the stream: the restore has used up the whole bundle.
    EXPECT_EQ(io_->readAt, io_->stream.size());
  } else {
    osux_fixture::TraceCapture trace;
    const KB::KError error = Thrown([&] { asr.RestoreObject(context.get()); });
    EXPECT_EQ(error.GetCcode(), vam::KAsrObjImp::kStatusRestoreOutsideWinpe);
    // The error's line, file, function and mask are fixed here, so a change in where it is raised
    // fails the test even if the refusal stays the same.
    EXPECT_EQ(error.GetLine(), 336u);
    EXPECT_NE(std::strstr(error.GetFile(), "kasrobjimp"), nullptr) << error.GetFile();
    EXPECT_STREQ(error.GetFunction(), "KAsrObjImp::RestoreFiles");
    EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
    // The refusal comes before the first byte is read, so the stream has not moved and nothing was
    // written to E:.
    EXPECT_EQ(io_->readAt, 0u);
    EXPECT_FALSE(fs::exists(Folder("e/boot.ini")));
  }
  // boot.ini was removed from C: after saving, so finding it there again would mean that the
  // restore ignored the boot drive.
  EXPECT_FALSE(fs::exists(Folder("c/boot.ini")));
  EXPECT_EQ(W32SimOpenTransactionCount(), 0u);
  context.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderAsrTest, ::testing::ValuesIn(kEveryMarks), MarksName);

// ---- Event logs ----

class OlderEventLogTest : public OlderFamilyTest {
 protected:
  // The two log keys exist but hold no values. The empty backup list at the end is therefore not
  // due to a world without logs.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"registry",
             registry_text::Key("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog"
                                "\\Application") +
                 registry_text::Key(
                     "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System")}};
  }
};

// Without channels a log has no file to ask for, and the object's begin adds nothing of its own.
TEST_P(OlderEventLogTest, NoChannelIsAskedAndTheBeginAddsNoLogFile) {
  SetRecoveryMarks(GetParam());
  vam::ObjectEntry entry;
  vam::KEvtLogObjImp logs(manager_.get(), nullptr, entry, KB::KString("Event Logs"));
  osux_fixture::TraceCapture trace;
  KB::KString path("left");
  const KB::KError error = Thrown([&] { logs.GetEventHivePath(KB::KString("Application"), path); });
  EXPECT_EQ(error.GetCcode(), SVC_NOT_SUPPORTED);
  EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
  EXPECT_EQ(error.GetLine(), 53u);
  EXPECT_NE(std::strstr(error.GetFile(), "kevtlogobjimp"), nullptr) << error.GetFile();
  EXPECT_STREQ(error.GetFunction(), "KEvtLogObjImp::GetEventHivePath");
  EXPECT_EQ(static_cast<uint32_t>(error.GetMessageMask()), vam::kTraceCritical);
  EXPECT_FALSE(trace.Texts(vam::kTraceCritical).empty());
  vam::KClientCtx client(nullptr, 0);
  vam::KSysObjCtx context(&client, &logs);
  EXPECT_EQ(StatusOf([&] { logs.BackupBegin(&context); }), SVC_OK);
  // A fresh context has no other source of entries in this test, so an empty list means that
  // BackupBegin put none there.
  EXPECT_TRUE(context.GetBackupList().empty());
}

// The fixture is parameterized through its base, so the suite needs a parameter even though one
// default row is enough.
INSTANTIATE_TEST_SUITE_P(Modes, OlderEventLogTest, ::testing::Values(RecoveryMarks{}), MarksName);

// ---- System files ----

class OlderSystemFilesTest : public OlderFamilyTest {};

TEST_P(OlderSystemFilesTest, NineFoldersInTableOrderAndNoneBelowTheMachineKeyStore) {
  auto const& rows = manager_->Tables().ExtraFiles();
  // This has to be an ASSERT, because the rows are indexed up to 8 below.
  ASSERT_EQ(rows.size(), 9u);
  // The table is expected to hold directories with their macros already replaced, so the expected
  // ones go through the same expansion before comparing.
  const auto expanded = [](char const* directory) {
    return Text(KB::KWinUtil::ExpandEnvironmentMacros(KB::KString(directory)));
  };
  // The first row, the one that follows the place of the newer build's key store, the last.
  const struct {
    size_t row;
    char const* directory;
    char const* specification;
    bool subdirectories;
  } expected[] = {{0, "%windir%\\system32", "Perf*.dat", false},
                  {3, "%SystemRoot%\\System32\\Microsoft\\Protect", "*", true},
                  {8, "%windir%\\tasks", "*", false}};
  for (auto const& row : expected) {
    // The trace adds the row number to a failure, as the three rows share the same expectations.
    SCOPED_TRACE(row.row);
    EXPECT_EQ(Text(rows[row.row].directory), expanded(row.directory));
    EXPECT_EQ(Text(rows[row.row].specification), row.specification);
    EXPECT_EQ(rows[row.row].subdirectories, row.subdirectories);
  }
  const std::string keyStore = expanded("%ProgramData%\\Microsoft\\Crypto\\RSA\\MachineKeys");
  for (vam::KExtraFile const& row : rows) {
    // rfind with position 0 looks at the start of the text alone: it gives 0 for the key store
    // itself or a path below it, and npos for a path that merely contains it further on. The
    // comparison minds letter case.
    EXPECT_NE(Text(row.directory).rfind(keyStore, 0), 0u) << Text(row.directory);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OlderSystemFilesTest, ::testing::Values(RecoveryMarks{}),
                         MarksName);

}  // namespace
