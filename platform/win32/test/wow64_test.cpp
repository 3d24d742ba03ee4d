// The stand-in's WOW64 test from the world's identity, reached as kernel32.dll's export.
#include <gtest/gtest.h>

#include <string>

#include "w32sim/registry.h"
#include "w32sim/system.h"
#include "world_fixture.h"

namespace {

using Wow64Test = WorldFixture;

TEST_F(Wow64Test, TheIdentitySaysWhetherTheProcessRunsUnderWow64) {
  const std::pair<std::string, BOOL> cases[] = {
      {"[machine]\nname=HOST\n", FALSE},
      {"[process]\nwow64=yes\n", TRUE},
      {"[process]\nwow64=no\n", FALSE},
  };
  for (const auto& [identity, expected] : cases) {
    SCOPED_TRACE(identity);
    W32SimCloseWorld();
    Open({{"identity", identity},
          {"modules", "[C:\\Windows\\System32\\kernel32.dll]\nexport=IsWow64Process\n"}});
    const HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    using Test = BOOL (*)(HANDLE, BOOL*);
    const auto bound = reinterpret_cast<Test>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "IsWow64Process")));
    ASSERT_NE(bound, nullptr);
    BOOL wow64 = 2;
    EXPECT_TRUE(bound(GetCurrentProcess(), &wow64));
    EXPECT_EQ(wow64, expected);
    EXPECT_TRUE(FreeLibrary(kernel32));
  }
  BOOL wow64 = FALSE;
  EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(uintptr_t{1234}), &wow64));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
}

}  // namespace
