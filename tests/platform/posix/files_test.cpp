// Whole files read, and the longest file name worked to in a folder, for what file systems report
// of themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"

namespace morvex::platform {
namespace {

namespace fs = std::filesystem;

// What cannot be read is an error, never an exception: a folder in the file's place too.
TEST(ReadWholeFile, GivesTheBytesOrAnError) {
  const fs::path dir = fs::temp_directory_path() / ("morvex-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string bytes("one\0two\n", 8);
  std::ofstream(dir / "file", std::ios::binary) << bytes;
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(read_whole_file(dir / "file"), bytes);
  EXPECT_EQ(read_whole_file(dir / "empty"), "");
  for (const char* name : {"missing", "."}) {
    auto read = read_whole_file(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_NE(read.error().find((dir / name).string()), std::string::npos);
  }
  fs::remove_all(dir);
}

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
