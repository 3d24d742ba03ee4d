// Tests of the system module "sys" through compiled scripts: placeholder formatting and its
// macros, the text functions on multibyte texts, time arithmetic, the console members, the
// function list, run parameters, kernel managers and shell commands.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keep_module.h"
#include "kernel_tree.h"
#include "scr/script.h"
#include "scrcontext_int.h"
#include "global_int.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

std::vector<std::string> g_errors;

uint32_t OnScriptEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if ((eventId & SVC_EVENT_GROUP_BITS) != SVC_EVENT_GROUP_SCRIPTS) return SVC_NOT_HANDLED;
  g_errors.emplace_back(arguments[1].value.text);
  return SVC_OK;
}

class SysModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    keep_ = std::make_unique<keep_module::KeepModule>();
    ASSERT_EQ(SvcAllocateEventHandlerEx(OnScriptEvent, "Test: Script errors",
                                        SVC_EVENT_GROUP_SCRIPTS, 0, 0, nullptr, &handler_),
              SVC_OK);
    g_errors.clear();
  }
  void TearDown() override {
    if (handler_ != 0) {
      EXPECT_EQ(SvcReleaseEventHandler(handler_), SVC_OK);
    }
    keep_.reset();
  }

  // Compiles and runs the body of main in a fresh context; what it kept.
  std::vector<std::string> Run(const std::string& body) {
    keep_->Clear();
    _tagSCR_CONTEXT* context = nullptr;
    EXPECT_EQ(SeAllocateContext(&context), SVC_OK);
    const std::string source = "number main() {\n" + body + "\nreturn 0; }";
    EXPECT_EQ(SeCompileBlock(context, source.c_str()), SVC_OK)
        << source << (g_errors.empty() ? "" : "\n" + g_errors[0]);
    EXPECT_EQ(SeExecute(context), SVC_OK) << source;
    EXPECT_EQ(SeReleaseContext(context), SVC_OK);
    return keep_->Kept();
  }
  std::string One(const std::string& expression) {
    std::vector<std::string> kept = Run("keep(" + expression + ");");
    return kept.size() == 1 ? kept[0] : "<nothing kept>";
  }

  kernel_tree::KernelTree tree_;
  std::unique_ptr<keep_module::KeepModule> keep_;
  SVC_HANDLE handler_ = 0;
};

struct Case {
  const char* expression;
  const char* result;
};

TEST_F(SysModuleTest, FormatFillsPlaceholdersAndExpandsOnlyItsOwnText) {
  const Case cases[] = {
      {R"(format("a$$b"))", "a$b"},
      {R"(format("$$1", 5))", "$1"},
      {R"(format("x$0y", 5))", "x$0y"},
      {R"(format("$a"))", "$a"},
      {R"(format("<$3>", 1))", "<>"},
      {R"(format("$1-$2/$1", 7, "t"))", "7-t/7"},
      {R"(format("$prefix$ $1", "$prefix$"))", "kr $prefix$"},
      // A doubled dollar is a dollar of the text, not the start of a macro.
      {R"(format("$$prefix$"))", "$prefix$"},
      {R"(format(""))", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.expression), c.result) << c.expression;
}

TEST_F(SysModuleTest, AFormatLongerThanTheBufferIsCutAndTerminated) {
  EXPECT_EQ(Run("string s = \"a\"; number i; for (i = 0; i < 15; i++) s += s;\n"
                "keep(len(s)); keep(len(format(s))); keep(len(format(\"$1\", s)));"),
            (std::vector<std::string>{"32768", "16383", "16383"}));
}

TEST_F(SysModuleTest, TextFunctionsCountCharactersNotBytes) {
  const Case cases[] = {
      {R"(len("äbc"))", "3"},
      {R"(instr("äbc", "b"))", "1"},
      {R"(instr("abc", "x"))", "-1"},
      {R"(leftstr("äbc", 1))", "ä"},
      {R"(leftstr("abc", 9))", "abc"},
      {R"(leftstr("abc", 0 - 1))", ""},
      {R"(rightstr("abcä", 2))", "cä"},
      {R"(rightstr("abc", 5))", "abc"},
      {R"(rightstr("abc", 0 - 2))", ""},
      {R"(midstr("aäbc", 1, 2))", "äb"},
      {R"(midstr("abc", 9, 1))", ""},
      {R"(midstr("abc", 0 - 1, 2))", ""},
      {R"(midstr("abc", 1, 0 - 2))", ""},
      {R"(str(0 - 42))", "-42"},
      {R"(val("  0x1F"))", "31"},
      {R"(val("12ab"))", "12"},
      {R"(val(""))", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.expression), c.result) << c.expression;
}

TEST_F(SysModuleTest, BitAndNextMonday) {
  // Time values count local seconds from Thursday, 1 January 1970.
  constexpr int kDay = 86400;
  const int monday = 4 * kDay + 3600;
  const int sunday = 3 * kDay + 36000;
  const int saturday = 2 * kDay + 60;
  const std::vector<std::pair<std::string, long long>> cases = {
      {"bit(0)", 1},
      {"bit(31)", static_cast<int32_t>(0x80000000u)},
      {"bit(32)", 0},
      {"bit(0 - 1)", 0},
      {"nextMonday(" + std::to_string(monday) + ")", monday + 7 * kDay},
      {"nextMonday(" + std::to_string(sunday) + ")", sunday + kDay},
      {"nextMonday(" + std::to_string(saturday) + ")", saturday + 2 * kDay},
      {"dayOfWeek(" + std::to_string(monday) + ")", 1},
  };
  for (const auto& [expression, result] : cases) {
    EXPECT_EQ(One(expression), std::to_string(result)) << expression;
  }
}

TEST_F(SysModuleTest, ConsoleMembersWriteTheFormattedTextAndAnswerItsLength) {
  EXPECT_EQ(Run("keep(echo(\"ä$1\", 5)); keep(echonl(\"x\"));"),
            (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(keep_->Console(), "ä5x\r\n");
  // Debug output is off in every new run until the script turns it on.
  EXPECT_EQ(Run("keep(debugOut(\"hidden\")); keep(debugEnable(1)); keep(debugOut(\"s$1\", 1));"
                " keep(debugEnable(0));"),
            (std::vector<std::string>{"0", "0", "2", "1"}));
  EXPECT_EQ(keep_->Console(), "s1\r\n");
  EXPECT_EQ(Run("keep(debugOut(\"again\"));"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(keep_->Console(), "");
}

TEST_F(SysModuleTest, TheFunctionListShowsArgumentsAndLeavesStatusFunctionsOut) {
  Run("functions();");
  const std::string& out = keep_->Console();
  EXPECT_EQ(out.rfind("Functions\n" + std::string(78, '-') + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nnum sys::logEnable(num[,num]);\n"), std::string::npos) << out;
  std::string format = "\nstr sys::format(num";
  for (int i = 0; i < 9; ++i) format += "[,num]";
  EXPECT_NE(out.find(format + ");\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstr sys::midstr(str,num,num);\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("sysInit"), std::string::npos);
  EXPECT_EQ(out.find("sys::log("), std::string::npos);
  EXPECT_EQ(out.find("keep"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

// The member's status, as a script's try sees it.
std::string StatusOf(const std::string& call) {
  return "error e = 0; try { " + call + "; } catch (e) { } keep(e);";
}

TEST_F(SysModuleTest, StatusesOfTheMembersThatRefuse) {
  const Case cases[] = {
      // A context without run parameters has none to count or give.
      {"scriptParameterCount()", "64"},
      {"getScriptParameter(0)", "64"},
      // Only what the context itself started is stopped, and only bits 0 to 31 exist.
      {"sysDeinit(3)", "36"},
      {"sysInit(32)", "36"},
      {"sysInit(0 - 1)", "36"},
      {"sysDeinit(0 - 1)", "36"},
      // A message catalog is named plainly.
      {"loadMessage(40, \"../dtb\")", "36"},
      {"loadMessage(40, \"a/b\")", "36"},
      {"delay(0 - 5)", "0"},
      {"shellCommand(\"exit 3\")", "3"},
      {"shellCommand(\"exit 0\")", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(StatusOf(c.expression)), std::vector<std::string>{c.result}) << c.expression;
  }
  EXPECT_EQ(Run("keep(shellCommand(\"exit 3\"));"), std::vector<std::string>{"3"});
}

// A script adds managers to its host's running kernel and gives them back; the host's start
// flags, which say how its program started and which modes it runs in, stay as they were, and
// a mode bit named as a manager starts nothing.
TEST_F(SysModuleTest, ManagersAScriptStartsLeaveTheHostsStartFlagsAndModes) {
  _tagSVCGLOBALDATA* global = SvcGetGlobalDataEx();
  const uint32_t flags = global->startFlags.load();
  const uint32_t connections = global->managerCount[2];
  const struct {
    const char* body;
    std::vector<std::string> kept;
    uint32_t connectionsDuring;  // the Connection Manager's count at the end of the body
  } cases[] = {
      {"keep(sysInit(2));", {"0"}, connections + 1},
      {"keep(sysInit(2)); keep(sysDeinit(2));", {"0", "0"}, connections},
      {"keep(sysInit(28)); keep(sysInit(31)); keep(sysDeinit(31));", {"0", "0", "0"}, connections},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The kept count of the Connection Manager, read by the script's own last call.
    const std::string body = std::string(c.body) + " keep(\"end\");";
    uint32_t during = 0;
    keep_->OnKeep([&](const std::string& value) {
      if (value == "end") during = global->managerCount[2];
    });
    std::vector<std::string> kept = Run(body);
    keep_->OnKeep(nullptr);
    ASSERT_FALSE(kept.empty());
    kept.pop_back();
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(during, c.connectionsDuring);
    // What the script left running ended with its run.
    EXPECT_EQ(global->managerCount[2], connections);
    EXPECT_EQ(global->startFlags.load(), flags);
  }
}

TEST_F(SysModuleTest, ATraceClassIsTurnedOnAndOffAndItsLinesFormattedOnlyWhenOn) {
  std::vector<std::string> kept =
      Run("keep(logEnable(105, 1)); keep(logEnable(105, 0)); keep(logEnable(105));"
          " error e = 7; e = log(105, \"$1\", 1); keep(e);");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[1], "1");
  EXPECT_EQ(kept[2], "0");
  EXPECT_EQ(kept[3], "0");
}

}  // namespace
