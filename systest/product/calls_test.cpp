// The data stream's client calls as the shared library ships them, before the node has the
// service: every call answers 3 and leaves what it was handed as it was. Device positions
// compare without a service.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dcs/device.h"
#include "ods/stream.h"
#include "sup/status.h"

namespace {

constexpr SVC_HANDLE kSentinel = 0xA5A5A5A5A5A5A5A5ull;
constexpr uint32_t kWord = 0x5A5A5A5A;

// What the calls may write into, filled with sentinels.
struct Outs {
  SVC_HANDLE handle = kSentinel;
  SVC_GUID guid{{kWord, kWord, kWord, kWord}};
  uint32_t a = kWord;
  uint32_t b = kWord;
  uint32_t c = kWord;
  DCS_POSITION position{kWord, kWord};
  char text[32] = "untouched";
  DCSMED media;

  Outs() { std::memset(&media, 0x5A, sizeof media); }

  bool Untouched() const {
    const SVC_GUID fresh{{kWord, kWord, kWord, kWord}};
    DCSMED blank;
    std::memset(&blank, 0x5A, sizeof blank);
    return handle == kSentinel && std::memcmp(&guid, &fresh, sizeof guid) == 0 && a == kWord &&
           b == kWord && c == kWord && position.first == kWord && position.second == kWord &&
           std::strcmp(text, "untouched") == 0 && std::memcmp(&media, &blank, sizeof media) == 0;
  }
};

uint32_t Found(const void*, void* called) {
  *static_cast<bool*>(called) = true;
  return 0;
}

struct ShippedCall {
  const char* name;
  std::function<uint32_t(Outs&, bool*)> call;
};

const std::vector<ShippedCall>& Calls() {
  static const SVC_GUID id{{1, 2, 3, 4}};
  static const _tagDTBTKT ticket{1, 2, 3, 4};
  static const std::vector<ShippedCall> calls = {
      {"OdsAllocateTask",
       [](Outs& o, bool*) { return EntOdsAllocateTask(1, &id, 2, 3, 4, 5, &ticket, &o.handle); }},
      {"OdsRunBackupTask", [](Outs&, bool*) { return EntOdsRunBackupTask(1, 2, 0); }},
      {"OdsBackupBegin", [](Outs&, bool*) { return EntOdsBackupBegin(1, 2); }},
      {"OdsReleaseTask", [](Outs&, bool*) { return EntOdsReleaseTask(1, 2, 0); }},
      {"OdsAllocateScan", [](Outs& o, bool*) { return EntOdsAllocateScan(1, 0, &o.handle); }},
      {"OdsScanObjects",
       [](Outs&, bool* called) { return EntOdsScanObjects(1, 2, 0, "\\Host", Found, called); }},
      {"OdsAuthenticate", [](Outs&, bool*) { return EntOdsAuthenticate(1, &ticket); }},
  };
  return calls;
}

TEST(ShippedCalls, EveryCallAnswers3AndWritesNothing) {
  for (const ShippedCall& shipped : Calls()) {
    Outs outs;
    bool called = false;
    EXPECT_EQ(shipped.call(outs, &called), SVC_NOT_HANDLED) << shipped.name;
    EXPECT_TRUE(outs.Untouched()) << shipped.name;
    EXPECT_FALSE(called) << shipped.name << " called back";
  }
}

struct PositionCase {
  DCS_POSITION a;
  DCS_POSITION b;
  int sign;
};

TEST(ShippedCalls, PositionsCompareByTheirKind) {
  const std::vector<PositionCase> cases = {
      // Block positions: the first word decides, then the low 24 bits of the second.
      {{10, 0x01000005}, {9, 0x01000009}, 1},
      {{10, 0x01000005}, {10, 0x01000009}, -1},
      {{10, 0x01000009}, {10, 0x01000009}, 0},
      // The top byte is the kind, never part of the offset.
      {{10, 0x010000FF}, {10, 0x01000100}, -1},
      // File-mark positions: the low 24 bits decide, then the first word.
      {{10, 0x00000005}, {9, 0x00000009}, -1},
      {{10, 0x00000009}, {9, 0x00000009}, 1},
      // Different kinds compare equal whatever the words.
      {{1, 0x01000001}, {99, 0x00000099}, 0},
  };
  for (const PositionCase& c : cases) {
    const int32_t order = EntDcsComparePosition(&c.a, &c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a.first << "/" << std::hex << c.a.second;
    const int32_t back = EntDcsComparePosition(&c.b, &c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

}  // namespace
