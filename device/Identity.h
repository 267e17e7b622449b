// Which instrument a USB device is, decided here only: a "Tarvo Pro" by its ids in either mode,
// a "Plimo" by its RPC interface together with its own ids. Another device that carries the RPC
// interface is an unknown instrument: listed with its ids, never written, never shown as a page.
#pragma once

#include "Models.h"

#include <cstdint>

namespace tevra
{
enum class UsbIdentity
{
    other,       // none of ours: no RPC interface and no known ids
    plimo,       // the RPC interface and the "Plimo"'s ids
    tarvoNormal, // the "Tarvo Pro" running its firmware
    tarvoDfu,    // the "Tarvo Pro" in DFU mode
    unknownRpc,  // the RPC interface with ids of no model of ours
};

// hasRpcInterface: the device carries the RPC interface (found by the library, or the same
// interface held by another program).
constexpr UsbIdentity identify (uint16_t vendorId, uint16_t productId, bool hasRpcInterface)
{
    for (auto& model : models)
    {
        if (model.vendorId != vendorId)
            continue;

        if (model.protocol == Protocol::dfu && productId == model.productId)
            return UsbIdentity::tarvoNormal;

        if (model.protocol == Protocol::dfu && productId == model.dfuProductId)
            return UsbIdentity::tarvoDfu;

        if (model.protocol == Protocol::rpc && productId == model.productId && hasRpcInterface)
            return UsbIdentity::plimo;
    }

    return hasRpcInterface ? UsbIdentity::unknownRpc : UsbIdentity::other;
}

// The model of the identity; null for an unknown or foreign device.
inline const Model* modelOf (UsbIdentity identity)
{
    switch (identity)
    {
        case UsbIdentity::plimo: return &plimo();
        case UsbIdentity::tarvoNormal:
        case UsbIdentity::tarvoDfu: return &tarvoPro();
        case UsbIdentity::other:
        case UsbIdentity::unknownRpc: break;
    }

    return nullptr;
}
} // namespace tevra
