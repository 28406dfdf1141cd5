// The outcome of an operation on one of a run's files, as a value: success, or which call
// failed (a read or a write) on which file, with the system's error number.
#ifndef ZUTA_IO_FILE_STATUS_H_
#define ZUTA_IO_FILE_STATUS_H_

namespace zuta {

class FileStatus {
 public:
  enum class Op { kNone, kRead, kWrite };
  enum class File { kTarget, kUndo, kTemporary };

  FileStatus() = default;  // success
  static FileStatus readFailed(File file, int error) { return {Op::kRead, file, error}; }
  static FileStatus writeFailed(File file, int error) { return {Op::kWrite, file, error}; }

  bool ok() const { return op_ == Op::kNone; }
  Op op() const { return op_; }
  File file() const { return file_; }
  int error() const { return error_; }

 private:
  FileStatus(Op op, File file, int error) : op_(op), file_(file), error_(error) {}

  Op op_ = Op::kNone;
  File file_ = File::kTarget;
  int error_ = 0;
};

}  // namespace zuta

#endif  // ZUTA_IO_FILE_STATUS_H_
