/*
 * Keeps the English texts of the watch command in one constant table and hands out that table in
 * the language asked for. A caller gets a reference to a whole WatchMessages and reads the fields
 * it needs; nothing is printed or formatted here. The texts with %s are templates that the caller
 * fills in, so the number and order of their placeholders are a contract with the formatting code.
 * A reworded text must keep both; WatchText.h says what each %s stands for.
 */
#include "WatchText.h"

#include "TranslatedTable.h"

namespace tevra::cli
{
namespace
{
// The designators must follow the order of the fields in WatchMessages, and a field left out here
// would be a null pointer. The phases are told apart by position alone: moving a text within the
// braces changes which phase it names, and removing one leaves the last entry null. N_ marks a
// literal for translation in the manner of gettext, so the table itself stays English. As an
// example, arrived filled with port 1-2, serial A7 and release 1.10 reads "1-2 A7: plugged in,
// release 1.10".
const WatchMessages english {
    .usage =
        N_ ("usage: tevra-flash watch [--model MODEL] [--target TARGET] (--latest | FILE) [--yes]\n"
        "                         [--jobs N] [--count N] [--force] [--report FILE] [--json]\n"
        "\n"
        "A repair bench: writes the file into every instrument of the model attached now\n"
        "and into every one plugged in afterwards, until Ctrl-C (or --count units). The file\n"
        "is read or downloaded once, with the checks of 'write'. Each unit is written once\n"
        "per attachment: unplug it and plug in the next one, on the same port or another.\n"
        "A unit whose last journaled write is a successful write of this same file (same\n"
        "serial, same SHA-256, its release unchanged since) is left alone unless --force.\n"
        "\n"
        "  --model MODEL  only instruments of this model; needed with --latest\n"
        "  --target T     firmware (default) or soundbank; for a Plimo also a range name\n"
        "  --latest       download the newest catalogue file for the model, once\n"
        "  -y, --yes      do not ask before the first write\n"
        "  --jobs N       at most N units written at a time (default: all plugged in)\n"
        "  --count N      end after N units have their outcome\n"
        "  --force        also write units already written with this file, and a local\n"
        "                 file known as another model's or target's file\n"
        "  --report FILE  append one JSON object a unit to FILE (JSON Lines), synced to\n"
        "                 the disk before the next unit: time, port, serial, releases\n"
        "                 before and after, file, SHA-256, outcome, cause, detail, seconds\n"
        "  --json         one JSON object per event, as 'write' gives them, and one per\n"
        "                 arrival, departure and unit left alone\n"
        "\n"
        "On a terminal each port has a line (bus path, serial, phase, percent, last\n"
        "outcome) under a running count; otherwise each event is a line. A failed unit\n"
        "keeps its cause on its line until it is unplugged; it never stops the others.\n"
        "Ctrl-C, SIGTERM or SIGHUP stops the writes under way at their next block or chunk\n"
        "(those units need a new write) and ends with the table of the session; a second\n"
        "one ends the program at once. Every write is recorded in the journal.\n"
        "\n"
        "Exit code: the worst outcome of the session (0 every unit written, 1 a write\n"
        "failed, 5, 6 or 7 a unit refused as 'write' does, 130 stopped during a write\n"
        "(143 SIGTERM, 129 SIGHUP)); 2 usage, 4 catalogue or download failure.\n"),
    .badCount = N_ ("--count takes a whole number from 1\n"),
    .latestNeedsModel = N_ ("watch --latest needs --model\n"),
    .cannotOpenReport = N_ ("cannot open the report %s: %s\n"),
    // TRANSLATORS: %s the model, %s the file. The answer is read as y, yes or 是: keep [y/N].
    .confirm = N_ ("Write %s into every %s plugged in from now on? [y/N] "),
    .anyModel = N_ ("instrument"),
    // TRANSLATORS: %s the model, %s the file.
    .waiting = N_ ("Writing %s into every %s plugged in; Ctrl-C ends.\n"),
    // TRANSLATORS: the event lines: %s port (bus path), %s serial, then what happened.
    .arrived = N_ ("%s %s: plugged in, release %s\n"),
    .left = N_ ("%s %s: unplugged\n"),
    .startsWriting = N_ ("%s %s: writing\n"),
    .writtenLine = N_ ("%s %s: written, release %s -> %s; unplug and plug in the next unit\n"),
    .failedLine = N_ ("%s %s: failed: %s\n"),
    .refusedLine = N_ ("%s %s: refused: %s\n"),
    .stoppedLine = N_ ("%s %s: stopped: it needs a new write\n"),
    .alreadyLine = N_ ("%s %s: already written with this file (release %s); left alone; unplug and plug in the next unit\n"),
    .next = N_ ("unplug and plug in the next unit"),
    // TRANSLATORS: the running count of the session.
    .counts = N_ ("written %s, failed %s, already written %s"),
    // TRANSLATORS: a port's phase on its line: waiting for its turn (--jobs), finding and
    // switching it, writing, waiting for its restart, and the outcomes.
    .phases = { N_ ("queued"), N_ ("reaching"), N_ ("writing"), N_ ("restarting"), N_ ("written"), N_ ("failed"),
                N_ ("stopped"), N_ ("already written") },
    .empty = N_ ("(empty)"),
    .lastOutcome = N_ ("last: %s"),
    .stopping = N_ ("Stopping: the writes under way end at their next block; again ends at once.\n"),
    .alreadyTitle = N_ ("Left alone (already written with this file):\n"),
};
} // namespace

// Gives a reference, not a copy, so callers may keep the const char pointers only as long as the
// table behind it lives. The English table has static storage and lasts until the program ends.
const WatchMessages& watchMessages (const std::string& language)
{
    // The English table goes in as the source of the texts, so a field added to WatchMessages
    // needs its English text above before it can be shown in another language.
    return translatedTable (english, language);
}
} // namespace tevra::cli
