// The process on Windows: its command line as the system keeps it, the
// clock, the sleep, the exit, and what sets a file name this run's alone.
#include <cstdint>

#include "platform/host.h"
#include "platform/win32/windows_api.h"

namespace msglift::host {

namespace {

// A bijection that spreads close numbers far apart (SplitMix64's last
// steps): two counter readings never give one number.
uint64_t Mixed(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// FILETIME counts 100 ns steps from 1601.
constexpr uint64_t kUnixEpoch = 116444736000000000u;

}  // namespace

CommandLine ProcessCommandLine(int, char**) {
  return {GetCommandLineA(), true};
}

long long Milliseconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart / (frequency.QuadPart / 1000);
}

void SleepFor(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

void EndProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

// The system time moves in steps of up to 16 ms; the performance counter,
// read by every process of the machine alike, tells apart two runs that
// one process number served within one step.
Stamp UniqueStamp() {
  Stamp stamp;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t since = ((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                    now.dwLowDateTime) - kUnixEpoch;
  stamp.seconds = static_cast<int64_t>(since / 10000000);
  stamp.microseconds = static_cast<int32_t>(since % 10000000 / 10);
  stamp.process = GetCurrentProcessId();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  stamp.tiebreak = Mixed(static_cast<uint64_t>(counter.QuadPart));
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size) != FALSE) stamp.host.assign(name, size);
  return stamp;
}

}  // namespace msglift::host
