// Script host: starts the support kernel with all its managers, lets the script engine compile,
// save, load and run a script as section "script" of the system profile and the command line
// say, shows the engine's output and its compile and run-time messages on the console, stops
// the kernel and ends with the script's result.
//
// Usage: krlincsc [-script=NAME] [-compile=NAME [-output=NAME]] [-run=NAME] [-verbose=yes]
//                 [-KEY=VALUE ...] | --help | --version

#include <cstdio>
#include <string>

#include "launch.h"
#include "scr/script.h"
#include "scriptout.h"
#include "serviceroot.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"

namespace {

constexpr char kName[] = "krlincsc";
constexpr char kSynopsis[] =
    "[-script=NAME] [-compile=NAME [-output=NAME]] [-run=NAME] [-verbose=yes] [-KEY=VALUE ...] "
    "| --help | --version";
constexpr char kHelp[] =
    "Compiles and runs a script; with -compile compiles it and saves the compiled script\n"
    "(-output names the file, else the source's name with \".cmp\"), with -run loads a compiled\n"
    "script and runs it. Without either it runs -script, by default help.scr. Sources are found\n"
    "as given, with \".scr\" appended, or in the scripts directory. The exit status is the\n"
    "script's result; a result above 255 ends with 1 and is shown in words.\n"
    "\n"
    "Options:\n"
    "  -script.script=NAME, -script=NAME  compile and run this source\n"
    "  -compile=NAME, -output=NAME        compile and save, run nothing\n"
    "  -run=NAME                          load and run a compiled script\n"
    "  -verbose=yes                       show the sizes and the completion lines\n"
    "  -script.instructionLimit=N         end a run after N instructions "
    "(52)\n" KR_PROGRAM_HELP_TAIL;
constexpr char kDefaultScript[] = "help.scr";
constexpr uint32_t kStartFlags = 0x100F003F;  // an application with every manager
constexpr uint32_t kLargestExitStatus = 255;

uint32_t ShowEvents(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  switch (eventId) {
    case SVC_EVENT_MANAGER_FAILED:
      static_cast<program::StartFailure*>(user->value.pointer)->Note(arguments[0].value.u32);
      return SVC_NOT_HANDLED;
    default:
      return program::ShowScriptOutput(eventId, arguments);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  // As for the service program: installation scripts write services and links beneath it.
  if (!program::UseServiceRoot(kName)) return program::kExitStartFailed;
  program::StartFailure failure;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &failure;
  // Registered before the event manager runs, the handler takes the kernel's built-in slot.
  if (SvcAllocateEventHandler(ShowEvents, "Csc: Console events", 0, &user, nullptr) != SVC_OK) {
    return program::kExitStartFailed;
  }
  const program::KernelArguments arguments(argc, argv);
  uint32_t status = SvcInitialize(kStartFlags, arguments.count(), arguments.vector());
  if (status != SVC_OK) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.Line(kName, status).c_str());
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return program::kExitStartFailed;
  }
  const uint32_t result = SeProcessCommandLineOptions(kDefaultScript);
  // The text comes from the kernel's catalogs: taken before the kernel stops.
  const std::string text = SvcGetErrorMessage(result);
  std::fflush(stdout);
  SUP_IGNORE_STATUS(SvcDeinitialize(kStartFlags));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  // An exit status holds a byte: a larger result is told in words.
  if (result > kLargestExitStatus) {
    std::fprintf(stderr, "%s: the script ended with %u: %s\n", kName, result, text.c_str());
    return 1;
  }
  return static_cast<int>(result);
}
