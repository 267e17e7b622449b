// A file dropped on the device page becomes the image 升级 writes, after the fit check and the
// file records' check tevra-flash makes (device/LocalImage.h, device/FileRecords.h); a file that
// is refused takes the previous image with it, so the page never names one file and writes another.
#include "dialog/ProgramDialog.h"
#include "ui/Texts.h"
#include "app/Language.h"
#include "device/FileRecords.h"
#include "device/Journal.h"
#include "device/LocalImage.h"

#include "device/WriteSession.h"

namespace
{
juce::String utf8 (const std::string& text) { return juce::String::fromUTF8 (text.c_str()); }

juce::String targetWord (const std::string& word)
{
    // In a translated window the command line's words, inside a sentence.
    if (word != "firmware" && word != "soundbank")
        return utf8 (word);
    if (tevra::windowTranslated())
        return utf8 (tevra::i18n::translate (tevra::windowLanguage(), word.c_str()));
    // Also the translators' source of the target list's two labels (the model table's).
    return word == "firmware" ? juce::String::fromUTF8 (u8"固件") : juce::String::fromUTF8 (u8"音色");
}

// "2027-01-02T14:10:30.123Z" as "2027-01-02 14:10 UTC".
juce::String whenText (const std::string& time)
{
    if (time.size() < 16 || time[10] != 'T')
        return utf8 (time);
    return utf8 (time.substr (0, 10) + " " + time.substr (11, 5) + " UTC");
}
} // namespace

void ProgramDialog::takeDroppedFile (const juce::String& path)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Only a device page has somewhere to write it (filesDropped leaves a running write alone).
    if (pageAttachment.empty() || ! programTargetComboBox->isVisible())
        return;

    const int targetId = programTargetComboBox->getSelectedId();
    const auto* model = pageModel;
    const auto* target = model != nullptr ? tevra::targetAt (*model, targetIndexOf (model, targetId)) : nullptr;

    dropImage();
    upgradeButton->setEnabled (false);
    newVersionValue->setText ({}, juce::dontSendNotification);

    uint64_t capacity = 0;
    for (auto& item : pageTargets)
        if (item.id == targetId)
            capacity = item.capacity;
    const auto name = juce::File (path).getFileName();

    const auto refuse = [this] (const juce::String& message)
    {
        clearOutcome();
        resultLabel->setText (message, juce::dontSendNotification);
        resultLabel->setJustificationType (juce::Justification::centred);
        resultLabel->setBounds (20, 376, 560, 40);
        resultLabel->setVisible (true);
    };

    if (target == nullptr || capacity == 0)
        return refuse (tevra::tr (u8"请先选择升级项目"));

    tevra::LocalImageFile file;
    juce::MemoryBlock image;
    const auto buffer = [&image] (size_t size) -> uint8_t*
    {
        try
        {
            image.setSize (size);
            return static_cast<uint8_t*> (image.getData());
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
    };
    const auto read = file.open (path.toStdString(), true) ? file.read (capacity, buffer) : tevra::ImageRead {};

    switch (read.result)
    {
        case tevra::ImageReadResult::read: break;
        case tevra::ImageReadResult::tooLarge:
            return refuse ((read.sizeAtLeast ? tevra::tr (u8"升级文件（超过 %1 字节）大于设备存储区（%2 字节），无法升级；未写入任何内容。",
                                                          juce::String (read.size - 1))
                                             : tevra::tr (u8"升级文件（%1 字节）大于设备存储区（%2 字节），无法升级；未写入任何内容。",
                                                          juce::String (read.size)))
                               .replace ("%2", juce::String (capacity)));
        case tevra::ImageReadResult::changed:
            return refuse (tevra::tr (u8"%1 在读取过程中发生了变化；未写入任何内容。", name));
        case tevra::ImageReadResult::unreadable:
        case tevra::ImageReadResult::stopped:
            return refuse (tevra::tr (u8"无法读取 %1", name));
    }

    const auto sha256 = juce::String (tevra::sha256Hex (static_cast<const uint8_t*> (image.getData()), image.getSize()));
    const auto provenance = tevra::provenanceOf (tevra::fileRecordsOf (sha256.toStdString(), tevra::journalFolder()),
                                                 model->name, target->word);
    if (provenance.kind == tevra::Provenance::Kind::other)
    {
        const auto& known = provenance.record;
        return refuse (tevra::tr (u8"%1：这是“%2”的%3 %4，下载于 %5，不是“%6”的%7文件；未写入任何内容。", name)
                           .replace ("%2", utf8 (known.model))
                           .replace ("%3", targetWord (known.target))
                           .replace ("%4", utf8 (known.catalogueVersion))
                           .replace ("%5", whenText (known.time))
                           .replace ("%6", utf8 (model->name))
                           .replace ("%7", targetWord (target->word)));
    }

    imageData.swapWith (image);
    imageBinding = ImageBinding { pageModel, targetId, pageAttachment, {}, path, sha256, true };
    resultLabel->setVisible (false);
    upgradeButton->setEnabled (true);
}

juce::String ProgramDialog::upgradeQuestion() const
{
    const auto question = tevra::tr (u8"升级过程中请勿操作设备，请勿断开设备连接或关闭电源，\n\n否则可能会导致升级失败！");
    if (! imageBinding || ! imageBinding->localFile)
        return question;
    return question + "\n\n" + tevra::tr (u8"本地文件：%1", imageBinding->fileName);
}
