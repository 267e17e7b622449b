#include "CatalogueServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

pid_t spawnHelper (const juce::StringArray& arguments, std::string* firstLine)
{
    // Everything the child needs is opened here: it only duplicates and executes.
    const int nullFd = open ("/dev/null", O_WRONLY | O_CLOEXEC);
    int pipeFds[2] = { -1, -1 };

    if (nullFd < 0 || (firstLine != nullptr && pipe (pipeFds) != 0))
    {
        if (nullFd >= 0)
            close (nullFd);
        return -1;
    }

    std::vector<std::string> storage;
    for (auto& a : arguments)
        storage.push_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, firstLine != nullptr ? pipeFds[1] : nullFd, STDOUT_FILENO);

    if (firstLine != nullptr)
    {
        posix_spawn_file_actions_addclose (&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose (&actions, pipeFds[1]);
    }
    else
    {
        // Tools such as openssl report their progress there.
        posix_spawn_file_actions_adddup2 (&actions, nullFd, STDERR_FILENO);
    }

    // Helpers must not run under the tests' sanitizer preloads or proxies.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        juce::String entry (*e);
        if (! entry.startsWith ("LD_PRELOAD=") && ! entry.startsWithIgnoreCase ("http_proxy=")
            && ! entry.startsWithIgnoreCase ("https_proxy="))
            environment.push_back (*e);
    }
    std::vector<char*> envp;
    for (auto& s : environment)
        envp.push_back (s.data());
    envp.push_back (nullptr);

    pid_t child = -1;
    const int spawned = posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    close (nullFd);

    if (firstLine == nullptr)
        return spawned == 0 ? child : -1;

    close (pipeFds[1]);

    if (spawned != 0)
    {
        close (pipeFds[0]);
        return -1;
    }

    // Read up to the first newline (or the end: the helper failed before it was ready).
    firstLine->clear();
    char c;
    while (read (pipeFds[0], &c, 1) == 1 && c != '\n')
        firstLine->push_back (c);
    close (pipeFds[0]);

    return child;
}

namespace
{
// Ends a helper started by spawnHelper and waits for it.
void stopHelper (pid_t child)
{
    if (child > 0)
    {
        kill (child, SIGTERM);
        int status = 0;
        waitpid (child, &status, 0);
    }
}
} // namespace

CatalogueServer::CatalogueServer (const juce::StringArray& extraArguments)
{
    juce::StringArray arguments { "python3", TEVRA_CATALOGUE_SERVER, "--port", "0", "--exit-with-parent" };
    arguments.addArray (extraArguments);

    std::string line;
    child = spawnHelper (arguments, &line);

    // The first line is "PORT <n>".
    juce::String text (line);
    if (child > 0 && text.startsWith ("PORT "))
        listeningPort = text.fromFirstOccurrenceOf (" ", false, false).getIntValue();
}

CatalogueServer::~CatalogueServer()
{
    stopHelper (child);
}

juce::String CatalogueServer::exchange (const juce::String& method, const juce::String& path, const juce::String& body)
{
    // A plain HTTP/1.0 exchange over a socket, independent of the code under test.
    juce::StreamingSocket socket;

    if (! socket.connect ("127.0.0.1", listeningPort, 5000))
        return {};

    const auto bodyUtf8 = body.toStdString();
    juce::String request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: "
                         + juce::String ((int) bodyUtf8.size()) + "\r\n\r\n";
    auto head = request.toStdString() + bodyUtf8;
    socket.write (head.data(), (int) head.size());

    juce::MemoryOutputStream answer;
    char buffer[4096];
    for (;;)
    {
        // Wait for data (or the end) before each read: a read that does not block returns 0
        // while nothing has arrived yet.
        if (socket.waitUntilReady (true, 10000) != 1)
            break;
        const int n = socket.read (buffer, sizeof (buffer), false);
        if (n <= 0)
            break;
        answer.write (buffer, (size_t) n);
    }

    return answer.toString().fromFirstOccurrenceOf ("\r\n\r\n", false, false);
}

void CatalogueServer::configure (const juce::String& json)
{
    exchange ("POST", "/__config", json);
}

void CatalogueServer::reset()
{
    exchange ("POST", "/__reset");
}

juce::var CatalogueServer::requests()
{
    return juce::JSON::parse (exchange ("GET", "/__requests"));
}

juce::Array<juce::var> CatalogueServer::requestsTo (const juce::String& path)
{
    juce::Array<juce::var> found;
    auto all = requests();

    if (auto* list = all.getArray())
        for (auto& r : *list)
            if (r["path"].toString() == path)
                found.add (r);

    return found;
}

int CatalogueServer::connectionsOpened()
{
    return (int) juce::JSON::parse (exchange ("GET", "/__connections")).getProperty ("opened", -1);
}

void CatalogueServer::dropConnections()
{
    exchange ("POST", "/__drop");
}

juce::MemoryBlock CatalogueServer::fileBytes (const juce::String& model, size_t size)
{
    unsigned seed = 0;
    for (auto c : model.toStdString())
        seed += (unsigned char) c;

    juce::MemoryBlock block (size);
    auto* bytes = static_cast<unsigned char*> (block.getData());
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (unsigned char) ((seed + 7 * i + (i >> 8)) & 0xff);
    return block;
}

//==============================================================================
BlackHole::BlackHole()
{
    if (listener.createListener (0, "127.0.0.1"))
        listeningPort = listener.getBoundPort();
}

//==============================================================================
SelfSignedServer::SelfSignedServer()
{
    if (! folder.createDirectory())
    {
        problem = "cannot create " + folder.getFullPathName();
        return;
    }

    const auto certificate = folder.getChildFile ("certificate.pem").getFullPathName();
    const auto key = folder.getChildFile ("key.pem").getFullPathName();

    // A throw-away certificate, signed by its own key, valid for a day.
    const pid_t openssl = spawnHelper ({ "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                                         "-days", "1", "-keyout", key, "-out", certificate },
                                       nullptr);
    int status = -1;

    if (openssl <= 0 || waitpid (openssl, &status, 0) != openssl || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        problem = "openssl could not make a certificate";
        return;
    }

    std::string line;
    child = spawnHelper ({ "python3", TEVRA_SELF_SIGNED_SERVER, certificate, key }, &line);

    // It says "ready <port>" once it accepts connections.
    const juce::String text (line);
    if (child > 0 && text.startsWith ("ready "))
        listeningPort = text.fromFirstOccurrenceOf (" ", false, false).getIntValue();
    else
        problem = "the https server did not start: " + text;
}

SelfSignedServer::~SelfSignedServer()
{
    stopHelper (child);
    folder.deleteRecursively();
}

//==============================================================================
CountingRelay::CountingRelay (int targetPort) : target (targetPort)
{
    listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    if (listener < 0 || bind (listener, (sockaddr*) &address, length) != 0 || listen (listener, 16) != 0
        || getsockname (listener, (sockaddr*) &address, &length) != 0 || pipe2 (wakeFds, O_CLOEXEC) != 0)
        return;

    listeningPort = ntohs (address.sin_port);
    thread = std::thread ([this] { run(); });
}

CountingRelay::~CountingRelay()
{
    stopping = true;

    if (thread.joinable())
    {
        const char c = 's';
        (void) ::write (wakeFds[1], &c, 1);
        thread.join();
    }

    for (int fd : { listener, wakeFds[0], wakeFds[1] })
        if (fd >= 0)
            close (fd);
}

void CountingRelay::dropConnections()
{
    std::unique_lock<std::mutex> guard (lock);
    const int ticket = ++dropsAsked;
    const char c = 'd';
    (void) ::write (wakeFds[1], &c, 1);
    dropped.wait (guard, [&] { return dropsDone >= ticket || ! thread.joinable(); });
}

void CountingRelay::run()
{
    struct Pair
    {
        int client, server;
    };
    std::vector<Pair> pairs;

    const auto closePair = [] (Pair& pair)
    {
        close (pair.client);
        close (pair.server);
        pair.client = pair.server = -1;
    };

    while (! stopping)
    {
        std::vector<pollfd> fds { { listener, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };
        for (auto& pair : pairs)
        {
            fds.push_back ({ pair.client, POLLIN, 0 });
            fds.push_back ({ pair.server, POLLIN, 0 });
        }

        if (poll (fds.data(), fds.size(), -1) < 0)
            continue;

        if (fds[1].revents != 0)
        {
            char c;
            (void) ::read (wakeFds[0], &c, 1);

            std::lock_guard<std::mutex> guard (lock);
            if (dropsDone < dropsAsked)
            {
                for (auto& pair : pairs)
                    closePair (pair);
                pairs.clear();
                dropsDone = dropsAsked;
                dropped.notify_all();
                continue;
            }
        }

        for (size_t i = 0; i < pairs.size(); ++i)
        {
            for (const bool fromClient : { true, false })
            {
                auto& pair = pairs[i];
                if (pair.client < 0 || (fds[2 + 2 * i + (fromClient ? 0 : 1)].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;

                char buffer[65536];
                const auto n = ::read (fromClient ? pair.client : pair.server, buffer, sizeof (buffer));
                // Sent whole before the next read: the peers here read promptly.
                const auto sent = n > 0 ? ::send (fromClient ? pair.server : pair.client, buffer, (size_t) n, MSG_NOSIGNAL) : -1;

                if (sent > 0)
                    (fromClient ? upstream : downstream) += sent;

                if (n <= 0 || sent != n)
                    closePair (pair);
            }
        }

        pairs.erase (std::remove_if (pairs.begin(), pairs.end(), [] (const Pair& p) { return p.client < 0; }), pairs.end());

        if (fds[0].revents & POLLIN)
        {
            const int client = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;

            const int server = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            address.sin_port = htons ((uint16_t) target);

            if (server < 0 || connect (server, (sockaddr*) &address, sizeof (address)) != 0)
            {
                close (client);
                if (server >= 0)
                    close (server);
                continue;
            }

            ++accepted;
            pairs.push_back ({ client, server });
        }
    }

    for (auto& pair : pairs)
        closePair (pair);
}

//==============================================================================
int refusedPort()
{
    // Bind a free port and let it go again: nothing listens there afterwards.
    juce::StreamingSocket probe;
    probe.createListener (0, "127.0.0.1");
    const int port = probe.getBoundPort();
    probe.close();
    return port;
}

//==============================================================================
ScopedEnvironment::ScopedEnvironment (const char* variable, const juce::String& value) : name (variable)
{
    if (const char* old = std::getenv (variable))
        previous = old;
    setenv (variable, value.toRawUTF8(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (previous)
        setenv (name.c_str(), previous->c_str(), 1);
    else
        unsetenv (name.c_str());
}
