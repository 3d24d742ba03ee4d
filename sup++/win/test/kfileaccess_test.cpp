// The Windows file utilities' access half on a world with one volume: opens for backup and
// restore, times, directories, the read-only bit, renames now and at the next start, volume
// roots, and failures that leave no last error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup++/kvariant.h"
#include "sup/status.h"
#include "w32sim/backup.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void* const kNoTransaction = INVALID_HANDLE_VALUE;

class FileAccessTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_);
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }
  static KB::KString Text(const char* text) { return KB::KString(text); }

  fs::path volume_;
};

TEST_F(FileAccessTest, BackupOpensReadWhatExistsAndRestoreOpensMakeWhatIsMissing) {
  Put("f", "12345");
  fs::create_directories(volume_ / "d");
  fs::create_symlink("f", volume_ / "link");
  for (const char* path : {"C:\\f", "C:\\d", "C:\\link"}) {
    SCOPED_TRACE(path);
    void* handle = KB::KFileUtil::OpenForBackupRead(Text(path), kNoTransaction);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(handle));
  }
  // A link opens as itself: its stream is its reparse data, not its target's bytes.
  void* link = KB::KFileUtil::OpenForBackupRead(Text("C:\\link"), kNoTransaction);
  BYTE buffer[256];
  DWORD read = 0;
  void* context = nullptr;
  ASSERT_TRUE(BackupRead(link, buffer, sizeof buffer, &read, FALSE, FALSE, &context));
  EXPECT_EQ(buffer[0], BACKUP_REPARSE_DATA);
  BackupRead(link, nullptr, 0, nullptr, TRUE, FALSE, &context);
  CloseHandle(link);

  // Reading for backup creates nothing.
  const KB::KError missing =
      Thrown([this] { (void)KB::KFileUtil::OpenForBackupRead(Text("C:\\none"), kNoTransaction); });
  ExpectError(missing, KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(missing.GetInfo().GetString(), Text("\\\\?\\C:\\none"));
  EXPECT_FALSE(fs::exists(volume_ / "none"));

  // A restore open makes the file; others may write beside it only where it says so.
  struct Case {
    bool shareWriting;
    bool secondWriterOpens;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.shareWriting);
    fs::remove(volume_ / "new");
    void* handle = KB::KFileUtil::OpenForBackupWrite(Text("C:\\new"), kNoTransaction,
                                                     c.shareWriting);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs::exists(volume_ / "new"));
    const HANDLE writer = CreateFileW(u"C:\\new", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer != INVALID_HANDLE_VALUE, c.secondWriterOpens);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    CloseHandle(handle);
  }
}

TEST_F(FileAccessTest, TimesLandOnExistingPathsOnlyAndZeroLeavesATime) {
  Put("f");
  const unsigned long long write = 132224352001234567ULL;
  const unsigned long long access = 125596800009876543ULL;
  KB::KFileUtil::SetFileTime(Text("C:\\f"), KB::KQword(0), KB::KQword(access), KB::KQword(write));
  struct stat status {};
  ASSERT_EQ(stat((volume_ / "f").c_str(), &status), 0);
  const auto ticks = [](const timespec& time) {
    return (static_cast<unsigned long long>(time.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<unsigned long long>(time.tv_nsec) / 100;
  };
  EXPECT_EQ(ticks(status.st_mtim), write);
  EXPECT_EQ(ticks(status.st_atim), access);
  // Zero for both leaves both.
  KB::KFileUtil::SetFileTime(Text("C:\\f"), KB::KQword(0), KB::KQword(0), KB::KQword(0));
  ASSERT_EQ(stat((volume_ / "f").c_str(), &status), 0);
  EXPECT_EQ(ticks(status.st_mtim), write);
  EXPECT_EQ(ticks(status.st_atim), access);

  const KB::KError missing = Thrown([this] {
    KB::KFileUtil::SetFileTime(Text("C:\\none"), KB::KQword(0), KB::KQword(1), KB::KQword(1));
  });
  ExpectError(missing, KB::TRACE_SUP_EXC, ERROR_FILE_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  EXPECT_FALSE(fs::exists(volume_ / "none"));
  // A handle that may not write attributes.
  const HANDLE reader =
      CreateFileW(u"C:\\f", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ExpectError(Thrown([reader] {
                KB::KFileUtil::SetFileTime(reader, KB::KQword(0), KB::KQword(0), KB::KQword(9));
              }),
              KB::TRACE_CRITICAL, ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR);
  CloseHandle(reader);
}

TEST_F(FileAccessTest, DirectoriesAreMadeOnceWithTheirAttributes) {
  struct Case {
    const char* path;
    unsigned long attributes;
    const char* made;
    DWORD expected;
  };
  const Case cases[] = {
      {"C:\\plain", 0, "plain", FILE_ATTRIBUTE_DIRECTORY},
      {"C:\\hidden\\", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, "hidden",
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      // Existing: no error, its attributes untouched.
      {"C:\\hidden", FILE_ATTRIBUTE_READONLY, "hidden",
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KB::KFileUtil::CreateDirectoryW(Text(c.path), c.attributes, kNoTransaction);
    EXPECT_TRUE(fs::is_directory(volume_ / c.made));
    EXPECT_EQ(KB::KFileUtil::GetFileAttributesW(Text(c.path), kNoTransaction), c.expected);
  }
  ExpectError(Thrown([this] {
                KB::KFileUtil::CreateDirectoryW(Text("C:\\no\\such"), 0, kNoTransaction);
              }),
              KB::TRACE_SUP_EXC, ERROR_PATH_NOT_FOUND, KB::KErrorBase::WIN32_ERROR);
  // A file of that name is no directory.
  Put("file");
  ExpectError(Thrown([this] { KB::KFileUtil::CreateDirectoryW(Text("C:\\file"), 0, kNoTransaction); }),
              KB::TRACE_SUP_EXC, ERROR_ALREADY_EXISTS, KB::KErrorBase::WIN32_ERROR);
}

TEST_F(FileAccessTest, ReadOnlyBitsAndFailuresWithoutALastError) {
  Put("f");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_HIDDEN));
  KB::KFileUtil::AddReadOnlyBit(Text("C:\\f"), kNoTransaction);
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  const uint64_t before = W32SimCallCount("SetFileAttributesW");
  KB::KFileUtil::AddReadOnlyBit(Text("C:\\f"), kNoTransaction);
  EXPECT_EQ(W32SimCallCount("SetFileAttributesW"), before + 1);
  KB::KFileUtil::RemoveReadOnlyBit(Text("C:\\f"), kNoTransaction);
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_HIDDEN);

  // A call that fails and leaves no error is status 122, never success.
  struct Case {
    const char* call;
    std::function<void()> member;
    KB::TRACE_MESSAGE mask;
  };
  const Case cases[] = {
      {"SetFileAttributesW",
       [this] { KB::KFileUtil::SetAttributes(Text("C:\\f"), 0, kNoTransaction); },
       KB::TRACE_SUP_EXC},
      {"MoveFileW",
       [this] { KB::KFileUtil::RenameFile(Text("C:\\f"), Text("C:\\g"), kNoTransaction); },
       KB::TRACE_SUP_EXC},
      {"MoveFileExW",
       [this] { KB::KFileUtil::DeleteFileAtReboot(Text("C:\\f"), kNoTransaction); },
       KB::TRACE_CRITICAL},
      {"CreateFileW",
       [this] { (void)KB::KFileUtil::OpenForBackupRead(Text("C:\\f"), kNoTransaction); },
       KB::TRACE_SUP_EXC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    W32SimFailCalls(c.call, 1, W32SIM_FAIL_WITHOUT_ERROR);
    ExpectError(Thrown(c.member), c.mask, SVC_OS_ERROR, KB::KErrorBase::KB_ERROR);
  }
  EXPECT_TRUE(fs::exists(volume_ / "f"));
}

TEST_F(FileAccessTest, RenamesNeverReplaceAndRestartMovesQueueTheirPairs) {
  Put("a", "1");
  Put("b", "2");
  KB::KFileUtil::RenameFile(Text("C:\\a"), Text("C:\\c"), kNoTransaction);
  EXPECT_FALSE(fs::exists(volume_ / "a"));
  ExpectError(Thrown([this] { KB::KFileUtil::RenameFile(Text("C:\\c"), Text("C:\\b"), kNoTransaction); }),
              KB::TRACE_SUP_EXC, ERROR_ALREADY_EXISTS, KB::KErrorBase::WIN32_ERROR);
  std::ifstream in(volume_ / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");

  KB::KFileUtil::MoveFileAtReboot(Text("C:\\c"), Text("C:\\b"), kNoTransaction);
  KB::KFileUtil::DeleteFileAtReboot(Text("C:\\b"), kNoTransaction);
  EXPECT_TRUE(fs::exists(volume_ / "c"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                          0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  char16_t value[128] = {};
  DWORD type = 0;
  DWORD size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::u16string(value, size / 2),
            u"\\??\\C:\\c\0!\\??\\C:\\b\0\\??\\C:\\b\0\0\0"s);
}

TEST_F(FileAccessTest, AVolumeRootIsItsOwnVolume) {
  fs::create_directories(volume_ / "a");
  struct Case {
    const char* path;
    bool root;
  };
  for (const Case c : {Case{"C:\\", true}, Case{"C:", true}, Case{"C:\\a", false},
                       Case{"C:\\a\\", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KB::KFileUtil::IsPathVolume(Text(c.path)), c.root);
  }
}

}  // namespace
