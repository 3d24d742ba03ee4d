// The pass-through controller's USB walk over the stand-in's USB tree: host controllers in byte
// order, the bus of each device the count of hubs opened before it, a tree that leads back to
// a hub already walked ending, damaged descriptors passed over, and the readers of the walk's
// answers refusing every answer that does not hold what it claims.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctlload.h"
#include "handle_fixture.h"
#include "ioc_int.h"
#include "iocusb.h"
#include "machine_world.h"
#include "sup/bytes.h"
#include "trace_int.h"

namespace {

constexpr char kUsbClass[] = "{36FC9E60-C465-11CF-8056-444553540000}";

// A host controller of the USB setup class: its device, the "SymbolicName" of its hardware
// key, and its section of the USB tree.
struct HostController {
  uint32_t instance;
  std::string name;  // its path without "\\.\"
  std::string rootHub;
};

std::string Doubled(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

class IocUsbTest : public MachineWorldFixture {
 protected:
  void SetUp() override {
    MachineWorldFixture::SetUp();
    trace_ = std::make_unique<handle_fixture::TraceLines>();
    PrvSetTraceSink(&handle_fixture::TraceLines::Sink, trace_.get());
  }
  void TearDown() override {
    PrvSetTraceSink(nullptr, nullptr);
    MachineWorldFixture::TearDown();
  }
  size_t Lines(const std::string& text) { return trace_->Matching(text).size(); }
  // Opens the world with the host controllers, the rest of the tree in `tree` and the devices
  // of other classes in `devices`.
  void Begin(const std::vector<HostController>& controllers, const std::string& tree,
             const std::string& devices = {}, const std::vector<WorldDisk>& disks = {}) {
    std::string deviceFile = devices;
    std::string registry;
    std::string usb = tree;
    for (const HostController& c : controllers) {
      const std::string id = "PCI\\VEN_" + std::to_string(c.instance) + "\\3&1";
      deviceFile +=
          "[" + std::to_string(c.instance) + "]\nid=" + Doubled(id) + "\nclass=" + kUsbClass + "\n";
      registry +=
          RegistryString(Doubled("SYSTEM\\CurrentControlSet\\Enum\\" + id + "\\Device Parameters"),
                         "SymbolicName", "\\??\\" + c.name);
      usb += "[controller " + c.name + "]\ndriverKey=" + Doubled(std::string(kUsbClass)) +
             "\\\\000" + std::to_string(c.instance) + "\nrootHub=" + c.rootHub + "\n";
    }
    Start({{"usb", usb}, {"devices", deviceFile}, {"registry", registry}}, disks);
    controller_ = std::make_unique<IOC_CONTROLLER>();
    PrvIocInitSlots(controller_.get());
  }
  // The occupied slots as "number:address:driver key:serial:path" lines.
  std::string Table() const {
    std::string text;
    for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
      const IOC_DEVICE_ENTRY& slot = controller_->slots[n];
      if (slot.inUse == 0) continue;
      text += std::to_string(n) + ":" + std::to_string(slot.address[0]) + "." +
              std::to_string(slot.address[1]) + "." + std::to_string(slot.address[2]) + "." +
              std::to_string(slot.address[3]) + ":" + slot.driverKey + ":" + slot.serial + ":" +
              std::to_string(slot.claimed) + (slot.present != 0 ? "p" : "-") + ":" + slot.path +
              "\n";
    }
    return text;
  }

  std::unique_ptr<handle_fixture::TraceLines> trace_;
  std::unique_ptr<IOC_CONTROLLER> controller_;
};

// Two host controllers, listed in the other order; the first one's root hub has a hub on port 1
// and a stick on port 3, the second's a stick and a printer.
TEST_F(IocUsbTest, DevicesOnTwoBusesTakeTheHubsOpenedBeforeThemAsTheirBus) {
  Begin({{4, "PCI#VEN_4#B", "USB#ROOT#B"}, {3, "PCI#VEN_3#A", "USB#ROOT#A"}},
        "[hub USB#ROOT#A]\nport=1 hub USB#HUB#A1\nport=3 device two\n"
        "[hub USB#HUB#A1]\nport=2 device one\n"
        "[hub USB#ROOT#B]\nport=1 device three\nport=2 device printer\n"
        "[device one]\ndriverKey=K\\\\1\nserial=S-1\n"
        "[device two]\ndriverKey=K\\\\2\n"
        "[device three]\ndriverKey=K\\\\3\nserial=S-3\n"
        "[device printer]\ndriverKey=K\\\\4\ninterfaceClass=7\n",
        "[1]\nid=HTREE\\\\ROOT\\\\0\n");
  PrvIocWalkUsb(controller_.get());
  EXPECT_EQ(Table(),
            "1:63.2.2.0:K\\1:S-1:0p:\n"
            "2:63.2.3.0:K\\2::0p:\n"
            "3:63.3.1.0:K\\3:S-3:0p:\n");
  EXPECT_EQ(controller_->usbHubs, 3u);

  // Found again, each keeps its slot; with serials switched off none is asked for.
  for (IOC_DEVICE_ENTRY& slot : controller_->slots) slot.present = 0;
  controller_->disableSerialCheck = 1;
  std::memset(controller_->slots[1].serial, 0, sizeof controller_->slots[1].serial);
  const uint64_t asked = W32SimCallCount("usb.descriptor");
  PrvIocWalkUsb(controller_.get());
  EXPECT_EQ(Table(),
            "1:63.2.2.0:K\\1::0p:\n"
            "2:63.2.3.0:K\\2::0p:\n"
            "3:63.3.1.0:K\\3:S-3:0p:\n");
  // Two configuration reads for each of the four devices, no string.
  EXPECT_EQ(W32SimCallCount("usb.descriptor") - asked, 8u);
}

TEST_F(IocUsbTest, ATreeThatLeadsBackToAWalkedHubEnds) {
  Begin({{3, "PCI#VEN_3#A", "USB#ROOT#A"}},
        "[hub USB#ROOT#A]\nport=1 hub USB#HUB#A1\nport=2 hub usb#root#a\nport=3 device one\n"
        "[hub USB#HUB#A1]\nport=1 hub USB#HUB#A1\nport=2 hub USB#ROOT#A\nport=4 device two\n"
        "[device one]\ndriverKey=K\\\\1\n[device two]\ndriverKey=K\\\\2\n");
  PrvIocWalkUsb(controller_.get());
  EXPECT_EQ(Table(), "1:63.2.4.0:K\\2::0p:\n2:63.2.3.0:K\\1::0p:\n");
  EXPECT_EQ(controller_->usbHubs, 2u);
  EXPECT_EQ(Lines("Usb: Hub \\\\.\\USB#HUB#A1 already walked"), 1u);
  EXPECT_EQ(Lines("already walked"), 3u);
}

TEST_F(IocUsbTest, HostControllersWithoutAUsableNameOrRootHubAreSkipped) {
  // Controller C's root hub is not in the tree; controller 6 has no name past "\??\".
  Begin({{3, "PCI#VEN_3#A", "USB#ROOT#A"}, {5, "PCI#VEN_5#C", "USB#ROOT#C"}, {6, "", ""}},
        "[hub USB#ROOT#A]\nport=1 device one\n[device one]\ndriverKey=K\\\\1\n");
  PrvIocWalkUsb(controller_.get());
  EXPECT_EQ(Table(), "1:63.1.1.0:K\\1::0p:\n");
  EXPECT_EQ(Lines("Usb: Failed to open host controller \\\\.\\USB#ROOT#C"), 1u);
  W32SimFailCalls("usb.rootHub", 1, 31);
  W32SimFailCalls("usb.hcdDriverKey", 1, 31);
  for (IOC_DEVICE_ENTRY& slot : controller_->slots) slot.inUse = 0;
  PrvIocWalkUsb(controller_.get());
  EXPECT_EQ(Table(), "");
  EXPECT_EQ(Lines("Usb: Failed to get driver key name for host controller (31)"), 1u);
  EXPECT_EQ(Lines("Usb: Failed to get host controller name (31)"), 1u);
}

// A device whose descriptors are damaged is passed over; its serial alone damaged, it is kept
// without one.
TEST_F(IocUsbTest, DamagedDescriptorsArePassedOver) {
  struct Case {
    const char* name;
    const char* device;
    const char* row;
  };
  const Case cases[] = {
      {"a whole configuration", "serial=S-1\n", "1:63.1.1.0:K\\1:S-1:0p:\n"},
      {"a total the answer never reaches",
       "configuration=\\x09\\x02\\x40\\x00\\x01\\x01\\x00\\x80\\x32\n", ""},
      {"a header cut short", "configuration=\\x09\\x02\\x20\\x00\n", ""},
      {"a total below the header", "configuration=\\x09\\x02\\x05\\x00\\x01\\x01\\x00\\x80\\x32\n",
       ""},
      {"a descriptor of length 0 before the interface",
       "configuration=\\x09\\x02\\x14\\x00\\x01\\x01\\x00\\x80\\x32\\x00\\x04\\x09\\x04\\x00\\x00"
       "\\x02\\x08\\x06\\x50\\x00\n",
       ""},
      {"an interface past the total",
       "configuration=\\x09\\x02\\x0D\\x00\\x01\\x01\\x00\\x80\\x32\\x09\\x04\\x00\\x00\n", ""},
      {"an interface of length 0x12 in an answer of 0x12 bytes",
       "configuration=\\x09\\x02\\x12\\x00\\x01\\x01\\x00\\x80\\x32\\x09\\x04\\x00\\x00\\x02\\x08"
       "\\x06\\x50\\x00\n",
       "1:63.1.1.0:K\\1::0p:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({{3, "PCI#VEN_3#A", "USB#ROOT#A"}},
          std::string("[hub USB#ROOT#A]\nport=1 device one\n[device one]\ndriverKey=K\\\\1\n") +
              c.device);
    PrvIocWalkUsb(controller_.get());
    EXPECT_EQ(Table(), c.row);
    TearDown();
    SetUp();
  }
}

// The USB walk begins the interface scan, whose USB disk takes the walk's slot and serial.
TEST_F(IocUsbTest, TheInterfaceScanFindsTheWalksDeviceByItsDriverKey) {
  Begin({{3, "PCI#VEN_3#A", "USB#ROOT#A"}},
        "[hub USB#ROOT#A]\nport=2 device one\n[device one]\ndriverKey=" +
            Doubled(std::string(kUsbClass)) + "\\\\0007\nserial=S-1\n",
        "[7]\nid=USB\\\\VID_1\\\\5&1\nparent=1\ndriver=" + std::string(kUsbClass) +
            "\\\\0007\n[8]\nid=USBSTOR\\\\DISK\\\\7&1\nparent=7\n"
            "interface={53F56307-B6BF-11D0-94F2-00A0C91EFB8B} \\\\\\\\.\\\\PhysicalDrive0\n",
        {{0, 16 << 20, false, {}, 7, true}});
  PrvIocScanInterfaces(controller_.get());
  EXPECT_EQ(Table(),
            "1:63.1.2.0:" + std::string(kUsbClass) + "\\0007:S-1:0p:\\\\.\\PhysicalDrive0\n");
}

// A device whose serial page is `page` (none when empty: the command fails).
struct SerialPage {
  static inline std::string page;
  static uint32_t Pass(IOC_CONTROLLER*, IOC_DEVICE_ENTRY*, DCS_IOPB* record) {
    if (page.empty()) return IOC_ST_IO_FAILED;
    uint8_t* bytes = record->bytes;
    auto* data =
        reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bytes::GetU64(bytes + SCS_CMD_BUFFER)));
    const uint8_t head[4] = {1, 0x80, 0, static_cast<uint8_t>(page.size())};
    std::memcpy(data, head, sizeof head);
    std::memcpy(data + 4, page.data(), page.size());
    bytes::PutU32(bytes + SCS_CMD_LENGTH, static_cast<uint32_t>(4 + page.size()));
    bytes[SCS_CMD_STATUS] = 0;
    return SVC_OK;
  }
};

// The serial of a driver instance's command line: the serial page's, else the walk's USB
// serial, either dropped when unsafe, none with serials switched off.
TEST(IocUsbSerialTest, TheUsbSerialStandsInWhereThePageGivesNone) {
  struct Case {
    const char* page;
    const char* usb;
    uint32_t disabled;
    const char* serial;
  };
  const Case cases[] = {
      {"", "S-1", 0, "S-1"},
      {"PAGE-7", "S-1", 0, "PAGE-7"},
      {"", "", 0, ""},
      {"", "x\" -bind=y", 0, ""},
      {"", "S-1", 1, ""},
      {"", "0123456789012345678901234567890123456789012345678901234567890123", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + "|" + c.usb);
    auto controller = std::make_unique<IOC_CONTROLLER>();
    PrvIocInitSlots(controller.get());
    controller->disableSerialCheck = c.disabled;
    IOC_DEVICE_ENTRY& slot = controller->slots[1];
    std::snprintf(slot.serial, sizeof slot.serial, "%s", c.usb);
    SerialPage::page = c.page;
    char serial[SCS_SERIAL_BYTES] = "old";
    ctl_load::ReadSerial<SerialPage>(controller.get(), &slot, serial, sizeof serial);
    EXPECT_STREQ(serial, c.serial);
  }
}

// A name answer of `name` after a head of `head` bytes, ActualLength its whole length.
std::vector<uint8_t> NameAnswer(uint32_t head, const std::u16string& name) {
  std::vector<uint8_t> answer(head + 2 * (name.size() + 1), 0);
  bytes::PutU32(answer.data() + head - 4, static_cast<uint32_t>(answer.size()));
  for (size_t i = 0; i < name.size(); ++i) bytes::PutU16(answer.data() + head + 2 * i, name[i]);
  return answer;
}

TEST(IocUsbAnswerTest, ANameIsReadOnlyFromAWholeAnswer) {
  for (const uint32_t head :
       {uint32_t{IOC_USB_NAME_HEAD}, uint32_t{IOC_USB_CONNECTION_NAME_HEAD}}) {
    SCOPED_TRACE(head);
    const std::vector<uint8_t> whole = NameAnswer(head, u"USB#H\u00e9B");
    char name[64];
    ASSERT_EQ(PrvIocUsbReadName(whole.data(), static_cast<uint32_t>(whole.size()), head, name,
                                sizeof name),
              SVC_OK);
    EXPECT_STREQ(name,
                 "USB#H\xc3\xa9"
                 "B");
    uint32_t actual = 0;
    ASSERT_EQ(PrvIocUsbNameLength(whole.data(), head + 2, head, 4096, &actual), SVC_OK);
    EXPECT_EQ(actual, whole.size());
    EXPECT_EQ(PrvIocUsbNameLength(whole.data(), head + 2, head, actual - 1, &actual),
              IOC_ST_USB_UNREADABLE);
    EXPECT_EQ(PrvIocUsbNameLength(whole.data(), head - 1, head, 4096, &actual),
              IOC_ST_USB_UNREADABLE);
    // Every cut answer is refused, whatever it says of its length.
    for (uint32_t size = 0; size < whole.size(); ++size) {
      std::vector<uint8_t> cut = whole;
      if (size >= head) bytes::PutU32(cut.data() + head - 4, size);
      EXPECT_EQ(PrvIocUsbReadName(cut.data(), size, head, name, sizeof name), IOC_ST_USB_UNREADABLE)
          << size;
      EXPECT_STREQ(name, "");
    }
    // A name without its terminator, one that does not fit, a lone surrogate.
    std::vector<uint8_t> open = whole;
    bytes::PutU16(open.data() + open.size() - 2, u'x');
    EXPECT_EQ(
        PrvIocUsbReadName(open.data(), static_cast<uint32_t>(open.size()), head, name, sizeof name),
        IOC_ST_USB_UNREADABLE);
    EXPECT_EQ(PrvIocUsbReadName(whole.data(), static_cast<uint32_t>(whole.size()), head, name, 8),
              IOC_ST_USB_UNREADABLE);
    const std::vector<uint8_t> lone = NameAnswer(head,
                                                 u"A\xD800"
                                                 "B");
    EXPECT_EQ(
        PrvIocUsbReadName(lone.data(), static_cast<uint32_t>(lone.size()), head, name, sizeof name),
        IOC_ST_USB_UNREADABLE);
  }
}

TEST(IocUsbAnswerTest, StringsAndConfigurationsAreReadWithinTheirLengths) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t status;
    const char* text;
  };
  const Case strings[] = {
      {{8, 3, 'S', 0, '-', 0, '1', 0}, SVC_OK, "S-1"},
      {{8, 3, 'S', 0, '-', 0, '1', 0, 'x', 0}, SVC_OK, "S-1"},
      {{8, 3, 'S', 0, 0, 0, '1', 0}, SVC_OK, "S"},
      {{9, 3, 'S', 0, '-', 0, '1', 0}, IOC_ST_USB_UNREADABLE, ""},
      {{8, 2, 'S', 0, '-', 0, '1', 0}, IOC_ST_USB_UNREADABLE, ""},
      {{2, 3}, SVC_OK, ""},
      {{1, 3}, IOC_ST_USB_UNREADABLE, ""},
      {{8}, IOC_ST_USB_UNREADABLE, ""},
      {{}, IOC_ST_USB_UNREADABLE, ""},
  };
  for (const Case& c : strings) {
    char text[16] = "old";
    const uint8_t none = 0;
    EXPECT_EQ(PrvIocUsbReadString(c.bytes.empty() ? &none : c.bytes.data(),
                                  static_cast<uint32_t>(c.bytes.size()), text, sizeof text),
              c.status);
    EXPECT_STREQ(text, c.text);
  }
  uint32_t total = 0;
  const uint8_t header[9] = {9, 2, 0x20, 0, 1, 1, 0, 0x80, 0x32};
  EXPECT_EQ(PrvIocUsbConfigurationTotal(header, 9, &total), SVC_OK);
  EXPECT_EQ(total, 0x20u);
  EXPECT_EQ(PrvIocUsbConfigurationTotal(header, 8, &total), IOC_ST_USB_UNREADABLE);
  const uint8_t storage[] = {9, 2, 25, 0, 1, 1, 0, 0x80, 0x32, 7, 5,    0x81, 2,
                             0, 2, 0,  9, 4, 0, 0, 2,    8,    6, 0x50, 0};
  EXPECT_TRUE(PrvIocUsbIsMassStorage(storage, sizeof storage));
  // Every cut ends the walk before the interface.
  for (uint32_t size = 0; size < sizeof storage; ++size) {
    EXPECT_FALSE(PrvIocUsbIsMassStorage(storage, size)) << size;
  }
}

}  // namespace
