// The write journal on its own: what a line holds, lines that are not records, rotation, appends
// from several threads and processes at once, and a journal that cannot be written.

#include "Journal.h"
#include "TempFolderTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using tevra::JournalRecord;

class JournalTest : public TempFolderTest
{
protected:
    JournalTest() : TempFolderTest ("journal-test.", "/state/TevraProgrammer") {}

    static JournalRecord record (const std::string& serial, const std::string& outcome = "written")
    {
        JournalRecord r;
        r.time = "2026-03-02T10:15:30.123Z";
        r.frontEnd = "tevra-flash";
        r.model = "Plimo";
        r.serial = serial;
        r.busPath = "1-2";
        r.target = "firmware";
        r.fileName = "image.bin";
        r.size = 4096;
        r.sha256 = std::string (64, 'a');
        r.outcome = outcome;
        return r;
    }

    // The journal's records, and the warnings its reading gave.
    std::vector<JournalRecord> read (std::vector<std::string>* warnings = nullptr) const
    {
        return tevra::readJournal ([warnings] (tevra::LogChannel channel, const std::string& line)
        {
            EXPECT_EQ (channel, tevra::LogChannel::error);
            if (warnings != nullptr)
                warnings->push_back (line);
        }, folder);
    }

    std::string journalText (const std::string& name = tevra::journalFileName) const
    {
        std::ifstream in (folder + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

};

TEST_F (JournalTest, ARecordComesBackAsItWasWritten)
{
    auto r = record (std::string ("odd \"serial\\ \x01\x7f ") + "\xe5\x9b\xba\xe4\xbb\xb6");
    r.releaseBefore = "0.1.0.2";
    r.catalogueVersion = "2.1";
    r.outcome = "failed";
    r.cause = "unplugged";
    r.detail = "block 12: LIBUSB_ERROR_NO_DEVICE";
    r.code = -4;
    r.seconds = 12.5;
    r.size = 268435456;

    const auto line = tevra::journalLine (r);
    EXPECT_EQ (line.find ('\n'), line.size() - 1) << "one line";
    const auto back = tevra::parseJournalLine (line.substr (0, line.size() - 1));
    ASSERT_TRUE (back.has_value()) << line;
    EXPECT_EQ (back->time, r.time);
    EXPECT_EQ (back->serial, r.serial);
    EXPECT_EQ (back->releaseBefore, r.releaseBefore);
    EXPECT_EQ (back->releaseAfter, "");
    EXPECT_EQ (back->catalogueVersion, "2.1");
    EXPECT_EQ (back->cause, r.cause);
    EXPECT_EQ (back->detail, r.detail);
    EXPECT_EQ (back->code, -4);
    EXPECT_EQ (back->size, r.size);
    EXPECT_DOUBLE_EQ (back->seconds, 12.5);
    EXPECT_NE (line.find ("\"source\":\"catalogue\""), std::string::npos) << line;

    // Bytes that are not UTF-8 become U+FFFD, so that the line stays JSON for every reader.
    const auto invalid = tevra::parseJournalLine (tevra::journalLine (record ("A\xff" "B")));
    ASSERT_TRUE (invalid.has_value());
    EXPECT_EQ (invalid->serial, "A\xef\xbf\xbd" "B");
}

// A line torn by a crash and a line of someone else's are skipped with a warning each; the
// records around them are read, and an append after a torn line starts a line of its own.
TEST_F (JournalTest, LinesThatAreNotRecordsAreSkippedWithAWarning)
{
    ASSERT_EQ (tevra::appendToJournal (record ("FIRST"), folder), "");
    {
        std::ofstream out (folder + "/" + tevra::journalFileName, std::ios::app | std::ios::binary);
        out << "{\"note\": \"someone else's\"}\n" << "not json at all\n" << "{\"time\":\"2026-03-02T10:15";
    }

    std::vector<std::string> warnings;
    auto records = read (&warnings);
    ASSERT_EQ (records.size(), 1u);
    EXPECT_EQ (records[0].serial, "FIRST");
    ASSERT_EQ (warnings.size(), 3u);
    EXPECT_NE (warnings[0].find ("line 2"), std::string::npos) << warnings[0];
    EXPECT_NE (warnings[2].find ("torn"), std::string::npos) << warnings[2];

    ASSERT_EQ (tevra::appendToJournal (record ("AFTER"), folder), "");
    warnings.clear();
    records = read (&warnings);
    ASSERT_EQ (records.size(), 2u);
    EXPECT_EQ (records[1].serial, "AFTER");
    EXPECT_EQ (warnings.size(), 3u);
}

// Past the size the journal becomes writes.jsonl.1 (one older file kept); reading takes both,
// oldest first.
TEST_F (JournalTest, RotatesPastItsSizeAndKeepsOneOlderFile)
{
    const auto lineSize = tevra::journalLine (record ("S00")).size();
    const uint64_t limit = lineSize * 3;  // three records a file

    for (int i = 0; i < 8; ++i)
        ASSERT_EQ (tevra::appendToJournal (record ("S0" + std::to_string (i)), folder, limit), "");

    const auto records = read();
    std::vector<std::string> serials;
    for (auto& r : records)
        serials.push_back (r.serial);
    EXPECT_EQ (serials, (std::vector<std::string> { "S03", "S04", "S05", "S06", "S07" }));
    EXPECT_LE (journalText().size(), limit);
    EXPECT_LE (journalText (std::string (tevra::journalFileName) + ".1").size(), limit);

    struct stat status {};
    ASSERT_EQ (stat ((folder + "/" + tevra::journalFileName).c_str(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0600u);
    ASSERT_EQ (stat (folder.c_str(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0700u);
}

// Threads of two processes append at once, across rotations: every line on disk is a whole
// record, and without a rotation none is lost.
TEST_F (JournalTest, ConcurrentAppendsNeverMix)
{
    for (const uint64_t limit : { tevra::journalRotateBytes, uint64_t (8192) })
    {
        SCOPED_TRACE (limit);
        const auto command = "rm -rf '" + folder + "'";
        ASSERT_EQ (std::system (command.c_str()), 0);

        constexpr int threads = 4, each = 50;
        const auto appendMany = [&] (const std::string& who)
        {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back ([&, t]
                {
                    for (int i = 0; i < each; ++i)
                        EXPECT_EQ (tevra::appendToJournal (record (who + std::to_string (t) + "-" + std::to_string (i)), folder, limit), "");
                });
            for (auto& worker : workers)
                worker.join();
        };

        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            appendMany ("child");
            _exit (testing::Test::HasFailure() ? 1 : 0);
        }
        appendMany ("parent");
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

        std::vector<std::string> warnings;
        const auto records = read (&warnings);
        EXPECT_TRUE (warnings.empty()) << warnings.front();
        if (limit == tevra::journalRotateBytes)
        {
            EXPECT_EQ (records.size(), size_t (2 * threads * each));
        }
        else
        {
            EXPECT_GT (records.size(), 0u);
        }
    }
}

// A journal that cannot be written says why; a symbolic link in its place is not followed.
TEST_F (JournalTest, AJournalThatCannotBeWrittenSaysWhy)
{
    ASSERT_EQ (mkdir ((base + "/state").c_str(), 0700), 0);
    {
        std::ofstream blocker (folder);  // a file where the folder would be
    }
    const auto refused = tevra::appendToJournal (record ("X"), folder);
    EXPECT_NE (refused.find (folder), std::string::npos) << refused;
    EXPECT_TRUE (read().empty());

    ASSERT_EQ (unlink (folder.c_str()), 0);
    ASSERT_EQ (mkdir (folder.c_str(), 0700), 0);
    const auto elsewhere = base + "/elsewhere.jsonl";
    ASSERT_EQ (symlink (elsewhere.c_str(), (folder + "/" + tevra::journalFileName).c_str()), 0);
    const auto linked = tevra::appendToJournal (record ("X"), folder);
    EXPECT_NE (linked.find (tevra::journalFileName), std::string::npos) << linked;
    EXPECT_NE (access (elsewhere.c_str(), F_OK), 0) << "the link was followed";
}

TEST (JournalFolder, FromXdgStateHomeOrHome)
{
    const char* savedState = std::getenv ("XDG_STATE_HOME");
    const char* savedHome = std::getenv ("HOME");
    const std::string state = savedState != nullptr ? savedState : "", home = savedHome != nullptr ? savedHome : "";

    const struct Case
    {
        const char* state;  // null: unset
        const char* expected;
    } cases[] = {
        { "/var/state", "/var/state/TevraProgrammer" },
        { "relative/state", "/home/someone/.local/state/TevraProgrammer" },  // not absolute: ignored
        { nullptr, "/home/someone/.local/state/TevraProgrammer" },
    };

    setenv ("HOME", "/home/someone", 1);
    for (auto& c : cases)
    {
        if (c.state != nullptr)
            setenv ("XDG_STATE_HOME", c.state, 1);
        else
            unsetenv ("XDG_STATE_HOME");
        EXPECT_EQ (tevra::journalFolder(), c.expected) << (c.state != nullptr ? c.state : "unset");
    }

    savedHome != nullptr ? setenv ("HOME", home.c_str(), 1) : unsetenv ("HOME");
    savedState != nullptr ? setenv ("XDG_STATE_HOME", state.c_str(), 1) : unsetenv ("XDG_STATE_HOME");
}
} // namespace

namespace
{
// The journal's lock held by someone else than the code under test: another open file
// description of this process, or another process, until it goes.
class LockHolder
{
public:
    enum class Who { description, process };

    LockHolder (const std::string& path, int operation, Who who)
    {
        if (who == Who::description)
        {
            fd = open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_GE (fd, 0) << path;
            EXPECT_EQ (flock (fd, operation), 0);
            return;
        }

        int held[2], release[2];
        EXPECT_EQ (pipe2 (held, O_CLOEXEC), 0);
        EXPECT_EQ (pipe2 (release, O_CLOEXEC), 0);
        child = fork();
        if (child == 0)
        {
            close (release[1]);
            close (held[0]);
            const int lock = open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const bool ok = lock >= 0 && flock (lock, operation) == 0;
            const char said = ok ? 'y' : 'n';
            (void) ! write (held[1], &said, 1);
            char ignored;
            (void) ! read (release[0], &ignored, 1);  // until the test closes its end
            _exit (0);
        }
        close (held[1]);
        close (release[0]);
        releaseFd = release[1];
        char said = 0;
        EXPECT_EQ (read (held[0], &said, 1), 1);
        EXPECT_EQ (said, 'y');
        close (held[0]);
    }

    ~LockHolder()
    {
        if (fd >= 0)
            close (fd);
        if (child > 0)
        {
            close (releaseFd);
            int status = 0;
            EXPECT_EQ (waitpid (child, &status, 0), child);
        }
    }

private:
    int fd = -1, releaseFd = -1;
    pid_t child = -1;
};

std::vector<std::string> serialsOf (const std::vector<JournalRecord>& records)
{
    std::vector<std::string> serials;
    for (auto& r : records)
        serials.push_back (r.serial);
    return serials;
}

bool contains (const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of (lines.begin(), lines.end(), [&] (const std::string& line) { return line.find (text) != std::string::npos; });
}
} // namespace

// Whoever holds the lock, and for however long, an append waits for it only so long, then gives
// up its record and says why; a reader reads without it. Once the lock is free, appends go on.
TEST_F (JournalTest, ALockHeldElsewhereCostsARecordNeverAWait)
{
    using Who = LockHolder::Who;
    const auto lockPath = folder + "/writes.lock";

    for (const auto who : { Who::description, Who::process })
        for (const int operation : { LOCK_EX, LOCK_SH })
        {
            SCOPED_TRACE ((who == Who::process ? "another process, " : "another description, ")
                          + std::string (operation == LOCK_EX ? "exclusive" : "shared"));
            const auto command = "rm -rf '" + folder + "'";
            ASSERT_EQ (std::system (command.c_str()), 0);
            ASSERT_EQ (tevra::appendToJournal (record ("BEFORE"), folder), "");

            std::vector<std::string> warnings;
            {
                const LockHolder holder (lockPath, operation, who);
                const auto problem = tevra::appendToJournal (record ("HELD"), folder, tevra::journalRotateBytes,
                                                             std::chrono::milliseconds (200));
                EXPECT_EQ (problem, lockPath + ": held by another program for more than 0.2 s");

                const auto records = tevra::readJournal ([&] (tevra::LogChannel, const std::string& line)
                                                         { warnings.push_back (line); },
                                                         folder, tevra::journalNewestRecords, {}, std::chrono::milliseconds (200));
                EXPECT_EQ (serialsOf (records), std::vector<std::string> { "BEFORE" });
            }
            // A shared lock elsewhere does not keep a reader out.
            EXPECT_EQ (contains (warnings, "read without it"), operation == LOCK_EX);

            ASSERT_EQ (tevra::appendToJournal (record ("AFTER"), folder), "");
            EXPECT_EQ (serialsOf (read()), (std::vector<std::string> { "BEFORE", "AFTER" }));
        }
}

// A FIFO, a link to a device or another file that is not a regular file in the place of one of
// the journal's files is skipped with a warning, never opened for reading or waited for.
TEST_F (JournalTest, WhatIsNotARegularFileIsSkipped)
{
    const struct Case
    {
        const char* name;          // which of the journal's files
        bool fifo;                 // else a symbolic link to /dev/zero
        bool appends;              // an append still works
        std::string readWarning;
    } cases[] = {
        { "writes.jsonl.1", true, true, "writes.jsonl.1: not a regular file; skipped" },
        { "writes.jsonl.1", false, true, "writes.jsonl.1: not a regular file; skipped" },
        { "writes.jsonl", true, false, "writes.jsonl: not a regular file; skipped" },
        { "writes.lock", true, false, "writes.lock: not a regular file; read without it" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.name) + (c.fifo ? " FIFO" : " link to /dev/zero"));
        const auto command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
        ASSERT_EQ (std::system (command.c_str()), 0);
        {
            std::ofstream journal (folder + "/" + tevra::journalFileName, std::ios::binary);
            journal << tevra::journalLine (record ("EARLIER"));
        }
        std::ofstream (folder + "/writes.lock").flush();
        const auto path = folder + "/" + c.name;
        unlink (path.c_str());
        ASSERT_EQ (c.fifo ? mkfifo (path.c_str(), 0600) : symlink ("/dev/zero", path.c_str()), 0);

        const auto problem = tevra::appendToJournal (record ("NEW"), folder);
        if (c.appends)
            EXPECT_EQ (problem, "");
        else
            EXPECT_EQ (problem, path + ": not a regular file");

        std::vector<std::string> warnings;
        const auto records = read (&warnings);
        EXPECT_TRUE (contains (warnings, c.readWarning)) << (warnings.empty() ? "no warning" : warnings.front());
        const std::vector<std::string> expected = c.appends ? std::vector<std::string> { "EARLIER", "NEW" }
                                                : std::string (c.name) == "writes.jsonl" ? std::vector<std::string> {}
                                                                                         : std::vector<std::string> { "EARLIER" };
        EXPECT_EQ (serialsOf (records), expected);
    }
}

// A number of any size may stand in a line: one that is out of its field's range or not whole
// leaves the field out (0), an object of reply statuses with one such part is left out whole,
// and what is not a JSON number makes the line someone else's.
TEST_F (JournalTest, NumbersOutOfRangeNeverBecomeIntegers)
{
    const std::string head = R"({"time":"2026-03-02T10:15:30.123Z","frontEnd":"tevra-flash","outcome":"written",)";
    const struct Case
    {
        std::string members;
        uint64_t size;
        int code;
        double seconds;
        uint16_t replyValue;  // 0: no reply statuses
    } cases[] = {
        { R"("size":268435456,"code":-4,"seconds":12.5)", 268435456, -4, 12.5, 0 },
        { R"("size":1e300,"code":1e300,"seconds":1e300)", 0, 0, 1e300, 0 },
        { R"("size":-1e300,"code":-1e300,"seconds":-1)", 0, 0, 0, 0 },
        { R"("size":1e999,"code":-1e999,"seconds":1e999)", 0, 0, 0, 0 },
        { R"("size":4096.5,"code":2147483648,"seconds":0)", 0, 0, 0, 0 },
        { R"("size":1e17,"code":-2147483648,"seconds":0)", 0, INT_MIN, 0, 0 },
        { R"("size":-1,"code":2147483647,"seconds":0)", 0, INT_MAX, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":12,"of":16,"commands":0})", 0, 0, 0, 3 },
        { R"("replyStatus":{"value":1e300,"pages":12,"of":16,"commands":0})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":65536,"pages":12,"of":16,"commands":0})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":1e300,"of":16,"commands":0})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":17,"of":16,"commands":0})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":1.5,"of":16,"commands":0})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":1,"of":16,"commands":1e10})", 0, 0, 0, 0 },
        { R"("replyStatus":{"value":3,"pages":1,"of":16})", 0, 0, 0, 0 },
        { R"("replyStatus":3)", 0, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        const auto line = head + c.members + "}";
        const auto parsed = tevra::parseJournalLine (line);
        ASSERT_TRUE (parsed.has_value()) << line;
        EXPECT_EQ (parsed->size, c.size) << line;
        EXPECT_EQ (parsed->code, c.code) << line;
        EXPECT_EQ (parsed->seconds, c.seconds) << line;
        EXPECT_EQ (parsed->replyStatus.value, c.replyValue) << line;
        if (c.replyValue != 0)
        {
            EXPECT_EQ (parsed->replyStatus.pages, 12u);
            EXPECT_EQ (parsed->replyStatus.of, 16u);
        }
    }

    for (const std::string members : { R"("size":0x10)", R"("code":-inf)", R"("size":nan)", R"("size":1.)",
                                       R"("size":.5)", R"("size":1e)", R"("replyStatus":{"a":{"b":1}})" })
        EXPECT_FALSE (tevra::parseJournalLine (head + members + "}").has_value()) << members;
}

TEST_F (JournalTest, ReplyStatusesComeBackAsTheyWereWritten)
{
    auto r = record ("STATUS");
    const auto plain = tevra::journalLine (r);
    EXPECT_EQ (plain.find ("replyStatus"), std::string::npos) << plain;

    r.replyStatus = { 0x0003, 12, 16, 2 };
    const auto line = tevra::journalLine (r);
    EXPECT_NE (line.find (R"("replyStatus":{"value":3,"pages":12,"of":16,"commands":2})"), std::string::npos) << line;
    const auto back = tevra::parseJournalLine (line.substr (0, line.size() - 1));
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ (back->replyStatus.value, 0x0003);
    EXPECT_EQ (back->replyStatus.pages, 12u);
    EXPECT_EQ (back->replyStatus.of, 16u);
    EXPECT_EQ (back->replyStatus.commands, 2u);

    tevra::WriteFailure written;
    written.replyStatus = r.replyStatus;
    JournalRecord ended;
    tevra::setOutcome (ended, written);
    EXPECT_EQ (ended.outcome, "written");
    EXPECT_EQ (ended.replyStatus.pages, 12u);
}

// However many records the files hold, reading keeps only the newest wanted ones (oldest
// first); a line past the longest a record of ours can be is skipped with a warning.
TEST_F (JournalTest, ReadingKeepsOnlyTheNewestRecords)
{
    ASSERT_EQ (tevra::appendToJournal (record ("FIRST"), folder), "");
    const size_t total = tevra::journalNewestRecords * 2 + 500;
    {
        std::ofstream older (folder + "/" + tevra::journalFileName + ".1", std::ios::binary);
        std::ofstream current (folder + "/" + tevra::journalFileName, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < total; ++i)
        {
            (i < 5000 ? older : current) << tevra::journalLine (record ("S" + std::to_string (i)));
            if (i == 7000)
                current << "{\"time\":\"" << std::string (tevra::journalLongestLine, 'x') << "\"}\n";
        }
    }

    std::vector<std::string> warnings;
    const auto newest = read (&warnings);
    ASSERT_EQ (newest.size(), tevra::journalNewestRecords);
    EXPECT_EQ (newest.front().serial, "S" + std::to_string (total - tevra::journalNewestRecords));
    EXPECT_EQ (newest.back().serial, "S" + std::to_string (total - 1));
    ASSERT_EQ (warnings.size(), 1u);
    EXPECT_NE (warnings[0].find ("line 2002: longer than 65536 bytes; skipped"), std::string::npos) << warnings[0];

    // Across both files, oldest first, only those wanted.
    const auto everyThousandth = tevra::readJournal ([] (tevra::LogChannel, const std::string&) {}, folder, 30,
                                                     [] (const JournalRecord& r) { return std::stoul (r.serial.substr (1)) % 1000 == 0; });
    std::vector<std::string> expected;
    for (size_t i = 0; i < total; i += 1000)
        expected.push_back ("S" + std::to_string (i));
    EXPECT_EQ (serialsOf (everyThousandth), expected);

    const auto lastTwo = tevra::readJournal ([] (tevra::LogChannel, const std::string&) {}, folder, 2,
                                             [] (const JournalRecord& r) { return std::stoul (r.serial.substr (1)) % 1000 == 0; });
    EXPECT_EQ (serialsOf (lastTwo), (std::vector<std::string> { "S19000", "S20000" }));
}
