/*
 * Keeps a tab-separated text store of fetched files and answers from it what a given SHA-256 was
 * fetched for. On the way in, recordFile turns a record into one escaped line and appends it under
 * an exclusive lock, moving a full store aside first. On the way back, fileRecordsOf reads the
 * tail of both store files, parses the lines that carry the hash and returns them newest first.
 * provenanceOf depends on that order when it picks a record. Lines that do not parse are passed
 * over, so a damaged line costs only itself.
 */
#include "FileRecords.h"

#include "FileLock.h"
#include "Journal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tevra
{
namespace
{
// Owns one descriptor and closes it at scope end; for a lock file that close also gives up the
// flock. Copying is deleted because two owners would close the same number twice. A negative fd is
// allowed and left alone.
struct Descriptor
{
    explicit Descriptor (int f) : fd (f) {}
    ~Descriptor() { if (fd >= 0) ::close (fd); }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    int fd;
};

// Reads errno, so it has to be called before another call can change it.
std::string problemOf (const std::string& path) { return path + ": " + std::strerror (errno); }

// Creates each leading part of the path in turn: "/home/u/x" tries "/home", "/home/u", then the
// whole path, once find returns npos. Parts that exist already are accepted.
bool makeFolders (const std::string& path)
{
    for (size_t slash = 1; slash != std::string::npos;)
    {
        slash = path.find ('/', slash + 1);
        const auto part = path.substr (0, slash);
        if (::mkdir (part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a directory.
    struct stat status {};
    return ::stat (path.c_str(), &status) == 0 && S_ISDIR (status.st_mode);
}

// Opens a store file without waiting and without following a link; -1 unless it is a regular file.
int openRegular (const std::string& path, int flags, mode_t mode = 0600)
{
    const int fd = ::open (path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    struct stat status {};
    if (fd >= 0 && (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode)))
    {
        ::close (fd);
        // Set after close, which may change errno itself, so that the caller's problemOf has a
        // reason to show.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// At most fileRecordsReadBytes of the store's end: its newest lines.
std::string readTail (const std::string& path)
{
    Descriptor file (openRegular (path, O_RDONLY));
    struct stat status {};
    if (file.fd < 0 || ::fstat (file.fd, &status) != 0)
        return {};

    const auto size = static_cast<uint64_t> (status.st_size);
    const auto from = size > fileRecordsReadBytes ? size - fileRecordsReadBytes : 0;
    std::string text (static_cast<size_t> (size - from), '\0');
    size_t have = 0;
    while (have < text.size())
    {
        const ssize_t n = ::pread (file.fd, text.data() + have, text.size() - have, static_cast<off_t> (from + have));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the size fstat gave; what was read up to there is kept.
        if (n <= 0)
            break;
        have += static_cast<size_t> (n);
    }
    text.resize (have);
    // A tail that starts inside a line starts at the next one.
    if (from > 0)
        text.erase (0, text.find ('\n') == std::string::npos ? text.size() : text.find ('\n') + 1);
    return text;
}

// Escapes control bytes, DEL and '%' itself, so a field can never hold a raw tab or newline and
// the line splits back unambiguously: a tab becomes "%09", "50%" becomes "50%25". Bytes from 0x80
// up pass unchanged, which leaves UTF-8 names readable.
void appendField (std::string& out, const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : text)
    {
        const auto byte = static_cast<unsigned char> (ch);
        if (byte < 0x20 || byte == '%' || byte == 0x7F)
            out += { '%', hex[byte >> 4], hex[byte & 15] };
        else
            out += ch;
    }
}

// Reverses appendField. On false, `into` may hold the part decoded so far.
bool decodeField (const std::string& text, std::string& into)
{
    into.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            into += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so i + 2 reaches the end and the
        // field is refused.
        if (i + 2 >= text.size() || ! std::isxdigit (static_cast<unsigned char> (text[i + 1]))
            || ! std::isxdigit (static_cast<unsigned char> (text[i + 2])))
            return false;
        const auto value = std::strtoul (text.substr (i + 1, 2).c_str(), nullptr, 16);
        into += static_cast<char> (value);
        i += 2;
    }
    return true;
}

bool isSha256 (const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of ("0123456789abcdef") == std::string::npos;
}
} // namespace

std::string fileRecordLine (const FileRecord& r)
{
    std::string line = "1";
    for (const auto* field : { &r.sha256, &r.time, &r.model, &r.target, &r.catalogueVersion, &r.origin, &r.fileName })
    {
        line += '\t';
        appendField (line, *field);
    }
    line += '\t' + std::to_string (r.size) + '\n';
    return line;
}

// Takes the line without its newline, which would fail the digit check on the last field. `into`
// changes only on success, since decoding goes into a local record.
bool parseFileRecordLine (const std::string& line, FileRecord& into)
{
    std::vector<std::string> fields;
    for (size_t start = 0;;)
    {
        const auto tab = line.find ('\t', start);
        fields.push_back (line.substr (start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }

    // Nine fields: the leading "1", seven texts and the size. At most 19 digits are taken because
    // any such number fits in 64 bits, so strtoull cannot overflow.
    if (fields.size() != 9 || fields[0] != "1" || fields[8].empty() || fields[8].size() > 19
        || fields[8].find_first_not_of ("0123456789") != std::string::npos)
        return false;

    FileRecord r;
    // Must keep the order in which fileRecordLine writes the fields.
    std::string* into_[] = { &r.sha256, &r.time, &r.model, &r.target, &r.catalogueVersion, &r.origin, &r.fileName };
    for (size_t i = 0; i < 7; ++i)
        if (! decodeField (fields[i + 1], *into_[i]))
            return false;
    if (! isSha256 (r.sha256))
        return false;
    r.size = std::strtoull (fields[8].c_str(), nullptr, 10);
    into = std::move (r);
    return true;
}

std::string recordFile (FileRecord record, const std::string& folder)
{
    if (folder.empty())
        return "no folder for the file records";
    if (record.time.empty())
        record.time = journalTimeNow();
    if (! makeFolders (folder))
        return problemOf (folder);

    const auto lockPath = folder + "/files.lock";
    // Another process that holds the lock for ever delays a download by fileRecordsLockWait at
    // most; the record is then left out.
    std::string problem;
    // Held until return, so the size check, the rename and the append are one step to other
    // writers. Without it two processes could both find the store full, and the second would move
    // the fresh file over the one just set aside.
    Descriptor lock (openLocked (lockPath, O_RDWR | O_CREAT, LOCK_EX, fileRecordsLockWait, problem));
    if (lock.fd < 0)
        return problem;

    const auto path = folder + "/" + fileRecordsName;
    struct stat status {};
    // The rename replaces an earlier ".1", so the oldest records are dropped here and the store
    // stays at two files.
    if (::lstat (path.c_str(), &status) == 0 && S_ISREG (status.st_mode)
        && static_cast<uint64_t> (status.st_size) >= fileRecordsRotateBytes)
        std::rename (path.c_str(), (path + ".1").c_str());

    Descriptor file (openRegular (path, O_WRONLY | O_APPEND | O_CREAT));
    if (file.fd < 0)
        return problemOf (path);

    const auto line = fileRecordLine (record);
    ssize_t n;
    // Repeats only when a signal came before anything was written; a short count is not continued
    // but reported below.
    do
        n = ::write (file.fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t> (line.size()))
        return problemOf (path);
    ::fsync (file.fd);
    return {};
}

std::vector<FileRecord> fileRecordsOf (const std::string& sha256, const std::string& folder)
{
    std::vector<FileRecord> found;
    if (folder.empty() || ! isSha256 (sha256))
        return found;

    // Appends are whole lines in one write: without the lock (held elsewhere too long) the
    // store is read all the same.
    std::string problem;
    // The shared lock lets readers run together but keeps a rename by recordFile from falling
    // between the reads of the two files.
    Descriptor lock (openLocked (folder + "/files.lock", O_RDONLY, LOCK_SH, fileRecordsLockWait, problem));

    const auto path = folder + "/" + fileRecordsName;
    // Older file first, and each match goes to the front: with A, B in ".1" and C in the current
    // file the result is C, B, A.
    for (const auto& name : { path + ".1", path })
    {
        const auto text = readTail (name);
        for (size_t start = 0; start < text.size();)
        {
            const auto end = text.find ('\n', start);
            if (end == std::string::npos)
                break;  // a line still being written
            FileRecord record;
            // The hash sits right after "1" and a tab, at offsets 2 to 65, so a line must be
            // longer than 66 characters. Comparing it in place spares parsing the lines of other
            // files.
            if (end - start > 66 && text.compare (start + 2, 64, sha256) == 0 && parseFileRecordLine (text.substr (start, end - start), record))
                found.insert (found.begin(), std::move (record));
            start = end + 1;
        }
    }
    return found;
}

// Expects the records newest first, as fileRecordsOf returns them. A match for model and target
// wins even when a newer record names another; only without one does the newest record stand for
// the rest.
Provenance provenanceOf (const std::vector<FileRecord>& records, const std::string& model, const std::string& target)
{
    Provenance provenance;
    for (const auto& record : records)
        if (record.model == model && record.target == target)
            return { Provenance::Kind::thisOne, record };

    if (! records.empty())
        provenance = { Provenance::Kind::other, records.front() };
    return provenance;
}
} // namespace tevra
