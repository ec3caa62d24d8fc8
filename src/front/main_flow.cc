#include "front/main_flow.h"

#include "base/text.h"
#include "console/console.h"
#include "front/command_tail.h"
#include "handoff/deliver.h"
#include "platform/find_file.h"

namespace msglift {

namespace {

struct Fields {
  Text messageFile;
  Text spoolFile;
  Text readerKey;
};

void ShowBanner(const Text& authorName) {
  PrintLine(Text());
  PrintLine(Text(51, ' ') + "compilation by " + authorName);
  PrintLine(" ");
  PrintLine("Usage: MSGLIFT");
}

void Complain(const Text& line) {
  PrintLine(line);
  Beep();
}

// Reports the first problem that ends the run; false when there is one.
// A missing converter is only a warning.
bool CheckFields(const Fields& f) {
  if (f.messageFile.empty()) {
    Complain("$FILE wurde in ST nicht definiert!");
    return false;
  }
  if (f.spoolFile.empty()) {
    Complain("Das zu schreibende RFC-Spoolfile wurde nicht definiert!");
    return false;
  }
  if (f.readerKey.empty()) {
    Complain("Der zu unterst\x81tzende Newsreader wurde nicht definiert!");
    return false;
  }
  if (FindFile("QRX.EXE", 0).empty()) Complain("QRX v3.2x nicht gefunden");
  if (FindFile(f.messageFile, 0).empty()) {
    PrintLine("Scrivetone RFC-Mail: " + f.messageFile + " nicht gefunden!");
    return false;
  }
  return true;
}

}  // namespace

int32_t ProgramMain() {
  const Text tail = TailToSplit(CommandTail());
  if (tail.empty() || FindText(tail, "?", 1) > 0) ShowBanner(Text(AuthorName));
  PrintLine(Text());

  Fields f;
  f.messageFile = FieldAt(tail, " ", 1);
  f.spoolFile = FieldAt(tail, " ", 2);
  f.readerKey = UpperCase(FieldAt(tail, " ", 3));
  if (!CheckFields(f)) return 0;

  // Slashes go only after the emptiness check, so "/" alone gets this far.
  f.readerKey = ReplaceAll(f.readerKey, "/", "");
  if (f.readerKey == "OE") {
    DeliverToOE(f.messageFile, f.spoolFile);
  } else if (f.readerKey == "NS") {
    DeliverToNS(f.messageFile, f.spoolFile);
  } else {
    Complain("Undefinierter Browser: " + f.readerKey);
  }
  return 0;
}

}  // namespace msglift
