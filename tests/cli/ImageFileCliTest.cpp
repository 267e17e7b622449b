// The image a write takes, through the real tevra-flash: read whole within what the target can
// take, fetched files written through a new file of their own, and a local file told apart by
// what the catalogue downloads recorded it to be.

#include "CliFixture.h"

#include <dirent.h>
#include <sys/stat.h>

namespace
{
std::string slurp (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

size_t filesIn (const std::string& folder)
{
    size_t n = 0;
    if (auto* dir = opendir (folder.c_str()))
    {
        while (auto* entry = readdir (dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir (dir);
    }
    return n;
}
} // namespace

// A range table that claims 8 GiB never makes the program hold that much: an endless source is
// read up to what an image may be and refused with the size message, not an exception.
TEST_F (CliTest, AnEndlessFileIntoAHugeRangeIsRefusedBySize)
{
    vusb::PlimoConfig huge;
    huge.ranges = { { "firmware", 0x0000, 0xFFFF, 1 }, { "sound", 0xFFFF, 0xFFFF, 2 } };
    auto& plimo = addPlimo (huge);

    const auto run = flash ({ "write", "--yes", "/dev/zero" });
    EXPECT_EQ (run.exitCode, 5) << describe (run);
    EXPECT_NE (run.err.find ("The image (more than 268435456 bytes) does not fit the target (268435456 bytes); nothing written."),
               std::string::npos)
        << describe (run);
    EXPECT_EQ (run.err.find ("bad_alloc"), std::string::npos) << describe (run);
    EXPECT_EQ (plimo.flashBytesWritten(), 0u);
}

// fetch -o: a link planted where a temporary file might go is never followed or replaced, and no
// temporary file is left behind.
TEST_F (CliTest, FetchNeverWritesThroughALinkBesideItsOutput)
{
    const auto served = randomBytes (30000, 41);
    startServer ({ { "KR5T", served } });

    const auto folder = scratchDir() + "/out";
    mkdir (folder.c_str(), 0755);
    const auto victim = scratchDir() + "/victim";
    writeFile (victim, { 'k', 'e', 'e', 'p' });
    const auto out = folder + "/out.bin";
    ASSERT_EQ (symlink (victim.c_str(), (out + ".part").c_str()), 0);
    ASSERT_EQ (symlink ((scratchDir() + "/nowhere").c_str(), (out + ".tmp").c_str()), 0);

    const auto run = flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", out });
    ASSERT_EQ (run.exitCode, 0) << describe (run);
    EXPECT_EQ (readFile (out), served);
    EXPECT_EQ (slurp (victim), "keep");
    struct stat status {};
    ASSERT_EQ (lstat ((out + ".part").c_str(), &status), 0);
    EXPECT_TRUE (S_ISLNK (status.st_mode));
    EXPECT_EQ (filesIn (folder), 3u) << "out.bin and the two links only";
}

// What a file is, as the downloads recorded it: a file fetched for one model or target is refused
// for another (exit 7, unless --force), and the question says where each file comes from.
TEST_F (CliTest, ALocalFileIsWrittenOnlyWhereItWasFetchedForUnlessForced)
{
    const auto plimoFirmware = randomBytes (20000, 51);
    const auto tarvoFirmware = randomBytes (30000, 52);
    startServer ({ { "KR5T", plimoFirmware }, { "PX17", tarvoFirmware } }, { "--version", "2.1" });
    auto& plimo = addPlimo();
    auto& tarvo = addTarvo();

    const auto fetched = scratchDir() + "/plimo-firmware.bin";
    ASSERT_EQ (flash ({ "fetch", "--model", "Plimo", "--target", "firmware", "-o", fetched }).exitCode, 0);
    // The same bytes under another name are the same file.
    const auto copy = localFile (plimoFirmware, "renamed.bin");
    const auto unknown = localFile (randomBytes (15, 53), "notes.txt");

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        Environment environment;
        int exitCode;
        std::string says;  // on standard error when refused, else on standard output
        bool plimoWritten, tarvoWritten;
    };

    const Case cases[] = {
        { "into the Tarvo Pro", { "--model", "Tarvo Pro", fetched }, {}, 7,
          fetched + ": this is the 'Plimo' firmware 2.1, fetched on ", false, false },
        { "into the Plimo's soundbank", { "--model", "Plimo", "--target", "soundbank", copy }, {}, 7,
          copy + ": this is the 'Plimo' firmware 2.1, fetched on ", false, false },
        { "in Chinese", { "--model", "Tarvo Pro", copy }, { { "LANG", "zh_CN.UTF-8" } }, 7,
          copy + u8"：这是“Plimo”的固件 2.1，下载于 ", false, false },
        { "into the Plimo's firmware", { "--model", "Plimo", copy }, {}, 0,
          "  Source:  fetched file: the 'Plimo' firmware 2.1, fetched on ", true, false },
        { "forced into the Tarvo Pro", { "--model", "Tarvo Pro", "--force", fetched }, {}, 0,
          "  Source:  local file, known as the 'Plimo' firmware 2.1, fetched on ", false, true },
        { "never fetched", { "--model", "Plimo", unknown }, {}, 0, "  Source:  local file\n", true, false },
        { "from the catalogue", { "--model", "Plimo", "--latest" }, {}, 0, "  Source:  catalogue version 2.1\n", true, false },
        { "--force with --latest", { "--model", "Plimo", "--force", "--latest" }, {}, 2, "--force goes with a FILE", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (tarvo.waitForMode (vusb::TarvoMode::Normal, 10s));  // it restarts after a write
        plimo.eraseFlash();
        const auto tarvoBefore = tarvo.switchCount();

        std::vector<std::string> arguments { "write", "--yes" };
        arguments.insert (arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto run = flash (arguments, c.environment);

        EXPECT_EQ (run.exitCode, c.exitCode) << describe (run);
        EXPECT_NE ((c.exitCode == 0 ? run.out : run.err).find (c.says), std::string::npos) << describe (run);
        EXPECT_EQ (plimo.flashBytesWritten() > 0, c.plimoWritten);
        EXPECT_EQ (tarvo.switchCount() > tarvoBefore, c.tarvoWritten);
    }

    // For scripts: the refusal's cause and exit, and the plan's source.
    const auto refused = flash ({ "write", "--yes", "--json", "--model", "Tarvo Pro", fetched });
    EXPECT_EQ (refused.exitCode, 7);
    const auto refusal = jsonLines (refused.out);
    ASSERT_EQ (refusal.size(), 1u) << refused.out;
    EXPECT_EQ (refusal[0]["cause"].toString(), "other-file");
    EXPECT_EQ ((int) refusal[0]["exit"], 7);

    const auto planned = flash ({ "write", "--yes", "--json", "--model", "Plimo", fetched });
    ASSERT_EQ (planned.exitCode, 0) << describe (planned);
    const auto events = jsonLines (planned.out);
    ASSERT_FALSE (events.empty());
    EXPECT_EQ (events[0]["source"]["kind"].toString(), "fetched");
    EXPECT_EQ (events[0]["source"]["model"].toString(), "Plimo");
    EXPECT_EQ (events[0]["source"]["version"].toString(), "2.1");
}

// write --latest records what it downloaded, as fetch does: its file is known afterwards.
TEST_F (CliTest, ACatalogueWriteRecordsItsFile)
{
    const auto tarvoFirmware = randomBytes (30000, 61);
    startServer ({ { "PX17", tarvoFirmware } }, { "--version", "7.0" });
    auto& plimo = addPlimo();
    addTarvo();

    ASSERT_EQ (flash ({ "write", "--yes", "--model", "Tarvo Pro", "--latest" }).exitCode, 0);

    const auto run = flash ({ "write", "--yes", "--model", "Plimo", localFile (tarvoFirmware) });
    EXPECT_EQ (run.exitCode, 7) << describe (run);
    EXPECT_NE (run.err.find ("this is the 'Tarvo Pro' firmware 7.0, fetched on "), std::string::npos) << describe (run);
    EXPECT_EQ (plimo.flashBytesWritten(), 0u);
}
