#include "Instruments.h"

#include "DfuDevice.h"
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
const char* const tarvoModel = tarvoPro().name;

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

Instrument describePlimo (TevraRpc& rpc, TevraRpc::UsbDevice& device)
{
    Instrument item;
    item.mode = InstrumentMode::rpc;
    item.version = versionText (device.releaseNumber());
    item.attachment = plimoAttachment (device);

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

// The instruments the RPC library does not report: every "Tarvo Pro", and any device of the
// vendor this user may not open.
void listByWalk (std::vector<Instrument>& found)
{
    UsbContextRef context;

    if (! context)
        return;

    libusb_device** devices = nullptr;
    const auto count = libusb_get_device_list (context.get(), &devices);

    for (ssize_t i = 0; i < count; ++i)
    {
        auto* device = devices[i];
        libusb_device_descriptor descriptor {};

        if (libusb_get_device_descriptor (device, &descriptor) != LIBUSB_SUCCESS || descriptor.idVendor != tarvoVendorId)
            continue;

        const auto busPath = TevraRpcLinux::busPathOf (device);
        const bool listed = std::any_of (found.begin(), found.end(),
                                         [&] (const Instrument& item) { return item.attachment.busPath == busPath; });
        if (listed)
            continue;

        const bool tarvo = descriptor.idProduct == tarvoNormalProductId || descriptor.idProduct == tarvoDfuProductId;
        Instrument item;
        item.attachment = Attachment { tarvo ? tarvoModel : plimoModel, busPath, {}, libusb_get_device_address (device) };
        item.mode = ! tarvo ? InstrumentMode::rpc
                            : descriptor.idProduct == tarvoDfuProductId ? InstrumentMode::dfu : InstrumentMode::normal;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open (device, &handle);

        if (opened == LIBUSB_ERROR_ACCESS)
        {
            item.openable = false;
            found.push_back (item);
            continue;
        }

        // Another device of the vendor (a "Plimo" whose RPC interface another program holds is
        // not writable either): only the "Tarvo Pro" is listed from here.
        if (opened != LIBUSB_SUCCESS || ! tarvo)
        {
            if (handle != nullptr)
                libusb_close (handle);
            continue;
        }

        item.attachment.serial = readSerial (device, handle);
        item.version = versionText (descriptor.bcdDevice);
        libusb_close (handle);
        found.push_back (item);
    }

    if (devices != nullptr)
        libusb_free_device_list (devices, 1);
}

// Whether a device at the bus path is attached but refused to this user.
bool refusedAt (const std::string& busPath)
{
    UsbContextRef context;

    if (! context)
        return false;

    libusb_device** devices = nullptr;
    const auto count = libusb_get_device_list (context.get(), &devices);
    bool refused = false;

    for (ssize_t i = 0; i < count && ! refused; ++i)
    {
        if (TevraRpcLinux::busPathOf (devices[i]) != busPath)
            continue;

        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open (devices[i], &handle);

        if (opened == LIBUSB_SUCCESS)
            libusb_close (handle);

        refused = opened == LIBUSB_ERROR_ACCESS;
    }

    if (devices != nullptr)
        libusb_free_device_list (devices, 1);

    return refused;
}

// A "Plimo" the RPC library did not reach: refused to this user, or gone.
WriteFailure notReached (const Instrument& instrument)
{
    return refusedAt (instrument.attachment.busPath) ? openFailure (LIBUSB_ERROR_ACCESS) : openFailure (0);
}

WriteReport writePlimo (const Instrument& instrument, const WriteTarget& target,
                        const uint8_t* image, size_t size, const WriteCallbacks& callbacks)
{
    Holder<TevraRpc> rpc (createTevraRpc (256));

    if (rpc == nullptr)
        return { { FailureCause::notStarted, 0, FailureStep::open, "open: the RPC library could not start" } };

    Holder<TevraRpc::UsbDevice> device;
    {
        const std::lock_guard<std::mutex> searching (plimoSearch);

        forEachRpcDevice (*rpc, [&] (Holder<TevraRpc::UsbDevice>& candidate)
        {
            const auto reachedAt = plimoAttachment (*candidate);

            if (reachedAt.busPath != instrument.attachment.busPath || reachedAt.serial != instrument.attachment.serial)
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

    return writeRpcRange (*device, *programmer, target.rangeIndex, image, size, callbacks);
}

WriteReport writeTarvo (const Instrument& instrument, const uint8_t* image, size_t size, const WriteCallbacks& callbacks)
{
    if (auto refused = checkDfuFits (size); refused.cause != FailureCause::none)
        return { refused };

    const auto& busPath = instrument.attachment.busPath;
    const auto wait = callbacks.wait ? callbacks.wait : WaitFunction (sleepFor);
    UsbContextRef context;

    if (! context)
        return { { FailureCause::notStarted, 0, FailureStep::open, "open: libusb could not start" } };

    DfuDevice device;

    if (instrument.mode == InstrumentMode::normal)
    {
        const auto attempt = device.switchToDfuMode (context.get(), busPath, wait, callbacks.switchWait,
                                                     std::chrono::milliseconds (50), callbacks.log,
                                                     callbacks.shouldStop);

        if (attempt.stopped)
            return { { FailureCause::stopped, 0, FailureStep::switchMode, "switch: stopped while waiting for DFU mode" } };

        if (attempt.normal.status == OpenStatus::notFound)
        {
            // Switched already by someone else since the listing, or gone.
            if (! locateDevice (context.get(), tarvoVendorId, tarvoDfuProductId, busPath))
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

    const auto opened = device.open (context.get(), tarvoVendorId, tarvoDfuProductId, busPath, tarvoModel, callbacks.log);

    if (opened.status != OpenStatus::opened)
        return { openFailure (opened.usbError) };

    // A serial number that cannot be read says nothing about whose it is.
    if (! instrument.attachment.serial.empty() && opened.serialError != 0)
        return { transferFailure (opened.serialError, FailureStep::open, "open: serial number") };

    if (! instrument.attachment.serial.empty() && opened.serial != instrument.attachment.serial)
        return { { FailureCause::unplugged, 0, FailureStep::open, "open: another instrument at " + busPath } };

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
                found.push_back (describePlimo (*rpc, *device));
                return false;
            });
    }

    listByWalk (found);

    std::stable_sort (found.begin(), found.end(), [] (const Instrument& a, const Instrument& b)
    {
        if (a.model() != b.model())
            return a.model() == plimoModel;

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

    if (target == "firmware")
        return count > 0 ? 0 : -1;

    if (target == "soundbank")
        return count > 1 ? 1 : -1;

    for (int i = 0; i < count; ++i)
        if (instrument.ranges[static_cast<size_t> (i)].name == target)
            return i;

    return -1;
}

uint64_t targetCapacity (const Instrument& instrument, const WriteTarget& target)
{
    if (instrument.model() == tarvoModel)
        return uint64_t (dfuMaxBlocks) * dfuBlockSize;  // the 16-bit block numbers

    if (target.rangeIndex < 0 || static_cast<size_t> (target.rangeIndex) >= instrument.ranges.size())
        return 0;

    return instrument.ranges[static_cast<size_t> (target.rangeIndex)].capacityBytes();
}

bool imageFits (const Instrument& instrument, const WriteTarget& target, uint64_t size)
{
    return size <= targetCapacity (instrument, target);
}

WriteReport writeInstrument (const Instrument& instrument, const WriteTarget& target,
                             const uint8_t* image, size_t size, const WriteCallbacks& callbacks)
{
    if (image == nullptr || size == 0)
        return { { FailureCause::noImage, 0, FailureStep::fitCheck, {} } };

    if (! instrument.openable)
        return { openFailure (LIBUSB_ERROR_ACCESS) };

    if (instrument.model() == tarvoModel)
        return writeTarvo (instrument, image, size, callbacks);

    return writePlimo (instrument, target, image, size, callbacks);
}
} // namespace tevra
