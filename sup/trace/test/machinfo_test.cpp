// The machine information dump and the computer-model probe over a fixture root, with
// stand-ins for the system's tools on the test's own PATH.
#include "sup/machinfo.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_services.h"
#include "osux_fixture.h"
#include "sup/trace.h"

namespace {

using namespace osux_fixture;

// The dump's titles and section text are looked up under this combined value, its failure messages
// and banner under plain TRACE_CRITICAL.
constexpr uint32_t kContinued = TRACE_CRITICAL | TRACE_CONTINUATION;
const std::string kRule = "+------------------------------------------------------";

// The shebang line and the execute permission together let a plain shell text be started like an
// installed program.
void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

class MachineInfoTest : public OsRootTest {
 protected:
  void SetUp() override {
    KernelServices::Start();
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    setenv("PATH", ((tools_.path()).string() + ":/usr/bin:/bin").c_str(), 1);
    SetRoot(root_.path());
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    OsRootTest::TearDown();
    KernelServices::Stop();
  }

  TempDir root_;
  TempDir tools_;
  std::string oldPath_;
};

// Index of the title block's heading line, or -1.
long FindTitle(const std::vector<std::string>& lines, const std::string& title) {
  // A heading needs a rule on both sides, so the first and last lines cannot match: with three
  // lines only index 1 is tried. Writing the bound as i + 1 keeps an empty list from wrapping the
  // unsigned size.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i] == "| " + title && lines[i - 1] == kRule && lines[i + 1] == kRule) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

TEST_F(MachineInfoTest, WritesEverySectionUnderItsTitleInOrder) {
  // The carriage return must be gone from the dumped line, and the percent sign must come through
  // as text, not act as a format.
  WriteFile(root_.path() / "proc/meminfo", "MemTotal: 100 kB\r\nMemFree: 50% of it\n");
  fs::create_directories(root_.path() / "etc/rc.d/rc3.d");
  // The link's target does not exist; the entry is still expected under its own name, S10x.
  fs::create_symlink("../init.d/x", root_.path() / "etc/rc.d/rc3.d/S10x");
  WriteScript(tools_.path() / "ifconfig", "echo 'lo: flags=73<UP>'\n");
  WriteScript(tools_.path() / "netstat", "echo \"args $*\"\n");
  TraceCapture trace;

  EXPECT_EQ(PrvDumpMachineInfo(), SVC_OK);

  std::vector<std::string> lines = trace.Texts(kContinued);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "");
  const char* titles[] = {"/proc/meminfo",
                          "/proc/cpuinfo",
                          "/etc/rc.d",
                          "ifconfig",
                          "netstat",
                          "/etc/filesystems",
                          "/etc/fstab",
                          "/proc/mounts",
                          "/proc/devices",
                          "/proc/scsi",
                          "/proc/scsi/sg/device_strs",
                          "/proc/scsi/sg/version",
                          "/proc/partitions",
                          "/proc/modules",
                          "/proc/cmdline",
                          "/boot/grub/menu.lst"};
  // Starting at -1 makes FindTitle's "not found" fail the first comparison too, since -1 is not
  // greater than -1.
  long previous = -1;
  for (const char* title : titles) {
    long at = FindTitle(lines, title);
    EXPECT_GT(at, previous) << title;
    EXPECT_EQ(lines[at - 2], "") << title;
    previous = at;
  }
  long memory = FindTitle(lines, "/proc/meminfo");
  // Counted from the heading at index n, a block has a blank line at n - 2, rules at n - 1 and n +
  // 1, and its first body line at n + 2.
  EXPECT_EQ(lines[memory + 2], "MemTotal: 100 kB");
  EXPECT_EQ(lines[memory + 3], "MemFree: 50% of it");
  long services = FindTitle(lines, "/etc/rc.d");
  const std::vector<std::string> serviceLines = {
      "/etc/rc.d/rc0.d", "/etc/rc.d/rc1.d", "/etc/rc.d/rc2.d", "/etc/rc.d/rc3.d", "S10x",
      "/etc/rc.d/rc4.d", "/etc/rc.d/rc5.d", "/etc/rc.d/rc6.d", "/etc/rc.d/rcS.d"};
  // All eight run-level folders are expected although only rc3.d was created, with the entry S10x
  // directly after its own folder.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + services + 2,
                                     lines.begin() + services + 2 + serviceLines.size()),
            serviceLines);
  EXPECT_EQ(lines[FindTitle(lines, "ifconfig") + 2], "lo: flags=73<UP>");
  EXPECT_EQ(lines[FindTitle(lines, "netstat") + 2], "args -t -a");
  EXPECT_EQ(lines.back(), kRule);  // the missing boot menu leaves only its title

  std::vector<std::string> critical = trace.Texts(TRACE_CRITICAL);
  EXPECT_NE(std::find(critical.begin(), critical.end(),
                      "Osd: Failed to open /boot/grub/menu.lst: errno = 2"),
            critical.end());
  EXPECT_EQ(critical.back(), "------------Computer configuration------------");
}

// One firmware text and product file with the names that must come out of them. The name becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct ModelCase {
  const char* name;
  std::string firmware;   // output of the reader; empty: no reader
  std::string appliance;  // first lines of the product file; empty: none
  const char* manufacturer;
  const char* model;
  bool started;
};

class ModelTest : public MachineInfoTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, ReadsTheSystemInformationBlock) {
  const ModelCase& c = GetParam();
  if (!c.firmware.empty()) {
    // Quoting END stops the shell from expanding the firmware text. That text has to end with a
    // line break, or the closing END would not stand on a line of its own.
    WriteScript(root_.path() / "usr/sbin/dmidecode", "cat <<'END'\n" + c.firmware + "END\n");
  }
  if (!c.appliance.empty()) WriteFile(root_.path() / "etc/marlov/product", c.appliance);
  uint32_t status = PrvGetComputerModel();
  EXPECT_EQ(status == SVC_OK, c.started) << status;
  EXPECT_STREQ(PrvGetComputerManufacturer(), c.manufacturer);
  EXPECT_STREQ(PrvGetComputerModelName(), c.model);
}

// These values stand under another heading than "System Information", so a probe that ignored
// headings would return "Bios Maker".
const std::string kBios =
    "BIOS Information\n\tManufacturer: Bios Maker\n\tProduct Name: Bios Board\n";

// "Ordered" trims the blanks around "Zq Corp" and ignores the later manufacturer. "ModelFirst"
// shows that the product name ends the search, so the manufacturer after it stays empty. "NoColon"
// passes over the line without a colon and takes the next one. In "Appliance" the product file
// wins over the firmware, and its first line is trimmed to "Box 7".
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelTest,
    ::testing::Values(ModelCase{"Ordered",
                                kBios + "System Information\n\tManufacturer:  Zq Corp \t\n"
                                        "\tProduct Name: Zq 9000\n\tManufacturer: Later\n",
                                "", "Zq Corp", "Zq 9000", true},
                      ModelCase{"ModelFirst",
                                kBios + "System Information\n\tProduct Name: Only Model\n"
                                        "\tManufacturer: Too Late\n",
                                "", "", "Only Model", true},
                      ModelCase{"NoColon",
                                "System Information\n\tProduct Name\n\tProduct Name: Real\n", "",
                                "", "Real", true},
                      ModelCase{"Appliance",
                                "System Information\n\tManufacturer: A\n\tProduct Name: B\n",
                                "  Box 7 \nsecond\n", "Marlov NetWorks", "Box 7", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
