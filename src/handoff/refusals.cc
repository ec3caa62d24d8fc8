#include "handoff/refusals.h"

#include "console/console.h"
#include "platform/file_system.h"

namespace msglift {

void Alert(const Text& line) {
  PrintLine(line);
  Beep();
  WaitKey();
}

bool RefuseLongPath(const Text& path, size_t limit) {
  if (path.size() <= limit) return false;
  Alert("Pfad zu lang: " + path);
  return true;
}

bool RefuseSameFile(const Text& messageFile, const Text& spoolFile) {
  return RefuseSameFile(messageFile, spoolFile, spoolFile);
}

bool RefuseSameFile(const Text& messageFile, const Text& target,
                    const Text& shownAs) {
  FileFacts message, other;
  if (Files().Inspect(messageFile.c_str(), &message) != 0 ||
      Files().Inspect(target.c_str(), &other) != 0)
    return false;
  if (!message.exists || !other.exists || message.id != other.id)
    return false;
  Alert("Scrivetone RFC-Mail: " + messageFile + " ist dieselbe Datei wie " +
        shownAs + "!");
  return true;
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
