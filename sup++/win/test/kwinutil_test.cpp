// The Windows utility functions: path forms, encodings, the processor's name, expansions
// longer than the first buffer, the safe-boot mode for any user, links, and handle owners
// that close each handle once.
#include "sup++/win/kwinutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "sup++/kutil.h"
#include "sup/status.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace KWinUtil = KB::KWinUtil;

// A copied owner would hold the same handle as the original, and both destructors would close it,
// so copying must not compile.
static_assert(!std::is_copy_constructible_v<KWinUtil::KWinHandle> &&
              !std::is_copy_assignable_v<KWinUtil::KWinHandle>);
static_assert(!std::is_copy_constructible_v<KWinUtil::KFindHandle> &&
              !std::is_copy_assignable_v<KWinUtil::KFindHandle>);
// A move hands the handle over and empties the source; declared noexcept, it cannot stop halfway
// and leave the handle with two owners or none.
static_assert(std::is_nothrow_move_constructible_v<KWinUtil::KWinHandle>);

class WinUtilTest : public WorldClassLayerTest {
 protected:
  // Writes the world's files first and opens the world last. Each call overwrites the files of the
  // one before, so a test that opens twice closes the world in between. A failed assertion here
  // ends only this helper, and the test goes on.
  void OpenWith(const std::string& registry, const std::string& token) {
    std::filesystem::create_directories(world_ / "c" / "data");
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    std::ofstream(world_ / "registry") << registry;
    std::ofstream(world_ / "token") << token;
    std::ofstream(world_ / "environment")
        << "[variables]\nLONG=" << std::string(300, 'v') << "\nSHORT=s\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // OPEN_ALWAYS creates the file on the first call and opens the same one afterwards. Sharing for
  // reading lets a second handle open while the first is still held, as the assignment in the
  // handle owner test needs.
  HANDLE OpenFile() {
    return CreateFileW(u"C:\\data\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                       nullptr);
  }
};

TEST_F(WinUtilTest, LongPathPrefixGoesOnlyWhereNoneIs) {
  // The choice goes by the text alone, with no world open: two leading backslashes of any kind
  // keep a path as it is, as do the one-letter and empty paths, while even the relative "dir\f"
  // gets the prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\data", "\\\\?\\C:\\data"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\data", "\\\\?\\C:\\data"},
      {"\\\\.\\C:", "\\\\.\\C:"},
      {"X", "X"},
      {"", ""},
      {"dir\\f", "\\\\?\\dir\\f"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_STREQ(KWinUtil::PrependLongPathPrefix(path), expected) << path;
  }
}

TEST_F(WinUtilTest, EncodingsAreValidOnlyWhenTheyComeBackUnchanged) {
  // The invalid ones are a continuation byte without a lead, a lead byte at the end of the text,
  // and a whole two-byte character followed by such a cut lead.
  const std::pair<const char*, bool> utf8[] = {
      {"plain", true},         {"Zoë €", true}, {"", true},
      {"a\x80z", false},       {"\xC3", false}, {"\xF0\x9F\x98\x80", true},
      {"\xC3\xA9\xC3", false},
  };
  for (const auto& [text, valid] : utf8) {
    EXPECT_EQ(KWinUtil::IsValidEncoding(reinterpret_cast<const unsigned char*>(text)), valid)
        << text;
  }
  // U+1F600 is a surrogate pair and passes; the high surrogate 0xD800 followed by "x" has no
  // partner and fails.
  const std::pair<std::u16string, bool> utf16[] = {
      {u"plain", true},
      {u"Zoë", true},
      {u"\U0001F600", true},
      {std::u16string(1, u'\xD800') + u"x", false},
  };
  for (const auto& [text, valid] : utf16) {
    EXPECT_EQ(KWinUtil::IsValidEncoding(text.c_str()), valid) << static_cast<int>(text[0]);
  }
  EXPECT_STREQ(KWinUtil::BSTR2WString(u"Zoë"), "Zoë");
  EXPECT_STREQ(KWinUtil::BSTR2WString(nullptr), "");
}

TEST_F(WinUtilTest, TheProcessorNameIsWindowsOwn) {
  OpenWith("", "");
  const KB::KString processor = KB::KUtil::ExpandMacros("$osproc$");
  // Any processor other than these two expects an empty name, not an error.
  const char* expected = processor.Compare("x86_64", false) == 0 ? "amd64"
                         : processor.Compare("x86", false) == 0  ? "x86"
                                                                 : "";
  EXPECT_STREQ(KWinUtil::GetWindowsOsProc(), expected);
}

TEST_F(WinUtilTest, ExpansionsAndShortFormsLongerThanTheFirstBufferComeBackWhole) {
  OpenWith("", "");
  // The result is 304 characters long: 300 from LONG, one from SHORT and the three literal ones.
  const KB::KString expanded = KWinUtil::ExpandEnvironmentMacros("<%LONG%|%SHORT%>");
  EXPECT_EQ(std::string(static_cast<const char*>(expanded)), "<" + std::string(300, 'v') + "|s>");
  EXPECT_STREQ(KWinUtil::ExpandEnvironmentMacros("%SHORT%"), "s");
  const std::string name(200, 'n');
  std::filesystem::create_directories(world_ / "c" / name / name / name);
  // This makes 605 characters: 3 for the drive, three names of 200 and two separators. The call
  // adds a trailing backslash, which the result must have lost.
  const std::string longPath = "C:\\" + name + "\\" + name + "\\" + name;
  EXPECT_EQ(std::string(static_cast<const char*>(KWinUtil::Shortify((longPath + "\\").c_str()))),
            longPath);
  const KB::KError missing = Thrown([] { (void)KWinUtil::Shortify("C:\\missing"); });
  EXPECT_EQ(missing.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_EQ(missing.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(missing.GetOriginalCcode(), static_cast<unsigned int>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinUtilTest, SafeModeIsAnyOptionValueAndReadsForAnyUser) {
  const std::string key =
      "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\SafeBoot"
      "\\\\Option\nowner=S-1-5-18\nallow=S-1-5-18\\t0xF003F\nallow=S-1-1-0\\t0x20019\n";
  // A user of no group but everyone's, who may only read the key.
  const std::string token = "[token]\nuser=S-1-5-21-7-1001\n";
  // Only the low two bits count: 1, 2 and 3 give true, while 0 and 4 (binary 100) give false.
  for (uint32_t value = 0; value <= 4; ++value) {
    SCOPED_TRACE(value);
    W32SimCloseWorld();
    char data[32];
    // The DWORD is written as little-endian bytes, so 3 becomes 03000000.
    std::snprintf(data, sizeof data, "value=4\\t%02X000000\\tOptionValue\n", value);
    OpenWith(key + data, token);
    EXPECT_EQ(KWinUtil::IsActiveDirectoryRestoreMode(), (value & 3) != 0);
  }
  // Without the SafeBoot key the answer is false and nothing is thrown.
  W32SimCloseWorld();
  OpenWith("", token);
  EXPECT_FALSE(KWinUtil::IsActiveDirectoryRestoreMode());
}

TEST_F(WinUtilTest, APathThatIsNoLinkHasNoTarget) {
  OpenWith("", "");
  // The folder exists, made by OpenWith, so the error comes from its being no link and not from a
  // missing path.
  const KB::KError error = Thrown([] { (void)KWinUtil::GetSymbolicLinkTarget("C:\\data"); });
  EXPECT_EQ(error.GetMessageMask(), KB::TRACE_SUP_EXC);
  EXPECT_EQ(error.GetOriginalCcode(), SVC_BAD_ARGUMENT);
}

TEST_F(WinUtilTest, HandleOwnersCloseEachHandleOnce) {
  OpenWith("", "");
  // Closes are counted from here, so those made earlier do not matter.
  const uint64_t closes = W32SimCallCount("CloseHandle");
  {
    KWinUtil::KWinHandle none;
    EXPECT_EQ(none.Value(), INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(W32SimCallCount("CloseHandle"), closes);
  {
    KWinUtil::KWinHandle owner(OpenFile());
    ASSERT_NE(owner.Value(), INVALID_HANDLE_VALUE);
    // A new handle closes the old one.
    owner = OpenFile();
    ASSERT_NE(owner.Value(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(W32SimCallCount("CloseHandle"), closes + 1);
    KWinUtil::KWinHandle moved(std::move(owner));
    EXPECT_EQ(owner.Value(), INVALID_HANDLE_VALUE);
    KWinUtil::KWinHandle target;
    // Neither move closes anything, since the target was empty. At the block's end only the target
    // still holds a handle, which brings the count to two.
    target = std::move(moved);
    EXPECT_EQ(W32SimCallCount("CloseHandle"), closes + 1);
  }
  EXPECT_EQ(W32SimCallCount("CloseHandle"), closes + 2);
  const HANDLE again = OpenFile();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  // Pointer() lets the handle be written straight into the owner, so the owner starts empty.
  // Release() then closes the handle, unlike the release of std::unique_ptr, which only gives it
  // up.
  KWinUtil::KWinHandle written;
  *written.Pointer() = again;
  written.Release();
  EXPECT_EQ(written.Value(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(W32SimCallCount("CloseHandle"), closes + 3);

  WIN32_FIND_DATAW found{};
  const uint64_t findCloses = W32SimCallCount("FindClose");
  {
    // A search handle must be ended with FindClose, so it has its own counter; the emptied source
    // adds no second call.
    KWinUtil::KFindHandle search(FindFirstFileW(u"C:\\data\\*", &found));
    KWinUtil::KFindHandle moved(std::move(search));
  }
  EXPECT_EQ(W32SimCallCount("FindClose"), findCloses + 1);
}

}  // namespace

namespace {

TEST_F(WinUtilTest, PrivilegesHeldAreEnabledAndThoseLackingStayOff) {
  // The token holds the backup privilege, off, and none of the others.
  OpenWith("[key]\npath=HKEY_LOCAL_MACHINE\\\\App\n",
           "[token]\nuser=S-1-5-21-7-1000\nprivilege=SeBackupPrivilege\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"App", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Saving a key needs the backup privilege enabled, and holding it switched off is not enough.
  // The same call succeeds once AdjustPrivileges has run, which must also get past the privileges
  // the token lacks.
  EXPECT_EQ(RegSaveKeyW(key, u"C:\\data\\before", nullptr), ERROR_PRIVILEGE_NOT_HELD);
  KWinUtil::AdjustPrivileges();
  EXPECT_EQ(RegSaveKeyW(key, u"C:\\data\\after", nullptr), ERROR_SUCCESS);
  // Restoring needs the restore privilege, which the token lacks.
  EXPECT_EQ(RegRestoreKeyW(key, u"C:\\data\\after", 0), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
