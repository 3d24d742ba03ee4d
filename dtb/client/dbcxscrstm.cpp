// The report stream class "stmObj": a report script's header, sections, headings and lines,
// written to the report stream its print handed it. Free lines are built from a format whose
// conversions are rebuilt from a small safe set before any argument is formatted.
#include <cstdio>
#include <cstring>

#include "dbcxscrhost_int.h"
#include "dtb/query.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrhost_int.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

constexpr uint32_t kNameBytes = 1024;
constexpr uint32_t kLineBytes = 16384;
constexpr uint32_t kAttributeBytes = 1024;
// A width or precision beyond the line could never be written.
constexpr uint32_t kMostDigitsValue = kLineBytes - 1;
constexpr uint32_t kConversionBytes = 32;

struct StmObject {
  _tagSCR_OBJECT header;
  SVC_HANDLE stream;
  char section[kNameBytes];
  char title[kNameBytes];
  char work[kLineBytes];
};

StmObject* Self(_tagVariant* variants) {
  return static_cast<StmObject*>(variants[0].value.pointer);
}

uint32_t StmClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(StmObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      // The engine hands the record zero-filled: no stream, no section.
    case SCR_CLASS_DESTRUCT:
      // The stream belongs to whoever allocated it.
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t ArgumentCount(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

void CopyName(char* to, const char* from) {
  std::strncpy(to, from, kNameBytes - 1);
  to[kNameBytes - 1] = '\0';
}

uint32_t Text(_tagSCR_CONTEXT* context, uint32_t index, const char** text) {
  return SeGetStringParameter(context, index, text);
}

uint32_t Number(_tagSCR_CONTEXT* context, uint32_t index, int32_t* value) {
  return SeGetNumberParameter(context, index, value);
}

// Only the stream of the context's own report is taken, by the low word the script has.
uint32_t StmUse(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  if (ArgumentCount(context) == 0) {
    self->stream = 0;
    return SVC_OK;
  }
  int32_t low = 0;
  const uint32_t status = Number(context, 0, &low);
  if (status != SVC_OK) return status;
  return PrvAdoptReportHandle(context, SCR_PARAMETER_STREAM, low, &self->stream);
}

uint32_t StmHeaderBegin(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const uint32_t count = ArgumentCount(context);
  if (count > 1) return SVC_BAD_ARGUMENT;
  if (count == 1) {
    const char* title = nullptr;
    uint32_t status = Text(context, 0, &title);
    if (status != SVC_OK) return status;
    CopyName(self->title, title);
    status = SvcSetStreamTitle(self->stream, self->title);
    if (status != SVC_OK) return status;
  }
  return SvcStreamHeaderBegin(self->stream);
}

uint32_t StmHeaderEnd(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (ArgumentCount(context) != 0) return SVC_BAD_ARGUMENT;
  return SvcStreamHeaderEnd(Self(variants)->stream);
}

// The one text argument of the members that need it.
uint32_t OneText(_tagSCR_CONTEXT* context, const char** text) {
  if (ArgumentCount(context) == 0) return SVC_BAD_ARGUMENT;
  return Text(context, 0, text);
}

uint32_t StmSubsectionHeading(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const char* text = nullptr;
  const uint32_t status = OneText(context, &text);
  return status != SVC_OK ? status : SvcStreamSubsectionHeading(self->stream, self->section, text);
}

uint32_t StmSectionBegin(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const char* name = nullptr;
  const uint32_t status = OneText(context, &name);
  if (status != SVC_OK) return status;
  CopyName(self->section, name);
  return SvcStreamSectionBegin(self->stream, "", self->section);
}

uint32_t StmSectionEnd(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const char* name = nullptr;
  const uint32_t status = OneText(context, &name);
  if (status != SVC_OK) return status;
  CopyName(self->section, name);
  return SvcStreamSectionEnd(self->stream, self->section, "");
}

// ---- Free lines ----

enum : uint32_t {
  KIND_NUMBER = 1,
  KIND_STRING = 2,
};

// One conversion as the script wrote it, rebuilt from what is allowed: flags, width,
// precision and a letter of "diuxXs". Anything else (an argument index, a size letter, the
// formatter's handle, time or GUID letters) reaches no formatter.
struct Conversion {
  const char* start;  // its "%"
  const char* end;    // past its letter
  char conversion[kConversionBytes];
  char letter;
};

bool ReadDigits(const char** at, uint32_t* value) {
  *value = 0;
  while (**at >= '0' && **at <= '9') {
    *value = *value * 10 + static_cast<uint32_t>(**at - '0');
    if (*value > kMostDigitsValue) return false;
    ++*at;
  }
  return true;
}

uint32_t ParseConversion(const char* percent, Conversion* c) {
  const char* at = percent + 1;
  char flags[8] = {};
  size_t flagCount = 0;
  while (std::strchr("-+0 ", *at) != nullptr && *at != '\0') {
    if (flagCount + 1 < sizeof flags && std::strchr(flags, *at) == nullptr)
      flags[flagCount++] = *at;
    ++at;
  }
  uint32_t width = 0;
  const bool hasWidth = *at >= '0' && *at <= '9';
  if (!ReadDigits(&at, &width)) return SVC_BAD_ARGUMENT;
  uint32_t precision = 0;
  const bool hasPrecision = *at == '.';
  if (hasPrecision) {
    ++at;
    if (!ReadDigits(&at, &precision)) return SVC_BAD_ARGUMENT;
  }
  if (*at == '\0' || std::strchr("diuxXs", *at) == nullptr) return SVC_BAD_ARGUMENT;
  c->start = percent;
  c->letter = *at;
  c->end = at + 1;
  char widthText[8] = {};
  char precisionText[8] = {};
  if (hasWidth) std::snprintf(widthText, sizeof widthText, "%u", width);
  if (hasPrecision) std::snprintf(precisionText, sizeof precisionText, ".%u", precision);
  std::snprintf(c->conversion, sizeof c->conversion, "%%%s%s%s%c", flags, widthText, precisionText,
                c->letter);
  return SVC_OK;
}

// The next "%" that starts a conversion at or after `at`; null when there is none. "%%"
// starts none.
const char* NextConversion(const char* at) {
  while ((at = std::strchr(at, '%')) != nullptr) {
    if (at[1] != '%') return at;
    at += 2;
  }
  return nullptr;
}

struct Line {
  char* text;
  uint32_t used;
  void Append(const char* part, size_t length) {
    const size_t room = kLineBytes - 1 - used;
    if (length > room) length = room;
    std::memcpy(text + used, part, length);
    used += static_cast<uint32_t>(length);
    text[used] = '\0';
  }
  // Literal text of the format: "%%" is one "%".
  void AppendLiteral(const char* from, const char* to) {
    while (from < to) {
      const char* percent = static_cast<const char*>(std::memchr(from, '%', to - from));
      if (percent == nullptr) return Append(from, to - from);
      Append(from, percent - from + 1);
      from = percent + (percent + 1 < to && percent[1] == '%' ? 2 : 1);
    }
  }
};

uint32_t ArgumentKind(_tagSCR_CONTEXT* context, uint32_t index, uint32_t* kind) {
  uint32_t type = 0;
  const uint32_t status = SeGetParameterType(context, index, &type);
  if (status != SVC_OK) return status;
  if (type == SCR_DATA_NUMBER || type == SCR_DATA_ERROR) {
    *kind = KIND_NUMBER;
  } else if (type == SCR_DATA_STRING) {
    *kind = KIND_STRING;
  } else {
    return SCR_WRONG_TYPE;
  }
  return SVC_OK;
}

// Formats one conversion with argument `index` into the work buffer; a number conversion takes
// a text as "%s" and a text conversion a number as signed decimal.
uint32_t FormatConversion(_tagSCR_CONTEXT* context, uint32_t index, const Conversion& c,
                          char* work) {
  uint32_t kind = 0;
  uint32_t status = ArgumentKind(context, index, &kind);
  if (status != SVC_OK) return status;
  const bool textConversion = c.letter == 's';
  if (kind == KIND_STRING) {
    const char* text = nullptr;
    status = Text(context, index, &text);
    if (status != SVC_OK) return status;
    std::snprintf(work, kLineBytes, textConversion ? c.conversion : "%s", text);
    return SVC_OK;
  }
  int32_t number = 0;
  status = Number(context, index, &number);
  if (status != SVC_OK) return status;
  if (textConversion) {
    std::snprintf(work, kLineBytes, "%d", number);
  } else if (c.letter == 'd' || c.letter == 'i') {
    std::snprintf(work, kLineBytes, c.conversion, number);
  } else {
    std::snprintf(work, kLineBytes, c.conversion, static_cast<uint32_t>(number));
  }
  return SVC_OK;
}

uint32_t BuildLine(_tagSCR_CONTEXT* context, StmObject* self, const char* format, Line* line) {
  const uint32_t arguments = ArgumentCount(context);
  const char* conversion = NextConversion(format);
  if (conversion == nullptr || arguments < 2) {
    line->Append(format, std::strlen(format));
    return SVC_OK;
  }
  const char* pieceStart = format;
  for (uint32_t index = 1; index < arguments && conversion != nullptr; ++index) {
    Conversion c{};
    uint32_t status = ParseConversion(conversion, &c);
    if (status == SVC_OK) status = FormatConversion(context, index, c, self->work);
    if (status != SVC_OK) return status;
    const char* next = NextConversion(c.end);
    const char* pieceEnd = next != nullptr ? next : format + std::strlen(format);
    line->AppendLiteral(pieceStart, c.start);
    line->Append(self->work, std::strlen(self->work));
    line->AppendLiteral(c.end, pieceEnd);
    pieceStart = pieceEnd;
    conversion = next;
  }
  return SVC_OK;
}

uint32_t StmFormatLine(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  if (ArgumentCount(context) == 0) return SVC_BAD_ARGUMENT;
  const char* format = nullptr;
  uint32_t status = Text(context, 0, &format);
  if (status != SVC_OK) return status;
  char* buffer = nullptr;
  status = SeGetStringResultBuffer(context, kLineBytes, &buffer);
  if (status != SVC_OK) return status;
  buffer[0] = '\0';
  Line line{buffer, 0};
  status = BuildLine(context, self, format, &line);
  if (status != SVC_OK) return status;
  return SvcStreamLineEx(self->stream, 0, self->section, buffer);
}

uint32_t StmFormatAttributes(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t attributes = 0;
  uint32_t status = Number(context, 0, &attributes);
  if (status != SVC_OK) return status;
  char* buffer = nullptr;
  status = SeGetStringResultBuffer(context, kAttributeBytes, &buffer);
  if (status != SVC_OK) return status;
  buffer[0] = '\0';
  return EntFormatFilterAttribute(static_cast<uint32_t>(attributes), kAttributeBytes, buffer);
}

// ---- Label and value lines ----

uint32_t StmDateString(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  if (ArgumentCount(context) < 2) return SVC_BAD_ARGUMENT;
  int32_t time = 0;
  const char* text = nullptr;
  uint32_t status = Number(context, 0, &time);
  if (status == SVC_OK) status = Text(context, 1, &text);
  if (status != SVC_OK) return status;
  return SvcStreamDateString(self->stream, self->section, text, DATETIME_SHORT,
                             static_cast<uint32_t>(time));
}

uint32_t StmStringDate(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  if (ArgumentCount(context) < 2) return SVC_BAD_ARGUMENT;
  const char* text = nullptr;
  int32_t time = 0;
  uint32_t status = Text(context, 0, &text);
  if (status == SVC_OK) status = Number(context, 1, &time);
  if (status != SVC_OK) return status;
  return SvcStreamStringDate(self->stream, self->section, text, DATETIME_SHORT,
                             static_cast<uint32_t>(time));
}

uint32_t StmStringString(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const char* text = nullptr;
  const char* value = nullptr;
  uint32_t status = Text(context, 0, &text);
  if (status == SVC_OK) status = Text(context, 1, &value);
  if (status != SVC_OK) return status;
  return SvcStreamStringString(self->stream, self->section, text, value);
}

uint32_t StmStringNumber(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  const char* text = nullptr;
  int32_t value = 0;
  uint32_t status = Text(context, 0, &text);
  if (status == SVC_OK) status = Number(context, 1, &value);
  if (status != SVC_OK) return status;
  return SvcStreamStringNumber(self->stream, self->section, text, value);
}

uint32_t StmStringSize(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  StmObject* self = Self(variants);
  if (self->stream == 0 || self->section[0] == '\0') return SCR_NOT_IN_MAP;
  const char* text = nullptr;
  int32_t low = 0;
  int32_t high = 0;
  uint32_t status = Text(context, 0, &text);
  if (status == SVC_OK) status = Number(context, 1, &low);
  if (status == SVC_OK && ArgumentCount(context) > 2) status = Number(context, 2, &high);
  if (status != SVC_OK) return status;
  const uint64_t size =
      static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
  return SvcStreamStringSize(self->stream, self->section, text, size);
}

uint32_t StmBlankLine(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (ArgumentCount(context) != 0) return SVC_BAD_ARGUMENT;
  StmObject* self = Self(variants);
  return SvcStreamBlank(self->stream, self->section);
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

_tagSCR_MEMBER g_stmClassMembers[] = {
    SeClassMethod("use", kErr, SeArguments(N), 0, 1, StmUse),
    SeClassMethod("headerBegin", kErr, SeArguments(S, S), 0, 2, StmHeaderBegin),
    SeClassMethod("headerEnd", kErr, 0, 0, 1, StmHeaderEnd, SCR_MEMBER_UNCHECKED),
    SeClassMethod("subsectionHeading", kErr, SeArguments(S), 0, 1, StmSubsectionHeading),
    SeClassMethod("sectionBegin", kErr, SeArguments(S), 0, 1, StmSectionBegin),
    SeClassMethod("sectionEnd", kErr, SeArguments(S), 0, 1, StmSectionEnd),
    SeClassMethod("formatLine", kErr, 0, 0, 10, StmFormatLine, SCR_MEMBER_UNCHECKED),
    SeClassMethod("formatAttributes", SCR_MEMBER_CLASS_STRING, SeArguments(N), 1, 1,
                  StmFormatAttributes),
    SeClassMethod("dateString", kErr, SeArguments(N, S), 0, 2, StmDateString),
    SeClassMethod("stringDate", kErr, SeArguments(S, N), 0, 2, StmStringDate),
    SeClassMethod("stringString", kErr, SeArguments(S, S), 2, 2, StmStringString),
    SeClassMethod("stringNumber", kErr, SeArguments(S, N), 2, 2, StmStringNumber),
    SeClassMethod("stringSize", kErr, SeArguments(S, N, N), 2, 3, StmStringSize),
    SeClassMethod("blankLine", kErr, 0, 0, 1, StmBlankLine, SCR_MEMBER_UNCHECKED),
    {},
};

_tagSCR_CLASS g_stmClass = {{}, "stmObj", StmClass, nullptr, {}};

}  // namespace

uint32_t PrvStm_Init(void) {
  return SeRegisterClass(&g_stmClass, g_stmClassMembers);
}

uint32_t PrvStm_Deinit(void) {
  return SeDeregisterClass(&g_stmClass);
}
