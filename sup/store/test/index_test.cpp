// Index files: random changes against an ordered model, the on-disk header and split, cursor
// directions and their re-seek after changes, the position stack, refusal of damaged files,
// and failures (write-back, full disk, memory, a killed process) that must leave a tree that
// reopens whole.
#include "sup/index.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "crash_unit.h"
#include "file_fixture.h"
#include "handle_int.h"
#include "index_int.h"
#include "memory_int.h"
#include "message_int.h"
#include "record_int.h"
#include "recordfile_fixture.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"
#include "syscall_faults.h"
#include "thread_fixture.h"

namespace {

namespace fs = std::filesystem;
using catalog_fixture::GetU32;
using catalog_fixture::PutU32;
using catalog_fixture::ReadBytes;
using catalog_fixture::WriteBytes;

// Drives an index file through its calls and, wherever keys change, compares the answers with a
// std::map that was given the same changes. IndexTest holds the shared part: Open and Close keep
// one index handle, Cursor hands out cursors, and ExpectContents walks the index both ways before
// PrvCheckIndex inspects the tree itself. Tests of the node bytes close the index before they read
// or alter the .rec file. Failing allocations, system calls and file growth are switched on for
// the process, so a test puts them back before it compares contents. Cursors have to be released
// before the index they belong to.
constexpr uint32_t kCreate = 0x823;
constexpr uint32_t kNode = SVC_INDEX_NODE_BYTES;
// Records follow the record file's header without gaps: record n starts at kRecordsAt + n * kNode.
// Record 0 is the index header, so nodes begin with record 1.
constexpr size_t kRecordsAt = RECORD_HEADER_BYTES;
constexpr size_t kUncleanAt = 164;  // the record file header's changed flag
// Returned by the test's own callback; RefusedKeysChangeNothing expects it back unaltered from
// adding and from finding.
constexpr uint32_t kFailingStatus = 99;

// Keys are terminated texts; the terminator is part of the stored key. A key that starts
// with '!' makes the callback fail.
uint32_t TextKeys(uint32_t operation, SVC_VARIANT* v) {
  // The check comes before the operation is looked at, so such a key fails in whichever kind of
  // call the library makes first.
  if (static_cast<const char*>(v[0].value.pointer)[0] == '!') return kFailingStatus;
  return crash_unit::CompareKeys(operation, v);
}

// The order of the two keys goes out through v[2], while the return value is just the status.
// Operations other than comparing go to TextKeys.
uint32_t CaselessKeys(uint32_t operation, SVC_VARIANT* v) {
  if (operation != SVC_INDEX_COMPARE_KEYS) return TextKeys(operation, v);
  *v[2].value.pi32 = strcasecmp(static_cast<const char*>(v[0].value.pointer),
                                static_cast<const char*>(v[1].value.pointer));
  return SVC_OK;
}

using Model = std::map<std::string, uint32_t>;
using Pairs = std::vector<std::pair<std::string, uint32_t>>;

// A zero-filled key buffer. Adding, finding and stepping can write the stored key into it, so it
// has to be large enough for the longest one, whatever text it began with.
struct Key {
  // The spare bytes also take the test key that is one byte too long: SVC_INDEX_MAX_KEY characters
  // and a terminator.
  char bytes[SVC_INDEX_MAX_KEY + 8] = {};
  explicit Key(const std::string& text = "") { std::memcpy(bytes, text.data(), text.size()); }
  std::string text() const { return bytes; }
};

// Differs from run to run. The number is printed and flushed before it is used, so a failing
// sequence can be repeated even if the process dies on the way.
uint32_t Seed() {
  const uint32_t seed = std::random_device{}();
  std::cout << "random seed " << seed << std::endl;
  return seed;
}

// Lengths are without the terminator, and both bounds can occur. Only the letters a to z are used,
// so no random key starts with the '!' that makes TextKeys fail, and "{" sorts behind all of them.
std::string RandomKey(std::mt19937& random, uint32_t shortest, uint32_t longest) {
  std::uniform_int_distribution<uint32_t> length(shortest, longest);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string key(length(random), 'a');
  for (char& c : key) c = static_cast<char>(letter(random));
  return key;
}

class IndexTest : public recordfile_fixture::RecordFilesTest {
 protected:
  IndexTest() : RecordFilesTest("index") {}
  void TearDown() override {
    // Statuses are ignored because a failed assertion can leave the test at any point; the cursors
    // still go before their index.
    for (SVC_HANDLE cursor : cursors_) SUP_IGNORE_STATUS(SvcReleaseIndexCursor(cursor));
    if (index_ != 0) SUP_IGNORE_STATUS(SvcCloseIndexFile(index_));
    // Puts the normal allocator back in case an assertion ended the test while the failing one was
    // installed.
    PrvSetOsAllocate(nullptr);
    RecordFilesTest::TearDown();
  }

  // The same call creates the index and opens an existing one, so tests use it for the reopen as
  // well.
  uint32_t Open(SVC_INDEX_COMPARE compare = TextKeys) {
    return SvcOpenIndexFile(0, base_.c_str(), "Index test", kCreate, 0, compare, &index_);
  }
  uint32_t Close() {
    // Releasing the cursors is part of closing, so a cursor handle obtained earlier in the test is
    // no longer valid after Close.
    for (SVC_HANDLE cursor : cursors_) EXPECT_EQ(SvcReleaseIndexCursor(cursor), SVC_OK);
    cursors_.clear();
    const uint32_t status = SvcCloseIndexFile(index_);
    // Cleared whatever the close returned, so that TearDown does not close the same handle again.
    index_ = 0;
    return status;
  }
  // The cursor is recorded for Close and TearDown; callers do not release it themselves.
  SVC_HANDLE Cursor() {
    SVC_HANDLE cursor = 0;
    EXPECT_EQ(SvcAllocateIndexCursor(index_, &cursor), SVC_OK);
    cursors_.push_back(cursor);
    return cursor;
  }

  // Works on copies of key and value, so whatever the library writes back is dropped. Tests that
  // check the handed-back key or value call SvcAddKey directly.
  uint32_t Add(const std::string& text, uint32_t value) {
    Key key(text);
    return SvcAddKey(index_, key.bytes, &value);
  }
  uint32_t Find(const std::string& text, uint32_t* value) {
    Key key(text);
    return SvcFindKey(index_, key.bytes, value);
  }
  uint32_t Delete(const std::string& text) {
    Key key(text);
    return SvcDeleteKey(index_, key.bytes);
  }
  // Random keys, each with its number, added to the index in one commit and to the model.
  void AddRandomKeys(std::mt19937& random, uint32_t count, uint32_t shortest, uint32_t longest,
                     Model* model) {
    ASSERT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string key = RandomKey(random, shortest, longest);
      // A key drawn a second time is skipped, so the model keeps its first value and the index is
      // not asked to add a duplicate.
      if (model->emplace(key, i).second) {
        ASSERT_EQ(Add(key, i), SVC_OK);
      }
    }
    ASSERT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
  }

  // Walks the whole index one way; the status that ended the walk goes to *end.
  Pairs Walk(bool forward, uint32_t* end = nullptr) {
    SVC_HANDLE cursor = Cursor();
    Pairs seen;
    Key key;
    uint32_t value = 0;
    uint32_t status = forward ? SvcFindFirstIndexKey(cursor, key.bytes, &value)
                              : SvcFindLastIndexKey(cursor, key.bytes, &value);
    // The limit is ten times the largest key count used here. It ends a walk whose links run in a
    // circle, and the status is then still SVC_OK, which the callers' check for SVC_NOT_FOUND
    // turns into a failure.
    while (status == SVC_OK && seen.size() < 1000000) {
      seen.emplace_back(key.text(), value);
      // Cleared so that a short key cannot appear to end in bytes of the longer one before it.
      std::memset(key.bytes, 0, sizeof key.bytes);
      status = forward ? SvcFindNextIndexKey(cursor, key.bytes, &value)
                       : SvcFindPreviousIndexKey(cursor, key.bytes, &value);
    }
    if (end != nullptr) *end = status;
    return seen;
  }

  // Walking both ways uses the links in each direction. The final check covers what a walk can
  // miss, such as keys out of order within the tree.
  void ExpectContents(const Model& model) {
    uint32_t end = 0;
    Pairs forward = Walk(true, &end);
    EXPECT_EQ(end, SVC_NOT_FOUND);
    EXPECT_EQ(forward, Pairs(model.begin(), model.end()));
    Pairs backward = Walk(false, &end);
    EXPECT_EQ(end, SVC_NOT_FOUND);
    EXPECT_EQ(backward, Pairs(model.rbegin(), model.rend()));
    EXPECT_EQ(PrvCheckIndex(index_), SVC_OK);
  }

  std::string MainPath() const { return base_ + ".rec"; }
  // Copies one record out of an image of the whole file; the image must reach to the end of that
  // record.
  std::vector<uint8_t> Node(const std::vector<uint8_t>& file, uint32_t record) {
    const size_t at = kRecordsAt + static_cast<size_t>(record) * kNode;
    return std::vector<uint8_t>(file.begin() + at, file.begin() + at + kNode);
  }

  SVC_HANDLE index_ = 0;
  std::vector<SVC_HANDLE> cursors_;
};

// ---- Random changes against the model ----

struct RandomCase {
  const char* name;
  uint32_t shortest;
  uint32_t longest;
  // The number of draws, not of distinct keys: with as little as one letter, some keys come up
  // again.
  uint32_t keys;
  uint32_t values;  // few values, so that neighbours often share one
  bool batched;     // every change inside continuous mode, committed at its end
};

class IndexRandomTest : public IndexTest, public ::testing::WithParamInterface<RandomCase> {};

// Fills the index, looks up each key, deletes half in random order, reopens, then deletes the
// rest. The model is changed along with the index, so a wrong answer is caught at the next
// comparison. In batched cases PrvCheckIndex and the walks also run before the changes are
// committed.
TEST_P(IndexRandomTest, ChangesMatchAnOrderedModelAcrossReopen) {
  const RandomCase& c = GetParam();
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_EQ(Open(), SVC_OK);
  if (c.batched) {
    ASSERT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
  }
  Model model;
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < c.keys; ++i) {
    std::string key = RandomKey(random, c.shortest, c.longest);
    const uint32_t value = random() % c.values;
    auto [at, added] = model.emplace(key, value);
    // A repeated key has to be refused and the value stored first handed back; the model keeps
    // that value too, as emplace does not overwrite.
    if (!added) {
      Key buffer(key);
      uint32_t given = value + 1;
      ASSERT_EQ(SvcAddKey(index_, buffer.bytes, &given), SVC_ALREADY_PRESENT) << key;
      EXPECT_EQ(given, at->second);
      continue;
    }
    ASSERT_EQ(Add(key, value), SVC_OK) << key;
    keys.push_back(key);
  }
  ASSERT_EQ(PrvCheckIndex(index_), SVC_OK);
  for (const auto& [key, value] : model) {
    uint32_t found = 0;
    ASSERT_EQ(Find(key, &found), SVC_OK) << key;
    EXPECT_EQ(found, value);
  }
  uint32_t ignored = 0;
  EXPECT_EQ(Find("{", &ignored), SVC_NOT_FOUND);  // after every letter
  // Half of the keys go, some of them twice.
  std::shuffle(keys.begin(), keys.end(), random);
  for (size_t i = 0; i < keys.size() / 2; ++i) {
    ASSERT_EQ(Delete(keys[i]), SVC_OK) << keys[i];
    model.erase(keys[i]);
    // Every seventh key is deleted again at once, and the second attempt must miss without
    // disturbing the tree.
    if (i % 7 == 0) {
      EXPECT_EQ(Delete(keys[i]), SVC_NOT_FOUND);
    }
  }
  ExpectContents(model);
  for (size_t i = 0; i < keys.size() / 2; ++i) {
    EXPECT_EQ(Find(keys[i], &ignored), SVC_NOT_FOUND) << keys[i];
  }
  if (c.batched) {
    ASSERT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
  }
  ASSERT_EQ(Close(), SVC_OK);

  ASSERT_EQ(Open(), SVC_OK);
  ExpectContents(model);
  if (c.batched) {
    ASSERT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
  }
  // These are the keys the first session kept, so the deletions run on nodes read back from disk.
  for (size_t i = keys.size() / 2; i < keys.size(); ++i) ASSERT_EQ(Delete(keys[i]), SVC_OK);
  uint32_t end = 0;
  EXPECT_TRUE(Walk(true, &end).empty());
  EXPECT_EQ(end, SVC_NOT_FOUND);
  if (c.batched) {
    ASSERT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
  }
  ASSERT_EQ(Close(), SVC_OK);
  // With the last key gone the header names no root, as in a new index, and not a root that is
  // left empty.
  EXPECT_EQ(GetU32(Node(ReadBytes(MainPath()), 0), INDEX_AT_NEXT), INDEX_NONE);
}

// The two batched cases make thousands of changes in one commit. "long" commits each change by
// itself, with keys so long that a node takes just a few and splits come often.
INSTANTIATE_TEST_SUITE_P(Keys, IndexRandomTest,
                         ::testing::Values(RandomCase{"short", 1, 12, 100000, 3, true},
                                           RandomCase{"long", 150, 511, 3000, 2, false},
                                           RandomCase{"mixed", 1, 400, 8000, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Format on disk ----

TEST_F(IndexTest, NewIndexHeaderAndFirstLeafOnDisk) {
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  std::vector<uint8_t> header = Node(ReadBytes(MainPath()), 0);
  // The whole record is compared, so bytes not set below have to be zero on disk as well.
  std::vector<uint8_t> expected(kNode, 0);
  PutU32(expected, 0, INDEX_SIGNATURE);
  PutU32(expected, INDEX_AT_PREVIOUS, INDEX_NONE);
  PutU32(expected, INDEX_AT_NEXT, INDEX_NONE);
  PutU32(expected, INDEX_AT_CHILD, INDEX_NONE);
  PutU32(expected, INDEX_AT_COUNTER, 1);
  EXPECT_EQ(header, expected);

  // The first key in the empty index makes record 1 a leaf that is also the root: the header's
  // link goes from INDEX_NONE to 1 and its counter from 1 to 2.
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(Add("abcde", 0x01020304), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  std::vector<uint8_t> file = ReadBytes(MainPath());
  EXPECT_EQ(GetU32(Node(file, 0), INDEX_AT_NEXT), 1u);
  EXPECT_EQ(GetU32(Node(file, 0), INDEX_AT_COUNTER), 2u);
  std::vector<uint8_t> leaf(kNode, 0);
  PutU32(leaf, 0, INDEX_SIGNATURE);
  PutU32(leaf, INDEX_AT_USED, 12);  // value, "abcde" and its terminator, two zeros
  PutU32(leaf, INDEX_AT_PREVIOUS, INDEX_NONE);
  PutU32(leaf, INDEX_AT_NEXT, INDEX_NONE);
  PutU32(leaf, INDEX_AT_CHILD, INDEX_NONE);
  PutU32(leaf, INDEX_AT_FLAGS, INDEX_FLAG_LEAF);
  PutU32(leaf, INDEX_AT_COUNTER, 1);
  PutU32(leaf, INDEX_AT_ENTRIES, 0x01020304);
  std::memcpy(leaf.data() + INDEX_AT_ENTRIES + 4, "abcde", 6);
  EXPECT_EQ(Node(file, 1), leaf);
}

// Ten entries of 200 bytes take an eleventh by splitting five to the left and six to the
// right; the first of the six is copied up as the separator of a new root.
TEST_F(IndexTest, FullLeafSplitsTheSmallerHalfToTheLeft) {
  ASSERT_EQ(Open(), SVC_OK);
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'k'; ++c) keys.emplace_back(195, c);  // 196 bytes with terminator
  // Keys arrive in ascending order, 4 + 196 = 200 bytes each, so "a" to "j" fill record 1 and "k"
  // forces the split. The new right leaf takes record 2 and the new root record 3.
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(Add(keys[i], 100 + i), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  std::vector<uint8_t> file = ReadBytes(MainPath());
  std::vector<uint8_t> left = Node(file, 1);
  std::vector<uint8_t> right = Node(file, 2);
  std::vector<uint8_t> root = Node(file, 3);
  EXPECT_EQ(GetU32(Node(file, 0), INDEX_AT_NEXT), 3u);
  // Five entries of 200 bytes stay on the left, "a" to "e", and six go right, "f" to "k", which
  // makes 1000 and 1200.
  EXPECT_EQ(GetU32(left, INDEX_AT_USED), 1000u);
  EXPECT_EQ(GetU32(right, INDEX_AT_USED), 1200u);
  EXPECT_EQ(GetU32(left, INDEX_AT_NEXT), 2u);
  EXPECT_EQ(GetU32(right, INDEX_AT_PREVIOUS), 1u);
  EXPECT_EQ(GetU32(right, INDEX_AT_NEXT), INDEX_NONE);
  EXPECT_EQ(GetU32(right, 0), 0u);  // nodes made by a split carry no signature
  EXPECT_EQ(GetU32(right, INDEX_AT_FLAGS), INDEX_FLAG_LEAF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&right[INDEX_AT_ENTRIES + 4])), keys[5]);
  EXPECT_EQ(GetU32(root, 0), INDEX_SIGNATURE);
  EXPECT_EQ(GetU32(root, INDEX_AT_FLAGS), 0u);
  // The root reaches its leftmost node through the child field, while an entry's value names the
  // node for keys from that entry's key on: record 1 below "f", record 2 from "f".
  EXPECT_EQ(GetU32(root, INDEX_AT_CHILD), 1u);
  EXPECT_EQ(GetU32(root, INDEX_AT_USED), 200u);
  EXPECT_EQ(GetU32(root, INDEX_AT_ENTRIES), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&root[INDEX_AT_ENTRIES + 4])), keys[5]);
}

// ---- Keys in and out ----

TEST_F(IndexTest, PresentKeyHandsBackTheStoredKeyAndValue) {
  ASSERT_EQ(Open(CaselessKeys), SVC_OK);
  ASSERT_EQ(Add("Apple", 7), SVC_OK);
  // Equal to the stored key for this callback but not in its bytes, so the text handed back shows
  // which of the two the library returns.
  Key key("APPLE");
  uint32_t value = 9;
  EXPECT_EQ(SvcAddKey(index_, key.bytes, &value), SVC_ALREADY_PRESENT);
  EXPECT_EQ(key.text(), "Apple");
  EXPECT_EQ(value, 7u);
  // Finding fills in the stored spelling in the same way as the refused addition does.
  Key asked("aPPle");
  value = 0;
  EXPECT_EQ(SvcFindKey(index_, asked.bytes, &value), SVC_OK);
  EXPECT_EQ(asked.text(), "Apple");
  EXPECT_EQ(value, 7u);
}

TEST_F(IndexTest, RefusedKeysChangeNothing) {
  struct Case {
    const char* name;
    std::string key;
    uint32_t expected;
  };
  const Case cases[] = {
      {"longest key fits", std::string(SVC_INDEX_MAX_KEY - 1, 'q'), SVC_OK},
      {"one byte too long", std::string(SVC_INDEX_MAX_KEY, 'q'), SVC_BAD_ARGUMENT},
      {"callback fails", "!bad", kFailingStatus},
  };
  ASSERT_EQ(Open(), SVC_OK);
  // One key is stored beforehand, so the refused keys meet a tree that has something to lose.
  ASSERT_EQ(Add("m", 1), SVC_OK);
  Model model{{"m", 1}};
  // The longest accepted key has SVC_INDEX_MAX_KEY - 1 characters, as its terminator counts too.
  // Finding a refused key gives the same status as adding it, not a plain miss.
  for (const Case& c : cases) {
    EXPECT_EQ(Add(c.key, 2), c.expected) << c.name;
    uint32_t value = 0;
    EXPECT_EQ(Find(c.key, &value), c.expected == SVC_OK ? SVC_OK : c.expected) << c.name;
    if (c.expected == SVC_OK) model.emplace(c.key, 2);
  }
  ExpectContents(model);
}

// ---- Cursors ----

struct CursorStep {
  enum Kind { kFirst, kLast, kNext, kPrevious, kSeek } kind;
  // Used by kSeek steps; left empty in the others.
  std::string seek;
  uint32_t status;
  // Empty for a seek and for a step that fails, since these must not put anything into the key
  // buffer.
  std::string key;
};

struct CursorCase {
  const char* name;
  std::vector<CursorStep> steps;
};

class IndexCursorTest : public IndexTest, public ::testing::WithParamInterface<CursorCase> {};

// Keys "b", "d", "f", "h" all carry the same value, so nothing can tell entries apart by it.
TEST_P(IndexCursorTest, StepsReturnTheNeighbourInEachDirection) {
  ASSERT_EQ(Open(), SVC_OK);
  for (const char* key : {"b", "d", "f", "h"}) ASSERT_EQ(Add(key, 5), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  for (const CursorStep& step : GetParam().steps) {
    // A new, empty buffer for each step, so a key left from the step before cannot pass for an
    // answer.
    Key key;
    uint32_t value = 0;
    uint32_t status = SVC_OK;
    switch (step.kind) {
      case CursorStep::kFirst:
        status = SvcFindFirstIndexKey(cursor, key.bytes, &value);
        break;
      case CursorStep::kLast:
        status = SvcFindLastIndexKey(cursor, key.bytes, &value);
        break;
      case CursorStep::kNext:
        status = SvcFindNextIndexKey(cursor, key.bytes, &value);
        break;
      case CursorStep::kPrevious:
        status = SvcFindPreviousIndexKey(cursor, key.bytes, &value);
        break;
      case CursorStep::kSeek: {
        // The sought text has its own buffer, so the expected key of a seek stays empty.
        Key target(step.seek);
        status = SvcFindIndexSeek(cursor, target.bytes);
        break;
      }
    }
    ASSERT_EQ(status, step.status) << GetParam().name;
    EXPECT_EQ(key.text(), step.key) << GetParam().name;
  }
}

using S = CursorStep;
// A seek puts the cursor into the gap before the first key not less than the text: after seeking
// "e", next gives "f" and previous "d", and after seeking "d", next gives "d" itself. Running off
// an end does not lose the place: from "h", next finds nothing and previous still gives "f".
INSTANTIATE_TEST_SUITE_P(
    Directions, IndexCursorTest,
    ::testing::Values(
        CursorCase{"first then previous",
                   {{S::kFirst, "", SVC_OK, "b"}, {S::kPrevious, "", SVC_NOT_FOUND, ""}}},
        CursorCase{"first then next", {{S::kFirst, "", SVC_OK, "b"}, {S::kNext, "", SVC_OK, "d"}}},
        CursorCase{"last then next and previous",
                   {{S::kLast, "", SVC_OK, "h"},
                    {S::kNext, "", SVC_NOT_FOUND, ""},
                    {S::kPrevious, "", SVC_OK, "f"}}},
        CursorCase{"turning back returns the neighbour",
                   {{S::kFirst, "", SVC_OK, "b"},
                    {S::kNext, "", SVC_OK, "d"},
                    {S::kNext, "", SVC_OK, "f"},
                    {S::kPrevious, "", SVC_OK, "d"},
                    {S::kPrevious, "", SVC_OK, "b"},
                    {S::kNext, "", SVC_OK, "d"}}},
        CursorCase{"seek beyond every key",
                   {{S::kSeek, "z", SVC_OK, ""},
                    {S::kNext, "", SVC_NOT_FOUND, ""},
                    {S::kPrevious, "", SVC_OK, "h"}}},
        CursorCase{"seek between keys, forward",
                   {{S::kSeek, "e", SVC_OK, ""}, {S::kNext, "", SVC_OK, "f"}}},
        CursorCase{"seek between keys, backward",
                   {{S::kSeek, "e", SVC_OK, ""}, {S::kPrevious, "", SVC_OK, "d"}}},
        CursorCase{"seek to a present key",
                   {{S::kSeek, "d", SVC_OK, ""},
                    {S::kNext, "", SVC_OK, "d"},
                    {S::kNext, "", SVC_OK, "f"}}},
        CursorCase{"seek before every key",
                   {{S::kSeek, "a", SVC_OK, ""}, {S::kPrevious, "", SVC_NOT_FOUND, ""}}},
        CursorCase{
            "unplaced cursor",
            {{S::kNext, "", SVC_NOT_POSITIONED, ""}, {S::kPrevious, "", SVC_NOT_POSITIONED, ""}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so spaces and commas are
      // replaced.
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST_F(IndexTest, EmptyIndexHasNoFirstLastOrSeek) {
  ASSERT_EQ(Open(), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  Key key("k");
  uint32_t value = 0;
  EXPECT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindLastIndexKey(cursor, key.bytes, &value), SVC_NOT_FOUND);
  // In an empty index a seek fails, whereas beyond the last key of a filled one it succeeds. None
  // of the three failed calls places the cursor, as the next line shows.
  EXPECT_EQ(SvcFindIndexSeek(cursor, key.bytes), SVC_NOT_FOUND);
  EXPECT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_NOT_POSITIONED);
}

// A cursor walked while keys come and go, by this or another thread, returns the key after
// (before) the one it returned last, as the index holds it at that moment.
TEST_F(IndexTest, CursorFollowsChangesMadeBetweenSteps) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_EQ(Open(), SVC_OK);
  Model model;
  // The tree is built in one commit; the changes between steps commit one by one.
  ASSERT_NO_FATAL_FAILURE(AddRandomKeys(random, 4000, 20, 60, &model));
  SVC_HANDLE cursor = Cursor();
  Key key;
  uint32_t value = 0;
  ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
  // The key returned last is the test's own record of where the cursor stands. It keeps its
  // meaning after the key is deleted, because the model is searched by text.
  std::string last = key.text();
  for (uint32_t step = 0; step < 3000; ++step) {
    // Changes near the cursor: its own key goes now and then, and neighbours split leaves.
    const uint32_t change = random() % 4;
    if (change == 0 && model.count(last) != 0) {
      ASSERT_EQ(Delete(last), SVC_OK);
      model.erase(last);
    } else if (change == 1) {
      // The old key with letters appended sorts directly behind it: "abcx" comes after "abc" and
      // before "abd". The addition thus lands where the cursor stands.
      std::string near = last + RandomKey(random, 1, 40);
      if (model.emplace(near, step).second) {
        ASSERT_EQ(Add(near, step), SVC_OK);
      }
    } else if (change == 2) {
      auto it = model.upper_bound(last);
      if (it != model.end()) {
        ASSERT_EQ(Delete(it->first), SVC_OK);
        model.erase(it);
      }
    }
    // About two steps in three go forward, so the cursor moves on through the leaves and still
    // turns back often.
    const bool forward = random() % 3 != 0;
    std::memset(key.bytes, 0, sizeof key.bytes);
    const uint32_t status = forward ? SvcFindNextIndexKey(cursor, key.bytes, &value)
                                    : SvcFindPreviousIndexKey(cursor, key.bytes, &value);
    // upper_bound gives the first key greater than the last one, and lower_bound the position
    // whose predecessor is the greatest key below it. Both hold whether or not the last key is
    // still there.
    auto expected = forward ? model.upper_bound(last) : model.lower_bound(last);
    if (!forward) expected = expected == model.begin() ? model.end() : std::prev(expected);
    if (expected == model.end()) {
      ASSERT_EQ(status, SVC_NOT_FOUND) << "step " << step;
      // After running off either end the walk starts again from the first key, so the remaining
      // steps have a placed cursor.
      ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
    } else {
      ASSERT_EQ(status, SVC_OK) << "step " << step;
      ASSERT_EQ(key.text(), expected->first) << "step " << step;
      EXPECT_EQ(value, expected->second);
    }
    last = key.text();
  }
  ExpectContents(model);
}

// Steps taken several at a time give what single steps give, across leaves, up to the first
// key outside the prefix, which is taken but not handed out.
TEST_F(IndexTest, StepsTakenTogetherAreTheSingleSteps) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_EQ(Open(), SVC_OK);
  Model model;
  ASSERT_NO_FATAL_FAILURE(AddRandomKeys(random, 3000, 1, 60, &model));
  // Shorter than many of the keys, which have 1 to 60 letters, so the results hold both keys cut
  // off and short keys filled up with zeros.
  constexpr uint32_t kKeyBytes = 6;
  const struct {
    const char* name;
    std::string prefix;
    uint32_t count;
  } kCases[] = {
      {"whole index, one at a time", "", 1},
      {"whole index, 7 at a time", "", 7},
      {"keys beginning with m", "m", 25},
      {"keys beginning with q", "q", 3},
  };
  for (const auto& c : kCases) {
    SVC_HANDLE cursor = Cursor();
    Key seek(c.prefix);
    ASSERT_EQ(SvcFindIndexSeek(cursor, seek.bytes), SVC_OK) << c.name;
    std::vector<std::pair<std::string, uint32_t>> seen;
    uint32_t status = SVC_OK;
    // Set to the full count just to enter the loop. A call that finds fewer has met the end of the
    // index or a key outside the prefix, and the loop stops.
    uint32_t found = c.count;
    while (status == SVC_OK && found == c.count) {
      // Room for the largest count in the table, 25.
      uint8_t keys[25][kKeyBytes];
      uint32_t values[25] = {};
      status = SvcFindNextIndexKeys(cursor, c.prefix.data(), static_cast<uint32_t>(c.prefix.size()),
                                    c.count, kKeyBytes, keys, values, &found);
      ASSERT_LE(found, c.count) << c.name;
      // The string is built from a fixed six bytes, so the zeros behind a short key are compared
      // as well.
      for (uint32_t i = 0; i < found; ++i)
        seen.emplace_back(std::string(reinterpret_cast<const char*>(keys[i]), kKeyBytes),
                          values[i]);
    }
    Pairs expected;
    auto it = model.lower_bound(c.prefix);
    // Stops at the first key outside the prefix, or at the end of the model; the checks below
    // depend on which of the two it was.
    for (; it != model.end() && it->first.compare(0, c.prefix.size(), c.prefix) == 0; ++it) {
      // The first bytes of the key with its terminator, zeros past it.
      std::string head = it->first.substr(0, kKeyBytes);
      // "abc" becomes its three letters and three zeros, while a key of six or more letters fills
      // the field and leaves no terminator in it.
      head.resize(kKeyBytes, '\0');
      expected.emplace_back(head, it->second);
    }
    EXPECT_EQ(seen, expected) << c.name;
    Key key;
    uint32_t value = 0;
    if (it == model.end()) {
      EXPECT_EQ(status, SVC_NOT_FOUND) << c.name;
      continue;
    }
    // The key that ended the steps was taken: the next single step gives the one after it.
    EXPECT_EQ(status, SVC_OK) << c.name;
    // With prefix "m" the first key beyond it was consumed by the last call, so the single step
    // must give the second key beyond it.
    const auto after = std::next(it);
    const uint32_t next = SvcFindNextIndexKey(cursor, key.bytes, &value);
    if (after == model.end()) {
      EXPECT_EQ(next, SVC_NOT_FOUND) << c.name;
    } else {
      EXPECT_EQ(next, SVC_OK) << c.name;
      EXPECT_EQ(key.text(), after->first) << c.name;
    }
  }
  SVC_HANDLE unplaced = Cursor();
  uint8_t keys[1][kKeyBytes];
  uint32_t values[1] = {};
  // Starts at 9 so that the zero checked after the refusal must have been written by the call.
  uint32_t found = 9;
  EXPECT_EQ(SvcFindNextIndexKeys(unplaced, nullptr, 0, 1, kKeyBytes, keys, values, &found),
            SVC_NOT_POSITIONED);
  EXPECT_EQ(found, 0u);
  // A missing prefix with a length of 1 is refused as an argument, even though the cursor is not
  // placed either.
  EXPECT_EQ(SvcFindNextIndexKeys(unplaced, nullptr, 1, 1, kKeyBytes, keys, values, &found),
            SVC_BAD_ARGUMENT);
}

TEST_F(IndexTest, NextSeesKeysAnotherThreadAddedToTheLeaf) {
  ASSERT_EQ(Open(), SVC_OK);
  for (const char* key : {"a", "c", "e"}) ASSERT_EQ(Add(key, 1), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  Key key;
  uint32_t value = 0;
  ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
  // The thread is joined before the next step, so nothing runs at the same time. What matters is
  // that the leaf under the cursor has changed through another thread.
  std::thread other([this] { EXPECT_EQ(Add("b", 2), SVC_OK); });
  other.join();
  ASSERT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_OK);
  EXPECT_EQ(key.text(), "b");
  EXPECT_EQ(value, 2u);
}

// ---- Searches that start from the last search's leaf ----

constinit std::atomic<uint32_t> g_compares{0};

// Counts comparisons and no other callback operation. The counter is atomic because the callback
// also runs on a second thread.
uint32_t CountedKeys(uint32_t operation, SVC_VARIANT* v) {
  if (operation == SVC_INDEX_COMPARE_KEYS) ++g_compares;
  return TextKeys(operation, v);
}

// 196 bytes with the terminator, so a leaf holds ten entries; `tail` 'y' sorts a key between
// number n and n + 1.
std::string WideKey(uint32_t n, char tail = 'x') {
  // Four characters, "k" and three digits, and 191 of the tail make 195; with the terminator and
  // the 4-byte value an entry takes 200 bytes. Three digits keep text order equal to number order
  // up to 999.
  char head[8] = {};
  std::snprintf(head, sizeof head, "k%03u", n);
  return head + std::string(191, tail);
}

// Where the probed key lies relative to the leaf in which the search was primed: inside it, at its
// edges, in the neighbouring leaves, in the gaps between them or beyond the whole tree. The order
// matters, because LastLeafCaseName uses the value as an index into its names.
enum class Probe {
  kSecond,
  kAbsentInside,
  kFirst,
  kLast,
  kAbsentBefore,
  kPreviousLast,
  kAbsentAfter,
  kNextFirst,
  kBeforeAll,
  kAfterAll
};
// What the other thread does between the priming search and the probe. The values index a table of
// names too, so a new one needs its name at the same place.
enum class Between { kNothing, kSearchElsewhere, kSplit, kEmptied, kFirstDeleted, kCommitted };
enum class Operation { kFind, kAdd, kSeek };

struct LastLeafCase {
  Probe probe;
  Between between;
  Operation operation;
};

// Keys 0, 2, ... 298 added in order leave leaves of five or six keys under two levels of inner
// nodes.
class IndexLastLeafTest : public IndexTest, public ::testing::WithParamInterface<LastLeafCase> {
 protected:
  static constexpr uint32_t kKeys = 150;

  // Like Open, but with the counting callback and with a base name given by the caller.
  uint32_t OpenAt(const std::string& base) {
    return SvcOpenIndexFile(0, base.c_str(), "Index test", kCreate, 0, CountedKeys, &index_);
  }
  // The tree, built in one commit, and the key numbers of its leaves from left to right.
  std::vector<std::vector<uint32_t>> Build(const std::string& base, Model* model) {
    std::vector<std::vector<uint32_t>> leaves;
    EXPECT_EQ(OpenAt(base), SVC_OK);
    EXPECT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
    for (uint32_t n = 0; n < 2 * kKeys; n += 2) {
      EXPECT_EQ(Add(WideKey(n), n), SVC_OK);
      model->emplace(WideKey(n), n);
    }
    EXPECT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
    // Closed so that the nodes are on disk before the file is read directly.
    EXPECT_EQ(Close(), SVC_OK);
    // Only the nodes walked are read: the file is grown well beyond them.
    std::ifstream file(base + ".rec", std::ios::binary);
    auto node = [&](uint32_t record) {
      std::vector<uint8_t> bytes(kNode);
      file.seekg(static_cast<std::streamoff>(kRecordsAt + size_t{record} * kNode));
      file.read(reinterpret_cast<char*>(bytes.data()), kNode);
      return bytes;
    };
    // Starts at the root named in the header and goes down by the leftmost child until it reaches
    // a leaf, counting the levels.
    uint32_t record = GetU32(node(0), INDEX_AT_NEXT);
    uint32_t levels = 1;
    while ((GetU32(node(record), INDEX_AT_FLAGS) & INDEX_FLAG_LEAF) == 0) {
      record = GetU32(node(record), INDEX_AT_CHILD);
      ++levels;
    }
    // At least two inner levels above the leaves, so a search from the root costs clearly more
    // comparisons than one within a leaf.
    EXPECT_GE(levels, 3u);
    // Follows the next links from the leftmost leaf. A failed read turns the stream false and ends
    // the loop as well.
    for (; file && record != INDEX_NONE; record = GetU32(node(record), INDEX_AT_NEXT)) {
      const std::vector<uint8_t> bytes = node(record);
      std::vector<uint32_t> numbers;
      // Entries are 200 bytes apart; a key starts 4 bytes into its entry, behind the value, and
      // its digits one byte later, behind the "k".
      for (uint32_t at = 0; at < GetU32(bytes, INDEX_AT_USED); at += 200)
        numbers.push_back(std::stoul(
            std::string(reinterpret_cast<const char*>(&bytes[INDEX_AT_ENTRIES + at + 5]), 3)));
      leaves.push_back(numbers);
    }
    // Opened again, so the index handed to the test has not searched yet.
    EXPECT_EQ(OpenAt(base), SVC_OK);
    return leaves;
  }
};

// Stored numbers are even, so adding or subtracting 1 gives a key that is absent but lies exactly
// next to a stored one. The leaf needs a neighbour on both sides: the caller takes the middle of
// at least three leaves, so m - 1 and m + 1 exist.
std::string ProbeKey(Probe probe, const std::vector<std::vector<uint32_t>>& leaves, size_t m) {
  const std::vector<uint32_t>& leaf = leaves[m];
  switch (probe) {
    case Probe::kSecond:
      return WideKey(leaf[1]);
    case Probe::kAbsentInside:
      return WideKey(leaf[0] + 1);
    case Probe::kFirst:
      return WideKey(leaf.front());
    case Probe::kLast:
      return WideKey(leaf.back());
    case Probe::kAbsentBefore:
      return WideKey(leaf.front() - 1);
    case Probe::kPreviousLast:
      return WideKey(leaves[m - 1].back());
    case Probe::kAbsentAfter:
      return WideKey(leaf.back() + 1);
    case Probe::kNextFirst:
      return WideKey(leaves[m + 1].front());
    case Probe::kBeforeAll:
      // The stored keys begin with "k", so "a" sorts before all of them and "z" after.
      return "a";
    case Probe::kAfterAll:
      return "z";
  }
  return "";
}

// A search primed in a middle leaf, then a change by another thread (another request), then
// the probed key: found, added or sought, every answer is the one an ordered model gives, and
// the tree stays whole. Keys inside the primed leaf cost fewer compares than a search from the
// root would, so these cases do run from that leaf.
TEST_P(IndexLastLeafTest, AnswersAsASearchFromTheRoot) {
  const LastLeafCase& c = GetParam();
  Model model;
  const std::string base = base_ + "_case";
  const std::vector<std::vector<uint32_t>> leaves = Build(base, &model);
  ASSERT_GE(leaves.size(), 3u);
  const size_t m = leaves.size() / 2;
  const std::vector<uint32_t>& leaf = leaves[m];
  ASSERT_GE(leaf.size(), 3u);
  const std::string probe = ProbeKey(c.probe, leaves, m);
  const bool insideLeaf = c.probe == Probe::kSecond || c.probe == Probe::kAbsentInside ||
                          c.probe == Probe::kFirst || c.probe == Probe::kLast;

  // What a search from the root costs, on a freshly opened index that has no last leaf.
  uint32_t value = 0;
  g_compares = 0;
  // This search serves as the yardstick: it gives the cost from the root, taken before a leaf has
  // been primed.
  const uint32_t cold = Find(probe, &value);
  const uint32_t coldCompares = g_compares;
  ASSERT_EQ(cold, model.count(probe) != 0 ? SVC_OK : SVC_NOT_FOUND);

  if (c.between == Between::kCommitted) {
    // For this case the priming search runs inside continuous mode, and the other thread's end of
    // that mode puts the commit between it and the probe.
    ASSERT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
  }
  // Primes the search in the middle leaf with its middle key.
  ASSERT_EQ(Find(WideKey(leaf[leaf.size() / 2]), &value), SVC_OK);
  // Joined before the probe, so the model and the value are not used by two threads at once.
  std::thread other([&] {
    switch (c.between) {
      case Between::kNothing:
        break;
      case Between::kSearchElsewhere:
        // Key 0 lies in the leftmost leaf, away from the primed one.
        EXPECT_EQ(Find(WideKey(0), &value), SVC_OK);
        break;
      case Between::kSplit:
        for (uint32_t n : leaf) {
          // Two new keys follow each old one, both before the next old number. A leaf of five
          // would have to hold fifteen entries where ten fit, so it splits.
          for (const std::string& key : {WideKey(n, 'y'), WideKey(n + 1)}) {
            EXPECT_EQ(Add(key, 500 + n), SVC_OK) << key;
            model.emplace(key, 500 + n);
          }
        }
        break;
      case Between::kEmptied:
        // Removes each key the primed leaf held when it was built, so the probe cannot be answered
        // from there any more.
        for (uint32_t n : leaf) {
          EXPECT_EQ(Delete(WideKey(n)), SVC_OK);
          model.erase(WideKey(n));
        }
        break;
      case Between::kFirstDeleted:
        // A leaf's first key was copied into the node above when the leaf was split off. Deleting
        // it leaves a leaf that begins behind its separator.
        EXPECT_EQ(Delete(WideKey(leaf.front())), SVC_OK);
        model.erase(WideKey(leaf.front()));
        break;
      case Between::kCommitted:
        EXPECT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
        break;
    }
  });
  other.join();

  // Looked up after the other thread's changes, so the expected answer includes them: the key
  // absent inside the leaf, for one, is present after the split case.
  const auto held = model.find(probe);
  // Reset here so that only the probe's own comparisons are measured.
  g_compares = 0;
  switch (c.operation) {
    case Operation::kFind: {
      Key key(probe);
      value = 0;
      const uint32_t status = SvcFindKey(index_, key.bytes, &value);
      if (held == model.end()) {
        EXPECT_EQ(status, SVC_NOT_FOUND);
      } else {
        EXPECT_EQ(status, SVC_OK);
        EXPECT_EQ(key.text(), probe);
        EXPECT_EQ(value, held->second);
      }
      break;
    }
    case Operation::kAdd: {
      Key key(probe);
      value = 900;
      const uint32_t status = SvcAddKey(index_, key.bytes, &value);
      if (held == model.end()) {
        EXPECT_EQ(status, SVC_OK);
        model.emplace(probe, 900);
      } else {
        EXPECT_EQ(status, SVC_ALREADY_PRESENT);
        EXPECT_EQ(value, held->second);
      }
      break;
    }
    case Operation::kSeek: {
      SVC_HANDLE cursor = Cursor();
      Key key(probe);
      // A seek stops before the first key not less than the probe, which is what lower_bound
      // gives; with the probe itself present, that key comes next.
      const auto behind = model.lower_bound(probe);
      EXPECT_EQ(SvcFindIndexSeek(cursor, key.bytes), SVC_OK);
      Key next;
      value = 0;
      const uint32_t status = SvcFindNextIndexKey(cursor, next.bytes, &value);
      if (behind == model.end()) {
        EXPECT_EQ(status, SVC_NOT_FOUND);
      } else {
        EXPECT_EQ(status, SVC_OK);
        EXPECT_EQ(next.text(), behind->first);
        EXPECT_EQ(value, behind->second);
      }
      break;
    }
  }
  // The saving is demanded only for a plain find with nothing in between. In the other cases a
  // search from the root is allowed, and just the answer counts.
  if (insideLeaf && c.between == Between::kNothing && c.operation == Operation::kFind) {
    EXPECT_LT(g_compares.load(), coldCompares);
  }
  ExpectContents(model);
}

// The full product of the three enumerations: 10 probes, 6 events and 3 operations make 180 cases.
std::vector<LastLeafCase> LastLeafCases() {
  std::vector<LastLeafCase> cases;
  for (Probe probe : {Probe::kSecond, Probe::kAbsentInside, Probe::kFirst, Probe::kLast,
                      Probe::kAbsentBefore, Probe::kPreviousLast, Probe::kAbsentAfter,
                      Probe::kNextFirst, Probe::kBeforeAll, Probe::kAfterAll})
    for (Between between : {Between::kNothing, Between::kSearchElsewhere, Between::kSplit,
                            Between::kEmptied, Between::kFirstDeleted, Between::kCommitted})
      for (Operation operation : {Operation::kFind, Operation::kAdd, Operation::kSeek})
        cases.push_back({probe, between, operation});
  return cases;
}

// Builds names such as "second_nothing_find". The tables must list their names in the order of the
// enumerators.
std::string LastLeafCaseName(const ::testing::TestParamInfo<LastLeafCase>& info) {
  static const char* const kProbes[] = {"second",       "absentInside", "first",       "last",
                                        "absentBefore", "previousLast", "absentAfter", "nextFirst",
                                        "beforeAll",    "afterAll"};
  static const char* const kBetween[] = {"nothing", "searchElsewhere", "split",
                                         "emptied", "firstDeleted",    "committed"};
  static const char* const kOperations[] = {"find", "add", "seek"};
  return std::string(kProbes[static_cast<int>(info.param.probe)]) + "_" +
         kBetween[static_cast<int>(info.param.between)] + "_" +
         kOperations[static_cast<int>(info.param.operation)];
}

INSTANTIATE_TEST_SUITE_P(Keys, IndexLastLeafTest, ::testing::ValuesIn(LastLeafCases()),
                         LastLeafCaseName);

// ---- Position stack ----

TEST_F(IndexTest, PoppedPositionsComeBackLastInFirstOut) {
  ASSERT_EQ(Open(), SVC_OK);
  std::vector<std::string> keys;
  // Numbers from 100 to 159 have the same width, so the keys are created in their sorted order and
  // keys[i + 1] is the neighbour of keys[i].
  for (uint32_t i = 0; i < 60; ++i) keys.push_back(std::string(300, 'a') + std::to_string(100 + i));
  for (const std::string& key : keys) ASSERT_EQ(Add(key, 0), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  Key key;
  uint32_t value = 0;
  SVC_INDEX_CALLER_RECORD none[1] = {};
  EXPECT_EQ(SvcFindIndexPushPosition(cursor, 0, none), SVC_OK);  // not placed: nothing saved
  ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
  // Sixty positions of over 470 bytes each need the stack to grow several times.
  for (uint32_t i = 0; i < keys.size(); ++i) {
    SVC_INDEX_CALLER_RECORD records[2] = {};
    for (uint32_t w = 0; w < 6; ++w) {
      // The words depend on i, so a position popped in the wrong order, or with another one's
      // records, is noticed.
      records[0].words[w] = i * 10 + w;
      records[1].words[w] = ~i;
    }
    ASSERT_EQ(SvcFindIndexPushPosition(cursor, 2, records), SVC_OK);
    // No step after the last push: the cursor stays on the last key, and sixty positions are saved
    // for sixty keys.
    if (i + 1 < keys.size()) {
      ASSERT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_OK);
    }
  }
  ASSERT_EQ(Delete(keys[30]), SVC_OK);  // the leaf of one saved position changes
  // Counts down from 59 to 0, since the position saved last comes back first.
  for (uint32_t i = static_cast<uint32_t>(keys.size()); i-- > 0;) {
    SVC_INDEX_CALLER_RECORD records[2] = {};
    ASSERT_EQ(SvcFindIndexPopPosition(cursor, 2, records), SVC_OK);
    EXPECT_EQ(records[0].words[5], i * 10 + 5);
    EXPECT_EQ(records[1].words[0], ~i);
    const uint32_t status = SvcFindNextIndexKey(cursor, key.bytes, &value);
    // Position 30 was saved on the deleted key itself, and its next step still gives key 31, as i
    // + 1 says; position 29 has to pass over the gap to 31.
    const size_t after = i == 29 ? 31 : i + 1;  // the key after 29 was deleted
    if (after >= keys.size()) {
      EXPECT_EQ(status, SVC_NOT_FOUND);
    } else {
      ASSERT_EQ(status, SVC_OK) << i;
      EXPECT_EQ(key.text(), keys[after]) << i;
    }
  }
  // The stack is empty now, which also shows that the push on the unplaced cursor at the start
  // saved nothing. Popping then succeeds and leaves the caller's records as they were.
  SVC_INDEX_CALLER_RECORD untouched[1] = {{{42, 42, 42, 42, 42, 42}}};
  EXPECT_EQ(SvcFindIndexPopPosition(cursor, 1, untouched), SVC_OK);
  EXPECT_EQ(untouched[0].words[0], 42u);
}

TEST_F(IndexTest, StackCallsRefuseMoreThanSixRecordsAndClearUnplaces) {
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(Add("a", 1), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  Key key;
  uint32_t value = 0;
  ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
  // Seven records really exist, so the refusal is due to the count alone.
  SVC_INDEX_CALLER_RECORD records[7] = {};
  EXPECT_EQ(SvcFindIndexPushPosition(cursor, 7, records), SVC_BAD_ARGUMENT);
  EXPECT_EQ(SvcFindIndexPopPosition(cursor, 7, records), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcFindIndexPushPosition(cursor, 6, records), SVC_OK);
  // Clearing drops the saved positions and the cursor's own place with them, so the next step is
  // refused.
  ASSERT_EQ(SvcFindIndexClearStack(cursor), SVC_OK);
  EXPECT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_NOT_POSITIONED);
  ASSERT_EQ(SvcFindIndexPopPosition(cursor, 6, records), SVC_OK);  // emptied: nothing comes back
  EXPECT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_NOT_POSITIONED);
}

std::atomic<uint32_t> g_allocations{0};
std::atomic<uint32_t> g_failAt{0};

// Refuses exactly the allocation whose number equals g_failAt, counted from the last reset, and
// passes the others on, those after it included.
uint32_t FailingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (++g_allocations == g_failAt.load()) return SVC_NO_MEMORY;
  return OsdAllocateMemory(size, kind, pointer);
}

TEST_F(IndexTest, StackThatCannotGrowKeepsWhatItHeld) {
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(Add("a", 1), SVC_OK);
  ASSERT_EQ(Add("b", 2), SVC_OK);
  SVC_HANDLE cursor = Cursor();
  Key key;
  uint32_t value = 0;
  ASSERT_EQ(SvcFindFirstIndexKey(cursor, key.bytes, &value), SVC_OK);
  // The first word numbers the positions: 7 for this one, then 8, 9 and so on, so position p
  // carries 7 + p.
  SVC_INDEX_CALLER_RECORD records[1] = {{{7, 0, 0, 0, 0, 0}}};
  ASSERT_EQ(SvcFindIndexPushPosition(cursor, 1, records), SVC_OK);
  g_allocations = 0;
  // The first allocation from here on fails. Pushes that fit into the stack already held need none
  // and succeed, until one has to grow it.
  g_failAt = 1;
  PrvSetOsAllocate(FailingAllocate);
  // Begins at 1 for the position saved before the allocator was switched.
  uint32_t pushed = 1;
  uint32_t status = SVC_OK;
  for (uint32_t i = 0; i < 100 && status == SVC_OK; ++i) {
    records[0].words[0] = 8 + i;
    status = SvcFindIndexPushPosition(cursor, 1, records);
    pushed += status == SVC_OK;
  }
  PrvSetOsAllocate(nullptr);
  EXPECT_EQ(status, SVC_NO_MEMORY);
  // Makes sure that at least one push succeeded under the failing allocator, so the refused one
  // met a stack in use.
  ASSERT_GT(pushed, 1u);
  for (uint32_t i = pushed; i-- > 0;) {
    SVC_INDEX_CALLER_RECORD back[1] = {};
    ASSERT_EQ(SvcFindIndexPopPosition(cursor, 1, back), SVC_OK);
    EXPECT_EQ(back[0].words[0], 7 + i);
  }
  // With everything popped the cursor is back on "a", where the first position was saved, so the
  // next key is "b".
  ASSERT_EQ(SvcFindNextIndexKey(cursor, key.bytes, &value), SVC_OK);
  EXPECT_EQ(key.text(), "b");
}

// Every allocation of the opening fails in turn: each failure leaves no handle and no memory.
TEST_F(IndexTest, OpeningThatRunsOutOfMemoryLeavesNothing) {
  // A first opening sets up the handle tables that stay for the process.
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(Close(), SVC_OK);
  // Removed so that the first failing attempt has to create the file, as a new index does.
  fs::remove(MainPath());
  PRV_MEMORY_STATISTICS before{};
  // Taken after the first opening and closing, so memory that stays for the process is already
  // counted and is not mistaken for a leak.
  PrvGetMemoryStatistics(&before);
  uint32_t status = SVC_NO_MEMORY;
  // Each round fails one allocation later than the round before. The sweep ends by itself when an
  // opening needs fewer allocations than the step number and succeeds; 200 is just an upper limit.
  for (uint32_t step = 1; status != SVC_OK && step < 200; ++step) {
    g_allocations = 0;
    g_failAt = step;
    PrvSetOsAllocate(FailingAllocate);
    status = Open();
    PrvSetOsAllocate(nullptr);
    // Leaves the loop with the index open, and the checks after the loop use it.
    if (status == SVC_OK) break;
    EXPECT_EQ(index_, 0u);
    uint32_t count = 1;
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_INDEX, &count), SVC_OK);
    EXPECT_EQ(count, 0u) << step;
    // The index sits on a record file with a handle of its own, so both types are counted.
    ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_RECORD, &count), SVC_OK);
    EXPECT_EQ(count, 0u) << step;
    PRV_MEMORY_STATISTICS after{};
    PrvGetMemoryStatistics(&after);
    // Compares with the count from before the sweep, so a block lost in an early round keeps
    // failing the later ones.
    EXPECT_EQ(after.blocksInUse, before.blocksInUse) << step;
  }
  ASSERT_EQ(status, SVC_OK);
  ASSERT_EQ(Add("a", 1), SVC_OK);
  ExpectContents({{"a", 1}});
}

// ---- Damaged files ----

struct DamageCase {
  const char* name;
  uint32_t record;
  // Counted from the start of the record, not of the file.
  size_t offset;
  // Written over four bytes at that place, low byte first as in the file's other words.
  uint32_t value;
  enum When { kAtOpen, kOnRead, kByCheck } clean;  // how a clean opening finds it
};

class IndexDamageTest : public IndexTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // A tree of two levels: a root over several leaves.
  void Build() {
    ASSERT_EQ(Open(), SVC_OK);
    for (uint32_t i = 0; i < 40; ++i) {
      // An entry is 4 + 104 + 1 bytes, filled up to 112, so forty take 4480, more than one leaf
      // holds. The numbers keep four digits, so the map's order is also the order of insertion.
      model_.emplace(std::string(100, 'k') + std::to_string(1000 + i), i);
    }
    for (const auto& [key, value] : model_) ASSERT_EQ(Add(key, value), SVC_OK);
    ASSERT_EQ(Close(), SVC_OK);
  }
  void Damage(bool unclean) {
    std::vector<uint8_t> file = ReadBytes(MainPath());
    const DamageCase& c = GetParam();
    // In the "keys out of order" case this replaces the four digits behind the hundred "k" of the
    // first key in record 1: 1000 becomes 9999, and the key then sorts behind its neighbours.
    PutU32(file, kRecordsAt + c.record * kNode + c.offset, c.value);
    // Marks the file as changed and not closed, which makes the next opening check the whole tree.
    if (unclean) PutU32(file, kUncleanAt, 1);
    WriteBytes(MainPath(), file);
  }
  Model model_;
};

// Opened clean, damage of the header is refused, damage of a node shows as 22 when a walk
// or search reaches it, and damage of the order or links only the whole-tree check sees;
// opened after an unclean end, the check at opening refuses the file.
TEST_P(IndexDamageTest, DamageIsReportedNeverAnswered) {
  Build();
  Damage(false);
  const DamageCase& c = GetParam();
  if (c.clean == DamageCase::kAtOpen) {
    EXPECT_EQ(Open(), SVC_DAMAGED);
    EXPECT_EQ(index_, 0u);
  } else if (c.clean == DamageCase::kByCheck) {
    ASSERT_EQ(Open(), SVC_OK);
    // Opening gives no sign of this kind of damage, so it is the explicit check that must name it.
    EXPECT_EQ(PrvCheckIndex(index_), SVC_DAMAGED);
    ASSERT_EQ(Close(), SVC_OK);
  } else {
    ASSERT_EQ(Open(), SVC_OK);
    uint32_t end = 0;
    // Walked both ways because a damaged node may show in just one direction.
    Pairs forward = Walk(true, &end);
    uint32_t back = 0;
    Pairs backward = Walk(false, &back);
    uint32_t found = 0;
    for (const auto& [key, value] : model_) {
      uint32_t got = 0;
      const uint32_t status = Find(key, &got);
      // A key may be answered or refused as damaged, but a miss would be a false answer, since the
      // key was stored.
      EXPECT_TRUE(status == SVC_OK || status == SVC_DAMAGED) << status;
      found += status == SVC_DAMAGED;
    }
    // One report is enough: depending on the field, the walk forward, the walk back or a search is
    // what meets the damage.
    EXPECT_TRUE(end == SVC_DAMAGED || back == SVC_DAMAGED || found != 0) << c.name;
    EXPECT_EQ(PrvCheckIndex(index_), SVC_DAMAGED);
    ASSERT_EQ(Close(), SVC_OK);
  }
  // Writes the same damage again, now with the changed flag set, so even the cases that opened
  // before are refused at once.
  Damage(true);
  EXPECT_EQ(Open(), SVC_DAMAGED) << c.name;
  uint32_t count = 1;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_INDEX, &count), SVC_OK);
  // A refused opening must not leave an index handle behind.
  EXPECT_EQ(count, 0u);
}

// Records: 1 and 2 are leaves, 3 the root (after the first split), later leaves follow.
INSTANTIATE_TEST_SUITE_P(
    Fields, IndexDamageTest,
    ::testing::Values(
        DamageCase{"header signature", 0, 0, 0x66110002, DamageCase::kAtOpen},
        DamageCase{"root beyond the file", 0, INDEX_AT_NEXT, 0x100000, DamageCase::kAtOpen},
        DamageCase{"root is the header", 0, INDEX_AT_NEXT, 0, DamageCase::kAtOpen},
        DamageCase{"header holds entries", 0, INDEX_AT_USED, 4, DamageCase::kAtOpen},
        DamageCase{"used not a multiple of 4", 1, INDEX_AT_USED, 0x1FE, DamageCase::kOnRead},
        DamageCase{"used beyond the node", 1, INDEX_AT_USED, 2020, DamageCase::kOnRead},
        DamageCase{"unknown flag", 2, INDEX_AT_FLAGS, 3, DamageCase::kOnRead},
        DamageCase{"leaf with a child", 1, INDEX_AT_CHILD, 2, DamageCase::kOnRead},
        DamageCase{"root child is the header", 3, INDEX_AT_CHILD, 0, DamageCase::kOnRead},
        DamageCase{"bytes behind the entries", 2, 2040, 1, DamageCase::kOnRead},
        DamageCase{"released record in the tree", 2, 0, RECORD_RELEASED, DamageCase::kOnRead},
        DamageCase{"key runs past the entries", 1, INDEX_AT_USED, 8, DamageCase::kOnRead},
        DamageCase{"next link skips a leaf", 1, INDEX_AT_NEXT, INDEX_NONE, DamageCase::kByCheck},
        DamageCase{"keys out of order", 1, INDEX_AT_ENTRIES + 4 + 100, 0x39393939,
                   DamageCase::kByCheck}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST_F(IndexTest, RecordFileOfAnotherSizeIsNoIndex) {
  SVC_HANDLE other = 0;
  // A sound record file under the index's own name, but with records of 512 bytes. One record is
  // allocated so that the file is not empty.
  ASSERT_EQ(SvcOpenRecordFile(0, base_.c_str(), "t", kCreate, 0, 512, &other), SVC_OK);
  uint32_t record = 0;
  ASSERT_EQ(SvcAllocateRecord(other, &record), SVC_OK);
  ASSERT_EQ(SvcCloseRecordFile(other), SVC_OK);
  EXPECT_EQ(Open(), SVC_DAMAGED);
}

// ---- Failures on the way to the disk ----

// A record that can never be written sits in the cache when a change commits: the commit is
// refused before anything reaches the disk, and the change goes with that record, so the tree
// is the one before, in this process and after a reopen, and the next change goes through.
class IndexWriteBackTest : public IndexTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(IndexWriteBackTest, FailedWriteBackLeavesTheTreeBeforeTheChange) {
  // Mixing in the parameter gives the eight runs different keys even if the random device returned
  // the same number.
  const uint32_t seed = Seed() ^ GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_EQ(Open(), SVC_OK);
  Model model;
  const bool deleting = GetParam() % 2 == 1;
  // Odd parameters delete and start from a larger tree. The added multiple of 37 varies its size:
  // parameter 2 draws 674 keys, parameter 3 draws 3111.
  for (uint32_t i = 0; i < (deleting ? 3000 : 600) + GetParam() * 37; ++i) {
    std::string key = RandomKey(random, 40, 200);
    if (model.emplace(key, i).second) {
      ASSERT_EQ(Add(key, i), SVC_OK);
    }
  }
  SVC_HANDLE file = 0;
  ASSERT_EQ(PrvGetIndexRecordFile(index_, &file), SVC_OK);
  std::vector<uint8_t> poison(kNode, 0);
  _tagRECINFO info{};
  ASSERT_EQ(SvcGetIndexInfo(index_, &info), SVC_OK);
  // This number is one past the last record that the allowed subfiles can hold. The write is
  // accepted into the cache, and it is the commit that cannot find a place for it on disk.
  ASSERT_EQ(SvcWriteRecord(file, RECORD_MAX_SUBFILES * info.recordsPerSubFile, poison.data()),
            SVC_OK);
  uint32_t status = SVC_OK;
  // Ends at the first change that is refused. The model is altered only after a success, so it
  // then holds the tree as it was before that change.
  for (uint32_t i = 0; i < 100000 && status == SVC_OK; ++i) {
    if (deleting && !model.empty()) {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      status = Delete(it->first);
      if (status == SVC_OK) model.erase(it);
      continue;
    }
    std::string key = RandomKey(random, 40, 200);
    if (model.count(key) != 0) continue;
    status = Add(key, i);
    if (status == SVC_OK) model.emplace(key, i);
  }
  EXPECT_EQ(status, SVC_SHORT_WRITE);
  EXPECT_EQ(PrvCheckIndex(index_), SVC_OK);
  ExpectContents(model);
  // Succeeds because the record that could not be written was dropped together with the refused
  // change; had it stayed in the cache, this commit would fail too.
  ASSERT_EQ(Add("after the failure", 7), SVC_OK);
  model.emplace("after the failure", 7);
  EXPECT_EQ(Close(), SVC_OK);
  ASSERT_EQ(Open(), SVC_OK);
  EXPECT_EQ(PrvCheckIndex(index_), SVC_OK);
  ExpectContents(model);
}

// The end of the range is excluded: parameters 0 to 7, four runs that insert and four that delete.
INSTANTIATE_TEST_SUITE_P(Points, IndexWriteBackTest, ::testing::Range(0u, 8u));

// The n-th write or flush to disk of one change fails, n running from the first of the
// change to its last. Big keys keep nodes at one to three entries, so changes split and unlink
// up to the root. Whatever failed, the index holds the tree before the change or the one after
// it, whole, in this process, after its close and after a reopen; and the sweep finds both.
struct SweepCase {
  const char* name;
  bool deleting;
  uint32_t target;  // which key of the tree the change is about
  // The system call in which the failures are placed, writing or flushing.
  syscall_faults::Call call;
};

class IndexSweepTest : public IndexTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  // The number in front keeps six digits for the values used here, up to 100000 + 239 * 7 =
  // 101673, so the keys sort as their numbers do.
  static std::string BigKey(uint32_t i) {
    return std::to_string(100000 + i * 7) + std::string(500, 'k');
  }
  // Whole and one of the two.
  void ExpectOneOf(const Model& before, const Model& after, bool* changed) {
    // The tree has to be sound whichever of the two states it is in, so this is checked before the
    // contents are read.
    EXPECT_EQ(PrvCheckIndex(index_), SVC_OK);
    Model found;
    for (const auto& [key, value] : Walk(true)) found.emplace(key, value);
    EXPECT_TRUE(found == before || found == after);
    *changed = found == after;
  }
};

TEST_P(IndexSweepTest, FailureAtEveryWriteLeavesOneWholeTree) {
  const SweepCase& c = GetParam();
  ASSERT_EQ(Open(), SVC_OK);
  Model before;
  // Even numbers are stored, from the highest down, which leaves the odd ones free: inserting for
  // target 57 uses number 115, directly behind key 57 of the tree.
  for (uint32_t i = 120; i-- > 0;) {
    before.emplace(BigKey(i * 2), i);
    ASSERT_EQ(Add(BigKey(i * 2), i), SVC_OK);
  }
  ASSERT_EQ(Close(), SVC_OK);
  // Kept so that each round starts from the same bytes; otherwise the n-th call would belong to a
  // different change each time.
  const std::vector<uint8_t> built = ReadBytes(MainPath());
  const std::string key = c.deleting ? BigKey(c.target * 2) : BigKey(c.target * 2 + 1);
  Model after = before;
  if (c.deleting) {
    after.erase(key);
  } else {
    after.emplace(key, 999);
  }
  bool sawBefore = false;   // a failure before the commit was whole: the change is undone
  bool sawWaiting = false;  // one after: the change stands and waits in the log
  bool done = false;
  uint32_t nth = 1;
  for (; !done && nth < 100; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    // Both the log and the record file are set back. A log left from the round before would be
    // taken for part of this tree.
    fs::remove(base_ + ".log");
    WriteBytes(MainPath(), built);
    ASSERT_EQ(Open(), SVC_OK);
    uint32_t status = SVC_OK;
    {
      syscall_faults::Guard faults;
      faults.FailNth(c.call, nth, EIO);
      status = c.deleting ? Delete(key) : Add(key, 999);
      // When the change makes fewer calls than n, the failure was not reached, so the change has
      // run undisturbed and the sweep is complete. The guard ends with this block, so the checks
      // below run without failures.
      done = faults.Count(c.call) < nth;
    }
    bool changed = false;
    ExpectOneOf(before, after, &changed);
    EXPECT_EQ(changed, status == SVC_OK) << "a change reported as failed is in, or the reverse";
    if (status != SVC_OK) sawBefore = true;
    // Success with a log that is not empty: the change is committed there but has not fully
    // reached the record file.
    if (status == SVC_OK && fs::exists(base_ + ".log") && fs::file_size(base_ + ".log") != 0)
      sawWaiting = true;
    // Without failures the close can finish what waits in the log and then remove it.
    EXPECT_EQ(Close(), SVC_OK);
    EXPECT_FALSE(fs::exists(base_ + ".log"));
    ASSERT_EQ(Open(), SVC_OK);
    bool reopened = false;
    ExpectOneOf(before, after, &reopened);
    // Closing and reopening must not turn an undone change into a made one, or the reverse.
    EXPECT_EQ(reopened, changed);
    ASSERT_EQ(Close(), SVC_OK);
    // Stops at the first failing round, with the index already closed, so that later rounds do not
    // bury its messages.
    if (HasFailure()) return;
  }
  ASSERT_TRUE(done);
  // The loop counts once more after the round that finished. A change of three calls finishes in
  // round 4 and leaves 5 here, so at least three calls are demanded.
  EXPECT_GT(nth, 4u);  // the change went through several calls before it could finish
  EXPECT_TRUE(sawBefore);
  EXPECT_TRUE(sawWaiting);
  // The file is the one from the last round, in which the change went through.
  ASSERT_EQ(Open(), SVC_OK);
  ExpectContents(after);
}

// An insertion for target 119 lands behind every key and one for target 118 just before the last.
// The two flush cases repeat the middle changes with failures in flushing in place of writing.
INSTANTIATE_TEST_SUITE_P(
    Changes, IndexSweepTest,
    ::testing::Values(SweepCase{"insert_first", false, 0, syscall_faults::Call::kWrite},
                      SweepCase{"insert_middle", false, 57, syscall_faults::Call::kWrite},
                      SweepCase{"insert_last", false, 119, syscall_faults::Call::kWrite},
                      SweepCase{"insert_near_last", false, 118, syscall_faults::Call::kWrite},
                      SweepCase{"delete_first", true, 0, syscall_faults::Call::kWrite},
                      SweepCase{"delete_middle", true, 60, syscall_faults::Call::kWrite},
                      SweepCase{"delete_last", true, 119, syscall_faults::Call::kWrite},
                      SweepCase{"insert_middle_flush", false, 57, syscall_faults::Call::kSync},
                      SweepCase{"delete_middle_flush", true, 60, syscall_faults::Call::kSync}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk fills up: the growth of the record file fails, the insertion that needed it
// changes nothing, and everything before it is there after a reopen.
// Each change is a commit through one log, made once and kept: a commit creates and deletes
// no file, and leaves the log empty on disk for the next. The close takes it away.
TEST_F(IndexTest, CommitsReuseOneLogThatTheyLeaveEmpty) {
  const std::string log = base_ + ".log";
  ASSERT_EQ(Open(), SVC_OK);
  // The first change makes the log, so this happens before the calls are counted.
  ASSERT_EQ(Add("first", 0), SVC_OK);
  ASSERT_TRUE(fs::exists(log));
  constexpr uint32_t kChanges = 40;
  Model model{{"first", 0}};
  {
    // Used here only to count; no failure is set.
    syscall_faults::Guard calls;
    for (uint32_t i = 1; i <= kChanges; ++i) {
      const std::string key = "key" + std::to_string(i);
      ASSERT_EQ(Add(key, i), SVC_OK);
      model.emplace(key, i);
      // Checked after each change and not just at the end, since a log left filled once could be
      // emptied by the next commit.
      ASSERT_EQ(fs::file_size(log), 0u) << i;
    }
    EXPECT_EQ(calls.Count(syscall_faults::Call::kOpen), 0u);
    EXPECT_EQ(calls.Count(syscall_faults::Call::kUnlink), 0u);
    // Emptying the log takes at least one truncation for each of the 40 commits.
    EXPECT_GE(calls.Count(syscall_faults::Call::kTruncate), kChanges);
  }
  ExpectContents(model);
  ASSERT_EQ(Close(), SVC_OK);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_EQ(Open(), SVC_OK);
  ExpectContents(model);
}

TEST_F(IndexTest, FullDiskFailsTheInsertionThatNeedsARecord) {
  ASSERT_EQ(Open(), SVC_OK);
  Model model;
  for (uint32_t i = 0; i < 20; ++i) {
    std::string key = std::string(400, 'x') + std::to_string(1000 + i);
    model.emplace(key, i);
    ASSERT_EQ(Add(key, i), SVC_OK);
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing beyond the size limit raises SIGXFSZ, which would end the process. Ignored, it leaves
  // the write to fail with an error, as on a full disk.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = saved;
  // The soft limit is set to the present size: rewriting inside the file still works, growing it
  // does not. The hard limit stays as it was, so the soft one can be raised again afterwards.
  full.rlim_cur = fs::file_size(MainPath());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  uint32_t status = SVC_OK;
  // Insertions that find room in the file go through; the first that needs it to grow is refused
  // and is not put into the model.
  for (uint32_t i = 0; i < 5000 && status == SVC_OK; ++i) {
    std::string key = std::string(400, 'y') + std::to_string(100000 + i);
    status = Add(key, i);
    if (status == SVC_OK) model.emplace(key, i);
  }
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(PrvCheckIndex(index_), SVC_OK);
  // Lifted before the contents are compared and the index is closed, so that those steps run
  // without the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  ExpectContents(model);
  ASSERT_EQ(Close(), SVC_OK);
  ASSERT_EQ(Open(), SVC_OK);
  ExpectContents(model);
}

TEST_F(IndexTest, ContinuousModeAndInfoReachTheRecordFile) {
  ASSERT_EQ(Open(), SVC_OK);
  ASSERT_EQ(SvcBeginContinuousIndexMode(index_), SVC_OK);
  _tagRECINFO info{};
  ASSERT_EQ(SvcGetIndexInfo(index_, &info), SVC_OK);
  EXPECT_EQ(info.continuousDepth, 1u);
  EXPECT_EQ(info.recordSize, kNode);
  EXPECT_GE(info.cacheKiB, SVC_INDEX_MIN_CACHE_KIB);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(Add("key" + std::to_string(i), i), SVC_OK);
  ASSERT_EQ(SvcEndContinuousIndexMode(index_), SVC_OK);
  // The one begin has been matched already, so a second end has nothing to close and is refused.
  EXPECT_EQ(SvcEndContinuousIndexMode(index_), SVC_BAD_ARGUMENT);
  ASSERT_EQ(SvcGetIndexInfo(index_, &info), SVC_OK);
  EXPECT_EQ(info.continuousDepth, 0u);
  ASSERT_EQ(Close(), SVC_OK);
  ASSERT_EQ(Open(), SVC_OK);
  uint32_t value = 0;
  // The key added last in continuous mode has to survive the close, which shows that ending the
  // mode committed the changes.
  ASSERT_EQ(Find("key299", &value), SVC_OK);
  EXPECT_EQ(value, 299u);
}

}  // namespace
