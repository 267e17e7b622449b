// The window's dialog against emulated instruments: its settings in the test's own config folder,
// and every box it left open closed before the dialog and the instruments go. Shared by the
// suites that drive the dialog over the real libusb.
#pragma once

#include "JuceTestSupport.h"
#include "VirtualUsbFixture.h"
#include "app/Settings.h"
#include "ProgramDialogAccess.h"

#include <memory>

// The topmost box the dialog put up, or none.
inline juce::AlertWindow* openAlert()
{
    auto* manager = juce::ModalComponentManager::getInstance();
    for (int i = 0; i < manager->getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (manager->getModalComponent (i)))
            return alert;
    return nullptr;
}

class DialogUsbFixture : public VirtualUsbFixture
{
protected:
    void SetUp() override
    {
        VirtualUsbFixture::SetUp();
        properties.setStorageParameters (makeSettingsOptions());
    }

    void TearDown() override
    {
        // A completion or question box over the dialog.
        while (auto* alert = openAlert())
            alert->exitModalState (0);
        dialog.reset();
        pumpMessages (20);
        VirtualUsbFixture::TearDown();
    }

    TempConfigHome config;
    juce::ApplicationProperties properties;
    std::unique_ptr<ProgramDialog> dialog;
};
