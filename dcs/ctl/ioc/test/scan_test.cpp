// Discovery of the Windows pass-through controller: the inquiry data block read within its
// bytes, the units of the stand-in's SCSI ports and the class drivers' device names merged into
// the slot table, a known device keeping its slot and a full table refusing a new one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ioc_int.h"
#include "iocinq.h"
#include "machine_world.h"
#include "scsisim.h"
#include "sup/bytes.h"
#include "w32port.h"

namespace {

constexpr uint32_t kDamaged = 13;

struct Unit {
  uint8_t target;
  uint8_t lun;
  uint8_t claimed;
  uint8_t firstByte;
};

// A block of the buses' units, records packed one after another with no padding at the end.
std::vector<uint8_t> Block(const std::vector<std::vector<Unit>>& buses) {
  std::vector<uint8_t> block(IOC_INQ_BUS_TABLE + IOC_INQ_BUS_BYTES * buses.size(), 0);
  block[0] = static_cast<uint8_t>(buses.size());
  for (size_t bus = 0; bus < buses.size(); ++bus) {
    uint8_t* entry = block.data() + IOC_INQ_BUS_TABLE + bus * IOC_INQ_BUS_BYTES;
    entry[IOC_INQ_BUS_UNITS] = static_cast<uint8_t>(buses[bus].size());
    uint32_t previous = 0;
    for (const Unit& unit : buses[bus]) {
      const auto offset = static_cast<uint32_t>(block.size());
      block.resize(block.size() + IOC_INQ_UNIT_DATA + 36, 0);
      uint8_t* record = block.data() + offset;
      record[0] = static_cast<uint8_t>(bus);
      record[IOC_INQ_UNIT_TARGET] = unit.target;
      record[IOC_INQ_UNIT_LUN] = unit.lun;
      record[IOC_INQ_UNIT_CLAIMED] = unit.claimed;
      bytes::PutU32(record + IOC_INQ_UNIT_LENGTH, 36);
      record[IOC_INQ_UNIT_DATA] = unit.firstByte;
      entry = block.data() + IOC_INQ_BUS_TABLE + bus * IOC_INQ_BUS_BYTES;
      if (previous == 0) {
        bytes::PutU32(entry + IOC_INQ_BUS_FIRST, offset);
      } else {
        bytes::PutU32(block.data() + previous + IOC_INQ_UNIT_NEXT, offset);
      }
      previous = offset;
    }
  }
  return block;
}

std::string Text(const IOC_PORT_UNIT* units, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    text += std::to_string(units[i].bus) + "." + std::to_string(units[i].target) + "." +
            std::to_string(units[i].lun) + (units[i].claimed != 0 ? "c" : "") + ":" +
            std::to_string(units[i].deviceType) + " ";
  }
  return text;
}

std::string Read(const uint8_t* block, uint32_t size, uint32_t* status, uint32_t capacity = 16) {
  IOC_PORT_UNIT units[16];
  uint32_t count = 99;
  *status = PrvIocReadInquiryBlock(block, size, units, capacity, &count);
  return Text(units, count);
}

std::string Read(const std::vector<uint8_t>& block, uint32_t* status, uint32_t capacity = 16) {
  return Read(block.data(), static_cast<uint32_t>(block.size()), status, capacity);
}

const std::vector<std::vector<Unit>> kTwoBuses = {{{3, 0, 1, 0x01}, {5, 1, 0, 0x28}},
                                                  {{4, 0, 0, 0x08}}};

TEST(IocInquiryBlockTest, TheUnitsOfEachBusInChainOrder) {
  uint32_t status = 0;
  EXPECT_EQ(Read(Block(kTwoBuses), &status), "0.3.0c:1 0.5.1:8 1.4.0:8 ");
  EXPECT_EQ(status, SVC_OK);
  // The type is the low five bits of the first byte; a bus without units is passed over.
  EXPECT_EQ(Read(Block({{}, {{2, 0, 1, 0xE5}}}), &status), "1.2.0c:5 ");
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(Read(Block({}), &status), "");
  EXPECT_EQ(status, SVC_OK);
  // More units than room: the first ones, and no damage.
  EXPECT_EQ(Read(Block(kTwoBuses), &status, 2), "0.3.0c:1 0.5.1:8 ");
  EXPECT_EQ(status, SVC_OK);
}

TEST(IocInquiryBlockTest, EveryTruncationIsDamage) {
  const std::vector<uint8_t> whole = Block(kTwoBuses);
  // Each size is read from a copy of exactly that many bytes, so a read past it is caught.
  for (uint32_t size = 0; size < whole.size(); ++size) {
    const auto cut = std::make_unique<uint8_t[]>(size);
    std::memcpy(cut.get(), whole.data(), size);
    uint32_t status = 0;
    const std::string units = Read(cut.get(), size, &status);
    EXPECT_EQ(status, kDamaged) << size;
    EXPECT_NE(units, "0.3.0c:1 0.5.1:8 1.4.0:8 ") << size;
  }
}

TEST(IocInquiryBlockTest, DamageEndsTheWalkWithWhatCameBefore) {
  const std::vector<uint8_t> whole = Block(kTwoBuses);
  const uint32_t first = bytes::GetU32(whole.data() + IOC_INQ_BUS_TABLE + IOC_INQ_BUS_FIRST);
  const uint32_t second = bytes::GetU32(whole.data() + first + IOC_INQ_UNIT_NEXT);
  const uint32_t third =
      bytes::GetU32(whole.data() + IOC_INQ_BUS_TABLE + IOC_INQ_BUS_BYTES + IOC_INQ_BUS_FIRST);
  struct Case {
    const char* name;
    uint32_t at;
    uint32_t value;  // a byte at the count, else a 32-bit field
    bool byte;
    const char* units;
  };
  const Case cases[] = {
      {"bus count past the answer", 0, 200, true, ""},
      {"a record pointing at itself", second + IOC_INQ_UNIT_NEXT, second, false,
       "0.3.0c:1 0.5.1:8 "},
      {"a chain back to its start", second + IOC_INQ_UNIT_NEXT, first, false, "0.3.0c:1 0.5.1:8 "},
      {"a record listed by two buses", IOC_INQ_BUS_TABLE + IOC_INQ_BUS_BYTES + IOC_INQ_BUS_FIRST,
       first, false, "0.3.0c:1 0.5.1:8 "},
      {"a next offset past the answer", first + IOC_INQ_UNIT_NEXT, 0xFFFFFFF0, false, "0.3.0c:1 "},
      {"a first offset past the answer", IOC_INQ_BUS_TABLE + IOC_INQ_BUS_FIRST,
       static_cast<uint32_t>(whole.size()) - 4, false, ""},
      {"inquiry data past the answer", third + IOC_INQ_UNIT_LENGTH, 37, false, "0.3.0c:1 0.5.1:8 "},
      {"inquiry data of no bytes", first + IOC_INQ_UNIT_LENGTH, 0, false, ""},
      {"a length that wraps", third + IOC_INQ_UNIT_LENGTH, 0xFFFFFFFF, false, "0.3.0c:1 0.5.1:8 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = whole;
    if (c.byte) {
      block[c.at] = static_cast<uint8_t>(c.value);
    } else {
      bytes::PutU32(block.data() + c.at, c.value);
    }
    uint32_t status = 0;
    EXPECT_EQ(Read(block, &status), c.units);
    EXPECT_EQ(status, kDamaged);
  }
  uint32_t count = 0;
  EXPECT_EQ(PrvIocReadInquiryBlock(nullptr, 8, nullptr, 0, &count), SVC_BAD_ARGUMENT);
}

class IocScanTest : public MachineWorldFixture {
 protected:
  void TearDown() override {
    ports_.Detach();
    MachineWorldFixture::TearDown();
  }
  void Begin(const std::string& scsi) {
    Start({{"scsi", scsi}}, {});
    controller_ = std::make_unique<IOC_CONTROLLER>();
    PrvIocInitSlots(controller_.get());
    ports_.Attach();
  }
  // The occupied slots as "number:address:type:claimed:path" lines.
  std::string Table() const {
    std::string text;
    for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
      const IOC_DEVICE_ENTRY& slot = controller_->slots[n];
      if (slot.inUse == 0) continue;
      text += std::to_string(n) + ":" + std::to_string(slot.address[0]) + "." +
              std::to_string(slot.address[1]) + "." + std::to_string(slot.address[2]) + "." +
              std::to_string(slot.address[3]) + ":" + std::to_string(slot.deviceType) + ":" +
              std::to_string(slot.claimed) + ":" + (slot.present != 0 ? "p:" : "-:") + slot.path +
              "\n";
    }
    return text;
  }
  void MarkAbsent() {
    for (IOC_DEVICE_ENTRY& slot : controller_->slots) slot.present = 0;
  }

  scsisim::Tape tape_{"KRSIM", "TAPE-1", "T0001"};
  scsisim::Changer changer_{"KRSIM", "LOADER-1", "C0001", scsisim::Changer::Geometry{}};
  scsisim::Optical optical_{"KRSIM", "OPTICAL-1", "O0001"};
  scsisim::W32Ports ports_;
  std::unique_ptr<IOC_CONTROLLER> controller_;
};

TEST_F(IocScanTest, ThePortsUnitsTakeSlotsAndKeepThem) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ports_.Add(5, 0, 1, 0, &optical_);
  Begin("[2.0.3.0]\nname=Tape0\nclaimed=1\n[2.1.4.0]\n[5.0.1.0]\nname=CDRom0\nclaimed=1\n");
  PrvIocScanPorts(controller_.get());
  const std::string first =
      "1:2.0.3.0:1:1:p:\\\\.\\SCSI2:\n"
      "2:2.1.4.0:8:0:p:\\\\.\\SCSI2:\n"
      "3:5.0.1.0:5:1:p:\\\\.\\SCSI5:\n";
  EXPECT_EQ(Table(), first);

  // A second scan finds the same devices in their slots; a unit that stops answering is not
  // seen, and a new one takes the lowest free slot.
  MarkAbsent();
  controller_->slots[2].inUse = 0;
  ports_.Remove(5, 0, 1, 0);
  PrvIocScanPorts(controller_.get());
  EXPECT_EQ(Table(),
            "1:2.0.3.0:1:1:p:\\\\.\\SCSI2:\n"
            "2:2.1.4.0:8:0:p:\\\\.\\SCSI2:\n"
            "3:5.0.1.0:5:1:-:\\\\.\\SCSI5:\n");
}

TEST_F(IocScanTest, AFullTableTakesNoNewDevice) {
  ports_.Add(2, 0, 3, 0, &tape_);
  Begin("[2.0.3.0]\nname=Tape0\nclaimed=1\n");
  for (uint32_t n = 1; n < IOC_SLOTS; ++n) {
    IOC_DEVICE_ENTRY record{};
    record.address[0] = 9;
    record.address[2] = n;
    record.busType = 1;
    ASSERT_EQ(PrvIocAddRecord(controller_.get(), record, false), SVC_OK);
  }
  IOC_DEVICE_ENTRY another{};
  another.address[0] = 2;
  EXPECT_EQ(PrvIocAddRecord(controller_.get(), another, false), IOC_ST_TABLE_FULL);
  PrvIocScanPorts(controller_.get());
  for (const IOC_DEVICE_ENTRY& slot : controller_->slots) EXPECT_NE(slot.address[0], 2u);
  // A device already there is still found.
  MarkAbsent();
  IOC_DEVICE_ENTRY known{};
  known.address[0] = 9;
  known.address[2] = 200;
  EXPECT_EQ(PrvIocAddRecord(controller_.get(), known, false), SVC_OK);
  EXPECT_EQ(controller_->slots[200].present, 1u);
}

TEST_F(IocScanTest, UsbDevicesAreKnownByAddressAndPath) {
  Begin("");
  IOC_DEVICE_ENTRY usb{};
  usb.address[0] = IOC_GENERATED_ADAPTER;
  usb.busType = 7;
  std::snprintf(usb.path, sizeof usb.path, "%s", "\\\\?\\usb#a");
  ASSERT_EQ(PrvIocAddRecord(controller_.get(), usb, true), SVC_OK);
  std::snprintf(usb.path, sizeof usb.path, "%s", "\\\\?\\usb#b");
  ASSERT_EQ(PrvIocAddRecord(controller_.get(), usb, true), SVC_OK);
  ASSERT_EQ(PrvIocAddRecord(controller_.get(), usb, true), SVC_OK);
  EXPECT_EQ(Table(), "1:63.0.0.0:0:0:p:\\\\?\\usb#a\n2:63.0.0.0:0:0:p:\\\\?\\usb#b\n");
}

TEST_F(IocScanTest, ClassDriverNamesGiveTheirFamilysTypeAndPath) {
  ports_.Add(2, 0, 3, 0, &tape_);
  ports_.Add(2, 1, 4, 0, &changer_);
  ports_.Add(5, 0, 1, 0, &optical_);
  Begin(
      "[2.0.3.0]\nname=Tape0\nclaimed=1\n[2.1.4.0]\nname=Changer3\nclaimed=1\n"
      "[5.0.1.0]\nname=CDRom1\nclaimed=1\n");
  // The port scan found the tape first; the name scan gives it its own path.
  PrvIocScanPorts(controller_.get());
  MarkAbsent();
  PrvIocScanDeviceNames(controller_.get());
  EXPECT_EQ(Table(),
            "1:2.0.3.0:1:1:p:\\\\.\\Tape0\n"
            "2:2.1.4.0:8:1:p:\\\\.\\Changer3\n"
            "3:5.0.1.0:5:1:p:\\\\.\\CDRom1\n");
  for (uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(controller_->slots[n].lockKind, IOC_LOCK_DEVICE);
  }
}

// The storage bus type a class driver's device tells chooses its address: the SCSI address the
// device gives, one made of the family and number for USB and IEEE 1394, none for the others.
struct BusCase {
  const char* bus;  // the world's key, empty for the default
  const char* table;
};

class IocNameBusTest : public IocScanTest, public testing::WithParamInterface<BusCase> {};

TEST_P(IocNameBusTest, ADeviceNamesBusTypeChoosesItsAddress) {
  ports_.Add(2, 0, 3, 0, &tape_);
  Begin(std::string("[2.0.3.0]\nname=Tape0\nclaimed=1\n") + GetParam().bus);
  PrvIocScanDeviceNames(controller_.get());
  EXPECT_EQ(Table(), GetParam().table);
}

INSTANTIATE_TEST_SUITE_P(Buses, IocNameBusTest,
                         testing::Values(BusCase{"", "1:2.0.3.0:1:1:p:\\\\.\\Tape0\n"},
                                         BusCase{"bus=7\n", "1:63.1.0.0:1:1:p:\\\\.\\Tape0\n"},
                                         BusCase{"bus=4\n", "1:63.1.0.0:1:1:p:\\\\.\\Tape0\n"},
                                         BusCase{"bus=3\n", ""}));

// A text as the world's file holds it: each backslash doubled.
std::string InWorld(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

TEST_F(IocScanTest, InterfaceClassesGiveTheirDevicesPathsAndUsbDevicesTheirWalksAddress) {
  ports_.Add(2, 0, 3, 0, &tape_);
  const std::string devices = InWorld(
      "[1]\nid=HTREE\\ROOT\\0\n"
      "[4]\nid=USB\\VID_1234&PID_0001\\4&1\nparent=1\n"
      "driver={36FC9E60-C465-11CF-8056-444553540000}\\0003\n"
      "[7]\nid=USBSTOR\\DISK&VEN_KR\\7&1\nparent=4\n"
      "interface={53F56307-B6BF-11D0-94F2-00A0C91EFB8B} \\\\.\\PhysicalDrive0\n"
      "[9]\nid=SCSI\\SEQUENTIAL&VEN_KRSIM\\5&1\nparent=1\n"
      "interface={53F5630B-B6BF-11D0-94F2-00A0C91EFB8B} \\\\.\\Tape0\n"
      "[10]\nid=SCSI\\CDROM&VEN_KRSIM\\5&2\nparent=1\n"
      "interface={53F56308-B6BF-11D0-94F2-00A0C91EFB8B} \\\\.\\CDRom7\n");
  Start({{"scsi", "[2.0.3.0]\nname=Tape0\nclaimed=1\n"}, {"devices", devices}},
        {{0, 16 << 20, false, {}, 7, true}});
  controller_ = std::make_unique<IOC_CONTROLLER>();
  PrvIocInitSlots(controller_.get());
  ports_.Attach();
  // The USB walk's slot for the USB device, its driver key in another case.
  IOC_DEVICE_ENTRY usb{};
  usb.address[0] = IOC_GENERATED_ADAPTER;
  usb.address[1] = 1;
  usb.address[2] = 2;
  usb.busType = 7;
  std::snprintf(usb.driverKey, sizeof usb.driverKey, "%s",
                "{36fc9e60-c465-11cf-8056-444553540000}\\0003");
  ASSERT_EQ(PrvIocAddRecord(controller_.get(), usb, false), SVC_OK);
  MarkAbsent();

  PrvIocScanInterfaces(controller_.get());
  EXPECT_EQ(Table(),
            "1:63.1.2.0:0:0:p:\\\\.\\PhysicalDrive0\n"
            "2:2.0.3.0:0:1:p:\\\\.\\Tape0\n");
  EXPECT_EQ(controller_->slots[1].deviceInstance, 7u);
  EXPECT_EQ(controller_->slots[2].deviceInstance, 9u);
  for (uint32_t n = 1; n <= 2; ++n) EXPECT_EQ(controller_->slots[n].lockKind, IOC_LOCK_VOLUME);

  // Without the walk's slot the USB device has no address and is passed over.
  controller_->slots[1].inUse = 0;
  MarkAbsent();
  PrvIocScanInterfaces(controller_.get());
  EXPECT_EQ(Table(), "2:2.0.3.0:0:1:p:\\\\.\\Tape0\n");
}

}  // namespace
