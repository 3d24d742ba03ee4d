#include "archive.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/kqword.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kbackupfileenum.h"

namespace win_archive {

namespace {

using KB::KBackupFile;

// One entry of the archive: after the magic, each record is its relative path (an empty one
// ends the archive), whether it is a folder, its attributes, three times, its other names and
// its backup stream. Lengths and numbers are little-endian as the host stores them.
constexpr char kMagic[8] = {'K', 'R', 'W', 'B', 'K', 'P', '1', '\n'};

struct Record {
  std::string path;
  uint32_t folder = 0;
  uint32_t attributes = 0;
  uint64_t creation = 0;
  uint64_t lastAccess = 0;
  uint64_t lastWrite = 0;
  std::vector<std::string> links;
  std::string stream;
};

template <typename Number>
void Put(std::ofstream& out, Number value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}
void PutText(std::ofstream& out, const std::string& text) {
  Put(out, static_cast<uint64_t>(text.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
template <typename Number>
bool Get(std::ifstream& in, Number* value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(value), sizeof *value));
}
// A text's length is bounded by what the file still holds.
bool GetText(std::ifstream& in, uint64_t left, std::string* text) {
  uint64_t size = 0;
  if (!Get(in, &size) || size > left) return false;
  text->resize(size);
  return static_cast<bool>(in.read(text->data(), static_cast<std::streamsize>(size)));
}

void Write(std::ofstream& out, const Record& record) {
  PutText(out, record.path);
  Put(out, record.folder);
  Put(out, record.attributes);
  Put(out, record.creation);
  Put(out, record.lastAccess);
  Put(out, record.lastWrite);
  Put(out, static_cast<uint64_t>(record.links.size()));
  for (const std::string& link : record.links) PutText(out, link);
  PutText(out, record.stream);
}

// False at the archive's end; a torn or malformed record sets `failure`.
bool Read(std::ifstream& in, uint64_t total, Record* record, std::string* failure) {
  const auto left = [&] { return total - static_cast<uint64_t>(in.tellg()); };
  *failure = "archive torn";
  if (!GetText(in, left(), &record->path)) return false;
  if (record->path.empty()) {
    failure->clear();
    return false;
  }
  uint64_t links = 0;
  if (!Get(in, &record->folder) || !Get(in, &record->attributes) || !Get(in, &record->creation) ||
      !Get(in, &record->lastAccess) || !Get(in, &record->lastWrite) || !Get(in, &links)) {
    return false;
  }
  record->links.clear();
  // Every name takes at least its length.
  if (links > left() / sizeof(uint64_t)) return false;
  for (uint64_t i = 0; i < links; ++i) {
    std::string link;
    if (!GetText(in, left(), &link)) return false;
    record->links.push_back(link);
  }
  if (!GetText(in, left(), &record->stream)) return false;
  failure->clear();
  return true;
}

// A path beneath `root` relative to it; empty for one outside.
std::string Relative(const std::string& root, const std::string& path) {
  const std::string prefix = root + "\\";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

std::string Text(const KB::KError& error) {
  return static_cast<char const*>(error.GetSummary());
}

// Writes a record's stream in blocks as a restore receives them.
void WriteStream(KBackupFile& file, const std::string& stream) {
  constexpr size_t kBlock = 65536;
  for (size_t at = 0; at < stream.size(); at += kBlock) {
    const size_t count = std::min(kBlock, stream.size() - at);
    file.Write(reinterpret_cast<unsigned char const*>(stream.data() + at),
               static_cast<unsigned long>(count));
  }
}

void Apply(KBackupFile& file, const std::string& path, const Record& record,
           KBackupFile::OPTIONS options, const std::string& root) {
  file.Open(KBackupFile::OPEN_WRITE, path.c_str(), options, INVALID_HANDLE_VALUE);
  file.CreateShortFilePath("");
  for (const std::string& link : record.links) {
    file.CreateHardlink((root + "\\" + link).c_str(), "");
  }
  file.SetAttributes(record.attributes);
  file.SetTime(KB::KQword(record.creation), KB::KQword(record.lastAccess),
               KB::KQword(record.lastWrite));
  WriteStream(file, record.stream);
  file.Close();
}

}  // namespace

Outcome Backup(const std::string& root, const std::string& archive) {
  Outcome outcome;
  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  if (!out) {
    outcome.failure = "archive not made";
    return outcome;
  }
  out.write(kMagic, sizeof kMagic);
  try {
    KB::KBackupFileEnum walk(root.c_str(), "*", true, true);
    KBackupFile file;
    // Names already stored as another name of a file stored earlier.
    std::set<std::string> linked;
    while (walk.Enum()) {
      const std::string path = static_cast<char const*>(walk.GetFilePath());
      if (linked.erase(path) != 0) continue;
      Record record;
      record.path = Relative(root, path);
      record.folder = (walk.GetWin32FindData().dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      file.Open(KBackupFile::OPEN_READ, path.c_str(),
                record.folder ? KBackupFile::OPT_FOLDER : KBackupFile::OPT_NONE,
                INVALID_HANDLE_VALUE);
      record.attributes = file.GetAttributes();
      record.creation = file.GetCreateTime().GetDword64();
      record.lastAccess = file.GetLastAccessTime().GetDword64();
      record.lastWrite = file.GetLastWriteTime().GetDword64();
      for (unsigned long i = 0; i < file.GetHardLinkCount(); ++i) {
        const std::string link = static_cast<char const*>(file.GetHardLink(i));
        // A name outside the tree is not the tree's to restore.
        if (Relative(root, link).empty()) continue;
        record.links.push_back(Relative(root, link));
        linked.insert(link);
      }
      for (;;) {
        file.Read();
        if (file.GetDataSize() == 0) break;
        record.stream.append(reinterpret_cast<char const*>(file.GetDataPtr()), file.GetDataSize());
      }
      file.Close();
      Write(out, record);
      ++outcome.entries;
    }
  } catch (KB::KError const& error) {
    outcome.failure = Text(error);
    return outcome;
  }
  PutText(out, "");
  out.close();
  if (!out) outcome.failure = "archive not written";
  return outcome;
}

Outcome Restore(const std::string& archive, const std::string& root) {
  Outcome outcome;
  std::ifstream in(archive, std::ios::binary | std::ios::ate);
  if (!in) {
    outcome.failure = "archive not found";
    return outcome;
  }
  const uint64_t total = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  char magic[sizeof kMagic] = {};
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    outcome.failure = "not an archive";
    return outcome;
  }
  try {
    KBackupFile file;
    // A folder's time changes as its contents arrive, so folders get theirs again at the end,
    // the deepest first.
    std::vector<Record> folders;
    Record record;
    while (Read(in, total, &record, &outcome.failure)) {
      const std::string path = root + "\\" + record.path;
      Apply(file, path, record,
            record.folder ? KBackupFile::OPT_FOLDER : KBackupFile::OPT_MOVE_ON_REBOOT_IF_IN_USE,
            root);
      if (record.folder) folders.push_back(record);
      ++outcome.entries;
    }
    if (!outcome.failure.empty()) return outcome;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      Apply(file, root + "\\" + folder->path, *folder, KBackupFile::OPT_FOLDER, root);
    }
    outcome.pending = file.GetPendingRenameOperations().GetPendingRenameCount();
    file.GetPendingRenameOperations().Commit();
  } catch (KB::KError const& error) {
    outcome.failure = Text(error);
  }
  return outcome;
}

}  // namespace win_archive
