// Helpers shared by the device benchmarks: clock, image, child process inside the testbed.
#pragma once

#include <vusb/Testbed.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
    const pid_t pid = fork();

    if (pid == 0)
    {
        for (const auto& [key, value] : testbed.environment())
            setenv (key.c_str(), value.c_str(), 1);

        std::freopen ("/dev/null", "w", stdout);
        std::freopen ("/dev/null", "w", stderr);

        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        execvp (args[0], args.data());
        _exit (127);
    }

    int status = 0;
    waitpid (pid, &status, 0);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace bench
