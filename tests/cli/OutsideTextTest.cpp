// Text tevra-flash did not choose (the journal's records, the catalogue's addresses and versions)
// reaches a terminal with everything a terminal would obey shown escaped, and reaches a --json
// reader exactly, through the built program.

#include "VirtualUsbFixture.h"
#include "device/TerminalText.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using Environment = std::map<std::string, std::string>;

std::string readWhole (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

std::string hex (const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes)
        out += { digits[b >> 4], digits[b & 15] };
    return out;
}

// Starts argv with the environment's entries replacing those of the same name, standard input
// /dev/null and standard output and error into the files given (or a pipe's end).
pid_t spawn (const std::vector<std::string>& argv, const Environment& environment, int out, int err)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        if (const std::string entry = *e; environment.count (entry.substr (0, entry.find ('='))) == 0)
            entries.push_back (entry);
    for (auto& [key, value] : environment)
        entries.push_back (key + "=" + value);

    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);
    for (auto& e : entries)
        envp.push_back (const_cast<char*> (e.c_str()));
    envp.push_back (nullptr);

    // Opened before the fork: in the child, open() would go through the USB emulation's preload.
    const int input = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        for (const int number : { SIGPIPE, SIGINT, SIGTERM })
            ::signal (number, SIG_DFL);
        ::dup2 (input, 0);
        ::dup2 (out, 1);
        ::dup2 (err, 2);
        ::execve (args[0], args.data(), envp.data());
        ::_exit (127);
    }
    ::close (input);
    return pid;
}

int exitCodeOf (pid_t pid)
{
    int raw = 0;
    while (::waitpid (pid, &raw, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
}

// The catalogue test server on a free loopback port, for as long as the object lives.
class Server
{
public:
    explicit Server (std::vector<std::string> arguments)
    {
        std::vector<std::string> argv { "/usr/bin/python3", TEVRA_CATALOGUE_SERVER, "--port", "0", "--exit-with-parent" };
        argv.insert (argv.end(), arguments.begin(), arguments.end());

        int pipe[2];
        if (::pipe2 (pipe, O_CLOEXEC) != 0)
            return;
        pid = spawn (argv, {}, pipe[1], 2);
        ::close (pipe[1]);

        // "PORT <n>" is its first line once it listens.
        std::string line;
        char c = 0;
        while (line.size() < 64 && ::read (pipe[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close (pipe[0]);
        if (line.rfind ("PORT ", 0) == 0)
            port = std::stoi (line.substr (5));
    }

    ~Server()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            exitCodeOf (pid);
        }
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string (port); }

    int port = 0;

private:
    pid_t pid = -1;
};

class CliOutsideText : public VirtualUsbFixture
{
protected:
    struct Run
    {
        int exitCode = -1;
        std::string out, err;
    };

    // tevra-flash in English inside the testbed, its journal in the test's folder.
    Run flash (const std::vector<std::string>& arguments)
    {
        Environment environment { { "LC_ALL", "" }, { "LC_MESSAGES", "" }, { "LANG", "C" },
                                  { "XDG_STATE_HOME", scratchDir() + "/state" } };
        for (auto& [key, value] : testbed().environment())
            environment[key] = value;
        if (server != nullptr)
            environment["TEVRA_CATALOGUE_URL"] = server->base();

        std::vector<std::string> argv { TEVRA_FLASH };
        argv.insert (argv.end(), arguments.begin(), arguments.end());

        const auto outPath = scratchDir() + "/out", errPath = scratchDir() + "/err";
        const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = spawn (argv, environment, out, err);
        ::close (out);
        ::close (err);

        Run run;
        run.exitCode = exitCodeOf (pid);
        run.out = readWhole (outPath);
        run.err = readWhole (errPath);
        return run;
    }

    void startServer (std::vector<std::string> arguments)
    {
        server = std::make_unique<Server> (std::move (arguments));
        ASSERT_GT (server->port, 0);
    }

    // Each value of each record of `history --json` as a reader outside JUCE decodes it (strict
    // JSON: a control character or an unknown escape fails), as the hexadecimal of its UTF-8.
    std::vector<std::map<std::string, std::string>> strictHistory (const std::string& output)
    {
        const auto path = scratchDir() + "/history.json";
        std::ofstream (path, std::ios::binary) << output;

        const char* const strict = "import json, sys\n"
                                   "lines = open (sys.argv[1], encoding = 'utf-8').read().splitlines()\n"
                                   "assert len (lines) == 1\n"
                                   "for record in json.loads (lines[0])['history']:\n"
                                   "    for key, value in record.items():\n"
                                   "        if isinstance (value, str): print (key, value.encode().hex())\n"
                                   "    print ('--')\n";
        const auto outPath = scratchDir() + "/strict";
        const int out = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int code = exitCodeOf (spawn ({ "/usr/bin/python3", "-c", strict, path }, {}, out, 2));
        ::close (out);
        EXPECT_EQ (code, 0) << output;

        std::vector<std::map<std::string, std::string>> records (1);
        std::istringstream lines (readWhole (outPath));
        for (std::string line; std::getline (lines, line);)
        {
            if (line == "--")
                records.emplace_back();
            else
                records.back()[line.substr (0, line.find (' '))] = line.substr (line.find (' ') + 1);
        }
        records.pop_back();
        return records;
    }

    // Journal lines as the program writes them: controls as \u00XX, all else as it is, so that
    // a byte that is not UTF-8 reaches the reader too.
    void writeJournal (const std::vector<std::map<std::string, std::string>>& records)
    {
        const auto folder = scratchDir() + "/state/TevraProgrammer";
        ::mkdir ((scratchDir() + "/state").c_str(), 0700);
        ::mkdir (folder.c_str(), 0700);
        std::ofstream journal (folder + "/writes.jsonl", std::ios::binary);

        for (auto& record : records)
        {
            std::string line = "{\"size\":4096,\"code\":0,\"seconds\":1.5";
            for (auto& [key, value] : record)
            {
                line += ",\"" + key + "\":\"";
                for (const unsigned char ch : value)
                {
                    char escape[8];
                    std::snprintf (escape, sizeof (escape), "\\u%04x", ch);
                    line += ch < 0x20 || ch == 0x7f ? std::string (escape)
                          : ch == '"' || ch == '\\' ? std::string ("\\") + static_cast<char> (ch)
                                                    : std::string (1, static_cast<char> (ch));
                }
                line += "\"";
            }
            journal << line << "}\n";
        }
    }

    std::unique_ptr<Server> server;
};

std::string describe (const std::string& text)
{
    return "\"" + tevra::terminalText (text) + "\"";
}

// Nothing on any line that a terminal would obey: each line is what escaping it gives.
void expectSafeLines (const std::string& said)
{
    std::istringstream lines (said);
    for (std::string line; std::getline (lines, line);)
        EXPECT_EQ (tevra::terminalText (line), line) << describe (said);
}

// Every control character, the bidirectional controls, Chinese and a character beyond the
// Basic Multilingual Plane.
std::string everyHazard()
{
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text += static_cast<char> (c);
    text += "\x7f";
    for (int c = 0x80; c < 0xa0; ++c)
        text += { static_cast<char> (0xc2), static_cast<char> (c) };
    for (const char* mark : { "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6",
                              "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xd8\x9c" })
        text += mark;
    return text + u8"固件 \U0001F3B9";
}
} // namespace

TEST_F (CliOutsideText, HistoryShowsTheJournalsTextsEscapedAndJsonGivesThemExactly)
{
    const std::map<std::string, std::string> hostile {
        { "time", "2026-03-02T10:15:30.123Z" }, { "frontEnd", "tevra-flash" }, { "model", "Plimo" },
        { "serial", "PL\x1b]0;X\a\xc2\x9b" "2J" }, { "busPath", "1-1" }, { "target", "firmware" },
        { "releaseBefore", "0.1\xe2\x81\xa6" }, { "releaseAfter", "0.2" }, { "file", "\xe2\x80\xaenib.exe\xc2\x85.bin" },
        { "sha256", "ab12" }, { "catalogueVersion", "2.1\x1b]0;X\a" }, { "outcome", "failed" }, { "cause", "unplugged" },
        { "detail", "block 3: \x1b[2J\r\n" },
    };
    auto everything = hostile;
    everything["time"] = "2026-03-02T10:16:30.123Z";
    for (const char* key : { "serial", "file", "catalogueVersion", "releaseBefore", "detail" })
        everything[key] = everyHazard();
    everything["outcome"] = "stopped";
    everything["cause"] = "stopped";
    auto notUtf8 = hostile;
    notUtf8["time"] = "2026-03-02T10:17:30.123Z";
    notUtf8["file"] = "bad\xff\xfe.bin";
    notUtf8["serial"] = std::string ("PL\0X", 4);
    writeJournal ({ hostile, everything, notUtf8 });

    const auto text = flash ({ "history" });
    ASSERT_EQ (text.exitCode, 0) << describe (text.out + text.err);
    expectSafeLines (text.out);
    for (const auto* shown : { "1-1 (PL\\x1b]0;X\\x07\\u009b2J)", "\\u202enib.exe\\u0085.bin", "2.1\\x1b]0;X\\x07",
                               "0.1\\u2066", "block 3: \\x1b[2J\\x0d\\x0a", "bad\\xff\\xfe.bin", "1-1 (PL\\x00X)" })
        EXPECT_NE (text.out.find (shown), std::string::npos) << shown << "\n" << describe (text.out);
    EXPECT_NE (text.out.find (tevra::terminalText (everyHazard())), std::string::npos) << describe (text.out);
    EXPECT_NE (text.out.find (u8"固件 \U0001F3B9"), std::string::npos) << describe (text.out);

    // Newest first; every text exactly as the journal holds it, but bytes that are not UTF-8
    // (JSON cannot carry them), which become U+FFFD.
    const auto json = flash ({ "history", "--json" });
    ASSERT_EQ (json.exitCode, 0) << describe (json.out + json.err);
    const auto records = strictHistory (json.out);
    ASSERT_EQ (records.size(), 3u) << describe (json.out);

    for (auto& [key, value] : everything)
        EXPECT_EQ (records[1].at (key), hex (value)) << key;
    for (auto& [key, value] : hostile)
        EXPECT_EQ (records[2].at (key), hex (value)) << key;
    EXPECT_EQ (records[0].at ("serial"), hex (std::string ("PL\0X", 4)));
    EXPECT_EQ (records[0].at ("file"), hex ("bad\xef\xbf\xbd\xef\xbf\xbd.bin"));
}

// An address from the catalogue with a C1 control and a right-to-left override in its host is
// refused; the reason names it escaped, and --json gives it exactly. A version with an escape
// sequence comes the same way.
TEST_F (CliOutsideText, CatalogueTextsReachTheTerminalEscaped)
{
    const std::string host = "ex\xc2\x85" "am\xe2\x80\xaeple.com";
    startServer ({ "--entry-url", "http://" + host + "/files/Plimo.bin" });
    const auto path = scratchDir() + "/fetched.bin";

    const auto refused = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (refused.exitCode, 5) << describe (refused.out + refused.err);
    expectSafeLines (refused.out + refused.err);
    EXPECT_NE (refused.err.find ("http://ex\\u0085am\\u202eple.com"), std::string::npos) << describe (refused.err);

    const auto json = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    EXPECT_EQ (json.exitCode, 5) << describe (json.out + json.err);
    juce::var event;
    ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (json.out.c_str()), event).wasOk()) << describe (json.out);
    EXPECT_EQ (event["cause"].toString(), "refused-address");
    EXPECT_EQ (event["detail"].toString().toStdString(), "file address: refused http://" + host);

    const std::string version = "2.1\x1b]0;X\a\xe2\x80\xae";
    startServer ({ "--version", version });
    const auto fetched = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (fetched.exitCode, 0) << describe (fetched.out + fetched.err);
    expectSafeLines (fetched.out + fetched.err);
    EXPECT_NE (fetched.out.find ("2.1\\x1b]0;X\\x07\\u202e"), std::string::npos) << describe (fetched.out);

    const auto fetchedJson = flash ({ "fetch", "--json", "--model", "Plimo", "--target", "firmware", "-o", path });
    ASSERT_EQ (fetchedJson.exitCode, 0) << describe (fetchedJson.out + fetchedJson.err);
    ASSERT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (fetchedJson.out.c_str()), event).wasOk()) << describe (fetchedJson.out);
    EXPECT_EQ (event["version"].toString().toStdString(), version);
}
