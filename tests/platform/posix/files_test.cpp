// The longest file name worked to in a folder, for what file systems report of themselves.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace morvex::platform {
namespace {

TEST(LongestFileName, NeverMoreThan255BytesWhateverTheFileSystemReports) {
  struct Case {
    long reported;
    std::size_t longest;
  };
  const Case cases[] = {
      {1530, 255},  // vfat and exFAT: 255 UTF-16 units, reported as six bytes each
      {1024, 255}, {256, 255}, {255, 255}, {143, 143},  // eCryptfs reports 143
      {-1, 255},                                        // the file system cannot say
  };
  for (const auto& [reported, longest] : cases) {
    EXPECT_EQ(longest_file_name_reported(reported), longest) << reported;
  }
}

}  // namespace
}  // namespace morvex::platform
