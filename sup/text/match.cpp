// Wildcard matching of names against ";"-separated pattern lists (SvcCheckMatch), in the
// three modes of sup/sysmgr.h.
#include <cstdint>
#include <cstring>

#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"

namespace {

constexpr size_t kMatchItemBytes = 256;
constexpr size_t kMatchNameBytes = 258;

struct MatchRules {
  char escape;
  bool noCase;
  bool dotMode;
  bool shortNames;  // a name gets ".", an item ".*", when it has no "."
};

MatchRules RulesOf(uint32_t mode) {
  if (mode == MATCH_MODE_SHORT_NAME) return {'/', true, true, true};
  if (mode == MATCH_MODE_NO_CASE) return {'/', true, true, false};
  return {'\\', false, false, false};
}

// One item against the name. In dot mode "*" never runs across a "." of the name: at one,
// matching goes on after the pattern character that follows the "*" and after the ".", and
// "?" matches nothing at a "." or at the end. Positions that failed once are remembered, so
// no pattern takes more than item x name steps.
class ItemMatcher {
 public:
  ItemMatcher(const MatchRules& rules, const char* item, size_t itemLength, const char* name,
              size_t nameLength)
      : rules_(rules), item_(item), itemLength_(itemLength), name_(name), nameLength_(nameLength) {
    size_t states = (itemLength_ + 1) * (nameLength_ + 1);
    std::memset(failed_, 0, (states + 63) / 64 * sizeof failed_[0]);
  }

  bool Matches() { return Match(0, 0); }

 private:
  bool Match(size_t p, size_t n) {
    size_t state = p * (nameLength_ + 1) + n;
    uint64_t bit = uint64_t{1} << (state % 64);
    if ((failed_[state / 64] & bit) != 0) return false;
    if (MatchFrom(p, n)) return true;
    failed_[state / 64] |= bit;
    return false;
  }

  bool MatchFrom(size_t p, size_t n) {
    while (p < itemLength_) {
      char c = item_[p];
      if (c == '*') return MatchStar(p + 1, n);
      if (c == '?') {
        if (!MatchOne(&n)) return false;
        ++p;
        continue;
      }
      if (c == '[') {
        if (n == nameLength_ || !MatchSet(&p, static_cast<unsigned char>(name_[n]))) return false;
        ++n;
        continue;
      }
      if (c == rules_.escape && p + 1 < itemLength_) c = item_[++p];
      if (n == nameLength_ || name_[n] != c) return false;
      ++p;
      ++n;
    }
    return n == nameLength_;
  }

  bool MatchOne(size_t* n) {
    if (rules_.dotMode) {
      if (*n < nameLength_ && name_[*n] != '.') *n += CharacterBytes(*n);
      return true;
    }
    if (*n == nameLength_) return false;
    *n += CharacterBytes(*n);
    return true;
  }

  bool MatchStar(size_t p, size_t n) {
    for (size_t s = n;; ++s) {
      if (Match(p, s)) return true;
      if (s == nameLength_) return false;
      if (rules_.dotMode && name_[s] == '.') return p < itemLength_ && Match(p + 1, s + 1);
    }
  }

  // The set at *p ("[" to "]", ranges, "^" or "!" first to negate); *p moves past it. False
  // when the character is not in it or the set is not closed.
  bool MatchSet(size_t* p, unsigned char c) {
    size_t q = *p + 1;
    bool negate = q < itemLength_ && (item_[q] == '^' || item_[q] == '!');
    if (negate) ++q;
    bool found = false;
    while (q < itemLength_ && item_[q] != ']') {
      unsigned char low = Literal(&q);
      unsigned char high = low;
      if (q + 1 < itemLength_ && item_[q] == '-' && item_[q + 1] != ']') {
        ++q;
        high = Literal(&q);
      }
      found = found || (c >= low && c <= high);
    }
    if (q >= itemLength_) return false;
    *p = q + 1;
    return found != negate;
  }

  unsigned char Literal(size_t* q) {
    if (item_[*q] == rules_.escape && *q + 1 < itemLength_) ++*q;
    return static_cast<unsigned char>(item_[(*q)++]);
  }

  size_t CharacterBytes(size_t n) const {
    size_t bytes = Utf8chrsize(name_ + n);
    return n + bytes > nameLength_ ? nameLength_ - n : bytes;
  }

  const MatchRules& rules_;
  const char* item_;
  size_t itemLength_;
  const char* name_;
  size_t nameLength_;
  // Items grow by ".*" and names by "." in the short-name mode.
  uint64_t failed_[((kMatchItemBytes + 3) * (kMatchNameBytes + 2) + 63) / 64];
};

bool MatchItem(const MatchRules& rules, char* item, size_t length, const char* name,
               size_t nameLength) {
  if (rules.shortNames && std::memchr(item, '.', length) == nullptr) {
    item[length++] = '.';
    item[length++] = '*';
  }
  item[length] = 0;
  if (rules.noCase) Utf8upr(item);
  return ItemMatcher(rules, item, length, name, nameLength).Matches();
}

uint32_t MatchList(const MatchRules& rules, const char* patterns, const char* name) {
  char prepared[kMatchNameBytes + 2];
  Utf8ncpy(prepared, name, kMatchNameBytes + 1);
  if (rules.noCase) Utf8upr(prepared);
  size_t nameLength = std::strlen(prepared);
  if (rules.shortNames && std::strchr(prepared, '.') == nullptr) prepared[nameLength++] = '.';
  prepared[nameLength] = 0;
  // Splitting drops an escape and keeps the character after it, a ";" included.
  char item[kMatchItemBytes + 3];
  size_t length = 0;
  for (const char* p = patterns;; ++p) {
    char c = *p;
    if (c == rules.escape) {
      c = *++p;
      if (c == 0) break;
    } else if (c == ';' || c == 0) {
      if (MatchItem(rules, item, length, prepared, nameLength)) return SVC_OK;
      if (c == 0) return SVC_NO_MATCH;
      length = 0;
      continue;
    }
    if (length < kMatchItemBytes) item[length++] = c;
  }
  return MatchItem(rules, item, length, prepared, nameLength) ? SVC_OK : SVC_NO_MATCH;
}

}  // namespace

uint32_t SvcCheckMatch(uint32_t mode, const char* patterns, const char* name) {
  if (patterns == nullptr || name == nullptr) return SVC_NO_MATCH;
  MatchRules rules = RulesOf(mode);
  int same = rules.noCase ? Utf8icmp(patterns, name) : std::strcmp(patterns, name);
  if (same == 0) return SVC_OK;
  return MatchList(rules, patterns, name);
}
