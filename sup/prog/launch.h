// What the kernel's programs share in front of the kernel: their command line (kernel settings,
// --help, --version), the kernel's first argument as the program's real location, and the one
// line that says why a start failed, in words and with what it concerns.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sup/base.h"
#include "sup/errtext.h"
#include "sup/identity.h"
#include "sup/message.h"
#include "sup/osdproc.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "xxxerr_texts.h"

// The end of the programs' help, after their own options: the options they share, the install
// tree they run from and their exit statuses. Macros, so that they join their literals; the
// Windows build's service names its own folder of the tree.
#define KR_PROGRAM_OPTIONS_HELP                                                      \
  "  -KEY=VALUE, -SECTION.KEY=VALUE  a setting of the system profile for this run\n" \
  "  --help                          this text\n"                                    \
  "  --version                       the product identity and build\n"               \
  "\n"
#define KR_PROGRAM_EXIT_HELP "\nExit status: 0 clean stop, 1 the kernel did not start, 2 usage.\n"
#define KR_PROGRAM_HELP_TAIL                                                            \
  KR_PROGRAM_OPTIONS_HELP                                                               \
  "The program runs from lin/x86_64 of an install tree, started by any path or link:\n" \
  "  lin/x86_64/           krlinsdr, krlinkrn, libkrlinsup.so\n"                        \
  "  lin/x86_64/resource/  the message catalogs (krxxxsup.msg, krxxxerr.msg)\n"         \
  "  config/krconfig.ini   the system profile (port, bindTo)\n"                         \
  "  log/                  the log files\n" KR_PROGRAM_EXIT_HELP

namespace program {

// Exit statuses of the kernel's programs.
constexpr int kExitStopped = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kHelpOption[] = "--help";
constexpr char kVersionOption[] = "--version";
constexpr char kConfiguration[] = "configuration";
constexpr char kPortKey[] = "port";
// The system manager reads the catalogs from this folder of the program directory.
constexpr char kResourceFolder[] = "resource";
// The support catalog's text that names the autodetection profile the start reads after the
// system profile.
constexpr uint32_t kAutodetectProfileText = 0x280027;

enum class Request { kRun, kHelp, kVersion, kUsage };

// The kernel reads its settings from the command line as -KEY=VALUE, -SECTION.KEY=VALUE or
// -SECTION.KEY:VALUE; anything else is not meant for it.
inline bool IsKernelSetting(const char* argument) {
  if (argument[0] != '-' || argument[1] == '-' || argument[1] == '\0') return false;
  const char* separator = std::strpbrk(argument + 1, "=:");
  return separator != nullptr && separator != argument + 1;
}

// The request of the command line; `offending` names the first argument that is none.
inline Request ParseArguments(int argc, char** argv, std::string* offending) {
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], kHelpOption) == 0) return Request::kHelp;
    if (std::strcmp(argv[index], kVersionOption) == 0) return Request::kVersion;
    if (!IsKernelSetting(argv[index])) {
      *offending = argv[index];
      return Request::kUsage;
    }
  }
  return Request::kRun;
}

inline void ShowVersion(const char* name) {
  const _tagOEMDATA* identity = SvcGetOEMDataEx();
  std::printf("%s (%s) %u.%u.%02u, build %u of %s\n%s\n", name, identity->product,
              identity->vermajor, identity->verminor / 100, identity->verminor % 100,
              identity->buildnumber, identity->buildDate, identity->copyright1);
}

// The usage line, on standard error.
inline int ShowUsage(const char* name, const char* synopsis, const std::string& offending) {
  std::fprintf(stderr, "%s: unknown option '%s'\nusage: %s %s\nTry '%s --help'.\n", name,
               offending.c_str(), name, synopsis, name);
  return kExitUsage;
}

// Answers --help, --version and an unknown option; -1 when the program is to run, else the
// exit status.
inline int AnswerOptions(int argc, char** argv, const char* name, const char* synopsis,
                         const char* help) {
  std::string offending;
  switch (ParseArguments(argc, argv, &offending)) {
    case Request::kHelp:
      std::printf("usage: %s %s\n%s", name, synopsis, help);
      return kExitStopped;
    case Request::kVersion:
      ShowVersion(name);
      return kExitStopped;
    case Request::kUsage:
      return ShowUsage(name, synopsis, offending);
    case Request::kRun:
      break;
  }
  return -1;
}

// The arguments handed to the kernel: the first is the program file's absolute path, links
// resolved, so the kernel finds the install tree whatever the working directory or the name
// the program was started by. Where the path cannot be read the given one stays.
class KernelArguments {
 public:
  KernelArguments(int argc, char** argv) {
    char path[SVC_PATH_BYTES];
    program_ = OsdGetProgramPath(sizeof path, path) == SVC_OK ? path : argv[0];
    arguments_.push_back(program_.c_str());
    for (int index = 1; index < argc; ++index) arguments_.push_back(argv[index]);
  }

  uint32_t count() const { return static_cast<uint32_t>(arguments_.size()); }
  const char* const* vector() const { return arguments_.data(); }

 private:
  std::string program_;
  std::vector<const char*> arguments_;
};

// The built-in English text of a status, from the same source as the error catalog.
inline const char* BuiltInStatusText(uint32_t status) {
  for (const msgc_xxxerr::Text& text : msgc_xxxerr::kTexts) {
    if (text.number == status) return text.text;
  }
  return nullptr;
}

// What a failed start is about, gathered while the kernel still runs: the catalogs are
// unloaded and the profile closed once the start has been undone.
class StartFailure {
 public:
  // From the handler of SVC_EVENT_MANAGER_FAILED, while the failed manager's kernel is up.
  void Note(uint32_t status) {
    const char* text = SvcGetErrorMessage(status);
    if (text[0] != '*') text_ = text;
    if (ConcernsPort(status)) ReadPort();
    if (status == SVC_PROFILE_UNREADABLE) FindUnreadableProfile();
  }

  // The line for a start that failed with the status, without a line end.
  std::string Line(const char* name, uint32_t status) const {
    std::string line = std::string(name) + ": the kernel did not start: " + Text(status) +
                       " (status " + std::to_string(status) + ")";
    const std::string subject = Subject(status);
    return subject.empty() ? line : line + ": " + subject;
  }

 private:
  static bool ConcernsPort(uint32_t status) {
    return status == SVC_BIND_FAILED || status == SVC_LISTEN_FAILED ||
           status == SVC_ADDRESS_IN_USE || status == SVC_PRIMARY_ACTIVE;
  }

  void ReadPort() {
    SVC_HANDLE profile = 0;
    if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
    uint32_t port = 0;
    if (SvcGetProfileDword(profile, kConfiguration, kPortKey, SvcGetOEMDataEx()->defaultPort,
                           &port) == SVC_OK) {
      port_ = "port " + std::to_string(port);
    }
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  }

  // The system profile opened, so the start failed on a profile it reads later: the one that
  // does not open is named, not the system profile.
  void FindUnreadableProfile() {
    SVC_HANDLE profile = 0;
    if (SvcOpenSystemProfile(&profile) != SVC_OK) return;
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
    const char* name = SvcGetMessagePtr(kAutodetectProfileText);
    if (name[0] == '*') return;
    if (SvcOpenProfile(PATH_MAP_CONFIG, name, nullptr, &profile) == SVC_OK) {
      SUP_IGNORE_STATUS(SvcCloseProfile(profile));
      return;
    }
    char path[SVC_PATH_BYTES];
    if (SvcGetPathName(PATH_MAP_CONFIG, name, sizeof path, path) == SVC_OK) profile_ = path;
  }

  std::string Text(uint32_t status) const {
    if (!text_.empty()) return text_;
    const char* text = BuiltInStatusText(status);
    return text != nullptr ? text : "unknown status";
  }

  // The file or folder the status is about, from the path maps the kernel set up from its
  // first argument; they outlive the undone start.
  std::string Subject(uint32_t status) const {
    char path[SVC_PATH_BYTES];
    switch (status) {
      case SVC_PROFILE_UNREADABLE:
        if (!profile_.empty()) return profile_;
        [[fallthrough]];
      case SVC_PROFILE_UNWRITABLE:
        if (SvcGetPathName(PATH_MAP_CONFIG, SvcGetOEMDataEx()->inifile, sizeof path, path) !=
            SVC_OK) {
          return "";
        }
        return path;
      case SVC_CATALOG_OPEN:
        if (SvcGetPathName(PATH_MAP_PROGRAM, kResourceFolder, sizeof path, path) != SVC_OK) {
          return "";
        }
        return path;
      default:
        return ConcernsPort(status) ? port_ : "";
    }
  }

  std::string text_;
  std::string port_;
  std::string profile_;
};

// A service's line for a start that failed: it is the node's primary or nothing, so a port
// another process serves is told as such.
inline std::string ServiceStartFailureLine(const StartFailure& failure, const char* name,
                                           uint32_t status) {
  std::string line = failure.Line(name, status);
  if (status == SVC_PRIMARY_ACTIVE) {
    line +=
        "; another process already serves this node as its primary, and the service does "
        "not run as a secondary";
  }
  return line;
}

}  // namespace program
