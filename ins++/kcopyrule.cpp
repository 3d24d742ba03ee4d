// The copy rules: one file from one well-known installation directory into another. The new
// file is written beside the destination and takes its place only when it is whole and on
// disk, so a failure or a stop leaves the old destination as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ins++/kinstallrule.h"
#include "ins++/kinstallrulemanager.h"
#include "ins_int.h"
#include "sup++/kfile.h"
#include "sup++/kheapptr.h"
#include "sup++/kutil.h"
#include "sup/file.h"
#include "sup/status.h"

namespace KINS {

using detail::LogLine;
using detail::TRACE_INSTALL;
using KB::KString;

namespace {

constexpr char kSourceFile[] = "ins++/kcopyrule";
constexpr unsigned int kBlockSize = 0x10000;

struct MapName {
  char const* name;
  unsigned int entry;
};

constexpr MapName kMapNames[] = {
    {"installroot", 3},
    {"root", 41},
    {"config", 42},
    {"approot", 47},
    {"virtualdevices", 43},
    {"scripts", 44},
    {"doc", 45},
    {"help", 48},
    {"resource", 46},
    {"installrootx86", 37},
    {"installrootx86_64", 38},
    {"rootx86", 40},
    {"rootx86_64", 39},
    {"installrootwinx86", 33},
    {"installrootwinx86_64", 34},
    {"rootwinx86", 36},
    {"rootwinx86_64", 35},
};

[[noreturn]] void RaiseBadRule(char const* function) {
  detail::RaiseFrom(kSourceFile, detail::kBadRule, function);
}

// A file part names a file beneath both directories: not empty, not absolute, and without a
// "." or ".." entry that could lead out of them. Read byte by byte as the system will read
// the path: a broken UTF-8 sequence must not hide a separator.
bool IsPlainFilePart(KString const& part) {
  std::string const bytes(static_cast<char const*>(part));
  if (bytes.empty() || bytes[0] == '/') return false;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('/', start);
    if (end == std::string::npos) end = bytes.size();
    std::string const entry = bytes.substr(start, end - start);
    if (entry == "." || entry == "..") return false;
    start = end + 1;
  }
  return true;
}

// The new destination while it is written: abandoned (its file deleted) unless committed.
class Replacement {
 public:
  Replacement(KString const& destination, KString const& source) {
    // Missing directories of the destination are made first; a failure shows at the open.
    SUP_IGNORE_STATUS(SvcCreateDirectory(PATH_MAP_NONE, destination, 0));
    uint32_t const status = SvcOpenReplacementFile(PATH_MAP_NONE, destination, source, &m_file);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "CopyFile");
  }
  ~Replacement() {
    if (m_file != 0) SUP_IGNORE_STATUS(SvcCloseFile(m_file));
  }
  Replacement(Replacement const&) = delete;
  Replacement& operator=(Replacement const&) = delete;

  void Write(KB::KQword const& offset, unsigned int count, void const* data) {
    SVC_QWORD at = static_cast<_tagQword>(offset);
    uint32_t const status = SvcWriteFile64(m_file, &at, count, data);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "CopyFile");
  }
  void Commit(KString const& destination) {
    SVC_HANDLE const file = m_file;
    m_file = 0;
    uint32_t const status = SvcCommitReplacementFile(file, PATH_MAP_NONE, destination);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "CopyFile");
  }

 private:
  SVC_HANDLE m_file = 0;
};

}  // namespace

KCopyRule::KCopyRule(KInstallRuleManagerBase* manager, unsigned int number, KString const& text,
                     char const* name)
    : KInstallRule(manager, number, text, name) {}

std::pair<KString, KString> KCopyRule::ParseCopyRule() const {
  std::vector<KString> fields = m_text.SectionVector(',');
  fields.resize(std::max<size_t>(fields.size(), 3));
  try {
    if (!IsPlainFilePart(fields[0])) {
      LogLine(KB::TRACE_CRITICAL, typeid(*this), "Invalid file part ", fields[0]);
      RaiseBadRule("ParseCopyRule");
    }
    KString const source = KB::KUtil::AppendPathSep(GetPathMap(fields[1])) + fields[0];
    KString const destination = KB::KUtil::AppendPathSep(GetPathMap(fields[2])) + fields[0];
    return {source, destination};
  } catch (KB::KError const&) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Invalid copy rule detected ", m_text);
    RaiseBadRule("ParseCopyRule");
  }
}

KString KCopyRule::GetPathMap(KString const& name) const {
  KString const lower = KB::KUtil::Lowerify(name);
  for (MapName const& entry : kMapNames) {
    if (lower == entry.name) return KB::KUtil::GetPathMap(entry.entry);
  }
  LogLine(KB::TRACE_CRITICAL, typeid(*this), "Unrecognized path map ", lower);
  RaiseBadRule("GetPathMap");
}

void KCopyRule::Execute() {
  std::pair<KString, KString> const paths = ParseCopyRule();
  LogLine(TRACE_INSTALL, typeid(*this), "Copying ", paths.first, " to ", paths.second);
  m_manager->SetCurrentRuleStatus(KString("Copying file ") +
                                  KB::KUtil::GetFileFromPath(paths.first));
  try {
    CopyFile(paths);
  } catch (KB::KError const& error) {
    LogLine(KB::TRACE_CRITICAL, typeid(*this), "Failed to copy file ", paths.first, " to ",
            paths.second, " ", error);
    throw;
  }
}

void KCopyRule::CopyFile(std::pair<KString, KString> const& paths) {
  // Copying a file onto itself would replace it with itself at best: nothing to do.
  if (SvcIsSameEntry(PATH_MAP_NONE, paths.first, paths.second) == SVC_OK) {
    LogLine(TRACE_INSTALL, typeid(*this), "Source and destination are one file, not copied ",
            paths.first);
    return;
  }
  KB::KFile source("KFile");
  source.OpenForRead(paths.first);
  Replacement destination(paths.second, paths.first);
  uint64_t const total = source.Length().GetDword64();
  KB::KHeapPtr<unsigned char> buffer(kBlockSize, "Ins: Copy block");
  uint64_t copied = 0;
  while (copied < total) {
    if (m_manager->IsCancelled()) break;
    unsigned int const block =
        total - copied < kBlockSize ? static_cast<unsigned int>(total - copied) : kBlockSize;
    KB::KQword const offset(copied);
    source.Read(offset, block, *buffer);
    destination.Write(offset, block, *buffer);
    copied += block;
    UpdateStatus(paths.first, static_cast<double>(copied) / static_cast<double>(total) * 100.0);
  }
  UpdateStatus(paths.first, 100.0);
  source.Close();
  // A stop abandons the new file; the old destination stays whole.
  if (m_manager->IsCancelled()) return;
  destination.Commit(paths.second);
}

void KCopyRule::UpdateStatus(KString const& path, double percent) {
  KString text = KString("Copying file ") + KB::KUtil::GetFileFromPath(path);
  if (percent != 0) {
    text += " (";
    text += KB::KUtil::NumberToString<unsigned int>(static_cast<unsigned int>(std::ceil(percent)),
                                                    false);
    text += "%)";
  }
  m_manager->SetCurrentRuleStatus(text);
}

KString KCopyRule::Description() const {
  try {
    std::pair<KString, KString> const paths = ParseCopyRule();
    return KString("copy file ") + paths.first + " to " + paths.second;
  } catch (KB::KError const&) {
    return KString("invalid copy file");
  }
}

KCopyIfExistsRule::KCopyIfExistsRule(KInstallRuleManagerBase* manager, unsigned int number,
                                     KString const& text, char const* name)
    : KCopyRule(manager, number, text, name) {}

void KCopyIfExistsRule::Execute() {
  std::pair<KString, KString> const paths = ParseCopyRule();
  bool exists = false;
  try {
    exists = KB::KFileBase::DoesFileExist(paths.first);
  } catch (KB::KError const&) {
    exists = false;
  }
  if (exists) KCopyRule::Execute();
}

KString KCopyIfExistsRule::Description() const {
  try {
    std::pair<KString, KString> const paths = ParseCopyRule();
    return KString("copy file if exists ") + paths.first + " to " + paths.second;
  } catch (KB::KError const&) {
    return KString("invalid copy if exists");
  }
}

}  // namespace KINS
