#!/bin/sh
# Holds the documentation to the program.
#
#   docs_test.sh render PAGE
#       Renders the manual page with groff and with man, and fails on any
#       warning.  Exits 77 (the test is skipped) when either is not
#       installed, unless CI is set: then a missing tool fails the test.
#   docs_test.sh coverage FITSCONV PAGE SOURCE_DIR
#       Every option that -help lists has an entry in the page's OPTIONS and
#       a row in README.md; every message text of the code, and the usage
#       line, appear in the page; the page carries the version -version
#       prints.  Every link between the project's Markdown files (README.md,
#       CONTRIBUTING.md, bench/README.md, docs/*.md) leads to a file that
#       exists, and to a heading of it when it names one.
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# need_tool TOOL WHAT: WHAT cannot be checked without TOOL.  CI must run
# every check, so there a missing tool is a failure, not a skip.
need_tool() {
    command -v "$1" >/dev/null 2>&1 && return 0
    [ -z "${CI:-}" ] || fail "$1 is not installed, so $2 cannot be checked (scripts/deps.sh installs it)"
    echo "$1 is not installed: $2 is not checked"
    exit 77
}

render() {
    page=$1
    need_tool groff "the manual page's rendering"
    need_tool man "the manual page as man shows it"
    status=0
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "groff exits with status $status: $warnings"
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    # man adds its own preprocessing (encoding, preprocessor line).
    status=0
    warnings=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
        status=$?
    [ "$status" -eq 0 ] || fail "man -l exits with status $status: $warnings"
    [ -z "$warnings" ] || fail "man -l warns: $warnings"
    echo "the manual page renders without warnings"
}

coverage() {
    fitsconv=$1
    page=$2
    source_dir=$3
    work=$(mktemp -d "${TMPDIR:-/tmp}/fitsconv-docs-XXXXXX")
    trap 'rm -rf "$work"' EXIT

    # The page's text as a reader sees it: minus signs and apostrophes as
    # typed, no font changes.
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\f[BIRP]//g' -e 's/\\&//g' \
        "$page" > "$work/page"

    "$fitsconv" -help > "$work/help"
    sed -n 's/^  \(-[a-z]*\).*/\1/p' "$work/help" > "$work/options"
    [ -s "$work/options" ] || fail "-help lists no option"
    while IFS= read -r option; do
        grep -qE "^\.BI? $option( |\$)" "$work/page" ||
            fail "$option has no entry in the manual page"
        grep -qF -- "\`$option" "$source_dir/README.md" ||
            fail "$option is not in README.md"
    done < "$work/options"

    usage=$(head -n 1 "$work/help")
    grep -qF -- "$usage" "$work/page" || fail "the usage line is not in the manual page"

    version=$("$fitsconv" -version)
    grep -qF -- "\"$version\"" "$page" || fail "the manual page is not of $version"

    # Each message split at its conversions (%d, %s, %zu ...): every piece
    # of three characters or more must stand in the page.
    grep -rhoE 'pm_(error|message)\("[^"]*"' \
        "$source_dir/converter" "$source_dir/fits" "$source_dir/imagelib" |
        sed -e 's/^pm_[a-z]*("//' -e 's/"$//' | sort -u > "$work/messages"
    [ -s "$work/messages" ] || fail "no message found in the code"
    while IFS= read -r message; do
        printf '%s\n' "$message" | sed 's/%[0-9.]*[a-z][a-z]*/\n/g' |
            while IFS= read -r piece; do
                piece=$(printf '%s' "$piece" | sed 's/^ *//; s/ *$//')
                [ ${#piece} -lt 3 ] && continue
                grep -qF -- "$piece" "$work/page" ||
                    fail "the manual page lacks the message \"$message\""
            done || exit 1
    done < "$work/messages"
    echo "$(wc -l < "$work/options") options and $(wc -l < "$work/messages") messages documented"
    links "$source_dir"
}

# headings FILE: the anchor of each heading of the Markdown FILE, as the
# link to it is written: lower case, punctuation dropped, blanks as
# hyphens.  Lines inside code blocks are no headings.
headings() {
    awk '/^```/ { code = !code; next }
        !code && /^#+ / {
            h = tolower($0); sub(/^#+ /, "", h)
            gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h
        }' "$1"
}

# links SOURCE_DIR: every relative link of the Markdown files, outside code
# blocks, leads to a file, and its #anchor to one of that file's headings.
links() {
    source_dir=$1
    checked=0
    for path in "$source_dir/README.md" "$source_dir/CONTRIBUTING.md" \
        "$source_dir/bench/README.md" "$source_dir"/docs/*.md; do
        doc=${path#"$source_dir/"}
        [ -f "$path" ] || fail "$doc is missing"
        dir=$(dirname "$path")
        targets=$(awk '/^```/ { code = !code; next }
            !code {
                line = $0
                while (match(line, /\]\([^)]*\)/)) {
                    print substr(line, RSTART + 2, RLENGTH - 3)
                    line = substr(line, RSTART + RLENGTH)
                }
            }' "$path")
        for target in $targets; do
            case $target in
            http://* | https://* | mailto:*) continue ;;
            esac
            linked=${target%%#*}
            anchor=
            [ "$linked" = "$target" ] || anchor=${target#*#}
            file=$dir/$linked
            [ -n "$linked" ] || file=$path
            [ -e "$file" ] || fail "$doc links to $target, which does not exist"
            if [ -n "$anchor" ]; then
                headings "$file" | grep -qxF -- "$anchor" ||
                    fail "$doc links to $target, which has no heading #$anchor"
            fi
            checked=$((checked + 1))
        done
    done
    [ "$checked" -gt 0 ] || fail "no link found between the documents"
    echo "$checked links between the documents lead somewhere"
}

mode=$1
shift
case "$mode" in
render) render "$@" ;;
coverage) coverage "$@" ;;
*) fail "unknown mode $mode" ;;
esac
