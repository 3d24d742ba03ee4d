// Tests of the message catalog compiler: the exact bytes it writes for a small source, and
// the sources it refuses, each with its line and without touching the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog_fixture.h"

namespace {

using catalog_fixture::CatalogFolderTest;
using catalog_fixture::GetU32;
using catalog_fixture::ReadBytes;

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return std::string(reinterpret_cast<const char*>(&bytes.at(offset)));
}

using catalog_fixture::CompileResult;

class CompilerTest : public CatalogFolderTest {};

TEST_F(CompilerTest, WritesTheCatalogLayoutFieldByField) {
  CompileResult result = Compile("golden",
                                 "# a comment\n"
                                 "group 0x77\n"
                                 "language eng\n"
                                 "0\tzero\n"
                                 "2\ttwo\\tx\n"
                                 "0x770003\t\xC3\xBC\n"
                                 "1 loadable\tlong one\n"
                                 "\n"
                                 "language GER\n"
                                 "2\tzwei\n"
                                 "4\n");
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::vector<uint8_t> bytes = ReadBytes(CatalogPath("golden"));
  ASSERT_EQ(bytes.size(), 1657u);
  EXPECT_EQ(GetU32(bytes, 512), 5u);  // N: resident numbers 0 to 4
  EXPECT_EQ(GetU32(bytes, 516), 2u);  // M: loadable numbers 0 and 1
  EXPECT_EQ(GetU32(bytes, 520), 0u);

  struct Entry {
    const char* name;
    uint32_t residentArea, residentSize, loadableArea, loadableSize, residentTable, loadableTable;
  };
  const Entry kEntries[] = {{"eng", 1576, 15, 1592, 18, 1548, 1568},
                            {"GER", 1640, 7, 1648, 9, 1612, 1632}};
  for (size_t i = 0; i < 2; ++i) {
    size_t at = 524 + 32 * i;
    const Entry& e = kEntries[i];
    EXPECT_EQ(GetU32(bytes, at), 1u);
    EXPECT_EQ(TextAt(bytes, at + 4), e.name);
    EXPECT_EQ(GetU32(bytes, at + 8), e.residentArea) << i;
    EXPECT_EQ(GetU32(bytes, at + 12), e.residentSize) << i;
    EXPECT_EQ(GetU32(bytes, at + 16), e.loadableArea) << i;
    EXPECT_EQ(GetU32(bytes, at + 20), e.loadableSize) << i;
    EXPECT_EQ(GetU32(bytes, at + 24), e.residentTable) << i;
    EXPECT_EQ(GetU32(bytes, at + 28), e.loadableTable) << i;
  }
  for (size_t at = 524 + 64; at < 1548; ++at) ASSERT_EQ(bytes[at], 0) << "unused entry byte " << at;

  // eng: offsets into the resident area, 0 for a missing number; texts behind an empty byte.
  const uint32_t kEngResident[] = {1, 0, 6, 12, 0};
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(GetU32(bytes, 1548 + 4 * n), kEngResident[n]) << n;
  EXPECT_EQ(bytes[1576], 0);
  EXPECT_EQ(TextAt(bytes, 1576 + 1), "zero");
  EXPECT_EQ(TextAt(bytes, 1576 + 6), "two\tx");
  EXPECT_EQ(TextAt(bytes, 1576 + 12), "\xC3\xBC");
  // A missing loadable message points at the marker at the start of the loadable area.
  EXPECT_EQ(GetU32(bytes, 1568), 0u);
  EXPECT_EQ(GetU32(bytes, 1572), 9u);
  EXPECT_EQ(TextAt(bytes, 1592), "*BADMID*");
  EXPECT_EQ(TextAt(bytes, 1592 + 9), "long one");

  const uint32_t kGerResident[] = {0, 0, 1, 0, 6};
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(GetU32(bytes, 1612 + 4 * n), kGerResident[n]) << n;
  EXPECT_EQ(TextAt(bytes, 1640 + 1), "zwei");
  EXPECT_EQ(TextAt(bytes, 1640 + 6), "");  // an empty text is a text, not a missing one
  EXPECT_EQ(TextAt(bytes, 1648), "*BADMID*");
}

TEST_F(CompilerTest, RefusesBadSourcesWithTheirLineAndWritesNothing) {
  struct Case {
    const char* name;
    std::string source;
    int line;
    const char* error;
  };
  std::string manyLanguages;
  for (int i = 0; i < 33; ++i) {
    manyLanguages += "language " + std::string(1, static_cast<char>('a' + i % 26)) +
                     std::string(1, static_cast<char>('a' + i / 26)) + "\n";
  }
  const Case kCases[] = {
      {"loadable bit", "language eng\n0x8001\tx\n", 2, "write 'loadable'"},
      {"other group", "group 0x28\nlanguage eng\n0x290001\tx\n", 3, "not of the catalog's group"},
      {"whole id without group", "language eng\n0x280001\tx\n", 2, "not of the catalog's group"},
      {"no language yet", "0\tx\n", 1, "before any 'language'"},
      {"long language name", "language english\n", 1, "bad language name"},
      {"language with digit", "language en1\n", 1, "bad language name"},
      {"language twice", "language eng\nlanguage eng\n", 2, "given twice"},
      {"message twice", "language eng\n1\ta\n1\tb\n", 3, "given twice"},
      {"loadable twice", "language eng\n1 loadable\ta\n1 loadable\tb\n", 3, "given twice"},
      {"unknown escape", "language eng\n1\ta\\q\n", 2, "unknown escape"},
      {"escape at end", "language eng\n1\ta\\\n", 2, "backslash at the end"},
      {"bad UTF-8", "language eng\n1\t\xC3\x28\n", 2, "not valid UTF-8"},
      {"overlong UTF-8", "language eng\n1\t\xC0\xAF\n", 2, "not valid UTF-8"},
      {"surrogate", "language eng\n1\t\xED\xA0\x80\n", 2, "not valid UTF-8"},
      {"cut UTF-8", "language eng\n1\tab\xE2\x82\n", 2, "not valid UTF-8"},
      {"bad kind", "language eng\n1 resident\tx\n", 2, "expected '<number>'"},
      {"bad number", "language eng\n1x\ttext\n", 2, "bad message number"},
      {"number too large", "language eng\n0x1000000000\ttext\n", 2, "bad message number"},
      {"empty source", "", 0, "no language"},
      {"group 0", "group 0\n", 1, "bad group"},
      {"group 256", "group 256\n", 1, "bad group"},
      {"group twice", "group 1\ngroup 2\n", 2, "group given twice"},
      {"unknown keyword", "languages eng\n", 1, "expected 'group"},
      {"too many languages", manyLanguages, 33, "too many languages"},
  };
  for (const Case& c : kCases) {
    CompileResult result = Compile("bad", c.source);
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_NE(result.errors.find("bad.txt:" + std::to_string(c.line) + ": "), std::string::npos)
        << c.name << ": " << result.errors;
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << c.name << ": " << result.errors;
    EXPECT_FALSE(std::filesystem::exists(CatalogPath("bad"))) << c.name;
  }
}

// A translation must read the arguments the English text reads: same indexes, same kinds.
TEST_F(CompilerTest, ATranslationWhoseFieldsDifferFromTheEnglishOnesFailsTheBuild) {
  struct Case {
    const char* name;
    const char* english;
    const char* translated;
    bool accepted;
  };
  const Case kCases[] = {
      {"same fields", "%s has %d", "%s hat %d", true},
      {"reordered by index", "%s has %d", "%1:d bei %0:s", true},
      {"other letters of a kind", "%d of %s", "%x von %t", true},
      {"flags, width and precision", "%-5.2s %d", "%!5s %05.3d", true},
      {"percent pairs are no fields", "100%% %s", "%s 100%%", true},
      {"no conversion is no field", "%s", "%s %k", true},
      {"swapped kinds", "%s has %d", "%d hat %s", false},
      {"a long for a 32-bit number", "%d", "%ld", false},
      {"a long hexadecimal for a 32-bit one", "%x", "%lx", false},
      {"a long character for a plain one", "%c", "%lc", false},
      {"a long status for a plain one", "%e", "%le", false},
      {"a long time for a plain one", "%m", "%lm", false},
      {"every long field reads the same", "%lx %lc", "%ld %lu", true},
      {"narrow for plain", "%d", "%nd", false},
      {"double for float", "%f", "%wf", false},
      {"a field less", "%s has %d", "%s", false},
      {"a field more", "%s", "%s %s", false},
      {"another index", "%0:s", "%1:s", false},
      {"a number read twice", "%d", "%0:d %0:d", false},
  };
  for (const Case& c : kCases) {
    for (const char* kind : {"", " loadable"}) {
      std::string source = std::string("language eng\n1") + kind + "\t" + c.english +
                           "\nlanguage ger\n2\tnur deutsch %s\n1" + kind + "\t" + c.translated +
                           "\n";
      std::filesystem::remove(CatalogPath("fields"));
      CompileResult result = Compile("fields", source);
      SCOPED_TRACE(std::string(c.name) + kind);
      if (c.accepted) {
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        continue;
      }
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_NE(result.errors.find("fields.txt:5: message 1 of language 'ger'"), std::string::npos)
          << result.errors;
      EXPECT_FALSE(std::filesystem::exists(CatalogPath("fields")));
    }
  }
}

TEST_F(CompilerTest, TranslationsAreCheckedAgainstTheEnglishTextWhereverItStands) {
  EXPECT_EQ(Compile("second", "language ger\n1\t%d %s\nlanguage eng\n1\t%d %s\n").exitCode, 0);
  CompileResult swapped = Compile("second", "language ger\n1\t%s %d\nlanguage eng\n1\t%d %s\n");
  EXPECT_EQ(swapped.exitCode, 1);
  EXPECT_NE(swapped.errors.find("second.txt:2: message 1 of language 'ger'"), std::string::npos)
      << swapped.errors;
}

TEST_F(CompilerTest, AFailedRunLeavesTheEarlierCatalogAsItWas) {
  ASSERT_EQ(Compile("keep", "language eng\n1\tgood\n").exitCode, 0);
  std::vector<uint8_t> before = ReadBytes(CatalogPath("keep"));
  EXPECT_EQ(Compile("keep", "language eng\n1\tgood\n1\tagain\n").exitCode, 1);
  EXPECT_EQ(ReadBytes(CatalogPath("keep")), before);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "krkeep.msg.tmp"));
}

TEST_F(CompilerTest, CommandLineAndFileErrorsAreReported) {
  EXPECT_EQ(Run({}).exitCode, 2);
  CompileResult missing = Run({(folder_ / "absent.txt").string(), CatalogPath("x").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.errors.find("cannot open"), std::string::npos) << missing.errors;
  ASSERT_EQ(Compile("ok", "language eng\n1\tx\n").exitCode, 0);
  CompileResult unwritable =
      Run({(folder_ / "ok.txt").string(), (folder_ / "no" / "such" / "dir.msg").string()});
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_NE(unwritable.errors.find("cannot write"), std::string::npos) << unwritable.errors;
}

// The texts header holds the first language's resident texts only, as literals that give back
// every byte: quotes, backslashes, '?' (no trigraph) and UTF-8 escaped.
TEST_F(CompilerTest, WritesTheFirstLanguagesResidentTextsAsAHeader) {
  std::ofstream(folder_ / "demo.txt", std::ios::binary) << "group 0x77\n"
                                                           "language eng\n"
                                                           "3\tsay \"hi\"\n"
                                                           "7\ta\\\\b?\?=c\xC3\x84\n"
                                                           "7 loadable\tnot resident\n"
                                                           "language deu\n"
                                                           "3\tanders\n";
  const std::filesystem::path header = folder_ / "demo_texts.h";
  CompileResult result =
      Run({(folder_ / "demo.txt").string(), CatalogPath("demo").string(), header.string()});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  std::vector<uint8_t> bytes = ReadBytes(header);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("namespace msgc_demo {"), std::string::npos) << text;
  EXPECT_NE(
      text.find("    {3u, \"say \\\"hi\\\"\"},\n    {7u, \"a\\\\b\\077\\077=c\\303\\204\"},\n};"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("anders"), std::string::npos) << text;
  EXPECT_EQ(text.find("not resident"), std::string::npos) << text;
}

TEST_F(CompilerTest, AnUnwritableHeaderFailsTheRun) {
  std::ofstream(folder_ / "h.txt", std::ios::binary) << "language eng\n1\tx\n";
  CompileResult result = Run({(folder_ / "h.txt").string(), CatalogPath("h").string(),
                              (folder_ / "no" / "such" / "h.h").string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("cannot write"), std::string::npos) << result.errors;
}

}  // namespace
