// The Set Data Encryption page the simulator's tests send with SECURITY PROTOCOL OUT.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace scsisim_test {

// Modes, algorithm index and key: 00 10, 16 + k, 21, 04, modes, index, 0, 8 zeros, k, key.
inline std::vector<uint8_t> SetEncryptionPage(uint8_t encrypt, uint8_t decrypt, uint8_t index,
                                              const std::vector<uint8_t>& key) {
  std::vector<uint8_t> page(20 + key.size(), 0);
  page[1] = 0x10;
  page[3] = static_cast<uint8_t>(16 + key.size());
  page[4] = 0x21;
  page[5] = 0x04;
  page[6] = encrypt;
  page[7] = decrypt;
  page[8] = index;
  page[19] = static_cast<uint8_t>(key.size());
  std::copy(key.begin(), key.end(), page.begin() + 20);
  return page;
}

}  // namespace scsisim_test
