// Tests of the OS layer's errno tables: every listed error, the errors that share a code,
// and what unlisted errors and "no error" give in each table.
#include <gtest/gtest.h>

#include <cerrno>

#include "sup/osd.h"

namespace {

struct Row {
  int32_t error;
  uint32_t status;
};

constexpr uint32_t kDefault = 7777;

// The documented numbers, written out so that a wrong named constant shows.
constexpr Row kFirstTable[] = {
    {0, 0},          {EPERM, 3024},  {ENOENT, 3020},  {E2BIG, 3032},        {EBADF, 3021},
    {ENOMEM, 14},    {EACCES, 3013}, {EFAULT, 3022},  {EBUSY, 3013},        {EEXIST, 3012},
    {ENOTDIR, 3042}, {EINVAL, 3022}, {ENFILE, 3019},  {EMFILE, 3019},       {EFBIG, 3056},
    {ENOSPC, 3026},  {EROFS, 101},   {EDEADLK, 3017}, {ENAMETOOLONG, 3011}, {ENOSYS, 3041},
};

constexpr Row kSecondTable[] = {
    {EPERM, 99},  {ENOENT, 64},  {EBADF, 4},  {ENOMEM, 14},       {EACCES, 99},
    {EFAULT, 36}, {ENOTDIR, 15}, {EROFS, 99}, {ENAMETOOLONG, 15}, {ELOOP, 15},
};

// Errors neither table lists (ELOOP only the second, EBUSY and the rest only the first).
constexpr int32_t kUnlisted[] = {EIO, EAGAIN, ECONNRESET, EPIPE, -1, 100000};

TEST(OsErrorTable, EveryListedErrorGivesItsCode) {
  for (const Row& row : kFirstTable) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(SvcExtMapOsError(row.error, kDefault), row.status);
  }
}

TEST(OsErrorTable, UnlistedErrorsGiveTheDefault) {
  for (int32_t error : kUnlisted) {
    SCOPED_TRACE(error);
    EXPECT_EQ(SvcExtMapOsError(error, kDefault), kDefault);
  }
  EXPECT_EQ(SvcExtMapOsError(ELOOP, 122), 122u);
}

TEST(KernelErrorTable, EveryListedErrorGivesItsCode) {
  for (const Row& row : kSecondTable) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(SvcExtMapOsErrorToSoftbus(row.error, kDefault), row.status);
  }
}

TEST(KernelErrorTable, NoErrorAndUnlistedErrorsGiveTheDefault) {
  EXPECT_EQ(SvcExtMapOsErrorToSoftbus(0, kDefault), kDefault);
  for (int32_t error : kUnlisted) {
    SCOPED_TRACE(error);
    EXPECT_EQ(SvcExtMapOsErrorToSoftbus(error, kDefault), kDefault);
  }
  // Listed only in the first table.
  for (int32_t error : {EBUSY, EEXIST, EINVAL, ENOSPC, ENOSYS}) {
    SCOPED_TRACE(error);
    EXPECT_EQ(SvcExtMapOsErrorToSoftbus(error, kDefault), kDefault);
  }
}

}  // namespace
