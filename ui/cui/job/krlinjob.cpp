// krlinjob: backs up, restores and verifies a job on the node's catalog from the console,
// shows its log, media and history, and prints the catalog's reports. It runs from lin/x86_64 of
// the install tree beside krlinsdr and reaches the catalog server the tree's profile names.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "dtb/context.h"
#include "dtb/view.h"
#include "interrupt.h"
#include "jobargs.h"
#include "jobchain.h"
#include "launch.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/kernel.h"
#include "sup/status.h"
#include "sup/transfer.h"

namespace {

constexpr char kName[] = "krlinjob";
constexpr char kSynopsis[] =
    "[--user NAME] [--password-file FILE] [-KEY=VALUE ...] COMMAND\n"
    "  login\n"
    "  backup NAME PATH... [--level LEVEL] [--option KEY=VALUE ...]\n"
    "  restore NAME [--to PATH] [--last-run] [--option KEY=VALUE ...]\n"
    "  verify NAME [--quick] [--option KEY=VALUE ...]\n"
    "  show log|media|history [NAME]\n"
    "  report NAME [--details] [--to FILE]";
constexpr char kHelp[] =
    "Backs up objects of the catalog, restores and verifies them, shows the jobs' logs,\n"
    "media and history, and prints the catalog's reports, on the catalog server of this\n"
    "install tree's profile.\n"
    "\n"
    "Commands:\n"
    "  login                     logs in; a user without a password yet sets one\n"
    "  backup NAME PATH...       makes (or replaces) the backup job NAME of the objects at\n"
    "                            the catalog paths, runs it and shows its job log\n"
    "  restore NAME [--to PATH]  restores what the backup job NAME selects (job \"NAME "
    "restore\"),\n"
    "                            below the container at PATH where the objects may stand there,\n"
    "                            else in place: each object's newest backup, which may be another\n"
    "                            job's, or with --last-run the backup this job's last run made\n"
    "                            (a chain, a full backup and then an incremental one of another\n"
    "                            job, is restored job by job, the full one with\n"
    "                            leaveNotRecovered)\n"
    "  verify NAME [--quick]     verifies what the backup job NAME saved (job \"NAME verify\");\n"
    "                            --quick reads the media only\n"
    "  show log [NAME]           the last job log of the job, or of every job\n"
    "  show media [NAME]         the status of the media the job wrote\n"
    "  show history [NAME]       the job's status and the runs it made\n"
    "  report NAME [--details] [--to FILE]\n"
    "                            prints the catalog's report NAME with its settings, every\n"
    "                            run or item with --details, into FILE or on standard output\n"
    "\n"
    "Job settings (backup, restore, verify; applied in their order):\n"
    "  --level LEVEL               backup only: full (the default), incremental, differential\n"
    "                              or copy\n"
    "  --option KEY=VALUE          a job option, VALUE enabled or disabled, KEY one of:\n"
    "                                noParentTrustees  noChildTrustees  noVolRestricts\n"
    "                                noReparsePoints   noReparseMount   enableSnapshot\n"
    "                                noNativeData      updateDRInfo\n"
    "                                leaveNotRecovered\n"
    "\n"
    "Options:\n"
    "  --user NAME                     the catalog user (default: the profile's last user)\n"
    "  --password-file FILE            read the password from the file's first line; the file\n"
    "                                  must be of mode 0600. Without it the password is asked\n"
    "                                  on the terminal; it is never taken from the command line\n"
    "  -KEY=VALUE, -SECTION.KEY=VALUE  a setting of the system profile for this run\n"
    "  --help                          this text\n"
    "  --version                       the product identity and build\n"
    "\n"
    "Exit status: 0 done and the job completed, 1 a failure (its status in words on standard\n"
    "error), 2 usage.\n";
constexpr uint32_t kMainViewType = 7;      // the view the job wizards are offered in
constexpr uint32_t kSessionSecondary = 1;  // this kernel's session modes: beside a node's primary
constexpr uint32_t kSessionUnbound = 2;

// SIGTERM, and Ctrl-C passed on as SIGTERM, reach the program as the kernel's shutdown: a run
// is then stopped, and a question on the terminal is given up through the stop pipe, which
// its wait watches.
std::atomic<bool> g_shutdown{false};
int g_stopPipe[2] = {-1, -1};

uint32_t WatchShutdown(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  if (eventId != SVC_EVENT_SYSTEM_SHUTDOWN || g_shutdown.exchange(true)) return SVC_NOT_HANDLED;
  // One byte into the empty pipe, written once: nothing can keep it out.
  const char stop = 0;
  [[maybe_unused]] const ssize_t written = write(g_stopPipe[1], &stop, 1);
  return SVC_NOT_HANDLED;
}

std::string Words(uint32_t status) {
  const char* text = SvcGetErrorMessage(status);
  if (text != nullptr && text[0] != '*' && text[0] != '\0') return text;
  text = program::BuiltInStatusText(status);
  return text != nullptr ? text : "unknown status";
}

int Fail(const std::string& what, uint32_t status) {
  std::fprintf(stderr, "%s: %s: %s (status %u)\n", kName, what.c_str(), Words(status).c_str(),
               status);
  return krjob::kExitFailed;
}

// A failure for want of the catalog says first what that means where it was met. A kernel
// that found no node on the port serves it itself as its primary: then no node runs.
int FailReaching(const std::string& what, uint32_t status, bool loggedIn) {
  uint32_t mode = kSessionUnbound;
  const bool nodeAnswers = SvcGetSessionMode(&mode) == SVC_OK && mode == kSessionSecondary;
  const char* reach = krjob::UnreachableCatalog(status, loggedIn, nodeAnswers);
  return Fail(reach != nullptr ? what + ": " + reach : what, status);
}

int Usage(const std::string& error) {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\nTry '%s --help'.\n", kName, error.c_str(), kName,
               kSynopsis, kName);
  return krjob::kExitUsage;
}

// The program and its kernel settings: the subcommand's words are not the kernel's.
std::vector<char*> KernelWords(int argc, char** argv) {
  std::vector<char*> words{argv[0]};
  for (int index = 1; index < argc; ++index) {
    if (program::IsKernelSetting(argv[index])) words.push_back(argv[index]);
  }
  return words;
}

int RunCommand(SVC_HANDLE view, const krjob::Arguments& arguments, std::string* out) {
  krjob::RunResult result;
  uint32_t status = SVC_OK;
  switch (arguments.command) {
    case krjob::Command::kLogin:
      return krjob::kExitOk;
    case krjob::Command::kBackup:
      status =
          krjob::Backup(view, arguments.name, arguments.paths, &result, out, arguments.settings);
      break;
    case krjob::Command::kRestore:
      status = krjob::Restore(view, arguments.name, arguments.target, &result, out,
                              arguments.settings, arguments.lastRun);
      break;
    case krjob::Command::kVerify:
      status =
          krjob::Verify(view, arguments.name, arguments.quick, &result, out, arguments.settings);
      break;
    case krjob::Command::kShow:
      status = krjob::ShowJobs(view, arguments.show, arguments.name, out);
      if (status != SVC_OK) return FailReaching("show " + arguments.name, status, true);
      return krjob::kExitOk;
    case krjob::Command::kReport:
      status = krjob::PrintReport(
          view, arguments.name, arguments.details, arguments.target,
          [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
          },
          out);
      if (status != SVC_OK) return FailReaching("report " + arguments.name, status, true);
      return krjob::kExitOk;
    case krjob::Command::kNone:
      return krjob::kExitUsage;
  }
  if (status != SVC_OK) return FailReaching(arguments.name, status, true);
  // What went wrong, as the job log tells it, beside the verdict.
  if (result.completion != SVC_OK || result.failed != 0) {
    for (const std::string& error : result.errors)
      std::fprintf(stderr, "%s: %s: %s\n", kName, arguments.name.c_str(), error.c_str());
  }
  if (result.completion != SVC_OK) {
    return Fail("the job " + arguments.name + " ended with completion code " +
                    std::to_string(result.completion),
                result.completion);
  }
  // The catalog ends a run whose objects failed with completion 0 and the failures counted:
  // whoever scripts the command must not take that run for a whole one.
  if (result.failed != 0) {
    std::fprintf(stderr, "%s: %s: %u of %u objects failed\n", kName, arguments.name.c_str(),
                 result.failed, result.selected);
    return krjob::kExitFailed;
  }
  return krjob::kExitOk;
}

int Session(const krjob::Arguments& arguments) {
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContext(&context);
  if (status != SVC_OK) return Fail("no catalog context", status);
  krjob::TerminalPrompter prompter(g_stopPipe[0]);
  std::string out;
  uint32_t intake = krjob::kPasswordOk;
  status = krjob::Login(context, arguments, &prompter, &intake, &out);
  int exitCode = krjob::kExitOk;
  if (intake != krjob::kPasswordOk) {
    std::fprintf(stderr, "%s: %s\n", kName, krjob::PasswordRefusal(intake));
    exitCode = krjob::kExitFailed;
  } else if (status != SVC_OK) {
    exitCode = FailReaching("login", status, false);
  }
  SVC_HANDLE view = 0;
  if (exitCode == krjob::kExitOk) {
    status = EntAllocateView(context, nullptr, kMainViewType, &view);
    exitCode = status == SVC_OK ? RunCommand(view, arguments, &out) : Fail("no view", status);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (view != 0) SUP_IGNORE_STATUS(EntReleaseView(view));
  SUP_IGNORE_STATUS(EntReleaseContext(context));
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  krjob::Arguments arguments;
  std::string error;
  switch (krjob::ParseArguments(argc, argv, &arguments, &error)) {
    case krjob::Parsed::kHelp:
      std::printf("usage: %s %s\n\n%s", kName, kSynopsis, kHelp);
      return krjob::kExitOk;
    case krjob::Parsed::kVersion:
      program::ShowVersion(kName);
      return krjob::kExitOk;
    case krjob::Parsed::kUsage:
      return Usage(error);
    case krjob::Parsed::kRun:
      break;
  }
  program::StartFailure failure;
  std::vector<char*> words = KernelWords(argc, argv);
  const program::KernelArguments kernel(static_cast<int>(words.size()), words.data());
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, kernel.count(), kernel.vector());
  if (status != SVC_OK) {
    std::fprintf(stderr, "%s\n", failure.Line(kName, status).c_str());
    return krjob::kExitFailed;
  }
  SVC_HANDLE handler = 0;
  int exitCode = krjob::kExitFailed;
  if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    exitCode = Fail("no stop pipe", SVC_OS_ERROR);
  } else if (status = SvcAllocateEventHandler(WatchShutdown, "Job: Shutdown", 0, nullptr, &handler);
             status != SVC_OK) {
    exitCode = Fail("no event handler", status);
  } else {
    program::CatchInterrupt();
    krjob::WatchInterrupt(&g_shutdown);
    // A run's log comes at its end; what it waits for meanwhile is told as it happens.
    krjob::TellWaits([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
    exitCode = Session(arguments);
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  }
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  for (int end : g_stopPipe) {
    if (end >= 0) close(end);
  }
  return exitCode;
}
