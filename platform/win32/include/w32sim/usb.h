// The stand-in's USB tree: host controllers and hubs opened by name ("\\.\" and the name), the
// host controller's driver key and root hub name, a hub's node information, each port's
// connection information, name and driver key, and the descriptors of a port's device.
//
// World file "usb":
//   [controller <name>]  a host controller, <name> its path without "\\.\" (the "SymbolicName"
//                        of its device's hardware key from the fifth character on)
//     driverKey          its driver key name
//     rootHub            the name of its root hub (a hub section)
//   [hub <name>]         a hub, opened as "\\.\<name>"
//     ports              its number of ports (default the highest port given); ports past it,
//                        and 0 or past 127, answer ERROR_INVALID_PARAMETER
//     port               "<n> hub <name>" or "<n> device <name>", one per connected port
//   [device <name>]      a device on a hub's port
//     driverKey          its driver key name
//     vendor, product    its ids (numbers)
//     interfaceClass     the class of its one interface (default 8, mass storage)
//     serial             its serial number (string descriptor 3); without one the device
//                        descriptor names no serial string
//     configuration      the bytes of its configuration descriptor, in place of the one built
//                        from the interface class (so a device can answer damage)
// Each control is a call of its own for the world's faults and counts: "usb.hcdDriverKey",
// "usb.rootHub", "usb.nodeInformation", "usb.connection", "usb.connectionName",
// "usb.connectionDriverKey", "usb.descriptor".
//
// The records, packed, little-endian, offsets in bytes:
//   name answers (driver key, root hub): 0 4 ActualLength (the whole answer's bytes), 4 name
//   connection name and driver key:      0 4 ConnectionIndex, 4 4 ActualLength, 8 name
//   (names are UTF-16 with their terminator; an answer too small for the name carries the
//   head, ActualLength and an empty name)
//   node information: 0 4 NodeType (0 hub), 4 hub descriptor (6 its number of ports), 76 bytes
//   connection information: 0 4 ConnectionIndex, 4 18 device descriptor (20 iSerialNumber),
//     24 DeviceIsHub, 31 4 ConnectionStatus (1 connected), 35 bytes
//   descriptor request: 0 4 ConnectionIndex, 4 bmRequest, 5 bRequest, 6 2 wValue (type << 8 |
//     index), 8 2 wIndex (language), 10 2 wLength, 12 the descriptor's bytes; the answer is the
//     request with as many of the descriptor's bytes as were asked for and fit
#pragma once

#include "w32sim/disk.h"

// A device that stalls a request.
constexpr DWORD ERROR_GEN_FAILURE = 31;

constexpr DWORD IOCTL_USB_GET_NODE_INFORMATION = 0x220408;
constexpr DWORD IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;  // on a host controller
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;
constexpr DWORD IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME = 0x220420;
constexpr DWORD IOCTL_USB_GET_HCD_DRIVERKEY_NAME = 0x220424;

enum : DWORD {
  USB_NAME_HEAD = 4,
  USB_CONNECTION_NAME_HEAD = 8,
  USB_CONNECTION_NAME_LENGTH = 4,
  USB_NODE_INFORMATION_BYTES = 76,
  USB_NODE_PORTS = 6,
  USB_CONNECTION_INFORMATION_BYTES = 35,
  USB_CONNECTION_DEVICE = 4,
  USB_CONNECTION_SERIAL_INDEX = 20,
  USB_CONNECTION_IS_HUB = 24,
  USB_CONNECTION_STATUS = 31,
  USB_CONNECTED = 1,
  USB_REQUEST_BYTES = 12,
  USB_REQUEST_VALUE = 6,
  USB_REQUEST_LANGUAGE = 8,
  USB_REQUEST_LENGTH = 10,
  USB_DESCRIPTOR_CONFIGURATION = 2,
  USB_DESCRIPTOR_STRING = 3,
  USB_DESCRIPTOR_INTERFACE = 4,
  USB_MOST_PORT = 127,
};
