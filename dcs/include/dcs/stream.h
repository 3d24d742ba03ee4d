// What formatter and drive modules call in the device controller module (libkrlindcs) on an
// open drive: the stream's byte reads and writes through its frames, pads and skips,
// positions, marks and block sizes; the signals a formatter or driver sends to the drive's
// task; the device action shown to users; and the tape-format fields of the drive's record
// that a formatter keeps between its commands. The drive is the pinned record of
// dcs/driver.h; every call returns 0 or a status.
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "sup/base.h"
#include "sup/guid.h"

enum : uint32_t {
  DCS_STATUS_FILEMARK = 4004,
  DCS_STATUS_SETMARK = 4005,
  DCS_STATUS_NO_STREAM = 4006,
  DCS_STATUS_PHYSICAL_END = 4033,  // DCERR_PHY_EOM
  DCS_STATUS_LOGICAL_END = 4034,   // DCERR_LOG_EOM
  DCS_STATUS_END_OF_DATA = 4042,
  DCS_STATUS_NO_BLOCK_SIZE = 4301,
  DCS_STATUS_CONTINUE = 1056,
  DCS_STATUS_WAIT = 1055,
  DCS_MARK_EITHER = 0,
  DCS_MARK_SETMARK = 1,
  DCS_MARK_FILEMARK = 2,
  DCS_POSITION_BYTE = 0,
  DCS_POSITION_FRAME = 1,
  DCS_POSITION_DEVICE = 255,
};

// The tape-format fields of a drive's record. The formatter's commands run under the record's
// tape-format lock and are the only writers of these fields but `direction`, `sessionOpen`,
// `spanMode` and `readAcrossMedia`, which the device controller sets around open, close,
// sessions and a restore's reads.
struct DCS_LTF_STATE {
  uint32_t headerSequence;   // header sequence counter of the session
  uint32_t latchedStatus;    // a failure not absorbed; every record command answers it
  uint32_t latchedStatus2;   // the second copy, kept equal
  uint32_t errorGuard;       // the error handler runs for this status (0: not running)
  uint32_t endOfMedia;       // set while an end of medium is handled
  uint32_t sessionNumber;    // current session
  uint64_t ltfPosition;      // tape-format position, continuous across spanned media
  uint64_t deviceBlock;      // device block position the formatter last took
  uint32_t direction;        // 1 reading, 3 writing, 0 none
  uint32_t sessionOpen;      // the error handler acts only while set
  uint32_t readAcrossMedia;  // or while a restore or verify reads, for the read's end of data
  uint32_t spanMode;         // the session value of the last session-begin header read
  uint32_t hardwareCompression;
  SVC_GUID currentMedia;     // the medium a span continues from
};

// ---- The drive record's parts a formatter works on ----
SUP_EXPORT DCS_LTF_STATE* DcsClsLtfState(_tagDCSDEV* device);
SUP_EXPORT DCSMED* DcsClsMediaRecord(_tagDCSDEV* device);
// The drive's catalog view while it is allocated to a task (0 without).
SUP_EXPORT SVC_HANDLE DcsClsCatalogView(_tagDCSDEV* device);
// The drive instance's class (DCS_CLASS_*), 0 for a null record.
SUP_EXPORT uint32_t DcsClsLtfDeviceClass(_tagDCSDEV* device);
// The drive's hardware compression on (1) or off (0) for the formatter's boot writer; the
// state word `hardwareCompression` follows.
SUP_STATUS DcsClsLtfSetHardwareCompression(_tagDCSDEV* device, uint32_t on);

// ---- Stream bytes ----
// `options` are the transfer options of the bytes (bit 0: they pass the medium's encryption
// untouched); a change of options starts a new frame. 4006 unless the stream reads or writes.
SUP_STATUS DcsClsWriteEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, const void* data);
SUP_STATUS DcsClsWrite(_tagDCSDEV* device, uint32_t options, uint32_t length, const void* data);
// A null buffer passes the bytes over.
SUP_STATUS DcsClsReadEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
SUP_STATUS DcsClsRead(_tagDCSDEV* device, uint32_t options, uint32_t length, void* buffer);
// Whole logical blocks as one frame at the current position; null data writes zeros. 4301
// without a logical block size.
SUP_STATUS DcsClsDirectWrite(_tagDCSDEV* device, uint32_t options, uint32_t* length,
                             const void* data);
SUP_STATUS DcsClsDirectReadEx(_tagDCSDEV* device, uint32_t options, uint32_t* length, void* buffer);
SUP_STATUS DcsClsFlushWrite(_tagDCSDEV* device);
SUP_STATUS DcsClsPause(_tagDCSDEV* device);
SUP_STATUS DcsClsResume(_tagDCSDEV* device);
SUP_STATUS DcsClsChangeOptions(_tagDCSDEV* device, uint32_t options);
SUP_STATUS DcsClsGetFrameFreeSpace(_tagDCSDEV* device, uint32_t* bytes);
SUP_STATUS DcsClsGetFrameUsedSpace(_tagDCSDEV* device, uint32_t* bytes);
SUP_STATUS DcsClsGetDataRate(_tagDCSDEV* device, uint32_t* kilobytesPerSecond);
SUP_STATUS DcsClsGetSpanMode(_tagDCSDEV* device, uint32_t* mode);

// ---- Pads, skips, positions, marks, block sizes ----
SUP_STATUS DcsClsPadToBlock(_tagDCSDEV* device);
SUP_STATUS DcsClsPadToSegment(_tagDCSDEV* device);
SUP_STATUS DcsClsPadToFrame(_tagDCSDEV* device);
SUP_STATUS DcsClsPadToBlockPosition(_tagDCSDEV* device, uint32_t block);
SUP_STATUS DcsClsSkipBytes(_tagDCSDEV* device, uint32_t count);
SUP_STATUS DcsClsSkipToBlock(_tagDCSDEV* device);
SUP_STATUS DcsClsSkipToSegment(_tagDCSDEV* device);
SUP_STATUS DcsClsSkipToFrame(_tagDCSDEV* device);
// Kinds DCS_POSITION_BYTE, _FRAME, _DEVICE; 36 for another kind, 4006 without a stream.
SUP_STATUS DcsClsGetPosition(_tagDCSDEV* device, uint32_t kind, DCS_POSITION* position);
SUP_STATUS DcsClsSetPosition(_tagDCSDEV* device, const DCS_POSITION* position);
SUP_STATUS DcsClsGetBytePosition(_tagDCSDEV* device, DCS_POSITION* position);
SUP_STATUS DcsClsGetFramePosition(_tagDCSDEV* device, DCS_POSITION* position);
SUP_STATUS DcsClsGetDevicePosition(_tagDCSDEV* device, DCS_POSITION* position);
SUP_STATUS DcsClsSetBytePosition(_tagDCSDEV* device, const DCS_POSITION* position);
SUP_STATUS DcsClsSetFramePosition(_tagDCSDEV* device, const DCS_POSITION* position);
SUP_STATUS DcsClsSetDevicePosition(_tagDCSDEV* device, const DCS_POSITION* position);
SUP_STATUS DcsClsGetAbsolutePosition(_tagDCSDEV* device, uint64_t* block);
SUP_STATUS DcsClsSetAbsolutePosition(_tagDCSDEV* device, uint64_t block);
// A write stream on a new medium, its headers written: the frames still queued from the
// ended medium go on at the device's block, which `block` gets, and the stream's position
// counts them from there, so what is written next is named where it lands. 4006 without a
// write stream.
SUP_STATUS DcsClsCarryWritePosition(_tagDCSDEV* device, uint64_t* block);
// Mark types DCS_MARK_*; `count` returns the marks skipped.
SUP_STATUS DcsClsSkipMarks(_tagDCSDEV* device, uint32_t* count, uint32_t markType);
SUP_STATUS DcsClsWriteMarks(_tagDCSDEV* device, uint32_t count, uint32_t markType);
SUP_STATUS DcsClsSetReturnMarksMode(_tagDCSDEV* device, uint32_t mode);
SUP_STATUS DcsClsGetLogicalBlockSize(_tagDCSDEV* device, uint32_t* size);
// 105 outside the logical limits or above the maximum transfer.
SUP_STATUS DcsClsSetLogicalBlockSize(_tagDCSDEV* device, uint32_t size);
SUP_STATUS DcsClsGetMaxMinLogicalBlockSize(_tagDCSDEV* device, uint32_t* maximum,
                                           uint32_t* minimum);
SUP_STATUS DcsClsSetMaximumTransferSize(_tagDCSDEV* device, uint32_t size);

// ---- Signals to the drive's task ----
// Wait for the task's decision while it answers 1055 (every 3 s): 1056 go on, 4008, or a
// failure.
SUP_STATUS DcsClsSignalEndOfMedia(_tagDCSDEV* device);
SUP_STATUS DcsClsSignalEndOfData(_tagDCSDEV* device);
SUP_STATUS DcsClsSignalUpdatePosition(_tagDCSDEV* device, const SVC_GUID* oldMedia,
                                      uint64_t oldPosition, uint64_t newPosition);
// Where the medium's data stops and why; asked again while the task answers 1055, as the end
// of medium is, since the task must learn of it to take back what did not reach the medium.
SUP_STATUS DcsClsSignalDeviceError(_tagDCSDEV* device, uint64_t position, uint32_t status);
SUP_STATUS DcsClsSignalBootCreationResult(_tagDCSDEV* device, uint32_t result, uint32_t detail);
// The catalog's medium of the drive's media record is told it was truncated; one the catalog
// does not know is no failure.
SUP_STATUS DcsClsTruncateMedia(_tagDCSDEV* device);
// Asks the drive's task to schedule an archive copy of the cartridge: the medium, the archived
// position, the delay and the archive options. 0 and nothing sent without a task.
SUP_STATUS DcsClsScheduleArchive(_tagDCSDEV* device, const SVC_GUID* media, uint64_t position,
                                 uint32_t delaySeconds, uint32_t flags);

// ---- Device action shown to users (a stack of 64) ----
// The actions a drive shows.
enum : uint32_t {
  DCS_ACTION_READING = 1,
  DCS_ACTION_WRITING = 2,
  DCS_ACTION_FORMATTING = 5,
  DCS_ACTION_ERASING = 7,
  DCS_ACTION_SHOWN_ONLY = 10,
  DCS_ACTION_IDENTIFYING = 11,
  DCS_ACTION_MOUNTING = 12,
  DCS_ACTION_EJECTING = 13,
  DCS_ACTION_OPENING = 14,
  DCS_ACTION_CLOSING = 15,
  DCS_ACTION_RETENSIONING = 16,
  DCS_ACTION_POSITIONING = 17,
};
SUP_STATUS DcsClsPushDeviceAction(_tagDCSDEV* device, uint32_t action);
SUP_STATUS DcsClsPopDeviceAction(_tagDCSDEV* device);
// 1 when the drive instance's name begins with "tavor" or "vantry" (any case).
SUP_EXPORT uint32_t DcsClsIsDeviceTypeTavor(_tagDCSDEV* device);
