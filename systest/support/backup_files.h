// The files of the two-node backup test's agent: their names, sizes and bytes, which follow
// from each file's index alone. The agent hands them out and checks what a restore writes back
// against them; the tests compare what the agent wrote with them.
#pragma once

#include <cstdint>

namespace backup_files {

constexpr uint32_t kFiles = 1000;
constexpr uint32_t kDirectories = 3;
constexpr uint64_t kLargeBytes = 3u << 20;
constexpr uint64_t kSmallBytes = 1024;
constexpr uint64_t kSmallSpread = 7 * 1024;

constexpr char kFileSystemName[] = "files";
constexpr char kRestoredName[] = "restored";
constexpr char kDirectoryPrefix[] = "set-";
constexpr char kFilePrefix[] = "file-";

// The first file is 3 MiB, file N 1,024 + (97 N mod 7,168) bytes.
constexpr uint64_t SizeOf(uint32_t file) {
  return file == 0 ? kLargeBytes : kSmallBytes + (file * 97u) % kSmallSpread;
}

// The files of directory d are those whose index modulo 3 is d.
constexpr uint32_t DirectoryOf(uint32_t file) {
  return file % kDirectories;
}

// The byte at `offset` of the file: a xorshift of the index and the offset's word, so that a
// byte at the wrong place or of another file is told apart.
constexpr uint8_t ByteOf(uint32_t file, uint64_t offset) {
  uint64_t x = (uint64_t{file} + 1) * 0x9E3779B97F4A7C15ull ^ (offset / 8 + 1);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<uint8_t>(x >> (8 * (offset % 8)));
}

// The bytes of all files together.
constexpr uint64_t kTotalBytes = [] {
  uint64_t total = 0;
  for (uint32_t file = 0; file < kFiles; ++file) total += SizeOf(file);
  return total;
}();

}  // namespace backup_files
