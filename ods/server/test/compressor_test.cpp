// A compressing object's compressors: buffers compressed beside the producer come out in the
// order they were filled, with the bytes a compress of each buffer on one thread gives, and an
// object ended in the middle of a read leaves no buffer, event, work area or thread behind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memory_int.h"
#include "obj_fixture.h"

namespace {

using namespace obj_fixture;
using testagent::kDirectoryClass;
using testagent::kFileClass;

constexpr uint32_t kCapacity = uint32_t{SYSDATA_MAX_DATA} - ODS_COMPRESS_WORK_BYTES;

// Words in an order of their own for every seed, so no two buffers compress alike; every
// third buffer's worth is random bytes, which travel uncompressed.
std::string Content(size_t size) {
  static const char* const kWords[] = {"backup", "node", "tape", "job", "media", "the", "of", "a"};
  std::string content;
  for (uint32_t piece = 0; content.size() < size; ++piece) {
    if (piece % 3 == 2) {
      content += Random(kCapacity, piece);
      continue;
    }
    std::mt19937 generator(piece);
    const size_t end = content.size() + kCapacity;
    while (content.size() < end) {
      content += kWords[generator() % std::size(kWords)];
      content += ' ';
    }
    content.resize(end);
  }
  content.resize(size);
  return content;
}

class CompressorTest : public OdsTest {
 protected:
  // What a compress of each buffer's worth of the content on this thread gives, in order.
  static std::vector<Buffer> OneThreadBuffers(const std::string& content) {
    SVC_HANDLE context = 0;
    EXPECT_EQ(SvcAllocateCompressionContext(&context), SVC_OK);
    std::vector<Buffer> expected;
    for (size_t at = 0; at < content.size(); at += kCapacity) {
      const std::string plain = content.substr(at, kCapacity);
      std::string block(plain.size() + SVC_COMPRESS_EXPAND_BYTES, '\0');
      uint32_t length = 0;
      EXPECT_EQ(SvcCompress(context, plain.data(), static_cast<uint32_t>(plain.size()),
                            block.data(), &length),
                SVC_OK);
      Buffer buffer;
      buffer.header.logStrId = 1;
      buffer.header.compType = ODS_COMPRESS_ON;
      buffer.header.uncSize = static_cast<uint32_t>(plain.size());
      buffer.header.offset = at;
      if (length < plain.size()) {
        buffer.header.tag = SYSDATA_TAG_COMPRESSED;
        buffer.data = block.substr(0, length);
      } else {
        buffer.data = plain;
      }
      buffer.header.cmpSize = static_cast<uint32_t>(buffer.data.size());
      expected.push_back(buffer);
    }
    EXPECT_EQ(SvcReleaseCompressionContext(context), SVC_OK);
    return expected;
  }

  static std::vector<Buffer> DataBuffers(const std::vector<Buffer>& buffers) {
    std::vector<Buffer> data;
    for (const Buffer& buffer : buffers) {
      if (buffer.header.logStrId != 0) data.push_back(buffer);
    }
    return data;
  }

  // Reads the open object to its end: its data buffers are those of a compress of the content
  // on one thread, header and bytes, in order.
  void ExpectWholeRead(SVC_HANDLE connection, SVC_HANDLE object, const std::string& content) {
    uint32_t end = 0;
    const std::vector<Buffer> got = DataBuffers(ReadAll(connection, object, &end));
    EXPECT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    const std::vector<Buffer> expected = OneThreadBuffers(content);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t at = 0; at < got.size(); ++at) {
      SCOPED_TRACE(at);
      EXPECT_EQ(got[at].header.offset, expected[at].header.offset);
      EXPECT_EQ(got[at].header.tag, expected[at].header.tag);
      EXPECT_EQ(got[at].header.compType, expected[at].header.compType);
      EXPECT_EQ(got[at].header.uncSize, expected[at].header.uncSize);
      EXPECT_EQ(got[at].header.cmpSize, expected[at].header.cmpSize);
      EXPECT_TRUE(got[at].data == expected[at].data);
    }
  }

  // Whether the object handed buffers to compressors of its own.
  static bool HasCompressors(SVC_HANDLE handle) {
    void* record = nullptr;
    EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    auto* object = static_cast<_tagODSOBJECT*>(record);
    PrvLockObject(object);
    const bool made = object->compressors != nullptr;
    PrvUnlockObject(object);
    EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    return made;
  }

  struct Held {
    uint32_t objects;
    uint32_t semaphores;
    uint32_t contexts;
    uint64_t bytes;
  };
  static Held HeldNow() {
    PRV_MEMORY_STATISTICS memory{};
    PrvGetMemoryStatistics(&memory);
    return {HandleCount(HANDLE_TYPE_ODSOBJECT), HandleCount(HANDLE_TYPE_SEM),
            HandleCount(HANDLE_TYPE_COMPRESS), memory.bytesInUse};
  }
  // The compressors' events and work areas go only once their threads are joined; a buffer
  // left behind would be a megabyte: the kernel's own threads may hold a few small blocks more.
  static void ExpectAsBefore(const Held& before) {
    const Held after = HeldNow();
    EXPECT_EQ(after.objects, before.objects);
    EXPECT_EQ(after.semaphores, before.semaphores);
    EXPECT_EQ(after.contexts, before.contexts);
    EXPECT_LT(after.bytes, before.bytes + 16384);
  }
};

TEST_F(CompressorTest, BuffersComeOutInOrderWithTheBytesOfAOneThreadCompress) {
  const struct {
    const char* what;
    size_t bytes;
    uint32_t classId;
  } cases[] = {
      {"one small buffer", 10'000, kFileClass},
      {"one full buffer", kCapacity, kFileClass},
      {"two buffers", kCapacity + 1, kFileClass},
      {"three buffers", 3 * size_t{kCapacity}, kFileClass},
      {"more buffers than the pool", 7 * size_t{kCapacity} + 12'345, kFileClass},
      {"pieces put by the agent", 6 * size_t{kCapacity} + 999, kDirectoryClass},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    const std::string content = Content(one.bytes);
    testagent::SetContent(one.what, content);
    SVC_HANDLE connection = Remote();
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    // Twice on one object: the second pass finds the compressors of the first.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      ASSERT_EQ(
          Open(connection, object, ODS_OPEN_BACKUP, PathOf(one.classId, one.what), ODS_COMPRESS_ON),
          SVC_OK);
      ExpectWholeRead(connection, object, content);
      EXPECT_EQ(Close(connection, object), SVC_OK);
    }
    // A full buffer is worth handing off; a small one alone is compressed where it is filled.
    EXPECT_EQ(HasCompressors(object), one.bytes >= ODS_COMPRESS_HAND_OFF_BYTES);
    EXPECT_EQ(Release(connection, object), SVC_OK);
  }
}

// The read stops after some buffers while the compressors hold others: a close (and the next
// pass on the object reads the whole object again, nothing of the first among it), a release
// of the open object, or the end of its connection.
TEST_F(CompressorTest, AnObjectEndedInTheMiddleOfAReadLeavesNothingBehind) {
  enum End { kClose, kRelease, kConnectionGone };
  const struct {
    const char* what;
    End end;
    uint32_t read;  // buffers read before the end
  } cases[] = {
      {"close after the attribute block", kClose, 1},
      {"close after three buffers", kClose, 4},
      {"release at once", kRelease, 0},
      {"release after two buffers", kRelease, 3},
      {"connection gone after a buffer", kConnectionGone, 2},
  };
  const std::string content = Content(9 * size_t{kCapacity});
  testagent::SetContent("cut", content);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    SVC_HANDLE connection = Remote();
    // A first object's life, so the kernel's tables that stay are in the count.
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    ASSERT_EQ(Release(connection, object), SVC_OK);
    Shrink(connection);
    const Held before = HeldNow();
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    ASSERT_EQ(Open(connection, object, ODS_OPEN_BACKUP, PathOf(kFileClass, "cut"), ODS_COMPRESS_ON),
              SVC_OK);
    for (uint32_t read = 0; read < one.read; ++read) {
      ASSERT_EQ(Read(connection, object).status, SVC_OK);
    }
    switch (one.end) {
      case kClose: {
        const uint32_t closed = Close(connection, object);
        EXPECT_TRUE(closed == SVC_OK || closed == SVC_STOP_REQUESTED) << closed;
        ASSERT_EQ(
            Open(connection, object, ODS_OPEN_BACKUP, PathOf(kFileClass, "cut"), ODS_COMPRESS_ON),
            SVC_OK);
        ExpectWholeRead(connection, object, content);
        EXPECT_EQ(Close(connection, object), SVC_OK);
        EXPECT_EQ(Release(connection, object), SVC_OK);
        break;
      }
      case kRelease:
        EXPECT_EQ(Release(connection, object), SVC_OK);
        break;
      case kConnectionGone:
        EXPECT_EQ(PrvReleaseObjectsOfConnection(connection), SVC_OK);
        break;
    }
    Shrink(connection);
    ExpectAsBefore(before);
  }
}

}  // namespace
