// The Windows layer's file primitives on a world with one volume: file-open flags as Windows
// arguments, transfers at 64-bit offsets, the standard directories and expansion, moves,
// version records, device controls and the functions bound at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kernel_int.h"
#include "oswin_int.h"
#include "sup/memory.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "world_fixture.h"

namespace {

namespace fs = std::filesystem;

// The tests see each file from two sides: through the layer's calls as C:\name, and through the
// host's file system under volume_. What a call did is thus checked without relying on the layer's
// own reads.
class WindowsFileTest : public WorldFixture {
 protected:
  // The memory managers run for the buffers the calls allocate.
  void SetUp() override {
    WorldFixture::SetUp();
    // The managers start in this order, semaphores before memory, and TearDown stops them in
    // reverse.
    ASSERT_EQ(OsdInitSemaphoreManager(), SVC_OK);
    ASSERT_EQ(OsdInitMemoryManager(), SVC_OK);
    ASSERT_EQ(PrvInitMemoryManager(), SVC_OK);
    volume_ = fs::path(directory_) / "c";
    fs::create_directories(volume_);
    Write("drives", "[drives]\nC=c\n");
    // Written before Start opens the world, so a test may replace it first, as the Windows 95 test
    // does.
    Write("environment", "[variables]\nTEMP=C:\\\\Temp\nTOOLS=C:\\\\Tools\n");
  }
  // Runs after tests that never called Start and after one that has already unbound the imports,
  // so both of the first two calls must succeed with nothing left to do.
  void TearDown() override {
    EXPECT_EQ(OsdDeinitEnvironmentManager(), SVC_OK);
    ASSERT_EQ(oswin::UnbindSystemImports(), 0u);
    PrvDeinitMemoryManager();
    OsdDeinitMemoryManager();
    OsdDeinitSemaphoreManager();
    WorldFixture::TearDown();
  }
  // Opens the world with its other files (an NT-family version unless they give one) and
  // starts the environment, which takes the operating system's family from the world and binds
  // the DLLs whose exports "modules" gives.
  void Start(std::map<std::string, std::string> files = {}) {
    // emplace keeps an entry that is already there, so a version given by the test wins over this
    // default.
    files.emplace("version", "[version]\nplatform=2\n");
    Open(files);
    ASSERT_EQ(OsdInitEnvironmentManager(), SVC_OK);
  }
  void Put(const std::string& name, const std::string& bytes) {
    fs::create_directories((volume_ / name).parent_path());
    std::ofstream(volume_ / name, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string; where that matters, a test checks existence
  // separately.
  std::string Get(const std::string& name) const {
    std::ifstream in(volume_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static SVC_QWORD At(uint64_t offset) {
    // EXPECT is used because gtest's ASSERT macros return from the function without a value, which
    // one that returns a record cannot do.
    SVC_QWORD qword{};
    EXPECT_EQ(SvcExtGetOffsetFromQword(&qword, offset), SVC_OK);
    return qword;
  }

  // The host directory that the world shows as drive C.
  fs::path volume_;
};

// Each row opens the file, looks at its bytes, tries one read and one write, then opens it a
// second time while the first handle stands. The access, the disposition and the sharing of one
// set of flags are thus checked together.
TEST_F(WindowsFileTest, OpenFlagsBecomeAccessSharingAndDisposition) {
  Start();
  struct Case {
    uint32_t flags;
    bool exists;
    uint32_t status;
    // Whether a one-byte read and write succeed on the first handle.
    bool reads, writes;
    const char* after;     // the file's bytes after the open
    uint32_t secondFlags;  // a second open of the same file while the first stands
    uint32_t secondStatus;
  };
  // 0x020 keeps an existing file's bytes and creates a missing one, while 0x060 empties it.
  // Sharing counts both ways: 0x005 beside 0x005 succeeds, but beside 0x004 it gets 17, because
  // the first handle can write and the second open does not share writing.
  const Case cases[] = {
      {0x803, true, SVC_OK, true, true, "old", 13, 17},
      {0x001, true, SVC_OK, true, false, "old", 13, 17},
      {0x002, true, SVC_OK, false, true, "old", 13, 17},
      {0x800, true, SVC_OK, false, false, "old", 0x803, SVC_OK},
      {0x060, true, SVC_OK, true, true, "", 13, 17},
      {0x040, false, SVC_OK, true, true, "", 13, 17},
      {0x020, true, SVC_OK, true, true, "old", 13, 17},
      {0x020, false, SVC_OK, true, true, "", 13, 17},
      {0x000, false, SVC_NO_ENTRY, false, false, nullptr, 0, 0},
      {12, true, SVC_OK, true, true, "old", 13, SVC_OK},
      {13, true, SVC_OK, true, false, "old", 15, SVC_OK},
      {15, true, SVC_OK, true, true, "old", 2063, SVC_OK},
      {0x004, true, SVC_OK, true, true, "old", 0x005, 17},  // others may read, not write
      {0x005, true, SVC_OK, true, false, "old", 0x005, SVC_OK},
      {0x100F, true, SVC_OK, true, true, "old", 13, 17},  // the lock shares with none
      {2060, true, SVC_OK, false, false, "old", 0x1003, SVC_OK},
      {2063, true, SVC_OK, true, true, "old", 2060, SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " exists " << c.exists);
    // Each row starts from its own state, since the row before may have created, emptied or
    // written the file.
    fs::remove(volume_ / "f");
    if (c.exists) Put("f", "old");
    SVC_FILE_HANDLE file = nullptr;
    ASSERT_EQ(SvcExtOpenFile("C:\\f", c.flags, &file), c.status);
    // A failed open must set the handle to the invalid value, not leave the null it held, and must
    // not create the file.
    if (c.status != SVC_OK) {
      EXPECT_EQ(file, SVC_INVALID_FILE_HANDLE);
      EXPECT_FALSE(fs::exists(volume_ / "f"));
      continue;
    }
    // Checked before the write below, which would replace the first byte.
    EXPECT_EQ(Get("f"), c.after);
    char byte = 0;
    uint32_t count = 1;
    const SVC_QWORD start = At(0);
    EXPECT_EQ(SvcExtReadFile(file, &start, &count, &byte) == SVC_OK, c.reads);
    // The calls overwrite the count with what they moved, so it is set again before each transfer.
    count = 1;
    EXPECT_EQ(SvcExtWriteFile(file, &start, &count, "n") == SVC_OK, c.writes);
    SVC_FILE_HANDLE second = nullptr;
    EXPECT_EQ(SvcExtOpenFile("C:\\f", c.secondFlags, &second), c.secondStatus);
    // Rows whose second open is refused have nothing to close.
    if (second != SVC_INVALID_FILE_HANDLE) {
      EXPECT_EQ(SvcExtCloseFile(second), SVC_OK);
    }
    EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);
  }
  SVC_FILE_HANDLE file = nullptr;
  EXPECT_EQ(SvcExtOpenFile("C:\\\xFF", 1, &file), SVC_BAD_ARGUMENT);
  EXPECT_EQ(file, SVC_INVALID_FILE_HANDLE);
  // The flag that creates a missing file does not create a missing directory.
  EXPECT_EQ(SvcExtOpenFile("C:\\no\\f", 0x20, &file), SVC_BAD_PATH);
}

TEST_F(WindowsFileTest, TransfersCarryTheirOwnOffset) {
  Start();
  Put("f", "0123456789");
  SVC_FILE_HANDLE file = nullptr;
  ASSERT_EQ(SvcExtOpenFile("C:\\f", 12, &file), SVC_OK);
  struct Case {
    uint64_t offset;
    uint32_t count;
    uint32_t status;
    std::string bytes;
  };
  // Reading across the end is a success with a smaller count: four bytes asked at offset 8 of ten
  // give two. An offset with the top bit set is negative as a signed 64-bit position and fails as
  // a seek.
  const Case cases[] = {
      {0, 4, SVC_OK, "0123"},
      {8, 4, SVC_OK, "89"},
      {10, 4, SVC_OK, ""},
      {0x100000000ULL, 4, SVC_OK, ""},  // placed past the end, reading nothing
      {0x8000000000000000ULL, 4, SVC_SEEK_FAILED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    char bytes[16] = {};
    uint32_t count = c.count;
    const SVC_QWORD offset = At(c.offset);
    EXPECT_EQ(SvcExtReadFile(file, &offset, &count, bytes), c.status);
    // The string is built from the returned count, so the failing row also proves that the count
    // was set to 0.
    EXPECT_EQ(std::string(bytes, count), c.bytes);
  }
  // Writes land where they ask, past 4 GiB as well.
  uint32_t count = 2;
  SVC_QWORD offset = At(0x100000000ULL);
  ASSERT_EQ(SvcExtWriteFile(file, &offset, &count, "hi"), SVC_OK);
  EXPECT_EQ(count, 2u);
  // Two bytes at 4 GiB make the file 0x100000002 long. An offset cut to 32 bits would have
  // overwritten the start and left the size at ten.
  EXPECT_EQ(fs::file_size(volume_ / "f"), 0x100000002ULL);
  count = 2;
  char bytes[2] = {};
  ASSERT_EQ(SvcExtReadFile(file, &offset, &count, bytes), SVC_OK);
  EXPECT_EQ(std::string(bytes, 2), "hi");
  offset = At(0x8000000000000000ULL);
  EXPECT_EQ(SvcExtWriteFile(file, &offset, &count, "hi"), SVC_SEEK_FAILED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);
  // A handle that is none fails with its mapped error and moves nothing.
  count = 4;
  offset = At(0);
  EXPECT_EQ(SvcExtReadFile(file, &offset, &count, bytes), SVC_INVALID_HANDLE);
  EXPECT_EQ(count, 0u);

  // Synchronous writes need no whole sectors.
  ASSERT_EQ(SvcExtOpenFile("C:\\g", 0x100 | 0x23, &file), SVC_OK);
  count = 5;
  offset = At(3);
  EXPECT_EQ(SvcExtWriteFile(file, &offset, &count, "abcde"), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);
  // The three bytes skipped before offset 3 read as zeros. The explicit length 8 is needed because
  // the literal begins with a null character.
  EXPECT_EQ(Get("g"), std::string("\0\0\0abcde", 8));
}

// Every block is filled with its own letter, so a thread that read at a position moved by another
// would see the wrong letter. Twenty rounds on each of eight threads give the reads a chance to
// overlap.
TEST_F(WindowsFileTest, EightThreadsOnOneHandleReadTheirOwnOffsets) {
  Start();
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kBlock = 65536;
  std::string bytes;
  for (uint32_t i = 0; i < kThreads; ++i) bytes += std::string(kBlock, static_cast<char>('a' + i));
  Put("f", bytes);
  SVC_FILE_HANDLE file = nullptr;
  ASSERT_EQ(SvcExtOpenFile("C:\\f", 13, &file), SVC_OK);
  // Each thread counts in its own element and the vector is never resized meanwhile, so no lock is
  // needed.
  std::vector<uint32_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      std::string block(kBlock, '\0');
      for (int round = 0; round < 20; ++round) {
        uint32_t count = kBlock;
        const SVC_QWORD offset = At(uint64_t{i} * kBlock);
        if (SvcExtReadFile(file, &offset, &count, block.data()) != SVC_OK || count != kBlock ||
            block != std::string(kBlock, static_cast<char>('a' + i))) {
          ++wrong[i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<uint32_t>(kThreads, 0));
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);
}

// Pure arithmetic that needs no open world. The values sit on both sides of the 32-bit border:
// 0xFFFFFFFF is all low half, 0x100000000 is low 0 and high 1, and 0x123456789ABCDEF0 splits into
// low 0x9ABCDEF0 and high 0x12345678.
TEST_F(WindowsFileTest, OffsetRecordsSplitAndJoinSixtyFourBits) {
  for (const uint64_t value : {uint64_t{0}, uint64_t{0xFFFFFFFF}, uint64_t{0x100000000},
                               uint64_t{0x123456789ABCDEF0}, ~uint64_t{0}}) {
    SVC_QWORD offset{};
    ASSERT_EQ(SvcExtGetOffsetFromQword(&offset, value), SVC_OK);
    EXPECT_EQ(offset.low, static_cast<uint32_t>(value));
    EXPECT_EQ(offset.high, static_cast<uint32_t>(value >> 32));
    uint64_t back = 0;
    ASSERT_EQ(SvcExtGetQwordFromOffset(&back, &offset), SVC_OK);
    EXPECT_EQ(back, value);
  }
  SVC_QWORD offset{};
  uint64_t value = 0;
  EXPECT_EQ(SvcExtGetOffsetFromQword(nullptr, 1), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtGetQwordFromOffset(nullptr, &offset), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtGetQwordFromOffset(&value, nullptr), SVC_BAD_ARGUMENT);
}

// The calls return the length without the terminator, and 0 with an empty buffer when the text
// does not fit. "C:\Windows" is ten characters: size 11 returns 10, size 10 returns 0. The
// temporary path ends in a backslash that the variable lacks.
TEST_F(WindowsFileTest, DirectoriesAndExpansionsComeWholeOrNotAtAll) {
  Start();
  struct Case {
    const char* what;
    uint32_t (*call)(uint32_t, char*);
    std::string whole;
  };
  const Case cases[] = {
      {"temp", SvcExtGetTempPath, "C:\\Temp\\"},
      {"system", SvcExtGetSystemDirectory, "C:\\Windows\\System32"},
      {"windows", SvcExtGetWindowsDirectory, "C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[64];
    EXPECT_EQ(c.call(sizeof buffer, buffer), c.whole.size());
    EXPECT_EQ(std::string(buffer), c.whole);
    const auto tight = static_cast<uint32_t>(c.whole.size() + 1);
    EXPECT_EQ(c.call(tight, buffer), c.whole.size());
    // Fills in other bytes so that the empty string found below must come from the failing call
    // and not from the earlier success.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.call(tight - 1, buffer), 0u);  // no room for the terminator
    EXPECT_EQ(buffer[0], '\0');
  }
  struct Expansion {
    const char* text;
    uint32_t size;
    std::string expanded;  // empty: does not fit
  };
  // "C:\Tools\bin" is twelve characters, so size 13 is the smallest that holds it. Variable names
  // match in any case, an unknown variable stays as written, and malformed UTF-8 gives nothing.
  const Expansion expansions[] = {
      {"%tools%\\bin", 64, "C:\\Tools\\bin"},
      {"%tools%\\bin", 13, "C:\\Tools\\bin"},
      {"%tools%\\bin", 12, ""},
      {"%missing%", 64, "%missing%"},
      {"caf\xC3\xA9 %TEMP%", 64, "caf\xC3\xA9 C:\\Temp"},
      {"\xC3", 64, ""},
  };
  for (const Expansion& e : expansions) {
    SCOPED_TRACE(e.text);
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(SvcExtExpandEnvironmentStrings(e.text, buffer, e.size), e.expanded.size());
    EXPECT_EQ(std::string(buffer), e.expanded);
  }
}

TEST_F(WindowsFileTest, TheWindows95FamilyTakesTheSingleByteCalls) {
  // The values hold characters outside ASCII, so they come out right only if the single-byte text
  // is converted back to UTF-8.
  Write("environment", "[variables]\nTEMP=C:\\\\T\xC3\xABmp\nTOOLS=C:\\\\T\xC3\xB6ols\n");
  Start({{"version", "[version]\nplatform=1\n"}});
  struct Case {
    const char* what;
    uint32_t (*call)(uint32_t, char*);
    std::string whole;
    const char* singleByteCall;
  };
  const Case cases[] = {
      {"temp", SvcExtGetTempPath, "C:\\T\xC3\xABmp\\", "GetTempPathA"},
      {"system", SvcExtGetSystemDirectory, "C:\\Windows\\System32", "GetSystemDirectoryA"},
      {"windows", SvcExtGetWindowsDirectory, "C:\\Windows", "GetWindowsDirectoryA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[64];
    // The count is taken before the call so that only this call's use of the single-byte function
    // is measured.
    const uint64_t before = W32SimCallCount(c.singleByteCall);
    EXPECT_EQ(c.call(sizeof buffer, buffer), c.whole.size());
    EXPECT_EQ(std::string(buffer), c.whole);
    EXPECT_EQ(W32SimCallCount(c.singleByteCall), before + 1);
  }
  char buffer[64];
  // Lengths are in UTF-8 bytes: the result has ten characters, two of which take two bytes, hence
  // 12.
  EXPECT_EQ(SvcExtExpandEnvironmentStrings("%tools%\\\xC3\xA9", buffer, sizeof buffer), 12u);
  EXPECT_EQ(std::string(buffer), "C:\\T\xC3\xB6ols\\\xC3\xA9");
  EXPECT_EQ(W32SimCallCount("ExpandEnvironmentStringsA"), 2u);  // its size, then its text
  // Malformed UTF-8 reaches no single-byte call either.
  Put("a", "1");
  EXPECT_EQ(SvcExtMoveFile("C:\\a", "C:\\\xFF"), SVC_WIN_MOVE_FAILED);
  EXPECT_EQ(SvcExtCreateFile("C:\\\xFF", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            SVC_INVALID_FILE_HANDLE);
  // The handle alone tells no reason, so the call must set the Windows error itself when it
  // rejects the name.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(W32SimCallCount("MoveFileW") + W32SimCallCount("CreateFileA"), 0u);
  EXPECT_EQ(SvcExtMoveFile("C:\\a", "C:\\b"), SVC_OK);
}

// An existing target, a missing source and a malformed name give the same status. A move never
// replaces its target: b keeps its "2", and a is still there for the last move to succeed.
TEST_F(WindowsFileTest, MovesReportEveryFailureAs82) {
  Start();
  Put("a", "1");
  Put("b", "2");
  EXPECT_EQ(SvcExtMoveFile("C:\\a", "C:\\b"), SVC_WIN_MOVE_FAILED);
  EXPECT_EQ(SvcExtMoveFile("C:\\none", "C:\\c"), SVC_WIN_MOVE_FAILED);
  EXPECT_EQ(SvcExtMoveFile("C:\\a", "C:\\\xFF"), SVC_WIN_MOVE_FAILED);
  EXPECT_EQ(SvcExtMoveFile("C:\\a", "C:\\c"), SVC_OK);
  EXPECT_EQ(Get("c"), "1");
  EXPECT_EQ(Get("b"), "2");
}

TEST_F(WindowsFileTest, VersionRecordsAreCopiedOnlyWhole) {
  std::string whole;
  // Writes 52 escaped bytes of rising value, each four characters long: byte 26 becomes \x1A, from
  // 26 / 16 = 1 and 26 % 16 = 10. A record copied correctly therefore has the value i at index i.
  for (int i = 0; i < 52; ++i)
    whole += "\\x" + std::string(1, "0123456789ABCDEF"[i / 16]) +
             std::string(1, "0123456789ABCDEF"[i % 16]);
  Start({{"versions", "[C:\\Windows\\whole.dll]\nfixed=" + whole + "\n[C:\\Windows\\short.dll]\n" +
                          "fixed=" + whole.substr(0, 40 * 4) + "\n[C:\\Windows\\empty.dll]\n"}});
  unsigned char record[SVC_FIXED_VERSION_BYTES];
  ASSERT_EQ(SvcExtGetFileInfo("C:\\Windows\\whole.dll", record), SVC_OK);
  for (uint32_t i = 0; i < SVC_FIXED_VERSION_BYTES; ++i) {
    EXPECT_EQ(record[i], i);
  }
  // A fill that no byte of the record has, so even a partial copy would show.
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(SvcExtGetFileInfo("C:\\Windows\\short.dll", record), ERROR_INVALID_DATA);
  EXPECT_EQ(SvcExtGetFileInfo("C:\\Windows\\empty.dll", record), ERROR_INVALID_DATA);
  EXPECT_EQ(record[0], 0xEE);  // nothing copied
  // A file without a version resource gives the Windows error itself.
  EXPECT_EQ(SvcExtGetFileInfo("C:\\Windows\\none.dll", record), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(SvcExtGetFileInfo("C:\\\xFF", record), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcExtGetFileInfo("C:\\Windows\\whole.dll", nullptr), SVC_BAD_ARGUMENT);
}

// The first table makes single calls with a buffer that is large enough for the answer; the second
// lets SvcExtIoctlWithAlloc find the size by repeated calls.
TEST_F(WindowsFileTest, DeviceControlsFailOnFalseAndGrowTheirBuffer) {
  // 3000 bytes answer 0x10; 0x20 never fits; 0x30 fails without an error; 0x40 is not ready.
  std::string answer;
  for (int i = 0; i < 3000; ++i) answer.push_back(static_cast<char>('a' + i % 26));
  Start({{"devices", "[\\\\.\\Changer0]\ncontrol.0x10=" + answer +
                         "\nerror.0x20=122\nerror.0x30=0\nerror.0x40=21\ncontrol.0x50=\n"}});
  SVC_FILE_HANDLE device = nullptr;
  // Flags 2060 open without read or write access, as the open-flag rows show, and the controls
  // work on such a handle.
  ASSERT_EQ(SvcExtOpenFile("\\\\.\\Changer0", 2060, &device), SVC_OK);
  struct Case {
    uint32_t code;
    uint32_t status;
  };
  // 0x30 fails with Windows error 0, which the error map alone would turn into success; it must
  // still come back as a failure. 0x99 has no entry in the world at all.
  const Case cases[] = {{0x10, SVC_OK},
                        {0x20, SVC_WIN_BUFFER_TOO_SMALL},
                        {0x30, SVC_OS_ERROR},
                        {0x40, SVC_WIN_DEVICE_NOT_READY},
                        {0x99, SVC_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<char> out(4096);
    // Starts at a value no row expects, so both the 3000 and the 0 must be written by the call.
    uint32_t returned = 7;
    EXPECT_EQ(SvcExtIoctl(device, c.code, nullptr, 0, out.data(), 4096, &returned, nullptr),
              c.status);
    EXPECT_EQ(returned, c.status == SVC_OK ? 3000u : 0u);
  }
  struct Growth {
    uint32_t code;
    uint32_t first;
    uint32_t status;
    uint32_t calls;  // DeviceIoControl calls made
    uint32_t size;   // the size handed back on success
  };
  // The size doubles from the caller's first size, or from 512 when that is 0. From 512, sixteen
  // calls reach 16 MiB. From 12 MiB a second call is still made, although twice that would pass 16
  // MiB, while a first size one byte above it makes none.
  const Growth growths[] = {
      {0x10, 0, SVC_OK, 4, 3000},  // 512, 1024, 2048, 4096
      {0x10, 3000, SVC_OK, 1, 3000},
      {0x10, 1000, SVC_OK, 3, 3000},  // 1000, 2000, 4000
      {0x50, 0, SVC_OK, 1, 0},
      {0x20, 0, SVC_WIN_BUFFER_TOO_SMALL, 16, 0},  // 512 to 16 MiB, then no further
      {0x20, 12u << 20, SVC_WIN_BUFFER_TOO_SMALL, 2, 0},
      {0x20, (16u << 20) + 1, SVC_WIN_BUFFER_TOO_SMALL, 0, 0},
      {0x40, 0, SVC_WIN_DEVICE_NOT_READY, 1, 0},
  };
  for (const Growth& g : growths) {
    SCOPED_TRACE(testing::Message() << g.code << " from " << g.first);
    // The world's counter runs on through all the rows, so each row compares the difference.
    const uint64_t before = W32SimCallCount("DeviceIoControl");
    void* buffer = nullptr;
    uint32_t size = g.first;
    ASSERT_EQ(SvcExtIoctlWithAlloc(device, g.code, &buffer, &size), g.status);
    EXPECT_EQ(W32SimCallCount("DeviceIoControl") - before, g.calls);
    if (g.status != SVC_OK) {
      // A failed call leaves no buffer, so there is nothing to release.
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    EXPECT_EQ(size, g.size);
    // An empty answer, as 0x50 gives, still comes with a buffer.
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), answer.substr(0, size));
    // The buffer belongs to the caller, who must release it to the memory manager.
    EXPECT_EQ(SvcReleaseMemory(buffer), SVC_OK);
  }
  EXPECT_EQ(SvcExtCloseFile(device), SVC_OK);
}

TEST_F(WindowsFileTest, BoundFunctionsAnswer105WhenMissingAndTheirStatusWhenBound) {
  // Created with capitals and opened below in other case, so the final path shows the name as
  // stored and not as asked for.
  Put("Dir/File.txt", "x");
  Start({{"modules",
          "[C:\\Windows\\System32\\kernel32.dll]\nexport=GetVersionExA\nexport=GetProductInfo\n"
          "export=GetFinalPathNameByHandleW\n"
          "export=CreateSymbolicLinkW\n[C:\\Windows\\System32\\Mpr.dll]\n"
          "export=WNetGetUniversalNameW\n"}});
  SVC_FILE_HANDLE file = nullptr;
  ASSERT_EQ(SvcExtOpenFile("c:\\dir\\FILE.txt", 13, &file), SVC_OK);
  char path[64];
  const std::string final = "\\\\?\\C:\\Dir\\File.txt";
  ASSERT_EQ(SvcExtGetFinalPathNameByHandle(file, path, sizeof path, 0), SVC_OK);
  EXPECT_EQ(std::string(path), final);
  // The length without the terminator, one too small; with one more the path fits.
  const auto tight = static_cast<uint32_t>(final.size());
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(SvcExtGetFinalPathNameByHandle(file, path, tight, 0), SVC_WIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(path[0], '\0');
  EXPECT_EQ(SvcExtGetFinalPathNameByHandle(file, path, tight + 1, 0), SVC_OK);
  EXPECT_EQ(SvcExtCloseFile(file), SVC_OK);
  // The function is bound, so the closed handle gives its own mapped error rather than 105.
  EXPECT_EQ(SvcExtGetFinalPathNameByHandle(file, path, sizeof path, 0), SVC_INVALID_HANDLE);

  // Bound, the call makes the directory link; a second one of the name finds it there.
  EXPECT_EQ(SvcExtCreateSymbolicLink("C:\\link", "C:\\Dir", 1), SVC_OK);
  EXPECT_NE(SvcExtCreateSymbolicLink("C:\\link", "C:\\Dir", 1), SVC_OK);
  // A share that keeps asking for more is asked three times.
  W32SimFailCalls("WNetGetUniversalNameW", 5, ERROR_MORE_DATA);
  char unc[64];
  // Five failures are prepared but the call gives up after three, with the status of a buffer that
  // is too small.
  EXPECT_EQ(SvcExtWNetGetUniversalName("Z:\\dir", sizeof unc, unc), SVC_WIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(W32SimCallCount("WNetGetUniversalNameW"), 3u);
  // Drops the two prepared failures that are left, which the next call would otherwise meet.
  W32SimFailCalls("WNetGetUniversalNameW", 0, 0);
  EXPECT_EQ(SvcExtWNetGetUniversalName("Z:\\dir", sizeof unc, unc), SVC_OS_ERROR);
  EXPECT_EQ(unc[0], '\0');
  // The one function here that the modules do not export. It answers 105 although the handle is
  // closed too, so the binding is checked before the handle.
  EXPECT_EQ(SvcExtGetFileInformationByHandleEx(file, 0, path, sizeof path), SVC_NOT_SUPPORTED);

  // The calls that were bound above now answer 105 as well, even with the closed handle and the
  // existing link.
  ASSERT_EQ(oswin::UnbindSystemImports(), 0u);
  EXPECT_EQ(SvcExtGetFinalPathNameByHandle(file, path, sizeof path, 0), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcExtCreateSymbolicLink("C:\\link", "C:\\Dir", 1), SVC_NOT_SUPPORTED);
  EXPECT_EQ(SvcExtWNetGetUniversalName("Z:\\dir", sizeof unc, unc), SVC_NOT_SUPPORTED);
}

}  // namespace
