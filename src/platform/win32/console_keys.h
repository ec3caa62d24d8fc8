// Which console input events end the key wait.
#ifndef MSGLIFT_PLATFORM_WIN32_CONSOLE_KEYS_H_
#define MSGLIFT_PLATFORM_WIN32_CONSOLE_KEYS_H_

#include "platform/win32/windows_api.h"

namespace msglift::win32 {

// A key going down ends the wait when it carries a character, or when it is
// not Shift, Ctrl, Alt, Caps Lock, Num Lock or Scroll Lock pressed alone
// (told by the low byte of its scan code, so the right-hand Ctrl and Alt
// count as the same keys). A key going up and every other event do not.
bool KeyEndsWait(const INPUT_RECORD& event);

}  // namespace msglift::win32

#endif  // MSGLIFT_PLATFORM_WIN32_CONSOLE_KEYS_H_
