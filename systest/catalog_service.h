// The catalog service of the end-to-end tests: krlinsdr from an install tree of its own as the
// catalog server on a free loopback port, started and stopped as a real process, and the lines
// it traced, read back from the log files of its tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "kernel_tree.h"
#include "program_tree.h"

namespace catalog_service {

namespace fs = std::filesystem;

class CatalogService {
 public:
  // `configuration`: further lines of the profile's section "configuration".
  explicit CatalogService(const std::string& configuration = "") {
    port_ = kernel_tree::FreePort();
    tree_ =
        std::make_unique<program_tree::InstallTree>(port_, std::vector<std::string>{"krlinsdr"});
    const fs::path built = catalog_fixture::ProgramDirectory();
    fs::copy_file(built / "libkrlindtb.so", tree_->Bin() / "libkrlindtb.so");
    fs::copy_file(built / "krxxxdtb.msg", tree_->Bin() / "resource" / "krxxxdtb.msg");
    Configure(configuration);
  }

  // The profile the next start reads, with these further lines of "configuration".
  void Configure(const std::string& configuration) {
    std::ofstream(tree_->Profile())
        << "[configuration]\nport=" << port_ << "\nbindTo=localhost\nisDatabaseServer=yes\n"
        << configuration
        << "[debug]\ndebugOutput=DTB,RESOURCE\n"
           "[modules]\nsup.catalog=catalog,dtb\n";
  }

  uint32_t port() const { return port_; }
  program_tree::InstallTree& tree() { return *tree_; }

  void Start(program_tree::Process* service) {
    ASSERT_TRUE(service->Start(tree_->Bin() / "krlinsdr", {}));
    ASSERT_EQ(service->WaitForLine("krlinsdr:"), "krlinsdr: running")
        << testing::PrintToString(service->Seen());
  }

  void Stop(program_tree::Process* service) {
    service->Terminate();
    service->ReadToEnd();
    EXPECT_EQ(service->WaitForExit(), 0) << testing::PrintToString(service->Seen());
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const fs::path folder = tree_->Path() / "log";
    if (!fs::exists(folder)) return lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // The traced lines holding the text, from the text on.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      size_t at = line.find(text);
      if (at != std::string::npos) found.push_back(line.substr(at));
    }
    return found;
  }

 private:
  uint32_t port_ = 0;
  std::unique_ptr<program_tree::InstallTree> tree_;
};

}  // namespace catalog_service
