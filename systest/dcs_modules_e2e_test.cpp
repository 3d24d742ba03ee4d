// The device controller's driver modules in a real krlinsdr: the catalog server of its own tree
// loads dcs, nll, lf7 and lf6 from its profile and the encryption driver through autodetection,
// each instance starts, and SIGTERM stops every one of them (load state 0) before the kernel
// ends; on a second node the catalog reads the encryption driver's configuration page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "catalog_fixture.h"
#include "catalog_service.h"
#include "program_tree.h"
#include "second_node.h"

namespace {

namespace fs = std::filesystem;

using catalog_service::CatalogService;
using program_tree::Process;

struct Driver {
  const char* instance;
  const char* module;
};

// The instances the profile names and those the encryption driver's probe makes.
const Driver kConfigured[] = {{"dcs", "dcs"}, {"Null Drive", "nll"}, {"lf7", "lf7"},
                              {"lf6", "lf6"}};
const Driver kDetected[] = {{"Encryption Driver (56-bit DES)", "crs"},
                            {"Encryption Driver (128-bit AES)", "crs"},
                            {"Encryption Driver (256-bit AES)", "crs"},
                            {"Encryption Driver (Hardware)", "crs"}};

// Adds the driver libraries and their catalogs to the service's tree, the module entries to its
// profile (with module tracing) and the encryption driver to the autodetection profile.
void InstallDrivers(program_tree::InstallTree& tree) {
  const fs::path built = catalog_fixture::ProgramDirectory();
  for (const char* library : {"libkrlindcs.so", "libkrlinnll.so", "libkrlinlf7.so",
                              "libkrlinlf6.so", "libkrlincrs.so"}) {
    fs::copy_file(built / library, tree.Bin() / library);
  }
  for (const char* messages :
       {"krxxxdcs.msg", "krxxxnll.msg", "krxxx7xx.msg", "krxxx6xx.msg", "krxxxcrs.msg"}) {
    fs::copy_file(built / messages, tree.Bin() / "resource" / messages);
  }
  std::stringstream profile;
  profile << std::ifstream(tree.Profile()).rdbuf();
  std::string text = profile.str();
  const size_t debug = text.find("debugOutput=");
  ASSERT_NE(debug, std::string::npos) << text;
  text.insert(text.find('\n', debug), ",MODULE");
  std::ofstream out(tree.Profile());
  out << text;
  for (const Driver& driver : kConfigured)
    out << "sup." << driver.module << "=" << driver.instance << "," << driver.module << "\n";
  std::ofstream(tree.Path() / "config" / "krdetect.ini")
      << "[generic]\nsup.crs=crs probe,crs\n";
}

std::string Line(const Driver& driver, const char* what) {
  return std::string("Ins: Instance ") + driver.instance + " of driver " + driver.module +
         " has been " + what;
}

TEST(DcsModulesEndToEnd, EveryDriverStartsAndSigtermLeavesEachStopped) {
  CatalogService catalog;
  ASSERT_NO_FATAL_FAILURE(InstallDrivers(catalog.tree()));
  Process service;
  ASSERT_NO_FATAL_FAILURE(catalog.Start(&service));

  std::vector<Driver> all(std::begin(kConfigured), std::end(kConfigured));
  all.insert(all.end(), std::begin(kDetected), std::end(kDetected));
  for (const Driver& driver : all) {
    EXPECT_EQ(catalog.Matching(Line(driver, "started")).size(), 1u)
        << driver.instance << testing::PrintToString(catalog.Matching("Ins:"));
  }
  // The probe itself is no instance.
  EXPECT_TRUE(catalog.Matching("Ins: Instance crs probe").empty());
  EXPECT_TRUE(catalog.Matching("could not be started").empty())
      << testing::PrintToString(catalog.Matching("could not be started"));

  catalog.Stop(&service);
  for (const Driver& driver : all) {
    EXPECT_EQ(catalog.Matching(Line(driver, "stopped")).size(), 1u)
        << driver.instance << testing::PrintToString(catalog.Matching("Ins:"));
  }
  EXPECT_TRUE(catalog.Matching("did not stop within").empty());
}

// The catalog reads a driver's configuration from the driver on its node (the support service's
// configuration request): the 256-bit AES driver of a second node answers with its information
// record, whose first word is its kind, 1 (software).
using DcsModulesCatalogTest = catalog_client::CatalogClientTest;

TEST_F(DcsModulesCatalogTest, TheCatalogReadsTheEncryptionDriversPageFromItsNode) {
  second_node::SecondNode node(catalog_.port());
  ASSERT_NO_FATAL_FAILURE(InstallDrivers(node.tree()));
  Process process;
  ASSERT_NO_FATAL_FAILURE(node.Start(&process));
  // The probe's instances come after the first pass.
  for (const char* name : {"Encryption Driver (256-bit AES)", "Encryption Driver (Hardware)"}) {
    ASSERT_TRUE(node.WaitForLog(std::string("Reg: Successfully registered object ") + name))
        << testing::PrintToString(node.Matching("pre-register"))
        << testing::PrintToString(catalog_.Matching("Encryption"));
  }
  const std::vector<catalog_client::Line> lines =
      Run({catalog_client::FirstAdminLogin(), "detach",
           std::string("find:network:") + second_node::kNodeName + ":0",
           "find:@2:System:0", "find:@3:Encryption Driver (256-bit AES):0", "getp:@4:88F0506",
           "find:@3:Encryption Driver (Hardware):0", "getp:@6:88F0506"});
  ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(catalog_.Matching("Dtb"));
  for (const auto& line : lines)
    EXPECT_EQ(line.status, 0u) << line.step;
  EXPECT_EQ(lines[5].value, "\x01");
  EXPECT_EQ(lines[7].value, "\x02");
  node.Stop(&process);
}

}  // namespace
