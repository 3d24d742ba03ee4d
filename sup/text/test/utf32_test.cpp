// UTF-32 strings and the display-width table that every family measures with.
#include "sup/utf32.h"

#include <gtest/gtest.h>

#include "unit_text.h"

namespace {

using unit_text::Read;
using unit_text::Z;
using U32 = std::vector<uint32_t>;

TEST(Utf32DisplayTest, WideRangesAreTwoColumns) {
  const struct {
    uint32_t cp;
    uint32_t columns;
  } cases[] = {
      {0x00, 1},     {0x41, 1},       {0x85, 1},       {0x301, 1},   {0x10FF, 1},  {0x1100, 2},
      {0x1159, 2},   {0x115A, 1},     {0x115E, 1},     {0x115F, 2},  {0x1160, 1},  {0x2328, 1},
      {0x2329, 2},   {0x232A, 2},     {0x232B, 1},     {0x2E80, 2},  {0x2E99, 2},  {0x2E9A, 1},
      {0x2E9B, 2},   {0x2EF3, 2},     {0x2EF4, 1},     {0x3000, 1},  {0x3001, 2},  {0x303E, 2},
      {0x303F, 1},   {0x3040, 1},     {0x3041, 2},     {0x3097, 1},  {0x3099, 2},  {0x30FF, 2},
      {0x3100, 1},   {0x321F, 1},     {0x3243, 2},     {0x3244, 1},  {0x327E, 1},  {0x32FF, 1},
      {0x3300, 2},   {0x4DB5, 2},     {0x4DB6, 1},     {0x4E00, 2},  {0x9FA5, 2},  {0x9FA6, 1},
      {0xA000, 2},   {0xA48D, 1},     {0xA4C6, 2},     {0xAC00, 2},  {0xD7A3, 2},  {0xD7A4, 1},
      {0xF8FF, 1},   {0xF900, 2},     {0xFA2E, 1},     {0xFA6A, 2},  {0xFE2F, 1},  {0xFE30, 2},
      {0xFE53, 1},   {0xFE67, 1},     {0xFE6B, 2},     {0xFE6C, 1},  {0xFF01, 1},  {0xFF60, 1},
      {0xFFE6, 1},   {0x1F600, 1},    {0x1FFFF, 1},    {0x20000, 2}, {0x2A6D6, 2}, {0x2A6D7, 2},
      {0x2FA1D, 2},  {0x2FFFD, 2},    {0x2FFFE, 1},    {0x30000, 2}, {0x3FFFD, 2}, {0x3FFFE, 1},
      {0x10FFFF, 1}, {0x80000000, 1}, {0xFFFFFFFF, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(Utf32chrdsp(&c.cp), c.columns);
  }
  U32 mixed = Z<uint32_t>({0x4E00, 'a', 0x3000, 0x20000});
  EXPECT_EQ(Utf32dsplen(mixed.data()), 6u);
}

TEST(Utf32FamilyTest, CharacterValuesUseAllThirtyTwoBits) {
  U32 s = Z<uint32_t>({'A', 0x10041, 0x141});
  EXPECT_EQ(Utf32chr(s.data(), 0x10041), s.data() + 1);
  EXPECT_EQ(Utf32chr(s.data(), 'A'), s.data());
  EXPECT_EQ(Utf32chr(s.data(), 0x20041), nullptr);
  EXPECT_EQ(Utf32isalpha(0x141), 0u);
  EXPECT_EQ(Utf32isalpha('A'), 1u);
  EXPECT_EQ(Utf32toupper(0x161), 0x161u);
  EXPECT_EQ(Utf32toupper('a'), static_cast<uint32_t>('A'));
  EXPECT_EQ(Utf32len(s.data()), 3u);
  EXPECT_EQ(Utf32bytes(s.data()), 12u);
  EXPECT_EQ(Utf32bytesz(s.data()), 16u);
}

TEST(Utf32FamilyTest, UnitsCompareAsUnsigned) {
  U32 top = Z<uint32_t>({0x80000000});
  U32 one = Z<uint32_t>({1});
  EXPECT_EQ(Utf32cmp(top.data(), one.data()), 1);
  EXPECT_EQ(Utf32cmp(one.data(), top.data()), -1);
  EXPECT_EQ(Utf32incmp(top.data(), one.data(), 1), 1);
  EXPECT_EQ(Utf32ncmp(top.data(), one.data(), 1), 1);
}

TEST(Utf32FamilyTest, UprChangesAsciiLettersOnly) {
  U32 s = Z<uint32_t>({'a', 0xE9, 0x161, 'z'});
  EXPECT_EQ(Utf32upr(s.data()), s.data());
  EXPECT_EQ(Read(s.data()), (U32{'A', 0xE9, 0x161, 'Z'}));
  EXPECT_EQ(Utf32lwr(s.data()), s.data());
  EXPECT_EQ(Read(s.data()), (U32{'a', 0xE9, 0x161, 'z'}));
}

}  // namespace
