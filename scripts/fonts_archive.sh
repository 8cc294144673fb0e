#!/bin/sh
# The font corpus run over the whole archive: every Debian package named
# fonts-* is downloaded with apt-get download into a cache directory (nothing
# is installed), unpacked there with dpkg -x, and every font file of each is
# loaded and every codepoint it maps fetched (see tests/font_corpus.cpp).
#
#   scripts/fonts_archive.sh FONT_CORPUS [CACHE_DIR]
#   scripts/fonts_archive.sh --fetch-only CACHE_DIR
#
# CACHE_DIR defaults to $XDG_CACHE_HOME/text_rendering/fonts-archive; a package
# already downloaded and unpacked there is not fetched again.
set -eu

fetch_only=false
if [ "${1:-}" = --fetch-only ]; then
    fetch_only=true
    shift
    cache=${1:?usage: $0 --fetch-only CACHE_DIR}
else
    tool=${1:?usage: $0 FONT_CORPUS [CACHE_DIR]}
    cache=${2:-${XDG_CACHE_HOME:-$HOME/.cache}/text_rendering/fonts-archive}
fi
mkdir -p -- "$cache/debs" "$cache/root"

# Real packages only: apt-cache show names none for a virtual one.
packages=$(apt-cache show --no-all-versions $(apt-cache pkgnames fonts-) 2>/dev/null |
    sed -n 's/^Package: //p' | LC_ALL=C sort -u)
total=$(echo "$packages" | wc -l)

n=0
for p in $packages; do
    n=$((n + 1))
    if [ -e "$cache/root/$p/.unpacked" ]; then continue; fi
    printf 'fetch %d/%d %s\n' "$n" "$total" "$p" >&2
    (cd "$cache/debs" && apt-get download -q=2 "$p" >/dev/null 2>&1) ||
        { echo "fonts-archive: apt-get download $p failed" >&2; continue; }
    deb=$(ls "$cache/debs/${p}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || continue
    rm -rf "$cache/root/$p"
    mkdir -p "$cache/root/$p"
    dpkg -x "$deb" "$cache/root/$p" && touch "$cache/root/$p/.unpacked"
done
if $fetch_only; then exit 0; fi

# One "@package" argument before that package's files, as scripts/fonts.sh.
list="$cache/files.txt"
: > "$list"
for p in $packages; do
    [ -d "$cache/root/$p" ] || continue
    echo "@$p" >> "$list"
    # The list is one name a line: a name with a newline in it is left out.
    find "$cache/root/$p" -type f ! -name "$(printf '*\n*')" |
        grep -iE '\.(ttf|otf|ttc|otc|woff2?|eot|otb)$' | LC_ALL=C sort >>"$list"
done
exec "$tool" -f "$list"
