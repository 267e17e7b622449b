#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tevra
{
// One line of text that can be read, selected and copied but not edited. It paints as a
// read-only, single-line juce::TextEditor of the same size does under LookAndFeel_V4 (font,
// insets, outline, selection), and reads its colours from the same ids
// (juce::TextEditor::textColourId, backgroundColourId, outlineColourId, highlightColourId,
// highlightedTextColourId).
//
// Why not a TextEditor: every TextEditor is a global mouse listener, which keeps
// juce::Desktop polling the pointer every 100 ms for as long as the editor exists.
//
// What a user can do: select with the mouse (drag, shift-click, double-click a word,
// triple-click the line), Ctrl+A, Ctrl+C, and the right-click menu an editor shows when it
// is read-only ("Copy" and "Select All" enabled).
class ReadOnlyField : public juce::Component
{
public:
    explicit ReadOnlyField (const juce::String& componentName = {});

    // The second argument is there to be called as a TextEditor is; no listener is told.
    void setText (const juce::String& newText, bool sendTextChangeMessage = true);
    const juce::String& getText() const noexcept { return text; }

    const juce::Font& getFont() const noexcept { return font; }
    juce::Range<int> getHighlightedRegion() const noexcept { return selection; }
    juce::String getHighlightedText() const { return text.substring (selection.getStart(), selection.getEnd()); }
    void setHighlightedRegion (juce::Range<int> range);
    void selectAll();
    void copyToClipboard() const;

    // The character under a point in this component's coordinates (0 .. length).
    int getTextIndexAt (juce::Point<int> point) const;

    void paint (juce::Graphics&) override;
    void resized() override;
    void paintOverChildren (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override { repaint(); }
    void focusLost (FocusChangeType) override { repaint(); }
    void colourChanged() override;

private:
    // A run of non-blank or of blank characters, laid out as TextEditor lays out its words.
    struct Atom
    {
        juce::String text;
        int start = 0;      // index of its first character
        float x = 0.0f;     // left edge, in text coordinates
        float width = 0.0f;
        bool blank = false;
    };

    void layOut();
    float indexToX (int index) const;
    juce::Point<int> textOrigin() const noexcept;
    juce::Rectangle<int> textClip() const noexcept;
    void drawAtom (juce::Graphics&, const Atom&, float baseline) const;
    void moveCaretTo (int index, bool extend);
    // Scrolls a text wider than the field as the editor does to keep its caret in view (the
    // caret is at the end after a new text, and where the mouse put it).
    void keepInView (int caretIndex);

    juce::String text;
    juce::Font font { 14.0f };
    std::vector<Atom> atoms;
    juce::Range<int> selection;
    int anchor = 0, caret = 0;   // the fixed and the moving end of the selection
    int scrolled = 0;   // how far the text is scrolled to the left, in pixels

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReadOnlyField)
};
} // namespace tevra
