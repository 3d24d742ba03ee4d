// The in-memory form of a REG_MULTI_SZ value, kept byte for byte as the registry stores it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "sup++/kerror.h"
#include "sup++/win/kregistry.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr uint32_t kInitialBytes = 0x100000;
constexpr uint32_t kGrowthBytes = 0x80000;
constexpr uint32_t kUnit = sizeof(WCHAR);
// The most a list may hold, so that the growth step cannot overflow.
constexpr uint64_t kMostBytes = std::numeric_limits<uint32_t>::max() - kGrowthBytes - 4 * kUnit;

constexpr char kBufferName[] = "KHeapPtr buffer";

// Units of the entry at `entry`, which the buffer's zero tail ends.
uint32_t EntryUnits(WCHAR const* entry) {
  uint32_t units = 0;
  while (entry[units] != u'\0') ++units;
  return units;
}

}  // namespace

KRegistryMultiString::KRegistryMultiString(char const* name)
    : KBase(name, true),
      m_buffer(kInitialBytes, kBufferName),
      m_rawLength(2),
      m_room(kInitialBytes) {
  m_buffer.Clear();
}

KRegistryMultiString::KRegistryMultiString(KRegistryMultiString const& other)
    : KBase(other.GetDerivedName(), true),
      m_buffer(other.m_buffer.Size(), kBufferName),
      m_rawLength(other.m_rawLength),
      m_room(other.m_buffer.Size()) {
  m_buffer.Clear();
  std::memcpy(m_buffer.GetPointer<unsigned char>(), other.m_buffer.GetPointer<unsigned char>(),
              m_rawLength);
}

KRegistryMultiString const& KRegistryMultiString::operator=(KRegistryMultiString const& other) {
  if (&other == this) return *this;
  m_buffer.Resize(other.m_buffer.Size());
  m_room = std::max(m_room, m_buffer.Size());
  m_buffer.Clear();
  std::memcpy(m_buffer.GetPointer<unsigned char>(), other.m_buffer.GetPointer<unsigned char>(),
              other.m_rawLength);
  m_rawLength = other.m_rawLength;
  return *this;
}

KRegistryMultiString::~KRegistryMultiString() = default;

// The buffer's size is the step past the length, but its block grows at least twofold: a
// resize within the block moves nothing, so a long run of appends copies the list a few times
// only. The block's room is a hint alone; a resize is right whatever the block holds.
void KRegistryMultiString::Reserve(uint32_t length) {
  if (length < m_buffer.Size()) return;
  const uint32_t size = length + kGrowthBytes;
  if (size > m_room) {
    const uint64_t room = std::max<uint64_t>(size, 2 * uint64_t{m_room});
    m_room = static_cast<uint32_t>(std::min<uint64_t>(room, kMostBytes + kGrowthBytes));
    m_buffer.Resize(m_room);
  }
  m_buffer.Resize(size);
}

KRegistryMultiString& KRegistryMultiString::operator+=(KString const& text) {
  const auto* wide = reinterpret_cast<WCHAR const*>(text.CreateCachedUtf16String());
  const uint32_t units = wide != nullptr ? EntryUnits(wide) : 0;
  const uint64_t entry = uint64_t{units} * kUnit + kUnit;
  if (m_rawLength + entry > kMostBytes) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator+=");
  const auto length = static_cast<uint32_t>(m_rawLength + entry);
  Reserve(length);
  unsigned char* at = m_buffer.GetPointer<unsigned char>() + m_rawLength - kUnit;
  if (units != 0) std::memcpy(at, wide, units * kUnit);
  // The entry's zero and the list's final zero: the tail beyond them is zero already.
  std::memset(at + units * kUnit, 0, 2 * kUnit);
  m_rawLength = length;
  return *this;
}

KRegistryMultiString& KRegistryMultiString::operator+=(KRegistryMultiString const& other) {
  if (&other == this) return *this;
  const uint64_t added = other.m_rawLength - kUnit;
  if (m_rawLength + added > kMostBytes) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "operator+=");
  const auto length = static_cast<uint32_t>(m_rawLength + added);
  Reserve(length);
  std::memcpy(m_buffer.GetPointer<unsigned char>() + m_rawLength - kUnit,
              other.m_buffer.GetPointer<unsigned char>(), other.m_rawLength);
  m_rawLength = length;
  return *this;
}

bool KRegistryMultiString::operator==(KRegistryMultiString const& other) const {
  return m_rawLength == other.m_rawLength &&
         std::memcmp(m_buffer.GetPointer<unsigned char>(),
                     other.m_buffer.GetPointer<unsigned char>(), m_rawLength) == 0;
}

bool KRegistryMultiString::operator!=(KRegistryMultiString const& other) const {
  return !(*this == other);
}

void KRegistryMultiString::SetRawValue(unsigned long length, unsigned char const* data) {
  if (length > kMostBytes) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "SetRawValue");
  if (data == nullptr || length < kUnit) {
    // Zeros alone: as many empty entries as the length holds.
    const uint32_t units = length < kUnit ? 1 : static_cast<uint32_t>(length + 1) / kUnit;
    Reserve(units * kUnit);
    m_buffer.Clear();
    m_rawLength = units * kUnit;
    return;
  }
  // Room for a rounded-up length and two completing zero units.
  const auto copied = static_cast<uint32_t>(length);
  Reserve(copied + 3 * kUnit);
  m_buffer.Clear();
  unsigned char* buffer = m_buffer.GetPointer<unsigned char>();
  std::memcpy(buffer, data, copied);
  uint32_t units = (copied + 1) / kUnit;
  const auto unitAt = [buffer](uint32_t unit) {
    return static_cast<uint16_t>(buffer[unit * kUnit] | buffer[unit * kUnit + 1] << 8);
  };
  // The empty list is its single zero; any other list ends in an entry's zero and the final one.
  if (!(units == 1 && unitAt(0) == 0)) {
    uint32_t zeros = 0;
    while (zeros < 2 && zeros < units && unitAt(units - 1 - zeros) == 0) ++zeros;
    units += 2 - zeros;
  }
  m_rawLength = units * kUnit;
}

unsigned char const* KRegistryMultiString::GetRawValuePointer() const {
  return m_buffer.GetPointer<unsigned char>();
}

unsigned long KRegistryMultiString::GetRawValueLength() const {
  return m_rawLength;
}

WCHAR const* KRegistryMultiString::GetNextEntry(WCHAR const* previous) {
  auto const* start = reinterpret_cast<WCHAR const*>(m_buffer.GetPointer<unsigned char>());
  if (previous == nullptr) return start;
  const uint64_t units = m_buffer.Size() / kUnit;
  if (previous < start || previous >= start + units) return nullptr;
  const uint64_t next = static_cast<uint64_t>(previous - start) + EntryUnits(previous) + 1;
  return next < units ? start + next : nullptr;
}

void KRegistryMultiString::Clear() {
  m_rawLength = kUnit;
  if (m_buffer.Size() <= kUnit) m_buffer.Resize(kGrowthBytes + kUnit);
  m_room = std::max(m_room, m_buffer.Size());
  m_buffer.Clear();
}

}  // namespace KB
