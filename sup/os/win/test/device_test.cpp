// A device's identity through the Windows layer: the descriptor's texts trimmed and cut to
// their buffers, texts the descriptor lacks or holds outside its answer left empty, and a
// device that refuses the query.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine_world.h"
#include "sup/osdwindevice.h"
#include "sup/status.h"

namespace {

// The world's escape of every byte, for a device's fixed answer.
std::string Escaped(const std::string& bytes) {
  // Bytes of 0x80 and above are negative where char is signed; the mask of 15 after the shift
  // drops the copied sign bits, so 0xFF still comes out as \xFF.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string value;
  for (const char c : bytes) value += {'\\', 'x', kDigits[(c >> 4) & 15], kDigits[c & 15]};
  return value;
}

// A 40-byte descriptor head with the four offsets and the bus type, then `tail`.
std::string Descriptor(uint32_t vendor, uint32_t product, uint32_t revision, uint32_t serial,
                       uint32_t bus, const std::string& tail) {
  // The offsets count from the start of the descriptor, so 40 names the first byte of `tail`. The
  // zeroed head leaves its remaining fields at 0.
  std::string bytes(40, '\0');
  const uint32_t fields[] = {vendor, product, revision, serial, bus};
  // The five fields lie side by side from byte 12: vendor at 12, product at 16, revision at 20,
  // serial at 24 and the bus type at 28.
  for (int i = 0; i < 5; ++i) std::memcpy(bytes.data() + 12 + 4 * i, &fields[i], 4);
  return bytes + tail;
}

struct Identity {
  uint32_t status;
  std::string vendor, product, revision, serial;
  uint32_t bus;
};

// `size` is passed as the room of all four buffers, so it must not exceed 64. The buffers start as
// "x" and the bus as 99, so an empty text or a bus of 0 in the result was written by the call.
Identity Ask(const char* path, uint32_t size = 64) {
  char vendor[64] = "x", product[64] = "x", revision[64] = "x", serial[64] = "x";
  uint32_t bus = 99;
  Identity identity;
  identity.status = SvcExtScsiGetInquiryInfo(path, size, vendor, size, product, size, revision,
                                             size, serial, &bus);
  identity.vendor = vendor;
  identity.product = product;
  identity.revision = revision;
  identity.serial = serial;
  identity.bus = bus;
  return identity;
}

using WindowsDeviceTest = MachineWorldFixture;

TEST_F(WindowsDeviceTest, ADisksTextsComeTrimmedWithItsBusType) {
  std::filesystem::create_directories(directory_ + "/images");
  std::ofstream(directory_ + "/images/usb").close();
  std::filesystem::resize_file(directory_ + "/images/usb", 1 << 20);
  // The padding differs by field to try both ends: spaces after the vendor and serial, a space
  // before the revision, a tab before and spaces after the product.
  Start({{"disks",
          "[0]\nimage=images/usb\nbus=7\nremovable=1\nvendor=KRSIM   \nproduct=\\tUSB Stick      \n"
          "revision= 1.0\nserial=AB12  \n"}},
        {});
  const Identity whole = Ask("\\\\.\\PhysicalDrive0\\");
  EXPECT_EQ(whole.status, SVC_OK);
  EXPECT_EQ(whole.vendor, "KRSIM");
  EXPECT_EQ(whole.product, "USB Stick");
  EXPECT_EQ(whole.revision, "1.0");
  EXPECT_EQ(whole.serial, "AB12");
  EXPECT_EQ(whole.bus, 7u);
  // Each text is cut to its buffer; a size of 0 leaves its buffer alone.
  const Identity cut = Ask("\\\\.\\PhysicalDrive0", 4);
  // A size of 4 leaves three characters and the terminator. The product gives "USB", not a tab and
  // "US", so trimming comes before cutting.
  EXPECT_EQ(cut.vendor, "KRS");
  EXPECT_EQ(cut.product, "USB");
  char untouched[4] = "zz";
  uint32_t bus = 0;
  ASSERT_EQ(SvcExtScsiGetInquiryInfo("\\\\.\\PhysicalDrive0", 0, untouched, 0, nullptr, 0, nullptr,
                                     0, nullptr, &bus),
            SVC_OK);
  EXPECT_STREQ(untouched, "zz");
  EXPECT_EQ(Ask("\\\\.\\PhysicalDrive5").status, SVC_NO_ENTRY);
}

TEST_F(WindowsDeviceTest, TextsOutsideTheAnswerOrMissingAreEmpty) {
  struct Case {
    const char* what;
    std::string answer;
    Identity expected;
  };
  // The first answer is 47 bytes long, so offset 400 lies outside it. In the second, the product
  // starts at 44 and runs to the end at 51 without a terminator, and is dropped whole. The third
  // ends at 20, before the offsets' end and the bus type at 28, yet still succeeds with a bus of
  // 0.
  const Case cases[] = {
      {"serial all ones, vendor past the answer",
       Descriptor(400, 40, 0, 0xFFFFFFFF, 1, std::string("TAPE  \0", 7)),
       {SVC_OK, "", "TAPE", "", "", 1}},
      {"serial at 0, product not terminated",
       Descriptor(40, 44, 0, 0, 3, std::string("VEN\0PRODUCT", 11)),
       {SVC_OK, "VEN", "", "", "", 3}},
      {"a head cut short", std::string(20, '\0'), {SVC_OK, "", "", "", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({{"devices", "[\\\\.\\Tape0]\ncontrol.0x2D1400=" + Escaped(c.answer) + "\n"}}, {});
    const Identity got = Ask("\\\\.\\Tape0");
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.vendor, c.expected.vendor);
    EXPECT_EQ(got.product, c.expected.product);
    EXPECT_EQ(got.revision, c.expected.revision);
    EXPECT_EQ(got.serial, c.expected.serial);
    EXPECT_EQ(got.bus, c.expected.bus);
    // Start is undone here, inside the loop, because the next case needs a world with another
    // devices file. The layer is shut down and its imports unbound before the world closes.
    EXPECT_EQ(OsdDeinitEnvironmentManager(), 0u);
    EXPECT_EQ(oswin::UnbindSystemImports(), 0u);
    started_ = false;
    W32SimCloseWorld();
  }
}

TEST_F(WindowsDeviceTest, ADeviceThatRefusesTheQueryAnswers105WithEmptyTexts) {
  Start({{"devices", "[\\\\.\\Odd0]\nerror.0x2D1400=87\n[\\\\.\\Denied0]\nerror.0x2D1400=5\n"}},
        {});
  const Identity odd = Ask("\\\\.\\Odd0");
  EXPECT_EQ(odd.status, SVC_NOT_SUPPORTED);
  // The buffers held "x" before the call, so this shows that a refused query clears them too.
  EXPECT_EQ(odd.vendor + odd.product + odd.revision + odd.serial, "");
  EXPECT_EQ(Ask("\\\\.\\Denied0").status, SVC_ACCESS_DENIED);
}

}  // namespace
