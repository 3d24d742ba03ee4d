// Test helpers for text in 8-, 16- and 32-bit units: exactly sized terminated sources and
// destinations, so that a read or write past the end shows under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace unit_text {

// A terminated string of units in a heap block of exactly its size.
template <typename U>
std::vector<U> Z(const std::vector<U>& units) {
  std::vector<U> out(units.size() + 1, U{0});
  for (size_t i = 0; i < units.size(); ++i) out[i] = units[i];
  return out;
}
template <typename U>
std::vector<U> Z(std::initializer_list<U> units) {
  return Z(std::vector<U>(units));
}
inline std::vector<char> Z(std::string_view bytes) {
  return Z(std::vector<char>(bytes.begin(), bytes.end()));
}

// The units of a terminated string, without the terminator.
template <typename U>
std::vector<U> Read(const U* p) {
  std::vector<U> out;
  for (; *p != 0; ++p) out.push_back(*p);
  return out;
}

inline std::vector<char> Bytes(std::string_view bytes) {
  return std::vector<char>(bytes.begin(), bytes.end());
}

// A destination of exactly n units, pre-filled so that untouched units can be told apart.
// For n of 0 it keeps one unit that must stay untouched.
template <typename U>
struct Destination {
  static constexpr U kFill = static_cast<U>(0x3F);
  explicit Destination(uint32_t n) : units(n == 0 ? 1 : n, kFill), size(n) {}
  U* data() { return units.data(); }
  bool Untouched() const {
    for (U u : units) {
      if (u != kFill) return false;
    }
    return true;
  }
  // A terminator lies within the n units.
  bool Terminated() const {
    for (uint32_t i = 0; i < size; ++i) {
      if (units[i] == 0) return true;
    }
    return false;
  }
  std::vector<U> Text() const { return Read(units.data()); }

  std::vector<U> units;
  uint32_t size;
};

// Runs a bounded converter or copy into a destination of exactly n units and checks that
// it returns dst, stays inside it and terminates it (or leaves it untouched for n = 0).
template <typename D, typename S>
std::vector<D> Convert(D* (*convert)(D*, const S*, uint32_t), const std::vector<S>& text,
                       uint32_t n) {
  std::vector<S> src = Z(text);
  Destination<D> dst(n);
  EXPECT_EQ(convert(dst.data(), src.data(), n), dst.data());
  if (n == 0) {
    EXPECT_TRUE(dst.Untouched()) << "wrote with no room";
    return {};
  }
  EXPECT_TRUE(dst.Terminated());
  return dst.Text();
}

}  // namespace unit_text
