// The system-state agents' test fixture: a stand-in world of a Windows 2000 server made afresh
// for each test (its system partition C:, boot files, event logs and their service, protected
// files, COM+ database, web server metabase and key stores), the agent started in the data
// stream's process on it, and its object backed up and restored through the object requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bndfmt.h"
#include "frame.h"
#include "obj_fixture.h"

namespace sysstate_world {

namespace fs = std::filesystem;

// One record of a bundle as its headers give it.
struct Record {
  uint16_t type;
  uint32_t value;
  uint32_t flags;
  std::string path;  // a file record's
  size_t at;         // its offset in the bundle
};

// The records of a bundle after its begin record (whose section count is `sections`); false
// where a length runs past the end.
bool WalkBundle(const std::string& bundle, uint32_t* sections, std::vector<Record>* records);
// The file records' paths of each section type, in order.
std::vector<std::pair<uint16_t, std::vector<std::string>>> Sections(
    const std::vector<Record>& records);

// One section of a bundle as its golden records give it: its type and its files' paths (in any
// order within the section, which is a directory walk's).
struct GoldenSection {
  uint16_t type;
  std::vector<std::string> paths;
};
// Checks a bundle byte for byte against its golden records: the begin record; each section's
// opening record (its file count, status 0, empty names) and closing record (end flag, status 0);
// each file record's header and path field (its attributes and times are the file's), with its
// data parts' headers; every record decoded and encoded again gives its own bytes, and nothing
// follows the last closing record.
void ExpectGoldenBundle(const std::string& bundle, const std::vector<GoldenSection>& sections);

std::string ReadHost(const fs::path& path);
void WriteHost(const fs::path& path, const std::string& bytes);

class SysStateTest : public obj_fixture::OdsTest {
 protected:
  // The module under test and its short name.
  SysStateTest(AGENT_MODULE* module, const char* name) : module_(module), name_(name) {}

  void SetUp() override;
  void TearDown() override;

  // C: as this machine's folder, and a path of it ("Windows/system32/x").
  fs::path C(const std::string& relative = "") const { return world_ / "c" / relative; }
  // A registry value of HKLM set through the world's calls: REG_SZ or REG_DWORD.
  void SetString(const std::string& key, const std::string& name, const std::string& value);
  void SetDword(const std::string& key, const std::string& name, uint32_t value);
  bool GetDword(const std::string& key, const std::string& name, uint32_t* value);
  void DeleteKey(const std::string& key);
  // The world's service "Eventlog" started or stopped.
  void SetEventLogRunning(bool running);

  // The module's probe on a system of that version, the version put back after.
  uint32_t ProbeOn(uint32_t major, uint32_t minor);
  // The object's path below the system-state container.
  _tagDTBPATH ObjectPath(uint32_t classId) const;
  // The scan of the system-state container: its objects' records.
  std::vector<DTBOBJECT> ScanContainer(uint32_t container = 1808);
  // The values an open for backup set on the object for its attributes 20, 45 and 44.
  std::vector<uint32_t> OpenedValues(uint32_t classId);
  // The object opened for backup, read whole and closed: its buffers and the end status.
  std::vector<obj_fixture::Buffer> Backup(uint32_t classId, uint32_t* end);
  // The bundle's bytes of a backup's buffers (the data stream beside the attributes').
  static std::string BundleOf(const std::vector<obj_fixture::Buffer>& buffers);
  // Buffers that carry `bundle` in the place of the bundle of `like`.
  static std::vector<obj_fixture::Buffer> WithBundle(const std::vector<obj_fixture::Buffer>& like,
                                                     const std::string& bundle);
  // The buffers written back as a restore of the object, closed complete: the first failure of a
  // write or the close, and the object's restore-end flags.
  uint32_t Restore(uint32_t classId, const std::vector<obj_fixture::Buffer>& buffers,
                   uint32_t* restoreEnd);
  // Every file beneath C: with its bytes.
  std::map<std::string, std::string> Files() const;
  // A disaster-recovery restore of `buffers` over the files beneath C: as they are now, run
  // again with each call of the world whose name begins with one of `prefixes` failing in turn
  // (the first, then the second, ...): after each run every file is as it was (the restore
  // failed) or as `restored` has it (it passed), never a part of the set nor a file left beside.
  void ExpectRecoveryRestoreWholeOrNothing(uint32_t classId,
                                           const std::vector<obj_fixture::Buffer>& buffers,
                                           const std::map<std::string, std::string>& restored,
                                           const std::vector<const char*>& prefixes);
  // The bundle of `buffers` cut short at lengths below its size (every `stride`-th or more, at
  // most 40, and inside each record's header and just after it), each restored: 3136, no restart
  // flag, and no file beneath C: changed.
  void ExpectEveryCutRefused(uint32_t classId, const std::vector<obj_fixture::Buffer>& buffers,
                             size_t stride);
  // The pending renames of the world's session manager, as "from>to" pairs.
  std::vector<std::string> PendingMoves();
  // The world's start, carrying out the pending moves.
  void Reboot();

  AGENT_MODULE* module_;
  const char* name_;
  std::string objectName_ = "object";  // the object's name in its path
  uint32_t restoreOptions_ = 0;         // a restore's job options word
  fs::path world_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE connection_ = 0;
};

}  // namespace sysstate_world
