// Tests of the OS layer's file calls: descriptors (open, transfer, seek, locks, close),
// status queries, 64-bit halves, the root prefix, and the file layer's Linux side (open
// flags, lengths, entries, attributes, directory reading) with the statuses of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "osux_fixture.h"
#include "sup/osdfile.h"
#include "sup/svcctl.h"

namespace {

using osux_fixture::OsRootTest;
using osux_fixture::ReadFile;
using osux_fixture::TempDir;
using osux_fixture::WriteFile;
namespace fs = std::filesystem;

// 0x100000005 becomes low 5 and high 1. A negative offset cast to unsigned keeps its two's
// complement bits, so -5 gives low 0xFFFFFFFB and high 0xFFFFFFFF.
SVC_QWORD Q(uint64_t value) {
  return SVC_QWORD{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t V(const SVC_QWORD& q) {
  return (static_cast<uint64_t>(q.high) << 32) | q.low;
}

// Descriptors from Open are collected in a set and closed in TearDown. A test that closes one
// itself must erase it from the set, or TearDown would close that number a second time, perhaps
// after it was given to another file.
class FileCalls : public OsRootTest {
 protected:
  // Opens (creating) a file of the folder; the descriptor is closed by the fixture.
  int32_t Open(const std::string& leaf, int32_t flags = O_RDWR | O_CREAT) {
    int32_t descriptor = -1;
    EXPECT_EQ(SvcExtOpenFile((dir_ / leaf).c_str(), flags, 0600, &descriptor), SVC_OK);
    opened_.insert(descriptor);
    return descriptor;
  }
  void TearDown() override {
    for (int32_t descriptor : opened_) {
      // A failed open leaves 0 here, and closing that would take standard input away from the test
      // program.
      if (descriptor > 0) close(descriptor);
    }
    OsRootTest::TearDown();
  }

  TempDir dir_;
  std::set<int32_t> opened_;
};

TEST_F(FileCalls, WriteSeekReadRoundTrip) {
  int32_t file = Open("data");
  uint32_t count = 11;
  ASSERT_EQ(SvcExtWriteFile(file, "hello world", &count), SVC_OK);
  EXPECT_EQ(count, 11u);

  // The rows build on each other. The write leaves the position at 11, the end seek confirms it,
  // and -5 from there reaches 6. The last row returns to 6 so that the read below starts at
  // "world".
  const struct {
    uint32_t origin;
    int64_t offset;
    uint64_t reached;
  } seeks[] = {
      {SVC_SEEK_START, 6, 6},
      {SVC_SEEK_END, 0, 11},
      {SVC_SEEK_CURRENT, -5, 6},
      {SVC_SEEK_START, 0x100000005ll, 0x100000005ull},  // beyond the end, past 4 GiB
      {SVC_SEEK_START, 6, 6},
  };
  for (const auto& seek : seeks) {
    SCOPED_TRACE(seek.offset);
    // The same variable carries the offset in and the position reached out, so it is set anew for
    // each row.
    SVC_QWORD position = Q(static_cast<uint64_t>(seek.offset));
    ASSERT_EQ(SvcExtSeekFile(file, &position, seek.origin), SVC_OK);
    EXPECT_EQ(V(position), seek.reached);
  }
  char buffer[16] = {};
  count = 5;
  ASSERT_EQ(SvcExtReadFile(file, buffer, &count), SVC_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_STREQ(buffer, "world");
  count = sizeof buffer;
  ASSERT_EQ(SvcExtReadFile(file, buffer, &count), SVC_OK);
  // The end of the file is not an error: the status stays SVC_OK and only the count of 0 tells it.
  EXPECT_EQ(count, 0u) << "end of file";
}

TEST_F(FileCalls, BadSeeksAreRefused) {
  int32_t file = Open("data");
  // All bits set is offset -1, which lies before the start of the file.
  SVC_QWORD position = Q(static_cast<uint64_t>(-1));
  EXPECT_EQ(SvcExtSeekFile(file, &position, SVC_SEEK_START), SVC_OS_INVALID);
  position = Q(0);
  EXPECT_EQ(SvcExtSeekFile(file, &position, 7), SVC_OS_INVALID);
}

TEST_F(FileCalls, OpenFailuresMapToTheirCodes) {
  WriteFile(dir_.path() / "plain", "x");
  // Linux file systems commonly limit a name to 255 bytes, so 300 fails on the name's length and
  // not on a missing entry.
  const std::string longName(300, 'n');
  const struct {
    std::string path;
    int32_t flags;
    uint32_t status;
  } cases[] = {
      {dir_ / "missing", O_RDONLY, SVC_OS_NO_ENTRY},
      {dir_ / "plain/below", O_RDONLY, SVC_OS_NOT_DIRECTORY},
      {dir_ / "plain", O_RDWR | O_CREAT | O_EXCL, SVC_OS_EXISTS},
      {dir_ / longName, O_RDONLY, SVC_OS_NAME_TOO_LONG},
      {dir_.path().string(), O_RDWR, SVC_OS_ERROR},  // EISDIR is in no table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starting at 55 shows that a failed open sets the descriptor to 0, the value that
    // SvcExtCloseFile accepts as no file.
    int32_t descriptor = 55;
    EXPECT_EQ(SvcExtOpenFile(c.path.c_str(), c.flags, 0600, &descriptor), c.status);
    EXPECT_EQ(descriptor, 0);
  }
  int32_t descriptor = 55;
  EXPECT_EQ(SvcExtOpenFile(nullptr, O_RDONLY, 0, &descriptor), SVC_OS_INVALID);
  EXPECT_EQ(descriptor, 0);
}

TEST_F(FileCalls, NewDescriptorsAreCloseOnExec) {
  int32_t file = Open("data");
  EXPECT_NE(fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileCalls, NewDescriptorIsNeverZero) {
  // Closing descriptor 0 makes it the lowest free number, which the next open would normally
  // receive. The copy keeps the original input so that it can be put back.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int32_t file = Open("data");
  // Has to be asked before dup2, which fills descriptor 0 again and would hide whether the open
  // had left it taken.
  int zeroFree = fcntl(0, F_GETFD);
  dup2(saved, 0);
  close(saved);
  EXPECT_GT(file, 0);
  EXPECT_EQ(zeroFree, -1) << "descriptor 0 must not stay taken by the file";
}

TEST_F(FileCalls, CloseOfNoFileSucceedsAndBadDescriptorsAreReported) {
  EXPECT_EQ(SvcExtCloseFile(0), SVC_OK);
  int32_t file = Open("data");
  ASSERT_EQ(SvcExtCloseFile(file), SVC_OK);
  // The descriptor is already closed, so the fixture must not close it again.
  opened_.erase(file);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OS_BAD_DESCRIPTOR);
  char buffer[4];
  uint32_t count = sizeof buffer;
  EXPECT_EQ(SvcExtReadFile(file, buffer, &count), SVC_OS_BAD_DESCRIPTOR);
  // The count drops from 4 to 0 on failure, so a caller that looks only at the count does not take
  // the buffer as filled.
  EXPECT_EQ(count, 0u);
  count = sizeof buffer;
  EXPECT_EQ(SvcExtWriteFile(file, buffer, &count), SVC_OS_BAD_DESCRIPTOR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SvcExtUnlockFile(file), SVC_OS_BAD_DESCRIPTOR);
}

// The file is opened twice because locks belong to the open, not to the process; two opens in one
// process can therefore conflict.
TEST_F(FileCalls, LocksConflictWithoutWaiting) {
  int32_t first = Open("data");
  int32_t second = Open("data");
  ASSERT_EQ(SvcExtLockFile(first, SVC_LOCK_SHARED), SVC_OK);
  EXPECT_EQ(SvcExtLockFile(second, SVC_LOCK_SHARED), SVC_OK);
  // The second open cannot go from shared to exclusive while the first still holds its shared
  // lock. Once the second unlocks, the first is the sole holder and its own change succeeds.
  EXPECT_EQ(SvcExtLockFile(second, SVC_LOCK_EXCLUSIVE), SVC_ACCESS_DENIED);
  ASSERT_EQ(SvcExtUnlockFile(second), SVC_OK);
  ASSERT_EQ(SvcExtLockFile(first, SVC_LOCK_EXCLUSIVE), SVC_OK);
  EXPECT_EQ(SvcExtLockFile(second, SVC_LOCK_SHARED), SVC_ACCESS_DENIED);
  ASSERT_EQ(SvcExtUnlockFile(first), SVC_OK);
  EXPECT_EQ(SvcExtLockFile(second, SVC_LOCK_EXCLUSIVE), SVC_OK);
  EXPECT_EQ(SvcExtLockFile(second, 3), SVC_BAD_ARGUMENT);
}

// The link tells the two queries apart: following it gives the regular file with its 5 bytes,
// while the other query describes the link itself.
TEST_F(FileCalls, StatusQueries) {
  WriteFile(dir_.path() / "file", "12345");
  fs::create_symlink(dir_.path() / "file", dir_.path() / "link");
  struct stat record {};
  ASSERT_EQ(SvcExtStatFile((dir_ / "link").c_str(), &record), SVC_OK);
  EXPECT_TRUE(S_ISREG(record.st_mode));
  EXPECT_EQ(record.st_size, 5);
  ASSERT_EQ(SvcExtLstatFile((dir_ / "link").c_str(), &record), SVC_OK);
  EXPECT_TRUE(S_ISLNK(record.st_mode));
  EXPECT_EQ(SvcExtStatFile((dir_ / "none").c_str(), &record), SVC_OS_NO_ENTRY);
  EXPECT_EQ(SvcExtLstatFile((dir_ / "none").c_str(), &record), SVC_OS_NO_ENTRY);
  struct statvfs volume {};
  ASSERT_EQ(SvcExtStatvfsFile(dir_.path().c_str(), &volume), SVC_OK);
  EXPECT_GT(volume.f_bsize, 0u);
  EXPECT_EQ(SvcExtStatvfsFile((dir_ / "none").c_str(), &volume), SVC_OS_NO_ENTRY);
}

TEST(OffsetHalves, CopyBothWays) {
  // 0x123456789A splits into low 0x3456789A and high 0x12, and -2 into 0xFFFFFFFE and 0xFFFFFFFF.
  // Joining the halves must bring back the sign as well.
  for (int64_t value : {int64_t{0}, int64_t{0x123456789A}, int64_t{-2}, INT64_MAX}) {
    SCOPED_TRACE(value);
    SVC_QWORD halves{};
    EXPECT_EQ(SvcExtGetQwordFromOfft(&value, &halves), SVC_OK);
    EXPECT_EQ(halves.low, static_cast<uint32_t>(value));
    EXPECT_EQ(halves.high, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
    // 1 is none of the tested values, so a call that wrote nothing would show.
    int64_t back = 1;
    EXPECT_EQ(SvcExtGetOfftFromQword(&halves, &back), SVC_OK);
    EXPECT_EQ(back, value);
  }
}

TEST_F(FileCalls, RootPrefixAppliesToAbsolutePathsOnly) {
  WriteFile(dir_.path() / "etc" / "x", "rooted");
  // The prefix ends in a slash and the path begins with one; the open below must cope with both.
  SetRoot(dir_.path().string() + "/");
  int32_t file = 0;
  ASSERT_EQ(SvcExtOpenFile("/etc/x", O_RDONLY, 0, &file), SVC_OK);
  char buffer[16] = {};
  uint32_t count = sizeof buffer - 1;
  EXPECT_EQ(SvcExtReadFile(file, buffer, &count), SVC_OK);
  EXPECT_STREQ(buffer, "rooted");
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);

  // A relative path stays the caller's, not beneath the prefix.
  struct stat record {};
  EXPECT_EQ(SvcExtStatFile("etc/x", &record), SVC_OS_NO_ENTRY);
  EXPECT_EQ(SvcExtStatFile("/work", &record), SVC_OS_NO_ENTRY);

  // kPathBytes characters leave no room for a terminator, so the prefix is refused when it is set
  // and not at first use.
  const std::string tooLong(osux::kPathBytes, 'p');
  EXPECT_EQ(PrvSetOsRootPrefix(tooLong.c_str()), SVC_BAD_PATH);
  // With one slash between the parts this prefix has kPathBytes - 3 characters and fits by itself.
  // The 6 characters of "/etc/x" then take it past the limit, so the error comes from the call
  // that joins them.
  SetRoot(dir_.path() / std::string(osux::kPathBytes - dir_.path().string().size() - 4, 'q'));
  EXPECT_EQ(SvcExtStatFile("/etc/x", &record), SVC_OS_NAME_TOO_LONG);
}

// The file layer's side.
class FileLayer : public FileCalls {
 protected:
  // Both outputs start at 77 so that the zeros after a failure are seen to be written. On success
  // the lock output is 1 exactly when the lock flag was given, and the descriptor goes into the
  // fixture's set.
  int32_t OpenLayer(const std::string& leaf, uint32_t flags, uint32_t expected = SVC_OK) {
    int32_t descriptor = 77;
    uint32_t locked = 77;
    EXPECT_EQ(OsdOpenFile((dir_ / leaf).c_str(), flags, &descriptor, &locked), expected);
    if (expected != SVC_OK) {
      EXPECT_EQ(descriptor, 0);
      EXPECT_EQ(locked, 0u);
    } else {
      EXPECT_EQ(locked, (flags & SVC_OPEN_LOCK) != 0 ? 1u : 0u);
      opened_.insert(descriptor);
    }
    return descriptor;
  }
  uint32_t Write(int32_t file, const char* text) {
    uint32_t count = static_cast<uint32_t>(std::strlen(text));
    return SvcExtWriteFile(file, text, &count);
  }
  // Returns the status and drops the count, so a read at the end of the file also passes as
  // readable.
  uint32_t Read(int32_t file) {
    char byte;
    uint32_t count = 1;
    return SvcExtReadFile(file, &byte, &count);
  }
};

TEST_F(FileLayer, AccessValuesChooseTheOpenMode) {
  WriteFile(dir_.path() / "f", "content");
  // Only 0x1, 0x2 and 0x5 restrict the access. Neither access bit, as in 0x0, gives both
  // directions, and so does 0x801 although 0x1 alone is for reading only.
  const struct {
    uint32_t flags;
    bool reads;
    bool writes;
  } cases[] = {
      {0x1, true, false}, {0x2, false, true},           {0x803, true, true}, {0x0, true, true},
      {0x3, true, true},  {0x800, true, true},          {0x801, true, true}, {0x802, true, true},
      {0x5, true, false}, {0x86F & ~0x40u, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    int32_t file = OpenLayer("f", c.flags);
    EXPECT_EQ(Read(file) == SVC_OK, c.reads);
    EXPECT_EQ(Write(file, "C") == SVC_OK, c.writes);
  }
}

TEST_F(FileLayer, CreateAndTruncateFlags) {
  OpenLayer("missing", SVC_OPEN_READ, SVC_OS_NO_ENTRY);
  int32_t created = OpenLayer("new", 0x803 | SVC_OPEN_CREATE);
  struct stat record {};
  ASSERT_EQ(fstat(created, &record), 0);
  // Access is for the owner alone, with nothing for group or others.
  EXPECT_EQ(record.st_mode & 0777, 0600u);

  WriteFile(dir_.path() / "kept", "keep");
  // The create flag on an existing file keeps its content; it is the truncating variant below that
  // empties it.
  OpenLayer("kept", 0x803 | SVC_OPEN_CREATE);
  EXPECT_EQ(ReadFile(dir_.path() / "kept"), "keep");
  OpenLayer("kept", 0x803 | SVC_OPEN_CREATE_TRUNCATE);
  EXPECT_EQ(ReadFile(dir_.path() / "kept"), "");
  OpenLayer("fresh", 0x86F);
  EXPECT_TRUE(fs::exists(dir_.path() / "fresh"));
  int32_t unbuffered = OpenLayer("fresh", 0x803 | SVC_OPEN_UNBUFFERED);
  // On Linux the bits of O_SYNC include O_DSYNC, so this holds whichever of the two the open used.
  EXPECT_NE(fcntl(unbuffered, F_GETFL) & O_DSYNC, 0);
}

TEST_F(FileLayer, LockFlagTakesTheLockKindOfTheAccess) {
  WriteFile(dir_.path() / "f", "x");
  int32_t reader = OpenLayer("f", SVC_OPEN_READ | SVC_OPEN_LOCK);
  // This descriptor stays open until TearDown, and its shared lock is what refuses the writer at
  // the end of the test.
  OpenLayer("f", SVC_OPEN_READ | SVC_OPEN_LOCK);  // shared with the first
  OpenLayer("f", 0x803 | SVC_OPEN_LOCK, SVC_ACCESS_DENIED);
  // The second argument has the value that the open reported as its lock output, 1 for a file
  // opened with the lock flag.
  ASSERT_EQ(OsdCloseFile(reader, 1), SVC_OK);
  opened_.erase(reader);
  OpenLayer("f", SVC_OPEN_WRITE | SVC_OPEN_LOCK, SVC_ACCESS_DENIED);  // the second still reads
}

TEST_F(FileLayer, ExclusiveLockIsReleasedByClose) {
  WriteFile(dir_.path() / "f", "x");
  int32_t writer = OpenLayer("f", SVC_OPEN_WRITE | SVC_OPEN_LOCK);
  OpenLayer("f", SVC_OPEN_READ | SVC_OPEN_LOCK, SVC_ACCESS_DENIED);
  ASSERT_EQ(OsdCloseFile(writer, 1), SVC_OK);
  opened_.erase(writer);
  OpenLayer("f", SVC_OPEN_READ | SVC_OPEN_LOCK);
}

TEST_F(FileLayer, LengthAndEndOfFileCarry64Bits) {
  int32_t file = OpenLayer("f", 0x803 | SVC_OPEN_CREATE);
  ASSERT_EQ(Write(file, "0123456789"), SVC_OK);
  SVC_QWORD length{};
  ASSERT_EQ(OsdGetFileLength(file, &length), SVC_OK);
  EXPECT_EQ(V(length), 10u);
  // 0x100000001 has 1 in both halves, so losing the high one would give length 1. Shrinking to 4
  // afterwards keeps the first four of the ten digits.
  for (uint64_t size : {uint64_t{0x100000001}, uint64_t{4}}) {
    SVC_QWORD wanted = Q(size);
    ASSERT_EQ(OsdSetEndOfFile(file, &wanted), SVC_OK);
    ASSERT_EQ(OsdGetFileLength(file, &length), SVC_OK);
    EXPECT_EQ(V(length), size);
  }
  EXPECT_EQ(ReadFile(dir_.path() / "f"), "0123");
  EXPECT_EQ(OsdFlushFile(file), SVC_OK);

  int32_t reader = OpenLayer("f", SVC_OPEN_READ);
  SVC_QWORD four = Q(4);
  EXPECT_EQ(OsdSetEndOfFile(reader, &four), SVC_SEEK_FAILED) << "EINVAL: read-only descriptor";
  const int32_t bad = 1000000;
  // The file layer reports a bad descriptor as SVC_INVALID_HANDLE, where the SvcExt calls give
  // SVC_OS_BAD_DESCRIPTOR for the same errno.
  EXPECT_EQ(OsdGetFileLength(bad, &length), SVC_INVALID_HANDLE);
  EXPECT_EQ(OsdSetEndOfFile(bad, &four), SVC_INVALID_HANDLE);
  EXPECT_EQ(OsdFlushFile(bad), SVC_INVALID_HANDLE);
}

TEST_F(FileLayer, EntryAttributes) {
  WriteFile(dir_.path() / "f", "x");
  fs::create_directory(dir_.path() / "d");
  uint32_t attributes = 0;
  ASSERT_EQ(OsdGetEntryAttributes((dir_ / "d").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, SVC_ATTRIBUTE_DIRECTORY);
  ASSERT_EQ(OsdGetEntryAttributes((dir_ / "f").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, 0u);
  // The output is optional: with null the call simply tells whether the entry can be queried.
  EXPECT_EQ(OsdGetEntryAttributes((dir_ / "f").c_str(), nullptr), SVC_OK);

  ASSERT_EQ(OsdSetEntryAttributes((dir_ / "f").c_str(), SVC_ATTRIBUTE_READ_ONLY), SVC_OK);
  ASSERT_EQ(OsdGetEntryAttributes((dir_ / "f").c_str(), &attributes), SVC_OK);
  EXPECT_EQ(attributes, SVC_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(fs::status(dir_.path() / "f").permissions() & fs::perms::owner_write, fs::perms::none);
  // Attributes are set as a whole, so 0 takes read-only away again and gives the owner's write
  // permission back.
  ASSERT_EQ(OsdSetEntryAttributes((dir_ / "f").c_str(), 0), SVC_OK);
  EXPECT_NE(fs::status(dir_.path() / "f").permissions() & fs::perms::owner_write, fs::perms::none);

  EXPECT_EQ(OsdGetEntryAttributes((dir_ / "none").c_str(), &attributes), SVC_NOT_FOUND);
  EXPECT_EQ(OsdSetEntryAttributes((dir_ / "none").c_str(), 0), SVC_NOT_FOUND);
  // A path that goes through a plain file fails with ENOTDIR, which is kept apart from a missing
  // entry.
  EXPECT_EQ(OsdGetEntryAttributes((dir_ / "f/below").c_str(), &attributes), SVC_BAD_PATH);
}

TEST_F(FileLayer, ArchiveBitTouchesModificationTimeOnly) {
  WriteFile(dir_.path() / "f", "x");
  // utimensat takes the access time first and the modification time second. Both lie far in the
  // past, so a time set to now is clearly later than 2000000.
  const struct timespec old[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "f").c_str(), old, 0), 0);
  ASSERT_EQ(OsdSetEntryAttributes((dir_ / "f").c_str(), SVC_ATTRIBUTE_ARCHIVE), SVC_OK);
  struct stat record {};
  ASSERT_EQ(stat((dir_ / "f").c_str(), &record), 0);
  EXPECT_EQ(record.st_atim.tv_sec, 1000000);
  EXPECT_GT(record.st_mtim.tv_sec, 2000000);
}

TEST_F(FileLayer, DeleteRemoveRenameCreate) {
  WriteFile(dir_.path() / "f", "x");
  WriteFile(dir_.path() / "full" / "inner", "x");
  fs::create_directory(dir_.path() / "empty");

  EXPECT_EQ(OsdRenameEntry((dir_ / "f").c_str(), (dir_ / "g").c_str()), SVC_OK);
  EXPECT_EQ(ReadFile(dir_.path() / "g"), "x");
  EXPECT_EQ(OsdRenameEntry((dir_ / "f").c_str(), (dir_ / "h").c_str()), SVC_NOT_FOUND);
  EXPECT_EQ(OsdRenameEntry((dir_ / "g").c_str(), (dir_ / "full").c_str()), SVC_READ_ONLY)
      << "EISDIR takes the default";

  EXPECT_EQ(OsdDeleteFile((dir_ / "g").c_str()), SVC_OK);
  EXPECT_FALSE(fs::exists(dir_.path() / "g"));
  EXPECT_EQ(OsdDeleteFile((dir_ / "g").c_str()), SVC_NOT_FOUND);
  EXPECT_EQ(OsdDeleteFile((dir_ / "empty").c_str()), SVC_BAD_PATH) << "EISDIR takes the default";

  // A directory that still has entries and one that does not exist give the same status, so a
  // caller cannot tell them apart by it.
  EXPECT_EQ(OsdRemoveDirectory((dir_ / "full").c_str()), SVC_READ_ONLY);
  EXPECT_EQ(OsdRemoveDirectory((dir_ / "none").c_str()), SVC_READ_ONLY);
  EXPECT_EQ(OsdRemoveDirectory((dir_ / "empty").c_str()), SVC_OK);
  EXPECT_FALSE(fs::exists(dir_.path() / "empty"));

  ASSERT_EQ(OsdCreateDirectory((dir_ / "made").c_str()), SVC_OK);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "made"));
  EXPECT_EQ(OsdCreateDirectory((dir_ / "made").c_str()), SVC_OS_EXISTS);
  // Only the last component is created; a missing parent is an error and is not made along the
  // way.
  EXPECT_EQ(OsdCreateDirectory((dir_ / "no/made").c_str()), SVC_OS_NO_ENTRY);
}

TEST_F(FileLayer, DirectoryReadingSkipsDotsAndLinks) {
  WriteFile(dir_.path() / "list" / "file", "12345");
  fs::create_directory(dir_.path() / "list" / "sub");
  fs::create_symlink(dir_.path() / "list" / "file", dir_.path() / "list" / "link");
  void* stream = nullptr;
  ASSERT_EQ(OsdOpenDirectory((dir_ / "list").c_str(), &stream), SVC_OK);
  std::set<std::string> seen;
  for (;;) {
    char name[256];
    // The fillers show what the call writes: attributes for both kinds of entry, but a size for
    // the file alone, so 0xDEADBEEF survives for the directory.
    uint32_t attributes = 99;
    SVC_QWORD size = Q(0xDEADBEEF);
    uint32_t status = OsdReadDirectory(stream, sizeof name, name, &attributes, &size);
    // SVC_NOT_FOUND marks the end of the listing and is the loop's normal way out.
    if (status == SVC_NOT_FOUND) break;
    ASSERT_EQ(status, SVC_OK);
    seen.insert(name);
    if (std::string(name) == "file") {
      EXPECT_EQ(attributes, 0u);
      EXPECT_EQ(V(size), 5u);
    } else {
      EXPECT_EQ(attributes, SVC_ATTRIBUTE_DIRECTORY);
      EXPECT_EQ(V(size), 0xDEADBEEFu) << "no size for a directory";
    }
  }
  // Compared as a set because the system returns directory entries in no fixed order.
  EXPECT_EQ(seen, (std::set<std::string>{"file", "sub"}));
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  EXPECT_EQ(OsdCloseDirectory(nullptr), SVC_OK);
}

TEST_F(FileLayer, DirectoryEntriesComeWithTheirKindLinksIncluded) {
  WriteFile(dir_.path() / "list" / "file", "12345");
  fs::create_directory(dir_.path() / "list" / "sub");
  fs::create_symlink(dir_.path() / "list" / "sub", dir_.path() / "list" / "link");
  // Its target does not exist, so the entry can be reported as a link only if the kind is found
  // without following it.
  fs::create_symlink(dir_.path() / "list" / "none", dir_.path() / "list" / "dangling");
  // 40 characters do not fit into the 32-byte buffer below, which holds 31 and the terminator.
  WriteFile(dir_.path() / "list" / std::string(40, 'n'), "");
  void* stream = nullptr;
  ASSERT_EQ(OsdOpenDirectory((dir_ / "list").c_str(), &stream), SVC_OK);
  std::map<std::string, uint32_t> seen;
  uint32_t tooLong = 0;
  for (;;) {
    char name[32];
    uint32_t kind = 99;
    const uint32_t status = OsdReadDirectoryEntry(stream, sizeof name, name, &kind);
    if (status == SVC_NOT_FOUND) break;
    // A name that does not fit is reported with an empty string, and the stream still moves past
    // it. Hence the loop can go on, and the entry is counted once.
    if (status == SVC_BUFFER_TOO_SMALL) {
      EXPECT_STREQ(name, "");
      ++tooLong;
      continue;
    }
    ASSERT_EQ(status, SVC_OK);
    seen[name] = kind;
  }
  EXPECT_EQ(seen, (std::map<std::string, uint32_t>{{"file", SVC_ENTRY_FILE},
                                                   {"sub", SVC_ENTRY_DIRECTORY},
                                                   {"link", SVC_ENTRY_LINK},
                                                   {"dangling", SVC_ENTRY_LINK}}));
  EXPECT_EQ(tooLong, 1u);
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
  char name[8];
  uint32_t kind = 0;
  EXPECT_EQ(OsdReadDirectoryEntry(nullptr, sizeof name, name, &kind), SVC_BAD_ARGUMENT);
}

TEST_F(FileLayer, DirectoryNamesAreCutToTheBuffer) {
  WriteFile(dir_.path() / "list" / "abcdef", "");
  void* stream = nullptr;
  ASSERT_EQ(OsdOpenDirectory((dir_ / "list").c_str(), &stream), SVC_OK);
  // Filled without a terminator, so reading "abc" shows that the call wrote one itself: three of
  // the six characters and the 0 take up the four bytes.
  char name[4] = {'x', 'x', 'x', 'x'};
  uint32_t attributes = 0;
  SVC_QWORD size{};
  ASSERT_EQ(OsdReadDirectory(stream, sizeof name, name, &attributes, &size), SVC_OK);
  EXPECT_STREQ(name, "abc");
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
}

TEST_F(FileLayer, DirectoryOpenFailuresAndTheEmptyPath) {
  WriteFile(dir_.path() / "plain", "x");
  // Its own address serves as a value other than null, so that the null after the failed open is
  // seen to come from the call.
  void* stream = &stream;
  EXPECT_EQ(OsdOpenDirectory((dir_ / "none").c_str(), &stream), SVC_NOT_FOUND);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(OsdOpenDirectory((dir_ / "plain").c_str(), &stream), SVC_BAD_PATH);

  // The empty path is the root, here the prefix.
  SetRoot(dir_.path());
  ASSERT_EQ(OsdOpenDirectory("", &stream), SVC_OK);
  char name[256];
  uint32_t attributes = 0;
  SVC_QWORD size{};
  ASSERT_EQ(OsdReadDirectory(stream, sizeof name, name, &attributes, &size), SVC_OK);
  EXPECT_STREQ(name, "plain");
  // The folder has a single entry, so the second read already reports the end.
  EXPECT_EQ(OsdReadDirectory(stream, sizeof name, name, &attributes, &size), SVC_NOT_FOUND);
  EXPECT_EQ(OsdCloseDirectory(stream), SVC_OK);
}

}  // namespace

namespace {

// The service link of an installed product, read beneath the root prefix: the target as
// stored, relative ones too, and a target that does not fit refused instead of cut.
TEST_F(FileCalls, ALinkIsReadBeneathTheRootAsStored) {
  SetRoot(dir_.path());
  fs::create_directories(dir_.path() / "etc/init.d");
  // 4095 characters and the terminator fill 4096 bytes, the Linux limit for a path. The same
  // target is refused with one byte less.
  const std::string longest(4095, 'a');
  struct Case {
    const char* target;
    // The size counts the terminator: "/opt/x" has 6 characters and needs 7 bytes, so 6 is too
    // small.
    uint32_t size;
    uint32_t expected;
  } const cases[] = {
      {"/opt/backup/lin/x86_64/krlinsdr", 4096, SVC_OK},
      {"../../opt/backup/lin/x86_64/krlinsdr", 4096, SVC_OK},
      {longest.c_str(), 4096, SVC_OK},
      {longest.c_str(), 4095, SVC_BUFFER_TOO_SMALL},
      {"/opt/x", 6, SVC_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    // create_symlink fails on a name that exists, so the previous row's link goes first. In the
    // first row there is nothing to remove, which is no error.
    fs::remove(dir_.path() / "etc/init.d/KRBackup");
    fs::create_symlink(c.target, dir_.path() / "etc/init.d/KRBackup");
    std::string target(c.size, 'x');
    EXPECT_EQ(SvcExtReadLink("/etc/init.d/KRBackup", target.data(), c.size), c.expected)
        << c.target;
    // After a refusal the buffer holds an empty string, so a caller that ignores the status does
    // not go on with a shortened path.
    EXPECT_EQ(std::string(target.c_str()), c.expected == SVC_OK ? c.target : "") << c.target;
  }
  char target[64];
  EXPECT_EQ(SvcExtReadLink("/etc/init.d/missing", target, sizeof target), SVC_OS_NO_ENTRY);
  WriteFile(dir_.path() / "etc/init.d/plain", "not a link");
  // The exact status is left open here; what counts is that a plain file is refused and the buffer
  // emptied.
  EXPECT_NE(SvcExtReadLink("/etc/init.d/plain", target, sizeof target), SVC_OK);
  EXPECT_STREQ(target, "");
}

}  // namespace
