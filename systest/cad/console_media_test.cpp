// The node's virtual library in the console: after a backup run its cartridge list shows the
// cartridge the run wrote, and the list's keys mark, export and import it again, each change
// seen on the screen and in the device controller's own list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "standin.h"

namespace {

using console_fixture::ConsoleTest;
namespace fs = std::filesystem;

constexpr char kLibrary[] = "lib1";

class ConsoleMediaTest : public ConsoleTest {
 protected:
  // The device controller's list of the library's cartridges: "COUNT|NAME/GUID/SLOT|...".
  std::string Cartridges() {
    const std::vector<node_fixture::Line> lines =
        RunClient("krsysdcs", port_, AsAdministrator({std::string("vtcs:") + kLibrary}));
    EXPECT_EQ(lines.size(), 2u) << Describe(lines);
    if (lines.size() != 2u) return "";
    EXPECT_EQ(lines[1].status, 0u) << Describe(lines);
    return lines[1].value;
  }
};

// The slot the device controller reports for a cartridge that is out of the library.
constexpr char kOutOfLibrary[] = "4294967295";

TEST_F(ConsoleMediaTest, TheCartridgeListMarksExportsAndImportsTheCartridgeOfTheRun) {
  // The fixture's run wrote one cartridge, in a slot of the library.
  const std::string before = Cartridges();
  const std::string prefix = "1|Daily - Media/";
  ASSERT_EQ(before.rfind(prefix, 0), 0u) << before;
  const size_t slotAt = before.rfind('/');
  ASSERT_NE(slotAt, std::string::npos) << before;
  const std::string cartridge = before.substr(0, slotAt + 1);
  ASSERT_NE(before.substr(slotAt + 1), kOutOfLibrary) << before;

  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Name pattern:", kLibrary));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_NO_FATAL_FAILURE(On(std::string("│ ") + kLibrary + " ", {"F2"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│Properties ", "P"));
  ASSERT_TRUE(Keys({"Enter"}));
  // Every page of the library opens: no error box comes before its first page, and the policy
  // page is the configuration page's neighbour.
  ASSERT_TRUE(ShowsText("Virtual cartridges:")) << Screen();
  EXPECT_FALSE(pane_->Shows("Error ", std::chrono::seconds(0))) << Screen();
  ASSERT_TRUE(Keys({"Right"}));
  ASSERT_TRUE(ShowsText("Limit the capacity of cartridges:")) << Screen();
  EXPECT_FALSE(pane_->Shows("Error ", std::chrono::seconds(0))) << Screen();
  ASSERT_TRUE(Keys({"Left"}));
  // The link to the list is the page's last field, Up from the first.
  ASSERT_NO_FATAL_FAILURE(On("Virtual cartridges:", {"Up", "Enter"}));
  ASSERT_TRUE(ShowsText("Virtual cartridges of " + std::string(kLibrary))) << Screen();
  ASSERT_NO_FATAL_FAILURE(On("│Daily - Media  1 blocks, slot ", {"s"}));
  ASSERT_TRUE(ShowsText("s=Unmark")) << Screen();
  ASSERT_NO_FATAL_FAILURE(On("e=Export", {"e"}));
  ASSERT_NO_FATAL_FAILURE(On("Export the marked cartridges from the library?", {"Up", "Enter"}));
  ASSERT_TRUE(ShowsText("│Daily - Media  1 blocks, exported ")) << Screen();
  // Still marked: it may be imported now, no longer exported.
  ASSERT_TRUE(ShowsText("i=Import")) << Screen();
  EXPECT_FALSE(pane_->Shows("e=Export", std::chrono::seconds(0))) << Screen();

  // The list holds the loader while it is open; the client reads it once the list is closed.
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(ShowsText("Enter=View")) << Screen();
  EXPECT_EQ(Cartridges(), cartridge + kOutOfLibrary);

  // Open again: the exported cartridge is marked anew and imported.
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On("│Daily - Media  1 blocks, exported ", {"s"}));
  ASSERT_NO_FATAL_FAILURE(On("i=Import", {"i"}));
  ASSERT_NO_FATAL_FAILURE(On("Import the marked cartridges into the library?", {"Up", "Enter"}));
  ASSERT_TRUE(ShowsText("│Daily - Media  1 blocks, slot ")) << Screen();
  ASSERT_TRUE(ShowsText("in the library")) << Screen();
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(ShowsText("Enter=View")) << Screen();
  EXPECT_EQ(Cartridges(), before);

  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

// A slot of the library opens on its cartridge policy page, every prompt whole beside its
// value and no error box before it.
TEST_F(ConsoleMediaTest, ASlotsPropertiesShowItsCartridgePolicy) {
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Name pattern:", kLibrary));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_NO_FATAL_FAILURE(On(std::string("│ ") + kLibrary + " ", {"+", "Down"}));
  ASSERT_NO_FATAL_FAILURE(On("└─Storage Slots", {"Down", "+", "Down"}));
  ASSERT_NO_FATAL_FAILURE(On("Slot 1", {"F2"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│Properties ", "P"));
  ASSERT_TRUE(Keys({"Enter"}));
  ASSERT_TRUE(ShowsText("│ Virtual Cartridge Policy │")) << Screen();
  EXPECT_FALSE(pane_->Shows("Error ", std::chrono::seconds(0))) << Screen();
  for (const char* prompt :
       {"The cartridge's own policy holds: ", "Limit the cartridge's capacity: ",
        "Capacity limit: ", "Copy policy: ", "Migrate policy: ", "Secure erase policy: "})
    EXPECT_TRUE(pane_->Shows(prompt, std::chrono::seconds(0))) << prompt << "\n" << Screen();
  ASSERT_TRUE(Keys({"Escape"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

// The node's recovery image service is the tests' stand-in: the image it opens is a valid one
// of the size the test scripts, and the wizard writes its data into the test's folder.
class ConsoleImageTest : public ConsoleTest {
 protected:
  void BeforeStart() override { AddModule("libkrlinzdr.so", "sup.zdr=drm,zdr"); }
};

// The handle the stand-in answers the image's open with (hex), and the image's size.
constexpr char kImageHandle[] = "e00010000000011";
constexpr uint32_t kImageSize = 100000;

TEST_F(ConsoleImageTest, TheRecoveryDiscWizardWritesTheNodesImageIntoAFile) {
  const std::vector<node_fixture::Line> scripted =
      RunClient("krsysdcs", port_,
                AsAdministrator({"imageopen:" + std::to_string(port_) + ":" + kImageHandle + ":" +
                                 std::to_string(kImageSize)}));
  ASSERT_EQ(scripted.size(), 2u) << Describe(scripted);
  ASSERT_EQ(scripted[1].status, 0u) << Describe(scripted);
  const fs::path file = folder_.path() / "recovery.img";

  ASSERT_NO_FATAL_FAILURE(LogIn());
  // The node's machine, below the network container.
  ASSERT_TRUE(Keys({"F4"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Name pattern:", console_fixture::Machine()));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_NO_FATAL_FAILURE(On("  └─" + console_fixture::Machine(), {"F2"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("│Disaster Recovery", "D"));
  ASSERT_TRUE(Keys({"Enter"}));
  // The machine page: the pane's root, then the machine below it.
  ASSERT_NO_FATAL_FAILURE(On("Recovery Disc: Machine", {"Down", "F10"}));
  // The device page: an image file instead of a disc, named in the test's folder.
  ASSERT_NO_FATAL_FAILURE(
      On("No  Write an image file instead of recording a disc", {"Tab", "Enter", "Up", "Enter"}));
  ASSERT_NO_FATAL_FAILURE(TypedOn("Image file:", file.string()));
  ASSERT_TRUE(Keys({"F10"}));
  ASSERT_NO_FATAL_FAILURE(
      On("Writes the recovery image of " + console_fixture::Machine(), {"Enter"}));
  ASSERT_NO_FATAL_FAILURE(On("Recovery image file written", {"F10"}));
  ASSERT_TRUE(ShowsText("F10=Choose")) << Screen();

  // The file holds the image's data: everything after its header, byte for byte.
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  std::vector<uint8_t> expected;
  for (uint64_t at = DTB_IMAGE_HEADER_BYTES; at < kImageSize; ++at)
    expected.push_back(ZsdImageByteOf(kImageSize, at));
  ASSERT_EQ(written.size(), expected.size());
  const auto differs = std::mismatch(written.begin(), written.end(), expected.begin());
  EXPECT_EQ(differs.first, written.end())
      << "the file differs from the image's data at " << (differs.first - written.begin());
  ASSERT_NO_FATAL_FAILURE(Leave());
  StopNodeLeavingNothing();
}

}  // namespace
