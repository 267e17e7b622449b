// The open handle of the DFU-capable instrument and its DFU interface number, one of each per process.
// The dialog, the discovery walks and the download worker share them.
#pragma once

#include <mutex>

struct libusb_device_handle;

// Null while no DFU-capable instrument is open. Open and close it only through the functions of
// UsbWalks.h: an open handle keeps the shared libusb context alive.
extern libusb_device_handle* dfuHandle;

// Interface number of the DFU interface of the device behind dfuHandle.
extern int dfuInterface;

namespace tevra
{
// Held by whoever uses or replaces dfuHandle: the download holds it for its whole run, the
// discovery walks only try it, so that a probe never closes the handle under a running download.
std::mutex& dfuHandleMutex();
} // namespace tevra
