// The console installer as a user starts it from the media: its answers to --help, --version
// and a wrong argument, the exit status a script's result gives, the arguments that reach its
// kernel, the root its system paths are reached beneath, and a failed start or registration
// told in words. Without a terminal a script that opens no screens runs as it would in one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "host_script.h"
#include "inint.h"
#include "ins/module.h"
#include "kernel_tree.h"
#include "program_tree.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "slot_fillers.h"
#include "sup/errtext.h"

namespace {

namespace fs = std::filesystem;
using program_tree::InstallTree;
using program_tree::Launch;
using program_tree::Process;

constexpr char kProgram[] = "krlincin";

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = kernel_tree::FreePort();
    ASSERT_NE(port, 0u);
    tree_ = std::make_unique<InstallTree>(port, std::vector<std::string>{kProgram});
    for (const char* catalog : {"krcuiins.msg", "krcuiwin.msg", "krxxxkit.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                    tree_->Bin() / "resource" / catalog);
    }
    fs::create_directories(Scripts());
  }

  fs::path Scripts() const { return tree_->Path() / "scripts"; }
  void WriteScript(const std::string& body, const char* name = "install.scr") {
    std::ofstream(Scripts() / name) << "number main() {\n" << body << "\n}\n";
  }

  // Runs the program to its end: its exit status and every line it wrote.
  int Run(const std::vector<std::string>& arguments, std::vector<std::string>* lines,
          const fs::path& root = {}) {
    Process process;
    Launch launch{tree_->Bin() / kProgram, {}, root.empty() ? tree_->Root() : root};
    EXPECT_TRUE(process.Start(launch, arguments));
    process.CloseInput();
    *lines = process.ReadToEnd();
    return process.WaitForExit();
  }

  std::unique_ptr<InstallTree> tree_;
};

TEST_F(ProgramTest, HelpVersionAndAWrongArgumentAreAnsweredWithoutAnInstallation) {
  // A script that would leave a mark: none of these runs it.
  WriteScript("echonl(\"installing\"); return 0;");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, 0, {"usage: krlincin [-script=NAME]", "install.scr", "Exit status: 0"}},
      {{"-script=other.scr", "--version"}, 0, {"krlincin (", ", build "}},
      {{"install"}, 2, {"krlincin: unknown option 'install'", "Try 'krlincin --help'."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> lines;
    EXPECT_EQ(Run(c.arguments, &lines), c.status) << testing::PrintToString(lines);
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Has(lines, text)) << text << " in " << testing::PrintToString(lines);
    }
    EXPECT_FALSE(Has(lines, "installing")) << testing::PrintToString(lines);
  }
}

TEST_F(ProgramTest, TheExitStatusIsTheScriptsResultAndALargeOneIsToldInWords) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {"clean", "echonl(\"done\"); return 0;", 0, {"done\r"}},
      {"a byte", "return 7;", 7, {}},
      {"the largest byte", "return 255;", 255, {}},
      {"above a byte", "return 300;", 1, {"krlincin: the installation ended with 300: "}},
      {"no compile",
       "insPopup(\"title\"); return 0;",
       1,
       {"error C2513", "krlincin: the installation ended with "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScript(c.body);
    std::vector<std::string> lines;
    EXPECT_EQ(Run({}, &lines), c.status) << testing::PrintToString(lines);
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(Has(lines, text)) << text << " in " << testing::PrintToString(lines);
    }
    if (c.status != 1) {
      EXPECT_FALSE(Has(lines, "ended with")) << testing::PrintToString(lines);
    }
  }
}

// Of seventy arguments the kernel reads the program's path and the first 63: the script named
// by the 63rd runs, and the settings after it are never seen.
TEST_F(ProgramTest, OnlyTheFirstSixtyThreeArgumentsReachTheKernel) {
  WriteScript("echonl(\"the named script\"); return 5;", "named.scr");
  std::vector<std::string> arguments;
  for (int index = 1; index < 63; ++index) arguments.push_back("-a=1");
  arguments.push_back("-script=" + (Scripts() / "named.scr").string());
  while (arguments.size() < 69) arguments.push_back("-verbose=yes");
  ASSERT_EQ(arguments.size() + 1, 70u);
  std::vector<std::string> lines;
  EXPECT_EQ(Run(arguments, &lines), 5) << testing::PrintToString(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"the named script\r"});

  // The same settings one place earlier are read.
  arguments.erase(arguments.begin());
  EXPECT_EQ(Run(arguments, &lines), 5) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "compilation complete")) << testing::PrintToString(lines);
}

// The system's paths are reached beneath the root the environment names, as the service
// program reaches them.
TEST_F(ProgramTest, TheServiceRootOfTheEnvironmentHoldsWhatTheScriptMakes) {
  const fs::path program = tree_->Bin() / kProgram;
  fs::create_directories(tree_->Root() / "etc/init.d");
  WriteScript(
      "object s(\"svcObj\") = new();\n"
      "error e;\ne = s.createService(\"krcintest\", \"Test\", \"A test service\", \"" +
      program.string() + "\");\necho(\"created $1\", e);\nreturn 0;");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({}, &lines), 0) << testing::PrintToString(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"created 0"});
  EXPECT_EQ(fs::read_symlink(tree_->Root() / "etc/init.d/krcintest"), program);

  // A root too long for any path is refused before anything starts.
  EXPECT_EQ(Run({}, &lines, fs::path("/") / std::string(5000, 'r')), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"krlincin: KR_SERVICE_ROOT is not a usable root"});
}

TEST_F(ProgramTest, AKernelThatCannotStartIsToldWithItsStatusInWords) {
  WriteScript("echonl(\"installing\"); return 0;");
  fs::remove(tree_->Bin() / "resource" / "krxxxerr.msg");
  std::vector<std::string> lines;
  EXPECT_EQ(Run({}, &lines), 1);
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("krlincin: the kernel did not start: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(status 29): " + (tree_->Bin() / "resource").string()),
            std::string::npos)
      << lines[0];
}

// The engine's module slots all taken: the installer cannot register "ins" and ends with the
// engine's status in words, without running the script.
class RegistrationTest : public host_script::HostScriptTest {};

TEST_F(RegistrationTest, ARefusedRegistrationEndsTheProgramWithItsStatusInWords) {
  slot_fillers::SlotFillers fillers;
  ASSERT_TRUE(fillers.Full()) << "the slots never ran out";
  fs::create_directories(tree_.Root() / "scripts");
  std::ofstream(tree_.Root() / "scripts" / "install.scr")
      << "number main() { echonl(\"installing\"); return 0; }\n";
  const std::string program = tree_.Program().string();
  const char* vector[] = {program.c_str()};
  const std::string expected = std::string("krlincin: the installer module could not be ") +
                               "registered: " + SvcGetErrorMessage(SCR_NO_MODULE_SLOT) +
                               " (status " + std::to_string(SCR_NO_MODULE_SLOT) + ")\n";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrvInsMain(1, vector), 1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(printed.find("installing"), std::string::npos) << printed;
  EXPECT_TRUE(fillers.Release());
}

}  // namespace
