/*
 * Checks the help page at several levels: the texts, fonts, bounds and table data it holds, how
 * its viewport scrolls, the pixels its tables and headers paint, and how the real window opens and
 * closes. The page tests build TestWindow or UseHelpWindow on the stack, read their members, or
 * render a component into an image and inspect colours in it. Mouse input is simulated by calling
 * a component's handlers directly with hand-made events. The two HelpWindowOnScreen tests need a
 * display and skip without one; they pump the message loop because closing a window finishes
 * later.
 */
#include "ui/HelpWindow.h"
#include "JuceTestSupport.h"

#include <gtest/gtest.h>

namespace
{
int brightness (juce::Colour c) { return (c.getRed() + c.getGreen() + c.getBlue()) / 3; }

// The alpha test keeps unpainted pixels, which read as transparent black with brightness 0, from
// counting as ink. The limit 0x90 is 144: black text and lines fall below it, while the header
// grey 0xd3d3d3 (211) and white (255) do not.
bool isDark (juce::Colour c) { return c.getAlpha() > 0 && brightness (c) < 0x90; }

// The right and bottom edges are exclusive, so the area { 660, y, 120, 1 } covers x 660 to 779 and
// yields at most 120. A count equal to the area's size therefore proves an unbroken line. Pixels
// outside the image read as transparent and add nothing, so an area expected to give 0 must lie
// inside the picture.
int darkPixelsIn (const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += isDark (image.getPixelAt (x, y)) ? 1 : 0;
    return count;
}

juce::uint32 argb (const juce::Image& image, int x, int y) { return image.getPixelAt (x, y).getARGB(); }

// Paints the component with its children at scale 1, so image coordinates equal component
// coordinates and the probes can use layout numbers directly.
juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

// Both positions are relative to target. downPosition and dragged let a handler tell a drag from a
// click, so a drag must pass the press point and true. The left button is set in the modifiers for
// hover and wheel events too.
juce::MouseEvent mouseAt (juce::Component& target, juce::Point<float> position, juce::Point<float> downPosition,
                          bool dragged)
{
    auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position,
                             juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &target, &target, now, downPosition, now, 1, dragged);
}

const char* const helpTitle = u8"使用帮助指引";
} // namespace

//==============================================================================
TEST (HelpPage, LabelsHaveTheirTextsFontsAndBounds)
{
    struct Expected
    {
        std::unique_ptr<juce::Label> TestWindow::*label;
        const char* text;
        float height;
        bool bold;
        juce::Rectangle<int> bounds;
    };

    const Expected expected[] = {
        { &TestWindow::titleLabel, u8"升级步骤\n\n", 28, true, { 30, 0, 300, 50 } },
        { &TestWindow::noteLabel, u8"（第一次升级前请仔细阅读此说明）", 22, false, { 30, 50, 500, 50 } },
        { &TestWindow::step1Heading, u8"一、连接USB\n\n", 24, true, { 32, 90, 300, 80 } },
        { &TestWindow::step1Text, u8"将需升级设备通过USB线连接到至电脑", 22, false, { 32, 130, 500, 80 } },
        { &TestWindow::step2Heading, u8"二、进入升级模式\n\n", 24, true, { 32, 170, 300, 100 } },
        { &TestWindow::step2Text, u8"根据您的产品型号按以下步骤进入升级模式。\n（备注：只有在升级模式下才能进一步操作）", 22, false,
          { 32, 220, 500, 100 } },
        { &TestWindow::step3Heading, u8"三、进入升级页面，开始升级\n\n", 24, true, { 32, 400, 400, 100 } },
        { &TestWindow::step3Text,
          u8"1.选择升级项目：\n      可根据需要升级音色与固件，如选择升级音色，因音色文件较大，部分电脑载入时间可能较长，请耐心等待载入完成。\n\n"
          u8"2.开始升级：\n\n载入成功后点击 “升级” 按钮即可开始升级\n\n"
          u8"（注意：  升级前请将产品放置在平整的桌面，升级过程中不要对设备进行任何操作，如果升级失败请重启并按上述步骤重新升级。）\n\n"
          u8"3.升级完成：",
          22, false, { 32, 450, 800, 400 } },
        { &TestWindow::faqHeading, u8"常见问题\n\n", 28, true, { 32, 820, 800, 500 } },
        { &TestWindow::faqText,
          u8"A.在待连接页面无法识别到设备跳转到升级页面\n   1.请检查数据线是否具有数据传输功能，或者使用原厂附赠的数据线进行连接。\n"
          u8"   2.请检查设备是否开启升级模式，详细操作可查看“步骤二”。\n\nB.设备断开并显示升级失败\n"
          u8"   请检查数据线接口是否松动，切换其他USB-A接口再进行升级。\n\nC.设备升级中，不小心拨掉数据线\n"
          u8"   重启设备后，按照升级步骤重新升级即可。\n",
          24, false, { 32, 970, 900, 500 } },
    };

    TestWindow page;
    EXPECT_EQ (page.getWidth(), 1000);
    EXPECT_EQ (page.getHeight(), 1600);

    for (const auto& e : expected)
    {
        auto& label = *(page.*(e.label));
        SCOPED_TRACE (e.text);
        // Byte-exact: compare the UTF-8 bytes, not a normalised form.
        EXPECT_EQ (label.getText().toStdString(), std::string (e.text));
        EXPECT_EQ (label.getBounds(), e.bounds);
        EXPECT_EQ (label.getParentComponent(), &page);
        EXPECT_TRUE (label.isVisible());
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), e.height);
        EXPECT_EQ (label.getFont().getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_EQ (label.getFont().getTypefaceStyle(), e.bold ? "Bold" : "Regular");
        EXPECT_EQ (label.getJustificationType(), juce::Justification (juce::Justification::centredLeft));
        EXPECT_FALSE (label.isEditable());
        EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colours::black);
        EXPECT_EQ (label.findColour (juce::TextEditor::textColourId), juce::Colours::black);
        EXPECT_EQ (label.findColour (juce::TextEditor::backgroundColourId), juce::Colour (0x00000000));
    }
}

TEST (HelpPage, TablesHaveTheirColumnsRowsAndHeaders)
{
    struct Expected
    {
        juce::TableListBox TestWindow::*table;
        juce::Rectangle<int> bounds;
        int rowHeight;
        const char* column1;
        int width1;
        const char* column2;
        int width2;
        std::vector<std::pair<const char*, const char*>> rows;
    };

    const Expected expected[] = {
        { &TestWindow::modelTable, { 32, 320, 600, 120 }, 35, u8"产品型号", 200, u8"操作方式", 400,
          { { "Tarvo Pro", u8"连接USB后，将自动进入升级模式" }, { "Plimo", u8"在关机状态下，按住“设置”按键并开机" } } },
        { &TestWindow::finishTable, { 32, 820, 800, 300 }, 38, u8" 产品型号", 200, u8" 操作方式", 600,
          { { "Tarvo Pro", u8" 软件提升升级成功后，设备将自动重启完成升级" },
            { "", u8" 1.软件提示升级成功，请勿拨掉数据线" },
            { "Plimo", u8" 2.手动重启Plimo，屏幕显示“升级中”字样，请耐心等待。" },
            { "", u8" 3.升级完成Plimo将自动重启" },
            { "", "" } } },
    };

    TestWindow page;
    // Both arrays follow the order of expected, since the index t picks from all three.
    const std::vector<HelpTableRow>* rowsOf[] = { &page.modelTableModel.rows, &page.finishTableModel.rows };
    const juce::TableListBoxModel* modelOf[] = { &page.modelTableModel, &page.finishTableModel };

    for (size_t t = 0; t < std::size (expected); ++t)
    {
        const auto& e = expected[t];
        auto& table = page.*(e.table);
        SCOPED_TRACE (e.column2);

        EXPECT_EQ (table.getBounds(), e.bounds);
        EXPECT_EQ (table.getModel(), modelOf[t]);
        EXPECT_EQ (table.findColour (juce::ListBox::backgroundColourId), juce::Colours::white);
        EXPECT_EQ (table.getRowHeight(), e.rowHeight);
        EXPECT_EQ (table.getHeaderHeight(), 35);
        // The list knows all its rows and no more.
        const int lastRow = (int) e.rows.size() - 1;
        // Probes five pixels into the last row, then five pixels into where one more row would be.
        // In the second table, with rows 38 high, that is y = 35 + 4 * 38 + 5 = 192 for row 4, and
        // 230, where no row is found.
        EXPECT_EQ (table.getRowContainingPosition (300, 35 + lastRow * e.rowHeight + 5), lastRow);
        EXPECT_EQ (table.getRowContainingPosition (300, 35 + (lastRow + 1) * e.rowHeight + 5), -1);

        auto* header = dynamic_cast<MyTableHeader*> (&table.getHeader());
        ASSERT_NE (header, nullptr);
        EXPECT_EQ (header->table, &table);
        EXPECT_FALSE (header->isStretchToFitActive());
        ASSERT_EQ (header->getNumColumns (false), 2);
        EXPECT_EQ (header->getColumnIdOfIndex (0, false), 1);
        EXPECT_EQ (header->getColumnIdOfIndex (1, false), 2);
        EXPECT_EQ (header->getColumnName (1).toStdString(), std::string (e.column1));
        EXPECT_EQ (header->getColumnName (2).toStdString(), std::string (e.column2));
        EXPECT_EQ (header->getColumnWidth (1), e.width1);
        EXPECT_EQ (header->getColumnWidth (2), e.width2);

        const auto& rows = *rowsOf[t];
        ASSERT_EQ (rows.size(), e.rows.size());
        for (size_t r = 0; r < rows.size(); ++r)
        {
            EXPECT_EQ (rows[r].model.toStdString(), std::string (e.rows[r].first)) << "row " << r;
            EXPECT_EQ (rows[r].operation.toStdString(), std::string (e.rows[r].second)) << "row " << r;
        }

        // Minimum width 30 and no maximum; every column is visible, resizable, draggable,
        // sortable and listed in the column menu (the framework's default flags).
        header->setColumnWidth (1, 5);
        // The request for 5 is raised to the minimum. These calls change the widths, so they have
        // to stay after the checks of the original widths above.
        EXPECT_EQ (header->getColumnWidth (1), 30);
        header->setColumnWidth (2, 5000);
        EXPECT_EQ (header->getColumnWidth (2), 5000);
        EXPECT_TRUE (header->isColumnVisible (1) && header->isColumnVisible (2));
    }

    // Cells are painted only: no cell component is ever handed out.
    EXPECT_EQ (page.modelTableModel.refreshComponentForCell (0, 1, false, nullptr), nullptr);
    EXPECT_EQ (page.finishTableModel.refreshComponentForCell (2, 2, false, nullptr), nullptr);
}

TEST (HelpPage, ViewportScrollsTheWholePageVerticallyOnly)
{
    UseHelpWindow help;
    // The vertical bar takes part of the 1000 pixels, so the view is already narrower than the
    // page here, and a horizontal bar must still not appear.
    help.setSize (1000, 540);

    ASSERT_NE (help.viewport, nullptr);
    auto& viewport = *help.viewport;
    EXPECT_EQ (viewport.getBounds(), help.getLocalBounds());
    EXPECT_EQ (viewport.getViewedComponent(), help.testWindow.get());
    EXPECT_EQ (viewport.getScrollBarThickness(), help.getLookAndFeel().getDefaultScrollbarWidth());
    EXPECT_TRUE (viewport.getVerticalScrollBar().isVisible());
    EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible());

    viewport.setViewPosition (0, 5000);
    // The request for 5000 is clamped to the end of the page: with a view 540 high, the top lands
    // at 1600 - 540 = 1060.
    EXPECT_EQ (viewport.getViewPositionY() + viewport.getViewHeight(), 1600);

    // Narrower than the page: still no horizontal bar, and the wheel scrolls only vertically.
    help.setSize (600, 540);
    viewport.setViewPosition (0, 0);
    EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible());
    const auto wheel = [&] (float dx, float dy) {
        viewport.mouseWheelMove (mouseAt (viewport, { 300.0f, 200.0f }, { 300.0f, 200.0f }, false),
                                 juce::MouseWheelDetails { dx, dy, false, false, false });
    };
    wheel (-1.0f, 0.0f);
    EXPECT_EQ (viewport.getViewPosition(), juce::Point<int> (0, 0));
    // A negative y delta scrolls down; x must stay 0 although the page is wider than the view.
    wheel (0.0f, -1.0f);
    EXPECT_EQ (viewport.getViewPositionX(), 0);
    EXPECT_GT (viewport.getViewPositionY(), 0);

    // The window owns the content; the viewport only shows the page.
    help.viewport->setViewedComponent (nullptr);
    // Detaching the page must not delete it, or the pointer held by the window would be left
    // pointing at a destroyed component.
    EXPECT_NE (help.testWindow, nullptr);
}

//==============================================================================
// Rows start below the 35-pixel header.
constexpr int headerHeight = 35;
// Gives the y of a row's first pixel line in a snapshot of the whole table, header included. Row 1
// of the 38-pixel table starts at 35 + 38 = 73, so 72 is the last line of row 0. This holds only
// while the list is not scrolled.
int rowTop (int row, int rowHeight) { return headerHeight + row * rowHeight; }

TEST (HelpPage, SecondTableDrawsRowsOneToThreeAsOneBlock)
{
    TestWindow page;
    auto image = snapshot (page.finishTable);
    const int h = 38;
    // Right part of column 2, where no text reaches.
    const auto lineProbe = [&] (int y) { return darkPixelsIn (image, { 660, y, 120, 1 }); };

    EXPECT_EQ (lineProbe (rowTop (1, h) - 1), 120) << "bottom line of row 0";
    EXPECT_EQ (lineProbe (rowTop (1, h)), 120) << "top line of the block";
    // Searches four pixel lines, two on each side of the boundary; for row 2 they are y 109 to
    // 112. A line drawn at the bottom of the upper row or at the top of the lower one would be
    // caught.
    for (int row : { 2, 3 })
        EXPECT_EQ (darkPixelsIn (image, { 660, rowTop (row, h) - 2, 120, 4 }), 0) << "line above row " << row;
    EXPECT_EQ (lineProbe (rowTop (4, h)), 120) << "closing line at the top of row 4";

    // The block keeps its side lines in both columns; row 4 has none.
    for (int x : { 0, 199, 200 })
    {
        // Column 1 is 200 wide, so 199 is its last pixel and 200 the first of column 2. Three rows
        // of 38 must give 114 dark pixels without a gap.
        EXPECT_EQ (darkPixelsIn (image, { x, rowTop (1, h), 1, 3 * h }), 3 * h) << "x " << x;
        // Leaves out two lines at each end of row 4, so the closing line at its top is not counted
        // as part of a side line.
        EXPECT_EQ (darkPixelsIn (image, { x, rowTop (4, h) + 2, 1, h - 4 }), 0) << "x " << x;
    }

    // "Plimo" stands once, in the middle row of the block.
    const auto nameArea = [&] (int row) { return juce::Rectangle<int> (40, rowTop (row, h) + 4, 120, h - 8); };
    EXPECT_GT (darkPixelsIn (image, nameArea (0)), 20);
    EXPECT_EQ (darkPixelsIn (image, nameArea (1)), 0);
    EXPECT_GT (darkPixelsIn (image, nameArea (2)), 20);
    EXPECT_EQ (darkPixelsIn (image, nameArea (3)), 0);
    EXPECT_EQ (darkPixelsIn (image, nameArea (4)), 0);
}

TEST (HelpPage, FirstTableOutlinesEveryCell)
{
    TestWindow page;
    auto image = snapshot (page.modelTable);
    const int h = 35;

    // Bottom line of row 0 and top line of row 1, full width of both columns.
    EXPECT_EQ (darkPixelsIn (image, { 0, rowTop (1, h) - 1, 600, 1 }), 600);
    EXPECT_EQ (darkPixelsIn (image, { 0, rowTop (1, h), 600, 1 }), 600);
    // These are the outer edges of the 600-pixel table and both sides of the column boundary at
    // 200. Two rows of 35 must give 70 dark pixels.
    for (int x : { 0, 199, 200, 599 })
        EXPECT_EQ (darkPixelsIn (image, { x, rowTop (0, h), 1, 2 * h }), 2 * h) << "x " << x;
    EXPECT_GT (darkPixelsIn (image, { 210, rowTop (1, h) + 4, 300, h - 8 }), 50) << "operation text of row 1";
}

TEST (HelpPage, HeaderIsGreyWithCentredNamesAndColumnLines)
{
    TestWindow page;

    for (auto* table : { &page.modelTable, &page.finishTable })
    {
        auto& header = table->getHeader();
        auto image = snapshot (header);
        const int width1 = header.getColumnWidth (1);
        SCOPED_TRACE (header.getColumnName (2));

        EXPECT_EQ (argb (image, width1 / 2, 3), 0xffd3d3d3u);
        EXPECT_EQ (argb (image, header.getWidth() - 20, 30), 0xffd3d3d3u);

        // Outline in the window background colour of the look-and-feel.
        const auto outline = header.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        EXPECT_EQ (argb (image, width1 / 2, 0), outline.getARGB());
        EXPECT_EQ (argb (image, header.getWidth() - 1, 17), outline.getARGB());

        // A black vertical line at the right edge of column 1 (anti-aliased across two pixels).
        for (int y = 2; y < 33; ++y)
            EXPECT_LT (brightness (image.getPixelAt (width1 - 1, y)) + brightness (image.getPixelAt (width1, y)),
                       0xd3 + 20)
                << "y " << y;
        // Plain grey on both border pixels would add up to 422, and a black line one pixel wide
        // takes about 211 from the pair however it is split between them, hence the limit of 231
        // above. Three pixels past the boundary the grey must be untouched.
        EXPECT_EQ (argb (image, width1 + 3, 17), 0xffd3d3d3u);

        // Both names are drawn in black, centred in their columns.
        const int width2 = header.getColumnWidth (2);
        EXPECT_GT (darkPixelsIn (image, { width1 / 2 - 40, 5, 80, 25 }), 30);
        EXPECT_GT (darkPixelsIn (image, { width1 + width2 / 2 - 40, 5, 80, 25 }), 30);
        // With column 1 at 200 pixels this covers x 10 to 59, left of the centred name; a
        // left-aligned name would put ink here.
        EXPECT_EQ (darkPixelsIn (image, { 10, 5, width1 / 2 - 50, 25 }), 0);
    }
}

TEST (HelpPage, HeaderIgnoresMouseDragsAndWheel)
{
    // A resize drag on the border of column 1, and a drag of column 1 over column 2.
    struct Gesture
    {
        const char* name;
        float fromX, toX;
    };
    const Gesture gestures[] = { { "resize", 199.0f, 280.0f }, { "move", 100.0f, 500.0f } };

    const auto perform = [] (juce::TableHeaderComponent& header, const Gesture& g) {
        const juce::Point<float> from (g.fromX, 17.0f), to (g.toX, 17.0f);
        header.mouseEnter (mouseAt (header, from, from, false));
        header.mouseMove (mouseAt (header, from, from, false));
        header.mouseDown (mouseAt (header, from, from, false));
        // Moves in steps of 20, as a pointer would. The resize drag passes 199, 219, 239, 259 and
        // 279, and the extra drag after the loop reaches 280 exactly.
        for (float x = g.fromX; x <= g.toX; x += 20.0f)
            header.mouseDrag (mouseAt (header, { x, 17.0f }, from, true));
        header.mouseDrag (mouseAt (header, to, from, true));
        header.mouseUp (mouseAt (header, to, from, true));
        header.mouseWheelMove (mouseAt (header, to, to, false), juce::MouseWheelDetails { 0.5f, 0.5f, false, false, false });
        header.mouseExit (mouseAt (header, to, to, false));
    };
    const auto layoutOf = [] (juce::TableHeaderComponent& header) {
        // Order and widths in one list: swapped columns change the ids, a resize changes a width.
        return std::vector<int> { header.getColumnIdOfIndex (0, true), header.getColumnWidth (1),
                                  header.getColumnIdOfIndex (1, true), header.getColumnWidth (2) };
    };

    for (const auto& gesture : gestures)
    {
        SCOPED_TRACE (gesture.name);

        // The same gesture does change the framework's own header...
        juce::TableListBox plain;
        plain.setBounds (0, 0, 800, 300);
        plain.getHeader().addColumn ("a", 1, 200);
        plain.getHeader().addColumn ("b", 2, 600);
        perform (plain.getHeader(), gesture);
        // This control proves that the simulated events work. Without it the check of the help
        // page could pass merely because the gesture has no effect on a header at all.
        EXPECT_NE (layoutOf (plain.getHeader()), (std::vector<int> { 1, 200, 2, 600 }));

        // ...but not the help page's.
        TestWindow page;
        auto& header = page.finishTable.getHeader();
        auto before = snapshot (header);
        perform (header, gesture);
        EXPECT_EQ (layoutOf (header), (std::vector<int> { 1, 200, 2, 600 }));

        // Pixels include any drag overlay left behind.
        auto after = snapshot (header);
        int changed = 0;
        for (int y = 0; y < after.getHeight(); ++y)
            for (int x = 0; x < after.getWidth(); ++x)
                changed += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;
        EXPECT_EQ (changed, 0);
    }
}

//==============================================================================
TEST (HelpWindowPlacement, CentresInTheWorkArea)
{
    struct Case
    {
        int width, height, x, y;
    };
    // The expected values are (width - 1000) / 2 and (height - 570) / 2 in integer arithmetic: 875
    // gives 305 / 2 = 152, 569 gives -1 / 2 = 0 and 567 gives -3 / 2 = -1. A work area smaller
    // than the window can thus yield negative coordinates, which are not clamped to 0.
    const Case cases[] = {
        { 1440, 875, 220, 152 },
        { 1920, 1080, 460, 255 },
        { 1001, 571, 0, 0 },
        { 999, 569, 0, 0 },     // truncation toward zero
        { 997, 567, -1, -1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (helpWindowPosition (c.width, c.height), juce::Point<int> (c.x, c.y)) << c.width << " x " << c.height;
}

//==============================================================================
TEST (HelpWindowOnScreen, OpensModalCentredAndEscapeClosesIt)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    // Stands in for the main window and the dialog inside it.
    juce::Component mainWindow, dialog;
    mainWindow.setSize (600, 440);
    mainWindow.addAndMakeVisible (dialog);
    dialog.setBounds (0, 0, 600, 440);

    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new juce::Component());  // left over from an earlier opening
    // A SafePointer becomes null when its component is deleted, so it shows below that opening the
    // window destroyed the old content and did not leak it.
    juce::Component::SafePointer<juce::Component> leftOver (options.content.get());

    juce::Component::SafePointer<juce::DialogWindow> window (openHelpWindow (options, &dialog));
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (leftOver, nullptr);
    EXPECT_EQ (options.content.get(), nullptr) << "the window owns the content now";

    EXPECT_EQ (window->getName().toStdString(), std::string (helpTitle));
    EXPECT_TRUE (window->isCurrentlyModal());
    EXPECT_TRUE (window->isOnDesktop());
    EXPECT_FALSE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    // Transparent black; a display without compositing makes the window opaque.
    EXPECT_EQ (window->getBackgroundColour().getARGB(),
               juce::Desktop::canUseSemiTransparentWindows() ? 0x00000000u : 0xff000000u);
    EXPECT_NE (window->getCloseButton(), nullptr);
    EXPECT_EQ (window->getMinimiseButton(), nullptr);
    EXPECT_EQ (window->getMaximiseButton(), nullptr);
    EXPECT_NE (dynamic_cast<UseHelpWindow*> (window->getContentComponent()), nullptr);

    EXPECT_EQ (window->getWidth(), helpWindowWidth);
    EXPECT_EQ (window->getHeight(), helpWindowHeight);
    auto workArea = juce::Desktop::getInstance().getDisplays().getDisplayForRect (mainWindow.getScreenBounds())->userArea;
    EXPECT_EQ (window->getPosition(),
               juce::Point<int> ((workArea.getWidth() - 1000) / 2, (workArea.getHeight() - 570) / 2));

    pumpMessages (100);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isShowing());

    // Escape reaches the window through its peer, as a real key press would.
    ASSERT_NE (window->getPeer(), nullptr);
    // The window is brought forward with keyboard focus, and messages are pumped so that the focus
    // change can arrive before the key is sent.
    window->toFront (true);
    pumpMessages (50);
    window->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_TRUE (pumpUntil ([&] { return window == nullptr; })) << "closing deletes the window";
}

TEST (HelpWindowOnScreen, EveryOpeningBuildsANewPage)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::Component mainWindow;
    mainWindow.setSize (600, 440);
    juce::DialogWindow::LaunchOptions options;

    juce::Component::SafePointer<juce::DialogWindow> first (openHelpWindow (options, &mainWindow));
    ASSERT_NE (first, nullptr);
    juce::Component::SafePointer<juce::Component> firstContent (first->getContentComponent());
    ASSERT_NE (first->getCloseButton(), nullptr);
    first->getCloseButton()->triggerClick();
    // triggerClick only posts the click, so the window still exists when it returns. A failure
    // ends the test here, because the second opening is meant to start only after the first window
    // has gone.
    ASSERT_TRUE (pumpUntil ([&] { return first == nullptr; }));
    EXPECT_EQ (firstContent, nullptr) << "content is deleted with its window";

    juce::Component::SafePointer<juce::DialogWindow> second (openHelpWindow (options, &mainWindow));
    ASSERT_NE (second, nullptr);
    EXPECT_NE (dynamic_cast<UseHelpWindow*> (second->getContentComponent()), nullptr);
    second->getCloseButton()->triggerClick();
    EXPECT_TRUE (pumpUntil ([&] { return second == nullptr; }));
}
