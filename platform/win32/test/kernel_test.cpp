// The stand-in's base calls against a world: last error, messages, modules, version and
// environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "world_fixture.h"

namespace {

const char kModules[] =
    "[C:\\Windows\\System32\\kernel32.dll]\n"
    "export=GetVersionExW\n"
    "export=NotCarriedByTheStandIn\n"
    "[C:\\Windows\\System32\\vssapi.dll]\n"
    "message.0x800423F3=Writer failed.\\r\\n\n";

// Ids may be written in decimal or hex: 0x13D is the 317 that the tests ask for. Its text has no
// line end, which makes it exactly 8 units long.
const char kMessages[] = "[system]\n5=Access is denied.\\r\\n\n0x13D=No text.\n";

// Each test starts from the same world of modules, messages, variables and version, and the
// numbers and texts expected below come from it.
class KernelTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({{"modules", kModules},
          {"messages", kMessages},
          {"environment", "[variables]\nPath=C:\\\\bin\nEMPTY=\n"},
          {"version",
           "[version]\nmajor=5\nminor=2\nbuild=3790\ncsd=Service Pack 2\n"
           "servicePackMajor=2\nproduct=3\nsuite=0x110\n"}});
  }
};

TEST_F(KernelTest, EachThreadKeepsItsOwnLastError) {
  SetLastError(6);
  DWORD seen = 0;
  std::thread other([&seen] {
    SetLastError(5);
    seen = GetLastError();
  });
  // The join makes it sound to read seen here, and it also puts the other thread's SetLastError(5)
  // before the check that this thread still has 6.
  other.join();
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(GetLastError(), 6u);
}

TEST_F(KernelTest, MessagesComeFromTheModuleThenTheSystemTable) {
  // Loading as a data file is enough to read messages. The name is given in capitals while the
  // world writes it in small letters, so this also relies on paths matching without case.
  HMODULE module =
      LoadLibraryExW(u"C:\\Windows\\System32\\VSSAPI.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // 0x800423F3 is in the module alone, and 5 and 317 in the system table alone. Id 5 is therefore
  // missing when just the module is asked and found when both flags are given, because the search
  // goes on to the system table.
  const struct {
    DWORD flags;
    DWORD id;
    const char16_t* text;  // null: not found
  } cases[] = {
      {FORMAT_MESSAGE_FROM_HMODULE, 0x800423F3, u"Writer failed.\r\n"},
      {FORMAT_MESSAGE_FROM_HMODULE, 5, nullptr},
      {FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, 5, u"Access is denied.\r\n"},
      {FORMAT_MESSAGE_FROM_SYSTEM, 317, u"No text."},
      {FORMAT_MESSAGE_FROM_SYSTEM, 0x800423F3, nullptr},
      {FORMAT_MESSAGE_FROM_SYSTEM, 6, nullptr},
  };
  for (const auto& c : cases) {
    LPWSTR text = nullptr;
    // The last error is cleared in each round, so that a code left by an earlier row cannot
    // satisfy the check.
    SetLastError(0);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast. The call allocates the text, and the caller releases it with LocalFree. On
    // failure the pointer must still be null.
    const DWORD length =
        FormatMessageW(c.flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       module, c.id, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (c.text == nullptr) {
      EXPECT_EQ(length, 0u) << c.id;
      EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << c.id;
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr) << c.id;
    EXPECT_EQ(std::u16string(text), c.text) << c.id;
    EXPECT_EQ(length, std::u16string(c.text).size());
    LocalFree(text);
  }
  EXPECT_TRUE(FreeLibrary(module));
}

// "No text." has 8 units and needs 9 with its terminator. A size of 8 is refused outright instead
// of cutting the text, and a size of 9 returns 8, since the result leaves out the terminator.
TEST_F(KernelTest, AMessageIntoTheCallersBufferMustFitWithItsTerminator) {
  WCHAR buffer[9] = {};
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0, buffer, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0, buffer, 9, nullptr), 8u);
  EXPECT_EQ(std::u16string(buffer), u"No text.");
}

TEST_F(KernelTest, ModulesLoadByPathOrFromTheSystemDirectory) {
  // A bare name is looked for among the system directory's modules without regard to case. A full
  // path must match as a whole: kernel32.dll under Program Files is not found although the file
  // name is known.
  const struct {
    const char16_t* path;
    DWORD error;  // 0: loads
  } cases[] = {
      {u"kernel32.dll", 0},
      {u"KERNEL32.DLL", 0},
      {u"C:\\Windows\\System32\\kernel32.dll", 0},
      {u"C:\\Program Files\\kernel32.dll", ERROR_MOD_NOT_FOUND},
      {u"absent.dll", ERROR_MOD_NOT_FOUND},
      {u"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HMODULE module = LoadLibraryW(c.path);
    if (c.error != 0) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
  }
  EXPECT_NE(LoadLibraryA("kernel32.dll"), nullptr);
}

// A library at a path of this machine (as a program directory is) loads whatever the case of
// its name, as Windows finds it; its folders are taken as given.
TEST_F(KernelTest, ALibraryAtAPathOfThisMachineLoadsWhateverTheCaseOfItsName) {
  const std::string folder = directory_ + "/Native";
  std::filesystem::create_directories(folder);
  // The link gives the real library a name in mixed case inside the test's own folder, so these
  // rows load from the disk and not from the world's module list.
  std::filesystem::create_symlink(W32SIM_LIBRARY, folder + "/krwinSample.dll");
  // Widens the path one char at a time, which is right for ASCII paths only.
  auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  // The first three rows differ just in the case of the file name and load. The last one changes
  // the case of the folder instead and must fail.
  const struct {
    std::string path;
    DWORD error;  // 0: loads
  } cases[] = {
      {folder + "/krwinSample.dll", 0},
      {folder + "/KRWINSAMPLE.DLL", 0},
      {folder + "/krwinsample.dll", 0},
      {folder + "/krwinOther.dll", ERROR_MOD_NOT_FOUND},
      {directory_ + "/NATIVE/krwinSample.dll", ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HMODULE module = LoadLibraryW(wide(c.path).c_str());
    if (c.error != 0) {
      EXPECT_EQ(module, nullptr) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
      continue;
    }
    ASSERT_NE(module, nullptr) << c.path << " " << GetLastError();
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(KernelTest, ExportsResolveOnlyWhereTheWorldListsThemAndTheStandInCarriesThem) {
  HMODULE module = LoadLibraryW(u"kernel32.dll");
  ASSERT_NE(module, nullptr);
  // The address must be that of the function this test itself links to. The step through void
  // (*)() is the form GCC accepts without its warning about casts between function types.
  EXPECT_EQ(GetProcAddress(module, "GetVersionExW"),
            reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetVersionExW)));
  // The three names fail for different reasons: the first is listed but not carried,
  // FormatMessageW is carried but not listed for this module, and Absent is neither.
  for (const char* name : {"NotCarriedByTheStandIn", "FormatMessageW", "Absent"}) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
  }
  // The same file loaded as data gets a handle of its own, and even a name that resolves through
  // the ordinary handle gives null there.
  HMODULE data = LoadLibraryExW(u"kernel32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data, module);
  EXPECT_EQ(GetProcAddress(data, "GetVersionExW"), nullptr);
  EXPECT_TRUE(FreeLibrary(data));
  EXPECT_TRUE(FreeLibrary(module));
}

// Both loads return one handle and count twice. After the first free the export still resolves;
// after the second the handle is invalid, both for a lookup and for a third free.
TEST_F(KernelTest, AModuleStaysLoadedUntilItsLastFree) {
  HMODULE first = LoadLibraryW(u"kernel32.dll");
  HMODULE second = LoadLibraryW(u"kernel32.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_NE(GetProcAddress(second, "GetVersionExW"), nullptr);
  EXPECT_TRUE(FreeLibrary(second));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(second, "GetVersionExW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(second));
}

TEST_F(KernelTest, TheVersionRecordIsTheWorldsInEitherSize) {
  OSVERSIONINFOEXW extended = {};
  // The size field tells GetVersionExW which of the two records it was given, so it has to be set
  // before the call. The service pack, suite and product fields exist only in the larger one.
  extended.dwOSVersionInfoSize = sizeof(extended);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended)));
  EXPECT_EQ(extended.dwMajorVersion, 5u);
  EXPECT_EQ(extended.dwMinorVersion, 2u);
  EXPECT_EQ(extended.dwBuildNumber, 3790u);
  EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(std::u16string(extended.szCSDVersion), u"Service Pack 2");
  EXPECT_EQ(extended.wServicePackMajor, 2u);
  EXPECT_EQ(extended.wProductType, VER_NT_SERVER);
  EXPECT_EQ(extended.wSuiteMask, 0x110u);

  OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwBuildNumber, 3790u);

  // One byte less than the smaller record matches neither size, so the call is refused.
  plain.dwOSVersionInfoSize = sizeof(plain) - 1;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&plain));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(KernelTest, EnvironmentNamesFoldCaseAndSizesCountTheTerminator) {
  WCHAR value[16] = {};
  // The result counts the 6 units of C:\bin without the terminator. With room for just 6 units the
  // call returns 7 instead, the size needed with the terminator, so a result larger than the
  // buffer means the value did not fit.
  EXPECT_EQ(GetEnvironmentVariableW(u"PATH", value, 16), 6u);
  EXPECT_EQ(std::u16string(value), u"C:\\bin");
  EXPECT_EQ(GetEnvironmentVariableW(u"path", value, 6), 7u);  // does not fit: size needed
  // A variable that is set but empty gives 0, as a missing one does. Callers tell them apart by
  // the last error, which is why it is cleared before UNSET is asked for.
  EXPECT_EQ(GetEnvironmentVariableW(u"EMPTY", value, 16), 0u);
  EXPECT_EQ(value[0], u'\0');
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"UNSET", value, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

  EXPECT_TRUE(SetEnvironmentVariableW(u"New", u"x"));
  EXPECT_EQ(GetEnvironmentVariableW(u"NEW", value, 16), 1u);
  // A null value removes the variable, and the name is matched without case here too: New, NEW and
  // new are one variable.
  EXPECT_TRUE(SetEnvironmentVariableW(u"new", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"NEW", value, 16), 0u);
  // An equals sign parts name from value in an environment, so it cannot be part of a name.
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
