// The Windows build's error mapping, operating-system message texts and DLL loading, on a
// world of the stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kernel_int.h"
#include "sup/osdwin.h"
#include "world_fixture.h"

namespace {

// Rows that name an error ignore the default: 259 gives 164 whether 36 or 122 is passed. Errors
// with no row of their own hand the default back, as 4 does with 122 and 0xFFFFFFFF with 82.
TEST(WindowsErrorMapTest, EveryRowAndTheDefaults) {
  const struct {
    uint32_t error;
    uint32_t defaultCode;
    uint32_t status;
  } cases[] = {
      {0, 7, 0},     {1, 7, 105},   {2, 7, 16},           {3, 7, 15},     {123, 7, 15},
      {5, 7, 99},    {65, 7, 99},   {1307, 7, 99},        {1314, 7, 99},  {6, 7, 4},
      {130, 7, 4},   {8, 7, 14},    {18, 7, 64},          {19, 7, 101},   {21, 7, 3054},
      {112, 7, 127}, {122, 7, 123}, {234, 7, 123},        {259, 36, 164}, {259, 122, 164},
      {87, 7, 7},    {4, 122, 122}, {0xFFFFFFFF, 82, 82},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcExtMapOsError(c.error, c.defaultCode), c.status) << c.error;
  }
}

// Zero is no success here: it comes back as the default, 36, unlike the zero rows of the two other
// maps. 10054, an ordinary socket error, shows the default too.
TEST(WindowsErrorMapTest, WinsockBufferShortageAloneHasAStatus) {
  EXPECT_EQ(SvcExtMapWSAError(10055, 122), 123u);
  EXPECT_EQ(SvcExtMapWSAError(10054, 122), 122u);
  EXPECT_EQ(SvcExtMapWSAError(0, 36), 36u);
}

// The rows use the errno macros because the numbers behind the names belong to the C library.
// EINTR and -1 have no row and return the default 77.
TEST(WindowsErrorMapTest, RunTimeErrorsMapByTheirNames) {
  const struct {
    int32_t error;
    uint32_t status;
  } cases[] = {
      {0, 0},         {EPERM, 3024},   {ENOENT, 3020},  {E2BIG, 3032},        {EBADF, 3021},
      {ENOMEM, 14},   {EACCES, 3013},  {EBUSY, 3013},   {EFAULT, 3022},       {EINVAL, 3022},
      {EEXIST, 3012}, {ENOTDIR, 3042}, {ENFILE, 3019},  {EMFILE, 3019},       {EFBIG, 3056},
      {ENOSPC, 3026}, {EROFS, 101},    {EDEADLK, 3017}, {ENAMETOOLONG, 3011}, {ENOSYS, 3041},
      {EINTR, 77},    {-1, 77},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcExtMapErrno(c.error, 77), c.status) << c.error;
  }
}

// A world of the NT family unless a case says otherwise, its environment started so the
// operating system's type is the world's.
class OsErrorMessageTest : public WorldFixture {
 protected:
  // Each test begins on platform 2. One that needs another family must stop the environment
  // manager and call Start again.
  void SetUp() override {
    WorldFixture::SetUp();
    Start("2");
  }
  // The environment manager stops first, while the world it was started on is still open.
  void TearDown() override {
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    WorldFixture::TearDown();
  }
  // Ids 5, 6 and 7 exist only in the system's table and 0x800423F3 only in the module's, so a text
  // shows which table answered. The manager is left running for TearDown to stop.
  void Start(const std::string& platform) {
    Open({{"version", "[version]\nplatform=" + platform + "\n"},
          {"messages",
           "[system]\n5=Access is denied.\\r\\n\n6=caf\xC3\xA9\n"
           "7=a\\r\\rb\\n\n"},
          {"modules",
           "[C:\\Windows\\System32\\vssapi.dll]\n"
           "message.0x800423F3=The writer failed.\\r\\n\n"}});
    ASSERT_EQ(OsdInitEnvironmentManager(), 0u);
  }
  // The text of `id`, or the status when it is not 0.
  std::string Text(uint32_t id, const char* module, uint32_t size = 256) {
    // The fill leaves no terminator within `size`, so a short result proves that the call wrote
    // one itself.
    std::string buffer(size, 'x');
    const uint32_t status = SvcExtGetOsErrorMessage(id, module, size, buffer.data());
    // The buffer is part of the failure text, so "status 64 []" also checks that a failed call
    // leaves an empty string.
    if (status != 0) return "status " + std::to_string(status) + " [" + buffer.c_str() + "]";
    return buffer.c_str();
  }
};

// Each carriage return and each line feed turns into its own blank, so "\r\n" gives two and
// "a\r\rb\n" gives "a  b ". The fallback runs one way: a module's id asked of the system alone is
// 64.
TEST_F(OsErrorMessageTest, LineEndsBecomeABlankEachAndTheSourceFallsBackToTheSystem) {
  const struct {
    uint32_t id;
    const char* module;
    const char* text;
  } cases[] = {
      {5, nullptr, "Access is denied.  "},
      {5, "", "Access is denied.  "},
      {7, nullptr, "a  b "},
      {0x800423F3, "C:\\Windows\\System32\\vssapi.dll", "The writer failed.  "},
      // The module lacks the id: the system's table answers.
      {5, "C:\\Windows\\System32\\vssapi.dll", "Access is denied.  "},
      // A module that does not load: the system's table answers.
      {5, "C:\\absent\\module.dll", "Access is denied.  "},
      {0x800423F3, nullptr, "status 64 []"},
      {1234, "C:\\Windows\\System32\\vssapi.dll", "status 64 []"},
      {5, "\xC3", "status 36 []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.id, c.module), c.text) << c.id << " " << (c.module ? c.module : "null");
  }
}

// The text is five bytes and a terminator. Size 6 holds it all; size 5 leaves four bytes, which
// would split the two-byte last character, so that character goes whole; size 1 holds the
// terminator alone.
TEST_F(OsErrorMessageTest, ATextThatDoesNotFitIsCutOnACharacterBoundary) {
  EXPECT_EQ(Text(6, nullptr, 6), "caf\xC3\xA9");
  EXPECT_EQ(Text(6, nullptr, 5), "caf");
  EXPECT_EQ(Text(6, nullptr, 1), "");
}

// Each injected error hits the first of two format calls. The first text then fails because the
// system's table lacks the id; the second succeeds on the repeat. Two calls for each text make the
// four counted at the end.
TEST_F(OsErrorMessageTest, AFailingFormatTriesTheSystemOnceMore) {
  W32SimFailCalls("FormatMessageW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Text(0x800423F3, "C:\\Windows\\System32\\vssapi.dll"), "status 64 []");
  W32SimFailCalls("FormatMessageW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Text(5, nullptr), "Access is denied.  ");
  EXPECT_EQ(W32SimCallCount("FormatMessageW"), 4u);
}

TEST_F(OsErrorMessageTest, AMessageModuleLoadsAsADataFileAndIsFreed) {
  // The system DLLs the start bound stay loaded.
  const uint32_t loaded = W32SimLoadedModuleCount();
  EXPECT_EQ(Text(0x800423F3, "C:\\Windows\\System32\\vssapi.dll"), "The writer failed.  ");
  EXPECT_EQ(W32SimCallCount("LoadLibraryExW"), 1u);
  EXPECT_EQ(W32SimLoadedModuleCount(), loaded);
}

TEST_F(OsErrorMessageTest, TheWindows95FamilyLoadsBySingleBytePath) {
  // SetUp has already started the NT family, so that manager must stop before the world is opened
  // again as platform 1.
  ASSERT_EQ(OsdDeinitEnvironmentManager(), 0u);
  Start("1");
  EXPECT_EQ(Text(0x800423F3, "C:\\Windows\\System32\\vssapi.dll"), "The writer failed.  ");
  EXPECT_EQ(W32SimCallCount("LoadLibraryA"), 1u);
  EXPECT_EQ(W32SimCallCount("LoadLibraryExW"), 0u);
}

using LoadLibraryTest = OsErrorMessageTest;

TEST_F(LoadLibraryTest, ALoadedDllHandsBackItsHandleAndAMissingOneIs40) {
  // A pointer that is neither null nor a real handle shows that the call writes the result both
  // ways: a handle on success, null on failure. A caller that wants no handle may pass null.
  void* module = reinterpret_cast<void*>(1);
  EXPECT_EQ(SvcExtLoadLibrary(9, "C:\\Windows\\System32\\vssapi.dll", &module), 0u);
  EXPECT_NE(module, nullptr);
  module = reinterpret_cast<void*>(1);
  EXPECT_EQ(SvcExtLoadLibrary(9, "C:\\Windows\\System32\\absent.dll", &module), 40u);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(SvcExtLoadLibrary(9, "C:\\Windows\\System32\\vssapi.dll", nullptr), 0u);
}

}  // namespace
