// Objects over real processes: a user fills a folder of its own with ten thousand children,
// walks them, keeps a property, renames and updates the folder and runs a filter query; a user
// without rights sees none of it; a restart keeps all of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::FirstAdminLogin;
using catalog_client::Line;

constexpr char kPasswordA[] = "A-secret-1";
constexpr char kPasswordB[] = "B-secret-2";
constexpr char kProperty[] = "10042";
constexpr uint32_t kChildren = 10000;
// The adds go in steps, so that every step ends within the test's bound even on a busy machine.
constexpr uint32_t kChildrenPerStep = 1000;

using CatalogObjectsTest = catalog_client::CatalogClientTest;

// A walk's count and digest, without the count of children the view's filter showed.
std::string Walked(const std::string& value) {
  return value.substr(0, value.rfind('/'));
}

std::string Shown(const std::string& value) {
  return value.substr(value.rfind('/') + 1);
}

std::string Count(const std::string& value) {
  return value.substr(0, value.find('/'));
}

TEST_F(CatalogObjectsTest, TenThousandChildrenReadBackTheSameAfterARestartAndStayHidden) {
  // Users A and B, each with the container of its own that a new user gets; A's is found.
  const std::vector<Line> admin = Run(
      {FirstAdminLogin(), "detach", "add:security:271:A", std::string("password:@2::") + kPasswordA,
       "add:security:271:B", std::string("password:@4::") + kPasswordB, "find:home:A:0"});
  ASSERT_EQ(admin.size(), 7u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : admin) ASSERT_EQ(line.status, 0u) << line.step;
  const std::string home = admin[6].value;

  // A fills a folder of its own and keeps another beside it. Child-12, Child-120 to 129 and
  // Child-1200 to 1299 match the query's wildcard: after the query the filled folder shows as
  // their ancestor, the other folder not at all. The update sets the audit flag, switches the
  // hidden flag and changes the attributes: a client changes the attributes and, of the flags,
  // only the audit flag.
  std::vector<std::string> steps = {std::string("login:A:") + kPasswordA, "detach",
                                    "add:" + home + ":320:Area", "add:" + home + ":320:Aside"};
  for (uint32_t first = 0; first < kChildren; first += kChildrenPerStep)
    steps.push_back("children:@2:" + std::to_string(first) + ":" +
                    std::to_string(kChildrenPerStep));
  const size_t adds = steps.size();
  for (const std::string& step :
       {std::string("walk:@2"), std::string("put:@2:") + kProperty + ":kept-text",
        std::string("getp:@2:") + kProperty, std::string("rename:@2:Renamed-container"),
        std::string("show:@2"), std::string("update:@2"), std::string("show:@2"),
        std::string("filter:Child-12*"), std::string("walk:@2"), std::string("show:@2"),
        std::string("show:@3")})
    steps.push_back(step);
  const std::vector<Line> lines = Run(steps);
  ASSERT_EQ(lines.size(), steps.size()) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : lines) EXPECT_EQ(line.status, 0u) << line.step;
  const std::string container = lines[2].value;
  uint32_t added = 0;
  for (size_t i = 4; i < adds; ++i) added += std::stoul(lines[i].value);
  EXPECT_EQ(added, kChildren);
  const Line* a = lines.data() + adds;
  EXPECT_EQ(Count(a[0].value), std::to_string(kChildren));
  EXPECT_EQ(a[2].value, "kept-text");
  EXPECT_EQ(a[4].value, "Renamed-container/2000000/0");
  EXPECT_EQ(a[6].value, "Renamed-container/2004000/77");
  EXPECT_EQ(Count(a[8].value), "111");
  EXPECT_EQ(Shown(a[8].value), "111");
  EXPECT_EQ(a[9].value, "Renamed-container/2004000/77");
  EXPECT_EQ(a[10].value, "Aside/0/0");

  // B: A's container, the folder, its children and its property are all refused.
  const std::vector<Line> b =
      Run({std::string("login:B:") + kPasswordB, "detach", "get:" + home, "get:" + container,
           "walk:" + container, std::string("getp:") + container + ":" + kProperty,
           "find:root:Child-1*:200"});
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b[0].status, 0u);
  EXPECT_EQ(b[2].status, 1001u);
  EXPECT_EQ(b[3].status, 1001u);
  EXPECT_TRUE(b[4].status == 1001u || Count(b[4].value) == "0") << b[4].status << " " << b[4].value;
  EXPECT_EQ(b[5].status, 1001u);
  EXPECT_NE(b[6].status, 0u) << "no child is found through the tree";

  catalog_.Stop(&service_);
  ASSERT_NO_FATAL_FAILURE(catalog_.Start(&service_));
  const std::vector<Line> again =
      Run({std::string("login:A:") + kPasswordA, "detach", "walk:" + container,
           std::string("getp:") + container + ":" + kProperty, "show:" + container});
  ASSERT_EQ(again.size(), 5u);
  for (const Line& line : again) EXPECT_EQ(line.status, 0u) << line.step;
  EXPECT_EQ(Walked(again[2].value), Walked(a[0].value));
  EXPECT_EQ(again[3].value, "kept-text");
  EXPECT_EQ(again[4].value, a[6].value);
}

}  // namespace
