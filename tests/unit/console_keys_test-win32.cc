#include "platform/win32/console_keys.h"

#include <gtest/gtest.h>

namespace msglift {
namespace {

INPUT_RECORD Key(bool down, char character, WORD scan_code) {
  INPUT_RECORD event = {};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  event.Event.KeyEvent.uChar.AsciiChar = character;
  event.Event.KeyEvent.wVirtualScanCode = scan_code;
  return event;
}

INPUT_RECORD Other(WORD type) {
  INPUT_RECORD event = {};
  event.EventType = type;
  return event;
}

TEST(KeyWait, EndsOnKeysWithACharacterOrOfTheirOwn) {
  struct Case {
    const char* name;
    INPUT_RECORD event;
    bool ends;
  } cases[] = {
      {"letter", Key(true, 'a', 0x1E), true},
      {"Enter", Key(true, '\r', 0x1C), true},
      {"Esc", Key(true, 0x1B, 0x01), true},
      {"Ctrl+C", Key(true, 0x03, 0x2E), true},
      {"F1", Key(true, 0, 0x3B), true},
      {"cursor up", Key(true, 0, 0x48), true},
      {"extended key, scan code with a high byte", Key(true, 0, 0xE048), true},
      {"Ctrl", Key(true, 0, 0x1D), false},
      {"left Shift", Key(true, 0, 0x2A), false},
      {"right Shift", Key(true, 0, 0x36), false},
      {"Alt", Key(true, 0, 0x38), false},
      {"Caps Lock", Key(true, 0, 0x3A), false},
      {"Num Lock", Key(true, 0, 0x45), false},
      {"Scroll Lock", Key(true, 0, 0x46), false},
      {"right Ctrl, told by the low byte", Key(true, 0, 0xE01D), false},
      {"a letter going up", Key(false, 'a', 0x1E), false},
      {"mouse", Other(MOUSE_EVENT), false},
      {"window size", Other(WINDOW_BUFFER_SIZE_EVENT), false},
      {"focus", Other(FOCUS_EVENT), false},
      {"menu", Other(MENU_EVENT), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win32::KeyEndsWait(c.event), c.ends) << c.name;
}

}  // namespace
}  // namespace msglift
