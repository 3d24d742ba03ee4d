// krlincin: the console installer. It runs from lin/x86_64 of the product's media in a
// terminal and hands the installation to the script "install.scr", whose screens it draws.
//
// Usage: krlincin [-script=NAME] [-KEY=VALUE | -SECTION.KEY=VALUE ...] | --help | --version
#include <algorithm>
#include <cstdio>
#include <vector>

#include "inint.h"
#include "launch.h"
#include "serviceroot.h"
#include "sup/osdproc.h"
#include "sup/status.h"

namespace {

constexpr char kName[] = "krlincin";
constexpr char kSynopsis[] =
    "[-script=NAME] [-KEY=VALUE | -SECTION.KEY=VALUE ...] | --help | --version";
constexpr char kHelp[] =
    "Installs, upgrades or removes the product from its media in a terminal (80 x 24 or\n"
    "larger): the installation script, by default install.scr of the media's scripts\n"
    "directory, leads through the screens. The exit status is the script's result; a result\n"
    "above 255 ends with 1 and is shown in words. Only the first 63 arguments reach it.\n"
    "\n"
    "Options:\n"
    "  -script=NAME                      run this installation script "
    "instead\n" KR_PROGRAM_HELP_TAIL;
// The kernel is given at most this many arguments, the program's own path first.
constexpr int kMostArguments = 64;

}  // namespace

int main(int argc, char** argv) {
  const int answered = program::AnswerOptions(argc, argv, kName, kSynopsis, kHelp);
  if (answered >= 0) return answered;
  // As for the service program: the system's absolute paths are reached beneath it.
  if (!program::UseServiceRoot(kName)) return program::kExitStartFailed;
  // The kernel finds the media's folders from the program's real location, whatever name it
  // was started by.
  char path[SVC_PATH_BYTES];
  const uint32_t status = OsdGetProgramPath(sizeof path, path);
  if (status != SVC_OK) {
    std::fprintf(stderr, "Failed to determine app path %u\n", status);
    return program::kExitStartFailed;
  }
  std::vector<const char*> vector = {path};
  const int count = std::min(argc, kMostArguments);
  for (int index = 1; index < count; ++index) vector.push_back(argv[index]);
  return PrvInsMain(static_cast<uint32_t>(vector.size()), vector.data());
}
