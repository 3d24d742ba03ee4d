// The SQL Server agent's formats: the configuration page's bytes at each field, decoded and
// encoded again to the same bytes, every short length and unterminated text refused; the chunk
// header's bytes and the chunk reader's end, cut and bound cases; every statement form with a
// name holding '"', ']' and '\''; connection strings with ';' and '}' in their values.
#include "sqlfmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The status the test stream returns when it can't fill a read. The chunk tests use it to tell two
// endings apart: at a chunk boundary the reader passes this value on, while inside a header or its
// data it becomes SQL_STATUS_BAD_RECORD.
constexpr uint32_t kEnd = 3085;

// Builds the page by literal offsets instead of the SQL_PAGE_*_AT constants, so a moved field
// makes the tests fail rather than move along with it. The words start at 4, the user at 16, the
// password at 272, the unused area at 528 and the time-outs at 1312; whatever isn't written stays
// zero.
std::vector<uint8_t> GoldenPage() {
  std::vector<uint8_t> bytes(SQL_PAGE_BYTES, 0);
  const uint8_t words[] = {0x01, 0x00, 0x00, 0x00,   // incremental
                           0x02, 0x00, 0x00, 0x00,   // differential
                           0x07, 0x00, 0x00, 0x00};  // full
  std::memcpy(bytes.data() + 4, words, sizeof words);
  std::memcpy(bytes.data() + 16, "sa", 2);
  std::memcpy(bytes.data() + 272, "KMLN", 4);
  // Marks the first and the last byte of the unused area, 1311 - 528 + 1 = 784 bytes, so that an
  // area one byte too short or too long shows up in the decoded page.
  bytes[528] = 0x5A;
  bytes[1311] = 0xA5;
  // Little-endian words: 0x78 is the connect time-out of 120, and 5 is the login time-out.
  const uint8_t timeouts[] = {0x78, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  std::memcpy(bytes.data() + 1312, timeouts, sizeof timeouts);
  return bytes;
}

TEST(SqlPage, GoldenBytesDecodeAndEncodeAgain) {
  const std::vector<uint8_t> golden = GoldenPage();
  SQL_PAGE page{};
  ASSERT_EQ(SqlDecodePage(golden.data(), SQL_PAGE_BYTES, &page), 0u);
  EXPECT_EQ(page.reserved, 0u);
  EXPECT_EQ(page.incremental, 1u);
  EXPECT_EQ(page.differential, 2u);
  EXPECT_EQ(page.full, 7u);
  EXPECT_STREQ(page.user, "sa");
  EXPECT_STREQ(page.password, "KMLN");
  EXPECT_EQ(page.unused[0], 0x5A);
  EXPECT_EQ(page.unused[SQL_PAGE_UNUSED_BYTES - 1], 0xA5);
  EXPECT_EQ(page.connectTimeout, 120u);
  EXPECT_EQ(page.loginTimeout, 5u);
  // The target starts as 0xEE, so a byte the encoder leaves alone differs from the golden page.
  // Reserved, unused and padding bytes after a text must therefore all be written.
  std::vector<uint8_t> again(SQL_PAGE_BYTES, 0xEE);
  SqlEncodePage(page, again.data());
  EXPECT_EQ(again, golden);
}

TEST(SqlPage, ShortPagesAndUnterminatedTextsAreRefused) {
  const std::vector<uint8_t> golden = GoldenPage();
  // Only the size argument shrinks; the buffer behind it stays whole. The decoder has to refuse by
  // the size it is told, before it stores anything, and the 99 in the page shows that it did.
  for (uint32_t size = 0; size < SQL_PAGE_BYTES; ++size) {
    SQL_PAGE page{};
    page.full = 99;
    ASSERT_EQ(SqlDecodePage(golden.data(), size, &page), SQL_STATUS_BAD_ARGUMENT) << size;
    ASSERT_EQ(page.full, 99u) << "nothing written on failure";
  }
  // Fills a text field to its last byte, so no NUL lies inside it, and expects a refusal. With a
  // NUL in the last byte alone the page decodes, which makes SQL_TEXT_BYTES - 1 characters the
  // longest text a page can carry.
  for (const uint32_t field : {uint32_t{SQL_PAGE_USER_AT}, uint32_t{SQL_PAGE_PASSWORD_AT}}) {
    std::vector<uint8_t> bytes = golden;
    std::memset(bytes.data() + field, 'A', SQL_TEXT_BYTES);
    SQL_PAGE page{};
    EXPECT_EQ(SqlDecodePage(bytes.data(), SQL_PAGE_BYTES, &page), SQL_STATUS_BAD_ARGUMENT) << field;
    bytes[field + SQL_TEXT_BYTES - 1] = 0;
    EXPECT_EQ(SqlDecodePage(bytes.data(), SQL_PAGE_BYTES, &page), 0u) << field;
  }
}

TEST(SqlChunk, HeaderBytes) {
  uint8_t header[SQL_CHUNK_HEADER_BYTES] = {};
  SqlPutChunkHeader(header, 0x20000);
  // The magic 0xA34134FF comes first, then the length, both little-endian: 0x20000, or 131,072,
  // becomes 00 00 02 00.
  const uint8_t golden[] = {0xFF, 0x34, 0x41, 0xA3, 0x00, 0x00, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(header, golden, sizeof golden), 0);
}

// A byte stream read in the pieces the reader asks for; its end gives kEnd.
struct Stream {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  // A read is filled completely or not at all. With fewer bytes left than asked for, nothing is
  // copied, the rest is dropped and kEnd is returned, so a cut header or cut data looks to the
  // reader like the end of the source.
  static uint32_t Read(void* context, uint32_t length, void* to) {
    auto* self = static_cast<Stream*>(context);
    // The subtraction can't wrap: the position grows only by lengths that passed this check, or is
    // set to the size itself.
    if (self->bytes.size() - self->at < length) {
      self->at = self->bytes.size();
      return kEnd;
    }
    std::memcpy(to, self->bytes.data() + self->at, length);
    self->at += length;
    return 0;
  }
  // The source carries a pointer to this object, so the stream has to stay where it is for as long
  // as the reader uses it.
  SQL_SOURCE Source() { return {Read, this}; }
};

// Lets the real encoder write the header, then overwrites the first four bytes with the magic
// given, low byte first. That way a test can make a chunk with a wrong magic but a correct length;
// the data that follows has the stated length, even above the limit.
void PutChunk(std::vector<uint8_t>* bytes, uint32_t magic, uint32_t length, uint8_t fill) {
  uint8_t header[SQL_CHUNK_HEADER_BYTES] = {};
  SqlPutChunkHeader(header, length);
  header[0] = static_cast<uint8_t>(magic);
  header[1] = static_cast<uint8_t>(magic >> 8);
  header[2] = static_cast<uint8_t>(magic >> 16);
  header[3] = static_cast<uint8_t>(magic >> 24);
  bytes->insert(bytes->end(), header, header + sizeof header);
  bytes->insert(bytes->end(), length, fill);
}

TEST(SqlChunk, ChunksComeBackWholeAndTheEndIsTheSourcesStatus) {
  Stream stream;
  PutChunk(&stream.bytes, SQL_CHUNK_MAGIC, 1, 0x11);
  PutChunk(&stream.bytes, SQL_CHUNK_MAGIC, SQL_CHUNK_MAX, 0x22);
  PutChunk(&stream.bytes, SQL_CHUNK_MAGIC, 3, 0x33);
  // The reader is given no capacity, so its buffer must hold SQL_CHUNK_MAX bytes whatever length
  // the next header states.
  std::vector<uint8_t> data(SQL_CHUNK_MAX);
  uint32_t length = 0;
  const uint32_t expected[] = {1, SQL_CHUNK_MAX, 3};
  const uint8_t fills[] = {0x11, 0x22, 0x33};
  for (size_t at = 0; at < 3; ++at) {
    ASSERT_EQ(SqlReadChunk(stream.Source(), data.data(), &length), 0u) << at;
    ASSERT_EQ(length, expected[at]);
    EXPECT_EQ(data[0], fills[at]);
    // Checking the last byte as well as the first shows that the chunk came whole; for the chunk
    // of 1 byte both are the same one.
    EXPECT_EQ(data[length - 1], fills[at]);
  }
  // The source ends exactly between two chunks, so its own status comes back unchanged, and the
  // length, 3 from the last chunk, is reset to 0.
  EXPECT_EQ(SqlReadChunk(stream.Source(), data.data(), &length), kEnd);
  EXPECT_EQ(length, 0u);
}

TEST(SqlChunk, BadHeadersAndCutChunks) {
  struct Row {
    const char* what;
    uint32_t magic;
    uint32_t length;
    size_t cutTo;  // bytes of the chunk kept; 0 keeps it whole
    uint32_t status;
  };
  // The wrong magic differs from the real one in its lowest bit only. The cuts at 1 and 7 fall
  // inside the 8 header bytes; the cut at 11 leaves the header and 3 of the 4 data bytes.
  const Row rows[] = {
      {"wrong magic", 0xA34134FE, 4, 0, SQL_STATUS_BAD_RECORD},
      {"length 0", SQL_CHUNK_MAGIC, 0, 0, SQL_STATUS_BAD_RECORD},
      {"length 131,073", SQL_CHUNK_MAGIC, SQL_CHUNK_MAX + 1, 0, SQL_STATUS_CHUNK_TOO_LARGE},
      {"header cut after 1 byte", SQL_CHUNK_MAGIC, 4, 1, SQL_STATUS_BAD_RECORD},
      {"header cut after 7 bytes", SQL_CHUNK_MAGIC, 4, 7, SQL_STATUS_BAD_RECORD},
      {"data cut", SQL_CHUNK_MAGIC, 4, 11, SQL_STATUS_BAD_RECORD},
  };
  for (const Row& row : rows) {
    Stream stream;
    // A good chunk goes first: 8 header bytes and 2 of data, the 10 used below. It leaves 0x44 in
    // the buffer and 2 in the length, so a bad chunk that changes the one or fails to clear the
    // other is noticed.
    PutChunk(&stream.bytes, SQL_CHUNK_MAGIC, 2, 0x44);
    PutChunk(&stream.bytes, row.magic, row.length, 0x55);
    if (row.cutTo != 0) stream.bytes.resize(10 + row.cutTo);
    std::vector<uint8_t> data(SQL_CHUNK_MAX, 0);
    uint32_t length = 0;
    ASSERT_EQ(SqlReadChunk(stream.Source(), data.data(), &length), 0u) << row.what;
    EXPECT_EQ(SqlReadChunk(stream.Source(), data.data(), &length), row.status) << row.what;
    EXPECT_EQ(length, 0u) << row.what;
    // The length has to be judged before any data is read, since one byte more than SQL_CHUNK_MAX
    // would run past the buffer. The stream therefore stands at 10 + 8 = 18 and the first chunk's
    // data is still there.
    if (row.status == SQL_STATUS_CHUNK_TOO_LARGE) {
      EXPECT_EQ(stream.at, 10u + SQL_CHUNK_HEADER_BYTES) << "no data read past the header";
      EXPECT_EQ(data[0], 0x44);
    }
  }
}

TEST(SqlNames, QuotedIdentifiers) {
  struct Row {
    const char* name;
    bool brackets;
    const char* quoted;
  };
  // Only the closing delimiter is doubled: '"' within quotes, ']' within brackets. The same name
  // a"b]c'd thus becomes "a""b]c'd" in one form and [a"b]]c'd] in the other; the single quote
  // passes as it is in both.
  const Row rows[] = {
      {"Sales", false, "\"Sales\""},
      {"a\"b]c'd", false, "\"a\"\"b]c'd\""},
      {"a\"b]c'd", true, "[a\"b]]c'd]"},
      {"\"", false, "\"\"\"\""},
      {"]", true, "[]]]"},
  };
  for (const Row& row : rows) {
    std::string quoted;
    ASSERT_EQ(SqlQuoteName(row.name, row.brackets, &quoted), 0u) << row.name;
    EXPECT_EQ(quoted, row.quoted);
  }
  // Starts with text in it, because a refused name must also empty the result, so that no older
  // name can end up in a statement.
  std::string quoted = "left";
  EXPECT_EQ(SqlQuoteName("", false, &quoted), SQL_STATUS_NAME);
  EXPECT_TRUE(quoted.empty());
  // The explicit length keeps the NUL in the name; built from the bare literal, the view would end
  // at "a" and be a valid name.
  EXPECT_EQ(SqlQuoteName(std::string_view("a\0b", 3), false, &quoted), SQL_STATUS_NAME);
  // 128 characters are whole, also of several bytes each; 129 are refused, never cut.
  const std::string longest(128, 'n');
  ASSERT_EQ(SqlQuoteName(longest, false, &quoted), 0u);
  EXPECT_EQ(quoted, "\"" + longest + "\"");
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  ASSERT_EQ(SqlQuoteName(wide, true, &quoted), 0u);
  // 128 characters of two bytes each give 256 bytes, plus the two brackets: the limit counts
  // characters, not bytes.
  EXPECT_EQ(quoted.size(), 256u + 2u);
  EXPECT_EQ(SqlQuoteName(longest + "n", false, &quoted), SQL_STATUS_NAME);
  EXPECT_EQ(SqlQuoteName(wide + "\xC3\xA9", false, &quoted), SQL_STATUS_NAME);
}

TEST(SqlStatements, BackupForms) {
  // The statement builders take a name that is already quoted and insert it as it stands, so the
  // caller has to run SqlQuoteName first.
  const std::string name = "\"a\"\"b]c'd\"";
  const std::string device = SqlDeviceName(0x00ABCDEF);
  // The number is written as eight upper-case hex digits with leading zeros, so device names have
  // one fixed length.
  EXPECT_EQ(device, "device00ABCDEF");
  EXPECT_EQ(SqlBackupStatement(SQL_BACKUP_FULL, name, device),
            "BACKUP DATABASE \"a\"\"b]c'd\" TO VIRTUAL_DEVICE = 'device00ABCDEF'");
  EXPECT_EQ(SqlBackupStatement(SQL_BACKUP_LOG, name, device),
            "BACKUP LOG \"a\"\"b]c'd\" TO VIRTUAL_DEVICE = 'device00ABCDEF'");
  EXPECT_EQ(SqlBackupStatement(SQL_BACKUP_DIFFERENTIAL, name, device),
            "BACKUP DATABASE \"a\"\"b]c'd\" TO VIRTUAL_DEVICE = 'device00ABCDEF' WITH "
            "DIFFERENTIAL");
}

TEST(SqlStatements, RestoreForms) {
  const std::string name = "[a\"b]]c'd]";
  const std::string device = "device12345678";
  const std::string pipe = SqlPipeName(0x12345678);
  EXPECT_EQ(pipe, "\\\\.\\pipe\\12345678");
  struct Row {
    SQL_RESTORE_FORM form;
    const char* text;
  };
  // The four flags in order: the first picks the log form, the second the older LOAD syntax with a
  // pipe, and a false third adds NORECOVERY. REPLACE appears in database forms only, and is left
  // out just when the third and fourth are both true and no pipe is used.
  const Row rows[] = {
      {{true, false, true, false},
       "RESTORE LOG [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678'"},
      {{true, false, false, false},
       "RESTORE LOG [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678' WITH NORECOVERY"},
      {{true, true, true, false},
       "LOAD TRANSACTION [a\"b]]c'd] FROM PIPE = '\\\\.\\pipe\\12345678'"},
      {{true, true, false, false},
       "LOAD TRANSACTION [a\"b]]c'd] FROM PIPE = '\\\\.\\pipe\\12345678' WITH NORECOVERY"},
      {{false, false, true, true},
       "RESTORE DATABASE [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678'"},
      {{false, false, false, true},
       "RESTORE DATABASE [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678' WITH NORECOVERY, "
       "REPLACE"},
      {{false, false, true, false},
       "RESTORE DATABASE [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678' WITH REPLACE"},
      {{false, false, false, false},
       "RESTORE DATABASE [a\"b]]c'd] FROM VIRTUAL_DEVICE = 'device12345678' WITH NORECOVERY, "
       "REPLACE"},
      {{false, true, true, false},
       "LOAD DATABASE [a\"b]]c'd] FROM PIPE = '\\\\.\\pipe\\12345678' WITH REPLACE"},
      {{false, true, true, true},
       "LOAD DATABASE [a\"b]]c'd] FROM PIPE = '\\\\.\\pipe\\12345678' WITH REPLACE"},
      {{false, true, false, false},
       "LOAD DATABASE [a\"b]]c'd] FROM PIPE = '\\\\.\\pipe\\12345678' WITH NORECOVERY, REPLACE"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SqlRestoreStatement(row.form, name, row.form.pipe ? pipe : device), row.text);
  }
}

TEST(SqlLogin, ConnectionStrings) {
  std::string trusted;
  ASSERT_EQ(SqlTrustedLogin("HOST\\NA}ME", &trusted), 0u);
  // Each value stands in braces and a '}' inside it is doubled, so NA}ME becomes NA}}ME and can't
  // end the value early.
  EXPECT_EQ(trusted, "DRIVER={SQL Server};Trusted_Connection=yes;SERVER={HOST\\NA}}ME}");
  EXPECT_EQ(SqlTrustedLogin(std::string_view("a\0b", 3), &trusted), SQL_STATUS_CONNECT);

  char text[512] = {};
  // Receives the length of the part that may be traced: everything up to and including "PWD=". The
  // password's value begins at exactly that offset, as the empty password shows with "{}".
  uint32_t traced = 0;
  ASSERT_EQ(SqlSqlLogin("(local)", "us;er}", "p;w}}d", text, sizeof text, &traced), 0u);
  EXPECT_STREQ(text,
               "DRIVER={SQL Server};Trusted_Connection=no;SERVER={(local)};UID={us;er}}};PWD={p;"
               "w}}}}d}");
  EXPECT_EQ(std::string(text, traced),
            "DRIVER={SQL Server};Trusted_Connection=no;SERVER={(local)};UID={us;er}}};PWD=");
  ASSERT_EQ(SqlSqlLogin("(local)", "sa", "", text, sizeof text, &traced), 0u);
  EXPECT_STREQ(text + traced, "{}");

  struct Bad {
    std::string_view server, user, password;
    uint32_t size;
  };
  // For "(local)" and "sa" the text up to "PWD=" takes 72 characters, so 75 bytes have room for
  // that but not for {secret}. 20 bytes hold just "DRIVER={SQL Server};" without its NUL. Both
  // must fail as a whole instead of giving a shortened string.
  const Bad bad[] = {
      {std::string_view("a\0", 2), "sa", "pw", 512},
      {"(local)", std::string_view("s\0a", 3), "pw", 512},
      {"(local)", "sa", std::string_view("p\0w", 3), 512},
      {"(local)", "sa", "secret", 75},  // the password's value does not fit
      {"(local)", "sa", "secret", 20},
  };
  for (const Bad& row : bad) {
    // Every byte starts as 'x', so finding zeros over the whole stated size proves that a failure
    // wipes the buffer and leaves no part of a password in it.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(SqlSqlLogin(row.server, row.user, row.password, text, row.size, &traced),
              SQL_STATUS_CONNECT);
    EXPECT_EQ(traced, 0u);
    for (uint32_t at = 0; at < row.size; ++at) ASSERT_EQ(text[at], 0) << "wiped " << at;
  }
}

// A server name that is given wins and is used unchanged, port and protocol included. Without one,
// the default instance, known as LocalServer, becomes "(local)", and a named instance becomes
// computer\instance.
TEST(SqlLogin, ServerNames) {
  EXPECT_EQ(SqlServerName("", "LocalServer", "HOST"), "(local)");
  EXPECT_EQ(SqlServerName("", "NAMED", "HOST"), "HOST\\NAMED");
  EXPECT_EQ(SqlServerName("tcp:10.0.0.1,1433", "NAMED", "HOST"), "tcp:10.0.0.1,1433");
  EXPECT_EQ(SqlServerName("other", "LocalServer", "HOST"), "other");
}

}  // namespace
