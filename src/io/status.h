// The outcome of an operation on a file, as a value: success, or which file (its name
// and its role in the run), which operation on it failed, and the system's error number.
#ifndef ZUTA_IO_STATUS_H_
#define ZUTA_IO_STATUS_H_

#include <string>
#include <utility>

namespace zuta {

// What a file is to the program that opened it; a temporary file has no name.
enum class FileRole { kTarget, kPatch, kUndo, kTemporary, kOther };

class Status {
 public:
  enum class Op { kNone, kOpen, kRead, kWrite, kSync, kRename, kLock };

  Status() = default;  // success
  static Status failed(Op op, std::string name, FileRole role, int error) {
    return Status(op, std::move(name), role, error);
  }

  bool ok() const { return op_ == Op::kNone; }
  Op op() const { return op_; }
  const std::string& name() const { return name_; }
  FileRole role() const { return role_; }
  // An errno value (the Win32 layer maps its error codes onto them).
  int error() const { return error_; }

 private:
  Status(Op op, std::string name, FileRole role, int error)
      : op_(op), name_(std::move(name)), role_(role), error_(error) {}

  Op op_ = Op::kNone;
  std::string name_;
  FileRole role_ = FileRole::kOther;
  int error_ = 0;
};

}  // namespace zuta

#endif  // ZUTA_IO_STATUS_H_
