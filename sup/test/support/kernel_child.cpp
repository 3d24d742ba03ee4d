// Child program of the kernel test, linked to the shared library and started from an install
// tree of the test's own: starts and stops the kernel as a console program the given number
// of times. After each stop it reads the logs of the tree for the cycle's own line and for
// any report of memory, objects or handles left behind. It writes the path maps of the first
// cycle, then one line per fault found, then "cycles N".
//
// Usage: kernel_child <cycles>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

namespace fs = std::filesystem;

constexpr PATH_MAP kShownMaps[] = {1, 2, 3, 4, 6, 7, 11, 12, 25};
constexpr const char* kLeakTexts[] = {"was not released", "Unreleased object",
                                      "Unput sup++ handle"};

std::vector<std::string> ReadMaps() {
  std::vector<std::string> maps;
  for (PATH_MAP map : kShownMaps) {
    char text[SVC_PATH_BYTES];
    if (SvcGetPathMap(map, sizeof text, text) != SVC_OK) text[0] = 0;
    maps.push_back("map " + std::to_string(map) + " " + text);
  }
  return maps;
}

// True when a log of the directory holds the marker; every leak line is reported once.
bool ScanLogs(const fs::path& directory, const std::string& marker, std::set<std::string>* leaks) {
  bool found = false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      found = found || line.find(marker) != std::string::npos;
      for (const char* leak : kLeakTexts) {
        if (line.find(leak) != std::string::npos && leaks->insert(line).second) {
          std::printf("leak %s\n", line.c_str());
        }
      }
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("usage: kernel_child <cycles>");
    return 2;
  }
  const int cycles = std::atoi(argv[1]);
  std::vector<std::string> firstMaps;
  std::set<std::string> leaks;
  bool faultless = true;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, static_cast<uint32_t>(argc), argv);
    if (status != SVC_OK) {
      std::printf("cycle %d start %u\n", cycle, status);
      return 1;
    }
    SvcEnableMessage(TRACE_RESOURCE);
    std::vector<std::string> maps = ReadMaps();
    if (cycle == 1) {
      firstMaps = maps;
      for (const std::string& line : maps) std::printf("%s\n", line.c_str());
    } else if (maps != firstMaps) {
      std::printf("cycle %d other maps\n", cycle);
      faultless = false;
    }
    char logDirectory[SVC_PATH_BYTES];
    if (SvcGetPathMap(PATH_MAP_LOG, sizeof logDirectory, logDirectory) != SVC_OK) return 1;
    const std::string marker = "Test: cycle " + std::to_string(cycle) + " running";
    Msg(TRACE_CRITICAL, "%s", marker.c_str());
    SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
    if (!ScanLogs(logDirectory, marker, &leaks)) {
      std::printf("cycle %d not logged\n", cycle);
      faultless = false;
    }
  }
  std::printf("cycles %d\n", cycles);
  return faultless && leaks.empty() ? 0 : 1;
}
