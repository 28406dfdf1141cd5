// A run that goes on for more than a second keeps one progress line on standard error
// when that is a terminal, and clears it at the end; standard output stays as it is.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace zuta::testing {
namespace {

class ProgressTest : public TempDirTest {
 protected:
  // Runs program in the test's folder with standard error on a pseudo-terminal and
  // standard output to a file, while feeding fifo (one of its arguments) first with
  // feed's first half, then, after a pause of more than a second, the rest. Returns the
  // exit status; the terminal's output goes to terminal.
  int runOnTerminal(const std::string& program, const std::vector<std::string>& args, const std::string& fifo,
                    const std::string& feed, std::string* terminal) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);

    std::thread writer([&] {
      int fd = ::open(path(fifo).c_str(), O_WRONLY | O_CLOEXEC);
      std::size_t half = feed.size() / 2;
      (void)!::write(fd, feed.data(), half);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      for (std::size_t at = half; at < feed.size();) {
        ssize_t n = ::write(fd, feed.data() + at, feed.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // Read the terminal until the program has closed it (EIO on Linux).
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      terminal->append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(ProgressTest, LongRunsShowAndClearOneLine) {
  std::string lists = "@st0\n";
  for (int i = 0; i < 2000; ++i) lists += "@hx[" + std::string(2000, '5') + "]\n";
  lists += "@nd\n";
  write("T", std::string(1 << 20, 'x'));
  write("ORIGINAL", std::string(4 << 20, 'o'));
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string fifo;
    std::string feed;
    int status;
    std::string label;
  } cases[] = {
      {"zuta", ZUTA_BINARY, {"T", "P.PAT"}, "P.PAT", lists, 0, "zuta: "},
      {"zuta-check, after zuta applied the lists", ZUTA_CHECK_BINARY, {"-s", "T", "P.PAT"}, "P.PAT", lists, 3,
       "zuta-check: "},
      {"zuta-diff", ZUTA_DIFF_BINARY, {"ORIGINAL", "CHANGED"}, "CHANGED", std::string(4 << 20, 'c'), 1, "zuta-diff: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.PAT");
    remove("P.old");
    remove("CHANGED");
    std::string terminal;
    EXPECT_EQ(runOnTerminal(c.program, c.args, c.fifo, c.feed, &terminal), c.status);
    EXPECT_NE(terminal.find("\r\033[K" + c.label), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" MiB, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" MiB/s"), std::string::npos) << terminal;
    EXPECT_TRUE(terminal.ends_with("\r\033[K")) << "the line is not cleared: " << terminal;
    EXPECT_EQ(terminal.find('\n'), std::string::npos) << terminal;
    // zuta's standard output is its banner and nothing else, terminal or not.
    if (c.program == ZUTA_BINARY) {
      EXPECT_EQ(read("stdout"), kBanner);
    }
  }
}

}  // namespace
}  // namespace zuta::testing
