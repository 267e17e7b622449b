// The instruments this updater knows, one row each: how each is named and found on USB, what the
// catalogue calls it and what can be written into it. Discovery, the catalogue request, the window
// and tevra-flash all read this table; another instrument is one more row (and its protocol).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tevra
{
enum class Protocol
{
    rpc,  // the maker's RPC library, found by its vendor-specific interface
    dfu,  // USB DFU, after a class request switches the normal-mode device
};

// One thing a user can pick to write.
struct ModelTarget
{
    int itemId;                  // id in the window's target list (1 firmware, 2 soundbank)
    const char* label;           // the list item's text ("固件"); a "Plimo" adds its range after "："
    const char* word;            // "firmware" / "soundbank", as typed on the command line
    int downloadKind;            // the catalogue request's kind (1 to 4)
    const char* catalogueModel;  // the query's model text
    const char* fileNamePrefix;  // a downloaded firmware is shown as prefix + version + ".bin"
    const char* fixedFileName;   // shown instead for a soundbank, whose version is not shown
};

struct Model
{
    const char* name;             // "Plimo", "Tarvo Pro": compared as whole texts
    const char* deviceType;       // the kind the window names: "TevraRPCDevice", "LibUSBDevice"
    Protocol protocol;
    uint16_t vendorId;
    uint16_t productId;           // as it runs its firmware (a DFU instrument's normal mode)
    uint16_t dfuProductId;        // in DFU mode; 0 when it has none
    const char* cataloguePid;     // the query's pid and vid texts
    const char* catalogueVid;
    std::array<ModelTarget, 2> targets;  // firmware, soundbank
};

inline constexpr std::array<Model, 2> models { {
    { "Plimo", "TevraRPCDevice", Protocol::rpc, 0x1ACC, 0x1A87, 0, "0x1A87", "0x1ACC",
      { { { 1, u8"固件", "firmware", 1, "KR5T", " KR5T_", nullptr },
          { 2, u8"音色", "soundbank", 2, "KR5T_Sound", nullptr, " KR5T_V3Sound_Tarvo.bin" } } } },
    { "Tarvo Pro", "LibUSBDevice", Protocol::dfu, 0x1ACC, 0x1AA5, 0x1AA6, "0x1AA6", "0x1ACC",
      { { { 1, u8"固件", "firmware", 3, "PX17", " PX17_", nullptr },
          { 2, u8"音色", "soundbank", 4, "PX17_Sound", nullptr, " PX17_V22_withSoundband.bin" } } } },
} };

inline const Model& plimo() { return models[0]; }
inline const Model& tarvoPro() { return models[1]; }

// The row of a model name (exact text), or null.
inline const Model* modelNamed (const std::string& name)
{
    for (auto& model : models)
        if (name == model.name)
            return &model;

    return nullptr;
}

// The target of a model picked by its index in the list (0 firmware, 1 soundbank), or null.
inline const ModelTarget* targetAt (const Model& model, int index)
{
    return index >= 0 && index < static_cast<int> (model.targets.size()) ? &model.targets[static_cast<size_t> (index)] : nullptr;
}

// The command line's word for the target at index (every model names its targets alike):
// "firmware", "soundbank"; "" for no such index.
inline const char* targetWordAt (int index)
{
    const auto* target = targetAt (models[0], index);
    return target != nullptr ? target->word : "";
}

// The target a command-line word names, or null.
inline const ModelTarget* targetNamed (const Model& model, const std::string& word)
{
    for (auto& target : model.targets)
        if (word == target.word)
            return &target;
    return nullptr;
}

// The row of a catalogue download kind, and its target; nulls when none.
inline const Model* modelOfKind (int kind, const ModelTarget** target = nullptr)
{
    for (auto& model : models)
        for (auto& t : model.targets)
            if (t.downloadKind == kind)
            {
                if (target != nullptr)
                    *target = &t;
                return &model;
            }

    return nullptr;
}
} // namespace tevra
