// The write journal on its own: what a line holds, lines that are not records, rotation, appends
// from several threads and processes at once, and a journal that cannot be written.

#include "Journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using tevra::JournalRecord;

class JournalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/journal-test.XXXXXX";
        ASSERT_NE (mkdtemp (pattern), nullptr);
        base = pattern;
        folder = base + "/state/TevraProgrammer";
    }

    void TearDown() override
    {
        const auto command = "rm -rf '" + base + "'";
        EXPECT_EQ (std::system (command.c_str()), 0);
    }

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

    std::string base, folder;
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
