// Property conversion: rewrites property records of older layouts in their current form, one
// step per property version, each a walk of every property of every object.
//
// A step counts as done only when its walk reached the end of the property index: a callback
// that fails, with whatever status (64 and 2 included), ends the step as failed, and the
// version is not raised, so the next start runs the step again. The old records that held
// passwords or passphrases as clear text go once their new record is written; a user's
// passwords become digests, never a reversible form.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbsxcvt_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxlogin_int.h"
#include "dbsxpwd_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/record.h"
#include "sup/scramble.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kOldLoginRecord = 0x10010103;
constexpr uint32_t kOldLoginBytes = 2728;
constexpr uint32_t kOldPasswordBytes = 64;
constexpr uint32_t kOldPassword = 104;
constexpr uint32_t kOldHistory = 168;
constexpr uint32_t kOldNodes = 680;
constexpr uint32_t kNodesBytes = 128 * 16;

constexpr uint32_t kOldLogs = 0x20010601;
constexpr uint32_t kOldLogsBytes = 1280;
constexpr uint32_t kNewLogs = 0x20010602;
constexpr uint32_t kNewLogsBytes = 4000;

constexpr uint32_t kOldDeviceOptions = 0x10213;
constexpr uint32_t kOldDeviceOptionsBytes = 916;
constexpr uint32_t kDeviceOptions = 0x1021D;
constexpr uint32_t kDeviceOptionsBytes = 992;
constexpr uint32_t kDeviceOptionBits = 0x1F00;

constexpr uint32_t kFilter = 0x1031F;
constexpr uint32_t kFilterBytes = 3378;
constexpr uint32_t kFilterCount = 1580;
constexpr uint32_t kFilterTables = 1584;
constexpr uint32_t kFilterEntries = 64;

constexpr uint32_t kOldFilter = 0x10200;
constexpr uint32_t kOldFilterBytes = 2226;

constexpr uint32_t kJobOptions = 0x10208;
constexpr uint32_t kJobOptionsBytes = 31;

// A run of bytes copied from the old record to the new one.
struct Copy {
  uint32_t from;
  uint32_t to;
  uint32_t bytes;
};

// A clear text of the old record that the new one holds scrambled (or, in a login record, as
// a digest) in a field of `bytes`.
struct SecretField {
  uint32_t from;
  uint32_t to;
  uint32_t bytes;
};

// One old record of the first step and how its replacement is made; texts are bounded by
// the old field they sit in.
struct Replacement {
  uint32_t oldId;
  uint32_t oldBytes;
  uint32_t newId;
  uint32_t newBytes;
  Copy copies[4];
  Copy text;  // copied as a text, bytes 0: none
  SecretField secret;
  uint32_t oldSecretBytes;
};

constexpr Replacement kReplacements[] = {
    {0x10206,
     852,
     kDeviceOptions,
     kDeviceOptionsBytes,
     {{0, 0, 20}, {340, 404, 256}, {596, 660, 256}, {}},
     {20, 20, 256},
     {276, 276, 128},
     64},
    {0x10209, 352, 0x10212, 416, {{0, 0, 288}, {}, {}, {}}, {}, {288, 288, 128}, 64},
    {0x1020A, 80, 0x10214, 528, {{0, 0, 16}, {}, {}, {}}, {}, {16, 16, 128}, 64},
    {0x10211, 1120, 0x10215, 1320, {{0, 0, 1056}, {}, {}, {}}, {}, {1056, 1056, 128}, 64},
    {0x80F3501, 1320, 0x8101501, 1320, {{0, 0, 1320}, {}, {}, {}}, {}, {272, 272, 256}, 1048},
    {0x80F6501, 768, 0x8100501, 768, {{0, 0, 768}, {}, {}, {}}, {}, {256, 256, 256}, 512},
};

DTB_GLOBALS& G() {
  return DtbGlobals();
}

const _tagDTBRQU* Engine() {
  return &G().globalRequest;
}

// What a walk's callback met: its first failure, whatever the status.
struct Walk {
  uint32_t failure;
};

uint32_t Fail(void* data, uint32_t status) {
  if (status != SVC_OK) static_cast<Walk*>(data)->failure = status;
  return status;
}

uint32_t Read(const SVC_GUID& id, uint32_t property, uint32_t bytes, uint8_t* buffer)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(Engine(), &id, property, bytes, 0, buffer);
}

uint32_t Write(const SVC_GUID& id, uint32_t property, uint32_t bytes, const uint8_t* buffer)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(Engine(), &id, property, bytes, 0, buffer);
}

// The text of an old field, cut inside the field when it is not terminated there.
void FieldText(const uint8_t* field, uint32_t fieldBytes, char* text, uint32_t textBytes) {
  const uint32_t bound = std::min(fieldBytes, textBytes - 1);
  const size_t length = strnlen(reinterpret_cast<const char*>(field), bound);
  std::memcpy(text, field, length);
  text[length] = 0;
}

uint32_t Scramble(const uint8_t* from, uint32_t fromBytes, uint8_t* to, uint32_t toBytes) {
  std::vector<char> text(fromBytes + 1);
  FieldText(from, fromBytes, text.data(), fromBytes + 1);
  const uint32_t status = SvcEncrypt2(reinterpret_cast<char*>(to), text.data(), toBytes);
  OPENSSL_cleanse(text.data(), text.size());
  return status;
}

uint32_t Digest(const uint8_t* from, uint8_t* to) {
  char text[DTB_PASSWORD_TEXT_BYTES];
  FieldText(from, kOldPasswordBytes, text, sizeof text);
  PrvSecret password;
  uint32_t status = PrvPasswordFromText(text, &password);
  OPENSSL_cleanse(text, sizeof text);
  if (status == SVC_OK) status = PrvStorePassword(password, to);
  return status;
}

// The new record is written before the old one goes, so a failure between them leaves the
// old record for the next start to convert again.
uint32_t ReplaceOld(const SVC_GUID& id, uint32_t oldId, uint8_t* old, uint32_t oldBytes,
                    uint32_t newId, uint8_t* made, uint32_t newBytes)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = Write(id, newId, newBytes, made);
  OPENSSL_cleanse(made, newBytes);
  OPENSSL_cleanse(old, oldBytes);
  if (status != SVC_OK) return status;
  return DtbClsDeleteProperty(Engine(), &id, DTB_OPTION_UNCHECKED, oldId);
}

uint32_t ConvertLoginRecord(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> old(kOldLoginBytes);
  std::vector<uint8_t> made(DTB_USER_RECORD_BYTES);
  uint32_t status = Read(id, kOldLoginRecord, kOldLoginBytes, old.data());
  if (status != SVC_OK) return status;
  std::memcpy(made.data(), old.data(), kOldPassword);
  std::memcpy(made.data() + DTB_UR_NODES, old.data() + kOldNodes, kNodesBytes);
  status = Digest(old.data() + kOldPassword, made.data() + DTB_UR_PASSWORD);
  for (uint32_t i = 0; status == SVC_OK && i < DTB_UR_HISTORY_ENTRIES; ++i)
    status = Digest(old.data() + kOldHistory + kOldPasswordBytes * i,
                    made.data() + DTB_UR_HISTORY + DTB_PASSWORD_FIELD_BYTES * i);
  if (status != SVC_OK) {
    OPENSSL_cleanse(old.data(), old.size());
    return status;
  }
  return ReplaceOld(id, kOldLoginRecord, old.data(), kOldLoginBytes, DTB_USER_RECORD_PROPERTY,
                    made.data(), DTB_USER_RECORD_BYTES);
}

uint32_t ConvertRecord(const SVC_GUID& id, const Replacement& r) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> old(r.oldBytes);
  std::vector<uint8_t> made(r.newBytes);
  uint32_t status = Read(id, r.oldId, r.oldBytes, old.data());
  if (status != SVC_OK) return status;
  for (const Copy& c : r.copies)
    if (c.bytes != 0) std::memcpy(made.data() + c.to, old.data() + c.from, c.bytes);
  if (r.text.bytes != 0)
    FieldText(old.data() + r.text.from, r.text.bytes,
              reinterpret_cast<char*>(made.data() + r.text.to), r.text.bytes);
  status = Scramble(old.data() + r.secret.from, r.oldSecretBytes, made.data() + r.secret.to,
                    r.secret.bytes);
  if (status != SVC_OK) {
    OPENSSL_cleanse(old.data(), old.size());
    return status;
  }
  return ReplaceOld(id, r.oldId, old.data(), r.oldBytes, r.newId, made.data(), r.newBytes);
}

uint32_t ToV1(const _tagDTBRQU*, const uint8_t* key, uint32_t property, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID id = DtbGetObjectId(key);
  if (property == kOldLoginRecord) return Fail(data, ConvertLoginRecord(id));
  for (const Replacement& r : kReplacements)
    if (property == r.oldId) return Fail(data, ConvertRecord(id, r));
  return SVC_OK;
}

uint32_t ToV2(const _tagDTBRQU*, const uint8_t* key, uint32_t property, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (property != kOldLogs) return SVC_OK;
  const SVC_GUID id = DtbGetObjectId(key);
  uint8_t old[kOldLogsBytes] = {};
  std::vector<uint8_t> made(kNewLogsBytes);
  uint32_t status = Read(id, kOldLogs, kOldLogsBytes, old);
  if (status != SVC_OK) return Fail(data, status);
  std::memcpy(made.data(), old, 256);
  std::memcpy(made.data() + 800, old + 256, 1024);
  return Fail(data, Write(id, kNewLogs, kNewLogsBytes, made.data()));
}

uint32_t ConvertDeviceOptions(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t record[kDeviceOptionsBytes] = {};
  uint32_t status = Read(id, kOldDeviceOptions, kOldDeviceOptionsBytes, record);
  if (status != SVC_OK) return status;
  const uint32_t bits = bytes::GetU32(record) & kDeviceOptionBits;
  for (uint32_t i = 0; i < 16; ++i) {
    const SVC_GUID device = DtbGetObjectId(record + 660 + 16 * i);
    if (EntCheckObjectId(&device) != SVC_OK) continue;
    uint8_t* word = record + kOldDeviceOptionsBytes + 4 * i;
    bytes::PutU32(word, bytes::GetU32(word) | bits);
  }
  bytes::PutU32(record, bytes::GetU32(record) & ~kDeviceOptionBits);
  return Write(id, kDeviceOptions, kDeviceOptionsBytes, record);
}

uint32_t ConvertFilterEntries(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> record(kFilterBytes);
  uint32_t status = Read(id, kFilter, kFilterBytes, record.data());
  if (status != SVC_OK) return status;
  const uint32_t type = bytes::GetU32(record.data());
  const uint32_t count = bytes::GetU32(record.data() + kFilterCount);
  if ((type == 0x81 || type == 0x82) && count < kFilterEntries) {
    constexpr uint32_t kAppended[3] = {19, 0, 100};
    for (uint32_t t = 0; t < 3; ++t)
      bytes::PutU32(record.data() + kFilterTables + 4 * (kFilterEntries * t + count), kAppended[t]);
    bytes::PutU32(record.data() + kFilterCount, count + 1);
  }
  return Write(id, kFilter, kFilterBytes, record.data());
}

uint32_t ToV3(const _tagDTBRQU*, const uint8_t* key, uint32_t property, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const SVC_GUID id = DtbGetObjectId(key);
  if (property == kOldDeviceOptions) return Fail(data, ConvertDeviceOptions(id));
  if (property == kFilter) return Fail(data, ConvertFilterEntries(id));
  return SVC_OK;
}

// Old filter record to the current one: the fields that move whole.
constexpr Copy kFilterFields[] = {
    {0, 0, 4},      {4, 4, 4},        {8, 8, 128},       {336, 1488, 8},
    {344, 1496, 8}, {384, 1536, 4},   {388, 1540, 4},    {392, 1544, 4},
    {424, 1576, 4}, {428, 1580, 772}, {1710, 2862, 512}, {2222, 3374, 4},
};

// A text of the old record copied into the new record's field up to the next field.
void CopyText(const uint8_t* old, uint32_t from, uint32_t fromBytes, uint8_t* made, uint32_t to,
              uint32_t toBytes) {
  FieldText(old + from, fromBytes, reinterpret_cast<char*>(made + to), toBytes);
}

uint32_t ConvertFilter(const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  std::vector<uint8_t> old(kOldFilterBytes);
  std::vector<uint8_t> made(kFilterBytes);
  uint32_t status = Read(id, kOldFilter, kOldFilterBytes, old.data());
  if (status != SVC_OK) return status;
  if (Read(id, kFilter, kFilterBytes, made.data()) != SVC_OK)
    std::fill(made.begin(), made.end(), 0);
  for (const Copy& c : kFilterFields) std::memcpy(made.data() + c.to, old.data() + c.from, c.bytes);
  auto words = [&](uint32_t to, uint32_t toStep, uint32_t from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      bytes::PutU32(made.data() + to + toStep * i, bytes::GetU32(old.data() + from + 4 * i));
  };
  words(136, 20, 136, 32);
  words(1416, 4, 264, 18);
  words(1504, 4, 352, 8);
  words(1548, 4, 396, 7);
  CopyText(old.data(), 1200, 255, made.data(), 2352, 255);
  CopyText(old.data(), 1455, 255, made.data(), 2607, 255);
  return Write(id, kFilter, kFilterBytes, made.data());
}

uint32_t ToV9(const _tagDTBRQU*, const uint8_t* key, uint32_t property, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (property != kOldFilter) return SVC_OK;
  return Fail(data, ConvertFilter(DtbGetObjectId(key)));
}

uint32_t ToV10(const _tagDTBRQU*, const uint8_t* key, uint32_t property, void* data)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (property != kJobOptions) return SVC_OK;
  const SVC_GUID id = DtbGetObjectId(key);
  uint8_t record[kJobOptionsBytes] = {};
  uint32_t status = Read(id, kJobOptions, kJobOptionsBytes, record);
  if (status != SVC_OK) return Fail(data, status);
  if (bytes::GetU32(record + 16) != 0) bytes::PutU32(record + 16, 1);
  return Fail(data, Write(id, kJobOptions, kJobOptionsBytes, record));
}

// The walk answers 0 also when a callback stopped it with 64 or 2; the callback's own record
// of its failure tells those apart from the end of the index.
uint32_t RunStep(DTB_PROPERTY_CALLBACK callback) {
  Walk walk{SVC_OK};
  const uint32_t status = DtbClsEnumProperties(Engine(), nullptr, 0, 0xFFFFFFFF, callback, &walk);
  return walk.failure != SVC_OK ? walk.failure : status;
}

struct Step {
  uint32_t below;  // runs while the version is below this
  uint32_t version;
  DTB_PROPERTY_CALLBACK callback;
};

constexpr Step kChain[] = {
    {1, 1, ToV1}, {2, 2, ToV2}, {3, 3, ToV3}, {9, 9, ToV9}, {10, 10, ToV10},
};

uint32_t LclConvertDatabase() {
  uint8_t header[RECORD_HEADER_BYTES];
  uint32_t status = SvcGetRecordFileHeader(G().fileControl, header);
  if (status != SVC_OK) return status;
  uint32_t version = bytes::GetU32(header + DTB_HEADER_VERSION);
  for (const Step& step : kChain) {
    if (version >= step.below) continue;
    SUP_IGNORE_STATUS(SvcInitDeinitMessage("%s", SvcGetMessagePtr(DTB_MSG_CONVERT_PROPERTIES)));
    status = RunStep(step.callback);
    if (status != SVC_OK) return status;
    version = step.version;
    bytes::PutU32(header + DTB_HEADER_VERSION, version);
    status = SvcPutRecordFileHeader(G().fileControl, header);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

}  // namespace

uint32_t PrvInitConvertDatabaseProperties() {
  uint32_t status = SVC_OK;
  {
    PrvDatabaseGuard lock;
    if (!lock.held()) return DTB_STATUS_CONVERT_PROPERTIES;
    status = LclConvertDatabase();
    if (status == SVC_OK) status = DtbClsChangePropertyVersion(DTB_PROPERTY_VERSION_CURRENT);
  }
  if (status == SVC_OK) return SVC_OK;
  Msg(TRACE_CRITICAL, "Cvt: Failed to convert database properties %e", status);
  return DTB_STATUS_CONVERT_PROPERTIES;
}

uint32_t DtbClsChangePropertyVersion(uint32_t version) {
  return SvcSetRecordVersion(G().fileControl, version);
}
