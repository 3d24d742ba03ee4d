// Host connections, object monitors, media signals and the template rebuild of the catalog
// client.
//
// Request bodies (after the 20-byte header, little-endian):
//   REBUILD_PROFILE (42), 8 bytes:       0 u64 server view id. No reply body.
//   SIGNAL_NEW_MEDIA (51), 4,552 bytes:  0 u64 server view id; 8 u32 signal (0x20005 a medium
//                                        was formatted, 0x20008 one was imported); 12 the
//                                        device controller's media record (4,540 bytes).
//                                        No reply body.
#pragma once

#include "dcs/media.h"
#include "dtb/records.h"
#include "sup/base.h"
#include "sup/connection.h"

enum : uint32_t {
  DTB_REQUEST_REBUILD_PROFILE = 42,
  DTB_REQUEST_SIGNAL_NEW_MEDIA = 51,
  DTB_SIGNAL_MEDIA_FORMATTED = 0x20005,
  DTB_SIGNAL_MEDIA_IMPORTED = 0x20008,
  DTB_SIGNAL_NEW_MEDIA_BYTES = 12 + DCS_MEDIA_RECORD_BYTES,
  DTB_PROPERTY_ADDRESS = 0x10010102,  // a machine's address record at bytes 16 to 63
  DTB_PROPERTY_ADDRESS_BYTES = 64,
  DTB_MACHINE_REACHABLE = 0x40000000,  // object flag of a machine the catalog can reach
  DTB_MONITOR_DATA_BYTES = 24,
};

// Called on the timer thread for each watched object whose record changed: 0, the record as
// last known, the fresh record, the callback data the monitor was made with.
typedef uint32_t (*DTB_MONITOR_CALLBACK)(uint32_t zero, const _tagDTBOBJECT* lastKnown,
                                         const _tagDTBOBJECT* fresh, void* data);

// What a monitor calls and when: its callback, a copy of its callback data, and an instance
// (0: none) whose driver must be running for the checks to happen.
struct DTB_MONITOR_SETUP {
  DTB_MONITOR_CALLBACK callback;
  uint8_t data[DTB_MONITOR_DATA_BYTES];
  SVC_HANDLE instance;
};

// A connection to the machine that holds the object; 1037 when the machine is not reachable
// (nothing is tried then) or the connect reports 44. The connection is 0 on failure.
SUP_STATUS EntAllocateObjectConnection(SVC_HANDLE view, const SVC_GUID* objectId,
                                       const char* purpose, SVC_HANDLE* connection);
// Binds a fresh object connection to its machine before anyone uses it: called with the
// connection and the machine's id; a failure releases the connection and is returned. The
// catalog sets one while it runs, so a ticket its jobs and loaders show on such a connection
// (a device allocation's, a restore task's) reaches only the node that proves the key bound to
// that machine. Null: connections are used as opened. Gives back the one it replaces.
typedef uint32_t (*DTB_HOST_PROVER)(SVC_HANDLE connection, const SVC_GUID* machineId);
SUP_EXPORT DTB_HOST_PROVER EntSetHostProver(DTB_HOST_PROVER prover);
SUP_STATUS EntReleaseObjectConnection(SVC_HANDLE connection);

// Called while a host's device rescan runs: (0, the user value); anything but 0 ends the scan
// with that status.
typedef uint32_t (*DTB_RESCAN_CALLBACK)(uint32_t zero, void* user);
// Has the device controller of each host rescan its buses, then waits for each in order until
// its rescan is over (polled every 250 ms of the kernel clock) and its node has registered
// what it found. Connections are opened to every host first and all released at the end; the
// first failure (a connection, a request, the callback) ends the scan and is returned. Zero
// hosts: 0, nothing opened.
SUP_STATUS EntScanForNewDevicesOnHost(SVC_HANDLE view, uint32_t count, const SVC_GUID* hosts,
                                      DTB_RESCAN_CALLBACK callback, void* user);
// The connections of the object's machine, through a connection of its own.
SUP_STATUS EntEnumConnections(SVC_HANDLE view, const SVC_GUID* objectId,
                              SVC_CONNECTION_ENUM_CALLBACK callback, void* user);
SUP_STATUS EntGetConnectionInfo(SVC_HANDLE view, const SVC_GUID* objectId, SVC_HANDLE remote,
                                SYSCONINF* info);

// Starts watching the objects: each is read once now, then again on every tick of a timer of
// the interval, owned by the instance `timerOwner` (0: none); 36 for a view of 0, a count of 0 or a
// set-up without a callback. The monitor handle is 0 on failure.
SUP_STATUS EntAllocateMonitoredObject(SVC_HANDLE view, const DTB_MONITOR_SETUP* setup,
                                      uint32_t count, const SVC_GUID* objectIds, uint32_t interval,
                                      SVC_HANDLE timerOwner, SVC_HANDLE* monitor);
// Waits for a running tick, stops the timer, releases the monitor and sets the handle to 0.
SUP_STATUS EntReleaseMonitoredObject(SVC_HANDLE* monitor);

// SIGNAL_NEW_MEDIA; 36 for any other signal than 0x20005 or 0x20008, and nothing is sent.
SUP_STATUS EntSignalNewMediaCreated(SVC_HANDLE view, uint32_t signal, const DCSMED* media);
// REBUILD_PROFILE: the catalog builds its templates again.
SUP_STATUS EntRebuildProfile(SVC_HANDLE view);
