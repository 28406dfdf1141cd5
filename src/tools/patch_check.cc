#include "tools/patch_check.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "script/script_reader.h"

namespace zuta {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kPastEnd = "past end";
constexpr std::size_t kOutputChunk = 64 * 1024;

int digits(int64_t value) {
  int count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

void appendHex(std::string& line, unsigned byte) {
  line.push_back(kHex[byte >> 4]);
  line.push_back(kHex[byte & 0xf]);
}

std::string count(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

}  // namespace

void CheckRecorder::beforeByte() {
  expect();
  commands_.push_back({expected_, 1});
}

void CheckRecorder::listBegun() {
  take();
  list_ = {0, 0};
}

void CheckRecorder::beforeListBytes(std::size_t count) {
  take();
  list_ = {target_->position(), count};
}

void CheckRecorder::listEnded() {
  if (list_.length == 0) return;
  // The list's bytes are the last ones the target took.
  const char* bytes = target_->lastWritten(list_.length);
  for (std::size_t i = 0; i < list_.length; ++i) store(list_.start + static_cast<int64_t>(i), bytes[i]);
  commands_.push_back(list_);
}

void CheckRecorder::expect() {
  take();
  expected_ = target_->position();
}

// Sequential writes find their extent at the last one without a search.
CheckRecorder::Extents::iterator CheckRecorder::findExtent(int64_t offset) {
  auto it = last_;
  if (it != extents_.end() && it->first <= offset &&
      (std::next(it) == extents_.end() || std::next(it)->first > offset)) {
    return it;
  }
  it = extents_.upper_bound(offset);
  return it == extents_.begin() ? extents_.end() : std::prev(it);
}

void CheckRecorder::take() {
  if (expected_ < 0) return;
  int64_t offset = expected_;
  expected_ = -1;
  store(offset, *target_->lastWritten(1));
}

void CheckRecorder::store(int64_t offset, char byte) {
  auto it = findExtent(offset);
  if (it != extents_.end()) {
    int64_t end = it->first + static_cast<int64_t>(it->second.size());
    if (offset < end) {
      it->second[static_cast<std::size_t>(offset - it->first)] = byte;  // written again
      last_ = it;
      return;
    }
    if (offset == end) {
      // No extent starts at offset, so this one can grow over it.
      it->second.push_back(byte);
      ++positions_;
      last_ = it;
      return;
    }
  }
  last_ = extents_.emplace(offset, std::string(1, byte)).first;
  ++positions_;
}

unsigned char CheckRecorder::finalByte(int64_t offset) const {
  auto it = std::prev(extents_.upper_bound(offset));
  return static_cast<unsigned char>(it->second[static_cast<std::size_t>(offset - it->first)]);
}

int PatchCheck::run(const std::string& target_name, const std::string& patch_name) {
  IoResult opened = fs_.open(target_name, O_RDONLY);
  if (!opened.ok()) {
    err_ << "zuta-check: cannot open '" << target_name << "': " << std::strerror(opened.error) << "\n";
    return kCannotRead;
  }
  int target_fd = static_cast<int>(opened.value);
  struct stat st;
  if (fs_.fstat(target_fd, &st).ok() && S_ISDIR(st.st_mode)) {
    err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(EISDIR) << "\n";
    fs_.close(target_fd);
    return kCannotRead;
  }
  // A run of zuta on the target changes it: the check waits for it to end.
  lockInTurn(fs_, target_fd, FileSystem::Lock::kShared, [&] {
    err_ << "zuta-check: waiting for another run on '" << target_name << "'\n" << std::flush;
  });
  opened = fs_.open(patch_name, O_RDONLY);
  if (!opened.ok()) {
    err_ << "zuta-check: cannot open '" << patch_name << "': " << std::strerror(opened.error) << "\n";
    fs_.close(target_fd);
    return kCannotRead;
  }
  int patch_fd = static_cast<int>(opened.value);

  int status;
  {
    // Both views are the read-only descriptor: nothing is flushed, so nothing is written.
    TargetFile target(fs_, target_fd, target_fd);
    CommandInterpreter interpreter(&target);
    CheckRecorder recorder(&target);
    interpreter.attach(&recorder);
    if (applyScript(patch_fd, interpreter)) {
      recorder.finish();
      status = report(target, recorder, target_name);
    } else {
      status = kScriptError;
    }
  }
  fs_.close(patch_fd);
  fs_.close(target_fd);
  return status;
}

bool PatchCheck::applyScript(int patch_fd, CommandInterpreter& interpreter) {
  ScriptReader reader(fs_, patch_fd);
  if (!reader.findFirstCommand()) {
    err_ << ScriptReader::kNoCommandMessage;
    return false;
  }
  for (;;) {
    switch (reader.next()) {
      case ScriptReader::Outcome::kTooLong:
        err_ << ScriptReader::kTooLongMessage;
        return false;
      case ScriptReader::Outcome::kEndOfInput:
        err_ << ScriptReader::kPrematureEndMessage;
        return false;
      case ScriptReader::Outcome::kText:
        break;
    }
    HandleResult result = interpreter.handle(reader.text());
    if (result.kind == HandleResult::kFail) {
      err_ << result.message;
      return false;
    }
    if (result.kind == HandleResult::kEnd) return true;
  }
}

// The listing lines up as "offset  now       new": the offset in decimal, as start
// commands name it, right-aligned; the bytes as two hex digits, the current one or
// "past end". The verdict counts writing commands, each applied when all its bytes
// already hold their final value, so that equal bytes a list repeats between its changes
// do not make an unapplied patch look partly applied.
int PatchCheck::report(TargetFile& target, const CheckRecorder& recorder,
                       const std::string& target_name) {
  auto cannotRead = [&] {
    err_ << "zuta-check: cannot read '" << target_name << "'\n";
    return kCannotRead;
  };
  const CheckRecorder::Extents& extents = recorder.extents();
  int64_t last = extents.empty() ? 0
                                 : extents.rbegin()->first +
                                       static_cast<int64_t>(extents.rbegin()->second.size()) - 1;
  std::size_t width = static_cast<std::size_t>(std::max(6, digits(last)));
  std::string text(width - 6, ' ');
  text += "offset  now       new\n";

  std::size_t same = 0;
  for (const auto& [first, values] : extents) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      int64_t offset = first + static_cast<int64_t>(i);
      int now = -1;
      if (!target.priorByte(offset, &now).ok()) {
        out_ << text;
        return cannotRead();
      }
      auto next = static_cast<unsigned char>(values[i]);
      char number[24];
      char* end = std::to_chars(number, number + sizeof number, offset).ptr;
      text.append(width - static_cast<std::size_t>(end - number), ' ');
      text.append(number, end);
      text += "  ";
      if (now < 0) {
        text += kPastEnd;
      } else {
        appendHex(text, static_cast<unsigned>(now));
        text.append(kPastEnd.size() - 2, ' ');
      }
      text += "  ";
      appendHex(text, next);
      text.push_back('\n');
      if (now == next) ++same;
      if (text.size() >= kOutputChunk) {
        out_ << text;
        text.clear();
      }
    }
  }

  std::size_t applied = 0;
  for (const CheckRecorder::Command& command : recorder.commands()) {
    bool done = true;
    bool read = true;
    for (std::size_t i = 0; i < command.length && done && read; ++i) {
      int64_t offset = command.start + static_cast<int64_t>(i);
      int now = -1;
      read = target.priorByte(offset, &now).ok();
      done = now == recorder.finalByte(offset);
    }
    if (!read) {
      out_ << text;
      return cannotRead();
    }
    if (done) ++applied;
  }

  std::size_t written = recorder.positions();
  std::size_t commands = recorder.commands().size();
  text += count(written, " byte", " bytes") + " written: " + std::to_string(written - same) +
          " would change, " +
          count(same, " already holds its new value\n", " already hold their new value\n");
  text += count(commands, " writing command", " writing commands") + ": " +
          std::to_string(applied) + " already applied\n";
  if (applied == commands) {
    out_ << text << "already applied\n";
    return kAlreadyApplied;
  }
  out_ << text << (applied == 0 ? "not applied\n" : "partly applied\n");
  return kWouldChange;
}

}  // namespace zuta
