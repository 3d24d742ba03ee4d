// The whole node of the media end-to-end tests: krlinsdr from the tree scripts/lay-tree makes
// (its own catalog server, the device controller and the virtual library "lib1"), the library
// made before the first start in the test's geometry with its ports emptied, so that only the
// slots hold cartridges, and krsysmedia clients over TCP that run the test's steps. The
// library's inventory shows where each cartridge went.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library_inventory.h"
#include "node_fixture.h"

namespace media_fixture {

namespace fs = std::filesystem;
using library_inventory::Empty;
using library_inventory::kFirstPort;
using library_inventory::kFirstSlot;
using node_fixture::Line;
using node_fixture::Split;

constexpr char kLibrary[] = "lib1";

// The library's drives, slots and ports, and the size of its cartridges (0: the library's
// own default).
struct Geometry {
  uint32_t drives;
  uint32_t slots;
  uint32_t ports;
  uint32_t capacityMiB;
};

class MediaNodeTest : public node_fixture::NodeTest {
 protected:
  explicit MediaNodeTest(const Geometry& geometry) : geometry_(geometry) {}

  void BeforeLayTree() override {
    const fs::path profile = tree_ / "config" / "krconfig.ini";
    fs::create_directories(profile.parent_path());
    const mode_t old = umask(077);
    std::ofstream(profile) << "[" << kLibrary << "]\nvirtualTapeDrives=" << geometry_.drives
                           << "\nvirtualStorageSlots=" << geometry_.slots << "\n";
    umask(old);
  }

  // The library's files, from a client of its own port before the node listens on the node's.
  void BeforeStart() override {
    std::string make = "make:" + (tree_ / "d2d" / kLibrary).string() + ":" +
                       std::to_string(geometry_.drives) + ":" + std::to_string(geometry_.slots) +
                       ":" + std::to_string(geometry_.ports);
    if (geometry_.capacityMiB != 0) make += ":" + std::to_string(geometry_.capacityMiB);
    const std::vector<Line> made = RunClient("krsysmedia", kernel_tree::FreePort(), {make});
    ASSERT_EQ(made.size(), 1u) << Describe(made);
    ASSERT_EQ(made[0].status, 0u) << Describe(made);
    // A new library's ports hold cartridges as its slots do; they are taken out, as an
    // operator's emptying of the ports leaves them.
    for (uint32_t p = 0; p < geometry_.ports; ++p) {
      ASSERT_TRUE(library_inventory::Clear(Inventory(), kFirstPort + p)) << Inventory();
    }
  }

  // Every slot holds a cartridge and every port none, and the catalog has the library's drives
  // ready.
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    for (uint32_t s = 0; s < geometry_.slots; ++s) {
      cartridges_.push_back(Cartridge(kFirstSlot + s));
      ASSERT_FALSE(Empty(cartridges_.back())) << "a new library's slot " << s << " is empty";
    }
    for (uint32_t p = 0; p < geometry_.ports; ++p) ASSERT_TRUE(Empty(Cartridge(kFirstPort + p)));
    const std::vector<Line> ready = Media(
        {"library:" + std::string(kLibrary) + ":" + std::to_string(geometry_.drives), "init"});
    ASSERT_EQ(ready.size(), 3u) << Describe(ready);
    ASSERT_EQ(ready[1].status, 0u) << Describe(ready);
    ASSERT_EQ(ready[1].value, std::to_string(geometry_.drives));
    ASSERT_EQ(ready[2].status, 0u) << Describe(ready);
  }

  // The steps as the user, logged in first (the administrator unless named).
  std::vector<Line> Media(std::vector<std::string> steps, const std::string& user = "",
                          const std::string& password = "") {
    steps.insert(steps.begin(),
                 user.empty() ? "login:admin:" + password_ : "login:" + user + ":" + password);
    std::vector<Line> lines = RunClient("krsysmedia", port_, steps);
    EXPECT_FALSE(lines.empty() || lines[0].status != 0) << "the login: " << Describe(lines);
    return lines;
  }

  // The items of a listing step ("COUNT|ITEM|..."), the count left out.
  std::vector<std::string> Listed(const std::string& step) {
    const std::vector<Line> lines = Media({step});
    if (lines.size() != 2 || lines[1].status != 0) {
      ADD_FAILURE() << Describe(lines);
      return {};
    }
    std::vector<std::string> items = Split(lines[1].value, '|');
    items.erase(items.begin());
    return items;
  }

  fs::path Inventory() const { return library_inventory::Inventory(tree_ / "d2d" / kLibrary); }
  std::string Cartridge(uint32_t element) const {
    return library_inventory::Cartridge(Inventory(), element);
  }
  uint64_t EndOfData(uint32_t element) const {
    return library_inventory::EndOfData(Inventory(), element);
  }

  const Geometry geometry_;
  // The cartridges the slots held at the start, in slot order.
  std::vector<std::string> cartridges_;
};

}  // namespace media_fixture
