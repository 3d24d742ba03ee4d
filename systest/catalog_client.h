// Clients of the catalog service in the end-to-end tests: krsyscatalog processes, each from an
// install tree of its own whose profile names the service as the domain's catalog server, and
// the lines they write, one per step.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_service.h"

namespace catalog_client {

using program_tree::InstallTree;
using program_tree::Process;

// The fields of a step's line: its name, its status and the value it wrote.
struct Line {
  std::string step;
  uint32_t status = 0xFFFFFFFF;
  std::string value;
};

// The administrator's password, which its first login on a new catalog sets, and the steps
// of that first login and of every later one.
constexpr char kAdminPassword[] = "Adm1n-first";

inline std::string FirstAdminLogin() {
  return std::string("login:admin::") + kAdminPassword;
}

inline std::string AdminLogin() {
  return std::string("login:admin:") + kAdminPassword;
}

inline Line Parse(const std::string& text) {
  std::istringstream in(text);
  Line line;
  in >> line.step >> line.status >> line.value;
  return line;
}

// The service runs for the whole test.
class CatalogClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_)); }

  void TearDown() override { catalog_.Stop(&service_); }

  std::unique_ptr<InstallTree> ClientTree() {
    auto tree =
        std::make_unique<InstallTree>(catalog_.port(), std::vector<std::string>{"krsyscatalog"});
    // The catalog's own texts (class names, page lines) are the client's to show.
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdtb.msg",
                               tree->Bin() / "resource" / "krxxxdtb.msg");
    std::ofstream(tree->Profile())
        << "[configuration]\nport=" << catalog_.port()
        << "\nbindTo=localhost\ndatabaseServerAddress=127.0.0.1:" << catalog_.port()
        << "\n[debug]\ndebugOutput=\n";
    return tree;
  }

  // Starts a client with the steps; its lines are read with Next.
  void Start(Process* client, InstallTree* tree, const std::vector<std::string>& steps) {
    ASSERT_TRUE(client->Start(tree->Bin() / "krsyscatalog", steps));
  }

  static Line Next(Process* client, const std::string& step) {
    return Parse(client->WaitForLine(step + " "));
  }

  // Runs a client to its end; its lines in step order.
  std::vector<Line> Run(const std::vector<std::string>& steps) {
    std::unique_ptr<InstallTree> tree = ClientTree();
    Process client;
    std::vector<Line> lines;
    if (!client.Start(tree->Bin() / "krsyscatalog", steps)) return lines;
    client.CloseInput();
    for (const std::string& text : client.ReadToEnd()) lines.push_back(Parse(text));
    EXPECT_EQ(client.WaitForExit(), 0) << testing::PrintToString(client.Seen());
    return lines;
  }

  catalog_service::CatalogService catalog_;
  Process service_;
};

}  // namespace catalog_client
