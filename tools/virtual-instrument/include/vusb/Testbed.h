// A umockdev testbed that hosts emulated USB instruments.
//
// The process that creates a Testbed must run with
// LD_PRELOAD=libumockdev-preload.so.0 (see ensurePreloaded); libusb clients in
// the same process, or in child processes started with environment(), then
// see the emulated devices as real ones. Only one Testbed may exist at a time
// in a process (umockdev keeps its location in the UMOCKDEV_DIR variable).
#pragma once

#include "vusb/Plimo.h"
#include "vusb/TarvoPro.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vusb
{

class Testbed
{
public:
    Testbed();
    ~Testbed(); // unplugs every device, then removes the testbed directory
    Testbed (const Testbed&) = delete;
    Testbed& operator= (const Testbed&) = delete;

    // Devices live as long as the testbed. Names must be unique ("plimo", "tarvo", ...).
    Plimo& addPlimo (const PlimoConfig& config = {}, const std::string& name = "plimo");
    TarvoPro& addTarvo (const TarvoConfig& config = {}, const std::string& name = "tarvo");

    VirtualDevice* find (const std::string& name) const;
    std::vector<VirtualDevice*> devices() const;

    // Testbed root directory (the value of UMOCKDEV_DIR).
    const std::string& root() const;

    // Environment entries a child process needs to see the devices:
    // LD_PRELOAD (the testbed's own preload, then umockdev's), UMOCKDEV_DIR, and for
    // sanitized builds ASAN_OPTIONS with verify_asan_link_order=0.
    std::vector<std::pair<std::string, std::string>> environment() const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};

// True when libumockdev-preload is loaded into this process.
bool isPreloaded();

// If this process is not preloaded, re-executes /proc/self/exe with the same
// arguments and LD_PRELOAD=libvusb-preload.so:libumockdev-preload.so.0 (plus
// ASAN_OPTIONS verify_asan_link_order=0); the first serialises the opens and
// closes umockdev's preload keeps a table of, and keeps failed opens of the
// instruments' nodes from leaking its sockets. Returns only when already
// preloaded (true), or when the re-exec failed or did not take (then whether
// umockdev's preload is loaded: without the first the testbed still works).
bool ensurePreloaded (int argc, char** argv);

} // namespace vusb
