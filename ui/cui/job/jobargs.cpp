// krlinjob's command line table and password intake. A password comes from a file of mode 0600
// or from the terminal with echo off, never from the command line, and is held in the support
// library's secret buffer, which wipes it when it goes.
#include "jobargs.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace krjob {

namespace {

namespace fs = std::filesystem;

constexpr char kUserOption[] = "--user";
constexpr char kPasswordFileOption[] = "--password-file";
constexpr char kToOption[] = "--to";
constexpr char kQuickOption[] = "--quick";
constexpr char kDetailsOption[] = "--details";
constexpr char kLastRunOption[] = "--last-run";
constexpr char kLevelOption[] = "--level";
constexpr char kOptionOption[] = "--option";
constexpr char kTerminal[] = "/dev/tty";

// A subcommand: its word, how many words follow it, and the options of its own.
struct CommandRow {
  const char* word;
  Command command;
  // Counted after options are taken out: for "backup nightly --level full /vol1" the words are
  // "nightly" and "/vol1", which just meets backup's least of 2.
  size_t leastWords;  // after the subcommand's word
  size_t mostWords;
  // An option whose flag is false here falls through ParseArguments to the unknown-option refusal,
  // so "verify nightly --to x" is answered with "unknown option '--to'".
  bool takesTo;
  bool takesQuick;
  bool takesDetails;
  bool takesLevel;
  bool takesOptions;
  bool takesLastRun;
};

// The largest size_t: no word count exceeds it, so the check in TakeWords needs no special case
// for an open-ended row.
constexpr size_t kAny = static_cast<size_t>(-1);

constexpr CommandRow kCommands[] = {
    {"login", Command::kLogin, 0, 0, false, false, false, false, false, false},
    {"backup", Command::kBackup, 2, kAny, false, false, false, true, true, false},
    {"restore", Command::kRestore, 1, 1, true, false, false, false, true, true},
    {"verify", Command::kVerify, 1, 1, false, true, false, false, true, false},
    {"show", Command::kShow, 1, 2, false, false, false, false, false, false},
    {"report", Command::kReport, 1, 1, true, false, true, false, false, false},
};

// The backup level: the backup mode's bits of the options' first word, as the catalog's
// property descriptors name them.
constexpr uint32_t kModeWordAt = 0;
// Covers 0x400, 0x800 and 0x1000 together, so that setting one level clears the others; "full" has
// no bit of its own and can be expressed only by this clearing.
constexpr uint32_t kLevelMask = 0x1C00;
struct LevelRow {
  const char* word;
  uint32_t bits;
};
constexpr LevelRow kLevels[] = {
    {"full", 0x0},
    {"incremental", 0x400},
    {"differential", 0x800},
    {"copy", 0x1000},
};

// The job options the agents read, by the names of the catalog's property descriptors, each
// "enabled" or "disabled": the bit is set for `enabledBits` ("enableSnapshot" sets its bit when
// disabled: the bit tells that the shadow copy is off).
constexpr uint32_t kOptionsWordAt = 24;
struct OptionRow {
  const char* key;
  // A byte offset into the 31-byte options block. Four bytes are read and written there, so an
  // offset above 27 would run past the block's end.
  uint32_t offset;
  uint32_t mask;
  // Either the whole mask or 0; TakeOption derives the bits for "disabled" from the two.
  uint32_t enabledBits;
};
constexpr OptionRow kOptions[] = {
    {"noParentTrustees", kOptionsWordAt, 0x2, 0x2},
    {"noChildTrustees", kOptionsWordAt, 0x4, 0x4},
    {"noVolRestricts", kOptionsWordAt, 0x8, 0x8},
    {"noReparsePoints", kOptionsWordAt, 0x100, 0x100},
    {"noReparseMount", kOptionsWordAt, 0x200, 0x200},
    {"enableSnapshot", kOptionsWordAt, 0x400, 0x0},
    {"noNativeData", kOptionsWordAt, 0x1000, 0x1000},
    {"updateDRInfo", kModeWordAt, 0x100000, 0x100000},
    // A restore leaves its databases not recovered, so that later logs can follow.
    {"leaveNotRecovered", kModeWordAt, 0x1000000, 0x1000000},
};
constexpr char kEnabled[] = "enabled";
constexpr char kDisabled[] = "disabled";

struct ShowRow {
  const char* word;
  Show show;
};

// Show::kNone has no row: TakeWords relies on it to tell that no word matched.
constexpr ShowRow kShows[] = {
    {"log", Show::kLog},
    {"media", Show::kMedia},
    {"history", Show::kHistory},
};

// The kernel's own settings: -KEY=VALUE, -SECTION.KEY=VALUE or -SECTION.KEY:VALUE.
bool IsKernelSetting(const char* argument) {
  // A second dash marks a long option, so a mistyped "--quick=1" is not passed over as a kernel
  // setting but refused later as unknown.
  if (argument[0] != '-' || argument[1] == '-' || argument[1] == '\0') return false;
  const char* separator = std::strpbrk(argument + 1, "=:");
  // At least one character must stand before the separator: "-=x" is no setting, while "-KEY="
  // with an empty value is one.
  return separator != nullptr && separator != argument + 1;
}

// Matches the exact word, case included. The row returned lives in the constant table, so the
// pointer stays valid throughout parsing.
const CommandRow* FindCommand(const std::string& word) {
  for (const CommandRow& row : kCommands) {
    if (word == row.word) return &row;
  }
  return nullptr;
}

Parsed Refuse(std::string* error, const std::string& why) {
  *error = why;
  return Parsed::kUsage;
}

// The words of the subcommand, checked against its row.
Parsed TakeWords(const CommandRow& row, const std::vector<std::string>& words, Arguments* arguments,
                 std::string* error) {
  if (words.size() < row.leastWords || words.size() > row.mostWords) {
    return Refuse(error, std::string("wrong number of arguments for '") + row.word + "'");
  }
  arguments->command = row.command;
  size_t next = 0;
  // The first word exists here, as show's row asks for at least one. It says what to show and is
  // used up, so a job name can only be the second word.
  if (row.command == Command::kShow) {
    for (const ShowRow& show : kShows) {
      if (words[0] == show.word) arguments->show = show.show;
    }
    // Holds only if `show` was kNone on entry, which ParseArguments ensures by resetting the
    // arguments first.
    if (arguments->show == Show::kNone) {
      return Refuse(error, "show what: log, media or history, not '" + words[0] + "'");
    }
    next = 1;
  }
  if (next < words.size()) arguments->name = words[next++];
  // An empty word still counts as a word, so the count check lets `backup "" /vol1` through and it
  // is caught here. Show is exempt because an empty name there means every job.
  if (row.leastWords > 0 && row.command != Command::kShow && arguments->name.empty()) {
    return Refuse(error, row.command == Command::kReport ? "a report name must not be empty"
                                                         : "a job name must not be empty");
  }
  // Only backup can have words left at this point. "backup nightly /vol1 /vol2" gives the name
  // "nightly" and two paths.
  for (; next < words.size(); ++next) {
    if (words[next].empty()) return Refuse(error, "a path must not be empty");
    arguments->paths.push_back(words[next]);
  }
  return Parsed::kRun;
}

bool TakeLevel(const std::string& word, std::vector<JobSetting>* settings) {
  for (const LevelRow& level : kLevels) {
    if (word == level.word) {
      // Settings are applied in the order they were added, so a repeated --level lets the last one
      // win: "copy" then "full" sets 0x1000 and clears it again.
      settings->push_back({kModeWordAt, kLevelMask, level.bits});
      return true;
    }
  }
  return false;
}

// KEY=VALUE of the option table; false with the reason.
bool TakeOption(const std::string& text, std::vector<JobSetting>* settings, std::string* why) {
  const size_t equals = text.find('=');
  // Without an equals sign the position is npos and the key is the whole text, so "noNativeData"
  // alone is a known key whose empty value is refused below.
  const std::string key = text.substr(0, equals);
  const OptionRow* found = nullptr;
  for (const OptionRow& row : kOptions) {
    if (key == row.key) found = &row;
  }
  if (found == nullptr) {
    *why = "unknown job option '" + key + "'";
    return false;
  }
  // The test for npos is needed: npos + 1 wraps to 0, and the value would become the whole text.
  const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
  if (value != kEnabled && value != kDisabled) {
    *why = "the job option '" + key + "' is enabled or disabled, not '" + value + "'";
    return false;
  }
  const bool enabled = value == kEnabled;
  // "noNativeData" gives 0x1000 when enabled and 0x1000 & ~0x1000 = 0 when disabled;
  // "enableSnapshot" gives 0 when enabled and 0x400 & ~0 = 0x400 when disabled.
  const uint32_t bits = enabled ? found->enabledBits : found->mask & ~found->enabledBits;
  settings->push_back({found->offset, found->mask, bits});
  return true;
}

// Reads a line from the descriptor up to its end or the end of input; false when nothing came,
// the read was interrupted or the cancel descriptor (-1: none) became readable.
bool ReadLine(int descriptor, int cancel, PrvSecret* answer) {
  // Done before the first byte is read: it wipes an earlier answer, and AppendToPassword drops
  // characters while the room is absent.
  if (TakePasswordRoom(answer) != SVC_OK) return false;
  bool any = false;
  for (;;) {
    // poll skips a negative descriptor and leaves its revents 0, so a cancel of -1 needs no
    // separate branch.
    pollfd watches[] = {{descriptor, POLLIN, 0}, {cancel, POLLIN, 0}};
    // Ctrl-C interrupts the wait, a stop of the program makes the cancel descriptor readable:
    // either way the question is cancelled, not answered in part.
    const int ready = poll(watches, 2, -1);
    char c = 0;
    // Cancelling comes first: when both descriptors are ready, nothing is read. One byte is taken
    // at a time, so the loop stops right at the line end.
    const ssize_t got = ready > 0 && watches[1].revents == 0 ? read(descriptor, &c, 1) : -1;
    if (got < 0) {
      answer->Release();
      return false;
    }
    // End of input after some characters counts as an answer, but with nothing before it as none.
    if (got == 0) return any;
    // Set for the newline too, so a bare Enter is an answer with empty text, which LoginPassword
    // accepts and NewPassword refuses.
    any = true;
    if (c == '\n') return true;
    AppendToPassword(answer, c);
  }
}

uint32_t CheckPassword(const PrvSecret& password) {
  if (PasswordIsEmpty(password)) return kPasswordEmpty;
  // Counts bytes, not characters: 63 bytes pass and 64 are refused, so letters of several bytes in
  // UTF-8 reach the limit sooner.
  if (std::strlen(password.text()) > kPasswordMaxBytes) return kPasswordTooLong;
  return kPasswordOk;
}

}  // namespace

// Goes through the arguments once. The first plain word picks the row, and options belonging to a
// subcommand are known only after it, while --user and --password-file may also stand before it.
// Plain words are collected and checked at the end, so options may stand between them.
Parsed ParseArguments(int argc, const char* const* argv, Arguments* arguments, std::string* error) {
  *arguments = Arguments{};
  const CommandRow* row = nullptr;
  std::vector<std::string> words;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool hasValue = index + 1 < argc;
    // Ends parsing at once, whatever follows, though a refusal of an earlier argument comes first.
    // Right after "--user" it is taken as that option's value instead.
    if (argument == "--help") return Parsed::kHelp;
    if (argument == "--version") return Parsed::kVersion;
    if (argument == kUserOption || argument == kPasswordFileOption ||
        (argument == kToOption && row != nullptr && row->takesTo)) {
      if (!hasValue) return Refuse(error, "'" + argument + "' needs a value");
      std::string* value = argument == kUserOption           ? &arguments->user
                           : argument == kPasswordFileOption ? &arguments->passwordFile
                                                             : &arguments->target;
      *value = argv[++index];
      // An empty value must not pass: LoginPassword and Login read an empty field as "not given"
      // and would turn to the terminal or the default login.
      if (value->empty()) return Refuse(error, "'" + argument + "' needs a value");
      continue;
    }
    if ((argument == kLevelOption && row != nullptr && row->takesLevel) ||
        (argument == kOptionOption && row != nullptr && row->takesOptions)) {
      if (!hasValue) return Refuse(error, "'" + argument + "' needs a value");
      const std::string value = argv[++index];
      if (argument == kLevelOption && !TakeLevel(value, &arguments->settings)) {
        return Refuse(error,
                      "the level is full, incremental, differential or copy, not '" + value + "'");
      }
      std::string why;
      if (argument == kOptionOption && !TakeOption(value, &arguments->settings, &why)) {
        return Refuse(error, why);
      }
      continue;
    }
    if (argument == kQuickOption && row != nullptr && row->takesQuick) {
      arguments->quick = true;
      continue;
    }
    if (argument == kDetailsOption && row != nullptr && row->takesDetails) {
      arguments->details = true;
      continue;
    }
    if (argument == kLastRunOption && row != nullptr && row->takesLastRun) {
      arguments->lastRun = true;
      continue;
    }
    // Must come after the match of --password-file, which shares the prefix, and before the
    // unknown-option refusal, which repeats the argument and would print the password in
    // "--password=...".
    if (argument.rfind("--password", 0) == 0) {
      return Refuse(error,
                    "a password is not taken from the command line: it is asked, or read "
                    "with --password-file");
    }
    if (IsKernelSetting(argument.c_str())) continue;
    // A single "-" is not an option and goes on as a plain word.
    if (argument.size() > 1 && argument[0] == '-') {
      return Refuse(error, "unknown option '" + argument + "'");
    }
    if (row == nullptr) {
      row = FindCommand(argument);
      if (row == nullptr) return Refuse(error, "unknown command '" + argument + "'");
      continue;
    }
    words.push_back(argument);
  }
  if (row == nullptr) return Refuse(error, "no command given");
  return TakeWords(*row, words, arguments, error);
}

uint32_t TakePasswordRoom(PrvSecret* password) {
  // One byte more than the room, for the terminator: 256 in all.
  return password->Allocate(kPasswordRoom + 1);
}

void AppendToPassword(PrvSecret* password, char c) {
  // A secret of another size was not prepared by TakePasswordRoom, and the character is dropped
  // rather than written outside its buffer.
  if (password->size() != kPasswordRoom + 1) return;
  const size_t length = strnlen(password->text(), kPasswordRoom);
  // Only this byte is written, so the terminator must already follow it. The last index used is
  // 254, which leaves byte 255 as the terminator.
  if (length < kPasswordRoom) password->data()[length] = static_cast<uint8_t>(c);
}

bool TerminalPrompter::Ask(const char* prompt, PrvSecret* answer) {
  // Opens the terminal itself, not standard input, so the question works while input or output is
  // redirected.
  const int terminal = open(kTerminal, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) return false;
  termios before{};
  bool quiet = tcgetattr(terminal, &before) == 0;
  if (quiet) {
    termios silent = before;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the newline, so that the output after the answer starts on a line of its own.
    silent.c_lflag |= ECHONL;
    // TCSAFLUSH discards input not yet read, so keys pressed before the question do not become
    // part of the answer.
    quiet = tcsetattr(terminal, TCSAFLUSH, &silent) == 0;
  }
  bool answered = false;
  // Without echo off the password would show: nothing is asked then.
  if (quiet) {
    const ssize_t shown = write(terminal, prompt, std::strlen(prompt));
    answered = shown >= 0 && ReadLine(terminal, cancel_, answer);
    // Runs whether or not an answer came, since the terminal would otherwise stay without echo
    // after the program ends. It needs the descriptor, so it precedes close.
    tcsetattr(terminal, TCSAFLUSH, &before);
  }
  close(terminal);
  return answered;
}

uint32_t ReadPasswordFile(const std::string& path, PrvSecret* password) {
  password->Release();
  std::error_code failed;
  // Follows a symbolic link, so type and mode are those of the file it points to.
  const fs::file_status status = fs::status(path, failed);
  if (failed || status.type() != fs::file_type::regular) return kPasswordUnreadable;
  const fs::perms mode = status.permissions() & fs::perms::all;
  // Compares all nine permission bits for equality: 0640 is refused, and so is the stricter 0400.
  if (mode != (fs::perms::owner_read | fs::perms::owner_write)) return kPasswordOpenMode;
  std::ifstream in(path, std::ios::binary);
  if (!in || TakePasswordRoom(password) != SVC_OK) return kPasswordUnreadable;
  for (char c = 0; in.get(c) && c != '\n';) AppendToPassword(password, c);
  // Reaching the end without a newline sets the stream's eof and fail bits but not bad, so a last
  // line without a line end is accepted.
  if (in.bad()) {
    password->Release();
    return kPasswordUnreadable;
  }
  const size_t length = std::strlen(password->text());
  // Drops the carriage return of a CR LF line end: "abc\r\n" leaves "abc". The length test keeps
  // the index from going below 0 for an empty line.
  if (length != 0 && password->data()[length - 1] == '\r') password->data()[length - 1] = 0;
  return CheckPassword(*password);
}

uint32_t LoginPassword(const Arguments& arguments, Prompter* prompter, PrvSecret* password) {
  // A given file settles the matter: if it is refused, its status is returned and the terminal is
  // not asked instead.
  if (!arguments.passwordFile.empty()) return ReadPasswordFile(arguments.passwordFile, password);
  if (!prompter->Ask("Password: ", password)) return kPasswordNoTerminal;
  // An empty answer is a login without a password, as a fresh catalog's default user has.
  return PasswordIsEmpty(*password) ? kPasswordOk : CheckPassword(*password);
}

uint32_t NewPassword(const Arguments& arguments, Prompter* prompter, PrvSecret* password) {
  if (!arguments.passwordFile.empty()) return ReadPasswordFile(arguments.passwordFile, password);
  if (!prompter->Ask("New password: ", password)) return kPasswordNoTerminal;
  // Checked before the second question, so a password that would be refused anyway is not asked
  // for again.
  uint32_t status = CheckPassword(*password);
  if (status != kPasswordOk) return status;
  PrvSecret again;
  if (!prompter->Ask("New password again: ", &again)) return kPasswordNoTerminal;
  if (std::strcmp(again.text(), password->text()) != 0) status = kPasswordMismatch;
  // After a mismatch the caller's secret is emptied, so the first answer cannot be used by
  // mistake.
  if (status != kPasswordOk) password->Release();
  return status;
}

// Returns string literals, which the caller must not free. A status without a case of its own,
// kPasswordOk included, gets the general text.
const char* PasswordRefusal(uint32_t status) {
  switch (status) {
    case kPasswordUnreadable:
      return "the password file cannot be read";
    case kPasswordOpenMode:
      return "the password file must be of mode 0600";
    case kPasswordEmpty:
      return "the password is empty";
    case kPasswordTooLong:
      // The limit is spelled out here, so a change of kPasswordMaxBytes must be carried into this
      // text by hand.
      return "the password is longer than 63 bytes";
    case kPasswordMismatch:
      return "the two passwords differ";
    case kPasswordNoTerminal:
      return "no password given: no terminal to ask on, or the question was interrupted";
    default:
      return "the password was refused";
  }
}

}  // namespace krjob
