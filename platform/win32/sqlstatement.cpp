// The SQL engine's statements: the text of one split into words, names, texts and marks, and
// matched against the forms the engine serves; anything else is a syntax error (42000).
#include <cstring>

#include "sqlengine_int.h"

namespace {

using namespace w32sim::sql;

// The default kind is the end mark, so a plain `Token{}` closes the list. The parser tests the
// current token without checking bounds and relies on that last token being there.
struct Token {
  enum Kind { kWord, kName, kText, kMark, kEnd } kind = kEnd;
  std::u16string text;  // a word as written, a name or text unquoted, a mark's character
};

// Digits may begin a word, so `2024` is one. Units above 0x7F count too, which keeps letters of
// other scripts, surrogate halves and even a no-break space inside a word. A hyphen does not
// count: a name such as `my-db` has to be quoted.
bool IsWordUnit(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'0' && unit <= u'9') || unit == u'_' || unit == u'@' || unit == u'#' ||
         unit == u'$' || unit > 0x7F;
}

bool IsSpace(char16_t unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
}

// Keeps a view of the text and a reference to the parameters, so both must outlive it. The tokens
// own copies and depend on neither.
class Lexer {
 public:
  Lexer(std::u16string_view text, bool quotedIdentifier,
        const std::vector<std::u16string>& parameters)
      : text_(text), quoted_(quotedIdentifier), parameters_(parameters) {}

  // False with the message of text that splits into no tokens.
  bool Split(std::vector<Token>* tokens, Message* failure) {
    size_t at = 0;
    // Counts the `?` marks met so far; the first takes parameter 0, the second parameter 1.
    size_t marker = 0;
    while (true) {
      while (at < text_.size() && IsSpace(text_[at])) ++at;
      if (at == text_.size()) break;
      const char16_t unit = text_[at];
      Token token;
      if (unit == u'[') {
        if (!Quoted(&at, u']', &token.text)) return Unclosed(failure);
        token.kind = Token::kName;
      } else if (unit == u'"') {
        if (!Quoted(&at, u'"', &token.text)) return Unclosed(failure);
        // The setting changes only the kind, not how the run is read: `"pubs"` is a name when it
        // is on and a text when it is off, which decides whether Name or Text accepts it.
        token.kind = quoted_ ? Token::kName : Token::kText;
      } else if (unit == u'\'' || ((unit == u'N' || unit == u'n') && at + 1 < text_.size() &&
                                   text_[at + 1] == u'\'')) {
        // Steps over the N so that Quoted starts on the quotation mark. This branch has to come
        // before the word branch, which would otherwise take the N as a word of its own.
        if (unit != u'\'') ++at;
        if (!Quoted(&at, u'\'', &token.text)) return Unclosed(failure);
        token.kind = Token::kText;
      } else if (unit == u'?') {
        // Too few parameters fail at the first mark without one: two marks with one parameter fail
        // at the second. Surplus parameters are ignored, and a `?` inside quotes never gets here.
        if (marker >= parameters_.size()) {
          *failure = {"07002", 0, u"COUNT field incorrect or syntax error"};
          return false;
        }
        // The value becomes one text token and is not split again, so quotes or keywords within it
        // stay data. Being a text, it can't fill a place that calls for a name, as in `USE ?`.
        token.kind = Token::kText;
        token.text = parameters_[marker++];
        ++at;
      } else if (IsWordUnit(unit)) {
        const size_t start = at;
        while (at < text_.size() && IsWordUnit(text_[at])) ++at;
        token.kind = Token::kWord;
        token.text = std::u16string(text_.substr(start, at - start));
      } else if (std::u16string_view(u"(),=;.").find(unit) != std::u16string_view::npos) {
        token.kind = Token::kMark;
        token.text = std::u16string(1, unit);
        ++at;
      } else {
        *failure = {"42000", 102, u"Incorrect syntax near '" + std::u16string(1, unit) + u"'."};
        return false;
      }
      tokens->push_back(std::move(token));
    }
    tokens->push_back(Token{});
    return true;
  }

 private:
  // A quoted run from `*at` (its opening character) to its closing one, which is doubled
  // inside.
  bool Quoted(size_t* at, char16_t close, std::u16string* out) {
    size_t i = *at + 1;
    while (i < text_.size()) {
      if (text_[i] == close) {
        // The doubled form is tested before the run is closed. In `''''` the second and third
        // marks add one quote, and the fourth, with nothing after it, closes the run.
        if (i + 1 < text_.size() && text_[i + 1] == close) {
          out->push_back(close);
          i += 2;
          continue;
        }
        *at = i + 1;
        return true;
      }
      out->push_back(text_[i++]);
    }
    return false;
  }
  static bool Unclosed(Message* failure) {
    *failure = {"42000", 105, u"Unclosed quotation mark after the character string."};
    return false;
  }

  std::u16string_view text_;
  bool quoted_;
  const std::vector<std::u16string>& parameters_;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The first word picks the form. `out->kind` is set before the rest is checked, so `out` holds a
  // usable statement only when this returns true.
  bool Parse(Statement* out, Message* failure) {
    failure_ = failure;
    if (Word("EXEC") || Word("EXECUTE")) return Procedure(out, true);
    // Peeks without consuming, because Procedure reads the name itself to tell the two apart.
    if (Peek("sp_databases") || Peek("sp_helpdb")) return Procedure(out, false);
    if (Word("USE")) {
      out->kind = Statement::kUse;
      return Name(&out->name) && End();
    }
    if (Word("SET")) {
      out->kind = Statement::kSetQuotedIdentifier;
      if (!Word("QUOTED_IDENTIFIER")) return Wrong();
      if (Word("ON")) {
        out->on = true;
      } else if (!Word("OFF")) {
        return Wrong();
      }
      return End();
    }
    if (Word("SELECT")) return Select(out);
    if (Word("BACKUP")) return Backup(out);
    if (Word("RESTORE")) return Restore(out, false);
    if (Word("LOAD")) return Restore(out, true);
    return Wrong();
  }

 private:
  const Token& Current() const { return tokens_[at_]; }
  // Ignores case for ASCII letters only. Quoted names and texts never match, so `[USE]` is a name
  // and not the keyword.
  bool Peek(std::string_view word) const {
    const Token& token = Current();
    if (token.kind != Token::kWord || token.text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      const char16_t unit = token.text[i];
      const char16_t folded = unit >= u'a' && unit <= u'z' ? unit - 0x20 : unit;
      const char want = word[i] >= 'a' && word[i] <= 'z' ? word[i] - 0x20 : word[i];
      if (folded != static_cast<char16_t>(want)) return false;
    }
    return true;
  }
  // Moves on only after a match, so callers can try alternatives in turn. Since nothing matches
  // the end token, `at_` can't run past the list.
  bool Word(std::string_view word) {
    if (!Peek(word)) return false;
    ++at_;
    return true;
  }
  bool Mark(char16_t mark) {
    if (Current().kind != Token::kMark || Current().text[0] != mark) return false;
    ++at_;
    return true;
  }
  // Names the token the parse stopped at, as failed tests don't consume it: `SELECT name FORM`
  // reports 'FORM', and a bare `USE` reports an empty text.
  bool Wrong() {
    const Token& token = Current();
    const std::u16string near = token.kind == Token::kEnd ? u"" : token.text;
    *failure_ = {"42000", 102, u"Incorrect syntax near '" + near + u"'."};
    return false;
  }
  // Allows one closing semicolon and nothing after it, so a text holds a single statement.
  bool End() {
    (void)Mark(u';');
    return Current().kind == Token::kEnd ? true : Wrong();
  }
  // Takes an unquoted word even if it is a keyword elsewhere, so `USE set` names a database `set`.
  bool Name(std::u16string* out) {
    const Token& token = Current();
    if (token.kind != Token::kWord && token.kind != Token::kName) return Wrong();
    *out = token.text;
    ++at_;
    return true;
  }
  bool Text(std::u16string* out) {
    if (Current().kind != Token::kText) return Wrong();
    *out = Current().text;
    ++at_;
    return true;
  }

  bool Procedure(Statement* out, bool executed) {
    if (Word("sp_databases")) {
      out->kind = Statement::kDatabases;
      return End();
    }
    if (!Word("sp_helpdb")) {
      // Without EXEC the name was already peeked, so another name arrives here only through EXEC
      // and gets the missing procedure error.
      if (!executed) return Wrong();
      // A procedure the engine does not have.
      const std::u16string name = Current().text;
      *failure_ = {"42000", 2812, u"Could not find stored procedure '" + name + u"'."};
      return false;
    }
    out->kind = Statement::kHelpDb;
    if (Current().kind == Token::kText || Current().kind == Token::kName) {
      // Tells an empty name, `sp_helpdb ''`, from no name at all.
      out->hasName = true;
      out->name = Current().text;
      ++at_;
    }
    return End();
  }

  bool Select(Statement* out) {
    if (Word("DATABASEPROPERTYEX")) {
      out->kind = Statement::kProperty;
      return Mark(u'(') && Text(&out->name) && Mark(u',') && Text(&out->second) && Mark(u')')
                 ? End()
                 : Wrong();
    }
    out->kind = Statement::kSelectName;
    if (!Word("name") || !Word("FROM")) return Wrong();
    // master..sysdatabases, master.dbo.sysdatabases, dbo.sysdatabases or sysdatabases.
    if (Word("master")) {
      if (!Mark(u'.')) return Wrong();
      // In `master..sysdatabases` the second dot follows at once. In `master.dbo.sysdatabases`
      // that test fails without moving, and `dbo` with its dot is read instead.
      if (!Mark(u'.') && !(Word("dbo") && Mark(u'.'))) return Wrong();
    } else if (Word("dbo") && !Mark(u'.')) {
      return Wrong();
    }
    if (!Word("sysdatabases") || !Word("WHERE") || !Word("name") || !Mark(u'=')) return Wrong();
    // Text has reported its own failure already, so plain false is enough.
    return Text(&out->name) ? End() : false;
  }

  bool Device(const char* kind, std::u16string* out) {
    if (!Word(kind) || !Mark(u'=')) return Wrong();
    return Text(out);
  }

  bool Backup(Statement* out) {
    if (Word("DATABASE")) {
      out->kind = Statement::kBackupDatabase;
    } else if (Word("LOG")) {
      out->kind = Statement::kBackupLog;
    } else {
      return Wrong();
    }
    if (!Name(&out->name) || !Word("TO") || !Device("VIRTUAL_DEVICE", &out->device)) {
      return false;
    }
    if (Word("WITH")) {
      // A log backup takes no WITH clause, and a database backup takes just this one option.
      if (out->kind != Statement::kBackupDatabase || !Word("DIFFERENTIAL")) return Wrong();
      out->differential = true;
    }
    return End();
  }

  // LOAD shares this path with RESTORE but says TRANSACTION for LOG and PIPE for VIRTUAL_DEVICE.
  bool Restore(Statement* out, bool load) {
    bool log = false;
    if (Word("DATABASE")) {
      out->kind = load ? Statement::kLoadDatabase : Statement::kRestoreDatabase;
    } else if (load ? Word("TRANSACTION") : Word("LOG")) {
      out->kind = load ? Statement::kLoadTransaction : Statement::kRestoreLog;
      log = true;
    } else {
      return Wrong();
    }
    if (!Name(&out->name) || !Word("FROM") ||
        !Device(load ? "PIPE" : "VIRTUAL_DEVICE", &out->device)) {
      return false;
    }
    if (Word("WITH")) {
      // WITH needs at least one option, and each comma needs another. The later of two recovery
      // options wins: `NORECOVERY, RECOVERY` ends with `noRecovery` false.
      do {
        if (Word("NORECOVERY")) {
          out->noRecovery = true;
        } else if (Word("RECOVERY")) {
          out->noRecovery = false;
        } else if (!log && Word("REPLACE")) {
          out->replace = true;
        } else {
          return Wrong();
        }
      } while (Mark(u','));
    }
    return End();
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  Message* failure_ = nullptr;
};

}  // namespace

namespace w32sim::sql {

bool ParseStatement(std::u16string_view text, bool quotedIdentifier,
                    const std::vector<std::u16string>& parameters, Statement* out,
                    Message* failure) {
  *out = Statement{};
  std::vector<Token> tokens;
  Lexer lexer(text, quotedIdentifier, parameters);
  // The whole text is split before any of it is parsed, so `FOO 'abc` reports the unclosed quote
  // and not the unknown first word.
  if (!lexer.Split(&tokens, failure)) return false;
  Parser parser(std::move(tokens));
  return parser.Parse(out, failure);
}

}  // namespace w32sim::sql
