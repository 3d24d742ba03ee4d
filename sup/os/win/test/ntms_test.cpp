// The Removable Storage objects through the Windows layer over the stand-in's database: the
// objects of a type in a container walked in order with their records, the unusable ones
// passed over when asked, a callback's status ending the walk, an empty container answered
// without a call, and a list that outgrows its buffer read at the size the service names but
// given up when it keeps growing.
#include "w32sim/ntms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "machine_world.h"
#include "sup/osdwin.h"
#include "sup/osdwinsetup.h"
#include "sup/status.h"
#include "w32sim/world.h"

namespace {

constexpr uint32_t kLibrary = 7;
constexpr uint32_t kDrive = 3;
constexpr char kLibraryId[] = "{0A000000-0000-0000-0000-000000000001}";

std::string Object(const std::string& id, uint32_t type, const std::string& name,
                   const std::string& more = "") {
  return "[object " + id + "]\ntype=" + std::to_string(type) + "\nname=" + name + "\n" + more;
}

// The id of the n-th drive, in the world's text and as the caller holds it.
std::string DriveId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "{0D000000-0000-0000-0000-%012X}", n);
  return text;
}

SVC_GUID GuidOf(uint32_t first, int n) {
  const GUID guid{first, 0, 0, {0, 0, 0, 0, 0, 0, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)}};
  SVC_GUID out;
  std::memcpy(&out, &guid, sizeof out);
  return out;
}
SVC_GUID DriveGuid(int n) {
  return GuidOf(0x0D000000, n);
}
const SVC_GUID kLibraryGuid = GuidOf(0x0A000000, 1);

struct Walk {
  std::vector<std::string> names;  // "name:state:size"
  size_t stopAfter = 0;            // 0: never
  uint32_t stopWith = 0;
};

uint32_t Record(const void* information, void* user) {
  auto* walk = static_cast<Walk*>(user);
  const auto* record = static_cast<const NTMS_OBJECTINFORMATIONW*>(information);
  std::string name;
  for (const WCHAR* unit = record->szName; *unit != 0; ++unit) name += static_cast<char>(*unit);
  walk->names.push_back(name + ":" + std::to_string(record->dwOperationalState) + ":" +
                        std::to_string(record->dwSize));
  return walk->names.size() == walk->stopAfter ? walk->stopWith : 0;
}

class WindowsNtmsTest : public MachineWorldFixture {
 protected:
  void StartWith(const std::string& objects) {
    Start({{"ntms", objects}}, {});
    session_ = OpenNtmsSessionW(nullptr, nullptr, 0);
    ASSERT_NE(session_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (session_ != nullptr && session_ != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(CloseNtmsSession(session_), 0u);
    }
    MachineWorldFixture::TearDown();
  }
  uint32_t Enumerate(const SVC_GUID* container, uint32_t type, uint32_t skip, Walk* walk) {
    return SvcExtNtmEnumObjects(session_, container, type, Record, skip, walk);
  }
  HANDLE session_ = nullptr;
};

// A library at the top level with four drives in it, one needing service and one not present;
// a drive outside it.
std::string Library() {
  return Object(kLibraryId, kLibrary, "Lib") +
         Object(DriveId(1), kDrive, "D1", std::string("container=") + kLibraryId + "\n") +
         Object(DriveId(2), kDrive, "D2", std::string("container=") + kLibraryId + "\nstate=20\n") +
         Object(DriveId(3), kDrive, "D3", std::string("container=") + kLibraryId + "\nstate=21\n") +
         Object(DriveId(4), kDrive, "D4", std::string("container=") + kLibraryId + "\n") +
         Object(DriveId(5), kDrive, "Loose");
}

TEST_F(WindowsNtmsTest, AContainersObjectsComeInOrderAndTheUnusableArePassedOverWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Library()));
  struct Case {
    const SVC_GUID* container;
    uint32_t type;
    uint32_t skip;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {&kLibraryGuid, kDrive, 0, {"D1:0:1408", "D2:20:1408", "D3:21:1408", "D4:0:1408"}},
      {&kLibraryGuid, kDrive, 1, {"D1:0:1408", "D4:0:1408"}},
      {nullptr, kDrive, 0, {"Loose:0:1408"}},
      {nullptr, kLibrary, 1, {"Lib:0:1408"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.container != nullptr ? "library" : "top") + " " +
                 std::to_string(c.type) + " " + std::to_string(c.skip));
    Walk walk;
    EXPECT_EQ(Enumerate(c.container, c.type, c.skip, &walk), SVC_OK);
    EXPECT_EQ(walk.names, c.names);
  }
}

TEST_F(WindowsNtmsTest, ACallbacksStatusEndsTheWalkAndAnUnreadableObjectIsPassedOver) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Library()));
  Walk stopped;
  stopped.stopAfter = 2;
  stopped.stopWith = 4711;
  EXPECT_EQ(Enumerate(&kLibraryGuid, kDrive, 0, &stopped), 4711u);
  EXPECT_EQ(stopped.names, (std::vector<std::string>{"D1:0:1408", "D2:20:1408"}));

  // The first object's record cannot be read: the walk goes on with the next.
  W32SimFailCalls("GetNtmsObjectInformationW", 1, ERROR_ACCESS_DENIED);
  Walk walk;
  EXPECT_EQ(Enumerate(&kLibraryGuid, kDrive, 1, &walk), SVC_OK);
  EXPECT_EQ(walk.names, std::vector<std::string>{"D4:0:1408"});

  // One read alone, of an object of another type or of none: 36.
  NTMS_OBJECTINFORMATIONW record{};
  const SVC_GUID drive = DriveGuid(1);
  EXPECT_EQ(SvcExtNtmGetObjectInfo(session_, &drive, kDrive, &record), SVC_OK);
  EXPECT_EQ(record.dwSize, 1408u);
  EXPECT_EQ(std::memcmp(&record.ObjectGuid, &drive, sizeof drive), 0);
  EXPECT_EQ(SvcExtNtmGetObjectInfo(session_, &drive, kLibrary, &record), SVC_BAD_ARGUMENT);
  const SVC_GUID none = DriveGuid(9);
  EXPECT_EQ(SvcExtNtmGetObjectInfo(session_, &none, kDrive, &record), SVC_BAD_ARGUMENT);
}

TEST_F(WindowsNtmsTest, AnEmptyContainerGives64WithoutACallAndAFailedListGives36) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Library()));
  Walk walk;
  const SVC_GUID drive = DriveGuid(1);
  EXPECT_EQ(Enumerate(&drive, kDrive, 0, &walk), SVC_NOT_FOUND);
  EXPECT_TRUE(walk.names.empty());
  W32SimFailCalls("EnumerateNtmsObject", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Enumerate(&kLibraryGuid, kDrive, 0, &walk), SVC_BAD_ARGUMENT);
  EXPECT_TRUE(walk.names.empty());
  EXPECT_EQ(SvcExtNtmEnumObjects(INVALID_HANDLE_VALUE, nullptr, kDrive, Record, 0, &walk),
            SVC_BAD_ARGUMENT);
}

// 200 objects do not fit the first 128 ids: the list is read again at the size the service
// named. Answers of "too small" that name no larger size grow the list by one id; a list still
// too small after three growths is given up.
TEST_F(WindowsNtmsTest, AListThatOutgrowsItsBufferIsReadAgainAtMostThreeTimes) {
  std::string objects;
  for (int n = 1; n <= 200; ++n) objects += Object(DriveId(n), kDrive, "D" + std::to_string(n));
  ASSERT_NO_FATAL_FAILURE(StartWith(objects));
  Walk walk;
  uint64_t before = W32SimCallCount("EnumerateNtmsObject");
  EXPECT_EQ(Enumerate(nullptr, kDrive, 0, &walk), SVC_OK);
  EXPECT_EQ(W32SimCallCount("EnumerateNtmsObject") - before, 2u);
  ASSERT_EQ(walk.names.size(), 200u);
  EXPECT_EQ(walk.names.back(), "D200:0:1408");

  for (const auto& [faults, status, calls] :
       {std::tuple<uint32_t, uint32_t, uint64_t>{2, SVC_OK, 4}, {3, SVC_BAD_ARGUMENT, 4}}) {
    SCOPED_TRACE(faults);
    Walk again;
    W32SimFailCalls("EnumerateNtmsObject", faults, ERROR_INSUFFICIENT_BUFFER);
    before = W32SimCallCount("EnumerateNtmsObject");
    EXPECT_EQ(Enumerate(nullptr, kDrive, 0, &again), status);
    EXPECT_EQ(W32SimCallCount("EnumerateNtmsObject") - before, calls);
    EXPECT_EQ(again.names.size(), status == SVC_OK ? 200u : 0u);
    W32SimFailCalls("EnumerateNtmsObject", 0, 0);
  }
}

}  // namespace
