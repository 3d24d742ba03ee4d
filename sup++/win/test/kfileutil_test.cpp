// The Windows file utilities on a world with one volume: deletion of files and directories
// whatever their attributes, attribute reads, opens for attribute queries that never create,
// and final paths through the run-time binding.
#include "sup++/kfileutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sup++/kerror.h"
#include "sup++/kvariant.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_class_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs KFileUtil's calls on C:, which the simulated world maps to the host directory volume_. The
// tests prepare files there through std::filesystem, pass Windows paths to the utility, then check
// the KError that Thrown hands back and what is left on the host side. SetUp writes the drive map
// and WriteWorld the module list before the world is opened, because the final-path test depends
// on kernel32's exports. INVALID_HANDLE_VALUE means no transaction; a null handle counts as one
// and is refused with SVC_NOT_SUPPORTED.
void* const kNoTransaction = INVALID_HANDLE_VALUE;

// The class layer's managers, and a world of its own with one volume.
class FileUtilTest : public WorldClassLayerTest {
 protected:
  void SetUp() override {
    WorldClassLayerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the set-up would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    volume_ = world_ / "c";
    fs::create_directories(volume_);
    // The temporary stream is closed at the end of the statement, so the drive map is complete on
    // disk before WriteWorld opens the world.
    std::ofstream(world_ / "drives") << "[drives]\nC=c\n";
    WriteWorld();
  }
  // The world with a kernel32 that carries the final-path call, opened afresh.
  void WriteWorld() {
    // Opening the stream truncates the file, so a later call brings the export back after a test
    // has replaced the list.
    std::ofstream(world_ / "modules")
        << "[C:\\Windows\\System32\\kernel32.dll]\nexport=GetFinalPathNameByHandleW\n";
    ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  }
  // Parent directories are made too: Put("f/child") leaves a directory f with one entry. An
  // existing file is overwritten.
  void Put(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name) << bytes;
  }

  fs::path volume_;
};

TEST_F(FileUtilTest, DeleteFileRemovesWhateverItsAttributesAndReportsWhatStays) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    void* transaction;
    bool throws;
    KB::KErrorBase::ERROR_TYPE type;
    unsigned int code;
    // Tells whether the host's "f" is still there, not whether path is. The "missing" row names
    // C:\none and makes no f, so it expects false.
    bool remains;
  };
  // The make functions run later, one in each round of the loop, so a row's files do not exist yet
  // while the table is built.
  const Case cases[] = {
      {"missing", [] {}, "C:\\none", kNoTransaction, false, KB::KErrorBase::KB_ERROR, 0, false},
      {"file", [this] { Put("f"); }, "C:\\f", kNoTransaction, false, KB::KErrorBase::KB_ERROR, 0,
       false},
      {"read-only, hidden and system file",
       [this] {
         // The attributes are set through the Windows call once the file exists. The row then
         // deletes C:\F although the file is f, so it covers letter case as well.
         Put("f");
         ASSERT_TRUE(SetFileAttributesW(
             u"C:\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
       },
       "C:\\F", kNoTransaction, false, KB::KErrorBase::KB_ERROR, 0, false},
      {"empty directory", [this] { fs::create_directories(volume_ / "f"); }, "C:\\f",
       kNoTransaction, false, KB::KErrorBase::KB_ERROR, 0, false},
      {"read-only empty directory",
       [this] {
         fs::create_directories(volume_ / "f");
         ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_READONLY));
       },
       "C:\\f", kNoTransaction, false, KB::KErrorBase::KB_ERROR, 0, false},
      {"directory with entries", [this] { Put("f/child"); }, "C:\\f", kNoTransaction, true,
       KB::KErrorBase::WIN32_ERROR, ERROR_DIR_NOT_EMPTY, true},
      {"in a transaction", [this] { Put("f"); }, "C:\\f", nullptr, true, KB::KErrorBase::KB_ERROR,
       SVC_NOT_SUPPORTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that expect a refusal leave f behind, as a file or a directory with entries. remove_all
    // clears both and accepts an absent path, so each row starts clean.
    fs::remove_all(volume_ / "f");
    c.make();
    const KB::KError error =
        Thrown([&c] { KB::KFileUtil::DeleteFileW(KB::KString(c.path), c.transaction); });
    EXPECT_EQ(error.IsErrorSet(), c.throws);
    // Type and code count only for rows that throw; in the others they are fillers.
    if (c.throws) {
      EXPECT_EQ(error.GetType(), c.type);
      EXPECT_EQ(error.GetOriginalCcode(), c.code);
    }
    // Checked on the host, so a refused deletion must also have left the entry in place: the
    // transaction row may not delete first and then throw.
    EXPECT_EQ(fs::exists(volume_ / "f"), c.remains);
  }
}

TEST_F(FileUtilTest, AttributesAreReadOrTheirFailureThrownWithThePath) {
  Put("f");
  fs::create_directories(volume_ / "d");
  EXPECT_EQ(KB::KFileUtil::GetFileAttributesW(KB::KString("C:\\f"), kNoTransaction),
            FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(KB::KFileUtil::GetFileAttributesW(KB::KString("C:\\D"), kNoTransaction),
            FILE_ATTRIBUTE_DIRECTORY);
  // A directory counts as an existing file here.
  EXPECT_TRUE(KB::KFileUtil::DoesFileExist(KB::KString("C:\\d"), kNoTransaction));
  EXPECT_FALSE(KB::KFileUtil::DoesFileExist(KB::KString("C:\\none"), kNoTransaction));
  // The variant without exceptions gives its failure as the return value, for the same path that
  // makes GetFileAttributesW throw below.
  EXPECT_EQ(KB::KFileUtil::GetFileAttributesNoException(KB::KString("C:\\none"), kNoTransaction),
            INVALID_FILE_ATTRIBUTES);

  const KB::KError missing = Thrown(
      [] { (void)KB::KFileUtil::GetFileAttributesW(KB::KString("C:\\none"), kNoTransaction); });
  ASSERT_TRUE(missing.IsErrorSet());
  EXPECT_EQ(missing.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(missing.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.GetMessageMask(), KB::TRACE_SUP_EXC);
  EXPECT_STREQ(missing.GetFunction(), "KB::KFileUtil::GetFileAttributesW");
  // The error carries the path as the caller gave it, so a report can name the file.
  EXPECT_EQ(missing.GetInfo().GetString(), KB::KString("C:\\none"));
  const KB::KError transacted =
      Thrown([] { (void)KB::KFileUtil::GetFileAttributesW(KB::KString("C:\\f"), nullptr); });
  // C:\f exists, so this code can come only from the null transaction handle and not from a failed
  // lookup.
  EXPECT_EQ(transacted.GetOriginalCcode(), SVC_NOT_SUPPORTED);
}

TEST_F(FileUtilTest, OpenForStatOpensWhatExistsAndCreatesNothing) {
  Put("f", "12345");
  fs::create_directories(volume_ / "d");
  constexpr unsigned long kOpenReparsePoint = 0x200000;
  for (const char* path : {"C:\\f", "C:\\d"}) {
    SCOPED_TRACE(path);
    // The file and the directory are opened with the same arguments; the caller does not say which
    // kind it expects.
    void* handle = KB::KFileUtil::OpenForStat(KB::KString(path), kNoTransaction, kOpenReparsePoint);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO info{};
    EXPECT_TRUE(GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info));
    // Only the directory bit is compared, so other attributes such as archive do not matter.
    EXPECT_EQ(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY,
              std::string(path) == "C:\\d" ? FILE_ATTRIBUTE_DIRECTORY : 0u);
    // Others may still write the file it queries.
    const HANDLE writer = CreateFileW(u"C:\\f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(handle));
  }
  const KB::KError missing =
      Thrown([] { (void)KB::KFileUtil::OpenForStat(KB::KString("C:\\none"), kNoTransaction, 0); });
  ASSERT_TRUE(missing.IsErrorSet());
  EXPECT_EQ(missing.GetOriginalCcode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.GetInfo().GetString(), KB::KString("C:\\none"));
  // The error alone would not show that nothing was created, so the host directory is checked too.
  EXPECT_FALSE(fs::exists(volume_ / "none"));
}

TEST_F(FileUtilTest, FinalPathsComeThroughTheRunTimeBinding) {
  Put("Dir/File.txt");
  // The path is given in the wrong letter case on purpose: the final path below must come back as
  // Dir\File.txt, the stored spelling, not as an echo of the argument.
  void* handle = KB::KFileUtil::OpenForStat(KB::KString("c:\\dir\\FILE.TXT"), kNoTransaction, 0);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(KB::KFileUtil::GetFinalPathNameByHandleW(handle, 0),
            KB::KString("\\\\?\\C:\\Dir\\File.txt"));
  // A kernel32 without the function: 105, the handle untouched.
  std::ofstream(world_ / "modules") << "[C:\\Windows\\System32\\kernel32.dll]\n";
  // The handle stays open while the world is opened again, and CloseHandle below still accepts it.
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  const KB::KError missing =
      Thrown([handle] { (void)KB::KFileUtil::GetFinalPathNameByHandleW(handle, 0); });
  EXPECT_EQ(missing.GetOriginalCcode(), SVC_NOT_SUPPORTED);
  EXPECT_TRUE(CloseHandle(handle));
  // With the export back, the call gets past the binding, and the closed handle now gives a
  // Windows error instead of SVC_NOT_SUPPORTED.
  WriteWorld();
  const KB::KError closed =
      Thrown([handle] { (void)KB::KFileUtil::GetFinalPathNameByHandleW(handle, 0); });
  EXPECT_EQ(closed.GetType(), KB::KErrorBase::WIN32_ERROR);
  EXPECT_EQ(closed.GetOriginalCcode(), ERROR_INVALID_HANDLE);
}

}  // namespace
