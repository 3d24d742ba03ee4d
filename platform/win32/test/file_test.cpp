// The stand-in's file calls on a world with one volume: opens and their dispositions and
// sharing, paths kept beneath the volume, names Windows cannot hold, transfers at offsets,
// attributes, entries, searches, the world's directories, device controls and version records.
#include "w32sim/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "file_int.h"
#include "w32sim/backup.h"

namespace {

namespace fs = std::filesystem;

// The Windows calls run against a real directory tree, while Put, Get and std::filesystem lay and
// read the same files from the Linux side, so a result can be seen from both ends. Many tests walk
// a table of cases in one world, and where rows change the tree their order matters. The last
// error is read right after the call it belongs to, since the next call may replace it. Attributes
// are kept in a table in the world's directory, and tests that open the same directory again check
// what that table holds on disk.
TEST_F(FileTest, DispositionsCreateOpenAndTruncateAsWindowsDoes) {
  // Opening and the error are separate columns because a successful open can carry an error too:
  // CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS when the file was there.
  struct Case {
    bool exists;
    DWORD disposition;
    bool opens;
    DWORD error;
    const char* after;  // the file's bytes after the open; null: no file
  };
  const Case cases[] = {
      {true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {true, 0, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // Each row starts from a known state; removing a file that is not there is no error.
    fs::remove(volume_ / "f");
    if (c.exists) Put("f", "old");
    const HANDLE file = Open(u"C:\\f", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    // Nothing resets the error beforehand, so a row that expects ERROR_SUCCESS also needs the open
    // to clear what the row before left. The second row, after the first one's ERROR_FILE_EXISTS,
    // is such a case.
    EXPECT_EQ(GetLastError(), c.error);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(file));
    }
    EXPECT_EQ(fs::exists(volume_ / "f"), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(Get("f"), c.after);
    }
  }
}

TEST_F(FileTest, SharingRefusesAnOpenThatAnOpenOneDoesNotAllow) {
  struct Case {
    // Sharing is checked both ways: the second open's access must be allowed by the first one's
    // share, and the first open's access by the second one's share.
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool opens;
  };
  // In the third row the first open allows writing and the second allows reading, so both fit. In
  // the fourth the new reader is allowed by the writer, but it does not itself share writing, so
  // it is refused because of the access already held.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ, 0, 0, 0, true},  // an open without data access shares with any
      {GENERIC_READ, FILE_SHARE_READ, DELETE, FILE_SHARE_READ, false},
  };
  Put("f", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    const HANDLE first = Open(u"C:\\f", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    const HANDLE second = Open(u"C:\\f", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
    if (second != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(second));
    } else {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // The first handle is closed at the end of each row, so the next row meets a file that nobody
    // holds.
    EXPECT_TRUE(CloseHandle(first));
  }
  // A file open without delete sharing is neither deleted nor renamed.
  const HANDLE open = Open(u"C:\\f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(DeleteFileW(u"C:\\f"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A rename counts as a delete of the old name, so it needs the same sharing.
  EXPECT_FALSE(MoveFileW(u"C:\\f", u"C:\\g"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(CloseHandle(open));
  // The same delete works once the handle is gone, so the handle was what stood in its way.
  EXPECT_TRUE(DeleteFileW(u"C:\\f"));
  EXPECT_FALSE(CloseHandle(open));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, PathsStayBeneathTheirVolumeAndFoldCase) {
  Put("Dir/File.txt", "inside");
  Put("Dir/Sub/Deep/File.txt", "inside");
  // Both links are made on the Linux side and lead off the volume, one as a folder on the way and
  // one as the last name of a path.
  fs::create_symlink("/etc", volume_ / "out");
  fs::create_symlink("/etc/hostname", volume_ / "link");
  // Links on the way of a deeper path, one staying on the volume and one leading off it.
  fs::create_symlink("Deep", volume_ / "Dir" / "Sub" / "in");
  fs::create_symlink("/etc", volume_ / "Dir" / "Sub" / "up");
  // Opening a pipe for reading waits for a writer on Linux, so an open that did not refuse it
  // would hang the test.
  ASSERT_EQ(mkfifo((volume_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char16_t* path;
    DWORD flags;
    DWORD error;  // 0: opens
  };
  // A missing folder on the way gives ERROR_PATH_NOT_FOUND and a missing last name
  // ERROR_FILE_NOT_FOUND. With POSIX semantics C:\dir\file.txt fails at dir and gets the first,
  // C:\Dir\file.txt fails at file.txt and gets the second. A single dot and doubled separators are
  // dropped, but ".." is refused even where it would stay on the volume. A link in the middle of a
  // path ends it, including the one that leads to a folder beside it.
  const Case cases[] = {
      {u"C:\\Dir\\File.txt", 0, ERROR_SUCCESS},
      {u"c:/dir/FILE.TXT", 0, ERROR_SUCCESS},
      {u"\\\\?\\C:\\DIR\\file.txt", 0, ERROR_SUCCESS},
      {u"C:\\.\\Dir\\\\File.txt", 0, ERROR_SUCCESS},
      {u"C:\\dir\\file.txt", FILE_FLAG_POSIX_SEMANTICS, ERROR_PATH_NOT_FOUND},
      {u"C:\\Dir\\file.txt", FILE_FLAG_POSIX_SEMANTICS, ERROR_FILE_NOT_FOUND},
      {u"C:\\Dir\\..\\Dir\\File.txt", 0, ERROR_INVALID_NAME},
      {u"C:\\..\\c\\Dir\\File.txt", 0, ERROR_INVALID_NAME},
      {u"C:\\out\\hostname", 0, ERROR_PATH_NOT_FOUND},
      {u"C:\\link", 0, ERROR_PATH_NOT_FOUND},  // followed, to no volume of the world
      {u"C:\\pipe", 0, ERROR_ACCESS_DENIED},   // refused, never waited on
      {u"C:\\missing\\File.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"Dir\\File.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"C:Dir\\File.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share\\File.txt", 0, ERROR_BAD_NETPATH},
      {u"G:\\File.txt", 0, ERROR_PATH_NOT_FOUND},  // no such drive
      {u"E:\\hostname", 0, ERROR_PATH_NOT_FOUND},  // an absolute volume directory
      {u"F:\\hostname", 0, ERROR_PATH_NOT_FOUND},  // a volume directory with ".."
      {u"C:\\Dir\\a*b", 0, ERROR_INVALID_NAME},
      {u"C:\\Dir\\Sub\\Deep\\File.txt", 0, ERROR_SUCCESS},
      {u"c:\\DIR\\sub\\DEEP\\file.txt", 0, ERROR_SUCCESS},
      {u"C:\\Dir\\Sub\\Deep\\FILE.TXT", 0, ERROR_SUCCESS},
      {u"C:\\Dir\\sub\\Deep\\File.txt", FILE_FLAG_POSIX_SEMANTICS, ERROR_PATH_NOT_FOUND},
      {u"C:\\Dir\\Sub\\in\\File.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"C:\\Dir\\Sub\\up\\ssl\\openssl.cnf", 0, ERROR_PATH_NOT_FOUND},
      {u"C:\\Dir\\Sub\\Deep\\File.txt\\more", 0, ERROR_PATH_NOT_FOUND},
      {u"C:\\Dir\\Sub\\..\\Sub\\Deep\\File.txt", 0, ERROR_INVALID_NAME},
      {u"C:\\Dir\\S*b\\Deep\\File.txt", 0, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << fs::path(std::u16string(c.path)).string());
    const HANDLE file = Open(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, c.flags);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
      // The buffer is larger than the six bytes of the content, so a file with more in it would
      // not pass for the right one.
      char bytes[16] = {};
      DWORD read = 0;
      EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
      EXPECT_EQ(std::string(bytes, read), "inside");
      EXPECT_TRUE(CloseHandle(file));
    } else {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A POSIX-semantics create beside a name differing only in case makes a second file.
  const HANDLE second =
      Open(u"C:\\Dir\\file.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS);
  // Without POSIX semantics the name would fold onto File.txt, and CREATE_NEW would refuse it as
  // existing.
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(fs::exists(volume_ / "Dir" / "file.txt"));
  // The older file keeps its bytes, so the create neither opened nor replaced it.
  EXPECT_EQ(Get("Dir/File.txt"), "inside");
}

TEST_F(FileTest, AVolumeIsTheOpenWorldsOwn) {
  Put("f", "first");
  EXPECT_NE(GetFileAttributesW(u"C:\\f"), INVALID_FILE_ATTRIBUTES);
  // The same drive letter on another world's directory names that directory's entries.
  const fs::path other = fs::path(directory_) / "other";
  fs::create_directories(other / "c");
  // A world is a directory with such files in it; C=c is taken relative to this world, not to the
  // one around it.
  std::ofstream(other / "drives") << "[drives]\nC=c\n";
  std::ofstream(other / "c" / "g") << "second";
  // The second world is opened while the first is still open and takes its place, so C: changes
  // its meaning from here on.
  ASSERT_EQ(W32SimOpenWorld(other.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), INVALID_FILE_ATTRIBUTES);
  const HANDLE file = Open(u"C:\\g", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char bytes[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
  EXPECT_EQ(std::string(bytes, read), "second");
  // A handle outlives the world it was opened in.
  W32SimCloseWorld();
  // The first read left the pointer at the end of the six bytes. An offset of 0 goes back to the
  // start, and 3 bytes of "second" are "sec".
  OVERLAPPED at{};
  EXPECT_TRUE(ReadFile(file, bytes, 3, &read, &at));
  EXPECT_EQ(std::string(bytes, read), "sec");
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileTest, NamesWindowsCannotHoldMapBothWays) {
  // One side holds the bytes of a Linux name, the other the UTF-16 name Windows programs see.
  struct Case {
    std::string bytes;
    std::u16string windows;
  };
  // Valid UTF-8 converts as usual. A byte that is not part of it becomes 0xDC00 plus the byte, so
  // 0xFF gives U+DCFF. An ASCII character that Windows forbids becomes 0xF000 plus its code, so
  // the colon, 0x3A, gives U+F03A. A name that really holds U+F03A is therefore spelled byte by
  // byte, or it would come back as a colon.
  const Case cases[] = {
      {"plain", u"plain"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"a\xFF"
       "b",
       u"a\xDCFF"
       "b"},
      {"a:b", u"a\uF03Ab"},
      {"q?\\*|", u"q\uF03F\uF05C\uF02A\uF07C"},
      {"t\x01", u"t\uF001"},
      {"\xEF\x80\xBA", u"\xDCEF\xDC80\xDCBA"},  // U+F03A itself keeps its bytes raw
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(w32sim::WindowsName(c.bytes), c.windows);
    std::string back;
    // The way back must give the very same bytes, or a file found by a search could not be opened
    // by the name it was reported under.
    ASSERT_TRUE(w32sim::LinuxName(c.windows, &back));
    EXPECT_EQ(back, c.bytes);
  }
  // None of these is a name the forward mapping produces. A plain colon has its own replacement,
  // 0xD800 stands alone, and 0xDC10 would name the byte 0x10, which is ASCII and never raw. The
  // last spells the bytes C3 A9 singly although they are valid UTF-8, and taking it would give one
  // file two Windows names.
  for (const std::u16string& refused :
       {std::u16string(u"a:b"), std::u16string(u"a\xD800"), std::u16string(u"a\xDC10"),
        std::u16string(u"caf\xDCC3\xDCA9")}) {
    std::string bytes;
    EXPECT_FALSE(w32sim::LinuxName(refused, &bytes));
  }
  // Created by its Windows name, found again by it.
  const HANDLE file = Open(u"C:\\a\uF03Ab", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // On the Linux side the file carries the real colon.
  EXPECT_TRUE(fs::exists(volume_ / "a:b"));
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(u"C:\\a*", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(found.cFileName), u"a\uF03Ab");
  EXPECT_TRUE(FindClose(search));
}

TEST_F(FileTest, TransfersAtAnOffsetAndAtThePointer) {
  const HANDLE file = Open(u"C:\\f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // The write begins 4 bytes into an empty file, so the gap before it reads as zeros.
  at.Offset = 4;
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "data", 4, &done, &at));
  EXPECT_EQ(done, 4u);
  // The length is given because the expected bytes begin with zeros, at which a plain literal
  // would end.
  EXPECT_EQ(Get("f"), std::string("\0\0\0\0data", 8));
  // The pointer stands behind the last transfer.
  ASSERT_TRUE(WriteFile(file, "!", 1, &done, nullptr));
  // A write at an offset moves the pointer as well: 4 + 4 puts it at 8, where the single byte
  // lands, for a size of 9.
  EXPECT_EQ(Get("f"), std::string("\0\0\0\0data!", 9));

  struct Case {
    uint64_t offset;
    DWORD count;
    BOOL result;
    DWORD error;
    std::string bytes;
  };
  // From offset 6 only 9 - 6 = 3 bytes are left, and a short read succeeds. At offset 9 nothing is
  // left, which is an error for a read at an offset. The fourth row has a low half of 0 and would
  // read from the start if the high half were ignored. In the last, offset plus count passes the
  // largest signed 64-bit position.
  const Case cases[] = {
      {4, 4, TRUE, ERROR_SUCCESS, "data"},
      {6, 16, TRUE, ERROR_SUCCESS, "ta!"},
      {9, 4, FALSE, ERROR_HANDLE_EOF, ""},
      {0x100000000ULL, 4, FALSE, ERROR_HANDLE_EOF, ""},
      {0x7FFFFFFFFFFFFFFFULL, 4, FALSE, ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    OVERLAPPED read{};
    read.Offset = static_cast<DWORD>(c.offset);
    read.OffsetHigh = static_cast<DWORD>(c.offset >> 32);
    char bytes[16] = {};
    // The error is reset so that the rows that succeed can be compared with ERROR_SUCCESS.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(file, bytes, c.count, &done, &read), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    // The count is used on failure too, so a refused read must set it to 0 and not leave the last
    // row's.
    EXPECT_EQ(std::string(bytes, done), c.bytes);
  }
  // At the pointer, the end of the file reads nothing and succeeds.
  LONG high = 0;
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_END), 9u);
  char byte = 0;
  EXPECT_TRUE(ReadFile(file, &byte, 1, &done, nullptr));
  EXPECT_EQ(done, 0u);
  // Placed past the end, the file ends there; before the start it does not move.
  high = 1;
  // The distance is split into a high half of 1 and a low half of 16, which is 0x100000010, 4 GiB
  // and 16 bytes. The call returns the low half and puts the high one back into the variable.
  EXPECT_EQ(SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  ASSERT_TRUE(SetEndOfFile(file));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(file, &sizeHigh), 16u);
  EXPECT_EQ(sizeHigh, 1u);
  // Without a high half the low one is taken as signed, so -1 from the beginning is a negative
  // position and not a distance of nearly 4 GiB.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER position{};
  // A move by 0 from the current position only reports it, and so shows that the refused move left
  // the pointer where it was.
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{.QuadPart = 0}, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 0x100000010LL);
  EXPECT_TRUE(FlushFileBuffers(file));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(fs::file_size(volume_ / "f"), 0x100000010ULL);
}

TEST_F(FileTest, AccessAndUnbufferedTransfersAreChecked) {
  Put("f", std::string(1024, 'x'));
  const HANDLE reader = Open(u"C:\\f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(reader, "y", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Cutting or extending a file is a change to it and needs write access, like the write before.
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(reader));

  const HANDLE raw = Open(u"C:\\f", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  // The array is aligned to a sector so that a shift of 0 gives an aligned address; the case with
  // a shift of 8 still ends within its two sectors.
  alignas(W32SIM_SECTOR_SIZE) static char sectors[2 * W32SIM_SECTOR_SIZE];
  struct Case {
    DWORD offset, count, shift;
    BOOL result;
  };
  // Offset, count and buffer address must each be a multiple of the sector size. The last three
  // rows each break one of these: an offset of 1, a count of 100 and an address moved by 8.
  const Case cases[] = {
      {0, 512, 0, TRUE},  {512, 512, 0, TRUE}, {0, 1024, 0, TRUE},
      {1, 512, 0, FALSE}, {0, 100, 0, FALSE},  {0, 512, 8, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.count << " " << c.shift);
    OVERLAPPED at{};
    at.Offset = c.offset;
    EXPECT_EQ(ReadFile(raw, sectors + c.shift, c.count, &done, &at), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  EXPECT_TRUE(CloseHandle(raw));
}

TEST_F(FileTest, ThreadsOnOneHandleReadTheirOwnOffsets) {
  constexpr int kThreads = 8;
  constexpr DWORD kBlock = 4096;
  std::string bytes;
  // Each block is filled with a letter of its own, a to h, so a block read from another thread's
  // offset is recognised.
  for (int i = 0; i < kThreads; ++i) bytes += std::string(kBlock, static_cast<char>('a' + i));
  Put("f", bytes);
  const HANDLE file = Open(u"C:\\f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        // Each read brings its own offset. If the handle's shared pointer were placed and then
        // read from in two steps, another thread could move it in between and the block would be
        // the wrong one.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(i) * kBlock;
        std::string block(kBlock, '\0');
        DWORD done = 0;
        if (!ReadFile(file, block.data(), kBlock, &done, &at) || done != kBlock ||
            block != std::string(kBlock, static_cast<char>('a' + i))) {
          // A thread only notes its result; the comparison is left to the main thread once all
          // have ended.
          seen[i] = "wrong in round " + std::to_string(round);
          return;
        }
      }
      seen[i] = "right";
    });
  }
  // All threads must have ended before the results are read and the handle they share is closed.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], "right") << i;
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileTest, AttributesLiveInTheSideTableAndGuardReadOnlyFiles) {
  Put("f", "x");
  fs::create_directories(volume_ / "d");
  // A file nobody has set attributes on counts as an archive file, and a directory as a directory
  // and nothing more.
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"C:\\D"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The path folds onto f, so the attributes must be stored for the entry as the volume names it
  // and be found under the lower-case spelling later.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\F", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d", FILE_ATTRIBUTE_SYSTEM));
  // Kept in the world and read back when it opens again.
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  // Setting replaces the whole set: the archive attribute the file had by default is gone.
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // The directory attribute was not part of what was set; it comes from the entry itself and is
  // added to the stored ones.
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
  // Read-only stands in the way of an open for writing, of a create that would empty the file, and
  // of a delete, but not of the read below.
  EXPECT_EQ(Open(u"C:\\f", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(u"C:\\f", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\f"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const HANDLE reader = Open(u"C:\\f", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(reader));
  // A move carries its attributes along.
  ASSERT_TRUE(MoveFileW(u"C:\\f", u"C:\\d\\g"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\g"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // Here the folder moves and not the file, so the rows of what lies beneath it must take the new
  // path as well.
  ASSERT_TRUE(MoveFileW(u"C:\\d", u"C:\\e"));
  EXPECT_EQ(GetFileAttributesW(u"C:\\e\\g"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\e\\g", FILE_ATTRIBUTE_NORMAL));
  // Setting NORMAL clears every attribute, and that is remembered: the file does not fall back to
  // the default of an archive file. It also lifts the read-only guard, so the delete that follows
  // succeeds.
  EXPECT_EQ(GetFileAttributesW(u"C:\\e\\g"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(u"C:\\e\\g"));
  // A new file takes the attributes it is created with; a hidden one is replaced only by a
  // create that keeps it hidden.
  const HANDLE hidden = Open(u"C:\\h", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(CloseHandle(hidden));
  // The archive attribute is added to the one asked for when a file is created, whereas a later
  // set would store exactly what it is given.
  EXPECT_EQ(GetFileAttributesW(u"C:\\h"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // The earlier handle is closed, so this refusal comes from the attributes and not from sharing.
  EXPECT_EQ(Open(u"C:\\h", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const HANDLE again = Open(u"C:\\h", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseHandle(again));
}

// Every attribute a caller may set on Windows is kept in the side table, alone or with the
// others, across a reopen of the world, and none of them reaches the Linux file's own mode or
// extended attributes.
TEST_F(FileTest, EachSettableAttributeIsKeptAndUnseenByTheLinuxFile) {
  // The seven attributes together form the last case, so a stored set is also tried at its
  // fullest.
  constexpr DWORD kAll = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                         FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const struct {
    const char* name;
    DWORD bits;
  } cases[] = {{"readonly", FILE_ATTRIBUTE_READONLY},
               {"hidden", FILE_ATTRIBUTE_HIDDEN},
               {"system", FILE_ATTRIBUTE_SYSTEM},
               {"archive", FILE_ATTRIBUTE_ARCHIVE},
               {"temporary", FILE_ATTRIBUTE_TEMPORARY},
               {"offline", FILE_ATTRIBUTE_OFFLINE},
               {"notindexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
               {"all", kAll}};
  for (const auto& c : cases) {
    Put(c.name, "x");
    // The mode is taken before the attributes are set, because read-only in particular could have
    // been carried out by taking away the file's write permission.
    struct stat before {};
    ASSERT_EQ(lstat((volume_ / c.name).c_str(), &before), 0);
    // The names are ASCII, so widening them character by character gives the right UTF-16.
    const std::u16string path = u"C:\\" + std::u16string(c.name, c.name + strlen(c.name));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.bits)) << c.name;
    EXPECT_EQ(GetFileAttributesW(path.c_str()), c.bits) << c.name;
    struct stat after {};
    ASSERT_EQ(lstat((volume_ / c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    // A null buffer of size 0 asks only for the length of the list of names; 0 means that there
    // are none, and a failed call would give -1.
    EXPECT_EQ(llistxattr((volume_ / c.name).c_str(), nullptr, 0), 0) << c.name;
  }
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  // Checked in a second loop after the reopening, when all rows are in the table together, so one
  // that overwrote another would show.
  for (const auto& c : cases) {
    const std::u16string path = u"C:\\" + std::u16string(c.name, c.name + strlen(c.name));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), c.bits) << c.name;
  }
}

// Each change of the side table goes to its file at once, and costs the same however many rows
// the table holds: it is appended, and the file is written whole only once the appended rows
// outnumber the table's.
TEST_F(FileTest, AttributeChangesAreKeptAtOnceWithoutRewritingTheTable) {
  // The small and the large run obey the same bound, so a cost that grows with the table would
  // show in the second.
  for (const int files : {3, 700}) {
    SCOPED_TRACE(files);
    const std::string folder = "p" + std::to_string(files);
    for (int i = 0; i < files; ++i) Put(folder + "/f" + std::to_string(i), "x");
    const auto name = [&folder](const char* stem, int i) {
      const std::string text = "C:\\" + folder + "\\" + stem + std::to_string(i);
      return std::u16string(text.begin(), text.end());
    };
    // This counter stands for writes of a whole table file; the difference from here leaves out
    // what earlier steps and the other run have cost.
    const uint64_t wholeWrites = W32SimCallCount("save.rename");
    int changes = 0;
    for (int i = 0; i < files; ++i) {
      ASSERT_TRUE(SetFileAttributesW(name("f", i).c_str(), FILE_ATTRIBUTE_HIDDEN));
      ++changes;
    }
    for (int i = 0; i < files; i += 3) {
      ASSERT_TRUE(SetFileAttributesW(name("f", i).c_str(), FILE_ATTRIBUTE_ARCHIVE));
      ++changes;
    }
    for (int i = 1; i < files; i += 3) {
      ASSERT_TRUE(MoveFileW(name("f", i).c_str(), name("m", i).c_str()));
      ++changes;
    }
    // With 3 files there are 3 + 1 + 1 = 5 changes, and at most 1 whole write is allowed. With 700
    // there are 700 + 234 + 233 = 1167, and 1167 / 128 = 9 makes the bound 10. Writing the table
    // whole at each change would need 1167.
    EXPECT_LE(W32SimCallCount("save.rename") - wholeWrites, 1u + changes / 128);
    // Read back as a new process of the world reads it.
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    for (int i = 0; i < files; ++i) {
      // The remainder by 3 tells what happened to a file: 0 was set a second time, 1 was moved, 2
      // was set once. The last change to a file must win, and a moved file must leave nothing
      // under its old name.
      if (i % 3 == 1) {
        EXPECT_EQ(GetFileAttributesW(name("f", i).c_str()), INVALID_FILE_ATTRIBUTES) << i;
        EXPECT_EQ(GetFileAttributesW(name("m", i).c_str()), DWORD{FILE_ATTRIBUTE_HIDDEN}) << i;
      } else {
        const DWORD expected = i % 3 == 0 ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_HIDDEN;
        EXPECT_EQ(GetFileAttributesW(name("f", i).c_str()), expected) << i;
      }
    }
  }
}

// A row cut short where a crash stopped its append is dropped; the rows before it hold.
TEST_F(FileTest, AnAttributeRowCutShortIsDroppedWhenTheWorldOpens) {
  Put("f", "x");
  Put("g", "x");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\g", FILE_ATTRIBUTE_HIDDEN));
  // The table is kept as it stands with only g's row, and every round begins from this copy,
  // whatever the round before appended.
  const std::string table = Read("attributes");
  // The cuts fall in the heading and in the row. The second and the fourth look whole but lack the
  // end of their line; taken as rows they would change the attributes of f or g, which the checks
  // below would notice.
  for (const char* tail : {"[C", "[C]\nfile=0x2 f", "[C]\nnone=g", "[C]\nfile=0x1 g"}) {
    SCOPED_TRACE(tail);
    Write("attributes", table + tail);
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(u"C:\\f"), DWORD{FILE_ATTRIBUTE_ARCHIVE});
    EXPECT_EQ(GetFileAttributesW(u"C:\\g"), DWORD{FILE_ATTRIBUTE_HIDDEN});
    // The next change is appended after the cut and read back whole.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
    // The new row must not run on from the torn text, or it would be lost along with it at the
    // next opening.
    EXPECT_EQ(GetFileAttributesW(u"C:\\f"), DWORD{FILE_ATTRIBUTE_READONLY});
    EXPECT_EQ(GetFileAttributesW(u"C:\\g"), DWORD{FILE_ATTRIBUTE_HIDDEN});
    ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_ARCHIVE));
  }
  // A save of the whole world writes the table as it stands.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\f", FILE_ATTRIBUTE_SYSTEM));
  // All changes so far reached the file by being appended; this writes it through the save of the
  // world, and the result must read the same.
  ASSERT_EQ(W32SimSaveWorld(), ERROR_SUCCESS);
  ASSERT_EQ(W32SimOpenWorld(directory_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(u"C:\\f"), DWORD{FILE_ATTRIBUTE_SYSTEM});
}

TEST_F(FileTest, EntriesAreMadeRemovedAndMovedWithWindowsErrors) {
  Put("f", "x");
  Put("full/child", "y");
  fs::create_directories(volume_ / "empty");
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing and have their paths
    // written in.
    BOOL (*call)();
    DWORD error;  // 0: succeeds
  };
  // The rows share one tree, so the ones that fail come first and must leave it unchanged, and the
  // four that change it come last. D: lies beside C: in the same Linux directory, where a rename
  // could work, yet the move between them must be refused as one across volumes.
  const Case cases[] = {
      {"delete missing", [] { return DeleteFileW(u"C:\\none"); }, ERROR_FILE_NOT_FOUND},
      {"delete in missing", [] { return DeleteFileW(u"C:\\no\\f"); }, ERROR_PATH_NOT_FOUND},
      {"delete directory", [] { return DeleteFileW(u"C:\\empty"); }, ERROR_ACCESS_DENIED},
      {"remove full", [] { return RemoveDirectoryW(u"C:\\full"); }, ERROR_DIR_NOT_EMPTY},
      {"remove file", [] { return RemoveDirectoryW(u"C:\\f"); }, ERROR_DIRECTORY},
      {"remove root", [] { return RemoveDirectoryW(u"C:\\"); }, ERROR_ACCESS_DENIED},
      {"create existing", [] { return CreateDirectoryW(u"C:\\empty", nullptr); },
       ERROR_ALREADY_EXISTS},
      {"create in missing", [] { return CreateDirectoryW(u"C:\\no\\d", nullptr); },
       ERROR_PATH_NOT_FOUND},
      {"move onto existing", [] { return MoveFileW(u"C:\\f", u"C:\\full\\child"); },
       ERROR_ALREADY_EXISTS},
      {"move missing", [] { return MoveFileW(u"C:\\none", u"C:\\g"); }, ERROR_FILE_NOT_FOUND},
      {"move across volumes", [] { return MoveFileW(u"C:\\f", u"D:\\f"); }, ERROR_NOT_SAME_DEVICE},
      {"move changing case", [] { return MoveFileW(u"C:\\f", u"C:\\F"); }, ERROR_SUCCESS},
      {"create", [] { return CreateDirectoryW(u"C:\\new", nullptr); }, ERROR_SUCCESS},
      {"remove empty", [] { return RemoveDirectoryW(u"C:\\Empty"); }, ERROR_SUCCESS},
      {"delete", [] { return DeleteFileW(u"C:\\full\\CHILD"); }, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset so that an expected error has to come from this row's call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(), c.error == ERROR_SUCCESS ? TRUE : FALSE);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // The new spelling folds onto the file being moved. That must not count as an existing target,
  // and the entry must really take the new case on disk.
  EXPECT_TRUE(fs::exists(volume_ / "F"));
  EXPECT_FALSE(fs::exists(volume_ / "f"));
  EXPECT_TRUE(fs::is_directory(volume_ / "new"));
  EXPECT_FALSE(fs::exists(volume_ / "empty"));
  EXPECT_FALSE(fs::exists(volume_ / "full" / "child"));
}

// Every directory of a volume tells names apart by case, so a new directory takes its name as
// given: a case pair is two directories, each with its own entries, where folding would merge
// them into one.
TEST_F(FileTest, NewDirectoriesKeepTheirCaseBesideTheirPair) {
  // Laid from the Linux side in lower case, so each directory made below meets a name that differs
  // from it only in case, or not at all.
  fs::create_directories(volume_ / "pair" / "inner");
  struct Case {
    const char16_t* path;
    DWORD error;  // 0: made
  };
  // A name is refused as existing only where exactly that spelling is there: PAIR is made at first
  // and refused the second time. The row PAIR\inner also needs its parent to be the new directory,
  // because pair has an inner already.
  const Case cases[] = {
      {u"C:\\PAIR", ERROR_SUCCESS},        {u"C:\\Pair", ERROR_SUCCESS},
      {u"C:\\PAIR", ERROR_ALREADY_EXISTS}, {u"C:\\pair\\INNER", ERROR_SUCCESS},
      {u"C:\\PAIR\\inner", ERROR_SUCCESS}, {u"C:\\pair\\inner", ERROR_ALREADY_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.path)));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateDirectoryW(c.path, nullptr), c.error == ERROR_SUCCESS ? TRUE : FALSE);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  for (const char* made : {"pair/inner", "pair/INNER", "PAIR/inner", "Pair"}) {
    EXPECT_TRUE(fs::is_directory(volume_ / made)) << made;
  }
  // A file opened with POSIX semantics goes into the directory of exactly its name.
  const HANDLE file = Open(u"C:\\PAIR\\inner\\f", GENERIC_WRITE, 0, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_POSIX_SEMANTICS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(fs::exists(volume_ / "PAIR" / "inner" / "f"));
  // The lower-case directory is still empty, so the path was not folded onto it on the way.
  EXPECT_TRUE(fs::is_empty(volume_ / "pair" / "inner"));
}

TEST_F(FileTest, SearchesMatchPatternsAndReportEntries) {
  Put("dir/a.txt", "12345");
  Put("dir/B.TXT", "");
  Put("dir/c.log", "");
  fs::create_directories(volume_ / "dir" / "sub");
  fs::create_directories(volume_ / "dots");
  // What is no file, directory or link is found as a device.
  fs::create_directories(volume_ / "special");
  // A pipe is neither file nor directory; a search must report it without opening it.
  ASSERT_EQ(mkfifo((volume_ / "special" / "pipe").c_str(), 0600), 0);
  struct Case {
    const char16_t* pattern;
    std::vector<std::u16string> names;  // in any order; empty: none found
    DWORD error;
  };
  // The search of the root lists no dot entries, while one of an empty folder finds just these
  // two. A pattern that matches nothing in a folder that exists gives ERROR_FILE_NOT_FOUND, and
  // one in a missing folder ERROR_PATH_NOT_FOUND. A match folds case but the name comes back as
  // the volume holds it.
  const Case cases[] = {
      {u"C:\\dir\\*", {u".", u"..", u"a.txt", u"B.TXT", u"c.log", u"sub"}, ERROR_SUCCESS},
      {u"C:\\DIR\\*.txt", {u"a.txt", u"B.TXT"}, ERROR_SUCCESS},
      {u"C:\\dir\\?.log", {u"c.log"}, ERROR_SUCCESS},
      {u"C:\\dir\\a.TXT", {u"a.txt"}, ERROR_SUCCESS},
      // A name without wildcards is the one entry of that name, in the case it has or not.
      {u"C:\\dir\\a.txt", {u"a.txt"}, ERROR_SUCCESS},
      {u"C:\\dir\\b.txt", {u"B.TXT"}, ERROR_SUCCESS},
      {u"C:\\DIR\\sub", {u"sub"}, ERROR_SUCCESS},
      {u"C:\\special\\pipe", {u"pipe"}, ERROR_SUCCESS},
      {u"C:\\dir\\none.txt", {}, ERROR_FILE_NOT_FOUND},
      {u"C:\\dots\\*", {u".", u".."}, ERROR_SUCCESS},
      {u"C:\\special\\*", {u".", u"..", u"pipe"}, ERROR_SUCCESS},
      {u"C:\\*", {u"dir", u"dots", u"special"}, ERROR_SUCCESS},
      {u"C:\\dir\\*.exe", {}, ERROR_FILE_NOT_FOUND},
      {u"C:\\none\\*", {}, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(std::u16string(c.pattern)).string());
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(c.pattern, &found);
    if (c.names.empty()) {
      EXPECT_EQ(search, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      // A search that failed to start has no handle to go on with or to close.
      continue;
    }
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> names;
    // The first call has already delivered an entry, so the body runs before the next one is asked
    // for.
    do {
      names.emplace_back(found.cFileName);
      if (names.back() == u"a.txt") {
        EXPECT_EQ(found.nFileSizeLow, 5u);
        EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
      }
      if (names.back() == u"sub" || names.back() == u".") {
        EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
      }
      if (names.back() == u"pipe") {
        EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DEVICE);
      }
    } while (FindNextFileW(search, &found));
    // This error marks the regular end of a search; any other would mean that the loop stopped too
    // early. It is read before FindClose can replace it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    // The order of the entries is not promised, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::u16string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

TEST_F(FileTest, DirectoriesAndExpansionsComeFromTheWorld) {
  WCHAR buffer[64];
  // The variable holds C:\Temp and the call adds the closing backslash; the 8 units returned leave
  // out the terminator.
  EXPECT_EQ(GetTempPathW(64, buffer), 8u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Temp\\");
  // Eight units hold the text but not its terminator, so the call returns the 9 it needs.
  EXPECT_EQ(GetTempPathW(8, buffer), 9u);  // with its terminator
  // The environment of the fixture sets no Windows folder, so this is the world's default. It has
  // no closing backslash.
  EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 10u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Windows");
  struct Case {
    const char16_t* source;
    const char16_t* expanded;
  };
  // Variable names fold case, and one that is not set stays with its percent signs. In %%temp% the
  // first sign opens no name and is kept, and the second opens temp, which gives % followed by
  // C:\Temp.
  const Case cases[] = {
      {u"%TOOLS%\\bin", u"C:\\Tools\\bin"},
      {u"%unset%\\x", u"%unset%\\x"},
      {u"100%", u"100%"},
      {u"%%temp%", u"%C:\\Temp"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    const std::u16string expanded = c.expanded;
    // This call counts the terminator in its result, unlike the two directory calls above; an
    // empty source gives 1.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.source, buffer, 64), expanded.size() + 1);
    EXPECT_EQ(std::u16string(buffer), expanded);
    buffer[0] = u'#';
    // The size offered is short by the terminator alone, which for the empty text means 0.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.source, buffer, static_cast<DWORD>(expanded.size())),
              expanded.size() + 1);
    EXPECT_EQ(buffer[0], u'#');  // not written where it does not fit
  }
}

TEST_F(FileTest, DeviceControlsAnswerFromTheWorldsDevices) {
  Open(
      {{"devices", "[\\\\.\\Tape0]\ncontrol.0x70000=abcdef\nerror.0x2D1400=0x15\nerror.0x10=0\n"}});
  Put("f", "x");
  // The device is found in another case than the world's text uses, and it needs no data access to
  // be opened for controls.
  const HANDLE device = Open(u"\\\\.\\TAPE0", 0, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD code;
    DWORD size;
    BOOL result;
    DWORD error;
    DWORD returned;
  };
  // The answer is the 6 bytes of "abcdef": a buffer of exactly 6 is enough and one of 5 gets
  // nothing. 0x15 is 21, ERROR_NOT_READY. A code listed with error 0 still fails but reports
  // ERROR_SUCCESS, and a code that is not listed is an invalid function.
  const Case cases[] = {
      {0x70000, 16, TRUE, ERROR_SUCCESS, 6},
      {0x70000, 6, TRUE, ERROR_SUCCESS, 6},
      {0x70000, 5, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
      {0x2D1400, 16, FALSE, ERROR_NOT_READY, 0},
      {0x10, 16, FALSE, ERROR_SUCCESS, 0},
      {0x99, 16, FALSE, ERROR_INVALID_FUNCTION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    char out[16] = {};
    // The count begins with a value no row expects, so a failing control must set it to 0 itself.
    DWORD returned = 99;
    // The row that expects ERROR_SUCCESS on failure proves something only if another value stood
    // there before the call.
    SetLastError(0x1234);
    EXPECT_EQ(DeviceIoControl(device, c.code, nullptr, 0, out, c.size, &returned, nullptr),
              c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(returned, c.returned);
    if (c.result) {
      EXPECT_EQ(std::string(out, returned), "abcdef");
    }
  }
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_EQ(Open(u"\\\\.\\Tape1", 0, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const HANDLE file = Open(u"C:\\f", GENERIC_READ, 0, OPEN_EXISTING);
  DWORD returned = 0;
  // The code is one the device answers, but controls belong to the device they are listed under,
  // and a file on a volume has none.
  EXPECT_FALSE(DeviceIoControl(file, 0x70000, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileTest, FinalPathsNameEntriesAsTheVolumeHoldsThem) {
  Put("Dir/File.txt", "x");
  Put("Dir/Sub/Deep/File.txt", "x");
  // The second spelling differs in every folder, so each part of the path must be given back as
  // the volume holds it and not as it was asked for.
  for (const char16_t* asked : {u"C:\\Dir\\Sub\\Deep\\File.txt", u"c:\\dir\\SUB\\deep\\FILE.txt"}) {
    SCOPED_TRACE(fs::path(std::u16string(asked)).string());
    const HANDLE deep = Open(asked, GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(deep, INVALID_HANDLE_VALUE);
    WCHAR named[64];
    const std::u16string held = u"\\\\?\\C:\\Dir\\Sub\\Deep\\File.txt";
    // When the path fits, the length comes back without the terminator.
    EXPECT_EQ(GetFinalPathNameByHandleW(deep, named, 64, VOLUME_NAME_DOS), held.size());
    EXPECT_EQ(std::u16string(named), held);
    EXPECT_TRUE(CloseHandle(deep));
  }
  const HANDLE file = Open(u"c:\\DIR\\file.TXT", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WCHAR path[64];
  const std::u16string full = u"\\\\?\\C:\\Dir\\File.txt";
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, 64, VOLUME_NAME_DOS), full.size());
  EXPECT_EQ(std::u16string(path), full);
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, 64, VOLUME_NAME_NONE), 13u);
  EXPECT_EQ(std::u16string(path), u"\\Dir\\File.txt");
  // The buffer has room for the text but not for the terminator, so the result is the size needed
  // with it, one more than the length of a path that fits.
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, static_cast<DWORD>(full.size()), 0),
            full.size() + 1);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, 64, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// An open that does not ask for the link itself follows it, chain and all, and its handle names
// the target; one leading off the volumes, above a root, to nothing or round in a loop fails.
TEST_F(FileTest, LinksOpenAtTheirTargetUnlessAskedForThemselves) {
  Put("Dir/File.txt", "x");
  fs::create_directories(fs::path(directory_) / "volumes" / "d" / "Sub");
  std::ofstream(fs::path(directory_) / "volumes" / "d" / "Sub" / "g") << "g";
  fs::create_directories(volume_ / "Links");
  // A relative target counts from the folder that holds the link, so this one goes up from Links
  // and down into Dir.
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\file", u"..\\Dir\\File.txt", 0));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\dir", u"D:\\Sub", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\chain", u"file", 0));
  // From Links one step up is the root of the volume, which is still a place on it; the link named
  // above goes one step further and so has no target.
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\root", u"..", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\dangling", u"missing", 0));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\above", u"..\\..\\Dir", 0));
  ASSERT_TRUE(CreateSymbolicLinkW(u"C:\\Links\\loop", u"loop", 0));
  // Made on the Linux side because its target is a Linux path that no drive stands for.
  fs::create_symlink("/etc/hostname", volume_ / "Links" / "out");
  struct Case {
    const char16_t* path;
    DWORD flags;
    DWORD error;
    const char16_t* final;
  };
  // The chain passes through the link named file and must end at File.txt itself. With
  // FILE_FLAG_OPEN_REPARSE_POINT the same link is opened in place and keeps its own name. The
  // directory links need backup semantics, as the folders they lead to do.
  const Case cases[] = {
      {u"C:\\Links\\file", 0, ERROR_SUCCESS, u"\\\\?\\C:\\Dir\\File.txt"},
      {u"C:\\links\\CHAIN", 0, ERROR_SUCCESS, u"\\\\?\\C:\\Dir\\File.txt"},
      {u"C:\\Links\\dir", FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS, u"\\\\?\\D:\\Sub"},
      {u"C:\\Links\\root", FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS, u"\\\\?\\C:\\"},
      {u"C:\\Links\\file", FILE_FLAG_OPEN_REPARSE_POINT, ERROR_SUCCESS, u"\\\\?\\C:\\Links\\file"},
      {u"C:\\Links\\dangling", 0, ERROR_FILE_NOT_FOUND, nullptr},
      {u"C:\\Links\\above", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {u"C:\\Links\\out", 0, ERROR_PATH_NOT_FOUND, nullptr},
      {u"C:\\Links\\loop", 0, ERROR_CANT_RESOLVE_FILENAME, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << fs::path(std::u16string(c.path)).string());
    const HANDLE file = Open(c.path, 0, FILE_SHARE_READ, OPEN_EXISTING, c.flags);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    WCHAR path[64] = {};
    EXPECT_NE(GetFinalPathNameByHandleW(file, path, 64, VOLUME_NAME_DOS), 0u);
    EXPECT_EQ(std::u16string(path), c.final);
    EXPECT_TRUE(CloseHandle(file));
  }
  // The followed file's data are the target's.
  const HANDLE file = Open(u"C:\\Links\\chain", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char bytes[4] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, bytes, sizeof bytes, &read, nullptr));
  EXPECT_EQ(std::string(bytes, read), "x");
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileTest, HandlesReportTheirEntryAndDirectoriesAreCaseSensitive) {
  Put("Dir/File.txt", "12345");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\File.txt", FILE_ATTRIBUTE_HIDDEN));
  const HANDLE file = Open(u"C:\\dir\\file.txt", GENERIC_READ, 0, OPEN_EXISTING);
  // The folder is opened without data access, since its handle serves only to ask for information.
  const HANDLE directory =
      Open(u"C:\\DIR", 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(directory, INVALID_HANDLE_VALUE);
  // A directory opens only with backup semantics.
  EXPECT_EQ(Open(u"C:\\Dir", 0, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The value starts as 7 so that neither expected answer, the flag for the directory or 0 for the
  // file, can be a leftover.
  FILE_CASE_SENSITIVE_INFO caseInfo{7};
  ASSERT_TRUE(
      GetFileInformationByHandleEx(directory, FileCaseSensitiveInfo, &caseInfo, sizeof caseInfo));
  EXPECT_EQ(caseInfo.Flags, FILE_CS_FLAG_CASE_SENSITIVE_DIR);
  ASSERT_TRUE(
      GetFileInformationByHandleEx(file, FileCaseSensitiveInfo, &caseInfo, sizeof caseInfo));
  EXPECT_EQ(caseInfo.Flags, 0u);
  FILE_BASIC_INFO basic{};
  ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
  // The attributes set by path are the ones reported through the handle, although it was opened
  // under another spelling.
  EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_HIDDEN);
  // The time counts steps of 100 nanoseconds from 1601; a time passed on as Unix seconds or
  // nanoseconds from 1970 without that shift would be wrong, and small ones fail here.
  EXPECT_GT(basic.LastWriteTime.QuadPart, 116444736000000000LL);  // after 1970
  ASSERT_TRUE(GetFileInformationByHandleEx(directory, FileBasicInfo, &basic, sizeof basic));
  EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FILE_STANDARD_INFO standard{};
  ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
  EXPECT_EQ(standard.NumberOfLinks, 1u);
  EXPECT_EQ(standard.Directory, 0);
  ASSERT_TRUE(
      GetFileInformationByHandleEx(directory, FileStandardInfo, &standard, sizeof standard));
  EXPECT_EQ(standard.Directory, 1);

  struct Refused {
    int32_t informationClass;
    DWORD size;
    DWORD error;
  };
  // A buffer one byte too small, one of no size and one of 2 bytes are each refused by length. In
  // the last row the size is ample, so it is the class that is refused.
  const Refused refused[] = {{FileBasicInfo, sizeof basic - 1, ERROR_BAD_LENGTH},
                             {FileStandardInfo, 0, ERROR_BAD_LENGTH},
                             {FileCaseSensitiveInfo, 2, ERROR_BAD_LENGTH},
                             {9, sizeof basic, ERROR_INVALID_PARAMETER}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.informationClass);
    EXPECT_FALSE(GetFileInformationByHandleEx(file, r.informationClass, &basic, r.size));
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(directory));
  EXPECT_FALSE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, AHandlesInformationNamesItsEntryByVolumeAndIndex) {
  Put("Dir/File.txt", "12345");
  // A hard link is a second name of the same file and not a link to be followed, so both names
  // must lead to one identity.
  fs::create_hard_link(volume_ / "Dir" / "File.txt", volume_ / "Dir" / "Second.txt");
  Put("Dir/Other.txt", "");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\File.txt", FILE_ATTRIBUTE_READONLY));
  const char16_t* paths[] = {u"C:\\Dir\\File.txt", u"C:\\Dir\\Second.txt", u"C:\\Dir\\Other.txt",
                             u"C:\\Dir"};
  BY_HANDLE_FILE_INFORMATION information[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    // Backup semantics let the same open serve for the folder in the list; it makes no difference
    // to the files.
    const HANDLE handle =
        Open(paths[i], 0, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information[i]));
    EXPECT_TRUE(CloseHandle(handle));
  }
  // The index comes in two halves of 32 bits. Comparing only the low one could take two different
  // files for the same.
  auto index = [](const BY_HANDLE_FILE_INFORMATION& one) {
    return (uint64_t{one.nFileIndexHigh} << 32) | one.nFileIndexLow;
  };
  // Two names of one file share volume and index; another file, or a folder, does not.
  DWORD serial = 0;
  // The serial number seen through a handle has to agree with the one the volume itself reports.
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  for (const BY_HANDLE_FILE_INFORMATION& one : information) {
    EXPECT_EQ(one.dwVolumeSerialNumber, serial);
  }
  EXPECT_EQ(index(information[0]), index(information[1]));
  EXPECT_NE(index(information[0]), index(information[2]));
  EXPECT_NE(index(information[0]), index(information[3]));
  // File.txt and Second.txt make two links; the size beneath is that of the shared content.
  EXPECT_EQ(information[0].nNumberOfLinks, 2u);
  EXPECT_EQ(information[0].nFileSizeLow, 5u);
  EXPECT_EQ(information[0].nFileSizeHigh, 0u);
  EXPECT_EQ(information[0].dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(information[3].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // A folder reports no size, whatever its Linux directory occupies.
  EXPECT_EQ(information[3].nFileSizeLow, 0u);
  EXPECT_GT((uint64_t{information[2].ftLastWriteTime.dwHighDateTime} << 32) |
                information[2].ftLastWriteTime.dwLowDateTime,
            116444736000000000u);  // after 1970
  BY_HANDLE_FILE_INFORMATION unused{};
  EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &unused));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// An ASCII text of UTF-16 units, for the failure messages.
std::string Narrow(const char16_t* text) {
  std::string out;
  // Each unit is cut to one byte, which loses nothing as long as the text is ASCII.
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

TEST_F(FileTest, NamesMatchShellSpecs) {
  struct Case {
    const char16_t* name;
    const char16_t* pattern;
    bool matches;
  };
  // The pattern *.* also matches a name without a dot, and a question mark stands for exactly one
  // character, so fle.txt fails f?le.*. For abcabd the star in *ab? must give up the first ab and
  // try the second. A semicolon separates patterns, and a space after it is skipped. The last row
  // has many stars and no match, where trying every split again would take very long.
  const Case cases[] = {
      {u"file.txt", u"*", true},
      {u"file.txt", u"*.txt", true},
      {u"FILE.TXT", u"*.txt", true},
      {u"file.txt", u"*.dat", false},
      {u"file", u"*.*", true},
      {u"file.txt", u"f?le.*", true},
      {u"fle.txt", u"f?le.*", false},
      {u"a.b.c", u"*.c", true},
      {u"abcabd", u"*ab?", true},
      {u"abc", u"abc*", true},
      {u"abc", u"abcd", false},
      {u"x.dat", u"*.txt;*.dat", true},
      {u"x.dat", u"*.txt; *.dat", true},
      {u"x.bin", u"*.txt;*.dat", false},
      {u"anything", u"", false},
      {u"", u"*", true},
      {u"aaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatchSpecW(c.name, c.pattern) != FALSE, c.matches)
        << Narrow(c.name) << " against " << Narrow(c.pattern);
  }
  // A null name is no match, even for the pattern that matches the empty name.
  EXPECT_FALSE(PathMatchSpecW(nullptr, u"*"));
}

TEST_F(FileTest, VersionRecordsAndFaultsComeFromTheWorld) {
  Open({{"versions", "[C:\\Windows\\tool.dll]\nfixed=\\xBD\\x04\\xEF\\xFEabcd\n"}});
  // The value 7 shows that the call writes 0 into the handle.
  DWORD handle = 7;
  // The record is found under another spelling of the path, and no such file has to exist on the
  // volume. The 12 bytes are the 8 of the record and 4 more.
  const DWORD size = GetFileVersionInfoSizeW(u"c:\\windows\\TOOL.DLL", &handle);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(handle, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\Windows\\tool.dll", 0, size, block.data()));
  EXPECT_FALSE(GetFileVersionInfoW(u"C:\\Windows\\tool.dll", 0, size - 1, block.data()));
  LPVOID fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &fixed, &length));
  // Four escaped bytes and the letters abcd make 8. The expected literal below is split in two, or
  // the hex escape would swallow the letters after it.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::memcmp(fixed,
                        "\xBD\x04\xEF\xFE"
                        "abcd",
                        8),
            0);
  // The record holds only the fixed part, so a query for the strings finds nothing.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo", &fixed, &length));
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\other.dll", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  // The fixture's Open goes through CreateFileW, so the next open meets the fault.
  W32SimFailCalls("CreateFileW", 1, ERROR_NOT_READY);
  EXPECT_EQ(Open(u"C:\\f", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  // The fault ends the call before the file is created, which is why CREATE_NEW can succeed on the
  // same name next.
  EXPECT_FALSE(fs::exists(volume_ / "f"));
  const HANDLE file = Open(u"C:\\f", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // The call that failed by the fault is counted like the one that went through.
  EXPECT_EQ(W32SimCallCount("CreateFileW"), 2u);
  EXPECT_TRUE(CloseHandle(file));
}

}  // namespace

namespace {

// The Windows build's kernel names its own folders by this machine's paths; the Windows path
// of such a place is its volume's, never one of a drive whose directory the world refuses.
TEST_F(FileTest, APlaceBeneathAVolumesDirectoryIsNamedOnThatVolume) {
  Put("tree/temp/old", "x");
  // Links in the path of the test's own directory are resolved first, so the rows contain only the
  // links this test lays.
  const fs::path world = fs::canonical(directory_);
  // Links at a path's end are named themselves, wherever they lead.
  fs::create_symlink(world / "volumes/c/tree/temp/old", world / "volumes/c/tree/link");
  // This link leads into the directory that drive E names, a volume the world refuses.
  fs::create_symlink("/tmp", world / "volumes/c/tree/outside");
  fs::create_directory_symlink("temp", world / "volumes/c/tree/inner");
  // A link beneath no volume that leads onto one is followed until the path is on it.
  fs::create_directory_symlink(world / "volumes/c/tree", world / "onto");
  // The place need not exist: Application.evtx is never made here. Dots in the Linux path are
  // resolved, unlike in a Windows path, and a closing slash is dropped. A byte that is not UTF-8
  // is mapped as in any other name, so 0xff becomes U+DCFF.
  const struct {
    std::string host;
    DWORD error;
    std::u16string windows;
  } cases[] = {
      {(world / "volumes/c").string(), ERROR_SUCCESS, u"C:\\"},
      {(world / "volumes/c/tree/temp/Application.evtx").string(), ERROR_SUCCESS,
       u"C:\\tree\\temp\\Application.evtx"},
      {(world / "volumes/c/tree/./temp/../temp/old").string(), ERROR_SUCCESS,
       u"C:\\tree\\temp\\old"},
      {(world / "volumes/d/a\xff").string(), ERROR_SUCCESS, u"D:\\a\xdcff"},
      {(world / "volumes/c/tree/link").string(), ERROR_SUCCESS, u"C:\\tree\\link"},
      {(world / "volumes/c/tree/outside").string(), ERROR_SUCCESS, u"C:\\tree\\outside"},
      {(world / "volumes/c/tree/temp/").string(), ERROR_SUCCESS, u"C:\\tree\\temp"},
      // A link on the way is named too: the path is the link's on its volume, never the place
      // it leads to, inside the volume or out of every one.
      {(world / "volumes/c/tree/outside/file").string(), ERROR_SUCCESS, u"C:\\tree\\outside\\file"},
      {(world / "volumes/c/tree/inner/old").string(), ERROR_SUCCESS, u"C:\\tree\\inner\\old"},
      {(world / "onto/temp/old").string(), ERROR_SUCCESS, u"C:\\tree\\temp\\old"},
      {(world / "onto").string(), ERROR_PATH_NOT_FOUND, u""},
      // A sibling whose name begins with the volume's is beneath no volume.
      {(world / "volumes/cc/file").string(), ERROR_PATH_NOT_FOUND, u""},
      {(world / "volumes").string(), ERROR_PATH_NOT_FOUND, u""},
      // E: names /tmp itself, which the world refuses as a volume.
      {"/tmp/file", ERROR_PATH_NOT_FOUND, u""},
      // Not this machine's path: refused, the buffer untouched.
      {"volumes/c/file", ERROR_INVALID_PARAMETER, u"unchanged"},
  };
  for (const auto& c : cases) {
    // The buffer starts with a text so that two failures can be told apart: a place on no volume
    // empties it, and an invalid argument leaves it alone.
    WCHAR buffer[MAX_PATH] = u"unchanged";
    EXPECT_EQ(W32SimWindowsPathOf(c.host.c_str(), buffer, MAX_PATH), c.error) << c.host;
    EXPECT_EQ(std::u16string(buffer), c.windows) << c.host;
  }
}

TEST_F(FileTest, AWindowsPathOfAPlaceThatDoesNotFitLeavesTheBufferEmpty) {
  const std::string host = (fs::canonical(directory_) / "volumes/c/tree").string();
  const struct {
    DWORD units;
    DWORD error;
    std::u16string windows;
  } cases[] = {
      {8, ERROR_SUCCESS, u"C:\\tree"},
      {7, ERROR_INSUFFICIENT_BUFFER, u""},
      {1, ERROR_INSUFFICIENT_BUFFER, u""},
  };
  for (const auto& c : cases) {
    // The real buffer is larger than the sizes named to the call, so its earlier text is whole
    // before each row and must be gone after a failure.
    WCHAR buffer[16] = u"unchanged";
    EXPECT_EQ(W32SimWindowsPathOf(host.c_str(), buffer, c.units), c.error) << c.units;
    EXPECT_EQ(std::u16string(buffer), c.windows) << c.units;
  }
}

}  // namespace
