// The writer, component and file-descriptor records over the stand-in's writers: what they take
// from the metadata in backup and listing contexts, their print-outs, the refusal of a directory
// that does not fit whole, the files passed over where access is denied, and cancellation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fresh_world.h"
#include "kclientctxbase.h"
#include "kcomponent.h"
#include "kfiledescriptor.h"
#include "kvsstext.h"
#include "kwriter.h"
#include "obj_fixture.h"
#include "sup++/kerror.h"
#include "sup++/klog.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/vss.h"
#include "w32sim/world.h"
#include "winapi.h"

namespace {

// TestContext raises this code itself, and the cancellation test expects the same number from
// GetCcode, so the code must reach the caller unchanged.
constexpr uint32_t kStatusCancelled = 66;

// A client context steered by the test: the kind given to the constructor chooses backup, listing
// or restore behaviour, and cancelled_ makes the next cancellation check raise.
class TestContext : public vam::KClientCtxBase {
 public:
  explicit TestContext(uint32_t kind) : KClientCtxBase("TestContext", true), kind_(kind) {}
  uint32_t GetKind() const override { return kind_; }
  void CheckCancel() const override {
    // Counted before the raise, so a check that ends in cancellation is included. The method is
    // const, which is why checks_ is mutable.
    ++checks_;
    if (cancelled_) KB_RAISE(KB::TRACE_CRITICAL, kStatusCancelled, "TestContext::CheckCancel");
  }
  bool cancelled_ = false;
  mutable int checks_ = 0;

 private:
  uint32_t kind_;
};

// The world's writer: schema 0x300, a component with an empty logical path and a two-line
// caption holding a path, a file with mask 1, a database file and a log file, an exclude file.
const char kWriters[] =
    "[writer]\ninstance={11111111-0000-0000-0000-000000000001}\n"
    "id={AAAAAAAA-0000-0000-0000-000000000001}\nname=Data Writer\ninstanceName=First\n"
    "usage=2\nsource=1\nrestoreMethod=5\nrestoreCondition=2\nservice=DataSvc\n"
    "userProcedure=http://help\nreboot=yes\nmappings=3\nschema=0x300\n"
    "exclude=C:\\\\Data\\\\deep\\tskip.tmp\\tno\\t0\n"
    "[component]\ntype=1\nname=Db\ncaption=Line one\\r\\nC:\\\\Data\\\\x\nflags=4\n"
    "restoreMetadata=yes\nnotify=yes\nselectableForRestore=yes\n"
    "file=C:\\\\Data\\t*.txt\\tyes\\t0x1\ndatabase=C:\\\\Data\\ta.txt\\tno\\t0\n"
    "log=C:\\\\Data\\\\deep\\tkept.txt\\tno\\t0xF0F\n"
    "[component]\ntype=2\nlogicalPath=Group\\\\Sub\nname=Files\ncaption=Plain\n";

// Gives each test a simulated world with one volume and one writer, and a backup components object
// whose writer metadata is already gathered. Tests call Writer() to build the record under test
// and Printed() to read its print-out. The raw interface pointers and the log belong to the
// fixture and are given up in TearDown.
class RecordsTest : public obj_fixture::OdsTest {
 protected:
  void SetUp() override {
    // The volume's GUID for C is repeated in the snap paths and volume paths the tests expect, so
    // both must change together. The writer text comes from the virtual Writers(), which a derived
    // fixture may alter.
    ASSERT_NO_FATAL_FAILURE(fresh_world::Open(
        {{"version", "[version]\nmajor=6\nminor=1\nbuild=7601\nplatform=2\nproduct=3\n"},
         {"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
         {"vss", Writers()}},
        {"Data/deep"}));
    OdsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so the failure has to be
    // looked for here before going on.
    if (HasFatalFailure()) return;
    log_ = new KB::KLog(KB::TRACE_SOFTBUS, "Vam", "KLog");
    ASSERT_EQ(CreateVssBackupComponents(&components_), S_OK);
    ASSERT_EQ(components_->InitializeForBackup(nullptr), S_OK);
    IVssAsync* async = nullptr;
    ASSERT_EQ(components_->GatherWriterMetadata(&async), S_OK);
    // Gathering is asynchronous: the metadata may be asked for once this wait without a time limit
    // is over.
    ASSERT_EQ(async->Wait(0xFFFFFFFF), S_OK);
    async->Release();
  }
  // Runs after a SetUp that stopped half-way too, hence the null checks. The metadata is released
  // before the components object it came from.
  void TearDown() override {
    if (metadata_ != nullptr) metadata_->Release();
    if (components_ != nullptr) components_->Release();
    if (log_ != nullptr) {
      log_->ClearBuffer();
      delete log_;
    }
    // The simulated failure is not part of the fixture, so it would outlast a test that returned
    // early from a failed ASSERT. Resetting it here keeps it out of the next test.
    W32SimFailCalls("ExpandEnvironmentStringsW", 0, 0);
    OdsTest::TearDown();
  }
  // SetUp calls this, which reaches an override because the object is fully constructed by then; a
  // call from the constructor would not.
  virtual std::string Writers() const { return kWriters; }

  // The world's first writer, initialised in a context of that kind.
  std::unique_ptr<vam::KWriter> Writer(TestContext& context) {
    GUID instance{}, writer{};
    // The pointer is stored over whatever metadata_ held, so a test that calls Writer() more than
    // once must release the old reference first, as the component files test does between its
    // rows.
    EXPECT_EQ(components_->GetWriterMetadata(0, &instance, &metadata_), S_OK);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is reported as
    // a null writer and the callers assert on that.
    if (metadata_ == nullptr) return nullptr;
    BSTR name = nullptr;
    int32_t usage = 0, source = 0;
    EXPECT_EQ(metadata_->GetIdentity(&instance, &writer, &name, &usage, &source), S_OK);
    // GetIdentity gives the instance id before the writer id, while KWriter takes the writer id
    // first. Both are GUIDs, so swapping them would still compile.
    auto made =
        std::make_unique<vam::KWriter>(writer, instance, vam::TakeText(name), usage, source);
    made->Initialize(&context, metadata_);
    // This is done for all kinds of context, listing and restore included. If a KError leaves from
    // here, the unique_ptr frees the half-built writer and metadata_ stays with the fixture for
    // TearDown.
    made->InitializeComponentsForBackup(&context, metadata_);
    return made;
  }
  template <typename Record>
  std::string Printed(Record const& record) {
    // Cleared before and after, so the text holds this record alone and nothing is left over for
    // the next print-out.
    log_->ClearBuffer();
    *log_ << record;
    // The text is copied out before the buffer it points into is cleared.
    std::string text(reinterpret_cast<char const*>(log_->GetBuffer()));
    log_->ClearBuffer();
    return text;
  }

  KB::KLog* log_ = nullptr;
  IVssBackupComponents* components_ = nullptr;
  IVssExamineWriterMetadata* metadata_ = nullptr;
};

// The caption in the world is two lines, "Line one" and "C:\Data\x". In print the line break
// vanishes and each backslash becomes " - ", giving "Line oneC: - Data - x". With an empty logical
// path the full path is one backslash and the name, "\Db".
const char kDbComponent[] =
    "Db\n"
    "    Name: Db\n"
    "    Logical path: \n"
    "    Caption: Line oneC: - Data - x\n"
    "    Full path: \\Db\n"
    "    Component Type: 1\n"
    "    Is selectable for backup: 1\n"
    "    Is selectable for restore: 1\n"
    "    Has Restore Metadata: 1\n"
    "    Notify on backup complete: 1\n";
// This component's entry sets neither restoreMetadata, notify nor selectableForRestore, so those
// three print 0. The full path joins the logical path and the name with a leading backslash:
// "Group\Sub" and "Files" give "\Group\Sub\Files".
const char kFilesComponent[] =
    "Files\n"
    "    Name: Files\n"
    "    Logical path: Group\\Sub\n"
    "    Caption: Plain\n"
    "    Full path: \\Group\\Sub\\Files\n"
    "    Component Type: 2\n"
    "    Is selectable for backup: 1\n"
    "    Is selectable for restore: 0\n"
    "    Has Restore Metadata: 0\n"
    "    Notify on backup complete: 0\n";

TEST_F(RecordsTest, AWriterPrintsItsIdentityMethodSchemaAndComponents) {
  TestContext context(vam::kContextBackup);
  std::unique_ptr<vam::KWriter> writer = Writer(context);
  ASSERT_NE(writer, nullptr);
  // Numbers from the world come out as names: restoreMethod 5 is "Restore at reboot",
  // restoreCondition 2 is VSS_WRE_IF_REPLACE_FAILS, and schema 0x300 has two bits set and so
  // prints two names. The component print-outs are the same text a component gives when printed
  // alone.
  const std::string expected =
      std::string("Data Writer\n") +
      "    Writer id: {AAAAAAAA-0000-0000-0000-000000000001}\n"
      "    Instance id: {11111111-0000-0000-0000-000000000001}\n"
      "    Service name: DataSvc\n"
      "    Instance name: First\n"
      "    User restore procedure url: http://help\n"
      "    Writer restore conditions: VSS_WRE_IF_REPLACE_FAILS\n"
      "    Restore method: Restore at reboot\n"
      "    Alternate mapping count: 3    Count includes: 0    Count excludes: 1"
      "    Count components: 2\n"
      "    Reboot required after restore: 1\n"
      "    Backup schema mask: VSS_BS_WRITER_SUPPORTS_NEW_TARGET "
      "VSS_BS_WRITER_SUPPORTS_RESTORE_WITH_MOVE \n"
      "Component: " +
      kDbComponent + "Component: " + kFilesComponent;
  EXPECT_EQ(Printed(*writer), expected);
}

TEST_F(RecordsTest, FileDescriptorsPrintPathMaskVolumeAndMountPath) {
  TestContext context(vam::kContextBackup);
  std::unique_ptr<vam::KWriter> writer = Writer(context);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->GetComponents().size(), 2u);
  auto const& files = writer->GetComponents()[0]->GetFiles();
  ASSERT_EQ(files.size(), 3u);
  const std::string volume = "\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\";
  // The order is that of the world's file, database and log entries, printed as types 2, 3 and 4.
  // Mask 0x1 gives one name and mask 0 none. Mask 0xF0F is 0x00F and 0xF00 together: four backup
  // names, four snapshot names, then the two ALL names, which have no space between them.
  const std::vector<std::string> expected = {
      "C:\\Data *.txt\n    Recursive: 1    Type: 2    Backup Type Mask: "
      "VSS_FSBT_FULL_BACKUP_REQUIRED  \n    Snap path: " +
          volume + "    Mount path: C:\\\n",
      "C:\\Data a.txt\n    Recursive: 0    Type: 3    Backup Type Mask: \n    Snap path: " +
          volume + "    Mount path: C:\\\n",
      "C:\\Data\\deep kept.txt\n    Recursive: 0    Type: 4    Backup Type Mask: "
      "VSS_FSBT_FULL_BACKUP_REQUIRED  VSS_FSBT_DIFFERENTIAL_BACKUP_REQUIRED  "
      "VSS_FSBT_INCREMENTAL_BACKUP_REQUIRED  VSS_FSBT_LOG_BACKUP_REQUIRED  "
      "VSS_FSBT_FULL_SNAPSHOT_REQUIRED  VSS_FSBT_DIFFERENTIAL_SNAPSHOT_REQUIRED  "
      "VSS_FSBT_INCREMENTAL_SNAPSHOT_REQUIRED  VSS_FSBT_LOG_SNAPSHOT_REQUIRED  "
      "VSS_FSBT_ALL_BACKUP_REQUIREDVSS_FSBT_ALL_SNAPSHOT_REQUIRED\n    Snap path: " +
          volume + "    Mount path: C:\\\n",
  };
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(Printed(*files[i]), expected[i]) << i;
  }
  // The exclude file is kept by the writer itself, under its own type, and is not among the three
  // files of the component.
  ASSERT_EQ(writer->GetExcludeFiles().size(), 1u);
  EXPECT_EQ(writer->GetExcludeFiles()[0]->GetType(), vam::kDescriptorExclude);
  EXPECT_EQ(std::string(writer->GetExcludeFiles()[0]->GetPath()), "C:\\Data\\deep");
}

TEST_F(RecordsTest, AListingReadsComponentsButNoFiles) {
  TestContext context(vam::kContextListing);
  std::unique_ptr<vam::KWriter> writer = Writer(context);
  ASSERT_NE(writer, nullptr);
  // In a listing the count still says 1 while the list below is empty, so the count must not be
  // taken from the size of the list.
  EXPECT_EQ(writer->GetExcludeCount(), 1u);
  EXPECT_TRUE(writer->GetExcludeFiles().empty());
  ASSERT_EQ(writer->GetComponents().size(), 2u);
  EXPECT_TRUE(writer->GetComponents()[0]->GetFiles().empty());
  // The print-out is the same as in a backup: a component's text does not depend on its files
  // having been read.
  EXPECT_EQ(Printed(*writer->GetComponents()[0]), kDbComponent);
}

TEST_F(RecordsTest, ComponentsAreFoundByExactNameAndOutliveTheirWriter) {
  TestContext context(vam::kContextBackup);
  std::unique_ptr<vam::KWriter> writer = Writer(context);
  ASSERT_NE(writer, nullptr);
  vam::KComponentRef kept = writer->FindComponentByName("Files");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == *writer->GetComponents()[1]);
  EXPECT_FALSE(*kept == *writer->GetComponents()[0]);
  // The look-up is exact: "files" differs from "Files" in case alone and "Db " from "Db" by a
  // trailing blank, yet both are refused with 5124.
  for (const char* missing : {"files", "Db ", ""}) {
    try {
      (void)writer->FindComponentByName(missing);
      ADD_FAILURE() << missing;
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetCcode(), 5124u) << missing;
    }
  }
  // The reference must keep the component alive by itself, since its full path is read after the
  // writer is destroyed.
  writer.reset();
  EXPECT_EQ(std::string(kept->GetFullPath()), "\\Group\\Sub\\Files");
}

TEST_F(RecordsTest, ACancelledTaskEndsTheComponentsWith66) {
  TestContext context(vam::kContextBackup);
  // Set before the writer is built, so the very first check raises.
  context.cancelled_ = true;
  try {
    (void)Writer(context);
    ADD_FAILURE() << "no cancellation";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), kStatusCancelled);
  }
  // One check means the work ended at the first raise: nothing went on to the next step and
  // checked again.
  EXPECT_EQ(context.checks_, 1);
}

// A descriptor of its own: its path, and the result its first call answers.
class TestFiledesc : public IVssWMFiledesc {
 public:
  TestFiledesc(std::u16string path, HRESULT pathResult = S_OK)
      : path_(std::move(path)), pathResult_(pathResult) {}
  HRESULT QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the reference count is a constant and Release must
  // never delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetPath(BSTR* path) override {
    // A negative HRESULT is a failure. It is returned before the output is written, so the caller
    // gets no string to free.
    if (pathResult_ < 0) return pathResult_;
    *path = SysAllocString(path_.c_str());
    return S_OK;
  }
  HRESULT GetFilespec(BSTR* spec) override {
    *spec = SysAllocString(u"*.dat");
    return S_OK;
  }
  HRESULT GetRecursive(bool* recursive) override {
    *recursive = true;
    return S_OK;
  }
  HRESULT GetAlternateLocation(BSTR* location) override {
    *location = nullptr;
    return S_OK;
  }
  HRESULT GetBackupTypeMask(DWORD* mask) override {
    *mask = 0x1;
    return S_OK;
  }

 private:
  std::u16string path_;
  HRESULT pathResult_;
};

// One descriptor to initialise and its outcome. The error type is compared when an error is thrown
// and the expanded path when none is, so the other of the two is a mere filler in each row.
struct DescriptorCase {
  const char* what;
  std::u16string path;
  HRESULT pathResult;
  DWORD expandFault;  // the Windows error the expansion fails with; 0 none
  uint32_t code;      // 0: initialised
  KB::KErrorBase::ERROR_TYPE type;
  std::string expandedPath;
};

TEST_F(RecordsTest, ADescriptorsDirectoryIsExpandedWholeOrRefused) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"VAMDATA", u"C:\\Data"));
  // "C:\Data\" is 8 characters, so with this tail the expanded path has 308, more than the 260 of
  // MAX_PATH.
  const std::u16string longTail(300, u'x');
  // An unknown variable stays in the path as written and is no error. The three failures keep
  // their origin apart: a path that does not fit is a KB_ERROR, a failed expansion a WIN32_ERROR
  // with the Windows code, and a failed GetPath a COM_ERROR with its HRESULT.
  const std::vector<DescriptorCase> cases = {
      {"expanded", u"%VAMDATA%\\deep", S_OK, 0, 0, KB::KErrorBase::KB_ERROR, "C:\\Data\\deep"},
      {"undefined kept", u"C:\\%NOSUCHVAR%", S_OK, 0, 0, KB::KErrorBase::KB_ERROR,
       "C:\\%NOSUCHVAR%"},
      {"too long after expansion", u"%VAMDATA%\\" + longTail, S_OK, 0, SVC_WIN_BUFFER_TOO_SMALL,
       KB::KErrorBase::KB_ERROR, ""},
      {"expansion fails", u"C:\\Data", S_OK, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY,
       KB::KErrorBase::WIN32_ERROR, ""},
      {"path unreadable", u"C:\\Data", VSS_E_UNEXPECTED, 0, static_cast<uint32_t>(VSS_E_UNEXPECTED),
       KB::KErrorBase::COM_ERROR, ""},
  };
  TestContext context(vam::kContextBackup);
  for (DescriptorCase const& c : cases) {
    TestFiledesc source(c.path, c.pathResult);
    // A new descriptor for each row, so that the empty paths expected after a failure cannot come
    // from, or be hidden by, an earlier row.
    vam::KFileDescriptor descriptor;
    if (c.expandFault != 0) W32SimFailCalls("ExpandEnvironmentStringsW", 1, c.expandFault);
    try {
      descriptor.Initialize(&context, &source, vam::kDescriptorDatabase);
      // Reached when nothing was thrown, so a row that should have failed is caught by its
      // non-zero code.
      EXPECT_EQ(c.code, 0u) << c.what;
      EXPECT_EQ(std::string(descriptor.GetPath()), c.expandedPath) << c.what;
      EXPECT_EQ(std::string(descriptor.GetMountPath()), "C:\\") << c.what;
      EXPECT_TRUE(descriptor.IsRecursive()) << c.what;
      EXPECT_EQ(descriptor.GetType(), vam::kDescriptorDatabase) << c.what;
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetOriginalCcode(), c.code) << c.what;
      EXPECT_EQ(error.GetType(), c.type) << c.what;
      // A refused directory leaves nothing behind: neither a cut-off path nor a mount path is
      // kept.
      EXPECT_TRUE(descriptor.GetPath().IsEmpty()) << c.what;
      EXPECT_TRUE(descriptor.GetMountPath().IsEmpty()) << c.what;
    }
    // Reset after each row, since a failure that was set but not used up would otherwise hit the
    // next row's expansion.
    W32SimFailCalls("ExpandEnvironmentStringsW", 0, 0);
  }
}

TEST_F(RecordsTest, AFilePathSplitsIntoDirectoryAndSpecification) {
  vam::KFileDescriptor descriptor;
  descriptor.Set("C:\\Data\\deep", "kept.txt", true);
  // Set ends the directory with a backslash, unlike Initialize, which in the test above leaves
  // "C:\Data\deep" without one. Code that joins path and specification has to allow for both
  // forms.
  EXPECT_EQ(std::string(descriptor.GetPath()), "C:\\Data\\deep\\");
  EXPECT_EQ(std::string(descriptor.GetFileSpec()), "kept.txt");
  EXPECT_TRUE(descriptor.IsRecursive());
  EXPECT_EQ(descriptor.GetType(), vam::kDescriptorFile);
  EXPECT_EQ(std::string(descriptor.GetMountPath()), "C:\\");
  EXPECT_EQ(std::string(descriptor.GetVolume().GetGuidPath()),
            "\\\\?\\Volume{c0000000-0000-0000-0000-00000000000c}\\");
}

// One number read in two ways, as a backup schema and as a backup type mask, with the text
// expected from each.
struct NameCase {
  uint32_t value;
  std::string schema;
  std::string mask;
};

TEST(RecordNames, SchemaAndBackupTypeMasksNameEachBit) {
  // The spacing is part of the result: schema names end in one space and mask names in two, but
  // VSS_BS_UNDEFINED and the ALL names have none. Unknown bits differ too: for 0x80004000 the
  // schema names 0x4000 and adds UNRECOGNIZED_SCHEMA_VALUE for the rest, while the mask gives an
  // empty text.
  const std::vector<NameCase> cases = {
      {0, "VSS_BS_UNDEFINED", ""},
      {0x1, "VSS_BS_DIFFERENTIAL ", "VSS_FSBT_FULL_BACKUP_REQUIRED  "},
      {0x300, "VSS_BS_WRITER_SUPPORTS_NEW_TARGET VSS_BS_WRITER_SUPPORTS_RESTORE_WITH_MOVE ",
       "VSS_FSBT_FULL_SNAPSHOT_REQUIRED  VSS_FSBT_DIFFERENTIAL_SNAPSHOT_REQUIRED  "},
      {0x800, "UNRECOGNIZED_SCHEMA_VALUE ", "VSS_FSBT_LOG_SNAPSHOT_REQUIRED  "},
      {0xF00,
       "VSS_BS_WRITER_SUPPORTS_NEW_TARGET VSS_BS_WRITER_SUPPORTS_RESTORE_WITH_MOVE "
       "VSS_BS_INDEPENDENT_SYSTEM_STATE UNRECOGNIZED_SCHEMA_VALUE ",
       "VSS_FSBT_FULL_SNAPSHOT_REQUIRED  VSS_FSBT_DIFFERENTIAL_SNAPSHOT_REQUIRED  "
       "VSS_FSBT_INCREMENTAL_SNAPSHOT_REQUIRED  VSS_FSBT_LOG_SNAPSHOT_REQUIRED  "
       "VSS_FSBT_ALL_SNAPSHOT_REQUIRED"},
      {0x80004000, "VSS_BS_AUTHORITATIVE_RESTORE UNRECOGNIZED_SCHEMA_VALUE ", ""},
  };
  for (NameCase const& c : cases) {
    EXPECT_EQ(std::string(vam::BackupSchemaNames(c.value)), c.schema) << c.value;
    EXPECT_EQ(std::string(vam::BackupTypeMaskNames(c.value)), c.mask) << c.value;
  }
  // Each number is looked up both as a restore condition and as a restore method. The conditions
  // run out sooner: 3 is already "Unknown" there but still a known method, and 8 is unknown as
  // both.
  const std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> methods = {
      {0, {"VSS_WRE_UNDEFINED", "Undefined"}},
      {1, {"VSS_WRE_NEVER", "Restore if not there"}},
      {2, {"VSS_WRE_IF_REPLACE_FAILS", "Restore if can replace"}},
      {3, {"Unknown", "Stop restore start"}},
      {6, {"Unknown", "Restore at reboot if cannot replace"}},
      {7, {"Unknown", "Custom"}},
      {8, {"Unknown", "Unknown"}},
  };
  for (auto const& [value, names] : methods) {
    EXPECT_EQ(std::string(vam::RestoreConditionName(value)), names.first) << value;
    EXPECT_EQ(std::string(vam::RestoreMethodName(value)), names.second) << value;
  }
}

}  // namespace

namespace {

// The same writer without its exclude file, so that only the components' files are located.
class ComponentFilesTest : public RecordsTest {
 protected:
  std::string Writers() const override {
    std::string writers = kWriters;
    // This must match the line in kWriters character for character. If it did not, find would
    // return npos and erase would throw std::out_of_range.
    const std::string exclude = "exclude=C:\\\\Data\\\\deep\\tskip.tmp\\tno\\t0\n";
    writers.erase(writers.find(exclude), exclude.size());
    return writers;
  }
  void TearDown() override {
    // The base TearDown resets the expansion failure but not this one, which would be left set if
    // an ASSERT ended the test inside a row.
    W32SimFailCalls("GetVolumePathNameW", 0, 0);
    RecordsTest::TearDown();
  }
};

struct LocateCase {
  DWORD error;      // what locating every file fails with
  size_t files;     // the first component's files kept
  uint32_t thrown;  // 0: the components were built
};

TEST_F(ComponentFilesTest, FilesDeniedArePassedOverAndOtherFailuresEndTheComponents) {
  // Without a failure all three files are kept. Access denied drops all three but still builds
  // both components, whereas a drive that is not ready ends the building with its own Windows
  // code.
  const std::vector<LocateCase> cases = {
      {0, 3, 0},
      {ERROR_ACCESS_DENIED, 0, 0},
      {ERROR_NOT_READY, 0, ERROR_NOT_READY},
  };
  for (LocateCase const& c : cases) {
    // Writer() stores a new reference in metadata_, so the one from the previous row is released
    // first. It is also set to null, so that TearDown cannot release it a second time if the next
    // query fails.
    if (metadata_ != nullptr) metadata_->Release();
    metadata_ = nullptr;
    // A count far above the number of files, so that the failure does not run out part-way through
    // a row.
    if (c.error != 0) W32SimFailCalls("GetVolumePathNameW", 1000, c.error);
    TestContext context(vam::kContextBackup);
    try {
      std::unique_ptr<vam::KWriter> writer = Writer(context);
      ASSERT_NE(writer, nullptr);
      EXPECT_EQ(c.thrown, 0u) << c.error;
      ASSERT_EQ(writer->GetComponents().size(), 2u) << c.error;
      EXPECT_EQ(writer->GetComponents()[0]->GetFiles().size(), c.files) << c.error;
    } catch (KB::KError const& error) {
      EXPECT_EQ(error.GetOriginalCcode(), c.thrown) << c.error;
      EXPECT_EQ(error.GetType(), KB::KErrorBase::WIN32_ERROR) << c.error;
    }
    W32SimFailCalls("GetVolumePathNameW", 0, 0);
  }
}

}  // namespace

namespace {

TEST_F(RecordsTest, ARestoreRebuildsTheComponentsFromTheDocument) {
  TestContext context(vam::kContextRestore);
  // Even in a restore context this first fills the writer from the metadata, so it starts with Db
  // and Files and the rebuild below has something to replace.
  std::unique_ptr<vam::KWriter> writer = Writer(context);
  ASSERT_NE(writer, nullptr);
  // Held across the rebuild to show that a component dropped from the writer's list stays usable
  // for whoever still refers to it.
  const vam::KComponentRef before = writer->FindComponentByName("Db");
  // Files alone is put in the document, so the list must shrink from two components to one; had
  // the rebuild added to the old list, there would be three.
  ASSERT_EQ(components_->AddComponent(writer->GetInstanceId(), writer->GetWriterId(),
                                      VSS_CT_FILEGROUP, u"Group\\Sub", u"Files"),
            S_OK);
  IVssWriterComponentsExt* document = nullptr;
  ASSERT_EQ(components_->GetWriterComponents(0, &document), S_OK);
  writer->InitializeComponentsForRestore(&context, document);
  ASSERT_EQ(writer->GetComponents().size(), 1u);
  vam::KComponent const& restored = *writer->GetComponents()[0];
  EXPECT_EQ(std::string(restored.GetName()), "Files");
  EXPECT_EQ(std::string(restored.GetLogicalPath()), "Group\\Sub");
  EXPECT_EQ(std::string(restored.GetFullPath()), "\\Group\\Sub\\Files");
  EXPECT_EQ(std::string(restored.GetWriterName()), "Data Writer");
  EXPECT_EQ(restored.GetComponentType(), static_cast<uint32_t>(VSS_CT_FILEGROUP));
  EXPECT_TRUE(restored.GetBackupMetadata().IsEmpty());
  EXPECT_TRUE(restored.GetFiles().empty());
  EXPECT_EQ(std::string(before->GetFullPath()), "\\Db");
  try {
    (void)writer->FindComponentByName("Db");
    ADD_FAILURE() << "the backup's component is still listed";
  } catch (KB::KError const& error) {
    EXPECT_EQ(error.GetCcode(), 5124u);
  }
}

}  // namespace

namespace {

TEST_F(RecordsTest, AMountPointThatDoesNotFitIsRefusedWith123) {
  vam::KFileDescriptor descriptor;
  // The volume's own look-up passes; the descriptor's mount-point query does not fit.
  W32SimFailCallAfter("GetVolumePathNameW", 1, ERROR_FILENAME_EXCED_RANGE);
  try {
    descriptor.Set("C:\\Data", "a.txt", false);
    ADD_FAILURE() << "a mount point that does not fit was taken";
  } catch (KB::KError const& error) {
    // The Windows error for a name that is too long does not come through as it is: it is turned
    // into the buffer code with type KB_ERROR, as for a directory that is too long after
    // expansion.
    EXPECT_EQ(error.GetOriginalCcode(), static_cast<uint32_t>(SVC_WIN_BUFFER_TOO_SMALL));
    EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR);
  }
  EXPECT_TRUE(descriptor.GetMountPath().IsEmpty());
  W32SimFailCalls("GetVolumePathNameW", 0, 0);
  // The same descriptor is set again on purpose: a refused Set must leave it fit for another try.
  descriptor.Set("C:\\Data", "a.txt", false);
  EXPECT_EQ(std::string(descriptor.GetMountPath()), "C:\\");
}

}  // namespace
