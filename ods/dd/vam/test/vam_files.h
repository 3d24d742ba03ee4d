// What the file-system objects' tests share: the product identity's edition for a scope, and an
// object context's descriptor lists as "path|spec|r" texts ("-" for not recursive).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kfiledescriptor.h"
#include "sup/identity.h"

namespace vam_test {

// The product identity's edition code while it lives.
class Edition {
 public:
  explicit Edition(uint32_t code) : saved_(SvcGetOEMDataEx()->editionCode) {
    SvcGetOEMDataEx()->editionCode = code;
  }
  ~Edition() { SvcGetOEMDataEx()->editionCode = saved_; }
  Edition(Edition const&) = delete;
  Edition& operator=(Edition const&) = delete;

 private:
  const uint32_t saved_;
};

inline std::vector<std::string> Listed(
    std::vector<std::unique_ptr<vam::KFileDescriptor>> const& list) {
  std::vector<std::string> shown;
  for (auto const& descriptor : list) {
    shown.push_back(std::string(static_cast<char const*>(descriptor->GetPath())) + "|" +
                    static_cast<char const*>(descriptor->GetFileSpec()) + "|" +
                    (descriptor->IsRecursive() ? "r" : "-"));
  }
  return shown;
}

}  // namespace vam_test
