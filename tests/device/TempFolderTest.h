// A fixture with a fresh folder under /tmp for each test, removed with all it holds afterwards;
// `folder` is the place in it the test works in (the folder itself unless a subfolder is named).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

class TempFolderTest : public ::testing::Test
{
protected:
    explicit TempFolderTest (std::string prefixGiven, std::string subfolderGiven = "")
        : prefix (std::move (prefixGiven)), subfolder (std::move (subfolderGiven))
    {
    }

    void SetUp() override
    {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        ASSERT_NE (mkdtemp (pattern.data()), nullptr);
        base = pattern;
        folder = base + subfolder;
    }

    void TearDown() override
    {
        if (! base.empty())
            EXPECT_EQ (std::system (("rm -rf '" + base + "'").c_str()), 0);
    }

    std::string base, folder;

private:
    std::string prefix, subfolder;
};
