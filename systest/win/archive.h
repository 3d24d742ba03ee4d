// The Windows-build node's backup of a tree into one file and its restore from that file, as the
// backup classes of libkrwinsup.so do them: the walk by KBackupFileEnum, each entry's stream,
// attributes, times and other hard-link names by KBackupFile. Every name the archive holds is
// relative to the tree's root, so a restore may go to any root of any volume.
#pragma once

#include <string>

namespace win_archive {

// What a backup or a restore did: entries handled, and for a restore the restart-time rename
// pairs it committed to the registry. A failure's text is set and ends the run.
struct Outcome {
  unsigned long entries = 0;
  unsigned long pending = 0;
  std::string failure;
};

// Backs the tree beneath `root` (a Windows path) up into the host file `archive`.
Outcome Backup(const std::string& root, const std::string& archive);
// Restores the host file `archive` beneath `root`, an existing folder. A target in the way that
// can be neither deleted nor renamed is written beside it and moved at restart.
Outcome Restore(const std::string& archive, const std::string& root);

}  // namespace win_archive
