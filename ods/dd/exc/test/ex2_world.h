// The Exchange 2000/2003 agent's test fixture: a stand-in world of a Windows 2003 server with
// Exchange 2003 installed, made afresh for each test (its registry values, the information
// store and MTA services, the MTA's folders), the agent started in the data stream's process
// on it, and helpers that scan, configure and open its objects through the data stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ex2_int.h"
#include "obj_fixture.h"
#include "w32sim/ese.h"

namespace ex2_world {

namespace fs = std::filesystem;

std::string ReadHost(const fs::path& path);
void WriteHost(const fs::path& path, const std::string& bytes);

// One database of a storage group: its display name, GUID and files (C: paths).
struct WORLD_DATABASE {
  std::u16string name;
  GUID guid;
  std::vector<std::u16string> files;
  bool mounted = true;
};
// One storage group (an instance of the world's storage engine).
struct WORLD_GROUP {
  std::u16string name;
  std::u16string logPath;
  std::u16string prefix = u"E00";
  uint32_t flags = 0;  // W32SIM_ESE_CIRCULAR, W32SIM_ESE_RECOVERY
  std::vector<WORLD_DATABASE> databases;
};

// The first storage group of the default world: a mailbox and a public store.
WORLD_GROUP FirstStorageGroup();

// A cluster of the world: its name, its member machines and the virtual servers it hosts.
struct WORLD_CLUSTER {
  std::u16string name;
  std::vector<std::u16string> nodes;
  std::vector<std::u16string> servers;
};
// A directory entry: its distinguished name and attribute values in order.
struct WORLD_ENTRY {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> attributes;
};
// A storage group's directory entry below the domain's Exchange configuration.
WORLD_ENTRY StorageGroupEntry(const std::string& name, const std::string& domainParts,
                              std::vector<std::pair<std::string, std::string>> extra = {});

// How the world is made before the agent starts.
struct WORLD_OPTIONS {
  uint32_t version = 65;  // W32SIM_EXCHANGE_2003; 0: no Exchange
  uint32_t servicePackBuild = 6249;
  bool version14 = false;  // the Exchange 2010 setup key exists beside it
  bool infoStoreRunning = true;
  std::string computerName = "EXCH1";
  std::u16string exifsDrive;           // empty: the server's default ("M")
  std::vector<std::string> nodes;      // the backup client's servers; empty: the machine's name
  std::string dnsDomain;               // empty: in no domain
  std::vector<WORLD_ENTRY> directory;  // none: no directory file
  std::vector<WORLD_CLUSTER> clusters;
  std::vector<WORLD_GROUP> groups = {FirstStorageGroup()};
};

class Ex2Test : public obj_fixture::OdsTest {
 protected:
  // The world's options; a test that needs others overrides it.
  virtual WORLD_OPTIONS Options() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  // C: as this machine's folder, and a path of it.
  fs::path C(const std::string& relative = "") const { return world_ / "c" / relative; }
  // A registry value of HKLM set through the world's calls: REG_SZ or REG_DWORD.
  void SetString(const std::string& key, const std::string& name, const std::string& value);
  void SetDword(const std::string& key, const std::string& name, uint32_t value);
  void DeleteKey(const std::string& key);
  // The world's service of that name started or stopped.
  void SetServiceRunning(const std::u16string& name, bool running);
  uint32_t ServiceState(const std::u16string& name);

  // The system profile's section "Exchange Server" with its "servername".
  void SetServerNameSetting(const std::string& name);
  // A recorder of the filters the agent announces to the data stream ("add <kind> <path>"),
  // started until the test ends.
  std::vector<std::string> Filters();
  void RecordFilters();
  // Bytes written into a database's file through the engine (its size grows to offset + size).
  void Change(const std::u16string& group, const std::u16string& database, uint32_t file,
              uint64_t offset, const std::string& bytes);

  // The agent stopped and started again (its start's status).
  uint32_t Restart();
  // The I/O entry called with one command and its arguments.
  uint32_t Call(uint32_t command, SVC_VARIANT* arguments);
  // A scan of the container's children: every object a scan gave before it ended, and the
  // status it ended with (2 for a normal end).
  std::vector<DTBOBJECT> Scan(uint32_t container, uint32_t* end = nullptr);
  // The configuration command: kind, page id, page bytes and the object name.
  uint32_t Configure(uint32_t kind, uint32_t page, std::vector<uint8_t>* bytes,
                     const std::string& name);
  // The path of an object below the machine and the Exchange root.
  _tagDTBPATH ObjectPath(uint32_t classId, const std::string& name) const;
  // Opens the object through the data stream (backup when `backup`, else restore) with the
  // options word, calls `inside` with its record while open, then closes and releases it.
  // The open's status.
  uint32_t WithOpenObject(uint32_t classId, const std::string& name, bool backup, uint32_t flags,
                          const std::function<void(_tagODSOBJECT*)>& inside);

  // The object opened for backup with the options word, read whole and closed: its buffers,
  // the status the reads ended with and the byte total the close put into the object's size
  // words (low, high).
  std::vector<obj_fixture::Buffer> BackupObject(uint32_t classId, const std::string& name,
                                                uint32_t flags, uint32_t* end,
                                                uint64_t* total = nullptr);
  // The mode word of the job options an allocated object's task hands the agent.
  static void SetJobMode(SVC_HANDLE object, uint32_t mode);
  // The bytes of the agent's stream (logical stream 1) of a backup's buffers.
  static std::string StreamOf(const std::vector<obj_fixture::Buffer>& buffers);

  fs::path world_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE connection_ = 0;
  uint32_t startStatus_ = 0;
  bool catalogLoaded_ = false;
  SVC_HANDLE recorder_ = 0;
};

}  // namespace ex2_world
