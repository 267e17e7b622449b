#include "app/ScreenLog.h"
#include "device/TerminalText.h"
#include "dialog/UserMessages.h"
#include "ui/ReadOnlyField.h"

#include <cstring>
#include <unistd.h>

namespace tevra
{
namespace
{
void add (juce::StringArray& texts, const juce::String& text)
{
    const auto line = text.replaceCharacters ("\r\n", "  ").trim();
    if (line.isNotEmpty())
        texts.add (line);
}

// A text as its line says it: the window shows a serial number or a file name as it came, but
// the terminal this goes to must not obey what it holds.
juce::String lineText (const juce::String& text)
{
    return juce::String::fromUTF8 (terminalText (text.toStdString()).c_str());
}

bool transparent (juce::Component& component, int colourId)
{
    return component.findColour (colourId).isTransparent();
}

// visibleArea: the part of the component inside all of its parents, in its own coordinates.
void collect (juce::Component& component, juce::Rectangle<int> visibleArea, juce::StringArray& texts)
{
    if (visibleArea.isEmpty() || component.getAlpha() <= 0.0f)
        return;

    if (auto* window = dynamic_cast<juce::TopLevelWindow*> (&component))
        add (texts, window->getName());

    const auto shown = component.getProperties()[shownTextProperty];
    if (! shown.isVoid())
        add (texts, shown.toString());

    // The widgets whose children only draw their own text again (a list's label, an
    // editor's viewport) are read whole.
    if (auto* label = dynamic_cast<juce::Label*> (&component))
    {
        if (! transparent (*label, juce::Label::textColourId))
            add (texts, label->isBeingEdited() ? juce::String() : label->getText());
        if (! label->isBeingEdited())
            return;
    }
    else if (auto* editor = dynamic_cast<juce::TextEditor*> (&component))
    {
        if (! transparent (*editor, juce::TextEditor::textColourId))
            add (texts, editor->getText());
        return;
    }
    else if (auto* field = dynamic_cast<ReadOnlyField*> (&component))
    {
        if (! transparent (*field, juce::TextEditor::textColourId))
            add (texts, field->getText());
        return;
    }
    else if (auto* list = dynamic_cast<juce::ComboBox*> (&component))
    {
        add (texts, list->getText().isNotEmpty() ? list->getText() : list->getTextWhenNothingSelected());
        return;
    }
    else if (auto* button = dynamic_cast<juce::TextButton*> (&component))
    {
        add (texts, button->getButtonText());
        return;
    }
    else if (component.getNumChildComponents() == 0 && component.isAccessible())
    {
        // The items of an open menu (the target list) paint their texts themselves.
        if (auto* handler = component.getAccessibilityHandler())
            if (handler->getRole() == juce::AccessibilityRole::menuItem)
                add (texts, handler->getTitle());
    }

    for (auto* child : component.getChildren())
        if (child->isVisible())
            collect (*child, visibleArea.getIntersection (child->getBounds()) - child->getPosition(), texts);
}
} // namespace

juce::StringArray readableTexts (juce::Component& component)
{
    juce::StringArray texts;
    collect (component, component.getLocalBounds(), texts);
    return texts;
}

juce::StringArray readableTextsOnScreen()
{
    juce::StringArray texts;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != nullptr && window->isShowing())
            texts.addArray (readableTexts (*window));
    return texts;
}

juce::String ScreenLog::update (bool statesMayHaveChanged)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // What is read below is then also what the windows show: nothing waits to be painted.
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i))
            if (auto* peer = window->getPeer())
                peer->performAnyPendingRepaintsNow();

    // Component::isShowing, with the server's answer for a window kept until it may change.
    if (statesMayHaveChanged)
        minimised.clear();
    std::map<void*, bool> known;
    juce::StringArray now;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* window = desktop.getComponent (i);
        auto* peer = window != nullptr ? window->getPeer() : nullptr;
        if (peer == nullptr || ! window->isVisible())
            continue;
        auto* handle = peer->getNativeHandle();
        const auto found = minimised.find (handle);
        const bool isMinimised = found != minimised.end() ? found->second : peer->isMinimised();
        known[handle] = isMinimised;
        if (! isMinimised)
            now.addArray (readableTexts (*window));
    }
    minimised = std::move (known);

    juce::StringArray order (now);   // the order of the walk, for the lines of new texts
    order.removeDuplicates (false);
    now.removeDuplicates (false);
    now.sort (false);

    juce::String lines;
    // Gone first: a text that replaces another in the same place reads in that order.
    for (auto& text : showing)
        if (! now.contains (text))
            lines << gonePrefix << lineText (text) << "\n";
    for (auto& text : order)
        if (! showing.contains (text))
            lines << prefix << lineText (text) << "\n";

    showing = std::move (now);

    if (lines.isNotEmpty())
    {
        // One write per look, so that the lines of one look stay together in a shared log.
        const auto* bytes = lines.toRawUTF8();
        for (auto left = std::strlen (bytes); left > 0;)
        {
            const auto written = ::write (STDERR_FILENO, bytes, left);
            if (written <= 0)
                break;
            bytes += written;
            left -= (size_t) written;
        }
    }
    return lines;
}
} // namespace tevra
