// The program directory a benchmark built on the unit tests' fixtures stages for them.
#pragma once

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

}  // namespace bench_stage
