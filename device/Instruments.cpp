#include "Instruments.h"
#include "LocalImage.h"

#include "DfuDevice.h"
#include "Identity.h"
#include "RpcProgramming.h"
#include "RpcSession.h"
#include "UsbContext.h"
#include "UsbWalks.h"
#include "linux/TevraRpcLinux.h"

#include <algorithm>
#include <cstring>
#include <libusb.h>
#include <memory>
#include <mutex>

namespace tevra
{
namespace
{
const char* const plimoModel = plimo().name;

// The library's reference-counted objects, released when the holder goes.
template <typename Object>
struct Released
{
    void operator() (Object* object) const
    {
        if (object != nullptr)
            object->release();
    }
};

template <typename Object>
using Holder = std::unique_ptr<Object, Released<Object>>;

// What every device the RPC library reaches shows without a command sent to it.
Instrument describeRpcDevice (TevraRpc::UsbDevice& device, const Model* model)
{
    Instrument item;
    item.mode = InstrumentMode::rpc;
    item.version = versionText (device.releaseNumber());
    item.attachment = plimoAttachment (device);
    item.attachment.model = model != nullptr ? model->name : "";
    item.vendorId = device.vendorId();
    item.productId = device.productId();
    return item;
}

Instrument describePlimo (TevraRpc& rpc, TevraRpc::UsbDevice& device)
{
    auto item = describeRpcDevice (device, &plimo());

    Holder<TevraRpc::TevraProgrammer> programmer (rpc.createProgrammer (&device));

    if (programmer != nullptr)
    {
        for (uint32_t i = 0; i < programmer->rangeCount(); ++i)
        {
            if (auto* range = programmer->range (static_cast<int> (i)))
                item.ranges.push_back ({ std::string (range->name, strnlen (range->name, sizeof (range->name))),
                                         range->start, range->end, range->pageSizeWords() });
        }
    }

    return item;
}

// Calls visit with each RPC device the library opens, until visit returns true. visit may keep
// the device by taking it from its holder.
template <typename Visit>
void forEachRpcDevice (TevraRpc& rpc, Visit&& visit)
{
    Holder<TevraRpc::Enumerator> enumerator (rpc.createEnumerator (0xFFFF, 0xFFFF));

    if (enumerator == nullptr)
        return;

    for (;;)
    {
        // Skips what it cannot open; the device it returns is ours to release.
        Holder<TevraRpc::UsbDevice> device (enumerator->currentDevice());

        if (device == nullptr || visit (device) || ! enumerator->next())
            return;
    }
}

// The library's search opens every "Plimo" and claims its RPC interface for a moment. Writers of
// several at once (tevra-flash write --all) each search for theirs: one search at a time, or one
// would pass over the instrument another's search holds just then and take it for gone. A found
// instrument stays claimed by its writer; later searches pass it over.
std::mutex plimoSearch;

// Whether another program has claimed the DFU interface (in either mode) of the open "Tarvo Pro":
// a write's claim would fail. A free interface is claimed for the check and released again.
bool dfuInterfaceHeld (libusb_device* device, libusb_device_handle* handle)
{
    libusb_config_descriptor* config = nullptr;

    if (libusb_get_active_config_descriptor (device, &config) != LIBUSB_SUCCESS)
        return false;

    const int number = dfuInterfaceOf (config, -1);
    libusb_free_config_descriptor (config);

    if (number < 0)
        return false;

    const int claimed = libusb_claim_interface (handle, number);

    if (claimed == LIBUSB_SUCCESS)
        libusb_release_interface (handle, number);

    return claimed == LIBUSB_ERROR_BUSY;
}

// The instruments the RPC library does not report: every "Tarvo Pro", and the devices with the
// RPC interface that it passed over because this user may not open them or another program
// holds that interface.
void listByWalk (std::vector<Instrument>& found)
{
    UsbContextRef context;

    if (! context)
        return;

    for (auto* device : DeviceList (context.get()))
    {
        libusb_device_descriptor descriptor {};

        if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS)
            continue;

        const auto busPath = TevraRpcLinux::busPathOf (device);
        const bool listed = std::any_of (found.begin(), found.end(),
                                         [&] (const Instrument& item) { return item.attachment.busPath == busPath; });
        if (listed)
            continue;

        const auto byIds = identify (descriptor.idVendor, descriptor.idProduct, false);
        const bool tarvo = byIds == UsbIdentity::tarvoNormal || byIds == UsbIdentity::tarvoDfu;

        // Until it is opened only the descriptors tell that a device may carry the RPC interface.
        if (! tarvo && ! TevraRpcLinux::mayCarryRpcInterface (device))
            continue;

        const auto identity = tarvo ? byIds : identify (descriptor.idVendor, descriptor.idProduct, true);
        const auto* model = modelOf (identity);
        Instrument item;
        item.attachment = Attachment { model != nullptr ? model->name : "", busPath, {}, libusb_get_device_address (device) };
        item.mode = identity == UsbIdentity::tarvoDfu ? InstrumentMode::dfu
                  : identity == UsbIdentity::tarvoNormal ? InstrumentMode::normal : InstrumentMode::rpc;
        item.vendorId = descriptor.idVendor;
        item.productId = descriptor.idProduct;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open (device, &handle);

        if (opened == LIBUSB_ERROR_ACCESS)
        {
            item.openable = false;
            found.push_back (item);
            continue;
        }

        if (opened != LIBUSB_SUCCESS)
            continue;

        // A device the library passed over with its RPC interface free did not pass the
        // library's checks: none of ours.
        item.inUse = tarvo ? dfuInterfaceHeld (device, handle) : TevraRpcLinux::rpcInterfaceHeld (handle);

        if (tarvo || item.inUse)
        {
            item.attachment.serial = readSerial (device, handle);
            item.version = versionText (descriptor.bcdDevice);
            found.push_back (item);
        }

        libusb_close (handle);
    }
}

// What stands at a bus path where the RPC library found no "Plimo".
enum class Unreached { gone, refused, held };

Unreached unreachedAt (const std::string& busPath)
{
    UsbContextRef context;

    if (! context)
        return Unreached::gone;

    for (auto* device : DeviceList (context.get()))
    {
        if (TevraRpcLinux::busPathOf (device) != busPath)
            continue;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open (device, &handle);

        if (opened == LIBUSB_ERROR_ACCESS)
            return Unreached::refused;

        if (opened != LIBUSB_SUCCESS)
            return Unreached::gone;

        const bool held = TevraRpcLinux::rpcInterfaceHeld (handle);
        libusb_close (handle);
        return held ? Unreached::held : Unreached::gone;
    }

    return Unreached::gone;
}

// A "Plimo" the RPC library did not reach: refused to this user, held by another program, or gone.
WriteFailure notReached (const Instrument& instrument)
{
    switch (unreachedAt (instrument.attachment.busPath))
    {
        case Unreached::refused: return openFailure (LIBUSB_ERROR_ACCESS);
        case Unreached::held: return inUseFailure (FailureStep::open, "open: the RPC interface is held by another program");
        case Unreached::gone: break;
    }

    return openFailure (0);
}

WriteReport writePlimo (const Instrument& instrument, const WriteTarget& target,
                        const uint8_t* image, size_t size, const WriteCallbacks& callbacks,
                        const std::function<void()>& reached)
{
    // A context of its own: the session's synchronous transfers then wait for this instrument's
    // completions only, not for every other write's (tevra-flash write --all).
    Holder<TevraRpc> rpc (TevraRpcLinux::createOnOwnContext());

    if (rpc == nullptr)
        return { { FailureCause::notStarted, 0, FailureStep::open, "open: the RPC library could not start" } };

    Holder<TevraRpc::UsbDevice> device;
    {
        const std::lock_guard<std::mutex> searching (plimoSearch);

        forEachRpcDevice (*rpc, [&] (Holder<TevraRpc::UsbDevice>& candidate)
        {
            const auto reachedAt = plimoAttachment (*candidate);

            if (identify (candidate->vendorId(), candidate->productId(), true) != UsbIdentity::plimo
                || reachedAt.busPath != instrument.attachment.busPath || reachedAt.serial != instrument.attachment.serial)
                return false;

            device = std::move (candidate);
            return true;
        });
    }

    if (device == nullptr)
        return { notReached (instrument) };

    Holder<TevraRpc::TevraProgrammer> programmer (rpc->createProgrammer (device.get()));

    if (programmer == nullptr)
        return { { FailureCause::notStarted, 0, FailureStep::rpcCommand, "RPC range table: no answer" } };

    if (reached)
        reached();

    return writeRpcRange (*device, *programmer, target.rangeIndex, image, size, callbacks);
}

WriteReport writeTarvo (const Model& model, const Instrument& instrument, const uint8_t* image, size_t size,
                        const WriteCallbacks& callbacks, const std::function<void()>& reached)
{
    if (auto refused = checkDfuFits (size); refused.cause != FailureCause::none)
        return { refused };

    const auto& busPath = instrument.attachment.busPath;
    const auto wait = callbacks.wait ? callbacks.wait : WaitFunction (sleepFor);
    // A context of its own, for the reason writePlimo has one; it outlives the device.
    OwnUsbContext context;

    if (! context)
        return { { FailureCause::notStarted, 0, FailureStep::open, "open: libusb could not start" } };

    DfuDevice device;

    if (instrument.mode == InstrumentMode::normal)
    {
        const auto attempt = device.switchToDfuMode (model, context.get(), busPath, wait, callbacks.switchWait,
                                                     std::chrono::milliseconds (50), callbacks.log,
                                                     callbacks.shouldStop);

        if (attempt.stopped)
            return { { FailureCause::stopped, 0, FailureStep::switchMode, "switch: stopped while waiting for DFU mode" } };

        if (attempt.normal.status == OpenStatus::notFound)
        {
            // Switched already by someone else since the listing, or gone.
            if (! locateDevice (context.get(), model.vendorId, model.dfuProductId, busPath))
                return { openFailure (0) };
        }
        else if (attempt.normal.status != OpenStatus::opened)
        {
            return { openFailure (attempt.normal.usbError) };
        }
        else if (! attempt.inDfuMode)
        {
            std::string detail = "switch: not back in DFU mode within "
                                 + std::to_string (callbacks.switchWait.count()) + " ms";
            if (! switchRequestReached (attempt.requestResult))
                detail += " (request: " + usbErrorName (attempt.requestResult) + ")";
            return { { FailureCause::noDfuMode, 0, FailureStep::switchMode, detail } };
        }
    }

    const auto opened = device.open (context.get(), model.vendorId, model.dfuProductId, busPath, model.name, callbacks.log);

    if (opened.status != OpenStatus::opened)
        return { openFailure (opened.usbError) };

    // A serial number that cannot be read says nothing about whose it is.
    if (! instrument.attachment.serial.empty() && opened.serialError != 0)
        return { transferFailure (opened.serialError, FailureStep::open, "open: serial number") };

    if (! instrument.attachment.serial.empty() && opened.serial != instrument.attachment.serial)
        return { { FailureCause::unplugged, 0, FailureStep::open, "open: another instrument at " + busPath } };

    if (reached)
        reached();

    // Nothing retries here: the device is closed whatever the outcome.
    return writeDfuDevice (device, image, size, callbacks);
}
} // namespace

uint64_t RangeSummary::capacityBytes() const
{
    return rangeCapacityBytes (start, end);
}

const char* modeId (InstrumentMode mode)
{
    switch (mode)
    {
        case InstrumentMode::normal: return "normal";
        case InstrumentMode::dfu: return "dfu";
        case InstrumentMode::rpc: return "rpc";
    }

    return "";
}

std::vector<Instrument> listInstruments()
{
    std::vector<Instrument> found;

    {
        Holder<TevraRpc> rpc (createTevraRpc (256));

        if (rpc != nullptr)
            forEachRpcDevice (*rpc, [&] (Holder<TevraRpc::UsbDevice>& device)
            {
                // Nothing is asked of a device that is none of ours; a "Tarvo Pro" with the RPC
                // interface is listed by its ids from the walk.
                const auto identity = identify (device->vendorId(), device->productId(), true);

                if (identity == UsbIdentity::plimo)
                    found.push_back (describePlimo (*rpc, *device));
                else if (identity == UsbIdentity::unknownRpc)
                    found.push_back (describeRpcDevice (*device, nullptr));

                return false;
            });
    }

    listByWalk (found);

    // "Plimo"s, "Tarvo Pro"s, unknown devices.
    const auto rank = [] (const Instrument& item) { return item.model() == plimoModel ? 0 : item.known() ? 1 : 2; };

    std::stable_sort (found.begin(), found.end(), [&] (const Instrument& a, const Instrument& b)
    {
        if (rank (a) != rank (b))
            return rank (a) < rank (b);

        return a.attachment.busPath < b.attachment.busPath;
    });

    return found;
}

std::vector<std::string> attachedBusPaths()
{
    std::vector<std::string> paths;
    UsbContextRef context;

    if (! context)
        return paths;

    for (auto& model : models)
        for (const auto productId : { model.productId, model.dfuProductId })
            if (productId != 0)
                for (auto& location : locateDevices (context.get(), model.vendorId, productId))
                    paths.push_back (location.busPath);

    std::sort (paths.begin(), paths.end());
    paths.erase (std::unique (paths.begin(), paths.end()), paths.end());
    return paths;
}

bool namesInstrument (const Instrument& instrument, const std::string& busPathOrSerial)
{
    return ! busPathOrSerial.empty()
           && (instrument.attachment.busPath == busPathOrSerial || instrument.attachment.serial == busPathOrSerial);
}

int rangeIndexFor (const Instrument& instrument, const std::string& target)
{
    const int count = static_cast<int> (instrument.ranges.size());

    // The catalogue's words name a "Plimo"'s first and second range.
    for (int i = 0; i < static_cast<int> (plimo().targets.size()); ++i)
        if (target == plimo().targets[static_cast<size_t> (i)].word)
            return count > i ? i : -1;

    for (int i = 0; i < count; ++i)
        if (instrument.ranges[static_cast<size_t> (i)].name == target)
            return i;

    return -1;
}

uint64_t targetCapacity (const Instrument& instrument, const WriteTarget& target)
{
    if (const auto* model = modelNamed (instrument.model()); model != nullptr && model->protocol == Protocol::dfu)
        return uint64_t (dfuMaxBlocks) * dfuBlockSize;  // the 16-bit block numbers

    if (target.rangeIndex < 0 || static_cast<size_t> (target.rangeIndex) >= instrument.ranges.size())
        return 0;

    // A range table may claim gigabytes; no more than an image can be is offered.
    return imageCapacity (instrument.ranges[static_cast<size_t> (target.rangeIndex)].capacityBytes());
}

bool imageFits (const Instrument& instrument, const WriteTarget& target, uint64_t size)
{
    return size <= targetCapacity (instrument, target);
}

WriteReport writeInstrument (const Instrument& instrument, const WriteTarget& target,
                             const uint8_t* image, size_t size, const WriteCallbacks& callbacks,
                             const std::function<void()>& reached)
{
    if (image == nullptr || size == 0)
        return { { FailureCause::noImage, 0, FailureStep::fitCheck, {} } };

    if (! instrument.known())
        // Refused before anything is sent: a device none of ours is never opened for a write.
        return { { FailureCause::notStarted, 0, FailureStep::fitCheck, "not an instrument of a known model" } };

    if (! instrument.openable)
        return { openFailure (LIBUSB_ERROR_ACCESS) };

    if (instrument.inUse)
        return { inUseFailure (FailureStep::open, "open: held by another program") };

    if (const auto* model = modelNamed (instrument.model()); model != nullptr && model->protocol == Protocol::dfu)
        return writeTarvo (*model, instrument, image, size, callbacks, reached);

    return writePlimo (instrument, target, image, size, callbacks, reached);
}
} // namespace tevra
