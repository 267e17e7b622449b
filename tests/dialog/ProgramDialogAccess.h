// The tests' one way into the dialog's private state: a view of the members they read and set,
// taken afresh where it is used, e.g. `inside (dialog).resultLabel->getText()`.
#pragma once

#include "dialog/ProgramDialog.h"

#include <memory>

// The members named here are private, so this works only while ProgramDialog grants this struct
// access. It copies no state: each data member is a reference into the dialog, so a write through
// the view changes the dialog itself. A view must not be kept past the dialog's destruction. The
// aliases let tests name the dialog's private nested types.
struct ProgramDialogTestAccess
{
    using ImageBinding = ProgramDialog::ImageBinding;
    using ImageKind = ProgramDialog::ImageKind;
    using Download = ProgramDialog::Download;
    using RefreshThread = ProgramDialog::RefreshThread;

    // Static, like the function it forwards to, so the lookup tests can call it without building a
    // dialog.
    static Download downloadOfKind (int catalogueKind) { return ProgramDialog::downloadOfKind (catalogueKind); }
    static int targetIndexOf (const tevra::Model* model, int itemId) { return ProgramDialog::targetIndexOf (model, itemId); }

    explicit ProgramDialogTestAccess (ProgramDialog& dialog) : d (dialog) {}

    // Must stay the first data member: members are initialised in declaration order, and every
    // reference below is bound through d.
    ProgramDialog& d;

    // State.
    decltype (ProgramDialog::lastKnownFilename)& lastKnownFilename = d.lastKnownFilename;
    // decltype takes the type from the dialog's own declaration, so a changed member type needs no
    // edit here, while a renamed or removed member stops the build.
    decltype (ProgramDialog::watcher)& watcher = d.watcher;
    decltype (ProgramDialog::lastReport)& lastReport = d.lastReport;
    decltype (ProgramDialog::presenceLooks)& presenceLooks = d.presenceLooks;
    decltype (ProgramDialog::presenceLookTicks)& presenceLookTicks = d.presenceLookTicks;
    decltype (ProgramDialog::pageAttachment)& pageAttachment = d.pageAttachment;
    decltype (ProgramDialog::pageModel)& pageModel = d.pageModel;
    decltype (ProgramDialog::pageKind)& pageKind = d.pageKind;
    decltype (ProgramDialog::rescanWhenPresent)& rescanWhenPresent = d.rescanWhenPresent;
    decltype (ProgramDialog::firstTick)& firstTick = d.firstTick;
    // Tests that supply an image themselves must set this together with imageData: the binding
    // says which instrument and target the bytes are for.
    decltype (ProgramDialog::imageBinding)& imageBinding = d.imageBinding;
    decltype (ProgramDialog::imageData)& imageData = d.imageData;
    // Assigning this shows nothing by itself; showDownloadResult has to be called to bring it to
    // the widgets.
    decltype (ProgramDialog::download)& download = d.download;
    decltype (ProgramDialog::progress)& progress = d.progress;
    decltype (ProgramDialog::lastOutcome)& lastOutcome = d.lastOutcome;
    decltype (ProgramDialog::updaterThread)& updaterThread = d.updaterThread;
    // Refers to the dialog's owning pointer, so assigning a new thread object hands it to the
    // dialog, whose teardown then has to end it.
    decltype (ProgramDialog::refreshThread)& refreshThread = d.refreshThread;
    decltype (ProgramDialog::targetListener)& targetListener = d.targetListener;
    // Also read from a worker thread during teardown. Building a view there is harmless to the
    // other members, as binding a reference does not read the value behind it.
    decltype (ProgramDialog::tasksCancelled)& tasksCancelled = d.tasksCancelled;
    // A replaceable function. Tests assign one that answers true, or an empty optional for no
    // answer, so results do not depend on the machine's network.
    decltype (ProgramDialog::networkStatus)& networkStatus = d.networkStatus;
    decltype (ProgramDialog::laf)& laf = d.laf;

    // Widgets.
    decltype (ProgramDialog::selectFileButton)& selectFileButton = d.selectFileButton;
    // The widget references mostly name owning pointers, so tests use -> to reach the widget and
    // .get() where a plain component pointer is needed.
    decltype (ProgramDialog::fileNameEditor)& fileNameEditor = d.fileNameEditor;
    decltype (ProgramDialog::refreshButton)& refreshButton = d.refreshButton;
    decltype (ProgramDialog::deviceEditor)& deviceEditor = d.deviceEditor;
    decltype (ProgramDialog::deviceLabel)& deviceLabel = d.deviceLabel;
    decltype (ProgramDialog::fileNameLabel)& fileNameLabel = d.fileNameLabel;
    decltype (ProgramDialog::progressBar)& progressBar = d.progressBar;
    decltype (ProgramDialog::programTargetComboBox)& programTargetComboBox = d.programTargetComboBox;
    decltype (ProgramDialog::programTargetLabel)& programTargetLabel = d.programTargetLabel;
    decltype (ProgramDialog::upgradeButton)& upgradeButton = d.upgradeButton;
    decltype (ProgramDialog::currentVersionLabel)& currentVersionLabel = d.currentVersionLabel;
    decltype (ProgramDialog::newVersionLabel)& newVersionLabel = d.newVersionLabel;
    decltype (ProgramDialog::currentVersionValue)& currentVersionValue = d.currentVersionValue;
    decltype (ProgramDialog::newVersionValue)& newVersionValue = d.newVersionValue;
    decltype (ProgramDialog::statusLabel)& statusLabel = d.statusLabel;
    decltype (ProgramDialog::dfuProgressBar)& dfuProgressBar = d.dfuProgressBar;
    decltype (ProgramDialog::resultLabel)& resultLabel = d.resultLabel;
    decltype (ProgramDialog::helpButton)& helpButton = d.helpButton;
    decltype (ProgramDialog::usageHelpButton)& usageHelpButton = d.usageHelpButton;
    decltype (ProgramDialog::permissionHintLabel)& permissionHintLabel = d.permissionHintLabel;
    decltype (ProgramDialog::outcomeLabel)& outcomeLabel = d.outcomeLabel;
    decltype (ProgramDialog::causeLabel)& causeLabel = d.causeLabel;
    // Held by value, unlike the pointer-held widgets, so tests use a dot and take its address to
    // compare it with the dialog's children.
    decltype (ProgramDialog::connectImage)& connectImage = d.connectImage;
    decltype (ProgramDialog::busyIndicator)& busyIndicator = d.busyIndicator;

    // Steps the tests drive directly.
    ProgramDialog::LatestFirmware& latestFirmwareOf (const tevra::Model& model) { return d.latestFirmwareOf (model); }
    bool showsDownload() const { return d.showsDownload(); }
    bool isWriting() const { return d.isWriting(); }
    bool isTicking() const { return d.isTicking(); }
    void showDeviceControls (bool show) { d.showDeviceControls (show); }
    void gifstate() { d.gifstate(); }
    bool probeDevice() { return d.probeDevice(); }
    void fetchLatestFile() { d.fetchLatestFile(); }
    // Passes the result on unchanged; the tests use 1 to start writing without opening the
    // question.
    void startUpgrade (int result) { d.startUpgrade (result); }
    void retryFailedFetchOnChoice() { d.retryFailedFetchOnChoice(); }
    void dropImage() { d.dropImage(); }
    juce::String upgradeQuestion() const { return d.upgradeQuestion(); }
    void showDownloadResult() { d.showDownloadResult(); }
    // Takes the work by value and moves it on. The returned flag says whether the task was
    // accepted, so a test that relies on it running should check it.
    bool launchTask (std::function<void()> work) { return d.launchTask (std::move (work)); }
};

// The view is a temporary that lives to the end of the full expression, long enough for a chained
// call such as reading a label's text.
inline ProgramDialogTestAccess inside (ProgramDialog& dialog) { return ProgramDialogTestAccess (dialog); }
// The pointer is dereferenced without a check, so it must not be null.
inline ProgramDialogTestAccess inside (ProgramDialog* dialog) { return ProgramDialogTestAccess (*dialog); }
// Takes the owner by const reference, so ownership stays with the caller. It must hold a dialog:
// after reset() there is nothing to view.
inline ProgramDialogTestAccess inside (const std::unique_ptr<ProgramDialog>& dialog) { return ProgramDialogTestAccess (*dialog); }
