// The device controller's client calls as the shared library ships them, before the node has
// that service: every call answers 3 and leaves what it was handed as it was. Positions
// compare without a service.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dcs/device.h"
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

uint32_t Alert(const DCS_TAPE_ALERT*, void* called) {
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
      {"AllocateDevice",
       [](Outs& o, bool*) { return EntDcsAllocateDevice(1, &id, 2, 0, &o.handle); }},
      {"AllocateDeviceEx",
       [](Outs& o, bool*) { return EntDcsAllocateDeviceEx(1, &id, 2, 0, &o.handle); }},
      {"AllocateLoader", [](Outs& o, bool*) { return EntDcsAllocateLoader(1, &id, 2, &o.handle); }},
      {"ReleaseDevice", [](Outs&, bool*) { return EntDcsReleaseDevice(7); }},
      {"IsConnectionDead", [](Outs&, bool*) { return EntDcsIsConnectionDead(7); }},
      {"EjectMedia", [](Outs&, bool*) { return EntDcsEjectMedia(7); }},
      {"CleanDevice", [](Outs&, bool*) { return EntDcsCleanDevice(7, DCS_CLEAN_ANY_CARTRIDGE); }},
      {"MoveMedia", [](Outs&, bool*) { return EntDcsMoveMedia(7, 100, 1300); }},
      {"MountMedia", [](Outs& o, bool*) { return EntDcsMountMedia(7, &o.guid); }},
      {"OpenDeviceEx", [](Outs& o, bool*) { return EntDcsOpenDeviceEx(7, 1, &id, &o.a); }},
      {"IdentifyElement",
       [](Outs& o, bool*) { return EntDcsIdentifyElement(7, 100, 14, &o.guid, &o.a, &o.b); }},
      {"NeedsCleaning", [](Outs& o, bool*) { return EntDcsDoesDeviceNeedCleaning(7, &o.a); }},
      {"ConnectedCount", [](Outs& o, bool*) { return EntDcsGetConnectedCount(7, &o.a); }},
      {"SeekContinuation",
       [](Outs& o, bool*) { return EntDcsLtfSeekContinuationHeader(7, &o.position); }},
      {"WriteToDevice",
       [](Outs& o, bool*) {
         const char data[4] = {1, 2, 3, 4};
         return EntDcsWriteToDevice(7, 0, 4, data, &o.a, &o.position);
       }},
      {"GetMediaParameters", [](Outs& o, bool*) { return EntDcsGetMediaParameters(7, &o.media); }},
      {"EnumTapeAlerts",
       [](Outs&, bool* called) { return EntDcsEnumTapeAlerts(7, 0, Alert, called); }},
      {"FormatMedia",
       [](Outs& o, bool*) {
         return EntDcsFormatMedia(7, 0, 255, 0, 0, 0, "secret", "hint", &id, "Tape", "", &id,
                                  &o.guid);
       }},
      {"IdentifyMedia", [](Outs& o, bool*) { return EntDcsIdentifyMedia(7, &o.guid); }},
      {"GetElementStatus",
       [](Outs& o, bool*) { return EntDcsGetElementStatus(7, 100, &o.a, &o.b, 0, 0); }},
      {"ImportMedia",
       [](Outs& o, bool*) {
         return EntDcsImportMedia(7, 2, 3, &id, "pw", "text", &id, 1, sizeof o.text, o.text);
       }},
      {"RunRstVerTask",
       [](Outs&, bool*) { return EntDcsRunRstVerTask(1, &id, 2, 3, 4, 5, &ticket, 6, &id, &id); }},
      {"PhysicalFormatString",
       [](Outs& o, bool*) { return EntDcsGetPhysicalFormatString(1, sizeof o.text, o.text); }},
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
