#include "test_util.h"

#include "run/patch_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zuta::testing {

const char kBanner[] =
    "ZUTA V1.2\n"
    "Copyright (C) the zuta authors.\n"
    "\n"
    "This program may be copied, changed and handed on freely, for any purpose,\n"
    "as long as this notice goes with it. It comes with no warranty of any kind.\n"
    "\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

std::string pattern(std::size_t n, unsigned step) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * step + 3) & 0xff);
  return bytes;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

std::unique_ptr<File> fileOfDescriptor(int fd, bool write) {
  OpenOptions options;
  options.access = write ? OpenOptions::Access::kWrite : OpenOptions::Access::kRead;
  std::unique_ptr<File> file;
  EXPECT_TRUE(systemFileSystem().open("/dev/fd/" + std::to_string(fd), FileRole::kOther, options, &file).ok());
  return file;
}

MemoryTarget::MemoryTarget(const std::string& content, bool read_only) {
  fs.put(kName, content);
  OpenOptions writing;
  writing.access = read_only ? OpenOptions::Access::kRead : OpenOptions::Access::kReadWrite;
  EXPECT_TRUE(fs.open(kName, FileRole::kTarget, writing, &write_view).ok());
  EXPECT_TRUE(fs.open(kName, FileRole::kTarget, OpenOptions::reading(), &read_view).ok());
  original_size = static_cast<int64_t>(content.size());
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Started startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name) {
  Started started;
  started.out_path = dir + "/." + name + ".stdout";
  started.err_path = dir + "/." + name + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) started.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

RunResult waitProgram(const Started& started) {
  RunResult result;
  if (started.pid < 0) return result;
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(started.out_path);
  result.err = readFile(started.err_path);
  std::filesystem::remove(started.out_path);
  std::filesystem::remove(started.err_path);
  return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir) {
  return waitProgram(startProgram(program, args, dir, "run"));
}

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zuta-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

RunResult TempDirTest::zutaOver(FileSystem& fs, const std::string& target, const std::string& patch) const {
  std::string target_path = path(target);
  std::string patch_path = path(patch);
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
  std::filesystem::remove(path(name), ignored);
}

RunResult TempDirTest::zuta(const std::vector<std::string>& args) const {
  return runProgram(ZUTA_BINARY, args, dir_);
}

}  // namespace zuta::testing
