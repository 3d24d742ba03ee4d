// Test helpers for message catalogs: a temporary folder of its own per test, and the build's
// catalog compiler run on sources written there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Compile() writes a source into the test's folder and passes its path and the catalog's path to
// Run(), which starts the compiler as a child process, waits for it and returns its exit code with
// its error output. The byte helpers let a test read a compiled catalog, change a word in it and
// write it back. Everything is kept under folder_, which SetUp() creates and TearDown() deletes
// with its contents.
extern char** environ;

namespace catalog_fixture {

namespace fs = std::filesystem;

// The build's program directory: given by CTest, else beside the tests folder.
inline fs::path ProgramDirectory() {
  if (const char* bin = std::getenv("KR_BIN_DIR")) return bin;
  // For a test at <root>/tests/x this gives <root>/bin.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

inline fs::path CompilerPath() {
  return ProgramDirectory().parent_path() / "tools" / "msgc";
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Little-endian: 78 56 34 12 reads as 0x12345678. An offset too near the end throws from at().
inline uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes.at(offset)) |
         static_cast<uint32_t>(bytes.at(offset + 1)) << 8 |
         static_cast<uint32_t>(bytes.at(offset + 2)) << 16 |
         static_cast<uint32_t>(bytes.at(offset + 3)) << 24;
}

// Overwrites four bytes in place, lowest first; the vector never grows.
inline void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

struct CompileResult {
  // -1 when the tool did not start, could not be waited for or was ended by a signal.
  int exitCode;
  std::string errors;
};

class CatalogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "krmsgXXXXXX").string();
    // mkdtemp() replaces the X's in the string itself, so pattern then holds the real folder name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes `source` as <name>.txt and compiles it to kr<name>.msg in the folder.
  CompileResult Compile(const std::string& name, const std::string& source) {
    fs::path sourcePath = folder_ / (name + ".txt");
    std::ofstream(sourcePath, std::ios::binary) << source;
    return Run({sourcePath.string(), CatalogPath(name).string()});
  }

  CompileResult Run(std::vector<std::string> arguments) {
    std::string tool = CompilerPath().string();
    fs::path errorPath = folder_ / "errors.txt";
    std::vector<char*> argv{tool.data()};
    // The pointers refer to this function's own copies of the strings, which must outlive the
    // spawn.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 goes to a file, truncated on each run, so errors holds the output of this run
    // alone.
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "cannot start " + tool};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return {-1, "lost " + tool};
    std::vector<uint8_t> errors = ReadBytes(errorPath);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(errors.begin(), errors.end())};
  }

  fs::path CatalogPath(const std::string& name) const { return folder_ / ("kr" + name + ".msg"); }

  fs::path folder_;
};

}  // namespace catalog_fixture
