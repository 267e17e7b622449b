// Runs a command and appends one line of what it cost to FILE:
//   run_measured FILE -- COMMAND [ARGS...]
//   wall=S user=S sys=S maxrss_kib=N csw=N exit=N
// The figures are the command's own (wait4), including the children it waited for; a command
// killed by a signal reports exit 128+signal; csw counts its context switches (voluntary and
// involuntary, every thread). The exit code is the command's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>

namespace
{
double seconds (const timeval& t)
{
    return double (t.tv_sec) + double (t.tv_usec) / 1e6;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 4 || std::strcmp (argv[2], "--") != 0)
    {
        std::fputs ("usage: run_measured FILE -- COMMAND [ARGS...]\n", stderr);
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0)
    {
        execvp (argv[3], argv + 3);
        std::fprintf (stderr, "run_measured: cannot run %s: %s\n", argv[3], std::strerror (errno));
        _exit (127);
    }
    // Ctrl-C reaches the command (same process group); this process waits for its end.
    std::signal (SIGINT, SIG_IGN);

    int status = 0;
    rusage usage {};
    while (wait4 (pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return 2;
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const int exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);

    if (FILE* out = std::fopen (argv[1], "a"))
    {
        std::fprintf (out, "wall=%.3f user=%.3f sys=%.3f maxrss_kib=%ld csw=%ld exit=%d\n", wall,
                      seconds (usage.ru_utime), seconds (usage.ru_stime), usage.ru_maxrss,
                      usage.ru_nvcsw + usage.ru_nivcsw, exitCode);
        std::fclose (out);
    }
    return exitCode;
}
