// A simulated SCSI target behind the same driver call as a controller port: each command of a
// device's record is decoded and carried out on an in-process model of the device, which
// answers with fixed-format sense as the device would. The common part knows INQUIRY (with the
// unit serial number page), TEST UNIT READY, REQUEST SENSE, reservations, PREVENT/ALLOW,
// MODE SENSE/SELECT 6 and 10 with a block descriptor, unit attentions and injected faults; a
// personality adds the commands of its device type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dcs/scsi.h"

namespace scsisim {

constexpr int kAnyOpcode = -1;

// Fixed-format sense of a CHECK CONDITION.
struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint8_t flags = 0;  // FILEMARK 0x80, EOM 0x40, ILI 0x20
  bool informationValid = false;
  int32_t information = 0;
};

// A fault for the next `times` commands of the opcode (or any): a transport status of the port,
// a SCSI status byte other than CHECK CONDITION, or a CHECK CONDITION with the sense.
struct Fault {
  int opcode = kAnyOpcode;
  uint32_t times = 1;
  uint32_t transport = 0;
  uint8_t statusByte = SCS_STATUS_CHECK_CONDITION;
  Sense sense;
};

class Target {
 public:
  Target(std::string vendor, std::string product, std::string serial, uint8_t deviceType);
  virtual ~Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Makes this target the device's controller side: execute, sense decoding and access.
  void Attach(SCS_DEVICE* device);
  // One command of a record, as the port would carry it; returns the transport status.
  uint32_t Execute(DCS_IOPB* record);

  void AddFault(const Fault& fault) { faults_.push_back(fault); }
  // The next command but INQUIRY and REQUEST SENSE answers this unit attention once.
  void RaiseUnitAttention(uint8_t asc, uint8_t ascq);
  // Another initiator holds the unit: every command but INQUIRY and REQUEST SENSE conflicts.
  void SetReservedByOther(bool reserved) { reservedByOther_ = reserved; }
  bool Reserved() const { return reserved_; }
  bool RemovalPrevented() const { return prevented_; }
  uint32_t BlockLength() const { return blockLength_; }
  const std::vector<uint8_t>& Opcodes() const { return opcodes_; }
  // The T10 vendor identification of the device identification page: vendor (8 bytes),
  // product (16) and serial number; a changer reports it for the drive it holds.
  std::string DeviceIdentifier() const;

 protected:
  // A command as the personality sees it; it writes `transferred` and, on failure, the sense.
  struct Command {
    const uint8_t* cdb;
    uint32_t cdbLength;
    uint32_t direction;
    uint8_t* data;
    uint32_t length;
    uint32_t transferred = 0;
  };
  enum class Result { kGood, kCheck, kUnknown };

  // The device type's commands; kUnknown for an operation code it does not have.
  virtual Result Personality(Command& command) = 0;
  // Whether the unit is ready for media commands (TEST UNIT READY answers from it).
  virtual bool Ready(Sense* sense) const = 0;
  virtual void OnBlockLength(uint32_t length) { blockLength_ = length; }
  // A mode page of the personality's own (page code and length bytes included); false when it
  // has none of that code.
  virtual bool ModePage(uint8_t /*page*/, std::vector<uint8_t>* /*bytes*/) const { return false; }
  // A vital product data page of the personality's own (whole, header included).
  virtual bool VpdPage(uint8_t /*page*/, std::vector<uint8_t>* /*bytes*/) const { return false; }
  // The device-specific byte of the mode parameter header.
  virtual uint8_t ModeHeaderFlags() const { return 0; }
  // A page of a MODE SELECT (page code and length bytes included); false refuses the list.
  // Pages the personality does not keep are taken and left as they are.
  virtual bool OnModePage(uint8_t /*page*/, const uint8_t* /*bytes*/, uint32_t /*length*/) {
    return true;
  }

  // A cartridge memory's attributes by identifier.
  struct Attribute {
    uint8_t format;
    std::vector<uint8_t> value;
  };
  using Attributes = std::map<uint16_t, Attribute>;
  // READ ATTRIBUTE (values or the list) and WRITE ATTRIBUTE over one cartridge's memory.
  Result ReadAttributes(Command& command, const Attributes& attributes);
  Result WriteAttributes(Command& command, Attributes* attributes);
  // The tape alert log page (0x2E) of the flags (bit n-1: alert n), cleared once read whole.
  Result AlertPage(Command& command, uint64_t* alerts);

  Result Check(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags = 0,
               bool informationValid = false, int32_t information = 0);
  Result Reply(Command& command, const uint8_t* bytes, uint32_t count);

  uint32_t blockLength_ = 0;

 private:
  friend class World;  // saves and restores the identity
  Result Common(Command& command, bool* handled);
  Result Inquiry(Command& command);
  Result ModeSense(Command& command, bool ten);
  Result ModeSelect(Command& command, bool ten);
  const Fault* TakeFault(uint8_t opcode);
  static uint32_t Call(void* context, uint32_t command, SVC_VARIANT* arguments);

  std::string vendor_;
  std::string product_;
  std::string serial_;
  uint8_t deviceType_;
  SCS_DEVICE* device_ = nullptr;
  std::vector<Fault> faults_;
  std::vector<uint8_t> opcodes_;
  Sense last_;
  bool pendingAttention_ = false;
  Sense attention_;
  bool reserved_ = false;
  bool reservedByOther_ = false;
  bool prevented_ = false;
};

// A sequential-access drive with its cartridge in memory: blocks, filemarks and setmarks as
// logical objects, an early-warning point and the end of the medium by bytes written.
class Tape : public Target {
 public:
  Tape(std::string vendor, std::string product, std::string serial);

  struct Medium {
    uint64_t capacity = uint64_t{1} << 30;  // bytes of data the medium takes
    uint64_t earlyWarning = 0;              // bytes after which writes warn; 0: capacity
    bool writeProtected = false;
    bool writeOnce = false;  // data once written is never overwritten
    bool cleaning = false;   // a cleaning cartridge: the drive cleans and never gets ready
    uint8_t densityCode = 0x46;
    std::string densityName = "U-416";
    uint64_t capacityUnit = uint64_t{1} << 20;  // bytes per unit of the tape capacity log page
    bool encryptable = true;                    // the drive's algorithms are valid for this volume
  };
  // An algorithm of the data encryption capabilities page; `capabilities` holds the
  // encrypt (0x02) and decrypt (0x08) bits, the drive adds 0x80 while the volume takes it.
  struct Algorithm {
    uint8_t index = 1;
    uint8_t capabilities = 0x0A;
    uint16_t keyBytes = 32;
    uint32_t code = 0x00010014;  // AES-256-GCM
  };
  void Insert(const Medium& medium);
  void Remove();
  bool Loaded() const { return loaded_; }
  uint32_t Position() const { return position_; }
  // The objects on the medium: data length of a block, or -1 a filemark, -2 a setmark.
  std::vector<int64_t> Layout() const;
  // Raises a tape alert flag (1 to 64); reading the alert page clears the flags.
  void RaiseAlert(uint32_t code);
  // Refuse READ and WRITE ATTRIBUTE, as a drive without cartridge memory does.
  void SetRefuseMam(bool refuse) { refuseMam_ = refuse; }

  // Per-drive switches and what the drive was told.
  void SetRefuseMic(bool refuse) { refuseMic_ = refuse; }
  void SetRefuseSecurityProtocol(bool refuse) { refuseSecurity_ = refuse; }
  void SetRefuseLongErase(bool refuse) { refuseLongErase_ = refuse; }
  void SetRefuseBlockLimits(bool refuse) { refuseBlockLimits_ = refuse; }
  // A short erase that answers good but leaves the data readable, as some drives do.
  void SetShortEraseKeepsData(bool keeps) { shortEraseKeepsData_ = keeps; }
  void SetBlockLimits(uint32_t minimum, uint32_t maximum) {
    minimumBlock_ = minimum;
    maximumBlock_ = maximum;
  }
  void SetAlgorithms(std::vector<Algorithm> algorithms) { algorithms_ = std::move(algorithms); }
  // The write and read error counters of log pages 0x02 and 0x03 (parameters 2 and 3).
  void SetErrorCounters(uint32_t writeErrors, uint32_t writeRecovered, uint32_t readErrors,
                        uint32_t readRecovered);
  uint32_t CapacityProportion() const { return proportion_; }
  uint32_t LogResets() const { return logResets_; }
  uint8_t EncryptionMode() const { return encryptionMode_; }
  uint8_t DecryptionMode() const { return decryptionMode_; }
  // A fingerprint of the key the drive holds (0 none): the drive keeps no key bytes.
  uint64_t KeyFingerprint() const { return keyFingerprint_; }
  // Per object on the medium: the fingerprint of the key a block was written with, 0 plain.
  std::vector<uint64_t> BlockKeys() const;
  // Whether the drive compresses (mode page 0x0F's DCE bit).
  bool Compression() const { return compression_; }
  // The cartridge's vendor memory as LOG SELECT page 0x3E left it.
  const std::vector<uint8_t>& Mic() const { return mic_; }
  void SetAttribute(uint16_t id, uint8_t format, std::vector<uint8_t> value);

 private:
  friend class World;    // saves and restores the cartridge
  friend class Changer;  // keeps a cartridge's recording while it is out of the drive
  struct Object {
    int kind;  // 0 block, 1 filemark, 2 setmark
    std::vector<uint8_t> data;
    uint64_t key = 0;  // fingerprint of the key the block was encrypted with
  };
  // The commands of tapessc.cpp; false when the operation code is none of them.
  bool Ssc(Command& command, Result* result);
  Result LogSelect(Command& command);
  Result ReportDensity(Command& command);
  Result SetCapacity(Command& command);
  Result SecurityIn(Command& command);
  Result SecurityOut(Command& command);
  Result Erase(Command& command);
  Result ReadBlockLimits(Command& command);
  // READ of an encrypted or plain block under the drive's decryption mode; kGood to go on.
  Result DecryptCheck(const Object& object);
  // A demount clears the key, as the drive is told to.
  void ForgetKey() {
    encryptionMode_ = 0;
    decryptionMode_ = 0;
    keyFingerprint_ = 0;
  }
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  Result Write(Command& command);
  Result Read(Command& command);
  Result WriteMarks(Command& command);
  Result Space(Command& command);
  Result ReadPosition(Command& command);
  Result Locate(Command& command);
  uint64_t BytesUpTo(uint32_t position) const;
  bool ModePage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  bool VpdPage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  uint8_t ModeHeaderFlags() const override;
  bool OnModePage(uint8_t page, const uint8_t* bytes, uint32_t length) override;
  Result LogSense(Command& command);
  Result ReadAttribute(Command& command);
  Result WriteAttribute(Command& command);

  Attributes attributes_;  // the cartridge memory, by identifier
  bool refuseMam_ = false;
  bool refuseMic_ = false;
  bool refuseSecurity_ = false;
  bool refuseLongErase_ = false;
  bool refuseBlockLimits_ = false;
  bool shortEraseKeepsData_ = false;
  uint32_t minimumBlock_ = 1;
  uint32_t maximumBlock_ = 0xFFFFFF;
  std::vector<Algorithm> algorithms_{Algorithm{}};
  uint32_t counters_[4] = {};  // write errors, write recovered, read errors, read recovered
  uint32_t proportion_ = 0xFFFF;
  uint32_t logResets_ = 0;
  uint8_t encryptionMode_ = 0;
  uint8_t decryptionMode_ = 0;
  uint64_t keyFingerprint_ = 0;
  bool compression_ = true;
  std::vector<uint8_t> mic_;
  uint64_t alerts_ = 0;  // bit n-1: alert n
  bool present_ = false;
  bool loaded_ = false;
  Medium medium_;
  std::vector<Object> objects_;
  uint32_t position_ = 0;
};

// A medium changer: one transport, storage slots, import/export ports and drive elements, each
// empty or holding a cartridge by its barcode.
class Changer : public Target {
 public:
  struct Geometry {
    uint16_t transport = 0x0001;
    uint16_t firstSlot = 0x1000;
    uint16_t slots = 10;
    uint16_t firstPort = 0x0010;
    uint16_t ports = 1;
    uint16_t firstDrive = 0x0100;
    uint16_t drives = 2;
  };
  Changer(std::string vendor, std::string product, std::string serial, const Geometry& geometry);

  // The cartridge at an element address ("" empty); false for an address of no element.
  bool Put(uint16_t address, const std::string& barcode);
  std::string At(uint16_t address) const;
  // Refuse READ ELEMENT STATUS with volume tags, as some changers do.
  void SetRefuseVolumeTags(bool refuse) { refuseVolumeTags_ = refuse; }
  // The identifier a drive element reports (see Target::DeviceIdentifier); false for an
  // address of no drive.
  bool SetDriveIdentifier(uint16_t address, const std::string& identifier);
  // The alternate volume tag an element reports after its primary one (32 bytes, as given);
  // false for an address of no element. Once one is set, tagged replies carry both tags.
  bool SetAlternateTag(uint16_t address, const std::string& tag);
  // Bytes 2 and 4 to 7 of the device capabilities page: storage flags, then the move
  // capabilities of the transport, storage, import/export and drive elements as sources.
  void SetCapabilities(uint8_t storage, const uint8_t (&moves)[4]);
  // The SCSI target id and logical unit a drive element reports for its drive (on the
  // changer's bus, or on another); false for an address of no drive.
  bool SetDriveAddress(uint16_t address, uint8_t target, uint8_t lun, bool otherBus = false);
  // The tape drive behind a drive element: a move into the element inserts the cartridge (the
  // medium given for its barcode, else a default one), a move out removes it. False for an
  // address of no drive.
  bool AttachDrive(uint16_t address, Tape* drive);
  void SetMedium(const std::string& barcode, const Tape::Medium& medium);
  // Refuse the magazine eject of the first form (option 0) or the second (option 0x80).
  void SetRefuseEject(bool first, bool second) {
    refuseEject_[0] = first;
    refuseEject_[1] = second;
  }
  uint32_t Ejects() const { return ejects_; }
  // The cartridge memory of the cartridge with that barcode, wherever it is; READ and WRITE
  // ATTRIBUTE reach it through the element that holds it.
  std::vector<uint8_t> CartridgeAttribute(const std::string& barcode, uint16_t id) const;
  // Sets a tape alert flag (1 to 64) of the changer's own log page.
  void RaiseAlert(uint32_t code);

 private:
  friend class World;  // saves and restores the elements
  struct Element {
    uint8_t type = 0;  // 1 transport, 2 storage, 3 import/export, 4 drive
    uint16_t address = 0;
    std::string barcode;
    uint16_t source = 0;
    std::string identifier;  // drives only
    std::string alternate;
    bool addressed = false;  // drives: the id fields below are valid
    bool otherBus = false;
    uint8_t target = 0;
    uint8_t lun = 0;
    Tape* drive = nullptr;
  };
  Result Eject(Command& command);
  Result AttributeCommand(Command& command);
  Result LogSense(Command& command);
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  bool ModePage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  Result ReadElementStatus(Command& command);
  Result Move(Command& command);
  Element* Find(uint16_t address);

  Geometry geometry_;
  std::vector<Element> elements_;  // by type, then address
  bool refuseVolumeTags_ = false;
  bool alternateTags_ = false;
  uint8_t storageFlags_ = 0x0F;
  uint8_t moves_[4] = {0x0E, 0x0E, 0x0E, 0x0E};
  std::map<std::string, Tape::Medium> media_;
  // What a drive recorded on a cartridge, kept by barcode from its move out of the drive to its
  // next move into one.
  std::map<std::string, std::vector<Tape::Object>> recorded_;
  bool refuseEject_[2] = {false, false};
  uint32_t ejects_ = 0;
  std::map<std::string, Attributes> memories_;  // cartridge memories by barcode
  uint64_t alerts_ = 0;
};

// A CD or DVD recorder with its disc in memory: sequential media (CD-R, CD-RW, DVD-R, DVD+R)
// as tracks written in order and closed into sessions, a DVD+RW as one formatted rewritable
// area; the capability features, disc, track and format information, DVD structures, write
// speeds, media events, page 5, blanking and formatting of an MMC drive.
class Optical : public Target {
 public:
  enum class Kind { kCdRom, kCdR, kCdRw, kDvdR, kDvdPlusR, kDvdPlusRw };
  struct Disc {
    Kind kind = Kind::kCdR;
    uint32_t capacity = 20000;  // blocks of 2048 bytes
    bool formatted = true;      // a DVD+RW's basic format
    uint32_t packet = 0;        // a fixed packet size of the tracks (DVD-R), 0 none
  };
  Optical(std::string vendor, std::string product, std::string serial);

  void Insert(const Disc& disc);
  void Remove();
  bool Loaded() const { return loaded_; }
  std::vector<uint8_t> Block(uint32_t block) const;
  uint32_t Sessions() const { return sessions_; }
  uint32_t Formats() const { return formats_; }
  // Refuse GET EVENT STATUS NOTIFICATION, as older drives do.
  void SetRefuseEvents(bool refuse) { refuseEvents_ = refuse; }
  // Every track reads as damaged (a write cut off), until the disc is blanked.
  void DamageTracks() { damaged_ = true; }

 private:
  friend class World;  // saves and restores the disc
  struct Track {
    uint32_t start;
    uint32_t size;
    uint32_t free;
  };
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  bool ModePage(uint8_t page, std::vector<uint8_t>* bytes) const override;
  bool OnModePage(uint8_t page, const uint8_t* bytes, uint32_t length) override;
  Result Configuration(Command& command);
  Result DiscInformation(Command& command);
  Result TrackInformation(Command& command);
  Result FormatCapacities(Command& command);
  Result DvdStructure(Command& command);
  Result Performance(Command& command);
  Result Event(Command& command);
  Result Transfer(Command& command, bool write);
  Result CloseTrackSession(Command& command);
  bool Dvd() const { return disc_.kind >= Kind::kDvdR; }
  bool Sequential() const { return disc_.kind != Kind::kDvdPlusRw && disc_.kind != Kind::kCdRom; }
  uint16_t Profile() const;
  void Blank();

  Disc disc_;
  bool loaded_ = false;
  bool newMedium_ = false;
  bool refuseEvents_ = false;
  bool damaged_ = false;
  std::map<uint32_t, std::vector<uint8_t>> blocks_;
  std::vector<Track> tracks_;
  uint32_t sessions_ = 0;  // closed sessions
  uint32_t formats_ = 0;
  uint8_t writeMode_[4] = {};  // page 5 bytes 2-4 as last selected
};

}  // namespace scsisim

namespace scsisim {

// A removable-disk drive with 2048-byte blocks: READ CAPACITY, READ and WRITE(10), START STOP
// UNIT and the drive's FORMAT (0x0C). Blocks never written read as zeros.
class Rev : public Target {
 public:
  Rev(std::string vendor, std::string product, std::string serial);

  // A cartridge whose last block address is `lastBlock`, with the block length READ CAPACITY
  // reports (the medium keeps 2048-byte blocks whatever it reports).
  void Insert(uint32_t lastBlock, uint32_t reportedLength = 2048);
  void Remove();
  bool Loaded() const { return loaded_; }
  // A block's bytes (2048), zeros when never written.
  std::vector<uint8_t> Block(uint32_t block) const;
  void SetBlock(uint32_t block, const std::vector<uint8_t>& data);
  // A format that never ends: the drive stays not ready with no medium after it.
  void SetFormatHangs(bool hangs) { formatHangs_ = hangs; }
  uint32_t Formats() const { return formats_; }

 private:
  friend class World;  // saves and restores the cartridge
  Result Personality(Command& command) override;
  bool Ready(Sense* sense) const override;
  Result Transfer(Command& command, bool write);

  std::map<uint32_t, std::vector<uint8_t>> blocks_;
  bool loaded_ = false;
  bool formatHangs_ = false;
  bool formatting_ = false;
  uint32_t formats_ = 0;
  uint32_t lastBlock_ = 0;
  uint32_t reportedLength_ = 2048;
};

}  // namespace scsisim
