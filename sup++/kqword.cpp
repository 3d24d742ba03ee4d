// The 64-bit number object and the stream output of the kernel's 64-bit record.
#include "sup++/kqword.h"

#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kName[] = "KQword";

unsigned long long ToNumber(_tagQword const& value) {
  return (static_cast<unsigned long long>(value.high) << 32) | value.low;
}

_tagQword ToRecord(unsigned long long value) {
  return _tagQword{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

}  // namespace

KQword::KQword() : KBase(kName, true), m_value{0, 0} {}

KQword::KQword(unsigned long long value) : KBase(kName, true), m_value(ToRecord(value)) {}

KQword::KQword(_tagQword const& value) : KBase(kName, true), m_value(value) {}

KQword::KQword(KQword const& other) : KBase(other), m_value(other.m_value) {}

KQword::~KQword() = default;

KQword& KQword::operator=(KQword const& other) {
  m_value = other.m_value;
  return *this;
}

unsigned long long KQword::GetDword64() const {
  return ToNumber(m_value);
}

KQword::operator _tagQword() const {
  return m_value;
}

_tagQword* KQword::operator&() {
  return &m_value;
}

_tagQword const* KQword::operator&() const {
  return &m_value;
}

KQword& KQword::operator+=(KQword const& other) {
  m_value = ToRecord(GetDword64() + other.GetDword64());
  return *this;
}

KQword KQword::operator-(KQword const& other) const {
  return KQword(GetDword64() - other.GetDword64());
}

KQword KQword::operator/(KQword const& other) const {
  if (other.GetDword64() == 0) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator/");
  return KQword(GetDword64() / other.GetDword64());
}

std::ostream& operator<<(std::ostream& stream, _tagQword const& value) {
  return stream << ToNumber(value);
}

}  // namespace KB
