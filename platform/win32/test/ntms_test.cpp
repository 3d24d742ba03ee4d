// The stand-in's Removable Storage database: sessions that must be open, an object's record
// refused unless its size and type are the caller's, names cut to their field with their
// terminator, and the ids of a container listed or their count named when they do not fit.
#include "w32sim/ntms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "world_fixture.h"

namespace {

constexpr DWORD kDrive = 3;
// The ids match the section names in SetUp: the last byte of Data4 is the final 1 of the text
// form.
const GUID kLibrary = {0x0A000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kDriveOne = {0x0D000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

class NtmsTest : public WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // The name is longer than the record's name field, so reading it must cut it.
    const std::string longName(80, 'n');
    // The library has no container and so stands at the top level, and both drives name it as
    // theirs. The last section's name is no GUID.
    Open({{"ntms",
           "[object {0A000000-0000-0000-0000-000000000001}]\ntype=7\nname=Lib\n"
           "[object {0D000000-0000-0000-0000-000000000001}]\ntype=3\nname=" +
               longName +
               "\ncontainer={0A000000-0000-0000-0000-000000000001}\nstate=21\nenabled=0\n"
               "[object {0D000000-0000-0000-0000-000000000002}]\ntype=3\nname=D2\n"
               "container={0A000000-0000-0000-0000-000000000001}\n"
               "[object not-a-guid]\ntype=3\n"}});
    session_ = OpenNtmsSessionW(nullptr, nullptr, 0);
    ASSERT_NE(session_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Each test ends by closing the session twice, so a test must not close session_ itself.
    EXPECT_EQ(CloseNtmsSession(session_), ERROR_SUCCESS);
    EXPECT_EQ(CloseNtmsSession(session_), ERROR_INVALID_HANDLE) << "closed once";
    WorldFixture::TearDown();
  }
  HANDLE session_ = nullptr;
};

TEST_F(NtmsTest, AContainersIdsAreListedOrTheirCountNamed) {
  GUID ids[2] = {};
  // The count is the room on the way in and the number of matches on the way out. With room for
  // one of two drives the call fails but sets 2, which the second call then uses as its room.
  DWORD count = 1;
  EXPECT_EQ(EnumerateNtmsObject(session_, &kLibrary, ids, &count, kDrive, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(EnumerateNtmsObject(session_, &kLibrary, ids, &count, kDrive, 0), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&ids[0], &kDriveOne, sizeof(GUID)), 0);
  EXPECT_EQ(ids[1].Data4[7], 2);
  // At the top level there is the library alone; the section without a GUID is none.
  count = 2;
  // A null container asks for the top level. Both drives lie in the library, so none is found
  // there, while type 7 finds the library.
  EXPECT_EQ(EnumerateNtmsObject(session_, nullptr, ids, &count, kDrive, 0), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  count = 2;
  EXPECT_EQ(EnumerateNtmsObject(session_, nullptr, ids, &count, 7, 0), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  // The address of a local variable is a handle no session was opened under.
  int other = 0;
  EXPECT_EQ(EnumerateNtmsObject(&other, nullptr, ids, &count, 7, 0), ERROR_INVALID_HANDLE);
}

TEST_F(NtmsTest, ARecordIsReadOnlyAtItsSizeAndTypeWithItsNameCutToFit) {
  struct Case {
    DWORD size;
    DWORD type;
    const GUID* id;
    DWORD error;
  };
  const GUID none = {0x0D000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}};
  const Case cases[] = {
      {sizeof(NTMS_OBJECTINFORMATIONW), kDrive, &kDriveOne, ERROR_SUCCESS},
      {sizeof(NTMS_OBJECTINFORMATIONW) - 8, kDrive, &kDriveOne, ERROR_INVALID_PARAMETER},
      {sizeof(NTMS_OBJECTINFORMATIONW), 7, &kDriveOne, ERROR_INVALID_PARAMETER},
      {sizeof(NTMS_OBJECTINFORMATIONW), kDrive, &none, ERROR_OBJECT_NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.type));
    NTMS_OBJECTINFORMATIONW record;
    // The fill makes a field the call leaves alone differ from the zeros expected below.
    std::memset(&record, 0x5A, sizeof record);
    // Size and type are inputs, to be set before the call; a mismatch in either is refused.
    record.dwSize = c.size;
    record.dwType = c.type;
    EXPECT_EQ(GetNtmsObjectInformationW(session_, c.id, &record), c.error);
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(std::memcmp(&record.ObjectGuid, &kDriveOne, sizeof(GUID)), 0);
    EXPECT_EQ(record.dwOperationalState, NTMS_NOT_PRESENT);
    EXPECT_EQ(record.Enabled, 0);
    // The 80 letters are cut to one less than the field, which leaves the last unit for the
    // terminator.
    EXPECT_EQ(std::u16string(record.szName), std::u16string(NTMS_OBJECTNAME_LENGTH - 1, u'n'));
    EXPECT_EQ(record.szDescription[0], 0);
    EXPECT_EQ(record.Info[0], 0) << "the type's own part is zero";
  }
}

}  // namespace
