// The medium's records through the formatter: tape-format sessions and formatter commands,
// the media enumeration with its header seeks, and the attribute block of an object read from
// a medium (dcsxltf.cpp, dcsxenum.cpp, dcsxinst.cpp).
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/variant.h"

// ---- Tape-format sessions and formatter commands (dcsxltf.cpp) ----
[[nodiscard]] uint32_t DcsClsLtfBeginSession(_tagDCSDEV* device, uint32_t sessionTime);
[[nodiscard]] uint32_t DcsClsLtfEndSession(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfFlush(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfOpen(_tagDCSDEV* device, uint32_t openMode, uint32_t* result);
[[nodiscard]] uint32_t DcsClsLtfClose(_tagDCSDEV* device, uint32_t openMode);
[[nodiscard]] uint32_t DcsClsLtfDecodeMediaHeader(_tagDCSDEV* device, const uint8_t* header,
                                                  const uint8_t* second, DCSMED* record);
[[nodiscard]] uint32_t DcsClsLtfWriteMediaHeader(_tagDCSDEV* device, const DCSMED* record,
                                                 uint32_t flags);
[[nodiscard]] uint32_t DcsClsCompareMediaPasswords(_tagDCSDEV* device, const char* password);
[[nodiscard]] uint32_t DcsClsCrsCompareMediaPassphrases(_tagDCSDEV* device, const char* passphrase,
                                                        uint32_t number, const char* second);
// A record is an I/O buffer holding an LTF request's packet: the fixed part at 20, the data
// part at DCS_LTF_DATA_AT. A read may grow the buffer and hands the new one back.
enum : uint32_t {
  DCS_LTF_DATA_AT = 92,
  DCS_LTF_MAX_DATA = 0x100000,
  DCS_LTF_SEEK_ANY = 0x100000,  // MiB: a header search without a limit
  DCS_STATUS_NO_FORMATTER_FOR_MEDIA = 4055,
  DCS_STATUS_NO_SESSION = 4453,
  DCS_STATUS_SESSION_OPEN = 4454,
  DCS_STATUS_WRONG_PASSPHRASE = 6026,
};
// The drive's tape-format lock (4006 when the stream has none).
[[nodiscard]] uint32_t PrvLtfLock(_tagDCSDEV* device);
void PrvLtfUnlock(_tagDCSDEV* device);
// The tape-format lock for a scope; held() says whether it was taken, status() why not.
class PrvLtfGuard {
 public:
  explicit PrvLtfGuard(_tagDCSDEV* device) : device_(device), status_(PrvLtfLock(device)) {}
  ~PrvLtfGuard() {
    if (status_ == SVC_OK) PrvLtfUnlock(device_);
  }
  PrvLtfGuard(const PrvLtfGuard&) = delete;
  PrvLtfGuard& operator=(const PrvLtfGuard&) = delete;

  uint32_t status() const { return status_; }
  bool held() const { return status_ == SVC_OK; }

 private:
  _tagDCSDEV* device_;
  uint32_t status_;
};
// Begin and end take the tape-format lock; the locked end is for its holder (the close).
[[nodiscard]] uint32_t DcsClsLtfLockedEndSession(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfWrite(_tagDCSDEV* device, _tagSYSIO* record);
[[nodiscard]] uint32_t DcsClsLtfLockedWrite(_tagDCSDEV* device, _tagSYSIO* record);
[[nodiscard]] uint32_t DcsClsLtfRead(_tagDCSDEV* device, _tagSYSIO** record);
[[nodiscard]] uint32_t DcsClsLtfLockedRead(_tagDCSDEV* device, _tagSYSIO** record);
// The read of a restore or verify: an end of data inside the record asks the drive's task
// where the span goes on, and the read goes on there on the next medium when it answers so.
// Every other read ends at the end of data.
[[nodiscard]] uint32_t DcsClsLtfReadAcrossMedia(_tagDCSDEV* device, _tagSYSIO** record);
// The same for a caller that holds the tape-format lock (the control dispatch).
[[nodiscard]] uint32_t DcsClsLtfLockedFlush(_tagDCSDEV* device);
[[nodiscard]] uint32_t DcsClsLtfLockedBeginSession(_tagDCSDEV* device, uint32_t sessionTime);
[[nodiscard]] uint32_t DcsClsLtfWriteContinuationHeader(_tagDCSDEV* device, uint32_t value);
[[nodiscard]] uint32_t DcsClsLtfLockedWriteContinuationHeader(_tagDCSDEV* device, uint32_t value);
// Header searches run the media enumeration (dcsxenum.cpp): the seek finds the next header with
// the tag within `limit` MiB of record data (4409 past it, 4042 at the end of the data) and
// leaves the stream there; the continuation seek leaves it one logical block behind "CSES".
[[nodiscard]] uint32_t DcsClsLtfSeekHeader(_tagDCSDEV* device, uint32_t tag, uint32_t limit,
                                           uint32_t options, DCS_POSITION* position);
[[nodiscard]] uint32_t DcsClsLtfLockedSeekHeader(_tagDCSDEV* device, uint32_t tag, uint32_t limit,
                                                 uint32_t options, DCS_POSITION* position);
[[nodiscard]] uint32_t DcsClsLtfSeekContinuationHeader(_tagDCSDEV* device, DCS_POSITION* position);
// The same for the control request (68), under the tape-format lock.
[[nodiscard]] uint32_t DcsClsLtfControlSeekContinuationHeader(_tagDCSDEV* device,
                                                              DCS_POSITION* position);
// How formatter commands reach the formatter instance and where a record's position comes
// from; tests record them instead. Null puts the kernel's call and the stream's back.
struct DCS_LTF_CALLS {
  uint32_t (*formatter)(SVC_HANDLE formatter, uint32_t code, SVC_VARIANT* arguments);
  uint32_t (*framePosition)(_tagDCSDEV* device, DCS_POSITION* position);
};
void PrvDcsSetLtfCalls(const DCS_LTF_CALLS* calls);

// ---- Media enumeration (dcsxenum.cpp; the exported call in dcs/mediaenum.h) ----
enum : uint32_t {
  DCS_TRACE_MEDIA_DAMAGE = 1952,  // records and objects of a damaged medium passed over
};
// What a walk passed over as damage: stream or object records beyond the 128 slots (the first
// one's position kept) and objects whose attribute data was dropped.
struct DCS_ENUM_DAMAGE {
  uint64_t records;
  uint64_t firstPosition;
  uint64_t objects;
};
// DcsClsEnumMediaObjects that also reports the damage passed over (`damage` may be null); it
// is kept up to date as the walk goes, so a callback sees a damaged record at its next event.
[[nodiscard]] uint32_t PrvDcsEnumMediaObjects(_tagDCSDEV* device, _tagSYSIO** record,
                                              uint32_t (*callback)(uint32_t, SVC_VARIANT*, void*),
                                              uint32_t flags, void* context,
                                              DCS_ENUM_DAMAGE* damage);
// The stream calls of the enumeration and the header seeks; tests put a medium of their own
// behind them. Null puts the stream's calls back.
struct DCS_ENUM_STREAM_CALLS {
  uint32_t (*getPosition)(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
  uint32_t (*setPosition)(_tagDCSDEV* device, const DCS_POSITION* position);
  uint32_t (*skipBytes)(_tagDCSDEV* device, uint32_t count);
  uint32_t (*skipToBlock)(_tagDCSDEV* device);
  uint32_t (*resume)(_tagDCSDEV* device);
};
void PrvDcsSetEnumStreamCalls(const DCS_ENUM_STREAM_CALLS* calls);

// ---- An object's attribute block read from a medium (dcsxinst.cpp) ----
enum : uint32_t {
  DCS_ATTR_CLASS = 0x1,      // tag 3, the class id
  DCS_ATTR_STRUCTURE = 0x2,  // tag 7
  DCS_ATTR_VALUE44 = 0x4,
  DCS_ATTR_VALUE45 = 0x8,
  DCS_ATTR_STRUCTURE_BYTES = 16,
  DCS_ATTR_PATH_BYTES = 4096,  // the most a path record of a medium may take
};
struct DCS_OBJECT_ATTRIBUTES {
  uint32_t present;  // DCS_ATTR_* of the optional tags found
  uint32_t classId;
  uint8_t structure[DCS_ATTR_STRUCTURE_BYTES];
  uint32_t structureLast;  // the structure's last word
  uint32_t value44;
  uint32_t value45;
  uint32_t pathBytes;
  uint8_t path[DCS_ATTR_PATH_BYTES];  // the catalog path record (_tagDTBPATH), checked
};
// Tags 3, 7, 44 and 45 when present (each of its exact size) and tag 4, which must be: a path
// record inside the tag of at most 4096 bytes whose names are terminated, hold no separator,
// are not "." or "..", and name known classes their parents accept. 70 without tag 4, 22 for
// anything else out of shape; `out` is cleared first.
[[nodiscard]] uint32_t PrvDcsReadObjectAttributes(SVC_ATTRIBUTE_BUFFER* buffer,
                                                  DCS_OBJECT_ATTRIBUTES* out);
uint32_t PrvRpl_DCS_LTF_READ(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                             uint8_t* packet);
uint32_t PrvRpl_DCS_LTF_WRITE(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                              uint8_t* packet);
// Fault point (sup/fault.h) of LTF_WRITE, reached by each record that carries data before the
// formatter takes it (key 0): tests refuse one data record of a stream with a status of their
// choosing, as a device that fails it does.
constexpr char kDcsDataRecordFault[] = "tape-format data record write";
