// The stream logger: per-thread lines, class stacks and modifiers, and the writing of a finished
// statement as one block of trace lines.
#include "sup++/klogbase.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/khashmap.h"
#include "sup++/kqword.h"
#include "sup/convert.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/mbcs.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/util.h"

namespace KB {

namespace {

constexpr uint32_t kTextBytes = 512;
constexpr unsigned long long kExactSizeAbove = 10000;
constexpr unsigned int kDumpRowBytes = 32;
constexpr char kTabAsBlanks[] = "        ";

// Holds the kernel's log lock for the lines of one statement, so that no other thread's line
// comes between them.
class LogLock {
 public:
  explicit LogLock(uint32_t traceClass) : m_class(traceClass) { MsgLock(m_class); }
  ~LogLock() { MsgUnlock(m_class); }
  LogLock(LogLock const&) = delete;
  LogLock& operator=(LogLock const&) = delete;

 private:
  uint32_t m_class;
};

// The readable name of a type, without the "class " that some platforms put before it.
KString TypeName(std::type_info const& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  KString name("[");
  name += status == 0 && readable != nullptr ? readable : type.name();
  name += "]";
  std::free(readable);
  name.Replace("class ", "", 0, 0, true);
  return name;
}

// One value goes through the context's stream and its text onto the pending line; whatever
// modifiers were pending are dropped after it.
template <typename Write>
void InsertValue(KLogCtx& context, Write write) {
  context.PreProcess();
  write(context.GetStream());
  context.GetLine() += context.GetStream().str().c_str();
  context.PostProcess();
}

// Under HEX: "0x" and lower-case digits, the stream back in decimal afterwards.
template <typename Number>
void WriteNumber(std::ostream& stream, KLogTypes::MODIFIER modifier, Number value) {
  if (modifier == KLogTypes::HEX) {
    stream << "0x" << std::hex << value << std::dec;
  } else {
    stream << value;
  }
}

// The kernel's size text; above 10000 bytes the exact count follows it.
void WriteSize(std::ostream& stream, unsigned long long value) {
  SVC_QWORD count{};
  count.low = static_cast<uint32_t>(value);
  count.high = static_cast<uint32_t>(value >> 32);
  char text[kTextBytes] = {};
  SUP_IGNORE_STATUS(SvcGetSizeStringFromQword(&count, sizeof text, text));
  stream << text;
  if (value > kExactSizeAbove) stream << " (" << value << " bytes)";
}

std::string DateTimeText(uint32_t time) {
  std::string text(kTextBytes, '\0');
  SUP_IGNORE_STATUS(SvcGetDateTimeString(time, DATETIME_FIXED, kTextBytes, text.data()));
  return text;
}

char DumpCharacter(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F ? '.' : static_cast<char>(byte);
}

}  // namespace

// ---- per-thread context ----

class KLogCtx::PrivateData {
 public:
  explicit PrivateData(TRACE_MESSAGE bottom) : masks{bottom} {}

  // masks[0] is the bottom entry and is never popped.
  std::vector<TRACE_MESSAGE> masks;
  std::vector<KLogTypes::MODIFIER> modifiers;
  std::ostringstream stream;
};

KLogCtx::KLogCtx(TRACE_MESSAGE mask, char const* objectName)
    : KBase(objectName, true), m_private(new PrivateData(mask)) {}

KLogCtx::~KLogCtx() = default;

void KLogCtx::PreProcess() {}

void KLogCtx::PostProcess() {
  m_private->modifiers.clear();
  m_private->stream.str(std::string());
}

void KLogCtx::ModifierPush(KLogTypes::MODIFIER modifier) {
  m_private->modifiers.push_back(modifier);
}

unsigned int KLogCtx::ModifierPop() {
  if (!m_private->modifiers.empty()) m_private->modifiers.pop_back();
  return static_cast<unsigned int>(m_private->modifiers.size());
}

KLogTypes::MODIFIER KLogCtx::ModifierTop() const {
  return m_private->modifiers.empty() ? KLogTypes::NONE : m_private->modifiers.back();
}

void KLogCtx::MaskPush(TRACE_MESSAGE mask) {
  m_private->masks.push_back(mask);
}

void KLogCtx::MaskPop() {
  if (m_private->masks.size() > 1) m_private->masks.pop_back();
}

TRACE_MESSAGE KLogCtx::MaskTop() const {
  return m_private->masks.back();
}

std::ostringstream& KLogCtx::GetStream() {
  return m_private->stream;
}

// ---- per-thread holder ----

template <>
KLogCtx* KThreadData<KLogCtx>::Instantiate() {
  return new KLogCtx(TRACE_SOFTBUS, "KLogCtx");
}

// A buffer is made with a tag; its holders may make a derived buffer in their Instantiate.
template <>
KHeapPtr<unsigned char>* KThreadData<KHeapPtr<unsigned char>>::Instantiate() {
  return new KHeapPtr<unsigned char>("KThreadData");
}

template class KThreadData<KLogCtx>;
template class KThreadData<KQword>;
template class KThreadData<KHeapPtr<unsigned char>>;

// ---- the log ----

class KLogBase::PrivateData {
 public:
  PrivateData() : contexts("KThreadData") {}

  KThreadData<KLogCtx> contexts;
};

KLogBase::KLogBase(TRACE_MESSAGE traceClass, char const* label, char const* objectName)
    : KBase(objectName, true),
      m_label(label),
      m_traceClass(traceClass),
      m_private(new PrivateData) {}

KLogBase::~KLogBase() = default;

KLogCtx* KLogBase::GetThreadSpecificContext() {
  return m_private->contexts.GetThreadSpecificData();
}

unsigned char const* KLogBase::GetBuffer() {
  return static_cast<unsigned char const*>(GetThreadSpecificContext()->GetLine());
}

void KLogBase::ClearBuffer() {
  GetThreadSpecificContext()->GetLine().Empty();
}

// The first line of a statement carries the date-and-time header, the others a blank one
// of the same width. The text is data to the trace layer, never a format.
void KLogBase::WriteStatement(KLogCtx& context, TRACE_MESSAGE traceClass) {
  KString text(context.GetLine());
  text.Replace("\t", kTabAsBlanks, 0, 0, true);
  text.Replace('\r', '\n', 0, 0, true);
  text += "\n";
  std::vector<KString> lines = text.SectionVector('\n', true);
  {
    LogLock lock(traceClass);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].IsEmpty()) continue;
      uint32_t lineClass = traceClass | (i == 0 ? 0u : static_cast<uint32_t>(TRACE_CONTINUATION));
      MsgLocked(lineClass, "%s", static_cast<char const*>(lines[i]));
    }
  }
  context.GetLine().Empty();
}

KLogBase& KLogBase::operator<<(KLogTypes::MODIFIER const& modifier) {
  KLogCtx& context = *GetThreadSpecificContext();
  if (modifier != KLogTypes::ENDL && modifier != KLogTypes::FLUSH) {
    context.ModifierPush(modifier);
    return *this;
  }
  TRACE_MESSAGE traceClass = context.MaskTop();
  if (SvcIsMessageEnabled(traceClass) == 0) {
    // What a disabled statement built ends with it and is never carried into the next line.
    context.GetLine().Empty();
  } else if (!context.GetLine().IsEmpty()) {
    WriteStatement(context, traceClass);
  }
  if (modifier == KLogTypes::ENDL) context.MaskPop();
  return *this;
}

KLogBase& KLogBase::operator<<(TRACE_MESSAGE const& traceClass) {
  KLogCtx& context = *GetThreadSpecificContext();
  context.PreProcess();
  if (traceClass == TRACE_CONTINUATION) {
    TRACE_MESSAGE top = context.MaskTop();
    context.MaskPop();
    context.MaskPush(static_cast<TRACE_MESSAGE>(top | TRACE_CONTINUATION));
  } else {
    context.MaskPush(traceClass);
  }
  context.PostProcess();
  return *this;
}

KLogBase& KLogBase::operator<<(unsigned int const& value) {
  KLogCtx& context = *GetThreadSpecificContext();
  InsertValue(context, [&](std::ostream& stream) {
    switch (KLogTypes::MODIFIER modifier = context.ModifierTop()) {
      case KLogTypes::NONE:
      case KLogTypes::HEX:
        WriteNumber(stream, modifier, value);
        break;
      case KLogTypes::SIZE:
        WriteSize(stream, value);
        break;
      case KLogTypes::CCODE:
        context.GetLine() += SvcGetErrorMessage(value);
        break;
      case KLogTypes::DATETIME:
        context.GetLine() += DateTimeText(value).c_str();
        break;
      default:
        break;
    }
  });
  return *this;
}

KLogBase& KLogBase::operator<<(int const& value) {
  // The same 32 bits, so -1 writes 4294967295 and the 32-bit modifiers apply.
  unsigned int bits = static_cast<unsigned int>(value);
  return operator<<(bits);
}

KLogBase& KLogBase::operator<<(unsigned long long const& value) {
  KLogCtx& context = *GetThreadSpecificContext();
  InsertValue(context, [&](std::ostream& stream) {
    KLogTypes::MODIFIER modifier = context.ModifierTop();
    if (modifier == KLogTypes::SIZE) {
      WriteSize(stream, value);
      return;
    }
    WriteNumber(stream, modifier, value);
  });
  return *this;
}

KLogBase& KLogBase::operator<<(KQword const& value) {
  unsigned long long number = value.GetDword64();
  return operator<<(number);
}

KLogBase& KLogBase::operator<<(_tagQword const& value) {
  unsigned long long number = (static_cast<unsigned long long>(value.high) << 32) | value.low;
  return operator<<(number);
}

KLogBase& KLogBase::operator<<(unsigned char const& value) {
  KLogCtx& context = *GetThreadSpecificContext();
  InsertValue(context,
              [&](std::ostream& stream) { WriteNumber(stream, context.ModifierTop(), value); });
  return *this;
}

KLogBase& KLogBase::operator<<(float const& value) {
  InsertValue(*GetThreadSpecificContext(), [&](std::ostream& stream) { stream << value; });
  return *this;
}

KLogBase& KLogBase::operator<<(double const& value) {
  InsertValue(*GetThreadSpecificContext(), [&](std::ostream& stream) { stream << value; });
  return *this;
}

KLogBase& KLogBase::operator<<(unsigned char const* text) {
  InsertValue(*GetThreadSpecificContext(), [&](std::ostream& stream) {
    if (text != nullptr) stream << reinterpret_cast<char const*>(text);
  });
  return *this;
}

KLogBase& KLogBase::operator<<(char const* text) {
  if (text == nullptr) return operator<<(static_cast<unsigned char const*>(nullptr));
  // Seven bytes per character hold any conversion; long texts get heap room, not stack.
  uint32_t room = Mbcslen(text) * 7 + 7;
  std::string utf8(room, '\0');
  MbcsToUtf8(utf8.data(), text, room);
  return operator<<(reinterpret_cast<unsigned char const*>(utf8.c_str()));
}

KLogBase& KLogBase::operator<<(KString const& text) {
  return operator<<(static_cast<unsigned char const*>(text));
}

KLogBase& KLogBase::operator<<(unsigned short const* text) {
  return operator<<(KString(text));
}

KLogBase& KLogBase::operator<<(_tagGuid const& guid) {
  KString text;
  text.Format("%g", &guid);
  return operator<<(text);
}

KLogBase& KLogBase::operator<<(std::type_info const& type) {
  return operator<<(TypeName(type));
}

KLogBase& KLogBase::operator<<(KError const& error) {
  InsertValue(*GetThreadSpecificContext(), [&](std::ostream& stream) { stream << error; });
  return *this;
}

KLogBase& KLogBase::operator<<(Width width) {
  GetThreadSpecificContext()->GetStream() << width;
  return *this;
}

// Each row is written as a line of its own under the statement's class; the statement itself
// goes on and ends with its own ENDL.
KLogBase& KLogBase::operator<<(KHeapPtr<unsigned char> const& buffer) {
  KLogCtx& context = *GetThreadSpecificContext();
  uint32_t size = buffer.Size();
  for (uint32_t offset = 0; offset < size; offset += kDumpRowBytes) {
    uint32_t row = size - offset < kDumpRowBytes ? size - offset : kDumpRowBytes;
    unsigned char const* bytes = buffer.RawOffset<unsigned char>(offset, row);
    context.PreProcess();
    std::ostringstream& stream = context.GetStream();
    for (uint32_t i = 0; i < row; ++i) stream << DumpCharacter(bytes[i]) << ' ';
    context.GetLine() += stream.str().c_str();
    operator<<(KLogTypes::FLUSH);
    context.PostProcess();
  }
  return *this;
}

std::ostream& operator<<(std::ostream& stream, unsigned char const& value) {
  return stream << static_cast<unsigned int>(value);
}

}  // namespace KB
