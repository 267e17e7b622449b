// Helpers shared by the device benchmarks: clock, image, child process inside the testbed.
#pragma once

#include <vusb/Testbed.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench
{
inline double now()
{
    using namespace std::chrono;
    return duration<double> (steady_clock::now().time_since_epoch()).count();
}

inline std::vector<uint8_t> image (size_t size)
{
    std::vector<uint8_t> bytes (size);
    uint32_t x = 0x12345678;
    for (auto& b : bytes)
    {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t> (x >> 24);
    }
    return bytes;
}

inline long peakRssKiB()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs argv inside the testbed (preload and UMOCKDEV_DIR set), output discarded; the exit code.
inline int runInTestbed (const vusb::Testbed& testbed, const std::vector<std::string>& argv)
{
    // All of it prepared before the fork: the child of this threaded process (the emulation
    // runs threads, and its preload locks open()) only duplicates and executes.
    const auto settings = testbed.environment();
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const auto key = entry.substr (0, entry.find ('='));
        if (std::none_of (settings.begin(), settings.end(), [&] (const auto& s) { return s.first == key; }))
            environment.push_back (entry);
    }
    for (const auto& [key, value] : settings)
        environment.push_back (key + "=" + value);

    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    const int devNull = open ("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = fork();

    if (pid == 0)
    {
        dup2 (devNull, STDOUT_FILENO);
        dup2 (devNull, STDERR_FILENO);
        execvpe (args[0], args.data(), envp.data());
        _exit (127);
    }
    if (devNull >= 0)
        close (devNull);

    int status = 0;
    waitpid (pid, &status, 0);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace bench
