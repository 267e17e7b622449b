#include "DfuDevice.h"

#include "linux/TevraRpcLinux.h"

#include <libusb.h>

namespace tevra
{
int dfuInterfaceOf (const libusb_config_descriptor* configuration, int previous)
{
    if (configuration == nullptr)
        return previous;

    int found = previous;

    for (int i = 0; i < configuration->bNumInterfaces; ++i)
    {
        const auto& interface = configuration->interface[i];

        if (interface.num_altsetting < 1 || interface.altsetting == nullptr)
            continue;

        const auto& first = interface.altsetting[0];

        if (first.bInterfaceClass == 0xFE && first.bInterfaceSubClass == 0x01)
            found = first.bInterfaceNumber;
    }

    return found;
}

bool switchRequestReached (int result)
{
    return result >= 0 || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_NO_DEVICE;
}

DfuDevice::~DfuDevice()
{
    close();
}

OpenResult DfuDevice::open (libusb_context* usb, uint16_t vendorId, uint16_t productId, const std::string& busPath,
                            const char* model, const LogFunction& log)
{
    // A handle left from an earlier walk (its device may have gone) would leak when replaced.
    close();

    OpenResult result;

    if (usb == nullptr)
    {
        result.status = OpenStatus::noContext;
        return result;
    }

    DeviceList devices (usb);

    for (auto* device : devices)
    {
        uint16_t releaseNumber = 0;

        if (! hasIds (device, vendorId, productId, &releaseNumber)
            || (! busPath.empty() && TevraRpcLinux::busPathOf (device) != busPath))
            continue;

        libusb_device_handle* opened = nullptr;
        const int status = libusb_open (device, &opened);

        if (status != LIBUSB_SUCCESS)
        {
            logLine (log, LogChannel::error, "Failed to open DFU device!\n");
            lastError = status;
            result.status = OpenStatus::openFailed;
            result.usbError = status;
            return result;
        }

        libusb_config_descriptor* configuration = nullptr;
        const int read = libusb_get_active_config_descriptor (device, &configuration);

        if (read != LIBUSB_SUCCESS)
        {
            libusb_close (opened);
            lastError = read;
            result.status = OpenStatus::configFailed;
            result.usbError = read;
            return result;
        }

        interfaceNumber = dfuInterfaceOf (configuration, interfaceNumber);
        libusb_free_config_descriptor (configuration);

        context.emplace();
        handle = opened;
        release = releaseNumber;
        lastError = 0;

        result.status = OpenStatus::opened;
        result.releaseNumber = releaseNumber;
        result.location = { TevraRpcLinux::busPathOf (device), libusb_get_device_address (device), releaseNumber };
        result.serial = readSerial (device, opened, &result.serialError);
        attached = Attachment { model != nullptr ? model : "", result.location.busPath, result.serial,
                                result.location.address };
        return result;
    }

    return result;
}

int DfuDevice::sendSwitchRequest (unsigned int timeoutMs)
{
    if (handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    return libusb_control_transfer (handle, LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE,
                                    switchToDfuRequest, 0, static_cast<uint16_t> (interfaceNumber),
                                    nullptr, 0, timeoutMs);
}

SwitchAttempt DfuDevice::switchToDfuMode (const Model& model, libusb_context* usb, const std::string& busPath,
                                          const WaitFunction& wait,
                                          std::chrono::milliseconds switchWait, std::chrono::milliseconds pollStep,
                                          const LogFunction& log, const StopRequest& shouldStop)
{
    SwitchAttempt attempt;
    attempt.normal = open (usb, model.vendorId, model.productId, busPath, model.name, log);

    if (attempt.normal.status != OpenStatus::opened)
        return attempt;

    // The answer is only logged: an instrument may leave the bus before it answers, and one that
    // ignores the request is caught by not coming back in DFU mode.
    attempt.requestResult = sendSwitchRequest (switchRequestTimeoutMs);

    if (! switchRequestReached (attempt.requestResult))
    {
        lastError = attempt.requestResult;
        logLine (log, LogChannel::error, std::string ("DFU switch request: ") + libusb_error_name (attempt.requestResult) + "\n");
    }

    // Only the instrument asked may end the wait: another one already in DFU mode is not it.
    const auto switchedPath = attempt.normal.location.busPath;
    close();

    if (pollStep.count() <= 0)
        pollStep = std::chrono::milliseconds (50);

    // Polled rather than slept through: the instrument is usually back well before the limit.
    for (auto waited = std::chrono::milliseconds (0); waited < switchWait; waited += pollStep)
    {
        if (! pauseUnlessStopped (wait, pollStep, shouldStop))
        {
            attempt.stopped = true;
            break;
        }

        if (locateDevice (usb, model.vendorId, model.dfuProductId, switchedPath))
        {
            attempt.inDfuMode = true;
            break;
        }
    }

    return attempt;
}

DfuResult DfuDevice::download (const uint8_t* image, size_t size, const DfuCallbacks& callbacks,
                               unsigned int transferTimeoutMs)
{
    if (handle == nullptr)
    {
        DfuResult result;
        result.outcome = image == nullptr || size == 0 ? DfuOutcome::emptyImage : DfuOutcome::noDevice;
        return result;
    }

    LibusbDfuTransport transport (handle, transferTimeoutMs);
    auto result = downloadDfuImage (transport, interfaceNumber, image, size, callbacks);

    if (result.libusbResult < 0)
        lastError = result.libusbResult;

    return result;
}

void DfuDevice::close()
{
    if (handle == nullptr)
        return;

    // Harmless when the interface was never claimed: libusb then answers NOT_FOUND.
    libusb_release_interface (handle, interfaceNumber);
    libusb_close (handle);
    handle = nullptr;
    attached = {};
    release = 0;
    context.reset();
}

DfuResult runDfuUpdate (DfuDevice& device, const uint8_t* image, size_t size, const DfuCallbacks& callbacks,
                        unsigned int transferTimeoutMs)
{
    if (image == nullptr || size == 0)
        return {};

    auto result = device.download (image, size, callbacks, transferTimeoutMs);

    if (result.ok())
    {
        // The outcome is known: a stop only cuts the pause short.
        pauseUnlessStopped (callbacks.wait, std::chrono::milliseconds (200), callbacks.shouldStop);
        device.close();
    }

    return result;
}
} // namespace tevra
