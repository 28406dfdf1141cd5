/*
 * Draws a progress line over itself on a stream: show() limits how often it redraws and records in
 * shown_ that there is something for clear() to erase.
 */
#include "run/progress_line.h"

#include <cstdio>

namespace zuta {
namespace {

// "\r" back to the line's start, "ESC [ K" erases to its end.
constexpr char kClearLine[] = "\r\033[K";

}  // namespace

void ProgressLine::show(int64_t done) {
  Clock::time_point now = Clock::now();
  if (now - started_ < std::chrono::seconds(1)) return;
  // After clear() the next call draws at once, however recent shown_at_ is.
  if (shown_ && now - shown_at_ < std::chrono::milliseconds(200)) return;
  shown_at_ = now;
  shown_ = true;
  // At least 1 here, given the first check, so the rates below never divide by zero.
  double seconds = std::chrono::duration<double>(now - started_).count();
  constexpr double kMiB = 1024.0 * 1024.0;
  char line[160];
  if (total_ > 0) {
    std::snprintf(line, sizeof line, "%s: %.1f of %.1f MiB, %.1f MiB/s", label_.c_str(), done / kMiB, total_ / kMiB,
                  done / kMiB / seconds);
  } else {
    std::snprintf(line, sizeof line, "%s: %.1f MiB, %.1f MiB/s", label_.c_str(), done / kMiB, done / kMiB / seconds);
  }
  out_ << kClearLine << line << std::flush;
}

void ProgressLine::clear() {
  if (!shown_) return;
  out_ << kClearLine << std::flush;
  // A second call, such as the destructor's, then writes nothing.
  shown_ = false;
}

}  // namespace zuta
