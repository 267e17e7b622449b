// main() for test binaries that host emulated USB devices: a binary started
// by hand re-executes itself under the umockdev preload first.
#include <vusb/Testbed.h>

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    vusb::ensurePreloaded (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
