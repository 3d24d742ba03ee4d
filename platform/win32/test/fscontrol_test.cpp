// The stand-in's compression and sparse-file controls and the volume label's setter: what each
// answers, what it refuses, and what a later call sees of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "w32sim/backup.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// This GUID names the volume record of drive E. Drive C is mapped too but has no record, and the
// label refused on C depends on that.
constexpr char kGuid[] = "{0A1B2C3D-0000-0000-0000-000000000001}";

class ControlTest : public WorldFixture {
 protected:
  // The base SetUp runs before directory_ is used. The folders and the file are then made on the
  // real disk, and the world is opened last, with C and E mapped onto those folders by relative
  // paths.
  void SetUp() override {
    WorldFixture::SetUp();
    c_ = fs::path(directory_) / "volumes" / "c";
    fs::create_directories(c_ / "dir");
    fs::create_directories(fs::path(directory_) / "volumes" / "e");
    std::ofstream(c_ / "file", std::ios::binary) << "contents";
    Open({{"drives", "[drives]\nC=volumes/c\nE=volumes/e\n"},
          {"volumeset", std::string("[") + kGuid + "]\nletter=E\nlabel=Backup\n"}});
  }
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, which the C:\dir rows
  // need. The caller checks the handle for INVALID_HANDLE_VALUE and closes it.
  static HANDLE OpenEntry(const char16_t* path, DWORD access) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  static std::u16string Label(const char16_t* root) {
    // The buffer starts as "?" so that a call which succeeds without writing a label cannot pass
    // for one that reports an empty label. EXPECT does not stop the test, so after a failed call
    // the text returned may still be that mark.
    WCHAR label[64] = {u'?'};
    EXPECT_TRUE(GetVolumeInformationW(root, label, 64, nullptr, nullptr, nullptr, nullptr, 0))
        << GetLastError();
    return label;
  }

  fs::path c_;
};

// Each row opens its own handle, sends one control code and compares the resulting error. Reading
// needs room for a 2-byte WORD, so an output size of 1 is refused. Setting takes the format from
// the input and needs a handle opened for writing.
TEST_F(ControlTest, CompressionIsNoneAndOnlyNoneCanBeSet) {
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD access;
    DWORD code;
    bool withInput;
    WORD format;
    DWORD outSize;
    DWORD error;  // 0: succeeds
  };
  const Case cases[] = {
      {"get of a file", u"C:\\file", GENERIC_READ, FSCTL_GET_COMPRESSION, false, 0, 2, 0},
      {"get of a directory", u"C:\\dir", GENERIC_READ, FSCTL_GET_COMPRESSION, false, 0, 2, 0},
      {"get into one byte", u"C:\\file", GENERIC_READ, FSCTL_GET_COMPRESSION, false, 0, 1,
       ERROR_INSUFFICIENT_BUFFER},
      {"set none", u"C:\\file", GENERIC_READ | GENERIC_WRITE, FSCTL_SET_COMPRESSION, true,
       COMPRESSION_FORMAT_NONE, 0, 0},
      {"set default", u"C:\\file", GENERIC_READ | GENERIC_WRITE, FSCTL_SET_COMPRESSION, true,
       COMPRESSION_FORMAT_DEFAULT, 0, ERROR_NOT_SUPPORTED},
      {"set LZNT1", u"C:\\file", GENERIC_READ | GENERIC_WRITE, FSCTL_SET_COMPRESSION, true,
       COMPRESSION_FORMAT_LZNT1, 0, ERROR_NOT_SUPPORTED},
      {"set without input", u"C:\\file", GENERIC_READ | GENERIC_WRITE, FSCTL_SET_COMPRESSION, false,
       0, 0, ERROR_INVALID_PARAMETER},
      {"set read-only handle", u"C:\\file", GENERIC_READ, FSCTL_SET_COMPRESSION, true,
       COMPRESSION_FORMAT_NONE, 0, ERROR_ACCESS_DENIED},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const HANDLE file = OpenEntry(one.path, one.access);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // The format is copied because the table is const and DeviceIoControl takes its input through
    // a pointer to non-const.
    WORD format = one.format;
    // Both outputs start at values that no successful row expects, 0xEEEE and 99. A get must
    // therefore really write the format and the count 2, and a set must really write the count 0.
    WORD answer = 0xEEEE;
    DWORD returned = 99;
    const BOOL done = DeviceIoControl(file, one.code, one.withInput ? &format : nullptr,
                                      one.withInput ? sizeof format : 0, &answer, one.outSize,
                                      &returned, nullptr);
    // The error is read before CloseHandle, since that call may change the thread's last error.
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    CloseHandle(file);
    EXPECT_EQ(error, one.error);
    // A refused row ends here, so nothing is asserted about what a failed call leaves in its
    // outputs.
    if (one.error != 0) continue;
    if (one.code == FSCTL_GET_COMPRESSION) {
      EXPECT_EQ(answer, COMPRESSION_FORMAT_NONE);
      EXPECT_EQ(returned, 2u);
    } else {
      EXPECT_EQ(returned, 0u);
    }
  }
}

TEST_F(ControlTest, SparseFlagIsTakenByFilesAndClearingItFillsTheHoles) {
  // A file with a hole of 1 MiB before its last 4 bytes.
  const fs::path holed = c_ / "holed";
  {
    // The file is made with POSIX calls on the real disk, and the Win32 calls below reach the same
    // file as C:\holed. Writing 4 bytes at offset 1048576 gives a size of 1048580 with nothing
    // written before the tail.
    const int descriptor = open(holed.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(pwrite(descriptor, "tail", 4, 1 << 20), 4);
    close(descriptor);
  }
  struct stat before {};
  ASSERT_EQ(stat(holed.c_str(), &before), 0);
  // st_blocks counts units of 512 bytes. If only the tail has a block of 4096 bytes, that is 8 *
  // 512 = 4096, far below 1048580, and the hole is real. A file system that allocates the whole
  // range gives this test nothing to check.
  if (before.st_blocks * 512 >= before.st_size) GTEST_SKIP() << "this file system keeps no holes";
  // No control has been sent yet, so the attribute is reported for the hole itself.
  EXPECT_NE(GetFileAttributesW(u"C:\\holed") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);

  struct Case {
    const char* name;
    const char16_t* path;
    DWORD access;
    bool withInput;
    // This goes into the record, which is passed only when withInput is true. A null input with
    // size 0 means "set", while a record passed with size 0 is refused, so the pointer and inSize
    // are separate columns.
    BOOLEAN set;
    DWORD inSize;
    DWORD error;
  };
  const Case cases[] = {
      {"a directory", u"C:\\dir", GENERIC_READ | GENERIC_WRITE, false, 1, 0,
       ERROR_INVALID_PARAMETER},
      {"a read-only handle", u"C:\\holed", GENERIC_READ, false, 1, 0, ERROR_ACCESS_DENIED},
      {"an empty input record", u"C:\\holed", GENERIC_READ | GENERIC_WRITE, true, 0, 0,
       ERROR_INVALID_PARAMETER},
      {"set without input", u"C:\\holed", GENERIC_READ | GENERIC_WRITE, false, 1, 0, 0},
      {"set by its record", u"C:\\holed", GENERIC_READ | GENERIC_WRITE, true, 1, 1, 0},
  };
  // The rows share one file, and neither the refused calls nor the successful sets may fill its
  // hole. The attribute check after the loop covers them together.
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const HANDLE file = OpenEntry(one.path, one.access);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    FILE_SET_SPARSE_BUFFER record{one.set};
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(file, FSCTL_SET_SPARSE, one.withInput ? &record : nullptr,
                                      one.inSize, nullptr, 0, &returned, nullptr);
    EXPECT_EQ(done ? ERROR_SUCCESS : GetLastError(), one.error);
    CloseHandle(file);
  }
  // Setting leaves the hole; clearing gives it blocks, keeping every byte.
  EXPECT_NE(GetFileAttributesW(u"C:\\holed") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  // A new handle is opened because the loop closed its own. It asks for write access, without
  // which the control is refused, as the read-only row shows.
  const HANDLE file = OpenEntry(u"C:\\holed", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILE_SET_SPARSE_BUFFER clear{0};
  DWORD returned = 0;
  EXPECT_TRUE(
      DeviceIoControl(file, FSCTL_SET_SPARSE, &clear, sizeof clear, nullptr, 0, &returned, nullptr))
      << GetLastError();
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(u"C:\\holed") & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
  struct stat after {};
  ASSERT_EQ(stat(holed.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // The blocks must now cover the whole size: 1048580 bytes need at least 2049 units of 512,
  // because 2048 of them hold just 1048576.
  EXPECT_GE(after.st_blocks * 512, after.st_size);
  std::ifstream in(holed, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // A hole reads as zeros, so filling it must leave the content the same: 1 MiB of zero bytes,
  // then the tail.
  EXPECT_EQ(bytes, std::string(1 << 20, '\0') + "tail");
}

TEST_F(ControlTest, VolumeLabelsAreSetReplacedAndRemovedInTheWorld) {
  EXPECT_EQ(Label(u"E:\\"), u"Backup");
  ASSERT_TRUE(SetVolumeLabelW(u"E:\\", u"Archive 2")) << GetLastError();
  EXPECT_EQ(Label(u"E:\\"), u"Archive 2");
  // The world's file holds the one label, so that a reopened world keeps it.
  const std::string saved = Read("volumeset");
  // The new label must be in the saved text and the old one gone, so a setter that merely appended
  // a second label line would fail here.
  EXPECT_NE(saved.find("label=Archive 2"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("label=Backup"), std::string::npos) << saved;
  // Closing the world and opening it again from the same directory makes the next label come from
  // the file instead of from memory.
  W32SimCloseWorld();
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Label(u"E:\\"), u"Archive 2");

  ASSERT_TRUE(SetVolumeLabelW(u"E:\\", nullptr));
  EXPECT_EQ(Label(u"E:\\"), u"");
  // A label is set again first, so that the empty string has something to remove. Null and the
  // empty string both clear the label.
  ASSERT_TRUE(SetVolumeLabelW(u"E:\\", u"Back"));
  ASSERT_TRUE(SetVolumeLabelW(u"E:\\", u""));
  EXPECT_EQ(Label(u"E:\\"), u"");

  struct Case {
    const char* name;
    const char16_t* root;
    const char16_t* label;
    DWORD error;
  };
  // Each row is wrong in one way. The first label has 33 units, one more than the limit, and "E:"
  // lacks the backslash that a root path ends with.
  const Case refused[] = {
      {"a label of 33 units", u"E:\\", u"123456789012345678901234567890123", ERROR_LABEL_TOO_LONG},
      {"a drive without a volume record", u"C:\\", u"System", ERROR_NOT_SUPPORTED},
      {"a root without separator", u"E:", u"x", ERROR_INVALID_NAME},
      {"a drive the world lacks", u"Q:\\", u"x", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& one : refused) {
    SCOPED_TRACE(one.name);
    EXPECT_FALSE(SetVolumeLabelW(one.root, one.label));
    EXPECT_EQ(GetLastError(), one.error);
  }
  // Two of the refused calls named E, and neither may have left a label behind.
  EXPECT_EQ(Label(u"E:\\"), u"");
  // 32 units is the longest label accepted, the other side of the limit from the 33 refused above.
  EXPECT_TRUE(SetVolumeLabelW(u"E:\\", u"12345678901234567890123456789012"));
  EXPECT_EQ(Label(u"E:\\"), u"12345678901234567890123456789012");
}

}  // namespace
