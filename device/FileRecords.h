// What each file fetched from the catalogue is: its model, target, catalogue version and SHA-256,
// and when it came, kept beside the journal (files.tsv in journalFolder()), so that a local file
// given to a write later can be told for what it was fetched. Every download of the window and of
// tevra-flash adds a line; nothing else reads or changes the store.
//
// One line a file, tab-separated, each field with its tabs, line breaks and '%' written as %XX.
// An append is one write() on a descriptor opened with O_APPEND under an flock on files.lock,
// waited for no longer than fileRecordsLockWait; past fileRecordsRotateBytes the store becomes
// files.tsv.1. Files are opened with O_NONBLOCK and O_NOFOLLOW, read only when they are regular
// files, and never more than fileRecordsReadBytes of each is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tevra
{
struct FileRecord
{
    std::string sha256;            // lower-case hexadecimal
    std::string time;              // when it was fetched, as the journal writes times (UTC)
    std::string model;             // "Plimo" or "Tarvo Pro"
    std::string target;            // the catalogue's word: "firmware" or "soundbank"
    std::string catalogueVersion;
    std::string origin;            // "fetch", "write" (tevra-flash write --latest) or "window"
    std::string fileName;          // where fetch wrote it, else the catalogue file's name
    uint64_t size = 0;
};

constexpr const char* fileRecordsName = "files.tsv";
constexpr uint64_t fileRecordsRotateBytes = 256 * 1024;
constexpr uint64_t fileRecordsReadBytes = 2 * fileRecordsRotateBytes;
constexpr std::chrono::milliseconds fileRecordsLockWait { 2000 };

// Adds the record (its time set now when empty) to the store in folder, creating the folders
// (0700) and the file (0600) when missing. Empty when it was kept, else why not.
std::string recordFile (FileRecord record, const std::string& folder);

// The records of the file with this SHA-256, newest first. A store that cannot be read has none.
std::vector<FileRecord> fileRecordsOf (const std::string& sha256, const std::string& folder);

// What a file is for a write of model and target (the catalogue's word).
struct Provenance
{
    enum class Kind
    {
        unknown,  // never fetched as far as the store knows: a local file
        thisOne,  // fetched for this model and target
        other,    // fetched only for other models or targets: record says for what
    } kind = Kind::unknown;
    FileRecord record;  // thisOne: the newest fetch for this model and target; other: the newest fetch
};

Provenance provenanceOf (const std::vector<FileRecord>& records, const std::string& model, const std::string& target);

// One record as its line (with the newline), and back; nothing when the line is not a record.
std::string fileRecordLine (const FileRecord& record);
bool parseFileRecordLine (const std::string& line, FileRecord& into);
} // namespace tevra
