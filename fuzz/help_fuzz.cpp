// Fuzzes the help archive reader with arbitrary directory and data files: every read and the
// unpacking answer a status, never overrun a buffer, hand back pages no longer than their
// recorded bound, and create nothing outside the target directory.
//
// Input: u16 little-endian length of the directory file, the directory file, the data file.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "sup/file.h"
#include "sup/help.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kInputLimit = 1u << 16;
constexpr uint32_t kReadLimit = 16;

char g_folder[] = "/tmp/krhelpXXXXXX";

void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string InFolder(const char* leaf) {
  return std::string(g_folder) + "/" + leaf;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr);
  Require(size == 0 || std::fwrite(data, 1, size, file) == size);
  Require(std::fclose(file) == 0);
}

// Reads the pages the entries name, and one name that is surely absent.
void ReadNamedPages(SVC_HANDLE help, const uint8_t* directory, size_t size) {
  uint32_t reads = 0;
  for (size_t at = 0; at + SVC_HELP_ENTRY_BYTES <= size && reads < kReadLimit;
       at += SVC_HELP_ENTRY_BYTES, ++reads) {
    char name[SVC_HELP_NAME_BYTES + 1] = {};
    std::memcpy(name, directory + at, SVC_HELP_NAME_BYTES);
    uint32_t length = 1;
    void* buffer = &length;
    uint32_t status = SvcReadHelp(help, name, &length, &buffer);
    if (status != SVC_OK) {
      Require(length == 0 && buffer == nullptr);
      continue;
    }
    Require(buffer != nullptr);
    uint32_t blockSize = 0;
    Require(SvcGetMemorySize(buffer, &blockSize) == SVC_OK);
    Require(length <= blockSize);
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < length; ++i) sink = sink ^ static_cast<const uint8_t*>(buffer)[i];
  }
  uint32_t length = 0;
  void* buffer = nullptr;
  char absent[SVC_HELP_NAME_BYTES + 8];
  std::memset(absent, 'q', sizeof absent - 1);
  absent[sizeof absent - 1] = 0;
  Require(SvcReadHelp(help, absent, &length, &buffer) != SVC_OK);
}

// Everything the unpacking made lies below the target: the folder holds nothing else.
void CheckFolder() {
  for (const auto& entry : fs::directory_iterator(g_folder)) {
    std::string leaf = entry.path().filename().string();
    Require(leaf == "set.hid" || leaf == "set.hlp" || leaf == "out");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(mkdtemp(g_folder) != nullptr);
  std::atexit(&RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kInputLimit) return 0;
  size_t directorySize = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8);
  if (directorySize > size - 2) directorySize = size - 2;
  const uint8_t* directory = data + 2;
  WriteBytes(InFolder("set.hid"), directory, directorySize);
  WriteBytes(InFolder("set.hlp"), directory + directorySize, size - 2 - directorySize);

  SVC_HANDLE help = 0;
  Require(SvcOpenHelp(0, InFolder("set.hlp").c_str(), InFolder("set.hid").c_str(), SVC_OPEN_READ,
                      &help) == SVC_OK);
  ReadNamedPages(help, directory, directorySize);
  SUP_IGNORE_STATUS(SvcUnpackHelp(help, InFolder("out").c_str()));
  Require(SvcReleaseHelpBuffer(help) == SVC_OK);
  Require(SvcCloseHelp(help) == SVC_OK);
  CheckFolder();
  std::error_code ignored;
  fs::remove_all(InFolder("out"), ignored);
  return 0;
}
