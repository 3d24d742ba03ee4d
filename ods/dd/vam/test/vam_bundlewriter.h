// A bundle stream written into memory as a backup writes it, header by header, and the files
// it carries as a backup saved them (descriptor fields and backup stream), for the restore
// tests; the bundle of one file of the world that is gone again, as its restore finds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kheadermanager.h"
#include "ods++/kvamheader.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfile.h"
#include "vam_memory_io.h"
#include "winapi.h"

namespace vam_bundle {

inline std::u16string Wide(std::string const& text) {
  return std::u16string(text.begin(), text.end());
}

// A file as a backup saved it: its descriptor's fields and its backup stream.
struct Saved {
  ODS::VamFileFields fields;
  std::string stream;
};

// Writes a bundle into memory, header by header, and remembers where each header ended.
class BundleWriter {
 public:
  BundleWriter() : m_io(new vam_memory_io::MemoryIo), m_manager(m_io, "KHeaderManager") {
    m_manager.Initialize(nullptr, 0);
    m_manager.SignalBegin();
    Mark();
  }
  void Descriptor(uint32_t stream, Saved const& saved,
                  std::vector<std::pair<std::string, std::string>> const& names) {
    std::vector<ODS::VamPathEntry> entries;
    for (auto const& [path, shortName] : names) entries.push_back({Wide(path), Wide(shortName)});
    m_manager.WriteFileHeader(stream, saved.fields, entries);
    Mark();
  }
  // The stream in chunks of `chunk` bytes, then the empty data header.
  void Data(uint32_t stream, std::string const& bytes, size_t chunk = 4096) {
    for (size_t at = 0; at < bytes.size(); at += chunk) DataChunk(stream, bytes.substr(at, chunk));
    DataChunk(stream, "");
  }
  void DataChunk(uint32_t stream, std::string const& bytes) {
    m_manager.WriteFileData(
        stream,
        std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
    Mark();
  }
  void File(uint32_t stream, Saved const& saved, std::string const& path) {
    Descriptor(stream, saved, {{path, ""}});
    Data(stream, saved.stream);
  }
  std::vector<uint8_t> End() {
    m_manager.SignalEnd();
    Mark();
    return m_io->stream;
  }
  // The stream's length after each header written, the begin record's first.
  std::vector<size_t> const& Boundaries() const { return m_boundaries; }

 private:
  void Mark() { m_boundaries.push_back(m_io->stream.size()); }

  vam_memory_io::MemoryIo* m_io;
  vam::KHeaderManager m_manager;
  std::vector<size_t> m_boundaries;
};

// A file of the world as a backup stream saves it.
inline Saved SaveFile(KB::KString const& path) {
  KB::KBackupFile file(KB::KBackupFile::OPEN_READ, path, KB::KBackupFile::OPT_NONE,
                       INVALID_HANDLE_VALUE);
  Saved saved;
  saved.fields.fileSize = file.GetSize().GetDword64();
  saved.fields.attributes = file.GetAttributes();
  saved.fields.creationTime = file.GetCreateTime().GetDword64();
  saved.fields.lastAccessTime = file.GetLastAccessTime().GetDword64();
  saved.fields.lastWriteTime = file.GetLastWriteTime().GetDword64();
  for (;;) {
    file.Read();
    if (file.GetDataSize() == 0) break;
    saved.stream.append(reinterpret_cast<char const*>(file.GetDataPtr()), file.GetDataSize());
  }
  return saved;
}

// The bundle of one file, saved with the text at the world's path (its host file `host`), which
// is then removed from the machine.
inline std::vector<uint8_t> SavedAndRemoved(std::filesystem::path const& host,
                                            std::string const& path, std::string const& text) {
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << text;
  const Saved saved = SaveFile(KB::KString(path.c_str()));
  std::filesystem::remove(host);
  BundleWriter writer;
  writer.File(0, saved, path);
  return writer.End();
}

}  // namespace vam_bundle
