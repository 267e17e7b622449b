// Why a write failed, as the outcomes name it: the cause and step that each result of the DFU
// download, the RPC programming, a transfer and an open maps to, the causes' stable ids, and
// their lines in every built-in language.
#include "Outcomes.h"

#include "i18n/Catalogue.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <set>
#include <string>
#include <vector>

using namespace tevra;

namespace
{
// Walks the enum's numbers from the one after `none` up to and including lastFailureCause. This
// needs the values to be consecutive, and a cause added at the end is covered once
// lastFailureCause names it.
std::vector<FailureCause> everyCause()
{
    std::vector<FailureCause> causes;
    for (int c = static_cast<int> (FailureCause::none) + 1; c <= static_cast<int> (lastFailureCause); ++c)
        causes.push_back (static_cast<FailureCause> (c));
    return causes;
}

// Fills just the parts that the cause lines are built from; the step keeps its default.
WriteFailure withCause (FailureCause cause, int code = 0, std::string detail = {})
{
    WriteFailure failure;
    failure.cause = cause;
    failure.code = code;
    failure.detail = std::move (detail);
    return failure;
}

// The four fields compared for a failure. A WriteFailure also carries a replyStatus, which is not
// checked through this type.
struct Expected
{
    FailureCause cause;
    int code;
    FailureStep step;
    const char* detail;
};

// Uses EXPECT throughout, so one wrong field does not hide the others; `name` tells which table
// row failed.
void expectFailure (const WriteFailure& failure, const Expected& expected, const std::string& name)
{
    EXPECT_EQ (failure.cause, expected.cause) << name;
    EXPECT_EQ (failure.code, expected.code) << name;
    EXPECT_EQ (failure.step, expected.step) << name;
    // `failure.detail` is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ (failure.detail, expected.detail) << name;
}
} // namespace

// The ids scripts read in --json output and the journal: one for each cause, none for none.
TEST (FailureCauses, EachHasItsOwnStableId)
{
    // The ids are written out here and not derived from the enum names, since they can differ:
    // `transfer` has the id "usb-error". Renaming an enumerator must leave its id as it is.
    const struct
    {
        FailureCause cause;
        const char* id;
    } cases[] = {
        { FailureCause::unplugged, "unplugged" },     { FailureCause::deviceStatus, "device-status" },
        { FailureCause::deviceState, "device-state" }, { FailureCause::timeout, "timeout" },
        { FailureCause::transfer, "usb-error" },       { FailureCause::notStarted, "not-started" },
        { FailureCause::doesNotFit, "does-not-fit" },  { FailureCause::noImage, "no-image" },
        { FailureCause::stopped, "stopped" },          { FailureCause::permission, "permission" },
        { FailureCause::noDfuMode, "no-dfu-mode" },    { FailureCause::inUse, "in-use" },
        { FailureCause::otherFile, "other-file" },
    };

    EXPECT_EQ (std::size (cases), everyCause().size());   // a new cause gets its row here
    for (const auto& c : cases)
        EXPECT_STREQ (causeId (c.cause), c.id);

    // The id for no cause is an empty string and not a null pointer, which EXPECT_STREQ tells
    // apart.
    EXPECT_STREQ (causeId (FailureCause::none), "");

    // The row count above would still match if one cause were listed twice and another left out.
    // Walking the enum itself closes that gap: a cause without an id or with a repeated one shows
    // up here.
    std::set<std::string> ids;
    for (auto cause : everyCause())
    {
        const std::string id = causeId (cause);
        EXPECT_FALSE (id.empty()) << static_cast<int> (cause);
        EXPECT_TRUE (ids.insert (id).second) << id << " twice";
    }
}

TEST (FailureCauses, EveryCauseHasItsOwnLineInEveryLanguage)
{
    const auto languages = i18n::languages();
    // With no languages the loop below would run zero times and the test would pass without
    // checking a line.
    ASSERT_FALSE (languages.empty());

    for (const auto& language : languages)
    {
        // Without a cause there is no line, even when a detail is present.
        EXPECT_EQ (causeLine (withCause (FailureCause::none, 0, "block 3: LIBUSB_ERROR_PIPE"), language), "") << language;

        // A new set for each language, so lines must differ within a language while two languages
        // may share one.
        std::set<std::string> lines;
        for (auto cause : everyCause())
        {
            // The code 7 goes to every cause, so the patterns that print a code have one to fill
            // in and the others show that they can ignore it.
            const auto line = causeLine (withCause (cause, 7), language);
            SCOPED_TRACE (language + " " + causeId (cause));
            // Must stop here on an empty line, because calling back() on an empty string is
            // undefined.
            ASSERT_FALSE (line.empty());
            EXPECT_NE (line.back(), '.');      // "Cause: " comes before it, nothing after it
            // A percent sign left over would mean that a placeholder in the translated pattern was
            // not filled.
            EXPECT_EQ (line.find ("%"), std::string::npos);
            EXPECT_TRUE (lines.insert (line).second) << line << " twice";

            // The other languages are translations: none of their lines is the English one.
            if (language != "en")
            {
                EXPECT_NE (line, causeLine (withCause (cause, 7), "en"));
            }
        }
    }
}

// Pins the English wording. The code appears in the lines for deviceStatus and deviceState; for a
// failed transfer the line stays "USB transfer failed" whatever the libusb code, and the error's
// name is left to the detail.
TEST (FailureCauses, TheEnglishLinesAndTheCodeTheyName)
{
    const struct
    {
        FailureCause cause;
        // Zero where the line names no number. The transfer row passes a real libusb code to show
        // that it stays out of the text.
        int code;
        const char* line;
    } cases[] = {
        { FailureCause::unplugged, 0, "the instrument was unplugged during the write; plug the instrument in and update again" },
        { FailureCause::deviceStatus, 3, "the instrument reported error status 3" },
        { FailureCause::deviceState, 10, "the instrument is in state 10 and takes no image" },
        { FailureCause::timeout, 0, "the instrument did not answer in time" },
        { FailureCause::transfer, LIBUSB_ERROR_PIPE, "USB transfer failed" },
        { FailureCause::notStarted, 0, "the write could not start" },
        { FailureCause::doesNotFit, 0, "the image does not fit the instrument" },
        { FailureCause::noImage, 0, "there is no image to write" },
        { FailureCause::stopped, 0, "the write was stopped; the instrument needs a new write" },
        { FailureCause::permission, 0, "this user may not open the instrument" },
        { FailureCause::noDfuMode, 0, "the instrument did not switch to DFU mode" },
        { FailureCause::inUse, 0, "the instrument is in use by another program" },
        { FailureCause::otherFile, 0, "the file was fetched for another instrument or target" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (causeLine (withCause (c.cause, c.code), "en"), c.line) << causeId (c.cause);

    // The code goes into the translated pattern too.
    for (const auto& language : i18n::languages())
    {
        // Looks for the digits alone, since the words around them differ by language. The numbers
        // 13 and 9 differ from those in the English table, so a number fixed in a translation
        // would not pass.
        EXPECT_NE (causeLine (withCause (FailureCause::deviceStatus, 13), language).find ("13"), std::string::npos) << language;
        EXPECT_NE (causeLine (withCause (FailureCause::deviceState, 9), language).find ("9"), std::string::npos) << language;
    }
    // One whole translated line is compared, which shows that the language's own text is used and
    // not merely something other than English.
    EXPECT_EQ (causeLine (withCause (FailureCause::inUse), "zh_CN"), u8"设备正被其他程序使用");
}

// The detail itself is not translated; the language decides the brackets around it. English and
// German put a space and round brackets, Chinese puts full-width brackets with no space.
TEST (FailureCauses, TheDetailFollowsInBracketsOfTheLanguage)
{
    const auto unplugged = withCause (FailureCause::unplugged, 0, "block 12: LIBUSB_ERROR_NO_DEVICE");

    EXPECT_EQ (causeLineWithDetail (unplugged, "en"), causeLine (unplugged, "en") + " (block 12: LIBUSB_ERROR_NO_DEVICE)");
    EXPECT_EQ (causeLineWithDetail (unplugged, "de"), causeLine (unplugged, "de") + " (block 12: LIBUSB_ERROR_NO_DEVICE)");
    EXPECT_EQ (causeLineWithDetail (unplugged, "zh_CN"), causeLine (unplugged, "zh_CN") + u8"（block 12: LIBUSB_ERROR_NO_DEVICE）");

    for (const auto& language : i18n::languages())
    {
        // An empty detail adds no brackets, so the two functions give the same text.
        EXPECT_EQ (causeLineWithDetail (withCause (FailureCause::timeout), language), causeLine (withCause (FailureCause::timeout), language));
        // A detail cannot stand alone: without a cause the result is empty, as with causeLine.
        EXPECT_EQ (causeLineWithDetail (withCause (FailureCause::none, 0, "claim: LIBUSB_ERROR_IO"), language), "");
    }
}

// A transfer's libusb code: gone, too slow, or another USB error that keeps its code.
TEST (FailureOf, ATransfer)
{
    // A missing device and a timeout have causes of their own, so their code is 0. The other
    // errors share the cause `transfer` and keep the libusb code to stay distinguishable. The
    // detail is the caller's text, a colon and the error's name.
    const struct
    {
        int libusbError;
        Expected expected;
    } cases[] = {
        { LIBUSB_ERROR_NO_DEVICE, { FailureCause::unplugged, 0, FailureStep::block, "block 4: LIBUSB_ERROR_NO_DEVICE" } },
        { LIBUSB_ERROR_TIMEOUT, { FailureCause::timeout, 0, FailureStep::block, "block 4: LIBUSB_ERROR_TIMEOUT" } },
        { LIBUSB_ERROR_PIPE, { FailureCause::transfer, LIBUSB_ERROR_PIPE, FailureStep::block, "block 4: LIBUSB_ERROR_PIPE" } },
        { LIBUSB_ERROR_IO, { FailureCause::transfer, LIBUSB_ERROR_IO, FailureStep::block, "block 4: LIBUSB_ERROR_IO" } },
        { LIBUSB_ERROR_OVERFLOW, { FailureCause::transfer, LIBUSB_ERROR_OVERFLOW, FailureStep::block, "block 4: LIBUSB_ERROR_OVERFLOW" } },
    };

    for (const auto& c : cases)
        expectFailure (transferFailure (c.libusbError, FailureStep::block, "block 4"), c.expected, usbErrorName (c.libusbError));

    // The step and the text come from the caller and do not affect the cause: the same error gives
    // `unplugged` here as it does for a block.
    expectFailure (transferFailure (LIBUSB_ERROR_NO_DEVICE, FailureStep::switchMode, "switch"),
                   { FailureCause::unplugged, 0, FailureStep::switchMode, "switch: LIBUSB_ERROR_NO_DEVICE" }, "the step is kept");
}

// An open: only a refused access is the user's permission; anything else means it is not there.
TEST (FailureOf, AnOpen)
{
    // Unlike a failed transfer, an open that ends in LIBUSB_ERROR_IO counts as unplugged and its
    // code is dropped. The 0 stands for no libusb error at all: the device was not found, and the
    // detail says "not attached" instead of an error name.
    const struct
    {
        int libusbError;
        Expected expected;
    } cases[] = {
        { LIBUSB_ERROR_ACCESS, { FailureCause::permission, 0, FailureStep::open, "open: LIBUSB_ERROR_ACCESS" } },
        { LIBUSB_ERROR_NO_DEVICE, { FailureCause::unplugged, 0, FailureStep::open, "open: LIBUSB_ERROR_NO_DEVICE" } },
        { LIBUSB_ERROR_NOT_FOUND, { FailureCause::unplugged, 0, FailureStep::open, "open: LIBUSB_ERROR_NOT_FOUND" } },
        { LIBUSB_ERROR_IO, { FailureCause::unplugged, 0, FailureStep::open, "open: LIBUSB_ERROR_IO" } },
        { 0, { FailureCause::unplugged, 0, FailureStep::open, "open: not attached" } },
    };

    for (const auto& c : cases)
        expectFailure (openFailure (c.libusbError), c.expected, std::to_string (c.libusbError));

    // The whole detail is handed in ready-made, including the error's name, and comes back
    // unchanged with code 0.
    expectFailure (inUseFailure (FailureStep::claim, "claim: LIBUSB_ERROR_BUSY"),
                   { FailureCause::inUse, 0, FailureStep::claim, "claim: LIBUSB_ERROR_BUSY" }, "in use");
}

TEST (FailureOf, EveryEndingOfTheDfuDownload)
{
    // Builds a result with the fields a row cares about. The defaults mean no transfer error,
    // block 12 and not closing; the device's status and state keep DfuResult's own defaults unless
    // withStatus sets them.
    const auto result = [] (DfuOutcome outcome, int libusbResult = 0, long block = 12, bool closing = false)
    {
        DfuResult r;
        r.outcome = outcome;
        // Holds two kinds of value. A negative number is a libusb error, while a positive one is a
        // byte count from a transfer that came up short: 5 for a block gives "only 5 bytes taken"
        // with code 5, and 3 for a status gives "a reply of 3 bytes".
        r.libusbResult = libusbResult;
        // The number goes into the detail, as in "block 12" or "stopped after block 3". A value of
        // -1 means no number is known, and the detail then says "the first block".
        r.block = block;
        // For the closing request the block number is not told: block 40 with this set reads "the
        // closing block", and the step becomes closingRequest.
        r.closing = closing;
        return r;
    };
    // Takes the result by value and returns the changed copy, so it can wrap a call to `result`
    // inside a table row.
    const auto withStatus = [] (DfuResult r, int status, int state)
    {
        // Becomes the failure's code for a deviceError: status 3 with state 10 gives the cause
        // deviceStatus with code 3.
        r.deviceStatus = status;
        // Becomes the code for notIdle and unexpectedState, where the status is 0 and the state is
        // what was wrong: state 2 gives deviceState with code 2, told as "OK in dfuIDLE".
        r.deviceState = state;
        return r;
    };

    // One outcome can lead to several causes, depending on the libusb result. A failed claim is
    // `inUse` when busy, `unplugged` when the device is gone, and otherwise notStarted with the
    // code kept. For notIdle a transfer error decides first, and the device's state counts when
    // there is none.
    const struct
    {
        const char* name;
        DfuResult result;
        Expected expected;
    } cases[] = {
        { "success", result (DfuOutcome::success), { FailureCause::none, 0, FailureStep::none, "" } },
        { "empty", result (DfuOutcome::emptyImage), { FailureCause::noImage, 0, FailureStep::fitCheck, "" } },
        { "too large", result (DfuOutcome::imageTooLarge), { FailureCause::doesNotFit, 0, FailureStep::fitCheck, "fit check: more than 65535 blocks" } },
        { "not open", result (DfuOutcome::noDevice), { FailureCause::unplugged, 0, FailureStep::open, "open: the instrument is not open" } },
        { "stopped", result (DfuOutcome::stopped, 0, 3), { FailureCause::stopped, 0, FailureStep::block, "stopped after block 3" } },
        { "claim busy", result (DfuOutcome::claimFailed, LIBUSB_ERROR_BUSY), { FailureCause::inUse, 0, FailureStep::claim, "claim: LIBUSB_ERROR_BUSY" } },
        { "claim gone", result (DfuOutcome::claimFailed, LIBUSB_ERROR_NO_DEVICE), { FailureCause::unplugged, 0, FailureStep::claim, "claim: LIBUSB_ERROR_NO_DEVICE" } },
        { "claim refused", result (DfuOutcome::claimFailed, LIBUSB_ERROR_ACCESS), { FailureCause::notStarted, LIBUSB_ERROR_ACCESS, FailureStep::claim, "claim: LIBUSB_ERROR_ACCESS" } },
        { "not idle, gone", result (DfuOutcome::notIdle, LIBUSB_ERROR_NO_DEVICE), { FailureCause::unplugged, 0, FailureStep::status, "status before the first block: LIBUSB_ERROR_NO_DEVICE" } },
        { "not idle, its state", withStatus (result (DfuOutcome::notIdle), 0, 10), { FailureCause::deviceState, 10, FailureStep::status, "status before the first block: OK in dfuERROR" } },
        { "error status", withStatus (result (DfuOutcome::deviceError), 3, 10), { FailureCause::deviceStatus, 3, FailureStep::status, "status after block 12: errWRITE in dfuERROR" } },
        { "other state", withStatus (result (DfuOutcome::unexpectedState), 0, 2), { FailureCause::deviceState, 2, FailureStep::status, "status after block 12: OK in dfuIDLE" } },
        { "busy too long", result (DfuOutcome::busyTooLong), { FailureCause::timeout, 0, FailureStep::status, "status after block 12: still dfuDNBUSY after 60 s" } },
        { "block short", result (DfuOutcome::blockFailed, 5), { FailureCause::transfer, 5, FailureStep::block, "block 12: only 5 bytes taken" } },
        { "block gone", result (DfuOutcome::blockFailed, LIBUSB_ERROR_NO_DEVICE), { FailureCause::unplugged, 0, FailureStep::block, "block 12: LIBUSB_ERROR_NO_DEVICE" } },
        { "block pipe", result (DfuOutcome::blockFailed, LIBUSB_ERROR_PIPE), { FailureCause::transfer, LIBUSB_ERROR_PIPE, FailureStep::block, "block 12: LIBUSB_ERROR_PIPE" } },
        { "first block", result (DfuOutcome::blockFailed, LIBUSB_ERROR_TIMEOUT, -1), { FailureCause::timeout, 0, FailureStep::block, "the first block: LIBUSB_ERROR_TIMEOUT" } },
        { "status short", result (DfuOutcome::statusFailed, 3), { FailureCause::transfer, 3, FailureStep::status, "status after block 12: a reply of 3 bytes" } },
        { "status gone", result (DfuOutcome::statusFailed, LIBUSB_ERROR_NO_DEVICE), { FailureCause::unplugged, 0, FailureStep::status, "status after block 12: LIBUSB_ERROR_NO_DEVICE" } },
        { "closing block", result (DfuOutcome::endFailed, LIBUSB_ERROR_PIPE, 40, true), { FailureCause::transfer, LIBUSB_ERROR_PIPE, FailureStep::closingRequest, "the closing block: LIBUSB_ERROR_PIPE" } },
        { "closing gone", result (DfuOutcome::endFailed, LIBUSB_ERROR_NO_DEVICE, 40, true), { FailureCause::unplugged, 0, FailureStep::closingRequest, "the closing block: LIBUSB_ERROR_NO_DEVICE" } },
    };

    for (const auto& c : cases)
        expectFailure (failureOf (c.result), c.expected, c.name);
}

// The programming's result, with the device's last transfer error, else its status, saying why.
TEST (FailureOf, EveryEndingOfTheRpcProgramming)
{
    // Three chunks unless a row says otherwise. The device's error and status are not part of this
    // result, so they stand in the table beside it.
    const auto result = [] (RpcWriteOutcome outcome, uint64_t chunks = 3)
    {
        RpcWriteResult r;
        r.outcome = outcome;
        // Named in the details of steps that belong to a chunk, such as "RPC write pages (chunk
        // 3)". The first address and the end of the range belong to no chunk, so their details
        // leave it out.
        r.chunksWritten = chunks;
        return r;
    };

    // The libusb error is looked at before the status: LIBUSB_ERROR_PIPE with status 5 gives
    // `transfer` with the libusb code. Status 5 alone gives deviceStatus with code 5. With both at
    // 0 the instrument merely said no, so the cause is `transfer` with code 0 and the detail ends
    // in "refused". The outcomes that end at the fit check are told without either value.
    const struct
    {
        const char* name;
        RpcWriteResult result;
        int libusbError, deviceStatus;
        Expected expected;
    } cases[] = {
        { "complete", result (RpcWriteOutcome::complete), 0, 0, { FailureCause::none, 0, FailureStep::none, "" } },
        { "empty", result (RpcWriteOutcome::emptyImage), 0, 0, { FailureCause::noImage, 0, FailureStep::fitCheck, "" } },
        { "too large", result (RpcWriteOutcome::imageTooLarge), 0, 0, { FailureCause::doesNotFit, 0, FailureStep::fitCheck, "fit check: larger than the range" } },
        { "no range", result (RpcWriteOutcome::noRange), 0, 0, { FailureCause::notStarted, 0, FailureStep::fitCheck, "fit check: no such range" } },
        { "page size 0", result (RpcWriteOutcome::badPageSize), 0, 0, { FailureCause::notStarted, 0, FailureStep::fitCheck, "fit check: the range's page size is 0" } },
        { "stopped", result (RpcWriteOutcome::stopped, 4), 0, 0, { FailureCause::stopped, 0, FailureStep::rpcCommand, "stopped after chunk 4" } },
        { "unplugged", result (RpcWriteOutcome::writeFailed), LIBUSB_ERROR_NO_DEVICE, 0, { FailureCause::unplugged, 0, FailureStep::rpcCommand, "RPC write pages (chunk 3): LIBUSB_ERROR_NO_DEVICE" } },
        { "no answer", result (RpcWriteOutcome::addressFailed), LIBUSB_ERROR_TIMEOUT, 0, { FailureCause::timeout, 0, FailureStep::rpcCommand, "RPC set address (chunk 3): LIBUSB_ERROR_TIMEOUT" } },
        { "transfer before status", result (RpcWriteOutcome::writeFailed), LIBUSB_ERROR_PIPE, 5, { FailureCause::transfer, LIBUSB_ERROR_PIPE, FailureStep::rpcCommand, "RPC write pages (chunk 3): LIBUSB_ERROR_PIPE" } },
        { "status", result (RpcWriteOutcome::finishFailed), 0, 5, { FailureCause::deviceStatus, 5, FailureStep::rpcCommand, "RPC finish range: status 5" } },
        { "refused", result (RpcWriteOutcome::firstAddressFailed), 0, 0, { FailureCause::transfer, 0, FailureStep::rpcCommand, "RPC set address: refused" } },
    };

    for (const auto& c : cases)
        expectFailure (failureOf (c.result, c.libusbError, c.deviceStatus), c.expected, c.name);
}

// The reply statuses a write was answered with, as the detail tells them.
TEST (RpcWrite, ReplyStatusTexts)
{
    // Pages are mentioned when at least one was answered with a status, so 0 of 16 pages leaves
    // just the commands. "Page" follows the total, as in "1 of 1 page", and "other" is added to
    // the commands when pages come before them.
    const struct
    {
        // In order: the status value, the pages answered with a status, the pages written in
        // total, and the other commands answered with one.
        ReplyStatus status;
        const char* text;
    } cases[] = {
        { { 0x0003, 12, 16, 0 }, "the instrument answered status 0x0003 to 12 of 16 pages" },
        { { 0x00FF, 1, 1, 0 }, "the instrument answered status 0x00FF to 1 of 1 page" },
        { { 0x8001, 0, 16, 2 }, "the instrument answered status 0x8001 to 2 commands" },
        { { 0x0003, 2, 16, 1 }, "the instrument answered status 0x0003 to 2 of 16 pages and to 1 other command" },
        { {}, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (replyStatusText (c.status), c.text);
}
