// Fuzzes the keyboard macro reader: any file plays as keys without a hang, however long its
// lines or delays (the kernel clock moves a day on at every reading), and every key queued is
// a key code other than 0.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cui/keys.h"
#include "fuzz_cui.h"
#include "thread_int.h"

namespace {

using fuzz_cui::Require;

char g_folder[] = "/tmp/krcuimacXXXXXX";
std::string g_path;
uint64_t g_now = 0;

uint64_t Clock(void*) {
  return g_now += 86400ull * 1000ull + 1;
}

void RemoveFolder() {
  std::remove(g_path.c_str());
  std::remove(g_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  Require(mkdtemp(g_folder) != nullptr);
  g_path = std::string(g_folder) + "/fuzz.mac";
  std::atexit(&RemoveFolder);
  PrvSetKernelClock(&Clock, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(g_path.c_str(), "wb");
  Require(file != nullptr);
  Require(std::fwrite(data, 1, size, file) == size);
  Require(std::fclose(file) == 0);
  Require(WinStartMacroPlay(0, g_path.c_str()) == SVC_OK);
  // A file has at most size + 1 lines and gives at most size keys; an empty queue reads one
  // line, and a delay costs one more reading.
  for (size_t reads = 0; reads <= 3 * size + 8; ++reads) {
    uint32_t key = 0;
    if (WinPopKeyStroke(&key) == SVC_OK) Require(key != 0);
  }
  uint32_t key = 0;
  Require(WinPopKeyStroke(&key) == WIN_NO_KEY);
  Require(WinStopMacroPlay() == SVC_OK);
  return 0;
}
