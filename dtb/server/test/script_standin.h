// Stand-in of the script engine for the client's local script runs and report prints: it keeps
// the file name and text of every script it compiles, can hold compiles until a number of runs
// are under way at once, answers execute with a chosen status, and tells when contexts are
// released. Contexts are the script engine's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "dbcxscript_int.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace script_standin {

namespace fs = std::filesystem;

struct Compiled {
  std::string file;
  std::string text;
  fs::perms permissions;
};

struct ReportParameters {
  SVC_HANDLE view;
  void* options;
  uint32_t word;
  SVC_HANDLE stream;
};

class ScriptEngine {
 public:
  ScriptEngine() {
    Current() = this;
    PrvSetScriptEngine(&kCalls);
  }
  ~ScriptEngine() {
    PrvSetScriptEngine(nullptr);
    Current() = nullptr;
  }
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Compiles wait until this many scripts are being compiled at once.
  void HoldCompilesUntil(uint32_t runs) {
    std::lock_guard<std::mutex> hold(mutex_);
    overlap_ = runs;
  }
  void AnswerExecute(uint32_t status) {
    std::lock_guard<std::mutex> hold(mutex_);
    executeStatus_ = status;
  }
  // Bounded: false when fewer contexts were released within ten seconds.
  bool WaitForReleases(uint32_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return released_ >= count; });
  }
  std::vector<Compiled> Compiles() {
    std::lock_guard<std::mutex> hold(mutex_);
    return compiled_;
  }
  std::vector<ReportParameters> Reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  bool HeldTooLong() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heldTooLong_;
  }

 private:
  static ScriptEngine*& Current() {
    static ScriptEngine* current = nullptr;
    return current;
  }

  static uint32_t Allocate(_tagSCR_CONTEXT** context) { return SeAllocateContext(context); }

  static uint32_t Release(_tagSCR_CONTEXT* context) {
    const uint32_t status = SeReleaseContext(context);
    ScriptEngine* self = Current();
    std::lock_guard<std::mutex> hold(self->mutex_);
    ++self->released_;
    self->changed_.notify_all();
    return status;
  }

  // A name is taken as the compiler takes it: a full path as it is, else in the scripts directory.
  static uint32_t Compile(_tagSCR_CONTEXT*, const char* name) {
    char path[1024];
    uint32_t status =
        name[0] == '/' ? SVC_OK : SvcGetPathName(PATH_MAP_SCRIPTS, name, sizeof path, path);
    if (status != SVC_OK) return status;
    if (name[0] == '/') std::snprintf(path, sizeof path, "%s", name);
    std::ifstream file(path, std::ios::binary);
    if (!file) return SVC_NOT_FOUND;
    Compiled compiled{name,
                      {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()},
                      fs::status(path).permissions()};
    ScriptEngine* self = Current();
    std::unique_lock<std::mutex> hold(self->mutex_);
    self->compiled_.push_back(compiled);
    self->changed_.notify_all();
    const size_t wanted = self->overlap_;
    if (!self->changed_.wait_for(hold, std::chrono::seconds(10),
                                 [&] { return self->compiled_.size() >= wanted; })) {
      self->heldTooLong_ = true;
    }
    return SVC_OK;
  }

  static uint32_t Execute(_tagSCR_CONTEXT*) {
    ScriptEngine* self = Current();
    std::lock_guard<std::mutex> hold(self->mutex_);
    return self->executeStatus_;
  }

  static uint32_t SetReport(_tagSCR_CONTEXT*, SVC_HANDLE view, void* options, uint32_t word,
                            SVC_HANDLE stream, SCR_REPORT_CALLBACK, void*) {
    ScriptEngine* self = Current();
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->reports_.push_back({view, options, word, stream});
    return SVC_OK;
  }

  static constexpr DTB_SCRIPT_ENGINE kCalls = {Allocate, Release, Compile, Execute, SetReport};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Compiled> compiled_;
  std::vector<ReportParameters> reports_;
  uint32_t overlap_ = 0;
  uint32_t released_ = 0;
  uint32_t executeStatus_ = SVC_OK;
  bool heldTooLong_ = false;
};

}  // namespace script_standin
