// The library instance on the Linux backend: factory, reference counting, clock, shared context.
#include "TevraRpc.h"
#include "linux/TevraRpcLinux.h"

#include <gtest/gtest.h>

namespace
{
TEST (CreateTevraRpc, AcceptsOnlyInterfaceVersion256)
{
    for (int version : { 0, 255, 257, 0x200, -256 })
        EXPECT_EQ (createTevraRpc (version), nullptr) << version;

    TevraRpc* rpc = createTevraRpc (256);
    ASSERT_NE (rpc, nullptr);
    EXPECT_EQ (rpc->getReferenceCount(), 1);
    rpc->retain();
    EXPECT_EQ (rpc->getReferenceCount(), 2);
    rpc->release();
    EXPECT_EQ (rpc->getReferenceCount(), 1);
    rpc->release();
}

TEST (CreateTevraRpc, InstancesShareOneContextThatOutlivesTheFirst)
{
    auto* first = static_cast<TevraRpcLinux*> (createTevraRpc (256));
    auto* second = static_cast<TevraRpcLinux*> (createTevraRpc (256));
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (first->usbContext(), second->usbContext());

    first->release();

    TevraRpc::Enumerator* enumerator = second->createEnumerator (0x1234, 0x5678);
    ASSERT_NE (enumerator, nullptr);
    EXPECT_EQ (static_cast<TevraRpcLinux::Enumerator_Linux*> (enumerator)->requestedVendorId(), 0x1234);
    EXPECT_EQ (static_cast<TevraRpcLinux::Enumerator_Linux*> (enumerator)->requestedProductId(), 0x5678);

    // Walk everything attached; whatever is found is released again.
    if (TevraRpc::UsbDevice* device = enumerator->currentDevice())
        device->release();
    while (enumerator->next()) {}
    EXPECT_FALSE (enumerator->hasCurrent());
    EXPECT_FALSE (enumerator->next());
    EXPECT_EQ (enumerator->currentDevice(), nullptr);

    // The enumerator keeps the context alive after its library instance is gone.
    second->release();
    enumerator->release();
}

TEST (Seconds, NeverGoesBackwards)
{
    TevraRpc* rpc = createTevraRpc (256);
    ASSERT_NE (rpc, nullptr);

    double previous = rpc->seconds();
    EXPECT_GT (previous, 0.0);

    for (int i = 0; i < 10000; ++i)
    {
        const double now = rpc->seconds();
        ASSERT_GE (now, previous);
        previous = now;
    }

    rpc->release();
}
} // namespace
