// Helpers for tests that work on real files: a fresh folder per test and a way to run
// the built zuta in it.
#ifndef ZUTA_TESTS_TEST_UTIL_H_
#define ZUTA_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "io/file_system.h"
#include "io/memory_file_system.h"

namespace zuta::testing {

// What a run of a program printed and how it ended.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs program with args in folder dir; nothing on standard input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir);

// A program started and not yet waited for; its output goes to two files in its folder.
struct Started {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};
// Starts program as runProgram() does, without waiting; name tells its output files apart.
Started startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name);
// Waits for a started program to end.
RunResult waitProgram(const Started& started);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// Two lowercase hex digits per byte, as undo list entries hold them.
std::string hex(const std::string& bytes);
// n bytes drawn from rng.
std::string randomBytes(std::mt19937& rng, std::size_t n);
// n bytes that differ from position to position, each step apart.
std::string pattern(std::size_t n, unsigned step = 7);

// The open descriptor fd (a pipe's end, say) as a File of the system's file system, opened
// anew through /dev/fd; to write to it, or to read.
std::unique_ptr<File> fileOfDescriptor(int fd, bool write = false);

// A target held in memory, opened as a run opens it: once to write (unless read_only,
// and then every write fails) and once to read; it held original_size bytes then.
struct MemoryTarget {
  explicit MemoryTarget(const std::string& content, bool read_only = false);

  // What the target holds now.
  std::string bytes() const { return fs.bytes(kName); }

  static constexpr const char* kName = "T";
  MemoryFileSystem fs;
  std::unique_ptr<File> write_view;
  std::unique_ptr<File> read_view;
  int64_t original_size;
};

// The banner zuta prints first on every run.
extern const char kBanner[];

// Every message of a script that fails, as zuta prints it.
inline const std::string kNoCommand = "KEB file error: ZUTA commands start with '@'..\n None were found.\n";
inline const std::string kTooLong = "KEB file error: command line was longer than 4096 bytes.\n";
inline const std::string kPrematureEnd = "KEB file error: premature end of file.\n";
inline const std::string kNoStart = "KEB file error: no start position specified.\n";
inline const std::string kBadHexList = "KEB file error: hex list needs pairs of hex digits closed by ']'.\n";
inline const std::string kOpenTextList = "KEB file error: text list is not closed by ']'.\n";
inline std::string negativePosition(long position) {
  return "KEB file error: position " + std::to_string(position) + " is before the start of the file.\n";
}

// What zuta says on standard error, last, after a run on target that failed: that it did
// not change the target, or that it did and which undo file puts it back.
inline std::string notChanged(const std::string& target) { return "zuta: '" + target + "' was not changed\n"; }
inline std::string changedInPart(const std::string& target, const std::string& undo) {
  return "zuta: '" + target + "' was changed in part; applying '" + undo + "' puts it back\n";
}

// Gives each test an empty temporary folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // path("x") is x inside the test's folder.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Runs the built zuta in the test's folder.
  RunResult zuta(const std::vector<std::string>& args) const;
  // Runs zuta inside this process on target and patch, named by path(), over fs.
  RunResult zutaOver(FileSystem& fs, const std::string& target, const std::string& patch) const;
  std::string read(const std::string& name) const { return readFile(path(name)); }
  void write(const std::string& name, const std::string& bytes) const { writeFile(path(name), bytes); }
  // Removes name from the test's folder, if it is there.
  void remove(const std::string& name) const;

  std::string dir_;
  FileSystem& fs_ = systemFileSystem();
};

}  // namespace zuta::testing

#endif  // ZUTA_TESTS_TEST_UTIL_H_
