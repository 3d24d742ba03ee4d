// The simple HTML renderer: words flow and wrap into a region of a window; line breaks,
// highlighting, alignment, rules, headings, a title and bordered tables. The vocabulary is
// the library's catalog's. Nothing is ever written outside the region or the buffer.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cui/html.h"
#include "cui/keys.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "wnint.h"

namespace {

enum : uint32_t {
  kWord = 0x2A0002,
  kUnknown = 0x2A0003,
  kTitle = 0x2A0004,
  kTitleEnd = 0x2A0005,
  kBreak1 = 0x2A0006,
  kBreak2 = 0x2A0007,
  kTable = 0x2A0008,
  kTableEnd = 0x2A0009,
  kHeadCell = 0x2A000A,
  kHeadCellEnd = 0x2A000B,
  kRow = 0x2A000C,
  kRowEnd = 0x2A000D,
  kCell = 0x2A000E,
  kCellEnd = 0x2A000F,
  kBold = 0x2A0010,
  kBoldEnd = 0x2A0011,
  kAlign = 0x2A0012,
  kAlignEnd = 0x2A0013,
  kRule = 0x2A0014,
  kHeading1 = 0x2A0015,
  kHeading1End = 0x2A0016,
  kHeading2 = 0x2A0017,
  kHeading2End = 0x2A0018,
  kHeading3 = 0x2A0019,
  kHeading3End = 0x2A001A,
  kAlignParam = 0x2A001B,
  kCentred = 0x2A001D,
  kRight = 0x2A001E,
  kWidthParam = 0x2A001F,
  kColsParam = 0x2A0020,
  kSpanParam = 0x2A0021,
  kBorderParam = 0x2A0022,
  kEntitySpace = 0x2A0023,
};

constexpr uint32_t kTagOrder[] = {0x2A0004, 0x2A0005, 0x2A0006, 0x2A0007, 0x2A0008, 0x2A0009,
                                  0x2A000A, 0x2A000B, 0x2A000C, 0x2A000D, 0x2A000E, 0x2A000F,
                                  0x2A0010, 0x2A0011, 0x2A0012, 0x2A0013, 0x2A0015, 0x2A0016,
                                  0x2A0017, 0x2A0018, 0x2A0019, 0x2A001A, 0x2A0014};
constexpr char kEntityChars[] = {' ', '&', '"', '<', '>'};
constexpr uint32_t kTokenBytes = 2047;
constexpr uint32_t kParams = 8;
constexpr uint32_t kParamNameBytes = 31;
constexpr uint32_t kParamValueBytes = 63;
constexpr uint32_t kLineBytes = 511;
constexpr uint32_t kTitleBytes = 255;
constexpr uint32_t kMostColumns = 16;
constexpr uint32_t kMostTableDepth = 8;
constexpr uint32_t kHighlight = 5;
constexpr uint32_t kLowlight = 6;
constexpr uint32_t kHorizontal = 9;
constexpr uint32_t kVertical = 10;

enum Alignment { kLeft, kCentre, kRightAlign };

struct Token {
  uint32_t kind = 0;
  uint32_t length = 0;
  char text[kTokenBytes + 1] = {};
  uint32_t params = 0;
  char names[kParams][kParamNameBytes + 1] = {};
  char values[kParams][kParamValueBytes + 1] = {};
  bool hasValue[kParams] = {};
};

struct Region {
  uint32_t top;
  uint32_t left;
  uint32_t rows;
  uint32_t columns;
  uint32_t line;
  uint32_t width;
  uint32_t end;
};

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void Append(Token* token, char c) {
  if (token->length < kTokenBytes) token->text[token->length++] = c;
}

// An entity at p: appends its character and returns the text after it (through the next
// ";"); unknown entities are dropped.
const char* Entity(const char* p, Token* token) {
  const char* semicolon = std::strchr(p, ';');
  if (p[1] == '#') {
    uint32_t value = static_cast<uint32_t>(std::strtoul(p + 2, nullptr, 10)) & 0xFF;
    if (value >= 32 && value != 127) Append(token, static_cast<char>(value));
  } else {
    for (uint32_t i = 0; i < std::size(kEntityChars); ++i) {
      const char* name = SvcGetMessagePtr(kEntitySpace + i);
      size_t length = std::strlen(name);
      if (length > 0 && std::strncmp(p, name, length) == 0) {
        Append(token, kEntityChars[i]);
        break;
      }
    }
  }
  return semicolon != nullptr ? semicolon + 1 : p + std::strlen(p);
}

void CopyCut(char* to, uint32_t capacity, const char* from, size_t length, bool lower) {
  size_t n = length < capacity ? length : capacity;
  for (size_t i = 0; i < n; ++i) {
    char c = from[i];
    to[i] = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  }
  to[n] = '\0';
}

void ParseTag(const char* text, size_t length, Token* token) {
  while (length > 0 && Blank(*text)) {
    ++text;
    --length;
  }
  while (length > 0 && Blank(text[length - 1])) --length;
  size_t name = 0;
  while (name < length && text[name] != ' ' && text[name] != '\t') ++name;
  char lowered[kParamValueBytes + 1];
  CopyCut(lowered, kParamValueBytes, text, name, true);
  token->kind = kUnknown;
  for (uint32_t id : kTagOrder) {
    if (name <= kParamValueBytes && std::strcmp(lowered, SvcGetMessagePtr(id)) == 0) {
      token->kind = id;
      break;
    }
  }
  if (token->kind == kUnknown) return;
  size_t at = name;
  while (token->params < kParams && at < length) {
    while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= length) break;
    size_t start = at;
    while (at < length && text[at] != ' ' && text[at] != '\t' && text[at] != '=') ++at;
    uint32_t slot = token->params++;
    CopyCut(token->names[slot], kParamNameBytes, text + start, at - start, true);
    size_t look = at;
    while (look < length && (text[look] == ' ' || text[look] == '\t')) ++look;
    if (look >= length || text[look] != '=') continue;
    at = look + 1;
    while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t valueStart = at;
    if (at < length && text[at] == '"') {
      valueStart = ++at;
      while (at < length && text[at] != '"') ++at;
      CopyCut(token->values[slot], kParamValueBytes, text + valueStart, at - valueStart, false);
      if (at < length) ++at;
    } else {
      while (at < length && text[at] != ' ' && text[at] != '\t') ++at;
      CopyCut(token->values[slot], kParamValueBytes, text + valueStart, at - valueStart, false);
    }
    token->hasValue[slot] = true;
  }
}

// The next token from p; false at the end of the text.
bool NextToken(const char*& p, Token* token) {
  token->kind = 0;
  token->length = 0;
  token->params = 0;
  while (*p != '\0' && Blank(*p)) ++p;
  if (*p == '\0') return false;
  if (*p == '<') {
    const char* start = ++p;
    while (*p != '\0' && *p != '>') ++p;
    ParseTag(start, static_cast<size_t>(p - start), token);
    if (*p == '>') ++p;
    return true;
  }
  token->kind = kWord;
  while (*p != '\0' && *p != '<' && !Blank(*p)) {
    if (*p == '&') {
      p = Entity(p, token);
    } else {
      Append(token, *p++);
    }
  }
  // A cut word ends on a whole character.
  while (token->length > 0 &&
         PrvNextChar(token->text + token->length - 1) - token->text > token->length) {
    --token->length;
  }
  token->text[token->length] = '\0';
  return true;
}

const char* Param(const Token& token, uint32_t id) {
  const char* name = SvcGetMessagePtr(id);
  for (uint32_t i = 0; i < token.params; ++i) {
    if (token.hasValue[i] && std::strcmp(token.names[i], name) == 0) return token.values[i];
  }
  return nullptr;
}

uint32_t NumberParam(const Token& token, uint32_t id, uint32_t fallback) {
  const char* value = Param(token, id);
  return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

// A width in pixels (8 to a cell) or a percentage (at most 100) of the whole.
bool WidthParam(const Token& token, uint32_t whole, uint32_t* width, bool* percent) {
  const char* value = Param(token, kWidthParam);
  if (value == nullptr) return false;
  // A negative width asks for nothing; read unsigned it would be one of billions of columns.
  while (Blank(*value)) ++value;
  if (*value == '-') return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(value, &end, 10);
  *percent = end != nullptr && *end == '%';
  if (*percent) {
    if (number > 100) number = 100;
    *width = static_cast<uint32_t>(whole * number / 100);
  } else {
    *width = static_cast<uint32_t>(number / 8 > UINT32_MAX ? UINT32_MAX : number / 8);
  }
  return true;
}

class Renderer {
 public:
  Renderer(WinCtl* window, const char* text, const Region& outer)
      : w_(window), p_(text), clip_(outer) {}

  void Block(Region& region) {
    while (NextToken(p_, &token_)) {
      if (region.end != 0 && token_.kind == region.end) break;
      Step(region);
    }
    Flush(region);
  }

 private:
  void Step(Region& region) {
    switch (token_.kind) {
      case kWord:
        Word(region, token_.text);
        break;
      case kTitle:
        Title();
        break;
      case kBreak1:
      case kBreak2:
        EndLine(region);
        break;
      case kTable:
        Table(region);
        break;
      case kBold:
        highlight_ = 1;
        break;
      case kBoldEnd:
        highlight_ = 0;
        break;
      case kAlign:
        TakeAlignment();
        break;
      case kHeading1:
      case kHeading2:
      case kHeading3:
        highlight_ = 1;
        TakeAlignment();
        break;
      case kAlignEnd:
      case kHeading1End:
      case kHeading2End:
      case kHeading3End:
        EndLine(region);
        alignment_ = kLeft;
        highlight_ = 0;
        break;
      case kRule:
        Rule(region);
        break;
      default:
        break;
    }
  }

  void TakeAlignment() {
    const char* value = Param(token_, kAlignParam);
    if (value == nullptr) return;
    alignment_ = std::strcmp(value, SvcGetMessagePtr(kCentred)) == 0 ? kCentre
                 : std::strcmp(value, SvcGetMessagePtr(kRight)) == 0 ? kRightAlign
                                                                     : kLeft;
  }

  void Title() {
    char title[kTitleBytes + 1] = {};
    size_t length = 0;
    Token word;
    while (NextToken(p_, &word)) {
      if (word.kind == kTitleEnd) {
        SUP_IGNORE_STATUS(WinSetTitle(w_->handle, 0, title));
        return;
      }
      if (word.kind != kWord) continue;
      size_t add = std::strlen(word.text) + (length > 0 ? 1 : 0);
      if (length + add > kTitleBytes) continue;
      if (length > 0) title[length++] = ' ';
      std::memcpy(title + length, word.text, std::strlen(word.text));
      length += std::strlen(word.text);
      title[length] = '\0';
    }
  }

  static uint32_t Width(const char* text) {
    uint32_t width = 0;
    for (const char* q = text; *q != '\0'; q = PrvNextChar(q)) width += PrvCharWidth(PrvGetChar(q));
    return width;
  }

  void Word(Region& region, const char* word) {
    uint32_t width = Width(word);
    if (region.width > 0 && width + region.width >= region.columns - 1) {
      EndLine(region);
    } else if (region.width > 0) {
      Char(region, ' ');
    }
    for (const char* q = word; *q != '\0'; ++q) Char(region, static_cast<uint8_t>(*q));
  }

  void Char(Region& region, uint8_t byte) {
    if (region.line >= region.rows) return;
    if (byte == '\n') {
      EndLine(region);
      return;
    }
    bool lead = (byte & 0xC0) != 0x80;
    // A full line ends before the next character: one past the columns would be cut off.
    if (lead && region.width >= region.columns) EndLine(region);
    if (region.line >= region.rows || lineLength_ >= kLineBytes) return;
    line_[lineLength_] = static_cast<char>(byte);
    marked_[lineLength_] = static_cast<uint8_t>(highlight_);
    ++lineLength_;
    line_[lineLength_] = '\0';
    // The character is complete when its lead byte's length is reached.
    const char* start = line_ + lineLength_ - 1;
    while (start > line_ && (static_cast<uint8_t>(*start) & 0xC0) == 0x80) --start;
    if (PrvNextChar(start) == line_ + lineLength_ &&
        static_cast<uint32_t>(line_ + lineLength_ - start) >=
            PrvLeadLength(static_cast<uint8_t>(*start))) {
      region.width += PrvCharWidth(PrvGetChar(start));
    }
  }

  void Put(const Region& region, uint32_t row, uint32_t column, uint32_t color,
           uint32_t character) {
    if (row >= region.rows || column >= region.columns) return;
    // A cell's region may reach past its table's: the whole text's region bounds both.
    uint64_t screenRow = static_cast<uint64_t>(region.top) + row;
    uint64_t screenColumn = static_cast<uint64_t>(region.left) + column;
    if (screenRow < clip_.top || screenRow >= static_cast<uint64_t>(clip_.top) + clip_.rows ||
        screenColumn < clip_.left ||
        screenColumn >= static_cast<uint64_t>(clip_.left) + clip_.columns) {
      return;
    }
    PrvStoreCell(w_, static_cast<uint32_t>(screenRow), static_cast<uint32_t>(screenColumn), color,
                 character);
  }

  void Flush(Region& region) {
    if (lineLength_ == 0) return;
    uint32_t n = Width(line_);
    uint32_t m = region.columns > n ? region.columns : n;
    uint32_t column = alignment_ == kCentre ? (m - n) / 2 : alignment_ == kRightAlign ? m - n : 0;
    for (const char* q = line_; *q != '\0'; q = PrvNextChar(q)) {
      uint32_t color = w_->baseColor | (marked_[q - line_] != 0 ? kHighlight : kLowlight);
      uint32_t character = PrvGetChar(q);
      if (PrvCharWidth(character) >= 2) {
        if (column + 1 < region.columns) {
          Put(region, region.line, column, color | WIN_ATTR_LEFT_HALF, character);
          Put(region, region.line, column + 1, color | WIN_ATTR_RIGHT_HALF, character);
        }
        column += 2;
      } else {
        Put(region, region.line, column++, color, character);
      }
    }
    w_->color = w_->baseColor | kLowlight;
    lineLength_ = 0;
    line_[0] = '\0';
  }

  void EndLine(Region& region) {
    Flush(region);
    ++region.line;
    region.width = 0;
  }

  void Rule(Region& region) {
    Flush(region);
    if (region.width > 0) {
      ++region.line;
      region.width = 0;
    }
    uint32_t width = region.columns;
    bool percent = false;
    if (WidthParam(token_, region.columns, &width, &percent) && width > region.columns) {
      width = region.columns;
    }
    Alignment saved = alignment_;
    alignment_ = kLeft;
    TakeAlignment();
    uint32_t start = alignment_ == kCentre       ? (region.columns - width) / 2
                     : alignment_ == kRightAlign ? region.columns - width
                                                 : 0;
    alignment_ = saved;
    for (uint32_t i = 0; i < width; ++i) {
      Put(region, region.line, start + i, w_->color, WIN_GRAPHIC | kLineSingle[kHorizontal]);
    }
    ++region.line;
  }

  // Skips to just after the end of the table whose start was read last.
  void SkipTable() {
    uint32_t depth = 0;
    Token token;
    while (NextToken(p_, &token)) {
      if (token.kind == kTable) ++depth;
      if (token.kind == kTableEnd && depth-- == 0) return;
    }
  }

  static bool IsCell(uint32_t kind) { return kind == kCell || kind == kHeadCell; }

  void Table(Region& region) {
    Token tag = token_;
    if (tableDepth_ >= kMostTableDepth) {
      SkipTable();
      return;
    }
    uint32_t minimum = NumberParam(tag, kColsParam, 0);
    uint32_t border = NumberParam(tag, kBorderParam, 1);
    uint32_t whole = region.columns;
    bool percent = false;
    uint32_t given = 0;
    if (WidthParam(tag, region.columns, &given, &percent) && (percent || given < region.columns)) {
      whole = given;
    }
    const char* start = p_;
    // First scan: the columns, from the cells of the rows at depth 0.
    uint32_t columns = 0;
    uint32_t count = 0;
    uint32_t depth = 0;
    Token token;
    while (NextToken(p_, &token)) {
      if (token.kind == kTable) ++depth;
      if (token.kind == kTableEnd && depth-- == 0) break;
      if (depth != 0) continue;
      if (token.kind == kRow) count = 0;
      if (IsCell(token.kind) && ++count > columns) columns = count;
    }
    if (columns < minimum) columns = minimum;
    if (columns == 0 || columns > kMostColumns) return;
    uint32_t separators = border != 0 ? columns + 1 : columns - 1;
    uint32_t content = whole < columns ? columns : whole > separators ? whole - separators : 0;
    const uint8_t* set = border == 1 ? kLineSingle : kLineDouble;
    // Second scan: widths that cells ask for, by column.
    uint32_t widths[kMostColumns] = {};
    p_ = start;
    depth = 0;
    uint32_t index = 0;
    while (NextToken(p_, &token)) {
      if (token.kind == kTable) ++depth;
      if (token.kind == kTableEnd && depth-- == 0) break;
      if (depth != 0) continue;
      if (token.kind == kRow) index = 0;
      if (!IsCell(token.kind)) continue;
      uint32_t width = 0;
      bool cellPercent = false;
      if (index < columns && WidthParam(token, content, &width, &cellPercent) &&
          width > widths[index]) {
        // No column is wider than the table's content: a cell's rules and lines are drawn a
        // column at a time, across the whole width it was given.
        widths[index] = width < content ? width : content;
      }
      ++index;
    }
    uint32_t starts[kMostColumns + 1] = {};
    for (uint32_t i = 0; i < columns; ++i) {
      if (widths[i] == 0) widths[i] = content / columns;
      starts[i] = i == 0 ? (border != 0 ? 1 : 0) : starts[i - 1] + 1 + widths[i - 1];
    }
    starts[columns] = starts[columns - 1] + 1 + widths[columns - 1];
    // Third scan: drawing.
    p_ = start;
    Alignment before = alignment_;
    ++tableDepth_;
    bool first = true;
    uint32_t cell = 0;
    uint32_t rowHeight = 0;
    auto separatorLine = [&](uint32_t left, uint32_t middle, uint32_t right) {
      if (border == 0 || region.line >= region.rows) return;
      uint32_t from = starts[0] - 1;
      uint32_t to = starts[columns] - 1;
      for (uint32_t c = from; c <= to; ++c) {
        Put(region, region.line, c, w_->color, WIN_GRAPHIC | set[kHorizontal]);
      }
      for (uint32_t i = 0; i <= columns; ++i) {
        uint32_t glyph = i == 0 ? left : i == columns ? right : middle;
        Put(region, region.line, starts[i] - 1, w_->color, WIN_GRAPHIC | set[glyph]);
      }
    };
    while (NextToken(p_, &token_)) {
      if (token_.kind == kTableEnd) break;
      if (token_.kind == kTable) {
        SkipTable();
        continue;
      }
      if (token_.kind == kRow) {
        cell = 0;
        rowHeight = 0;
        if (border != 0 && region.line < region.rows) {
          separatorLine(first ? 0 : 3, first ? 1 : 4, first ? 2 : 5);
          first = false;
          ++region.line;
        }
        continue;
      }
      if (IsCell(token_.kind)) {
        alignment_ = kLeft;
        TakeAlignment();
        uint32_t span = NumberParam(token_, kSpanParam, 1);
        uint32_t width = 0;
        for (uint32_t i = cell; i < cell + span && i < columns; ++i) width += widths[i];
        uint32_t rowsLeft = region.rows > region.line ? region.rows - region.line : 0;
        Region inner = {region.top + region.line,
                        region.left + (cell < columns ? starts[cell] : starts[columns]),
                        rowsLeft,
                        cell < columns ? width : 0,
                        0,
                        0,
                        token_.kind == kHeadCell ? static_cast<uint32_t>(kHeadCellEnd)
                                                 : static_cast<uint32_t>(kCellEnd)};
        highlight_ = token_.kind == kHeadCell ? 1 : 0;
        Block(inner);
        highlight_ = 0;
        uint32_t height = inner.width > 0 || inner.line == 0 ? inner.line : inner.line - 1;
        if (height > rowHeight) rowHeight = height;
        if (rowHeight > rowsLeft) rowHeight = rowsLeft;
        ++cell;
        continue;
      }
      if (token_.kind == kRowEnd) {
        if (border != 0 && region.line < region.rows) {
          for (uint32_t line = 0; line <= rowHeight; ++line) {
            for (uint32_t i = 0; i <= columns; ++i) {
              Put(region, region.line + line, starts[i] - 1, w_->color,
                  WIN_GRAPHIC | set[kVertical]);
            }
          }
        }
        region.line += rowHeight + 1;
        region.width = 0;
      }
    }
    if (border != 0) {
      separatorLine(6, 7, 8);
      ++region.line;
    }
    if (region.rows > 0 && region.line > region.rows - 1) region.line = region.rows - 1;
    w_->cursorRow = region.top + region.line < w_->bufferRows ? region.top + region.line : 0;
    w_->cursorColumn = region.width < w_->bufferColumns ? region.width : 0;
    alignment_ = before;
    --tableDepth_;
  }

  WinCtl* w_;
  const char* p_;
  Region clip_;
  Token token_;
  char line_[kLineBytes + 1] = {};
  uint8_t marked_[kLineBytes + 1] = {};
  uint32_t lineLength_ = 0;
  Alignment alignment_ = kLeft;
  uint32_t highlight_ = 0;
  uint32_t tableDepth_ = 0;
};

constexpr uint32_t kHelpStack = 128;
constexpr uint32_t kHelpBytes = 16384;
constexpr uint32_t kHelpTitle = 0x2A0001;
constexpr uint32_t kHelpPrompt = 0x2A002E;
constexpr uint32_t kDefaultHelp = 0x2A8001;
constexpr uint32_t kHelpStyle = 0x447;
constexpr uint32_t kHelpBufferRows = 200;
constexpr uint32_t kHelpColumns = 60;
constexpr uint32_t kHelpViewRows = 20;
constexpr uint32_t kHelpPage = 18;
constexpr uint32_t kEscaped = 66;

uint32_t helpStack[kHelpStack];
uint32_t helpCount = 0;
bool helpActive = false;
uint32_t helpWizard = 0;

// Shows a rendered help text until Escape; true when it was left with Escape.
bool ShowHelp(const char* text) {
  SVC_HANDLE window = 0;
  if (WinOpen(SvcGetMessagePtr(kHelpTitle), kHelpStyle, kHelpBufferRows, kHelpColumns, -1, -1,
              kHelpViewRows, kHelpColumns, &window) != SVC_OK) {
    return false;
  }
  SUP_IGNORE_STATUS(WinPutHtml(window, 1, 1, kHelpBufferRows, kHelpColumns - 2, text));
  SUP_IGNORE_STATUS(WinSetFocusWindow(window));
  SUP_IGNORE_STATUS(WinShowWindow(window));
  uint32_t row = 0, column = 0;
  SUP_IGNORE_STATUS(WinGetPos(window, &row, &column));
  int32_t length = static_cast<int32_t>(row + (column != 0 ? 1 : 0));
  int32_t most = length + 1 - static_cast<int32_t>(kHelpViewRows);
  if (most < 0) most = 0;
  SUP_IGNORE_STATUS(WinPushKeyPrompt(SvcGetMessagePtr(kHelpPrompt)));
  int32_t pan = 0;
  uint32_t key = 0;
  while (WinWaitKey(window, &key) == SVC_OK && key != WIN_KEY_ESCAPE) {
    if (key == WIN_KEY_UP) pan -= 1;
    if (key == WIN_KEY_DOWN) pan += 1;
    if (key == WIN_KEY_PAGE_UP) pan -= static_cast<int32_t>(kHelpPage);
    if (key == WIN_KEY_PAGE_DOWN) pan += static_cast<int32_t>(kHelpPage);
    pan = pan < 0 ? 0 : pan > most ? most : pan;
    SUP_IGNORE_STATUS(WinSetPan(window, pan, -1));
  }
  SUP_IGNORE_STATUS(WinPopKeyPrompt());
  SUP_IGNORE_STATUS(WinClose(window));
  return true;
}

}  // namespace

uint32_t WinPutHtml(SVC_HANDLE window, uint32_t top, uint32_t left, uint32_t rows, uint32_t columns,
                    const char* text) {
  WinPin pin(window);
  if (pin.get() == nullptr) return pin.status();
  if (text == nullptr) return SVC_OK;
  Region region = {top, left, rows, columns, 0, 0, 0};
  Renderer renderer(pin.get(), text, region);
  renderer.Block(region);
  return SVC_OK;
}

uint32_t WinPutHtmlStream(SVC_HANDLE window, uint32_t top, uint32_t left, uint32_t rows,
                          uint32_t columns, SVC_HANDLE stream) {
  const char* text = nullptr;
  uint32_t status = SvcGetStreamTextPointer(stream, &text);
  if (status != SVC_OK) return status;
  return WinPutHtml(window, top, left, rows, columns, text);
}

uint32_t WinPushHelpContext(uint32_t help) {
  if (helpCount < kHelpStack) helpStack[helpCount++] = help;
  return SVC_OK;
}

uint32_t WinPopHelpContext() {
  if (helpCount > 0) --helpCount;
  return SVC_OK;
}

uint32_t WinSetWizardHelp(uint32_t flag) {
  helpWizard = flag;
  return SVC_OK;
}

uint32_t WinHtmlBox(uint32_t help) {
  if (helpActive) return SVC_OK;
  helpActive = true;
  bool escaped = false;
  void* memory = nullptr;
  if (WinAlloc(kHelpBytes, "Win: WinHlp", &memory) == SVC_OK) {
    auto* text = static_cast<char*>(memory);
    SUP_IGNORE_STATUS(SvcGetLoadableMessage(help, kHelpBytes, text));
    text[kHelpBytes - 1] = '\0';
    escaped = ShowHelp(text);
    SUP_IGNORE_STATUS(WinFree(memory));
  }
  helpActive = false;
  return escaped ? kEscaped : SVC_OK;
}

uint32_t WinSysHelp() {
  uint32_t help = helpCount > 0 ? helpStack[helpCount - 1] : 0;
  return WinHtmlBox(help != 0 ? help : kDefaultHelp);
}
