// Tests of the class client's object ids and paths that need no catalog: ordering and
// validity of ids, paths cut from text, display paths, component edits and searches, and the
// checks on path records taken whole.
#include "dtb++/kentpath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dtb/status.h"
#include "kbase_fixture.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using kbase_fixture::RaisedBy;

class KObjIdTest : public kbase_fixture::ClassLayerTest {};
class KEntPathTest : public kbase_fixture::ClassLayerTest {};

DTB::KObjId Id(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  _tagGuid id{};
  id.data[0] = w0;
  id.data[1] = w1;
  id.data[2] = w2;
  id.data[3] = w3;
  return DTB::KObjId(id);
}

_tagDTBCOMP Component(uint32_t classId, std::string const& name) {
  _tagDTBCOMP component{};
  component.classId = classId;
  std::memcpy(component.name, name.data(), name.size());
  return component;
}

std::string Shown(DTB::KEntPath const& path) {
  return std::string(static_cast<char const*>(KB::KString(path)));
}

std::vector<std::string> Names(DTB::KEntPath const& path) {
  std::vector<std::string> names;
  for (unsigned int i = 0; i < path.GetComponentCount(); ++i) names.push_back(path[i].name);
  return names;
}

// r (root class 384), n, m (machine).
DTB::KEntPath MachinePath() {
  DTB::KEntPath path("KEntPath");
  path += Component(384, "r");
  path += Component(0x10, "n");
  path += Component(1027, "m");
  return path;
}

TEST_F(KObjIdTest, OrdersByRecordIdAloneAsUnsigned) {
  EXPECT_TRUE(Id(0x1002, 0, 0, 1) < Id(0x1002, 0, 0, 0xFFFFFFFE));
  EXPECT_FALSE(Id(0x1002, 0, 0, 0xFFFFFFFE) < Id(0x1002, 0, 0, 1));
  const DTB::KObjId a = Id(0x1002, 7, 8, 5);
  const DTB::KObjId b = Id(0x9999, 1, 2, 5);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  std::map<DTB::KObjId, int> keyed;
  keyed[a] = 1;
  keyed[b] = 2;
  EXPECT_EQ(keyed.size(), 1u) << "ids that differ only in words 0 to 2 are one key";
  EXPECT_EQ(keyed.begin()->second, 2);
}

TEST_F(KObjIdTest, ValidOnlyForCatalogIdsNamingARecord) {
  struct Row {
    DTB::KObjId id;
    bool valid;
  } rows[] = {{DTB::KObjId(), false},
              {Id(0x1002, 0, 0, 0xFFFFFFFF), false},
              {Id(0x1003, 0, 0, 5), false},
              {Id(0x1002, 0, 0, 0xFFFF0002), true},
              {Id(0x1002, 3, 4, 0), true}};
  for (Row const& row : rows) {
    EXPECT_EQ(row.id.IsValid(), row.valid)
        << std::hex << (&row.id)->data[0] << " " << (&row.id)->data[3];
  }
}

TEST_F(KEntPathTest, TextIsCutAtEitherSeparator) {
  const DTB::KEntPath path(KB::KString("\\a//b\\"), "KEntPath");
  EXPECT_EQ(Names(path), (std::vector<std::string>{"a", "b"}));
  for (unsigned int i = 0; i < 2; ++i) {
    EXPECT_EQ(path[i].classId, 0u);
    EXPECT_EQ(path[i].nameSpace, uint16_t{DTB_TEXT_NAME_SPACE});
    EXPECT_EQ(path[i].kind, 0u);
  }
  EXPECT_TRUE(path.IsBuiltFromText());
  for (char const* empty : {"", "/"}) {
    const DTB::KEntPath none(KB::KString(empty), "KEntPath");
    EXPECT_TRUE(none.IsValid()) << empty;
    EXPECT_EQ(none.GetComponentCount(), 0u) << empty;
  }
}

TEST_F(KEntPathTest, TextPiecesAndTextsThatDoNotFitBuildNothing) {
  const DTB::KEntPath longest(KB::KString(std::string(255, 'x').c_str()), "KEntPath");
  EXPECT_EQ(std::strlen(longest[0].name), 255u);
  EXPECT_EQ(RaisedBy([] { DTB::KEntPath(KB::KString(std::string(256, 'x').c_str()), "p"); }).code,
            uint32_t{SVC_BAD_ARGUMENT});
  std::string many;
  for (int i = 0; i < 400; ++i) many += "/abcdefgh";  // 20 bytes a component
  EXPECT_EQ(RaisedBy([&] { DTB::KEntPath(KB::KString(many.c_str()), "p"); }).code,
            uint32_t{DTB_STATUS_NO_ROOM});
}

TEST_F(KEntPathTest, DisplayPathsStartWhereTheClassSays) {
  const DTB::KEntPath path = MachinePath();
  struct Row {
    unsigned int classId;
    bool skip;
    std::string text;
  } rows[] = {{0, false, "/r/n/m"}, {1027, false, "m"},     {1027, true, "r/n/m"},
              {384, true, "/n/m"},  {384, false, "/r/n/m"}, {77, false, "r/n/m"}};
  for (Row const& row : rows) {
    EXPECT_EQ(std::string(path.ConvertToDisplayPath(row.classId, row.skip)), row.text)
        << row.classId << " " << row.skip;
  }
  EXPECT_EQ(Shown(path), "/r/n/m");
  DTB::KEntPath broken("KEntPath");
  broken += Component(0, "a\nb");
  EXPECT_EQ(Shown(broken), "/a.b");
  EXPECT_EQ(Shown(DTB::KEntPath("KEntPath")), "");
}

TEST_F(KEntPathTest, InvalidPathsRefuseReads) {
  DTB::KEntPath path("KEntPath");
  EXPECT_EQ(path.GetComponentCount(), 0u);
  struct Row {
    char const* what;
    std::function<void()> call;
  } rows[] = {
      {"GetComponent", [&] { (void)path.GetComponent(0); }},
      {"GetLeafComponent", [&] { (void)path.GetLeafComponent(); }},
      {"UpdateDisplayPath", [&] { path.UpdateDisplayPath(); }},
      {"record", [&] { (void)static_cast<_tagDTBPATH const*>(path); }},
      {"GetHostComponentIndex", [&] { (void)path.GetHostComponentIndex(); }},
      {"Truncate", [&] { path.TruncateComponentCount(0); }},
      {"GetObjectId", [&] { (void)path.GetObjectId(); }},
  };
  for (Row const& row : rows) {
    EXPECT_EQ(RaisedBy(row.call).code, uint32_t{SVC_BAD_ARGUMENT}) << row.what;
  }
  EXPECT_EQ(RaisedBy([&] { (void)static_cast<_tagDTBPATH const*>(path); }).function,
            "operator const DTBPATH *");
}

TEST_F(KEntPathTest, ComponentLookupsAndLimits) {
  DTB::KEntPath path = MachinePath();
  EXPECT_EQ(RaisedBy([&] { (void)path.GetComponent(3); }).code, uint32_t{DTB_STATUS_NO_COMPONENT});
  EXPECT_EQ(std::string(path.GetLeafComponent().name), "m");
  EXPECT_EQ(path.GetComponentLength(1), 12u);
  EXPECT_EQ(path.GetRemainingComponentLength(0), 24u);
  EXPECT_EQ(path.GetRemainingComponentLength(2), 0u);
  const DTB::KEntPath empty(KB::KString(""), "KEntPath");
  EXPECT_EQ(RaisedBy([&] { (void)empty.GetLeafComponent(); }).code,
            uint32_t{DTB_STATUS_NO_COMPONENT});
  EXPECT_EQ(RaisedBy([&] { (void)path.GetBuffer(4097); }).code, uint32_t{SVC_BAD_ARGUMENT});
  EXPECT_NE(path.GetBuffer(4096), nullptr);
  EXPECT_EQ(path.GetHostComponentIndex(), 2u);
  EXPECT_EQ(std::string(path.GetHostComponentName()), "m");
  DTB::KEntPath noMachine(KB::KString("a/b"), "KEntPath");
  EXPECT_EQ(RaisedBy([&] { (void)noMachine.GetHostComponentIndex(); }).code,
            uint32_t{SVC_NOT_FOUND});
}

TEST_F(KEntPathTest, SearchesByClassAndName) {
  DTB::KEntPath path("KEntPath");
  path += Component(7, "Top");
  path += Component(7, "one");
  path += Component(9, "Two");
  path += Component(7, "three");
  struct Row {
    unsigned int after;
    unsigned int classId;
    char const* name;
    unsigned int index;
  } rows[] = {{0, 7, "", 1},      {1, 7, "", 3},
              {0, 9, "two", 2},   {0, 7, "top", DTB::KEntPath::NOT_FOUND},
              {0, 7, "THREE", 3}, {3, 7, "", DTB::KEntPath::NOT_FOUND}};
  for (Row const& row : rows) {
    EXPECT_EQ(path.FindComponentIndex(row.after, row.classId, KB::KString(row.name)), row.index)
        << row.after << " " << row.classId << " " << row.name;
  }
  EXPECT_EQ(path.FindComponentIndex(7, KB::KString("top"), 9, KB::KString("")),
            DTB::KEntPath::NOT_FOUND)
      << "the pair form never takes component 0";
  EXPECT_EQ(path.FindComponentIndex(7, KB::KString("one"), 9, KB::KString("")), 2u);
  EXPECT_EQ(
      path.FindComponentIndex(7, KB::KString(""), 9, KB::KString(""), 7, KB::KString("three")), 3u);
  EXPECT_EQ(path.FindComponentByClassId(0, 9), &path[2]);
  EXPECT_EQ(path.FindComponentByClassId(2, 9), nullptr);
}

TEST_F(KEntPathTest, EditsKeepTheRecordWhole) {
  DTB::KEntPath path = MachinePath();
  path.SetComponent(1, Component(0x10, "longer-name"));
  EXPECT_EQ(Names(path), (std::vector<std::string>{"r", "longer-name", "m"}));
  EXPECT_EQ(static_cast<_tagDTBPATH const*>(path)->length, 12u + 20u + 12u);
  EXPECT_EQ(DTB::KEntPath::CheckRecord(static_cast<_tagDTBPATH const*>(path), 4096), SVC_OK);
  EXPECT_EQ(RaisedBy([&] { path.SetComponent(3, Component(0, "x")); }).code,
            uint32_t{DTB_STATUS_NO_COMPONENT});
  path.RemoveComponent(0);
  EXPECT_EQ(Names(path), (std::vector<std::string>{"longer-name", "m"}));
  path.RemoveComponent(9);
  EXPECT_EQ(path.GetComponentCount(), 2u);
  path.TruncateComponentCount(1);
  EXPECT_EQ(Shown(path), "/longer-name");
  EXPECT_EQ(RaisedBy([&] { path.TruncateComponentCount(2); }).code, uint32_t{SVC_BAD_ARGUMENT});
  path.RemoveComponent(0);
  EXPECT_FALSE(path.IsValid());
  DTB::KEntPath self = MachinePath();
  self += self;
  EXPECT_EQ(self.GetComponentCount(), 3u);
  DTB::KEntPath joined = MachinePath();
  joined += MachinePath();
  EXPECT_EQ(Shown(joined), "/r/n/m/r/n/m");
}

TEST_F(KEntPathTest, SetComponentPastTheLimitChangesNothing) {
  DTB::KEntPath path("KEntPath");
  const std::string name(250, 'a');  // 260 bytes a component
  for (int i = 0; i < 15; ++i) path += Component(0, name);
  path += Component(0, "b");  // 8 + 15 * 260 + 12 = 3920 bytes
  const std::string before = Shown(path);
  EXPECT_EQ(RaisedBy([&] { path.SetComponent(15, Component(0, std::string(180, 'c'))); }).code,
            uint32_t{DTB_STATUS_NO_ROOM});
  EXPECT_EQ(Shown(path), before);
  EXPECT_EQ(static_cast<_tagDTBPATH const*>(path)->length, 3912u);
  path.SetComponent(15, Component(0, std::string(170, 'c')));
  EXPECT_EQ(static_cast<_tagDTBPATH const*>(path)->length, 3912u - 12u + 180u);
  EXPECT_EQ(RaisedBy([&] { path.AddComponent(Component(0, "z")); }).code,
            uint32_t{DTB_STATUS_NO_ROOM});
}

// Three components: class 384 "r", class 0x10 "net", class 1027 "m".
std::vector<uint8_t> Golden() {
  std::vector<uint8_t> bytes = {
      36,   0, 0, 0, 3, 0, 0, 0,                    // length, count
      0x80, 1, 0, 0, 0, 0, 0, 0, 'r', 0,   0,   0,  // 12 bytes
      0x10, 0, 0, 0, 0, 0, 0, 0, 'n', 'e', 't', 0,  // 12 bytes
      3,    4, 0, 0, 5, 0, 2, 0, 'm', 0,   0,   0,  // 12 bytes
  };
  return bytes;
}

TEST_F(KEntPathTest, RawRecordsRoundTrip) {
  const std::vector<uint8_t> golden = Golden();
  DTB::KEntPath path(reinterpret_cast<_tagDTBPATH const*>(golden.data()),
                     static_cast<unsigned int>(golden.size()), "KEntPath");
  EXPECT_EQ(Shown(path), "/r/net/m");
  EXPECT_EQ(path[2].nameSpace, 5u);
  EXPECT_EQ(path[2].kind, 2u);
  auto const* record = static_cast<_tagDTBPATH const*>(path);
  EXPECT_EQ(std::memcmp(record, golden.data(), golden.size()), 0);
  _tagDTBPATH* buffer = path.GetBuffer(static_cast<unsigned int>(golden.size()));
  std::memcpy(buffer, golden.data(), golden.size());
  path.PutBuffer();
  EXPECT_EQ(std::memcmp(static_cast<_tagDTBPATH const*>(path), golden.data(), golden.size()), 0);
}

TEST_F(KEntPathTest, DamagedRawRecordsAreRefusedAndChangeNothing) {
  const std::vector<uint8_t> golden = Golden();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    std::vector<uint8_t> bytes(golden.begin(), golden.begin() + static_cast<long>(cut));
    cases.push_back({"truncated to " + std::to_string(cut), bytes});
  }
  auto edited = [&](std::string what, size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = golden;
    bytes[at] = value;
    cases.push_back({what, bytes});
  };
  edited("length one more", 0, 37);
  edited("length one less", 0, 35);
  edited("count one more", 4, 4);
  edited("count one less", 4, 2);
  edited("second name unterminated", 31, 'x');
  std::vector<uint8_t> runs = golden;
  std::memset(runs.data() + 41, 'x', 3);
  cases.push_back({"last name runs past the end", runs});
  std::vector<uint8_t> past = golden;
  bytes::PutU32(past.data(), 0xFFFFFFF8u);
  cases.push_back({"length wraps", past});
  // A 256-byte name without its terminator inside the 255 + 1 bytes of a name.
  std::vector<uint8_t> longName(8 + 8 + 260, 'x');
  bytes::PutU32(longName.data(), 268);
  bytes::PutU32(longName.data() + 4, 1);
  std::memset(longName.data() + 8, 0, 8);
  longName[8 + 8 + 256] = 0;
  longName.resize(8 + 268);
  cases.push_back({"256-byte name", longName});
  std::vector<uint8_t> huge(4104, 0);
  bytes::PutU32(huge.data(), 4092);
  cases.push_back({"beyond 4096 bytes", huge});

  for (auto const& [what, bytes] : cases) {
    DTB::KEntPath path = MachinePath();
    // An exact-size copy, so a read past the bytes present is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]());
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    auto const* record = reinterpret_cast<_tagDTBPATH const*>(exact.get());
    const auto size = static_cast<unsigned int>(bytes.size());
    EXPECT_EQ(DTB::KEntPath::CheckRecord(record, size), uint32_t{SVC_BAD_ARGUMENT}) << what;
    EXPECT_EQ(RaisedBy([&] { path.Copy(record, size); }).code, uint32_t{SVC_BAD_ARGUMENT}) << what;
    EXPECT_EQ(Shown(path), "/r/n/m") << what;
    EXPECT_EQ(RaisedBy([&] { DTB::KEntPath(record, size, "p"); }).code, uint32_t{SVC_BAD_ARGUMENT})
        << what;
    if (size <= 4096) {
      _tagDTBPATH* buffer = path.GetBuffer(size);
      if (size != 0) std::memcpy(buffer, bytes.data(), size);
      EXPECT_EQ(RaisedBy([&] { path.PutBuffer(); }).code, uint32_t{SVC_BAD_ARGUMENT}) << what;
      EXPECT_EQ(Shown(path), "/r/n/m") << what;
    }
  }
}

TEST_F(KEntPathTest, MarksFollowTheComponents) {
  DTB::KEntPath text(KB::KString("a/b"), "KEntPath");
  DTB::KEntPath copy(text);
  EXPECT_TRUE(copy.IsBuiltFromText()) << "a copy keeps the mark";
  EXPECT_EQ(Shown(copy), "a/b") << "the text constructor keeps its text";
  copy.AddComponent(Component(0, "c"));
  EXPECT_EQ(Shown(copy), "/a/b/c") << "a change recomputes the display";
  const std::vector<uint8_t> golden = Golden();
  copy.Copy(reinterpret_cast<_tagDTBPATH const*>(golden.data()),
            static_cast<unsigned int>(golden.size()));
  EXPECT_FALSE(copy.IsBuiltFromText());
  EXPECT_FALSE(copy.IsObjectIdKnown());
  copy.Initialize(true);
  EXPECT_FALSE(copy.IsValid());
}

}  // namespace
