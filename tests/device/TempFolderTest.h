// A fixture with a fresh folder under /tmp for each test, removed with all it holds afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class TempFolderTest : public ::testing::Test
{
protected:
    explicit TempFolderTest (std::string prefixGiven) : prefix (std::move (prefixGiven)) {}

    void SetUp() override
    {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        ASSERT_NE (mkdtemp (pattern.data()), nullptr);
        base = pattern;
    }

    void TearDown() override
    {
        if (! base.empty())
            EXPECT_EQ (std::system (("rm -rf '" + base + "'").c_str()), 0);
    }

    std::string base;

private:
    std::string prefix;
};
