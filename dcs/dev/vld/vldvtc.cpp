// The virtual library's cartridge list, and the export and deletion of cartridges that start
// from it.
#include <algorithm>
#include <cstring>

#include "sup/bytes.h"
#include "sup/guid.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vldlib.h"

namespace {

constexpr TRACE_MESSAGE kEnumTrace = 316;
constexpr TRACE_MESSAGE kDeleteTrace = 313;
constexpr TRACE_MESSAGE kExportTrace = 315;
constexpr TRACE_MESSAGE kCritical = 1952;
// An owner GUID in the cluster table must carry this value in its first word. EnumerateLocal stops
// the whole listing at an entry in use that does not.
constexpr uint32_t kCartridgeGuidKind = 0x1001;
// Also the least that extent 0 must hold behind its header for an import, and the length over
// which ControlFileFits compares two headers.
constexpr uint32_t kTapeHeaderBytes = 450;
constexpr uint32_t kTapeNameOffset = 68;
constexpr char kTapeMagic[] = "F700";
// Stands in an entry's slot until FillLocal finds the element. Foreign cartridges keep it, and so
// do local ones whose element can't be found.
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr uint32_t kPortSlotBase =
    VLD_FIRST_PORT - VLD_FIRST_SLOT;  // import/export slot n: 1200 + n

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// The pointer leads into the vector, so it holds only until the next entry is added; callers that
// add look the entry up again for each file or cluster.
VLD_VTC_INFO* FindVtc(std::vector<VLD_VTC_INFO>* list, const SVC_GUID& guid) {
  for (auto& vtc : *list) {
    if (SameGuid(vtc.guid, guid)) return &vtc;
  }
  return nullptr;
}

// Finds or makes the entry, so a cartridge seen through many clusters or files has one entry. A
// new one has no slot and no first cluster yet; ScanFolder marks its own as foreign afterwards.
VLD_VTC_INFO* AddVtc(std::vector<VLD_VTC_INFO>* list, const SVC_GUID& guid) {
  if (VLD_VTC_INFO* found = FindVtc(list, guid)) return found;
  VLD_VTC_INFO vtc{};
  vtc.guid = guid;
  vtc.slot = kNoSlot;
  vtc.firstCluster = VLD_NO_CLUSTER;
  list->push_back(std::move(vtc));
  return &list->back();
}

// Keeps the extents sorted by index; an index already listed is returned as it is.
VLD_VTC_EXTENT* AddExtent(VLD_VTC_INFO* vtc, uint32_t index, bool* added) {
  // The first extent whose index is not below the wanted one. With 0, 1 and 3 listed, index 2 goes
  // in before 3, while index 3 finds the entry already there and leaves *added false.
  auto at = std::lower_bound(vtc->extents.begin(), vtc->extents.end(), index,
                             [](const VLD_VTC_EXTENT& e, uint32_t i) { return e.index < i; });
  *added = at == vtc->extents.end() || at->index != index;
  if (*added) at = vtc->extents.insert(at, VLD_VTC_EXTENT{index, 0, VLD_NO_CLUSTER, 0, 0, 0});
  return &*at;
}

// The flag stays once set, but a later call replaces the reason, so a cartridge with several
// faults shows the one noted last.
void Degrade(VLD_VTC_INFO* vtc, uint32_t reason) {
  vtc->degraded = 1;
  vtc->reason = reason;
}

// A tape header of format 7 names the medium; another signature is 64.
uint32_t TapeName(const uint8_t* header, std::string* name) {
  if (std::memcmp(header, kTapeMagic, 4) != 0) return SVC_NOT_FOUND;
  const char* text = reinterpret_cast<const char*>(header + kTapeNameOffset);
  // The name ends at its first zero byte or at this limit, whichever comes first. The header
  // leaves 450 - 68 = 382 bytes behind the name's offset, so the scan can't run past the buffer
  // even when no zero byte follows.
  const size_t room = std::min<size_t>(VLD_VTC_NAME_BYTES, kTapeHeaderBytes - kTapeNameOffset);
  name->assign(text, strnlen(text, room));
  return SVC_OK;
}

}  // namespace

// Needs the mutex, since it reads the folder table. An empty result means that the folder number
// is out of range or that no directory is configured under it.
std::string VldLibrary::ExtentPath(const SVC_GUID& cartridge, uint32_t folder,
                                   uint32_t extent) const {
  if (folder >= VLD_FOLDERS || control_.folders[folder].empty()) return {};
  return VldJoin(control_.folders[folder], VldExtentName(cartridge, extent));
}

// Hands out a snapshot: the mutex is released before the return, so a caller that goes on to
// change the inventory takes it again and must not rely on slots or drives found here.
uint32_t VldLibrary::ListCartridges(std::vector<VLD_VTC_INFO>* list) {
  Msg(kEnumTrace, "VldEnm: Allocating vtc list");
  list->clear();
  uint32_t status = SVC_OK;
  {
    Guard guard(lock_);
    status = EnumerateLocked(list);
  }
  // A failure can come after some entries were added, and half a list would look like a library
  // with fewer cartridges.
  if (status != SVC_OK) list->clear();
  Msg(kEnumTrace, "VldEnm: Allocate vtc list result %e", status);
  return status;
}

// The order of the passes matters. Local cartridges come first so that ScanFolder can tell their
// files from foreign ones, FillForeign needs the final extent counts of all folders, and
// CheckExtents needs the folder flags that the earlier passes set.
uint32_t VldLibrary::EnumerateLocked(std::vector<VLD_VTC_INFO>* list) {
  if (inventory_ == 0) return SVC_NOT_RUNNING;
  const uint32_t status = EnumerateLocal(list);
  if (status != SVC_OK) return status;
  // At this point the list holds local cartridges alone, so no test of the foreign flag is needed.
  for (auto& vtc : *list) FillLocal(&vtc);
  for (uint32_t f = 0; f < VLD_FOLDERS; ++f) ScanFolder(f, list);
  for (auto& vtc : *list) {
    if (vtc.foreign != 0) FillForeign(&vtc);
  }
  for (auto& vtc : *list) {
    CheckExtents(&vtc);
    for (const auto& extent : vtc.extents) {
      // One degraded extent degrades its cartridge. With several, the reason of the highest index
      // remains.
      if (extent.degraded != 0) Degrade(&vtc, extent.reason);
    }
  }
  return SVC_OK;
}

// The table is read sector by sector into a buffer of the walk's own, apart from the cache.
uint32_t VldLibrary::EnumerateLocal(std::vector<VLD_VTC_INFO>* list) {
  std::vector<uint8_t> sector(VLD_FAT_SECTOR_BYTES);
  for (uint32_t s = 0; s < VLD_FAT_SECTORS; ++s) {
    uint32_t status =
        VldReadAll(*files_, inventory_, VldSectorOffset(s), VLD_FAT_SECTOR_BYTES, sector.data());
    if (status != SVC_OK) return VLD_STATUS_READ_INVENTORY;
    for (uint32_t i = 0; i < VLD_FAT_ENTRIES_PER_SECTOR; ++i) {
      VLD_FAT_ENTRY entry{};
      status = VldGetFatEntry(sector.data() + i * VLD_FAT_ENTRY_BYTES, VLD_FAT_ENTRY_BYTES, &entry);
      if (status != SVC_OK) return status;
      // What is left is a cluster in use: it has an owner, and its chain field holds the next
      // cluster or the end mark.
      if (VldGuidIsZero(entry.owner) || entry.chain == VLD_CHAIN_AVAILABLE ||
          entry.chain == VLD_CHAIN_UNAVAILABLE) {
        continue;
      }
      if (entry.folder >= VLD_FOLDERS || entry.owner.data[0] != kCartridgeGuidKind) {
        Msg(kCritical, "VldEnm: Read a fat cluster with invalid data %lu %lu %lu",
            static_cast<unsigned long>(s), static_cast<unsigned long>(entry.folder),
            static_cast<unsigned long>(entry.owner.data[0]));
        // One bad entry fails the whole listing. Export, import, repair and deletion all start
        // from the list, so they stop as well instead of working from a damaged table.
        return VLD_STATUS_INCONSISTENT;
      }
      // Clusters are numbered through the sectors without a gap: entry 0 of sector 2 is cluster 2
      // * VLD_FAT_ENTRIES_PER_SECTOR.
      const uint32_t cluster = s * VLD_FAT_ENTRIES_PER_SECTOR + i;
      VLD_VTC_INFO* vtc = AddVtc(list, entry.owner);
      bool added = false;
      // The walk meets clusters in table order and does not follow the chain; sorting by extent
      // index puts them into tape order.
      VLD_VTC_EXTENT* extent = AddExtent(vtc, entry.extent, &added);
      extent->cluster = cluster;
      extent->folder = entry.folder;
      if (entry.extent == 0) vtc->firstCluster = cluster;
      // Counting on first sight keeps extentCount equal to the number of listed extents, even if
      // two clusters name the same index.
      if (added) {
        ++vtc->extentCount;
        ++vtc->folders[entry.folder].extents;
      }
    }
  }
  return SVC_OK;
}

// Gathers the name from the media control file, the sizes from the extent files and the slot from
// the media records. A fault in any of these degrades the entry and lets the listing go on, so
// that a damaged cartridge can still be seen and repaired.
void VldLibrary::FillLocal(VLD_VTC_INFO* vtc) {
  // Built by appending: gcc's -O3 restrict warning misfires on "{" + std::string&&.
  vtc->name.assign(1, '{');
  // The GUID in braces is the name to fall back on when the tape header gives none.
  vtc->name.append(VldGuidText(vtc->guid));
  vtc->name.push_back('}');
  if (!vtc->extents.empty()) {
    const std::string path =
        VldJoin(control_.libraryFolder, VldGuidText(vtc->guid) + VLD_CONTROL_SUFFIX);
    SVC_HANDLE file = 0;
    uint8_t header[kTapeHeaderBytes];
    uint32_t status = files_->Open(path, VldFiles::kRead, &file);
    if (status == SVC_OK) status = VldReadAll(*files_, file, 0, sizeof header, header);
    SUP_IGNORE_STATUS(files_->Close(file));
    std::string name;
    // A header with another signature yields SVC_NOT_FOUND, which keeps the braced GUID and is no
    // fault. Other failures to get at the header degrade the cartridge below.
    if (status == SVC_OK) status = TapeName(header, &name);
    if (status == SVC_OK) {
      vtc->name = name;
    } else if (status != SVC_NOT_FOUND) {
      Degrade(vtc, VLD_STATUS_NAME_UNREADABLE);
    }
  }
  for (auto& extent : vtc->extents) {
    const std::string path = ExtentPath(vtc->guid, extent.folder, extent.index);
    SVC_HANDLE file = 0;
    uint64_t length = 0;
    // With no path there is nothing to open, and the substitute status leads to the same branch as
    // a file that can't be opened.
    uint32_t status = path.empty() ? SVC_NO_MORE : files_->Open(path, VldFiles::kRead, &file);
    if (status == SVC_OK) status = files_->Length(file, &length);
    SUP_IGNORE_STATUS(files_->Close(file));
    // The size field has 32 bits. A file of exactly 4 GiB would be cut to 0 by the cast, so
    // greater lengths count as unreadable.
    if (status == SVC_OK && length <= UINT32_MAX) {
      extent.size = static_cast<uint32_t>(length);
    } else {
      extent.degraded = 1;
      extent.reason = VLD_STATUS_EXTENT_UNREADABLE;
    }
  }
  // Sets the folder flags that CheckExtents later passes down to the extents.
  CheckFolders(vtc);
  // A cartridge in a drive counts in its home slot, one in import/export slot n as 1200 + n.
  uint32_t element = VLD_NO_CLUSTER;
  const uint32_t status = FindElementLocked(vtc->guid, &element);
  if (status != SVC_OK) {
    // The slot stays kNoSlot, and the reason tells a cartridge in no element from a record that
    // could not be read.
    Degrade(vtc, status);
    return;
  }
  VLD_MEDIA media{};
  if (element < VLD_MAX_DRIVES) {
    // The home must be an element from the first storage slot upwards, or the subtraction below
    // would wrap. A home of VLD_FIRST_SLOT + 5 gives slot 5.
    if (ReadMediaLocked(element, &media) == SVC_OK && media.home >= VLD_FIRST_SLOT &&
        media.home < VLD_ELEMENTS) {
      vtc->slot = media.home - VLD_FIRST_SLOT;
      return;
    }
    Degrade(vtc, VLD_STATUS_NOT_FOUND);
    return;
  }
  // One subtraction serves both ranges: storage slot 7 gives 7, and import/export slot 3 gives
  // 1200 + 3 = 1203.
  vtc->slot = element - VLD_FIRST_SLOT;
  static_assert(kPortSlotBase == 1200);
}

// Storage slots first, then import/export slots, then drives.
uint32_t VldLibrary::FindElementLocked(const SVC_GUID& cartridge, uint32_t* element) {
  // Half-open ranges of element numbers. If a GUID stood in two elements, the storage slot would
  // win over the drive.
  const uint32_t order[][2] = {{VLD_FIRST_SLOT, VLD_FIRST_SLOT + VLD_MAX_SLOTS},
                               {VLD_FIRST_PORT, VLD_FIRST_PORT + VLD_MAX_PORTS},
                               {VLD_FIRST_DRIVE, VLD_FIRST_DRIVE + VLD_MAX_DRIVES}};
  for (const auto& range : order) {
    for (uint32_t e = range[0]; e < range[1]; ++e) {
      VLD_MEDIA media{};
      const uint32_t status = ReadMediaLocked(e, &media);
      // An unreadable record ends the search, since the cartridge might be in that very element
      // and "not found" would be wrong.
      if (status != SVC_OK) return status;
      // Emptiness is tested as well, so a GUID left in the record of an empty element does not
      // count as a match.
      if (!VldMediaIsEmpty(media) && SameGuid(media.guid, cartridge)) {
        *element = e;
        return SVC_OK;
      }
    }
  }
  Msg(kEnumTrace, "VldEnm: %g Failed to find storage slot id in inventory", &cartridge);
  return VLD_STATUS_NOT_FOUND;
}

// Looks at folders that hold extents of this cartridge and skips those already marked. It can
// therefore be called after each file that ScanFolder adds without undoing an earlier result.
void VldLibrary::CheckFolders(VLD_VTC_INFO* vtc) {
  for (uint32_t f = 0; f < VLD_FOLDERS; ++f) {
    VLD_VTC_FOLDER& folder = vtc->folders[f];
    if (folder.extents == 0 || folder.degraded != 0) continue;
    if (control_.folders[f].empty() || !files_->Exists(control_.folders[f])) {
      folder.degraded = 1;
      folder.reason = SVC_NO_MORE;
    }
  }
}

// The tests run from the widest fault to the narrowest. A missing folder gives its reason to all
// its extents, then a missing file is noted, and the size is judged last. The first two replace an
// earlier reason, so a missing local file ends with SVC_NO_MORE and not with the "unreadable" that
// FillLocal set.
void VldLibrary::CheckExtents(VLD_VTC_INFO* vtc) {
  for (size_t i = 0; i < vtc->extents.size(); ++i) {
    VLD_VTC_EXTENT& extent = vtc->extents[i];
    // The tape's end may fall anywhere in its last extent, so that one may be short. With extents
    // 0, 1 and 2 listed, 0 and 1 must have the full file size and 2 may have another.
    const bool last = i + 1 == vtc->extents.size();
    if (extent.folder < VLD_FOLDERS && vtc->folders[extent.folder].degraded != 0) {
      extent.degraded = 1;
      extent.reason = vtc->folders[extent.folder].reason;
    } else if (!files_->Exists(ExtentPath(vtc->guid, extent.folder, extent.index))) {
      extent.degraded = 1;
      extent.reason = SVC_NO_MORE;
    } else if (!last && extent.size != VLD_EXTENT_FILE_BYTES && extent.degraded == 0) {
      extent.degraded = 1;
      extent.reason = VLD_STATUS_EXTENT_SIZE;
    }
  }
}

// Extent files of cartridges that the table does not hold; the index comes from the header.
void VldLibrary::ScanFolder(uint32_t folder, std::vector<VLD_VTC_INFO>* list) {
  const std::string& directory = control_.folders[folder];
  if (directory.empty()) return;
  std::vector<std::string> names;
  // A directory that can't be listed adds nothing and does not fail the listing for the other
  // folders.
  if (files_->List(directory, &names) != SVC_OK) return;
  // Makes the result independent of the order in which the directory returns its names.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    SVC_GUID guid{};
    // Files whose names don't follow the extent pattern belong to something else and are passed
    // over.
    if (!VldParseForeignName(name.data(), name.size(), &guid)) continue;
    const std::string path = VldJoin(directory, name);
    SVC_HANDLE file = 0;
    uint8_t raw[VLD_EXTENT_HEADER_BYTES];
    VLD_EXTENT_HEADER header{};
    uint64_t length = 0;
    uint32_t status = files_->Open(path, VldFiles::kRead, &file);
    if (status == SVC_OK) status = VldReadAll(*files_, file, 0, sizeof raw, raw);
    if (status == SVC_OK) status = VldGetExtentHeader(raw, sizeof raw, &header);
    if (status == SVC_OK) status = files_->Length(file, &length);
    SUP_IGNORE_STATUS(files_->Close(file));
    // Without a readable header the extent index is unknown, so the file can't be placed and is
    // left out.
    if (status != SVC_OK || length > UINT32_MAX) continue;
    VLD_VTC_INFO* vtc = FindVtc(list, guid);
    // The table has the last word on a local cartridge: its extents were entered from its
    // clusters, and a file found here must not add to them.
    if (vtc != nullptr && vtc->foreign == 0) {
      Msg(kEnumTrace,
          "VldEnm: %g Skipping extent file %s since it already exists as a non foreign vtc", &guid,
          name.c_str());
      continue;
    }
    if (vtc == nullptr) {
      vtc = AddVtc(list, guid);
      vtc->foreign = 1;
    }
    bool added = false;
    VLD_VTC_EXTENT* extent = AddExtent(vtc, header.extent, &added);
    // Folders are scanned in rising number, so the copy in the lowest folder is the one kept.
    if (!added) continue;  // the same index in two folders counts once
    extent->size = static_cast<uint32_t>(length);
    extent->folder = folder;
    ++vtc->extentCount;
    ++vtc->folders[folder].extents;
    CheckFolders(vtc);
  }
}

// Looks for the files 0 to extentCount - 1 by name, which brings gaps to light. Extents 0, 1 and 3
// give a count of 3, so file 2 is sought, and its absence degrades the cartridge.
void VldLibrary::FillForeign(VLD_VTC_INFO* vtc) {
  vtc->name = VldGuidText(vtc->guid);
  vtc->firstCluster = VLD_NO_CLUSTER;
  for (uint32_t i = 0; i < vtc->extentCount; ++i) {
    uint32_t found = VLD_NO_FOLDER;
    // Stops at the first folder that has the file, the same choice ScanFolder makes between
    // copies.
    for (uint32_t f = 0; f < VLD_FOLDERS && found == VLD_NO_FOLDER; ++f) {
      const std::string path = ExtentPath(vtc->guid, f, i);
      if (!path.empty() && files_->Exists(path)) found = f;
    }
    if (found == VLD_NO_FOLDER) {
      Degrade(vtc, VLD_STATUS_EXTENT_MISSING);
      return;
    }
    // The rest of the loop is for extent 0 alone, which holds the tape header with the name.
    if (i != 0) continue;
    vtc->firstFolder = found;
    SVC_HANDLE file = 0;
    uint8_t header[kTapeHeaderBytes];
    std::string name;
    uint32_t status = files_->Open(ExtentPath(vtc->guid, found, 0), VldFiles::kRead, &file);
    if (status == SVC_OK) {
      // The tape's data begins behind the extent file's own header, so the tape header is read
      // from that offset.
      status = VldReadAll(*files_, file, VLD_EXTENT_HEADER_BYTES, sizeof header, header);
    }
    SUP_IGNORE_STATUS(files_->Close(file));
    // A failure leaves the plain GUID as the name and, unlike for a local cartridge, does not
    // degrade it.
    if (status == SVC_OK && TapeName(header, &name) == SVC_OK) vtc->name = name;
  }
}

// The one rule for a folder's counters: never below zero, and the assigned count follows
// the count in use upwards.
uint32_t VldLibrary::ChangeInUse(uint32_t folder, int delta) {
  // Changes the counters in memory only; the caller holds the mutex and must write the control
  // record, or put its own copy back on failure.
  if (folder >= VLD_FOLDERS) return VLD_STATUS_INCONSISTENT;
  if (delta < 0 && control_.inUse[folder] == 0) {
    Msg(kCritical, "VldImp: Attempt to decrement a zero value for storage folder %s",
        control_.folders[folder].c_str());
    return VLD_STATUS_INCONSISTENT;
  }
  // A delta of -1 becomes 0xFFFFFFFF, and adding it wraps in 32 bits: 5 turns into 4. The test for
  // zero above keeps this from wrapping below zero.
  control_.inUse[folder] += static_cast<uint32_t>(delta);
  // An import into a folder with 4 assigned and 4 in use raises both to 5. An export then lowers
  // the use to 4 and leaves 5 assigned, so the folder keeps the freed cluster.
  control_.assigned[folder] = std::max(control_.assigned[folder], control_.inUse[folder]);
  return SVC_OK;
}

// Refused before anything changes when the cartridge is in a drive or in no element. The
// clusters are freed one by one; a failure puts the freed ones back, so the cartridge stays
// local and whole.
uint32_t VldLibrary::ExportCartridge(const SVC_GUID& cartridge) {
  Msg(kExportTrace, "VldExp: %g Initiating export of vtc", &cartridge);
  std::vector<VLD_VTC_INFO> list;
  uint32_t status = ListCartridges(&list);
  const VLD_VTC_INFO* vtc = status == SVC_OK ? FindVtc(&list, cartridge) : nullptr;
  if (status == SVC_OK && vtc == nullptr) {
    status = VLD_STATUS_NOT_LISTED;
    Msg(kExportTrace, "VldExp: %g Failed to locate vtc in list %e", &cartridge, status);
  }
  if (vtc != nullptr && vtc->foreign != 0) {
    Msg(kExportTrace, "VldExp: %g Unable to export vtc since it is already marked as foreign",
        &cartridge);
    // Exporting twice is no error: the cartridge is already in the state asked for.
    return SVC_OK;
  }
  if (vtc != nullptr) {
    Msg(kExportTrace, "VldExp: %g Located vtc %s", &cartridge, vtc->name.c_str());
    Guard guard(lock_);
    uint32_t element = VLD_NO_CLUSTER;
    // Searched afresh under the mutex, since the cartridge may have been moved into a drive after
    // the list was made.
    status = FindElementLocked(cartridge, &element);
    if (status == SVC_OK && element < VLD_MAX_DRIVES) status = VLD_STATUS_IN_USE;
    VLD_MEDIA media{};
    // Kept unchanged for two uses: the fresh cartridge starts from it, and a failed write is
    // undone with it.
    if (status == SVC_OK) status = ReadMediaLocked(element, &media);
    struct Freed {
      uint32_t cluster;
      VLD_FAT_ENTRY entry;
    };
    std::vector<Freed> freed;
    const VLD_CONTROL before = control_;
    // Goes through the whole table instead of following the chain, so a cluster that the chain no
    // longer reaches is given back too.
    for (uint32_t c = 0; status == SVC_OK && c < VLD_CLUSTERS; ++c) {
      VLD_FAT_ENTRY entry{};
      status = ReadEntryLocked(c, &entry);
      if (status != SVC_OK) break;
      if (!SameGuid(entry.owner, cartridge) || entry.chain == VLD_CHAIN_AVAILABLE ||
          entry.chain == VLD_CHAIN_UNAVAILABLE) {
        continue;
      }
      // The copy keeps its folder number, so the cluster stays with its storage folder and a later
      // import into that folder can take it.
      VLD_FAT_ENTRY available = entry;
      available.chain = VLD_CHAIN_AVAILABLE;
      available.owner = {};
      status = WriteEntryLocked(c, available);
      if (status != SVC_OK) break;
      // Noted before the counters change: if ChangeInUse or the control write fails, this cluster
      // is already on the list of those to put back.
      freed.push_back({c, entry});
      status = ChangeInUse(entry.folder, -1);
      // Written after each cluster, so that the count on disk keeps step with the table through a
      // long export.
      if (status == SVC_OK) status = WriteControlLocked();
    }
    if (status == SVC_OK) {
      // Everything but the state, the first cluster and the GUID carries over. The slot is
      // rewritten last, after all clusters are free.
      VLD_MEDIA fresh = media;
      fresh.state = 0;
      fresh.firstCluster = VLD_NO_CLUSTER;
      // Under the old GUID the slot would still answer for the exported cartridge in
      // FindElementLocked.
      status = SvcNewGuid(&fresh.guid);
      if (status == SVC_OK) status = WriteMediaLocked(element, fresh);
      // A torn record write goes back to the cartridge's own record.
      if (status != SVC_OK) SUP_IGNORE_STATUS(WriteMediaLocked(element, media));
    }
    // With nothing freed, neither the table nor the counters have changed and there is nothing to
    // put back.
    if (status != SVC_OK && !freed.empty()) {
      for (auto at = freed.rbegin(); at != freed.rend(); ++at) {
        SUP_IGNORE_STATUS(WriteEntryLocked(at->cluster, at->entry));
      }
      // The whole record can be replaced because the mutex has been held since the copy was made,
      // so no other change is lost.
      control_ = before;
      SUP_IGNORE_STATUS(WriteControlLocked());
    }
  }
  Msg(kExportTrace, "VldExp: %g Result of export %e", &cartridge, status);
  return status;
}

// Works on files alone, since a foreign cartridge has no clusters or slot to give back. The mutex
// is held for the making of each path and not during the removal, so a long secure deletion does
// not hold up the library.
uint32_t VldLibrary::DeleteCartridge(const SVC_GUID& cartridge, bool secure) {
  Msg(kDeleteTrace, "VldDel: %g Initiating deletion of vtc", &cartridge);
  std::vector<VLD_VTC_INFO> list;
  uint32_t status = ListCartridges(&list);
  const VLD_VTC_INFO* vtc = status == SVC_OK ? FindVtc(&list, cartridge) : nullptr;
  if (status == SVC_OK && vtc == nullptr) {
    status = VLD_STATUS_NOT_LISTED;
    Msg(kDeleteTrace, "VldDel: %g Failed to locate the vtc in list %e", &cartridge, status);
  }
  if (vtc != nullptr && vtc->foreign == 0) {
    Msg(kDeleteTrace, "VldDel: %g Deletion of vtc not attempted since vtc is marked as local",
        &cartridge);
    // A local cartridge's clusters still refer to its files; it must be exported before it can be
    // deleted.
    status = VLD_STATUS_DELETE_LOCAL;
  } else if (vtc != nullptr) {
    Msg(kDeleteTrace, "VldDel: %g Located vtc %s", &cartridge, vtc->name.c_str());
    for (const auto& extent : vtc->extents) {
      std::string path;
      {
        Guard guard(lock_);
        path = ExtentPath(cartridge, extent.folder, extent.index);
      }
      const uint32_t removed = path.empty() ? SVC_NO_MORE : files_->Remove(path, secure);
      if (removed == SVC_OK) continue;
      Msg(kDeleteTrace,
          secure ? "VldDel: %g Failed to securely delete extent file %s %e"
                 : "VldDel: %g Failed to delete extent file %s %e",
          &cartridge, path.c_str(), removed);
      // The loop goes on to the remaining files, and later successes don't clear the status.
      status = VLD_STATUS_DELETE_FAILED;
    }
  }
  Msg(kDeleteTrace, "VldDel: %g Result of deletion %e", &cartridge, status);
  return status;
}

namespace {

constexpr TRACE_MESSAGE kImportTrace = 314;
// A block of 4096 bytes and a page of 32768 make the 36864 asserted below.
constexpr uint32_t kControlFileBytes = VLD_HEADER_BLOCK_BYTES + VLD_PAGE_BYTES;
static_assert(kControlFileBytes == 36864);

// The media control file of an imported cartridge whose own one was lost: the tape's first
// block as extent 0 holds it, then one run of 4 KiB blocks over all the extents' data.
std::vector<uint8_t> NewControlFile(const uint8_t* firstBlock, const VLD_VTC_INFO& vtc) {
  // Filled with zeros, so the part of the page behind the three descriptors is blank.
  std::vector<uint8_t> file(kControlFileBytes, 0);
  std::memcpy(file.data(), firstBlock, VLD_HEADER_BLOCK_BYTES);
  // Summed in 64 bits, since each extent size may by itself come near the 32-bit limit.
  uint64_t data = 0;
  for (const auto& extent : vtc.extents) {
    // A file no longer than its header holds no tape data; without the test the subtraction would
    // wrap.
    if (extent.size > VLD_EXTENT_HEADER_BYTES) data += extent.size - VLD_EXTENT_HEADER_BYTES;
  }
  // Beginning of tape, one run of blocks, end of data. The division rounds down: 10000 bytes of
  // data give 2 blocks of 4096, and the rest of 1808 bytes is not counted.
  const VLD_DESCRIPTOR descriptors[] = {
      {VLD_DESC_BOT, 1, 0},
      {VLD_HEADER_BLOCK_BYTES, static_cast<uint32_t>(data / VLD_HEADER_BLOCK_BYTES), 0},
      {VLD_DESC_EOD, 1, 0}};
  uint8_t* at = file.data() + VLD_HEADER_BLOCK_BYTES;
  for (const auto& d : descriptors) {
    VldPutDescriptor(d, at);
    at += VLD_DESCRIPTOR_BYTES;
  }
  return file;
}

}  // namespace

// A control file is kept when its first block is the tape's own and its first page begins a
// tape: its marks and block sizes are the cartridge's history.
bool VldLibrary::ControlFileFits(const std::string& path, const uint8_t* firstBlock) {
  SVC_HANDLE file = 0;
  // No file, a short one or an unreadable one all count as not fitting, and the import then writes
  // a new one.
  if (files_->Open(path, VldFiles::kRead, &file) != SVC_OK) return false;
  std::vector<uint8_t> head(VLD_HEADER_BLOCK_BYTES + VLD_DESCRIPTOR_BYTES);
  const uint32_t status =
      VldReadAll(*files_, file, 0, static_cast<uint32_t>(head.size()), head.data());
  SUP_IGNORE_STATUS(files_->Close(file));
  VLD_DESCRIPTOR first{};
  // Compares the 450 bytes of the tape header and not the whole block, then asks for a
  // beginning-of-tape mark as the first descriptor.
  return status == SVC_OK && std::memcmp(head.data(), firstBlock, kTapeHeaderBytes) == 0 &&
         VldGetDescriptor(head.data() + VLD_HEADER_BLOCK_BYTES, VLD_DESCRIPTOR_BYTES, &first) ==
             SVC_OK &&
         first.code == VLD_DESC_BOT;
}

// Written under a temporary name, flushed, renamed into place and its folder flushed.
uint32_t VldLibrary::WriteControlFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Lies in the same directory as the target, so the rename is a change of name within one folder.
  const std::string temporary = path + ".new";
  SVC_HANDLE file = 0;
  // Truncation clears what an interrupted attempt may have left under the temporary name.
  uint32_t status = files_->Open(
      temporary, VldFiles::kReadWrite | VldFiles::kCreate | VldFiles::kTruncate, &file);
  if (status != SVC_OK) return status;
  status = VldWriteAll(*files_, file, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
  // The flush must come before the rename, or a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (status == SVC_OK) status = files_->Flush(file);
  SUP_IGNORE_STATUS(files_->Close(file));
  if (status == SVC_OK) status = files_->Rename(temporary, path);
  if (status != SVC_OK) {
    // Up to here the old file has kept its name, so removing the temporary one restores the state
    // before the call.
    SUP_IGNORE_STATUS(files_->Remove(temporary, false));
    return VLD_STATUS_CONTROL_WRITE;
  }
  // Until the folder is flushed a crash can bring the old file back under the name.
  if (files_->FlushDirectory(VldParent(path)) != SVC_OK) return VLD_STATUS_CONTROL_WRITE;
  return SVC_OK;
}

// Sets the cluster field of an extent file's header that names this cartridge and extent.
uint32_t VldLibrary::StampExtent(const SVC_GUID& cartridge, const VLD_VTC_EXTENT& extent,
                                 uint32_t cluster) {
  const std::string path = ExtentPath(cartridge, extent.folder, extent.index);
  SVC_HANDLE file = 0;
  uint8_t raw[VLD_EXTENT_HEADER_BYTES];
  VLD_EXTENT_HEADER header{};
  // Opened without the create flag, so a file that has vanished since the listing is reported and
  // not made empty.
  if (path.empty() || files_->Open(path, VldFiles::kReadWrite, &file) != SVC_OK) {
    return VLD_STATUS_EXTENT_UNREADABLE;
  }
  uint32_t status = VldReadAll(*files_, file, 0, sizeof raw, raw);
  if (status != SVC_OK) {
    status = VLD_STATUS_EXTENT_UNREADABLE;
  } else if (VldGetExtentHeader(raw, sizeof raw, &header) != SVC_OK ||
             !SameGuid(header.guid, cartridge) || header.extent != extent.index) {
    Msg(kImportTrace, "VldVtc: %g Unrecognized header signature in cluster header %8.8lx",
        &cartridge, static_cast<unsigned long>(bytes::GetU32(raw)));
    // The header's own GUID and index are checked before any write, so a file that merely has the
    // right name is not altered.
    status = VLD_STATUS_BAD_HEADER;
  } else if (header.cluster != cluster) {
    // Reached when the number differs; a header that already names the cluster costs no write and
    // no flush.
    header.cluster = cluster;
    VldPutExtentHeader(header, raw);
    // Rewrites the header's bytes at the start of the file and leaves the tape data behind them
    // alone.
    status = VldWriteAll(*files_, file, 0, sizeof raw, raw);
    if (status == SVC_OK) status = files_->Flush(file);
    if (status != SVC_OK) status = VLD_STATUS_HEADER_WRITE;
  }
  SUP_IGNORE_STATUS(files_->Close(file));
  return status;
}

// Makes a foreign cartridge local: its extent files stay where they lie, each gets a cluster
// of its own folder, the chain is linked and the cartridge takes the first empty storage slot.
// The table, the control record and the slot change all or nothing; headers are stamped
// first, as their cluster field is only a note.
uint32_t VldLibrary::ImportCartridge(const SVC_GUID& cartridge) {
  Msg(kImportTrace, "VldImp: %g Initiating import of vtc", &cartridge);
  std::vector<VLD_VTC_INFO> list;
  uint32_t status = ListCartridges(&list);
  const VLD_VTC_INFO* vtc = status == SVC_OK ? FindVtc(&list, cartridge) : nullptr;
  if (status == SVC_OK && vtc == nullptr) {
    status = VLD_STATUS_NOT_LISTED;
    Msg(kImportTrace, "VldImp: %g Failed to locate vtc in list %e", &cartridge, status);
  }
  if (vtc != nullptr && vtc->foreign == 0) {
    Msg(kImportTrace, "VldImp: %g Skipping vtc since it is local", &cartridge);
    // Importing twice is no error, just as exporting twice is none.
    return SVC_OK;
  }
  if (vtc != nullptr &&
      (vtc->degraded != 0 || vtc->extents.empty() || vtc->extents.front().index != 0)) {
    Msg(kImportTrace, "VldImp: %g Unable to import vtc since it is degraded %e", &cartridge,
        vtc->reason);
    // A list that does not begin with extent 0 is refused as well, because ImportLocked takes the
    // tape's first block from the front entry.
    status = VLD_STATUS_IMPORT_DEGRADED;
    vtc = nullptr;
  }
  if (vtc != nullptr) {
    Msg(kImportTrace, "VldImp: %g Located vtc %s", &cartridge, vtc->name.c_str());
    bool grown = false;
    {
      Guard guard(lock_);
      status = ImportLocked(*vtc, &grown);
    }
    // Asked outside the mutex, which is innermost.
    if (grown && host_.reinitialise) SUP_IGNORE_STATUS(host_.reinitialise());
  }
  Msg(kImportTrace, "VldImp: %g Result of import %e", &cartridge, status);
  return status;
}

// Works in two halves. Up to the choice of slot it leaves the table, the control record and the
// media records alone, so each failure can simply return. From the first entry written onwards,
// failures run to the common rollback at the end. The caller must hold the mutex and pass a
// cartridge with no gaps that starts at extent 0.
uint32_t VldLibrary::ImportLocked(const VLD_VTC_INFO& vtc, bool* grown) {
  const SVC_GUID& cartridge = vtc.guid;
  // The tape's first block, as extent 0 holds it behind its header.
  std::vector<uint8_t> firstBlock(VLD_HEADER_BLOCK_BYTES, 0);
  {
    SVC_HANDLE file = 0;
    const VLD_VTC_EXTENT& first = vtc.extents.front();
    const std::string path = ExtentPath(cartridge, first.folder, 0);
    if (path.empty() || files_->Open(path, VldFiles::kRead, &file) != SVC_OK) {
      return VLD_STATUS_EXTENT_UNREADABLE;
    }
    // Extent 0 may be shorter than a full block. With 1000 bytes behind its header, 1000 are read
    // and the other 3096 of the block stay zero; with fewer than 450 the tape header is incomplete
    // and the import stops.
    const uint32_t present =
        first.size > VLD_EXTENT_HEADER_BYTES
            ? std::min<uint32_t>(VLD_HEADER_BLOCK_BYTES, first.size - VLD_EXTENT_HEADER_BYTES)
            : 0;
    const uint32_t status =
        present < kTapeHeaderBytes
            ? uint32_t{VLD_STATUS_EXTENT_UNREADABLE}
            : VldReadAll(*files_, file, VLD_EXTENT_HEADER_BYTES, present, firstBlock.data());
    SUP_IGNORE_STATUS(files_->Close(file));
    if (status != SVC_OK) return VLD_STATUS_EXTENT_UNREADABLE;
  }

  // Clusters: of each extent's own folder first, else one not yet given to any folder.
  const size_t count = vtc.extents.size();
  // Runs parallel to the extents: chosen[i] is the cluster for vtc.extents[i], and before[i] is
  // what its entry held.
  std::vector<uint32_t> chosen(count, VLD_NO_CLUSTER);
  std::vector<VLD_FAT_ENTRY> before(count);
  {
    uint32_t wanted[VLD_FOLDERS] = {};
    // Counts how many clusters each folder needs, which caps the candidates collected from it
    // below.
    for (const auto& extent : vtc.extents) {
      if (extent.folder >= VLD_FOLDERS) return VLD_STATUS_INCONSISTENT;
      ++wanted[extent.folder];
    }
    std::vector<uint32_t> available[VLD_FOLDERS];
    std::vector<uint32_t> unassigned;
    size_t found = 0;
    for (uint32_t c = 0; c < VLD_CLUSTERS && found < count; ++c) {
      VLD_FAT_ENTRY entry{};
      const uint32_t status = ReadEntryLocked(c, &entry);
      if (status != SVC_OK) return status;
      // Without the cap, surplus clusters of one folder would count towards the total and end the
      // search while another folder still lacked some.
      if (entry.chain == VLD_CHAIN_AVAILABLE && entry.folder < VLD_FOLDERS &&
          available[entry.folder].size() < wanted[entry.folder]) {
        available[entry.folder].push_back(c);
      } else if (entry.chain == VLD_CHAIN_UNAVAILABLE && unassigned.size() < count) {
        unassigned.push_back(c);
      } else {
        continue;
      }
      // The walk may stop as soon as this total reaches count. If folder 0 needs 2 and folder 1
      // needs 1, then one cluster of folder 0 and two unassigned ones suffice: the unassigned two
      // cover one shortfall in each folder.
      found = unassigned.size();
      for (uint32_t f = 0; f < VLD_FOLDERS; ++f) found += available[f].size();
    }
    size_t taken[VLD_FOLDERS] = {};
    size_t spare = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t f = vtc.extents[i].folder;
      if (taken[f] < available[f].size()) {
        chosen[i] = available[f][taken[f]++];
      } else if (spare < unassigned.size()) {
        // The cluster joins the extent's folder when its entry is written with that folder number,
        // and ChangeInUse raises the folder's assigned count if needed.
        chosen[i] = unassigned[spare++];
      } else {
        return VLD_STATUS_POOL_FULL;
      }
    }
  }

  for (size_t i = 0; i < count; ++i) {
    // A later failure leaves the new numbers in these headers; the next import stamps them again
    // with its own choice.
    const uint32_t status = StampExtent(cartridge, vtc.extents[i], chosen[i]);
    if (status != SVC_OK) return status;
  }
  const std::string controlPath =
      VldJoin(control_.libraryFolder, VldGuidText(cartridge) + VLD_CONTROL_SUFFIX);
  if (!ControlFileFits(controlPath, firstBlock.data())) {
    const uint32_t status = WriteControlFile(controlPath, NewControlFile(firstBlock.data(), vtc));
    if (status != SVC_OK) return status;
  }

  uint32_t slot = VLD_NO_CLUSTER;
  VLD_MEDIA media{};
  // Searches up to the greatest possible number of slots, not just those configured now, so the
  // import may raise the slot count.
  for (uint32_t s = 0; s < VLD_MAX_SLOTS && slot == VLD_NO_CLUSTER; ++s) {
    const uint32_t status = ReadMediaLocked(VLD_FIRST_SLOT + s, &media);
    if (status != SVC_OK) return status;
    // A free slot here is one that holds a blank cartridge, whose record the import takes over; an
    // element with no cartridge at all does not qualify. The loop ends on the match, so media
    // still holds that slot's record afterwards.
    if ((media.state & VLD_STATE_HOLDS_DATA) == 0 && media.firstCluster == VLD_NO_CLUSTER &&
        !VldMediaIsEmpty(media)) {
      slot = s;
    }
  }
  if (slot == VLD_NO_CLUSTER) {
    Msg(kImportTrace, "VldImp: %g Failed to locate a free slot in the vld inventory control file",
        &cartridge);
    return VLD_STATUS_NO_FREE_SLOT;
  }

  // All old entries are read before the first is written, so a read failure here needs no
  // rollback.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t status = ReadEntryLocked(chosen[i], &before[i]);
    if (status != SVC_OK) return status;
  }
  const VLD_CONTROL controlBefore = control_;
  size_t touched = 0;  // entries a write reached, the failed one included
  uint32_t status = SVC_OK;
  while (status == SVC_OK && touched < count) {
    const VLD_VTC_EXTENT& extent = vtc.extents[touched];
    // Clusters 7, 3 and 9 for extents 0, 1 and 2 are linked as 7 to 3 and 3 to 9, and 9 gets the
    // end mark.
    const uint32_t next = touched + 1 < count ? chosen[touched + 1] : VLD_CHAIN_LAST;
    status = WriteEntryLocked(chosen[touched],
                              {extent.folder, extent.index, next, extent.size, cartridge});
    // Counted before the status is looked at, so the rollback also restores an entry whose write
    // failed halfway.
    ++touched;
    if (status == SVC_OK) status = ChangeInUse(extent.folder, 1);
  }
  // With 10 slots configured and the cartridge placed in slot 12, the count becomes 13, so that
  // the slot lies within the library.
  if (status == SVC_OK && slot >= control_.slots) control_.slots = slot + 1;
  // Comes before the media record, so that the slot does not refer to the cartridge until the
  // table and the counters are on disk.
  if (status == SVC_OK) status = WriteControlLocked();
  if (status == SVC_OK) {
    VLD_MEDIA imported = media;
    imported.guid = cartridge;
    imported.firstCluster = chosen[0];
    imported.state |= VLD_STATE_HOLDS_DATA;
    status = WriteMediaLocked(VLD_FIRST_SLOT + slot, imported);
    // A torn record write goes back to the empty cartridge's own record.
    if (status != SVC_OK) SUP_IGNORE_STATUS(WriteMediaLocked(VLD_FIRST_SLOT + slot, media));
  }
  if (status != SVC_OK) {
    // Puts back the old entries from the last touched to the first; testing before the decrement
    // lets the unsigned index stop after 0.
    for (size_t i = touched; i-- > 0;) SUP_IGNORE_STATUS(WriteEntryLocked(chosen[i], before[i]));
    control_ = controlBefore;
    SUP_IGNORE_STATUS(WriteControlLocked());
    return status;
  }
  *grown = slot >= controlBefore.slots;
  return SVC_OK;
}

namespace {

constexpr TRACE_MESSAGE kRepairTrace = 312;

// One change a repair makes to one extent file.
struct ExtentRepair {
  std::string path;
  // Used for a file made anew; a short file keeps the header it has.
  VLD_EXTENT_HEADER header;
  bool create;  // missing: made anew; else short: zero-extended
};

}  // namespace

// A missing extent file is made under a temporary name, full length, zeros behind a fresh
// header, flushed, renamed into place and its folder flushed; a short one is zero-extended.
uint32_t VldLibrary::RepairExtent(const std::string& path, const VLD_EXTENT_HEADER& header,
                                  bool create) {
  // A new file grows under another name, so a half-made one can't be taken for an extent. A short
  // one is extended in place, as its data must stay.
  const std::string target = create ? path + ".new" : path;
  SVC_HANDLE file = 0;
  const uint32_t mode =
      VldFiles::kReadWrite | (create ? VldFiles::kCreate | VldFiles::kTruncate : 0u);
  if (files_->Open(target, mode, &file) != SVC_OK) return VLD_STATUS_CREATE_EXTENT;
  uint32_t status = SVC_OK;
  if (create) {
    uint8_t raw[VLD_EXTENT_HEADER_BYTES];
    VldPutExtentHeader(header, raw);
    // Reached for a new file alone, so the data and header of a short one are not overwritten.
    status = VldWriteAll(*files_, file, 0, sizeof raw, raw);
    if (status != SVC_OK) status = VLD_STATUS_HEADER_WRITE;
  }
  if (status == SVC_OK && files_->Extend(file, VLD_EXTENT_FILE_BYTES) != SVC_OK) {
    status = VLD_STATUS_CREATE_EXTENT;
  }
  // Both the header and the new length must be on disk before the rename gives the file its final
  // name.
  if (status == SVC_OK && files_->Flush(file) != SVC_OK) status = VLD_STATUS_CREATE_EXTENT;
  SUP_IGNORE_STATUS(files_->Close(file));
  if (create && status == SVC_OK && files_->Rename(target, path) != SVC_OK) {
    status = VLD_STATUS_RENAME_EXTENT;
  }
  if (create && status == SVC_OK && files_->FlushDirectory(VldParent(path)) != SVC_OK) {
    // The file already has its final name, so no temporary one is left to remove and the cleanup
    // below is passed over.
    return VLD_STATUS_RENAME_EXTENT;
  }
  // Cleans up the temporary file. A short file that could not be extended is left in place.
  if (create && status != SVC_OK) SUP_IGNORE_STATUS(files_->Remove(target, false));
  return status;
}

// Plans every change first: a cartridge with an extent in a folder that is not there is
// stopped before any file is touched.
uint32_t VldLibrary::RepairCartridge(const SVC_GUID& cartridge) {
  Msg(kRepairTrace, "VldRep: %g Initiating repair of vtc", &cartridge);
  std::vector<VLD_VTC_INFO> list;
  uint32_t status = ListCartridges(&list);
  const VLD_VTC_INFO* vtc = status == SVC_OK ? FindVtc(&list, cartridge) : nullptr;
  if (status == SVC_OK && vtc == nullptr) {
    status = VLD_STATUS_NOT_LISTED;
    Msg(kRepairTrace, "VldRep: %g Failed to locate vtc in list %e", &cartridge, status);
  }
  if (vtc != nullptr && vtc->degraded == 0) {
    Msg(kRepairTrace, "VldRep: %g Skipping vtc %s since it is not degraded", &cartridge,
        vtc->name.c_str());
    // Nothing to do counts as success, and no file is opened for writing.
    return SVC_OK;
  }
  std::vector<ExtentRepair> plan;
  if (vtc != nullptr) {
    Msg(kRepairTrace, "VldRep: %g Located vtc %s", &cartridge, vtc->name.c_str());
    // Covers the planning, which reads the folder table. The repairs run after it is released,
    // from paths already worked out.
    Guard guard(lock_);
    // With no extent listed this is 0, so the loop below still looks at index 0.
    const uint32_t last = vtc->extents.empty() ? 0 : vtc->extents.back().index;
    // Each index up to the last one listed; a gap lies in its neighbour's folder.
    uint32_t folder = vtc->extents.empty() ? vtc->firstFolder : vtc->extents.front().folder;
    // Moves through the sorted extents beside index. With extents 0 and 2 listed, index 1 matches
    // nothing and is a gap, which takes the folder of extent 0.
    size_t next = 0;
    for (uint32_t index = 0; status == SVC_OK && index <= last; ++index) {
      const VLD_VTC_EXTENT* extent = nullptr;
      if (next < vtc->extents.size() && vtc->extents[next].index == index) {
        extent = &vtc->extents[next++];
        // Remembered for the gaps that follow. A gap before the first listed extent uses that
        // extent's folder, set before the loop.
        folder = extent->folder;
      } else if (vtc->foreign == 0) {
        // A local cartridge's extents are its clusters; one the table lost is not made here.
        status = VLD_STATUS_INCONSISTENT;
        break;
      }
      const std::string directory = folder < VLD_FOLDERS ? control_.folders[folder] : "";
      if (directory.empty() || !files_->Exists(directory)) {
        Msg(kRepairTrace, "VldRep: %g Storage folder of extent %lu not found", &cartridge,
            static_cast<unsigned long>(index));
        // A folder may be missing because its volume is not there, and new empty files would then
        // stand in for data that still exists.
        status = VLD_STATUS_CREATE_EXTENT;
        break;
      }
      const std::string path = VldJoin(directory, VldExtentName(cartridge, index));
      // A gap has no cluster yet; an import writes the chosen number into the header through
      // StampExtent.
      const uint32_t cluster = extent != nullptr ? extent->cluster : VLD_NO_CLUSTER;
      if (!files_->Exists(path)) {
        // Applies to the last extent too: when its file is missing it is made at full length.
        plan.push_back({path, {cluster, cartridge, index}, true});
      } else if (index != last && extent != nullptr && extent->size < VLD_EXTENT_FILE_BYTES) {
        // A short last extent is left alone, because CheckExtents accepts one as well.
        plan.push_back({path, {cluster, cartridge, index}, false});
      }
    }
  }
  for (const auto& repair : plan) {
    // A planning failure also ends up here, so changes planned for lower indexes are dropped
    // before the first file is touched. If a repair fails, those already made stay, and a new run
    // plans what is left.
    if (status != SVC_OK) break;
    Msg(kRepairTrace,
        repair.create ? "VldRep: %g Recreating extent file %s"
                      : "VldRep: %g Extending extent file %s",
        &cartridge, repair.path.c_str());
    status = RepairExtent(repair.path, repair.header, repair.create);
  }
  Msg(kRepairTrace, "VldRep: %g Result of repair %e", &cartridge, status);
  return status;
}
