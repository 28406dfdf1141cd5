// The library's folders are layers that include downwards only: io, then script (the
// format), then run (the run and its undo journal), then tools (the companions).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zuta::testing {
namespace {

namespace fs = std::filesystem;

TEST(LayersTest, NoFolderIncludesOneAboveIt) {
  const std::map<std::string, int> layer = {{"io", 0}, {"script", 1}, {"run", 2}, {"tools", 3}};
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZUTA_SOURCE_DIR) / "src")) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cc")) continue;
    std::string folder = entry.path().parent_path().filename().string();
    auto own = layer.find(folder);
    if (own == layer.end()) continue;
    ++files;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#include \"")) continue;
      std::string included = line.substr(10, line.find('/', 10) - 10);
      auto other = layer.find(included);
      if (other != layer.end()) {
        EXPECT_LE(other->second, own->second) << entry.path().string() << ": " << line;
      }
    }
  }
  EXPECT_GT(files, 0) << "no sources found under " << ZUTA_SOURCE_DIR;
}

// Everything above the file layer sees only its interface, which names nothing of one
// platform: the POSIX (and Win32) calls stay in their own implementations.
TEST(LayersTest, OnlyThePlatformsOwnFilesIncludeItsHeaders) {
  const std::string platform_headers[] = {"<sys/", "<unistd.h>", "<fcntl.h>", "<windows.h>"};
  const std::string platform_files[] = {"posix_file_system.cc", "process_setup.cc",   "win32_file_system.cc",
                                        "process_setup_win32.cc", "program_main.cc", "sha256_cng.cc"};
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZUTA_SOURCE_DIR) / "src")) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cc")) continue;
    if (std::find(std::begin(platform_files), std::end(platform_files), name) != std::end(platform_files)) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#include <")) continue;
      for (const std::string& header : platform_headers) {
        EXPECT_FALSE(line.starts_with("#include " + header)) << entry.path().string() << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace zuta::testing
