// The --report file of tevra-flash watch: one JSON object a unit (JSON Lines), appended and synced
// to the disk as soon as the unit has its outcome, so that a bench log survives a power cut up to
// its last unit. The journal stays the record of every write; this is the bench's own list.
//
//   {"time": "2027-01-02T17:40:12.345Z", "port": "1-3", "model": "Tarvo Pro",
//    "serial": "TP1AA5000019", "releaseBefore": "0.1.0.2", "releaseAfter": "0.1.0.3",
//    "file": "image.bin", "sha256": "...", "outcome": "written", "cause": "", "detail": "",
//    "afterRestart": "new-release", "seconds": 38.412}
//
// outcome is "written", "failed", "refused", "stopped" or "already-written" (left alone); cause is
// the write's stable cause ("unplugged", "device-status", ...), empty when written.
#pragma once

#include <mutex>
#include <string>

namespace tevra::cli
{
struct ReportLine
{
    std::string time, port, model, serial, releaseBefore, releaseAfter, file, sha256;
    std::string outcome, cause, detail, afterRestart;
    double seconds = 0;
};

// The line as it is written, with its newline. Text that is not UTF-8 is replaced (U+FFFD).
std::string reportLineText (const ReportLine& line);

class WatchReport
{
public:
    // Opens (creates, 0644) path for appending; empty when it is open, else why not.
    std::string open (const std::string& path);
    ~WatchReport();

    bool isOpen() const noexcept { return fd >= 0; }

    // One write() of the whole line, then fsync; empty when it is on the disk, else why not. Any
    // thread.
    std::string append (const ReportLine& line);

private:
    std::mutex lock;
    int fd = -1;
};
} // namespace tevra::cli
