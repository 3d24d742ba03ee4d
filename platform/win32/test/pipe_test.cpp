// The stand-in's anonymous pipes: their buffer, the bytes through them in order, and the ends
// that see the other end closed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "w32sim/file.h"
#include "w32sim/world.h"
#include "world_fixture.h"

namespace {

class PipeTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    Open({});
  }
};

TEST_F(PipeTest, TheBufferHoldsTheSizeAsked) {
  struct Case {
    DWORD asked;
    DWORD held;
  };
  for (const Case& c : {Case{131072, 131072}, Case{0, 4096}, Case{5000, 8192}}) {
    SCOPED_TRACE(c.asked);
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    ASSERT_TRUE(CreatePipe(&in, &out, nullptr, c.asked));
    EXPECT_EQ(W32SimPipeCapacity(in), c.held);
    EXPECT_EQ(W32SimPipeCapacity(out), c.held);
    EXPECT_TRUE(CloseHandle(in));
    EXPECT_TRUE(CloseHandle(out));
  }
  EXPECT_EQ(W32SimPipeCapacity(nullptr), 0u);
}

// A writer larger than the buffer waits for the reader; every byte arrives once, in order,
// and the reader sees the pipe broken after the last.
TEST_F(PipeTest, BytesGoThroughInOrderAndTheReaderSeesTheWritersEnd) {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  ASSERT_TRUE(CreatePipe(&in, &out, nullptr, 131072));
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<DWORD> written{0};
  std::thread writer([&] {
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(out, sent.data(), static_cast<DWORD>(sent.size()), &done, nullptr));
    written = done;
    EXPECT_TRUE(CloseHandle(out));
  });
  std::string received;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr)) received.append(buffer, got);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(got, 0u);
  writer.join();
  EXPECT_EQ(written.load(), sent.size());
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(CloseHandle(in));
}

TEST_F(PipeTest, AWriterWaitingOnAFullPipeEndsBrokenWhenTheReaderCloses) {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  ASSERT_TRUE(CreatePipe(&in, &out, nullptr, 4096));
  const std::string chunk(3000, 'x');
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(out, chunk.data(), 3000, &done, nullptr));
  std::atomic<bool> ended{false};
  DWORD error = 0;
  DWORD moved = 0;
  std::thread writer([&] {
    const std::string more(20000, 'y');
    EXPECT_FALSE(WriteFile(out, more.data(), 20000, &moved, nullptr));
    error = GetLastError();
    ended = true;
  });
  // The writer is held by the full pipe until the reader goes; closing it ends the write.
  char buffer[100];
  ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 100u);
  EXPECT_TRUE(CloseHandle(in));
  writer.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  EXPECT_LT(moved, 20000u);
  // A later write fails at once, and the process is still here.
  EXPECT_FALSE(WriteFile(out, "z", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseHandle(out));
}

TEST_F(PipeTest, EachEndServesOnlyItsDirection) {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  ASSERT_TRUE(CreatePipe(&in, &out, nullptr, 0));
  DWORD done = 0;
  char byte = 'a';
  EXPECT_FALSE(WriteFile(in, &byte, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(out, &byte, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  W32SimFailCalls("CreatePipe", 1, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE other = nullptr;
  HANDLE another = nullptr;
  EXPECT_FALSE(CreatePipe(&other, &another, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(CloseHandle(in));
  EXPECT_TRUE(CloseHandle(out));
  EXPECT_FALSE(CloseHandle(out));
}

}  // namespace
