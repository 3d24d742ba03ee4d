// The program directory a benchmark built on the unit tests' fixtures stages for them.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_stage {

// The fixtures copy the build's programs and the kernel tests' driver modules into their
// install tree; a Release build without tests has no such modules, and the services under
// test load none of them: empty files stand in beside links to the build's own files in
// `staged`, which KR_BIN_DIR then names.
inline bool StageProgramDirectory(const std::filesystem::path& staged) {
  namespace fs = std::filesystem;
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) {
    std::fprintf(stderr, "KR_BIN_DIR must name the build's program directory\n");
    return false;
  }
  std::error_code error;
  fs::create_directories(staged, error);
  for (const fs::directory_entry& entry : fs::directory_iterator(bin, error)) {
    fs::create_symlink(fs::absolute(entry.path()), staged / entry.path().filename(), error);
    if (error) return false;
  }
  for (const char* module : {"zqt", "zqr", "zqs", "zqb", "zqc"}) {
    const fs::path file = staged / (std::string("libkrlin") + module + ".so");
    if (!fs::exists(file)) std::ofstream(file).put('\n');
  }
  return setenv("KR_BIN_DIR", staged.c_str(), 1) == 0;
}

// A benchmark program's main over a rig of the device controller: a temporary folder named
// after `prefix` holds the staged programs and the rig's files, `folder` and `rig` point at
// them while the benchmarks run, and the folder goes at the end.
template <class Rig>
int RunOnRig(int argc, char** argv, const char* prefix, std::string* folder, Rig** rig) {
  namespace fs = std::filesystem;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  *folder = pattern;
  if (!StageProgramDirectory(fs::path(*folder) / "bin")) {
    fs::remove_all(*folder);
    return 1;
  }
  int result = 0;
  {
    Rig running;
    *rig = &running;
    if (running.Up()) {
      benchmark::RunSpecifiedBenchmarks();
    } else {
      std::fprintf(stderr, "the device controller did not start\n");
      result = 1;
    }
    running.Down();
    *rig = nullptr;
  }
  benchmark::Shutdown();
  fs::remove_all(*folder);
  return result;
}

}  // namespace bench_stage
