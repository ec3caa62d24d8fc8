// The tool as the host runs it: real binaries on real files in a folder of
// their own. Every case runs against the binary named by MSGLIFT_BIN, the
// native one or the Windows one under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "target.h"

namespace msglift::test {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kBannerLines[] = {
    "", std::string(51, ' ') + "compilation by Anselm Vrath", " ",
    "Usage: MSGLIFT"};

std::string Banner() {
  std::string out;
  for (const std::string& line : kBannerLines) out += line + "\r\n";
  return out;
}

// A file's content, or its absence.
using Files = std::map<std::string, std::optional<std::string>>;
const std::optional<std::string> kAbsent;

// Every case also creates QRX.EXE, unless it says otherwise, so that the
// converter warning shows only where a case is about it.
struct Case {
  const char* name;
  std::string tail;
  Files before = {};
  std::string out;
  int beeps = 0;
  Files after = {};
  std::vector<std::string> opened = {};
  bool waited = false;
  bool converter = true;
  std::string fail = {};  // makes a file system call fail; see the fault seam
  // When not 0, the time every file of the work folder last changed, in
  // seconds since 1970.
  long long dated = 0;
};

// 2040-01-01 00:00:00 UTC: past the end of a 32-bit time_t.
constexpr long long k2040 = 2208988800LL;

void Date(const std::string& folder, long long seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0)
        << entry.path();
}

// "{/}" in a case stands for the target's path separator.
std::string Spell(std::string text, char separator) {
  for (size_t at; (at = text.find("{/}")) != std::string::npos;)
    text.replace(at, 3, 1, separator);
  return text;
}

std::string Key(const std::string& name, char separator) {
  std::string path = Spell(name, separator);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

void Check(const Case& c) {
  const Target& target = TheTarget();
  char sep = target.separator();
  Sandbox box;
  for (const auto& [name, bytes] : c.before)
    if (bytes) WriteFile(box.Path(Key(name, sep)), *bytes);
  if (c.converter) WriteFile(box.Path("QRX.EXE"), "");
  if (c.dated != 0) Date(box.work(), c.dated);

  RunOptions options;
  options.fail = c.fail;
  Result r = target.Run(box, Spell(c.tail, sep), options);
  std::vector<std::string> opened, shown;
  for (const std::string& path : c.opened) opened.push_back(Spell(path, sep));
  for (const std::string& path : opened)
    if (target.ShellOpens(box, path)) shown.push_back(path);
  target.AwaitOpened(box, r, shown.size());

  EXPECT_EQ(r.outcome.exit_code, 0);
  if (!c.fail.empty()) {
    EXPECT_TRUE(FaultReached(r.outcome, c.fail)) << "the run never reached its fault";
  }
  EXPECT_EQ(r.outcome.out, Spell(c.out, sep));
  EXPECT_EQ(r.beeps, c.beeps);
  EXPECT_EQ(r.waited, c.waited);
  for (const auto& [name, bytes] : c.after) {
    std::string path = box.Path(Key(name, sep));
    if (!bytes) {
      EXPECT_FALSE(fs::exists(path)) << name << " should be gone";
    } else {
      EXPECT_EQ(ReadAll(path), *bytes) << name;
    }
  }
  EXPECT_EQ(r.opened, opened);
  EXPECT_EQ(r.shown, shown) << "what the reader was given";
  if (target.windows()) {
    // Under Wine each request is made by another run of the program,
    // started from Unix (WineDesktop.RequestApartIsTheShellsByClass shows
    // what that run asks the shell).
    std::vector<std::string> calls(opened.size(), "__wine_unix_spawnvp");
    EXPECT_EQ(r.desktop_calls, calls);
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Table : public ::testing::TestWithParam<Case> {};

TEST_P(Table, Runs) { Check(GetParam()); }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

const std::string kNotFound = " nicht gefunden!";

// ---------------------------------------------------------------- front end

INSTANTIATE_TEST_SUITE_P(FrontEnd, Table, ::testing::Values(
    Case{.name = "EmptyTailShowsBannerThenMissingMessageFile", .tail = "",
         .out = Banner() + Lines({"", "$FILE wurde in ST nicht definiert!"}),
         .beeps = 1},
    Case{.name = "QuestionMarkAloneLeavesTheSpoolFieldEmpty", .tail = "?",
         .out = Banner() + Lines({"", "Das zu schreibende RFC-Spoolfile wurde nicht definiert!"}),
         .beeps = 1},
    Case{.name = "QuestionMarkInAFieldShowsBannerAndGoesOn", .tail = "m?g spool.eml /xy",
         .before = {{"msg", "M"}},
         .out = Banner() + Lines({"", "Undefinierter Browser: XY"}), .beeps = 1},
    Case{.name = "ThreeFieldsShowOnlyTheEmptyLine", .tail = "msg spool.eml /xy",
         .before = {{"msg", "M"}}, .out = Lines({"", "Undefinierter Browser: XY"}),
         .beeps = 1},
    Case{.name = "TwoSpacesMakeAnEmptySpoolField", .tail = "msg  spool.eml /OE",
         .before = {{"msg", "M"}},
         .out = Lines({"", "Das zu schreibende RFC-Spoolfile wurde nicht definiert!"}),
         .beeps = 1, .after = {{"spool.eml", kAbsent}}},
    Case{.name = "MissingKeyIsReportedBeforeAnyLookup", .tail = "nomsg spool.eml",
         .out = Lines({"", "Der zu unterst\x81tzende Newsreader wurde nicht definiert!"}),
         .beeps = 1, .converter = false},
    Case{.name = "MissingConverterIsOnlyAWarning", .tail = "msg spool.eml /OE",
         .before = {{"msg", "a\n"}}, .out = Lines({"", "QRX v3.2x nicht gefunden"}),
         .beeps = 1, .after = {{"spool.eml", "a\r\n\n"}}, .opened = {"spool.eml"},
         .converter = false},
    Case{.name = "MissingMessageEndsWithoutBeepBeforeTheKey",
         .tail = "nomsg spool.eml /bad",
         .out = Lines({"", "Scrivetone RFC-Mail: nomsg" + kNotFound})},
    Case{.name = "MessageNameKeepsItsCaseInTheLine", .tail = "NoMsg.TXT spool.eml /OE",
         .out = Lines({"", "Scrivetone RFC-Mail: NoMsg.TXT" + kNotFound}),
         .after = {{"spool.eml", kAbsent}}},
    Case{.name = "HiddenMessageFileCountsAsMissing", .tail = ".msg spool.eml /OE",
         .before = {{".msg", "M"}},
         .out = Lines({"", "Scrivetone RFC-Mail: .msg" + kNotFound})},
    Case{.name = "FolderAsMessageFileCountsAsMissing", .tail = "dir spool.eml /OE",
         .before = {{"dir{/}inner", "x"}},
         .out = Lines({"", "Scrivetone RFC-Mail: dir" + kNotFound})},
    Case{.name = "QuotesDoNotGroupAndStayInTheFields", .tail = "\"my msg\" spool.eml /OE",
         .before = {{"my msg", "M"}},
         .out = Lines({"", "Scrivetone RFC-Mail: \"my" + kNotFound})},
    Case{.name = "KeyIsUpperCasedAndStrippedOfSlashesInTheLine", .tail = "msg s.eml /o/ex",
         .before = {{"msg", "M"}}, .out = Lines({"", "Undefinierter Browser: OEX"}),
         .beeps = 1},
    Case{.name = "KeyOfSlashesOnlyBecomesEmpty", .tail = "msg s.eml //",
         .before = {{"msg", "M"}}, .out = Lines({"", "Undefinierter Browser: "}),
         .beeps = 1},
    Case{.name = "FieldsAfterTheThirdAreIgnored", .tail = "msg mbox /NS more fields",
         .before = {{"msg", "M"}}, .out = Lines({""}), .after = {{"mbox", "M\n"}}},
    Case{.name = "TrailingSpaceAfterTheKeyIsIgnored", .tail = "msg mbox ns ",
         .before = {{"msg", "M"}}, .out = Lines({""}), .after = {{"mbox", "M\n"}}},
    Case{.name = "FolderNamedLikeTheConverterIsNotIt", .tail = "msg mbox /NS",
         .before = {{"msg", "M"}, {"QRX.EXE{/}inner", "x"}},
         .out = Lines({"", "QRX v3.2x nicht gefunden"}), .beeps = 1,
         .after = {{"mbox", "M\n"}}, .converter = false}),
    CaseName);

// Every spelling of the two keys picks its hand-off.
INSTANTIATE_TEST_SUITE_P(Keys, Table, ::testing::Values(
    Case{.name = "SlashOE", .tail = "msg s.eml /OE", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"s.eml", "M\n"}}, .opened = {"s.eml"}},
    Case{.name = "LowerOE", .tail = "msg s.eml /oe", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"s.eml", "M\n"}}, .opened = {"s.eml"}},
    Case{.name = "BareOE", .tail = "msg s.eml oe", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"s.eml", "M\n"}}, .opened = {"s.eml"}},
    Case{.name = "SlashInsideOE", .tail = "msg s.eml O/E", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"s.eml", "M\n"}}, .opened = {"s.eml"}},
    Case{.name = "TrailingSlashOE", .tail = "msg s.eml OE/", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"s.eml", "M\n"}}, .opened = {"s.eml"}},
    Case{.name = "LowerNS", .tail = "msg mbox /ns", .before = {{"msg", "M"}},
         .out = Lines({""}), .after = {{"mbox", "M\n"}}}),
    CaseName);

// ---------------------------------------------------------------- OE hand-off

const std::string k32000(32000, 'x');

INSTANTIATE_TEST_SUITE_P(OE, Table, ::testing::Values(
    Case{.name = "EveryLineFeedIsWidened", .tail = "msg spool.eml /OE",
         .before = {{"msg", "a\nb\n"}}, .out = Lines({""}),
         .after = {{"spool.eml", "a\r\nb\r\n\n"}}, .opened = {"spool.eml"}},
    Case{.name = "FilesDatedAfter2038AreReplaced", .tail = "msg spool.eml /OE",
         .before = {{"msg", "a\n"}, {"spool.eml", "old"}}, .out = Lines({""}),
         .after = {{"spool.eml", "a\r\n\n"}}, .opened = {"spool.eml"},
         .dated = k2040},
    Case{.name = "CrLfGainsASecondCrAndTheTrailerIsAdded", .tail = "msg spool.eml /OE",
         .before = {{"msg", "a\r\nb"}}, .out = Lines({""}),
         .after = {{"spool.eml", "a\r\r\nb\n"}}, .opened = {"spool.eml"}},
    Case{.name = "EmptyMessageGivesOneLineFeed", .tail = "msg spool.eml /OE",
         .before = {{"msg", ""}}, .out = Lines({""}), .after = {{"spool.eml", "\n"}},
         .opened = {"spool.eml"}},
    Case{.name = "OtherBytesPassUnchanged", .tail = "msg spool.eml /OE",
         .before = {{"msg", "\0\x1A\xFF\r"s}}, .out = Lines({""}),
         .after = {{"spool.eml", "\0\x1A\xFF\r\n"s}}, .opened = {"spool.eml"}},
    Case{.name = "LineFeedAtTheChunkBoundary", .tail = "msg spool.eml /OE",
         .before = {{"msg", std::string(31999, 'x') + "\nz"}}, .out = Lines({""}),
         .after = {{"spool.eml", std::string(31999, 'x') + "\r\nz\n"}},
         .opened = {"spool.eml"}},
    Case{.name = "MessageOfExactlyOneChunk", .tail = "msg spool.eml /OE",
         .before = {{"msg", k32000}}, .out = Lines({""}),
         .after = {{"spool.eml", k32000 + "\n"}}, .opened = {"spool.eml"}},
    Case{.name = "OldSpoolFileIsReplacedWhole", .tail = "msg spool.eml /OE",
         .before = {{"msg", "new"}, {"spool.eml", std::string(500, 'o')}},
         .out = Lines({""}), .after = {{"spool.eml", "new\n"}}, .opened = {"spool.eml"}},
    Case{.name = "HiddenSpoolFileKeepsNoOldBytes", .tail = "msg .spool.eml /OE",
         .before = {{"msg", "new"}, {".spool.eml", std::string(500, 'o')}},
         .out = Lines({""}), .after = {{".spool.eml", "new\n"}},
         .opened = {".spool.eml"}},
    Case{.name = "SpoolInAFolder", .tail = "msg out{/}spool.eml /OE",
         .before = {{"msg", "M"}, {"out{/}keep", ""}}, .out = Lines({""}),
         .after = {{"out{/}spool.eml", "M\n"}}, .opened = {"out{/}spool.eml"}},
    Case{.name = "WildcardSpoolMatchingAFileIsBusy", .tail = "msg sp*.eml /OE",
         .before = {{"msg", "M"}, {"spool.eml", "old"}}, .out = Lines({"", kBusy}),
         .beeps = 1, .after = {{"spool.eml", "old"}}, .waited = true},
    Case{.name = "SpoolInAMissingFolderIsReported", .tail = "msg none{/}spool.eml /OE",
         .before = {{"msg", "M"}},
         .out = Lines({"", "Das RFC-Spoolfile none{/}spool.eml konnte nicht geschrieben werden!"}),
         .beeps = 1, .after = {{"none", kAbsent}}, .waited = true},
    Case{.name = "SpoolPathOver254BytesIsRefused",
         .tail = "msg " + std::string(251, 's') + ".eml /OE", .before = {{"msg", "M"}},
         .out = Lines({"", "Pfad zu lang: " + std::string(251, 's') + ".eml"}),
         .beeps = 1, .after = {{std::string(251, 's') + ".eml", kAbsent}},
         .waited = true},
    Case{.name = "MessagePathOver255BytesIsRefused",
         .tail = "d{/}" + std::string(254, 'm') + " spool.eml /OE",
         .before = {{"d{/}" + std::string(254, 'm'), "M"}},
         .out = Lines({"", "Pfad zu lang: d{/}" + std::string(254, 'm')}), .beeps = 1,
         .after = {{"spool.eml", kAbsent}}, .waited = true}),
    CaseName);

// A spool file the shell's "Open" would run is never written: the mail
// would become a program.
std::string RunnableLine(const std::string& spool) {
  return "Das RFC-Spoolfile " + spool + " hat eine ausf\x81hrbare Endung!";
}

Case Runnable(const char* name, const std::string& spool) {
  return Case{.name = name, .tail = "msg " + spool + " /OE",
              .before = {{"msg", "M"}, {spool, "old"}},
              .out = Lines({"", RunnableLine(spool)}), .beeps = 1,
              .after = {{spool, "old"}}, .waited = true};
}

INSTANTIATE_TEST_SUITE_P(RunnableEndings, Table, ::testing::Values(
    Runnable("Batch", "spool.bat"),
    Runnable("CommandInCapitals", "spool.CMD"),
    Runnable("Program", "spool.exe"),
    Runnable("Shortcut", "spool.url"),
    Runnable("Script", "spool.vbs"),
    Runnable("TrailingDotsAndSpacesDoNotHideIt", "spool.js."),
    Runnable("MainStreamOfTheFile", "spool.bat::$DATA"),
    Runnable("EmptyStreamName", "spool.bat:"),
    Runnable("StreamOfAnotherFile", "spool.eml:x.cmd"),
    Runnable("Installer", "spool.MSP"),
    Runnable("CompiledHelp", "spool.chm"),
    Runnable("InAFolderWithADot", "a.b{/}spool.ps1"),
    Runnable("WindowsScript", "spool.ws"),
    Runnable("ScriptComponent", "spool.wsc"),
    Runnable("SettingsShortcut", "spool.settingcontent-ms"),
    Runnable("ClickOnceReference", "spool.appref-ms"),
    Runnable("SearchConnectorInMixedCase", "spool.searchConnector-ms"),
    Runnable("ThemePack", "spool.themepack"),
    Runnable("SetupInformation", "spool.inf"),
    Runnable("WebArchive", "spool.mhtml"),
    Runnable("Certificate", "spool.cer"),
    Runnable("PowerShellFormat", "spool.ps1xml"),
    Runnable("WebSite", "spool.website"),
    Runnable("Library", "spool.library-ms"),
    Runnable("JavaWebStart", "spool.jnlp"),
    Runnable("ExcelAddIn", "spool.xll"),
    Case{.name = "OnlyTheLastNameCounts", .tail = "msg a.bat{/}spool.eml /OE",
         .before = {{"msg", "M"}, {"a.bat{/}keep", ""}}, .out = Lines({""}),
         .after = {{"a.bat{/}spool.eml", "M\n"}}, .opened = {"a.bat{/}spool.eml"}}),
    CaseName);

// The system resolves "." and ".." before it opens a name, so
// "spool.bat{/}." is spool.bat: such a name is judged as it resolves, and
// a last part "." or ".." (the folder above, never a file) is refused
// outright. `file` would have been written.
Case ResolvesToRunnable(const char* name, const std::string& spool,
                        const std::string& file) {
  return Case{.name = name, .tail = "msg " + spool + " /OE", .before = {{"msg", "M"}},
              .out = Lines({"", RunnableLine(spool)}), .beeps = 1,
              .after = {{file, kAbsent}}, .waited = true};
}

INSTANTIATE_TEST_SUITE_P(ResolvedNames, Table, ::testing::Values(
    ResolvesToRunnable("DotAfterTheName", "spool.bat{/}.", "spool.bat"),
    ResolvesToRunnable("SlashDotAfterTheName", "spool.bat/.", "spool.bat"),
    ResolvesToRunnable("TwoSeparatorsAndADot", "spool.bat{/}{/}.", "spool.bat"),
    ResolvesToRunnable("DotFolderFirst", ".{/}spool.bat{/}.", "spool.bat"),
    ResolvesToRunnable("BackFromAFolderBelow", "spool.bat{/}x{/}..", "spool.bat"),
    ResolvesToRunnable("IntoAFolderAndBack", "x{/}..{/}spool.bat{/}.", "spool.bat"),
    ResolvesToRunnable("ScriptAndADot", "spool.vbs{/}.", "spool.vbs"),
    ResolvesToRunnable("InstallerAndADot", "spool.msi{/}.", "spool.msi"),
    ResolvesToRunnable("ShortcutAndADot", "spool.url{/}.", "spool.url"),
    ResolvesToRunnable("CommandAndADot", "spool.com{/}.", "spool.com"),
    ResolvesToRunnable("PlainNameAndADot", "spool.eml{/}.", "spool.eml")),
    CaseName);

// ---------------------------------------------------------------- NS hand-off

INSTANTIATE_TEST_SUITE_P(NS, Table, ::testing::Values(
    Case{.name = "AppendsTheMessageAndOneLineFeed", .tail = "msg mbox /NS",
         .before = {{"msg", "M\n"}, {"mbox", "X\n"}, {"mbox.snm", "index"}},
         .out = Lines({""}), .after = {{"mbox", "X\nM\n\n"}, {"mbox.snm", kAbsent}}},
    Case{.name = "CreatesAMissingMailbox", .tail = "msg mbox /NS",
         .before = {{"msg", "M\n"}}, .out = Lines({""}), .after = {{"mbox", "M\n\n"}}},
    Case{.name = "EmptyMessageAddsOneLineFeed", .tail = "msg mbox /NS",
         .before = {{"msg", ""}, {"mbox", "X\n"}}, .out = Lines({""}),
         .after = {{"mbox", "X\n\n"}}},
    Case{.name = "MailboxEndingWithinALineGetsAnLfBeforeTheMessage",
         .tail = "msg mbox /NS", .before = {{"msg", "From m\nM\n"}, {"mbox", "X"}},
         .out = Lines({""}), .after = {{"mbox", "X\nFrom m\nM\n\n"}}},
    Case{.name = "BytesAreAppendedUnchanged", .tail = "msg mbox /NS",
         .before = {{"msg", "a\r\nb\0\x1A"s}}, .out = Lines({""}),
         .after = {{"mbox", "a\r\nb\0\x1A\n"s}}},
    Case{.name = "LongMessageInManyChunks", .tail = "msg mbox /NS",
         .before = {{"msg", std::string(100000, 'm')}, {"mbox", "X\n"}},
         .out = Lines({""}), .after = {{"mbox", "X\n" + std::string(100000, 'm') + "\n"}}},
    Case{.name = "CompanionNameKeepsTheMailboxCase", .tail = "msg Box /NS",
         .before = {{"msg", "M"}, {"Box.snm", "i"}, {"box.snm", "i"}},
         .out = Lines({""}), .after = {{"Box.snm", kAbsent}}},
    Case{.name = "MailboxPathOf250BytesDeletesItsCompanion",
         .tail = "msg " + std::string(250, 'b') + " /NS",
         .before = {{"msg", "M"}, {std::string(250, 'b') + ".snm", "i"}},
         .out = Lines({""}),
         .after = {{std::string(250, 'b'), "M\n"}, {std::string(250, 'b') + ".snm", kAbsent}}},
    Case{.name = "MailboxPathOver250BytesIsRefused",
         .tail = "msg " + std::string(251, 'b') + " /NS", .before = {{"msg", "M"}},
         .out = Lines({"", "Pfad zu lang: " + std::string(251, 'b')}), .beeps = 1,
         .after = {{std::string(251, 'b'), kAbsent}}, .waited = true},
    Case{.name = "FolderAsMailboxIsReportedAndTheCompanionGoes", .tail = "msg box /NS",
         .before = {{"msg", "M"}, {"box{/}inner", "x"}, {"box.snm", "i"}},
         .out = Lines({"", "Die Mailbox box konnte nicht beschrieben werden!"}),
         .beeps = 1, .after = {{"box.snm", kAbsent}}, .waited = true},
    // A wildcard names no mailbox: nothing is written, no index deleted.
    Case{.name = "WildcardMailboxKeepsTheCompanionOfItsName", .tail = "msg b*x /NS",
         .before = {{"msg", "M"}, {"b*x.snm", "i"}},
         .out = Lines({"", "Die Mailbox b*x konnte nicht beschrieben werden!"}),
         .beeps = 1, .after = {{"b*x", kAbsent}, {"b*x.snm", "i"}}, .waited = true},
    Case{.name = "MailboxInAMissingFolderIsReported", .tail = "msg none{/}box /NS",
         .before = {{"msg", "M"}},
         .out = Lines({"", "Die Mailbox none{/}box konnte nicht beschrieben werden!"}),
         .beeps = 1, .after = {{"none", kAbsent}}, .waited = true},
    Case{.name = "FilesDatedAfter2038AreDeliveredTo", .tail = "msg mbox /NS",
         .before = {{"msg", "M\n"}, {"mbox", "X\n"}, {"mbox.snm", "index"}},
         .out = Lines({""}),
         .after = {{"mbox", "X\nM\n\n"}, {"mbox.snm", kAbsent}},
         .dated = k2040}),
    CaseName);

// ---------------------------------------------------------------- faults

const std::string kMailboxLine =
    "Die Mailbox mbox konnte nicht beschrieben werden!";
const std::string kSpoolLine =
    "Das RFC-Spoolfile spool.eml konnte nicht geschrieben werden!";
const std::string kUnreadable = "Scrivetone RFC-Mail: msg nicht lesbar!";
const std::string k40000(40000, 'm');
// A message whose journal takes more than one block of checksums (4 KiB,
// 1024 pieces of 512 bytes): one is written before the message's 18th read.
const std::string k600000(600000, 'm');

// Each fault names its call by the file it is made on and its number
// there ("write:mbox:2", the mailbox's second write: the message's second
// chunk, or the trailer after a message of one), and the seam says when it
// came: a row whose fault the run never reached fails.
//
// A fault in writing the mailbox: the line, and the mailbox cut back to
// its old bytes; the companion goes, as once any NS run took the mailbox.
Case RolledBack(const char* name, const std::string& message, const char* fail) {
  return Case{.name = name, .tail = "msg mbox /NS",
              .before = {{"msg", message}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
              .out = Lines({"", kMailboxLine}), .beeps = 1,
              .after = {{"mbox", "old\n"}, {"mbox.snm", kAbsent}, {"mbox.jnl", kAbsent}},
              .waited = true, .fail = fail};
}

// A fault that costs nothing but the journal, or comes once the message is
// on the disk: it is delivered, and no line asks the user to deliver it
// again.
Case Delivered(const char* name, const char* fail) {
  return Case{.name = name, .tail = "msg mbox /NS",
              .before = {{"msg", "M"}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
              .out = Lines({""}),
              .after = {{"mbox", "old\nM\n"}, {"mbox.snm", kAbsent}, {"mbox.jnl", kAbsent}},
              .fail = fail};
}

// An OE fault: the line, and neither a spool file nor a request.
Case NoSpool(const char* name, const std::string& message, const std::string& line,
             const char* fail) {
  return Case{.name = name, .tail = "msg spool.eml /OE", .before = {{"msg", message}},
              .out = Lines({"", line}), .beeps = 1, .after = {{"spool.eml", kAbsent}},
              .waited = true, .fail = fail};
}

INSTANTIATE_TEST_SUITE_P(Faults, Table, ::testing::Values(
    RolledBack("NSFailedWriteRollsTheMailboxBack", k40000, "write:mbox:2"),
    RolledBack("NSFailedTrailerRollsTheMailboxBack", "M", "write:mbox:2"),
    RolledBack("NSFailedFlushRollsTheMailboxBack", "M", "flush:mbox:1"),
    RolledBack("NSFailedLengthWritesNothing", "M", "size:mbox:1"),
    // A journal that was made but cannot be written or put on the disk (a
    // full disk) is gone again, and so is the append: without it a kill
    // would leave a part of the message that no run could take away.
    RolledBack("NSJournalThatCannotBeWrittenFailsTheAppend", "M", "write:mbox.jnl:1"),
    RolledBack("NSJournalThatCannotBeFlushedFailsTheAppend", "M", "flush:mbox.jnl:1"),
    // The journal is written as the message is read: its body a block at a
    // time, its header last.
    RolledBack("NSJournalWhoseHeaderCannotBeWrittenFailsTheAppend", "M", "writeat:mbox.jnl:1"),
    RolledBack("NSJournalWhoseSecondBlockCannotBeWrittenFailsTheAppend", k600000,
               "write:mbox.jnl:2"),
    // A folder that refuses to be flushed keeps the journal all the same.
    Delivered("NSJournalWhoseFolderCannotBeFlushedIsDoneWithout", "folder:mbox.jnl:1"),
    // Flushed first, so a failing close has lost nothing.
    Delivered("NSFailedCloseOfAFlushedMailboxIsNoFailure", "close:mbox:1"),
    Case{.name = "NSFailedReadKeepsMailboxAndCompanion", .tail = "msg mbox /NS",
         .before = {{"msg", k40000}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
         .out = Lines({"", kUnreadable}), .beeps = 1,
         .after = {{"mbox", "old\n"}, {"mbox.snm", "i"}}, .waited = true,
         .fail = "read:msg:2"},
    Case{.name = "NSUnopenableMessageTouchesNothing", .tail = "msg mbox /NS",
         .before = {{"msg", "M"}, {"mbox.snm", "i"}}, .out = Lines({"", kUnreadable}),
         .beeps = 1, .after = {{"mbox", kAbsent}, {"mbox.snm", "i"}}, .waited = true,
         .fail = "open:msg:1"},
    Case{.name = "NSFailedWriteRemovesTheMailboxItMade", .tail = "msg mbox /NS",
         .before = {{"msg", k40000}}, .out = Lines({"", kMailboxLine}), .beeps = 1,
         .after = {{"mbox", kAbsent}}, .waited = true, .fail = "write:mbox:2"},
    // The message's length, which the journal needs too.
    Case{.name = "NSFailedLengthOfTheMessageTouchesNothing", .tail = "msg mbox /NS",
         .before = {{"msg", "M"}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
         .out = Lines({"", kUnreadable}), .beeps = 1,
         .after = {{"mbox", "old\n"}, {"mbox.snm", "i"}, {"mbox.jnl", kAbsent}},
         .waited = true, .fail = "size:msg:1"},
    // A read of the message for the journal's checksums that fails, before
    // the journal's first block and after it: the journal goes, the
    // mailbox is untouched.
    Case{.name = "NSMessageUnreadableForTheJournalTouchesNothing", .tail = "msg mbox /NS",
         .before = {{"msg", "M"}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
         .out = Lines({"", kUnreadable}), .beeps = 1,
         .after = {{"mbox", "old\n"}, {"mbox.snm", "i"}, {"mbox.jnl", kAbsent}},
         .waited = true, .fail = "readat:msg:1"},
    Case{.name = "NSMessageUnreadableAfterTheJournalsFirstBlockTouchesNothing",
         .tail = "msg mbox /NS",
         .before = {{"msg", k600000}, {"mbox", "old\n"}, {"mbox.snm", "i"}},
         .out = Lines({"", kUnreadable}), .beeps = 1,
         .after = {{"mbox", "old\n"}, {"mbox.snm", "i"}, {"mbox.jnl", kAbsent}},
         .waited = true, .fail = "readat:msg:18"},
    NoSpool("OEFailedWriteLeavesNoSpoolAndNoRequest", k40000, kSpoolLine,
            "write:spool.eml:2"),
    NoSpool("OEFailedReadLeavesNoSpoolAndNoRequest", k40000, kUnreadable, "read:msg:2"),
    NoSpool("OEUnopenableMessageCreatesNoSpool", "M", kUnreadable, "open:msg:1"),
    NoSpool("OEFailedCloseOfTheSpoolIsReported", "M", kSpoolLine, "close:spool.eml:1"),
    Case{.name = "OEFailedWriteLeavesNoOldBytesOfAHiddenSpool",
         .tail = "msg .spool.eml /OE",
         .before = {{"msg", k40000}, {".spool.eml", std::string(500, 'o')}},
         .out = Lines({"", "Das RFC-Spoolfile .spool.eml konnte nicht geschrieben werden!"}),
         .beeps = 1, .after = {{".spool.eml", kAbsent}}, .waited = true,
         .fail = "write:.spool.eml:2"},
    Case{.name = "OEFailedCloseOfTheMessageLosesNothing", .tail = "msg spool.eml /OE",
         .before = {{"msg", "a\n"}}, .out = Lines({""}),
         .after = {{"spool.eml", "a\r\n\n"}}, .opened = {"spool.eml"},
         .fail = "close:msg:1"}),
    CaseName);

// ---------------------------------------------------------------- one-offs

class BlackBox : public ::testing::Test {
 protected:
  const Target& target_ = TheTarget();
  Sandbox box_;
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(box_.Path(name), bytes);
  }
  std::string Read(const std::string& name) { return ReadAll(box_.Path(name)); }
  // An OE run of "msg spool.eml" that waits at the busy line: its spool
  // file is read-only.
  void MakeBusy() {
    Write("QRX.EXE", "");
    Write("msg", "M");
    Write("spool.eml", "old");
    fs::permissions(box_.Path("spool.eml"), fs::perms::owner_read);
  }
  // A run that takes its keys from the keyboard, nothing typed in advance:
  // the terminal on standard input, where a Windows console reads them.
  static RunOptions Interactive() {
    RunOptions options;
    options.terminal = true;
    options.stdin_from_terminal = true;
    return options;
  }
};

TEST_F(BlackBox, TwoRunsAppendTwice) {
  Write("QRX.EXE", "");
  Write("msg", "M");
  Write("mbox", "old");
  target_.Run(box_, "msg mbox /NS");
  target_.Run(box_, "msg mbox /NS");
  // A mailbox that ends within a line gets an LF before the message, so
  // that no message joins another's line.
  EXPECT_EQ(Read("mbox"), "old\nM\nM\n");
}

TEST_F(BlackBox, ConverterNameComparesAsTheFileSystemDoes) {
  Write("qrx.exe", "");
  Write("msg", "M");
  Result r = target_.Run(box_, "msg s.eml /xy");
  std::string warning = target_.names_ignore_case() ? "" : "QRX v3.2x nicht gefunden\r\n";
  EXPECT_EQ(r.outcome.out, "\r\n" + warning + "Undefinierter Browser: XY\r\n");
}

TEST_F(BlackBox, HiddenConverterIsNotFound) {
  Write(".QRX.EXE", "");
  Write("msg", "M");
  Result r = target_.Run(box_, "msg s.eml /xy");
  EXPECT_EQ(r.outcome.out,
            "\r\nQRX v3.2x nicht gefunden\r\nUndefinierter Browser: XY\r\n");
  EXPECT_EQ(r.beeps, 2);
}

TEST_F(BlackBox, SpoolHeldByAReaderTakesTheBusyPath) {
  Write("QRX.EXE", "");
  Write("msg", "new");
  Write("spool.eml", "old");
  auto reader = target_.Hold(box_, box_.Path("spool.eml"));
  Result r = target_.Run(box_, "msg spool.eml /OE");
  EXPECT_EQ(r.outcome.out, Lines({"", kBusy}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_TRUE(r.waited);
  EXPECT_TRUE(r.opened.empty());
  reader.reset();
  EXPECT_EQ(Read("spool.eml"), "old");
}

TEST_F(BlackBox, DesktopEndingsArePlatformsOwn) {
  Write("QRX.EXE", "");
  Write("msg", "M");
  for (const std::string spool : {"spool.sh", "spool.Desktop"}) {
    Result r = target_.Run(box_, "msg " + spool + " /OE");
    if (target_.windows()) {
      EXPECT_EQ(Read(spool), "M\n") << spool;
    } else {
      EXPECT_EQ(r.outcome.out, Lines({"", RunnableLine(spool)}));
      EXPECT_FALSE(fs::exists(box_.Path(spool)));
      EXPECT_TRUE(r.opened.empty());
    }
  }
}

// The request failed: the user is told, and the complete spool file stays
// for opening by hand.
TEST_F(BlackBox, SpoolTheDesktopCannotShowIsReported) {
  Write("QRX.EXE", "");
  Write("msg", "a\n");
  // Windows: an ending with no association. POSIX: no opener on PATH.
  std::string spool = target_.windows() ? "spool.noassoc" : "spool.eml";
  RunOptions options;
  options.opener = false;
  Result r = target_.Run(box_, "msg " + spool + " /OE", options);
  EXPECT_EQ(r.outcome.out,
            Lines({"", "Das RFC-Spoolfile " + spool + " konnte nicht angezeigt werden!"}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_TRUE(r.waited);
  EXPECT_EQ(Read(spool), "a\r\n\n");
}

// 254 bytes in all, the most the path buffer holds: absolute, since on
// Windows the full path counts.
TEST_F(BlackBox, SpoolPathOf254BytesIsUsedWhole) {
  Write("QRX.EXE", "");
  Write("msg", "M");
  std::string folder = target_.windows() ? "Z:" + box_.work() + "/" : box_.work() + "/";
  std::string name(254 - folder.size() - 4, 's');
  name += ".eml";
  std::string spool = folder + name;
  for (char& c : spool)
    if (c == '/') c = target_.separator();
  ASSERT_EQ(spool.size(), 254u);
  Result r = target_.Run(box_, "msg " + spool + " /OE");
  target_.AwaitOpened(box_, r, 1);
  EXPECT_EQ(r.outcome.out, Lines({""}));
  EXPECT_EQ(Read(name), "M\n");
  EXPECT_EQ(r.opened.size(), 1u);
}

TEST_F(BlackBox, SpoolWhoseFullPathIsTooLongIsRefused) {
  if (!target_.windows()) GTEST_SKIP() << "the Windows shell's path buffer";
  Write("QRX.EXE", "");
  Write("msg", "M");
  // Z:\ + the work folder + "\" + the name: 255 bytes, and beyond the
  // 260 of MAX_PATH, where the system refuses to say the full path.
  for (size_t full : {size_t{255}, box_.work().size() + 3 + 254}) {
    std::string spool(full - (box_.work().size() + 3) - 4, 's');
    spool += ".eml";
    ASSERT_LE(spool.size(), 254u);
    Write(spool, "old");
    Result r = target_.Run(box_, "msg " + spool + " /OE");
    EXPECT_EQ(r.outcome.out, Lines({"", "Pfad zu lang: " + spool})) << full;
    EXPECT_EQ(r.beeps, 1);
    EXPECT_EQ(Read(spool), "old");
    EXPECT_TRUE(r.opened.empty());
  }
}

// A reader that lets its file be deleted keeps it until it lets go, so the
// new spool file cannot be made meanwhile: that reader is still busy.
TEST_F(BlackBox, ReaderAllowingDeletionTakesTheBusyPath) {
  if (!target_.windows()) GTEST_SKIP() << "a deletion that waits for the holder";
  Write("QRX.EXE", "");
  Write("msg", "new");
  // Under Wine a name with a leading dot is hidden from the lookup.
  for (const std::string spool : {"spool.eml", ".spool.eml"}) {
    Write(spool, "old");
    auto reader = target_.Hold(box_, box_.Path(spool), true);
    Result r = target_.Run(box_, "msg " + spool + " /OE");
    EXPECT_EQ(r.outcome.out, Lines({"", kBusy})) << spool;
    EXPECT_EQ(r.beeps, 1);
    EXPECT_TRUE(r.waited);
    EXPECT_TRUE(r.opened.empty());
  }
}

TEST_F(BlackBox, ReadOnlySpoolTakesTheBusyPath) {
  MakeBusy();
  Result r = target_.Run(box_, "msg spool.eml /OE");
  EXPECT_EQ(r.outcome.out, Lines({"", kBusy}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_TRUE(r.opened.empty());
  EXPECT_EQ(Read("spool.eml"), "old");
}

TEST_F(BlackBox, HeldMailboxStaysUnchangedAndIsReported) {
  Write("QRX.EXE", "");
  Write("msg", "M");
  Write("mbox", "old");
  Write("mbox.snm", "i");
  auto reader = target_.HoldLocked(box_, box_.Path("mbox"));
  // The one case that waits the tool's own limit out, which no
  // environment variable changes, on the native binary: every build
  // shares that code, and the other binaries, as the other held
  // mailboxes, take the fault binary's short wait.
  const bool own_wait = BinaryName() == "native";
  RunOptions options;
  if (own_wait) {
    options.env = {"MSGLIFT_WAIT_MS=0"};
  } else {
    options.wait_ms = kShortWaitMs;
  }
  auto start = std::chrono::steady_clock::now();
  Result r = target_.Run(box_, "msg mbox /NS", options);
  if (own_wait) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  reader.reset();
  EXPECT_EQ(r.outcome.out, Lines({"", kMailboxLine}));
  EXPECT_EQ(r.beeps, 1);
  EXPECT_EQ(Read("mbox"), "old");
  EXPECT_FALSE(fs::exists(box_.Path("mbox.snm")));
}

TEST_F(BlackBox, ReadOnlyMailboxStaysUnchangedAndIsReported) {
  if (!target_.read_only_holds()) GTEST_SKIP() << kOnThisMachine << "Wine run as root writes read-only files";
  Write("QRX.EXE", "");
  Write("msg", "M");
  Write("mbox", "old");
  fs::permissions(box_.Path("mbox"), fs::perms::owner_read);
  Result r = target_.Run(box_, "msg mbox /NS");
  EXPECT_EQ(r.outcome.out, Lines({"", kMailboxLine}));
  EXPECT_EQ(Read("mbox"), "old");
}

// A file the tool makes holds private mail: its owner's alone, under the
// usual umask (022), which would leave a file made with the default mode
// readable by every user. Under Wine, Wine's server makes the file, under
// the umask it was started with: the tests' own, 022 as a user's shell has
// it (and 0600 has no bit that a usual umask takes away).
TEST_F(BlackBox, NewFilesAreTheirOwnersAlone) {
  const mode_t before = umask(022);
  Write("QRX.EXE", "");
  Write("msg", "From: karin\n\nHallo\n");
  for (const char* folder : {"md", "md/cur", "md/new", "md/tmp", "mh"})
    fs::create_directory(box_.Path(folder));
  Write("mh/1", "Subject: old\n\nold\n");
  // Under Wine the runs share one start of Wine.
  std::unique_ptr<RunSeries> series = target_.StartSeries(box_);
  for (const char* tail : {"msg mbox /NS", "msg md /NS", "msg mh /NS", "msg spool.eml /OE"})
    EXPECT_EQ(series->Run(tail, {}).out, Lines({""})) << tail;
  umask(before);
  std::vector<std::string> made = {"mbox", "spool.eml", "mh/2"};
  for (const auto& entry : fs::directory_iterator(box_.Path("md/new")))
    made.push_back("md/new/" + entry.path().filename().string());
  ASSERT_EQ(made.size(), 4u) << "no message in the Maildir";
  for (const std::string& name : made) {
    struct stat st = {};
    ASSERT_EQ(stat(box_.Path(name).c_str(), &st), 0) << name;
    std::ostringstream mode;
    mode << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(mode.str(), "600") << name;
  }
}

TEST_F(BlackBox, BusyPathWaitsForAKey) {
  MakeBusy();
  auto run = target_.Start(box_, "msg spool.eml /OE", Interactive());
  ASSERT_TRUE(run->PumpUntil(
      [](const Outcome& o) { return o.out.find(kBusy) != std::string::npos; },
      30000));
  // Still waiting a while later: nothing but a key ends the wait.
  EXPECT_FALSE(run->PumpUntil([](const Outcome&) { return false; }, 500));
  EXPECT_TRUE(run->Running());
  run->Type("\x1b[A");  // cursor up: one key of several bytes
  Outcome o = run->Finish();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.typed_left, 0u) << "the rest of the key leaked";
}

// A host that runs the tool out of sight (CREATE_NO_WINDOW) gives it a
// console without a window: no one sees the line or can press a key, so
// the wait ends at once. The line goes where the host collects the output.
TEST_F(BlackBox, KeyWaitEndsAtOnceInAConsoleWithoutAWindow) {
  if (!target_.windows()) GTEST_SKIP() << "the Win32 console window";
  MakeBusy();
  std::string output = box_.root() + "/stdout.txt";
  std::string windows_output = "Z:" + output;
  for (char& c : windows_output)
    if (c == '/') c = '\\';
  RunOptions hidden = Interactive();
  hidden.env = {"MSGLIFT_NO_WINDOW=1", "MSGLIFT_STDOUT=" + windows_output};
  auto run = target_.Start(box_, "msg spool.eml /OE", hidden);
  run->PumpUntil([](const Outcome&) { return false; }, 30000);
  bool ended = !run->Running();
  if (pid_t program = target_.ProgramPid(box_, *run); !ended && program > 0)
    kill(program, SIGKILL);
  EXPECT_TRUE(ended) << "still waiting for a key no one can press";
  EXPECT_EQ(run->Finish().exit_code, ended ? 0 : -1);
  EXPECT_EQ(ReadAll(output), Lines({"", kBusy}));
}

// The console's cursor is shown again once the key wait is over: the last
// word on it, in what reached the terminal, is "show" (Wine's console turns
// it off and on around what it draws).
TEST_F(BlackBox, CursorIsShownAfterTheKeyWait) {
  if (!target_.windows())
    GTEST_SKIP() << "a POSIX terminal's cursor is never hidden: the tool "
                    "writes no escape sequences";
  MakeBusy();
  RunOptions interactive = Interactive();
  interactive.stdout_to_terminal = true;
  auto run = target_.Start(box_, "msg spool.eml /OE", interactive);
  // The beep comes right before the wait.
  ASSERT_TRUE(run->PumpUntil(
      [](const Outcome& o) {
        return o.err.find("MessageBeep(ffffffff)") != std::string::npos;
      },
      30000));
  run->Type("k");
  Outcome o = run->Finish();
  EXPECT_EQ(o.exit_code, 0);
  size_t hidden = o.terminal.rfind("\x1b[?25l");
  size_t shown = o.terminal.rfind("\x1b[?25h");
  ASSERT_NE(hidden, std::string::npos) << "Wine's console no longer hides "
                                          "the cursor while it draws: "
                                       << testing::PrintToString(o.terminal);
  ASSERT_NE(shown, std::string::npos);
  EXPECT_GT(shown, hidden);
}

TEST_F(BlackBox, ClosedOutputPipeDoesNotEndTheRun) {
  Write("msg", "M");
  RunOptions options;
  options.stdout_closed = true;
  Result r = target_.Run(box_, "msg mbox /NS", options);
  EXPECT_EQ(r.outcome.exit_code, 0);
  EXPECT_EQ(Read("mbox"), "M\n");
}

// The parent's own standard handles, in the start-up information, are the
// ones the tool writes to.
TEST_F(BlackBox, StandardHandlesOfTheStartupInformationAreUsed) {
  if (!target_.windows()) GTEST_SKIP() << "the Win32 start-up information";
  Write("msg", "M");
  RunOptions options;
  std::string file = box_.root() + "/stdout.txt";
  options.env = {"MSGLIFT_STDOUT=Z:" + file};
  for (char& c : options.env[0])
    if (c == '/') c = '\\';
  Result r = target_.Run(box_, "msg s.eml /xy", options);
  EXPECT_EQ(r.outcome.out, "");
  EXPECT_EQ(ReadAll(file), Lines({"", "QRX v3.2x nicht gefunden",
                                  "Undefinierter Browser: XY"}));
}

// Relay trace lines of one call on one thread, "<thread>:Call
// KERNEL32.<name>(<arguments>)" and its "Ret ... retval=<value>", in the
// order they came.
struct TracedCall {
  std::string arguments;
  std::string result;
};
std::vector<TracedCall> Traced(const std::string& trace, const std::string& thread,
                               const std::string& name) {
  std::vector<TracedCall> calls;
  std::istringstream in(trace);
  const std::string call = thread + ":Call KERNEL32." + name + "(";
  const std::string ret = thread + ":Ret  KERNEL32." + name + "() retval=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(call, 0) == 0)
      calls.push_back({line.substr(call.size(), line.find(')') - call.size()), ""});
    if (line.rfind(ret, 0) == 0 && !calls.empty())
      calls.back().result = line.substr(ret.size(), 8);
  }
  return calls;
}

// The thread that set the console modes: the tool's own.
std::string ToolThread(const std::string& trace) {
  size_t at = trace.find(":Call KERNEL32.SetConsoleMode(00");
  if (at == std::string::npos || at < 4) return "";
  size_t start = trace.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return trace.substr(start, at - start);
}

// Standard output is a pipe here, no console: the output mode goes to
// standard error's handle, then input mode 0 to standard input's.
TEST_F(BlackBox, ConsoleModesAreSetAtStart) {
  if (!target_.windows()) GTEST_SKIP() << "the Win32 console calls";
  Result r = target_.Run(box_, "");
  std::string thread = ToolThread(r.outcome.err);
  std::vector<TracedCall> handles = Traced(r.outcome.err, thread, "GetStdHandle");
  // The tool's own three, after those of the C runtime and the launcher.
  std::map<std::string, std::string> handle;
  for (size_t i = 0; i + 2 < handles.size(); ++i)
    if (handles[i].arguments == "fffffff4" && handles[i + 1].arguments == "fffffff6" &&
        handles[i + 2].arguments == "fffffff5")
      handle = {{"error", handles[i].result}, {"input", handles[i + 1].result}};
  ASSERT_EQ(handle.size(), 2u) << r.outcome.err;
  std::vector<TracedCall> modes = Traced(r.outcome.err, thread, "SetConsoleMode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].arguments, handle["error"] + ",00000003");
  EXPECT_EQ(modes[1].arguments, handle["input"] + ",00000000");
}

// ---------------------------------------------------------------- POSIX
//
// How the Windows console's effects look on a POSIX terminal.

class Posix : public BlackBox {
 protected:
  void SetUp() override {
    if (target_.windows()) GTEST_SKIP() << "POSIX terminal behaviour";
    Write("QRX.EXE", "");
    Write("msg", "M");
  }
  std::unique_ptr<Process> StartWaiting(RunOptions options) {
    MakeBusy();
    options.terminal = true;
    auto run = target_.Start(box_, "msg spool.eml /OE", options);
    EXPECT_TRUE(run->PumpUntil(
        [](const Outcome& o) { return o.out.find(kBusy) != std::string::npos; },
        10000));
    return run;
  }
};

constexpr unsigned long kCookedModes = ECHO | ICANON | ISIG;

TEST_F(Posix, TerminalSettingsComeBackAfterTheRun) {
  MakeBusy();
  RunOptions options;
  options.stdin_from_terminal = true;
  Result r = target_.Run(box_, "msg spool.eml /OE", options);
  EXPECT_TRUE(r.waited);
  EXPECT_EQ(r.outcome.terminal_lflag & kCookedModes, kCookedModes);
}

TEST_F(Posix, CtrlCIsAnOrdinaryKeyDuringTheWait) {
  RunOptions options;
  options.stdin_from_terminal = true;
  auto run = StartWaiting(options);
  run->Type("\x03");
  Outcome o = run->Finish();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.signal, 0);
}

TEST_F(Posix, TerminalSettingsComeBackWhenASignalEndsTheRun) {
  for (int signal_number :
       {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
        SIGPROF, SIGPWR, SIGXCPU, SIGRTMIN, SIGRTMAX}) {
    RunOptions options;
    options.stdin_from_terminal = true;
    auto run = StartWaiting(options);
    run->Signal(signal_number);
    Outcome o = run->Finish();
    EXPECT_EQ(o.signal, signal_number);
    EXPECT_EQ(o.terminal_lflag & kCookedModes, kCookedModes) << signal_number;
  }
}

// Signals whose default is to do nothing get no handler: the wait goes
// on, and the key ends the run as usual.
TEST_F(Posix, SignalsThatEndNothingLeaveTheRunAlone) {
  for (int signal_number : {SIGWINCH, SIGURG, SIGCHLD, SIGCONT}) {
    RunOptions options;
    options.stdin_from_terminal = true;
    auto run = StartWaiting(options);
    run->Signal(signal_number);
    EXPECT_FALSE(run->PumpUntil([](const Outcome&) { return false; }, 200));
    EXPECT_TRUE(run->Running()) << signal_number;
    run->Type("k");
    Outcome o = run->Finish();
    EXPECT_EQ(o.signal, 0) << signal_number;
    EXPECT_EQ(o.exit_code, 0) << signal_number;
  }
}

TEST_F(Posix, Utf8TerminalShowsCodePage850Characters) {
  struct Case {
    const char* locale;
    std::string shown;
  } cases[] = {{"C.UTF-8", "unterst\xC3\xBCtzende"},
               // 0x81 is a C1 control in an 8-bit encoding.
               {"C", "unterst?tzende"}};
  for (const Case& c : cases) {
    RunOptions options;
    options.stdout_to_terminal = true;
    options.env = {"LC_ALL="s + c.locale};
    Result r = target_.Run(box_, "msg spool.eml", options);
    EXPECT_NE(r.outcome.terminal.find(c.shown), std::string::npos) << c.locale;
  }
}

// A name that holds an escape sequence must not drive the terminal: the
// control bytes show as the Windows console shows them, or as "?". A C1
// control (CSI is C2 9B in UTF-8, the byte 9B in an 8-bit encoding) is no
// UTF-8 character here: its bytes show as code page 850.
TEST_F(Posix, ControlBytesNeverReachTheTerminalAsCommands) {
  const std::string c0 = "a\x1b]2;x\x07\x01\x7f\tb";
  const std::string c1 = "c\xC2\x9B" "31m\x9B\xC2\x80\xC2\x9F\x80\xC2\xA0" "d";
  struct Case {
    std::string name;
    const char* locale;
    bool terminal;  // standard output a terminal, not a pipe
    std::string shown;
  } cases[] = {
      {.name = c0, .locale = "C.UTF-8", .terminal = true,
       .shown = "a\xE2\x86\x90]2;x\x07\xE2\x98\xBA\xE2\x8C\x82\tb"},
      {.name = c0, .locale = "C", .terminal = true, .shown = "a?]2;x\x07??\tb"},
      {.name = c0, .locale = "C.UTF-8", .terminal = false, .shown = c0},
      // C2 is "\u252C" and 9B "\u00F8"; C2 A0 is UTF-8 no control.
      {.name = c1, .locale = "C.UTF-8", .terminal = true,
       .shown = "c\xE2\x94\xAC\xC3\xB8" "31m\xC3\xB8\xE2\x94\xAC\xC3\x87\xE2\x94\xAC\xC6\x92"
                "\xC3\x87\xC2\xA0" "d"},
      {.name = c1, .locale = "C", .terminal = true,
       .shown = "c\xC2?31m?\xC2?\xC2??\xC2\xA0" "d"},
      {.name = c1, .locale = "C.UTF-8", .terminal = false, .shown = c1},
      {.name = c1, .locale = "C", .terminal = false, .shown = c1},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.stdout_to_terminal = c.terminal;
    options.env = {"LC_ALL="s + c.locale};
    Result r = target_.Run(box_, c.name + " mbox /NS", options);
    const std::string& seen = c.terminal ? r.outcome.terminal : r.outcome.out;
    EXPECT_NE(seen.find("Scrivetone RFC-Mail: " + c.shown + " nicht gefunden!"),
              std::string::npos)
        << c.locale << " " << c.terminal << " " << testing::PrintToString(seen);
  }
}

TEST_F(Posix, FileSizeLimitFailsTheWriteInsteadOfKillingTheRun) {
  Write("big", std::string(40000, 'm'));
  Write("mbox", "old\n");
  RunOptions options;
  options.file_size_limit = 20000;
  Result ns = target_.Run(box_, "big mbox /NS", options);
  EXPECT_EQ(ns.outcome.exit_code, 0);
  EXPECT_EQ(ns.outcome.out, Lines({"", kMailboxLine}));
  EXPECT_EQ(Read("mbox"), "old\n");

  Result oe = target_.Run(box_, "big spool.eml /OE", options);
  EXPECT_EQ(oe.outcome.exit_code, 0);
  EXPECT_EQ(oe.outcome.out, Lines({"", kSpoolLine}));
  EXPECT_TRUE(oe.opened.empty());
  EXPECT_FALSE(fs::exists(box_.Path("spool.eml")));
}

// A write that the file-size limit stopped half-way left bytes behind:
// they are this run's own, and the cut takes them all, however far the
// write got.
TEST_F(Posix, RollbackCutsTheBytesOfAWriteStoppedHalfWay) {
  Write("big", std::string(40000, 'm'));
  for (long limit : {5L, 20000L, 32003L}) {
    Write("mbox", "old\n");
    RunOptions options;
    options.file_size_limit = limit;
    Result r = target_.Run(box_, "big mbox /NS", options);
    EXPECT_EQ(r.outcome.out, Lines({"", kMailboxLine})) << limit;
    EXPECT_EQ(Read("mbox"), "old\n") << limit;
    EXPECT_FALSE(fs::exists(box_.Path("mbox.jnl"))) << limit;
  }
}

TEST_F(Posix, OpenerGetsAnAbsolutePathNeverAnOption) {
  Result r = target_.Run(box_, "msg -x.eml /OE");
  target_.AwaitOpened(box_, r, 1);
  // The raw record: the one argument, absolute, so never taken for an
  // option.
  EXPECT_EQ(ReadAll(box_.root() + "/opened"), box_.work() + "/-x.eml\n");
}

TEST_F(Posix, KeyBytesAreUpperCasedInCodePage850) {
  Result r = target_.Run(box_, "msg s /\x81x");
  EXPECT_EQ(r.outcome.out, Lines({"", "Undefinierter Browser: \x9AX"}));
}

}  // namespace
}  // namespace msglift::test
