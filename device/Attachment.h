// Which instrument, attached where: what binds a downloaded image and a shown outcome to one
// instrument, so that neither is carried over to another.
#pragma once

#include <string>

namespace tevra
{
struct Attachment
{
    std::string model;    // "Plimo" or "Tarvo Pro"
    std::string busPath;  // "<bus>-<port>[.<port>...]": kept across a restart on the same port
    std::string serial;   // empty when the instrument has none
    int address = 0;      // bus address: new at every attachment and every mode switch

    bool empty() const noexcept { return model.empty(); }

    // The same instrument, also after it restarted or changed mode on its port.
    bool sameInstrument (const Attachment& other) const
    {
        return ! empty() && model == other.model && busPath == other.busPath && serial == other.serial;
    }

    // The same instrument without a re-plug or restart in between.
    bool sameAttachment (const Attachment& other) const
    {
        return sameInstrument (other) && address == other.address;
    }
};
} // namespace tevra
