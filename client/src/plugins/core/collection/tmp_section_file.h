// A collector's temporary section file: created new in the collector working directory, named
// after the collector with the process id and a number of the process appended, so that
// collections started from one folder never share one. 47 bytes are reserved for the
// section descriptor, records are appended while collecting, and the descriptor is written
// at finalisation; the records reach the disk at least once a second meanwhile, so that a
// run that is killed leaves them readable. The result-file plug-in copies the finished file into the result; the
// collection engine deletes it. An open file that is discarded, or still open when the
// object goes, is deleted, so that no section with a wrong descriptor is ever left behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TmpSectionFile {
  public:
    TmpSectionFile() = default;
    ~TmpSectionFile() { discard(); }
    TmpSectionFile(const TmpSectionFile&) = delete;
    TmpSectionFile& operator=(const TmpSectionFile&) = delete;

    // Creates workingDirectory + fileName + "_<process id>_<number>" (no separator is
    // inserted before fileName) and reserves the descriptor. 0, or -1 with the ERROR line for a read-only file system or the warning
    // of the failing step.
    int open(const std::string& workingDirectory, const char* fileName);
    bool isOpen() const { return m_file != nullptr; }
    // Appends the bytes of one record: 0, or -1 with errno set (the file stays open).
    int append(const void* bytes, std::size_t count);
    // Puts the records appended so far on the disk when they have waited long enough:
    // called after each pass of the collector's triggers, passes `passIntervalMs` apart (0:
    // no further pass is due), it writes them out at the first pass, and later whenever the
    // next pass would come more than a second after the last write-out. A run killed then
    // leaves its records of all but its last second on the disk. 0, or -1 with errno set.
    int flushWhenDue(uint32_t passIntervalMs);
    // Puts these bytes on the disk in place of every record written so far (a section that
    // only ever holds the latest copy of its records): 0, or -1 with errno set, when the
    // records on the disk may be the old ones, the new ones or a part of either.
    int replaceRecords(const void* bytes, std::size_t count);
    // Writes the descriptor (body size, sorting, clock UUID cut to 36 characters) into the
    // reserved bytes and closes the file: 0; 1 when the seek failed and 2 when the write or
    // the close failed (errno set). A file that failed is closed and kept, unfinished: the
    // records it holds are read as those of a run that did not end.
    int finish(uint16_t sorting, const std::string& clockUuid);
    // Closes and deletes an open file.
    void discard();

    const std::string& path() const { return m_path; }
    // The paths of the files open in this process now (opened, neither finished nor
    // discarded), in the order they were made: once the collectors are configured, the
    // temporary sections of the collection under way and of no other.
    static std::vector<std::string> openPaths();
    uint64_t bytesWritten() const { return m_bytesWritten; }

  private:
    FILE* m_file = nullptr;
    std::string m_path;
    uint64_t m_bytesWritten = 0;
    uint64_t m_bytesOnDisk = 0;
    uint64_t m_lastFlushNs = 0;
    bool m_flushed = false;
};
