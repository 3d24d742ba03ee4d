// Tests of the script lexer: tokens and their values from in-memory blocks, line words, the
// bytes that are no part of the language, and the sources an include may open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scr/script.h"
#include "scrcontext_int.h"
#include "scripts_tree.h"
#include "scrlex_int.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

struct Token {
  int code;
  std::string text;  // an identifier's or string's text; a number's value in decimal
  bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& token) {
  return out << "{" << token.code << ", \"" << token.text << "\"}";
}

class LexerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tree_.Start());
    scripts_ = tree_.Scripts();
    fs::create_directories(scripts_ / "sub");
    Fresh();
  }
  void TearDown() override { Drop(); }

  void Fresh() {
    Drop();
    ASSERT_EQ(SeAllocateContext(&context_), SVC_OK);
    ASSERT_EQ(PrvInitLex(context_), SVC_OK);
  }
  void Drop() {
    if (context_ == nullptr) return;
    PrvDeinitLex(context_);
    EXPECT_EQ(SeReleaseContext(context_), SVC_OK);
    context_ = nullptr;
  }

  // Every token of the block up to the end of input.
  std::vector<Token> Tokens(const std::string& block) {
    Fresh();
    block_ = block;
    EXPECT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
    return Drain();
  }
  std::vector<Token> Drain() {
    std::vector<Token> tokens;
    for (int guard = 0; guard < 10000; ++guard) {
      SCR_TOKEN_VALUE value{};
      int code = yylex(&value, context_);
      lines_.push_back(value.lineWord);
      if (code == SCR_TOKEN_END) return tokens;
      std::string text;
      if (code == SCR_TOKEN_IDENTIFIER || code == SCR_TOKEN_STRING_LITERAL) {
        text = PrvGetString(context_, &value);
      } else if (code == SCR_TOKEN_NUMBER_LITERAL) {
        text = std::to_string(value.value);
      }
      tokens.push_back({code, text});
    }
    ADD_FAILURE() << "no end of input";
    return tokens;
  }
  void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  ScriptsTree tree_;
  fs::path scripts_;
  _tagSCR_CONTEXT* context_ = nullptr;
  std::string block_;
  std::vector<uint32_t> lines_;
};

constexpr int ID = SCR_TOKEN_IDENTIFIER;
constexpr int NUM = SCR_TOKEN_NUMBER_LITERAL;
constexpr int STR = SCR_TOKEN_STRING_LITERAL;

TEST_F(LexerTest, CutsTheTextIntoTokens) {
  struct Case {
    const char* source;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"a<=b ", {{ID, "a"}, {SCR_TOKEN_LE, ""}, {ID, "b"}}},
      {"a<<=b ", {{ID, "a"}, {SCR_TOKEN_SHL, ""}, {SCR_TOKEN_ASSIGN, ""}, {ID, "b"}}},
      {"a->b ", {{ID, "a"}, {SCR_TOKEN_MINUS, ""}, {SCR_TOKEN_GT, ""}, {ID, "b"}}},
      {"0x1f 0X1F 017 5x1 4294967297 ",
       {{NUM, "31"}, {NUM, "31"}, {NUM, "17"}, {NUM, "5"}, {NUM, "1"}}},
      {"\"a\\\"b\" \"\\q\\\\\" \"\\n\\t\\r\" \"h\xC3\xA9\"",
       {{STR, "a\"b"}, {STR, "q\\"}, {STR, "\n\t\r"}, {STR, "h\xC3\xA9"}}},
      {"IF If if Foo ", {{SCR_TOKEN_IF, ""}, {SCR_TOKEN_IF, ""}, {SCR_TOKEN_IF, ""}, {ID, "Foo"}}},
      {"x = abc", {{ID, "x"}, {SCR_TOKEN_ASSIGN, ""}}},  // the last word, unended, is lost
      {"x // a comment \xC3\n;", {{ID, "x"}, {';', ""}}},
      {"\xEF\xBB\xBFnumber main() { return 2 + 3; }",
       {{SCR_TOKEN_NUMBER_TYPE, ""}, {ID, "main"}, {'(', ""}, {')', ""}, {'{', ""},
        {SCR_TOKEN_RETURN, ""}, {NUM, "2"}, {SCR_TOKEN_PLUS, ""}, {NUM, "3"}, {';', ""},
        {'}', ""}}},
      {"include \"x\" ++ -- && || ~ ! ^ %= ? .",
       {{SCR_TOKEN_INCLUDE, ""}, {STR, "x"}, {SCR_TOKEN_INC, ""}, {SCR_TOKEN_DEC, ""},
        {SCR_TOKEN_LOGAND, ""}, {SCR_TOKEN_LOGOR, ""}, {SCR_TOKEN_ONESCOMP, ""},
        {SCR_TOKEN_NOT, ""}, {SCR_TOKEN_BITXOR, ""}, {SCR_TOKEN_REM_ASSIGN, ""}, {'?', ""},
        {'.', ""}}},
      {"\"open", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Tokens(c.source), c.tokens);
    EXPECT_EQ(context_->errorCount, 0u);
  }
}

// Such bytes were once read as the end of the source; now each is a compile error at its line
// and the text after it is still read.
TEST_F(LexerTest, BytesThatAreNoPartOfTheLanguageAreErrorsAtTheirLine) {
  struct Case {
    std::string source;
    std::vector<Token> tokens;
    uint32_t errors;
  };
  const Case cases[] = {
      {"a\n\x80 b ", {{ID, "a"}, {ID, "b"}}, 1},
      {"a \xFF\xFE b ", {{ID, "a"}, {ID, "b"}}, 2},
      {"\"x\xFFy\" b ", {{STR, "xy"}, {ID, "b"}}, 1},
      {"// \xFF\nb ", {{ID, "b"}}, 1},
      {std::string(5000, 'w') + " ;", {{ID, std::string(4095, 'w')}, {';', ""}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 20));
    EXPECT_EQ(Tokens(c.source), c.tokens);
    EXPECT_EQ(context_->errorCount, c.errors);
    EXPECT_EQ(std::string(context_->message).rfind("(Script Block)(", 0), 0u) << context_->message;
  }
  Tokens("a\n\x80 b ");
  EXPECT_STREQ(context_->message, "(Script Block)(2): error C2500: Script syntax error");
}

// A token's line word is read after its look-ahead: a word before a line feed carries the next
// line, a single character its own. Lines stop at the largest number the word holds.
TEST_F(LexerTest, LineWordsFollowTheSourceAndSaturate) {
  lines_.clear();
  Tokens("a\n; ;\n\n;");
  EXPECT_EQ(lines_, (std::vector<uint32_t>{0x01000002, 0x01000002, 0x01000002, 0x01000004,
                                           0x01000004}));
  Fresh();
  block_ = "\n\n\nlast ";
  ASSERT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
  context_->sources[0].lineWord = 0x01FFFFFE;
  lines_.clear();
  EXPECT_EQ(Drain(), (std::vector<Token>{{ID, "last"}}));
  EXPECT_EQ(lines_.front(), 0x01FFFFFFu);
}

// An included source is read first; the including one goes on after it.
TEST_F(LexerTest, AnIncludedSourceEndsIntoTheOneThatIncludedIt) {
  block_ = "outer after ";
  std::string inner = "inner ";
  ASSERT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
  ASSERT_EQ(PrvOpenScript(context_, nullptr, inner.c_str()), SVC_OK);
  lines_.clear();
  EXPECT_EQ(Drain(), (std::vector<Token>{{ID, "inner"}, {ID, "outer"}, {ID, "after"}}));
  EXPECT_EQ(lines_[0] >> 24, 2u);
  EXPECT_EQ(lines_[1] >> 24, 1u);
  EXPECT_EQ(context_->sourceDepth, 0u);
  const char* name = nullptr;
  ASSERT_EQ(PrvGetScriptName(context_, lines_[0], &name), SVC_OK);
  EXPECT_STREQ(name, "(Script Block)");
  EXPECT_EQ(context_->scriptNames[1], context_->scriptNames[2]);  // the name is stored once
}

TEST_F(LexerTest, IncludesOpenBeneathTheScriptsDirectory) {
  Write(scripts_ / "inc.scr", "fromscripts ");
  Write(scripts_ / "sub" / "deep", "deep ");
  fs::path outside = tree_.Root() / "outside.scr";
  Write(outside, "outside ");
  fs::create_symlink(outside, scripts_ / "link.scr");
  block_ = "main ";
  struct Case {
    const char* path;
    uint32_t status;
    const char* name;  // the source's name: the path tried last
  };
  const std::string dir = scripts_.string();
  const std::string inc = dir + "/inc.scr";
  const std::string deep = dir + "/sub/deep";
  const Case cases[] = {
      {"inc", SVC_OK, inc.c_str()},
      {"inc.scr", SVC_OK, inc.c_str()},
      {"sub/deep", SVC_OK, deep.c_str()},
      {"missing", SVC_NO_ENTRY, nullptr},
      {"../outside", SVC_NO_ENTRY, nullptr},
      {"sub/../inc", SVC_NO_ENTRY, nullptr},
      {outside.c_str(), SVC_NO_ENTRY, nullptr},
      {"link", SVC_NO_ENTRY, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fresh();
    ASSERT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
    EXPECT_EQ(PrvOpenScript(context_, c.path, nullptr), c.status);
    if (c.status != SVC_OK) {
      EXPECT_EQ(context_->sourceDepth, 1u);
      continue;
    }
    const char* name = nullptr;
    ASSERT_EQ(PrvGetScriptName(context_, 0x02000000, &name), SVC_OK);
    EXPECT_STREQ(name, c.name);
  }
  // The main source may be named by any path.
  Fresh();
  ASSERT_EQ(PrvOpenScript(context_, outside.c_str(), nullptr), SVC_OK);
  EXPECT_EQ(Drain(), (std::vector<Token>{{ID, "outside"}}));
}

TEST_F(LexerTest, SourcesAreBoundedInDepthAndNumber) {
  block_ = "x ";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
  EXPECT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), 2536u);
  EXPECT_EQ(context_->sourceDepth, 3u);
  Fresh();
  context_->sourceNameCount = 255;
  EXPECT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), 2538u);
  EXPECT_EQ(context_->sourceDepth, 0u);
  // Sources still open at the end are closed with the compilation.
  Fresh();
  Write(scripts_ / "open.scr", "x ");
  ASSERT_EQ(PrvOpenScript(context_, nullptr, block_.c_str()), SVC_OK);
  ASSERT_EQ(PrvOpenScript(context_, "open", nullptr), SVC_OK);
  PrvDeinitLex(context_);
  EXPECT_EQ(context_->sourceDepth, 0u);
}

}  // namespace
