// The archive modes of the decoder benchmarks: the items of one method of a real zip archive,
// read into memory once, through the engine's zip records (the end record, the central
// directory, and each item's local header, behind which its data begins). Decoding is what is
// measured; reading the items is not.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "common/Classes.h"
#include "zip/Abziptyp.h"

namespace abbench {

struct TZipItem {
    std::string Name;
    Bytes Packed;
    size_t Size = 0;
    uint32_t Crc = 0;
    uint16_t Flags = 0;  // the general purpose bit flag
};

// The items of the archive at Path whose method is Method, encrypted ones left out.
inline std::vector<TZipItem> ReadZipItems(const std::string& Path, uint16_t Method) {
    TMemoryStream Z;
    Z.LoadFromFile(Path);
    if (TAbZipArchive::FindEndOfCentralDirectory(Z) < 0) throw std::runtime_error("no end record: " + Path);
    TAbZipDirectoryFileFooter End;
    End.ReadFrom(Z);
    Z.Seek64(int64_t(End.DirectoryOffset()), soFromBeginning);
    std::vector<TZipItem> Items;
    for (uint32_t I = 0; I < End.TotalEntries(); ++I) {
        TAbZipDirectoryFileHeader Central;
        Central.ReadFrom(Z);  // EAbZipInvalid where no central record stands
        const int64_t Next = Z.Seek64(0, soFromCurrent);
        if (Central.CompressionMethodField() == Method && !Central.IsEncrypted()) {
            TAbZipLocalFileHeader Local;
            Z.Seek64(int64_t(Central.RelativeOffset64()), soFromBeginning);
            Local.ReadFrom(Z);
            const uint64_t Data = uint64_t(Z.Seek64(0, soFromCurrent)), Packed = Central.CompressedSize64();
            const std::string Name(Central.FileNameView());
            if (Data + Packed > uint64_t(Z.GetSize())) throw std::runtime_error("item beyond the archive: " + Name);
            const uint8_t* Bytes0 = static_cast<const uint8_t*>(Z.Memory()) + Data;
            Items.push_back({Name, Bytes(Bytes0, Bytes0 + Packed), size_t(Central.UncompressedSize64()),
                             Central.CRC32(), Central.GeneralPurposeBitFlag()});
        }
        Z.Seek64(Next, soFromBeginning);
    }
    return Items;
}

// The archive mode of a benchmark that sets the engine against one peer library: the items of
// Method in the archive at Path are read once; in each round every item is decoded by both
// decoders one after the other (Engine and Peer: uint32_t(const TZipItem&, uint8_t* Out), the
// CRC-32 of what they made), each checked against the item's CRC-32, and the times summed per
// decoder over the archive. Prints the medians over the rounds, then "RATIO <peer>=X" (the
// peer's time over the engine's) when both ran. Only ("engine" or the peer's name) runs one
// decoder. Out reaches Room bytes beyond the largest item.
template <typename E, typename P>
int PeerZipMode(const std::string& Path, uint16_t Method, const char* Kind, const char* PeerName, size_t Room,
                int Rounds, const std::string& Only, E&& Engine, P&& Peer) {
    using Clock = std::chrono::steady_clock;
    const std::vector<TZipItem> Items = ReadZipItems(Path, Method);
    if (Items.empty()) {
        std::fprintf(stderr, "%s: no %s items\n", Path.c_str(), Kind);
        return 1;
    }
    size_t Largest = 0;
    double AllBytes = 0;
    for (const auto& It : Items) {
        Largest = std::max(Largest, It.Size);
        AllBytes += double(It.Size);
    }
    Bytes Out(Largest + Room);
    const bool RunEngine = Only != PeerName, RunPeer = Only != "engine";
    std::vector<double> TE, TP;
    for (int R = 0; R < Rounds; ++R) {
        double SumE = 0, SumP = 0;
        for (const auto& It : Items) {
            if (RunEngine) {
                const auto T0 = Clock::now();
                if (Engine(It, Out.data()) != It.Crc) {
                    std::fprintf(stderr, "engine: wrong CRC-32 for %s\n", It.Name.c_str());
                    return 1;
                }
                SumE += std::chrono::duration<double>(Clock::now() - T0).count();
            }
            if (RunPeer) {
                const auto T0 = Clock::now();
                if (Peer(It, Out.data()) != It.Crc) {
                    std::fprintf(stderr, "%s: wrong CRC-32 for %s\n", PeerName, It.Name.c_str());
                    return 1;
                }
                SumP += std::chrono::duration<double>(Clock::now() - T0).count();
            }
        }
        TE.push_back(SumE);
        TP.push_back(SumP);
    }
    const double E0 = Median(TE), P0 = Median(TP);
    std::printf("%s: %zu %s items, %.1f MB, median of %d rounds\n", Path.c_str(), Items.size(), Kind, AllBytes / 1e6,
                Rounds);
    std::printf("engine %.1f ms (%.1f MB/s), %s %.1f ms (%.1f MB/s)\n", E0 * 1e3, AllBytes / 1e6 / E0, PeerName,
                P0 * 1e3, AllBytes / 1e6 / P0);
    if (RunEngine && RunPeer) std::printf("RATIO %s=%.3f\n", PeerName, P0 / E0);
    return 0;
}

// The command line of such a benchmark: "NAME [rounds]" runs Synthetic(Rounds), "NAME --zip
// ARCHIVE [--rounds N] [--only engine|PEER]" runs Zip(Path, Rounds, Only); five rounds unless
// told. An exception ends it with its message and status 1.
template <typename Z, typename S>
int PeerBenchMain(int argc, char** argv, const char* Name, const char* PeerName, Z&& Zip, S&& Synthetic) {
    try {
        if (argc > 1 && std::strcmp(argv[1], "--zip") == 0) {
            if (argc < 3) {
                std::fprintf(stderr, "usage: %s --zip ARCHIVE [--rounds N] [--only engine|%s]\n", Name, PeerName);
                return 2;
            }
            int Rounds = 5;
            std::string Only;
            for (int I = 3; I + 1 < argc; I += 2) {
                if (std::strcmp(argv[I], "--rounds") == 0) Rounds = std::max(1, std::atoi(argv[I + 1]));
                if (std::strcmp(argv[I], "--only") == 0) Only = argv[I + 1];
            }
            return Zip(std::string(argv[2]), Rounds, Only);
        }
        return Synthetic(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
}

}  // namespace abbench
