// Fuzzes index files: the records of an arbitrary file are opened as an index (after a clean
// or an unclean end), walked both ways, searched, checked whole and changed. Every call must
// answer a status, never overrun; and where the whole-tree check accepts the tree, the walks
// must be ascending, mirror each other and find every key they return.
//
// Input: a flags byte (bit 0 the record file was not closed cleanly, bit 1 make changes,
// bit 2 the rest is the whole file instead of its records), then the bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "index_int.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/index.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 64 * SVC_INDEX_NODE_BYTES;
constexpr uint32_t kStepLimit = 4096;
constexpr uint32_t kCreate = 0x823;

char g_folder[] = "/tmp/krindexXXXXXX";

using fuzz_files::Require;

uint32_t TextKeys(uint32_t operation, SVC_VARIANT* v) {
  const char* a = static_cast<const char*>(v[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS:
      *v[2].value.pi32 = std::strcmp(a, static_cast<const char*>(v[1].value.pointer));
      return SVC_OK;
    case SVC_INDEX_KEY_LENGTH:
      *v[1].value.pu32 = static_cast<uint32_t>(std::strlen(a) + 1);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr);
  Require(size == 0 || std::fwrite(data, 1, size, file) == size);
  Require(std::fclose(file) == 0);
}

// A sound record file header in front of the given records.
std::vector<uint8_t> WithHeader(const uint8_t* data, size_t size, bool unclean) {
  const uint32_t records =
      static_cast<uint32_t>((size + SVC_INDEX_NODE_BYTES - 1) / SVC_INDEX_NODE_BYTES);
  RecordHeader h{};
  std::strcpy(h.banner, "fuzz");
  h.created = 0x12345;
  h.createdComplement = ~h.created;
  h.magic1 = RECORD_MAGIC_1;
  h.magic2 = RECORD_MAGIC_2;
  h.active = records;
  h.present = records;
  h.freeHead = RECORD_NO_RECORD;
  h.recordSize = SVC_INDEX_NODE_BYTES;
  h.changed = unclean ? 1 : 0;
  h.subFiles = 1;
  h.perSubFile = uint32_t{RECORD_SUBFILE_LIMIT} / SVC_INDEX_NODE_BYTES;
  std::vector<uint8_t> file(RECORD_HEADER_BYTES + size_t{records} * SVC_INDEX_NODE_BYTES, 0);
  PrvEncodeRecordHeader(h, file.data());
  std::memcpy(file.data() + RECORD_HEADER_BYTES, data, size);
  return file;
}

struct Walked {
  std::vector<std::string> keys;
  uint32_t end;
};

Walked Walk(SVC_HANDLE cursor, bool forward) {
  Walked w{{}, SVC_OK};
  char key[SVC_INDEX_MAX_KEY + 1] = {};
  uint32_t value = 0;
  w.end = forward ? SvcFindFirstIndexKey(cursor, key, &value)
                  : SvcFindLastIndexKey(cursor, key, &value);
  while (w.end == SVC_OK && w.keys.size() < kStepLimit) {
    Require(std::memchr(key, 0, SVC_INDEX_MAX_KEY) != nullptr);
    w.keys.emplace_back(key);
    std::memset(key, 0, sizeof key);
    w.end = forward ? SvcFindNextIndexKey(cursor, key, &value)
                    : SvcFindPreviousIndexKey(cursor, key, &value);
  }
  return w;
}

// What a tree that passed the whole check must do.
void RequireSound(SVC_HANDLE index, const Walked& forward, const Walked& backward) {
  if (forward.keys.size() == kStepLimit) return;
  Require(forward.end == SVC_NOT_FOUND && backward.end == SVC_NOT_FOUND);
  Require(forward.keys.size() == backward.keys.size());
  for (size_t i = 0; i < forward.keys.size(); ++i) {
    Require(forward.keys[i] == backward.keys[backward.keys.size() - 1 - i]);
    if (i > 0) Require(forward.keys[i - 1] < forward.keys[i]);
    char key[SVC_INDEX_MAX_KEY + 1] = {};
    std::memcpy(key, forward.keys[i].data(), forward.keys[i].size());
    uint32_t value = 0;
    Require(SvcFindKey(index, key, &value) == SVC_OK);
  }
}

void Change(SVC_HANDLE index, const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size() && i < 8; ++i) {
    char key[SVC_INDEX_MAX_KEY + 1] = {};
    std::memcpy(key, keys[i].data(), keys[i].size());
    SUP_IGNORE_STATUS(SvcDeleteKey(index, key));
  }
  for (uint32_t i = 0; i < 40; ++i) {
    char key[SVC_INDEX_MAX_KEY + 1] = {};
    std::snprintf(key, sizeof key, "%u%0*u", i * 37 % 11, static_cast<int>(i * 13 % 300), i);
    uint32_t value = i;
    SUP_IGNORE_STATUS(SvcAddKey(index, key, &value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::StartKernelForFiles(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const uint8_t flags = data[0];
  const std::string base = std::string(g_folder) + "/i";
  const std::string path = base + ".rec";
  std::error_code ignored;
  fs::remove(base + ".log", ignored);
  if ((flags & 4) != 0) {
    WriteFile(path, data + 1, size - 1);
  } else {
    std::vector<uint8_t> file = WithHeader(data + 1, size - 1, (flags & 1) != 0);
    WriteFile(path, file.data(), file.size());
  }
  SVC_HANDLE index = 0;
  const uint32_t opened = SvcOpenIndexFile(0, base.c_str(), "fuzz", kCreate, 0, TextKeys, &index);
  if (opened != SVC_OK) {
    Require(index == 0);
    return 0;
  }
  SVC_HANDLE cursor = 0;
  Require(SvcAllocateIndexCursor(index, &cursor) == SVC_OK);
  Walked forward = Walk(cursor, true);
  Walked backward = Walk(cursor, false);
  const bool sound = PrvCheckIndex(index) == SVC_OK;
  if (sound) RequireSound(index, forward, backward);
  for (const std::string& text : forward.keys) {
    if (&text - forward.keys.data() >= 16) break;
    char key[SVC_INDEX_MAX_KEY + 1] = {};
    std::memcpy(key, text.data(), text.size());
    uint32_t value = 0;
    SUP_IGNORE_STATUS(SvcFindKey(index, key, &value));
    SUP_IGNORE_STATUS(SvcFindIndexSeek(cursor, key));
    SUP_IGNORE_STATUS(SvcFindPreviousIndexKey(cursor, key, &value));
  }
  if ((flags & 2) != 0) {
    Change(index, forward.keys);
    // Changes keep a sound tree sound.
    const uint32_t checked = PrvCheckIndex(index);
    Require(!sound || checked == SVC_OK);
    if (checked == SVC_OK) {
      Walked again = Walk(cursor, true);
      Walked back = Walk(cursor, false);
      RequireSound(index, again, back);
    }
  }
  Require(SvcReleaseIndexCursor(cursor) == SVC_OK);
  SUP_IGNORE_STATUS(SvcCloseIndexFile(index));
  return 0;
}
