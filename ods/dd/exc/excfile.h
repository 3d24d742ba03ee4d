// Files a restore of the Exchange agent writes itself (the MTA's, and the storage group's
// where the backup client leaves them to it): each goes to a temporary beside its target,
// flushed and moved onto the target once all its bytes are in, so that a restore failing
// part-way leaves the previous file as it was.
#pragma once

#include <cstdint>
#include <string>

#include "excread.h"

enum : uint32_t {
  EXC_TRANSFER_BYTES = 0x80000,  // 512 KiB, the agent's unit of file data
  EXC_STATUS_SHORT_WRITE = 19,
  EXC_ERROR_SHARING_VIOLATION = 32,
};

// `folder` and its parents (a drive root is taken as there); 0 or the Win32 error.
uint32_t ExcCreateFolders(const std::u16string& folder);
// The next `size` bytes of the stream as the file `target`, written through a temporary beside
// it. A target in use fails with 32 before anything is read; other failures are the Win32
// error (kind 2), a short write 19, a read failure the source's; every failure removes the
// temporary and leaves the target untouched.
EXC_RESULT ExcRestoreFile(ExcSource& source, const std::u16string& target, uint64_t size);
// No entry of `relative` (a plain relative path) beneath `folder` (ending in a separator) that
// exists now is a link or other reparse point, so what the restore writes there stays beneath
// the folder; entries not there yet are made by the restore as plain ones.
bool ExcNoLinkBeneath(const std::u16string& folder, const std::u16string& relative);
// The temporary a restore of `target` writes.
std::u16string ExcTemporaryOf(const std::u16string& target);
// A path's UTF-8 form for the trace.
std::string ExcTraceText(const std::u16string& text);
