#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

// One line of a help table: the model name (column 1) and what to do or expect (column 2).
struct HelpTableRow
{
    juce::String model;
    juce::String operation;
};

// How each model enters its update mode: plain bordered cells.
class MyTableModel : public juce::TableListBoxModel
{
public:
    MyTableModel() = default;
    ~MyTableModel() override = default;

    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics&, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForCell (int rowNumber, int columnId, bool isRowSelected,
                                              juce::Component* existingComponentToUpdate) override;

    std::vector<HelpTableRow> rows;
};

// What each model does after a successful update. Rows 1 to 3 describe one model and are
// outlined as one merged block, with the model name in the middle row; row 4 only closes it.
class MyTwoTableModel : public juce::TableListBoxModel
{
public:
    MyTwoTableModel() = default;
    ~MyTwoTableModel() override = default;

    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics&, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;
    juce::Component* refreshComponentForCell (int rowNumber, int columnId, bool isRowSelected,
                                              juce::Component* existingComponentToUpdate) override;

    std::vector<HelpTableRow> rows;
};

// A fixed, grey table header: columns cannot be dragged, resized or re-sorted by the mouse.
class MyTableHeader : public juce::TableHeaderComponent
{
public:
    explicit MyTableHeader (juce::TableListBox* tableToHead);
    ~MyTableHeader() override = default;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    juce::TableListBox* table = nullptr;  // not owned: the table owns this header
};

// The help page itself: a fixed 1000 x 1600 layout of headings, texts and two tables.
class TestWindow : public juce::Component
{
public:
    TestWindow();
    ~TestWindow() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The page has no behaviour of its own; its parts are open for inspection.
    std::unique_ptr<juce::Label> titleLabel, noteLabel, step1Heading, step1Text, step2Heading, step2Text;
    juce::TableListBox modelTable;
    MyTableModel modelTableModel;
    std::unique_ptr<juce::Label> step3Heading, step3Text;
    juce::TableListBox finishTable;
    MyTwoTableModel finishTableModel;
    std::unique_ptr<juce::Label> faqHeading, faqText;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestWindow)
};

// Content of the help window: the page in a vertically scrolling viewport.
class UseHelpWindow : public juce::Component
{
public:
    UseHelpWindow();
    ~UseHelpWindow() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    std::unique_ptr<TestWindow> testWindow;
    std::unique_ptr<juce::Viewport> viewport;  // shows testWindow without owning it

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UseHelpWindow)
};

constexpr int helpWindowWidth = 1000;
constexpr int helpWindowHeight = 570;

// Top-left corner of the help window, centred in a work area of the given size.
juce::Point<int> helpWindowPosition (int workAreaWidth, int workAreaHeight);

// Opens the help window as an asynchronous modal dialog through `options` (which keeps
// ownership of nothing once launched) and places it in the middle of the work area of the
// display that shows the top-level window of `mainWindowOrDialog`. Message thread only.
// Returns the new window, which deletes itself and its content when closed.
juce::DialogWindow* openHelpWindow (juce::DialogWindow::LaunchOptions& options, juce::Component* mainWindowOrDialog);
