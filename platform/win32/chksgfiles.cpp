// The stand-in's database checker (chksgfiles.h): each checker answers from the world's entry
// that its initialisation matched, and every call is recorded.
#include "w32sim/chksgfiles.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "w32sim_int.h"

namespace {

using namespace w32sim;

// The world's file in which each "database" section describes one set of database and logs, with
// the answers a checker gives for it.
constexpr char kCheckerFile[] = "chksgfiles";
constexpr char kLibrary[] = "CHKSGFILES.dll";

// The record of every checker's calls; made at first use and never freed.
std::mutex gRecordLock;
std::vector<std::string>* gRecord = nullptr;  // guarded by gRecordLock

// Adds one line under the record's own lock. The methods call it before they take the world lock,
// so the two locks are never held together here.
void Record(std::string line) {
  const std::lock_guard<std::mutex> lock(gRecordLock);
  if (gRecord == nullptr) gRecord = new std::vector<std::string>;
  gRecord->push_back(std::move(line));
}

// A null text becomes an empty field, so a call with null arguments can still be recorded.
std::string Narrow(LPCWSTR text) {
  return text == nullptr ? std::string() : Wtf8FromUtf16(text);
}

// The path below its volume, folded and without a closing separator: "\ExchDB\DB1\Logs" for the
// drive path, the volume GUID path and a snapshot's device path alike.
std::string BelowVolume(std::string path) {
  std::string_view rest = path;
  // What is left after this prefix decides the form of the path: a drive letter, a snapshot device
  // or a volume GUID.
  if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  if (rest.size() >= 2 && rest[1] == ':') {
    rest.remove_prefix(2);
  } else if (rest.starts_with("GLOBALROOT\\Device\\")) {
    // 18 is the length of "GLOBALROOT\Device\". The device's own name goes next, up to the
    // following backslash, so GLOBALROOT\Device\Copy1\DB\Logs leaves \DB\Logs; a device with
    // nothing after it leaves an empty path.
    rest.remove_prefix(18);
    const size_t end = rest.find('\\');
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  } else if (rest.starts_with("Volume{")) {
    const size_t end = rest.find('}');
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // Closing separators are dropped from the folded copy, but a lone backslash stays, so a volume's
  // root differs from an empty path.
  std::string folded = FoldBytes(rest);
  while (folded.size() > 1 && folded.back() == '\\') folded.pop_back();
  return folded;
}

std::string FileName(const std::string& path) {
  const size_t last = path.find_last_of('\\');
  return FoldBytes(last == std::string::npos ? path : path.substr(last + 1));
}

// A signed answer of the entry; 0 where the key is absent or no number.
int32_t Answer(const Section& entry, std::string_view key) {
  // The first entry with the key decides, even if its text is no number. The sign is taken off
  // first because ParseNumber fills an unsigned value: "-1206" is read as 1206 and then negated.
  for (const Entry& value : entry.entries) {
    if (value.key != key) continue;
    std::string_view text = value.value;
    const bool negative = text.starts_with("-");
    if (negative) text.remove_prefix(1);
    uint32_t number = 0;
    if (!ParseNumber(text, &number)) return 0;
    return negative ? -static_cast<int32_t>(number) : static_cast<int32_t>(number);
  }
  return 0;
}

// A checker moves between two states. Initialise finds the world's entry for the given folder and
// database and keeps a copy; the checks and End then answer from that copy, and are out of order
// until an Initialise has answered 0. End returns the checker to the first state.
class WorldChecker final : public CCheckSGFiles {
 public:
  int32_t Initialise(LPCWSTR const* databases, uint32_t count, LPCWSTR logFolder,
                     LPCWSTR logBaseName, uint32_t) override {
    // Appended piece by piece: g++ 12 at -O3 warns on short string joins (a false -Wrestrict).
    std::vector<std::string> fields = {"initialise"};
    // The line holds the database names, the log folder, the base name and the count, with tabs
    // between them. It is recorded before the arguments are checked, so refused calls show up too.
    for (uint32_t i = 0; databases != nullptr && i < count; ++i)
      fields.push_back(Narrow(databases[i]));
    fields.push_back(Narrow(logFolder));
    fields.push_back(Narrow(logBaseName));
    fields.push_back(std::to_string(count));
    std::string line;
    for (const std::string& field : fields) {
      if (!line.empty()) line.push_back('\t');
      line.append(field);
    }
    Record(line);
    // Null databases and a count of 0 must come together; that pair asks for a check of the logs
    // alone.
    if ((databases == nullptr) != (count == 0) || logFolder == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::string folder = BelowVolume(Narrow(logFolder));
    // Only the first database takes part in the match. Without one, the first entry with the right
    // log folder is taken.
    const std::string database = count == 0 ? std::string() : FileName(Narrow(databases[0]));
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (const DWORD error = EnterCall("CCheckSGFiles::Initialise"))
      return static_cast<int32_t>(error);
    for (const Section& section : CurrentWorld().files[kCheckerFile].sections) {
      if (section.name != "database") continue;
      // Wrapped as a file of its own, the section can be read with Value, which then sees this
      // section and not another of the same name.
      const TextFile one{{section}};
      if (BelowVolume(one.Value("database", "logFolder")) != folder) continue;
      if (!database.empty() && FoldBytes(one.Value("database", "edb")) != database) continue;
      // The entry is copied, so the later calls need neither the world lock nor an unchanged
      // world.
      entry_ = section;
      hasDatabase_ = count != 0;
      const int32_t answer = Answer(section, "initialise");
      // An entry may make the initialisation itself fail: any answer but 0 is returned and leaves
      // the later calls out of order.
      initialised_ = answer == 0;
      return answer;
    }
    return ERROR_FILE_NOT_FOUND;
  }
  int32_t CheckDatabaseHeaders(uint32_t* first, uint32_t* second, uint32_t* third,
                               uint32_t) override {
    Record("headers");
    if (first == nullptr || second == nullptr || third == nullptr) return ERROR_INVALID_PARAMETER;
    *first = *second = *third = 0;
    // Headers need a database, so a checker initialised for logs alone is out of order here
    // although CheckLogs would answer.
    if (!initialised_ || !hasDatabase_) return W32SIM_CHECKER_OUT_OF_ORDER;
    return Answer(entry_, "headers");
  }
  int32_t CheckLogs(BOOL* onlyUnneeded, uint32_t) override {
    Record("logs");
    if (onlyUnneeded == nullptr) return ERROR_INVALID_PARAMETER;
    *onlyUnneeded = FALSE;
    if (!initialised_) return W32SIM_CHECKER_OUT_OF_ORDER;
    const TextFile one{{entry_}};
    *onlyUnneeded = one.Value("database", "unneededLogs") == "yes" ? TRUE : FALSE;
    return Answer(entry_, "logs");
  }
  int32_t End(void*) override {
    Record("end");
    if (!initialised_) return W32SIM_CHECKER_OUT_OF_ORDER;
    // The state is cleared whatever the entry answers, so a second End is out of order until the
    // next Initialise.
    initialised_ = false;
    return Answer(entry_, "end");
  }

 private:
  Section entry_;
  bool initialised_ = false;
  bool hasDatabase_ = false;
};

// The checkers handed out, to delete only our own.
HandleSet gCheckers;

}  // namespace

CCheckSGFiles* CCheckSGFilesNew(void) {
  auto* checker = new WorldChecker;
  gCheckers.Add(checker);
  return checker;
}

void CCheckSGFilesDelete(CCheckSGFiles* checker) {
  Record("delete");
  // The checker leaves the set before it is deleted. A pointer that is null, foreign or already
  // deleted is not in the set, so the call is recorded and nothing more happens.
  if (!gCheckers.Remove(checker)) return;
  delete static_cast<WorldChecker*>(checker);
}

// Lists the library and its two exports in the world. The entries that checkers answer from are
// not made here.
DWORD W32SimAddDatabaseChecker(void) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  ListWorldModule(world, kLibrary, {W32SIM_CHECKER_NEW, W32SIM_CHECKER_DELETE});
  return SaveWorldFile(world, "modules");
}

DWORD W32SimDatabaseCheckerRecord(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(gRecordLock);
  return CopyLines(gRecord == nullptr ? std::vector<std::string>() : *gRecord, buffer, size);
}
