#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "CatalogueServer.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

using namespace tevra::catalogue;

namespace
{
class FetchTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isRunning()); }

    juce::String query() const { return server.base() + "/api/v2/firmwares"; }

    CatalogueServer server;
    const Request plimoFirmware = *chooseRequest ("Plimo", 0);
};
} // namespace

TEST_F (FetchTest, DownloadsTheFirstEntrysFile)
{
    server.configure (R"({"catalogue": "several", "file_size": 300000})");
    tevra::net::RequestCanceller canceller;
    const auto result = fetchFile (query(), plimoFirmware, canceller);

    ASSERT_TRUE (result.ok) << result.failure;
    EXPECT_EQ (result.entry.version, "2.1");
    EXPECT_EQ (result.image, CatalogueServer::fileBytes ("KR5T", 300000));
    EXPECT_EQ (server.requestsTo ("/files/KR5T.bin").size(), 1);
    EXPECT_TRUE (server.requestsTo ("/files/KR5T-second.bin").isEmpty());
}

TEST_F (FetchTest, StalledFileEndsAsFailureWithinTheTimeOut)
{
    server.configure (R"({"file": "stall"})");
    tevra::net::RequestCanceller canceller;
    const auto result = fetchFile (query(), plimoFirmware, canceller);

    EXPECT_FALSE (result.ok);
    EXPECT_FALSE (result.cancelled);
    EXPECT_EQ (result.failure, message::downloadFailed());
    EXPECT_TRUE (result.image.isEmpty());
}

TEST_F (FetchTest, CancelAbortsAStalledQueryAndASlowDownload)
{
    // Left alone, either request would end by itself after about the time-out (the stall
    // through it, the slow file of 3200 bytes at 320 bytes/s when complete); a cancel ends it
    // well before.
    const auto quarterOfTheTimeOut = std::chrono::milliseconds (tevra::net::connectionTimeoutMs / 4);

    for (auto settings : { R"({"catalogue": "stall"})", R"({"file": "slow", "file_size": 3200})" })
    {
        SCOPED_TRACE (settings);
        server.reset();
        server.configure (settings);

        tevra::net::RequestCanceller canceller;
        FetchResult result;
        std::thread worker ([&] { result = fetchFile (query(), plimoFirmware, canceller); });

        // Cancel once the server has the request (the slow file: once its download has started).
        const auto path = juce::String (settings).contains ("file") ? "/files/KR5T.bin" : "/api/v2/firmwares";
        for (int i = 0; i < 1000 && server.requestsTo (path).isEmpty(); ++i)
            juce::Thread::sleep (10);
        EXPECT_EQ (server.requestsTo (path).size(), 1);

        const auto cancelledAt = std::chrono::steady_clock::now();
        canceller.cancel();
        worker.join();
        const auto took = std::chrono::steady_clock::now() - cancelledAt;

        EXPECT_LT (took, quarterOfTheTimeOut)
            << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms after the cancel";
        EXPECT_TRUE (result.cancelled);
        EXPECT_FALSE (result.ok);
        EXPECT_TRUE (result.failure.isEmpty());
    }
}

TEST_F (FetchTest, FilesUpToTheSizeLimitAreKept)
{
    constexpr size_t limit = 300000;

    struct Case
    {
        const char* settings;
        bool ok;
    };

    const Case cases[] = {
        { R"({"file": "normal", "file_size": 300000})", true },
        { R"({"file": "normal", "file_size": 300001})", false },
        { R"({"file": "endless"})", false },
        { R"({"file": "huge"})", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.settings);
        server.configure (c.settings);
        tevra::net::RequestCanceller canceller;
        const auto result = fetchFile (query(), plimoFirmware, canceller, limit);

        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.failure, c.ok ? juce::String() : message::fileTooLarge());
        if (c.ok)
        {
            EXPECT_EQ (result.image, CatalogueServer::fileBytes ("KR5T", limit));
        }
    }
}

TEST_F (FetchTest, CancelledCancellerSendsNothing)
{
    tevra::net::RequestCanceller canceller;
    canceller.cancel();
    const auto result = fetchFile (query(), plimoFirmware, canceller);

    EXPECT_TRUE (result.cancelled);
    EXPECT_EQ (server.requests().size(), 0);
}
