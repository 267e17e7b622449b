// The CliTest fixture: tevra-flash as built, run in a child process inside the testbed with its
// journal in the test's folder, and the catalogue test server; shared by the files of cli_tests.
#pragma once

#include "VirtualUsbFixture.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// Inline: each file of the suite includes it and uses what it needs.
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string>;

inline std::vector<uint8_t> randomBytes (size_t size, uint32_t seed)
{
    std::mt19937 generator (seed);
    std::vector<uint8_t> bytes (size);
    for (auto& b : bytes)
        b = static_cast<uint8_t> (generator());
    return bytes;
}

inline void writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
}

inline std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// How a child's standard streams are set up besides the usual.
struct Streams
{
    bool stdoutReaderGone = false;  // standard output is a pipe nobody reads any more
    std::vector<uint8_t> input;     // standard input: a pipe holding these bytes (at most a pipe's buffer)
};

// A child process with its standard output and error collected apart, standard input /dev/null
// unless streams say otherwise. It starts as from a shell: every signal at its default and none
// blocked.
class Child
{
public:
    Child (const std::vector<std::string>& argv, const Environment& environment, const Streams& streams = {})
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
        int input = open ("/dev/null", O_RDONLY | O_CLOEXEC);

        if (! streams.input.empty())
        {
            int inPipe[2];
            if (pipe2 (inPipe, O_CLOEXEC) != 0)
                return;
            // Written whole before the child starts: it never waits for the test.
            const auto written = ::write (inPipe[1], streams.input.data(), streams.input.size());
            EXPECT_EQ (written, static_cast<ssize_t> (streams.input.size()));
            close (inPipe[1]);
            close (input);
            input = inPipe[0];
        }

        const bool stdoutReaderGone = streams.stdoutReaderGone;
        if (stdoutReaderGone)
            close (outPipe[0]);

        pid = fork();
        if (pid == 0)
        {
            // Dispositions set to "ignore" and the signal mask outlive exec: the test's are not a shell's.
            for (const int number : { SIGPIPE, SIGINT, SIGTERM, SIGHUP })
                ::signal (number, SIG_DFL);
            sigset_t none;
            sigemptyset (&none);
            sigprocmask (SIG_SETMASK, &none, nullptr);
            dup2 (input, 0);
            dup2 (outPipe[1], 1);
            dup2 (errPipe[1], 2);
            execve (args[0], args.data(), envp.data());
            _exit (127);
        }

        close (input);
        close (outPipe[1]);
        close (errPipe[1]);
        if (! stdoutReaderGone)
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

    // Whether a signal sent to the process waits to be taken by one of its threads.
    bool signalPending() const
    {
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("ShdPnd:", 0) == 0)
                return line.find_first_not_of ("0\t ", 7) != std::string::npos;
        return false;
    }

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

    // Waits until the standard output so far makes `holds` true; true when it does.
    bool waitForOutput (const std::function<bool (const std::string&)>& holds, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard (lock);
        return changed.wait_for (guard, timeout, [&] { return holds (outText); });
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

inline juce::var parseJson (const std::string& line)
{
    juce::var value;
    const auto result = juce::JSON::parse (juce::String::fromUTF8 (line.c_str()), value);
    EXPECT_TRUE (result.wasOk()) << line;
    return value;
}

// Every line of a --json run, parsed; each must be one JSON object.
inline std::vector<juce::var> jsonLines (const std::string& text)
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

inline std::string sha256Of (const std::vector<uint8_t>& bytes)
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

    std::unique_ptr<Child> start (const std::vector<std::string>& arguments, Environment extra = {},
                                  const Streams& streams = {})
    {
        // The journal goes into the test's folder, never the user's.
        Environment environment { { "LANGUAGE", "" }, { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "C" },
                                  { "XDG_STATE_HOME", scratchDir() + "/state" } };
        for (auto& [key, value] : testbed().environment())
            environment[key] = value;
        if (server != nullptr)
            environment["TEVRA_CATALOGUE_URL"] = server->base();
        for (auto& [key, value] : extra)
            environment[key] = value;

        std::vector<std::string> argv { TEVRA_FLASH };
        argv.insert (argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<Child> (argv, environment, streams);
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

    // The journal as `history --json` lists it, newest first.
    std::vector<juce::var> history (const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments { "history", "--json" };
        arguments.insert (arguments.end(), options.begin(), options.end());
        const auto run = flash (arguments);
        EXPECT_EQ (run.exitCode, 0) << run.out << run.err;
        const auto lines = jsonLines (run.out);
        std::vector<juce::var> records;
        if (lines.size() == 1 && lines[0]["history"].isArray())
            for (auto& record : *lines[0]["history"].getArray())
                records.push_back (record);
        else
            ADD_FAILURE() << run.out;
        return records;
    }

    std::string journalPath() { return scratchDir() + "/state/TevraProgrammer/writes.jsonl"; }

    std::unique_ptr<CatalogueServer> server;
};

inline std::string describe (const CliTest::Run& run)
{
    return "exit " + std::to_string (run.exitCode) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}
