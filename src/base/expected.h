// Results that cannot be ignored, after LLVM's Error and Expected<T>: an
// error number (0 for success, a system error or one of the tool's own
// otherwise) or a value. Dropping one unread is a compile-time warning, and
// in a build with assertions a result destroyed before anyone looked at
// whether it failed ends the run at once, so a path that forgets to judge
// an error is found by the first test that takes it.
#ifndef MSGLIFT_BASE_EXPECTED_H_
#define MSGLIFT_BASE_EXPECTED_H_

#include <cstdlib>
#include <utility>

namespace msglift {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(int error) : error_(error) {}
  static Error Success() { return Error(); }
  Error(Error&& other) noexcept : error_(other.error_), checked_(other.checked_) {
    other.checked_ = true;
  }
  Error& operator=(Error&& other) noexcept {
    Check();
    error_ = other.error_;
    checked_ = other.checked_;
    other.checked_ = true;
    return *this;
  }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { Check(); }

  bool failed() {
    checked_ = true;
    return error_ != 0;
  }
  // The error number; 0 for success. Reading it counts as judging it.
  int error() {
    checked_ = true;
    return error_;
  }

 private:
  void Check() const {
#ifndef NDEBUG
    if (!checked_) std::abort();
#endif
  }

  int error_ = 0;
  bool checked_ = false;
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // NOLINT: as a return value
  explicit Expected(Error error) : error_(std::move(error)) {}

  bool failed() { return error_.failed(); }
  int error() { return error_.error(); }
  // Only after failed() said no.
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace msglift

#endif  // MSGLIFT_BASE_EXPECTED_H_
