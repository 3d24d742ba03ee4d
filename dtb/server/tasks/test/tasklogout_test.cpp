// Tests of a finished task log leaving the catalog: saved whole into the log directory under a
// plain name only, mailed to a loopback mail sink of the test's own, printed through a print
// command that copies the print file, failures kept and written into the log, and the start and
// end events seen through the system log's seam. The job's class renders its log pages and
// status page here as the root renderer does with the hive page functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client_view.h"
#include "dbcxjlog_int.h"
#include "dbsxalert_int.h"
#include "dbsxredir_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/render.h"
#include "dtb/texts.h"
#include "fault_points.h"
#include "joblog_records.h"
#include "kernel_tree.h"
#include "mail_sink.h"
#include "script_server.h"
#include "smtp_int.h"
#include "sup/macro.h"
#include "sup/stream.h"
#include "sup/sysmgr.h"
#include "syscall_faults.h"
#include "syslog_int.h"
#include "task_fixture.h"

namespace {

namespace fs = std::filesystem;
using joblog_records::Line;
using mail_sink::Sink;
using script_server::Server;
using store_fixture::Put32;

constexpr uint32_t kSaveHtml = 0x100;
constexpr uint32_t kSaveXml = 0x200;
constexpr uint32_t kSaveCsv = 0x400;
constexpr uint32_t kSaveText = 0x800;
constexpr uint32_t kMailText = 0x20000;
constexpr uint32_t kPrint = 0x1000000;
constexpr uint32_t kLogPages = 0x4101F000;
constexpr uint32_t kStatusPage = 0x41010001;

// The job's log options, laid out as property 0x10203 holds them.
struct Options {
  uint32_t word = 0;
  std::string name;
  std::string recipients;
  SVC_GUID printer{};
  uint32_t copies = 1;
  uint32_t firstPage = 1;
  uint32_t lastPage = 0xFFFFFFFF;
  bool unterminatedName = false;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(DTB_LOG_OPTIONS_BYTES);
    Put32(bytes.data(), word);
    if (unterminatedName) {
      std::fill(bytes.begin() + 4, bytes.begin() + 516, 'n');
    } else {
      std::memcpy(bytes.data() + 4, name.c_str(), name.size());
    }
    std::memcpy(bytes.data() + 516, recipients.c_str(), recipients.size());
    DtbPutObjectId(bytes.data() + 772, printer);
    Put32(bytes.data() + 788, copies);
    Put32(bytes.data() + 792, firstPage);
    Put32(bytes.data() + 796, lastPage);
    return bytes;
  }
};

// Log pages through the hive page functions, the status page as one line naming the job. The
// page's render context lives on the heap from step 1 to step 2, since the page keeps its
// address; the renderer record's private bytes hold the pointer.
uint32_t JobRenderer(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  const bool logPage = (r->pageId & 0xFFFFF000) == kLogPages;
  DTB_RENDER_CONTEXT* page = nullptr;
  std::memcpy(&page, r->classPrivate, sizeof page);
  switch (r->step) {
    case DTB_RENDER_STEP_INIT: {
      if (!logPage) return SVC_OK;
      page = new DTB_RENDER_CONTEXT{};
      page->view = r->context;
      page->stream = r->stream;
      page->objectId = r->objectId;
      page->pageId = r->pageId;
      const uint32_t status = PrvRenderInit_Hive(page);
      if (status != SVC_OK) {
        delete page;
        return status;
      }
      std::memcpy(r->classPrivate, &page, sizeof page);
      return SVC_OK;
    }
    case DTB_RENDER_STEP_RELEASE: {
      if (page == nullptr) return SVC_OK;
      const uint32_t status = PrvRenderDeinit_Hive(page);
      delete page;
      return status;
    }
    case DTB_RENDER_STEP_BEGIN_PAGE:
      std::snprintf(r->title, sizeof r->title, "Log of %s", r->object.name);
      return SVC_OK;
    case DTB_RENDER_STEP_BODY:
      if (page != nullptr) {
        page->stream = r->stream;
        return PrvRenderPage_Hive(page);
      }
      return r->pageId == kStatusPage
                 ? SvcStreamStringString(r->stream, nullptr, "Status of", r->object.name)
                 : SVC_OK;
    default:
      return SVC_BAD_ARGUMENT;
  }
}

struct LogRecord {
  int32_t level;
  std::string text;
};

// The system log's records, as the seam hands them over; an end event's text is the job's
// status page, whose line naming the job tells the event apart.
struct SystemLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogRecord> records;

  static void Collect(const char*, int32_t level, const char* record, void* context) {
    auto* log = static_cast<SystemLog*>(context);
    std::lock_guard<std::mutex> hold(log->mutex);
    log->records.push_back({level, record});
    log->changed.notify_all();
  }
  static bool IsEnd(const LogRecord& record) {
    return record.text.find("Status of") != std::string::npos;
  }
  // Waits until `count` end events were written; the last one's record.
  LogRecord WaitForEnds(size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    const auto ends = [&] {
      return static_cast<size_t>(std::count_if(records.begin(), records.end(), IsEnd));
    };
    EXPECT_TRUE(changed.wait_for(hold, task_fixture::kBound, [&] { return ends() >= count; }))
        << "end events: " << ends() << " of " << count;
    const auto last = std::find_if(records.rbegin(), records.rend(), IsEnd);
    return last != records.rend() ? *last : LogRecord{-1, ""};
  }
  std::vector<LogRecord> Get() {
    std::lock_guard<std::mutex> hold(mutex);
    return records;
  }
};

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TaskOutputTest : public task_fixture::TaskTestOn<client_view::ClientViewTest> {
 protected:
  void SetUp() override {
    TaskTestOn::SetUp();
    if (HasFatalFailure()) return;
    std::vector<uint8_t> theme(DTB_REPORT_THEME_BYTES);
    Put32(theme.data(), 1);
    ASSERT_EQ(Put(engine_, user_, DTB_REPORT_THEME_PROPERTY, theme), SVC_OK);
    // As the fixed objects name it once the catalog has them: mail and system-log settings.
    DtbWellKnownIds().root = root_;
    PrvSetSystemLogSink(&SystemLog::Collect, &log_);
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 3000);
    for (uint32_t classId : {uint32_t{OBJ_JOB_OF_JOBS}, uint32_t{CNT_JOB_BACKUP}}) {
      _tagDTBCLS* descriptor = EntGetClassEx(classId);
      ASSERT_NE(descriptor, nullptr);
      renderers_.push_back({descriptor, descriptor->Render});
      descriptor->Render = JobRenderer;
    }
    char directory[SVC_PATH_BYTES] = {};
    ASSERT_EQ(SvcGetPathMap(PATH_MAP_LOG, sizeof directory, directory), SVC_OK);
    logDirectory_ = directory;
    fs::create_directories(logDirectory_);
    for (const auto& entry : fs::directory_iterator(logDirectory_))
      present_.push_back(entry.path().filename().string());
    outside_ = tree_.path() / "outside";
    fs::create_directories(outside_);
    SetSwitches(1, 1);
  }

  void TearDown() override {
    // The catalog's stop waits for every task, which may be rendering.
    TaskTestOn::TearDown();
    for (const auto& [descriptor, render] : renderers_) descriptor->Render = render;
    fault_points::SetValue(kPrvSmtpTimeoutPoint, 0);
    PrvSetSystemLogSink(nullptr, nullptr);
    DtbWellKnownIds().root = SVC_GUID{};
  }

  // Which alerts go to the system log (root property 0x10224).
  void SetSwitches(uint32_t error, uint32_t information) {
    std::vector<uint8_t> words(16);
    Put32(words.data(), error);
    Put32(words.data() + 4, information);
    ASSERT_EQ(Put(engine_, root_, 0x10224, words), SVC_OK);
  }

  void SetOptions(const SVC_GUID& job, const Options& options) {
    ASSERT_EQ(Put(engine_, job, DTB_PROPERTY_LOG_OPTIONS, options.Bytes()), SVC_OK);
  }

  // A job of its own for each run: a task ending still holds its job's lock for a moment
  // after its end event.
  SVC_GUID NewJob(const Options& options) {
    const std::string name = "Nightly " + std::to_string(++jobs_);
    const SVC_GUID job = AddJob(name.c_str());
    SetOptions(job, options);
    return job;
  }

  void ConfigureMail(uint32_t port) {
    std::vector<uint8_t> settings(516);
    std::strcpy(reinterpret_cast<char*>(settings.data()), "127.0.0.1");
    Put32(settings.data() + 256, port);
    std::strcpy(reinterpret_cast<char*>(settings.data() + 260), "ops@example.test");
    ASSERT_EQ(Put(engine_, root_, 0x10221, settings), SVC_OK);
  }

  // A printer whose settings for this node copy the print file to `printed`.
  SVC_GUID AddPrinter(const fs::path& printed) {
    const SVC_GUID printer = Add(root_, OBJ_PRINTER, "Laser");
    std::vector<uint8_t> settings(DTB_PRINTER_CLASSES * DTB_PRINTER_RECORD_BYTES);
    const SVC_PRINTER_SETUP setup = client_view::PrinterCopyingTo(printed.string());
    uint8_t* record = settings.data() + SvcGetOSClassEx(-1) * DTB_PRINTER_RECORD_BYTES;
    Put32(record, setup.printer);
    Put32(record + 4, setup.rowsPerPage);
    Put32(record + 8, setup.charsPerLine);
    std::memcpy(record + 12, setup.printing, sizeof setup.printing);
    EXPECT_EQ(Put(engine_, printer, DTB_PROPERTY_LARGE, settings), SVC_OK);
    return printer;
  }

  // Runs the job as Ada and waits until the task started.
  DTBTASK* Start(const SVC_GUID& job) {
    EXPECT_EQ(Control(ClientRequest(connection_), job, DTB_CONTROL_RUN), SVC_OK);
    return WaitForStart(++runs_);
  }

  // Lets the runner end with the status and waits for the end event, the last step of the
  // task's release; returns the log number of the run.
  uint32_t Finish(DTBTASK* task, uint32_t status = 0) {
    const uint32_t log = task != nullptr ? task->logNumber : 0;
    Release(status);
    lastEnd_ = log_.WaitForEnds(++ends_);
    return log;
  }

  uint32_t Run(const SVC_GUID& job, uint32_t status = 0) { return Finish(Start(job), status); }

  uint32_t Output(DTBTASK* task) {
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(task);
      status = PrvTSKOutputAndSendLog(task);
    }
    return status;
  }

  // The log directory's entries that were not there before the test.
  std::vector<std::string> LogFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logDirectory_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(present_.begin(), present_.end(), name) == present_.end())
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<Line> LogLines(const SVC_GUID& job, uint32_t log) {
    return joblog_records::Lines(HiveBytes(job, log));
  }

  static bool Has(const std::vector<Line>& lines, const std::string& first) {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.first == first; });
  }

  SystemLog log_;
  std::vector<std::pair<_tagDTBCLS*, DTB_CLASS_OPERATION>> renderers_;
  fs::path logDirectory_;
  fs::path outside_;
  std::vector<std::string> present_;
  uint32_t runs_ = 0;
  uint32_t jobs_ = 0;
  size_t ends_ = 0;
  LogRecord lastEnd_{};
};

TEST_F(TaskOutputTest, TheLogIsSavedWholeInTheLogDirectoryInEachFormat) {
  std::ofstream(logDirectory_ / "nightly.log") << "the previous log";
  const struct {
    uint32_t format;
    const char* marker;
  } kFormats[] = {
      {kSaveHtml, "<html>"},  {kSaveXml, "<?xml"}, {kSaveCsv, "Started"},
      {kSaveText, "Started"}, {0xF00, "<html>"},  // a value that names no format saves as HTML
  };
  for (const auto& f : kFormats) {
    Options options;
    options.word = f.format;
    options.name = "nightly.log";
    Run(NewJob(options));
    const std::string text = Contents(logDirectory_ / "nightly.log");
    EXPECT_NE(text.find(f.marker), std::string::npos) << f.format << ": " << text;
    EXPECT_NE(text.find("Started"), std::string::npos) << f.format << " holds the closing block";
    EXPECT_EQ(text.find("the previous log"), std::string::npos) << "replaced whole";
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"nightly.log"}) << "no temporary file is left";
  }
}

TEST_F(TaskOutputTest, AFailedSaveKeepsThePreviousFileWholeAndIsReported) {
  Options options;
  options.word = kSaveText;
  options.name = "keep.log";
  ASSERT_NO_FATAL_FAILURE(SetOptions(job_, options));
  DTBTASK* task = Start(job_);
  ASSERT_NE(task, nullptr);
  const struct {
    const char* what;
    osux::Call call;
  } kFaults[] = {
      {"the write", osux::Call::kWrite},
      {"the flush", osux::Call::kSync},
      {"the rename", osux::Call::kRename},
  };
  for (const auto& f : kFaults) {
    std::ofstream(logDirectory_ / "keep.log") << "the previous log";
    uint32_t status = SVC_OK;
    {
      syscall_faults::Guard faults;
      faults.FailFrom(f.call, 1, EIO);
      status = Output(task);
    }
    EXPECT_NE(status, SVC_OK) << f.what;
    EXPECT_EQ(Contents(logDirectory_ / "keep.log"), "the previous log") << f.what;
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"keep.log"}) << f.what << ": nothing half-made";
  }
  EXPECT_EQ(Output(task), SVC_OK);
  EXPECT_NE(Contents(logDirectory_ / "keep.log").find("Log of Nightly"), std::string::npos);
  Finish(task);
}

TEST_F(TaskOutputTest, OnlyTheBuiltInPlaceholdersOfTheNameAreExpanded) {
  char dated[64] = "log-$date$.txt";
  ASSERT_EQ(SvcExpandBuiltInString(sizeof dated, dated), SVC_OK);
  ASSERT_STRNE(dated, "log-$date$.txt");
  const struct {
    const char* name;
    std::string file;
  } kNames[] = {
      {"log-$date$.txt", dated},
      // The environment is never drawn on for a name a client set.
      {"$HOME$.txt", "$HOME$.txt"},
  };
  for (const auto& n : kNames) {
    Options options;
    options.word = kSaveText;
    options.name = n.name;
    Run(NewJob(options));
    EXPECT_TRUE(fs::exists(logDirectory_ / n.file)) << n.name;
  }
}

TEST_F(TaskOutputTest, ANameThatIsNotPlainBeneathTheLogDirectoryWritesNothing) {
  std::ofstream(outside_ / "target.log") << "keep";
  fs::create_symlink(outside_ / "target.log", logDirectory_ / "link.log");
  fs::create_directories(logDirectory_ / "sub");
  const std::string absolute = (outside_ / "absolute.log").string();
  const struct {
    const char* what;
    std::string name;
    bool unterminated;
  } kNames[] = {
      {"parent", "../x.log", false},
      {"parent alone", "..", false},
      {"the directory itself", ".", false},
      {"a sub-directory", "sub/x.log", false},
      {"the other separator", "sub\\x.log", false},
      {"absolute", absolute, false},
      {"a separator from a placeholder", "a$pathSep$x.log", false},
      {"a link leading out", "link.log", false},
      {"empty", "", false},
      {"not terminated in its field", "", true},
  };
  Options options;
  options.word = kSaveText;
  DTBTASK* task = Start(job_);
  ASSERT_NE(task, nullptr);
  for (const auto& n : kNames) {
    options.name = n.name;
    options.unterminatedName = n.unterminated;
    const std::vector<uint8_t> bytes = options.Bytes();
    uint32_t status = 0;
    {
      const PrvTaskGuard lock(task);
      std::memcpy(task->logOptions, bytes.data(), bytes.size());
      status = PrvTSKOutputAndSendLog(task);
    }
    EXPECT_EQ(status, uint32_t{SVC_BAD_PATH}) << n.what;
    EXPECT_EQ(LogFiles(), (std::vector<std::string>{"link.log", "sub"})) << n.what;
    EXPECT_EQ(Contents(outside_ / "target.log"), "keep") << n.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1)
        << n.what;
    EXPECT_TRUE(fs::is_empty(logDirectory_ / "sub")) << n.what;
  }
  EXPECT_FALSE(fs::exists(tree_.path() / "x.log"));

  // At the task's end the refusal is a line of the log, which holds the whole log all the
  // same.
  const uint32_t log = Finish(task);
  const auto lines = LogLines(job_, log);
  EXPECT_TRUE(Has(lines, "Started"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, "Log output");
  EXPECT_EQ(lines.back().value, uint32_t{SVC_BAD_PATH});
  EXPECT_EQ(Contents(outside_ / "target.log"), "keep");
}

TEST_F(TaskOutputTest, TheLogIsMailedToItsRecipients) {
  const struct {
    uint32_t format;
    bool html;
  } kFormats[] = {{0, true}, {kMailText, false}};
  for (const auto& f : kFormats) {
    Server sink(1, Sink);
    ASSERT_NO_FATAL_FAILURE(ConfigureMail(sink.port()));
    Options options;
    options.word = f.format;
    options.recipients = "ops@one.test";
    const SVC_GUID job = NewJob(options);
    const uint32_t log = Run(job);
    sink.Finish();
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 2u) << f.format;
    EXPECT_EQ(records[0], "<ops@one.test>");
    EXPECT_NE(records[1].find("Started"), std::string::npos) << records[1];
    EXPECT_EQ(records[1].find("<html>") != std::string::npos, f.html) << records[1];
    EXPECT_FALSE(Has(LogLines(job, log), "Log output"));
  }

  // An empty recipient list sends nothing.
  Server sink(1, Sink);
  ASSERT_NO_FATAL_FAILURE(ConfigureMail(sink.port()));
  const SVC_GUID job = NewJob(Options{});
  const uint32_t log = Run(job);
  sink.Stop();
  EXPECT_EQ(sink.accepted(), 0u);
  EXPECT_FALSE(Has(LogLines(job, log), "Log output"));
}

TEST_F(TaskOutputTest, TheLogIsPrintedOnTheJobsPrinter) {
  const fs::path printed = outside_ / "printed.txt";
  const SVC_GUID printer = AddPrinter(printed);
  const SVC_GUID bare = Add(root_, OBJ_PRINTER, "Without settings");
  const struct {
    const char* what;
    uint32_t word;
    SVC_GUID printer;
    bool prints;
    uint32_t status;
  } kCases[] = {
      {"the print bit and a printer", kPrint, printer, true, SVC_OK},
      {"no print bit", 0, printer, false, SVC_OK},
      {"no valid printer id", kPrint, SVC_GUID{}, false, SVC_OK},
      {"a printer without settings for this node", kPrint, bare, false, SVC_NO_PRINTER},
  };
  DTBTASK* task = Start(job_);
  ASSERT_NE(task, nullptr);
  {
    const PrvTaskGuard lock(task);
    ASSERT_EQ(PrvTSKFinalizeLog(task), SVC_OK);
  }
  for (const auto& c : kCases) {
    fs::remove(printed);
    Options options;
    options.word = c.word;
    options.printer = c.printer;
    const std::vector<uint8_t> bytes = options.Bytes();
    {
      const PrvTaskGuard lock(task);
      std::memcpy(task->logOptions, bytes.data(), bytes.size());
    }
    EXPECT_EQ(Output(task), c.status) << c.what;
    EXPECT_EQ(fs::exists(printed), c.prints) << c.what;
    if (c.prints) {
      EXPECT_NE(Contents(printed).find("Started"), std::string::npos) << c.what;
    }
  }
  Finish(task);
}

TEST_F(TaskOutputTest, AFailedStepIsNotHiddenByALaterOneThatWorks) {
  Server sink(1, Sink);
  ASSERT_NO_FATAL_FAILURE(ConfigureMail(sink.port()));
  Options options;
  options.word = kSaveText;
  options.name = "../escape.log";
  options.recipients = "ops@one.test";
  const SVC_GUID job = NewJob(options);
  const uint32_t log = Run(job);
  sink.Finish();
  EXPECT_EQ(sink.records().size(), 2u) << "the mail went out";
  const auto lines = LogLines(job, log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, "Log output");
  EXPECT_EQ(lines.back().value, uint32_t{SVC_BAD_PATH});

  // A mail server that cannot be reached is reported the same way.
  ConfigureMail(kernel_tree::FreePort());
  options.word = 0;
  const SVC_GUID other = NewJob(options);
  const auto refused = LogLines(other, Run(other));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().first, "Log output");
  EXPECT_EQ(refused.back().value, uint32_t{SVC_MAIL_CONNECT});
}

TEST_F(TaskOutputTest, TheStartOfBackupAndCopyJobsGoesToTheSystemLog) {
  DTBTASK* task = Start(job_);
  ASSERT_NE(task, nullptr);
  const struct {
    uint32_t classId;
    bool logged;
  } kClasses[] = {{0x340, true}, {0x35D, true}, {0x35E, true}, {0x342, false}, {0x330, false}};
  for (const auto& c : kClasses) {
    const size_t before = log_.Get().size();
    {
      const PrvTaskGuard taskLock(task);
      const uint32_t kept = task->jobClass;
      task->jobClass = c.classId;
      {
        const PrvDatabaseGuard lock;
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(PrvTSKLogEventStart(task), SVC_OK) << c.classId;
      }
      task->jobClass = kept;
    }
    const auto records = log_.Get();
    ASSERT_EQ(records.size(), before + (c.logged ? 1 : 0)) << c.classId;
    if (!c.logged) continue;
    EXPECT_EQ(records.back().level, PRV_SYSLOG_INFORMATIONAL);
    EXPECT_EQ(records.back().text, std::string(EntGetJobType(c.classId)) + " \"Nightly\" started");
  }
  // Without information alerts in the system log no start is written.
  SetSwitches(1, 0);
  const size_t before = log_.Get().size();
  {
    const PrvTaskGuard taskLock(task);
    task->jobClass = 0x340;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(PrvTSKLogEventStart(task), SVC_OK);
    }
    task->jobClass = OBJ_JOB_OF_JOBS;
  }
  EXPECT_EQ(log_.Get().size(), before);
  SetSwitches(1, 1);
  Finish(task);
}

TEST_F(TaskOutputTest, EveryJobsEndGoesToTheSystemLogAsAnErrorWhenItFailed) {
  const struct {
    uint32_t result;
    int32_t level;
  } kRuns[] = {{0, PRV_SYSLOG_INFORMATIONAL}, {1234, PRV_SYSLOG_ERROR}};
  for (const auto& r : kRuns) {
    Run(NewJob(Options{}), r.result);
    EXPECT_EQ(lastEnd_.level, r.level) << r.result;
    EXPECT_NE(lastEnd_.text.find("Nightly"), std::string::npos) << lastEnd_.text;
  }
  // A successful run writes nothing while only errors go to the system log; the catalog's
  // stop waits for the task's release.
  SetSwitches(1, 0);
  const size_t before = log_.Get().size();
  ASSERT_NE(Start(NewJob(Options{})), nullptr);
  Release(0);
  ASSERT_EQ(StopCatalog(), SVC_OK);
  EXPECT_EQ(log_.Get().size(), before);
}

TEST_F(TaskOutputTest, ALostStatusEntryEndsTheRunAsAFailure) {
  for (const bool lost : {false, true}) {
    const SVC_GUID job = NewJob(Options{});
    if (lost) {
      // The job's task status hive is a directory, which no open can take.
      char name[SVC_PATH_BYTES] = {};
      ASSERT_EQ(DtbClsGetHiveFileName(&job, DTB_HISTORY_HIVE, sizeof name, name), SVC_OK);
      ASSERT_TRUE(fs::create_directory(database_ / name));
    }
    const uint32_t log = Run(job);
    EXPECT_EQ(lastEnd_.level, lost ? PRV_SYSLOG_ERROR : PRV_SYSLOG_INFORMATIONAL) << lost;
    const auto lines = LogLines(job, log);
    const auto result =
        std::find_if(lines.begin(), lines.end(), [](const Line& l) { return l.first == "Result"; });
    EXPECT_EQ(result != lines.end(), lost);
    if (result != lines.end()) {
      EXPECT_NE(result->value, 0u);
    }
    EXPECT_EQ(Read(job).otherInfo[DTB_JOB_INFO_COMPLETION] != 0, lost);
  }
}

}  // namespace
