#include "Journal.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevra
{
namespace
{
// Files larger than this are not ours (the journal rotates at a fraction of it): only their end is read.
constexpr off_t largestRead = 16 << 20;

std::string systemError (const std::string& path, int error)
{
    return path + ": " + std::strerror (error);
}

// A descriptor closed when its holder goes.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor (int f) : fd (f) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
};

//==============================================================================
// Each missing folder of the path, made 0700 (the XDG rule for state folders).
bool makeFolders (const std::string& path, std::string& problem)
{
    for (size_t slash = path.find ('/', 1);; slash = path.find ('/', slash + 1))
    {
        const auto partial = path.substr (0, slash);

        if (! partial.empty() && ::mkdir (partial.c_str(), 0700) != 0 && errno != EEXIST)
        {
            problem = systemError (partial, errno);
            return false;
        }

        if (slash == std::string::npos)
            break;
    }

    struct stat status {};
    if (::stat (path.c_str(), &status) != 0 || ! S_ISDIR (status.st_mode))
    {
        problem = path + ": not a folder";
        return false;
    }

    return true;
}

// The whole of a regular file (its last largestRead bytes when larger); nothing when missing.
bool readWholeFile (const std::string& path, std::string& into, std::string& problem)
{
    Descriptor file (::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));

    if (file.fd < 0)
    {
        if (errno != ENOENT)
            problem = systemError (path, errno);
        return false;
    }

    struct stat status {};
    if (::fstat (file.fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        problem = path + ": not a regular file";
        return false;
    }

    const off_t start = status.st_size > largestRead ? status.st_size - largestRead : 0;
    into.resize (static_cast<size_t> (status.st_size - start));
    size_t done = 0;

    while (done < into.size())
    {
        const auto n = ::pread (file.fd, into.data() + done, into.size() - done, start + static_cast<off_t> (done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            problem = systemError (path, errno);
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t> (n);
    }

    into.resize (done);
    return true;
}
} // namespace

void setOutcome (JournalRecord& record, const WriteFailure& failure)
{
    switch (failure.cause)
    {
        case FailureCause::none: record.outcome = "written"; break;
        case FailureCause::stopped: record.outcome = "stopped"; break;
        case FailureCause::doesNotFit:
        case FailureCause::permission: record.outcome = "refused"; break;
        default: record.outcome = "failed"; break;
    }

    record.cause = causeId (failure.cause);
    record.detail = failure.detail;
    record.code = failure.code;
}

std::string journalTimeNow()
{
    timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    std::tm utc {};
    ::gmtime_r (&now.tv_sec, &utc);

    char text[40];
    const auto length = std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf (text + length, sizeof (text) - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

std::string journalFolder()
{
    const char* state = std::getenv ("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string (state) + "/TevraProgrammer";

    std::string home;
    if (const char* fromEnvironment = std::getenv ("HOME"); fromEnvironment != nullptr && fromEnvironment[0] == '/')
        home = fromEnvironment;
    else
    {
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer (16384);
        if (::getpwuid_r (::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
            && found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }

    return home.empty() ? std::string() : home + "/.local/state/TevraProgrammer";
}


std::string appendToJournal (JournalRecord record, const std::string& folder, uint64_t rotateBytes)
{
    if (folder.empty())
        return "no home folder for the journal";

    std::string problem;
    if (! makeFolders (folder, problem))
        return problem;

    if (record.time.empty())
        record.time = journalTimeNow();

    const auto path = folder + "/" + journalFileName;
    const auto lockPath = folder + "/writes.lock";

    // The lock orders the appends and the rotation of every thread and process.
    Descriptor lock (::open (lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0)
        return systemError (lockPath, errno);

    while (::flock (lock.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return systemError (lockPath, errno);

    const auto openJournal = [&] { return ::open (path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); };
    auto journal = std::make_unique<Descriptor> (openJournal());
    if (journal->fd < 0)
        return systemError (path, errno);

    struct stat status {};
    if (::fstat (journal->fd, &status) != 0 || ! S_ISREG (status.st_mode))
        return path + ": not a regular file";

    auto line = journalLine (record);

    if (status.st_size > 0 && static_cast<uint64_t> (status.st_size) + line.size() > rotateBytes)
    {
        const auto older = path + ".1";
        if (::rename (path.c_str(), older.c_str()) != 0)
            return systemError (older, errno);

        journal = std::make_unique<Descriptor> (openJournal());
        if (journal->fd < 0)
            return systemError (path, errno);

        // The new name and the old one are both kept across a crash.
        Descriptor folderFd (::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd.fd >= 0)
            ::fsync (folderFd.fd);
    }
    else if (status.st_size > 0)
    {
        // After a torn line the record starts a line of its own; the torn one is skipped on reading.
        char last = '\n';
        if (::pread (journal->fd, &last, 1, status.st_size - 1) == 1 && last != '\n')
            line.insert (line.begin(), '\n');
    }

    // One write of the whole line: with O_APPEND it lands in one piece at the end.
    ssize_t written = -1;
    do
        written = ::write (journal->fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);

    if (written < 0)
        return systemError (path, errno);
    if (static_cast<size_t> (written) != line.size())
        return path + ": only part of the record was written";

    if (::fsync (journal->fd) != 0)
        return systemError (path, errno);

    return {};
}

std::vector<JournalRecord> readJournal (const LogFunction& log, const std::string& folder)
{
    std::vector<JournalRecord> records;

    if (folder.empty())
        return records;

    const auto path = folder + "/" + journalFileName;
    const auto warn = [&] (const std::string& line) { logLine (log, LogChannel::error, "journal: " + line + "\n"); };

    // A shared lock keeps a rotation from falling between the two files' reads. Without a lock
    // file there has been no append.
    Descriptor lock (::open ((folder + "/writes.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.fd >= 0)
        while (::flock (lock.fd, LOCK_SH) != 0 && errno == EINTR)
        {
        }

    for (const auto& file : { path + ".1", path })
    {
        std::string content, problem;
        if (! readWholeFile (file, content, problem))
        {
            if (! problem.empty())
                warn (problem + "; skipped");
            continue;
        }

        size_t number = 0;
        for (size_t start = 0; start < content.size();)
        {
            const auto end = content.find ('\n', start);
            const bool whole = end != std::string::npos;
            const auto line = content.substr (start, whole ? end - start : std::string::npos);
            start = whole ? end + 1 : content.size();
            ++number;

            if (line.empty())
                continue;

            auto record = parseJournalLine (line);
            if (record)
                records.push_back (std::move (*record));
            else
                warn (file + " line " + std::to_string (number)
                      + (whole ? ": not a record of ours; skipped" : ": torn (no end of line); skipped"));
        }
    }

    return records;
}
} // namespace tevra
