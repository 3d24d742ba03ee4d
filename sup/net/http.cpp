// HTTP/1.0 client contexts: connecting with retries, sending one request, loading the
// response header byte by byte so that the body stays in the socket, and reading header
// fields and the body without trusting any length the server states.
#include <cstring>
#include <initializer_list>

#include "handle_int.h"
#include "http_int.h"
#include "sup/fault.h"
#include "sup/format.h"
#include "sup/handle.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

constexpr char kContextTag[] = "Sup: Http context";
constexpr char kResponseTag[] = "Sup: Http response cache";
constexpr char kPostType[] = "application/x-qtv";
constexpr uint32_t kGatewayTimeout = 504;
constexpr uint32_t kBodyChunk = 65536;  // body bytes asked of the socket at once

uint32_t SocketTimeout() {
  return static_cast<uint32_t>(
      PrvProbeAt(kPrvHttpSocketTimeoutPoint, 0, 0, PRV_HTTP_SOCKET_TIMEOUT));
}

uint32_t RetryPause() {
  return static_cast<uint32_t>(PrvProbeAt(kPrvHttpRetryPausePoint, 0, 0, PRV_HTTP_RETRY_PAUSE));
}

using Pinned = PrvPinned<_tagSYSHTTP, HANDLE_TYPE_HTTP>;

bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copies `length` bytes into `out`, cut at a whole UTF-8 character to size - 1, terminated.
void CopyCut(const char* text, size_t length, uint32_t size, char* out) {
  size_t count = length < size - 1 ? length : size - 1;
  if (count < length) {
    while (count > 0 && (static_cast<uint8_t>(text[count]) & 0xC0) == 0x80) --count;
  }
  std::memcpy(out, text, count);
  out[count] = '\0';
}

// One line of the header: [begin, end) without its CR LF; `next` is the following line.
struct Line {
  const char* begin;
  const char* end;
  const char* next;
};

Line LineAt(const char* p) {
  const char* lf = std::strchr(p, '\n');
  const char* stop = lf != nullptr ? lf : p + std::strlen(p);
  const char* end = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
  return {p, end, lf != nullptr ? lf + 1 : stop};
}

bool NameMatches(const Line& line, const char* name, size_t nameLength) {
  if (static_cast<size_t>(line.end - line.begin) <= nameLength) return false;
  for (size_t i = 0; i < nameLength; ++i) {
    if (Lower(line.begin[i]) != Lower(name[i])) return false;
  }
  return line.begin[nameLength] == ':';
}

// The trimmed value of the named field, or false when no field line has that name.
bool FindValue(const char* header, const char* name, const char** value, size_t* length) {
  size_t nameLength = std::strlen(name);
  Line line = LineAt(header);
  while (*line.next != '\0') {
    line = LineAt(line.next);
    if (line.begin == line.end) return false;
    if (!NameMatches(line, name, nameLength)) continue;
    const char* begin = line.begin + nameLength + 1;
    const char* end = line.end;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    *value = begin;
    *length = static_cast<size_t>(end - begin);
    return true;
  }
  return false;
}

bool BadName(const char* name) {
  return name == nullptr || name[0] == '\0' || std::strpbrk(name, ":\r\n") != nullptr;
}

void FreeBuffers(_tagSYSHTTP* http) {
  SUP_IGNORE_STATUS(SvcReleaseMemory(http->header));
  SUP_IGNORE_STATUS(SvcReleaseMemory(http->body));
  http->header = nullptr;
  http->headerCapacity = 0;
  http->headerLength = 0;
  http->body = nullptr;
  http->bodyCapacity = 0;
  http->bodyLength = 0;
  http->bodyRemaining = PRV_HTTP_LENGTH_UNKNOWN;
}

void ReleaseConnection(_tagSYSHTTP* http) {
  if (http->connected != 0) SUP_IGNORE_STATUS(SvcReleaseSocket(&http->socket));
  http->connected = 0;
}

// Makes room for `length` bytes and a terminator in a buffer that grows in whole blocks.
uint32_t Reserve(char** buffer, uint32_t* capacity, uint64_t length, uint64_t limit) {
  if (length >= limit) return SVC_REPLY_TOO_LONG;
  if (length < *capacity) return SVC_OK;
  uint64_t wanted = (length / PRV_HTTP_BLOCK + 1) * PRV_HTTP_BLOCK;
  void* block = *buffer;
  uint32_t status = SvcResizeMemory(static_cast<uint32_t>(wanted), 0, kResponseTag, &block);
  if (status != SVC_OK) return status;
  *buffer = static_cast<char*>(block);
  *capacity = static_cast<uint32_t>(wanted);
  return SVC_OK;
}

uint32_t LclHttpConnect(_tagSYSHTTP* http, const char* address) {
  char target[HTTP_ADDRESS_BYTES];
  Utf8ncpy(target, address, sizeof target);
  FreeBuffers(http);
  ReleaseConnection(http);
  uint32_t status = SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, &http->socket);
  if (status != SVC_OK) return status;
  http->connected = 1;
  status = SvcSetSocketSendTimeout(&http->socket, SocketTimeout());
  if (status == SVC_OK) status = SvcSetSocketRecvTimeout(&http->socket, SocketTimeout());
  if (status == SVC_OK) status = SvcConnectToAddress(&http->socket, target);
  if (status != SVC_OK) {
    ReleaseConnection(http);
    return status;
  }
  if (std::strcmp(http->address, target) != 0)
    Utf8ncpy(http->address, target, sizeof http->address);
  return SVC_OK;
}

uint32_t Connect(_tagSYSHTTP* http, const char* address) {
  if (address == nullptr) address = http->address;
  if (address[0] == '\0' || HasLineBreak(address) || std::strlen(address) >= HTTP_ADDRESS_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < PRV_HTTP_ATTEMPTS; ++attempt) {
    if (attempt != 0) SUP_IGNORE_STATUS(SvcDelay(RetryPause()));
    status = LclHttpConnect(http, address);
    if (status == SVC_OK) return SVC_OK;
  }
  return status;
}

// Appends received bytes one at a time until the header's empty line or the close.
uint32_t LclHttpLoadResponse(_tagSYSHTTP* http) {
  uint32_t status = Reserve(&http->header, &http->headerCapacity, 0, PRV_HTTP_HEADER_LIMIT);
  if (status != SVC_OK) return status;
  http->header[0] = '\0';
  for (;;) {
    char byte = 0;
    status = SvcRecv(&http->socket, 1, &byte);
    if (status == SVC_PEER_CLOSED) return SVC_OK;
    if (status != SVC_OK) return status;
    status = Reserve(&http->header, &http->headerCapacity, http->headerLength + 1ull,
                     PRV_HTTP_HEADER_LIMIT);
    if (status != SVC_OK) return status;
    http->header[http->headerLength++] = byte;
    http->header[http->headerLength] = '\0';
    if (PrvHttpHeaderComplete(http->header, http->headerLength)) return SVC_OK;
  }
}

uint32_t LclHttpResponse(_tagSYSHTTP* http) {
  uint32_t status = LclHttpLoadResponse(http);
  if (status != SVC_OK) {
    FreeBuffers(http);
    return status;
  }
  uint32_t length = 0;
  if (PrvHttpParseHeaderNumber(http->header, "Content-Length", &length) == SVC_OK) {
    http->bodyRemaining = length;
  }
  return SVC_OK;
}

uint32_t SendPieces(_tagSYSSOCK* socket, std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) {
    uint32_t status = SvcSendText(socket, piece);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t SendRequest(_tagSYSHTTP* http, const char* method, const char* path,
                     const char* contentType, uint32_t contentLength, const char* body) {
  _tagSYSSOCK* socket = &http->socket;
  uint32_t status = SendPieces(socket, {method, " ", path, " HTTP/1.0\r\n"});
  if (status == SVC_OK) status = SendPieces(socket, {"Host: ", http->address, "\r\n"});
  if (status == SVC_OK) status = SendPieces(socket, {"User-Agent: ", http->userAgent, "\r\n"});
  if (status == SVC_OK && contentType != nullptr) {
    status = SendPieces(socket, {"Content-Type: ", contentType, "\r\n"});
  }
  if (status == SVC_OK && contentLength != 0) {
    char line[48];
    Txtsnprintf(line, sizeof line, "Content-Length: %u\r\n", contentLength);
    status = SvcSendText(socket, line);
  }
  if (status == SVC_OK) status = SvcSendText(socket, "\r\n");
  if (status == SVC_OK && body != nullptr) status = SvcSend(socket, contentLength, body);
  return status;
}

uint32_t Request(_tagSYSHTTP* http, const char* method, const char* path, const char* contentType,
                 uint32_t contentLength, const char* body) {
  if (method == nullptr || method[0] == '\0' || path == nullptr || HasLineBreak(method) ||
      HasLineBreak(path) || HasLineBreak(contentType)) {
    return SVC_BAD_ARGUMENT;
  }
  if (body != nullptr ? std::strlen(body) != contentLength : contentLength != 0) {
    return SVC_BAD_ARGUMENT;
  }
  FreeBuffers(http);
  if (http->connected == 0) return SVC_CONNECTION_DEAD;
  uint32_t status = SendRequest(http, method, path, contentType, contentLength, body);
  if (status != SVC_OK) return status;
  return LclHttpResponse(http);
}

uint32_t ResponseCode(const _tagSYSHTTP* http, uint32_t* code) {
  if (http->headerCapacity == 0) return SVC_BAD_ARGUMENT;
  return PrvHttpParseResponseCode(http->header, code);
}

uint32_t LclHttpRequestWithRetries(_tagSYSHTTP* http, const char* method, const char* path,
                                   const char* contentType, uint32_t contentLength,
                                   const char* body) {
  uint32_t status = SVC_OK;
  for (uint32_t attempt = 0; attempt < PRV_HTTP_ATTEMPTS; ++attempt) {
    if (attempt != 0) {
      SUP_IGNORE_STATUS(SvcDelay(RetryPause()));
      SUP_IGNORE_STATUS(Connect(http, nullptr));
    }
    uint32_t code = 0;
    status = Request(http, method, path, contentType, contentLength, body);
    if (status == SVC_OK) status = ResponseCode(http, &code);
    if (status == SVC_OK && code != kGatewayTimeout) return SVC_OK;
  }
  return status;
}

// Body bytes by the Content-Length, asked of the socket in chunks so that memory follows
// what has arrived, not what the server announced.
uint32_t LoadCounted(_tagSYSHTTP* http) {
  if (http->bodyLength + http->bodyRemaining >= PRV_HTTP_BODY_LIMIT) return SVC_REPLY_TOO_LONG;
  while (http->bodyRemaining != 0) {
    uint32_t count =
        http->bodyRemaining < kBodyChunk ? static_cast<uint32_t>(http->bodyRemaining) : kBodyChunk;
    uint32_t status = Reserve(&http->body, &http->bodyCapacity,
                              static_cast<uint64_t>(http->bodyLength) + count, PRV_HTTP_BODY_LIMIT);
    if (status == SVC_OK) status = SvcRecv(&http->socket, count, http->body + http->bodyLength);
    if (status != SVC_OK) return status;
    http->bodyLength += count;
    http->bodyRemaining -= count;
    http->body[http->bodyLength] = '\0';
  }
  return SVC_OK;
}

// Without a Content-Length the body ends with the connection.
uint32_t LoadToClose(_tagSYSHTTP* http) {
  for (;;) {
    char byte = 0;
    uint32_t status = SvcRecv(&http->socket, 1, &byte);
    if (status == SVC_PEER_CLOSED) return SVC_OK;
    if (status == SVC_OK) {
      status =
          Reserve(&http->body, &http->bodyCapacity, http->bodyLength + 1ull, PRV_HTTP_BODY_LIMIT);
    }
    if (status != SVC_OK) return status;
    http->body[http->bodyLength++] = byte;
    http->body[http->bodyLength] = '\0';
  }
}

uint32_t LoadBody(_tagSYSHTTP* http) {
  if (http->headerCapacity == 0 || http->connected == 0) return SVC_BAD_ARGUMENT;
  const char* value = nullptr;
  size_t length = 0;
  if (FindValue(http->header, "Transfer-Encoding", &value, &length)) return SVC_NOT_SUPPORTED;
  SUP_IGNORE_STATUS(SvcReleaseMemory(http->body));
  http->body = nullptr;
  http->bodyCapacity = 0;
  http->bodyLength = 0;
  uint32_t status = Reserve(&http->body, &http->bodyCapacity, 0, PRV_HTTP_BODY_LIMIT);
  if (status != SVC_OK) return status;
  http->body[0] = '\0';
  status = http->bodyRemaining != PRV_HTTP_LENGTH_UNKNOWN ? LoadCounted(http) : LoadToClose(http);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(http->body));
    http->body = nullptr;
    http->bodyCapacity = 0;
    http->bodyLength = 0;
  }
  return status;
}

// Runs `operation` on the pinned context; the first failure to pin is the result.
template <typename Operation>
uint32_t With(SVC_HANDLE context, Operation operation) {
  Pinned http(context);
  if (http.status() != SVC_OK) return http.status();
  return operation(http.get());
}

}  // namespace

bool PrvHttpHeaderComplete(const char* text, uint32_t length) {
  return length >= 4 && std::memcmp(text + length - 4, "\r\n\r\n", 4) == 0;
}

uint32_t PrvHttpParseResponseCode(const char* header, uint32_t* code) {
  if (code == nullptr) return SVC_BAD_ARGUMENT;
  *code = 0;
  if (header == nullptr) return SVC_HTTP_MISSING;
  Line line = LineAt(header);
  if (line.end - line.begin < 4 || std::memcmp(line.begin, "HTTP", 4) != 0) {
    return SVC_HTTP_MISSING;
  }
  const char* p = line.begin + 4;
  while (p < line.end && !IsBlank(*p)) ++p;
  while (p < line.end && IsBlank(*p)) ++p;
  if (line.end - p < 3 || !IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) {
    return SVC_HTTP_MISSING;
  }
  if (p + 3 < line.end && !IsBlank(p[3])) return SVC_HTTP_MISSING;
  uint32_t value = static_cast<uint32_t>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  if (value < 100) return SVC_HTTP_MISSING;
  *code = value;
  return SVC_OK;
}

uint32_t PrvHttpParseHeaderValue(const char* header, const char* name, uint32_t size, char* value) {
  if (value == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  value[0] = '\0';
  if (BadName(name)) return SVC_BAD_ARGUMENT;
  if (header == nullptr) return SVC_HTTP_MISSING;
  const char* found = nullptr;
  size_t length = 0;
  if (!FindValue(header, name, &found, &length) || length == 0) return SVC_HTTP_MISSING;
  CopyCut(found, length, size, value);
  return SVC_OK;
}

uint32_t PrvHttpParseHeaderNumber(const char* header, const char* name, uint32_t* number) {
  if (number == nullptr) return SVC_BAD_ARGUMENT;
  *number = 0;
  if (BadName(name)) return SVC_BAD_ARGUMENT;
  if (header == nullptr) return SVC_HTTP_MISSING;
  const char* found = nullptr;
  size_t length = 0;
  if (!FindValue(header, name, &found, &length)) return SVC_HTTP_MISSING;
  if (length == 0 || length >= PRV_HTTP_NUMBER_BYTES) return SVC_HTTP_MISSING;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!IsDigit(found[i])) return SVC_HTTP_MISSING;
    value = value * 10 + static_cast<uint64_t>(found[i] - '0');
    if (value > UINT32_MAX) return SVC_HTTP_MISSING;
  }
  *number = static_cast<uint32_t>(value);
  return SVC_OK;
}

uint32_t SvcHttpAllocateContext(SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  *context = 0;
  void* object = nullptr;
  SVC_HANDLE handle = 0;
  uint32_t status =
      SvcAllocateHandle(HANDLE_TYPE_HTTP, sizeof(_tagSYSHTTP), kContextTag, &handle, &object);
  if (status != SVC_OK) return status;
  auto* http = static_cast<_tagSYSHTTP*>(object);
  *http = _tagSYSHTTP{};
  http->bodyRemaining = PRV_HTTP_LENGTH_UNKNOWN;
  Utf8ncpy(http->userAgent, "$product$", sizeof http->userAgent);
  status = SvcExpandString(sizeof http->userAgent, http->userAgent);
  if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_HTTP, handle);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_HTTP, handle));
    return status;
  }
  *context = handle;
  return SVC_OK;
}

uint32_t SvcHttpAllocateContextEx(const char* address, SVC_HANDLE* context) {
  uint32_t status = SvcHttpAllocateContext(context);
  if (status != SVC_OK) return status;
  status = SvcHttpConnect(*context, address == nullptr ? "" : address);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcHttpReleaseContext(*context));
    *context = 0;
  }
  return status;
}

uint32_t SvcHttpReleaseContext(SVC_HANDLE context) {
  void* object = nullptr;
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_HTTP, context, &object);
  if (status != SVC_OK) return status;
  auto* http = static_cast<_tagSYSHTTP*>(object);
  FreeBuffers(http);
  ReleaseConnection(http);
  return SvcReleaseHandle(HANDLE_TYPE_HTTP, context);
}

uint32_t SvcHttpConnect(SVC_HANDLE context, const char* address) {
  return With(context, [address](_tagSYSHTTP* http) { return Connect(http, address); });
}

uint32_t SvcHttpRequest(SVC_HANDLE context, const char* method, const char* path,
                        const char* contentType, uint32_t contentLength, const char* body) {
  return With(context, [&](_tagSYSHTTP* http) {
    return Request(http, method, path, contentType, contentLength, body);
  });
}

uint32_t SvcHttpGet(SVC_HANDLE context, const char* path) {
  return With(context, [path](_tagSYSHTTP* http) {
    return LclHttpRequestWithRetries(http, "GET", path, nullptr, 0, nullptr);
  });
}

uint32_t SvcHttpPost(SVC_HANDLE context, const char* path, uint32_t contentLength,
                     const char* body) {
  return With(context, [&](_tagSYSHTTP* http) {
    return LclHttpRequestWithRetries(http, "POST", path, kPostType, contentLength, body);
  });
}

uint32_t SvcHttpGetResponseCode(SVC_HANDLE context, uint32_t* code) {
  if (code == nullptr) return SVC_BAD_ARGUMENT;
  *code = 0;
  return With(context, [code](_tagSYSHTTP* http) { return ResponseCode(http, code); });
}

uint32_t SvcHttpGetHeaderTokenNumber(SVC_HANDLE context, const char* name, uint32_t* number) {
  if (number == nullptr) return SVC_BAD_ARGUMENT;
  *number = 0;
  return With(context, [name, number](_tagSYSHTTP* http) {
    if (http->headerCapacity == 0) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    return PrvHttpParseHeaderNumber(http->header, name, number);
  });
}

uint32_t SvcHttpGetHeaderTokenString(SVC_HANDLE context, const char* name, uint32_t size,
                                     char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  return With(context, [name, size, text](_tagSYSHTTP* http) {
    if (http->headerCapacity == 0) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    return PrvHttpParseHeaderValue(http->header, name, size, text);
  });
}

uint32_t SvcHttpGetRedirectUrl(SVC_HANDLE context, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  text[0] = '\0';
  return With(context, [size, text](_tagSYSHTTP* http) {
    uint32_t code = 0;
    uint32_t status = ResponseCode(http, &code);
    if (status != SVC_OK) return status;
    if (code < 300 || code >= 400) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    return PrvHttpParseHeaderValue(http->header, "Location", size, text);
  });
}

uint32_t SvcHttpReadBody(SVC_HANDLE context, uint32_t count, void* buffer) {
  if (buffer == nullptr && count != 0) return SVC_BAD_ARGUMENT;
  return With(context, [count, buffer](_tagSYSHTTP* http) {
    if (http->connected == 0) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    if (http->bodyRemaining != PRV_HTTP_LENGTH_UNKNOWN && count > http->bodyRemaining) {
      return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    }
    if (count == 0) return static_cast<uint32_t>(SVC_OK);
    uint32_t status = SvcRecv(&http->socket, count, buffer);
    if (status == SVC_OK && http->bodyRemaining != PRV_HTTP_LENGTH_UNKNOWN) {
      http->bodyRemaining -= count;
    }
    return status;
  });
}

uint32_t SvcHttpLoadResponseBody(SVC_HANDLE context) {
  return With(context, [](_tagSYSHTTP* http) { return LoadBody(http); });
}

uint32_t SvcHttpGetResponseBuffer(SVC_HANDLE context, uint32_t which, const char** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  *buffer = nullptr;
  return With(context, [which, buffer](_tagSYSHTTP* http) {
    const char* found = nullptr;
    if (which == HTTP_BUFFER_BODY && http->bodyCapacity != 0) found = http->body;
    if (which == HTTP_BUFFER_HEADER && http->headerCapacity != 0) found = http->header;
    if (found == nullptr) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    *buffer = found;
    return static_cast<uint32_t>(SVC_OK);
  });
}

uint32_t SvcHttpLogResponse(TRACE_MESSAGE traceClass, SVC_HANDLE context, const char* text) {
  if (SvcIsMessageEnabled(traceClass) == 0) return SVC_OK;
  return With(context, [traceClass, text](_tagSYSHTTP* http) {
    if (http->headerCapacity == 0) return static_cast<uint32_t>(SVC_BAD_ARGUMENT);
    MsgLock(traceClass);
    MsgLocked(traceClass, "%s", text != nullptr ? text : "");
    MsgLocked(traceClass | TRACE_CONTINUATION, "\n%s", http->header);
    MsgUnlock(traceClass);
    return static_cast<uint32_t>(SVC_OK);
  });
}
