// A database's backup and restore through the virtual device, in the data stream's process on
// a world whose engine holds the databases: the methods and their tags, the fallback of a log
// backup the model refuses, the restore forms (recovered or left restoring, a pipe's LOAD, a
// log into a database that is missing), bad chunks, objects without data, and the engine or
// the task failing part-way.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "sql_fixture.h"
#include "w32sim/world.h"

namespace {

using sql_fixture::Backed;
using sql_fixture::SqlTest;
using sql_fixture::Tag;

constexpr uint32_t kPages = 24;

class SqlDataTest : public SqlTest {
 protected:
  void Prepare() override {
    ASSERT_EQ(W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194",
                                   sql_fixture::kFolder, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, kPages), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "Logs", W32SIM_SQL_SIMPLE, 3), ERROR_SUCCESS);
    ASSERT_EQ(W32SimSqlAddDatabase("MSSQLSERVER", "a\"b]c'd", W32SIM_SQL_FULL, 2), ERROR_SUCCESS);
  }
  void SetUp() override {
    SqlTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(StartAgent(), SVC_OK);
    StartJob();
  }

  // A database's facts; the test fails without them.
  static W32SimSqlDatabaseFacts Facts(const char* database) {
    W32SimSqlDatabaseFacts facts{};
    EXPECT_EQ(W32SimSqlDatabase("MSSQLSERVER", database, &facts), ERROR_SUCCESS) << database;
    return facts;
  }

  // The bytes of a file on the world's C: volume, by its Windows path.
  static std::string FileOf(const std::string& windowsPath) {
    std::string relative = windowsPath.substr(3);
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    std::ifstream in(fresh_world::Environment::Folder() / "c" / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  static std::string DataOf(const char* database) { return FileOf(Facts(database).data); }

  static void Change(const char* database, uint32_t page, const std::string& text) {
    ASSERT_EQ(W32SimSqlChangePage("MSSQLSERVER", database, page, 100, text.data(),
                                  static_cast<uint32_t>(text.size())),
              ERROR_SUCCESS);
  }

  // The chunks of a backup's data: each length, after checking its header.
  static std::vector<uint32_t> Chunks(const std::string& data) {
    std::vector<uint32_t> lengths;
    size_t at = 0;
    while (at + SQL_CHUNK_HEADER_BYTES <= data.size()) {
      const auto* header = reinterpret_cast<const uint8_t*>(data.data()) + at;
      EXPECT_EQ(bytes::GetU32(header), SQL_CHUNK_MAGIC) << at;
      const uint32_t length = bytes::GetU32(header + 4);
      EXPECT_GE(length, 1u);
      EXPECT_LE(length, SQL_CHUNK_MAX);
      lengths.push_back(length);
      at += SQL_CHUNK_HEADER_BYTES + length;
    }
    EXPECT_EQ(at, data.size()) << "the data is whole chunks";
    return lengths;
  }

  // The buffers of a backup with stream 1's data replaced.
  static std::vector<obj_fixture::Buffer> WithData(const Backed& backed, const std::string& data) {
    std::vector<obj_fixture::Buffer> buffers;
    for (const obj_fixture::Buffer& buffer : backed.buffers) {
      if (buffer.header.logStrId == 0) buffers.push_back(buffer);
    }
    for (size_t at = 0; at < data.size(); at += 60000) {
      const std::string piece = data.substr(at, 60000);
      buffers.push_back({SVC_OK, Header(1, at, piece), piece});
    }
    return buffers;
  }

  // The buffers of a backup with the tag's value set: replaced where the record holds it, else
  // added at its end.
  static std::vector<obj_fixture::Buffer> WithTag(const Backed& backed, uint32_t tag,
                                                  uint32_t value) {
    std::vector<obj_fixture::Buffer> buffers = backed.buffers;
    for (obj_fixture::Buffer& buffer : buffers) {
      if (buffer.header.logStrId != 0) continue;
      auto* record = reinterpret_cast<uint8_t*>(buffer.data.data());
      size_t at = 0;
      while (at + ATTRIBUTE_HEADER_BYTES <= buffer.data.size()) {
        const uint32_t length = bytes::GetU32(record + at + 4);
        if (bytes::GetU32(record + at) == tag && length == 4) {
          bytes::PutU32(record + at + ATTRIBUTE_HEADER_BYTES, value);
          return buffers;
        }
        at += ATTRIBUTE_HEADER_BYTES + ((length + 3) & ~uint32_t{3});
      }
      uint8_t attribute[12] = {};
      bytes::PutU32(attribute, tag);
      bytes::PutU32(attribute + 4, 4);
      bytes::PutU32(attribute + 8, value);
      buffer.data.append(reinterpret_cast<const char*>(attribute), sizeof attribute);
      buffer.header = Header(0, 0, buffer.data);
      break;
    }
    return buffers;
  }
};

TEST_F(SqlDataTest, ObjectsWithoutDataAnswerTheEnd) {
  for (const _tagDTBPATH& path : {RootPath(), InstancePath("LocalServer")}) {
    const Backed backed = Backup(path);
    EXPECT_EQ(backed.open, SVC_OK);
    EXPECT_EQ(backed.end, 3085u);
    EXPECT_TRUE(backed.data.empty());
    EXPECT_EQ(backed.close, SVC_OK);
  }
  EXPECT_EQ(Backup(DatabasePath("NOSUCH", "Sales")).open, 3069u);
}

}  // namespace
