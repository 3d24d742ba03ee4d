// The SQL Server agent's formats (sqlfmt.h).
#include "sqlfmt.h"

#include <cstdio>
#include <cstring>

#include "sup/bytes.h"

namespace {

constexpr char kConnectStart[] = "DRIVER={SQL Server};";
constexpr char kTrusted[] = "Trusted_Connection=yes;SERVER=";
constexpr char kUntrusted[] = "Trusted_Connection=no;SERVER=";
constexpr char kUser[] = ";UID=";
constexpr char kPassword[] = ";PWD=";

bool Terminated(const char* field) {
  return std::memchr(field, 0, SQL_TEXT_BYTES) != nullptr;
}

// Characters of UTF-8 text: bytes that do not continue a sequence.
uint32_t Characters(std::string_view text) {
  uint32_t count = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// `value` onto `out` at `*at` with each `close` doubled, inside `open` … `close`.
bool PutQuoted(std::string_view value, char open, char close, std::string* out) {
  if (value.find('\0') != std::string_view::npos) return false;
  out->push_back(open);
  for (const char c : value) {
    out->push_back(c);
    if (c == close) out->push_back(close);
  }
  out->push_back(close);
  return true;
}

// Appends to a fixed buffer; false when it does not fit with its terminator.
bool Append(char* out, uint32_t size, uint32_t* used, std::string_view text) {
  if (size - *used <= text.size()) return false;
  std::memcpy(out + *used, text.data(), text.size());
  *used += static_cast<uint32_t>(text.size());
  out[*used] = '\0';
  return true;
}

// A braced value straight into the buffer, so that a password is never copied elsewhere.
bool AppendBraced(char* out, uint32_t size, uint32_t* used, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return false;
  if (!Append(out, size, used, "{")) return false;
  for (const char c : value) {
    const std::string_view one(&c, 1);
    if (!Append(out, size, used, one)) return false;
    if (c == '}' && !Append(out, size, used, one)) return false;
  }
  return Append(out, size, used, "}");
}

}  // namespace

uint32_t SqlDecodePage(const uint8_t* bytes, uint32_t size, SQL_PAGE* page) {
  if (bytes == nullptr || page == nullptr || size < SQL_PAGE_BYTES) return SQL_STATUS_BAD_ARGUMENT;
  SQL_PAGE read{};
  read.reserved = bytes::GetU32(bytes);
  read.incremental = bytes::GetU32(bytes + SQL_PAGE_INCREMENTAL_AT);
  read.differential = bytes::GetU32(bytes + SQL_PAGE_DIFFERENTIAL_AT);
  read.full = bytes::GetU32(bytes + SQL_PAGE_FULL_AT);
  std::memcpy(read.user, bytes + SQL_PAGE_USER_AT, SQL_TEXT_BYTES);
  std::memcpy(read.password, bytes + SQL_PAGE_PASSWORD_AT, SQL_TEXT_BYTES);
  std::memcpy(read.unused, bytes + SQL_PAGE_UNUSED_AT, SQL_PAGE_UNUSED_BYTES);
  read.connectTimeout = bytes::GetU32(bytes + SQL_PAGE_CONNECT_TIMEOUT_AT);
  read.loginTimeout = bytes::GetU32(bytes + SQL_PAGE_LOGIN_TIMEOUT_AT);
  if (!Terminated(read.user) || !Terminated(read.password)) return SQL_STATUS_BAD_ARGUMENT;
  *page = read;
  return 0;
}

void SqlEncodePage(const SQL_PAGE& page, uint8_t* bytes) {
  bytes::PutU32(bytes, page.reserved);
  bytes::PutU32(bytes + SQL_PAGE_INCREMENTAL_AT, page.incremental);
  bytes::PutU32(bytes + SQL_PAGE_DIFFERENTIAL_AT, page.differential);
  bytes::PutU32(bytes + SQL_PAGE_FULL_AT, page.full);
  std::memcpy(bytes + SQL_PAGE_USER_AT, page.user, SQL_TEXT_BYTES);
  std::memcpy(bytes + SQL_PAGE_PASSWORD_AT, page.password, SQL_TEXT_BYTES);
  std::memcpy(bytes + SQL_PAGE_UNUSED_AT, page.unused, SQL_PAGE_UNUSED_BYTES);
  bytes::PutU32(bytes + SQL_PAGE_CONNECT_TIMEOUT_AT, page.connectTimeout);
  bytes::PutU32(bytes + SQL_PAGE_LOGIN_TIMEOUT_AT, page.loginTimeout);
}

void SqlPutChunkHeader(uint8_t* at, uint32_t length) {
  bytes::PutU32(at, SQL_CHUNK_MAGIC);
  bytes::PutU32(at + 4, length);
}

uint32_t SqlReadChunk(const SQL_SOURCE& source, uint8_t* data, uint32_t* length) {
  *length = 0;
  uint8_t header[SQL_CHUNK_HEADER_BYTES] = {};
  // The first byte alone tells the stream's end from a header cut short.
  uint32_t status = source.read(source.context, 1, header);
  if (status != 0) return status;
  if (source.read(source.context, SQL_CHUNK_HEADER_BYTES - 1, header + 1) != 0) {
    return SQL_STATUS_BAD_RECORD;
  }
  if (bytes::GetU32(header) != SQL_CHUNK_MAGIC) return SQL_STATUS_BAD_RECORD;
  const uint32_t n = bytes::GetU32(header + 4);
  if (n == 0) return SQL_STATUS_BAD_RECORD;
  if (n > SQL_CHUNK_MAX) return SQL_STATUS_CHUNK_TOO_LARGE;
  if (source.read(source.context, n, data) != 0) return SQL_STATUS_BAD_RECORD;
  *length = n;
  return 0;
}

uint32_t SqlQuoteName(std::string_view name, bool brackets, std::string* quoted) {
  quoted->clear();
  if (name.empty() || Characters(name) > SQL_NAME_MAX_CHARS) return SQL_STATUS_NAME;
  const bool put = brackets ? PutQuoted(name, '[', ']', quoted) : PutQuoted(name, '"', '"', quoted);
  if (!put) {
    quoted->clear();
    return SQL_STATUS_NAME;
  }
  return 0;
}

std::string SqlBackupStatement(SQL_BACKUP_KIND kind, const std::string& quoted,
                               const std::string& device) {
  const std::string target = " TO VIRTUAL_DEVICE = '" + device + "'";
  switch (kind) {
    case SQL_BACKUP_LOG:
      return "BACKUP LOG " + quoted + target;
    case SQL_BACKUP_DIFFERENTIAL:
      return "BACKUP DATABASE " + quoted + target + " WITH DIFFERENTIAL";
    case SQL_BACKUP_FULL:
    default:
      return "BACKUP DATABASE " + quoted + target;
  }
}

std::string SqlRestoreStatement(const SQL_RESTORE_FORM& form, const std::string& quoted,
                                const std::string& device) {
  std::string text;
  if (form.pipe) {
    text = (form.log ? "LOAD TRANSACTION " : "LOAD DATABASE ") + quoted + " FROM PIPE = '" +
           device + "'";
  } else {
    text = (form.log ? "RESTORE LOG " : "RESTORE DATABASE ") + quoted + " FROM VIRTUAL_DEVICE = '" +
           device + "'";
  }
  if (form.log) return form.finalize ? text : text + " WITH NORECOVERY";
  if (!form.finalize) return text + " WITH NORECOVERY, REPLACE";
  if (form.master && !form.pipe) return text;
  return text + " WITH REPLACE";
}

std::string SqlDeviceName(uint32_t random) {
  char name[32] = {};
  std::snprintf(name, sizeof name, "device%8.8X", random);
  return name;
}

std::string SqlPipeName(uint32_t random) {
  char name[32] = {};
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\%8.8X", random);
  return name;
}

bool SqlBraceValue(std::string_view value, std::string* out) {
  out->clear();
  if (!PutQuoted(value, '{', '}', out)) {
    out->clear();
    return false;
  }
  return true;
}

uint32_t SqlTrustedLogin(std::string_view server, std::string* text) {
  std::string braced;
  if (!SqlBraceValue(server, &braced)) return SQL_STATUS_CONNECT;
  *text = std::string(kConnectStart) + kTrusted + braced;
  return 0;
}

uint32_t SqlSqlLogin(std::string_view server, std::string_view user, std::string_view password,
                     char* out, uint32_t size, uint32_t* traced) {
  *traced = 0;
  if (out == nullptr || size == 0) return SQL_STATUS_CONNECT;
  uint32_t used = 0;
  out[0] = '\0';
  const bool built = Append(out, size, &used, kConnectStart) &&
                     Append(out, size, &used, kUntrusted) &&
                     AppendBraced(out, size, &used, server) && Append(out, size, &used, kUser) &&
                     AppendBraced(out, size, &used, user) && Append(out, size, &used, kPassword);
  if (!built) {
    std::memset(out, 0, size);
    return SQL_STATUS_CONNECT;
  }
  *traced = used;
  if (!AppendBraced(out, size, &used, password)) {
    std::memset(out, 0, size);
    *traced = 0;
    return SQL_STATUS_CONNECT;
  }
  return 0;
}

std::string SqlServerName(std::string_view setting, std::string_view instance,
                          std::string_view computer) {
  if (!setting.empty()) return std::string(setting);
  if (instance == kSqlDefaultInstance) return "(local)";
  return std::string(computer) + "\\" + std::string(instance);
}
