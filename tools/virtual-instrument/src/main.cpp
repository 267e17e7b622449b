// virtual-instrument: runs a command with emulated "Plimo" / "Tarvo Pro"
// instruments attached, e.g.
//
//   virtual-instrument --tarvo-dfu -- dfu-util -l
//   virtual-instrument --plimo --tarvo -- lsusb -v -d 1acc:
//   virtual-instrument --tarvo --control /tmp/vi.ctl -- ./TevraProgrammer
//   virtual-instrument --tarvo 8 --timing full-speed -- tevra-flash write --all --yes image.bin
//
// The devices live until the command ends; the exit code is the command's.

#include <vusb/Testbed.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
const char* const usage =
    "usage: virtual-instrument [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "\n"
    "Runs COMMAND with emulated USB instruments attached (umockdev testbed); the\n"
    "exit code is COMMAND's. Without COMMAND the instruments are served until\n"
    "SIGINT/SIGTERM, and the environment for other programs is printed.\n"
    "\n"
    "Instruments (N of them, default 1; each on a port of its own, with its own serial number):\n"
    "  --plimo [N]           \"Plimo\" in RPC mode (1acc:1a87)\n"
    "  --plimo-no-serial     \"Plimo\" without a serial number string\n"
    "  --tarvo [N]           \"Tarvo Pro\" in normal mode (1acc:1aa5)\n"
    "  --tarvo-dfu [N]       \"Tarvo Pro\" already in DFU mode (1acc:1aa6), after those of --tarvo\n"
    "Settings (apply to every instrument):\n"
    "  --timing MODEL        instant (default): transfers complete at once; full-speed: as a\n"
    "                        USB full-speed device with NOR flash: control transfers take 1 ms\n"
    "                        per 4 transactions (setup, 64-byte data packets, status), bulk\n"
    "                        transfers 1 ms per 19 packets of 64 bytes, the \"Tarvo Pro\" reports\n"
    "                        dfuDNBUSY after each block for its flash time (7 ms for 2060\n"
    "                        bytes) and keeps to it, the \"Plimo\" answers a page write after\n"
    "                        1.4 ms per 512-byte page\n"
    "  --bcd 0xNNNN          release number (default 0x0102)\n"
    "  --bcd-after 0xNNNN    \"Tarvo Pro\" release number after an update (default 0x0103)\n"
    "  --vid 0xNNNN / --pid 0xNNNN   \"Plimo\" vendor / product id\n"
    "  --format0             \"Plimo\" range table in format 0\n"
    "  --switch-delay MS     \"Tarvo Pro\" re-enumeration time (default 300)\n"
    "  --never-returns       \"Tarvo Pro\" does not come back after the DFU switch\n"
    "  --gone-after-write    \"Tarvo Pro\" does not come back after the closing request\n"
    "                        (0xF3) of a download\n"
    "  --tarvo-memory MIB    \"Tarvo Pro\" memory size (default 32); larger downloads fail\n"
    "  --tarvo-busy N:MS     \"Tarvo Pro\" reports dfuDNBUSY (poll time MS) N times after\n"
    "                        each block and stalls requests sent before MS have passed\n"
    "  --rpc-busy            the \"Plimo\" RPC interface is held by another program\n"
    "  --rpc-silent          the \"Plimo\" RPC interface takes requests, never answers\n"
    "  --rpc-status CMD:STATUS  every \"Plimo\" reply to command CMD (0x1001 set address,\n"
    "                        0x1003 write pages, ...) carries STATUS; the command still runs\n"
    "                        (may be given more than once)\n"
    "  --plug-after SECONDS  attach the instruments only after SECONDS\n"
    "  --control PATH        control FIFO (created if missing), one command per line:\n"
    "      plug NAME | unplug NAME | dump NAME PATH [RANGE] | log NAME PATH\n"
    "      fault NAME stall|fail|never|unplug N [control|bulk]\n"
    "      unplug-after NAME BYTES | dfu-error NAME STATUS BLOCK | busy NAME on|off\n"
    "      dfu-busy NAME N MS\n"
    "      clear NAME | at-exit LINE (runs LINE once COMMAND has ended)\n"
    "    NAME is plimo or tarvo (the first one; also plimo1, tarvo1), plimo2, tarvo3, ...\n"
    "  -v, --verbose         report control commands on stderr\n";

struct Options
{
    unsigned plimos = 0, tarvos = 0, tarvosDfu = 0;
    bool plimoNoSerial = false;
    vusb::Timing timing = vusb::Timing::instant;
    std::optional<uint16_t> bcd, bcdAfter, vid, pid;
    bool format0 = false, neverReturns = false, goneAfterWrite = false, rpcBusy = false, rpcSilent = false, verbose = false;
    std::optional<unsigned> switchDelay, tarvoMemoryMiB;
    std::optional<std::pair<unsigned, unsigned>> tarvoBusy; // polls, poll time in ms
    std::optional<double> plugAfter;
    std::map<uint16_t, uint16_t> rpcStatus; // command -> reply status
    std::string control;
    std::vector<std::string> command;
};

std::atomic<bool> stopRequested { false };

// The command running inside the testbed; a SIGTERM is passed on to it, so that this process
// outlives it and removes the testbed.
volatile sig_atomic_t commandPid = 0;

void forwardSignal (int signalNumber)
{
    if (commandPid > 0)
        kill (commandPid, signalNumber);
}

void onSignal (int)
{
    stopRequested = true;
}

uint16_t parse16 (const std::string& text)
{
    return uint16_t (std::stoul (text, nullptr, 0));
}

// The count after an instrument option, when the next argument is one (else 1).
unsigned countAfter (int argc, char** argv, int& i)
{
    if (i + 1 >= argc)
        return 1;
    const std::string next = argv[i + 1];
    if (next.empty() || next.find_first_not_of ("0123456789") != std::string::npos)
        return 1;
    ++i;
    const unsigned long n = std::stoul (next);
    if (n < 1 || n > 64)
        throw std::invalid_argument (std::string (argv[i - 1]) + " takes 1 to 64 instruments");
    return unsigned (n);
}

// Instrument `index` (from 1) of a model: the first keeps the plain name and the default
// serial number, the others count on from them ("tarvo2", "TP1AA5000018").
std::string instanceName (const std::string& model, unsigned index)
{
    return index == 1 ? model : model + std::to_string (index);
}

std::string instanceSerial (const std::string& first, unsigned index)
{
    const size_t digits = first.find_last_not_of ("0123456789") + 1;
    const std::string number = std::to_string (std::stoul (first.substr (digits)) + index - 1);
    const size_t width = first.size() - digits;
    return first.substr (0, digits) + std::string (width > number.size() ? width - number.size() : 0, '0') + number;
}

bool parseOptions (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        auto value = [&] () -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument (a + " needs a value");
            return argv[++i];
        };
        if (a == "--")
        {
            for (++i; i < argc; ++i)
                o.command.push_back (argv[i]);
            break;
        }
        else if (a == "--plimo") o.plimos = countAfter (argc, argv, i);
        else if (a == "--plimo-no-serial") o.plimoNoSerial = true;
        else if (a == "--tarvo") o.tarvos = countAfter (argc, argv, i);
        else if (a == "--tarvo-dfu") o.tarvosDfu = countAfter (argc, argv, i);
        else if (a == "--timing")
        {
            const std::string v = value();
            if (v == "instant") o.timing = vusb::Timing::instant;
            else if (v == "full-speed") o.timing = vusb::Timing::fullSpeed;
            else throw std::invalid_argument ("--timing is instant or full-speed");
        }
        else if (a == "--bcd") o.bcd = parse16 (value());
        else if (a == "--bcd-after") o.bcdAfter = parse16 (value());
        else if (a == "--vid") o.vid = parse16 (value());
        else if (a == "--pid") o.pid = parse16 (value());
        else if (a == "--format0") o.format0 = true;
        else if (a == "--switch-delay") o.switchDelay = unsigned (std::stoul (value()));
        else if (a == "--never-returns") o.neverReturns = true;
        else if (a == "--gone-after-write") o.goneAfterWrite = true;
        else if (a == "--tarvo-memory") o.tarvoMemoryMiB = unsigned (std::stoul (value()));
        else if (a == "--tarvo-busy")
        {
            const std::string v = value();
            const auto colon = v.find (':');
            if (colon == std::string::npos)
                throw std::invalid_argument ("--tarvo-busy needs N:MS");
            o.tarvoBusy = std::make_pair (unsigned (std::stoul (v.substr (0, colon))), unsigned (std::stoul (v.substr (colon + 1))));
        }
        else if (a == "--rpc-busy") o.rpcBusy = true;
        else if (a == "--rpc-silent") o.rpcSilent = true;
        else if (a == "--rpc-status")
        {
            const std::string v = value();
            const auto colon = v.find (':');
            if (colon == std::string::npos)
                throw std::invalid_argument ("--rpc-status needs CMD:STATUS");
            o.rpcStatus[parse16 (v.substr (0, colon))] = parse16 (v.substr (colon + 1));
        }
        else if (a == "--plug-after") o.plugAfter = std::stod (value());
        else if (a == "--control") o.control = value();
        else if (a == "-v" || a == "--verbose") o.verbose = true;
        else if (a == "-h" || a == "--help")
        {
            std::cout << usage;
            std::exit (0);
        }
        else
            throw std::invalid_argument ("unknown option " + a);
    }
    if (o.plimos > 0 && o.plimoNoSerial)
        throw std::invalid_argument ("--plimo and --plimo-no-serial both name the device \"plimo\"");
    if (o.tarvos + o.tarvosDfu > 64)
        throw std::invalid_argument ("at most 64 \"Tarvo Pro\"s");
    return true;
}

bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), std::streamsize (bytes.size()));
    return bool (out);
}

// Control lines to run once the command has ended (for example a dump of what it wrote).
std::mutex exitLinesLock;
std::vector<std::string> exitLines;

// Executes one control line; returns a message for stderr.
std::string controlCommand (vusb::Testbed& bed, const std::string& line)
{
    std::istringstream in (line);
    std::string verb, name;
    in >> verb >> name;
    if (verb.empty() || verb[0] == '#')
        return {};
    if (verb == "at-exit")
    {
        std::lock_guard<std::mutex> guard (exitLinesLock);
        exitLines.push_back (line.substr (line.find ("at-exit") + 7));
        return "kept for the end of the command";
    }
    vusb::VirtualDevice* device = bed.find (name);
    if (device == nullptr && !name.empty() && name.back() == '1')
        device = bed.find (name.substr (0, name.size() - 1)); // "tarvo1" is "tarvo"
    if (device == nullptr)
        return "unknown device '" + name + "'";
    auto* plimo = dynamic_cast<vusb::Plimo*> (device);
    auto* tarvo = dynamic_cast<vusb::TarvoPro*> (device);

    if (verb == "plug")
        device->plug();
    else if (verb == "unplug")
        device->unplug();
    else if (verb == "clear")
        device->clearFaults();
    else if (verb == "dump")
    {
        std::string path, rangeName;
        in >> path >> rangeName;
        std::vector<uint8_t> bytes;
        if (tarvo != nullptr)
            bytes = tarvo->memory();
        else
        {
            // The written part of a range, from its start.
            const auto& ranges = plimo->config().ranges;
            const vusb::PlimoRange* range = ranges.empty() ? nullptr : &ranges[0];
            for (const auto& r : ranges)
                if (r.name == rangeName)
                    range = &r;
            if (range == nullptr)
                return "no range";
            uint64_t end = range->startByte();
            for (const auto& [at, extent] : plimo->writtenFlash())
                if (at < range->endWord() * 2 && at + extent.size() > end)
                    end = std::min<uint64_t> (at + extent.size(), range->endWord() * 2);
            bytes = plimo->flash (range->startByte(), size_t (end - range->startByte()));
        }
        if (!writeFile (path, bytes))
            return "cannot write " + path;
        return "dumped " + std::to_string (bytes.size()) + " bytes of " + name + " to " + path;
    }
    else if (verb == "log")
    {
        std::string path;
        in >> path;
        std::ofstream out (path);
        char buf[128];
        for (const auto& r : device->controlLog (true))
        {
            std::snprintf (buf, sizeof buf, "control %02x %02x %04x %04x %u\n", r.requestType, r.request, r.value,
                           r.index, unsigned (r.length));
            out << buf;
        }
        if (tarvo != nullptr)
            out << "dfu busy-answers " << tarvo->busyAnswers() << " too-early " << tarvo->tooEarlyRequests() << "\n";
        if (plimo != nullptr)
            for (const auto& c : plimo->commandLog())
            {
                std::snprintf (buf, sizeof buf, "rpc %04x params %zu data %zu address %llx\n", c.command,
                               c.params.size(), c.dataBytes, static_cast<unsigned long long> (c.wordAddress));
                out << buf;
            }
    }
    else if (verb == "fault")
    {
        std::string action, type;
        unsigned nth = 1;
        in >> action >> nth >> type;
        vusb::TransferFault f;
        f.nth = nth;
        if (action == "stall") f.action = vusb::FaultAction::Stall;
        else if (action == "fail") f.action = vusb::FaultAction::Fail;
        else if (action == "never") f.action = vusb::FaultAction::NeverAnswer;
        else if (action == "unplug") f.action = vusb::FaultAction::Unplug;
        else return "unknown fault " + action;
        if (type == "control") f.type = vusb::TransferType::Control;
        else if (type == "bulk") f.type = vusb::TransferType::Bulk;
        device->injectFault (f);
    }
    else if (verb == "unplug-after")
    {
        size_t bytes = 0;
        in >> bytes;
        device->unplugAfterBytes (bytes);
    }
    else if (verb == "dfu-error" && tarvo != nullptr)
    {
        std::string status;
        unsigned block = 0;
        in >> status >> block;
        tarvo->injectDfuStatusError (uint8_t (std::stoul (status, nullptr, 0)), block);
    }
    else if (verb == "dfu-busy" && tarvo != nullptr)
    {
        unsigned polls = 0, ms = 0;
        in >> polls >> ms;
        tarvo->setBusy (polls, std::chrono::milliseconds (ms));
    }
    else if (verb == "busy" && plimo != nullptr)
    {
        std::string state;
        in >> state;
        plimo->setRpcInterfaceBusy (state == "on");
    }
    else
        return "unknown command '" + verb + "' for " + name;
    return "done: " + line;
}

void serveControl (vusb::Testbed& bed, const std::string& path, bool verbose, std::atomic<bool>& stop)
{
    struct stat st {};
    if (stat (path.c_str(), &st) != 0 && mkfifo (path.c_str(), 0600) != 0)
    {
        std::cerr << "virtual-instrument: cannot create " << path << ": " << std::strerror (errno) << "\n";
        return;
    }
    // Opened for writing too, so that a writer closing it does not end the stream.
    const int fd = open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        std::cerr << "virtual-instrument: cannot open " << path << "\n";
        return;
    }
    std::string pending;
    char buffer[1024];
    while (!stop)
    {
        pollfd p { fd, POLLIN, 0 };
        if (poll (&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read (fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        pending.append (buffer, size_t (n));
        for (size_t eol; (eol = pending.find ('\n')) != std::string::npos;)
        {
            const std::string line = pending.substr (0, eol);
            pending.erase (0, eol + 1);
            std::string message;
            try
            {
                message = controlCommand (bed, line);
            }
            catch (const std::exception& e)
            {
                message = std::string ("error: ") + e.what();
            }
            if (verbose && !message.empty())
                std::cerr << "virtual-instrument: " << message << "\n";
        }
    }
    close (fd);
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    try
    {
        parseOptions (argc, argv, options);
    }
    catch (const std::exception& e)
    {
        std::cerr << "virtual-instrument: " << e.what() << "\n" << usage;
        return 2;
    }
    if (options.plimos == 0 && !options.plimoNoSerial && options.tarvos + options.tarvosDfu == 0)
    {
        std::cerr << "virtual-instrument: no instrument given\n" << usage;
        return 2;
    }
    // umockdev can only send uevents from a preloaded process.
    if (!vusb::ensurePreloaded (argc, argv))
    {
        std::cerr << "virtual-instrument: cannot run under libumockdev-preload.so.0\n";
        return 2;
    }

    vusb::Testbed bed;
    const bool plugNow = !options.plugAfter;
    for (unsigned n = 1; n <= std::max (options.plimos, options.plimoNoSerial ? 1u : 0u); ++n)
    {
        vusb::PlimoConfig c;
        if (options.plimoNoSerial)
            c.serial.reset();
        else
            c.serial = instanceSerial (*c.serial, n);
        c.timing = options.timing;
        c.bcdDevice = options.bcd.value_or (c.bcdDevice);
        c.vendorId = options.vid.value_or (c.vendorId);
        c.productId = options.pid.value_or (c.productId);
        if (options.format0)
            c.rangeTableFormat = 0;
        c.replyStatus = options.rpcStatus;
        c.plugged = plugNow;
        auto& plimo = bed.addPlimo (c, instanceName ("plimo", n));
        plimo.setRpcInterfaceBusy (options.rpcBusy);
        plimo.setRpcSilent (options.rpcSilent);
    }
    for (unsigned n = 1; n <= options.tarvos + options.tarvosDfu; ++n)
    {
        vusb::TarvoConfig c;
        c.startMode = n > options.tarvos ? vusb::TarvoMode::Dfu : vusb::TarvoMode::Normal;
        c.serial = instanceSerial (*c.serial, n);
        c.timing = options.timing;
        c.bcdDevice = options.bcd.value_or (c.bcdDevice);
        c.bcdDeviceAfterUpdate = options.bcdAfter.value_or (c.bcdDeviceAfterUpdate);
        if (options.switchDelay)
            c.switchDelay = std::chrono::milliseconds (*options.switchDelay);
        c.returnsInDfuMode = !options.neverReturns;
        c.returnsAfterUpdate = !options.goneAfterWrite;
        if (options.tarvoMemoryMiB)
            c.memoryCapacity = size_t (*options.tarvoMemoryMiB) << 20;
        if (options.tarvoBusy)
        {
            c.busyPolls = options.tarvoBusy->first;
            c.busyPollTimeout = std::chrono::milliseconds (options.tarvoBusy->second);
        }
        c.plugged = plugNow;
        bed.addTarvo (c, instanceName ("tarvo", n));
    }

    std::atomic<bool> stop { false };
    std::thread plugger;
    if (options.plugAfter)
        plugger = std::thread ([&bed, &stop, seconds = *options.plugAfter] {
            const auto at = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);
            while (!stop && std::chrono::steady_clock::now() < at)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            if (!stop)
                for (auto* device : bed.devices())
                    device->plug();
        });
    std::thread controller;
    if (!options.control.empty())
        controller = std::thread ([&] { serveControl (bed, options.control, options.verbose, stop); });

    int exitCode = 0;
    if (options.command.empty())
    {
        std::signal (SIGINT, onSignal);
        std::signal (SIGTERM, onSignal);
        for (const auto& [key, value] : bed.environment())
            std::cout << key << "=" << value << "\n";
        std::cout.flush();
        while (!stopRequested)
            pause();
    }
    else
    {
        // Everything the child needs is prepared before fork: other threads
        // may hold the allocator's lock at that moment.
        std::vector<std::string> env;
        const auto overrides = bed.environment();
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& o : overrides)
                replaced = replaced || entry.compare (0, o.first.size() + 1, o.first + "=") == 0;
            if (!replaced)
                env.push_back (entry);
        }
        for (const auto& [key, value] : overrides)
            env.push_back (key + "=" + value);
        std::vector<char*> args, envp;
        for (auto& a : options.command)
            args.push_back (a.data());
        args.push_back (nullptr);
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        const pid_t pid = fork();
        if (pid == 0)
        {
            execvpe (args[0], args.data(), envp.data());
            std::fprintf (stderr, "virtual-instrument: cannot run %s: %s\n", args[0], std::strerror (errno));
            _exit (127);
        }
        // The command shares our terminal: let it take Ctrl-C first.
        std::signal (SIGINT, SIG_IGN);
        commandPid = pid;
        std::signal (SIGTERM, forwardSignal);
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

        std::lock_guard<std::mutex> guard (exitLinesLock);
        for (const auto& line : exitLines)
            if (auto message = controlCommand (bed, line); ! message.empty())
                std::fprintf (stderr, "virtual-instrument: %s\n", message.c_str());
    }

    stop = true;
    if (plugger.joinable())
        plugger.join();
    if (controller.joinable())
        controller.join();
    return exitCode;
}
