// The kernel managers a benchmark program runs on, started before and stopped after the
// benchmarks, and the program's main loop around them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kernel_int.h"
#include "message_int.h"
#include "record_int.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"

namespace bench_kernel {

// Each level includes the ones before it.
enum class Managers { kHandles, kThreads, kWork };

inline bool Start(Managers upTo) {
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMemoryManager() != SVC_OK || PrvInitHandleManager() != SVC_OK) {
    return false;
  }
  if (upTo == Managers::kHandles) return true;
  if (PrvInitSemaphoreManager() != SVC_OK || PrvInitThreadManager() != SVC_OK) return false;
  return upTo == Managers::kThreads || PrvInitWorkManager() == SVC_OK;
}

inline void Stop(Managers upTo) {
  if (upTo == Managers::kWork) PrvDeinitWorkManager();
  if (upTo != Managers::kHandles) {
    PrvDeinitThreadManager();
    PrvDeinitSemaphoreManager();
  }
  PrvDeinitHandleManager();
  PrvDeinitMemoryManager();
  OsdDeinitMemoryManager();
  OsdDeinitSemaphoreManager();
}

// Record and index files: threads, the support catalog (their texts), no free-space floor, and
// a new temporary folder for the files, named from the template (trailing XXXXXX).
inline bool StartRecordFiles(const char* folderTemplate, std::string* folder) {
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) {
    std::fprintf(stderr, "KR_BIN_DIR must name the build's program directory\n");
    return false;
  }
  if (!Start(Managers::kThreads)) return false;
  if (PrvInitMessageManager() != SVC_OK) return false;
  PrvSetResourceDirectory(bin);
  if (SvcLoadMessage(MSG_GROUP_SUPPORT, "xxxsup") != SVC_OK) return false;
  PrvSetRecordMinimumFreeSpace(0);
  std::string pattern = (std::filesystem::temp_directory_path() / folderTemplate).string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *folder = pattern;
  return true;
}

inline void StopRecordFiles(const std::string& folder) {
  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_SUPPORT));
  PrvDeinitMessageManager();
  Stop(Managers::kThreads);
  std::filesystem::remove_all(folder);
}

// Runs the benchmarks between the program's own start and stop.
inline int Run(int argc, char** argv, bool (*start)(), void (*stop)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!start()) {
    std::fprintf(stderr, "kernel start failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop();
  return 0;
}

}  // namespace bench_kernel
