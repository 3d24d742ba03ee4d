// Objects over real processes: a user with rights on one folder fills a container with ten
// thousand children, walks them, keeps a property, renames and updates the container and runs
// a filter query; a user without rights sees none of it; a restart keeps all of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog_client.h"

namespace {

using catalog_client::Line;

constexpr char kSecurity[] = "00001002-00000000-00000000-ffff0003";
constexpr char kAdminPassword[] = "Adm1n-first";
constexpr char kPasswordA[] = "A-secret-1";
constexpr char kPasswordB[] = "B-secret-2";
constexpr char kProperty[] = "10042";
constexpr char kChildren[] = "10000";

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

TEST_F(CatalogObjectsTest, DISABLED_TenThousandChildrenReadBackTheSameAfterARestartAndStayHidden) {
  // Users A and B; A gets every right on one folder, B none.
  const std::vector<Line> admin =
      Run({std::string("login:admin::") + kAdminPassword, "detach", "add:root:270:Area",
           std::string("add:") + kSecurity + ":271:A", std::string("password:@3::") + kPasswordA,
           std::string("add:") + kSecurity + ":271:B", std::string("password:@5::") + kPasswordB,
           "grant:@3:@2:3f"});
  ASSERT_EQ(admin.size(), 8u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : admin) ASSERT_EQ(line.status, 0u) << line.step;
  const std::string area = admin[2].value;

  // Child-12, Child-120 to 129 and Child-1200 to 1299 match the query's wildcard.
  const std::string container = area;
  const std::vector<Line> a =
      Run({std::string("login:A:") + kPasswordA, "detach", "get:" + container,
           "children:" + container + ":" + kChildren, "walk:" + container,
           "put:" + container + ":" + kProperty + ":kept-text",
           "getp:" + container + ":" + kProperty, "rename:" + container + ":Renamed-container",
           "update:" + container, "show:" + container, "filter:Child-12*", "walk:" + container});
  ASSERT_EQ(a.size(), 12u) << testing::PrintToString(catalog_.Matching("Dtb:"));
  for (const Line& line : a) EXPECT_EQ(line.status, 0u) << line.step;
  EXPECT_EQ(a[3].value, kChildren);
  EXPECT_EQ(Count(a[4].value), kChildren);
  EXPECT_EQ(a[6].value, "kept-text");
  EXPECT_EQ(a[9].value, "Renamed-container/4000/0") << "the update changes the audit flag only";
  EXPECT_NE(a[10].value, "0") << "the query saw the container of the matches";
  EXPECT_EQ(Walked(a[11].value), Walked(a[4].value));
  EXPECT_EQ(Shown(a[11].value), "111");

  // B: the area, the container, its children and its property are all refused.
  const std::vector<Line> b =
      Run({std::string("login:B:") + kPasswordB, "detach", "get:" + area, "get:" + container,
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
  EXPECT_EQ(Walked(again[2].value), Walked(a[4].value));
  EXPECT_EQ(again[3].value, "kept-text");
  EXPECT_EQ(again[4].value, a[9].value);
}

}  // namespace
