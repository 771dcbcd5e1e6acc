// Spanned sets: opening another disk or image file of the set, and asking the user or the
// application for a disk of it.
#include "zip/Abziptyp.h"

#include <memory>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbSrMgr.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

namespace {

// Message table ids of the disk prompts.
constexpr int32_t AbDiskRequestCaption = 11;
constexpr int32_t AbLastDiskRequest = 12;
constexpr int32_t AbDiskNumRequest = 14;

}  // namespace

TStream* TAbZipArchive::OpenImage(const std::string& Name) {
    // Shared for reading as the archive's first file is: on Windows a bare fmOpenRead shares
    // nothing, so a second reader of the same set (another extraction, a virus scanner's
    // opening) would find the image refused.
    auto* Image = new TFileStream(Name, fmOpenRead | fmShareDenyWrite);
    Image->ReadAhead();
    return Image;
}

void TAbZipArchive::OpenSpanDisk(int32_t DiskNumber, TStream*& Stream, bool& Abort) {
    Abort = false;
    const bool OurVariable = &Stream == &FStream;
    if (!OurVariable || FOwnsStream) delete Stream;
    Stream = nullptr;
    if (OurVariable) FOwnsStream = true;  // whatever is opened here is the archive's

    std::string Name = FArchiveName;
    if (FDriveIsRemovable) {
        if (DiskNumber >= 0)
            RequestNthDisk(static_cast<uint8_t>(DiskNumber + 1), Abort);
        else
            RequestLastDisk(Abort);
        if (Abort) throw EAbUserAbort();
        Stream = OpenImage(Name);
    } else if (OnRequestImage) {
        OnRequestImage(*this, DiskNumber, Name, Abort);
        if (Abort) throw EAbUserAbort();
        Stream = OpenImage(Name);
    } else if (FOpenedLastDisk) {
        // Opened from its last disk: that is the file opened, and disk n before it the image
        // n + 1 (x.z01 holds disk 0). A disk past the last is in no file.
        if (DiskNumber > FLastDisk) throw EAbFileNotFound();
        if (DiskNumber >= 0 && DiskNumber < FLastDisk) SpannedImageName(Name, static_cast<uint16_t>(DiskNumber + 1));
        if (!plat::FileExists(Name)) throw EAbFileNotFound();
        Stream = OpenImage(Name);
    } else if (DiskNumber >= 0) {
        if (DiskNumber != 0) SpannedImageName(Name, static_cast<uint16_t>(DiskNumber));
        if (!plat::FileExists(Name)) throw EAbFileNotFound();
        Stream = OpenImage(Name);
    } else {
        // The last image is the one that holds the end record; each name is made from the
        // previous one.
        for (uint16_t Image = 1; Image <= 99; ++Image) {
            SpannedImageName(Name, Image);
            if (!plat::FileExists(Name)) throw EAbFileNotFound();
            std::unique_ptr<TStream> Candidate(OpenImage(Name));
            if (FindEndOfCentralDirectory(*Candidate) != -1) {
                Stream = Candidate.release();
                return;
            }
        }
        throw EAbFileNotFound();
    }
}

void TAbZipArchive::OpenSpanDisk(int32_t DiskNumber) {
    bool Abort = false;
    OpenSpanDisk(DiskNumber, FStream, Abort);
}

void TAbZipArchive::ReadAcrossDisks(uint8_t* Buffer, int32_t Count) {
    bool Fresh = false;
    while (Count > 0) {
        const int32_t Got = FStream->Read(Buffer, Count);
        if (Got > 0) {
            Buffer += Got;
            Count -= Got;
            Fresh = false;
            continue;
        }
        // A disk that gives nothing right after it was opened ends the set here.
        if (!FSpanned || Fresh) throw EReadError(SysConst::SReadError);
        bool Abort = false;
        OpenSpanDisk(static_cast<uint16_t>(FCurrentDisk + 1), FStream, Abort);
        ++FCurrentDisk;
        Fresh = true;
    }
}

std::unique_ptr<TMemoryStream> TAbZipArchive::RecordAcrossDisks(int32_t Fixed, int32_t Lengths, int32_t Count) {
    std::vector<uint8_t> Bytes(static_cast<size_t>(Fixed));
    ReadAcrossDisks(Bytes.data(), Fixed);
    int32_t Rest = 0;
    for (int32_t K = 0; K < Count; ++K) {
        const size_t At = static_cast<size_t>(Lengths + 2 * K);
        Rest += Bytes[At] | (Bytes[At + 1] << 8);
    }
    Bytes.resize(static_cast<size_t>(Fixed + Rest));
    if (Rest > 0) ReadAcrossDisks(Bytes.data() + Fixed, Rest);
    auto Record = std::make_unique<TMemoryStream>();
    Record->WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    Record->Seek(0, soFromBeginning);
    return Record;
}

void TAbZipArchive::ReadLocalHeader(TAbZipLocalFileHeader& Header) {
    // Most headers lie within their disk; zip -s never cuts one, other writers of split sets
    // may, and an archive of one file has nothing to go on to.
    if (!FSpanned) {
        Header.ReadFrom(*FStream);
        return;
    }
    // The fixed part is 30 bytes; the name's and the extra field's lengths end it.
    std::unique_ptr<TMemoryStream> Record = RecordAcrossDisks(30, 26, 2);
    Header.ReadFrom(*Record);
}

bool TAbZipArchive::AskForDisk(const std::string& Text, bool& Abort) {
    std::string Caption = ArchiveStrings().GetAsString(AbDiskRequestCaption).substr(0, 80);
    const plat::TMsgBoxResult R = plat::MessageBox(Text.substr(0, 255), Caption, plat::mbOKCancel);
    Abort = R == plat::mrCancel;
    return Abort;
}

void TAbZipArchive::RequestLastDisk(bool& Abort) {
    Abort = false;
    if (OnRequestLastDisk) {
        OnRequestLastDisk(*this, Abort);
        return;
    }
    AskForDisk(ArchiveStrings().GetAsString(AbLastDiskRequest), Abort);
}

void TAbZipArchive::RequestNthDisk(uint8_t DiskNumber, bool& Abort) {
    Abort = false;
    if (OnRequestNthDisk) {
        OnRequestNthDisk(*this, DiskNumber, Abort);
        return;
    }
    AskForDisk(Format(ArchiveStrings().GetAsString(AbDiskNumRequest), {static_cast<int32_t>(DiskNumber)}), Abort);
}
