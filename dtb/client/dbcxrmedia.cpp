// A medium's status page (label, flags, descriptions, encryption, usage history, format and
// capacity) and its list columns, and the page and column writers the device, machine and
// storage renderers share with it.
//
// Media information record (property 0x10700, 348 bytes) as read here: 0 created, 4 last
// format, 8 start of the last write (0: never), 12 u64 bytes written, 20 writes, 24 seconds
// writing, 28 start of the last read (0: never), 32 u64 bytes read, 40 reads, 44 seconds
// reading, 48 physical format, 52 logical format, 56 writes since format, 60 u64 bytes since
// format, 68 label (256), 324 u64 capacity, 332 u64 remaining (all ones: unknown).
// Media control record (property 0x10111, 2,880 bytes): 1008 flags, 1024 id of a related
// object, 1048 an identifier, 1064 and 1128 two descriptions (64 each), 1192 algorithm id,
// 1196 data mode, 1584 passphrase hint (scrambled letters, 512), 2112, 2368, 2624 three more
// texts (256 each). The catalog never hands a client the passphrase itself.
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxcol_int.h"
#include "dbcxrmedia_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/crypto.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/texts.h"
#include "dtb/util.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/txtutil.h"
#include "sup/util.h"

// ---- Shared writers ----

namespace dtb_page {

// Callers pass the result straight to the stream or to strlen and test its first character, so it
// must not be null; an unknown id shows as an empty text.
const char* Text(uint32_t messageId) {
  const char* text = SvcGetMessagePtr(messageId);
  return text != nullptr ? text : "";
}

void FieldText(const uint8_t* at, size_t bytes, char* out) {
  // A field that fills its whole width carries no terminator in the record, so the scan also stops
  // at the width. A 64-byte description without a zero byte gives length 64 and puts the
  // terminator in out[64], which is why out needs one byte more than the field.
  size_t length = 0;
  while (length < bytes && at[length] != 0) ++length;
  std::memcpy(out, at, length);
  out[length] = '\0';
}

void SizeText(uint64_t bytes, char (&out)[SIZE_TEXT_BYTES]) {
  SVC_QWORD value{};
  // The quadword is built from its halves, high half first: 0x100000002 bytes are passed as 1 and
  // 2.
  SUP_IGNORE_STATUS(
      SvcSetQword(static_cast<uint32_t>(bytes >> 32), static_cast<uint32_t>(bytes), &value));
  // Callers hand in arrays they have not initialised, so a failed conversion must still leave a
  // terminated string.
  if (SvcGetSizeStringFromQword(&value, sizeof out, out) != SVC_OK) out[0] = '\0';
}

// Begin and End bracket the lines of a section. The section writers below call End only when every
// step succeeded; after a failure they return the status and leave the section as it is.
uint32_t Section::Begin() {
  return SvcStreamSectionBegin(r_->stream, "", heading_);
}

uint32_t Section::End() {
  return SvcStreamSectionEnd(r_->stream, nullptr, nullptr);
}

// Number, Size and the overload that takes a message id all end here, so labels, values and the
// group name reach the stream in one way.
uint32_t Section::Line(const char* label, const char* value, uint32_t valueFlags) {
  return SvcStreamStringStringEx(r_->stream, 0, valueFlags, heading_, label, value);
}

uint32_t Section::Number(uint32_t label, uint32_t number) {
  // The largest 32-bit number, 4294967295, has ten digits, so 16 bytes hold any value with its
  // terminator.
  char text[16] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%u", number));
  return Line(label, text);
}

uint32_t Section::Size(uint32_t label, uint64_t bytes) {
  char text[SIZE_TEXT_BYTES];
  SizeText(bytes, text);
  return Line(label, text);
}

uint32_t Section::Date(uint32_t label, uint32_t style, uint32_t time) {
  return SvcStreamStringDateEx(r_->stream, 0, 0, heading_, Text(label), style, time);
}

uint32_t Section::Elapsed(uint32_t label, uint32_t seconds) {
  return SvcStreamStringElapsed(r_->stream, heading_, Text(label), seconds);
}

uint32_t Section::Blank() {
  return SvcStreamBlank(r_->stream, heading_);
}

namespace {

// Null stands for two cases, a class that cannot be found and a class that has no base. The three
// callers report both as DTB_STATUS_NO_CLASS.
_tagDTBCLS* BaseOf(uint32_t classId) {
  _tagDTBCLS* own = nullptr;
  if (EntGetClass(classId, &own) != SVC_OK) return nullptr;
  return own->baseClass;
}

}  // namespace

uint32_t RenderBase(uint32_t classId, _tagDTBRENDERER* r) {
  _tagDTBCLS* base = BaseOf(classId);
  if (base == nullptr) return DTB_STATUS_NO_CLASS;
  // A base class without a renderer has nothing to add, which counts as success so that the
  // calling renderer goes on with its own part. The two column functions below treat an empty slot
  // the same way.
  return base->Render != nullptr ? base->Render(r) : uint32_t{SVC_OK};
}

uint32_t BaseColumns(uint32_t classId, DTB_COLUMN_REQUEST* r) {
  _tagDTBCLS* base = BaseOf(classId);
  if (base == nullptr) return DTB_STATUS_NO_CLASS;
  return base->GetColumnData != nullptr ? base->GetColumnData(r) : uint32_t{SVC_OK};
}

uint32_t BaseInfoColumns(uint32_t classId, DTB_COLUMN_LIST_REQUEST* r) {
  _tagDTBCLS* base = BaseOf(classId);
  if (base == nullptr) return DTB_STATUS_NO_CLASS;
  return base->GetInfoColumns != nullptr ? base->GetInfoColumns(r) : uint32_t{SVC_OK};
}

// The interval can only shrink, so the most demanding column decides: 15000 replaces 60000, while
// 60000 leaves an interval of 15000 alone.
void LowerRefresh(DTB_COLUMN_REQUEST* r, uint32_t milliseconds) {
  if (milliseconds < r->refreshInterval) r->refreshInterval = milliseconds;
}

void PutColumnSize(DTB_COLUMN_REQUEST* r, uint64_t bytes) {
  char text[SIZE_TEXT_BYTES];
  SizeText(bytes, text);
  PrvColumnPutText(r, text);
}

void PutColumnDate(DTB_COLUMN_REQUEST* r, uint32_t time) {
  EntColumnOutputDate(r, time);
}

}  // namespace dtb_page

// ---- Media ----

namespace {

using dtb_page::Section;
using dtb_page::Text;

// The INFO_ and CTL_ values are byte offsets into the two property records, or field widths where
// the name ends in BYTES. The WORD_ values further down are not bytes but indexes into the 32-bit
// words of otherInfo.
enum : uint32_t {
  INFO_CREATED = 0,
  INFO_FORMATTED = 4,
  INFO_WRITE_START = 8,
  INFO_WRITTEN = 12,
  INFO_WRITES = 20,
  INFO_WRITE_SECONDS = 24,
  INFO_READ_START = 28,
  INFO_READ = 32,
  INFO_READS = 40,
  INFO_READ_SECONDS = 44,
  INFO_PHYSICAL = 48,
  INFO_LOGICAL = 52,
  INFO_WRITES_SINCE_FORMAT = 56,
  INFO_WRITTEN_SINCE_FORMAT = 60,
  INFO_LABEL = 68,
  INFO_LABEL_BYTES = 256,
  INFO_CAPACITY = 324,
  INFO_REMAINING = 332,
  CTL_RELATED = 1024,
  CTL_IDENTIFIER = 1048,
  CTL_DESCRIPTION = 1064,
  CTL_SECOND_DESCRIPTION = 1128,
  CTL_DESCRIPTION_BYTES = 64,
  CTL_HINT = 1584,
  CTL_HINT_BYTES = 512,
  CTL_HOST_TEXT = 2112,
  CTL_THIRD_TEXT = 2368,
  CTL_FOURTH_TEXT = 2624,
  CTL_TEXT_BYTES = 256,
  HINT_TEXT_BYTES = 256,  // 255 characters and the terminator
  FORMAT_TEXT_BYTES = 256,
  ENCRYPTION_TEXT_BYTES = 512,
  DATE_STYLE = 1,
  // Sections and labels of the status page.
  MSG_GENERAL = 0x2802BD,
  MSG_LABEL = 0x2802C6,
  MSG_FOURTH_TEXT = 0x2802F0,
  MSG_THIRD_TEXT = 0x2802EF,
  MSG_HOST_TEXT = 0x2802F1,
  MSG_RELATED = 0x2802F3,
  MSG_ENCRYPTION = 0x2802E1,
  MSG_ENCRYPTION_NAME = 0x2802E3,
  MSG_HINT = 0x2802E4,
  MSG_HISTORY = 0x2802BE,
  MSG_CREATED = 0x2802BF,
  MSG_FORMATTED = 0x2802C0,
  // UsageSection derives its four labels from this id by adding 1 to 4, so 0x2802C2 to 0x2802C5
  // belong to it as well. A new heading for that function needs its labels in the same order
  // directly after it.
  MSG_READING = 0x2802C1,
  // The same layout as for reading: 0x2802C8 to 0x2802CB are the date, size, count and duration
  // labels.
  MSG_WRITING = 0x2802C7,
  MSG_FORMAT = 0x2802CC,
  MSG_PHYSICAL = 0x2802CD,
  MSG_LOGICAL = 0x2802CE,
  MSG_WRITES_SINCE_FORMAT = 0x2802CF,
  MSG_CAPACITY = 0x2802D0,
  MSG_REMAINING = 0x2802D1,
  MSG_WRITTEN_SINCE_FORMAT = 0x2802D2,
  MSG_DESCRIPTIONS = 0x2802E6,
  MSG_DESCRIPTION = 0x2802D5,
  MSG_SECOND_DESCRIPTION = 0x2802E7,
  MSG_IDENTIFIER = 0x2802D4,
  // Columns.
  COLUMN_USED = 5,
  COLUMN_SECOND_DESCRIPTION = 13,
  COLUMN_LAST_READ = 14,
  COLUMN_LAST_WRITE = 15,
  COLUMN_DESCRIPTION = 0x20001,
  COLUMN_CREATED = 0x20003,
  COLUMN_LOGICAL = 0x20004,
  COLUMN_PHYSICAL = 0x20005,
  COLUMN_ENCRYPTION = 0x20006,
  COLUMN_CAPACITY = 0x20007,
  COLUMN_REMAINING = 0x20008,
  COLUMN_USED_SIZE = 0x20009,
  COLUMN_LABEL = 0x2000A,
  COLUMN_RATIO = 0x2000B,
  COLUMN_THIRD_TEXT = 0x2000C,
  COLUMN_FLAGS = 0x2000D,
  REFRESH_OFTEN = 15000,
  REFRESH_SELDOM = 60000,
  RATIO_UNKNOWN = 0xFFFFFFFF,
  FLAG_READ_ONLY = 0x4,
  MSG_READ_ONLY = 0x2802EB,
  // Words of the medium's object record.
  WORD_CREATED = 0,
  WORD_READ = 1,
  WORD_WRITE = 2,
  WORD_LOGICAL = 3,
  WORD_PHYSICAL = 4,
  // Capacity and remaining size are 64-bit values and take two words each, the low one first:
  // words 7 and 8 here, 12 and 13 for WORD_REMAINING.
  WORD_CAPACITY = 7,
  WORD_FLAGS = 9,
  WORD_ALGORITHM = 10,
  WORD_DATA_MODE = 11,
  WORD_REMAINING = 12,
  WORD_RATIO = 14,
};

// Zero cannot mark an unknown remaining size, because a full medium has zero bytes left and that
// is shown as a size.
constexpr uint64_t kUnknownSize = ~uint64_t{0};

// Media flag texts in bit order.
struct FlagText {
  uint32_t bit;
  uint32_t text;
};
constexpr FlagText kFlagTexts[] = {
    {0x1, 0x2802E9}, {0x2, 0x2802EA},  {FLAG_READ_ONLY, MSG_READ_ONLY},
    {0x8, 0x2802EC}, {0x10, 0x2802ED}, {0x20, 0x2802EE},
};

struct MediaRecords {
  uint8_t info[DTB_MEDIA_INFO_BYTES];
  uint8_t control[DTB_MEDIA_CONTROL_BYTES];
};

// The property is read at its fixed size into a bare pointer, so info must have room for
// DTB_MEDIA_INFO_BYTES. ReadControl asks the same of its buffer with DTB_MEDIA_CONTROL_BYTES.
uint32_t ReadInfo(SVC_HANDLE view, const SVC_GUID& id, uint8_t* info) {
  return EntGetProperty(view, &id, DTB_PRP_MEDIA_INFO, DTB_MEDIA_INFO_BYTES, 0, info);
}

uint32_t ReadControl(SVC_HANDLE view, const SVC_GUID& id, uint8_t* control) {
  return EntGetProperty(view, &id, DTB_MEDIA_CONTROL_PROPERTY, DTB_MEDIA_CONTROL_BYTES, 0, control);
}

// A format code's name; the device controller's answer, empty when it has none.
void FormatText(bool physical, uint32_t code, char (&out)[FORMAT_TEXT_BYTES]) {
  out[0] = '\0';
  const uint32_t status = physical ? EntDcsGetPhysicalFormatString(code, sizeof out, out)
                                   : EntDcsGetLogicalFormatString(code, sizeof out, out);
  // Whatever a failed call may have left in the buffer is dropped, so a caller sees either a name
  // or an empty text and needs no status.
  if (status != SVC_OK) out[0] = '\0';
  out[sizeof out - 1] = '\0';
}

uint32_t LineIfText(Section& s, uint32_t label, const uint8_t* field, size_t bytes) {
  // The buffer takes fields of up to 256 bytes. The label and the three texts use that width in
  // full, the descriptions 64 of it; a wider field would need a larger buffer.
  char text[CTL_TEXT_BYTES + 1];
  dtb_page::FieldText(field, bytes, text);
  // An empty field is not an error: the line is left out and the section goes on.
  return text[0] != '\0' ? s.Line(label, text) : uint32_t{SVC_OK};
}

uint32_t GeneralSection(_tagDTBRENDERER* r, const MediaRecords& m) {
  Section s(r, MSG_GENERAL);
  // Every step below runs only while status is SVC_OK, so the first failure skips the rest,
  // including End, and is what the caller gets.
  uint32_t status = s.Begin();
  if (status == SVC_OK) status = LineIfText(s, MSG_LABEL, m.info + INFO_LABEL, INFO_LABEL_BYTES);
  const uint32_t flags = bytes::GetU32(m.control + DTB_MEDIA_FLAGS_OFFSET);
  for (const FlagText& f : kFlagTexts) {
    // A flag is a value without a label. Flags of 0x5 give two lines, the texts for 0x1 and 0x4,
    // in table order; here the read-only text has no special place, unlike in PutFlags.
    if (status == SVC_OK && (flags & f.bit) != 0) status = s.Line("", Text(f.text));
  }
  // The page shows these texts in the reverse of their order in the record: offset 2624 first,
  // then 2368, then 2112.
  const struct {
    uint32_t label;
    uint32_t at;
  } texts[] = {{MSG_FOURTH_TEXT, CTL_FOURTH_TEXT},
               {MSG_THIRD_TEXT, CTL_THIRD_TEXT},
               {MSG_HOST_TEXT, CTL_HOST_TEXT}};
  for (const auto& t : texts) {
    if (status == SVC_OK) status = LineIfText(s, t.label, m.control + t.at, CTL_TEXT_BYTES);
  }
  const SVC_GUID related = DtbGetObjectId(m.control + CTL_RELATED);
  _tagDTBOBJECT object{};
  // The related object is optional. An id that fails the check, or an object that cannot be
  // fetched, only leaves the line out; neither result is stored in status, so the page continues.
  if (status == SVC_OK && EntCheckObjectId(&related) == SVC_OK &&
      EntGetObject(r->context, &related, 0, &object) == SVC_OK) {
    // The name is used as a C string next, so its last byte is forced to a terminator.
    object.name[sizeof object.name - 1] = '\0';
    status = s.Line(MSG_RELATED, object.name);
  }
  return status != SVC_OK ? status : s.End();
}

uint32_t EncryptionSection(_tagDTBRENDERER* r, const MediaRecords& m) {
  Section s(r, MSG_ENCRYPTION);
  uint32_t status = s.Begin();
  if (status != SVC_OK) return status;
  char name[ENCRYPTION_TEXT_BYTES] = {};
  // The name depends on data mode and algorithm id together. A data mode of zero is mapped here
  // like any other, whereas PutEncryption leaves its cell empty for it.
  status = EntCrsMapCrsDataModeSoftwareAlgIdToName(
      r->context, bytes::GetU32(m.control + DTB_MEDCTL_DATA_MODE),
      bytes::GetU32(m.control + DTB_MEDCTL_ALGORITHM), sizeof name, name);
  if (status != SVC_OK) return status;
  name[sizeof name - 1] = '\0';
  status = s.Line(MSG_ENCRYPTION_NAME, name);
  if (status != SVC_OK) return status;
  char letters[CTL_HINT_BYTES + 1];
  dtb_page::FieldText(m.control + CTL_HINT, CTL_HINT_BYTES, letters);
  char hint[HINT_TEXT_BYTES] = {};
  // The scrambled field may be 512 letters long but the readable hint has only 256 bytes, so the
  // size passed is that of the output. A failure here ends the page with that status; an empty
  // hint just drops the line.
  status = SvcDecrypt2(hint, letters, sizeof hint);
  if (status == SVC_OK && hint[0] != '\0') status = s.Line(MSG_HINT, hint);
  std::memset(letters, 0, sizeof letters);
  std::memset(hint, 0, sizeof hint);
  return status != SVC_OK ? status : s.End();
}

uint32_t HistorySection(_tagDTBRENDERER* r, const MediaRecords& m) {
  Section s(r, MSG_HISTORY);
  uint32_t status = s.Begin();
  if (status == SVC_OK)
    status = s.Date(MSG_CREATED, DATE_STYLE, bytes::GetU32(m.info + INFO_CREATED));
  if (status == SVC_OK)
    status = s.Date(MSG_FORMATTED, DATE_STYLE, bytes::GetU32(m.info + INFO_FORMATTED));
  return status != SVC_OK ? status : s.End();
}

// Reading or writing: where the group starts in the record and its section; nothing when the
// medium was never read or written.
uint32_t UsageSection(_tagDTBRENDERER* r, const MediaRecords& m, uint32_t startAt, uint32_t bytesAt,
                      uint32_t countAt, uint32_t secondsAt, uint32_t heading) {
  const uint32_t start = bytes::GetU32(m.info + startAt);
  // The test comes before Begin, so an unused medium gets no heading with nothing under it.
  if (start == 0) return SVC_OK;
  Section s(r, heading);
  uint32_t status = s.Begin();
  // The labels are counted from the heading. With MSG_READING, 0x2802C1, the start date takes
  // 0x2802C2, the bytes 0x2802C3, the count 0x2802C4 and the duration 0x2802C5.
  if (status == SVC_OK) status = s.Date(heading + 1, DATE_STYLE, start);
  if (status == SVC_OK) status = s.Size(heading + 2, bytes::GetU64(m.info + bytesAt));
  if (status == SVC_OK) status = s.Number(heading + 3, bytes::GetU32(m.info + countAt));
  if (status == SVC_OK) status = s.Elapsed(heading + 4, bytes::GetU32(m.info + secondsAt));
  return status != SVC_OK ? status : s.End();
}

uint32_t FormatSection(_tagDTBRENDERER* r, const MediaRecords& m) {
  Section s(r, MSG_FORMAT);
  uint32_t status = s.Begin();
  char text[FORMAT_TEXT_BYTES];
  if (status == SVC_OK) {
    FormatText(true, bytes::GetU32(m.info + INFO_PHYSICAL), text);
    status = s.Line(MSG_PHYSICAL, text);
  }
  if (status == SVC_OK) {
    FormatText(false, bytes::GetU32(m.info + INFO_LOGICAL), text);
    status = s.Line(MSG_LOGICAL, text);
  }
  if (status == SVC_OK)
    status = s.Number(MSG_WRITES_SINCE_FORMAT, bytes::GetU32(m.info + INFO_WRITES_SINCE_FORMAT));
  const uint64_t capacity = bytes::GetU64(m.info + INFO_CAPACITY);
  const uint64_t remaining = bytes::GetU64(m.info + INFO_REMAINING);
  // A capacity of zero suppresses both size lines, since remaining space means little without it.
  // With a capacity present, an all-ones remaining value drops only the second line, and a
  // remaining value of 0 is printed.
  if (status == SVC_OK && capacity != 0) {
    status = s.Size(MSG_CAPACITY, capacity);
    if (status == SVC_OK && remaining != kUnknownSize) status = s.Size(MSG_REMAINING, remaining);
  }
  if (status == SVC_OK)
    status = s.Size(MSG_WRITTEN_SINCE_FORMAT, bytes::GetU64(m.info + INFO_WRITTEN_SINCE_FORMAT));
  return status != SVC_OK ? status : s.End();
}

uint32_t DescriptionSection(_tagDTBRENDERER* r, const MediaRecords& m) {
  Section s(r, MSG_DESCRIPTIONS);
  uint32_t status = s.Begin();
  if (status == SVC_OK)
    status = LineIfText(s, MSG_DESCRIPTION, m.control + CTL_DESCRIPTION, CTL_DESCRIPTION_BYTES);
  if (status == SVC_OK)
    status = LineIfText(s, MSG_SECOND_DESCRIPTION, m.control + CTL_SECOND_DESCRIPTION,
                        CTL_DESCRIPTION_BYTES);
  if (status == SVC_OK) {
    const SVC_GUID identifier = DtbGetObjectId(m.control + CTL_IDENTIFIER);
    char text[64] = {};
    // In this formatter %g takes a pointer to an identifier and not a double as in the C library,
    // so the address must be passed. The line is written for any identifier, also an all-zero one.
    SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%g", &identifier));
    status = s.Line(MSG_IDENTIFIER, text);
  }
  return status != SVC_OK ? status : s.End();
}

uint32_t LclRenderStatus(_tagDTBRENDERER* r) {
  // The two records take over 3 KB together and live on the heap. All later steps are chained
  // through status instead of returning, so each path reaches the delete at the end.
  auto* m = new (std::nothrow) MediaRecords{};
  if (m == nullptr) return SVC_NO_MEMORY;
  // Both records are read before the first section starts, so a medium whose records cannot be
  // read produces a status and no half-written page.
  uint32_t status = ReadInfo(r->context, r->objectId, m->info);
  if (status == SVC_OK) status = ReadControl(r->context, r->objectId, m->control);
  if (status == SVC_OK) status = GeneralSection(r, *m);
  if (status == SVC_OK) status = EncryptionSection(r, *m);
  if (status == SVC_OK) status = HistorySection(r, *m);
  if (status == SVC_OK)
    status =
        UsageSection(r, *m, INFO_READ_START, INFO_READ, INFO_READS, INFO_READ_SECONDS, MSG_READING);
  if (status == SVC_OK)
    status = UsageSection(r, *m, INFO_WRITE_START, INFO_WRITTEN, INFO_WRITES, INFO_WRITE_SECONDS,
                          MSG_WRITING);
  if (status == SVC_OK) status = FormatSection(r, *m);
  if (status == SVC_OK) status = DescriptionSection(r, *m);
  // The control record holds the passphrase hint's letters.
  std::memset(m->control, 0, sizeof m->control);
  delete m;
  return status;
}

// ---- Columns ----

uint64_t Words64(const _tagDTBOBJECT& o, uint32_t low) {
  // The low word must be widened no less than the high one: shifting a 32-bit value by 32 is
  // undefined. With 0 in word 7 and 1 in word 8 the capacity is 4294967296 bytes.
  return uint64_t{o.otherInfo[low]} | uint64_t{o.otherInfo[low + 1]} << 32;
}

// Bounded raw append of the column's own constant markup: all of it or none.
void AppendMarkup(DTB_COLUMN_REQUEST* r, const char* markup) {
  const size_t used = std::strlen(r->text);
  const size_t length = std::strlen(markup);
  // The comparison keeps one byte for the terminator. With a size of 32 and 10 characters used, 21
  // more fit and 22 are refused whole, so a tag is never cut in the middle.
  if (used + length >= r->size) return;
  std::memcpy(r->text + used, markup, length + 1);
}

void AppendText(DTB_COLUMN_REQUEST* r, const char* text) {
  const size_t used = std::strlen(r->text);
  // The copied request describes only the free end of the same buffer, so PrvColumnPutText adds
  // its escaped text behind what is there. After the 23 characters of the opening red markup, a
  // 256-byte cell leaves a tail of 233. The caller's own text pointer and size stay unchanged.
  DTB_COLUMN_REQUEST tail = *r;
  tail.text = r->text + used;
  tail.size = r->size - static_cast<uint32_t>(used);
  PrvColumnPutText(&tail, text);
}

// The read-only text first, bold and red; the others in bit order, each on a line of its own.
void PutFlags(DTB_COLUMN_REQUEST* r, uint32_t flags) {
  // The cell is built from markup, so a request for plain text gets nothing from this column.
  if ((r->options & DTB_COLUMN_PLAIN_TEXT) != 0) return;
  if ((flags & FLAG_READ_ONLY) != 0) {
    AppendMarkup(r, "<b><font color=#FF0000>");
    AppendText(r, Text(MSG_READ_ONLY));
    AppendMarkup(r, "</font></b>");
  }
  for (const FlagText& f : kFlagTexts) {
    // The read-only text was written above and must not appear a second time.
    if (f.bit == FLAG_READ_ONLY || (flags & f.bit) == 0) continue;
    // The break goes in front of a text only if the cell already holds something, so there is none
    // before the first: flags of 0x9 give the text for 0x1, a break, then the text for 0x8. This
    // relies on the cell being an empty, terminated string when PutFlags starts.
    if (r->text[0] != '\0') AppendMarkup(r, "<BR>&nbsp;&nbsp;");
    AppendText(r, Text(f.text));
  }
}

void PutRatio(DTB_COLUMN_REQUEST* r, uint32_t word) {
  if (word == RATIO_UNKNOWN) return;
  // The word holds hundredths and the cell shows one decimal: 250 becomes 2.5:1 and 1234 becomes
  // 12.3:1.
  const float ratio = static_cast<float>(word) / 100.0f;
  char text[32] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%.1f:1", static_cast<double>(ratio)));
  PrvColumnPutText(r, text);
}

// The caller's field may be at most CTL_TEXT_BYTES wide, the room in text. Each cell reads the
// whole control record from the catalog; if that fails, the cell is not touched and the status
// goes back.
uint32_t PutControlText(DTB_COLUMN_REQUEST* r, uint32_t at, size_t bytes) {
  uint8_t control[DTB_MEDIA_CONTROL_BYTES];
  const uint32_t status = ReadControl(r->view, r->object->objectId, control);
  if (status != SVC_OK) return status;
  char text[CTL_TEXT_BYTES + 1];
  dtb_page::FieldText(control + at, bytes, text);
  std::memset(control, 0, sizeof control);
  PrvColumnPutText(r, text);
  return SVC_OK;
}

uint32_t PutLabel(DTB_COLUMN_REQUEST* r) {
  uint8_t info[DTB_MEDIA_INFO_BYTES];
  // The label is taken from the information record and not from the object in the request, so this
  // column costs a catalog read for each row.
  const uint32_t status = ReadInfo(r->view, r->object->objectId, info);
  if (status != SVC_OK) return status;
  char label[INFO_LABEL_BYTES + 1];
  dtb_page::FieldText(info + INFO_LABEL, INFO_LABEL_BYTES, label);
  PrvColumnPutText(r, label);
  return SVC_OK;
}

uint32_t PutEncryption(DTB_COLUMN_REQUEST* r) {
  const _tagDTBOBJECT& o = *r->object;
  // A data mode of zero leaves the cell empty and succeeds without asking for a name.
  if (o.otherInfo[WORD_DATA_MODE] == 0) return SVC_OK;
  char name[ENCRYPTION_TEXT_BYTES] = {};
  const uint32_t status = EntCrsMapCrsDataModeSoftwareAlgIdToName(
      r->view, o.otherInfo[WORD_DATA_MODE], o.otherInfo[WORD_ALGORITHM], sizeof name, name);
  if (status != SVC_OK) return status;
  name[sizeof name - 1] = '\0';
  PrvColumnPutText(r, name);
  return SVC_OK;
}

void PutFormat(DTB_COLUMN_REQUEST* r, bool physical, uint32_t code) {
  char text[FORMAT_TEXT_BYTES];
  FormatText(physical, code, text);
  PrvColumnPutText(r, text);
}

// The position is the meaning: MapGeneralColumn turns 0xFF00F0 into COLUMN_USED_SIZE, 0xFF00F1
// into COLUMN_LABEL and so on to COLUMN_DESCRIPTION for 0xFF00F4. Reordering the list changes what
// the general columns show.
constexpr uint32_t kPreferred[] = {COLUMN_USED_SIZE, COLUMN_LABEL, COLUMN_REMAINING,
                                   COLUMN_CAPACITY, COLUMN_DESCRIPTION};

// Each row is id, shown and width, and the rows are added in this order. COLUMN_USED and
// COLUMN_USED_SIZE produce the same value; only the second is marked as shown.
constexpr dtb_page::InfoColumn kMediaColumns[] = {
    {COLUMN_LABEL, 1, 175},
    {COLUMN_FLAGS, 1, 175},
    {COLUMN_USED, 0, 175},
    {COLUMN_USED_SIZE, 1, 175},
    {COLUMN_CAPACITY, 1, 175},
    {COLUMN_REMAINING, 1, 175},
    {COLUMN_RATIO, 1, 150},
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_CREATED, 1, 200},
    {COLUMN_LAST_WRITE, 1, 200},
    {COLUMN_LAST_READ, 1, 200},
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_DESCRIPTION, 1, 175},
    {COLUMN_LOGICAL, 0, 200},
    {COLUMN_PHYSICAL, 0, 200},
    {COLUMN_ENCRYPTION, 1, 200},
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_THIRD_TEXT, 1, 200},
};

// The columns that change with every use of the medium; the rest are set when it is made.
bool OftenChanging(DTB_COLUMN_REQUEST* r, uint32_t* status) {
  // The return value says whether the column belongs to this group, not whether it worked; a
  // failed read travels through status. The caller must therefore set status to SVC_OK first, as
  // most cases never write it.
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_USED:
    case COLUMN_USED_SIZE: {
      const uint64_t used = uint64_t{o.dataSizeLow} | uint64_t{o.dataSizeHigh} << 32;
      if (used != 0) dtb_page::PutColumnSize(r, used);
      // True even when nothing was written: an empty cell is the answer for a size of zero, and
      // the base class must not be asked for the column.
      return true;
    }
    case COLUMN_LABEL:
      *status = PutLabel(r);
      return true;
    case COLUMN_REMAINING:
      if (Words64(o, WORD_REMAINING) != kUnknownSize)
        dtb_page::PutColumnSize(r, Words64(o, WORD_REMAINING));
      return true;
    case COLUMN_CAPACITY:
      if (Words64(o, WORD_CAPACITY) != 0) dtb_page::PutColumnSize(r, Words64(o, WORD_CAPACITY));
      return true;
    case COLUMN_DESCRIPTION:
      *status = PutControlText(r, CTL_DESCRIPTION, CTL_DESCRIPTION_BYTES);
      return true;
    case COLUMN_SECOND_DESCRIPTION:
      *status = PutControlText(r, CTL_SECOND_DESCRIPTION, CTL_DESCRIPTION_BYTES);
      return true;
    case COLUMN_THIRD_TEXT:
      *status = PutControlText(r, CTL_THIRD_TEXT, CTL_TEXT_BYTES);
      return true;
    case COLUMN_ENCRYPTION:
      *status = PutEncryption(r);
      return true;
    case COLUMN_RATIO:
      PutRatio(r, o.otherInfo[WORD_RATIO]);
      return true;
    default:
      return false;
  }
}

// No status is needed here: the values come from the object already in the request, and FormatText
// turns a failed name lookup into an empty text.
bool SeldomChanging(DTB_COLUMN_REQUEST* r) {
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_LOGICAL:
      PutFormat(r, false, o.otherInfo[WORD_LOGICAL]);
      return true;
    case COLUMN_PHYSICAL:
      PutFormat(r, true, o.otherInfo[WORD_PHYSICAL]);
      return true;
    case COLUMN_FLAGS:
      PutFlags(r, o.otherInfo[WORD_FLAGS]);
      return true;
    case COLUMN_CREATED:
      dtb_page::PutColumnDate(r, o.otherInfo[WORD_CREATED]);
      return true;
    case COLUMN_LAST_READ:
      dtb_page::PutColumnDate(r, o.otherInfo[WORD_READ]);
      return true;
    case COLUMN_LAST_WRITE:
      dtb_page::PutColumnDate(r, o.otherInfo[WORD_WRITE]);
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t PrvRender_OBJ_MEDIA(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  // Unlike the old renderer, media pages take their titles from the base renderer as every
  // other class's do.
  const uint32_t status = dtb_page::RenderBase(OBJ_MEDIA, r);
  if (status != SVC_OK) return status;
  // The base renderer has run for every page and step by now. Media add something of their own
  // only to the body of the status page; any other request is complete and succeeds.
  if (r->pageId != dtb_page::PAGE_STATUS || r->step != DTB_RENDER_STEP_BODY) return SVC_OK;
  return LclRenderStatus(r);
}

uint32_t PrvGetInfoColumns_OBJ_MEDIA(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  // The base class's columns go into the list first and the media columns follow. If the base
  // fails, none of the media columns are added.
  const uint32_t status = dtb_page::BaseInfoColumns(OBJ_MEDIA, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kMediaColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_MEDIA(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  // A size of at least one is needed by everything below, which counts on room for a terminator.
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0)
    return SVC_BAD_ARGUMENT;
  // This must come before the two lookups because it rewrites columnId in the request: 0xFF00F1
  // arrives in OftenChanging as COLUMN_LABEL. The base class sees the rewritten id as well.
  dtb_page::MapGeneralColumn(r, kPreferred);
  uint32_t status = SVC_OK;
  if (OftenChanging(r, &status)) {
    // The shorter interval is set even if the read failed, so the status has no influence on it.
    dtb_page::LowerRefresh(r, REFRESH_OFTEN);
    return status;
  }
  if (SeldomChanging(r)) {
    dtb_page::LowerRefresh(r, REFRESH_SELDOM);
    return SVC_OK;
  }
  // Ids that neither group knows go to the base class, and the interval is left to it.
  return dtb_page::BaseColumns(OBJ_MEDIA, r);
}
