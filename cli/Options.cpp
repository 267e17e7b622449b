#include "Options.h"

#include "Context.h"
#include "Models.h"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <getopt.h>

namespace tevra::cli
{
namespace
{
enum OptionId
{
    optJson = 1000,
    optModel,
    optTarget,
    optDevice,
    optLatest,
    optAll,
    optJobs,
    optLimit,
    optHelp,
    optBusPaths,
    optForce,
    optCount,
    optReport,
};

const option modelOption { "model", required_argument, nullptr, optModel };
const option targetOption { "target", required_argument, nullptr, optTarget };

struct OptionTable
{
    const char* shortOptions;  // as getopt spells them
    std::vector<option> longOptions;
};

// The command's own options; --help and --json follow them.
OptionTable optionsOf (Command command)
{
    switch (command)
    {
        case Command::list:
            return { "", { { "bus-paths", no_argument, nullptr, optBusPaths } } };

        case Command::fetch:
            return { "o:", { modelOption, targetOption, { "output", required_argument, nullptr, 'o' } } };

        case Command::write:
            return { "y",
                     { modelOption,
                       targetOption,
                       { "device", required_argument, nullptr, optDevice },
                       { "latest", no_argument, nullptr, optLatest },
                       { "all", no_argument, nullptr, optAll },
                       { "jobs", required_argument, nullptr, optJobs },
                       { "force", no_argument, nullptr, optForce },
                       { "yes", no_argument, nullptr, 'y' } } };

        case Command::watch:
            return { "y",
                     { modelOption,
                       targetOption,
                       { "latest", no_argument, nullptr, optLatest },
                       { "jobs", required_argument, nullptr, optJobs },
                       { "count", required_argument, nullptr, optCount },
                       { "report", required_argument, nullptr, optReport },
                       { "force", no_argument, nullptr, optForce },
                       { "yes", no_argument, nullptr, 'y' } } };

        case Command::history:
            return { "",
                     { { "device", required_argument, nullptr, optDevice },
                       { "limit", required_argument, nullptr, optLimit } } };
    }

    return { "", {} };
}
} // namespace

bool parseOptions (Command command, int argc, char** argv, Options& o)
{
    auto [shortOptions, table] = optionsOf (command);
    table.push_back ({ "help", no_argument, nullptr, optHelp });
    table.push_back ({ "json", no_argument, nullptr, optJson });
    table.push_back ({ nullptr, 0, nullptr, 0 });

    // 0 rather than 1: glibc then forgets all of an earlier parse, not only the position. The
    // complaint is ours, so that --json can carry it too; a leading ':' tells a missing value.
    optind = 0;
    opterr = 0;
    const std::string optionLetters = std::string (":") + shortOptions;

    for (;;)
    {
        const int id = getopt_long (argc, argv, optionLetters.c_str(), table.data(), nullptr);

        if (id == -1)
            break;

        switch (id)
        {
            case optHelp: o.help = true; break;
            case optJson: o.json = true; break;
            case optModel: o.model = optarg; break;
            case optTarget: o.target = optarg; break;
            case optDevice: o.device = optarg; break;
            case optLatest: o.latest = true; break;
            case optAll: o.all = true; break;
            case optJobs: o.jobs = optarg; break;
            case optLimit: o.limit = optarg; break;
            case optBusPaths: o.busPaths = true; break;
            case optForce: o.force = true; break;
            case optCount: o.count = optarg; break;
            case optReport: o.report = optarg; break;
            case 'o': o.output = optarg; break;
            case 'y': o.yes = true; break;
            default:
                o.missingValue = id == ':';
                if (optopt != 0 && optopt < optJson)
                    o.badOption = std::string ("-") + static_cast<char> (optopt);
                else
                    o.badOption = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
                return false;
        }
    }

    for (int i = optind; i < argc; ++i)
        o.operands.emplace_back (argv[i]);

    return true;
}

std::string optionError (const Messages& text, const Options& o)
{
    if (o.badOption.empty() && ! o.operands.empty())
        return format (text.unexpectedOperand, o.operands[0]);

    std::vector<char> line (256 + o.badOption.size());
    std::snprintf (line.data(), line.size(), o.missingValue ? text.optionNeedsValue : text.badOption, o.badOption.c_str());
    return line.data();
}

std::optional<std::string> modelNamed (std::string name)
{
    for (auto& ch : name)
        ch = static_cast<char> (std::tolower (static_cast<unsigned char> (ch)));

    // Each model by its name in any case, with "-" for the space, or by its first word.
    for (auto& model : models)
    {
        std::string full = model.name;
        for (auto& ch : full)
            ch = static_cast<char> (std::tolower (static_cast<unsigned char> (ch)));

        auto dashed = full;
        std::replace (dashed.begin(), dashed.end(), ' ', '-');

        if (name == full || name == dashed || name == full.substr (0, full.find (' ')))
            return std::string (model.name);
    }

    return std::nullopt;
}

std::optional<unsigned> positiveNumber (const std::string& text)
{
    if (text.empty() || text.size() > 6 || ! std::all_of (text.begin(), text.end(), [] (char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;

    const auto value = static_cast<unsigned> (std::stoul (text));
    return value > 0 ? std::optional<unsigned> (value) : std::nullopt;
}

int catalogueIndexOf (const std::string& target)
{
    const auto& targets = models[0].targets;

    for (size_t i = 0; i < targets.size(); ++i)
        if (target == targets[i].word)
            return static_cast<int> (i);

    return -1;
}
} // namespace tevra::cli
