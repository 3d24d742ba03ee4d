// The small hash map the class layer keeps its records in: the platform's unordered map, hashed
// by the key's own value (an address for a pointer) and compared with ==.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>

namespace KB {

template <typename K>
struct KHashMapHasher {
  std::size_t operator()(K const& key) const {
    if constexpr (std::is_pointer_v<K>) {
      return reinterpret_cast<std::uintptr_t>(key);
    } else {
      return static_cast<std::size_t>(key);
    }
  }
};

template <typename K>
struct KHashMapEqualer {
  bool operator()(K const& a, K const& b) const { return a == b; }
};

// Callers use the map's own operations (index, find, erase, iteration).
template <typename K, typename V>
class KHashMap : public std::unordered_map<K, V, KHashMapHasher<K>, KHashMapEqualer<K>> {};

}  // namespace KB
