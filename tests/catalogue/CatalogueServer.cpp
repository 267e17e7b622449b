#include "CatalogueServer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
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
