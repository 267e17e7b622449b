// A file dropped on the device page, against an emulated "Plimo": it becomes the image 升级
// writes after the command line's checks, the confirmation names it and the journal records it
// as a local file; a file that is refused takes every image with it and says why.
#include "DialogUsbFixture.h"
#include "app/Language.h"
#include "device/FileRecords.h"
#include "device/Journal.h"

#include <vusb/Plimo.h>

#include <juce_cryptography/juce_cryptography.h>

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// Switches the language for one scope. The destructor sets Chinese again even when a fatal
// assertion leaves the test early, so later tests that expect Chinese texts are not affected.
struct ScopedEnglishWindow
{
    ScopedEnglishWindow() { tevra::useLanguage (tevra::Language::english); }
    ~ScopedEnglishWindow() { tevra::useLanguage (tevra::Language::chinese); }
};

class DroppedFileTest : public DialogUsbFixture
{
protected:
    // Returns false on a timeout instead of asserting, because a fatal gtest assertion would leave
    // only this helper. Callers wrap it in ASSERT_TRUE to stop the test. The instrument must be
    // added first, or the device page has nothing to show.
    bool openPlimoPage()
    {
        dialog = std::make_unique<ProgramDialog> (&properties);
        // Set straight after construction and before messages are pumped, so timer callbacks
        // already see a network that is up.
        inside (dialog).networkStatus = [] { return std::optional<bool> (true); };
        if (! pumpUntil ([this] { return inside (dialog).deviceEditor->isVisible(); }, 15000))
            return false;
        // Id 1 is the first target, the firmware. It is selected without notification, so the
        // combo box's change listeners do not run and the tests start from a plain selection.
        inside (dialog).programTargetComboBox->setSelectedId (1, juce::dontSendNotification);
        return true;
    }

    // Fills the file with a pattern that wraps at 256: with seed 3 the bytes start 3, 16, 29, and
    // byte 20 is 263 - 256 = 7. A different seed gives different contents at the same size, and so
    // a different hash. An existing file of that name is replaced.
    juce::File file (const juce::String& name, size_t size, uint8_t seed)
    {
        juce::MemoryBlock bytes (size);
        for (size_t i = 0; i < size; ++i)
            static_cast<uint8_t*> (bytes.getData())[i] = static_cast<uint8_t> (i * 13 + seed);
        auto path = config.folder.getChildFile (name);
        path.replaceWithData (bytes.getData(), bytes.getSize());
        return path;
    }
};
} // namespace

TEST_F (DroppedFileTest, ADroppedFileIsWhatTheUpgradeWrites)
{
    if (! haveDisplay())
        GTEST_SKIP() << "the completion box needs a display";
    auto& plimo = addPlimo();
    ASSERT_TRUE (openPlimoPage());

    const auto dropped = file ("mine.bin", 6000, 3);
    dialog->filesDropped ({ dropped.getFullPathName() }, 0, 0);

    EXPECT_EQ (inside (dialog).fileNameEditor->getText(), dropped.getFullPathName());
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE (inside (dialog).imageBinding.has_value());
    EXPECT_TRUE (inside (dialog).imageBinding->localFile);
    EXPECT_TRUE (inside (dialog).upgradeButton->isEnabled());
    EXPECT_TRUE (inside (dialog).upgradeQuestion().contains (utf8 (u8"本地文件：") + dropped.getFullPathName()));

    // The result is passed in directly, as if the question had been answered with 1, so the test
    // does not have to operate a box. The question's text was checked just above.
    inside (dialog).startUpgrade (1);
    ASSERT_TRUE (pumpUntil ([this] { return inside (dialog).resultLabel->getText() == utf8 (u8"升级成功！！！"); }, 20000));

    // Read back from disk, so the flash is compared with the dropped file itself and not with the
    // dialog's copy of it.
    juce::MemoryBlock expected;
    dropped.loadFileAsData (expected);
    const auto* bytes = static_cast<const uint8_t*> (expected.getData());
    // Reads as many bytes as the file has, from the start of the first range, which belongs to the
    // firmware target chosen when the page opened.
    EXPECT_EQ (plimo.flash (plimo.config().ranges[0].startByte(), expected.getSize()),
               std::vector<uint8_t> (bytes, bytes + expected.getSize()));

    // The callback discards log messages. The config home is new for each test, so the single
    // entry expected below can only come from this upgrade.
    const auto journal = tevra::readJournal ([] (tevra::LogChannel, const std::string&) {});
    ASSERT_EQ (journal.size(), 1u);
    EXPECT_EQ (journal[0].fileName, dropped.getFullPathName().toStdString());
    EXPECT_EQ (journal[0].catalogueVersion, "");  // a local file
    EXPECT_EQ (journal[0].outcome, "written");
}

TEST_F (DroppedFileTest, AFileThatIsRefusedLeavesNoImageAndSaysWhy)
{
    addPlimo();
    ASSERT_TRUE (openPlimoPage());
    // The range counts words of two bytes, so its end is doubled to get the byte limit the
    // messages quote.
    const auto capacity = vusb::PlimoConfig().ranges[0].endWord() * 2;

    const auto tarvoFile = file ("tarvo.bin", 3000, 9);
    {
        juce::MemoryBlock bytes;
        tarvoFile.loadFileAsData (bytes);
        tevra::FileRecord record;
        // The record is tied to the file by the hash of its contents, not by its name. It has to
        // be stored before the drop, which is when the origin is looked up.
        record.sha256 = juce::SHA256 (bytes).toHexString().toStdString();
        record.time = "2027-01-02T09:30:00.000Z";
        record.model = "Tarvo Pro";
        record.target = "firmware";
        record.catalogueVersion = "2.1";
        record.origin = "fetch";
        ASSERT_EQ (tevra::recordFile (record, tevra::journalFolder()), "");
    }

    struct Case
    {
        juce::File file;
        juce::String says;
    };
    // The first file is one byte over the limit, the smallest size that cannot fit. The second is
    // refused for its record: the message takes model, version and time from there, with
    // 09:30:00.000Z shortened to 09:30 UTC.
    const Case cases[] = {
        { file ("large.bin", static_cast<size_t> (capacity) + 1, 1),
          utf8 (u8"升级文件（") + juce::String (capacity + 1) + utf8 (u8" 字节）大于设备存储区（") + juce::String (capacity)
              + utf8 (u8" 字节），无法升级；未写入任何内容。") },
        { tarvoFile, utf8 (u8"tarvo.bin：这是“Tarvo Pro”的固件 2.1，下载于 2027-01-02 09:30 UTC，不是“Plimo”的固件文件；未写入任何内容。") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName());
        // A file that fits first: the refused one takes it with it.
        dialog->filesDropped ({ file ("fits.bin", 100, 2).getFullPathName() }, 0, 0);
        // Makes sure there is an image to lose. Without it, the checks for no image below would
        // pass even if a refusal left an earlier image in place.
        ASSERT_TRUE (inside (dialog).imageBinding.has_value());

        dialog->filesDropped ({ c.file.getFullPathName() }, 0, 0);
        EXPECT_EQ (inside (dialog).resultLabel->getText(), c.says);
        EXPECT_TRUE (inside (dialog).resultLabel->isVisible());
        // Binding, bytes and button are checked separately, since a leftover in one of them would
        // not show in the others.
        EXPECT_FALSE (inside (dialog).imageBinding.has_value());
        EXPECT_TRUE (inside (dialog).imageData.isEmpty());
        EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
    }
}

TEST_F (DroppedFileTest, WithoutAChosenTargetADropSaysToChooseOne)
{
    addPlimo();
    ASSERT_TRUE (openPlimoPage());
    // Id 0 clears the selection made by openPlimoPage, again without running the listeners.
    inside (dialog).programTargetComboBox->setSelectedId (0, juce::dontSendNotification);

    const auto dropped = file ("mine.bin", 100, 4);
    dialog->filesDropped ({ dropped.getFullPathName() }, 0, 0);
    // The path is still shown although nothing is bound: the drop is displayed, but without a
    // target there is nothing to check it against.
    EXPECT_EQ (inside (dialog).fileNameEditor->getText(), dropped.getFullPathName());
    EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"请先选择升级项目"));
    EXPECT_FALSE (inside (dialog).imageBinding.has_value());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
}

TEST_F (DroppedFileTest, InEnglishTheWindowSaysWhatTheCommandLineSays)
{
    addPlimo();
    // Created before the dialog, so the window is built in English, and destroyed when the test
    // body ends, before TearDown closes the dialog.
    ScopedEnglishWindow english;
    ASSERT_TRUE (openPlimoPage());
    const auto capacity = vusb::PlimoConfig().ranges[0].endWord() * 2;

    // Five bytes over the limit, so the two numbers in the message differ and swapping them would
    // fail.
    dialog->filesDropped ({ file ("large.bin", static_cast<size_t> (capacity) + 5, 1).getFullPathName() }, 0, 0);
    EXPECT_EQ (inside (dialog).resultLabel->getText(), "The image (" + juce::String (capacity + 5) + " bytes) does not fit the target ("
                                                   + juce::String (capacity) + " bytes); nothing written.");
}
