// The stand-in's debug-help calls: readable names of C++ symbols, walks that only follow the
// thread's own capture, and the module snapshot with its close.
#include "w32sim/dbghelp.h"

#include <gtest/gtest.h>

#include <string>

#include "w32sim/process.h"

namespace {

// Three separate tests, without a fixture or shared state, put the debug-help calls to work on the
// test program itself. Names are undecorated from a table of mangled symbols, the stack walked is
// the test's own, and the snapshot is searched for the module holding one of the functions under
// test. Each test also tries input that has to be refused.
TEST(DebugHelpTest, UndecoratedNamesWholeOrWithoutTheirParameters) {
  const struct {
    const char* name;
    DWORD flags;
    const char* expected;
  } cases[] = {
      {"_ZN2ns1fEi", UNDNAME_COMPLETE, "ns::f(int)"},
      {"_ZN2ns1fEi", UNDNAME_NAME_ONLY, "ns::f"},
      {"_ZN1AclEv", UNDNAME_NAME_ONLY, "A::operator()"},
      {"_Z1fIiEvT_", UNDNAME_NAME_ONLY, "void f<int>"},
      {"_Z1gPFviE", UNDNAME_NAME_ONLY, "g"},
      {"main", UNDNAME_NAME_ONLY, "main"},
  };
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(UnDecorateSymbolName(c.name, out, sizeof out, c.flags),
              std::string(c.expected).size())
        << c.name;
    EXPECT_STREQ(out, c.expected);
  }
  // "ns::f(int)" has 10 characters and needs 11 with its null, so a buffer of 10 is one short and
  // the call answers 0.
  char small[10];
  EXPECT_EQ(UnDecorateSymbolName("_ZN2ns1fEi", small, sizeof small, UNDNAME_COMPLETE), 0u);
}

TEST(DebugHelpTest, AWalkFollowsOnlyTheCallingThreadsCapture) {
  CONTEXT context{};
  STACKFRAME64 frame{};
  // Invented registers that no capture produced, so the walk must refuse them.
  context.Rip = 0x1000;
  context.Rsp = 0x2000;
  EXPECT_FALSE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, nullptr, nullptr, &frame, &context, nullptr,
                           nullptr, nullptr, nullptr));
  RtlCaptureContext(&context);
  // The context is now a real capture, which leaves the machine type as the only reason to refuse.
  EXPECT_FALSE(
      StackWalk64(0x14C, nullptr, nullptr, &frame, &context, nullptr, nullptr, nullptr, nullptr));
  size_t frames = 0;
  while (StackWalk64(IMAGE_FILE_MACHINE_AMD64, nullptr, nullptr, &frame, &context, nullptr, nullptr,
                     nullptr, nullptr)) {
    ASSERT_NE(frame.AddrPC.Offset, 0u);
    ++frames;
    if (frame.AddrReturn.Offset == 0) break;
  }
  // This function, gtest's callers and main at least; the last frame returns nowhere.
  EXPECT_GT(frames, 3u);
  EXPECT_EQ(frame.AddrReturn.Offset, 0u);
}

TEST(DebugHelpTest, TheModuleSnapshotListsTheProgramFirstAndClosesOnce) {
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId() + 1),
            INVALID_HANDLE_VALUE);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  MODULEENTRY32 entry{};
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Module32First(snapshot, &entry));
  EXPECT_STREQ(entry.szModule, "platform_win32_tests");
  const auto* here = reinterpret_cast<const BYTE*>(&UnDecorateSymbolName);
  bool holdsThisCode = false;
  size_t count = 1;
  do {
    // Module ranges are half open: the base belongs to the module, base plus size does not.
    holdsThisCode = holdsThisCode ||
                    (here >= entry.modBaseAddr && here < entry.modBaseAddr + entry.modBaseSize);
  } while (Module32Next(snapshot, &entry) && ++count < 1000);
  EXPECT_TRUE(holdsThisCode);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(snapshot));
  EXPECT_FALSE(CloseHandle(snapshot));
}

}  // namespace
