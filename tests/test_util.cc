/*
 * Carries the test helpers that are the same on every platform: file access, byte strings for test
 * data, an in-memory target and the per-test folder. Programs run in two ways: zuta() starts the
 * built binary as a process through startProgram() and waitProgram(), while zutaOver() calls
 * PatchRun inside the test, so that a test can supply its own FileSystem. Both give back a
 * RunResult. File names pass through fsPath() before they reach the standard library.
 */
#include "test_util.h"

#include "run/patch_run.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zuta::testing {

const char kBanner[] =
    "ZUTA V1.2\n"
    "Copyright (C) the zuta authors.\n"
    "\n"
    "This program may be copied, changed and handed on freely, for any purpose,\n"
    "as long as this notice goes with it. It comes with no warranty of any kind.\n"
    "\n";

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(fsPath(path), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    // A plain char may be signed, and '\xeb' would then give a negative index. As unsigned, 0xeb
    // yields "eb".
    auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

std::string pattern(std::size_t n, unsigned step) {
  std::string bytes(n, '\0');
  // With step 7 the bytes run 3, 10, 17 and so on; index 36 gives 255 and index 37 wraps to 6.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * step + 3) & 0xff);
  return bytes;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

MemoryTarget::MemoryTarget(const std::string& content, bool read_only) {
  fs.put(kName, content);
  OpenOptions writing;
  writing.access = read_only ? OpenOptions::Access::kRead : OpenOptions::Access::kReadWrite;
  // EXPECT is used since ASSERT returns from the function, which gtest does not allow in a
  // constructor.
  EXPECT_TRUE(fs.open(kName, FileRole::kTarget, writing, &write_view).ok());
  EXPECT_TRUE(fs.open(kName, FileRole::kTarget, OpenOptions::reading(), &read_view).ok());
  original_size = static_cast<int64_t>(content.size());
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status looks at the link itself; following it would report a dangling link as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ignored));
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir) {
  return waitProgram(startProgram(program, args, dir, "run"));
}

void TempDirTest::SetUp() {
  dir_ = makeTempFolder();
  ASSERT_FALSE(dir_.empty()) << "cannot make a temporary folder";
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(fsPath(dir_), ignored);
}

RunResult TempDirTest::zutaOver(FileSystem& fs, const std::string& target, const std::string& patch) const {
  std::string target_path = path(target);
  std::string patch_path = path(patch);
  // The pointers borrow from the two named strings, which must outlive the run. The count of 3
  // leaves out the closing null.
  const char* argv[] = {"zuta", target_path.c_str(), patch_path.c_str(), nullptr};
  std::ostringstream out, err;
  RunResult result;
  result.status = PatchRun(out, err, fs).run(3, argv);
  result.out = out.str();
  result.err = err.str();
  return result;
}

void TempDirTest::remove(const std::string& name) const {
  std::error_code ignored;
  std::filesystem::remove(fsPath(path(name)), ignored);
}

std::set<std::string> TempDirTest::names() const {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir_))) found.insert(utf8Of(entry.path().filename()));
  return found;
}

RunResult TempDirTest::zuta(const std::vector<std::string>& args) const {
  return runProgram(ZUTA_BINARY, args, dir_);
}

}  // namespace zuta::testing
