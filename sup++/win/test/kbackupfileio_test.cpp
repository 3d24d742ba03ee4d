// The backup file's block handlers over the stand-in: the Win32 stream passed through whole in
// blocks of any size, its context released by an aborting call of the handler's direction,
// failures thrown with their Windows error; the raw handler's queue between the raw calls'
// worker and the caller, its bound of 15 buffers, blocks larger than the system's buffer, the
// paced raw-open retries on the kernel's clock, and errors of the worker reaching the caller.
#include "sup++/win/kbackupfileio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup_file_fixture.h"
#include "sup++/kheapptr.h"
#include "sup++/win/kbackupfileencryptio.h"
#include "thread_int.h"

namespace {

using KB::KBackupFileIo;

class StreamIoTest : public BackupFileWorldTest {
 protected:
  static HANDLE OpenBackup(const char16_t* path, DWORD access, DWORD disposition) {
    return CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  // The whole stream of a file, read through a handler with a buffer of `bufferSize`.
  static std::string ReadStream(const char16_t* path, uint32_t bufferSize) {
    HANDLE file = OpenBackup(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    std::string stream;
    {
      KB::KBackupFileWin32StreamIo handler(KBackupFileIo::MODE_READ, file);
      KB::KHeapPtr<unsigned char> buffer(bufferSize, "KHeapPtr buffer");
      for (;;) {
        const unsigned long read = handler.Read(buffer);
        EXPECT_EQ(buffer.Size(), bufferSize);
        if (read == 0) break;
        stream.append(static_cast<char const*>(buffer.GetVoidPtr()), read);
      }
      // After the end, the end again.
      EXPECT_EQ(handler.Read(buffer), 0u);
    }
    EXPECT_TRUE(CloseHandle(file));
    return stream;
  }
};

TEST_F(StreamIoTest, AStreamReadInBlocksWritesBackTheSameFile) {
  struct Case {
    size_t size;
    uint32_t readBuffer;
    size_t writeBlock;
  };
  const Case cases[] = {
      {0, 1048576, 1048576},
      {1, 1048576, 1},
      {3 * 65536 + 7, 4096, 777},
      {1048577, 1048576, 65536},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = Pattern(c.size);
    Put("c", "src", content);
    const std::string stream = ReadStream(u"C:\\src", c.readBuffer);
    ASSERT_GE(stream.size(), c.size);
    (void)DeleteFileW(u"D:\\dst");
    HANDLE file = OpenBackup(u"D:\\dst", GENERIC_READ | GENERIC_WRITE | WRITE_DAC, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
      KB::KBackupFileWin32StreamIo handler(KBackupFileIo::MODE_WRITE, file);
      for (size_t at = 0; at < stream.size(); at += c.writeBlock) {
        const size_t count = std::min(c.writeBlock, stream.size() - at);
        handler.Write(reinterpret_cast<unsigned char const*>(stream.data() + at),
                      static_cast<unsigned long>(count));
      }
      handler.Deinitialize();
    }
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Get("d", "dst"), content);
  }
}

TEST_F(StreamIoTest, OnlyAHandlerThatMovedBlocksReleasesItsContextByAnAbortingCall) {
  Put("c", "src", Pattern(100000));
  Start();
  struct Case {
    KBackupFileIo::MODE mode;
    const char* call;
    bool used;
  };
  const Case cases[] = {{KBackupFileIo::MODE_READ, "BackupRead", false},
                        {KBackupFileIo::MODE_READ, "BackupRead", true},
                        {KBackupFileIo::MODE_WRITE, "BackupWrite", false},
                        {KBackupFileIo::MODE_WRITE, "BackupWrite", true}};
  const std::string stream = ReadStream(u"C:\\src", 1048576);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.used ? " used" : " unused"));
    const bool read = c.mode == KBackupFileIo::MODE_READ;
    HANDLE file = read ? OpenBackup(u"C:\\src", GENERIC_READ | READ_CONTROL, OPEN_EXISTING)
                       : OpenBackup(u"D:\\part", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t before = 0;
    {
      KB::KBackupFileWin32StreamIo handler(c.mode, file);
      if (c.used && read) {
        KB::KHeapPtr<unsigned char> buffer(64, "KHeapPtr buffer");
        EXPECT_EQ(handler.Read(buffer), 64u);
      }
      if (c.used && !read) {
        // Half a stream: the context holds a stream begun.
        handler.Write(reinterpret_cast<unsigned char const*>(stream.data()),
                      static_cast<unsigned long>(stream.size() / 2));
      }
      before = W32SimCallCount(c.call);
    }
    EXPECT_EQ(W32SimCallCount(c.call), before + (c.used ? 1 : 0));
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST_F(StreamIoTest, FailuresThrowTheirWindowsErrorAndOneWithoutAnErrorIsAShortWrite) {
  Put("c", "src", Pattern(1000));
  Start();
  const std::string stream = ReadStream(u"C:\\src", 1048576);
  HANDLE source = OpenBackup(u"C:\\src", GENERIC_READ | READ_CONTROL, OPEN_EXISTING);
  HANDLE target = OpenBackup(u"D:\\dst", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(source, INVALID_HANDLE_VALUE);
  ASSERT_NE(target, INVALID_HANDLE_VALUE);
  {
    KB::KBackupFileWin32StreamIo reader(KBackupFileIo::MODE_READ, source);
    KB::KHeapPtr<unsigned char> buffer(1048576, "KHeapPtr buffer");
    W32SimFailCalls("BackupRead", 1, ERROR_ACCESS_DENIED);
    ExpectError(Thrown([&] { reader.Read(buffer); }), KB::TRACE_CRITICAL, ERROR_ACCESS_DENIED,
                KB::KErrorBase::WIN32_ERROR);
    // A failure that leaves no error is no failure of the read: nothing was read.
    W32SimFailCalls("BackupRead", 1, W32SIM_FAIL_WITHOUT_ERROR);
    EXPECT_EQ(reader.Read(buffer), 0u);

    KB::KBackupFileWin32StreamIo writer(KBackupFileIo::MODE_WRITE, target);
    const auto* bytes = reinterpret_cast<unsigned char const*>(stream.data());
    W32SimFailCalls("BackupWrite", 1, ERROR_DISK_FULL);
    ExpectError(Thrown([&] { writer.Write(bytes, 20); }), KB::TRACE_CRITICAL, ERROR_DISK_FULL,
                KB::KErrorBase::WIN32_ERROR);
    // Failed without an error, so taken as written, yet no byte was taken: a short write.
    W32SimFailCalls("BackupWrite", 1, W32SIM_FAIL_WITHOUT_ERROR);
    ExpectError(Thrown([&] { writer.Write(bytes, 20); }), KB::TRACE_CRITICAL, SVC_SHORT_WRITE,
                KB::KErrorBase::KB_ERROR);
    // A security stream whose descriptor does not check is refused by the system, and the
    // error is the caller's.
    const unsigned char garbage[24] = {3, 0, 0, 0, 0, 0, 0, 0, 4,    0,    0,    0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    ExpectError(Thrown([&] { writer.Write(garbage, sizeof(garbage)); }), KB::TRACE_CRITICAL,
                ERROR_INVALID_DATA, KB::KErrorBase::WIN32_ERROR);
  }
  EXPECT_TRUE(CloseHandle(source));
  EXPECT_TRUE(CloseHandle(target));
}

// The raw handler with its queue in view.
class RawProbe : public KB::KBackupFileEncryptIo {
 public:
  using KBackupFileEncryptIo::KBackupFileEncryptIo;
  unsigned int Queued() const { return m_queue.GetUsedEntryCount(); }
  unsigned int FreeWaiters() const { return m_queue.GetFreeWaitCount(); }
};

// Pauses of SvcDelay, counted and not slept.
struct Pauses {
  static inline std::atomic<uint64_t> total{0};
  static inline std::atomic<unsigned int> count{0};
  static void Take(uint32_t milliseconds, void*) {
    total += milliseconds;
    ++count;
  }
};

class EncryptIoTest : public BackupFileWorldTest {
 protected:
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    BackupFileWorldTest::TearDown();
  }
  // Files of C that the side table marks encrypted.
  void Encrypted(const std::vector<std::string>& names) {
    std::string table = "[C]\n";
    for (const std::string& name : names) table += "file=0x4020 " + name + "\n";
    WorldFile("attributes", table);
  }
  // The raw form of an encrypted file, read to its end.
  static std::string ReadRaw(const char* path) {
    KB::KBackupFileEncryptIo reader(KBackupFileIo::MODE_READ, false, path);
    KB::KHeapPtr<unsigned char> buffer(1048576, "KHeapPtr buffer");
    std::string raw;
    for (;;) {
      const unsigned long read = reader.Read(buffer);
      if (read == 0) break;
      EXPECT_EQ(buffer.Size(), read);
      raw.append(static_cast<char const*>(buffer.GetVoidPtr()), read);
    }
    EXPECT_EQ(reader.Read(buffer), 0u);
    reader.Deinitialize();
    return raw;
  }
  static void WriteRaw(const char* path, bool folder, const std::vector<std::string>& blocks) {
    KB::KBackupFileEncryptIo writer(KBackupFileIo::MODE_WRITE, folder, path);
    for (const std::string& block : blocks) {
      writer.Write(reinterpret_cast<unsigned char const*>(block.data()),
                   static_cast<unsigned long>(block.size()));
    }
    writer.Deinitialize();
  }
};

TEST_F(EncryptIoTest, TheRawFormRoundTripsAndABigBlockIsSuppliedOverSeveralImportCalls) {
  const std::string content = Pattern(3 * 1048576 + 5);
  Put("c", "secret", content);
  Encrypted({"secret"});
  Put("d", "copy", "in the way");
  Start();
  const std::string raw = ReadRaw("C:\\secret");
  ASSERT_EQ(raw.size(), W32SIM_RAW_HEADER_SIZE + content.size());
  EXPECT_EQ(raw.substr(0, 9), "W32SIMRAW");
  // One block of more than 3 MiB against an import buffer of 64 KiB; the file that the restore
  // open left at the path goes first, so that the import can make it.
  WriteRaw("D:\\copy", false, {raw});
  EXPECT_EQ(Get("d", "copy"), content);
  EXPECT_NE(GetFileAttributesW(u"D:\\copy") & FILE_ATTRIBUTE_ENCRYPTED, 0u);
}

TEST_F(EncryptIoTest, AnEmptyBlockAmongOthersDoesNotEndTheImport) {
  const std::string content = Pattern(200000);
  Put("c", "secret", content);
  Encrypted({"secret"});
  Start();
  const std::string raw = ReadRaw("C:\\secret");
  WriteRaw("D:\\copy", false, {raw.substr(0, 1000), std::string(), raw.substr(1000)});
  EXPECT_EQ(Get("d", "copy"), content);
}

TEST_F(EncryptIoTest, FifteenFilledBuffersHoldTheExportBack) {
  const std::string content = Pattern(40 * 65536);
  Put("c", "secret", content);
  Encrypted({"secret"});
  Start();
  RawProbe reader(KBackupFileIo::MODE_READ, false, "C:\\secret");
  // The worker fills every buffer and then waits for a free one.
  const auto deadline = std::chrono::steady_clock::now() + kthread_fixture::kTestWait;
  while (reader.FreeWaiters() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(reader.FreeWaiters(), 1u);
  EXPECT_EQ(reader.Queued(), KB::KBackupFileEncryptIo::QUEUE_BUFFERS);
  KB::KHeapPtr<unsigned char> buffer(1048576, "KHeapPtr buffer");
  std::string raw;
  while (const unsigned long read = reader.Read(buffer)) {
    EXPECT_LE(reader.Queued(), KB::KBackupFileEncryptIo::QUEUE_BUFFERS);
    raw.append(static_cast<char const*>(buffer.GetVoidPtr()), read);
  }
  reader.Deinitialize();
  EXPECT_EQ(raw.size(), W32SIM_RAW_HEADER_SIZE + content.size());
}

TEST_F(EncryptIoTest, ABackupClosedBeforeItsEndReportsNothing) {
  Put("c", "secret", Pattern(40 * 65536));
  Encrypted({"secret"});
  Start();
  KB::KBackupFileEncryptIo reader(KBackupFileIo::MODE_READ, false, "C:\\secret");
  KB::KHeapPtr<unsigned char> buffer(1048576, "KHeapPtr buffer");
  EXPECT_GT(reader.Read(buffer), 0u);
  EXPECT_FALSE(Thrown([&] { reader.Deinitialize(); }).IsErrorSet());
  // A second close finds nothing left to do.
  EXPECT_FALSE(Thrown([&] { reader.Close(); }).IsErrorSet());
}

TEST_F(EncryptIoTest, FailedRawOpensPauseFiveSecondsOnTheKernelClockAfterEach) {
  Put("c", "secret", "x");
  Encrypted({"secret"});
  Start();
  struct Case {
    uint32_t failures;
    bool opens;
  };
  for (const Case c : {Case{0, true}, Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.failures);
    Pauses::total = 0;
    Pauses::count = 0;
    PrvSetKernelSleep(Pauses::Take, nullptr);
    W32SimFailCalls("OpenEncryptedFileRawW", c.failures, ERROR_ACCESS_DENIED);
    const KB::KError error = Thrown([] {
      KB::KBackupFileEncryptIo reader(KBackupFileIo::MODE_READ, false, "C:\\secret");
      reader.Deinitialize();
    });
    PrvSetKernelSleep(nullptr, nullptr);
    W32SimFailCalls("OpenEncryptedFileRawW", 0, 0);
    EXPECT_EQ(Pauses::count.load(), c.failures);
    EXPECT_EQ(Pauses::total.load(), 5000ull * c.failures);
    if (c.opens) {
      EXPECT_FALSE(error.IsErrorSet());
    } else {
      ExpectError(error, KB::TRACE_SUP_EXC, ERROR_ACCESS_DENIED, KB::KErrorBase::WIN32_ERROR);
    }
  }
}

TEST_F(EncryptIoTest, AFailedImportReachesTheNextWriteOrTheEnd) {
  const std::string content = Pattern(100000);
  Put("c", "secret", content);
  Encrypted({"secret"});
  Start();
  const std::string raw = ReadRaw("C:\\secret");
  W32SimFailCalls("WriteEncryptedFileRaw", 1, ERROR_DISK_FULL);
  KB::KBackupFileEncryptIo writer(KBackupFileIo::MODE_WRITE, false, "D:\\copy");
  const auto* bytes = reinterpret_cast<unsigned char const*>(raw.data());
  // The worker may end before or after the first block is handed over.
  KB::KError error = Thrown([&] {
    for (int i = 0; i < 40; ++i) writer.Write(bytes, 1000);
  });
  if (!error.IsErrorSet()) error = Thrown([&] { writer.Deinitialize(); });
  ExpectError(error, KB::TRACE_SUP_EXC, ERROR_DISK_FULL, KB::KErrorBase::WIN32_ERROR);
  EXPECT_TRUE(Thrown([&] { writer.Deinitialize(); }).IsErrorSet());
}

}  // namespace
