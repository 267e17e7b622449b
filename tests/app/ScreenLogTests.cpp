// The screen log reads what a person can read in the windows, and writes what came and went.
#include "JuceTestSupport.h"
#include "app/ScreenLog.h"
#include "dialog/UserMessages.h"
#include "ui/ReadOnlyField.h"

#include <gtest/gtest.h>

using tevra::readableTexts;

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

juce::StringArray texts (std::initializer_list<juce::String> list)
{
    juce::StringArray result;
    for (auto& text : list)
        result.add (text);
    return result;
}
} // namespace

namespace juce
{
void PrintTo (const StringArray& texts, std::ostream* os) { *os << "[" << texts.joinIntoString (" | ") << "]"; }
} // namespace juce

namespace
{

juce::Label& addLabel (juce::Component& parent, juce::OwnedArray<juce::Component>& owner, const juce::String& text,
                       juce::Rectangle<int> bounds)
{
    auto* label = new juce::Label ({}, text);
    owner.add (label);
    parent.addAndMakeVisible (label);
    label->setBounds (bounds);
    return *label;
}
} // namespace

TEST (ScreenLogTexts, OnlyWhatIsVisibleAndInsideItsParents)
{
    juce::Component root;
    root.setBounds (0, 0, 300, 200);
    juce::OwnedArray<juce::Component> owned;

    addLabel (root, owned, "shown", { 10, 10, 100, 20 });
    addLabel (root, owned, "hidden", { 10, 40, 100, 20 }).setVisible (false);
    addLabel (root, owned, "outside", { 400, 10, 100, 20 });
    addLabel (root, owned, "no room", { 10, 70, 0, 20 });
    addLabel (root, owned, "invisible ink", { 10, 100, 100, 20 }).setColour (juce::Label::textColourId, juce::Colours::transparentBlack);
    addLabel (root, owned, "  two\nlines \r\n", { 10, 130, 100, 20 });
    addLabel (root, owned, "", { 10, 160, 100, 20 });

    juce::Component hiddenPanel;
    root.addChildComponent (hiddenPanel);
    hiddenPanel.setBounds (150, 0, 150, 200);
    addLabel (hiddenPanel, owned, "in a hidden panel", { 0, 0, 100, 20 });

    // Partly inside its parent: readable.
    juce::Component panel;
    root.addAndMakeVisible (panel);
    panel.setBounds (150, 100, 100, 100);
    addLabel (panel, owned, "half in", { 50, 0, 100, 20 });
    addLabel (panel, owned, "below the panel", { 0, 120, 100, 20 });

    EXPECT_EQ (readableTexts (root), texts ({ "shown", "two lines", "half in" }));
}

TEST (ScreenLogTexts, EditorsListsButtonsAndTaggedTexts)
{
    juce::Component root;
    root.setBounds (0, 0, 400, 300);

    juce::TextEditor editor;
    root.addAndMakeVisible (editor);
    editor.setBounds (0, 0, 200, 24);
    editor.setText (" PX17_2.1.bin");

    juce::ComboBox chosen, empty;
    for (auto* list : { &chosen, &empty })
    {
        root.addAndMakeVisible (list);
        list->addItem (utf8 (u8"固件"), 1);
        list->addItem (utf8 (u8"音色"), 2);
        list->setTextWhenNothingSelected ("pick one");
    }
    chosen.setBounds (0, 30, 200, 24);
    empty.setBounds (0, 60, 200, 24);
    chosen.setSelectedId (2, juce::dontSendNotification);
    chosen.setEnabled (false);   // a locked list still shows its choice

    juce::TextButton button (utf8 (u8"升级"));
    root.addAndMakeVisible (button);
    button.setBounds (0, 90, 100, 24);

    juce::Component painted;
    root.addAndMakeVisible (painted);
    painted.setBounds (0, 120, 100, 24);
    painted.getProperties().set (tevra::shownTextProperty, "painted\ntext");

    EXPECT_EQ (readableTexts (root),
               texts ({ "PX17_2.1.bin", utf8 (u8"音色"), "pick one", utf8 (u8"升级"), "painted text" }));
}

TEST (ScreenLogTexts, AReadOnlyFieldIsReadAsAnEditor)
{
    juce::Component root;
    root.setBounds (0, 0, 400, 100);
    tevra::ReadOnlyField device, hidden, transparent;
    for (auto* field : { &device, &hidden, &transparent })
    {
        root.addAndMakeVisible (field);
        field->setBounds (0, 0, 368, 24);
    }
    device.setText ("Plimo");
    hidden.setText ("hidden");
    hidden.setVisible (false);
    transparent.setText ("clear");
    transparent.setColour (juce::TextEditor::textColourId, juce::Colours::transparentBlack);

    EXPECT_EQ (readableTexts (root), texts ({ "Plimo" }));
}

TEST (ScreenLogTexts, AMessageBoxIsReadThroughItsTagAlone)
{
    // The box paints its message; its transparent accessibility label is not for the eye.
    juce::AlertWindow box ({}, "message", juce::MessageBoxIconType::WarningIcon);
    box.addButton (utf8 (u8"确认"), 1);
    EXPECT_EQ (readableTexts (box), texts ({ utf8 (u8"确认") }));

    box.getProperties().set (tevra::shownTextProperty, "message");
    EXPECT_EQ (readableTexts (box), texts ({ "message", utf8 (u8"确认") }));
}

TEST (ScreenLogOnScreen, WarningBoxIsReadWithItsMessage)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    const auto message = utf8 (u8"网络没有连接，请进行连接！！！");
    int result = -1;
    tevra::openWarningBox (message, [&result] (int r) { result = r; });
    auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (box, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return box->isShowing(); }));

    const auto onScreen = tevra::readableTextsOnScreen();
    EXPECT_TRUE (onScreen.contains (message)) << onScreen.joinIntoString (" | ");
    EXPECT_TRUE (onScreen.contains (utf8 (u8"确认")));
    EXPECT_TRUE (onScreen.contains (utf8 (u8"取消")));

    box->exitModalState (1);
    ASSERT_TRUE (pumpUntil ([&] { return result == 1; }));
}

TEST (ScreenLogOnScreen, AWarningBoxOverAWindowIsAChildWindowCentredInIt)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::DocumentWindow window ("main", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, false);
    window.setUsingNativeTitleBar (true);
    auto* content = new juce::Component();
    content->setSize (600, 440);
    window.setContentOwned (content, true);
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.addToDesktop();
    window.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing(); }));

    const auto message = utf8 (u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，\n\n否则可能会导致升级失败！");
    int result = -1;
    tevra::openWarningBox (message, [&result] (int r) { result = r; }, content);
    auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (box, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return box->isShowing(); }));

    // A native window of its own, inside the main window's, laid out before it got there.
    ASSERT_NE (box->getPeer(), nullptr);
    EXPECT_NE (box->getPeer(), window.getPeer());
    EXPECT_EQ (box->getBounds(), window.getLocalBounds().withSizeKeepingCentre (box->getWidth(), box->getHeight()));
    const auto onScreen = tevra::readableTextsOnScreen();
    EXPECT_TRUE (onScreen.contains (utf8 (u8"确认"))) << onScreen.joinIntoString (" | ");
    EXPECT_TRUE (onScreen.contains (utf8 (u8"取消"))) << onScreen.joinIntoString (" | ");

    box->exitModalState (0);
    ASSERT_TRUE (pumpUntil ([&] { return result == 0; }));
}

TEST (ScreenLogOnScreen, WritesWhatCameAndWhatWent)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::DocumentWindow window ("screen log test", juce::Colours::grey, 0, true);
    juce::Label first ({}, "first"), second ({}, "second");
    auto* content = new juce::Component();
    content->setSize (300, 100);
    content->addAndMakeVisible (first);
    content->addAndMakeVisible (second);
    first.setBounds (0, 0, 100, 20);
    second.setBounds (0, 30, 100, 20);
    window.setContentOwned (content, true);
    window.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing(); }));

    tevra::ScreenLog log;   // looks only when asked
    EXPECT_EQ (log.update(), "TevraProgrammer: screen log test\nTevraProgrammer: first\nTevraProgrammer: second\n");
    EXPECT_EQ (log.update(), "");

    first.setText ("third", juce::dontSendNotification);
    second.setVisible (false);
    EXPECT_EQ (log.update(), "TevraProgrammer: gone: first\nTevraProgrammer: gone: second\nTevraProgrammer: third\n");

    window.setVisible (false);
    EXPECT_EQ (log.update(), "TevraProgrammer: gone: screen log test\nTevraProgrammer: gone: third\n");
}

// A text from outside (a serial number, a file name) shows in the window as it came; its line
// on the terminal shows what the terminal would obey escaped. Chinese and the spaces that stand
// for line breaks stay as they are.
TEST (ScreenLogOnScreen, WritesOutsideTextEscapedAndChineseAsItIs)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::DocumentWindow window ("escapes", juce::Colours::grey, 0, true);
    juce::Label hostile ({}, utf8 ("PL\x1b]0;X\a\tY\xc2\x9b\xe2\x80\xae" "nib.exe"));
    juce::Label chinese ({}, utf8 (u8"升级过程中请勿操作设备，\n\n否则可能会导致升级失败！"));
    auto* content = new juce::Component();
    content->setSize (400, 100);
    content->addAndMakeVisible (hostile);
    content->addAndMakeVisible (chinese);
    hostile.setBounds (0, 0, 300, 20);
    chinese.setBounds (0, 30, 300, 40);
    window.setContentOwned (content, true);
    window.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing(); }));

    tevra::ScreenLog log;
    EXPECT_EQ (log.update(), utf8 (u8"TevraProgrammer: escapes\n"
                                   u8"TevraProgrammer: PL\\x1b]0;X\\x07\\x09Y\\u009b\\u202enib.exe\n"
                                   u8"TevraProgrammer: 升级过程中请勿操作设备，  否则可能会导致升级失败！\n"));

    hostile.setVisible (false);
    EXPECT_EQ (log.update(), "TevraProgrammer: gone: PL\\x1b]0;X\\x07\\x09Y\\u009b\\u202enib.exe\n");
}

TEST (ScreenLogOnScreen, WithoutNewEventsTheWindowsKnownStateIsKeptAndNewWindowsAreAsked)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::DocumentWindow window ("first window", juce::Colours::grey, 0, true);
    window.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return window.isShowing(); }));

    tevra::ScreenLog log;
    // A window not seen before is asked about, whatever the caller knows of events.
    EXPECT_EQ (log.update (false), "TevraProgrammer: first window\n");

    juce::DocumentWindow other ("second window", juce::Colours::grey, 0, true);
    other.setVisible (true);
    ASSERT_TRUE (pumpUntil ([&] { return other.isShowing(); }));
    EXPECT_EQ (log.update (false), "TevraProgrammer: second window\n");

    // Hidden is the program's own doing and needs no answer from the server.
    window.setVisible (false);
    EXPECT_EQ (log.update (false), "TevraProgrammer: gone: first window\n");
    window.setVisible (true);
    EXPECT_EQ (log.update (false), "TevraProgrammer: first window\n");
    EXPECT_EQ (log.update (true), "");
}
