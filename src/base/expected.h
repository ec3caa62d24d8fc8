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

// The tool's own error numbers, apart from the system's (errno values and
// Win32 error codes, which are positive); each has one meaning.
enum ErrorCode : int {
  kBadName = -1,        // a path no channel takes: empty, a wildcard, too long
  kBadChannel = -2,     // a negative channel number
  kChannelInUse = -3,
  kNotOpen = -4,
  kBadLength = -5,      // a cut before the first byte
  kReplaced = -6,       // the name no longer leads to the file opened
  kMessageChanged = -7, // the message's length changed while it was read
  kNotJournaled = -8,   // bytes that the journal does not name: not written
  kMixedIn = -9,        // another program's bytes among this run's
  // Another process holds the file or its lock file: worth another try a
  // little later.
  kHeldElsewhere = -10,
  kNotOwnFile = -11,    // not a regular file of this user's (kOwnFileOnly)
  kNoFile = -12,        // nothing at the name (kOwnFileOnly), nothing a search finds
  kForeignJournal = -13,   // a journal this tool may not act on
  kRepairUnsettled = -14,  // a journal whose repair could not be finished now
  kJournalTaken = -15,     // something else at the journal's name
  kPastTheEnd = -16,       // bytes asked for that a file does not hold
  kMessageUnreadable = -17,  // the message could not be read for its record
  kNoNumberLeft = -18,  // an MH folder holds the highest number nmh knows
  kNameTaken = -19,     // something at the name a move was to make
  // A file whose owner may not write the other file (OwnerMayWrite).
  kStranger = -20,
  kUnreadable = -21,    // a file this user may not read (kPlainFileOnly)
};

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
  // For the value beside it: ends the run unless this was judged and is no
  // failure.
  void CheckHeld() const {
    if (error_ != 0 || !checked_) std::abort();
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
  // Only after failed() said no: the value of a failed result is none, and
  // reading it ends the run at once, in every build.
  T& operator*() {
    error_.CheckHeld();
    return value_;
  }
  const T& operator*() const {
    error_.CheckHeld();
    return value_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  T value_{};
  Error error_;
};

}  // namespace msglift

#endif  // MSGLIFT_BASE_EXPECTED_H_
