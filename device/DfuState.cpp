#include "DfuState.h"

libusb_device_handle* dfuHandle = nullptr;
int dfuInterface = 0;

namespace tevra
{
std::mutex& dfuHandleMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace tevra
