#include "ui/ReadOnlyField.h"

#include <cmath>

namespace tevra
{
namespace
{
// A TextEditor's geometry: its viewport is inset by the editor's border (top 1, left 1,
// bottom 1, right 3), and its text by the indents (4, 4) inside the viewport.
constexpr int borderTop = 1, borderLeft = 1, borderBottom = 1, borderRight = 3;
constexpr int leftIndent = 4, topIndent = 4;

bool isWordCharacter (juce::juce_wchar c)
{
    // As the editor's double-click: letters, digits and anything beyond ASCII.
    return juce::CharacterFunctions::isLetterOrDigit (c) || c > 128;
}
} // namespace

ReadOnlyField::ReadOnlyField (const juce::String& componentName)
    : juce::Component (componentName)
{
    setMouseCursor (juce::MouseCursor::IBeamCursor);
    // Focus, so that Ctrl+C reaches the field after a selection.
    setWantsKeyboardFocus (true);
    colourChanged();
}

void ReadOnlyField::setText (const juce::String& newText, bool)
{
    if (newText == text)
        return;

    text = newText;
    selection = {};
    anchor = caret = text.length();
    layOut();
    keepInView (text.length());
    repaint();
}

void ReadOnlyField::layOut()
{
    // Runs of blanks and runs of anything else, each measured on its own, as the editor does:
    // the glyphs then land on the same sub-pixel positions.
    atoms.clear();
    float x = 0.0f;
    for (int i = 0; i < text.length();)
    {
        const bool blank = juce::CharacterFunctions::isWhitespace (text[i]);
        int end = i + 1;
        while (end < text.length() && juce::CharacterFunctions::isWhitespace (text[end]) == blank)
            ++end;

        Atom atom;
        atom.text = text.substring (i, end);
        atom.start = i;
        atom.x = x;
        atom.width = font.getStringWidthFloat (atom.text);
        atom.blank = blank;
        x += atom.width;
        atoms.push_back (std::move (atom));
        i = end;
    }
}

juce::Point<int> ReadOnlyField::textOrigin() const noexcept
{
    return { borderLeft + leftIndent - scrolled, borderTop + topIndent };
}

void ReadOnlyField::keepInView (int caretIndex)
{
    // The editor's rule, with its numbers: the caret's left edge, in its text holder's
    // coordinates, kept between 5% of the width from the left and 10 pixels from the right;
    // the holder is as wide as the text and its right margin, and at least the visible width.
    const int visible = juce::jmax (0, getWidth() - borderLeft - borderRight);
    const int caret = (int) std::floor (indexToX (caretIndex)) + leftIndent - scrolled;
    if (caret < juce::jmax (1, proportionOfWidth (0.05f)))
        scrolled += caret - proportionOfWidth (0.2f);
    else if (caret > juce::jmax (0, visible - 10))
        scrolled += caret + 10 - visible;

    const float textRight = atoms.empty() ? 0.0f : atoms.back().x + atoms.back().width;
    const int holder = juce::jmax (visible, juce::roundToInt (textRight) + leftIndent + 2);
    scrolled = juce::jlimit (0, juce::jmax (0, holder + 8 - visible), scrolled);
    // The viewport then shows no more than the holder.
    scrolled = juce::jmin (scrolled, holder - visible);
}

juce::Rectangle<int> ReadOnlyField::textClip() const noexcept
{
    // The editor's text holder: the viewport's width, and as high as one line and the indent.
    const int height = juce::jmin (getHeight() - borderTop - borderBottom, juce::roundToInt (font.getHeight()) + topIndent);
    return { borderLeft, borderTop, juce::jmax (0, getWidth() - borderLeft - borderRight), juce::jmax (0, height) };
}

float ReadOnlyField::indexToX (int index) const
{
    for (auto& atom : atoms)
    {
        if (index <= atom.start)
            return atom.x;
        if (index >= atom.start + atom.text.length())
            continue;

        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, atom.text, atom.x, 0.0f);
        const int i = index - atom.start;
        if (i >= glyphs.getNumGlyphs())
            return atom.x + atom.width;
        return juce::jmin (atom.x + atom.width, glyphs.getGlyph (i).getLeft());
    }
    return atoms.empty() ? 0.0f : atoms.back().x + atoms.back().width;
}

int ReadOnlyField::getTextIndexAt (juce::Point<int> point) const
{
    const float x = (float) (point.x - textOrigin().x);
    for (auto& atom : atoms)
    {
        if (x >= atom.x + atom.width)
            continue;
        if (x <= atom.x)
            return atom.start;

        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, atom.text, atom.x, 0.0f);
        int j = 0;
        for (; j < glyphs.getNumGlyphs(); ++j)
        {
            auto& glyph = glyphs.getGlyph (j);
            if ((glyph.getLeft() + glyph.getRight()) / 2 > x)
                break;
        }
        return atom.start + j;
    }
    return text.length();
}

void ReadOnlyField::drawAtom (juce::Graphics& g, const Atom& atom, float baseline) const
{
    if (atom.blank)
        return;

    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, atom.text, atom.x, baseline);

    const auto textColour = findColour (juce::TextEditor::textColourId);
    const juce::Range<int> range (atom.start, atom.start + atom.text.length());
    if (! selection.intersects (range))
    {
        g.setColour (textColour);
        glyphs.draw (g);
        return;
    }

    const auto selectedColour = findColour (juce::TextEditor::highlightedTextColourId);
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    {
        g.setColour (selection.contains (atom.start + i) ? selectedColour : textColour);
        glyphs.getGlyph (i).draw (g);
    }
}

void ReadOnlyField::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::TextEditor::backgroundColourId));

    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (textClip());
    g.setOrigin (textOrigin());

    if (! selection.isEmpty())
    {
        // Filled as the editor fills it, a path of one rectangle per word, so that even its
        // anti-aliased edge at the clip matches.
        juce::RectangleList<int> region;
        for (auto& atom : atoms)
        {
            const auto end = atom.start + atom.text.length();
            if (! selection.intersects ({ atom.start, end }))
                continue;
            const auto xOf = [&] (int index)
            {
                return index <= atom.start ? atom.x : index >= end ? atom.x + atom.width : indexToX (index);
            };
            const float startX = xOf (selection.getStart()), endX = xOf (selection.getEnd());
            region.add (juce::Rectangle<float> (startX, 0.0f, endX - startX, font.getHeight()).getSmallestIntegerContainer());
        }
        g.setColour (findColour (juce::TextEditor::highlightColourId).withMultipliedAlpha (hasKeyboardFocus (true) ? 1.0f : 0.5f));
        g.fillPath (region.toPath());
    }

    // The baseline of the editor's first line: a whole pixel above its descent.
    const auto baseline = (float) juce::roundToInt (font.getHeight() - font.getDescent());
    g.setFont (font);
    for (auto& atom : atoms)
        drawAtom (g, atom, baseline);
}

void ReadOnlyField::paintOverChildren (juce::Graphics& g)
{
    // LookAndFeel_V4's outline of an enabled read-only editor.
    if (isEnabled())
    {
        g.setColour (findColour (juce::TextEditor::outlineColourId));
        g.drawRect (0, 0, getWidth(), getHeight());
    }
}

void ReadOnlyField::colourChanged()
{
    setOpaque (findColour (juce::TextEditor::backgroundColourId).isOpaque());
    repaint();
}

void ReadOnlyField::setHighlightedRegion (juce::Range<int> range)
{
    // As the editor: the caret ends at the end of the range.
    moveCaretTo (range.getStart(), false);
    moveCaretTo (range.getEnd(), true);
}

void ReadOnlyField::selectAll()
{
    // As the editor: the caret ends at the start, which scrolls a long text back.
    moveCaretTo (text.length(), false);
    moveCaretTo (0, true);
}

void ReadOnlyField::resized()
{
    keepInView (caret);
}

void ReadOnlyField::moveCaretTo (int index, bool extend)
{
    index = juce::jlimit (0, text.length(), index);
    if (! extend)
        anchor = index;
    const auto range = juce::Range<int>::between (anchor, index);
    const auto wasScrolled = scrolled;
    caret = index;
    keepInView (index);
    if (range != selection || scrolled != wasScrolled)
    {
        selection = range;
        repaint();
    }
}

void ReadOnlyField::copyToClipboard() const
{
    const auto selected = getHighlightedText();
    if (selected.isNotEmpty())
        juce::SystemClipboard::copyTextToClipboard (selected);
}

void ReadOnlyField::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isPopupMenu())
    {
        moveCaretTo (getTextIndexAt (e.getPosition()), e.mods.isShiftDown());
        return;
    }

    // The menu of a read-only editor: only what does not change the text is enabled.
    juce::PopupMenu menu;
    menu.setLookAndFeel (&getLookAndFeel());
    menu.addItem (juce::StandardApplicationCommandIDs::cut, TRANS ("Cut"), false);
    menu.addItem (juce::StandardApplicationCommandIDs::copy, TRANS ("Copy"), ! selection.isEmpty());
    menu.addItem (juce::StandardApplicationCommandIDs::paste, TRANS ("Paste"), false);
    menu.addItem (juce::StandardApplicationCommandIDs::del, TRANS ("Delete"), false);
    menu.addSeparator();
    menu.addItem (juce::StandardApplicationCommandIDs::selectAll, TRANS ("Select All"));
    menu.showMenuAsync (juce::PopupMenu::Options(), [safeThis = SafePointer<ReadOnlyField> (this)] (int result)
    {
        if (auto* field = safeThis.getComponent())
        {
            if (result == juce::StandardApplicationCommandIDs::copy)
                field->copyToClipboard();
            else if (result == juce::StandardApplicationCommandIDs::selectAll)
                field->selectAll();
        }
    });
}

void ReadOnlyField::mouseDrag (const juce::MouseEvent& e)
{
    if (! e.mods.isPopupMenu())
        moveCaretTo (getTextIndexAt (e.getPosition()), true);
}

void ReadOnlyField::mouseDoubleClick (const juce::MouseEvent& e)
{
    // A word on two clicks, the line on three or more (there is only one).
    int start = 0, end = text.length();
    if (e.getNumberOfClicks() == 2)
    {
        end = getTextIndexAt (e.getPosition());
        while (end < text.length() && isWordCharacter (text[end]))
            ++end;
        start = end;
        while (start > 0 && isWordCharacter (text[start - 1]))
            --start;
    }
    moveCaretTo (end, false);
    moveCaretTo (start, true);
}

bool ReadOnlyField::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress ('c', juce::ModifierKeys::commandModifier, 0))
    {
        copyToClipboard();
        return true;
    }
    if (key == juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0))
    {
        selectAll();
        return true;
    }
    return false;
}
} // namespace tevra
