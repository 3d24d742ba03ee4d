// The class layer's text: UTF-8 storage with lazily computed sizes, the UTF-16 copy for the
// platform boundary, cutting, searching and replacing by characters, base64 and number texts.
#include "sup++/kstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "sup++/kcriticalsection.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/kglobalbase.h"
#include "sup++/kqword.h"
#include "sup/convert.h"
#include "sup/format.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/utf16.h"
#include "sup/utf8.h"

namespace KB {

namespace {

constexpr char kUtf16CacheTag[] = "Utf16 KString cache";
constexpr uint32_t kNotComputed = 0xFFFFFFFFu;
constexpr unsigned int kFormatBufferBytes = 128;
constexpr unsigned int kExpandRoom = 128;

// Until the global object exists (and again after it is gone) a lock of this unit guards the
// UTF-16 copies in its place; only the starting thread runs then. Constant-initialised and
// trivially destroyed, so it is safe at any point of the process's life.
constinit std::mutex g_earlyUtf16Lock;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// The global object's shared lock guards building and dropping the UTF-16 copies of all
// strings, so that two threads asking one string for its UTF-16 form share one copy.
class Utf16CacheLock {
 public:
  Utf16CacheLock() {
    KGlobal* global = SvcGetGlobal();
    if (global != nullptr) {
      m_shared.emplace(global->GetCriticalSection(), "KCritSecScopeLock");
    } else {
      m_early = std::unique_lock<std::mutex>(g_earlyUtf16Lock);
    }
  }
  Utf16CacheLock(Utf16CacheLock const&) = delete;
  Utf16CacheLock& operator=(Utf16CacheLock const&) = delete;

 private:
  std::optional<KCritSecScopeLock> m_shared;
  std::unique_lock<std::mutex> m_early;
};

unsigned char FoldAscii(unsigned char c) {
  return static_cast<unsigned char>(Utf8tolower(c));
}

bool SameByte(unsigned char a, unsigned char b, bool caseSensitive) {
  return caseSensitive ? a == b : FoldAscii(a) == FoldAscii(b);
}

char const* Search(char const* text, char const* pattern, bool caseSensitive) {
  return caseSensitive ? Utf8str(text, pattern) : Utf8istr(text, pattern);
}

char const* OrEmpty(char const* text) {
  return text != nullptr ? text : "";
}

char const* OrEmpty(unsigned char const* text) {
  return text != nullptr ? reinterpret_cast<char const*>(text) : "";
}

}  // namespace

// ---- construction and assignment ----

KString::KString() {
  Construct(nullptr);
}

KString::KString(char const* text) {
  Construct(reinterpret_cast<unsigned char const*>(text));
}

KString::KString(unsigned char const* text) {
  Construct(text);
}

KString::KString(std::string const& text) {
  Construct(reinterpret_cast<unsigned char const*>(text.c_str()));
}

KString::KString(unsigned short const* text) {
  Construct(nullptr);
  if (text == nullptr) return;
  // Seven bytes per character cover any character the converter writes. The string's own storage is
  // the conversion buffer, so long texts never land on the stack.
  uint32_t room = Utf16len(text) * 7 + 7;
  resize(room);
  Utf16ToUtf8(reinterpret_cast<char*>(data()), text, room);
  resize(std::strlen(Text()));
  NonconstPostprocess();
}

KString::KString(KString const& other) : std::basic_string<unsigned char>() {
  Construct(nullptr);
  Copy(other);
}

void KString::Construct(unsigned char const* text) {
  m_utf16Valid = false;
  m_utf16 = nullptr;
  m_byteSize = kNotComputed;
  m_length = kNotComputed;
  if (text != nullptr) operator=(text);
  NonconstPostprocess();
}

KString::~KString() {
  if (m_utf16 != nullptr) SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(m_utf16));
}

void KString::Copy(KString const& other) {
  if (&other == this) return;
  std::basic_string<unsigned char>::operator=(other);
  m_byteSize = other.m_byteSize.load(std::memory_order_relaxed);
  m_length = other.m_length.load(std::memory_order_relaxed);
  if (m_utf16 != nullptr) {
    SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(m_utf16));
    m_utf16 = nullptr;
  }
  m_utf16Valid = false;
  uint32_t status = SVC_OK;
  {
    // The other string may be building its UTF-16 copy on another thread right now.
    Utf16CacheLock guard;
    if (!other.m_utf16Valid) return;
    void* copy = nullptr;
    status = SvcDuplicateMemory(other.m_utf16, &copy);
    m_utf16 = static_cast<unsigned short*>(copy);
    m_utf16Valid = status == SVC_OK;
  }
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "Copy");
}

KString& KString::operator=(KString const& other) {
  Copy(other);
  return *this;
}

KString& KString::operator=(unsigned char const* text) {
  NonconstPreprocess();
  m_utf16Valid = false;
  if (text != nullptr) assign(text);
  NonconstPostprocess();
  return *this;
}

KString& KString::operator=(char const* text) {
  return operator=(reinterpret_cast<unsigned char const*>(text));
}

// ---- conversions and caches ----

char const* KString::Text() const {
  return reinterpret_cast<char const*>(c_str());
}

uint32_t KString::TextBytes() const {
  return static_cast<uint32_t>(std::strlen(Text()));
}

void KString::Normalise() {
  resize(TextBytes());
}

KString::operator unsigned char const*() const {
  return c_str();
}

KString::operator char const*() const {
  return Text();
}

KString::operator void const*() const {
  return c_str();
}

KString::operator unsigned short const*() const {
  return CreateCachedUtf16String();
}

unsigned short const* KString::CreateCachedUtf16String() const {
  uint32_t status = SVC_OK;
  {
    Utf16CacheLock guard;
    if (m_utf16Valid) return m_utf16;
    // Two UTF-16 units per character and a terminator hold any text the converter accepts;
    // converting straight into the cache block needs no temporary buffer.
    uint32_t units = GetLength() * 2 + 2;
    void* block = m_utf16;
    status = Rel_SvcResizeMemory(units * sizeof(unsigned short), 0, kUtf16CacheTag, &block);
    if (status == SVC_OK) {
      m_utf16 = static_cast<unsigned short*>(block);
      Utf8ToUtf16(m_utf16, Text(), units);
      m_utf16Valid = true;
      return m_utf16;
    }
  }
  KB_RAISE(TRACE_CRITICAL, status, "CreateCachedUtf16String");
}

void KString::DeleteCachedUtf16String() {
  if (m_utf16 == nullptr) return;
  Utf16CacheLock guard;
  m_utf16Valid = false;
  SUP_IGNORE_STATUS(Rel_SvcReleaseMemory(m_utf16));
  m_utf16 = nullptr;
}

void KString::NonconstPreprocess() {
  DeleteCachedUtf16String();
}

void KString::NonconstPostprocess() {
  m_byteSize.store(kNotComputed, std::memory_order_relaxed);
  m_length.store(kNotComputed, std::memory_order_relaxed);
}

unsigned int KString::GetLength() const {
  uint32_t length = m_length.load(std::memory_order_relaxed);
  if (length != kNotComputed) return length;
  length = IsEmpty() ? 0 : Utf8len(Text());
  m_length.store(length, std::memory_order_relaxed);
  return length;
}

unsigned int KString::GetByteSize() const {
  uint32_t size = m_byteSize.load(std::memory_order_relaxed);
  if (size != kNotComputed) return size;
  size = Utf8bytesz(Text());
  m_byteSize.store(size, std::memory_order_relaxed);
  return size;
}

bool KString::IsEmpty() const {
  return *c_str() == 0;
}

// ---- comparison and search ----

int KString::Compare(unsigned char const* text, bool caseSensitive, unsigned int count) const {
  char const* other = OrEmpty(text);
  return caseSensitive ? Utf8ncmp(Text(), other, count) : Utf8incmp(Text(), other, count);
}

int KString::Compare(char const* text, bool caseSensitive, unsigned int count) const {
  return Compare(reinterpret_cast<unsigned char const*>(text), caseSensitive, count);
}

int KString::Compare(KString const& text, bool caseSensitive, unsigned int count) const {
  return Compare(text.c_str(), caseSensitive, count);
}

bool KString::operator==(unsigned char const* text) const {
  return Utf8cmp(Text(), OrEmpty(text)) == 0;
}

bool KString::operator==(char const* text) const {
  return operator==(reinterpret_cast<unsigned char const*>(text));
}

bool KString::operator==(KString const& text) const {
  return operator==(text.c_str());
}

bool KString::operator!=(unsigned char const* text) const {
  return !operator==(text);
}

bool KString::operator!=(KString const& text) const {
  return !operator==(text.c_str());
}

unsigned int KString::ConvertCharacterOffsetToByteOffset(unsigned int n) const {
  if (IsEmpty() || n >= TextBytes()) return NOT_FOUND;
  char const* start = Text();
  char const* p = start;
  for (unsigned int i = 0; i < n; ++i) {
    if (*p == 0) return NOT_FOUND;
    p = Utf8next(p);
  }
  return static_cast<unsigned int>(p - start);
}

unsigned int KString::ConvertCharacterPointerToCharacterOffset(unsigned char const* p) const {
  auto target = reinterpret_cast<uintptr_t>(p);
  char const* q = Text();
  unsigned int count = 0;
  while (reinterpret_cast<uintptr_t>(q) != target) {
    // Past the end, or a pointer into the middle of a character.
    if (*q == 0 || reinterpret_cast<uintptr_t>(q) > target) return NOT_FOUND;
    q = Utf8next(q);
    ++count;
  }
  return count;
}

unsigned int KString::Find(unsigned char ch, unsigned int start, bool caseSensitive) const {
  unsigned int offset = ConvertCharacterOffsetToByteOffset(start);
  if (offset == NOT_FOUND) return NOT_FOUND;
  unsigned int position = start;
  for (char const* p = Text() + offset; *p != 0; p = Utf8next(p), ++position) {
    if (Utf8chrsize(p) != 1) continue;
    if (SameByte(static_cast<unsigned char>(*p), ch, caseSensitive)) return position;
  }
  return NOT_FOUND;
}

unsigned int KString::Find(unsigned char const* text, unsigned int start,
                           bool caseSensitive) const {
  unsigned int offset = ConvertCharacterOffsetToByteOffset(start);
  if (offset == NOT_FOUND) return NOT_FOUND;
  char const* match = Search(Text() + offset, OrEmpty(text), caseSensitive);
  if (match == nullptr) return NOT_FOUND;
  return ConvertCharacterPointerToCharacterOffset(reinterpret_cast<unsigned char const*>(match));
}

unsigned int KString::Find(KString const& text, unsigned int start, bool caseSensitive) const {
  return Find(text.c_str(), start, caseSensitive);
}

unsigned char const& KString::At(unsigned int n) const {
  unsigned int offset = ConvertCharacterOffsetToByteOffset(n);
  if (offset == NOT_FOUND) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "At");
  return c_str()[offset];
}

unsigned char const& KString::operator[](unsigned int i) const {
  return c_str()[i];
}

unsigned char const& KString::operator[](int i) const {
  return c_str()[i];
}

unsigned char& KString::operator[](int i) {
  NonconstPreprocess();
  return data()[i];
}

// ---- building ----

unsigned int KString::Cat(unsigned char const* text, unsigned int n) {
  NonconstPreprocess();
  Normalise();
  unsigned int appended = 0;
  char const* p = OrEmpty(text);
  while (appended < n && *p != 0) {
    char const* next = Utf8next(p);
    append(reinterpret_cast<unsigned char const*>(p), static_cast<size_t>(next - p));
    p = next;
    ++appended;
  }
  NonconstPostprocess();
  return appended;
}

KString& KString::operator+=(unsigned char const* text) {
  NonconstPreprocess();
  Normalise();
  append(reinterpret_cast<unsigned char const*>(OrEmpty(text)));
  NonconstPostprocess();
  return *this;
}

KString& KString::operator+=(char const* text) {
  return operator+=(reinterpret_cast<unsigned char const*>(text));
}

KString& KString::operator+=(KString const& text) {
  // Appending a string to itself must read the text before it grows.
  if (&text == this) return operator+=(KString(text));
  return operator+=(text.c_str());
}

KString KString::operator+(unsigned char const* text) const {
  KString result(*this);
  result += text;
  return result;
}

KString KString::operator+(char const* text) const {
  return operator+(reinterpret_cast<unsigned char const*>(text));
}

KString KString::operator+(KString const& text) const {
  return operator+(text.c_str());
}

KString& KString::Format(char const* format, ...) {
  NonconstPreprocess();
  // The arguments may point into this string, so the output goes to a buffer of its own.
  std::string buffer(kFormatBufferBytes, '\0');
  va_list args;
  va_start(args, format);
  uint32_t needed = Txtvsnprintf(buffer.data(), kFormatBufferBytes, OrEmpty(format), args);
  va_end(args);
  if (needed > kFormatBufferBytes) {
    buffer.resize(kFormatBufferBytes + needed);
    va_start(args, format);
    Txtvsnprintf(buffer.data(), static_cast<uint32_t>(buffer.size()), OrEmpty(format), args);
    va_end(args);
  }
  assign(reinterpret_cast<unsigned char const*>(buffer.c_str()));
  NonconstPostprocess();
  return *this;
}

void KString::Expand(unsigned int size) {
  NonconstPreprocess();
  unsigned int bytes = GetByteSize();
  unsigned int room = size == 0 ? bytes + kExpandRoom : std::max(size, bytes);
  std::string buffer(room, '\0');
  std::memcpy(buffer.data(), Text(), bytes);
  SUP_IGNORE_STATUS(SvcExpandString(room, buffer.data()));
  assign(reinterpret_cast<unsigned char const*>(buffer.c_str()));
  NonconstPostprocess();
}

// ---- cutting and trimming ----

KString KString::Slice(unsigned int offset, unsigned int bytes) const {
  KString result;
  result.assign(c_str() + offset, bytes);
  result.NonconstPostprocess();
  return result;
}

KString KString::Left(unsigned int n) const {
  if (n >= GetLength()) return *this;
  if (n == 0) return KString();
  return Slice(0, ConvertCharacterOffsetToByteOffset(n));
}

KString KString::Right(unsigned int n) const {
  if (IsEmpty() || n == 0) return KString();
  unsigned int length = GetLength();
  if (n >= length) return *this;
  unsigned int offset = ConvertCharacterOffsetToByteOffset(length - n);
  return Slice(offset, TextBytes() - offset);
}

KString KString::Mid(unsigned int start, unsigned int count) const {
  unsigned int offset = ConvertCharacterOffsetToByteOffset(start);
  if (offset == NOT_FOUND) return KString();
  uint64_t end = static_cast<uint64_t>(start) + count;
  if (count == NOT_FOUND || end >= GetLength()) return Slice(offset, TextBytes() - offset);
  unsigned int endOffset = ConvertCharacterOffsetToByteOffset(static_cast<unsigned int>(end));
  return Slice(offset, endOffset - offset);
}

void KString::Truncate(unsigned int n) {
  NonconstPreprocess();
  if (n < GetLength()) resize(ConvertCharacterOffsetToByteOffset(n));
  NonconstPostprocess();
}

void KString::TrimRight(unsigned int n) {
  unsigned int length = GetLength();
  if (n > length) return;
  Truncate(length - n);
}

void KString::TrimRight(unsigned char ch) {
  NonconstPreprocess();
  Normalise();
  size_t end = size();
  while (end > 0 && c_str()[end - 1] == ch) --end;
  resize(end);
  NonconstPostprocess();
}

void KString::TrimRight(char ch) {
  TrimRight(static_cast<unsigned char>(ch));
}

void KString::TrimLeft(unsigned char ch) {
  NonconstPreprocess();
  Normalise();
  size_t start = 0;
  while (start < size() && c_str()[start] == ch) ++start;
  erase(0, start);
  NonconstPostprocess();
}

void KString::TrimLeft(char ch) {
  TrimLeft(static_cast<unsigned char>(ch));
}

void KString::TrimWhiteSpacesRight() {
  unsigned int before;
  do {
    before = GetLength();
    TrimRight(' ');
    TrimRight('\t');
  } while (GetLength() != before);
}

void KString::TrimWhiteSpacesLeft() {
  unsigned int before;
  do {
    before = GetLength();
    TrimLeft(' ');
    TrimLeft('\t');
  } while (GetLength() != before);
}

void KString::TrimWhiteSpaces() {
  TrimWhiteSpacesLeft();
  TrimWhiteSpacesRight();
}

void KString::Empty() {
  NonconstPreprocess();
  clear();
  NonconstPostprocess();
}

void KString::MakeLower() {
  NonconstPreprocess();
  Normalise();
  Utf8lwr(reinterpret_cast<char*>(data()));
  NonconstPostprocess();
}

// ---- splitting and replacing ----

std::pair<KString, KString> KString::Split(unsigned char separator1, unsigned char separator2,
                                           bool caseSensitive, bool escape) const {
  if (IsEmpty()) return {KString(), KString()};
  unsigned int i = 0;
  bool escaped = false;
  for (char const* p = Text(); *p != 0; p = Utf8next(p)) {
    auto byte = static_cast<unsigned char>(*p);
    if (escape && byte == '\\') escaped = true;
    if (SameByte(byte, separator1, caseSensitive)) {
      if (!escaped) break;
      escaped = false;
    } else if (SameByte(byte, separator2, caseSensitive)) {
      break;
    }
    ++i;
  }
  unsigned int length = GetLength();
  return {Left(i), Right(i >= length ? 0 : length - i - 1)};
}

std::pair<KString, KString> KString::Split(KString const& separator, unsigned char,
                                           bool caseSensitive) const {
  if (IsEmpty()) return {KString(), KString()};
  char const* match = Search(Text(), separator.Text(), caseSensitive);
  if (match == nullptr) return {*this, KString()};
  unsigned int o =
      ConvertCharacterPointerToCharacterOffset(reinterpret_cast<unsigned char const*>(match));
  int64_t rest = static_cast<int64_t>(GetLength()) - separator.GetLength() - o;
  return {Left(o), Right(rest > 0 ? static_cast<unsigned int>(rest) : 0)};
}

KString KString::Section(unsigned char separator, unsigned int start, unsigned int* next,
                         bool caseSensitive) const {
  unsigned int ignored = start;
  if (next == nullptr) next = &ignored;
  unsigned int p = Find(separator, start, caseSensitive);
  if (p == NOT_FOUND) {
    *next = NOT_FOUND;
    return Mid(start, NOT_FOUND);
  }
  *next += p - start + 1;
  if (*next >= GetLength()) *next = NOT_FOUND;
  return Mid(start, p - start);
}

std::vector<KString> KString::SectionVector(unsigned char separator, bool caseSensitive) const {
  std::vector<KString> sections;
  unsigned int next = 0;
  do {
    sections.push_back(Section(separator, next, &next, caseSensitive));
  } while (next != NOT_FOUND);
  return sections;
}

unsigned int KString::Replace(unsigned char const* from, unsigned char const* to,
                              unsigned int start, unsigned int maxCount, bool caseSensitive) {
  NonconstPreprocess();
  char const* pattern = OrEmpty(from);
  char const* replacement = OrEmpty(to);
  uint32_t fromBytes = Utf8size(pattern);
  uint32_t toBytes = Utf8size(replacement);
  if (IsEmpty() || fromBytes == 0) return 0;
  unsigned int offset = ConvertCharacterOffsetToByteOffset(start);
  if (offset == NOT_FOUND) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Replace");
  // The pattern or the replacement may point into this string.
  std::basic_string<unsigned char> what(reinterpret_cast<unsigned char const*>(pattern));
  std::basic_string<unsigned char> with(reinterpret_cast<unsigned char const*>(replacement));
  Normalise();
  unsigned int count = 0;
  for (;;) {
    char const* match =
        Search(Text() + offset, reinterpret_cast<char const*>(what.c_str()), caseSensitive);
    if (match == nullptr) break;
    auto at = static_cast<size_t>(match - Text());
    replace(at, fromBytes, with);
    ++count;
    if (count == maxCount) break;
    offset = static_cast<unsigned int>(at + toBytes);
  }
  NonconstPostprocess();
  return count;
}

unsigned int KString::Replace(char const* from, char const* to, unsigned int start,
                              unsigned int maxCount, bool caseSensitive) {
  return Replace(reinterpret_cast<unsigned char const*>(from),
                 reinterpret_cast<unsigned char const*>(to), start, maxCount, caseSensitive);
}

unsigned int KString::Replace(KString const& from, KString const& to, unsigned int start,
                              unsigned int maxCount, bool caseSensitive) {
  return Replace(from.c_str(), to.c_str(), start, maxCount, caseSensitive);
}

unsigned int KString::Replace(unsigned char from, unsigned char to, unsigned int, unsigned int,
                              bool caseSensitive) {
  NonconstPreprocess();
  if (IsEmpty()) return 0;
  Normalise();
  unsigned int count = 0;
  for (char* p = reinterpret_cast<char*>(data()); *p != 0; p = Utf8next(p)) {
    if (Utf8chrsize(p) != 1) continue;
    if (!SameByte(static_cast<unsigned char>(*p), from, caseSensitive)) continue;
    *p = static_cast<char>(to);
    ++count;
  }
  NonconstPostprocess();
  return count;
}

unsigned int KString::Replace(char from, char to, unsigned int start, unsigned int maxCount,
                              bool caseSensitive) {
  return Replace(static_cast<unsigned char>(from), static_cast<unsigned char>(to), start, maxCount,
                 caseSensitive);
}

std::ostream& operator<<(std::ostream& stream, KString const& text) {
  return stream << static_cast<char const*>(text);
}

// ---- base64 ----

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned int Base64Value(unsigned char c) {
  return static_cast<unsigned int>(std::strchr(kBase64Alphabet, c) - kBase64Alphabet);
}

}  // namespace

bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string base64_encode(unsigned char const* data, unsigned int length) {
  std::string text;
  text.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
  for (unsigned int i = 0; i < length; i += 3) {
    unsigned int left = length - i;
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (left > 2) group |= data[i + 2];
    text += kBase64Alphabet[(group >> 18) & 0x3F];
    text += kBase64Alphabet[(group >> 12) & 0x3F];
    text += left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    text += left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  return text;
}

std::string base64_decode(std::string const& text) {
  std::string bytes;
  uint32_t group = 0;
  unsigned int count = 0;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (!is_base64(u)) break;
    group = (group << 6) | Base64Value(u);
    if (++count < 4) continue;
    bytes += static_cast<char>(group >> 16);
    bytes += static_cast<char>(group >> 8);
    bytes += static_cast<char>(group);
    group = 0;
    count = 0;
  }
  // A last group of 2 or 3 characters holds 1 or 2 bytes; a single character holds none.
  if (count >= 2) bytes += static_cast<char>(group >> (count == 2 ? 4 : 10));
  if (count == 3) bytes += static_cast<char>(group >> 2);
  return bytes;
}

// ---- number texts ----

namespace KUtil {

template <typename T>
KString NumberToString(T value, bool hex) {
  std::ostringstream stream;
  if (hex) stream << std::hex << "0x";
  stream << value;
  if (stream.fail()) KB_RAISE(TRACE_SUP_EXC, SVC_NOT_A_NUMBER, "NumberToString");
  return KString(stream.str());
}

template <typename T>
T StringToNumber(KString const& text, bool hex) {
  bool prefixed = text.Left(2).Compare("0x", false, KString::NOT_FOUND) == 0;
  std::istringstream stream(std::string(static_cast<char const*>(text) + (prefixed ? 2 : 0)));
  if (prefixed || hex) stream >> std::hex;
  // An unsigned read would accept "-1" and wrap it.
  stream >> std::ws;
  bool negative = stream.peek() == '-';
  unsigned long long value = 0;
  stream >> value;
  if (negative || stream.fail() || value > std::numeric_limits<T>::max()) {
    KB_RAISE(TRACE_SUP_EXC, SVC_NOT_A_NUMBER, "StringToNumber");
  }
  return static_cast<T>(value);
}

template KB_EXPORT KString NumberToString<unsigned int>(unsigned int, bool);
template KB_EXPORT KString NumberToString<unsigned long long>(unsigned long long, bool);
template KB_EXPORT KString NumberToString<bool>(bool, bool);
template KB_EXPORT KString NumberToString<unsigned short>(unsigned short, bool);
template KB_EXPORT KString NumberToString<_tagQword>(_tagQword, bool);
template KB_EXPORT unsigned int StringToNumber<unsigned int>(KString const&, bool);
template KB_EXPORT unsigned short StringToNumber<unsigned short>(KString const&, bool);

}  // namespace KUtil

}  // namespace KB
