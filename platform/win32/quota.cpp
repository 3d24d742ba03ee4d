// The stand-in's volume quota calls (quota.h) over the world's "quotas" file: entries handed out
// from the handle's place in the volume's list, and a set checked whole before any entry of it
// changes the list.
#include "w32sim/quota.h"

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_int.h"
#include "volume_int.h"
#include "w32sim/file.h"
#include "w32sim/world.h"
#include "w32sim_int.h"

namespace {

using namespace w32sim;

// Translates between the packed quota records of the NT calls and text rows, one per SID, in a
// volume's section of the world. A query walks those rows from a cursor that belongs to the handle
// and packs as many as fit. A set parses the caller's whole chain first, then merges it into the
// rows and saves the file. Both resolve the volume handle before they take the world lock, and
// cursor and rows are used only under it.
constexpr char kQuotas[] = "quotas";

// One account's quota. The SID is held as raw bytes here and as text in the world's rows; the
// defaults are what an account without a row starts from.
struct QuotaEntry {
  std::string sid;  // binary
  int64_t change = 0;
  int64_t used = 0;
  int64_t threshold = -1;
  int64_t limit = -1;
};

// Rounds up to a multiple of 8, so 68 becomes 72 and 72 stays. This keeps each record's 64-bit
// fields aligned within the buffer.
size_t Padded(size_t bytes) {
  return (bytes + 7) & ~size_t{7};
}

// Written byte by byte, low byte first, so neither the host's byte order nor the alignment of the
// address matters: 0x01020304 is stored as 04 03 02 01.
void PutU32(BYTE* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

void PutI64(BYTE* at, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(bits >> (8 * i));
}

uint32_t GetU32(const BYTE* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// Gathers the bits unsigned and converts at the end, so a negative value is rebuilt without
// shifting a signed number.
int64_t GetI64(const BYTE* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return static_cast<int64_t>(value);
}

// "<used>,<threshold>,<limit>,<change>", each a signed decimal.
bool ParseFigures(const std::string& text, QuotaEntry* entry) {
  // This order must match FormatFigures. A failure may leave the entry partly filled, so callers
  // must not use it then.
  int64_t* fields[] = {&entry->used, &entry->threshold, &entry->limit, &entry->change};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', at);
    // The first three figures must be followed by a comma and the fourth must not, so rows with
    // too few or too many figures fail.
    if ((comma == std::string::npos) != (i == 3)) return false;
    const std::string piece = text.substr(at, comma == std::string::npos ? comma : comma - at);
    if (piece.empty()) return false;
    size_t used = 0;
    try {
      *fields[i] = std::stoll(piece, &used, 10);
    } catch (...) {
      return false;
    }
    // stoll stops at the first character that is no digit, so "12x" would read as 12 without this
    // check. Text that is no number or is out of range throws and is caught above.
    if (used != piece.size()) return false;
    at = comma + 1;
  }
  return true;
}

std::string FormatFigures(const QuotaEntry& entry) {
  return std::to_string(entry.used) + "," + std::to_string(entry.threshold) + "," +
         std::to_string(entry.limit) + "," + std::to_string(entry.change);
}

// The volume's section of the world's quota file (world lock held); null without one.
Section* QuotaSection(World& world, const std::string& guid, bool make) {
  TextFile& file = world.files[kQuotas];
  // The guid must match exactly. A pointer from an earlier call may go stale when a section is
  // appended.
  for (Section& section : file.sections) {
    if (section.name == guid) return &section;
  }
  if (!make) return nullptr;
  file.sections.push_back({guid, {}});
  return &file.sections.back();
}

// A whole SID of exactly `length` bytes.
bool WholeSid(const BYTE* sid, uint32_t length) {
  // The length is tested first, so the two bytes read after it are there. Byte 1 counts the 4-byte
  // subauthorities: with two of them the SID must be 16 bytes long.
  return length >= 8 && length <= W32SIM_QUOTA_LARGEST_SID && sid[0] == 1 &&
         length == 8 + 4 * uint32_t{sid[1]};
}

// The chain of a set, each entry within the bytes given; false for any that is not.
bool ParseChain(const BYTE* bytes, ULONG length, std::vector<QuotaEntry>* entries) {
  size_t at = 0;
  for (;;) {
    // The offset is always below the length after the first round, so the subtraction cannot wrap.
    // An empty buffer fails here, as does a record that does not start on a multiple of 8.
    if (at % 8 != 0 || length - at < W32SIM_QUOTA_ENTRY_BYTES) return false;
    const BYTE* entry = bytes + at;
    const uint32_t next = GetU32(entry);
    const uint32_t sidLength = GetU32(entry + 4);
    // The SID's length is checked against the remaining bytes before WholeSid reads any of them.
    if (sidLength > length - at - W32SIM_QUOTA_ENTRY_BYTES ||
        !WholeSid(entry + W32SIM_QUOTA_ENTRY_BYTES, sidLength)) {
      return false;
    }
    QuotaEntry one;
    one.sid.assign(reinterpret_cast<const char*>(entry + W32SIM_QUOTA_ENTRY_BYTES), sidLength);
    // Only threshold and limit are taken; the change time and usage the caller sent are ignored.
    one.threshold = GetI64(entry + 24);
    one.limit = GetI64(entry + 32);
    entries->push_back(std::move(one));
    if (next == 0) return true;
    // The next record must start after this one's SID and inside the buffer. The offset therefore
    // always grows, and the loop ends on any input.
    if (next < W32SIM_QUOTA_ENTRY_BYTES + sidLength || next >= length - at) return false;
    at += next;
  }
}

// Now as a file time: 100 ns units since 1601.
int64_t FileTimeNow() {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A second has 10,000,000 units, so the start of 1970 gives 116444736000000000; the nanoseconds
  // add whole units of 100.
  return (int64_t{now.tv_sec} + kSecondsFrom1601To1970) * 10000000 + now.tv_nsec / 100;
}

// Fills the status block with the same status it returns, so the two cannot differ.
NTSTATUS Answer(IO_STATUS_BLOCK* io, NTSTATUS status, uintptr_t information) {
  io->Status = status;
  io->Information = information;
  return status;
}

// A fault armed with an NT status (its two high bits set) is answered with that status; one
// armed with a Win32 error as the system's unspecific failure.
NTSTATUS InjectedStatus(DWORD error) {
  // 0xC0000022 passes through as a status, while a Win32 error such as 5 becomes
  // STATUS_UNSUCCESSFUL. W32SIM_FAIL_WITHOUT_ERROR is singled out so that it is not passed on as a
  // status.
  return (error & 0xC0000000) == 0xC0000000 && error != W32SIM_FAIL_WITHOUT_ERROR
             ? static_cast<NTSTATUS>(error)
             : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS NtQueryQuotaInformationFile(HANDLE volume, IO_STATUS_BLOCK* io, void* buffer, ULONG length,
                                     BOOLEAN single, void* sidList, ULONG, void* startSid,
                                     BOOLEAN restart) {
  if (io == nullptr) return STATUS_INVALID_PARAMETER;
  // Selecting by a SID list or a start SID is not supported and is refused rather than ignored.
  if (buffer == nullptr || sidList != nullptr || startSid != nullptr) {
    return Answer(io, STATUS_INVALID_PARAMETER, 0);
  }
  VolumeHandleFacts facts;
  if (!VolumeOfHandle(volume, &facts)) return Answer(io, STATUS_INVALID_HANDLE, 0);
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD injected = EnterCall("NtQueryQuotaInformationFile"); injected != ERROR_SUCCESS) {
    return Answer(io, InjectedStatus(injected), 0);
  }
  if ((facts.flags & FILE_VOLUME_QUOTAS) == 0) return Answer(io, STATUS_INVALID_DEVICE_REQUEST, 0);
  // A reference to the handle's own position, so moving it here is what lets the next call
  // continue where this one stopped.
  uint64_t& cursor = *facts.quotaCursor;
  if (restart != 0) cursor = 0;
  const Section* section = QuotaSection(CurrentWorld(), facts.guid, false);
  const size_t count = section != nullptr ? section->entries.size() : 0;
  auto* out = static_cast<BYTE*>(buffer);
  size_t used = 0;
  BYTE* last = nullptr;
  while (cursor < count) {
    const Entry& row = section->entries[cursor];
    QuotaEntry entry;
    if (!SidBytes(row.key, &entry.sid) || !ParseFigures(row.value, &entry)) {
      ++cursor;  // a row of the world that is no entry is passed over
      continue;
    }
    const size_t size = Padded(W32SIM_QUOTA_ENTRY_BYTES + entry.sid.size());
    // The cursor stays on a record that does not fit, so the next call begins with it. The padded
    // size must fit, even for the last record.
    if (size > length - used) break;
    BYTE* at = out + used;
    std::memset(at, 0, size);
    // The offset to the next record is filled in only once that record exists. The last one keeps
    // the 0 from memset, which marks the end of the chain.
    if (last != nullptr) PutU32(last, static_cast<uint32_t>(at - last));
    PutU32(at + 4, static_cast<uint32_t>(entry.sid.size()));
    PutI64(at + 8, entry.change);
    PutI64(at + 16, entry.used);
    PutI64(at + 24, entry.threshold);
    PutI64(at + 32, entry.limit);
    std::memcpy(at + W32SIM_QUOTA_ENTRY_BYTES, entry.sid.data(), entry.sid.size());
    last = at;
    used += size;
    ++cursor;
    if (single != 0) break;
  }
  if (used != 0) return Answer(io, STATUS_SUCCESS, used);
  // With nothing written, rows left over mean the first one did not fit; otherwise the list has
  // come to its end.
  return Answer(io, cursor < count ? STATUS_BUFFER_TOO_SMALL : STATUS_NO_MORE_ENTRIES, 0);
}

NTSTATUS NtSetQuotaInformationFile(HANDLE volume, IO_STATUS_BLOCK* io, void* buffer, ULONG length) {
  if (io == nullptr) return STATUS_INVALID_PARAMETER;
  if (buffer == nullptr) return Answer(io, STATUS_INVALID_PARAMETER, 0);
  VolumeHandleFacts facts;
  if (!VolumeOfHandle(volume, &facts)) return Answer(io, STATUS_INVALID_HANDLE, 0);
  // Taken once, so all entries of one set get the same change time.
  const int64_t now = FileTimeNow();
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD injected = EnterCall("NtSetQuotaInformationFile"); injected != ERROR_SUCCESS) {
    return Answer(io, InjectedStatus(injected), 0);
  }
  if ((facts.flags & FILE_VOLUME_QUOTAS) == 0) return Answer(io, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!facts.write) return Answer(io, STATUS_ACCESS_DENIED, 0);
  std::vector<QuotaEntry> entries;
  // The whole chain is parsed before the section is touched, so one bad record leaves every row as
  // it was.
  if (!ParseChain(static_cast<const BYTE*>(buffer), length, &entries)) {
    return Answer(io, STATUS_INVALID_PARAMETER, 0);
  }
  World& world = CurrentWorld();
  Section* section = QuotaSection(world, facts.guid, true);
  std::unordered_map<std::string, size_t> rows;
  // Rows are found by SID text. Removals are only flagged during the merge, because erasing at
  // once would shift the positions held in this map.
  for (size_t at = 0; at < section->entries.size(); ++at) rows[section->entries[at].key] = at;
  std::vector<bool> removed(section->entries.size(), false);
  for (const QuotaEntry& entry : entries) {
    const std::string key =
        SidText(reinterpret_cast<const BYTE*>(entry.sid.data()), entry.sid.size());
    const auto found = rows.find(key);
    // Removing an account that has no row is no error.
    if (entry.limit == W32SIM_QUOTA_REMOVE) {
      if (found != rows.end()) removed[found->second] = true;
      continue;
    }
    QuotaEntry kept;
    if (found != rows.end()) {
      // A later entry of the same chain wins: removal followed by new limits keeps the row, along
      // with the usage it had.
      removed[found->second] = false;
      // A row of the world that is no entry keeps nothing of its figures.
      if (!ParseFigures(section->entries[found->second].value, &kept)) kept = QuotaEntry{};
    }
    kept.threshold = entry.threshold;
    kept.limit = entry.limit;
    kept.change = now;
    if (found != rows.end()) {
      section->entries[found->second].value = FormatFigures(kept);
    } else {
      // The new row goes into the map and gets its flag, so a later entry for the same SID updates
      // or removes it instead of adding a second row.
      rows[key] = section->entries.size();
      section->entries.push_back({key, FormatFigures(kept)});
      removed.push_back(false);
    }
  }
  // Closes the gaps in one pass and keeps the order: with the middle of three rows removed, the
  // third moves to place 1 and two remain. A row already in its place is not moved onto itself.
  size_t keep = 0;
  for (size_t at = 0; at < section->entries.size(); ++at) {
    if (removed[at]) continue;
    if (keep != at) section->entries[keep] = std::move(section->entries[at]);
    ++keep;
  }
  section->entries.resize(keep);
  if (SaveWorldFile(world, kQuotas) != ERROR_SUCCESS) return Answer(io, STATUS_UNSUCCESSFUL, 0);
  return Answer(io, STATUS_SUCCESS, 0);
}
