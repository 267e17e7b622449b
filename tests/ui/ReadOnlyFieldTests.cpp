// The read-only field paints as the read-only juce::TextEditor it replaces, and its text can be
// selected and copied.
#include "JuceTestSupport.h"
#include "app/Fonts.h"
#include "ui/ReadOnlyField.h"

#include <gtest/gtest.h>

namespace
{
const juce::Colour background (0xff263238), outline (0xff7c7c7c);

// The page's two fields as they were made before: a read-only, single-line editor.
void setUpEditor (juce::TextEditor& editor)
{
    editor.setMultiLine (false, false);
    editor.setReturnKeyStartsNewLine (false);
    editor.setReadOnly (true);
    editor.setScrollbarsShown (false);
    editor.setCaretVisible (false);
    editor.setPopupMenuEnabled (true);
    editor.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    editor.setColour (juce::TextEditor::backgroundColourId, background);
    editor.setColour (juce::TextEditor::outlineColourId, outline);
}

void setUpField (juce::Component& field)
{
    field.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    field.setColour (juce::TextEditor::backgroundColourId, background);
    field.setColour (juce::TextEditor::outlineColourId, outline);
}

// Renders without a window and leaves a margin of two pixels on each side: a 368 x 24 component
// gives a 372 x 28 image whose pixel (2, 2) is the component's (0, 0). The margin is compared too,
// so paint outside the bounds would count as a difference.
juce::Image paintOf (juce::Component& component)
{
    // On a background of the page's own colour, as the page shows it.
    juce::Image image (juce::Image::RGB, component.getWidth() + 4, component.getHeight() + 4, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colour (0xff495358));
    g.setOrigin (2, 2);
    component.paintEntireComponent (g, false);
    return image;
}

// The first pixel that differs, or an empty text.
std::string firstDifference (const juce::Image& a, const juce::Image& b)
{
    // Sizes are settled first, as the loops follow a's bounds and would miss anything in b beyond
    // them. The reported position is in the image: (10, 14) means (8, 12) in the component.
    if (a.getBounds() != b.getBounds())
        return "sizes differ";
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return "(" + std::to_string (x) + ", " + std::to_string (y) + "): "
                       + a.getPixelAt (x, y).toDisplayString (true).toStdString() + " vs "
                       + b.getPixelAt (x, y).toDisplayString (true).toStdString();
    return {};
}

bool inked (const juce::Image& image)
{
    const auto base = image.getPixelAt (image.getWidth() / 2, image.getHeight() - 4);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 8; x < image.getWidth() - 8; ++x)
            if (image.getPixelAt (x, y) != base && image.getPixelAt (x, y) != outline)
                return true;
    return false;
}

// Holds the old editor and the new field with equal colours, bounds and text. A test must send
// each change to both in the same order, since scroll position and selection can depend on what
// came before.
struct Pair
{
    Pair()
    {
        setUpEditor (editor);
        setUpField (field);
        editor.setBounds (0, 0, 368, 24);
        field.setBounds (0, 0, 368, 24);
    }
    void setText (const juce::String& text)
    {
        editor.setText (text, true);
        field.setText (text, true);
    }
    juce::TextEditor editor { "Device" };
    tevra::ReadOnlyField field { "Device" };
};

// The press position equals the current position and the moved flag is false, even for a drag. The
// start of a drag selection therefore comes from the mouseDown sent before it, not from this
// event.
juce::MouseEvent mouseAt (juce::Component& component, int x, int y, juce::ModifierKeys mods, int clicks)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> at ((float) x, (float) y);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (source, at, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                             now, at, now, clicks, false);
}
} // namespace

class ReadOnlyFieldLook : public ::testing::TestWithParam<const char*>
{
protected:
    // Runs once before the suite's first test and changes the shared default look-and-feel, which
    // applies to both components of a Pair because neither sets its own.
    static void SetUpTestSuite()
    {
        // The program's faces, Chinese included, as the window has them.
        installDefaultCjkTypeface (juce::LookAndFeel::getDefaultLookAndFeel());
    }
};

TEST_P (ReadOnlyFieldLook, PaintsAsTheReadOnlyEditor)
{
    Pair pair;
    pair.setText (juce::String::fromUTF8 (GetParam()));

    const auto editor = paintOf (pair.editor), field = paintOf (pair.field);
    EXPECT_EQ (firstDifference (editor, field), "");
    if (juce::String::fromUTF8 (GetParam()).trim().isNotEmpty())
        EXPECT_TRUE (inked (field)) << "no text was drawn";
}

TEST_P (ReadOnlyFieldLook, PaintsASelectionAsTheReadOnlyEditor)
{
    Pair pair;
    const auto text = juce::String::fromUTF8 (GetParam());
    pair.setText (text);
    // Counts characters, not UTF-8 bytes. "Plimo" has 5, so the range runs from 5 / 4 = 1 to 15 /
    // 4 = 3 and selects "li"; the empty text gives an empty range.
    const juce::Range<int> range (text.length() / 4, text.length() * 3 / 4);
    pair.editor.setHighlightedRegion (range);
    pair.field.setHighlightedRegion (range);

    EXPECT_EQ (firstDifference (paintOf (pair.editor), paintOf (pair.field)), "");
}

INSTANTIATE_TEST_SUITE_P (Texts, ReadOnlyFieldLook,
                          ::testing::Values ("", "Plimo", "Tarvo Pro", " PX17_2.1.bin", " KR5T_V3Sound_Tarvo.bin",
                                             "two  spaces and a trailing one ", u8"设备 Plimo 固件",
                                             "/home/user/Downloads/firmware-2.1-final.bin"));

TEST (ReadOnlyField, TheTextIsSelectedWithTheMouseAndCopied)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no X display (the clipboard is the display's)";

    tevra::ReadOnlyField field;
    field.setBounds (0, 0, 368, 24);
    field.setText ("KR5T 2.1 firmware");
    // Scans rightwards until the field reports an index above the wanted one and returns the pixel
    // before it, so the test needs no glyph widths. For the text's length no pixel qualifies, and
    // the field's width is returned, past the last character.
    const auto xOf = [&] (int index)
    {
        // Just left of the middle of a character, where a press picks that character.
        for (int x = 0; x < field.getWidth(); ++x)
            if (field.getTextIndexAt ({ x, 12 }) > index)
                return x - 1;
        return field.getWidth();
    };
    const juce::ModifierKeys left (juce::ModifierKeys::leftButtonModifier);

    struct Case { const char* what; int clicks; int at; const char* selected; };
    for (auto c : { Case { "a double click takes the word", 2, 6, "2" },
                    Case { "on the last word", 2, 12, "firmware" },
                    Case { "a triple click takes the line", 3, 2, "KR5T 2.1 firmware" } })
    {
        // Cleared so that a case cannot pass on the selection left by the one before.
        field.setHighlightedRegion ({});
        field.mouseDown (mouseAt (field, xOf (c.at), 12, left, c.clicks));
        field.mouseDoubleClick (mouseAt (field, xOf (c.at), 12, left, c.clicks));
        EXPECT_EQ (field.getHighlightedText(), c.selected) << c.what;
    }

    // A drag from the start of "2.1" to the end of it.
    field.mouseDown (mouseAt (field, xOf (5), 12, left, 1));
    // In this text "2.1" covers indices 5 to 7. Three pixels past xOf (7) the field reports 8, so
    // the selection runs from 5 up to but not including 8.
    field.mouseDrag (mouseAt (field, xOf (7) + 3, 12, left, 1));
    EXPECT_EQ (field.getHighlightedText(), "2.1");

    // Shift extends it.
    field.mouseDown (mouseAt (field, xOf (field.getText().length()), 12, left.withFlags (juce::ModifierKeys::shiftModifier), 1));
    // The fixed end stays at 5 while the other moves to the text's length, 17. The copy below
    // relies on this selection.
    EXPECT_EQ (field.getHighlightedText(), "2.1 firmware");

    // A known text goes in first, so that old clipboard content cannot make the copy check pass.
    juce::SystemClipboard::copyTextToClipboard ("before");
    EXPECT_TRUE (field.keyPressed (juce::KeyPress ('c', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "2.1 firmware");

    EXPECT_TRUE (field.keyPressed (juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_EQ (field.getHighlightedText(), "KR5T 2.1 firmware");

    // Typing changes nothing and is left to others.
    EXPECT_FALSE (field.keyPressed (juce::KeyPress ('x')));
    EXPECT_FALSE (field.keyPressed (juce::KeyPress (juce::KeyPress::backspaceKey)));
    EXPECT_EQ (field.getText(), "KR5T 2.1 firmware");

    // A new text drops the selection.
    field.setText ("Plimo");
    EXPECT_TRUE (field.getHighlightedRegion().isEmpty());
}

TEST (ReadOnlyFieldLook, AWideTextScrollsAsInTheEditor)
{
    // Wider than the field: the editor keeps its caret, at the end of a new text, in view.
    Pair pair;
    const juce::String wide ("/home/user/Downloads/a-rather-long-folder-name/firmware-2.1-final-build-2027.bin");
    // One pair takes these texts in turn, so a scroll offset left by a long text has to be dropped
    // when a short or empty one follows.
    for (auto text : { wide, juce::String ("short"), wide + "-and-longer", wide.substring (10), juce::String() })
    {
        pair.setText (text);
        EXPECT_EQ (firstDifference (paintOf (pair.editor), paintOf (pair.field)), "") << text;
    }

    pair.setText (wide);
    // The text has 80 characters. The ranges lie near its start, across its middle and near its
    // end, and each is shown from the scroll offset the one before left.
    for (auto range : { juce::Range<int> (2, 9), juce::Range<int> (30, 70), juce::Range<int> (70, 75) })
    {
        pair.editor.setHighlightedRegion (range);
        pair.field.setHighlightedRegion (range);
        EXPECT_EQ (firstDifference (paintOf (pair.editor), paintOf (pair.field)), "") << range.getStart();
    }
    pair.editor.selectAll();
    pair.field.selectAll();
    EXPECT_EQ (firstDifference (paintOf (pair.editor), paintOf (pair.field)), "") << "all";
    // Runs four pixels past both edges to cover positions outside the field, with the selection
    // and scroll offset that selectAll left.
    for (int x = -4; x < pair.field.getWidth() + 4; ++x)
        ASSERT_EQ (pair.field.getTextIndexAt ({ x, 12 }), pair.editor.getTextIndexAt ({ x, 12 })) << "at x = " << x;
}

TEST (ReadOnlyField, PicksTheCharactersTheEditorPicks)
{
    Pair pair;
    pair.setText ("KR5T_V3Sound Tarvo.bin");
    // Stops at the first x that differs, so the message names the leftmost mismatch. Unlike the
    // wide-text test, nothing has been selected here.
    for (int x = -4; x < pair.field.getWidth() + 4; ++x)
        ASSERT_EQ (pair.field.getTextIndexAt ({ x, 12 }), pair.editor.getTextIndexAt ({ x, 12 })) << "at x = " << x;
}
