// The tagged value: stores the value's bytes in its buffer and turns them back into text.
#include "sup++/kvariant.h"

#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace KB {

namespace {

constexpr char kHeapName[] = "Sup++: KVariant heap";

uint64_t ToNumber(_tagQword const& value) {
  return (static_cast<uint64_t>(value.high) << 32) | value.low;
}

}  // namespace

KVariant::KVariant() : m_value(kHeapName), m_kind(KIND_NONE) {}

KVariant::KVariant(bool value) : m_value(kHeapName), m_kind(KIND_NONE) {
  Store(KIND_FLAG, &value, sizeof value);
}

KVariant::KVariant(unsigned int value) : m_value(kHeapName), m_kind(KIND_NONE) {
  uint32_t number = value;
  Store(KIND_NUMBER32, &number, sizeof number);
}

KVariant::KVariant(unsigned long value) : KVariant(static_cast<unsigned int>(value)) {}

KVariant::KVariant(unsigned long long const& value) : m_value(kHeapName), m_kind(KIND_NONE) {
  uint64_t number = value;
  Store(KIND_NUMBER64, &number, sizeof number);
}

KVariant::KVariant(_tagQword const& value)
    : KVariant(static_cast<unsigned long long>(ToNumber(value))) {}

KVariant::KVariant(KString const& text) : m_value(kHeapName), m_kind(KIND_NONE) {
  Store(KIND_TEXT, static_cast<unsigned char const*>(text), text.GetByteSize());
}

KVariant::KVariant(char const* text) : KVariant(reinterpret_cast<unsigned char const*>(text)) {}

KVariant::KVariant(unsigned char const* text) : m_value(kHeapName), m_kind(KIND_NONE) {
  char const* bytes = text != nullptr ? reinterpret_cast<char const*>(text) : "";
  Store(KIND_TEXT, bytes, Utf8bytesz(bytes));
}

KVariant::KVariant(KVariant const& other) : m_value(other.m_value), m_kind(other.m_kind) {}

KVariant& KVariant::operator=(KVariant const& other) {
  if (&other == this) return *this;
  m_value = other.m_value;
  m_kind = other.m_kind;
  return *this;
}

KVariant::~KVariant() = default;

void KVariant::Store(KIND kind, void const* bytes, uint32_t size) {
  m_value.CopyAndResize(0, bytes, size);
  m_kind = kind;
}

bool KVariant::IsSet() const {
  return m_kind != KIND_NONE;
}

void KVariant::Initialize() {
  m_kind = KIND_NONE;
  m_value.Resize(0);
}

KString KVariant::GetString() const {
  try {
    switch (m_kind) {
      case KIND_NONE:
        return KString("Init");
      case KIND_FLAG:
        return KUtil::NumberToString<bool>(*m_value.Cast<bool>(), false);
      case KIND_NUMBER32:
        return KUtil::NumberToString<unsigned int>(*m_value.Cast<uint32_t>(), false);
      case KIND_NUMBER64:
        return KUtil::NumberToString<unsigned long long>(*m_value.Cast<uint64_t>(), false);
      case KIND_TEXT:
        return KString(m_value.Cast<unsigned char>());
    }
    return KString("Unknown");
  } catch (KError const&) {
    return KString("Error processing variant");
  }
}

bool KVariant::operator==(KVariant const& other) const {
  return m_kind == other.m_kind && m_value == other.m_value;
}

bool KVariant::Equals(KIND kind, void const* bytes, uint32_t size) const {
  if (m_kind != kind) KB_RAISE(TRACE_SUP_EXC, SVC_OTHER_KIND, "KB::KVariant::operator ==");
  return m_value.Compare(bytes, size) == 0;
}

bool KVariant::operator==(bool value) const {
  return Equals(KIND_FLAG, &value, sizeof value);
}

bool KVariant::operator==(unsigned int value) const {
  uint32_t number = value;
  return Equals(KIND_NUMBER32, &number, sizeof number);
}

bool KVariant::operator==(unsigned long value) const {
  return operator==(static_cast<unsigned int>(value));
}

bool KVariant::operator==(unsigned long long const& value) const {
  uint64_t number = value;
  return Equals(KIND_NUMBER64, &number, sizeof number);
}

bool KVariant::operator==(_tagQword const& value) const {
  return operator==(static_cast<unsigned long long>(ToNumber(value)));
}

bool KVariant::operator==(KString const& text) const {
  return Equals(KIND_TEXT, static_cast<unsigned char const*>(text), text.GetByteSize());
}

bool KVariant::operator==(char const* text) const {
  return operator==(KString(text));
}

bool KVariant::operator==(unsigned char const* text) const {
  return operator==(KString(text));
}

}  // namespace KB
