// The main flow on arbitrary command tails, in a sandbox folder of known
// files, against a model of its decisions: the console lines it must print
// and, where the tail names only plain files of the sandbox, the files it
// must leave behind.
//
// Input: one byte of which bit 0 says whether the converter QRX.EXE is
// there, then the command tail.
//
// The process must have no controlling terminal (the key wait would block
// on it): the target detaches itself where it can, else run it with setsid.
// Standard output goes to a capture file; no xdg-open is on PATH, so the
// desktop is never asked. Each input runs with the sandbox as the current
// folder, so give -artifact_prefix an absolute path.
//
// Every input runs at the speed of its file operations: a mailbox held
// elsewhere gets one try, never the tool's 10 s of pauses, and the sandbox
// is put back by making anew only the files the input changed (creating
// and deleting files cost more than the rest of an input). Measured on the
// 15-core development machine, 60 s from fuzz/corpus/main_flow with
// fuzz/run's options, the builds before and after taking turns: before,
// 47 and 57 inputs a second, the slowest input 10 s (one held mailbox
// waited out); after, 1827 and 2090 a second, no input as long as a
// second (libFuzzer's -timeout=1 never struck in 60 s more).
#include "front/main_flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "front/command_tail.h"
#include "handoff/deliver.h"
#include "platform/file_system.h"
#include "platform/forwarding_file_system.h"
#include "reference.h"

namespace {

using FileMap = std::map<std::string, std::string>;  // name to content

const char kMessage[] = "From: a@example.org\nSubject: x\n\nline\r\nend\n";
const char kReadOnly[] = "ro";

std::string g_root;  // the folder this process made; removed at exit
int g_sandbox = -1;  // its work folder, current while an input runs
int g_caller = -1;   // the folder the fuzzer was started in

// The host's file system, with every name that reaches outside the current
// folder refused, so no input can touch a file beyond the sandbox.
class ConfinedFileSystem : public msglift::ForwardingFileSystem {
 public:
  int Open(const char* name, msglift::Opening opening,
           msglift::OpenedFile* file) override {
    return Outside(name) ? EACCES : ForwardingFileSystem::Open(name, opening, file);
  }
  int LockName(const char* lock, msglift::FileId* id) override {
    return Outside(lock) ? EACCES : ForwardingFileSystem::LockName(lock, id);
  }
  int UnlockName(const char* lock, const msglift::FileId& id) override {
    return Outside(lock) ? EACCES : ForwardingFileSystem::UnlockName(lock, id);
  }
  int TouchName(const char* lock, const msglift::FileId& id) override {
    return Outside(lock) ? EACCES : ForwardingFileSystem::TouchName(lock, id);
  }
  int FlushFolderOf(const char* name) override {
    return Outside(name) ? EACCES : ForwardingFileSystem::FlushFolderOf(name);
  }
  int RemoveIfSame(const char* name, const msglift::FileId& id) override {
    return Outside(name) ? EACCES : ForwardingFileSystem::RemoveIfSame(name, id);
  }
  int Inspect(const char* name, msglift::FileFacts* facts) override {
    return Outside(name) ? EACCES : ForwardingFileSystem::Inspect(name, facts);
  }
  int Remove(const char* name) override {
    return Outside(name) ? EACCES : ForwardingFileSystem::Remove(name);
  }
  int MakeFolders(const char* path) override {
    return Outside(path) ? EACCES : ForwardingFileSystem::MakeFolders(path);
  }
  int FindFirst(const char* pattern, msglift::SearchHandle* search,
                msglift::DirEntry* entry) override {
    return Outside(pattern) ? ENOENT
                            : ForwardingFileSystem::FindFirst(pattern, search, entry);
  }
  int ListFolder(const char* folder, std::vector<msglift::DirEntry>* entries) override {
    return Outside(folder) ? ENOENT : ForwardingFileSystem::ListFolder(folder, entries);
  }
  int MoveWithoutReplace(const char* from, const char* to) override {
    return Outside(from) || Outside(to)
               ? EACCES
               : ForwardingFileSystem::MoveWithoutReplace(from, to);
  }

 private:
  static bool Outside(const char* name) {
    return std::strchr(name, '/') != nullptr;
  }
};

ConfinedFileSystem g_confined;

void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// ---- the sandbox ----------------------------------------------------------

void DetachFromTerminal() {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty < 0) return;
  close(tty);
  if (setsid() < 0)
    Fail("a controlling terminal is attached; run under setsid");
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void RemoveSandbox() {
  if (!g_root.empty())
    nftw(g_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh folder below TMPDIR: root/work is the sandbox, with a folder
// "dir" in it, and root/nobin the whole PATH.
void MakeFolders() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root =
      std::string(tmp && *tmp != '\0' ? tmp : "/tmp") + "/msglift-fuzz-XXXXXX";
  if (!mkdtemp(root.data())) Fail("mkdtemp");
  g_root = root;
  std::atexit(RemoveSandbox);
  for (const char* folder : {"/work", "/work/dir", "/nobin"})
    if (mkdir((g_root + folder).c_str(), 0700) != 0) Fail("mkdir");
}

void MakeSandbox() {
  MakeFolders();
  int out =
      open((g_root + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) Fail("stdout");
  close(out);
  if (setenv("PATH", (g_root + "/nobin").c_str(), 1) != 0) Fail("setenv");
  g_sandbox = open((g_root + "/work").c_str(), O_RDONLY | O_DIRECTORY);
  g_caller = open(".", O_RDONLY | O_DIRECTORY);
  if (g_sandbox < 0 || g_caller < 0) Fail("open folder");
}

void EnterFolder(int folder) {
  if (fchdir(folder) != 0) Fail("fchdir");
}

// A message of more than one copy chunk, with a line end on the boundary.
std::string LongMessage() {
  std::string line = "a line of a long message, forty bytes.\n";
  std::string text = fuzz::Repeated(line, 32000 / line.size());
  text.resize(31999, 'x');
  return text + "\nthe second chunk\r\nends here";
}

FileMap StartFiles(bool converter) {
  static const std::string long_message = LongMessage();
  FileMap files = {{"msg.eml", kMessage},
                   {"long.eml", long_message},
                   {"mbox", "From old\nold body\n"},
                   {"mbox.snm", "index"},
                   {".hidden", "hidden\n"},
                   {kReadOnly, "read-only\n"}};
  if (converter) files["QRX.EXE"] = "";
  return files;
}

void WriteFile(const std::string& name, const std::string& content) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, content.data(), content.size()) !=
                    static_cast<ssize_t>(content.size()))
    Fail("write");
  close(fd);
}

bool IsFolder(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file of the current folder but the folders.
std::vector<std::string> FileNames() {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (!dir) Fail("opendir");
  while (const dirent* d = readdir(dir))
    if (!IsFolder(d->d_name)) names.emplace_back(d->d_name);
  closedir(dir);
  return names;
}

std::string ReadWhole(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  return content;
}

// Whether `name` is a file that holds `content`.
bool Holds(const std::string& name, const std::string& content) {
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool same = ReadWhole(fd) == content;
  close(fd);
  return same;
}

// Puts the sandbox back to `files`. Only what an input changed is made
// anew: making and deleting files costs more than all the rest of an input.
void Reset(const FileMap& files) {
  for (const std::string& name : FileNames())
    if (files.count(name) == 0 && unlink(name.c_str()) != 0) Fail("unlink");
  for (const auto& [name, content] : files) {
    if (Holds(name, content)) continue;
    if (unlink(name.c_str()) != 0 && errno != ENOENT) Fail("unlink");
    WriteFile(name, content);
  }
  if (chmod(kReadOnly, 0444) != 0) Fail("chmod");
}

FileMap ReadFiles() {
  FileMap files;
  for (const std::string& name : FileNames()) {
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) Fail("open");
    files[name] = ReadWhole(fd);
    close(fd);
  }
  return files;
}

void ClearCapture() {
  if (ftruncate(STDOUT_FILENO, 0) != 0 ||
      lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    Fail("ftruncate");
}

std::string Captured() {
  if (lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) Fail("lseek");
  return ReadWhole(STDOUT_FILENO);
}

// ---- the model ------------------------------------------------------------

// What the run must print, and the files it must leave where `whole`; else
// only what it prints first is known.
struct Outcome {
  std::string lines;
  FileMap files;
  bool whole = true;
};

std::string Line(const std::string& text) { return text + "\r\n"; }

std::string Banner() {
  return Line("") + Line(std::string(51, ' ') + "compilation by Anselm Vrath") +
         Line(" ") + Line("Usage: MSGLIFT");
}

// A name the model can follow: a name in the sandbox folder, without
// wildcards.
bool Plain(const std::string& name) {
  return name.find_first_of("/*?") == std::string::npos;
}

// The lookup finds visible plain files only.
bool Found(const FileMap& files, const std::string& name) {
  return files.count(name) != 0 && name[0] != '.';  // names are not empty
}

// Endings the desktop runs, on POSIX: those Windows runs, installs or acts
// on, and two of its own.
bool RunnablePart(const std::string& part) {
  static const char* const kEndings[] = {
      "ade", "adp", "app", "appcontent-ms", "application", "appref-ms", "asp",
      "aspx", "asx", "bas", "bat", "bgi", "cab", "cdxml", "cer", "chm", "cmd",
      "cnt", "com", "cpl", "crt", "csh", "der", "diagcab", "exe", "fxp",
      "gadget", "grp", "hlp", "hpj", "hta", "htc", "img", "inf", "ins", "iso",
      "isp", "its", "jar", "jnlp", "js", "jse", "ksh", "library-ms", "lnk",
      "mad", "maf", "mag", "mam", "maq", "mar", "mas", "mat", "mau", "mav",
      "maw", "mcf", "mda", "mdb", "mde", "mdt", "mdw", "mdz", "mht", "mhtml",
      "msc", "msh", "msh1", "msh1xml", "msh2", "msh2xml", "mshxml", "msi",
      "msp", "mst", "msu", "ops", "osd", "pcd", "pif", "pl", "plg", "prf",
      "prg", "printerexport", "ps1", "ps1xml", "ps2", "ps2xml", "psc1",
      "psc2", "psd1", "psdm1", "pssc", "pst", "py", "pyc", "pyo", "pyw",
      "pyz", "pyzw", "reg", "scf", "scr", "sct", "search-ms",
      "searchconnector-ms", "settingcontent-ms", "shb", "shs", "theme",
      "themepack", "tmp", "udl", "url", "vb", "vbe", "vbp", "vbs", "vhd",
      "vhdx", "vsmacros", "vsw", "webpnp", "website", "ws", "wsb", "wsc",
      "wsf", "wsh", "xbap", "xll", "xnk", "desktop", "sh"};
  std::string name = part;
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.pop_back();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ending = name.substr(dot + 1);
  for (char& c : ending)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* runnable : kEndings)
    if (ending == runnable) return true;
  return false;
}

// Each part between colons of the last name counts; a last name "." or
// ".." resolves to a name of its own, which counts as runnable.
bool Runnable(const std::string& spool) {
  size_t slash = spool.find_last_of('\\');
  std::string name = slash == std::string::npos ? spool : spool.substr(slash + 1);
  if (name == "." || name == "..") return true;
  for (size_t colon; (colon = name.find(':')) != std::string::npos;
       name.erase(0, colon + 1))
    if (RunnablePart(name.substr(0, colon))) return true;
  return RunnablePart(name);
}

void PredictOE(Outcome& o, const std::string& message,
               const std::string& spool) {
  if (!Plain(spool) || spool == message) {
    o.whole = false;
  } else if (spool.size() > 254) {
    o.lines += Line("Pfad zu lang: " + spool);
  } else if (Runnable(spool)) {
    o.lines += Line("Das RFC-Spoolfile " + spool +
                    " hat eine ausf\x81hrbare Endung!");
  } else if (spool == kReadOnly) {
    o.lines +=
        Line("Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!");
  } else if (IsFolder(spool)) {
    o.lines += Line("Das RFC-Spoolfile " + spool +
                    " konnte nicht geschrieben werden!");
  } else {
    o.files[spool] = fuzz::Replace(o.files[message], "\n", "\r\n").text + "\n";
    // PATH holds no opener.
    o.lines += Line("Das RFC-Spoolfile " + spool +
                    " konnte nicht angezeigt werden!");
  }
}

// A message and an LF appended to `mailbox`, after an LF where the
// mailbox ends within a line, so that the message starts one of its own.
void AppendTo(std::string& mailbox, const std::string& message) {
  if (!mailbox.empty() && mailbox.back() != '\n') mailbox += '\n';
  mailbox += message + "\n";
}

void PredictNS(Outcome& o, const std::string& message,
               const std::string& mailbox) {
  if (!Plain(mailbox) || mailbox == message) {
    o.whole = false;
    return;
  }
  if (mailbox.size() > 250) {
    o.lines += Line("Pfad zu lang: " + mailbox);
    return;
  }
  if (message == mailbox + ".snm") {
    o.lines += Line("Scrivetone RFC-Mail: " + message +
                    " ist dieselbe Datei wie " + message + "!");
    return;
  }
  if (mailbox == kReadOnly || IsFolder(mailbox))
    o.lines +=
        Line("Die Mailbox " + mailbox + " konnte nicht beschrieben werden!");
  else
    AppendTo(o.files[mailbox], o.files[message]);
  o.files.erase(mailbox + ".snm");
}

std::string FieldOf(const std::vector<std::string>& fields, size_t k) {
  return k < fields.size() ? fields[k] : std::string();
}

// The checks before the hand-off; false when the run ends with them.
bool PredictChecks(Outcome& o, const std::vector<std::string>& fields) {
  if (FieldOf(fields, 0).empty()) {
    o.lines += Line("$FILE wurde in ST nicht definiert!");
  } else if (FieldOf(fields, 1).empty()) {
    o.lines += Line("Das zu schreibende RFC-Spoolfile wurde nicht definiert!");
  } else if (FieldOf(fields, 2).empty()) {
    o.lines +=
        Line("Der zu unterst\x81tzende Newsreader wurde nicht definiert!");
  } else {
    return true;
  }
  return false;
}

// The two lookups and the keyword; true when a hand-off follows.
bool PredictLookup(Outcome& o, const std::string& message,
                   const std::string& key) {
  if (!Found(o.files, "QRX.EXE")) o.lines += Line("QRX v3.2x nicht gefunden");
  if (!Plain(message)) {
    o.whole = false;
    return false;
  }
  if (!Found(o.files, message)) {
    o.lines += Line("Scrivetone RFC-Mail: " + message + " nicht gefunden!");
    return false;
  }
  if (key == "OE" || key == "NS") return true;
  o.lines += Line("Undefinierter Browser: " + key);
  return false;
}

// The tail ends at its first zero byte, as every name handed to the
// system would.
Outcome Predict(const std::string& whole, const FileMap& start) {
  const std::string tail = whole.substr(0, whole.find('\0'));
  Outcome o;
  o.files = start;
  if (tail.empty() || tail.find('?') != std::string::npos) o.lines += Banner();
  o.lines += Line("");
  std::vector<std::string> fields = fuzz::Fields(tail, " ");
  if (!PredictChecks(o, fields)) return o;
  const std::string key = fuzz::Replace(fuzz::Upper(fields[2]), "/", "").text;
  if (!PredictLookup(o, fields[0], key)) return o;
  if (key == "OE")
    PredictOE(o, fields[0], fields[1]);
  else
    PredictNS(o, fields[0], fields[1]);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DetachFromTerminal();
  MakeSandbox();
  msglift::SetFileSystem(&g_confined);
  // A mailbox held elsewhere gets one try: no input waits in real time.
  msglift::SetMailboxWait(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const FileMap start = StartFiles((in.Byte() & 1) != 0);
  const std::string tail = in.Rest();
  EnterFolder(g_sandbox);
  Reset(start);
  ClearCapture();
  msglift::FixCommandTail(tail);
  fuzz::Check(msglift::ProgramMain() == 0, "exit code is not 0");

  Outcome want = Predict(tail, start);
  std::string printed = Captured();
  if (want.whole) {
    fuzz::Check(printed == want.lines, "console lines differ from the model");
    fuzz::Check(ReadFiles() == want.files, "files differ from the model");
  } else {
    fuzz::Check(printed.compare(0, want.lines.size(), want.lines) == 0,
                "first console lines differ from the model");
  }
  EnterFolder(g_caller);
  return 0;
}
