// The installer's console output around its screens: what a script prints while the screens
// run is traced at once and reaches standard output only once they stop, in the order it came;
// without screens it prints at once; screens a script left running are stopped at its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "inint.h"
#include "screens_fixture.h"
#include "sup/event.h"
#include "sup/trace.h"

namespace {

namespace fs = std::filesystem;
using screens_fixture::ScreensTest;

constexpr TRACE_MESSAGE kTraceInstall = 4;

uint32_t ShowOutput(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  return PrvInsShowOutput(eventId, arguments);
}

class OutputTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcAllocateEventHandler(ShowOutput, "Test: Installer output", 0, nullptr, &output_),
              SVC_OK);
    ASSERT_EQ(SvcEnableMessage(kTraceInstall), SVC_OK);
  }
  void TearDown() override {
    PrvInsEndScreens();
    if (output_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(output_), SVC_OK);
    }
    ScreensTest::TearDown();
  }

  // What the script printed on standard output while it ran.
  std::string Printed(const std::string& body) {
    testing::internal::CaptureStdout();
    Run(body);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  static std::string RunError(const char* text) {
    SVC_VARIANT arguments[2] = {};
    arguments[1].type = SVC_VT_PUTF8;
    arguments[1].value.text = const_cast<char*>(text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrvInsShowOutput(SVC_EVENT_SCRIPT_RUN_ERROR, arguments), SVC_OK);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Every trace line of the kernel's log folder, joined.
  std::string Traced() {
    SUP_IGNORE_STATUS(SvcFlushLog());
    std::string text;
    for (const fs::directory_entry& entry : fs::directory_iterator(tree_.Root() / "log")) {
      text += host_script::ReadAll(entry.path());
    }
    return text;
  }

  SVC_HANDLE output_ = 0;
};

TEST_F(OutputTest, OutputWhileTheScreensRunIsTracedAtOnceAndPrintedWhenTheyStop) {
  EXPECT_EQ(Printed("insInitUI(); echonl(\"first held\"); echo(\"begun \");"), "");
  EXPECT_EQ(RunError("a run-time error"), "");
  // Each line is traced as it comes: a line the console had begun ahead of an error text.
  std::string traced = Traced();
  for (const char* line : {"first held\n", "begun \n", "a run-time error\n"}) {
    EXPECT_NE(traced.find(line), std::string::npos) << line << " in " << traced;
  }

  // The stop writes the held text in order before anything printed after it; the last line
  // held without its end is traced as it stands.
  EXPECT_EQ(Printed("echo(\"last\"); insDeinitUI(); echonl(\" after\");"),
            "first held\r\nbegun a run-time error\nlast after\r\n");
  traced = Traced();
  EXPECT_NE(traced.find("last\n"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(" after"), std::string::npos) << traced;

  // Without screens everything prints at once.
  EXPECT_EQ(Printed("echonl(\"direct\");"), "direct\r\n");
  EXPECT_EQ(RunError("an error"), "an error\n");
}

TEST_F(OutputTest, ScreensLeftRunningAreStoppedAndTheirOutputPrinted) {
  EXPECT_EQ(Printed("insInitUI(); echonl(\"left open\");"), "");
  ASSERT_TRUE(memory_driver::Current().running);
  testing::internal::CaptureStdout();
  PrvInsEndScreens();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "left open\r\n");
  EXPECT_FALSE(memory_driver::Current().running);
  // A second end finds nothing to stop.
  PrvInsEndScreens();
  EXPECT_EQ(Printed("echonl(\"direct\");"), "direct\r\n");
}

}  // namespace
