// One line on a terminal that tells how far a long run has got: shown once the run has
// gone on for a second, kept up to date a few times a second, cleared at the end. Off,
// it writes nothing, so that output that is no terminal stays clean.
#ifndef ZUTA_RUN_PROGRESS_LINE_H_
#define ZUTA_RUN_PROGRESS_LINE_H_

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace zuta {

class ProgressLine {
 public:
  // Writes to out, when on, as "LABEL: DONE of TOTAL MiB, RATE MiB/s"; a total of 0 or
  // less is not known and not shown.
  ProgressLine(std::ostream& out, bool on, std::string label, int64_t total)
      : out_(out), on_(on), label_(std::move(label)), total_(total), started_(Clock::now()) {}
  ~ProgressLine() { clear(); }

  // done bytes of the total are done; cheap enough to call for every command.
  void update(int64_t done) {
    if (!on_ || done - checked_ < kCheckBytes) return;
    checked_ = done;
    show(done);
  }

  // Takes the line away, if it is shown.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kCheckBytes = 256 * 1024;

  void show(int64_t done);

  std::ostream& out_;
  bool on_;
  std::string label_;
  int64_t total_;
  Clock::time_point started_;
  Clock::time_point shown_at_{};
  int64_t checked_ = 0;
  bool shown_ = false;
};

}  // namespace zuta

#endif  // ZUTA_RUN_PROGRESS_LINE_H_
