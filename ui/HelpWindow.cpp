#include "ui/HelpWindow.h"
#include "ui/Texts.h"

namespace
{
juce::Font boldFont (float height) { return juce::Font (height, juce::Font::bold); }

// The page's plain texts use a bold font switched to the "Regular" style of the same face.
juce::Font regularFont (float height)
{
    auto font = boldFont (height);
    font.setTypefaceStyle ("Regular");
    return font;
}

std::unique_ptr<juce::Label> makeLabel (juce::Component& parent, const juce::String& text, const juce::Font& font)
{
    auto label = std::make_unique<juce::Label> (juce::String(), juce::String());
    label->setText (text, juce::dontSendNotification);
    parent.addAndMakeVisible (label.get());
    label->setFont (font);
    label->setJustificationType (juce::Justification::centredLeft);
    label->setEditable (false, false, false);
    label->setColour (juce::Label::textColourId, juce::Colours::black);
    label->setColour (juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    return label;
}

const HelpTableRow* rowAt (const std::vector<HelpTableRow>& rows, int rowNumber)
{
    return rowNumber >= 0 && (size_t) rowNumber < rows.size() ? &rows[(size_t) rowNumber] : nullptr;
}

// Text of both tables: the model name centred, the description left-aligned.
void drawCellText (juce::Graphics& g, const HelpTableRow* row, int columnId, int width, int height)
{
    if (row == nullptr)
        return;

    if (columnId == 1)
        g.drawText (row->model, 2, 0, width - 4, height - 2, juce::Justification::centred, true);
    else if (columnId == 2)
        g.drawText (row->operation, 2, 0, width - 4, height - 2, juce::Justification::centredLeft, true);
}

void setUpTable (juce::Component& page, juce::TableListBox& table, juce::TableListBoxModel& model, int rowHeight,
                 const juce::String& column1, int width1, const juce::String& column2, int width2)
{
    table.setModel (&model);
    page.addAndMakeVisible (table);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colours::white);
    table.setRowHeight (rowHeight);
    table.setHeaderHeight (35);
    table.setHeader (std::make_unique<MyTableHeader> (&table));
    table.getHeader().addColumn (column1, 1, width1, 30, -1, juce::TableHeaderComponent::defaultFlags);
    table.getHeader().addColumn (column2, 2, width2, 30, -1, juce::TableHeaderComponent::defaultFlags);
}
} // namespace

//==============================================================================
int MyTableModel::getNumRows() { return (int) rows.size(); }

void MyTableModel::paintRowBackground (juce::Graphics&, int, int, int, bool) {}

void MyTableModel::paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool)
{
    g.setFont (boldFont (18.0f));
    g.setColour (juce::Colours::black);
    g.drawRect (0, 0, width, height, 1);
    drawCellText (g, rowAt (rows, rowNumber), columnId, width, height);
}

juce::Component* MyTableModel::refreshComponentForCell (int, int, bool, juce::Component* existingComponentToUpdate)
{
    // Cells are only painted; nothing here ever hands out a component.
    delete existingComponentToUpdate;
    return nullptr;
}

//==============================================================================
int MyTwoTableModel::getNumRows() { return (int) rows.size(); }

void MyTwoTableModel::paintRowBackground (juce::Graphics&, int, int, int, bool) {}

void MyTwoTableModel::paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool)
{
    g.fillAll (juce::Colours::white);
    g.setFont (boldFont (18.0f));
    g.setColour (juce::Colours::black);

    // Rows 1 to 3 form one block: their outlines extend past the cell so that only the
    // block's top and side lines fall inside; row 4 draws the block's closing line.
    const int blockHeight = 3 * height + 45;
    const int m = blockHeight / 2;
    const bool outlinedColumn = columnId == 1 || columnId == 2;

    switch (rowNumber)
    {
        case 1: if (outlinedColumn) g.drawRect (0, 0, width, m, 1); break;
        case 2: if (outlinedColumn) g.drawRect (0, height - m, width, blockHeight, 1); break;
        case 3: if (outlinedColumn) g.drawRect (0, 2 * height - m, width, blockHeight, 1); break;
        case 4: g.drawRect (0, 0, width, 1, 1); break;
        default: g.drawRect (0, 0, width, height, 1); break;
    }

    drawCellText (g, rowAt (rows, rowNumber), columnId, width, height);
}

juce::Component* MyTwoTableModel::refreshComponentForCell (int, int, bool, juce::Component* existingComponentToUpdate)
{
    delete existingComponentToUpdate;
    return nullptr;
}

//==============================================================================
MyTableHeader::MyTableHeader (juce::TableListBox* tableToHead) : table (tableToHead)
{
    setStretchToFitActive (false);
}

// The header is a fixed caption row: no hover, drag, resize or wheel handling.
void MyTableHeader::mouseEnter (const juce::MouseEvent&) {}
void MyTableHeader::mouseExit (const juce::MouseEvent&) {}
void MyTableHeader::mouseDown (const juce::MouseEvent&) {}
void MyTableHeader::mouseDrag (const juce::MouseEvent&) {}
void MyTableHeader::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) {}

void MyTableHeader::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffd3d3d3));
    g.setColour (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
    g.drawRect (0, 0, getWidth(), getHeight(), 1);

    if (table == nullptr)
        return;

    auto& header = table->getHeader();
    const int numColumns = header.getNumColumns (true);
    const auto height = (float) getHeight();
    int x = 0;

    // Column ids start at 1; id 0 has no column and only yields the line at the left edge.
    for (int id = 0; id <= numColumns; ++id)
    {
        const int width = header.getColumnWidth (id);
        g.setFont (boldFont (18.0f));
        g.setColour (juce::Colours::black);
        g.drawText (header.getColumnName (id), x, 0, width, getHeight(), juce::Justification::centred, true);
        x += width;

        if (id < numColumns)
            g.drawLine ((float) x, 0.0f, (float) x, height);
    }
}

//==============================================================================
TestWindow::TestWindow()
{
    // TRANSLATORS: the headings end with two line breaks, which keep them above the middle of
    // their labels; keep them, and keep every text short enough for its fixed bounds.
    titleLabel = makeLabel (*this, tevra::tr (u8"升级步骤\n\n"), boldFont (28.0f));
    noteLabel = makeLabel (*this, tevra::tr (u8"（第一次升级前请仔细阅读此说明）"), regularFont (22.0f));
    step1Heading = makeLabel (*this, tevra::tr (u8"一、连接USB\n\n"), boldFont (24.0f));
    step1Text = makeLabel (*this, tevra::tr (u8"将需升级设备通过USB线连接到至电脑"), regularFont (22.0f));
    step2Heading = makeLabel (*this, tevra::tr (u8"二、进入升级模式\n\n"), boldFont (24.0f));
    step2Text = makeLabel (*this, tevra::tr (u8"根据您的产品型号按以下步骤进入升级模式。\n（备注：只有在升级模式下才能进一步操作）"),
                           regularFont (22.0f));

    setUpTable (*this, modelTable, modelTableModel, 35, tevra::tr (u8"产品型号"), 200, tevra::tr (u8"操作方式"), 400);
    modelTableModel.rows = {
        { "Tarvo Pro", tevra::tr (u8"连接USB后，将自动进入升级模式") },
        { "Plimo", tevra::tr (u8"在关机状态下，按住“设置”按键并开机") },
    };

    step3Heading = makeLabel (*this, tevra::tr (u8"三、进入升级页面，开始升级\n\n"), boldFont (24.0f));
    step3Text = makeLabel (*this,
                           tevra::tr (u8"1.选择升级项目：\n"
                                       u8"      可根据需要升级音色与固件，如选择升级音色，因音色文件较大，部分电脑载入时间可能较长，请耐心等待载入完成。\n\n"
                                       u8"2.开始升级：\n\n"
                                       u8"载入成功后点击 “升级” 按钮即可开始升级\n\n"
                                       u8"（注意：  升级前请将产品放置在平整的桌面，升级过程中不要对设备进行任何操作，如果升级失败请重启并按上述步骤重新升级。）\n\n"
                                       u8"3.升级完成："),
                           regularFont (22.0f));

    // TRANSLATORS: the leading space of these column names and rows is part of them.
    setUpTable (*this, finishTable, finishTableModel, 38, tevra::tr (u8" 产品型号"), 200, tevra::tr (u8" 操作方式"), 600);
    finishTableModel.rows = {
        { "Tarvo Pro", tevra::tr (u8" 软件提升升级成功后，设备将自动重启完成升级") },
        { {}, tevra::tr (u8" 1.软件提示升级成功，请勿拨掉数据线") },
        { "Plimo", tevra::tr (u8" 2.手动重启Plimo，屏幕显示“升级中”字样，请耐心等待。") },
        { {}, tevra::tr (u8" 3.升级完成Plimo将自动重启") },
        { {}, {} },
    };

    faqHeading = makeLabel (*this, tevra::tr (u8"常见问题\n\n"), boldFont (28.0f));
    faqText = makeLabel (*this,
                         tevra::tr (u8"A.在待连接页面无法识别到设备跳转到升级页面\n"
                                     u8"   1.请检查数据线是否具有数据传输功能，或者使用原厂附赠的数据线进行连接。\n"
                                     u8"   2.请检查设备是否开启升级模式，详细操作可查看“步骤二”。\n\n"
                                     u8"B.设备断开并显示升级失败\n"
                                     u8"   请检查数据线接口是否松动，切换其他USB-A接口再进行升级。\n\n"
                                     u8"C.设备升级中，不小心拨掉数据线\n"
                                     u8"   重启设备后，按照升级步骤重新升级即可。\n"),
                         regularFont (24.0f));

    // The tables must know the rows they now have.
    modelTable.updateContent();
    finishTable.updateContent();

    setSize (1000, 1600);
}

TestWindow::~TestWindow()
{
    // The models are destroyed before the tables that point at them.
    modelTable.setModel (nullptr);
    finishTable.setModel (nullptr);
}

void TestWindow::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void TestWindow::resized()
{
    titleLabel->setBounds (30, 0, 300, 50);
    noteLabel->setBounds (30, 50, 500, 50);
    step1Heading->setBounds (32, 90, 300, 80);
    step1Text->setBounds (32, 130, 500, 80);
    step2Heading->setBounds (32, 170, 300, 100);
    step2Text->setBounds (32, 220, 500, 100);
    modelTable.setBounds (32, 320, 600, 120);
    step3Heading->setBounds (32, 400, 400, 100);
    step3Text->setBounds (32, 450, 800, 400);
    finishTable.setBounds (32, 820, 800, 300);
    faqHeading->setBounds (32, 820, 800, 500);
    faqText->setBounds (32, 970, 900, 500);
}

//==============================================================================
UseHelpWindow::UseHelpWindow()
{
    testWindow = std::make_unique<TestWindow>();
    addAndMakeVisible (testWindow.get());

    viewport = std::make_unique<juce::Viewport> (juce::String());
    viewport->setViewedComponent (testWindow.get(), false);
    viewport->setScrollBarThickness (0);
    viewport->setScrollBarsShown (true, false, false, false);
    addAndMakeVisible (viewport.get());
}

UseHelpWindow::~UseHelpWindow()
{
    viewport = nullptr;
    testWindow = nullptr;
}

void UseHelpWindow::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void UseHelpWindow::resized()
{
    viewport->setBounds (0, 0, getWidth(), getHeight());
}

//==============================================================================
juce::Point<int> helpWindowPosition (int workAreaWidth, int workAreaHeight)
{
    return { (workAreaWidth - helpWindowWidth) / 2, (workAreaHeight - helpWindowHeight) / 2 };
}

juce::DialogWindow* openHelpWindow (juce::DialogWindow::LaunchOptions& options, juce::Component* mainWindowOrDialog)
{
    // setOwned deletes content still owned from an earlier opening.
    options.content.setOwned (new UseHelpWindow());
    options.dialogTitle = tevra::tr (u8"使用帮助指引");
    options.dialogBackgroundColour = juce::Colour (0x00000000);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    options.content->setSize (1000, 1000);

    auto* window = options.launchAsync();

    if (window != nullptr)
    {
        // The main window has no parent component, so its "parent" size is the work area
        // of the display that shows it.
        auto* mainWindow = mainWindowOrDialog != nullptr ? mainWindowOrDialog->getTopLevelComponent() : nullptr;
        auto workArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr
                            ? juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea
                            : juce::Rectangle<int>();
        const int width = mainWindow != nullptr ? mainWindow->getParentWidth() : workArea.getWidth();
        const int height = mainWindow != nullptr ? mainWindow->getParentHeight() : workArea.getHeight();

        window->setSize (helpWindowWidth, helpWindowHeight);
        window->setTopLeftPosition (helpWindowPosition (width, height));
    }

    return window;
}
