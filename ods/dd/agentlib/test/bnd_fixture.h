// Bundle tests' fixture: a memory data stream for the bundle engine, a temporary folder under
// the kernel's file layer, and small writers of bundle bytes and file trees.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bnd.h"
#include "file_fixture.h"

namespace bnd_fixture {

// Little-endian fields into golden bytes.
inline void PutLe(std::vector<uint8_t>* bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A golden record of `length` bytes: its header, the rest zero.
inline std::vector<uint8_t> RecordHeader(size_t length, uint16_t type, uint32_t value,
                                         uint32_t flags) {
  std::vector<uint8_t> record(length, 0);
  PutLe(&record, 0, 0xF077, 2);
  PutLe(&record, 2, type, 2);
  PutLe(&record, 4, value, 4);
  PutLe(&record, 8, length, 4);
  PutLe(&record, 12, flags, 4);
  return record;
}

namespace fs = std::filesystem;

// The object's data stream as one byte string: puts append, gets consume; a get past the
// end is the end of the object.
struct MemoryStream {
  std::vector<uint8_t> bytes;
  size_t read = 0;
  uint32_t flushes = 0;

  static uint32_t Put(void* object, uint32_t length, const void* data) {
    auto* self = static_cast<MemoryStream*>(object);
    const auto* from = static_cast<const uint8_t*>(data);
    self->bytes.insert(self->bytes.end(), from, from + length);
    return 0;
  }
  static uint32_t Get(void* object, uint32_t length, void* destination) {
    auto* self = static_cast<MemoryStream*>(object);
    if (self->bytes.size() - self->read < length) return bnd::kStatusEndOfObject;
    std::memcpy(destination, self->bytes.data() + self->read, length);
    self->read += length;
    return 0;
  }
  static uint32_t Flush(void* object) {
    ++static_cast<MemoryStream*>(object)->flushes;
    return 0;
  }
  static const BND_STREAM_CALLS* Calls() {
    static constexpr BND_STREAM_CALLS calls{Put, Get, Flush, nullptr};
    return &calls;
  }
};

class BundleTest : public file_fixture::FileLayerTest {
 protected:
  void SetUp() override {
    FileLayerTest::SetUp();
    BndInitContext(&ctx_, &stream_, MemoryStream::Calls());
  }
  void TearDown() override {
    BndCloseContext(&ctx_);
    FileLayerTest::TearDown();
  }

  // A fresh context reading the given bytes, restoring beneath `root`.
  void ReadFrom(std::vector<uint8_t> bytes, const std::string& root) {
    BndCloseContext(&ctx_);
    stream_ = MemoryStream{};
    stream_.bytes = std::move(bytes);
    BndInitContext(&ctx_, &stream_, MemoryStream::Calls());
    std::strncpy(ctx_.restoreRoot, root.c_str(), sizeof ctx_.restoreRoot - 1);
  }

  std::string Path(const std::string& leaf) { return folder_ / leaf; }

  MemoryStream stream_;
  BND_CTX ctx_{};
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry beneath the folder: relative name to contents ("/" for a directory).
inline std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree[name] = entry.is_directory() ? "/" : ReadBytes(entry.path().string());
  }
  return tree;
}

// Bytes that no two positions of a file share by accident.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Record shapes the writer gives, read back from its bytes.
struct Part {
  uint32_t value;
  uint32_t flags;
  uint32_t status;
};

inline std::vector<Part> PartsAfterFileRecord(const std::vector<uint8_t>& bytes, size_t at) {
  std::vector<Part> parts;
  at += bnd::kFileBytes;
  while (at + bnd::kPartBytes <= bytes.size()) {
    bnd::PartRecord part;
    EXPECT_EQ(bnd::DecodePart(bytes.data() + at, bnd::kPartBytes, &part), 0u);
    parts.push_back({part.header.value, part.header.flags, part.status});
    at += bnd::kPartBytes + part.header.value;
    if ((part.header.flags & bnd::kFlagEnd) != 0) break;
  }
  return parts;
}

}  // namespace bnd_fixture
