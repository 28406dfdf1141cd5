// Runs of zuta killed at many moments: the undo file left behind puts back every byte
// that reached the target.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "run/commit_policy.h"
#include "run/patch_run.h"
#include "script/script_format.h"
#include "test_util.h"

extern char** environ;

namespace zuta::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRngStart = 86420;
constexpr std::size_t kTargetSize = 512 * 1024;
constexpr std::size_t kPatchSize = 4 * CommitPolicy::kCommitBytes + (1 << 20);
constexpr int kKillPoints = 32;

// Several MiB of commands that overwrite the target many times over, so positions repeat
// across commits, with some writes past its end.
std::string largePatch(std::mt19937& rng, std::size_t target_size) {
  std::string script = "Large patch\n@st0\n";
  while (script.size() < kPatchSize) {
    unsigned kind = rng() % 100;
    if (kind < 10) {
      script += "@st" + std::to_string(rng() % (target_size + 8192)) + "\n";
    } else if (kind < 50) {
      script += "@hx[" + hex(randomBytes(rng, 1 + rng() % kMaxUndoListBytes)) + "]\n";
    } else if (kind < 80) {
      std::string text = randomBytes(rng, 1 + rng() % 4000);
      std::replace(text.begin(), text.end(), kCommandMarker, 'a');
      std::replace(text.begin(), text.end(), kListEnd, 'b');
      script += "@pa[" + text + "]\n";
    } else if (kind < 95) {
      script += "@" + std::to_string(10 + rng() % 246) + "\n";
    } else {
      script += "@sk\n";
    }
  }
  return script + "@nd\n";
}

// How many of the first original.size() bytes of now differ from original.
std::size_t bytesLost(const std::string& original, const std::string& now) {
  std::size_t lost = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (i >= now.size() || now[i] != original[i]) ++lost;
  }
  return lost;
}

// Starts zuta on T and FIX.PAT in dir, its output discarded.
pid_t spawnZuta(const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const char* argv[] = {ZUTA_BINARY, "T", "FIX.PAT", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, ZUTA_BINARY, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Opens the FIFO for writing once zuta has opened it for reading; -1 after 10 s.
int openFifoWriter(const std::string& fifo) {
  auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

// Writes bytes in pieces of varying size, pausing now and then; stops early once the
// reader is gone.
void writeInPieces(int fd, const std::string& bytes, uint32_t rng_start) {
  std::mt19937 rng(rng_start);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 + rng() % (256 * 1024));
    ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
    if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
}

char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits until zuta has read everything in the FIFO and sleeps waiting for more, so that
// it has carried out every complete command written so far; gives up after 5 s.
void waitUntilStalled(int fifo_fd, pid_t pid) {
  auto give_up = Clock::now() + std::chrono::seconds(5);
  int quiet = 0;
  while (quiet < 3 && Clock::now() < give_up) {
    int unread = 0;
    bool idle = ::ioctl(fifo_fd, FIONREAD, &unread) == 0 && unread == 0 && processState(pid) == 'S';
    quiet = idle ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class CrashTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_sigpipe_ = ::signal(SIGPIPE, SIG_IGN);  // a killed reader must not end the test
  }
  void TearDown() override {
    ::signal(SIGPIPE, old_sigpipe_);
    TempDirTest::TearDown();
  }

  // Feeds patch to a fresh run through a FIFO and kills the run with SIGKILL: after
  // `prefix` bytes once the run has stalled for more, or after `delay` while the whole
  // patch streams in. Returns the run's wait status.
  int runAndKill(const std::string& patch, std::size_t prefix, Clock::duration delay, uint32_t rng_start) {
    std::filesystem::remove(path("FIX.PAT"));
    std::filesystem::remove(path("FIX.old"));
    EXPECT_EQ(::mkfifo(path("FIX.PAT").c_str(), 0600), 0);
    pid_t pid = spawnZuta(dir_);
    EXPECT_GT(pid, 0);
    int fd = openFifoWriter(path("FIX.PAT"));
    EXPECT_GE(fd, 0);
    if (prefix < patch.size()) {
      writeInPieces(fd, patch.substr(0, prefix), rng_start);
      waitUntilStalled(fd, pid);
      ::kill(pid, SIGKILL);
    } else {
      std::thread writer(writeInPieces, fd, std::cref(patch), rng_start);
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      writer.join();
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  void (*old_sigpipe_)(int) = SIG_DFL;
};

TEST_F(CrashTest, KilledRunLeavesAnUndoFileThatRestoresTheTarget) {
  std::mt19937 rng(kRngStart);
  const std::string original = randomBytes(rng, kTargetSize);
  const std::string patch = largePatch(rng, original.size());
  ASSERT_GT(patch.size(), 4 * CommitPolicy::kCommitBytes);

  // One whole run first: it must succeed and be undone, and it times the kills below.
  write("T", original);
  write("FIX.PAT", patch);
  auto began = Clock::now();
  ASSERT_EQ(zuta({"T", "FIX.PAT"}).status, 0);
  Clock::duration whole_run = Clock::now() - began;
  ASSERT_GT(bytesLost(original, read("T")), original.size() / 2);
  ASSERT_EQ(zuta({"T", "FIX.old"}).status, 0);
  ASSERT_EQ(bytesLost(original, read("T")), 0u);

  int killed = 0;
  int changed = 0;  // kills after which the target held patched bytes
  std::size_t lost = 0;
  for (int k = 0; k < kKillPoints; ++k) {
    // Even points stall after a growing prefix; odd points kill a streaming run at a
    // growing fraction of the time a whole run takes.
    int step = k / 2 + 1;
    constexpr int kSteps = kKillPoints / 2 + 1;
    std::size_t prefix = k % 2 == 0 ? patch.size() * step / kSteps : patch.size();
    Clock::duration delay = whole_run * step / kSteps;
    SCOPED_TRACE("kill point " + std::to_string(k) + ", rng start value " + std::to_string(kRngStart));
    write("T", original);
    int status = runAndKill(patch, prefix, delay, kRngStart + static_cast<uint32_t>(k));
    bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(was_killed || (k % 2 == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "wait status " << status;
    killed += was_killed;
    changed += bytesLost(original, read("T")) > 0;

    if (fileExists(path("FIX.old"))) zuta({"T", "FIX.old"});
    std::size_t lost_here = bytesLost(original, read("T"));
    EXPECT_EQ(lost_here, 0u) << "prefix " << prefix << ", undo file of " << read("FIX.old").size() << " bytes";
    lost += lost_here;
  }
  std::cout << "crash test: " << kKillPoints << " kill points, " << killed << " killed, " << changed
            << " with patched bytes in the target, " << lost << " bytes lost\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(changed, kKillPoints / 4) << "too few kills came after a commit to prove anything";
}

// A kill can also cut the last write to the undo file short (a write is cut at a page
// boundary, which can fall anywhere in an entry), before the target bytes it covers are
// written; a power loss can leave the unwritten rest as zeros, or a hole of zeros inside
// it. Applying such an undo file to the untouched target must leave its bytes as they
// are: a last entry without its line end is not carried out ("@106" cut to "@10" would
// write a wrong byte), and the first NUL ends the file.
TEST_F(CrashTest, UndoFileCutShortChangesNoTargetByte) {
  std::string original;
  for (int i = 0; i < 64; ++i) original += static_cast<char>(100 + i * 2);
  write("T", original);
  write("FIX.PAT", "@st3\n@01\n@02\n@hx[0102]\n@sk\n@pa[xyz]\n@st40\n@200\n@nd\n");
  ASSERT_EQ(zuta({"T", "FIX.PAT"}).status, 0);
  const std::string undo = read("FIX.old");
  ASSERT_EQ(undo, "ZUTA 1.2 unpatch file for T\n@st3\n@106\n@108\n@hx[6e70]\n@sk\n@hx[747678]\n"
                  "@st40\n@180\n@nd\n");

  const std::string zeros(4096, '\0');
  for (std::size_t cut = 0; cut <= undo.size(); ++cut) {
    const std::string left = undo.substr(0, cut);
    const std::string variants[] = {left, left + zeros, left + std::string(3, '\0') + undo.substr(std::min(cut + 3, undo.size()))};
    for (const std::string& cut_undo : variants) {
      SCOPED_TRACE("undo file cut to \"" + left + "\", " + std::to_string(cut_undo.size() - left.size()) + " bytes after");
      write("T", original);
      write("CUT.old", cut_undo);
      zuta({"T", "CUT.old"});
      EXPECT_EQ(bytesLost(original, read("T")), 0u);
    }
  }
}

}  // namespace
}  // namespace zuta::testing
