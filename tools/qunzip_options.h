// The command line of qunzip: a command, the archive, masks and options.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class TQunzipCommand { None, List, Test, Extract, Print, Help, Version };

enum class TOverwritePolicy { Ask, Always, Never };

struct TQunzipOptions {
    TQunzipCommand Command = TQunzipCommand::None;
    std::string Archive;                // as typed
    std::vector<std::string> Masks;     // the items to work on; empty means every item
    std::vector<std::string> Excludes;  // --exclude (repeatable) and -x
    std::string Dir;                    // -d, as typed; empty means the current folder
    bool JunkPaths = false;             // -j
    TOverwritePolicy Overwrite = TOverwritePolicy::Ask;
    bool HavePassword = false;  // -P given (an empty password is a password too)
    std::string Password;
    bool Quiet = false;    // -q
    bool Verbose = false;  // -v (l only): comments, ratios
    bool Salvage = false;  // --salvage: the local headers when the directory cannot be read
    // --names: the code page of stored names without the UTF-8 flag (plat::CodePageName's
    // form); empty for the system's OEM code page.
    std::string NameCodePage;
    // --spool-limit: the most bytes taken from standard input or a pipe (0: no limit). A
    // stream that never ends (/dev/zero, `yes`) must not fill the temporary folder.
    int64_t SpoolLimit = int64_t(1) << 30;
};

// A size as typed: a whole number of bytes, or of K, M, G (powers of 1024). Raises
// TUsageError naming Option.
int64_t ParseQunzipSize(const std::string& Option, const std::string& Text);

// A command line qunzip cannot run. The text is the one-line reason; the caller adds the hint.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Options may stand anywhere after the command
// and before "--"; short flags may be grouped (-jo), and -d and -P take their value from the
// rest of the group or from the next argument (-dout, -d out); -x takes the rest of the group and
// the arguments that follow, up to the next option. Raises TUsageError.
TQunzipOptions ParseQunzipArguments(const std::vector<std::string>& Args);

// A setting of the environment that is a whole number of 0 or more (QUNZIP_THREADS,
// QUNZIP_PROGRESS_DELAY_MS); none when it is unset, empty or anything else.
std::optional<long> QunzipEnvironmentCount(const char* Name);

// The help text, and the one-line hint that follows every usage error.
std::string QunzipHelpText();
inline constexpr const char* QunzipUsageHint = "try 'qunzip --help'";
