// The table machinery of the request codecs: a body is written down once as a layout, a
// struct with the record type, the body's length and a `Fields` function that names each
// field with its packet offset; one writer and one reader walk every layout, and `Fits`
// checks at compile time that the fields ascend, do not overlap and end inside the length.
//
// The field types every protocol shares are coded here (u32, u64, object ids as four u32
// words, the 24-byte ticket as u64, u64, u32, u32, SYSDATA, texts and byte blocks). A codec
// with types of its own passes a `Codec` struct whose static `Wire`, `Put`, `Get` and
// `Sendable` member templates see both these and its own overloads (see dccxproto.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/ticket.h"

namespace wirefields {

constexpr uint32_t kBody = 20;  // the kernel's packet header comes first
constexpr uint32_t kTicketBytes = 24;

// ---- Wire widths ----

constexpr uint32_t Wire(const uint32_t&) {
  return 4;
}
constexpr uint32_t Wire(const uint64_t&) {
  return 8;
}
constexpr uint32_t Wire(const SVC_GUID&) {
  return 16;
}
constexpr uint32_t Wire(const _tagDTBTKT&) {
  return kTicketBytes;
}
constexpr uint32_t Wire(const SYSDATA&) {
  return SYSDATA_BYTES;
}
template <size_t N>
constexpr uint32_t Wire(const char (&)[N]) {
  return static_cast<uint32_t>(N);
}
template <size_t N>
constexpr uint32_t Wire(const uint8_t (&)[N]) {
  return static_cast<uint32_t>(N);
}

// ---- Writers ----

inline void PutValue(uint8_t* at, uint32_t v) {
  bytes::PutU32(at, v);
}
inline void PutValue(uint8_t* at, uint64_t v) {
  bytes::PutU64(at, v);
}
inline void PutValue(uint8_t* at, const SVC_GUID& id) {
  for (int word = 0; word < 4; ++word) bytes::PutU32(at + 4 * word, id.data[word]);
}
inline void PutValue(uint8_t* at, const _tagDTBTKT& t) {
  bytes::PutU64(at, t.issuer);
  bytes::PutU64(at + 8, t.connection);
  bytes::PutU32(at + 16, t.check1);
  bytes::PutU32(at + 20, t.check2);
}
inline void PutValue(uint8_t* at, const SYSDATA& d) {
  const uint32_t words[] = {d.tag, d.logStrId, d.phyStrId, d.compType, d.cmpSize, d.uncSize};
  for (uint32_t i = 0; i < 6; ++i) bytes::PutU32(at + 4 * i, words[i]);
  bytes::PutU64(at + 24, d.offset);
}
template <size_t N>
void PutValue(uint8_t* at, const char (&text)[N]) {
  std::memcpy(at, text, N);
}
template <size_t N>
void PutValue(uint8_t* at, const uint8_t (&block)[N]) {
  std::memcpy(at, block, N);
}

// ---- Readers: false refuses the packet ----

inline bool GetValue(const uint8_t* at, uint32_t& v) {
  v = bytes::GetU32(at);
  return true;
}
inline bool GetValue(const uint8_t* at, uint64_t& v) {
  v = bytes::GetU64(at);
  return true;
}
inline bool GetValue(const uint8_t* at, SVC_GUID& id) {
  for (int word = 0; word < 4; ++word) id.data[word] = bytes::GetU32(at + 4 * word);
  return true;
}
inline bool GetValue(const uint8_t* at, _tagDTBTKT& t) {
  t.issuer = bytes::GetU64(at);
  t.connection = bytes::GetU64(at + 8);
  t.check1 = bytes::GetU32(at + 16);
  t.check2 = bytes::GetU32(at + 20);
  return true;
}
inline bool GetValue(const uint8_t* at, SYSDATA& d) {
  uint32_t* words[] = {&d.tag, &d.logStrId, &d.phyStrId, &d.compType, &d.cmpSize, &d.uncSize};
  for (uint32_t i = 0; i < 6; ++i) *words[i] = bytes::GetU32(at + 4 * i);
  d.offset = bytes::GetU64(at + 24);
  return true;
}
// A text from outside is taken only when it ends inside its field.
template <size_t N>
bool GetValue(const uint8_t* at, char (&text)[N]) {
  if (std::memchr(at, '\0', N) == nullptr) return false;
  std::memcpy(text, at, N);
  return true;
}
template <size_t N>
bool GetValue(const uint8_t* at, uint8_t (&block)[N]) {
  std::memcpy(block, at, N);
  return true;
}

template <typename T>
constexpr bool Sendable(const T&) {
  return true;
}

// The codec of the shared field types alone.
struct Codec {
  template <typename T>
  static constexpr uint32_t WireOf(const T& field) {
    return Wire(field);
  }
  template <typename T>
  static void Put(uint8_t* at, const T& field) {
    PutValue(at, field);
  }
  template <typename T>
  static bool Get(const uint8_t* at, T& field) {
    return GetValue(at, field);
  }
  template <typename T>
  static bool CanSend(const T& field) {
    return Sendable(field);
  }
};

// ---- The walks ----

template <typename L>
constexpr uint32_t FirstOffset() {
  if constexpr (requires { L::kFirst; }) {
    return L::kFirst;
  } else {
    return kBody;
  }
}

// Fields in ascending order, none overlapping, all inside the layout's length.
template <typename L, typename C = Codec>
constexpr bool Fits() {
  const typename L::Record r{};
  uint32_t next = FirstOffset<L>();
  bool fits = true;
  L::Fields(r, [&](uint32_t at, const auto& field) {
    fits = fits && at >= next;
    next = at + C::WireOf(field);
  });
  return fits && next <= L::kBytes;
}

// Where the layout's last field ends.
template <typename L, typename C = Codec>
constexpr uint32_t End() {
  const typename L::Record r{};
  uint32_t end = FirstOffset<L>();
  L::Fields(r, [&](uint32_t at, const auto& field) { end = at + C::WireOf(field); });
  return end;
}

// Writes the layout's fields at `at` (the packet, or a record inside it).
template <typename L, typename C = Codec>
void WriteFields(const typename L::Record& in, uint8_t* at) {
  L::Fields(in, [at](uint32_t offset, const auto& field) { C::Put(at + offset, field); });
}

template <typename L, typename C = Codec>
bool ReadFields(const uint8_t* at, typename L::Record& out) {
  bool read = true;
  L::Fields(out, [&](uint32_t offset, auto& field) { read = read && C::Get(at + offset, field); });
  return read;
}

template <typename L, typename C = Codec>
bool FieldsSendable(const typename L::Record& in) {
  bool sendable = true;
  L::Fields(in, [&](uint32_t, const auto& field) { sendable = sendable && C::CanSend(field); });
  return sendable;
}

// A body of `bytes` (the layout's length unless given): zero, then its fields; the length to
// set is handed back. 36 when `capacity` cannot hold it or a field may not travel.
template <typename L, typename C = Codec>
uint32_t Put(const typename L::Record* in, uint32_t capacity, uint8_t* packet, uint32_t* length,
             uint32_t bytes = L::kBytes) {
  if (in == nullptr || packet == nullptr || length == nullptr || capacity < bytes)
    return SVC_BAD_ARGUMENT;
  if (!FieldsSendable<L, C>(*in)) return SVC_BAD_ARGUMENT;
  std::memset(packet + kBody, 0, bytes - kBody);
  WriteFields<L, C>(*in, packet);
  *length = bytes;
  return SVC_OK;
}

// The fields of a packet of at least `minimum` bytes (the layout's length unless given); the
// output is written only when every field was taken.
template <typename L, typename C = Codec>
uint32_t Get(const uint8_t* packet, uint32_t length, typename L::Record* out,
             uint32_t minimum = L::kBytes) {
  if (packet == nullptr || out == nullptr || length < minimum) return SVC_BAD_ARGUMENT;
  typename L::Record decoded{};
  if (!ReadFields<L, C>(packet, decoded)) return SVC_BAD_ARGUMENT;
  *out = decoded;
  return SVC_OK;
}

}  // namespace wirefields
