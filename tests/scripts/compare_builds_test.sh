#!/bin/sh
# The build comparison (tools/compare_builds.sh) end to end, on a few files:
#   - fitsconv compared with itself shows no difference, so nothing in the
#     runs themselves (timing, names, temporary paths) passes for one;
#   - compared with a wrapper that drops the last byte of standard output
#     when -flip is given, it shows differences, every one of them a -flip
#     run whose standard output alone differs, and --keep keeps the inputs.
# Exits 77 (skipped) when python3 is not installed.
#
#   compare_builds_test.sh FITSCONV SOURCE_DIR
set -eu
fitsconv=$1
compare=$2/tools/compare_builds.sh

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! command -v python3 >/dev/null 2>&1; then
    echo "python3 is not installed: the comparison is not tried"
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/compare-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

status=0
"$compare" "$fitsconv" "$fitsconv" 12 5 >"$tmp/same.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "fitsconv against itself: status $status: $(cat "$tmp/same.txt")"
grep -q '^[1-9][0-9]* runs, 0 differences$' "$tmp/same.txt" ||
    fail "fitsconv against itself: $(tail -3 "$tmp/same.txt")"
! grep -q DIFFERENCE "$tmp/same.txt" || fail "a difference reported: $(cat "$tmp/same.txt")"
echo "against itself: $(tail -1 "$tmp/same.txt")"

cat >"$tmp/flip-drops-a-byte" <<EOF
#!/bin/sh
for word; do
    [ "\$word" = -flip ] && flip=yes
done
[ -n "\${flip:-}" ] || exec "$fitsconv" "\$@"
out=\$(mktemp "$tmp/out.XXXXXX")
status=0
"$fitsconv" "\$@" >"\$out" || status=\$?
head -c -1 "\$out"
rm -f "\$out"
exit \$status
EOF
chmod +x "$tmp/flip-drops-a-byte"

status=0
"$compare" --keep "$tmp/kept" "$fitsconv" "$tmp/flip-drops-a-byte" 5 5 \
    >"$tmp/changed.txt" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "against the wrapper: status $status: $(cat "$tmp/changed.txt")"
grep -q '^[1-9][0-9]* runs, [1-9][0-9]* differences$' "$tmp/changed.txt" ||
    fail "against the wrapper: $(tail -3 "$tmp/changed.txt")"
differences=$(grep -c '^DIFFERENCE' "$tmp/changed.txt")
flip_stdout=$(grep -c '^DIFFERENCE in stdout: .* options: \(.* \)\{0,1\}-flip\( \|$\)' \
    "$tmp/changed.txt")
[ "$differences" -eq "$flip_stdout" ] ||
    fail "a difference that is not -flip's stdout: $(grep '^DIFFERENCE' "$tmp/changed.txt")"
tail -1 "$tmp/changed.txt" | grep -q "^[0-9]* runs, $differences differences$" ||
    fail "the count is not the number of differences shown: $(tail -1 "$tmp/changed.txt")"
for mode in file pipe dash; do
    grep -q "^DIFFERENCE.*($mode) options: " "$tmp/changed.txt" ||
        fail "no difference found reading by $mode"
done
[ -s "$tmp/kept/differences.txt" ] || fail "--keep wrote no report"
ls "$tmp/kept" | grep -q '\.fits' || fail "--keep kept no input"
echo "against a changed -flip: $(tail -1 "$tmp/changed.txt")"
