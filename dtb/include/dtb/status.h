// Status codes of the catalog client and the catalog server's answers that it passes on.
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_STATUS_CONNECTION_LOST = 44,  // the connection was lost on every try
  DTB_STATUS_NOT_CONNECTED = 129,   // no connection, or a dead one
  DTB_STATUS_NO_RIGHTS = 1001,
  DTB_STATUS_PROPERTY_NOT_HANDLED = 1006,
  DTB_STATUS_SET_FULL = 1008,  // an object set or link list holds no more members
  DTB_STATUS_MACHINE_REFUSED = 1019,
  DTB_STATUS_USER_UNREADABLE = 1020,
  DTB_STATUS_WRONG_PASSWORD = 1021,
  DTB_STATUS_ACCOUNT_DISABLED = 1022,
  DTB_STATUS_ACCOUNT_EXPIRED = 1023,  // for a ticket: the ticket is not valid
  DTB_STATUS_TOO_MANY_LOGINS = 1024,
  DTB_STATUS_PASSWORD_REQUIRED = 1025,  // warning
  DTB_STATUS_GRACE_LOGIN = 1026,        // warning
  DTB_STATUS_NO_GRACE_LEFT = 1027,      // warning
  DTB_STATUS_PASSWORD_EXPIRED = 1028,   // warning
  DTB_STATUS_PASSWORD_IN_HISTORY = 1030,
  DTB_STATUS_PASSWORD_FIXED = 1031,
  DTB_STATUS_OBJECT_LOCKED = 1034,
  DTB_STATUS_INTO_OWN_SUBTREE = 1036,
  DTB_STATUS_MACHINE_UNREACHABLE = 1037,
  DTB_STATUS_NOT_LOCK_OWNER = 1035,  // not locked, or locked by another connection
  DTB_STATUS_FILTER_FULL = 1061,     // a filter's class list holds no more entries
  DTB_STATUS_NO_COMPONENT = 1032,    // a path component index beyond the count
  DTB_STATUS_NO_ROOM = 1058,         // a path component that does not fit
  DTB_STATUS_PASSWORD_TOO_SHORT = 1029,
  DTB_STATUS_NO_REPLY_YET = 1039,         // an alert not answered yet
  DTB_STATUS_LAST_ADMINISTRATOR = 1059,   // the last user with all rights on the root
  DTB_STATUS_SKIP_SUBTREE = 1399,         // an enumeration callback: go on without descending
  DTB_STATUS_DRIVER_STOPPED = 1605,       // an administrator stopped the driver
  DTB_STATUS_BAD_NODE_ADDRESS = 1609,     // a node registering without a usable address
  DTB_STATUS_OTHER_BUILD = 1611,          // equal builds required, the node's differs
  DTB_STATUS_BAD_ELEMENT = 1613,          // an element index outside the loader, or unreadable
  DTB_STATUS_NO_DRIVE_AT_ELEMENT = 1614,  // no registered drive at that position
  DTB_STATUS_LOADER_NOT_READY = 1615,     // no class info or inventory, or no page loaded
  DTB_STATUS_NO_FREE_ELEMENT = 1616,      // no free slot or port for a medium left in a drive
  DTB_STATUS_REPAIRING = 1621,            // the start repairs the catalog, which serves nothing yet
  DTB_STATUS_NO_UPGRADE_PATH = 1622,      // upgrade information without the directory needed
  DTB_STATUS_NO_UPGRADE_SETUP = 1623,     // upgrade information without a setup program
  DTB_STATUS_NO_UPGRADE = 1624,           // no upgrade for this client
  DTB_STATUS_TOO_MANY_UPGRADES = 1625,    // as many clients as allowed are downloading
  DTB_STATUS_UPGRADE_NO_SIZE = 1627,      // a pack without a usable or allowed size
  DTB_STATUS_UPGRADE_BAD_PACK = 1628,     // a pack that cannot be opened or is not signed
  DTB_STATUS_UPGRADE_NO_EXTRACT = 1629,   // a pack that could not be extracted
  DTB_STATUS_MEDIA_OBJECT_GONE = 4302,    // an element's media object no longer exists
  DTB_STATUS_ELEMENT_BUSY = 4418,         // a move's destination is in use
  DTB_STATUS_CRS_LEVEL = 6030,            // an encryption software level above 3
};

// The login warnings, each raised to the program.
constexpr bool DtbIsLoginWarning(uint32_t status) {
  return status >= DTB_STATUS_PASSWORD_REQUIRED && status <= DTB_STATUS_PASSWORD_EXPIRED;
}

// The warnings after which the server has not logged the connection in: a new password is set
// first. After 1026 the login is made.
constexpr bool DtbIsPasswordDue(uint32_t status) {
  return DtbIsLoginWarning(status) && status != DTB_STATUS_GRACE_LOGIN;
}
