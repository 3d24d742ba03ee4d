// The Exchange database objects over the world's Exchange writer, management shell and database
// checker: the readiness checks of a backup by its type and the database's backup times, the
// descriptors an incremental backup takes, the snapshot's consistency check by the checker's
// answers; a restore's target by the record's kind (the shell asked what and in which order),
// the writer's targets and options, the clearing of old files only in folders a restore may
// clear, and where restored files go.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kexcmbdbobjimp.h"
#include "kexcobjctx.h"
#include "kexcpubfolderdbobjimp.h"
#include "kfiledescriptor.h"
#include "kheadermanager.h"
#include "kvamheader.h"
#include "kwriter.h"
#include "mgd/kpowershell.h"
#include "mgddriver.h"
#include "ods++/kvamheader.h"
#include "ods/classdrv.h"
#include "osux_fixture.h"
#include "sup/bytes.h"
#include "vam_bundlewriter.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/chksgfiles.h"
#include "w32sim/exchangeshell.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

namespace fs = std::filesystem;

using vam_test::HasLine;
using vam_test::StatusOf;
using vam_test::WriterSection;

// Registering happens while statics are initialized, so the environment is in place before the
// first test runs. Nothing reads the pointer, and GoogleTest owns the object behind it.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

constexpr char kWriterId[] = "{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";
constexpr char kInstance[] = "{11111111-0000-0000-0000-0000000000e1}";
// Written without braces, because this exact text is the component's name, the identity the shell
// is asked for and the GUID compared with the context's target. kMetadata spells the same digits
// out by hand, so a change here must be made there too.
constexpr char kGuid[] = "0a0b0c0d-0000-1111-2222-333333333333";
// Belongs to DB2 where a test adds that database. Put over DB1's own GUID, it makes a lookup by
// kGuid find nothing.
constexpr char kOtherGuid[] = "0f0f0f0f-0000-1111-2222-444444444444";
constexpr uint32_t kBadArgument = 36;

// The metadata the writer stored with DB1's component at its backup.
const char kMetadata[] =
    "<BACKUP_METADATA><EDB_LOCATION_ORIGINAL>C:\\\\ExchDB\\\\DB1</EDB_LOCATION_ORIGINAL>"
    "<EDB_FILENAME_ORIGINAL>DB1.edb</EDB_FILENAME_ORIGINAL>"
    "<LOG_PATH_ORIGINAL>C:\\\\ExchDB\\\\DB1\\\\Logs</LOG_PATH_ORIGINAL>"
    "<LOG_BASE_NAME>E00</LOG_BASE_NAME><DATABASE_NAME>DB1</DATABASE_NAME>"
    "<DATABASE_GUID>0a0b0c0d-0000-1111-2222-333333333333</DATABASE_GUID></BACKUP_METADATA>";

// Two other databases' components, the first without metadata, then DB1's with its files and
// its two subcomponents.
std::string Components() {
  // The order is relied on by index: 0 is the component without metadata, 1 is DB2's, 2 is DB1's
  // database, 3 its File and 4 its Logs. Backup binds from index 2 to the end and another test
  // takes index 3 as File. Backslashes and tabs are written escaped here, as the world file's text
  // has them, and come back single in the records the tests compare.
  return std::string(
             "[component]\ntype=1\nlogicalPath=Microsoft Exchange Server\\\\Microsoft "
             "Information Store\\\\EX1\nname=no-metadata\ncaption=Bare\nselectable=yes\n"
             "[component]\ntype=1\nlogicalPath=Microsoft Exchange Server\\\\Microsoft "
             "Information Store\\\\EX1\nname=db2-guid\ncaption=DB2\nselectable=yes\n"
             "backupMetadata=<M><DATABASE_NAME>DB2</DATABASE_NAME></M>\n") +
         std::string(
             "[component]\ntype=1\nlogicalPath=Microsoft Exchange Server\\\\Microsoft Information "
             "Store\\\\EX1\nname=") +
         kGuid + "\ncaption=DB1\nselectable=yes\nbackupMetadata=" + kMetadata +
         "\ndatabase=C:\\\\ExchDB\\\\DB1\\tDB1.edb\\tno\\t0\n"
         "log=C:\\\\ExchDB\\\\DB1\\\\Logs\\tE00*.LOG\\tno\\t0\n"
         "log=C:\\\\ExchDB\\\\DB1\\\\Logs\\tE00.chk\\tno\\t0\n"
         "[component]\ntype=2\nlogicalPath=Microsoft Exchange Server\\\\Microsoft Information "
         "Store\\\\EX1\\\\" +
         kGuid +
         "\nname=File\nselectable=no\nfile=C:\\\\ExchDB\\\\DB1\\tDB1.edb\\tno\\t0\n"
         "[component]\ntype=2\nlogicalPath=Microsoft Exchange Server\\\\Microsoft Information "
         "Store\\\\EX1\\\\" +
         kGuid + "\nname=Logs\nselectable=no\nfile=C:\\\\ExchDB\\\\DB1\\\\Logs\\t*\\tno\\t0\n";
}

KB::KWinUtil::KWinGuid Id(char const* text) {
  return KB::KWinUtil::KWinGuid(KB::KString(text));
}

vam::ObjectEntry Entry(char const* className, uint32_t bundleType) {
  vam::ObjectEntry entry;
  entry.writerId = Id(kWriterId);
  entry.bundleType = bundleType;
  entry.className = className;
  return entry;
}

// Only text closed by a line feed becomes a line: "a\n\nb" gives "a" and an empty line, and the
// unfinished "b" is dropped. Callers lean on this to lose whatever a filled buffer holds after its
// last line feed, such as a NUL.
std::vector<std::string> SplitLines(std::string const& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// The first call passes no buffer and only asks for the size; the second fills a string of that
// size. The log runs on until it is cleared, so tests clear it just before the step whose commands
// they compare.
std::vector<std::string> CommandLog() {
  std::string text(W32SimExchangeCommandLog(nullptr, 0), '\0');
  W32SimExchangeCommandLog(text.data(), static_cast<DWORD>(text.size()));
  return SplitLines(text);
}

// Read by the same two calls as the command log. Tests do not clear this record; they note its
// size before a step and look only at the lines from that index on.
std::vector<std::string> CheckerRecord() {
  std::string text(W32SimDatabaseCheckerRecord(nullptr, 0), '\0');
  W32SimDatabaseCheckerRecord(text.data(), static_cast<DWORD>(text.size()));
  return SplitLines(text);
}

// What the world's writers were told at a restore.
std::vector<std::string> RestoreRecord() {
  // The buffer starts zeroed and is read as a C string, so the record has to stay shorter than
  // these 65536 bytes. Like the checker's record it is compared from a size noted earlier.
  std::vector<char> buffer(1 << 16);
  W32SimVssRestoreRecord(buffer.data(), static_cast<DWORD>(buffer.size()));
  return SplitLines(buffer.data());
}

std::string Property(char const* database, char const* name) {
  // Zeroed first, so a property for which nothing is written reads as an empty string.
  char text[512] = {};
  W32SimExchangeDatabaseProperty(database, name, text, sizeof text);
  return text;
}

std::string Of(KB::KString const& text) {
  return static_cast<char const*>(text);
}

// What an instance of the data stream's kind heard announced: "type path owner" per filter.
struct Announced {
  std::mutex mutex;
  std::vector<std::string> lines;
};
// The entry function gets no pointer of the test's own, so the place to write to is global. It
// must be set before a filter can be announced and may be cleared only after the instance has
// stopped.
Announced* g_announced = nullptr;

// Start and stop answer by moving the instance to the matching load state. An added filter is
// noted, and every other command is reported as not handled.
uint32_t DataStreamEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case IOCMD_ODS_ADD_FILTER: {
      const std::lock_guard<std::mutex> hold(g_announced->mutex);
      // The three arguments are read by position, each through its own member of the value: a
      // number, a text and a handle. A recursive exclude of DB1's folder is noted as "6
      // C:\ExchDB\DB1\* " followed by the owner's handle in decimal.
      g_announced->lines.push_back(std::to_string(arguments[0].value.u32) + " " +
                                   arguments[1].value.text + " " +
                                   std::to_string(arguments[2].value.handle));
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

// The mailbox object whose descriptor step only notes the descriptors it is given.
class RecordingMailbox : public vam::KExcMBDBObjImp {
 public:
  explicit RecordingMailbox(vam::KManager* manager)
      : KExcMBDBObjImp(manager, nullptr, Entry("KExcMBDBObjImp", 30), KB::KString("DB1")) {}
  // Takes the place of the base class's step, so BackupComponent can be run to see which
  // descriptors it passes on without a file being backed up.
  void ProcessDescriptor(vam::KSysObjCtx*, vam::KFileDescriptor const& descriptor) override {
    seen_.push_back(Of(descriptor.GetFileSpec()));
  }
  // The fixture keeps one object for the whole test, so this grows over the cases of a loop unless
  // the test clears it.
  std::vector<std::string> seen_;
};

// Holds one Exchange server with the mailbox database DB1, a running manager and one mailbox
// object. Backup, or RestoreContext in the restore fixture, then makes a client and a context
// around that object. Tests that loop over cases keep the object and replace the other two, the
// context first because it was made for the client.
class ExcObjImpTest : public VamTest {
 protected:
  // The values depend on one another: the machine's name and domain give the EX1.corp.test a new
  // database is made on, C is the drive all of DB1's folders are on, and the checker's database
  // has the log folder and file name the writer's component lists.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"identity", "[machine]\nname=EX1\ndnsDomain=corp.test\n"},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", WriterSection(kInstance, kWriterId, "Microsoft Exchange Writer",
                                  "instanceName=Exchange Information Store\n") +
                        Components()},
            {"chksgfiles", "[database]\nlogFolder=C:\\\\ExchDB\\\\DB1\\\\Logs\nedb=DB1.edb\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // rest would run on a world that was not opened.
    if (HasFatalFailure()) return;
    // The folder given is the data path: a database added or made without paths of its own lands
    // below it, as DB2 does in C:\ExchDB\DB2 and DB9 in C:\ExchDB\DB9.
    ASSERT_EQ(W32SimExchangeSetServer(nullptr, nullptr, "C:\\ExchDB"), 0u);
    ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB1", kGuid), 0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "LogFolderPath", "C:\\ExchDB\\DB1\\Logs"),
              0u);
    // A restore into a database without this setting is refused with 5126, so it is on by default
    // and switched off by the one case that wants the refusal.
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "AllowFileRestore", "True"), 0u);
    ASSERT_EQ(W32SimAddDatabaseChecker(), 0u);
    for (char const* folder : {"ExchDB/DB1/Logs"}) fs::create_directories(Live(folder));
    driver_ = std::make_unique<mgd_test::KMgdDriver>();
    driver_->Load();
    ASSERT_NO_FATAL_FAILURE(StartManager());
    manager_ = Manager();
    object_ = std::make_unique<RecordingMailbox>(manager_);
  }
  // Runs against the order of creation: the context goes before the client and the object it was
  // made from, and the driver is unloaded only when none of them is left. The driver may be null
  // here because SetUp can stop before making it.
  void TearDown() override {
    context_.reset();
    client_.reset();
    object_.reset();
    if (driver_ != nullptr) driver_->Unload();
    driver_.reset();
    VamTest::TearDown();
  }
  // Turns a path below the world's C: into the host's path for it: "ExchDB/DB1" becomes the folder
  // "c/ExchDB/DB1" in the environment's folder. The argument uses forward slashes and has no
  // drive.
  static fs::path Live(std::string const& relative) {
    return fs::path(fresh_world::Environment::Folder()) / "c" / relative;
  }
  // Makes the missing folders, then writes the file with its own relative path as its content.
  // That lets a test that restores files tell from the content where each one came from.
  static void Touch(std::string const& relative) {
    fs::create_directories(Live(relative).parent_path());
    std::ofstream(Live(relative)) << relative;
  }
  // A backup of the job's mode word (0 full, 0x400 incremental, 0x800 differential, 0x1000
  // copy): the object bound to DB1's three components, its context made for the task.
  void Backup(uint32_t mode) {
    // The object outlives the case before, so its binding to that case's components is dropped
    // before it is bound to the new client's.
    object_->Unbind();
    _tagODSTSK* task = NewTask(vam::kJobClassBackup, mode);
    ASSERT_NE(task, nullptr);
    // Assigning here destroys the client of the case before. A context made for that client must
    // be gone by then, which is why the looping tests reset context_ before they call Backup.
    client_ = std::make_unique<vam::KClientCtx>(manager_, OdsClsGetTaskHandle(task));
    client_->InitializeForBackup({object_.get()});
    ASSERT_EQ(client_->GetWriters().size(), 1u);
    writer_ = client_->GetWriters()[0].get();
    ASSERT_EQ(writer_->GetComponents().size(), 5u);
    // The container binds the object to DB1's component and its two subcomponents.
    const auto& all = writer_->GetComponents();
    // Skips the component without metadata and DB2's, which stand at 0 and 1, and passes the
    // remaining three.
    object_->Bind(Id(kInstance), std::vector<vam::KComponentRef>(all.begin() + 2, all.end()));
    MakeContext(task);
  }
  void MakeContext(_tagODSTSK* task) {
    std::unique_ptr<vam::KSysObjCtx> made = object_->CreateObjectCtx(client_.get(), task);
    // The object hands out its context as the base type. Were it not an Exchange context, the cast
    // would give null and the assertion below would stop the test before it reads the target
    // fields.
    context_.reset(dynamic_cast<vam::KExcObjCtx*>(made.release()));
    ASSERT_NE(context_, nullptr);
  }
  // DB1's database component.
  vam::KComponentRef Database() const {
    for (vam::KComponentRef const& component : writer_->GetComponents()) {
      if (component->GetName() == kGuid) return component;
    }
    // A function that returns a value cannot use a fatal assertion, so the failure is only
    // recorded and the first component returned to let the caller finish.
    ADD_FAILURE() << "no component of DB1";
    return writer_->GetComponents().at(0);
  }

  std::unique_ptr<mgd_test::KMgdDriver> driver_;
  vam::KManager* manager_ = nullptr;
  std::unique_ptr<RecordingMailbox> object_;
  std::unique_ptr<vam::KClientCtx> client_;
  vam::KWriter* writer_ = nullptr;
  std::unique_ptr<vam::KExcObjCtx> context_;
};

// ---- Backup ----

TEST_F(ExcObjImpTest, TheObjectOptionsFollowTheBackupType) {
  // The option bits are not the mode bits: a full backup's mode 0 gives 0x100, a differential's
  // 0x800 gives 0x200, a copy's 0x1000 gives none, and only the incremental's 0x400 stays as it
  // is.
  const struct {
    uint32_t mode;
    uint32_t options;
  } cases[] = {{0, 0x100}, {0x400, 0x400}, {0x800, 0x200}, {0x1000, 0}};
  for (auto const& c : cases) {
    _tagODSTSK* task = NewTask(vam::kJobClassBackup, c.mode);
    vam::KClientCtx client(manager_, OdsClsGetTaskHandle(task));
    EXPECT_EQ(object_->GetObjectOptions(&client), c.options) << c.mode;
  }
}

TEST_F(ExcObjImpTest, ABackupIsReadiedByItsTypeAndTheDatabasesBackupTimes) {
  Announced announced;
  g_announced = &announced;
  SVC_HANDLE stream = 0;
  ASSERT_EQ(SvcAllocateVirtualInstance(0, "stream", 0x500, 0, DataStreamEntry, &stream), SVC_OK);
  ASSERT_EQ(SvcStartInstance(stream, 0), SVC_OK);
  // The times are compared as numbers. A differential with full 300, differential 200 and
  // incremental 400 is refused with 5136, because the incremental came after both. With
  // differential 500 it passes, and so it does with incremental 200, which is older than the full
  // one. Circular logging refuses both partial types with 5127 even though a full backup exists.
  // Without a full backup they get 5138, whatever the other times are. Full and copy backups need
  // none of these times.
  const struct {
    char const* what;
    uint32_t mode;
    char const* circular;
    char const* full;
    char const* differential;
    char const* incremental;
    char const* copy;
    uint32_t status;
  } cases[] = {
      {"incremental, circular logging", 0x400, "True", "300", "", "", "", 5127},
      {"differential, circular logging", 0x800, "True", "300", "", "", "", 5127},
      {"full, circular logging", 0, "True", "", "", "", "", 0},
      {"copy, no full backup", 0x1000, "False", "", "", "", "", 0},
      {"differential after an incremental", 0x800, "False", "300", "200", "400", "100", 5136},
      {"differential, older incremental", 0x800, "False", "300", "", "200", "", 0},
      {"differential, newer differential", 0x800, "False", "300", "500", "400", "", 0},
      {"incremental after an incremental", 0x400, "False", "300", "", "400", "", 0},
      {"incremental, no full backup", 0x400, "False", "", "100", "200", "300", 5138},
      {"differential, no full backup", 0x800, "False", "", "", "", "", 5138},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "CircularLoggingEnabled", c.circular), 0u);
    // An empty column is passed as null, which takes the property away. Otherwise the full
    // backup's 300 from an earlier case would still be there when the cases without a full backup
    // run.
    for (auto const& [name, value] :
         {std::pair{"LastFullBackup", c.full}, std::pair{"LastDifferentialBackup", c.differential},
          std::pair{"LastIncrementalBackup", c.incremental}, std::pair{"LastCopyBackup", c.copy}}) {
      ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", name, *value == '\0' ? nullptr : value),
                0u);
    }
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(Backup(c.mode));
    // Clears what making the client and the context may have logged, so that the comparison below
    // sees the readiness check alone.
    ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange));
    announced.lines.clear();
    EXPECT_EQ(StatusOf([&] { object_->ReadyForBackup(context_.get(), Database()); }), c.status);
    // Both folders reach the data stream as recursive excludes of the manager's instance.
    const std::string owner = " " + std::to_string(static_cast<unsigned long long>(*manager_));
    const std::vector<std::string> folders = {"6 C:\\ExchDB\\DB1\\*" + owner,
                                              "6 C:\\ExchDB\\DB1\\Logs\\*" + owner};
    // A refused backup must announce no exclude at all, not even the first of the two folders.
    EXPECT_EQ(announced.lines, c.status != 0 ? std::vector<std::string>() : folders);
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange)));
    // One query answers all the checks, and it is made in the refused cases too.
    EXPECT_EQ(CommandLog(),
              (std::vector<std::string>{std::string("Get-MailboxDatabase\t-Identity=") + kGuid +
                                        "\t-Status"}));
    const std::vector<std::string> lines = trace.Texts(vam::kTraceVamExchange);
    // Several cases have an incremental backup at 400, but the line with that time is traced only
    // where it is the reason for the refusal.
    EXPECT_EQ(HasLine(lines, "     LastIncrementalBackup  : 400"), c.status == 5136);
    if (c.status != 0) {
      EXPECT_TRUE(HasLine(lines, std::string("KExcMBDBObjImp Error readying Exchange database [") +
                                     kGuid + "] for backup"));
      // After a refusal the context keeps no target path. The consistency check does nothing for a
      // context that was not readied.
      EXPECT_TRUE(context_->m_targetDatabaseFilePath.IsEmpty());
      continue;
    }
    EXPECT_EQ(Of(context_->m_targetDatabaseFilePath), "C:\\ExchDB\\DB1\\DB1.edb");
    // The database folder ends in a backslash and the log folder does not, yet both exclude paths
    // above have exactly one before the star.
    EXPECT_EQ(Of(context_->m_targetDatabaseFolder), "C:\\ExchDB\\DB1\\");
    EXPECT_EQ(Of(context_->m_targetLogFolder), "C:\\ExchDB\\DB1\\Logs");
    EXPECT_EQ(Of(context_->m_targetLogFilePrefix), "E00");
    EXPECT_TRUE(HasLine(lines, "Adding path [C:\\ExchDB\\DB1\\*] to the exclude filter"));
    EXPECT_TRUE(HasLine(lines, "Adding path [C:\\ExchDB\\DB1\\Logs\\*] to the exclude filter"));
  }
  // The instance is stopped before the pointer is cleared, as a filter announced in between would
  // be written through a null pointer.
  EXPECT_EQ(SvcStopAndReleaseInstance(stream), SVC_OK);
  g_announced = nullptr;
}

// The File subcomponent is marked selectable=no in the world, so ReadyForBackup returns before it
// asks the shell. In the second half DB1 still exists but under another GUID, so the query by the
// component's name has no result and the step fails with 5125.
TEST_F(ExcObjImpTest, AnUnselectableComponentIsNotReadiedAndAMissingDatabaseFails) {
  ASSERT_NO_FATAL_FAILURE(Backup(0x400));
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  ASSERT_EQ(Of(writer_->GetComponents().at(3)->GetName()), "File");
  object_->ReadyForBackup(context_.get(), writer_->GetComponents().at(3));
  EXPECT_TRUE(CommandLog().empty());
  // The shell answers nothing for a database it does not have: not exactly one result.
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "Guid", kOtherGuid), 0u);
  EXPECT_EQ(StatusOf([&] { object_->ReadyForBackup(context_.get(), Database()); }), 5125u);
}

// Full and copy backups pass on the database file, the logs and the checkpoint file, in the order
// the component lists them. Incremental and differential ones pass on E00*.LOG alone, so the
// checkpoint is left out although the component lists it among its log files.
TEST_F(ExcObjImpTest, PartialBackupsTakeOnlyTheLogDescriptors) {
  const struct {
    uint32_t mode;
    std::vector<std::string> seen;
  } cases[] = {{0, {"DB1.edb", "E00*.LOG", "E00.chk"}},
               {0x1000, {"DB1.edb", "E00*.LOG", "E00.chk"}},
               {0x400, {"E00*.LOG"}},
               {0x800, {"E00*.LOG"}}};
  for (auto const& c : cases) {
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(Backup(c.mode));
    // Drops what the case before noted, and anything noted while the backup was set up.
    object_->seen_.clear();
    object_->BackupComponent(context_.get(), Database());
    EXPECT_EQ(object_->seen_, c.seen) << c.mode;
  }
}

// The snapshot of C: and the database readied in it.
class ExcCheckTest : public ExcObjImpTest {
 protected:
  // The order matters: the volume is chosen before the snapshot is made, and the object is readied
  // last because that step stores in the context the paths the check works from. For a partial
  // mode DB1 must already have a LastFullBackup, or readying fails with 5138.
  void Snapped(uint32_t mode) {
    ASSERT_NO_FATAL_FAILURE(Backup(mode));
    client_->AddSelectedVolume(KB::KVolume(KB::KString("C:\\")));
    client_->CreateSnapshot();
    object_->ReadyForBackup(context_.get(), Database());
  }
  // Writes the checker's file anew, so the database section from WorldFiles has to be repeated;
  // the keys given follow it and belong to that section. With no keys the check succeeds. The
  // stream is a temporary that closes at the end of its statement, so the file is complete when
  // the world is opened again to read it.
  void Answers(std::string const& keys) {
    std::ofstream(fs::path(fresh_world::Environment::Folder()) / "chksgfiles")
        << "[database]\nlogFolder=C:\\\\ExchDB\\\\DB1\\\\Logs\nedb=DB1.edb\n"
        << keys;
    ASSERT_EQ(W32SimOpenWorld(fresh_world::Environment::Folder().c_str()), 0u);
  }
};

TEST_F(ExcCheckTest, TheCheckersAnswersDecideTheConsistencyCheck) {
  // Failing calls of the checker end in 5133, with two exceptions. An answer of -1216 from the
  // logs is accepted when the checker also says there are unneeded logs, and -106 at the end
  // counts as success while its neighbour -105 does not. Error codes are traced as unsigned
  // hexadecimal, so -1 shows as 0xffffffff.
  const struct {
    char const* keys;
    uint32_t status;
    char const* line;  // a line of VAM_EXCHANGE or CRITICAL that must be there
  } cases[] = {
      {"", 0, "Consistency check for database [DB1] succeeded"},
      {"initialise=0x20\n", 5133, "Consistency check for database [DB1] failed with error: 0x20"},
      {"headers=-1\n", 5133, "Consistency check for database [DB1] failed with error: 0xffffffff"},
      // The trace shows the lines' tabs as blanks.
      {"logs=-1216\nunneededLogs=yes\n", 0,
       "bring the database [DB1] to a clean-shutdown state without data loss."},
      {"logs=-1216\n", 5133, "[DB1] failed."},
      {"end=-106\n", 0, "Consistency check for database [DB1] succeeded"},
      {"end=-105\n", 5133, "Consistency check failed for database [DB1]"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.keys);
    // Both go before the world is opened again, so that nothing made in the old one is released in
    // the new one.
    context_.reset();
    client_.reset();
    ASSERT_NO_FATAL_FAILURE(Answers(c.keys));
    ASSERT_NO_FATAL_FAILURE(Snapped(0));
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange));
    const size_t before = CheckerRecord().size();
    EXPECT_EQ(StatusOf([&] { object_->VerifyDataIntegrity(context_.get(), Database()); }),
              c.status);
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange)));
    std::vector<std::string> lines = trace.Texts(vam::kTraceVamExchange);
    // The expected line may come under either of the two trace messages, so their lines are
    // searched together.
    for (std::string const& line : trace.Texts(vam::kTraceCritical)) lines.push_back(line);
    EXPECT_TRUE(HasLine(lines, c.line)) << ::testing::PrintToString(lines);
    const std::vector<std::string> record = CheckerRecord();
    // Must stop the test when it fails, since the lines below index the record at this position.
    ASSERT_GT(record.size(), before);
    // The checker reads the snapshot, never the live files, and is always deleted.
    EXPECT_NE(record[before].find("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy"),
              std::string::npos)
        << record[before];
    EXPECT_NE(record[before].find("\\ExchDB\\DB1\\DB1.edb\t"), std::string::npos);
    // Checked after failures too: where VerifyDataIntegrity ended in 5133, the checker was still
    // deleted as the last call.
    EXPECT_EQ(record.back(), "delete");
  }
}

// The headers answer would fail a full backup's check with 5133, so getting through here shows the
// headers are not asked for in a partial one. What remains is four calls: initialise, logs, end
// and delete.
TEST_F(ExcCheckTest, APartialBackupChecksOnlyTheLogs) {
  ASSERT_NO_FATAL_FAILURE(Answers("headers=-1\n"));
  // Needed for Snapped: an incremental backup without an earlier full one is refused before there
  // is anything to check.
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "LastFullBackup", "300"), 0u);
  ASSERT_NO_FATAL_FAILURE(Snapped(0x400));
  const size_t before = CheckerRecord().size();
  object_->VerifyDataIntegrity(context_.get(), Database());
  const std::vector<std::string> record = CheckerRecord();
  ASSERT_EQ(record.size(), before + 4);
  EXPECT_TRUE(record[before].starts_with("initialise\t\\\\?\\GLOBALROOT\\Device\\"));
  // The checker is given the log folder and the log prefix, and in a partial backup no database
  // file.
  EXPECT_TRUE(record[before].ends_with("\\ExchDB\\DB1\\Logs\tE00\t0")) << record[before];
  EXPECT_EQ(record[before + 1], "logs");
  EXPECT_EQ(record[before + 2], "end");
  EXPECT_EQ(record[before + 3], "delete");
}

// Backup binds the object and makes the context but does not call ReadyForBackup, so the context
// has no target paths. VerifyDataIntegrity then returns without making a checker.
TEST_F(ExcCheckTest, NothingIsCheckedUnlessTheDatabaseWasReadied) {
  ASSERT_NO_FATAL_FAILURE(Backup(0));
  const size_t before = CheckerRecord().size();
  object_->VerifyDataIntegrity(context_.get(), Database());
  EXPECT_EQ(CheckerRecord().size(), before);
}

TEST_F(ExcCheckTest, OnlyABackupJobChecksItsDatabasesAndAContextWithoutATaskChecksNothing) {
  // A full backup makes five checker calls, one more than the four of a partial backup, because
  // the headers are checked as well. Under the restore job's class the same steps make none.
  const struct {
    uint32_t jobClass;
    size_t calls;
  } cases[] = {{vam::kJobClassBackup, 5}, {vam::kJobClassRestoreJob, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.jobClass);
    context_.reset();
    client_.reset();
    ASSERT_NO_FATAL_FAILURE(Snapped(0));
    _tagODSTSK* task = NewTask(c.jobClass);
    // Replaces the context Snapped made by one of the case's job class, on the same client and
    // snapshot. The target paths are kept in the context, so the database has to be readied once
    // more for the new one.
    ASSERT_NO_FATAL_FAILURE(MakeContext(task));
    object_->ReadyForBackup(context_.get(), Database());
    const size_t before = CheckerRecord().size();
    // The check is reached through the exclude step here, not by calling VerifyDataIntegrity
    // directly.
    object_->AddExcludesToFilter(context_.get());
    EXPECT_EQ(CheckerRecord().size(), before + c.calls);
  }
  // The size pass's context has no task: its pin fails before any check.
  std::unique_ptr<vam::KSysObjCtx> made = object_->CreateObjectCtx(client_.get(), nullptr);
  auto* sizing = dynamic_cast<vam::KExcObjCtx*>(made.get());
  ASSERT_NE(sizing, nullptr);
  object_->ReadyForBackup(sizing, Database());
  const size_t before = CheckerRecord().size();
  EXPECT_NE(StatusOf([&] { object_->AddExcludesToFilter(sizing); }), 0u);
  EXPECT_EQ(CheckerRecord().size(), before);
}

TEST_F(ExcObjImpTest, BackupMetadataIsReadByItsSixValuesOrRefusedWith175) {
  const std::string whole =
      "<M><EDB_LOCATION_ORIGINAL>C:\\Db</EDB_LOCATION_ORIGINAL>"
      "<EDB_FILENAME_ORIGINAL>a.edb</EDB_FILENAME_ORIGINAL><LOG_PATH_ORIGINAL>C:\\L"
      "</LOG_PATH_ORIGINAL><LOG_BASE_NAME>E01</LOG_BASE_NAME><DATABASE_NAME>A &amp; B"
      "</DATABASE_NAME><DATABASE_GUID>g</DATABASE_GUID><DATABASE_GUID>second</DATABASE_GUID></M>";
  // The second argument is not parsed for values; it is the document quoted in the trace when
  // parsing fails. Entities are decoded, so "A &amp; B" is read as "A & B", and of two GUID
  // elements the first one counts.
  const vam::KExcBackupInfo info =
      vam::ParseExcBackupMetadata(KB::KString(whole.c_str()), KB::KString("<Doc/>"));
  EXPECT_EQ(Of(info.databaseLocation), "C:\\Db");
  EXPECT_EQ(Of(info.databaseFileName), "a.edb");
  EXPECT_EQ(Of(info.logPath), "C:\\L");
  EXPECT_EQ(Of(info.logBaseName), "E01");
  EXPECT_EQ(Of(info.databaseName), "A & B");
  EXPECT_EQ(Of(info.databaseGuid), "g");
  // The first three texts are not XML at all; the third breaks off inside a UTF-8 sequence. The
  // others parse but lack a value, and the message names the first one missing: with only the
  // location present that is the file name. An empty element counts as missing, and so does one
  // that is not a direct child of the root.
  const struct {
    std::string metadata;
    char const* line;
  } refused[] = {
      {"", "Failed to parse BACKUP_METADATA"},
      {"not xml", "Failed to parse BACKUP_METADATA"},
      {"<M><EDB_LOCATION_ORIGINAL>\xc3", "Failed to parse BACKUP_METADATA"},
      {"<M><EDB_LOCATION_ORIGINAL>C:\\Db</EDB_LOCATION_ORIGINAL></M>",
       "Failed to parse BACKUP_METADATA for EDB_FILENAME_ORIGINAL in document:"},
      {"<M><EDB_LOCATION_ORIGINAL></EDB_LOCATION_ORIGINAL></M>",
       "Failed to parse BACKUP_METADATA for EDB_LOCATION_ORIGINAL in document:"},
      // A value deeper down is not the root's own.
      {"<M><X><EDB_LOCATION_ORIGINAL>C:\\Db</EDB_LOCATION_ORIGINAL></X></M>",
       "Failed to parse BACKUP_METADATA for EDB_LOCATION_ORIGINAL in document:"},
  };
  for (auto const& c : refused) {
    SCOPED_TRACE(c.metadata);
    osux_fixture::TraceCapture trace;
    EXPECT_EQ(StatusOf([&] {
                (void)vam::ParseExcBackupMetadata(KB::KString(c.metadata.c_str()),
                                                  KB::KString("<Doc/>"));
              }),
              175u);
    const std::vector<std::string> lines = trace.Texts(vam::kTraceCritical);
    EXPECT_TRUE(HasLine(lines, c.line)) << ::testing::PrintToString(lines);
    // The document follows on a line of its own.
    std::vector<std::string> all;
    // The document's line is looked for among all traced lines, since it need not carry the same
    // message as the line before it.
    for (auto const& line : trace.Lines()) all.push_back(line.text);
    EXPECT_TRUE(HasLine(all, "<Doc/>"));
  }
}

// ---- Restore ----

TEST(ExcRestoreOptionsTest, TheOptionsDocumentIsEightLinesWithTheirIndents) {
  // The original GUID comes first and the target second, each on a line of its own. The restore
  // tests count on these eight lines when they find the options in the writer's record.
  EXPECT_EQ(Of(vam::ExcRestoreOptions(KB::KString("aaa"), KB::KString("bbb"))),
            "<DATABASE_RESTORE_OPTIONS>\n"
            "    <DATABASE_GUID_ORIGINAL>\n"
            "        aaa\n"
            "    </DATABASE_GUID_ORIGINAL>\n"
            "    <DATABASE_GUID_TARGET>\n"
            "        bbb\n"
            "    </DATABASE_GUID_TARGET>\n"
            "</DATABASE_RESTORE_OPTIONS>\n");
}

// The record the catalog holds for the object, as the test sets it.
std::vector<uint8_t>& StoredRecord() {
  // Made zeroed on first use and kept for the whole run. The hook that reads it is a plain
  // function that can carry no state, and Store refills the record before each use.
  static std::vector<uint8_t> record(vam::kExcRestoreRecordBytes);
  return record;
}

// Stands in for the catalog read and gives the same record whatever handle and object ask for it.
// A wrong size fails the test before the copy, leaving the caller's buffer unfilled.
void ReadStoredRecord(SVC_HANDLE, vam::KSysImpBase const&, uint8_t* bytes, uint32_t size) {
  ASSERT_EQ(size, StoredRecord().size());
  std::memcpy(bytes, StoredRecord().data(), size);
}

// The record is laid out as a 32-bit kind at 0, the name at 4, the database folder at 132 and the
// log folder at 388, so the name has 128 bytes and the database folder 256. Kind 0 restores into a
// database, kind 1 into a recovery database and kind 2 into folders. Zeroing everything first ends
// each text with a NUL and removes the last case's longer ones. The lengths are not checked here.
void Store(uint32_t kind, std::string const& name, std::string const& database = "",
           std::string const& log = "") {
  std::vector<uint8_t>& record = StoredRecord();
  std::fill(record.begin(), record.end(), uint8_t{0});
  bytes::PutU32(record.data(), kind);
  std::memcpy(record.data() + 4, name.data(), name.size());
  std::memcpy(record.data() + 132, database.data(), database.size());
  std::memcpy(record.data() + 388, log.data(), log.size());
}

class ExcRestoreTest : public ExcObjImpTest {
 protected:
  void SetUp() override {
    ExcObjImpTest::SetUp();
    if (HasFatalFailure()) return;
    vam::SetExcRestoreRecordRead(&ReadStoredRecord);
    // A mix of files a restore into DB1 clears (the database, the logs, the checkpoint and the
    // reserve log) and keep.txt, which has to survive in the same folder.
    for (char const* file :
         {"ExchDB/DB1/DB1.edb", "ExchDB/DB1/Logs/E00.log", "ExchDB/DB1/Logs/E0000001.log",
          "ExchDB/DB1/Logs/E00.chk", "ExchDB/DB1/Logs/E00res1.jrs", "ExchDB/DB1/Logs/keep.txt"}) {
      Touch(file);
    }
  }
  void TearDown() override {
    // Taken out before the base is torn down, so no later test reads its record through this hook.
    vam::SetExcRestoreRecordRead(nullptr);
    ExcObjImpTest::TearDown();
  }
  // The document of a copy backup of DB1, restored in a context of the task (its option word
  // as given), the object bound to the writer with no component, as a restore-only one is.
  void RestoreContext(uint32_t optionWord = 0) {
    KB::KString document;
    {
      // A backup client of its own, in an inner block so that it is gone before the restore's
      // client starts. Only the document it saves lives on.
      vam::KClientCtx backup(manager_, 0);
      backup.InitializeForBackup({object_.get()});
      ASSERT_EQ(backup.GetWriters().size(), 1u);
      vam::KWriter const* writer = backup.GetWriters()[0].get();
      for (vam::KComponentRef const& component : writer->GetComponents()) {
        // Components marked unselectable, such as File and Logs, are not added by themselves; they
        // belong to the selected component above them.
        if (!component->IsSelectableForBackup()) continue;
        backup.AddComponent(writer, component);
        backup.SetBackupSucceededOrFailed(writer, component, true);
      }
      document = backup.SaveBackupComponentsDocument();
    }
    // Destroys the client of the case before, so context_ has to be reset before this is called.
    // The two stages run in this order, and the saved document is handed over only in the second.
    client_ = std::make_unique<vam::KClientCtx>(manager_, 0);
    client_->InitializeForRestore_Stage1({object_.get()});
    client_->InitializeForRestore_Stage2(document);
    ASSERT_EQ(client_->GetWriters().size(), 1u);
    writer_ = client_->GetWriters()[0].get();
    object_->Bind(Id(kInstance), vam::KComponentRef());
    _tagODSTSK* task = NewTask(vam::kJobClassBackup, 0, optionWord);
    ASSERT_NE(task, nullptr);
    MakeContext(task);
    // Removes whatever the preparation logged, so a test compares only the commands of its own
    // restore step.
    ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  }
  // Gives the status of the restore step for DB1's component, 0 when it went through.
  uint32_t Ready() {
    return StatusOf([&] { object_->ReadyForRestore(context_.get(), Database()); });
  }
  // The world's restore record from `from` on, the writer's ids left out.
  std::vector<std::string> Told(size_t from) const {
    // Shortens each line to its kind and what follows DB1's name. The search includes the tab
    // before the GUID, so a GUID at the end of a logical path, which follows a backslash, does not
    // match. Cutting after the GUID keeps the next tab, which gives "target", a tab and the rest.
    // A line without a tab, such as one from inside the options document, is kept whole.
    std::vector<std::string> told;
    const std::vector<std::string> record = RestoreRecord();
    for (size_t i = from; i < record.size(); ++i) {
      const std::string& line = record[i];
      const size_t kind = line.find('\t');
      const size_t name = line.find(std::string("\t") + kGuid);
      told.push_back(line.substr(0, kind) +
                     (name == std::string::npos ? "" : line.substr(name + 1 + std::strlen(kGuid))));
    }
    return told;
  }
};

TEST_F(ExcRestoreTest, IntoFoldersTheShellIsNotAskedAndTheOptionsAlwaysGo) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  // The database folder is given with a closing backslash and the log folder without. The file
  // path must still come out as C:\Restore\Db\DB1.edb with a single one.
  Store(2, "", "C:\\Restore\\Db\\", "C:\\Restore\\Logs");
  const size_t before = RestoreRecord().size();
  EXPECT_EQ(Ready(), 0u);
  EXPECT_TRUE(CommandLog().empty()) << ::testing::PrintToString(CommandLog());
  EXPECT_EQ(Of(context_->m_targetDatabaseGuid), vam::kExcNoDatabaseGuid);
  EXPECT_EQ(Of(context_->m_targetDatabaseFilePath), "C:\\Restore\\Db\\DB1.edb");
  EXPECT_EQ(Of(context_->m_targetLogFolder), "C:\\Restore\\Logs");
  EXPECT_TRUE(context_->m_targetDatabaseName.IsEmpty());
  const std::string options =
      Of(vam::ExcRestoreOptions(KB::KString(kGuid), KB::KString(vam::kExcNoDatabaseGuid)));
  // The record keeps the options' line feeds: its lines after the targets are the document's.
  std::vector<std::string> told = Told(before);
  // The targets name the logs as E00*.log in lower case, although the component lists them as
  // E00*.LOG.
  std::vector<std::string> expected = {
      "target\tC:\\ExchDB\\DB1\tDB1.edb\tno\tC:\\Restore\\Db\\",
      "target\tC:\\ExchDB\\DB1\\Logs\tE00*.log\tno\tC:\\Restore\\Logs",
      "target\tC:\\ExchDB\\DB1\\Logs\tE00.chk\tno\tC:\\Restore\\Logs"};
  const std::vector<std::string> optionLines = SplitLines(std::string("options\t") + options);
  for (std::string const& line : optionLines) expected.push_back(line);
  // The document ends in a line feed and the record adds its own, which leaves one empty line at
  // the end.
  expected.emplace_back();
  EXPECT_EQ(told, expected);
  // The database's own files stay where they are.
  EXPECT_TRUE(fs::exists(Live("ExchDB/DB1/DB1.edb")));
  EXPECT_TRUE(fs::exists(Live("ExchDB/DB1/Logs/E00.log")));
}

TEST_F(ExcRestoreTest, IntoItselfTheBackupsGuidNamesTheTargetWhoseFilesAreCleared) {
  const std::string identity = std::string("\t-Identity=");
  // With an empty name the first query goes by the GUID from the backup, and the second by the
  // name that came back. With a name, one query is enough.
  const struct {
    char const* name;
    std::vector<std::string> queries;
  } cases[] = {
      // Without a name the database that holds the backup's GUID, under its identity now.
      {"",
       {"Get-MailboxDatabase" + identity + kGuid + "\t-Status",
        "Get-MailboxDatabase" + identity + "DB1\t-Status"}},
      // A name is taken without its blanks.
      {"  DB1  ", {"Get-MailboxDatabase" + identity + "DB1\t-Status"}},
  };
  for (auto const& c : cases) {
    char const* name = c.name;
    SCOPED_TRACE(name);
    // The case before left DB1 dismounted, and its database and log files were cleared, so both
    // are put back before the next restore.
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "Mounted", "True"), 0u);
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(RestoreContext());
    for (char const* file : {"ExchDB/DB1/DB1.edb", "ExchDB/DB1/Logs/E00.log"}) Touch(file);
    Store(0, name);
    const size_t before = RestoreRecord().size();
    EXPECT_EQ(Ready(), 0u);
    std::vector<std::string> commands = c.queries;
    // The dismount comes after the queries, when the target has been found and accepted.
    commands.push_back("Dismount-Database" + identity + "DB1\t-Confirm=False");
    EXPECT_EQ(CommandLog(), commands);
    EXPECT_EQ(Of(context_->m_targetDatabaseName), "DB1");
    EXPECT_EQ(Of(context_->m_targetDatabaseGuid), kGuid);
    EXPECT_EQ(Of(context_->m_targetLogFolder), "C:\\ExchDB\\DB1\\Logs");
    // Same folders, same GUID: the writer is told nothing more.
    EXPECT_TRUE(Told(before).empty()) << ::testing::PrintToString(Told(before));
    EXPECT_EQ(Property("DB1", "Mounted"), "False");
    EXPECT_FALSE(fs::exists(Live("ExchDB/DB1/DB1.edb")));
    for (char const* gone : {"E00.log", "E0000001.log", "E00.chk", "E00res1.jrs"}) {
      EXPECT_FALSE(fs::exists(Live(std::string("ExchDB/DB1/Logs/") + gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(Live("ExchDB/DB1/Logs/keep.txt")));
  }
}

// DB2 has no log folder set by the test, so it lies below the data path. The logs go to
// _restoredLogs in the database's folder, apart from DB2's current ones. Both the folders and the
// GUID differ from the backup's, so the writer is told new targets and the options.
TEST_F(ExcRestoreTest, IntoAnotherDatabaseTheLogsGoBesideItsOwn) {
  ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB2", kOtherGuid), 0u);
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "AllowFileRestore", "True"), 0u);
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  Store(0, "DB2");
  const size_t before = RestoreRecord().size();
  EXPECT_EQ(Ready(), 0u);
  EXPECT_EQ(CommandLog(),
            (std::vector<std::string>{"Get-MailboxDatabase\t-Identity=DB2\t-Status",
                                      "Dismount-Database\t-Identity=DB2\t-Confirm=False"}));
  EXPECT_EQ(Of(context_->m_targetLogFolder), "C:\\ExchDB\\DB2\\_restoredLogs");
  EXPECT_EQ(Of(context_->m_targetDatabaseFolder), "C:\\ExchDB\\DB2\\");
  const std::vector<std::string> told = Told(before);
  // Three targets, the eight lines of the options and the empty line after them make twelve.
  ASSERT_EQ(told.size(), 12u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0], "target\tC:\\ExchDB\\DB1\tDB1.edb\tno\tC:\\ExchDB\\DB2\\");
  EXPECT_EQ(told[1], "target\tC:\\ExchDB\\DB1\\Logs\tE00*.log\tno\tC:\\ExchDB\\DB2\\_restoredLogs");
  EXPECT_EQ(told[2], "target\tC:\\ExchDB\\DB1\\Logs\tE00.chk\tno\tC:\\ExchDB\\DB2\\_restoredLogs");
  // The options start at index 3, the target's opening tag is four lines further at 7, and the
  // GUID between the tags is at 8.
  EXPECT_EQ(told[8], std::string("        ") + kOtherGuid);
  // DB1's own files are not touched.
  EXPECT_TRUE(fs::exists(Live("ExchDB/DB1/DB1.edb")));
}

// DB9's folder holds leftovers although the shell knows no such database. The database files,
// logs, checkpoint and the old _restoredLogs folder go, while a file of another kind stays.
TEST_F(ExcRestoreTest, AMissingDatabaseIsMadeAfterItsFoldersAreCleared) {
  for (char const* file : {"ExchDB/DB9/old.edb", "ExchDB/DB9/E00.log", "ExchDB/DB9/E00.chk",
                           "ExchDB/DB9/_restoredLogs/E00.log", "ExchDB/DB9/keep.txt"}) {
    Touch(file);
  }
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  Store(0, "DB9");
  EXPECT_EQ(Ready(), 0u);
  // The first query finds nothing, so the server is asked for its full name, the database is made
  // below the data path and file restores are allowed on it. The last query then reads it back
  // like one that was there before. There is no dismount.
  EXPECT_EQ(CommandLog(),
            (std::vector<std::string>{
                "Get-MailboxDatabase\t-Identity=DB9\t-Status", "Get-ExchangeServer\t-Identity=EX1",
                "New-MailboxDatabase\t-Name=DB9\t-Server=EX1.corp.test\t-EdbFilePath=C:"
                "\\\\ExchDB\\\\DB9\\\\DB9.edb\t-LogFolderPath=C:\\\\ExchDB\\\\DB9",
                "Set-MailboxDatabase\t-Identity=DB9\t-AllowFileRestore=True",
                "Get-MailboxDatabase\t-Identity=DB9\t-Status"}))
      << ::testing::PrintToString(CommandLog());
  for (char const* gone : {"old.edb", "E00.log", "E00.chk", "_restoredLogs"}) {
    EXPECT_FALSE(fs::exists(Live(std::string("ExchDB/DB9/") + gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(Live("ExchDB/DB9/keep.txt")));
  EXPECT_EQ(Property("DB9", "AllowFileRestore"), "True");
  EXPECT_EQ(Of(context_->m_targetLogFolder), "C:\\ExchDB\\DB9\\_restoredLogs");
}

TEST_F(ExcRestoreTest, AMailboxRecoveryRestoreMakesTheRecoveryDatabaseAPublicFolderOneIsRefused) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  // The record's name plays no part for this kind: the database is called "DB1 - Recovery". Its
  // file goes into the folder given, and as no log folder is given the logs fall back to the data
  // path.
  Store(1, "ignored", "C:\\Recovery\\Db");
  EXPECT_EQ(Ready(), 0u);
  const std::vector<std::string> log = CommandLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Get-MailboxDatabase\t-Identity=DB1 - Recovery\t-Status");
  EXPECT_EQ(log[2],
            "New-MailboxDatabase\t-Name=DB1 - Recovery\t-Recovery\t-Server=EX1.corp.test"
            "\t-EdbFilePath=C:\\\\Recovery\\\\Db\\\\DB1 - Recovery.edb"
            "\t-LogFolderPath=C:\\\\ExchDB\\\\DB1 - Recovery");
  EXPECT_EQ(Property("DB1 - Recovery", "Recovery"), "True");

  context_.reset();
  // Built by hand because the fixture has only a mailbox object. The context made from it is
  // declared later and so is destroyed before it.
  auto folders = std::make_unique<vam::KExcPubFolderDBObjImp>(
      manager_, nullptr, Entry("KExcPubFolderDBObjImp", 31), KB::KString("DB1"));
  folders->Bind(Id(kInstance), vam::KComponentRef());
  _tagODSTSK* task = NewTask();
  std::unique_ptr<vam::KSysObjCtx> made = folders->CreateObjectCtx(client_.get(), task);
  auto* exchange = dynamic_cast<vam::KExcObjCtx*>(made.get());
  ASSERT_NE(exchange, nullptr);
  ASSERT_EQ(W32SimExchangeClearCommandLog(), 0u);
  EXPECT_EQ(StatusOf([&] { folders->ReadyForRestore(exchange, Database()); }), kBadArgument);
  // The refusal comes before the shell is asked anything.
  EXPECT_EQ(CommandLog().size(), 0u);
}

TEST_F(ExcRestoreTest, AWrongTargetIsRefused) {
  // Server names are compared without regard to case, so "ex1" is accepted for EX1 while EX2 is
  // refused.
  const struct {
    char const* what;
    char const* property;
    char const* value;
    uint32_t status;
  } cases[] = {{"another server", "ServerName", "EX2", 5134},
               {"the same server in other letters", "ServerName", "ex1", 0},
               {"file restores not allowed", "AllowFileRestore", "False", 5126}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Both properties return to values a restore accepts before the case changes one of them, so
    // each case fails for its own reason only.
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "ServerName", "EX1"), 0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", "AllowFileRestore", "True"), 0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB1", c.property, c.value), 0u);
    // The accepted case clears this file, so it is written again for the next one.
    Touch("ExchDB/DB1/DB1.edb");
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(RestoreContext());
    Store(0, "DB1");
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange));
    EXPECT_EQ(Ready(), c.status);
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange)));
    EXPECT_EQ(HasLine(trace.Texts(vam::kTraceVamExchange),
                      std::string("Attempting to restore to server EX1 but the database GUID ") +
                          kGuid + " is on EX2"),
              c.status == 5134);
    // Refused before anything is deleted or dismounted.
    EXPECT_EQ(fs::exists(Live("ExchDB/DB1/DB1.edb")), c.status != 0);
  }
}

TEST_F(ExcRestoreTest, ARecordOfBadFoldersOrTextsOrKindIsRefusedAndNothingIsDeleted) {
  // Texts without a NUL fill their fields exactly: 128 letters for the name, and "C:\" with 253
  // letters for the 256 bytes of a folder. The log folder case has kind 0 and a valid name, so the
  // texts are checked even where the kind might not need them. The name leading out is refused
  // because a new database's folders are formed from its name below the data path.
  const struct {
    char const* what;
    uint32_t kind;
    std::string name, database, log;
  } cases[] = {
      {"a relative folder", 2, "", "..\\x", "C:\\Restore\\Logs"},
      {"a folder leading out", 2, "", "C:\\ExchDB\\DB1\\Logs\\..\\..", "C:\\ExchDB\\DB1\\Logs"},
      {"a volume root", 2, "", "C:\\", "C:\\ExchDB\\DB1\\Logs"},
      {"a drive that is not fixed", 2, "", "Q:\\Restore", "C:\\ExchDB\\DB1\\Logs"},
      {"a network path", 0, "DB9", "\\\\server\\share\\Db", ""},
      {"folders without a log folder", 2, "", "C:\\Restore\\Db", ""},
      {"a name without its NUL", 0, std::string(128, 'n'), "", ""},
      {"a database folder without its NUL", 2, "", "C:\\" + std::string(253, 'd'), ""},
      {"a log folder without its NUL", 0, "DB1", "", "C:\\" + std::string(253, 'l')},
      {"an unknown kind", 3, "DB1", "", ""},
      {"a name leading out of the data path", 0, "..\\..\\Windows", "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(RestoreContext());
    std::vector<uint8_t>& record = StoredRecord();
    std::fill(record.begin(), record.end(), uint8_t{0});
    bytes::PutU32(record.data(), c.kind);
    std::memcpy(record.data() + 4, c.name.data(), c.name.size());
    std::memcpy(record.data() + 132, c.database.data(), c.database.size());
    std::memcpy(record.data() + 388, c.log.data(), c.log.size());
    const size_t before = RestoreRecord().size();
    EXPECT_EQ(Ready(), kBadArgument);
    for (char const* kept : {"ExchDB/DB1/DB1.edb", "ExchDB/DB1/Logs/E00.log"}) {
      EXPECT_TRUE(fs::exists(Live(kept))) << kept;
    }
    // Still mounted, so the refusal came before the dismount as well.
    EXPECT_EQ(Property("DB1", "Mounted"), "True");
    EXPECT_TRUE(Told(before).empty()) << ::testing::PrintToString(Told(before));
  }
}

// A database whose paths, as the shell answers them, are no folders a restore may clear: the
// restore into it is refused while the database is still mounted and before the writer is told
// of its targets.
TEST_F(ExcRestoreTest, ABadPathTheShellAnswersIsRefusedBeforeTheDismount) {
  const struct {
    char const* what;
    char const* property;
    char const* value;
  } cases[] = {
      {"a database file on a share", "EdbFilePath", "\\\\server\\share\\DB2.edb"},
      {"a database file leading out", "EdbFilePath", "C:\\ExchDB\\..\\..\\DB2.edb"},
      {"a database file in a volume's root", "EdbFilePath", "C:\\DB2.edb"},
      {"a relative log folder", "LogFolderPath", "Logs"},
      {"a log folder on a drive that is not fixed", "LogFolderPath", "Q:\\Logs"},
  };
  ASSERT_EQ(W32SimExchangeAddDatabase(W32SIM_EXCHANGE_MAILBOX, "DB2", kOtherGuid), 0u);
  ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "AllowFileRestore", "True"), 0u);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores good paths and the mounted state, so that the one property set afterwards is the
    // only fault of the case.
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "EdbFilePath", "C:\\ExchDB\\DB2\\DB2.edb"),
              0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "LogFolderPath", "C:\\ExchDB\\DB2"), 0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", "Mounted", "True"), 0u);
    ASSERT_EQ(W32SimExchangeSetDatabaseProperty("DB2", c.property, c.value), 0u);
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(RestoreContext());
    Store(0, "DB2");
    const size_t before = RestoreRecord().size();
    EXPECT_EQ(Ready(), kBadArgument);
    // The query has to be made, as its answer carries the bad path, but it must be the only
    // command.
    EXPECT_EQ(CommandLog(),
              (std::vector<std::string>{"Get-MailboxDatabase\t-Identity=DB2\t-Status"}));
    EXPECT_EQ(Property("DB2", "Mounted"), "True");
    EXPECT_TRUE(Told(before).empty()) << ::testing::PrintToString(Told(before));
  }
}

// The backup's metadata names the database file its restore deletes: a name in it that is no
// plain entry below the checked folder is refused before anything is deleted.
class ExcRestoreFileNameTest : public ExcRestoreTest,
                               public ::testing::WithParamInterface<char const*> {
 protected:
  // Puts the parameter in place of the database file name in DB1's metadata. The search text
  // includes the opening bracket of the closing tag, so the whole value is matched, and DB2's
  // metadata has no such element. The base SetUp calls this on the finished object, so the
  // override and GetParam both work there.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    std::vector<std::pair<std::string, std::string>> files = ExcRestoreTest::WorldFiles();
    const std::string original = "<EDB_FILENAME_ORIGINAL>DB1.edb<";
    for (auto& [name, text] : files) {
      const size_t at = text.find(original);
      if (name != "vss" || at == std::string::npos) continue;
      text.replace(at, original.size(), std::string("<EDB_FILENAME_ORIGINAL>") + GetParam() + "<");
    }
    return files;
  }
};

TEST_P(ExcRestoreFileNameTest, ADatabaseFileNameLeadingOutIsRefused) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  Touch("Restore/Db/keep.edb");
  // Seen from C:\Restore\Db, two steps up and down into Windows is this file. It is the one that
  // joining the name to the folder unchecked would delete.
  Touch("Windows/win.ini");
  Store(2, "", "C:\\Restore\\Db", "C:\\Restore\\Logs");
  const size_t before = RestoreRecord().size();
  EXPECT_EQ(Ready(), kBadArgument);
  EXPECT_TRUE(fs::exists(Live("Windows/win.ini")));
  EXPECT_TRUE(fs::exists(Live("Restore/Db/keep.edb")));
  // Refused before the writer hears of targets or options for a restore that does not happen.
  EXPECT_TRUE(Told(before).empty()) << ::testing::PrintToString(Told(before));
}

// The names cover one and two steps up, a leading "./" and both kinds of slash. The last one is
// escaped twice, once for C++ and once for the world's file, and reaches the metadata with single
// backslashes.
INSTANTIATE_TEST_SUITE_P(Names, ExcRestoreFileNameTest,
                         ::testing::Values("../../Windows/win.ini", "../keep.edb",
                                           "./../../Windows/win.ini",
                                           "..\\\\..\\\\Windows\\\\win.ini"));

TEST_F(ExcRestoreTest, TheRestoreBeginSelectsTheComponentOfItsNameAndAsksForTheSubcomponents) {
  // The one bit in the option word turns finalizing off. The writer is then also told that
  // additional restores follow, which is the extra line expected below.
  for (uint32_t options : {0u, 0x01000000u}) {
    SCOPED_TRACE(options);
    context_.reset();
    ASSERT_NO_FATAL_FAILURE(RestoreContext(options));
    Store(0, "");
    const size_t before = RestoreRecord().size();
    osux_fixture::TraceCapture trace;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange));
    // Bound again with no component, so whatever IsComponentSelected reports afterwards comes from
    // RestoreBegin.
    object_->Bind(Id(kInstance), vam::KComponentRef());
    object_->RestoreBegin(context_.get());
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamExchange)));
    // Only DB1's component counts as the object's now: the one without metadata is passed over
    // with its line, the one of another database's name too.
    for (vam::KComponentRef const& component : writer_->GetComponents()) {
      EXPECT_EQ(object_->IsComponentSelected(*component), component->GetName() == kGuid)
          << component->GetName();
    }
    EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical),
                        "KExcMBDBObjImp Failed to parse BACKUP_METADATA"));
    const std::string path =
        std::string("Microsoft Exchange Server\\Microsoft Information Store\\EX1\\") + kGuid;
    // Logs is asked for before File, although the writer lists them the other way round. Each path
    // is the database component's logical path followed by its name.
    std::vector<std::string> expected = {"select\tyes", "subcomponent\t" + path + "\tLogs\tno",
                                         "subcomponent\t" + path + "\tFile\tno"};
    if (options != 0) expected.push_back("additional\tyes");
    EXPECT_EQ(Told(before), expected) << ::testing::PrintToString(Told(before));
    EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVamExchange),
                        std::string(options != 0 ? "Finalize database flag is not set for "
                                                 : "Finalize database flag is set for ") +
                            kGuid));
  }
}

// ---- Where restored files go ----

std::vector<uint8_t> Descriptor(std::vector<std::u16string> const& paths) {
  // The buffer is sized from the same entries that are then written into it, so both calls must
  // see the same list.
  std::vector<ODS::VamPathEntry> entries;
  for (std::u16string const& path : paths) entries.push_back({path, u""});
  std::vector<uint8_t> bytes(ODS::VamRecord::FileHeaderV1Size(entries));
  ODS::VamRecord::PutFileHeaderV1(bytes, 0, 1, ODS::VamFileFields{}, entries);
  return bytes;
}

TEST_F(ExcObjImpTest, LogAndCheckpointFilesGoToTheLogFolderDatabaseFilesToTheDatabaseFolder) {
  // The extension decides, and its case matters: .LOG and .EDB match neither kind, nor does .jrs.
  // With several paths the last one counts, so the entry that begins with a folder named log.d is
  // still a database file.
  const struct {
    std::vector<std::u16string> paths;
    bool log, edb;
  } cases[] = {
      {{u"C:\\ExchDB\\DB1\\Logs\\E0000001.log"}, true, false},
      {{u"C:\\ExchDB\\DB1\\Logs\\E00.chk"}, true, false},
      {{u"C:\\ExchDB\\DB1\\DB1.edb"}, false, true},
      {{u"C:\\ExchDB\\DB1\\Logs\\E0000001.LOG"}, false, false},
      {{u"C:\\ExchDB\\DB1\\DB1.EDB"}, false, false},
      {{u"C:\\ExchDB\\DB1\\Logs\\E00.jrs"}, false, false},
      {{u"C:\\log.d\\notes.txt", u"C:\\ExchDB\\DB1\\DB1.edb"}, false, true},
  };
  for (auto const& c : cases) {
    const std::vector<uint8_t> bytes = Descriptor(c.paths);
    vam::KVamHeader header;
    header.CopyAndResize(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(vam::KExcObjImp::IsLogFolderFile(std::addressof(header)), c.log);
    EXPECT_EQ(vam::KExcObjImp::IsEdbFile(std::addressof(header)), c.edb);
  }
  // A null header is refused with 4055 by both functions and is not answered with false.
  EXPECT_EQ(StatusOf([] { (void)vam::KExcObjImp::IsEdbFile(nullptr); }), 4055u);
  EXPECT_EQ(StatusOf([] { (void)vam::KExcObjImp::IsLogFolderFile(nullptr); }), 4055u);
}

TEST_F(ExcRestoreTest, RestoredFilesGoIntoTheTargetsFoldersAndOthersNowhere) {
  ASSERT_NO_FATAL_FAILURE(RestoreContext());
  // Set by hand in the form a backup's readying leaves them, the first with a closing backslash
  // and the second without. The restore step itself is not run, so nothing is cleared.
  context_->m_targetDatabaseFolder = "C:\\Target\\Db\\";
  context_->m_targetLogFolder = "C:\\Target\\Logs";
  fs::create_directories(Live("Target/Db"));
  fs::create_directories(Live("Target/Logs"));
  vam_bundle::BundleWriter writer;
  const struct {
    char const* backedUp;
    char const* restoredTo;  // below C:, null: nowhere
  } files[] = {{"ExchDB\\DB1\\DB1.edb", "Target/Db/DB1.edb"},
               {"ExchDB\\DB1\\Logs\\E00.log", "Target/Logs/E00.log"},
               {"ExchDB\\DB1\\Logs\\keep.txt", nullptr},
               {"ExchDB\\DB1\\Logs\\E00.chk", "Target/Logs/E00.chk"},
               {"ExchDB\\DB1\\Logs\\E00res1.jrs", nullptr}};
  for (auto const& file : files) {
    const std::string path = std::string("C:\\") + file.backedUp;
    // Saves the live file that SetUp wrote, so its content comes from Touch and names its original
    // place.
    writer.File(0, vam_bundle::SaveFile(KB::KString(path.c_str())), path);
  }
  auto* io = new vam_memory_io::MemoryIo;
  io->stream = writer.End();
  _tagODSOBJECT record{};
  context_->GetBundleManager().OpenStream(
      context_.get(), &record, 0, new vam::KHeaderManager(io, "KHeaderManager"), false, false);
  object_->RestoreFiles(context_.get(), 0, 2);
  context_->GetBundleManager().Deinitialize();
  size_t placed = 0;
  for (auto const& file : files) {
    if (file.restoredTo == nullptr) continue;
    std::ifstream in(Live(file.restoredTo));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Each file holds what Touch wrote at its backed-up place.
    std::string expected = file.backedUp;
    // Touch was given the path with forward slashes, so the backslashes are turned before the
    // contents are compared.
    for (char& c : expected) c = c == '\\' ? '/' : c;
    EXPECT_EQ(text, expected) << file.restoredTo;
    ++placed;
  }
  size_t found = 0;
  for (auto const& entry : fs::recursive_directory_iterator(Live("Target"))) {
    // Counts files only, since the folders made above are walked too. Three files are expected to
    // be placed, and an equal count shows that keep.txt and E00res1.jrs were written nowhere below
    // the target.
    found += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(found, placed);
}

}  // namespace
