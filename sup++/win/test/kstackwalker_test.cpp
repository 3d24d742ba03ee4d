// The Windows build's call stack of an error: a walk through the system directory's debug-help
// library names each frame's function innermost first, and a Windows without that library, or
// with one lacking a call the walk needs, gives no trace and no failure.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/stack_probe.h"
#include "sup++/kerror.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

constexpr const char* kDebugHelpCalls[] = {
    "SymInitialize",        "SymCleanup",           "StackWalk64",
    "SymGetOptions",        "SymSetOptions",        "SymFunctionTableAccess64",
    "SymGetLineFromAddr64", "SymGetModuleBase64",   "SymGetModuleInfo64",
    "SymGetSymFromAddr64",  "UnDecorateSymbolName", "SymLoadModule64",
    "SymGetSearchPath"};

// The world's debug-help DLL exporting every call but `missing` (none for null).
std::string DebugHelp(const char* missing) {
  std::string module = "[C:\\Windows\\System32\\dbghelp.dll]\n";
  for (const char* call : kDebugHelpCalls) {
    if (missing == nullptr || std::string(call) != missing)
      module += "export=" + std::string(call) + "\n";
  }
  return module;
}

std::vector<std::string> FrameLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Throws an error whose summary, taken where it is raised as the Windows layer does, lands in
// the string `out` points to.
void RaiseError(void* out) {
  KB::KError error(KB::TRACE_SUP_EXC, 5, KB::KErrorBase::WIN32_ERROR, 10, "file", "function",
                   nullptr);
  *static_cast<std::string*>(out) = static_cast<const char*>(error.GetSummary());
  throw error;
}

class StackTraceTest : public WorldClassLayerTest {
 protected:
  // The summary of the error raised beneath the probe library's functions, in a world whose
  // "modules" file holds `modules`.
  std::string SummaryBeneathTheProbe(const std::string& modules) {
    std::ofstream(world_ / "modules") << modules;
    EXPECT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
    std::string summary;
    bool thrown = false;
    try {
      stack_probe::Caller(&RaiseError, &summary);
    } catch (const KB::KError& error) {
      thrown = error.GetOriginalCcode() == 5;
    }
    EXPECT_TRUE(thrown);
    return summary;
  }
};

TEST_F(StackTraceTest, AThrowBeneathAKnownFunctionNamesItAboveItsCallerInnermostFirst) {
  const std::string summary = SummaryBeneathTheProbe(DebugHelp(nullptr));
  const size_t start = summary.find("\nStack trace: \n");
  ASSERT_NE(start, std::string::npos) << summary;
  const std::vector<std::string> lines = FrameLines(summary.substr(start + 15));
  ASSERT_FALSE(lines.empty());
  // The walk's own frame first.
  EXPECT_NE(lines.front().find("StackWalker::ShowCallstack()"), std::string::npos) << summary;
  size_t raise = lines.size();
  size_t caller = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("stack_probe::(anonymous namespace)::Raise(") != std::string::npos) raise = i;
    if (lines[i].find("stack_probe::Caller(") != std::string::npos) caller = i;
  }
  ASSERT_LT(caller, lines.size()) << summary;
  EXPECT_EQ(raise + 1, caller) << summary;
  // No line records here: the address, the module and the placeholder.
  EXPECT_TRUE(lines[caller].starts_with("0x")) << lines[caller];
  EXPECT_NE(lines[caller].find(" (libsupxx_win_stack_probe.so): (filename not available): "
                               "stack_probe::Caller(void (*)(void*), void*)"),
            std::string::npos)
      << lines[caller];
  // The test's own function sits right above the probe's.
  EXPECT_GT(raise, 0u);
  EXPECT_NE(lines[raise - 1].find("RaiseError(void*)"), std::string::npos) << summary;
}

TEST_F(StackTraceTest, WithoutTheLibraryOrACallTheWalkNeedsThereIsNoTrace) {
  const struct {
    std::string modules;
    bool traced;
  } cases[] = {
      {"", false},
      {DebugHelp("StackWalk64"), false},
      {DebugHelp("SymLoadModule64"), false},
      {DebugHelp("SymGetLineFromAddr64"), true},
      {DebugHelp("SymGetSearchPath"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modules);
    const std::string summary = SummaryBeneathTheProbe(c.modules);
    EXPECT_TRUE(summary.starts_with("Exception - Original: 5 ")) << summary;
    EXPECT_EQ(summary.find("stack_probe::Caller(") != std::string::npos, c.traced) << summary;
    EXPECT_EQ(summary.find("Stack trace") != std::string::npos, c.traced) << summary;
    W32SimCloseWorld();
  }
}

}  // namespace
