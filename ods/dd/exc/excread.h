// The record readers of a restore: the Exchange agent's headers read from the restore stream in
// the order the stream has them, the older forms included, each read into its own size and
// decoded within its fields (excstream.h). A read failure is the reader's result; a malformed
// record is 3201 with its trace line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "excstream.h"

// The restore stream: exactly `size` bytes into `to`, or the failure.
class ExcSource {
 public:
  virtual ~ExcSource() = default;
  virtual EXC_RESULT Read(uint8_t* to, uint32_t size) = 0;
};

// The backup stream: every write in buffers of its own, or the failure.
class ExcSink {
 public:
  virtual ~ExcSink() = default;
  virtual EXC_RESULT Write(const uint8_t* from, uint32_t size) = 0;
};

// The count header and the first Exchange backup header of a storage-group stream, in the data
// format's form. A stream that begins with SIG_BACKUP has no count header: its first 32 bytes
// start the backup header, and the count header taken is version 2, `installedBuild`, count 1.
EXC_RESULT ExcReadFirstHeaders(ExcSource& source, uint32_t format, uint32_t installedBuild,
                               EXC_COUNT_HEADER* count, EXC_BACKUP_HEADER* backup);
// A further Exchange backup header.
EXC_RESULT ExcReadBackupHeader(ExcSource& source, uint32_t format, EXC_BACKUP_HEADER* backup);
// A file header and its name: UTF-8 in storage-group streams, UTF-16 in MTA ones.
EXC_RESULT ExcReadFileHeader8(ExcSource& source, EXC_FILE_HEADER* header, std::string* name);
EXC_RESULT ExcReadFileHeader16(ExcSource& source, EXC_FILE_HEADER* header, std::u16string* name);
// The log header and its name area in the data format's form: exactly its count of names.
EXC_RESULT ExcReadLogNames(ExcSource& source, uint32_t format, std::vector<std::u16string>* names);
// The count header and the MTA backup header (the older form: a stream that begins with
// SIG_BACKUP, whose first 32 bytes start the MTA header).
EXC_RESULT ExcReadMtaHeaders(ExcSource& source, uint32_t installedBuild, EXC_COUNT_HEADER* count,
                             EXC_MTA_HEADER* mta);
