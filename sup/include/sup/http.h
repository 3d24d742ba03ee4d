// A small HTTP/1.0 client: one context holds one connection to a web server, sends one request
// at a time and keeps the response header (and, when asked, the body) of the last response.
// Every operation takes an HTTP context handle, pins it for its duration and returns a status.
#pragma once

#include "sup/base.h"
#include "sup/trace.h"

enum : uint32_t {
  HTTP_BUFFER_BODY = 0,
  HTTP_BUFFER_HEADER = 1,
  HTTP_ADDRESS_BYTES = 512,  // stored server address and user agent, terminator included
};

// The user agent is "$product$" expanded. On failure *context is 0 and nothing remains.
SUP_STATUS SvcHttpAllocateContext(SVC_HANDLE* context);
// Allocates and connects; on failure the context is released again and *context is 0.
SUP_STATUS SvcHttpAllocateContextEx(const char* address, SVC_HANDLE* context);
SUP_STATUS SvcHttpReleaseContext(SVC_HANDLE context);
// "host:port"; null connects again to the address of the last successful connect. Up to six
// attempts one second apart; the last attempt's status. 36 for a text with CR or LF, longer
// than 511 bytes, or null with no stored address.
SUP_STATUS SvcHttpConnect(SVC_HANDLE context, const char* address);
// Sends one request and loads the response header. The body, when given, must be exactly
// contentLength bytes long; method, path and type must hold no CR or LF (36 otherwise).
SUP_STATUS SvcHttpRequest(SVC_HANDLE context, const char* method, const char* path,
                          const char* contentType, uint32_t contentLength, const char* body);
// Up to six attempts, reconnecting before each but the first, while a request fails or the
// server answers 504; a final 504 is not an error by itself.
SUP_STATUS SvcHttpGet(SVC_HANDLE context, const char* path);
// As SvcHttpGet, as "POST" with the content type "application/x-qtv".
SUP_STATUS SvcHttpPost(SVC_HANDLE context, const char* path, uint32_t contentLength,
                       const char* body);

// The loaded header: 36 when none is loaded, 190 when the asked part is missing or unreadable.
SUP_STATUS SvcHttpGetResponseCode(SVC_HANDLE context, uint32_t* code);
// Header fields are found by name at a line's start, in any case, the name given without its
// colon. The text is cut at a whole character to the size and is empty on failure.
SUP_STATUS SvcHttpGetHeaderTokenNumber(SVC_HANDLE context, const char* name, uint32_t* number);
SUP_STATUS SvcHttpGetHeaderTokenString(SVC_HANDLE context, const char* name, uint32_t size,
                                       char* text);
// The "Location" of a 3xx response; 36 for another code.
SUP_STATUS SvcHttpGetRedirectUrl(SVC_HANDLE context, uint32_t size, char* text);

// Exactly `count` body bytes into the buffer; 36 when the response's Content-Length leaves
// fewer than that.
SUP_STATUS SvcHttpReadBody(SVC_HANDLE context, uint32_t count, void* buffer);
// The rest of the body into the context's body buffer (NUL-terminated): its Content-Length
// bytes when the header gives one, else everything up to the close. 47 when the server closes
// before the Content-Length has arrived, 105 for a transfer encoding, 91 beyond 1 GiB.
SUP_STATUS SvcHttpLoadResponseBody(SVC_HANDLE context);
// HTTP_BUFFER_BODY or HTTP_BUFFER_HEADER; 36 when that buffer is not loaded or for another
// value. *buffer is null first.
SUP_STATUS SvcHttpGetResponseBuffer(SVC_HANDLE context, uint32_t which, const char** buffer);
// The text and then the whole header as continuation lines, when the class is enabled.
SUP_STATUS SvcHttpLogResponse(TRACE_MESSAGE traceClass, SVC_HANDLE context, const char* text);
