// A backup run held at one file of the backup test agent (backup_agent.cpp): while this object
// lives, a node started from the test's environment stands a backup's read of that file until
// the test releases it, so that a test acts on a run at a known point instead of racing a run
// that may end before the test looks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_files.h"

namespace held_read {

constexpr char kVariable[] = "KR_TEST_HOLD_FILE";

class HeldRead {
 public:
  // `release` is a path of the test's own that does not exist yet; the file appears there once
  // the read is let go.
  HeldRead(uint32_t file, std::filesystem::path release)
      : file_(file), release_(std::move(release)) {
    setenv(kVariable, (std::to_string(file_) + ":" + release_.string()).c_str(), 1);
  }
  ~HeldRead() { unsetenv(kVariable); }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  // The held read goes on, and a later read of the file is not held.
  void Release() const {
    if (!std::filesystem::exists(release_)) std::ofstream(release_) << "";
  }

  // The next read of the file is held again; an earlier held read must have gone on first
  // (ReleasedLine), or it stays held.
  void Hold() const {
    std::error_code ignored;
    std::filesystem::remove(release_, ignored);
  }

  // The agent's trace lines once a read stands held, and once it goes on.
  std::string HoldingLine() const { return Line("holding"); }
  std::string ReleasedLine() const { return Line("released"); }

 private:
  std::string Line(const char* what) const {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04u", backup_files::kFilePrefix, file_);
    return std::string("Backup test agent: ") + what + " " + name;
  }

  uint32_t file_;
  std::filesystem::path release_;
};

}  // namespace held_read
