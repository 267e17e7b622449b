// tevra-flash fetch: the newest catalogue file of a model and target, into a file here.

#include "Commands.h"
#include "Download.h"
#include "ImageFile.h"
#include "Options.h"
#include "Output.h"
#include "device/Models.h"

#include "device/WriteSession.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tevra::cli
{
namespace
{
std::string safeFilePart (const std::string& text)
{
    std::string out;
    for (const char ch : text)
        out += std::isalnum (static_cast<unsigned char> (ch)) || ch == '.' || ch == '_' || ch == '-' ? ch : '_';
    return out.empty() ? "unknown" : out;
}

void printFetched (const Context& c, const std::string& model, const std::string& target, const std::string& path,
                   const ImageFile& file)
{
    const auto sha256 = sha256Hex (static_cast<const uint8_t*> (file.image.getData()), file.image.getSize());

    if (c.json)
    {
        printLine (json::object ({ { "event", "outcome" },
                                   { "ok", true },
                                   { "model", json::text (model) },
                                   { "target", json::text (target) },
                                   { "file", json::text (path) },
                                   { "version", json::text (file.version) },
                                   { "size", json::integer (file.image.getSize()) },
                                   { "sha256", json::text (sha256) } }));
        return;
    }

    std::fprintf (stdout, "%s%s\n%s%s\n%s%llu %s\n%s%s\n", c.text.fetchedName, terminalText (path).c_str(), c.text.fetchedVersion,
                  terminalText (file.version).c_str(), c.text.fetchedSize, static_cast<unsigned long long> (file.image.getSize()),
                  c.text.bytes, c.text.fetchedSha256, sha256.c_str());
    std::fflush (stdout);
}
} // namespace

int fetchCommand (Context& c, int argc, char** argv)
{
    const char* const command = "tevra-flash fetch";

    Options o;
    if (! parseOptions (Command::fetch, argc, argv, o))
        return usageError (c, command, optionError (c.text, o));
    if (o.help)
        return std::fputs (c.text.fetchUsage, stdout), exitWritten;
    c.json = c.json || o.json;

    if (o.model.empty() || o.target.empty() || ! o.operands.empty())
        return usageError (c, command, c.text.needModelAndTarget);

    const auto model = modelNamed (o.model);
    if (! model)
        return usageError (c, command, format (c.text.badModel, o.model));

    const int index = catalogueIndexOf (o.target);
    if (index < 0)
        return usageError (c, command, format (c.text.badTarget, o.target));

    ImageFile file;
    if (const int failed = download (c, *model, index, file); failed != exitWritten)
        return failed;

    const auto path = ! o.output.empty() ? o.output
                                         : safeFilePart (*model) + "-" + o.target + "-" + safeFilePart (file.version) + ".bin";

    errno = 0;
    if (! writeWholeFile (path, file.image))
    {
        const int error = errno;
        return endRun (c, exitCatalogue, "cannot-write-file",
                       format (c.text.cannotWriteFile, terminalText (path), std::string (error != 0 ? std::strerror (error) : "write failed")));
    }

    recordDownload (*model, targetWordAt (index), file, "fetch", juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName().toStdString());
    printFetched (c, *model, o.target, path, file);
    return exitWritten;
}
} // namespace tevra::cli
