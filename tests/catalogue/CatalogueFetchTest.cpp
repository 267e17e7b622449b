#include "catalogue/CatalogueFetch.h"
#include "catalogue/NetworkSettings.h"
#include "CatalogueServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <chrono>
#include <thread>

using namespace tevra::catalogue;

namespace
{
// libcurl's own text for a code, as a detail quotes it.
juce::String curlText (CURLcode code) { return curl_easy_strerror (code); }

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

// Redirects, statuses, deadlines, bodies without a length and integrity fields, each with its
// outcome. The deadlines are shortened (1 to 4 s instead of 30 or 60 s) so that the slow cases
// end in seconds.
TEST_F (FetchTest, ServerScenarios)
{
    struct Case
    {
        const char* name;
        const char* settings;
        juce::String failure;  // empty: the file arrives
        int fileRequests;      // requests for /files/KR5T.bin, redirected ones included
        juce::String detail;   // the failed step and why
        std::chrono::milliseconds chain { 4000 }; // the file's redirect chain limit
        size_t allocationLimit = 0;
    };

    // Five redirects (/files/KR5T.bin, then /redirect/3 down to 0) before the file itself.
    const auto fiveRedirects = R"("file_redirect": "/redirect/3?then=/files/KR5T.bin%3Fdirect%3D1")";
    const auto withFiveRedirects = [&] (const char* more) { return juce::String ("{") + fiveRedirects + ", " + more + "}"; };
    const auto slowChain = withFiveRedirects (R"("redirect_delay": 0.5)");
    const juce::String unframedCut = "file request: ended by the connection's close without a length; no size or digest confirms it";

    const Case cases[] = {
        // Each hop is checked like the first address; a refused one is not asked.
        { "redirect to plain http elsewhere", R"({"file_redirect": "http://example.com/files/{model}.bin"})", message::refusedAddress(), 1,
          "file redirect: refused http://example.com" },
        { "redirect from loopback to another host", R"({"file_redirect": "http://127.0.0.2:{port}/files/{model}.bin?direct=1"})", message::refusedAddress(), 1,
          "file redirect: refused http://127.0.0.2" },
        { "redirect to ftp", R"({"file_redirect": "ftp://127.0.0.1:{port}/files/{model}.bin"})", message::refusedAddress(), 1,
          "file redirect: refused ftp://127.0.0.1" },
        { "redirect to a file: address", R"({"file_redirect": "file:///etc/hostname"})", message::refusedAddress(), 1,
          "file redirect: refused file://" },
        { "catalogue redirected to plain http elsewhere", R"({"catalogue_redirect": "http://example.com/api/v2/firmwares?{query}"})", message::refusedAddress(), 0,
          "catalogue redirect: refused http://example.com" },
        // https is followed anywhere (here it meets a plain server, so the download fails).
        { "redirect to https", R"({"file_redirect": "https://127.0.0.1:{port}/files/{model}.bin?direct=1"})", message::downloadFailed(), 1,
          "file request: " + curlText (CURLE_SSL_CONNECT_ERROR) },
        { "redirect within this machine", R"({"file_redirect": "http://localhost:{port}/files/{model}.bin?direct=1"})", {}, 2, {} },
        { "relative redirect", R"({"file_redirect": "/files/{model}.bin?direct=1"})", {}, 2, {} },
        { "catalogue redirected within this machine", R"({"catalogue_redirect": "{base}/api/v2/firmwares?{query}&direct=1"})", {}, 1, {} },
        { "five redirects", R"({"file_redirect": "/redirect/3?then=/files/KR5T.bin%3Fdirect%3D1"})", {}, 2, {} },
        // Giving up on a sixth redirect names no status: the last one was a redirect.
        { "six redirects", R"({"file_redirect": "/redirect/4?then=/files/KR5T.bin%3Fdirect%3D1"})", message::downloadFailed(), 1,
          "file redirect: too many redirects (more than 5)" },
        { "six catalogue redirects", R"({"catalogue_redirect": "/redirect/4?then=/nowhere"})", message::downloadFailed(), 0,
          "catalogue redirect: too many redirects (more than 5)" },
        // Only 200 is a file or an answer.
        { "partial content", R"({"file_status": 206})", message::downloadFailed(), 1, "file server: HTTP 206" },
        { "catalogue with partial content", R"({"catalogue_status": 206})", message::serverError (206), 0, "catalogue server: HTTP 206" },
        // Deadlines.
        { "file dripping below the average", R"({"file": "slow", "file_size": 200000, "slow_chunk": 64, "slow_delay": 0.02})", message::downloadFailed(), 1,
          "file deadline: below 16384 bytes/s on average after 2 s" },
        { "file stalled", R"({"file": "stall"})", message::downloadFailed(), 1, "file deadline: 1 s without a byte" },
        // 2.5 s of redirects, longer than the average's first period, leave the file's own
        // deadlines untouched; the chain's limit ends a chain that takes too long.
        { "slow redirect chain before a healthy file", slowChain.toRawUTF8(), {}, 2, {} },
        { "redirect chain past its limit", slowChain.toRawUTF8(), message::downloadFailed(), 1,
          "file deadline: no final answer within 1250 ms", std::chrono::milliseconds (1250) },
        { "catalogue dripping past its deadline", R"({"catalogue": "slow", "slow_chunk": 8, "slow_delay": 0.2})", message::downloadFailed(), 0,
          "catalogue deadline: not complete within 1 s" },
        // Integrity fields, when the entry has them.
        { "size smaller than the file", R"({"integrity": ["size"], "integrity_wrong": ["size"]})", message::checksumFailed(), 1,
          "integrity: size mismatch (file larger than the entry's 4095 bytes)" },
        { "size larger than the file", R"({"integrity": ["firmware.size"], "integrity_wrong": ["firmware.size"]})", message::checksumFailed(), 1,
          "integrity: size mismatch (file 4096 bytes, entry 4097)" },
        { "sha256 mismatch", R"({"integrity": ["size", "firmware.sha256"], "integrity_wrong": ["firmware.sha256"]})", message::checksumFailed(), 1,
          "integrity: sha256 mismatch" },
        { "md5 mismatch", R"({"integrity": ["md5"], "integrity_wrong": ["md5"]})", message::checksumFailed(), 1, "integrity: md5 mismatch" },
        { "size and digests match", R"({"integrity": ["size", "sha256", "firmware.md5", "firmware.size"]})", {}, 1, {} },
        { "digests under firmware match", R"({"integrity": ["firmware.sha256", "firmware.md5"]})", {}, 1, {} },
        // Neither a length nor chunks: only the entry's size or digest can tell a whole file
        // from one whose connection was cut.
        { "no length, cut short, nothing to check", R"({"file": "unframed_truncated"})", message::downloadFailed(), 1, unframedCut },
        { "no length, whole, nothing to check", R"({"file": "unframed"})", message::downloadFailed(), 1, unframedCut },
        { "no length, cut short, size given", R"({"file": "unframed_truncated", "integrity": ["size"]})", message::checksumFailed(), 1,
          "integrity: size mismatch (file 2048 bytes, entry 4096)" },
        { "no length, whole, size given", R"({"file": "unframed", "integrity": ["size"]})", {}, 1, {} },
        { "no length, whole, digest given", R"({"file": "unframed", "integrity": ["firmware.sha256"]})", {}, 1, {} },
        // Memory that cannot be had ends the transfer inside libcurl's callback, not by a throw.
        { "no memory for the file", R"({})", message::fileTooLarge(), 1, "file size: no memory for 4096 bytes",
          std::chrono::milliseconds (4000), 1024 },
    };

    FetchLimits limits;
    limits.answer.total = std::chrono::seconds (1);
    // Both count from the file answer's start: a stalled file is told by its stall, a second
    // before the average could speak.
    limits.file.stall = std::chrono::seconds (1);
    limits.file.averageAfter = std::chrono::seconds (2);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.reset();
        server.configure (c.settings);
        auto rowLimits = limits;
        rowLimits.file.chain = c.chain;
        rowLimits.allocationLimit = c.allocationLimit;
        tevra::net::RequestCanceller canceller;
        const auto result = fetchFile (query(), plimoFirmware, canceller, rowLimits);

        EXPECT_FALSE (result.cancelled);
        EXPECT_EQ (result.failure, c.failure);
        EXPECT_EQ (result.detail, c.detail);
        EXPECT_EQ (server.requestsTo ("/files/KR5T.bin").size(), c.fileRequests);

        if (c.failure.isEmpty())
        {
            EXPECT_TRUE (result.ok);
            EXPECT_EQ (result.image, CatalogueServer::fileBytes ("KR5T", 4096));
        }
        else
        {
            EXPECT_FALSE (result.ok);
            EXPECT_TRUE (result.image.isEmpty());
        }
    }
}

TEST_F (FetchTest, HonestSlowFileIsNotCutOff)
{
    // About 80 KiB/s, five times the average the deadline asks for, for longer than its first period.
    server.configure (R"({"file": "slow", "file_size": 120000, "slow_chunk": 4096, "slow_delay": 0.05})");
    FetchLimits limits;
    limits.file.stall = std::chrono::seconds (1);
    limits.file.averageAfter = std::chrono::milliseconds (500);

    tevra::net::RequestCanceller canceller;
    const auto result = fetchFile (query(), plimoFirmware, canceller, limits);

    ASSERT_TRUE (result.ok) << result.failure;
    EXPECT_EQ (result.image, CatalogueServer::fileBytes ("KR5T", 120000));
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
        EXPECT_TRUE (result.detail.isEmpty());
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
        EXPECT_EQ (result.detail, c.ok ? juce::String() : "file size: larger than 300000 bytes");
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

// A request that gets no answer says which request failed and libcurl's reason: nothing
// listening, a host that does not exist (.invalid never resolves, with or without a network),
// and a certificate signed by itself.
TEST_F (FetchTest, NoAnswerNamesTheRequestAndLibcurlsReason)
{
    SelfSignedServer tls;
    ASSERT_TRUE (tls.isRunning()) << tls.problem;

    const auto nowhere = "http://127.0.0.1:" + juce::String (refusedPort());

    struct Case
    {
        const char* name;
        juce::String address;  // where the failing request goes
        bool asFile;           // reached through a redirect of the file; else the catalogue base
        CURLcode code;
        FetchProblem problem;
        juce::String failure;
        const char* step;
    };

    const Case cases[] = {
        { "catalogue on a refused port", nowhere, false, CURLE_COULDNT_CONNECT, FetchProblem::noConnection, message::noConnection(), "catalogue request" },
        { "file on a refused port", nowhere + "/files/KR5T.bin", true, CURLE_COULDNT_CONNECT, FetchProblem::downloadFailed, message::downloadFailed(), "file request" },
        { "unknown host", "https://nonexistent.invalid", false, CURLE_COULDNT_RESOLVE_HOST, FetchProblem::noConnection, message::noConnection(), "catalogue request" },
        { "self-signed certificate", tls.base(), false, CURLE_PEER_FAILED_VERIFICATION, FetchProblem::noConnection, message::noConnection(), "catalogue request" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The request itself.
        juce::MemoryBlock body;
        tevra::net::GetOptions options;
        options.limit = 1024;
        const auto answer = tevra::net::httpGet (c.address + "/", options, body);
        EXPECT_EQ (answer.outcome, tevra::net::GetOutcome::noAnswer);
        EXPECT_EQ (answer.curlCode, (int) c.code);
        EXPECT_EQ (answer.reason, curlText (c.code));

        // The same failure in a fetch.
        server.reset();
        if (c.asFile)
            server.configure (R"({"file_redirect": ")" + c.address + R"("})");

        tevra::net::RequestCanceller canceller;
        const auto result = fetchFile (c.asFile ? query() : c.address + "/api/v2/firmwares", plimoFirmware, canceller);

        EXPECT_FALSE (result.ok);
        EXPECT_FALSE (result.cancelled);
        EXPECT_STREQ (problemId (result.problem), problemId (c.problem));
        EXPECT_EQ (result.failure, c.failure);
        EXPECT_EQ (result.detail, juce::String (c.step) + ": " + curlText (c.code));
    }
}

// Over TLS the server's close_notify tells a body without a length that ended where the server
// meant it to from a connection that was cut; libcurl itself takes both as the body's end.
TEST (HttpGetTest, TlsCloseNotifyMarksACleanEnd)
{
    SelfSignedServer tls;
    ASSERT_TRUE (tls.isRunning()) << tls.problem;

    struct Case
    {
        const char* path;
        bool cleanClose;
    };

    for (const auto& c : { Case { "/unframed", true }, Case { "/unframed-abrupt", false } })
    {
        SCOPED_TRACE (c.path);
        tevra::net::GetOptions options;
        options.limit = 1 << 20;
        options.certificateAuthorities = tls.certificate();
        juce::MemoryBlock body;
        const auto answer = tevra::net::httpGet (tls.base() + c.path, options, body);

        EXPECT_EQ (answer.outcome, tevra::net::GetOutcome::complete) << answer.reason;
        EXPECT_EQ (body.getSize(), 5000u);
        EXPECT_TRUE (answer.endedByClose);
        EXPECT_EQ (answer.cleanClose, c.cleanClose);
    }
}
