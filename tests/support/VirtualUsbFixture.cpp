#include "VirtualUsbFixture.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

void VirtualUsbFixture::SetUp()
{
    ASSERT_TRUE (vusb::isPreloaded())
        << "USB tests need LD_PRELOAD=libumockdev-preload.so.0; run them through ctest or link vusb_gtest_main";
    bed = std::make_unique<vusb::Testbed>();
}

void VirtualUsbFixture::TearDown()
{
    bed.reset();
    if (!scratch.empty())
    {
        const std::string command = "rm -rf '" + scratch + "'";
        if (std::system (command.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << scratch;
        scratch.clear();
    }
}

const std::string& VirtualUsbFixture::scratchDir()
{
    if (scratch.empty())
    {
        char pattern[] = "/tmp/vusb-test.XXXXXX";
        if (mkdtemp (pattern) != nullptr)
            scratch = pattern;
    }
    return scratch;
}

VirtualUsbFixture::ProcessResult VirtualUsbFixture::runInTestbed (const std::vector<std::string>& argv,
                                                                  std::chrono::milliseconds timeout)
{
    ProcessResult result;
    if (argv.empty() || !bed)
        return result;

    // Environment: ours with the testbed's entries replaced.
    std::vector<std::string> env;
    const auto overrides = bed->environment();
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const std::string key = entry.substr (0, entry.find ('='));
        bool replaced = false;
        for (const auto& o : overrides)
            replaced = replaced || o.first == key;
        if (!replaced)
            env.push_back (entry);
    }
    for (const auto& o : overrides)
        env.push_back (o.first + "=" + o.second);

    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);
    for (const auto& e : env)
        envp.push_back (const_cast<char*> (e.c_str()));
    envp.push_back (nullptr);

    int out[2];
    if (pipe2 (out, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2 (out[1], 1);
        dup2 (out[1], 2);
        execvpe (args[0], args.data(), envp.data());
        _exit (127);
    }
    close (out[1]);
    if (pid < 0)
    {
        close (out[0]);
        return result;
    }

    const auto end = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    char buffer[4096];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            kill (pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p { out[0], POLLIN, 0 };
        const int ready = poll (&p, 1, int (std::min<long long> (left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
        {
            const ssize_t n = read (out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            result.output.append (buffer, size_t (n));
        }
    }
    close (out[0]);
    int status = 0;
    waitpid (pid, &status, 0);
    if (!killed && WIFEXITED (status))
        result.exitCode = WEXITSTATUS (status);
    return result;
}
