/*
 * Runs gifstate on worker threads while the programTargetComboBox is disabled, then pumps the
 * message loop until the indicator it posts has turned up in the dialog. The combo box's enabled
 * state stands for "still busy": with the list enabled again, a late indicator must not be created
 * at all. Each test joins its workers before pumping, so gifstate must return without waiting for
 * the message thread.
 */
#include "JuceTestSupport.h"
#include "app/Settings.h"
#include "ProgramDialogAccess.h"
#include "ui/AnimatedGIF.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// The build puts the shipped picture beside this test program, where the busy step looks.
class BusyStep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (makeSettingsOptions());
        dialog = std::make_unique<ProgramDialog> (&properties);
        inside (dialog).networkStatus = [] { return std::optional<bool>(); };   // keep the timer idle
        inside (dialog).programTargetComboBox->setEnabled (false);              // a download is running
    }
    void TearDown() override { dialog.reset(); }

    // Looks through the children rather than at busyIndicator, because a second component left
    // behind would not show in that one pointer.
    int indicatorsInDialog() const
    {
        int count = 0;
        for (auto* child : dialog->getChildren())
            if (dynamic_cast<AnimatedGIFComponent*> (child) != nullptr)
                ++count;
        return count;
    }

    // The dialog keeps a pointer to properties, so it is declared last and is also released first
    // in TearDown.
    TempConfigHome config;
    juce::ApplicationProperties properties;
    std::unique_ptr<ProgramDialog> dialog;
};
} // namespace

TEST_F (BusyStep, IndicatorRunsInTheDialogsCentre)
{
    std::thread worker ([this] { inside (dialog).gifstate(); });
    worker.join();
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).busyIndicator != nullptr; }));

    auto& indicator = *inside (dialog).busyIndicator;
    // The centre is 275 + 25 = 300 and 195 + 25 = 220, the middle of a 600 by 440 area.
    EXPECT_EQ (indicator.getBounds(), juce::Rectangle<int> (275, 195, 50, 50));
    EXPECT_TRUE (indicator.isVisible());
    EXPECT_EQ (dialog->getChildren().getLast(), &indicator);
    EXPECT_TRUE (indicator.isTimerRunning());
    EXPECT_GT (indicator.frames.size(), 1);
    EXPECT_EQ (indicator.currentFrame, 0);

    EXPECT_TRUE (pumpUntil ([&] { return indicator.currentFrame != 0; }, 3000)) << "the indicator does not turn";

    // Hidden, it stops turning.
    indicator.setVisible (false);
    EXPECT_FALSE (indicator.isTimerRunning());
}

TEST_F (BusyStep, TwoStepsLeaveOneIndicator)
{
    std::thread first ([this] { inside (dialog).gifstate(); });
    std::thread second ([this] { inside (dialog).gifstate(); });
    // The message thread is blocked in these joins, so both calls have posted before either step
    // can run.
    first.join();
    second.join();
    pumpMessages (200);   // both posted steps run

    ASSERT_NE (inside (dialog).busyIndicator, nullptr);
    EXPECT_EQ (indicatorsInDialog(), 1);
    EXPECT_TRUE (inside (dialog).busyIndicator->isVisible());
}

TEST_F (BusyStep, IndicatorArrivingAfterTheResultIsNotStarted)
{
    // The download finished first: the result was shown and the list enabled again.
    inside (dialog).programTargetComboBox->setEnabled (true);
    std::thread worker ([this] { inside (dialog).gifstate(); });
    worker.join();
    pumpMessages (200);

    EXPECT_EQ (inside (dialog).busyIndicator, nullptr);
    EXPECT_EQ (indicatorsInDialog(), 0);
}
