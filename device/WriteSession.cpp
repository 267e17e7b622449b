#include "WriteSession.h"

#include "Models.h"
#include "UsbContext.h"
#include "UsbWalks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>

namespace tevra
{
namespace
{
// OpenSSL sets itself up (its configuration included) the first time it is used, keeping an error
// queue for that thread which outlives it when the thread is a writer of `write --all`. Set up
// here instead, on the thread that starts the program, as libcurl would have it anyway.
[[maybe_unused]] const bool cryptoReady = OPENSSL_init_crypto (OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// The journal's name of what was written: as the front end named it, else a "Plimo"'s range.
std::string targetNameOf (const Instrument& instrument, const WriteTarget& target)
{
    if (! target.name.empty())
        return target.name;

    if (target.rangeIndex >= 0 && static_cast<size_t> (target.rangeIndex) < instrument.ranges.size())
        return instrument.ranges[static_cast<size_t> (target.rangeIndex)].name;

    // A DFU instrument takes one image: its firmware, unless the front end said otherwise.
    const auto* model = modelNamed (instrument.model());
    return model != nullptr ? model->targets[0].word : "";
}

// How often the wait for a restart looks for the instrument.
constexpr std::chrono::milliseconds restartPollStep { 50 };

// Whether a model's instrument restarts by itself once written, so that its new release can be
// read: a DFU instrument does after the closing request; a "Plimo" stays on the bus as it is.
bool restartsAfterWrite (const Model& model)
{
    return model.protocol == Protocol::dfu;
}

// The written instrument back in normal mode at its bus path with its serial, within
// restartWait: its release then. Nothing when it is not back, or the wait was stopped (stopped).
std::optional<std::string> awaitRestart (const Instrument& instrument, const Model& model,
                                         const WriteSessionOptions& options, bool& stopped)
{
    // Polled on a context of its own, as the write was: writes side by side do not wait on each other.
    OwnUsbContext context;
    if (! context)
        return std::nullopt;

    const auto& attachment = instrument.attachment;
    const auto deadline = std::chrono::steady_clock::now() + options.restartWait;

    for (;;)
    {
        // Another instrument plugged into that port meanwhile is not it: the serial decides.
        if (const auto location = locateDevice (context.get(), model.vendorId, model.productId, attachment.busPath))
            if (attachment.serial.empty() || serialNumberAt (context.get(), *location) == attachment.serial)
                return versionText (location->releaseNumber);

        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;

        if (! pauseUnlessStopped (options.callbacks.wait, restartPollStep, options.callbacks.shouldStop))
        {
            stopped = true;
            return std::nullopt;
        }
    }
}

// What the release after the restart says about the write.
AfterRestart judgeRestart (const std::string& before, const std::string& after)
{
    return before.empty() ? AfterRestart::back : after == before ? AfterRestart::sameRelease : AfterRestart::newRelease;
}

void record (WriteSessionOutcome& outcome, const Instrument& instrument, const WriteTarget& target,
             const WriteImage& image, const WriteSessionOptions& options, const std::string& ended)
{
    JournalRecord line;
    line.time = ended;
    line.frontEnd = options.frontEnd;
    line.model = instrument.model();
    line.serial = instrument.attachment.serial;
    line.busPath = instrument.attachment.busPath;
    line.target = targetNameOf (instrument, target);
    line.releaseBefore = outcome.releaseBefore;
    line.releaseAfter = outcome.releaseAfter;
    line.afterRestart = afterRestartId (outcome.afterRestart);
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
    static const uint8_t nothing = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_Digest (data != nullptr ? data : &nothing, data != nullptr ? size : 0, digest, &length, EVP_sha256(), nullptr) != 1)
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
    // In DFU mode it reports the release of what takes the download, not of its firmware.
    if (instrument.mode != InstrumentMode::dfu)
        outcome.releaseBefore = instrument.version;

    const auto phase = [&] (SessionPhase now)
    {
        if (options.phase)
            options.phase (now);
    };

    phase (SessionPhase::reaching);

    // The fit check before anything is opened, when the listing knows the target's size.
    const bool sizeKnown = instrument.known() && (instrument.model() != plimo().name || ! instrument.ranges.empty());
    if (instrument.known() && instrument.openable && ! instrument.inUse && image.data != nullptr && image.size > 0
        && sizeKnown && ! imageFits (instrument, target, image.size))
    {
        outcome.failure = { FailureCause::doesNotFit, 0, FailureStep::fitCheck,
                            "fit check: " + std::to_string (image.size) + " bytes into "
                                + std::to_string (targetCapacity (instrument, target)) };
        outcome.kind = outcomeKindOf (outcome.failure);
        if (options.callbacks.outcome)
            options.callbacks.outcome ({ outcome.failure });
        record (outcome, instrument, target, image, options, journalTimeNow());
        return outcome;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto report = writeInstrument (instrument, target, image.data, image.size, options.callbacks,
                                         [&] { phase (SessionPhase::writing); });
    outcome.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    outcome.failure = report.failure;
    outcome.kind = outcomeKindOf (report.failure);
    // The record says when the write ended, not when its restart was seen.
    const auto ended = journalTimeNow();

    const auto* model = modelNamed (instrument.model());
    if (outcome.written() && model != nullptr && restartsAfterWrite (*model))
    {
        phase (SessionPhase::awaitingRestart);
        bool stopped = false;
        const auto release = awaitRestart (instrument, *model, options, stopped);

        // A stop while waiting leaves the restart unseen, not missed.
        if (release)
        {
            outcome.releaseAfter = *release;
            outcome.afterRestart = judgeRestart (outcome.releaseBefore, *release);
        }
        else if (! stopped)
        {
            outcome.afterRestart = AfterRestart::notBack;
        }
    }

    record (outcome, instrument, target, image, options, ended);
    return outcome;
}
} // namespace tevra
