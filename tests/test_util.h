// Helpers for tests that work on real files: a fresh folder per test and a way to run
// the built zuta in it. What differs between POSIX and Windows is kept in the few helpers
// of the platform's own test_platform_*.cc: starting and waiting for a program, the
// temporary folder, names as paths, a pipe; and platformText() for the line ends the
// programs write.
#ifndef ZUTA_TESTS_TEST_UTIL_H_
#define ZUTA_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_system.h"
#include "io/memory_file_system.h"
#include "script/script_format.h"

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
  // The process: its id on POSIX, its handle on Windows; -1 when it did not start.
  intptr_t process = -1;
  std::string out_path;
  std::string err_path;
};
// Starts program as runProgram() does, without waiting; name tells its output files apart.
// Standard input is the null device, standard output and error go to the two files, and
// the program runs in folder dir.
Started startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name);
// Waits for a started program to end.
RunResult waitProgram(const Started& started);
// True while a started program has not ended; it is not waited for.
bool stillRunning(const Started& started);

// True on Windows (the tests then run under wine), where the cases that need what only
// POSIX has (FIFOs, symbolic links, /dev/full, file modes, resource limits, a shell) are
// skipped, each with its reason.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The null device, as a name the programs are given.
inline constexpr const char* kNullDevice = kWindows ? "NUL" : "/dev/null";

// text, as the programs write it on this platform: every "\n" as the platform's line end
// (kLineEnd). Messages on standard output and standard error, undo files and zuta-diff's
// scripts end their lines so; expected texts are written with "\n" and compared through this.
inline std::string platformText(std::string_view text) {
  std::string converted;
  for (char c : text) {
    if (c == '\n') {
      converted += kLineEnd;
    } else {
      converted += c;
    }
  }
  return converted;
}

// text with each CR LF line end as LF.
inline std::string withLf(std::string_view text) {
  std::string converted;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) converted += text[i];
  }
  return converted;
}

// A name in UTF-8, as the programs take names, as a path of the system's; and back.
std::filesystem::path fsPath(const std::string& name);
std::string utf8Of(const std::filesystem::path& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// True when there is anything under the name, a dangling link too.
bool fileExists(const std::string& path);
// Makes a new, empty folder in the system's temporary folder; its name, or "" on failure.
std::string makeTempFolder();
// Makes a FIFO under the name; false where it cannot (Windows has none under a file name).
bool makeFifo(const std::string& path);

// Two lowercase hex digits per byte, as undo list entries hold them.
std::string hex(const std::string& bytes);
// n bytes drawn from rng.
std::string randomBytes(std::mt19937& rng, std::size_t n);
// n bytes that differ from position to position, each step apart.
std::string pattern(std::size_t n, unsigned step = 7);

// A pipe whose one end is a File of the system's file system, opened as the programs open
// a name (through /dev/fd on POSIX, a named pipe's name on Windows), and whose other end
// the test writes or reads.
class TestPipe {
 public:
  // file_writes: the File is the pipe's write end, and the test reads; else the reverse.
  explicit TestPipe(bool file_writes);
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  bool ok() const { return file_ != nullptr; }
  File& file() { return *file_; }
  void closeFile() { file_.reset(); }
  // The test's end: writes all of bytes (the File reads), or reads all until the File's
  // end is closed (the File writes); closes its end.
  bool write(std::string_view bytes);
  std::string readAll();
  void closeOther();

 private:
  std::unique_ptr<File> file_;
  intptr_t other_ = -1;  // a descriptor on POSIX, a handle on Windows
};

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
  // The names in the test's folder (not in its sub-folders), in UTF-8.
  std::set<std::string> names() const;

  std::string dir_;
  FileSystem& fs_ = systemFileSystem();
};

}  // namespace zuta::testing

#endif  // ZUTA_TESTS_TEST_UTIL_H_
