// tevra-flash as a user or a script runs it: the built program in a child process, against
// emulated instruments (through the real libusb) and the catalogue test server.

#include "VirtualUsbFixture.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

std::vector<uint8_t> randomBytes (size_t size, uint32_t seed)
{
    std::mt19937 generator (seed);
    std::vector<uint8_t> bytes (size);
    for (auto& b : bytes)
        b = static_cast<uint8_t> (generator());
    return bytes;
}

void writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
}

std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// A child process with its standard output and error collected apart, standard input /dev/null.
class Child
{
public:
    Child (const std::vector<std::string>& argv, const Environment& environment)
    {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry = *e;
            if (environment.count (entry.substr (0, entry.find ('='))) == 0)
                entries.push_back (entry);
        }
        for (auto& [key, value] : environment)
            entries.push_back (key + "=" + value);

        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        for (auto& e : entries)
            envp.push_back (const_cast<char*> (e.c_str()));
        envp.push_back (nullptr);

        int outPipe[2], errPipe[2];
        if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
            return;
        // Opened before the fork: in the child, open() goes through the USB emulation's
        // preload, whose lock another thread of ours may have held at the fork, for good.
        const int devNull = open ("/dev/null", O_RDONLY | O_CLOEXEC);

        pid = fork();
        if (pid == 0)
        {
            dup2 (devNull, 0);
            dup2 (outPipe[1], 1);
            dup2 (errPipe[1], 2);
            execve (args[0], args.data(), envp.data());
            _exit (127);
        }

        close (devNull);
        close (outPipe[1]);
        close (errPipe[1]);
        readers.emplace_back ([this, fd = outPipe[0]] { drain (fd, outText); });
        readers.emplace_back ([this, fd = errPipe[0]] { drain (fd, errText); });
    }

    ~Child()
    {
        if (pid > 0 && status < 0)
        {
            kill (pid, SIGKILL);
            wait (10s);
        }
        for (auto& reader : readers)
            if (reader.joinable())
                reader.join();
    }

    void signal (int number) const { kill (pid, number); }

    // The exit code (128 + signal for a killed child), or -1 while it still runs after timeout.
    int wait (std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (status < 0)
        {
            int raw = 0;
            const pid_t done = waitpid (pid, &raw, WNOHANG);
            if (done == pid)
                status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
            else if (std::chrono::steady_clock::now() > end)
                return -1;
            else
                poll (nullptr, 0, 20);
        }
        for (auto& reader : readers)
            if (reader.joinable())
                reader.join();
        return status;
    }

    std::string out() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return outText;
    }

    std::string err() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return errText;
    }

    // Waits until the standard output holds the text; true when it does.
    bool waitForOut (const std::string& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, timeout, [&] { return outText.find (text) != std::string::npos; });
    }

private:
    void drain (int fd, std::string& into)
    {
        char buffer[4096];
        for (ssize_t n; (n = read (fd, buffer, sizeof (buffer))) > 0;)
        {
            const std::lock_guard<std::mutex> guard (lock);
            into.append (buffer, static_cast<size_t> (n));
            changed.notify_all();
        }
        close (fd);
    }

    mutable std::mutex lock;
    std::condition_variable changed;
    std::string outText, errText;
    pid_t pid = -1;
    int status = -1;
    std::vector<std::thread> readers;
};

// The catalogue test server on a free loopback port, serving files from a folder.
class CatalogueServer
{
public:
    explicit CatalogueServer (const std::string& filesDir, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv { "/usr/bin/python3", TEVRA_CATALOGUE_SERVER, "--port", "0",
                                        "--files-dir", filesDir, "--exit-with-parent" };
        argv.insert (argv.end(), extra.begin(), extra.end());
        child = std::make_unique<Child> (argv, Environment {});

        // "PORT <n>" is its first line once it listens.
        if (child->waitForOut ("\n", 30s))
        {
            const auto line = child->out();
            if (line.rfind ("PORT ", 0) == 0)
                port = std::stoi (line.substr (5));
        }
    }

    ~CatalogueServer() { child->signal (SIGTERM); }

    std::string base() const { return "http://127.0.0.1:" + std::to_string (port); }
    int port = 0;

private:
    std::unique_ptr<Child> child;
};

juce::var parseJson (const std::string& line)
{
    juce::var value;
    const auto result = juce::JSON::parse (juce::String::fromUTF8 (line.c_str()), value);
    EXPECT_TRUE (result.wasOk()) << line;
    return value;
}

// Every line of a --json run, parsed; each must be one JSON object.
std::vector<juce::var> jsonLines (const std::string& text)
{
    std::vector<juce::var> lines;
    for (auto& line : juce::StringArray::fromLines (juce::String::fromUTF8 (text.c_str())))
        if (line.isNotEmpty())
        {
            lines.push_back (parseJson (line.toStdString()));
            EXPECT_TRUE (lines.back().isObject()) << line;
        }
    return lines;
}

std::string sha256Of (const std::vector<uint8_t>& bytes)
{
    return juce::SHA256 (bytes.data(), bytes.size()).toHexString().toStdString();
}

class CliTest : public VirtualUsbFixture
{
public:
    struct Run
    {
        int exitCode = -1;
        std::string out, err;
    };

protected:
    // Runs tevra-flash to its end inside the testbed, in English unless env says otherwise.
    Run flash (const std::vector<std::string>& arguments, Environment extra = {})
    {
        auto child = start (arguments, std::move (extra));
        Run run;
        run.exitCode = child->wait (120s);
        run.out = child->out();
        run.err = child->err();
        return run;
    }

    std::unique_ptr<Child> start (const std::vector<std::string>& arguments, Environment extra = {})
    {
        Environment environment { { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "C" } };
        for (auto& [key, value] : testbed().environment())
            environment[key] = value;
        if (server != nullptr)
            environment["TEVRA_CATALOGUE_URL"] = server->base();
        for (auto& [key, value] : extra)
            environment[key] = value;

        std::vector<std::string> argv { TEVRA_FLASH };
        argv.insert (argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Child> (argv, environment);
    }

    // The catalogue server, serving `files` as /files/<model>.bin.
    void startServer (const std::map<std::string, std::vector<uint8_t>>& files, const std::vector<std::string>& extra = {})
    {
        const auto dir = scratchDir() + "/served";
        mkdir (dir.c_str(), 0755);
        for (auto& [model, bytes] : files)
            writeFile (dir + "/" + model + ".bin", bytes);
        server = std::make_unique<CatalogueServer> (dir, extra);
        ASSERT_GT (server->port, 0);
    }

    std::string localFile (const std::vector<uint8_t>& bytes, const std::string& name = "image.bin")
    {
        const auto path = scratchDir() + "/" + name;
        writeFile (path, bytes);
        return path;
    }

    std::unique_ptr<CatalogueServer> server;
};

std::string describe (const CliTest::Run& run)
{
    return "exit " + std::to_string (run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}
} // namespace

//==============================================================================
TEST_F (CliTest, ListsBothModelsAsTextAndJson)
{
    addPlimo();
    vusb::TarvoConfig dfuMode;
    dfuMode.startMode = vusb::TarvoMode::Dfu;
    addTarvo();
    addTarvo (dfuMode, "tarvo-dfu");

    const auto text = flash ({ "list" });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_NE (text.out.find ("PL1A87000042"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("firmware"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("Tarvo Pro"), std::string::npos) << text.out;

    const auto json = flash ({ "list", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u) << json.out;
    const auto* instruments = lines[0]["instruments"].getArray();
    ASSERT_NE (instruments, nullptr);
    ASSERT_EQ (instruments->size(), 3) << json.out;

    const auto& plimo = instruments->getReference (0);
    EXPECT_EQ (plimo["model"].toString(), "Plimo");
    EXPECT_EQ (plimo["mode"].toString(), "rpc");
    EXPECT_EQ (plimo["serial"].toString(), "PL1A87000042");
    EXPECT_EQ (plimo["release"].toString(), "0.1.0.2");
    EXPECT_TRUE (plimo["busPath"].toString().startsWith ("1-"));
    ASSERT_EQ (plimo["ranges"].size(), 3);
    EXPECT_EQ (plimo["ranges"][0]["name"].toString(), "firmware");
    EXPECT_EQ ((int) plimo["ranges"][0]["start"], 0);
    EXPECT_EQ ((int) plimo["ranges"][0]["end"], 0x80000);
    EXPECT_EQ ((int) plimo["ranges"][1]["pageSizeWords"], 256);

    juce::StringArray tarvoModes;
    for (int i = 1; i < 3; ++i)
    {
        EXPECT_EQ (instruments->getReference (i)["model"].toString(), "Tarvo Pro");
        EXPECT_EQ (instruments->getReference (i)["serial"].toString(), "TP1AA5000017");
        tarvoModes.add (instruments->getReference (i)["mode"].toString());
    }
    tarvoModes.sort (false);
    EXPECT_EQ (tarvoModes.joinIntoString (","), "dfu,normal");
}

// The short form shell completion asks for: the same bus paths as the full listing, one a line.
TEST_F (CliTest, ListsBusPathsOnly)
{
    const auto none = flash ({ "list", "--bus-paths" });
    EXPECT_EQ (none.exitCode, 3) << describe (none);
    EXPECT_EQ (none.out, "");

    addPlimo();
    vusb::TarvoConfig dfuMode;
    dfuMode.startMode = vusb::TarvoMode::Dfu;
    auto& tarvo = addTarvo();
    addTarvo (dfuMode, "tarvo-dfu");

    const auto json = flash ({ "list", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u) << json.out;
    juce::StringArray listed;
    for (auto& instrument : *lines[0]["instruments"].getArray())
        listed.add (instrument["busPath"].toString());
    listed.sort (false);

    const auto paths = flash ({ "list", "--bus-paths" });
    ASSERT_EQ (paths.exitCode, 0) << describe (paths);
    EXPECT_EQ (paths.out, listed.joinIntoString ("\n") + "\n");
    EXPECT_EQ (tarvo.switchCount(), 0u);
}

// Runs without a usable instrument or without sensible arguments: each ends at once with its code.
TEST_F (CliTest, RefusalsEndWithTheirExitCodes)
{
    struct Case
    {
        const char* name;
        bool plimo;
        std::vector<std::string> arguments;
        Environment environment;
        int exitCode;
        const char* says;  // on standard output or error
    };

    const auto image = localFile (randomBytes (4096, 1));

    const std::vector<Case> cases {
        { "unknown command", false, { "flash-it" }, {}, 2, "unknown command" },
        { "fetch without target", false, { "fetch", "--model", "Plimo" }, {}, 2, "--target" },
        { "no instrument", false, { "write", "--yes", image }, {}, 3, "No instrument attached" },
        { "list without instruments", false, { "list" }, {}, 3, "No instrument attached" },
        { "Chinese by LANG", false, { "list" }, { { "LANG", "zh_CN.UTF-8" } }, 3, u8"没有连接设备" },
        { "LC_ALL first", false, { "list" }, { { "LC_ALL", "en_US.UTF-8" }, { "LANG", "zh_CN.UTF-8" } }, 3, "No instrument" },
        { "Chinese by LC_MESSAGES", false, { "list" }, { { "LC_MESSAGES", "zh_TW.UTF-8" } }, 3, u8"没有连接设备" },
        { "unknown option", true, { "write", "--yes", "--bogus", image }, {}, 2, "--help" },
        { "neither file nor --latest", true, { "write", "--yes" }, {}, 2, "FILE or --latest" },
        { "--all without --model", true, { "write", "--all", "--yes", image }, {}, 2, "--all needs --model" },
        { "unknown target", true, { "write", "--yes", "--target", "bootloader", image }, {}, 2, "no such target" },
        { "unreadable file", true, { "write", "--yes", "/nonexistent/image.bin" }, {}, 2, "cannot read" },
        { "no terminal, no --yes", true, { "write", image }, {}, 2, "--yes" },
        { "no such device", true, { "write", "--yes", "--device", "9-9", image }, {}, 3, "9-9" },
    };

    bool plugged = false;
    for (auto& c : cases)
    {
        if (c.plimo && ! plugged)
        {
            addPlimo();
            plugged = true;
        }
        ASSERT_EQ (c.plimo, plugged) << "cases with an instrument come last: " << c.name;

        const auto run = flash (c.arguments, c.environment);
        EXPECT_EQ (run.exitCode, c.exitCode) << c.name << "\n" << describe (run);
        EXPECT_NE ((run.out + run.err).find (c.says), std::string::npos) << c.name << "\n" << describe (run);
    }

    EXPECT_EQ (static_cast<vusb::Plimo*> (testbed().find ("plimo"))->flashBytesWritten(), 0u);
}

// Text the program does not choose (here a file name with a quote, a backslash, a control
// character and Chinese) stays strict JSON that a reader outside JUCE takes back unchanged.
TEST_F (CliTest, JsonEventsCarryAnyTextAsStrictJson)
{
    addPlimo();
    const std::string name = "odd \"name\\ \a\x01 \xe5\x9b\xba\xe4\xbb\xb6.bin";  // ... 固件.bin
    const auto image = localFile (randomBytes (4096, 2), name);

    // Without a terminal and without --yes the plan is shown and nothing is written.
    const auto run = flash ({ "write", "--json", image });
    ASSERT_EQ (run.exitCode, 2) << describe (run);
    const auto events = scratchDir() + "/events.json";
    writeFile (events, std::vector<uint8_t> (run.out.begin(), run.out.end()));

    const char* const strict = "import json, sys\n"
                               "for line in open (sys.argv[1], encoding = 'utf-8'):\n"
                               "    event = json.loads (line)\n"
                               "    if event['event'] == 'plan': sys.stdout.buffer.write (event['file'].encode())\n";
    Child python ({ "/usr/bin/python3", "-c", strict, events }, Environment {});
    ASSERT_EQ (python.wait (60s), 0) << python.err() << run.out;
    EXPECT_EQ (python.out(), image) << run.out;
}

TEST_F (CliTest, FetchWritesTheCheckedFileAndDescribesIt)
{
    const auto served = randomBytes (70000, 7);
    startServer ({ { "KR5T", served } }, { "--version", "3.4.5" });

    const auto path = scratchDir() + "/fetched.bin";
    const auto run = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (run.exitCode, 0) << describe (run);
    EXPECT_EQ (readFile (path), served);
    for (const auto& expected : { path, std::string ("3.4.5"), std::string ("70000"), sha256Of (served) })
        EXPECT_NE (run.out.find (expected), std::string::npos) << expected << "\n" << describe (run);

    const auto json = flash ({ "--json", "fetch", "--model", "Tarvo Pro", "--target", "firmware", "-o", path });
    ASSERT_EQ (json.exitCode, 0) << describe (json);
    const auto lines = jsonLines (json.out);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0]["sha256"].toString().toStdString(), sha256Of (readFile (path)));
    EXPECT_EQ (lines[0]["version"].toString(), "3.4.5");
}

// The catalogue's failures: a download failure is 4, a file that fails its checks is refused (5).
TEST_F (CliTest, CatalogueFailuresEndWithTheirExitCodes)
{
    struct Case
    {
        std::vector<std::string> serverArguments;
        int exitCode;
        const char* cause;
    };

    const std::vector<Case> cases {
        { { "--catalogue-status", "500" }, 4, "server-error" },
        { { "--catalogue", "empty_array" }, 4, "no-file" },
        { { "--file", "truncated" }, 4, "download-failed" },
    };

    addPlimo();
    const auto path = scratchDir() + "/fetched.bin";

    for (auto& c : cases)
    {
        startServer ({}, c.serverArguments);
        const auto fetch = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
        EXPECT_EQ (fetch.exitCode, c.exitCode) << describe (fetch);
        const auto lines = jsonLines (fetch.out);
        ASSERT_EQ (lines.size(), 1u) << describe (fetch);
        EXPECT_EQ (lines[0]["cause"].toString(), c.cause);
        EXPECT_TRUE (lines[0]["detail"].toString().isNotEmpty()) << describe (fetch);

        const auto write = flash ({ "write", "--latest", "--yes" });
        EXPECT_EQ (write.exitCode, c.exitCode) << describe (write);
    }

    // A file whose digest does not match its entry is refused.
    startServer ({}, {});
    const auto config = "{\"integrity\":[\"sha256\"],\"integrity_wrong\":[\"sha256\"]}";
    {
        Child post ({ "/usr/bin/curl", "-s", "-X", "POST", "-d", config, server->base() + "/__config" }, {});
        ASSERT_EQ (post.wait (30s), 0);
    }
    const auto refused = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (refused.exitCode, 5) << describe (refused);
    EXPECT_NE (refused.out.find ("checksum-failed"), std::string::npos) << describe (refused);

    EXPECT_EQ (static_cast<vusb::Plimo*> (testbed().find ("plimo"))->flashBytesWritten(), 0u);
}

//==============================================================================
// Both models, from the catalogue and from a local file: the emulated memory then holds the
// file byte for byte, and the --json events tell the story in order.
TEST_F (CliTest, WritesEachModelFromCatalogueAndLocalFile)
{
    struct Case
    {
        bool plimo;
        bool latest;
    };

    const auto plimoImage = randomBytes (150001, 11);  // odd: the last word is padded
    const auto tarvoImage = randomBytes (50000, 12);
    startServer ({ { "KR5T", plimoImage }, { "PX17", tarvoImage } });

    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();  // normal mode: switched to DFU mode for the write

    for (const auto& c : { Case { true, false }, Case { true, true }, Case { false, false }, Case { false, true } })
    {
        SCOPED_TRACE (std::string (c.plimo ? "Plimo" : "Tarvo Pro") + (c.latest ? " --latest" : " local file"));
        const auto& image = c.plimo ? plimoImage : tarvoImage;

        if (! c.plimo)
        {
            ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal, 10s));  // it restarts after a write
        }

        std::vector<std::string> arguments { "write", "--json", "--yes", "--model", c.plimo ? "Plimo" : "Tarvo Pro" };
        arguments.push_back (c.latest ? "--latest" : localFile (image));
        plimo.eraseFlash();

        const auto run = flash (arguments);
        ASSERT_EQ (run.exitCode, 0) << describe (run);

        const auto events = jsonLines (run.out);
        ASSERT_GE (events.size(), 4u) << run.out;
        EXPECT_EQ (events[0]["event"].toString(), "plan");
        EXPECT_EQ (events[1]["event"].toString(), "start");
        EXPECT_EQ ((int) events[1]["size"], (int) image.size());
        EXPECT_EQ (events[1]["version"].toString(), c.latest ? "2.1" : "") << run.out;
        EXPECT_EQ (events.back()["event"].toString(), "outcome");
        EXPECT_TRUE ((bool) events.back()["ok"]);
        EXPECT_EQ (events.back()["cause"].toString(), "");
        EXPECT_EQ (events[events.size() - 2]["event"].toString(), "progress");
        EXPECT_EQ ((int) events[events.size() - 2]["percent"], 100);

        if (c.plimo)
        {
            EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), image.size()), image);
        }
        else
        {
            const auto memory = tarvo.memory();
            ASSERT_GE (memory.size(), image.size());
            EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
        }
    }

    EXPECT_EQ (tarvo.switchCount(), 2u);
}

TEST_F (CliTest, RefusesAnImageThatDoesNotFit)
{
    auto& plimo = addPlimo();
    const auto firmwareBytes = plimo.config().ranges[0].endWord() * 2 - plimo.config().ranges[0].startByte();
    const auto image = localFile (randomBytes (static_cast<size_t> (firmwareBytes) + 2, 3));

    const auto run = flash ({ "write", "--yes", image });
    EXPECT_EQ (run.exitCode, 5) << describe (run);
    EXPECT_NE (run.err.find ("does not fit"), std::string::npos) << describe (run);
    EXPECT_EQ (plimo.flashBytesWritten(), 0u);
}

// An instrument that leaves the bus during the write: exit 1, and the cause is named.
TEST_F (CliTest, UnplugDuringTheWriteNamesTheCause)
{
    for (const bool plimoModel : { true, false })
    {
        SCOPED_TRACE (plimoModel ? "Plimo" : "Tarvo Pro");
        vusb::VirtualDevice& device = plimoModel ? static_cast<vusb::VirtualDevice&> (addPlimo())
                                                 : static_cast<vusb::VirtualDevice&> (addTarvo (vusb::TarvoConfig { .startMode = vusb::TarvoMode::Dfu }));
        device.unplugAfterBytes (60000);
        const auto image = localFile (randomBytes (200000, 5));

        const auto text = flash ({ "write", "--yes", image });
        EXPECT_EQ (text.exitCode, 1) << describe (text);
        EXPECT_NE (text.out.find ("unplugged"), std::string::npos) << describe (text);
        // The step that failed and libusb's name for why.
        EXPECT_NE (text.out.find (plimoModel ? "(RPC " : "(block "), std::string::npos) << describe (text);
        EXPECT_NE (text.out.find ("LIBUSB_ERROR_NO_DEVICE)"), std::string::npos) << describe (text);

        device.unplug();
    }
}

TEST_F (CliTest, AllWritesEveryInstrumentOfTheModelAndTabulates)
{
    vusb::PlimoConfig secondPlimo;
    secondPlimo.serial = "PL1A87000043";
    vusb::TarvoConfig secondTarvo;
    secondTarvo.serial = "TP1AA5000018";
    secondTarvo.startMode = vusb::TarvoMode::Dfu;

    auto& plimo = addPlimo();
    auto& otherPlimo = addPlimo (secondPlimo, "plimo-2");
    auto& tarvo = addTarvo();
    auto& otherTarvo = addTarvo (secondTarvo, "tarvo-2");
    const auto bytes = randomBytes (40000, 9);
    const auto image = localFile (bytes);

    // Without --all, several instruments need a choice.
    const auto ambiguous = flash ({ "write", "--yes", image });
    EXPECT_EQ (ambiguous.exitCode, 2) << describe (ambiguous);

    struct Case
    {
        const char* model;
        const char* serials;
    };

    for (const auto& c : { Case { "Plimo", "PL1A87000042,PL1A87000043" }, Case { "Tarvo Pro", "TP1AA5000017,TP1AA5000018" } })
    {
        SCOPED_TRACE (c.model);
        const auto json = flash ({ "write", "--all", "--model", c.model, "--yes", "--json", image });
        ASSERT_EQ (json.exitCode, 0) << describe (json);
        const auto events = jsonLines (json.out);
        ASSERT_FALSE (events.empty());
        const auto& summary = events.back();
        EXPECT_EQ (summary["event"].toString(), "summary");
        ASSERT_EQ (summary["outcomes"].size(), 2);
        juce::StringArray serials;
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ (summary["outcomes"][i]["state"].toString(), "written");
            serials.add (summary["outcomes"][i]["serial"].toString());
        }
        serials.sort (false);
        EXPECT_EQ (serials.joinIntoString (","), c.serials);
    }

    for (auto* device : { &plimo, &otherPlimo })
        EXPECT_EQ (device->flash (0, bytes.size()), bytes);
    for (auto* device : { &tarvo, &otherTarvo })
    {
        const auto memory = device->memory();
        ASSERT_GE (memory.size(), bytes.size());
        EXPECT_TRUE (std::equal (bytes.begin(), bytes.end(), memory.begin()));
    }

    // The text table names both; --device picks one by its serial.
    const auto text = flash ({ "write", "--all", "--model", "Plimo", "--yes", image });
    ASSERT_EQ (text.exitCode, 0) << describe (text);
    EXPECT_NE (text.out.find ("Outcomes:"), std::string::npos) << text.out;
    EXPECT_NE (text.out.find ("PL1A87000043"), std::string::npos) << text.out;

    const auto chosen = flash ({ "write", "--device", "PL1A87000043", "--yes", image });
    EXPECT_EQ (chosen.exitCode, 0) << describe (chosen);
}

// Ctrl-C during a write stops it at the next chunk: exit 130, the instrument holds less than the
// image and the user is told it needs a new write.
TEST_F (CliTest, InterruptStopsTheWrite)
{
    auto& plimo = addPlimo();
    const auto image = localFile (randomBytes (600000, 13));

    auto child = start ({ "write", "--yes", image });
    ASSERT_TRUE (waitUntil ([&] { return plimo.flashBytesWritten() > 0; }, 60s));
    child->signal (SIGINT);

    EXPECT_EQ (child->wait (60s), 130) << child->out() << child->err();
    EXPECT_LT (plimo.flashBytesWritten(), 600000u);
    EXPECT_NE ((child->out() + child->err()).find ("needs a new write"), std::string::npos) << child->out() << child->err();
}

TEST_F (CliTest, LinksNoGuiLibrary)
{
    Child ldd ({ "/usr/bin/ldd", TEVRA_FLASH }, {});
    ASSERT_EQ (ldd.wait (30s), 0) << ldd.err();
    for (const char* library : { "libX11", "libfreetype", "libGL", "libasound", "libgtk", "libwebkit" })
        EXPECT_EQ (ldd.out().find (library), std::string::npos) << library << "\n" << ldd.out();
}
