// The Windows periphery of a Windows-build node on its world: the firewall rule for its own
// program, a share, a desktop link and a printed report stream, each read back from the world's
// files and the printer's record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel_tree.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

constexpr char kProgram[] = "C:\\KRBackup\\bin\\win\\krsyswinhost";

TEST(WindowsPeripheryTest, TheNodeAddsItsRuleAShareAndALinkAndPrintsAReport) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  std::ofstream(node.World() / "modules")
      << win_node::kModules
      << "[C:\\Windows\\System32\\netapi32.dll]\nexport=NetShareAdd\nexport=NetShareDel\n"
         "export=NetServerEnum\nexport=NetApiBufferFree\n";
  fs::create_directories(node.World() / "volumes" / "c" / "Users" / "op" / "Desktop");
  std::ofstream(node.World() / "shell") << "[folders]\n16=C:\\\\Users\\\\op\\\\Desktop\n";
  std::ofstream(node.World() / "firewall") << "[policy]\nprofiles=5\n";
  std::ofstream(node.World() / "printer")
      << "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=600\ndpiY=600\n"
         "width=4800\nheight=6600\n[dialog]\nprint=ok\n";
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  EXPECT_EQ(WindowsNode::Command(&host, std::string("firewall ") + kProgram + " KR Node"),
            "firewall 0");
  EXPECT_EQ(WindowsNode::Command(&host, "share Backup C:\\KRBackup"), "share 0");
  EXPECT_EQ(WindowsNode::Command(&host, std::string("desktop ") + kProgram + " C:\\KRBackup Admin"),
            "desktop 0");
  EXPECT_EQ(WindowsNode::Command(&host, "print Node report"), "print 0");
  const std::string drawn = WindowsNode::Command(&host, "drawn");
  node.Stop(&host);

  const std::string firewall = win_node::ReadBytes(node.World() / "firewall");
  EXPECT_NE(firewall.find("[rule]\nname=KR Node\n"), std::string::npos) << firewall;
  EXPECT_NE(firewall.find("application=C:\\\\KRBackup\\\\bin\\\\win\\\\krsyswinhost\n"
                          "localPorts=3817\n"),
            std::string::npos)
      << firewall;
  EXPECT_NE(firewall.find("protocol=6\ndirection=1\nprofiles=1\naction=1\nenabled=1\n"),
            std::string::npos)
      << "domain and public: the domain profile alone\n"
      << firewall;
  EXPECT_EQ(win_node::ReadBytes(node.World() / "shares"),
            "[share]\nname=Backup\ntype=0\nremark=\npermissions=0\nmaxUses=4\ncurrentUses=0\n"
            "path=C:\\\\KRBackup\npassword=\n");
  const std::string link = win_node::ReadBytes(node.World() / "volumes" / "c" / "Users" / "op" /
                                               "Desktop" / "Admin.lnk");
  EXPECT_EQ(link,
            "[link]\ntarget=C:\\\\KRBackup\\\\bin\\\\win\\\\krsyswinhost\ndescription=Admin\n"
            "workingDirectory=C:\\\\KRBackup\n");
  // The report's page: its title and its two lines among the layout's rules and footer.
  EXPECT_TRUE(drawn.starts_with("drawn printdlg 76|startdoc Node report|startpage|")) << drawn;
  EXPECT_NE(drawn.find(" First line|"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" Second line|"), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("|endpage|enddoc|")) << drawn;
}

}  // namespace
