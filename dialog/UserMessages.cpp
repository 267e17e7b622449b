#include "UserMessages.h"
#include "ui/Texts.h"
#include "ui/WindowLook.h"

namespace tevra
{
namespace
{
// Tells from a box's keys that the keyboard is in use, and presses its focused button with Space
// as well as with Return. It keeps no state: one serves every box.
class BoxKeys : public juce::KeyListener
{
public:
    bool keyPressed (const juce::KeyPress& key, juce::Component* box) override
    {
        tevra::showKeyboardFocus (true);
        if (key.isKeyCode (juce::KeyPress::spaceKey) && ! key.getModifiers().isAnyModifierKeyDown())
            if (auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent()))
                if (box != nullptr && box->isParentOf (button))
                {
                    button->triggerClick();
                    return true;
                }
        return false;
    }

    bool keyStateChanged (bool isKeyDown, juce::Component*) override
    {
        if (isKeyDown)
            tevra::showKeyboardFocus (true);
        return false;
    }
};

BoxKeys boxKeys;
} // namespace

void openWarningBox (const juce::String& text, std::function<void (int)> onResult, juce::Component* over,
                     BoxDefault defaultButton)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Built as juce::AlertWindow::showOkCancelBox builds it, so keys and buttons behave the same:
    // Return presses "确认" and Escape "取消".
    const auto confirmText = tevra::tr (u8"确认"), cancelText = tevra::tr (u8"取消");
    std::unique_ptr<juce::AlertWindow> box (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
        {}, text, confirmText, cancelText, {}, juce::MessageBoxIconType::WarningIcon, 2, nullptr));
    box->addKeyListener (&boxKeys);

    // Return presses the default button and Escape "取消". JUCE also gives each button its first
    // letter, which is only kept for a Latin one: a Chinese character is no key of the keyboard,
    // and under openbox JUCE's test whether "取" was held answered yes while Return was, so that
    // Return pressed "取消". With "取消" as the
    // default it has the focus when the box opens (the box gives it to its first button), and
    // Tab goes on to "确认".
    const bool confirmByDefault = defaultButton == BoxDefault::confirm;
    for (auto* child : box->getChildren())
    {
        auto* button = dynamic_cast<juce::TextButton*> (child);
        if (button == nullptr)
            continue;
        const bool cancel = button->getButtonText() == cancelText;
        const auto first = button->getButtonText()[0];
        button->clearShortcuts();
        if (first < 128 && juce::CharacterFunctions::isLetter (first))
            button->addShortcut (juce::KeyPress ((int) juce::CharacterFunctions::toLowerCase (first), 0, 0));
        if (cancel)
            button->addShortcut (juce::KeyPress (juce::KeyPress::escapeKey));
        if (cancel != confirmByDefault)
            button->addShortcut (juce::KeyPress (juce::KeyPress::returnKey));
        if (! confirmByDefault)
            button->setExplicitFocusOrder (cancel ? 1 : 2);
    }

    // It paints its message itself, so the text is left on it for the screen log.
    box->getProperties().set (shownTextProperty, text);

    // A box of its own on the desktop goes wrong under a window manager. The AlertWindow puts
    // its X window on the desktop in its constructor and then grows it once per button, so the
    // manager gets three geometry requests just before the map. JUCE takes its window's
    // geometry from the server whenever a ConfigureNotify or ReparentNotify comes in, and sends
    // that geometry back on the window's first paint. Read while the manager is still between
    // the requests, or between reparenting the box and placing its frame, the box stays cut to
    // its text (407 x 120 or 407 x 180) or sits in the screen's corner. A child of the main
    // window is not the manager's business: its one geometry is set at once, relative to the
    // window, and it is over the window by construction.
    if (auto* window = over != nullptr ? over->getTopLevelComponent() : nullptr)
    {
        if (auto* peer = window->getPeer())
        {
            box->removeFromDesktop();
            box->setBounds (window->getLocalBounds().withSizeKeepingCentre (box->getWidth(), box->getHeight()));
            box->addToDesktop (box->getLookAndFeel().getAlertBoxWindowFlags(), peer->getNativeHandle());
        }
    }

    box->enterModalState (true,
                          juce::ModalCallbackFunction::create ([onResult] (int result)
                          {
                              if (onResult)
                                  onResult (result);
                          }),
                          true);
    box.release();
}
} // namespace tevra
