// The continuous-protection filter plug-in beside the data stream and the Windows file-system
// agent in one process, over the tests' filter library: the answer and trace line of each code,
// a backup without the job option or without a usable library, the agent's walk leaving
// protected files out, contexts released at the end of a backup or at the task's release, and
// questions racing the end of a backup.
#include <dlfcn.h>

#include <latch>
#include <thread>

#include "osux_fixture.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/module.h"
#include "tqz_int.h"
#include "wofs_fixture.h"

namespace {

namespace fs = std::filesystem;
using wofs_fixture::JobLog;
using wofs_fixture::Number;
using wofs_fixture::Pointer;

constexpr int kWaitMs = 30000;

[[maybe_unused]] ::testing::Environment* const kWorld =
    ::testing::AddGlobalTestEnvironment(new wofs_fixture::WorldEnvironment);

SVC_VARIANT Text(const char* text) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_PUTF8;
  variant.value.text = text;
  return variant;
}

struct TaskRecord {
  explicit TaskRecord(SVC_HANDLE handle) : handle_(handle) {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle_, &record), SVC_OK);
    task = static_cast<_tagODSTSK*>(record);
  }
  ~TaskRecord() {
    void* record = task;
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle_, &record));
  }
  SVC_HANDLE handle_;
  _tagODSTSK* task = nullptr;
};

class TqzTest : public wofs_fixture::WofsTest {
 protected:
  void SetUp() override {
    WofsTest::SetUp();
    if (HasFatalFailure()) return;
    for (uint32_t traceClass : {tqz::kTraceTqz, tqz::kTraceIncluded, tqz::kTraceExcluded}) {
      SvcEnableMessage(traceClass);
    }
    ASSERT_EQ(tqz::LoadDriver(), SVC_OK);
    auto* module = const_cast<_tagSYSMOD*>(tqz::Driver()->GetModule());
    ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
    module->flags |= MODULE_FLAG_BUILT_IN;
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krxxxtqz.msg",
                  ProgramDirectory() / "resource" / "krxxxtqz.msg",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(SvcAllocateInstance(0, INSTANCE_ANY, "Tqz", "tqz1", &tqz_), SVC_OK);
    ASSERT_EQ(SvcStartInstance(tqz_, 0), SVC_OK);
    ASSERT_NE(OdsClsGetClassDriverHandle(tqz::kClassId), 0u);
    char directory[SVC_PATH_BYTES];
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_PROGRAM, sizeof directory, directory), SVC_OK);
    program_ = directory;
    modulesBefore_ = W32SimLoadedModuleCount();
    // The tasks of the tests are the data stream's own, over the tests' catalog.
    PrvOdsSetCatalogCalls(&task_catalog::kCalls);
  }

  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
    if (tqz_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(tqz_), SVC_OK);
    }
    EXPECT_EQ(OdsClsGetClassDriverHandle(tqz::kClassId), 0u);
    EXPECT_EQ(tqz::UnloadDriver(), SVC_OK);
    for (const char* file :
         {tqz::kFilterLibrary, tqz::kCoreLibrary, "tvfilter.tab", "tvfilter.log"}) {
      std::error_code ignored;
      fs::remove(program_ / file, ignored);
    }
    WofsTest::TearDown();
    PrvOdsSetCatalogCalls(nullptr);
  }

  // The tests' libraries under their fixed names, and the filter library's table.
  void Install(const char* filter, bool core, const std::string& table) {
    const fs::path built = KR_TV_DIR;
    if (filter != nullptr) {
      fs::copy_file(built / filter / tqz::kFilterLibrary, program_ / tqz::kFilterLibrary,
                    fs::copy_options::overwrite_existing);
    }
    if (core) {
      fs::copy_file(built / "core" / tqz::kCoreLibrary, program_ / tqz::kCoreLibrary,
                    fs::copy_options::overwrite_existing);
    }
    std::ofstream(program_ / "tvfilter.tab") << "log\n" << table;
  }

  // The filter library's calls so far.
  std::vector<std::string> LibraryCalls() {
    std::vector<std::string> calls;
    std::ifstream log(program_ / "tvfilter.log");
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

  // A task of the job whose options word holds `options`.
  SVC_HANDLE NewTask(uint32_t options) {
    _tagDTBTKT ticket{};
    SVC_HANDLE handle = 0;
    EXPECT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &handle), SVC_OK);
    TaskRecord record(handle);
    bytes::PutU32(record.task->jobOptions + tqz::kJobOptionsWordAt, options);
    return handle;
  }

  uint32_t Signal(uint32_t command, SVC_HANDLE handle) {
    TaskRecord record(handle);
    std::vector<SVC_VARIANT> arguments{Pointer(record.task), Number(tqz::kClassId)};
    arguments.resize(8);
    return SvcCallDriverByHandle(tqz_, command, arguments.data());
  }

  uint64_t Slot(SVC_HANDLE handle) {
    TaskRecord record(handle);
    uint64_t slot = 0;
    EXPECT_EQ(OdsClsGetClassData(record.task, tqz::kClassId, &slot), SVC_OK);
    return slot;
  }

  // The plug-in's answer for the path with that slot.
  uint32_t Ask(const std::string& path, uint64_t slot) {
    std::vector<SVC_VARIANT> arguments{Text(path.c_str()), Pointer(reinterpret_cast<void*>(slot)),
                                       Number(7)};
    arguments.resize(8);
    EXPECT_EQ(SvcCallDriverByHandle(tqz_, tqz::kIoIsProtected, arguments.data()), SVC_OK);
    EXPECT_EQ(arguments[2].type, uint32_t{SVC_VT_NUMBER});
    return arguments[2].value.u32;
  }

  // The tests' controls of the filter library the plug-in loaded.
  void* Library() {
    if (library_ == nullptr) {
      library_ = dlopen((program_ / tqz::kFilterLibrary).c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
    return library_;
  }
  void Hold(bool holding) {
    auto hold = reinterpret_cast<void (*)(int)>(dlsym(Library(), "TvTestHold"));
    ASSERT_NE(hold, nullptr);
    hold(holding ? 1 : 0);
  }
  bool WaitHeld(int count) {
    auto wait = reinterpret_cast<int (*)(int, int)>(dlsym(Library(), "TvTestWaitHeld"));
    return wait != nullptr && wait(count, kWaitMs) != 0;
  }
  void DropLibrary() {
    if (library_ != nullptr) dlclose(library_);
    library_ = nullptr;
  }

  static size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  SVC_HANDLE tqz_ = 0;
  fs::path program_;
  uint32_t modulesBefore_ = 0;
  void* library_ = nullptr;
};

// Each code of the library: the answer, and the trace line of its class with the path.
TEST_F(TqzTest, EachCodeGivesItsAnswerAndTraceLine) {
  struct Case {
    int32_t code;
    uint32_t answer;
    uint32_t traceClass;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, tqz::kTraceTqz, "Tqz: Not Trovel-protected file "},
      {1, 1, tqz::kTraceIncluded, "Tqz: Excluding Trovel-protected CFP file "},
      {2, 1, tqz::kTraceIncluded, "Tqz: Excluding Trovel-protected OFP file "},
      {-1, 0, tqz::kTraceExcluded, "Tqz: Not Trovel-protected (CFP exclusion) "},
      {-2, 0, tqz::kTraceExcluded, "Tqz: Not Trovel-protected (OFP exclusion) "},
      {-3, 0, tqz::kTraceExcluded, "Tqz: Not Trovel-protected file (removable media) "},
      {-4, 0, tqz::kTraceExcluded, "Tqz: Not Trovel-protected file (network file) "},
      {7, 1, tqz::kTraceCritical, "Tqz: Unexpected value from Trovel library call (7) "},
      {-9, 0, tqz::kTraceCritical, "Tqz: Unexpected value from Trovel library call (-9) "},
  };
  std::string table;
  for (const Case& one : cases) {
    table += std::to_string(one.code) + " C:\\t\\f" + std::to_string(one.code) + "\n";
  }
  Install("full", true, table + "1 *\n");
  const SVC_HANDLE task = NewTask(tqz::kJobExcludeProtected);
  ASSERT_EQ(Signal(tqz::kIoBeginBackup, task), SVC_OK);
  const uint64_t slot = Slot(task);
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(tqz::Driver()->ContextCount(), 1u);
  for (const Case& one : cases) {
    SCOPED_TRACE(one.code);
    const std::string path = "C:\\t\\f" + std::to_string(one.code);
    osux_fixture::TraceCapture trace;
    EXPECT_EQ(Ask(path, slot), one.answer);
    EXPECT_EQ(trace.Texts(one.traceClass), std::vector<std::string>{one.text + path});
    EXPECT_EQ(LibraryCalls().back(), "ask " + path);
  }
  // A path outside the table takes the table's default; a name beyond ASCII reaches the library
  // as the same characters.
  EXPECT_EQ(Ask("C:\\t\\other", slot), 1u);
  EXPECT_EQ(Ask("C:\\t\\\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80", slot), 1u);
  EXPECT_EQ(LibraryCalls().back(), "ask C:\\t\\\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80");
  // A slot that names no context of the plug-in is no context.
  EXPECT_EQ(Ask("C:\\t\\f1", slot + 8), 0u);
  EXPECT_EQ(Ask("C:\\t\\f1", 0), 0u);

  ASSERT_EQ(Signal(tqz::kIoEndBackup, task), SVC_OK);
  EXPECT_EQ(Slot(task), 0u);
  EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
  EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
  EXPECT_EQ(LibraryCalls().back(), "release");
  EXPECT_EQ(Ask("C:\\t\\f1", slot), 0u);
  EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
}

// Without the job option, or without a usable library, no context is made and every answer is
// "not protected"; the library is then never asked, and nothing stays loaded.
TEST_F(TqzTest, NoOptionOrNoUsableLibraryLeavesEveryFileIn) {
  struct Case {
    const char* name;
    uint32_t options;
    const char* filter;
    bool core;
    bool loads;  // whether the begin tries to load a library at all
  };
  const Case cases[] = {
      {"no option", 0x1000, "full", true, false},
      {"missing core library", tqz::kJobExcludeProtected, "full", false, true},
      {"missing policies function", tqz::kJobExcludeProtected, "noinit", true, true},
      {"missing filter library", tqz::kJobExcludeProtected, nullptr, true, true},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    for (const char* file : {tqz::kFilterLibrary, tqz::kCoreLibrary, "tvfilter.log"}) {
      std::error_code ignored;
      fs::remove(program_ / file, ignored);
    }
    Install(one.filter, one.core, "1 *\n");
    const uint64_t loadsBefore = W32SimCallCount("LoadLibraryW");
    const SVC_HANDLE task = NewTask(one.options);
    osux_fixture::TraceCapture trace;
    ASSERT_EQ(Signal(tqz::kIoBeginBackup, task), SVC_OK);
    EXPECT_EQ(W32SimCallCount("LoadLibraryW") > loadsBefore, one.loads);
    EXPECT_EQ(Slot(task), 0u);
    EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
    EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
    EXPECT_EQ(Ask("C:\\t\\a", Slot(task)), 0u);
    EXPECT_EQ(trace.Texts(tqz::kTraceIncluded), std::vector<std::string>{});
    EXPECT_EQ(LibraryCalls(), std::vector<std::string>{});
    EXPECT_EQ(Signal(tqz::kIoEndBackup, task), SVC_OK);
    EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
  }
}

// The agent's walk of a job with the option asks about files only and leaves the protected ones
// out; the same walk without the option asks nothing and lists them all.
TEST_F(TqzTest, TheAgentsWalkLeavesProtectedFilesOut) {
  const fs::path folder = Folder("c", "tq");
  for (const char* name : {"cfp.txt", "ofp.txt", "plain.txt", "removable.txt"}) {
    std::ofstream(folder / name) << name;
  }
  fs::create_directory(folder / "protected-dir");
  Install("full", true,
          "1 \\\\?\\C:\\tq\\cfp.txt\n2 \\\\?\\C:\\tq\\ofp.txt\n-3 \\\\?\\C:\\tq\\removable.txt\n"
          "1 \\\\?\\C:\\tq\\protected-dir\n0 *\n");
  const _tagDTBPATH path = PathOf({{1536, "File Systems"}, {1537, "C:"}, {1538, "tq"}});
  StartJob();
  {
    TaskRecord record(job_);
    bytes::PutU32(record.task->jobOptions + tqz::kJobOptionsWordAt, tqz::kJobExcludeProtected);
  }
  ASSERT_EQ(Signal(tqz::kIoBeginBackup, job_), SVC_OK);
  osux_fixture::TraceCapture trace;
  uint32_t end = 0;
  EXPECT_EQ(Names(Scan(path, &end)),
            (std::vector<std::string>{"plain.txt", "protected-dir", "removable.txt"}));
  EXPECT_EQ(end, ODS_STATUS_END_OF_SCAN);
  std::vector<std::string> included = trace.Texts(tqz::kTraceIncluded);
  std::sort(included.begin(), included.end());
  EXPECT_EQ(included, (std::vector<std::string>{
                          "Tqz: Excluding Trovel-protected CFP file \\\\?\\C:\\tq\\cfp.txt",
                          "Tqz: Excluding Trovel-protected OFP file \\\\?\\C:\\tq\\ofp.txt"}));
  std::vector<std::string> asked = LibraryCalls();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"ask \\\\?\\C:\\tq\\cfp.txt", "ask \\\\?\\C:\\tq\\ofp.txt",
                                      "ask \\\\?\\C:\\tq\\plain.txt",
                                      "ask \\\\?\\C:\\tq\\removable.txt", "init"}));
  ASSERT_EQ(Signal(tqz::kIoEndBackup, job_), SVC_OK);

  // The job without the option: every entry, and the library not even loaded.
  {
    TaskRecord record(job_);
    bytes::PutU32(record.task->jobOptions + tqz::kJobOptionsWordAt, 0);
  }
  fs::remove(program_ / "tvfilter.log");
  const uint64_t loadsBefore = W32SimCallCount("LoadLibraryW");
  ASSERT_EQ(Signal(tqz::kIoBeginBackup, job_), SVC_OK);
  EXPECT_EQ(Names(Scan(path, &end)), (std::vector<std::string>{"cfp.txt", "ofp.txt", "plain.txt",
                                                               "protected-dir", "removable.txt"}));
  EXPECT_EQ(W32SimCallCount("LoadLibraryW"), loadsBefore);
  EXPECT_EQ(LibraryCalls(), std::vector<std::string>{});
  ASSERT_EQ(Signal(tqz::kIoEndBackup, job_), SVC_OK);
}

// A hundred tasks with the option, half ended by the end of their backup and half only
// released (cancelled, failed or cut off): nothing of theirs is left, and each context's
// policies went back to the library once.
TEST_F(TqzTest, HundredTasksHalfCancelledLeaveNothingBehind) {
  Install("full", true, "1 *\n");
  SVC_HANDLE handle = 0;
  uint32_t tasksBefore = 0;
  while (SvcGetNextHandle(ODS_HANDLE_TASK, &handle) == SVC_OK) ++tasksBefore;
  std::vector<SVC_HANDLE> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back(NewTask(tqz::kJobExcludeProtected));
    ASSERT_EQ(Signal(tqz::kIoBeginBackup, tasks.back()), SVC_OK);
    EXPECT_EQ(Ask("C:\\t\\" + std::to_string(i), Slot(tasks.back())), 1u);
  }
  EXPECT_EQ(tqz::Driver()->ContextCount(), 100u);
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(Signal(tqz::kIoEndBackup, tasks[i]), SVC_OK);
    }
    EXPECT_EQ(PrvReleaseDummyOdsTask(tasks[i]), SVC_OK);
  }
  EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
  EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
  handle = 0;
  uint32_t tasksAfter = 0;
  while (SvcGetNextHandle(ODS_HANDLE_TASK, &handle) == SVC_OK) ++tasksAfter;
  EXPECT_EQ(tasksAfter, tasksBefore);
  const std::vector<std::string> calls = LibraryCalls();
  EXPECT_EQ(CountOf(calls, "init"), 100u);
  EXPECT_EQ(CountOf(calls, "release"), 100u);
}

// The data stream's own signals: a backup begun through them and released without its end
// gets the end from the release, then the release event finds nothing left.
TEST_F(TqzTest, TheDataStreamsSignalsBeginAndEndTheContext) {
  Install("full", true, "2 *\n");
  const SVC_HANDLE task = NewTask(tqz::kJobExcludeProtected);
  {
    TaskRecord record(task);
    ASSERT_EQ(PrvSendBeginClassMessage(IOCMD_ODS_BEGIN_BACKUP, record.task, record.task->classBits,
                                       ODS_BEGIN_BACKUP),
              SVC_OK);
  }
  EXPECT_EQ(Ask("C:\\t\\a", Slot(task)), 1u);
  EXPECT_EQ(tqz::Driver()->ContextCount(), 1u);
  EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
  EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
  EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
  EXPECT_EQ(LibraryCalls(), (std::vector<std::string>{"init", "ask C:\\t\\a", "release"}));
}

// A question still in the library when the backup ends keeps the context: the policies go back
// only after it returns, and the library is unloaded then.
TEST_F(TqzTest, AQuestionInFlightKeepsItsContextAlive) {
  Install("full", true, "1 *\n");
  const SVC_HANDLE task = NewTask(tqz::kJobExcludeProtected);
  ASSERT_EQ(Signal(tqz::kIoBeginBackup, task), SVC_OK);
  const uint64_t slot = Slot(task);
  ASSERT_NE(Library(), nullptr);
  Hold(true);
  std::atomic<uint32_t> answer{9};
  std::thread asking([&] { answer = Ask("C:\\t\\held", slot); });
  ASSERT_TRUE(WaitHeld(1));
  ASSERT_EQ(Signal(tqz::kIoEndBackup, task), SVC_OK);
  EXPECT_EQ(Slot(task), 0u);
  EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
  EXPECT_EQ(CountOf(LibraryCalls(), "release"), 0u);
  EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_ + 1);
  Hold(false);
  asking.join();
  EXPECT_EQ(answer.load(), 1u);
  EXPECT_EQ(LibraryCalls(), (std::vector<std::string>{"init", "ask C:\\t\\held", "release"}));
  EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
  DropLibrary();
  EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
}

// Many questions racing the end of the backup and the task's release: every one answers
// protected or not, none touches a context that is gone, and nothing is left. The library
// protects every file, so each asker sees protected answers until the context goes and none
// after: the slot is cleared before the context is released and never set again.
TEST_F(TqzTest, QuestionsRacingTheEndOfBackupRunClean) {
  Install("full", true, "1 *\n");
  for (int round = 0; round < 20; ++round) {
    const SVC_HANDLE task = NewTask(tqz::kJobExcludeProtected);
    ASSERT_EQ(Signal(tqz::kIoBeginBackup, task), SVC_OK);
    const uint64_t slot = Slot(task);
    std::latch started(4);
    std::atomic<uint32_t> bad{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
      askers.emplace_back([&, i] {
        started.count_down();
        bool gone = false;
        for (int n = 0; n < 50; ++n) {
          const uint32_t answer = Ask("C:\\t\\" + std::to_string(i), slot);
          if (answer > 1 || (gone && answer != 0)) ++bad;
          if (answer == 0) gone = true;
        }
      });
    }
    started.wait();
    if (round % 2 == 0) {
      EXPECT_EQ(Signal(tqz::kIoEndBackup, task), SVC_OK);
    }
    EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(tqz::Driver()->ContextCount(), 0u);
    EXPECT_EQ(W32SimLoadedModuleCount(), modulesBefore_);
  }
  const std::vector<std::string> calls = LibraryCalls();
  EXPECT_EQ(CountOf(calls, "init"), 20u);
  EXPECT_EQ(CountOf(calls, "release"), 20u);
  EXPECT_EQ(calls.back(), "release");
}

}  // namespace
