#include "handoff/refusals.h"

#include "console/console.h"
#include "platform/file_system.h"

namespace msglift {

void Alert(const Text& line) {
  PrintLine(line);
  Beep();
  WaitKey();
}

Text MailboxLine(const Text& spoolFile) {
  return "Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!";
}

bool RefuseLongPath(const Text& path, size_t limit) {
  if (path.size() <= limit) return false;
  Alert("Pfad zu lang: " + path);
  return true;
}

bool RefuseSameFile(const Text& messageFile, const Text& spoolFile) {
  return RefuseSameFile(messageFile, {{spoolFile, spoolFile}});
}

bool RefuseSameFile(const Text& messageFile,
                    std::initializer_list<ShownTarget> targets) {
  // The message is looked at once, however many names it is held against.
  FileFacts message;
  if (Files().Inspect(messageFile.c_str(), &message) != 0 || !message.exists)
    return false;
  for (const ShownTarget& target : targets) {
    FileFacts other;
    if (Files().Inspect(target.path.c_str(), &other) != 0 || !other.exists ||
        message.id != other.id)
      continue;
    Alert("Scrivetone RFC-Mail: " + messageFile + " ist dieselbe Datei wie " +
          target.shown + "!");
    return true;
  }
  return false;
}

bool IsDiskFileOrMissing(const Text& path) {
  FileFacts facts;
  if (Files().Inspect(path.c_str(), &facts) != 0) return false;
  return !facts.exists || facts.disk;
}

Text UnreadableLine(const Text& messageFile) {
  return "Scrivetone RFC-Mail: " + messageFile + " nicht lesbar!";
}

}  // namespace msglift
