// Fuzzes the optical driver's track table: READ TRACK INFORMATION answers of any length and
// content, then tables of tracks in any order with any lengths and free counts, looked up at
// any physical and logical address. An answer is never read past the bytes moved; a read
// position found lies in the recorded part of the track it names, and a logical position maps
// into some track's recorded part.
//
// Input: byte 0 the bytes the drive moved for the answer (0..64), bytes 1..64 the answer, then
// per track 9 bytes (start, length, free: 3 bytes each, a disc's block addresses), and last 6
// bytes of look-up addresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel_int.h"
#include "smm_int.h"
#include "sup/status.h"

namespace {

constexpr size_t kAnswerBytes = 64;
constexpr size_t kTrackBytes = 9;
constexpr size_t kLookupBytes = 6;
constexpr uint32_t kMostTracks = 64;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Get3(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16);
}

bool Recorded(const _tagTRACK_INFO* track, uint32_t pba) {
  return pba >= track->startPba && pba < TrackEndOfData(*track);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kAnswerBytes + kLookupBytes) return 0;
  TrackTable table(kMostTracks);
  // The answer is copied to a buffer of exactly the bytes moved, so a read past them shows.
  const uint32_t moved = data[0] % (kAnswerBytes + 1);
  const std::unique_ptr<uint8_t[]> answer(new uint8_t[moved]);
  if (moved != 0) std::memcpy(answer.get(), data + 1, moved);
  _tagTRACK_INFO parsed{};
  const uint32_t status = table.SaveScsiTrackInfo(&parsed, TRACK_MODE_OPEN, answer.get(), moved);
  Require(status == SVC_OK || status == SMM_ST_BAD_ARGUMENT);
  if (status == SVC_OK)
    Require(parsed.mode == (parsed.freeBlocks != 0 ? TRACK_MODE_OPEN : TRACK_MODE_COMPLETE));

  size_t at = 1 + kAnswerBytes;
  const size_t end = size - kLookupBytes;
  while (end - at >= kTrackBytes && table.GetNumberOfTracks() < kMostTracks) {
    _tagTRACK_INFO* track = table.AllocateTrack();
    Require(track != nullptr);
    track->startPba = Get3(data + at);
    track->length = Get3(data + at + 3);
    track->freeBlocks = Get3(data + at + 6);
    at += kTrackBytes;
  }
  table.Sort();
  table.SetUpLbaEntries();
  const uint32_t tracks = table.GetNumberOfTracks();
  for (uint32_t i = 0; i < tracks; ++i) {
    const _tagTRACK_INFO* track = table.IndexTrack(i);
    Require(track->freeBlocks <= track->length);
    if (i > 0) Require(table.IndexTrack(i - 1)->startPba <= track->startPba);
  }

  const uint32_t pba = Get3(data + end);
  _tagTRACK_INFO* entry = nullptr;
  uint32_t address = 0;
  if (table.AdjustPbaForRead(pba, &entry, &address) == SVC_OK) {
    Require(entry != nullptr && Recorded(entry, address) && address >= pba);
  }
  if (table.AdjustPbaForWrite(&entry, &address) == SVC_OK) {
    Require(entry != nullptr && entry->freeBlocks != 0 && address == TrackEndOfData(*entry));
  }
  const uint32_t lba = Get3(data + end + 3);
  if (table.SetPbaFromLba(lba, &address) == SVC_OK) {
    bool inside = false;
    for (uint32_t i = 0; i < tracks; ++i) inside = inside || Recorded(table.IndexTrack(i), address);
    Require(inside);
  }
  return 0;
}
