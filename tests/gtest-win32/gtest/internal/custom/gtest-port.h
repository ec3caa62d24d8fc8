// GoogleTest's customisation hook, for the mingw-w64 win32 thread model,
// which has no std::mutex or std::condition_variable. GoogleTest needs them
// only for its Notification, a one-way flag that lets a thread it starts go
// on; the tests here start no threads, so a spinning flag is enough.
#ifndef MSGLIFT_TESTS_GTEST_WIN32_CUSTOM_GTEST_PORT_H_
#define MSGLIFT_TESTS_GTEST_WIN32_CUSTOM_GTEST_PORT_H_

#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true, std::memory_order_release); }
  void WaitForNotification() {
    while (!notified_.load(std::memory_order_acquire)) {
    }
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace testing::internal

#endif  // MSGLIFT_TESTS_GTEST_WIN32_CUSTOM_GTEST_PORT_H_
