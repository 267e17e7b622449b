#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The catalogue test server (tools/catalogue-server) as a child process on a free loopback port.
class CatalogueServer
{
public:
    explicit CatalogueServer (const juce::StringArray& extraArguments = {});
    ~CatalogueServer();

    bool isRunning() const noexcept { return listeningPort > 0; }
    int port() const noexcept { return listeningPort; }
    juce::String base() const { return "http://127.0.0.1:" + juce::String (listeningPort); }

    // Merges settings (a JSON object text) into the server's settings.
    void configure (const juce::String& json);
    // Forgets recorded requests and restores the start settings.
    void reset();
    // The requests recorded so far: array of { method, path, query, params: [[k, v], ...] }.
    juce::var requests();
    // Recorded requests whose path is path.
    juce::Array<juce::var> requestsTo (const juce::String& path);
    // Connections that carried a request other than a control one, since the start or reset.
    int connectionsOpened();
    // Closes those still open, as a server's idle time-out does.
    void dropConnections();

    // The deterministic content the server generates for a model's file.
    static juce::MemoryBlock fileBytes (const juce::String& model, size_t size);

private:
    juce::String exchange (const juce::String& method, const juce::String& path, const juce::String& body = {});

    pid_t child = -1;
    int listeningPort = 0;
};

// A loopback port that accepts connections (the kernel completes them) but never answers.
class BlackHole
{
public:
    BlackHole();
    int port() const noexcept { return listeningPort; }
    juce::String base() const { return "http://127.0.0.1:" + juce::String (listeningPort); }

private:
    juce::StreamingSocket listener;
    int listeningPort = 0;
};

// An https server on a free loopback port (tests/catalogue/self_signed_server.py) with a
// certificate for localhost made by openssl when it starts and signed by its own key: a client
// that checks certificates never gets past the handshake.
class SelfSignedServer
{
public:
    SelfSignedServer();
    ~SelfSignedServer();

    bool isRunning() const noexcept { return listeningPort > 0; }
    int port() const noexcept { return listeningPort; }
    juce::String base() const { return "https://localhost:" + juce::String (listeningPort); }
    // Its certificate (PEM), for a client that is to trust it.
    juce::String certificate() const { return folder.getChildFile ("certificate.pem").getFullPathName(); }
    juce::String problem; // why it is not running

private:
    juce::File folder = juce::File::createTempFile ("tls");
    pid_t child = -1;
    int listeningPort = 0;
};

// A TCP relay on a free loopback port to another loopback port that counts what goes through:
// connections and bytes each way (TLS included, handshakes and all). Its own thread.
class CountingRelay
{
public:
    explicit CountingRelay (int targetPort);
    ~CountingRelay();

    int port() const noexcept { return listeningPort; }
    int connections() const noexcept { return accepted.load(); }
    juce::int64 bytesToServer() const noexcept { return upstream.load(); }
    juce::int64 bytesToClient() const noexcept { return downstream.load(); }

    // Closes every relayed connection at both ends and returns once they are closed.
    void dropConnections();

private:
    void run();

    int target = 0, listener = -1, listeningPort = 0;
    int wakeFds[2] = { -1, -1 };
    std::atomic<int> accepted { 0 };
    std::atomic<juce::int64> upstream { 0 }, downstream { 0 };
    std::atomic<bool> stopping { false };
    std::mutex lock;
    std::condition_variable dropped;
    int dropsAsked = 0, dropsDone = 0; // under lock
    std::thread thread;
};

// Starts a helper program found on PATH (arguments[0]) without the tests' sanitizer preloads
// and proxies. With firstLine, its standard output goes into a pipe and the first line is read
// (empty if the helper ends first); without, its standard output and error are dropped. Returns
// its process id, or -1.
pid_t spawnHelper (const juce::StringArray& arguments, std::string* firstLine);

// A loopback port nothing listens on.
int refusedPort();

// Sets an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const juce::String& value);
    ~ScopedEnvironment();

private:
    std::string name;
    std::optional<std::string> previous;
};
