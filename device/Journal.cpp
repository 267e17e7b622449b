#include "Journal.h"
#include "WriteSession.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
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

    void close()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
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

//==============================================================================
// The wait for a lock held elsewhere: one blocking flock in a thread of its own, so that the
// kernel hands the lock over the moment it is free. A caller that stops waiting leaves the
// descriptor to that thread, which closes it (dropping the lock, should it get it) by itself.
struct LockWait
{
    std::mutex mutex;
    std::condition_variable ended;
    int fd = -1;
    bool done = false, abandoned = false;
    int error = 0;
};

int waitForLock (int fd, int operation, std::chrono::milliseconds limit, int& error)
{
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

// The lock file opened (flags: O_RDONLY, or O_RDWR | O_CREAT) and locked (LOCK_SH or LOCK_EX)
// within `limit`; -1 with the reason in `problem`, empty when there is no lock file to open.
int lockJournal (const std::string& path, int flags, int operation, std::chrono::milliseconds limit, std::string& problem)
{
    const int fd = ::open (path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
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
        std::snprintf (seconds, sizeof (seconds), "%.1f s", static_cast<double> (limit.count()) / 1000.0);
        problem = path + ": held by another program for more than " + seconds;
    }
    else if (locked < 0)
    {
        problem = systemError (path, error);
    }
    return locked;
}

//==============================================================================
// One file of the journal, opened for reading when it is a regular file, and its size then.
struct JournalFile
{
    std::string path;
    std::unique_ptr<Descriptor> file;
    off_t size = 0;
};

// False when the file is missing (problem empty) or cannot be read: not a regular file (a FIFO or
// a device in its place is never opened for long, nor waited for) or not openable.
bool openForReading (JournalFile& file, std::string& problem)
{
    struct stat status {};
    // Looked at before the opening too: opening a device may do something by itself.
    if (::lstat (file.path.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
            problem = systemError (file.path, errno);
        return false;
    }

    if (! S_ISREG (status.st_mode))
    {
        problem = file.path + ": not a regular file";
        return false;
    }

    file.file = std::make_unique<Descriptor> (::open (file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.file->fd < 0)
    {
        if (errno != ENOENT)
            problem = systemError (file.path, errno);
        return false;
    }

    if (::fstat (file.file->fd, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        problem = file.path + ": not a regular file";
        return false;
    }

    file.size = status.st_size;
    return true;
}

// The records that are kept while a journal is read: the newest wanted ones.
struct Kept
{
    size_t newest;
    const std::function<bool (const JournalRecord&)>& wanted;
    std::deque<JournalRecord> records;

    void add (JournalRecord&& record)
    {
        if (wanted && ! wanted (record))
            return;
        records.push_back (std::move (record));
        if (records.size() > newest)
            records.pop_front();
    }
};

// The lines of the file up to its size at the opening (its last largestRead bytes when larger),
// read in pieces: memory holds one line at most, however large the file.
void readRecords (const JournalFile& file, Kept& kept, const std::function<void (const std::string&)>& warn)
{
    const off_t start = file.size > largestRead ? file.size - largestRead : 0;
    bool partial = start > 0;  // the first line read began before the part that is read
    bool tooLong = false;
    size_t number = 0, warnings = 0, unsaid = 0;
    std::string line;

    const auto skipped = [&] (const std::string& why)
    {
        if (++warnings <= 20)
            warn (file.path + " line " + std::to_string (number) + ": " + why + "; skipped");
        else
            ++unsaid;
    };

    const auto endOfLine = [&] (bool whole)
    {
        ++number;
        if (partial)
            partial = false;
        else if (tooLong)
            skipped ("longer than " + std::to_string (journalLongestLine) + " bytes");
        else if (line.empty())
            ;
        else if (auto record = parseJournalLine (line))
            kept.add (std::move (*record));
        else
            skipped (whole ? "not a record of ours" : "torn (no end of line)");

        tooLong = false;
        line.clear();
    };

    std::vector<char> buffer (64 * 1024);
    bool pending = false;  // a line has begun

    for (off_t at = start; at < file.size;)
    {
        const auto wanted = static_cast<size_t> (std::min<off_t> (file.size - at, static_cast<off_t> (buffer.size())));
        const auto n = ::pread (file.file->fd, buffer.data(), wanted, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            warn (systemError (file.path, errno) + "; the rest skipped");
            return;
        }
        if (n == 0)
            break;
        at += n;

        for (size_t i = 0; i < static_cast<size_t> (n);)
        {
            const char* begin = buffer.data() + i;
            const auto* newline = static_cast<const char*> (std::memchr (begin, '\n', static_cast<size_t> (n) - i));
            const size_t length = newline != nullptr ? static_cast<size_t> (newline - begin) : static_cast<size_t> (n) - i;

            if (! partial && ! tooLong)
            {
                if (line.size() + length > journalLongestLine)
                    tooLong = true, line.clear();
                else
                    line.append (begin, length);
            }

            i += length;
            pending = true;
            if (newline != nullptr)
            {
                ++i;
                endOfLine (true);
                pending = false;
            }
        }
    }

    if (pending)
        endOfLine (false);

    if (unsaid > 0)
        warn (file.path + ": " + std::to_string (unsaid) + " more lines that are not records skipped");
}
} // namespace

void setOutcome (JournalRecord& record, const WriteFailure& failure)
{
    record.outcome = outcomeId (outcomeKindOf (failure));
    record.cause = causeId (failure.cause);
    record.detail = failure.detail;
    record.code = failure.code;
    record.replyStatus = failure.replyStatus;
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


std::string appendToJournal (JournalRecord record, const std::string& folder, uint64_t rotateBytes,
                             std::chrono::milliseconds lockWait)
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

    // The lock orders the appends and the rotation of every thread and process. Another program
    // may hold it for ever: the record is given up then, never the write it tells of.
    Descriptor lock (lockJournal (lockPath, O_RDWR | O_CREAT, LOCK_EX, lockWait, problem));
    if (lock.fd < 0)
        return problem;

    const auto openJournal = [&]
    { return ::open (path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600); };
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

std::vector<JournalRecord> readJournal (const LogFunction& log, const std::string& folder, size_t newest,
                                        const std::function<bool (const JournalRecord&)>& wanted,
                                        std::chrono::milliseconds lockWait)
{
    if (folder.empty() || newest == 0)
        return {};

    const auto path = folder + "/" + journalFileName;
    const std::function<void (const std::string&)> warn = [&] (const std::string& line)
    { logLine (log, LogChannel::error, "journal: " + line + "\n"); };

    // Both files are opened under a shared lock, so that a rotation cannot fall between them, and
    // read after it up to their sizes at the opening: a reader holds up no write for longer than
    // the openings take, and a record appended meanwhile is the next reading's. Without a lock
    // file there has been no append.
    std::string problem;
    Descriptor lock (lockJournal (folder + "/writes.lock", O_RDONLY, LOCK_SH, lockWait, problem));
    if (! problem.empty())
        warn (problem + "; read without it");

    JournalFile files[] = { { path + ".1" }, { path } };
    bool opened[2] {};
    for (size_t i = 0; i < 2; ++i)
    {
        problem.clear();
        opened[i] = openForReading (files[i], problem);
        if (! problem.empty())
            warn (problem + "; skipped");
    }
    lock.close();

    Kept kept { newest, wanted, {} };
    for (size_t i = 0; i < 2; ++i)
        if (opened[i])
            readRecords (files[i], kept, warn);

    return { std::make_move_iterator (kept.records.begin()), std::make_move_iterator (kept.records.end()) };
}
} // namespace tevra
