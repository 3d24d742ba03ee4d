// The console installer's screens run as the installer runs them: a script calls the kit's
// member table in a running kernel, the window library draws on the memory screen driver, and
// the keys a test scripts wait in the driver. A hot key and a builtin of the test's own take
// pictures of the screen, while a screen waits and between builtins.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "cui/keys.h"
#include "cui/screen.h"
#include "host_script.h"
#include "ins/module.h"
#include "memory_driver.h"
#include "scr/hostcall.h"
#include "sup/message.h"
#include "sup/status.h"

namespace screens_fixture {

namespace fs = std::filesystem;
using Kept = std::vector<std::string>;
using Shot = std::vector<std::string>;

// A key no screen uses: pressed, it takes a picture of the screen and waits on.
constexpr uint32_t kSnapKey = WIN_KEY_F20;

inline std::vector<Shot>& Shots() {
  static std::vector<Shot> shots;
  return shots;
}

inline uint32_t TakeShot(uint32_t) {
  memory_driver::Screen& screen = memory_driver::Current();
  Shot shot;
  for (uint32_t row = 0; row < screen.rows; ++row) shot.push_back(screen.Row(row));
  Shots().push_back(std::move(shot));
  return SVC_OK;
}

inline uint32_t SnapBuiltin(_tagSCR_CONTEXT*, void*) {
  return TakeShot(0);
}

// Keys that arrive only once the library found none waiting: a box that empties the keyboard
// before it waits reads them.
inline std::deque<uint32_t>& LateKeys() {
  static std::deque<uint32_t> keys;
  return keys;
}

inline uint32_t FeedLateKey(uint32_t) {
  if (LateKeys().empty()) return SVC_OK;
  memory_driver::Current().keys.push_back(LateKeys().front());
  LateKeys().pop_front();
  return SVC_OK;
}

inline uint32_t ArmSnapBuiltin(_tagSCR_CONTEXT*, void*) {
  uint32_t status = WinInstallNullKey(FeedLateKey);
  return status != SVC_OK ? status : WinInstallHotKey(kSnapKey, TakeShot);
}

inline bool Shows(const Shot& shot, const std::string& text) {
  for (const std::string& row : shot) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

// The column at which the text first shows, -1 when it does not.
inline int Column(const Shot& shot, const std::string& text) {
  for (const std::string& row : shot) {
    size_t at = row.find(text);
    if (at != std::string::npos) return static_cast<int>(at);
  }
  return -1;
}

struct Catalog {
  uint32_t group;
  const char* name;
};
constexpr Catalog kCatalogs[] = {{0x0E, "cuiins"}, {0x2A, "cuiwin"}, {0x2B, "xxxkit"}};

class ScreensTest : public host_script::HostScriptTest {
 protected:
  void SetUp() override {
    const fs::path resources = tree_.Program().parent_path() / "resource";
    for (const char* catalog : {"krcuiwin.msg", "krcuiins.msg", "krxxxkit.msg"}) {
      fs::copy_file(catalog_fixture::ProgramDirectory() / catalog, resources / catalog);
    }
    HostScriptTest::SetUp();
    if (HasFatalFailure()) return;
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = 25;
    screen.columns = 80;
    screen.initStatus = 0;
    screen.keys.clear();
    WinUseScreenDriver(memory_driver::Driver());
    Shots().clear();
    // The tests read the texts the screens show, also after a script closed its screens.
    for (const Catalog& catalog : kCatalogs) {
      ASSERT_EQ(SvcLoadMessage(catalog.group, catalog.name), SVC_OK) << catalog.name;
    }
    ASSERT_EQ(SeRegisterModule(&InsModule, InsExterns), SVC_OK);
    members_[0] = SeModuleFunction("snap", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, SnapBuiltin);
    members_[1] = SeModuleFunction("armSnap", SCR_MEMBER_MODULE_ERROR, 0, 0, 0, ArmSnapBuiltin);
    ASSERT_EQ(SeRegisterModule(&screenModule_, members_), SVC_OK);
  }
  void TearDown() override {
    EXPECT_EQ(SeDeregisterModule(&screenModule_), SVC_OK);
    EXPECT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
    WinUseScreenDriver(nullptr);
    for (const Catalog& catalog : kCatalogs) SUP_IGNORE_STATUS(SvcUnloadMessage(catalog.group));
    HostScriptTest::TearDown();
  }

  // The body between the opening and the closing of the user interface, the keys waiting.
  Kept RunScreens(const std::string& body, const std::vector<uint32_t>& keys = {},
                  const std::vector<uint32_t>& lateKeys = {}) {
    memory_driver::Current().keys.assign(keys.begin(), keys.end());
    LateKeys().assign(lateKeys.begin(), lateKeys.end());
    Kept kept = Run("insInitUI(); armSnap();\n" + body + "\ninsDeinitUI();");
    EXPECT_TRUE(memory_driver::Current().keys.empty()) << "keys left over: " << body;
    EXPECT_TRUE(LateKeys().empty()) << "late keys left over: " << body;
    return kept;
  }

  // A script literal of the text.
  static std::string Literal(const std::string& text) { return "\"" + text + "\""; }

  void MarkInstalled() {
    std::ofstream(tree_.Root() / "config" / "krconfig.ini", std::ios::app)
        << "[installControl]\nlastInstallTime=1700000000\n";
  }

 private:
  _tagSCR_MODULE screenModule_ = {{}, "screen", Session, nullptr, 0};
  _tagSCR_MEMBER members_[3] = {};
  static uint32_t Session(_tagSCR_CONTEXT*, uint32_t, void*) { return SVC_OK; }
};

}  // namespace screens_fixture
