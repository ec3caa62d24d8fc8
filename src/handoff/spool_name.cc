#include "handoff/spool_name.h"

#include <string_view>

#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

// Endings that Windows runs, installs or acts on when it opens the file:
// the shell's "Open" of such a spool file would run the mail as a program
// or change the system. Among them all of Microsoft's "Level 1" endings,
// those its mail programs never open from a mail. Help files (.chm, .hlp)
// and web archives (.mht) run the scripts they hold; certificates (.cer)
// install. Lower case: the comparison is on the lower-cased ending.
constexpr std::string_view kRunnableEndings[] = {
    ".ade", ".adp", ".app", ".appcontent-ms", ".application", ".appref-ms",
    ".asp", ".aspx", ".asx", ".bas", ".bat", ".bgi", ".cab", ".cdxml", ".cer",
    ".chm", ".cmd", ".cnt", ".com", ".cpl", ".crt", ".csh", ".der",
    ".diagcab", ".exe", ".fxp", ".gadget", ".grp", ".hlp", ".hpj", ".hta",
    ".htc", ".img", ".inf", ".ins", ".iso", ".isp", ".its", ".jar", ".jnlp",
    ".js", ".jse", ".ksh", ".library-ms", ".lnk", ".mad", ".maf", ".mag",
    ".mam", ".maq", ".mar", ".mas", ".mat", ".mau", ".mav", ".maw", ".mcf",
    ".mda", ".mdb", ".mde", ".mdt", ".mdw", ".mdz", ".mht", ".mhtml", ".msc",
    ".msh", ".msh1", ".msh1xml", ".msh2", ".msh2xml", ".mshxml", ".msi",
    ".msp", ".mst", ".msu", ".ops", ".osd", ".pcd", ".pif", ".pl", ".plg",
    ".prf", ".prg", ".printerexport", ".ps1", ".ps1xml", ".ps2", ".ps2xml",
    ".psc1", ".psc2", ".psd1", ".psdm1", ".pssc", ".pst", ".py", ".pyc",
    ".pyo", ".pyw", ".pyz", ".pyzw", ".reg", ".scf", ".scr", ".sct",
    ".search-ms", ".searchconnector-ms", ".settingcontent-ms", ".shb",
    ".shs", ".theme", ".themepack", ".tmp", ".udl", ".url", ".vb", ".vbe",
    ".vbp", ".vbs", ".vhd", ".vhdx", ".vsmacros", ".vsw", ".webpnp",
    ".website", ".ws", ".wsb", ".wsc", ".wsf", ".wsh", ".xbap", ".xll",
    ".xnk"};

// The ending of `name`, lower-cased, with its dot. The dots and spaces that
// Windows drops from the end of a name do not hide it.
Text EndingOf(std::string_view name) {
  size_t end = name.find_last_not_of(". ");
  if (end == std::string_view::npos) return Text();
  size_t dot = name.rfind('.', end);
  if (dot == std::string_view::npos) return Text();
  Text ending(name.substr(dot, end + 1 - dot));
  for (char& c : ending)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ending;
}

// The list, and whatever else the desktop itself says it runs: no list
// can name every ending a system has been given.
bool IsRunnable(std::string_view name) {
  Text ending = EndingOf(name);
  if (ending.empty()) return false;
  for (std::string_view runnable : kRunnableEndings)
    if (ending == runnable) return true;
  return host::DesktopAlsoRuns(ending);
}

std::string_view LastPart(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

// Each part of the last name counts: on Windows "spool.bat::$DATA" and
// "spool.bat:" are spool.bat itself, and "C:spool.bat" names it on drive C.
bool LastNameRuns(std::string_view path) {
  std::string_view name = LastPart(path);
  for (size_t colon; (colon = name.find(':')) != std::string_view::npos;
       name.remove_prefix(colon + 1))
    if (IsRunnable(name.substr(0, colon))) return true;
  return IsRunnable(name);
}

}  // namespace

// "spool.bat\." opens spool.bat: the system resolves the name before it
// opens it, so the name it resolves to is judged too.
bool RunsWhenOpened(const Text& spoolFile) {
  std::string_view last = LastPart(spoolFile);
  if (last == "." || last == "..") return true;
  return LastNameRuns(spoolFile) || LastNameRuns(host::FullPath(spoolFile));
}

}  // namespace msglift
