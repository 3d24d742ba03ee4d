// Tests of krlinjob's command line and password intake: a table of command lines with what
// each means or why it is refused, the password file's mode and content, and the terminal's
// answers for a login and a first password.
#include "jobargs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "osux_fixture.h"
#include "scripted_prompter.h"

namespace {

namespace fs = std::filesystem;
using krjob::Arguments;
using krjob::Command;
using krjob::Parsed;
using krjob::Show;

// What a command line should mean.
Arguments Want(Command command, Show show = Show::kNone, std::string name = "",
               std::vector<std::string> paths = {}, std::string target = "", bool quick = false,
               std::string user = "", std::string passwordFile = "", bool details = false,
               bool lastRun = false) {
  // Parameters follow the order in which the rows need them, so a row that sets a late one must
  // spell out the defaults before it. The settings field has no parameter and stays empty; the
  // settings have a test of their own.
  Arguments a;
  a.command = command;
  a.show = show;
  a.name = std::move(name);
  a.paths = std::move(paths);
  a.target = std::move(target);
  a.quick = quick;
  a.user = std::move(user);
  a.passwordFile = std::move(passwordFile);
  a.details = details;
  a.lastRun = lastRun;
  return a;
}

// One row: the words as typed, the verdict of the parser, and the arguments expected when the
// verdict is kRun. For kHelp and kVersion the want field is a placeholder that is not compared.
struct Line {
  std::vector<const char*> words;  // after the program's name
  Parsed parsed;
  Arguments want;
};

// Puts a program name in front, as main's argv has one, so argc is the number of words plus one:
// no words at all give argc 1. Unlike main's argv this one has no null pointer after the last
// word, so the parser must stop by argc.
Parsed Parse(const std::vector<const char*>& words, Arguments* arguments, std::string* error) {
  std::vector<const char*> argv{"krlinjob"};
  argv.insert(argv.end(), words.begin(), words.end());
  return krjob::ParseArguments(static_cast<int>(argv.size()), argv.data(), arguments, error);
}

// The rows vary the place of options as well as their presence: before the command, between
// command and name, and after the paths. Kernel settings such as -port=4000 must vanish from the
// result, neither refused nor counted as a name or path. For show the name may be left out and is
// then empty.
TEST(JobArguments, EachCommandLineMeansWhatItSays) {
  const Line lines[] = {
      {{"login"}, Parsed::kRun, Want(Command::kLogin)},
      {{"--user", "ops", "--password-file", "pw", "login"},
       Parsed::kRun,
       Want(Command::kLogin, Show::kNone, "", {}, "", false, "ops", "pw")},
      {{"backup", "Daily", "/a/b", "/c"},
       Parsed::kRun,
       Want(Command::kBackup, Show::kNone, "Daily", {"/a/b", "/c"})},
      // Kernel settings anywhere are the kernel's, and options may follow the command.
      {{"-port=4000", "backup", "Daily", "-configuration.bindTo=localhost", "/a", "--user", "x"},
       Parsed::kRun,
       Want(Command::kBackup, Show::kNone, "Daily", {"/a"}, "", false, "x")},
      {{"restore", "Daily"}, Parsed::kRun, Want(Command::kRestore, Show::kNone, "Daily")},
      {{"restore", "Daily", "--to", "/x/y"},
       Parsed::kRun,
       Want(Command::kRestore, Show::kNone, "Daily", {}, "/x/y")},
      {{"restore", "--last-run", "Daily", "--to", "/x"},
       Parsed::kRun,
       Want(Command::kRestore, Show::kNone, "Daily", {}, "/x", false, "", "", false, true)},
      {{"verify", "Daily"}, Parsed::kRun, Want(Command::kVerify, Show::kNone, "Daily")},
      {{"verify", "--quick", "Daily"},
       Parsed::kRun,
       Want(Command::kVerify, Show::kNone, "Daily", {}, "", true)},
      {{"show", "log", "Daily"}, Parsed::kRun, Want(Command::kShow, Show::kLog, "Daily")},
      {{"show", "media"}, Parsed::kRun, Want(Command::kShow, Show::kMedia)},
      {{"show", "history", "Daily"}, Parsed::kRun, Want(Command::kShow, Show::kHistory, "Daily")},
      {{"report", "Job History"}, Parsed::kRun, Want(Command::kReport, Show::kNone, "Job History")},
      {{"report", "--details", "Media Usage", "--to", "out.txt"},
       Parsed::kRun,
       Want(Command::kReport, Show::kNone, "Media Usage", {}, "out.txt", false, "", "", true)},
      {{"backup", "--help"}, Parsed::kHelp, Arguments{}},
      {{"--version"}, Parsed::kVersion, Arguments{}},
  };
  for (const Line& line : lines) {
    Arguments a;
    std::string error;
    const std::string shown = testing::PrintToString(line.words);
    // A wrong verdict ends the whole test here, since the fields of a refused line would say
    // nothing; the parser's own error text goes into the message.
    ASSERT_EQ(Parse(line.words, &a, &error), line.parsed) << shown << ": " << error;
    // Help and version end the program before the arguments are used, so what the parser leaves in
    // them is not pinned down.
    if (line.parsed != Parsed::kRun) continue;
    const Arguments& w = line.want;
    // The fields are compared one by one so that a failure names the field. A field added to
    // Arguments goes unchecked until it gets a line here and a parameter in Want.
    EXPECT_EQ(a.command, w.command) << shown;
    EXPECT_EQ(a.show, w.show) << shown;
    EXPECT_EQ(a.name, w.name) << shown;
    EXPECT_EQ(a.paths, w.paths) << shown;
    EXPECT_EQ(a.target, w.target) << shown;
    EXPECT_EQ(a.quick, w.quick) << shown;
    EXPECT_EQ(a.details, w.details) << shown;
    EXPECT_EQ(a.lastRun, w.lastRun) << shown;
    EXPECT_EQ(a.user, w.user) << shown;
    EXPECT_EQ(a.passwordFile, w.passwordFile) << shown;
  }
}

// The level and the job options become settings of the options' words, in their order.
TEST(JobArguments, TheLevelAndTheJobOptionsBecomeSettingsInTheirOrder) {
  // A setting picks a word by its offset, the bits it governs by the mask, and their new value by
  // bits. In each row the bits lie within the mask.
  struct Setting {
    uint32_t offset, mask, bits;
  };
  // The four levels share the mask 0x1C00, so setting one also clears the bits of another:
  // incremental is 0x400 and full is 0 under that same mask. A disabled option is still a setting,
  // with its mask and bits 0. Repeated options are not merged: noNativeData enabled, then copy,
  // then noNativeData disabled gives three settings in that order. Without any option the list is
  // empty, even though full is the default level.
  const struct {
    std::vector<const char*> words;
    std::vector<Setting> settings;
  } lines[] = {
      {{"backup", "D", "/a", "--level", "full"}, {{0, 0x1C00, 0x0}}},
      {{"backup", "D", "/a", "--level", "incremental"}, {{0, 0x1C00, 0x400}}},
      {{"backup", "--level", "differential", "D", "/a"}, {{0, 0x1C00, 0x800}}},
      {{"backup", "D", "/a", "--level", "copy"}, {{0, 0x1C00, 0x1000}}},
      {{"backup", "D", "/a", "--option", "noNativeData=enabled", "--level", "copy", "--option",
        "noNativeData=disabled"},
       {{24, 0x1000, 0x1000}, {0, 0x1C00, 0x1000}, {24, 0x1000, 0}}},
      {{"backup", "D", "/a", "--option", "noParentTrustees=enabled", "--option",
        "noChildTrustees=enabled", "--option", "noVolRestricts=enabled", "--option",
        "noReparsePoints=enabled", "--option", "noReparseMount=enabled"},
       {{24, 0x2, 0x2}, {24, 0x4, 0x4}, {24, 0x8, 0x8}, {24, 0x100, 0x100}, {24, 0x200, 0x200}}},
      // The shadow-copy bit tells that the copy is off.
      {{"backup", "D", "/a", "--option", "enableSnapshot=disabled", "--option",
        "enableSnapshot=enabled"},
       {{24, 0x400, 0x400}, {24, 0x400, 0}}},
      {{"backup", "D", "/a", "--option", "updateDRInfo=enabled"}, {{0, 0x100000, 0x100000}}},
      {{"restore", "D", "--option", "noReparseMount=enabled"}, {{24, 0x200, 0x200}}},
      {{"restore", "D", "--option", "leaveNotRecovered=enabled", "--option",
        "leaveNotRecovered=disabled"},
       {{0, 0x1000000, 0x1000000}, {0, 0x1000000, 0}}},
      {{"verify", "--quick", "D", "--option", "noNativeData=enabled"}, {{24, 0x1000, 0x1000}}},
      {{"backup", "D", "/a"}, {}},
  };
  for (const auto& line : lines) {
    Arguments a;
    std::string error;
    const std::string shown = testing::PrintToString(line.words);
    ASSERT_EQ(Parse(line.words, &a, &error), Parsed::kRun) << shown << ": " << error;
    // The sizes must agree before the loop below indexes both lists by the same i; a mismatch
    // therefore ends the test.
    ASSERT_EQ(a.settings.size(), line.settings.size()) << shown;
    for (size_t i = 0; i < a.settings.size(); ++i) {
      EXPECT_EQ(a.settings[i].offset, line.settings[i].offset) << shown << " " << i;
      EXPECT_EQ(a.settings[i].mask, line.settings[i].mask) << shown << " " << i;
      EXPECT_EQ(a.settings[i].bits, line.settings[i].bits) << shown << " " << i;
    }
    // Each backup row names the single path /a, and the other commands take none, so the expected
    // list has one element or zero. Were a value such as full or noNativeData=enabled taken for a
    // positional word, it would turn up here.
    EXPECT_EQ(a.paths, std::vector<std::string>(a.command == Command::kBackup ? 1 : 0, "/a"))
        << shown << ": a setting's value is no path";
  }
}

// Options belong to commands, so one that is valid elsewhere, such as --to with backup, is refused
// as unknown. An empty value counts as a missing one for --to. Level names are matched with their
// case: Full is refused. A job option is split at its first equals sign, so noNativeData=enabled=x
// has the value enabled=x, and noNativeData alone has an empty value.
TEST(JobArguments, AWrongCommandLineIsRefusedWithItsReason) {
  const struct {
    std::vector<const char*> words;
    // A part of the message that must occur in it, not the whole text, so the wording around it
    // may change without touching the table.
    std::string reason;
  } lines[] = {
      {{}, "no command"},
      {{"erase"}, "unknown command 'erase'"},
      {{"login", "extra"}, "wrong number of arguments for 'login'"},
      {{"backup", "Daily"}, "wrong number of arguments for 'backup'"},
      {{"backup", "", "/a"}, "job name must not be empty"},
      {{"backup", "Daily", "/a", ""}, "path must not be empty"},
      {{"restore"}, "wrong number of arguments for 'restore'"},
      {{"restore", "Daily", "Other"}, "wrong number of arguments for 'restore'"},
      {{"restore", "Daily", "--to"}, "'--to' needs a value"},
      {{"restore", "Daily", "--to", ""}, "'--to' needs a value"},
      {{"restore", "Daily", "--quick"}, "unknown option '--quick'"},
      {{"backup", "Daily", "/a", "--to", "/b"}, "unknown option '--to'"},
      {{"show"}, "wrong number of arguments for 'show'"},
      {{"report"}, "wrong number of arguments for 'report'"},
      {{"report", "A", "B"}, "wrong number of arguments for 'report'"},
      {{"report", ""}, "report name must not be empty"},
      {{"report", "A", "--quick"}, "unknown option '--quick'"},
      {{"verify", "Daily", "--details"}, "unknown option '--details'"},
      {{"verify", "Daily", "--last-run"}, "unknown option '--last-run'"},
      {{"backup", "Daily", "/a", "--last-run"}, "unknown option '--last-run'"},
      {{"show", "tapes"}, "show what"},
      {{"show", "log", "A", "B"}, "wrong number of arguments for 'show'"},
      {{"login", "--user"}, "'--user' needs a value"},
      {{"login", "--bogus"}, "unknown option '--bogus'"},
      {{"backup", "D", "/a", "--level"}, "'--level' needs a value"},
      {{"backup", "D", "/a", "--level", "weekly"}, "level is full, incremental"},
      {{"backup", "D", "/a", "--level", "Full"}, "level is full, incremental"},
      {{"restore", "D", "--level", "full"}, "unknown option '--level'"},
      {{"verify", "D", "--level", "copy"}, "unknown option '--level'"},
      {{"show", "log", "--option", "noNativeData=enabled"}, "unknown option '--option'"},
      {{"backup", "D", "/a", "--option"}, "'--option' needs a value"},
      {{"backup", "D", "/a", "--option", "noOwners=enabled"}, "unknown job option 'noOwners'"},
      {{"backup", "D", "/a", "--option", "=enabled"}, "unknown job option ''"},
      {{"backup", "D", "/a", "--option", "noNativeData"}, "enabled or disabled, not ''"},
      {{"backup", "D", "/a", "--option", "noNativeData=1"}, "enabled or disabled, not '1'"},
      {{"backup", "D", "/a", "--option", "noNativeData=enabled=x"}, "not 'enabled=x'"},
      // A password on the command line would show in the process list and the history.
      {{"login", "--password", "secret"}, "not taken from the command line"},
      {{"login", "--password=secret"}, "not taken from the command line"},
  };
  for (const auto& line : lines) {
    Arguments a;
    std::string error;
    // The check does not stop at a failure, so one run reports each row that went wrong.
    EXPECT_EQ(Parse(line.words, &a, &error), Parsed::kUsage) << testing::PrintToString(line.words);
    EXPECT_NE(error.find(line.reason), std::string::npos)
        << testing::PrintToString(line.words) << ": " << error;
  }
}

// The test framework builds a new fixture for each test, so the directory and the file counter
// start afresh and tests cannot see each other's files.
class PasswordFileTest : public testing::Test {
 protected:
  // Returns the path of a new file with exactly this content and mode. The stream is a temporary
  // that is flushed and closed at the end of its statement, before the mode is set; a mode without
  // owner write, such as 0400, would otherwise keep the content out. Setting the mode explicitly
  // also makes it independent of the umask.
  std::string Write(const std::string& text, fs::perms mode) {
    // The counter gives pw1, pw2 and so on, so a second file in the same test never overwrites the
    // first or inherits its mode.
    const fs::path path = dir_.path() / ("pw" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path.string();
  }
  osux_fixture::TempDir dir_;
  int files_ = 0;
};

TEST_F(PasswordFileTest, OnlyAFileOfMode0600IsRead) {
  using P = fs::perms;
  // The owner must have read and write and nothing else: more is refused, as with 0640, 0604, 0620
  // and 0700, but so is less, as with 0400. The set-uid bit on top of 0600 does not count in the
  // check.
  const struct {
    P mode;
    uint32_t status;
  } modes[] = {
      {P::owner_read | P::owner_write, krjob::kPasswordOk},
      {P::owner_read | P::owner_write | P::group_read, krjob::kPasswordOpenMode},
      {P::owner_read | P::owner_write | P::others_read, krjob::kPasswordOpenMode},
      {P::owner_read | P::owner_write | P::group_write, krjob::kPasswordOpenMode},
      {P::owner_all, krjob::kPasswordOpenMode},
      {P::owner_read, krjob::kPasswordOpenMode},
      {P::owner_read | P::owner_write | P::set_uid, krjob::kPasswordOk},
  };
  for (const auto& m : modes) {
    // A new secret for each row, so that a password read for an earlier row cannot stand in for
    // this one.
    PrvSecret password;
    EXPECT_EQ(krjob::ReadPasswordFile(Write("s3cret\n", m.mode), &password), m.status)
        << std::oct << static_cast<unsigned>(m.mode);
    // A file refused for its mode must leave the secret empty, though its content is a valid
    // password.
    EXPECT_STREQ(password.text(), m.status == krjob::kPasswordOk ? "s3cret" : "");
  }
}

TEST_F(PasswordFileTest, ItsFirstLineIsThePassword) {
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  // The line ends at the newline or at the end of the file, and a carriage return before the
  // newline is dropped too, while spaces inside are kept. The last two rows mark the limit: 63
  // characters are accepted and 64 are refused.
  const struct {
    std::string content;
    uint32_t status;
    std::string password;
  } files[] = {
      {"s3cret\n", krjob::kPasswordOk, "s3cret"},
      {"s3cret", krjob::kPasswordOk, "s3cret"},
      {"s3cret\r\nsecond line\n", krjob::kPasswordOk, "s3cret"},
      {"with space\n", krjob::kPasswordOk, "with space"},
      {"\n", krjob::kPasswordEmpty, ""},
      {"", krjob::kPasswordEmpty, ""},
      {std::string(63, 'p'), krjob::kPasswordOk, std::string(63, 'p')},
      {std::string(64, 'p'), krjob::kPasswordTooLong, std::string(64, 'p')},
  };
  for (const auto& f : files) {
    PrvSecret password;
    EXPECT_EQ(krjob::ReadPasswordFile(Write(f.content, mode), &password), f.status)
        << testing::PrintToString(f.content);
    // On a refusal the text is not compared here; the next test pins down what a line that is too
    // long leaves behind.
    if (f.status == krjob::kPasswordOk) {
      EXPECT_STREQ(password.text(), f.password.c_str());
    }
  }
}

TEST_F(PasswordFileTest, ALongLineStaysInTheSecretsOwnRoom) {
  // A buffer that grew would leave the bytes read so far behind in freed memory, unwiped.
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  // The lengths are the first one refused, one that fills the room exactly, and one far beyond it.
  // The explicit size_t keeps the list of one type, which the braces need to be deduced.
  for (size_t length : {size_t{64}, krjob::kPasswordRoom, size_t{100000}}) {
    PrvSecret password;
    EXPECT_EQ(krjob::ReadPasswordFile(Write(std::string(length, 'p') + "\n", mode), &password),
              krjob::kPasswordTooLong)
        << length;
    // The size is that of the room plus one byte for the terminating zero, whatever the length of
    // the line. A size that followed the line would mean that the buffer had been reallocated.
    EXPECT_EQ(password.size(), krjob::kPasswordRoom + 1) << length;
    // The excess is cut off, not stored: 100000 characters leave kPasswordRoom of them, and 64
    // leave all 64. The refusal itself does not clear the secret.
    EXPECT_EQ(std::strlen(password.text()), std::min(length, krjob::kPasswordRoom)) << length;
  }
  // Appending past the room drops the byte where it is: the bytes never move.
  PrvSecret password;
  // The room must be taken before the first append and before the address is noted, as this call
  // is what sets up the buffer.
  ASSERT_EQ(krjob::TakePasswordRoom(&password), SVC_OK);
  const uint8_t* room = password.data();
  // Twice as many bytes as fit: the first half fills the room, and each one after that must be
  // dropped without moving or overrunning it.
  for (size_t i = 0; i < 2 * krjob::kPasswordRoom; ++i) krjob::AppendToPassword(&password, 'q');
  EXPECT_EQ(password.data(), room);
  EXPECT_EQ(std::strlen(password.text()), krjob::kPasswordRoom);
}

TEST_F(PasswordFileTest, WhatIsNoFileCannotBeRead) {
  PrvSecret password;
  EXPECT_EQ(krjob::ReadPasswordFile((dir_.path() / "missing").string(), &password),
            krjob::kPasswordUnreadable);
  // A directory can be opened for reading on Linux, so existing is not enough. Its mode is made
  // 0600 so that the mode check has nothing to object to and the refusal must come from its not
  // being a file.
  fs::create_directory(dir_.path() / "folder");
  fs::permissions(dir_.path() / "folder", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(krjob::ReadPasswordFile((dir_.path() / "folder").string(), &password),
            krjob::kPasswordUnreadable);
  // Gives the owner back the search permission that 0600 took away, without which nothing below
  // the folder can be reached.
  fs::permissions(dir_.path() / "folder", fs::perms::owner_all);
}

TEST_F(PasswordFileTest, AFirstPasswordIsAskedTwiceAndBothMustAgree) {
  const struct {
    std::deque<std::string> answers;
    uint32_t status;
    // How many questions were put, counting one that got no answer. An empty or overlong first
    // answer is refused at once, so the second question never comes: 1. With one good answer and
    // then none, the count is 2.
    size_t asked;
    std::string password;
  } cases[] = {
      {{"n3w-pass", "n3w-pass"}, krjob::kPasswordOk, 2, "n3w-pass"},
      {{"n3w-pass", "n3w-pasS"}, krjob::kPasswordMismatch, 2, ""},
      {{"", ""}, krjob::kPasswordEmpty, 1, ""},
      {{std::string(64, 'x'), std::string(64, 'x')}, krjob::kPasswordTooLong, 1, ""},
      {{"n3w-pass"}, krjob::kPasswordNoTerminal, 2, ""},
      {{}, krjob::kPasswordNoTerminal, 1, ""},
  };
  for (const auto& c : cases) {
    ScriptedPrompter prompter(c.answers);
    PrvSecret password;
    EXPECT_EQ(krjob::NewPassword(Arguments{}, &prompter, &password), c.status)
        << testing::PrintToString(c.answers);
    EXPECT_EQ(prompter.prompts_.size(), c.asked) << testing::PrintToString(c.answers);
    // A mismatch must leave the secret empty, so that neither of the two differing answers can be
    // used. For the other refusals the text is not checked.
    if (c.status == krjob::kPasswordOk || c.status == krjob::kPasswordMismatch) {
      EXPECT_STREQ(password.text(), c.password.c_str());
    }
  }
}

TEST_F(PasswordFileTest, AGivenFileAnswersInsteadOfTheTerminal) {
  Arguments arguments;
  arguments.passwordFile = Write("fr0m-file\n", fs::perms::owner_read | fs::perms::owner_write);
  // Both intakes have the same signature and must treat a given file alike; for a first password
  // the file also replaces the repeated question.
  for (auto intake : {krjob::LoginPassword, krjob::NewPassword}) {
    ScriptedPrompter prompter({"typed", "typed"});
    PrvSecret password;
    EXPECT_EQ(intake(arguments, &prompter, &password), krjob::kPasswordOk);
    EXPECT_STREQ(password.text(), "fr0m-file");
    EXPECT_TRUE(prompter.prompts_.empty());
  }
  // The content is the same as before, so the mode alone can be the reason for the refusal. An
  // answer is kept ready on the prompter, so falling back to the terminal would succeed and be
  // noticed.
  arguments.passwordFile = Write("fr0m-file\n", fs::perms::owner_read | fs::perms::others_read);
  ScriptedPrompter prompter({"typed"});
  PrvSecret password;
  EXPECT_EQ(krjob::LoginPassword(arguments, &prompter, &password), krjob::kPasswordOpenMode);
  EXPECT_TRUE(prompter.prompts_.empty()) << "a refused file does not fall back to the terminal";
}

// An empty answer is accepted for a login, while NewPassword refuses it as kPasswordEmpty. It
// differs from no answer at all, which is kPasswordNoTerminal. The limit of 63 characters holds
// for a login as well.
TEST_F(PasswordFileTest, ALoginMayAnswerNothingForAUserWithoutPassword) {
  ScriptedPrompter empty({""});
  PrvSecret password;
  EXPECT_EQ(krjob::LoginPassword(Arguments{}, &empty, &password), krjob::kPasswordOk);
  EXPECT_TRUE(krjob::PasswordIsEmpty(password));
  ScriptedPrompter none({});
  EXPECT_EQ(krjob::LoginPassword(Arguments{}, &none, &password), krjob::kPasswordNoTerminal);
  ScriptedPrompter long_({std::string(64, 'y')});
  EXPECT_EQ(krjob::LoginPassword(Arguments{}, &long_, &password), krjob::kPasswordTooLong);
}

}  // namespace
