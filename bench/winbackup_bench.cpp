// The backup file against plain reads and writes of the same bytes, on a world of the Win32
// stand-in in a temporary folder, paired rows (paired.h):
//  - Read: eight files of 256 MiB read whole through KBackupFile (backup semantics, the Win32
//    stream in 1 MiB blocks); yardstick a 1 MiB pread loop over the same files.
//  - Restore: a 256 MiB file's stream written back through KBackupFile and the file flushed
//    (fsync) after its Close; yardstick 1 MiB pwrite calls and an fsync of the same bytes.
// The counter "share" is the yardstick's time over the product's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paired.h"
#include "sup++/win/kbackupfile.h"
#include "sup/status.h"
#include "win_world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 8;
constexpr size_t kFileBytes = 256u << 20;
constexpr size_t kBlock = 1u << 20;

// The kernel's memory and handles for the class layer and a world of two volumes with the
// files to read, made once for the whole run and removed at its end.
struct World : win_world::WorldFolder {
  World() : WorldFolder("winbackup-bench") {
    fs::create_directories(directory / "c");
    fs::create_directories(directory / "d");
    std::ofstream(directory / "drives") << "[drives]\nC=c\nD=d\n";
    // A restore takes the target over for the process's account.
    std::ofstream(directory / "token") << "[token]\nuser=S-1-22-1-" << getuid() << "\n";
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 7);
    for (int file = 0; file < kFiles; ++file) {
      std::ofstream out(Host(file), std::ios::binary);
      for (size_t at = 0; at < kFileBytes; at += kBlock) out.write(block.data(), kBlock);
    }
    Start(false);
  }
  fs::path Host(int file) const { return directory / "c" / FileName(file); }
  static std::string FileName(int file) {
    std::string name = "f";
    name += std::to_string(file);
    return name;
  }
};

World& TheWorld() {
  return win_world::TheWorld<World>();
}

std::string WindowsPath(int file) {
  std::string path = "C:\\";
  path += World::FileName(file);
  return path;
}

// The whole stream of a file through the backup file; the bytes read go to `bytes`.
std::string ReadThroughBackupFile(KB::KBackupFile& file, const std::string& path, size_t* bytes,
                                  std::string* stream) {
  try {
    file.Open(KB::KBackupFile::OPEN_READ, path.c_str(), KB::KBackupFile::OPT_NONE,
              INVALID_HANDLE_VALUE);
    for (;;) {
      file.Read();
      if (file.GetDataSize() == 0) break;
      *bytes += file.GetDataSize();
      if (stream != nullptr) {
        stream->append(reinterpret_cast<char const*>(file.GetDataPtr()), file.GetDataSize());
      }
    }
    file.Close();
  } catch (KB::KError const& error) {
    return static_cast<char const*>(error.GetSummary());
  }
  return "";
}

std::string PreadLoop(const fs::path& path, std::vector<char>& buffer, size_t* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed";
  for (off_t at = 0;; at += static_cast<off_t>(buffer.size())) {
    const ssize_t read = pread(fd, buffer.data(), buffer.size(), at);
    if (read < 0) {
      close(fd);
      return "pread failed";
    }
    if (read == 0) break;
    *bytes += static_cast<size_t>(read);
  }
  close(fd);
  return "";
}

void BM_Read(benchmark::State& state) {
  if (!TheWorld().started) {
    state.SkipWithError("no world");
    return;
  }
  KB::KBackupFile file;
  std::vector<char> buffer(kBlock);
  size_t ours = 0;
  size_t theirs = 0;
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch&) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string failed = ReadThroughBackupFile(file, WindowsPath(i), &ours, nullptr);
      if (!failed.empty()) return failed;
    }
    return std::string();
  };
  const auto yardstick = [&](paired::Stopwatch&) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string failed = PreadLoop(TheWorld().Host(i), buffer, &theirs);
      if (!failed.empty()) return failed;
    }
    return std::string();
  };
  if (!paired::Run(state, product, yardstick, &total)) return;
  // The stream carries the data and its headers: never fewer bytes than the files hold.
  if (ours < theirs) state.SkipWithError("the backup stream lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
  state.counters["share"] = total.Share();
}

std::string Flush(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open for fsync failed";
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed ? "" : "fsync failed";
}

void BM_Restore(benchmark::State& state) {
  if (!TheWorld().started) {
    state.SkipWithError("no world");
    return;
  }
  KB::KBackupFile file;
  size_t bytes = 0;
  std::string stream;
  if (!ReadThroughBackupFile(file, WindowsPath(0), &bytes, &stream).empty()) {
    state.SkipWithError("no stream to restore");
    return;
  }
  const fs::path restored = TheWorld().directory / "d" / "r";
  const fs::path written = TheWorld().directory / "d" / "w";
  std::vector<char> block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 7);
  paired::Seconds total;
  const auto product = [&](paired::Stopwatch& watch) {
    watch.Pause();
    std::error_code ignored;
    fs::remove(restored, ignored);
    watch.Resume();
    try {
      file.Open(KB::KBackupFile::OPEN_WRITE, "D:\\r", KB::KBackupFile::OPT_NONE,
                INVALID_HANDLE_VALUE);
      file.CreateShortFilePath("");
      file.SetAttributes(FILE_ATTRIBUTE_ARCHIVE);
      for (size_t at = 0; at < stream.size(); at += kBlock) {
        const size_t count = std::min(kBlock, stream.size() - at);
        file.Write(reinterpret_cast<unsigned char const*>(stream.data() + at),
                   static_cast<unsigned long>(count));
      }
      file.Close();
    } catch (KB::KError const& error) {
      return std::string(static_cast<char const*>(error.GetSummary()));
    }
    return Flush(restored);
  };
  const auto yardstick = [&](paired::Stopwatch& watch) {
    watch.Pause();
    std::error_code ignored;
    fs::remove(written, ignored);
    watch.Resume();
    const int fd = open(written.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("open failed");
    for (size_t at = 0; at < kFileBytes; at += kBlock) {
      if (pwrite(fd, block.data(), kBlock, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(kBlock)) {
        close(fd);
        return std::string("pwrite failed");
      }
    }
    const bool flushed = fsync(fd) == 0;
    close(fd);
    return std::string(flushed ? "" : "fsync failed");
  };
  if (!paired::Run(state, product, yardstick, &total)) return;
  if (fs::file_size(restored) != kFileBytes) state.SkipWithError("the restored file differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
  state.counters["share"] = total.Share();
}

BENCHMARK(BM_Read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Restore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
