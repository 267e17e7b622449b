#include "Messages.h"

#include "i18n/Catalogue.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace tevra::cli
{
namespace
{
const Messages english {
    .usage =
        N_ ("Examples:\n"
        "  tevra-flash list            show the attached instruments\n"
        "  tevra-flash write --latest  write the newest catalogue firmware into the one attached\n"
        "  tevra-flash write FILE      write a local image file (shows what goes where, then asks)\n"
        "\n"
        "usage: tevra-flash [--json] COMMAND [OPTIONS]\n"
        "\n"
        "Lists, downloads and writes firmware and soundbanks of the Plimo and Tarvo Pro\n"
        "instruments, without a window.\n"
        "\n"
        "Commands:\n"
        "  list [--json]            every attached instrument\n"
        "  fetch --model MODEL --target firmware|soundbank [-o FILE] [--json]\n"
        "                           download the newest file from the catalogue\n"
        "  write [--device BUS-PATH|SERIAL] [--model MODEL] [--target TARGET]\n"
        "        (--latest | FILE) [--all [--jobs N]] [--yes] [--json]\n"
        "                           write the newest catalogue file or a local file\n"
        "  history [--device BUS-PATH|SERIAL] [--limit N] [--json]\n"
        "                           the writes journaled so far, newest first\n"
        "  help                     this text\n"
        "\n"
        "MODEL is \"Plimo\" or \"Tarvo Pro\". 'tevra-flash COMMAND --help' describes a command.\n"
        "\n"
        "Exit codes:\n"
        "  0    written (list, fetch: done)\n"
        "  1    the write failed\n"
        "  2    usage error\n"
        "  3    no matching instrument\n"
        "  4    catalogue or download failure\n"
        "  5    refused: the image does not fit, fails its integrity check, or the\n"
        "       instrument may not be opened (permission); or the answer was no\n"
        "  6    the instrument is in use by another program (the window or another\n"
        "       tevra-flash); nothing written\n"
        "  7    refused: the local file is known as another model's or target's file\n"
        "  8    written, but not confirmed after the restart: the Tarvo Pro came back\n"
        "       with the release it had before, or did not come back\n"
        "  130  interrupted: Ctrl-C (143 SIGTERM, 129 SIGHUP)\n"
        "\n"
        "Messages follow LANGUAGE, LC_ALL, LC_MESSAGES and LANG (English, Chinese or\n"
        "German; English under C and POSIX).\n"
        "TEVRA_CATALOGUE_URL chooses the catalogue service (https, or http to this machine).\n"),
    .listUsage =
        N_ ("usage: tevra-flash list [--json | --bus-paths]\n"
        "\n"
        "Lists every attached instrument: model, mode (normal, dfu, rpc), bus path,\n"
        "serial number, release and, for a Plimo, its memory ranges (name, first and end\n"
        "byte address, size and page size, all in bytes). Instruments this user may not\n"
        "open are listed with what to do, those another program holds as in use. A device\n"
        "with the RPC interface that is neither a Plimo nor a Tarvo Pro is listed as\n"
        "unknown, with its USB ids; it is never written. Exits 3 when none is attached.\n"
        "\n"
        "  --json       one JSON object: {\"instruments\": [...]}; a range's startByte,\n"
        "               endByte, sizeBytes and pageBytes are in bytes (start, end and\n"
        "               pageSizeWords, as before, in 16-bit words)\n"
        "  --bus-paths  only the bus paths, one a line; opens no instrument\n"),
    .fetchUsage =
        N_ ("usage: tevra-flash fetch --model MODEL --target firmware|soundbank [-o FILE] [--json]\n"
        "\n"
        "Asks the catalogue for the newest file of the model and target, downloads it with\n"
        "every check the window makes (address, size, SHA-256, MD5), writes it and prints\n"
        "its name, version, size and SHA-256.\n"
        "\n"
        "  --model MODEL     \"Plimo\" or \"Tarvo Pro\"\n"
        "  --target TARGET   firmware or soundbank\n"
        "  -o, --output FILE where to write it (default: MODEL-TARGET-VERSION.bin here)\n"
        "  --json            one JSON object for the outcome\n"
        "\n"
        "Exit codes: 0 downloaded, 2 usage, 4 catalogue or download failure, 5 the file\n"
        "fails its integrity check or its address is refused, 130 interrupted (143 SIGTERM,\n"
        "129 SIGHUP).\n"),
    .writeUsage =
        N_ ("usage: tevra-flash write [--device BUS-PATH|SERIAL] [--model MODEL] [--target TARGET]\n"
        "                         (--latest | FILE) [--all [--jobs N]] [--yes] [--json]\n"
        "\n"
        "Writes the newest catalogue file (--latest) or a local FILE into one instrument.\n"
        "A Tarvo Pro in normal mode is switched to DFU mode first; after its write, its\n"
        "restart is waited for (at most 20 seconds) and its new release read. Shows what\n"
        "will be written where and asks before writing, unless --yes. An image that does\n"
        "not fit is refused.\n"
        "\n"
        "  --device D     the instrument with bus path or serial number D (see 'list');\n"
        "                 needed when several instruments are attached\n"
        "  --model MODEL  only instruments of this model (\"Plimo\" or \"Tarvo Pro\")\n"
        "  --target T     firmware (default) or soundbank; for a Plimo also a range name\n"
        "  --latest       download the newest file for the instrument from the catalogue\n"
        "  --all          write every attached instrument of --model, all at the same\n"
        "                 time, and end with a table of outcomes\n"
        "  --jobs N       with --all: at most N instruments at a time (default: all;\n"
        "                 1 writes them one after another)\n"
        "  -y, --yes      do not ask (needed when standard input is not a terminal)\n"
        "  --force        write a local file known as another model's or target's file\n"
        "  --json         one JSON object per event (start, progress, outcome, summary)\n"
        "\n"
        "Ctrl-C, SIGTERM or SIGHUP stops every write at its next block or chunk; the\n"
        "instrument then needs a new write. A second one ends the program at once.\n"
        "Each write is recorded in the journal (see 'tevra-flash history').\n"
        "\n"
        "Exit codes: 0 written, 1 write failed, 2 usage, 3 no matching instrument,\n"
        "4 catalogue or download failure, 5 refused (does not fit, integrity, permission),\n"
        "6 in use by another program, 7 refused (the file is another model's or target's),\n"
        "8 written but not confirmed after the restart (same release, or not back),\n"
        "130 interrupted (143 SIGTERM, 129 SIGHUP).\n"),
    // TRANSLATORS: %s is the command, e.g. "tevra-flash write".
    .tryHelp = N_ ("Try '%s --help'.\n"),
    .unknownCommand = N_ ("unknown command: %s\n"),
    .noCommand = N_ ("no command given\n"),
    .badOption = N_ ("unknown option: %s\n"),
    .optionNeedsValue = N_ ("%s needs a value\n"),
    .unexpectedOperand = N_ ("unexpected argument: %s\n"),
    .badModel = N_ ("unknown model: %s (\"Plimo\" or \"Tarvo Pro\")\n"),
    .badTarget = N_ ("unknown target: %s (firmware or soundbank)\n"),
    // TRANSLATORS: the first %s is the target asked for, the second the instrument's bus path.
    .badRange = N_ ("%s: no such target on the instrument at %s\n"),
    .needModelAndTarget = N_ ("fetch needs --model and --target\n"),
    .needFileOrLatest = N_ ("write needs a FILE or --latest, not both\n"),
    .latestTakesCatalogueTarget = N_ ("--latest needs --target firmware or soundbank\n"),
    .allNeedsModel = N_ ("--all needs --model\n"),
    .jobsNeedsAll = N_ ("--jobs goes with --all\n"),
    .forceNeedsFile = N_ ("--force goes with a FILE\n"),
    .unreadableFile = N_ ("cannot read %s: %s\n"),
    .cannotWriteFile = N_ ("cannot write %s: %s\n"),

    .noInstrument = N_ ("No instrument attached.\n"),
    .noMatchingInstrument = N_ ("No attached instrument matches %s.\n"),
    .otherModelThere = N_ ("%s is a %s, not a %s; nothing written (leave out --model, or name the %s's bus path).\n"),
    .severalInstruments = N_ ("Several instruments are attached; choose one with --device:\n"),
    // TRANSLATORS: %s is the udev rule's path; keep the two-space indent of the second line.
    .permissionHint = N_ ("attached, but this user may not open it.\n"),
    .permissionInstalled = N_ ("  The udev rule is installed (%s): load it, then unplug and re-plug the instrument:\n"
                           "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"),
    .permissionCopy = N_ ("  Install the udev rule, load it, then unplug and re-plug the instrument:\n"
                      "    sudo cp %s /etc/udev/rules.d/\n"
                      "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"),
    .permissionNoSeat = N_ ("  The rule lets in the user at the machine's own seat; a session without a seat\n"
                        "  (SSH) is not let in: there, run tevra-flash with sudo.\n"),
    // TRANSLATORS: an instrument's mode in the list: normal, DFU (update mode), RPC.
    .modeNames = { N_ ("normal"), N_ ("DFU"), N_ ("RPC") },
    // TRANSLATORS: labels before the serial number and the release in the list.
    .serialLabel = N_ ("serial"),
    .releaseLabel = N_ ("release"),
    // TRANSLATORS: a "Plimo" memory range: its name, start, end and page size; keep the widths.
    .rangeLine = N_ ("    range %-12s bytes 0x%08llX..0x%08llX (%llu bytes)  page %llu bytes\n"),
    .notOpenable = N_ ("not openable"),
    .inUse = N_ ("in use by another program"),
    .unknownModel = N_ ("unknown"),
    // TRANSLATORS: before the USB ids, "1ACC:1A87".
    .idsLabel = N_ ("ids"),
    .unknownNotWritten = N_ ("%s: unknown device %s with the RPC interface, neither a Plimo nor a Tarvo Pro;\n"
                         "  it is never written.\n"),

    // TRANSLATORS: %s model, %s target word (firmware or soundbank as translated below).
    .fetching = N_ ("Fetching the newest %s %s from the catalogue...\n"),
    .fetchFailedPrefix = N_ ("Download failed: "),
    .fetchProblems = {
        "",
        N_ ("the catalogue service cannot be reached; check the network"),
        N_ ("the catalogue service answered with an error (HTTP %d)"),
        N_ ("the catalogue service's answer cannot be read"),
        N_ ("the catalogue has no file for this instrument"),
        N_ ("the file's address is not safe; the download was refused"),
        N_ ("the file could not be downloaded; try again"),
        N_ ("the file is too large to download"),
        N_ ("the file does not match its size or checksum"),
        N_ ("this build has no catalogue address"),
    },
    // TRANSLATORS: labels of a column: keep them the same width.
    .fetchedName = N_ ("File:    "),
    .fetchedVersion = N_ ("Version: "),
    .fetchedSize = N_ ("Size:    "),
    .fetchedSha256 = N_ ("SHA-256: "),

    // TRANSLATORS: the plan of a write, labels of a column: keep them the same width.
    .planTitle = N_ ("About to write:\n"),
    .planModel = N_ ("  Model:   "),
    .planDevice = N_ ("  Device:  "),
    .planTarget = N_ ("  Target:  "),
    .planFile = N_ ("  File:    "),
    .planSize = N_ ("  Size:    "),
    .planVersion = N_ ("  Version: "),
    .localFile = N_ ("local file"),
    .fromCatalogue = N_ ("the newest from the catalogue"),
    // TRANSLATORS: the answer is read as y, yes or 是: keep [y/N].
    .confirm = N_ ("Write now? [y/N] "),
    .confirmVersions = N_ ("Write now, release %s -> %s? [y/N] "),
    .notConfirmed = N_ ("Nothing written.\n"),
    .needsYes = N_ ("Standard input is not a terminal: pass --yes to write without asking.\n"),
    .doesNotFit = N_ ("The image (%llu bytes) does not fit the target (%llu bytes); nothing written.\n"),
    .doesNotFitMore = N_ ("The image (more than %llu bytes) does not fit the target (%llu bytes); nothing written.\n"),
    .inUseRefused = N_ ("%s: in use by another program (the window or another tevra-flash); nothing written.\n"),
    .fileChanged = N_ ("%s changed while it was read; nothing written.\n"),
    // TRANSLATORS: %s file; then the model, target word, version and date it was fetched
    // for; then the model and target word of the instrument written.
    .otherFile = N_ ("%s: this is the '%s' %s %s, fetched on %s, not a file for the '%s' %s; nothing written"
                 " (--force writes it all the same).\n"),
    .planSource = N_ ("  Source:  "),
    .sourceCatalogue = N_ ("catalogue version %s"),
    // TRANSLATORS: %s model, %s target word, %s version, %s date it was fetched.
    .sourceFetched = N_ ("fetched file: the '%s' %s %s, fetched on %s"),
    .sourceForced = N_ ("local file, known as the '%s' %s %s, fetched on %s (--force)"),
    // TRANSLATORS: the catalogue's targets inside a sentence (the window's 固件 and 音色).
    .targetWords = { N_ ("firmware"), N_ ("soundbank") },
    // TRANSLATORS: %s model, %s bus path.
    .writing = N_ ("Writing %s at %s...\n"),
    // TRANSLATORS: the progress line: percent, bytes done, bytes in all; keep it short.
    .progressLine = N_ ("%3d%%  %s / %s"),
    // TRANSLATORS: after the progress line: the rate per second and the time left.
    .rateAndLeft = N_ ("  %s/s  %s left"),
    .written = N_ ("Update succeeded: %s.\n"),
    .afterWrite = N_ ("Keep the cable in: the %s restarts by itself.\n"),
    .backWithRelease = N_ ("Back after its restart, with release %s.\n"),
    .restartSameRelease = N_ ("Warning: %s is back after its restart with release %s, the one it had before:\n"
                              "the update did not take. Write it again.\n"),
    .restartNotBack = N_ ("Warning: %s is not back after its restart. Unplug the instrument and plug it\n"
                          "in again, then run 'tevra-flash list'.\n"),
    .writeFailed = N_ ("Update failed: %s.\n"),
    // TRANSLATORS: before a failed write's cause (the window's 原因：).
    .causePrefix = N_ ("Cause: "),
    .notePrefix = N_ ("Note: "),
    .interrupted = N_ ("Interrupted: the instrument needs a new write.\n"),
    .tableTitle = N_ ("Outcomes:\n"),
    // TRANSLATORS: a write's outcome in the table after --all.
    .tableWritten = N_ ("written"),
    .tableFailed = N_ ("failed"),
    .tableRefused = N_ ("refused"),
    .tableStopped = N_ ("stopped"),
    .tableSkipped = N_ ("skipped"),
    .bytes = N_ ("bytes"),
    .badJobs = N_ ("--jobs takes a whole number from 1\n"),

    .historyUsage =
        N_ ("usage: tevra-flash history [--device BUS-PATH|SERIAL] [--limit N] [--json]\n"
        "\n"
        "Lists the writes of the window and of tevra-flash from the journal, newest\n"
        "first: when, which instrument, what file (name, size, SHA-256, catalogue version\n"
        "or local file), and the outcome with its cause. The journal is\n"
        "$XDG_STATE_HOME/TevraProgrammer/writes.jsonl (~/.local/state/... when unset),\n"
        "one JSON object a line; past 1 MiB it becomes writes.jsonl.1, which is read too.\n"
        "\n"
        "  --device D   only the writes into the instrument with bus path or serial D\n"
        "  --limit N    only the newest N (at most 10000, also without --limit)\n"
        "  --json       one JSON object: {\"history\": [...]}\n"),
    .badLimit = N_ ("--limit takes a whole number from 1\n"),
    .noHistory = N_ ("No writes in the journal (%s).\n"),
    .historyRelease = N_ ("release %s -> %s"),
    .historyUnknown = "?",
    .journalFailed = N_ ("Warning: the write was not recorded in the journal (%s); the write itself is not affected.\n"),
};

} // namespace

std::string userLanguage()
{
    // A command-line tool stays in English under C and POSIX.
    return i18n::chooseLanguage ("en");
}

const Messages& messages (const std::string& language)
{
    // The English table with each text looked up in the language's catalogue, made once a
    // language; every member of Messages is a text.
    static_assert (sizeof (Messages) % sizeof (const char*) == 0);
    constexpr size_t count = sizeof (Messages) / sizeof (const char*);
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Messages>> tables;

    const std::lock_guard<std::mutex> held (lock);
    auto& table = tables[language];
    if (table == nullptr)
    {
        const char* texts[count];
        std::memcpy (texts, &english, sizeof (english));
        for (auto& text : texts)
            text = i18n::translate (language, text);
        table = std::make_unique<Messages> (english);
        std::memcpy (table.get(), texts, sizeof (texts));
    }
    return *table;
}
} // namespace tevra::cli
