// Kernel set-up of the fuzz targets that work on files: the managers the record layer needs,
// the support message catalog from the build's program directory (it names the record files),
// and a temporary folder of their own, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"

namespace fuzz_files {

// A broken expectation names its line before it aborts.
inline void Require(bool condition, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "required at %s:%d\n", file, line);
  std::abort();
}

inline char* g_folder = nullptr;

inline void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

// The memory, handle, semaphore and message managers, and the support message catalog from
// the build's program directory.
inline void StartKernelWithMessages() {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  Require(PrvInitMessageManager() == SVC_OK);
  static char bin[4096];
  const char* given = std::getenv("KR_BIN_DIR");
  const std::string directory =
      given != nullptr
          ? given
          : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin")
                .string();
  Require(directory.size() < sizeof bin);
  std::strcpy(bin, directory.c_str());
  PrvSetResourceDirectory(bin);
  Require(SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup") == SVC_OK);
}

// `folder` is a mkdtemp pattern that lives as long as the process.
inline void StartKernelForFiles(char* folder) {
  StartKernelWithMessages();
  PrvSetRecordMinimumFreeSpace(0);
  Require(mkdtemp(folder) != nullptr);
  g_folder = folder;
  std::atexit(&RemoveFolder);
}

}  // namespace fuzz_files
