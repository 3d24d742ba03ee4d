// Report stream writers: headers, sections, subsections, tables of contents, messages and
// label/value lines in the text of each stream type, and the HTML blocks, encoding and text
// flow they are written with. Every text put into HTML or XML is encoded, attributes included.
#include <cstdarg>
#include <cstring>

#include "stream_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/theme.h"
#include "sup/utf8.h"
#include "sup/util.h"

namespace {

// Block flag words, read by Attributes, FontColour and PrvStartHtmlBlock: bits 0 to 3 are the
// element, 4 to 6 the font size, 7 to 13 the width in percent, 14 to 17 the column span, then two
// bits each for align, valign and border, and bits 25 and 26 for the background. BLOCK_LABEL_CELL,
// 0x81085, is element 5 (a td) of width 33, aligned right.
enum : uint32_t {
  BLOCK_TABLE = 0x4C3202,
  BLOCK_ROW = 0x3,
  BLOCK_TITLE_CELL = 0x13C8005,
  BLOCK_HEADING_CELL = 0x3303205,
  BLOCK_CONTENT_CELL = 0x4003205,
  // The three cells of a label/value row are 33, 2 and 65 percent wide, together 100; changing one
  // means changing another.
  BLOCK_LABEL_CELL = 0x81085,
  BLOCK_SPACER_CELL = 0x80105,
  BLOCK_VALUE_CELL = 0x42085,
  BLOCK_TOC_CELL = 0x4C005,
  BLOCK_WIDE_CELL = 0xC000 | 0x40005,
  BLOCK_PARAGRAPH = 0x1,
  BLOCK_CELL = 0x5,
  BLOCK_ELEMENT_MASK = 0xF,
};

constexpr char kNbsp[] = "&nbsp;";
constexpr char kErrorTag[] = "Sup: Stream Error";
constexpr uint32_t kErrorFormatId = 0x2801A0;
constexpr uint32_t kErrorBlockExtra = 108;
constexpr uint32_t kValueBytes = 128;
constexpr uint32_t kNumberBytes = 28;
constexpr uint32_t kTextLabelWidth = 39;  // 37 characters a row
// 210 rows of 39 bytes take 8,190 bytes of the stream's work area, so neither number may grow past
// what STREAM_AREA_BYTES holds.
constexpr uint32_t kTextLabelRows = 210;
constexpr uint32_t kTextLabelColumn = 38;
constexpr uint32_t kFlowWidthMin = 3;
constexpr uint32_t kFlowWidthMax = 257;
constexpr uint32_t kRecordHead = 5;  // bold digit and four length digits
constexpr char kHeaderRule[] =
    "===============================================================================\n";
constexpr char kSectionRule[] =
    "-------------------------------------------------------------------------------\n";
constexpr uint32_t kRuleWidth = 78;

bool IsHtml(uint32_t type) {
  return type <= STREAM_TYPE_HTML_FRAGMENT;
}

bool IsText(uint32_t type) {
  return type == STREAM_TYPE_TEXT || type == STREAM_TYPE_TEXT_SPACED;
}

bool Empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// Runs the steps in order and stops at the first that fails.
template <typename... Step>
uint32_t Steps(Step... steps) {
  // The comma fold goes left to right and calls a step only while the status is SVC_OK. That is
  // why the steps are lambdas: plain calls as arguments would all run before this function began.
  // What was written before a failing step stays in the stream.
  uint32_t status = SVC_OK;
  ((status == SVC_OK ? (status = steps(), 0) : 0), ...);
  return status;
}

uint32_t Out(SVC_STREAM* s, const char* text) {
  return PrvStreamOutput(s, text);
}

// Appends `text` cut at a whole character so that `used` stays below `size`.
uint32_t AppendCut(char* out, uint32_t used, uint32_t size, const char* text) {
  // `used` must be below `size` on entry. The result is again below `size`, so appends can be
  // chained without checks, and text past the end is dropped.
  Utf8ncpy(out + used, text, size - used);
  return used + Utf8bytes(out + used);
}

// The text right-aligned in `width` characters, then `tail`, in the format area.
const char* RightAligned(SVC_STREAM* s, const char* text, uint32_t width, const char* tail) {
  // Padding counts characters, not bytes, so accented text lines up too. "Name" in 38 gets 34
  // blanks before it. A text longer than `width` is not shortened, just left without padding.
  // `text` must not lie in the format area, which is overwritten from its start.
  uint32_t length = Utf8len(text);
  uint32_t used = 0;
  for (uint32_t i = length; i < width && used < sizeof s->format - 1; ++i) s->format[used++] = ' ';
  s->format[used] = '\0';
  used = AppendCut(s->format, used, sizeof s->format, text);
  AppendCut(s->format, used, sizeof s->format, tail);
  return s->format;
}

// A printer record: bold digit, the byte length in four digits, the text cut to fit the area.
uint32_t Record(SVC_STREAM* s, uint32_t flags, const char* text, const char* more = "",
                const char* tail = "") {
  char* out = s->encoded;
  // The text goes in first, behind five reserved bytes, because its length is known only after the
  // cuts. A bold "Total" with a newline as tail gives "10006Total" and the newline: digit 1,
  // length 6.
  uint32_t used = AppendCut(out, kRecordHead, sizeof s->encoded, text);
  used = AppendCut(out, used, sizeof s->encoded, more);
  used = AppendCut(out, used, sizeof s->encoded, tail);
  uint32_t length = used - kRecordHead;
  char head[kRecordHead + 1];
  // Four digits reach 9999, and `head` has room for five characters and the terminator, so the
  // encoded area must not grow past 10,005 bytes.
  SUP_IGNORE_STATUS(Txtsnprintf(head, sizeof head, "%1.1ld%4.4ld",
                                static_cast<long>((flags & STREAM_FLAG_BOLD) != 0 ? 1 : 0),
                                static_cast<long>(length)));
  std::memcpy(out, head, kRecordHead);
  return PrvStreamOutputRaw(s, out);
}

// A CSV field between double quotes: quotes doubled, control bytes dropped.
uint32_t CsvField(SVC_STREAM* s, const char* text, const char* separator) {
  // The field is built in the encoded area and sent in chunks when that fills, so its length has
  // no limit here; `text` must not lie in that area. The value 5" pipe becomes "5"" pipe".
  char* out = s->encoded;
  uint32_t used = 0;
  out[used++] = '"';
  for (const char* p = OrEmpty(text); *p != '\0'; ++p) {
    // The most that can follow is a doubled quote, the closing quote and the terminator, four
    // bytes.
    if (used + 4 >= sizeof s->encoded) {
      out[used] = '\0';
      uint32_t status = Out(s, out);
      if (status != SVC_OK) return status;
      used = 0;
    }
    auto byte = static_cast<unsigned char>(*p);
    // Dropping bytes below 0x20 also removes CR and LF, so one record stays on one line. The test
    // needs the unsigned copy: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // dropped too.
    if (byte < 0x20) continue;
    if (byte == '"') out[used++] = '"';
    out[used++] = static_cast<char>(byte);
  }
  out[used++] = '"';
  out[used] = '\0';
  uint32_t status = Out(s, out);
  return status != SVC_OK ? status : Out(s, separator);
}

// Without a group the column is left out, not written empty, so such a row has one field fewer.
uint32_t CsvGroup(SVC_STREAM* s, const char* group) {
  return Empty(group) ? SVC_OK : CsvField(s, group, ",");
}

// "<item>" with the description and the value, both encoded.
uint32_t XmlItem(SVC_STREAM* s, const char* description, const char* value) {
  return Steps([&] { return Out(s, "\t<item>\n\t\t<desc>"); },
               [&] { return PrvStreamOutputEncoded(s, OrEmpty(description)); },
               [&] { return Out(s, "</desc>\n\t\t<value>"); },
               [&] { return PrvStreamOutputEncoded(s, OrEmpty(value)); },
               [&] { return Out(s, "</value>\n\t</item>\n"); });
}

// A row holding one full-width cell with the text.
uint32_t WideRow(SVC_STREAM* s, uint32_t flags, const char* text) {
  // The caller's element bits give way to a td; its other bits, such as bold or red, are kept. The
  // same word has to reach PrvEndHtmlBlock, which closes what those bits opened.
  uint32_t cell = (flags & ~BLOCK_ELEMENT_MASK) | BLOCK_WIDE_CELL;
  return Steps(
      [&] { return PrvStartHtmlBlock(s, BLOCK_ROW); }, [&] { return PrvStartHtmlBlock(s, cell); },
      [&] { return PrvStreamOutputEncoded(s, OrEmpty(text)); },
      [&] { return PrvEndHtmlBlock(s, cell); }, [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); });
}

uint32_t HtmlCell(SVC_STREAM* s, uint32_t flags, const char* text) {
  // An empty cell gets a non-breaking space, sent through Out because the encoder would turn its
  // ampersand into visible text.
  return Steps([&] { return PrvStartHtmlBlock(s, flags); },
               [&] { return Empty(text) ? Out(s, kNbsp) : PrvStreamOutputEncoded(s, text); },
               [&] { return PrvEndHtmlBlock(s, flags); });
}

uint32_t HtmlLine(SVC_STREAM* s, uint32_t labelFlags, uint32_t valueFlags, const char* label,
                  const char* value) {
  return Steps([&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
               [&] { return HtmlCell(s, BLOCK_LABEL_CELL | labelFlags, label); },
               [&] { return HtmlCell(s, BLOCK_SPACER_CELL, nullptr); },
               [&] { return HtmlCell(s, BLOCK_VALUE_CELL | valueFlags, value); },
               [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); });
}

// Puts the label in a right-aligned column of 38 characters, then two blanks, then the value
// beside the first label row; further rows hold the rest of a long label. The work area holds the
// flowed label and the format area the line, so neither text may lie in them. An empty label still
// gives one row.
uint32_t TextLine(SVC_STREAM* s, const char* label, const char* value) {
  uint32_t rows = kTextLabelRows;
  uint32_t width = kTextLabelWidth;
  SUP_IGNORE_STATUS(SvcFlowText(label, &rows, &width, s->work));
  for (uint32_t i = 0; i < rows; ++i) {
    // Rows are kTextLabelWidth apart; `width` cannot be used because SvcFlowText has replaced it
    // by the longest row's length.
    const char* row = s->work + i * kTextLabelWidth;
    RightAligned(s, row, kTextLabelColumn, "  ");
    // One byte less than the area is offered, which keeps a place for the newline beside the
    // terminator even when a long value is cut.
    uint32_t used =
        AppendCut(s->format, Utf8bytes(s->format), sizeof s->format - 1, i == 0 ? value : "");
    s->format[used] = '\n';
    s->format[used + 1] = '\0';
    uint32_t status = Out(s, s->format);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrinterLine(SVC_STREAM* s, uint32_t labelFlags, uint32_t valueFlags, const char* label,
                     const char* value) {
  // Half the line after four characters are set aside: 132 characters give a column of 64 and a
  // flow width of 65, so label rows hold up to 63 characters. Four or fewer characters give column
  // 0, and the flow width is raised to 3.
  uint32_t column = s->printer.charsPerLine > 4 ? (s->printer.charsPerLine - 4) / 2 : 0;
  uint32_t width = column + 1;
  if (width < kFlowWidthMin) width = kFlowWidthMin;
  if (width > kFlowWidthMax) width = kFlowWidthMax;
  const uint32_t rowWidth = width;
  uint32_t rows = STREAM_AREA_BYTES / rowWidth;
  SUP_IGNORE_STATUS(SvcFlowText(label, &rows, &width, s->work));
  for (uint32_t i = 0; i < rows; ++i) {
    // Each row is two records, so label and value can differ in boldness; only the second carries
    // the newline. RightAligned fills the format area and Record the encoded one, so the label
    // survives being copied into its record.
    uint32_t status = Steps(
        [&] {
          return Record(s, labelFlags, RightAligned(s, s->work + i * rowWidth, column, "  "));
        },
        [&] { return Record(s, valueFlags, i == 0 ? value : "", "", "\n"); });
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// The colon appears only when both texts are there; one text alone takes the line, and two empty
// ones write nothing.
uint32_t ListLine(SVC_STREAM* s, const char* label, const char* value) {
  if (Empty(label) && Empty(value)) return SVC_OK;
  if (!Empty(label) && !Empty(value)) {
    SUP_IGNORE_STATUS(Txtsnprintf(s->format, sizeof s->format, "%s: %s\n", label, value));
  } else {
    SUP_IGNORE_STATUS(
        Txtsnprintf(s->format, sizeof s->format, "%s\n", Empty(label) ? value : label));
  }
  return Out(s, s->format);
}

// For HTML this leaves an outer table, its second row and cell, and an inner table open; the lines
// of the section become rows of the inner one, and SvcStreamSectionEnd closes the four in reverse.
// The anchor, if given, is the target a SvcStreamTOC link names.
uint32_t WriteSectionHeading(SVC_STREAM* s) {
  const char* heading = s->sectionHeading;
  switch (s->type) {
    case STREAM_TYPE_HTML:
    case STREAM_TYPE_HTML_MAIL:
    case STREAM_TYPE_HTML_FRAGMENT:
      return Steps([&] { return Empty(s->anchor) ? SVC_OK : Out(s, "<a name=\""); },
                   [&] { return Empty(s->anchor) ? SVC_OK : PrvStreamOutputEncoded(s, s->anchor); },
                   [&] { return Empty(s->anchor) ? SVC_OK : Out(s, "\"></a>"); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_TABLE); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_HEADING_CELL); },
                   [&] { return Out(s, "&nbsp;&nbsp;"); },
                   [&] { return PrvStreamOutputEncoded(s, heading); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_HEADING_CELL); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_CONTENT_CELL); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_TABLE); });
    case STREAM_TYPE_XML:
      return Steps([&] { return Out(s, "\t<section sectionId=\""); },
                   [&] { return PrvStreamOutputEncoded(s, heading); },
                   [&] { return Out(s, "\">\n"); });
    case STREAM_TYPE_CSV:
      return SVC_OK;
    case STREAM_TYPE_TEXT:
    case STREAM_TYPE_TEXT_SPACED:
      return Steps([&] { return Out(s, kSectionRule); }, [&] { return Out(s, heading); },
                   [&] { return Out(s, "\n"); }, [&] { return Out(s, kSectionRule); });
    case STREAM_TYPE_PRINTER:
      return Record(s, STREAM_FLAG_BOLD, " ", heading, "\n");
    case STREAM_TYPE_LIST:
      return Steps([&] { return Out(s, heading); }, [&] { return Out(s, "\n"); });
    default:
      return SVC_BAD_ARGUMENT;
  }
}

uint32_t WriteSubsectionHeading(SVC_STREAM* s) {
  const char* heading = s->subsectionHeading;
  uint32_t type = s->type;
  // A blank line sets the heading off. It goes through PrvStreamStringString, so it counts as a
  // line of the display page, and when it falls beyond the wanted page STREAM_MORE_PAGES comes
  // back and the heading is not written.
  if (IsHtml(type) || IsText(type) || type == STREAM_TYPE_PRINTER) {
    uint32_t status = PrvStreamStringString(s, 0, 0, s->sectionHeading, "", "");
    if (status != SVC_OK) return status;
  }
  switch (type) {
    case STREAM_TYPE_HTML:
    case STREAM_TYPE_HTML_MAIL:
    case STREAM_TYPE_HTML_FRAGMENT:
      return WideRow(s, s->subsectionFlags, heading);
    case STREAM_TYPE_XML:
      return XmlItem(s, heading, "");
    case STREAM_TYPE_CSV:
      return Steps([&] { return CsvGroup(s, s->sectionHeading); },
                   [&] { return CsvField(s, heading, ","); },
                   [&] { return CsvField(s, "", "\r\n"); });
    case STREAM_TYPE_TEXT:
    case STREAM_TYPE_TEXT_SPACED:
      return Steps([&] { return Out(s, heading); }, [&] { return Out(s, "\n"); });
    case STREAM_TYPE_PRINTER:
      return Record(s, 0, heading, "", "\n");
    default:
      return SVC_BAD_ARGUMENT;
  }
}

// Writes what waits above the next line; a heading that fails stays pending.
uint32_t WritePending(SVC_STREAM* s) {
  // The section goes before the subsection that lies inside it. sectionOpen is set only once the
  // heading is out, since SvcStreamSectionEnd uses it to decide whether there is anything to
  // close.
  if (s->sectionPending != 0) {
    uint32_t status = WriteSectionHeading(s);
    if (status != SVC_OK) return status;
    s->sectionPending = 0;
    s->sectionOpen = 1;
  }
  if (s->subsectionPending != 0) {
    // The heading's own blank line must not write it a second time.
    s->subsectionPending = 0;
    uint32_t status = WriteSubsectionHeading(s);
    if (status != SVC_OK) {
      s->subsectionPending = 1;
      return status;
    }
  }
  return SVC_OK;
}

// Chooses the layout for the type. `label` and `value` must not be null, which
// PrvStreamStringString sees to; `group` may be, and is used for CSV alone. The flags matter to
// HTML and printer streams; the other layouts ignore them.
uint32_t WriteLine(SVC_STREAM* s, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                   const char* label, const char* value) {
  switch (s->type) {
    case STREAM_TYPE_HTML:
    case STREAM_TYPE_HTML_MAIL:
    case STREAM_TYPE_HTML_FRAGMENT:
      return HtmlLine(s, labelFlags, valueFlags, label, value);
    case STREAM_TYPE_XML:
      return XmlItem(s, label, value);
    case STREAM_TYPE_CSV:
      return Steps([&] { return CsvGroup(s, group); }, [&] { return CsvField(s, label, ","); },
                   [&] { return CsvField(s, value, "\r\n"); });
    case STREAM_TYPE_TEXT:
    case STREAM_TYPE_TEXT_SPACED:
      return TextLine(s, label, value);
    case STREAM_TYPE_PRINTER:
      return PrinterLine(s, labelFlags, valueFlags, label, value);
    case STREAM_TYPE_LIST:
      return ListLine(s, label, value);
    default:
      return SVC_BAD_ARGUMENT;
  }
}

// Holds one pin while `body` runs and returns its status, or the pin's failure without running it.
// The bodies work on the record through the Prv functions and so need no second pin.
template <typename Body>
uint32_t WithStream(SVC_HANDLE handle, Body body) {
  PrvPinnedStream s(handle);
  if (s.status() != SVC_OK) return s.status();
  return body(s.get());
}

uint32_t LabelValue(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                    const char* label, const char* value) {
  return WithStream(handle, [&](SVC_STREAM* s) {
    return PrvStreamStringString(s, labelFlags, valueFlags, group, label, value);
  });
}

// A value writer's line: the formatted value as label (`valueFirst`) or as value.
uint32_t ValueLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                   const char* text, const char* formatted, bool valueFirst) {
  return valueFirst ? LabelValue(handle, labelFlags, valueFlags, group, formatted, text)
                    : LabelValue(handle, labelFlags, valueFlags, group, text, formatted);
}

uint32_t NumberLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                    const char* text, int32_t number, bool valueFirst) {
  char value[kValueBytes];
  SUP_IGNORE_STATUS(Txtsnprintf(value, sizeof value, "%ld", static_cast<long>(number)));
  return ValueLine(handle, labelFlags, valueFlags, group, text, value, valueFirst);
}

uint32_t ElapsedLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                     const char* text, uint32_t seconds, bool valueFirst) {
  char value[kValueBytes];
  SUP_IGNORE_STATUS(SvcGetElapsedTimeString(seconds, sizeof value, value));
  return ValueLine(handle, labelFlags, valueFlags, group, text, value, valueFirst);
}

uint32_t DateLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                  const char* text, uint32_t kind, uint32_t time, bool valueFirst) {
  char value[kValueBytes];
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, kind, sizeof value, value));
  return ValueLine(handle, labelFlags, valueFlags, group, text, value, valueFirst);
}

// Both size writers put the size text in the value column.
uint32_t SizeLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                  const char* text, uint64_t size) {
  SVC_QWORD count{};
  count.low = static_cast<uint32_t>(size);
  count.high = static_cast<uint32_t>(size >> 32);
  char value[kValueBytes];
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&count, sizeof value, value));
  return ValueLine(handle, labelFlags, valueFlags, group, text, value, false);
}

// Whether the type shows a status with its text; the others show the bare number.
bool ShowsErrorText(uint32_t type, bool errorFirst) {
  if (IsHtml(type) || IsText(type)) return true;
  return !errorFirst && type == STREAM_TYPE_LIST;
}

// Shows a status as a number or as its message text, by stream type. The type is read under a pin
// of its own that has ended when ValueLine pins the stream again.
uint32_t ErrorLine(SVC_HANDLE handle, uint32_t labelFlags, uint32_t valueFlags, const char* group,
                   uint32_t code, const char* text, bool errorFirst) {
  uint32_t type = 0;
  uint32_t status = SvcGetStreamType(handle, &type);
  if (status != SVC_OK) return status;
  if (!ShowsErrorText(type, errorFirst)) {
    char number[kNumberBytes];
    SUP_IGNORE_STATUS(Txtsnprintf(number, sizeof number, "%ld", static_cast<long>(code)));
    return ValueLine(handle, labelFlags, valueFlags, group, text, number, errorFirst);
  }
  // The message texts vary in length, so the block is sized from both of them plus 108 bytes for
  // what formatting adds; a fixed buffer such as the other value writers use could cut the
  // message.
  uint32_t size = Utf8bytesz(SvcGetMessagePtr(kErrorFormatId)) +
                  Utf8bytesz(SvcGetErrorMessage(code)) + kErrorBlockExtra;
  void* block = nullptr;
  status = SvcAllocateMemory(size, 0, kErrorTag, &block);
  if (status != SVC_OK) return status;
  auto* formatted = static_cast<char*>(block);
  SUP_IGNORE_STATUS(Txtsnprintf(formatted, size, "%e", code));
  status = ValueLine(handle, labelFlags, valueFlags, group, text, formatted, errorFirst);
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t ErrorFlags(uint32_t code) {
  return code != SVC_OK ? static_cast<uint32_t>(STREAM_FLAGS_ERROR) : 0u;
}

// Colour numbers start at 1 and the theme's array at 0, so number 7 reads colours[6]; number 0
// must not be passed. On failure *colour is left alone.
uint32_t ColourOf(SVC_STREAM* s, uint32_t number, uint32_t* colour) {
  const SVC_THEME* theme = nullptr;
  uint32_t status = SvcGetTheme(s->editionKey, s->themeIndex, &theme);
  if (status != SVC_OK) return status;
  *colour = theme->colours[number - 1];
  return SVC_OK;
}

// Indexed by the element bits; kElementEnd must keep the same order and length, since kElements is
// taken from this table and bounds both. Entry 0 is for blocks that set fonts but have no element.
// The %s takes attributes that each bring their own leading blank.
const char* const kElementStart[] = {
    nullptr,      "<p%s>\n",      "<table cellspacing=0 cellpadding=0%s>\n",
    "  <tr%s>\n", "    <th%s>\n", "    <td%s>\n",
    "<span%s>\n", "<div%s>\n",    "<h1%s>\n",
    "<h2%s>\n",   "<h3%s>\n"};
const char* const kElementEnd[] = {nullptr,       "</p>\n",      "</table>\n", "  </tr>\n",
                                   "    </th>\n", "    </td>\n", "</span>\n",  "</div>\n",
                                   "</h1>\n",     "</h2>\n",     "</h3>\n"};
constexpr uint32_t kElements = sizeof kElementStart / sizeof kElementStart[0];
const char* const kAlign[] = {"", " align=left", " align=right", " align=center"};
const char* const kValign[] = {"", " valign=top", " valign=bottom", " valign=middle"};
const char* const kBorder[] = {"", " border=0", " border=1", " border=2"};

// Turns the flag word into attribute text: BLOCK_TABLE, 0x4C3202, gives align=center, border=0 and
// width=100%.
uint32_t Attributes(SVC_STREAM* s, uint32_t flags, uint32_t size, char* out) {
  uint32_t used = 0;
  auto add = [&](const char* format, unsigned long value) {
    SUP_IGNORE_STATUS(Txtsnprintf(out + used, size - used, format, value));
    used += Utf8bytes(out + used);
  };
  used = AppendCut(out, 0, size, kAlign[(flags >> 18) & 3]);
  used = AppendCut(out, used, size, kValign[(flags >> 20) & 3]);
  used = AppendCut(out, used, size, kBorder[(flags >> 22) & 3]);
  if (uint32_t span = (flags >> 14) & 0xF; span != 0) add(" colspan=%ld", span);
  // Bit 25 selects theme colour 7 and bit 26 colour 8 as background. The theme is fetched only for
  // words with one of these bits, so attributes without colours do not depend on a theme being
  // found.
  for (uint32_t bit = 25, colour = 7; bit <= 26; ++bit, ++colour) {
    if ((flags & (1u << bit)) == 0) continue;
    uint32_t rgb = 0;
    uint32_t status = ColourOf(s, colour, &rgb);
    if (status != SVC_OK) return status;
    add(" bgcolor=#%6.6lx", rgb);
  }
  if (uint32_t width = (flags >> 7) & 0x7F; width != 0) add(" width=%ld%%", width);
  return SVC_OK;
}

uint32_t FontColour(SVC_STREAM* s, uint32_t flags) {
  uint32_t number = 0;
  // 0xA000000 is bits 25 and 27, so text on background colour 7 takes font colour 9; bit 26,
  // background colour 8, takes colour 10. When both kinds are set the first test wins.
  // PrvEndHtmlBlock closes this font by 0xE000000, the union of the three bits, and must follow a
  // change here.
  if ((flags & 0xA000000) != 0) {
    number = 9;
  } else if ((flags & 0x4000000) != 0) {
    number = 10;
  }
  if (number == 0) return SVC_OK;
  uint32_t rgb = 0;
  uint32_t status = ColourOf(s, number, &rgb);
  if (status != SVC_OK) return status;
  char text[64];
  SUP_IGNORE_STATUS(
      Txtsnprintf(text, sizeof text, " <font color=#%6.6lx>\n", static_cast<unsigned long>(rgb)));
  return Out(s, text);
}

}  // namespace

// Has no size to check: `out` must hold six bytes for each byte of `text` and one for the
// terminator, and must not be the same memory, as the text grows. A single quote passes unchanged,
// so attribute values have to stand in double quotes. Text encoded twice shows its entities,
// because their ampersands are encoded again.
uint32_t SvcEncodeHtml(char* out, const char* text) {
  for (const char* p = OrEmpty(text); *p != '\0'; ++p) {
    const char* entity = *p == '<'   ? "&lt;"
                         : *p == '>' ? "&gt;"
                         : *p == '&' ? "&amp;"
                         : *p == '"' ? "&quot;"
                                     : nullptr;
    if (entity == nullptr) {
      *out++ = *p;
      continue;
    }
    size_t size = std::strlen(entity);
    std::memcpy(out, entity, size);
    out += size;
  }
  *out = '\0';
  return SVC_OK;
}

// Breaks text into rows of fixed size. On entry *count is the number of rows `rows` has room for
// and *width the bytes of each; on return they are the rows used and the characters of the
// longest. Given enough rows, width 8 turns "alpha beta gamma" into "alpha ", "beta " and "gamma",
// count 3 and width 6. Text that needs more rows is dropped with SVC_OK; bad arguments leave all
// outputs untouched.
uint32_t SvcFlowText(const char* text, uint32_t* count, uint32_t* width, char* rows) {
  uint32_t lines = *count;
  uint32_t w = *width;
  if (lines == 0 || w < kFlowWidthMin || w > kFlowWidthMax) return SVC_BAD_ARGUMENT;
  // Zeroing terminates each row in advance, since a row takes at most w - 1 bytes of text.
  std::memset(rows, 0, static_cast<size_t>(lines) * w);
  uint32_t line = 0;
  uint32_t lineChars = 0;
  uint32_t lineBytes = 0;
  uint32_t longest = 0;
  const char* p = OrEmpty(text);
  auto nextLine = [&] {
    lineChars = 0;
    lineBytes = 0;
    return ++line < lines;
  };
  while (*p != '\0') {
    // A piece: a word and the blanks after it, at most w - 2 bytes of whole characters.
    const char* end = p;
    uint32_t chars = 0;
    bool blanks = false;
    while (*end != '\0' && *end != '\n') {
      bool blank = *end == ' ' || *end == '\t';
      if (blanks && !blank) break;
      blanks = blanks || blank;
      uint32_t size = Utf8chrsize(end);
      // A longer word is cut here: with width 39, 50 letters become pieces of 37 and 13, on two
      // rows. The size is that of the whole character, so a multi-byte one is not split.
      if (static_cast<uint32_t>(end - p) + size > w - 2) break;
      end += size;
      ++chars;
    }
    // With w = 3 a two-byte character cannot fit, and p has to move past it or the loop would not
    // end.
    if (end == p && *p != '\n') {
      p += Utf8chrsize(p);  // a character wider than a whole row
      continue;
    }
    uint32_t bytes = static_cast<uint32_t>(end - p);
    // Both limits count: characters up to w - 2, and bytes up to w - 1 because the row's last byte
    // is its terminator.
    if ((lineChars + chars >= w - 1 || lineBytes + bytes > w - 1) && lineBytes != 0 &&
        !nextLine()) {
      break;
    }
    std::memcpy(rows + static_cast<size_t>(line) * w + lineBytes, p, bytes);
    lineChars += chars;
    lineBytes += bytes;
    if (lineChars > longest) longest = lineChars;
    p = end;
    // A line break ends the row even when it is empty: "a\n\nb" takes three rows, and "a\n" takes
    // two, the second one empty.
    if (*p == '\n') {
      ++p;
      if (!nextLine()) break;
    }
  }
  *count = line < lines ? line + 1 : lines;
  *width = longest;
  return SVC_OK;
}

// Builds encoded chunks in the encoded area and hands them to Out, so `text` must not lie in that
// area; the work area is allowed, as PrvHtmlOutput shows. Null is not accepted, which is why
// callers wrap a doubtful pointer in OrEmpty.
uint32_t PrvStreamOutputEncoded(SVC_STREAM* s, const char* text) {
  char* out = s->encoded;
  uint32_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // A chunk never ends between CR and LF, so the line end stays one line end.
    if (used + 8 >= sizeof s->encoded && *p != '\n') {
      out[used] = '\0';
      uint32_t status = Out(s, out);
      if (status != SVC_OK) return status;
      used = 0;
    }
    char one[2] = {*p, '\0'};
    SUP_IGNORE_STATUS(SvcEncodeHtml(out + used, one));
    used += Utf8bytes(out + used);
  }
  out[used] = '\0';
  return Out(s, out);
}

// The whole result is encoded, markup in `format` included, so tags have to go through Out
// instead.
uint32_t PrvHtmlOutput(SVC_STREAM* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SUP_IGNORE_STATUS(Txtvsnprintf(s->work, sizeof s->work, format, args));
  va_end(args);
  return PrvStreamOutputEncoded(s, s->work);
}

// Opens the element, then up to five nested font and bold tags in a fixed order: size, theme
// colour, bold, blue, red. A failure part-way leaves the earlier tags written.
uint32_t PrvStartHtmlBlock(SVC_STREAM* s, uint32_t flags) {
  uint32_t element = flags & BLOCK_ELEMENT_MASK;
  if (element < kElements && kElementStart[element] != nullptr) {
    char attributes[256];
    uint32_t status = Attributes(s, flags, sizeof attributes, attributes);
    if (status != SVC_OK) return status;
    char text[320];
    SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, kElementStart[element], attributes));
    status = Out(s, text);
    if (status != SVC_OK) return status;
  }
  uint32_t size = (flags >> 4) & 7;
  char font[32];
  SUP_IGNORE_STATUS(
      Txtsnprintf(font, sizeof font, "      <font size=%ld>\n", static_cast<long>(size)));
  return Steps(
      [&] { return size >= 1 && size <= 5 ? Out(s, font) : SVC_OK; },
      [&] { return FontColour(s, flags); },
      [&] { return (flags & STREAM_FLAG_BOLD) != 0 ? Out(s, "<b>") : SVC_OK; },
      [&] {
        return (flags & STREAM_FLAG_BLUE) != 0 ? Out(s, "      <font color=blue>\n") : SVC_OK;
      },
      [&] { return (flags & STREAM_FLAG_RED) != 0 ? Out(s, "      <font color=red>\n") : SVC_OK; });
}

// Closes in the reverse order of PrvStartHtmlBlock, so it needs the same flag word that opened the
// block; another word could leave tags unclosed or close ones that were not opened.
uint32_t PrvEndHtmlBlock(SVC_STREAM* s, uint32_t flags) {
  uint32_t element = flags & BLOCK_ELEMENT_MASK;
  uint32_t size = (flags >> 4) & 7;
  return Steps([&] { return (flags & STREAM_FLAG_RED) != 0 ? Out(s, "      </font>\n") : SVC_OK; },
               [&] { return (flags & STREAM_FLAG_BLUE) != 0 ? Out(s, "      </font>\n") : SVC_OK; },
               [&] { return (flags & STREAM_FLAG_BOLD) != 0 ? Out(s, "</b>") : SVC_OK; },
               [&] { return (flags & 0xE000000) != 0 ? Out(s, " </font>\n") : SVC_OK; },
               [&] { return size != 0 ? Out(s, "      </font>\n") : SVC_OK; },
               [&] {
                 return element < kElements && kElementEnd[element] != nullptr
                            ? Out(s, kElementEnd[element])
                            : SVC_OK;
               });
}

uint32_t PrvStreamStringString(SVC_STREAM* s, uint32_t labelFlags, uint32_t valueFlags,
                               const char* group, const char* label, const char* value) {
  switch (PrvCountStreamLine(s)) {
    case PRV_PAGE_DROP:
      return SVC_OK;
    case PRV_PAGE_REFUSE:
      return STREAM_MORE_PAGES;
    case PRV_PAGE_WRITE:
      break;
  }
  uint32_t status = WritePending(s);
  if (status != SVC_OK) return status;
  return WriteLine(s, labelFlags, valueFlags, group, OrEmpty(label), OrEmpty(value));
}

uint32_t SvcStreamHeaderBegin(SVC_HANDLE stream) {
  return WithStream(stream, [](SVC_STREAM* s) -> uint32_t {
    if (IsHtml(s->type)) {
      // Set by the ColourOf step and read by the one after it, so those two have to stay in this
      // order.
      uint32_t rule = 0;
      return Steps([&] { return PrvStartHtmlBlock(s, BLOCK_TABLE); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvStartHtmlBlock(s, BLOCK_TITLE_CELL); },
                   [&] { return PrvStreamOutputEncoded(s, s->title); },
                   [&] { return Out(s, "&nbsp;<br>\n&nbsp;<br>\n"); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_TITLE_CELL); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_TABLE); },
                   [&] { return ColourOf(s, 7, &rule); },
                   [&] {
                     char text[64];
                     SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "<hr color=#%6.6lX size=3>\n",
                                                   static_cast<unsigned long>(rule)));
                     return Out(s, text);
                   },
                   [&] { return Out(s, "&nbsp;<br>\n"); });
    }
    if (IsText(s->type)) {
      uint32_t length = Utf8len(s->title);
      // Centres the title over a width of 78 characters: 20 characters get 29 blanks. The length
      // test comes first because 78 - length would wrap around to a huge number for a longer
      // title.
      for (uint32_t i = 0; length <= kRuleWidth && i < (kRuleWidth - length) / 2; ++i) {
        uint32_t status = Out(s, " ");
        if (status != SVC_OK) return status;
      }
      return Steps([&] { return Out(s, s->title); }, [&] { return Out(s, "\n\n"); },
                   [&] { return Out(s, kHeaderRule); }, [&] { return Out(s, "\n"); });
    }
    return s->type <= STREAM_TYPE_PRINTER ? SVC_OK : SVC_BAD_ARGUMENT;
  });
}

uint32_t SvcStreamHeaderEnd(SVC_HANDLE stream) {
  return WithStream(stream, [](SVC_STREAM* s) -> uint32_t {
    return s->type <= STREAM_TYPE_PRINTER ? SVC_OK : SVC_BAD_ARGUMENT;
  });
}

// Writes nothing yet: the heading waits for the first line, so a section without lines leaves no
// trace. Anchor and heading are copied, cut to their fields. The previous section has to be ended
// first, since sectionOpen is one flag and does not nest.
uint32_t SvcStreamSectionBegin(SVC_HANDLE stream, const char* anchor, const char* heading) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    Utf8ncpy(s->anchor, OrEmpty(anchor), sizeof s->anchor);
    Utf8ncpy(s->sectionHeading, OrEmpty(heading), sizeof s->sectionHeading);
    s->sectionPending = 1;
    return SVC_OK;
  });
}

uint32_t SvcStreamSectionEnd(SVC_HANDLE stream, const char*, const char*) {
  return WithStream(stream, [](SVC_STREAM* s) -> uint32_t {
    s->sectionPending = 0;
    s->subsectionPending = 0;
    if (s->sectionOpen == 0) return SVC_OK;
    // Cleared before the closing text, so a second call does not close the section again.
    s->sectionOpen = 0;
    switch (s->type) {
      case STREAM_TYPE_HTML:
      case STREAM_TYPE_HTML_MAIL:
      case STREAM_TYPE_HTML_FRAGMENT:
        return Steps([&] { return PrvEndHtmlBlock(s, BLOCK_TABLE); },
                     [&] { return PrvEndHtmlBlock(s, BLOCK_CONTENT_CELL); },
                     [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); },
                     [&] { return PrvEndHtmlBlock(s, BLOCK_TABLE); });
      case STREAM_TYPE_XML:
        return Out(s, "\t</section>\n");
      case STREAM_TYPE_CSV:
      case STREAM_TYPE_PRINTER:
        return SVC_OK;
      case STREAM_TYPE_TEXT:
      case STREAM_TYPE_TEXT_SPACED:
      case STREAM_TYPE_LIST:
        return Out(s, "\n");
      default:
        return SVC_BAD_ARGUMENT;
    }
  });
}

// Like a section heading, this waits for the next line, and a second call before one replaces the
// first. The flags take effect in HTML, where WideRow applies them.
uint32_t SvcStreamSubsectionHeadingEx(SVC_HANDLE stream, uint32_t flags, const char* first,
                                      const char* heading) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    s->subsectionFlags = flags;
    Utf8ncpy(s->subsectionFirst, OrEmpty(first), sizeof s->subsectionFirst);
    Utf8ncpy(s->subsectionHeading, OrEmpty(heading), sizeof s->subsectionHeading);
    s->subsectionPending = 1;
    return SVC_OK;
  });
}

uint32_t SvcStreamSubsectionHeading(SVC_HANDLE stream, const char* first, const char* heading) {
  return SvcStreamSubsectionHeadingEx(stream, STREAM_FLAG_BOLD, first, heading);
}

// In HTML an entry is a row of its own with a link to the section anchor of the same name; XML,
// text and printer streams get an ordinary counted line, and CSV gets none.
uint32_t SvcStreamTOC(SVC_HANDLE stream, const char* target, const char* text) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    switch (s->type) {
      case STREAM_TYPE_HTML:
      case STREAM_TYPE_HTML_MAIL:
      case STREAM_TYPE_HTML_FRAGMENT:
        return Steps(
            [&]() -> uint32_t {
              // This path does not go through WritePending, so it writes the section heading
              // itself; the row needs the table that heading opens. A pending subsection heading
              // goes on waiting.
              if (s->sectionPending == 0) return SVC_OK;
              uint32_t status = WriteSectionHeading(s);
              if (status == SVC_OK) {
                s->sectionPending = 0;
                s->sectionOpen = 1;
              }
              return status;
            },
            [&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
            [&] { return PrvStartHtmlBlock(s, BLOCK_TOC_CELL); },
            [&] { return Out(s, "<a href=\"#"); },
            [&] { return PrvStreamOutputEncoded(s, OrEmpty(target)); },
            [&] { return Out(s, "\"><b>"); },
            [&] { return PrvStreamOutputEncoded(s, OrEmpty(text)); },
            [&] { return PrvEndHtmlBlock(s, BLOCK_TOC_CELL); },
            [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); });
      case STREAM_TYPE_XML:
      case STREAM_TYPE_TEXT:
      case STREAM_TYPE_TEXT_SPACED:
      case STREAM_TYPE_PRINTER:
        return PrvStreamStringString(s, 0, 0, text, text, "");
      case STREAM_TYPE_CSV:
        return SVC_OK;
      default:
        return SVC_BAD_ARGUMENT;
    }
  });
}

// In XML a message is a section whose items SvcStreamMessage writes, so the heading waits like a
// section's; in HTML it is a paragraph. SvcStreamMessageEnd needs the same flags, to close the
// tags they opened. The type is read first, under its own pin, because SvcStreamSectionBegin pins
// the stream itself.
uint32_t SvcStreamMessageBegin(SVC_HANDLE stream, uint32_t flags, const char* heading) {
  uint32_t type = 0;
  uint32_t status = SvcGetStreamType(stream, &type);
  if (status != SVC_OK) return status;
  if (type == STREAM_TYPE_XML) return SvcStreamSectionBegin(stream, "", heading);
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    if (IsHtml(s->type)) return PrvStartHtmlBlock(s, flags | BLOCK_PARAGRAPH);
    return s->type <= STREAM_TYPE_PRINTER ? SVC_OK : SVC_BAD_ARGUMENT;
  });
}

uint32_t SvcStreamMessageEnd(SVC_HANDLE stream, uint32_t flags, const char* heading) {
  uint32_t type = 0;
  uint32_t status = SvcGetStreamType(stream, &type);
  if (status != SVC_OK) return status;
  if (type == STREAM_TYPE_XML) return SvcStreamSectionEnd(stream, heading, "");
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    if (IsHtml(s->type)) return PrvEndHtmlBlock(s, flags | BLOCK_PARAGRAPH);
    return s->type <= STREAM_TYPE_PRINTER ? SVC_OK : SVC_BAD_ARGUMENT;
  });
}

// HTML and text messages go straight out, without being counted as display lines and without
// bringing out waiting headings; XML, CSV and printer messages use a label/value line, which does
// both.
uint32_t SvcStreamMessage(SVC_HANDLE stream, const char* group, const char* text) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    switch (s->type) {
      case STREAM_TYPE_HTML:
      case STREAM_TYPE_HTML_MAIL:
      case STREAM_TYPE_HTML_FRAGMENT:
        return Steps([&] { return PrvStreamOutputEncoded(s, OrEmpty(text)); },
                     [&] { return Out(s, "&nbsp;<br>\n"); });
      case STREAM_TYPE_XML:
      case STREAM_TYPE_CSV:
        return PrvStreamStringString(s, 0, 0, group, "Message", text);
      case STREAM_TYPE_TEXT:
      case STREAM_TYPE_TEXT_SPACED:
        return Steps([&] { return Out(s, OrEmpty(text)); }, [&] { return Out(s, "\n"); });
      case STREAM_TYPE_PRINTER:
        return PrvStreamStringString(s, 0, 0, group, text, "");
      default:
        return SVC_BAD_ARGUMENT;
    }
  });
}

uint32_t SvcStreamLineEx(SVC_HANDLE stream, uint32_t flags, const char* group, const char* text) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    // The line is not counted itself. Before the wanted page it is dropped, and waiting headings
    // stay pending for a later line.
    if (s->currentPage < s->wantedPage) return SVC_OK;
    uint32_t status = WritePending(s);
    if (status != SVC_OK) return status;
    switch (s->type) {
      case STREAM_TYPE_HTML:
      case STREAM_TYPE_HTML_MAIL:
      case STREAM_TYPE_HTML_FRAGMENT:
        status = WideRow(s, flags, text);
        return status != SVC_OK ? status : SVC_NOT_SUPPORTED;
      case STREAM_TYPE_XML:
        status = XmlItem(s, text, "");
        return status != SVC_OK ? status : SVC_NOT_SUPPORTED;
      case STREAM_TYPE_CSV:
        return Steps([&] { return CsvGroup(s, group); }, [&] { return CsvField(s, text, ","); },
                     [&] { return CsvField(s, "", "\r\n"); });
      case STREAM_TYPE_TEXT:
      case STREAM_TYPE_TEXT_SPACED:
        return Steps([&] { return Out(s, OrEmpty(text)); }, [&] { return Out(s, "\n"); });
      case STREAM_TYPE_PRINTER:
        return Record(s, 0, OrEmpty(text), "", "\n");
      default:
        return SVC_BAD_ARGUMENT;
    }
  });
}

// Writes a single cell in a row of its own, or a printer record without a newline. The third
// parameter is ignored.
uint32_t SvcStreamStringEx(SVC_HANDLE stream, uint32_t flags, uint32_t, const char* text) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    uint32_t status = WritePending(s);
    if (status != SVC_OK) return status;
    if (IsHtml(s->type)) {
      return Steps([&] { return PrvStartHtmlBlock(s, BLOCK_ROW); },
                   [&] { return PrvStartHtmlBlock(s, flags | BLOCK_CELL); },
                   [&] { return PrvStreamOutputEncoded(s, OrEmpty(text)); },
                   [&] { return PrvEndHtmlBlock(s, flags | BLOCK_CELL); },
                   [&] { return PrvEndHtmlBlock(s, BLOCK_ROW); });
    }
    if (s->type == STREAM_TYPE_PRINTER) return Record(s, 0, OrEmpty(text));
    return SVC_BAD_ARGUMENT;
  });
}

uint32_t SvcStreamString(SVC_HANDLE stream, uint32_t unused, const char* text) {
  return SvcStreamStringEx(stream, 0, unused, text);
}

uint32_t SvcStreamStringStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* label, const char* value) {
  return LabelValue(stream, labelFlags, valueFlags, group, label, value);
}

uint32_t SvcStreamStringString(SVC_HANDLE stream, const char* group, const char* label,
                               const char* value) {
  return LabelValue(stream, 0, 0, group, label, value);
}

uint32_t SvcStreamBlank(SVC_HANDLE stream, const char* group) {
  return WithStream(stream, [&](SVC_STREAM* s) -> uint32_t {
    // A blank line has no meaning in these formats. Elsewhere it is a counted line with empty
    // texts, which also brings out waiting headings.
    if (s->type == STREAM_TYPE_XML || s->type == STREAM_TYPE_CSV || s->type == STREAM_TYPE_LIST) {
      return SVC_OK;
    }
    return PrvStreamStringString(s, 0, 0, group, "", "");
  });
}

// Writers named with the number first put it in the label column; those named String first put it
// in the value column. The same holds for the elapsed, date and error pairs below.
uint32_t SvcStreamNumberStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, int32_t number) {
  return NumberLine(stream, labelFlags, valueFlags, group, text, number, true);
}

uint32_t SvcStreamStringNumberEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                 const char* group, const char* text, int32_t number) {
  return NumberLine(stream, labelFlags, valueFlags, group, text, number, false);
}

uint32_t SvcStreamElapsedStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                  const char* group, const char* text, uint32_t seconds) {
  return ElapsedLine(stream, labelFlags, valueFlags, group, text, seconds, true);
}

uint32_t SvcStreamStringElapsedEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                  const char* group, const char* text, uint32_t seconds) {
  return ElapsedLine(stream, labelFlags, valueFlags, group, text, seconds, false);
}

uint32_t SvcStreamDateStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                               const char* group, const char* text, uint32_t kind, uint32_t time) {
  return DateLine(stream, labelFlags, valueFlags, group, text, kind, time, true);
}

uint32_t SvcStreamStringDateEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                               const char* group, const char* text, uint32_t kind, uint32_t time) {
  return DateLine(stream, labelFlags, valueFlags, group, text, kind, time, false);
}

uint32_t SvcStreamSizeStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                               const char* group, const char* text, uint64_t size) {
  return SizeLine(stream, labelFlags, valueFlags, group, text, size);
}

uint32_t SvcStreamStringSizeEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                               const char* group, const char* text, uint64_t size) {
  return SizeLine(stream, labelFlags, valueFlags, group, text, size);
}

uint32_t SvcStreamErrorStringEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                const char* group, uint32_t code, const char* text) {
  return ErrorLine(stream, labelFlags, valueFlags, group, code, text, true);
}

uint32_t SvcStreamStringErrorEx(SVC_HANDLE stream, uint32_t labelFlags, uint32_t valueFlags,
                                const char* group, const char* text, uint32_t code) {
  return ErrorLine(stream, labelFlags, valueFlags, group, code, text, false);
}

// From here on the writers pass no flags and leave the rest to their Ex forms; the error pair
// alone derives flags from the status.
uint32_t SvcStreamNumberString(SVC_HANDLE stream, const char* group, const char* text,
                               int32_t number) {
  return SvcStreamNumberStringEx(stream, 0, 0, group, text, number);
}

uint32_t SvcStreamStringNumber(SVC_HANDLE stream, const char* group, const char* text,
                               int32_t number) {
  return SvcStreamStringNumberEx(stream, 0, 0, group, text, number);
}

uint32_t SvcStreamElapsedString(SVC_HANDLE stream, const char* group, const char* text,
                                uint32_t seconds) {
  return SvcStreamElapsedStringEx(stream, 0, 0, group, text, seconds);
}

uint32_t SvcStreamStringElapsed(SVC_HANDLE stream, const char* group, const char* text,
                                uint32_t seconds) {
  return SvcStreamStringElapsedEx(stream, 0, 0, group, text, seconds);
}

uint32_t SvcStreamDateString(SVC_HANDLE stream, const char* group, const char* text, uint32_t kind,
                             uint32_t time) {
  return SvcStreamDateStringEx(stream, 0, 0, group, text, kind, time);
}

uint32_t SvcStreamStringDate(SVC_HANDLE stream, const char* group, const char* text, uint32_t kind,
                             uint32_t time) {
  return SvcStreamStringDateEx(stream, 0, 0, group, text, kind, time);
}

uint32_t SvcStreamSizeString(SVC_HANDLE stream, const char* group, const char* text,
                             uint64_t size) {
  return SvcStreamSizeStringEx(stream, 0, 0, group, text, size);
}

uint32_t SvcStreamStringSize(SVC_HANDLE stream, const char* group, const char* text,
                             uint64_t size) {
  return SvcStreamStringSizeEx(stream, 0, 0, group, text, size);
}

uint32_t SvcStreamErrorString(SVC_HANDLE stream, const char* group, uint32_t code,
                              const char* text) {
  // Label flags, because the status stands in the label column here; a zero status gets no
  // highlighting.
  return SvcStreamErrorStringEx(stream, ErrorFlags(code), 0, group, code, text);
}

uint32_t SvcStreamStringError(SVC_HANDLE stream, const char* group, const char* text,
                              uint32_t code) {
  // Value flags, because the status is the value here.
  return SvcStreamStringErrorEx(stream, 0, ErrorFlags(code), group, text, code);
}
