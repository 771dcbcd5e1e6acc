// Reader of the binary message tables ("STR0": a sorted index of ids, offsets and lengths,
// then UTF-16LE texts) that the program carries as raw-data resources.
#pragma once

#include <cstdint>
#include <string>

class TAbStringResource {
public:
    // An empty ResourceName gives a reader without a table. Instance is the module whose
    // resources are searched; nullptr means the running program.
    TAbStringResource(const void* Instance, const std::string& ResourceName);
    ~TAbStringResource();
    TAbStringResource(const TAbStringResource&) = delete;
    TAbStringResource& operator=(const TAbStringResource&) = delete;

    void Open(const void* Instance, const std::string& ResourceName);
    // Opens a table that lies in memory instead of among the program's resources (tests, and
    // any caller that carries a table of its own). The block must outlive the reader's use of
    // it; the magic is checked as Open checks it.
    void OpenFromMemory(const void* Data, uint32_t Size);
    void Close();
    bool IsOpen() const { return FTable != nullptr; }

    // Empty text when the table has no such id.
    std::string GetAsString(int32_t Id);
    // Copies the text, cut to Capacity - 1 bytes, and a terminating NUL into Buffer.
    char* GetAsBuffer(int32_t Id, char* Buffer, int32_t Capacity);

private:
    const uint8_t* FTable = nullptr;  // the loaded table
    uint32_t FTableSize = 0;
};

// Process-wide readers, created at start-up in this order (ManagerStrings first, it words the
// reader's own failures) and freed in reverse.
TAbStringResource& ManagerStrings();
TAbStringResource& ArchiveStrings();
