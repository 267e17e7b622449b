#include "WriteSession.h"

#include <openssl/evp.h>

#include <atomic>

namespace tevra
{
namespace
{
// The journal's name of what was written: as the front end named it, else a "Plimo"'s range.
std::string targetNameOf (const Instrument& instrument, const WriteTarget& target)
{
    if (! target.name.empty())
        return target.name;

    if (target.rangeIndex >= 0 && static_cast<size_t> (target.rangeIndex) < instrument.ranges.size())
        return instrument.ranges[static_cast<size_t> (target.rangeIndex)].name;

    return "firmware";
}

void record (WriteSessionOutcome& outcome, const Instrument& instrument, const WriteTarget& target,
             const WriteImage& image, const WriteSessionOptions& options)
{
    JournalRecord line;
    line.frontEnd = options.frontEnd;
    line.model = instrument.model();
    line.serial = instrument.attachment.serial;
    line.busPath = instrument.attachment.busPath;
    line.target = targetNameOf (instrument, target);
    line.releaseBefore = outcome.releaseBefore;
    line.releaseAfter = outcome.releaseAfter;
    line.fileName = image.fileName;
    line.size = image.size;
    line.sha256 = image.sha256.empty() ? sha256Hex (image.data, image.size) : image.sha256;
    line.catalogueVersion = image.catalogueVersion;
    line.seconds = outcome.seconds;
    setOutcome (line, outcome.failure);

    outcome.journalProblem = appendToJournal (line, options.journalFolder);
}
} // namespace

OutcomeKind outcomeKindOf (const WriteFailure& failure)
{
    switch (failure.cause)
    {
        case FailureCause::none: return OutcomeKind::written;
        case FailureCause::stopped: return OutcomeKind::stopped;
        case FailureCause::doesNotFit:
        case FailureCause::permission:
        case FailureCause::inUse:
        case FailureCause::otherFile: return OutcomeKind::refused;
        default: break;
    }

    // Whatever ended it before anything was sent (no image, a device none of ours) refused it.
    return failure.step == FailureStep::fitCheck ? OutcomeKind::refused : OutcomeKind::failed;
}

const char* outcomeId (OutcomeKind kind)
{
    switch (kind)
    {
        case OutcomeKind::written: return "written";
        case OutcomeKind::refused: return "refused";
        case OutcomeKind::failed: return "failed";
        case OutcomeKind::stopped: return "stopped";
    }

    return "";
}

const char* afterRestartId (AfterRestart afterRestart)
{
    switch (afterRestart)
    {
        case AfterRestart::notAwaited: return "";
        case AfterRestart::newRelease: return "new-release";
        case AfterRestart::back: return "back";
        case AfterRestart::sameRelease: return "same-release";
        case AfterRestart::notBack: return "not-back";
    }

    return "";
}

std::string sha256Hex (const uint8_t* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_Digest (data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        return {};

    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

WriteSessionOutcome runWriteSession (const Instrument& instrument, const WriteTarget& target,
                                     const WriteImage& image, const WriteSessionOptions& options)
{
    WriteSessionOutcome outcome;
    outcome.releaseBefore = instrument.version;

    const auto phase = [&] (SessionPhase now)
    {
        if (options.phase)
            options.phase (now);
    };

    phase (SessionPhase::reaching);

    auto callbacks = options.callbacks;
    // The first block or chunk under way: the instrument has been reached.
    std::atomic<bool> writing { false };
    callbacks.progress = [&] (uint64_t done, uint64_t total)
    {
        if (! writing.exchange (true))
            phase (SessionPhase::writing);
        if (options.callbacks.progress)
            options.callbacks.progress (done, total);
    };

    const auto started = std::chrono::steady_clock::now();
    const auto report = writeInstrument (instrument, target, image.data, image.size, callbacks);
    outcome.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    outcome.failure = report.failure;
    outcome.kind = outcomeKindOf (report.failure);

    record (outcome, instrument, target, image, options);
    return outcome;
}
} // namespace tevra
