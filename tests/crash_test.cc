// Runs of zuta killed at many moments: the undo file left behind puts back every byte
// that reached the target. The kill points are set by what the run has done, watched
// from outside (patch bytes read, undo file written, target bytes changed), never by
// time, so that a slow or busy machine moves none of them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "run/patch_run.h"
#include "script/ips_patch.h"
#include "script/ips_test_util.h"
#include "script/script_format.h"
#include "test_util.h"

extern char** environ;

namespace zuta::testing {
namespace {

constexpr uint32_t kRngStart = 86420;
constexpr std::size_t kTargetSize = 512 * 1024;
constexpr std::size_t kPatchSize = 6 * WriteBatcher::kFullBytes + (1 << 20);
// The most undo text one command adds: a command writes fewer bytes than its text holds,
// each recorded as two hex digits, with a few entry heads.
constexpr std::size_t kCommandUndoBytes = 4 * kMaxCommandText;
// No wait below is timed; this only ends a run that hangs, so that the test fails
// rather than waits forever.
constexpr auto kHangLimit = std::chrono::minutes(5);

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

// The same for an IPS patch: long and short literals and runs all over the target, some
// past its end.
std::string largeIpsPatch(std::mt19937& rng, std::size_t target_size) {
  std::string patch(kIpsHeader);
  while (patch.size() < kPatchSize) {
    int64_t offset = static_cast<int64_t>(rng() % (target_size + 8192));
    unsigned kind = rng() % 100;
    if (kind < 40) {
      patch += literalRecord(offset, randomBytes(rng, 1 + rng() % kIpsMaxRecordBytes));
    } else if (kind < 80) {
      patch += literalRecord(offset, randomBytes(rng, 1 + rng() % 16));
    } else {
      patch += runRecord(offset, 1 + rng() % kIpsMaxRecordBytes, static_cast<char>(rng()));
    }
  }
  return patch + std::string(kIpsEnd);
}

// How many of the first original.size() bytes of now differ from original.
std::size_t bytesLost(const std::string& original, const std::string& now) {
  std::size_t lost = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (i >= now.size() || now[i] != original[i]) ++lost;
  }
  return lost;
}

std::size_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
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

// True while pid runs; it is not waited for, so its status stays for waitpid().
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Polls until reached() holds; false when the run ended first or seems to hang.
bool waitUntil(pid_t pid, const std::function<bool()>& reached) {
  auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!reached()) {
    if (!running(pid) || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Writes bytes in pieces of varying size, counting what it has written; stops early once
// the reader is gone. close_at_end: closes fd once all is written, so that the reader
// sees the end of the file (the text of the end command runs up to it).
void writeInPieces(int fd, const std::string& bytes, uint32_t rng_start, std::atomic<std::size_t>& written,
                   bool close_at_end) {
  std::mt19937 rng(rng_start);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 + rng() % (256 * 1024));
    ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
    written = done;
  }
  if (close_at_end) ::close(fd);
}

// What a kill point waits for before the run is killed.
enum class Progress {
  kPatchRead,      // the run has read this many bytes of the patch
  kUndoWritten,    // the undo file holds this many bytes
  kTargetChanged,  // this many bytes of the target differ from the original
};

struct KillPoint {
  Progress progress;
  std::size_t amount;
  bool whole_patch;  // the run gets all of the patch and may end before the kill (not
                     // with kPatchRead, which counts on the FIFO staying open)
};

const char* progressName(Progress progress) {
  switch (progress) {
    case Progress::kPatchRead:
      return "patch bytes read";
    case Progress::kUndoWritten:
      return "undo file bytes";
    case Progress::kTargetChanged:
      return "target bytes changed";
  }
  return "?";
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

  // Feeds fed to a fresh run through a FIFO and kills the run with SIGKILL once it has
  // reached point. Unless point.whole_patch, fed lacks the end of the patch, so the run
  // cannot end before. Returns the run's wait status; fails the test when the run hung,
  // or ended before the point where it could not.
  int runAndKill(const std::string& fed, const KillPoint& point, const std::string& original, uint32_t rng_start) {
    std::filesystem::remove(path("FIX.PAT"));
    std::filesystem::remove(path("FIX.old"));
    EXPECT_EQ(::mkfifo(path("FIX.PAT").c_str(), 0600), 0);
    pid_t pid = spawnZuta(dir_);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    // Open for writing once zuta has opened it for reading.
    int fd = -1;
    bool opened = waitUntil(pid, [&] {
      fd = ::open(path("FIX.PAT").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0 || errno != ENXIO;
    });
    EXPECT_TRUE(opened && fd >= 0) << "zuta did not open the patch";
    std::atomic<std::size_t> written{0};
    std::thread writer;
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      writer = std::thread(writeInPieces, fd, std::cref(fed), rng_start, std::ref(written), point.whole_patch);
      bool reached = waitUntil(pid, [&] {
        switch (point.progress) {
          case Progress::kPatchRead: {
            std::size_t sent = written;  // before the unread count, so as never to count ahead
            int unread = 0;
            return ::ioctl(fd, FIONREAD, &unread) == 0 && sent >= static_cast<std::size_t>(unread) &&
                   sent - static_cast<std::size_t>(unread) >= point.amount;
          }
          case Progress::kUndoWritten:
            return fileSize(path("FIX.old")) >= point.amount;
          case Progress::kTargetChanged:
            return bytesLost(original, read("T")) >= point.amount;
        }
        return false;
      });
      EXPECT_TRUE(reached || (point.whole_patch && !running(pid)))
          << "the run ended or hung before " << point.amount << " " << progressName(point.progress);
    }
    ::kill(pid, SIGKILL);
    if (writer.joinable()) writer.join();
    if (fd >= 0 && !point.whole_patch) ::close(fd);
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

  // One whole run first: it must succeed and be undone, and its undo file tells how far
  // a run gets before the end of the patch.
  write("T", original);
  write("FIX.PAT", patch);
  ASSERT_EQ(zuta({"T", "FIX.PAT"}).status, 0);
  ASSERT_GT(bytesLost(original, read("T")), original.size() / 2);
  const std::string whole_undo = read("FIX.old");
  ASSERT_EQ(zuta({"T", "FIX.old"}).status, 0);
  ASSERT_EQ(bytesLost(original, read("T")), 0u);

  // Most runs below get all of the patch but the "nd" of its end command, so they carry
  // out every command before it and then wait for more. A commit is due at the latest
  // once its entries reach kCommitUndoBytes, so it holds one command's entries more at
  // most. A waiting run has therefore written all of the whole run's undo file but the
  // last commit's part; and once the undo file has grown past one commit's most, the
  // second commit has begun, which writes the first one's target bytes before its own
  // entries.
  const std::string cut = patch.substr(0, patch.size() - 3);
  ASSERT_EQ(cut.substr(cut.size() - 2), "\n@");
  const std::size_t header = whole_undo.find('\n') + 1;
  const std::size_t one_commit = UndoJournal::kCommitUndoBytes + kCommandUndoBytes;
  const std::size_t undo_reached = whole_undo.size() - one_commit;
  ASSERT_GT(undo_reached, header + 2 * one_commit) << "the patch makes too few commits";

  // Kill points spread evenly between the first and the last amount of each kind of
  // progress that a run surely reaches; and a few in the commit at the end, which a run
  // that gets the whole patch may finish before the kill.
  struct Spread {
    Progress progress;
    std::size_t first, last;
    int points;
    bool whole_patch;
  };
  const Spread spreads[] = {
      {Progress::kPatchRead, 1, cut.size(), 12, false},
      {Progress::kUndoWritten, header + 1, undo_reached, 14, false},
      {Progress::kTargetChanged, 1, original.size() / 2, 3, false},
      {Progress::kUndoWritten, undo_reached + 1, whole_undo.size(), 3, true},
  };
  std::vector<KillPoint> points;
  for (const Spread& s : spreads) {
    for (int i = 0; i < s.points; ++i) {
      std::size_t amount = s.first + (s.last - s.first) * static_cast<std::size_t>(i) / (s.points - 1);
      points.push_back({s.progress, amount, s.whole_patch});
    }
  }

  int killed = 0;
  int changed = 0;      // kills after which the target held patched bytes
  int must_change = 0;  // kill points that come after the first target bytes are written
  std::size_t lost = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const KillPoint& point = points[k];
    SCOPED_TRACE("kill point " + std::to_string(k) + ": " + std::to_string(point.amount) + " " +
                 progressName(point.progress) + ", rng start value " + std::to_string(kRngStart));
    write("T", original);
    int status = runAndKill(point.whole_patch ? patch : cut, point, original, kRngStart + static_cast<uint32_t>(k));
    bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(was_killed || (point.whole_patch && WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "wait status " << status;
    killed += was_killed;
    bool target_changed = bytesLost(original, read("T")) > 0;
    changed += target_changed;
    if (point.progress == Progress::kTargetChanged ||
        (point.progress == Progress::kUndoWritten && point.amount > header + one_commit)) {
      ++must_change;
      EXPECT_TRUE(target_changed) << "the run had written target bytes, yet none is changed";
    }

    if (fileExists(path("FIX.old"))) zuta({"T", "FIX.old"});
    std::size_t lost_here = bytesLost(original, read("T"));
    EXPECT_EQ(lost_here, 0u) << "undo file of " << read("FIX.old").size() << " bytes";
    lost += lost_here;
  }
  std::cout << "crash test: " << points.size() << " kill points, " << killed << " killed, " << changed
            << " with patched bytes in the target, " << lost << " bytes lost\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(must_change, static_cast<int>(points.size()) / 4) << "too few kills come after a commit to prove anything";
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

// An IPS patch goes through the same journal: a run killed at any point of its commits
// leaves an undo file that puts back every byte. The patch comes whole through the FIFO
// (a run reads an IPS patch whole before it writes anything), so each run may end before
// its kill point; the first points come long before the end of any run.
TEST_F(CrashTest, KilledIpsRunLeavesAnUndoFileThatRestoresTheTarget) {
  std::mt19937 rng(kRngStart + 1);
  const std::string original = randomBytes(rng, kTargetSize);
  const std::string patch = largeIpsPatch(rng, original.size());

  write("T", original);
  write("FIX.PAT", patch);  // its first bytes, not its name, make it an IPS patch
  ASSERT_EQ(zuta({"T", "FIX.PAT"}).status, 0);
  const std::string whole_undo = read("FIX.old");
  ASSERT_EQ(zuta({"T", "FIX.old"}).status, 0);
  ASSERT_EQ(bytesLost(original, read("T")), 0u);
  const std::size_t header = whole_undo.find('\n') + 1;
  ASSERT_GT(whole_undo.size(), header + 4 * UndoJournal::kCommitUndoBytes) << "the patch makes too few commits";

  std::vector<KillPoint> points;
  const int kUndoPoints = 10;
  for (int i = 0; i < kUndoPoints; ++i) {
    std::size_t amount = header + 1 + (whole_undo.size() - header - 1) * static_cast<std::size_t>(i) / (kUndoPoints - 1);
    points.push_back({Progress::kUndoWritten, amount, true});
  }
  for (std::size_t amount : {std::size_t{1}, original.size() / 4, original.size() / 2}) {
    points.push_back({Progress::kTargetChanged, amount, true});
  }
  int killed = 0;
  std::size_t lost = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const KillPoint& point = points[k];
    SCOPED_TRACE("kill point " + std::to_string(k) + ": " + std::to_string(point.amount) + " " +
                 progressName(point.progress));
    write("T", original);
    int status = runAndKill(patch, point, original, kRngStart + 100 + static_cast<uint32_t>(k));
    bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(was_killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "wait status " << status;
    killed += was_killed;
    if (fileExists(path("FIX.old"))) zuta({"T", "FIX.old"});
    std::size_t lost_here = bytesLost(original, read("T"));
    EXPECT_EQ(lost_here, 0u) << "undo file of " << read("FIX.old").size() << " bytes";
    lost += lost_here;
  }
  std::cout << "IPS crash test: " << points.size() << " kill points, " << killed << " killed, " << lost
            << " bytes lost\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(killed, 0) << "no run was killed: nothing was proved";
}

}  // namespace
}  // namespace zuta::testing
