#include "CatalogueServer.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

CatalogueServer::CatalogueServer (const juce::StringArray& extraArguments)
{
    int pipeFds[2];

    if (pipe (pipeFds) != 0)
        return;

    juce::StringArray arguments { "python3", TEVRA_CATALOGUE_SERVER, "--port", "0", "--exit-with-parent" };
    arguments.addArray (extraArguments);

    std::vector<std::string> storage;
    for (auto& a : arguments)
        storage.push_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose (&actions, pipeFds[1]);

    // The server must not run under the tests' sanitizer preloads or proxies.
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

    const int spawned = posix_spawnp (&child, "python3", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    close (pipeFds[1]);

    if (spawned != 0)
    {
        child = -1;
        close (pipeFds[0]);
        return;
    }

    // The first line is "PORT <n>".
    std::string line;
    char c;
    while (read (pipeFds[0], &c, 1) == 1 && c != '\n')
        line.push_back (c);
    close (pipeFds[0]);

    juce::String text (line);
    if (text.startsWith ("PORT "))
        listeningPort = text.fromFirstOccurrenceOf (" ", false, false).getIntValue();
}

CatalogueServer::~CatalogueServer()
{
    if (child > 0)
    {
        kill (child, SIGTERM);
        int status = 0;
        waitpid (child, &status, 0);
    }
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
