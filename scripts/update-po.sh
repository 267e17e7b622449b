#!/usr/bin/env bash
# Makes the catalogue's template po/tevra-programmer.pot from the sources and merges it into
# every language's file (po/LINGUAS). Run it after a text changed, then translate what msgmerge
# marked new or fuzzy. The window's texts are written in Chinese, tevra-flash's, the desktop
# entry's and the metadata's in English: both kinds are msgids of the one template.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-po/tevra-programmer.pot}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sources of a folder pattern, sorted (a copy without git, such as the package's, too).
sources() {
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then git ls-files "$@"
  else for pattern in "$@"; do find ${pattern%%/*} -path "$pattern" -type f; done | LC_ALL=C sort; fi
}
common=(--from-code=UTF-8 --add-comments=TRANSLATORS: --sort-by-file --package-name=tevra-programmer
        --msgid-bugs-address=maintainers@users.noreply.c-seed-810475e1.example)

# The window: tevra::tr and TRANS, and the Chinese texts it shows from its own tables.
xgettext "${common[@]}" -L C++ -k -ktr:1 -kTRANS:1 -kfromUTF8:1 -o "$work/window.pot" \
  $(sources 'app/*.cpp' 'app/*.h' 'dialog/*.cpp' 'dialog/*.h' 'ui/*.cpp' 'ui/*.h')
xgettext "${common[@]}" -L C++ -k -kwindowText:1 -o "$work/catalogue.pot" catalogue/CatalogueRules.cpp
# tevra-flash and the cause lines both front ends show: N_.
xgettext "${common[@]}" -L C++ -k -kN_:1 -o "$work/cli.pot" $(sources 'cli/*.cpp' 'device/*.cpp')
xgettext "${common[@]}" -L Desktop -o "$work/desktop.pot" resources/linux/invalid.tevra.programmer.desktop.in
xgettext "${common[@]}" --its=/usr/share/gettext/its/metainfo.its -o "$work/metainfo.pot" \
  resources/linux/invalid.tevra.programmer.metainfo.xml.in

msgcat --use-first -o "$work/all.pot" "$work"/{window,catalogue,cli,desktop,metainfo}.pot
# A stable header: no creation date, so an unchanged source gives an unchanged template.
sed -e '/^"POT-Creation-Date:/d' -e 's/^"Content-Type: text\/plain; charset=CHARSET\\n"/"Content-Type: text\/plain; charset=UTF-8\\n"/' \
  "$work/all.pot" > "$out"

[ "$out" = po/tevra-programmer.pot ] || exit 0
for language in $(grep -v '^#' po/LINGUAS); do
  msgmerge --quiet --update --backup=none --no-fuzzy-matching po/"$language".po po/tevra-programmer.pot
done
