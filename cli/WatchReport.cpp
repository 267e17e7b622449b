/*
 * Turns each finished unit's result into one line of JSON and appends it to a file that stays open
 * for the object's lifetime. open has to succeed before append can write; the destructor closes
 * the descriptor. Failures come back as text, with an empty string meaning success.
 */
#include "WatchReport.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tevra::cli
{
std::string reportLineText (const ReportLine& line)
{
    // ordered_json: the members in the order a person reads them.
    const nlohmann::ordered_json value {
        { "time", line.time },
        { "port", line.port },
        { "model", line.model },
        { "serial", line.serial },
        { "releaseBefore", line.releaseBefore },
        { "releaseAfter", line.releaseAfter },
        { "file", line.file },
        { "sha256", line.sha256 },
        { "outcome", line.outcome },
        { "cause", line.cause },
        { "detail", line.detail },
        { "afterRestart", line.afterRestart },
        { "seconds", std::isfinite (line.seconds) ? std::round (line.seconds * 1000.0) / 1000.0 : 0.0 },
    };
    // Indent -1 keeps the object on one line, and newlines inside strings are escaped, so the
    // added one alone ends the record. The default error handler would throw on invalid UTF-8.
    return value.dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string WatchReport::open (const std::string& path)
{
    fd = ::open (path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    return fd >= 0 ? std::string() : std::strerror (errno);
}

WatchReport::~WatchReport()
{
    if (fd >= 0)
        ::close (fd);
}

std::string WatchReport::append (const ReportLine& line)
{
    const auto text = reportLineText (line);
    // The line is formatted before locking; the mutex covers the descriptor check, write and sync.
    const std::lock_guard<std::mutex> guard (lock);

    if (fd < 0)
        return "not open";

    // O_APPEND puts the whole line at the end in one write; a short write (a full disk) is said.
    const ssize_t written = ::write (fd, text.data(), text.size());
    if (written != static_cast<ssize_t> (text.size()))
        return written < 0 ? std::strerror (errno) : "short write";
    // On failure here the line has already been written, but may not have reached the disk.
    if (::fsync (fd) != 0)
        return std::strerror (errno);
    return {};
}
} // namespace tevra::cli
