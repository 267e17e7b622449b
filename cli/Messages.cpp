#include "Messages.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tevra::cli
{
namespace
{
const Messages english {
    .usage =
        "Examples:\n"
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
        "  130  interrupted: Ctrl-C (143 SIGTERM, 129 SIGHUP)\n"
        "\n"
        "Messages are in Chinese when LC_ALL, LC_MESSAGES or LANG starts with \"zh\".\n"
        "TEVRA_CATALOGUE_URL chooses the catalogue service (https, or http to this machine).\n",
    .listUsage =
        "usage: tevra-flash list [--json | --bus-paths]\n"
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
        "  --bus-paths  only the bus paths, one a line; opens no instrument\n",
    .fetchUsage =
        "usage: tevra-flash fetch --model MODEL --target firmware|soundbank [-o FILE] [--json]\n"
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
        "129 SIGHUP).\n",
    .writeUsage =
        "usage: tevra-flash write [--device BUS-PATH|SERIAL] [--model MODEL] [--target TARGET]\n"
        "                         (--latest | FILE) [--all [--jobs N]] [--yes] [--json]\n"
        "\n"
        "Writes the newest catalogue file (--latest) or a local FILE into one instrument.\n"
        "A Tarvo Pro in normal mode is switched to DFU mode first. Shows what will be\n"
        "written where and asks before writing, unless --yes. An image that does not fit\n"
        "is refused.\n"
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
        "130 interrupted (143 SIGTERM, 129 SIGHUP).\n",
    .tryHelp = "Try '%s --help'.\n",
    .unknownCommand = "unknown command: %s\n",
    .noCommand = "no command given\n",
    .badOption = "unknown option: %s\n",
    .optionNeedsValue = "%s needs a value\n",
    .unexpectedOperand = "unexpected argument: %s\n",
    .badModel = "unknown model: %s (\"Plimo\" or \"Tarvo Pro\")\n",
    .badTarget = "unknown target: %s (firmware or soundbank)\n",
    .badRange = "%s: no such target on the instrument at %s\n",
    .needModelAndTarget = "fetch needs --model and --target\n",
    .needFileOrLatest = "write needs a FILE or --latest, not both\n",
    .latestTakesCatalogueTarget = "--latest needs --target firmware or soundbank\n",
    .allNeedsModel = "--all needs --model\n",
    .jobsNeedsAll = "--jobs goes with --all\n",
    .forceNeedsFile = "--force goes with a FILE\n",
    .unreadableFile = "cannot read %s: %s\n",
    .cannotWriteFile = "cannot write %s: %s\n",

    .noInstrument = "No instrument attached.\n",
    .noMatchingInstrument = "No attached instrument matches %s.\n",
    .otherModelThere = "%s is a %s, not a %s; nothing written (leave out --model, or name the %s's bus path).\n",
    .severalInstruments = "Several instruments are attached; choose one with --device:\n",
    .permissionHint = "attached, but this user may not open it.\n",
    .permissionInstalled = "  The udev rule is installed (%s): load it, then unplug and re-plug the instrument:\n"
                           "    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
    .permissionCopy = "  Install the udev rule, load it, then unplug and re-plug the instrument:\n"
                      "    sudo cp %s /etc/udev/rules.d/\n"
                      "    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
    .permissionNoSeat = "  The rule lets in the user at the machine's own seat; a session without a seat\n"
                        "  (SSH) is not let in: there, run tevra-flash with sudo.\n",
    .modeNames = { "normal", "DFU", "RPC" },
    .serialLabel = "serial",
    .releaseLabel = "release",
    .rangeLine = "    range %-12s bytes 0x%08llX..0x%08llX (%llu bytes)  page %llu bytes\n",
    .notOpenable = "not openable",
    .inUse = "in use by another program",
    .unknownModel = "unknown",
    .idsLabel = "ids",
    .unknownNotWritten = "%s: unknown device %s with the RPC interface, neither a Plimo nor a Tarvo Pro;\n"
                         "  it is never written.\n",

    .fetching = "Fetching the newest %s %s from the catalogue...\n",
    .fetchFailedPrefix = "Download failed: ",
    .fetchProblems = {
        "",
        "the catalogue service cannot be reached; check the network",
        "the catalogue service answered with an error (HTTP %d)",
        "the catalogue service's answer cannot be read",
        "the catalogue has no file for this instrument",
        "the file's address is not safe; the download was refused",
        "the file could not be downloaded; try again",
        "the file is too large to download",
        "the file does not match its size or checksum",
        "this build has no catalogue address",
    },
    .fetchedName = "File:    ",
    .fetchedVersion = "Version: ",
    .fetchedSize = "Size:    ",
    .fetchedSha256 = "SHA-256: ",

    .planTitle = "About to write:\n",
    .planModel = "  Model:   ",
    .planDevice = "  Device:  ",
    .planTarget = "  Target:  ",
    .planFile = "  File:    ",
    .planSize = "  Size:    ",
    .planVersion = "  Version: ",
    .localFile = "local file",
    .fromCatalogue = "the newest from the catalogue",
    .confirm = "Write now? [y/N] ",
    .confirmVersions = "Write now, release %s -> %s? [y/N] ",
    .notConfirmed = "Nothing written.\n",
    .needsYes = "Standard input is not a terminal: pass --yes to write without asking.\n",
    .doesNotFit = "The image (%llu bytes) does not fit the target (%llu bytes); nothing written.\n",
    .doesNotFitMore = "The image (more than %llu bytes) does not fit the target (%llu bytes); nothing written.\n",
    .inUseRefused = "%s: in use by another program (the window or another tevra-flash); nothing written.\n",
    .fileChanged = "%s changed while it was read; nothing written.\n",
    .otherFile = "%s: this is the '%s' %s %s, fetched on %s, not a file for the '%s' %s; nothing written"
                 " (--force writes it all the same).\n",
    .planSource = "  Source:  ",
    .sourceCatalogue = "catalogue version %s",
    .sourceFetched = "fetched file: the '%s' %s %s, fetched on %s",
    .sourceForced = "local file, known as the '%s' %s %s, fetched on %s (--force)",
    .targetWords = { "firmware", "soundbank" },
    .writing = "Writing %s at %s...\n",
    .progressLine = "%3d%%  %s / %s",
    .rateAndLeft = "  %s/s  %s left",
    .written = "Update succeeded: %s.\n",
    .afterWrite = "Keep the cable in: the %s restarts by itself.\n",
    .writeFailed = "Update failed: %s.\n",
    .causePrefix = "Cause: ",
    .notePrefix = "Note: ",
    .interrupted = "Interrupted: the instrument needs a new write.\n",
    .tableTitle = "Outcomes:\n",
    .tableWritten = "written",
    .tableFailed = "failed",
    .tableRefused = "refused",
    .tableStopped = "stopped",
    .tableSkipped = "skipped",
    .bytes = "bytes",
    .badJobs = "--jobs takes a whole number from 1\n",

    .historyUsage =
        "usage: tevra-flash history [--device BUS-PATH|SERIAL] [--limit N] [--json]\n"
        "\n"
        "Lists the writes of the window and of tevra-flash from the journal, newest\n"
        "first: when, which instrument, what file (name, size, SHA-256, catalogue version\n"
        "or local file), and the outcome with its cause. The journal is\n"
        "$XDG_STATE_HOME/TevraProgrammer/writes.jsonl (~/.local/state/... when unset),\n"
        "one JSON object a line; past 1 MiB it becomes writes.jsonl.1, which is read too.\n"
        "\n"
        "  --device D   only the writes into the instrument with bus path or serial D\n"
        "  --limit N    only the newest N (at most 10000, also without --limit)\n"
        "  --json       one JSON object: {\"history\": [...]}\n",
    .badLimit = "--limit takes a whole number from 1\n",
    .noHistory = "No writes in the journal (%s).\n",
    .historyRelease = "release %s -> %s",
    .historyUnknown = "?",
    .journalFailed = "Warning: the write was not recorded in the journal (%s); the write itself is not affected.\n",
};

const Messages chinese {
    .usage =
        u8"示例：\n"
        u8"  tevra-flash list            列出已连接的设备\n"
        u8"  tevra-flash write --latest  把升级服务器上最新的固件写入所连接的设备\n"
        u8"  tevra-flash write 文件      写入本地升级文件（先显示写入内容和位置，再询问）\n"
        u8"\n"
        u8"用法：tevra-flash [--json] 命令 [选项]\n"
        u8"\n"
        u8"不打开窗口，列出 Plimo 和 Tarvo Pro 设备，下载并写入固件和音色包。\n"
        u8"\n"
        u8"命令：\n"
        u8"  list [--json]            列出已连接的全部设备\n"
        u8"  fetch --model 型号 --target firmware|soundbank [-o 文件] [--json]\n"
        u8"                           从升级服务器下载最新文件\n"
        u8"  write [--device 总线路径|序列号] [--model 型号] [--target 项目]\n"
        u8"        (--latest | 文件) [--all [--jobs N]] [--yes] [--json]\n"
        u8"                           写入最新的升级文件或本地文件\n"
        u8"  history [--device 总线路径|序列号] [--limit N] [--json]\n"
        u8"                           已记录的写入，最新的在前\n"
        u8"  help                     显示本说明\n"
        u8"\n"
        u8"型号为 \"Plimo\" 或 \"Tarvo Pro\"。'tevra-flash 命令 --help' 显示各命令的说明。\n"
        u8"\n"
        u8"退出码：\n"
        u8"  0    写入成功（list、fetch：完成）\n"
        u8"  1    写入失败\n"
        u8"  2    用法错误\n"
        u8"  3    没有符合条件的设备\n"
        u8"  4    升级服务器或下载失败\n"
        u8"  5    已拒绝：文件大于设备存储区、校验失败或没有打开设备的权限；或回答了否\n"
        u8"  6    设备正被其他程序使用（窗口或另一个 tevra-flash）；未写入\n"
        u8"  7    已拒绝：该本地文件是为其他型号或项目下载的\n"
        u8"  130  已中断：Ctrl-C（SIGTERM 为 143，SIGHUP 为 129）\n"
        u8"\n"
        u8"LC_ALL、LC_MESSAGES 或 LANG 以 \"zh\" 开头时显示中文。\n"
        u8"TEVRA_CATALOGUE_URL 指定升级服务器（https，或本机的 http）。\n",
    .listUsage =
        u8"用法：tevra-flash list [--json | --bus-paths]\n"
        u8"\n"
        u8"列出已连接的全部设备：型号、模式（normal、dfu、rpc）、总线路径、序列号、版本，\n"
        u8"Plimo 另列出存储区（名称、起始和结束字节地址、大小和页大小，单位均为字节）。\n"
        u8"没有权限打开的设备附带解决方法，被其他程序占用的设备标为正被使用。\n"
        u8"带有 RPC 接口、但既不是 Plimo 也不是 Tarvo Pro 的设备列为未知设备并显示其 USB ID，\n"
        u8"不会被写入。没有设备时退出码为 3。\n"
        u8"\n"
        u8"  --json       输出一个 JSON 对象：{\"instruments\": [...]}；存储区的 startByte、\n"
        u8"               endByte、sizeBytes 和 pageBytes 以字节为单位（start、end 和\n"
        u8"               pageSizeWords 与以前一样以 16 位字为单位）\n"
        u8"  --bus-paths  只输出总线路径，每行一个；不打开任何设备\n",
    .fetchUsage =
        u8"用法：tevra-flash fetch --model 型号 --target firmware|soundbank [-o 文件] [--json]\n"
        u8"\n"
        u8"向升级服务器查询该型号和项目的最新文件并下载，进行与窗口相同的全部检查\n"
        u8"（地址、大小、SHA-256、MD5），保存后显示文件名、版本、大小和 SHA-256。\n"
        u8"\n"
        u8"  --model 型号      \"Plimo\" 或 \"Tarvo Pro\"\n"
        u8"  --target 项目     firmware 或 soundbank\n"
        u8"  -o, --output 文件 保存位置（默认：当前目录下的 型号-项目-版本.bin）\n"
        u8"  --json            以一个 JSON 对象输出结果\n"
        u8"\n"
        u8"退出码：0 已下载，2 用法错误，4 升级服务器或下载失败，5 校验失败或地址被拒绝，\n"
        u8"130 已中断（SIGTERM 为 143，SIGHUP 为 129）。\n",
    .writeUsage =
        u8"用法：tevra-flash write [--device 总线路径|序列号] [--model 型号] [--target 项目]\n"
        u8"                         (--latest | 文件) [--all [--jobs N]] [--yes] [--json]\n"
        u8"\n"
        u8"把最新的升级文件（--latest）或本地文件写入一台设备。处于正常模式的 Tarvo Pro\n"
        u8"会先切换到升级模式。写入前显示写入内容和位置并请求确认（--yes 除外）。\n"
        u8"大于设备存储区的文件会被拒绝。\n"
        u8"\n"
        u8"  --device D     总线路径或序列号为 D 的设备（见 list）；连接多台设备时必须指定\n"
        u8"  --model 型号   只选择该型号的设备（\"Plimo\" 或 \"Tarvo Pro\"）\n"
        u8"  --target 项目  firmware（默认）或 soundbank；Plimo 也可以是存储区名称\n"
        u8"  --latest       从升级服务器下载该设备的最新文件\n"
        u8"  --all          同时写入所有该 --model 的设备，最后列出结果表\n"
        u8"  --jobs N       与 --all 一起使用：最多同时写入 N 台（默认：全部；1 为依次写入）\n"
        u8"  -y, --yes      不询问（标准输入不是终端时必须使用）\n"
        u8"  --force        仍然写入为其他型号或项目下载的本地文件\n"
        u8"  --json         每个事件输出一个 JSON 对象（start、progress、outcome、summary）\n"
        u8"\n"
        u8"Ctrl-C、SIGTERM 或 SIGHUP 使每个写入在下一个数据块处停止；之后设备需要重新升级。\n"
        u8"再收到一次则立即结束程序。每次写入都记录在日志中（见 'tevra-flash history'）。\n"
        u8"\n"
        u8"退出码：0 写入成功，1 写入失败，2 用法错误，3 没有符合条件的设备，\n"
        u8"4 升级服务器或下载失败，5 已拒绝（存储区不足、校验失败、没有权限），\n"
        u8"6 设备正被其他程序使用，7 已拒绝（文件属于其他型号或项目），\n"
        u8"130 已中断（SIGTERM 为 143，SIGHUP 为 129）。\n",
    .tryHelp = u8"请运行 '%s --help' 查看用法。\n",
    .unknownCommand = u8"未知命令：%s\n",
    .noCommand = u8"没有指定命令\n",
    .badOption = u8"未知选项：%s\n",
    .optionNeedsValue = u8"%s 需要一个值\n",
    .unexpectedOperand = u8"多余的参数：%s\n",
    .badModel = u8"未知型号：%s（\"Plimo\" 或 \"Tarvo Pro\"）\n",
    .badTarget = u8"未知项目：%s（firmware 或 soundbank）\n",
    .badRange = u8"%s：位于 %s 的设备没有这个项目\n",
    .needModelAndTarget = u8"fetch 需要 --model 和 --target\n",
    .needFileOrLatest = u8"write 需要一个文件或 --latest（二者选一）\n",
    .latestTakesCatalogueTarget = u8"--latest 需要 --target firmware 或 soundbank\n",
    .allNeedsModel = u8"--all 需要 --model\n",
    .jobsNeedsAll = u8"--jobs 需与 --all 一起使用\n",
    .forceNeedsFile = u8"--force 需与本地文件一起使用\n",
    .unreadableFile = u8"无法读取 %s：%s\n",
    .cannotWriteFile = u8"无法写入 %s：%s\n",

    .noInstrument = u8"没有连接设备。\n",
    .noMatchingInstrument = u8"没有与 %s 相符的设备。\n",
    .otherModelThere = u8"%s 是 %s，不是 %s；未写入任何内容（去掉 --model，或指定 %s 的总线路径）。\n",
    .severalInstruments = u8"连接了多台设备，请用 --device 选择一台：\n",
    .permissionHint = u8"已连接，但当前用户没有打开设备的权限。\n",
    .permissionInstalled = u8"  udev 规则已安装（%s）：请加载规则，然后重新插拔设备：\n"
                           u8"    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
    .permissionCopy = u8"  请安装并加载 udev 规则，然后重新插拔设备：\n"
                      u8"    sudo cp %s /etc/udev/rules.d/\n"
                      u8"    sudo udevadm control --reload-rules && sudo udevadm trigger\n",
    .permissionNoSeat = u8"  该规则只允许本机座席上的用户打开设备；没有座席的会话（SSH）不在其列：\n"
                        u8"  请在其中用 sudo 运行 tevra-flash。\n",
    .modeNames = { u8"正常模式", u8"升级模式（DFU）", u8"RPC 模式" },
    .serialLabel = u8"序列号",
    .releaseLabel = u8"版本",
    .rangeLine = u8"    存储区 %-12s 字节 0x%08llX..0x%08llX（%llu 字节）  页 %llu 字节\n",
    .notOpenable = u8"无法打开",
    .inUse = u8"正被其他程序使用",
    .unknownModel = u8"未知设备",
    .idsLabel = "ID",
    .unknownNotWritten = u8"%s：未知设备 %s（带有 RPC 接口，但既不是 Plimo 也不是 Tarvo Pro），不会写入。\n",

    .fetching = u8"正在从升级服务器获取最新的 %s %s……\n",
    .fetchFailedPrefix = u8"下载失败：",
    .fetchProblems = {
        "",
        u8"无法连接升级服务器，请检查网络后重试",
        u8"升级服务器返回错误（HTTP %d）",
        u8"升级服务器的回应无法识别",
        u8"没有找到可用的升级文件",
        u8"升级文件地址不安全，已拒绝下载",
        u8"文件下载失败，请重试",
        u8"升级文件过大，无法下载",
        u8"升级文件校验失败",
        u8"此版本没有设置升级服务器地址",
    },
    .fetchedName = u8"文件：  ",
    .fetchedVersion = u8"版本：  ",
    .fetchedSize = u8"大小：  ",
    .fetchedSha256 = u8"SHA-256：",

    .planTitle = u8"即将写入：\n",
    .planModel = u8"  型号：",
    .planDevice = u8"  设备：",
    .planTarget = u8"  项目：",
    .planFile = u8"  文件：",
    .planSize = u8"  大小：",
    .planVersion = u8"  版本：",
    .localFile = u8"本地文件",
    .fromCatalogue = u8"升级服务器上的最新文件",
    .confirm = u8"现在写入吗？[y/N] ",
    .confirmVersions = u8"现在写入吗？版本 %s -> %s [y/N] ",
    .notConfirmed = u8"未写入任何内容。\n",
    .needsYes = u8"标准输入不是终端：请加 --yes 以不经询问直接写入。\n",
    .doesNotFit = u8"升级文件（%llu 字节）大于设备存储区（%llu 字节），无法升级；未写入任何内容。\n",
    .doesNotFitMore = u8"升级文件（超过 %llu 字节）大于设备存储区（%llu 字节），无法升级；未写入任何内容。\n",
    .inUseRefused = u8"%s：设备正被其他程序使用（窗口或另一个 tevra-flash）；未写入任何内容。\n",
    .fileChanged = u8"%s 在读取过程中发生了变化；未写入任何内容。\n",
    .otherFile = u8"%s：这是“%s”的%s %s，下载于 %s，不是“%s”的%s文件；未写入任何内容（--force 可仍然写入）。\n",
    .planSource = u8"  来源：",
    .sourceCatalogue = u8"升级服务器版本 %s",
    .sourceFetched = u8"下载的文件：“%s”的%s %s，下载于 %s",
    .sourceForced = u8"本地文件，即“%s”的%s %s，下载于 %s（--force）",
    .targetWords = { u8"固件", u8"音色" },
    .writing = u8"正在写入 %s（%s）……\n",
    .progressLine = u8"%3d%%  %s / %s",
    .rateAndLeft = u8"  %s/秒  剩余 %s",
    .written = u8"升级成功：%s。\n",
    .afterWrite = u8"请勿拔掉数据线：设备 %s 将自动重启。\n",
    .writeFailed = u8"升级失败：%s。\n",
    .causePrefix = "",
    .notePrefix = u8"注意：",
    .interrupted = u8"已中断：设备需要重新升级。\n",
    .tableTitle = u8"结果：\n",
    .tableWritten = u8"成功",
    .tableFailed = u8"失败",
    .tableRefused = u8"已拒绝",
    .tableStopped = u8"已中止",
    .tableSkipped = u8"已跳过",
    .bytes = u8"字节",
    .badJobs = u8"--jobs 需要一个不小于 1 的整数\n",

    .historyUsage =
        u8"用法：tevra-flash history [--device 总线路径|序列号] [--limit N] [--json]\n"
        u8"\n"
        u8"从日志中列出窗口和 tevra-flash 的写入记录，最新的在前：时间、设备、文件（名称、\n"
        u8"大小、SHA-256、服务器版本或本地文件）以及结果和原因。日志为\n"
        u8"$XDG_STATE_HOME/TevraProgrammer/writes.jsonl（未设置时为 ~/.local/state/...），\n"
        u8"每行一个 JSON 对象；超过 1 MiB 时改名为 writes.jsonl.1，该文件也会被读取。\n"
        u8"\n"
        u8"  --device D   只列出写入总线路径或序列号为 D 的设备的记录\n"
        u8"  --limit N    只列出最新的 N 条（最多 10000 条，不带 --limit 时也是如此）\n"
        u8"  --json       输出一个 JSON 对象：{\"history\": [...]}\n",
    .badLimit = u8"--limit 需要一个不小于 1 的整数\n",
    .noHistory = u8"日志中没有写入记录（%s）。\n",
    .historyRelease = u8"版本 %s -> %s",
    .historyUnknown = "?",
    .journalFailed = u8"警告：本次写入未能记入日志（%s）；写入本身不受影响。\n",
};
} // namespace

bool prefersChinese()
{
    // The first of these that is set and not empty decides, as gettext does.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const char* value = std::getenv (name);

        if (value != nullptr && *value != '\0')
            return std::strncmp (value, "zh", 2) == 0;
    }

    return false;
}

const Messages& messages (bool useChinese)
{
    return useChinese ? chinese : english;
}
} // namespace tevra::cli
