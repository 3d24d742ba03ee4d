// Test helpers for the Linux OS layer: a temporary folder of the test's own, small file
// writers, the fixture trees beside this file, and a base that puts the root prefix back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "osux_int.h"
#include "sup/status.h"
#include "trace_int.h"

namespace osux_fixture {

namespace fs = std::filesystem;

// A tree of sup/test/fixtures.
inline fs::path FixtureTree(const char* name) {
#ifdef KR_SOURCE_DIR
  return fs::path(KR_SOURCE_DIR) / "sup" / "test" / "data" / "fixtures" / name;
#else
  return fs::path(__FILE__).parent_path().parent_path() / "data" / "fixtures" / name;
#endif
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    path_ = fs::temp_directory_path() /
            ("krosux-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return (path_ / leaf).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fake process ids lie above the largest id the kernel can hand out (2^22), so a signal
// sent to one can never reach a real process.
constexpr uint32_t kFakePidBase = 4194400;

struct FakeProcess {
  uint32_t pid;
  std::string exe;          // target of the exe link; empty: no link
  long long group;          // process group in the stat line
  std::string environment;  // NUL-separated entries, as the kernel shows them
};

// Adds /proc/<pid> to a fixture root. The stat line's program name holds parentheses, as
// real names may.
inline void AddFakeProcess(const fs::path& root, const FakeProcess& process) {
  const fs::path dir = root / "proc" / std::to_string(process.pid);
  fs::create_directories(dir);
  if (!process.exe.empty()) fs::create_symlink(process.exe, dir / "exe");
  const std::string group = std::to_string(process.group);
  WriteFile(dir / "stat", std::to_string(process.pid) + " (odd) (name) S 1 " + group + " " + group +
                              " 0 -1 4194560 0 0 0 0\n");
  WriteFile(dir / "environ", process.environment);
}

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  struct Line {
    uint32_t traceClass;
    std::string text;
  };
  TraceCapture() { PrvSetTraceSink(&TraceCapture::Receive, this); }
  ~TraceCapture() { PrvSetTraceSink(nullptr, nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // The texts of the lines of one class, in order.
  std::vector<std::string> Texts(uint32_t traceClass) {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
      if (line.traceClass == traceClass) texts.push_back(line.text);
    }
    return texts;
  }

 private:
  static void Receive(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_.push_back({traceClass, line});
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Tests that move the root prefix derive from this, so the next test sees the real root.
class OsRootTest : public ::testing::Test {
 protected:
  void SetRoot(const fs::path& root) { ASSERT_EQ(PrvSetOsRootPrefix(root.c_str()), SVC_OK); }
  void TearDown() override { ASSERT_EQ(PrvSetOsRootPrefix(""), SVC_OK); }
};

}  // namespace osux_fixture
