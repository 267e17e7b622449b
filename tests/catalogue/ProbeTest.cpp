#include "catalogue/NetworkProbe.h"
#include "CatalogueServer.h"
#include "JuceTestSupport.h"

#include "catalogue/NetworkSettings.h"

#include <gtest/gtest.h>
#include <chrono>
#include <functional>

namespace
{
class ProbeTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isRunning()); }

    bool probe (const juce::String& address)
    {
        ScopedEnvironment env ("TEVRA_PROBE_URL", address);
        return isNetworkReachable();
    }

    CatalogueServer server;
};
} // namespace

TEST_F (ProbeTest, AnyNonEmptyBodyCountsAsReachable)
{
    EXPECT_TRUE (probe (server.base() + "/"));

    server.configure (R"({"probe_status": 404})");
    EXPECT_TRUE (probe (server.base() + "/"));

    server.configure (R"({"probe_status": 200, "probe": "empty"})");
    EXPECT_FALSE (probe (server.base() + "/"));
}

TEST_F (ProbeTest, FollowsAtMostFiveRedirects)
{
    EXPECT_TRUE (probe (server.base() + "/redirect/5"));
    EXPECT_FALSE (probe (server.base() + "/redirect/6"));
}

TEST_F (ProbeTest, NoAnswerMeansUnreachable)
{
    EXPECT_FALSE (probe ("http://127.0.0.1:" + juce::String (refusedPort()) + "/"));
    EXPECT_FALSE (probe ("file:///etc/hostname"));
    EXPECT_FALSE (probe ("not an address"));
}

TEST_F (ProbeTest, SilentPeerEndsWithinTheTimeOut)
{
    // The connection is made but nothing ever answers: the probe gives up on its own.
    BlackHole hole;
    ASSERT_GT (hole.port(), 0);
    EXPECT_FALSE (probe (hole.base() + "/"));
}

TEST_F (ProbeTest, StalledAnswerEndsWithinTheTimeOut)
{
    server.configure (R"({"probe": "stall"})");
    EXPECT_FALSE (probe (server.base() + "/"));
}

TEST_F (ProbeTest, AsyncProbeKeepsTheLatestAnswer)
{
    ScopedEnvironment env ("TEVRA_PROBE_URL", server.base() + "/");
    NetworkProbe networkProbe;
    EXPECT_FALSE (networkProbe.hasAnswer());

    networkProbe.request();
    ASSERT_TRUE (pumpUntil ([&] { return networkProbe.hasAnswer() && ! networkProbe.isProbing(); }, 20000));
    EXPECT_TRUE (networkProbe.latestAnswer());

    server.configure (R"({"probe": "empty"})");
    networkProbe.request();
    ASSERT_TRUE (pumpUntil ([&] { return ! networkProbe.isProbing(); }, 20000));
    EXPECT_TRUE (networkProbe.hasAnswer());
    EXPECT_FALSE (networkProbe.latestAnswer());
}

TEST_F (ProbeTest, MinimumIntervalSpacesProbes)
{
    ScopedEnvironment env ("TEVRA_PROBE_URL", server.base() + "/");
    NetworkProbe networkProbe;
    networkProbe.setMinimumInterval (60000);

    networkProbe.request();
    ASSERT_TRUE (pumpUntil ([&] { return networkProbe.hasAnswer() && ! networkProbe.isProbing(); }, 20000));

    networkProbe.request();
    EXPECT_FALSE (networkProbe.isProbing());
    pumpMessages (300);
    EXPECT_EQ (server.requestsTo ("/").size(), 1);
    EXPECT_TRUE (networkProbe.latestAnswer());
}

TEST_F (ProbeTest, OneProbeInFlightAndTeardownAbortsIt)
{
    server.configure (R"({"probe": "stall"})");
    ScopedEnvironment env ("TEVRA_PROBE_URL", server.base() + "/");

    auto destroyedAt = std::chrono::steady_clock::now();
    {
        NetworkProbe networkProbe;
        networkProbe.request();
        ASSERT_TRUE (pumpUntil ([&] { return server.requestsTo ("/").size() == 1; }, 5000));

        networkProbe.request();
        networkProbe.request();
        pumpMessages (300);
        EXPECT_TRUE (networkProbe.isProbing());
        EXPECT_FALSE (networkProbe.hasAnswer());
        // Leaving the scope destroys the probe while its request hangs: aborted, it ends well
        // inside the time-out that would end it anyway.
        destroyedAt = std::chrono::steady_clock::now();
    }
    const auto took = std::chrono::steady_clock::now() - destroyedAt;
    EXPECT_LT (took, std::chrono::milliseconds (tevra::net::connectionTimeoutMs / 4))
        << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms";

    EXPECT_EQ (server.requestsTo ("/").size(), 1) << juce::JSON::toString (server.requests());
}

// Probes in a row share one connection while the host keeps it: over plain http to the test
// server and over TLS (through a relay that counts the connections to the https server). Once
// the connection is gone, as after a server's idle time-out, the next probe opens one.
TEST_F (ProbeTest, ProbesKeepOneConnectionWhileTheHostKeepsIt)
{
    SelfSignedServer tls;
    ASSERT_TRUE (tls.isRunning()) << tls.problem;
    CountingRelay relay (tls.port());
    ASSERT_GT (relay.port(), 0);

    struct Case
    {
        const char* name;
        juce::String address;
        tevra::net::ProbeSettings settings;
        std::function<int()> connections;
        std::function<void()> dropConnections;
    };

    tevra::net::ProbeSettings trustingTls;
    trustingTls.certificateAuthorities = tls.certificate();

    const Case cases[] = {
        { "http", server.base() + "/", {}, [&] { return server.connectionsOpened(); }, [&] { server.dropConnections(); } },
        { "https", "https://localhost:" + juce::String (relay.port()) + "/", trustingTls, [&] { return relay.connections(); },
          [&] { relay.dropConnections(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tevra::net::ProbeConnection connection (nullptr, c.settings);

        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE (connection.probe (c.address));
        EXPECT_EQ (c.connections(), 1);

        c.dropConnections();

        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE (connection.probe (c.address));
        EXPECT_EQ (c.connections(), 2);
    }

    // One request a probe: the answer's length decides, no second request for the body.
    EXPECT_EQ (server.requestsTo ("/").size(), 8);
}

TEST_F (ProbeTest, AFailedProbeGivesUpItsConnection)
{
    tevra::net::ProbeSettings quick;
    quick.timeOut = std::chrono::seconds (1);
    tevra::net::ProbeConnection connection (nullptr, quick);
    const auto address = server.base() + "/";

    EXPECT_TRUE (connection.probe (address));
    EXPECT_TRUE (connection.probe (address));

    // The server holds its answer back on the kept connection: the probe gives up on it.
    server.configure (R"({"probe": "stall"})");
    EXPECT_FALSE (connection.probe (address));

    server.configure (R"({"probe": "normal"})");
    EXPECT_TRUE (connection.probe (address));
    EXPECT_TRUE (connection.probe (address));
    EXPECT_EQ (server.connectionsOpened(), 2);

    // An empty page is an answer, but not one that says the network works; it keeps the connection.
    server.configure (R"({"probe": "empty"})");
    EXPECT_FALSE (connection.probe (address));
    EXPECT_EQ (server.connectionsOpened(), 2);
}
