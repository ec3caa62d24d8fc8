# Keeps what a package's copy of a document is to say:
#   awk -v package=zip -f package-text.awk README.md
# Markdown: a block between "<!-- only:sources -->" and "<!-- end -->" is
# shown in the repository and left out of every package. A comment block
# opened by "<!-- only:zip" or "<!-- only:deb,zip" (names separated by
# commas) and closed by a line "-->" is hidden in the repository and shown
# in the packages it names. A block between "<!-- not:deb -->" (names as
# above) and "<!-- end -->" is shown in the repository and in every package
# but those named.
# Manual pages, the same with roff comments: ".\" only:sources" up to
# ".\" end" is left out of the packages; the lines of a block from
# ".\" only:deb" up to ".\" end" are shown, without their leading ".\" ",
# in the packages named.
# A block left out leaves no run of empty lines behind: empty lines in a
# row are printed as one, and none at the start or the end.
BEGIN { mode = "keep"; roff = ".\\\" "; printed = 0; empty = 0 }

function emit(line) {
  if (line == "") { empty = printed; return }
  if (empty) print ""
  print line
  printed = 1
  empty = 0
}

function named(list,    n, i, names) {
  n = split(list, names, ",")
  for (i = 1; i <= n; i++) if (names[i] == package) return 1
  return 0
}

mode == "keep" && ($0 == "<!-- only:sources -->" || $0 == roff "only:sources") {
  mode = "drop"; next
}
mode == "keep" && /^<!-- not:[a-z,]+ -->$/ {
  mode = named(substr($0, 10, length($0) - 13)) ? "drop" : "keep-until-end"; next
}
mode == "keep-until-end" && $0 == "<!-- end -->" { mode = "keep"; next }
mode == "keep-until-end" { emit($0); next }
mode == "keep" && /^<!-- only:[a-z,]+$/ {
  mode = named(substr($0, 11)) ? "show" : "drop"; next
}
mode == "keep" && index($0, roff "only:") == 1 {
  mode = named(substr($0, 10)) ? "show-roff" : "drop"; next
}
mode != "keep" && ($0 == "-->" || $0 == "<!-- end -->" || $0 == roff "end") {
  mode = "keep"; next
}
mode == "drop" { next }
mode == "show-roff" { emit(substr($0, 5)); next }
{ emit($0) }
