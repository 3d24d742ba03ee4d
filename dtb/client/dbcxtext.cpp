// Words for numbers: element states with the medium they hold, device actions, rights and
// attribute strings, job and device option words, job types and a task's progress.
#include <cstring>
#include <iterator>

#include "bytes_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/texts.h"
#include "qword_int.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

constexpr uint32_t kTextBytes = 4096;  // an element text is built up to this and then cut
constexpr uint32_t kHomeContainerClass = 0x300;
constexpr const char* kSeparator = " - ";

// Element state and media information record offsets.
constexpr uint32_t kStateCode = 4;
constexpr uint32_t kStateValue = 8;
constexpr uint32_t kStateMediaId = 76;
constexpr uint32_t kStateMediaName = 92;
constexpr uint32_t kStateTag = 480;
constexpr uint32_t kMediaInfoLabel = 68;

// Element status codes with a text of their own.
enum : uint32_t {
  ELEMENT_COUNT = 1,
  ELEMENT_COUNT_2 = 2,
  ELEMENT_ERROR = 3,
  ELEMENT_ERROR_2 = 4,
  ELEMENT_LOADED = 7,
  ELEMENT_IN_DRIVE = 8,
  ELEMENT_NOT_PRESENT = 255,
};

constexpr uint32_t kMsgElementUnknown = Msg(0x02AF);
constexpr uint32_t kMsgElementError = Msg(0x02B2);
constexpr uint32_t kMsgElementLoaded = Msg(0x02B7);
constexpr uint32_t kMsgElementInDrive = Msg(0x02B8);

// Action texts by code; codes 3 and 4 format the object's name.
constexpr uint32_t kActionTexts[] = {
    Msg(0x0364), Msg(0x0365), Msg(0x0366), Msg(0x0367), Msg(0x0368), Msg(0x0369),
    Msg(0x036A), Msg(0x036B), Msg(0x036C), Msg(0x036D), Msg(0x036E), Msg(0x036F),
    Msg(0x0370), Msg(0x0372), Msg(0x0373), Msg(0x0371), Msg(0x0379), Msg(0x037A),
    Msg(0x0361), Msg(0x0374), Msg(0x0375), Msg(0x0376), Msg(0x0377),
};
constexpr uint32_t kMsgActionOther = Msg(0x0378);
constexpr uint32_t kActionLoad = 3;
constexpr uint32_t kActionUnload = 4;
constexpr uint32_t kActionCodeMask = 0xFFFF;  // the element number is in the upper half
constexpr uint32_t kActionElementShift = 16;

struct BitText {
  uint32_t bit;
  uint32_t set;
};

constexpr uint32_t kMsgRightsOpen = Msg(0x02A5);
constexpr uint32_t kMsgRightsNone = Msg(0x02A6);
constexpr uint32_t kMsgRightsSupervisor = Msg(0x02A7);
constexpr uint32_t kMsgRightsClose = Msg(0x02AE);
constexpr uint32_t kRightSupervisor = 0x40;
constexpr BitText kRights[] = {{0x01, Msg(0x02A8)}, {0x02, Msg(0x02A9)}, {0x04, Msg(0x02AA)},
                               {0x08, Msg(0x02AB)}, {0x20, Msg(0x02AC)}, {0x10, Msg(0x02AD)}};

constexpr uint32_t kMsgAttrOpen = Msg(0x017A);
constexpr uint32_t kMsgAttrNone = Msg(0x017B);
constexpr uint32_t kMsgAttrFirstSet = Msg(0x017D);
constexpr uint32_t kMsgAttrFirstNone = Msg(0x017E);
constexpr uint32_t kMsgAttrClose = Msg(0x0186);
constexpr uint32_t kAttrFirst = 0x1;
constexpr BitText kAttributes[] = {{0x2, Msg(0x017F)}, {0x4, Msg(0x0180)}, {0x20, Msg(0x0181)}};
constexpr BitText kFlags[] = {
    {0x200, Msg(0x0182)}, {0x1000, Msg(0x0183)}, {0x10000, Msg(0x0184)}, {0x20000, Msg(0x0185)}};

// Job option groups: the bits tested in order, the text of each, and the text when none is set.
struct OptionGroup {
  uint32_t count;
  BitText bits[3];
  uint32_t none;
};

constexpr OptionGroup kJobOptions[] = {
    {1, {{0x10000, Msg(0x0325)}}, Msg(0x0326)},
    {3, {{0x400, Msg(0x0328)}, {0x800, Msg(0x0329)}, {0x1000, Msg(0x032A)}}, Msg(0x0327)},
    {1, {{0x40, Msg(0x032B)}}, Msg(0x032C)},
    {2, {{0x2, Msg(0x032F)}, {0x1, Msg(0x032E)}}, Msg(0x032D)},
    {2, {{0x4, Msg(0x0330)}, {0x8, Msg(0x0332)}}, Msg(0x0331)},
    {1, {{0x8000, Msg(0x033E)}}, Msg(0x033F)},
};
constexpr OptionGroup kDeviceOptions[] = {
    {2, {{0x2, Msg(0x0348)}, {0x1, Msg(0x034A)}}, Msg(0x0349)},
};
constexpr uint32_t kMsgOptionOther = Msg(0x0333);

constexpr uint32_t kMsgCompressionNone = Msg(0x0344);
constexpr uint32_t kMsgCompressionSoftware = Msg(0x0342);
constexpr uint32_t kMsgCompressionOther = Msg(0x0346);

struct JobTypeRow {
  uint32_t classId;
  uint32_t text;
};
constexpr JobTypeRow kJobTypes[] = {
    {0x340, Msg(0x0336)}, {0x342, Msg(0x0337)}, {0x341, Msg(0x0334)}};
constexpr uint32_t kMsgUnknownClass = Msg(0x01DF);

// Task status block offsets.
constexpr uint32_t kStatusTotalCount = 36;
constexpr uint32_t kStatusTotalSize = 40;

const char* OptionText(const OptionGroup* groups, size_t count, uint32_t options, uint32_t group) {
  if (group >= count) return SvcGetMessagePtr(kMsgOptionOther);
  const OptionGroup& g = groups[group];
  for (uint32_t i = 0; i < g.count; ++i) {
    if ((options & g.bits[i].bit) != 0) return SvcGetMessagePtr(g.bits[i].set);
  }
  return SvcGetMessagePtr(g.none);
}

// Appends texts to what a buffer of `size` bytes holds.
class Builder {
 public:
  Builder(char* text, uint32_t size) : text_(text), size_(size) {}
  void Add(const char* part) {
    uint32_t used = static_cast<uint32_t>(std::strlen(text_));
    if (used + 1 < size_) Utf8ncat(text_, part, size_ - used);
  }
  void AddMessage(uint32_t id) { Add(SvcGetMessagePtr(id)); }
  void AddBits(const BitText* bits, size_t count, uint32_t value, uint32_t none) {
    for (size_t i = 0; i < count; ++i) AddMessage((value & bits[i].bit) != 0 ? bits[i].set : none);
  }

 private:
  char* text_;
  uint32_t size_;
};

// A text field of a record, cut at its end so an unterminated field cannot run on.
void Field(const uint8_t* record, uint32_t offset, uint32_t end, char* out, uint32_t size) {
  uint32_t room = std::min(end - offset, size - 1);
  const char* from = reinterpret_cast<const char*>(record + offset);
  uint32_t length = static_cast<uint32_t>(strnlen(from, room));
  std::memcpy(out, from, length);
  out[length] = 0;
}

void StatusText(uint32_t code, uint32_t value, char (&text)[kTextBytes]) {
  switch (code) {
    case ELEMENT_COUNT:
    case ELEMENT_COUNT_2:
      Txtsnprintf(text, sizeof text, SvcGetMessagePtr(Msg(0x02B0) + code - ELEMENT_COUNT), value);
      return;
    case ELEMENT_ERROR:
    case ELEMENT_ERROR_2:
      Txtsnprintf(text, sizeof text, SvcGetMessagePtr(Msg(0x02B2) + code - ELEMENT_ERROR),
                  SvcGetErrorMessage(value));
      return;
    case 5:
    case 6:
      Utf8ncpy(text, SvcGetMessagePtr(Msg(0x02B4) + code - 5), sizeof text);
      return;
    case ELEMENT_LOADED:
    case ELEMENT_IN_DRIVE:
      Utf8ncpy(text,
               SvcGetMessagePtr(code == ELEMENT_LOADED ? kMsgElementLoaded : kMsgElementInDrive),
               sizeof text);
      return;
    case ELEMENT_NOT_PRESENT:
      Utf8ncpy(text, SvcGetMessagePtr(Msg(0x02B6)), sizeof text);
      return;
    default:
      Utf8ncpy(text, SvcGetMessagePtr(kMsgElementUnknown), sizeof text);
      return;
  }
}

void ErrorText(uint32_t status, char (&text)[kTextBytes]) {
  Txtsnprintf(text, sizeof text, SvcGetMessagePtr(kMsgElementError), SvcGetErrorMessage(status));
}

// The state's word, a separator, then the medium by name, or by its display path from the
// user's home container when the caller has room for one.
void FullMediaText(SVC_HANDLE view, uint32_t code, const SVC_GUID& mediaId, uint32_t size,
                   char (&text)[kTextBytes]) {
  text[0] = 0;
  Builder out(text, sizeof text);
  out.AddMessage(code == ELEMENT_IN_DRIVE ? kMsgElementInDrive : kMsgElementLoaded);
  out.Add(kSeparator);
  _tagDTBOBJECT medium{};
  uint32_t status = EntGetObject(view, &mediaId, 0, &medium);
  if (status != SVC_OK) return ErrorText(status, text);
  if (size < kTextBytes) return out.Add(medium.name);
  char path[kTextBytes];
  status = EntGetDisplayPath(view, &mediaId, kHomeContainerClass, sizeof path, path);
  if (status != SVC_OK) return ErrorText(status, text);
  out.Add(path);
}

// " - " and the part, unless the part is empty or already stands in the text.
void AppendPart(const char* part, char (&text)[kTextBytes]) {
  if (part[0] == 0 || std::strstr(text, part) != nullptr) return;
  Builder out(text, sizeof text);
  out.Add(kSeparator);
  out.Add(part);
}

}  // namespace

uint32_t EntGetElementStatusStringEx(SVC_HANDLE view, const uint8_t* state, const SVC_GUID*,
                                     uint32_t parts, uint32_t withPath, uint32_t size, char* text) {
  char out[kTextBytes];
  uint32_t code = bytes::GetU32(state + kStateCode);
  StatusText(code, bytes::GetU32(state + kStateValue), out);
  char mediaName[kStateTag - kStateMediaName];
  Field(state, kStateMediaName, kStateTag, mediaName, sizeof mediaName);
  const bool known = std::strcmp(out, SvcGetMessagePtr(kMsgElementUnknown)) != 0;
  if ((parts & DTB_ELEMENT_TEXT_MEDIA) != 0 && mediaName[0] != 0 &&
      std::strstr(out, mediaName) == nullptr && known) {
    SVC_GUID mediaId{};
    std::memcpy(&mediaId, state + kStateMediaId, sizeof mediaId);
    const bool validId = EntCheckInstanceId(&mediaId) == SVC_OK;
    if (withPath != 0 && validId) {
      FullMediaText(view, code, mediaId, size, out);
    } else {
      AppendPart(mediaName, out);
    }
    uint8_t info[DTB_MEDIA_INFO_BYTES];
    if (validId &&
        EntGetProperty(view, &mediaId, DTB_PRP_MEDIA_INFO, sizeof info, 0, info) == SVC_OK) {
      char label[DTB_MEDIA_INFO_BYTES - kMediaInfoLabel];
      Field(info, kMediaInfoLabel, DTB_MEDIA_INFO_BYTES, label, sizeof label);
      if (label[0] != 0) {
        Builder with(out, sizeof out);
        with.Add(kSeparator);
        with.Add(label);
      }
    }
  }
  if ((parts & DTB_ELEMENT_TEXT_TAG) != 0) {
    char tag[DTB_ELEMENT_STATE_BYTES - kStateTag];
    Field(state, kStateTag, DTB_ELEMENT_STATE_BYTES, tag, sizeof tag);
    AppendPart(tag, out);
  }
  Utf8ncpy(text, out, size);
  return SVC_OK;
}

uint32_t EntGetElementStatusString(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t parts,
                                   uint32_t withPath, uint32_t size, char* text) {
  if (size != 0) text[0] = 0;
  uint8_t state[DTB_ELEMENT_STATE_BYTES] = {};
  uint32_t status = EntGetProperty(view, objectId, DTB_PRP_ELEMENT_STATE, sizeof state, 0, state);
  if (status != SVC_OK) return status;
  return EntGetElementStatusStringEx(view, state, objectId, parts, withPath, size, text);
}

uint32_t EntGetElementStatusStringFromObjectId(SVC_HANDLE view, const SVC_GUID* objectId,
                                               uint32_t parts, uint32_t withPath, uint32_t size,
                                               char* text) {
  if (size != 0) text[0] = 0;
  _tagDTBOBJECT record{};
  uint32_t status = EntGetObject(view, objectId, 0, &record);
  if (status != SVC_OK) return status;
  return EntGetElementStatusString(view, objectId, parts, withPath, size, text);
}

uint32_t EntGetActionString(SVC_HANDLE view, uint32_t action, const SVC_GUID* objectId,
                            uint32_t size, char* text) {
  if (size != 0) text[0] = 0;
  if (action >= std::size(kActionTexts)) {
    Utf8ncpy(text, SvcGetMessagePtr(kMsgActionOther), size);
    return SVC_OK;
  }
  const char* message = SvcGetMessagePtr(kActionTexts[action]);
  if (action != kActionLoad && action != kActionUnload) {
    Utf8ncpy(text, message, size);
    return SVC_OK;
  }
  _tagDTBOBJECT record{};
  if (EntGetObject(view, objectId, 0, &record) != SVC_OK) return SVC_OK;
  Txtsnprintf(text, size, message, record.name);
  return SVC_OK;
}

uint32_t EntGetElementActionString(SVC_HANDLE view, const SVC_GUID* loaderId, uint32_t actionWord,
                                   uint32_t size, char* text) {
  if (size != 0) text[0] = 0;
  const uint32_t action = actionWord & kActionCodeMask;
  SVC_GUID element{};
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&element));
  if (action == kActionLoad || action == kActionUnload) {
    if (loaderId == nullptr ||
        EntGetElementObjectId(view, loaderId, actionWord >> kActionElementShift, &element) !=
            SVC_OK)
      return SVC_OK;
  }
  return EntGetActionString(view, action, &element, size, text);
}

uint32_t EntGetRightsString(uint32_t rights, char* text) {
  text[0] = 0;
  Builder out(text, DTB_RIGHTS_TEXT_BYTES);
  out.AddMessage(kMsgRightsOpen);
  out.AddMessage((rights & kRightSupervisor) != 0 ? kMsgRightsSupervisor : kMsgRightsNone);
  out.AddBits(kRights, std::size(kRights), rights, kMsgRightsNone);
  out.AddMessage(kMsgRightsClose);
  return SVC_OK;
}

uint32_t EntGetAttributeString(uint32_t attributes, uint32_t flags, char* text) {
  text[0] = 0;
  Builder out(text, DTB_ATTRIBUTE_TEXT_BYTES);
  out.AddMessage(kMsgAttrOpen);
  out.AddMessage((attributes & kAttrFirst) != 0 ? kMsgAttrFirstSet : kMsgAttrFirstNone);
  out.AddBits(kAttributes, std::size(kAttributes), attributes, kMsgAttrNone);
  out.AddMessage(kMsgAttrClose);
  out.Add(" ");
  out.AddMessage(kMsgAttrOpen);
  out.AddBits(kFlags, std::size(kFlags), flags, kMsgAttrNone);
  out.AddMessage(kMsgAttrClose);
  return SVC_OK;
}

const char* EntGetJobOptionOfType(uint32_t options, uint32_t group) {
  return OptionText(kJobOptions, std::size(kJobOptions), options, group);
}

const char* EntGetDeviceOptionOfType(uint32_t options, uint32_t group) {
  return OptionText(kDeviceOptions, std::size(kDeviceOptions), options, group);
}

const char* EntGetCompressionString(uint32_t mode) {
  if (mode == 0) return SvcGetMessagePtr(kMsgCompressionNone);
  return SvcGetMessagePtr(mode == 1 ? kMsgCompressionSoftware : kMsgCompressionOther);
}

const char* EntGetJobType(uint32_t classId) {
  for (const JobTypeRow& row : kJobTypes) {
    if (row.classId == classId) return SvcGetMessagePtr(row.text);
  }
  _tagDTBCLS* descriptor = nullptr;
  if (EntGetClass(classId, &descriptor) != SVC_OK || descriptor == nullptr) {
    return SvcGetMessagePtr(kMsgUnknownClass);
  }
  return SvcGetMessagePtr(descriptor->nameTextId);
}

uint32_t EntGetStatusPercent(const uint8_t* statusBlock, uint32_t statusFlags, uint64_t doneBytes,
                             uint32_t doneCount, uint32_t* percent) {
  if ((statusFlags & DTB_STATUS_TOTALS_KNOWN) == 0) return SVC_NOT_HANDLED;
  uint64_t totalSize = bytes::GetU64(statusBlock + kStatusTotalSize);
  if ((statusFlags & DTB_STATUS_SIZES_KNOWN) != 0 && totalSize != 0) {
    SVC_QWORD total = qword::Make(totalSize);
    SVC_QWORD done = qword::Make(doneBytes);
    *percent = SvcQwordPercentage(&total, &done);
    return SVC_OK;
  }
  *percent = SvcDwordPercentage(bytes::GetU32(statusBlock + kStatusTotalCount), doneCount);
  return SVC_OK;
}
