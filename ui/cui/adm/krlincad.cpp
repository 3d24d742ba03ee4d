// krlincad: the console administrator. It runs from lin/x86_64 of an install tree in a terminal,
// starts its kernel as an application (beside a running node it is a secondary and runs none
// of the node's services) and administers the catalog server its profile names.
#include <cstdio>

#include "chint.h"
#include "launch.h"
#include "sup/osdproc.h"

namespace {

constexpr char kName[] = "krlincad";
constexpr char kSynopsis[] = "[-KEY=VALUE ...]";
constexpr char kHelp[] =
    "\n"
    "The console administrator: logs a user in to the catalog server of this install tree's\n"
    "profile and shows the catalog as a tree in the terminal.\n"
    "\n"
    "Keys:\n"
    "  + - Space Enter   expand and collapse the current object\n"
    "  F4, Shift-F4      find an object by a name pattern (* and ?), find the next one\n"
    "  F10               accept a form;  Esc  leave it\n"
    "  Ctrl+L            redraw the screen;  Ctrl+E  leave the program from any form\n"
    "\n"
    "Options:\n" KR_PROGRAM_HELP_TAIL;

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  char path[CAD_PATH_BYTES];
  const uint32_t status = OsdGetProgramPath(sizeof path, path);
  if (status != SVC_OK) {
    std::printf("Failed to determine app path %d\n", static_cast<int>(status));
    return program::kExitStartFailed;
  }
  char* vector[CAD_MAX_ARGUMENTS];
  const uint32_t count = PrvBuildArguments(argc, argv, path, vector);
  const uint32_t result = Main(static_cast<int>(count), vector);
  if (result == SVC_OK) return program::kExitStopped;
  program::StartFailure failure;
  std::fprintf(stderr, "%s\n", failure.Line(kName, result).c_str());
  return program::kExitStartFailed;
}
