// The class layer's text: UTF-8 bytes with a lazily computed character length and byte size,
// and a UTF-16 copy built on demand for the platform boundary. Positions and counts are
// character positions unless a member says otherwise. Also the base64 coder and the
// number/text templates that the value classes and buffers build on.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sup/base.h"

namespace KB {

class KB_EXPORT KString : public std::basic_string<unsigned char> {
 public:
  // Returned by the searches and offset conversions when there is no such position; as a count
  // it means "everything".
  static constexpr unsigned int NOT_FOUND = 0xFFFFFFFFu;

  KString();
  KString(char const* text);
  KString(unsigned char const* text);
  KString(std::string const& text);
  KString(unsigned short const* text);
  KString(KString const& other);
  virtual ~KString();

  void Copy(KString const& other);
  KString& operator=(KString const& other);
  KString& operator=(unsigned char const* text);
  KString& operator=(char const* text);

  operator unsigned char const*() const;
  operator char const*() const;
  operator void const*() const;
  // Valid until the text changes or the string is destroyed.
  operator unsigned short const*() const;
  unsigned short const* CreateCachedUtf16String() const;
  void DeleteCachedUtf16String();
  // Every change of the text runs between these two: the first drops the UTF-16 copy, the
  // second forgets the computed length and byte size.
  void NonconstPreprocess();
  void NonconstPostprocess();

  unsigned int GetLength() const;
  // Bytes including the terminator: "abc" gives 4, an empty string 1.
  unsigned int GetByteSize() const;
  bool IsEmpty() const;

  // -1, 0 or 1. Case-sensitive compares count characters, the folding form counts bytes.
  int Compare(unsigned char const* text, bool caseSensitive = true,
              unsigned int count = NOT_FOUND) const;
  int Compare(char const* text, bool caseSensitive = true, unsigned int count = NOT_FOUND) const;
  int Compare(KString const& text, bool caseSensitive = true, unsigned int count = NOT_FOUND) const;
  bool operator==(unsigned char const* text) const;
  bool operator==(char const* text) const;
  bool operator==(KString const& text) const;
  bool operator!=(unsigned char const* text) const;
  bool operator!=(KString const& text) const;

  unsigned int Find(unsigned char ch, unsigned int start = 0, bool caseSensitive = true) const;
  unsigned int Find(unsigned char const* text, unsigned int start = 0,
                    bool caseSensitive = true) const;
  unsigned int Find(KString const& text, unsigned int start = 0, bool caseSensitive = true) const;
  unsigned int ConvertCharacterOffsetToByteOffset(unsigned int n) const;
  unsigned int ConvertCharacterPointerToCharacterOffset(unsigned char const* p) const;
  // First byte of character n; throws when there is no such character.
  unsigned char const& At(unsigned int n) const;
  // Byte offsets, not checked.
  unsigned char const& operator[](unsigned int i) const;
  unsigned char const& operator[](int i) const;
  unsigned char& operator[](int i);

  unsigned int Cat(unsigned char const* text, unsigned int n);
  KString& operator+=(unsigned char const* text);
  KString& operator+=(char const* text);
  KString& operator+=(KString const& text);
  KString operator+(unsigned char const* text) const;
  KString operator+(char const* text) const;
  KString operator+(KString const& text) const;
  // The system formatter's conversions, not the C library's.
  KString& Format(char const* format, ...);
  // Expands the system's macros in place, for the product's own texts only. Size 0 leaves room
  // for 128 more bytes; a smaller size than the text's own is taken as the text's size.
  void Expand(unsigned int size = 0);

  KString Left(unsigned int n) const;
  KString Right(unsigned int n) const;
  KString Mid(unsigned int start, unsigned int count = NOT_FOUND) const;
  void Truncate(unsigned int n);
  void TrimRight(unsigned int n);
  void TrimRight(unsigned char ch);
  void TrimRight(char ch);
  void TrimLeft(unsigned char ch);
  void TrimLeft(char ch);
  void TrimWhiteSpacesRight();
  void TrimWhiteSpacesLeft();
  void TrimWhiteSpaces();
  void Empty();
  void MakeLower();

  std::pair<KString, KString> Split(unsigned char separator1, unsigned char separator2 = 0,
                                    bool caseSensitive = true, bool escape = false) const;
  std::pair<KString, KString> Split(KString const& separator, unsigned char ch = 0,
                                    bool caseSensitive = true) const;
  KString Section(unsigned char separator, unsigned int start, unsigned int* next,
                  bool caseSensitive = true) const;
  std::vector<KString> SectionVector(unsigned char separator, bool caseSensitive = true) const;
  // maxCount 0 means no limit; returns the number of replacements.
  unsigned int Replace(unsigned char const* from, unsigned char const* to, unsigned int start = 0,
                       unsigned int maxCount = 0, bool caseSensitive = true);
  unsigned int Replace(char const* from, char const* to, unsigned int start = 0,
                       unsigned int maxCount = 0, bool caseSensitive = true);
  unsigned int Replace(KString const& from, KString const& to, unsigned int start = 0,
                       unsigned int maxCount = 0, bool caseSensitive = true);
  // Every one-byte character equal to from; start and maxCount are not used.
  unsigned int Replace(unsigned char from, unsigned char to, unsigned int start = 0,
                       unsigned int maxCount = 0, bool caseSensitive = true);
  unsigned int Replace(char from, char to, unsigned int start = 0, unsigned int maxCount = 0,
                       bool caseSensitive = true);

 private:
  void Construct(unsigned char const* text);
  char const* Text() const;
  // Bytes of the text up to its first zero byte.
  uint32_t TextBytes() const;
  // Drops any bytes after the first zero byte, so that appends continue the visible text.
  void Normalise();
  KString Slice(unsigned int offset, unsigned int bytes) const;

  // The UTF-16 copy: built under the process-wide cache lock by the const getter.
  mutable bool m_utf16Valid;
  mutable unsigned short* m_utf16;
  // Filled lazily by const getters, which shared strings may run on several threads.
  mutable std::atomic<uint32_t> m_byteSize;
  mutable std::atomic<uint32_t> m_length;
};

KB_EXPORT std::ostream& operator<<(std::ostream& stream, KString const& text);

KB_EXPORT bool is_base64(unsigned char c);
KB_EXPORT std::string base64_encode(unsigned char const* data, unsigned int length);
// Stops quietly at the first character outside the alphabet or at the first "=".
KB_EXPORT std::string base64_decode(std::string const& text);

namespace KUtil {

// Instantiated for unsigned int, unsigned long long, bool, unsigned short and _tagQword.
template <typename T>
KB_EXPORT KString NumberToString(T value, bool hex);
// Instantiated for unsigned int and unsigned short. A leading "0x" always reads hexadecimal.
template <typename T>
KB_EXPORT T StringToNumber(KString const& text, bool hex);

}  // namespace KUtil

}  // namespace KB
