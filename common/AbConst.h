// Ids of the texts in the archive message table (resources/ab_strings_english.txt, carried
// by the program as "AB_STRINGS_ENGLISH"). An exception class looks its text up by its code;
// the disk prompts and the archive log read their texts straight from ArchiveStrings().
// The numbers are the table's: change one only together with the table source.
#pragma once

#include <cstdint>

// ---- Exception codes: each named after its class without the leading E ----------------
inline constexpr int32_t AbZipVersion = 1;
inline constexpr int32_t AbZipInvalidMethod = 2;
inline constexpr int32_t AbZipNoExtraction = 3;
inline constexpr int32_t AbZipInvalidPassword = 4;
inline constexpr int32_t AbZipNoInsertion = 5;
inline constexpr int32_t AbZipInvalidFactor = 6;
inline constexpr int32_t AbZipUnsupported = 8;
inline constexpr int32_t AbUserAbort = 9;
inline constexpr int32_t AbZipBadSpanStream = 13;
inline constexpr int32_t AbZipSpanOverwrite = 15;
inline constexpr int32_t AbZipStreamFull = 18;
inline constexpr int32_t AbNoSuchDirectory = 19;
inline constexpr int32_t AbZipInflateBlock = 20;
inline constexpr int32_t AbBadStream = 21;
inline constexpr int32_t AbZipBadCRC = 23;
inline constexpr int32_t AbFileNotFound = 25;
inline constexpr int32_t AbZipInvalidLFH = 26;
inline constexpr int32_t AbNoArchive = 27;
inline constexpr int32_t AbZipInvalid = 28;
inline constexpr int32_t AbReadError = 29;
inline constexpr int32_t AbZipOverlap = 35;
inline constexpr int32_t AbBBSReadTooManyBytes = 40;
inline constexpr int32_t AbBBSSeekOutsideBuffer = 41;
inline constexpr int32_t AbBBSInvalidOrigin = 42;
inline constexpr int32_t AbBBSWriteTooManyBytes = 43;
inline constexpr int32_t AbVMSInvalidOrigin = 201;
inline constexpr int32_t AbVMSErrorOpenSwap = 202;
inline constexpr int32_t AbVMSSeekFail = 203;
inline constexpr int32_t AbVMSReadFail = 204;
inline constexpr int32_t AbVMSWriteFail = 205;

// ---- Disk prompts of spanned archives -------------------------------------------------------
inline constexpr int32_t AbDiskRequest = 11;  // caption of every disk prompt
inline constexpr int32_t AbLastDiskRequest = 12;
inline constexpr int32_t AbDiskNumRequest = 14;  // formatted with the disk number
inline constexpr int32_t AbBlankDisk = 17;

// ---- The sliding window stream's own failure texts (it raises them as plain text) ----------
inline constexpr int32_t AbSWSNotEndofStream = 80;
inline constexpr int32_t AbSWSSeekFailed = 81;
inline constexpr int32_t AbSWSWriteFailed = 82;
inline constexpr int32_t AbSWSInvalidOrigin = 83;
inline constexpr int32_t AbSWSInvalidNewOrigin = 84;

// ---- Archive log lines (the blanks around each word belong to the text) --------------------
inline constexpr int32_t AbLogAdded = 310;
inline constexpr int32_t AbLogDeleted = 311;
inline constexpr int32_t AbLogExtracted = 312;
inline constexpr int32_t AbLogFreshened = 313;
inline constexpr int32_t AbLogMoved = 314;
inline constexpr int32_t AbLogReplaced = 315;
inline constexpr int32_t AbLogCreated = 316;  // first line of a new log file

// ---- Texts of the reader's own table ("ABSRMGR_STRINGS") ------------------------------------
inline constexpr int32_t SrmStringNotFound = 1;
inline constexpr int32_t SrmCannotLock = 2;
inline constexpr int32_t SrmResourceNotFound = 3;
inline constexpr int32_t SrmCannotOpen = 4;
inline constexpr int32_t SrmInvalidResource = 5;
