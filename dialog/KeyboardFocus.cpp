// The page by keyboard: Tab and Shift+Tab go through the target list, 升级, 刷新连接 and the
// help buttons; Space and Return press the focused button; the list opens with the arrow keys.
// The focus is drawn from the first key press on (ui/WindowLook.h) and not after a mouse press.
#include "dialog/ProgramDialog.h"
#include "ui/WindowLook.h"

#include <algorithm>

// When a write or a download disables the focused control, JUCE moves the focus on to the
// page's first control; with the keyboard in use it comes back once the control is enabled
// again, so that the next Tab goes on from where the user was.
class ProgramDialog::FocusKeeper : public juce::ComponentListener
{
public:
    void componentEnablementChanged (juce::Component& component) override
    {
        if (! tevra::keyboardFocusShown())
        {
            forget();
            return;
        }

        if (! component.isEnabled())
        {
            if (component.hasKeyboardFocus (true))
                disabled = &component;
            return;
        }

        if (disabled.getComponent() != &component || ! component.isShowing())
            return;

        // Unless the user has gone to another window meanwhile.
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        auto* window = component.getTopLevelComponent();
        disabled = nullptr;
        if (focused == nullptr || focused == window || window->isParentOf (focused))
            component.grabKeyboardFocus();
    }

    void forget() { disabled = nullptr; }

private:
    juce::Component::SafePointer<juce::Component> disabled;
};

void ProgramDialog::setUpKeyboard()
{
    // The order is kept here rather than as JUCE's explicit focus orders, which would also change
    // where JUCE moves the focus when a clicked control is disabled, and with it the look of a
    // window that is only clicked.
    focusKeeper = std::make_unique<FocusKeeper>();
    for (auto* c : focusOrder (false))
        c->addComponentListener (focusKeeper.get());

    // Any press in the page hides the focus again.
    addMouseListener (this, true);
}

void ProgramDialog::tearDownKeyboard()
{
    removeMouseListener (this);
    for (auto* c : focusOrder (false))
        c->removeComponentListener (focusKeeper.get());
}

std::vector<juce::Component*> ProgramDialog::focusOrder (bool reachableOnly) const
{
    std::vector<juce::Component*> order;
    for (juce::Component* c : { (juce::Component*) programTargetComboBox.get(), (juce::Component*) upgradeButton.get(),
                                (juce::Component*) refreshButton.get(), (juce::Component*) helpButton.get(),
                                (juce::Component*) usageHelpButton.get() })
        if (c != nullptr && (! reachableOnly || (c->isShowing() && c->isEnabled())))
            order.push_back (c);
    return order;
}

void ProgramDialog::moveKeyboardFocus (bool forwards)
{
    const auto order = focusOrder (true);
    if (order.empty())
        return;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    const auto at = std::find_if (order.begin(), order.end(), [focused] (juce::Component* c)
    {
        return focused != nullptr && (c == focused || c->isParentOf (focused));
    });

    juce::Component* next = nullptr;
    if (at == order.end())
        next = forwards ? order.front() : order.back();
    else if (forwards)
        next = std::next (at) == order.end() ? order.front() : *std::next (at);
    else
        next = at == order.begin() ? order.back() : *std::prev (at);

    static_cast<FocusKeeper&> (*focusKeeper).forget();
    next->grabKeyboardFocus();
}

bool ProgramDialog::keyPressed (const juce::KeyPress& key)
{
    tevra::showKeyboardFocus (true);

    if (key.isKeyCode (juce::KeyPress::tabKey) && ! key.getModifiers().isCommandDown() && ! key.getModifiers().isAltDown())
    {
        moveKeyboardFocus (! key.getModifiers().isShiftDown());
        return true;
    }

    // JUCE's buttons take Return themselves; Space presses them too.
    if (key.isKeyCode (juce::KeyPress::spaceKey) && ! key.getModifiers().isAnyModifierKeyDown())
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        for (auto* c : focusOrder (true))
        {
            if (c != focused)
                continue;
            if (auto* button = dynamic_cast<juce::Button*> (c))
            {
                button->triggerClick();
                return true;
            }
        }
    }
    return false;
}

bool ProgramDialog::keyStateChanged (bool isKeyDown)
{
    if (isKeyDown)
        tevra::showKeyboardFocus (true);
    return false;
}

void ProgramDialog::mouseDown (const juce::MouseEvent&)
{
    tevra::showKeyboardFocus (false);
    static_cast<FocusKeeper&> (*focusKeeper).forget();
}
