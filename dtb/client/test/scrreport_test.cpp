// Tests of the report script classes against the catalog service in this process: the report
// parameters a print hands a script, "rptObj"'s properties and progress calls, the report
// stream class "stmObj" and its free lines, all read back from a memory stream's text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog_service.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "keep_module.h"
#include "memory_int.h"
#include "scr/script.h"
#include "scr/status.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

using catalog_service::ServiceTest;

// One call of the report's progress callback, with its variant already turned into text so that it
// can be compared after the call has returned.
struct Progress {
  uint32_t phase;
  std::string value;
};

struct Callback {
  std::vector<Progress> calls;
  uint32_t answer = SVC_OK;
  // Static because the report takes a plain function pointer; the object comes back through the
  // user pointer, which must therefore be a Callback that outlives the run.
  static uint32_t Call(uint32_t phase, const _tagVariant* variant, void* user) {
    auto* self = static_cast<Callback*>(user);
    std::string value = "<none>";
    if (variant != nullptr && variant->type == SVC_VT_PUTF8) value = variant->value.text;
    if (variant != nullptr && variant->type == SVC_VT_NUMBER) {
      value = "#" + std::to_string(variant->value.i32);
    }
    // The text is copied into a string here, so nothing kept points into the caller's variant.
    self->calls.push_back({phase, value});
    return self->answer;
  }
};

// Global because the event handler is given no pointer to the fixture. SetUp empties it, so that a
// message from one test does not turn up in the failure text of the next.
std::vector<std::string> g_errors;

uint32_t OnScriptEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  // Events of other groups are declined and left to other handlers. For script events the message
  // text is taken from the second argument.
  if ((eventId & SVC_EVENT_GROUP_BITS) != SVC_EVENT_GROUP_SCRIPTS) return SVC_NOT_HANDLED;
  g_errors.emplace_back(arguments[1].value.text);
  return SVC_OK;
}

// A test's script reports in two ways: values passed to keep() are collected by the keep module,
// and report lines end up in the text of stream_. The root object "Reported" and the view are what
// the report parameters refer to.
class ReportScriptTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    keep_ = std::make_unique<keep_module::KeepModule>();
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnScriptEvent, "Test: Script errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    g_errors.clear();
    view_ = View();
    ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream_), SVC_OK);
    const _tagDTBOBJECT record = Named(OBJ_USER, "Reported");
    ASSERT_EQ(EntAddObject(view_, &security_, 0, &record, &root_), SVC_OK);
  }
  void TearDown() override {
    // The handles are tested for zero because SetUp may have stopped at an ASSERT before making
    // them, and TearDown runs all the same.
    if (stream_ != 0) {
      EXPECT_EQ(SvcReleaseMemoryStream(stream_), SVC_OK);
    }
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    // The keep module was made after the service was set up, so it is taken down before it.
    keep_.reset();
    ServiceTest::TearDown();
  }

  // Compiles the script with the report's parameters (detail 2) and runs it; its result.
  uint32_t RunReport(const std::string& source, Callback* callback, bool asReport = true) {
    // Drops the values of an earlier run, since several tests run more than one script and compare
    // the kept values each time.
    keep_->Clear();
    _tagSCR_CONTEXT* context = nullptr;
    EXPECT_EQ(SeAllocateContext(&context), SVC_OK);
    EXPECT_EQ(SeCompileBlock(context, source.c_str()), SVC_OK)
        << source << (g_errors.empty() ? "" : "\n" + g_errors[0]);
    // The parameters belong to the context and have to be in place before SeExecute. Without them
    // the script still runs, but as a plain script that has no report to refer to.
    if (asReport) {
      EXPECT_EQ(SeRpt_SetScriptParameters(context, view_, &root_, 2, stream_,
                                          callback != nullptr ? Callback::Call : nullptr, callback),
                SVC_OK);
    }
    const uint32_t result = SeExecute(context);
    // The checks before this are EXPECTs, so the context is released after a failed compile or run
    // as well. The result is returned unchecked because one test wants the run to fail.
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    return result;
  }
  // Wraps the body in a main that returns 0 and insists that the run succeeds. A call expected to
  // fail must therefore be wrapped by StatusOf, or its error would end the script.
  std::vector<std::string> Kept(const std::string& body, Callback* callback = nullptr) {
    EXPECT_EQ(RunReport("number main() {\n" + body + "\nreturn 0; }", callback), SVC_OK) << body;
    return keep_->Kept();
  }
  std::string StreamText() {
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream_, &text), SVC_OK);
    return text != nullptr ? text : "";
  }
  // What the stream layer writes for one free line of the section, for comparison.
  static std::string LineText(const char* section, const char* line) {
    SVC_HANDLE stream = 0;
    EXPECT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &stream), SVC_OK);
    EXPECT_EQ(SvcStreamSectionBegin(stream, "", section), SVC_OK);
    EXPECT_EQ(SvcStreamLineEx(stream, 0, section, line), SVC_OK);
    const char* text = nullptr;
    EXPECT_EQ(SvcGetStreamTextPointer(stream, &text), SVC_OK);
    // The text pointer belongs to the stream, so the text is copied before the stream is released.
    std::string copy = text != nullptr ? text : "";
    EXPECT_EQ(SvcReleaseMemoryStream(stream), SVC_OK);
    return copy;
  }
  // Scripts see a handle as its low 32 bits, taken as a signed number. A handle whose low word is
  // 0x80000001 thus reads "-2147483647".
  std::string Low(SVC_HANDLE handle) const {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(handle)));
  }

  std::unique_ptr<keep_module::KeepModule> keep_;
  SVC_HANDLE handler_ = 0;
  SVC_HANDLE view_ = 0;
  SVC_HANDLE stream_ = 0;
  SVC_GUID root_{};
};

// The member's status as a script's try sees it.
std::string StatusOf(const std::string& call) {
  // Setting e to 0 first lets a call that succeeds be kept as "0"; a failing one leaves its status
  // in e. The script has to declare "error e;" once before the first use.
  return "e = 0; try { " + call + "; } catch (e) { } keep(e);";
}

// A context, a root and a detail level above 0 are all required. The last call differs from the
// one before it by detail 1 instead of 0 and is accepted, so 1 is the lowest level, and neither
// callback nor user pointer is needed.
TEST_F(ReportScriptTest, TheParametersAreRefusedWithoutRootOrDetail) {
  _tagSCR_CONTEXT* context = nullptr;
  ASSERT_EQ(SeAllocateContext(&context), SVC_OK);
  EXPECT_EQ(SeRpt_SetScriptParameters(nullptr, view_, &root_, 2, stream_, nullptr, nullptr),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(SeRpt_SetScriptParameters(context, view_, nullptr, 2, stream_, nullptr, nullptr),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(SeRpt_SetScriptParameters(context, view_, &root_, 0, stream_, nullptr, nullptr),
            uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_EQ(SeRpt_SetScriptParameters(context, view_, &root_, 1, stream_, nullptr, nullptr),
            SVC_OK);
  EXPECT_EQ(SeReleaseContext(context), SVC_OK);
}

// Handles and an object id are neither numbers nor texts: only the detail level is given.
TEST_F(ReportScriptTest, AReportContextHoldsFourParametersOfWhichOnlyTheDetailIsText) {
  // Parameters 0, 1 and 3 exist but cannot be given to a script, while 4 is past the end. A script
  // cannot tell the two cases apart, since both give 36.
  EXPECT_EQ(Kept("error e; keep(scriptParameterCount()); keep(getScriptParameter(2));" +
                 StatusOf("getScriptParameter(0)") + StatusOf("getScriptParameter(1)") +
                 StatusOf("getScriptParameter(3)") + StatusOf("getScriptParameter(4)")),
            (std::vector<std::string>{"4", "2", "36", "36", "36", "36"}));
}

TEST_F(ReportScriptTest, TheReportObjectShowsItsParameters) {
  char path[4096] = {};
  // The expected path comes from the catalog itself; the report object puts "//" in front of it.
  ASSERT_EQ(EntGetDisplayPath(view_, &root_, 0x401, sizeof path, path), SVC_OK);
  EXPECT_EQ(Kept("object r(\"rptObj\") = new();\n"
                 "keep(r.detail()); keep(r.view()); keep(r.stream()); keep(r.rootPath());"),
            (std::vector<std::string>{"2", Low(view_), Low(stream_), "//" + std::string(path)}));
  // A root that no longer exists has no path.
  ASSERT_EQ(EntDeleteObject(view_, &root_, 0), SVC_OK);
  EXPECT_EQ(Kept("object r(\"rptObj\") = new(); keep(r.rootPath());"),
            std::vector<std::string>{""});
}

// Only the report's own view is adopted by its low word; any other number changes nothing.
TEST_F(ReportScriptTest, UseAdoptsOnlyTheReportsOwnView) {
  // The view is read again after the refused 12345 to show that it was left alone. An object of
  // the wrong class gives 2514, and a call without an argument succeeds.
  EXPECT_EQ(
      Kept("error e; object r(\"rptObj\") = new(); object s(\"stmObj\") = new();\n" +
           StatusOf("r.use(12345)") + "keep(r.view());" + StatusOf("r.use(" + Low(view_) + ")") +
           "keep(r.view());" + StatusOf("r.use(s)") + StatusOf("r.use()")),
      (std::vector<std::string>{"36", Low(view_), "0", Low(view_), "2514", "0"}));
}

// Counts the kernel's memory blocks in use, so that two readings around a run show whether the run
// left something behind.
uint32_t BlocksInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.blocksInUse;
}

// A catalog connection given to the report object lends it its view, and the report object
// lets it go when it goes: a connection it kept would keep its client context for good.
TEST_F(ReportScriptTest, UseOfAConnectionTakesItsViewAndTheConnectionGoesWithTheReportObject) {
  // The last two assignments replace the report object and the connection, which drops the
  // script's hold on the first pair while it is still running.
  const std::string script =
      "error e; object r(\"rptObj\") = new(); object c(\"dtbConn\") = new();\n"
      "c.use(r.view()); keep(c.isViewSet());" +
      StatusOf("r.use(c)") + "keep(r.view()); r = new(); c = new();";
  // The first run makes what the kernel keeps once made.
  EXPECT_EQ(Kept(script), (std::vector<std::string>{"1", "0", Low(view_)}));
  // Read after a first complete run, so blocks that are made once and then kept are already
  // counted. A connection that stayed alive in the second run would make the later reading higher.
  const uint32_t before = BlocksInUse();
  EXPECT_EQ(Kept(script), (std::vector<std::string>{"1", "0", Low(view_)}));
  EXPECT_EQ(BlocksInUse(), before);
}

TEST_F(ReportScriptTest, AReportObjectCannotBeMadeOutsideAReport) {
  EXPECT_EQ(RunReport("number main() { object r(\"rptObj\") = new(); keep(1); return 0; }", nullptr,
                      false),
            uint32_t{SVC_BAD_ARGUMENT});
  // The script is stopped by the failing new(), so its keep(1) is not reached.
  EXPECT_TRUE(keep_->Kept().empty());
}

TEST_F(ReportScriptTest, ProgressCallsReachTheCallbackWithTheirVariants) {
  Callback callback;
  // The callback's answer becomes the member's status: a stop request is seen by the script as the
  // error 66.
  callback.answer = SVC_STOP_REQUESTED;
  EXPECT_EQ(Kept("error e; object r(\"rptObj\") = new();\n" + StatusOf("r.progressMsg(\"half\")") +
                     StatusOf("r.progressDone(7)") + StatusOf("r.progressDone()"),
                 &callback),
            (std::vector<std::string>{"66", "66", "36"}));
  // The script makes three calls, but progressDone() without a value is refused with 36 before the
  // callback is reached. A message arrives as phase 3 and a completed step as phase 4.
  ASSERT_EQ(callback.calls.size(), 2u);
  EXPECT_EQ(callback.calls[0].phase, 3u);
  EXPECT_EQ(callback.calls[0].value, "half");
  EXPECT_EQ(callback.calls[1].phase, 4u);
  EXPECT_EQ(callback.calls[1].value, "#7");
  // Without a callback the calls do nothing and succeed.
  EXPECT_EQ(Kept("error e; object r(\"rptObj\") = new();\n" + StatusOf("r.progressMsg(\"x\")") +
                 StatusOf("r.progressDone(1)")),
            (std::vector<std::string>{"0", "0"}));
}

// One call of formatLine with its expected result. A refused call has no line, and the stream must
// then stay empty.
struct LineCase {
  const char* arguments;  // of formatLine
  uint32_t status;
  const char* line;  // written when the status is 0
};

TEST_F(ReportScriptTest, FormatLineRebuildsEachConversionBeforeFormatting) {
  // With no argument after the text, nothing is formatted and "%d of %d" stays as it is. With too
  // few, the conversions left over become empty: "3 of ". The argument's type wins over the
  // letter, so "ab" under "%5d" gives "ab" without the width, and 42 under "%s" gives "42". Length
  // modifiers, floating-point letters, unknown letters and a huge width are refused.
  const LineCase cases[] = {
      {"\"Jobs: all\"", SVC_OK, "Jobs: all"},
      {"\"Jobs: all\", 5", SVC_OK, "Jobs: all"},
      {"\"%d of %d\"", SVC_OK, "%d of %d"},
      {"\"%d of %d\", 3", SVC_OK, "3 of "},
      {"\"%d of %d\", 3, 4", SVC_OK, "3 of 4"},
      {"\"[%5d]\", \"ab\"", SVC_OK, "[ab]"},
      {"\"[%s]\", 42", SVC_OK, "[42]"},
      {"\"[%-4d|%+d|%04x|%X]\", 7, 8, 255, 255", SVC_OK, "[7   |+8|00ff|FF]"},
      {"\"%u\", 0 - 1", SVC_OK, "4294967295"},
      {"\"%d\", 0 - 1", SVC_OK, "-1"},
      {"\"100%% %s\", \"sure\"", SVC_OK, "100% sure"},
      {"\"%.2s|\", \"abc\"", SVC_OK, "ab|"},
      {"\"%f\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%3:s\", \"a\"", SVC_BAD_ARGUMENT, nullptr},
      {"\"%hd\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%ld\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%G\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%T\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%99999d\", 1", SVC_BAD_ARGUMENT, nullptr},
      {"\"%d\", s", SCR_WRONG_TYPE, nullptr},
  };
  for (const LineCase& c : cases) {
    // All cases share one stream, so it is emptied first; otherwise the line of an earlier case
    // would be compared again.
    ASSERT_EQ(SvcResetStream(stream_), SVC_OK);
    const std::string body =
        "error e; object r(\"rptObj\") = new(); object s(\"stmObj\") = new();"
        " s.use(r.stream()); s.sectionBegin(\"Jobs\");\n" +
        StatusOf(std::string("s.formatLine(") + c.arguments + ")");
    EXPECT_EQ(Kept(body), std::vector<std::string>{std::to_string(c.status)}) << c.arguments;
    // The section has been begun by the time a line is refused, yet the text must be empty:
    // beginning a section writes nothing on its own here.
    EXPECT_EQ(StreamText(), c.line != nullptr ? LineText("Jobs", c.line) : "") << c.arguments;
    if (c.line != nullptr) {
      // The comparison above has the stream layer on both sides. Looking for the line itself shows
      // that it is really in the text and that the two were not merely wrong in the same way.
      EXPECT_NE(StreamText().find(c.line), std::string::npos) << c.arguments;
    }
  }
}

TEST_F(ReportScriptTest, StreamMembersRefuseWhatTheyDoNotTake) {
  // The order of calls is part of the test. stringSize gives 2539 before a stream is set and again
  // once there is a stream but no section. The remaining calls have a stream and fail with 36 on
  // their number of arguments.
  EXPECT_EQ(Kept("error e; object r(\"rptObj\") = new(); object s(\"stmObj\") = new();\n" +
                 StatusOf("s.stringSize(\"Size\", 1)") + StatusOf("s.use(12345)") +
                 StatusOf("s.use(r.stream())") + StatusOf("s.stringSize(\"Size\", 1)") +
                 StatusOf("s.headerBegin(\"a\", \"b\")") + StatusOf("s.sectionBegin()") +
                 StatusOf("s.blankLine(1)") + StatusOf("s.formatLine()")),
            (std::vector<std::string>{"2539", "36", "0", "2539", "36", "36", "36", "36"}));
  EXPECT_EQ(StreamText(), "");
}

TEST_F(ReportScriptTest, ALineOfEachKindReachesTheStream) {
  // Walks through the order a report uses: stream, header, section, lines, end of section. The
  // section name is given to sectionBegin and sectionEnd only, yet the lines in between must carry
  // it as well, as the direct calls below do.
  EXPECT_EQ(Kept("object r(\"rptObj\") = new(); object s(\"stmObj\") = new(); s.use(r.stream());\n"
                 "s.headerBegin(\"Title\"); s.headerEnd(); s.sectionBegin(\"Jobs\");"
                 " s.stringString(\"Name\", \"Daily\"); s.stringNumber(\"Runs\", 3);"
                 " s.stringSize(\"Size\", 2048); s.blankLine(); s.sectionEnd(\"Jobs\"); keep(1);"),
            std::vector<std::string>{"1"});
  // The title is asked for separately from the text, since headerBegin is expected to set it on
  // the stream.
  char title[64] = {};
  ASSERT_EQ(SvcGetStreamTitle(stream_, sizeof title, title), SVC_OK);
  EXPECT_STREQ(title, "Title");
  // A second stream gets the same report through direct calls of the stream layer. The expected
  // text is thus made by the layer itself, and the test does not depend on how it lays out its
  // lines.
  SVC_HANDLE expected = 0;
  ASSERT_EQ(SvcAllocateMemoryStream(STREAM_TYPE_TEXT, 0, &expected), SVC_OK);
  ASSERT_EQ(SvcSetStreamTitle(expected, "Title"), SVC_OK);
  ASSERT_EQ(SvcStreamHeaderBegin(expected), SVC_OK);
  ASSERT_EQ(SvcStreamHeaderEnd(expected), SVC_OK);
  ASSERT_EQ(SvcStreamSectionBegin(expected, "", "Jobs"), SVC_OK);
  ASSERT_EQ(SvcStreamStringString(expected, "Jobs", "Name", "Daily"), SVC_OK);
  ASSERT_EQ(SvcStreamStringNumber(expected, "Jobs", "Runs", 3), SVC_OK);
  ASSERT_EQ(SvcStreamStringSize(expected, "Jobs", "Size", 2048), SVC_OK);
  ASSERT_EQ(SvcStreamBlank(expected, "Jobs"), SVC_OK);
  ASSERT_EQ(SvcStreamSectionEnd(expected, "Jobs", ""), SVC_OK);
  const char* text = nullptr;
  ASSERT_EQ(SvcGetStreamTextPointer(expected, &text), SVC_OK);
  // Copied while the stream still exists, as the pointer is of no use after the release.
  const std::string want = text;
  EXPECT_EQ(SvcReleaseMemoryStream(expected), SVC_OK);
  EXPECT_EQ(StreamText(), want);
  // Guards against two empty texts being found equal.
  EXPECT_NE(want.find("Daily"), std::string::npos);
}

}  // namespace
