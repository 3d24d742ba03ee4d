// The restore side of the shadow-copy service's writers (vss_int.h): the record of what each
// writer was told (selections, options, new targets, subcomponents, additional restores, the
// pre- and post-restore) and the writers' act at the post-restore, which moves the files a
// restore wrote to a new target's alternate location back to the target's own path (unless the
// writer keeps its new targets, vss.cpp).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "com_int.h"
#include "file_int.h"
#include "vss_int.h"
#include "w32sim/vss.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

std::string Join(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line.push_back('\t');
    line += field;
  }
  return line;
}

// Moves the matching files of one folder (host path `from`, its world path `fromWorld`) into
// `to`, and those of every folder beneath when recursive; each move is recorded.
int MoveFolder(const std::string& from, const std::u16string& fromWorld, const std::string& to,
               const std::u16string& toWorld, const std::u16string& pattern, bool recursive,
               std::vector<std::string>* moved) {
  std::error_code error;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(from, error)) {
    entries.push_back(entry);
  }
  if (error) return error.value();
  // In name order, so that the record reads the same on every file system.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::u16string windowsName = WindowsName(name);
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0) return errno;
    const std::string target = to + "/" + name;
    if (S_ISDIR(status.st_mode)) {
      if (!recursive) continue;
      if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      if (const int failed =
              MoveFolder(entry.path().string(), fromWorld + u"\\" + windowsName, target,
                         toWorld + u"\\" + windowsName, pattern, recursive, moved)) {
        return failed;
      }
    } else if (S_ISREG(status.st_mode) && MatchesWildcards(FoldCase(windowsName), pattern)) {
      if (std::rename(entry.path().c_str(), target.c_str()) != 0) return errno;
      moved->push_back(Join({"move", Wtf8FromUtf16(fromWorld + u"\\" + windowsName),
                             Wtf8FromUtf16(toWorld + u"\\" + windowsName)}));
    }
  }
  return 0;
}

std::u16string WithoutTrailingSeparator(std::u16string path) {
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return path;
}

}  // namespace

namespace w32sim {

void RecordRestore(World& world, const std::vector<std::string>& fields) {
  world.restoreRecord.push_back(Join(fields));
}

std::vector<std::string> RestoreFields(std::string_view what, const GUID& writer,
                                       const GUID* instance, const std::u16string& logicalPath,
                                       const std::u16string& name) {
  return {std::string(what), GuidText(writer), instance == nullptr ? "" : GuidText(*instance),
          Wtf8FromUtf16(logicalPath), Wtf8FromUtf16(name)};
}

int MoveNewTargets(const std::vector<WriterFile>& targets) {
  std::vector<std::string> moved;
  int failed = 0;
  for (const WriterFile& target : targets) {
    const std::u16string fromWorld = WithoutTrailingSeparator(target.alternate);
    const std::u16string toWorld = WithoutTrailingSeparator(target.path);
    const std::string from = HostPathOf(fromWorld);
    const std::string to = HostPathOf(toWorld);
    if (from.empty() || to.empty()) {
      failed = ENOENT;
      break;
    }
    std::error_code error;
    std::filesystem::create_directories(to, error);
    if (error) {
      failed = error.value();
      break;
    }
    failed =
        MoveFolder(from, fromWorld, to, toWorld, FoldCase(target.spec), target.recursive, &moved);
    if (failed != 0) break;
  }
  const std::lock_guard<std::mutex> lock(WorldLock());
  for (const std::string& line : moved) CurrentWorld().restoreRecord.push_back(line);
  return failed;
}

}  // namespace w32sim

DWORD W32SimVssRestoreRecord(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> world(WorldLock());
  return CopyLines(CurrentWorld().restoreRecord, buffer, size);
}
