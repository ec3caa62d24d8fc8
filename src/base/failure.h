// The failure slot and the channel number, shared by the file channels and
// everything that calls them.
#ifndef MSGLIFT_BASE_FAILURE_H_
#define MSGLIFT_BASE_FAILURE_H_

#include <cstdint>

namespace msglift {

// A file channel's number: 0 and above.
using FileChannel = int16_t;

// Where a failing file operation leaves its error number for its caller;
// empty (0) until something fails. The first failure is the one kept: what
// fails after it (a close, a cut back) follows from it.
class FailureSlot {
 public:
  void Record(int error) {
    if (error_ == 0) error_ = error;
  }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  int error_ = 0;
};

}  // namespace msglift

#endif  // MSGLIFT_BASE_FAILURE_H_
