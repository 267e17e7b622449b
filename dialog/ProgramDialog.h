#pragma once

#include <juce_gui_extra/juce_gui_extra.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "TevraRpc.h"
#include "ui/Laf.h"
#include "ui/LoopTimer.h"
#include "ui/ReadOnlyField.h"
#include "device/DeviceDiscovery.h"
#include "device/DeviceWatcher.h"
#include "device/Instruments.h"
#include "device/Models.h"
#include "device/WriteEngine.h"
#include "device/WriteSession.h"
#include "dialog/MessageThreadRoute.h"
#include "dialog/WatcherHold.h"
#include "catalogue/CatalogueTasks.h"
#include "catalogue/NetworkProbe.h"

class AnimatedGIFComponent;

// The updater's one screen (600 x 440) and the state shared by its controller and workers.
class ProgramDialog : public juce::Component,
                      public juce::FileDragAndDropTarget,
                      public juce::Button::Listener,
                      private tevra::LoopTimer
{
public:
    explicit ProgramDialog (juce::ApplicationProperties* properties);
    ~ProgramDialog() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    void buttonClicked (juce::Button*) override;
    // The keyboard (dialog/KeyboardFocus.cpp): Tab and Shift+Tab, Space; the main window hands on
    // the keys it gets while nothing in the page has the focus.
    bool keyPressed (const juce::KeyPress&) override;
    bool keyStateChanged (bool isKeyDown) override;
    void mouseDown (const juce::MouseEvent&) override;

    // The window's close button: asks first while an instrument is being written; after "确认"
    // the write stops at its next block or chunk and `close` runs once the worker has ended.
    void askToClose (std::function<void()> close);

private:
    // The tests reach the state below through this one door (tests/dialog/ProgramDialogAccess.h).
    friend struct ProgramDialogTestAccess;

    void timerCallback() override;
    // Hands a write's progress over to the message thread (dialog/Upgrade.cpp).
    class ProgressRelay;
    void showDeviceControls (bool show);
    void gifstate();
    // Clears the device page and asks the device watcher for a full scan; the page follows when
    // its report arrives. Message thread or RefreshThread.
    void scanDevices();
    // Asks the watcher for a fresh presence check and answers with the latest one it reported.
    bool probeDevice();

    // What a download is for, taken from the page when the target is chosen, so that the download
    // itself reads no widget and its result can be matched to the page it was asked for.
    struct FetchRequest
    {
        const tevra::Model* model = nullptr;
        int targetIndex = -1;
        int targetId = 0;
        tevra::Attachment attachment;
        unsigned generation = 0;
    };
    FetchRequest currentFetchRequest() const;
    // Message thread: drops the previous image, then downloads for the page as it is now.
    void fetchLatestFile();
    // Any thread: the catalogue query and download; the result is applied on the message thread
    // only if nothing has replaced the request meanwhile.
    void fetchLatestFile (const FetchRequest& request);

    //==============================================================================
    class ProgramTargetComboBoxListener : public juce::ComboBox::Listener
    {
    public:
        explicit ProgramTargetComboBoxListener (ProgramDialog* dialog) : owner (dialog) {}
        ~ProgramTargetComboBoxListener() override {}
        void comboBoxChanged (juce::ComboBox* box) override;

        ProgramDialog* owner = nullptr;
    };

    // What one write needs, handed to its worker when it starts: the worker reads nothing of the
    // dialog. The image's bytes stay in imageData, which is not dropped while a write runs.
    struct WriteJob
    {
        tevra::Instrument instrument;         // as the page shows it; the session finds it again
        tevra::WriteTarget target;            // by its bus path and serial
        tevra::WriteImage image;
        tevra::WriteSessionOptions options;   // the window's: progress, stop request
        // On the worker thread once the session has ended.
        std::function<void (const tevra::WriteSessionOutcome&)> finished;
    };

    // Runs one write session (device/WriteSession.h) on its own thread.
    class WriteWorker : public juce::Thread
    {
    public:
        using juce::Thread::Thread;
        // Message thread; the previous run must have ended.
        void start (WriteJob job);
        void run() override;

    private:
        WriteJob current;
    };

    // The write of a "Plimo" range.
    class UsbThread : public WriteWorker
    {
    public:
        UsbThread() : WriteWorker ("UsbThread") {}
    };

    // The write of a "Tarvo Pro".
    class UpdaterThread : public WriteWorker
    {
    public:
        UpdaterThread() : WriteWorker ("UpdaterThread") {}
    };

    class onConnectThread : public juce::Thread
    {
    public:
        explicit onConnectThread (ProgramDialog* dialog) : juce::Thread ("onConnectThread"), owner (dialog) {}
        void run() override;

        ProgramDialog* owner = nullptr;
    };

    class RefreshThread : public juce::Thread
    {
    public:
        explicit RefreshThread (ProgramDialog* dialog) : juce::Thread ("RefreshThread"), owner (dialog) {}
        void run() override;

        ProgramDialog* owner = nullptr;
    };

    //==============================================================================
    // The confirmation box's callback: starts the worker that fits the attached instrument.
    void startUpgrade (int result);
    void retryFailedFetchOnChoice();
    void refresh();
    // Drops the downloaded image and cancels its download: the instrument, the page or the
    // target it was fetched for is gone. Ends a busy state. Message thread.
    void dropImage();
    // The upgrade confirmation's text, naming a dropped file.
    juce::String upgradeQuestion() const;
    bool isWriting() const;
    // Shows the downloaded file's name and version and makes the page ready for 升级 (message
    // thread, when the download's result arrives).
    void showDownloadResult();
    // The one way from another thread to the message thread: step runs there later, unless the
    // dialog is being destroyed by then. Any thread.
    void runOnMessageThread (std::function<void()> step) { messageThread.post (std::move (step)); }
    // Runs work on its own detached thread. The dialog's teardown sets
    // tasksCancelled and waits for every such task, so a task may use the dialog until it
    // returns; long tasks should poll tasksCancelled and return early.
    bool launchTask (std::function<void()> work);
    std::atomic<bool> tasksCancelled { false };
    // Latest answer of the reachability probe; empty while the first answer is awaited.
    // The timer never waits for the network itself.
    std::function<std::optional<bool>()> networkStatus;
    // Timer control for workers (the timer is a private base).
    void startTicking() { startTimer (500); }
    void stopTicking() { stopTimer(); }
    bool isTicking() const { return isTimerRunning(); }

    //==============================================================================
    juce::String lastKnownFilename;
    juce::ApplicationProperties* appProperties = nullptr;
    std::unique_ptr<tevra::DeviceDiscovery> discovery;
    // Runs the discovery off the message thread; held while an instrument is written.
    std::unique_ptr<tevra::DeviceWatcher> watcher;
    tevra::DeviceWatcher::Report lastReport;  // the watcher's latest, as it came
    bool devicePresent = false;         // the watcher's latest answer
    bool networkUp = false;             // the latest tick's network answer
    int presenceLooks = 0;              // the tick's own presence checks so far
    // Ticks between two presence checks of the tick's own while plugging comes as events: 3 s
    // while an instrument is awaited, 10 s while a page shows one (whose leaving is an event),
    // 60 s on a "Plimo" page: there each check is a whole RPC session with the instrument, for
    // what sends no event (an interface that stopped answering), which a write finds out anyway.
    struct { int awaiting = 6; int onPage = 20; int onRpcPage = 120; } presenceLookTicks;
    tevra::Attachment pageAttachment;   // whose device page is shown
    const tevra::Model* pageModel = nullptr;  // its row in the model table; null: none known
    int pageAttachedOfModel = 0;              // instruments of its model attached, it included
    bool pageIsRpc() const { return pageModel != nullptr && pageModel->protocol == tevra::Protocol::rpc; }
    bool writing = false;

    // The instrument, model and target the downloaded image was fetched for, and what the
    // journal says of the image.
    struct ImageBinding
    {
        const tevra::Model* model = nullptr;
        int targetId = 0;
        tevra::Attachment attachment;
        juce::String version, fileName, sha256;
        bool localFile = false;  // dropped on the window: fileName is its path
    };
    std::optional<ImageBinding> imageBinding;

    // What the latest download brought, for the file name and version the page shows.
    enum class ImageKind { none, firmware, soundbank };
    struct Download
    {
        const tevra::Model* model = nullptr;
        ImageKind kind = ImageKind::none;
        bool operator== (const Download& other) const { return model == other.model && kind == other.kind; }
    };
    // The model and target of a catalogue download kind, as the model table has them.
    static Download downloadOfKind (int catalogueKind);
    // Where a list item id is among a model's targets (the model table gives each its id); -1: not there.
    static int targetIndexOf (const tevra::Model* model, int itemId);
    // What a list item downloads: the model table names each target's item id. Any model's while
    // the page's model is not known.
    static ImageKind listedImageKind (const tevra::Model* pageModel, int itemId);
    Download download;
    // The latest firmware fetched for each model: its file name and version as shown.
    struct LatestFirmware { juce::String file, version; };
    LatestFirmware& latestFirmwareOf (const tevra::Model& model) { return latestFirmware[static_cast<size_t> (&model - tevra::models.data())]; }
    // What the two progress bars show ("Plimo" and "Tarvo Pro"); set on the message thread.
    struct Progress { double rpc = 0.0, dfu = 0.0; } progress;
    // The page shows a downloaded image (not a dropped file).
    bool showsDownload() const { return imageBinding.has_value() && ! imageBinding->localFile; }

    // The last outcome of a write, readable until the user starts something new.
    struct Outcome
    {
        juce::String text, cause, detailedCause;
        tevra::Attachment attachment;
    };
    std::optional<Outcome> lastOutcome;
    UsbThread usbThread;
    std::unique_ptr<UpdaterThread> updaterThread;
    std::unique_ptr<RefreshThread> refreshThread;
    ProgramTargetComboBoxListener targetListener { this };
    std::unique_ptr<juce::TextButton> selectFileButton;
    std::unique_ptr<tevra::ReadOnlyField> fileNameEditor;
    std::unique_ptr<juce::TextButton> refreshButton;
    std::unique_ptr<tevra::ReadOnlyField> deviceEditor;
    std::unique_ptr<juce::Label> deviceLabel;
    std::unique_ptr<juce::Label> fileNameLabel;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::ComboBox> programTargetComboBox;
    std::unique_ptr<juce::Label> programTargetLabel;
    std::unique_ptr<juce::TextButton> upgradeButton;
    Laf laf;
    std::unique_ptr<juce::Label> currentVersionLabel;
    std::unique_ptr<juce::Label> newVersionLabel;
    std::unique_ptr<juce::Label> currentVersionValue;
    std::unique_ptr<juce::Label> newVersionValue;
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::ProgressBar> dfuProgressBar;
    std::unique_ptr<juce::Label> resultLabel;
    std::unique_ptr<juce::TextButton> helpButton;
    std::unique_ptr<juce::TextButton> usageHelpButton;
    std::unique_ptr<juce::Label> permissionHintLabel;
    std::unique_ptr<juce::Label> outcomeLabel;   // the last outcome on the start screen
    std::unique_ptr<juce::Label> causeLabel;     // the cause of a failure on the device page
    juce::ImageComponent connectImage;
    // The latest look found no instrument: the next that finds one scans it again.
    bool rescanWhenPresent = false;
    // How the instrument on the page is attached ("Tarvo Pro": in normal or in DFU mode).
    tevra::DeviceKind pageKind = tevra::DeviceKind::none;
    juce::MemoryBlock imageData;
    bool firstTick = false;
    std::unique_ptr<AnimatedGIFComponent> busyIndicator;
    // Reachability probe on its own thread; networkStatus reads its latest answer.
    static constexpr int networkProbeIntervalMs = 1500;
    NetworkProbe networkProbe;

    std::vector<tevra::TargetItem> pageTargets;  // what its target list offers
    tevra::Attachment probedAttachment; // what the latest report found
    int ticksSinceLook = 0;             // ticks since the tick's own presence check
    WatcherHold writeHold;   // while an instrument is written
    // Stops and hides the busy indicator, if there is one.
    void stopBusyIndicator();
    std::atomic<unsigned> fetchGeneration { 0 };
    // Ends the busy state of a target change with a message when no result will come, unless the
    // download has been replaced by then.
    void showFetchFailure (const juce::String& message, unsigned generation, const juce::String& detail = {});
    void showFetchFailure (const juce::String& message) { showFetchFailure (message, fetchGeneration.load()); }
    // What the latest presence answer means for the screen: the "no device" screen, a scan of an
    // instrument that has just come, or one of another instrument. Each tick, and each probe's report.
    void applyPresence();
    // The write itself, once the watcher has let go of the devices.
    void beginWrite();
    void clearOutcome();
    // Message thread, at the end of a write: the instruments go back to the watcher.
    void endWrite (bool rpc);
    // The job of a write: the instrument as the page shows it, the image, and what the window adds
    // to the session: the progress relay, the stop request and the outcome shown.
    WriteJob makeWriteJob (WriteWorker& worker, double& progressValue);
    // Runs on the message thread for every report of the device watcher.
    void onDeviceReport (const tevra::DeviceWatcher::Report& report);
    void openHelp();
    // Places the status line of the no-device page for its text (the permission hint's or not).
    void placeStatusLine (bool permissionHint);
    // Tells the user why an upgrade cannot start and leaves the dialog usable.
    void refuseUpgrade (const juce::String& message);
    // Reset to the "no device" screen (every tick while the instrument is absent).
    void resetToNoDevice();
    // Shows the device page of the instrument that the last scan found.
    void showDevicePage (const tevra::ScanResult& result);
    // On the no-device page: says that an attached instrument may not be opened by this user.
    void showPermissionHint (bool show);
    // Shows the outcome of a write session (with its cause line on failure: the cause, and on the
    // device page the failed step and its reason; after a write that the restart did not confirm,
    // the warning), keeps it for the start screen and enables the controls again (message thread).
    void showUpgradeOutcome (const tevra::WriteSessionOutcome& outcome);
    // A file dropped on the device page: the image of the chosen target when it fits and is not
    // known as another's file; otherwise the page says why and has no image.
    void takeDroppedFile (const juce::String& path);
    void waitForBackgroundTasks();
    // Catalogue downloads; the destructor calls catalogueTasks.shutdown() and closes
    // messageThread before waitForBackgroundTasks().
    CatalogueTasks catalogueTasks;
    MessageThreadRoute messageThread;
    std::unique_ptr<tevra::LoopTimer> closePoller;
    std::unique_ptr<onConnectThread> connectThread;
    // The target whose download failed last: choosing it again in the list downloads again,
    // although the list's selection does not change. 0: none.
    int failedFetchTargetId = 0;
    juce::Component::SafePointer<juce::DialogWindow> helpDialog;
    juce::DialogWindow::LaunchOptions helpDialogOptions;
    bool lacksPermission = false;
    bool noDevicePageShown = false;
    bool refreshPending = false;
    std::array<LatestFirmware, tevra::models.size()> latestFirmware;

    // The controls that Tab goes through, in order: the target list, 升级, 刷新连接, 帮助 and
    // 使用帮助; only those that are shown and enabled when reachableOnly.
    std::vector<juce::Component*> focusOrder (bool reachableOnly) const;
    void moveKeyboardFocus (bool forwards);
    void setUpKeyboard();
    void tearDownKeyboard();
    class FocusKeeper;
    std::unique_ptr<juce::ComponentListener> focusKeeper;   // a FocusKeeper

    std::mutex taskMutex;
    std::condition_variable taskFinished;
    int runningTasks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgramDialog)
};
