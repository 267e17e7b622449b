// The store of what each downloaded file is: its lines, the answer for a write, and the rules of
// the journal's folder (no link followed, nothing but regular files read, bounded waits and reads).
#include "FileRecords.h"
#include "TempFolderTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace tevra;

// Repeats one character 64 times, the length of a SHA-256 in hex. The digit must be a hex digit,
// since the parser turns down a hash that is not.
std::string sha (char digit) { return std::string (64, digit); }

// Leaves `time` empty on purpose, so that a test can see the store fill it in.
FileRecord record (char digit, const std::string& model, const std::string& target, const std::string& version)
{
    FileRecord r;
    r.sha256 = sha (digit);
    r.model = model;
    r.target = target;
    r.catalogueVersion = version;
    r.origin = "fetch";
    r.fileName = "/tmp/" + model + ".bin";
    r.size = 1234;
    return r;
}

class FileRecordsTest : public TempFolderTest
{
protected:
    FileRecordsTest() : TempFolderTest ("tevra-file-records-", "/state/TevraProgrammer") {}
};
} // namespace

TEST (FileRecordLine, AnyTextGoesThereAndBack)
{
    // The tab separates fields and the newline ends a line, so both must be escaped. `%41` is
    // there because, with its percent sign left bare, it would come back as `A`.
    auto r = record ('a', "Plimo", "firmware", "2.1\t\n%41\x1b]0;X\a");
    r.time = "2027-01-02T14:10:30.123Z";
    r.fileName = u8"/tmp/固件 file\r.bin";

    const auto line = fileRecordLine (r);
    // The first newline found is also the last character, so the whole record stays on one line.
    EXPECT_EQ (line.find ('\n'), line.size() - 1);
    EXPECT_EQ (line.find ('\x1b'), std::string::npos);

    FileRecord back;
    // The parser takes the line without its newline, hence the cut.
    ASSERT_TRUE (parseFileRecordLine (line.substr (0, line.size() - 1), back));
    EXPECT_EQ (back.sha256, r.sha256);
    EXPECT_EQ (back.time, r.time);
    EXPECT_EQ (back.model, r.model);
    EXPECT_EQ (back.target, r.target);
    EXPECT_EQ (back.catalogueVersion, r.catalogueVersion);
    EXPECT_EQ (back.origin, r.origin);
    EXPECT_EQ (back.fileName, r.fileName);
    EXPECT_EQ (back.size, r.size);

    // In turn: nothing at all, too few fields, another first field, a hash that is not hex, an
    // escape cut short (`%4`), and a size no integer field can hold.
    for (const char* bad : { "", "1\tshort", "2\taaaa", "1\tnothex\tt\tm\tt\tv\to\tf\t1",
                             "1\taaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\tt\tm\tt\tv\to\tf%4\t1",
                             "1\taaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\tt\tm\tt\tv\to\tf\t1e300" })
        EXPECT_FALSE (parseFileRecordLine (bad, back)) << bad;
}

TEST_F (FileRecordsTest, AFileIsKnownForWhatItWasFetched)
{
    ASSERT_EQ (recordFile (record ('a', "Plimo", "firmware", "2.1"), folder), "");
    ASSERT_EQ (recordFile (record ('b', "Tarvo Pro", "soundbank", "22"), folder), "");
    ASSERT_EQ (recordFile (record ('a', "Plimo", "firmware", "2.1"), folder), "");  // fetched again
    ASSERT_EQ (recordFile (record ('c', "Plimo", "soundbank", "3"), folder), "");
    ASSERT_EQ (recordFile (record ('c', "Tarvo Pro", "soundbank", "3"), folder), "");  // the same bytes for both

    // Fetching the same file again adds a second record; equal ones are not merged.
    EXPECT_EQ (fileRecordsOf (sha ('a'), folder).size(), 2u);
    EXPECT_FALSE (fileRecordsOf (sha ('a'), folder)[0].time.empty());

    struct Case
    {
        char digit;
        const char* model;
        const char* target;
        Provenance::Kind kind;
        // The model in the record that the answer rests on, empty when there is none.
        const char* knownModel;
    };
    // A match anywhere among the records wins over the others: `c` was recorded last for the
    // "Tarvo Pro" and is still thisOne for the "Plimo". A differing target alone is enough for
    // other.
    const Case cases[] = {
        { 'a', "Plimo", "firmware", Provenance::Kind::thisOne, "Plimo" },
        { 'a', "Tarvo Pro", "firmware", Provenance::Kind::other, "Plimo" },
        { 'a', "Plimo", "soundbank", Provenance::Kind::other, "Plimo" },
        { 'b', "Plimo", "soundbank", Provenance::Kind::other, "Tarvo Pro" },
        { 'c', "Plimo", "soundbank", Provenance::Kind::thisOne, "Plimo" },
        { 'c', "Tarvo Pro", "soundbank", Provenance::Kind::thisOne, "Tarvo Pro" },
        { 'd', "Plimo", "firmware", Provenance::Kind::unknown, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (1, c.digit) + " " + c.model + " " + c.target);
        const auto provenance = provenanceOf (fileRecordsOf (sha (c.digit), folder), c.model, c.target);
        EXPECT_EQ (provenance.kind, c.kind);
        EXPECT_EQ (provenance.record.model, c.knownModel);
    }
}

TEST_F (FileRecordsTest, NothingButTheStoresOwnRegularFilesIsOpened)
{
    ASSERT_EQ (recordFile (record ('a', "Plimo", "firmware", "2.1"), folder), "");
    const auto store = folder + "/" + fileRecordsName;
    const auto victim = base + "/victim";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // link is made.
    std::ofstream (victim) << "untouched";

    // A link in the store's place is neither written through nor read.
    ASSERT_EQ (rename (store.c_str(), (base + "/moved").c_str()), 0);
    ASSERT_EQ (symlink (victim.c_str(), store.c_str()), 0);
    EXPECT_NE (recordFile (record ('b', "Plimo", "firmware", "2.2"), folder), "");
    EXPECT_TRUE (fileRecordsOf (sha ('b'), folder).empty());
    // Catches an append as well as a truncation through the link.
    std::ifstream in (victim);
    EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), "untouched");

    // A FIFO in the rotated file's place is not read (and not waited on).
    ASSERT_EQ (unlink (store.c_str()), 0);
    ASSERT_EQ (rename ((base + "/moved").c_str(), store.c_str()), 0);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ (mkfifo ((store + ".1").c_str(), 0600), 0);
    EXPECT_EQ (fileRecordsOf (sha ('a'), folder).size(), 1u);
}

TEST_F (FileRecordsTest, AHeldLockDelaysARecordOnlyBoundedly)
{
    ASSERT_EQ (recordFile (record ('a', "Plimo", "firmware", "2.1"), folder), "");
    // Opened without O_CREAT: the record above must already have made the lock file. A flock
    // belongs to the open file description, so this one shuts out recordFile even within the same
    // process.
    const int lock = open ((folder + "/files.lock").c_str(), O_RDWR);
    ASSERT_GE (lock, 0);
    ASSERT_EQ (flock (lock, LOCK_EX), 0);

    // Another process holding the lock for ever: the record is left out, and said so.
    EXPECT_NE (recordFile (record ('b', "Plimo", "firmware", "2.2"), folder), "");
    // Reading goes on without it.
    EXPECT_EQ (fileRecordsOf (sha ('a'), folder).size(), 1u);
    close (lock);
}

TEST_F (FileRecordsTest, TheStoreRotatesAndItsReadingIsBounded)
{
    // Enough records to pass the rotation size several times over; long ones, so that they are few.
    const auto large = [] (char digit, size_t i)
    {
        auto r = record (digit, "Plimo", "firmware", std::to_string (i));
        r.fileName = std::string (4000, 'n');
        return r;
    };
    // Turns the byte limit into a number of records. With a limit of 41000 and lines of 4100, say,
    // count is 30.
    const auto one = fileRecordLine (large ('e', 1000)).size();
    const size_t count = 3 * fileRecordsRotateBytes / one;
    // Only the last record has the hash `f`, so the newest can be looked up by itself.
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ (recordFile (large (i == count - 1 ? 'f' : 'e', i), folder), "");

    struct stat status {};
    ASSERT_EQ (stat ((folder + "/" + fileRecordsName).c_str(), &status), 0);
    // The file may pass the limit by the record that crosses it, but no further.
    EXPECT_LE (static_cast<uint64_t> (status.st_size), fileRecordsRotateBytes + one);
    ASSERT_EQ (stat ((folder + "/" + fileRecordsName + ".1").c_str(), &status), 0);

    const auto newest = fileRecordsOf (sha ('f'), folder);
    ASSERT_EQ (newest.size(), 1u);
    EXPECT_EQ (newest[0].catalogueVersion, std::to_string (count - 1));
    // Two files' worth, plus one crossing record for each. With the numbers above that is 22 of
    // the 29 written, so older records must have gone.
    EXPECT_LE (fileRecordsOf (sha ('e'), folder).size(), 2 * fileRecordsRotateBytes / one + 2);
}
