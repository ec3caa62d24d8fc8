#include "console/console.h"

#include "platform/host.h"

namespace msglift {

void ConsoleSetup() { host::ConsoleSetup(); }

void PrintLine(const Text& text) {
  if (!text.empty()) host::WriteOut(text);
  host::WriteOut("\r\n");
}

void Beep() { host::Beep(); }

void WaitKey() { host::WaitKey(); }

}  // namespace msglift
