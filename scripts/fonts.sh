#!/bin/sh
# The font corpus run: every font file of the font packages below is loaded
# and every codepoint it maps is fetched as a glyph (see tests/font_corpus.cpp).
#
#   scripts/fonts.sh FONT_CORPUS            all files of the packages
#   scripts/fonts.sh --quick FONT_CORPUS    a few files that once aborted or
#                                           were refused, and refused formats
#
# Exits 77 (skipped) when a package or file it needs is not installed.
set -eu

PACKAGES="fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-freefont-ttf
fonts-noto-core fonts-font-awesome"
QUICK="fonts-freefont-ttf:FreeSerifBold.ttf fonts-freefont-ttf:FreeMono.ttf
fonts-liberation2:LiberationSans-Regular.ttf fonts-font-awesome:fontawesome-webfont.ttf
fonts-font-awesome:FontAwesome.otf fonts-font-awesome:fontawesome-webfont.woff
fonts-dejavu-core:DejaVuSansMono.ttf"

quick=false
if [ "${1:-}" = --quick ]; then
    quick=true
    shift
fi
tool=${1:?usage: $0 [--quick] FONT_CORPUS}

# The font files of one package, sorted: the formats the table reports.
files_of() {
    dpkg -L "$1" 2>/dev/null | grep -E '\.(ttf|otf|ttc|woff2?|eot)$' | sort |
        while read -r f; do [ -f "$f" ] && echo "$f"; done
}

set --
if $quick; then
    for entry in $QUICK; do
        package=${entry%%:*}
        name=${entry#*:}
        file=$(files_of "$package" | grep "/$name\$" | head -n 1)
        if [ -z "$file" ]; then
            echo "skipped: $name of $package is not installed (scripts/setup.sh installs it)"
            exit 77
        fi
        set -- "$@" "@$package" "$file"
    done
    exec "$tool" -q "$@"
fi

# The files one per line in a list, so that no name is split at a space or
# expanded as a pattern.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
trap 'exit 1' INT TERM HUP
for package in $PACKAGES; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        echo "fonts: $package is not installed; run scripts/setup.sh" >&2
        exit 77
    fi
    echo "@$package" >>"$list"
    files_of "$package" >>"$list"
done
"$tool" -f "$list"
