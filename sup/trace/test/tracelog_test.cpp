// Tests of the log file: the line format, instance numbers, generations and rotation, the
// failures that must be reported, the log lock under many writers, and reading the log back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datetime_int.h"
#include "file_int.h"
#include "global_int.h"
#include "kernel_int.h"
#include "kernel_services.h"
#include "osux_fixture.h"
#include "osuxcall_int.h"
#include "sup/event.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "syscall_faults.h"
#include "thread_int.h"
#include "trace_int.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using osux_fixture::ReadFile;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;

// Enabling this class brings no MACHINE_INFO along, so it adds a single notice to the log.
constexpr uint32_t kWorkClass = 23;      // TIMER: not a common class
constexpr uint32_t kDisabledClass = 24;  // UPGRADE
constexpr char kBom[] = "\xEF\xBB\xBF";
// Each of the two variables switches on one of the constructor functions further down. The names
// must differ, since the value is the log directory in both cases and does not tell the roles
// apart.
constexpr char kChildDirectoryVariable[] = "KR_TRACELOG_CHILD_DIR";
constexpr char kHoldingChildVariable[] = "KR_TRACELOG_HOLDING_CHILD_DIR";
// Waits for other threads are bounded by this time, so a lock that is not given back makes a test
// fail instead of hang.
constexpr auto kWait = std::chrono::seconds(30);

// A 9 stands for any digit, and the other characters stand for themselves. The width is 20: ten
// for the date, one blank, eight for the time and one more blank.
constexpr char kHeaderShape[] = "99/99/9999 99:99:99 ";
constexpr size_t kHeaderWidth = sizeof kHeaderShape - 1;

// "MM/DD/YYYY HH:MM:SS " at the start of the line.
bool HasDateHeader(const std::string& line) {
  // This checks the shape and not the value, so month 99 would pass. A continuation line begins
  // with 20 blanks and fails, so logs that hold such lines are compared byte by byte instead.
  if (line.size() < kHeaderWidth) return false;
  for (size_t index = 0; index < kHeaderWidth; ++index) {
    bool digit = line[index] >= '0' && line[index] <= '9';
    if (kHeaderShape[index] == '9' ? !digit : line[index] != kHeaderShape[index]) return false;
  }
  return true;
}

// The texts of a log file's lines (header cut off), after checking that it begins with the
// byte-order mark and that every line carries a date header.
std::vector<std::string> LogTexts(const fs::path& path) {
  std::string content = ReadFile(path);
  std::vector<std::string> texts;
  EXPECT_EQ(content.compare(0, 3, kBom), 0) << path;
  // EXPECT does not end the function, so a file without the mark returns here with no texts;
  // cutting off three bytes would only garble its first line.
  if (content.compare(0, 3, kBom) != 0) return texts;
  size_t start = 3;
  // Each round takes the text up to the next line end and moves start behind it. After a complete
  // file start equals the size; a torn last line leaves it smaller, which the check after the loop
  // reports.
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = content.substr(start, end - start);
    EXPECT_TRUE(HasDateHeader(line)) << line.substr(0, 80);
    // The minimum keeps substr from throwing on a line shorter than the header; such a line gives
    // an empty text.
    texts.push_back(line.substr(std::min(line.size(), kHeaderWidth)));
  }
  EXPECT_EQ(start, content.size()) << "unterminated last line in " << path;
  return texts;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<std::string> Files(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// An exclusive lock on a log file, as another process of the node holds it.
class HeldFile {
 public:
  // The file is created empty if it is missing. The tests rely on this lock also refusing a second
  // open from within the same process, which is how the log manager comes to see the file as
  // taken.
  explicit HeldFile(const std::string& path) {
    EXPECT_EQ(
        OsdOpenFile(path.c_str(), SVC_OPEN_READ | SVC_OPEN_WRITE | SVC_OPEN_CREATE | SVC_OPEN_LOCK,
                    &descriptor_, &locked_),
        SVC_OK)
        << path;
  }
  ~HeldFile() { SUP_IGNORE_STATUS(OsdCloseFile(descriptor_, locked_)); }
  // Two copies would close the same descriptor twice.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int32_t descriptor_ = 0;
  // Filled by OsdOpenFile and handed back to OsdCloseFile with the descriptor.
  uint32_t locked_ = 0;
};

class LogTest : public ::testing::Test {
 protected:
  // The log is not started here, so a test can still choose flags, clock, directory and files on
  // disk before it calls Start.
  void SetUp() override {
    PrvSetLogStartFlags(0);
    PrvSetLogDirectory(dir_.path().c_str());
  }

  // The log is closed first, while its directory is still set. After a test that called Stop this
  // is a second PrvDeinitLogManager, which must do no harm. The rest are settings of the whole
  // process that would otherwise leak into the next test.
  void TearDown() override {
    PrvDeinitLogManager();
    SvcClearMessageMask();
    PrvSetLogDirectory(nullptr);
    PrvSetLogStartFlags(0);
    SvcGetGlobalDataEx()->noCreateDirectories.store(0);
    PrvSetKernelLocalClock(nullptr);
  }

  // A failed ASSERT returns from this helper only; the test body goes on and the failure stays
  // recorded.
  void Start() { ASSERT_EQ(PrvInitLogManager(), SVC_OK); }
  // Deinit closes the log, so what a test reads afterwards is complete.
  void Stop() { PrvDeinitLogManager(); }

  fs::path Log(const std::string& leaf) const { return dir_.path() / leaf; }

  TempDir dir_;
};

// ---- Line format ----

uint32_t FixedLocalTime(uint32_t* time) {
  // The month, hour, minute and second have one digit each, so the expected line also proves the
  // padding with zeros.
  _tagSYSDATETIME fields{};
  fields.year = 2024;
  fields.month = 2;
  fields.day = 29;
  fields.hour = 7;
  fields.minute = 5;
  fields.second = 9;
  return SvcConvertFromLocalTime(&fields, time);
}

TEST_F(LogTest, FreshLogHasByteOrderMarkThenHeaderedLines) {
  PrvSetKernelLocalClock(FixedLocalTime);
  Start();
  Msg(TRACE_CRITICAL, "Sup: first %d", 1);
  Msg(TRACE_CRITICAL | TRACE_CONTINUATION, "continued");
  // This class is not enabled, and the continuation flag does not let it through. The whole file
  // is compared, so even an empty line in its place would fail the test.
  Msg(kWorkClass | TRACE_CONTINUATION, "disabled continuation");
  Stop();
  EXPECT_EQ(ReadFile(Log("krtrace.txt")), std::string(kBom) +
                                              "02/29/2024 07:05:09 Sup: first 1\n"
                                              "                    continued\n");
}

TEST_F(LogTest, OverlongMessageIsCutInsideTheLineBuffer) {
  Start();
  std::string huge(40000, 'x');
  Msg(TRACE_CRITICAL, "%s", huge.c_str());
  Msg(TRACE_CRITICAL, "after");
  Stop();
  std::vector<std::string> texts = LogTexts(Log("krtrace.txt"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_GT(texts[0].size(), 32000u);
  // The 21 are the header's 20 bytes and the line end, which leaves at most 32747 characters of
  // the 40000 for the text.
  EXPECT_LE(texts[0].size() + 21, 32768u);  // header, text and line end
  EXPECT_EQ(texts[0].find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(texts[1], "after");
}

// ---- Events ----

struct EventProbe {
  std::vector<std::pair<uint32_t, std::string>> lines;
  bool writeNested = false;
};

// The handler gets no user pointer, so it finds the probe of the running test here.
EventProbe* g_probe;

// The text is copied while the event is being handled. With writeNested set, the handler calls Msg
// from inside a Msg call, the case in which a line could overwrite the one being written.
uint32_t RecordTraceLine(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_TRACE_LINE) return SVC_NOT_HANDLED;
  EXPECT_EQ(arguments[0].type, SVC_VT_NUMBER);
  EXPECT_EQ(arguments[1].type, SVC_VT_PUTF8);
  g_probe->lines.emplace_back(arguments[0].value.u32,
                              static_cast<const char*>(arguments[1].value.pointer));
  if (g_probe->writeNested) Msg(TRACE_CRITICAL, "nested line");
  return SVC_NOT_HANDLED;
}

class LogEventTest : public LogTest {
 protected:
  // The probe pointer is set before the handler is registered, as an event may arrive from then
  // on.
  void SetUp() override {
    LogTest::SetUp();
    g_probe = &probe_;
    ASSERT_EQ(SvcAllocateEventHandlerEx(RecordTraceLine, "Test: Trace lines", SVC_EVENT_MASK_ALL, 0,
                                        0, nullptr, nullptr),
              SVC_OK);
  }
  // The handler is released before the pointer is reset and before LogTest::TearDown, which clears
  // the mask and so still writes a notice.
  void TearDown() override {
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    g_probe = nullptr;
    LogTest::TearDown();
  }
  EventProbe probe_;
};

TEST_F(LogEventTest, EachLineRaisesItsClassAndWholeLineWithoutLineEnd) {
  PrvSetKernelLocalClock(FixedLocalTime);
  Start();
  Msg(TRACE_CRITICAL | TRACE_CONTINUATION, "text %s", "here");
  ASSERT_EQ(probe_.lines.size(), 1u);
  EXPECT_EQ(probe_.lines[0].first, TRACE_CRITICAL | TRACE_CONTINUATION);
  // The event carries the line as the log shows it, so a continuation has its 20 blanks in front,
  // but no line end.
  EXPECT_EQ(probe_.lines[0].second, std::string(20, ' ') + "text here");
}

TEST_F(LogEventTest, LineWrittenByAHandlerIsDroppedAndTheOuterLineStaysWhole) {
  Start();
  probe_.writeNested = true;
  Msg(TRACE_CRITICAL, "outer line");
  probe_.writeNested = false;
  Msg(TRACE_CRITICAL, "next line");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), (std::vector<std::string>{"outer line", "next line"}));
}

// ---- Generations ----

TEST_F(LogTest, EveryStartRotatesAndNineOlderGenerationsAreKept) {
  for (uint32_t start = 1; start <= 10; ++start) {
    Start();
    Msg(TRACE_CRITICAL, "start %u", start);
    Stop();
  }
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), std::vector<std::string>{"start 10"});
  for (uint32_t generation = 1; generation <= 9; ++generation) {
    EXPECT_EQ(LogTexts(Log("krtrace_" + std::to_string(generation) + ".txt")),
              std::vector<std::string>{"start " + std::to_string(10 - generation)});
  }
  Start();
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace_9.txt")), std::vector<std::string>{"start 2"});
  EXPECT_FALSE(fs::exists(Log("krtrace_10.txt")));
}

TEST_F(LogTest, RotationDuringTheRunStartsAFreshGenerationWithTheMark) {
  Start();
  Msg(TRACE_CRITICAL, "before");
  ASSERT_EQ(SvcRotateLog(), SVC_OK);
  Msg(TRACE_CRITICAL, "after");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace_1.txt")), std::vector<std::string>{"before"});
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), std::vector<std::string>{"after"});
}

// A flush closes the file and opens it again by name. It must append and not rotate, so there is
// no krtrace_1.txt.
TEST_F(LogTest, FlushReopensAndKeepsWritingAtTheEnd) {
  Start();
  Msg(TRACE_CRITICAL, "one");
  ASSERT_EQ(SvcFlushLog(), SVC_OK);
  Msg(TRACE_CRITICAL, "two");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(fs::exists(Log("krtrace_1.txt")));
}

// Setting a directory takes effect with the next line, so that line is already in the new place.
// The log found there moves to krtrace_1. Setting the same directory again must not rotate once
// more, which would create krtrace_2.
TEST_F(LogTest, NewDirectoryRotatesThereOnTheNextLineAndTheSameOneDoesNot) {
  TempDir other;
  WriteFile(other.path() / "krtrace.txt", std::string(kBom) + "01/01/2024 00:00:00 old\n");
  Start();
  Msg(TRACE_CRITICAL, "first directory");
  PrvSetLogDirectory(other.path().c_str());
  Msg(TRACE_CRITICAL, "second directory");
  PrvSetLogDirectory(other.path().c_str());
  Msg(TRACE_CRITICAL, "still second");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), std::vector<std::string>{"first directory"});
  EXPECT_EQ(LogTexts(other.path() / "krtrace.txt"),
            (std::vector<std::string>{"second directory", "still second"}));
  EXPECT_EQ(LogTexts(other.path() / "krtrace_1.txt"), std::vector<std::string>{"old"});
  EXPECT_FALSE(fs::exists(other.path() / "krtrace_2.txt"));
}

// Moving the log copies it, so the file handles and memory of the copy are needed.
class MoveLogTest : public LogTest {
 protected:
  // The kernel services start before the log and stop after it, since moving the log uses them.
  // TearDown undoes these steps in reverse order.
  void SetUp() override {
    KernelServices::Start();
    LogTest::SetUp();
  }
  void TearDown() override {
    LogTest::TearDown();
    PrvDeinitFileManager();
    KernelServices::Stop();
  }
  static std::string LogPathMap() {
    char directory[SVC_PATH_BYTES];
    EXPECT_EQ(SvcGetPathMap(PATH_MAP_LOG, sizeof directory, directory), SVC_OK);
    return directory;
  }
};

// The file already in the target is replaced and not kept as a generation, so krtrace.txt is the
// only file left there. The open log goes on at its end, which puts all three lines in one file.
TEST_F(MoveLogTest, WithinAFileSystemTheLogIsRenamedAndContinuedWithoutARotation) {
  TempDir target;
  WriteFile(target.path() / "krtrace.txt", "replaced");
  Start();
  Msg(TRACE_CRITICAL, "before the move");
  ASSERT_EQ(SvcMoveLog(PATH_MAP_NONE, target.path().c_str()), SVC_OK);
  Msg(TRACE_CRITICAL, "after the move");
  EXPECT_EQ(LogPathMap(), target.path().string());
  Msg(TRACE_CRITICAL, "still there");
  Stop();
  EXPECT_EQ(LogTexts(target.path() / "krtrace.txt"),
            (std::vector<std::string>{"before the move", "after the move", "still there"}));
  EXPECT_EQ(Files(target.path()), std::vector<std::string>{"krtrace.txt"});
  EXPECT_FALSE(fs::exists(Log("krtrace.txt"))) << "the log was renamed, not copied";
}

// A line written while the move copies the log: written from another thread when the copy
// reads its first bytes, which can only finish while the copy does not hold the log lock.
struct CopyProbe {
  // Holds 1 when the next read shall start the writer. The read swaps it for 0 in one step, so
  // later reads, also from other threads, do not start a second one.
  std::atomic<int> armed{0};
  std::atomic<bool> written{false};
  std::thread writer;
  void (*action)() = [] { Msg(TRACE_CRITICAL, "written during the copy"); };
};
// The replaced pread has the signature of the system call and no room for a context, so the probe
// is passed through this pointer.
CopyProbe* g_copyProbe = nullptr;

ssize_t ProbingPread(int descriptor, void* buffer, size_t count, off_t offset) {
  if (g_copyProbe != nullptr && g_copyProbe->armed.exchange(0) == 1) {
    g_copyProbe->writer = std::thread([] {
      g_copyProbe->action();
      g_copyProbe->written.store(true);
    });
    // If the copy held the log lock, the writer could not finish while this read waits for it. The
    // deadline turns that deadlock into a copy that goes on with written still false, which the
    // test then reports.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_copyProbe->written.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  return osux::DefaultSystemCalls().pread(descriptor, buffer, count, offset);
}

// Moves the log as to another file system (the rename fails as it does there), with the probe
// armed for the copy's first read.
uint32_t MoveAcrossFileSystems(CopyProbe& probe, const fs::path& target) {
  g_copyProbe = &probe;
  syscall_faults::Guard faults;
  osux::SystemCalls calls = osux::DefaultSystemCalls();
  calls.pread = ProbingPread;
  osux::SetSystemCalls(&calls);
  faults.FailNth(syscall_faults::Call::kRename, 1, EXDEV);
  probe.armed.store(1);
  uint32_t status = SvcMoveLog(PATH_MAP_NONE, target.c_str());
  faults.Reset();
  // The thread reads g_copyProbe, so it has to end before the pointer is reset. It is not joinable
  // if the copy never read anything.
  if (probe.writer.joinable()) probe.writer.join();
  g_copyProbe = nullptr;
  return status;
}

// The line written during the copy is expected in both files: it went to the old log, which was
// still the open one, and the copy picked it up. The line after the move is in the new file only.
TEST_F(MoveLogTest, AcrossFileSystemsTheLogIsCopiedWithoutItsLockAndLosesNoLine) {
  TempDir target;
  Start();
  Msg(TRACE_CRITICAL, "before the move");
  CopyProbe probe;
  uint32_t status = MoveAcrossFileSystems(probe, target.path());
  ASSERT_EQ(status, SVC_OK);
  EXPECT_TRUE(probe.written.load()) << "a line waited for the copy";
  Msg(TRACE_CRITICAL, "after the move");
  Stop();
  EXPECT_EQ(
      LogTexts(target.path() / "krtrace.txt"),
      (std::vector<std::string>{"before the move", "written during the copy", "after the move"}));
  EXPECT_EQ(LogTexts(Log("krtrace.txt")),
            (std::vector<std::string>{"before the move", "written during the copy"}))
      << "the old log stays as it was";
  EXPECT_EQ(LogPathMap(), target.path().string());
}

TEST_F(MoveLogTest, ALogRotatedDuringTheCopyIsCopiedAsItStandsAfterTheRotation) {
  TempDir target;
  Start();
  Msg(TRACE_CRITICAL, "before the move");
  CopyProbe probe;
  // The log is rotated while its first bytes are being read. What the copy had begun to read is
  // now krtrace_1 in the old directory, so the target must start with the line after the rotation
  // and not contain "before the move".
  probe.action = [] {
    EXPECT_EQ(SvcRotateLog(), SVC_OK);
    Msg(TRACE_CRITICAL, "after the rotation");
  };
  uint32_t status = MoveAcrossFileSystems(probe, target.path());
  ASSERT_EQ(status, SVC_OK);
  Msg(TRACE_CRITICAL, "after the move");
  Stop();
  EXPECT_EQ(LogTexts(target.path() / "krtrace.txt"),
            (std::vector<std::string>{"after the rotation", "after the move"}));
  EXPECT_EQ(LogTexts(Log("krtrace_1.txt")), std::vector<std::string>{"before the move"});
}

// The path is taken relative to the path map's directory. Neither "moved" nor "deeper" exists, so
// both levels have to be created, and the log's path map then gives the full path.
TEST_F(MoveLogTest, PathMapAndPathNameTheDirectoryAndItsMissingParentsAreMade) {
  ASSERT_EQ(SvcSetPathMap(PATH_MAP_TEMP, dir_.path().c_str()), SVC_OK);
  Start();
  Msg(TRACE_CRITICAL, "one");
  ASSERT_EQ(SvcMoveLog(PATH_MAP_TEMP, "moved/deeper"), SVC_OK);
  Msg(TRACE_CRITICAL, "two");
  Stop();
  fs::path moved = dir_.path() / "moved" / "deeper";
  EXPECT_EQ(LogTexts(moved / "krtrace.txt"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(LogPathMap(), moved.string());
}

TEST_F(MoveLogTest, ALaterInstanceCopiesUnderTheFirstNameAndKeepsItsOwn) {
  TempDir target;
  // Holding instance 0 makes this process log to krtrace-1.txt. On the move, the text so far
  // arrives as krtrace.txt, while the next line goes to krtrace-1.txt in the new directory.
  HeldFile first((Log("krtrace.txt")).string());
  Start();
  Msg(TRACE_CRITICAL, "second process");
  ASSERT_EQ(SvcMoveLog(PATH_MAP_NONE, target.path().c_str()), SVC_OK);
  Msg(TRACE_CRITICAL, "moved on");
  Stop();
  EXPECT_EQ(LogTexts(target.path() / "krtrace.txt"), std::vector<std::string>{"second process"});
  EXPECT_EQ(LogTexts(target.path() / "krtrace-1.txt"), std::vector<std::string>{"moved on"});
}

TEST_F(MoveLogTest, AFailedMoveKeepsTheLogWhereItWas) {
  // A plain file stands where a parent directory is needed, so the target cannot be created. The
  // path map, the open file and its position must all be as before the call.
  WriteFile(dir_.path() / "plain", "a file, not a directory");
  Start();
  Msg(TRACE_CRITICAL, "kept");
  std::string before = LogPathMap();
  EXPECT_NE(SvcMoveLog(PATH_MAP_NONE, (dir_.path() / "plain" / "sub").c_str()), SVC_OK);
  Msg(TRACE_CRITICAL, "still written");
  EXPECT_EQ(SvcFlushLog(), SVC_OK) << "the log stays open";
  EXPECT_EQ(LogPathMap(), before);
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), (std::vector<std::string>{"kept", "still written"}));
}

// The same answer is expected before any start and after a start in embedded mode, which opens no
// log.
TEST_F(MoveLogTest, WithoutALogThereIsNothingToMove) {
  TempDir target;
  EXPECT_EQ(SvcMoveLog(PATH_MAP_NONE, target.path().c_str()), SVC_NOT_HANDLED);
  PrvSetLogStartFlags(LOG_FLAG_EMBEDDED);
  Start();
  EXPECT_EQ(SvcMoveLog(PATH_MAP_NONE, target.path().c_str()), SVC_NOT_HANDLED);
  EXPECT_TRUE(Files(target.path()).empty());
}

TEST_F(LogTest, MissingDirectoriesAreCreatedUnlessForbidden) {
  fs::path nested = dir_.path() / "a" / "b" / "c";
  PrvSetLogDirectory(nested.c_str());
  Start();
  Msg(TRACE_CRITICAL, "deep");
  Stop();
  EXPECT_EQ(LogTexts(nested / "krtrace.txt"), std::vector<std::string>{"deep"});

  fs::path forbidden = dir_.path() / "x" / "y";
  PrvSetLogDirectory(forbidden.c_str());
  SvcGetGlobalDataEx()->noCreateDirectories.store(1);
  // The start itself succeeds although no log can be opened. The failure shows in the flush, which
  // gives SVC_NO_MORE, and not even the upper directory "x" may appear.
  Start();
  Msg(TRACE_CRITICAL, "nowhere");
  EXPECT_EQ(SvcFlushLog(), SVC_NO_MORE);
  Stop();
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

// The installer's file is emptied at the start, so the earlier text is lost on purpose and there
// is no setuplog_1.txt.
TEST_F(LogTest, InstallerLogIsTruncatedAndHasNoGenerations) {
  WriteFile(Log("setuplog.txt"), std::string(kBom) + "01/01/2024 00:00:00 earlier setup\n");
  PrvSetLogStartFlags(LOG_FLAG_INSTALLER);
  Start();
  Msg(TRACE_CRITICAL, "setup");
  Stop();
  EXPECT_EQ(LogTexts(Log("setuplog.txt")), std::vector<std::string>{"setup"});
  EXPECT_EQ(Files(dir_.path()), std::vector<std::string>{"setuplog.txt"});
}

TEST_F(LogTest, EmbeddedModeHasNoLogButTheAlwaysOnClasses) {
  PrvSetLogStartFlags(LOG_FLAG_EMBEDDED);
  Start();
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_SIGNON_MAIN), 1u);
  EXPECT_EQ(SvcIsMessageEnabled(TRACE_CRITICAL), 1u);
  Msg(TRACE_CRITICAL, "no file");
  // Without any log by design the answer is SVC_NOT_HANDLED. A log that should be open but is not
  // gives SVC_NO_MORE, as in the test with forbidden directories.
  EXPECT_EQ(SvcFlushLog(), SVC_NOT_HANDLED);
  EXPECT_EQ(SvcRotateLog(), SVC_NOT_HANDLED);
  Stop();
  EXPECT_TRUE(Files(dir_.path()).empty());
}

TEST_F(LogTest, LogsOfTheOlderNamingAreDeletedUpToTheFirstGap) {
  for (const char* leaf : {"krtrace.1", "krtrace.2", "krtrace.3", "krtrace.5", "krtrace-2.1",
                           "krtrace-2.2", "krtrace-12.1"}) {
    WriteFile(Log(leaf), "old");
  }
  Start();
  Stop();
  EXPECT_EQ(Files(dir_.path()),
            (std::vector<std::string>{"krtrace-12.1", "krtrace.5", "krtrace.txt"}));
}

// ---- Instance numbers ----

TEST_F(LogTest, HeldLogSendsThisProcessToTheNextInstance) {
  // This text has no byte-order mark, so it is compared raw. It must be unchanged, which shows
  // that a held log is neither rotated nor written to.
  WriteFile(Log("krtrace.txt"), "held by another process");
  HeldFile held(Log("krtrace.txt"));
  Start();
  Msg(TRACE_CRITICAL, "instance one");
  Stop();
  EXPECT_EQ(ReadFile(Log("krtrace.txt")), "held by another process");
  EXPECT_EQ(LogTexts(Log("krtrace-1.txt")), std::vector<std::string>{"instance one"});
}

// Nobody holds the lock on this file, so instance 0 is free. Its old text is rotated to krtrace_1
// like that of any earlier run.
TEST_F(LogTest, LeftoverLogOfAnEndedProcessIsReused) {
  WriteFile(Log("krtrace.txt"), std::string(kBom) + "01/01/2024 00:00:00 ended\n");
  Start();
  Msg(TRACE_CRITICAL, "reused");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), std::vector<std::string>{"reused"});
  EXPECT_EQ(LogTexts(Log("krtrace_1.txt")), std::vector<std::string>{"ended"});
}

// Instance 0 is free here but must not even be created.
TEST_F(LogTest, ForcedSecondaryBeginsAtInstanceOne) {
  PrvSetLogStartFlags(LOG_FLAG_FORCED_SECONDARY);
  Start();
  Msg(TRACE_CRITICAL, "secondary");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace-1.txt")), std::vector<std::string>{"secondary"});
  EXPECT_FALSE(fs::exists(Log("krtrace.txt")));
}

TEST_F(LogTest, AllInstancesHeldLeavesTheLogClosed) {
  std::vector<std::unique_ptr<HeldFile>> held;
  held.push_back(std::make_unique<HeldFile>(Log("krtrace.txt")));
  // With krtrace.txt this holds the 64 instances from 0 to 63. The start still succeeds, the line
  // is lost, the flush gives SVC_NO_MORE, and instance 64 is not tried.
  for (int instance = 1; instance < 64; ++instance) {
    held.push_back(std::make_unique<HeldFile>(Log("krtrace-" + std::to_string(instance) + ".txt")));
  }
  Start();
  Msg(TRACE_CRITICAL, "lost");
  EXPECT_EQ(SvcFlushLog(), SVC_NO_MORE);
  Stop();
  EXPECT_EQ(fs::file_size(Log("krtrace.txt")), 0u);
  EXPECT_FALSE(fs::exists(Log("krtrace-64.txt")));
}

// In this mode there is no move to krtrace-1.txt. The line is lost, and the held file keeps its
// size of 0.
TEST_F(LogTest, RecoveryModeStaysOnInstanceZeroEvenWhenItIsHeld) {
  HeldFile held(Log("krtrace.txt"));
  PrvSetLogStartFlags(LOG_FLAG_DR_MODE);
  Start();
  Msg(TRACE_CRITICAL, "lost");
  Stop();
  EXPECT_EQ(Files(dir_.path()), std::vector<std::string>{"krtrace.txt"});
  EXPECT_EQ(fs::file_size(Log("krtrace.txt")), 0u);
}

TEST_F(LogTest, RecoveryModeReopensAfterEveryLine) {
  PrvSetLogStartFlags(LOG_FLAG_DR_MODE);
  Start();
  Msg(TRACE_CRITICAL, "kept");
  // The file is reopened by name after each line, so a rename takes the log with it.
  fs::rename(Log("krtrace.txt"), Log("moved.txt"));
  Msg(TRACE_CRITICAL, "written to the moved file");
  // The line before was still written through the open descriptor, which followed the rename. The
  // reopen after it looked for the old name, found nothing and did not create the file, so this
  // line has nowhere to go.
  Msg(TRACE_CRITICAL, "not written: the reopen failed");
  EXPECT_NE(SvcFlushLog(), SVC_OK);
  Stop();
  EXPECT_EQ(LogTexts(Log("moved.txt")),
            (std::vector<std::string>{"kept", "written to the moved file"}));
  EXPECT_FALSE(fs::exists(Log("krtrace.txt")));
}

// A second process of the node: the test below starts this program again with the variable
// set, and instead of running the tests it starts a log manager of its own in that directory,
// writes a line, and reports how many lines of the first process it reads back.
uint32_t CountFirstProcessLines(const char*, const char* text, void* user) {
  // The 13 characters are "first process", so the number behind them does not matter. Returning
  // SVC_OK keeps the walk going.
  if (std::strncmp(text, "first process", 13) == 0) ++*static_cast<uint32_t*>(user);
  return SVC_OK;
}

// As a constructor this runs before main, so the test framework does not start in the child. Each
// way out is _exit, which also skips the exit handlers. Without the variable it returns at once
// and the program runs its tests as usual.
__attribute__((constructor)) void RunAsSecondProcess() {
  const char* directory = std::getenv(kChildDirectoryVariable);
  if (directory == nullptr) return;
  PrvSetLogDirectory(directory);
  if (PrvInitLogManager() != SVC_OK) _exit(3);
  Msg(TRACE_CRITICAL, "second process");
  uint32_t count = 0;
  uint32_t status = SvcEnumLog(CountFirstProcessLines, &count);
  PrvDeinitLogManager();
  char answer[32];
  int length = std::snprintf(answer, sizeof answer, "%u %u\n", status, count);
  _exit(write(STDOUT_FILENO, answer, static_cast<size_t>(length)) == length ? 0 : 4);
}

// A process of the node that keeps its log: it starts a log manager, writes a line naming
// itself, says "ready" with the status of a flush (0 only with an open log), and stops once
// its standard input ends.
__attribute__((constructor)) void RunAsHoldingProcess() {
  const char* directory = std::getenv(kHoldingChildVariable);
  if (directory == nullptr) return;
  PrvSetLogDirectory(directory);
  if (PrvInitLogManager() != SVC_OK) _exit(3);
  Msg(TRACE_CRITICAL, "process %d", static_cast<int>(getpid()));
  char answer[32];
  int length = std::snprintf(answer, sizeof answer, "ready %u\n", SvcFlushLog());
  if (write(STDOUT_FILENO, answer, static_cast<size_t>(length)) != length) _exit(4);
  char byte;
  // The read returns 0 when the parent closes its end of the pipe. Until then this process keeps
  // its log open and locked, which is what the parent needs to see several logs held at the same
  // time.
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  PrvDeinitLogManager();
  _exit(0);
}

// Runs the second process and returns what it wrote on its standard output.
std::string RunSecondProcess(const fs::path& directory) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::vector<std::string> variables;
  // The strings are all in place before any pointer to them is taken, since a growing vector moves
  // its strings and would leave the pointers dangling.
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back(std::string(kChildDirectoryVariable) + "=" + directory.string());
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* arguments[] = {program, nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, program, &actions, nullptr, arguments, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own copy of the writing end, or the read below would never see
  // the end of the output.
  close(pipeEnds[1]);
  std::string output;
  if (spawned == 0) {
    pollfd reader{pipeEnds[0], POLLIN, 0};
    char buffer[64];
    while (poll(&reader, 1, 30000) == 1) {
      ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      output.append(buffer, static_cast<size_t>(got));
    }
    // The loop ends when the child has closed its output or has been silent too long. Killing it
    // makes sure that waitpid returns in the second case too.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  close(pipeEnds[0]);
  return output;
}

TEST_F(LogTest, SecondProcessWritesTheAlternateLogAndReadsTheFirst) {
  Start();
  Msg(TRACE_CRITICAL, "first process 1");
  Msg(TRACE_CRITICAL, "first process 2");
  // The answer "0 2" is the status SVC_OK and two lines counted. The child writes to krtrace-1.txt
  // because this process holds the first log, yet its SvcEnumLog reads krtrace.txt.
  EXPECT_EQ(RunSecondProcess(dir_.path()), "0 2\n");
  Msg(TRACE_CRITICAL, "first process 3");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")),
            (std::vector<std::string>{"first process 1", "first process 2", "first process 3"}));
  EXPECT_EQ(LogTexts(Log("krtrace-1.txt")), std::vector<std::string>{"second process"});
  EXPECT_FALSE(fs::exists(Log("krtrace_1.txt")));
}

// Processes starting at once each claim a number of their own and keep a log.
TEST_F(LogTest, ProcessesStartingAtOnceEachKeepALogOfTheirOwn) {
  constexpr int kProcesses = 8;
  // This process takes instance 0, so the eight children have to share out the numbers 1 to 8.
  Start();
  struct Child {
    pid_t pid = -1;
    int output = -1;
    int input = -1;
  };
  std::vector<Child> children(kProcesses);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.push_back(std::string(kHoldingChildVariable) + "=" + dir_.path().string());
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  for (Child& child : children) {
    int out[2];
    int in[2];
    // Without O_CLOEXEC, children started later would inherit the writing ends of the earlier
    // ones' input pipes, and closing them here would not end that input. The copies made by dup2
    // do not carry the flag, so a child keeps its own two ends.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    char program[] = "/proc/self/exe";
    char* arguments[] = {program, nullptr};
    EXPECT_EQ(posix_spawn(&child.pid, program, &actions, nullptr, arguments, environment.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    child.output = out[0];
    child.input = in[1];
  }
  // Each child is waited for before the first one is released. All of them therefore hold their
  // logs at the same moment, and no number can be free again and be taken twice.
  for (Child& child : children) {
    std::string answer;
    pollfd reader{child.output, POLLIN, 0};
    char buffer[64];
    while (answer.find('\n') == std::string::npos && poll(&reader, 1, 30000) == 1) {
      ssize_t got = read(child.output, buffer, sizeof buffer);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(answer, "ready 0\n") << "a process without a log";
  }
  for (Child& child : children) {
    close(child.input);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(child.output);
  }
  Stop();
  std::set<std::string> lines;
  // Each line names its process id, so eight files with one line each and eight different lines
  // mean that no log was shared or left out.
  for (int instance = 1; instance <= kProcesses; ++instance) {
    std::vector<std::string> texts = LogTexts(Log("krtrace-" + std::to_string(instance) + ".txt"));
    ASSERT_EQ(texts.size(), 1u) << "instance " << instance;
    lines.insert(texts[0]);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses)) << "two processes shared a log";
}

// ---- Failures ----

TEST_F(LogTest, FailedWriteIsReportedByTheNextFlushAndTheTornLineReplaced) {
  Start();
  Msg(TRACE_CRITICAL, "whole");
  uintmax_t size = fs::file_size(Log("krtrace.txt"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // turns into a failed write that the log manager can see.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Eight more bytes fit, which is less than the 20-byte header, so the next line is cut in the
  // middle of its date.
  limited.rlim_cur = size + 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Msg(TRACE_CRITICAL, "this line is torn at the size limit");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);
  // This line must begin where the torn one began. If it were appended behind the eight bytes,
  // LogTexts would find a broken line.
  Msg(TRACE_CRITICAL, "written over the torn line");
  // The failure of the earlier write is kept until a flush reports it, and reported once: the
  // second flush succeeds.
  EXPECT_NE(SvcFlushLog(), SVC_OK);
  EXPECT_EQ(SvcFlushLog(), SVC_OK);
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")),
            (std::vector<std::string>{"whole", "written over the torn line"}));
}

TEST_F(LogTest, FailedReopenIsReportedAndLeavesTheLogClosed) {
  Start();
  Msg(TRACE_CRITICAL, "before");
  fs::rename(Log("krtrace.txt"), Log("aside.txt"));
  // The reopen by name meets a directory and fails. The first flush returns that failure and the
  // second SVC_NO_MORE, as the log is closed by then. The line after that is lost without touching
  // the renamed file.
  fs::create_directory(Log("krtrace.txt"));
  EXPECT_NE(SvcFlushLog(), SVC_OK);
  EXPECT_EQ(SvcFlushLog(), SVC_NO_MORE);
  Msg(TRACE_CRITICAL, "lost");
  Stop();
  EXPECT_EQ(LogTexts(Log("aside.txt")), std::vector<std::string>{"before"});
}

TEST_F(LogTest, GenerationThatCannotMoveIsKeptAndTheFailureReported) {
  Start();
  Msg(TRACE_CRITICAL, "current");
  WriteFile(Log("krtrace_8.txt"), "eighth");
  // A directory in the place of generation 9 cannot be deleted to make room.
  WriteFile(Log("krtrace_9.txt") / "entry", "x");
  // Rotation moves the oldest generation first. As number 9 cannot be cleared, number 8 has to
  // stay, and so does the current log, which goes on growing under its name; no krtrace_1 appears.
  EXPECT_NE(SvcRotateLog(), SVC_OK);
  Msg(TRACE_CRITICAL, "appended");
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")), (std::vector<std::string>{"current", "appended"}));
  EXPECT_EQ(ReadFile(Log("krtrace_8.txt")), "eighth");
  EXPECT_FALSE(fs::exists(Log("krtrace_1.txt")));
}

// ---- The log lock ----

TEST_F(LogTest, ManyWritersAndRotationsLeaveOnlyWholeLines) {
  constexpr uint32_t kThreads = 15;
  constexpr uint32_t kLinesEach = 300;
  // Five rotations leave six files, fewer than the log keeps, so no line is lost by dropping a
  // generation and every one can be counted at the end.
  constexpr uint32_t kRotations = 5;
  const std::string payload(120, 'p');
  Start();
  SvcEnableMessage(kWorkClass);
  std::mutex mutex;
  std::condition_variable progress;
  uint32_t written = 0;
  std::vector<std::thread> writers;
  for (uint32_t thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([&, thread] {
      for (uint32_t line = 0; line < kLinesEach; ++line) {
        Msg(kWorkClass, "T%02u L%04u %s", thread, line, payload.c_str());
        Msg(kDisabledClass, "disabled T%02u", thread);
        std::lock_guard<std::mutex> hold(mutex);
        ++written;
        progress.notify_all();
      }
    });
  }
  for (uint32_t rotation = 1; rotation <= kRotations; ++rotation) {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(progress.wait_for(hold, kWait, [&] {
      // Of the 4500 lines, rotation r waits for r times 750, so the rotations come at 750, 1500
      // and so on up to 3750, while the writers are still busy.
      return written >= rotation * kThreads * kLinesEach / (kRotations + 1);
    }));
    // The counter's mutex is given back before rotating, so that the writers are held up by the
    // log lock alone.
    hold.unlock();
    EXPECT_EQ(SvcRotateLog(), SVC_OK);
  }
  for (std::thread& writer : writers) writer.join();
  Stop();

  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (uint32_t generation = 0; generation <= kRotations; ++generation) {
    std::string leaf =
        generation == 0 ? "krtrace.txt" : "krtrace_" + std::to_string(generation) + ".txt";
    for (const std::string& text : LogTexts(Log(leaf))) {
      if (text == "Msg: Trace message TIMER enabled") continue;
      unsigned thread = 0;
      unsigned line = 0;
      int consumed = 0;
      // The %n stores where the payload begins but does not count as a field, hence the 2. A line
      // of the disabled class begins with "disabled" and would fail here.
      ASSERT_EQ(std::sscanf(text.c_str(), "T%2u L%4u %n", &thread, &line, &consumed), 2) << text;
      EXPECT_EQ(text.substr(static_cast<size_t>(consumed)), payload) << text;
      // The insertion fails for a pair already seen, so a line written twice is caught here, and a
      // lost one by the count of 4500 below.
      EXPECT_TRUE(seen.emplace(thread, line).second) << text;
    }
  }
  EXPECT_EQ(seen.size(), kThreads * kLinesEach);
}

TEST_F(LogTest, LinesOfALockedBlockStayTogether) {
  Start();
  MsgLock(TRACE_CRITICAL);
  MsgLocked(TRACE_CRITICAL, "block 1");
  // The other thread may reach Msg at any time from here on. Whenever that is, its line has to
  // wait for the unlock and comes last in the file.
  std::thread other([] { Msg(TRACE_CRITICAL, "other thread"); });
  MsgLocked(TRACE_CRITICAL, "block 2");
  // Msg by the holder writes through the held lock instead of waiting for it.
  Msg(TRACE_CRITICAL, "block 3");
  MsgUnlock(TRACE_CRITICAL);
  other.join();
  Stop();
  EXPECT_EQ(LogTexts(Log("krtrace.txt")),
            (std::vector<std::string>{"block 1", "block 2", "block 3", "other thread"}));
}

TEST_F(LogTest, MaskChangedBetweenLockAndUnlockKeepsTheLockBalanced) {
  Start();
  MsgLock(kWorkClass);  // disabled: nothing taken
  SvcEnableMessage(kWorkClass);
  MsgLocked(kWorkClass, "takes the lock for itself");
  MsgUnlock(kWorkClass);  // nothing to release
  // The line is written from another thread because the holder of the lock could write anyway. If
  // the unlock had left the lock taken, this thread would not be ready in time.
  auto other = std::async(std::launch::async, [] { Msg(kWorkClass, "other thread"); });
  ASSERT_EQ(other.wait_for(kWait), std::future_status::ready);
  Stop();
  std::vector<std::string> texts = LogTexts(Log("krtrace.txt"));
  EXPECT_TRUE(Contains(texts, "takes the lock for itself"));
  EXPECT_TRUE(Contains(texts, "other thread"));
}

// ---- Reading back ----

struct ReadBack {
  std::vector<std::pair<std::string, std::string>> lines;  // header ("<none>" if null), text
  uint32_t stopAt = 0;                                     // answer 36 at this line (1-based)
};

// The line is recorded before the status is chosen, so the line that stops the walk is in the
// list. With stopAt at 0 the walk is not stopped, since the list holds at least one line here.
uint32_t Collect(const char* header, const char* text, void* user) {
  auto* read = static_cast<ReadBack*>(user);
  read->lines.emplace_back(header != nullptr ? header : "<none>", text);
  return read->lines.size() == read->stopAt ? SVC_BAD_ARGUMENT : SVC_OK;
}

std::string NumberedLines(uint32_t count) {
  std::string content = kBom;
  for (uint32_t line = 1; line <= count; ++line) {
    content += "01/02/2024 03:04:05 line " + std::to_string(line) + "\n";
  }
  return content;
}

constexpr char kNotice[] =
    "The message file is too large. Please save the file to disk and view it in an editor";

// A file of so many lines is read with a limit. The count of delivered lines leaves out the
// notice, which comes after them as an extra entry.
struct LimitCase {
  uint32_t lines;
  uint32_t maximum;
  uint32_t flags;
  uint32_t delivered;
  bool notice;
};

class LogLimitTest : public LogTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LogLimitTest, LineLimitEndsTheWalkWithTheNotice) {
  const LimitCase& c = GetParam();
  // The log manager is not started in this test: reading back needs just the directory and the
  // file.
  WriteFile(Log("krtrace.txt"), NumberedLines(c.lines));
  PrvSetLogStartFlags(c.flags);
  ReadBack read;
  ASSERT_EQ(SvcEnumLogEx(Collect, &read, c.maximum), SVC_OK);
  ASSERT_EQ(read.lines.size(), c.delivered + (c.notice ? 1 : 0));
  EXPECT_EQ(read.lines[c.delivered - 1], std::make_pair(std::string("01/02/2024 03:04:05"),
                                                        "line " + std::to_string(c.delivered)));
  if (c.notice) {
    EXPECT_EQ(read.lines.back(), std::make_pair(std::string("<none>"), std::string(kNotice)));
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, LogLimitTest,
                         ::testing::Values(LimitCase{1001, 1000, 0, 1001, true},
                                           LimitCase{1000, 1000, 0, 1000, false},
                                           LimitCase{5, 0, 0, 1, true},
                                           LimitCase{1001, 1000, LOG_FLAG_DR_MODE, 1001, false}));

TEST_F(LogTest, ReadingBackSkipsMarksDropsShortLinesAndCutsLongOnes) {
  // With its header this line has 2020 bytes. It is read back as 1023, so 1003 of the 2000
  // characters remain.
  std::string longText(2000, 'L');
  WriteFile(Log("krtrace.txt"),
            std::string(kBom) + "01/02/2024 03:04:05 plain\n" + "short line\n" +
                "01/02/2024 03:04:05 mid" + kBom + "mark\r\n" + "01/02/2024 03:04:05 " + longText +
                "\n" + std::string(20, ' ') + "continued\n" + std::string(kBom) +
                "01/02/2024 03:04:05 after a second mark\n" + "01/02/2024 03:04:05 unterminated");
  ReadBack read;
  ASSERT_EQ(SvcEnumLog(Collect, &read), SVC_OK);
  const std::string header = "01/02/2024 03:04:05";
  // "short line" has no room for a header and is dropped, as is the last line without its line
  // end. Marks vanish at the start and inside a line, while the carriage return stays. The
  // continuation has an empty header, not a null one.
  EXPECT_EQ(read.lines, (std::vector<std::pair<std::string, std::string>>{
                            {header, "plain"},
                            {header, "midmark\r"},
                            {header, std::string(1023 - 20, 'L')},
                            {"", "continued"},
                            {header, "after a second mark"},
                        }));
}

// The routine's own status ends the walk and is returned as the result, so the seven lines after
// the third are not delivered. A null routine is refused before anything is read.
TEST_F(LogTest, ReadingBackStopsWithTheRoutinesStatus) {
  WriteFile(Log("krtrace.txt"), NumberedLines(10));
  ReadBack read;
  read.stopAt = 3;
  EXPECT_EQ(SvcEnumLog(Collect, &read), SVC_BAD_ARGUMENT);
  EXPECT_EQ(read.lines.size(), 3u);
  EXPECT_EQ(SvcEnumLog(nullptr, &read), SVC_BAD_ARGUMENT);
}

// The directory exists but is empty, so the call fails and the routine is not called, not even
// with the notice.
TEST_F(LogTest, ReadingBackAMissingLogFails) {
  ReadBack read;
  EXPECT_NE(SvcEnumLog(Collect, &read), SVC_OK);
  EXPECT_TRUE(read.lines.empty());
}

}  // namespace
