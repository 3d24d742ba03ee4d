// What the script fuzz targets share: a kernel of memory, handles and semaphores only, a
// scripts folder of their own (removed at exit), the instruction budget, and file writing.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "screngine_int.h"
#include "sup/memory.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace fuzz_script {

// One instruction may copy a text of up to 16 MiB: a thousand of them stay well inside
// libFuzzer's unit time-out under the sanitizers, however the script loops.
constexpr uint32_t kInstructionBudget = 1000;

inline void Require(bool condition) {
  if (!condition) std::abort();
}

// The input read front to back; past its end it reads zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Take(void* into, size_t count) {
    const size_t have = at_ < size_ ? size_ - at_ : 0;
    const size_t copied = count < have ? count : have;
    if (copied != 0) std::memcpy(into, data_ + at_, copied);
    std::memset(static_cast<uint8_t*>(into) + copied, 0, count - copied);
    at_ += copied;
  }
  uint32_t Word() {
    uint32_t word = 0;
    Take(&word, sizeof word);
    return word;
  }
  size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline char* Folder() {
  static char folder[] = "/tmp/krscrfuzzXXXXXX";
  return folder;
}

inline void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
}

inline void WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr);
  Require(size == 0 || std::fwrite(data, 1, size, file) == size);
  Require(std::fclose(file) == 0);
}

// The kernel's managers a script run needs, the scripts folder, and the budget.
inline void Initialize() {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  Require(mkdtemp(Folder()) != nullptr);
  std::atexit(&RemoveFolder);
  Require(SvcSetPathMap(PATH_MAP_SCRIPTS, Folder()) == SVC_OK);
  PrvSetInstructionLimit(kInstructionBudget);
}

}  // namespace fuzz_script
