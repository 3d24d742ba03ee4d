// The run-time binding classes on a world whose kernel32.dll lacks some functions: the object
// is built, a missing function throws 105 from its own method, the others reach Windows, and a
// DLL that does not load fails the construction with its Windows error.
#include "klibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sup++/kerror.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

// Builds KV6Api and KLibrary on worlds whose modules file decides which DLLs exist and what they
// export. OpenWith has to run first, because construction loads the DLL; the module count then
// shows that the object holds it and gives it back when destroyed. The two kinds of failure are
// told apart by type: a function that is not exported gives KB_ERROR when its method is called, a
// DLL that does not load gives WIN32_ERROR from the constructor.
class V6ApiTest : public WorldClassLayerTest {
 protected:
  // Each call replaces the module list and opens the world again, so one test can go through
  // several sets of DLLs.
  void OpenWith(const std::string& modules) {
    fs::create_directories(world_ / "c");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "modules") << modules;
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
};

TEST_F(V6ApiTest, EveryMissingFunctionThrows105FromItsOwnMethod) {
  OpenWith("[C:\\Windows\\System32\\kernel32.dll]\n");
  const KB::KV6Api api;
  // These arguments only satisfy the signatures. With nothing exported, each method throws before
  // Windows would see the null handle or the small buffer.
  HANDLE none = nullptr;
  LPVOID old = nullptr;
  DWORD length = 0;
  WCHAR text[8];
  // Each call is kept as a function so that it runs alone inside Thrown; one throwing does not
  // keep the rest from being tried. The name beside it is the method name that the error must
  // report.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"GetFileAttributesTransactedW",
       [&] { api.GetFileAttributesTransactedW(u"C:\\x", 0, text, none); }},
      {"CreateSymbolicLinkW", [&] { api.CreateSymbolicLinkW(u"C:\\l", u"C:\\t", 0); }},
      {"Wow64DisableWow64FsRedirection", [&] { api.Wow64DisableWow64FsRedirection(&old); }},
      {"Wow64RevertWow64FsRedirection", [&] { api.Wow64RevertWow64FsRedirection(old); }},
      {"GetFileInformationByHandleEx", [&] { api.GetFileInformationByHandleEx(none, 0, text, 8); }},
      {"SetFileInformationByHandle", [&] { api.SetFileInformationByHandle(none, 0, text, 8); }},
      {"SetFileShortNameW", [&] { api.SetFileShortNameW(none, u"X"); }},
      {"MoveFileTransactedW",
       [&] { api.MoveFileTransactedW(u"C:\\a", u"C:\\b", nullptr, nullptr, 0, none); }},
      {"CreateDirectoryTransactedW",
       [&] { api.CreateDirectoryTransactedW(nullptr, u"C:\\d", nullptr, none); }},
      {"CreateHardLinkTransactedW",
       [&] { api.CreateHardLinkTransactedW(u"C:\\h", u"C:\\a", nullptr, none); }},
      {"SetFileAttributesTransactedW",
       [&] { api.SetFileAttributesTransactedW(u"C:\\a", 0, none); }},
      {"CreateFileTransactedW",
       [&] {
         api.CreateFileTransactedW(u"C:\\a", 0, 0, nullptr, 3, 0, nullptr, none, nullptr, nullptr);
       }},
      {"RemoveDirectoryTransactedW", [&] { api.RemoveDirectoryTransactedW(u"C:\\d", none); }},
      {"DeleteFileTransactedW", [&] { api.DeleteFileTransactedW(u"C:\\a", none); }},
      {"FindFirstFileNameW", [&] { api.FindFirstFileNameW(u"C:\\a", 0, &length, text); }},
      {"FindNextFileNameW", [&] { api.FindNextFileNameW(none, &length, text); }},
      {"GetFinalPathNameByHandleW", [&] { api.GetFinalPathNameByHandleW(none, text, 8, 0); }},
      {"GetVolumePathNamesForVolumeNameW",
       [&] { api.GetVolumePathNamesForVolumeNameW(u"\\\\?\\Volume{x}\\", text, 8, &length); }},
  };
  for (const auto& [name, call] : calls) {
    const KB::KError error = Thrown(call);
    EXPECT_TRUE(error.IsErrorSet()) << name;
    EXPECT_EQ(error.GetType(), KB::KErrorBase::KB_ERROR) << name;
    EXPECT_EQ(error.GetCcode(), SVC_NOT_SUPPORTED) << name;
    EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SUP_EXC) << name;
    EXPECT_STREQ(error.GetFile(), "sup++/win/kv6api") << name;
    // Comparing the full method name catches a method that reports, or is bound as, one of its
    // neighbours.
    EXPECT_EQ(std::string(error.GetFunction()), std::string("KB::KV6Api::") + name);
  }
}

TEST_F(V6ApiTest, AFunctionTheDllExportsReachesWindowsWhileAMissingOneThrows) {
  OpenWith("[C:\\Windows\\System32\\kernel32.dll]\nexport=GetFinalPathNameByHandleW\n");
  // Written after the world was opened, and still found by CreateFileW below.
  std::ofstream(world_ / "c" / "file.txt") << "x";
  const KB::KV6Api api;
  HANDLE file = CreateFileW(u"C:\\FILE.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WCHAR path[64] = {};
  EXPECT_EQ(api.GetFinalPathNameByHandleW(file, path, 64, VOLUME_NAME_DOS), 15u);
  EXPECT_EQ(std::u16string(path), u"\\\\?\\C:\\file.txt");
  EXPECT_TRUE(CloseHandle(file));
  // The same object that has just reached Windows still throws here: each function is bound on its
  // own.
  EXPECT_EQ(Thrown([&] { api.CreateSymbolicLinkW(u"C:\\l", u"C:\\file.txt", 0); }).GetCcode(),
            SVC_NOT_SUPPORTED);
}

TEST_F(V6ApiTest, TheLibraryHoldsItsDllForItsLifeAndADllThatDoesNotLoadFailsTheObject) {
  OpenWith("[C:\\Windows\\System32\\kernel32.dll]\n");
  {
    const KB::KV6Api api;
    // Exactly one module, kernel32.dll, is loaded while the object lives; the inner block ends
    // that life before the next count.
    EXPECT_EQ(W32SimLoadedModuleCount(), 1u);
  }
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
  const KB::KError error =
      Thrown([] { KB::KLibrary library(KB::KString("fmifs.dll"), "KLibrary"); });
  EXPECT_TRUE(error.IsErrorSet());
  EXPECT_EQ(error.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(error.GetOriginalCcode(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(error.GetMessageMask(), static_cast<TRACE_MESSAGE>(TRACE_CRITICAL));
  EXPECT_STREQ(error.GetFile(), "sup++/win/klibrary");
  // The line is part of the expected error, as are the file and function, so a change to what the
  // constructor reports fails here.
  EXPECT_EQ(error.GetLine(), 37u);
  EXPECT_STREQ(error.GetFunction(), "KB::KLibrary::KLibrary");
  // The failed construction must leave no module loaded.
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);

  // The same by a UTF-16 path: a name beyond any code page loads as well, and fails alike.
  OpenWith("[C:\\Windows\\System32\\k\u00e9rnel\u4e2d.dll]\n");
  {
    // This world has no other DLL than the one with this name, so the load succeeds only if both
    // non-ASCII letters reach the lookup unchanged.
    const KB::KLibrary library(u"C:\\Windows\\System32\\k\u00e9rnel\u4e2d.dll", "KLibrary");
    EXPECT_EQ(W32SimLoadedModuleCount(), 1u);
  }
  EXPECT_EQ(W32SimLoadedModuleCount(), 0u);
  // The UTF-16 constructor reports the same type, code and function name as the narrow one.
  const KB::KError wide = Thrown([] { KB::KLibrary library(u"fmifs.dll", "KLibrary"); });
  EXPECT_EQ(wide.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(wide.GetOriginalCcode(), ERROR_MOD_NOT_FOUND);
  EXPECT_STREQ(wide.GetFunction(), "KB::KLibrary::KLibrary");
}

}  // namespace
