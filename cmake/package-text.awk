# Keeps what a package's copy of a document is to say:
#   awk -v package=zip -f package-text.awk README.md
# A block between "<!-- only:sources -->" and "<!-- end -->" is shown in the
# repository and left out of every package. A comment block opened by
# "<!-- only:zip" or "<!-- only:deb,zip" (names separated by commas) and
# closed by a line "-->" is hidden in the repository and shown in the
# packages it names.
BEGIN { mode = "keep" }
mode == "keep" && $0 == "<!-- only:sources -->" { mode = "drop-sources"; next }
mode == "drop-sources" { if ($0 == "<!-- end -->") mode = "keep"; next }
mode == "keep" && /^<!-- only:[a-z,]+$/ {
  n = split(substr($0, 11), names, ",")
  mode = "drop-comment"
  for (i = 1; i <= n; i++) if (names[i] == package) mode = "show-comment"
  next
}
mode != "keep" && $0 == "-->" { mode = "keep"; next }
mode == "drop-comment" { next }
{ print }
