// The tape drive's commands beyond reading, writing and positioning: block limits, erase,
// LOG SELECT (parameter code reset and the cartridge's vendor memory), density reports, SET
// CAPACITY, and tape data encryption through SECURITY PROTOCOL IN and OUT. Of a key the drive
// keeps only a fingerprint; blocks written while it encrypts carry that fingerprint.
#include <algorithm>
#include <cstring>
#include <vector>

#include "scsisim.h"
#include "scsisim_int.h"

namespace scsisim {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace): the simulator's own helpers

enum : uint8_t {
  kReadBlockLimits = 0x05,
  kSetCapacity = 0x0B,
  kErase = 0x19,
  kReportDensity = 0x44,
  kLogSelect = 0x4C,
  kSecurityIn = 0xA2,
  kSecurityOut = 0xB5,
};

constexpr uint8_t kTapeEncryption = 0x20;
constexpr uint32_t kCapabilitiesPage = 0x0010;
constexpr uint32_t kSetEncryptionPage = 0x0010;
constexpr uint32_t kNextBlockPage = 0x0021;
constexpr uint32_t kSetEncryptionHeader = 20;
constexpr uint32_t kMicBytes = 256;

// FNV-1a over the key: enough to tell keys apart, nothing to recover one from.
uint64_t Fingerprint(const uint8_t* key, uint32_t length) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t i = 0; i < length; ++i) {
    hash ^= key[i];
    hash *= 0x100000001B3ull;
  }
  return hash | 1;  // never 0, which stands for no key
}

}  // namespace

void Tape::SetErrorCounters(uint32_t writeErrors, uint32_t writeRecovered, uint32_t readErrors,
                            uint32_t readRecovered) {
  counters_[0] = writeErrors;
  counters_[1] = writeRecovered;
  counters_[2] = readErrors;
  counters_[3] = readRecovered;
}

std::vector<uint64_t> Tape::BlockKeys() const {
  std::vector<uint64_t> keys;
  keys.reserve(objects_.size());
  for (const Object& object : objects_) keys.push_back(object.key);
  return keys;
}

void Tape::SetAttribute(uint16_t id, uint8_t format, std::vector<uint8_t> value) {
  attributes_[id] = Attribute{format, std::move(value)};
}

// Vendor page 0xC0: byte 2 bit 0, the drive reports write-once media.
bool Tape::VpdPage(uint8_t page, std::vector<uint8_t>* bytes) const {
  if (page != 0xC0) return false;
  bytes->assign(8, 0);
  (*bytes)[0] = 0x01;
  (*bytes)[1] = 0xC0;
  (*bytes)[2] = 0x01;
  (*bytes)[3] = 4;
  return true;
}

bool Tape::OnModePage(uint8_t page, const uint8_t* bytes, uint32_t length) {
  if (page != 0x0F) return true;
  if (length < 4) return false;
  compression_ = (bytes[2] & 0x80) != 0;
  return true;
}

uint8_t Tape::ModeHeaderFlags() const {
  return loaded_ && medium_.writeProtected ? 0x80 : 0x00;
}

bool Tape::Ssc(Command& command, Result* result) {
  switch (command.cdb[0]) {
    case kReadBlockLimits:
      *result = ReadBlockLimits(command);
      return true;
    case kLogSelect:
      *result = LogSelect(command);
      return true;
    case kSecurityIn:
    case kSecurityOut:
      if (refuseSecurity_) {
        *result = Result::kUnknown;
      } else {
        *result = command.cdb[0] == kSecurityIn ? SecurityIn(command) : SecurityOut(command);
      }
      return true;
    case kReportDensity:
    case kSetCapacity: {
      Sense sense;
      if (!Ready(&sense)) {
        *result = Check(sense.key, sense.asc, sense.ascq);
      } else {
        *result = command.cdb[0] == kReportDensity ? ReportDensity(command) : SetCapacity(command);
      }
      return true;
    }
    default:
      return false;
  }
}

Target::Result Tape::ReadBlockLimits(Command& command) {
  if (refuseBlockLimits_) return Result::kUnknown;
  uint8_t reply[6] = {};
  Put3(reply + 1, maximumBlock_);
  Put2(reply + 4, minimumBlock_);
  return Reply(command, reply, sizeof reply);
}

// Long erases from the position to the end of the medium, short writes the end of data there;
// either way nothing past the position reads back, unless a short erase is set to leave it.
Target::Result Tape::Erase(Command& command) {
  const bool longErase = (command.cdb[1] & 0x01) != 0;
  if (longErase && refuseLongErase_) return Check(kIllegalRequest, 0x24, 0x00);
  if (medium_.writeProtected) return Check(kDataProtect, 0x27, 0x00);
  if (medium_.writeOnce && position_ < objects_.size()) return Check(kDataProtect, 0x30, 0x0C);
  if (!longErase && shortEraseKeepsData_) return Result::kGood;
  objects_.resize(position_);
  return Result::kGood;
}

// A parameter code reset clears the counters and alerts; page 0x3E with data is the
// cartridge's vendor memory, kept whole.
Target::Result Tape::LogSelect(Command& command) {
  command.transferred = command.length;
  if ((command.cdb[1] & 0x02) != 0) {
    alerts_ = 0;
    std::fill(std::begin(counters_), std::end(counters_), 0u);
    ++logResets_;
  }
  if (command.length == 0 || command.data == nullptr) return Result::kGood;
  if (command.length < 4) return Check(kIllegalRequest, 0x1A, 0x00);
  const uint8_t page = command.data[0] & 0x3F;
  if (page != 0x3E) return Check(kIllegalRequest, 0x26, 0x00);
  if (refuseMic_) return Check(kIllegalRequest, 0x24, 0x00);
  Sense sense;
  if (!Ready(&sense)) return Check(sense.key, sense.asc, sense.ascq);
  if (4 + Get2(command.data + 2) > command.length) return Check(kIllegalRequest, 0x1A, 0x00);
  mic_.assign(command.data, command.data + std::min(command.length, kMicBytes));
  return Result::kGood;
}

// One density descriptor, the loaded medium's.
Target::Result Tape::ReportDensity(Command& command) {
  uint8_t reply[4 + 52] = {};
  Put2(reply, sizeof reply - 2);
  uint8_t* descriptor = reply + 4;
  descriptor[0] = medium_.densityCode;
  descriptor[1] = medium_.densityCode;
  descriptor[2] = 0xA0;  // write-capable, default density
  Put4(descriptor + 12, static_cast<uint32_t>(medium_.capacity >> 20));
  PutText(descriptor + 16, 8, "LTO-CVE");
  PutText(descriptor + 24, 8, medium_.densityName);
  PutText(descriptor + 32, 20, medium_.densityName);
  return Reply(command, reply, sizeof reply);
}

// The proportion of the medium to use, from the beginning only.
Target::Result Tape::SetCapacity(Command& command) {
  if (position_ != 0) return Check(kIllegalRequest, 0x50, 0x01);
  if (medium_.writeProtected) return Check(kDataProtect, 0x27, 0x00);
  proportion_ = Get2(command.cdb + 3);
  return Result::kGood;
}

// Capabilities (0x0010) and the next block's encryption status (0x0021), cut to the length.
Target::Result Tape::SecurityIn(Command& command) {
  const uint8_t protocol = command.cdb[1];
  const uint32_t page = Get2(command.cdb + 2);
  if (protocol != kTapeEncryption) return Check(kIllegalRequest, 0x24, 0x00);
  std::vector<uint8_t> reply;
  if (page == kCapabilitiesPage) {
    reply.assign(20 + 24 * algorithms_.size(), 0);
    for (size_t i = 0; i < algorithms_.size(); ++i) {
      const Algorithm& algorithm = algorithms_[i];
      uint8_t* descriptor = reply.data() + 20 + 24 * i;
      descriptor[0] = algorithm.index;
      descriptor[4] = static_cast<uint8_t>(algorithm.capabilities & 0x7F);
      if (loaded_ && medium_.encryptable) descriptor[4] |= 0x80;
      Put2(descriptor + 10, algorithm.keyBytes);
      Put4(descriptor + 20, algorithm.code);
    }
  } else if (page == kNextBlockPage) {
    Sense sense;
    if (!Ready(&sense)) return Check(sense.key, sense.asc, sense.ascq);
    reply.assign(16, 0);
    Put4(reply.data() + 8, position_);
    if (position_ >= objects_.size() || objects_[position_].kind != 0) {
      reply[12] = 1;  // not a logical block
    } else if (objects_[position_].key == 0) {
      reply[12] = 3;  // not encrypted
    } else {
      reply[12] = objects_[position_].key == keyFingerprint_ ? 5 : 6;
    }
  } else {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  Put2(reply.data(), page);
  Put2(reply.data() + 2, static_cast<uint32_t>(reply.size() - 4));
  return Reply(command, reply.data(), static_cast<uint32_t>(reply.size()));
}

// Set Data Encryption: modes, the algorithm index and a key of the algorithm's length, or
// modes 0 and 0 with no key. The key bytes are looked at, never kept.
Target::Result Tape::SecurityOut(Command& command) {
  command.transferred = command.length;
  if (command.cdb[1] != kTapeEncryption || Get2(command.cdb + 2) != kSetEncryptionPage) {
    return Check(kIllegalRequest, 0x24, 0x00);
  }
  const uint8_t* page = command.data;
  if (page == nullptr || command.length < kSetEncryptionHeader ||
      Get2(page) != kSetEncryptionPage || 4 + Get2(page + 2) > command.length) {
    return Check(kIllegalRequest, 0x26, 0x00);
  }
  const uint8_t encrypt = page[6];
  const uint8_t decrypt = page[7];
  const uint8_t index = page[8];
  const uint32_t keyLength = Get2(page + 18);
  if (kSetEncryptionHeader + keyLength > 4 + Get2(page + 2) || encrypt > 2 || decrypt > 3) {
    return Check(kIllegalRequest, 0x26, 0x00);
  }
  if (encrypt == 0 && decrypt == 0) {
    ForgetKey();
    return Result::kGood;
  }
  const auto algorithm = std::find_if(algorithms_.begin(), algorithms_.end(),
                                      [index](const Algorithm& a) { return a.index == index; });
  if (algorithm == algorithms_.end() || algorithm->keyBytes != keyLength) {
    return Check(kIllegalRequest, 0x26, 0x00);
  }
  encryptionMode_ = encrypt;
  decryptionMode_ = decrypt;
  keyFingerprint_ = Fingerprint(page + kSetEncryptionHeader, keyLength);
  return Result::kGood;
}

// Decryption mode 0 reads no encrypted block, 1 only encrypted ones, 3 both; an encrypted block
// needs the key it was written with.
Target::Result Tape::DecryptCheck(const Object& object) {
  if (object.key != 0) {
    if (decryptionMode_ == 0) return Check(kDataProtect, 0x74, 0x01);
    if (object.key != keyFingerprint_) return Check(kDataProtect, 0x74, 0x03);
    return Result::kGood;
  }
  if (decryptionMode_ == 1) return Check(kDataProtect, 0x74, 0x02);
  return Result::kGood;
}

}  // namespace scsisim
