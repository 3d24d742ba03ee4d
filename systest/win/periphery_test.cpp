// The Windows periphery of a Windows-build node on its world: the firewall rule for its own
// program, a share, a desktop link and a printed report stream, each read back from the world's
// files and the printer's record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_client.h"
#include "kernel_tree.h"
#include "sup/identity.h"
#include "win_node.h"

namespace {

namespace fs = std::filesystem;
using program_tree::Process;
using win_node::WindowsNode;

// The commands below follow this path with further words separated by spaces, and the path itself
// holds none.
constexpr char kProgram[] = "C:\\KRBackup\\bin\\win\\krsyswinhost";

// Every world file is laid before the host starts; the commands then act on that world, and the
// files are read back after the host has stopped.
TEST(WindowsPeripheryTest, TheNodeAddsItsRuleAShareAndALinkAndPrintsAReport) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  std::ofstream(node.World() / "modules")
      << win_node::kModules
      << "[C:\\Windows\\System32\\netapi32.dll]\nexport=NetShareAdd\nexport=NetShareDel\n"
         "export=NetServerEnum\nexport=NetApiBufferFree\n";
  fs::create_directories(node.World() / "volumes" / "c" / "Users" / "op" / "Desktop");
  // Four backslashes in the source leave two in the file, which is how the world's files write one
  // separator; the expected texts below are spelled the same way.
  std::ofstream(node.World() / "shell") << "[folders]\n16=C:\\\\Users\\\\op\\\\Desktop\n";
  // Profiles 5 is domain (1) plus public (4); the rule checked below must carry 1 alone.
  std::ofstream(node.World() / "firewall") << "[policy]\nprofiles=5\n";
  // At 600 dots per inch, 4800 by 6600 dots make a page of 8 by 11 inches.
  std::ofstream(node.World() / "printer")
      << "[printer]\ndriver=winspool\ndevice=Laser\nport=LPT1:\ndpiX=600\ndpiY=600\n"
         "width=4800\nheight=6600\n[dialog]\nprint=ok\n";
  Process host;
  // A fatal failure inside Start leaves only Start itself; this wrapper ends the test too, so no
  // command goes to a host that did not come up.
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  // The rule's name is the rest of the line after the program, so "KR Node" keeps its space.
  EXPECT_EQ(WindowsNode::Command(&host, std::string("firewall ") + kProgram + " KR Node"),
            "firewall 0");
  EXPECT_EQ(WindowsNode::Command(&host, "share Backup C:\\KRBackup"), "share 0");
  EXPECT_EQ(WindowsNode::Command(&host, std::string("desktop ") + kProgram + " C:\\KRBackup Admin"),
            "desktop 0");
  EXPECT_EQ(WindowsNode::Command(&host, "print Node report"), "print 0");
  // The printer's record is fetched by a command, so it must be asked for before the host stops.
  const std::string drawn = WindowsNode::Command(&host, "drawn");
  node.Stop(&host);

  const std::string firewall = win_node::ReadBytes(node.World() / "firewall");
  EXPECT_NE(firewall.find("[rule]\nname=KR Node\n"), std::string::npos) << firewall;
  // The command named no port, so 3817 is the node's own choice.
  EXPECT_NE(firewall.find("application=C:\\\\KRBackup\\\\bin\\\\win\\\\krsyswinhost\n"
                          "localPorts=3817\n"),
            std::string::npos)
      << firewall;
  EXPECT_NE(firewall.find("protocol=6\ndirection=1\nprofiles=1\naction=1\nenabled=1\n"),
            std::string::npos)
      << "domain and public: the domain profile alone\n"
      << firewall;
  // The whole file is compared, so a second share or an extra field would fail here as well.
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

// The hex digest of the bytes by OpenSSL's message digest.
std::string Hex(const EVP_MD* kind, const std::string& bytes) {
  // The buffer fits the largest digest OpenSSL has; length then tells how many bytes count, 16 for
  // MD5 and 20 for SHA-1.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr), 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0xa7 gives "a", then "7".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// The value lines of one key's section in the world's registry file; empty when it has none.
std::string KeyValues(const std::string& registry, const std::string& path) {
  // The newline after the path makes the match exact, so a key ending in "Test" is not found in
  // one ending in "Test2".
  const std::string head = "[key]\npath=" + path + "\n";
  const size_t at = registry.find(head);
  // A missing key and a key without values both give an empty text, so the caller needs another
  // check to tell that a key is gone.
  if (at == std::string::npos) return "";
  std::istringstream lines(registry.substr(at + head.size()));
  std::string values;
  // The next section's header ends the loop, which keeps another key's values out.
  for (std::string line; std::getline(lines, line) && !line.starts_with("[");) {
    // Hex digits of either case.
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole line has been lowered, names included, so a value set as "Count" is expected as
    // "count".
    if (line.starts_with("value=")) values += line + "\n";
  }
  return values;
}

TEST(WindowsPeripheryTest, AScriptKeepsItsValuesWithRegObjAndAFileIsFingerprintedWhole) {
  WindowsNode node(kernel_tree::FreePort(), "[Application]\n");
  // 64 MiB of the same random bytes on the world's volume and in the test.
  std::string bytes(64u << 20, '\0');
  std::mt19937_64 random(20270103);
  // 64 MiB is a multiple of 8, so these steps fill the text to its last byte.
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(&bytes[i], &word, 8);
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host starts.
  std::ofstream(node.World() / "volumes" / "c" / "big.bin", std::ios::binary) << bytes;
  // One text serves both the script's string literal and the registry file's path line, since both
  // write each separator as two backslashes.
  const std::string key = std::string("Software\\\\") + SvcGetOEMDataEx()->mfgRegistry + "\\\\" +
                          SvcGetOEMDataEx()->productRegistry + "\\\\Test";
  const fs::path write = node.Tree() / "write.script";
  // The script returns the number of values: indexes 0, 1 and 2 succeed and 3 ends the loop,
  // giving 3. Results of 1000 and up mark a failed step, far from any count expected here.
  // Disposition 1 is Windows' answer for a key newly created rather than opened.
  std::ofstream(write) << "object r(\"regObj\") = new();\n"
                          "number main() {\n"
                          "  number values = 0;\n"
                          "  if (r.createKey(\"HKLM\", \""
                       << key
                       << "\") != 0) return 1000;\n"
                          "  if (r.disposition() != 1) return 1001;\n"
                          "  r.setValueDword(\"Count\", 3);\n"
                          "  r.setValueString(\"Name\", \"backup\");\n"
                          "  r.multiString(\"one\");\n"
                          "  r.appendToMultiString(\"two\");\n"
                          "  r.setValueMultiString(\"List\");\n"
                          "  while (r.enumValue(values) == 0) values++;\n"
                          "  return values;\n"
                          "}\n";
  const fs::path remove = node.Tree() / "remove.script";
  std::ofstream(remove) << "object r(\"regObj\") = new();\n"
                           "number main() {\n"
                           "  if (r.deleteKey(\"HKLM\", \""
                        << key
                        << "\") != 0) return 1001;\n"
                           "  return 0;\n"
                           "}\n";
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  EXPECT_EQ(WindowsNode::Command(&host, "script " + write.string()), "script 3")
      << "three values enumerated back";
  // Read before the second script runs, as that one deletes the key.
  const std::string written = win_node::ReadBytes(node.World() / "registry");
  // DWORD 3; "backup" and "one", "two" in UTF-16 with their terminators.
  EXPECT_EQ(KeyValues(written, "HKEY_LOCAL_MACHINE\\\\" + key),
            "value=4\\t03000000\\tcount\n"
            "value=1\\t6200610063006b00750070000000\\tname\n"
            "value=7\\t6f006e0065000000740077006f0000000000\\tlist\n")
      << written;
  EXPECT_EQ(WindowsNode::Command(&host, "script " + remove.string()), "script 0");
  EXPECT_EQ(
      KeyValues(win_node::ReadBytes(node.World() / "registry"), "HKEY_LOCAL_MACHINE\\\\" + key),
      "");
  // The empty result above would also fit a key left in place without values; this looks for the
  // end of its path line instead.
  EXPECT_EQ(win_node::ReadBytes(node.World() / "registry").find("\\Test\n"), std::string::npos)
      << "the key is gone";

  // MD5 comes first, then SHA-1, 32 and 40 digits around a dash. The test hashes its own copy in
  // memory, so a chunk lost or read twice by the node would change both.
  EXPECT_EQ(WindowsNode::Command(&host, "digest C:\\big.bin"),
            "digest " + Hex(EVP_md5(), bytes) + "-" + Hex(EVP_sha1(), bytes));
  // 2 is the Windows error for a file not found.
  EXPECT_EQ(WindowsNode::Command(&host, "digest C:\\missing.bin"), "digest failed 2");
  node.Stop(&host);
}

// The node logs in to the catalog over loopback and reads the root through a pinned view; the
// step leaves none of its catalog contexts and views allocated, and the catalog, once stopped,
// traced no view or cursor that a logout, a connection's end or the stop had to release.
class WindowsCatalogViewTest : public catalog_client::CatalogClientTest {
 protected:
  // The base's teardown goes first, so that what the catalog traces while stopping is searched
  // too.
  void TearDown() override {
    CatalogClientTest::TearDown();
    // Comparing with an empty list, rather than testing a count, prints the offending lines on
    // failure.
    EXPECT_EQ(catalog_.Matching("released with its connection's login"),
              std::vector<std::string>{});
    EXPECT_EQ(catalog_.Matching("not released"), std::vector<std::string>{});
  }
};

TEST_F(WindowsCatalogViewTest, TheNodeReadsTheRootThroughAPinnedViewAndLeavesNoHandle) {
  const std::vector<catalog_client::Line> first = Run({catalog_client::FirstAdminLogin()});
  // The size is asserted before the first line is indexed.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].status, 0u);
  // This node gets the port of the running catalog, not a free one as in the tests above.
  WindowsNode node(catalog_.port(), "[Application]\n");
  Process host;
  ASSERT_NO_FATAL_FAILURE(node.Start(&host));
  const std::string login = std::string("view admin ") + catalog_client::kAdminPassword;
  const std::string answer = WindowsNode::Command(&host, login);
  EXPECT_TRUE(answer.starts_with("view 0 ")) << answer;
  EXPECT_TRUE(answer.ends_with(" 0")) << "no handle left: " << answer;
  // With an empty name the answer would be exactly the 9 characters of "view 0  0", so anything
  // longer holds a name.
  EXPECT_GT(answer.size(), std::string("view 0  0").size()) << "the root has a name: " << answer;
  // The same answer again also means the last number is still 0, so handles do not pile up from
  // round to round.
  EXPECT_EQ(WindowsNode::Command(&host, login), answer) << "a second round alike";
  // A wrong password must still bring a view answer, only with a status other than 0; the two
  // checks together tell a refusal from a host that gave no proper reply.
  EXPECT_TRUE(WindowsNode::Command(&host, "view admin wrong").starts_with("view "));
  EXPECT_FALSE(WindowsNode::Command(&host, "view admin wrong").starts_with("view 0 "));
  node.Stop(&host);
}

}  // namespace
