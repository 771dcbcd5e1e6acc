/*
 * Turns the arguments into a filled TQunzipOptions or a TUsageError that carries a one-line
 * reason. A single pass sorts them into plain words and options, storing each option as it is met;
 * only then are the words dealt out as command, archive and masks, and the options checked against
 * the command. A request for help or the version leaves the pass early and skips those closing
 * checks. The size parser serves one of the options, while the help text and the reader of
 * environment counts stand apart from the pass. Nothing is kept between calls.
 */
#include "tools/qunzip_options.h"

#include <cstdlib>

#include "platform/Platform.h"

namespace {

// The match is exact and case matters, so "L" or "list" is refused. Help and Version have no word
// here; they are reached through options only.
TQunzipCommand CommandOf(const std::string& Word) {
    if (Word == "l") return TQunzipCommand::List;
    if (Word == "t") return TQunzipCommand::Test;
    if (Word == "x") return TQunzipCommand::Extract;
    if (Word == "p") return TQunzipCommand::Print;
    throw TUsageError("unknown command '" + Word + "' (l, t, x or p)");
}

// An argument the parser reads as an option (or as "--"); a lone "-" is a word.
bool LooksLikeOption(const std::string& Arg) { return Arg.size() >= 2 && Arg[0] == '-'; }

// Ask doubles as "not chosen yet". Repeating the same choice is harmless (-o -o), while -o
// followed by -n finds Always already set and raises the error, in whichever order they come.
void SetOverwrite(TQunzipOptions& Options, TOverwritePolicy Policy) {
    if (Options.Overwrite != TOverwritePolicy::Ask && Options.Overwrite != Policy)
        throw TUsageError("-o and -n exclude each other");
    Options.Overwrite = Policy;
}

}  // namespace

// Words are collected first and given a meaning only after the loop, which is what lets options
// stand before, between or after them. An error in an option is therefore reported before a
// missing or unknown command.
TQunzipOptions ParseQunzipArguments(const std::vector<std::string>& Args) {
    TQunzipOptions Options;
    std::vector<std::string> Words;
    bool HaveDir = false;
    bool OnlyWords = false;

    // The value of an option that takes one: the rest of the argument, or the next one.
    size_t I = 0;
    auto ValueFor = [&](const std::string& Option, const std::string& Attached) -> std::string {
        if (!Attached.empty()) return Attached;
        if (I + 1 >= Args.size()) throw TUsageError(Option + " needs a value");
        return Args[++I];
    };

    for (; I < Args.size(); ++I) {
        const std::string& Arg = Args[I];
        // After "--" even an argument such as "-a.txt" is a word, and a second "--" is one too.
        if (OnlyWords || !LooksLikeOption(Arg)) {
            Words.push_back(Arg);
            continue;
        }
        if (Arg == "--") {
            OnlyWords = true;
            continue;
        }
        if (Arg.compare(0, 2, "--") == 0) {
            const size_t Eq = Arg.find('=');
            // Splits at the first '=' only, so --exclude=a=b gives the name --exclude and the
            // value "a=b". Without '=' Eq is npos, and substr then yields the whole argument.
            const std::string Name = Arg.substr(0, Eq);
            const bool HasValue = Eq != std::string::npos;
            const std::string Attached = HasValue ? Arg.substr(Eq + 1) : std::string();
            // Goes by the '=' and not by the text after it, so "--quiet=" is refused as well.
            auto NoValue = [&] {
                if (HasValue) throw TUsageError(Name + " takes no value");
            };
            // An '=' with nothing behind it is an error here and does not fall through to the next
            // argument: "--dir= out" is refused, "--dir out" is taken.
            auto Value = [&]() -> std::string {
                if (HasValue) {
                    if (Attached.empty()) throw TUsageError(Name + " needs a value");
                    return Attached;
                }
                return ValueFor(Name, std::string());
            };
            if (Name == "--help") {
                NoValue();
                // Returning here means that neither a command nor an archive is required and that
                // later arguments go unread. A bad argument before this one has already raised its
                // error.
                Options.Command = TQunzipCommand::Help;
                return Options;
            } else if (Name == "--version") {
                NoValue();
                Options.Command = TQunzipCommand::Version;
                return Options;
            } else if (Name == "--dir") {
                Options.Dir = Value();
                HaveDir = true;
            } else if (Name == "--junk-paths") {
                NoValue();
                Options.JunkPaths = true;
            } else if (Name == "--overwrite") {
                NoValue();
                SetOverwrite(Options, TOverwritePolicy::Always);
            } else if (Name == "--never-overwrite") {
                NoValue();
                SetOverwrite(Options, TOverwritePolicy::Never);
            } else if (Name == "--password") {
                // An empty password is allowed here: --password= says "try the empty one".
                Options.Password = HasValue ? Attached : ValueFor(Name, std::string());
                Options.HavePassword = true;
            } else if (Name == "--exclude") {
                Options.Excludes.push_back(Value());
            } else if (Name == "--quiet") {
                NoValue();
                Options.Quiet = true;
            } else if (Name == "--salvage") {
                NoValue();
                Options.Salvage = true;
            } else if (Name == "--names") {
                const std::string Given = Value();
                Options.NameCodePage = plat::CodePageName(Given);
                // An empty NameCodePage stands for the system's default, so an unknown name has to
                // be stopped here or it would pass silently for no choice at all.
                if (Options.NameCodePage.empty()) throw TUsageError("--names: no code page " + Given + " here");
            } else if (Name == "--spool-limit") {
                Options.SpoolLimit = ParseQunzipSize(Name, Value());
            } else if (Name == "--verbose") {
                NoValue();
                Options.Verbose = true;
            } else {
                throw TUsageError("unknown option " + Name);
            }
            continue;
        }
        // A group of short options.
        for (size_t K = 1; K < Arg.size(); ++K) {
            const char C = Arg[K];
            // What is left of the group may be a value or further flags, depending on C. In
            // "-jdout" the j is a flag, then d finds "out" as its Rest.
            const std::string Rest = Arg.substr(K + 1);
            switch (C) {
                case 'h': Options.Command = TQunzipCommand::Help; return Options;
                case 'j': Options.JunkPaths = true; break;
                case 'o': SetOverwrite(Options, TOverwritePolicy::Always); break;
                case 'n': SetOverwrite(Options, TOverwritePolicy::Never); break;
                case 'q': Options.Quiet = true; break;
                case 'v': Options.Verbose = true; break;
                case 'd':
                    Options.Dir = ValueFor("-d", Rest);
                    HaveDir = true;
                    // The rest of the group was the value; ending the loop keeps its letters from
                    // being read as flags.
                    K = Arg.size();
                    break;
                case 'P':
                    Options.Password = ValueFor("-P", Rest);
                    Options.HavePassword = true;
                    K = Arg.size();
                    break;
                case 'x': {
                    // unzip's spelling: every argument that follows is an exclusion mask. Here
                    // the list ends at the next option, so that -d and the others may still
                    // follow it; a mask that begins with '-' takes --exclude=MASK.
                    const size_t Before = Options.Excludes.size();
                    // The masks run on over plain words, so a command or archive typed right after
                    // them would be swallowed: "-x *.o l a.zip" yields three masks and no command.
                    // A "--" ends the list, and a lone "-" counts as a mask.
                    if (!Rest.empty()) Options.Excludes.push_back(Rest);
                    while (I + 1 < Args.size() && !LooksLikeOption(Args[I + 1])) Options.Excludes.push_back(Args[++I]);
                    if (Options.Excludes.size() == Before) throw TUsageError("-x needs at least one mask");
                    K = Arg.size();
                    break;
                }
                default: throw TUsageError(std::string("unknown option -") + C);
            }
        }
    }

    if (Words.empty()) throw TUsageError("no command given");
    Options.Command = CommandOf(Words[0]);
    if (Words.size() < 2) throw TUsageError("no archive given");
    Options.Archive = Words[1];
    if (Options.Archive.empty()) throw TUsageError("the archive name is empty");
    // Words holds at least two entries by now, so begin() + 2 is valid; with exactly two, Masks
    // stays empty.
    Options.Masks.assign(Words.begin() + 2, Words.end());

    // These checks need the final command, which may follow the options it rules out, as in "-j l
    // a.zip".
    if (Options.Command != TQunzipCommand::Extract) {
        if (HaveDir) throw TUsageError("-d applies to x only");
        if (Options.JunkPaths) throw TUsageError("-j applies to x only");
        if (Options.Overwrite != TOverwritePolicy::Ask) throw TUsageError("-o and -n apply to x only");
    }
    if (Options.Verbose && Options.Command != TQunzipCommand::List) throw TUsageError("-v applies to l only");
    // Catches an empty argument given as the value (-d ""), which would otherwise mean the current
    // folder.
    if (HaveDir && Options.Dir.empty()) throw TUsageError("-d needs a folder name");
    return Options;
}

// Reads leading digits, then takes all that remains as the unit. "500M" gives three digits and a
// shift of 20, thus 500 * 1048576 = 524288000.
int64_t ParseQunzipSize(const std::string& Option, const std::string& Text) {
    size_t Digits = 0;
    while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9') ++Digits;
    const std::string Unit = Text.substr(Digits);
    // Stays -1 for a unit that is not known, so "5MB" or "5 M" is refused below. A sign leaves no
    // leading digits and is refused too.
    int Shift = -1;
    if (Unit.empty())
        Shift = 0;
    else if (Unit == "K" || Unit == "k")
        Shift = 10;
    else if (Unit == "M" || Unit == "m")
        Shift = 20;
    else if (Unit == "G" || Unit == "g")
        Shift = 30;
    if (Digits == 0 || Digits > 12 || Shift < 0) throw TUsageError(Option + " takes a size such as 4096, 500M or 8G");
    return std::stoll(Text.substr(0, Digits)) << Shift;
}

// The defaults quoted in the text are typed by hand; the 1G of --spool-limit has to follow
// TQunzipOptions::SpoolLimit when that changes.
std::string QunzipHelpText() {
    return "usage: qunzip l ARCHIVE [MASK...] [options]  list the items matching any MASK (default: all)\n"
           "       qunzip t ARCHIVE [MASK...] [options]  test the items matching any MASK (default: all)\n"
           "       qunzip x ARCHIVE [MASK...] [options]  extract the items matching any MASK (default \"*.*\")\n"
           "       qunzip p ARCHIVE [MASK...] [options]  write the matching items' bytes to standard output\n"
           "ARCHIVE '-' is read from standard input, as is a pipe named by its path.\n"
           "options:\n"
           "  -d DIR, --dir DIR        where to extract (created when missing)\n"
           "  -j, --junk-paths         drop stored folders: every file lands in DIR under its last name\n"
           "  -o, --overwrite          replace existing files without asking\n"
           "  -n, --never-overwrite    never replace existing files\n"
           "  -P PW, --password PW     password for encrypted items\n"
           "  --exclude MASK           skip the items matching MASK (repeatable)\n"
           "  -x MASK...               skip the items matching any MASK: the arguments up to the next\n"
           "                           option (unzip's -x; a mask beginning with '-': --exclude=MASK)\n"
           "  -q, --quiet              no progress, no per-item lines\n"
           "  -v, --verbose            l: the archive comment, each item's ratio and comment\n"
           "  --salvage                when the central directory is missing or damaged, read the items\n"
           "                           from their local headers and name those that cannot be recovered\n"
           "  --names CP               the code page of stored names without the UTF-8 flag: 932,\n"
           "                           CP866, 936, utf-8, ... (default: the system's OEM code page;\n"
           "                           a name that is well-formed UTF-8 beyond ASCII is read so)\n"
           "  --spool-limit SIZE       the most taken from standard input or a pipe, which is copied\n"
           "                           to a scratch file first (default 1G; K, M, G; 0: no limit)\n"
           "  -h, --help               this text\n"
           "  --version                the release, the methods and encryption this build reads, and\n"
           "                           the cryptographic library behind it\n"
           "Masks: '*' any run of characters, '?' one character, case does not matter; a mask with a\n"
           "folder part (docs/*.txt) matches that folder only, one without matches in every folder;\n"
           "\"*.*\" and \"*\" match every file. Quote masks so that the shell leaves them alone.\n"
           "A MASK that matches no item is named on standard error.\n"
           "Exit status: 0 all good; 1 an item failed or was not replaced, or a MASK matched no item;\n"
           "2 the archive could not be opened or read (a file that is no archive), DIR cannot be\n"
           "used, or the disk is full; 3 bad usage.\n";
}

std::optional<long> QunzipEnvironmentCount(const char* Name) {
    const char* Setting = std::getenv(Name);
    // The empty setting needs its own test: strtol would return 0 for it with End at the
    // terminator, and it would pass for a real 0.
    if (Setting == nullptr || *Setting == '\0') return std::nullopt;
    char* End = nullptr;
    const long Value = std::strtol(Setting, &End, 10);
    // End must have reached the terminator, which refuses "4x" and also "abc", where strtol
    // converts nothing and leaves End at the start. Leading blanks and a plus sign are accepted,
    // as strtol skips them.
    if (*End != '\0' || Value < 0) return std::nullopt;
    return Value;
}
