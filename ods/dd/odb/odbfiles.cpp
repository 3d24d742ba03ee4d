// The backup catalog agent's files (odb_int.h): the listing a backup counts and bundles, the
// bundle itself, and a restore's staging, its commit as a whole "rst " set and its copies.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dtb/catalogbackup.h"
#include "odb_int.h"
#include "sup/copy.h"
#include "sup/file.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"

// Backs up a database directory as a one-section bundle and brings such a bundle back as a set of
// "rst " files beside the live ones. A backup first lists the plain files and then bundles that
// same list, because the section header carries the count before the first file is written. A
// restore unpacks into a staging subdirectory, checks the names, and only then renames the files
// into place. The directory itself is the only state shared between those steps, so staging must
// succeed before a commit, and a restore that is given up must drop its staging. Copying to
// another directory works on the committed "rst " files alone.
const char OdbRestorePrefix[] = "rst ";
const char OdbStageDirectory[] = ".odb-stage";
const char OdbCopyDirectory[] = "Temp";

namespace {

// The limit covers the final name, prefix included, so a restored name may have at most 251 bytes
// before "rst " is added.
constexpr size_t kNameBytes = 255;
// Marks files of the former set while they wait in the staging directory: "rst a.dat" waits there
// as "previous rst a.dat", apart from a staged "a.dat".
constexpr char kAsidePrefix[] = "previous ";
// The catalog's own markers of a swap in progress belong to it, not to a restored set.
constexpr const char* kSwapMarkers[] = {"rst swap.1", "rst swap.2"};

std::string Join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Folds only ASCII capitals, so "OLD.LOG" counts as a log whatever the locale; a name shorter than
// four characters never does.
bool EndsWithLog(const std::string& name) {
  static const char kLog[] = ".log";
  const size_t length = sizeof kLog - 1;
  if (name.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[name.size() - length + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kLog[i]) return false;
  }
  return true;
}

// The prefix includes its space, so "rstdata" is no restore file, and a name shorter than the
// prefix simply fails the comparison.
bool IsRestoreFile(const std::string& name) {
  if (name.compare(0, sizeof OdbRestorePrefix - 1, OdbRestorePrefix) != 0) return false;
  for (const char* marker : kSwapMarkers) {
    if (name == marker) return false;
  }
  return true;
}

// The entries of a directory, files or directories as asked, in name order, with the sizes the
// search reports when asked; a missing directory lists none.
uint32_t Entries(const std::string& directory, bool directories, std::vector<std::string>* names,
                 std::vector<uint64_t>* sizes) {
  std::vector<std::pair<std::string, uint64_t>> found;
  SVC_FIND find{};
  uint32_t status = SvcFindFirst(PATH_MAP_NONE, directory.c_str(), "", &find);
  while (status == SVC_OK) {
    const bool isDirectory = (find.attributes & SVC_ATTRIBUTE_DIRECTORY) != 0;
    if (isDirectory == directories) {
      // The high half is widened before the shift, which keeps sizes of 4 GiB and more: high 1 and
      // low 5 give 4294967301.
      found.emplace_back(find.name, uint64_t{find.size.high} << 32 | find.size.low);
    }
    status = SvcFindNext(&find);
  }
  SUP_IGNORE_STATUS(SvcFindClose(&find));
  // Sorting makes the result independent of the order in which the search returns entries; names
  // compare by character code, so ";." comes before "a..dt".
  std::sort(found.begin(), found.end());
  names->clear();
  if (sizes != nullptr) sizes->clear();
  for (const auto& [name, size] : found) {
    names->push_back(name);
    if (sizes != nullptr) sizes->push_back(size);
  }
  // Not found is how the loop normally ends. After any other error the vectors hold only what was
  // found so far, so callers check the status first.
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

std::vector<std::string> RestoreFilesOf(const std::string& directory) {
  std::vector<std::string> all;
  std::vector<std::string> restore;
  if (Entries(directory, false, &all, nullptr) != SVC_OK) return restore;
  for (const auto& name : all) {
    if (IsRestoreFile(name)) restore.push_back(name);
  }
  return restore;
}

// Renames change the directory rather than the files, so it is the directory that is opened and
// flushed. The handle is closed even if the flush fails, and the flush's error wins over the
// close's.
uint32_t FlushDirectory(const std::string& directory) {
  SVC_HANDLE handle = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_NONE, directory.c_str(), SVC_OPEN_READ, &handle);
  if (status != SVC_OK) return status;
  status = SvcFlushFile(handle);
  const uint32_t closed = SvcCloseFile(handle);
  return status != SVC_OK ? status : closed;
}

uint32_t Rename(const std::string& from, const std::string& to) {
  return SvcRenameEntry(PATH_MAP_NONE, from.c_str(), to.c_str());
}

}  // namespace

// On failure neither output is touched; `bytes` may be null when only the names are wanted.
uint32_t PrvOdbListFiles(const char* directory, std::vector<std::string>* names, uint64_t* bytes) {
  std::vector<std::string> files;
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  // The sizes come from the directory's own search, so any name it lists is measured.
  uint32_t status = Entries(directory, false, &files, &sizes);
  if (status != SVC_OK) return status;
  names->clear();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i];
    // Three characters are compared here, not four, so this test is wider than IsRestoreFile and
    // also leaves out the swap markers.
    if (EndsWithLog(name) || name.compare(0, 3, "rst") == 0 || name == DtbDirectoryLockName) {
      continue;
    }
    total += sizes[i];
    names->push_back(name);
  }
  if (bytes != nullptr) *bytes = total;
  return SVC_OK;
}

// After the headers and files, the closing record is attempted whatever went wrong before, and it
// carries the status, so a reader learns of the failure from the bundle. The first error is the
// one returned; success is reported as end of object, not as SVC_OK.
uint32_t PrvOdbBackupBundle(BND_CTX* ctx, const char* directory,
                            const std::vector<std::string>& names, uint64_t* offset) {
  const uint32_t counted = static_cast<uint32_t>(names.size());
  uint32_t status = PrvWriteBundleCountHeader(ctx, 1, offset);
  if (status != SVC_OK) {
    Msg(ODB_TRACE_CRITICAL, "ODB: PrvWriteBundleCountHeader failed [%u]", status);
  } else {
    status = PrvWriteBundleHeader(ctx, ODB_SECTION_TYPE, counted, 0, 0, directory, nullptr, offset);
    if (status != SVC_OK) Msg(ODB_TRACE_CRITICAL, "ODB: PrvWriteBundleHeader failed [%u]", status);
  }
  uint32_t added = 0;
  for (size_t i = 0; status == SVC_OK && i < names.size(); ++i) {
    const std::string path = Join(directory, names[i]);
    status = BndAddFile(ctx, path.c_str(), nullptr, nullptr, offset);
    if (status == SVC_OK) {
      ++added;
    } else {
      Msg(ODB_TRACE_CRITICAL, "ODB: PrvBackupMatchToBundle failed [%u] on [%s]", status,
          path.c_str());
      // A file gone since the listing leaves the section short of its count.
      SVC_FIND find{};
      // A second search tells a vanished file from one that could not be read. With a, b and c
      // listed and b gone, one file is added against a count of three, and c is not tried.
      if (SvcFindFile(PATH_MAP_NONE, path.c_str(), &find) != SVC_OK) {
        Msg(ODB_TRACE_CRITICAL, "ODB: Error: Backup count [%u] != File count [%u]", added, counted);
        status = ODB_STATUS_COUNT_SHORT;
      }
    }
  }
  if (status == SVC_OK) {
    Msg(ODB_TRACE, "ODB: BackupMatchToBundle successful, file count [%u]", added);
    if (added == 0) {
      Msg(ODB_TRACE_CRITICAL, "ODB: Error: No file is found");
      status = ODB_STATUS_NO_FILE;
    }
  }
  const uint32_t closed = PrvWriteBundleHeader(ctx, ODB_SECTION_TYPE, 0, bnd::kFlagEnd, status,
                                               directory, nullptr, offset);
  if (status == SVC_OK) status = closed;
  const uint32_t finished = BndFinish(ctx);
  if (status == SVC_OK) status = finished;
  return status == SVC_OK ? uint32_t{BND_STATUS_END_OF_OBJECT} : status;
}

// During a commit the staging directory also holds the former set, so this may run only once that
// set is replaced or moved back. The result is ignored, since there may be nothing to delete.
void PrvOdbDropStaged(const char* directory) {
  const std::string stage = Join(directory, OdbStageDirectory);
  SUP_IGNORE_STATUS(SvcDeleteDirectory(PATH_MAP_NONE, stage.c_str(), 1));
}

uint32_t PrvOdbRestoreStage(BND_CTX* ctx, const char* directory, uint64_t* offset) {
  PrvOdbDropStaged(directory);
  const std::string stage = Join(directory, OdbStageDirectory);
  uint32_t status = SvcCreateDirectory(PATH_MAP_NONE, stage.c_str(), 1);
  if (status != SVC_OK) return status;
  if (stage.size() >= sizeof ctx->restoreRoot) return BND_STATUS_BAD_ARGUMENT;
  // Pointing the context's root at the staging directory keeps unpacked files away from the live
  // ones until the commit.
  std::memcpy(ctx->restoreRoot, stage.c_str(), stage.size() + 1);
  status = PrvRestoreBundle(ctx, "", BND_RESTORE_OVERWRITE, offset);
  // Only plain names directly beneath the directory may take part.
  std::vector<std::string> names;
  if (status == SVC_OK) status = Entries(stage, true, &names, nullptr);
  // A recorded "sub/x.dat" shows up here as the directory "sub", and one directory is enough to
  // refuse the whole restore.
  if (status == SVC_OK && !names.empty()) {
    Msg(ODB_TRACE_CRITICAL, "ODB: Restored entry [%s] is not a plain file name", names[0].c_str());
    status = ODB_STATUS_BAD_NAME;
  }
  if (status == SVC_OK) status = Entries(stage, false, &names, nullptr);
  for (size_t i = 0; status == SVC_OK && i < names.size(); ++i) {
    // A name of 251 bytes gives 255 and passes; 253 gives 257 and is refused now, before the
    // commit has moved anything.
    if (names[i].size() + sizeof OdbRestorePrefix - 1 > kNameBytes) {
      Msg(ODB_TRACE_CRITICAL, "ODB: Restored name too long [%s]", names[i].c_str());
      status = ODB_STATUS_BAD_NAME;
    }
  }
  if (status != SVC_OK) PrvOdbDropStaged(directory);
  return status;
}

// Moves the former set aside, renames the staged files into place and flushes the directory; a
// failure in any of these steps undoes the moves already made.
uint32_t PrvOdbCommitRestore(const char* directory) {
  const std::string stage = Join(directory, OdbStageDirectory);
  std::vector<std::string> staged;
  uint32_t status = Entries(stage, false, &staged, nullptr);
  if (status != SVC_OK) return status;
  if (staged.empty()) return ODB_STATUS_NO_FILE;
  // The previous set goes aside into the staging directory, so that it can come back whole.
  const std::vector<std::string> previous = RestoreFilesOf(directory);
  size_t aside = 0;
  for (; status == SVC_OK && aside < previous.size(); ++aside) {
    // The break skips the increment, so `aside`, like `placed` below, counts only the renames that
    // succeeded, and the undo touches just those.
    status = Rename(Join(directory, previous[aside]), Join(stage, kAsidePrefix + previous[aside]));
    if (status != SVC_OK) break;
  }
  size_t placed = 0;
  for (; status == SVC_OK && placed < staged.size(); ++placed) {
    status =
        Rename(Join(stage, staged[placed]), Join(directory, OdbRestorePrefix + staged[placed]));
    if (status != SVC_OK) break;
  }
  // The flush comes before the staging is dropped, because dropping it deletes the former set for
  // good.
  if (status == SVC_OK) status = FlushDirectory(directory);
  if (status == SVC_OK) {
    PrvOdbDropStaged(directory);
    return SVC_OK;
  }
  Msg(ODB_TRACE_CRITICAL, "ODB: Restore set not put in place [%u]; the previous set stays", status);
  // New files go first, since they may occupy names the former set needs back. The test reads the
  // index before lowering it, so a count of 0 skips the loop and 2 visits 1, then 0.
  for (size_t i = placed; i-- > 0;) {
    SUP_IGNORE_STATUS(
        SvcDeleteFile(PATH_MAP_NONE, Join(directory, OdbRestorePrefix + staged[i]).c_str()));
  }
  for (size_t i = aside; i-- > 0;) {
    SUP_IGNORE_STATUS(
        Rename(Join(stage, kAsidePrefix + previous[i]), Join(directory, previous[i])));
  }
  SUP_IGNORE_STATUS(FlushDirectory(directory));
  PrvOdbDropStaged(directory);
  return status;
}

// A file that cannot be deleted does not stop the others; names without the prefix, and the swap
// markers, stay.
void PrvOdbDeleteRestoreFiles(const char* directory) {
  const std::vector<std::string> names = RestoreFilesOf(directory);
  if (names.empty()) Msg(ODB_TRACE, "ODB: temp db directory is empty");
  for (const auto& name : names) {
    const std::string path = Join(directory, name);
    Msg(ODB_TRACE, "ODB: Delete File [%s]", path.c_str());
    SUP_IGNORE_STATUS(SvcDeleteFile(PATH_MAP_NONE, path.c_str()));
  }
}

// The source is listed before the target is cleared, so an empty source leaves existing copies
// alone. A copy that fails ends the loop, with the earlier copies left in the target.
uint32_t PrvOdbCopyRestoreFiles(const char* from, const char* to) {
  const std::vector<std::string> names = RestoreFilesOf(from);
  if (names.empty()) {
    Msg(ODB_TRACE, "ODB: source db directory is empty");
    return SVC_NOT_FOUND;
  }
  PrvOdbDeleteRestoreFiles(to);
  for (const auto& name : names) {
    const std::string source = Join(from, name);
    const std::string target = Join(to, name);
    Msg(ODB_TRACE, "ODB: copy file [%s] to [%s]", source.c_str(), target.c_str());
    const uint32_t status =
        SvcCopyFile(PATH_MAP_NONE, source.c_str(), PATH_MAP_NONE, target.c_str());
    if (status != SVC_OK) {
      Msg(ODB_TRACE_CRITICAL, "ODB: copy file [%s] failed [%u]", source.c_str(), status);
      return status;
    }
  }
  return SVC_OK;
}
