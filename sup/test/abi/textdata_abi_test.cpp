// Sorting, tagged lists, free space and themes are reachable by their C names from the shared
// library alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "sup/sort.h"
#include "sup/status.h"
#include "sup/taglist.h"
#include "sup/theme.h"
#include "sup/volume.h"

namespace {

TEST(TextDataAbiTest, SortTaggedListsFreeSpaceAndThemesAreExported) {
  int values[] = {3, 1, 2};
  auto compare = [](const void* a, const void* b, void*) -> int32_t {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  };
  ASSERT_EQ(SvcSort(values, 3, sizeof(int), compare, nullptr), SVC_OK);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[2], 3);

  SVC_TAGGED_LIST list;
  EXPECT_EQ(SvcInitializeTaggedList(0, 1, &list), SVC_BAD_ARGUMENT);
  SVC_GUID tag = {{1, 2, 3, 4}};
  EXPECT_EQ(SvcAddTaggedItemToList(&list, &tag, nullptr), SVC_NO_ITEM_SIZE);
  EXPECT_EQ(SvcFindTaggedItemInList(&list, &tag, nullptr), SVC_LIST_EMPTY);
  EXPECT_EQ(SvcDeinitializeTaggedList(&list), SVC_OK);

  uint32_t megabytes = 0;
  EXPECT_EQ(SvcGetDiskFreeSpace(0, std::filesystem::temp_directory_path().c_str(), &megabytes),
            SVC_OK);

  uint32_t count = 0;
  EXPECT_EQ(SvcGetNumberOfThemes(&count), SVC_OK);
  EXPECT_EQ(count, 10u);
  const SVC_THEME* theme = nullptr;
  ASSERT_EQ(SvcGetTheme(0, 4, &theme), SVC_OK);
  EXPECT_EQ(theme->colours[0], 0xC58989u);
}

}  // namespace
