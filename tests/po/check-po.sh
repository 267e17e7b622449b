#!/usr/bin/env bash
# The catalogue as CI checks it: every language's file passes msgfmt --check (formats, headers,
# the desktop entry's and the metadata's texts), the template is the one the sources make now,
# every file has every text of the template, and each translates every text not already in its
# language (the window's are Chinese, the rest English).
set -euo pipefail
export LC_ALL=C.UTF-8
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$source"
status=0

for language in $(grep -v '^#' po/LINGUAS); do
  po=po/$language.po
  msgfmt --check --check-accelerators=_ -o /dev/null "$po" || { echo "$po: msgfmt --check failed" >&2; status=1; }
  msgcmp --use-untranslated "$po" po/tevra-programmer.pot || { echo "$po: texts of the template are missing (scripts/update-po.sh)" >&2; status=1; }
  [ -z "$(msgattrib --only-fuzzy --no-obsolete "$po")" ] || { echo "$po: fuzzy entries" >&2; status=1; }
  msgattrib --untranslated --no-obsolete "$po" > "$work/$language.untranslated.po"
  # What must be translated: for English the Chinese texts, for Chinese the others, else all.
  case $language in
    en) msggrep -K -E -e '[一-鿿　-〿＀-￯]' "$work/$language.untranslated.po" ;;
    zh_CN) msggrep -v -K -E -e '[一-鿿　-〿＀-￯]' "$work/$language.untranslated.po" ;;
    *) cat "$work/$language.untranslated.po" ;;
  esac | { grep '^msgid' || true; } | { grep -v '^msgid ""$' || true; } > "$work/$language.missing"
  [ ! -s "$work/$language.missing" ] || { echo "$po: untranslated:" >&2; cat "$work/$language.missing" >&2; status=1; }
done

# The template the sources make now has the same texts as the one in po/.
scripts/update-po.sh "$work/made.pot"
msgcmp --use-untranslated po/tevra-programmer.pot "$work/made.pot" >/dev/null 2>&1 \
  && msgcmp --use-untranslated "$work/made.pot" po/tevra-programmer.pot >/dev/null 2>&1 \
  || { echo "po/tevra-programmer.pot is not what the sources make: run scripts/update-po.sh" >&2; status=1; }
exit $status
