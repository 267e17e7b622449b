// Runs the calling thread (and threads it starts from now on) without the capabilities that let
// root open files regardless of their mode, so a test running as root sees what a user without
// access to the device node sees. Restores the previous set when it goes out of scope.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class WithoutFileAccessOverride
{
public:
    WithoutFileAccessOverride()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        saved = syscall (SYS_capget, &header, previous) == 0;

        if (! saved)
            return;

        __user_cap_data_struct reduced[2] = { previous[0], previous[1] };
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        reduced[0].effective &= ~mask;
        syscall (SYS_capset, &header, reduced);
    }

    ~WithoutFileAccessOverride()
    {
        if (saved)
            syscall (SYS_capset, &header, previous);
    }

    WithoutFileAccessOverride (const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator= (const WithoutFileAccessOverride&) = delete;

private:
    __user_cap_header_struct header {};
    __user_cap_data_struct previous[2] {};
    bool saved = false;
};
