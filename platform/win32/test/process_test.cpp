// The stand-in's process table: the world's processes and the caller listed, opened and queried,
// windows that close their process or stay, and real processes added, ended and taken out.
#include "w32sim/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "process_int.h"
#include "world_fixture.h"

extern char** environ;

namespace {

constexpr DWORD kQuery = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// Simulated ids lie above 4,194,304, the highest id Linux gives a process, so none can be the
// caller's own (which the stand-in always lists under its real id).
class ProcessTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"processes",
           "[9004100]\nimage=C:\\\\Windows\\\\System32\\\\svchost.exe\nsession=0\n"
           "[9004200]\nimage=antivirus.exe\nsession=2\nwindow=stays\nwindow=closes\n"
           "[9004300]\nimage=notepad.exe\nwindow=stays\n"}});
  }
  static std::vector<DWORD> Listed() {
    std::vector<DWORD> ids(64);
    DWORD needed = 0;
    EXPECT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed));
    ids.resize(needed / sizeof(DWORD));
    return ids;
  }
  static long TimesListed(DWORD id) {
    const std::vector<DWORD> ids = Listed();
    return std::count(ids.begin(), ids.end(), id);
  }
  static std::u16string BaseNameOf(DWORD id) {
    const HANDLE process = OpenProcess(kQuery, FALSE, id);
    if (process == nullptr) return u"<none>";
    HMODULE module = nullptr;
    DWORD needed = 0;
    WCHAR name[260] = {};
    const bool read = EnumProcessModules(process, &module, sizeof(module), &needed) &&
                      GetModuleBaseNameW(process, module, name, 260) > 0;
    CloseHandle(process);
    return read ? std::u16string(name) : u"<unread>";
  }
  static std::vector<HWND> Windows() {
    std::vector<HWND> found;
    EXPECT_TRUE(EnumWindows(
        [](HWND window, LPARAM parameter) {
          reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found)));
    return found;
  }
};

TEST_F(ProcessTest, TheTableListsTheWorldsProcessesAndTheCaller) {
  const std::vector<DWORD> ids = Listed();
  EXPECT_EQ(ids, (std::vector<DWORD>{GetCurrentProcessId(), 9004100, 9004200, 9004300}));
  struct Case {
    DWORD id;
    const char16_t* name;
    DWORD session;
  };
  const Case cases[] = {
      {9004100, u"svchost.exe", 0}, {9004200, u"antivirus.exe", 2}, {9004300, u"notepad.exe", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(BaseNameOf(c.id), c.name);
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(c.id, &session));
    EXPECT_EQ(session, c.session);
  }
  EXPECT_EQ(BaseNameOf(GetCurrentProcessId()), std::u16string(u"platform_win32_tests"));

  // A short buffer cuts the name; a list too small holds what fits.
  const HANDLE process = OpenProcess(kQuery, FALSE, 9004200);
  ASSERT_NE(process, nullptr);
  WCHAR name[5];
  EXPECT_EQ(GetModuleBaseNameW(process, nullptr, name, 5), 4u);
  EXPECT_EQ(std::u16string(name), u"anti");
  EXPECT_TRUE(CloseHandle(process));
  DWORD two[2];
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcesses(two, sizeof(two), &needed));
  EXPECT_EQ(needed, sizeof(two));

  EXPECT_EQ(OpenProcess(kQuery, FALSE, 4999), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD session = 0;
  EXPECT_FALSE(ProcessIdToSessionId(4999, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, OpensGiveOnlyTheAccessTheyAsked) {
  const HANDLE bare = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 9004300);
  ASSERT_NE(bare, nullptr);
  HMODULE module = nullptr;
  DWORD needed = 0;
  EXPECT_FALSE(EnumProcessModules(bare, &module, sizeof(module), &needed));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(TerminateProcess(bare, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD id = 0;
  EXPECT_TRUE(w32sim::ProcessOfHandle(bare, &id));
  EXPECT_EQ(id, 9004300u);
  EXPECT_TRUE(CloseHandle(bare));
  EXPECT_FALSE(w32sim::ProcessOfHandle(bare, &id));

  const HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(TerminateProcess(self, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(self));

  const HANDLE ending = OpenProcess(PROCESS_TERMINATE | kQuery, FALSE, 9004300);
  ASSERT_NE(ending, nullptr);
  ASSERT_TRUE(TerminateProcess(ending, 0));
  EXPECT_EQ(TimesListed(9004300u), 0);
  // The handle outlives its process, which has no modules left to read.
  EXPECT_FALSE(EnumProcessModules(ending, &module, sizeof(module), &needed));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_TRUE(CloseHandle(ending));
}

TEST_F(ProcessTest, AWindowThatClosesEndsItsProcessAndOneThatStaysDoesNot) {
  const std::vector<HWND> windows = Windows();
  ASSERT_EQ(windows.size(), 3u);
  std::vector<DWORD> owners;
  for (HWND window : windows) {
    DWORD owner = 0;
    EXPECT_NE(GetWindowThreadProcessId(window, &owner), 0u);
    owners.push_back(owner);
  }
  EXPECT_EQ(owners, (std::vector<DWORD>{9004200, 9004200, 9004300}));

  EXPECT_TRUE(w32sim::CloseProcessWindow(windows[2]));
  EXPECT_EQ(TimesListed(9004300u), 1);
  EXPECT_TRUE(w32sim::CloseProcessWindow(windows[1]));
  EXPECT_EQ(TimesListed(9004200u), 0);
  // Its windows went with it.
  EXPECT_FALSE(w32sim::CloseProcessWindow(windows[0]));
  DWORD owner = 0;
  EXPECT_EQ(GetWindowThreadProcessId(windows[0], &owner), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(Windows().size(), 1u);

  HWND added = nullptr;
  ASSERT_EQ(W32SimAddProcessWindow(9004100, TRUE, &added), ERROR_SUCCESS);
  EXPECT_EQ(GetWindowThreadProcessId(added, &owner), 9004100u);
  EXPECT_EQ(W32SimAddProcessWindow(4999, TRUE, &added), ERROR_NOT_FOUND);
}

TEST_F(ProcessTest, ARealProcessAddedIsEndedForRealAndTakenOut) {
  pid_t child = 0;
  char sleepProgram[] = "/bin/sleep";
  char seconds[] = "30";
  char* arguments[] = {sleepProgram, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleepProgram, nullptr, nullptr, arguments, environ), 0);
  const auto id = static_cast<DWORD>(child);
  ASSERT_EQ(W32SimAddProcess(id, u"C:\\Program Files\\Tool\\sleeper.exe", 3), ERROR_SUCCESS);
  EXPECT_EQ(W32SimAddProcess(id, u"again.exe", 3), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(BaseNameOf(id), u"sleeper.exe");
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(id, &session));
  EXPECT_EQ(session, 3u);

  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  ASSERT_NE(process, nullptr);
  const BOOL ended = TerminateProcess(process, 0);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(CloseHandle(process));

  // The spawner takes out the process it reaped.
  ASSERT_EQ(W32SimRemoveProcess(id), ERROR_SUCCESS);
  EXPECT_EQ(TimesListed(id), 0);
  EXPECT_EQ(W32SimRemoveProcess(id), ERROR_NOT_FOUND);
  EXPECT_EQ(W32SimAddProcess(0, u"x.exe", 1), ERROR_INVALID_PARAMETER);
}

}  // namespace
