/*
 * Opens a regular file and takes a flock on it, giving back the locked descriptor or -1. The first
 * attempt never blocks; only a lock held elsewhere, with a positive limit, moves the wait to a
 * helper thread. Caller and helper share one LockWait, whose mutex settles which of them closes
 * the descriptor if time runs out.
 */
#include "FileLock.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tevra
{
namespace
{
std::string systemError (const std::string& path, int error)
{
    return path + ": " + std::strerror (error);
}

// The wait for a lock held elsewhere: one blocking flock in a thread of its own, so that the
// kernel hands the lock over the moment it is free. A caller that stops waiting leaves the
// descriptor to that thread, which closes it (dropping the lock, should it get it) by itself.
struct LockWait
{
    // Guards done, abandoned and error; fd is set before the thread starts and stays unchanged.
    std::mutex mutex;
    std::condition_variable ended;
    int fd = -1;
    bool done = false, abandoned = false;
    int error = 0;
};

// Takes over fd: on -1 it is already closed or left to the thread, so the caller must not close
// it.
int waitForLock (int fd, int operation, std::chrono::milliseconds limit, int& error)
{
    // Shared ownership, because the detached thread may outlive this call.
    auto wait = std::make_shared<LockWait>();
    wait->fd = fd;

    try
    {
        std::thread ([wait, operation]
        {
            int result = 0;
            while ((result = ::flock (wait->fd, operation)) != 0 && errno == EINTR)
            {
            }
            const int problem = result == 0 ? 0 : errno;

            const std::lock_guard<std::mutex> guard (wait->mutex);
            wait->done = true;
            wait->error = problem;
            if (wait->abandoned)
                ::close (wait->fd);
            else
                wait->ended.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        ::close (fd);
        error = EAGAIN;
        return -1;
    }

    std::unique_lock<std::mutex> guard (wait->mutex);
    // The predicate covers a lock obtained before the wait begins, as well as spurious wake-ups.
    if (! wait->ended.wait_for (guard, limit, [&] { return wait->done; }))
    {
        wait->abandoned = true;
        error = EWOULDBLOCK;
        return -1;
    }

    if (wait->error != 0)
    {
        ::close (wait->fd);
        error = wait->error;
        return -1;
    }

    return wait->fd;
}

} // namespace

int openLocked (const std::string& path, int flags, int operation, std::chrono::milliseconds limit, std::string& problem)
{
    // O_NONBLOCK keeps a FIFO from hanging the open before the type check below; O_NOFOLLOW
    // refuses a symbolic link as the last path component.
    const int fd = ::open (path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        // Without O_CREAT a missing file returns -1 and leaves problem untouched.
        if (errno != ENOENT || (flags & O_CREAT) != 0)
            problem = systemError (path, errno);
        return -1;
    }

    struct stat status {};
    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        ::close (fd);
        problem = path + ": not a regular file";
        return -1;
    }

    int taken = 0;
    while ((taken = ::flock (fd, operation | LOCK_NB)) != 0 && errno == EINTR)
    {
    }
    if (taken == 0)
        return fd;

    int error = errno;
    if (error != EWOULDBLOCK || limit.count() <= 0)
    {
        ::close (fd);
        problem = systemError (path, error);
        return -1;
    }

    const int locked = waitForLock (fd, operation, limit, error);
    if (locked < 0 && error == EWOULDBLOCK)
    {
        char seconds[32];
        // A limit of 2500 ms reads "2.5 s".
        std::snprintf (seconds, sizeof (seconds), "%.1f s", static_cast<double> (limit.count()) / 1000.0);
        problem = path + ": held by another program for more than " + seconds;
    }
    else if (locked < 0)
    {
        problem = systemError (path, error);
    }
    return locked;
}

} // namespace tevra
