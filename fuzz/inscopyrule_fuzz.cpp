// Arbitrary bytes as a copy rule's argument text: the rule either refuses it with 7000 or
// names a source and a destination that end in the same plain file part (not empty, not
// absolute, no "." or ".." entry) beneath the directories its map names stand for; its
// description never throws.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_ins.h"
#include "ins++/kinstallrule.h"
#include "sup/pathmap.h"

namespace {

class Rule : public KINS::KCopyRule {
 public:
  Rule(KINS::KInstallRuleManagerBase* manager, KB::KString const& text)
      : KINS::KCopyRule(manager, 1, text, "KCopyRule") {}
  using KINS::KCopyRule::ParseCopyRule;
};

bool Within(std::string const& path, std::string const& part) {
  if (path.size() < part.size() + 1) return false;
  if (path.compare(path.size() - part.size(), part.size(), part) != 0) return false;
  if (path[path.size() - part.size() - 1] != '/') return false;
  std::string const directory = path.substr(0, path.size() - part.size() - 1);
  return directory == "/fuzz/source" || directory == "/fuzz/target";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static char folder[] = "/tmp/krfuzz-inscopy-XXXXXX";
  static bool const started = [] {
    fuzz_ins::Start(folder);
    fuzz_files::Require(SvcSetPathMap(45, "/fuzz/source") == SVC_OK);
    fuzz_files::Require(SvcSetPathMap(42, "/fuzz/target/") == SVC_OK);
    return true;
  }();
  if (!started || size > 4096 || std::memchr(data, 0, size) != nullptr) return 0;
  std::string const text(reinterpret_cast<char const*>(data), size);
  fuzz_ins::Manager manager;
  Rule rule(&manager, text.c_str());
  fuzz_files::Require(static_cast<char const*>(rule.Description()) != nullptr);
  try {
    auto const paths = rule.ParseCopyRule();
    // The file part as the text's own reading gives it: a comma that ends a broken UTF-8
    // sequence is no separator there.
    std::string const part(
        static_cast<char const*>(KB::KString(text.c_str()).Section(',', 0, nullptr)));
    fuzz_files::Require(!part.empty() && part[0] != '/');
    fuzz_files::Require(part != "." && part != ".." && part.find("/../") == std::string::npos &&
                        part.find("/./") == std::string::npos && part.rfind("../", 0) != 0 &&
                        part.rfind("./", 0) != 0);
    fuzz_files::Require(Within(static_cast<char const*>(paths.first), part));
    fuzz_files::Require(Within(static_cast<char const*>(paths.second), part));
  } catch (KB::KError const& error) {
    fuzz_files::Require(error.GetCcode() == 7000);
  }
  return 0;
}
