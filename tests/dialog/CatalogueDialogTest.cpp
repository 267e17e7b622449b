/*
 * Drives a ProgramDialog against a local CatalogueServer, from the choice of a target to the image
 * and texts it leaves. fetch() calls fetchLatestFile directly on the message thread, while pick()
 * goes through the list's change notification and starts a background task, so those tests pump
 * messages until the outcome shows. A finished download first waits in the dialog, and the next
 * paint applies it to the controls. The server is scripted with JSON settings and logs its
 * requests; reset() clears both, which is why request counts start again in each round.
 */
#include "catalogue/CatalogueRules.h"
#include "ProgramDialogAccess.h"
#include "ui/AnimatedGIF.h"
#include "CatalogueServer.h"
#include "JuceTestSupport.h"

#include "catalogue/NetworkSettings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <chrono>

using namespace tevra::catalogue;

namespace
{
// juce::String's plain const char* constructor expects ASCII, so the Chinese texts have to be
// converted explicitly.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

class CatalogueDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE (server.isRunning());
        dialog = std::make_unique<ProgramDialog> (nullptr);
        inside (dialog).networkStatus = [] { return std::optional<bool>(); }; // keep the timer idle
        inside (dialog).showDeviceControls (true);
        // Ids start at 1 because a combo box uses id 0 for "nothing selected". fetch() takes the
        // index and pick() the id, so firmware is index 0 but id 1, and the soundbank index 1 but
        // id 2.
        inside (dialog).programTargetComboBox->addItem (utf8 (u8"固件"), 1);
        inside (dialog).programTargetComboBox->addItem (utf8 (u8"音色"), 2);
    }

    void TearDown() override { dialog.reset(); }

    // Runs one catalogue call on this (the message) thread, as the controller does.
    void fetch (const juce::String& model, int index)
    {
        inside (dialog).pageModel = tevra::modelNamed (model.toStdString());
        // Selected silently: a notification would start a background download beside the direct
        // call below.
        inside (dialog).programTargetComboBox->setSelectedItemIndex (index, juce::dontSendNotification);
        inside (dialog).fetchLatestFile();
        // The result is handed over by a posted message, so it is not visible to the caller until
        // the loop has run.
        pumpMessages (20);
    }

    // Picks a target the way the user does.
    void pick (int id) { inside (dialog).programTargetComboBox->setSelectedId (id, juce::sendNotificationSync); }

    // Paints once, which applies a waiting download result.
    void paintOnce()
    {
        juce::Image image (juce::Image::ARGB, 600, 440, true);
        juce::Graphics g (image);
        dialog->paint (g);
    }

    // A download that is aborted ends well inside the time-out that would end it anyway.
    static void expectWellInsideTheTimeOut (std::chrono::steady_clock::duration took)
    {
        // A quarter leaves room for a slow machine, yet a transfer that ran into its time-out
        // would take about four times as long and fail here.
        EXPECT_LT (took, std::chrono::milliseconds (tevra::net::connectionTimeoutMs / 4))
            << std::chrono::duration_cast<std::chrono::milliseconds> (took).count() << " ms";
    }

    // Gives a void var when nothing was asked. Its size is 0, so a caller that checks the size
    // first fails cleanly instead of reading a missing query.
    juce::var lastQueryParams()
    {
        auto queries = server.requestsTo ("/api/v2/firmwares");
        return queries.isEmpty() ? juce::var() : queries.getLast()["params"];
    }

    // The server must come before the environment variable, whose value contains its port, and it
    // outlives the dialog that talks to it.
    CatalogueServer server;
    ScopedEnvironment catalogue { "TEVRA_CATALOGUE_URL", "http://127.0.0.1:" + juce::String (server.port()) };
    std::unique_ptr<ProgramDialog> dialog;
};
} // namespace

TEST_F (CatalogueDialogTest, RequestTableSendsModelPidVidInOrderAndFillsTheImage)
{
    struct Case
    {
        const char* deviceModel;
        int index;
        // Also the index into sizes further down; 0 means that the call must send nothing.
        int kind;
        const char* code;
        const char* pid;
    };

    // The last three rows must send nothing: the model name in the wrong case, no selection, and a
    // third list entry that stands for no target.
    const Case cases[] = {
        { "Plimo", 0, 1, "KR5T", "0x1A87" },
        { "Plimo", 1, 2, "KR5T_Sound", "0x1A87" },
        { "Tarvo Pro", 0, 3, "PX17", "0x1AA6" },
        { "Tarvo Pro", 1, 4, "PX17_Sound", "0x1AA6" },
        { "plimo", 0, 0, "", "" },
        { "Plimo", -1, 0, "", "" },
        { "Tarvo Pro", 2, 0, "", "" },
    };

    server.configure (R"({"file_sizes": {"KR5T": 5000, "KR5T_Sound": 70000, "PX17": 1, "PX17_Sound": 200000}})");
    // Without a third item, index 2 would select nothing and merely repeat the -1 row.
    inside (dialog).programTargetComboBox->addItem ("third", 3);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.deviceModel) + " / " + juce::String (c.index));
        server.reset();
        // The reset above dropped the sizes together with the request log, so they are given
        // again.
        server.configure (R"({"file_sizes": {"KR5T": 5000, "KR5T_Sound": 70000, "PX17": 1, "PX17_Sound": 200000}})");
        inside (dialog).imageData = juce::MemoryBlock (10, true);  // a previous image is always discarded
        // The opposite of what the call must leave: a download sets the flag, a call that sends
        // nothing clears it (no stale result is ever applied).
        if (c.kind == 0)
            inside (dialog).imageBinding = ProgramDialogTestAccess::ImageBinding {};
        else
            inside (dialog).imageBinding.reset();
        fetch (c.deviceModel, c.index);

        EXPECT_TRUE (inside (dialog).download == ProgramDialogTestAccess::downloadOfKind (c.kind));

        if (c.kind == 0)
        {
            // The whole log is counted here, so a stray file request would be noticed as well as a
            // catalogue query.
            EXPECT_EQ (server.requests().size(), 0);
            EXPECT_TRUE (inside (dialog).imageData.isEmpty());
            EXPECT_FALSE (inside (dialog).showsDownload());
            continue;
        }

        // The parameters come as name and value pairs in the order sent. The fourth row, for
        // example, gives model=PX17_Sound, pid=0x1AA6, vid=0x1ACC.
        const auto params = lastQueryParams();
        ASSERT_EQ (params.size(), 3);
        EXPECT_EQ (params[0][0].toString(), "model");
        EXPECT_EQ (params[0][1].toString(), c.code);
        EXPECT_EQ (params[1][0].toString(), "pid");
        EXPECT_EQ (params[1][1].toString(), c.pid);
        EXPECT_EQ (params[2][0].toString(), "vid");
        EXPECT_EQ (params[2][1].toString(), "0x1ACC");

        // Indexed by kind and matching the configured sizes: kind 2 is KR5T_Sound with 70000
        // bytes. They reach from a single byte to 200000, so an image cut short or joined wrongly
        // would differ.
        const int sizes[] = { 0, 5000, 70000, 1, 200000 };
        EXPECT_EQ (inside (dialog).imageData, CatalogueServer::fileBytes (c.code, (size_t) sizes[c.kind]));
        EXPECT_TRUE (inside (dialog).showsDownload());
    }
}

// Each instrument has its own record of the latest firmware. A firmware download may change only
// its own instrument's record, and a soundbank download neither.
TEST_F (CatalogueDialogTest, NamesAndVersionsOfTheirOwnKindOnly)
{
    inside (dialog).latestFirmwareOf (tevra::tarvoPro()) = { "keep", "keep" };
    fetch ("Plimo", 0);
    // The name is put together from a leading space, the model code, an underscore and the
    // version, so code KR5T with version 2.1 gives " KR5T_2.1.bin".
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::plimo()).file, " KR5T_2.1.bin");
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::plimo()).version, "2.1");
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::tarvoPro()).file, "keep");

    // This time the version is a JSON number instead of a string; it must come out as "2", not
    // "2.0".
    server.configure (R"({"version": 2})");
    fetch ("Tarvo Pro", 0);
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::tarvoPro()).file, " PX17_2.bin");
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::tarvoPro()).version, "2");

    // A version found nowhere else, so a soundbank download that wrote into a firmware record
    // would show up below.
    server.configure (R"({"version": "7.7"})");
    fetch ("Plimo", 1);
    fetch ("Tarvo Pro", 1);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_TRUE ((inside (dialog).download == ProgramDialogTestAccess::Download { &tevra::tarvoPro(), ProgramDialogTestAccess::ImageKind::soundbank }));
    EXPECT_FALSE (inside (dialog).imageData.isEmpty());
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::plimo()).file, " KR5T_2.1.bin");
    EXPECT_EQ (inside (dialog).latestFirmwareOf (tevra::tarvoPro()).version, "2");
}

TEST_F (CatalogueDialogTest, EveryFailureEndsTheBusyStateWithItsMessage)
{
    struct Case
    {
        const char* settings;
        juce::String message;
        // Tells whether the failure comes before or after the file is asked for; an answer or
        // address that is turned down must not lead to a file request.
        bool fileRequested;
        juce::String detail; // the cause line under the message
    };

    const Case cases[] = {
        { R"({"catalogue_status": 404})", message::serverError (404), false, "catalogue server: HTTP 404" },
        { R"({"catalogue_status": 500})", message::serverError (500), false, "catalogue server: HTTP 500" },
        { R"({"catalogue": "bad_json"})", message::unreadableAnswer(), false, "answer: not JSON" },
        { R"({"catalogue": "object"})", message::unreadableAnswer(), false, "answer: not a JSON array" },
        { R"({"catalogue": "deep"})", message::unreadableAnswer(), false, "answer: nested too deep" },
        { R"({"catalogue": "huge"})", message::unreadableAnswer(), false, "answer: larger than 1048576 bytes" },
        { R"({"catalogue": "empty_body"})", message::unreadableAnswer(), false, "answer: empty" },
        { R"({"catalogue": "empty_array"})", message::noFile(), false, "answer: no entries" },
        { R"({"catalogue": "missing_url"})", message::noFile(), false, "answer: no firmware url in the first entry" },
        { R"({"catalogue": "missing_firmware"})", message::noFile(), false, "answer: no firmware url in the first entry" },
        { R"({"catalogue": "not_object"})", message::noFile(), false, "answer: no firmware url in the first entry" },
        { R"({"catalogue": "file_url"})", message::refusedAddress(), false, "file address: refused file://" },
        { R"({"catalogue": "http_remote"})", message::refusedAddress(), false, "file address: refused http://example.com" },
        { R"({"file_status": 404})", message::downloadFailed(), true, "file server: HTTP 404" },
        { R"({"file": "empty"})", message::downloadFailed(), true, "file server: empty file" },
        { R"({"file": "truncated"})", message::downloadFailed(), true, juce::String ("file request: ") + curl_easy_strerror (CURLE_PARTIAL_FILE) },
        { R"({"file": "huge"})", message::fileTooLarge(), true, "file size: larger than 268435456 bytes" },
        { R"({"file_status": 206})", message::downloadFailed(), true, "file server: HTTP 206" },
        { R"({"file_redirect": "http://example.com/files/{model}.bin"})", message::refusedAddress(), true, "file redirect: refused http://example.com" },
        { R"({"catalogue_redirect": "http://127.0.0.2:{port}/api/v2/firmwares?{query}"})", message::refusedAddress(), false,
          "catalogue redirect: refused http://127.0.0.2" },
        { R"({"integrity": ["size", "sha256"], "integrity_wrong": ["sha256"]})", message::checksumFailed(), true, "integrity: sha256 mismatch" },
    };

    inside (dialog).pageModel = &tevra::plimo();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.settings);
        server.reset();
        server.configure (c.settings);

        // Clearing the target takes the last failure's cause line with its message.
        pick (0);
        EXPECT_FALSE (inside (dialog).causeLabel->isVisible());
        // The list notifies only when its selection changes. Id 1 is still selected from the
        // previous row, so without the pick (0) above this would start nothing.
        pick (1);
        // Neighbouring rows share a message, so this wait means something only because picking a
        // target replaces the old text with the waiting text at once.
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == c.message; }, 20000))
            << inside (dialog).resultLabel->getText();

        EXPECT_TRUE (inside (dialog).resultLabel->isVisible());
        EXPECT_EQ (inside (dialog).causeLabel->getText(), c.detail);
        EXPECT_TRUE (inside (dialog).causeLabel->isVisible());
        EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
        // Both states are valid: a quick failure can arrive before the posted step that creates
        // the indicator, which then is not created.
        EXPECT_TRUE (inside (dialog).busyIndicator == nullptr || ! inside (dialog).busyIndicator->isVisible());
        EXPECT_FALSE (inside (dialog).showsDownload());
        EXPECT_TRUE (inside (dialog).imageData.isEmpty());
        // An exact count, so a second attempt at a failed file would be noticed too.
        EXPECT_EQ (server.requestsTo ("/files/KR5T.bin").size(), c.fileRequested ? 1 : 0);
    }

    // A new download starts without the last failure's cause line.
    server.reset();
    pick (2);
    EXPECT_FALSE (inside (dialog).causeLabel->isVisible());
    // showsDownload() turns true when the result is waiting; the controls change only with the
    // paint that follows.
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).showsDownload(); }, 20000));
    paintOnce();
    EXPECT_FALSE (inside (dialog).causeLabel->isVisible());

    // Nobody answering at all.
    ScopedEnvironment nowhere ("TEVRA_CATALOGUE_URL", "http://127.0.0.1:" + juce::String (refusedPort()));
    // Id 2 is still selected, so it has to be cleared before it can be picked again. The dialog
    // already existed when the variable changed, so the address must be read again for the new
    // download.
    pick (0);
    pick (2);
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == message::noConnection(); }, 20000));
    // Taken from libcurl itself, because the wording of its messages may differ between versions.
    EXPECT_EQ (inside (dialog).causeLabel->getText(), juce::String ("catalogue request: ") + curl_easy_strerror (CURLE_COULDNT_CONNECT));
    EXPECT_TRUE (inside (dialog).causeLabel->isVisible());
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
}

TEST_F (CatalogueDialogTest, PickingATargetShowsItsWaitingTextAndLocksTheControls)
{
    struct Case
    {
        int id;
        juce::String text;
        juce::Rectangle<int> bounds;
    };

    // Both boxes are centred on x = 300: 100 + 400 / 2 and 75 + 450 / 2. The second is taller
    // because its text has two lines.
    const Case cases[] = {
        { 1, utf8 (u8"请稍等，固件文件获取中..."), { 100, 380, 400, 24 } },
        { 2, utf8 (u8"请稍等，音色包获取中...\n（此步骤受网络波动影响可能需要1-5分钟）"), { 75, 380, 450, 50 } },
    };

    // Slow answers keep the download running while the texts are checked.
    server.configure (R"({"catalogue": "slow", "slow_chunk": 8, "slow_delay": 0.05})");
    inside (dialog).pageModel = &tevra::plimo();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        pick (0);
        // The controls are first put into the opposite state, so the checks below see what the
        // pick did and not what was left over.
        inside (dialog).upgradeButton->setEnabled (true);
        inside (dialog).fileNameEditor->setText ("old name");
        inside (dialog).resultLabel->setVisible (false);

        pick (c.id);

        // Nothing is pumped between the pick and these checks: the notification is synchronous, so
        // the waiting state must be complete when pick() returns.
        EXPECT_EQ (inside (dialog).resultLabel->getText(), c.text);
        EXPECT_EQ (inside (dialog).resultLabel->getBounds(), c.bounds);
        EXPECT_EQ (inside (dialog).resultLabel->getJustificationType(), juce::Justification (juce::Justification::centred));
        EXPECT_TRUE (inside (dialog).resultLabel->isVisible());
        EXPECT_TRUE (inside (dialog).fileNameEditor->getText().isEmpty());
        EXPECT_FALSE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());

        // The result arrives, and the next paint applies it.
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).showsDownload(); }, 20000));
        paintOnce();
        EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_TRUE (inside (dialog).upgradeButton->isEnabled());
        EXPECT_TRUE (inside (dialog).resultLabel->getText().isEmpty());
        // The firmware name contains the version from the answer, the soundbank name does not.
        EXPECT_EQ (inside (dialog).fileNameEditor->getText(), c.id == 1 ? " KR5T_2.1.bin" : " KR5T_V3Sound_Tarvo.bin");
    }
}

TEST_F (CatalogueDialogTest, EmptySelectionStartsNothingAndKeepsTheListUsable)
{
    inside (dialog).pageModel = &tevra::plimo();
    inside (dialog).fileNameEditor->setText ("old name");
    // Selected silently, so that clearing it below is a real change and reaches the listener
    // without a download having started.
    inside (dialog).programTargetComboBox->setSelectedId (1, juce::dontSendNotification);
    inside (dialog).programTargetComboBox->setEnabled (false);

    pick (0);
    // Gives a task or an indicator started by mistake the time to show itself.
    pumpMessages (300);

    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
    EXPECT_TRUE (inside (dialog).fileNameEditor->getText().isEmpty());
    EXPECT_EQ (inside (dialog).busyIndicator, nullptr);
    EXPECT_EQ (server.requests().size(), 0);
}

TEST_F (CatalogueDialogTest, ChangesOfAnotherComboBoxAreIgnored)
{
    juce::ComboBox other;
    other.addItem ("x", 1);
    other.setSelectedId (1, juce::dontSendNotification);
    inside (dialog).resultLabel->setText ("unchanged", juce::dontSendNotification);
    inside (dialog).upgradeButton->setEnabled (true);

    // Called directly because the other box is not connected to this listener. Its id 1 is also a
    // valid target id, so only the identity of the box can tell them apart.
    inside (dialog).targetListener.comboBoxChanged (&other);
    pumpMessages (100);

    EXPECT_EQ (inside (dialog).resultLabel->getText(), "unchanged");
    EXPECT_TRUE (inside (dialog).upgradeButton->isEnabled());
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_EQ (server.requests().size(), 0);
}

TEST_F (CatalogueDialogTest, ClosingDuringADownloadLeavesNoTaskBehind)
{
    // Each download would end by itself after about the time-out (the slow file of 3200 bytes
    // at 320 bytes/s when complete); closing aborts it well before.
    for (auto settings : { R"({"file": "slow", "file_size": 3200})", R"({"file": "stall"})", R"({"catalogue": "stall"})" })
    {
        SCOPED_TRACE (settings);
        server.reset();
        server.configure (settings);
        inside (dialog).pageModel = &tevra::tarvoPro();
        pick (2);

        // Only the third setting lacks the word "file"; it stalls on the catalogue query, so the
        // file is not asked for.
        const auto path = juce::String (settings).contains ("file") ? "/files/PX17_Sound.bin" : "/api/v2/firmwares";
        // Closing has to meet a transfer in flight, so the request must have reached the server
        // first.
        ASSERT_TRUE (pumpUntil ([&] { return server.requestsTo (path).size() == 1; }, 10000));
        pumpMessages (200);

        // Destroying the dialog must wait for the task, which gives up at once; afterwards
        // nothing may touch the dialog (the sanitizers would catch it).
        const auto closedAt = std::chrono::steady_clock::now();
        dialog.reset();
        expectWellInsideTheTimeOut (std::chrono::steady_clock::now() - closedAt);
        // Messages that the task posted before the dialog went away are delivered now and must
        // find nothing to act on.
        pumpMessages (300);

        // Builds a new dialog for the next round; after the last one, TearDown releases it.
        SetUp();
    }
}

TEST_F (CatalogueDialogTest, ANewDownloadSupersedesTheOneRunning)
{
    // A download is stalled; the controller's own call (message thread) replaces it.
    server.configure (R"({"file": "stall"})");
    inside (dialog).pageModel = &tevra::plimo();
    pick (1);
    ASSERT_TRUE (pumpUntil ([&] { return server.requestsTo ("/files/KR5T.bin").size() == 1; }, 10000));

    // Changed only after the first file request has arrived, otherwise that download could be
    // answered normally and there would be nothing to supersede.
    server.configure (R"({"file": "normal"})");
    // Silent again, since the call under test is the direct one below and not a second background
    // task.
    inside (dialog).programTargetComboBox->setSelectedItemIndex (1, juce::dontSendNotification);
    // The new call waits for the stalled one: aborted, it ends at once.
    const auto startedAt = std::chrono::steady_clock::now();
    inside (dialog).fetchLatestFile();
    expectWellInsideTheTimeOut (std::chrono::steady_clock::now() - startedAt);

    // The result is applied on the message thread.
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).showsDownload(); }));
    // The stalled download was for the firmware, so the soundbank here proves that the result
    // belongs to the second call.
    EXPECT_TRUE ((inside (dialog).download == ProgramDialogTestAccess::Download { &tevra::plimo(), ProgramDialogTestAccess::ImageKind::soundbank }));
    EXPECT_EQ (inside (dialog).imageData, CatalogueServer::fileBytes ("KR5T_Sound", 4096));
    EXPECT_TRUE (inside (dialog).showsDownload());
}

TEST_F (CatalogueDialogTest, ADroppedDownloadEndsItsBusyStateAndIsNeverApplied)
{
    // What a reset, a scan, 刷新连接 or a new instrument do to a download in flight.
    for (auto settings : { R"({"file": "stall"})", R"({"catalogue": "stall"})", R"({"file": "slow", "file_size": 300000})" })
    {
        SCOPED_TRACE (settings);
        server.reset();
        server.configure (settings);
        inside (dialog).pageModel = &tevra::plimo();
        pick (1);
        ASSERT_TRUE (pumpUntil ([&] { return server.requests().size() >= 1; }, 10000));
        // The indicator is created by a posted step and may come later than the request. Waiting
        // for it also makes the dereferences below valid.
        ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).busyIndicator != nullptr && inside (dialog).busyIndicator->isVisible(); }, 10000));

        inside (dialog).dropImage();

        // Checked without pumping: dropImage() itself must end the busy state, not a later message
        // from the cancelled task.
        EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
        EXPECT_FALSE (inside (dialog).busyIndicator->isVisible());

        // Whatever the cancelled download still gets, nothing is applied.
        pumpMessages (1500);
        EXPECT_FALSE (inside (dialog).showsDownload());
        EXPECT_TRUE (inside (dialog).imageData.isEmpty());
        EXPECT_FALSE (inside (dialog).imageBinding.has_value());
        EXPECT_TRUE (inside (dialog).fileNameEditor->getText().isEmpty());
        EXPECT_FALSE (inside (dialog).upgradeButton->isEnabled());
        EXPECT_FALSE (inside (dialog).busyIndicator->isVisible());
        // Cleared silently, so that the pick in the next round is a change again.
        inside (dialog).programTargetComboBox->setSelectedId (0, juce::dontSendNotification);
    }
}

// The list tells of a new selection only: after a failed download, choosing the same target in
// its menu (the item's action, which the menu runs after the list took its choice) downloads
// again; a success is not fetched again, nor is another target fetched twice.
TEST_F (CatalogueDialogTest, ChoosingAFailedTargetAgainDownloadsAgain)
{
    inside (dialog).pageModel = &tevra::plimo();
    inside (dialog).retryFailedFetchOnChoice();

    // Repeats what the menu does, in its order: the list takes the choice, then the item's action
    // runs. For an id that is already selected the first half sends no notification, which leaves
    // the action as the only way to a new download.
    const auto chooseInMenu = [this] (int id)
    {
        inside (dialog).programTargetComboBox->setSelectedId (id, juce::sendNotificationSync);
        for (juce::PopupMenu::MenuItemIterator items (*inside (dialog).programTargetComboBox->getRootMenu()); items.next();)
            if (items.getItem().itemID == id && items.getItem().action != nullptr)
                items.getItem().action();
    };
    const auto queries = [this] { return server.requestsTo ("/api/v2/firmwares").size(); };

    server.configure (R"({"catalogue_status": 500})");
    chooseInMenu (1);
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == message::serverError (500); }, 20000));
    // The change and the item's action both ran, yet one query was sent: the action must start
    // nothing while the first download is under way.
    EXPECT_EQ (queries(), 1);

    // The service answers again; the same target chosen again fetches again.
    server.reset();
    chooseInMenu (1);
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).showsDownload(); }, 20000));
    paintOnce();
    EXPECT_EQ (queries(), 1);  // counted since the reset
    EXPECT_FALSE (inside (dialog).imageData.isEmpty());

    // Chosen again after a success: nothing new.
    chooseInMenu (1);
    pumpMessages (20);
    // The selection did not change and the last download succeeded, so neither half of the choice
    // may fetch; the count stays at the 1 from before.
    EXPECT_EQ (queries(), 1);
    EXPECT_FALSE (inside (dialog).imageData.isEmpty());
}

// A build that names no catalogue service says so, and how to set one; nothing is asked.
TEST_F (CatalogueDialogTest, ABuildWithoutACatalogueAddressSaysSo)
{
    // With a real service built in, the download below would go out to it, so the test is skipped.
    if (! tevra::net::isPlaceholderCatalogue ("https://catalogue.invalid/api/v2/firmwares"))
        GTEST_SKIP() << "this build names a catalogue service";

    ScopedEnvironment buildsOwn ("TEVRA_CATALOGUE_URL", "");
    inside (dialog).pageModel = &tevra::plimo();
    pick (1);
    ASSERT_TRUE (pumpUntil ([&] { return inside (dialog).resultLabel->getText() == message::noAddress(); }, 20000));
    // Spelled out here because the wait above compares with the same function that supplies the
    // text, and would not notice a changed wording.
    EXPECT_EQ (inside (dialog).resultLabel->getText(), utf8 (u8"此版本没有设置升级服务器地址"));
    EXPECT_EQ (inside (dialog).causeLabel->getText(), "catalogue address: the build's placeholder; set TEVRA_CATALOGUE_URL");
    EXPECT_TRUE (inside (dialog).causeLabel->isVisible());
    EXPECT_TRUE (inside (dialog).programTargetComboBox->isEnabled());
    EXPECT_EQ (server.requestsTo ("/api/v2/firmwares").size(), 0);
}
