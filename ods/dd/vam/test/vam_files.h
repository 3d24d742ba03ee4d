// What the file-system objects' tests share: the product identity's edition for a scope, an
// object context's descriptor lists as "path|spec|r" texts ("-" for not recursive), and a
// backup stream that records the paths it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kbundlestream.h"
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

// A stream that writes nothing and records the paths it was handed, in order.
class PathStream : public vam::KBundleBackupStream {
 public:
  PathStream(vam::KBundleEntryQueue* queue, uint32_t id, std::vector<std::string>* paths,
             std::mutex* lock)
      : KBundleBackupStream(queue, id), paths_(paths), lock_(lock) {}
  ~PathStream() override { Stop(); }
  void ProcessEntry(vam::KBundleStreamEntry& entry) override {
    const std::lock_guard<std::mutex> hold(*lock_);
    paths_->emplace_back(
        static_cast<char const*>(static_cast<vam::KBundleBackupEntry&>(entry).GetPath()));
  }

 private:
  std::vector<std::string>* paths_;
  std::mutex* lock_;
};

}  // namespace vam_test
