// The command library over the simulated changer: the element map, element status with and
// without volume tags, and moves with the statuses their refusals decode to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsi_fixture.h"
#include "scsisim.h"
#include "thread_int.h"

namespace {

// The tests read big-endian fields with their own helpers, so a fault in the library's field
// functions cannot hide itself here.
uint32_t Get2(const uint8_t* p) {
  return (uint32_t{p[0]} << 8) | p[1];
}

uint32_t Get3(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Element status data as (address, full, barcode) per descriptor, walked by its own lengths.
struct Seen {
  uint32_t address;
  bool full;
  std::string barcode;
  bool operator==(const Seen&) const = default;
};

// Goes through the 8-byte data header, then page by page and descriptor by descriptor. The lengths
// found in the data are cut to the bytes present, so a wrong length ends the walk early instead of
// reading past the end.
std::vector<Seen> Walk(const uint8_t* data, uint32_t length) {
  std::vector<Seen> seen;
  if (length < 8) return seen;
  const uint32_t end = std::min(length, 8 + Get3(data + 5));
  uint32_t at = 8;
  while (at + 8 <= end) {
    // Bit 7 of byte 1 says whether the page's descriptors carry a volume tag. Without it the bytes
    // at offset 12 are not a barcode and the field stays empty.
    const bool tags = (data[at + 1] & 0x80) != 0;
    const uint32_t each = Get2(data + at + 2);
    const uint32_t bytes = Get3(data + at + 5);
    const uint32_t pageEnd = std::min(end, at + 8 + bytes);
    // A descriptor length of 0 would never advance, so such a page is skipped. `pageEnd` is at
    // least 8 past `at`, which keeps the outer loop moving even for a page with no descriptors.
    for (uint32_t d = at + 8; each != 0 && d + each <= pageEnd; d += each) {
      std::string barcode;
      if (tags) {
        barcode.assign(reinterpret_cast<const char*>(data + d + 12), 32);
        // For a tag of blanks only, the search returns npos. Adding 1 wraps it to 0, so the whole
        // string is erased.
        barcode.erase(barcode.find_last_not_of(' ') + 1);
      }
      seen.push_back(Seen{Get2(data + d), (data[d + 2] & 0x01) != 0, barcode});
    }
    at = pageEnd;
  }
  return seen;
}

class SimulatedChanger : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    PrvSetKernelSleep(scsitest::CountingDelay, nullptr);
    device_ = std::make_unique<SCS_DEVICE>();
    ScsInitDevice(device_.get(), DCS_CLASS_PHY_LOADER, "Changer 0");
    changer_.Attach(device_.get());
    // Two of the four slots are filled, with an empty one after each, so tests have both full and
    // empty sources at hand.
    ASSERT_TRUE(changer_.Put(0x1000, "ABC001L4"));
    ASSERT_TRUE(changer_.Put(0x1002, "ABC003L4"));
  }
  void TearDown() override {
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }
  std::vector<Seen> Status(uint32_t type, uint32_t tags, uint32_t start, uint32_t count,
                           uint32_t* status) {
    std::vector<uint8_t> data(4096);
    *status = ScsReadElementStatus(device_.get(), type, tags, start, count,
                                   static_cast<uint32_t>(data.size()), data.data());
    // Only the bytes the command moved are walked, not the whole 4096-byte buffer.
    return Walk(data.data(), ScsTransferred(&device_->command));
  }

  std::unique_ptr<SCS_DEVICE> device_;
  // The geometry gives one transport at 0x1, four slots from 0x1000, one port at 0x10 and two
  // drives from 0x100. The addresses in the tests below depend on it.
  scsisim::Changer changer_{"ACME", "C10", "CH-1",
                            scsisim::Changer::Geometry{0x1, 0x1000, 4, 0x10, 1, 0x100, 2}};
};

TEST_F(SimulatedChanger, TheElementMapPageGivesEachTypesFirstAddressAndCount) {
  uint32_t length = 0;
  uint8_t* buffer = nullptr;
  uint8_t* page = nullptr;
  ASSERT_EQ(
      ScsGetModePage(device_.get(), 0x1D, SCS_MODE_NO_BLOCK_DESCRIPTORS, &length, &buffer, &page),
      SVC_OK);
  ASSERT_NE(page, nullptr);
  // The top two bits of the first byte are flags, not part of the page code.
  EXPECT_EQ(page[0] & 0x3F, 0x1D);
  const std::vector<uint32_t> fields = {Get2(page + 2),  Get2(page + 4),  Get2(page + 6),
                                        Get2(page + 8),  Get2(page + 10), Get2(page + 12),
                                        Get2(page + 14), Get2(page + 16)};
  // Pairs of first address and count, in the order transport, slots, port, drives.
  EXPECT_EQ(fields, (std::vector<uint32_t>{0x1, 1, 0x1000, 4, 0x10, 1, 0x100, 2}));
  ScsPutModePage(&buffer);
}

TEST_F(SimulatedChanger, ElementStatusListsWhatIsWhere) {
  uint32_t status = 1;
  // Type 2 means slots. Asking for 100 is no error when there are four.
  EXPECT_EQ(Status(2, 1, 0, 100, &status), (std::vector<Seen>{{0x1000, true, "ABC001L4"},
                                                              {0x1001, false, ""},
                                                              {0x1002, true, "ABC003L4"},
                                                              {0x1003, false, ""}}));
  EXPECT_EQ(status, SVC_OK);
  // From an address on, at most the count asked, all types in their order.
  EXPECT_EQ(Status(0, 0, 0x10, 3, &status),
            (std::vector<Seen>{{0x1000, true, ""}, {0x1001, false, ""}, {0x1002, true, ""}}));
  EXPECT_EQ(Status(4, 1, 0, 10, &status),
            (std::vector<Seen>{{0x100, false, ""}, {0x101, false, ""}}));
  // A changer refusing volume tags answers without them.
  changer_.SetRefuseVolumeTags(true);
  // The list is ignored, as only the status matters. The same request without tags then succeeds,
  // which is the way a caller can go on with such a changer.
  Status(2, 1, 0, 100, &status);
  EXPECT_EQ(status, SCS_ST_ILLEGAL_REQUEST);
  EXPECT_EQ(Status(2, 0, 0, 1, &status), (std::vector<Seen>{{0x1000, true, ""}}));
  EXPECT_EQ(status, SVC_OK);
}

TEST_F(SimulatedChanger, MovesCarryTheCartridgeAndRefusalsDecode) {
  struct Case {
    const char* what;
    uint32_t source;
    uint32_t destination;
    uint32_t status;
  };
  // The order of the rows matters, as each works on what the earlier ones left. The first move
  // fills drive 0x100, which is why the third is refused, and the fifth empties it again. Both
  // refusals from 0x1002 must leave its cartridge in place, or the last move would have nothing to
  // carry.
  const Case cases[] = {
      {"slot to drive", 0x1000, 0x100, SVC_OK},
      {"from an empty slot", 0x1001, 0x101, SCS_ST_SOURCE_EMPTY},
      {"into a full drive", 0x1002, 0x100, SCS_ST_DESTINATION_FULL},
      {"to no element", 0x1002, 0x2000, SCS_ST_ILLEGAL_REQUEST},
      {"drive back to its slot", 0x100, 0x1000, SVC_OK},
      {"slot to the port", 0x1002, 0x10, SVC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScsMove(device_.get(), 0x1, c.source, c.destination), c.status);
  }
  EXPECT_EQ(changer_.At(0x1000), "ABC001L4");
  EXPECT_EQ(changer_.At(0x100), "");
  EXPECT_EQ(changer_.At(0x10), "ABC003L4");
  EXPECT_EQ(changer_.At(0x1002), "");
}

TEST_F(SimulatedChanger, ADriveElementReportsTheIdentifierItsDriveGivesItself) {
  scsisim::Tape drive("ACME", "T100", "HU77");
  auto tapeDevice = std::make_unique<SCS_DEVICE>();
  ScsInitDevice(tapeDevice.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
  drive.Attach(tapeDevice.get());
  uint8_t page[128] = {};
  ASSERT_EQ(ScsInquiry(tapeDevice.get(), 0x83, sizeof page, page), SVC_OK);
  // Byte 7 holds the identifier's length, so at least 8 bytes must have arrived before it is used.
  ASSERT_GE(ScsTransferred(&tapeDevice->command), 8u);
  const std::string fromDrive(reinterpret_cast<const char*>(page + 8), page[7]);
  // The vendor is padded to 8 characters and the product to 16, with the serial number right
  // behind them: 28 characters in all.
  EXPECT_EQ(fromDrive, "ACME    T100            HU77");

  ASSERT_TRUE(changer_.SetDriveIdentifier(0x101, drive.DeviceIdentifier()));
  // Address 0x1000 is a slot, and only drives can be given an identifier.
  EXPECT_FALSE(changer_.SetDriveIdentifier(0x1000, "x"));
  std::vector<uint8_t> data(1024);
  ASSERT_EQ(ScsReadDeviceIdentifier(device_.get(), 0x100, 2, static_cast<uint32_t>(data.size()),
                                    data.data()),
            SVC_OK);
  // One page of two drive descriptors, each with its identification after the 12 bytes.
  const uint32_t each = Get2(data.data() + 8 + 2);
  ASSERT_EQ(Get2(data.data() + 2), 2u);
  std::vector<std::string> identifiers;
  // Descriptors start at 16, behind the 8-byte data header and the 8-byte page header. The bound
  // allows exactly two of them.
  for (uint32_t d = 16; d + each <= 16 + 2 * each; d += each) {
    const uint8_t* id = data.data() + d + 12;
    // The identification has a 4-byte header whose last byte is the text's length. Drive 0x100 was
    // given none, so its text is empty and only the second matches the drive.
    identifiers.emplace_back(reinterpret_cast<const char*>(id + 4), id[3]);
  }
  EXPECT_EQ(identifiers, (std::vector<std::string>{"", fromDrive}));
}

}  // namespace
