// The device controller's driver modules in a real krlinsdr: the catalog server of its own tree
// loads dcs, nll, lf7 and lf6 from its profile and the encryption driver through autodetection,
// each instance starts, and SIGTERM stops every one of them (load state 0) before the kernel
// ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "catalog_service.h"
#include "program_tree.h"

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
void InstallDrivers(CatalogService* catalog) {
  program_tree::InstallTree& tree = catalog->tree();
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
  const std::string debug = "debugOutput=DTB,RESOURCE";
  const size_t at = text.find(debug);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + debug.size(), ",MODULE");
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
  ASSERT_NO_FATAL_FAILURE(InstallDrivers(&catalog));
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

}  // namespace
