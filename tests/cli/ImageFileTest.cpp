// Writing a fetched file into place without a running instrument: whole or not at all, through
// a new file of its own, never through a name that is already there.

#include "cli/ImageFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string slurp (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}
} // namespace

TEST (WriteWholeFile, PassesOverEveryNameThatIsThereAndFollowsNoLink)
{
    char pattern[] = "/tmp/tevra-whole-file-XXXXXX";
    ASSERT_NE (mkdtemp (pattern), nullptr);
    const std::string folder = pattern;
    const auto victim = folder + "/victim", target = folder + "/out.bin";
    std::ofstream (victim) << "keep";

    // The names it will try, in turn: a link to a file, a dangling link, a plain file, then free.
    const std::vector<std::string> names { folder + "/a", folder + "/b", folder + "/c", folder + "/d" };
    ASSERT_EQ (symlink (victim.c_str(), names[0].c_str()), 0);
    ASSERT_EQ (symlink ((folder + "/nowhere").c_str(), names[1].c_str()), 0);
    std::ofstream (names[2]) << "someone else's";

    size_t next = 0;
    juce::MemoryBlock data ("firmware", 8);
    ASSERT_TRUE (tevra::cli::writeWholeFile (target, data, [&] { return names[std::min (next++, names.size() - 1)]; }));

    EXPECT_EQ (slurp (target), "firmware");
    EXPECT_EQ (slurp (victim), "keep");
    EXPECT_EQ (slurp (names[2]), "someone else's");
    struct stat status {};
    EXPECT_NE (lstat ((folder + "/nowhere").c_str(), &status), 0);  // the dangling link made nothing
    EXPECT_NE (lstat (names[3].c_str(), &status), 0);                // renamed into place
    EXPECT_EQ (next, 4u);

    // Every name taken: nothing is written, and the target stays as it was.
    next = 0;
    juce::MemoryBlock other ("other", 5);
    EXPECT_FALSE (tevra::cli::writeWholeFile (target, other, [&] { return names[0]; }));
    EXPECT_EQ (slurp (target), "firmware");
    EXPECT_EQ (slurp (victim), "keep");

    std::system (("rm -rf '" + folder + "'").c_str());
}
