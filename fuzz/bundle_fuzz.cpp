// Arbitrary bytes as a bundle restored beneath a folder of its own: the reader either refuses
// them or restores what they describe, never anything outside the folder, and a refused
// bundle leaves no file behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bnd.h"
#include "fuzz_files.h"

namespace {

namespace fs = std::filesystem;

// Each run empties the root folder, feeds the input to PrvRestoreBundle through the stream
// callbacks below, then checks the returned offset and what lies on disk. Input is the cursor they
// share: Get alone moves it, and read never passes size.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t read;
};

uint32_t Put(void*, uint32_t, const void*) {
  return 0;
}

uint32_t Get(void* object, uint32_t length, void* destination) {
  auto* input = static_cast<Input*>(object);
  // Subtracting cannot wrap, as read stays within size. With size 10, read 8 and length 4, 2 < 4
  // ends the stream and copies nothing, not a partial block.
  if (input->size - input->read < length) return bnd::kStatusEndOfObject;
  std::memcpy(destination, input->data + input->read, length);
  input->read += length;
  return 0;
}

uint32_t Flush(void*) {
  return 0;
}

constexpr BND_STREAM_CALLS kCalls{Put, Get, Flush, nullptr};
char g_folder[] = "/tmp/krbundlefuzzXXXXXX";

bool HoldsFiles(const fs::path& folder) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    // Directories do not count, so a refused bundle may leave empty ones.
    if (!entry.is_directory(ignored)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::StartKernelForFiles(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = fs::path(g_folder) / "root";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directory(root);
  std::vector<uint8_t> copy(data, data + size);
  Input input{copy.data(), copy.size(), 0};
  BND_CTX ctx;
  BndInitContext(&ctx, &input, &kCalls);
  std::strcpy(ctx.restoreRoot, root.c_str());
  uint64_t offset = 0;
  const uint32_t status = PrvRestoreBundle(&ctx, nullptr, BND_RESTORE_OVERWRITE, &offset);
  BndCloseContext(&ctx);
  fuzz_files::Require(offset <= size);
  // Root must be the sole entry here: a name climbing one level, such as ../x, would appear beside
  // it.
  for (const auto& entry : fs::directory_iterator(g_folder)) {
    fuzz_files::Require(entry.path() == root);
  }
  if (status != 0) fuzz_files::Require(!HoldsFiles(root));
  return 0;
}
