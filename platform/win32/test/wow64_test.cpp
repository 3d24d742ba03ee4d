// The stand-in's WOW64 test from the world's identity, reached as kernel32.dll's export, and
// the redirection a process under WOW64 switches off and back on.
#include <gtest/gtest.h>

#include <string>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "world_fixture.h"

namespace {

using Wow64Test = WorldFixture;

TEST_F(Wow64Test, TheIdentitySaysWhetherTheProcessRunsUnderWow64) {
  // Without a [process] section the answer is the same as for "wow64=no".
  const std::pair<std::string, BOOL> cases[] = {
      {"[machine]\nname=HOST\n", FALSE},
      {"[process]\nwow64=yes\n", TRUE},
      {"[process]\nwow64=no\n", FALSE},
  };
  for (const auto& [identity, expected] : cases) {
    SCOPED_TRACE(identity);
    // The fixture lives through the whole loop, so the world of the previous pass has to be closed
    // before the next identity is opened.
    W32SimCloseWorld();
    Open({{"identity", identity},
          {"modules", "[C:\\Windows\\System32\\kernel32.dll]\nexport=IsWow64Process\n"}});
    const HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    using Test = BOOL (*)(HANDLE, BOOL*);
    // The step through void (*)() keeps compilers from warning about a cast between unlike
    // function types.
    const auto bound = reinterpret_cast<Test>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "IsWow64Process")));
    ASSERT_NE(bound, nullptr);
    // 2 is neither TRUE nor FALSE, so a call that succeeds without writing its result fails the
    // check.
    BOOL wow64 = 2;
    EXPECT_TRUE(bound(GetCurrentProcess(), &wow64));
    EXPECT_EQ(wow64, expected);
    EXPECT_TRUE(FreeLibrary(kernel32));
  }
  BOOL wow64 = FALSE;
  // 1234 stands for a handle that names no process.
  EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(uintptr_t{1234}), &wow64));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
}

TEST_F(Wow64Test, RedirectionGoesOffAndBackWithTheOldValueUnderWow64Only) {
  Open({{"identity", "[process]\nwow64=yes\n"}});
  ASSERT_FALSE(W32SimIsFsRedirectionDisabled());
  LPVOID outer = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&outer));
  EXPECT_TRUE(W32SimIsFsRedirectionDisabled());
  // A second disable while off hands out a value that keeps it off.
  LPVOID inner = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&inner));
  // Each disable hands out the state it found: outer stands for on, inner for off. Reverting inner
  // therefore leaves redirection off, and only outer brings it back.
  EXPECT_NE(inner, outer);
  EXPECT_TRUE(Wow64RevertWow64FsRedirection(inner));
  EXPECT_TRUE(W32SimIsFsRedirectionDisabled());
  // The address of a local was never handed out by a disable, so the revert must refuse it and
  // leave the state alone.
  int stranger = 0;
  EXPECT_FALSE(Wow64RevertWow64FsRedirection(&stranger));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(W32SimIsFsRedirectionDisabled());
  EXPECT_TRUE(Wow64RevertWow64FsRedirection(outer));
  EXPECT_FALSE(W32SimIsFsRedirectionDisabled());

  W32SimCloseWorld();
  Open({{"identity", "[process]\nwow64=no\n"}});
  LPVOID old = nullptr;
  // Outside WOW64 there is no redirection to switch, so the call fails and the state stays as it
  // was.
  EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(W32SimIsFsRedirectionDisabled());
}

}  // namespace
