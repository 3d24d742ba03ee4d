// What the tests and benchmarks of the node's file-system agent share: the catalog path under
// which the agent shows a local path, and the setting and reading of an entry's times and
// extents.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace file_tree {

namespace fs = std::filesystem;

// The path below a machine under which the agent shows `path`: "File Systems", the catalog
// name of the local mount that holds it (its mount point with "/" written as ":"), and the
// path's names beneath that mount point.
inline std::string MountedPath(const fs::path& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string best = "/";
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string skip, point;
    fields >> skip >> skip >> skip >> skip >> point;
    const std::string text = path.string();
    if (point.size() > best.size() && text.rfind(point + "/", 0) == 0) best = point;
  }
  std::string volume = best;
  for (char& c : volume) c = c == '/' ? ':' : c;
  const std::string below = path.string().substr(best == "/" ? 1 : best.size() + 1);
  return "File Systems/" + volume + "/" + below;
}

// The same below the node's own machine.
inline std::string CatalogPath(const fs::path& path) {
  return "%databaseMachine%/" + MountedPath(path);
}

// Both times of the entry, a link's own; false when they could not be set.
inline bool SetTimes(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where a file holds data, as the file system reports it: "begin-end" of each extent; the
// file's access time does not move.
inline std::string Extents(const fs::path& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (file < 0) return "unreadable";
  std::string text;
  for (off_t at = lseek(file, 0, SEEK_DATA); at >= 0; at = lseek(file, at, SEEK_DATA)) {
    const off_t end = lseek(file, at, SEEK_HOLE);
    text += std::to_string(at) + "-" + std::to_string(end) + " ";
    at = end;
  }
  close(file);
  return text;
}

}  // namespace file_tree
