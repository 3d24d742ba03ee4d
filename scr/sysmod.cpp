// The system module "sys" that every script can call: placeholder formatting to the console
// and the trace, text functions that count characters, time and date, message catalogs and
// error texts, shell commands, the run parameters of the context and the kernel managers a
// script starts for itself. Its table also carries the constants the other host classes take.
#include <cstring>

#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrcontext_int.h"
#include "layers_int.h"
#include "scrhost_int.h"
#include "scrregistry_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/kernel.h"
#include "sup/language.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/register.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

constexpr char kDataTag[] = "Sup: SYS Module Data";
constexpr char kWorkTag[] = "Sup: Script String";
constexpr uint32_t kFormatBytes = 16384;
constexpr uint32_t kTimeBytes = 512;
constexpr uint32_t kSizeBytes = 1024;
constexpr uint32_t kLanguageBytes = 4;
constexpr uint32_t kDescriptionBytes = 16384;
constexpr uint32_t kNumberBytes = 16;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kManagerBits = 32;
constexpr uint32_t kNameColumn = 78;

// Per-context data: the debug flag, and the kernel managers this context's "sysInit" started
// and has not stopped, which the end of its run stops.
struct SysData {
  uint32_t debug;
  uint32_t initialised;
};

SysData* Data(void* moduleData) {
  _tagVariant* slot = static_cast<_tagVariant*>(moduleData);
  return slot->type == SVC_VT_POINTER ? static_cast<SysData*>(slot->value.pointer) : nullptr;
}

uint32_t EndRun(SysData* data) {
  for (uint32_t type = kManagerBits; type-- > 0;) {
    if ((data->initialised & (1u << type)) != 0) SUP_IGNORE_STATUS(PrvStopManagerBits(1u << type));
  }
  return SvcReleaseMemory(data);
}

uint32_t SysSession(_tagSCR_CONTEXT*, uint32_t command, void* moduleData) {
  _tagVariant* slot = static_cast<_tagVariant*>(moduleData);
  if (command == SCR_SESSION_FIRST_USE) {
    void* block = nullptr;
    const uint32_t status = SvcAllocateMemory(sizeof(SysData), 0, kDataTag, &block);
    if (status != SVC_OK) return status;
    std::memset(slot, 0, sizeof *slot);
    slot->type = SVC_VT_POINTER;
    slot->value.pointer = block;
    return SVC_OK;
  }
  if (command == SCR_SESSION_END_OF_RUN) {
    SysData* data = Data(moduleData);
    std::memset(slot, 0, sizeof *slot);
    return data != nullptr ? EndRun(data) : SVC_OK;
  }
  return SVC_NOT_HANDLED;
}

uint32_t Count(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

int32_t NumberOr(_tagSCR_CONTEXT* context, uint32_t index, int32_t fallback) {
  int32_t value = fallback;
  if (index < Count(context)) SUP_IGNORE_STATUS(SeGetNumberParameter(context, index, &value));
  return value;
}

// ---- Placeholder formatting ----

// The output with room for kFormatBytes - 1 bytes and the terminator.
struct Output {
  char* text;
  uint32_t used;
  bool Full() const { return used >= kFormatBytes - 1; }
  void Append(const char* part, size_t length) {
    const size_t room = kFormatBytes - 1 - used;
    if (length > room) length = room;
    std::memcpy(text + used, part, length);
    used += static_cast<uint32_t>(length);
    text[used] = '\0';
  }
};

// Macros are expanded in the format's own text only: a run of it between placeholders is
// expanded on its own, so no argument's value is ever expanded.
uint32_t AppendExpanded(Output* out, const char* run, size_t length, char* work) {
  if (length == 0) return SVC_OK;
  if (length > kFormatBytes - 1) length = kFormatBytes - 1;
  std::memcpy(work, run, length);
  work[length] = '\0';
  const uint32_t status = SvcExpandString(kFormatBytes, work);
  if (status != SVC_OK) return status;
  out->Append(work, std::strlen(work));
  return SVC_OK;
}

uint32_t AppendArgument(_tagSCR_CONTEXT* context, uint32_t index, Output* out) {
  if (index >= Count(context)) return SVC_OK;
  uint32_t type = 0;
  uint32_t status = SeGetParameterType(context, index, &type);
  if (status != SVC_OK) return status;
  if (type == SCR_DATA_NUMBER || type == SCR_DATA_ERROR) {
    int32_t value = 0;
    status = SeGetNumberParameter(context, index, &value);
    if (status != SVC_OK) return status;
    char number[kNumberBytes];
    Txtsnprintf(number, sizeof number, "%i", value);
    out->Append(number, std::strlen(number));
  } else if (type == SCR_DATA_STRING) {
    const char* text = nullptr;
    status = SeGetStringParameter(context, index, &text);
    if (status != SVC_OK) return status;
    out->Append(text, std::strlen(text));
  }
  return SVC_OK;
}

uint32_t FormatInto(_tagSCR_CONTEXT* context, uint32_t formatIndex, const char* format, char* work,
                    Output* out) {
  const char* run = format;
  const char* at = format;
  while (*at != '\0' && !out->Full()) {
    const bool dollars = at[0] == '$' && at[1] == '$';
    const bool placeholder = at[0] == '$' && at[1] >= '1' && at[1] <= '9';
    if (!dollars && !placeholder) {
      ++at;
      continue;
    }
    uint32_t status = AppendExpanded(out, run, static_cast<size_t>(at - run), work);
    if (status == SVC_OK) {
      status = dollars
                   ? (out->Append("$", 1), SVC_OK)
                   : AppendArgument(context, formatIndex + static_cast<uint32_t>(at[1] - '0'), out);
    }
    if (status != SVC_OK) return status;
    at += 2;
    run = at;
  }
  return out->Full() ? SVC_OK : AppendExpanded(out, run, static_cast<size_t>(at - run), work);
}

// Formats into the call's string result; *text is the result, empty on failure.
uint32_t Format(_tagSCR_CONTEXT* context, uint32_t formatIndex, const char** text) {
  char* buffer = nullptr;
  uint32_t status = SeGetStringResultBuffer(context, kFormatBytes, &buffer);
  if (status != SVC_OK) return status;
  buffer[0] = '\0';
  *text = buffer;
  const char* format = nullptr;
  status = SeGetStringParameter(context, formatIndex, &format);
  if (status != SVC_OK) return status;
  void* work = nullptr;
  status = SvcAllocateMemory(kFormatBytes, 0, kWorkTag, &work);
  if (status != SVC_OK) return status;
  Output out{buffer, 0};
  status = FormatInto(context, formatIndex, format, static_cast<char*>(work), &out);
  SUP_IGNORE_STATUS(SvcReleaseMemory(work));
  if (status != SVC_OK) buffer[0] = '\0';
  return status;
}

uint32_t Characters(const char* text) {
  uint32_t count = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if ((static_cast<unsigned char>(*at) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The byte offset of character index `index` (the text's end when it has fewer).
const char* AtCharacter(const char* text, uint32_t index) {
  const char* at = text;
  while (*at != '\0') {
    if ((static_cast<unsigned char>(*at) & 0xC0) != 0x80) {
      if (index == 0) return at;
      --index;
    }
    ++at;
  }
  return at;
}

uint32_t Echo(_tagSCR_CONTEXT* context, bool newLine) {
  const char* text = nullptr;
  if (Format(context, 0, &text) != SVC_OK) return SeSetNumberResult(context, 0);
  Txtprintf("%s", text);
  if (newLine) Txtprintf("\r\n");
  return SeSetNumberResult(context, static_cast<int32_t>(Characters(text)));
}

// ---- Members ----

uint32_t ManagerType(_tagSCR_CONTEXT* context, uint32_t* type) {
  int32_t value = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &value);
  if (status != SVC_OK) return status;
  if (value < 0 || value >= static_cast<int32_t>(kManagerBits)) return SVC_BAD_ARGUMENT;
  *type = static_cast<uint32_t>(value);
  return SVC_OK;
}

uint32_t SysInit(_tagSCR_CONTEXT* context, void* moduleData) {
  SysData* data = Data(moduleData);
  uint32_t type = 0;
  uint32_t status = ManagerType(context, &type);
  if (status != SVC_OK || data == nullptr) return status != SVC_OK ? status : SVC_BAD_ARGUMENT;
  status = PrvStartManagerBits(1u << type);
  if (status == SVC_OK) data->initialised |= 1u << type;
  return status;
}

// A context stops only what it started: a script could otherwise stop its host's managers.
uint32_t SysDeinit(_tagSCR_CONTEXT* context, void* moduleData) {
  SysData* data = Data(moduleData);
  uint32_t type = 0;
  uint32_t status = ManagerType(context, &type);
  if (status != SVC_OK) return status;
  if (data == nullptr || (data->initialised & (1u << type)) == 0) return SVC_BAD_ARGUMENT;
  data->initialised &= ~(1u << type);
  return PrvStopManagerBits(1u << type);
}

uint32_t SysFormat(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  SUP_IGNORE_STATUS(Format(context, 0, &text));
  return SVC_OK;
}

uint32_t SysLogEnable(_tagSCR_CONTEXT* context, void*) {
  int32_t traceClass = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &traceClass);
  if (status != SVC_OK) return status;
  const TRACE_MESSAGE id = static_cast<TRACE_MESSAGE>(traceClass);
  const int32_t before = SvcIsMessageEnabled(id) != 0 ? 1 : 0;
  if (Count(context) > 1) {
    if (NumberOr(context, 1, 0) != 0) {
      SUP_IGNORE_STATUS(SvcEnableMessage(id));
    } else {
      SUP_IGNORE_STATUS(SvcDisableMessage(id));
    }
  }
  return SeSetNumberResult(context, before);
}

uint32_t SysLog(_tagSCR_CONTEXT* context, void*) {
  int32_t traceClass = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &traceClass);
  if (status != SVC_OK) return status;
  const TRACE_MESSAGE id = static_cast<TRACE_MESSAGE>(traceClass);
  if (SvcIsMessageEnabled(id) == 0) return SVC_OK;
  const char* text = nullptr;
  status = Format(context, 1, &text);
  if (status != SVC_OK) return status;
  Msg(id, "%s", text);
  return SVC_OK;
}

uint32_t SysEcho(_tagSCR_CONTEXT* context, void*) {
  return Echo(context, false);
}

uint32_t SysEchoNl(_tagSCR_CONTEXT* context, void*) {
  return Echo(context, true);
}

uint32_t SysDebugEnable(_tagSCR_CONTEXT* context, void* moduleData) {
  SysData* data = Data(moduleData);
  int32_t on = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &on);
  if (status != SVC_OK || data == nullptr) return status != SVC_OK ? status : SVC_BAD_ARGUMENT;
  const int32_t before = static_cast<int32_t>(data->debug);
  data->debug = static_cast<uint32_t>(on);
  return SeSetNumberResult(context, before);
}

uint32_t SysDebugOut(_tagSCR_CONTEXT* context, void* moduleData) {
  SysData* data = Data(moduleData);
  if (data == nullptr || data->debug == 0) return SeSetNumberResult(context, 0);
  return Echo(context, true);
}

const char* ResultKind(uint32_t type) {
  switch (type) {
    case SCR_MEMBER_MODULE_NUMBER:
      return "num";
    case SCR_MEMBER_MODULE_STRING:
      return "str";
    case SCR_MEMBER_MODULE_OBJECT:
      return "obj";
    default:
      return nullptr;
  }
}

void ListFunction(const _tagSCR_MEMBER* member, const char* kind) {
  static constexpr const char* kTypes[] = {"num", "str", "err", "obj"};
  char line[kSizeBytes];
  Output out{line, 0};
  line[0] = '\0';
  auto put = [&out](const char* text) { out.Append(text, std::strlen(text)); };
  put(kind);
  put(" ");
  if (member->moduleName != nullptr && member->moduleName[0] != '\0') {
    put(member->moduleName);
    put("::");
  }
  put(member->name);
  put("(");
  const uint32_t maximum = member->maximumArguments < 16 ? member->maximumArguments : 16;
  for (uint32_t i = 0; i < maximum; ++i) {
    const bool optional = i >= member->minimumArguments;
    if (optional) put("[");
    if (i > 0) put(",");
    put(kTypes[(member->argumentTypes >> (2 * i)) & 3]);
    if (optional) put("]");
  }
  put(");\n");
  Txtprintf("%s", line);
}

uint32_t SysFunctions(_tagSCR_CONTEXT*, void*) {
  char rule[kNameColumn + 1];
  std::memset(rule, '-', kNameColumn);
  rule[kNameColumn] = '\0';
  Txtprintf("Functions\n%s\n", rule);
  for (SVC_LIST_ITEM* item = PrvGetModuleMemberList()->first; item != nullptr; item = item->next) {
    const auto* member = reinterpret_cast<const _tagSCR_MEMBER*>(item);
    const char* kind = ResultKind(member->type);
    if (kind != nullptr) ListFunction(member, kind);
  }
  Txtprintf("\n");
  return SVC_OK;
}

uint32_t SysDelay(_tagSCR_CONTEXT* context, void*) {
  int32_t ms = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &ms);
  if (status != SVC_OK || ms <= 0) return status;
  return SvcDelay(static_cast<uint32_t>(ms));
}

uint32_t SysBit(_tagSCR_CONTEXT* context, void*) {
  int32_t n = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &n);
  if (status != SVC_OK) return status;
  const uint32_t bit = n >= 0 && n < static_cast<int32_t>(kManagerBits) ? 1u << n : 0;
  return SeSetNumberResult(context, static_cast<int32_t>(bit));
}

uint32_t Now() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  return now;
}

uint32_t TimeOr(_tagSCR_CONTEXT* context, uint32_t index) {
  if (index >= Count(context)) return Now();
  return static_cast<uint32_t>(NumberOr(context, index, 0));
}

uint32_t SysNow(_tagSCR_CONTEXT* context, void*) {
  return SeSetNumberResult(context, static_cast<int32_t>(Now()));
}

uint32_t SysFormatTime(_tagSCR_CONTEXT* context, void*) {
  const uint32_t time = TimeOr(context, 0);
  const uint32_t kind =
      Count(context) > 1 ? static_cast<uint32_t>(NumberOr(context, 1, 1)) : DATETIME_SHORT;
  char* buffer = nullptr;
  uint32_t status = SeGetStringResultBuffer(context, kTimeBytes, &buffer);
  if (status != SVC_OK) return status;
  buffer[0] = '\0';
  return SvcGetDateTimeString(time, kind, kTimeBytes, buffer);
}

uint32_t WeekDay(uint32_t time, uint32_t* day) {
  _tagSYSDATETIME fields{};
  const uint32_t status = SvcConvertToLocalTime(time, &fields);
  if (status == SVC_OK) *day = fields.dayOfWeek;
  return status;
}

uint32_t SysDayOfWeek(_tagSCR_CONTEXT* context, void*) {
  uint32_t day = 0;
  const uint32_t status = WeekDay(TimeOr(context, 0), &day);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(day));
}

uint32_t SysOsVersion(_tagSCR_CONTEXT* context, void*) {
  const uint32_t version = SvcGetOSMajorVersion() << 8 | SvcGetOSMinorVersion();
  return SeSetNumberResult(context, static_cast<int32_t>(version));
}

uint32_t SysNextMonday(_tagSCR_CONTEXT* context, void*) {
  // Days to add by weekday, Sunday first.
  static constexpr uint32_t kDays[] = {1, 7, 6, 5, 4, 3, 2};
  const uint32_t time = TimeOr(context, 0);
  uint32_t day = 0;
  const uint32_t status = WeekDay(time, &day);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(time + kDays[day % 7] * kSecondsPerDay));
}

uint32_t SysFormatSize(_tagSCR_CONTEXT* context, void*) {
  SVC_QWORD size{};
  size.low = static_cast<uint32_t>(NumberOr(context, 0, 0));
  size.high = static_cast<uint32_t>(NumberOr(context, 1, 0));
  char* buffer = nullptr;
  uint32_t status = SeGetStringResultBuffer(context, kSizeBytes, &buffer);
  if (status != SVC_OK) return status;
  if (SvcGetSizeStringFromQword(&size, kSizeBytes, buffer) != SVC_OK) buffer[0] = '\0';
  return SVC_OK;
}

uint32_t SysRegistrationStatus(_tagSCR_CONTEXT* context, void*) {
  uint32_t state = 0;
  if (SvcGetRegistrationStatus(&state, 0, nullptr) != SVC_OK) state = 0;
  return SeSetNumberResult(context, static_cast<int32_t>(state));
}

uint32_t SysShellCommand(_tagSCR_CONTEXT* context, void*) {
  const char* command = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &command);
  if (status != SVC_OK) return status;
  const auto wait = static_cast<uint32_t>(NumberOr(context, 1, 1));
  const auto window = static_cast<uint32_t>(NumberOr(context, 2, 1));
  const uint32_t result = SvcExecuteShellCommandEx(command, wait, window);
  status = SeSetNumberResult(context, static_cast<int32_t>(result));
  return result != SVC_OK ? result : status;
}

// A catalog is named plainly, never as a path that could lead elsewhere.
bool PlainName(const char* name) {
  return name[0] != '\0' && std::strpbrk(name, "/\\") == nullptr &&
         std::strstr(name, "..") == nullptr;
}

uint32_t SysLoadMessage(_tagSCR_CONTEXT* context, void*) {
  int32_t group = 0;
  const char* name = nullptr;
  uint32_t status = SeGetNumberParameter(context, 0, &group);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &name);
  if (status != SVC_OK) return status;
  if (!PlainName(name)) return SVC_BAD_ARGUMENT;
  return SvcLoadMessage(static_cast<uint32_t>(group), name);
}

uint32_t SysUnloadMessage(_tagSCR_CONTEXT* context, void*) {
  int32_t group = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &group);
  return status != SVC_OK ? status : SvcUnloadMessage(static_cast<uint32_t>(group));
}

uint32_t SysMessage(_tagSCR_CONTEXT* context, void*) {
  int32_t id = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  const char* text = SvcGetMessagePtr(static_cast<uint32_t>(id));
  return SeSetStringResult(context, text != nullptr ? text : "");
}

uint32_t SysErrorMessage(_tagSCR_CONTEXT* context, void*) {
  int32_t code = 0;
  const uint32_t status = SeGetErrorParameter(context, 0, &code);
  if (status != SVC_OK) return status;
  const char* text = SvcGetErrorMessage(static_cast<uint32_t>(code));
  return SeSetStringResult(context, text != nullptr ? text : "");
}

uint32_t SysErrorDescription(_tagSCR_CONTEXT* context, void*) {
  int32_t code = 0;
  uint32_t status = SeGetErrorParameter(context, 0, &code);
  if (status != SVC_OK) return status;
  char* buffer = nullptr;
  status = SeGetStringResultBuffer(context, kDescriptionBytes, &buffer);
  if (status != SVC_OK) return status;
  buffer[0] = '\0';
  SvcGetErrorDescription(static_cast<uint32_t>(code), kDescriptionBytes, buffer);
  return SVC_OK;
}

uint32_t SysSetLanguage(_tagSCR_CONTEXT* context, void*) {
  const char* name = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &name);
  return status != SVC_OK ? status : SvcSetLanguage(name);
}

uint32_t SysGetLanguage(_tagSCR_CONTEXT* context, void*) {
  char name[kLanguageBytes] = {};
  const uint32_t status = SvcGetLanguage(sizeof name, name);
  if (status != SVC_OK) return status;
  return SeSetStringResult(context, name);
}

uint32_t SysVal(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status != SVC_OK) return status;
  while (*text == ' ' || *text == '\t') ++text;
  uint32_t value = 0;
  SUP_IGNORE_STATUS(SvcParseDword(text, &value));
  return SeSetNumberResult(context, static_cast<int32_t>(value));
}

uint32_t SysStr(_tagSCR_CONTEXT* context, void*) {
  int32_t n = 0;
  const uint32_t status = SeGetNumberParameter(context, 0, &n);
  if (status != SVC_OK) return status;
  char text[kNumberBytes];
  Txtsnprintf(text, sizeof text, "%i", n);
  return SeSetStringResult(context, text);
}

uint32_t SysLen(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  const uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(Characters(text)));
}

// Sets the string result to `length` bytes from `from`; the source is a parameter, apart from
// the result's buffer.
uint32_t SetPart(_tagSCR_CONTEXT* context, const char* from, size_t length) {
  char* buffer = nullptr;
  const uint32_t status =
      SeGetStringResultBuffer(context, static_cast<uint32_t>(length + 1), &buffer);
  if (status != SVC_OK) return status;
  std::memcpy(buffer, from, length);
  buffer[length] = '\0';
  return SVC_OK;
}

// Text and count of the text members; a negative count or start gives the empty text.
uint32_t TextAndNumber(_tagSCR_CONTEXT* context, const char** text, int32_t* n) {
  uint32_t status = SeGetStringParameter(context, 0, text);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 1, n);
  return status;
}

uint32_t SysLeftStr(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  int32_t n = 0;
  const uint32_t status = TextAndNumber(context, &text, &n);
  if (status != SVC_OK) return status;
  if (n < 0) return SetPart(context, text, 0);
  return SetPart(context, text, AtCharacter(text, static_cast<uint32_t>(n)) - text);
}

uint32_t SysRightStr(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  int32_t n = 0;
  const uint32_t status = TextAndNumber(context, &text, &n);
  if (status != SVC_OK) return status;
  if (n < 0) return SetPart(context, text, 0);
  const uint32_t length = Characters(text);
  const uint32_t skip = static_cast<uint32_t>(n) >= length ? 0 : length - static_cast<uint32_t>(n);
  const char* from = AtCharacter(text, skip);
  return SetPart(context, from, std::strlen(from));
}

uint32_t SysMidStr(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  int32_t start = 0;
  int32_t n = 0;
  uint32_t status = TextAndNumber(context, &text, &start);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &n);
  if (status != SVC_OK) return status;
  if (start < 0 || n < 0) return SetPart(context, text, 0);
  const char* from = AtCharacter(text, static_cast<uint32_t>(start));
  return SetPart(context, from, AtCharacter(from, static_cast<uint32_t>(n)) - from);
}

uint32_t SysInStr(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  const char* part = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &part);
  if (status != SVC_OK) return status;
  const char* found = std::strstr(text, part);
  if (found == nullptr) return SeSetNumberResult(context, -1);
  const size_t before = static_cast<size_t>(found - text);
  uint32_t index = 0;
  for (size_t i = 0; i < before; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++index;
  }
  return SeSetNumberResult(context, static_cast<int32_t>(index));
}

uint32_t SysExpand(_tagSCR_CONTEXT* context, void*) {
  const char* text = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &text);
  if (status != SVC_OK) return status;
  char* buffer = nullptr;
  status = SeGetStringResultBuffer(context, kFormatBytes, &buffer);
  if (status != SVC_OK) return status;
  Output out{buffer, 0};
  buffer[0] = '\0';
  out.Append(text, std::strlen(text));
  return SvcExpandString(kFormatBytes, buffer);
}

uint32_t SysGetScriptParameter(_tagSCR_CONTEXT* context, void*) {
  if (context->runParameterCount == 0) return SVC_NOT_FOUND;
  if (Count(context) == 0) return SVC_BAD_ARGUMENT;
  int32_t index = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &index);
  if (status != SVC_OK) return status;
  if (index < 0) return SVC_BAD_ARGUMENT;
  const _tagVariant* parameter = nullptr;
  status = PrvGetRunParameter(context, static_cast<uint32_t>(index), &parameter);
  if (status != SVC_OK) return status;
  if (parameter->type == SVC_VT_NUMBER) {
    char text[kNumberBytes];
    Txtsnprintf(text, sizeof text, "%i", parameter->value.i32);
    return SeSetStringResult(context, text);
  }
  if (parameter->type == SVC_VT_PUTF8 && parameter->value.text != nullptr) {
    return SeSetStringResult(context, parameter->value.text);
  }
  return SVC_BAD_ARGUMENT;
}

uint32_t SysScriptParameterCount(_tagSCR_CONTEXT* context, void*) {
  if (context->runParameterCount == 0) return SVC_NOT_FOUND;
  return SeSetNumberResult(context, static_cast<int32_t>(context->runParameterCount));
}

// ---- The member table ----

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t E = SCR_ARGUMENT_ERROR;

constexpr uint32_t Args(uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  return a | b << 2 | c << 4;
}

constexpr _tagSCR_MEMBER Constant(const char* name, uint32_t value,
                                  uint32_t type = SCR_MEMBER_NUMBER_CONSTANT) {
  _tagSCR_MEMBER member{};
  member.type = type;
  member.flags = SCR_MEMBER_OF_MODULE;
  member.name = name;
  member.value = value;
  return member;
}

constexpr _tagSCR_MEMBER Status(const char* name, uint32_t value) {
  return Constant(name, value, SCR_MEMBER_ERROR_CONSTANT);
}

constexpr _tagSCR_MEMBER Function(const char* name, uint32_t result, uint32_t types,
                                  uint32_t minimum, uint32_t maximum, SCR_FUNCTION_HANDLER handler,
                                  uint32_t flags = 0) {
  _tagSCR_MEMBER member{};
  member.type = result;
  member.flags = SCR_MEMBER_OF_MODULE | flags;
  member.name = name;
  member.argumentTypes = types;
  member.minimumArguments = minimum;
  member.maximumArguments = maximum;
  member.handler.function = handler;
  return member;
}

constexpr uint32_t kNum = SCR_MEMBER_MODULE_NUMBER;
constexpr uint32_t kStr = SCR_MEMBER_MODULE_STRING;
constexpr uint32_t kErr = SCR_MEMBER_MODULE_ERROR;
constexpr uint32_t kAny = SCR_MEMBER_UNCHECKED;

_tagSCR_MEMBER g_sysExterns[] = {
    Status("SBERR_OPERATOR_CANCEL", 66),
    Status("SBERR_OPERATOR_PREVIOUS", 118),
    Status("SBERR_NO_ERROR", 0),
    Status("SBERR_END", 2),
    Status("DBERR_SKIP_CHILDREN", 1399),
    Status("SBERR_NOT_FOUND", 64),
    Status("SBERR_SERVICE_STOP", 109),
    Status("INSERR_UPGRADE_CANCELLED", 7004),
    Status("INSERR_CANNOT_LOCATE_INSTALLED_PRODUCT", 7001),
    Status("INSERR_EXISTING_INSTALLATION_DETECTED", 7003),
    Status("INSERR_OLD_PRODUCT_DETECTED", 7005),
    Status("INSERR_INVALID_DST_PATH", 7007),
    Status("INSERR_MASTER_SERVER_ON_NETWARE_NOT_SUPPORTED", 7008),
    Constant("DM_INSTALL", 4),
    Constant("REGSTATUS_NOT_REGISTERED", 0),
    Constant("REGSTATUS_REGISTERING", 2),
    Constant("REGSTATUS_REGISTERED", 3),
    Constant("TRUE", 1),
    Constant("FALSE", 0),
    Constant("INIT_TYPE_BASIC", 0),
    Constant("INIT_TYPE_SYSTEM", 1),
    Constant("INIT_TYPE_CONNECTION", 2),
    Constant("INIT_TYPE_TRANSPORT", 3),
    Constant("INIT_TYPE_SERVICE", 4),
    Constant("INIT_TYPE_RECORD", 5),
    Constant("INIT_TYPE_DRIVER", 17),
    Constant("INIT_TYPE_REGISTRAR", 19),
    Constant("INIT_TYPE_RECOVERY", 20),
    Constant("INIT_TYPE_USER", 28),
    Constant("INIT_TYPE_SVCDRV", 29),
    Constant("INIT_TYPE_INSTALL", 30),
    Constant("LC_ABSOLUTE", 0),
    Constant("LC_MFG_ROOT", 1),
    Constant("LC_APP_ROOT", 2),
    Constant("LC_ROOT", 3),
    Constant("LC_RESOURCE", 4),
    Constant("LC_CONFIG", 6),
    Constant("LC_LOG", 7),
    Constant("LC_HELP", 25),
    Constant("LC_DATABASE", 9),
    Constant("LC_VIRTUAL_DEVICES", 10),
    Constant("LC_SCRIPTS", 11),
    Constant("LC_OSBASE", 12),
    Constant("LC_OSSYSTEM", 13),
    Constant("LC_OSSYSTEM32", 14),
    Constant("LC_OSDRIVERS", 15),
    Constant("LC_INSTALL_FROM", 16),
    Constant("LC_INSTALL_TO", 17),
    Constant("LC_USER_BASE", 32),
    Constant("IO_READ", 0x1),
    Constant("IO_WRITE", 0x2),
    Constant("IO_SHARE_READ", 0x4),
    Constant("IO_SHARE_WRITE", 0x8),
    Constant("IO_SHARE_COMPAT", 0x10),
    Constant("IO_CREATE", 0x20),
    Constant("IO_TRUNCATE", 0x40),
    Constant("IO_TEMP", 0x80),
    Constant("IO_READ_WRITE", 0x803),
    Constant("IO_SHARE_ALL", 0xC),
    Constant("IO_NEW", 0x86F),
    Constant("IO_OPEN", 0x80F),
    Constant("DATE_TIME_FORMAT_LONG", 0),
    Constant("DATE_TIME_FORMAT_SHORT", 1),
    Constant("DATE_TIME_FORMAT_FIXED", 2),
    Constant("DATE_FORMAT_LONG", 3),
    Constant("DATE_FORMAT_SHORT", 4),
    Constant("DATE_FORMAT_FIXED", 5),
    Constant("TIME_FORMAT_LONG", 6),
    Constant("TIME_FORMAT_SHORT", 7),
    Constant("TIME_FORMAT_FIXED", 8),
    Constant("DATE_FORMAT_INPUT", 5),
    Constant("TIME_FORMAT_INPUT", 8),
    Constant("DATE_FORMAT_DEFAULT", 4),
    Constant("TIME_FORMAT_DEFAULT", 7),
    Constant("DATE_TIME_FORMAT_DEFAULT", 1),
    Constant("OC_CNT_DRV_MACHINE", 1027),
    Constant("OC_CNT_PHY_LOADER", 592),
    Constant("OC_OBJ_PHY_TAPE", 593),
    Constant("OC_OBJ_PHY_OPTICAL", 594),
    Constant("OC_CNT_VIR_LOADER", 608),
    Constant("OC_OBJ_VIR_TAPE", 609),
    Constant("OC_OBJ_PHY_REMOVABLE", 598),
    Constant("OC_OBJ_MEDIA", 865),
    Constant("FS_SERVER", 1),
    Constant("FS_WORKSTATION", 2),
    Constant("CMD_WINDOW_HIDDEN", 0),
    Constant("CMD_WINDOW_DEFAULT", 1),
    Constant("CMD_WINDOW_NORMAL", 2),
    Constant("CMD_WINDOW_MINIMIZED", 3),
    Constant("CMD_WINDOW_MAXIMIZED", 4),
    Constant("IDR_DEFAULT_JOB_WEEKLY_FULL", 0x280952),
    Constant("IDR_DEFAULT_JOB_DAILY_INCR", 0x280953),
    Constant("IDR_DEFAULT_JOB_DAILY_APPEND", 0x280954),
    Constant("IDR_DEFAULT_JOB_MEDIA_FOLDER", 0x280955),
    Constant("IDR_DEFAULT_JOB_MEDIA_NAME", 0x280956),
    Function("sysInit", kErr, Args(N), 1, 1, SysInit),
    Function("sysDeinit", kErr, Args(N), 1, 1, SysDeinit),
    Function("format", kStr, 0, 1, 10, SysFormat, kAny),
    Function("logEnable", kNum, Args(N, N), 1, 2, SysLogEnable),
    Function("log", kErr, 0, 2, 11, SysLog, kAny),
    Function("echo", kNum, 0, 1, 10, SysEcho, kAny),
    Function("echonl", kNum, 0, 1, 10, SysEchoNl, kAny),
    Function("debugEnable", kNum, Args(N), 1, 1, SysDebugEnable),
    Function("debugOut", kNum, 0, 1, 10, SysDebugOut, kAny),
    Function("functions", kErr, 0, 0, 0, SysFunctions),
    Function("delay", kErr, Args(N), 1, 1, SysDelay),
    Function("bit", kNum, Args(N), 1, 1, SysBit),
    Function("now", kNum, 0, 0, 0, SysNow),
    Function("formatTime", kStr, Args(N, N), 0, 2, SysFormatTime),
    Function("dayOfWeek", kNum, Args(N), 0, 1, SysDayOfWeek),
    Function("osVersion", kNum, Args(N), 0, 1, SysOsVersion),
    Function("nextMonday", kNum, Args(N), 0, 1, SysNextMonday),
    Function("formatSize", kStr, Args(N, N), 1, 2, SysFormatSize),
    Function("registrationStatus", kNum, 0, 0, 0, SysRegistrationStatus),
    Function("shellCommand", kNum, Args(S, N, N), 1, 3, SysShellCommand),
    Function("loadMessage", kErr, Args(N, S), 2, 2, SysLoadMessage),
    Function("unloadMessage", kErr, Args(N), 1, 1, SysUnloadMessage),
    Function("message", kStr, Args(N), 1, 1, SysMessage),
    Function("errorMessage", kStr, Args(E), 1, 1, SysErrorMessage),
    Function("errorDescription", kStr, Args(E), 1, 1, SysErrorDescription),
    Function("setLanguage", kErr, Args(S), 1, 1, SysSetLanguage),
    Function("getLanguage", kStr, 0, 0, 0, SysGetLanguage),
    Function("val", kNum, Args(S), 1, 1, SysVal),
    Function("str", kStr, Args(N), 1, 1, SysStr),
    Function("len", kNum, Args(S), 1, 1, SysLen),
    Function("leftstr", kStr, Args(S, N), 2, 2, SysLeftStr),
    Function("rightstr", kStr, Args(S, N), 2, 2, SysRightStr),
    Function("midstr", kStr, Args(S, N, N), 3, 3, SysMidStr),
    Function("instr", kNum, Args(S, S), 2, 2, SysInStr),
    Function("expand", kStr, Args(S), 1, 1, SysExpand),
    Function("getScriptParameter", kStr, Args(N), 0, 1, SysGetScriptParameter),
    Function("scriptParameterCount", kNum, 0, 0, 0, SysScriptParameterCount),
    {},
};

_tagSCR_MODULE g_sysModule = {{}, "sys", SysSession, nullptr, 0};

}  // namespace

uint32_t PrvSys_GeneralInit(void) {
  return SeRegisterModule(&g_sysModule, g_sysExterns);
}

uint32_t PrvSys_GeneralDeinit(void) {
  return SeDeregisterModule(&g_sysModule);
}
