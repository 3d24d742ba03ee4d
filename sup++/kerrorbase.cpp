// Data and common operations of the class layer's exception.
#include "sup++/kerrorbase.h"

#include "sup++/kdriver.h"
#include "sup++/kstring.h"
#include "sup++/kvariant.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/utf8.h"

namespace KB {

namespace {

// Room of the summary's first line: fixed text, three numbers and three texts
// of 511 bytes.
constexpr uint32_t kHeadlineSize = 2048;

void CopyText(char* field, char const* text) {
  Utf8ncpy(field, text == nullptr ? "" : text, KErrorBase::TEXT_SIZE);
}

}  // namespace

KErrorBase::KErrorBase() {
  InitializeVariables();
}

KErrorBase::KErrorBase(KErrorBase const& other) : std::exception(other) {
  InitializeVariables();
  Copy(other);
}

KErrorBase& KErrorBase::operator=(KErrorBase const& other) {
  if (&other != this) Copy(other);
  return *this;
}

KErrorBase::~KErrorBase() = default;

void KErrorBase::InitializeVariables() {
  m_mask = TRACE_SOFTBUS;
  m_code = 0;
  m_type = KB_ERROR;
  m_raisedCode = 0;
  m_line = 0;
  m_file[0] = '\0';
  m_function[0] = '\0';
  m_description[0] = '\0';
  m_errorSet = false;
  m_mapped = false;
  m_driver = nullptr;
  m_info.reset();
}

void KErrorBase::Copy(KErrorBase const& other) {
  if (&other == this) return;
  CopyText(m_file, other.m_file);
  CopyText(m_function, other.m_function);
  m_line = other.m_line;
  m_mask = other.m_mask;
  m_errorSet = other.m_errorSet;
  m_info = other.m_info ? std::make_unique<KVariant>(*other.m_info) : nullptr;
  m_type = other.m_type;
  m_raisedCode = other.m_raisedCode;
  CopyText(m_description, other.m_description);
  m_code = other.m_code;
  m_mapped = other.m_mapped;
  m_driver = other.m_driver;
}

KErrorBase& KErrorBase::operator=(unsigned int code) {
  InitializeVariables();
  SetOriginal(KB_ERROR, code);
  m_code = code;
  return *this;
}

void KErrorBase::StoreRaiseSite(unsigned int line, char const* file, char const* function) {
  m_line = line;
  if (file != nullptr) CopyText(m_file, file);
  if (function != nullptr) CopyText(m_function, function);
}

void KErrorBase::SetOriginal(ERROR_TYPE type, unsigned int code) {
  m_type = type;
  m_raisedCode = code;
}

// The error counts as mapped before its driver translates it, so a driver that reads the
// code back (GetCcode) gets the mapped one instead of starting the mapping again.
void KErrorBase::MapError() const {
  if (m_mapped) return;
  m_mapped = true;
  // The driver changes only the code and the description, which are mutable.
  if (m_driver != nullptr) m_driver->MapError(const_cast<KErrorBase*>(this));
}

unsigned int KErrorBase::MapKBError() const {
  CopyText(m_description, SvcGetErrorMessage(m_raisedCode));
  m_code = m_raisedCode;
  return m_code;
}

char const* KErrorBase::what() const noexcept {
  MapError();
  return m_description;
}

char const* KErrorBase::GetDescription() const {
  MapError();
  return m_description;
}

unsigned int KErrorBase::GetCcode() const {
  MapError();
  return m_code;
}

char const* KErrorBase::GetFile() const {
  return m_file;
}
char const* KErrorBase::GetFunction() const {
  return m_function;
}
unsigned int KErrorBase::GetLine() const {
  return m_line;
}
unsigned int KErrorBase::GetOriginalCcode() const {
  return m_raisedCode;
}
bool KErrorBase::IsErrorSet() const {
  return m_errorSet;
}
KErrorBase::ERROR_TYPE KErrorBase::GetType() const {
  return m_type;
}
TRACE_MESSAGE KErrorBase::GetMessageMask() const {
  return m_mask;
}
void KErrorBase::SetMessageMask(TRACE_MESSAGE mask) {
  m_mask = mask;
}
void KErrorBase::SetCcode(unsigned int code) {
  m_code = code;
}
void KErrorBase::SetDescription(char const* text) const {
  CopyText(m_description, text);
}
void KErrorBase::SetDriver(KDriver const* driver) {
  m_driver = driver;
}

void KErrorBase::SetInfo(KVariant const& value) {
  m_info = std::make_unique<KVariant>(value);
  MapError();
}

KVariant KErrorBase::GetInfo() const {
  return m_info ? *m_info : KVariant();
}

KString KErrorBase::GetSummary() const {
  char headline[kHeadlineSize];
  unsigned long original = m_raisedCode;
  unsigned long mapped = GetCcode();
  unsigned long line = GetLine();
  Txtsnprintf(headline, sizeof headline,
              "Exception - Original: %lu - 0x%8.8lx Mapped:%lu Location:%s:%s:%lu "
              "Description:'%s'",
              original, original, mapped, GetFunction(), GetFile(), line, GetDescription());
  KString summary(headline);
  KString stack = GetStackTrace();
  if (!stack.IsEmpty()) {
    summary += "\nStack trace: \n";
    summary += stack;
  }
  if (m_info && m_info->IsSet()) {
    summary += "\nInfo:\n";
    summary += m_info->GetString();
  }
  return summary;
}

}  // namespace KB
