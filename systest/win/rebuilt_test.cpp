// A Windows-build node as the recovery runs it in Windows PE: the rebuilt machine's C: lies on
// E:, its SYSTEM hive is loaded from E:'s file, a tree is copied into it with overwrite and a link
// key made and read; the hive unloads with its object, and loaded again it holds the copy, while
// C:'s own file and the source's owner and access list stay as they were. And the catalog server
// a node's user logged in to heads the user's list of servers in the node's next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog_client.h"
#include "kernel_tree.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

constexpr char kToken[] =
    "[token]\nuser=S-1-5-21-7-1000\ngroup=S-1-5-32-544\nprivilege=SeBackupPrivilege\n"
    "privilege=SeRestorePrivilege\nenabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n";
// The source as the system keeps its own keys: owned by SYSTEM, listing SYSTEM, Administrators
// and the user, who may read it.
constexpr char kSource[] =
    "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Source\nowner=S-1-5-18\n"
    "allow=S-1-5-18\\t0xF003F\nallow=S-1-5-32-544\\t0xF003F\nallow=S-1-5-21-7-1000\\t0x20019\n";

std::string Key(const std::string& path, const std::string& n) {
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\" + path + "\nvalue=4\\t" + n + "\\tn\n";
}

// The section of a key in the world's registry file, as the file holds it.
std::string Section(const std::string& registry, const std::string& path) {
  const std::string head = "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + path + "\n";
  const size_t begin = registry.find(head);
  if (begin == std::string::npos) return "";
  const size_t end = registry.find("[key]", begin + head.size());
  return registry.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

TEST(WindowsRebuiltRegistryTest, TheRestoredSystemHiveTakesTheCopyAndKeepsItAfterItsUnload) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  std::ofstream(node.World() / "drives") << "[drives]\nC=volumes/c\nE=volumes/e\n";
  for (const char* volume : {"c", "e"}) {
    fs::create_directories(node.World() / "volumes" / volume / "Windows" / "System32" / "config");
  }
  std::ofstream(node.World() / "token") << kToken;
  // The link key is made through the native calls.
  std::ofstream(node.World() / "modules")
      << "[C:\\Windows\\System32\\ntdll.dll]\nexport=NtCreateKey\nexport=NtSetValueKey\n"
         "export=NtDeleteKey\nexport=NtClose\nexport=RtlInitUnicodeString\n"
         "[C:\\Windows\\System32\\fmifs.dll]\n";
  // E:'s hive already holds a copy of A, which the overwrite replaces; C:'s holds a decoy.
  std::ofstream(node.World() / "registry")
      << kSource << Key("Source\\\\A", "02000000") << Key("Source\\\\B", "03000000")
      << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Old\n"
      << Key("Old\\\\Copied", "00000000") << Key("Old\\\\Copied\\\\A", "01000000")
      << "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Decoy\n"
      << Key("Decoy\\\\Copied", "00000000") << Key("Decoy\\\\Copied\\\\Z", "09000000");
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  const char kHive[] = "Windows\\System32\\config\\SYSTEM";
  EXPECT_EQ(WindowsNode::Command(&host, std::string("savekey SOFTWARE\\Old E:\\") + kHive),
            "savekey 0");
  EXPECT_EQ(WindowsNode::Command(&host, std::string("savekey SOFTWARE\\Decoy C:\\") + kHive),
            "savekey 0");
  const fs::path own =
      node.World() / "volumes" / "c" / "Windows" / "System32" / "config" / "SYSTEM";
  const std::string ownBefore = win_node::ReadBytes(own);
  const std::string sourceBefore =
      Section(win_node::ReadBytes(node.World() / "registry"), "SOFTWARE\\\\Source");
  ASSERT_FALSE(sourceBefore.empty());
  EXPECT_EQ(WindowsNode::Command(&host, "rebuilt SOFTWARE\\Source"),
            "rebuilt \\Registry\\Machine\\SOFTWARE\\Source A=2 B=3");
  node.Stop(&host);
  EXPECT_EQ(win_node::ReadBytes(own), ownBefore);
  const std::string registry = win_node::ReadBytes(node.World() / "registry");
  EXPECT_EQ(Section(registry, "SOFTWARE\\\\Source"), sourceBefore);
  // Unloaded again at the end: nothing of the hive stays in the machine's registry.
  EXPECT_EQ(Section(registry, "Rebuilt"), "");
}

class WindowsServerListTest : public catalog_client::CatalogClientTest {};

TEST_F(WindowsServerListTest, TheServerLoggedInToHeadsTheListInTheNextRun) {
  const std::vector<catalog_client::Line> first = Run({catalog_client::FirstAdminLogin()});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);
  WindowsNode node(catalog_.port(), "[Application]\n");
  const std::string address = "127.0.0.1:" + std::to_string(catalog_.port());
  {
    Process host;
    ASSERT_NO_FATAL_FAILURE(node.Start(&host));
    EXPECT_EQ(WindowsNode::Command(&host, "servers old.example"), "servers old.example");
    const std::string login = std::string("view admin ") + catalog_client::kAdminPassword;
    ASSERT_TRUE(WindowsNode::Command(&host, login).starts_with("view 0 "));
    EXPECT_EQ(WindowsNode::Command(&host, "servers " + address),
              "servers " + address + ",old.example");
    node.Stop(&host);
  }
  Process again;
  ASSERT_NO_FATAL_FAILURE(node.Start(&again));
  EXPECT_EQ(WindowsNode::Command(&again, "servers"), "servers " + address + ",old.example");
  // A name already first stays where it is, once.
  EXPECT_EQ(WindowsNode::Command(&again, "servers " + address),
            "servers " + address + ",old.example");
  node.Stop(&again);
}

}  // namespace
