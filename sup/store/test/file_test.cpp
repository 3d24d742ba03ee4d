// Tests of the file layer: FILE handles (open flags, positioned transfers with 64-bit offsets,
// locks, delete on close, remote files, the writing-back of sequential files), whole-file
// replacement, entries by path, secure erasing, the wildcard match, searches, walks and tree
// deletion.
#include "sup/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "file_int.h"
#include "osuxcall_int.h"
#include "sup/status.h"
#include "syscall_faults.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using file_fixture::FileLayerTest;
using file_fixture::ReadFile;
using file_fixture::WriteFile;

// An offset whose high half is set and whose low half is small.
constexpr uint64_t kFar = (uint64_t{1} << 32) + 0x1000;

// Splits a 64-bit number into the two 32-bit halves the 64-bit calls take. kFar, 0x100001000,
// becomes low 0x1000 and high 1, so code that drops the high half ends up at a small but different
// offset instead of failing by chance.
SVC_QWORD Qword(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// The inverse of Qword. The high half is widened before the shift, because shifting a 32-bit value
// by 32 bits is undefined.
uint64_t Value(const SVC_QWORD& quantity) {
  return (static_cast<uint64_t>(quantity.high) << 32) | quantity.low;
}

// Names of the direct children only; nothing below them is visited. The set makes comparisons
// independent of the order in which the directory lists its entries, and comparing the whole set
// also shows files that should not be there, such as a leftover temporary.
std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Base of the tests that need a folder: the leaf names used in the tests are resolved against
// folder_, so the paths passed with PATH_MAP_NONE are complete ones.
class FileTest : public FileLayerTest {
 protected:
  std::string Path(const std::string& leaf) const { return folder_ / leaf; }

  // Opens by full path and reports a failure without ending the test, since gtest's ASSERT macros
  // cannot be used in a function that returns a value. After a failed open the result is whatever
  // the call left in the handle, which is why callers check it against 0 before going on.
  SVC_HANDLE Open(const std::string& leaf, uint32_t flags) {
    SVC_HANDLE file = 0;
    EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, Path(leaf).c_str(), flags, &file), SVC_OK) << leaf;
    return file;
  }
};

TEST_F(FileTest, ShortReadsAndWrites) {
  SVC_HANDLE file = Open("data", SVC_OPEN_CREATE);
  ASSERT_NE(file, 0u);
  ASSERT_EQ(SvcWriteFile(file, 0, 10, "0123456789"), SVC_OK);
  char buffer[100] = {};
  // The file holds 10 bytes and 100 are asked for. The plain read treats anything less than the
  // full count as an error, while the Ex form below succeeds and reports how much it got.
  EXPECT_EQ(SvcReadFile(file, 0, 100, buffer), SVC_SHORT_READ);
  // The count goes both ways: the bytes wanted on the way in, the bytes transferred on the way
  // out. It therefore has to be set again before each call.
  uint32_t count = 100;
  ASSERT_EQ(SvcReadFileEx(file, 0, &count, buffer), SVC_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(std::string(buffer, count), "0123456789");
  ASSERT_EQ(SvcReadFile(file, 4, 3, buffer), SVC_OK);
  EXPECT_EQ(std::string(buffer, 3), "456");
  // Offset 10 is exactly the file's length. The Ex form answers with success and a count of 0, so
  // a reading loop must stop on the count and not wait for an error.
  count = 10;
  ASSERT_EQ(SvcReadFileEx(file, 10, &count, buffer), SVC_OK);
  EXPECT_EQ(count, 0u) << "end of file";
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
}

TEST_F(FileTest, OffsetsBeyondFourGibibytes) {
  SVC_HANDLE file = Open("sparse", SVC_OPEN_CREATE);
  ASSERT_NE(file, 0u);
  // The file gets three bytes just past 4 GiB and nothing before them, so its length is kFar + 3
  // while the space in front is a hole that reads as zeros.
  SVC_QWORD far = Qword(kFar);
  ASSERT_EQ(SvcWriteFile64(file, &far, 3, "xyz"), SVC_OK);
  SVC_QWORD length{};
  ASSERT_EQ(SvcGetFileLength64(file, &length), SVC_OK);
  EXPECT_EQ(Value(length), kFar + 3);
  uint32_t low = 0;
  // The 32-bit length call succeeds on a file it cannot describe: 0x100001003 comes back as
  // 0x1003, with no sign that the high half is missing.
  ASSERT_EQ(SvcGetFileLength(file, &low), SVC_OK);
  EXPECT_EQ(low, 0x1003u) << "the low half";
  char buffer[3];
  ASSERT_EQ(SvcReadFile64(file, &far, 3, buffer), SVC_OK);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  // The buffer still starts with 'x' from the read before, so a zero here proves that this read
  // fetched the byte at offset 0 from the hole.
  ASSERT_EQ(SvcReadFile(file, 0, 1, buffer), SVC_OK);
  EXPECT_EQ(buffer[0], 0) << "a 32-bit offset of 0 is not the low half of the 64-bit one";
  // The top bit makes the offset negative once it is taken as a signed 64-bit file offset. Both
  // directions must refuse it instead of transferring anything.
  SVC_QWORD negative = Qword(uint64_t{1} << 63);
  uint32_t count = 1;
  EXPECT_EQ(SvcReadFile64Ex(file, &negative, &count, buffer), SVC_SEEK_FAILED);
  EXPECT_EQ(SvcWriteFile64Ex(file, &negative, &count, buffer), SVC_SEEK_FAILED);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
}

TEST_F(FileTest, CallCounters) {
  SVC_HANDLE file = Open("counted", SVC_OPEN_CREATE);
  ASSERT_NE(file, 0u);
  char byte = 'x';
  // The counters count calls, not bytes, and the 32-bit and 64-bit forms share them: three writes
  // here, then one 64-bit read and one short read, which give 2 reads and 3 writes. The short read
  // counts although it returns an error.
  for (uint32_t offset = 0; offset < 3; ++offset)
    ASSERT_EQ(SvcWriteFile(file, offset, 1, &byte), SVC_OK);
  SVC_QWORD zero{};
  ASSERT_EQ(SvcReadFile64(file, &zero, 1, &byte), SVC_OK);
  EXPECT_EQ(SvcReadFile(file, 100, 1, &byte), SVC_SHORT_READ);
  uint32_t reads = 0;
  uint32_t writes = 0;
  ASSERT_EQ(SvcGetFileInfo(file, &reads, &writes), SVC_OK);
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(writes, 3u);
  // Both results are optional; a caller may pass null for either.
  EXPECT_EQ(SvcGetFileInfo(file, nullptr, nullptr), SVC_OK);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
}

// One row of the table in OpenFlags. The status decides whether the rest is looked at, and a null
// content stands for a handle that must refuse to write.
struct OpenCase {
  const char* name;
  uint32_t flags;
  bool exists;        // the file is there before the open, holding "old"
  uint32_t status;    // of the open
  const char* after;  // content after writing "new" at 0 (null: writing must fail)
};

TEST_F(FileTest, OpenFlags) {
  const OpenCase cases[] = {
      {"read missing", SVC_OPEN_READ, false, SVC_OS_NO_ENTRY, nullptr},
      {"read", SVC_OPEN_READ, true, SVC_OK, nullptr},
      {"write", SVC_OPEN_WRITE, true, SVC_OK, "new"},
      {"read-write", 0x803, true, SVC_OK, "new"},
      {"access 0", 0, true, SVC_OK, "new"},
      {"create missing", SVC_OPEN_CREATE, false, SVC_OK, "new"},
      {"create keeps", SVC_OPEN_CREATE | SVC_OPEN_READ, true, SVC_OK, nullptr},
      {"truncate", SVC_OPEN_CREATE_TRUNCATE | SVC_OPEN_READ, true, SVC_OK, nullptr},
      {"truncate missing", SVC_OPEN_CREATE_TRUNCATE, false, SVC_OK, "new"},
      {"copy target", 0x86F, true, SVC_OK, "new"},
      {"unbuffered", SVC_OPEN_UNBUFFERED | SVC_OPEN_CREATE, false, SVC_OK, "new"},
  };
  // Each case uses a file named after itself, so no row sees what an earlier one left behind.
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    if (c.exists) WriteFile(path, "old");
    SVC_HANDLE file = 0;
    ASSERT_EQ(SvcOpenFile(PATH_MAP_NONE, path.c_str(), c.flags, &file), c.status);
    // A refused open must clear the handle and must not create the file as a side effect, which is
    // why the missing file is looked for again.
    if (c.status != SVC_OK) {
      EXPECT_EQ(file, 0u);
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    // "new" is as long as "old", so the written content looks the same whether or not the open
    // emptied the file. What the open itself did to the old content is seen only in the rows
    // opened for reading, where this write fails and the checks further down find "" or "old".
    uint32_t written = SvcWriteFile(file, 0, 3, "new");
    EXPECT_EQ(SvcCloseFile(file), SVC_OK);
    if (c.after == nullptr) {
      EXPECT_NE(written, SVC_OK);
    } else {
      EXPECT_EQ(written, SVC_OK);
      EXPECT_EQ(ReadFile(path), c.after);
    }
    if ((c.flags & SVC_OPEN_CREATE_TRUNCATE) != 0 && c.after == nullptr) {
      EXPECT_EQ(ReadFile(path), "");
    }
    if (c.flags == (SVC_OPEN_CREATE | SVC_OPEN_READ)) {
      EXPECT_EQ(ReadFile(path), "old");
    }
    // A file the open had to create is readable and writable by its owner and by nobody else. Rows
    // whose file was there before are left out, as their permissions come from the test's own
    // WriteFile.
    if (!c.exists) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_EQ(FileHandleCount(), 0u);
}

TEST_F(FileTest, FailedOpenLeavesNoHandle) {
  // The handle starts as 1 so that finding 0 afterwards proves the failed call cleared it.
  SVC_HANDLE file = 1;
  EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, Path("missing/file").c_str(), SVC_OPEN_CREATE, &file),
            SVC_OS_NO_ENTRY);
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(SvcOpenFile(40, "file", SVC_OPEN_CREATE, &file), SVC_BAD_ARGUMENT) << "unset map";
  EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, nullptr, SVC_OPEN_READ, &file), SVC_BAD_ARGUMENT);
  EXPECT_EQ(FileHandleCount(), 0u);
}

TEST_F(FileTest, OpenResolvesThePathMap) {
  // Binds map 40 to the test's folder, so the relative name "mapped" below must end up in it.
  // FailedOpenLeavesNoHandle uses the same number unbound and expects SVC_BAD_ARGUMENT, so a
  // binding must not outlast its test.
  ASSERT_EQ(SvcSetPathMap(40, folder_.path().c_str()), SVC_OK);
  SVC_HANDLE file = 0;
  ASSERT_EQ(SvcOpenFile(40, "mapped", SVC_OPEN_CREATE, &file), SVC_OK);
  ASSERT_EQ(SvcWriteFile(file, 0, 2, "ok"), SVC_OK);
  SVC_HANDLE_INFO info{};
  ASSERT_EQ(SvcGetHandleInfo(HANDLE_TYPE_FILE, file, &info), SVC_OK);
  EXPECT_NE(std::string(info.description).find("mapped"), std::string::npos)
      << "the handle is named after the path: " << info.description;
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  EXPECT_EQ(ReadFile(Path("mapped")), "ok");
}

// Flags of two opens of the same file, the first still open during the second, and the status the
// second must return.
struct LockCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  uint32_t status;
};

TEST_F(FileTest, LocksNeverWait) {
  WriteFile(Path("locked"), "x");
  // The rows show the rules: two readers share a lock, a writer shares with nobody, and an open
  // without SVC_OPEN_LOCK is not held back by an exclusive lock. The lock binds only those who ask
  // for one, and a conflict is reported at once as SVC_ACCESS_DENIED.
  const LockCase cases[] = {
      {"exclusive twice", SVC_OPEN_LOCK | 0x803, SVC_OPEN_LOCK | 0x803, SVC_ACCESS_DENIED},
      {"shared twice", SVC_OPEN_LOCK | SVC_OPEN_READ, SVC_OPEN_LOCK | SVC_OPEN_READ, SVC_OK},
      {"shared then write", SVC_OPEN_LOCK | SVC_OPEN_READ, SVC_OPEN_LOCK | SVC_OPEN_WRITE,
       SVC_ACCESS_DENIED},
      {"exclusive then unlocked", SVC_OPEN_LOCK | 0x803, 0x803, SVC_OK},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    SVC_HANDLE first = Open("locked", c.first);
    ASSERT_NE(first, 0u);
    // Starts non-zero so that a refused open is seen to clear it; otherwise the check below would
    // try to close a handle that was never opened.
    SVC_HANDLE second = 1;
    EXPECT_EQ(SvcOpenFile(PATH_MAP_NONE, Path("locked").c_str(), c.second, &second), c.status);
    EXPECT_EQ(FileHandleCount(), c.status == SVC_OK ? 2u : 1u);
    if (second != 0) {
      EXPECT_EQ(SvcCloseFile(second), SVC_OK);
    }
    EXPECT_EQ(SvcCloseFile(first), SVC_OK);
  }
  // Runs after every handle of the loop has been closed. An exclusive lock is the strictest
  // request, so getting it shows that no earlier lock is still held.
  SVC_HANDLE again = Open("locked", SVC_OPEN_LOCK | 0x803);
  EXPECT_NE(again, 0u) << "the close released the lock";
  EXPECT_EQ(SvcCloseFile(again), SVC_OK);
}

TEST_F(FileTest, DeleteOnClose) {
  SVC_HANDLE file = Open("scratch", SVC_OPEN_CREATE | SVC_OPEN_DELETE_ON_CLOSE);
  ASSERT_NE(file, 0u);
  EXPECT_TRUE(fs::exists(Path("scratch")));
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  EXPECT_FALSE(fs::exists(Path("scratch")));
  SVC_HANDLE kept = Open("kept", SVC_OPEN_CREATE);
  EXPECT_EQ(SvcCloseFile(kept), SVC_OK);
  EXPECT_TRUE(fs::exists(Path("kept")));
}

TEST_F(FileTest, AFileOpenedBeneathItsMapIsDeletedBeneathIt) {
  // The map's folder holds "work/scratch"; beside it, "outside/scratch" must survive a folder
  // of the map swapped for a link to it while the file is open.
  const fs::path map = folder_.path() / "map";
  fs::create_directories(map / "work");
  fs::create_directories(folder_.path() / "outside");
  WriteFile((folder_.path() / "outside" / "scratch").string(), "keep");
  ASSERT_EQ(SvcSetPathMap(40, map.c_str()), SVC_OK);
  struct Case {
    const char* what;
    bool swap;
  };
  // The same open and close is run with and without the swap. The first round shows that the
  // delete works at all, so that the surviving file in the second round means a refusal and not a
  // delete that does nothing.
  for (const Case c : {Case{"left as it was", false}, Case{"swapped for a link", true}}) {
    SCOPED_TRACE(c.what);
    // Needed again for each round, since a swapped round ends by removing the link that took the
    // folder's name.
    fs::create_directories(map / "work");
    SVC_HANDLE file = 0;
    ASSERT_EQ(PrvOpenFileBeneath(40, "work/scratch", SVC_OPEN_CREATE | SVC_OPEN_DELETE_ON_CLOSE, 0,
                                 &file),
              SVC_OK);
    if (c.swap) {
      // The open file moves along with its folder to "moved", and "work" becomes a link to
      // "outside". A close that simply deleted "work/scratch" by path would follow the link and
      // remove the file with "keep" in it.
      fs::rename(map / "work", map / "moved");
      fs::create_directory_symlink(folder_.path() / "outside", map / "work");
    }
    EXPECT_EQ(SvcCloseFile(file), SVC_OK);
    EXPECT_EQ(ReadFile((folder_.path() / "outside" / "scratch").string()), "keep");
    if (c.swap) {
      // The close still succeeds, but it finds no file beneath the map to delete: the moved file
      // stays where it is, and so does the one outside.
      EXPECT_TRUE(fs::exists(map / "moved" / "scratch")) << "nothing beneath the map is reached";
      // Removing the link deletes only the link itself and not the folder it points to.
      fs::remove(map / "work");
      fs::remove_all(map / "moved");
    } else {
      EXPECT_FALSE(fs::exists(map / "work" / "scratch"));
    }
  }
}

TEST_F(FileTest, ClosedHandleIsRefused) {
  SVC_HANDLE file = Open("gone", SVC_OPEN_CREATE);
  // The handle value is kept after the close and then tried with each kind of call, a second close
  // included. Handle 0, which failed opens return, is refused in the same way.
  ASSERT_EQ(SvcCloseFile(file), SVC_OK);
  char byte = 0;
  EXPECT_NE(SvcReadFile(file, 0, 1, &byte), SVC_OK);
  EXPECT_NE(SvcWriteFile(file, 0, 1, &byte), SVC_OK);
  EXPECT_NE(SvcFlushFile(file), SVC_OK);
  EXPECT_NE(SvcCloseFile(file), SVC_OK);
  EXPECT_NE(SvcCloseFile(0), SVC_OK);
}

TEST_F(FileTest, EndOfFileAndFlush) {
  SVC_HANDLE file = Open("sized", SVC_OPEN_CREATE);
  ASSERT_EQ(SvcWriteFile(file, 0, 10, "0123456789"), SVC_OK);
  // Setting the end cuts the file from 10 bytes to 4. The 64-bit form below moves it the other
  // way, to just past 4 GiB without any data being written, so the file grows by a hole.
  ASSERT_EQ(SvcSetEndOfFile(file, 4), SVC_OK);
  uint32_t length = 0;
  ASSERT_EQ(SvcGetFileLength(file, &length), SVC_OK);
  EXPECT_EQ(length, 4u);
  SVC_QWORD big = Qword(kFar);
  ASSERT_EQ(SvcSetEndOfFile64(file, &big), SVC_OK);
  SVC_QWORD length64{};
  ASSERT_EQ(SvcGetFileLength64(file, &length64), SVC_OK);
  EXPECT_EQ(Value(length64), kFar);
  EXPECT_EQ(SvcFlushFile(file), SVC_OK);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  EXPECT_EQ(fs::file_size(Path("sized")), kFar);
}

// What the test's own system-call table saw of the writing-back a file's writes started.
struct WriteBackStart {
  int64_t offset;
  int64_t count;
  bool operator==(const WriteBackStart&) const = default;
};
// The replacement system call is a plain function pointer, so its lambda cannot capture anything
// and has to reach the record through a function like this one. The record is shared by all cases
// and must be emptied before each.
std::vector<WriteBackStart>& WriteBackStarts() {
  static std::vector<WriteBackStart> starts;
  return starts;
}

// A file opened with the sequential hint hands each whole window of 8 MiB that a write
// finished to the disk's writing-back, from the window's start, so that earlier smaller
// writes into it go too; the window a write leaves unfinished waits. A file opened without
// the hint never does, and a start that fails leaves the write as it was.
TEST_F(FileTest, SequentialFilesStartTheWritingBackOfTheWindowsTheyFinish) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length in MiB
    std::vector<WriteBackStart> started;              // in MiB
  };
  const uint32_t sequential = uint32_t{SVC_OPEN_CREATE} | SVC_OPEN_SEQUENTIAL;
  // In the straddling row the write from 6 to 9 MiB finishes the window 0 to 8, so all of it is
  // started, the earlier writes' parts too, and the last MiB waits. In the third row a write from
  // 3 to 23 finishes two windows, which go out as one range of 16 MiB, while 16 to 23 waits.
  const std::vector<Case> cases = {
      {"1 MiB writes",
       sequential,
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}},
       {{0, 8}}},
      {"writes that straddle a window", sequential, {{0, 3}, {3, 3}, {6, 3}, {9, 3}}, {{0, 8}}},
      {"one write over three windows", sequential, {{3, 20}}, {{0, 16}}},
      {"in the second window only", sequential, {{8, 2}, {10, 6}, {16, 1}}, {{8, 8}}},
      {"without the hint", SVC_OPEN_CREATE, {{0, 12}, {12, 12}}, {}},
  };
  syscall_faults::Guard faults;
  // The table is installed by address, so it is static to keep that address valid after the test
  // function returns. It starts as a copy of the default calls, so only the one entry replaced
  // below behaves differently.
  static osux::SystemCalls table;
  table = osux::DefaultSystemCalls();
  // Records only calls that ask for the start of writing and nothing more; one that also waited
  // would carry further flags and be missing from the list. It reports success without passing
  // anything on to the disk.
  table.sync_file_range = [](int, off_t offset, off_t count, unsigned int flags) {
    if (flags == SYNC_FILE_RANGE_WRITE) WriteBackStarts().push_back({offset, count});
    return 0;
  };
  osux::SetSystemCalls(&table);
  // One buffer serves all writes; 24 MiB covers the longest of the cases, 20 MiB, and is the size
  // of the single write in the failing part.
  const std::vector<char> data(24 * kMiB, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBackStarts().clear();
    SVC_HANDLE file = Open(c.name, c.flags);
    ASSERT_NE(file, 0u);
    for (const auto& [offset, length] : c.writes) {
      const SVC_QWORD at = Qword(static_cast<uint64_t>(offset * kMiB));
      ASSERT_EQ(SvcWriteFile64(file, &at, static_cast<uint32_t>(length * kMiB), data.data()),
                SVC_OK);
    }
    // The file is closed before the comparison, so a start issued by the close would be seen as
    // well.
    EXPECT_EQ(SvcCloseFile(file), SVC_OK);
    std::vector<WriteBackStart> expected;
    for (const WriteBackStart& s : c.started) expected.push_back({s.offset * kMiB, s.count * kMiB});
    EXPECT_EQ(WriteBackStarts(), expected);
  }

  faults.Reset();
  // From here on every start fails with EIO. It is only a hint to the disk, so the write must
  // still report success and its full count, and the flush and close after it must not bring the
  // error up later.
  faults.FailFrom(osux::Call::kWriteOut, 1, EIO);
  SVC_HANDLE file = Open("failing", sequential);
  ASSERT_NE(file, 0u);
  const SVC_QWORD at = Qword(0);
  uint32_t count = static_cast<uint32_t>(data.size());
  EXPECT_EQ(SvcWriteFile64Ex(file, &at, &count, data.data()), SVC_OK);
  EXPECT_EQ(count, data.size());
  // The write of 24 MiB finishes three windows of 8 MiB with one call, and the failed call is not
  // tried again.
  EXPECT_EQ(faults.Count(osux::Call::kWriteOut), 1u);
  EXPECT_EQ(SvcFlushFile(file), SVC_OK);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  EXPECT_EQ(fs::file_size(Path("failing")), data.size());
}

TEST_F(FileTest, OneHandleSharedByThreads) {
  SVC_HANDLE file = Open("shared", SVC_OPEN_CREATE);
  ASSERT_NE(file, 0u);
  constexpr uint32_t kRecords = 200;
  constexpr uint32_t kRecordBytes = 64;
  // Each thread takes every second record, so the two never touch the same bytes but work side by
  // side all through the file. Reading each record back at once would show a transfer that went to
  // the other thread's offset, as could happen if the handle kept one file position for both.
  auto writer = [&](char mark, uint32_t first) {
    std::string record(kRecordBytes, mark);
    for (uint32_t index = first; index < kRecords; index += 2) {
      EXPECT_EQ(SvcWriteFile(file, index * kRecordBytes, kRecordBytes, record.data()), SVC_OK);
      char back[kRecordBytes];
      EXPECT_EQ(SvcReadFile(file, index * kRecordBytes, kRecordBytes, back), SVC_OK);
      EXPECT_EQ(std::string(back, kRecordBytes), record);
    }
  };
  std::thread even(writer, 'e', 0);
  std::thread odd(writer, 'o', 1);
  even.join();
  odd.join();
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  // Looks at the file again when both threads are done: 200 records of 64 bytes, 12800 in all,
  // with 'e' and 'o' in turn. This finds a record that was overwritten after its own thread had
  // checked it.
  std::string content = ReadFile(Path("shared"));
  ASSERT_EQ(content.size(), kRecords * kRecordBytes);
  for (uint32_t index = 0; index < kRecords; ++index) {
    EXPECT_EQ(content.substr(index * kRecordBytes, kRecordBytes),
              std::string(kRecordBytes, index % 2 == 0 ? 'e' : 'o'))
        << index;
  }
}

// A stand-in for the remote-file client that records what the layer asks of it.
struct RemoteLog {
  static inline std::vector<std::string> calls;
  static inline uint32_t openStatus = SVC_OK;

  static uint32_t Open(SVC_HANDLE connection, PATH_MAP map, const char* path, SVC_HANDLE* remote) {
    calls.push_back("open " + std::to_string(connection) + " " + std::to_string(map) + " " + path);
    *remote = 0x30001000000007ull;
    // The remote handle has been filled in even when the status is a failure, so
    // RemoteOpenFailures also shows that the layer does not pass such a handle on to its caller.
    return openStatus;
  }
  static uint32_t Read(SVC_HANDLE connection, SVC_HANDLE remote, const SVC_QWORD* offset,
                       uint32_t* count, void* buffer) {
    calls.push_back("read " + std::to_string(connection) + " " + std::to_string(remote) + " " +
                    std::to_string(Value(*offset)) + " " + std::to_string(*count));
    // Delivers six bytes whatever was asked for, so a buffer must have room for at least six. The
    // layer sees success with a smaller count and has to decide by itself whether that is a short
    // read.
    std::memcpy(buffer, "remote", 6);
    *count = 6;
    return SVC_OK;
  }
  static uint32_t Close(SVC_HANDLE connection, SVC_HANDLE remote) {
    calls.push_back("close " + std::to_string(connection) + " " + std::to_string(remote));
    return SVC_OK;
  }
};

constexpr PRV_REMOTE_FILE_CALLS kRemoteCalls = {&RemoteLog::Open, &RemoteLog::Read,
                                                &RemoteLog::Close};
constexpr SVC_HANDLE kConnection = 0x4000100000003ull;

TEST_F(FileTest, RemoteFilesGoThroughTheirConnection) {
  // Both statics may hold what another test left, and the whole list of calls is compared at the
  // end.
  RemoteLog::calls.clear();
  RemoteLog::openStatus = SVC_OK;
  PrvSetRemoteFileCalls(&kRemoteCalls);
  SVC_HANDLE file = 0;
  // The returned handle is an ordinary file handle of the layer, which stands for the pair of
  // connection and remote handle; the caller goes on with the same functions as for a local file.
  ASSERT_EQ(SvcOpenFileEx(kConnection, PATH_MAP_LOG, "krtrace.log", 13, &file), SVC_OK);
  char buffer[16] = {};
  SVC_QWORD offset = Qword(kFar);
  uint32_t count = 16;
  ASSERT_EQ(SvcReadFile64Ex(file, &offset, &count, buffer), SVC_OK);
  EXPECT_EQ(std::string(buffer, count), "remote");
  // The client again delivers 6 bytes, now of 10. The plain form turns that into SVC_SHORT_READ,
  // as it does for local files, while the Ex form above just returned the count.
  EXPECT_EQ(SvcReadFile(file, 0, 10, buffer), SVC_SHORT_READ);
  count = 1;
  // Remote files can only be read. The refused calls must not reach the client either: the
  // expected list has nothing between the second read and the close.
  EXPECT_EQ(SvcWriteFileEx(file, 0, &count, "x"), SVC_NOT_SUPPORTED);
  uint32_t length = 0;
  EXPECT_EQ(SvcGetFileLength(file, &length), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcSetEndOfFile(file, 0), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcFlushFile(file), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  const std::string connection = std::to_string(kConnection);
  const std::string remote = std::to_string(0x30001000000007ull);
  const std::vector<std::string> expected = {
      "open " + connection + " 7 krtrace.log",
      "read " + connection + " " + remote + " " + std::to_string(kFar) + " 16",
      "read " + connection + " " + remote + " 0 10",
      "close " + connection + " " + remote,
  };
  EXPECT_EQ(RemoteLog::calls, expected);
}

TEST_F(FileTest, RemoteOpenFailures) {
  SVC_HANDLE file = 1;
  // Needs a process in which no remote calls are installed at this moment, so a test that installs
  // them must not leave them behind.
  EXPECT_EQ(SvcOpenFileEx(kConnection, PATH_MAP_LOG, "x", SVC_OPEN_READ, &file), SVC_NOT_HANDLED)
      << "no remote-file client";
  EXPECT_EQ(file, 0u);
  PrvSetRemoteFileCalls(&kRemoteCalls);
  RemoteLog::openStatus = SVC_NOT_FOUND;
  EXPECT_EQ(SvcOpenFileEx(kConnection, PATH_MAP_LOG, "x", SVC_OPEN_READ, &file), SVC_NOT_FOUND);
  // Put back before the checks, because the status is static and would make remote opens fail in
  // whatever test runs next.
  RemoteLog::openStatus = SVC_OK;
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(FileHandleCount(), 0u);
}

TEST_F(FileTest, ReplacingContents) {
  WriteFile(Path("profile.ini"), "old content that is longer");
  const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
  // These permissions differ from the owner-only ones a new file gets, so finding them again
  // afterwards proves they were taken over from the replaced file.
  fs::permissions(Path("profile.ini"), shared);
  SVC_QWORD size = Qword(3);
  ASSERT_EQ(SvcReplaceFileContents(PATH_MAP_NONE, Path("profile.ini").c_str(), &size, "new"),
            SVC_OK);
  EXPECT_EQ(ReadFile(Path("profile.ini")), "new");
  EXPECT_EQ(fs::status(Path("profile.ini")).permissions() & fs::perms::all, shared);
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"profile.ini"}) << "no temporary left";
  size = Qword(0);
  // With a size of 0 the data may be null. The file did not exist before, so it gets the
  // owner-only permissions of a new one. One byte from a null pointer, further down, is refused.
  ASSERT_EQ(SvcReplaceFileContents(PATH_MAP_NONE, Path("empty").c_str(), &size, nullptr), SVC_OK);
  EXPECT_EQ(ReadFile(Path("empty")), "");
  EXPECT_EQ(fs::status(Path("empty")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  size = Qword(1);
  EXPECT_EQ(SvcReplaceFileContents(PATH_MAP_NONE, Path("x").c_str(), &size, nullptr),
            SVC_BAD_ARGUMENT);
}

TEST_F(FileTest, FailedReplacementKeepsWhatWasThere) {
  // A file cannot be renamed over a directory, so the replacement must fail. The folder inside
  // makes the target non-empty, and the test checks that it is still there and that no temporary
  // was left beside it.
  fs::create_directories(folder_.path() / "target" / "inside");
  SVC_QWORD size = Qword(3);
  EXPECT_NE(SvcReplaceFileContents(PATH_MAP_NONE, Path("target").c_str(), &size, "new"), SVC_OK);
  EXPECT_TRUE(fs::is_directory(folder_.path() / "target" / "inside"));
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"target"}) << "no temporary left";
  // A missing parent folder is an error and is not created on the way.
  EXPECT_EQ(SvcReplaceFileContents(PATH_MAP_NONE, Path("missing/file").c_str(), &size, "new"),
            SVC_OS_NO_ENTRY);
  EXPECT_FALSE(fs::exists(folder_.path() / "missing"));
}

// Without a lock each replacement writes a temporary of its own: concurrent ones never meet,
// and a file that merely has the ".tmp" name is nobody's temporary.
TEST_F(FileTest, ConcurrentReplacementsEachUseATemporaryOfTheirOwn) {
  WriteFile(Path("data.tmp"), "not a temporary");
  const std::string target = Path("data");
  // Both texts have the same length and each consists of one letter, so a mixture of the two would
  // have the right size and is found only by comparing the whole content.
  const std::string texts[] = {std::string(70000, 'a'), std::string(70000, 'b')};
  std::atomic<uint32_t> failures{0};
  auto replace = [&](const std::string& text) {
    SVC_QWORD size = Qword(static_cast<uint32_t>(text.size()));
    // Twenty rounds in each of two threads, so that the replacements overlap. Failures are counted
    // in an atomic and checked after the joins, which keeps the threads free of gtest checks.
    for (int round = 0; round < 20; ++round) {
      if (SvcReplaceFileContents(PATH_MAP_NONE, target.c_str(), &size, text.data()) != SVC_OK) {
        ++failures;
      }
    }
  };
  std::thread first(replace, texts[0]);
  std::thread second(replace, texts[1]);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0u);
  const std::string content = ReadFile(target);
  EXPECT_TRUE(content == texts[0] || content == texts[1]) << "torn content of " << content.size();
  EXPECT_EQ(ReadFile(Path("data.tmp")), "not a temporary");
  // Forty replacements must leave just the target and the bystander, so each one's temporary has
  // been renamed or removed.
  EXPECT_EQ(Entries(folder_.path()), (std::set<std::string>{"data", "data.tmp"}));
}

class EntryTest : public FileTest {};

TEST_F(EntryTest, ExistenceAndDeletion) {
  WriteFile(Path("file"), "x");
  fs::create_directories(Path("dir"));
  // Existence covers directories as well as files, whereas SvcDeleteFile at the end of the test
  // refuses a directory. A missing entry is SVC_NO_ENTRY here but SVC_NOT_FOUND from the delete,
  // so callers cannot compare the two with one code.
  EXPECT_EQ(SvcDoesFileExist(PATH_MAP_NONE, Path("file").c_str()), SVC_OK);
  EXPECT_EQ(SvcDoesFileExist(PATH_MAP_NONE, Path("dir").c_str()), SVC_OK);
  EXPECT_EQ(SvcDoesFileExist(PATH_MAP_NONE, Path("none").c_str()), SVC_NO_ENTRY);
  EXPECT_EQ(SvcDoesFileExistEx(PATH_MAP_NONE, folder_.path().c_str(), "file"), SVC_OK);
  EXPECT_EQ(SvcDoesFileExistEx(PATH_MAP_NONE, folder_.path().c_str(), "none"), SVC_NO_ENTRY);

  fs::permissions(Path("file"), fs::perms::owner_read);
  EXPECT_EQ(SvcDeleteFile(PATH_MAP_NONE, Path("file").c_str()), SVC_OK) << "read-only too";
  EXPECT_FALSE(fs::exists(Path("file")));
  EXPECT_EQ(SvcDeleteFile(PATH_MAP_NONE, Path("file").c_str()), SVC_NOT_FOUND);
  EXPECT_EQ(SvcDeleteFile(PATH_MAP_NONE, Path("dir").c_str()), SVC_BAD_PATH);
}

TEST_F(EntryTest, DeferredDeleteIsImmediate) {
  WriteFile(Path("file"), "x");
  fs::create_directories(Path("dir"));
  EXPECT_EQ(SvcDeferredDeleteEntry(PATH_MAP_NONE, Path("file").c_str()), SVC_OK);
  EXPECT_EQ(SvcDeferredDeleteEntry(PATH_MAP_NONE, Path("dir").c_str()), SVC_OK);
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(EntryTest, Renaming) {
  ASSERT_EQ(SvcSetPathMap(40, folder_.path().c_str()), SVC_OK);
  WriteFile(Path("old"), "x");
  fs::create_directories(Path("sub"));
  // Both names are resolved against the same map, and a rename may move the file into another
  // folder that already exists. Trying the old name again shows that it is gone.
  EXPECT_EQ(SvcRenameEntry(40, "old", "sub/new"), SVC_OK);
  EXPECT_EQ(ReadFile(Path("sub/new")), "x");
  EXPECT_EQ(SvcRenameEntry(40, "old", "other"), SVC_NOT_FOUND);
}

TEST_F(EntryTest, Attributes) {
  WriteFile(Path("file"), "x");
  fs::create_directories(Path("dir"));
  // An odd starting value, so that the 0 expected for a plain file is known to come from the call.
  uint32_t attributes = 99;
  ASSERT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, Path("dir").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, SVC_ATTRIBUTE_DIRECTORY);
  ASSERT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, Path("file").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, Path("file").c_str(), nullptr), SVC_OK);
  EXPECT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, Path("none").c_str(), &attributes), SVC_NOT_FOUND);

  // Read-only is kept in the file's permissions: adding it takes away the owner's write bit,
  // clearing it gives the bit back, and the query derives the attribute from there.
  ASSERT_EQ(SvcAddEntryAttribute(PATH_MAP_NONE, Path("file").c_str(), SVC_ATTRIBUTE_READ_ONLY),
            SVC_OK);
  EXPECT_EQ(fs::status(Path("file")).permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_EQ(SvcGetEntryAttributes(PATH_MAP_NONE, Path("file").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, SVC_ATTRIBUTE_READ_ONLY);
  ASSERT_EQ(SvcClearEntryAttribute(PATH_MAP_NONE, Path("file").c_str(), SVC_ATTRIBUTE_READ_ONLY),
            SVC_OK);
  EXPECT_NE(fs::status(Path("file")).permissions() & fs::perms::owner_write, fs::perms::none);

  // Adding the archive attribute shows up as a new modification time. The file is first dated 48
  // hours back; afterwards it must be newer than 47 hours ago, a margin wide enough for any
  // difference between the clocks.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(Path("file"), old);
  ASSERT_EQ(SvcAddEntryAttribute(PATH_MAP_NONE, Path("file").c_str(), SVC_ATTRIBUTE_ARCHIVE),
            SVC_OK);
  EXPECT_GT(fs::last_write_time(Path("file")), old + std::chrono::hours(47));
}

// With lastIsDirectory 0 the last part of the path is taken for a file's name and only the folders
// above it are made; with 1 it becomes a folder too.
struct CreateCase {
  const char* path;
  uint32_t lastIsDirectory;
  std::vector<const char*> directories;  // beneath the folder, afterwards
};

TEST_F(EntryTest, CreatingDirectories) {
  // Repeated slashes count as one. A slash at the end means there is no file name left to spare,
  // so "x/y/" makes both folders even with 0, while "single" with 0 makes nothing.
  const CreateCase cases[] = {
      {"t/a/b/f", 0, {"t", "t/a", "t/a/b"}},
      {"t/a/b/f", 1, {"t", "t/a", "t/a/b", "t/a/b/f"}},
      {"u//v///w", 1, {"u", "u/v", "u/v/w"}},
      {"x/y/", 0, {"x", "x/y"}},
      {"single", 0, {}},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.lastIsDirectory));
    // Each case starts from an empty folder, so that what the recursive listing finds was made by
    // that one call.
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    ASSERT_EQ(SvcCreateDirectory(PATH_MAP_NONE, Path(c.path).c_str(), c.lastIsDirectory), SVC_OK);
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
      EXPECT_TRUE(entry.is_directory());
      found.insert(fs::relative(entry.path(), folder_.path()).string());
    }
    EXPECT_EQ(found, std::set<std::string>(c.directories.begin(), c.directories.end()));
  }
  ASSERT_EQ(SvcCreateDirectory(PATH_MAP_NONE, Path("t/a").c_str(), 1), SVC_OK) << "existing";
  WriteFile(Path("plain"), "x");
  // A plain file in the middle of the path is reported as such and not replaced by a folder.
  EXPECT_EQ(SvcCreateDirectory(PATH_MAP_NONE, Path("plain/sub").c_str(), 1), SVC_OS_NOT_DIRECTORY);
}

TEST_F(EntryTest, CreatingDirectoriesFromManyThreads) {
  std::atomic<uint32_t> failures{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 4; ++index) {
    // All four threads need "shared/parent" and may find it missing at the same moment. The one
    // that loses the race must take the folder made by another as success; only the leaves differ.
    threads.emplace_back([&, index] {
      std::string path = Path("shared/parent/leaf" + std::to_string(index));
      if (SvcCreateDirectory(PATH_MAP_NONE, path.c_str(), 1) != SVC_OK) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(Entries(folder_.path() / "shared" / "parent").size(), 4u);
}

TEST_F(EntryTest, SizesAndLengthsByPath) {
  WriteFile(Path("ten"), "0123456789");
  fs::create_directories(Path("dir"));
  uint32_t size = 99;
  ASSERT_EQ(SvcGetEntrySize(PATH_MAP_NONE, Path("ten").c_str(), &size), SVC_OK);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(SvcGetEntrySize(PATH_MAP_NONE, Path("dir").c_str(), &size), SVC_OK);
  EXPECT_EQ(size, 0u);
  // Set again so that the 0 after the failure proves the call clears its result. The three calls
  // in this test that take a missing name report it with different codes.
  size = 99;
  EXPECT_EQ(SvcGetEntrySize(PATH_MAP_NONE, Path("none").c_str(), &size), SVC_NOT_FOUND);
  EXPECT_EQ(size, 0u);

  uint32_t length = 99;
  ASSERT_EQ(SvcGetFileLengthByPath(PATH_MAP_NONE, Path("dir").c_str(), &length), SVC_OK);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(SvcGetFileLengthByPath(PATH_MAP_NONE, Path("ten").c_str(), &length), SVC_OK);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(SvcGetFileLengthByPath(PATH_MAP_NONE, Path("none").c_str(), &length), SVC_OS_NO_ENTRY);

  SVC_QWORD big = Qword(kFar + 1);
  // Grows the file from 10 bytes past 4 GiB by path, and the cut to 4 afterwards must keep the
  // first bytes as they were.
  ASSERT_EQ(SvcSetEndOfFile64ByPath(PATH_MAP_NONE, Path("ten").c_str(), &big), SVC_OK);
  SVC_QWORD length64{};
  ASSERT_EQ(SvcGetFileLengthByPath64(PATH_MAP_NONE, Path("ten").c_str(), &length64), SVC_OK);
  EXPECT_EQ(Value(length64), kFar + 1);
  ASSERT_EQ(SvcSetEndOfFileByPath(PATH_MAP_NONE, Path("ten").c_str(), 4), SVC_OK);
  EXPECT_EQ(ReadFile(Path("ten")), "0123");
  EXPECT_EQ(SvcSetEndOfFileByPath(PATH_MAP_NONE, Path("none").c_str(), 4), SVC_NO_ENTRY);
  // Setting the length of a missing file must not create it.
  EXPECT_FALSE(fs::exists(Path("none")));
}

// A tree with what makes deleting and walking hard: nested folders, an empty one, a read-only file
// and a link to a folder outside. Whatever follows the link reaches "outside/keep", so that file
// tells whether a walk stayed inside.
class TreeTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    WriteFile(Path("tree/a.txt"), "a");
    WriteFile(Path("tree/sub/b.txt"), "b");
    WriteFile(Path("tree/sub/deeper/c.txt"), "c");
    WriteFile(Path("tree/sub/readonly"), "r");
    fs::permissions(Path("tree/sub/readonly"), fs::perms::owner_read);
    fs::create_directories(Path("tree/empty"));
    WriteFile(Path("outside/keep"), "k");
    fs::create_symlink(Path("outside"), Path("tree/link"));
  }
};

TEST_F(TreeTest, DeletingATree) {
  // Without the recursive flag a folder that still has entries is refused. The same SVC_READ_ONLY
  // also answers for a link and, at the end of the test, for a folder that no longer exists, so it
  // means no more than that nothing could be removed.
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, Path("tree").c_str(), 0), SVC_READ_ONLY)
      << "not empty";
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, Path("tree/link").c_str(), 1), SVC_READ_ONLY)
      << "a link to a directory is not walked";
  EXPECT_EQ(ReadFile(Path("outside/keep")), "k");
  // The tree goes with the read-only file and the link in it, but the link is removed as an entry
  // and the folder behind it keeps its file.
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, Path("tree").c_str(), 1), SVC_OK);
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_EQ(ReadFile(Path("outside/keep")), "k");
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, Path("tree").c_str(), 1), SVC_READ_ONLY);
}

TEST_F(TreeTest, FirstFailureEndsTheWalkAndKeepsItsDirectories) {
  // The folders above the locked one are opened to everyone, so the only obstacle left is
  // "deeper": its mode 0555 lets a user list it but not remove c.txt from it.
  fs::permissions(folder_.path(), fs::perms::all);
  fs::permissions(Path("tree/sub"), fs::perms::all);
  // Readable and searchable for everyone, writable for no one but root.
  fs::permissions(Path("tree/sub/deeper"), fs::perms(0555));
  uint32_t status = 0;
  {
    // Only the delete runs under the guard, because root would not be held back by the mode. The
    // checks and the clean-up come after the block.
    Unprivileged guard;
    status = SvcDeleteDirectory(PATH_MAP_NONE, Path("tree/sub").c_str(), 1);
  }
  EXPECT_EQ(status, SVC_ACCESS_DENIED);
  // The file that could not be removed keeps its folder, and that in turn keeps the folders above
  // it.
  EXPECT_TRUE(fs::exists(Path("tree/sub/deeper/c.txt")));
  EXPECT_TRUE(fs::is_directory(Path("tree/sub")));
}

TEST_F(TreeTest, NothingOutsideAnEmptyPathIsDeleted) {
  // A root prefix stands in for "/", so that a wrong walk could only empty the fixture.
  WriteFile(Path("root/victim"), "v");
  ASSERT_EQ(PrvSetOsRootPrefix(Path("root").c_str()), SVC_OK);
  ASSERT_EQ(SvcSetPathMap(41, ""), SVC_OK);
  ASSERT_EQ(SvcSetPathMap(42, "/"), SVC_OK);
  // The recursive delete refuses each path that would come down to the root itself: empty, nothing
  // but slashes, or empty beneath an empty map.
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, "", 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDeleteDirectory(PATH_MAP_NONE, "//", 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcDeleteDirectory(41, "", 1), SVC_BAD_ARGUMENT);
  // The pattern delete reports success even here, so only the surviving file shows that it left
  // the root alone.
  EXPECT_EQ(SvcDeleteDirectoryPattern(41, "*"), SVC_OK);
  EXPECT_EQ(SvcDeleteDirectoryPattern(42, "*"), SVC_OK);
  // The prefix is global and is cleared before the end, so that later paths are resolved without
  // it.
  EXPECT_EQ(PrvSetOsRootPrefix(""), SVC_OK);
  EXPECT_EQ(ReadFile(Path("root/victim")), "v");
}

TEST_F(TreeTest, DeletingByPattern) {
  WriteFile(Path("pattern/a.tmp"), "");
  WriteFile(Path("pattern/b.TMP"), "");
  WriteFile(Path("pattern/c.txt"), "");
  WriteFile(Path("pattern/d.tmp/inner"), "");
  ASSERT_EQ(SvcSetPathMap(40, Path("pattern").c_str()), SVC_OK);
  // While this switch is on, the pattern delete returns success and does nothing. All four entries
  // are still there: two files and a folder that match, and c.txt.
  PrvSetNoCreateDirectories(1);
  EXPECT_EQ(SvcDeleteDirectoryPattern(40, "*.tmp"), SVC_OK);
  EXPECT_EQ(Entries(Path("pattern")).size(), 4u) << "switched off";
  PrvSetNoCreateDirectories(0);
  // Matching ignores case, so b.TMP goes too, and a folder that matches is deleted with its
  // content.
  EXPECT_EQ(SvcDeleteDirectoryPattern(40, "*.tmp"), SVC_OK);
  EXPECT_EQ(Entries(Path("pattern")), std::set<std::string>{"c.txt"});
  // A null pattern stands for every entry.
  EXPECT_EQ(SvcDeleteDirectoryPattern(40, nullptr), SVC_OK);
  EXPECT_TRUE(fs::is_empty(Path("pattern")));
}

// Runs a whole search and returns names with attributes, sorted, because the order of a directory
// is not fixed. The record is passed in uninitialised; the first call must fill it in even when it
// fails, since the open flag is read afterwards in each case.
std::vector<std::pair<std::string, uint32_t>> Search(PATH_MAP map, const std::string& directory,
                                                     const char* pattern) {
  std::vector<std::pair<std::string, uint32_t>> found;
  SVC_FIND find;
  uint32_t status = SvcFindFirst(map, directory.c_str(), pattern, &find);
  while (status == SVC_OK) {
    EXPECT_EQ(find.open, 1u);
    found.emplace_back(find.name, find.attributes);
    status = SvcFindNext(&find);
  }
  // Nothing found, no such folder and the end of the list are all SVC_NOT_FOUND, so the caller's
  // loop needs only one way out.
  EXPECT_EQ(status, SVC_NOT_FOUND);
  EXPECT_EQ(find.open, 0u) << "closed at the end";
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(TreeTest, Searches) {
  using Found = std::vector<std::pair<std::string, uint32_t>>;
  WriteFile(Path("tree/B.TXT"), "bb");
  // Upper-case names sort before lower-case ones, hence B.TXT first. The tree's link to a folder
  // is not reported at all, neither as a file nor as a folder.
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree"), nullptr),
            (Found{{"B.TXT", 0}, {"a.txt", 0}, {"empty", 0x10}, {"sub", 0x10}}))
      << "no link, no dot entries";
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree"), "*.TXT"), (Found{{"B.TXT", 0}, {"a.txt", 0}}));
  // A semicolon separates alternatives, and an entry is found if one of them matches.
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree"), "s*;e*"), (Found{{"empty", 0x10}, {"sub", 0x10}}));
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree"), ""), Search(PATH_MAP_NONE, Path("tree"), nullptr));
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree"), "*.doc"), Found{});
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("tree/empty"), nullptr), Found{});
  EXPECT_EQ(Search(PATH_MAP_NONE, Path("none"), nullptr), Found{});
  ASSERT_EQ(SvcSetPathMap(40, Path("tree").c_str()), SVC_OK);
  EXPECT_EQ(Search(40, "sub/deeper", nullptr), (Found{{"c.txt", 0}}));
}

TEST_F(TreeTest, SearchRecord) {
  WriteFile(Path("tree/B.TXT"), "bb");
  SVC_FIND find;
  // The pattern differs in case from the file. The record returns the name as it stands on disk
  // and the pattern as the caller wrote it.
  ASSERT_EQ(SvcFindFirst(PATH_MAP_NONE, Path("tree").c_str(), "b.txt", &find), SVC_OK);
  EXPECT_STREQ(find.name, "B.TXT");
  EXPECT_EQ(Value(find.size), 2u);
  EXPECT_STREQ(find.pattern, "b.txt");
  EXPECT_EQ(std::string(find.directory), Path("tree"));
  EXPECT_EQ(SvcFindClose(&find), SVC_OK);
  EXPECT_EQ(find.open, 0u);
  // Closing a closed search succeeds, and going on with it gives the same answer as reaching the
  // end, so a caller may close without keeping track.
  EXPECT_EQ(SvcFindClose(&find), SVC_OK) << "closing twice";
  EXPECT_EQ(SvcFindNext(&find), SVC_NOT_FOUND);
}

// A pattern longer than the record's field is refused, never cut to one that matches more: a
// pattern delete with it leaves every entry.
TEST_F(TreeTest, APatternThatDoesNotFitIsRefusedWhole) {
  WriteFile(Path("tree/B.TXT"), "bb");
  // Stars and then a name that matches nothing: cut before the name, it would match all.
  const struct {
    size_t length;
    uint32_t status;
  } cases[] = {{255, SVC_NOT_FOUND}, {256, SVC_BUFFER_TOO_SMALL}, {600, SVC_BUFFER_TOO_SMALL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The length counts both parts: for 255 that is 251 stars and the four letters.
    const std::string pattern = std::string(c.length - 4, '*') + "none";
    SVC_FIND find;
    EXPECT_EQ(SvcFindFirst(PATH_MAP_NONE, Path("tree").c_str(), pattern.c_str(), &find), c.status);
    EXPECT_EQ(find.open, 0u);
    EXPECT_EQ(SvcFindClose(&find), SVC_OK);
  }
  ASSERT_EQ(SvcSetPathMap(40, Path("tree").c_str()), SVC_OK);
  const std::set<std::string> before = Entries(Path("tree"));
  // With an empty tree the comparison at the end would hold even if everything had been deleted.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(SvcDeleteDirectoryPattern(40, (std::string(300, '*') + "none").c_str()), SVC_OK);
  EXPECT_EQ(Entries(Path("tree")), before);
}

TEST_F(TreeTest, FindingOneFile) {
  SVC_FIND find;
  // The path is split at its last slash into the folder to search and the pattern for the entry.
  ASSERT_EQ(SvcFindFile(PATH_MAP_NONE, Path("tree/sub/*.TXT").c_str(), &find), SVC_OK);
  EXPECT_STREQ(find.name, "b.txt");
  EXPECT_EQ(find.open, 0u) << "the search is closed, the entry kept";
  // Slashes at the end are dropped before the split, so the entry found is the folder "sub" itself
  // and not something in it.
  ASSERT_EQ(SvcFindFile(PATH_MAP_NONE, (Path("tree/sub") + "//").c_str(), &find), SVC_OK);
  EXPECT_STREQ(find.name, "sub");
  EXPECT_EQ(find.attributes, SVC_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(SvcFindFile(PATH_MAP_NONE, Path("tree/*.doc").c_str(), &find), SVC_NOT_FOUND);
}

struct Visit {
  PATH_MAP map;
  std::string directory;
  std::string fullPath;
};

// Collects the visits of a walk through the user pointer. failAt counts visits from 1, and its
// default is out of reach, so a walk runs to its end unless a test sets it.
struct Walk {
  std::vector<Visit> visits;
  size_t failAt = SIZE_MAX;

  static uint32_t Callback(PATH_MAP map, const char* directory, const char* fullPath,
                           SVC_FIND* find, void* user) {
    auto* self = static_cast<Walk*>(user);
    EXPECT_NE(std::string(fullPath).find(find->name), std::string::npos);
    self->visits.push_back({map, directory, fullPath});
    // The visit has been added before the comparison, so with failAt 2 the second call is still
    // recorded and then answers SVC_CANCELLED.
    return self->visits.size() == self->failAt ? SVC_CANCELLED : SVC_OK;
  }

  std::set<std::string> Paths() const {
    std::set<std::string> paths;
    for (const Visit& visit : visits) paths.insert(visit.fullPath);
    return paths;
  }
};

TEST_F(TreeTest, WalkingDirectories) {
  ASSERT_EQ(SvcSetPathMap(40, Path("tree").c_str()), SVC_OK);
  Walk flat;
  // Without the recursive flag only the entries of the start folder are reported, folders
  // included, and the callback gets the map and directory just as the caller gave them.
  ASSERT_EQ(SvcEnumDirectory(40, "", nullptr, 0, &Walk::Callback, &flat), SVC_OK);
  EXPECT_EQ(flat.Paths(),
            (std::set<std::string>{Path("tree/a.txt"), Path("tree/empty"), Path("tree/sub")}));
  for (const Visit& visit : flat.visits) {
    EXPECT_EQ(visit.map, 40u);
    EXPECT_EQ(visit.directory, "");
  }

  Walk deep;
  ASSERT_EQ(SvcEnumDirectory(40, "", nullptr, SVC_ENUM_RECURSIVE, &Walk::Callback, &deep), SVC_OK);
  EXPECT_EQ(deep.Paths(),
            (std::set<std::string>{Path("tree/a.txt"), Path("tree/empty"), Path("tree/sub"),
                                   Path("tree/sub/b.txt"), Path("tree/sub/readonly"),
                                   Path("tree/sub/deeper"), Path("tree/sub/deeper/c.txt")}));
  // Entries of the start folder keep map 40. Deeper down the walk goes on with full paths, so the
  // map is PATH_MAP_NONE and the directory is the complete path of the parent; a callback must use
  // the two together.
  for (const Visit& visit : deep.visits) {
    if (visit.map == 40u) continue;
    EXPECT_EQ(visit.map, PATH_MAP_NONE);
    EXPECT_EQ(visit.directory, fs::path(visit.fullPath).parent_path().string());
  }

  // The pattern decides which entries are reported, not which folders are entered: "sub" and
  // "deeper" do not match "*.txt", yet the files in them are found.
  Walk matching;
  ASSERT_EQ(SvcEnumDirectory(40, "", "*.txt", SVC_ENUM_RECURSIVE, &Walk::Callback, &matching),
            SVC_OK);
  EXPECT_EQ(matching.Paths(), (std::set<std::string>{Path("tree/a.txt"), Path("tree/sub/b.txt"),
                                                     Path("tree/sub/deeper/c.txt")}))
      << "subdirectories are walked whether they match or not";
}

TEST_F(TreeTest, WalkEndsWithTheCallbacksStatus) {
  Walk stopped;
  stopped.failAt = 2;
  EXPECT_EQ(SvcEnumDirectory(PATH_MAP_NONE, Path("tree").c_str(), nullptr, SVC_ENUM_RECURSIVE,
                             &Walk::Callback, &stopped),
            SVC_CANCELLED);
  // Exactly two visits: the walk stops at once, also in the folders above, and returns the
  // callback's status unchanged.
  EXPECT_EQ(stopped.visits.size(), 2u);
  Walk none;
  EXPECT_EQ(
      SvcEnumDirectory(PATH_MAP_NONE, Path("none").c_str(), nullptr, 0, &Walk::Callback, &none),
      SVC_OK)
      << "the end of the search counts as success";
  EXPECT_TRUE(none.visits.empty());
  EXPECT_EQ(SvcEnumDirectory(PATH_MAP_NONE, Path("tree").c_str(), nullptr, 0, nullptr, &none),
            SVC_BAD_ARGUMENT);
}

struct MatchCase {
  const char* name;
  const char* patterns;
  uint32_t status;
};

TEST(WildcardTest, Matching) {
  // A star does not pass a dot: "*" misses "read.me" and "*.txt" misses "a.b.txt". A question mark
  // may stand for nothing just before a dot or at the end, as in "a?.c" and "ab?", but not in the
  // middle, so "a?c" misses "ac". One slash makes a semicolon literal, a star takes two, and a set
  // without its closing bracket matches nothing.
  const MatchCase cases[] = {
      {"a.txt", "*.TXT", SVC_OK},
      {"A.TXT", "a.txt", SVC_OK},
      {"a.txt", "*.doc", SVC_NO_MATCH},
      {"a.txt", "*.doc;*.txt", SVC_OK},
      {"readme", "*", SVC_OK},
      {"read.me", "*", SVC_NO_MATCH},
      {"read.me", "*.*", SVC_OK},
      {"a.b.txt", "*.txt", SVC_NO_MATCH},
      {"abc", "a?c", SVC_OK},
      {"ac", "a?c", SVC_NO_MATCH},
      {"a.c", "a?.c", SVC_OK},
      {"ab", "ab?", SVC_OK},
      {"abc", "[a-c]bc", SVC_OK},
      {"dbc", "[a-c]bc", SVC_NO_MATCH},
      {"dbc", "[!a-c]bc", SVC_OK},
      {"abc", "[^a]bc", SVC_NO_MATCH},
      {"xbc", "[xyz]bc", SVC_OK},
      {"abc", "[abc", SVC_NO_MATCH},
      {"a;b", "a/;b", SVC_OK},
      {"a*b", "a//*b", SVC_OK},
      {"axb", "a//*b", SVC_NO_MATCH},
      {"axb", "a/*b", SVC_OK},
      {"", "", SVC_OK},
      {"a", "", SVC_NO_MATCH},
      {"name", "x;;name", SVC_OK},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(PrvMatchFileName(c.name, c.patterns), c.status) << c.name << " ~ " << c.patterns;
  }
}

// Only the first 258 bytes of a name take part. The name ends in "tail", but for the matcher it
// ends in 'n', so "*l" misses and "*n" matches.
TEST(WildcardTest, NamesCountUpTo258Bytes) {
  std::string name(258, 'n');
  EXPECT_EQ(PrvMatchFileName((name + "tail").c_str(), "*l"), SVC_NO_MATCH);
  EXPECT_EQ(PrvMatchFileName((name + "tail").c_str(), "*n"), SVC_OK);
}

// Sixty stars over 250 equal letters offer a huge number of ways to divide the name, and a matcher
// that went back through all of them would not finish. No time is measured here: a slow matcher
// shows as a test that hangs.
TEST(WildcardTest, ManyStarsStayCheap) {
  std::string name(250, 'a');
  std::string pattern;
  for (int index = 0; index < 60; ++index) pattern += "*a";
  pattern += "*b";
  EXPECT_EQ(PrvMatchFileName(name.c_str(), pattern.c_str()), SVC_NO_MATCH);
  // With a 'b' at the end the same pattern fits, so the miss above came from the last letter and
  // not from giving up early.
  name.back() = 'b';
  EXPECT_EQ(PrvMatchFileName(name.c_str(), pattern.c_str()), SVC_OK);
}

// Records every call of an erase and answers with a chosen status at a chosen call.
struct EraseLog {
  struct Call {
    uint32_t operation;
    uint64_t offset;
    uint32_t size;
    std::string data;
  };
  std::vector<Call> calls;
  size_t failAt = SIZE_MAX;

  static uint32_t Callback(uint32_t operation, const SVC_QWORD* offset, uint32_t size,
                           const void* data, SVC_VARIANT* user) {
    auto* self = static_cast<EraseLog*>(user->value.pointer);
    // The offset is looked at only for a write; for other operations 0 is recorded, so the pointer
    // need not be valid then. The same goes for the data, which is recorded as empty when null.
    self->calls.push_back(
        {operation, operation == SVC_ERASE_WRITE ? Value(*offset) : 0, size,
         data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string()});
    return self->calls.size() == self->failAt ? SVC_SHORT_WRITE : SVC_OK;
  }

  // Wraps the address of this log, so the log must stay in place until the erase has returned.
  SVC_VARIANT Variant() {
    SVC_VARIANT user{};
    user.type = SVC_VT_POINTER;
    user.value.pointer = this;
    return user;
  }
};

TEST(SecureEraseTest, SweepsAndChunks) {
  EraseLog log;
  SVC_VARIANT user = log.Variant();
  SVC_QWORD offset = Qword(100);
  SVC_QWORD length = Qword(3000);
  ASSERT_EQ(SvcSecureEraseData64Ex(&offset, &length, 1, &EraseLog::Callback, &user), SVC_OK);
  // One pass is two sweeps, each followed by a flush, which is operation 2 with size 0. A sweep
  // over 3000 bytes is cut into 1024, 1024 and 952, so the writes start at 100, 1124 and 2148, and
  // the second sweep begins at 100 again.
  const std::vector<std::pair<uint32_t, uint32_t>> shape = {{1, 1024}, {1, 1024}, {1, 952}, {2, 0},
                                                            {1, 1024}, {1, 1024}, {1, 952}, {2, 0}};
  ASSERT_EQ(log.calls.size(), shape.size());
  for (size_t index = 0; index < shape.size(); ++index) {
    EXPECT_EQ(log.calls[index].operation, shape[index].first) << index;
    EXPECT_EQ(log.calls[index].size, shape[index].second) << index;
  }
  EXPECT_EQ(log.calls[0].offset, 100u);
  EXPECT_EQ(log.calls[1].offset, 1124u);
  EXPECT_EQ(log.calls[2].offset, 2148u);
  EXPECT_EQ(log.calls[4].offset, 100u);
  EXPECT_EQ(log.calls[1].data, log.calls[0].data) << "one pattern per sweep";
  // Each chunk starts at the beginning of the pattern, so the shorter last one holds its first 952
  // bytes.
  EXPECT_EQ(log.calls[2].data, log.calls[0].data.substr(0, 952));
  std::string inverse = log.calls[0].data;
  for (char& byte : inverse) byte = static_cast<char>(~byte);
  EXPECT_EQ(log.calls[4].data, inverse) << "the odd sweep inverts the even one";
  EXPECT_NE(log.calls[0].data, std::string(1024, 0));
}

TEST(SecureEraseTest, EveryPassDrawsANewPattern) {
  EraseLog log;
  SVC_VARIANT user = log.Variant();
  SVC_QWORD offset{};
  SVC_QWORD length = Qword(10);
  ASSERT_EQ(SvcSecureEraseData64Ex(&offset, &length, 2, &EraseLog::Callback, &user), SVC_OK);
  // Ten bytes need one write and one flush per sweep, so four calls per pass and eight for two.
  // Calls 0 and 4 are the first writes of the two passes.
  ASSERT_EQ(log.calls.size(), 8u);
  EXPECT_NE(log.calls[0].data, log.calls[4].data);
}

TEST(SecureEraseTest, NothingToDo) {
  EraseLog log;
  SVC_VARIANT user = log.Variant();
  SVC_QWORD offset{};
  SVC_QWORD length = Qword(10);
  SVC_QWORD empty{};
  // An empty range or zero passes is a success without a single call, not even a flush.
  EXPECT_EQ(SvcSecureEraseData64Ex(&offset, &empty, 3, &EraseLog::Callback, &user), SVC_OK);
  EXPECT_EQ(SvcSecureEraseData64Ex(&offset, &length, 0, &EraseLog::Callback, &user), SVC_OK);
  EXPECT_TRUE(log.calls.empty());
}

TEST(SecureEraseTest, FirstFailureEndsTheErase) {
  // With 3000 bytes the second call is a write in the middle of a sweep and the fourth is the
  // flush that ends it. Either status comes back unchanged and no further call is made.
  for (size_t failAt : {2u, 4u}) {
    SCOPED_TRACE(failAt);
    EraseLog log;
    log.failAt = failAt;
    SVC_VARIANT user = log.Variant();
    SVC_QWORD offset{};
    SVC_QWORD length = Qword(3000);
    EXPECT_EQ(SvcSecureEraseData64Ex(&offset, &length, 1, &EraseLog::Callback, &user),
              SVC_SHORT_WRITE)
        << "a failed flush counts too";
    EXPECT_EQ(log.calls.size(), failAt);
  }
}

TEST_F(FileTest, ErasingAnOpenFile) {
  std::string original(3000, 'A');
  WriteFile(Path("secret"), original);
  SVC_HANDLE file = Open("secret", 0x803);
  ASSERT_NE(file, 0u);
  ASSERT_EQ(SvcSecureEraseData(file, 0, 3000, 1), SVC_OK);
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  std::string erased = ReadFile(Path("secret"));
  ASSERT_EQ(erased.size(), original.size());
  EXPECT_NE(erased.substr(0, 1024), original.substr(0, 1024));
  // What stays in the file is the last sweep, and each chunk of 1024 bytes carries the same
  // pattern, so the chunks equal one another and the last 952 bytes equal the start of the first.
  EXPECT_EQ(erased.substr(1024, 1024), erased.substr(0, 1024));
  EXPECT_EQ(erased.substr(2048), erased.substr(0, 952));

  SVC_HANDLE readOnly = Open("secret", SVC_OPEN_READ);
  SVC_QWORD offset{};
  SVC_QWORD length = Qword(10);
  // The handle is open for reading only, so the first write fails and the system's error for the
  // descriptor comes through.
  EXPECT_EQ(SvcSecureEraseData64(readOnly, &offset, &length, 1), SVC_OS_BAD_DESCRIPTOR);
  EXPECT_EQ(SvcCloseFile(readOnly), SVC_OK);
}

TEST_F(FileTest, SecureDelete) {
  WriteFile(Path("secret"), std::string(5000, 'S'));
  // The file can only be read by its owner, and the secure delete must still overwrite and remove
  // it. The second call finds nothing and must not leave a handle open.
  fs::permissions(Path("secret"), fs::perms::owner_read);
  EXPECT_EQ(SvcSecureDeleteFile(PATH_MAP_NONE, Path("secret").c_str(), 2), SVC_OK);
  EXPECT_FALSE(fs::exists(Path("secret")));
  EXPECT_EQ(SvcSecureDeleteFile(PATH_MAP_NONE, Path("secret").c_str(), 2), SVC_OS_NO_ENTRY);
  EXPECT_EQ(FileHandleCount(), 0u);
}

}  // namespace

// A replacement written in pieces: the old file is whole until the commit's rename, and every
// way out but the commit leaves nothing of the new one.
class ReplacementFileTest : public FileTest {
 protected:
  SVC_HANDLE Begin(const std::string& leaf, const char* modeFrom = nullptr) {
    SVC_HANDLE file = 0;
    // The model's path is kept in a variable so that the pointer passed below stays valid during
    // the call. Without a model the call gets null and not an empty path.
    const std::string model = modeFrom != nullptr ? Path(modeFrom) : std::string();
    EXPECT_EQ(SvcOpenReplacementFile(PATH_MAP_NONE, Path(leaf).c_str(),
                                     modeFrom != nullptr ? model.c_str() : nullptr, &file),
              SVC_OK);
    return file;
  }

  // A failed write ends this helper but not the test that called it.
  static void Put(SVC_HANDLE file, uint64_t offset, const std::string& text) {
    SVC_QWORD at = Qword(offset);
    ASSERT_EQ(SvcWriteFile64(file, &at, static_cast<uint32_t>(text.size()), text.data()), SVC_OK);
  }

  fs::perms Mode(const std::string& leaf) const {
    return fs::status(Path(leaf)).permissions() & fs::perms::all;
  }
};

TEST_F(ReplacementFileTest, CommitReplacesTheFileWholeAndKeepsItsPermissions) {
  WriteFile(Path("program"), "old content that is longer than the new");
  fs::permissions(Path("program"), fs::perms(0750));
  SVC_HANDLE file = Begin("program");
  ASSERT_NE(file, 0u);
  Put(file, 0, "new ");
  Put(file, 4, "content");
  EXPECT_EQ(ReadFile(Path("program")), "old content that is longer than the new")
      << "the old file is untouched before the commit";
  // The commit ends the handle as well: the test does not close it, and the count at the end is 0.
  // The target's path is given again here.
  ASSERT_EQ(SvcCommitReplacementFile(file, PATH_MAP_NONE, Path("program").c_str()), SVC_OK);
  EXPECT_EQ(ReadFile(Path("program")), "new content");
  EXPECT_EQ(Mode("program"), fs::perms(0750));
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"program"}) << "no temporary left";
  EXPECT_EQ(FileHandleCount(), 0u);
}

TEST_F(ReplacementFileTest, AFirstFileTakesThePermissionsOfItsModel) {
  WriteFile(Path("source"), "#!/bin/sh\n");
  fs::permissions(Path("source"), fs::perms(04755));
  struct Case {
    const char* leaf;
    const char* modeFrom;
    fs::perms expected;
  } const cases[] = {
      {"runnable", "source", fs::perms(0755)},  // execute bits kept, set-id bits never
      {"private", nullptr, fs::perms(0600)},
      {"unmodelled", "missing", fs::perms(0600)},
  };
  // None of these targets exists yet, so there are no permissions to keep. A model that is missing
  // is not an error: the file is made as if none had been named.
  for (const Case& c : cases) {
    SVC_HANDLE file = Begin(c.leaf, c.modeFrom);
    ASSERT_NE(file, 0u) << c.leaf;
    Put(file, 0, "x");
    ASSERT_EQ(SvcCommitReplacementFile(file, PATH_MAP_NONE, Path(c.leaf).c_str()), SVC_OK);
    EXPECT_EQ(Mode(c.leaf), c.expected) << c.leaf;
  }
}

TEST_F(ReplacementFileTest, ClosingWithoutCommitLeavesTheOldFileAndNoTemporary) {
  WriteFile(Path("data"), "old");
  SVC_HANDLE file = Begin("data");
  ASSERT_NE(file, 0u);
  Put(file, 0, "half of the new");
  // A plain close is the way to give up a replacement: what was written is thrown away together
  // with the temporary.
  EXPECT_EQ(SvcCloseFile(file), SVC_OK);
  EXPECT_EQ(ReadFile(Path("data")), "old");
  EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"data"});
}

TEST_F(ReplacementFileTest, AFailedCommitLeavesTheOldFileAndNoTemporary) {
  WriteFile(Path("data"), "old");
  syscall_faults::Guard faults;
  // Lets the commit fail once at the sync and once at the rename, the step that would put the new
  // file in place. Both must end the same way.
  for (osux::Call call : {osux::Call::kSync, osux::Call::kRename}) {
    SVC_HANDLE file = Begin("data");
    ASSERT_NE(file, 0u);
    Put(file, 0, "new");
    // Set only after the file has been opened and written, so that the failing call is one the
    // commit makes.
    faults.FailNth(call, 1, EIO);
    EXPECT_NE(SvcCommitReplacementFile(file, PATH_MAP_NONE, Path("data").c_str()), SVC_OK);
    faults.Reset();
    EXPECT_EQ(ReadFile(Path("data")), "old");
    EXPECT_EQ(Entries(folder_.path()), std::set<std::string>{"data"}) << "no temporary left";
    // A failed commit ends the handle too, so a caller must not close it or try the commit again.
    EXPECT_EQ(FileHandleCount(), 0u);
  }
  // A plain handle is no replacement: refused, and the file it was opened on stays.
  SVC_HANDLE plain = Open("data", SVC_OPEN_READ);
  // The refusal also closes the handle: it is not closed here, and none is counted below.
  EXPECT_EQ(SvcCommitReplacementFile(plain, PATH_MAP_NONE, Path("other").c_str()),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(ReadFile(Path("data")), "old");
  EXPECT_FALSE(fs::exists(Path("other")));
  EXPECT_EQ(FileHandleCount(), 0u);
}

TEST_F(FileTest, SameEntryIsOneDeviceAndInode) {
  WriteFile(Path("file"), "x");
  WriteFile(Path("other"), "x");
  fs::create_hard_link(Path("file"), Path("hard"));
  fs::create_symlink(Path("file"), Path("soft"));
  struct Case {
    const char* first;
    const char* second;
    uint32_t expected;
  } const cases[] = {
      {"file", "file", SVC_OK},
      {"file", "hard", SVC_OK},
      {"soft", "file", SVC_OK},
      {"file", "other", SVC_NOT_FOUND},
      {"file", "missing", SVC_OS_NO_ENTRY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SvcIsSameEntry(PATH_MAP_NONE, Path(c.first).c_str(), Path(c.second).c_str()),
              c.expected)
        << c.first << " " << c.second;
  }
}
