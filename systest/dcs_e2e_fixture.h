// The device controller's end-to-end fixture: krlinsdr as the catalog server of its own tree
// with the device controller, the version 7 formatter and file tape drives (each its own
// medium in the test's folder), and krsysdcs clients that log in to it and run their steps on
// its drives over TCP.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog_client.h"

namespace dcs_e2e {

namespace fs = std::filesystem;
using catalog_client::Line;
using program_tree::InstallTree;
using program_tree::Process;

constexpr auto kRegistrationBound = std::chrono::seconds(90);
constexpr auto kLogPoll = std::chrono::milliseconds(50);
constexpr auto kFreedBound = std::chrono::seconds(60);
constexpr auto kFreedPoll = std::chrono::milliseconds(100);

class DcsServiceTest : public catalog_client::CatalogClientTest {
 protected:
  // The file drives the service's profile lists, in order.
  virtual std::vector<std::string> Drives() const { return {"file1"}; }
  // Installs more into the service's tree before it starts (modules, their catalogs, the
  // autodetection profile).
  virtual void InstallMore(InstallTree&) {}
  // Lines added to the service's profile after its module entries.
  virtual std::string ExtraProfile() const { return ""; }

  // Copies built libraries and message catalogs of the program directory into the tree.
  static void InstallBuilt(InstallTree& tree, const std::vector<std::string>& libraries,
                           const std::vector<std::string>& catalogs) {
    const fs::path built = catalog_fixture::ProgramDirectory();
    for (const std::string& library : libraries)
      fs::copy_file(built / library, tree.Bin() / library);
    for (const std::string& catalog : catalogs)
      fs::copy_file(built / catalog, tree.Bin() / "resource" / catalog);
  }

  // The encryption driver, its instances made by autodetection.
  static void InstallEncryption(InstallTree& tree) {
    InstallBuilt(tree, {"libkrlincrs.so"}, {"krxxxcrs.msg"});
    std::ofstream(tree.Path() / "config" / "krdetect.ini") << "[generic]\nsup.crs=crs probe,crs\n";
  }

  void SetUp() override {
    InstallBuilt(catalog_.tree(), {"libkrlindcs.so", "libkrlinlf7.so", "libkrlindcsfile.so"},
                 {"krxxxdcs.msg", "krxxx7xx.msg"});
    ASSERT_NO_FATAL_FAILURE(InstallMore(catalog_.tree()));
    ASSERT_NO_FATAL_FAILURE(TraceRegistration());
    std::ofstream profile(catalog_.tree().Profile(), std::ios::app);
    profile << "sup.dcs=dcs,dcs\n";
    uint32_t entry = 1;
    for (const std::string& drive : Drives())
      profile << "dcs." << entry++ << "=" << drive << ",dcsfile\n";
    profile << "dcs." << entry << "=lf7,lf7\n" << ExtraProfile();
    profile.close();
    tapes_ = catalog_.tree().Path() / "tapes";
    fs::create_directories(tapes_);
    // The file drive's module reads its media folder from the service's environment.
    setenv("KR_TEST_TAPE_FOLDER", tapes_.c_str(), 1);
    CatalogClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The catalog's first login sets the administrator's password.
    const std::vector<Line> first = Run({catalog_client::FirstAdminLogin()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u);
    for (const std::string& drive : Drives()) {
      ASSERT_TRUE(WaitForLog("Reg: Successfully registered object " + drive))
          << drive << testing::PrintToString(catalog_.Matching("Reg:"));
    }
  }

  void TearDown() override {
    CatalogClientTest::TearDown();
    unsetenv("KR_TEST_TAPE_FOLDER");
  }

  // The registrar's lines tell when the catalog knows the drives, the module lines how the
  // instances started and stopped.
  void TraceRegistration() {
    ASSERT_NO_FATAL_FAILURE(AddTraceClasses(catalog_.tree(), ",REGISTRAR,MODULE,DCS,CRS,LF7"));
  }

  // Adds the trace classes (each after a comma) to the tree's profile's "debugOutput" line.
  static void AddTraceClasses(InstallTree& tree, const std::string& classes) {
    std::stringstream read;
    read << std::ifstream(tree.Profile()).rdbuf();
    std::string text = read.str();
    const size_t debug = text.find("debugOutput=");
    ASSERT_NE(debug, std::string::npos) << text;
    text.insert(text.find('\n', debug), classes);
    std::ofstream(tree.Profile()) << text;
  }

  bool WaitForLog(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kRegistrationBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!catalog_.Matching(text).empty()) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }

  std::unique_ptr<InstallTree> DcsTree() {
    std::unique_ptr<InstallTree> tree = ClientTree();
    fs::copy_file(catalog_fixture::ProgramDirectory() / "krsysdcs", tree->Bin() / "krsysdcs");
    return tree;
  }

  // Starts a device client that logs in with `login` and runs the steps; its lines are read
  // with Next. The tree must outlive the process.
  void StartDcs(Process* client, InstallTree* tree, const std::string& login,
                const std::vector<std::string>& steps) {
    std::vector<std::string> all = {login};
    all.insert(all.end(), steps.begin(), steps.end());
    ASSERT_TRUE(client->Start(tree->Bin() / "krsysdcs", all));
  }

  // Runs a device client logged in with `login` to its end: its lines in step order.
  std::vector<Line> RunDcsAs(const std::string& login, const std::vector<std::string>& steps) {
    std::unique_ptr<InstallTree> tree = DcsTree();
    Process client;
    std::vector<std::string> all = {login};
    all.insert(all.end(), steps.begin(), steps.end());
    std::vector<Line> lines;
    if (!client.Start(tree->Bin() / "krsysdcs", all)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) lines.push_back(catalog_client::Parse(text));
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }

  // As the administrator.
  std::vector<Line> RunDcs(const std::vector<std::string>& steps) {
    return RunDcsAs(catalog_client::AdminLogin(), steps);
  }

  static const Line* Find(const std::vector<Line>& lines, const std::string& step, size_t nth = 0) {
    for (const Line& line : lines) {
      if (line.step == step && nth-- == 0) return &line;
    }
    return nullptr;
  }

  static std::string Describe(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines)
      text += line.step + " " + std::to_string(line.status) + " " + line.value + "\n";
    return text;
  }

  // The allocated flag of the drive as another client asks it.
  std::string AllocatedFlag(const std::string& drive) {
    const std::vector<Line> lines = RunDcs({"allocated:" + drive});
    const Line* asked = Find(lines, "allocated");
    if (asked == nullptr || asked->status != 0) return "failed: " + Describe(lines);
    return asked->value;
  }

  // Waits until the service has seen a dead client's connections go and freed the drive.
  bool BecomesFree(const std::string& drive) {
    const auto deadline = std::chrono::steady_clock::now() + kFreedBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (AllocatedFlag(drive) == "0") return true;
      std::this_thread::sleep_for(kFreedPoll);
    }
    return false;
  }

  void Restart() {
    catalog_.Stop(&service_);
    service_ = Process();
    ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  }

  fs::path tapes_;
};

}  // namespace dcs_e2e
