// The stand-in's hive files: a saved key tree in our own length-prefixed format.
//
//   offset  size  field
//   0       8     "w32shive"
//   8       ...   records to the end of the file, each:
//           4     n, the body's length (little-endian)
//           n     body: string path (the key's path beneath the saved key, "" for the key
//                 itself), 4 entry count, per entry string name and string value
//   string: 4 length (little-endian), then that many bytes
// A record's path names its parent earlier in the file; every length and count is checked
// against the bytes present, and a file that does not check is refused whole.
#include <set>

#include "w32sim_int.h"

namespace w32sim {

namespace {

constexpr std::string_view kMagic = "w32shive";
// The entries a key carries into a hive, a link key's mark among them; the registry's own
// bookkeeping stays out.
constexpr std::string_view kCarried[] = {"owner", "allow", "deny", "value", "link"};

bool IsCarried(std::string_view name) {
  for (const std::string_view carried : kCarried) {
    if (name == carried) return true;
  }
  return false;
}

void PutNumber(uint32_t number, std::string* out) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(number >> (8 * i) & 0xFF));
}

void PutString(std::string_view text, std::string* out) {
  PutNumber(static_cast<uint32_t>(text.size()), out);
  out->append(text);
}

// A reader over one span: each get fails once the span has too few bytes left.
struct Reader {
  std::string_view bytes;
  bool Number(uint32_t* number) {
    if (bytes.size() < 4) return false;
    *number = 0;
    for (int i = 3; i >= 0; --i) *number = *number << 8 | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(4);
    return true;
  }
  bool String(std::string* text) {
    uint32_t length = 0;
    if (!Number(&length) || length > bytes.size()) return false;
    text->assign(bytes.substr(0, length));
    bytes.remove_prefix(length);
    return true;
  }
};

}  // namespace

bool IsKeyPath(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end == start) return false;
    start = end + 1;
  }
  return true;
}

std::string EncodeHive(const std::vector<HiveKey>& keys) {
  std::string out(kMagic);
  for (const HiveKey& key : keys) {
    std::string body;
    PutString(key.path, &body);
    uint32_t count = 0;
    for (const Entry& entry : key.entries) count += IsCarried(entry.key) ? 1 : 0;
    PutNumber(count, &body);
    for (const Entry& entry : key.entries) {
      if (!IsCarried(entry.key)) continue;
      PutString(entry.key, &body);
      PutString(entry.value, &body);
    }
    PutNumber(static_cast<uint32_t>(body.size()), &out);
    out += body;
  }
  return out;
}

bool DecodeHive(std::string_view bytes, std::vector<HiveKey>* keys) {
  keys->clear();
  if (!bytes.starts_with(kMagic)) return false;
  Reader file{bytes.substr(kMagic.size())};
  std::set<std::string> folded;  // the paths so far, to find each record's parent
  while (!file.bytes.empty()) {
    uint32_t length = 0;
    if (!file.Number(&length) || length > file.bytes.size()) return false;
    Reader body{file.bytes.substr(0, length)};
    file.bytes.remove_prefix(length);
    HiveKey key;
    uint32_t count = 0;
    if (!body.String(&key.path) || !IsKeyPath(key.path) || !body.Number(&count)) return false;
    // The saved key comes first; every other key follows its parent.
    const std::string path = FoldBytes(key.path);
    const size_t slash = path.rfind('\\');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const bool first = keys->empty();
    if (first != path.empty()) return false;
    if (folded.count(path) != 0 || (!first && folded.count(parent) == 0)) return false;
    // Each entry holds at least its two lengths, so the count is bounded by the body.
    for (uint32_t i = 0; i < count; ++i) {
      Entry entry;
      if (!body.String(&entry.key) || !body.String(&entry.value) || !IsCarried(entry.key)) {
        return false;
      }
      key.entries.push_back(std::move(entry));
    }
    if (!body.bytes.empty()) return false;
    folded.insert(path);
    keys->push_back(std::move(key));
  }
  return !keys->empty();
}

}  // namespace w32sim
