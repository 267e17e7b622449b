// What tevra-flash says after a "Tarvo Pro" write, once the instrument's restart has been waited
// for: its new release, or a warning and exit code 8 when the restart does not confirm the
// write (the release it had before, or not back); the same in --json and in the journal.

#include "CliFixture.h"

namespace
{
constexpr int exitNotConfirmed = 8;

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

class RestartCliTest : public CliTest
{
};
} // namespace

TEST_F (RestartCliTest, SaysWhatTheRestartShowedAndEndsWithItsExitCode)
{
    struct Case
    {
        const char* name;
        uint16_t releaseAfter;  // the emulated instrument's after the update
        bool comesBack;
        int exitCode;
        const char* afterRestart;
        const char* releaseShown;  // in --json and the journal; "" for null
        const char* says;          // the line for people, on the stream below
        bool onStandardError;
    };
    const Case cases[] = {
        { "new-release", 0x0103, true, 0, "new-release", "0.1.0.3",
          "Back after its restart, with release 0.1.0.3.\n", false },
        { "same-release", 0x0102, true, exitNotConfirmed, "same-release", "0.1.0.2",
          " is back after its restart with release 0.1.0.2, the one it had before:\n"
          "the update did not take. Write it again.\n", true },
        { "not-back", 0x0103, false, exitNotConfirmed, "not-back", "",
          " is not back after its restart. Unplug the instrument and plug it\n"
          "in again, then run 'tevra-flash list'.\n", true },
    };
    const auto file = localFile (randomBytes (3 * 2060 + 11, 41));
    int index = 0;

    for (const auto& c : cases)
        for (const bool json : { false, true })
        {
            SCOPED_TRACE (std::string (c.name) + (json ? " --json" : ""));
            vusb::TarvoConfig config;
            config.serial = "TP80" + std::to_string (++index);
            config.bcdDeviceAfterUpdate = c.releaseAfter;
            config.returnsAfterUpdate = c.comesBack;
            auto& tarvo = addTarvo (config, "tarvo-restart-" + std::to_string (index));

            std::vector<std::string> arguments { "write", "--device", *config.serial, "--yes", file };
            if (json)
                arguments.insert (arguments.begin() + 1, "--json");
            const auto run = flash (arguments);
            EXPECT_EQ (run.exitCode, c.exitCode) << describe (run);
            EXPECT_EQ (tarvo.switchCount(), 1u);

            if (json)
            {
                const auto events = jsonLines (run.out);
                ASSERT_FALSE (events.empty()) << describe (run);
                const auto& outcome = events.back();
                EXPECT_EQ (outcome["event"].toString(), "outcome");
                EXPECT_TRUE ((bool) outcome["ok"]) << describe (run);
                EXPECT_EQ (outcome["state"].toString(), "written");
                EXPECT_EQ (outcome["afterRestart"].toString(), c.afterRestart);
                if (*c.releaseShown == '\0')
                    EXPECT_TRUE (outcome["releaseAfter"].isVoid());
                else
                    EXPECT_EQ (outcome["releaseAfter"].toString(), c.releaseShown);
                EXPECT_EQ ((int) outcome["exit"], c.exitCode);
                EXPECT_FALSE (contains (run.err, "Warning")) << describe (run);
            }
            else
            {
                EXPECT_TRUE (contains (run.out, "Update succeeded: ")) << describe (run);
                EXPECT_TRUE (contains (c.onStandardError ? run.err : run.out, c.says)) << describe (run);
                EXPECT_EQ (contains (run.err, "Warning: "), c.onStandardError) << describe (run);
            }

            // The journal has what the restart showed.
            const auto records = history ({ "--device", *config.serial });
            ASSERT_EQ (records.size(), 1u);
            EXPECT_EQ (records[0]["outcome"].toString(), "written");
            EXPECT_EQ (records[0]["releaseBefore"].toString(), "0.1.0.2");
            EXPECT_EQ (records[0]["afterRestart"].toString(), c.afterRestart);
            if (*c.releaseShown == '\0')
                EXPECT_TRUE (records[0]["releaseAfter"].isVoid());
            else
                EXPECT_EQ (records[0]["releaseAfter"].toString(), c.releaseShown);

            // And history says it for people.
            const auto said = flash ({ "history", "--device", *config.serial });
            EXPECT_EQ (said.exitCode, 0) << describe (said);
            const std::string after = *c.releaseShown == '\0' ? "?" : c.releaseShown;
            EXPECT_TRUE (contains (said.out, "release 0.1.0.2 -> " + after)) << describe (said);

            tarvo.unplug();
        }
}
