// The default installation directory and the product's installation root, read from the
// world's registry: the fallbacks where the registry holds nothing, and paths whole or none.
#include <gtest/gtest.h>

#include <string>

#include "catalog_world.h"
#include "sup/environment.h"
#include "sup/macro.h"
#include "sup/osdwin.h"
#include "w32sim/registry.h"

// As "sup/osd.h" declares it.
extern "C" uint32_t OsdGetInsRootPath(char* path, uint32_t size);

namespace {

// Each test walks a table of registries, opening a fresh world per case and closing it before the
// next, so no case sees another's keys. KeyWithString writes a key as the world's text, and an
// empty string stands for a registry without it. Product names come from this macro expansion,
// done in place in the buffer, so the expected paths follow the product's own settings. The text
// must be shorter than the buffer, since copy adds no terminator.
std::string Expanded(const std::string& text) {
  char buffer[512];
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  EXPECT_EQ(SvcExpandString(sizeof buffer, buffer), 0u);
  return buffer;
}

// A key of the world's registry beneath HKEY_LOCAL_MACHINE with one string value.
std::string KeyWithString(const std::string& path, const std::string& name,
                          const std::string& text) {
  std::string hex;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : text + '\0') {
    // The value is stored as UTF-16 little-endian hex, low byte first: 'E' (0x45) becomes 4500,
    // and the appended terminator 0000. This holds for ASCII text only.
    hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
  }
  // The world's text has its own escapes, so backslashes in the path arrive doubled and \t is
  // written as two characters.
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + path + "\nvalue=1\\t" + hex + "\\t" + name + "\n";
}

using InstallPathTest = CatalogWorldFixture;

TEST_F(InstallPathTest, TheDefaultDirectoryIsTheProgramsFolderOrItsFallbackWithTheProductFolder) {
  const std::string product = Expanded("\\$mfgDir$\\$productDir$");
  // The two separators alone make 2, so a greater size proves that at least one name expanded to
  // something.
  ASSERT_GT(product.size(), 2u);
  const struct {
    std::string registry;
    std::string expected;
  } cases[] = {
      {KeyWithString("SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion", "ProgramFilesDir",
                     "D:\\Apps"),
       "D:\\Apps" + product},
      {KeyWithString("SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion", "Other", "D:\\Apps"),
       "C:\\Program Files" + product},
      {"", "C:\\Program Files" + product},
  };
  for (const auto& c : cases) {
    Open({{"registry", c.registry}});
    char buffer[256] = "x";
    EXPECT_EQ(OsdGetDefaultInstallDirectory(sizeof buffer, buffer), 0u);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The size counts the terminator: exactly that many bytes succeed, one fewer gives 123 and
    // empties the path left by the call before.
    const auto whole = static_cast<uint32_t>(c.expected.size() + 1);
    EXPECT_EQ(OsdGetDefaultInstallDirectory(whole, buffer), 0u);
    EXPECT_EQ(OsdGetDefaultInstallDirectory(whole - 1, buffer), 123u);
    EXPECT_STREQ(buffer, "");
    W32SimCloseWorld();
  }
}

TEST_F(InstallPathTest, TheRootPathComesFromTheProductsKeyWithABackslashOr64) {
  const std::string key = Expanded("Software\\\\$mfgRegistry$\\\\$productRegistry$");
  // "E:\KR" needs 6 bytes with its terminator and 7 with the added backslash, hence the different
  // statuses at 7, 6 and 5.
  const struct {
    std::string registry;
    uint32_t size;
    uint32_t status;
    const char* expected;
  } cases[] = {
      {KeyWithString(key, "RootPath", "E:\\KR"), 64, 0, "E:\\KR\\"},
      {KeyWithString(key, "RootPath", "E:\\KR"), 7, 0, "E:\\KR\\"},
      {KeyWithString(key, "RootPath", "E:\\KR"), 6, 123, ""},  // the backslash does not fit
      {KeyWithString(key, "RootPath", "E:\\KR"), 5, 64, ""},   // nor the value itself
      {KeyWithString(key, "Version", "7"), 64, 64, ""},
      {"", 64, 64, ""},
  };
  for (const auto& c : cases) {
    Open({{"registry", c.registry}});
    char buffer[64] = "x";
    EXPECT_EQ(OsdGetInsRootPath(buffer, c.size), c.status) << c.size;
    EXPECT_STREQ(buffer, c.expected) << c.size;
    // Checked while the world is still open, so a key left open on a failing path shows too.
    EXPECT_EQ(W32SimOpenKeyCount(), 0u);
    W32SimCloseWorld();
  }
}

}  // namespace
