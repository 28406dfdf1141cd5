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

#include <fcntl.h>

#include "io/file_handle.h"
#include "io/file_system.h"
#include "run/pre_run_store.h"
#include "run/prior_reader.h"
#include "run/write_batcher.h"
#include "script/target_file.h"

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

// A target file opened as a run opens it, once to write and once to read, with the run's
// parts over it: the pre-run store, the reader of the file as it was, the write batcher
// and the write position.
struct RunTarget {
  // recover, when given, is how the store finds pre-run bytes of blocks already overwritten.
  RunTarget(FileSystem& fs, const std::string& path, int write_flags = O_RDWR, int read_flags = O_RDONLY,
            PreRunStore::Recover recover = {});

  // The byte offset held before the run, -1 past the pre-run end, -2 when it cannot be read.
  int prior(int64_t offset);

  FileSystem& fs;
  FileHandle write_view;
  FileHandle read_view;
  int64_t original_size;
  PreRunStore store;
  PriorReader reader;
  WriteBatcher batcher;
  TargetFile target;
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
  PosixFileSystem fs_;
};

}  // namespace zuta::testing

#endif  // ZUTA_TESTS_TEST_UTIL_H_
