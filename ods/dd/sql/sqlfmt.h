// The SQL Server agent's formats: the instance configuration page, the chunks a database
// object's stream is made of, and the texts it sends to the server (statements and connection
// strings), each built from outside names only in their quoted forms.
//
// Configuration page 0x8101501, 1,320 bytes, little-endian:
//      0   4 reserved                 4   4 incremental mode      8   4 differential mode
//     12   4 full mode               16 256 user name (UTF-8, terminated inside)
//    272 256 password, scrambled letters (terminated inside)
//    528 784 not used by the agent (kept as it came)
//   1312   4 connection time-out (s) 1316   4 login time-out (s)
//
// Chunk: 0 4 magic 0xA34134FF; 4 4 length n (1 to 131,072); 8 n the data of one device write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum : uint32_t {
  SQL_PAGE_ID = 0x8101501,
  SQL_PAGE_BYTES = 1320,
  SQL_PAGE_INCREMENTAL_AT = 4,
  SQL_PAGE_DIFFERENTIAL_AT = 8,
  SQL_PAGE_FULL_AT = 12,
  SQL_PAGE_USER_AT = 16,
  SQL_PAGE_PASSWORD_AT = 272,
  SQL_PAGE_UNUSED_AT = 528,
  SQL_PAGE_CONNECT_TIMEOUT_AT = 1312,
  SQL_PAGE_LOGIN_TIMEOUT_AT = 1316,
  SQL_TEXT_BYTES = 256,
  SQL_PAGE_UNUSED_BYTES = SQL_PAGE_CONNECT_TIMEOUT_AT - SQL_PAGE_UNUSED_AT,

  SQL_CHUNK_MAGIC = 0xA34134FF,
  SQL_CHUNK_HEADER_BYTES = 8,
  SQL_CHUNK_MAX = 131072,

  // A database name holds at most this many characters.
  SQL_NAME_MAX_CHARS = 128,

  SQL_STATUS_BAD_ARGUMENT = 3022,
  SQL_STATUS_NAME = 3069,
  SQL_STATUS_CONNECT = 3075,
  SQL_STATUS_CHUNK_TOO_LARGE = 3081,
  SQL_STATUS_BAD_RECORD = 3136,
};

static_assert(SQL_PAGE_CONNECT_TIMEOUT_AT + 8 == SQL_PAGE_BYTES);
static_assert(SQL_PAGE_PASSWORD_AT + SQL_TEXT_BYTES == SQL_PAGE_UNUSED_AT);

struct SQL_PAGE {
  uint32_t reserved;
  uint32_t incremental;
  uint32_t differential;
  uint32_t full;
  char user[SQL_TEXT_BYTES];
  char password[SQL_TEXT_BYTES];  // scrambled letters, never plain
  uint8_t unused[SQL_PAGE_UNUSED_BYTES];
  uint32_t connectTimeout;
  uint32_t loginTimeout;
};

// 3022 for fewer than 1,320 bytes or a text not terminated inside its field.
[[nodiscard]] uint32_t SqlDecodePage(const uint8_t* bytes, uint32_t size, SQL_PAGE* page);
void SqlEncodePage(const SQL_PAGE& page, uint8_t* bytes);

void SqlPutChunkHeader(uint8_t* at, uint32_t length);

// Where a chunk's bytes come from: exactly `length` bytes into `to`, or a status.
struct SQL_SOURCE {
  uint32_t (*read)(void* context, uint32_t length, void* to);
  void* context;
};
// The next chunk's data into `data` (room for SQL_CHUNK_MAX bytes). The source's status as it
// failed before the first byte of a header is the stream's end and comes back unchanged; a
// failure later in a chunk is a chunk cut short, 3136. A wrong magic or a length of 0: 3136;
// a length above 131,072: 3081, nothing of its data read.
[[nodiscard]] uint32_t SqlReadChunk(const SQL_SOURCE& source, uint8_t* data, uint32_t* length);

// ---- Texts sent to the server ----

// A database name as an identifier: "…" with '"' doubled, or […] with ']' doubled where quoted
// identifiers could not be set. 3069 for an empty name, more than 128 characters or a NUL.
[[nodiscard]] uint32_t SqlQuoteName(std::string_view name, bool brackets, std::string* quoted);

enum SQL_BACKUP_KIND : uint32_t {
  SQL_BACKUP_FULL = 0,
  SQL_BACKUP_LOG = 16,
  SQL_BACKUP_DIFFERENTIAL = 32,
};
// The BACKUP statement of a method to the named virtual device.
std::string SqlBackupStatement(SQL_BACKUP_KIND kind, const std::string& quoted,
                               const std::string& device);

// The restore statement: log (tag 0x80000001 nonzero) or database, by pipe (LOAD) or virtual
// device (RESTORE), recovered (finalize) or left restoring; master is never replaced when it is
// recovered.
struct SQL_RESTORE_FORM {
  bool log;
  bool pipe;
  bool finalize;
  bool master;
};
std::string SqlRestoreStatement(const SQL_RESTORE_FORM& form, const std::string& quoted,
                                const std::string& device);

// Device names from a random word: "device%8.8X" and "\\.\pipe\%8.8X".
std::string SqlDeviceName(uint32_t random);
std::string SqlPipeName(uint32_t random);

// ---- Connection strings ----

// A value in braces with '}' doubled; false for a value holding a NUL.
[[nodiscard]] bool SqlBraceValue(std::string_view value, std::string* out);
// Windows authentication's string; 3075 for a server name holding a NUL.
[[nodiscard]] uint32_t SqlTrustedLogin(std::string_view server, std::string* text);
// SQL authentication's string into `out` (`size` bytes, terminated): `traced` is set to the
// length of its start that may be traced, up to and with "PWD=", the password's braced value
// following it. The caller wipes `out`. 3075 for a NUL in any value or a string that does not
// fit.
[[nodiscard]] uint32_t SqlSqlLogin(std::string_view server, std::string_view user,
                                   std::string_view password, char* out, uint32_t size,
                                   uint32_t* traced);
// The server's name: the setting verbatim when set, else "(local)" for the default instance,
// else the computer's name, a backslash and the instance's.
std::string SqlServerName(std::string_view setting, std::string_view instance,
                          std::string_view computer);

// The default instance's name in the agent's records.
inline constexpr char kSqlDefaultInstance[] = "LocalServer";
