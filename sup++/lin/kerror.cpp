// The class layer's exception on Linux: catalog and errno mappings, the
// multibyte copy of the description, and the raising convention.
#include "sup++/kerror.h"

#include <cerrno>
#include <cstring>

#include "sup++/kstring.h"
#include "sup/convert.h"
#include "sup/mbcs.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace KB {

namespace {

// A multibyte character takes at most four bytes for each UTF-8 character of
// the description.
constexpr uint32_t kMultibyteSize = 4 * KErrorBase::TEXT_SIZE + 4;

}  // namespace

KError::KError() : m_whatText{} {}

KError::KError(TRACE_MESSAGE mask, unsigned int code, ERROR_TYPE type, unsigned int line,
               char const* file, char const* function, KDriver const* driver)
    : m_whatText{} {
  SetOriginal(type, code);
  MarkSet();
  SetDriver(driver);
  SetMessageMask(mask);
  SetDescription("");
  StoreRaiseSite(line, file, function);
  if (driver != nullptr) MapError();
}

KError::KError(KError const& other) : KErrorBase(other) {
  std::memcpy(m_whatText, other.m_whatText, sizeof m_whatText);
}

KError& KError::operator=(KError const& other) {
  if (&other == this) return *this;
  Copy(other);
  std::memcpy(m_whatText, other.m_whatText, sizeof m_whatText);
  return *this;
}

KError::~KError() = default;

KError& KError::operator=(unsigned int code) {
  KErrorBase::operator=(code);
  return *this;
}

char const* KError::what() const noexcept {
  return m_whatText;
}

void KError::SetDescription(char const* text) const {
  KErrorBase::SetDescription(text);
  char multibyte[kMultibyteSize];
  Utf8ToMbcs(multibyte, KErrorBase::GetDescriptionText(), sizeof multibyte);
  Mbcsncpy(m_whatText, multibyte, sizeof m_whatText);
}

KString KError::GetStackTrace() const {
  return KString();
}

// The kernel's errno map, unlisted values to 122. errno 0 maps to success there, but an error
// was raised, so it takes the default too.
void KError::MapErrno() const {
  auto error = static_cast<int32_t>(GetOriginalCcode());
  SetMappedCode(error == 0 ? SVC_OS_ERROR : SvcExtMapOsError(error, SVC_OS_ERROR));
  char text[TEXT_SIZE];
  SetDescription(strerror_r(static_cast<int>(GetOriginalCcode()), text, sizeof text));
}

void KError::MapError() const {
  if (IsMapped()) return;
  switch (GetType()) {
    case KB_ERROR:
      SetMappedCode(GetOriginalCcode());
      MapKBError();
      break;
    case ERRNO_ERROR:
      MapErrno();
      break;
    case COM_ERROR:
    case WIN32_ERROR:
      break;
  }
  KErrorBase::MapError();
}

void KError::Raise(TRACE_MESSAGE mask, unsigned int code, unsigned int line, char const* file,
                   char const* function) {
  KError error(mask, code, KB_ERROR, line, file, function, nullptr);
  Msg(mask, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

std::ostream& operator<<(std::ostream& stream, KError const& error) {
  return stream << error.GetSummary();
}

}  // namespace KB
