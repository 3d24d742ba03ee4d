// The computer's manufacturer and model and the machine report, asked of the world's WMI and,
// for the installed products, of its Uninstall keys: what a stopped service leaves, the
// report's lines as the trace log receives them, and no COM object left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sup/machinfo.h"
#include "trace_int.h"
#include "w32sim/wmi.h"
#include "world_fixture.h"

namespace {

class MachineTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    PrvSetTraceSink(&Sink, this);
  }
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(W32SimComObjectCount(), 0u);
    WorldFixture::TearDown();
  }
  static void Sink(uint32_t traceClass, const char* line, void* context) {
    auto* self = static_cast<MachineTest*>(context);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(traceClass, line);
  }
  std::vector<std::pair<uint32_t, std::string>> Lines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines written under the class `traceClass`, continuation lines with it.
  std::vector<std::string> LinesOf(uint32_t traceClass) {
    std::vector<std::string> found;
    for (const auto& [lineClass, line] : Lines()) {
      if ((lineClass & ~TRACE_CONTINUATION) == traceClass) found.push_back(line);
    }
    return found;
  }

  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

TEST_F(MachineTest, TheModelIsTheLastObjectsThatHasBothTextsThroughTheAnsiCodePage) {
  const struct {
    const char* wmi;
    const char* manufacturer;
    const char* model;
  } cases[] = {
      {"[Win32_ComputerSystem]\nManufacturer=Acme\nModel=Box 9\n", "Acme", "Box 9"},
      {"[Win32_ComputerSystem]\nManufacturer=Acme\nModel=Box 9\n"
       "[Win32_ComputerSystem]\nManufacturer=Other\n",
       "Acme", "Box 9"},
      {"[Win32_ComputerSystem]\nManufacturer=Acme\nModel=Box 9\n"
       "[win32_computersystem]\nmanufacturer=Euro \xE2\x82\xAC\nmodel=Omega \xCE\xA9\n",
       "Euro \xE2\x82\xAC", "Omega ?"},
      {"[Win32_ComputerSystem]\nModel=Lonely\n", "", ""},
      {"[service]\nstate=stopped\n[Win32_ComputerSystem]\nManufacturer=Acme\nModel=Box\n", "", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    if (c.wmi != nullptr) {
      Open({{"wmi", c.wmi}});
    } else {
      std::filesystem::remove(directory_ + "/wmi");
      Open({});
    }
    EXPECT_EQ(PrvGetComputerModel(), 0u);
    EXPECT_STREQ(PrvGetComputerManufacturer(), c.manufacturer);
    EXPECT_STREQ(PrvGetComputerModelName(), c.model);
    W32SimCloseWorld();
  }
  EXPECT_EQ(LinesOf(TRACE_INIT),
            (std::vector<std::string>{"Sup: Could not connect to IWbem server (2147944122)",
                                      "Sup: Could not create IWbem locator (2147746132)"}));
}

TEST_F(MachineTest, TheReportIsOneBlockOfItsSectionsWithTheProductsOfTheUninstallKeys) {
  const std::string longName(140, 'n');
  Open({{"wmi",
         "[Win32_ComputerSystem]\nManufacturer=Acme\nModel=Box 9\n"
         "TotalPhysicalMemory=8589934592\n"
         "[Win32_Processor]\nName=Fast CPU\n[Win32_Processor]\nName=Slow CPU\n"
         "[Win32_Service]\nDisplayName=Spooler\nState=Running\nStartMode=Auto\n"
         "ServiceType=Own Process\nCaption=Print Spooler\n"
         "[Win32_Service]\nDisplayName=" +
             longName + "\nState=Stopped\n"},
        {"registry",
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion"
         "\\\\Uninstall\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion"
         "\\\\Uninstall\\\\App\nvalue=1\\t4100700070000000\\tDisplayName\n"
         "value=1\\t32000000\\tDisplayVersion\nvalue=1\\t4F006B000000\\tComments\n"
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion"
         "\\\\Uninstall\\\\KB123\nvalue=1\\t78000000\\tDisplayVersion\n"}});
  EXPECT_EQ(PrvDumpMachineInfo(), 0u);
  const auto padded = [](const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
  };
  const std::vector<std::string> expected = {
      "------------Computer configuration------------",
      "",
      "HARDWARE INFORMATION",
      "",
      "Manufacturer : Acme",
      "Model        : Box 9",
      "RAM          : 8589934592",
      "",
      "",
      "PROCESSOR INFORMATION",
      "",
      padded("Fast CPU", 60),
      padded("Slow CPU", 60),
      "",
      "",
      "SERVICE INFORMATION",
      "",
      padded("Name", 60) + " " + padded("State", 20) + " " + padded("Start Mode", 20) + " " +
          padded("Service Type", 20) + " Caption",
      "",
      padded("Spooler", 60) + " " + padded("Running", 20) + " " + padded("Auto", 20) + " " +
          padded("Own Process", 20) + " Print Spooler",
      // Cut at 128 bytes, the long name pushes its line's columns to the right.
      std::string(128, 'n') + " " + padded("Stopped", 20) + " " + padded("", 20) + " " +
          padded("", 20) + " ",
      "",
      "",
      "INSTALLED PRODUCTS",
      "",
      padded("Name", 100) + " " + padded("Version", 20) + " Description",
      "",
      padded("App", 100) + " " + padded("2", 20) + " Ok",
      "",
      "",
  };
  const std::vector<std::string> lines = LinesOf(TRACE_CRITICAL);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
}

TEST_F(MachineTest, AReportWithoutTheUninstallKeysSaysSoAndAStoppedServiceWritesNone) {
  Open({{"wmi", "[Win32_Processor]\nName=CPU\n"}});
  EXPECT_EQ(PrvDumpMachineInfo(), 0u);
  const std::vector<std::string> lines = LinesOf(TRACE_CRITICAL);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Failed to query product list");
  W32SimCloseWorld();
  Open({{"wmi", "[service]\nstate=stopped\n"}});
  const size_t before = LinesOf(TRACE_CRITICAL).size();
  EXPECT_EQ(PrvDumpMachineInfo(), 0u);
  EXPECT_EQ(LinesOf(TRACE_CRITICAL).size(), before);
}

}  // namespace
