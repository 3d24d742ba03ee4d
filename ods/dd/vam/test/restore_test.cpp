// The client context's restore over the stand-in's writers, from the document a backup of the
// same context class saved: the backup type read back, the recovery environment, the writers'
// components rebuilt (a writer the machine or the restore lacks left out), selections with and
// without the writer's instance, the writers never restored through the service, options,
// targets, subcomponents and additional restores as the writers record them, the pre- and
// post-restore with their failures and the profile key that lets them pass.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kglobal.h"
#include "osux_fixture.h"
#include "sup++/kglobalapi.h"
#include "sup/trace.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "vam_writers.h"
#include "w32sim/file.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"

namespace {

using vam_test::HasLine;
using vam_test::IgnoreWriterStatus;
using vam_test::WriterObject;
using vam_test::WriterSection;

// The initializer runs before main, so the environment is registered by the time the tests start.
// The pointer itself is never read, hence maybe_unused, and googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

// Writer and instance identifiers go in pairs that share their last digit. No writer section uses
// kUnknownId, so it stands for a writer the machine does not have.
constexpr char kAlphaId[] = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr char kAlphaInstance[] = "{11111111-0000-0000-0000-000000000001}";
constexpr char kMoverId[] = "{AAAAAAAA-0000-0000-0000-000000000002}";
constexpr char kMoverInstance[] = "{11111111-0000-0000-0000-000000000002}";
constexpr char kNeverId[] = "{AAAAAAAA-0000-0000-0000-000000000003}";
constexpr char kNeverInstance[] = "{11111111-0000-0000-0000-000000000003}";
constexpr char kGammaId[] = "{AAAAAAAA-0000-0000-0000-000000000004}";
constexpr char kGammaInstance[] = "{11111111-0000-0000-0000-000000000004}";
constexpr char kUnknownId[] = "{EEEEEEEE-0000-0000-0000-0000000000EE}";

// The decimal values are statuses the client context raises itself. The hexadecimal ones are
// results of the service or of a writer, which the tests expect to come through unchanged.
constexpr uint32_t kStatusBadArgument = 36;
constexpr uint32_t kStatusUnknownBackupType = 5128;
constexpr uint32_t kStatusWriterFailed = 5139;
constexpr uint32_t kWriterRetryable = 0x800423F3;
constexpr uint32_t kServiceUnexpected = 0x80042302;

// The status a body raises (its original code), 0 for none.
template <typename Body>
uint32_t StatusOf(Body&& body) {
  // Only KB::KError is turned into a status. Any other exception leaves the function and fails the
  // test, so it cannot be mistaken for an expected refusal.
  try {
    body();
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetOriginalCcode();
  }
}

std::vector<std::string> Record() {
  char buffer[16384] = {};
  EXPECT_LE(W32SimVssRestoreRecord(buffer, sizeof buffer), sizeof buffer);
  std::vector<std::string> lines;
  const std::string text = buffer;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // Without a further newline, end is npos and the count becomes huge; substr cuts it to what is
    // left, so an unterminated last line is still kept whole.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The record's lines that start with the word.
std::vector<std::string> RecordOf(std::string const& word) {
  std::vector<std::string> found;
  for (std::string const& line : Record()) {
    // The tab belongs to the match, so a word that is merely the beginning of a longer one is not
    // found. Searching backwards from position 0 tests the start of the line alone.
    if (line.rfind(word + "\t", 0) == 0) found.push_back(line);
  }
  return found;
}

// Changes the first occurrence only. When the text to replace is missing, the test is marked
// failed but goes on with the text unchanged.
std::string Replaced(std::string text, std::string const& from, std::string const& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The usual path is Backup, which yields a document, then Restore, which feeds it to a new context
// held in restore_. The helpers Writer, Component and SelectAll work on that context, so they need
// a StageOne or Restore before them.
class RestoreTest : public VamTest {
 protected:
  // The text of the "vss" file is built at the time of the call, so whatever a derived fixture
  // wants in alphaExtra_ must be there before the world is set up.
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"modules", VolumeModules()},
            {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"vss", Writers()}};
  }
  // Alpha with two components, a writer that restores with a move, one never restored through
  // the service, and Gamma.
  std::string Writers() const {
    // Component sections belong to the writer section before them, so their order matters. Db has
    // no logical path while Files, Store do, which lets the tests see both forms of full path: \Db
    // and \Logs\Files.
    return WriterSection(kAlphaInstance, kAlphaId, "Alpha Writer", alphaExtra_) +
           "[component]\ntype=1\nname=Db\ncaption=Database\n"
           "[component]\ntype=2\nlogicalPath=Logs\nname=Files\ncaption=Files\n" +
           WriterSection(kMoverInstance, kMoverId, "Mover Writer", "schema=0x200\n") +
           "[component]\ntype=2\nlogicalPath=Mail\nname=Store\n" +
           WriterSection(kNeverInstance, kNeverId, "Never Writer", "restoreCondition=1\n") +
           "[component]\ntype=2\nname=Cfg\n" +
           WriterSection(kGammaInstance, kGammaId, "Gamma Writer", "") +
           "[component]\ntype=2\nname=Extra\n";
  }

  void SetUp() override {
    VamTest::SetUp();
    // A fatal assertion in the base leaves just the base's own function, so the failure must be
    // asked for here before the manager is started on a half-built world.
    if (HasFatalFailure()) return;
    // Several tests look for lines of this trace class, which therefore has to be switched on for
    // the whole test. TearDown switches it off again.
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    StartManager();
  }
  void TearDown() override {
    // The context was built on the manager and on the objects, so it goes first, while the base's
    // world is still standing.
    restore_.reset();
    SUP_IGNORE_STATUS(SvcDisableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam)));
    VamTest::TearDown();
  }

  // Makes a new object at each call, even for an identifier used before. The fixture owns it, and
  // the returned pointer stays good when the vector grows, because the vector moves the owners and
  // not the objects.
  WriterObject* Object(char const* writerId) {
    objects_.push_back(std::make_unique<WriterObject>(writerId));
    return objects_.back().get();
  }

  // The document a backup of the writers saves, every component added and succeeded; the
  // backup's task has the job's mode word (none: a context without a task, which copies).
  KB::KString Backup(std::vector<char const*> const& writers, uint32_t modeWord = 0,
                     bool withTask = false) {
    _tagODSTSK* task = withTask ? NewTask(vam::kJobClassBackup, modeWord) : nullptr;
    EXPECT_TRUE(!withTask || task != nullptr);
    // The context lives only in this function, so the backup is over before a restore begins and
    // the document is all that passes between them. Handle 0 means a context without a task.
    vam::KClientCtx backup(Manager(), task != nullptr ? task->handle : 0);
    std::vector<vam::KSysObjImp*> selected;
    for (char const* id : writers) selected.push_back(Object(id));
    backup.InitializeForBackup(selected);
    for (auto const& writer : backup.GetWriters()) {
      for (vam::KComponentRef const& component : writer->GetComponents()) {
        // A component is added first and then given its result. Both must come before the document
        // is saved below, since the restore rebuilds its components from that document.
        backup.AddComponent(writer.get(), component);
        backup.SetBackupSucceededOrFailed(writer.get(), component, true);
      }
    }
    return backup.SaveBackupComponentsDocument();
  }

  // A restore context of the writers' objects through both stages.
  vam::KClientCtx& Restore(std::vector<char const*> const& writers, KB::KString const& document) {
    // The stages are split so that a test expecting the second to fail can run StageOne by itself
    // and take the status of the second alone.
    StageOne(writers);
    restore_->InitializeForRestore_Stage2(document);
    return *restore_;
  }
  vam::KClientCtx& StageOne(std::vector<char const*> const& writers) {
    // Replaces the context of an earlier call, which is destroyed here. Writer pointers obtained
    // from the former context must not be used afterwards.
    restore_ = std::make_unique<vam::KClientCtx>(Manager(), 0);
    std::vector<vam::KSysObjImp*> selected;
    for (char const* id : writers) selected.push_back(Object(id));
    restore_->InitializeForRestore_Stage1(selected);
    return *restore_;
  }

  vam::KWriter* Writer(char const* id) {
    // A writer the context does not hold is not answered with null: the lookup raises
    // SVC_NOT_FOUND, which one of the tests relies on.
    return restore_->FindWriterById(KB::KWinUtil::KWinGuid(KB::KString(id)));
  }
  vam::KComponentRef Component(char const* id, char const* name) {
    return Writer(id)->FindComponentByName(KB::KString(name));
  }
  // Every component of the writers selected for restore.
  void SelectAll() {
    for (auto const& writer : restore_->GetWriters()) {
      for (vam::KComponentRef const& component : writer->GetComponents()) {
        restore_->AddComponent(writer.get(), component);
      }
    }
  }

  // Further setting lines for Alpha's section, empty unless a derived fixture fills it. Each line
  // needs its own newline, because the component sections are appended directly behind it.
  std::string alphaExtra_;
  // Declared before restore_, so it is destroyed after it and the objects outlive the context that
  // was given their raw pointers.
  std::vector<std::unique_ptr<WriterObject>> objects_;
  std::unique_ptr<vam::KClientCtx> restore_;
};

// Writes each component as logical path, name and full path with bars between. Files becomes
// "Logs|Files|\Logs\Files"; Db, without a logical path, becomes "|Db|\Db".
std::vector<std::string> ComponentNames(vam::KWriter const& writer) {
  std::vector<std::string> names;
  for (vam::KComponentRef const& component : writer.GetComponents()) {
    names.push_back(std::string(static_cast<char const*>(component->GetLogicalPath())) + "|" +
                    static_cast<char const*>(component->GetName()) + "|" +
                    static_cast<char const*>(component->GetFullPath()));
  }
  return names;
}

// ---- The stored document ----

TEST_F(RestoreTest, TheRestoreTakesItsSnapshotModeFromTheBackupsDocument) {
  struct Row {
    uint32_t modeWord;
    uint32_t mode;
  };
  // The first three rows are the telling ones: a context without a task would answer copy, so
  // full, incremental or differential can have come from the document alone. The last row agrees
  // with that default and completes the set.
  const Row rows[] = {{0, vam::kSnapFull},
                      {0x400, vam::kSnapIncremental},
                      {0x800, vam::kSnapDifferential},
                      {0x1000, vam::kSnapCopy}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.modeWord);
    const KB::KString document = Backup({kAlphaId}, row.modeWord, true);
    // The restore's own context has no task, which alone would give a copy.
    vam::KClientCtx& context = Restore({kAlphaId}, document);
    EXPECT_EQ(context.GetSnapMode(), row.mode);
    EXPECT_EQ(context.GetKind(), vam::kContextRestore);
    EXPECT_EQ(context.GetBackupComponentsDocument(), document);
    // The row's backup task is given back before the next row asks for one with another mode word.
    ReleaseTasks();
  }
}

TEST_F(RestoreTest, ADocumentWithoutAKnownBackupTypeStopsTheRestoreBeforeTheService) {
  const std::string saved = static_cast<char const*>(Backup({kAlphaId}));
  // Fatal on purpose: the rows below are cut and edited around this very attribute, and without it
  // the positions found would be meaningless.
  ASSERT_NE(saved.find("backupType=\"copy\""), std::string::npos) << saved;
  // The type is compared with its case, so "Full" and "FULL" are as unknown as "log". Of the cut
  // documents, one ends before the attribute and one inside its value: 14 characters from its
  // start leave backupType="co, with no closing quote.
  const std::string rows[] = {
      Replaced(saved, "backupType=\"copy\"", "backupType=\"Full\""),
      Replaced(saved, "backupType=\"copy\"", "backupType=\"FULL\""),
      Replaced(saved, "backupType=\"copy\"", "backupType=\"\""),
      Replaced(saved, "backupType=\"copy\"", "backupType=\"log\""),
      Replaced(saved, "backupType=\"copy\"", "kind=\"copy\""),
      // The attribute on a child, not on the root.
      Replaced(Replaced(saved, "backupType=\"copy\"", ""), "<WRITER_COMPONENTS ",
               "<WRITER_COMPONENTS backupType=\"copy\" "),
      // No root element at all, or not a document.
      "",
      "   ",
      "<?xml version=\"1.0\"?>",
      "<!-- backupType=\"copy\" -->",
      "backupType=\"copy\"",
      saved.substr(0, saved.find(" backupType")),
      saved.substr(0, saved.find("backupType=\"copy\"") + 14),
      // A root whose document does not end.
      saved.substr(0, saved.size() - 5),
  };
  for (std::string const& row : rows) {
    SCOPED_TRACE(row);
    osux_fixture::TraceCapture trace;
    // Had the service been asked, its refusal would be the answer.
    W32SimFailCalls("IVssBackupComponents::InitializeForRestore", 1, kServiceUnexpected);
    // The first stage stays outside the status check, so a failure there is not taken for the
    // refusal expected of the second.
    StageOne({kAlphaId});
    EXPECT_EQ(StatusOf([&] { restore_->InitializeForRestore_Stage2(KB::KString(row)); }),
              kStatusUnknownBackupType);
    EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam),
                        "KClientCtx Failed to parse backup component document:"));
    // The refused second stage must leave no writers behind in the context.
    EXPECT_TRUE(restore_->GetWriters().empty());
  }
  // The loop's armed failure was never used up, as the service was not reached. It has to be
  // cleared, or the good restore below would run into it.
  W32SimFailCalls("IVssBackupComponents::InitializeForRestore", 0, 0);
  // The document itself restores.
  EXPECT_EQ(Restore({kAlphaId}, KB::KString(saved)).GetSnapMode(), vam::kSnapCopy);
}

// Nesting within the document's root: refused deeper than any document the service writes, so
// that the parser cannot run out of stack on a damaged or forged medium; a cut character, so
// that it cannot read past the text's end.
TEST_F(RestoreTest, ADocumentNestedDeeperThanTheServiceWritesIsRefused) {
  // Puts the opening text, then the closing text, the given number of times inside a valid root.
  // With 2, "<a>" and "</a>" the root holds <a><a></a></a>; with an empty close the pieces stand
  // side by side.
  const auto nested = [](size_t levels, std::string const& open, std::string const& close) {
    std::string text = "<BackupComponents backupType=\"copy\">";
    for (size_t i = 0; i < levels; ++i) text += open;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text + "</BackupComponents>";
  };
  struct Row {
    std::string document;
    uint32_t status;
  };
  // Within the bound the type is read, and the service refuses what is not its document.
  const uint32_t kRefusedByTheService = 0x80042311;
  // The accepted 255 levels and the refused 300 lie on either side of the bound. Self-closing tags
  // and comments add no depth, so 5000 of them pass. A quoted "/>" does not close its tag, so
  // those 5000 count as nested. The last row ends in the first byte of a three-byte UTF-8
  // character.
  const Row rows[] = {
      {nested(100000, "<a>", "</a>"), kStatusUnknownBackupType},
      {nested(300, "<a x='>'>", "</a>"), kStatusUnknownBackupType},
      {nested(255, "<a>", "</a>"), kRefusedByTheService},
      {nested(5000, "<a/>", ""), kRefusedByTheService},
      {nested(5000, "<!-- <a> -->", ""), kRefusedByTheService},
      {nested(5000, "<a x=\"/>\">", "</a>"), kStatusUnknownBackupType},
      // A character cut by the text's end would carry the parser past it.
      {nested(2, "<a>", "</a>") + "\xEA", kStatusUnknownBackupType},
  };
  for (Row const& row : rows) {
    // Only the beginning is shown on a failure, since the first row alone is over 700,000
    // characters long.
    SCOPED_TRACE(row.document.substr(0, 80));
    StageOne({kAlphaId});
    EXPECT_EQ(StatusOf([&] { restore_->InitializeForRestore_Stage2(KB::KString(row.document)); }),
              row.status);
  }
}

TEST_F(RestoreTest, TheServiceRefusingTheDocumentFailsWithItsResult) {
  const KB::KString document = Backup({kAlphaId});
  W32SimFailCalls("IVssBackupComponents::InitializeForRestore", 1, kServiceUnexpected);
  StageOne({kAlphaId});
  // The document is good here, so the status is the service's own result and not the unknown
  // backup type.
  EXPECT_EQ(StatusOf([&] { restore_->InitializeForRestore_Stage2(document); }), kServiceUnexpected);
  EXPECT_TRUE(restore_->GetWriters().empty());
}

TEST_F(RestoreTest, InTheRecoveryEnvironmentTheRestoreStopsOnceTheServiceHasTheDocument) {
  const KB::KString document = Backup({kAlphaId});
  // Set after the backup, which needs the writers and therefore runs in the ordinary environment.
  SvcGetGlobal()->GetWinpeUtil().SetWinpeMode();
  // Neither the writers' metadata nor their status is asked for.
  W32SimFailCalls("IVssBackupComponents::GatherWriterMetadata", 1, kServiceUnexpected);
  // With both calls armed to fail, a restore that asked for either would raise an error instead of
  // returning.
  W32SimFailCalls("IVssBackupComponents::GatherWriterStatus", 1, kServiceUnexpected);
  vam::KClientCtx& context = Restore({kAlphaId}, document);
  EXPECT_TRUE(context.GetWriters().empty());
  EXPECT_EQ(context.GetSnapMode(), vam::kSnapCopy);
  // Both failures are still pending, because neither call was made, and are cleared before the
  // next part.
  W32SimFailCalls("IVssBackupComponents::GatherWriterMetadata", 0, 0);
  W32SimFailCalls("IVssBackupComponents::GatherWriterStatus", 0, 0);
  // The service is still given the document there.
  W32SimFailCalls("IVssBackupComponents::InitializeForRestore", 1, kServiceUnexpected);
  StageOne({kAlphaId});
  EXPECT_EQ(StatusOf([&] { restore_->InitializeForRestore_Stage2(document); }), kServiceUnexpected);
}

// ---- The writers' components ----

TEST_F(RestoreTest, TheSelectedWritersComponentsAreRebuiltFromTheDocument) {
  const KB::KString document = Backup({kAlphaId, kMoverId});
  vam::KClientCtx& context = Restore({kAlphaId, kMoverId}, document);
  ASSERT_EQ(context.GetWriters().size(), 2u);
  // Logical path and name must survive the way through the document, and the full path is checked
  // along with them.
  EXPECT_EQ(ComponentNames(*Writer(kAlphaId)),
            (std::vector<std::string>{"|Db|\\Db", "Logs|Files|\\Logs\\Files"}));
  EXPECT_EQ(ComponentNames(*Writer(kMoverId)),
            std::vector<std::string>{"Mail|Store|\\Mail\\Store"});
  EXPECT_EQ(Component(kAlphaId, "Db")->GetWriterName(), KB::KString("Alpha Writer"));
  EXPECT_EQ(Component(kAlphaId, "Files")->GetComponentType(), 2u);
  EXPECT_FALSE(context.IsPreRestoreDone());
}

TEST_F(RestoreTest, AWriterOfTheDocumentThatTheRestoreDoesNotTakeIsLeftOut) {
  const KB::KString document = Backup({kAlphaId, kGammaId});
  // Gamma runs on the machine, but no object of this restore needs it.
  vam::KClientCtx& context = Restore({kAlphaId}, document);
  ASSERT_EQ(context.GetWriters().size(), 1u);
  EXPECT_EQ(ComponentNames(*Writer(kAlphaId)).size(), 2u);
  // The lookup itself raises the status, so Gamma is absent from the context and not merely
  // without components.
  EXPECT_EQ(StatusOf([&] { Writer(kGammaId); }), static_cast<uint32_t>(SVC_NOT_FOUND));
}

TEST_F(RestoreTest, AWriterOfTheDocumentAbsentFromTheMachineIsSkipped) {
  const std::string saved = static_cast<char const*>(Backup({kAlphaId, kGammaId}));
  // The document now names a writer the machine lacks in Gamma's place, while this restore still
  // asks for Gamma.
  const KB::KString document(Replaced(saved, kGammaId, kUnknownId));
  vam::KClientCtx& context = Restore({kAlphaId, kGammaId}, document);
  // The writers held are those that run and are selected, so there are two. The unknown one in the
  // document neither adds a third nor stops the restore.
  ASSERT_EQ(context.GetWriters().size(), 2u);
  EXPECT_EQ(ComponentNames(*Writer(kAlphaId)).size(), 2u);
  // Gamma runs but the document holds nothing of it now.
  EXPECT_TRUE(Writer(kGammaId)->GetComponents().empty());
}

TEST_F(RestoreTest, OutsideARestoreTheDocumentsComponentsAreRefused) {
  // Two contexts that are not restores: one never initialized at all, one initialized for a
  // backup. Both are refused with the same status.
  vam::KClientCtx listing(Manager(), 0);
  EXPECT_EQ(StatusOf([&] { listing.InitializeWriterMetadataForRestore(); }), kStatusBadArgument);
  vam::KClientCtx backup(Manager(), 0);
  backup.InitializeForBackup({Object(kAlphaId)});
  EXPECT_EQ(StatusOf([&] { backup.InitializeWriterMetadataForRestore(); }), kStatusBadArgument);
}

// ---- Selection, options, targets and subcomponents ----

TEST_F(RestoreTest, TheSelectionNamesTheInstanceOnlyForAWriterThatRestoresWithAMove) {
  const KB::KString document = Backup({kAlphaId, kMoverId, kNeverId});
  Restore({kAlphaId, kMoverId, kNeverId}, document);
  ASSERT_EQ(restore_->GetWriters().size(), 3u);
  // The writer never restored through the service is passed over without an error.
  EXPECT_EQ(StatusOf([&] { SelectAll(); }), SVC_OK);
  // The field after the writer's identifier is the instance, empty for Alpha and filled for Mover.
  // Db's logical path is empty too, hence three tabs in a row. The Never writer has no line,
  // although SelectAll passed its component in.
  EXPECT_EQ(RecordOf("select"),
            (std::vector<std::string>{
                std::string("select\t") + kAlphaId + "\t\t\tDb\tyes",
                std::string("select\t") + kAlphaId + "\t\tLogs\tFiles\tyes",
                std::string("select\t") + kMoverId + "\t" + kMoverInstance + "\tMail\tStore\tyes",
            }));
}

TEST_F(RestoreTest, TheWritersRecordTheOptionsTargetsAndSubcomponentsGiven) {
  const KB::KString document = Backup({kAlphaId});
  Restore({kAlphaId}, document);
  vam::KWriter* alpha = Writer(kAlphaId);
  const vam::KComponentRef db = Component(kAlphaId, "Db");
  restore_->AddComponent(alpha, db);
  restore_->SetRestoreOptions(db, KB::KString("OVERWRITE=yes"));
  restore_->AddNewTarget(db, KB::KString("C:\\Data"), KB::KString("*.mdb"), true,
                         KB::KString("C:\\Restored"));
  // Files was not selected before; the subcomponent is recorded all the same, under the component
  // it was given for.
  restore_->AddRestoreSubcomponent(Component(kAlphaId, "Files"), KB::KString("Logs\\Files"),
                                   KB::KString("Part"));
  restore_->SetAdditionalRestores(alpha, db);
  // Ends after the empty instance field, just before the logical path. The lines for Db add one
  // more tab for its empty path, the line for Files adds "Logs".
  const std::string alphaHead = std::string("\t") + kAlphaId + "\t\t";
  std::vector<std::string> told = Record();
  // The whole record is compared, so order counts as well, and no call may leave an extra line.
  // The "yes" in the target line is the recursive flag passed above.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "select" + alphaHead + "\tDb\tyes",
                      "options" + alphaHead + "\tDb\tOVERWRITE=yes",
                      "target" + alphaHead + "\tDb\tC:\\Data\t*.mdb\tyes\tC:\\Restored",
                      "subcomponent" + alphaHead + "Logs\tFiles\tLogs\\Files\tPart\tno",
                      "additional" + alphaHead + "\tDb\tyes",
                  }));
}

TEST_F(RestoreTest, AtThePostRestoreTheWriterTakesTheFilesRestoredToItsNewTarget) {
  const KB::KString document = Backup({kAlphaId});
  Restore({kAlphaId}, document);
  const vam::KComponentRef db = Component(kAlphaId, "Db");
  restore_->AddComponent(Writer(kAlphaId), db);
  restore_->AddNewTarget(db, KB::KString("C:\\Data"), KB::KString("*.mdb"), false,
                         KB::KString("C:\\Restored"));
  // Must come before the files are written, as in a real restore; the post-restore below does
  // nothing unless this has succeeded.
  restore_->PreRestore();
  EXPECT_TRUE(restore_->IsPreRestoreDone());
  // The restore writes the component's file to the alternate location.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Restored", nullptr));
  HANDLE file =
      CreateFileW(u"C:\\Restored\\main.mdb", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // WriteFile needs somewhere to put the count when it is called without an overlapped structure.
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(file, "restored", 8, &wrote, nullptr));
  // The file was opened with no sharing, so the handle has to be closed before the writer can move
  // the file.
  CloseHandle(file);
  restore_->PostRestore();
  EXPECT_FALSE(restore_->IsPreRestoreDone());
  // The file leaves the alternate location and appears in the original directory: main.mdb fits
  // the target's "*.mdb", and the writer moves it during the post-restore.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Restored\\main.mdb"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\Data\\main.mdb"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(RecordOf("move"),
            std::vector<std::string>{"move\tC:\\Restored\\main.mdb\tC:\\Data\\main.mdb"});
}

// ---- Pre- and post-restore ----

TEST_F(RestoreTest, APostRestoreFollowsOnlyASuccessfulPreRestoreAndOnlyOnce) {
  const KB::KString document = Backup({kAlphaId});
  Restore({kAlphaId}, document);
  SelectAll();
  // No pre-restore yet: nothing is sent, so a service that would refuse is not asked.
  W32SimFailCalls("IVssBackupComponents::PostRestore", 1, kServiceUnexpected);
  EXPECT_EQ(StatusOf([&] { restore_->PostRestore(); }), SVC_OK);
  EXPECT_TRUE(RecordOf("postRestore").empty());
  // The armed failure is still unused, which is the point of the step above, and would otherwise
  // strike the real post-restore below.
  W32SimFailCalls("IVssBackupComponents::PostRestore", 0, 0);
  restore_->PreRestore();
  EXPECT_EQ(RecordOf("preRestore"),
            std::vector<std::string>{std::string("preRestore\t") + kAlphaId});
  restore_->PostRestore();
  // The first call has already cleared the pre-restore mark, so this one sends nothing and the
  // record keeps a single line.
  restore_->PostRestore();
  EXPECT_EQ(RecordOf("postRestore"),
            std::vector<std::string>{std::string("postRestore\t") + kAlphaId});
}

TEST_F(RestoreTest, ARestoreWithoutSelectedObjectsSendsNoPostRestore) {
  const KB::KString document = Backup({kAlphaId});
  // No objects are selected, yet the document is read and the pre-restore still succeeds and sets
  // its mark. What holds the post-restore back here is therefore the empty selection, not a
  // missing pre-restore.
  Restore({}, document);
  restore_->PreRestore();
  EXPECT_TRUE(restore_->IsPreRestoreDone());
  W32SimFailCalls("IVssBackupComponents::PostRestore", 1, kServiceUnexpected);
  EXPECT_EQ(StatusOf([&] { restore_->PostRestore(); }), SVC_OK);
  W32SimFailCalls("IVssBackupComponents::PostRestore", 0, 0);
  EXPECT_TRUE(RecordOf("postRestore").empty());
}

TEST_F(RestoreTest, AServiceCallThatFailsRaisesItsResultAndSaysWhichFailed) {
  const KB::KString document = Backup({kAlphaId});
  Restore({kAlphaId}, document);
  vam::KWriter* alpha = Writer(kAlphaId);
  const vam::KComponentRef db = Component(kAlphaId, "Db");
  // One service call to be failed, the critical trace line it should leave (null when none is
  // checked) and the context's method that makes the call.
  struct Row {
    char const* call;
    char const* line;
    std::function<void()> body;
  };
  // The bodies refer to alpha and db by reference, which holds because restore_ is not replaced
  // while the rows run.
  const Row rows[] = {
      {"IVssBackupComponents::SetSelectedForRestore",
       "KClientCtx Failed to add component for restore Alpha Writer",
       [&] { restore_->AddComponent(alpha, db); }},
      {"IVssBackupComponents::SetRestoreOptions",
       "KClientCtx Failed to set restore option X=1 for component ",
       [&] { restore_->SetRestoreOptions(db, KB::KString("X=1")); }},
      {"IVssBackupComponents::AddNewTarget",
       "KClientCtx Failed to add new target C:\\Alt for restore for component:",
       [&] {
         restore_->AddNewTarget(db, KB::KString("C:\\Data"), KB::KString("*"), false,
                                KB::KString("C:\\Alt"));
       }},
      {"IVssBackupComponents::AddRestoreSubcomponent",
       "KClientCtx Adding subcomponent Sub Name Part For component:",
       [&] { restore_->AddRestoreSubcomponent(db, KB::KString("Sub"), KB::KString("Part")); }},
      {"IVssBackupComponents::SetAdditionalRestores", nullptr,
       [&] { restore_->SetAdditionalRestores(alpha, db); }},
      {"IVssBackupComponents::PreRestore", nullptr, [&] { restore_->PreRestore(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    // A new capture for each row, so that a line left by an earlier failure cannot satisfy a later
    // one.
    osux_fixture::TraceCapture trace;
    W32SimFailCalls(row.call, 1, kServiceUnexpected);
    EXPECT_EQ(StatusOf(row.body), kServiceUnexpected);
    W32SimFailCalls(row.call, 0, 0);
    if (row.line != nullptr) {
      EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical), row.line));
    }
  }
  EXPECT_FALSE(restore_->IsPreRestoreDone());
  // A call that the service refuses leaves no trace in the record, so after all the rows it is
  // still empty.
  EXPECT_TRUE(Record().empty());
}

// A writer failing at the pre- or the post-restore, with its failure result or none, and the
// profile's "ignoreWriterStatus".
struct FailureCase {
  // Names the step at which the writer fails, "preRestore" or "postRestore". It is written into
  // the writer's settings and also chooses the expectations.
  char const* phase;
  char const* failure;  // "" when the writer reports none
  char const* ignore;   // "" when the profile does not say
  // What the failing step should raise: the writer's own result, kStatusWriterFailed when it gives
  // none, or SVC_OK when the profile ignores it.
  uint32_t status;
};

class RestoreFailureTest : public RestoreTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override {
    // Filled before the base's SetUp, which builds the world from it. The first case yields the
    // lines fail=preRestore and failure=0x800423F3 in Alpha's section.
    alphaExtra_ = std::string("fail=") + GetParam().phase + "\n";
    if (*GetParam().failure != 0)
      alphaExtra_ += std::string("failure=") + GetParam().failure + "\n";
    RestoreTest::SetUp();
  }
};

TEST_P(RestoreFailureTest, AFailingWriterFailsItsStepUnlessTheProfileIgnoresIt) {
  const FailureCase& c = GetParam();
  const KB::KString document = Backup({kAlphaId});
  // With an empty value the profile is left untouched, which should act like "no". It is set
  // before the restore context is created.
  if (*c.ignore != 0) IgnoreWriterStatus(c.ignore);
  Restore({kAlphaId}, document);
  SelectAll();
  const bool atPre = std::string(c.phase) == "preRestore";
  osux_fixture::TraceCapture trace;
  EXPECT_EQ(StatusOf([&] { restore_->PreRestore(); }), atPre ? c.status : SVC_OK);
  // The mark is missing in one situation: the writer fails at the pre-restore and is not ignored.
  // A writer failing only later leaves the pre-restore done.
  const bool preDone = !atPre || c.status == SVC_OK;
  EXPECT_EQ(restore_->IsPreRestoreDone(), preDone);
  // For a pre-restore case this is fine either way: after a failure the call does nothing, and
  // after an ignored failure the post-restore goes through.
  EXPECT_EQ(StatusOf([&] { restore_->PostRestore(); }), atPre ? SVC_OK : c.status);
  // A post-restore that raises the writer's failure clears the mark as well, so it cannot be sent
  // a second time.
  EXPECT_FALSE(restore_->IsPreRestoreDone());
  // A failed pre-restore is followed by no post-restore.
  EXPECT_EQ(RecordOf("postRestore").size(), preDone ? 1u : 0u);
  const std::string step = atPre ? "KClientCtx::PreRestore" : "KClientCtx::PostRestore";
  // Expected in the ignored cases too: the profile key suppresses the error, not the report of the
  // bad status.
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceCritical), "Bad writer status [Alpha Writer]"));
  EXPECT_TRUE(HasLine(trace.Texts(vam::kTraceVam), "CheckWriterStatus from " + step));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RestoreFailureTest,
    ::testing::Values(FailureCase{"preRestore", "0x800423F3", "", kWriterRetryable},
                      FailureCase{"preRestore", "", "", kStatusWriterFailed},
                      FailureCase{"preRestore", "0x800423F3", "yes", SVC_OK},
                      FailureCase{"preRestore", "0x800423F3", "no", kWriterRetryable},
                      FailureCase{"postRestore", "0x800423F3", "", kWriterRetryable},
                      FailureCase{"postRestore", "", "", kStatusWriterFailed},
                      FailureCase{"postRestore", "", "yes", SVC_OK}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // Test names must be unique and may hold only letters, digits and underscores, so they are
      // put together from words and not from the hexadecimal result. The third case becomes
      // preRestoreResultIgnored, the sixth postRestoreNoResult.
      return std::string(info.param.phase) + (*info.param.failure != 0 ? "Result" : "NoResult") +
             (std::string(info.param.ignore) == "yes"  ? "Ignored"
              : std::string(info.param.ignore) == "no" ? "NotIgnored"
                                                       : "");
    });

}  // namespace
