// The bundle streams' work entries.
#include "kbundlestreamentry.h"

namespace vam {

// Entries are reused, so all three fields are overwritten and nothing of the previous file
// remains. The size is what operator< compares, so it has to be set before the entry is queued.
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

void KBundleRestoreEntry::Set(KVamHeader const& header, uint32_t alternateMode, uint32_t openOption,
                              KB::KString const* alternatePath, void* transaction) {
  m_header.CopyAndResize(header.GetVoidPtr(), header.Size());
  m_alternateMode = alternateMode;
  m_openOption = openOption;
  // A data chunk passes null here; without the emptying, a reused entry would still carry the
  // alternate path of an earlier file.
  if (alternatePath != nullptr) {
    m_alternatePath = *alternatePath;
  } else {
    m_alternatePath.Empty();
  }
  m_transaction = transaction;
}

uint32_t KBundleRestoreEntry::GetStreamId() const {
  // The length is tested before the prefix is read. A short buffer therefore counts as stream 0,
  // and SubmitRestoreEntry queues it there.
  return m_header.Size() < ODS::VamFormat::BUNDLE_HDR_SIZE ? 0
                                                           : m_header.GetBundleHeader().streamId;
}

std::string KBundleRestoreEntry::Describe() const {
  std::string text = "Restore entry\n   Header info: ";
  if (m_header.Size() < ODS::VamFormat::BUNDLE_HDR_SIZE) return text + "none\n";
  const ODS::VamBundleFields fields = m_header.GetBundleHeader();
  // The type's bytes are taken lowest first, and the fifth element ends the text: 0x444E4542 gives
  // 42 45 4E 44, shown as "BEND". A zero byte within the type would cut the text short.
  const char type[5] = {static_cast<char>(fields.type & 0xFF),
                        static_cast<char>((fields.type >> 8) & 0xFF),
                        static_cast<char>((fields.type >> 16) & 0xFF),
                        static_cast<char>((fields.type >> 24) & 0xFF), 0};
  text += std::string("type ") + type + " stream " + std::to_string(fields.streamId) +
          " sequence " + std::to_string(fields.sequenceId) + " size " +
          std::to_string(fields.size) + "\n";
  return text;
}

}  // namespace vam
