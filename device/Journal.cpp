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
// The length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length (const std::string& text, size_t i)
{
    const auto byte = [&] (size_t k) { return static_cast<unsigned char> (text[k]); };
    const auto lead = byte (i);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;

    if (length == 0 || i + length > text.size())
        return 0;

    for (size_t k = 1; k < length; ++k)
        if ((byte (i + k) & 0xC0) != 0x80)
            return 0;

    // Overlong forms, surrogates and code points past U+10FFFF.
    const auto second = byte (i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90)
        || (lead == 0xF4 && second > 0x8F))
        return 0;

    return length;
}

// A JSON string. Texts from the device (serial numbers) need not be UTF-8: a byte that is not
// part of a valid sequence becomes U+FFFD, so that the line stays JSON every reader takes.
void appendString (std::string& out, const std::string& text)
{
    out += '"';

    for (size_t i = 0; i < text.size();)
    {
        const auto ch = static_cast<unsigned char> (text[i]);
        const auto length = utf8Length (text, i);

        if (length == 0)
        {
            out += "\\ufffd";
            ++i;
            continue;
        }

        if (ch == '"' || ch == '\\')
        {
            out += '\\';
            out += static_cast<char> (ch);
        }
        else if (ch < 0x20 || ch == 0x7F)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04x", ch);
            out += escaped;
        }
        else
        {
            out.append (text, i, length);
        }

        i += length;
    }

    out += '"';
}

void appendMember (std::string& out, const char* key, const std::string& value, bool emptyIsNull)
{
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    if (emptyIsNull && value.empty())
        out += "null";
    else
        appendString (out, value);
}

void appendNumber (std::string& out, const char* key, const char* format, double value)
{
    char text[48];
    std::snprintf (text, sizeof (text), format, std::isfinite (value) ? value : 0.0);
    out += ",\"";
    out += key;
    out += "\":";
    out += text;
}

//==============================================================================
// A journal line is one flat object; its values are strings, numbers, true, false or null.
class LineParser
{
public:
    explicit LineParser (const std::string& t) : text (t) {}

    struct Value
    {
        enum class Kind { string, number, other } kind = Kind::other;
        std::string string;
        double number = 0;
    };

    bool parse (std::map<std::string, Value>& members)
    {
        if (! expect ('{'))
            return false;

        if (peek() == '}')
            return ++at, atEnd();

        for (;;)
        {
            std::string key;
            Value value;

            if (! parseString (key) || ! expect (':') || ! parseValue (value))
                return false;

            members[key] = std::move (value);

            if (peek() == '}')
                return ++at, atEnd();

            if (! expect (','))
                return false;
        }
    }

private:
    char peek()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
        return at < text.size() ? text[at] : '\0';
    }

    bool expect (char ch)
    {
        if (peek() != ch)
            return false;
        ++at;
        return true;
    }

    bool atEnd()
    {
        return peek() == '\0' && at == text.size();
    }

    bool literal (const char* word)
    {
        const auto length = std::strlen (word);
        if (text.compare (at, length, word) != 0)
            return false;
        at += length;
        return true;
    }

    bool parseValue (Value& value)
    {
        const char ch = peek();

        if (ch == '"')
        {
            value.kind = Value::Kind::string;
            return parseString (value.string);
        }

        if (ch == '-' || (ch >= '0' && ch <= '9'))
        {
            const char* begin = text.c_str() + at;
            char* end = nullptr;
            value.kind = Value::Kind::number;
            value.number = std::strtod (begin, &end);
            if (end == begin)
                return false;
            at += static_cast<size_t> (end - begin);
            return true;
        }

        return literal ("null") || literal ("true") || literal ("false");
    }

    static void appendUtf8 (std::string& out, uint32_t cp)
    {
        if (cp < 0x80)
            out += static_cast<char> (cp);
        else if (cp < 0x800)
        {
            out += static_cast<char> (0xC0 | (cp >> 6));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += static_cast<char> (0xE0 | (cp >> 12));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
        else
        {
            out += static_cast<char> (0xF0 | (cp >> 18));
            out += static_cast<char> (0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char> (0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (cp & 0x3F));
        }
    }

    bool hex4 (uint32_t& value)
    {
        if (at + 4 > text.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char ch = text[at++];
            const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<uint32_t> (digit);
        }
        return true;
    }

    bool parseString (std::string& out)
    {
        if (! expect ('"'))
            return false;

        while (at < text.size())
        {
            const char ch = text[at++];

            if (ch == '"')
                return true;

            if (static_cast<unsigned char> (ch) < 0x20)
                return false;

            if (ch != '\\')
            {
                out += ch;
                continue;
            }

            if (at >= text.size())
                return false;

            switch (const char escape = text[at++])
            {
                case '"': case '\\': case '/': out += escape; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                {
                    uint32_t cp = 0;
                    if (! hex4 (cp))
                        return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF)
                    {
                        uint32_t low = 0;
                        if (! literal ("\\u") || ! hex4 (low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    else if (cp >= 0xDC00 && cp <= 0xDFFF)
                    {
                        return false;
                    }
                    appendUtf8 (out, cp);
                    break;
                }
                default: return false;
            }
        }

        return false;
    }

    const std::string& text;
    size_t at = 0;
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
        case FailureCause::permission:
        case FailureCause::inUse: record.outcome = "refused"; break;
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

std::string journalLine (const JournalRecord& r)
{
    std::string line = "{";
    appendMember (line, "time", r.time, false);
    appendMember (line, "frontEnd", r.frontEnd, false);
    appendMember (line, "model", r.model, false);
    appendMember (line, "serial", r.serial, true);
    appendMember (line, "busPath", r.busPath, false);
    appendMember (line, "target", r.target, false);
    appendMember (line, "releaseBefore", r.releaseBefore, true);
    appendMember (line, "releaseAfter", r.releaseAfter, true);
    appendMember (line, "file", r.fileName, false);
    appendNumber (line, "size", "%.0f", static_cast<double> (r.size));
    appendMember (line, "sha256", r.sha256, false);
    appendMember (line, "source", r.catalogueVersion.empty() ? "local file" : "catalogue", false);
    appendMember (line, "catalogueVersion", r.catalogueVersion, true);
    appendMember (line, "outcome", r.outcome, false);
    appendMember (line, "cause", r.cause, false);
    appendMember (line, "detail", r.detail, false);
    appendNumber (line, "code", "%.0f", r.code);
    appendNumber (line, "seconds", "%.3f", r.seconds);
    line += "}\n";
    return line;
}

std::optional<JournalRecord> parseJournalLine (const std::string& line)
{
    std::map<std::string, LineParser::Value> members;
    if (! LineParser (line).parse (members))
        return std::nullopt;

    using Kind = LineParser::Value::Kind;
    const auto text = [&] (const char* key) -> std::string
    {
        auto found = members.find (key);
        return found != members.end() && found->second.kind == Kind::string ? found->second.string : std::string();
    };
    const auto number = [&] (const char* key) -> double
    {
        auto found = members.find (key);
        return found != members.end() && found->second.kind == Kind::number ? found->second.number : 0.0;
    };

    JournalRecord r;
    r.time = text ("time");
    r.frontEnd = text ("frontEnd");
    r.outcome = text ("outcome");

    // What every record of ours has; anything else is someone else's line.
    if (r.time.empty() || r.frontEnd.empty() || r.outcome.empty())
        return std::nullopt;

    r.model = text ("model");
    r.serial = text ("serial");
    r.busPath = text ("busPath");
    r.target = text ("target");
    r.releaseBefore = text ("releaseBefore");
    r.releaseAfter = text ("releaseAfter");
    r.fileName = text ("file");
    r.size = static_cast<uint64_t> (std::max (number ("size"), 0.0));
    r.sha256 = text ("sha256");
    r.catalogueVersion = text ("catalogueVersion");
    r.cause = text ("cause");
    r.detail = text ("detail");
    r.code = static_cast<int> (number ("code"));
    r.seconds = number ("seconds");
    return r;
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
