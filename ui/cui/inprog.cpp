// The console installer's run: the kernel started as an installer, the kit's module "ins"
// registered over these screens, the installation script run through the engine's runner on
// this thread, and everything stopped again. A step that fails is told in words; the result is
// the runner's, as an exit status holds it.
#include <cstdio>
#include <string>

#include "inint.h"
#include "ins/module.h"
#include "launch.h"
#include "scr/script.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "upg/upgrade.h"

namespace {

constexpr char kName[] = "krlincin";
constexpr char kDefaultScript[] = "install.scr";
// The installer's kernel: basic services and the system, as a secondary of any node that runs
// on this machine (the one being upgraded, say), its log the installer's own.
constexpr uint32_t kStartFlags = 0x40210003;
constexpr uint32_t kLargestExitStatus = 255;

uint32_t LclEventHandler(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT* user) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  if (eventId == SVC_EVENT_MANAGER_FAILED) {
    static_cast<program::StartFailure*>(user->value.pointer)->Note(arguments[0].value.u32);
    return SVC_NOT_HANDLED;
  }
  return PrvInsShowOutput(eventId, arguments);
}

// An exit status holds a byte: a larger status ends the program with 1.
int ExitStatus(uint32_t status) {
  return status > kLargestExitStatus ? program::kExitStartFailed : static_cast<int>(status);
}

// The kernel runs: the upgrade's state and the module around the script. The words of a
// failure come from the kernel's catalogs, so they are printed before it stops.
uint32_t RunScript() {
  uint32_t status = PrvInitUpgrade();
  if (status != SVC_OK) {
    std::fprintf(stderr, "%s: the upgrade's state could not be made: %s (status %u)\n", kName,
                 SvcGetErrorMessage(status), status);
    return status;
  }
  status = SeRegisterModule(&InsModule, InsExterns);
  if (status != SVC_OK) {
    std::fprintf(stderr, "%s: the installer module could not be registered: %s (status %u)\n",
                 kName, SvcGetErrorMessage(status), status);
    PrvDeinitUpgrade();
    return status;
  }
  const uint32_t result = SeProcessCommandLineOptions(kDefaultScript);
  // A script that ended with its screens up gives the terminal back before anything is said.
  PrvInsEndScreens();
  SUP_IGNORE_STATUS(SeDeregisterModule(&InsModule));
  PrvDeinitUpgrade();
  std::fflush(stdout);
  if (result > kLargestExitStatus) {
    std::fprintf(stderr, "%s: the installation ended with %u: %s\n", kName, result,
                 SvcGetErrorMessage(result));
  }
  return result;
}

}  // namespace

int PrvInsMain(uint32_t count, const char* const* vector) {
  program::StartFailure failure;
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &failure;
  // Registered before the event manager runs, the handler takes the kernel's built-in slot.
  SVC_HANDLE handler = 0;
  if (SvcAllocateEventHandler(LclEventHandler, "Ins: Console events", 0, &user, &handler) !=
      SVC_OK) {
    std::fprintf(stderr, "%s: no event handler for the console\n", kName);
    return program::kExitStartFailed;
  }
  uint32_t status = SvcInitialize(kStartFlags, count, vector);
  if (status != SVC_OK) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.Line(kName, status).c_str());
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
    return program::kExitStartFailed;
  }
  const uint32_t result = RunScript();
  SUP_IGNORE_STATUS(SvcDeinitialize(kStartFlags));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  return ExitStatus(result);
}
