// A lock file of ours (the journal's, the file records'), taken within a bounded wait: another
// program may hold it as long as it likes, and a write must never wait for that.
#pragma once

#include <chrono>
#include <string>

namespace tevra
{
// The lock file opened (flags: O_RDONLY, or O_RDWR | O_CREAT; never through a link, never
// blocking on something that is not a regular file) and locked (LOCK_SH or LOCK_EX) within
// `limit`: its descriptor, for the caller to close. -1 with the reason in `problem`; `problem`
// stays empty when there is no lock file to open for reading.
int openLocked (const std::string& path, int flags, int operation, std::chrono::milliseconds limit, std::string& problem);
} // namespace tevra
