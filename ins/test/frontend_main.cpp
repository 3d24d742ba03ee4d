// krsysins, the tests' installer front end as a program (never installed): it starts the
// kernel, makes the upgrade's state, registers the "ins" module over the recording front end
// and runs the installation script through the script engine's runner, as an installer does.
// The script's console output and error lines go to standard output, then one line for each
// module event ("event N") and each user-interface call ("call NAME(PARAMETERS)"); the exit
// status is the script's result.
//
// Usage: krsysins [-script=NAME] [-KEY=VALUE ...]
#include <cstdio>
#include <string>

#include "frontend.h"
#include "ins/module.h"
#include "launch.h"
#include "scr/script.h"
#include "scriptout.h"
#include "serviceroot.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "upg/upgrade.h"

namespace {

constexpr char kName[] = "krsysins";
constexpr char kDefaultScript[] = "install.scr";
constexpr uint32_t kStartFlags = 0x100F003F;  // an application with every manager
constexpr uint32_t kLargestExitStatus = 255;

uint32_t ShowEvents(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  return arguments != nullptr ? program::ShowScriptOutput(eventId, arguments) : SVC_NOT_HANDLED;
}

void ShowRecord(const ins_frontend::Recorder& recorder) {
  for (const ins_frontend::SessionEvent& event : recorder.Events()) {
    std::printf("event %u\n", event.event);
  }
  for (const ins_frontend::Call& call : recorder.Calls()) {
    std::string line = "call " + call.builtin + "(";
    for (size_t i = 0; i < call.parameters.size(); ++i) {
      line += (i == 0 ? "" : ", ") + call.parameters[i];
    }
    std::printf("%s)\n", line.c_str());
  }
}

// The module registered around the run; a refused registration is told in words, since the
// script could not compile a use of "ins" without it.
uint32_t RunScript() {
  ins_frontend::Recorder recorder;
  uint32_t status = SeRegisterModule(&InsModule, InsExterns);
  if (status != SVC_OK) {
    std::printf("%s: the installer module could not be registered: %s (%u)\n", kName,
                SvcGetErrorMessage(status), status);
    return status;
  }
  status = SeProcessCommandLineOptions(kDefaultScript);
  SUP_IGNORE_STATUS(SeDeregisterModule(&InsModule));
  ShowRecord(recorder);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The kit reaches the system's fixed paths beneath it.
  if (!program::UseServiceRoot(kName)) return program::kExitStartFailed;
  if (SvcAllocateEventHandler(ShowEvents, "Ins: Console events", 0, nullptr, nullptr) != SVC_OK) {
    return program::kExitStartFailed;
  }
  const program::KernelArguments arguments(argc, argv);
  uint32_t status = SvcInitialize(kStartFlags, arguments.count(), arguments.vector());
  if (status != SVC_OK) {
    std::fprintf(stderr, "%s: the kernel did not start (%u)\n", kName, status);
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return program::kExitStartFailed;
  }
  status = PrvInitUpgrade();
  const uint32_t result = status == SVC_OK ? RunScript() : status;
  std::fflush(stdout);
  if (status == SVC_OK) PrvDeinitUpgrade();
  SUP_IGNORE_STATUS(SvcDeinitialize(kStartFlags));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  return result > kLargestExitStatus ? 1 : static_cast<int>(result);
}
