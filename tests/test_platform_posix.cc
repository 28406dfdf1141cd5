// The POSIX side of the test helpers (see test_util.h): programs started with posix_spawn,
// a folder made by mkdtemp, names as the bytes they are, a pipe from pipe().
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "test_util.h"

// POSIX asks the program to declare environ itself; startProgram() passes it on, so a child sees
// the test's own environment.
extern char** environ;

namespace zuta::testing {

std::filesystem::path fsPath(const std::string& name) { return std::filesystem::path(name); }

std::string utf8Of(const std::filesystem::path& path) { return path.string(); }

std::string makeTempFolder() {
  // mkdtemp writes the real name over the six X's, so it needs this writable copy, which then
  // holds the result.
  std::string pattern = (std::filesystem::temp_directory_path() / "zuta-test-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

Started startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name) {
  Started started;
  // Output goes to files, not pipes, so a child that prints a lot cannot block before
  // waitProgram() reads it. Two programs running at once in one dir need different names, or they
  // overwrite each other's output.
  started.out_path = dir + "/." + name + ".stdout";
  started.err_path = dir + "/." + name + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added. With the change of folder last, a relative dir
  // in the output names still counts from the test's own folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number, 0 for success. On failure process stays -1, which
  // waitProgram() answers with a default result, status -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) started.process = pid;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

RunResult waitProgram(const Started& started) {
  RunResult result;
  if (started.process < 0) return result;
  int status = 0;
  while (waitpid(static_cast<pid_t>(started.process), &status, 0) < 0) {
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(started.out_path);
  result.err = readFile(started.err_path);
  std::filesystem::remove(started.out_path);
  std::filesystem::remove(started.err_path);
  return result;
}

bool stillRunning(const Started& started) {
  siginfo_t info{};
  // WNOHANG returns at once and leaves si_pid 0 while the child runs. WNOWAIT keeps an ended child
  // collectable, so waitProgram() can still fetch its status.
  return ::waitid(P_PID, static_cast<id_t>(started.process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

TestPipe::TestPipe(bool file_writes) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of programs started meanwhile; an inherited write end would hold
  // off the end of file that readAll() waits for. On failure file_ stays null and ok() is false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  int file_fd = file_writes ? fds[1] : fds[0];
  other_ = file_writes ? fds[0] : fds[1];
  OpenOptions options;
  options.access = file_writes ? OpenOptions::Access::kWrite : OpenOptions::Access::kRead;
  // The File gets a descriptor of its own, opened by name as the programs open theirs.
  if (!systemFileSystem().open("/dev/fd/" + std::to_string(file_fd), FileRole::kOther, options, &file_).ok()) {
    file_.reset();
  }
  ::close(file_fd);
}

TestPipe::~TestPipe() { closeOther(); }

bool TestPipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take fewer bytes than offered, so the loop drops what went through and offers the
    // rest.
    ssize_t n = ::write(static_cast<int>(other_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TestPipe::readAll() {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(other_), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that no write end is open any more, so a test in the same thread must call
    // closeFile() before readAll(). An error also ends the loop, keeping the bytes read so far.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  closeOther();
  return bytes;
}

void TestPipe::closeOther() {
  if (other_ >= 0) ::close(static_cast<int>(other_));
  // The -1 makes a second call harmless, as when the destructor follows readAll().
  other_ = -1;
}

}  // namespace zuta::testing
