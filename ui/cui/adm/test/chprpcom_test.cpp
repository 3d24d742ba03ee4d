// The communication page: a ping fills the count and the round trip and stops on Enter; a
// transfer shows blocks, the rate and megabytes per minute and passes the chosen switch and
// type; a connection that cannot be opened shows its status and the start text comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_standin.h"
#include "page_fixture.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kCommunication = 0x40010904;
constexpr uint32_t kUnreachable = 1037;

class CommunicationTest : public page_fixture::PageTest {
 protected:
  void TearDown() override {
    link_standin::Reset();
    PageTest::TearDown();
  }
  // The screen as the page showed it at the last step.
  std::string Edit(std::vector<cad_fixture::Step> steps) {
    void* page = nullptr;
    EXPECT_EQ(PrvCreatePage(view_, &object_, kCommunication, nullptr, CAD_PAGE_SHEET, &page),
              SVC_OK);
    if (page == nullptr) return "";
    Play(std::move(steps));
    EXPECT_EQ(WinEditForm(static_cast<UsrForm*>(page)->form), SVC_OK);
    ExpectPlayed();
    const std::string shown = seen_.empty() ? "" : seen_.back();
    EXPECT_EQ(PrvDestroyPage(view_, &object_, kCommunication, 1, page), SVC_OK);
    return shown;
  }
  static bool Holds(const std::string& screen, const std::string& prompt,
                    const std::string& value) {
    const size_t at = screen.find(prompt);
    return at != std::string::npos && screen.compare(at + 29, value.size() + 1, value + " ") == 0;
  }
};

TEST_F(CommunicationTest, APingFillsCountAndTimeAndStopsOnEnter) {
  link_standin::Report({{0, 12}, {1, 34}, {2, 56}}, 0);
  // Enter starts the test; the Enter typed while it runs stops it after the first ping.
  const std::string screen =
      Edit({{"Ping test:", {WIN_KEY_ENTER, WIN_KEY_ENTER}}, {"Ping test:", {WIN_KEY_F10}}});
  EXPECT_EQ(link_standin::Callbacks(), 1u);
  EXPECT_TRUE(Holds(screen, "Pings:", "0")) << screen;
  EXPECT_TRUE(Holds(screen, "Round trip (ms):", "12")) << screen;
  EXPECT_TRUE(Holds(screen, "Ping test:", Message(0xB0368))) << screen;
  EXPECT_EQ(link_standin::OpenConnections(), 0u);
}

TEST_F(CommunicationTest, AnUnreachableHostShowsItsStatusAndTheStartTextComesBack) {
  link_standin::Answer(kUnreachable);
  link_standin::Report({{0, 12}}, 0);
  const std::string screen = Edit({{"Ping test:", {WIN_KEY_ENTER}},
                                   {std::to_string(kUnreachable), {WIN_KEY_ESCAPE}},
                                   {Message(0xB0368), {WIN_KEY_F10}}});
  EXPECT_EQ(link_standin::Callbacks(), 0u);
  EXPECT_TRUE(Holds(screen, "Ping test:", Message(0xB0368))) << screen;
  EXPECT_FALSE(Holds(screen, "Pings:", "0")) << screen;
}

TEST_F(CommunicationTest, ATransferShowsBlocksRateAndMegabytesPerMinute) {
  const struct {
    uint32_t rate;
    const char* perMinute;
  } cases[] = {{1024, "60"}, {1000, "58"}, {0, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    link_standin::Reset();
    link_standin::Report({{7, c.rate}}, 0);
    // From the ping start past the type and the switch; the results are read-only.
    std::vector<uint32_t> keys(3, WIN_KEY_DOWN);
    keys.push_back(WIN_KEY_ENTER);
    const std::string screen = Edit({{"Transfer test:", keys}, {"Transfer test:", {WIN_KEY_F10}}});
    EXPECT_EQ(link_standin::Callbacks(), 1u);
    EXPECT_TRUE(Holds(screen, "Blocks:", "7")) << screen;
    EXPECT_TRUE(Holds(screen, "Throughput (kB/s):", std::to_string(c.rate))) << screen;
    EXPECT_TRUE(Holds(screen, "Throughput (MB/min):", c.perMinute)) << screen;
    EXPECT_EQ(link_standin::TransferSwitch(), 0u);
    EXPECT_EQ(link_standin::TransferType(), 0u);
  }
}

}  // namespace
