// A filter library for tests only, in place of the continuous-protection feature's: it answers
// per a table beside itself ("tvfilter.tab": lines "<code> <path>", "<code> *" for every other
// path, "log" to append each call to "tvfilter.log" beside it) and lets a test hold questions
// in flight. Built once with every function and once without the policies function.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

struct Policies {
  std::map<std::string, int32_t> codes;
  int32_t otherwise = 0;
  bool log = false;
  std::string logFile;
};

std::mutex gHoldLock;
std::condition_variable gHoldChanged;
bool gHolding = false;  // under gHoldLock
int gHeld = 0;          // under gHoldLock

[[maybe_unused]] std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// UTF-16 to UTF-8, pairs joined; enough for the tests' paths.
std::string Narrow(const char16_t* path) {
  std::string text;
  for (; *path != 0; ++path) {
    uint32_t c = *path;
    if (c >= 0xD800 && c < 0xDC00 && path[1] >= 0xDC00 && path[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (path[1] - 0xDC00);
      ++path;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// One line per call, written whole.
void Log(const Policies& policies, const std::string& line) {
  if (!policies.log) return;
  const int file = open(policies.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return;
  const std::string text = line + "\n";
  if (write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  close(file);
}

}  // namespace

extern "C" {

#ifndef TV_WITHOUT_INIT
__attribute__((visibility("default"))) void* fnPoliciesInit() {
  const std::string folder = OwnFolder();
  std::ifstream table(folder + "/tvfilter.tab");
  if (!table) return nullptr;
  auto* policies = new Policies;
  policies->logFile = folder + "/tvfilter.log";
  std::string line;
  while (std::getline(table, line)) {
    if (line == "log") {
      policies->log = true;
      continue;
    }
    std::istringstream fields(line);
    int32_t code = 0;
    std::string path;
    if (!(fields >> code) || !std::getline(fields >> std::ws, path)) continue;
    if (path == "*") {
      policies->otherwise = code;
    } else {
      policies->codes[path] = code;
    }
  }
  Log(*policies, "init");
  return policies;
}
#endif

__attribute__((visibility("default"))) int32_t fnIsProtected(const char16_t* path, void* handle) {
  auto* policies = static_cast<Policies*>(handle);
  const std::string name = Narrow(path);
  {
    std::unique_lock<std::mutex> hold(gHoldLock);
    ++gHeld;
    gHoldChanged.notify_all();
    gHoldChanged.wait(hold, [] { return !gHolding; });
    --gHeld;
  }
  Log(*policies, "ask " + name);
  const auto found = policies->codes.find(name);
  return found == policies->codes.end() ? policies->otherwise : found->second;
}

__attribute__((visibility("default"))) void fnPoliciesRelease(void* handle) {
  auto* policies = static_cast<Policies*>(handle);
  Log(*policies, "release");
  delete policies;
}

// The tests' controls: questions wait while held; the wait for so many questions waiting is
// bounded by the test's own time-out (false when it passed).
__attribute__((visibility("default"))) void TvTestHold(int holding) {
  const std::lock_guard<std::mutex> hold(gHoldLock);
  gHolding = holding != 0;
  gHoldChanged.notify_all();
}

__attribute__((visibility("default"))) int TvTestWaitHeld(int count, int milliseconds) {
  std::unique_lock<std::mutex> hold(gHoldLock);
  return gHoldChanged.wait_for(hold, std::chrono::milliseconds(milliseconds),
                               [count] { return gHeld >= count; })
             ? 1
             : 0;
}
}
