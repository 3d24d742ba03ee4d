// The backup catalog agent "odb": on the catalog server, one object below the machine that
// stands for the catalog's database directory. A backup bundles the directory's files (all
// but "*.log") while the catalog keeps its files consistent in continuous mode; a restore
// stages the bundle's files and, once the restore task completed the object, puts them beside
// the live files as a complete "rst " set that the catalog swaps in at its next start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bnd.h"
#include "frame.h"

enum : uint32_t {
  ODB_CLASS_DATABASE = 1648,
  ODB_CLASS_MACHINE = 1027,
  ODB_SECTION_TYPE = 0x262,
  ODB_NAME_MESSAGE = 0x280959,
  ODB_TRACE = 210,
  ODB_TRACE_CRITICAL = 1952,
  ODB_MODULE_VALUE = 0x12C1,
  ODB_STATUS_NO_FILE = 16,
  ODB_STATUS_COUNT_SHORT = 3135,
  ODB_STATUS_BAD_NAME = 3136,
  ODB_OPEN_SAME_LOCATION = 0x20000,
  ODB_CLOSE_RST_COMPLETED = 0x400,
  ODB_RESTORED_FLAG = 0x2,
  ODB_ATTRIBUTE_45_READ = 16,
};

// The names of a restore: the restored set, where it is staged until the close, and the
// copy directory beneath the database directory.
extern const char OdbRestorePrefix[];
extern const char OdbStageDirectory[];
extern const char OdbCopyDirectory[];

// One listing serves counting and bundling: the directory's regular files, neither "*.log"
// nor "rst " ones, with their total size.
[[nodiscard]] uint32_t PrvOdbListFiles(const char* directory, std::vector<std::string>* names,
                                       uint64_t* bytes);
// The bundle of the listed files: begin record, section 0x262 with their count and the
// directory, the files, and the closing record, written in every case. The first failure, or
// 3085.
[[nodiscard]] uint32_t PrvOdbBackupBundle(BND_CTX* ctx, const char* directory,
                                          const std::vector<std::string>& names, uint64_t* offset);
// Reads the bundle into the staging directory beneath `directory`; each file must be a plain
// name there, else 3136 and nothing staged stays.
[[nodiscard]] uint32_t PrvOdbRestoreStage(BND_CTX* ctx, const char* directory, uint64_t* offset);
// The staged files become "rst <name>" in `directory` as one set, the directory flushed; any
// failure leaves the previous set as it was.
[[nodiscard]] uint32_t PrvOdbCommitRestore(const char* directory);
// Removes the staging directory and whatever it holds.
void PrvOdbDropStaged(const char* directory);
// Every "rst *.dat" file whose name begins with "rst" goes from `to`; then those of `from` are
// copied there, each to a temporary name renamed onto its target once complete.
[[nodiscard]] uint32_t PrvOdbCopyRestoreFiles(const char* from, const char* to);
void PrvOdbDeleteRestoreFiles(const char* directory);

AGENT_MODULE* PrvOdbModule();
