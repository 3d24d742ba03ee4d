// The bundle streams' work entries.
#include "kbundlestreamentry.h"

namespace vam {

void KBundleBackupEntry::Set(KB::KString const& path, uint64_t size,
                             KFileDescriptor const& descriptor) {
  m_path = path;
  m_size = size;
  m_descriptor = descriptor;
}

std::string KBundleBackupEntry::Describe() const {
  std::string text = "Backup entry\n   Size: ";
  text += std::to_string(m_size);
  text += "\n   Descriptor: ";
  text += static_cast<char const*>(m_descriptor.GetPath());
  text += " ";
  text += static_cast<char const*>(m_descriptor.GetFileSpec());
  text += "\n   Path: ";
  text += static_cast<char const*>(m_path);
  text += "\n";
  return text;
}

}  // namespace vam
