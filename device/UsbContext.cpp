#include "UsbContext.h"

#include <libusb.h>
#include <mutex>

namespace tevra
{
namespace
{
std::mutex contextMutex;
libusb_context* sharedContext = nullptr;
int references = 0;

libusb_context* acquireUsbContext()
{
    std::lock_guard<std::mutex> lock (contextMutex);

    if (references == 0)
    {
        libusb_context* created = nullptr;

        if (libusb_init (&created) != LIBUSB_SUCCESS)
            return nullptr;

        sharedContext = created;
    }

    ++references;
    return sharedContext;
}

void releaseUsbContext()
{
    std::lock_guard<std::mutex> lock (contextMutex);

    if (references == 0)
        return;

    if (--references == 0)
    {
        libusb_exit (sharedContext);
        sharedContext = nullptr;
    }
}
} // namespace

UsbContextRef::UsbContextRef() : context (acquireUsbContext()) {}

UsbContextRef::~UsbContextRef()
{
    if (context != nullptr)
        releaseUsbContext();
}

int UsbContextRef::referenceCount()
{
    std::lock_guard<std::mutex> lock (contextMutex);
    return references;
}

OwnUsbContext::OwnUsbContext()
{
    if (libusb_init (&context) != LIBUSB_SUCCESS)
        context = nullptr;
}

OwnUsbContext::~OwnUsbContext()
{
    if (context != nullptr)
        libusb_exit (context);
}
} // namespace tevra
