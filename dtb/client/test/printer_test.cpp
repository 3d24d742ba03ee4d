// Tests of the printer record's decoder: golden bytes placed by offset, every record cut short
// refused, a command that runs on past its field refused, a record without a printer, and
// nothing of the record beyond the command (the Windows choice, a document pointer) reaching
// the printer stream's set-up.
#include "dtb/printer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sup/bytes.h"
#include "sup/status.h"

namespace {

constexpr char kCommand[] = "/usr/bin/lp -d laser %log";

std::vector<uint8_t> Golden() {
  std::vector<uint8_t> record(DTB_PRINTER_RECORD_BYTES, 0);
  bytes::PutU32(record.data(), 1);
  bytes::PutU32(record.data() + 4, 66);
  bytes::PutU32(record.data() + 8, 132);
  std::memcpy(record.data() + 12, kCommand, sizeof kCommand);
  // The Windows printer and font choice, which the set-up never takes.
  std::memset(record.data() + 1036, 0xA5, DTB_PRINTER_RECORD_BYTES - 1036);
  return record;
}

TEST(PrinterRecord, TheGoldenRecordGivesItsSetUpAndNothingElse) {
  const std::vector<uint8_t> record = Golden();
  SVC_PRINTER_SETUP setup{};
  ASSERT_EQ(DtbDecodePrinterRecord(record.data(), DTB_PRINTER_RECORD_BYTES, &setup), SVC_OK);
  EXPECT_EQ(setup.printer, 1u);
  EXPECT_EQ(setup.rowsPerPage, 66u);
  EXPECT_EQ(setup.charsPerLine, 132u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(setup.printing + PRINT_COMMAND_OFFSET)),
            kCommand);
  for (size_t at = sizeof kCommand - 1; at < sizeof setup.printing; ++at)
    ASSERT_EQ(setup.printing[at], 0) << "byte " << at << " of the printing layer's share";
}

TEST(PrinterRecord, RecordsThatCannotBeReadWholeAreRefused) {
  std::vector<uint8_t> record = Golden();
  for (uint32_t size = 0; size < DTB_PRINTER_RECORD_BYTES; ++size) {
    SVC_PRINTER_SETUP setup{};
    setup.printer = 7;
    ASSERT_EQ(DtbDecodePrinterRecord(record.data(), size, &setup), SVC_BAD_ARGUMENT) << size;
    ASSERT_EQ(setup.printer, 0u) << "a refused record leaves an empty set-up";
  }
  SVC_PRINTER_SETUP setup{};
  EXPECT_EQ(DtbDecodePrinterRecord(nullptr, DTB_PRINTER_RECORD_BYTES, &setup), SVC_BAD_ARGUMENT);
  // A command filling its field with no end, even with an end in the bytes after it.
  std::memset(record.data() + 12, 'x', DTB_PRINTER_COMMAND_BYTES);
  record[1036] = 0;
  EXPECT_EQ(DtbDecodePrinterRecord(record.data(), DTB_PRINTER_RECORD_BYTES, &setup),
            SVC_BAD_ARGUMENT);
  // Its end in the field's last byte is still within it.
  record[12 + DTB_PRINTER_COMMAND_BYTES - 1] = 0;
  ASSERT_EQ(DtbDecodePrinterRecord(record.data(), DTB_PRINTER_RECORD_BYTES, &setup), SVC_OK);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(setup.printing)),
            DTB_PRINTER_COMMAND_BYTES - 1);
}

TEST(PrinterRecord, ARecordWithoutAPrinterIsNoPrinter) {
  std::vector<uint8_t> record = Golden();
  bytes::PutU32(record.data(), 0);
  SVC_PRINTER_SETUP setup{};
  EXPECT_EQ(DtbDecodePrinterRecord(record.data(), DTB_PRINTER_RECORD_BYTES, &setup),
            uint32_t{SVC_NO_PRINTER});
  EXPECT_EQ(setup.rowsPerPage, 0u);
  EXPECT_EQ(setup.printing[0], 0);
}

}  // namespace
