// The dynamic-disk pack model: its comparisons, its member disks in the order added, a pack
// built from the service's properties, and the refusal of a member index past the count.
#include "sup++/win/kldmpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "world_class_fixture.h"

namespace {

// Tests KLdmPack as a value that can be copied, assigned and compared. Its id, name and flags come
// from a _tagPACK_INFO or from VDS_PACK_PROP, while disk numbers are added afterwards with AddDisk
// and AddDisks. Comparison looks at how many disks there are and not at which, so the tests read
// the members with GetDisk where they matter.
constexpr GUID kId = {0xDD000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xDD}};
constexpr GUID kOther = {0xEE000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xEE}};

class LdmPackTest : public kbase_fixture::ClassLayerTest, public ThrownErrors {};

// The flags are the same in each pack built here, so they cannot explain a difference in the
// comparisons.
KB::KLdmPack Pack(GUID const& id, const char* name, std::vector<unsigned long> const& disks) {
  KB::KLdmPack::_tagPACK_INFO info;
  info.id = id;
  info.name = name;
  info.flags = 3;
  KB::KLdmPack pack(info);
  pack.AddDisks(disks);
  return pack;
}

TEST_F(LdmPackTest, PacksAreEqualByIdNameAndDiskCountAndOrderedByDiskCount) {
  struct Case {
    KB::KLdmPack other;
    bool equal;
  };
  const KB::KLdmPack pack = Pack(kId, "Pack1", {1, 2});
  // Disks 7 and 8 against 1 and 2 still compare equal, since only the count of two is compared.
  // The name is compared with letter case.
  const Case cases[] = {
      {Pack(kId, "Pack1", {7, 8}), true},
      {Pack(kId, "Pack1", {1, 2, 3}), false},
      {Pack(kOther, "Pack1", {1, 2}), false},
      {Pack(kId, "pack1", {1, 2}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack == c.other, c.equal);
    EXPECT_EQ(pack != c.other, !c.equal);
  }
  // One disk sorts before three although kOther is the larger id, so the id does not decide the
  // order.
  EXPECT_TRUE(Pack(kOther, "One", {4}) < Pack(kId, "Three", {1, 2, 3}));
  EXPECT_FALSE(Pack(kId, "Three", {1, 2, 3}) < Pack(kOther, "One", {4}));
}

TEST_F(LdmPackTest, MemberDisksComeBackInTheOrderAddedAndNoIndexPastThem) {
  KB::KLdmPack pack;
  EXPECT_EQ(pack.GetDiskCount(), 0u);
  pack.AddDisks({2, 0});
  pack.AddDisk(1);
  ASSERT_EQ(pack.GetDiskCount(), 3u);
  // Adding {2, 0} and then 1 gives 2, 0, 1: neither sorted nor with the newest first.
  for (unsigned long n = 0; n < 3; ++n) EXPECT_EQ(pack.GetDisk(n), (std::vector{2ul, 0ul, 1ul})[n]);
  // Three disks have the indexes 0 to 2, so 3 is the first one refused.
  ExpectError(Thrown([&] { static_cast<void>(pack.GetDisk(3)); }), KB::TRACE_CRITICAL, 36,
              KB::KErrorBase::KB_ERROR);
  const KB::KLdmPack copy(pack);
  EXPECT_EQ(copy.GetDisk(0), 2u);
  KB::KLdmPack assigned;
  assigned = pack;
  EXPECT_TRUE(assigned == pack);
  // Equality would hold even with other disk numbers, so a member is read to show that assignment
  // copied the list.
  EXPECT_EQ(assigned.GetDisk(2), 1u);
}

TEST_F(LdmPackTest, APackFromTheServicesPropertiesKeepsItsNameInUtf8) {
  // The string is not const because pwszName takes a writable pointer.
  std::u16string name = u"Pack \u00e9\u4e2d";
  VDS_PACK_PROP properties{};
  properties.id = kId;
  properties.pwszName = name.data();
  properties.status = VDS_PS_ONLINE;
  properties.ulFlags = 5;
  const KB::KLdmPack pack(properties);
  const KB::KLdmPack::_tagPACK_INFO info = pack.GetPackInfo();
  // U+00E9 becomes the two bytes C3 A9 and U+4E2D the three bytes E4 B8 AD.
  EXPECT_STREQ(static_cast<char const*>(info.name), "Pack \xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(info.flags, 5u);
  EXPECT_EQ(std::memcmp(&info.id, &kId, sizeof kId), 0);
  EXPECT_EQ(pack.GetDiskCount(), 0u);
}

}  // namespace
