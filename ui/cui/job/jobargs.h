// The command line of krlinjob and its password intake: which subcommand runs on what, and where
// the login's password comes from. A password never comes from the command line: it is asked
// on the terminal or read from a file that only its owner may read and write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sup/secret.h"

namespace krjob {

// Exit statuses: as the kernel's other programs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Command { kNone, kLogin, kBackup, kRestore, kVerify, kShow, kReport };
enum class Show { kNone, kLog, kMedia, kHistory };
enum class Parsed { kRun, kHelp, kVersion, kUsage };

// One setting of a job's backup, restore and verify options (property 0x10208, 31 bytes): the
// bits of `mask` in the word at `offset` become `bits`.
struct JobSetting {
  uint32_t offset = 0;
  uint32_t mask = 0;
  uint32_t bits = 0;
};

struct Arguments {
  Command command = Command::kNone;
  Show show = Show::kNone;
  std::string name;                // the job (the report), empty for every job (show)
  std::vector<std::string> paths;  // backup's display paths
  std::string target;              // restore's and report's --to
  bool quick = false;              // verify's --quick
  // restore's --last-run: the instances the backup job's last run saved, not each object's
  // newest (which may be a later backup of another job)
  bool lastRun = false;
  bool details = false;      // report's --details
  std::string user;          // --user; empty: the profile's default login
  std::string passwordFile;  // --password-file
  // backup's --level, then every --option in its order (backup, restore, verify)
  std::vector<JobSetting> settings;
};

// Parses the command line; kernel settings (-KEY=VALUE) are left for the kernel. On kUsage
// `error` says why, in one line.
Parsed ParseArguments(int argc, const char* const* argv, Arguments* arguments, std::string* error);

// A password is held only as long as needed, in the support library's secret buffer. Its room
// (kPasswordRoom bytes and a terminator) is taken once before a line is read and never grown,
// since a buffer that grows leaves its earlier bytes behind unwiped; bytes past the room are
// dropped, and what is kept is still too long to be a password.
inline constexpr size_t kPasswordRoom = 255;
// Wipes what the secret held and gives it an empty room; 14 when memory runs out.
[[nodiscard]] uint32_t TakePasswordRoom(PrvSecret* password);
// Adds a character at the end of the text, unless the room is full.
void AppendToPassword(PrvSecret* password, char c);
// The text is empty (so is a secret without room).
inline bool PasswordIsEmpty(const PrvSecret& password) {
  return password.text()[0] == 0;
}

// Asks the user for a line without echo; false when nobody can answer (no terminal, end of
// input).
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual bool Ask(const char* prompt, PrvSecret* answer) = 0;
};

// Asks on the controlling terminal with echo off. A question is given up (unanswered) when
// the cancel descriptor becomes readable: the program's stop writes to it.
class TerminalPrompter : public Prompter {
 public:
  explicit TerminalPrompter(int cancel = -1) : cancel_(cancel) {}
  bool Ask(const char* prompt, PrvSecret* answer) override;

 private:
  int cancel_;
};

// Statuses of the intake: 0, or the reason a password was refused.
enum : uint32_t {
  kPasswordOk = 0,
  kPasswordUnreadable = 1,  // the file cannot be read or is not a regular file
  kPasswordOpenMode = 2,    // the file is not of mode 0600
  kPasswordEmpty = 3,
  kPasswordTooLong = 4,  // more than a login carries
  kPasswordMismatch = 5,
  kPasswordNoTerminal = 6,
};
// Longest password a login carries.
constexpr size_t kPasswordMaxBytes = 63;

// The password of the file: its first line, without the line end. The file must be a regular
// file of mode 0600.
uint32_t ReadPasswordFile(const std::string& path, PrvSecret* password);
// The password for the login: from the file when one was given, else asked once.
uint32_t LoginPassword(const Arguments& arguments, Prompter* prompter, PrvSecret* password);
// The first password of a user that has none: the file's when one was given, else asked twice
// and both answers must agree.
uint32_t NewPassword(const Arguments& arguments, Prompter* prompter, PrvSecret* password);
// What a refusal of the intake means, for the user.
const char* PasswordRefusal(uint32_t status);

}  // namespace krjob
