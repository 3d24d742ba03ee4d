// The filter lists and snapshot exclusions over the stand-in world: the preset and the
// administrators' "excludePath" lists in a task's filter, the filters of a task's objects, the
// file-system agent's question answered from the task's filter (or the listing filter), and the
// "excludeSnap" lists in the shadow-copy service's files-not-to-snapshot value.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kclientctx.h"
#include "kfilter.h"
#include "kfilteraddthread.h"
#include "ksysobjctx.h"
#include "osux_fixture.h"
#include "sup++/kfileutil.h"
#include "sup++/win/kregistry.h"
#include "vam_fixture.h"
#include "vam_objects.h"
#include "w32sim/world.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new fresh_world::Environment);

using vam_test::StatusOf;

constexpr char kExclusionsKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";

KB::KString Text(std::string const& text) {
  return KB::KString(text.c_str());
}

std::string ProductName() {
  KB::KString name("$product$");
  name.Expand();
  return std::string(static_cast<char const*>(name));
}

// The product's list of paths every snapshot leaves out; empty when there is none.
std::vector<std::string> ProductExclusions() {
  std::vector<std::string> entries;
  try {
    KB::KRegistry key;
    key.Open(HKEY_LOCAL_MACHINE, KB::KString(kExclusionsKey), 0, KEY_ALL_ACCESS);
    KB::KRegistryMultiString list;
    key.GetValueMultiString(Text(ProductName()), list);
    for (WCHAR const* entry = list.GetNextEntry(nullptr); entry != nullptr && *entry != 0;
         entry = list.GetNextEntry(entry)) {
      std::u16string wide(reinterpret_cast<char16_t const*>(entry));
      entries.emplace_back(wide.begin(), wide.end());
    }
  } catch (KB::KError const&) {
  }
  return entries;
}

bool Has(osux_fixture::TraceCapture& trace, uint32_t traceClass, std::string const& text) {
  for (std::string const& line : trace.Texts(traceClass)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class FilterListTest : public VamTest {
 protected:
  std::vector<std::pair<std::string, std::string>> WorldFiles() const override {
    return {{"volumeset", "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n"},
            {"network", "[drives]\nN=\\\\\\\\server\\\\share\n"}};
  }
  void SetUp() override {
    VamTest::SetUp();
    if (HasFatalFailure()) return;
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVam));
    SvcEnableMessage(static_cast<TRACE_MESSAGE>(vam::kTraceVamFilter));
    const fs::path data = fs::path(fresh_world::Environment::Folder()) / "c" / "Data";
    fs::create_directories(data / "sub");
    for (auto const& [name, bytes] : std::vector<std::pair<std::string, size_t>>{
             {"a.txt", 3}, {"b.txt", 5}, {"c.log", 7}, {"sub/x.txt", 11}}) {
      std::ofstream(data / name) << std::string(bytes, 'f');
    }
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(6, sizeof directory, directory), SVC_OK);
    config_ = directory;
    std::ifstream kept(config_ / "krconfig.ini");
    systemProfile_.assign(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(config_ / "krfilter.ini", ignored);
    std::ofstream(config_ / "krconfig.ini", std::ios::trunc) << systemProfile_;
    VamTest::TearDown();
  }
  // The profile's text, or no profile at all for null; the system profile keeps what the
  // kernel's start wrote into it.
  void Profile(char const* name, char const* text) {
    std::error_code ignored;
    fs::remove(config_ / name, ignored);
    if (text == nullptr) return;
    std::ofstream file(config_ / name);
    if (std::string(name) == "krconfig.ini") file << systemProfile_ << "\n";
    file << text;
  }
  static std::vector<std::string> Held(vam::KFilter const& filter) {
    const KB::KVolume c(Text("C:\\"));
    std::vector<std::string> held;
    for (char const* name : {"a.txt", "b.txt", "c.log", "sub\\x.txt"}) {
      if (filter.ContainsPath(c, Text(std::string("C:\\Data\\") + name))) held.emplace_back(name);
    }
    return held;
  }
  fs::path config_;
  std::string systemProfile_;
};

// ---- The filter lists ----

TEST_F(FilterListTest, BothListsJoinTheFilterEachFileOnceAndAnUnreadablePresetListEndsTheLoading) {
  struct Row {
    char const* what;
    char const* preset;
    char const* user;
    std::vector<std::string> held;
    uint64_t bytes;
    bool failed;
  };
  const Row rows[] = {
      {"both lists, a missing file and one path in both",
       "[filters.vam]\nexcludePath=C:\\Data\\a.txt\nexcludePath=C:\\Data\\gone.txt\n"
       "excludePath=C:\\Data\\b.txt\n",
       "[filters.vam]\nexcludePath=C:\\Data\\a.txt\nexcludePath=C:\\Data\\sub\\x.txt\n",
       {"a.txt", "b.txt", "sub\\x.txt"},
       3 + 5 + 11,
       false},
      {"keys with blanks around them count, other keys, sections and comments do not",
       "[filters.vam]\n  excludePath  =C:\\Data\\c.log\n;excludePath=C:\\Data\\a.txt\n"
       "excludePathX=C:\\Data\\b.txt\n\n[other]\nexcludePath=C:\\Data\\sub\\x.txt\n",
       "[snap.exclude.vam]\nexcludePath=C:\\Data\\a.txt\n",
       {"c.log"},
       7,
       false},
      {"no preset list: the administrators' is not read either",
       nullptr,
       "[filters.vam]\nexcludePath=C:\\Data\\a.txt\n",
       {},
       0,
       true},
      {"no administrators' list",
       "[filters.vam]\nexcludePath=C:\\Data\\b.txt\n",
       nullptr,
       {"b.txt"},
       5,
       true},
  };
  ASSERT_NO_FATAL_FAILURE(StartManager());
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    Profile("krfilter.ini", row.preset);
    Profile("krconfig.ini", row.user);
    osux_fixture::TraceCapture trace;
    vam::KFilter filter;
    Manager()->LoadFilters(nullptr, filter);
    EXPECT_EQ(Held(filter), row.held);
    EXPECT_EQ(filter.GetSize().GetDword64(), row.bytes);
    EXPECT_EQ(Has(trace, vam::kTraceVamFilter, "KManager Failed to add common filters "),
              row.failed);
    if (row.preset != nullptr && row.held.size() > 1) {
      EXPECT_TRUE(
          Has(trace, vam::kTraceVamFilter, "KManager Adding preset filter C:\\Data\\gone.txt"));
      EXPECT_TRUE(Has(trace, vam::kTraceVamFilter, "KManager Adding user filter C:\\Data\\a.txt"));
    }
  }
}

// ---- The question of the file-system agent ----

class FileHandledTest : public FilterListTest {
 protected:
  void SetUp() override {
    FilterListTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartManager());
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    auto context = std::make_unique<vam::KClientCtx>(Manager(), task_->handle);
    context_ = context.get();
    Manager()->StoreClientCtx(task_->handle, std::move(context), nullptr);
    context_->InitializeForBackup({});
    context_->AddSelectedVolume(KB::KVolume(Text("C:\\")));
    context_->CreateSnapshot();
    ASSERT_TRUE(context_->GetFilter()->AddPath(Text("C:\\Data\\a.txt")));
  }
  // The driver's answer to command 0x6000033.
  bool Ask(_tagODSTSK* task, char const* volumePath, char const* filePath) {
    std::vector<SVC_VARIANT> arguments(8);
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = task;
    arguments[1].type = SVC_VT_PUTF8;
    arguments[1].value.text = volumePath;
    arguments[2].type = SVC_VT_PUTF8;
    arguments[2].value.text = filePath;
    arguments[vam::kIsFileHandledAnswerAt].type = vam::kVariantYesNo;
    arguments[vam::kIsFileHandledAnswerAt].value.u32 = 0;
    EXPECT_EQ(Command(vam::kIoIsFileHandled, &arguments), SVC_OK);
    EXPECT_EQ(arguments[vam::kIsFileHandledAnswerAt].type, vam::kVariantYesNo);
    return arguments[vam::kIsFileHandledAnswerAt].value.u32 != 0;
  }
  _tagODSTSK* task_ = nullptr;
  vam::KClientCtx* context_ = nullptr;
};

TEST_F(FileHandledTest, TheTasksFilterAnswersAndEveryFailureIsNo) {
  _tagODSTSK* const stranger = NewTask();
  const std::string snapped =
      static_cast<char const*>(context_->GetSnapPath(Text("C:\\Data\\a.txt")));
  ASSERT_EQ(snapped.rfind("\\\\?\\GLOBALROOT\\", 0), 0u) << snapped;
  struct Row {
    char const* what;
    _tagODSTSK* task;
    std::string volumePath;
    std::string filePath;
    bool handled;
    bool failed;
  };
  const Row rows[] = {
      {"a file the filter holds", task_, "C:\\Data\\a.txt", "C:\\Data\\a.txt", true, false},
      {"the same file read in the snapshot", task_, "C:\\Data\\a.txt", snapped, true, false},
      {"both paths in their long form, as the agent's walk asks", task_, "\\\\?\\C:\\Data\\a.txt",
       "\\\\?\\C:\\Data\\a.txt", true, false},
      {"a file it does not hold", task_, "C:\\Data\\b.txt", "C:\\Data\\b.txt", false, false},
      {"a file that is not there", task_, "C:\\Data\\gone.txt", "C:\\Data\\gone.txt", false, true},
      {"a task without a context", stranger, "C:\\Data\\a.txt", "C:\\Data\\a.txt", false, true},
      {"no task: the listing filter, empty", nullptr, "C:\\Data\\a.txt", "C:\\Data\\a.txt", false,
       false},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    osux_fixture::TraceCapture trace;
    EXPECT_EQ(Ask(row.task, row.volumePath.c_str(), row.filePath.c_str()), row.handled);
    EXPECT_EQ(Has(trace, vam::kTraceVam,
                  "KManager Failed to see if file is handled " + row.volumePath + " "),
              row.failed);
  }
  // Without a task the listing filter answers, for the file at the volume-side path.
  Manager()->GetListingCtx().GetFilter()->AddPath(Text("C:\\Data\\b.txt"));
  EXPECT_TRUE(Ask(nullptr, "C:\\Data\\b.txt", "C:\\Data\\a.txt"));
  EXPECT_FALSE(Ask(nullptr, "C:\\Data\\a.txt", "C:\\Data\\b.txt"));
}

TEST_F(FileHandledTest, ANetworkDriveIsNoWithoutOpeningTheFile) {
  osux_fixture::TraceCapture trace;
  const uint64_t opens = W32SimCallCount("CreateFileW");
  EXPECT_FALSE(Ask(task_, "N:\\share\\a.txt", "N:\\share\\a.txt"));
  EXPECT_FALSE(Ask(nullptr, "N:\\share\\a.txt", "N:\\share\\a.txt"));
  EXPECT_EQ(W32SimCallCount("CreateFileW"), opens);
  EXPECT_FALSE(Has(trace, vam::kTraceVam, "Failed to see if file is handled"));
}

// ---- A task's filters ----

// An object whose filtering walks its folder on the live volume, or fails with the code it is
// given when it submits.
struct FolderObject : vam_test::NamedObject {
  FolderObject(char const* name, char const* folder)
      : NamedObject(KB::KString(name)), folder(folder) {}
  void BeginFilter(vam::KSysObjCtx* context, uint32_t entries, uint32_t) override {
    vam::BeginObjectFilter(context, GetName(), entries, 1);
  }
  void AddToFilter(vam::KSysObjCtx* context) override {
    if (fail != 0) {
      throw KB::KError(static_cast<KB::TRACE_MESSAGE>(vam::kTraceVamExc), fail,
                       KB::KErrorBase::KB_ERROR, __LINE__, __FILE__, "FolderObject", nullptr);
    }
    vam::KFileDescriptor descriptor;
    descriptor.Set(KB::KString(folder), KB::KString("*"), false);
    context->GetFilterAddManager().Submit(descriptor, descriptor.GetPath());
  }
  void EndFilter(vam::KSysObjCtx* context) override { vam::EndObjectFilter(context); }
  char const* folder;
  uint32_t fail = 0;
};

class BuildFiltersTest : public FilterListTest {
 protected:
  void SetUp() override {
    FilterListTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(LeaveOutEventLogs());
    ASSERT_NO_FATAL_FAILURE(StartManager());
    first_ = std::make_unique<FolderObject>("First", "C:\\Data\\sub");
    second_ = std::make_unique<FolderObject>("Second", "C:\\Data");
    task_ = NewTask();
    ASSERT_NE(task_, nullptr);
    context_ = std::make_unique<vam::KClientCtx>(Manager(), task_->handle);
    context_->InitializeForBackup({first_.get(), second_.get()});
    for (FolderObject* object : {first_.get(), second_.get()}) {
      context_->StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(context_.get(), object));
    }
    Profile("krfilter.ini", "[filters.vam]\nexcludePath=C:\\Data\\c.log\n");
    Profile("krconfig.ini", nullptr);
  }
  void TearDown() override {
    context_.reset();
    first_.reset();
    second_.reset();
    FilterListTest::TearDown();
  }
  std::unique_ptr<FolderObject> first_;
  std::unique_ptr<FolderObject> second_;
  _tagODSTSK* task_ = nullptr;
  std::unique_ptr<vam::KClientCtx> context_;
};

TEST_F(BuildFiltersTest, TheListsAndEverySelectedObjectsFilterJoinTheTasksAndTheListingIsEmptied) {
  Manager()->GetListingCtx().GetFilter()->AddPath(Text("C:\\Data\\b.txt"));
  Manager()->BuildFilters(task_, *context_);
  EXPECT_EQ(Held(*context_->GetFilter()),
            (std::vector<std::string>{"a.txt", "b.txt", "c.log", "sub\\x.txt"}));
  EXPECT_EQ(Manager()->GetListingCtx().GetFilter()->GetFileCount(), 0u);
  EXPECT_FALSE(context_->GetSysObjectCtx(first_.get())->IsErrorSet());
}

TEST_F(BuildFiltersTest, AFailingObjectFailsTheBuildAndKeepsItsErrorButAStoppedTaskIsQuiet) {
  for (uint32_t code : {5081u, uint32_t{vam::kStatusCancelled}}) {
    SCOPED_TRACE(code);
    first_->fail = code;
    osux_fixture::TraceCapture trace;
    EXPECT_EQ(StatusOf([&] { Manager()->BuildFilters(task_, *context_); }), code);
    const bool quiet = code == vam::kStatusCancelled;
    EXPECT_EQ(Has(trace, vam::kTraceCritical, "KManager Failed to add filters for object First "),
              !quiet);
    vam::KSysObjCtx* const failed = context_->GetSysObjectCtx(first_.get());
    EXPECT_EQ(failed->IsErrorSet(), !quiet);
    if (!quiet) {
      EXPECT_EQ(failed->GetPendingError().GetOriginalCcode(), code);
    }
    // The object after it was not filtered.
    EXPECT_EQ(Held(*context_->GetFilter()), std::vector<std::string>{"c.log"});
    context_->DeleteObjectCtx(first_.get());
    context_->StoreObjectCtx(std::make_unique<vam::KSysObjCtx>(context_.get(), first_.get()));
  }
}

// ---- Snapshot exclusions ----

TEST_F(FilterListTest, TheExcludeSnapListsReachTheServiceAndLeaveTheirFilesOutOfTheSnapshot) {
  struct Row {
    char const* what;
    char const* preset;
    char const* user;
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {"both lists",
       "[filters.vam]\nexcludeSnap=C:\\Data\\c.log\n",
       "[snap.exclude.vam]\nexcludeSnap=C:\\Data\\sub\\x.txt\n[filters.vam]\nexcludeSnap=C:"
       "\\Data\\a.txt\n",
       {"C:\\Data\\c.log", "C:\\Data\\sub\\x.txt"}},
      {"no preset list: the administrators' still counts",
       nullptr,
       "[snap.exclude.vam]\nexcludeSnap=C:\\Data\\sub\\x.txt\n",
       {"C:\\Data\\sub\\x.txt"}},
      {"no entries: nothing written",
       "[filters.vam]\nexcludePath=C:\\Data\\c.log\n",
       "[filters.vam]\nexcludeSnap=C:\\Data\\c.log\n",
       {}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    Profile("krfilter.ini", row.preset);
    Profile("krconfig.ini", row.user);
    vam::KManager manager;
    ASSERT_EQ(SvcUpdateLoadState(manager, INSTANCE_RUNNING), SVC_OK);
    manager.Initialize();
    EXPECT_EQ(ProductExclusions(), row.listed);
    if (!row.listed.empty()) {
      _tagODSTSK* const task = NewTask();
      vam::KClientCtx context(&manager, task->handle);
      context.InitializeForBackup({});
      context.AddSelectedVolume(KB::KVolume(Text("C:\\")));
      context.CreateSnapshot();
      for (char const* name : {"C:\\Data\\a.txt", "C:\\Data\\c.log", "C:\\Data\\sub\\x.txt"}) {
        const bool listed =
            std::find(row.listed.begin(), row.listed.end(), std::string(name)) != row.listed.end();
        EXPECT_EQ(
            KB::KFileUtil::DoesFileExist(context.GetSnapPath(Text(name)), INVALID_HANDLE_VALUE),
            !listed)
            << name;
      }
    }
    // Shutdown takes out the product's value and leaves another product's.
    KB::KRegistry key;
    key.Create(HKEY_LOCAL_MACHINE, KB::KString(kExclusionsKey), 0, KEY_ALL_ACCESS);
    KB::KRegistryMultiString other;
    other += KB::KString("E:\\Other\\*");
    key.SetValueMultiString(KB::KString("OtherVendor"), other);
    manager.Shutdown();
    EXPECT_TRUE(ProductExclusions().empty());
    KB::KRegistryMultiString kept;
    key.GetValueMultiString(KB::KString("OtherVendor"), kept);
    EXPECT_NE(kept.GetNextEntry(nullptr), nullptr);
    key.DeleteValue(KB::KString("OtherVendor"));
    ReleaseTasks();
  }
}

}  // namespace
